// The ZIP reader against archives made by real tools (see fixtures/make_fixtures.py)
// and against damaged copies of them made here in memory.
#include "ostravel/zip/zip_reader.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using ostravel::Result;
using ostravel::zip::Entry;
using ostravel::zip::Reader;

const std::filesystem::path kFixtures = OSTRAVEL_ZIP_FIXTURES;

// Returns a fresh copy that a test may damage freely. A file that cannot be opened gives an empty
// vector, which is recorded as a failure but does not stop the calling test.
std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// Every entry of the archive: name -> content, folders as "<folder>".
Result<std::map<std::string, std::string>> read_all(Reader& reader) {
  // The first error, from listing or from extracting, is returned in place of the files gathered
  // so far. If two entries share a name, the later one replaces the earlier.
  std::map<std::string, std::string> files;
  for (;;) {
    OSTRAVEL_TRY_ASSIGN(const auto entry, reader.next_entry());
    if (!entry)
      return files;
    std::string content;
    // The sink appends because one entry may arrive in several pieces. Folder entries go through
    // extract as well, so their data is checked too.
    OSTRAVEL_TRY(reader.extract(*entry, [&](std::span<const std::uint8_t> bytes) -> Result<void> {
      content.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    }));
    files[entry->name] = entry->is_folder() ? "<folder>" : content;
  }
}

// Folds errors from opening, listing and extracting into one string, so a test case need not say
// at which stage the archive is refused. The reader only refers to `archive`, which outlives it
// here.
std::string error_of(const std::vector<std::uint8_t>& archive) {
  auto reader = Reader::open_memory(archive);
  if (!reader)
    return reader.error().message();
  auto files = read_all(*reader);
  return files ? "no error" : files.error().message();
}

std::uint32_t crc_of(const std::string& text) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// The offset of the central-directory header of `name`.
std::size_t central_header(const std::vector<std::uint8_t>& archive, const std::string& name) {
  // The name also stands in the entry's local header, so the search starts at the first
  // central-directory signature. The first match counts: `name` must not be part of an earlier
  // entry's name. The fixed part of a central header is 46 bytes and the name follows it directly,
  // hence the subtraction.
  const std::string bytes(archive.begin(), archive.end());
  const std::size_t directory = bytes.find("PK\x01\x02");
  const std::size_t at = bytes.find(name, directory);
  EXPECT_NE(at, std::string::npos);
  return at - 46;
}

// Overwrites four bytes in place, lowest byte first as ZIP stores numbers: 1000 (0x3E8) becomes E8
// 03 00 00. All four positions must already exist in `bytes`.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The archives hold the same two files, so one pair of sizes and checksums serves for every
// method. A new fixture in this list must be made from the same content.
TEST(ZipReader, ReadsEveryMethodToTheSameContent) {
  const std::string readme_start = "Ostravel test package.\n";
  for (const char* name :
       {"stored.zip", "deflate.zip", "deflate64.zip", "bzip2.zip", "lzma.zip", "lzma_no_eos.zip",
        "xz.zip", "zstd.zip", "zip64.zip", "data_descriptor.zip"}) {
    SCOPED_TRACE(name);
    auto reader = Reader::open(kFixtures / name);
    ASSERT_TRUE(reader) << reader.error().message();
    auto files = read_all(*reader);
    ASSERT_TRUE(files) << files.error().message();
    // These checks come first because at() throws when the name is absent.
    ASSERT_TRUE(files->contains("docs/readme.txt"));
    ASSERT_TRUE(files->contains("data/blob.bin"));
    // The checksum is taken over the bytes the sink received, so it also catches data lost or
    // reordered on the way out, whatever the reader's own CRC check says.
    EXPECT_EQ(crc_of(files->at("docs/readme.txt")), 0x91f6cf5fU);
    EXPECT_TRUE(files->at("docs/readme.txt").starts_with(readme_start));
    EXPECT_EQ(files->at("data/blob.bin").size(), 62282U);
    EXPECT_EQ(crc_of(files->at("data/blob.bin")), 0x7f02a0efU);
    // data_descriptor.zip has no folder entries (zipfile writes none by itself).
    if (std::string(name) != "data_descriptor.zip") {
      // Three entries: the two files and the folder "docs/".
      EXPECT_EQ(files->size(), 3U);
      EXPECT_EQ(files->at("docs/"), "<folder>");
    }
  }
}

