// Test support for the Windows lane beside support/temp_dir.hpp (whose Windows form is
// win32/temp_dir.cpp): the probe program beside the test program, waiting for what it
// writes, and UTF-8 paths.
#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ostravel::testing {

// Waits until `path` exists (a started program writes it on its own; it renames a
// finished file into place) and returns its content, or "" when it never appears.
[[nodiscard]] std::string wait_for_file(const std::filesystem::path& path);

// The running program's own file, and the probe program (tests/win32/probe.cpp)
// built beside it.
[[nodiscard]] std::filesystem::path own_executable();
[[nodiscard]] std::filesystem::path probe_executable();

// A path from UTF-8 text, and a path's UTF-8 text.
[[nodiscard]] std::filesystem::path utf8_path(std::string_view utf8);
[[nodiscard]] std::string utf8_text(const std::filesystem::path& path);

} // namespace ostravel::testing
