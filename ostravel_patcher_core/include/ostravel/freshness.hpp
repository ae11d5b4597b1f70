// What the install folder remembers of the runs that patched it, and the time rules
// that a launcher with built-in manifest keys applies to signed manifests.
//
// The state file in the install folder's root records the SHA-256 of every file a run
// installed or proved, so that a normal check sees a file whose content changed at
// the same size without reading it, and the `generated_at_utc` of the last build a
// run installed in full. A signed manifest past its `expires_at_utc` is refused, so
// that a server cannot keep players on an old build by serving an old signed manifest
// for ever; a signed manifest older than the installed build is refused by a check, a
// patch and a repair (only a repair allowed to, `PatcherConfig::allow_older_manifest`,
// installs it: support staff rolling back on purpose).
//
// Times are UTC texts "YYYY-MM-DDTHH:MM:SSZ" (a fraction of a second before the "Z"
// is allowed and ignored). Any thread.
#pragma once

#include "ostravel/config.hpp"
#include "ostravel/error.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/paths.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostravel {

// The state file's content: the SHA-256 (lower case) of each file by its
// `installed_file_key`, and the `generated_at_utc` of the last build installed in full.
struct InstallState {
  std::string generated_at_utc;
  std::map<std::string, std::string, std::less<>> files;
};

// The place in the install folder a manifest path names, as the state file keys it:
// its local path with "/" between the components ("d\\x.bin", "d//x.bin" and "d/x.bin"
// are all "d/x.bin").
[[nodiscard]] std::string installed_file_key(std::string_view manifest_path);

// The state file of `install_dir`; empty when it is missing, unreadable or not ours.
[[nodiscard]] InstallState read_install_state(const std::filesystem::path& install_dir);

// Writes the state file through the open install folder: to a temporary file, synced,
// renamed over the old one and the folder synced, so that it is always whole and on
// the disk when this returns. Errors: "Cannot write <path>" with the file system's
// reason as cause.
[[nodiscard]] Result<void> write_install_state(const std::filesystem::path& install_dir,
                                               const InstallState& state);

// True when the configuration holds manifest public keys: manifests are then
// signed, verified and subject to the rules here.
[[nodiscard]] bool verifies_manifest_signatures(const PatcherConfig& config) noexcept;

// The time a UTC text names, or nothing when it is not of the form above.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text);
// "YYYY-MM-DDTHH:MM:SSZ".
[[nodiscard]] std::string format_utc_time(std::chrono::sys_seconds time);

// Error "Manifest has expired" when the manifest has an `expires_at_utc` and `now`
// is past it, or when that time cannot be read (an expiry that cannot be honoured
// is not ignored).
[[nodiscard]] Result<void> check_manifest_expiry(const Manifest& manifest,
                                                 std::chrono::sys_seconds now);

// Error "Manifest is older than the installed build" when the state file of
// `install_dir` records a time and the manifest's `generated_at_utc` is earlier or
// cannot be read. A missing or unreadable state file records nothing.
[[nodiscard]] Result<void> check_not_older_than_installed(const std::filesystem::path& install_dir,
                                                          const Manifest& manifest);

// Records the manifest's `generated_at_utc` as the installed build, keeping the
// recorded files (`write_install_state`).
[[nodiscard]] Result<void> record_installed_build(const std::filesystem::path& install_dir,
                                                  const Manifest& manifest);

} // namespace ostravel
