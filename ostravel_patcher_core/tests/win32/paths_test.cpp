// The path rules under Windows' own path semantics: drive letters in either case,
// network shares, device and verbatim paths, backslashes. A path the rules accept
// must, joined by the platform's own join, stay under the install folder.
#include "ostravel/paths.hpp"
#include "win32/support.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace ostravel {
namespace {

namespace fs = std::filesystem;
using testing::utf8_path;

// True when `path` names `folder` or something under it, by Windows rules.
bool stays_under(const fs::path& folder, const fs::path& path) {
  if (path.root_name() != folder.root_name() || !path.has_root_directory())
    return false;
  const fs::path relative = path.lexically_normal().lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

TEST(WindowsPaths, RulesHoldUnderTheWindowsJoin) {
  struct Case {
    std::string_view path;
    std::string_view message; // empty: safe
  };
  const Case cases[] = {
      {"Data\\Levels\\1.pck", ""},
      {"data/sub\\a.pck", ""},
      {".\\data\\.\\a.pck", ""},
      {"data\\\\a.pck", ""},
      {"Ünïcode/文件.pck", ""},
      {"data/b\\c:d", "Unsafe manifest path: data/b\\c:d"},
      {"1:x", "Unsafe manifest path: 1:x"},
      {"\xC3\xA4:x", "Unsafe manifest path: \xC3\xA4:x"},
      {"c:\\x", "Manifest path must be relative: c:\\x"},
      {"C:/x", "Manifest path must be relative: C:/x"},
      {"z:\\", "Manifest path must be relative: z:\\"},
      {"c:x", "Unsafe manifest path: c:x"},
      {"Z:", "Unsafe manifest path: Z:"},
      {"\\\\server\\share\\x", "Manifest path must be relative: \\\\server\\share\\x"},
      {"//server/share/x", "Manifest path must be relative: //server/share/x"},
      {"\\/server\\share", "Manifest path must be relative: \\/server\\share"},
      {"\\\\server", "Unsafe manifest path: \\\\server"},
      {"\\\\?\\C:\\x", "Manifest path must be relative: \\\\?\\C:\\x"},
      {"//?/c:/x", "Manifest path must be relative: //?/c:/x"},
      {"\\\\?\\UNC\\server\\share", "Manifest path must be relative: \\\\?\\UNC\\server\\share"},
      {"\\\\.\\PhysicalDrive0", "Manifest path must be relative: \\\\.\\PhysicalDrive0"},
      {"\\\\.\\COM1", "Manifest path must be relative: \\\\.\\COM1"},
      {"\\x", "Unsafe manifest path: \\x"},
      {"/x", "Unsafe manifest path: /x"},
      {"a/C:\\x", "Unsafe manifest path: a/C:\\x"},
      {"a/c:", "Unsafe manifest path: a/c:"},
      {"a/\\\\?\\C:\\x", "Unsafe manifest path: a/\\\\?\\C:\\x"},
      {"a/\\\\server\\share", "Unsafe manifest path: a/\\\\server\\share"},
      {"a\\..\\..\\x", "Unsafe manifest path: a\\..\\..\\x"},
      {"..\\A.pck", "Unsafe manifest path: ..\\A.pck"},
  };
  const fs::path install = "C:\\Games\\Ostravel";
  for (const Case& c : cases) {
    const auto result = check_manifest_path(c.path);
    if (c.message.empty()) {
      ASSERT_TRUE(result) << c.path << ": " << result.error().message();
      const fs::path joined = install / local_relative_path(c.path);
      EXPECT_TRUE(stays_under(install, joined)) << c.path << " -> " << testing::utf8_text(joined);
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

TEST(WindowsPaths, LocalPathsUseBackslashesAndKeepLetterCase) {
  struct Case {
    std::string_view manifest_path;
    std::wstring_view local;
  };
  const Case cases[] = {
      {"Data/Levels/1.PCK", L"Data\\Levels\\1.PCK"},
      {"data\\sub/a.pck", L"data\\sub\\a.pck"},
      {"data//a.pck/", L"data\\a.pck"}, // a trailing separator leaves no empty component
      {"Ünïcode/文件.pck", L"\u00DCn\u00EFcode\\\u6587\u4EF6.pck"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_relative_path(c.manifest_path).native(), c.local) << c.manifest_path;
  // Keys compare exact text: letter case is kept, though Windows ignores it on disk.
  EXPECT_EQ(manifest_path_key("\\Patches\\A.PCK"), "Patches/A.PCK");
}

TEST(WindowsPaths, InstallFolderAndDisplayForms) {
  const fs::path base = "C:\\Users\\Player\\Ostravel";
  struct Case {
    std::string_view install_dir;
    std::wstring_view expected;
  };
  const Case cases[] = {
      {"", L"C:\\Users\\Player\\Ostravel"},
      {"  D:\\Games\\Ostravel \t", L"D:\\Games\\Ostravel"},
      {"d:/games", L"d:/games"},
      {"\\\\nas\\games\\Ostravel", L"\\\\nas\\games\\Ostravel"},
      {"\\\\?\\E:\\Games", L"\\\\?\\E:\\Games"},
      {"Spiele\\Östravel", L"C:\\Users\\Player\\Ostravel\\Spiele\\\u00D6stravel"},
  };
  for (const Case& c : cases) {
    PatcherConfig config;
    config.install_dir = c.install_dir;
    EXPECT_EQ(resolve_install_dir(base, config).native(), c.expected) << c.install_dir;
  }
  EXPECT_EQ(display_path(utf8_path("C:\\Spiele\\Östravel\\文件.pck")),
            "C:\\Spiele\\Östravel\\文件.pck");
  // A lone surrogate cannot be UTF-8: it is replaced, not dropped or thrown on.
  EXPECT_EQ(display_path(fs::path(std::wstring(L"C:\\a\xD800z"))), "C:\\a\xEF\xBF\xBDz");
}

} // namespace
} // namespace ostravel
