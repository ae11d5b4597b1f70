// UTF-8 validation: the one rule for every part of the launcher (the core, its JSON
// reader, the ZIP reader, the host and the tools). Header-only, so that the ZIP
// reader can use it without the rest of the core. Any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostravel {

// Checks the UTF-8 sequence that starts `s` (not empty) by the strict rule: no
// overlong forms, no surrogates, nothing above U+10FFFF. Returns its length in bytes
// when it is well-formed. Otherwise returns 0 and, when `broken_at` is given, stores
// the offset of the byte where the sequence goes wrong (`s.size()` when `s` ends
// inside it).
[[nodiscard]] constexpr std::size_t
utf8_sequence_length(std::string_view s, std::size_t* broken_at = nullptr) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80)
    return 1;
  // The lead byte fixes the length and the range of the second byte, which rules
  // out overlong forms, surrogates and values above U+10FFFF; later bytes are plain
  // continuation bytes.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80);
    high = static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF);
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80);
    high = static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF);
  }
  std::size_t i = 1;
  if (length != 0) {
    for (; i < length && i < s.size(); ++i) {
      if (byte(i) < low || byte(i) > high)
        break;
      low = 0x80;
      high = 0xBF;
    }
    if (i == length)
      return length;
  } else {
    i = 0;
  }
  if (broken_at != nullptr)
    *broken_at = i;
  return 0;
}

// True when all of `s` is well-formed UTF-8 (see utf8_sequence_length).
[[nodiscard]] constexpr bool is_valid_utf8(std::string_view s) noexcept {
  while (!s.empty()) {
    const std::size_t length = utf8_sequence_length(s);
    if (length == 0)
      return false;
    s.remove_prefix(length);
  }
  return true;
}

} // namespace ostravel
