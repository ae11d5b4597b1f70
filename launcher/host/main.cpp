// Start-up of Ostravel Launcher: the log for support, the shared state, the command
// dispatcher, the shell context (built on its own thread with an 8 MiB stack) and
// the event loop. --help and --version print and end before any window opens; any
// other option is refused (status 2) and other arguments are ignored.
#include "commands.hpp"
#include "launcher_state.hpp"
#include "os/platform.hpp"
#include "ostravel/base_dir.hpp"
#include "ostravel/config.hpp"
#include "ostravel/http.hpp"
#include "ostravel/paths.hpp"
#include "shell/context.hpp"
#include "shell/gtk_shell.hpp"
#include "support_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;
constexpr int kStartupFailure = 101;
constexpr int kBadUsage = 2;

constexpr const char* kUsage =
    "Usage: ostravel-launcher [--help | --version]\n"
    "\n"
    "Opens the Ostravel Launcher window: check for updates, patch, pause and resume,\n"
    "repair, play the game and open its folder. A second start brings the open window\n"
    "to the front.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the launcher's version and exit\n"
    "\n"
    "Environment: OSTRAVEL_LAUNCHER_BASE_DIR (the install folder), OSTRAVEL_LAUNCHER_DEVTOOLS=1\n"
    "(the web inspector). Log: $XDG_STATE_HOME/ostravel/launcher.log.\n"
    "For scripts and servers: ostravel-patcher(1).\n";

// --help and --version answer and end the program; nullopt lets the launcher start.
std::optional<int> answer_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::puts("ostravel-launcher " OSTRAVEL_LAUNCHER_VERSION);
      return 0;
    }
    if (argument.starts_with("-")) {
      std::fprintf(stderr, "ostravel-launcher: unknown option %s (see --help)\n", argv[i]);
      return kBadUsage;
    }
  }
  return std::nullopt;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kStartupFailure);
}

// The log file, and the lines that tell support which launcher wrote it and where
// it works.
void start_support_log() {
  using namespace ostravel;
  const auto path = host::support_log_path();
  auto log = std::make_shared<host::SupportLog>(path.value_or(std::filesystem::path()), stderr);
  host::install_support_log(log);
  host::write_support_log("Ostravel Launcher " OSTRAVEL_LAUNCHER_VERSION " started");
  host::write_support_log(
      "Install folder: " +
      display_path(resolve_install_dir(resolve_base_dir(build_base_dir_rule()), PatcherConfig{})));
  host::write_support_log("Manifest URL: " +
                          url_for_display(effective_manifest_url(PatcherConfig{})));
  if (const auto file = log->file(); !file.empty())
    host::write_support_log("Log file: " + display_path(file));
  else if (path)
    host::write_support_log("No log file (" + log->problem() + ")");
  else
    host::write_support_log(
        "No log file (no state folder: neither XDG_STATE_HOME nor HOME is set)");
}

} // namespace

int main(int argc, char** argv) {
  using namespace ostravel;
  if (const auto answered = answer_arguments(argc, argv))
    return *answered;
  start_support_log();

  shell::ShellBuilder builder;
  auto state = std::make_shared<host::LauncherState>();
  if (!builder.manage<host::SharedLauncherState>(state))
    die("state for type LauncherState is already managed");
  builder.invoke_handler(&host::dispatch_command);
  builder.close_handler([state](const shell::AppHandle& app, std::function<void()> close) {
    host::close_after_patch(app, state, std::move(close));
  });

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

  // The window has closed (a patch paused first): end now, without waiting for worker
  // threads (checks) and without tearing down state they may still be using.
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(0);
}
