/*
 * Builds ZIP archives in two steps, so that the archive itself can be written front to back
 * without seeking. First each source file is run through a compressor into a temporary file, which
 * yields its CRC, its sizes and the choice between compressed and stored data. Then the archive
 * writer takes the finished entries, writes a header and the data for each, and ends with the
 * central directory and the end records. Because sizes and CRC are known before a header is
 * written, no header has to be patched afterwards. The SHA-256 of the archive is computed over the
 * same bytes as they go out.
 */
#include "zip_writer.hpp"

#include "file_io.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/zip/format.hpp"

#include <array>
#include <bzlib.h>
#include <climits>
#include <cstring>
#include <limits>
#include <lzma.h>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace ostravel::publish {

namespace {

using zip::kCentralHeaderSignature;
using zip::kEndSignature;
using zip::kLocalHeaderSignature;
using zip::kUtf8NameFlag;
using zip::kZip64EndSignature;
using zip::kZip64ExtraId;
using zip::kZip64LocatorSignature;
// In a 32-bit header field this value means "look in the ZIP64 record", so a real value equal to
// it must move to ZIP64 too; that is why the tests against it use >=.
constexpr std::uint32_t kMax32 = 0xffffffff;
// Plays the same role for the 16-bit entry count, and is also the longest name a header can
// describe.
constexpr std::uint16_t kMax16 = 0xffff;
// 1980-01-01 00:00:00, the earliest time a ZIP header can hold.
constexpr std::uint16_t kFixedDosTime = 0;
// DOS dates hold the year since 1980 from bit 9, the month from bit 5 and the day in the low bits:
// year 0, month 1, day 1 gives 33. A constant date keeps file times out of the archive bytes.
constexpr std::uint16_t kFixedDosDate = (1 << 5) | 1;
// "Made by" Unix, format version 6.3, so that the mode bits in the external
// attributes mean something to readers that apply them.
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 63;
// Size of each compressor's output buffer, and the most the archive writer gathers before it
// writes.
constexpr std::size_t kOutBlockSize = std::size_t{256} << 10;

// Collects header fields in the little-endian order ZIP requires, whatever the byte order of the
// machine.
class ByteWriter {
public:
  void u16(std::uint16_t value) {
    m_bytes.push_back(static_cast<char>(value & 0xff));
    m_bytes.push_back(static_cast<char>(value >> 8));
  }
  // The low half goes first, so 0x12345678 comes out as the bytes 78 56 34 12.
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value & 0xffff));
    u16(static_cast<std::uint16_t>(value >> 16));
  }
  void u64(std::uint64_t value) {
    u32(static_cast<std::uint32_t>(value & kMax32));
    u32(static_cast<std::uint32_t>(value >> 32));
  }
  void text(std::string_view value) { m_bytes.append(value); }
  [[nodiscard]] const std::string& bytes() const noexcept { return m_bytes; }
  void clear() { m_bytes.clear(); }

private:
  std::string m_bytes;
};

// Gives the lowest format version a reader must support, which goes into both the local and the
// central header.
std::uint16_t version_needed(ZipMethod method, bool zip64) {
  std::uint16_t version = 20; // 2.0: folders and Deflate; stored files are written with it too
  if (method == ZipMethod::Bzip2)
    version = 46;
  if (method == ZipMethod::Xz || method == ZipMethod::Zstd)
    version = 63;
  // ZIP64 only raises the version: Deflate goes from 20 to 45, while Bzip2 stays at 46 and Xz and
  // Zstd at 63.
  if (zip64 && version < 45)
    version = 45;
  return version;
}

// Plain ASCII names need no flag; a single byte from 0x80 up makes the header declare the name as
// UTF-8.
bool needs_utf8_flag(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80)
      return true;
  return false;
}

// Drops the high bits silently, so the value must have been checked against kMax16 before.
std::uint16_t narrow16(std::size_t value) {
  return static_cast<std::uint16_t>(value);
}

