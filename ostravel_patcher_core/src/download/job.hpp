// One entry's download: its response into its staged file. The Range rule (a resume is
// continued only on a 206 that starts where asked), hashing as the bytes arrive, the size
// cap, and the hand-off of full blocks to the writer. A job knows nothing of the run's
// places or retries: the queue asks the scheduler for those. Used by the thread that
// drives the client; the writer touches the staged file only through tasks the job posts.
#pragma once

#include "download/block_writer.hpp"
#include "net/transfer.hpp"
#include "os/file.hpp"
#include "ostravel/error.hpp"
#include "ostravel/events.hpp"
#include "ostravel/http.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/sha256.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostravel::download {

// What a job works with, shared by the jobs of one run.
struct JobContext {
  HttpClient& client;
  BlockWriter& writer;
  BlockPool& pool;
  const EventCallback& on_event;
};

class Job final : public net::ResponseSink {
public:
  // How an attempt began.
  enum class Begun : std::uint8_t {
    requested,        // a request is under way
    complete_on_disk, // the staged file already has the entry's size: `prove_staged` next
  };
  // How a finished transfer ended, when it did not fail the attempt.
  enum class Ended : std::uint8_t {
    restarted, // the server would not resume: the same attempt asks again from byte 0
    complete,  // the whole body arrived: `finish` next
  };

  // `urls`: where the entry is, one for each of the run's sources (at least one).
  Job(JobContext context, const ManifestFile& entry, std::vector<std::string> urls,
      std::filesystem::path staged);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  [[nodiscard]] const ManifestFile& entry() const noexcept { return m_entry; }
  [[nodiscard]] const std::string& label() const noexcept { return m_label; }
  [[nodiscard]] const std::filesystem::path& staged() const noexcept { return m_staged; }
  // Bytes of the entry staged or waiting in the current block.
  [[nodiscard]] std::uint64_t got() const noexcept { return m_got; }
  // Bytes the current attempt received from the network.
  [[nodiscard]] std::uint64_t received() const noexcept { return m_received; }
  [[nodiscard]] bool has_transfer() const noexcept { return m_transfer != nullptr; }
  // Whether the last response of the current attempt came over HTTP/2 (none yet: unknown).
  [[nodiscard]] std::optional<bool> multiplexed() const noexcept { return m_multiplexed; }
  [[nodiscard]] bool transfer_done() const noexcept { return m_transfer && m_transfer->done(); }
  [[nodiscard]] BlockWriter::Slot& writer_slot() noexcept { return m_writing; }
  // True when the attempt under way or last made failed on this computer (a file could
  // not be opened, read or written), not because of its source.
  [[nodiscard]] bool failed_locally() const noexcept { return m_failed_locally; }
  // The source of the attempt under way or last made.
  [[nodiscard]] std::size_t source() const noexcept { return m_source; }
  // Keeps `cause` as the last failure of the current source.
  void note_failure(std::string cause);
  // Each source's last failure, "<url>: <cause>" joined by "; " (sources that never
  // failed are left out).
  [[nodiscard]] std::string failures_text() const;

  // Begins an attempt on `source`: a staged file longer than the entry is deleted, one of
  // its size is left to `prove_staged`, a shorter one is resumed with a Range request
  // (the sources serve the same bytes). An error fails the attempt.
  [[nodiscard]] Result<Begun> begin(std::size_t source);
  // Hashes a staged file that was complete before any request and proves it; a hashing
  // error or a wrong digest fails the entry for good.
  [[nodiscard]] Result<void> prove_staged();
  // The transfer finished: an error fails the attempt (what arrived is written).
  [[nodiscard]] Result<Ended> end_transfer();
  // Hands the last bytes to the writer, which writes them, checks through its handle that
  // the file holds as many bytes as were hashed, and closes it; with `report`, the writer
  // wakes the client once done. An error fails the attempt.
  [[nodiscard]] Result<void> finish(bool report);
  // After `finish`, once the writer is idle: the write's outcome (an error fails the
  // attempt).
  [[nodiscard]] Result<void> written();
  // After `written`: proves the body's digest; a wrong one fails the entry for good and
  // deletes the staged file, which would fail the same way on every later run.
  [[nodiscard]] Result<void> prove_body();
  // The pace rules of the transfer and the age of the block being filled: an error fails
  // the attempt.
  [[nodiscard]] Result<void> keep_pace(std::chrono::steady_clock::time_point now);
  // Time in which the client was not driven does not count against the server.
  void discount(std::chrono::steady_clock::duration idle) noexcept;
  // Ends the response: what arrived is written (as far as the disk allows) and the
  // connection is dropped.
  void abandon();

  // net::ResponseSink, called while the client is driven.
  [[nodiscard]] Result<void> on_response(const net::Response& response) override;
  [[nodiscard]] Result<void> on_body(std::span<const char> bytes) override;

  // Progress of this entry alone (one transfer at a time reports per entry).
  std::uint64_t reported = 0;
  std::chrono::steady_clock::time_point last_progress{};

private:
  // Where the response of the running request stands.
  enum class Response : std::uint8_t {
    none,           // no response taken in yet (or it was written and closed)
    accepted,       // what it brings belongs in the staged file
    resume_refused, // it does not continue the staged part: ask again from the start
  };

  [[nodiscard]] Result<void> request(std::optional<std::uint64_t> range_from);
  [[nodiscard]] Result<void> open(std::uint64_t present);
  [[nodiscard]] Result<void> take_in(std::uint64_t present);
  [[nodiscard]] Result<void> create();
  [[nodiscard]] Result<void> flush();
  [[nodiscard]] Result<void> drain();
  [[nodiscard]] Result<void> verify(const std::string& digest);
  void log(std::string message) const;
  // Passes `result` on, noting a failure as this computer's.
  [[nodiscard]] Result<void> local(Result<void> result);

  JobContext m_context;
  const ManifestFile m_entry;
  const std::vector<std::string> m_urls;
  std::vector<std::string> m_last_failures; // by source; empty: none
  std::size_t m_source = 0;
  bool m_failed_locally = false;
  const std::filesystem::path m_staged;
  const std::string m_label;

  std::unique_ptr<net::Transfer> m_transfer;
  std::optional<std::uint64_t> m_resume_from; // the Range asked for by the running request
  std::optional<bool> m_multiplexed;
  Response m_response = Response::none;
  // Used by the writer while `m_writing` is busy, else by this thread.
  std::optional<os::FileWriter> m_file;
  std::unique_ptr<Sha256> m_digest;
  BlockWriter::Slot m_writing;
  // Bytes received and not yet handed to the writer, at most one block; `m_spare` is the
  // block being written.
  std::unique_ptr<char[]> m_block;
  std::unique_ptr<char[]> m_spare;
  std::size_t m_buffered = 0;
  std::chrono::steady_clock::time_point m_buffered_since{};
  std::uint64_t m_got = 0;
  std::uint64_t m_received = 0;
};

} // namespace ostravel::download
