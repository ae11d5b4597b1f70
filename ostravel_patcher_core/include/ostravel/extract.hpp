// Package extraction: a verified ZIP archive unpacked into the install folder.
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/events.hpp"
#include "ostravel/manifest.hpp"

#include <filesystem>

namespace ostravel {

// Extracts `archive` into the install folder joined with `entry.extract_to`, then
// writes the install marker (`entry.sha256` and a line feed) if the entry has one.
// The marker is written only after every archive entry. Errors: "zip_extract entry
// missing extract_to: <path>", the path rules' messages, "Unsafe zip entry path",
// the archive reader's and the file system's errors. Caller's thread.
[[nodiscard]] Result<void> extract_package(const std::filesystem::path& archive,
                                           const std::filesystem::path& install_dir,
                                           const ManifestFile& entry,
                                           const EventCallback& on_event);

} // namespace ostravel
