/*
 * Pins how arguments become options, operands and common switches, and the exact help text. The
 * table renders each parse as one string, so that successes and errors are compared in the same
 * way. Both tests use the same two options, one with a value and one without.
 */
#include "option_parser.hpp"

#include <array>
#include <gtest/gtest.h>

namespace ostravel::cli {
namespace {

// An empty second field marks an option that takes no value, which is why "--json=yes" is an error
// below.
constexpr std::array kSpecs{
    OptionSpec{"--dir", "DIR", "a folder"},
    OptionSpec{"--json", "", "JSON"},
};

TEST(OptionParser, Table) {
  struct Case {
    std::vector<std::string_view> args;
    std::string expected; // the parse as text, or "error: <message>"
  };
  // Options come first, then operands, whatever their order on the command line: {"x",
  // "--dir=a=b"} shows as "--dir=a=b [x] normal". An option without a value still gets its "=".
  const auto show = [](const CommandLine& line) {
    std::string text;
    for (const auto& option : line.options)
      text += std::string(option.name) + "=" + option.value + " ";
    for (const auto& operand : line.operands)
      text += "[" + operand + "] ";
    // One of the three words is always written, so even a parse without options or operands has a
    // text.
    text += line.verbosity == Verbosity::Quiet     ? "quiet"
            : line.verbosity == Verbosity::Verbose ? "verbose"
                                                   : "normal";
    if (line.help)
      text += " help";
    if (line.version)
      text += " version";
    if (!line.completion.empty())
      text += " completion " + line.completion;
    return text;
  };
  const Case cases[] = {
      {{"--dir", "a b", "x"}, "--dir=a b [x] normal"},
      {{"x", "--dir=a=b"}, "--dir=a=b [x] normal"}, // only the first "=" splits
      {{"--dir="}, "--dir= normal"},                // an empty value is a value
      {{"--dir", "--json"}, "--dir=--json normal"}, // the next argument, whatever it is
      {{"--json", "--quiet", "a", "b"}, "--json= [a] [b] quiet"},
      {{"--verbose"}, "verbose"},
      {{"-h"}, "normal help"},
      {{"x", "--help", "--version"}, "[x] normal help version"},
      {{"--", "--json", "-"}, "[--json] [-] normal"},
      {{"--bogus"}, "error: unknown option --bogus"},
      {{"--bogus=1"}, "error: unknown option --bogus"},
      {{"-x"}, "error: unknown option -x"},
      {{"--dir"}, "error: option --dir needs a value"},
      {{"--json=yes"}, "error: option --json takes no value"},
      {{"--quiet", "--verbose"}, "error: --quiet and --verbose exclude each other"},
      {{"--completion=zsh"}, "normal completion zsh"},
      {{"--completion", "tcsh"}, "error: --completion needs bash, zsh or fish"},
  };
  for (const Case& c : cases) {
    const auto line = parse_command_line(kSpecs, c.args);
    // The "error: " prefix is added here; the parser's message does not contain it.
    EXPECT_EQ(line ? show(*line) : "error: " + line.error(), c.expected);
  }
}

TEST(OptionParser, HelpListsTheToolsOptionsThenTheCommonOnes) {
  // The longest entry, "--completion SHELL" with 18 characters, sets the column: two spaces
  // before, two after, so descriptions start at offset 22.
  EXPECT_EQ(options_help(kSpecs), "Options:\n"
                                  "  --dir DIR           a folder\n"
                                  "  --json              JSON\n"
                                  "  --quiet             print errors only\n"
                                  "  --verbose           print every event\n"
                                  "  --help              show this text\n"
                                  "  --version           show the program's version\n"
                                  "  --completion SHELL  print the completion script for SHELL "
                                  "(bash, zsh or fish) and exit\n");
}

} // namespace
} // namespace ostravel::cli
