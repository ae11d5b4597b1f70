/*
 * Runs the update check and the patch or repair as worker tasks, and turns their events, results
 * and errors into what the page, the support log and the desktop show. Both tasks report through
 * the emit helpers, which swallow exceptions so that a failed delivery cannot stop the work.
 * During a patch run, each patcher event passes through the relay callback and goes out twice, as
 * a JSON record and then as a line of text. Failures split in two: the log gets the whole error
 * chain, the status a sentence for the player. The patch task shares the pause flag and the
 * launcher state with its caller, and clears `running` under the state's mutex as its last step.
 */
#include "tasks.hpp"

#include "ostravel/check.hpp"
#include "ostravel/http.hpp"
#include "ostravel/patch.hpp"
#include "support_log.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

namespace ostravel::host {

namespace {

// Emission never fails the caller: whatever the shell or the JSON writer throws
// is dropped, like a failed delivery.
void emit(shell::App& app, std::string_view name, const nlohmann::json& payload) noexcept {
  try {
    app.emit(name, payload);
  } catch (...) {
  }
}

void emit_text(shell::App& app, std::string_view name, std::string text) noexcept {
  // Must come before the text is moved into the JSON value below. Only log texts reach the support
  // log; status texts do not.
  if (name == kLogEvent)
    write_support_log(text);
  // Building the JSON string can throw before `emit` is entered, so its own handler would not
  // catch that.
  try {
    emit(app, name, nlohmann::json(std::move(text)));
  } catch (...) {
  }
}

struct DerivedText {
  std::string_view event;
  std::string text;
};

DerivedText derived_text(const PatcherEvent& event) {
  return std::visit(
      [](const auto& e) -> DerivedText {
        using E = std::decay_t<decltype(e)>;
        // The branches are chosen at compile time, so an event type added to the variant without a
        // branch here must have a `message` member or the build fails.
        if constexpr (std::is_same_v<E, event::Log>)
          return {kLogEvent, e.message};
        else if constexpr (std::is_same_v<E, event::FileStarted>)
          return {kStatusEvent, "Downloading " + e.path};
        else if constexpr (std::is_same_v<E, event::DownloadProgress>)
          return {kStatusEvent, progress_status_text(e)};
        else if constexpr (std::is_same_v<E, event::FileFinished>)
          return {kStatusEvent, "Finished " + e.path};
        else // Status and Done
          return {kStatusEvent, e.message};
      },
      event);
}

// The sentence for each kind of failure a player can act on.
std::optional<std::string> player_sentence(const Error& error) {
  switch (error.kind()) {
  case ErrorKind::network:
    return "Cannot reach the update server. Check your internet connection, then try again.";
  case ErrorKind::not_genuine:
    return "The update server's data is not genuine and was refused. Try again later.";
  case ErrorKind::older_build:
    return "The update server offers an older build than the one installed, so it was "
           "refused. Try again later.";
  case ErrorKind::disk_full:
    // The error's message must come without a final full stop, because one is added here.
    return error.message() + ". Free some disk space, then try again.";
  case ErrorKind::busy:
    return error.message() + ". Wait until it ends, then try again.";
  case ErrorKind::in_the_way:
    return "Something in the install folder is in the way (" + error.message() +
           "). Move it aside, then try again.";
  case ErrorKind::other:
  case ErrorKind::paused:
  case ErrorKind::other_volume:
    break;
  }
  // No sentence for this link, which lets `failure_status` go on to the error's cause.
  return std::nullopt;
}

constexpr std::string_view kPatchCompleteText = "Patch complete.";

} // namespace

// Walks from the outermost error down its causes, and the first link with a player sentence wins.
// An `other` error caused by a `network` one thus gives the network sentence; `fallback` is used
// only when no link has one.
std::string failure_status(const Error& error, std::string_view fallback) {
  for (const Error* link = &error; link != nullptr; link = link->cause())
    if (auto sentence = player_sentence(*link))
      return *std::move(sentence);
  return std::string(fallback);
}

std::string progress_status_text(const event::DownloadProgress& progress) {
  // A total of zero shows as 0.0 instead of dividing by zero. For example, 512 of 2048 bytes gives
  // 25.0.
  const double percent = progress.total == 0 ? 0.0
                                             : static_cast<double>(progress.downloaded) /
                                                   static_cast<double>(progress.total) * 100.0;
  // std::to_chars, not printf: the shell switches the process to the user's locale,
  // and the page shows its own numbers with a decimal point.
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, percent, std::chars_format::fixed, 1);
  // `to_chars` writes no terminating null, so the end pointer it returns sets the string's length.
  return "Downloading " + progress.path + " (" + std::string(buffer, written.ptr) + "%)";
}

