#include "ostravel/download.hpp"

#include "http_client.hpp"
#include "os/file.hpp"
#include "ostravel/check.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/sha256.hpp"
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ostravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The transfer buffer: the body is written to disk in blocks of this size.
constexpr std::size_t kChunkSize = 1024 * 1024;
// Least time between two progress events of a run.
constexpr auto kProgressInterval = 80ms;
// A partial block is written once its first byte is this old, so that the staged file
// keeps up with a slow server (a pause or a crash loses little).
constexpr auto kFlushAfter = 100ms;
// The longest wait for network activity before pause requests, the pace rules and
// retries are looked at again.
constexpr auto kDriveSlice = 20ms;
// How long `send` waits for new connections to open.
constexpr auto kConnectWait = 1ms;
// Back-off unit after a failed attempt: k units after attempt k.
constexpr auto kBackOff = 500ms;

// Feeds the first `length` bytes of the staged file to `digest` (a resumed download
// hashes what it already has once, then every new byte as it arrives).
Result<void> hash_staged_prefix(const fs::path& staged, std::uint64_t length, Sha256& digest,
                                std::span<char> buffer) {
  if (length == 0)
    return {};
  auto file = os::FileReader::open(staged);
  if (!file)
    return fail(Error::wrap("Failed to read " + display_path(staged), std::move(file).error()));
  const auto bytes = std::as_writable_bytes(buffer);
  while (length != 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size()));
    auto count = file->read(bytes.first(want));
    if (!count)
      return fail(Error::wrap("Failed to read " + display_path(staged), std::move(count).error()));
    if (*count == 0)
      return fail("Failed to read " + display_path(staged) + ": the file became shorter");
    digest.update(bytes.first(*count));
    length -= *count;
  }
  return {};
}

std::uint64_t staged_length(const fs::path& staged) {
  std::error_code ec;
  const auto length = fs::file_size(staged, ec);
  return ec ? 0 : length;
}

void remove_staged(const fs::path& staged) {
  std::error_code ec;
  fs::remove(staged, ec);
}

// The first byte position of a Content-Range value "bytes <first>-<last>/<length>".
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& value) {
  if (!value || !value->starts_with("bytes "))
    return std::nullopt;
  const char* begin = value->data() + 6;
  const char* end = value->data() + value->size();
  std::uint64_t first = 0;
  const auto [next, ec] = std::from_chars(begin, end, first);
  if (ec != std::errc() || next == begin || next == end || *next != '-')
    return std::nullopt;
  return first;
}

