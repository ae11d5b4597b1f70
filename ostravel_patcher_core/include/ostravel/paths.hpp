// The install layout and the path rules every manifest path passes before use.
//
// The rules are Windows rules on every platform: "/" and "\" both separate, and
// drive, share and device prefixes are recognised. All functions are pure (no
// file-system access) and may be called from any thread.
#pragma once

#include "ostravel/config.hpp"
#include "ostravel/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ostravel {

// Name of the staging folder inside the install folder.
inline constexpr std::string_view kStagingFolderName = ".ostravel_downloads";
// The install state file in the install folder's root (freshness.hpp), and the name
// it is written under before it replaces the old one.
inline constexpr std::string_view kInstallStateName = ".ostravel_state.json";
inline constexpr std::string_view kInstallStateTemporaryName = ".ostravel_state.json.tmp";
// The lock file of a run on systems whose folders cannot be locked (Windows).
inline constexpr std::string_view kLockFileName = ".ostravel_lock";
// Suffix of the copy beside a file that is being replaced across file systems.
inline constexpr std::string_view kCopySuffix = ".ostravel-copy";

// True when `path` names what the launcher keeps for itself: the staging folder or
// anything below it, the state file, its temporary name or the lock file in the
// install folder's root, or any name ending in the copy suffix. Names compare as
// Windows compares them: "/" and "\" both separate, "." components and trailing dots
// and spaces do not count, and letter case does not matter.
[[nodiscard]] bool is_reserved_path(std::string_view path);

// True when a component of `path` ("/" and "\" both separate; "" and "." do not count)
// is a name that Windows cannot hold or opens as something else: a device name (CON,
// PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 and COM or LPT with a superscript 1, 2 or 3), in
// any letter case and with or without an extension; a name with ":" in it (an
// alternate data stream, or a drive); a name that ends in "." or " " (Windows drops
// those, so two such names would be one file). The rule holds on every platform, so
// that a manifest behaves the same wherever it is installed.
[[nodiscard]] bool has_name_windows_refuses(std::string_view path);

// The install folder: `config.install_dir` trimmed; blank gives `base_dir`, an
// absolute path is used as it is, a relative one is joined onto `base_dir`.
[[nodiscard]] std::filesystem::path resolve_install_dir(const std::filesystem::path& base_dir,
                                                        const PatcherConfig& config);

// Succeeds when `path` is a safe relative path, with no name that Windows refuses
// (`has_name_windows_refuses`), that the launcher does not reserve for itself. Errors (no cause):
// "Manifest path must be relative: <path>", "Unsafe manifest path: <path>" or "Manifest path is
// reserved: <path>".
[[nodiscard]] Result<void> check_manifest_path(std::string_view path);

// The local path, relative to the install folder, of a manifest path that has
// passed `check_manifest_path`.
[[nodiscard]] std::filesystem::path local_relative_path(std::string_view manifest_path);

// The comparison key of a manifest path: "\" becomes "/", leading "/" removed.
[[nodiscard]] std::string manifest_path_key(std::string_view manifest_path);

// A path in its display form (UTF-8; what cannot be represented is replaced).
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

} // namespace ostravel
