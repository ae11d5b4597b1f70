/*
 * Reads a ZIP archive from its end: opening finds the end record, takes the central directory's
 * place from it or from its ZIP64 counterpart, and checks those bounds. next_entry then walks the
 * directory record by record, and extract uses an Entry to find the data behind its local header,
 * choose a decoder and compare size and CRC-32 at the end. The sink receives bytes before these
 * last checks, so its output counts only once extract has succeeded. The calls share one State
 * with buffers, a cached location and decoders, and must not overlap on the same Reader.
 */
#include "ostravel/zip/zip_reader.hpp"

#include "entry_name.hpp"
#include "methods.hpp"
#include "ostravel/utf8.hpp"
#include "ostravel/zip/format.hpp"
#include "source.hpp"
#include "stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace ostravel::zip {
namespace {

// The sizes of the records' fixed parts, signature included; names, extra fields and comments come
// on top.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// The comment length is a 16-bit field, so the end record starts at most 22 + 65535 bytes before
// the end of the file.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kEndMarkerFlag = 1U << 1;

constexpr std::size_t kDirectoryBufferSize = 64 * 1024;
constexpr std::size_t kInputBufferSize = 256 * 1024;
// Decompressed bytes pass through this buffer on their way to the sink. 256 KiB
// stays in a core's cache, so the copy into the file is cheaper than from a
// larger buffer (measured: a quarter less CPU time than with 1 MiB).
constexpr std::size_t kOutputBufferSize = 256 * 1024;

// Built byte by byte, so neither the host's byte order nor alignment matters: 34 12 gives 0x1234.
std::uint16_t le16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) noexcept {
  // Widened before shifting, because a byte promoted to int and shifted by 24 could reach the sign
  // bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Has to agree with the switch in extract, whose default branch takes whatever passes here without
// a case of its own.
bool is_supported_method(std::uint16_t method) noexcept {
  switch (method) {
  case 0:
  case 8:
  case 9:
  case 12:
  case 14:
  case 93:
  case 95:
    return true;
  default:
    return false;
  }
}

} // namespace

struct Reader::State {
  std::unique_ptr<detail::Source> source;
  // The path or "(in memory)", for error messages.
  std::string label;
  std::uint64_t entry_count = 0;
  // Absolute position in the source. It is also the upper bound for entry data in locate.
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_end = 0;

  // Reading the central directory: the next record and a window onto the directory.
  std::uint64_t entries_read = 0;
  std::uint64_t next_record = 0;
  std::vector<std::uint8_t> directory_buffer;
  // The buffer holds the source's bytes from this position on, directory_buffer_length of them; a
  // length of 0 means nothing is loaded.
  std::uint64_t directory_buffer_start = 0;
  std::size_t directory_buffer_length = 0;

  // Where the data of the last located entry starts, keyed by its local header offset.
  std::uint64_t located_header = 0;
  std::uint64_t located_data = 0;
  // Needed because 0 is a valid local header offset, so located_header alone cannot say that
  // nothing has been located yet.
  bool located = false;

  // Both buffers are allocated by the first extract, so a Reader that only lists entries does
  // without them.
  std::vector<std::uint8_t> input_buffer;
  std::vector<std::uint8_t> output_buffer;
  detail::DecoderCache decoders;

  [[nodiscard]] Error invalid(const std::string& reason) const {
    return Error("Invalid zip archive " + label + ": " + reason);
  }

  [[nodiscard]] Result<void> read_end_records();
  [[nodiscard]] Result<void> read_directory(std::uint64_t offset, std::span<std::uint8_t> out);
  [[nodiscard]] Result<std::uint64_t> locate(const Entry& entry);
};

