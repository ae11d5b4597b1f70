/*
 * Rebuilds the new version of a file from an older local copy plus the bytes that differ.
 * `delta_download` fetches the new file's chunk index, cuts the older copy with the same
 * parameters and has a plan made of pieces to copy and pieces to fetch. `Assembly` then writes
 * those pieces strictly in file order, fetching changed chunks a window at a time and, given block
 * digests, only the blocks the older copy lacks. `StagedOutput` hashes what is staged, including a
 * part left by an earlier run, and the whole file must match the manifest before the download
 * succeeds.
 */
#include "download/delta.hpp"

#include "base/text.hpp"
#include "download/range_fetch.hpp"
#include "download/staged_file.hpp"
#include "net/body_collector.hpp"
#include "net/client.hpp"
#include "os/file.hpp"
#include "ostravel/check.hpp"
#include "ostravel/chunk_index.hpp"
#include "ostravel/delta_plan.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/sha256.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ostravel::download {
namespace {

namespace fs = std::filesystem;

// Files are read in pieces of this size.
constexpr std::size_t kReadSize = 1024 * 1024;
// A chunk index larger than this is refused before it is fetched: a 2 GiB file in chunks
// of 8 KiB on average has one of about 5 MiB.
constexpr std::uint64_t kMostIndexBytes = 64 * 1024 * 1024;

// Size and SHA-256 are compared with the manifest before parsing, so the parser sees only the
// bytes the manifest describes. The parsed file size must then equal the entry's, because later
// offsets are computed from the index. `fetched` grows by the body's size before those checks.
Result<ChunkIndex> fetch_index(HttpClient& client, const DeltaRequest& request,
                               const PauseFlag* pause, std::uint64_t& fetched) {
  const ManifestFile& entry = request.entry;
  if (auto checked = check_manifest_path(entry.chunk_index); !checked)
    return fail(Error::wrap("the chunk index's path is refused", std::move(checked).error()));
  // The block digests are optional: without a URL for them, a refused path is no reason to fail.
  if (auto checked = check_manifest_path(entry.chunk_blocks);
      !request.blocks_url.empty() && !checked)
    return fail(Error::wrap("the block digests' path is refused", std::move(checked).error()));
  const std::uint64_t size = entry.chunk_index_size;
  if (size == 0 || size > kMostIndexBytes)
    return fail("the chunk index's size " + text::decimal(size) + " is out of bounds");
  const net::Interrupted interrupted = [pause] { return is_paused(pause); };
  auto response = net::fetch_body(net::transport(client), request.index_url,
                                  static_cast<std::size_t>(size), interrupted);
  if (!response)
    return fail(
        fetch_failure(pause, "the chunk index could not be fetched", std::move(response).error()));
  if (response->status != 200)
    return fail("the chunk index answered HTTP status " + std::to_string(response->status));
  OSTRAVEL_TRY_ASSIGN(const std::string bytes,
                      take_body(std::move(response->body), pause, "the chunk index"));
  fetched += bytes.size();
  if (bytes.size() != size)
    return fail("the chunk index holds " + text::decimal(bytes.size()) + " bytes, not " +
                text::decimal(size));
  Sha256 digest;
  digest.update(bytes);
  if (!digest_matches(digest.finish(), entry.chunk_index_sha256))
    return fail("the chunk index's SHA-256 does not match the manifest");
  auto index = parse_chunk_index(bytes);
  if (!index)
    return fail(Error::wrap("the chunk index is broken", std::move(index).error()));
  if (index->file_size != entry.size)
    return fail("the chunk index describes " + text::decimal(index->file_size) +
                " bytes, not the entry's " + text::decimal(entry.size));
  return index;
}

// The older copy, read where asked.
class LocalCopy {
public:
  LocalCopy(os::FileReader file, std::uint64_t size) : m_file(std::move(file)), m_size(size) {}

  [[nodiscard]] std::uint64_t size() const noexcept { return m_size; }

