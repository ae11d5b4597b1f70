/*
 * Decides which download job runs next, purely from recorded states and the times passed in. A job
 * goes from `add` through `start`, `body_arrived` and `proved` to `hand_over`; `attempt_failed`
 * turns it aside into a wait, which `due` ends with a new attempt or with giving up. All these
 * steps change the state through `move`, which also updates the count of places taken and the list
 * of live jobs that the queries read. A caller asks `next_to_start` before `start`, and `due`
 * before `begin_attempt`, because neither step checks for a free place itself.
 */
#include "download/scheduler.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <ranges>

namespace ostravel::download {
namespace {

// The edges of a job's life: `to` may follow `from`.
bool is_edge(JobState from, JobState to) noexcept {
  using S = JobState;
  const auto one_of = [to](std::initializer_list<JobState> states) {
    return std::ranges::find(states, to) != states.end();
  };
  // A job that waits after a failed write keeps what it had: `writing` leads only to the waiting
  // states with a place, `writing_unplaced` only to those without. Otherwise a wait could take a
  // place nobody granted.
  switch (from) {
  case S::queued:
    return to == S::transferring;
  case S::transferring:
    return one_of(
        {S::writing, S::writing_unplaced, S::verified, S::failed, S::backing_off, S::failing});
  case S::writing:
    return one_of({S::verified, S::failed, S::backing_off, S::failing});
  case S::writing_unplaced:
    return one_of({S::verified, S::failed, S::backing_off_unplaced, S::failing_unplaced});
  case S::backing_off:
  case S::backing_off_unplaced:
    return to == S::transferring;
  case S::failing:
  case S::failing_unplaced:
    return to == S::failed;
  case S::verified:
    return to == S::handed_over;
  case S::failed:
  case S::handed_over:
    return false;
  }
  return false;
}

bool is_backing_off(JobState state) noexcept {
  return state == JobState::backing_off || state == JobState::backing_off_unplaced;
}

bool is_failing(JobState state) noexcept {
  return state == JobState::failing || state == JobState::failing_unplaced;
}

} // namespace

bool holds_place(JobState state) noexcept {
  switch (state) {
  case JobState::transferring:
  case JobState::writing:
  case JobState::backing_off:
  case JobState::failing:
    return true;
  default:
    return false;
  }
}

const char* state_name(JobState state) noexcept {
  switch (state) {
  case JobState::queued:
    return "queued";
  case JobState::transferring:
    return "transferring";
  case JobState::writing:
    return "writing";
  case JobState::writing_unplaced:
    return "writing_unplaced";
  case JobState::backing_off:
    return "backing_off";
  case JobState::backing_off_unplaced:
    return "backing_off_unplaced";
  case JobState::failing:
    return "failing";
  case JobState::failing_unplaced:
    return "failing_unplaced";
  case JobState::verified:
    return "verified";
  case JobState::failed:
    return "failed";
  case JobState::handed_over:
    return "handed_over";
  }
  return "unknown";
}

// `m_places` is initialized from `m_parallel`, so `m_parallel` has to stay declared before it.
Scheduler::Scheduler(std::uint32_t parallel, std::uint32_t attempts)
    : m_parallel(std::max<std::uint32_t>(parallel, 1)), m_places(m_parallel),
      m_attempts(std::max<std::uint32_t>(attempts, 1)) {}

JobId Scheduler::add(std::string staged_key, std::uint64_t size) {
  m_jobs.push_back({.staged_key = std::move(staged_key), .size = size});
  return m_jobs.size() - 1;
}

void Scheduler::set_places(std::uint32_t places) noexcept {
  if (!one_at_a_time()) // one file after another stays so
    m_places = std::max(places, m_parallel);
}

bool Scheduler::is_live(JobState state) const noexcept {
  return state != JobState::queued && state != JobState::failed && state != JobState::handed_over;
}

void Scheduler::move(JobId id, JobState to) {
  Job& job = m_jobs.at(id);
  const JobState from = job.state;
  if (!is_edge(from, to)) {
    // A broken edge is a fault of the queue, not of the server or the disk: going on
    // would count places wrongly, so the process stops here.
    std::fprintf(stderr, "download job %zu: no edge from %s to %s\n", id, state_name(from),
                 state_name(to));
    std::abort();
  }
  job.state = to;
  // The old state's place is subtracted before the new one's is added: `writing` to `backing_off`
  // leaves the count as it was, `transferring` to `writing_unplaced` takes 3 to 2. The unsigned
  // count cannot wrap, because a job in a placed state was counted when it entered it.
  m_in_flight = m_in_flight - (holds_place(from) ? 1U : 0U) + (holds_place(to) ? 1U : 0U);
  // A verified job holds no place but stays live, so `next_to_start` can still see it until it is
  // handed over.
  if (is_live(from) && !is_live(to))
    std::erase(m_live, id);
  else if (!is_live(from) && is_live(to))
    m_live.push_back(id); // started in queue order, so the list stays in it
}

std::optional<JobId> Scheduler::next_to_start(Clock::time_point now, bool paused) const {
  // The bounds test must come before the key lookup, which reads `m_jobs[m_next]`. Only that one
  // job is considered, so a blocked job also holds back those queued behind it.
  if (m_failed || paused || m_in_flight >= m_places || m_next >= m_jobs.size() ||
      m_keys_in_use.contains(m_jobs[m_next].staged_key))
    return std::nullopt;
  // With 4 own places widened to 8 and 4 taken, a job of 200 KiB may start, while one of 300 KiB
  // or of unknown size waits until fewer than 4 are taken.
  if (const std::uint64_t size = m_jobs[m_next].size;
      m_in_flight >= m_parallel && (size == 0 || size > kWideEntrySize))
    return std::nullopt; // a large body waits for one of the run's own places
  for (const JobId id : m_live) {
    const Job& job = m_jobs[id];
    if (job.state == JobState::backing_off_unplaced && job.retry_at <= now)
      return std::nullopt; // it takes the next free place
    if (one_at_a_time() && job.state == JobState::verified)
      return std::nullopt; // one file after another: the next waits until this is installed
  }
  return m_next;
}

void Scheduler::start(JobId id) {
  Job& job = m_jobs.at(id);
  m_keys_in_use.insert(job.staged_key);
  m_next = std::max(m_next, id + 1);
  m_latest = id;
  job.attempt = 1;
  move(id, JobState::transferring);
}

void Scheduler::begin_attempt(JobId id) {
  ++m_jobs.at(id).attempt;
  move(id, JobState::transferring);
}

// The arriving body is still `transferring` here and does not count itself: with 4 places it gives
// its place away while 3 others are being written, and keeps it when 4 are.
bool Scheduler::keeps_place_while_writing() const noexcept {
  std::uint32_t writing = 0;
  for (const JobId id : m_live)
    if (const JobState state = m_jobs[id].state;
        state == JobState::writing || state == JobState::writing_unplaced)
      ++writing;
  return one_at_a_time() || writing >= m_places;
}

void Scheduler::body_arrived(JobId id) {
  move(id, keeps_place_while_writing() ? JobState::writing : JobState::writing_unplaced);
}

void Scheduler::proved(JobId id) {
  move(id, JobState::verified);
}

AfterFailure Scheduler::attempt_failed(JobId id, Clock::time_point now, bool disk_full,
                                       bool elsewhere) {
  if (disk_full) {
    give_up(id);
    return AfterFailure::give_up;
  }
  Job& job = m_jobs.at(id);
  // Read before the state changes, so the wait keeps the place if the job had one. With 3 attempts
  // the waits are 500, 1000 and 1500 ms, the third ending in failure. With `elsewhere` the first
  // two are due at once, yet still pass through a backing-off state.
  const bool placed = holds_place(job.state);
  const bool last = job.attempt >= m_attempts;
  // The back-off follows the last attempt too, before the entry fails for good.
  job.retry_at = elsewhere && !last ? now : now + job.attempt * kBackOff;
  if (last)
    move(id, placed ? JobState::failing : JobState::failing_unplaced);
  else
    move(id, placed ? JobState::backing_off : JobState::backing_off_unplaced);
  return last ? AfterFailure::last : AfterFailure::retry;
}

void Scheduler::give_up(JobId id) {
  move(id, JobState::failed);
  // Later failures do not replace the first. The staged key is not released, which holds nothing
  // up, since no job starts after a failure.
  if (!m_failed)
    m_failed = id;
}

void Scheduler::hand_over(JobId id) {
  move(id, JobState::handed_over);
  m_keys_in_use.erase(m_jobs[id].staged_key);
}

std::optional<DueAction> Scheduler::due(JobId id, Clock::time_point now) const {
  const Job& job = m_jobs.at(id);
  // `retry_at` keeps its old value once a wait is over, so a time in the past proves nothing until
  // the state is checked too.
  if (job.retry_at > now)
    return std::nullopt;
  if (is_failing(job.state))
    return DueAction::give_up;
  if (job.state == JobState::backing_off ||
      (job.state == JobState::backing_off_unplaced && m_in_flight < m_places))
    return DueAction::attempt;
  return std::nullopt;
}

std::optional<Clock::time_point> Scheduler::next_deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const JobId id : m_live) {
    const Job& job = m_jobs[id];
    // The same conditions as in `due`, and the two must change together. An unplaced job without a
    // free place is left out: its time may already have passed, and it would yield a deadline at
    // which `due` has nothing to do.
    const bool may_act = is_failing(job.state) || job.state == JobState::backing_off ||
                         (job.state == JobState::backing_off_unplaced && m_in_flight < m_places);
    if (may_act && (!earliest || job.retry_at < *earliest))
      earliest = job.retry_at;
  }
  return earliest;
}

std::optional<JobId> Scheduler::progress_subject() const {
  // The live list is in starting order, so walking it backwards finds the newest job first; those
  // being written or already proved are passed over.
  for (const JobId id : std::views::reverse(m_live))
    if (const JobState state = m_jobs[id].state;
        state == JobState::transferring || is_backing_off(state) || is_failing(state))
      return id;
  return latest();
}

std::optional<JobId> Scheduler::latest() const {
  if (!m_latest || m_jobs[*m_latest].state == JobState::handed_over)
    return std::nullopt;
  return m_latest;
}

} // namespace ostravel::download
