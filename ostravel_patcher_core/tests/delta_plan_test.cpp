/*
 * Tests the plan that builds a new file out of ranges copied from a local file and ranges fetched
 * from elsewhere. Both files are chunked with the same sizes, plan_delta() compares the two
 * indexes, and the resulting pieces are carried out in memory to see whether they give the new
 * file exactly. Other checks hold the plan to its own totals, to merged neighbours and to a limit
 * on how much is fetched around an edit.
 */
#include "ostravel/delta_plan.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace ostravel {
namespace {

constexpr ChunkParameters kSmall{256, 1024, 8192};
using Bytes = std::vector<std::byte>;
using Source = DeltaPiece::Source;

// Blocks made from different seeds have in practice no chunk in common, so the tests know which
// parts can be found locally.
Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Bytes bytes(size);
  for (std::byte& byte : bytes)
    byte = static_cast<std::byte>(random() & 0xFF);
  return bytes;
}

ChunkIndex chunk_all(std::span<const std::byte> data) {
  Chunker chunker(kSmall);
  chunker.update(data);
  return chunker.finish();
}

Bytes joined(std::initializer_list<std::span<const std::byte>> parts) {
  Bytes out;
  for (const auto part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Builds the new file as the plan says, from the local file and the new file's bytes
// (standing in for the server), checking that the pieces follow each other.
Bytes apply(const DeltaPlan& plan, std::span<const std::byte> local,
            std::span<const std::byte> remote) {
  Bytes out;
  for (const DeltaPiece& piece : plan.pieces) {
    EXPECT_EQ(piece.offset, out.size());
    // A remote piece uses `offset` both as its place in the new file and as the place to read
    // from; a local piece needs `local_offset` because its bytes may have moved.
    const auto from = piece.source == Source::Local
                          ? local.subspan(piece.local_offset, piece.length)
                          : remote.subspan(piece.offset, piece.length);
    out.insert(out.end(), from.begin(), from.end());
  }
  return out;
}

TEST(DeltaPlan, BuildsTheNewFileFromWhatIsAtHand) {
  const Bytes a = random_bytes(300000, 1);
  const Bytes b = random_bytes(200000, 2);
  const Bytes c = random_bytes(100000, 3);
  const Bytes stranger = random_bytes(50000, 4);
  const Bytes old_file = joined({a, b, c});
  // Around each seam between old and new bytes at most a few chunks are fetched.
  constexpr std::uint64_t kSeam = 2 * kSmall.max_size;
  struct Case {
    std::string_view name;
    Bytes new_file;
    std::uint64_t local_at_least;
  };
  // The repeated block shows that the same local bytes may be copied more than once: `a` stands
  // once in the old file but fills the new one twice.
  const Case cases[] = {
      {"unchanged", old_file, old_file.size()},
      {"all new", joined({stranger, stranger}), 0},
      {"a block replaced in the middle", joined({a, stranger, c}), a.size() + c.size() - 2 * kSeam},
      {"blocks moved", joined({c, a, b}), old_file.size() - 3 * kSeam},
      {"a block repeated", joined({a, a}), 2 * a.size() - 2 * kSeam},
      {"cut short", joined({a, b}), a.size() + b.size() - kSeam},
      {"empty", {}, 0},
  };
  const ChunkIndex local = chunk_all(old_file);
  for (const Case& edit : cases) {
    const auto plan = plan_delta(chunk_all(edit.new_file), local);
    // Stops the whole test, as the lines below read the plan itself.
    ASSERT_TRUE(plan) << edit.name << ": " << plan.error().message();
    EXPECT_EQ(apply(*plan, old_file, edit.new_file), edit.new_file) << edit.name;
    EXPECT_GE(plan->local_bytes, edit.local_at_least) << edit.name;
    // Totals are recounted from the pieces, so the plan's own figures are compared with an
    // independent sum.
    std::uint64_t local_bytes = 0;
    std::uint64_t remote_bytes = 0;
    std::uint64_t ranges = 0;
    for (std::size_t n = 0; n < plan->pieces.size(); ++n) {
      const DeltaPiece& piece = plan->pieces[n];
      (piece.source == Source::Local ? local_bytes : remote_bytes) += piece.length;
      ranges += piece.source == Source::Remote ? 1 : 0;
      if (n == 0)
        continue;
      // Neighbours that could have been one piece are one.
      const DeltaPiece& before = plan->pieces[n - 1];
      // Pieces follow each other in the new file, so two remote neighbours are one range by
      // definition. Two local neighbours may stand apart, as when `c` from offset 500000 is
      // followed by `a` from offset 0.
      EXPECT_FALSE(before.source == Source::Remote && piece.source == Source::Remote) << edit.name;
      EXPECT_FALSE(before.source == Source::Local && piece.source == Source::Local &&
                   before.local_offset + before.length == piece.local_offset)
          << edit.name;
    }
    EXPECT_EQ(plan->local_bytes, local_bytes) << edit.name;
    EXPECT_EQ(plan->remote_bytes, remote_bytes) << edit.name;
    EXPECT_EQ(plan->remote_ranges, ranges) << edit.name;
    EXPECT_EQ(local_bytes + remote_bytes, edit.new_file.size()) << edit.name;
  }
  // No edit: one copy. Nothing in common: one range.
  EXPECT_EQ(plan_delta(local, local)->pieces,
            (std::vector<DeltaPiece>{{Source::Local, 0, old_file.size(), 0}}));
  // The second half repeats the first, yet one range of 100000 bytes is expected: bytes already
  // fetched are not a source for later pieces.
  const Bytes fresh = joined({stranger, stranger});
  EXPECT_EQ(plan_delta(chunk_all(fresh), local)->pieces,
            (std::vector<DeltaPiece>{{Source::Remote, 0, fresh.size(), 0}}));
}

TEST(DeltaPlan, FetchesOnlyTheChunksAroundAnEdit) {
  const Bytes old_file = random_bytes(1 << 20, 5);
  Bytes new_file = old_file;
  // Flipping a bit is certain to change the byte and keeps the file's length.
  new_file[500000] ^= std::byte{1};
  const auto plan = plan_delta(chunk_all(new_file), chunk_all(old_file));
  ASSERT_TRUE(plan);
  // A copy up to the damaged chunks, one fetched range, and a copy of the rest.
  ASSERT_EQ(plan->pieces.size(), 3U);
  EXPECT_EQ(plan->remote_ranges, 1U);
  const DeltaPiece& fetched = plan->pieces[1];
  EXPECT_EQ(fetched.source, Source::Remote);
  EXPECT_LE(fetched.offset, 500000U);
  EXPECT_GT(fetched.offset + fetched.length, 500000U);
  EXPECT_LE(fetched.length, 2 * kSmall.max_size);
  // Nothing was inserted or removed, so the tail lies at the same offset in both files.
  EXPECT_EQ(plan->pieces[2].local_offset, plan->pieces[2].offset);
}

TEST(DeltaPlan, RefusesChunksOfOtherSizes) {
  const Bytes data = random_bytes(10000, 6);
  // These sizes are valid in themselves and the data is the same, so the mismatch between the two
  // indexes is the only ground for refusal.
  Chunker other({512, 2048, 16384});
  other.update(data);
  const auto plan = plan_delta(chunk_all(data), other.finish());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "the local file was chunked with other sizes than the index");
}

} // namespace
} // namespace ostravel
