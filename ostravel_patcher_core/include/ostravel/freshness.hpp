// No rollback and no freeze: the time rules that a launcher with built-in manifest
// keys applies to signed manifests.
//
// A signed manifest past its `expires_at_utc` is refused, so that a server cannot
// keep players on an old build by serving an old signed manifest for ever. After a
// successful patch the run records the manifest's `generated_at_utc` in the install
// folder's state file; a signed manifest older than that is refused by a check or a
// patch (a repair accepts it, so that a studio can roll back on purpose).
//
// Times are UTC texts "YYYY-MM-DDTHH:MM:SSZ" (a fraction of a second before the "Z"
// is allowed and ignored). Any thread.
#pragma once

#include "ostravel/config.hpp"
#include "ostravel/error.hpp"
#include "ostravel/manifest.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostravel {

// The state file in the install folder's root: {"generated_at_utc": "<time>"}.
inline constexpr std::string_view kInstallStateName = ".ostravel_state.json";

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

// Writes the state file with the manifest's `generated_at_utc`: to a temporary
// file beside it, then renamed over it, so that it is always whole. Errors: the
// file system's ("Cannot create <path>: ...", "Cannot write <path>: ...").
[[nodiscard]] Result<void> record_installed_build(const std::filesystem::path& install_dir,
                                                  const Manifest& manifest);

} // namespace ostravel
