// ostravel-publish: turns a build folder into what an update server serves.
#include "completion.hpp"
#include "console.hpp"
#include "file_io.hpp"
#include "option_parser.hpp"
#include "os/terminal.hpp"
#include "ostravel/check.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/units.hpp"
#include "publish.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ostravel::cli::kExitFailed;
using ostravel::cli::kExitOk;
using ostravel::cli::kExitUsage;
using ostravel::cli::OptionSpec;

// One table feeds the parser, the help text and the completion script. A new entry also needs its
// own branch in main's loop, which has no final else and would otherwise pass over the option in
// silence.
constexpr std::array kOptions{
    OptionSpec{"--base-url", "URL", "where OUT_DIR will be served (required)"},
    OptionSpec{"--build-version", "V", "the build's version in the manifest (default 0.0.0)"},
    OptionSpec{"--channel", "C", "the release channel (default test)"},
    OptionSpec{"--game", "NAME", "the game's name (default Ostravel)"},
    OptionSpec{"--package", "FOLDER[:extract_to=DIR][:marker=PATH][:delete-after]",
               "publish FOLDER as one ZIP package (repeatable)"},
    OptionSpec{"--zip-method", "METHOD", "deflate, zstd, xz, bzip2 or store (default deflate)"},
    OptionSpec{"--exclude", "GLOB", "leave out matching files (repeatable)"},
    OptionSpec{"--sign-key", "KEY.pem",
               "also write OUT_DIR/manifest.json.sig, the manifest's Ed25519 signature"},
    OptionSpec{"--expires", "DAYS",
               "launchers that verify the signature refuse the manifest after DAYS days"},
    OptionSpec{"--chunk-index-threshold", "BYTES",
               "write a chunk index and block digests beside every file of at least BYTES "
               "(default 1048576; 0: none)"},
    OptionSpec{"--json", "", "print the result as one JSON line"},
};

// Read only by the completion script: main recognises keygen by hand and usage_text spells it out,
// so a new command has to be added in all three places.
constexpr std::array kCommands{
    ostravel::cli::CommandSpec{"keygen",
                               "make a new signing key in KEY.pem and print its public key"},
};

// The largest --expires, about a hundred years.
constexpr unsigned long kMaxExpiresDays = 36500;

// Goes to standard output for a help request and to standard error after a usage error. Only the
// option lines come from kOptions; the synopsis and exit statuses are written by hand and must
// follow main.
std::string usage_text() {
  return "usage: ostravel-publish BUILD_DIR OUT_DIR --base-url URL [options]\n"
         "       ostravel-publish keygen KEY.pem\n"
         "\n"
         "Writes OUT_DIR/manifest.json and every file it lists, so that OUT_DIR served as a\n"
         "static web site (at URL) is an update server for the build in BUILD_DIR.\n"
         "Each --package folder becomes one ZIP archive that the launcher extracts.\n"
         "keygen makes a new signing key in KEY.pem and prints its public key.\n"
         "\n" +
         ostravel::cli::options_help(kOptions) +
         "Options take their value as the next argument or after \"=\" (--base-url=URL).\n"
         "\n"
         "Exit status:\n"
         "  0  published\n"
         "  1  failed (the error is on standard error)\n"
         "  2  bad usage\n"
         "\n"
         "Ctrl-C (SIGINT), SIGTERM and SIGHUP stop a publish: what it wrote is removed and\n"
         "OUT_DIR stays as it was (exit status 130, 143 or 129: 128 plus the signal's\n"
         "number); once the files are being put in place, the publish finishes first.\n"
         "A second signal ends the program at once.\n";
}

// Returns the exit status so that callers can end with `return usage_error(...)`. Nothing goes to
// standard output, which scripts may be reading.
int usage_error(const std::string& message) {
  std::cerr << "ostravel-publish: " << message << "\n" << usage_text();
  return kExitUsage;
}

// Hashing and packing's progress on standard error: a live line on a terminal that
// can redraw one, else a plain line now and then (as ostravel-patcher shows a patch).
class ProgressPrinter {
public:
  using Clock = std::chrono::steady_clock;

  ProgressPrinter() : m_live(ostravel::cli::shows_live_progress(stderr)), m_pace(Clock::now()) {}

