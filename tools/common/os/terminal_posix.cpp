#include "os/terminal.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ostravel::cli::os {

namespace {

// The signals that ask to stop, each with the notes written when it is the first: for
// a run that pauses, and for one that is cancelled.
struct StopSignal {
  int number;
  std::string_view pause_note;
  std::string_view cancel_note;
};
constexpr std::array kStopSignals{
    StopSignal{SIGINT, "\nPausing after the current chunk (Ctrl-C again to quit at once)...\n",
               "\nStopping and removing what this run wrote (Ctrl-C again to quit at once)...\n"},
    StopSignal{SIGTERM,
               "\nSIGTERM: pausing after the current chunk (send it again to quit at once)...\n",
               "\nSIGTERM: stopping and removing what this run wrote (send it again to quit at "
               "once)...\n"},
    StopSignal{SIGHUP,
               "\nSIGHUP: pausing after the current chunk (send it again to quit at once)...\n",
               "\nSIGHUP: stopping and removing what this run wrote (send it again to quit at "
               "once)...\n"},
};

StopCallback g_callback = nullptr;
void* g_context = nullptr;
// Any thread may receive a signal, so that two of them on two threads at once still
// make one first and one second.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
std::atomic<int> g_first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "written in a signal handler");
bool g_cancels = false; // set before the handler is installed

void end_by(int number) {
  // As the default action would: the signal is blocked while its handler runs, so
  // it ends the program as soon as the handler returns.
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
  ::raise(number);
}

extern "C" void on_stop_signal(int number) {
  if (g_callback == nullptr || g_stop_requested.exchange(true)) {
    end_by(number);
    return;
  }
  g_first_signal.store(number);
  g_callback(g_context);
  for (const StopSignal& stop : kStopSignals)
    if (stop.number == number) {
      const std::string_view note = g_cancels ? stop.cancel_note : stop.pause_note;
      [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, note.data(), note.size());
    }
}

} // namespace

void on_stop_request(StopCallback callback, void* context, StopMeaning meaning) {
  g_callback = callback;
  g_context = context;
  g_cancels = meaning == StopMeaning::cancel;
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const StopSignal& stop : kStopSignals) {
    struct sigaction before{};
    if (::sigaction(stop.number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
      continue;
    ::sigaction(stop.number, &action, nullptr);
  }
}

bool is_terminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

std::size_t terminal_columns(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return 80;
}

int first_stop_signal() noexcept {
  return g_first_signal.load();
}

} // namespace ostravel::cli::os