// The compressors behind one interface: feed input, collect output in blocks.
class Encoder {
public:
  virtual ~Encoder() = default;
  // Consumes all of `input` (or, when `finish`, ends the stream), handing every
  // produced block to `sink`.
  virtual Result<void> run(std::span<const std::byte> input, bool finish, os::FileWriter& sink) = 0;
};

Error compressor_error(std::string_view library, long code) {
  return Error("Compression failed (" + std::string(library) + " error " + std::to_string(code) +
               ")");
}

// The negative window size asks zlib for a raw Deflate stream without its own header and checksum,
// which is the form ZIP stores.
class DeflateEncoder final : public Encoder {
public:
  DeflateEncoder() {
    // A constructor cannot return a Result, so a failed setup is thrown; errors during compression
    // come back from run().
    if (deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~DeflateEncoder() override { deflateEnd(&m_stream); }

  Result<void> run(std::span<const std::byte> input, bool finish, os::FileWriter& sink) override {
    // zlib's input pointer may be declared non-const, but deflate() does not write through it, so
    // the cast leaves the caller's data untouched.
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
    m_stream.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      m_stream.next_out = reinterpret_cast<Bytef*>(m_out.data());
      m_stream.avail_out = static_cast<uInt>(m_out.size());
      int code = deflate(&m_stream, finish ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is let through on purpose: it only says that a call could make no progress,
      // which happens when the previous call filled the buffer exactly and nothing was left.
      if (code == Z_STREAM_ERROR)
        return fail(compressor_error("zlib", code));
      OSTRAVEL_TRY(sink.write(std::span(m_out.data(), m_out.size() - m_stream.avail_out)));
      // A full output buffer can mean that zlib holds more output, so without `finish` the loop
      // goes on until all input is taken and room is left over. With `finish` only Z_STREAM_END
      // proves that the stream is complete.
      if (finish ? code == Z_STREAM_END : m_stream.avail_in == 0 && m_stream.avail_out != 0)
        return {};
    }
  }

private:
  z_stream m_stream{};
  std::vector<std::byte> m_out = std::vector<std::byte>(kOutBlockSize);
};

class Bzip2Encoder final : public Encoder {
public:
  Bzip2Encoder() {
    if (BZ2_bzCompressInit(&m_stream, 9, 0, 0) != BZ_OK)
      throw std::bad_alloc();
  }
  ~Bzip2Encoder() override { BZ2_bzCompressEnd(&m_stream); }

  Result<void> run(std::span<const std::byte> input, bool finish, os::FileWriter& sink) override {
    m_stream.next_in = reinterpret_cast<char*>(const_cast<std::byte*>(input.data()));
    m_stream.avail_in = static_cast<unsigned int>(input.size());
    for (;;) {
      m_stream.next_out = reinterpret_cast<char*>(m_out.data());
      m_stream.avail_out = static_cast<unsigned int>(m_out.size());
      int code = BZ2_bzCompress(&m_stream, finish ? BZ_FINISH : BZ_RUN);
      if (code < 0)
        return fail(compressor_error("bzip2", code));
      OSTRAVEL_TRY(sink.write(std::span(m_out.data(), m_out.size() - m_stream.avail_out)));
      // Unlike the Deflate loop this one stops as soon as the input is used up, even with a full
      // output buffer: BZ_RUN without input and without pending output is an error. Output still
      // held inside the library comes out in a later call, at the latest when finishing.
      if (finish ? code == BZ_STREAM_END : m_stream.avail_in == 0)
        return {};
    }
  }

private:
  bz_stream m_stream{};
  std::vector<std::byte> m_out = std::vector<std::byte>(kOutBlockSize);
};

class XzEncoder final : public Encoder {
public:
  XzEncoder() {
    // Produces a complete .xz stream at preset 6 with its own CRC64, in addition to the CRC-32
    // that the ZIP headers carry.
    if (lzma_easy_encoder(&m_stream, 6, LZMA_CHECK_CRC64) != LZMA_OK)
      throw std::bad_alloc();
  }
  ~XzEncoder() override { lzma_end(&m_stream); }

  Result<void> run(std::span<const std::byte> input, bool finish, os::FileWriter& sink) override {
    m_stream.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    m_stream.avail_in = input.size();
    for (;;) {
      m_stream.next_out = reinterpret_cast<std::uint8_t*>(m_out.data());
      m_stream.avail_out = m_out.size();
      lzma_ret code = lzma_code(&m_stream, finish ? LZMA_FINISH : LZMA_RUN);
      // Any other code ends the run, LZMA_BUF_ERROR included, so the loop must not keep calling
      // once the input is used up.
      if (code != LZMA_OK && code != LZMA_STREAM_END)
        return fail(compressor_error("xz", static_cast<long>(code)));
      OSTRAVEL_TRY(sink.write(std::span(m_out.data(), m_out.size() - m_stream.avail_out)));
      if (finish ? code == LZMA_STREAM_END : m_stream.avail_in == 0)
        return {};
    }
  }

private:
  lzma_stream m_stream = LZMA_STREAM_INIT;
  std::vector<std::byte> m_out = std::vector<std::byte>(kOutBlockSize);
};

class ZstdEncoder final : public Encoder {
public:
  ZstdEncoder() : m_context(ZSTD_createCCtx()) {
    if (m_context == nullptr)
      throw std::bad_alloc();
    ZSTD_CCtx_setParameter(m_context, ZSTD_c_compressionLevel, 9);
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(m_context); }

  Result<void> run(std::span<const std::byte> input, bool finish, os::FileWriter& sink) override {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{m_out.data(), m_out.size(), 0};
      // The return value is an error code or, with ZSTD_e_end, the number of bytes still to be
      // flushed; the frame is complete only at 0. While continuing, it is enough that all input
      // was consumed, as the context keeps the rest.
      std::size_t remaining =
          ZSTD_compressStream2(m_context, &out, &in, finish ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(remaining) != 0)
        return fail(
            Error("Compression failed (zstd: " + std::string(ZSTD_getErrorName(remaining)) + ")"));
      OSTRAVEL_TRY(sink.write(std::span(m_out.data(), out.pos)));
      if (finish ? remaining == 0 : in.pos == in.size)
        return {};
    }
  }

private:
  ZSTD_CCtx* m_context;
  std::vector<std::byte> m_out = std::vector<std::byte>(kOutBlockSize);
};

// Returns null for Store, which the caller takes as "no temporary file, use the source as it is".
std::unique_ptr<Encoder> make_encoder(ZipMethod method) {
  switch (method) {
  case ZipMethod::Deflate:
    return std::make_unique<DeflateEncoder>();
  case ZipMethod::Bzip2:
    return std::make_unique<Bzip2Encoder>();
  case ZipMethod::Xz:
    return std::make_unique<XzEncoder>();
  case ZipMethod::Zstd:
    return std::make_unique<ZstdEncoder>();
  case ZipMethod::Store:
    break;
  }
  return nullptr;
}

// Continues a running CRC-32: pass the previous result back in for the next block, starting from
// 0.
std::uint32_t update_crc(std::uint32_t crc, std::span<const std::byte> data) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

} // namespace

