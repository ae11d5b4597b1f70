// The download engine: one planned entry from the update server into the staging folder.
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/events.hpp"
#include "ostravel/http.hpp"
#include "ostravel/manifest.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostravel {

// The message of the error that ends a paused run.
inline constexpr std::string_view kPatchPaused = "PATCH_PAUSED";

// The error that ends work a pause request stopped ("PATCH_PAUSED", kind
// `ErrorKind::paused`), without the events of `check_pause`.
[[nodiscard]] inline Error paused_error() {
  return Error(ErrorKind::paused, std::string(kPatchPaused));
}

// Asks a running patch to stop at its next pause point. Any thread may call
// every member; stores are sequentially consistent.
class PauseFlag {
public:
  void request() noexcept { m_requested.store(true); }
  void clear() noexcept { m_requested.store(false); }
  [[nodiscard]] bool is_requested() const noexcept { return m_requested.load(); }

private:
  std::atomic<bool> m_requested{false};
};
using SharedPauseFlag = std::shared_ptr<PauseFlag>;

// When `pause` is set: emits Status "Paused." and the pause Log line, then fails
// with "PATCH_PAUSED" (kind `ErrorKind::paused`). Otherwise succeeds silently.
// `pause` may be null.
[[nodiscard]] Result<void> check_pause(const PauseFlag* pause, const EventCallback& on_event);

// True when `error` ended a run because a pause was asked for: the one test the run,
// the launcher and the command-line tool share. Judged by the error's kind, so a
// failure whose message merely mentions "PATCH_PAUSED" is not a pause.
[[nodiscard]] inline bool is_pause(const Error& error) noexcept {
  return error.kind() == ErrorKind::paused;
}

// Where an entry is staged: `staging_dir`/<name>.download, directly in the staging
// folder, the name being 32 hex digits of a SHA-256 of the entry's path, size and
// digest. No two entries share a staged file (two files of one folder that differ only
// in their extension would, by their names), the same entry finds its partial download
// again in the next run, one whose content changed does not take the old part for its
// own, and the name stays short whatever the entry's name.
[[nodiscard]] std::filesystem::path staged_path(const std::filesystem::path& staging_dir,
                                                const ManifestFile& entry);

// Counters of a patch run that downloads read and update.
struct RunCounters {
  std::uint64_t done_bytes = 0;       // manifest sizes of entries downloaded or done before
  std::uint64_t planned_bytes = 0;    // the plan's byte total
  std::uint64_t downloaded_bytes = 0; // network bytes of attempts that completed an entry
  std::uint32_t most_transfers = 0;   // the most requests that were under way at once
};

// How a run downloads: attempts per entry (0 counts as 1) and entries in flight at
// once (0 counts as 1).
struct DownloadLimits {
  std::uint32_t attempts = 3;
  std::uint32_t parallel = 1;
};

// The downloads of one patch run. Entries are queued in manifest order and started in
// that order, up to `parallel` of them in flight at once on one client (the client's
// connections are shared: several streams on one HTTP/2 connection, or one HTTP/1.1
// connection per transfer, kept for later files). Each entry follows the rules of
// `download_file`: its own staged file, resume, attempts and back-off, size and digest.
//
// The transfers happen on the caller's thread while it waits for an entry (`wait`) or
// sends the first requests (`send`): they make progress only then, and events go to
// `on_event` synchronously. Staged files are created, written and closed by the
// queue's own writer thread.
// Progress events stay at most one per 80 ms for the whole run (with one transfer at a
// time: per entry, plus the entry's last byte), report the most recently started entry
// and the run's total, which never goes backwards. The queue, its client, its
// counters, `pause` and `on_event` are used by one thread, and the client, counters
// and pause flag outlive the queue.
class DownloadQueue {
public:
  // Runs on the caller's thread just before an entry's first request (a run announces
  // the entry and prepares its folders); an error ends the run.
  using StartHook = std::function<Result<void>(const ManifestFile&)>;

  DownloadQueue(HttpClient& client, DownloadLimits limits, RunCounters& counters,
                const PauseFlag* pause, const EventCallback& on_event);
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;
  // Stops every transfer; what each has staged stays for the next run.
  ~DownloadQueue();

  // Queues `entry`, to be fetched from `url` into `staged` (a path below the install
  // folder's real path, whose parent folder exists once `on_start` has run). Returns the
  // entry's number in the queue (0, 1, ...).
  std::size_t add(const ManifestFile& entry, std::string url, std::filesystem::path staged,
                  StartHook on_start = {});

  // Starts queued entries while there is room and sends their requests, without
  // waiting for any: called once the first entries are queued, their round trips
  // overlap with queuing the rest. Errors and what follows them as for `wait`.
  [[nodiscard]] Result<void> send();

  // Drives the transfers until entry `id` is staged and verified; entries are waited
  // for in the order they were queued. Meanwhile later entries start as slots free up.
  // Ends with the first entry that fails for good (its error, as `download_file` gives
  // it), a pause ("PATCH_PAUSED", after the Status and Log lines of `check_pause`), or
  // the start hook's error; every other transfer is then stopped with its staged part
  // written, and the queue does no more.
  [[nodiscard]] Result<void> wait(std::size_t id);
  // The same, but gives up at `deadline` (false) with entry `id` not yet proved; the
  // entry can be waited for again.
  [[nodiscard]] Result<bool> wait_until(std::size_t id,
                                        std::chrono::steady_clock::time_point deadline);

private:
  struct Job;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Downloads `entry` from `url` into `staged`, resuming a partial staged file,
// retrying up to `attempts` times (0 counts as 1) with back-off, and verifying size
// and SHA-256. Every byte is hashed as it is written (a resumed file's staged part
// first, once), so verification reads nothing again; only a staged file found complete
// before any request is read to be verified. Writes only `staged`, whose parent folder
// must exist; no component of `staged` may be a symbolic link ("Refusing to follow
// symbolic link: <path>"), so the run passes it below the install folder's real path.
// A pause request is noticed between blocks and while waiting for data; what has
// arrived is written first. A full disk (a write failing with `ErrorKind::disk_full`)
// ends the download after that attempt, without further attempts. Errors:
// "PATCH_PAUSED", "Failed to download <path>" (cause: the last attempt's error, e.g.
// "Transfer too slow: less than 1 KiB in 30 s" or "Cannot write <path>: No space left
// on device"), "SHA256 mismatch for <path>. expected=<x> got=<y>" (the staged file is
// deleted), "Failed to open for sha256: ...".
// Runs on the caller's thread (so does curl); events go to `on_event` synchronously.
[[nodiscard]] Result<void> download_file(HttpClient& client, const ManifestFile& entry,
                                         const std::string& url,
                                         const std::filesystem::path& staged,
                                         std::uint32_t attempts, RunCounters& counters,
                                         const PauseFlag* pause, const EventCallback& on_event);

} // namespace ostravel
