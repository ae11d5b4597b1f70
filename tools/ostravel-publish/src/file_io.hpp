// Small streaming helpers of the publishing tool: whole-file reads and writes in
// large blocks; SHA-256 is the core's.
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/sha256.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

namespace ostravel::publish {

// Block size of every read and write.
inline constexpr std::size_t kBlockSize = std::size_t{1} << 20;

class InputFile {
public:
  [[nodiscard]] static Result<InputFile> open(const std::filesystem::path& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();

  // Reads up to `buffer.size()` bytes; 0 at the end of the file.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer);

  // Reads the rest of the file through `buffer`, handing each block to `on_block`
  // (a callable returning Result<void>); stops at the first error of either.
  template <class OnBlock>
  [[nodiscard]] Result<void> read_blocks(std::span<std::byte> buffer, OnBlock&& on_block) {
    for (;;) {
      auto count = read(buffer);
      if (!count)
        return fail(count.error());
      if (*count == 0)
        return {};
      OSTRAVEL_TRY(on_block(std::span<const std::byte>(buffer.data(), *count)));
    }
  }

private:
  InputFile(std::FILE* file, std::filesystem::path path) : m_file(file), m_path(std::move(path)) {}
  std::FILE* m_file;
  std::filesystem::path m_path;
};

class OutputFile {
public:
  // Creates or truncates `path`.
  [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path);
  // Creates `path`, which must not exist, readable by its owner only.
  [[nodiscard]] static Result<OutputFile> create_private(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  [[nodiscard]] Result<void> write(std::span<const std::byte> data);
  [[nodiscard]] Result<void> write(std::string_view data) {
    return write(std::as_bytes(std::span(data.data(), data.size())));
  }
  // Flushes and closes; the destructor closes without reporting.
  [[nodiscard]] Result<void> close();

private:
  OutputFile(std::FILE* file, std::filesystem::path path) : m_file(file), m_path(std::move(path)) {}
  std::FILE* m_file;
  std::filesystem::path m_path;
};

// The whole content of a small file (a key, a manifest).
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

using Sha256 = ostravel::Sha256;

} // namespace ostravel::publish
