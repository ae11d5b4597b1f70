// Where a run's files come from: the manifest's `base_url` and its mirrors, and which of
// them are still worth asking. Pure policy with no I/O, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ostravel::download {

class Sources {
public:
  // A source that fails this many attempts in a row, whichever entries they were for, is
  // left out for the rest of the run.
  static constexpr std::uint32_t kFailuresToLeaveOut = 3;

  // `count` sources (0 counts as 1), in the order they are preferred.
  explicit Sources(std::size_t count);

  [[nodiscard]] std::size_t count() const noexcept { return m_sources.size(); }
  [[nodiscard]] bool left_out(std::size_t source) const { return m_sources.at(source).left_out; }
  // The source a new entry starts with: the first one not left out.
  [[nodiscard]] std::size_t first() const;
  // The source of the attempt after one that failed on `source`: the next one not left
  // out, in order and round again; `source` itself when it is the only one left.
  [[nodiscard]] std::size_t after(std::size_t source) const;
  // An attempt on `source` failed because of the source (it could not be reached, answered
  // with an error, was too slow or sent wrong bytes). The last source not left out is
  // never left out.
  void failed(std::size_t source);
  // An entry came whole from `source`.
  void succeeded(std::size_t source);

private:
  struct Source {
    std::uint32_t failures_in_a_row = 0;
    bool left_out = false;
  };
  std::vector<Source> m_sources;
};

} // namespace ostravel::download