// Compares with the names from zip_method_name, exactly and case-sensitively. A new method must be
// added to this list as well, or its name will not be accepted.
std::optional<ZipMethod> parse_zip_method(std::string_view name) {
  for (ZipMethod method :
       {ZipMethod::Store, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Zstd, ZipMethod::Xz})
    if (zip_method_name(method) == name)
      return method;
  return std::nullopt;
}

std::string_view zip_method_name(ZipMethod method) {
  switch (method) {
  case ZipMethod::Store:
    return "store";
  case ZipMethod::Deflate:
    return "deflate";
  case ZipMethod::Bzip2:
    return "bzip2";
  case ZipMethod::Zstd:
    return "zstd";
  case ZipMethod::Xz:
    return "xz";
  }
  return "unknown";
}

// The name must end in "/", because write_zip_archive recognises a folder by that alone and then
// writes a header without data.
ZipEntry zip_folder_entry(std::string name) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.crc32 = 0;
  return entry;
}

// Reads the source once, computing CRC and size while compressing. The returned entry points at
// either `temp_file` or `source`, so that file must stay in place unchanged until
// write_zip_archive has read it.
Result<ZipEntry> compress_zip_entry(const std::filesystem::path& source, std::string name,
                                    ZipMethod method, const std::filesystem::path& temp_file,
                                    bool executable, const PauseFlag* stop) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.executable = executable;
  OSTRAVEL_TRY_ASSIGN(auto input, open_input(source));
  std::unique_ptr<Encoder> encoder = make_encoder(method);
  std::optional<os::FileWriter> output;
  if (encoder) {
    OSTRAVEL_TRY_ASSIGN(output, os::FileWriter::create(temp_file));
  }
  std::vector<std::byte> buffer(kBlockSize);
  std::uint32_t crc = update_crc(0, {});
  std::uint64_t size = 0;
  OSTRAVEL_TRY(read_blocks(input, source, buffer, [&](std::span<const std::byte> block) {
    // Checked before each block, so a stop takes effect in the middle of a large file too.
    if (auto go_on = check_stop(stop); !go_on)
      return go_on;
    crc = update_crc(crc, block);
    size += block.size();
    return output ? encoder->run(block, false, *output) : Result<void>();
  }));
  // The encoder may still hold data after the last block; without this call the stream would be
  // cut short.
  if (output)
    OSTRAVEL_TRY(encoder->run({}, true, *output));
  entry.crc32 = crc;
  entry.size = size;
  if (output) {
    // Closing comes before the size is asked for, so that everything written is counted.
    OSTRAVEL_TRY(output->close());
    std::error_code ec;
    std::uint64_t compressed = std::filesystem::file_size(temp_file, ec);
    if (ec)
      return fail(Error::from_system("Cannot read " + display_path(temp_file), ec));
    // Compressed data is kept only when it is strictly smaller. An empty file, for instance,
    // deflates to 2 bytes, and 2 < 0 fails, so it is stored with size 0.
    if (compressed < size) {
      entry.method = method;
      entry.compressed_size = compressed;
      entry.data_file = temp_file;
      return entry;
    }
    // The result of the removal is ignored, since the entry refers to the source from here on.
    std::filesystem::remove(temp_file, ec);
  }
  entry.method = ZipMethod::Store;
  entry.compressed_size = size;
  entry.data_file = source;
  return entry;
}

