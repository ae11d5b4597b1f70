// Package extraction against real archives (the ZIP reader's fixtures) in real folders.
#include "ostravel/extract.hpp"
#include "ostravel/paths.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ostravel::ManifestFile;
using ostravel::PatcherEvent;
using ostravel::testing::read_file;
using ostravel::testing::TempDir;
using ostravel::testing::write_file;

const fs::path kFixtures = OSTRAVEL_ZIP_FIXTURES;
// Mixed case on purpose of the comparison: the marker tests expect this text back unchanged, so a
// digest that was lowercased on the way would not match.
const std::string kDigest = "AbC123def456";

// A valid zip_extract entry whose two paths can be replaced by a test. Both are relative to the
// install folder, so the marker does not land inside extract_to. An empty marker asks for none to
// be written.
ManifestFile package(std::string extract_to = "game/content",
                     std::string marker = "game/markers/content.marker") {
  ManifestFile entry;
  entry.type = "zip_extract";
  entry.path = "packages/content.zip";
  entry.sha256 = kDigest;
  entry.extract_to = std::move(extract_to);
  entry.install_marker = std::move(marker);
  entry.display_name = "Game content";
  return entry;
}

// Holds the events next to the result, so that a test can inspect what was reported as well as how
// the run ended.
struct Extraction {
  ostravel::Result<void> result;
  std::vector<PatcherEvent> events;
};

Extraction extract(const fs::path& archive, const fs::path& install, const ManifestFile& entry) {
  Extraction run;
  // The callback stores into the local run by reference, which works because the events are read
  // only after the call has returned.
  run.result = ostravel::extract_package(
      archive, install, entry, [&](const PatcherEvent& event) { run.events.push_back(event); });
  return run;
}

// Every file and folder under `root`, relative, "/"-separated, folders ending in "/".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // generic_string() gives "/" on every platform, so the expected lists need no variant for
    // Windows separators.
    std::string name = fs::relative(item.path(), root).generic_string();
    items.push_back(item.is_directory() ? name + "/" : name);
  }
  // The directory iterator promises no order, so the names are sorted before they are compared
  // with a fixed list. The expected lists must therefore be in byte order, with a folder ahead of
  // its contents: "out/docs/" comes before "out/docs/readme.txt".
  std::sort(items.begin(), items.end());
  return items;
}

TEST(ExtractPackage, UnpacksFoldersAndFilesThenWritesTheMarker) {
  TempDir install;
  // One file that the archive also holds and one that it does not: the first must be replaced and
  // the second kept, as extraction merges into the folder and does not clear it.
  write_file(install / "game/content/docs/readme.txt", "an older readme\n");
  write_file(install / "game/content/keep.txt", "not in the archive\n");

  const Extraction run = extract(kFixtures / "deflate.zip", install.path(), package());
  ASSERT_TRUE(run.result) << run.result.error().message();

  ASSERT_EQ(run.events.size(), 1U);
  const auto* status = std::get_if<ostravel::event::Status>(&run.events[0]);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->message, "Extracting Game content...");

  // The whole tree is compared, so a leftover temporary file would fail the test as surely as a
  // missing one. The markers folder did not exist before and has to be created for the marker.
  EXPECT_EQ(tree(install.path()),
            (std::vector<std::string>{"game/", "game/content/", "game/content/data/",
                                      "game/content/data/blob.bin", "game/content/docs/",
                                      "game/content/docs/readme.txt", "game/content/keep.txt",
                                      "game/markers/", "game/markers/content.marker"}));
  EXPECT_TRUE(
      read_file(install / "game/content/docs/readme.txt").starts_with("Ostravel test package.\n"));
  EXPECT_EQ(read_file(install / "game/content/data/blob.bin").size(), 62282U);
  EXPECT_EQ(read_file(install / "game/content/keep.txt"), "not in the archive\n");
  // The marker is the manifest's digest followed by one newline, which makes 13 bytes here.
  EXPECT_EQ(read_file(install / "game/markers/content.marker"), kDigest + "\n");
}