  // Runs on the publish's worker threads, but ProgressCounter::add calls it under its mutex, so
  // calls do not overlap and the members need no lock of their own.
  void show(const ostravel::publish::PublishProgress& progress) {
    const auto now = Clock::now();
    // The final update is drawn even when it follows the previous one closely, or the line could
    // stop at 1998 / 2000. Files are counted because bytes may not add up exactly: the total uses
    // sizes from the scan, while plain files report what was copied.
    const bool last = progress.done_files == progress.total_files;
    const std::string text =
        ostravel::cli::percent_text(progress.done_bytes, progress.total_bytes) + "  " +
        ostravel::format_size(progress.done_bytes) + " / " +
        ostravel::format_size(progress.total_bytes) + "  " + std::to_string(progress.done_files) +
        " / " + std::to_string(progress.total_files) + " files";
    // Plain lines leave m_shown false, so finish() sends no escape sequence into a log file.
    if (!m_live) {
      if (m_pace.due(now, progress.done_bytes, progress.total_bytes))
        std::fprintf(stderr, "Progress: %s\n", text.c_str());
      return;
    }
    // Thousands of small files would otherwise redraw the line thousands of times.
    if (m_shown && !last && now - m_drawn < std::chrono::milliseconds(50))
      return;
    const std::string line = "Publishing " + text;
    // One column stays free, since filling the last one can wrap the line, and "\r" would then
    // return to the wrong row. With 80 columns the text gets 79; a width of 0 or 1 is kept, so the
    // unsigned subtraction cannot wrap around.
    const std::size_t width = ostravel::cli::os::terminal_columns(stderr);
    const std::string_view shown = ostravel::cli::fit_width(line, width > 1 ? width - 1 : width);
    // Returns to the first column and erases the old text, so a shorter line leaves no remains.
    // The precision is needed because the cut view does not end in a null character, the flush
    // because no newline follows.
    std::fprintf(stderr, "\r\033[K%.*s", static_cast<int>(shown.size()), shown.data());
    std::fflush(stderr);
    m_shown = true;
    m_drawn = now;
  }

  // Clears the live line; call before printing anything else.
  void finish() {
    if (m_shown)
      std::fputs("\r\033[K", stderr);
    m_shown = false;
  }

private:
  bool m_live;
  bool m_shown = false;
  // Read only once m_shown is true, so the first update is drawn at once; after it, 50 ms between
  // redraws means at most 20 a second.
  Clock::time_point m_drawn;
  ostravel::cli::PlainProgressPace m_pace;
};

// `ostravel-publish keygen KEY.pem`.
int run_keygen(const std::vector<std::string_view>& args) {
  // The option parser does not run for keygen. Refusing a leading "--" makes `keygen --help` print
  // the usage instead of creating a key file of that name.
  if (args.size() != 1 || args[0].starts_with("--"))
    return usage_error("keygen expects KEY.pem");
  // Refuses a path that already exists, so running keygen twice on one file fails and keeps the
  // first key.
  auto public_key = ostravel::publish::generate_key_file(std::string(args[0]));
  if (!public_key) {
    std::cerr << "ostravel-publish: " << public_key.error().message() << "\n";
    return kExitFailed;
  }
  std::cout << *public_key << "\n";
  return kExitOk;
}

} // namespace

