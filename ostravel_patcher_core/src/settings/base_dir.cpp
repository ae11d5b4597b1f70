/*
 * Chooses the base folder by trying, in order, an environment variable, the place the rule names,
 * the caller's fallback and the current directory.
 */
#include "ostravel/base_dir.hpp"

#include "build_config.hpp"
#include "os/environment.hpp"
#include "ostravel/user_dirs.hpp"

#include <string>

namespace ostravel {

BaseDirRule build_base_dir_rule() noexcept {
  return OSTRAVEL_BASE_DIR_USER_DATA ? BaseDirRule::UserData : BaseDirRule::Portable;
}

std::filesystem::path
resolve_base_dir(BaseDirRule rule,
                 const std::function<std::optional<std::filesystem::path>()>& fallback) {
  // An empty value counts as unset. Going through u8string makes the path read the bytes as UTF-8,
  // whatever the platform's narrow encoding is.
  if (auto value = os::environment_text(std::string(kBaseDirVariable)); value && !value->empty())
    return std::filesystem::path(std::u8string(value->begin(), value->end()));
  if (rule == BaseDirRule::Portable) {
    if (auto exe = os::executable_path(); exe && exe->has_parent_path())
      return exe->parent_path();
  } else if (auto data = user_data_dir()) {
    return *data / "ostravel";
  }
  if (fallback)
    if (auto folder = fallback())
      return *folder;
  return ".";
}

} // namespace ostravel
