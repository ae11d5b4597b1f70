// The core's ZIP reader reads every archive the ZIP writer makes.
#include "ostravel/extract.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/zip/zip_reader.hpp"
#include "publish.hpp"
#include "support/temp_dir.hpp"
#include "zip_writer.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ostravel::publish {
namespace {

using ostravel::testing::read_file;
using ostravel::testing::TempDir;
using ostravel::testing::write_file;

// One pairing of compression method and ZIP64 setting, run as a test of its own.
struct ReaderCase {
  ZipMethod method;
  bool force_zip64;
};

class CoreReaderReadsWriterArchives : public ::testing::TestWithParam<ReaderCase> {};

// Packs files of different kinds and two folders into one archive, walks it with the core's reader
// and compares what comes back with what went in.
TEST_P(CoreReaderReadsWriterArchives, EveryEntryWithItsContent) {
  TempDir dir;
  auto [method, force_zip64] = GetParam();
  // The rows repeat after 113 lines, so the compressors can shrink this file and its entry keeps
  // the chosen method.
  std::string text;
  for (int i = 0; i < 30000; ++i)
    text += "row " + std::to_string(i % 113) + "\n";
  // Random bytes do not shrink, so this file ends up stored even when a compressor was asked for.
  // The fixed seed gives the same bytes on each run.
  std::string noise(50000, '\0');
  std::mt19937 random(3);
  for (char& c : noise)
    c = static_cast<char>(random() & 0xff);
  // The empty file covers an entry without data, and the accented name makes the writer set the
  // UTF-8 flag.
  const std::map<std::string, std::string> files = {{"a/text.txt", text},
                                                    {"a/noise.bin", noise},
                                                    {"empty", ""},
                                                    {"\xc3\xa9t\xc3\xa9.txt", "summer"}};

  std::vector<ZipEntry> entries{zip_folder_entry("a/"), zip_folder_entry("b/")};
  int index = 0;
  for (const auto& [name, content] : files) {
    // Sources and temporary files are numbered so that none is overwritten: write_zip_archive
    // reads them after this loop has ended.
    auto source = dir / ("s" + std::to_string(index));
    write_file(source, content);
    auto entry =
        compress_zip_entry(source, name, method, dir / ("t" + std::to_string(index)), false);
    ASSERT_TRUE(entry) << entry.error().chain();
    entries.push_back(*entry);
    ++index;
  }
  // Puts a folder before its contents, as "a/" is a prefix of "a/text.txt". The folder order
  // expected at the end depends on this.
  std::ranges::sort(entries, {}, &ZipEntry::name);
  ASSERT_TRUE(write_zip_archive(dir / "archive.zip", entries, {.force_zip64 = force_zip64}));

  auto reader = zip::Reader::open(dir / "archive.zip");
  ASSERT_TRUE(reader) << reader.error().chain();
  EXPECT_EQ(reader->entry_count(), entries.size());
  std::map<std::string, std::string> read;
  std::vector<std::string> folders;
  for (;;) {
    auto next = reader->next_entry();
    ASSERT_TRUE(next) << next.error().chain();
    // There are two layers: a failed result is an error, while a result without an entry marks the
    // end of the archive.
    const std::optional<zip::Entry>& found = *next;
    if (!found)
      break;
    const zip::Entry& entry = *found;
    ASSERT_TRUE(reader->check_entry(entry)) << entry.name;
    if (entry.is_folder()) {
      folders.push_back(entry.name);
      continue;
    }
    std::string content;
    auto extracted =
        reader->extract(entry, [&](std::span<const std::uint8_t> bytes) -> Result<void> {
          content.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return {};
        });
    ASSERT_TRUE(extracted) << extracted.error().chain();
    read[entry.name] = content;
  }
  // Comparing whole maps also catches a file that is missing or was never put in.
  EXPECT_EQ(read, files);
  EXPECT_EQ(folders, (std::vector<std::string>{"a/", "b/"}));
}

INSTANTIATE_TEST_SUITE_P(
    AllMethods, CoreReaderReadsWriterArchives,
    ::testing::Values(ReaderCase{ZipMethod::Store, false}, ReaderCase{ZipMethod::Deflate, false},
                      ReaderCase{ZipMethod::Bzip2, false}, ReaderCase{ZipMethod::Xz, false},
                      ReaderCase{ZipMethod::Zstd, false}, ReaderCase{ZipMethod::Store, true},
                      ReaderCase{ZipMethod::Deflate, true}, ReaderCase{ZipMethod::Bzip2, true},
                      ReaderCase{ZipMethod::Xz, true}, ReaderCase{ZipMethod::Zstd, true}),
    [](const auto& test_case) {
      // GoogleTest needs unique names of letters, digits and underscores, so forced cases get a
      // suffix, as in deflate_zip64.
      return std::string(zip_method_name(test_case.param.method)) +
             (test_case.param.force_zip64 ? "_zip64" : "");
    });

// A published package, extracted by the core as the patch run does, gives back the
// package folder of the build, and its install marker.
TEST(CoreExtractsPublishedPackages, TheFolderComesBackAsItWas) {
  for (ZipMethod method : {ZipMethod::Deflate, ZipMethod::Zstd, ZipMethod::Xz}) {
    TempDir dir;
    std::map<std::string, std::string> files;
    // File i holds i * 997 copies of one letter and goes into folder i % 5. For i = 7 that is
    // levels/l2/part7.dat with 6979 times "h"; part0 is empty.
    for (int i = 0; i < 25; ++i)
      files["levels/l" + std::to_string(i % 5) + "/part" + std::to_string(i) + ".dat"] =
          std::string(static_cast<std::size_t>(i) * 997, static_cast<char>('a' + i));
    for (const auto& [name, content] : files)
      write_file(dir / "build" / name, content);
    // No file lies in this folder, so it can come back only if the package has an entry for the
    // folder itself.
    std::filesystem::create_directories(dir / "build/levels/empty");
    PublishOptions options;
    options.build_dir = dir / "build";
    options.out_dir = dir / "out";
    options.base_url = "http://127.0.0.1/";
    options.zip_method = method;
    // With nothing but the folder given, the package unpacks into levels and its marker takes the
    // default name there.
    options.packages.push_back({.folder = "levels"});
    auto published = publish(options);
    ASSERT_TRUE(published) << published.error().chain();

    auto manifest = parse_manifest(read_file(dir / "out/manifest.json"));
    ASSERT_TRUE(manifest);
    // All build files lie inside levels, so the package is the single entry of the manifest.
    ASSERT_EQ(manifest->files.size(), 1u);
    const ManifestFile& package = manifest->files[0];
    ASSERT_TRUE(is_zip_extract(package));
    auto extracted = extract_package(dir / "out" / package.path, dir / "install", package,
                                     [](const PatcherEvent&) {});
    ASSERT_TRUE(extracted) << extracted.error().chain();
    for (const auto& [name, content] : files)
      EXPECT_EQ(read_file(dir / "install" / name), content) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "install/levels/empty"));
    // The marker holds the hash of the package it came from, followed by a newline.
    EXPECT_EQ(read_file(dir / "install/levels/.ostravel_installed"), package.sha256 + "\n");
  }
}

} // namespace
} // namespace ostravel::publish
