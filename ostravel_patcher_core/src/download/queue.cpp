#include "download/queue.hpp"

#include "download/block_writer.hpp"
#include "download/job.hpp"
#include "download/scheduler.hpp"
#include "download/sources.hpp"
#include "net/client.hpp"
#include "ostravel/pause.hpp"
#include "ostravel/units.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace ostravel {
namespace {

using namespace std::chrono_literals;
using download::Clock;
using download::Job;
using download::JobId;
using download::JobState;

// Least time between two progress events of a run.
constexpr auto kProgressInterval = 80ms;
// The longest wait for network activity before pause requests, the pace rules and
// retries are looked at again.
constexpr auto kDriveSlice = 20ms;
// How long `send` waits for new connections to open.
constexpr auto kConnectWait = 1ms;

std::chrono::milliseconds until(Clock::time_point then, Clock::time_point now) {
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(then - now, Clock::duration{}));
}

bool is_writing(JobState state) noexcept {
  return state == JobState::writing || state == JobState::writing_unplaced;
}

} // namespace

struct DownloadQueue::Impl {
  Impl(HttpClient& http, DownloadLimits limits, RunCounters& run, const PauseFlag* flag,
       const EventCallback& callback)
      : client(http), counters(run), pause(flag), on_event(callback),
        sources(std::max<std::uint32_t>(limits.sources, 1)),
        scheduler(limits.parallel, std::max<std::uint32_t>(limits.attempts, 1) +
                                       static_cast<std::uint32_t>(sources.count() - 1)) {}

  HttpClient& client;
  RunCounters& counters;
  const PauseFlag* pause;
  const EventCallback on_event;
  download::Sources sources;
  download::Scheduler scheduler;
  download::BlockPool pool;
  std::vector<std::unique_ptr<Job>> jobs; // null once handed over
  std::vector<StartHook> hooks;
  // The last attempt's error of an entry that is failing, then the entry's final error.
  std::vector<std::optional<Error>> errors;
  // The source each entry's next attempt asks (none before its first).
  std::vector<std::optional<std::size_t>> next_source;
  // Entries staged and proved before the queue (see `already_proved`).
  std::vector<bool> proved_before;
  bool stopped = false;
  bool unsent = false; // a request was launched since the client was last driven
  std::optional<Clock::time_point> last_drive;
  Clock::time_point last_progress{};
  std::uint64_t overall_reported = 0;
  // Last: destroyed (its thread joined, its tasks done) before the jobs whose blocks it
  // writes. A finished block wakes the client's wait for network activity.
  download::BlockWriter writer{[&client = client] { net::transport(client).wake(); }};

  [[nodiscard]] bool paused() const { return is_paused(pause); }
  void log(std::string message) const { on_event(event::Log{std::move(message)}); }

  [[nodiscard]] Result<bool> wait(JobId id, std::optional<Clock::time_point> deadline);
  [[nodiscard]] Result<void> send();
  [[nodiscard]] Result<bool> start_next();
  [[nodiscard]] Result<void> hand_over(JobId id);
  [[nodiscard]] Result<void> drive_round(std::optional<Clock::time_point> deadline);
  void discount_idle();
  void tend(Clock::time_point now);
  void begin_attempt(JobId id);
  void launched();
  void transfer_ended(JobId id);
  void written(JobId id);
  void attempt_failed(JobId id, Error error);
  void give_up(JobId id, Error error);
  void stop();

  [[nodiscard]] std::uint64_t overall() const;
  void emit_progress(const Job& job);
  void report_progress(Clock::time_point now);
  void report_entry_progress();
};

