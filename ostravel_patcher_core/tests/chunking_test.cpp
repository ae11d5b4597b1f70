/*
 * Tests how data is cut into chunks whose boundaries follow the content, and how the resulting
 * list of chunks is written to bytes and read back. Seeded pseudo-random data goes through a
 * Chunker, whose finish() yields a ChunkIndex, and the tests compare that index with digests
 * computed separately, with indexes of edited data, or with its own parsed bytes. Malformed input
 * is assembled byte by byte, so that each refusal can be matched to its exact message. The tests
 * share no state beyond constants and small helpers.
 */
#include "ostravel/chunk_index.hpp"
#include "ostravel/chunking.hpp"
#include "ostravel/sha256.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel {
namespace {

// Smallest, average and largest chunk size. Small sizes give many chunks from little data, so
// boundary rules are exercised often.
constexpr ChunkParameters kSmall{256, 1024, 8192};

std::vector<std::byte> random_bytes(std::size_t size, std::uint64_t seed) {
  // The standard fixes this generator's output for a given seed, so every run cuts the same data
  // and a failure can be repeated. Taking the low byte directly avoids the standard distributions,
  // whose results differ between libraries.
  std::mt19937_64 random(seed);
  std::vector<std::byte> bytes(size);
  for (std::byte& byte : bytes)
    byte = static_cast<std::byte>(random() & 0xFF);
  return bytes;
}

ChunkIndex chunk_all(std::span<const std::byte> data, const ChunkParameters& parameters,
                     std::size_t piece = std::size_t{1} << 20) {
  Chunker chunker(parameters);
  // Empty data skips the loop, so finish() is then called on a chunker that was never fed. `piece`
  // must not be 0 when there is data, or `at` would never advance.
  for (std::size_t at = 0; at < data.size(); at += piece)
    chunker.update(data.subspan(at, std::min(piece, data.size() - at)));
  return chunker.finish();
}

// How many chunks at the end of `a` and `b` are the same chunk.
std::size_t common_tail(const ChunkIndex& a, const ChunkIndex& b) {
  std::size_t n = 0;
  // Both size checks come before the indexing, so an empty or shorter index ends the count instead
  // of wrapping the subtraction.
  while (n < a.chunks.size() && n < b.chunks.size() &&
         a.chunks[a.chunks.size() - 1 - n] == b.chunks[b.chunks.size() - 1 - n])
    ++n;
  return n;
}
std::size_t common_head(const ChunkIndex& a, const ChunkIndex& b) {
  std::size_t n = 0;
  while (n < a.chunks.size() && n < b.chunks.size() && a.chunks[n] == b.chunks[n])
    ++n;
  return n;
}

TEST(Chunking, ParametersAreChecked) {
  struct Case {
    ChunkParameters parameters;
    std::string_view error; // empty: usable
  };
  // The usable cases sit on the limits: 64 as the smallest size, 256 as the average, 1 << 24 as
  // the largest. The refused ones step just past a limit or break one rule, and equal neighbouring
  // sizes count as not growing.
  const Case cases[] = {
      {kDefaultChunkParameters, ""},
      {{64, 256, 257}, ""},
      {{1 << 20, 1 << 22, 1 << 24}, ""},
      {{63, 256, 1024}, "the smallest chunk size 63 is below 64"},
      {{1024, 4096, (1 << 24) + 1}, "the largest chunk size 16777217 is above 16777216"},
      {{1024, 5000, 8192}, "the average chunk size 5000 is not a power of two of at least 256"},
      {{64, 128, 1024}, "the average chunk size 128 is not a power of two of at least 256"},
      {{4096, 4096, 8192},
       "the chunk sizes 4096, 4096 and 8192 do not grow from the smallest "
       "to the largest"},
      {{1024, 4096, 4096},
       "the chunk sizes 1024, 4096 and 4096 do not grow from the smallest "
       "to the largest"},
  };
  for (const Case& c : cases) {
    const auto checked = check_chunk_parameters(c.parameters);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
}

TEST(Chunking, ChunksKeepTheirSizesAndDigests) {
  const auto data = random_bytes(3 << 20, 1);
  for (const ChunkParameters& parameters : {kSmall, kDefaultChunkParameters}) {
    const ChunkIndex index = chunk_all(data, parameters);
    EXPECT_EQ(index.parameters, parameters);
    EXPECT_EQ(index.file_size, data.size());
    std::uint64_t offset = 0;
    for (std::size_t n = 0; n < index.chunks.size(); ++n) {
      const Chunk& chunk = index.chunks[n];
      ASSERT_LE(chunk.length, parameters.max_size) << n;
      // The last chunk is whatever remains when the data ends, so only the upper limit applies to
      // it.
      if (n + 1 < index.chunks.size()) {
        ASSERT_GE(chunk.length, parameters.min_size) << n;
      }
      Sha256 expected;
      expected.update(std::span(data).subspan(offset, chunk.length));
      const std::string hex = expected.finish();
      std::string got;
      // The stored digest is the leading part of the SHA-256, while finish() gives hex. Each byte
      // becomes two digits, high half first, hence the prefix of 2 * kChunkDigestSize characters.
      for (const std::byte byte : chunk.digest) {
        constexpr std::string_view kHex = "0123456789abcdef";
        got += kHex[std::to_integer<unsigned>(byte) >> 4];
        got += kHex[std::to_integer<unsigned>(byte) & 0x0F];
      }
      ASSERT_EQ(got, hex.substr(0, 2 * kChunkDigestSize)) << n;
      offset += chunk.length;
    }
    // Together with the digests checked at each running offset, this shows that the chunks cover
    // the data without a gap or overlap.
    ASSERT_EQ(offset, data.size());
    // Lengths gather near the average, so that the average decides the index's size.
    const double mean = static_cast<double>(data.size()) / static_cast<double>(index.chunks.size());
    // With an average of 1024 the mean must lie between 768 and 1536, which for these 3145728
    // bytes means between 2048 and 4096 chunks.
    EXPECT_GT(mean, 0.75 * parameters.avg_size);
    EXPECT_LT(mean, 1.5 * parameters.avg_size);
  }
}

// Block digests: each block of a chunk (the last one shorter) by the first 8 bytes of its
// SHA-256, and the chunks handed to a sink in order, as a publisher writes them.
TEST(Chunking, BlockDigestsFollowTheChunksInOrder) {
  const auto data = random_bytes((1 << 18) + 777, 4);
  std::string blocks;
  BlockHasher hasher;
  std::size_t seen = 0;
  // The sink holds references to `seen`, `blocks` and `hasher`, so these are declared before the
  // chunker and outlive it. A failing ASSERT inside it leaves only the lambda, before `seen`
  // advances, and the check after finish() then fails too.
  Chunker chunker(kSmall, [&](std::span<const std::byte> chunk) {
    ASSERT_TRUE(std::ranges::equal(chunk, std::span(data).subspan(seen, chunk.size())));
    seen += chunk.size();
    hasher.append_digests(chunk, blocks);
  });
  chunker.update(data);
  const ChunkIndex index = chunker.finish();
  ASSERT_EQ(seen, data.size());
  std::string expected;
  std::uint64_t offset = 0;
  for (const Chunk& chunk : index.chunks) {
    // Blocks start anew at each chunk, so a chunk's last block may be short even in the middle of
    // the file.
    for (std::uint64_t at = 0; at < chunk.length; at += kChunkBlockSize) {
      Sha256 sha256;
      sha256.update(std::span(data).subspan(
          offset + at, std::min<std::uint64_t>(kChunkBlockSize, chunk.length - at)));
      expected.append(reinterpret_cast<const char*>(sha256.finish_and_restart().data()),
                      kBlockDigestSize);
    }
    offset += chunk.length;
  }
  EXPECT_EQ(blocks, expected);
  std::uint64_t count = 0;
  // The count is rounded up per chunk and then summed; dividing the whole file size by the block
  // size would miss the short blocks at chunk ends.
  for (const Chunk& chunk : index.chunks)
    count += blocks_in(chunk.length);
  EXPECT_EQ(blocks.size(), count * kBlockDigestSize);
}

TEST(Chunking, PiecesOfAnySizeCutTheSameChunks) {
  const auto data = random_bytes((1 << 20) + 12345, 2);
  // One piece holding all the data is the reference. The others include single bytes, exactly the
  // largest chunk size, and one byte more, where a boundary could wrongly depend on how the input
  // was split.
  const ChunkIndex whole = chunk_all(data, kSmall, data.size());
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{8193}, std::size_t{100000}})
    EXPECT_EQ(chunk_all(data, kSmall, piece), whole) << piece;
  // Short files and the empty file.
  EXPECT_EQ(chunk_all(std::span(data).first(100), kSmall).chunks.size(), 1U);
  // An empty file has no chunks at all, rather than one of length 0.
  EXPECT_EQ(chunk_all({}, kSmall), (ChunkIndex{kSmall, 0, {}}));
}

