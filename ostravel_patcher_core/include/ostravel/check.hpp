// The update check: what differs between a manifest and the install folder.
#pragma once

#include "ostravel/config.hpp"
#include "ostravel/error.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/sha256.hpp"
#include "ostravel/units.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel {

// The reason of a plain file of the right size whose recorded digest (the state file,
// freshness.hpp) differs from the manifest's: a normal check knows it without reading.
inline constexpr std::string_view kContentChanged = "content changed";

// The reason of a plain file whose content is right but that should be executable
// and is not: the run sets its mode without downloading it when the content is right.
inline constexpr std::string_view kModeChanged = "mode changed";

// One planned entry.
struct FileUpdate {
  std::string path;
  std::string display_name;
  std::uint64_t size = 0;
  std::string reason;
  bool needs_update = true;
  bool is_package = false;

  friend bool operator==(const FileUpdate&, const FileUpdate&) = default;
};

// The result of a check.
struct UpdateCheck {
  std::string version;
  std::string channel;
  std::vector<FileUpdate> updates;
  std::uint64_t file_count = 0;
  std::uint64_t update_count = 0;
  std::uint64_t update_bytes = 0;
};

class PauseFlag;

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
