// The streaming side of the HTTP client (private to the core): GET requests whose
// responses are read piece by piece on the caller's thread.
//
// Transfers are driven by libcurl's multi interface on the thread that calls the
// client; nothing runs in the background. A transfer is used in one of two ways:
// - pulled (`start`, `read_body`, `read_all`): the caller asks for the next bytes.
//   Between reads the transfer is idle: bytes that arrive early stay inside curl (the
//   transfer is paused), so a caller that writes a block to disk is never flooded.
// - pushed (`launch` with a `ResponseSink`): several transfers run side by side while
//   the caller drives the client (`HttpClient::Impl::drive`); each hands its response
//   to its sink as it arrives.
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/http.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <deque>
#include <functional>
#include <memory>
#include <openssl/types.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostravel {

// A token bucket over every transfer of one client.
struct RateCap {
  using Clock = std::chrono::steady_clock;

  std::uint64_t bytes_per_second = 0; // 0: no cap
  double tokens = 0;
  Clock::time_point refilled = Clock::now();

  // How long reading must wait before the budget allows more (0 when it allows now).
  [[nodiscard]] std::chrono::milliseconds delay(Clock::time_point now);
  void spend(std::size_t bytes) noexcept {
    if (bytes_per_second != 0)
      tokens -= static_cast<double>(bytes);
  }
};

class HttpTransfer;

struct HttpClient::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // 0 means curl's default connect time-out.
  std::chrono::seconds connect_timeout{30};
  // 0 means no stall limit.
  std::chrono::seconds stall_limit{30};
  // A streamed body fails when fewer than `slow_min_bytes` arrive in any `slow_window`
  // (0 for either: no such rule).
  std::chrono::seconds slow_window{30};
  std::uint64_t slow_min_bytes = 1024;
  // The most bytes per second that its transfers receive together.
  RateCap rate_cap;
  // The most transfers that run side by side (connections to one host).
  std::uint32_t parallel = 1;
  // The extra CA file's text (PEM); its certificates are trusted beside the built-in set.
  std::string extra_roots;
  // The trusted roots, made for the first TLS connection (plain http needs none).
  X509_STORE* trusted_roots = nullptr;
  // Negotiate HTTP/2 over TLS (several transfers then share one connection); else HTTP/1.1.
  bool http2 = false;
  // Keeps connections between the transfers of one client.
  CURLM* multi = nullptr;
  // Pushed transfers that curl holds back until the rate cap allows more.
  std::vector<HttpTransfer*> held;
  // The sockets curl watches and what for (`CURL_WAIT_POLLIN`, `CURL_WAIT_POLLOUT`), kept
  // by its socket callback, so that a round acts on the ready sockets only instead of
  // asking after every transfer's socket; `ready` is the copy a wait fills in.
  std::vector<curl_waitfd> sockets;
  std::vector<curl_waitfd> ready;
  // Set when a transfer gives its caller something to act on: its response began, it
  // waits for its reader, or it finished.
  bool news = false;

  // One round of curl work on the sockets that are ready after a wait of at most `wait`
  // (none when 0; curl's timers and wake-up end it early), and on the timers that are
  // due. A finished transfer is marked done. While the rate cap is exhausted curl is not
  // asked to read (the wait is spent sleeping instead), so the kernel's flow control
  // holds the servers back. With `look_first`, due timers are acted on before the wait,
  // and what that gives a caller to act on ends the round (see the definition).
  [[nodiscard]] Result<void> drive(std::chrono::milliseconds wait, bool look_first = true);
  // Ends a wait in `drive` early. Any thread may call it.
  void wake() noexcept { curl_multi_wakeup(multi); }
  // The trusted roots; null when they cannot be made.
  X509_STORE* roots();
  // Lets curl act on `socket` (`CURL_SOCKET_TIMEOUT`: on its timers), then marks every
  // transfer that finished.
  [[nodiscard]] Result<void> act(curl_socket_t socket, int events);
  // Lets curl act on its timers while one is due (a request just added, a transfer
  // resumed, curl's own time limits).
  [[nodiscard]] Result<void> act_on_due();
  // Marks every transfer that curl reports finished.
  void mark_finished();
};

// Receives the response of a pushed transfer, on the thread that drives the client.
class ResponseSink {
public:
  ResponseSink() = default;
  ResponseSink(const ResponseSink&) = delete;
  ResponseSink& operator=(const ResponseSink&) = delete;

  // The final response's status and headers are known (redirects were followed).
  // An error ends the transfer with that error.
  [[nodiscard]] virtual Result<void> on_response(const HttpTransfer& transfer) = 0;
  // The next bytes of the body. An error ends the transfer with that error.
  [[nodiscard]] virtual Result<void> on_body(std::span<const char> bytes) = 0;

protected:
  ~ResponseSink() = default;
};

// Asked between waits; true ends the wait early (a pause was requested).
using Interrupted = std::function<bool()>;

// What one `HttpTransfer::read_body` delivered.
struct BodyChunk {
  std::size_t size = 0; // bytes placed at the start of the buffer
  bool ended = false;   // the body is complete (then `size` is 0)
};

// The error of an HTTP error status: "HTTP status <code>".
[[nodiscard]] Error http_status_error(long status);

class HttpTransfer {
public:
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  // Abandons an unfinished response (its connection is closed).
  ~HttpTransfer();

  // Sends a GET request for `url`, with "Range: bytes=<range_from>-" when given, and
  // waits for the final response's status and headers (redirects are followed). The
  // response must begin within the client's stall limit. Errors: curl's description
  // ("<curl error>: <detail>"), "Operation timed out: no response within <n> second(s)",
  // or "Transfer interrupted" when `interrupted` returned true while waiting.
  [[nodiscard]] static Result<std::unique_ptr<HttpTransfer>>
  start(HttpClient& client, const std::string& url, std::optional<std::uint64_t> range_from,
        const Interrupted& interrupted = {});