TEST(Chunking, AnEditMovesOnlyTheBoundariesNearIt) {
  const auto data = random_bytes(4 << 20, 3);
  // Inserted bytes are zeros, and the last edit replaces one byte by removing one and inserting
  // one.
  const std::array<std::byte, 16> sixteen{};
  struct Edit {
    std::string_view name;
    std::size_t at;
    std::size_t removed;
    std::size_t inserted;
  };
  const Edit edits[] = {
      {"16 bytes inserted near the start", 100, 0, 16},
      {"16 bytes removed near the start", 100, 16, 0},
      {"16 bytes inserted in the middle", 2 << 20, 0, 16},
      {"one byte changed in the middle", 2 << 20, 1, 1},
  };
  for (const ChunkParameters& parameters : {kSmall, kDefaultChunkParameters}) {
    // One index of the unedited data serves all edits for these sizes.
    const ChunkIndex before = chunk_all(data, parameters);
    for (const Edit& edit : edits) {
      const std::span<const std::byte> all(data);
      const auto head = all.first(edit.at);
      const auto inserted = std::span(sixteen).first(edit.inserted);
      std::vector<std::byte> edited(head.begin(), head.end());
      edited.insert(edited.end(), inserted.begin(), inserted.end());
      const auto rest = all.subspan(edit.at + edit.removed);
      edited.insert(edited.end(), rest.begin(), rest.end());
      const ChunkIndex after = chunk_all(edited, parameters);
      // Every chunk but the one or two around the edit is there again, unchanged, and
      // so every later boundary moved by exactly the bytes inserted or removed.
      const std::size_t kept = common_head(before, after) + common_tail(before, after);
      EXPECT_GE(kept + 2, before.chunks.size()) << edit.name << ", average " << parameters.avg_size;
      // Checked against the new index as well, since an edit could keep the old chunks and still
      // add many new ones.
      EXPECT_GE(kept + 2, after.chunks.size()) << edit.name << ", average " << parameters.avg_size;
    }
  }
}

