// The platform's choice among the settings that come in a Windows and a Linux variant
// (private; config_posix.cpp, config_win32.cpp, chosen by the build). Only the chosen
// variant is ever read. Pure functions: any thread.
#pragma once

#include "ostravel/config.hpp"

#include <string>

namespace ostravel::os {

// The manifest URL setting of this platform (`windows_manifest_url` on Windows).
[[nodiscard]] const std::string& manifest_url_setting(const PatcherConfig& config) noexcept;
// The built-in manifest URL that `effective_manifest_url` falls back to last.
[[nodiscard]] const std::string& builtin_manifest_url();
// The game executable setting of this platform (`windows_game_exe` on Windows).
[[nodiscard]] const std::string& game_exe_setting(const PatcherConfig& config) noexcept;

} // namespace ostravel::os