Result<bool> DownloadQueue::Impl::wait(JobId id, std::optional<Clock::time_point> deadline) {
  if (id >= jobs.size() || !jobs[id])
    return fail("The entry was already handed over");
  // The writer wakes the client when it has written this entry; other entries wait until
  // the client wakes anyway.
  writer.await(&jobs[id]->writer_slot());
  discount_idle();
  while (true) {
    if (stopped)
      return fail("The downloads were stopped");
    // A free place takes the next entry before the caller goes off to install.
    OSTRAVEL_TRY_ASSIGN(const bool started, start_next());
    if (started)
      continue; // a job may settle at once (complete on disk, or a request that failed)
    if (scheduler.state(id) == JobState::verified) {
      OSTRAVEL_TRY(hand_over(id));
      return true;
    }
    if (const auto failed = scheduler.first_failure()) {
      stop();
      return fail(errors[*failed].value_or(Error("The download failed")));
    }
    if (paused()) {
      stop();
      OSTRAVEL_TRY(check_pause(pause, on_event));
    }
    if (is_writing(scheduler.state(id)) && writer.idle(jobs[id]->writer_slot())) {
      written(id);
      continue;
    }
    if (deadline && Clock::now() >= *deadline) {
      last_drive = Clock::now();
      return false;
    }
    OSTRAVEL_TRY(drive_round(deadline));
    const auto now = Clock::now();
    last_drive = now;
    report_progress(now);
    tend(now);
  }
}

// A stop follows any failure here: the queue does no more.
Result<bool> DownloadQueue::Impl::start_next() {
  const auto next = scheduler.next_to_start(Clock::now(), paused());
  if (!next)
    return false;
  scheduler.start(*next);
  if (hooks[*next]) {
    if (auto ready = hooks[*next](jobs[*next]->entry()); !ready) {
      stop();
      return fail(std::move(ready).error());
    }
  }
  begin_attempt(*next);
  return true;
}

Result<void> DownloadQueue::Impl::hand_over(JobId id) {
  // The requests of the entries just started go out before the caller installs, so that
  // their round trips run meanwhile.
  if (std::exchange(unsent, false)) {
    if (auto driven = net::transport(client).drive(0ms); !driven) {
      stop();
      return driven;
    }
  }
  writer.await(nullptr);
  scheduler.hand_over(id);
  if (!proved_before[id])
    counters.done_bytes = saturating_add(counters.done_bytes, jobs[id]->entry().size);
  jobs[id].reset(); // what an entry held is freed as the run goes, not all at its end
  last_drive = Clock::now();
  return {};
}

// Waits for what comes first: network activity, the writer, a retry that falls due, the
// caller's deadline, or the end of one slice (pause requests and the pace rules are
// looked at between slices).
Result<void> DownloadQueue::Impl::drive_round(std::optional<Clock::time_point> deadline) {
  const auto now = Clock::now();
  auto slice = std::chrono::milliseconds(kDriveSlice);
  if (deadline)
    slice = std::min(slice, until(*deadline, now));
  if (const auto due = scheduler.next_deadline())
    slice = std::min(slice, until(*due, now));
  bool transferring = false;
  Job* writing = nullptr;
  for (const JobId id : scheduler.live()) {
    const JobState state = scheduler.state(id);
    if (state == JobState::transferring) {
      transferring = true;
      // A transfer that ended in a round without this pass (the one that sends requests
      // before the caller installs) is seen to before any wait.
      if (jobs[id]->transfer_done())
        slice = 0ms;
    } else if (is_writing(state) && writing == nullptr) {
      writing = jobs[id].get();
    }
  }
  if (transferring) {
    unsent = false;
    if (auto driven = net::transport(client).drive(slice, false); !driven) {
      stop();
      return driven;
    }
  } else if (writing != nullptr) {
    writer.wait_idle(writing->writer_slot()); // nothing else to do meanwhile
  } else {
    std::this_thread::sleep_for(slice);
  }
  return {};
}

void DownloadQueue::Impl::discount_idle() {
  if (!last_drive)
    return;
  // The caller was busy (installing): that time does not count against the servers.
  const auto idle = Clock::now() - *last_drive;
  for (const JobId id : scheduler.live())
    jobs[id]->discount(idle);
}

// Acts on what the last round brought, entry by entry in queue order, until one fails for
// good.
void DownloadQueue::Impl::tend(Clock::time_point now) {
  const std::vector<JobId> live = scheduler.live(); // changes as the entries move on
  for (const JobId id : live) {
    if (scheduler.first_failure())
      return;
    Job& job = *jobs[id];
    const JobState state = scheduler.state(id);
    if (const auto due = scheduler.due(id, now)) {
      if (*due == download::DueAction::give_up) {
        give_up(id, errors[id].value_or(Error("The download failed")));
      } else {
        scheduler.begin_attempt(id);
        begin_attempt(id);
      }
    } else if (is_writing(state)) {
      if (writer.idle(job.writer_slot()))
        written(id);
    } else if (state == JobState::transferring) {
      if (job.transfer_done())
        transfer_ended(id);
      else if (auto paced = job.keep_pace(now); !paced)
        attempt_failed(id, std::move(paced).error());
    }
  }
}

