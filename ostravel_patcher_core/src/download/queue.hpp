// The downloads of one patch run: the scheduler's policy, the entries' jobs and the
// writer, driven on the caller's thread.
#pragma once

#include "ostravel/download.hpp"
#include "ostravel/error.hpp"
#include "ostravel/events.hpp"
#include "ostravel/http.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/pause.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostravel {

// Entries are queued in manifest order and started in that order, up to `parallel` of
// them in flight at once on one client (the client's connections are shared: several
// streams on one HTTP/2 connection, or one HTTP/1.1 connection per transfer, kept for
// later files). Once a response comes over HTTP/2, entries of at most `kWideEntrySize`
// bytes fill the client's wider width (`multiplexed_width`) beyond those places, until a
// response comes over HTTP/1.1 again. Each entry follows the rules of `download_file`: its own
// staged file, resume, attempts and back-off, size and digest.
//
// The transfers happen on the caller's thread while it waits for an entry (`wait`) or
// sends the first requests (`send`): they make progress only then, and events go to
// `on_event` synchronously. Staged files are created, written and closed by the queue's
// own writer thread. Progress events stay at most one per 80 ms for the whole run (with
// one transfer at a time: per entry, plus the entry's last byte), report the entry the
// scheduler names and the run's total, which never goes backwards. The queue, its client,
// its counters, `pause` and `on_event` are used by one thread, and the client, counters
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
  // The same with the entry's URL at each of the run's sources (`DownloadLimits::sources`
  // of them, in the order they are tried). An attempt that fails because of its source
  // (it could not be reached, answered with an error, was too slow, or sent bytes of the
  // wrong length or digest) makes the next attempt ask the next source, resuming what is
  // staged; a source that keeps failing is left out for the rest of the run; the entry's
  // final error names each source's last failure.
  std::size_t add(const ManifestFile& entry, std::vector<std::string> urls,
                  std::filesystem::path staged, StartHook on_start = {});

  // Entry `id` was staged whole and proved before the queue (a delta download put it
  // together and checked its size and SHA-256): its staged file is not read again, and
  // progress and `done_bytes` count nothing more for it.
  void already_proved(std::size_t id);

  // Starts queued entries while there is room and sends their requests, without waiting
  // for any: called once the first entries are queued, their round trips overlap with
  // queuing the rest. Errors and what follows them as for `wait`.
  [[nodiscard]] Result<void> send();

  // Drives the transfers until entry `id` is staged and verified; entries are waited for
  // in the order they were queued. Meanwhile later entries start as places free up. Ends
  // with the first entry that fails for good (its error, as `download_file` gives it), a
  // pause ("PATCH_PAUSED", after the Status and Log lines of `check_pause`), or the start
  // hook's error; every other transfer is then stopped with its staged part written, and
  // the queue does no more.
  [[nodiscard]] Result<void> wait(std::size_t id);
  // The same, but gives up at `deadline` (false) with entry `id` not yet proved; the
  // entry can be waited for again.
  [[nodiscard]] Result<bool> wait_until(std::size_t id,
                                        std::chrono::steady_clock::time_point deadline);

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

} // namespace ostravel
