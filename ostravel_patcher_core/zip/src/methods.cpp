/*
 * Turns one entry's compressed bytes into plain bytes through zlib, bzip2, liblzma, Zstandard, the
 * in-house Deflate64 decoder or a plain copy. The library-backed decoders share one loop, which
 * hands a step the unread input and the free part of the output buffer and then acts on the counts
 * the step returns. Deflate, Deflate64 and Zstandard states stay in the DecoderCache between
 * entries, while bzip2 and LZMA states are built and freed within one call. Since the cached
 * states change as they decode, a cache can serve just one entry at a time.
 */
#include "methods.hpp"

#include "inflate64.hpp"

#include <algorithm>
#include <array>
#include <bzlib.h>
#include <limits>
#include <lzma.h>
#include <string>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace ostravel::zip::detail {
namespace {

// What one call of a decoder did.
struct Step {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool ended = false;          // the stream is complete
  bool frame_complete = false; // complete unless more input follows (Zstandard frames)
};

// Feeds the decoder step `step(input, free output)` until the stream ends, passing
// the output on in whole buffers. Every round either uses input, which is finite,
// or produces output, which `out` caps at the entry's recorded size; a round that
// does neither ends the entry with an error, so the loop always ends.
template <class StepFn>
Result<void> drive(InputStream& in, OutputStream& out, std::span<std::uint8_t> buffer,
                   StepFn&& step) {
  std::size_t used = 0;
  for (;;) {
    OSTRAVEL_TRY_ASSIGN(const auto input, in.available());
    // The step also runs on empty input, because a decoder may still hold output that found no
    // room in the round before.
    OSTRAVEL_TRY_ASSIGN(const auto done, step(input, buffer.subspan(used)));
    in.consume(done.consumed);
    used += done.produced;
    // Whether input is left is known only after consume(). If some is, a finished Zstandard frame
    // does not end the entry and the next round starts on the following frame.
    const bool ended = done.ended || (done.frame_complete && in.at_end());
    // A full buffer has to be emptied before the next round, or the step would get no room to
    // write. A partly filled one goes out only when the stream ends.
    if (used == buffer.size() || (ended && used > 0)) {
      OSTRAVEL_TRY(out.write(buffer.first(used)));
      used = 0;
    }
    if (ended)
      return {};
    // The step had free room here, since a full buffer is flushed in the round that fills it.
    // Without input the entry's data ran out before the stream's end; with input the decoder could
    // not go on.
    if (done.consumed == 0 && done.produced == 0) {
      if (input.empty())
        return fail(entry_error(out.name(), "the compressed data ends early"));
      return fail(entry_error(out.name(), "the compressed data is corrupt"));
    }
  }
}

Error corrupt(const OutputStream& out, const std::string& detail) {
  return entry_error(out.name(), "the compressed data is corrupt (" + detail + ")");
}

Error too_big_window(const OutputStream& out, std::uint64_t limit) {
  // The shift turns bytes into whole MiB: a limit of 1 << 27 is printed as 128.
  return entry_error(out.name(), "decompressing it needs more than " + std::to_string(limit >> 20) +
                                     " MiB of memory");
}

} // namespace

// Each decoder is set up by the first entry that needs it and lives as long as the cache.
struct DecoderCache::Impl {
  // zlib's internal state points back to this struct, so it must not move; Impl sits on the heap
  // and keeps its address.
  z_stream zlib{};
  // Set once inflateInit2 has succeeded. It chooses between a full start and a reset, and tells
  // the destructor whether inflateEnd is due.
  bool zlib_ready = false;
  ZSTD_DCtx* zstd = nullptr;
  std::unique_ptr<Inflate64> deflate64;

  ~Impl() {
    if (zlib_ready)
      inflateEnd(&zlib);
    // ZSTD_freeDCtx accepts null, so an unused context needs no test.
    ZSTD_freeDCtx(zstd);
  }
};

