// The JSON lexer: a pointer walk over the input bytes. Strings without escapes are
// copied once after a scan that skips plain ASCII by table; integers are
// accumulated while scanning; only numbers with a fraction or exponent (or too
// large for 64 bits) go through from_chars.
#include "base/json_reader.hpp"

#include "ostravel/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

namespace ostravel::json {
namespace {

// Plain char may be signed, so a byte of 0x80 or more would become a negative table index without
// this conversion.
constexpr unsigned char byte(char c) noexcept {
  return static_cast<unsigned char>(c);
}
constexpr bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Bytes a string may hold as they are: printable ASCII other than '"' and '\'.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  // 0x7F falls in this range, since JSON demands escapes only below 0x20. Bytes from 0x80 up stay
  // false, which makes read_string stop at them and check them as UTF-8.
  for (int c = 0x20; c < 0x80; ++c)
    plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at `p` (after "\u"), or -1.
long hex4(const char* p) noexcept {
  long code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(p[i]);
    if (digit < 0)
      return -1;
    code = code * 16 + digit;
  }
  return code;
}

// Does not check `code`: read_escape passes no surrogate and nothing above 0x10FFFF. Example: 0xE9
// takes the two-byte form, 0xC0 | 3 then 0x80 | 0x29, giving C3 A9.
void append_utf8(std::string& out, unsigned long code) {
  const auto put = [&](unsigned long bits) { out += static_cast<char>(bits); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | (code >> 6));
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | (code >> 12));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | (code >> 18));
    put(0x80 | ((code >> 12) & 0x3F));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  }
}

// from_chars reports both overflow and underflow as out of range; a value too small
// reads as zero, a value too large is an error. The two are hundreds of decimal
// orders apart, so the position of the first significant digit plus the exponent
// tells them apart. `literal` is a valid JSON number.
bool too_large(std::string_view literal) noexcept {
  const char* p = literal.data();
  const char* const end = p + literal.size();
  if (*p == '-')
    ++p;
  while (p != end && *p == '0')
    ++p;
  // The power of ten just above the first significant digit: 3 for 123, -2 for 0.005.
  std::int64_t magnitude = 0;
  for (; p != end && is_digit(*p); ++p)
    ++magnitude;
  if (p != end && *p == '.') {
    ++p;
    // Zeros after the point count only while no significant digit has been seen; in 10.05 the
    // magnitude is already 2 and stays so.
    for (; magnitude <= 0 && p != end && *p == '0'; ++p)
      --magnitude;
    while (p != end && is_digit(*p))
      ++p;
  }
  std::int64_t exponent = 0;
  bool negative_exponent = false;
  if (p != end) { // 'e' or 'E'
    ++p;
    negative_exponent = *p == '-';
    if (*p == '-' || *p == '+')
      ++p;
    // The cap keeps the sum from overflowing however many digits the exponent has.
    for (; p != end; ++p)
      exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), 1'000'000);
  }
  // 1e400 gives 1 + 400, so too large; 1e-400 gives 1 - 400, so it underflowed.
  return magnitude + (negative_exponent ? -exponent : exponent) > 0;
}

} // namespace

Token Lexer::next() {
  while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
    ++m_at;
  // Set before anything is read, because literal() starts here and fail_at_token reports this
  // place; at the end of the input it equals m_end.
  m_token = m_at;
  if (m_at == m_end)
    return Token::End;
  switch (*m_at) {
  case '"':
    return read_string();
  case '{':
    ++m_at;
    return Token::BeginObject;
  case '}':
    ++m_at;
    return Token::EndObject;
  case '[':
    ++m_at;
    return Token::BeginArray;
  case ']':
    ++m_at;
    return Token::EndArray;
  case ':':
    ++m_at;
    return Token::Colon;
  case ',':
    ++m_at;
    return Token::Comma;
  case 't':
    return read_literal("true", Token::True);
  case 'f':
    return read_literal("false", Token::False);
  case 'n':
    return read_literal("null", Token::Null);
  default:
    if (*m_at == '-' || is_digit(*m_at))
      return read_number();
    // Neither advances nor records an error: read_json words the message by what it expected at
    // this point.
    return Token::Unknown;
  }
}

Token Lexer::fail(const char* where, std::string_view what) {
  std::size_t line = 1;
  const char* line_start = m_begin;
  for (const char* p = m_begin; p != where; ++p)
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  m_error = "syntax error at line " + std::to_string(line) + ", column " +
            std::to_string(where - line_start + 1) + ": ";
  m_error += what;
  return Token::Error;
}

// The length is tested first so the view cannot run past the input. The byte after the word is not
// examined: "truex" yields True, and the 'x' fails as the next token.
Token Lexer::read_literal(std::string_view word, Token token) {
  if (static_cast<std::size_t>(m_end - m_at) < word.size() ||
      std::string_view(m_at, word.size()) != word)
    return fail(m_at, "invalid literal (expected true, false or null)");
  m_at += word.size();
  return token;
}

