/*
 * Writes check results, JSON lines and the events of a patch run to C streams. EventPrinter::print
 * takes each event: the JSON style writes it out and stops there, the others turn it into text on
 * the error stream. Progress events update the totals, the activity and the speed samples that the
 * live line is drawn from. A text line first erases the live line, and print then draws it again
 * below.
 */
#include "report.hpp"

#include "os/terminal.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostravel::cli {

namespace {

// The speed is measured over the last few seconds, so that it follows changes
// without jumping at every chunk.
constexpr auto kSpeedWindow = std::chrono::seconds(3);
// Allows about 20 redraws a second while the line stays on screen.
constexpr auto kRedrawInterval = std::chrono::milliseconds(50);

} // namespace

// Minutes are total minutes modulo 60: 3723 s is 1 hour, 62 % 60 = 2 minutes and 3 seconds, so
// "1:02:03".
std::string format_duration(std::uint64_t seconds) {
  char buffer[48];
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds / 60 % 60;
  const std::uint64_t rest = seconds % 60;
  if (hours > 0)
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, hours, minutes,
                  rest);
  else
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 ":%02" PRIu64, minutes, rest);
  return buffer;
}

void print_check(std::FILE* out, const UpdateCheck& check) {
  std::fprintf(out, "Version %s, channel %s\n", check.version.c_str(), check.channel.c_str());
  // A first pass finds the widest name and reason, so that the second can align the columns.
  // Widths are in bytes, as printf counts them.
  std::size_t label_width = 0;
  std::size_t reason_width = 0;
  for (const FileUpdate& update : check.updates) {
    label_width = std::max(label_width, update.display_name.size());
    reason_width = std::max(reason_width, update.reason.size());
  }
  for (const FileUpdate& update : check.updates)
    std::fprintf(out, "  %-*s  %-*s  %10s\n", static_cast<int>(label_width),
                 update.display_name.c_str(), static_cast<int>(reason_width), update.reason.c_str(),
                 format_size(update.size).c_str());
  std::fprintf(out, "Total: %" PRIu64 " update(s) of %" PRIu64 " file(s), %s\n", check.update_count,
               check.file_count, format_size(check.update_bytes).c_str());
}

void print_json_line(std::FILE* out, const nlohmann::json& value) {
  // An indent of -1 keeps the value on one line, and line breaks inside strings are escaped, so
  // one value is exactly one line.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
  std::fflush(out);
}

// Replaces a "kind" that the payload already has.
nlohmann::json with_kind(std::string_view kind, nlohmann::json payload) {
  payload["kind"] = kind;
  return payload;
}

// m_plain_pace calls m_clock, which works because the class declares m_clock first; members are
// built in declaration order.
EventPrinter::EventPrinter(std::FILE* out, std::FILE* err, Style style, Verbosity verbosity,
                           Clock clock)
    : m_out(out), m_err(err), m_style(style), m_verbosity(verbosity), m_clock(std::move(clock)),
      m_plain_pace(m_clock()) {}

void EventPrinter::print(const PatcherEvent& event) {
  // Comes before the quiet test, so --json output is not silenced by it.
  if (m_style == Style::Json) {
    print_json_line(m_out, to_json(event));
    return;
  }
  if (m_verbosity == Verbosity::Quiet)
    return;
  // Plain output, and in verbose mode the live one too, shows every message as a line.
  const bool lines = m_style == Style::Plain || m_verbosity == Verbosity::Verbose;
  // The chain has no final else: an event kind without a branch compiles and prints no text.
  std::visit(
      [&](const auto& e) {
        using Kind = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<Kind, event::Log>) {
          print_text_line(e.message);
        } else if constexpr (std::is_same_v<Kind, event::Status> ||
                             std::is_same_v<Kind, event::Done>) {
          if (lines)
            print_text_line(e.message);
          m_activity = e.message;
        } else if constexpr (std::is_same_v<Kind, event::FileStarted>) {
          if (lines)
            print_text_line("Downloading " + e.path);
          m_activity = e.path;
        } else if constexpr (std::is_same_v<Kind, event::FileFinished>) {
          if (lines)
            print_text_line("Finished " + e.path);
        } else if constexpr (std::is_same_v<Kind, event::DownloadProgress>) {
          show_progress(e);
        }
      },
      event);
  if (m_style != Style::Live)
    return;
  // A burst of small files would otherwise redraw the line thousands of times.
  const auto now = m_clock();
  // A text line has just erased the live line when m_line_shown is false, so it is redrawn at
  // once, whatever the interval.
  if (!m_line_shown || now - m_last_draw >= kRedrawInterval) {
    draw_live_line();
    m_last_draw = now;
  }
}