  // Fills `into` with the bytes from `offset` on.
  [[nodiscard]] Result<void> read(std::uint64_t offset, std::span<std::byte> into) {
    // Consecutive reads need no seek, since `m_position` follows each count the file returns.
    if (offset != m_position) {
      OSTRAVEL_TRY(m_file.seek(offset));
      m_position = offset;
    }
    while (!into.empty()) {
      OSTRAVEL_TRY_ASSIGN(const std::size_t count, m_file.read(into));
      // A read may return less than asked, so the loop goes on; zero means the file ended before
      // the wanted range did.
      if (count == 0)
        return fail("the older copy became shorter");
      m_position += count;
      into = into.subspan(count);
    }
    return {};
  }

private:
  os::FileReader m_file;
  std::uint64_t m_size;
  std::uint64_t m_position = 0;
};

// The staged file, written front to back, and the SHA-256 of all it holds.
class StagedOutput {
public:
  explicit StagedOutput(os::FileWriter file) : m_file(std::move(file)) {}

  // Hashes the `present` bytes an earlier run staged at `path`.
  [[nodiscard]] Result<void> hash_present(const fs::path& path, std::uint64_t present) {
    // Must run before the first `write`: SHA-256 depends on the order of the bytes, and the staged
    // ones come first in the file.
    OSTRAVEL_TRY_ASSIGN(auto file, os::FileReader::open(path));
    std::vector<std::byte> buffer(kReadSize);
    while (present != 0) {
      // Capped at what is left of `present`, so bytes beyond the staged length never enter the
      // digest.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(present, buffer.size()));
      OSTRAVEL_TRY_ASSIGN(const std::size_t count, file.read(std::span(buffer).first(want)));
      if (count == 0)
        return fail("the staged part became shorter");
      m_sha256.update(std::span(buffer).first(count));
      present -= count;
    }
    return {};
  }
  [[nodiscard]] Result<void> write(std::span<const std::byte> bytes) {
    m_sha256.update(bytes);
    return m_file.write(bytes);
  }
  // Closes the file; its whole SHA-256.
  [[nodiscard]] Result<std::string> finish() {
    // Closed before the digest is handed out, because `prove_staged` then measures the file by its
    // path and may delete it.
    OSTRAVEL_TRY(m_file.close());
    return m_sha256.finish();
  }

private:
  os::FileWriter m_file;
  Sha256 m_sha256;
};

// The bytes around a run of changed chunks: where the run lies in the new file, and where
// the bytes it replaces lay in the older copy (between the chunks it holds on either side).
struct Gap {
  // Signed, because `plan_chunk_blocks` counts back from `local_end` and can land before byte 0:
  // an end at 1000 less 3000 bytes gives -2000.
  std::int64_t remote_first = 0;
  std::int64_t remote_end = 0;
  std::int64_t local_first = 0;
  std::int64_t local_end = 0;
};

// Bytes of a chunk: copied from the older copy at `from`, or fetched: bytes `from` on of
// the new file.
struct Segment {
  bool local = false;
  std::uint64_t from = 0;
  std::uint64_t length = 0;
};

// How one changed chunk, from byte `from` (its start, or where a staged part ends), is
// put together.
struct Recipe {
  std::size_t chunk = 0;
  std::uint64_t from = 0;
  Gap gap;
  // In file order and without holes, together covering the chunk from `from` to its end; `put`
  // fills its buffer by walking them.
  std::vector<Segment> segments;
};

// Joins a segment to the last one when both have the same source and the bytes follow on, which
// saves reads and ranges. {local, 8192, 4096} followed by {local, 12288, 4096} becomes {local,
// 8192, 8192}. Local blocks found at different alignments do not follow on and stay apart.
void append_segment(std::vector<Segment>& segments, const Segment& segment) {
  if (!segments.empty()) {
    Segment& last = segments.back();
    if (last.local == segment.local && last.from + last.length == segment.from) {
      last.length += segment.length;
      return;
    }
  }
  segments.push_back(segment);
}

// The chunk that holds byte `offset`.
std::size_t chunk_at(const std::vector<std::uint64_t>& starts, std::uint64_t offset) {
  // With starts {0, 10, 25, 40}, offsets 10 and 24 both find the entry 25 at index 2 and so give
  // chunk 1. `offset` must be below the last entry: 40 would give 3, which is no chunk.
  return static_cast<std::size_t>(std::ranges::upper_bound(starts, offset) - starts.begin()) - 1;
}

// Where each chunk's share of something starts, `size_of(chunk)` bytes a chunk, and the
// whole size last: the chunks' offsets in the file, or those of their block digests.
template <class SizeOf>
std::vector<std::uint64_t> starts_of(const ChunkIndex& index, SizeOf size_of) {
  // Chunks of 10, 15 and 15 bytes give {0, 10, 25, 40}. The extra last entry lets `starts[chunk +
  // 1]` serve as the end of every chunk, the last included.
  std::vector<std::uint64_t> starts{0};
  starts.reserve(index.chunks.size() + 1);
  for (const Chunk& chunk : index.chunks)
    starts.push_back(starts.back() + size_of(chunk));
  return starts;
}

// The new file being put together, from `resume_at` on.
struct Assembly {
  const DeltaRequest& request;
  const ChunkIndex& index;
  const DeltaPlan& plan;
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> blocks; // empty: no block digests
  LocalCopy& local;
  StagedOutput& out;
  RangeFetcher& file;
  RangeFetcher* digests; // null: no block digests
  const PauseFlag* pause;
  const DeltaProgress& progress;
  // Begins as a copy of the caller's result, so the bytes of the chunk index are already counted.
  DeltaResult result{};
  // The expected total, not what remains: it starts with changed chunks counted whole, and
  // `prepare` corrects it window by window.
  std::uint64_t to_fetch = 0;
  // Recipes of the current window whose bytes have been fetched; the front one is the next changed
  // chunk to write.
  std::deque<Recipe> ready{};
  // Scratch space shared by `copy`, `local_digests` and `put`. Each resizes and refills it, so
  // nothing in it may be relied on across those calls.
  std::vector<std::byte> buffer{};
  BlockHasher hasher{};

