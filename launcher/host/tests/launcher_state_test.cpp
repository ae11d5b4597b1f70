#include "launcher_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/fake_shell.hpp"

namespace ostravel::host {
namespace {

std::filesystem::path executable_folder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

class BaseDirTest : public ::testing::Test {
protected:
  void TearDown() override { unsetenv("OSTRAVEL_LAUNCHER_BASE_DIR"); }
  testing::RecordingApp m_app;
};

TEST_F(BaseDirTest, VariableIsTakenVerbatimWhenSetValidAndNonEmpty) {
  const struct {
    std::optional<std::string> value;
    std::filesystem::path expected;
  } cases[] = {
      {std::nullopt, executable_folder()},
      {"", executable_folder()},
      {"\xff\xfe", executable_folder()},     // not UTF-8
      {"a\xc0\xaf", executable_folder()},    // overlong form
      {"\xed\xa0\x80", executable_folder()}, // a surrogate
      {"   ", "   "},                        // blanks are used unchanged
      {" /srv/game ", " /srv/game "},
      {"relative/folder", "relative/folder"}, // stays relative to the working folder
      {"/no/such/folder", "/no/such/folder"}, // nothing is tested or created
      {"/srv/Öst ravel", "/srv/Öst ravel"},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("OSTRAVEL_LAUNCHER_BASE_DIR", c.value->c_str(), 1);
    else
      unsetenv("OSTRAVEL_LAUNCHER_BASE_DIR");
    EXPECT_EQ(resolve_base_dir(m_app), c.expected) << c.value.value_or("(unset)");
  }
}

TEST_F(BaseDirTest, NothingIsCachedBetweenCalls) {
  setenv("OSTRAVEL_LAUNCHER_BASE_DIR", "/first", 1);
  const auto first = make_patcher_context(m_app);
  setenv("OSTRAVEL_LAUNCHER_BASE_DIR", "/second", 1);
  const auto second = make_patcher_context(m_app);
  EXPECT_EQ(first.base_dir, "/first");
  EXPECT_EQ(second.base_dir, "/second");
  EXPECT_EQ(second.install_dir(), "/second");
  EXPECT_EQ(second.game_exe(), "Ostravel.x86_64");
  EXPECT_EQ(second.manifest_url(), default_linux_manifest_url());
}

} // namespace
} // namespace ostravel::host
