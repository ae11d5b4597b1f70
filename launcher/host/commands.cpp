/*
 * Carries out the page's commands: each call arrives at the dispatcher, which checks its name and
 * arguments, runs one function and turns the outcome into JSON or an error text. Quick work is
 * done in the call itself, while checks and patches go to detached threads. Starting, pausing and
 * closing meet in the shared launcher state: `running`, guarded by `running_mutex`, admits one
 * patch at a time, and the pause flag asks that patch to stop. The patch body has to clear
 * `running` at its end, or later starts are refused and a waiting close never happens.
 */
#include "commands.hpp"

#include "os/platform.hpp"
#include "ostravel/http.hpp"
#include "ostravel/launch.hpp"
#include "ostravel/paths.hpp"
#include "support_log.hpp"
#include "tasks.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace ostravel::host {

namespace {

// A worker that cannot be started leaves the launcher in a state it cannot
// report from; like the shell's own fatal errors this ends the process.
template <class F> void start_detached(F&& body) {
  try {
    // Nothing joins the thread, so `body` must own what it uses: callers capture handles and moved
    // values, not references to their locals.
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "unable to start a worker thread: %s\n", error.what());
    std::abort();
  }
}

shell::CommandResult to_command_result(const Result<void>& result) {
  if (!result)
    return std::unexpected(result.error().message());
  return nlohmann::ordered_json(nullptr);
}

// How often a window closed during a patch looks whether the patch task has ended.
constexpr auto kCloseWaitPoll = std::chrono::milliseconds(20);

std::string argument_error(std::string_view command, std::string_view detail) {
  return "Invalid arguments for " + std::string(command) + ": " + std::string(detail);
}

// The managed LauncherState, or the bridge's error when it was never registered.
std::expected<SharedLauncherState, std::string> managed_state(const shell::Invocation& call) {
  // Two cases count as unmanaged: no such entry, and an entry holding an empty pointer. Callers
  // may therefore dereference the result unchecked.
  const auto* state = call.state.get<SharedLauncherState>();
  if (state == nullptr || *state == nullptr)
    return std::unexpected(std::string("State not managed: LauncherState"));
  return *state;
}

} // namespace

nlohmann::ordered_json to_json(const UiState& state) {
  nlohmann::ordered_json json;
  json["install_dir"] = state.install_dir;
  json["manifest_url"] = state.manifest_url;
  json["game_exe"] = state.game_exe;
  json["running"] = state.running;
  json["game_found"] = state.game_found;
  json["game_running"] = state.game_running;
  return json;
}

UiState get_ui_state(const shell::App& app, LauncherState* state) {
  const auto context = make_patcher_context(app);
  // Filled by position, so these three must stay the first members of UiState in this order; the
  // flags keep their default of false.
  UiState ui{display_path(context.install_dir()), url_for_display(context.manifest_url()),
             context.game_exe()};
  if (const auto exe = context.game_exe_path()) {
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as not found instead of
    // throwing.
    ui.game_found = std::filesystem::is_regular_file(*exe, ec);
    ui.game_running = ui.game_found && os::program_is_running(*exe);
  }
  if (state != nullptr) {
    try {
      const std::lock_guard lock(state->running_mutex);
      ui.running = state->running;
    } catch (const std::system_error&) {
      // The lock could not be taken: reported as not running, since this command cannot fail.
    }
  }
  return ui;
}

void check_updates(const shell::AppHandle& app) {
  auto context = make_patcher_context(*app);
  start_detached([app, config = std::move(context.config), base_dir = std::move(context.base_dir)] {
    run_check_task(app, config, base_dir);
  });
}

Result<void> start_patch(const shell::AppHandle& app, const SharedLauncherState& state, bool repair,
                         const PatchTaskBody& body) {
  {
    // Deferred so that only lock() sits inside the try, while the lock itself lasts to the end of
    // the outer block. The test and the set of `running` thus happen under one hold, and two
    // starts cannot both pass.
    std::unique_lock lock(state->running_mutex, std::defer_lock);
    try {
      lock.lock();
    } catch (const std::system_error&) {
      return fail("Patch state lock failed");
    }
    if (state->running)
      return fail("Patcher is already running");
    state->running = true;
  }
  // Reached only once `running` is claimed: a refused second start leaves the active patch's pause
  // request alone, and a request left from an earlier run does not stop this one.
  state->pause_flag->clear();
  auto pause = state->pause_flag;
  auto context = make_patcher_context(*app);
  // `body` is copied because the reference may name a temporary default argument that is gone
  // before the thread ends. The lambda is mutable so that its captures can be moved on into the
  // call.
  start_detached([body, app, base_dir = std::move(context.base_dir),
                  config = std::move(context.config), repair, pause = std::move(pause),
                  state]() mutable {
    body(app, std::move(base_dir), std::move(config), repair, std::move(pause), state);
  });
  return {};
}

