#include "os/platform.hpp"

#include <windows.h>

#include <memory>
#include <process.h>
#include <string>
#include <system_error>

namespace ostravel::host::os {

bool program_is_running(const std::filesystem::path&) {
  return false; // Windows refuses to replace a running program's file by itself
}

std::FILE* open_for_append(const std::filesystem::path& file) {
  // Binary mode keeps "\n" as written instead of turning it into "\r\n".
  return ::_wfopen(file.c_str(), L"ab");
}

void local_time(std::time_t time, std::tm& out) {
  ::localtime_s(&out, &time);
}

namespace {
unsigned __stdcall thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}
} // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // The reservation is the stack size itself, not only the initial commit.
  const auto handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_entry,
                                     owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // Zero means failure with the reason in errno; `owned` then still frees the body.
  if (handle == 0)
    return fail(Error::from_system(std::error_code(errno, std::generic_category())));
  owned.release(); // the thread owns it now
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
  // _beginthreadex leaves its handle open, so it is closed once the wait has ended.
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return {};
}

} // namespace ostravel::host::os