TEST(ExtractPackage, EveryMethodGivesTheSameFiles) {
  // Each archive gets its own install folder, so files from one method cannot hide what another
  // failed to write. SCOPED_TRACE names the archive in a failure.
  for (const char* archive :
       {"stored.zip", "deflate64.zip", "bzip2.zip", "lzma.zip", "lzma_no_eos.zip", "xz.zip",
        "zstd.zip", "zip64.zip", "data_descriptor.zip"}) {
    SCOPED_TRACE(archive);
    TempDir install;
    const Extraction run = extract(kFixtures / archive, install.path(), package("content", ""));
    ASSERT_TRUE(run.result) << run.result.error().message();
    // data_descriptor.zip has no folder entries: the folders are made on the way.
    EXPECT_EQ(tree(install.path()),
              (std::vector<std::string>{"content/", "content/data/", "content/data/blob.bin",
                                        "content/docs/", "content/docs/readme.txt"}));
    EXPECT_EQ(read_file(install / "content/data/blob.bin").size(), 62282U);
  }
}

TEST(ExtractPackage, ResolvesAParentReferenceThatStaysInside) {
  TempDir install;
  const Extraction run =
      extract(kFixtures / "inner_parent.zip", install.path(), package("out", ""));
  ASSERT_TRUE(run.result) << run.result.error().message();
  // The name with the parent reference ends up as b.txt directly under out/, and the resolved part
  // leaves no folder of its own behind.
  EXPECT_EQ(tree(install.path()), (std::vector<std::string>{"out/", "out/b.txt", "out/first.txt"}));
}

TEST(ExtractPackage, AnEmptyArchiveStillGetsItsMarker) {
  TempDir install;
  const Extraction run =
      extract(kFixtures / "empty.zip", install.path(), package("out", "m/x.marker"));
  ASSERT_TRUE(run.result) << run.result.error().message();
  // With no entry to unpack, the target folder is still created and the marker still written, so
  // an empty package counts as installed.
  EXPECT_EQ(tree(install.path()), (std::vector<std::string>{"m/", "m/x.marker", "out/"}));
  EXPECT_EQ(read_file(install / "m/x.marker"), kDigest + "\n");
}

TEST(ExtractPackage, ABlankMarkerWritesNoMarker) {
  TempDir install;
  // White space alone counts as no marker, just like an empty text. Taken literally, it would
  // create an oddly named file in the install folder.
  const Extraction run = extract(kFixtures / "empty.zip", install.path(), package("out", " \t"));
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(tree(install.path()), (std::vector<std::string>{"out/"}));
}

TEST(ExtractPackage, StopsAtAnUnsafeNameKeepingWhatCameBefore) {
  for (const char* archive : {"unsafe_parent.zip", "unsafe_root.zip", "unsafe_drive.zip",
                              "unsafe_drive_relative.zip", "unsafe_backslash_parent.zip",
                              "unsafe_share.zip", "unsafe_deep_parent.zip", "unsafe_nul.zip"}) {
    SCOPED_TRACE(archive);
    TempDir install;
    const Extraction run = extract(kFixtures / archive, install.path(), package("a/b", "marker"));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "Unsafe zip entry path");
    // Entries are handled in archive order and names are checked as they come up, so first.txt is
    // already on disk when the bad name stops the run. Nothing is rolled back, but the missing
    // marker shows that the package is incomplete.
    EXPECT_EQ(tree(install.path()), (std::vector<std::string>{"a/", "a/b/", "a/b/first.txt"}));
  }
}