  void report() const {
    if (progress)
      progress(result.fetched_bytes, to_fetch);
  }

  [[nodiscard]] Result<void> run(std::uint64_t present);
  [[nodiscard]] Result<void> copy(const DeltaPiece& piece, std::uint64_t from);
  [[nodiscard]] Result<void> prepare(std::size_t piece, std::uint64_t from);
  [[nodiscard]] std::vector<Recipe> window(std::size_t piece, std::uint64_t from) const;
  [[nodiscard]] Gap gap_of(std::size_t piece) const;
  [[nodiscard]] Result<void> plan_blocks(std::vector<Recipe>& window);
  [[nodiscard]] Result<void> plan_chunk_blocks(Recipe& recipe, std::string_view remote);
  [[nodiscard]] Result<std::vector<std::optional<BlockDigest>>> local_digests(std::int64_t base,
                                                                              std::uint64_t length);
  [[nodiscard]] Result<void> fetch_segments(const std::vector<Recipe>& window);
  [[nodiscard]] Result<void> put(const Recipe& recipe);
};

// Walks the pieces in file order, which the output needs as it is only appended to. Whatever ends
// at or before `present` is skipped and a piece that straddles it is entered midway: with 5000
// bytes present, a piece from 4000 to 9000 starts at 5000.
Result<void> Assembly::run(std::uint64_t present) {
  for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
    const DeltaPiece& piece = plan.pieces[i];
    const std::uint64_t end = piece.offset + piece.length;
    if (end <= present)
      continue;
    if (is_paused(pause))
      return fail(paused_error());
    std::uint64_t from = std::max(piece.offset, present);
    if (piece.source == DeltaPiece::Source::Local) {
      OSTRAVEL_TRY(copy(piece, from));
      continue;
    }
    while (from < end) {
      // A window can reach past this piece into later changed ones. Their recipes then wait in
      // `ready` while the copies between are written, and a new window is prepared only when the
      // queue has run dry.
      if (ready.empty())
        OSTRAVEL_TRY(prepare(i, from));
      OSTRAVEL_TRY(put(ready.front()));
      // A recipe runs to the end of its chunk even if it began inside it, so the next one starts
      // at the following chunk.
      from = starts[ready.front().chunk + 1];
      ready.pop_front();
    }
  }
  return {};
}

