/*
 * Opens and reads files, putting the path into each failure message; read_whole_file passes on
 * errors from open_input and read_blocks.
 */
#include "file_io.hpp"

#include "ostravel/paths.hpp"
#include "ostravel/pause.hpp"

#include <vector>

namespace ostravel::publish {

// read_blocks never looks at the flag, so stopping mid-file takes a call to this from its
// callback.
Result<void> check_stop(const PauseFlag* stop) {
  if (is_paused(stop))
    return fail(Error(ErrorKind::paused, "Publishing stopped"));
  return {};
}

Result<os::FileReader> open_input(const std::filesystem::path& path) {
  auto input = os::FileReader::open(path);
  if (!input)
    return fail("Cannot open " + display_path(path) + ": " + input.error().message());
  return input;
}

Error read_error(const std::filesystem::path& path, const Error& reason) {
  return Error("Cannot read " + display_path(path) + ": " + reason.message());
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  OSTRAVEL_TRY_ASSIGN(auto input, open_input(path));
  std::string content;
  std::vector<std::byte> buffer(std::size_t{64} * 1024);
  // Each read overwrites buffer, so the block is copied out at once; an empty file yields an empty
  // string, not an error.
  OSTRAVEL_TRY(read_blocks(input, path, buffer, [&](std::span<const std::byte> block) {
    content.append(reinterpret_cast<const char*>(block.data()), block.size());
    return Result<void>();
  }));
  return content;
}

} // namespace ostravel::publish