Result<void> write_block(os::FileWriter& file, std::span<const char> bytes) {
  return file.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

Error size_mismatch(const ManifestFile& entry, std::uint64_t got) {
  return Error("downloaded byte count mismatch for " + entry.path +
               ". expected=" + std::to_string(entry.size) + " got=" + std::to_string(got));
}

// Runs the writes of blocks on a thread of its own, in the order they are handed over,
// so that receiving (and hashing) the next block overlaps with writing the last one.
class BlockWriter {
public:
  // One owner's work: at most one task in progress.
  struct Slot {
    bool busy = false;
    std::optional<Error> error; // the failure of the last task, until `settle` reports it
  };

  // `on_done` runs on the writer's thread after a task that asked for it, or that
  // belongs to the awaited slot (to wake the thread that waits for network activity).
  explicit BlockWriter(std::function<void()> on_done)
      : m_on_done(std::move(on_done)), m_thread([this] { run(); }) {}
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter() {
    {
      const std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }

  // Runs `work` on the writer's thread; `slot` must not be busy (see `settle`). With
  // `report`, `on_done` follows it.
  void post(Slot& slot, std::function<Result<void>()> work, bool report = false) {
    {
      const std::lock_guard lock(m_mutex);
      slot.busy = true;
      m_tasks.push_back({&slot, std::move(work), report});
    }
    m_wake.notify_one();
  }

  // The slot whose tasks are always followed by `on_done`: the one a thread waits for.
  void await(const Slot* slot) { m_awaited.store(slot); }

  // True when `slot` has no task in progress (`settle` then returns at once).
  [[nodiscard]] bool idle(const Slot& slot) {
    const std::lock_guard lock(m_mutex);
    return !slot.busy;
  }

  // Waits until `slot` has no task in progress.
  void wait_idle(const Slot& slot) {
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&slot] { return !slot.busy; });
  }

  // Waits until `slot` has no task in progress; fails with the last task's error.
  [[nodiscard]] Result<void> settle(Slot& slot) {
    wait_idle(slot);
    const std::lock_guard lock(m_mutex);
    if (!slot.error)
      return {};
    Error error = *std::move(slot.error);
    slot.error.reset();
    return fail(std::move(error));
  }

private:
  void run() {
    std::unique_lock lock(m_mutex);
    while (true) {
      m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      if (m_tasks.empty())
        return;
      Task task = std::move(m_tasks.front());
      m_tasks.pop_front();
      lock.unlock();
      auto done = task.work();
      lock.lock();
      if (!done)
        task.slot->error = std::move(done).error();
      task.slot->busy = false;
      m_done.notify_all();
      // Read once the slot is idle: a thread that marks it awaited and then finds it
      // busy is woken.
      if (m_on_done && (task.report || m_awaited.load() == task.slot)) {
        lock.unlock();
        m_on_done();
        lock.lock();
      }
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  struct Task {
    Slot* slot;
    std::function<Result<void>()> work;
    bool report;
  };
  std::deque<Task> m_tasks;
  std::atomic<const Slot*> m_awaited{nullptr};
  bool m_stopping = false;
  std::function<void()> m_on_done;
  std::thread m_thread; // last: starts once the rest is ready
};

} // namespace

// One queued entry: where it stands, and the response it is receiving.
struct DownloadQueue::Job final : ResponseSink {
  enum class Stage {
    queued,      // not started
    requesting,  // a request or response is under way
    writing,     // the whole body arrived; its last block is being written
    retrying,    // waiting for its next attempt
    verified,    // staged and proved
    failed,      // failed for good
    handed_over, // `wait` returned it
  };

  Job(Impl& owner, std::size_t number, const ManifestFile& what, std::string from, fs::path into,
      StartHook hook)
      : queue(owner), index(number), entry(what), url(std::move(from)), staged(std::move(into)),
        label(entry_label(what)), on_start(std::move(hook)) {}

  [[nodiscard]] Result<void> on_response(const HttpTransfer& response) override;
  [[nodiscard]] Result<void> on_body(std::span<const char> bytes) override;

  // Takes this response into the staged file, `present` bytes of it kept. A resumed
  // file is opened here (its staged part is hashed first); a new one is created by the
  // writer with its first bytes, so that the receiving thread only receives.
  [[nodiscard]] Result<void> open(std::uint64_t present);
  // On the writer: creates the staged file unless it is open.
  [[nodiscard]] Result<void> create();
  // Hands the bytes waiting in `block` (already hashed) to the writer, after the block
  // before them is written; fails with the error of an earlier block.
  [[nodiscard]] Result<void> flush();
  // Hands the last bytes to the writer, which writes and closes the staged file; with
  // `report`, the writer wakes the client once it is done.
  [[nodiscard]] Result<void> finish(bool report);
  // Writes everything received and waits until it is written and hashed.
  [[nodiscard]] Result<void> drain();
  // Ends the response: what arrived is written (as far as the disk allows) and the
  // connection is dropped.
  void abandon();

  Impl& queue;
  const std::size_t index;
  const ManifestFile entry;
  const std::string url;
  const fs::path staged;
  const std::string label;
  StartHook on_start;

  Stage stage = Stage::queued;
  std::uint32_t attempt = 0;
  Clock::time_point retry_at{};
  std::unique_ptr<HttpTransfer> transfer;
  // The Range asked for by the running request.
  std::optional<std::uint64_t> resume_from;
  // The server would not resume: the request is asked again from the first byte.
  bool restart = false;
  // A response was taken in (`open`): what it brings belongs in the staged file.
  bool responding = false;
  // Counted in the queue's `in_flight`: from the start until the body has arrived
  // (side by side) or the entry settles.
  bool holds_slot = false;
  // Used by the queue's writer while `writing` is busy, else by this thread.
  std::optional<os::FileWriter> file;
  std::unique_ptr<Sha256> digest;
  BlockWriter::Slot writing;
  // Bytes received and not yet handed to the writer, at most one block; `spare` is the
  // block being written.
  std::unique_ptr<char[]> block;
  std::unique_ptr<char[]> spare;
  std::size_t buffered = 0;
  Clock::time_point buffered_since{};
  std::uint64_t got = 0;      // bytes of the entry staged or waiting in `block`
  std::uint64_t received = 0; // bytes this attempt received
  std::uint64_t reported = 0; // `got` of the last progress event (one transfer at a time)
  Clock::time_point last_progress{};
  // Set once the last attempt failed: the entry fails with it after the back-off.
  std::optional<Error> final_error;
  std::optional<Error> error;
};

struct DownloadQueue::Impl {
  Impl(HttpClient& http, DownloadLimits limits, RunCounters& run, const PauseFlag* flag,
       const EventCallback& callback)
      : client(http), attempts(std::max<std::uint32_t>(limits.attempts, 1)),
        parallel(std::max<std::uint32_t>(limits.parallel, 1)), counters(run), pause(flag),
        on_event(callback) {}

  HttpClient& client;
  const std::uint32_t attempts;
  const std::uint32_t parallel;
  RunCounters& counters;
  const PauseFlag* pause;
  const EventCallback on_event;

  std::vector<std::unique_ptr<Job>> jobs;
  // The staged files of the jobs started and not yet handed over: a job whose staged
  // file is among them waits (two entries that are one file to the run).
  std::set<fs::path> staged_in_use;
  std::size_t first_open = 0; // jobs before it are handed over
  std::size_t next = 0;       // the first job not started
  std::uint32_t in_flight = 0;
  std::optional<std::size_t> failed; // the first job that failed for good
  bool stopped = false;
  Job* latest = nullptr; // the most recently started job
  Clock::time_point last_progress{};
  std::uint64_t overall_reported = 0;
  std::optional<Clock::time_point> last_drive;
  bool unsent = false; // a request was launched since the client was last driven
  // Last: destroyed (its thread joined) before the jobs whose blocks it writes. A
  // finished block wakes the client's wait for network activity.
  BlockWriter writer{[multi = client.impl().multi] { curl_multi_wakeup(multi); }};

  // Blocks of `kChunkSize` bytes, kept for the next transfer: a fresh one would cost
  // the system a page fault per page.
  std::vector<std::unique_ptr<char[]>> free_blocks;

  [[nodiscard]] std::unique_ptr<char[]> take_block() {
    if (free_blocks.empty())
      // Written by each response before it is used: no zero-fill needed.
      return std::make_unique_for_overwrite<char[]>(kChunkSize);
    auto block = std::move(free_blocks.back());
    free_blocks.pop_back();
    return block;
  }
  void recycle(std::unique_ptr<char[]> block) {
    if (block)
      free_blocks.push_back(std::move(block));
  }

  [[nodiscard]] bool one_at_a_time() const noexcept { return parallel == 1; }
  void log(std::string message) const { on_event(event::Log{std::move(message)}); }

  [[nodiscard]] Result<bool> wait(std::size_t id, std::optional<Clock::time_point> deadline);
  [[nodiscard]] Result<void> send();
  // True when the next queued entry may start now.
  [[nodiscard]] bool may_start() const {
    return !failed && (pause == nullptr || !pause->is_requested()) && in_flight < parallel &&
           next < jobs.size() && !staged_in_use.contains(jobs[next]->staged) &&
           !retry_wants_place(Clock::now());
  }
  // True when an entry whose body gave up its place before its write failed has waited
  // out its back-off: its next attempt takes the next free place, before new entries.
  [[nodiscard]] bool retry_wants_place(Clock::time_point now) const {
    for (std::size_t i = first_open; i < next; ++i)
      if (const Job& job = *jobs[i]; job.stage == Job::Stage::retrying && !job.holds_slot &&
                                     !job.final_error && job.retry_at <= now)
        return true;
    return false;
  }
  [[nodiscard]] Result<void> start(Job& job);
  void begin_attempt(Job& job);
  void request(Job& job, std::optional<std::uint64_t> range_from);
  void transfer_ended(Job& job);
  void written(Job& job);
  void attempt_failed(Job& job, Error error);
  void verify(Job& job, const std::string& digest);
  void give_up(Job& job, Error error);
  void settle(Job& job, Job::Stage stage);
  void release_slot(Job& job);
  void stop();

  [[nodiscard]] std::uint64_t overall() const;
  void emit_progress(const Job& job);
  void report_progress(Clock::time_point now);
};

Result<void> DownloadQueue::Job::on_response(const HttpTransfer& response) {
  if (resume_from) {
    // Only a partial answer that starts where the staged file ends can be appended.
    if (response.status() == 206 &&
        content_range_start(response.header("Content-Range")) == *resume_from)
      return open(*resume_from);
    queue.log("Server did not accept resume for " + label + "; restarting download.");
    restart = true;
    return fail("Resume refused"); // ends this response; a request from the start follows
  }
  if (const long status = response.status(); status >= 400 && status <= 599)
    return fail(http_status_error(status));
  return open(0);
}

Result<void> DownloadQueue::Job::open(std::uint64_t present) {
  OSTRAVEL_TRY(queue.writer.settle(writing)); // nothing of an earlier response is pending
  file.reset();
  if (!block)
    block = queue.take_block();
  digest = std::make_unique<Sha256>();
  if (present != 0) {
    // Opened before the staged part is read, so that a link on the way is refused first.
    auto opened = os::open_file_without_links(staged, true);
    if (!opened)
      return fail(std::move(opened).error());
    file = std::move(*opened);
    OSTRAVEL_TRY(hash_staged_prefix(staged, present, *digest, {block.get(), kChunkSize}));
  }
  responding = true;
  got = present;
  reported = present;
  buffered = 0;
  last_progress = Clock::now();
  return {};
}

Result<void> DownloadQueue::Job::on_body(std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (buffered == 0)
      buffered_since = Clock::now();
    const std::size_t take = std::min(bytes.size(), kChunkSize - buffered);
    // Hashed here, while the bytes are fresh in the cache; the writer only writes. A
    // block that then fails to be written fails the attempt, and the next one hashes
    // what is on disk.
    digest->update(std::as_bytes(bytes.first(take)));
    std::memcpy(block.get() + buffered, bytes.data(), take);
    buffered += take;
    bytes = bytes.subspan(take);
    got = saturating_add(got, take);
    received = saturating_add(received, take);
    if (buffered == kChunkSize)
      OSTRAVEL_TRY(flush());
  }
  // A server that sends more than the entry's size is cut off here instead of filling
  // the disk; the next attempt deletes the oversized staged file.
  if (entry.size != 0 && got > entry.size)
    return fail(size_mismatch(entry, got));
  return {};
}