Result<void> Reader::State::read_end_records() {
  const std::uint64_t file_size = source->size();
  if (file_size < kEndSize)
    return fail(invalid("no end of central directory record (not a zip archive)"));
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize));
  std::vector<std::uint8_t> tail(tail_size);
  const std::uint64_t tail_start = file_size - tail_size;
  OSTRAVEL_TRY(source->read_at(tail_start, tail));

  // The last record whose comment reaches exactly to the end of the file.
  std::optional<std::size_t> found;
  // Runs backwards from the last position with room for a record. The test comes before the
  // decrement, so a 100-byte tail is searched from 78 down to 0. The signature may also occur
  // inside a comment, hence the additional length test.
  for (std::size_t pos = tail_size - kEndSize + 1; pos-- > 0;) {
    if (le32(&tail[pos]) == kEndSignature && pos + kEndSize + le16(&tail[pos + 20]) == tail_size) {
      found = pos;
      break;
    }
  }
  if (!found)
    return fail(invalid("no end of central directory record (not a zip archive)"));
  const std::uint8_t* end = &tail[*found];
  const std::uint64_t end_offset = tail_start + *found;
  const std::uint16_t disk = le16(end + 4);
  const std::uint16_t directory_disk = le16(end + 6);
  std::uint64_t disk_entries = le16(end + 8);
  entry_count = le16(end + 10);
  std::uint64_t directory_size = le32(end + 12);
  directory_offset = le32(end + 16);
  std::uint64_t limit = end_offset; // the directory lies before this

  bool zip64 = false;
  // The ZIP64 locator stands directly before the end record. When its signature is there, the
  // ZIP64 record's values replace the counts, size and offset read above.
  if (end_offset >= kZip64LocatorSize) {
    std::array<std::uint8_t, kZip64LocatorSize> locator{};
    const std::uint64_t locator_offset = end_offset - kZip64LocatorSize;
    OSTRAVEL_TRY(source->read_at(locator_offset, locator));
    if (le32(locator.data()) == kZip64LocatorSignature) {
      zip64 = true;
      const std::uint64_t record_offset = le64(&locator[8]);
      // The disk that holds the ZIP64 record, then the total number of disks, where 0 is accepted
      // like 1.
      if (le32(&locator[4]) != 0 || le32(&locator[16]) > 1)
        return fail(invalid("archives split over several disks are not supported"));
      // The record has to fit whole before the locator: with the locator at 1000, it may start at
      // 944 at the latest. The first test keeps the subtraction from wrapping.
      if (record_offset > locator_offset || locator_offset - record_offset < kZip64EndSize)
        return fail(invalid("the ZIP64 end record lies outside the file"));
      std::array<std::uint8_t, kZip64EndSize> record{};
      OSTRAVEL_TRY(source->read_at(record_offset, record));
      if (le32(record.data()) != kZip64EndSignature)
        return fail(invalid("the ZIP64 end record is missing"));
      if (le32(&record[16]) != 0 || le32(&record[20]) != 0)
        return fail(invalid("archives split over several disks are not supported"));
      disk_entries = le64(&record[24]);
      entry_count = le64(&record[32]);
      directory_size = le64(&record[40]);
      directory_offset = le64(&record[48]);
      // The ZIP64 record now comes first after the directory, so the directory has to end before
      // it.
      limit = record_offset;
    }
  }
  // With ZIP64 the disk numbers were checked in its own records, and the short fields here may
  // merely hold all ones.
  if (!zip64 && (disk != 0 || directory_disk != 0))
    return fail(invalid("archives split over several disks are not supported"));
  // The entries on this disk against those of the whole archive; a difference means that other
  // disks hold some.
  if (disk_entries != entry_count)
    return fail(invalid("archives split over several disks are not supported"));
  // Compared by subtraction, because offset plus size could overflow with 64-bit values from the
  // file. A gap between directory and limit is allowed.
  if (directory_offset > limit || directory_size > limit - directory_offset)
    return fail(invalid("the central directory lies outside the file"));
  // A record takes at least 46 bytes, so a 460-byte directory holds 10 entries at most. This keeps
  // entry_count() within what the file can really contain.
  if (entry_count > directory_size / kCentralHeaderSize)
    return fail(invalid("the central directory is too small for " + std::to_string(entry_count) +
                        " entries"));
  directory_end = directory_offset + directory_size;
  next_record = directory_offset;
  return {};
}