// Writes the entries in the given order, then the directory that lists them in that same order.
// Returns the archive's size and SHA-256, which are final only once every byte has passed through
// emit().
Result<ZipArchiveInfo> write_zip_archive(const std::filesystem::path& archive,
                                         std::span<const ZipEntry> entries,
                                         const ZipWriteOptions& options) {
  OSTRAVEL_TRY_ASSIGN(auto output, os::FileWriter::create(archive));
  Sha256 digest;
  std::uint64_t offset = 0;
  // Headers and small entries are gathered into blocks, so that a package of many
  // small files costs few writes; a whole block of data goes straight through.
  std::vector<std::byte> pending;
  pending.reserve(kOutBlockSize);
  const auto flush = [&]() -> Result<void> {
    OSTRAVEL_TRY(output.write(pending));
    pending.clear();
    return {};
  };
  // All archive bytes must go through here: this keeps digest and `offset` in step with the
  // archive. `offset` counts bytes still waiting in `pending`, so it is the position in the
  // archive, not in what has been written so far.
  auto emit = [&](std::span<const std::byte> data) -> Result<void> {
    digest.update(data);
    offset += data.size();
    // Waiting bytes go out first to keep the order. With 200 KiB pending and 100 KiB arriving, the
    // 200 are written and the 100 wait. A block of 256 KiB or more is never gathered, so `pending`
    // stays within its reserved size.
    if (pending.size() + data.size() > kOutBlockSize)
      OSTRAVEL_TRY(flush());
    if (data.size() >= kOutBlockSize)
      return output.write(data);
    pending.insert(pending.end(), data.begin(), data.end());
    return {};
  };
  auto emit_text = [&](const std::string& text) {
    return emit(std::as_bytes(std::span(text.data(), text.size())));
  };

  std::vector<std::uint64_t> local_offsets;
  local_offsets.reserve(entries.size());
  std::vector<std::byte> buffer(kBlockSize);
  ByteWriter header;
  for (const ZipEntry& entry : entries) {
    if (entry.name.size() > kMax16)
      return fail("Name too long for a ZIP archive: " + entry.name.substr(0, 200) + "...");
    // Taken before the header is emitted, as the central directory must point at the header's
    // first byte.
    local_offsets.push_back(offset);
    bool folder = entry.name.ends_with('/');
    // One large size moves both sizes into the ZIP64 field, because a local header has to carry
    // the two together there.
    bool zip64 = options.force_zip64 || entry.size >= kMax32 || entry.compressed_size >= kMax32;
    std::uint16_t flags = needs_utf8_flag(entry.name) ? kUtf8NameFlag : 0;
    header.clear();
    header.u32(kLocalHeaderSignature);
    header.u16(version_needed(entry.method, zip64));
    header.u16(flags);
    header.u16(static_cast<std::uint16_t>(entry.method));
    header.u16(kFixedDosTime);
    header.u16(kFixedDosDate);
    header.u32(entry.crc32);
    header.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(entry.compressed_size));
    header.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(entry.size));
    header.u16(narrow16(entry.name.size()));
    // 20 bytes: 2 for the id, 2 for the length and 8 for each size. The length field inside counts
    // only the 16 bytes of sizes.
    header.u16(zip64 ? 20 : 0);
    header.text(entry.name);
    if (zip64) {
      header.u16(kZip64ExtraId);
      header.u16(16);
      header.u64(entry.size);
      header.u64(entry.compressed_size);
    }
    OSTRAVEL_TRY(emit_text(header.bytes()));
    if (folder)
      continue;
    OSTRAVEL_TRY_ASSIGN(auto input, open_input(entry.data_file));
    const auto changed = [&] {
      return fail("File changed while it was being published: " + display_path(entry.data_file));
    };
    std::uint64_t copied = 0;
    OSTRAVEL_TRY(read_blocks(input, entry.data_file, buffer,
                             [&](std::span<const std::byte> block) -> Result<void> {
                               copied += block.size();
                               // The header has already announced the size, so surplus bytes are
                               // refused before they reach the archive; the check after the loop
                               // catches a file that became shorter.
                               if (copied > entry.compressed_size)
                                 return changed();
                               return emit(block);
                             }));
    if (copied != entry.compressed_size)
      return changed();
  }

  std::uint64_t central_offset = offset;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    bool folder = entry.name.ends_with('/');
    // Here, unlike in the local header, each value is judged alone, and only those whose 32-bit
    // field holds the marker go into the ZIP64 field.
    bool big_size = options.force_zip64 || entry.size >= kMax32;
    bool big_compressed = options.force_zip64 || entry.compressed_size >= kMax32;
    bool big_offset = options.force_zip64 || local_offsets[i] >= kMax32;
    // A 5 GiB file compressed to 1 GiB at offset 6 GiB needs size and offset, so this is 16, and
    // the extra field takes 20 bytes with its id and length.
    std::uint16_t extra_size = static_cast<std::uint16_t>(
        (big_size ? 8 : 0) + (big_compressed ? 8 : 0) + (big_offset ? 8 : 0));
    bool zip64 = extra_size != 0;
    std::uint32_t mode = folder ? 040755 : entry.executable ? 0100755 : 0100644;
    header.clear();
    header.u32(kCentralHeaderSignature);
    header.u16(kVersionMadeBy);
    header.u16(version_needed(entry.method, zip64));
    header.u16(needs_utf8_flag(entry.name) ? kUtf8NameFlag : 0);
    header.u16(static_cast<std::uint16_t>(entry.method));
    header.u16(kFixedDosTime);
    header.u16(kFixedDosDate);
    header.u32(entry.crc32);
    header.u32(big_compressed ? kMax32 : static_cast<std::uint32_t>(entry.compressed_size));
    header.u32(big_size ? kMax32 : static_cast<std::uint32_t>(entry.size));
    header.u16(narrow16(entry.name.size()));
    header.u16(zip64 ? static_cast<std::uint16_t>(extra_size + 4) : 0);
    header.u16(0); // comment
    header.u16(0); // disk
    header.u16(0); // internal attributes
    // The upper half holds the Unix mode, the lower the DOS attributes, where 0x10 marks a
    // directory. A plain file's 0100644 becomes 0x81a40000, a folder 0x41ed0010.
    header.u32((mode << 16) | (folder ? 0x10u : 0u));
    header.u32(big_offset ? kMax32 : static_cast<std::uint32_t>(local_offsets[i]));
    header.text(entry.name);
    if (zip64) {
      header.u16(kZip64ExtraId);
      header.u16(extra_size);
      // Readers find these values by position, so the order size, compressed size, offset is
      // fixed, and a value may be left out only if its 32-bit field holds the real number.
      if (big_size)
        header.u64(entry.size);
      if (big_compressed)
        header.u64(entry.compressed_size);
      if (big_offset)
        header.u64(local_offsets[i]);
    }
    OSTRAVEL_TRY(emit_text(header.bytes()));
  }
  std::uint64_t central_size = offset - central_offset;
  std::uint64_t count = entries.size();

  header.clear();
  // 65,534 entries still fit the classic end record; 65,535 do not, as that count is the marker
  // itself.
  bool zip64_end =
      options.force_zip64 || count >= kMax16 || central_size >= kMax32 || central_offset >= kMax32;
  if (zip64_end) {
    // The record is the first thing in the cleared `header`, so it will start at the current
    // offset; the locator below needs that position.
    std::uint64_t zip64_end_offset = offset;
    header.u32(kZip64EndSignature);
    // The record's length without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    header.u64(44);
    header.u16(kVersionMadeBy);
    header.u16(45);
    header.u32(0);
    header.u32(0);
    header.u64(count);
    header.u64(count);
    header.u64(central_size);
    header.u64(central_offset);
    header.u32(kZip64LocatorSignature);
    header.u32(0);
    header.u64(zip64_end_offset);
    header.u32(1);
  }
  header.u32(kEndSignature);
  header.u16(0);
  header.u16(0);
  // Once the ZIP64 record exists, all these fields hold the marker, even where the value would
  // fit, and readers take the numbers from that record.
  header.u16(count >= kMax16 || zip64_end ? kMax16 : static_cast<std::uint16_t>(count));
  header.u16(count >= kMax16 || zip64_end ? kMax16 : static_cast<std::uint16_t>(count));
  header.u32(central_size >= kMax32 || zip64_end ? kMax32
                                                 : static_cast<std::uint32_t>(central_size));
  header.u32(central_offset >= kMax32 || zip64_end ? kMax32
                                                   : static_cast<std::uint32_t>(central_offset));
  header.u16(0);
  OSTRAVEL_TRY(emit_text(header.bytes()));
  // The last headers usually still wait in `pending`; they must be written before the file is
  // closed.
  OSTRAVEL_TRY(flush());
  OSTRAVEL_TRY(output.close());
  return ZipArchiveInfo{offset, digest.finish()};
}

} // namespace ostravel::publish
