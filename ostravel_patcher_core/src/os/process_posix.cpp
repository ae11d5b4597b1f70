// Starting programs on POSIX systems: fork twice, exec, and learn through a
// close-on-exec pipe whether the exec worked.
//
// Between fork and exec the child may run only async-signal-safe calls (the
// launcher host is multi-threaded), so every string, the argument vector and the
// PATH lookup are prepared before the first fork.
#include "os/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ostravel::os {

namespace {

[[nodiscard]] Error system_error(int code) {
  return Error::from_system(std::error_code(code, std::generic_category()));
}

// Writes `error` to the status pipe and ends the child. Async-signal-safe.
[[noreturn]] void fail_child(int status_fd, int error) noexcept {
  [[maybe_unused]] const ssize_t written = ::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

// Puts back what a new program expects and exec does not reset: an empty signal
// mask and default dispositions (an ignored SIGPIPE or SIGINT would otherwise be
// inherited). Async-signal-safe.
void reset_signals() noexcept {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    ::sigaction(signal_number, &action, nullptr); // fails harmlessly for KILL, STOP, ...
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The first executable regular file named `name` in the folders of PATH, as the
// shell would find it (PATH unset: /bin and /usr/bin; an empty entry: the
// current folder).
[[nodiscard]] std::optional<fs::path> find_in_path(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  const std::string_view search = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos)
      end = search.size();
    const std::string_view folder = search.substr(start, end - start);
    fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

[[nodiscard]] Result<void> spawn(const fs::path& program, const std::vector<std::string>& args,
                                 const fs::path* working_dir) {
  std::vector<std::string> arg_texts;
  arg_texts.reserve(args.size() + 1);
  arg_texts.push_back(program.string());
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(arg_texts.size() + 1);
  for (std::string& text : arg_texts)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  const std::string program_text = program.string();
  const std::string cwd_text = working_dir != nullptr ? working_dir->string() : std::string();

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0)
    return fail(system_error(errno));

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return fail(system_error(error));
  }
  if (child == 0) {
    // The intermediate child: a new session, then a grandchild that becomes the
    // program. The intermediate child exits at once, so the program is adopted
    // by init (which reaps it) and is tied to neither this process nor its
    // terminal's process group.
    ::close(status_pipe[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0)
      fail_child(status_pipe[1], errno);
    if (grandchild > 0)
      ::_exit(0);
    reset_signals();
    if (working_dir != nullptr && ::chdir(cwd_text.c_str()) != 0)
      fail_child(status_pipe[1], errno);
    ::execv(program_text.c_str(), argv.data());
    fail_child(status_pipe[1], errno);
  }

  ::close(status_pipe[1]);
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // End of file: the exec closed the pipe, so the program runs. Otherwise the
  // child sent the errno of the step that failed.
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(status_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_error))
    return fail(system_error(child_error));
  return {};
}

} // namespace

Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args,
                            const fs::path& working_dir) {
  return spawn(program, args, &working_dir);
}

Result<void> open_in_file_manager(const fs::path& folder) {
  const std::optional<fs::path> opener = find_in_path("xdg-open");
  if (!opener)
    return fail(system_error(ENOENT));
  return spawn(*opener, {folder.string()}, nullptr);
}

} // namespace ostravel::os
