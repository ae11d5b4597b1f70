// The publishing tool's reads, through the core's file reader (ostravel/file.hpp, whose
// writer it also uses): whole files in large blocks, with messages that name the file.
#pragma once

#include "ostravel/download.hpp"
#include "ostravel/error.hpp"
#include "ostravel/file.hpp"
#include "ostravel/sha256.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace ostravel::publish {

// Block size of every read and write.
inline constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// Fails with "Publishing stopped" (kind `paused`) once `stop` (may be null) is requested.
[[nodiscard]] Result<void> check_stop(const PauseFlag* stop);

// Opens `path` for reading. Error: "Cannot open <path>: <reason>".
[[nodiscard]] Result<os::FileReader> open_input(const std::filesystem::path& path);

// "Cannot read <path>: <reason>", of a failed read of `path`.
[[nodiscard]] Error read_error(const std::filesystem::path& path, const Error& reason);

// Reads the rest of `input`, opened from `path`, through `buffer`, handing each block
// to `on_block` (a callable returning Result<void>); stops at the first error of either.
template <class OnBlock>
[[nodiscard]] Result<void> read_blocks(os::FileReader& input, const std::filesystem::path& path,
                                       std::span<std::byte> buffer, OnBlock&& on_block) {
  for (;;) {
    auto count = input.read(buffer);
    if (!count)
      return fail(read_error(path, count.error()));
    if (*count == 0)
      return {};
    OSTRAVEL_TRY(on_block(std::span<const std::byte>(buffer.data(), *count)));
  }
}

// The whole content of a small file (a key, a manifest).
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

using Sha256 = ostravel::Sha256;

} // namespace ostravel::publish
