/*
 * Turns the patcher's events, update checks and run results into JSON, and announces a pause. Each
 * event becomes a flat object: `event_kind` supplies "kind" and the visitor adds that type's
 * fields beside it. `done_payload` first sorts a result into completed, paused or failed through
 * `patch_outcome`, then builds the object for that case. `check_pause` links the pause flag to
 * both the event stream and the error path.
 */
#include "ostravel/events.hpp"

#include "base/text.hpp"
#include "ostravel/pause.hpp"

#include <type_traits>
#include <variant>

namespace ostravel {

// The function below tests five kinds and lets the sixth fall through, so a seventh would be
// reported as "Done" if this count were not checked.
static_assert(std::variant_size_v<PatcherEvent> == 6, "every event kind has its name below");
// std::holds_alternative, not std::visit: it cannot throw, even for a valueless variant.
std::string_view event_kind(const PatcherEvent& event) noexcept {
  if (std::holds_alternative<event::Log>(event))
    return "Log";
  if (std::holds_alternative<event::Status>(event))
    return "Status";
  if (std::holds_alternative<event::FileStarted>(event))
    return "FileStarted";
  if (std::holds_alternative<event::DownloadProgress>(event))
    return "DownloadProgress";
  if (std::holds_alternative<event::FileFinished>(event))
    return "FileFinished";
  return "Done";
}

// Unlike `event_kind`, this throws `std::bad_variant_access` for a valueless variant, because
// `std::visit` does.
nlohmann::json to_json(const PatcherEvent& event) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = event_kind(event);
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::Log> || std::is_same_v<T, event::Status>) {
          out["message"] = e.message;
        } else if constexpr (std::is_same_v<T, event::FileStarted>) {
          // A patch run counts from 1 and sends its number of planned updates as the total.
          out["index"] = e.index;
          out["total"] = e.total;
          out["path"] = e.path;
          out["size"] = e.size;
        } else if constexpr (std::is_same_v<T, event::DownloadProgress>) {
          out["path"] = e.path;
          out["downloaded"] = e.downloaded;
          // For a delta download this is the number of bytes to fetch, not the size of the file.
          out["total"] = e.total;
          out["overall_downloaded"] = e.overall_downloaded;
          out["overall_total"] = e.overall_total;
        } else if constexpr (std::is_same_v<T, event::FileFinished>) {
          out["path"] = e.path;
        } else {
          // Stops a new event type from compiling until it gets a branch of its own.
          static_assert(std::is_same_v<T, event::Done>);
          out["ok"] = e.ok;
          out["message"] = e.message;
        }
      },
      event);
  return out;
}

nlohmann::json to_json(const PatchSummary& summary) {
  nlohmann::json json = {
      {"updated_files", summary.updated_files},
      {"downloaded_bytes", summary.downloaded_bytes},
      {"deleted_files", summary.deleted_files},
      {"install_dir", summary.install_dir},
      {"manifest_version", summary.manifest_version},
  };
  // The key is left out at zero, so a reader must take its absence as no reused bytes.
  if (summary.reused_bytes != 0)
    json["reused_bytes"] = summary.reused_bytes;
  return json;
}

nlohmann::json to_json(const FileUpdate& update) {
  return {
      {"path", update.path},
      {"display_name", update.display_name},
      {"size", update.size},
      {"reason", update.reason},
      {"needs_update", update.needs_update},
      {"is_package", update.is_package},
  };
}

nlohmann::json check_result_json(const UpdateCheck& check) {
  // Starting from an array makes an empty check give [] and not null.
  nlohmann::json updates = nlohmann::json::array();
  for (const FileUpdate& update : check.updates)
    updates.push_back(to_json(update));
  return {
      {"version", check.version},           {"channel", check.channel},
      {"file_count", check.file_count},     {"update_count", check.updates.size()},
      {"update_bytes", check.update_bytes}, {"updates", std::move(updates)},
  };
}

PatchOutcome patch_outcome(const Result<PatchSummary>& result) {
  if (result)
    return PatchOutcome::Completed;
  return is_pause(result.error()) ? PatchOutcome::Paused : PatchOutcome::Failed;
}

nlohmann::json done_payload(const Result<PatchSummary>& result) {
  switch (patch_outcome(result)) {
  case PatchOutcome::Completed:
    // Dereferencing is valid here because `Completed` is returned only for a result that holds a
    // value.
    return {{"ok", true}, {"summary", to_json(*result)}};
  case PatchOutcome::Paused:
    return {{"ok", false}, {"paused", true}, {"error", "Paused"}};
  case PatchOutcome::Failed:
    break;
  }
  return {{"ok", false}, {"paused", false}, {"error", result.error().message()}};
}

// Every call made while paused sends both events again, so `PatchRun` tracks in `Stop` whether
// they are still due.
Result<void> check_pause(const PauseFlag* pause, const EventCallback& on_event) {
  if (!is_paused(pause))
    return {};
  on_event(event::Status{"Paused."});
  on_event(event::Log{"Patch paused. Click Resume to continue from the partial download."});
  return fail(paused_error());
}

} // namespace ostravel