TEST(ExtractPackage, StopsAtAnEncryptedEntryWithoutAMarker) {
  TempDir install;
  const Extraction run =
      extract(kFixtures / "encrypted.zip", install.path(), package("out", "marker"));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "Zip entry secret.txt: the entry is encrypted");
  // The readable entry stays, and no marker is written for a package that was unpacked in part.
  EXPECT_EQ(tree(install.path()), (std::vector<std::string>{"out/", "out/good.txt"}));
  EXPECT_EQ(read_file(install / "out/good.txt"), "good\n");
}

TEST(ExtractPackage, ACorruptEntryLeavesTheOldFileWhole) {
  TempDir install;
  // The checksum can be judged only after the entry's data has been read to its end. Writing
  // straight over this file would have destroyed it by then, so the installed text must survive
  // the failed run.
  write_file(install / "out/docs/readme.txt", "the installed readme\n");
  const Extraction run =
      extract(kFixtures / "crc_mismatch.zip", install.path(), package("out", "m"));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "Zip entry docs/readme.txt: CRC-32 mismatch");
  // No partial file is left behind and the file that was there is untouched.
  EXPECT_EQ(tree(install.path()),
            (std::vector<std::string>{"out/", "out/docs/", "out/docs/readme.txt"}));
  EXPECT_EQ(read_file(install / "out/docs/readme.txt"), "the installed readme\n");
}

TEST(ExtractPackage, RejectsBadEntriesAndArchivesWithTheirMessages) {
  TempDir install;
  write_file(install / "not-a-zip.zip", "this is not an archive\n");
  struct Case {
    const char* what;
    fs::path archive;
    ManifestFile entry;
    std::string message;
  };
  // The first four rows break a path of the manifest entry, the last two the archive itself.
  // "x/../../marker" goes down one folder and up two, so it ends above the install folder.
  // "C:/marker" is refused as absolute on Linux too, where it would otherwise pass for a relative
  // path.
  const std::vector<Case> cases = {
      {"blank extract_to", kFixtures / "deflate.zip", package("  ", "m"),
       "zip_extract entry missing extract_to: packages/content.zip"},
      {"unsafe extract_to", kFixtures / "deflate.zip", package("../outside", "m"),
       "Unsafe manifest path: ../outside"},
      {"absolute install_marker", kFixtures / "empty.zip", package("out", "C:/marker"),
       "Manifest path must be relative: C:/marker"},
      {"unsafe install_marker", kFixtures / "empty.zip", package("out", "x/../../marker"),
       "Unsafe manifest path: x/../../marker"},
      {"a method the reader does not decode", kFixtures / "ppmd.zip", package("out", "m"),
       "Zip entry data/blob.bin: unsupported compression method 98"},
      {"not a zip archive", install / "not-a-zip.zip", package("out", "m"),
       "Invalid zip archive " + (install / "not-a-zip.zip").string() +
           ": no end of central directory record (not a zip archive)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Extraction run = extract(c.archive, install.path(), c.entry);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), c.message);
  }
  // These are the names that would remain if a drive or ".." were dropped from the bad paths.
  // Finding one would mean that a path was quietly repaired instead of refused.
  EXPECT_FALSE(fs::exists(install / "m"));
  EXPECT_FALSE(fs::exists(install / "marker"));
  EXPECT_FALSE(fs::exists(install / "outside"));
}

TEST(ExtractPackage, ReportsATargetThatCannotBeWritten) {
  TempDir install;
  // create_directories makes readme.txt itself a folder, so the archive's file of that name cannot
  // take its place.
  fs::create_directories(install / "out/docs/readme.txt");
  const Extraction run = extract(kFixtures / "stored.zip", install.path(), package("out", "m"));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(),
            "Cannot write " + ostravel::display_path(install / "out/docs/readme.txt") +
                ": Is a directory");
  // The folder in the way is kept, and neither a marker nor the archive's data folder appears: the
  // run ended at the first entry it could not write.
  EXPECT_EQ(tree(install.path()),
            (std::vector<std::string>{"out/", "out/docs/", "out/docs/readme.txt/"}));
}

} // namespace
