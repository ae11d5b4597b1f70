#include "ostravel/install_file.hpp"

#include "install_file_internal.hpp"
#include "ostravel/paths.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fs = std::filesystem;

namespace ostravel {

namespace {

// A name beside the target for the copy that is then renamed over it.
// Built from the native name, so that no name goes through a narrow encoding on Windows.
[[nodiscard]] fs::path copy_name(const fs::path& name) {
  fs::path copy = ".";
  copy += name;
  copy += ".ostravel-copy";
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
  if (auto closed = output->close(); !closed)
    return failed(std::move(closed).error());
  if (auto renamed = to.rename(copy, to, target); !renamed)
    return failed(std::move(renamed).error());
  return from.remove_file(name);
}

} // namespace

// Installs `name` of `from` as `target` of `to`: an existing target (or a link
// there) is deleted first, then the file is renamed, or copied across volumes.
Result<void> place_file(const os::Folder& from, const fs::path& name, const os::Folder& to,
                        const fs::path& target) {
  // Removing first (rather than renaming over it) is what lets a file that cannot
  // be replaced fail here, before the staged file is touched.
  if (to.info(target).kind != os::EntryKind::missing) {
    if (auto removed = to.remove_file(target); !removed)
      return fail(Error::wrap("Failed to replace old file: " + display_path(to.path() / target),
                              std::move(removed).error()));
  }
  if (from.rename(name, to, target))
    return {};
  return copy_into_place(from, name, to, target);
}

Result<void> move_into_place(const fs::path& source, const fs::path& target) {
  OSTRAVEL_TRY_ASSIGN(
      const auto from,
      os::Folder::open_install(source.parent_path().empty() ? "." : source.parent_path(), false));
  OSTRAVEL_TRY_ASSIGN(
      const auto to,
      os::Folder::open_install(target.parent_path().empty() ? "." : target.parent_path(), true));
  return place_file(from, source.filename(), to, target.filename());
}

} // namespace ostravel