DecoderCache::DecoderCache() : impl(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
DecoderCache::~DecoderCache() = default;

// Writes straight from the input stream's buffer. The next available() may refill that buffer and
// overwrite the span, so each block is written before the loop comes round.
Result<void> copy_stored(InputStream& in, OutputStream& out) {
  for (;;) {
    OSTRAVEL_TRY_ASSIGN(const auto input, in.available());
    if (input.empty())
      return {};
    OSTRAVEL_TRY(out.write(input));
    in.consume(input.size());
  }
}

Result<void> inflate(InputStream& in, OutputStream& out, std::span<std::uint8_t> buffer,
                     DecoderCache& cache) {
  z_stream& zs = cache.impl->zlib;
  // Later entries only reset the stream, which keeps zlib's allocations and drops whatever state
  // the previous entry left, even one that failed halfway.
  if (!cache.impl->zlib_ready) {
    // Negative window bits select raw Deflate, without the zlib header and checksum that ZIP
    // entries do not have.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
      return fail(entry_error(out.name(), "the Deflate decoder cannot start"));
    cache.impl->zlib_ready = true;
  } else if (inflateReset(&zs) != Z_OK) {
    return fail(entry_error(out.name(), "the Deflate decoder cannot start"));
  }
  return drive(
      in, out, buffer,
      [&](std::span<const std::uint8_t> input, std::span<std::uint8_t> output) -> Result<Step> {
        // zlib declares next_in without const unless told otherwise, but inflate only reads
        // through it.
        zs.next_in = const_cast<Bytef*>(input.data());
        zs.avail_in = static_cast<uInt>(input.size());
        zs.next_out = output.data();
        zs.avail_out = static_cast<uInt>(output.size());
        const int rc = ::inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that this call made no progress. It is passed on as zero counts,
        // and drive decides whether data is missing or corrupt.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
          return fail(corrupt(out, zs.msg != nullptr ? zs.msg : "Deflate error"));
        // zlib counts the avail fields down, so the differences are what was used: 1000 bytes
        // offered and 200 left gives 800 consumed.
        return Step{input.size() - zs.avail_in, output.size() - zs.avail_out, rc == Z_STREAM_END};
      });
}

Result<void> inflate64(InputStream& in, OutputStream& out, DecoderCache& cache) {
  // Built on first use, since a decoding table alone takes 64 KiB (2^15 entries of 2 bytes).
  if (!cache.impl->deflate64)
    cache.impl->deflate64 = std::make_unique<Inflate64>();
  return cache.impl->deflate64->run(in, out);
}

Result<void> decode_bzip2(InputStream& in, OutputStream& out, std::span<std::uint8_t> buffer) {
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
    return fail(entry_error(out.name(), "the bzip2 decoder cannot start"));
  // Frees the decoder on each way out below, errors from drive included. It is declared after the
  // start check, so a failed start is not ended.
  struct End {
    bz_stream& bz;
    ~End() { BZ2_bzDecompressEnd(&bz); }
  } end{bz};
  return drive(
      in, out, buffer,
      [&](std::span<const std::uint8_t> input, std::span<std::uint8_t> output) -> Result<Step> {
        bz.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
        bz.avail_in = static_cast<unsigned>(input.size());
        bz.next_out = reinterpret_cast<char*>(output.data());
        bz.avail_out = static_cast<unsigned>(output.size());
        const int rc = BZ2_bzDecompress(&bz);
        // bzip2 reports BZ_OK even when it cannot move on, so a stalled stream shows up in drive
        // as zero counts and not as an error code.
        if (rc != BZ_OK && rc != BZ_STREAM_END)
          return fail(corrupt(out, "bzip2 error " + std::to_string(rc)));
        return Step{input.size() - bz.avail_in, output.size() - bz.avail_out, rc == BZ_STREAM_END};
      });
}

namespace {

// Ties lzma_end to the scope, so an early return frees the decoder too; a stream that was never
// started is also accepted. Copying is deleted because two owners would free the same state.
struct LzmaStream {
  lzma_stream strm = LZMA_STREAM_INIT;
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&strm); }
};

