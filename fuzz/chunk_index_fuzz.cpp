// Fuzz target: the chunk index reader on arbitrary bytes, with the promises it makes:
// an index it takes has lengths within its sizes that add up to its file's size, and
// writing it again gives back the very bytes it was read from.
#include "ostravel/chunk_index.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto index = ostravel::parse_chunk_index(bytes);
  if (!index)
    return 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < index->chunks.size(); ++i) {
    const std::uint32_t length = index->chunks[i].length;
    if (length == 0 || length > index->parameters.max_size ||
        (i + 1 < index->chunks.size() && length < index->parameters.min_size))
      std::abort();
    total += length;
  }
  if (total != index->file_size || ostravel::chunk_index_bytes(*index) != bytes)
    std::abort();
  return 0;
}
