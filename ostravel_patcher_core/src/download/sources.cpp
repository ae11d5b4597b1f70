/*
 * Chooses by index which source an attempt uses, going round in order past those left out, and
 * drops a source after three failures in a row while another remains.
 */
#include "download/sources.hpp"

#include <algorithm>

namespace ostravel::download {

Sources::Sources(std::size_t count) : m_sources(std::max<std::size_t>(count, 1)) {}

std::size_t Sources::first() const {
  for (std::size_t i = 0; i < m_sources.size(); ++i)
    if (!m_sources[i].left_out)
      return i;
  return 0;
}

std::size_t Sources::after(std::size_t source) const {
  // The last step returns to `source` itself: with 3 sources, 1 is followed by 2, 0, then 1.
  for (std::size_t step = 1; step <= m_sources.size(); ++step) {
    const std::size_t next = (source + step) % m_sources.size();
    if (!m_sources[next].left_out)
      return next;
  }
  return source;
}

void Sources::failed(std::size_t source) {
  Source& failing = m_sources.at(source);
  ++failing.failures_in_a_row;
  const auto in_use = std::ranges::count_if(m_sources, [](const Source& s) { return !s.left_out; });
  if (failing.failures_in_a_row >= kFailuresToLeaveOut && !failing.left_out && in_use > 1)
    failing.left_out = true;
}

void Sources::succeeded(std::size_t source) {
  m_sources.at(source).failures_in_a_row = 0;
}

} // namespace ostravel::download