TEST(ChunkIndex, RoundTrip) {
  const auto data = random_bytes((2 << 20) + 5, 4);
  // The one-chunk file of 10 bytes and the empty file cover a one-byte length and an index that is
  // only a header.
  for (const ChunkIndex& index :
       {chunk_all(data, kSmall), chunk_all(data, kDefaultChunkParameters),
        chunk_all(std::span(data).first(10), kSmall), ChunkIndex{kSmall, 0, {}}}) {
    const std::string bytes = chunk_index_bytes(index);
    EXPECT_TRUE(bytes.starts_with(kChunkIndexMagic));
    // A length below 128 takes one byte; below 16384, two; and so on.
    std::size_t records = 0;
    // Each length byte carries 7 bits, so three bytes are enough for lengths below 2097152. A
    // chunk of 1000 bytes takes 2 bytes plus its digest.
    for (const Chunk& chunk : index.chunks)
      records += (chunk.length < 128 ? 1 : chunk.length < 16384 ? 2 : 3) + kChunkDigestSize;
    EXPECT_EQ(bytes.size(), kChunkIndexHeaderSize + records);
    const auto parsed = parse_chunk_index(bytes);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, index);
  }
}

// Index bytes built by hand: a header, then records of a length's raw bytes and a digest.
struct Record {
  std::string length; // the LEB128 bytes, as they stand in the index
  // Cases set this lower to cut a record short or to offset a longer length.
  std::size_t digest_bytes = kChunkDigestSize;
};

