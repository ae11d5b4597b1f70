#include "ostravel/delta_plan.hpp"

#include <algorithm>
#include <tuple>

namespace ostravel {
namespace {

// A local chunk, in a list sorted by digest for lookups: 32 bytes a chunk, where a hash
// map would take twice that and more for the millions of chunks of a large file.
struct LocalChunk {
  ChunkDigest digest{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

bool digest_less(const LocalChunk& a, const LocalChunk& b) noexcept {
  return std::tie(a.digest, a.offset) < std::tie(b.digest, b.offset);
}

std::vector<LocalChunk> sorted_local_chunks(const ChunkIndex& local) {
  std::vector<LocalChunk> sorted;
  sorted.reserve(local.chunks.size());
  std::uint64_t offset = 0;
  for (const Chunk& chunk : local.chunks) {
    sorted.push_back({chunk.digest, offset, chunk.length});
    offset += chunk.length;
  }
  std::ranges::sort(sorted, digest_less);
  return sorted;
}

// The local place of `chunk`, preferring `wanted` (where the previous copy ends); null
// when the local file does not hold it.
const LocalChunk* find_local(const std::vector<LocalChunk>& sorted, const Chunk& chunk,
                             std::uint64_t wanted) noexcept {
  const auto [first, last] = std::ranges::equal_range(
      sorted, chunk.digest, std::less<>{}, [](const LocalChunk& local) { return local.digest; });
  const LocalChunk* found = nullptr;
  for (auto it = first; it != last; ++it) {
    if (it->length != chunk.length)
      continue;
    if (it->offset == wanted)
      return &*it;
    if (found == nullptr)
      found = &*it;
  }
  return found;
}

} // namespace

Result<DeltaPlan> plan_delta(const ChunkIndex& remote, const ChunkIndex& local) {
  if (remote.parameters != local.parameters)
    return fail("the local file was chunked with other sizes than the index");
  const std::vector<LocalChunk> sorted = sorted_local_chunks(local);
  DeltaPlan plan;
  std::uint64_t offset = 0;
  for (const Chunk& chunk : remote.chunks) {
    DeltaPiece* last = plan.pieces.empty() ? nullptr : &plan.pieces.back();
    const bool after_local = last != nullptr && last->source == DeltaPiece::Source::Local;
    const std::uint64_t wanted = after_local ? last->local_offset + last->length : 0;
    const LocalChunk* held = find_local(sorted, chunk, wanted);
    if (held != nullptr) {
      plan.local_bytes += chunk.length;
      if (after_local && held->offset == wanted)
        last->length += chunk.length;
      else
        plan.pieces.push_back({DeltaPiece::Source::Local, offset, chunk.length, held->offset});
    } else {
      plan.remote_bytes += chunk.length;
      if (last != nullptr && last->source == DeltaPiece::Source::Remote) {
        last->length += chunk.length;
      } else {
        plan.pieces.push_back({DeltaPiece::Source::Remote, offset, chunk.length, 0});
        ++plan.remote_ranges;
      }
    }
    offset += chunk.length;
  }
  return plan;
}

} // namespace ostravel