Result<void> Assembly::copy(const DeltaPiece& piece, std::uint64_t from) {
  // Moves the local offset on by the part already staged: a piece at 4000 copied from 7000 and
  // entered at 5000 reads from 8000.
  std::uint64_t at = piece.local_offset + (from - piece.offset);
  std::uint64_t left = piece.offset + piece.length - from;
  buffer.resize(kReadSize);
  while (left != 0) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadSize));
    const std::span<std::byte> bytes = std::span(buffer).first(count);
    OSTRAVEL_TRY(local.read(at, bytes));
    OSTRAVEL_TRY(out.write(bytes));
    at += count;
    left -= count;
  }
  result.reused_bytes += piece.offset + piece.length - from;
  return {};
}

// Finds the stretch of the older copy that the changed piece replaces. If the copy before it ends
// at local byte 1000 and the one after starts at 1600, the stretch is 1000 to 1600. With no copy
// before, it opens at 0; with none after, it reaches to the end of the older copy.
Gap Assembly::gap_of(std::size_t piece) const {
  const DeltaPiece& changed = plan.pieces[piece];
  Gap gap;
  gap.remote_first = static_cast<std::int64_t>(changed.offset);
  gap.remote_end = static_cast<std::int64_t>(changed.offset + changed.length);
  // Remote pieces never lie side by side: the neighbours are copies.
  if (piece > 0) {
    const DeltaPiece& before = plan.pieces[piece - 1];
    gap.local_first = static_cast<std::int64_t>(before.local_offset + before.length);
  }
  gap.local_end = static_cast<std::int64_t>(local.size());
  if (piece + 1 < plan.pieces.size())
    gap.local_end = static_cast<std::int64_t>(plan.pieces[piece + 1].local_offset);
  return gap;
}

// The changed chunks from `from` in piece `piece` on, up to kMostRangeBytes of them (at
// least one) in at most kMostRangesPerRequest runs.
std::vector<Recipe> Assembly::window(std::size_t piece, std::uint64_t from) const {
  std::vector<Recipe> recipes;
  std::uint64_t bytes = 0;
  std::size_t runs = 0;
  for (std::size_t i = piece; i < plan.pieces.size(); ++i) {
    const DeltaPiece& changed = plan.pieces[i];
    if (changed.source == DeltaPiece::Source::Local)
      continue;
    // A changed piece counts as one run however many chunks it has; copies in between are not
    // counted.
    if (++runs > kMostRangesPerRequest)
      break;
    const Gap gap = gap_of(i);
    // Only the first piece can be partly done already; the later ones are taken from their
    // beginning.
    const std::uint64_t first = i == piece ? from : changed.offset;
    for (std::size_t chunk = chunk_at(starts, first);
         starts[chunk] < changed.offset + changed.length; ++chunk) {
      // Differs from the chunk's start only when `first` lies inside the chunk, which is where a
      // staged part ended.
      const std::uint64_t start = std::max(starts[chunk], first);
      const std::uint64_t length = starts[chunk + 1] - start;
      // The limit applies from the second chunk on. One larger than the limit still gets a window
      // of its own; otherwise the window would be empty and `run` would have no recipe to put.
      if (!recipes.empty() && bytes + length > kMostRangeBytes)
        return recipes;
      recipes.push_back({chunk, start, gap, {}});
      bytes += length;
    }
  }
  return recipes;
}