Result<void> DownloadQueue::Job::create() {
  if (file)
    return {};
  auto created = os::open_file_without_links(staged, false);
  if (!created)
    return fail(std::move(created).error());
  file = std::move(*created);
  return {};
}

Result<void> DownloadQueue::Job::flush() {
  if (buffered == 0 || !responding)
    return {};
  OSTRAVEL_TRY(queue.writer.settle(writing));
  if (!spare)
    spare = queue.take_block();
  std::swap(block, spare);
  const std::size_t size = std::exchange(buffered, 0);
  queue.writer.post(writing, [this, size]() -> Result<void> {
    OSTRAVEL_TRY(create());
    return write_block(*file, {spare.get(), size});
  });
  return {};
}

Result<void> DownloadQueue::Job::finish(bool report) {
  OSTRAVEL_TRY(queue.writer.settle(writing));
  const std::size_t size = std::exchange(buffered, 0);
  // Nothing more arrives for this response: `block` stays as it is until written.
  queue.writer.post(
      writing,
      [this, size, expected = got]() -> Result<void> {
        OSTRAVEL_TRY(create());
        if (size != 0)
          OSTRAVEL_TRY(write_block(*file, {block.get(), size}));
        // What was hashed is what the file holds: its length, seen through the handle
        // the bytes went through, is the length that was hashed.
        OSTRAVEL_TRY_ASSIGN(const std::uint64_t length, file->size());
        if (length != expected)
          return fail("Cannot write " + display_path(staged) + ": it holds " +
                      text::decimal(length) + " bytes, not " + text::decimal(expected));
        // Its bytes head for the disk now; the run waits for them before installing.
        OSTRAVEL_TRY(file->defer_sync());
        auto closed = file->close();
        file.reset();
        return closed;
      },
      report);
  return {};
}

