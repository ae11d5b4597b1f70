// Linux reads the Linux variants; with every URL blank it falls back to the Linux build.
#include "os/config.hpp"

namespace ostravel::os {

const std::string& manifest_url_setting(const PatcherConfig& config) noexcept {
  return config.linux_manifest_url;
}

const std::string& builtin_manifest_url() {
  return default_linux_manifest_url();
}

const std::string& game_exe_setting(const PatcherConfig& config) noexcept {
  return config.linux_game_exe;
}

} // namespace ostravel::os
