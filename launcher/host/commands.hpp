// The host commands that the page calls, and their dispatcher.
//
// Every command runs to completion on the main thread. Results follow one rule:
// null on success without a value, the result as JSON, or an error text that
// rejects the page's call.
#pragma once

#include "launcher_state.hpp"
#include "shell/shell.hpp"
#include "tasks.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ostravel::host {

// The result of `get_ui_state`; serialised with exactly these members, in this order.
// `running` tells a page loaded again during a patch (after its web process was
// restarted, say) that the patch goes on, so it can show it running; `game_found` whether
// Play has a game executable to start, and `game_running` whether it runs already.
struct UiState {
  std::string install_dir;
  std::string manifest_url; // without a user name or password (`url_for_display`)
  std::string game_exe;
  bool running = false;
  bool game_found = false;
  bool game_running = false;
};
[[nodiscard]] nlohmann::ordered_json to_json(const UiState& state);

// Cannot fail; `state` may be null (no patch can then be running).
[[nodiscard]] UiState get_ui_state(const shell::App& app, LauncherState* state);
// Starts a check worker; returns at once.
void check_updates(const shell::AppHandle& app);
// The body of the patch worker: run_patch_task, or a stand-in in tests. It must
// clear `running` as its last step.
using PatchTaskBody = std::function<void(shell::AppHandle, std::filesystem::path, PatcherConfig,
                                         bool, SharedPauseFlag, SharedLauncherState)>;
// Sets `running`, clears the pause flag and starts a detached patch worker running
// `body`. Errors: "Patch state lock failed", "Patcher is already running".
[[nodiscard]] Result<void> start_patch(const shell::AppHandle& app,
                                       const SharedLauncherState& state, bool repair,
                                       const PatchTaskBody& body = run_patch_task);
// Errors: "Patch state lock failed", "No patch is currently running".
[[nodiscard]] Result<void> pause_patch(const SharedLauncherState& state);
// Starts the game. Errors: "The game is already running" (one started before, by Play or
// otherwise, still runs: no second one is started), the game-launch error's message.
[[nodiscard]] Result<void> launch_game_cmd(const shell::App& app);
// Opens the install folder with the desktop's default application for folders.
[[nodiscard]] Result<void> open_install_folder_cmd(shell::App& app);

// What the window does when the player closes it: with no patch running it closes at once
// (`close`); during a patch it asks the patch to pause, tells the page so, and calls
// `close` from another thread once the patch task has ended (its staged data kept and the
// install folder's lock released). Main thread.
void close_after_patch(const shell::AppHandle& app, const SharedLauncherState& state,
                       std::function<void()> close);

// The dispatcher installed as the shell's invoke handler: maps the command names
// (exactly, case-sensitively) to the commands above, the window commands and
// `write_log` (one line of the page's own log for the support log, `{text: string}`),
// extracts their arguments, and converts the outcome. nullopt for any other name.
// Argument errors ("Invalid arguments for start_patch: ...") run no command body;
// the commands that take no arguments accept and ignore any argument value.
[[nodiscard]] std::optional<shell::CommandResult> dispatch_command(const shell::Invocation& call);

} // namespace ostravel::host
