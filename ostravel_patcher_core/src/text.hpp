// Small text helpers shared by the core (private).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostravel::text {

// `s` without Unicode white space (White_Space property) at both ends. Invalid
// UTF-8 at an end is kept as it is.
[[nodiscard]] std::string_view trim(std::string_view s) noexcept;
// True when `s` is empty after `trim`.
[[nodiscard]] inline bool is_blank(std::string_view s) noexcept {
  return trim(s).empty();
}

[[nodiscard]] constexpr char to_lower_ascii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Equal length and equal bytes after mapping ASCII upper-case letters to lower case.
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// The shape of a well-formed UTF-8 sequence that starts with `lead`: its length in
// bytes and the range its second byte must lie in (which rules out overlong forms,
// surrogates and values above U+10FFFF); later bytes are plain continuation bytes.
// A length of 0 means `lead` starts no multi-byte sequence.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};
[[nodiscard]] constexpr Utf8Lead utf8_lead(unsigned char lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF)
    return {2, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF)
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  if (lead >= 0xF0 && lead <= 0xF4)
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;
// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view s);

// Decimal text of an unsigned number.
[[nodiscard]] inline std::string decimal(std::uint64_t n) {
  return std::to_string(n);
}

} // namespace ostravel::text
