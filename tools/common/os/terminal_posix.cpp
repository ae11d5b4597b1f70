/*
 * Tells whether a stream is a terminal and how wide it is, and turns the first Ctrl-C into a pause
 * request. pause_on_interrupt stores the target before it installs the handler, so the handler
 * finds it set. The two globals are all that the handler and the ordinary code share.
 */
#include "os/terminal.hpp"

#include <csignal>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ostravel::cli::os {

namespace {

PauseFlag* g_pause_target = nullptr;
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) {
  if (g_interrupted != 0 || g_pause_target == nullptr) {
    // The second Ctrl-C: end at once, as the default action would.
    std::signal(SIGINT, SIG_DFL);
    // SIGINT is blocked while its own handler runs, so the raised signal takes effect once this
    // handler returns.
    std::raise(SIGINT);
    return;
  }
  g_interrupted = 1;
  g_pause_target->request();
  constexpr std::string_view kNote =
      "\nPausing after the current chunk (Ctrl-C again to quit at once)...\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kNote.data(), kNote.size());
}

} // namespace

bool is_terminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

std::size_t terminal_columns(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return 80;
}

void pause_on_interrupt(PauseFlag& pause) {
  g_pause_target = &pause;
  struct sigaction action{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // System calls that can be restarted carry on after the handler instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
}

} // namespace ostravel::cli::os
