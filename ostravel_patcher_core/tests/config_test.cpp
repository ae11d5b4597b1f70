/*
 * Checks the default PatcherConfig values and how effective_manifest_url picks an address: the
 * platform's own setting first, then the general one, then the built-in Linux default.
 */
#include "ostravel/config.hpp"

#include <gtest/gtest.h>

namespace ostravel {
namespace {

TEST(PatcherConfig, DefaultsAreTheLaunchersSettings) {
  const PatcherConfig config;
  EXPECT_EQ(config.windows_game_exe, "Ostravel.exe");
  EXPECT_EQ(config.linux_game_exe, "Ostravel.x86_64");
  EXPECT_TRUE(config.game_args.empty());
  EXPECT_EQ(config.connect_timeout_secs, 30u);
  EXPECT_EQ(config.download_attempts, 3u);
  EXPECT_TRUE(config.delete_unknown_patch_files);
  EXPECT_EQ(config.launcher_update_package, "packages/ostravel_launcher_update.zip");
  EXPECT_TRUE(config.windows_manifest_url.starts_with("https://"));
  EXPECT_TRUE(config.windows_manifest_url.ends_with("manifest.json"));
  EXPECT_TRUE(config.linux_manifest_url.ends_with("manifest.json"));
  // Comparing addresses proves that platform_game_exe returns a reference into the config passed
  // in, and that the Linux name is the one chosen here.
  EXPECT_EQ(&platform_game_exe(config), &config.linux_game_exe);
}

TEST(PatcherConfig, EffectiveManifestUrlFallsBackPastBlankSettings) {
  struct Case {
    const char* platform_url;
    const char* manifest_url;
    std::string expected;
  };
  // Trimming touches the ends alone: the second case keeps the space inside "m j.json". The third
  // has a U+3000 in front and a U+00A0 behind, both as UTF-8, so ASCII whitespace rules are not
  // enough to pass.
  const Case cases[] = {
      {"https://a.example/m.json", "https://b.example/m.json", "https://a.example/m.json"},
      {" \t\nhttps://a.example/m j.json \r\n", "", "https://a.example/m j.json"},
      {"\xE3\x80\x80https://a.example/m.json\xC2\xA0", "", "https://a.example/m.json"},
      {"   ", "https://b.example/m.json", "https://b.example/m.json"},
      {"", "  https://b.example/m.json\n", "https://b.example/m.json"},
      {" ", " ", default_linux_manifest_url()},
  };
  for (const auto& c : cases) {
    PatcherConfig config;
    config.linux_manifest_url = c.platform_url;
    config.manifest_url = c.manifest_url;
    EXPECT_EQ(effective_manifest_url(config), c.expected) << c.platform_url;
  }
  EXPECT_EQ(effective_manifest_url(PatcherConfig{}), default_linux_manifest_url());
}

} // namespace
} // namespace ostravel
