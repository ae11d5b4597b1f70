/*
 * Opens append-only files, converts local time and runs a function on a big-stack thread, using
 * POSIX calls.
 */
#include "os/platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace ostravel::host::os {

std::FILE* open_for_append(const std::filesystem::path& file) {
  // The mode counts only when the file is created; O_CLOEXEC keeps the descriptor from programs
  // started later.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return nullptr;
  std::FILE* stream = ::fdopen(fd, "a");
  // fdopen takes over the descriptor only on success, so a failure has to close it here.
  if (stream == nullptr)
    ::close(fd);
  return stream;
}

void local_time(std::time_t time, std::tm& out) {
  ::localtime_r(&time, &out);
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
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  if (rc == 0) {
    // When creation fails, `owned` still holds the body and frees it; pthread calls return their
    // error code instead of setting errno.
    rc = pthread_create(&thread, &attr, thread_entry, owned.get());
    if (rc == 0)
      (void)owned.release(); // the thread owns it now
  }
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return fail(Error::from_system(std::error_code(rc, std::generic_category())));
  pthread_join(thread, nullptr);
  return {};
}

} // namespace ostravel::host::os