Token Lexer::read_string() {
  const char* p = m_at + 1;
  const char* run = p; // the start of the text not yet copied
  // The handler gets this string by non-const reference and may have changed it, so each read
  // starts by emptying it.
  m_string.clear();
  for (;;) {
    while (p != m_end && kPlainStringByte[byte(*p)])
      ++p;
    if (p == m_end)
      return fail(p, "unterminated string");
    const unsigned char c = byte(*p);
    if (c == '"') {
      m_string.append(run, p);
      m_at = p + 1;
      return Token::String;
    }
    if (c == '\\') {
      // The text before the backslash must go in first, because read_escape appends the decoded
      // character to the same string and moves `p` past the escape.
      m_string.append(run, p);
      if (!read_escape(p))
        return Token::Error;
      run = p;
      continue;
    }
    if (c < 0x20)
      return fail(p, "control character in a string (must be escaped)");
    // A UTF-8 sequence; each error names the byte where it goes wrong.
    std::size_t broken_at = 0;
    // A valid sequence is only stepped over; it is copied later with the rest of its run. An error
    // offset that lands on m_end means the input stopped inside the sequence, hence "unterminated
    // string".
    const std::size_t length = utf8_sequence_length({p, m_end}, &broken_at);
    if (length == 0)
      return fail(p + broken_at,
                  p + broken_at == m_end ? "unterminated string" : "invalid UTF-8 in a string");
    p += static_cast<std::ptrdiff_t>(length);
  }
}

// Expects `p` at the backslash. A false return means the error is already recorded.
bool Lexer::read_escape(const char*& p) {
  if (m_end - p < 2) {
    fail(m_end, "unterminated string");
    return false;
  }
  const char* const start = p;
  char decoded = 0;
  switch (p[1]) {
  case '"':
  case '\\':
  case '/':
    decoded = p[1];
    break;
  case 'b':
    decoded = '\b';
    break;
  case 'f':
    decoded = '\f';
    break;
  case 'n':
    decoded = '\n';
    break;
  case 'r':
    decoded = '\r';
    break;
  case 't':
    decoded = '\t';
    break;
  case 'u': {
    // Six bytes are the backslash, the 'u' and four digits; checking them here is what makes hex4
    // safe to call.
    const long code = m_end - p >= 6 ? hex4(p + 2) : -1;
    if (code < 0) {
      fail(start, "invalid \\u escape (expected four hex digits)");
      return false;
    }
    p += 6;
    // A low surrogate is valid only as the second half of a pair, which is consumed below, so
    // meeting one first is an error.
    if (code >= 0xDC00 && code <= 0xDFFF) {
      fail(start, "unpaired surrogate in a \\u escape");
      return false;
    }
    if (code < 0xD800 || code > 0xDBFF) {
      append_utf8(m_string, static_cast<unsigned long>(code));
      return true;
    }
    // A missing or malformed second escape becomes -1, which the range test below rejects together
    // with a wrong code.
    const long low = m_end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2) : -1;
    if (low < 0xDC00 || low > 0xDFFF) {
      fail(start, "unpaired surrogate in a \\u escape");
      return false;
    }
    p += 6;
    // Example: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    append_utf8(m_string, 0x10000 + ((static_cast<unsigned long>(code) - 0xD800) << 10) +
                              (static_cast<unsigned long>(low) - 0xDC00));
    return true;
  }
  default:
    fail(p, "invalid escape in a string");
    return false;
  }
  m_string += decoded;
  p += 2;
  return true;
}

Token Lexer::read_number() {
  const char* p = m_at;
  const bool negative = *p == '-';
  if (negative)
    ++p;
  if (p == m_end || !is_digit(*p))
    return fail(p, "invalid number");
  std::uint64_t value = 0;
  bool fits = true;
  // A leading zero stands alone: "012" yields 0, and the 12 that follows is then a grammar error
  // in read_json.
  if (*p == '0') {
    ++p;
  } else {
    for (; p != m_end && is_digit(*p); ++p) {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      // Tests before multiplying, so `value` never wraps. With 1844674407370955161 so far, a digit
      // 5 still fits and a 6 does not. Once `fits` is false `value` is meaningless, but scanning
      // goes on to find the literal's end.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        fits = false;
      else
        value = value * 10 + digit;
    }
  }
  bool integer = true;
  if (p != m_end && *p == '.') {
    ++p;
    if (p == m_end || !is_digit(*p))
      return fail(p, "invalid number (expected a digit after '.')");
    while (p != m_end && is_digit(*p))
      ++p;
    integer = false;
  }
  if (p != m_end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != m_end && (*p == '+' || *p == '-'))
      ++p;
    if (p == m_end || !is_digit(*p))
      return fail(p, "invalid number (expected a digit in the exponent)");
    while (p != m_end && is_digit(*p))
      ++p;
    integer = false;
  }
  // Must come before too_large, since literal() ends at m_at.
  m_at = p;
  constexpr std::uint64_t kMinusInt64Min = std::uint64_t{1} << 63;
  if (integer && fits && !negative) {
    m_unsigned = value;
    return Token::Unsigned;
  }
  if (integer && fits && value <= kMinusInt64Min) {
    // 2^63 has no positive int64 counterpart to negate, so the minimum is given directly. "-0"
    // arrives here too and becomes the integer 0.
    m_integer = value == kMinusInt64Min ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(value);
    return Token::Integer;
  }
  if (std::from_chars(m_token, p, m_float).ec == std::errc::result_out_of_range) {
    if (too_large(literal()))
      return fail(m_token, "number too large");
    // from_chars leaves its output untouched when out of range, so without this an underflow would
    // return the previous number's value.
    m_float = 0;
  }
  return Token::Float;
}

} // namespace ostravel::json