// Copies directory bytes out of a window that moves forward with the records, so many small reads
// cost few accesses to the source.
Result<void> Reader::State::read_directory(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > directory_end || out.size() > directory_end - offset)
    return fail(invalid("a central directory entry runs past the directory's end"));
  if (out.empty())
    return {};
  // A range only partly in the window is a miss. With a window over bytes 0 to 65535, 46 bytes at
  // 65500 would end at 65546, so the window is reloaded from 65500.
  if (offset >= directory_buffer_start &&
      offset + out.size() <= directory_buffer_start + directory_buffer_length) {
    std::memcpy(out.data(), &directory_buffer[offset - directory_buffer_start], out.size());
    return {};
  }
  // Goes straight to `out` and leaves the window alone. Names and extra fields have 16-bit lengths
  // and so fit the 64 KiB window.
  if (out.size() > directory_buffer.size())
    return source->read_at(offset, out);
  directory_buffer_start = offset;
  // Cut off at the directory's end. `out` still fits, since the first check showed that its range
  // lies inside.
  directory_buffer_length = static_cast<std::size_t>(
      std::min<std::uint64_t>(directory_buffer.size(), directory_end - offset));
  OSTRAVEL_TRY(source->read_at(offset, std::span(directory_buffer).first(directory_buffer_length)));
  std::memcpy(out.data(), directory_buffer.data(), out.size());
  return {};
}

// Returns where the entry's data starts and remembers it, so checking an entry and then extracting
// it reads the local header once.
Result<std::uint64_t> Reader::State::locate(const Entry& entry) {
  const std::uint64_t data_limit = directory_offset; // entry data precedes the directory
  std::uint64_t data = located_data;
  if (!located || located_header != entry.local_header_offset) {
    if (entry.local_header_offset > data_limit ||
        data_limit - entry.local_header_offset < kLocalHeaderSize)
      return fail(detail::entry_error(entry.name, "the local header lies outside the archive"));
    std::array<std::uint8_t, kLocalHeaderSize> header{};
    OSTRAVEL_TRY(source->read_at(entry.local_header_offset, header));
    if (le32(header.data()) != kLocalHeaderSignature)
      return fail(detail::entry_error(entry.name, "the local header is missing"));
    // The lengths come from the local header, as its extra field may differ from the central one.
    // An offset of 1000 with an 8-byte name and 28 extra bytes gives 1000 + 30 + 8 + 28 = 1066.
    data = entry.local_header_offset + kLocalHeaderSize + le16(&header[26]) + le16(&header[28]);
    located = true;
    located_header = entry.local_header_offset;
    located_data = data;
  }
  // Outside the branch above, so a remembered position is checked against this entry's size as
  // well.
  if (data > data_limit || entry.compressed_size > data_limit - data)
    return fail(detail::entry_error(entry.name, "the data lies outside the archive"));
  return data;
}

Reader::Reader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Defaulted here, where State is complete. A moved-from Reader has no State, so its other methods
// must not be called.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  OSTRAVEL_TRY_ASSIGN(state->source, detail::open_file_source(path));
  // Set before the end records are read, because their errors quote it.
  state->label = path.string();
  OSTRAVEL_TRY(state->read_end_records());
  return Reader(std::move(state));
}

// The bytes are viewed and not copied, so they must stay alive as long as the Reader.
Result<Reader> Reader::open_memory(std::span<const std::uint8_t> bytes) {
  auto state = std::make_unique<State>();
  state->source = detail::memory_source(bytes);
  state->label = "(in memory)";
  OSTRAVEL_TRY(state->read_end_records());
  return Reader(std::move(state));
}

std::uint64_t Reader::entry_count() const noexcept {
  return m_state->entry_count;
}

