#include "ostravel/download.hpp"

#include "http_client.hpp"
#include "os/file.hpp"
#include "ostravel/check.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/sha256.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

namespace ostravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The transfer buffer: the body is written to disk in blocks of this size.
constexpr std::size_t kChunkSize = 1024 * 1024;
// Least time between two progress events of one download.
constexpr auto kProgressInterval = 80ms;
// A partial block is written once data has been this slow to fill it, so that a slow
// server still reaches the pause point before each block.
constexpr auto kFlushAfter = 100ms;
// Back-off unit after a failed attempt: k units after attempt k.
constexpr auto kBackOff = 500ms;

struct Download {
  HttpClient& client;
  const ManifestFile& entry;
  const std::string& url;
  const fs::path& staged;
  const std::string label;
  RunCounters& counters;
  const PauseFlag* pause;
  const EventCallback& on_event;

  void progress(std::uint64_t got) const {
    on_event(event::DownloadProgress{
        label, got, entry.size, saturating_add(counters.done_bytes, got), counters.planned_bytes});
  }

  void log(std::string message) const { on_event(event::Log{std::move(message)}); }

  [[nodiscard]] bool pause_requested() const { return pause != nullptr && pause->is_requested(); }

  [[nodiscard]] Error size_mismatch(std::uint64_t got) const {
    return Error("downloaded byte count mismatch for " + entry.path +
                 ". expected=" + std::to_string(entry.size) + " got=" + std::to_string(got));
  }

  // Sends the request; a pause noticed while waiting for the answer ends the attempt
  // as a pause.
  [[nodiscard]] Result<std::unique_ptr<HttpTransfer>>
  send(std::optional<std::uint64_t> range_from) const {
    auto transfer =
        HttpTransfer::start(client, url, range_from, [this] { return pause_requested(); });
    if (!transfer)
      OSTRAVEL_TRY(check_pause(pause, on_event));
    return transfer;
  }

  // The digest of the staged file when the attempt streamed it, nullopt when it was
  // complete on disk already.
  [[nodiscard]] Result<std::optional<std::string>> attempt() const;
  [[nodiscard]] Result<std::string> stream(HttpTransfer& transfer, std::uint64_t present) const;
};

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

Result<std::optional<std::string>> Download::attempt() const {
  OSTRAVEL_TRY(check_pause(pause, on_event));
  const std::uint64_t size = entry.size;
  std::uint64_t present = staged_length(staged);
  if (size != 0) {
    if (present > size) {
      remove_staged(staged);
      present = 0;
    }
    if (present == size) {
      progress(present);
      return std::optional<std::string>();
    }
  }

  if (present != 0) {
    log("Resuming " + label + " from " + std::to_string(present) + " bytes...");
    auto transfer = send(present);
    if (!transfer)
      return fail(std::move(transfer).error());
    // Only a partial answer that starts where the staged file ends can be appended.
    if ((*transfer)->status() == 206 &&
        content_range_start((*transfer)->header("Content-Range")) == present)
      return stream(**transfer, present);
    log("Server did not accept resume for " + label + "; restarting download.");
    transfer->reset();
    remove_staged(staged);
  }

  auto transfer = send(std::nullopt);
  if (!transfer)
    return fail(std::move(transfer).error());
  if (const long status = (*transfer)->status(); status >= 400 && status <= 599)
    return fail(http_status_error(status));
  return stream(**transfer, 0);
}

