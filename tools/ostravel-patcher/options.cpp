/*
 * Turns the arguments of ostravel-patcher into one Parsed value and holds the tables that describe
 * its commands and options. The same tables feed the parser, the usage text and the completion
 * scripts, so an entry changed there changes in all three. parse_command_line lets the shared
 * parser split the arguments, returns early for help, version or completion, then copies the
 * option values and finally checks them against the chosen command. Numeric texts go through
 * whole_number and rate_limit, where nullopt means malformed and becomes a usage error.
 */
#include "options.hpp"

#include "ostravel/signature.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace ostravel::cli {

namespace {

// An entry's position ties it to its Command: parse_command_line finds the name here and takes the
// value at the same index of kCommands. A new command goes at the same place in both arrays.
constexpr std::array kCommandSpecs{
    CommandSpec{"check", "show what a patch would download"},
    CommandSpec{"patch", "download and install what differs from the published build"},
    CommandSpec{"repair", "patch, also verifying every file's digest and re-extracting packages"},
    CommandSpec{"launch", "start the game"},
    CommandSpec{"open-folder", "open the install folder in the file manager"},
};
// In the order of kCommandSpecs.
constexpr std::array kCommands{Command::Check, Command::Patch, Command::Repair, Command::Launch,
                               Command::OpenFolder};
// Compares lengths only: swapped entries would still compile and run the wrong command.
static_assert(kCommands.size() == kCommandSpecs.size());

// An entry here makes the shared parser accept the option, but parse_command_line must also copy
// it into Options: its chain of names has no final else, so an unhandled one would be dropped
// without a message.
constexpr std::array kOptions{
    OptionSpec{"--install-dir", "DIR",
               "the install folder (default: $OSTRAVEL_LAUNCHER_BASE_DIR, else the launcher's)"},
    OptionSpec{"--manifest-url", "URL", "fetch the manifest from URL (check, patch, repair)"},
    OptionSpec{"--ca-file", "PEM", "also trust the certificates in PEM (check, patch, repair)"},
    OptionSpec{
        "--public-key", "KEY",
        "accept only manifests signed by KEY (base64, as printed by ostravel-publish keygen) "
        "in place of the built-in keys; repeatable (check, patch, repair)"},
    OptionSpec{"--limit-rate", "RATE",
               "download at most RATE bytes per second; K, M or G after the number for KiB, "
               "MiB or GiB (500K, 2M; 0: no cap; patch, repair)"},
    OptionSpec{"--parallel", "N",
               "download up to N files at once, 1 to 64 (default 8; 1: one after another; "
               "patch, repair)"},
    OptionSpec{"--json", "", "print JSON lines on standard output (check, patch, repair)"},
    OptionSpec{"--exit-code", "",
               "exit with status 10 when updates are waiting, 0 when up to date (check)"},
    OptionSpec{"--allow-older", "",
               "install a signed manifest older than the installed build, to roll back on "
               "purpose (repair)"},
};

[[nodiscard]] bool uses_network(Command command) {
  return command == Command::Check || command == Command::Patch || command == Command::Repair;
}

} // namespace

// For an unsigned type std::from_chars takes no sign, leading space or 0x prefix, so "-5", "+5"
// and " 5" fail instead of being skipped over or wrapped.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is given
  const auto [next, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit and still reports success: "12x" gives 12 with next on
  // the x, and only the comparison with end rejects it. A number beyond 64 bits sets ec.
  if (text.empty() || ec != std::errc() || next != end)
    return std::nullopt;
  return value;
}

std::optional<std::uint64_t> rate_limit(std::string_view text) {
  std::uint64_t unit = 1;
  // back() needs at least one character; an empty text skips the switch and is rejected by
  // whole_number.
  if (!text.empty()) {
    switch (text.back()) {
    case 'K':
    case 'k':
      unit = std::uint64_t{1} << 10;
      break;
    case 'M':
    case 'm':
      unit = std::uint64_t{1} << 20;
      break;
    case 'G':
    case 'g':
      unit = std::uint64_t{1} << 30;
      break;
    default:
      break;
    }
  }
  // One letter at most is removed. "2MM" leaves "2M" and "500KB" keeps its B, so both fail as
  // numbers.
  if (unit != 1)
    text.remove_suffix(1);
  const auto count = whole_number(text);
  // Dividing the maximum instead of multiplying first keeps the product from wrapping. With G the
  // largest count is 17179869183 (2^34 - 1); one more gives nullopt.
  if (!count || *count > std::numeric_limits<std::uint64_t>::max() / unit)
    return std::nullopt;
  return *count * unit;
}

CompletionSpec completion_spec() {
  return {.program = "ostravel-patcher",
          .commands = kCommandSpecs,
          .operands = Operands::None,
          .options = kOptions};
}

