// The core's ZIP reader reads every archive the ZIP writer makes.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostravel/zip/zip_reader.hpp"
#include "support/temp_dir.hpp"
#include "zip_writer.hpp"

namespace ostravel::publish {
namespace {

using ostravel::testing::TempDir;
using ostravel::testing::write_file;

struct ReaderCase {
  ZipMethod method;
  bool force_zip64;
};

class CoreReaderReadsWriterArchives : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(CoreReaderReadsWriterArchives, EveryEntryWithItsContent) {
  TempDir dir;
  auto [method, force_zip64] = GetParam();
  std::string text;
  for (int i = 0; i < 30000; ++i)
    text += "row " + std::to_string(i % 113) + "\n";
  std::string noise(50000, '\0');
  std::mt19937 random(3);
  for (char& c : noise)
    c = static_cast<char>(random() & 0xff);
  const std::map<std::string, std::string> files = {
      {"a/text.txt", text}, {"a/noise.bin", noise}, {"empty", ""}, {"\xc3\xa9t\xc3\xa9.txt", "summer"}};

  std::vector<ZipEntry> entries{zip_folder_entry("a/"), zip_folder_entry("b/")};
  int index = 0;
  for (const auto& [name, content] : files) {
    auto source = dir / ("s" + std::to_string(index));
    write_file(source, content);
    auto entry = compress_zip_entry(source, name, method, dir / ("t" + std::to_string(index)),
                                    false);
    ASSERT_TRUE(entry) << entry.error().chain();
    entries.push_back(*entry);
    ++index;
  }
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
    if (!*next)
      break;
    const zip::Entry& entry = **next;
    ASSERT_TRUE(reader->check_entry(entry)) << entry.name;
    if (entry.is_folder()) {
      folders.push_back(entry.name);
      continue;
    }
    std::string content;
    auto extracted = reader->extract(entry, [&](std::span<const std::uint8_t> bytes) -> Result<void> {
      content.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    });
    ASSERT_TRUE(extracted) << extracted.error().chain();
    read[entry.name] = content;
  }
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
      return std::string(zip_method_name(test_case.param.method)) +
             (test_case.param.force_zip64 ? "_zip64" : "");
    });

} // namespace
} // namespace ostravel::publish
