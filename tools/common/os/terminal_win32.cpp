#include "os/terminal.hpp"

#include <windows.h>

#include <io.h>

namespace ostravel::cli::os {

namespace {

PauseFlag* g_pause_target = nullptr;
volatile LONG g_interrupted = 0;

BOOL WINAPI on_console_event(DWORD type) {
  if ((type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) || g_pause_target == nullptr)
    return FALSE;
  if (InterlockedExchange(&g_interrupted, 1) != 0)
    return FALSE; // the second request: the default handler ends the program
  g_pause_target->request();
  static constexpr char kNote[] =
      "\nPausing after the current chunk (Ctrl-C again to quit at once)...\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kNote, sizeof kNote - 1, &written, nullptr);
  return TRUE;
}

} // namespace

bool is_terminal(std::FILE* stream) {
  return ::_isatty(::_fileno(stream)) != 0;
}

std::size_t terminal_columns(std::FILE* stream) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(handle, &info) && info.srWindow.Right > info.srWindow.Left)
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  return 80;
}

void pause_on_stop_request(PauseFlag& pause) {
  g_pause_target = &pause;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

} // namespace ostravel::cli::os