void DownloadQueue::Impl::begin_attempt(JobId id) {
  Job& job = *jobs[id];
  std::size_t source = next_source[id].value_or(sources.first());
  if (sources.left_out(source))
    source = sources.after(source);
  auto begun = job.begin(source);
  if (!begun)
    return attempt_failed(id, std::move(begun).error());
  if (*begun == Job::Begun::requested)
    return launched();
  // Complete on disk before any request: read once to verify, unless the run has just
  // proved it.
  if (scheduler.one_at_a_time())
    emit_progress(job);
  if (auto proved = proved_before[id] ? Result<void>{} : job.prove_staged(); !proved)
    return give_up(id, std::move(proved).error());
  job.abandon();
  scheduler.proved(id);
}

void DownloadQueue::Impl::launched() {
  unsent = true;
  std::uint32_t under_way = 0;
  for (const JobId id : scheduler.live())
    if (jobs[id]->has_transfer())
      ++under_way;
  counters.most_transfers = std::max(counters.most_transfers, under_way);
}

void DownloadQueue::Impl::transfer_ended(JobId id) {
  Job& job = *jobs[id];
  // Over HTTP/2 one connection carries many transfers: more run at once there.
  if (const auto multiplexed = job.multiplexed())
    scheduler.set_places(*multiplexed ? net::transport(client).multiplexed_width() : 0);
  auto ended = job.end_transfer();
  if (!ended)
    return attempt_failed(id, std::move(ended).error());
  if (*ended == Job::Ended::restarted)
    return launched();
  // The last block is written while other transfers go on; `written` follows.
  const bool keeps_place = scheduler.keeps_place_while_writing();
  if (auto finished = job.finish(keeps_place); !finished)
    return attempt_failed(id, std::move(finished).error());
  scheduler.body_arrived(id);
}

void DownloadQueue::Impl::written(JobId id) {
  Job& job = *jobs[id];
  if (auto done = job.written(); !done)
    return attempt_failed(id, std::move(done).error());
  counters.downloaded_bytes = saturating_add(counters.downloaded_bytes, job.received());
  if (auto proved = job.prove_body(); !proved) {
    // Another source may have the right bytes; with one, the next run would fail alike.
    if (sources.count() > 1)
      return attempt_failed(id, std::move(proved).error());
    return give_up(id, std::move(proved).error());
  }
  sources.succeeded(job.source());
  job.abandon();
  scheduler.proved(id);
}

void DownloadQueue::Impl::attempt_failed(JobId id, Error error) {
  Job& job = *jobs[id];
  job.abandon();
  log("Download attempt " + std::to_string(scheduler.attempt(id)) + "/" +
      std::to_string(scheduler.attempts()) + " failed for " + job.label() + ": " + error.message());
  // A full disk stays full: the run ends now, with what it staged kept for later.
  const bool disk_full = error.kind() == ErrorKind::disk_full;
  next_source[id] = job.source();
  if (sources.count() > 1 && !job.failed_locally()) {
    job.note_failure(error.message());
    sources.failed(job.source());
    next_source[id] = sources.after(job.source());
    error = Error::wrap("Last failure of each server: " + job.failures_text(), std::move(error));
  }
  Error failure = Error::wrap("Failed to download " + job.entry().path, std::move(error));
  const bool elsewhere = next_source[id] != job.source();
  if (scheduler.attempt_failed(id, Clock::now(), disk_full, elsewhere) !=
      download::AfterFailure::retry)
    errors[id] = std::move(failure);
}

void DownloadQueue::Impl::give_up(JobId id, Error error) {
  jobs[id]->abandon();
  errors[id] = std::move(error);
  scheduler.give_up(id);
}

void DownloadQueue::Impl::stop() {
  for (const JobId id : scheduler.live())
    jobs[id]->abandon();
  stopped = true;
}