Result<std::string> Download::stream(HttpTransfer& transfer, std::uint64_t present) const {
  // Opened before the staged part is read, so that a link on the way is refused first.
  auto file = os::open_file_without_links(staged, present != 0);
  if (!file)
    return fail(std::move(file).error());
  // Written by each read before it is used: no zero-fill needed.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
  const std::span<char> block(buffer.get(), kChunkSize);
  Sha256 digest;
  OSTRAVEL_TRY(hash_staged_prefix(staged, present, digest, block));

  const std::uint64_t size = entry.size;
  std::uint64_t got = present;
  std::uint64_t received = 0;
  auto last_progress = Clock::now();
  while (true) {
    OSTRAVEL_TRY(check_pause(pause, on_event));
    auto chunk = transfer.read_body(block, kFlushAfter, [this] { return pause_requested(); });
    if (!chunk)
      return fail(std::move(chunk).error());
    if (chunk->ended) {
      if (size != 0 && got != size)
        return fail(size_mismatch(got));
      OSTRAVEL_TRY(file->close());
      counters.downloaded_bytes = saturating_add(counters.downloaded_bytes, received);
      return digest.finish();
    }
    if (chunk->size == 0)
      continue; // interrupted by a pause request: the check above stops
    const auto bytes = std::as_bytes(block.first(chunk->size));
    OSTRAVEL_TRY(file->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    digest.update(bytes);
    got = saturating_add(got, chunk->size);
    received = saturating_add(received, chunk->size);
    // A server that sends more than the entry's size is cut off here instead of
    // filling the disk; the next attempt deletes the oversized staged file.
    if (size != 0 && got > size)
      return fail(size_mismatch(got));
    if (const auto now = Clock::now(); now - last_progress >= kProgressInterval || got == size) {
      progress(got);
      last_progress = now;
    }
  }
}

} // namespace

Result<void> check_pause(const PauseFlag* pause, const EventCallback& on_event) {
  if (pause == nullptr || !pause->is_requested())
    return {};
  on_event(event::Status{"Paused."});
  on_event(event::Log{"Patch paused. Click Resume to continue from the partial download."});
  return fail(Error(ErrorKind::paused, std::string(kPatchPaused)));
}

fs::path staged_path(const fs::path& staging_dir, std::string_view manifest_path) {
  const fs::path local = local_relative_path(manifest_path);
  using Char = fs::path::value_type;
  fs::path::string_type name = local.filename().native();
  const auto dot = name.rfind(Char('.'));
  if (dot == fs::path::string_type::npos || dot == 0)
    name += Char('.');
  else
    name.erase(dot + 1);
  for (const char c : std::string_view("download"))
    name += static_cast<Char>(c);
  return staging_dir / local.parent_path() / name;
}

Result<void> download_file(HttpClient& client, const ManifestFile& entry, const std::string& url,
                           const fs::path& staged, std::uint32_t attempts, RunCounters& counters,
                           const PauseFlag* pause, const EventCallback& on_event) {
  const Download download{client,   entry, url,     staged, entry_label(entry),
                          counters, pause, on_event};
  const std::uint32_t limit = attempts == 0 ? 1 : attempts;
  std::optional<Error> last_error;
  std::optional<std::string> digest;
  bool complete = false;
  for (std::uint32_t k = 1; k <= limit && !complete; ++k) {
    auto result = download.attempt();
    if (result) {
      complete = true;
      digest = std::move(*result);
      break;
    }
    if (is_pause(result.error()))
      return fail(std::move(result).error());
    download.log("Download attempt " + std::to_string(k) + "/" + std::to_string(limit) +
                 " failed for " + download.label + ": " + result.error().message());
    // A full disk stays full: the run ends now, with what it staged kept for later.
    const bool disk_full = result.error().kind() == ErrorKind::disk_full;
    last_error = std::move(result).error();
    if (disk_full)
      break;
    std::this_thread::sleep_for(k * kBackOff);
  }
  if (!complete)
    return fail(Error::wrap("Failed to download " + entry.path, std::move(*last_error)));

  if (!digest) {
    // Complete on disk before any request: read once to verify.
    auto file_digest = sha256_file(staged);
    if (!file_digest)
      return fail(std::move(file_digest).error());
    digest = std::move(*file_digest);
  }
  if (!digest_matches(*digest, entry.sha256)) {
    // A staged file with the wrong content would fail the same way on every later run.
    remove_staged(staged);
    return fail("SHA256 mismatch for " + entry.path + ". expected=" + entry.sha256 +
                " got=" + *digest);
  }
  return {};
}

} // namespace ostravel
