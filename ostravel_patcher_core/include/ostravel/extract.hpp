// Package extraction: a verified ZIP archive unpacked into the install folder.
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/events.hpp"
#include "ostravel/manifest.hpp"

#include <filesystem>

namespace ostravel {

class PauseFlag;

// Extracts `archive` into the install folder joined with `entry.extract_to`, then
// writes the install marker (`entry.sha256` and a line feed) if the entry has one.
// Each file is written to a temporary file in the staging folder and renamed over
// its target once its bytes are on the disk (files are installed in batches, one
// sync each), so a target holds its old or its whole new content; the marker is
// written the same way, only after every archive entry is in place and on the disk.
// A failure or a pause request (checked between blocks) installs what was extracted
// before it and writes no marker. The staging folder is left as it was found. Errors:
// "zip_extract entry missing extract_to: <path>", the path rules' messages, "Unsafe
// zip entry path" (also for a name the launcher reserves), "PATCH_PAUSED" (kind
// `ErrorKind::paused`, no events), "Cannot write <target>: <reason>", the archive
// reader's and the file system's errors. Caller's thread.
[[nodiscard]] Result<void> extract_package(const std::filesystem::path& archive,
                                           const std::filesystem::path& install_dir,
                                           const ManifestFile& entry, const EventCallback& on_event,
                                           const PauseFlag* pause = nullptr);

} // namespace ostravel
