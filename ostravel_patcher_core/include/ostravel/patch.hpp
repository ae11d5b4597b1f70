// The patch run: from manifest to an up-to-date install folder.
#pragma once

#include <cstdint>
#include <filesystem>

#include "ostravel/config.hpp"
#include "ostravel/download.hpp"
#include "ostravel/error.hpp"
#include "ostravel/events.hpp"
#include "ostravel/install_file.hpp"
#include "ostravel/manifest.hpp"

namespace ostravel {

// Fetches the manifest, plans (a repair check when `repair`), downloads and installs
// every planned entry in manifest order, cleans up old patch files and removes the
// staging folder. Blocks; every event is delivered on the calling thread.
// `pause` may be null (never paused). Errors: the first one met; a pause ends the
// run with "PATCH_PAUSED".
[[nodiscard]] Result<PatchSummary> run_patch(const std::filesystem::path& base_dir,
                                             const PatcherConfig& config, const PauseFlag* pause,
                                             const EventCallback& on_event, bool repair);

// Deletes the ".pck" files under `install_dir`/patches that no manifest entry
// names (when either switch is on). Returns how many were deleted.
[[nodiscard]] Result<std::uint64_t> cleanup_old_patches(const std::filesystem::path& install_dir,
                                                        const Manifest& manifest,
                                                        bool delete_unknown_patch_files,
                                                        const EventCallback& on_event);

} // namespace ostravel
