// Reading files for the update check: one metadata read, and one sequential pass
// over a file's bytes (private; one implementation file per platform).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

namespace ostravel::os {

struct FileMetadata {
  std::uint64_t size = 0; // the length the file system reports
};

// Reads the metadata of `path` (following symbolic links) with one system call.
[[nodiscard]] std::error_code read_metadata(const std::filesystem::path& path,
                                            FileMetadata& metadata) noexcept;

// A file opened for one pass from start to end. Closed on destruction.
class InputFile {
public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens `path` for reading and tells the system it will be read sequentially.
  [[nodiscard]] std::error_code open(const std::filesystem::path& path) noexcept;
  // Reads up to `buffer.size()` bytes into `buffer`; `count` is 0 at the end.
  [[nodiscard]] std::error_code read(std::span<std::byte> buffer, std::size_t& count) noexcept;

private:
  int m_fd = -1;
};

} // namespace ostravel::os
