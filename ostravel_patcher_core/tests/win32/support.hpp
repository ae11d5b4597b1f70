// Test support for the Windows lane: real temporary folders, whole-file reads and
// writes, the probe program beside the test program, and UTF-8/UTF-16 conversions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostravel::testing {

// A fresh folder under the system's temporary folder, removed with everything in it
// (read-only files included) on destruction.
class TempDir {
public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

private:
  std::filesystem::path m_path;
};

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
// The whole content of `path` (empty when it cannot be read).
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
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
