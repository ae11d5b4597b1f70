/*
 * Asks the core for the base directory and turns two outcomes into errors: a call of the fallback
 * and, outside the portable rule, a relative path that the environment variable did not name.
 */
#include "base_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace ostravel::cli {

namespace {

// An empty value counts as not set.
[[nodiscard]] bool names_base_dir_itself() {
  const char* value = std::getenv(std::string(kBaseDirVariable).c_str());
  return value != nullptr && *value != '\0';
}

[[nodiscard]] Error cannot_find(const char* why) {
  return Error(std::string("Cannot find the install folder: ") + why + "; use --install-dir");
}

} // namespace

Result<std::filesystem::path> default_base_dir(BaseDirRule rule) {
  // The rule found nothing exactly when it asks for the fallback.
  bool found_none = false;
  std::filesystem::path base = resolve_base_dir(rule, [&found_none] {
    found_none = true;
    return std::optional<std::filesystem::path>();
  });
  if (rule == BaseDirRule::Portable) {
    if (found_none)
      return fail(cannot_find("the program's own folder is unknown"));
    return base;
  }
  if (found_none)
    return fail(cannot_find("HOME is not set"));
  // HOME=data would make the folder depend on where the command was started.
  if (base.is_relative() && !names_base_dir_itself())
    return fail(cannot_find("HOME is not an absolute path"));
  return base;
}

} // namespace ostravel::cli
