#include "ostravel/chunking.hpp"

#include "ostravel/sha256.hpp"

#include <algorithm>
#include <bit>
#include <string>

namespace ostravel {
namespace {

// The gear table: 256 pseudo-random words, the outputs of SplitMix64 from the seed
// below, fixed forever since every published index depends on them.
constexpr std::uint64_t kGearSeed = 0x6f73747261766531; // "ostrave1" in ASCII

constexpr std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  state += 0x9e3779b97f4a7c15;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

constexpr std::array<std::uint64_t, 256> make_gear_table() noexcept {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = kGearSeed;
  for (std::uint64_t& entry : table)
    entry = splitmix64(state);
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear_table();

// A mask of the hash's top `bits` bits. The top bits of a gear hash depend on the last
// 64 bytes, the lower ones on fewer: the top bits give the widest window.
constexpr std::uint64_t top_bits(unsigned bits) noexcept {
  return ~std::uint64_t{0} << (64 - bits);
}

// FastCDC's normalisation: before the average size a cut needs two more zero bits
// than the average asks for, after it two fewer, which gathers lengths near it.
constexpr unsigned kNormalisation = 2;

} // namespace

namespace {

// The first bytes of the SHA-256 of `bytes`, hashed with `sha256`, which is then ready for
// the next.
template <std::size_t N>
std::array<std::byte, N> digest_prefix(Sha256& sha256, std::span<const std::byte> bytes) noexcept {
  sha256.update(bytes);
  const auto full = sha256.finish_and_restart();
  std::array<std::byte, N> digest{};
  std::copy_n(full.begin(), N, digest.begin());
  return digest;
}

} // namespace

ChunkDigest chunk_digest(std::span<const std::byte> chunk) {
  Sha256 sha256;
  return digest_prefix<kChunkDigestSize>(sha256, chunk);
}

BlockDigest BlockHasher::digest(std::span<const std::byte> block) noexcept {
  return digest_prefix<kBlockDigestSize>(m_sha256, block);
}

void BlockHasher::append_digests(std::span<const std::byte> chunk, std::string& out) {
  for (std::size_t at = 0; at < chunk.size(); at += kChunkBlockSize) {
    const BlockDigest block =
        digest(chunk.subspan(at, std::min<std::size_t>(kChunkBlockSize, chunk.size() - at)));
    out.append(reinterpret_cast<const char*>(block.data()), block.size());
  }
}

Result<void> check_chunk_parameters(const ChunkParameters& parameters) {
  const auto [min_size, avg_size, max_size] = parameters;
  if (min_size < kSmallestChunkSize)
    return fail("the smallest chunk size " + std::to_string(min_size) + " is below " +
                std::to_string(kSmallestChunkSize));
  if (max_size > kLargestChunkSize)
    return fail("the largest chunk size " + std::to_string(max_size) + " is above " +
                std::to_string(kLargestChunkSize));
  if (!std::has_single_bit(avg_size) || avg_size < 256)
    return fail("the average chunk size " + std::to_string(avg_size) +
                " is not a power of two of at least 256");
  if (!(min_size < avg_size && avg_size < max_size))
    return fail("the chunk sizes " + std::to_string(min_size) + ", " + std::to_string(avg_size) +
                " and " + std::to_string(max_size) +
                " do not grow from the smallest to the largest");
  return {};
}

std::size_t chunk_length(std::span<const std::byte> data,
                         const ChunkParameters& parameters) noexcept {
  std::size_t end = data.size();
  if (end <= parameters.min_size)
    return end;
  end = std::min<std::size_t>(end, parameters.max_size);
  const std::size_t normal = std::min<std::size_t>(end, parameters.avg_size);
  const auto bits = static_cast<unsigned>(std::countr_zero(parameters.avg_size));
  const std::uint64_t strict_mask = top_bits(bits + kNormalisation);
  const std::uint64_t loose_mask = top_bits(bits - kNormalisation);
  std::uint64_t hash = 0;
  std::size_t i = parameters.min_size;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[std::to_integer<std::uint8_t>(data[i])];
    if ((hash & strict_mask) == 0)
      return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[std::to_integer<std::uint8_t>(data[i])];
    if ((hash & loose_mask) == 0)
      return i + 1;
  }
  return end;
}

Chunker::Chunker(const ChunkParameters& parameters, ChunkSink on_chunk)
    : m_on_chunk(std::move(on_chunk)) {
  m_index.parameters = parameters;
  m_pending.reserve(std::size_t{parameters.max_size} * 2);
}

void Chunker::update(std::span<const std::byte> data) {
  const std::size_t max_size = m_index.parameters.max_size;
  while (!data.empty()) {
    // Fill up to two chunks' worth, so that the buffer never grows past its reserve
    // and each cut moves at most one chunk's bytes to the front.
    const std::size_t room = 2 * max_size - m_pending.size();
    const std::size_t take = std::min(room, data.size());
    m_pending.insert(m_pending.end(), data.begin(),
                     data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    m_index.file_size += take;
    if (m_pending.size() == 2 * max_size)
      cut(false);
  }
}

ChunkIndex Chunker::finish() {
  cut(true);
  return std::move(m_index);
}

void Chunker::cut(bool at_end) {
  const std::size_t max_size = m_index.parameters.max_size;
  const std::span<const std::byte> pending(m_pending);
  std::size_t start = 0;
  while (start < pending.size() && (at_end || pending.size() - start >= max_size)) {
    const std::span<const std::byte> chunk =
        pending.subspan(start, chunk_length(pending.subspan(start), m_index.parameters));
    m_index.chunks.push_back({static_cast<std::uint32_t>(chunk.size()),
                              digest_prefix<kChunkDigestSize>(m_sha256, chunk)});
    if (m_on_chunk)
      m_on_chunk(chunk);
    start += chunk.size();
  }
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(start));
}

} // namespace ostravel
