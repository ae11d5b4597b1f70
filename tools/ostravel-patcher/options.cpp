#include "options.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace ostravel::cli {

namespace {

struct CommandName {
  std::string_view name;
  Command command;
};
constexpr std::array kCommands{
    CommandName{"check", Command::Check},
    CommandName{"patch", Command::Patch},
    CommandName{"repair", Command::Repair},
    CommandName{"launch", Command::Launch},
    CommandName{"open-folder", Command::OpenFolder},
};

[[nodiscard]] bool uses_network(Command command) {
  return command == Command::Check || command == Command::Patch || command == Command::Repair;
}

} // namespace

std::optional<std::uint64_t> bytes_per_second(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [next, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || next != end)
    return std::nullopt;
  return value;
}

std::string_view usage_text() {
  return "Usage: ostravel-patcher <command> [options]\n"
         "\n"
         "Commands:\n"
         "  check        show what a patch would download\n"
         "  patch        download and install what differs from the published build\n"
         "  repair       patch, also verifying every file's digest and re-extracting packages\n"
         "  launch       start the game\n"
         "  open-folder  open the install folder in the file manager\n"
         "\n"
         "Options:\n"
         "  --install-dir DIR   the install folder (default: $OSTRAVEL_LAUNCHER_BASE_DIR,\n"
         "                      else the folder of this program)\n"
         "  --manifest-url URL  fetch the manifest from URL (check, patch, repair)\n"
         "  --ca-file PEM       also trust the certificates in PEM (check, patch, repair)\n"
         "  --limit-rate BYTES  download at most BYTES per second (0: no cap)\n"
         "  --json              print JSON lines on standard output (check, patch, repair)\n"
         "  --help              show this text\n"
         "  --version           show the version\n"
         "\n"
         "Ctrl-C pauses a patch after the current chunk (exit status 3); the next patch\n"
         "resumes it. A second Ctrl-C ends the program at once.\n";
}

Parsed parse_command_line(const std::vector<std::string_view>& args) {
  Options options;
  std::optional<Command> command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h")
      return ShowHelp{};
    if (arg == "--version")
      return ShowVersion{};
    if (arg == "--json") {
      options.json = true;
      continue;
    }
    if (arg.starts_with("--")) {
      std::string_view name = arg;
      std::optional<std::string_view> value;
      if (const auto equals = arg.find('='); equals != std::string_view::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
      }
      std::optional<std::string>* target = nullptr;
      if (name == "--manifest-url")
        target = &options.manifest_url;
      else if (name == "--install-dir")
        target = &options.install_dir;
      else if (name == "--ca-file")
        target = &options.ca_file;
      else if (name == "--limit-rate")
        target = &options.limit_rate;
      else
        return UsageError{"unknown option " + std::string(name)};
      if (!value) {
        if (i + 1 >= args.size())
          return UsageError{"option " + std::string(name) + " needs a value"};
        value = args[++i];
      }
      *target = std::string(*value);
      continue;
    }
    if (command)
      return UsageError{"unexpected argument " + std::string(arg)};
    for (const CommandName& known : kCommands)
      if (known.name == arg)
        command = known.command;
    if (!command)
      return UsageError{"unknown command " + std::string(arg)};
  }
  if (!command)
    return UsageError{"no command given"};
  options.command = *command;
  if (options.limit_rate && !bytes_per_second(*options.limit_rate))
    return UsageError{"--limit-rate needs a whole number of bytes per second"};
  if (!uses_network(options.command)) {
    if (options.manifest_url)
      return UsageError{"--manifest-url does not apply to this command"};
    if (options.ca_file)
      return UsageError{"--ca-file does not apply to this command"};
    if (options.limit_rate)
      return UsageError{"--limit-rate does not apply to this command"};
    if (options.json)
      return UsageError{"--json does not apply to this command"};
  }
  return options;
}

} // namespace ostravel::cli
