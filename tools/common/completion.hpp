// Shell completion scripts for bash, zsh and fish, written from a tool's own tables of
// commands and options (and the common options), so that what a shell offers is
// always what the tool accepts. A tool prints one with --completion SHELL; the build
// installs them where each shell looks.
#pragma once

#include "option_parser.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostravel::cli {

enum class Shell { Bash, Zsh, Fish };

// "bash", "zsh" or "fish"; nullopt for anything else.
[[nodiscard]] std::optional<Shell> shell_named(std::string_view name);

// A word that may come first on a tool's command line ("check", "keygen").
struct CommandSpec {
  std::string_view name;
  std::string_view help; // one line for the usage text
};

// What the words that are neither options nor commands name.
enum class Operands { None, Folders };

struct CompletionSpec {
  std::string_view program;
  std::span<const CommandSpec> commands; // offered as the first word
  Operands operands = Operands::None;
  std::span<const OptionSpec> options; // the tool's own; the common ones are added
};

// The completion script of `spec` for `shell`. An option's value completes as a folder
// when its value name is "DIR", as a file when it names a file ("PEM", "KEY.pem",
// "FILE"), and as nothing otherwise.
[[nodiscard]] std::string completion_script(Shell shell, const CompletionSpec& spec);

} // namespace ostravel::cli