// Plans a window, fetches what it needs and only then fills `ready`, so every recipe in the queue
// already has its bytes. A failure on the way leaves the queue empty.
Result<void> Assembly::prepare(std::size_t piece, std::uint64_t from) {
  std::vector<Recipe> recipes = window(piece, from);
  std::uint64_t planned = 0; // what the window would cost in whole chunks
  for (const Recipe& recipe : recipes)
    planned += starts[recipe.chunk + 1] - recipe.from;
  // Taken before the block digests are fetched, so that their bytes count towards the window's
  // real cost.
  const std::uint64_t fetched_before = result.fetched_bytes;
  if (digests != nullptr) {
    OSTRAVEL_TRY(plan_blocks(recipes));
  } else {
    // Without block digests nothing smaller than a chunk can be compared, so each one is fetched
    // as a single segment.
    for (Recipe& recipe : recipes)
      recipe.segments.push_back({false, recipe.from, starts[recipe.chunk + 1] - recipe.from});
  }
  OSTRAVEL_TRY(fetch_segments(recipes));
  // Replaces the window's estimate by what it really cost. With 10000 bytes expected, 4000 planned
  // for the window and 1500 received, digests included, the total becomes 7500.
  to_fetch = to_fetch - planned + (result.fetched_bytes - fetched_before);
  report();
  ready.assign(std::make_move_iterator(recipes.begin()), std::make_move_iterator(recipes.end()));
  return {};
}

// Fetches the block digests of the window's whole chunks and plans each from them; a
// chunk that a staged part began travels as it is.
Result<void> Assembly::plan_blocks(std::vector<Recipe>& recipes) {
  std::vector<net::ByteRange> ranges;
  for (const Recipe& recipe : recipes) {
    if (recipe.from != starts[recipe.chunk])
      continue;
    // Ranges include their last byte, hence the -1: digests at offsets 320 up to 480 are asked for
    // as 320 to 479.
    const net::ByteRange range{blocks[recipe.chunk], blocks[recipe.chunk + 1] - 1};
    // Digests of neighbouring chunks lie side by side, so their ranges are merged: 320 to 479 and
    // 480 to 639 become 320 to 639.
    if (!ranges.empty() && ranges.back().last + 1 == range.first)
      ranges.back().last = range.last;
    else
      ranges.push_back(range);
  }
  if (!ranges.empty())
    OSTRAVEL_TRY(digests->fetch(ranges));
  for (Recipe& recipe : recipes) {
    const std::uint64_t end = starts[recipe.chunk + 1];
    if (recipe.from != starts[recipe.chunk]) {
      recipe.segments.push_back({false, recipe.from, end - recipe.from});
      continue;
    }
    const std::uint64_t first = blocks[recipe.chunk];
    const auto remote = digests->bytes(first, blocks[recipe.chunk + 1] - first);
    if (!remote)
      return fail("the block digests of chunk " + text::decimal(recipe.chunk) + " did not come");
    OSTRAVEL_TRY(plan_chunk_blocks(recipe, *remote));
  }
  return {};
}

// Each block of the chunk is copied when the older copy holds it where the chunk lay,
// counted from the start of the change or from its end; else it is fetched.
Result<void> Assembly::plan_chunk_blocks(Recipe& recipe, std::string_view remote) {
  // Tries two places, since an insertion or removal shifts only what follows it. Say the change
  // spans 10000 to 16000 in the new file and 10000 to 15000 in the older copy. A chunk at 12000
  // lies 2000 after the start and 4000 before the end, giving bases 12000 and 11000: the first
  // suits bytes ahead of the edit, the second those behind it.
  const std::uint64_t start = starts[recipe.chunk];
  const std::uint64_t length = starts[recipe.chunk + 1] - start;
  const Gap& gap = recipe.gap;
  const std::int64_t after_first = static_cast<std::int64_t>(start) - gap.remote_first;
  const std::int64_t before_end = gap.remote_end - static_cast<std::int64_t>(start);
  const std::int64_t bases[] = {gap.local_first + after_first, gap.local_end - before_end};
  OSTRAVEL_TRY_ASSIGN(const auto from_start, local_digests(bases[0], length));
  std::vector<std::optional<BlockDigest>> from_end;
  // Equal bases, as when the change kept its length, would only read and hash the same bytes
  // twice. `from_end` then stays empty and `held` answers false for it.
  if (bases[1] != bases[0]) {
    OSTRAVEL_TRY_ASSIGN(auto found, local_digests(bases[1], length));
    from_end = std::move(found);
  }
  for (std::uint64_t block = 0; block < blocks_in(length); ++block) {
    const std::uint64_t at = block * kChunkBlockSize;
    // The last block takes what is left of the chunk and may be shorter than the others.
    const std::uint64_t size = std::min<std::uint64_t>(kChunkBlockSize, length - at);
    BlockDigest wanted{};
    std::memcpy(wanted.data(), remote.data() + block * kBlockDigestSize, kBlockDigestSize);
    const auto held = [&](const std::vector<std::optional<BlockDigest>>& found) {
      // A block that lay partly outside the older copy has no digest, and an empty optional never
      // equals `wanted`.
      return block < found.size() && found[block] == wanted;
    };
    // A match here only chooses the source; `put` still checks the assembled chunk against the
    // index.
    if (held(from_start))
      append_segment(recipe.segments, {true, static_cast<std::uint64_t>(bases[0]) + at, size});
    else if (held(from_end))
      append_segment(recipe.segments, {true, static_cast<std::uint64_t>(bases[1]) + at, size});
    else
      append_segment(recipe.segments, {false, start + at, size});
  }
  return {};
}

