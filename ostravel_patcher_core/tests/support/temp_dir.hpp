// A real temporary folder for tests, removed with everything in it on destruction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostravel::testing {

class TempDir {
public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view relative) const {
    return m_path / relative;
  }

private:
  std::filesystem::path m_path;
};

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
// The whole content of `path` (empty when it cannot be read).
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

} // namespace ostravel::testing
