// Start-up of Ostravel Launcher: the shared state, the command dispatcher, the
// shell context (built on its own thread with an 8 MiB stack) and the event loop.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "commands.hpp"
#include "launcher_state.hpp"
#include "os/platform.hpp"
#include "shell/context.hpp"
#include "shell/gtk_shell.hpp"

namespace {

constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;
constexpr int kStartupFailure = 101;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kStartupFailure);
}

} // namespace

int main() {
  using namespace ostravel;

  shell::ShellBuilder builder;
  auto state = std::make_shared<host::LauncherState>();
  if (!builder.manage<host::SharedLauncherState>(state))
    die("state for type LauncherState is already managed");
  builder.invoke_handler(&host::dispatch_command);

  std::optional<shell::ShellContext> context;
  std::string failure = "the thread ended abnormally";
  const auto started = host::os::run_on_thread_with_stack(kContextThreadStack, [&] {
    try {
      if (auto built = shell::build_shell_context())
        context = std::move(*built);
      else
        failure = built.error().message();
    } catch (const std::exception& error) {
      failure = error.what();
    }
  });
  if (!started)
    die("unable to create thread with 8MiB stack: " + started.error().message());
  if (!context)
    die("the generated shell context failed during creation: " + failure);

  if (auto ran = builder.run(std::move(*context)); !ran)
    die("error while running Ostravel launcher: " + ran.error().message());

  // The window has closed: end now, without waiting for worker threads (a patch
  // still running is abandoned where it stands) and without tearing down state
  // they may still be using.
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(0);
}
