// The streaming side of the HTTP client (private to the core): one GET request whose
// response is read piece by piece on the caller's thread.
//
// A transfer is driven by libcurl's multi interface on the thread that calls its
// members; nothing runs in the background. Between calls the transfer is idle: bytes
// that arrive early stay inside curl (the transfer is paused), so a caller that
// writes a block to disk is never flooded. One client runs one transfer at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "ostravel/error.hpp"
#include "ostravel/http.hpp"

namespace ostravel {

struct HttpClient::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // 0 means curl's default connect time-out.
  std::chrono::seconds connect_timeout{30};
  // 0 means no stall limit.
  std::chrono::seconds stall_limit{30};
  // The trusted roots (PEM): the built-in set plus the extra CA file's certificates.
  std::string trusted_roots;
  // Keeps connections between the transfers of one client.
  CURLM* multi = nullptr;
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

  [[nodiscard]] long status() const noexcept { return m_status; }
  // The value of the final response's header `name` (ASCII case ignored), if present.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

  // Reads the next bytes of the body into `buffer`. Returns when the buffer is full,
  // when at least one byte is there and `flush_after` has passed since the call
  // began, when the body has ended (`ended`, size 0), or when `interrupted` returns
  // true (with whatever has arrived, possibly nothing). Bytes received before an
  // error are delivered first; the error comes with the next call. Errors: curl's
  // description, or "Operation timed out: no data received within <n> second(s)"
  // when no byte arrives within the client's stall limit.
  [[nodiscard]] Result<BodyChunk> read_body(std::span<char> buffer,
                                            std::chrono::milliseconds flush_after,
                                            const Interrupted& interrupted = {});

  // Reads the whole remaining body; it must be complete within the stall limit.
  // Errors: curl's description, or "Operation timed out: body not complete within
  // <n> second(s)".
  [[nodiscard]] Result<std::string> read_all();

private:
  using Clock = std::chrono::steady_clock;

  explicit HttpTransfer(HttpClient::Impl& client) noexcept : m_client(client) {}

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

  // One round of curl work followed by a wait of at most `wait`.
  [[nodiscard]] Result<void> pump(std::chrono::milliseconds wait);
  [[nodiscard]] Error transfer_error() const;
  [[nodiscard]] Error timeout_error(std::string_view what) const;
  [[nodiscard]] Result<BodyChunk> fill(std::span<char> buffer, std::chrono::milliseconds flush_after,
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
  bool m_paused = false;
  Clock::time_point m_last_data{};
};

} // namespace ostravel
