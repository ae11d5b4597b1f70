/*
 * Decides when and how progress is shown: live or as plain lines, with what percentage, cut to
 * what width, and how often in a log.
 */
#include "console.hpp"

#include "os/terminal.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace ostravel::cli {

bool shows_live_progress(std::FILE* stream) {
  const char* term = std::getenv("TERM");
  return os::is_terminal(stream) && term != nullptr && *term != '\0' &&
         std::string_view(term) != "dumb";
}

std::string percent_text(std::uint64_t done, std::uint64_t total) {
  const double percent =
      total == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%5.1f%%", std::min(percent, 100.0));
  return buffer;
}

std::string_view fit_width(std::string_view text, std::size_t width) {
  if (text.size() <= width)
    return text;
  // Steps back while the first byte dropped is a continuation byte: "aé" at width 2 would split
  // the "é", so only "a" is kept.
  std::size_t end = width;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U)
    --end;
  return text.substr(0, end);
}

bool PlainProgressPace::due(TimePoint now, std::uint64_t done, std::uint64_t total) {
  // The tenth is rounded up, so a total of 25 needs 3 more.
  if (total == 0 || now - m_last_time < kInterval || done < m_last_done ||
      done - m_last_done < (total + 9) / 10)
    return false;
  m_last_time = now;
  m_last_done = done;
  return true;
}

} // namespace ostravel::cli
