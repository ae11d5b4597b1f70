// The host's Windows platform layer: the executable's own path (also in folders
// with non-ASCII names and long ones), the per-user application-data
// folder, and the thread with an exact stack reservation.
#include "os/platform.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#define WIN32_LEAN_AND_MEAN
#include "win32/support.hpp"

#include <windows.h>

namespace ostravel::host::os {
namespace {

namespace fs = std::filesystem;
using ostravel::testing::TempDir;

std::string run_probe_for_paths(const fs::path& probe, const fs::path& out) {
  std::wstring line = L"\"" + probe.native() + L"\" --paths \"" + out.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(probe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
    return "cannot start: " + std::to_string(::GetLastError());
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return ostravel::testing::read_file(out);
}

std::wstring environment(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

TEST(WindowsPlatform, ExecutablePathAndUserDataFolder) {
  // Near the 260-character limit (no program can be started from beyond it).
  const std::wstring long_folder = std::wstring(80, L'a') + L"\\" + std::wstring(80, L'b');
  const std::wstring folders[] = {L"plain", L"Spiele \u00D6stravel \u6E38\u620F", long_folder};
  const TempDir dir;
  const std::string data_dir =
      ostravel::testing::utf8_text(fs::path(environment(L"APPDATA"))) + '\0';
  for (const std::wstring& folder : folders) {
    SCOPED_TRACE(ostravel::testing::utf8_text(folder));
    const fs::path probe = dir.path() / folder / L"ostravel-launcher.exe";
    fs::create_directories(probe.parent_path());
    fs::copy_file(ostravel::testing::probe_executable(), probe);
    EXPECT_EQ(run_probe_for_paths(probe, dir.path() / L"paths"),
              ostravel::testing::utf8_text(probe) + '\0' + data_dir);
    fs::remove(dir.path() / L"paths");
  }
  // The folder itself: absolute and present, under the user's profile.
  const auto data = user_data_dir();
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->is_absolute());
  EXPECT_TRUE(fs::is_directory(*data));
  EXPECT_EQ(data->native().rfind(environment(L"USERPROFILE"), 0), 0u);
}

TEST(WindowsPlatform, RunsTheBodyOnAThreadWithExactlyTheStackAsked) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  std::thread::id body_thread;
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  const auto result = run_on_thread_with_stack(kStack, [&] {
    body_thread = std::this_thread::get_id();
    ::GetCurrentThreadStackLimits(&low, &high);
  });
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_NE(body_thread, std::thread::id());
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_EQ(high - low, kStack);
}

} // namespace
} // namespace ostravel::host::os
