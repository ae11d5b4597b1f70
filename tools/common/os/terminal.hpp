// What the command-line tools need of the operating system beyond the standard
// library: the terminal and Ctrl-C. One implementation per platform
// (terminal_posix.cpp, terminal_win32.cpp), chosen by the build. It knows nothing of
// patching: a stop request is reported to a callback that the tool wires to its run.
#pragma once

#include <cstddef>
#include <cstdio>

namespace ostravel::cli::os {

// True when `stream` is a terminal.
[[nodiscard]] bool is_terminal(std::FILE* stream);

// The width of the terminal behind `stream`; 80 when it cannot be told.
[[nodiscard]] std::size_t terminal_columns(std::FILE* stream);

// What a tool does on a first stop request, as the note on standard error says.
enum class StopMeaning {
  pause,  // the run pauses (ostravel-patcher): staged data are kept
  cancel, // the run stops and removes what it wrote (ostravel-publish)
};

// Called on the first stop request, with the context given. It runs inside the signal
// handler on POSIX (on Windows on the console's control thread), so it may only do what
// a signal handler may: store to a lock-free atomic, such as `PauseFlag::request`.
using StopCallback = void (*)(void* context) noexcept;

// From now on the first request to stop calls `callback` with `context` and writes a
// note to standard error; a second one ends the program at once, as the default action
// of that second request would (on POSIX the status of a death by that signal). The
// requests: Ctrl-C (SIGINT), and on POSIX also SIGTERM (a service manager or `kill`
// stopping the program) and SIGHUP (its terminal closed); on Windows Ctrl-C and
// Ctrl-Break. A POSIX signal that was ignored when the program started (nohup, a
// background job of a script) stays ignored. `context` must outlive the program's run.
void on_stop_request(StopCallback callback, void* context, StopMeaning meaning);

// The signal of the first stop request (SIGINT for Ctrl-C on Windows); 0 before one.
// Any thread may ask.
[[nodiscard]] int first_stop_signal() noexcept;

} // namespace ostravel::cli::os
