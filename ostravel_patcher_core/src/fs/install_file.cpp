#include "ostravel/install_file.hpp"

#include "fs/install_file_internal.hpp"
#include "ostravel/paths.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fs = std::filesystem;

namespace ostravel {

namespace {

// A name beside the target for the copy that is then renamed over it; no manifest
// entry or archive entry may end in the suffix (paths.hpp), so it meets none of them.
// Built from the native name, so that no name goes through a narrow encoding on Windows.
[[nodiscard]] fs::path copy_name(const fs::path& name) {
  fs::path copy = ".";
  copy += name;
  copy += std::string(kCopySuffix);
  return copy;
}

// The copy fallback of `place_file`: the target only ever holds the whole new
// file, because the copy is made under another name and renamed over it.
[[nodiscard]] Result<void> copy_into_place(const os::Folder& from, const fs::path& name,
                                           const os::Folder& to, const fs::path& target) {
  const fs::path copy = copy_name(target);
  const auto failed = [&](Error cause) {
    (void)to.remove_file(copy);
    return fail(Error::wrap("Failed to copy " + display_path(from.path() / name) + " to " +
                                display_path(to.path() / target),
                            std::move(cause)));
  };
  auto source = from.read_file(name);
  if (!source)
    return failed(std::move(source).error());
  // A copy left by a killed run may have any mode: it is removed, never truncated.
  if (auto removed = to.remove_file(copy); !removed)
    return failed(std::move(removed).error());
  auto output = to.create_file(copy, os::kFileMode);
  if (!output)
    return failed(std::move(output).error());
  std::vector<std::byte> block(1024 * 1024);
  for (;;) {
    auto count = source->read(block);
    if (!count)
      return failed(std::move(count).error());
    if (*count == 0)
      break;
    if (auto written = output->write({reinterpret_cast<const std::uint8_t*>(block.data()), *count});
        !written)
      return failed(std::move(written).error());
  }
  // The copy's bytes reach the disk before its name replaces the old file's.
  if (auto synced = output->sync(); !synced)
    return failed(std::move(synced).error());
  if (auto closed = output->close(); !closed)
    return failed(std::move(closed).error());
  if (auto renamed = to.rename(copy, to, target); !renamed)
    return failed(std::move(renamed).error());
  return from.remove_file(name);
}

} // namespace

Result<void> rename_or_copy(const os::Folder& from, const fs::path& name, const os::Folder& to,
                            const fs::path& target) {
  auto renamed = from.rename(name, to, target);
  if (renamed || renamed.error().kind() != ErrorKind::other_volume)
    return renamed;
  return copy_into_place(from, name, to, target);
}

// Installs `name` of `from` as `target` of `to` by one rename over the old file (or a
// link there), or by a copy renamed over it across file systems.
Result<void> place_file(const os::Folder& from, const fs::path& name, const os::Folder& to,
                        const fs::path& target) {
  auto renamed = from.rename(name, to, target);
  if (renamed)
    return {};
  if (renamed.error().kind() == ErrorKind::other_volume)
    return copy_into_place(from, name, to, target);
  return fail(Error::wrap("Failed to replace old file: " + display_path(to.path() / target),
                          std::move(renamed).error()));
}

Result<void> move_into_place(const fs::path& source, const fs::path& target) {
  OSTRAVEL_TRY_ASSIGN(
      const auto from,
      os::Folder::open_install(source.parent_path().empty() ? "." : source.parent_path(), false));
  OSTRAVEL_TRY_ASSIGN(
      const auto to,
      os::Folder::open_install(target.parent_path().empty() ? "." : target.parent_path(), true));
  OSTRAVEL_TRY(place_file(from, source.filename(), to, target.filename()));
  return to.sync();
}

} // namespace ostravel