  // Sends the same request as `start`, but returns at once: the response goes to `sink`
  // while the caller drives the client, until `done()`. The sink must outlive the
  // transfer. `expected_size`, the body's length if known (else 0), sizes curl's buffer.
  [[nodiscard]] static Result<std::unique_ptr<HttpTransfer>>
  launch(HttpClient& client, const std::string& url, std::optional<std::uint64_t> range_from,
         ResponseSink& sink, std::uint64_t expected_size = 0);

  // A pushed transfer has ended: its sink has seen everything it will see.
  [[nodiscard]] bool done() const noexcept { return m_done; }
  // How a pushed transfer that is `done()` ended: the sink's error, a refused redirect,
  // or curl's description.
  [[nodiscard]] Result<void> outcome() const;
  // The pace rules of a pushed transfer that has not ended, as `read_body` applies
  // them: "Operation timed out: no response within <n> second(s)", "Operation timed
  // out: no data received within <n> second(s)", "Transfer too slow: less than <bytes>
  // in <n> s".
  [[nodiscard]] Result<void> check_pace(std::chrono::steady_clock::time_point now);
  // Time in which the client was not driven (the caller was busy elsewhere) does not
  // count against the pace rules.
  void discount(std::chrono::steady_clock::duration idle) noexcept;

  [[nodiscard]] long status() const noexcept { return m_status; }
  // The value of the final response's header `name` (ASCII case ignored), if present.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

  // Reads the next bytes of the body into `buffer`. Returns when the buffer is full,
  // when at least one byte is there and `flush_after` has passed since the call
  // began, when the body has ended (`ended`, size 0), or when `interrupted` returns
  // true (with whatever has arrived, possibly nothing). Bytes received before an
  // error are delivered first; the error comes with the next call. Errors: curl's
  // description, "Operation timed out: no data received within <n> second(s)"
  // when no byte arrives within the client's stall limit, or "Transfer too slow:
  // less than <bytes> in <n> s" when too little arrives in the client's slow window
  // (time the caller spends between reads, with the transfer held back, is not counted).
  [[nodiscard]] Result<BodyChunk> read_body(std::span<char> buffer,
                                            std::chrono::milliseconds flush_after,
                                            const Interrupted& interrupted = {});

  // Reads the whole remaining body; it must be complete within the stall limit.
  // Returns nullopt, without reading further, as soon as the body (or its announced
  // Content-Length) exceeds `limit` bytes. Errors: curl's description, "Operation timed
  // out: body not complete within <n> second(s)", or "Transfer interrupted" once
  // `interrupted` says so.
  [[nodiscard]] Result<std::optional<std::string>> read_all(std::size_t limit,
                                                            const Interrupted& interrupted = {});

private:
  using Clock = std::chrono::steady_clock;

  explicit HttpTransfer(HttpClient::Impl& client) noexcept : m_client(client) {}

  friend struct HttpClient::Impl;

  // Creates the request and adds it to the client's multi handle.
  [[nodiscard]] static Result<std::unique_ptr<HttpTransfer>>
  create(HttpClient& client, const std::string& url, std::optional<std::uint64_t> range_from,
         ResponseSink* sink, std::uint64_t expected_size);
  // The response's status and headers are final: keeps them and tells the sink.
  void accept_response(long status, std::vector<std::pair<std::string, std::string>> headers);
  // Notes `length` bytes that arrived now, for the pace rules and the rate cap.
  void count_arrival(std::size_t length);
  // The slow-transfer rule (drops arrivals older than the window).
  [[nodiscard]] bool is_too_slow(Clock::time_point now);

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

  [[nodiscard]] Error transfer_error() const;
  [[nodiscard]] Error timeout_error(std::string_view what) const;
  [[nodiscard]] Error too_slow_error() const;
  // Refuses a redirect from https to http (from the header callback): true when refused.
  [[nodiscard]] bool refuse_downgrade(std::string_view location);
  [[nodiscard]] Result<BodyChunk> fill(std::span<char> buffer,
                                       std::chrono::milliseconds flush_after,
                                       const Interrupted& interrupted,
                                       std::optional<Clock::time_point> deadline);

  HttpClient::Impl& m_client;
  CURL* m_easy = nullptr;
  bool m_added = false;
  curl_slist* m_request_headers = nullptr;
  char m_error_text[CURL_ERROR_SIZE] = {};

  // Response state, written by the callbacks.
  long m_status = 0;
  bool m_headers_ready = false;
  long m_block_status = 0;
  std::vector<std::pair<std::string, std::string>> m_block_headers;
  std::vector<std::pair<std::string, std::string>> m_headers;
  bool m_done = false;
  CURLcode m_result = CURLE_OK;

  // Body state: the caller's buffer while a read runs, bytes that did not fit.
  std::span<char> m_target;
  std::size_t m_filled = 0;
  std::string m_overflow;
  bool m_paused = false;          // curl holds bytes back (for the caller or the rate cap)
  bool m_held_for_caller = false; // ... because no read was running or its buffer was full
  Clock::time_point m_last_data{};
  // The slow-transfer window: when it began, and the bytes that arrived in it, by time.
  std::optional<Clock::time_point> m_window_origin;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> m_arrivals;
  std::uint64_t m_window_bytes = 0;
  // Set when a redirect was refused or the sink failed; the transfer then fails with it.
  std::optional<Error> m_refusal;
  // The receiver of a pushed transfer (null when pulled).
  ResponseSink* m_sink = nullptr;
  Clock::time_point m_begun{};
};

} // namespace ostravel
