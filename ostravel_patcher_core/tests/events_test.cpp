/*
 * Pins the JSON that the patcher's events, summaries, update checks and final results turn into.
 * Sample values go through the conversion functions and the dumped text is compared character by
 * character, so a renamed member, a changed number format or a different key order fails a test.
 * The remaining tests cover the label shown for a manifest entry and the way a finished run is
 * sorted into completed, paused or failed.
 */
#include "ostravel/events.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace ostravel {
namespace {

TEST(Events, JsonTextsListMembersInKeyOrder) {
  struct Case {
    PatcherEvent event;
    std::string_view kind;
    std::string_view json;
  };
  // The first expected text uses the delimiter j because its message contains `)"`, which would
  // end a plain raw string early. The value 18446744073709551615 is the largest 64-bit unsigned
  // number: it must come out digit for digit, neither negative nor rounded as a floating-point
  // number would be.
  const Case cases[] = {
      {event::Log{"Updates needed: 0 file(s), 0 byte(s)"}, "Log",
       R"j({"kind":"Log","message":"Updates needed: 0 file(s), 0 byte(s)"})j"},
      {event::Status{"Paused."}, "Status", R"({"kind":"Status","message":"Paused."})"},
      {event::FileStarted{.index = 1, .total = 3, .path = "a", .size = 2}, "FileStarted",
       R"({"index":1,"kind":"FileStarted","path":"a","size":2,"total":3})"},
      {event::DownloadProgress{.path = "Game data",
                               .downloaded = 0,
                               .total = 0,
                               .overall_downloaded = 18446744073709551615U,
                               .overall_total = 5},
       "DownloadProgress",
       R"({"downloaded":0,"kind":"DownloadProgress","overall_downloaded":18446744073709551615,)"
       R"("overall_total":5,"path":"Game data","total":0})"},
      {event::FileFinished{"b/\"c\""}, "FileFinished",
       R"({"kind":"FileFinished","path":"b/\"c\""})"},
      {event::Done{.ok = false, .message = "Failed"}, "Done",
       R"({"kind":"Done","message":"Failed","ok":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(event_kind(c.event), c.kind);
    EXPECT_EQ(to_json(c.event).dump(), c.json);
  }

  const PatchSummary summary{.updated_files = 2,
                             .downloaded_bytes = 30,
                             .deleted_files = 1,
                             .install_dir = "/games/ostravel",
                             .manifest_version = "0.4.2"};
  EXPECT_EQ(to_json(summary).dump(),
            R"({"deleted_files":1,"downloaded_bytes":30,"install_dir":"/games/ostravel",)"
            R"("manifest_version":"0.4.2","updated_files":2})");
}

TEST(Events, CheckResultPayload) {
  UpdateCheck check;
  check.version = "0.4.2";
  check.channel = "beta";
  // Seven files against two updates shows that file_count stands on its own and is not the length
  // of the updates list.
  check.file_count = 7;
  check.updates = {
      {"a.pck", "A", 5, "missing", true, false},
      {"p.zip", "p.zip", 9, "package missing or marker outdated", true, true},
  };
  check.update_count = 2;
  check.update_bytes = 14;
  EXPECT_EQ(check_result_json(check).dump(),
            R"({"channel":"beta","file_count":7,"update_bytes":14,"update_count":2,"updates":[)"
            R"({"display_name":"A","is_package":false,"needs_update":true,"path":"a.pck",)"
            R"("reason":"missing","size":5},)"
            R"({"display_name":"p.zip","is_package":true,"needs_update":true,"path":"p.zip",)"
            R"("reason":"package missing or marker outdated","size":9}],"version":"0.4.2"})");
  // A default check still lists all its members: the empty list is written as [] and the texts as
  // "", not as null or left out.
  EXPECT_EQ(check_result_json(UpdateCheck{}).dump(),
            R"({"channel":"","file_count":0,"update_bytes":0,"update_count":0,"updates":[],)"
            R"("version":""})");
}

TEST(Events, EntryLabelFallsBackToPathWhenBlank) {
  struct Case {
    std::string_view display_name;
    std::string_view label;
  };
  // Blankness is judged by Unicode white space, so a name made of a space, a tab and a non-ASCII
  // space falls back to the path. A name with any visible text is returned as it is, including the
  // spaces around it.
  const Case cases[] = {
      {"", "data/a.pck"},
      {" \t\xE2\x80\x83", "data/a.pck"},
      {"  Game data ", "  Game data "},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"}, // zero-width space is not white space
  };
  for (const Case& c : cases) {
    ManifestFile file;
    file.path = "data/a.pck";
    file.display_name = c.display_name;
    EXPECT_EQ(entry_label(file), c.label);
  }
}

TEST(Events, DonePayloadByOutcome) {
  PatchSummary summary;
  summary.updated_files = 2;
  summary.install_dir = "/game";
  summary.manifest_version = "1.0";
  // Each row checks the outcome and the payload together, since both are derived from the same
  // result. A success carries the summary and no error member. A pause is still "ok":false, but
  // has "paused":true and the fixed text "Paused" in place of its internal message, while a
  // failure passes its own message on.
  const struct {
    Result<PatchSummary> result;
    PatchOutcome outcome;
    std::string payload;
  } cases[] = {
      {summary, PatchOutcome::Completed,
       R"({"ok":true,"summary":{"deleted_files":0,"downloaded_bytes":0,"install_dir":"/game",)"
       R"("manifest_version":"1.0","updated_files":2}})"},
      {fail(Error(ErrorKind::paused, "PATCH_PAUSED")), PatchOutcome::Paused,
       R"({"error":"Paused","ok":false,"paused":true})"},
      // A pause is told by its kind: a message that merely names it is a failure.
      {fail("stopped: PATCH_PAUSED at chunk 3"), PatchOutcome::Failed,
       R"({"error":"stopped: PATCH_PAUSED at chunk 3","ok":false,"paused":false})"},
      {fail("patch_paused"), PatchOutcome::Failed,
       R"({"error":"patch_paused","ok":false,"paused":false})"},
      {fail("Manifest HTTP error: x"), PatchOutcome::Failed,
       R"({"error":"Manifest HTTP error: x","ok":false,"paused":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patch_outcome(c.result), c.outcome) << c.payload;
    EXPECT_EQ(done_payload(c.result).dump(), c.payload);
  }
}

} // namespace
} // namespace ostravel
