// Deflate64 ("enhanced deflate"), ZIP method 9: Deflate with a 64 KiB window,
// length code 285 carrying 16 extra bits, and distance codes 30 and 31. No
// library on the target systems decodes it, so the reader has its own inflater.
#pragma once

#include "stream.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ostravel::zip::detail {

class Inflate64 {
public:
  Inflate64();
  // Decodes one whole Deflate64 stream from `in` into `out`. Errors name the entry.
  [[nodiscard]] Result<void> run(InputStream& in, OutputStream& out);

private:
  // A decoding table indexed by the next 15 input bits (LSB first): symbol << 4 | length.
  using Table = std::array<std::uint16_t, 1U << 15>;
  [[nodiscard]] static bool build(Table& table, std::span<const std::uint8_t> lengths);

  std::vector<std::uint8_t> m_window;
  std::vector<Table> m_tables; // literal/length, distance, code lengths
};

} // namespace ostravel::zip::detail
