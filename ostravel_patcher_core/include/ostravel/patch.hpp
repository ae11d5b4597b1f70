// The patch run: from manifest to an up-to-date install folder.
#pragma once

#include <cstdint>
#include <filesystem>

#include "ostravel/config.hpp"
#include "ostravel/download.hpp"
#include "ostravel/error.hpp"
#include "ostravel/events.hpp"
#include "ostravel/manifest.hpp"

namespace ostravel {

// Fetches the manifest, plans (a repair check when `repair`), downloads and installs
// every planned entry in manifest order, cleans up old patch files and removes the
// staging folder; with manifest keys configured it then records the manifest's
// `generated_at_utc` in the install folder's state file (freshness.hpp). Blocks;
// every event is delivered on the calling thread.
// `pause` may be null (never paused). Errors: the first one met; a pause ends the
// run with "PATCH_PAUSED".
[[nodiscard]] Result<PatchSummary> run_patch(const std::filesystem::path& base_dir,
                                             const PatcherConfig& config, const PauseFlag* pause,
                                             const EventCallback& on_event, bool repair);

// Installs `source` at `target`: replaces an existing file; renames, or copies and
// deletes across volumes. Error: "Failed to replace old file: <target>", or the
// copy's or deletion's error.
[[nodiscard]] Result<void> move_into_place(const std::filesystem::path& source,
                                           const std::filesystem::path& target);

// Deletes the ".pck" files under `install_dir`/patches that no manifest entry
// names (when either switch is on). Returns how many were deleted.
[[nodiscard]] Result<std::uint64_t> cleanup_old_patches(const std::filesystem::path& install_dir,
                                                        const Manifest& manifest,
                                                        bool delete_unknown_patch_files,
                                                        const EventCallback& on_event);

} // namespace ostravel
