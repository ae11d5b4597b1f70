// The patch run: from manifest to an up-to-date install folder.
#pragma once

#include "ostravel/config.hpp"
#include "ostravel/download.hpp"
#include "ostravel/error.hpp"
#include "ostravel/events.hpp"
#include "ostravel/install_file.hpp"
#include "ostravel/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace ostravel {

// Fetches the manifest, plans (a repair check when `repair`), checks that the
// planned work fits on the install folder's file system, downloads and installs
// every planned entry in manifest order, cleans up old patch files and removes the
// staging folder; with manifest keys configured it then records the manifest's
// `generated_at_utc` in the install folder's state file (freshness.hpp). Blocks;
// every event is delivered on the calling thread. `pause` may be null (never paused).
//
// One run at a time: the run holds an exclusive lock on the install folder for its
// whole length (the operating system drops it if the process dies); a second run,
// from this process or another, fails at once with "Another patch is running in
// this install folder" and changes nothing. Nothing outside the install folder is
// written or deleted: a symbolic link below it on the way of a write fails the run
// with "Refusing to follow symbolic link: <path below the install folder>".
// Plain files get the executable bits when their entry is `executable`.
//
// Errors: the first one met; a pause ends the run with "PATCH_PAUSED"; "Not enough
// free space in <install folder>: need <size>, have <size>" before any download.
[[nodiscard]] Result<PatchSummary> run_patch(const std::filesystem::path& base_dir,
                                             const PatcherConfig& config, const PauseFlag* pause,
                                             const EventCallback& on_event, bool repair);

// Free bytes on the file system of an install folder.
using FreeSpaceProbe =
    std::function<Result<std::uint64_t>(const std::filesystem::path& install_dir)>;

// The same with another way of learning the free space (tests give a fake one);
// an empty probe asks the file system.
[[nodiscard]] Result<PatchSummary> run_patch(const std::filesystem::path& base_dir,
                                             const PatcherConfig& config, const PauseFlag* pause,
                                             const EventCallback& on_event, bool repair,
                                             const FreeSpaceProbe& free_space);

// Deletes the ".pck" files under `install_dir`/patches that no manifest entry
// names (when either switch is on). Returns how many were deleted. Enters no link;
// a "patches" that is a link fails with "Refusing to follow symbolic link: patches".
[[nodiscard]] Result<std::uint64_t> cleanup_old_patches(const std::filesystem::path& install_dir,
                                                        const Manifest& manifest,
                                                        bool delete_unknown_patch_files,
                                                        const EventCallback& on_event);

} // namespace ostravel
