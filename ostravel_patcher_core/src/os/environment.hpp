// What the core reads of the process's environment. One implementation per
// platform (environment_posix.cpp, environment_win32.cpp), chosen by the build.
// Every function reads afresh, never fails and may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostravel::os {

// The value of the environment variable `name` as UTF-8 text; nullopt when it is
// unset or its value is not valid Unicode.
[[nodiscard]] std::optional<std::string> environment_text(const std::string& name);

// The full path of the running executable, if the system tells it.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

} // namespace ostravel::os
