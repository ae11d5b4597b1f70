// Starting the game on Windows: the probe program, copied into the install folder
// under the game's name, writes down its working folder and its arguments as
// CommandLineToArgvW reads them.
#include "ostravel/launch.hpp"
#include "ostravel/paths.hpp"
#include "win32/support.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostravel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::utf8_path;
using testing::utf8_text;

PatcherConfig config_for(const fs::path& install, const std::string& exe) {
  PatcherConfig config;
  config.install_dir = utf8_text(install);
  config.windows_game_exe = exe;
  return config;
}

// Splits the probe's record, in which a NUL ends each field. Empty fields are kept, so "a\0\0b\0"
// gives "a", "" and "b"; text after the last NUL is dropped, and an empty record gives no fields.
std::vector<std::string> fields_of(const std::string& record) {
  std::vector<std::string> fields;
  for (std::size_t start = 0, end; (end = record.find('\0', start)) != std::string::npos;
       start = end + 1)
    fields.push_back(record.substr(start, end - start));
  return fields;
}

TEST(WindowsLaunch, StartsTheGameInTheInstallFolderWithEachArgumentWhole) {
  struct Case {
    std::string install;
    std::string exe;
    std::vector<std::string> args;
  };
  // The last row covers the quoting rules of CommandLineToArgvW. An empty argument vanishes unless
  // quoted, and backslashes count as escapes only before a quote: a\\b passes unchanged, but the
  // final backslash of "trailing space\" must be doubled, or it would escape the closing quote.
  const Case cases[] = {
      {"Ostravel", "Ostravel.exe", {}},
      {"My Games/Östravel 游戏", "bin/Game Ünï.exe", {"plain", "with space", "tab\there"}},
      {"quotes",
       "Game.exe",
       {"", "say \"hi\"", "\"", "trailing\\", "trailing space\\", "back\\\\\"quote", "a\\\\b",
        "\\\\server\\share\\", "ünï cödé"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    const TempDir dir;
    const fs::path install = dir.path() / utf8_path(c.install);
    const fs::path exe = install / local_relative_path(c.exe);
    // The executable may sit in a subfolder such as bin, so creating its parent also creates the
    // install folder.
    fs::create_directories(exe.parent_path());
    fs::copy_file(testing::probe_executable(), exe);
    PatcherConfig config = config_for(install, c.exe);
    config.game_args = c.args;

    const auto result = launch_game(dir.path(), config);
    ASSERT_TRUE(result) << result.error().chain();
    // The game runs as a separate process, so its record may not exist yet when launch_game
    // returns.
    const std::vector<std::string> fields =
        fields_of(testing::wait_for_file(exe.parent_path() / L"record"));
    // Must hold before the indexing below: working folder, executable path, then the arguments.
    ASSERT_EQ(fields.size(), c.args.size() + 2);
    // Compared as folders, not as text, since one folder can be spelled in several ways. For
    // bin/Game Ünï.exe this is still the install folder, not bin.
    EXPECT_TRUE(fs::equivalent(utf8_path(fields[0]), install)) << fields[0];
    EXPECT_EQ(fields[1], utf8_text(exe));
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 2, fields.end()), c.args);
  }
}

TEST(WindowsLaunch, ReportsAGameThatIsMissingUnsafeOrNotAProgram) {
  struct Case {
    std::string exe;
    std::string file_content; // written at the executable's path unless empty
    bool folder;              // a folder of that name instead
    std::string message;
  };
  const TempDir dir;
  const std::string install = display_path(dir.path());
  // The first four paths are acceptable and fail on what is on disk; the last three are refused
  // for their form. D:Game.exe names a drive but no root, so it is not absolute and gets the
  // "Unsafe" message.
  const Case cases[] = {
      {"Ostravel.exe", "", false, "Game executable not found: " + install + "\\Ostravel.exe"},
      {"bin/Game.exe", "", false, "Game executable not found: " + install + "\\bin\\Game.exe"},
      {"text.exe", "not a program", false, "Failed to launch game: " + install + "\\text.exe"},
      {"Folder.exe", "", true, "Failed to launch game: " + install + "\\Folder.exe"},
      {"C:\\Windows\\notepad.exe", "", false,
       "Manifest path must be relative: C:\\Windows\\notepad.exe"},
      {"..\\Game.exe", "", false, "Unsafe manifest path: ..\\Game.exe"},
      {"D:Game.exe", "", false, "Unsafe manifest path: D:Game.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    if (!c.file_content.empty())
      testing::write_file(dir.path() / utf8_path(c.exe), c.file_content);
    if (c.folder)
      fs::create_directories(dir.path() / utf8_path(c.exe));
    const auto result = launch_game(dir.path(), config_for(dir.path(), c.exe));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // Only a start that the system refused carries the system's reason.
    EXPECT_EQ(result.error().cause() != nullptr, c.message.starts_with("Failed to launch game"));
  }
}

} // namespace
} // namespace ostravel
