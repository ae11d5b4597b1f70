// The curl side of a client and its transfers, for the transport's own sources only: no
// header outside net/ includes this one.
#pragma once

#include "net/client.hpp"
#include "net/rate_cap.hpp"
#include "net/tls_trust.hpp"
#include "net/transfer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostravel::net {

struct Client::State {
  explicit State(ClientSettings settings) noexcept;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  std::chrono::seconds connect_timeout;
  std::chrono::seconds stall_limit;
  std::chrono::seconds slow_window;
  std::uint64_t slow_min_bytes;
  std::uint32_t parallel;
  // Negotiate HTTP/2 over TLS (several transfers then share one connection); else HTTP/1.1.
  bool http2;
  RateCap rate_cap;
  TrustedRoots roots;
  // Keeps connections between the transfers of one client.
  CURLM* multi = nullptr;
  // Transfers that curl holds back until the rate cap allows more.
  std::vector<Transfer::State*> held;
  // The sockets curl watches and what for (`CURL_WAIT_POLLIN`, `CURL_WAIT_POLLOUT`), kept
  // by its socket callback, so that a round acts on the ready sockets only instead of
  // asking after every transfer's socket; `ready` is the copy a wait fills in.
  std::vector<curl_waitfd> sockets;
  std::vector<curl_waitfd> ready;
  // Set when a transfer gives its caller something to act on: its response began or it
  // finished.
  bool news = false;

  // Lets curl act on `socket` (`CURL_SOCKET_TIMEOUT`: on its timers), then marks every
  // transfer that finished.
  [[nodiscard]] Result<void> act(curl_socket_t socket, int events);
  // Lets curl act on its timers while one is due (a request just added, a transfer
  // resumed, curl's own time limits).
  [[nodiscard]] Result<void> act_on_due();
  // Marks every transfer that curl reports finished.
  void mark_finished();
  // Hands over what curl held back for the rate cap.
  void release_held();
};

struct Transfer::State {
  using Clock = std::chrono::steady_clock;

  State(Client::State& owner, ResponseSink& receiver) noexcept : client(owner), sink(receiver) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // Creates the request for `url` and adds it to the client's multi handle; `ranges`, when
  // not empty, is what follows "Range: bytes=".
  [[nodiscard]] Result<void> start(const std::string& url, const std::string& ranges,
                                   std::uint64_t expected_size);
  // The response's status and headers are final: keeps them and tells the sink.
  void accept_response(long status, Response::Headers headers);
  // Notes `length` bytes that arrived now, for the pace rules and the rate cap.
  void count_arrival(std::size_t length);
  // The slow-transfer rule (drops arrivals older than the window).
  [[nodiscard]] bool is_too_slow(Clock::time_point now);
  // Resumes a transfer that curl held back; a failure ends it.
  void resume();

  [[nodiscard]] Error transfer_error() const;
  [[nodiscard]] Error too_slow_error() const;
  // Refuses a redirect from https to http (from the header callback): true when refused.
  [[nodiscard]] bool refuse_downgrade(std::string_view location);
  // One line of a header block (from the header callback): false ends the transfer.
  [[nodiscard]] bool take_header_line(std::string_view line);
  // The end of a header block: false ends the transfer.
  [[nodiscard]] bool end_header_block();

  Client::State& client;
  ResponseSink& sink;
  CURL* easy = nullptr;
  bool added = false;
  curl_slist* request_headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  // Response state, written by the callbacks.
  bool headers_ready = false;
  long block_status = 0;
  Response::Headers block_headers;
  bool done = false;
  CURLcode result = CURLE_OK;

  Clock::time_point begun{};
  Clock::time_point last_data{};
  // The slow-transfer window: when it began, and the bytes that arrived in it, by time.
  std::optional<Clock::time_point> window_origin;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> arrivals;
  std::uint64_t window_bytes = 0;
  // Set when a redirect was refused or the sink failed; the transfer then fails with it.
  std::optional<Error> refusal;
};

} // namespace ostravel::net
