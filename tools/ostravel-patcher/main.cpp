// ostravel-patcher: the patcher core on the command line, for servers and scripts.
//
// Standard output carries only results (the check listing, the --json lines);
// progress, messages and errors go to standard error.
// Exit status: 0 done, 1 failed, 2 bad usage, 3 patch paused, 10 updates waiting
// (check --exit-code).
#include "base_dir.hpp"
#include "console.hpp"
#include "options.hpp"
#include "os/terminal.hpp"
#include "ostravel/patcher.hpp"
#include "report.hpp"

#include <cstdio>
#include <filesystem>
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
using ostravel::cli::Verbosity;

// Starts from the core's default configuration and replaces what the command line gave; an absent
// manifest URL, install folder, CA file, key list or parallel count leaves its default in place.
ostravel::PatcherConfig make_config(const Options& options) {
  ostravel::PatcherConfig config;
  // The two platform URLs are emptied along with it, so the given URL is the only one left in the
  // configuration.
  if (options.manifest_url) {
    config.manifest_url = *options.manifest_url;
    config.windows_manifest_url.clear();
    config.linux_manifest_url.clear();
  }
  if (options.install_dir) {
    // Relative to the working folder, as people expect of a command line.
    std::error_code ec;
    // The error_code overload does not throw. On failure it returns an empty path, so the folder
    // is then passed on as it was typed.
    const fs::path absolute = fs::absolute(*options.install_dir, ec);
    config.install_dir = ec ? *options.install_dir : absolute.string();
  }
  if (options.ca_file)
    config.extra_ca_file = *options.ca_file;
  if (!options.public_keys.empty())
    config.manifest_public_keys = options.public_keys;
  config.allow_older_manifest = options.allow_older;
  // Assigned even without the option, in which case it is 0.
  config.max_bytes_per_second = options.limit_rate.value_or(0);
  // Text that is not a whole number falls back to 1 here.
  if (options.parallel)
    config.max_parallel_downloads =
        static_cast<std::uint32_t>(ostravel::cli::whole_number(*options.parallel).value_or(1));
  return config;
}

