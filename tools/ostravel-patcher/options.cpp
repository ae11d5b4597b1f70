#include "options.hpp"

#include "ostravel/signature.hpp"

#include <array>
#include <utility>

namespace ostravel::cli {

namespace {

struct CommandName {
  std::string_view name;
  Command command;
};
constexpr std::array kCommands{
    CommandName{"check", Command::Check},   CommandName{"patch", Command::Patch},
    CommandName{"repair", Command::Repair}, CommandName{"launch", Command::Launch},
    CommandName{"open-folder", Command::OpenFolder},
};

[[nodiscard]] bool uses_network(Command command) {
  return command == Command::Check || command == Command::Patch || command == Command::Repair;
}

} // namespace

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
         "  --public-key KEY    accept only manifests signed by KEY (base64, as printed by\n"
         "                      ostravel-publish keygen) in place of the built-in keys;\n"
         "                      repeatable (check, patch, repair)\n"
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
      std::optional<std::string> public_key;
      if (name == "--public-key")
        target = &public_key;
      else if (name == "--manifest-url")
        target = &options.manifest_url;
      else if (name == "--install-dir")
        target = &options.install_dir;
      else if (name == "--ca-file")
        target = &options.ca_file;
      else
        return UsageError{"unknown option " + std::string(name)};
      if (!value) {
        if (i + 1 >= args.size())
          return UsageError{"option " + std::string(name) + " needs a value"};
        value = args[++i];
      }
      *target = std::string(*value);
      if (public_key) {
        if (!parse_public_key(*public_key))
          return UsageError{"--public-key needs an Ed25519 public key in base64"};
        options.public_keys.push_back(std::move(*public_key));
      }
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
  if (!uses_network(options.command)) {
    if (options.manifest_url)
      return UsageError{"--manifest-url does not apply to this command"};
    if (options.ca_file)
      return UsageError{"--ca-file does not apply to this command"};
    if (!options.public_keys.empty())
      return UsageError{"--public-key does not apply to this command"};
    if (options.json)
      return UsageError{"--json does not apply to this command"};
  }
  return options;
}

} // namespace ostravel::cli
