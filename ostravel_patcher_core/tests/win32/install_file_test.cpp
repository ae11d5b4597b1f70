// Replacing an installed file on Windows, where a read-only file or one that another
// program holds open without delete sharing cannot be removed, and paths may be
// longer than the old 260-character limit.
#include "ostravel/file.hpp"
#include "ostravel/install_file.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include "ostravel/paths.hpp"
#include "win32/support.hpp"

#include <windows.h>

namespace ostravel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Another process that holds `file` open for reading without delete sharing, until
// it is destroyed.
class FileHolder {
public:
  explicit FileHolder(const fs::path& file) {
    const fs::path ready = file.parent_path() / L"holder-ready";
    std::wstring line = L"\"" + testing::probe_executable().native() + L"\" --hold \"" +
                        file.native() + L"\" \"" + ready.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &m_process))
      throw std::runtime_error("cannot start the probe");
    ::CloseHandle(m_process.hThread);
    if (testing::wait_for_file(ready) != "open")
      throw std::runtime_error("the probe did not open the file");
  }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  ~FileHolder() {
    ::TerminateProcess(m_process.hProcess, 0);
    ::WaitForSingleObject(m_process.hProcess, INFINITE);
    ::CloseHandle(m_process.hProcess);
  }

private:
  PROCESS_INFORMATION m_process{};
};

TEST(WindowsInstallFile, ReplacesOrRefusesWithoutLosingEitherFile) {
  struct Case {
    const char* name;
    std::wstring target;                         // below the temporary folder
    std::function<void(const fs::path&)> hinder; // makes the old file hard to replace
    bool replaced;
  };
  const std::wstring deep = std::wstring(120, L'd') + L"\\" + std::wstring(120, L'e') + L"\\";
  const Case cases[] = {
      {"plain", L"install\\Ostravel.exe", nullptr, true},
      {"non-ASCII name", L"install\\\u00C4rger \u6587\u4EF6.pck", nullptr, true},
      {"over 260 characters", L"install\\" + deep + std::wstring(40, L'f') + L".pck", nullptr,
       true},
      {"read-only", L"install\\data\\level.pck",
       [](const fs::path& target) {
         ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
       },
       false},
      {"held open by another process without delete sharing", L"install\\game.dll", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path target = dir.path() / c.target;
    const fs::path staged = dir.path() / L".ostravel_downloads" / target.filename();
    testing::write_file(target, "old");
    testing::write_file(staged, "new");
    if (c.hinder)
      c.hinder(target);
    std::unique_ptr<FileHolder> holder;
    if (!c.replaced && !c.hinder)
      holder = std::make_unique<FileHolder>(target);

    const auto result = move_into_place(staged, target);
    holder.reset();
    if (c.replaced) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(testing::read_file(target), "new");
      EXPECT_FALSE(fs::exists(staged));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "Failed to replace old file: " + display_path(target));
      EXPECT_NE(result.error().cause(), nullptr);
      EXPECT_EQ(testing::read_file(target), "old");
      EXPECT_EQ(testing::read_file(staged), "new"); // kept for the next run
    }
  }
}

TEST(WindowsInstallFile, CreatesMissingFoldersOnTheWay) {
  const TempDir dir;
  const fs::path staged = dir.path() / L"staged.pck";
  const fs::path target = dir.path() / L"install" / L"a b" / L"\u00DC" / L"c.pck";
  testing::write_file(staged, "new");
  ASSERT_TRUE(move_into_place(staged, target));
  EXPECT_EQ(testing::read_file(target), "new");
}

TEST(WindowsFileReader, OpensOnlyFilesOnDisk) {
  // A device name opens the device in any folder; reading it as a file could wait.
  const TempDir dir;
  testing::write_file(dir.path() / L"file", "bytes");
  EXPECT_TRUE(os::FileReader::open(dir.path() / L"file"));
  const auto device = os::FileReader::open(dir.path() / L"NUL");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "Not a regular file");
}

} // namespace
} // namespace ostravel
