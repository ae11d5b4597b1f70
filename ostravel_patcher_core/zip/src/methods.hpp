// The compression methods: each decodes one entry's whole stream from `in` into
// `out`, through the reader's fixed output buffer. Errors name the entry.
#pragma once

#include "stream.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace ostravel::zip::detail {

// Decoder states kept from one entry to the next, so that an archive of many
// small files does not set up a decoder per file.
class DecoderCache {
public:
  DecoderCache();
  DecoderCache(const DecoderCache&) = delete;
  DecoderCache& operator=(const DecoderCache&) = delete;
  ~DecoderCache();

  struct Impl;
  std::unique_ptr<Impl> impl;
};

[[nodiscard]] Result<void> copy_stored(InputStream& in, OutputStream& out);
[[nodiscard]] Result<void> inflate(InputStream& in, OutputStream& out,
                                   std::span<std::uint8_t> buffer, DecoderCache& cache);
[[nodiscard]] Result<void> inflate64(InputStream& in, OutputStream& out, DecoderCache& cache);
[[nodiscard]] Result<void> decode_bzip2(InputStream& in, OutputStream& out,
                                        std::span<std::uint8_t> buffer);
// `end_marker`: general-purpose bit 1, the stream ends with an end-of-stream marker.
[[nodiscard]] Result<void> decode_lzma(InputStream& in, OutputStream& out,
                                       std::span<std::uint8_t> buffer, bool end_marker,
                                       std::uint64_t uncompressed_size);
[[nodiscard]] Result<void> decode_xz(InputStream& in, OutputStream& out,
                                     std::span<std::uint8_t> buffer);
[[nodiscard]] Result<void> decode_zstd(InputStream& in, OutputStream& out,
                                       std::span<std::uint8_t> buffer, DecoderCache& cache);

} // namespace ostravel::zip::detail