// Lowest byte first: le(258, 4) gives 02 01 00 00. `bytes` must not exceed 8, as a shift by 64 or
// more is undefined.
std::string le(std::uint64_t value, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string hand_index(std::uint64_t file_size, std::uint64_t count,
                       const std::vector<Record>& records,
                       ChunkParameters parameters = {256, 1024, 8192},
                       std::string_view magic = kChunkIndexMagic, std::uint32_t version = 1) {
  // The header is 8 bytes of magic, four 4-byte numbers and two 8-byte ones, 40 in all. File size
  // and count are written as given, whether or not they agree with the records.
  std::string out(magic);
  out += le(version, 4) + le(parameters.min_size, 4) + le(parameters.avg_size, 4) +
         le(parameters.max_size, 4) + le(file_size, 8) + le(count, 8);
  for (const Record& record : records)
    out += record.length + std::string(record.digest_bytes, 'd');
  return out;
}

TEST(ChunkIndex, RefusesMalformedIndexes) {
  // 100 (0x64), 200 (0xC8 0x01), 300 (0xAC 0x02) and 1000 (0xE8 0x07) in LEB128.
  const Record r100{"\x64"};
  const Record r200{"\xC8\x01"};
  const Record r300{"\xAC\x02"};
  const Record r1000{"\xE8\x07"};
  struct Case {
    std::string bytes;
    std::string_view error;
  };
  // Some cases break several rules, so they also fix which is reported first: 0xA9 0x46 is 41 + 70
  // * 128 = 9001, over both the largest chunk size and the 9000-byte file, and the chunk size is
  // named. The highest possible count would overflow if multiplied by a record size, yet must be
  // refused like 3. Lengths containing a zero byte are built with an explicit size, because a
  // plain literal would end there.
  const Case cases[] = {
      {hand_index(1300, 2, {r1000, r300}), ""},
      {hand_index(1100, 2, {r1000, r100}), ""}, // the last chunk may be short
      {"", "the index ends inside its header (0 of 40 bytes)"},
      {hand_index(0, 0, {}).substr(0, 39), "the index ends inside its header (39 of 40 bytes)"},
      {hand_index(0, 0, {}, {256, 1024, 8192}, "OSTCHUNX"),
       "not a chunk index (its first bytes are not \"OSTCHUNK\")"},
      {hand_index(0, 0, {}, {256, 1024, 8192}, kChunkIndexMagic, 2),
       "the index is of version 2, not 1"},
      {hand_index(0, 0, {}, {256, 1000, 8192}), "the index's chunk sizes cannot be used"},
      {hand_index(1300, 3, {r1000, r300}), "the index lists 3 chunks but has room for 2"},
      {hand_index(1300, 0xFFFFFFFFFFFFFFFF, {r1000, r300}),
       "the index lists 18446744073709551615 chunks but has room for 2"},
      {hand_index(1300, 0, {}), "the index lists no chunk for a file of 1300 bytes"},
      {hand_index(0, 1, {r300}), "the index lists chunks for an empty file"},
      {hand_index(1300, 2, {r1000, {"\xAC\x02", 15}}),
       "the index ends inside the record of chunk 1"},
      {hand_index(1300, 2, {{"\xE8\x87\x80\x80\x01", 12}, r300}),
       "the length of chunk 0 takes more than 4 bytes"},
      {hand_index(1300, 2, {{std::string("\xE8\x87\x00", 3), 15}, r300}),
       "the length of chunk 0 has a needless zero byte"},
      {hand_index(1300, 2, {{std::string(1, '\0')}, r300}), "chunk 0 is empty"},
      {hand_index(9000, 2, {{"\xA9\x46"}, {"\x80\x07"}}),
       "chunk 0 is 9001 bytes long, longer than the largest chunk size 8192"},
      {hand_index(1300, 2, {r200, r1000}),
       "chunk 0 is 200 bytes long, shorter than the smallest chunk size 256"},
      {hand_index(1200, 2, {r1000, r300}),
       "the chunks up to chunk 1 are longer than the file's 1200 bytes"},
      {hand_index(1400, 2, {r1000, r300}), "the chunks cover 1300 of the file's 1400 bytes"},
      {hand_index(1300, 2, {r1000, r300}) + "x", "the index has 1 bytes after its last chunk"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_chunk_index(c.bytes);
    EXPECT_EQ(parsed ? "" : parsed.error().message(), c.error);
  }
  // The reason of unusable sizes comes along as the cause.
  EXPECT_EQ(parse_chunk_index(hand_index(0, 0, {}, {256, 1000, 8192})).error().chain(),
            "the index's chunk sizes cannot be used: the average chunk size 1000 is not a power "
            "of two of at least 256");
}

} // namespace
} // namespace ostravel
