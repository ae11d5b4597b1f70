// The patch run against a real loopback server and a real install folder: what it
// downloads, in which order and with which events, what it installs, what the
// clean-up deletes, and what a failed or paused run leaves behind.
#include "ostravel/check.hpp"
#include "ostravel/chunk_index.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/patch.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/sha256.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using ostravel::testing::read_file;
using ostravel::testing::TempDir;
using ostravel::testing::TestHttpServer;
using ostravel::testing::write_file;

namespace ostravel {
namespace {

// A failed hash is recorded as a test failure and an empty string is returned, so the caller goes
// on. EXPECT is used because ASSERT needs a void function.
std::string digest_of(const fs::path& file) {
  auto digest = sha256_file(file);
  EXPECT_TRUE(digest) << file;
  return digest ? *digest : std::string();
}

// Zips `entries` (name, content, and the mode the zip tool stores; a name ending in
// "/" is a folder) into `archive` with the zip tool, names stored as given.
void make_zip(const fs::path& archive,
              const std::vector<std::tuple<std::string, std::string, fs::perms>>& entries,
              const fs::path& scratch) {
  // Starting from an empty folder keeps an earlier archive's paths from colliding with the new
  // ones, such as a file where a folder is needed now.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::string names;
  for (const auto& [name, content, perms] : entries) {
    // For a folder entry the content and the mode in the tuple are ignored.
    if (name.ends_with('/')) {
      fs::create_directories(scratch / name);
    } else {
      write_file(scratch / name, content);
      fs::permissions(scratch / name, perms);
    }
    // The names go to the shell in single quotes and in the order of `entries`, so a name must not
    // contain a single quote itself.
    names += " '" + name + "'";
  }
  fs::create_directories(archive.parent_path());
  // The command changes into the scratch folder so that the names stay relative to it. `archive`
  // is resolved after that change, so it has to be an absolute path. If the archive exists
  // already, zip adds to it instead of replacing it, so callers need a fresh path for fresh
  // content.
  const std::string command =
      "cd '" + scratch.string() + "' && zip -q -X -D '" + archive.string() + "'" + names;
  // An ASSERT here leaves this function but not the test that called it: the caller goes on with
  // the failure recorded, and the scratch folder stays behind.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove_all(scratch);
}

// Shorthand for entries whose mode does not matter: each one gets 0644, set explicitly, so the
// umask of the test process has no influence on the archive.
void make_zip(const fs::path& archive,
              const std::vector<std::pair<std::string, std::string>>& entries,
              const fs::path& scratch) {
  std::vector<std::tuple<std::string, std::string, fs::perms>> with_modes;
  with_modes.reserve(entries.size());
  for (const auto& [name, content] : entries)
    with_modes.emplace_back(name, content,
                            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  make_zip(archive, with_modes, scratch);
}

// Comparing serialised events covers the kind and the fields in one go. The JSON library keeps
// object keys sorted, so an expected text matches whatever order its keys are written in.
std::vector<std::string> texts_of(const std::vector<PatcherEvent>& events) {
  std::vector<std::string> texts;
  texts.reserve(events.size());
  for (const PatcherEvent& event : events)
    texts.push_back(to_json(event).dump());
  return texts;
}

std::string log_json(const std::string& message) {
  return json{{"kind", "Log"}, {"message", message}}.dump();
}
std::string status_json(const std::string& message) {
  return json{{"kind", "Status"}, {"message", message}}.dump();
}

// A build served on loopback: files under `build` at /files/, the manifest at
// /manifest.json, and an install folder to patch.
class PatchRunTest : public ::testing::Test {
protected:
  // What one run returned, together with the events it sent, in the order of their arrival.
  struct Run {
    Result<PatchSummary> result;
    std::vector<PatcherEvent> events;

    // Filters by kind and keeps the order of arrival, so `front()` and `back()` of the answer are
    // the first and last event of that kind.
    [[nodiscard]] std::vector<std::string> kinds(std::string_view kind) const {
      std::vector<std::string> found;
      for (const PatcherEvent& event : events)
        if (event_kind(event) == kind)
          found.push_back(to_json(event).dump());
      return found;
    }
  };

  // Writes the file into the build and records its size and digest as they are at this moment;
  // changing the build file later makes the manifest entry stale. Entries are appended, so the
  // order of calls is the manifest order, and tests use that position as an index into `files`.
  void add_file(const std::string& path, const std::string& content,
                const std::string& display_name = "") {
    const fs::path source = build / local_relative_path(path);
    write_file(source, content);
    json entry{{"path", path}, {"size", content.size()}, {"sha256", digest_of(source)}};
    // Without a display name the key is left out altogether instead of being sent empty.
    if (!display_name.empty())
      entry["display_name"] = display_name;
    files.push_back(entry);
  }

  // Zips the content into the build first and then measures the result, because the size and
  // digest of an archive are not known before it exists. The scratch folder lies outside `build`,
  // so it is not served.
  void add_package(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& content,
                   const std::string& extract_to, const std::string& marker,
                   bool delete_after_extract) {
    const fs::path archive = build / local_relative_path(path);
    make_zip(archive, content, tmp / "zip-scratch");
    files.push_back({{"type", "zip_extract"},
                     {"path", path},
                     {"size", fs::file_size(archive)},
                     {"sha256", digest_of(archive)},
                     {"extract_to", extract_to},
                     {"install_marker", marker},
                     {"delete_after_extract", delete_after_extract}});
  }

  std::string add_indexed_file(const std::string& path, const std::string& content,
                               bool with_blocks = true);

  // Serves the files of `build` as they are now, and the manifest of `files`.
  void publish() {
    // The base address comes from the running server, so it is put together here and not fixed in
    // the tests. Calling this again after a test has overridden a file's route brings the plain
    // build file back.
    server.serve_directory(build, "/files/");
    const json manifest{{"version", "1.4.2"},
                        {"channel", "test"},
                        {"base_url", server.url("/files/")},
                        {"delete_unknown_patch_files", manifest_cleanup},
                        {"files", files}};
    server.set_route("/manifest.json", {.body = manifest.dump()});
  }

  // Leaves `manifest_url` as the one manifest address that is set, and allows a single download
  // attempt, so that a broken transfer shows up as a failed run at once.
  [[nodiscard]] PatcherConfig config() const {
    PatcherConfig config;
    config.manifest_url = server.url("/manifest.json");
    config.windows_manifest_url.clear();
    config.linux_manifest_url.clear();
    config.install_dir = install.string();
    config.download_attempts = 1;
    return config;
  }

  // Runs with the standard configuration; tests that need other settings change a copy of
  // `config()` and call `run_with`.
  Run run(bool repair = false, const PauseFlag* pause = nullptr,
          const std::function<void(const PatcherEvent&)>& hook = {}) {
    return run_with(config(), repair, pause, hook);
  }

  Run run_with(const PatcherConfig& cfg, bool repair = false, const PauseFlag* pause = nullptr,
               const std::function<void(const PatcherEvent&)>& hook = {}) {
    std::vector<PatcherEvent> events;
    // The hook sees an event before it is stored and while the run is still inside the callback,
    // so a pause requested there takes effect before the run goes on. Neither step takes a lock:
    // this relies on events being delivered one at a time, even when transfers run side by side.
    const EventCallback on_event = [&](PatcherEvent event) {
      if (hook)
        hook(event);
      events.push_back(std::move(event));
    };
    // The base folder is a different one from the install folder, so files that turn up under
    // `install` got there through the configured `install_dir`.
    auto result = run_patch(tmp / "base", cfg, pause, on_event, repair);
    return {std::move(result), std::move(events)};
  }

  [[nodiscard]] fs::path staging() const { return install / kStagingFolderName; }
  // Where the published entry `path` is staged.
  [[nodiscard]] fs::path staged(const std::string& path) const {
    for (const json& file : files)
      if (file["path"] == path) {
        ManifestFile entry;
        entry.path = path;
        entry.size = file["size"].get<std::uint64_t>();
        entry.sha256 = file["sha256"].get<std::string>();
        return staged_path(staging(), entry);
      }
    ADD_FAILURE() << path << " is not published";
    return {};
  }

  // `tmp` has to stay first: `build` and `install` are initialised from it. Members are destroyed
  // in reverse order, so the server also goes before the folder it serves.
  TempDir tmp;
  fs::path build = tmp / "build";
  fs::path install = tmp / "game";
  TestHttpServer server;
  // An explicit array, so that a manifest without entries carries an empty list and not null.
  json files = json::array();
  bool manifest_cleanup = false;
};

TEST_F(PatchRunTest, InstallsFilesAndPackagesInManifestOrder) {
  add_file("bin/game.dat", std::string(300000, 'g'), "Game data");
  add_file("readme.txt", "read me\n");
  // Index 2 of `files`, because the readme took index 1. Its archive is to be kept, while the
  // voices package at index 4 asks for its archive to be deleted.
  add_package("packages/content.zip",
              {{"maps/", ""}, {"maps/a.map", "map a"}, {"maps/b.map", std::string(5000, 'b')}},
              "content", "content/.installed", false);
  add_file("patches/data_01.pck", "pck one");
  add_package("packages/voices.zip", {{"v.ogg", "voice"}}, "voices", "voices.marker", true);
  publish();
  // Already installed: skipped by the plan, so it takes no index.
  write_file(install / "readme.txt", "read me\n");

  const Run run1 = run();
  ASSERT_TRUE(run1.result) << run1.result.error().chain();

  EXPECT_EQ(read_file(install / "bin/game.dat"), std::string(300000, 'g'));
  EXPECT_EQ(read_file(install / "content/maps/a.map"), "map a");
  EXPECT_EQ(read_file(install / "content/maps/b.map"), std::string(5000, 'b'));
  // The marker holds the digest of the archive followed by a newline, which ties the extracted
  // content to one exact package.
  EXPECT_EQ(read_file(install / "content/.installed"),
            files[2]["sha256"].get<std::string>() + "\n");
  // With `delete_after_extract` off, the archive itself is installed under its manifest path, next
  // to what was extracted from it.
  EXPECT_EQ(read_file(install / "packages/content.zip"), read_file(build / "packages/content.zip"));
  EXPECT_EQ(read_file(install / "patches/data_01.pck"), "pck one");
  EXPECT_EQ(read_file(install / "voices/v.ogg"), "voice");
  EXPECT_FALSE(fs::exists(install / "packages/voices.zip"));
  EXPECT_FALSE(fs::exists(staging()));

  // Sums the entries that need work: index 1, the readme, is left out because it is installed
  // already.
  std::uint64_t planned_bytes = 0;
  for (const std::size_t i : {0U, 2U, 3U, 4U})
    planned_bytes += files[i]["size"].get<std::uint64_t>();
  // `index` counts planned entries and `entry` is the position in the manifest. They drift apart
  // after the readme: the package at manifest position 2 is planned entry 2, and the patch file at
  // position 3 is planned entry 3, although they are the third and fourth entries listed.
  const auto started = [&](std::uint64_t index, const std::string& label, std::size_t entry) {
    return json{{"kind", "FileStarted"},
                {"index", index},
                {"total", 4},
                {"path", label},
                {"size", files[entry]["size"]}}
        .dump();
  };
  EXPECT_EQ(run1.kinds("FileStarted"),
            (std::vector<std::string>{
                started(1, "Game data", 0), started(2, "packages/content.zip", 2),
                started(3, "patches/data_01.pck", 3), started(4, "packages/voices.zip", 4)}));
  EXPECT_EQ(run1.kinds("FileFinished").front(),
            json({{"kind", "FileFinished"}, {"path", "Game data"}}).dump());
  // Events 0 to 2 are the status line, the manifest line and the install folder line, so the plan
  // summary is event 3.
  EXPECT_EQ(texts_of(run1.events)[3],
            log_json("Updates needed: 4 file(s), " + std::to_string(planned_bytes) + " byte(s)"));

  // The last progress report of the run covers everything that was planned.
  const json last_progress = json::parse(run1.kinds("DownloadProgress").back());
  EXPECT_EQ(last_progress["overall_downloaded"], planned_bytes);
  EXPECT_EQ(last_progress["overall_total"], planned_bytes);

  EXPECT_EQ(run1.result->updated_files, 4U);
  EXPECT_EQ(run1.result->downloaded_bytes, planned_bytes);
  EXPECT_EQ(run1.result->deleted_files, 0U);
  EXPECT_EQ(run1.result->install_dir, display_path(install));
  EXPECT_EQ(run1.result->manifest_version, "1.4.2");

  // Up to date now: a second run plans nothing.
  const Run run2 = run();
  // This also shows that the package counts as installed although the voices archive is gone: the
  // deleted archive does not bring the entry back into the plan.
  ASSERT_TRUE(run2.result);
  EXPECT_EQ(run2.result->updated_files, 0U);
}

TEST_F(PatchRunTest, NothingToUpdateEmitsTheOpeningLinesOnlyAndLeavesStagingAlone) {
  add_file("a.bin", "aaaa");
  publish();
  write_file(install / "a.bin", "aaaa");
  // A partial download of an earlier failed run.
  write_file(staging() / "old.download", "part"); // not an entry's name
  server.clear_requests();

  const Run run1 = run();
  ASSERT_TRUE(run1.result) << run1.result.error().chain();
  EXPECT_EQ(texts_of(run1.events),
            (std::vector<std::string>{
                status_json("Downloading manifest..."),
                log_json("Manifest loaded: version=1.4.2 channel=test files=1"),
                log_json("Install folder: " + display_path(install)),
                log_json("Updates needed: 0 file(s), 0 byte(s)"),
            }));
  EXPECT_EQ(run1.result->updated_files, 0U);
  EXPECT_EQ(run1.result->downloaded_bytes, 0U);
  EXPECT_EQ("Install folder: " + run1.result->install_dir,
            std::get<event::Log>(run1.events[2]).message);
  EXPECT_EQ(read_file(staging() / "old.download"), "part");
  EXPECT_EQ(server.requests().size(), 1U); // the manifest only
}

// `manifest_cleanup` stays false here, so the clean-up is switched on by the configuration, whose
// switch `config()` leaves at its default.
TEST_F(PatchRunTest, NothingToUpdateStillCleansUpOldPatches) {
  add_file("patches/keep.pck", "keep");
  publish();
  write_file(install / "patches/keep.pck", "keep");
  write_file(install / "patches/gone.pck", "gone");

  const Run run1 = run();
  ASSERT_TRUE(run1.result) << run1.result.error().chain();
  EXPECT_EQ(texts_of(run1.events).back(), log_json("Deleted old patch: patches/gone.pck"));
  // The four opening lines plus the one deletion: nothing is reported for the patch that is kept.
  EXPECT_EQ(run1.events.size(), 5U);
  EXPECT_EQ(run1.result->deleted_files, 1U);
  EXPECT_FALSE(fs::exists(install / "patches/gone.pck"));
  EXPECT_TRUE(fs::exists(install / "patches/keep.pck"));
}

TEST_F(PatchRunTest, RepairReplacesACorruptedFileThatANormalRunMisses) {
  // 2 MiB plus 17 bytes is 2097169 bytes, a size that is not a round number of blocks.
  add_file("data/big.bin", std::string(2 * 1024 * 1024 + 17, 'x'));
  add_file("data/small.bin", "small");
  add_package("pkg.zip", {{"inside.txt", "inside"}}, "pkg", "pkg.marker", true);
  publish();
  ASSERT_TRUE(run().result);

  // Same length, different bytes: only a digest shows it.
  std::string corrupted(2 * 1024 * 1024 + 17, 'x');
  // The changed byte sits at offset 1048579, well inside the file, so looking at the beginning or
  // the end would not find it.
  corrupted[1024 * 1024 + 3] = 'y';
  write_file(install / "data/big.bin", corrupted);
  // The extracted file gets another content and another length, and the normal run below still
  // plans nothing: it does not look into extracted packages.
  write_file(install / "pkg/inside.txt", "changed");

  const Run normal = run();
  ASSERT_TRUE(normal.result);
  EXPECT_EQ(normal.result->updated_files, 0U);
  EXPECT_EQ(read_file(install / "data/big.bin"), corrupted);

  // The archive was deleted after the first extraction, so the repair has to download it again.
  // That is why its size is part of the planned bytes checked below.
  const Run repair = run(true);
  ASSERT_TRUE(repair.result) << repair.result.error().chain();
  EXPECT_EQ(repair.result->updated_files, 2U); // the file and the package, always re-extracted
  EXPECT_EQ(read_file(install / "data/big.bin"), std::string(2 * 1024 * 1024 + 17, 'x'));
  EXPECT_EQ(read_file(install / "pkg/inside.txt"), "inside");
  EXPECT_EQ(texts_of(repair.events)[3],
            log_json("Updates needed: 2 file(s), " +
                     std::to_string(2 * 1024 * 1024 + 17 + files[2]["size"].get<int>()) +
                     " byte(s)"));
}

TEST_F(PatchRunTest, ATargetThatCannotBeReplacedFailsAndKeepsTheStagedFile) {
  add_file("first.bin", "first");
  add_file("locked.bin", "new content");
  publish();
  // A folder with content where the file should go cannot be deleted, even by root.
  write_file(install / "locked.bin" / "inner.txt", "x");

  const Run run1 = run();
  ASSERT_FALSE(run1.result);
  EXPECT_EQ(run1.result.error().message(),
            "Failed to replace old file: " + display_path(install / "locked.bin"));
  EXPECT_EQ(read_file(install / "first.bin"), "first"); // installed before the failure
  EXPECT_EQ(read_file(staged("locked.bin")), "new content");
  EXPECT_EQ(run1.kinds("FileFinished").size(), 1U);
}

// A file the system refuses to delete: read-only folder for a normal user; for
// root, whom permissions do not stop, an immutable file.
TEST_F(PatchRunTest, AProtectedTargetIsKeptAndFailsTheRun) {
  add_file("ro/file.bin", "new");
  publish();
  const fs::path target = install / "ro/file.bin";
  write_file(target, "old!");
  const bool root = ::geteuid() == 0;
  const std::string unlock = "chattr -i '" + target.string() + "' 2>/dev/null";
  if (root) {
    if (std::system(("chattr +i '" + target.string() + "' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "this file system cannot mark files immutable";
    }
  } else {
    fs::permissions(install / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  }

  const Run run1 = run();
  if (root) {
    EXPECT_EQ(std::system(unlock.c_str()), 0);
  }
  ASSERT_FALSE(run1.result);
  EXPECT_EQ(run1.result.error().message(), "Failed to replace old file: " + display_path(target));
  EXPECT_EQ(read_file(target), "old!");
  EXPECT_EQ(read_file(staged("ro/file.bin")), "new");
}

TEST_F(PatchRunTest, TheStagingFolderOutlivesAFailedRunAndGoesWithASuccessfulOne) {
  const std::string content(50000, 'c');
  add_file("good.bin", "good");
  add_file("big.bin", content);
  publish();
  // The connection breaks after 1000 bytes of big.bin.
  server.set_route("/files/big.bin", {.body = content, .drop_after = 1000});

  const Run failed = run();
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().message(), "Failed to download big.bin");
  EXPECT_EQ(read_file(install / "good.bin"), "good");
  EXPECT_EQ(read_file(staged("big.bin")), content.substr(0, 1000));

  publish();
  const Run fixed = run();
  ASSERT_TRUE(fixed.result) << fixed.result.error().chain();
  EXPECT_EQ(fixed.result->updated_files, 1U);
  EXPECT_EQ(fixed.result->downloaded_bytes, content.size() - 1000);
  EXPECT_EQ(texts_of(fixed.events)[5], log_json("Resuming big.bin from 1000 bytes..."));
  EXPECT_EQ(read_file(install / "big.bin"), content);
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(PatchRunTest, AChangedFileOfTheSameSizeIsUpdatedByANormalPatch) {
  add_file("bin/Ostravel", "version 1 binary");
  add_file("config.ini", "mode=1");
  publish();
  // Put there by other means: no record, so only its length is compared.
  write_file(install / "config.ini", "mode=1");
  ASSERT_TRUE(run().result);

  files.clear();
  add_file("bin/Ostravel", "version 2 binary"); // recompiled, same size
  add_file("config.ini", "mode=2");
  publish();
  const auto manifest = fetch_manifest(config());
  ASSERT_TRUE(manifest) << manifest.error().chain();
  const auto check = plan_updates(tmp / "base", config(), *manifest, false);
  ASSERT_TRUE(check) << check.error().chain();
  ASSERT_EQ(check->updates.size(), 1U);
  EXPECT_EQ(check->updates[0].path, "bin/Ostravel");
  EXPECT_EQ(check->updates[0].reason, "content changed");

  const Run second = run();
  ASSERT_TRUE(second.result) << second.result.error().chain();
  EXPECT_EQ(read_file(install / "bin/Ostravel"), "version 2 binary");
  EXPECT_EQ(read_file(install / "config.ini"), "mode=1");
  // A repair hashes everything, installs what differs and records it.
  ASSERT_TRUE(run(true).result);
  EXPECT_EQ(read_file(install / "config.ini"), "mode=2");
  const InstallState state = read_install_state(install);
  EXPECT_EQ(state.files.size(), 2U);
  EXPECT_EQ(state.files.at("config.ini"), digest_of(install / "config.ini"));
  EXPECT_EQ(run().result->updated_files, 0U);
}

TEST_F(PatchRunTest, LeftoversOfAKilledRunNeverBlockTheNext) {
  add_file("data/level.pak", std::string(20000, 'p'));
  std::vector<std::tuple<std::string, std::string, fs::perms>> members = {
      {"readonly.txt", "read only", fs::perms::owner_read | fs::perms::group_read},
      {"plain.txt", "plain", fs::perms::owner_read | fs::perms::owner_write}};
  make_zip(build / "p.zip", members, tmp / "zip-scratch");
  files.push_back({{"type", "zip_extract"},
                   {"path", "p.zip"},
                   {"size", fs::file_size(build / "p.zip")},
                   {"sha256", digest_of(build / "p.zip")},
                   {"extract_to", "pkg"},
                   {"install_marker", "pkg.marker"},
                   {"delete_after_extract", true}});
  publish();
  // A FIFO where a download is staged (opening it for writing would wait for ever),
  // and read-only extraction files of a run killed mid-way.
  fs::create_directories(staging());
  ASSERT_EQ(::mkfifo(staged("data/level.pak").c_str(), 0600), 0);
  for (const char* leftover : {"0.extract", "1.extract", "marker.extract"}) {
    write_file(staging() / leftover, "left over");
    fs::permissions(staging() / leftover, fs::perms::owner_read);
  }

  const Run first = run();
  ASSERT_TRUE(first.result) << first.result.error().chain();
  EXPECT_EQ(read_file(install / "data/level.pak"), std::string(20000, 'p'));
  EXPECT_EQ(read_file(install / "pkg/readonly.txt"), "read only");
  // The archive's mode is applied, and a read-only file is replaced all the same.
  EXPECT_EQ(fs::status(install / "pkg/readonly.txt").permissions() & fs::perms::owner_write,
            fs::perms::none);
  ASSERT_TRUE(run(true).result);
  EXPECT_EQ(read_file(install / "pkg/readonly.txt"), "read only");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(PatchRunTest, ArchiveEntriesNeverMeetTheLaunchersOwnFiles) {
  // Names like the temporary ones of extraction and of a copy are ordinary names now.
  add_package("a.zip", {{"x.ostravel-part", "first"}, {"x", "second"}}, "pkg", "a.marker", true);
  publish();
  const Run first = run();
  ASSERT_TRUE(first.result) << first.result.error().chain();
  EXPECT_EQ(read_file(install / "pkg/x.ostravel-part"), "first");
  EXPECT_EQ(read_file(install / "pkg/x"), "second");

  // What the launcher keeps for itself cannot be written by an archive.
  for (const std::string name :
       {".ostravel_downloads/evil", ".ostravel_state.json", "sub/.x.ostravel-copy"}) {
    SCOPED_TRACE(name);
    files.clear();
    fs::remove_all(build);
    add_package("b.zip", {{"ok.txt", "ok"}, {name, "evil"}}, ".", "b.marker", true);
    publish();
    const Run refused = run();
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().message(), "Unsafe zip entry path");
    EXPECT_NE(read_file(install / name), "evil");
  }
}

TEST_F(PatchRunTest, APauseDuringAnExtractionARepairCheckOrTheManifestStopsTheRun) {
  add_package("p.zip", {{"a.txt", "a"}, {"b.txt", "b"}}, "pkg", "pkg.marker", false);
  add_file("z.bin", "zzzz");
  publish();
  PauseFlag pause;
  const auto pause_at = [&](std::string_view status) {
    return [&pause, status](const PatcherEvent& event) {
      if (const auto* s = std::get_if<event::Status>(&event); s && s->message == status)
        pause.request();
    };
  };
  const Run extracting = run(false, &pause, pause_at("Extracting p.zip..."));
  ASSERT_FALSE(extracting.result);
  EXPECT_TRUE(is_pause(extracting.result.error()));
  EXPECT_EQ(texts_of(extracting.events).back(),
            log_json("Patch paused. Click Resume to continue from the partial download."));
  EXPECT_FALSE(fs::exists(install / "pkg.marker"));
  EXPECT_FALSE(fs::exists(install / "z.bin"));

  pause.clear();
  ASSERT_TRUE(run(false, &pause).result);
  EXPECT_EQ(read_file(install / "pkg/b.txt"), "b");

  // A repair reads every file: the pause is heard while it does.
  const Run repairing = run(true, &pause, [&](const PatcherEvent& event) {
    if (const auto* log = std::get_if<event::Log>(&event);
        log && log->message.starts_with("Install folder: "))
      pause.request();
  });
  ASSERT_FALSE(repairing.result);
  EXPECT_TRUE(is_pause(repairing.result.error()));
  EXPECT_EQ(repairing.kinds("FileStarted").size(), 0U);

  // A manifest that arrives slowly: the pause is heard while it does.
  const json manifest{{"version", "1.4.3"}, {"base_url", server.url("/files/")}, {"files", files}};
  server.set_route("/manifest.json", {.body = manifest.dump() + std::string(64 * 1024, ' '),
                                      .bytes_per_second = 8 * 1024});
  pause.clear();
  std::thread pauser([&pause] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pause.request();
  });
  const Run fetching = run(false, &pause);
  pauser.join();
  ASSERT_FALSE(fetching.result);
  EXPECT_TRUE(is_pause(fetching.result.error()));
  EXPECT_EQ(texts_of(fetching.events).back(),
            log_json("Patch paused. Click Resume to continue from the partial download."));
}

TEST_F(PatchRunTest, APauseBetweenEntriesKeepsWhatIsInstalledAndTheNextRunGoesOn) {
  add_file("one.bin", "1111");
  add_file("two.bin", "2222");
  publish();
  PauseFlag pause;
  // The hook asks for the pause while the end of `one.bin` is being reported, so the run learns of
  // it before `two.bin` can be installed.
  const Run paused = run(false, &pause, [&](const PatcherEvent& event) {
    if (std::holds_alternative<event::FileFinished>(event))
      pause.request();
  });
  ASSERT_FALSE(paused.result);
  EXPECT_EQ(paused.result.error().message(), "PATCH_PAUSED");
  const std::vector<std::string> texts = texts_of(paused.events);
  // A pause ends the run with an error result, but the user sees these two messages as its last
  // events.
  EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
            (std::vector<std::string>{
                status_json("Paused."),
                log_json("Patch paused. Click Resume to continue from the partial download.")}));
  EXPECT_TRUE(fs::exists(install / "one.bin"));
  EXPECT_FALSE(fs::exists(install / "two.bin"));
  EXPECT_TRUE(fs::exists(staging()));

  // The flag stays set until it is cleared. Passing it on as it is would stop the next run before
  // the manifest, as the following test shows.
  pause.clear();
  const Run resumed = run(false, &pause);
  ASSERT_TRUE(resumed.result) << resumed.result.error().chain();
  // The plan is made afresh: `two.bin` is entry 1 of 1 now, not 2 of 2.
  EXPECT_EQ(
      resumed.kinds("FileStarted"),
      (std::vector<std::string>{json{
          {"kind", "FileStarted"}, {"index", 1}, {"total", 1}, {"path", "two.bin"}, {"size", 4}}
                                    .dump()}));
  EXPECT_EQ(read_file(install / "two.bin"), "2222");
}

TEST_F(PatchRunTest, APauseRequestedBeforeTheRunStopsBeforeTheManifest) {
  add_file("one.bin", "1111");
  publish();
  server.clear_requests();
  PauseFlag pause;
  pause.request();
  const Run paused = run(false, &pause);
  ASSERT_FALSE(paused.result);
  EXPECT_EQ(paused.result.error().message(), "PATCH_PAUSED");
  EXPECT_EQ(paused.events.size(), 3U);
  EXPECT_TRUE(server.requests().empty());
  // A run that is paused from the start does not even create the install folder.
  EXPECT_FALSE(fs::exists(install));
}

// The clean-up of the patches folder, on a real tree.
class CleanupTest : public ::testing::Test {
protected:
  // The tree needs a file system that tells letter case apart, as `old.pck` and `old.PCK` have to
  // be two files. Beside plain files it holds look-alikes that must survive: folders named like
  // patches, one with content and one empty, a link to a patch and a link to a folder that
  // contains one.
  CleanupTest() {
    for (const char* name : {"patches/old.pck", "patches/old.PCK", "patches/readme.txt",
                             "patches/sub/deep.pck", "patches/kept.pck", "patches/case.pck",
                             "patches/dir.pck/inner.txt", "other/old.pck", "outside.pck"})
      write_file(install / name, "x");
    fs::create_directories(install / "patches/empty.pck");
    write_file(tmp / "elsewhere/target.pck", "keep me");
    fs::create_symlink(tmp / "elsewhere/target.pck", install / "patches/link.pck");
    // Walking through this link would reach `target.pck` outside the install folder and delete it
    // there.
    fs::create_directory_symlink(tmp / "elsewhere", install / "patches/linked-folder");
  }

  // The listed paths are spelled in three ways: with a backslash, with another letter case and
  // with a leading slash. The first has to match `patches/kept.pck`. The second must not protect
  // `patches/case.pck`, since the comparison respects case. The third names a file that is not on
  // the disk.
  [[nodiscard]] Manifest manifest(bool switch_on) const {
    Manifest m;
    m.delete_unknown_patch_files = switch_on;
    for (const char* path : {"patches\\kept.pck", "patches/Case.pck", "/patches/listed.pck"}) {
      ManifestFile file;
      file.path = path;
      m.files.push_back(file);
    }
    return m;
  }

  // `std::get` throws on anything but a Log, so the clean-up may report deletions through log
  // lines and nothing else.
  Result<std::uint64_t> cleanup(bool config_switch, bool manifest_switch) {
    const EventCallback on_event = [&](PatcherEvent event) {
      logged.push_back(std::get<event::Log>(event).message);
    };
    return cleanup_old_patches(install, manifest(manifest_switch), config_switch, on_event);
  }

  TempDir tmp;
  fs::path install = tmp / "game";
  std::vector<std::string> logged;
};

TEST_F(CleanupTest, DeletesOnlyUnlistedPckFilesUnderPatches) {
  // Either switch alone is enough; the case with both off has its own test below.
  for (const auto& [config_switch, manifest_switch] :
       {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(std::to_string(config_switch) + std::to_string(manifest_switch));
    // The round before deleted these three, so they are written again to give every combination
    // the same tree and the same count of 3.
    write_file(install / "patches/old.pck", "x");
    write_file(install / "patches/sub/deep.pck", "x");
    write_file(install / "patches/case.pck", "x");
    logged.clear();

    const auto deleted = cleanup(config_switch, manifest_switch);
    ASSERT_TRUE(deleted) << deleted.error().chain();
    EXPECT_EQ(*deleted, 3U);
    // Folder iteration has no fixed order, so the messages are sorted before the comparison.
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, (std::vector<std::string>{"Deleted old patch: patches/case.pck",
                                                "Deleted old patch: patches/old.pck",
                                                "Deleted old patch: patches/sub/deep.pck"}));
    for (const char* gone : {"patches/old.pck", "patches/sub/deep.pck", "patches/case.pck"})
      EXPECT_FALSE(fs::exists(install / gone)) << gone;
    // Other letter case, other extension, listed (with backslashes),
    // folders, links and everything outside patches stay.
    for (const char* kept :
         {"patches/old.PCK", "patches/readme.txt", "patches/kept.pck", "patches/dir.pck/inner.txt",
          "patches/empty.pck", "patches/sub", "other/old.pck", "outside.pck"})
      EXPECT_TRUE(fs::exists(install / kept)) << kept;
    // `is_symlink` looks at the link itself, while `exists` would follow it and answer for the
    // target.
    EXPECT_TRUE(fs::is_symlink(install / "patches/link.pck"));
    EXPECT_EQ(read_file(tmp / "elsewhere/target.pck"), "keep me");
  }
}

TEST_F(CleanupTest, DeletesNothingWhenBothSwitchesAreOffOrThereIsNoPatchesFolder) {
  auto deleted = cleanup(false, false);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0U);
  EXPECT_TRUE(fs::exists(install / "patches/old.pck"));

  // A missing patches folder is an ordinary state, not an error: the result is a success with a
  // count of 0.
  fs::remove_all(install / "patches");
  deleted = cleanup(true, true);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0U);
  // `logged` is not cleared between the two calls, so this covers both.
  EXPECT_TRUE(logged.empty());
}

// The old content is longer than the new one, so writing over the old file without cutting it
// would leave a visible tail.
TEST(MoveIntoPlace, ReplacesTheTargetAndCreatesItsFolders) {
  TempDir tmp;
  write_file(tmp / "staged/new.download", "new");
  write_file(tmp / "game/old.bin", "old content");
  ASSERT_TRUE(move_into_place(tmp / "staged/new.download", tmp / "game/old.bin"));
  EXPECT_EQ(read_file(tmp / "game/old.bin"), "new");
  EXPECT_FALSE(fs::exists(tmp / "staged/new.download"));

  write_file(tmp / "staged/new.download", "deep");
  // None of the folders `a` and `b` exists yet; the move has to create them.
  ASSERT_TRUE(move_into_place(tmp / "staged/new.download", tmp / "game/a/b/c.bin"));
  EXPECT_EQ(read_file(tmp / "game/a/b/c.bin"), "deep");
}

TEST(MoveIntoPlace, CopiesAcrossFileSystemsWithoutLeavingACopyBehind) {
  // /dev/shm is a memory file system; the temporary folder usually is not.
  const fs::path shm = "/dev/shm";
  TempDir tmp;
  struct stat shm_info{};
  struct stat tmp_info{};
  // Different device numbers mean that a plain rename between the two places cannot work, which
  // forces the move to copy. On a system where both are the same device the test would prove
  // nothing, so it is skipped.
  if (::stat(shm.c_str(), &shm_info) != 0 || ::stat(tmp.path().c_str(), &tmp_info) != 0 ||
      shm_info.st_dev == tmp_info.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  // Borrows the name of the temporary folder to keep test processes running side by side from
  // sharing one source file.
  const fs::path source = shm / ("ostravel-move-" + tmp.path().filename().string());
  write_file(source, "across");
  write_file(tmp / "game/file.bin", "old");

  const auto moved = move_into_place(source, tmp / "game/file.bin");
  ASSERT_TRUE(moved) << moved.error().chain();
  EXPECT_EQ(read_file(tmp / "game/file.bin"), "across");
  EXPECT_FALSE(fs::exists(source));
  // Lists the whole target folder, so that a helper file left by the copy would show under
  // whatever name it has.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp / "game"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
}

} // namespace
} // namespace ostravel

namespace ostravel {
namespace {

// Every file and link below `root` with its content (or target), links not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // A sorted map makes two snapshots comparable whatever order the iterator returns.
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    // The link test has to come first: `is_regular_file` follows links and would record the
    // content of the target as if it were a file here.
    if (it->is_symlink())
      tree[name] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      tree[name] = read_file(it->path());
    else
      tree[name] = "<folder>";
  }
  return tree;
}

// Uses lstat to get the mode of the path itself and not of a link's target. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits: 0100755 becomes 0755.
std::uint32_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// No write, rename or deletion of a run leaves the install folder: a link in the
// way fails the run before anything is written there, and the tree the link points
// at stays byte for byte as it was.
TEST_F(PatchRunTest, NothingOutsideTheInstallFolderIsWrittenOrDeleted) {
  // The setup is a function and not ready data because it has to run after the folders and the
  // manifest entries have been reset for its round.
  struct Case {
    const char* what;
    std::function<void()> setup; // adds entries and the link
    std::string error;           // empty: the run succeeds
  };
  const fs::path outside = tmp / "outside";
  const auto link = [&](const std::string& name) {
    fs::create_directories((install / name).parent_path());
    fs::create_directory_symlink(outside, install / name);
  };
  const Case cases[] = {
      {"a patches folder that is a link",
       [&] {
         add_file("a.bin", "a");
         // With the clean-up on, following the link would make `outside/old.pck` look like an
         // unlisted patch and delete it.
         manifest_cleanup = true;
         link("patches");
       },
       "Refusing to follow symbolic link: patches"},
      {"a parent folder that is a link",
       [&] {
         add_file("data/x.pck", "new");
         link("data");
       },
       "Refusing to follow symbolic link: data"},
      {"an extract_to folder that is a link",
       [&] {
         // The entry has the same name as the file behind the link, so an extraction that follows
         // the link would overwrite it and change the snapshot.
         add_package("p.zip", {{"old.pck", "zip"}}, "content", "content.marker", true);
         link("content");
       },
       "Refusing to follow symbolic link: content"},
      {"a link inside the extraction folder",
       [&] {
         // Here the extraction folder is real and the link lies one level below it, so checking
         // `extract_to` alone would not be enough.
         add_package("p.zip", {{"sub/old.pck", "zip"}}, "content", "content.marker", true);
         link("content/sub");
       },
       "Refusing to follow symbolic link: content/sub"},
      {"a staging folder that is a link",
       [&] {
         add_file("a.bin", "a");
         link(".ostravel_downloads");
       },
       "Refusing to follow symbolic link: .ostravel_downloads"},
      {"a link at the file itself is replaced, not followed",
       [&] {
         // The link points at a file and not at a folder. Replacing the link puts the new file
         // into the install folder and leaves its old target untouched.
         add_file("old.pck", "new");
         fs::create_directories(install);
         fs::create_symlink(outside / "old.pck", install / "old.pck");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `remove_all` deletes a link itself and does not enter it, so clearing the install folder
    // does not touch what the previous round linked to.
    fs::remove_all(install);
    // Both package cases use `p.zip`. If the old archive stayed, zip would add to it and the
    // second case would carry the first one's entry too.
    fs::remove_all(build);
    files = json::array();
    manifest_cleanup = false;
    fs::remove_all(outside);
    write_file(outside / "old.pck", "precious");
    write_file(outside / "sub/old.pck", "precious too");
    const auto before = snapshot(outside);
    c.setup();
    publish();
    const Run result = run();
    if (c.error.empty())
      EXPECT_TRUE(result.result) << result.result.error().chain();
    else
      EXPECT_EQ(result.result ? "no error" : result.result.error().message(), c.error);
    EXPECT_EQ(snapshot(outside), before);
  }
  // The install folder itself may be a link (a moved game).
  fs::remove_all(install);
  fs::create_directories(tmp / "moved");
  fs::create_directory_symlink(tmp / "moved", install);
  // Nothing is published again: the server still has the manifest of the last case, which is why
  // `old.pck` with the content "new" is expected behind the link.
  const Run moved = run();
  ASSERT_TRUE(moved.result) << moved.result.error().chain();
  EXPECT_EQ(read_file(tmp / "moved/old.pck"), "new");
}

// Executables start after a patch: plain files by their manifest flag, package
// entries by the modes the archive carries, and a lost bit is set again without a
// download.
TEST_F(PatchRunTest, FilesGetTheirModesAndALostExecutableBitIsRepairedWithoutADownload) {
  // The umask is fixed so that the expected modes do not depend on who runs the test: with 022 a
  // plain file ends up as 0644.
  const mode_t previous = ::umask(022);
  add_file("bin/game", "#!/bin/sh\necho started > \"$1\"\n");
  // `back()` is the entry that was just added, so this line has to come before the next
  // `add_file`.
  files.back()["executable"] = true;
  add_file("readme.txt", "text");
  // Built by hand and not with `add_package`, because that gives its entries one common mode and
  // this test needs three different ones.
  make_zip(build / "tools.zip",
           {{"run.sh", "#!/bin/sh\n",
             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                 fs::perms::others_read | fs::perms::others_exec},
            {"data.txt", "data", fs::perms::owner_read | fs::perms::owner_write},
            {"setuid", "x", fs::perms::owner_all | fs::perms::set_uid}},
           tmp / "zip-scratch");
  files.push_back({{"type", "zip_extract"},
                   {"path", "tools.zip"},
                   {"size", fs::file_size(build / "tools.zip")},
                   {"sha256", digest_of(build / "tools.zip")},
                   {"extract_to", "tools"},
                   {"install_marker", "tools.marker"},
                   {"delete_after_extract", true}});
  publish();

  const Run first = run();
  ASSERT_TRUE(first.result) << first.result.error().chain();
  struct Case {
    const char* path;
    std::uint32_t mode;
  };
  // The archive stores the last file as 04700 and it arrives as 0700: ordinary permission bits are
  // taken over, the setuid bit is dropped. `data.txt` keeps its 0600 instead of the usual 0644.
  for (const Case& c :
       {Case{"bin/game", 0755}, Case{"readme.txt", 0644}, Case{"tools/run.sh", 0755},
        Case{"tools/data.txt", 0600}, Case{"tools/setuid", 0700}})
    EXPECT_EQ(mode_of(install / c.path), c.mode) << c.path;

  // The bit is lost: both checks plan the file, the run sets the mode and asks for
  // nothing but the manifest.
  fs::permissions(install / "bin/game", fs::perms::owner_read | fs::perms::owner_write);
  for (const bool repair : {false, true}) {
    // The run of the previous round has set the bit again, so each round takes it away anew.
    fs::permissions(install / "bin/game", fs::perms::owner_read | fs::perms::owner_write);
    auto manifest = fetch_manifest(config());
    ASSERT_TRUE(manifest);
    auto plan = plan_updates(tmp / "base", config(), *manifest, repair);
    ASSERT_TRUE(plan);
    ASSERT_FALSE(plan->updates.empty());
    // Only the first planned entry is checked, not the length of the plan, because a repair also
    // plans the package.
    EXPECT_EQ(plan->updates[0].path, "bin/game");
    EXPECT_EQ(plan->updates[0].reason, "mode changed");
    // Counted after `fetch_manifest`, whose own request would otherwise be mixed up with those of
    // the run.
    const std::size_t requests = server.requests().size();
    const Run again = run(repair);
    ASSERT_TRUE(again.result) << again.result.error().chain();
    std::size_t file_requests = 0;
    const auto sent = server.requests();
    // Looks at the requests since the count, and just at those for the program file: a repair run
    // may well ask for the package archive.
    for (std::size_t i = requests; i < sent.size(); ++i)
      if (sent[i].path.starts_with("/files/bin/"))
        ++file_requests;
    EXPECT_EQ(file_requests, 0U);
    EXPECT_EQ(mode_of(install / "bin/game"), 0755U);
  }
  // A wrong content with a lost bit is downloaded again.
  write_file(install / "bin/game", std::string(read_file(build / "bin/game").size(), 'x'));
  // The wrong content has the right length, so with its bit intact a normal run would miss it, as
  // the repair test shows. The lost bit gets the file planned, and the run must then find that
  // setting the mode is not enough.
  fs::permissions(install / "bin/game", fs::perms::owner_read | fs::perms::owner_write);
  const Run fixed = run();
  ASSERT_TRUE(fixed.result) << fixed.result.error().chain();
  EXPECT_EQ(read_file(install / "bin/game"), read_file(build / "bin/game"));
  EXPECT_EQ(mode_of(install / "bin/game"), 0755U);
  ::umask(previous);
}

// One run at a time: a second run fails at once and changes nothing; once the
// first has ended the folder is free again.
TEST_F(PatchRunTest, ASecondRunOnTheSameFolderFailsAtOnce) {
  const std::string content(2 * 1024 * 1024, 's');
  add_file("slow.bin", content);
  publish();
  // 2 MiB at 1 MiB per second takes about two seconds, which leaves time for the second run to
  // start while the first is busy.
  server.set_route("/files/slow.bin", {.body = content, .bytes_per_second = 1024 * 1024});
  fs::create_directories(install);

  std::promise<void> downloading;
  // Progress is reported repeatedly, but a promise accepts one value and throws on the second.
  bool signalled = false;
  std::thread first([&] {
    const Run result = run(false, nullptr, [&](const PatcherEvent& event) {
      if (!signalled && event_kind(event) == "DownloadProgress") {
        signalled = true;
        downloading.set_value();
      }
    });
    EXPECT_TRUE(result.result) << result.result.error().chain();
  });
  // The first progress event proves that the first run holds the folder and has sent the request
  // for its one file, so the request count taken next no longer moves because of it.
  downloading.get_future().wait();
  const std::size_t requests = server.requests().size();
  const Run second = run();
  EXPECT_EQ(second.result ? "no error" : second.result.error().message(),
            "Another patch is running in this install folder");
  EXPECT_EQ(server.requests().size(), requests); // not even the manifest
  // Up to here the checks are EXPECT and not ASSERT: returning early would destroy a thread that
  // has not been joined, which ends the whole process.
  first.join();
  EXPECT_EQ(read_file(install / "slow.bin"), content);
  const Run third = run();
  EXPECT_TRUE(third.result) << third.result.error().chain();
}

// The disk-space preflight, with a fake probe: the run fails before any file
// request when the planned work does not fit.
TEST_F(PatchRunTest, ARunThatCannotFitFailsBeforeAnyDownload) {
  add_file("big.bin", std::string(3000, 'b'));
  add_package("p.zip", {{"inside.txt", std::string(100, 'i')}}, "pkg", "pkg.marker", false);
  publish();
  const std::uint64_t archive = files[1]["size"].get<std::uint64_t>();

  struct Case {
    const char* what;
    std::string staged;   // already staged part of big.bin
    bool archive_staged;  // the whole package already staged
    std::uint64_t needed; // big.bin left + the archive left + what it extracts to
  };
  const Case cases[] = {
      {"nothing staged: the archive's size estimates its content", "", false, 3000 + 2 * archive},
      {"a partial download counts only what is left", std::string(1000, 'b'), false,
       2000 + 2 * archive},
      {"a staged archive counts its entries' sizes", "", true, 3000 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install);
    if (!c.staged.empty())
      write_file(staged("big.bin"), c.staged);
    if (c.archive_staged)
      fs::copy_file(build / "p.zip", (fs::create_directories(staging()), staged("p.zip")));
    const std::size_t requests = server.requests().size();
    std::vector<PatcherEvent> events;
    const auto tight = [&](const fs::path& folder) -> Result<std::uint64_t> {
      EXPECT_EQ(folder, install);
      return c.needed - 1;
    };
    auto result = run_patch(
        tmp / "base", config(), nullptr, [&](PatcherEvent e) { events.push_back(std::move(e)); },
        false, tight);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Not enough free space in " + install.string() + ": need " +
                                            format_size(c.needed) + ", have " +
                                            format_size(c.needed - 1));
    ASSERT_EQ(server.requests().size(), requests + 1); // the manifest only
    EXPECT_EQ(server.requests().back().path, "/manifest.json");

    const auto enough = [&](const fs::path&) -> Result<std::uint64_t> { return c.needed; };
    result = run_patch(tmp / "base", config(), nullptr, [](const PatcherEvent&) {}, false, enough);
    EXPECT_TRUE(result) << result.error().chain();
  }
  EXPECT_EQ(format_size(512), "512 B");
  EXPECT_EQ(format_size(1536), "1.5 KiB");
}

TEST_F(PatchRunTest, ManyFilesSideBySideKeepEveryEntrysEventsInOrder) {
  constexpr int kFiles = 40;
  // The letters repeat after 26 files, so file 26 has the same content as file 0; the names are
  // what tells the entries apart.
  for (int i = 0; i < kFiles; ++i)
    add_file("data/f" + std::to_string(i) + ".bin",
             std::string(24 * 1024, static_cast<char>('a' + i % 26)));
  publish();
  // Slow answers, so that transfers overlap and progress is reported while they run.
  for (int i = 0; i < kFiles; ++i)
    server.set_route("/files/data/f" + std::to_string(i) + ".bin",
                     {.body = std::string(24 * 1024, static_cast<char>('a' + i % 26)),
                      .bytes_per_second = 128 * 1024});
  // Stores each event with the time at which it was delivered, so that the distance between
  // progress reports can be checked after the run.
  std::vector<std::pair<PatcherEvent, std::chrono::steady_clock::time_point>> timed;
  PatcherConfig cfg = config();
  cfg.max_parallel_downloads = 8;
  const Run result = run_with(cfg, false, nullptr, [&](const PatcherEvent& event) {
    timed.emplace_back(event, std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(result.result) << result.result.error().chain();
  EXPECT_EQ(result.result->updated_files, static_cast<std::uint64_t>(kFiles));
  // Overlapping (the limit itself is checked by the client's count in the download tests).
  EXPECT_GE(server.most_concurrent_requests(), 2u);

  // Per entry: started, then its progress, then finished; entries finish in manifest order.
  std::map<std::string, int> stage; // 1 started, 2 finished
  std::vector<std::string> finished;
  std::uint64_t overall = 0;
  std::uint64_t index = 0;
  std::optional<std::chrono::steady_clock::time_point> last_progress;
  const std::uint64_t total = kFiles * 24 * 1024;
  for (const auto& [event, at] : timed) {
    if (const auto* start = std::get_if<event::FileStarted>(&event)) {
      // The index is raised before it is compared, so the expected values run from 1 to 40 without
      // a gap.
      EXPECT_EQ(start->index, ++index);
      EXPECT_EQ(stage[start->path], 0) << start->path;
      stage[start->path] = 1;
    } else if (const auto* progress = std::get_if<event::DownloadProgress>(&event)) {
      // Progress for a file has to lie between its start and its end, even while other files are
      // being transferred.
      EXPECT_EQ(stage[progress->path], 1) << progress->path;
      // The overall count covers all files together and must not go back when the report changes
      // from one file to another.
      EXPECT_GE(progress->overall_downloaded, overall);
      overall = progress->overall_downloaded;
      EXPECT_EQ(progress->overall_total, total);
      // `overall` already holds the value of this event. Reports need a distance of at least 80
      // milliseconds, except one that reaches the total of 983040 bytes, which may follow the
      // previous report at once.
      if (last_progress && overall != total) {
        EXPECT_GE(at - *last_progress, std::chrono::milliseconds(80));
      }
      last_progress = at;
    } else if (const auto* done = std::get_if<event::FileFinished>(&event)) {
      EXPECT_EQ(stage[done->path], 1) << done->path;
      stage[done->path] = 2;
      finished.push_back(done->path);
    }
  }
  EXPECT_EQ(overall, total);
  // An ASSERT, because the loop below indexes `finished` up to this size.
  ASSERT_EQ(finished.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(finished[static_cast<std::size_t>(i)], "data/f" + std::to_string(i) + ".bin");
}

} // namespace
} // namespace ostravel

namespace ostravel {
namespace {

// `size` bytes that tell where they came from: `name` and a line number, over and over,
// so that bytes of another file or from another offset never match.
std::string content_of(const std::string& name, std::size_t size) {
  std::string content;
  content.reserve(size + name.size() + 16);
  for (std::size_t line = 0; content.size() < size; ++line)
    content += name + " " + std::to_string(line) + "\n";
  content.resize(size);
  return content;
}

// Files whose names differ only in their extension download side by side, eight at
// once and slowly enough to overlap: each keeps its own bytes, and a repair check
// afterwards, which hashes every file, finds nothing to do.
TEST_F(PatchRunTest, FilesThatShareAStemDownloadSideBySideWithTheirOwnBytes) {
  struct Group {
    std::string stem;
    std::vector<std::string> extensions;
    std::size_t size; // the same for every file of the group
  };
  const Group groups[] = {
      {"data/level", {"idx", "pak", "dat"}, 96 * 1024},
      {"data/maps/forest", {"idx", "pak", "dat"}, 64 * 1024},
      {"sound", {"idx", "pak", "dat"}, 80 * 1024},
      {"Ostravel", {"x86_64", "pck"}, 128 * 1024},
  };
  for (const Group& group : groups)
    for (const std::string& extension : group.extensions) {
      const std::string path = group.stem + "." + extension;
      add_file(path, content_of(path, group.size));
      if (extension == "x86_64")
        files.back()["executable"] = true;
    }
  publish();
  for (const Group& group : groups)
    for (const std::string& extension : group.extensions) {
      const std::string path = group.stem + "." + extension;
      server.set_route("/files/" + path,
                       {.body = content_of(path, group.size), .bytes_per_second = 256 * 1024});
    }

  PatcherConfig cfg = config();
  cfg.max_parallel_downloads = 8;
  const Run result = run_with(cfg);
  ASSERT_TRUE(result.result) << result.result.error().chain();
  EXPECT_EQ(result.result->updated_files, files.size());
  EXPECT_GE(server.most_concurrent_requests(), 3U);
  for (const json& entry : files) {
    const std::string path = entry["path"].get<std::string>();
    EXPECT_EQ(digest_of(install / path), entry["sha256"].get<std::string>()) << path;
  }
  EXPECT_FALSE(fs::exists(staging()));

  auto manifest = fetch_manifest(cfg);
  ASSERT_TRUE(manifest) << manifest.error().chain();
  const auto plan = plan_updates(tmp / "base", cfg, *manifest, true);
  ASSERT_TRUE(plan) << plan.error().chain();
  std::vector<std::string> planned;
  for (const FileUpdate& update : plan->updates)
    if (update.needs_update)
      planned.push_back(update.path + ": " + update.reason);
  EXPECT_EQ(planned, std::vector<std::string>{});
  EXPECT_EQ(plan->update_count, 0U);
}

// Entries that name one local file in different spellings install one after another
// in manifest order, whatever order their downloads end in: the last entry's bytes
// stay, as a run of one download at a time leaves them.
TEST_F(PatchRunTest, EntriesThatNameOneFileInstallInManifestOrder) {
  const std::string spellings[] = {"d/x.bin", "d\\x.bin", "d//x.bin"};
  struct Case {
    const char* what;
    std::size_t sizes[3];
  };
  const Case cases[] = {
      {"same sizes", {40 * 1024, 40 * 1024, 40 * 1024}},
      // Side by side the second ends first, then the third, then the first.
      {"different sizes", {96 * 1024, 8 * 1024, 40 * 1024}},
  };
  for (const std::uint32_t parallel : {1U, 8U})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", parallel " + std::to_string(parallel));
      fs::remove_all(install);
      files = json::array();
      std::vector<std::string> contents;
      for (std::size_t i = 0; i < std::size(spellings); ++i) {
        contents.push_back(content_of(std::to_string(i) + " " + spellings[i], c.sizes[i]));
        const fs::path source = build / std::to_string(i);
        write_file(source, contents.back());
        files.push_back({{"path", spellings[i]},
                         {"size", contents.back().size()},
                         {"sha256", digest_of(source)}});
      }
      publish();
      for (std::size_t i = 0; i < std::size(spellings); ++i)
        server.set_route("/files/" + spellings[i],
                         {.body = contents[i], .bytes_per_second = 128 * 1024});

      PatcherConfig cfg = config();
      cfg.max_parallel_downloads = parallel;
      const Run result = run_with(cfg);
      EXPECT_TRUE(result.result) << result.result.error().chain();
      if (!result.result)
        continue;
      EXPECT_EQ(result.result->updated_files, 3U);
      const std::string installed = read_file(install / "d/x.bin");
      const auto whose = std::ranges::find(contents, installed);
      EXPECT_EQ(whose == contents.end() ? "none of them" : spellings[whose - contents.begin()],
                spellings[2]);
      EXPECT_FALSE(fs::exists(staging()));
    }
}

// A file or archive entry name of 255 bytes, the most a Linux file system takes,
// installs: what the run stages or writes beside it keeps within that length.
TEST_F(PatchRunTest, TheLongestFileNamesInstall) {
  const std::string member = std::string(251, 'm') + ".txt";
  struct Case {
    const char* what;
    std::function<void()> add; // the entry
    std::string installed;     // the file it installs, below the install folder
    std::string content;
  };
  const Case cases[] = {
      {"a file name with an extension",
       [&] { add_file("data/" + std::string(251, 'n') + ".bin", "a long name"); },
       "data/" + std::string(251, 'n') + ".bin", "a long name"},
      {"a file name without one", [&] { add_file(std::string(255, 'n'), "no extension"); },
       std::string(255, 'n'), "no extension"},
      {"a package's archive name",
       [&] {
         add_package("packages/" + std::string(251, 'p') + ".zip", {{"inside.txt", "inside"}},
                     "pkg", "pkg.marker", true);
       },
       "pkg/inside.txt", "inside"},
      {"an archive entry's name",
       [&] { add_package("p.zip", {{member, "a long member"}}, "pkg", "pkg.marker", false); },
       "pkg/" + member, "a long member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install);
    fs::remove_all(build);
    files = json::array();
    c.add();
    publish();
    const Run result = run();
    EXPECT_TRUE(result.result) << result.result.error().chain();
    if (!result.result)
      continue;
    EXPECT_EQ(read_file(install / c.installed), c.content);
    EXPECT_FALSE(fs::exists(staging()));
  }
}

} // namespace
} // namespace ostravel

namespace ostravel {
namespace {

// Mirrors: a download that fails because of its server asks the next one on its next
// attempt; a server that keeps failing is left out for the rest of the run; and when
// every server fails, the error names each one's last failure.
TEST_F(PatchRunTest, DownloadsFailOverBetweenMirrors) {
  const int kFiles = 5;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "data/m" + std::to_string(i) + ".bin";
    add_file(path, content_of(path, 20 * 1024));
  }
  TestHttpServer refusing; // stopped: its port refuses connections
  const std::string refusing_url = refusing.url("/files/");
  refusing.stop();
  TestHttpServer failing;
  TestHttpServer wrong;
  for (const json& entry : files) {
    const std::string path = entry["path"].get<std::string>();
    failing.set_route("/files/" + path, {.status = 500, .body = "no"});
    wrong.set_route("/files/" + path, {.body = content_of("other " + path, 20 * 1024)});
  }
  publish(); // `server` is the good one
  const auto publish_with_mirrors = [&](const std::string& good) {
    const json manifest{{"version", "1.4.2"},
                        {"base_url", refusing_url},
                        {"mirror_urls", {failing.url("/files/"), wrong.url("/files/"), good}},
                        {"files", files}};
    server.set_route("/manifest.json", {.body = manifest.dump()});
  };

  publish_with_mirrors(server.url("/files/"));
  PatcherConfig cfg = config();
  cfg.max_parallel_downloads = 1; // one after another, so that the count of asks is exact
  const Run result = run_with(cfg);
  ASSERT_TRUE(result.result) << result.result.error().chain();
  for (const json& entry : files) {
    const std::string path = entry["path"].get<std::string>();
    EXPECT_EQ(digest_of(install / path), entry["sha256"].get<std::string>()) << path;
  }
  // Three entries in a row failed on each bad server: the last two went straight to the
  // good one.
  EXPECT_EQ(failing.requests().size(), 3U);
  EXPECT_EQ(wrong.requests().size(), 3U);
  EXPECT_EQ(server.requests("/files/data/m4.bin").size(), 1U);

  fs::remove_all(install);
  failing.clear_requests();
  publish_with_mirrors(server.url("/gone/"));
  cfg.max_parallel_downloads = 8;
  const Run failed = run_with(cfg);
  ASSERT_FALSE(failed.result);
  const std::string chain = failed.result.error().chain();
  // Side by side, whichever entry fails for good first ends the run.
  const std::string message = failed.result.error().message();
  ASSERT_TRUE(message.starts_with("Failed to download data/m")) << chain;
  const std::string path = message.substr(std::string_view("Failed to download ").size());
  const auto failure = [&path](std::string folder_url, std::string_view what) {
    folder_url += path;
    folder_url += ": ";
    folder_url += what;
    return folder_url;
  };
  for (const std::string& cause : {failure(refusing_url, "Couldn't connect to server"),
                                   failure(failing.url("/files/"), "HTTP status 500"),
                                   failure(wrong.url("/files/"), "SHA256 mismatch for " + path),
                                   failure(server.url("/gone/"), "HTTP status 404")})
    EXPECT_NE(chain.find(cause), std::string::npos) << cause << "\nin: " << chain;
}

} // namespace
} // namespace ostravel

namespace ostravel {
namespace {

// A repair re-extracts a package whose archive is still on the disk and intact, without
// downloading it again.
TEST_F(PatchRunTest, RepairReExtractsAPackageFromItsIntactArchive) {
  add_file("bin/game.bin", content_of("game", 200 * 1024)); // downloaded in the same repair
  add_package("packages/content.zip", {{"maps/a.map", "map a"}, {"maps/b.map", "map b"}}, "content",
              "content/.installed", false);
  publish();
  ASSERT_TRUE(run().result);
  write_file(install / "content/maps/a.map", "damaged");
  fs::remove(install / "content/maps/b.map");
  write_file(install / "bin/game.bin", content_of("damaged", 200 * 1024));
  server.set_route("/files/packages/content.zip", {.status = 404});
  server.clear_requests();

  const Run repaired = run(true);
  ASSERT_TRUE(repaired.result) << repaired.result.error().chain();
  EXPECT_EQ(read_file(install / "content/maps/a.map"), "map a");
  EXPECT_EQ(read_file(install / "content/maps/b.map"), "map b");
  EXPECT_TRUE(server.requests("/files/packages/content.zip").empty());
  // The file downloaded beside it, before it in manifest order, is installed too: a
  // run that says done has installed everything it proved.
  EXPECT_EQ(read_file(install / "bin/game.bin"), content_of("game", 200 * 1024));
  EXPECT_EQ(repaired.result->updated_files, 2U);
  EXPECT_EQ(repaired.result->downloaded_bytes, 200U * 1024);

  // A damaged archive is downloaded again.
  write_file(install / "packages/content.zip", "not the archive");
  server.set_route("/files/packages/content.zip",
                   {.body = read_file(build / "packages/content.zip")});
  const Run downloaded = run(true);
  ASSERT_TRUE(downloaded.result) << downloaded.result.error().chain();
  EXPECT_EQ(server.requests("/files/packages/content.zip").size(), 1U);
  EXPECT_EQ(read_file(install / "packages/content.zip"), read_file(build / "packages/content.zip"));
}

// Bytes that no chunk repeats.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Publishes `content` at `path` with its chunk index (and its block digests) beside it;
// returns the index.
std::string PatchRunTest::add_indexed_file(const std::string& path, const std::string& content,
                                           bool with_blocks) {
  add_file(path, content);
  std::string blocks;
  BlockHasher hasher;
  Chunker chunker(kDefaultChunkParameters,
                  [&](std::span<const std::byte> chunk) { hasher.append_digests(chunk, blocks); });
  chunker.update(std::as_bytes(std::span(content.data(), content.size())));
  const std::string index = chunk_index_bytes(chunker.finish());
  write_file(build / (path + ".ostravel-chunks"), index);
  Sha256 digest;
  digest.update(index);
  files.back()["chunk_index"] = path + ".ostravel-chunks";
  files.back()["chunk_index_size"] = index.size();
  files.back()["chunk_index_sha256"] = digest.finish();
  if (with_blocks) {
    write_file(build / (path + ".ostravel-blocks"), blocks);
    files.back()["chunk_blocks"] = path + ".ostravel-blocks";
  }
  return index;
}

// A published file with a chunk index beside it, and older or damaged copies of it at
// its path: only the chunks the copy lacks travel, as ranges of the file; whatever goes
// wrong on the way falls back to the whole file, which is installed all the same.
TEST_F(PatchRunTest, AFileWithAChunkIndexFetchesOnlyWhatTheCopyOnDiskLacks) {
  constexpr std::size_t kSize = 1024 * 1024;
  const std::string published = random_bytes(kSize, 7);
  std::string changed = published; // 16 bytes inserted near the start, a run changed later
  changed.insert(1000, "sixteen bytes...");
  for (std::size_t i = 600000; i < 600100; ++i)
    changed[i] = static_cast<char>(~changed[i]);
  changed.resize(kSize + 16);
  std::string damaged = published; // one byte: a repair fetches its chunk alone
  damaged[700000] = static_cast<char>(~damaged[700000]);

  enum class Serve {
    as_published,
    chunks_only, // no block digests: changed chunks travel whole
    one_range_a_request,
    no_index,
    no_blocks,
    ignore_range,
    wrong_chunk,
    wrong_index_digest,
  };
  struct Case {
    const char* what;
    const std::string* on_disk;
    bool repair;
    Serve serve;
    std::string fallback; // the reason logged, if the whole file is downloaded
    std::uint64_t most_fetched;
    std::size_t most_requests = 0; // of the file's bytes and its block digests, when set
  };
  // The index is 2.3 KiB; a changed chunk is 2 to 64 KiB, a block 512 bytes.
  const Case cases[] = {
      {"an update", &changed, false, Serve::as_published, "", 5 * 1024, 2},
      {"a repair of one damaged block", &damaged, true, Serve::as_published, "", 3 * 1024, 2},
      {"an update in whole chunks", &changed, false, Serve::chunks_only, "", 200 * 1024, 1},
      {"a server that sends one range a request", &changed, false, Serve::one_range_a_request, "",
       5 * 1024},
      {"no index on the server", &changed, false, Serve::no_index,
       "the chunk index answered HTTP status 404", kSize},
      {"no block digests on the server", &changed, false, Serve::no_blocks,
       "of the block digests answered HTTP status 404", kSize},
      {"a server that ignores Range", &changed, false, Serve::ignore_range,
       "the server ignored the Range request for bytes ", kSize},
      {"a server that sends wrong chunks", &changed, false, Serve::wrong_chunk,
       "does not match the index", kSize},
      {"an index that is not the manifest's", &changed, false, Serve::wrong_index_digest,
       "the chunk index's SHA-256 does not match the manifest", kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install);
    fs::remove_all(build);
    files = json::array();
    const std::string index =
        add_indexed_file("data/big.pak", published, c.serve != Serve::chunks_only);
    if (c.serve == Serve::wrong_index_digest)
      files[0]["chunk_index_sha256"] = std::string(64, '0');
    publish();
    if (c.serve == Serve::no_index)
      server.set_route("/files/data/big.pak.ostravel-chunks", {.status = 404, .body = "gone"});
    if (c.serve == Serve::no_blocks)
      server.set_route("/files/data/big.pak.ostravel-blocks", {.status = 404, .body = "gone"});
    if (c.serve == Serve::ignore_range)
      server.set_route("/files/data/big.pak",
                       {.body = published, .range = TestHttpServer::RangeMode::Ignore});
    if (c.serve == Serve::one_range_a_request)
      for (const std::string name : {"data/big.pak", "data/big.pak.ostravel-blocks"})
        server.set_route("/files/" + name, {.body = read_file(build / name),
                                            .range = TestHttpServer::RangeMode::OneOnly});
    if (c.serve == Serve::wrong_chunk) // the first answer's bytes are not the file's
      server.set_route_sequence("/files/data/big.pak",
                                {{.body = random_bytes(kSize, 8)}, {.body = published}});
    write_file(install / "data/big.pak", *c.on_disk);
    server.clear_requests();

    const Run result = run(c.repair);
    ASSERT_TRUE(result.result) << result.result.error().chain();
    EXPECT_EQ(read_file(install / "data/big.pak"), published);
    EXPECT_FALSE(fs::exists(staging()));
    const std::vector<std::string> logs = result.kinds("Log");
    const auto logged = [&logs](const std::string& part) {
      return std::ranges::any_of(
          logs, [&part](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(logged("Fetching the changed chunks of data/big.pak"));
    // Progress counts the bytes that travel, and never goes back.
    std::uint64_t overall = 0;
    std::uint64_t overall_total = 0;
    for (const PatcherEvent& event : result.events)
      if (const auto* progress = std::get_if<event::DownloadProgress>(&event)) {
        EXPECT_GE(progress->overall_downloaded, overall);
        overall = progress->overall_downloaded;
        overall_total = progress->overall_total;
      }
    EXPECT_EQ(overall, overall_total);
    EXPECT_EQ(overall, result.result->downloaded_bytes);
    if (c.fallback.empty()) {
      EXPECT_LE(result.result->downloaded_bytes, c.most_fetched);
      // What travelled is the index, the ranges and what frames them.
      EXPECT_GE(result.result->downloaded_bytes + result.result->reused_bytes,
                kSize + index.size());
      EXPECT_TRUE(logged("reused from the copy on disk"));
      const auto ranged = server.requests("/files/data/big.pak");
      for (const auto& request : ranged)
        EXPECT_TRUE(request.header("Range").value_or("").starts_with("bytes=")) << "a whole fetch";
      if (c.most_requests != 0) { // several ranges a request
        EXPECT_LE(ranged.size() + server.requests("/files/data/big.pak.ostravel-blocks").size(),
                  c.most_requests);
      }
      EXPECT_EQ(to_json(*result.result).value("reused_bytes", 0U), result.result->reused_bytes);
    } else {
      EXPECT_TRUE(logged("Downloading the whole of data/big.pak: ")) << c.fallback;
      EXPECT_TRUE(logged(c.fallback)) << c.fallback;
      EXPECT_EQ(result.result->reused_bytes, 0U);
      EXPECT_FALSE(to_json(*result.result).contains("reused_bytes"));
    }
  }
}

// A pause during a delta stops the run; the next run puts the file together from the copy
// on disk all the same.
TEST_F(PatchRunTest, APauseDuringADeltaDownloadStopsItAndTheNextRunFinishesIt) {
  const std::string published = random_bytes(512 * 1024, 9);
  std::string older = published;
  older[300000] = static_cast<char>(~older[300000]);
  add_indexed_file("data/big.pak", published);
  publish();
  write_file(install / "data/big.pak", older.substr(0, 400000));

  PauseFlag pause;
  const Run paused = run(false, &pause, [&pause](const PatcherEvent& event) {
    if (const auto* log = std::get_if<event::Log>(&event);
        log != nullptr && log->message.starts_with("Fetching the changed chunks"))
      pause.request();
  });
  ASSERT_FALSE(paused.result);
  EXPECT_TRUE(is_pause(paused.result.error()));
  EXPECT_EQ(read_file(install / "data/big.pak"), older.substr(0, 400000));

  const Run resumed = run();
  ASSERT_TRUE(resumed.result) << resumed.result.error().chain();
  EXPECT_EQ(read_file(install / "data/big.pak"), published);
  EXPECT_GT(resumed.result->reused_bytes, 256U * 1024);
  EXPECT_LT(resumed.result->downloaded_bytes, published.size() / 2);
}

// A first server that cannot be reached costs one attempt, not one per file: the deltas
// go to the mirror. When no server can be reached, the run tries no more deltas.
TEST_F(PatchRunTest, AnUnreachableServerSendsTheDeltasToTheMirror) {
  std::vector<std::pair<std::string, std::string>> older_copies;
  for (unsigned i = 0; i < 3; ++i) {
    const std::string path = "data/big" + std::to_string(i) + ".pak";
    const std::string published = random_bytes(256 * 1024, 20 + i);
    add_indexed_file(path, published);
    std::string older = published;
    older[1000] = static_cast<char>(~older[1000]);
    older_copies.emplace_back(path, older);
  }
  publish();
  TestHttpServer refusing; // stopped: its port refuses connections
  const std::string refusing_url = refusing.url("/files/");
  refusing.stop();
  const auto count = [](const std::vector<std::string>& logs, const std::string& part) {
    return std::ranges::count_if(
        logs, [&part](const std::string& line) { return line.find(part) != std::string::npos; });
  };
  for (const bool mirror_answers : {true, false}) {
    SCOPED_TRACE(mirror_answers ? "a mirror that answers" : "no server that answers");
    const json manifest{{"version", "1.4.2"},
                        {"base_url", refusing_url},
                        {"mirror_urls", {mirror_answers ? server.url("/files/") : refusing_url}},
                        {"files", files}};
    server.set_route("/manifest.json", {.body = manifest.dump()});
    for (const auto& [path, older] : older_copies)
      write_file(install / path, older);
    const Run result = run(true);
    const std::vector<std::string> logs = result.kinds("Log");
    EXPECT_EQ(count(logs, "from the next server: "), 1);
    if (!mirror_answers) {
      EXPECT_FALSE(result.result);
      EXPECT_EQ(count(logs, "Fetching the changed chunks of"), 2); // the first one, twice
      EXPECT_EQ(count(logs, "No more delta downloads in this run: no server could be reached"), 1);
      continue;
    }
    ASSERT_TRUE(result.result) << result.result.error().chain();
    EXPECT_EQ(count(logs, "reused from the copy on disk"), 3);
    EXPECT_LT(result.result->downloaded_bytes, 3U * 16 * 1024);
    for (const json& entry : files) {
      const std::string path = entry["path"].get<std::string>();
      EXPECT_EQ(digest_of(install / path), entry["sha256"].get<std::string>()) << path;
    }
  }
}

// A file that an earlier run staged whole is installed without a fetch, and the run's
// progress still ends at its total.
TEST_F(PatchRunTest, AFileStagedWholeBeforeItsDeltaIsInstalledWithoutAFetch) {
  const std::string published = random_bytes(300 * 1024, 31);
  add_indexed_file("data/big.pak", published);
  publish();
  write_file(install / "data/big.pak", published.substr(0, 200000));
  write_file(staged("data/big.pak"), published);
  server.clear_requests();

  const Run result = run();
  ASSERT_TRUE(result.result) << result.result.error().chain();
  EXPECT_EQ(read_file(install / "data/big.pak"), published);
  EXPECT_EQ(result.result->downloaded_bytes, 0U);
  EXPECT_TRUE(server.requests("/files/data/big.pak").empty());
  EXPECT_TRUE(server.requests("/files/data/big.pak.ostravel-chunks").empty());
  std::optional<event::DownloadProgress> last;
  for (const PatcherEvent& event : result.events)
    if (const auto* progress = std::get_if<event::DownloadProgress>(&event))
      last = *progress;
  if (last) {
    EXPECT_EQ(last->overall_downloaded, last->overall_total);
  }
}

} // namespace
} // namespace ostravel