Result<void> pause_patch(const SharedLauncherState& state) {
  std::unique_lock lock(state->running_mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return fail("Patch state lock failed");
  }
  if (!state->running)
    return fail("No patch is currently running");
  // This only raises the flag and returns; the patch is still running until its worker clears
  // `running`.
  state->pause_flag->request();
  return {};
}

Result<void> launch_game_cmd(const shell::App& app) {
  const auto context = make_patcher_context(app);
  // With no executable path this test is skipped, and launch_game decides the outcome.
  if (const auto exe = context.game_exe_path(); exe && os::program_is_running(*exe))
    return fail("The game is already running");
  return launch_game(context.base_dir, context.config);
}

Result<void> open_install_folder_cmd(shell::App& app) {
  const auto context = make_patcher_context(app);
  return app.open_folder(context.install_dir());
}

void close_after_patch(const shell::AppHandle& app, const SharedLauncherState& state,
                       std::function<void()> close) {
  // Any failure here, including a lock that could not be taken, leads to closing at once.
  if (pause_patch(state)) {
    app->emit(kStatusEvent, "Pausing the patch before closing...");
    start_detached([state, close = std::move(close)] {
      for (;;) {
        {
          // The inner block frees the mutex before the sleep; held through it, the lock would keep
          // the worker from clearing `running`.
          const std::lock_guard lock(state->running_mutex);
          if (!state->running)
            break;
        }
        std::this_thread::sleep_for(kCloseWaitPoll);
      }
      close();
    });
    return;
  }
  close();
}

std::optional<shell::CommandResult> dispatch_command(const shell::Invocation& call) {
  const std::string_view name = call.command;
  // A name added here also needs its own branch below, since whatever matches none of them ends in
  // start_dragging.
  const bool known = name == "get_ui_state" || name == "check_updates" || name == "start_patch" ||
                     name == "pause_patch" || name == "launch_game_cmd" ||
                     name == "open_install_folder_cmd" || name == "minimize_window" ||
                     name == "close_window" || name == "start_window_drag" || name == "write_log";
  if (!known)
    return std::nullopt;
  if (name == "get_ui_state") {
    const auto state = managed_state(call);
    return to_json(get_ui_state(*call.app, state ? state->get() : nullptr));
  }
  if (name == "check_updates") {
    check_updates(call.app);
    return nlohmann::ordered_json(nullptr);
  }
  if (name == "start_patch") {
    OSTRAVEL_TRY_ASSIGN(auto state, managed_state(call));
    // Null passes this test and is then reported as a missing key, while a value such as [true] is
    // refused here as not an object.
    if (!call.args.is_null() && !call.args.is_object())
      return std::unexpected(argument_error(name, "arguments must be an object"));
    if (!call.args.is_object() || !call.args.contains("repair"))
      return std::unexpected(argument_error(name, "missing required key repair"));
    const auto& repair = call.args.at("repair");
    if (!repair.is_boolean())
      return std::unexpected(argument_error(name, "repair must be a boolean"));
    return to_command_result(start_patch(call.app, state, repair.get<bool>()));
  }
  if (name == "pause_patch") {
    OSTRAVEL_TRY_ASSIGN(auto state, managed_state(call));
    return to_command_result(pause_patch(state));
  }
  if (name == "write_log") {
    const auto* text =
        call.args.is_object() && call.args.contains("text") ? &call.args.at("text") : nullptr;
    if (text == nullptr || !text->is_string())
      return std::unexpected(argument_error(name, "text must be a string"));
    write_support_log(text->get<std::string>());
    return nlohmann::ordered_json(nullptr);
  }
  if (name == "launch_game_cmd")
    return to_command_result(launch_game_cmd(*call.app));
  if (name == "open_install_folder_cmd")
    return to_command_result(open_install_folder_cmd(*call.app));
  if (name == "minimize_window")
    return to_command_result(call.window.minimize());
  if (name == "close_window")
    return to_command_result(call.window.close());
  return to_command_result(call.window.start_dragging());
}

} // namespace ostravel::host