std::uint64_t DownloadQueue::Impl::overall() const {
  std::uint64_t total = counters.done_bytes;
  for (const JobId id : scheduler.live())
    if (!proved_before[id])
      total = saturating_add(total, jobs[id]->got());
  return total;
}

void DownloadQueue::Impl::emit_progress(const Job& job) {
  overall_reported = std::max(overall_reported, overall());
  on_event(event::DownloadProgress{job.label(), job.got(), job.entry().size, overall_reported,
                                   counters.planned_bytes});
}

// For the run: every 80 ms while bytes arrive, and the run's last byte, about the entry the
// scheduler names.
void DownloadQueue::Impl::report_progress(Clock::time_point now) {
  if (scheduler.one_at_a_time())
    return report_entry_progress();
  const std::uint64_t total = overall();
  if (total <= overall_reported)
    return;
  const bool all_arrived = counters.planned_bytes != 0 && total >= counters.planned_bytes;
  if (now - last_progress < kProgressInterval && !all_arrived)
    return;
  const auto subject = scheduler.progress_subject();
  if (!subject)
    return;
  emit_progress(*jobs[*subject]);
  last_progress = Clock::now();
}

// One transfer at a time: every 80 ms while bytes arrive, and the entry's last byte.
void DownloadQueue::Impl::report_entry_progress() {
  const auto latest = scheduler.latest();
  if (!latest || scheduler.state(*latest) != JobState::transferring)
    return;
  Job& job = *jobs[*latest];
  if (job.got() == job.reported)
    return;
  if (Clock::now() - job.last_progress < kProgressInterval && job.got() != job.entry().size)
    return;
  job.reported = job.got();
  emit_progress(job);
  // Measured once the report is out, so that no two reach anyone closer together.
  job.last_progress = Clock::now();
}

Result<void> DownloadQueue::Impl::send() {
  if (stopped)
    return fail("The downloads were stopped");
  while (true) {
    OSTRAVEL_TRY_ASSIGN(const bool started, start_next());
    if (!started)
      break;
  }
  // A moment's wait lets a connection on a near network open, so that its request goes
  // out now rather than once the caller drives the queue again.
  if (std::exchange(unsent, false)) {
    if (auto driven = net::transport(client).drive(kConnectWait); !driven) {
      stop();
      return driven;
    }
  }
  last_drive = Clock::now();
  return {};
}

DownloadQueue::DownloadQueue(HttpClient& client, DownloadLimits limits, RunCounters& counters,
                             const PauseFlag* pause, const EventCallback& on_event)
    : m_impl(std::make_unique<Impl>(client, limits, counters, pause, on_event)) {}

DownloadQueue::~DownloadQueue() {
  m_impl->stop();
}

std::size_t DownloadQueue::add(const ManifestFile& entry, std::string url,
                               std::filesystem::path staged, StartHook on_start) {
  return add(entry, std::vector<std::string>{std::move(url)}, std::move(staged),
             std::move(on_start));
}

std::size_t DownloadQueue::add(const ManifestFile& entry, std::vector<std::string> urls,
                               std::filesystem::path staged, StartHook on_start) {
  Impl& impl = *m_impl;
  urls.resize(impl.sources.count(), urls.empty() ? std::string() : urls.front());
  const JobId id = impl.scheduler.add(staged.string(), entry.size);
  impl.jobs.push_back(std::make_unique<Job>(
      download::JobContext{impl.client, impl.writer, impl.pool, impl.on_event}, entry,
      std::move(urls), std::move(staged)));
  impl.hooks.push_back(std::move(on_start));
  impl.errors.emplace_back();
  impl.next_source.emplace_back();
  impl.proved_before.push_back(false);
  return id;
}

void DownloadQueue::already_proved(std::size_t id) {
  m_impl->proved_before.at(id) = true;
}

Result<void> DownloadQueue::send() {
  return m_impl->send();
}

Result<void> DownloadQueue::wait(std::size_t id) {
  OSTRAVEL_TRY(m_impl->wait(id, std::nullopt));
  return {};
}

Result<bool> DownloadQueue::wait_until(std::size_t id, Clock::time_point deadline) {
  return m_impl->wait(id, deadline);
}

} // namespace ostravel