// Prints the message, then its causes from the outermost to the innermost, one per line. It
// returns the exit status, so callers can write `return report_failure(...)`.
int report_failure(const ostravel::Error& error) {
  std::fprintf(stderr, "error: %s\n", error.message().c_str());
  for (const ostravel::Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
    std::fprintf(stderr, "  caused by: %s\n", cause->message().c_str());
  return ostravel::cli::kExitFailed;
}

// Stops at the first step that fails. The base folder is checked first, so a bad one is reported
// without fetching the manifest.
int run_check(const ostravel::Result<fs::path>& base_dir, const ostravel::PatcherConfig& config,
              const Options& options) {
  if (!base_dir)
    return report_failure(base_dir.error());
  auto manifest = ostravel::fetch_manifest(config);
  if (!manifest)
    return report_failure(manifest.error());
  auto check = ostravel::plan_updates(*base_dir, config, *manifest, false);
  if (!check)
    return report_failure(check.error());
  if (options.json)
    ostravel::cli::print_json_line(
        stdout, ostravel::cli::with_kind("CheckResult", ostravel::check_result_json(*check)));
  else
    ostravel::cli::print_check(stdout, *check);
  // Waiting updates change the status only when --exit-code was given; otherwise a check that
  // worked returns 0 whether or not it found some.
  if (options.exit_code && !check->updates.empty())
    return ostravel::cli::kExitUpdatesWaiting;
  return ostravel::cli::kExitOk;
}

// Serves both patch and repair, which differ only in `repair`. The stop handler is installed
// before the run starts, so an early Ctrl-C already pauses it.
int run_patch(const ostravel::Result<fs::path>& base_dir, const ostravel::PatcherConfig& config,
              const Options& options, bool repair) {
  using Style = ostravel::cli::EventPrinter::Style;
  // --json wins even on a terminal. Otherwise standard error decides, so redirecting standard
  // output alone keeps the live line.
  const Style style = options.json                                 ? Style::Json
                      : ostravel::cli::shows_live_progress(stderr) ? Style::Live
                                                                   : Style::Plain;
  ostravel::cli::EventPrinter printer(stdout, stderr, style, options.verbosity);

  static ostravel::PauseFlag pause; // the stop handler keeps pointing at it
  // The lambda captures nothing, which lets it convert to the plain function pointer of
  // StopCallback; the flag travels through the void pointer instead. `request` runs inside a
  // signal handler.
  ostravel::cli::os::on_stop_request(
      [](void* flag) noexcept { static_cast<ostravel::PauseFlag*>(flag)->request(); }, &pause,
      ostravel::cli::os::StopMeaning::pause);
  const ostravel::EventCallback on_event = [&printer](const ostravel::PatcherEvent& event) {
    printer.print(event);
  };
  // A missing base folder becomes a failed result instead of an early return, so that --json still
  // ends with its PatchDone line.
  const auto result =
      base_dir ? ostravel::run_patch(*base_dir, config, &pause, on_event, repair)
               : ostravel::Result<ostravel::PatchSummary>(std::unexpected(base_dir.error()));
  // Has to come before the output below, which goes to the same two streams that the printer
  // writes to.
  printer.finish();

  // Printed for completed, paused and failed runs alike. On a failure the error text still goes to
  // standard error as well, through report_failure at the end.
  if (options.json)
    ostravel::cli::print_json_line(
        stdout, ostravel::cli::with_kind("PatchDone", ostravel::done_payload(result)));
  switch (ostravel::patch_outcome(result)) {
  case ostravel::PatchOutcome::Completed:
    if (!options.json) {
      // The part about reused data is left out entirely at 0 bytes.
      const std::string reused =
          result->reused_bytes == 0
              ? std::string()
              : ", " + ostravel::format_size(result->reused_bytes) + " reused from copies on disk";
      // The casts make the counts match %llu whatever integer type the summary uses.
      std::printf("Patch complete: %llu file(s) updated, %s downloaded%s, %llu old patch "
                  "file(s) deleted.\n",
                  static_cast<unsigned long long>(result->updated_files),
                  ostravel::format_size(result->downloaded_bytes).c_str(), reused.c_str(),
                  static_cast<unsigned long long>(result->deleted_files));
    }
    return ostravel::cli::kExitOk;
  // --quiet drops only the note; the status still tells a script that the patch paused.
  case ostravel::PatchOutcome::Paused:
    if (options.verbosity != Verbosity::Quiet)
      std::fputs("Patch paused.\n", stderr);
    return ostravel::cli::kExitPaused;
  case ostravel::PatchOutcome::Failed:
    break;
  }
  return report_failure(result.error());
}

// Launch and OpenFolder check the base folder here, while run_check and run_patch take the
// unchecked result and report it in their own way.
int run(const Options& options) {
  // An --install-dir of its own needs no base folder; made absolute, it ignores it.
  const ostravel::Result<fs::path> base_dir =
      options.install_dir ? ostravel::resolve_base_dir(ostravel::build_base_dir_rule())
                          : ostravel::cli::default_base_dir(ostravel::build_base_dir_rule());
  const ostravel::PatcherConfig config = make_config(options);
  switch (options.command) {
  case Command::Check:
    return run_check(base_dir, config, options);
  case Command::Patch:
    return run_patch(base_dir, config, options, false);
  case Command::Repair:
    return run_patch(base_dir, config, options, true);
  case Command::Launch:
    if (!base_dir)
      return report_failure(base_dir.error());
    if (auto launched = ostravel::launch_game(*base_dir, config); !launched)
      return report_failure(launched.error());
    return ostravel::cli::kExitOk;
  case Command::OpenFolder:
    if (!base_dir)
      return report_failure(base_dir.error());
    if (auto opened =
            ostravel::open_install_folder(ostravel::resolve_install_dir(*base_dir, config));
        !opened)
      return report_failure(opened.error());
    return ostravel::cli::kExitOk;
  }
  // Reached only for a command that no case above handles.
  return ostravel::cli::kExitFailed;
}

} // namespace

int main(int argc, char** argv) {
  // Skips the program's name. The views point into argv, which lasts as long as main.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const ostravel::cli::Parsed parsed = ostravel::cli::parse_command_line(args);
  if (const auto* usage = std::get_if<ostravel::cli::UsageError>(&parsed)) {
    // The same usage text as for --help, but on standard error and with status 2, so a script
    // reading standard output never takes it for a result.
    std::fprintf(stderr, "error: %s\n\n%s", usage->message.c_str(),
                 ostravel::cli::usage_text().c_str());
    return ostravel::cli::kExitUsage;
  }
  if (std::holds_alternative<ostravel::cli::ShowHelp>(parsed)) {
    std::fputs(ostravel::cli::usage_text().c_str(), stdout);
    return ostravel::cli::kExitOk;
  }
  if (std::holds_alternative<ostravel::cli::ShowVersion>(parsed)) {
    std::printf("ostravel-patcher %s\n", OSTRAVEL_PATCHER_VERSION);
    return ostravel::cli::kExitOk;
  }
  if (const auto* completion = std::get_if<ostravel::cli::ShowCompletion>(&parsed)) {
    std::fputs(ostravel::cli::completion_script(completion->shell, ostravel::cli::completion_spec())
                   .c_str(),
               stdout);
    return ostravel::cli::kExitOk;
  }
  // std::get throws when another alternative is held, so each one that is not Options must have
  // returned above; a new alternative needs its own branch.
  return run(std::get<Options>(parsed));
}