TEST(ZipReader, ReadsTheSameArchiveFromMemory) {
  // The reader keeps a view of these bytes, so they must be declared before it and outlive it.
  const auto bytes = fixture("deflate64.zip");
  auto reader = Reader::open_memory(bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  // The count is known right after opening, before an entry is read, and it includes the folder.
  EXPECT_EQ(reader->entry_count(), 3U);
  auto files = read_all(*reader);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(crc_of(files->at("data/blob.bin")), 0x7f02a0efU);
}

TEST(ZipReader, AnEmptyArchiveHasNoEntries) {
  auto reader = Reader::open(kFixtures / "empty.zip");
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->entry_count(), 0U);
  // The result has two layers: the outer one says that reading worked, the inner optional that
  // there is no entry. Running out of entries is not an error.
  auto entry = reader->next_entry();
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->has_value());
}

TEST(ZipReader, DecodesNamesAsUtf8OrCodePage437) {
  auto reader = Reader::open(kFixtures / "names.zip");
  ASSERT_TRUE(reader) << reader.error().message();
  auto files = read_all(*reader);
  ASSERT_TRUE(files) << files.error().message();
  // Each file's content names the rule its name goes through: code page 437, valid UTF-8 without
  // the flag, and flagged UTF-8. In code page 437 "é" is the byte 0x82, which cannot begin a UTF-8
  // character, so such a name falls through to the code page. Comparing whole maps also catches an
  // extra or missing entry.
  const std::map<std::string, std::string> expected = {{"caf\u00e9.txt", "cp437\n"},
                                                       {"na\u00efve.txt", "utf-8\n"},
                                                       {"\u65e5\u672c.txt", "flagged\n"}};
  EXPECT_EQ(*files, expected);
}

TEST(ZipReader, StopsAtAnEncryptedEntryAfterReadingTheOneBefore) {
  auto reader = Reader::open(kFixtures / "encrypted.zip");
  ASSERT_TRUE(reader) << reader.error().message();
  auto good = reader->next_entry();
  // NOLINTBEGIN(bugprone-unchecked-optional-access): each access follows the ASSERT on it
  ASSERT_TRUE(good && *good);
  EXPECT_TRUE(reader->check_entry(**good));
  // Listing an encrypted entry succeeds, since its directory record is readable; the refusal comes
  // from check_entry. The entry before it passes the same check, so one encrypted entry does not
  // spoil the others.
  auto secret = reader->next_entry();
  ASSERT_TRUE(secret && *secret);
  EXPECT_TRUE((*secret)->is_encrypted());
  const auto checked = reader->check_entry(**secret);
  // NOLINTEND(bugprone-unchecked-optional-access)
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "Zip entry secret.txt: the entry is encrypted");
}

