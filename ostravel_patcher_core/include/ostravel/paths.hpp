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

// The install folder: `config.install_dir` trimmed; blank gives `base_dir`, an
// absolute path is used as it is, a relative one is joined onto `base_dir`.
[[nodiscard]] std::filesystem::path resolve_install_dir(const std::filesystem::path& base_dir,
                                                        const PatcherConfig& config);

// Succeeds when `path` is a safe relative path. Errors (no cause):
// "Manifest path must be relative: <path>" or "Unsafe manifest path: <path>".
[[nodiscard]] Result<void> check_manifest_path(std::string_view path);

// The local path, relative to the install folder, of a manifest path that has
// passed `check_manifest_path`.
[[nodiscard]] std::filesystem::path local_relative_path(std::string_view manifest_path);

// The comparison key of a manifest path: "\" becomes "/", leading "/" removed.
[[nodiscard]] std::string manifest_path_key(std::string_view manifest_path);

// A path in its display form (UTF-8; what cannot be represented is replaced).
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

} // namespace ostravel
