#include "net/rate_cap.hpp"

#include <algorithm>

namespace ostravel::net {

std::chrono::milliseconds RateCap::delay(Clock::time_point now) {
  using namespace std::chrono_literals;
  if (bytes_per_second == 0)
    return 0ms;
  const auto rate = static_cast<double>(bytes_per_second);
  const double seconds = std::chrono::duration<double>(now - refilled).count();
  // At most one second's worth is saved up, so a pause between transfers buys no burst.
  tokens = std::min(rate, tokens + seconds * rate);
  refilled = now;
  if (tokens > 0)
    return 0ms;
  return std::chrono::ceil<std::chrono::milliseconds>(
      std::chrono::duration<double>(-tokens / rate));
}

} // namespace ostravel::net
