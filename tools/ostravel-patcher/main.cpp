// ostravel-patcher: the patcher core on the command line, for servers and scripts.
//
// Exit status: 0 done, 1 failed, 2 bad usage, 3 patch paused.
#include "options.hpp"
#include "ostravel/patcher.hpp"
#include "report.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <variant>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ostravel::cli::Command;
using ostravel::cli::Options;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPaused = 3;

// Set while a patch runs; the SIGINT handler requests a pause through it.
ostravel::PauseFlag* g_pause_target = nullptr;
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) {
  if (g_interrupted != 0 || g_pause_target == nullptr) {
    // The second Ctrl-C: end at once, as the default action would.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    return;
  }
  g_interrupted = 1;
  g_pause_target->request();
  constexpr std::string_view kNote =
      "\nPausing after the current chunk (Ctrl-C again to quit at once)...\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kNote.data(), kNote.size());
}

// The launcher's base directory: OSTRAVEL_LAUNCHER_BASE_DIR when set and not
// empty, else the folder of this executable, else ".".
fs::path launcher_base_dir() {
  if (const char* value = std::getenv("OSTRAVEL_LAUNCHER_BASE_DIR");
      value != nullptr && *value != '\0')
    return value;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path())
    return exe.parent_path();
  return ".";
}

ostravel::PatcherConfig make_config(const Options& options) {
  ostravel::PatcherConfig config;
  if (options.manifest_url) {
    config.manifest_url = *options.manifest_url;
    config.windows_manifest_url.clear();
    config.linux_manifest_url.clear();
  }
  if (options.install_dir) {
    // Relative to the working folder, as people expect of a command line.
    std::error_code ec;
    const fs::path absolute = fs::absolute(*options.install_dir, ec);
    config.install_dir = ec ? *options.install_dir : absolute.string();
  }
  if (options.ca_file)
    config.extra_ca_file = *options.ca_file;
  if (options.limit_rate)
    config.max_bytes_per_second = ostravel::cli::bytes_per_second(*options.limit_rate).value_or(0);
  return config;
}

int report_failure(const ostravel::Error& error) {
  std::fprintf(stderr, "error: %s\n", error.message().c_str());
  for (const ostravel::Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
    std::fprintf(stderr, "  caused by: %s\n", cause->message().c_str());
  return kExitFailed;
}

int run_check(const fs::path& base_dir, const ostravel::PatcherConfig& config, bool json) {
  auto manifest = ostravel::fetch_manifest(config);
  if (!manifest)
    return report_failure(manifest.error());
  auto check = ostravel::plan_updates(base_dir, config, *manifest, false);
  if (!check)
    return report_failure(check.error());
  if (json)
    ostravel::cli::print_json_line(stdout, ostravel::check_result_json(*check));
  else
    ostravel::cli::print_check(stdout, *check);
  return 0;
}

int run_patch(const fs::path& base_dir, const ostravel::PatcherConfig& config, bool json,
              bool repair) {
  using Style = ostravel::cli::EventPrinter::Style;
  const Style style = json ? Style::Json : ::isatty(STDOUT_FILENO) ? Style::Live : Style::Plain;
  ostravel::cli::EventPrinter printer(stdout, style);

  auto pause = std::make_shared<ostravel::PauseFlag>();
  g_pause_target = pause.get();
  struct sigaction action{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);

  const ostravel::EventCallback on_event = [&printer](ostravel::PatcherEvent event) {
    printer.print(event);
  };
  auto result = ostravel::run_patch(base_dir, config, pause.get(), on_event, repair);
  printer.finish();

  if (result) {
    if (json) {
      ostravel::cli::print_json_line(stdout,
                                     {{"ok", true}, {"summary", ostravel::to_json(*result)}});
    } else {
      std::printf("Patch complete: %llu file(s) updated, %s downloaded, %llu old patch "
                  "file(s) deleted.\n",
                  static_cast<unsigned long long>(result->updated_files),
                  ostravel::cli::format_size(result->downloaded_bytes).c_str(),
                  static_cast<unsigned long long>(result->deleted_files));
    }
    return 0;
  }
  if (ostravel::is_pause(result.error())) {
    if (json)
      ostravel::cli::print_json_line(stdout,
                                     {{"ok", false}, {"paused", true}, {"error", "Paused"}});
    std::fputs("Patch paused.\n", json ? stderr : stdout);
    return kExitPaused;
  }
  if (json)
    ostravel::cli::print_json_line(
        stdout, {{"ok", false}, {"paused", false}, {"error", result.error().message()}});
  return report_failure(result.error());
}

int run(const Options& options) {
  const fs::path base_dir = launcher_base_dir();
  const ostravel::PatcherConfig config = make_config(options);
  switch (options.command) {
  case Command::Check:
    return run_check(base_dir, config, options.json);
  case Command::Patch:
    return run_patch(base_dir, config, options.json, false);
  case Command::Repair:
    return run_patch(base_dir, config, options.json, true);
  case Command::Launch:
    if (auto launched = ostravel::launch_game(base_dir, config); !launched)
      return report_failure(launched.error());
    return 0;
  case Command::OpenFolder:
    if (auto opened =
            ostravel::open_install_folder(ostravel::resolve_install_dir(base_dir, config));
        !opened)
      return report_failure(opened.error());
    return 0;
  }
  return kExitFailed;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const ostravel::cli::Parsed parsed = ostravel::cli::parse_command_line(args);
  if (const auto* usage = std::get_if<ostravel::cli::UsageError>(&parsed)) {
    std::fprintf(stderr, "error: %s\n\n%s", usage->message.c_str(),
                 std::string(ostravel::cli::usage_text()).c_str());
    return kExitUsage;
  }
  if (std::holds_alternative<ostravel::cli::ShowHelp>(parsed)) {
    std::fputs(std::string(ostravel::cli::usage_text()).c_str(), stdout);
    return 0;
  }
  if (std::holds_alternative<ostravel::cli::ShowVersion>(parsed)) {
    std::printf("ostravel-patcher %s\n", OSTRAVEL_PATCHER_VERSION);
    return 0;
  }
  return run(std::get<Options>(parsed));
}
