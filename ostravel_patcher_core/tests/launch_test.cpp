// Starting the game and the file manager: real scripts in a temporary install
// folder stand in for them and write down how they were started.
#include "ostravel/launch.hpp"
#include "ostravel/paths.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using ostravel::testing::read_file;
using ostravel::testing::TempDir;
using ostravel::testing::write_file;

namespace ostravel {
namespace {

// A script that records its working folder, its parent, its session and its
// arguments (one per line) in `record`, written under another name first so that
// the file appears complete.
void write_recording_script(const fs::path& script, const fs::path& record) {
  write_file(script, "#!/bin/sh\n"
                     "PATH=/usr/bin:/bin\n"
                     "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
                     "{ pwd; echo \"$PPID\"; echo \"$sid\"; "
                     "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
                         record.string() +
                         ".part'\n"
                         "mv '" +
                         record.string() + ".part' '" + record.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
}

// Waits for the started program to write its record (it runs on its own).
std::string wait_for_record(const fs::path& record) {
  for (int i = 0; i < 1000 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return read_file(record);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

PatcherConfig config_for(const fs::path& install, const std::string& exe) {
  PatcherConfig config;
  config.install_dir = install.string();
  config.linux_game_exe = exe;
  return config;
}

// A relative base directory (a relative OSTRAVEL_LAUNCHER_BASE_DIR) names the same
// game before and after the start moves into the install folder.
TEST(LaunchGame, StartsTheGameOfARelativeBaseDirectory) {
  TempDir tmp;
  write_recording_script(tmp / "game/bin/game.sh", tmp / "record.txt");
  const fs::path previous = fs::current_path();
  fs::current_path(tmp.path());
  const auto launched = launch_game("game", config_for("", "bin/game.sh"));
  fs::current_path(previous);
  ASSERT_TRUE(launched) << launched.error().chain();
  const std::vector<std::string> lines = lines_of(wait_for_record(tmp / "record.txt"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], (tmp / "game").string());
}

TEST(LaunchGame, StartsTheExecutableDetachedInTheInstallFolderWithEachArgumentWhole) {
  TempDir tmp;
  const fs::path install = tmp / "game";
  write_recording_script(install / "bin/game.sh", tmp / "record.txt");
  PatcherConfig config = config_for(install, "bin/game.sh");
  config.game_args = {"-windowed", "two words", "", "$HOME", "quote\"d; rm -rf x", "*"};

  const auto launched = launch_game(tmp / "base", config);
  ASSERT_TRUE(launched) << launched.error().chain();

  const std::vector<std::string> lines = lines_of(wait_for_record(tmp / "record.txt"));
  ASSERT_EQ(lines.size(), 9U);
  EXPECT_EQ(lines[0], install.string());            // the install folder, not bin
  EXPECT_NE(lines[1], std::to_string(::getpid()));  // not our child
  EXPECT_NE(lines[2], std::to_string(::getsid(0))); // a session of its own
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"[-windowed]", "[two words]", "[]", "[$HOME]",
                                      "[quote\"d; rm -rf x]", "[*]"}));
  // Nothing is left for this process to reap.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(LaunchGame, ReportsAMissingOrUnsafeExecutable) {
  TempDir tmp;
  const fs::path install = tmp / "game";
  struct Case {
    std::string exe;
    std::string message;
  };
  const std::vector<Case> cases{
      {"Ostravel.x86_64",
       "Game executable not found: " + display_path(install / "Ostravel.x86_64")},
      {"bin/missing", "Game executable not found: " + display_path(install / "bin/missing")},
      {"../escape.sh", "Unsafe manifest path: ../escape.sh"},
      {"bin/../../escape.sh", "Unsafe manifest path: bin/../../escape.sh"},
      {"C:/Games/Ostravel.exe", "Manifest path must be relative: C:/Games/Ostravel.exe"},
  };
  write_file(tmp / "escape.sh", "#!/bin/sh\n");
  fs::permissions(tmp / "escape.sh", fs::perms::owner_all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    const auto launched = launch_game(tmp / "base", config_for(install, c.exe));
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), c.message);
  }
  // The default configuration looks for the default name in the base folder.
  PatcherConfig defaults;
  const auto launched = launch_game(install, defaults);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(),
            "Game executable not found: " + display_path(install / "Ostravel.x86_64"));
}

TEST(LaunchGame, ReportsAnExecutableThatCannotBeStarted) {
  TempDir tmp;
  const fs::path install = tmp / "game";
  write_file(install / "plain.txt", "not a program"); // no execute permission
  fs::create_directories(install / "folder.x86_64");  // a folder
  for (const char* exe : {"plain.txt", "folder.x86_64"}) {
    SCOPED_TRACE(exe);
    const auto launched = launch_game(tmp / "base", config_for(install, exe));
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), "Failed to launch game: " + display_path(install / exe));
    ASSERT_NE(launched.error().cause(), nullptr);
    EXPECT_EQ(launched.error().cause()->message(), "Permission denied");
  }
}

// Points PATH at `folder` for the life of the object.
class PathOverride {
public:
  explicit PathOverride(const fs::path& folder) {
    if (const char* old = std::getenv("PATH"))
      m_old = old;
    ::setenv("PATH", folder.c_str(), 1);
  }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;
  ~PathOverride() { ::setenv("PATH", m_old.c_str(), 1); }

private:
  std::string m_old;
};

TEST(OpenInstallFolder, StartsTheFileManagerWithTheFolderAsItsOnlyArgument) {
  TempDir tmp;
  write_recording_script(tmp / "bin/xdg-open", tmp / "record.txt");
  const PathOverride path(tmp / "bin");
  // The folder need not exist.
  const fs::path folder = tmp / "no such folder";

  const auto opened = open_install_folder(folder);
  ASSERT_TRUE(opened) << opened.error().chain();
  const std::vector<std::string> lines = lines_of(wait_for_record(tmp / "record.txt"));
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[3], "[" + folder.string() + "]");
}

TEST(OpenInstallFolder, ReportsTheSystemErrorWhenThereIsNoFileManager) {
  TempDir tmp;
  const PathOverride path(tmp / "empty");
  const auto opened = open_install_folder(tmp.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "No such file or directory");
}

} // namespace
} // namespace ostravel