void EventPrinter::show_progress(const event::DownloadProgress& progress) {
  m_activity = progress.path;
  m_done = progress.overall_downloaded;
  m_total = progress.overall_total;
  m_have_progress = true;
  const auto now = m_clock();
  m_samples.push_back({now, progress.overall_downloaded});
  // Drops the oldest sample only while the next one is already older than the window. With samples
  // at 0, 1, 4 and 5 s and now at 5 s, the one at 0 goes and the speed spans 1 to 5 s.
  while (m_samples.size() > 2 && now - m_samples[1].time > kSpeedWindow)
    m_samples.pop_front();
  if (m_verbosity == Verbosity::Verbose) {
    print_text_line("Downloading " + progress.path + ": " + format_size(progress.downloaded) +
                    " / " + format_size(progress.total));
    return;
  }
  if (m_style != Style::Plain || !m_plain_pace.due(now, m_done, m_total))
    return;
  print_text_line("Progress: " + percent_text(m_done, m_total) + "  " + format_size(m_done) +
                  " / " + format_size(m_total));
}

void EventPrinter::finish() {
  if (m_style == Style::Live)
    clear_live_line();
}

double EventPrinter::bytes_per_second() const {
  if (m_samples.size() < 2)
    return 0.0;
  const Sample& first = m_samples.front();
  const Sample& last = m_samples.back();
  const double seconds = std::chrono::duration<double>(last.time - first.time).count();
  // Equal times would divide by zero and a falling count would wrap in the unsigned subtraction; 0
  // means no known speed, and the live line then omits speed and time left.
  if (seconds <= 0.0 || last.bytes < first.bytes)
    return 0.0;
  return static_cast<double>(last.bytes - first.bytes) / seconds;
}

void EventPrinter::print_text_line(std::string_view text) {
  // Otherwise the message would continue the row that holds the progress text.
  clear_live_line();
  std::fprintf(m_err, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(m_err);
}

void EventPrinter::clear_live_line() {
  if (!m_line_shown)
    return;
  std::fputs("\r\033[K", m_err);
  std::fflush(m_err);
  m_line_shown = false;
}

void EventPrinter::draw_live_line() {
  std::string line;
  if (m_have_progress) {
    line =
        percent_text(m_done, m_total) + "  " + format_size(m_done) + " / " + format_size(m_total);
    const double speed = bytes_per_second();
    if (speed > 0.0) {
      line += "  " + format_size(static_cast<std::uint64_t>(speed)) + "/s";
      // Keeps the unsigned subtraction from wrapping. With 6 MiB left at 2 MiB/s this adds "0:03
      // left".
      if (m_total > m_done)
        line += "  " +
                format_duration(static_cast<std::uint64_t>(
                    std::round(static_cast<double>(m_total - m_done) / speed))) +
                " left";
    }
    line += "  ";
  }
  line += m_activity;
  const std::size_t width = os::terminal_columns(m_err);
  std::fputs("\r\033[K", m_err);
  // One column stays free, so the terminal does not wrap the line onto a second row, which the
  // erase sequence would not reach.
  const std::string_view shown = fit_width(line, width > 1 ? width - 1 : width);
  std::fprintf(m_err, "%.*s", static_cast<int>(shown.size()), shown.data());
  std::fflush(m_err);
  m_line_shown = true;
}

} // namespace ostravel::cli
