// The ZIP writer's archives read back, byte for byte, by other ZIP readers.
#include "support/temp_dir.hpp"
#include "zip_writer.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace ostravel::publish {
namespace {

using ostravel::testing::read_file;
using ostravel::testing::TempDir;
using ostravel::testing::write_file;

struct SampleFile {
  std::string name;
  std::string content;
};

// Covers an empty file, noise that doesn't compress, repetitive text that does, and a name outside
// ASCII. Other code relies on the order: the noise is taken by index 1.
std::vector<SampleFile> sample_files() {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "line " + std::to_string(i % 97) + " of the sample text\n";
  std::string noise(70000, '\0');
  // The fixed seed gives the same noise on every call. Writing and checking call this function
  // separately, so their contents must agree.
  std::mt19937 random(7);
  for (char& c : noise)
    c = static_cast<char>(random() & 0xff);
  // The last name is split into two literals because a hex escape takes every hex digit that
  // follows: "\xbc" would otherwise swallow the "be" of "ber".
  return {
      {"empty.bin", ""},
      {"noise.bin", noise},
      {"sub/deeper/text.txt", text},
      {"sub/\xc3\xbc"
       "ber.txt",
       "non-ASCII name\n"},
  };
}

// Returns 0 only if the shell ran the command and it succeeded. The output is discarded, so a
// failing test shows just the status.
int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Single quotes keep spaces and shell characters literal; the path itself must not contain a
// single quote.
std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// Writes the sample files into an archive with `method`.
std::filesystem::path make_archive(const TempDir& dir, ZipMethod method, bool force_zip64) {
  std::vector<ZipEntry> entries;
  entries.push_back(zip_folder_entry("empty-folder/"));
  entries.push_back(zip_folder_entry("sub/"));
  int index = 0;
  for (const SampleFile& file : sample_files()) {
    // Each sample needs its own source and temporary file, since an entry refers to its data by
    // path and the archive is written only after the loop.
    auto source = dir / ("source" + std::to_string(index));
    write_file(source, file.content);
    auto entry = compress_zip_entry(source, file.name, method,
                                    dir / ("temp" + std::to_string(index)), index == 0);
    // EXPECT is used because ASSERT returns without a value and so can't stand in a function that
    // returns a path.
    EXPECT_TRUE(entry) << entry.error().chain();
    entries.push_back(*entry);
    ++index;
  }
  // Sorting by name puts a folder before its contents, as "sub/" is a prefix of
  // "sub/deeper/text.txt".
  std::ranges::sort(entries, {}, &ZipEntry::name);
  auto archive = dir / "archive.zip";
  auto info = write_zip_archive(archive, entries, {.force_zip64 = force_zip64});
  EXPECT_TRUE(info) << info.error().chain();
  EXPECT_EQ(info->size, std::filesystem::file_size(archive));
  return archive;
}

void expect_extracted(const std::filesystem::path& folder) {
  for (const SampleFile& file : sample_files())
    EXPECT_EQ(read_file(folder / file.name), file.content) << file.name;
  EXPECT_TRUE(std::filesystem::is_directory(folder / "empty-folder"));
}

struct MethodCase {
  ZipMethod method;
  bool force_zip64;
};

class ZipWriterMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(ZipWriterMethods, ArchivesReadBackWithOtherReaders) {
  TempDir dir;
  auto [method, force_zip64] = GetParam();
  auto archive = make_archive(dir, method, force_zip64);

  // ASSERT stops here on a damaged archive, as extracting it would only add follow-up failures.
  ASSERT_EQ(run("7zz t " + quoted(archive)), 0);
  ASSERT_EQ(run("7zz x -y -o" + quoted(dir / "by-7z") + " " + quoted(archive)), 0);
  expect_extracted(dir / "by-7z");

