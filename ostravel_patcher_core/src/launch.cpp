#include "ostravel/launch.hpp"

#include <system_error>

#include "os/process.hpp"
#include "ostravel/paths.hpp"

namespace fs = std::filesystem;

namespace ostravel {

Result<void> launch_game(const fs::path& base_dir, const PatcherConfig& config) {
  const fs::path install = resolve_install_dir(base_dir, config);
  const std::string& exe_name = platform_game_exe(config);
  OSTRAVEL_TRY(check_manifest_path(exe_name));
  const fs::path exe = install / local_relative_path(exe_name);

  // Only existence is tested here; whatever else is wrong (a folder, no execute
  // permission) is the system's to report when the process is started.
  std::error_code ec;
  (void)fs::status(exe, ec);
  if (ec)
    return fail("Game executable not found: " + display_path(exe));

  if (auto started = os::start_detached(exe, config.game_args, install); !started)
    return fail(Error::wrap("Failed to launch game: " + display_path(exe),
                            std::move(started).error()));
  return {};
}

Result<void> open_install_folder(const fs::path& folder) {
  return os::open_in_file_manager(folder);
}

} // namespace ostravel