TEST(ZipReader, RejectsBrokenArchivesWithAClearError) {
  // `what` only labels a failure. `message` is the complete expected text, so a change of wording
  // in the reader has to be repeated here.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> archive;
    std::string message;
  };
  std::vector<Case> cases;

  cases.push_back({"a method it does not decode (PPMd, by 7-Zip)", fixture("ppmd.zip"),
                   "Zip entry data/blob.bin: unsupported compression method 98"});
  cases.push_back({"an entry whose CRC-32 does not match", fixture("crc_mismatch.zip"),
                   "Zip entry docs/readme.txt: CRC-32 mismatch"});
  // Nine bytes are fewer than the 22 of the smallest end record.
  cases.push_back({"not a zip archive",
                   std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'z', 'i', 'p'},
                   "Invalid zip archive (in memory): no end of central directory record (not a "
                   "zip archive)"});
  {
    // The end record sits at the end of the file, so the cut removes it and the archive looks like
    // any file that is not a zip.
    auto cut = fixture("deflate.zip");
    cut.resize(cut.size() / 2);
    cases.push_back({"an archive cut in half", cut,
                     "Invalid zip archive (in memory): no end of central directory record (not a "
                     "zip archive)"});
  }
  {
    auto strong = fixture("stored.zip");
    // The flags are at offset 8 of a central header, after the signature and two version fields.
    // Setting bit 6 with |= keeps the others; bit 0, ordinary encryption, stays as it was.
    strong[central_header(strong, "docs/readme.txt") + 8] |= 0x40;
    cases.push_back({"strong encryption (general-purpose bit 6)", strong,
                     "Zip entry docs/readme.txt: the entry is encrypted"});
  }
  {
    auto outside = fixture("deflate.zip");
    // Offset 20 holds the compressed size. The value stays below 0xFFFFFFFF, which would send the
    // reader to a ZIP64 field instead of being taken as a size.
    put32(outside, central_header(outside, "docs/readme.txt") + 20, 0xFFFFFFF0U);
    cases.push_back({"compressed data claimed past the end of the file", outside,
                     "Zip entry docs/readme.txt: the data lies outside the archive"});
  }
  {
    auto short_data = fixture("deflate.zip");
    // Only 100 compressed bytes are offered, so the decoder runs dry in the middle of its stream.
    put32(short_data, central_header(short_data, "data/blob.bin") + 20, 100);
    cases.push_back({"compressed data that stops early", short_data,
                     "Zip entry data/blob.bin: the compressed data ends early"});
  }
  {
    auto longer = fixture("zstd.zip");
    // Offset 24 holds the uncompressed size. The blob really has 62282 bytes, so the output passes
    // 1000 while it is still being decoded.
    put32(longer, central_header(longer, "data/blob.bin") + 24, 1000);
    cases.push_back({"more data than the recorded size", longer,
                     "Zip entry data/blob.bin: the data is longer than the recorded size of "
                     "1000 bytes"});
  }
  {
    auto shorter = fixture("stored.zip");
    // The compressed size is left alone, so all 219 stored bytes are read and only the final size
    // check can notice the difference.
    put32(shorter, central_header(shorter, "docs/readme.txt") + 24, 1000);
    cases.push_back({"less data than the recorded size", shorter,
                     "Zip entry docs/readme.txt: the data is shorter than the recorded size "
                     "(219 of 1000 bytes)"});
  }
  {
    auto offset = fixture("bzip2.zip");
    // Offset 42 holds the position of the local header. Position 7 lies inside the file, so the
    // range check passes and the missing signature is what gets reported.
    put32(offset, central_header(offset, "docs/readme.txt") + 42, 7);
    cases.push_back({"a local header offset that points at nothing", offset,
                     "Zip entry docs/readme.txt: the local header is missing"});
  }
  {
    auto count = fixture("stored.zip");
    // Without an archive comment the end record is exactly the last 22 bytes. Offsets 8 and 10
    // hold the entry count for this disk and in total, and both must agree. At 46 bytes or more
    // each, 200 entries would need at least 9200 bytes.
    const std::size_t end = count.size() - 22;
    count[end + 8] = count[end + 10] = 200;
    cases.push_back({"more entries than the central directory can hold", count,
                     "Invalid zip archive (in memory): the central directory is too small for "
                     "200 entries"});
  }
  {
    auto directory = fixture("stored.zip");
    // Offset 16 of the end record holds where the central directory starts; the new value is just
    // under 2 GiB.
    put32(directory, directory.size() - 22 + 16, 0x7FFFFFFF);
    cases.push_back({"a central directory past the end", directory,
                     "Invalid zip archive (in memory): the central directory lies outside the "
                     "file"});
  }
  {
    auto name = fixture("stored.zip");
    // Offset 28 holds the low byte of the name length, which goes from 15 to 255 and so reaches
    // beyond the directory.
    name[central_header(name, "docs/readme.txt") + 28] = 0xFF;
    cases.push_back({"a name running past the central directory", name,
                     "Invalid zip archive (in memory): a central directory entry runs past the "
                     "directory's end"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(c.archive), c.message);
  }
}

