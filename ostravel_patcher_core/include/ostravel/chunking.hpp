// Content-defined chunking: cuts a file into chunks at places chosen by its bytes,
// so that an insertion or a deletion moves only the boundaries near it and the
// chunks after it come out the same as before. A gear rolling hash with FastCDC's
// normalised cut rules; docs/chunk-index.md gives the exact rule, the table of the
// hash and why the default sizes are what they are.
//
// Pure computation: no file, no network, no thread. Any thread, one object each.
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/sha256.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ostravel {

// The sizes that shape the chunks: no chunk is shorter than `min_size` (but a file's
// last), none longer than `max_size`, and their mean is near `avg_size`.
struct ChunkParameters {
  std::uint32_t min_size = 0;
  std::uint32_t avg_size = 0;
  std::uint32_t max_size = 0;

  friend bool operator==(const ChunkParameters&, const ChunkParameters&) = default;
};

// The limits of every chunking: a gear hash needs 64 bytes of window before a cut,
// and a chunker holds one whole chunk.
inline constexpr std::uint32_t kSmallestChunkSize = 64;
inline constexpr std::uint32_t kLargestChunkSize = std::uint32_t{16} << 20;

// What ostravel-publish uses (see docs/chunk-index.md for the measurements).
inline constexpr ChunkParameters kDefaultChunkParameters{2048, 8192, 65536};

// Whether `parameters` can chunk: kSmallestChunkSize <= min_size < avg_size < max_size
// <= kLargestChunkSize, and avg_size a power of two of at least 256. Error: the first
// rule broken, such as "the average chunk size 5000 is not a power of two".
[[nodiscard]] Result<void> check_chunk_parameters(const ChunkParameters& parameters);

// The length of the chunk that starts at `data[0]`. `data` holds the rest of the file,
// or at least `max_size` bytes of it (more are not looked at). `parameters` must pass
// check_chunk_parameters.
[[nodiscard]] std::size_t chunk_length(std::span<const std::byte> data,
                                       const ChunkParameters& parameters) noexcept;

// A chunk's strong digest: the first 16 bytes of the SHA-256 of its bytes.
inline constexpr std::size_t kChunkDigestSize = 16;
using ChunkDigest = std::array<std::byte, kChunkDigestSize>;
// The digest of the chunk `chunk`.
[[nodiscard]] ChunkDigest chunk_digest(std::span<const std::byte> chunk);

// The blocks of a chunk: the chunk cut from its start into blocks of kChunkBlockSize bytes
// (the last one shorter when the length is not a multiple of it), each with a weak
// digest, the first 8 bytes of its SHA-256. A file's block digests, chunk after chunk,
// let the patcher fetch only the blocks that differ inside a chunk that changed; the
// chunk's own digest proves the blocks it puts together.
inline constexpr std::uint32_t kChunkBlockSize = 512;
inline constexpr std::size_t kBlockDigestSize = 8;
using BlockDigest = std::array<std::byte, kBlockDigestSize>;

// How many blocks a chunk of `length` bytes has.
[[nodiscard]] constexpr std::uint64_t blocks_in(std::uint64_t length) noexcept {
  return (length + kChunkBlockSize - 1) / kChunkBlockSize;
}

// Hashes many blocks with one context. Throws std::bad_alloc when OpenSSL cannot set
// one up. One thread at a time.
class BlockHasher {
public:
  [[nodiscard]] BlockDigest digest(std::span<const std::byte> block) noexcept;
  // Appends the digests of every block of `chunk` to `out`.
  void append_digests(std::span<const std::byte> chunk, std::string& out);

private:
  Sha256 m_sha256;
};

// One chunk of a file; its offset is the sum of the lengths before it.
struct Chunk {
  std::uint32_t length = 0;
  ChunkDigest digest{};

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// A file's chunks, as a chunk index holds them (chunk_index.hpp reads and writes it).
struct ChunkIndex {
  ChunkParameters parameters;
  std::uint64_t file_size = 0;
  std::vector<Chunk> chunks; // in file order; their lengths add up to `file_size`

  friend bool operator==(const ChunkIndex&, const ChunkIndex&) = default;
};

// Chunks a stream fed in pieces of any size, as it is read: holds at most one chunk's
// bytes (`max_size`) plus the piece being fed. Throws std::bad_alloc when memory or
// an OpenSSL context cannot be had.
class Chunker {
public:
  // Called with each chunk's bytes as it is cut, in file order.
  using ChunkSink = std::function<void(std::span<const std::byte> chunk)>;

  // `parameters` must pass check_chunk_parameters.
  explicit Chunker(const ChunkParameters& parameters, ChunkSink on_chunk = {});

  void update(std::span<const std::byte> data);
  // Cuts the last chunks and returns the whole stream's index; the chunker is spent.
  [[nodiscard]] ChunkIndex finish();

private:
  // Cuts every chunk that is sure to end within the pending bytes.
  void cut(bool at_end);

  ChunkIndex m_index;
  ChunkSink m_on_chunk;
  Sha256 m_sha256;                  // one context for every chunk's digest
  std::vector<std::byte> m_pending; // the bytes after the last cut
};

} // namespace ostravel
