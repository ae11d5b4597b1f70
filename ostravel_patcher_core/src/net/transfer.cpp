#include "net/transfer.hpp"

#include "base/text.hpp"
#include "net/curl_state.hpp"
#include "ostravel/http.hpp"

#include <algorithm>
#include <openssl/ssl.h>

namespace ostravel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// curl's receive buffer, allocated for every transfer: below glibc's mmap threshold, so
// that it does not come from fresh pages (a page fault each) every time...
constexpr std::uint64_t kReadBufferSize = 64 * 1024;
// ... but larger for a body this long, where fewer, longer reads pay and the fresh
// pages cost little beside the body.
constexpr std::uint64_t kLargeReadBufferSize = 1024 * 1024;
constexpr std::uint64_t kLargeBody = 16 * kLargeReadBufferSize;
// Arrivals closer together than this share one entry of the slow-transfer window.
constexpr std::chrono::milliseconds kArrivalGrain = 100ms;

// Makes a TLS connection trust exactly the client's roots.
CURLcode use_trusted_roots(CURL* /*easy*/, void* ssl_ctx, void* client) {
  X509_STORE* roots = static_cast<Client::State*>(client)->roots.store();
  if (roots == nullptr)
    return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "1 KiB" for whole kibibytes, else "<n> bytes".
std::string amount_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % 1024 == 0)
    return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The request headers: identity encoding, and the ranges asked for, if any.
curl_slist* request_headers_for(const std::string& ranges) {
  curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  if (!ranges.empty() && headers != nullptr) {
    curl_slist* ranged = curl_slist_append(headers, ("Range: bytes=" + ranges).c_str());
    if (ranged == nullptr)
      curl_slist_free_all(headers);
    headers = ranged;
  }
  return headers;
}

// curl's receive buffer for a body of `expected_size` bytes (0: unknown). Under a rate cap,
// one read of curl's must not outrun the budget by more than a fraction of a second.
long buffer_size(const Client::State& client, std::uint64_t expected_size) {
  const std::uint64_t cap = client.rate_cap.bytes_per_second;
  if (cap == 0)
    return static_cast<long>(expected_size >= kLargeBody ? kLargeReadBufferSize : kReadBufferSize);
  return static_cast<long>(
      std::clamp<std::uint64_t>(cap / 8 / client.parallel, 1024, kReadBufferSize));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

// Every option of a request for `url`; the first that curl refuses, else CURLE_OK.
CURLcode set_options(Transfer::State& transfer, const std::string& url,
                     std::uint64_t expected_size) {
  Client::State& client = transfer.client;
  CURL* easy = transfer.easy;
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, transfer.error_text);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTP_VERSION,
      static_cast<long>(client.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  // Over TLS, a transfer waits for a connection that may carry it beside others (HTTP/2)
  // rather than opening one of its own; plain http is HTTP/1.1, one transfer a connection.
  set(CURLOPT_PIPEWAIT, client.http2 && text::starts_with_ascii_nocase(url, "https:") ? 1L : 0L);
  set(CURLOPT_PRIVATE, &transfer);
  set(CURLOPT_USERAGENT, std::string(kUserAgent).c_str()); // curl keeps a copy
  set(CURLOPT_HTTPHEADER, transfer.request_headers);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(client.connect_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, buffer_size(client, expected_size));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &use_trusted_roots);
  set(CURLOPT_SSL_CTX_DATA, &client); // the client outlives its transfers
  // A proxy's answer to CONNECT is no answer of the server's: its "200" would pass for
  // the response, and a failure of the TLS set-up after it for one of the body.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  return rc;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer::State*>(self);
  const std::size_t length = size * count;
  if (transfer.headers_ready)
    return length; // trailers
  transfer.last_data = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return transfer.take_header_line(line) ? length : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer::State*>(self);
  const std::size_t length = size * count;
  if (!transfer.headers_ready) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.accept_response(status, std::move(transfer.block_headers));
  }
  if (length == 0 || transfer.refusal)
    return 0;
  // Over the rate cap: curl keeps these bytes and reads nothing more for this transfer
  // until the client is driven with budget to spare.
  if (transfer.client.rate_cap.delay(RateCap::Clock::now()) > 0ms) {
    transfer.client.held.push_back(&transfer);
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.count_arrival(length);
  if (auto taken = transfer.sink.on_body({data, length}); !taken) {
    transfer.refusal = std::move(taken).error();
    return 0;
  }
  return length;
}

} // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : m_headers)
    if (text::iequals_ascii(key, name))
      return value;
  return std::nullopt;
}

Error http_status_error(long status) {
  return Error("HTTP status " + std::to_string(status));
}

Error timed_out_error(std::string_view what, std::chrono::seconds limit) {
  return Error(ErrorKind::network, "Operation timed out: " + std::string(what) + " within " +
                                       std::to_string(limit.count()) + " second(s)");
}

// --- Transfer -------------------------------------------------------------------------------

Transfer::Transfer(std::unique_ptr<State> state) noexcept : m_state(std::move(state)) {}
Transfer::~Transfer() = default;

bool Transfer::done() const noexcept {
  return m_state->done;
}

Result<void> Transfer::outcome() const {
  const State& state = *m_state;
  if (state.refusal)
    return fail(*state.refusal);
  if (state.done && state.result != CURLE_OK)
    return fail(state.transfer_error());
  return {};
}

