#include "net/client.hpp"

#include "net/curl_state.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

namespace ostravel::net {
namespace {

using namespace std::chrono_literals;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl's socket callback: keeps `Client::State::sockets` up to date.
int watch_socket(CURL* /*easy*/, curl_socket_t socket, int what, void* client,
                 void* /*per_socket*/) {
  auto& sockets = static_cast<Client::State*>(client)->sockets;
  const auto found = std::ranges::find(sockets, socket, &curl_waitfd::fd);
  if (what == CURL_POLL_REMOVE) {
    if (found != sockets.end())
      sockets.erase(found);
    return 0;
  }
  const auto events = static_cast<short>(((what & CURL_POLL_IN) != 0 ? CURL_WAIT_POLLIN : 0) |
                                         ((what & CURL_POLL_OUT) != 0 ? CURL_WAIT_POLLOUT : 0));
  if (found == sockets.end())
    sockets.push_back({.fd = socket, .events = events, .revents = 0});
  else
    found->events = events;
  return 0;
}

} // namespace

Client::State::State(ClientSettings settings) noexcept
    : connect_timeout(settings.connect_timeout), stall_limit(settings.stall_limit),
      slow_window(settings.slow_window), slow_min_bytes(settings.slow_min_bytes),
      parallel(std::max<std::uint32_t>(settings.parallel, 1)), http2(parallel > 1),
      rate_cap{.bytes_per_second = settings.bytes_per_second},
      roots(std::move(settings.extra_roots)) {}

Client::State::~State() {
  if (multi != nullptr)
    curl_multi_cleanup(multi);
}

Result<std::unique_ptr<Client>> Client::create(ClientSettings settings) {
  init_curl_once();
  auto state = std::make_unique<State>(std::move(settings));
  CURLM* multi = curl_multi_init();
  state->multi = multi;
  if (multi == nullptr ||
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, watch_socket) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, state.get()) != CURLM_OK)
    return fail("Failed to create the HTTP client");
  // Connections to one host stay within `parallel`; over HTTP/2 each carries up to
  // `kMostStreams` transfers (fewer when the server says so), and a new transfer waits for
  // one that can carry it (PIPEWAIT) rather than opening a connection of its own.
  if (state->parallel > 1 && (curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                                                static_cast<long>(state->parallel)) != CURLM_OK ||
                              curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                                                static_cast<long>(kMostStreams)) != CURLM_OK))
    return fail("Failed to create the HTTP client");
  return std::make_unique<Client>(std::move(state));
}

Client::Client(std::unique_ptr<State> state) noexcept : m_state(std::move(state)) {}
Client::~Client() = default;

std::chrono::seconds Client::stall_limit() const noexcept {
  return m_state->stall_limit;
}

std::uint32_t Client::multiplexed_width() const noexcept {
  return m_state->http2 ? std::max(m_state->parallel, kMostStreams) : m_state->parallel;
}

void Client::wake() noexcept {
  curl_multi_wakeup(m_state->multi);
}

Result<std::unique_ptr<Transfer>> Client::launch(const std::string& url,
                                                 std::optional<std::uint64_t> range_from,
                                                 ResponseSink& sink, std::uint64_t expected_size,
                                                 std::optional<std::uint64_t> range_last) {
  std::string ranges;
  if (range_from)
    ranges = std::to_string(*range_from) + "-" +
             (range_last ? std::to_string(*range_last) : std::string());
  auto state = std::make_unique<Transfer::State>(*m_state, sink);
  OSTRAVEL_TRY(state->start(url, ranges, expected_size));
  return std::make_unique<Transfer>(std::move(state));
}

Result<std::unique_ptr<Transfer>> Client::launch_ranges(const std::string& url,
                                                        std::span<const ByteRange> ranges,
                                                        ResponseSink& sink,
                                                        std::uint64_t expected_size) {
  auto state = std::make_unique<Transfer::State>(*m_state, sink);
  OSTRAVEL_TRY(state->start(url, range_header_value(ranges), expected_size));
  return std::make_unique<Transfer>(std::move(state));
}

Result<void> Client::drive(std::chrono::milliseconds wait, bool look_first) {
  State& state = *m_state;
  // Over the cap: curl is not asked to read until the budget allows, so the kernel's
  // flow control holds the servers back.
  if (const auto hold = state.rate_cap.delay(RateCap::Clock::now()); hold > 0ms) {
    std::this_thread::sleep_for(std::min(std::max(wait, 1ms), hold));
    return {};
  }
  state.release_held();
  if (wait > 0ms && look_first) {
    // When the due timers give a caller something to act on, the round ends there.
    state.news = false;
    OSTRAVEL_TRY(state.act_on_due());
    if (state.news)
      return {};
  }
  // The watched sockets go beside curl's own wait (its wake-up and its timers); curl
  // then acts on the ready ones only.
  state.ready = state.sockets;
  if (const CURLMcode mc = curl_multi_poll(state.multi, state.ready.data(),
                                           static_cast<unsigned>(state.ready.size()),
                                           static_cast<int>(wait.count()), nullptr);
      mc != CURLM_OK)
    return fail(Error(curl_multi_strerror(mc)));
  for (const curl_waitfd& socket : state.ready) {
    const int events = ((socket.revents & CURL_WAIT_POLLIN) != 0 ? CURL_CSELECT_IN : 0) |
                       ((socket.revents & CURL_WAIT_POLLOUT) != 0 ? CURL_CSELECT_OUT : 0);
    if (events != 0)
      OSTRAVEL_TRY(state.act(socket.fd, events));
  }
  return state.act_on_due();
}

void Client::State::release_held() {
  // The budget allows more: what curl held back for it is handed over (through the body
  // callback).
  for (Transfer::State* transfer : std::exchange(held, {}))
    transfer->resume();
}

Result<void> Client::State::act(curl_socket_t socket, int events) {
  int running = 0;
  if (const CURLMcode mc = curl_multi_socket_action(multi, socket, events, &running);
      mc != CURLM_OK)
    return fail(Error(curl_multi_strerror(mc)));
  mark_finished();
  return {};
}

Result<void> Client::State::act_on_due() {
  // Acting on one timer can make another due at once (a connection that opened sends
  // its request); a few rounds catch those, the next drive the rest.
  for (int round = 0; round < 4; ++round) {
    long due = -1;
    if (curl_multi_timeout(multi, &due) != CURLM_OK || due != 0)
      break;
    OSTRAVEL_TRY(act(CURL_SOCKET_TIMEOUT, 0));
  }
  return {};
}

void Client::State::mark_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE)
      continue;
    void* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    auto* transfer = static_cast<Transfer::State*>(owner);
    if (transfer == nullptr)
      continue;
    news = true;
    transfer->done = true;
    transfer->result = message->data.result;
    if (transfer->result == CURLE_OK && !transfer->headers_ready) {
      // Complete without a final header block (cannot happen with HTTP/1.x).
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      transfer->accept_response(status, std::move(transfer->block_headers));
    }
  }
}

} // namespace ostravel::net
