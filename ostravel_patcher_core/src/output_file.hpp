// A file being written: created or truncated, filled with whole blocks, closed.
// Platform layer: os/output_file_<platform>.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "ostravel/error.hpp"

namespace ostravel {

class OutputFile {
public:
  // Creates `path`, or truncates it when it exists. Error: "Cannot create <path>: <reason>".
  [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile(); // closes the file if `close` was not called

  // Writes all of `bytes`. Error: "Cannot write <path>: <reason>".
  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);
  // Closes the file, reporting a failure of the last writes. Error: "Cannot write <path>: <reason>".
  [[nodiscard]] Result<void> close();

private:
  OutputFile(std::intptr_t handle, std::filesystem::path path) noexcept
      : m_handle(handle), m_path(std::move(path)) {}

  std::intptr_t m_handle = -1;
  std::filesystem::path m_path;
};

} // namespace ostravel
