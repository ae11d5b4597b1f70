// Byte counts: sums that never wrap, and the one way sizes are shown.
#pragma once

#include <cstdint>
#include <string>

namespace ostravel {

// Saturating addition for byte counts and counters.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A byte count as messages and reports show it: "512 B", "1.5 KiB", "3.0 GiB" (binary
// units, one decimal, independent of the locale). Any thread.
[[nodiscard]] std::string format_size(std::uint64_t bytes);

} // namespace ostravel
