/*
 * Checks that the host works out the launcher's base directory afresh on each call, from an
 * environment variable or else the build's rule, and that a patcher context takes its install
 * directory from it.
 */
#include "launcher_state.hpp"
#include "ostravel/base_dir.hpp"
#include "support/fake_shell.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

namespace ostravel::host {
namespace {

class BaseDirTest : public ::testing::Test {
protected:
  void TearDown() override { unsetenv("OSTRAVEL_LAUNCHER_BASE_DIR"); }
  testing::RecordingApp m_app;
};

// The rule itself is the core's (base_dir_test.cpp); the host follows the build's.
TEST_F(BaseDirTest, FollowsTheBuildsRule) {
  unsetenv("OSTRAVEL_LAUNCHER_BASE_DIR");
  // The expected path is computed, not written out, because it depends on the rule this build was
  // made with.
  EXPECT_EQ(resolve_base_dir(m_app), ostravel::resolve_base_dir(build_base_dir_rule()));
  setenv("OSTRAVEL_LAUNCHER_BASE_DIR", "\xff", 1); // not UTF-8: as if unset
  EXPECT_EQ(resolve_base_dir(m_app), ostravel::resolve_base_dir(build_base_dir_rule()));
}

TEST_F(BaseDirTest, NothingIsCachedBetweenCalls) {
  setenv("OSTRAVEL_LAUNCHER_BASE_DIR", "/first", 1);
  const auto first = make_patcher_context(m_app);
  setenv("OSTRAVEL_LAUNCHER_BASE_DIR", "/second", 1);
  const auto second = make_patcher_context(m_app);
  // The first context keeps its own path although the variable has changed since.
  EXPECT_EQ(first.base_dir, "/first");
  EXPECT_EQ(second.base_dir, "/second");
  EXPECT_EQ(second.install_dir(), "/second");
  EXPECT_EQ(second.game_exe(), "Ostravel.x86_64");
  EXPECT_EQ(second.manifest_url(), default_linux_manifest_url());
}

} // namespace
} // namespace ostravel::host
