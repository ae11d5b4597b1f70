/*
 * Turns a pending pause request into an error that stops the caller, after two user events; null
 * never pauses.
 */
#include "ostravel/pause.hpp"

namespace ostravel {

Result<void> check_pause(const PauseFlag* pause, const EventCallback& on_event) {
  if (pause == nullptr || !pause->is_requested())
    return {};
  on_event(event::Status{"Paused."});
  on_event(event::Log{"Patch paused. Click Resume to continue from the partial download."});
  return fail(paused_error());
}

} // namespace ostravel