// The digests of the blocks of `length` bytes from `base` on in the older copy, for those
// blocks that lie within it.
Result<std::vector<std::optional<BlockDigest>>> Assembly::local_digests(std::int64_t base,
                                                                        std::uint64_t length) {
  // `base` may be negative, or the range may run past the older copy, so only the overlap is read.
  // For base -2000, length 6000 and a large file, bytes 0 to 4000 are read. With no overlap, every
  // entry stays empty and all the blocks count as not held.
  std::vector<std::optional<BlockDigest>> found(blocks_in(length));
  const auto size = static_cast<std::int64_t>(local.size());
  const std::int64_t first = std::max<std::int64_t>(base, 0);
  const std::int64_t end = std::min(base + static_cast<std::int64_t>(length), size);
  if (first >= end)
    return found;
  buffer.resize(static_cast<std::size_t>(end - first));
  OSTRAVEL_TRY(local.read(static_cast<std::uint64_t>(first), buffer));
  for (std::size_t block = 0; block < found.size(); ++block) {
    // Counted from `base`, not from `first`: clipping the read must not shift the blocks, or they
    // would no longer line up with the remote digests.
    const std::int64_t at = base + static_cast<std::int64_t>(block * kChunkBlockSize);
    const std::int64_t block_end =
        std::min(at + std::int64_t{kChunkBlockSize}, base + static_cast<std::int64_t>(length));
    // Blocks cut off by either end of the older copy are left empty, as a digest of part of a
    // block could not be compared.
    if (at >= first && block_end <= end)
      found[block] = hasher.digest(std::span(buffer).subspan(
          static_cast<std::size_t>(at - first), static_cast<std::size_t>(block_end - at)));
  }
  return found;
}

Result<void> Assembly::fetch_segments(const std::vector<Recipe>& recipes) {
  std::vector<net::ByteRange> ranges;
  for (const Recipe& recipe : recipes)
    for (const Segment& segment : recipe.segments) {
      if (segment.local)
        continue;
      const std::uint64_t last = segment.from + segment.length - 1;
      // Merges across chunk borders too: segments of bytes 0 to 99 and 100 to 199 become one
      // range. `put` can still look up each segment by its own offset.
      if (!ranges.empty() && ranges.back().last + 1 == segment.from)
        ranges.back().last = last;
      else
        ranges.push_back({segment.from, last});
    }
  // The older copy held every block of the window, so no request is needed.
  if (ranges.empty())
    return {};
  return file.fetch(ranges);
}

