/*
 * Turns one tool's tables into a shell script held in a string. The three writers, one per shell,
 * take the same two inputs: the merged option list, and a kind worked out from each option's value
 * name, which decides whether the shell offers folders, files or nothing after it. They differ in
 * quoting, because help text lands inside shell quotes and needs escaping by that shell's rules.
 * No state is kept between calls, and the public entry point picks the writer from the shell asked
 * for.
 */
#include "completion.hpp"

#include <algorithm>
#include <vector>

namespace ostravel::cli {

namespace {

enum class Value { None, Text, Folder, File };

// "DIR" must match exactly, while the file test ignores ASCII case and looks anywhere in the name:
// "KEY.pem" and "FILE" give File, "SHELL" gives Text. A new value name containing "pem" or "file"
// therefore completes as a file.
Value value_of(const OptionSpec& option) {
  const std::string_view name = option.value_name;
  if (name.empty())
    return Value::None;
  if (name == "DIR")
    return Value::Folder;
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (lower.contains("pem") || lower.contains("file"))
    return Value::File;
  return Value::Text;
}

// The tool's options, then the common ones.
std::vector<OptionSpec> all_options(const CompletionSpec& spec) {
  std::vector<OptionSpec> options(spec.options.begin(), spec.options.end());
  const auto common = common_options();
  options.insert(options.end(), common.begin(), common.end());
  return options;
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (const char c : text) {
    if (c == from)
      out += to;
    else
      out += c;
  }
  return out;
}

// A shell function name for `program`: "_ostravel_patcher".
std::string function_name(std::string_view program) {
  return "_" + replaced(program, '-', "_");
}

// One line that starts with "#", a comment in all three shells, so each writer can place it among
// its commands.
std::string header(std::string_view program, std::string_view shell) {
  return "# " + std::string(shell) + " completion for " + std::string(program) + ", written by `" +
         std::string(program) + " --completion " + std::string(shell) +
         "` from its option table.\n";
}

std::string bash_script(const CompletionSpec& spec) {
  // The separator depends on where the list ends up: spaces for the word list of compgen -W, "|"
  // for the alternatives of a case pattern.
  const auto append = [](std::string& list, std::string_view word, std::string_view between) {
    if (!list.empty())
      list += between;
    list += word;
  };
  std::string words;
  std::string folders;
  std::string files;
  std::string texts;
  for (const OptionSpec& option : all_options(spec)) {
    append(words, option.name, " ");
    switch (value_of(option)) {
    case Value::None:
      break;
    case Value::Folder:
      append(folders, option.name, "|");
      break;
    case Value::File:
      append(files, option.name, "|");
      break;
    case Value::Text:
      append(texts, option.name, "|");
      break;
    }
  }
  std::string commands;
  for (const CommandSpec& command : spec.commands)
    commands += (commands.empty() ? "" : " ") + std::string(command.name);
  // The same name must appear in the definition and in the "complete -F" line at the end, so it is
  // built once.
  const std::string function = function_name(spec.program);

  std::string script = header(spec.program, "bash");
  script += function + "() {\n";
  script += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  // "--opt=value": the line is split at "=" too.
  script += "  if [[ \"$prev\" == \"=\" ]]; then prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n";
  // With "--install-dir=/t" the current word is "/t" and the one before it "=", so the option is
  // found two words back. Right after "--install-dir=" the current word is "=" itself, and it is
  // emptied so that it does not filter out every candidate.
  script += "  elif [[ \"$cur\" == \"=\" ]]; then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; cur=\"\"\n";
  script += "  fi\n";
  script += "  case \"$prev\" in\n";
  // A list is written only when it has names, since a case clause without a pattern is a bash
  // syntax error. Each clause returns, so an option's value is never completed as a command or
  // operand.
  if (!folders.empty())
    script += "    " + folders + ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
  if (!files.empty())
    script += "    " + files + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  if (!texts.empty())
    script += "    " + texts + ") COMPREPLY=(); return ;;\n";
  script += "  esac\n";
  script += "  if [[ \"$cur\" == -* ]]; then\n";
  // The "--" before $cur keeps compgen from reading a half-typed "--ver" as an option of its own.
  script += "    COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))\n";
  script += "    return\n";
  script += "  fi\n";
  // The first word that is neither an option nor an option's value.
  script += "  local i first=\"\"\n";
  script += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  script += "    case \"${COMP_WORDS[i]}\" in\n";
  script += "      -*|=) ;;\n";
  script += "      *) case \"${COMP_WORDS[i-1]}\" in\n";
  if (!folders.empty() || !files.empty() || !texts.empty()) {
    std::string valued = folders;
    for (const std::string* list : {&files, &texts})
      if (!list->empty())
        valued += (valued.empty() ? "" : "|") + *list;
    script += "           " + valued + ") ;;\n";
  }
  // A bash case is not a loop, so this break leaves the for loop and $first keeps the earliest
  // match.
  script += "           *) first=\"${COMP_WORDS[i]}\"; break ;;\n";
  script += "         esac ;;\n";
  script += "    esac\n";
  script += "  done\n";
  if (!commands.empty())
    script +=
        "  [[ -z \"$first\" ]] && COMPREPLY=($(compgen -W \"" + commands + "\" -- \"$cur\"))\n";
  if (spec.operands == Operands::Folders) {
    // The command names joined by spaces above become a case pattern: "check keygen" turns into
    // "check|keygen".
    std::string command_names = replaced(commands, ' ', "|");
    script += "  case \"$first\" in\n";
    if (!command_names.empty())
      script += "    " + command_names + ") COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
    // Uses += because, while $first is still empty, the commands are already in COMPREPLY and the
    // folders join them.
    script += "    *) COMPREPLY+=($(compgen -d -- \"$cur\")) ;;\n";
    script += "  esac\n";
  }
  script += "}\n";
  script += "complete -F " + function + " " + std::string(spec.program) + "\n";
  return script;
}

// Text inside a zsh single-quoted word, in an _arguments description.
std::string zsh_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A single-quoted word cannot contain a quote, so the word is closed, an escaped quote added
    // and the word reopened: "program's" becomes "program'\''s". Brackets, colons and backslashes
    // get a backslash because _arguments gives them a meaning of its own.
    if (c == '\'')
      out += "'\\''";
    else if (c == '[' || c == ']' || c == ':' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out;
}

std::string zsh_script(const CompletionSpec& spec) {
  // zsh looks for #compdef on the first line of the file, so the header has to follow it.
  std::string script = "#compdef " + std::string(spec.program) + "\n" + header(spec.program, "zsh");
  const std::string function = function_name(spec.program);
  script += function + "() {\n";
  // -S stops offering options after a "--". Every specification below ends in a backslash to
  // continue this one command, except the last, which both branches on the operands must write
  // without it.
  script += "  _arguments -S \\\n";
  for (const OptionSpec& option : all_options(spec)) {
    // '--name[help]' for a flag, '--name=[help]:VALUE:action' for an option with a value.
    script.append("    '").append(option.name);
    const Value value = value_of(option);
    // The "=" lets zsh accept the value either as the next word or after an equals sign.
    if (value != Value::None)
      script += '=';
    script.append("[").append(zsh_text(option.help)).append("]");
    if (value != Value::None)
      script.append(":").append(zsh_text(option.value_name)).append(":");
    // The single space for Text is an action that demands a value but offers no matches; a flag
    // gets no action at all.
    script.append(value == Value::Folder ? "_files -/"
                  : value == Value::File ? "_files"
                  : value == Value::Text ? " "
                                         : "");
    script += "' \\\n";
  }
  if (spec.operands == Operands::Folders) {
    std::string commands;
    for (const CommandSpec& command : spec.commands)
      commands += (commands.empty() ? "" : " ") + std::string(command.name);
    script += "    '1:folder or command:{_alternative \"commands:command:(" + commands +
              ")\" \"folders:folder:_files -/\"}' \\\n";
    script += "    '*:folder:_files -/'\n";
  } else {
    std::string commands;
    // Each entry reads name\:"help", its colon escaped so that _arguments does not split there.
    // Double quotes in the help are escaped after zsh_text; done before it, the added backslashes
    // would themselves be doubled.
    for (const CommandSpec& command : spec.commands)
      commands += (commands.empty() ? "" : " ") + std::string(command.name) + "\\:\"" +
                  replaced(zsh_text(command.help), '"', "\\\"") + "\"";
    script += "    '1:command:((" + commands + "))'\n";
  }
  script += "}\n";
  // When zsh autoloads the file, its body runs as the completion function the first time. That run
  // only defines the inner function, so it must also call it or the first completion would offer
  // nothing.
  script += function + " \"$@\"\n";
  return script;
}

// Text inside a fish single-quoted word.
std::string fish_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The quote and the backslash are the two characters that fish lets a backslash escape between
    // single quotes.
    if (c == '\'' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

std::string fish_script(const CompletionSpec& spec) {
  const std::string program(spec.program);
  std::string script = header(spec.program, "fish");
  std::string command_names;
  for (const CommandSpec& command : spec.commands)
    command_names += " " + std::string(command.name);
  // Nothing but what is listed below (no file names where no file is meant).
  script += "complete -c " + program + " -f\n";
  for (const CommandSpec& command : spec.commands)
    script += "complete -c " + program + " -n '__fish_use_subcommand' -a " +
              std::string(command.name) + " -d '" + fish_text(command.help) + "'\n";
  // command_names starts with a space, so it can follow the function name directly. Folders are
  // offered until one of the commands has been typed.
  if (spec.operands == Operands::Folders)
    script += "complete -c " + program + " -n 'not __fish_seen_subcommand_from" + command_names +
              "' -a '(__fish_complete_directories (commandline -ct))'\n";
  for (const OptionSpec& option : all_options(spec)) {
    // -l wants the long name without dashes, so "--quiet" is cut to "quiet". Option names must
    // have at least two characters, or substr throws.
    script += "complete -c " + program + " -l " + std::string(option.name.substr(2));
    switch (value_of(option)) {
    case Value::None:
      break;
    case Value::Folder:
      script += " -x -a '(__fish_complete_directories (commandline -ct))'";
      break;
    case Value::File:
      // -F brings file names back for this option, overriding the general -f above; -x in the
      // other cases requires a value and keeps files out.
      script += " -r -F";
      break;
    case Value::Text:
      script += " -x";
      break;
    }
    script += " -d '" + fish_text(option.help) + "'\n";
  }
  return script;
}

} // namespace

std::optional<Shell> shell_named(std::string_view name) {
  if (name == "bash")
    return Shell::Bash;
  if (name == "zsh")
    return Shell::Zsh;
  if (name == "fish")
    return Shell::Fish;
  return std::nullopt;
}

std::string completion_script(Shell shell, const CompletionSpec& spec) {
  switch (shell) {
  case Shell::Bash:
    return bash_script(spec);
  case Shell::Zsh:
    return zsh_script(spec);
  case Shell::Fish:
    return fish_script(spec);
  }
  // Reached only by a Shell value outside the three enumerators.
  return {};
}

} // namespace ostravel::cli