// `command` run with `input` on its standard input; its standard output.
std::vector<std::uint8_t> filter_through(const std::string& command, const std::string& input) {
  const std::filesystem::path in_file =
      std::filesystem::temp_directory_path() / ("ostravel-zip-in-" + std::to_string(::getpid()));
  {
    // The inner block closes the stream, so the input is fully written before the command opens
    // it. A file is needed because a pipe opened with "r" only carries the command's output.
    std::ofstream out(in_file, std::ios::binary);
    out << input;
  }
  std::vector<std::uint8_t> bytes;
  if (FILE* pipe = ::popen((command + " < '" + in_file.string() + "'").c_str(), "r")) {
    // An int, so that the byte 0xFF stays distinct from EOF.
    int c = 0;
    while ((c = std::fgetc(pipe)) != EOF)
      bytes.push_back(static_cast<std::uint8_t>(c));
    ::pclose(pipe);
  }
  std::filesystem::remove(in_file);
  // A program that is not installed shows up here as empty output, with the command in the
  // failure.
  EXPECT_FALSE(bytes.empty()) << command;
  return bytes;
}

// A one-entry archive named "blob.bin" holding `data`, compressed with `method`.
std::vector<std::uint8_t> one_entry_zip(std::uint16_t method, const std::vector<std::uint8_t>& data,
                                        const std::string& content) {
  // Lays out local header, name, data, central header, name and end record in that order. There
  // are no ZIP64 fields, so the sizes must fit 32 bits.
  std::vector<std::uint8_t> zip;
  auto u16 = [&](std::uint32_t v) {
    zip.push_back(static_cast<std::uint8_t>(v));
    zip.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const std::string name = "blob.bin";
  // Both headers share their middle fields. The local one comes to 30 bytes; the central one adds
  // the "made by" version in front and 14 bytes behind, for 46.
  const auto header = [&](bool central) {
    u32(central ? 0x02014b50 : 0x04034b50);
    if (central)
      u16(20);
    u16(20);
    u16(0);
    u16(method);
    u16(0);
    u16(0);
    u32(crc_of(content));
    u32(static_cast<std::uint32_t>(data.size()));
    u32(static_cast<std::uint32_t>(content.size()));
    u16(static_cast<std::uint32_t>(name.size()));
    u16(0);
    if (central) {
      // Comment length, disk number and attributes, all zero; the local header's offset is zero as
      // well because it opens the archive.
      u16(0);
      u16(0);
      u16(0);
      u32(0);
      u32(0); // local header offset
    }
    zip.insert(zip.end(), name.begin(), name.end());
  };
  header(false);
  zip.insert(zip.end(), data.begin(), data.end());
  // Taken after the data and before the central header, so it is the directory's offset: 30 + 8 +
  // the data's size. The directory itself then measures 46 + 8 = 54 bytes.
  const auto directory = static_cast<std::uint32_t>(zip.size());
  header(true);
  const auto directory_size = static_cast<std::uint32_t>(zip.size()) - directory;
  u32(0x06054b50);
  // Two disk numbers, then the entry count twice, then the directory's size before its offset, and
  // last an empty comment.
  u16(0);
  u16(0);
  u16(1);
  u16(1);
  u32(directory_size);
  u32(directory);
  u16(0);
  return zip;
}

// Packages made with `xz -9` or 7-Zip's Ultra level (64 MiB dictionaries) and zstd
// frames up to its own default limit (128 MiB windows) install; anything larger is
// refused before its window is allocated.
TEST(ZipReader, AcceptsDecoderWindowsUpToTheLimitsAndRefusesLarger) {
#ifdef _WIN32
  GTEST_SKIP() << "the streams come from the build machine's xz and zstd programs, which a "
                  "Windows program cannot start; the limits are the same code on every platform";
#endif
  // Twelve bytes are enough, because the limit applies to the window the stream's header asks for
  // and not to the amount of data.
  const std::string content = "window test\n";
  struct Case {
    const char* command;
    std::uint16_t method;
    std::string outcome;
  };
  // The pairs stand at a limit and at twice that limit. For zstd, --long=27 asks for a window of
  // 2^27 bytes, 128 MiB, and 28 for 256 MiB. Leaving out the content size keeps the frame from
  // declaring just the few bytes it needs.
  const Case cases[] = {
      {"xz -q -c --lzma2=preset=9,dict=64MiB", 95, "no error"},
      {"xz -q -c --lzma2=preset=9,dict=128MiB", 95,
       "Zip entry blob.bin: decompressing it needs more than 64 MiB of memory"},
      {"zstd -q -c --no-content-size --long=27", 93, "no error"},
      {"zstd -q -c --no-content-size --long=28", 93,
       "Zip entry blob.bin: decompressing it needs more than 128 MiB of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The header carries the CRC and size of `content`, so "no error" also means that the stream
    // decoded to the right bytes.
    EXPECT_EQ(error_of(one_entry_zip(c.method, filter_through(c.command, content), content)),
              c.outcome);
  }
}

// Hand-built here: a stored entry past 4 GiB, reached only through ZIP64 fields (the
// central directory's extra field, the ZIP64 end record and its locator). The file
// is sparse, so the 4 GiB before the entry take no disk space.
TEST(ZipReader, FindsAnEntryBeyondFourGibibytesThroughZip64Records) {
  const std::string content = "far away\n";
  const std::uint32_t crc = crc_of(content);
  // 4294967312 does not fit 32 bits; cut short it would read as 16, so a reader that drops the
  // high half looks in the wrong place.
  const std::uint64_t local = (4ULL << 30) + 16;
  // Holds the file from `local` onwards, so the file offset of the next byte is always `local +
  // tail.size()`. The offsets below are taken that way, each just before its record is appended.
  std::vector<std::uint8_t> tail;
  const auto u16 = [&](std::uint64_t v) {
    for (int i = 0; i < 2; ++i)
      tail.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto u32 = [&](std::uint64_t v) {
    for (int i = 0; i < 4; ++i)
      tail.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
      tail.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto text = [&](const std::string& t) { tail.insert(tail.end(), t.begin(), t.end()); };
  // Local header, name, data.
  u32(0x04034b50), u16(45), u16(0), u16(0), u16(0), u16(0), u32(crc);
  // The nine-byte sizes fit the ordinary fields here. The comma operator runs left to right, which
  // keeps the bytes in order.
  u32(content.size()), u32(content.size()), u16(7), u16(0), text("far.txt"), text(content);
  // Central directory entry: sizes and offset in the ZIP64 extra field.
  const std::uint64_t directory = local + tail.size();
  u32(0x02014b50), u16(45), u16(45), u16(0), u16(0), u16(0), u16(0), u32(crc);
  // All ones in both sizes and, on the next line, in the offset mean that the real value is in the
  // extra field. Its length of 28 is a 4-byte header plus three 8-byte values.
  u32(0xFFFFFFFF), u32(0xFFFFFFFF), u16(7), u16(28), u16(0), u16(0), u16(0), u32(0);
  u32(0xFFFFFFFF), text("far.txt");
  // The order is fixed: uncompressed size, compressed size, offset. The two sizes are equal
  // because the entry is stored.
  u16(0x0001), u16(24), u64(content.size()), u64(content.size()), u64(local);
  const std::uint64_t directory_size = local + tail.size() - directory;
  // ZIP64 end record, its locator, and an end record that defers to them.
  const std::uint64_t record = local + tail.size();
  // The record's size leaves out its signature and the size field itself: 56 bytes in all, less
  // 12, gives 44.
  u32(0x06064b50), u64(44), u16(45), u16(45), u32(0), u32(0), u64(1), u64(1);
  u64(directory_size), u64(directory);
  u32(0x07064b50), u32(0), u64(record), u32(1);
  // The counts, size and offset are all ones, so the reader must follow the locator just before
  // this record.
  u32(0x06054b50), u16(0), u16(0), u16(0xFFFF), u16(0xFFFF), u32(0xFFFFFFFF), u32(0xFFFFFFFF);
  u16(0);

  const auto path =
      std::filesystem::temp_directory_path() /
      ("ostravel-zip64-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       std::to_string(reinterpret_cast<std::uintptr_t>(&tail)) + ".zip");
  {
    std::ofstream out(path, std::ios::binary);
    // Writing after a seek past the end leaves a gap that reads as zeros.
    out.seekp(static_cast<std::streamoff>(local));
    out.write(reinterpret_cast<const char*>(tail.data()),
              static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(out.good());
  }
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  auto files = read_all(*reader);
  // Removed before the assertion, so a failed read leaves no file behind. The reader still has it
  // open, which works on Windows because the file is opened with delete sharing.
  std::filesystem::remove(path);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (std::map<std::string, std::string>{{"far.txt", content}}));
}

TEST(ZipReader, ReportsAMissingFile) {
  auto reader = Reader::open(kFixtures / "no-such-archive.zip");
  ASSERT_FALSE(reader);
#ifdef _WIN32
  // The system's own words for ERROR_FILE_NOT_FOUND, in the system's language.
  const std::string reason = std::system_category().message(2);
#else
  const std::string reason = "No such file or directory";
#endif
  // The error comes from open itself and carries the full path, followed by the system's reason.
  EXPECT_EQ(reader.error().message(), "Cannot open zip archive " +
                                          (kFixtures / "no-such-archive.zip").string() + ": " +
                                          reason);
}

TEST(ZipReader, PassesTheSinksErrorOnUnchanged) {
  auto reader = Reader::open(kFixtures / "deflate.zip");
  ASSERT_TRUE(reader);
  std::optional<Entry> entry;
  // Looks for the first real file, since a folder has no content to hand to the sink. The
  // assertion also ends the loop if the archive runs out.
  do {
    auto next = reader->next_entry();
    ASSERT_TRUE(next && *next);
    entry = **next; // NOLINT(bugprone-unchecked-optional-access): checked by the ASSERT
  } while (entry->is_folder());
  const auto result = reader->extract(*entry, [](std::span<const std::uint8_t>) -> Result<void> {
    return ostravel::fail("Disk full");
  });
  ASSERT_FALSE(result);
  // There is no "Zip entry <name>:" in front, so a caller can tell its own write failure from a
  // fault in the archive.
  EXPECT_EQ(result.error().message(), "Disk full");
}

TEST(EnclosedName, FollowsTheSafeNameRule) {
  struct Case {
    std::string name;
    // nullopt means unsafe, while an empty string is a safe name that resolves to nothing, as for
    // "a/..". The two must stay distinct.
    std::optional<std::string> enclosed;
  };
  // In "a/b/../../c.txt" the depth goes 1, 2, 1, 0 and the name is accepted; in "a/../../evil.txt"
  // it goes 1, 0 and the second ".." is refused. A drive prefix counts only at the start, so
  // "a/C:b.txt" passes. The name with a NUL is built with its length of 9, or it would end at
  // "evil".
  const std::vector<Case> cases = {
      {"a/b.txt", "a/b.txt"},
      {"a\\b.txt", "a/b.txt"},
      {"./a//b/./c.txt", "a/b/c.txt"},
      {"a/../b.txt", "b.txt"},
      {"a/b/../../c.txt", "c.txt"},
      {"a/..", ""},
      {"folder/", "folder"},
      {"", ""},
      {"a/C:b.txt", "a/C:b.txt"},
      {"..", std::nullopt},
      {"../evil.txt", std::nullopt},
      {"..\\evil.txt", std::nullopt},
      {"a/../../evil.txt", std::nullopt},
      {"a\\..\\..\\evil.txt", std::nullopt},
      {"/evil.txt", std::nullopt},
      {"\\evil.txt", std::nullopt},
      {"C:/evil.txt", std::nullopt},
      {"C:evil.txt", std::nullopt},
      {"c:\\evil.txt", std::nullopt},
      {"\\\\server\\share\\evil.txt", std::nullopt},
      {"//?/C:/evil.txt", std::nullopt},
      {std::string("evil\0.txt", 9), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ostravel::zip::enclosed_name(c.name), c.enclosed);
  }
}

} // namespace
