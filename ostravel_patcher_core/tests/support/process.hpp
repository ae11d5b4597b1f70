// Runs a program as a user would (tests of the command-line tools): a real process,
// its exit status and what it wrote on standard output and standard error.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ostravel::testing {

struct ProcessOutcome {
  int status = -1; // exit status, or 128 + signal
  std::string out;
  std::string err;

  // The lines of standard output without their line ends (a last line without one too).
  [[nodiscard]] std::vector<std::string> out_lines() const;
};

struct ProcessOptions {
  // Changes to this process's environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Standard error on a pseudo terminal that passes bytes through unchanged.
  bool stderr_terminal = false;
  // Called while the program runs, with its id and the file receiving standard output.
  std::function<void(pid_t, const std::filesystem::path&)> while_running;
};

// Runs `program` with `args`; standard input is /dev/null. Waits for it to end.
[[nodiscard]] ProcessOutcome run_process(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const ProcessOptions& options = {});

} // namespace ostravel::testing