// Puts the chunk together, proves it (unless a staged part began it: the whole file
// proves that one) and writes it.
Result<void> Assembly::put(const Recipe& recipe) {
  const std::uint64_t end = starts[recipe.chunk + 1];
  buffer.resize(static_cast<std::size_t>(end - recipe.from));
  std::uint64_t reused = 0;
  std::size_t at = 0;
  for (const Segment& segment : recipe.segments) {
    const std::span<std::byte> into =
        std::span(buffer).subspan(at, static_cast<std::size_t>(segment.length));
    if (segment.local) {
      OSTRAVEL_TRY(local.read(segment.from, into));
      reused += segment.length;
    } else {
      // The lookup relies on the order in `run`: all recipes of a window are put before `prepare`
      // fetches the next one.
      const auto fetched = file.bytes(segment.from, segment.length);
      if (!fetched)
        return fail("bytes " + text::decimal(segment.from) + " to " +
                    text::decimal(segment.from + segment.length - 1) + " did not come");
      std::memcpy(into.data(), fetched->data(), fetched->size());
    }
    at += into.size();
  }
  // Checked before the write, so a mismatching whole chunk never reaches the staged file, where a
  // later run would build on it. The digest covers a complete chunk and thus cannot be compared
  // with one entered midway.
  if (recipe.from == starts[recipe.chunk] &&
      chunk_digest(buffer) != index.chunks[recipe.chunk].digest)
    return fail("chunk " + text::decimal(recipe.chunk) + " does not match the index");
  result.reused_bytes += reused;
  return out.write(buffer);
}

// The whole staged file, proved as a download is; a wrong one is deleted.
Result<void> prove_staged(const DeltaRequest& request, const std::string& digest) {
  // The length is taken from the file on disk, while `digest` comes from the caller. Deleting on a
  // mismatch matters because the next `delta_download` would otherwise resume from the wrong
  // bytes.
  const std::uint64_t length = staged_length(request.staged);
  if (length != request.entry.size) {
    remove_staged(request.staged);
    return fail("the file put together holds " + text::decimal(length) + " bytes, not " +
                text::decimal(request.entry.size));
  }
  if (!digest_matches(digest, request.entry.sha256)) {
    remove_staged(request.staged);
    return fail("the file put together does not match the manifest's SHA-256");
  }
  return {};
}

// What the plan fetches from `present` on, in whole chunks.
std::uint64_t remote_bytes_after(const DeltaPlan& plan, std::uint64_t present) {
  // A piece that straddles `present` counts only its remainder: one from 4000 to 9000 with 5000
  // bytes present adds 4000.
  std::uint64_t bytes = 0;
  for (const DeltaPiece& piece : plan.pieces)
    if (piece.source == DeltaPiece::Source::Remote && piece.offset + piece.length > present)
      bytes += piece.offset + piece.length - std::max(piece.offset, present);
  return bytes;
}

} // namespace

// Reads the file once from front to back, asking `stop` before each read; an empty `stop` means
// the cut cannot be interrupted. Only the bytes actually read go to the chunker, so short reads do
// no harm, and an empty file goes straight to `finish`.
Result<ChunkIndex> chunk_older_copy(const fs::path& path, const ChunkParameters& parameters,
                                    const std::function<bool()>& stop) {
  auto file = os::FileReader::open(path);
  if (!file)
    return fail(Error::wrap("the older copy cannot be read", std::move(file).error()));
  std::vector<std::byte> buffer(kReadSize);
  Chunker chunker(parameters);
  while (true) {
    if (stop && stop())
      return fail(paused_error());
    auto count = file->read(buffer);
    if (!count)
      return fail(Error::wrap("the older copy cannot be read", std::move(count).error()));
    if (*count == 0)
      break;
    chunker.update(std::span(buffer).first(*count));
  }
  return chunker.finish();
}

