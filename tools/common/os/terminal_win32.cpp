/*
 * Turns the console's control events into a single call of the stop callback, and answers whether
 * a stream is a terminal and how wide it is. on_stop_request fills the globals before it installs
 * on_console_event, which runs on another thread and reads them. g_interrupted is both the latch
 * that separates the first request from later ones and the value behind first_stop_signal.
 */
#include "os/terminal.hpp"

#include <windows.h>

#include <csignal>
#include <io.h>
#include <string_view>

namespace ostravel::cli::os {

namespace {

StopCallback g_callback = nullptr;
void* g_context = nullptr;
volatile LONG g_interrupted = 0;
bool g_cancels = false; // set before the handler is installed

BOOL WINAPI on_console_event(DWORD type) {
  // Other events, such as closing the console, get FALSE and so pass on to the next handler.
  if ((type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) || g_callback == nullptr)
    return FALSE;
  if (InterlockedExchange(&g_interrupted, 1) != 0)
    return FALSE; // the second request: the default handler ends the program
  g_callback(g_context);
  static constexpr std::string_view kPauseNote =
      "\nPausing after the current chunk (Ctrl-C again to quit at once)...\n";
  static constexpr std::string_view kCancelNote =
      "\nStopping and removing what this run wrote (Ctrl-C again to quit at once)...\n";
  const std::string_view note = g_cancels ? kCancelNote : kPauseNote;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), note.data(), static_cast<DWORD>(note.size()), &written,
            nullptr);
  return TRUE;
}

} // namespace

bool is_terminal(std::FILE* stream) {
  return ::_isatty(::_fileno(stream)) != 0;
}

std::size_t terminal_columns(std::FILE* stream) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // srWindow is the visible part, with both edges inclusive: Left 0 and Right 119 make 120
  // columns.
  if (GetConsoleScreenBufferInfo(handle, &info) && info.srWindow.Right > info.srWindow.Left)
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  return 80;
}

void on_stop_request(StopCallback callback, void* context, StopMeaning meaning) {
  g_callback = callback;
  g_context = context;
  g_cancels = meaning == StopMeaning::cancel;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

int first_stop_signal() noexcept {
  return g_interrupted != 0 ? SIGINT : 0;
}

} // namespace ostravel::cli::os
