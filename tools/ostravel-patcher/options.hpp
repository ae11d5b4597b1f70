// The command line of ostravel-patcher.
#pragma once

#include "completion.hpp"
#include "option_parser.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostravel::cli {

enum class Command { Check, Patch, Repair, Launch, OpenFolder };

struct Options {
  Command command = Command::Check;
  std::optional<std::string> manifest_url;
  std::optional<std::string> install_dir;
  std::optional<std::string> ca_file;
  // Manifest public keys (base64) that replace the built-in ones; repeatable.
  std::vector<std::string> public_keys;
  std::optional<std::uint64_t> limit_rate; // bytes per second (0: no cap)
  std::optional<std::string> parallel;     // downloads at once, as given
  bool allow_older = false;                // a repair may install an older signed build
  bool exit_code = false;                  // a check tells by its status whether updates wait
  bool json = false;
  Verbosity verbosity = Verbosity::Normal;
};

// What the command line asks for: a run of a command, the help text, the version,
// or a usage error with its message.
struct ShowHelp {};
struct ShowVersion {};
struct ShowCompletion {
  Shell shell;
};
struct UsageError {
  std::string message;
};
using Parsed = std::variant<Options, ShowHelp, ShowVersion, ShowCompletion, UsageError>;

// Parses the arguments after the program name (the shared parser: --opt value and
// --opt=value alike).
[[nodiscard]] Parsed parse_command_line(const std::vector<std::string_view>& args);

[[nodiscard]] std::string usage_text();

// The commands and options, for the shell completion scripts.
[[nodiscard]] CompletionSpec completion_spec();

// The exit status of `check --exit-code` when a patch would install something (0 when
// nothing waits); above the statuses every command shares, so that a script tells it
// from a failure.
inline constexpr int kExitUpdatesWaiting = 10;

// The most downloads at once that --parallel accepts.
inline constexpr std::uint64_t kMostParallelDownloads = 64;

// A --parallel value: a whole decimal number, or nullopt.
[[nodiscard]] std::optional<std::uint64_t> whole_number(std::string_view text);

// A --limit-rate value in bytes per second, as curl reads it: a whole decimal number,
// optionally followed by one of K, M, G (either case) for KiB, MiB, GiB ("500K",
// "2M"). nullopt for anything else, and for a rate beyond what a 64-bit count holds.
[[nodiscard]] std::optional<std::uint64_t> rate_limit(std::string_view text);

} // namespace ostravel::cli
