// A file being written: created or truncated, filled with whole blocks, closed.
// Platform layer: os/output_file_<platform>.cpp.
#pragma once

#include "ostravel/error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

namespace ostravel {

class OutputFile {
public:
  // Creates `path`, or truncates it when it exists. Error: "Cannot create <path>: <reason>".
  [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path);
  // Opens `path` for appending, creating it when missing. Error: "Cannot create <path>: <reason>".
  [[nodiscard]] static Result<OutputFile> append(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile(); // closes the file if `close` was not called

  // Writes all of `bytes`. Error: "Cannot write <path>: <reason>".
  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);
  // Closes the file, reporting a failure of the last writes. Error: "Cannot write <path>:
  // <reason>".
  [[nodiscard]] Result<void> close();
  // The system's code for the last failed write or close (empty while none failed), for
  // callers that must tell a full disk from other failures.
  [[nodiscard]] std::error_code failure() const noexcept { return m_failure; }

private:
  OutputFile(std::intptr_t handle, std::filesystem::path path) noexcept
      : m_handle(handle), m_path(std::move(path)) {}

  std::intptr_t m_handle = -1;
  std::filesystem::path m_path;
  std::error_code m_failure;
};

} // namespace ostravel
