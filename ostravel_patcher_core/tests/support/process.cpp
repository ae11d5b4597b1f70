#include "support/process.hpp"

#include "support/temp_dir.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace ostravel::testing {

std::vector<std::string> ProcessOutcome::out_lines() const {
  std::vector<std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
  TempDir outputs;
  const std::filesystem::path out_file = outputs / "out";
  const std::filesystem::path err_file = outputs / "err";

  std::map<std::string, std::string> variables;
  for (char** var = environ; *var != nullptr; ++var) {
    const std::string text = *var;
    if (const auto equals = text.find('='); equals != std::string::npos)
      variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      variables[name] = *value;
    else
      variables.erase(name);
  }
  std::vector<std::string> env_texts;
  env_texts.reserve(variables.size());
  for (const auto& [name, value] : variables)
    env_texts.push_back(std::string(name).append("=").append(value));
  std::vector<char*> envp;
  envp.reserve(env_texts.size() + 1);
  for (std::string& text : env_texts)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts{program};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(arg_texts.size() + 1);
  for (std::string& text : arg_texts)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  int master = -1;
  int slave = -1;
  if (options.stderr_terminal) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios modes{};
    ::tcgetattr(slave, &modes);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST); // no "\n" to "\r\n"
    ::tcsetattr(slave, TCSANOW, &modes);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (slave >= 0)
    ::close(slave);
  ProcessOutcome outcome;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    if (master >= 0)
      ::close(master);
    return outcome;
  }
  if (options.while_running)
    options.while_running(pid, out_file);
  if (master >= 0) {
    // Read until the last holder of the terminal's other end is gone (EIO).
    char buffer[4096];
    for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        break;
      outcome.err.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = read_file(out_file);
  if (master < 0)
    outcome.err = read_file(err_file);
  return outcome;
}

} // namespace ostravel::testing
