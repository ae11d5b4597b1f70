#include "os/platform.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace ostravel::host::os {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty())
    return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> user_data_dir() {
  // The XDG rule: an absolute XDG_DATA_HOME, else $HOME/.local/share.
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && std::filesystem::path(data_home).is_absolute())
    return std::filesystem::path(data_home);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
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
    rc = pthread_create(&thread, &attr, thread_entry, owned.get());
    if (rc == 0)
      owned.release(); // the thread owns it now
  }
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return fail(Error::from_system(std::error_code(rc, std::generic_category())));
  pthread_join(thread, nullptr);
  return {};
}

} // namespace ostravel::host::os
