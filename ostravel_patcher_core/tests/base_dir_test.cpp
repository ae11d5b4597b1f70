/*
 * Tests how resolve_base_dir picks the base folder from a rule, three environment variables and an
 * optional fallback. The fixture saves those variables before each test and restores them
 * afterwards, so the tests may set and unset them freely. A table covers the order of precedence,
 * and two further tests cover the fallback and repeated calls.
 */
#include "ostravel/base_dir.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace ostravel {
namespace {

// Asks the kernel for the running program's path, so the expected value does not depend on the
// working folder.
std::filesystem::path executable_folder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Keeps "unset" and "set but empty" apart, as the table has cases for both.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// The environment belongs to the whole process, so a variable left behind would reach later tests.
class BaseDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"OSTRAVEL_LAUNCHER_BASE_DIR", "XDG_DATA_HOME", "HOME"})
      if (const char* value = std::getenv(name))
        m_saved.emplace_back(name, value);
  }
  void TearDown() override {
    // Unsets all three first: a variable that was absent at the start has no entry in m_saved and
    // must end up absent again.
    for (const char* name : {"OSTRAVEL_LAUNCHER_BASE_DIR", "XDG_DATA_HOME", "HOME"})
      unsetenv(name);
    for (const auto& [name, value] : m_saved)
      setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST_F(BaseDirTest, RuleTable) {
  using enum BaseDirRule;
  const std::optional<std::string> unset;
  const struct {
    BaseDirRule rule;
    std::optional<std::string> variable;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::filesystem::path expected;
  } cases[] = {
      // The variable wins in both rules when set, valid UTF-8 and not empty.
      {Portable, "/srv/game", "/data", "/home/p", "/srv/game"},
      {UserData, "/srv/game", "/data", "/home/p", "/srv/game"},
      {Portable, "   ", unset, unset, "   "}, // blanks are used unchanged
      {UserData, "relative/folder", unset, "/home/p", "relative/folder"},
      {Portable, "/no/such/folder", unset, unset, "/no/such/folder"},
      {UserData, "/srv/Öst ravel", unset, unset, "/srv/Öst ravel"},
      // Empty or not valid Unicode: as if unset.
      {Portable, "", unset, unset, executable_folder()},
      {Portable, "\xff\xfe", unset, unset, executable_folder()},
      {Portable, "a\xc0\xaf", unset, unset, executable_folder()},    // overlong form
      {Portable, "\xed\xa0\x80", unset, unset, executable_folder()}, // a surrogate
      {UserData, "\xff", "/data", "/home/p", "/data/ostravel"},
      // Portable: the program's folder, whatever the XDG folders are.
      {Portable, unset, "/data", "/home/p", executable_folder()},
      // UserData: $XDG_DATA_HOME/ostravel, else ~/.local/share/ostravel.
      {UserData, unset, "/data", "/home/p", "/data/ostravel"},
      {UserData, unset, unset, "/home/p", "/home/p/.local/share/ostravel"},
      {UserData, unset, "", "/home/p", "/home/p/.local/share/ostravel"},
      {UserData, unset, "relative", "/home/p", "/home/p/.local/share/ostravel"},
      {UserData, unset, unset, unset, "."},
      {UserData, unset, unset, "", "."},
  };
  // Each case sets or unsets all three variables, so nothing carries over from the case before.
  for (const auto& c : cases) {
    set_or_unset("OSTRAVEL_LAUNCHER_BASE_DIR", c.variable);
    set_or_unset("XDG_DATA_HOME", c.xdg_data_home);
    set_or_unset("HOME", c.home);
    EXPECT_EQ(resolve_base_dir(c.rule), c.expected)
        << (c.rule == Portable ? "portable " : "xdg ") << c.variable.value_or("(unset)") << " "
        << c.xdg_data_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

// With no variable set, UserData takes the fallback's folder, and the working folder "." only when
// the fallback has none to give.
TEST_F(BaseDirTest, FallbackComesBeforeTheWorkingFolder) {
  unsetenv("OSTRAVEL_LAUNCHER_BASE_DIR");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  const auto app_data = [] { return std::optional<std::filesystem::path>("/app/data"); };
  const auto none = [] { return std::optional<std::filesystem::path>(); };
  EXPECT_EQ(resolve_base_dir(BaseDirRule::UserData, app_data), "/app/data");
  EXPECT_EQ(resolve_base_dir(BaseDirRule::UserData, none), ".");
  // The program's folder is always known here, so the fallback is not asked.
  EXPECT_EQ(resolve_base_dir(BaseDirRule::Portable, app_data), executable_folder());
}

TEST_F(BaseDirTest, NothingIsCachedBetweenCalls) {
  setenv("OSTRAVEL_LAUNCHER_BASE_DIR", "/first", 1);
  // The result is kept across the second setenv, which shows both that it is independent of the
  // environment and that the next call reads the variable anew.
  const auto first = resolve_base_dir(build_base_dir_rule());
  setenv("OSTRAVEL_LAUNCHER_BASE_DIR", "/second", 1);
  EXPECT_EQ(first, "/first");
  EXPECT_EQ(resolve_base_dir(build_base_dir_rule()), "/second");
}

} // namespace
} // namespace ostravel
