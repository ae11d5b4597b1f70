// The background work of a check and of a patch run, and the relay that turns
// every core event into page events.
//
// Page events (all emitted application-wide; a failed emission is ignored):
//   "patcher-status"        JSON string, one status line
//   "patcher-log"           JSON string, one log line
//   "patcher-event"         the JSON form of one PatcherEvent
//   "patcher-check-result"  channel, file_count, update_bytes, update_count, updates, version
//   "patcher-done"          {ok: true, summary} | {ok: false, paused: true, error: "Paused"}
//                           | {ok: false, paused: false, error: <message>}
#pragma once

#include "launcher_state.hpp"
#include "ostravel/config.hpp"
#include "ostravel/events.hpp"
#include "shell/shell.hpp"

#include <filesystem>

namespace ostravel::host {

inline constexpr std::string_view kStatusEvent = "patcher-status";
inline constexpr std::string_view kLogEvent = "patcher-log";
inline constexpr std::string_view kPatcherEvent = "patcher-event";
inline constexpr std::string_view kCheckResultEvent = "patcher-check-result";
inline constexpr std::string_view kDoneEvent = "patcher-done";

// Body of a check worker: fetches the manifest, runs a normal (non-repair) update
// check and reports the result, or the failure ("Check failed: <chain>" in the log, the
// `failure_status` on the status line), as events. Blocks; worker thread.
void run_check_task(const shell::AppHandle& app, const PatcherConfig& config,
                    const std::filesystem::path& base_dir);

// Body of the patch worker: runs the patch (events relayed), reports the outcome
// with "patcher-done", tells the player by a desktop notification when the window is
// out of sight and the run completed or failed, and clears `running` as its very last
// step. The outcome's log line comes once: "Patch complete.", "Patch failed: <chain>",
// and for a pause the run's own line or, when the run logged nothing after the pause
// request, "Patch paused. Click Resume to continue.". Blocks; worker thread.
void run_patch_task(const shell::AppHandle& app, const std::filesystem::path& base_dir,
                    const PatcherConfig& config, bool repair, const SharedPauseFlag& pause,
                    const SharedLauncherState& state);

// Forwards one core event: its JSON form on "patcher-event", then one derived text
// on "patcher-log" or "patcher-status". Cannot fail. Any thread.
void relay_patcher_event(shell::App& app, const PatcherEvent& event);

// What the status card says when a check or a patch fails with `error`: for the failures a
// player can do something about (found anywhere in the chain of causes, by kind), what
// happened and what to do in one sentence; for any other, `fallback` ("Check failed.",
// "Patch failed."). The log keeps the error's whole chain.
[[nodiscard]] std::string failure_status(const Error& error, std::string_view fallback);

// The status text of a download progress event:
// "Downloading <path> (<percent with one decimal>%)".
[[nodiscard]] std::string progress_status_text(const event::DownloadProgress& progress);

} // namespace ostravel::host
