// The operating-system services the host needs beyond the standard library.
// One implementation per platform: platform_posix.cpp (Linux), platform_win32.cpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "ostravel/error.hpp"

namespace ostravel::host::os {

// The full path of the running executable, if the system tells it.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The per-user folder for application data (XDG_DATA_HOME, else ~/.local/share on
// Linux; RoamingAppData on Windows), if there is one.
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir();

// Runs `body` on a new thread with a stack of exactly `stack_size` bytes and waits
// for it. Error: the system's description of why the thread could not be created
// (the body has not run then).
[[nodiscard]] Result<void> run_on_thread_with_stack(std::size_t stack_size,
                                                    std::function<void()> body);

} // namespace ostravel::host::os
