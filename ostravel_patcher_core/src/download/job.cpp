#include "download/job.hpp"

#include "base/text.hpp"
#include "download/staged_file.hpp"
#include "net/client.hpp"
#include "ostravel/check.hpp"
#include "ostravel/http.hpp"
#include "ostravel/paths.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

namespace ostravel::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A partial block is written once its first byte is this old, so that the staged file
// keeps up with a slow server (a pause or a crash loses little).
constexpr auto kFlushAfter = 100ms;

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

} // namespace

Job::Job(JobContext context, const ManifestFile& entry, std::vector<std::string> urls,
         fs::path staged)
    : m_context(context), m_entry(entry), m_urls(std::move(urls)), m_last_failures(m_urls.size()),
      m_staged(std::move(staged)), m_label(entry_label(entry)) {}

void Job::note_failure(std::string cause) {
  m_last_failures.at(m_source) = std::move(cause);
}

std::string Job::failures_text() const {
  std::string text;
  for (std::size_t i = 0; i < m_urls.size(); ++i) {
    if (m_last_failures[i].empty())
      continue;
    if (!text.empty())
      text += "; ";
    text += url_for_display(m_urls[i]) + ": " + m_last_failures[i];
  }
  return text;
}

Result<void> Job::local(Result<void> result) {
  if (!result)
    m_failed_locally = true;
  return result;
}

void Job::log(std::string message) const {
  m_context.on_event(event::Log{std::move(message)});
}

Result<Job::Begun> Job::begin(std::size_t source) {
  m_source = std::min(source, m_urls.size() - 1);
  m_failed_locally = false;
  m_received = 0;
  m_response = Response::none;
  const std::uint64_t size = m_entry.size;
  std::uint64_t present = staged_length(m_staged);
  if (size != 0) {
    if (present > size) {
      remove_staged(m_staged);
      present = 0;
    }
    if (present == size) {
      m_got = present;
      return Begun::complete_on_disk;
    }
  }
  if (present != 0) {
    log("Resuming " + m_label + " from " + std::to_string(present) + " bytes...");
    OSTRAVEL_TRY(request(present));
  } else {
    OSTRAVEL_TRY(request(std::nullopt));
  }
  return Begun::requested;
}

Result<void> Job::request(std::optional<std::uint64_t> range_from) {
  m_resume_from = range_from;
  m_multiplexed.reset();
  // A resumed entry counts its staged part once the server has accepted the resume.
  m_got = 0;
  const std::uint64_t left = m_entry.size - std::min(m_entry.size, range_from.value_or(0));
  OSTRAVEL_TRY_ASSIGN(
      m_transfer,
      net::transport(m_context.client).launch(m_urls[m_source], range_from, *this, left));
  return {};
}

Result<void> Job::prove_staged() {
  OSTRAVEL_TRY_ASSIGN(const std::string digest, sha256_file(m_staged));
  return verify(digest);
}

Result<void> Job::verify(const std::string& digest) {
  if (digest_matches(digest, m_entry.sha256))
    return {};
  remove_staged(m_staged);
  return fail("SHA256 mismatch for " + m_entry.path + ". expected=" + m_entry.sha256 +
              " got=" + digest);
}

Result<Job::Ended> Job::end_transfer() {
  if (m_response == Response::resume_refused) {
    abandon();
    remove_staged(m_staged);
    OSTRAVEL_TRY(request(std::nullopt));
    return Ended::restarted;
  }
  OSTRAVEL_TRY(m_transfer->outcome());
  m_transfer.reset();
  if (m_response != Response::accepted)
    return fail("No response");
  if (m_entry.size != 0 && m_got != m_entry.size)
    return fail(size_mismatch(m_entry, m_got));
  return Ended::complete;
}

Result<void> Job::on_response(const net::Response& response) {
  m_multiplexed = response.multiplexed();
  if (m_resume_from) {
    // Only a partial answer that starts where the staged file ends can be appended.
    if (response.status() == 206 &&
        content_range_start(response.header("Content-Range")) == *m_resume_from)
      return open(*m_resume_from);
    log("Server did not accept resume for " + m_label + "; restarting download.");
    m_response = Response::resume_refused;
    return fail("Resume refused"); // ends this response; a request from the start follows
  }
  if (net::is_error_status(response.status()))
    return fail(net::http_status_error(response.status()));
  return open(0);
}

// Takes this response into the staged file, `present` bytes of it kept. A resumed file is
// opened here (its staged part is hashed first); a new one is created by the writer with
// its first bytes, so that the receiving thread only receives.
Result<void> Job::open(std::uint64_t present) {
  return local(take_in(present));
}

