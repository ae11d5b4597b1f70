// Installing a staged file between two open folders of the install folder (private).
#pragma once

#include "os/file.hpp"
#include "ostravel/error.hpp"

#include <filesystem>

namespace ostravel {

// Installs `name` of `from` as `target` of `to`: an existing target (or a link
// there) is deleted first, then the file is renamed, or copied across volumes
// under another name and renamed over the target. Errors: "Failed to replace old
// file: <target>" when the old file cannot be removed; the copy's error otherwise.
[[nodiscard]] Result<void> place_file(const os::Folder& from, const std::filesystem::path& name,
                                      const os::Folder& to, const std::filesystem::path& target);

} // namespace ostravel
