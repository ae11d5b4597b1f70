// The download engine: planned entries from the update server into the staging folder.
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/events.hpp"
#include "ostravel/http.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/pause.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostravel {

// Where an entry is staged: `staging_dir`/<name>.download, directly in the staging
// folder, the name being 32 hex digits of a SHA-256 of the entry's path, size and
// digest. No two entries share a staged file (two files of one folder that differ only
// in their extension would, by their names), the same entry finds its partial download
// again in the next run, one whose content changed does not take the old part for its
// own, and the name stays short whatever the entry's name.
[[nodiscard]] std::filesystem::path staged_path(const std::filesystem::path& staging_dir,
                                                const ManifestFile& entry);

// Counters of a patch run that downloads read and update.
struct RunCounters {
  std::uint64_t done_bytes = 0;       // manifest sizes of entries downloaded or done before
  std::uint64_t planned_bytes = 0;    // the plan's byte total
  std::uint64_t downloaded_bytes = 0; // network bytes of attempts that completed an entry
  std::uint32_t most_transfers = 0;   // the most requests that were under way at once
};

// How a run downloads: attempts per entry (0 counts as 1) and entries in flight at
// once (0 counts as 1).
struct DownloadLimits {
  std::uint32_t attempts = 3;
  std::uint32_t parallel = 1;
  // The sources every entry has (`base_url` and the mirrors; 0 counts as 1): each source
  // beyond the first adds one attempt, so that every one is tried.
  std::uint32_t sources = 1;
};

// The base URLs a manifest's files come from, in the order they are tried: `base_url`,
// then every `mirror_urls` entry that is not blank.
[[nodiscard]] std::vector<std::string> download_sources(const Manifest& manifest);

// Downloads `entry` from `url` into `staged`, resuming a partial staged file,
// retrying up to `attempts` times (0 counts as 1) with back-off, and verifying size
// and SHA-256. Every byte is hashed as it is written (a resumed file's staged part
// first, once), so verification reads nothing again; only a staged file found complete
// before any request is read to be verified. Writes only `staged`, whose parent folder
// must exist; no component of `staged` may be a symbolic link ("Refusing to follow
// symbolic link: <path>"), so the run passes it below the install folder's real path.
// A pause request is noticed between blocks and while waiting for data; what has
// arrived is written first. A full disk (a write failing with `ErrorKind::disk_full`)
// ends the download after that attempt, without further attempts. Errors:
// "PATCH_PAUSED", "Failed to download <path>" (cause: the last attempt's error, e.g.
// "Transfer too slow: less than 1 KiB in 30 s" or "Cannot write <path>: No space left
// on device"), "SHA256 mismatch for <path>. expected=<x> got=<y>" (the staged file is
// deleted), "Failed to open for sha256: ...".
// Runs on the caller's thread (so does curl), with the staged file written by a thread
// of its own that is joined before it returns; events go to `on_event` synchronously.
[[nodiscard]] Result<void> download_file(HttpClient& client, const ManifestFile& entry,
                                         const std::string& url,
                                         const std::filesystem::path& staged,
                                         std::uint32_t attempts, RunCounters& counters,
                                         const PauseFlag* pause, const EventCallback& on_event);

} // namespace ostravel