void DownloadQueue::Job::abandon() {
  (void)drain();
  file.reset();
  responding = false;
  transfer.reset();
  queue.recycle(std::move(block));
  queue.recycle(std::move(spare));
}

Result<void> DownloadQueue::Job::drain() {
  auto flushed = flush();
  auto written = queue.writer.settle(writing);
  if (!flushed)
    return flushed;
  return written;
}

Result<void> DownloadQueue::Impl::start(Job& job) {
  staged_in_use.insert(job.staged);
  latest = &job;
  job.holds_slot = true;
  ++in_flight;
  if (job.on_start)
    OSTRAVEL_TRY(job.on_start(job.entry));
  begin_attempt(job);
  return {};
}

void DownloadQueue::Impl::begin_attempt(Job& job) {
  ++job.attempt; // at most `attempts`
  job.received = 0;
  job.restart = false;
  const std::uint64_t size = job.entry.size;
  std::uint64_t present = staged_length(job.staged);
  if (size != 0) {
    if (present > size) {
      remove_staged(job.staged);
      present = 0;
    }
    if (present == size) {
      // Complete on disk before any request: read once to verify.
      job.got = present;
      if (one_at_a_time())
        emit_progress(job);
      auto digest = sha256_file(job.staged);
      if (!digest)
        return give_up(job, std::move(digest).error());
      return verify(job, *digest);
    }
  }
  if (present != 0) {
    log("Resuming " + job.label + " from " + std::to_string(present) + " bytes...");
    return request(job, present);
  }
  request(job, std::nullopt);
}

