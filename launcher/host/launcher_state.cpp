#include "launcher_state.hpp"

#include "os/platform.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/utf8.hpp"

#include <cstdlib>
#include <string_view>

namespace ostravel::host {

std::filesystem::path resolve_base_dir(const shell::App& app) {
  if (const char* value = std::getenv("OSTRAVEL_LAUNCHER_BASE_DIR");
      value != nullptr && *value != '\0' && is_valid_utf8(value))
    return std::filesystem::path(value);
  if (auto exe = os::executable_path(); exe && exe->has_parent_path())
    return exe->parent_path();
  if (auto data = app.app_data_dir())
    return *data;
  return ".";
}

std::filesystem::path PatcherContext::install_dir() const {
  return resolve_install_dir(base_dir, config);
}

std::string PatcherContext::manifest_url() const {
  return effective_manifest_url(config);
}

const std::string& PatcherContext::game_exe() const {
  return platform_game_exe(config);
}

PatcherContext make_patcher_context(const shell::App& app) {
  return PatcherContext{resolve_base_dir(app), PatcherConfig{}};
}

} // namespace ostravel::host
