// On Windows the launcher reads the Windows variants of its settings and never the
// Linux ones, and falls back to the built-in Windows manifest URL.
#include "ostravel/config.hpp"

#include <gtest/gtest.h>
#include <string>

namespace ostravel {
namespace {

TEST(WindowsConfig, ReadsOnlyTheWindowsVariants) {
  struct Case {
    const char* windows_url;
    const char* manifest_url;
    std::string expected;
  };
  const Case cases[] = {
      {" https://w.example/manifest.json\r\n", "https://m.example/manifest.json",
       "https://w.example/manifest.json"},
      {"\xE3\x80\x80", " https://m.example/manifest.json", "https://m.example/manifest.json"},
      {"", " ", default_windows_manifest_url()},
  };
  for (const Case& c : cases) {
    PatcherConfig config;
    config.windows_manifest_url = c.windows_url;
    config.manifest_url = c.manifest_url;
    config.linux_manifest_url = "https://linux.example/manifest.json";
    EXPECT_EQ(effective_manifest_url(config), c.expected) << c.windows_url;
  }
  EXPECT_EQ(effective_manifest_url(PatcherConfig{}), default_windows_manifest_url());

  PatcherConfig config;
  config.linux_game_exe = "Ostravel.x86_64";
  EXPECT_EQ(platform_game_exe(config), "Ostravel.exe");
  EXPECT_EQ(&platform_game_exe(config), &config.windows_game_exe);
}

} // namespace
} // namespace ostravel
