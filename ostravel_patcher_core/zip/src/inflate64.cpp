/*
 * Decompresses one Deflate64 stream. A bit reader pulls chunks from the input and serves codes and
 * extra bits; each block first fills the lookup tables, unless it is stored, and its literals and
 * copies then go into a sliding window. When the window runs full, its new bytes are written to
 * the output and the last 64 KiB move to the front as history for later copies. The window and
 * tables are members used again by each run, while positions and totals are local to it.
 */
#include "inflate64.hpp"

#include <algorithm>
#include <cstring>

namespace ostravel::zip::detail {
namespace {

constexpr std::size_t kHistory = 64 * 1024;
// The extra 1 MiB sets how much output gathers between slides. It must exceed the largest single
// reservation, a copy of 65538 bytes, because reserve slides only once and does not check again.
constexpr std::size_t kWindowBytes = kHistory + (1U << 20);
constexpr unsigned kTableBits = 15;

// Indexed by symbol minus 257, together with kLengthExtra. Symbol 265 has base 11 and one extra
// bit, so 11 or 12. The last entry is where Deflate64 departs from Deflate: base 3 plus 16 extra
// bits, up to 65538.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Deflate64 uses all 32 distance codes. The last reaches 49153 + 16383 = 65536, exactly the
// history that the window keeps.
constexpr std::array<std::uint32_t, 32> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                         4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                         10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block sends the lengths of its code-length code; lengths left out
// at the end stay 0.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// LSB-first bit reader over the entry's input stream. Past the end it reads
// zeros and remembers it, so that a short final code can still be looked up; a
// read that really needs the missing bits fails.
class BitReader {
public:
  explicit BitReader(InputStream& in) : m_in(in) {}

  [[nodiscard]] Result<void> fill() {
    // Whole bytes are added while at least 8 bits are free, so the shift stays below 64. Unless
    // the input has ended, at least 57 bits are ready afterwards.
    while (m_count <= 56) {
      if (m_pos == m_chunk.size()) {
        // The old chunk is released only when all its bytes are in m_bits, since m_chunk is a view
        // of the stream's data.
        m_in.consume(m_chunk.size());
        OSTRAVEL_TRY_ASSIGN(m_chunk, m_in.available());
        m_pos = 0;
        // The end of the input is no error here; callers compare m_count with what they need.
        if (m_chunk.empty())
          return {};
      }
      m_bits |= std::uint64_t{m_chunk[m_pos++]} << m_count;
      m_count += 8;
    }
    return {};
  }
  [[nodiscard]] std::uint32_t peek(unsigned count) const noexcept {
    return static_cast<std::uint32_t>(m_bits & ((std::uint64_t{1} << count) - 1));
  }
  [[nodiscard]] unsigned count() const noexcept { return m_count; }
  void drop(unsigned count) noexcept {
    m_bits >>= count;
    m_count -= count;
  }
  // Reads `count` bits (at most 32); fails when the input has ended.
  [[nodiscard]] Result<std::uint32_t> bits(unsigned count, const std::string& name) {
    if (count == 0)
      return 0U;
    if (m_count < count) {
      OSTRAVEL_TRY(fill());
      if (m_count < count)
        return fail(entry_error(name, "the compressed data ends early"));
    }
    const std::uint32_t value = peek(count);
    drop(count);
    return value;
  }
  // Bytes are loaded whole, so m_count % 8 is what remains of the partly read byte.
  void align() noexcept { drop(m_count % 8); }
  // Hands back whole unread bytes at the end of the stream (none are needed after it).
  void finish() noexcept { m_in.consume(m_pos); }

private:
  InputStream& m_in;
  std::span<const std::uint8_t> m_chunk;
  std::size_t m_pos = 0;
  // Bits above m_count are zero: fill ORs new bytes in there, and peek relies on it for its zero
  // padding at the end.
  std::uint64_t m_bits = 0;
  unsigned m_count = 0;
};

} // namespace

Inflate64::Inflate64() : m_window(kWindowBytes), m_tables(3) {}

// Builds a direct lookup table for canonical codes from their lengths, each 0 to 15. A slot holds
// symbol << 4 | length. Incomplete sets are accepted, since decode rejects the slots that stay 0;
// over-subscribed sets return false before the table is touched.
bool Inflate64::build(Table& table, std::span<const std::uint8_t> lengths) {
  std::array<std::uint16_t, 16> count{};
  for (const std::uint8_t length : lengths)
    ++count[length];
  // Unused symbols must not count, or they would shift the first code of every length.
  count[0] = 0;
  int left = 1;
  for (unsigned length = 1; length <= kTableBits; ++length) {
    // `left` is the number of free codes at this length. Lengths 1, 2, 2 give 2 - 1 = 1, then 2 -
    // 2 = 0: complete. Lengths 1, 1, 1 give -1.
    left = left * 2 - count[length];
    if (left < 0)
      return false; // over-subscribed
  }
  std::array<std::uint16_t, 16> next{};
  std::uint16_t code = 0;
  for (unsigned length = 1; length <= kTableBits; ++length) {
    code = static_cast<std::uint16_t>((code + count[length - 1]) << 1);
    next[length] = code;
  }
  table.fill(0); // length 0 marks a code that is not in use
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned length = lengths[symbol];
    if (length == 0)
      continue;
    const unsigned value = next[length]++;
    // Codes arrive with their first bit lowest in the reader, so the table is indexed by the
    // reversed code. With lengths 1, 2, 2 the second symbol has code 10, reversed 01, and fills
    // slots 1, 5, 9 and so on: whatever bits follow the code, the lookup finds it.
    unsigned reversed = 0;
    for (unsigned bit = 0; bit < length; ++bit)
      reversed |= ((value >> bit) & 1U) << (length - 1 - bit);
    const auto entry = static_cast<std::uint16_t>(symbol << 4 | length);
    for (unsigned index = reversed; index < (1U << kTableBits); index += 1U << length)
      table[index] = entry;
  }
  return true;
}