void DownloadQueue::Impl::request(Job& job, std::optional<std::uint64_t> range_from) {
  job.resume_from = range_from;
  // A resumed entry counts its staged part once the server has accepted the resume.
  job.got = 0;
  const std::uint64_t left = job.entry.size - std::min(job.entry.size, range_from.value_or(0));
  auto launched = HttpTransfer::launch(client, job.url, range_from, job, left);
  if (!launched)
    return attempt_failed(job, std::move(launched).error());
  job.transfer = std::move(*launched);
  job.stage = Job::Stage::requesting;
  unsent = true;
  std::uint32_t under_way = 0;
  for (std::size_t i = first_open; i < next; ++i)
    if (jobs[i]->transfer)
      ++under_way;
  counters.most_transfers = std::max(counters.most_transfers, under_way);
}

void DownloadQueue::Impl::transfer_ended(Job& job) {
  if (job.restart) {
    job.abandon();
    remove_staged(job.staged);
    job.restart = false;
    return request(job, std::nullopt);
  }
  if (auto outcome = job.transfer->outcome(); !outcome)
    return attempt_failed(job, std::move(outcome).error());
  job.transfer.reset();
  if (!job.responding)
    return attempt_failed(job, Error("No response"));
  if (job.entry.size != 0 && job.got != job.entry.size)
    return attempt_failed(job, size_mismatch(job.entry, job.got));
  // Side by side, a body that has all arrived gives its place to the next request
  // while it is written; at most `parallel` bodies wait for the writer, which bounds
  // the blocks they hold. One that keeps its place wakes the client when written, so
  // that the place is given on at once.
  std::uint32_t waiting = 0;
  for (std::size_t i = first_open; i < next; ++i)
    if (jobs[i]->stage == Job::Stage::writing)
      ++waiting;
  const bool keeps_slot = one_at_a_time() || waiting >= parallel;
  if (auto finished = job.finish(keeps_slot); !finished)
    return attempt_failed(job, std::move(finished).error());
  // The last block is written while other transfers go on; `written` follows.
  job.stage = Job::Stage::writing;
  if (!keeps_slot)
    release_slot(job);
}

