/*
 * Settles which manifest URL and game executable apply, leaving platform differences to the os
 * functions. A new config starts with the built-in URLs.
 */
#include "ostravel/config.hpp"

#include "build_config.hpp"
#include "os/config.hpp"
#include "text.hpp"

namespace ostravel {

const std::string& default_windows_manifest_url() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::string url = OSTRAVEL_WINDOWS_MANIFEST_URL;
  return url;
}

const std::string& default_linux_manifest_url() {
  static const std::string url = OSTRAVEL_LINUX_MANIFEST_URL;
  return url;
}

PatcherConfig::PatcherConfig()
    : windows_manifest_url(default_windows_manifest_url()),
      linux_manifest_url(default_linux_manifest_url()) {}

std::string effective_manifest_url(const PatcherConfig& config) {
  // A setting of only white space counts as unset and falls through to the next source.
  if (const auto url = text::trim(os::manifest_url_setting(config)); !url.empty())
    return std::string(url);
  if (const auto url = text::trim(config.manifest_url); !url.empty())
    return std::string(url);
  return os::builtin_manifest_url();
}

const std::string& platform_game_exe(const PatcherConfig& config) noexcept {
  return os::game_exe_setting(config);
}

} // namespace ostravel
