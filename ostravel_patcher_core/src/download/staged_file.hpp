// Small helpers for an entry's staged file, shared by the downloads that fill it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace ostravel::download {

// The staged file's length; 0 when it is missing or cannot be seen.
[[nodiscard]] inline std::uint64_t staged_length(const std::filesystem::path& staged) {
  std::error_code ec;
  const auto length = std::filesystem::file_size(staged, ec);
  return ec ? 0 : length;
}

// Deletes the staged file, if it is there.
inline void remove_staged(const std::filesystem::path& staged) {
  std::error_code ec;
  std::filesystem::remove(staged, ec);
}

} // namespace ostravel::download
