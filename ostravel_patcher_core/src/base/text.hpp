// Small text helpers shared by the core (private).
#pragma once

#include "ostravel/utf8.hpp"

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
// Whether `s` starts with `prefix`, ASCII letters compared without case.
[[nodiscard]] inline bool starts_with_ascii_nocase(std::string_view s,
                                                   std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view s);

// Decimal text of an unsigned number.
[[nodiscard]] inline std::string decimal(std::uint64_t n) {
  return std::to_string(n);
}

} // namespace ostravel::text