// Returns no value once entry_count records have been read. The position moves on only at the very
// end, so after an error the next call meets the same record again.
Result<std::optional<Entry>> Reader::next_entry() {
  State& s = *m_state;
  if (s.entries_read == s.entry_count)
    return std::nullopt;
  if (s.directory_buffer.empty())
    s.directory_buffer.resize(kDirectoryBufferSize);

  std::array<std::uint8_t, kCentralHeaderSize> header{};
  OSTRAVEL_TRY(s.read_directory(s.next_record, header));
  if (le32(header.data()) != kCentralHeaderSignature)
    return fail(
        s.invalid("central directory entry " + std::to_string(s.entries_read + 1) + " is damaged"));
  Entry entry;
  entry.made_by = le16(&header[4]);
  entry.flags = le16(&header[8]);
  entry.method = le16(&header[10]);
  entry.crc32 = le32(&header[16]);
  entry.compressed_size = le32(&header[20]);
  entry.uncompressed_size = le32(&header[24]);
  const std::uint16_t name_size = le16(&header[28]);
  const std::uint16_t extra_size = le16(&header[30]);
  const std::uint16_t comment_size = le16(&header[32]);
  // Wider than its 16-bit field, because the ZIP64 field may supply a 32-bit number.
  std::uint32_t start_disk = le16(&header[34]);
  entry.external_attributes = le32(&header[38]);
  entry.local_header_offset = le32(&header[42]);

  std::uint64_t pos = s.next_record + kCentralHeaderSize;
  std::string raw_name(name_size, '\0');
  OSTRAVEL_TRY(s.read_directory(
      pos, std::span(reinterpret_cast<std::uint8_t*>(raw_name.data()), raw_name.size())));
  pos += name_size;
  std::vector<std::uint8_t> extra(extra_size);
  OSTRAVEL_TRY(s.read_directory(pos, extra));
  pos += extra_size;
  // The comment is skipped without being read, so its range has to be checked here; read_directory
  // did this for the name and the extra field.
  if (pos > s.directory_end || comment_size > s.directory_end - pos)
    return fail(s.invalid("a central directory entry runs past the directory's end"));
  pos += comment_size;

  if ((entry.flags & kUtf8NameFlag) != 0) {
    if (!ostravel::is_valid_utf8(raw_name))
      return fail(s.invalid("entry " + std::to_string(s.entries_read + 1) +
                            " has a name that is not valid UTF-8"));
    entry.name = std::move(raw_name);
  } else {
    // Without the flag the encoding is undeclared: bytes that form valid UTF-8, plain ASCII
    // included, are kept, and others are converted from code page 437.
    entry.name =
        ostravel::is_valid_utf8(raw_name) ? std::move(raw_name) : detail::cp437_to_utf8(raw_name);
  }

  // ZIP64 extended information: the 64-bit values of the fields set to all ones, in order.
  const bool need_size = entry.uncompressed_size == 0xFFFFFFFF;
  const bool need_compressed = entry.compressed_size == 0xFFFFFFFF;
  const bool need_offset = entry.local_header_offset == 0xFFFFFFFF;
  const bool need_disk = start_disk == 0xFFFF;
  if (need_size || need_compressed || need_offset || need_disk) {
    bool found = false;
    std::size_t at = 0;
    // An extra field is a 2-byte id, a 2-byte size and the data. `at` stays within the vector,
    // because a size larger than the rest ends the loop, so the subtraction cannot wrap.
    while (!found && extra.size() - at >= 4) {
      const std::uint16_t id = le16(&extra[at]);
      const std::uint16_t size = le16(&extra[at + 2]);
      at += 4;
      if (size > extra.size() - at)
        break;
      if (id == kZip64ExtraId) {
        found = true;
        const std::uint8_t* field = &extra[at];
        std::size_t left = size;
        // Takes the next 8 bytes of the field, or returns false and leaves `value` unchanged when
        // fewer are left.
        const auto take64 = [&](std::uint64_t& value) {
          if (left < 8)
            return false;
          value = le64(field);
          field += 8;
          left -= 8;
          return true;
        };
        std::uint64_t disk64 = 0;
        // Only the values that are needed are taken, so if just the offset was all ones, it is
        // read from the first 8 bytes. The || chain runs left to right and so keeps the field's
        // order.
        if ((need_size && !take64(entry.uncompressed_size)) ||
            (need_compressed && !take64(entry.compressed_size)) ||
            (need_offset && !take64(entry.local_header_offset)))
          return fail(s.invalid("entry " + entry.name + " has a damaged ZIP64 field"));
        if (need_disk) {
          if (left < 4)
            return fail(s.invalid("entry " + entry.name + " has a damaged ZIP64 field"));
          disk64 = le32(field);
          start_disk = static_cast<std::uint32_t>(disk64);
        }
      }
      at += size;
    }
    if (!found)
      return fail(s.invalid("entry " + entry.name + " lacks its ZIP64 field"));
  }
  // Tested after the ZIP64 step, since 0xFFFF only stands for the number given there.
  if (start_disk != 0)
    return fail(s.invalid("archives split over several disks are not supported"));

  s.next_record = pos;
  ++s.entries_read;
  return entry;
}