Result<DeltaResult> delta_download(HttpClient& client, const DeltaRequest& request,
                                   const PauseFlag* pause, const DeltaProgress& progress) {
  std::uint64_t present = staged_length(request.staged);
  // A staged file longer than the entry cannot be a beginning of it, so the work starts over from
  // nothing.
  if (present > request.entry.size) {
    remove_staged(request.staged);
    present = 0;
  }
  DeltaResult result;
  // Needs no network: the file on disk is hashed and proved, and the counts returned stay zero. An
  // entry of size zero does not take this way but goes through the steps below.
  if (present != 0 && present == request.entry.size) { // staged whole by an earlier run
    OSTRAVEL_TRY_ASSIGN(const std::string digest, sha256_file(request.staged));
    OSTRAVEL_TRY(prove_staged(request, digest));
    return result;
  }
  OSTRAVEL_TRY_ASSIGN(const ChunkIndex index,
                      fetch_index(client, request, pause, result.fetched_bytes));
  const ChunkIndex* local_chunks = request.local_chunks;
  std::optional<ChunkIndex> cut; // when they were not cut ahead with these sizes
  // Chunks can be matched only if both files were cut by the same rules, so a list made with other
  // parameters is replaced. `cut` owns the new list and must outlive `local_chunks`, which points
  // into it.
  if (local_chunks == nullptr || local_chunks->parameters != index.parameters) {
    OSTRAVEL_TRY_ASSIGN(cut, chunk_older_copy(request.local, index.parameters,
                                              [pause] { return is_paused(pause); }));
    local_chunks = &*cut;
  }
  OSTRAVEL_TRY_ASSIGN(const DeltaPlan plan, plan_delta(index, *local_chunks));
  OSTRAVEL_TRY_ASSIGN(auto reader, os::FileReader::open(request.local));
  // Uses the size seen when the copy was cut. If the file has shrunk since then, `read` reports it
  // instead of returning too few bytes.
  LocalCopy local(std::move(reader), local_chunks->file_size);
  OSTRAVEL_TRY_ASSIGN(auto writer, os::open_file_without_links(request.staged, present != 0));
  StagedOutput out(std::move(writer));
  if (present != 0)
    OSTRAVEL_TRY(out.hash_present(request.staged, present));

  // Breaks a circle: the fetchers need the callback, the callback needs the assembly and the
  // assembly refers to the fetchers. The pointer must be set before the first fetch, as the
  // callback follows it without a check.
  Assembly* assembly = nullptr;
  const auto received = [&assembly](std::uint64_t bytes) {
    assembly->result.fetched_bytes += bytes;
    assembly->report(); // what travelled counts, whether or not it is right
  };
  RangeFetcher file(client, request.file_url, "the file", request.entry.size, pause, received);
  std::optional<RangeFetcher> digests;
  std::vector<std::uint64_t> blocks;
  if (!request.blocks_url.empty()) {
    // Offsets into the digests file, where the chunks' digests follow one another without gaps;
    // the last entry is the size that file must have.
    blocks = starts_of(
        index, [](const Chunk& chunk) { return blocks_in(chunk.length) * kBlockDigestSize; });
    digests.emplace(client, request.blocks_url, "the block digests", blocks.back(), pause,
                    received);
  }
  RangeFetcher* const digests_or_none = digests ? &*digests : nullptr;
  auto starts = starts_of(index, [](const Chunk& chunk) { return std::uint64_t{chunk.length}; });
  // Initialised by position, so the order must follow the fields of `Assembly`. It keeps
  // references to the locals above, which must stay alive until `run` is done, and takes its own
  // copy of `result`.
  Assembly state{request,           index, plan,     std::move(starts),
                 std::move(blocks), local, out,      file,
                 digests_or_none,   pause, progress, result};
  assembly = &state;
  // The index already received plus the changed chunks counted whole. Block digests are not in
  // this figure; `prepare` adds them as they arrive.
  state.to_fetch = result.fetched_bytes + remote_bytes_after(plan, present);
  state.report();
  OSTRAVEL_TRY(state.run(present));
  // The digest covers the part staged earlier as well as the new bytes, so it also proves the
  // copied pieces and a chunk entered midway, which were not checked on their own.
  OSTRAVEL_TRY_ASSIGN(const std::string digest, out.finish());
  OSTRAVEL_TRY(prove_staged(request, digest));
  // The counts kept by the assembly; the local `result` stopped at the index's bytes when it was
  // copied.
  return state.result;
}

} // namespace ostravel::download
