/*
 * Supplies the built-in manifest URLs and keys that a new PatcherConfig starts with, and picks the
 * manifest URL in effect: the platform's setting, then the general one, then the built-in one,
 * with blank values passed over.
 */
#include "ostravel/config.hpp"

#include "base/text.hpp"
#include "build_config.hpp"
#include "os/config.hpp"

#include <algorithm>
#include <string_view>

namespace ostravel {

const std::string& default_windows_manifest_url() {
  static const std::string url = OSTRAVEL_WINDOWS_MANIFEST_URL;
  return url;
}

const std::string& default_linux_manifest_url() {
  static const std::string url = OSTRAVEL_LINUX_MANIFEST_URL;
  return url;
}

const std::vector<std::string>& default_manifest_public_keys() {
  static const std::vector<std::string> keys = [] {
    // A CMake list: keys separated by ";", blank pieces ignored.
    std::vector<std::string> list;
    std::string_view rest = OSTRAVEL_MANIFEST_PUBLIC_KEYS;
    while (!rest.empty()) {
      // After the last separator find gives npos, which min turns into the remaining length, so
      // the last key needs no ";" behind it.
      const auto end = std::min(rest.find(';'), rest.size());
      if (const auto key = text::trim(rest.substr(0, end)); !key.empty())
        list.emplace_back(key);
      // Drops the separator too. The clamp is for the last piece, where end + 1 lies past the end
      // and remove_prefix would be undefined.
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return list;
  }();
  return keys;
}

PatcherConfig::PatcherConfig()
    : windows_manifest_url(default_windows_manifest_url()),
      linux_manifest_url(default_linux_manifest_url()),
      manifest_public_keys(default_manifest_public_keys()) {}

std::string effective_manifest_url(const PatcherConfig& config) {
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
