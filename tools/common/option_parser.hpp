// The command line both tools share: "--opt value" and "--opt=value" alike, the
// common options (--help, --version, --quiet, --verbose), and the usage text's
// option list. A tool describes its own options in one table; adding an option is
// one row there and one branch where the tool reads the parsed options.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel::cli {

// The exit statuses of both tools (ostravel-publish never pauses).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPaused = 3;

// How much a tool says on standard error.
enum class Verbosity {
  Quiet,   // errors only
  Normal,  // messages and progress
  Verbose, // every event
};

// One option of a tool, besides the common ones.
struct OptionSpec {
  std::string_view name;       // with its dashes: "--install-dir"
  std::string_view value_name; // shown in the usage text ("DIR"); empty for a flag
  std::string_view help;       // one line for the usage text
};

// One option as given, in command-line order.
struct OptionValue {
  std::string_view name; // the OptionSpec's name
  std::string value;     // empty for a flag
};

struct CommandLine {
  std::vector<OptionValue> options;
  std::vector<std::string> operands; // the arguments that are not options
  Verbosity verbosity = Verbosity::Normal;
  bool help = false;      // --help or -h
  bool version = false;   // --version
  std::string completion; // --completion SHELL: "bash", "zsh" or "fish"; empty without
};

// Splits `args` (those after the program name) by `specs` and the common options.
// An option takes its value as the next argument or after "=" (--install-dir=DIR);
// "--" ends the options. Errors, the usage error's text: "unknown option --x",
// "option --x needs a value", "option --x takes no value", "--quiet and --verbose
// exclude each other", "--completion needs bash, zsh or fish".
[[nodiscard]] std::expected<CommandLine, std::string>
parse_command_line(std::span<const OptionSpec> specs, std::span<const std::string_view> args);

// The options every tool takes besides its own: --quiet, --verbose, --help, --version
// and --completion.
[[nodiscard]] std::span<const OptionSpec> common_options() noexcept;

// The "Options:" block of a usage text: `specs`, then the common options.
[[nodiscard]] std::string options_help(std::span<const OptionSpec> specs);

} // namespace ostravel::cli
