/*
 * Parses a tool's arguments against its own option table plus the shared common one, and lays out
 * the same two tables as help text. Parsing is a single pass that stops at the first error. Common
 * options become fields of the result, while the tool's own are collected as name and value pairs
 * in the order given, repeats included, for the tool to interpret.
 */
#include "option_parser.hpp"

#include <algorithm>
#include <array>

namespace ostravel::cli {

namespace {

constexpr std::array kCommonOptions{
    OptionSpec{"--quiet", "", "print errors only"},
    OptionSpec{"--verbose", "", "print every event"},
    OptionSpec{"--help", "", "show this text"},
    OptionSpec{"--version", "", "show the program's version"},
    OptionSpec{"--completion", "SHELL",
               "print the completion script for SHELL (bash, zsh or fish) and exit"},
};

// The tool's table is searched first, so its entry wins over a common one of the same name. The
// pointer refers to the table itself, which must outlive its use.
const OptionSpec* find_spec(std::span<const OptionSpec> specs, std::string_view name) {
  for (const auto& table : {specs, std::span<const OptionSpec>(kCommonOptions)})
    for (const OptionSpec& spec : table)
      if (spec.name == name)
        return &spec;
  return nullptr;
}

} // namespace

std::expected<CommandLine, std::string> parse_command_line(std::span<const OptionSpec> specs,
                                                           std::span<const std::string_view> args) {
  CommandLine line;
  bool quiet = false;
  bool verbose = false;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" counts as an operand, as does everything after "--".
    if (options_ended || !arg.starts_with("-") || arg == "-") {
      line.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h") {
      line.help = true;
      continue;
    }
    // Only the first "=" splits: "--install-dir=a=b" gives the value "a=b". Without one, substr
    // takes the whole argument as the name.
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const OptionSpec* spec = find_spec(specs, name);
    if (spec == nullptr)
      return std::unexpected("unknown option " + std::string(name));
    std::string value;
    if (spec->value_name.empty()) {
      if (equals != std::string_view::npos)
        return std::unexpected("option " + std::string(name) + " takes no value");
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even with a leading dash, and the index
      // moves past it.
      value = args[++i];
    } else {
      return std::unexpected("option " + std::string(name) + " needs a value");
    }
    if (name == "--help")
      line.help = true;
    else if (name == "--version")
      line.version = true;
    else if (name == "--quiet")
      quiet = true;
    else if (name == "--verbose")
      verbose = true;
    else if (name == "--completion") {
      if (value != "bash" && value != "zsh" && value != "fish")
        return std::unexpected("--completion needs bash, zsh or fish");
      line.completion = std::move(value);
    } else
      line.options.push_back({spec->name, std::move(value)});
  }
  // Checked after the loop, so the order of the two does not matter.
  if (quiet && verbose)
    return std::unexpected("--quiet and --verbose exclude each other");
  line.verbosity = quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
  return line;
}

std::span<const OptionSpec> common_options() noexcept {
  return kCommonOptions;
}

std::string options_help(std::span<const OptionSpec> specs) {
  // Names and values in one column, the help beside them, or below a name too wide.
  constexpr std::size_t kColumn = 22;
  std::string text = "Options:\n";
  for (const auto& table : {specs, std::span<const OptionSpec>(kCommonOptions)}) {
    for (const OptionSpec& spec : table) {
      std::string left = "  " + std::string(spec.name);
      if (!spec.value_name.empty())
        left += " " + std::string(spec.value_name);
      // At least two spaces must separate the columns: "  --completion SHELL" is 20 long and just
      // fits in 22, while one character more moves the help to the next line.
      if (left.size() + 2 > kColumn)
        left += "\n" + std::string(kColumn, ' ');
      else
        left.resize(kColumn, ' ');
      text += left + std::string(spec.help) + "\n";
    }
  }
  return text;
}

} // namespace ostravel::cli
