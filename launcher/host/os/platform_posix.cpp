/*
 * Implements the host's system services with POSIX calls and Linux's /proc. Appending and local
 * time are thin wrappers, while the process search compares each process's executable link and
 * first two arguments with one resolved path. The thread runner hands a heap-held callable to a
 * new thread and blocks until it ends.
 */
#include "os/platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace ostravel::host::os {

std::FILE* open_for_append(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return nullptr;
  std::FILE* stream = ::fdopen(fd, "a");
  // fdopen takes over the descriptor only on success, so a failure leaves it to be closed here.
  if (stream == nullptr)
    ::close(fd);
  return stream;
}

void local_time(std::time_t time, std::tm& out) {
  ::localtime_r(&time, &out);
}

namespace {

// The first `count` arguments of process `pid`, as /proc shows them.
std::vector<std::string> process_arguments(const std::filesystem::path& proc, std::size_t count) {
  std::ifstream in(proc / "cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  // Each argument ends in a NUL byte: "python3\0/opt/x.py\0" gives two entries. A file that cannot
  // be opened gives none.
  while (arguments.size() < count && std::getline(in, argument, '\0'))
    arguments.push_back(argument);
  return arguments;
}

} // namespace

bool program_is_running(const std::filesystem::path& exe) {
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(exe, ec);
  if (ec)
    return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have all-digit names; entries such as "self" or "meminfo" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code link_error;
    // A link that cannot be read yields an empty path, which never equals the canonical one, so
    // the search moves on to the arguments.
    if (std::filesystem::read_symlink(entry.path() / "exe", link_error) == wanted)
      return true;
    // A script: the kernel starts its interpreter with the script's path as an argument.
    for (const auto& argument : process_arguments(entry.path(), 2)) {
      std::error_code argument_error;
      if (!argument.empty() && std::filesystem::equivalent(argument, wanted, argument_error))
        return true;
    }
  }
  return false;
}

namespace {
void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
} // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0)
    return fail(Error::from_system(std::error_code(rc, std::generic_category())));
  // The pthread calls return their error code instead of setting errno. A rejected size skips
  // creation and is reported through the same `rc`.
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, thread_entry, owned.get());
    // Ownership passes only once the thread exists; otherwise `owned` still frees the callable.
    if (rc == 0)
      (void)owned.release(); // the thread owns it now
  }
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return fail(Error::from_system(std::error_code(rc, std::generic_category())));
  // Waiting here lets `body` capture the caller's locals by reference.
  pthread_join(thread, nullptr);
  return {};
}

} // namespace ostravel::host::os
