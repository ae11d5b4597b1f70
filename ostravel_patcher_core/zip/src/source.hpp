// Where the reader's bytes come from: an open file or a block of memory.
#pragma once

#include "ostravel/error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace ostravel::zip::detail {

class Source {
public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  virtual ~Source() = default;

  [[nodiscard]] virtual std::uint64_t size() const noexcept = 0;
  // Fills `out` from `offset`; the caller has checked that the range lies in the source.
  [[nodiscard]] virtual Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

[[nodiscard]] std::unique_ptr<Source> memory_source(std::span<const std::uint8_t> bytes);

// Opens a file for reading (platform layer: os/file_source_<platform>.cpp).
[[nodiscard]] Result<std::unique_ptr<Source>> open_file_source(const std::filesystem::path& path);

} // namespace ostravel::zip::detail
