#include "ostravel/install_file.hpp"

#include "ostravel/paths.hpp"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace ostravel {

namespace {

// A name beside `target` for the copy that is then renamed over it. Built from the
// native name, so that no name is converted through a narrow encoding on Windows.
[[nodiscard]] fs::path copy_name_beside(const fs::path& target) {
  fs::path name = ".";
  name += target.filename();
  name += ".ostravel-copy";
  return target.parent_path() / name;
}

// The copy fallback of `move_into_place`: the target only ever holds the whole
// new file, because the copy is made under another name and renamed over it.
[[nodiscard]] Result<void> copy_into_place(const fs::path& source, const fs::path& target) {
  const fs::path copy = copy_name_beside(target);
  std::error_code ec;
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(copy, ignored);
    return fail(Error::from_system(
        "Failed to copy " + display_path(source) + " to " + display_path(target), ec));
  }
  fs::rename(copy, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(copy, ignored);
    return fail(Error::from_system(
        "Failed to copy " + display_path(source) + " to " + display_path(target), ec));
  }
  fs::remove(source, ec);
  if (ec)
    return fail(Error::from_system("Failed to delete " + display_path(source), ec));
  return {};
}

} // namespace

Result<void> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return fail(Error::from_system("Failed to create folder " + display_path(folder), ec));
  return {};
}

Result<void> move_into_place(const fs::path& source, const fs::path& target) {
  if (target.has_parent_path())
    OSTRAVEL_TRY(create_folders(target.parent_path()));

  std::error_code ec;
  (void)fs::symlink_status(target, ec);
  if (!ec) {
    // Removing first (rather than renaming over it) is what lets a file that
    // cannot be replaced fail here, before the staged file is touched.
    fs::remove(target, ec);
    if (ec)
      return fail(Error::wrap("Failed to replace old file: " + display_path(target),
                              Error::from_system(ec)));
  }

  fs::rename(source, target, ec);
  if (!ec)
    return {};
  return copy_into_place(source, target);
}

} // namespace ostravel
