// The relay of core events to page events.
#include "support/decimal_comma_locale.hpp"
#include "support/fake_shell.hpp"
#include "tasks.hpp"

#include <gtest/gtest.h>

namespace ostravel::host {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A new recorder for each call, so the result holds this one event's emissions and nothing from
// the case before.
Pairs relayed(const PatcherEvent& event) {
  testing::RecordingApp app;
  relay_patcher_event(app, event);
  return testing::as_text(app.emissions());
}

TEST(RelayTest, EachEventBecomesItsRecordThenOneDerivedText) {
  // The FileStarted values are index, total, path and size. Those of DownloadProgress are path,
  // downloaded, total and the two overall counts; its text uses the file's own 1 of 3, 33.3%, and
  // not the overall 11 of 20. That text needs the R"j( delimiter because it contains )", which
  // would end a plain raw string.
  const struct {
    PatcherEvent event;
    Pairs expected;
  } cases[] = {
      {event::Log{"Install folder: /srv/game"},
       {{"patcher-event", R"({"kind":"Log","message":"Install folder: /srv/game"})"},
        {"patcher-log", R"("Install folder: /srv/game")"}}},
      {event::Status{"Extracting Music Pack..."},
       {{"patcher-event", R"({"kind":"Status","message":"Extracting Music Pack..."})"},
        {"patcher-status", R"("Extracting Music Pack...")"}}},
      {event::FileStarted{2, 5, "Music Pack", 4096},
       {{"patcher-event",
         R"({"index":2,"kind":"FileStarted","path":"Music Pack","size":4096,"total":5})"},
        {"patcher-status", R"("Downloading Music Pack")"}}},
      {event::DownloadProgress{"data/a.bin", 1, 3, 11, 20},
       {{"patcher-event",
         R"({"downloaded":1,"kind":"DownloadProgress","overall_downloaded":11,"overall_total":20,"path":"data/a.bin","total":3})"},
        {"patcher-status", R"j("Downloading data/a.bin (33.3%)")j"}}},
      {event::FileFinished{"data/a.bin"},
       {{"patcher-event", R"({"kind":"FileFinished","path":"data/a.bin"})"},
        {"patcher-status", R"("Finished data/a.bin")"}}},
      {event::Done{false, "Stopped"},
       {{"patcher-event", R"({"kind":"Done","message":"Stopped","ok":false})"},
        {"patcher-status", R"("Stopped")"}}},
  };
  // The record's JSON is printed on failure to tell which case broke.
  for (const auto& c : cases)
    EXPECT_EQ(relayed(c.event), c.expected) << c.expected.front().second;
}

// Written with a decimal point whatever the process's locale (the shell switches it
// to the user's), like the bar's own percentage in the page.
TEST(RelayTest, ProgressPercentageHasOneDecimalPointAndZeroForAnEmptyFile) {
  const testing::DecimalCommaLocale comma;
  // Proves that the comma locale is really in force; without it, the cases below could pass and
  // show nothing about the locale.
  comma.expect_active();
  // A total of zero gives 0.0 whatever was downloaded, so nothing is divided by zero. Other values
  // round to the nearest tenth: 2 of 3 is 66.67, shown as 66.7, and 1,000,000 of 1,000,001 shows
  // 100.0 although a byte is still to come. The UINT64_MAX case would overflow if the count were
  // multiplied by 100 in 64-bit integers.
  const struct {
    std::uint64_t downloaded;
    std::uint64_t total;
    const char* text;
  } cases[] = {
      {0, 0, "Downloading f (0.0%)"},
      {7, 0, "Downloading f (0.0%)"},
      {3, 3, "Downloading f (100.0%)"},
      {1, 3, "Downloading f (33.3%)"},
      {2, 3, "Downloading f (66.7%)"},
      {1, 1000, "Downloading f (0.1%)"},
      {159, 1000, "Downloading f (15.9%)"},
      {1'000'000, 1'000'001, "Downloading f (100.0%)"},
      {12'345'678'901, 100'000'000'000, "Downloading f (12.3%)"},
      {UINT64_MAX, UINT64_MAX, "Downloading f (100.0%)"},
  };
  // The overall counts are zero because the text does not depend on them.
  for (const auto& c : cases)
    EXPECT_EQ(progress_status_text(event::DownloadProgress{"f", c.downloaded, c.total, 0, 0}),
              c.text);
}

// The status card's sentence comes from the first error in the chain whose kind a player
// can act on; any other failure keeps the plain text.
TEST(FailureStatusTest, TheKindAnywhereInTheChainChoosesTheSentence) {
  // In the wrapped cases the outer error is of kind `other`, so the search goes on to its cause.
  // For a full disk the sentence is built on the message of the error that has the kind: "Cannot
  // write a.bin: ..." and not "Failed to download data/a.bin". The folder case gets its kind from
  // Error::from_system. In the last case both errors are `other`, which leaves the caller's text.
  const struct {
    Error error;
    const char* status;
  } cases[] = {
      {Error::wrap("Failed to request manifest: https://u.example/m.json",
                   Error(ErrorKind::network, "Couldn't connect to server")),
       "Cannot reach the update server. Check your internet connection, then try again."},
      {Error(ErrorKind::not_genuine, "Manifest signature is invalid"),
       "The update server's data is not genuine and was refused. Try again later."},
      {Error(ErrorKind::older_build, "Manifest is older than the installed build"),
       "The update server offers an older build than the one installed, so it was refused. "
       "Try again later."},
      {Error(ErrorKind::disk_full, "Not enough free space in /games: need 2.00 GiB, have 1.00 GiB"),
       "Not enough free space in /games: need 2.00 GiB, have 1.00 GiB. Free some disk space, "
       "then try again."},
      {Error::wrap("Failed to download data/a.bin",
                   Error(ErrorKind::disk_full, "Cannot write a.bin: No space left on device")),
       "Cannot write a.bin: No space left on device. Free some disk space, then try again."},
      {Error(ErrorKind::busy, "Another patch is running in this install folder"),
       "Another patch is running in this install folder. Wait until it ends, then try again."},
      {Error::from_system("Cannot replace data", std::make_error_code(std::errc::is_a_directory)),
       "Something in the install folder is in the way (Cannot replace data: Is a directory). "
       "Move it aside, then try again."},
      {Error::wrap("SHA256 mismatch for a.bin", Error("expected 00, got 11")), "Patch failed."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_status(c.error, "Patch failed."), c.status) << c.error.chain();
}

// An application whose every emission fails: the relay still returns normally.
class FailingApp final : public shell::App {
public:
  void emit(std::string_view, const nlohmann::json&) override {
    // Counted before the throw, so that failed attempts show too.
    ++attempts;
    throw std::runtime_error("window gone");
  }
  // This and the two members below just complete the interface; the relay test looks at `attempts`
  // alone.
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
  void notify_if_unseen(const std::string&, const std::string&) override {}
  [[nodiscard]] Result<void> open_folder(const std::filesystem::path&) override { return {}; }
  int attempts = 0;
};

TEST(RelayTest, FailedEmissionsAreIgnored) {
  FailingApp app;
  relay_patcher_event(app, event::FileFinished{"a"});
  // Two attempts, the record and its text: the first failure must not keep the second emission
  // from being tried.
  EXPECT_EQ(app.attempts, 2);
}

} // namespace
} // namespace ostravel::host
