#include "launcher_state.hpp"

#include <cstdlib>
#include <string_view>

#include "os/platform.hpp"
#include "ostravel/paths.hpp"

namespace ostravel::host {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i < length)
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u)
        return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

} // namespace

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
