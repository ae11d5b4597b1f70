// The transport under `HttpClient` (private to the core): one multi handle that runs the
// client's transfers side by side on the thread that drives it. Curl stays behind this
// header: `Client::State` is the transport's own.
//
// A round of `drive` waits for the client's sockets (or a wake-up, or curl's timers) and
// lets curl act on the ready ones; transfers hand their responses to their sinks
// meanwhile. One thread drives a client at a time; `wake` may be called from any thread.
#pragma once

#include "net/byteranges.hpp"
#include "ostravel/error.hpp"
#include "ostravel/http.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ostravel {
namespace net {

class ResponseSink;
class Transfer;

// The most transfers one HTTP/2 connection carries at once (fewer when the server allows
// fewer).
inline constexpr std::uint32_t kMostStreams = 32;

// How a client's transfers behave.
struct ClientSettings {
  // 0 means curl's default connect time-out.
  std::chrono::seconds connect_timeout{30};
  // 0 means no stall limit.
  std::chrono::seconds stall_limit{30};
  // A body fails when fewer than `slow_min_bytes` arrive in any `slow_window` (0 for
  // either: no such rule).
  std::chrono::seconds slow_window{30};
  std::uint64_t slow_min_bytes = 1024;
  // The most bytes per second that the transfers receive together (0: no cap).
  std::uint64_t bytes_per_second = 0;
  // The most connections to one host, and the most transfers side by side over HTTP/1.1;
  // above 1, HTTP/2 is negotiated over TLS, so that several transfers share one
  // connection (at most `kMostStreams` on each).
  std::uint32_t parallel = 1;
  // The extra CA file's text (PEM); its certificates are trusted beside the build's set.
  std::string extra_roots;
};

class Client {
public:
  struct State;

  // Errors: "Failed to create the HTTP client".
  [[nodiscard]] static Result<std::unique_ptr<Client>> create(ClientSettings settings);

  explicit Client(std::unique_ptr<State> state) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Its transfers must have been destroyed before.
  ~Client();

  // Sends a GET request for `url`, with "Range: bytes=<range_from>-" when given (and
  // "-<range_last>" with `range_last`, the last byte asked for), and returns at once: the
  // response goes to `sink` while the client is driven, until the transfer is `done()`.
  // The sink must outlive the transfer. `expected_size`, the body's length if known (else
  // 0), sizes curl's buffer. Errors: "Failed to create an HTTP request", "Failed to start
  // an HTTP request", or curl's description of a refused option.
  [[nodiscard]] Result<std::unique_ptr<Transfer>>
  launch(const std::string& url, std::optional<std::uint64_t> range_from, ResponseSink& sink,
         std::uint64_t expected_size = 0, std::optional<std::uint64_t> range_last = std::nullopt);
  // The same with "Range: bytes=<first>-<last>,<first>-<last>..." for `ranges` (not empty).
  [[nodiscard]] Result<std::unique_ptr<Transfer>> launch_ranges(const std::string& url,
                                                                std::span<const ByteRange> ranges,
                                                                ResponseSink& sink,
                                                                std::uint64_t expected_size = 0);

  // One round of work on the sockets that are ready after a wait of at most `wait` (none
  // when 0; a wake-up and curl's timers end it early), and on the timers that are due.
  // While the rate cap is exhausted curl is not asked to read (the wait is spent sleeping
  // instead), so the kernel's flow control holds the servers back. With `look_first`, due
  // timers are acted on before the wait, and a response that began or a transfer that
  // ended there ends the round. Errors: curl's description of a failed multi call.
  [[nodiscard]] Result<void> drive(std::chrono::milliseconds wait, bool look_first = true);
  // Ends a wait in `drive` early. Any thread may call it.
  void wake() noexcept;

  // The stall limit (0: none).
  [[nodiscard]] std::chrono::seconds stall_limit() const noexcept;
  // The most transfers worth running side by side once responses come over HTTP/2:
  // `kMostStreams` on each connection that HTTP/2 may be negotiated for, else `parallel`.
  [[nodiscard]] std::uint32_t multiplexed_width() const noexcept;

private:
  std::unique_ptr<State> m_state;
};

} // namespace net

// The way of the core to the transport of an `HttpClient`.
struct HttpClientAccess {
  [[nodiscard]] static net::Client& transport(HttpClient& client) noexcept {
    return *client.m_transport;
  }
};

namespace net {

// The transport under `client`.
[[nodiscard]] inline Client& transport(HttpClient& client) noexcept {
  return HttpClientAccess::transport(client);
}

} // namespace net
} // namespace ostravel
