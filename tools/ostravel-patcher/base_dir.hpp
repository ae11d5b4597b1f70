// Where ostravel-patcher works when --install-dir does not say.
#pragma once

#include "ostravel/base_dir.hpp"
#include "ostravel/error.hpp"

#include <filesystem>

namespace ostravel::cli {

// The core's base directory under `rule` (see ostravel/base_dir.hpp), refused where
// the launcher would settle for a folder nobody chose: when the rule finds no folder
// (the launcher's last resort is the working folder), and when the per-user data
// folder is relative (a relative HOME). A relative OSTRAVEL_LAUNCHER_BASE_DIR is a
// choice and stays. Errors (no cause): "Cannot find the install folder: HOME is not
// set; use --install-dir", "Cannot find the install folder: HOME is not an absolute
// path; use --install-dir", "Cannot find the install folder: the program's own folder
// is unknown; use --install-dir". Reads the environment afresh.
[[nodiscard]] Result<std::filesystem::path> default_base_dir(BaseDirRule rule);

} // namespace ostravel::cli
