// What the patcher reports: progress events, the patch summary, and their JSON forms.
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/pause.hpp"
#include "ostravel/update_plan.hpp"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace ostravel {

namespace event {
struct Log {
  std::string message;
};
struct Status {
  std::string message;
};
struct FileStarted {
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string path;
  std::uint64_t size = 0;
};
struct DownloadProgress {
  std::string path;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t overall_downloaded = 0;
  std::uint64_t overall_total = 0;
};
struct FileFinished {
  std::string path;
};
struct Done {
  bool ok = false;
  std::string message;
};
} // namespace event

using PatcherEvent = std::variant<event::Log, event::Status, event::FileStarted,
                                  event::DownloadProgress, event::FileFinished, event::Done>;

// Receives every event of a patch run, synchronously, on the thread running it.
using EventCallback = std::function<void(PatcherEvent)>;

// The result of a successful patch run.
struct PatchSummary {
  std::uint64_t updated_files = 0;
  std::uint64_t downloaded_bytes = 0;
  // Bytes of updated files copied from older copies on the disk instead of downloaded
  // (delta downloads); in JSON only when not 0.
  std::uint64_t reused_bytes = 0;
  std::uint64_t deleted_files = 0;
  std::string install_dir;
  std::string manifest_version;
};

// "Log", "Status", "FileStarted", "DownloadProgress", "FileFinished" or "Done".
[[nodiscard]] std::string_view event_kind(const PatcherEvent& event) noexcept;

// JSON forms. nlohmann::json keeps object members sorted by key, so the text
// always lists them in ascending byte order.
[[nodiscard]] nlohmann::json to_json(const PatcherEvent& event);
[[nodiscard]] nlohmann::json to_json(const PatchSummary& summary);
[[nodiscard]] nlohmann::json to_json(const FileUpdate& update);
// The check-result payload: channel, file_count, update_bytes, update_count, updates, version.
[[nodiscard]] nlohmann::json check_result_json(const UpdateCheck& check);

// When `pause` is set: emits Status "Paused." and the pause Log line, then fails with
// "PATCH_PAUSED" (kind `ErrorKind::paused`). Otherwise succeeds silently. `pause` may be
// null. Runs on the caller's thread; events go to `on_event` synchronously.
[[nodiscard]] Result<void> check_pause(const PauseFlag* pause, const EventCallback& on_event);

// How a patch run ended: with a summary, stopped by a pause request (an error of kind
// `ErrorKind::paused`, as `is_pause` judges it; the message alone never makes a pause),
// or with any other error.
enum class PatchOutcome { Completed, Paused, Failed };
[[nodiscard]] PatchOutcome patch_outcome(const Result<PatchSummary>& result);

// What a finished patch run reports to the launcher's page ("patcher-done") and on
// the command line's last JSON line, by outcome:
//   completed  {"ok": true, "summary": <the summary's JSON form>}
//   paused     {"error": "Paused", "ok": false, "paused": true}
//   failed     {"error": <the error's message>, "ok": false, "paused": false}
[[nodiscard]] nlohmann::json done_payload(const Result<PatchSummary>& result);

} // namespace ostravel
