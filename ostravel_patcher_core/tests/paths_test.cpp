#include "ostravel/paths.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace ostravel {
namespace {

namespace fs = std::filesystem;

TEST(Paths, ManifestPathRules) {
  struct Case {
    std::string_view path;
    std::string_view message; // empty: safe
  };
  const Case cases[] = {
      {"", ""},
      {"Ostravel.exe", ""},
      {"data/levels/1.pck", ""},
      {"./data/a.pck", ""},
      {"data/./a.pck", ""},
      {"data//a.pck", ""},
      {"data\\a.pck", ""},
      {".", ""},
      {"a..b/..c/d..e", ""},
      {"data/a\\b", ""}, // a backslash further inside a piece
      {"data/x:y", "Unsafe manifest path: data/x:y"},
      {"../a", "Unsafe manifest path: ../a"},
      {"a/../b", "Unsafe manifest path: a/../b"},
      {"a\\..\\b", "Unsafe manifest path: a\\..\\b"},
      {"a/..", "Unsafe manifest path: a/.."},
      {"..", "Unsafe manifest path: .."},
      {" ../a", "Unsafe manifest path:  ../a"}, // " .." is a name that Windows cuts to " "
      {"/a", "Unsafe manifest path: /a"},
      {"\\a", "Unsafe manifest path: \\a"},
      {"/", "Unsafe manifest path: /"},
      {"//server", "Unsafe manifest path: //server"},
      {"C:a", "Unsafe manifest path: C:a"},
      {"c:", "Unsafe manifest path: c:"},
      {"a/C:b", "Unsafe manifest path: a/C:b"},
      {"a/\\b", "Unsafe manifest path: a/\\b"},
      {"a/\\\\server\\share", "Unsafe manifest path: a/\\\\server\\share"},
      {"C:\\Windows", "Manifest path must be relative: C:\\Windows"},
      {"C:/Windows", "Manifest path must be relative: C:/Windows"},
      {"z:\\", "Manifest path must be relative: z:\\"},
      {"\\\\server\\share\\a", "Manifest path must be relative: \\\\server\\share\\a"},
      {"//server/share", "Manifest path must be relative: //server/share"},
      {"\\\\?\\C:\\a", "Manifest path must be relative: \\\\?\\C:\\a"},
      {"\\\\.\\COM1", "Manifest path must be relative: \\\\.\\COM1"},
      {" C:\\a", "Unsafe manifest path:  C:\\a"}, // untrimmed: a name with a colon
      // What the launcher keeps for itself in the install folder, however it is spelt.
      {".ostravel_downloads", "Manifest path is reserved: .ostravel_downloads"},
      {".ostravel_downloads/a.download",
       "Manifest path is reserved: .ostravel_downloads/a.download"},
      {"./.OSTRAVEL_DOWNLOADS\\x\\y", "Manifest path is reserved: ./.OSTRAVEL_DOWNLOADS\\x\\y"},
      {".ostravel_state.json", "Manifest path is reserved: .ostravel_state.json"},
      {".Ostravel_State.json.tmp", "Manifest path is reserved: .Ostravel_State.json.tmp"},
      {"//.ostravel_lock", "Unsafe manifest path: //.ostravel_lock"},
      {".ostravel_lock. ", "Manifest path is reserved: .ostravel_lock. "},
      {"data/.x.bin.ostravel-copy", "Manifest path is reserved: data/.x.bin.ostravel-copy"},
      {"a.OSTRAVEL-COPY/b", "Manifest path is reserved: a.OSTRAVEL-COPY/b"},
      // Only in the install folder's root; a longer name is an ordinary one.
      {"data/.ostravel_downloads/a", ""},
      {"data/.ostravel_state.json", ""},
      {".ostravel_downloads2", ""},
      {".ostravel_state.json.bak", ""},
  };
  for (const Case& c : cases) {
    const auto result = check_manifest_path(c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << c.path << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(result.error().cause(), nullptr);
    }
  }
}

// Names that Windows cannot hold or opens as a device are refused on every platform;
// names that only look like them are not.
TEST(Paths, RefusesNamesThatWindowsCannotHold) {
  const std::string_view refused[] = {
      "CON",
      "prn",
      "Aux",
      "nul",
      "data/NUL",
      "NUL.txt",
      "data/con.tar.gz",
      "CON .txt",
      "COM0",
      "com1",
      "COM9.log",
      "LPT0",
      "lpt1",
      "LPT9",
      "COM\xC2\xB9",
      "lpt\xC2\xB3.x",
      "nul/a",
      "a\\aux\\b",
      "data/ab:c",
      "data/1:",
      "x:y",
      "a:",
      "a/b./c",
      "a/b /c",
      "a.",
      "a ",
      "data/d..",
      "...",
  };
  for (const std::string_view path : refused) {
    EXPECT_TRUE(has_name_windows_refuses(path)) << path;
    const auto result = check_manifest_path(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().message(), "Unsafe manifest path: " + std::string(path));
  }
  const std::string_view accepted[] = {
      "CONSOLE",     "con_x",      "NULL.txt",         "COM10", "LPT",   "COM",        "COMA",
      "lpt\xC2\xB4", "AUX-data/a", "data/console.log", ".CON",  "a.b/c", "./data/./a", "data//a",
      "data/ .x",    "nul_/a",
  };
  for (const std::string_view path : accepted) {
    EXPECT_FALSE(has_name_windows_refuses(path)) << path;
    EXPECT_TRUE(check_manifest_path(path)) << path;
  }
}

TEST(Paths, LocalRelativePathSplitsAtBothSeparators) {
  struct Case {
    std::string_view manifest_path;
    fs::path local;
  };
  const Case cases[] = {
      {"", fs::path()},
      {"a.pck", "a.pck"},
      {"data/a.pck", fs::path("data") / "a.pck"},
      {"data//a.pck", fs::path("data") / "a.pck"},
      {"data\\sub\\a.pck", fs::path("data") / "sub" / "a.pck"},
      {"./data/./a", fs::path(".") / "data" / "." / "a"},
      // A trailing separator leaves no empty last component (the file is "hello.txt").
      {"data/hello.txt/", fs::path("data") / "hello.txt"},
      {"data//hello.txt//", fs::path("data") / "hello.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_relative_path(c.manifest_path), c.local) << c.manifest_path;
    EXPECT_FALSE(local_relative_path(c.manifest_path).is_absolute());
  }
  // A doubled separator names the same file as a single one.
  const fs::path root = "/install";
  EXPECT_EQ((root / local_relative_path("a//b")).lexically_normal(),
            (root / local_relative_path("a/b")).lexically_normal());
  EXPECT_TRUE(local_relative_path("").empty());
}

TEST(Paths, ManifestPathKey) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  const Case cases[] = {
      {"patches/A.pck", "patches/A.pck"},
      {"///patches//A.pck", "patches//A.pck"},
      {"\\/\\patches\\a.pck", "patches/a.pck"},
      {"./patches/../x", "./patches/../x"},
      {"", ""},
      {"//", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(manifest_path_key(c.path), c.key) << c.path;
}

TEST(Paths, ResolveInstallDir) {
  const fs::path base = "/home/player/ostravel";
  struct Case {
    std::string_view install_dir;
    fs::path expected;
  };
  const Case cases[] = {
      {"", base},
      {" \t\xE3\x80\x80", base},
      {"game", base / "game"},
      {" game/build ", base / "game/build"},
      {"  /opt/ostravel  ", "/opt/ostravel"},
      {" C:\\Games\\Ostravel\n", "C:\\Games\\Ostravel"},
      {"\\\\nas\\games", "\\\\nas\\games"},
      {"C:rel", base / "C:rel"},
  };
  for (const Case& c : cases) {
    PatcherConfig config;
    config.install_dir = c.install_dir;
    EXPECT_EQ(resolve_install_dir(base, config), c.expected) << c.install_dir;
  }
  EXPECT_EQ(resolve_install_dir(base, PatcherConfig{}), base);
}

TEST(Paths, DisplayPathReplacesWhatIsNotUtf8) {
#ifdef _WIN32
  GTEST_SKIP() << "a narrow path is in the system's code page on Windows, not bytes; "
                  "WindowsPaths.InstallFolderAndDisplayForms holds the Windows form";
#endif
  EXPECT_EQ(display_path("/games/Östravel/a b"), "/games/Östravel/a b");
  EXPECT_EQ(display_path(fs::path("/games/\xFF\xC3x")), "/games/\xEF\xBF\xBD\xEF\xBF\xBDx");
}

} // namespace
} // namespace ostravel