Result<void> Inflate64::run(InputStream& in, OutputStream& out) {
  const std::string& name = out.name();
  BitReader reader(in);
  std::uint8_t* const window = m_window.data();
  std::size_t pos = 0;     // next byte to write in the window
  std::size_t flushed = 0; // bytes before this have gone to `out`
  // Unlike `pos`, this is not reset by a slide. It bounds distances, so a copy cannot reach window
  // bytes left over from an earlier run.
  std::uint64_t total = 0; // bytes produced so far
  Table& literals = m_tables[0];
  Table& distances = m_tables[1];
  Table& code_lengths = m_tables[2];

  // Makes room for `count` more bytes, keeping 64 KiB of history.
  const auto reserve = [&](std::size_t count) -> Result<void> {
    if (pos + count <= kWindowBytes)
      return {};
    // The pending bytes must go out before the move overwrites them. `pos` is well past 64 KiB
    // here, so there is a full history to keep.
    OSTRAVEL_TRY(out.write({window + flushed, pos - flushed}));
    std::memmove(window, window + pos - kHistory, kHistory);
    pos = kHistory;
    flushed = kHistory;
    return {};
  };
  const auto decode = [&](const Table& table) -> Result<unsigned> {
    if (reader.count() < kTableBits)
      OSTRAVEL_TRY(reader.fill());
    const std::uint16_t entry = table[reader.peek(kTableBits)];
    const unsigned length = entry & 0xFU;
    if (length == 0)
      return fail(entry_error(name, "invalid Deflate64 code"));
    // Near the end the lookup may have matched padding zeros; a code longer than the bits really
    // left is cut off.
    if (length > reader.count())
      return fail(entry_error(name, "the compressed data ends early"));
    reader.drop(length);
    return static_cast<unsigned>(entry >> 4);
  };

  bool last = false;
  while (!last) {
    OSTRAVEL_TRY_ASSIGN(const auto header, reader.bits(3, name));
    last = (header & 1U) != 0;
    const unsigned type = header >> 1;

    if (type == 0) { // stored block
      reader.align();
      OSTRAVEL_TRY_ASSIGN(const auto length, reader.bits(16, name));
      OSTRAVEL_TRY_ASSIGN(const auto complement, reader.bits(16, name));
      if ((length ^ 0xFFFFU) != complement)
        return fail(entry_error(name, "invalid Deflate64 stored block length"));
      OSTRAVEL_TRY(reserve(length));
      for (std::uint32_t i = 0; i < length; ++i) {
        // Read through the bit reader, because the first bytes of the block may already sit in
        // m_bits.
        OSTRAVEL_TRY_ASSIGN(const auto byte, reader.bits(8, name));
        window[pos++] = static_cast<std::uint8_t>(byte);
      }
      total += length;
      continue;
    }
    if (type == 3)
      return fail(entry_error(name, "invalid Deflate64 block type"));

    if (type == 1) { // fixed codes
      std::array<std::uint8_t, 288> lengths{};
      std::fill(lengths.begin(), lengths.begin() + 144, 8);
      std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
      std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
      std::fill(lengths.begin() + 280, lengths.end(), 8);
      (void)build(literals, lengths); // the fixed codes are complete
      std::array<std::uint8_t, 32> distance_lengths{};
      distance_lengths.fill(5);
      (void)build(distances, distance_lengths);
    } else { // dynamic codes
      OSTRAVEL_TRY_ASSIGN(const auto counts, reader.bits(14, name));
      // At most 288 literal and 32 distance lengths, which is the size of `lengths` below.
      const unsigned literal_count = (counts & 0x1FU) + 257;
      const unsigned distance_count = ((counts >> 5) & 0x1FU) + 1;
      const unsigned length_count = (counts >> 10) + 4;
      std::array<std::uint8_t, 19> length_lengths{};
      for (unsigned i = 0; i < length_count; ++i) {
        OSTRAVEL_TRY_ASSIGN(const auto length, reader.bits(3, name));
        length_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(length);
      }
      if (!build(code_lengths, length_lengths))
        return fail(entry_error(name, "invalid Deflate64 code lengths"));
      std::array<std::uint8_t, 288 + 32> lengths{};
      // Both sets of lengths form one sequence, so a repeat may run from the literals into the
      // distances.
      const unsigned all = literal_count + distance_count;
      unsigned index = 0;
      while (index < all) {
        OSTRAVEL_TRY_ASSIGN(const auto symbol, decode(code_lengths));
        if (symbol < 16) {
          lengths[index++] = static_cast<std::uint8_t>(symbol);
          continue;
        }
        std::uint8_t repeated = 0;
        unsigned times = 0;
        if (symbol == 16) {
          if (index == 0)
            return fail(entry_error(name, "invalid Deflate64 code lengths"));
          repeated = lengths[index - 1];
          OSTRAVEL_TRY_ASSIGN(const auto extra, reader.bits(2, name));
          times = 3 + extra;
        } else if (symbol == 17) {
          OSTRAVEL_TRY_ASSIGN(const auto extra, reader.bits(3, name));
          times = 3 + extra;
        } else {
          OSTRAVEL_TRY_ASSIGN(const auto extra, reader.bits(7, name));
          times = 11 + extra;
        }
        if (index + times > all)
          return fail(entry_error(name, "invalid Deflate64 code lengths"));
        std::fill_n(lengths.begin() + index, times, repeated);
        index += times;
      }
      // Symbol 256 ends the block; without a code for it, the block could end only in an error.
      if (lengths[256] == 0)
        return fail(entry_error(name, "invalid Deflate64 code lengths"));
      if (!build(literals, std::span(lengths).first(literal_count)) ||
          !build(distances, std::span(lengths).subspan(literal_count, distance_count)))
        return fail(entry_error(name, "invalid Deflate64 code lengths"));
    }

    for (;;) {
      OSTRAVEL_TRY_ASSIGN(const auto symbol, decode(literals));
      if (symbol < 256) {
        OSTRAVEL_TRY(reserve(1));
        window[pos++] = static_cast<std::uint8_t>(symbol);
        ++total;
        continue;
      }
      if (symbol == 256)
        break;
      const unsigned length_code = symbol - 257;
      // The fixed codes include symbols 286 and 287, which have no length entry.
      if (length_code >= kLengthBase.size())
        return fail(entry_error(name, "invalid Deflate64 length code"));
      OSTRAVEL_TRY_ASSIGN(const auto length_extra, reader.bits(kLengthExtra[length_code], name));
      const std::size_t length = kLengthBase[length_code] + length_extra;
      OSTRAVEL_TRY_ASSIGN(const auto distance_code, decode(distances));
      OSTRAVEL_TRY_ASSIGN(const auto distance_extra,
                          reader.bits(kDistanceExtra[distance_code], name));
      const std::size_t distance = kDistanceBase[distance_code] + distance_extra;
      if (distance > total)
        return fail(entry_error(name, "invalid Deflate64 distance"));
      OSTRAVEL_TRY(reserve(length));
      // Taken after reserve, which may have moved the data and `pos`. The copy must go forward
      // byte by byte: distance 1 and length 5 write the last byte five more times.
      const std::uint8_t* from = window + pos - distance;
      std::uint8_t* to = window + pos;
      for (std::size_t i = 0; i < length; ++i)
        to[i] = from[i]; // overlapping copies repeat the pattern, as intended
      pos += length;
      total += length;
    }
  }
  reader.finish();
  // Writes what has gathered since the last slide; short streams reach the output only here.
  return out.write({window + flushed, pos - flushed});
}

} // namespace ostravel::zip::detail