std::string usage_text() {
  std::string commands;
  for (const CommandSpec& command : kCommandSpecs) {
    std::string name(command.name);
    // The longest name, open-folder, has 11 characters, so 13 leaves two spaces before the help.
    // resize would cut a name longer than that.
    name.resize(13, ' ');
    commands += "  " + name + std::string(command.help) + "\n";
  }
  return "Usage: ostravel-patcher <command> [options]\n"
         "\n"
         "Commands:\n" +
         commands + "\n" + options_help(kOptions) +
         "Options take their value as the next argument or after \"=\" (--install-dir=DIR).\n"
         "Results go to standard output, progress and messages to standard error.\n"
         "\n"
         "Exit status:\n"
         "  0  done\n"
         "  1  failed (the error is on standard error)\n"
         "  2  bad usage\n"
         "  3  patch paused\n"
         "  10 updates are waiting (check --exit-code)\n"
         "\n"
         "Ctrl-C (SIGINT), SIGTERM and SIGHUP pause a patch or a repair after the current\n"
         "chunk (exit status 3); the next patch resumes it. A second one of them ends the\n"
         "program at once, with the status of a death by that signal (130 for SIGINT, 143\n"
         "for SIGTERM, 129 for SIGHUP). A signal ignored at start (nohup) stays ignored.\n";
}

Parsed parse_command_line(const std::vector<std::string_view>& args) {
  // The table as first argument selects the shared parser's overload, not this function again.
  auto line = cli::parse_command_line(kOptions, args);
  if (!line)
    return UsageError{std::move(line.error())};
  // Help, version and completion return before the values and the command are checked, so
  // --version works without a command.
  if (line->help)
    return ShowHelp{};
  if (line->version)
    return ShowVersion{};
  if (const auto shell = shell_named(line->completion))
    return ShowCompletion{*shell};
  Options options;
  options.verbosity = line->verbosity;
  // A repeated option overwrites its earlier value, except --public-key, which collects.
  for (OptionValue& option : line->options) {
    if (option.name == "--manifest-url")
      options.manifest_url = std::move(option.value);
    else if (option.name == "--install-dir")
      options.install_dir = std::move(option.value);
    else if (option.name == "--ca-file")
      options.ca_file = std::move(option.value);
    else if (option.name == "--public-key") {
      // The key is only tested here; Options keeps the base64 text.
      if (!parse_public_key(option.value))
        return UsageError{"--public-key needs an Ed25519 public key in base64"};
      options.public_keys.push_back(std::move(option.value));
    } else if (option.name == "--limit-rate") {
      options.limit_rate = rate_limit(option.value);
      // Must return at once: an empty limit_rate would later read as "option not given". A rate of
      // 0 is a set value and passes.
      if (!options.limit_rate)
        return UsageError{"--limit-rate needs a whole number of bytes per second, "
                          "optionally followed by K, M or G"};
    } else if (option.name == "--parallel")
      options.parallel = std::move(option.value);
    else if (option.name == "--json")
      options.json = true;
    else if (option.name == "--allow-older")
      options.allow_older = true;
    else if (option.name == "--exit-code")
      options.exit_code = true;
  }
  if (line->operands.empty())
    return UsageError{"no command given"};
  const std::string& name = line->operands.front();
  const auto known = std::ranges::find(kCommandSpecs, name, &CommandSpec::name);
  if (known == kCommandSpecs.end())
    return UsageError{"unknown command " + name};
  if (line->operands.size() > 1)
    return UsageError{"unexpected argument " + line->operands[1]};
  // The offset of the name is the index of its value: "repair" is at 2, which gives
  // Command::Repair.
  options.command = kCommands[static_cast<std::size_t>(known - kCommandSpecs.begin())];
  // Kept as text until now, so the range is checked after the command name but before the
  // command's own limits: launch with --parallel 0 reports the range, with 2 that the option does
  // not apply.
  if (options.parallel) {
    const auto count = whole_number(*options.parallel);
    if (!count || *count < 1 || *count > kMostParallelDownloads)
      return UsageError{"--parallel needs a whole number from 1 to 64"};
  }
  if (options.allow_older && options.command != Command::Repair)
    return UsageError{"--allow-older applies to repair only"};
  if (options.exit_code && options.command != Command::Check)
    return UsageError{"--exit-code applies to check only"};
  // These checks ask whether an option was given, not what it holds, so launch with --limit-rate 0
  // is refused too. --install-dir is absent because it is accepted with every command.
  if (!uses_network(options.command)) {
    if (options.manifest_url)
      return UsageError{"--manifest-url does not apply to this command"};
    if (options.ca_file)
      return UsageError{"--ca-file does not apply to this command"};
    if (!options.public_keys.empty())
      return UsageError{"--public-key does not apply to this command"};
    if (options.limit_rate)
      return UsageError{"--limit-rate does not apply to this command"};
    if (options.parallel)
      return UsageError{"--parallel does not apply to this command"};
    if (options.json)
      return UsageError{"--json does not apply to this command"};
  }
  return options;
}

} // namespace ostravel::cli
