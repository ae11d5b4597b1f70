/*
 * Trims, compares and repairs text held as bytes that may not be valid UTF-8. Trimming decodes one
 * character at a time from either end, and the backward step reuses the forward decoder, so both
 * ends share one white-space table. Trimming yields a view into the caller's bytes, while repair
 * builds a new string.
 */
#include "base/text.hpp"

#include <algorithm>

namespace ostravel::text {
namespace {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character that starts `s`, or 0.
std::size_t leading_space(std::string_view s) noexcept {
  if (s.empty())
    return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80)
    return is_white_space(b0) ? 1 : 0;
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < len)
    return 0;
  // Keeps the payload bits of the lead byte: for E2 80 89, len is 3, the mask 0x0F leaves 2, and
  // the loop builds 0x2009, a space.
  char32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80)
      return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return is_white_space(c) ? len : 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) noexcept {
  // Step back over continuation bytes to the start of the last character.
  std::size_t start = s.size();
  for (std::size_t steps = 0; start > 0 && steps < 4; ++steps) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80)
      break;
  }
  const std::size_t len = leading_space(s.substr(start));
  // The character must reach the very end: in 20 80 the space is followed by a stray byte, so
  // nothing is trimmed.
  return start + len == s.size() ? len : 0;
}

} // namespace

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t len = utf8_sequence_length(s);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so the next one is tried as a start of its own.
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, len));
      s.remove_prefix(len);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) noexcept {
  while (const std::size_t n = leading_space(s))
    s.remove_prefix(n);
  while (const std::size_t n = trailing_space(s))
    s.remove_suffix(n);
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_lower_ascii(x) == to_lower_ascii(y);
         });
}

} // namespace ostravel::text
