/*
 * Finds the user's data and state folders from the environment: both functions pass their XDG
 * variable and their default below HOME to one shared rule.
 */
#include "ostravel/user_dirs.hpp"

#include <cstdlib>

namespace ostravel {

namespace {

// The XDG rule: an absolute `variable`, else $HOME/`below_home`; a relative value
// counts as unset.
std::optional<std::filesystem::path> xdg_dir(const char* variable,
                                             const std::filesystem::path& below_home) {
  // An empty value is not absolute either, so it falls through to HOME like an unset one. With
  // XDG_DATA_HOME=data and HOME=/home/u the data folder is /home/u/.local/share.
  if (const char* value = std::getenv(variable);
      value != nullptr && std::filesystem::path(value).is_absolute())
    return std::filesystem::path(value);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / below_home;
  return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> user_data_dir() {
  return xdg_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::optional<std::filesystem::path> user_state_dir() {
  return xdg_dir("XDG_STATE_HOME", std::filesystem::path(".local") / "state");
}

} // namespace ostravel