void DownloadQueue::Impl::written(Job& job) {
  if (auto settled = writer.settle(job.writing); !settled)
    return attempt_failed(job, std::move(settled).error());
  job.responding = false;
  counters.downloaded_bytes = saturating_add(counters.downloaded_bytes, job.received);
  verify(job, job.digest->finish());
}

void DownloadQueue::Impl::attempt_failed(Job& job, Error error) {
  job.abandon();
  log("Download attempt " + std::to_string(job.attempt) + "/" + std::to_string(attempts) +
      " failed for " + job.label + ": " + error.message());
  // A full disk stays full: the run ends now, with what it staged kept for later.
  const bool disk_full = error.kind() == ErrorKind::disk_full;
  Error failure = Error::wrap("Failed to download " + job.entry.path, std::move(error));
  if (disk_full)
    return give_up(job, std::move(failure));
  // The back-off follows the last attempt too, before the entry fails for good.
  if (job.attempt >= attempts)
    job.final_error = std::move(failure);
  job.stage = Job::Stage::retrying;
  job.retry_at = Clock::now() + job.attempt * kBackOff;
}

void DownloadQueue::Impl::verify(Job& job, const std::string& digest) {
  if (!digest_matches(digest, job.entry.sha256)) {
    // A staged file with the wrong content would fail the same way on every later run.
    remove_staged(job.staged);
    return give_up(job, Error("SHA256 mismatch for " + job.entry.path +
                              ". expected=" + job.entry.sha256 + " got=" + digest));
  }
  settle(job, Job::Stage::verified);
}

void DownloadQueue::Impl::give_up(Job& job, Error error) {
  job.error = std::move(error);
  settle(job, Job::Stage::failed);
  if (!failed)
    failed = job.index;
}

void DownloadQueue::Impl::settle(Job& job, Job::Stage stage) {
  job.abandon();
  job.stage = stage;
  release_slot(job);
}

void DownloadQueue::Impl::release_slot(Job& job) {
  if (std::exchange(job.holds_slot, false))
    --in_flight;
}

void DownloadQueue::Impl::stop() {
  for (std::size_t i = first_open; i < next; ++i)
    if (jobs[i]->transfer || jobs[i]->stage == Job::Stage::writing)
      jobs[i]->abandon();
  stopped = true;
}

std::uint64_t DownloadQueue::Impl::overall() const {
  std::uint64_t total = counters.done_bytes;
  for (std::size_t i = first_open; i < next; ++i)
    if (jobs[i]->stage != Job::Stage::handed_over)
      total = saturating_add(total, jobs[i]->got);
  return total;
}

void DownloadQueue::Impl::emit_progress(const Job& job) {
  overall_reported = std::max(overall_reported, overall());
  on_event(event::DownloadProgress{job.label, job.got, job.entry.size, overall_reported,
                                   counters.planned_bytes});
}

