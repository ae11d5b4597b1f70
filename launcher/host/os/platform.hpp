// The operating-system services the host needs beyond the standard library.
// One implementation per platform: platform_posix.cpp (Linux), platform_win32.cpp.
#pragma once

#include "ostravel/error.hpp"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

namespace ostravel::host::os {

// Opens `file` for appending (created when missing, readable by its owner only on
// POSIX), or null with errno set.
[[nodiscard]] std::FILE* open_for_append(const std::filesystem::path& file);

// `time` broken down in the local time zone. Thread-safe.
void local_time(std::time_t time, std::tm& out);

// True when a process of this user runs the program `exe` (its executable, or the script
// an interpreter runs). False where the system cannot tell. Any thread.
[[nodiscard]] bool program_is_running(const std::filesystem::path& exe);

// Runs `body` on a new thread with a stack of exactly `stack_size` bytes and waits
// for it. Error: the system's description of why the thread could not be created
// (the body has not run then).
[[nodiscard]] Result<void> run_on_thread_with_stack(std::size_t stack_size,
                                                    std::function<void()> body);

} // namespace ostravel::host::os