// Finds out without decoding whether extraction can start: encryption, method and the data's
// bounds. Its call to locate also leaves the data position in State for extract.
Result<void> Reader::check_entry(const Entry& entry) {
  if (entry.is_encrypted())
    return fail(detail::entry_error(entry.name, "the entry is encrypted"));
  if (!is_supported_method(entry.method))
    return fail(detail::entry_error(entry.name, "unsupported compression method " +
                                                    std::to_string(entry.method)));
  OSTRAVEL_TRY(m_state->locate(entry));
  return {};
}

Result<void> Reader::extract(const Entry& entry, const Sink& sink) {
  OSTRAVEL_TRY(check_entry(entry));
  State& s = *m_state;
  // check_entry has just located this very entry, so the remembered position belongs to it.
  const std::uint64_t data = s.located_data;
  // The two buffers are sized together, so testing one is enough.
  if (s.input_buffer.empty()) {
    s.input_buffer.resize(kInputBufferSize);
    s.output_buffer.resize(kOutputBufferSize);
  }
  // Stored data goes straight from the archive to the sink, in output-sized reads.
  detail::InputStream in(*s.source, data, entry.compressed_size,
                         entry.method == 0 ? std::span(s.output_buffer)
                                           : std::span(s.input_buffer));
  detail::OutputStream out(sink, entry.uncompressed_size, entry.name);
  Result<void> decoded;
  switch (entry.method) {
  case 0:
    decoded = detail::copy_stored(in, out);
    break;
  case 8:
    decoded = detail::inflate(in, out, s.output_buffer, s.decoders);
    break;
  case 9:
    decoded = detail::inflate64(in, out, s.decoders);
    break;
  case 12:
    decoded = detail::decode_bzip2(in, out, s.output_buffer);
    break;
  case 14:
    decoded = detail::decode_lzma(in, out, s.output_buffer, (entry.flags & kEndMarkerFlag) != 0,
                                  entry.uncompressed_size);
    break;
  case 93:
    decoded = detail::decode_zstd(in, out, s.output_buffer, s.decoders);
    break;
  default:
    // Only method 95 (XZ) gets here, as check_entry has turned away the numbers it does not list.
    decoded = detail::decode_xz(in, out, s.output_buffer);
    break;
  }
  if (!decoded)
    return decoded;
  // OutputStream already refuses data that is too long, so a difference here means too little.
  if (out.written() != entry.uncompressed_size)
    return fail(detail::entry_error(
        entry.name, "the data is shorter than the recorded size (" + std::to_string(out.written()) +
                        " of " + std::to_string(entry.uncompressed_size) + " bytes)"));
  // Covers the bytes handed to the sink, compared with the central directory's value and not the
  // local header's.
  if (out.crc32() != entry.crc32)
    return fail(detail::entry_error(entry.name, "CRC-32 mismatch"));
  return {};
}

} // namespace ostravel::zip