void relay_patcher_event(shell::App& app, const PatcherEvent& event) {
  try {
    nlohmann::json record = to_json(event);
    emit(app, kPatcherEvent, record);
  } catch (...) {
    // A record that cannot be converted is only shown by its derived text.
  }
  // A separate try block, so a failure with the record above does not also cost the player the
  // text.
  try {
    auto derived = derived_text(event);
    emit_text(app, derived.event, std::move(derived.text));
  } catch (...) {
  }
}

void run_check_task(const shell::AppHandle& app, const PatcherConfig& config,
                    const std::filesystem::path& base_dir) {
  emit_text(*app, kStatusEvent, "Downloading manifest...");
  const auto report_failure = [&](const Error& error) {
    emit_text(*app, kLogEvent, "Check failed: " + error.chain());
    emit_text(*app, kStatusEvent, failure_status(error, "Check failed."));
  };
  const auto manifest = fetch_manifest(config);
  if (!manifest)
    return report_failure(manifest.error());
  const auto check = plan_updates(base_dir, config, *manifest, false);
  if (!check)
    return report_failure(check.error());
  const auto update_count = check->updates.size();
  // `check_result_json` runs before `emit` is entered, so an exception from it has to be caught
  // here; the status line below still goes out.
  try {
    emit(*app, kCheckResultEvent, check_result_json(*check));
  } catch (...) {
  }
  emit_text(*app, kStatusEvent, std::to_string(update_count) + " update(s) available.");
}

void run_patch_task(const shell::AppHandle& app, const std::filesystem::path& base_dir,
                    const PatcherConfig& config, bool repair, const SharedPauseFlag& pause,
                    const SharedLauncherState& state) {
  shell::App& target = *app;
  // A run that stops for a pause tells it in its log; the task adds its own line only
  // where the run logged nothing after the request.
  bool run_told_pause = false;
  const EventCallback relay = [&target, &run_told_pause, &pause](const PatcherEvent& event) {
    // Any log event that arrives after the pause request counts, whatever its text says.
    if (std::holds_alternative<event::Log>(event) && pause->is_requested())
      run_told_pause = true;
    // The callback holds references to this function's locals, so it must not be called after the
    // task returns.
    relay_patcher_event(target, event);
  };
  const auto result = run_patch(base_dir, config, pause.get(), relay, repair);
  const PatchOutcome outcome = patch_outcome(result);
  std::string status;
  if (outcome == PatchOutcome::Completed) {
    emit_text(target, kLogEvent, std::string(kPatchCompleteText));
    status = kPatchCompleteText;
  } else if (outcome == PatchOutcome::Paused) {
    if (!run_told_pause)
      emit_text(target, kLogEvent, "Patch paused. Click Resume to continue.");
    status = "Paused.";
  } else {
    emit_text(target, kLogEvent, "Patch failed: " + result.error().chain());
    // This sentence is used twice: as the final status and as the body of the failure
    // notification.
    status = failure_status(result.error(), "Patch failed.");
  }
  try {
    emit(target, kDoneEvent, done_payload(result));
  } catch (...) {
  }
  emit_text(target, kStatusEvent, status);
  // A paused run matches neither branch and sends no notification.
  if (outcome == PatchOutcome::Completed)
    target.notify_if_unseen("Ostravel is ready to play",
                            repair ? "The repair is complete." : "The patch is complete.");
  else if (outcome == PatchOutcome::Failed)
    target.notify_if_unseen(repair ? "The repair did not finish" : "The patch did not finish",
                            status);
  // The last step on every path, after that path's last emission.
  try {
    // Whoever reads `running` as false under this mutex knows that this run has no more events to
    // emit, so a following run's events cannot be mixed with its own.
    const std::lock_guard lock(state->running_mutex);
    state->running = false;
  } catch (const std::system_error&) {
    // The lock could not be taken: `running` stays as it is.
  }
}

} // namespace ostravel::host
