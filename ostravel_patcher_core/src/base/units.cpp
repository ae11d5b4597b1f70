/*
 * Turns a byte count into short text with binary units, one decimal from 1024 up.
 */
#include "ostravel/units.hpp"

#include <array>
#include <charconv>

namespace ostravel {

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024)
    return std::to_string(bytes) + " B";
  constexpr std::array<const char*, 3> kUnits{"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, however large the value: 1536 gives "1.5 KiB", while 2^41 gives
  // "2048.0 GiB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  std::array<char, 32> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                 std::chars_format::fixed, 1)
                       .ptr;
  return std::string(digits.data(), end) + " " + kUnits[unit];
}

} // namespace ostravel
