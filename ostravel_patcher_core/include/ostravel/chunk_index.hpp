// The chunk index: a file's chunks (chunking.hpp) in the compact binary form that
// ostravel-publish writes beside a large file and the patcher fetches, described in
// docs/chunk-index.md.
//
// Pure computation over bytes in memory. Any thread.
#pragma once

#include "ostravel/chunking.hpp"
#include "ostravel/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace ostravel {

// The first bytes of every chunk index, and the size of its fixed header.
inline constexpr std::string_view kChunkIndexMagic = "OSTCHUNK";
inline constexpr std::size_t kChunkIndexHeaderSize = 40;
// The format version this code reads and writes.
inline constexpr std::uint32_t kChunkIndexVersion = 1;

// The index as bytes. `index` must be whole: parameters that pass
// check_chunk_parameters and chunks as a Chunker cuts them.
[[nodiscard]] std::string chunk_index_bytes(const ChunkIndex& index);

// Reads a whole chunk index, which comes from a server: every rule of the format is
// checked (signature, version, parameters, each chunk's length within the sizes, the
// lengths adding up to the file's size, nothing after the last chunk) and memory is
// only taken for chunks that the bytes can hold. Error: the first broken rule, such
// as "chunk 7 is 12 bytes long, shorter than the smallest chunk size 2048".
[[nodiscard]] Result<ChunkIndex> parse_chunk_index(std::string_view bytes);

} // namespace ostravel
