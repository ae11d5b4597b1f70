// What the command-line tools need of the operating system beyond the standard
// library: the terminal and Ctrl-C. One implementation per platform
// (terminal_posix.cpp, terminal_win32.cpp), chosen by the build.
#pragma once

#include "ostravel/download.hpp"

#include <cstddef>
#include <cstdio>

namespace ostravel::cli::os {

// True when `stream` is a terminal.
[[nodiscard]] bool is_terminal(std::FILE* stream);

// The width of the terminal behind `stream`; 80 when it cannot be told.
[[nodiscard]] std::size_t terminal_columns(std::FILE* stream);

// From now on the first request to stop requests a pause through `pause` and writes
// a note to standard error; a second one ends the program at once, as the default
// action of that second request would (on POSIX the status of a death by that
// signal). The requests: Ctrl-C (SIGINT), and on POSIX also SIGTERM (a service
// manager or `kill` stopping the program) and SIGHUP (its terminal closed); on
// Windows Ctrl-C and Ctrl-Break. A POSIX signal that was ignored when the program
// started (nohup, a background job of a script) stays ignored. `pause` must outlive
// the program's run.
void pause_on_stop_request(PauseFlag& pause);

// The same for a program whose run is cancelled, not paused, by a first request
// (ostravel-publish): `stop` is requested and the note says that the run stops and
// removes what it wrote.
void cancel_on_stop_request(PauseFlag& stop);

// The signal of the first stop request (SIGINT for Ctrl-C on Windows); 0 before one.
// Any thread may ask.
[[nodiscard]] int first_stop_signal() noexcept;

} // namespace ostravel::cli::os
