// How ostravel-patcher shows a check and the events of a patch run.
#pragma once

#include "console.hpp"
#include "option_parser.hpp"
#include "ostravel/check.hpp"
#include "ostravel/events.hpp"
#include "ostravel/units.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace ostravel::cli {

// "0:07", "12:30", "1:02:03".
[[nodiscard]] std::string format_duration(std::uint64_t seconds);

// The check result for people: version, channel, one line per planned entry, a total.
void print_check(std::FILE* out, const UpdateCheck& check);

// One line of JSON (invalid UTF-8 replaced, never throws), flushed at once.
void print_json_line(std::FILE* out, const nlohmann::json& value);
// `payload` (an object) with the member "kind" set to `kind`: every --json line
// says what it is ("check-result", "done", or a patcher event's kind).
[[nodiscard]] nlohmann::json with_kind(std::string_view kind, nlohmann::json payload);

// Shows the events of a patch run. JSON lines go to `out`; everything for people
// goes to `err`, as much as `verbosity` asks for.
class EventPrinter {
public:
  enum class Style {
    // A live progress line at the bottom of a terminal, messages above it.
    Live,
    // Plain lines (not a terminal, or TERM=dumb): one per message and one progress
    // line when at least kPlainProgressInterval has passed and at least a tenth of
    // the download has arrived since the last one.
    Plain,
    // One JSON line per event on `out`, nothing on `err`.
    Json,
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr auto kPlainProgressInterval = PlainProgressPace::kInterval;

  EventPrinter(std::FILE* out, std::FILE* err, Style style, Verbosity verbosity,
               Clock clock = &std::chrono::steady_clock::now);

  void print(const PatcherEvent& event);
  // Clears the live line; call before printing anything else.
  void finish();

private:
  void show_progress(const event::DownloadProgress& progress);

  struct Sample {
    std::chrono::steady_clock::time_point time;
    std::uint64_t bytes = 0;
  };

  void print_text_line(std::string_view text);
  void draw_live_line();
  void clear_live_line();
  [[nodiscard]] double bytes_per_second() const;

  std::FILE* m_out;
  std::FILE* m_err;
  Style m_style;
  Verbosity m_verbosity;
  Clock m_clock;
  PlainProgressPace m_plain_pace;
  bool m_line_shown = false;
  std::chrono::steady_clock::time_point m_last_draw;
  std::string m_activity;
  std::uint64_t m_done = 0;
  std::uint64_t m_total = 0;
  bool m_have_progress = false;
  std::deque<Sample> m_samples; // recent (time, overall bytes) pairs for the speed
};

} // namespace ostravel::cli
