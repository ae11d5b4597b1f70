#include "net/body_collector.hpp"

#include "net/client.hpp"
#include "net/transfer.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <span>

namespace ostravel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long one wait inside curl may last before the caller's interruption is asked again.
constexpr std::chrono::milliseconds kPollSlice = 20ms;

// Whether `announced`, a Content-Length, says more than `limit` bytes.
bool announces_more(const std::optional<std::string>& announced, std::size_t limit) {
  if (!announced)
    return false;
  std::uint64_t length = 0;
  const char* end = announced->data() + announced->size();
  const auto [next, ec] = std::from_chars(announced->data(), end, length);
  return ec == std::errc() && next == end && length > limit;
}

// Takes a body of at most `limit` bytes; once it knows that it has all it wants (an error
// status, or too much), it ends the transfer.
class BodyCollector final : public ResponseSink {
public:
  explicit BodyCollector(std::size_t limit) noexcept : m_limit(limit) {}

  [[nodiscard]] Result<void> on_response(const Response& response) override {
    m_status = response.status();
    m_content_range = response.header("Content-Range");
    m_content_type = response.header("Content-Type");
    m_responded = Clock::now();
    if (is_error_status(m_status))
      return stop(); // its body is not read
    if (announces_more(response.header("Content-Length"), m_limit)) {
      m_too_large = true;
      return stop();
    }
    return {};
  }

  [[nodiscard]] Result<void> on_body(std::span<const char> bytes) override {
    if (bytes.size() > m_limit - m_body.size()) {
      m_too_large = true;
      return stop();
    }
    m_body.append(bytes.data(), bytes.size());
    return {};
  }

  // The response as far as it came, with `body`.
  [[nodiscard]] CollectedResponse response(Result<std::optional<std::string>> body) const {
    return CollectedResponse{m_status, m_content_range, m_content_type, std::move(body)};
  }
  [[nodiscard]] const std::optional<Clock::time_point>& responded() const noexcept {
    return m_responded;
  }
  // It ended the transfer itself.
  [[nodiscard]] bool stopped() const noexcept { return m_stopped; }
  [[nodiscard]] std::optional<std::string> take_body() {
    if (m_too_large)
      return std::nullopt;
    return std::move(m_body);
  }

private:
  Result<void> stop() {
    m_stopped = true;
    return fail("Collected"); // ends the transfer; never shown
  }

  std::size_t m_limit;
  long m_status = 0;
  std::optional<std::string> m_content_range;
  std::optional<std::string> m_content_type;
  std::optional<Clock::time_point> m_responded;
  bool m_stopped = false;
  bool m_too_large = false;
  std::string m_body;
};

// Drives `transfer` until `collector` has its whole response.
Result<CollectedResponse> collect(Client& client, Transfer& transfer, BodyCollector& collector,
                                  const Interrupted& interrupted) {
  const auto begun = Clock::now();
  // An error before the response began fails the fetch; after, only its body.
  const auto failed = [&collector](Error error) -> Result<CollectedResponse> {
    if (!collector.responded())
      return fail(std::move(error));
    return collector.response(fail(std::move(error)));
  };
  if (auto sent = client.drive(0ms); !sent) // the request goes out
    return failed(std::move(sent).error());
  while (!transfer.done() && !collector.stopped()) {
    if (interrupted && interrupted())
      return failed(Error("Transfer interrupted"));
    // The stall limit counts from the request until the response begins, and from there
    // on for the whole body.
    auto wait = kPollSlice;
    if (const auto stall_limit = client.stall_limit(); stall_limit.count() != 0) {
      const auto end = collector.responded().value_or(begun) + stall_limit;
      const auto now = Clock::now();
      if (now >= end)
        return failed(timed_out_error(collector.responded() ? "body not complete" : "no response",
                                      stall_limit));
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(end - now));
    }
    if (auto driven = client.drive(wait); !driven)
      return failed(std::move(driven).error());
  }
  if (!collector.stopped()) {
    if (auto outcome = transfer.outcome(); !outcome)
      return failed(std::move(outcome).error());
  }
  return collector.response(collector.take_body());
}

} // namespace

Result<CollectedResponse> fetch_body(Client& client, const std::string& url, std::size_t limit,
                                     const Interrupted& interrupted) {
  BodyCollector collector(limit);
  OSTRAVEL_TRY_ASSIGN(const auto transfer, client.launch(url, std::nullopt, collector));
  return collect(client, *transfer, collector, interrupted);
}

Result<CollectedResponse> fetch_range(Client& client, const std::string& url, std::uint64_t first,
                                      std::uint64_t last, std::size_t limit,
                                      const Interrupted& interrupted) {
  BodyCollector collector(limit);
  OSTRAVEL_TRY_ASSIGN(const auto transfer, client.launch(url, first, collector, limit, last));
  return collect(client, *transfer, collector, interrupted);
}

Result<CollectedResponse> fetch_ranges(Client& client, const std::string& url,
                                       std::span<const ByteRange> ranges, std::size_t limit,
                                       const Interrupted& interrupted) {
  BodyCollector collector(limit);
  OSTRAVEL_TRY_ASSIGN(const auto transfer, client.launch_ranges(url, ranges, collector, limit));
  return collect(client, *transfer, collector, interrupted);
}

} // namespace ostravel::net
