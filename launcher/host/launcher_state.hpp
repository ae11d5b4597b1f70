// The state every command shares, and the per-call patcher context.
#pragma once

#include "ostravel/config.hpp"
#include "ostravel/download.hpp"
#include "shell/shell.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostravel::host {

// The application identifier; the per-user data folder is named after it.
inline constexpr std::string_view kAppIdentifier = "com.ostravel.launcher";

// The one record that lives for the whole run, held by a shared pointer that is
// registered with the shell as managed state.
//
// Invariants: `running` is true from an accepted `start_patch` until the patch
// task's last step, so at most one patch task exists; `pause_flag` is cleared
// whenever `start_patch` accepts and set only by `pause_patch` while running.
// `running_mutex` is held only for one test-and-set or one store, never across
// a call into the core, a thread start or an emission. Any thread.
struct LauncherState {
  SharedPauseFlag pause_flag = std::make_shared<PauseFlag>();
  std::mutex running_mutex;
  bool running = false; // guarded by running_mutex
};
using SharedLauncherState = std::shared_ptr<LauncherState>;

// The base directory by the core's rule for this build (ostravel/base_dir.hpp):
// OSTRAVEL_LAUNCHER_BASE_DIR taken verbatim when it is set, valid UTF-8 and
// non-empty; the folder of the running executable (portable build) or the
// player's data folder (xdg build); the application data folder of `app`; ".".
// Never fails, reports nothing. Any thread.
[[nodiscard]] std::filesystem::path resolve_base_dir(const shell::App& app);

// What a command works with: the base directory and the built-in configuration,
// built afresh for every call.
struct PatcherContext {
  std::filesystem::path base_dir;
  PatcherConfig config;

  [[nodiscard]] std::filesystem::path install_dir() const;
  [[nodiscard]] std::string manifest_url() const;
  // The bare file name of this platform's game executable.
  [[nodiscard]] const std::string& game_exe() const;
  // Where Play finds the game executable, or nullopt when its name is not a safe path.
  [[nodiscard]] std::optional<std::filesystem::path> game_exe_path() const;
};
[[nodiscard]] PatcherContext make_patcher_context(const shell::App& app);

} // namespace ostravel::host
