#include "os/platform.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <process.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <system_error>

namespace ostravel::host::os {

std::optional<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
      return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768)
      return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::filesystem::path> user_data_dir() {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr)
    path = std::filesystem::path(folder);
  CoTaskMemFree(folder);
  return path;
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
  if (handle == 0)
    return fail(Error::from_system(std::error_code(errno, std::generic_category())));
  owned.release(); // the thread owns it now
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return {};
}

} // namespace ostravel::host::os
