// How ostravel-patcher shows a check and the events of a patch run.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

#include "ostravel/check.hpp"
#include "ostravel/events.hpp"

namespace ostravel::cli {

// "512 B", "1.5 KiB", "20.0 MiB", "1.2 GiB".
[[nodiscard]] std::string format_size(std::uint64_t bytes);
// "0:07", "12:30", "1:02:03".
[[nodiscard]] std::string format_duration(std::uint64_t seconds);

// The check result for people: version, channel, one line per planned entry, a total.
void print_check(std::FILE* out, const UpdateCheck& check);

// One line of JSON (invalid UTF-8 replaced, never throws), flushed at once.
void print_json_line(std::FILE* out, const nlohmann::json& value);

// Shows the events of a patch run in one of three forms.
class EventPrinter {
public:
  enum class Style {
    // A live progress line at the bottom of a terminal, log lines above it.
    Live,
    // One plain line per log or status text (output that is not a terminal).
    Plain,
    // One JSON line per event.
    Json,
  };

  EventPrinter(std::FILE* out, Style style);

  void print(const PatcherEvent& event);
  // Clears the live line; call before printing anything else.
  void finish();

private:
  struct Sample {
    std::chrono::steady_clock::time_point time;
    std::uint64_t bytes = 0;
  };

  void print_text_line(std::string_view text);
  void draw_live_line();
  void clear_live_line();
  [[nodiscard]] double bytes_per_second() const;

  std::FILE* m_out;
  Style m_style;
  bool m_line_shown = false;
  std::chrono::steady_clock::time_point m_last_draw;
  std::string m_activity;
  std::uint64_t m_done = 0;
  std::uint64_t m_total = 0;
  bool m_have_progress = false;
  std::deque<Sample> m_samples; // recent (time, overall bytes) pairs for the speed
};

} // namespace ostravel::cli
