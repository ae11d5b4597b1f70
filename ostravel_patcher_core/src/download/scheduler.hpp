// The policy of a run's downloads, with no I/O and no clock of its own: which entry
// starts next, who holds the run's places (slots), when a failed attempt is tried again,
// whether a body being written keeps its place, and which entry progress names.
//
// The queue tells the scheduler what happened (an attempt began, a body arrived, a write
// or a request failed, time passed) and asks it what to do next. Every change of a job's
// state goes through one checked transition (`move`); the places a job holds follow from
// its state alone. Used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostravel::download {

using Clock = std::chrono::steady_clock;
using JobId = std::size_t;

// Back-off unit after a failed attempt: k units after attempt k.
inline constexpr std::chrono::milliseconds kBackOff{500};
// The places beyond the run's own (see `Scheduler::set_places`) go to entries of at most
// this many bytes: a transfer holds up to two blocks once its body begins, a small body
// touches no more of them than its size, so the extra width costs little memory.
inline constexpr std::uint64_t kWideEntrySize = 256 * 1024;

// Where one queued entry stands. "Placed" states hold one of the run's places.
enum class JobState : std::uint8_t {
  queued,               // not started
  transferring,         // placed: a request or its response is under way
  writing,              // placed: the whole body arrived; its last block is being written
  writing_unplaced,     // the same, with its place given to the next request
  backing_off,          // placed: waits for its next attempt
  backing_off_unplaced, // waits for its next attempt and then for a free place
  failing,              // placed: the last attempt failed; fails for good after the back-off
  failing_unplaced,     // the same, without a place
  verified,             // staged and proved
  failed,               // failed for good
  handed_over,          // the caller took it
};

// True when a job in `state` holds one of the run's places.
[[nodiscard]] bool holds_place(JobState state) noexcept;
// The name of `state`, for messages.
[[nodiscard]] const char* state_name(JobState state) noexcept;

// What follows a failed attempt.
enum class AfterFailure : std::uint8_t {
  retry,   // another attempt after the back-off
  last,    // none left: the entry fails for good after the back-off
  give_up, // the entry fails for good now (a full disk)
};

// What a job whose back-off ended does now.
enum class DueAction : std::uint8_t {
  attempt, // begins its next attempt (it holds a place again: see `begin_attempt`)
  give_up, // fails for good
};

class Scheduler {
public:
  // `parallel` places (0 counts as 1) and `attempts` per entry (0 counts as 1).
  Scheduler(std::uint32_t parallel, std::uint32_t attempts);

  // Queues an entry of `size` bytes (0: not known) staged under `staged_key` (two entries
  // with one key never run at once). Returns its id (0, 1, ...).
  JobId add(std::string staged_key, std::uint64_t size = 0);

  // The run's places from now on: `places`, never fewer than the constructor's count (one
  // place stays one: one file after another). The
  // places beyond that count take only entries of at most `kWideEntrySize` bytes (known);
  // a larger entry next in line waits until one of the first places is free. Fewer places
  // than are taken start nothing until enough are given back.
  void set_places(std::uint32_t places) noexcept;
  [[nodiscard]] std::uint32_t places() const noexcept { return m_places; }

  [[nodiscard]] JobState state(JobId id) const { return m_jobs.at(id).state; }
  // The number of the attempt under way or last made (1 for the first).
  [[nodiscard]] std::uint32_t attempt(JobId id) const { return m_jobs.at(id).attempt; }
  [[nodiscard]] std::uint32_t attempts() const noexcept { return m_attempts; }
  [[nodiscard]] bool one_at_a_time() const noexcept { return m_parallel == 1; }
  [[nodiscard]] std::uint32_t places_taken() const noexcept { return m_in_flight; }
  // The first entry that failed for good, if any: the run then starts nothing more.
  [[nodiscard]] std::optional<JobId> first_failure() const noexcept { return m_failed; }
  // Entries started and not yet handed over (the jobs whose state can change).
  [[nodiscard]] const std::vector<JobId>& live() const noexcept { return m_live; }

  // The entry to start now, if one may: none after a failure or a pause, while every
  // place is taken (or only places beyond the run's own are free and the entry is not
  // small), while an entry with the same staged key runs, while an entry whose
  // back-off ended waits for a place (it goes first), and, one at a time, while a proved
  // entry waits to be handed over.
  [[nodiscard]] std::optional<JobId> next_to_start(Clock::time_point now, bool paused) const;
  // The entry's first attempt begins (it takes a place).
  void start(JobId id);
  // The attempt of an entry whose back-off ended begins again (see `due`).
  void begin_attempt(JobId id);
  // Whether a body that arrives now keeps its place while its last block is written: one
  // at a time it does, and side by side once as many bodies as there are places wait for
  // the writer (which bounds the blocks they hold); otherwise its place goes to the next
  // request.
  [[nodiscard]] bool keeps_place_while_writing() const noexcept;
  // The whole body has arrived and its last block went to the writer.
  void body_arrived(JobId id);
  // The staged file is proved.
  void proved(JobId id);
  // An attempt failed at `now`; `disk_full` ends the entry at once. The next attempt
  // waits k x 500 ms after attempt k, unless `elsewhere` (it asks another server, which
  // needs no time to recover) and it is not the last.
  AfterFailure attempt_failed(JobId id, Clock::time_point now, bool disk_full,
                              bool elsewhere = false);
  // The entry fails for good (an error no attempt can mend).
  void give_up(JobId id);
  // The caller took the proved entry.
  void hand_over(JobId id);

  // What the entry does at `now` if its back-off has ended and it may act: a failing one
  // gives up; one waiting for its next attempt begins it if it holds its place or a place
  // is free.
  [[nodiscard]] std::optional<DueAction> due(JobId id, Clock::time_point now) const;
  // The earliest moment at which `due` may have something, if any.
  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;
  // The entry progress names: the most recently started one still being fetched (or
  // waiting to be tried again), else the most recently started one; none once that was
  // handed over.
  [[nodiscard]] std::optional<JobId> progress_subject() const;
  // The most recently started entry, if it was not handed over.
  [[nodiscard]] std::optional<JobId> latest() const;

private:
  struct Job {
    std::string staged_key;
    std::uint64_t size = 0;
    JobState state = JobState::queued;
    std::uint32_t attempt = 0;
    Clock::time_point retry_at{};
  };

  // The one way a job's state changes: refuses (terminates) an edge the life of a job
  // does not have, and keeps the places and the live list in step.
  void move(JobId id, JobState to);
  [[nodiscard]] bool is_live(JobState state) const noexcept;

  std::uint32_t m_parallel; // the run's own places
  std::uint32_t m_places;   // the places now (at least `m_parallel`)
  std::uint32_t m_attempts;
  std::vector<Job> m_jobs;
  std::vector<JobId> m_live; // in queue order
  std::set<std::string> m_keys_in_use;
  JobId m_next = 0; // the first entry not started
  std::uint32_t m_in_flight = 0;
  std::optional<JobId> m_failed;
  std::optional<JobId> m_latest; // the most recently started entry
};

} // namespace ostravel::download