// Requests that only print something return first; then the options are checked and gathered, the
// stop handler is installed, and publish() does all the work before its outcome becomes text and
// an exit status.
int main(int argc, char** argv) {
  using namespace ostravel::publish;
  // Only the first argument is compared, so a build folder of this name has to be given as
  // "./keygen". With nothing after it the range is empty and run_keygen reports the usage error.
  if (argc >= 2 && std::string_view(argv[1]) == "keygen")
    return run_keygen(std::vector<std::string_view>(argv + 2, argv + argc));
  PublishOptions options;
  bool json = false;
  // Records only that the option was given. The form of the URL is checked inside publish(), where
  // a refusal ends with status 1 instead of 2.
  bool have_base_url = false;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto line = ostravel::cli::parse_command_line(kOptions, args);
  if (!line)
    return usage_error(line.error());
  // Comes before the checks for operands and --base-url, so that --help works alone.
  if (line->help) {
    std::cout << usage_text();
    return kExitOk;
  }
  if (line->version) {
    std::cout << "ostravel-publish " OSTRAVEL_PUBLISH_VERSION "\n";
    return kExitOk;
  }
  if (const auto shell = ostravel::cli::shell_named(line->completion)) {
    std::cout << ostravel::cli::completion_script(*shell,
                                                  {.program = "ostravel-publish",
                                                   .commands = kCommands,
                                                   .operands = ostravel::cli::Operands::Folders,
                                                   .options = kOptions});
    return kExitOk;
  }
  const auto verbosity = line->verbosity;
  std::vector<std::string>& positional = line->operands;
  // Values are applied in the order of the list: a repeated single-value option keeps its last
  // value, while --exclude and --package add up.
  for (ostravel::cli::OptionValue& option : line->options) {
    const std::string_view name = option.name;
    std::string& text = option.value;
    if (name == "--json") {
      json = true;
    } else if (name == "--base-url") {
      options.base_url = text;
      have_base_url = true;
    } else if (name == "--build-version") {
      options.version = text;
    } else if (name == "--channel") {
      options.channel = text;
    } else if (name == "--game") {
      options.game = text;
    } else if (name == "--exclude") {
      // A pattern without "/" is tried on each part of a path, so "*.pdb" leaves out
      // "bin/game.pdb"; one with "/" is matched from the build folder's root.
      options.excludes.emplace_back(text);
    } else if (name == "--zip-method") {
      auto method = parse_zip_method(text);
      if (!method)
        return usage_error("unknown ZIP method: " + text);
      options.zip_method = *method;
    } else if (name == "--sign-key") {
      options.sign_key = text;
    } else if (name == "--expires") {
      char* end = nullptr;
      // strtoul skips blanks and accepts a sign, so the first character is checked too: " 7",
      // "-1", "0" and "07" are refused, and *end catches "7d". An overflow yields the largest
      // unsigned long, which is above the limit, so errno is not needed.
      const unsigned long days = std::strtoul(text.c_str(), &end, 10);
      if (text.empty() || text[0] < '1' || text[0] > '9' || *end != '\0' || days > kMaxExpiresDays)
        return usage_error("--expires needs a number of days from 1 to " +
                           std::to_string(kMaxExpiresDays));
      options.expires_days = static_cast<unsigned>(days);
    } else if (name == "--chunk-index-threshold") {
      char* end = nullptr;
      // An overflow yields the maximum value, which is therefore refused even when typed exactly.
      // Unlike for --expires, "0" is accepted: it turns chunk indexes off.
      const unsigned long long bytes = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' ||
          bytes == std::numeric_limits<unsigned long long>::max())
        return usage_error("--chunk-index-threshold needs a whole number of bytes");
      options.chunk_index_threshold = bytes;
    } else if (name == "--package") {
      // The text is split at every ":", so neither the folder nor a value can contain one.
      // "data:extract_to=game/data:delete-after" gives folder "data", target "game/data" and an
      // archive deleted after extraction.
      auto spec = parse_package_spec(text);
      if (!spec)
        return usage_error(spec.error().message());
      options.packages.push_back(std::move(*spec));
    }
  }
  if (positional.size() != 2)
    return usage_error("expected BUILD_DIR and OUT_DIR");
  if (!have_base_url)
    return usage_error("--base-url is required");
  options.build_dir = positional[0];
  options.out_dir = positional[1];
  // Warnings come from the scan, before any progress is drawn, so they cannot land in the middle
  // of the live line.
  if (verbosity != ostravel::cli::Verbosity::Quiet)
    options.warn = [](const std::string& message) { std::cerr << "warning: " << message << "\n"; };
  if (verbosity == ostravel::cli::Verbosity::Verbose)
    std::cerr << "Publishing " << ostravel::display_path(options.build_dir) << " into "
              << ostravel::display_path(options.out_dir) << " for " << options.base_url << "\n";

  // A stop request (Ctrl-C, SIGTERM, SIGHUP) ends the publish with OUT_DIR as it was.
  static ostravel::PauseFlag stop; // the stop handler keeps pointing at it
  // The handler only raises the flag; publish() polls it between blocks and jobs, and for the last
  // time just before the renames. A request after that point changes nothing, and the program ends
  // with the publish's own result.
  ostravel::cli::os::on_stop_request(
      [](void* flag) noexcept { static_cast<ostravel::PauseFlag*>(flag)->request(); }, &stop,
      ostravel::cli::os::StopMeaning::cancel);
  options.stop = &stop;
  ProgressPrinter progress;
  if (verbosity != ostravel::cli::Verbosity::Quiet)
    options.on_progress = [&progress](const PublishProgress& now) { progress.show(now); };

  auto summary = publish(options);
  // Needed on every outcome before anything else is printed, or the next message would be appended
  // to the live line.
  progress.finish();
  if (!summary && summary.error().kind() == ostravel::ErrorKind::paused) {
    std::cerr << "ostravel-publish: stopped; " << ostravel::display_path(options.out_dir)
              << " is as it was\n";
    // The status of a death by the signal, as a script expects of a program it stopped.
    return 128 + ostravel::cli::os::first_stop_signal();
  }
  if (!summary) {
    std::cerr << "ostravel-publish: " << summary.error().message() << "\n";
    // Errors are nested from the outside in: an unusable key first names its file, then the reason
    // beneath it.
    for (const ostravel::Error* cause = summary.error().cause(); cause != nullptr;
         cause = cause->cause())
      std::cerr << "  caused by: " << cause->message() << "\n";
    return kExitFailed;
  }
  if (json) {
    // Keeps the keys in the order they are added. Warnings and progress use standard error, so
    // this line is all that standard output receives.
    nlohmann::ordered_json done;
    done["kind"] = "PublishDone";
    // Counts plain files only: three loose files and a package of 200 give 3 files and 1 package.
    done["files"] = summary->files;
    done["packages"] = summary->packages;
    // The sum of the manifest's entries, so a package counts with its archive's size, and chunk
    // indexes and block digests are left out.
    done["bytes"] = summary->bytes;
    done["seconds"] = summary->seconds;
    done["manifest"] = ostravel::display_path(summary->manifest);
    // The key is absent from an unsigned publish, so readers must test for it.
    if (!summary->signature.empty())
      done["signature"] = ostravel::display_path(summary->signature);
    std::cout << done.dump() << "\n";
  } else {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", summary->seconds);
    std::cout << "Published " << summary->files << (summary->files == 1 ? " file" : " files")
              << " and " << summary->packages << (summary->packages == 1 ? " package" : " packages")
              << " (" << ostravel::format_size(summary->bytes) << ") in " << seconds
              << " s: " << ostravel::display_path(summary->manifest) << "\n";
    if (!summary->signature.empty())
      std::cout << "Signed: " << ostravel::display_path(summary->signature) << "\n";
  }
  return kExitOk;
}
