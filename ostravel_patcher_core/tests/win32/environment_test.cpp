// What the core reads of a Windows process's environment: the executable's own path
// (also in folders with non-ASCII names and long ones), reported by the probe
// program, and the per-user folders.
#include "ostravel/user_dirs.hpp"
#include "win32/support.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace ostravel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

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
  return testing::read_file(out);
}

std::wstring environment(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

TEST(WindowsEnvironment, ExecutablePathAndUserFolders) {
  // Near the 260-character limit (no program can be started from beyond it).
  const std::wstring long_folder = std::wstring(80, L'a') + L"\\" + std::wstring(80, L'b');
  const std::wstring folders[] = {L"plain", L"Spiele \u00D6stravel \u6E38\u620F", long_folder};
  const TempDir dir;
  const std::string data_dir = testing::utf8_text(fs::path(environment(L"APPDATA"))) + '\0';
  for (const std::wstring& folder : folders) {
    SCOPED_TRACE(testing::utf8_text(folder));
    const fs::path probe = dir.path() / folder / L"ostravel-launcher.exe";
    fs::create_directories(probe.parent_path());
    fs::copy_file(testing::probe_executable(), probe);
    EXPECT_EQ(run_probe_for_paths(probe, dir.path() / L"paths"),
              testing::utf8_text(probe) + '\0' + data_dir);
    fs::remove(dir.path() / L"paths");
  }
  // The per-user folders themselves: absolute and present, under the user's profile.
  for (const auto& folder : {user_data_dir(), user_state_dir()}) {
    ASSERT_TRUE(folder);
    SCOPED_TRACE(testing::utf8_text(*folder));
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_EQ(folder->native().rfind(environment(L"USERPROFILE"), 0), 0u);
  }
}

} // namespace
} // namespace ostravel