Result<void> Job::take_in(std::uint64_t present) {
  OSTRAVEL_TRY(m_context.writer.settle(m_writing)); // nothing of an earlier response is pending
  m_file.reset();
  if (!m_block)
    m_block = m_context.pool.take();
  m_digest = std::make_unique<Sha256>();
  if (present != 0) {
    // Opened before the staged part is read, so that a link on the way is refused first.
    OSTRAVEL_TRY_ASSIGN(m_file, os::open_file_without_links(m_staged, true));
    OSTRAVEL_TRY(hash_staged_prefix(m_staged, present, *m_digest, {m_block.get(), kBlockSize}));
  }
  m_response = Response::accepted;
  m_got = present;
  reported = present;
  m_buffered = 0;
  last_progress = Clock::now();
  return {};
}

Result<void> Job::on_body(std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (m_buffered == 0)
      m_buffered_since = Clock::now();
    const std::size_t take = std::min(bytes.size(), kBlockSize - m_buffered);
    // Hashed here, while the bytes are fresh in the cache; the writer only writes. A block
    // that then fails to be written fails the attempt, and the next one hashes what is on
    // disk.
    m_digest->update(std::as_bytes(bytes.first(take)));
    std::memcpy(m_block.get() + m_buffered, bytes.data(), take);
    m_buffered += take;
    bytes = bytes.subspan(take);
    m_got = saturating_add(m_got, take);
    m_received = saturating_add(m_received, take);
    if (m_buffered == kBlockSize)
      OSTRAVEL_TRY(flush());
  }
  // A server that sends more than the entry's size is cut off here instead of filling the
  // disk; the next attempt deletes the oversized staged file.
  if (m_entry.size != 0 && m_got > m_entry.size)
    return fail(size_mismatch(m_entry, m_got));
  return {};
}

// On the writer: creates the staged file unless it is open.
Result<void> Job::create() {
  if (m_file)
    return {};
  OSTRAVEL_TRY_ASSIGN(m_file, os::open_file_without_links(m_staged, false));
  return {};
}

// Hands the bytes waiting in the block (already hashed) to the writer, after the block
// before them is written; fails with the error of an earlier block.
Result<void> Job::flush() {
  if (m_buffered == 0 || m_response != Response::accepted)
    return {};
  OSTRAVEL_TRY(local(m_context.writer.settle(m_writing)));
  if (!m_spare)
    m_spare = m_context.pool.take();
  std::swap(m_block, m_spare);
  const std::size_t size = std::exchange(m_buffered, 0);
  m_context.writer.post(m_writing, [this, size]() -> Result<void> {
    OSTRAVEL_TRY(create());
    return write_block(*m_file, {m_spare.get(), size});
  });
  return {};
}

Result<void> Job::finish(bool report) {
  OSTRAVEL_TRY(local(m_context.writer.settle(m_writing)));
  const std::size_t size = std::exchange(m_buffered, 0);
  // Nothing more arrives for this response: the block stays as it is until written.
  m_context.writer.post(
      m_writing,
      [this, size, expected = m_got]() -> Result<void> {
        OSTRAVEL_TRY(create());
        if (size != 0)
          OSTRAVEL_TRY(write_block(*m_file, {m_block.get(), size}));
        // What was hashed is what the file holds: its length, seen through the handle the
        // bytes went through, is the length that was hashed.
        OSTRAVEL_TRY_ASSIGN(const std::uint64_t length, m_file->size());
        if (length != expected)
          return fail("Cannot write " + display_path(m_staged) + ": it holds " +
                      text::decimal(length) + " bytes, not " + text::decimal(expected));
        // Its bytes head for the disk now; the run waits for them before installing.
        OSTRAVEL_TRY(m_file->defer_sync());
        auto closed = m_file->close();
        m_file.reset();
        return closed;
      },
      report);
  return {};
}

Result<void> Job::written() {
  OSTRAVEL_TRY(local(m_context.writer.settle(m_writing)));
  m_response = Response::none;
  return {};
}

Result<void> Job::prove_body() {
  return verify(m_digest->finish());
}

Result<void> Job::keep_pace(Clock::time_point now) {
  OSTRAVEL_TRY(m_transfer->check_pace(now));
  if (m_buffered != 0 && now - m_buffered_since >= kFlushAfter)
    return flush();
  return {};
}

void Job::discount(Clock::duration idle) noexcept {
  if (m_transfer)
    m_transfer->discount(idle);
}

Result<void> Job::drain() {
  auto flushed = flush();
  auto written = m_context.writer.settle(m_writing);
  if (!flushed)
    return flushed;
  return written;
}

void Job::abandon() {
  (void)drain();
  m_file.reset();
  m_response = Response::none;
  m_transfer.reset();
  m_context.pool.give_back(std::move(m_block));
  m_context.pool.give_back(std::move(m_spare));
}

} // namespace ostravel::download
