// A token bucket over every transfer of one client (private to the transport).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostravel::net {

struct RateCap {
  using Clock = std::chrono::steady_clock;

  std::uint64_t bytes_per_second = 0; // 0: no cap
  double tokens = 0;
  Clock::time_point refilled = Clock::now();

  // How long reading must wait before the budget allows more (0 when it allows now).
  [[nodiscard]] std::chrono::milliseconds delay(Clock::time_point now);
  void spend(std::size_t bytes) noexcept {
    if (bytes_per_second != 0)
      tokens -= static_cast<double>(bytes);
  }
};

} // namespace ostravel::net
