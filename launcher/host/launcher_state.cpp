/*
 * Builds the per-call context from the base-directory rule and a default configuration, then
 * derives the install folder, manifest address and game path from those two fields on request.
 */
#include "launcher_state.hpp"

#include "ostravel/base_dir.hpp"
#include "ostravel/paths.hpp"

#include <optional>

namespace ostravel::host {

std::filesystem::path resolve_base_dir(const shell::App& app) {
  return ostravel::resolve_base_dir(build_base_dir_rule(),
                                    [&app]() -> std::optional<std::filesystem::path> {
                                      // A failed lookup becomes nullopt here, so its error text
                                      // goes no further.
                                      if (auto data = app.app_data_dir())
                                        return *data;
                                      return std::nullopt;
                                    });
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

std::optional<std::filesystem::path> PatcherContext::game_exe_path() const {
  // Checked before joining, because an absolute path on the right of `/` would replace the install
  // folder.
  if (!check_manifest_path(game_exe()))
    return std::nullopt;
  return install_dir() / local_relative_path(game_exe());
}

PatcherContext make_patcher_context(const shell::App& app) {
  return PatcherContext{resolve_base_dir(app), PatcherConfig{}};
}

} // namespace ostravel::host
