// Pausing a run: the flag another thread sets, the error a pause ends work with, and the
// one test of a pause. A leaf: it knows nothing of events (`check_pause` is in events.hpp).
#pragma once

#include "ostravel/error.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace ostravel {

// The message of the error that ends a paused run.
inline constexpr std::string_view kPatchPaused = "PATCH_PAUSED";

// The error that ends work a pause request stopped ("PATCH_PAUSED", kind
// `ErrorKind::paused`), without the events of `check_pause`.
[[nodiscard]] inline Error paused_error() {
  return Error(ErrorKind::paused, std::string(kPatchPaused));
}

// Asks a running patch to stop at its next pause point. Any thread may call every
// member; stores are sequentially consistent.
class PauseFlag {
public:
  void request() noexcept { m_requested.store(true); }
  void clear() noexcept { m_requested.store(false); }
  [[nodiscard]] bool is_requested() const noexcept { return m_requested.load(); }

private:
  std::atomic<bool> m_requested{false};
};
using SharedPauseFlag = std::shared_ptr<PauseFlag>;

// Whether a pause was asked for through `pause`; never when it is null.
[[nodiscard]] inline bool is_paused(const PauseFlag* pause) noexcept {
  return pause != nullptr && pause->is_requested();
}

// True when `error` ended a run because a pause was asked for: the one test the run, the
// launcher and the command-line tool share. Judged by the error's kind, so a failure
// whose message merely mentions "PATCH_PAUSED" is not a pause.
[[nodiscard]] inline bool is_pause(const Error& error) noexcept {
  return error.kind() == ErrorKind::paused;
}

} // namespace ostravel