Result<void> Transfer::check_pace(Clock::time_point now) {
  State& state = *m_state;
  const auto limit = state.client.stall_limit;
  if (!state.headers_ready) {
    if (limit.count() != 0 && now - state.begun >= limit)
      return fail(timed_out_error("no response", limit));
    return {};
  }
  if (limit.count() != 0 && now - state.last_data >= limit)
    return fail(timed_out_error("no data received", limit));
  if (state.is_too_slow(now))
    return fail(state.too_slow_error());
  return {};
}

void Transfer::discount(Clock::duration idle) noexcept {
  State& state = *m_state;
  state.begun += idle;
  state.last_data += idle;
  if (state.window_origin)
    *state.window_origin += idle;
  for (auto& arrival : state.arrivals)
    arrival.first += idle;
}

// --- Transfer::State ------------------------------------------------------------------------

Transfer::State::~State() {
  std::erase(client.held, this);
  if (added)
    curl_multi_remove_handle(client.multi, easy);
  if (easy != nullptr)
    curl_easy_cleanup(easy);
  curl_slist_free_all(request_headers);
}

Result<void> Transfer::State::start(const std::string& url, const std::string& ranges,
                                    std::uint64_t expected_size) {
  easy = curl_easy_init();
  request_headers = request_headers_for(ranges);
  if (easy == nullptr || request_headers == nullptr)
    return fail("Failed to create an HTTP request");
  if (const CURLcode rc = set_options(*this, url, expected_size); rc != CURLE_OK)
    return fail(Error(curl_easy_strerror(rc)));
  if (curl_multi_add_handle(client.multi, easy) != CURLM_OK)
    return fail("Failed to start an HTTP request");
  added = true;
  begun = Clock::now();
  last_data = begun;
  return {};
}

void Transfer::State::resume() {
  if (const CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT); rc != CURLE_OK) {
    done = true;
    result = rc;
  }
}

bool Transfer::State::take_header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    block_headers.clear();
    block_status = 0;
    if (const auto space = line.find(' '); space != std::string_view::npos) {
      long status = 0;
      for (const char c : line.substr(space + 1, 3))
        status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : 0;
      block_status = status;
    }
  } else if (line.empty()) {
    return end_header_block();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    block_headers.emplace_back(std::string(text::trim(line.substr(0, colon))),
                               std::string(text::trim(line.substr(colon + 1))));
  }
  return true;
}

bool Transfer::State::end_header_block() {
  const auto location = std::ranges::find_if(
      block_headers, [](const auto& h) { return text::iequals_ascii(h.first, "location"); });
  const bool redirect = is_followed_redirect(block_status) && location != block_headers.end();
  if (redirect && refuse_downgrade(location->second))
    return false; // ends the transfer before curl follows
  if (block_status >= 200 && !redirect) {
    accept_response(block_status, std::move(block_headers));
    if (refusal)
      return false; // the sink ends the transfer
  }
  block_headers.clear();
  return true;
}

void Transfer::State::accept_response(long status, Response::Headers headers) {
  headers_ready = true;
  client.news = true;
  // The body begins: the slow-transfer window starts with it.
  window_origin = Clock::now();
  long version = CURL_HTTP_VERSION_NONE;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  const bool multiplexed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
  if (auto accepted = sink.on_response(Response(status, std::move(headers), multiplexed));
      !accepted)
    refusal = std::move(accepted).error();
}

void Transfer::State::count_arrival(std::size_t length) {
  const auto now = Clock::now();
  last_data = now;
  if (!arrivals.empty() && now - arrivals.back().first < kArrivalGrain) {
    arrivals.back().first = now; // kept as long as its latest byte: never judged too early
    arrivals.back().second += length;
  } else {
    arrivals.emplace_back(now, length);
  }
  window_bytes += length;
  client.rate_cap.spend(length);
}

bool Transfer::State::is_too_slow(Clock::time_point now) {
  if (client.slow_window.count() == 0 || client.slow_min_bytes == 0 || !window_origin)
    return false;
  while (!arrivals.empty() && now - arrivals.front().first >= client.slow_window) {
    window_bytes -= arrivals.front().second;
    arrivals.pop_front();
  }
  return now - *window_origin >= client.slow_window && window_bytes < client.slow_min_bytes;
}

Error Transfer::State::transfer_error() const {
  if (refusal)
    return *refusal;
  std::string message = curl_easy_strerror(result);
  if (error_text[0] != '\0')
    message += std::string(": ") + error_text;
  return Error(ErrorKind::network, std::move(message));
}

Error Transfer::State::too_slow_error() const {
  return Error(ErrorKind::network, "Transfer too slow: less than " +
                                       amount_text(client.slow_min_bytes) + " in " +
                                       std::to_string(client.slow_window.count()) + " s");
}

bool Transfer::State::refuse_downgrade(std::string_view location) {
  char* current = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr ||
      !text::starts_with_ascii_nocase(current, "https:"))
    return false;
  // The target as curl will request it: Location resolved against the current URL.
  std::string target(location);
  bool downgrade = text::starts_with_ascii_nocase(target, "http:");
  if (CURLU* url = curl_url(); url != nullptr) {
    char* scheme = nullptr;
    char* full = nullptr;
    if (curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      downgrade = text::iequals_ascii(scheme, "http");
      target = full;
    }
    curl_free(scheme);
    curl_free(full);
    curl_url_cleanup(url);
  }
  if (downgrade)
    refusal = Error("Refused redirect from https to http: " + url_for_display(target));
  return downgrade;
}

} // namespace ostravel::net
