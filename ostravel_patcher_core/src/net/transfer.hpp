// One GET request of a client and its response, pushed to a sink as it arrives (private to
// the core). Curl stays behind this header: `Transfer::State` is the transport's own.
//
// A transfer runs while its client is driven (`Client::drive`), on the thread that drives
// it; nothing runs in the background. Redirects are followed (at most 10, http and https
// only, never from https to http).
#pragma once

#include "ostravel/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostravel::net {

// The final response's status and headers.
class Response {
public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  Response() = default;
  Response(long status, Headers headers, bool multiplexed = false) noexcept
      : m_status(status), m_headers(std::move(headers)), m_multiplexed(multiplexed) {}

  [[nodiscard]] long status() const noexcept { return m_status; }
  // True when it came over HTTP/2 (or later): its connection carries other transfers
  // beside it.
  [[nodiscard]] bool multiplexed() const noexcept { return m_multiplexed; }
  // The value of header `name` (ASCII case ignored), if present.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

private:
  long m_status = 0;
  Headers m_headers;
  bool m_multiplexed = false;
};

// Receives the response of a transfer, on the thread that drives the client.
class ResponseSink {
public:
  ResponseSink() = default;
  ResponseSink(const ResponseSink&) = delete;
  ResponseSink& operator=(const ResponseSink&) = delete;

  // The final response's status and headers are known (redirects were followed).
  // An error ends the transfer with that error.
  [[nodiscard]] virtual Result<void> on_response(const Response& response) = 0;
  // The next bytes of the body. An error ends the transfer with that error.
  [[nodiscard]] virtual Result<void> on_body(std::span<const char> bytes) = 0;

protected:
  ~ResponseSink() = default;
};

// Whether `status` is an HTTP error status (400 to 599).
[[nodiscard]] constexpr bool is_error_status(long status) noexcept {
  return status >= 400 && status <= 599;
}
// The error of an HTTP error status: "HTTP status <code>".
[[nodiscard]] Error http_status_error(long status);
// "Operation timed out: <what> within <limit> second(s)" (kind `ErrorKind::network`).
[[nodiscard]] Error timed_out_error(std::string_view what, std::chrono::seconds limit);

class Transfer {
public:
  struct State;

  explicit Transfer(std::unique_ptr<State> state) noexcept;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Abandons an unfinished response (its connection is closed).
  ~Transfer();

  // The transfer has ended: its sink has seen everything it will see.
  [[nodiscard]] bool done() const noexcept;
  // How a transfer that is `done()` ended: the sink's error, a refused redirect ("Refused
  // redirect from https to http: <target>"), or curl's description ("<curl error>:
  // <detail>", kind `ErrorKind::network`).
  [[nodiscard]] Result<void> outcome() const;
  // The pace rules of a transfer that has not ended: "Operation timed out: no response
  // within <n> second(s)" (the stall limit from the request), "Operation timed out: no data
  // received within <n> second(s)" (the stall limit between bytes), "Transfer too slow:
  // less than <bytes> in <n> s" (too little in any slow window once the body began).
  [[nodiscard]] Result<void> check_pace(std::chrono::steady_clock::time_point now);
  // Time in which the client was not driven (the caller was busy elsewhere) does not
  // count against the pace rules.
  void discount(std::chrono::steady_clock::duration idle) noexcept;

private:
  std::unique_ptr<State> m_state;
};

} // namespace ostravel::net