  // Info-ZIP unzip and Python's zipfile know the classic methods only.
  if (method == ZipMethod::Store || method == ZipMethod::Deflate || method == ZipMethod::Bzip2) {
    EXPECT_EQ(run("unzip -t " + quoted(archive)), 0);
    // testzip returns None when every entry passes its CRC check, so the exit value is False,
    // which is status 0.
    EXPECT_EQ(run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                  "sys.exit(z.testzip() is not None)' " +
                  quoted(archive)),
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllMethods, ZipWriterMethods,
    ::testing::Values(MethodCase{ZipMethod::Store, false}, MethodCase{ZipMethod::Deflate, false},
                      MethodCase{ZipMethod::Bzip2, false}, MethodCase{ZipMethod::Xz, false},
                      MethodCase{ZipMethod::Zstd, false}, MethodCase{ZipMethod::Store, true},
                      MethodCase{ZipMethod::Deflate, true}, MethodCase{ZipMethod::Zstd, true}),
    [](const auto& test_case) {
      // GoogleTest needs unique names made of letters, digits and underscores. The suffix
      // separates the forced ZIP64 runs from the plain runs of the same method.
      return std::string(zip_method_name(test_case.param.method)) +
             (test_case.param.force_zip64 ? "_zip64" : "");
    });

TEST(ZipWriter, IncompressibleFilesAreStoredAndArchivesAreDeterministic) {
  TempDir dir;
  std::string noise = sample_files()[1].content;
  write_file(dir / "noise", noise);
  auto entry = compress_zip_entry(dir / "noise", "noise", ZipMethod::Xz, dir / "temp", false);
  ASSERT_TRUE(entry) << entry.error().chain();
  // Xz was asked for, but noise would not shrink, so the entry falls back to Store. It then points
  // at the source file itself and the temporary file is removed, so the source must stay in place
  // until the archive is written.
  EXPECT_EQ(entry->method, ZipMethod::Store);
  EXPECT_EQ(entry->compressed_size, noise.size());
  EXPECT_EQ(entry->data_file, dir / "noise");
  EXPECT_FALSE(std::filesystem::exists(dir / "temp"));

  // Both calls write the same archive path, so the first result is read into memory before the
  // second overwrites it.
  auto first = read_file(make_archive(dir, ZipMethod::Deflate, false));
  auto second = read_file(make_archive(dir, ZipMethod::Deflate, false));
  EXPECT_EQ(first, second);
}

TEST(ZipWriter, MoreEntriesThanTheClassicCountHoldsUseZip64) {
  TempDir dir;
  std::vector<ZipEntry> entries;
  entries.reserve(70000);
  // The classic end record holds the entry count in 16 bits, at most 65535. 70000 folders and one
  // file exceed that without force_zip64 being set.
  for (int i = 0; i < 70000; ++i)
    entries.push_back(zip_folder_entry("folder" + std::to_string(i) + "/"));
  write_file(dir / "last", "the last entry");
  auto last = compress_zip_entry(dir / "last", "zzz.txt", ZipMethod::Deflate, dir / "temp", false);
  ASSERT_TRUE(last);
  entries.push_back(*last);
  auto archive = dir / "many.zip";
  ASSERT_TRUE(write_zip_archive(archive, entries));
  // Reading zzz.txt as well as counting 70001 entries shows that the offset recorded for the last
  // entry is right.
  EXPECT_EQ(
      run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
          "sys.exit(len(z.infolist()) != 70001 or z.read(\"zzz.txt\") != b\"the last entry\")' " +
          quoted(archive)),
      0);
  EXPECT_EQ(run("7zz t " + quoted(archive)), 0);
}

TEST(ZipWriter, FileThatChangedSizeIsAnError) {
  TempDir dir;
  write_file(dir / "file", "12345");
  auto entry = compress_zip_entry(dir / "file", "file", ZipMethod::Store, dir / "temp", false);
  ASSERT_TRUE(entry);
  // The entry was made when the file had 5 bytes, and now it has 4. A stored entry takes its data
  // from the source at writing time, so the archive would contradict its own header.
  write_file(dir / "file", "1234");
  std::vector<ZipEntry> entries{*entry};
  auto info = write_zip_archive(dir / "a.zip", entries);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "File changed while it was being published: " + (dir / "file").string());
}

TEST(ZipWriter, MethodNames) {
  for (ZipMethod method :
       {ZipMethod::Store, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Xz, ZipMethod::Zstd})
    EXPECT_EQ(parse_zip_method(zip_method_name(method)), method);
  // An unknown name gives nullopt rather than a default method, and so does a known name in the
  // wrong letter case.
  EXPECT_EQ(parse_zip_method("lzma"), std::nullopt);
  EXPECT_EQ(parse_zip_method("Deflate"), std::nullopt);
}

} // namespace
} // namespace ostravel::publish
