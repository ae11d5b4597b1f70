// How the command-line tools talk to people: where progress may be drawn live.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace ostravel::cli {

// True when `stream` may show a live progress line: a terminal whose TERM is set
// and is not "dumb" (a terminal that cannot erase a line). Otherwise progress is
// written as plain lines.
[[nodiscard]] bool shows_live_progress(std::FILE* stream);

// `done` of `total` as a percentage, five wide with one decimal: " 45.0%".
[[nodiscard]] std::string percent_text(std::uint64_t done, std::uint64_t total);

// `text` cut to at most `width` bytes, never inside a UTF-8 sequence.
[[nodiscard]] std::string_view fit_width(std::string_view text, std::size_t width);

// When a plain progress line (no live line to redraw) is due: once both
// kInterval has passed and a tenth of the total more is done since the last one, so
// that a log gets a few lines however long or short the run.
class PlainProgressPace {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr auto kInterval = std::chrono::seconds(5);

  explicit PlainProgressPace(TimePoint start) : m_last_time(start) {}

  // True when a line is due at `now` for `done` of `total`; it then counts as shown.
  [[nodiscard]] bool due(TimePoint now, std::uint64_t done, std::uint64_t total);

private:
  TimePoint m_last_time;
  std::uint64_t m_last_done = 0;
};

} // namespace ostravel::cli
