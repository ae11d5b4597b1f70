// Putting files into the install folder: folders made on demand, and a staged file
// moved over the installed one so that the target holds either the old or the whole
// new file. Any thread; two calls on the same target at once are not guarded against.
#pragma once

#include "ostravel/error.hpp"

#include <filesystem>

namespace ostravel {

// Installs `source` at `target`, creating missing folders on the way below the
// folder given (a symbolic link on the way is refused, never followed): renames over
// an existing file in one step, or copies and deletes across volumes. Error: "Failed
// to replace old file: <target>" (with the system's reason as cause) when the old file
// cannot be replaced (a folder there, a protected file or folder, or a file held open
// by another program without delete sharing on Windows), or the copy's or deletion's
// error. The source is left in place whenever the target is not replaced.
[[nodiscard]] Result<void> move_into_place(const std::filesystem::path& source,
                                           const std::filesystem::path& target);

} // namespace ostravel
