/*
 * Turns a chunk index into its binary form and back. Both directions share one layout: a fixed
 * header with magic, version, chunk sizes, file size and chunk count, then a record of varying
 * length for each chunk. The writer checks nothing and cannot report an error; the reader checks
 * the header before it sizes the chunk list, then walks the records with a single cursor. It
 * accepts them only if their lengths add up to the file size and the last one ends the input.
 */
#include "ostravel/chunk_index.hpp"

#include <cstring>

namespace ostravel {
namespace {

// A chunk's record: its length as an unsigned LEB128 number (one to four bytes for the
// largest chunk size), then its digest.
constexpr std::size_t kLargestLengthBytes = 4;
constexpr std::size_t kSmallestRecordSize = 1 + kChunkDigestSize;

// Writes the lowest byte first whatever the host's byte order, and drops anything above `bytes`
// bytes: 0x0102 in four bytes becomes 02 01 00 00.
void put_le(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Checks no bounds: the caller must know that `offset + bytes` lies within `in`. The cast to
// unsigned char keeps a byte of 0x80 or more from sign-extending over the higher ones.
std::uint64_t get_le(std::string_view in, std::size_t offset, std::size_t bytes) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(in[offset + i])} << (8 * i);
  return value;
}

std::string chunk_name(std::size_t index) {
  return "chunk " + std::to_string(index);
}

} // namespace

std::string chunk_index_bytes(const ChunkIndex& index) {
  std::string out;
  out.reserve(kChunkIndexHeaderSize + index.chunks.size() * (kSmallestRecordSize + 2));
  // The parser reads these fields at fixed offsets (version 8, sizes 12, 16 and 20, file size 24,
  // count 32), so order and widths must change in both places.
  out += kChunkIndexMagic;
  put_le(out, kChunkIndexVersion, 4);
  put_le(out, index.parameters.min_size, 4);
  put_le(out, index.parameters.avg_size, 4);
  put_le(out, index.parameters.max_size, 4);
  put_le(out, index.file_size, 8);
  put_le(out, index.chunks.size(), 8);
  for (const Chunk& chunk : index.chunks) {
    // Seven bits go into each byte, lowest first, and a set top bit says that more follow: 300 is
    // written as AC 02.
    std::uint32_t length = chunk.length;
    while (length >= 0x80) {
      out += static_cast<char>((length & 0x7F) | 0x80);
      length >>= 7;
    }
    out += static_cast<char>(length);
    out.append(reinterpret_cast<const char*>(chunk.digest.data()), chunk.digest.size());
  }
  return out;
}

Result<ChunkIndex> parse_chunk_index(std::string_view bytes) {
  if (bytes.size() < kChunkIndexHeaderSize)
    return fail("the index ends inside its header (" + std::to_string(bytes.size()) + " of " +
                std::to_string(kChunkIndexHeaderSize) + " bytes)");
  if (!bytes.starts_with(kChunkIndexMagic))
    return fail("not a chunk index (its first bytes are not \"OSTCHUNK\")");
  const std::uint64_t version = get_le(bytes, 8, 4);
  if (version != kChunkIndexVersion)
    return fail("the index is of version " + std::to_string(version) + ", not " +
                std::to_string(kChunkIndexVersion));
  ChunkIndex index;
  index.parameters = {static_cast<std::uint32_t>(get_le(bytes, 12, 4)),
                      static_cast<std::uint32_t>(get_le(bytes, 16, 4)),
                      static_cast<std::uint32_t>(get_le(bytes, 20, 4))};
  if (auto usable = check_chunk_parameters(index.parameters); !usable)
    return fail(Error::wrap("the index's chunk sizes cannot be used", std::move(usable).error()));
  index.file_size = get_le(bytes, 24, 8);
  const std::uint64_t count = get_le(bytes, 32, 8);
  // Bounds the count by the bytes really present, so that a false count cannot make the resize
  // below allocate far more than the input justifies.
  const std::size_t room = (bytes.size() - kChunkIndexHeaderSize) / kSmallestRecordSize;
  if (count > room)
    return fail("the index lists " + std::to_string(count) + " chunks but has room for " +
                std::to_string(room));
  if (count == 0 && index.file_size != 0)
    return fail("the index lists no chunk for a file of " + std::to_string(index.file_size) +
                " bytes");
  if (count != 0 && index.file_size == 0)
    return fail("the index lists chunks for an empty file");
  index.chunks.resize(static_cast<std::size_t>(count));

  const std::uint32_t min_size = index.parameters.min_size;
  const std::uint32_t max_size = index.parameters.max_size;
  std::size_t at = kChunkIndexHeaderSize;
  std::uint64_t covered = 0;
  for (std::size_t n = 0; n < index.chunks.size(); ++n) {
    std::uint64_t length = 0;
    for (std::size_t shift = 0;; shift += 7) {
      if (at == bytes.size())
        return fail("the index ends inside the record of " + chunk_name(n));
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      // The fourth byte must end the number, so a length stays below 2^28 and the shift never
      // passes 21.
      if (shift == 7 * (kLargestLengthBytes - 1) && byte >= 0x80)
        return fail("the length of " + chunk_name(n) + " takes more than " +
                    std::to_string(kLargestLengthBytes) + " bytes");
      // Keeps one spelling for each length: 85 00 would be a second way to write 5. A lone zero
      // byte passes here and is refused below as an empty chunk.
      if (shift != 0 && byte == 0)
        return fail("the length of " + chunk_name(n) + " has a needless zero byte");
      length |= std::uint64_t{byte & 0x7FU} << shift;
      if (byte < 0x80)
        break;
    }
    if (length == 0)
      return fail(chunk_name(n) + " is empty");
    if (length > max_size)
      return fail(chunk_name(n) + " is " + std::to_string(length) +
                  " bytes long, longer than the largest chunk size " + std::to_string(max_size));
    // Only the last chunk may be shorter than the minimum, since there the file simply ends.
    if (length < min_size && n + 1 != index.chunks.size())
      return fail(chunk_name(n) + " is " + std::to_string(length) +
                  " bytes long, shorter than the smallest chunk size " + std::to_string(min_size));
    // `covered` never exceeds the file size, so this subtraction cannot wrap, whereas adding first
    // could overflow.
    if (length > index.file_size - covered)
      return fail("the chunks up to " + chunk_name(n) + " are longer than the file's " +
                  std::to_string(index.file_size) + " bytes");
    covered += length;
    if (bytes.size() - at < kChunkDigestSize)
      return fail("the index ends inside the record of " + chunk_name(n));
    index.chunks[n].length = static_cast<std::uint32_t>(length);
    std::memcpy(index.chunks[n].digest.data(), bytes.data() + at, kChunkDigestSize);
    at += kChunkDigestSize;
  }
  if (covered != index.file_size)
    return fail("the chunks cover " + std::to_string(covered) + " of the file's " +
                std::to_string(index.file_size) + " bytes");
  if (at != bytes.size())
    return fail("the index has " + std::to_string(bytes.size() - at) +
                " bytes after its last chunk");
  return index;
}

} // namespace ostravel