void DownloadQueue::Impl::report_progress(Clock::time_point now) {
  if (one_at_a_time()) {
    // Per entry: every 80 ms while bytes arrive, and the entry's last byte.
    if (latest == nullptr || latest->stage != Job::Stage::requesting ||
        latest->got == latest->reported)
      return;
    Job& job = *latest;
    if (now - job.last_progress < kProgressInterval && job.got != job.entry.size)
      return;
    job.reported = job.got;
    emit_progress(job);
    // Measured once the report is out, so that no two reach anyone closer together.
    job.last_progress = Clock::now();
    return;
  }
  // For the run: every 80 ms while bytes arrive, and the run's last byte; about the
  // most recently started entry still being fetched (else the last one started).
  const std::uint64_t total = overall();
  if (total <= overall_reported)
    return;
  const bool all_arrived = counters.planned_bytes != 0 && total >= counters.planned_bytes;
  if (now - last_progress < kProgressInterval && !all_arrived)
    return;
  const Job* shown = nullptr;
  for (std::size_t i = next; i > first_open && shown == nullptr; --i)
    if (const Job& job = *jobs[i - 1];
        job.stage == Job::Stage::requesting || job.stage == Job::Stage::retrying)
      shown = &job;
  if (shown == nullptr)
    shown = latest;
  if (shown == nullptr || shown->stage == Job::Stage::handed_over)
    return;
  emit_progress(*shown);
  last_progress = Clock::now();
}

Result<bool> DownloadQueue::Impl::wait(std::size_t id, std::optional<Clock::time_point> deadline) {
  if (id < first_open)
    return fail("The entry was already handed over");
  Job& target = *jobs.at(id);
  // The writer wakes the client when it has written this entry; other entries wait
  // until the client wakes anyway.
  writer.await(&target.writing);
  if (last_drive) {
    // The caller was busy (installing): that time does not count against the servers.
    const auto idle = Clock::now() - *last_drive;
    for (std::size_t i = first_open; i < next; ++i)
      if (jobs[i]->transfer)
        jobs[i]->transfer->discount(idle);
  }
  while (true) {
    if (stopped)
      return fail("The downloads were stopped");
    // A free slot takes the next entry. Side by side, that happens before the caller
    // goes off to install; one at a time, the next entry waits until this one is installed.
    if (!(one_at_a_time() && target.stage == Job::Stage::verified) && may_start()) {
      if (auto started = start(*jobs[next++]); !started) {
        stop();
        return fail(std::move(started).error());
      }
      continue; // a job may settle at once (complete on disk, or a request that failed)
    }
    if (target.stage == Job::Stage::verified) {
      // The requests of the entries just started go out before the caller installs, so
      // that their round trips run meanwhile.
      if (std::exchange(unsent, false)) {
        if (auto driven = client.impl().drive(0ms); !driven) {
          stop();
          return fail(std::move(driven).error());
        }
      }
      target.stage = Job::Stage::handed_over;
      staged_in_use.erase(target.staged);
      counters.done_bytes = saturating_add(counters.done_bytes, target.entry.size);
      while (first_open < next && jobs[first_open]->stage == Job::Stage::handed_over) {
        // What an entry held is freed as the run goes, not all at its end.
        if (latest == jobs[first_open].get())
          latest = nullptr;
        jobs[first_open++].reset();
      }
      last_drive = Clock::now();
      return true;
    }
    if (failed) {
      stop();
      return fail(jobs[*failed]->error.value_or(Error("The download failed")));
    }
    if (pause != nullptr && pause->is_requested()) {
      stop();
      OSTRAVEL_TRY(check_pause(pause, on_event));
    }

    if (target.stage == Job::Stage::writing && writer.idle(target.writing)) {
      written(target);
      continue;
    }

    auto now = Clock::now();
    if (deadline && now >= *deadline) {
      last_drive = now;
      return false;
    }
    auto slice = kDriveSlice;
    if (deadline)
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    bool transferring = false;
    Job* writing = nullptr;
    for (std::size_t i = first_open; i < next; ++i) {
      Job& job = *jobs[i];
      if (job.stage == Job::Stage::requesting) {
        transferring = true;
        // A transfer that ended in a round without this pass (the one that sends
        // requests before the caller installs) is seen to before any wait.
        if (job.transfer->done())
          slice = 0ms;
      } else if (job.stage == Job::Stage::writing) {
        if (writing == nullptr)
          writing = &job;
      } else if (job.stage == Job::Stage::retrying && (job.holds_slot || in_flight < parallel))
        slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(
                                    std::max(job.retry_at - now, Clock::duration::zero())));
    }
    if (transferring) {
      unsent = false;
      if (auto driven = client.impl().drive(slice, false); !driven) {
        stop();
        return fail(std::move(driven).error());
      }
    } else if (writing != nullptr) {
      writer.wait_idle(writing->writing); // nothing else to do meanwhile
    } else {
      std::this_thread::sleep_for(slice);
    }
    now = Clock::now();
    last_drive = now;
    report_progress(now);
    for (std::size_t i = first_open; i < next && !failed; ++i) {
      Job& job = *jobs[i];
      if (job.stage == Job::Stage::retrying && job.retry_at <= now) {
        if (job.final_error) {
          give_up(job, *std::move(job.final_error));
        } else if (job.holds_slot || in_flight < parallel) {
          // A body whose write failed gave up its place: it waits for a free one.
          if (!std::exchange(job.holds_slot, true))
            ++in_flight;
          begin_attempt(job);
        }
      } else if (job.stage == Job::Stage::writing) {
        if (writer.idle(job.writing))
          written(job);
      } else if (job.stage == Job::Stage::requesting) {
        if (job.transfer->done()) {
          transfer_ended(job);
        } else if (auto paced = job.transfer->check_pace(now); !paced) {
          attempt_failed(job, std::move(paced).error());
        } else if (job.buffered != 0 && now - job.buffered_since >= kFlushAfter) {
          if (auto flushed = job.flush(); !flushed)
            attempt_failed(job, std::move(flushed).error());
        }
      }
    }
  }
}

