// Installing a staged file between two open folders of the install folder (private).
#pragma once

#include "os/file.hpp"
#include "ostravel/error.hpp"

#include <filesystem>

namespace ostravel {

// Installs `name` of `from` as `target` of `to`: renamed over an existing target (or
// a link there) in one step, so that the target holds the old or the new file, never
// neither; across file systems copied under another name (its data synced) and
// renamed over the target. The caller syncs the folders' entries. Errors: "Failed to
// replace old file: <target>" when the rename fails otherwise (a folder there, a
// protected file or folder); the copy's error.
// `place_file` without the message: the rename's (or the copy's) own error.
[[nodiscard]] Result<void> rename_or_copy(const os::Folder& from, const std::filesystem::path& name,
                                          const os::Folder& to,
                                          const std::filesystem::path& target);

[[nodiscard]] Result<void> place_file(const os::Folder& from, const std::filesystem::path& name,
                                      const os::Folder& to, const std::filesystem::path& target);

} // namespace ostravel