std::string lzma_message(lzma_ret rc) {
  switch (rc) {
  case LZMA_FORMAT_ERROR:
    return "not an XZ stream";
  case LZMA_OPTIONS_ERROR:
    return "unsupported options";
  case LZMA_DATA_ERROR:
    return "data error";
  case LZMA_UNSUPPORTED_CHECK:
    return "unsupported integrity check";
  default:
    return "LZMA error " + std::to_string(static_cast<int>(rc));
  }
}

Result<void> drive_lzma(InputStream& in, OutputStream& out, std::span<std::uint8_t> buffer,
                        lzma_stream& strm) {
  return drive(
      in, out, buffer,
      [&](std::span<const std::uint8_t> input, std::span<std::uint8_t> output) -> Result<Step> {
        strm.next_in = input.data();
        strm.avail_in = input.size();
        strm.next_out = output.data();
        strm.avail_out = output.size();
        const lzma_ret rc = lzma_code(&strm, LZMA_RUN);
        // The memory limit is set for XZ only, whose dictionary size is not known until a block
        // header has been read, so it is reported here and not when the decoder starts.
        if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR)
          return fail(too_big_window(out, kMaxLzmaDictionaryBytes));
        if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR)
          return fail(corrupt(out, lzma_message(rc)));
        return Step{input.size() - strm.avail_in, output.size() - strm.avail_out,
                    rc == LZMA_STREAM_END};
      });
}

} // namespace