Result<void> DownloadQueue::Impl::send() {
  if (stopped)
    return fail("The downloads were stopped");
  while (may_start()) {
    if (auto started = start(*jobs[next++]); !started) {
      stop();
      return started;
    }
  }
  // A moment's wait lets a connection on a near network open, so that its request
  // goes out now rather than once the caller drives the queue again.
  if (std::exchange(unsent, false)) {
    if (auto driven = client.impl().drive(kConnectWait); !driven) {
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

std::size_t DownloadQueue::add(const ManifestFile& entry, std::string url, fs::path staged,
                               StartHook on_start) {
  const std::size_t id = m_impl->jobs.size();
  m_impl->jobs.push_back(std::make_unique<Job>(*m_impl, id, entry, std::move(url),
                                               std::move(staged), std::move(on_start)));
  return id;
}

Result<void> DownloadQueue::send() {
  return m_impl->send();
}

Result<void> DownloadQueue::wait(std::size_t id) {
  OSTRAVEL_TRY(m_impl->wait(id, std::nullopt));
  return {};
}

Result<bool> DownloadQueue::wait_until(std::size_t id,
                                       std::chrono::steady_clock::time_point deadline) {
  return m_impl->wait(id, deadline);
}

Result<void> check_pause(const PauseFlag* pause, const EventCallback& on_event) {
  if (pause == nullptr || !pause->is_requested())
    return {};
  on_event(event::Status{"Paused."});
  on_event(event::Log{"Patch paused. Click Resume to continue from the partial download."});
  return fail(paused_error());
}

fs::path staged_path(const fs::path& staging_dir, const ManifestFile& entry) {
  Sha256 identity;
  const auto add = [&identity](std::string_view part) {
    identity.update(part);
    identity.update("\n");
  };
  add(entry.path);
  add(text::decimal(entry.size));
  std::string digest = entry.sha256;
  for (char& c : digest)
    c = text::to_lower_ascii(c);
  add(digest);
  constexpr std::size_t kNameDigits = 32;
  return staging_dir / (identity.finish().substr(0, kNameDigits) + ".download");
}

Result<void> download_file(HttpClient& client, const ManifestFile& entry, const std::string& url,
                           const fs::path& staged, std::uint32_t attempts, RunCounters& counters,
                           const PauseFlag* pause, const EventCallback& on_event) {
  DownloadQueue queue(client, {.attempts = attempts, .parallel = 1}, counters, pause, on_event);
  return queue.wait(queue.add(entry, url, staged));
}

} // namespace ostravel
