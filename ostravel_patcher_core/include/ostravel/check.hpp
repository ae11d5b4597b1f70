// The update check: what differs between a manifest and the install folder.
#pragma once

#include "ostravel/config.hpp"
#include "ostravel/error.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/pause.hpp"
#include "ostravel/sha256.hpp"
#include "ostravel/units.hpp"
#include "ostravel/update_plan.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel {

// Plans the work for `manifest` against the install folder of (`base_dir`, `config`).
// A normal check reads only metadata, package markers and the install folder's state
// file: a plain file of the right size is planned when the digest recorded for it
// differs from the manifest's ("content changed"; of several entries naming one file,
// only the last one is judged so). A repair check also hashes plain files of the
// right length and always re-plans packages. The entries are judged on a pool of one
// thread per core, at most 8 (for a normal check, only with hundreds of entries a
// thread), joined before it returns. Both plan a plain file marked `executable` that
// cannot be executed ("mode changed"; in a repair check only once its digest is
// right). The plan and the error are those of a check in manifest order. Reads the
// file system only; sends no events. With manifest keys configured, a manifest older
// than the installed build is refused (freshness.hpp; a repair with
// `allow_older_manifest` takes it). A `pause` request ends the check within a block
// of hashing with the error "PATCH_PAUSED" (kind `ErrorKind::paused`, no events).
// Errors: "Manifest is older than the installed build", the path rules' messages, the
// file system's, or "Failed to open for sha256: <path>". Any thread.
[[nodiscard]] Result<UpdateCheck> plan_updates(const std::filesystem::path& base_dir,
                                               const PatcherConfig& config,
                                               const Manifest& manifest, bool repair,
                                               const PauseFlag* pause = nullptr);

// SHA-256 of a file as 64 lower-case hex digits, read in 64 KiB blocks.
// Errors: "Failed to open for sha256: <path>" (cause: the file system's reason, or "Not
// a regular file" for a folder, FIFO or device), or the read error.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

} // namespace ostravel