// ZIP puts its own short header before raw LZMA data. The filter options are therefore built by
// hand, and the size is passed in because that header does not carry it.
Result<void> decode_lzma(InputStream& in, OutputStream& out, std::span<std::uint8_t> buffer,
                         bool end_marker, std::uint64_t uncompressed_size) {
  // The ZIP LZMA header: version (2 bytes), properties size (2), properties (5).
  std::array<std::uint8_t, 9> header{};
  std::size_t have = 0;
  // The header may be split between two refills of the input, so it is gathered piecewise; `have`
  // is both the count and the next position to fill.
  while (have < header.size()) {
    OSTRAVEL_TRY_ASSIGN(const auto input, in.available());
    if (input.empty())
      return fail(entry_error(out.name(), "the compressed data ends early"));
    const std::size_t take = std::min(input.size(), header.size() - have);
    std::copy_n(input.begin(), take, header.begin() + static_cast<std::ptrdiff_t>(have));
    in.consume(take);
    have += take;
  }
  // Little-endian: bytes 05 00 give 5. The version in the first two bytes is not looked at.
  if ((header[2] | header[3] << 8) != 5)
    return fail(corrupt(out, "unsupported LZMA properties size"));
  unsigned properties = header[4];
  // The byte packs (pb * 5 + lp) * 9 + lc, so 224 is the highest valid value. For 93: lc = 93 % 9
  // = 3, then 93 / 9 = 10, lp = 10 % 5 = 0 and pb = 10 / 5 = 2.
  if (properties >= 9 * 5 * 5)
    return fail(corrupt(out, "invalid LZMA properties"));
  lzma_options_lzma options{};
  options.lc = properties % 9;
  properties /= 9;
  options.lp = properties % 5;
  options.pb = properties / 5;
  const std::uint32_t dictionary =
      static_cast<std::uint32_t>(header[5]) | static_cast<std::uint32_t>(header[6]) << 8 |
      static_cast<std::uint32_t>(header[7]) << 16 | static_cast<std::uint32_t>(header[8]) << 24;
  // Matches never reach further back than the entry's own output, so a dictionary
  // larger than the entry is never needed.
  const std::uint64_t needed = std::max<std::uint64_t>(
      std::min<std::uint64_t>(dictionary, uncompressed_size), LZMA_DICT_SIZE_MIN);
  // Tested after the clamp, so a 1 GiB dictionary declared for a 1 MiB entry counts as 1 MiB.
  if (needed > kMaxLzmaDictionaryBytes)
    return fail(too_big_window(out, kMaxLzmaDictionaryBytes));
  options.dict_size = static_cast<std::uint32_t>(needed);
  // The size is given in both cases; the flag additionally allows an end marker, which liblzma
  // would otherwise treat as an error.
  options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  options.ext_size_low = static_cast<std::uint32_t>(uncompressed_size);
  options.ext_size_high = static_cast<std::uint32_t>(uncompressed_size >> 32);
  // To liblzma a size of all ones means "unknown", so it cannot be passed on as a real size.
  if (uncompressed_size == std::numeric_limits<std::uint64_t>::max())
    return fail(corrupt(out, "invalid LZMA size"));

  LzmaStream stream;
  // liblzma finds the end of the filter chain by the LZMA_VLI_UNKNOWN entry.
  const std::array<lzma_filter, 2> filters = {lzma_filter{LZMA_FILTER_LZMA1EXT, &options},
                                              lzma_filter{LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret rc = lzma_raw_decoder(&stream.strm, filters.data());
  if (rc == LZMA_MEM_ERROR)
    return fail(too_big_window(out, kMaxLzmaDictionaryBytes));
  if (rc != LZMA_OK)
    return fail(corrupt(out, lzma_message(rc)));
  return drive_lzma(in, out, buffer, stream.strm);
}

Result<void> decode_xz(InputStream& in, OutputStream& out, std::span<std::uint8_t> buffer) {
  LzmaStream stream;
  // The dictionary plus the decoder's own state (under 1 MiB).
  const lzma_ret rc = lzma_stream_decoder(&stream.strm, kMaxLzmaDictionaryBytes + (1U << 20), 0);
  if (rc != LZMA_OK)
    return fail(entry_error(out.name(), "the XZ decoder cannot start"));
  return drive_lzma(in, out, buffer, stream.strm);
}

Result<void> decode_zstd(InputStream& in, OutputStream& out, std::span<std::uint8_t> buffer,
                         DecoderCache& cache) {
  // A reference to the cached pointer, so a context created below stays for later entries.
  ZSTD_DCtx*& ctx = cache.impl->zstd;
  if (ctx == nullptr) {
    ctx = ZSTD_createDCtx();
    if (ctx == nullptr)
      return fail(entry_error(out.name(), "the Zstandard decoder cannot start"));
    // 2^27 = kMaxZstdWindowBytes.
    static_assert(kMaxZstdWindowBytes == 1ULL << 27);
    ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, 27);
  }
  // Drops what an earlier entry may have left half decoded; the session-only reset keeps the
  // window limit, which is why that is set just once.
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  bool started = false;
  return drive(
      in, out, buffer,
      [&](std::span<const std::uint8_t> input, std::span<std::uint8_t> output) -> Result<Step> {
        ZSTD_inBuffer zin{input.data(), input.size(), 0};
        ZSTD_outBuffer zout{output.data(), output.size(), 0};
        const std::size_t rc = ZSTD_decompressStream(ctx, &zout, &zin);
        if (ZSTD_isError(rc) != 0U) {
          if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
            return fail(too_big_window(out, kMaxZstdWindowBytes));
          return fail(corrupt(out, ZSTD_getErrorName(rc)));
        }
        // A result of 0 counts only after some input was taken. An entry without compressed bytes
        // thus cannot pass for a finished frame, and drive reports that its data ends early.
        started = started || zin.pos > 0;
        // 0: a frame is complete and flushed; the entry ends unless another follows.
        return Step{zin.pos, zout.pos, false, rc == 0 && started};
      });
}

} // namespace ostravel::zip::detail
