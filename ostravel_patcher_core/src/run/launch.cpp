#include "ostravel/launch.hpp"

#include "os/process.hpp"
#include "ostravel/paths.hpp"

#include <system_error>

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

  // The program path must not depend on the working folder, which the start
  // changes to the install folder: a relative base directory would otherwise be
  // resolved twice.
  const fs::path absolute_install = fs::absolute(install, ec);
  if (ec)
    return fail(Error::wrap("Failed to launch game: " + display_path(exe), Error::from_system(ec)));
  const fs::path absolute_exe = absolute_install / local_relative_path(exe_name);
  if (auto started = os::start_detached(absolute_exe, config.game_args, absolute_install); !started)
    return fail(
        Error::wrap("Failed to launch game: " + display_path(exe), std::move(started).error()));
  return {};
}

Result<void> open_install_folder(const fs::path& folder) {
  return os::open_in_file_manager(folder);
}

} // namespace ostravel
