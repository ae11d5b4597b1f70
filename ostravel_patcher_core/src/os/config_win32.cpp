// Windows reads the Windows variants and never the Linux ones.
#include "os/config.hpp"

namespace ostravel::os {

const std::string& manifest_url_setting(const PatcherConfig& config) noexcept {
  return config.windows_manifest_url;
}

const std::string& builtin_manifest_url() {
  return default_windows_manifest_url();
}

const std::string& game_exe_setting(const PatcherConfig& config) noexcept {
  return config.windows_game_exe;
}

} // namespace ostravel::os
