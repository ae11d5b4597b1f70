#include "ostravel/http.hpp"

#include "builtin_roots.hpp"
#include "http_client.hpp"
#include "os/trust_store.hpp"
#include "ostravel/download.hpp"
#include "ostravel/file.hpp"
#include "ostravel/freshness.hpp"
#include "signature_fetch.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <thread>

namespace ostravel {
namespace {

using namespace std::chrono_literals;

// How long one wait inside curl may last before the caller's interruption is asked again.
constexpr std::chrono::milliseconds kPollSlice = 20ms;
// curl's receive buffer, allocated for every transfer: below glibc's mmap threshold, so
// that it does not come from fresh pages (a page fault each) every time...
constexpr std::uint64_t kReadBufferSize = 64 * 1024;
// ... but larger for a body this long, where fewer, longer reads pay and the fresh
// pages cost little beside the body.
constexpr std::uint64_t kLargeReadBufferSize = 1024 * 1024;
// Works out to 16 MiB: with no rate cap, a body announced as 16 MiB or longer is read through the
// 1 MiB buffer, and a shorter one, or one of unknown length (0), through the 64 KiB buffer.
constexpr std::uint64_t kLargeBody = 16 * kLargeReadBufferSize;
// Arrivals closer together than this share one entry of the slow-transfer window.
constexpr std::chrono::milliseconds kArrivalGrain = 100ms;
// The largest manifest body accepted (a 100,000-file manifest is about 18.5 MB).
constexpr std::size_t kMaxManifestBytes = std::size_t{64} * 1024 * 1024;

// Runs curl's global set-up once per process, however many clients are built and on whichever
// threads; a second caller waits until the first has finished.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Seconds as a duration that clock arithmetic cannot overflow (at most ten years).
std::chrono::seconds clamp_seconds(std::uint64_t value) {
  // This is 315,360,000 seconds. Without the limit, a setting near the top of the unsigned range
  // would turn negative in the cast below, and adding it to a time point could overflow.
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(value, kLongest)));
}

// Adds the certificates of PEM text to `store` (nothing else of the text is used), or
// with no store only reads them; returns how many there were.
std::size_t add_certificates(X509_STORE* store, std::string_view pem) {
  BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::size_t count = 0;
  // The loop ends at the first read that yields no certificate, which is also how the end of the
  // text shows itself, so the two are not told apart.
  while (X509* cert = PEM_read_bio_X509(source, nullptr, nullptr, nullptr)) {
    if (store == nullptr || X509_STORE_add_cert(store, cert) == 1)
      ++count;
    // The store takes its own reference when it adds a certificate, so the one made by the read is
    // given back in either case.
    X509_free(cert);
  }
  BIO_free(source);
  ERR_clear_error(); // the read that ended the loop leaves its complaint behind
  return count;
}

// The text of the PEM file `file`, which must hold a certificate. Read as every file of
// the core is (a folder, FIFO or device is refused, never waited on) and only so far.
Result<std::string> read_extra_roots(const std::string& file) {
  const auto failed = [&file](const Error& reason) {
    return fail("Failed to read CA file: " + file + ": " + reason.message());
  };
  // The setting is UTF-8 text on every platform.
  auto reader =
      os::FileReader::open(std::filesystem::path(std::u8string(file.begin(), file.end())));
  if (!reader)
    return failed(reader.error());
  std::string pem;
  std::array<std::byte, 64 * 1024> block{};
  while (true) {
    const auto count = reader->read(block);
    if (!count)
      return failed(count.error());
    if (*count == 0)
      break;
    if (*count > kCaFileLimit - pem.size())
      return fail("CA file is larger than " + std::to_string(kCaFileLimit / (1024 * 1024)) +
                  " MiB: " + file);
    pem.append(reinterpret_cast<const char*>(block.data()), *count);
  }
  if (add_certificates(nullptr, pem) == 0)
    return fail("CA file holds no certificate: " + file);
  return pem;
}

// Makes a TLS connection trust exactly the client's roots. They are shared, not copied:
// handed to curl as a blob, they would be copied for every transfer.
CURLcode use_trusted_roots(CURL* /*easy*/, void* ssl_ctx, void* client) {
  // The first TLS connection builds the store here; later ones get the same pointer. An error code
  // returned from this callback makes curl give up the connection.
  X509_STORE* roots = static_cast<HttpClient::Impl*>(client)->roots();
  if (roots == nullptr)
    return CURLE_OUT_OF_MEMORY;
  // The call takes a reference of its own and replaces the store that curl prepared, so the
  // client's pointer stays valid after the TLS context is freed.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

// The status alone does not settle it: the header callback also asks for a Location header, and
// without one it takes such a response as the final one.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// "1 KiB" for whole kibibytes, else "<n> bytes".
std::string amount_text(std::uint64_t bytes) {
  // The unit changes only when nothing is lost by it, so the message states the exact limit: 2048
  // gives "2 KiB", while 1536 stays "1536 bytes".
  if (bytes != 0 && bytes % 1024 == 0)
    return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// curl's socket callback: keeps `HttpClient::Impl::sockets` up to date.
int watch_socket(CURL* /*easy*/, curl_socket_t socket, int what, void* client,
                 void* /*per_socket*/) {
  auto& sockets = static_cast<HttpClient::Impl*>(client)->sockets;
  // There is at most one entry per socket: a known one gets its events replaced, since curl
  // reports the full new interest each time and not a change to it.
  const auto found = std::ranges::find(sockets, socket, &curl_waitfd::fd);
  if (what == CURL_POLL_REMOVE) {
    if (found != sockets.end())
      sockets.erase(found);
    return 0;
  }
  // curl's value for both directions is the two bits combined, so testing each bit covers read,
  // write and both.
  const auto events = static_cast<short>(((what & CURL_POLL_IN) != 0 ? CURL_WAIT_POLLIN : 0) |
                                         ((what & CURL_POLL_OUT) != 0 ? CURL_WAIT_POLLOUT : 0));
  if (found == sockets.end())
    sockets.push_back({.fd = socket, .events = events, .revents = 0});
  else
    found->events = events;
  return 0;
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A URL scheme: a letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view text) {
  return !text.empty() && is_ascii_letter(text.front()) &&
         std::ranges::all_of(text.substr(1), [](char c) {
           return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
         });
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

} // namespace

// The multi handle goes first: closing its connections can still reach the socket callback, which
// uses the socket list of this object, and the members live until this body has ended.
HttpClient::Impl::~Impl() {
  if (multi != nullptr)
    curl_multi_cleanup(multi);
  X509_STORE_free(trusted_roots);
}

X509_STORE* HttpClient::Impl::roots() {
  if (trusted_roots == nullptr) {
    trusted_roots = X509_STORE_new();
    if (trusted_roots == nullptr)
      return nullptr;
    if (uses_system_trust_store()) {
      // Where OpenSSL looks by default, as curl and every other OpenSSL program on the
      // system does: SSL_CERT_FILE and SSL_CERT_DIR, else the distribution's store.
      X509_STORE_set_default_paths(trusted_roots);
      ERR_clear_error(); // a missing default file or folder is no error of the client's
    } else {
      const auto builtin = builtin_root_certificates();
      add_certificates(trusted_roots,
                       {reinterpret_cast<const char*>(builtin.data()), builtin.size()});
    }
    // On Windows also the roots that the system trusts (os/trust_store.hpp).
    (void)os::add_system_roots(trusted_roots);
    add_certificates(trusted_roots, extra_roots);
  }
  return trusted_roots;
}

// Moving a client moves only the pointer to its state. The state keeps its address, which matters
// because curl and the transfers hold that address.
HttpClient::HttpClient(std::unique_ptr<Impl> impl) noexcept : m_impl(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> build_http_client(const PatcherConfig& config) {
  init_curl_once();
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->connect_timeout = clamp_seconds(config.connect_timeout_secs);
  impl->stall_limit = clamp_seconds(config.request_timeout_secs);
  impl->slow_window = clamp_seconds(config.slow_transfer_window_secs);
  impl->slow_min_bytes = config.slow_transfer_min_bytes;
  impl->rate_cap.bytes_per_second = config.max_bytes_per_second;
  // A setting of 0 counts as 1. The value later divides the rate cap and limits the connections to
  // a host, where curl would read 0 as no limit.
  impl->parallel = std::max<std::uint32_t>(config.max_parallel_downloads, 1);
  // A client that runs one transfer at a time has nothing to share a connection with, so it stays
  // with HTTP/1.1.
  impl->http2 = impl->parallel > 1;
  if (!text::is_blank(config.extra_ca_file)) {
    OSTRAVEL_TRY_ASSIGN(impl->extra_roots, read_extra_roots(config.extra_ca_file));
  }
  // The socket callback is installed before any transfer is added, so the socket list is complete
  // from the first connection on. On a failure below, the destructor of the state releases the
  // handle.
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr ||
      curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, watch_socket) != CURLM_OK ||
      curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get()) != CURLM_OK)
    return fail("Failed to create the HTTP client");
  if (impl->parallel > 1 && curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                                              static_cast<long>(impl->parallel)) != CURLM_OK)
    return fail("Failed to create the HTTP client");
  return HttpClient(std::move(impl));
}

Error http_status_error(long status) {
  return Error("HTTP status " + std::to_string(status));
}

// --- HttpTransfer ---------------------------------------------------------------------------

HttpTransfer::~HttpTransfer() {
  // A held transfer is known to the client by a bare pointer, which the next drive would follow,
  // so it has to leave that list before it is gone.
  std::erase(m_client.held, this);
  // The order is fixed: the easy handle leaves the multi handle before it is cleaned up, and the
  // header list is freed last because curl uses it without copying it.
  if (m_added)
    curl_multi_remove_handle(m_client.multi, m_easy);
  if (m_easy != nullptr)
    curl_easy_cleanup(m_easy);
  curl_slist_free_all(m_request_headers);
}

Result<std::unique_ptr<HttpTransfer>> HttpTransfer::create(HttpClient& client,
                                                           const std::string& url,
                                                           std::optional<std::uint64_t> range_from,
                                                           ResponseSink* sink,
                                                           std::uint64_t expected_size) {
  std::unique_ptr<HttpTransfer> transfer(new HttpTransfer(client.impl()));
  transfer->m_sink = sink;
  HttpClient::Impl& impl = client.impl();
  CURL* easy = curl_easy_init();
  if (easy == nullptr)
    return fail("Failed to create an HTTP request");
  transfer->m_easy = easy;

  curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  if (range_from && headers != nullptr)
    headers =
        curl_slist_append(headers, ("Range: bytes=" + std::to_string(*range_from) + "-").c_str());
  if (headers == nullptr)
    return fail("Failed to create an HTTP request");
  transfer->m_request_headers = headers;

  const std::string user_agent(kUserAgent);

  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, transfer->m_error_text);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTP_VERSION,
      static_cast<long>(impl.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  // Over TLS, a transfer waits for a connection that may carry it beside others (HTTP/2)
  // rather than opening one of its own; plain http is HTTP/1.1, one transfer a connection.
  set(CURLOPT_PIPEWAIT, impl.http2 && starts_with_ascii_nocase(url, "https:") ? 1L : 0L);
  set(CURLOPT_PRIVATE, transfer.get());
  set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(impl.connect_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  // Under a rate cap, one read of curl's must not outrun the budget by more than a
  // fraction of a second.
  const std::uint64_t cap = impl.rate_cap.bytes_per_second;
  set(CURLOPT_BUFFERSIZE,
      static_cast<long>(
          cap == 0 ? (expected_size >= kLargeBody ? kLargeReadBufferSize : kReadBufferSize)
                   : std::clamp<std::uint64_t>(cap / 8 / impl.parallel, 1024, kReadBufferSize)));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &use_trusted_roots);
  set(CURLOPT_SSL_CTX_DATA, &impl); // the client outlives its transfers
  // A proxy's answer to CONNECT is no answer of the server's: its "200" would pass for
  // the response, and a failure of the TLS set-up after it for one of the body.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
  set(CURLOPT_HEADERDATA, transfer.get());
  set(CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
  set(CURLOPT_WRITEDATA, transfer.get());
  if (rc != CURLE_OK)
    return fail(Error(curl_easy_strerror(rc)));

  if (curl_multi_add_handle(impl.multi, easy) != CURLM_OK)
    return fail("Failed to start an HTTP request");
  transfer->m_added = true;
  transfer->m_begun = Clock::now();
  transfer->m_last_data = transfer->m_begun;
  return transfer;
}

Result<std::unique_ptr<HttpTransfer>> HttpTransfer::launch(HttpClient& client,
                                                           const std::string& url,
                                                           std::optional<std::uint64_t> range_from,
                                                           ResponseSink& sink,
                                                           std::uint64_t expected_size) {
  return create(client, url, range_from, &sink, expected_size);
}

Result<std::unique_ptr<HttpTransfer>> HttpTransfer::start(HttpClient& client,
                                                          const std::string& url,
                                                          std::optional<std::uint64_t> range_from,
                                                          const Interrupted& interrupted) {
  auto created = create(client, url, range_from, nullptr, 0);
  if (!created)
    return fail(std::move(created).error());
  std::unique_ptr<HttpTransfer> transfer = std::move(*created);
  HttpClient::Impl& impl = client.impl();
  CURL* easy = transfer->m_easy;
  const auto begun = transfer->m_begun;
  // Each pass drives curl without waiting and looks at the outcome before it asks for an
  // interruption or a time-out, so a response that has already arrived wins over both. Every error
  // return destroys the transfer and with it the request.
  while (true) {
    OSTRAVEL_TRY(impl.drive(0ms));
    if (transfer->m_headers_ready)
      return transfer;
    if (transfer->m_done) {
      if (transfer->m_result != CURLE_OK)
        return fail(transfer->transfer_error());
      // Complete without a final header block (cannot happen with HTTP/1.x).
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      transfer->m_status = status;
      transfer->m_headers_ready = true;
      return transfer;
    }
    if (interrupted && interrupted())
      return fail("Transfer interrupted");
    auto wait = kPollSlice;
    if (impl.stall_limit.count() != 0) {
      const auto left = begun + impl.stall_limit - Clock::now();
      if (left <= 0ms)
        return fail(transfer->timeout_error("no response"));
      // Rounding up keeps a remainder below one millisecond from becoming a wait of zero, which
      // would make the loop spin until the limit is reached.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    OSTRAVEL_TRY(impl.drive(wait));
  }
}

// The refusal comes first because it is the real cause: curl only sees a callback that stopped and
// reports a write error. A transfer still running gives success here, so ask done() before relying
// on it.
Result<void> HttpTransfer::outcome() const {
  if (m_refusal)
    return fail(*m_refusal);
  if (m_done && m_result != CURLE_OK)
    return fail(transfer_error());
  return {};
}

// Before the headers only the time since the start counts. Afterwards both the gap since the last
// data and the amount within the window are judged, the gap first.
Result<void> HttpTransfer::check_pace(Clock::time_point now) {
  const auto limit = m_client.stall_limit;
  if (!m_headers_ready) {
    if (limit.count() != 0 && now - m_begun >= limit)
      return fail(timeout_error("no response"));
    return {};
  }
  if (limit.count() != 0 && now - m_last_data >= limit)
    return fail(timeout_error("no data received"));
  if (is_too_slow(now))
    return fail(too_slow_error());
  return {};
}

// Moves every time stamp forward by the idle span, so all distances to now shrink equally. With 12
// seconds since the last data and 10 of them idle, the stall rule sees 2.
void HttpTransfer::discount(Clock::duration idle) noexcept {
  m_begun += idle;
  m_last_data += idle;
  if (m_window_origin)
    *m_window_origin += idle;
  for (auto& arrival : m_arrivals)
    arrival.first += idle;
}

// Judges nothing until a full window has passed since its origin. With a window of 30 seconds and
// a minimum of 1024 bytes, a transfer at second 31 whose remaining entries add up to 900 bytes is
// too slow; the same 900 bytes at second 29 are not.
bool HttpTransfer::is_too_slow(Clock::time_point now) {
  if (m_client.slow_window.count() == 0 || m_client.slow_min_bytes == 0 || !m_window_origin)
    return false;
  while (!m_arrivals.empty() && now - m_arrivals.front().first >= m_client.slow_window) {
    // The running total must lose exactly what the entry added, so that it stays the sum of the
    // entries left in the queue.
    m_window_bytes -= m_arrivals.front().second;
    m_arrivals.pop_front();
  }
  return now - *m_window_origin >= m_client.slow_window && m_window_bytes < m_client.slow_min_bytes;
}

void HttpTransfer::accept_response(long status,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  m_status = status;
  m_headers = std::move(headers);
  // Set before the sink is called, so the sink sees a complete response. From here on header lines
  // are ignored as trailers, and this function is not entered again by the callbacks.
  m_headers_ready = true;
  m_client.news = true;
  if (m_sink == nullptr)
    return;
  // The body begins: the slow-transfer window starts with it.
  m_window_origin = Clock::now();
  if (auto accepted = m_sink->on_response(*this); !accepted)
    m_refusal = std::move(accepted).error();
}

// Takes note of bytes that were accepted, not of those curl was told to keep. The budget is
// charged after the fact, so one large block can push it below zero, and the next reads wait until
// that debt is paid.
void HttpTransfer::count_arrival(std::size_t length) {
  const auto now = Clock::now();
  m_last_data = now;
  if (!m_arrivals.empty() && now - m_arrivals.back().first < kArrivalGrain) {
    m_arrivals.back().first = now; // kept as long as its latest byte: never judged too early
    m_arrivals.back().second += length;
  } else {
    m_arrivals.emplace_back(now, length);
  }
  m_window_bytes += length;
  m_client.rate_cap.spend(length);
}

// Returns a copy of the first match; later headers of the same name are not looked at.
std::optional<std::string> HttpTransfer::header(std::string_view name) const {
  for (const auto& [key, value] : m_headers)
    if (text::iequals_ascii(key, name))
      return value;
  return std::nullopt;
}

Result<BodyChunk> HttpTransfer::read_body(std::span<char> buffer,
                                          std::chrono::milliseconds flush_after,
                                          const Interrupted& interrupted) {
  return fill(buffer, flush_after, interrupted, std::nullopt);
}

Result<std::optional<std::string>> HttpTransfer::read_all(std::size_t limit,
                                                          const Interrupted& interrupted) {
  using Body = std::optional<std::string>;
  if (const auto announced = header("Content-Length")) {
    std::uint64_t length = 0;
    const char* end = announced->data() + announced->size();
    if (const auto [next, ec] = std::from_chars(announced->data(), end, length);
        ec == std::errc() && next == end && length > limit)
      return Body();
  }
  std::optional<Clock::time_point> deadline;
  if (m_client.stall_limit.count() != 0)
    deadline = Clock::now() + m_client.stall_limit;
  std::string body;
  std::string block(1024 * 1024, '\0');
  while (true) {
    auto chunk = fill(block, 100ms, interrupted, deadline);
    if (!chunk)
      return fail(std::move(chunk).error());
    if (interrupted && interrupted())
      return fail("Transfer interrupted");
    if (chunk->ended)
      return Body(std::move(body));
    if (chunk->size > limit - body.size())
      return Body();
    body.append(block.data(), chunk->size);
  }
}

// The one loop behind read_body and read_all. It exposes the buffer to the body callback, drives
// curl until a reason to return appears, and hands over bytes already received before it reports
// an error or the end.
Result<BodyChunk> HttpTransfer::fill(std::span<char> buffer, std::chrono::milliseconds flush_after,
                                     const Interrupted& interrupted,
                                     std::optional<Clock::time_point> deadline) {
  const auto begun = Clock::now();
  // Time before this call belongs to the caller, so the stall limit counts from the start of the
  // read at the earliest.
  m_last_data = std::max(m_last_data, begun);
  if (!m_window_origin || m_held_for_caller) {
    // The body begins, or bytes waited for the caller: the window starts afresh.
    m_window_origin = begun;
    m_arrivals.clear();
    m_window_bytes = 0;
  }
  m_target = buffer;
  // Bytes left over from the last read are older than anything curl still holds, so they go in
  // first. A leftover larger than the buffer is taken in parts over several calls.
  m_filled = std::min(m_overflow.size(), buffer.size());
  std::memcpy(buffer.data(), m_overflow.data(), m_filled);
  m_overflow.erase(0, m_filled);
  // Withdraws the buffer on every way out. The callback may also run between reads, when another
  // transfer drives the client, and must then find no buffer instead of writing into memory the
  // caller has taken back.
  struct Release {
    HttpTransfer& self;
    ~Release() { self.m_target = {}; }
  } release{*this};

  while (true) {
    // Resuming needs an empty leftover, or newer bytes would overtake older ones, and room and
    // budget as well, or the callback would only pause again.
    if (m_paused && m_overflow.empty() && m_filled < buffer.size() &&
        m_client.rate_cap.delay(RateCap::Clock::now()) == 0ms) {
      // Cleared before curl is resumed, because the body callback runs inside that call and may
      // set both flags again; clearing them afterwards would lose the new pause.
      m_paused = false;
      m_held_for_caller = false;
      // Hands over what curl kept back while paused (through on_body).
      if (const CURLcode rc = curl_easy_pause(m_easy, CURLPAUSE_CONT); rc != CURLE_OK) {
        // Recorded as the end of the transfer instead of being returned at once, so the checks
        // below still deliver the bytes already in the buffer.
        m_done = true;
        m_result = rc;
      }
    }
    if (m_filled == buffer.size())
      return BodyChunk{m_filled, false};
    if (m_done && m_overflow.empty()) {
      // The end is not reported together with data: the last bytes go out as an ordinary chunk,
      // and the next call finds nothing left and reports the end or the error.
      if (m_filled != 0)
        return BodyChunk{m_filled, false};
      if (m_result != CURLE_OK)
        return fail(transfer_error());
      return BodyChunk{0, true};
    }
    const auto now = Clock::now();
    if (m_filled != 0 && now - begun >= flush_after)
      return BodyChunk{m_filled, false};
    // The size may be 0 here with ended still false, which is how a caller tells an interruption
    // from the end of the body.
    if (interrupted && interrupted())
      return BodyChunk{m_filled, false};
    if (!deadline && is_too_slow(now)) {
      if (m_filled != 0)
        return BodyChunk{m_filled, false};
      return fail(too_slow_error());
    }
    // The wait is the shortest of the poll slice and the time left to each limit. With a flush
    // after 100 ms and 90 ms gone, it is 10 ms instead of 20.
    auto wait = kPollSlice;
    if (m_filled != 0)
      wait =
          std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(begun + flush_after - now));
    if (deadline) {
      if (now >= *deadline)
        return fail(timeout_error("body not complete"));
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    } else if (m_client.stall_limit.count() != 0) {
      const auto stall_end = m_last_data + m_client.stall_limit;
      if (now >= stall_end) {
        if (m_filled != 0)
          return BodyChunk{m_filled, false};
        return fail(timeout_error("no data received"));
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(stall_end - now));
    }
    OSTRAVEL_TRY(m_client.drive(std::max(wait, 0ms)));
  }
}

// Refills the budget for the time since the last call, then tells how long a debt takes to pay
// off. At 100,000 bytes per second, 15,536 tokens and a block of 65,536 leave -50,000, so the
// delay is 500 ms. Calling it often is harmless, as each span of time is credited once.
std::chrono::milliseconds RateCap::delay(Clock::time_point now) {
  if (bytes_per_second == 0)
    return 0ms;
  const auto rate = static_cast<double>(bytes_per_second);
  const double seconds = std::chrono::duration<double>(now - refilled).count();
  // At most one second's worth is saved up, so a pause between transfers buys no burst.
  tokens = std::min(rate, tokens + seconds * rate);
  refilled = now;
  if (tokens > 0)
    return 0ms;
  return std::chrono::ceil<std::chrono::milliseconds>(
      std::chrono::duration<double>(-tokens / rate));
}

Result<void> HttpClient::Impl::drive(std::chrono::milliseconds wait, bool look_first) {
  // Over the cap: curl is not asked to read until the budget allows, so the kernel's
  // flow control holds the servers back.
  if (const auto hold = rate_cap.delay(RateCap::Clock::now()); hold > 0ms) {
    // Sleeps at least 1 ms unless the debt ends sooner, so a caller that drives with a wait of 0
    // does not spin while the budget is used up. A longer debt is left to the following calls.
    std::this_thread::sleep_for(std::min(std::max(wait, 1ms), hold));
    return {};
  }
  // The budget allows more: what curl held back for it is handed over (through on_body).
  for (HttpTransfer* transfer : std::exchange(this->held, {})) {
    transfer->m_paused = false;
    if (const CURLcode rc = curl_easy_pause(transfer->m_easy, CURLPAUSE_CONT); rc != CURLE_OK) {
      transfer->m_done = true;
      transfer->m_result = rc;
    }
  }
  if (wait > 0ms && look_first) {
    // When the due timers give a caller something to act on, the round ends there: the
    // socket of a pulled transfer that waits for its reader is not watched.
    news = false;
    OSTRAVEL_TRY(act_on_due());
    if (news)
      return {};
  }
  // The watched sockets go beside curl's own wait (its wake-up and its timers); curl
  // then acts on the ready ones only.
  ready = sockets;
  if (const CURLMcode mc = curl_multi_poll(multi, ready.data(), static_cast<unsigned>(ready.size()),
                                           static_cast<int>(wait.count()), nullptr);
      mc != CURLM_OK)
    return fail(Error(curl_multi_strerror(mc)));
  for (const curl_waitfd& socket : ready) {
    const int events = ((socket.revents & CURL_WAIT_POLLIN) != 0 ? CURL_CSELECT_IN : 0) |
                       ((socket.revents & CURL_WAIT_POLLOUT) != 0 ? CURL_CSELECT_OUT : 0);
    if (events != 0)
      OSTRAVEL_TRY(act(socket.fd, events));
  }
  return act_on_due();
}

Result<void> HttpClient::Impl::act(curl_socket_t socket, int events) {
  int running = 0;
  if (const CURLMcode mc = curl_multi_socket_action(multi, socket, events, &running);
      mc != CURLM_OK)
    return fail(Error(curl_multi_strerror(mc)));
  // Every action is followed by a look at curl's finished messages, so a completed transfer is
  // marked before the current round goes on.
  mark_finished();
  return {};
}

Result<void> HttpClient::Impl::act_on_due() {
  // Acting on one timer can make another due at once (a connection that opened sends
  // its request); a few rounds catch those, the next drive the rest.
  for (int round = 0; round < 4; ++round) {
    // curl reports -1 when no timer is set and a positive number when one is still to come; only 0
    // means due now.
    long due = -1;
    if (curl_multi_timeout(multi, &due) != CURLM_OK || due != 0)
      break;
    OSTRAVEL_TRY(act(CURL_SOCKET_TIMEOUT, 0));
  }
  return {};
}

void HttpClient::Impl::mark_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE)
      continue;
    void* owner = nullptr;
    // The private pointer was set to the transfer when the request was created, which leads from
    // curl's handle back to the object.
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    auto* transfer = static_cast<HttpTransfer*>(owner);
    if (transfer == nullptr)
      continue;
    news = true;
    // Marked done before the sink may be told about the response below. An error from the sink is
    // kept as the refusal, so it is still reported although curl's own result is success.
    transfer->m_done = true;
    transfer->m_result = message->data.result;
    if (transfer->m_sink != nullptr && transfer->m_result == CURLE_OK &&
        !transfer->m_headers_ready) {
      // Complete without a final header block (cannot happen with HTTP/1.x).
      long status = 0;
      curl_easy_getinfo(transfer->m_easy, CURLINFO_RESPONSE_CODE, &status);
      transfer->accept_response(status, std::move(transfer->m_block_headers));
    }
  }
}

Error HttpTransfer::transfer_error() const {
  if (m_refusal)
    return *m_refusal;
  std::string message = curl_easy_strerror(m_result);
  if (m_error_text[0] != '\0')
    message += std::string(": ") + m_error_text;
  return Error(ErrorKind::network, std::move(message));
}

Error HttpTransfer::timeout_error(std::string_view what) const {
  return Error(ErrorKind::network, "Operation timed out: " + std::string(what) + " within " +
                                       std::to_string(m_client.stall_limit.count()) + " second(s)");
}

Error HttpTransfer::too_slow_error() const {
  return Error(ErrorKind::network, "Transfer too slow: less than " +
                                       amount_text(m_client.slow_min_bytes) + " in " +
                                       std::to_string(m_client.slow_window.count()) + " s");
}

bool HttpTransfer::refuse_downgrade(std::string_view location) {
  char* current = nullptr;
  if (curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
      current == nullptr || !starts_with_ascii_nocase(current, "https:"))
    return false;
  // The target as curl will request it: Location resolved against the current URL.
  std::string target(location);
  bool downgrade = starts_with_ascii_nocase(target, "http:");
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
    m_refusal = Error("Refused redirect from https to http: " + url_for_display(target));
  return downgrade;
}

// Called once per header line. Lines gather in a block until the empty line that ends it, and only
// then is it known whether the block was interim, a redirect or the final response.
std::size_t HttpTransfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<HttpTransfer*>(self);
  const std::size_t length = size * count;
  if (transfer.m_headers_ready)
    return length; // trailers
  transfer.m_last_data = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new block, so headers of an earlier redirect or interim response
    // cannot leak into the final one.
    transfer.m_block_headers.clear();
    transfer.m_block_status = 0;
    if (const auto space = line.find(' '); space != std::string_view::npos) {
      long status = 0;
      // Reads up to three digits after the first space: "404" goes 4, 40, 404. Any other character
      // sets the value back to 0.
      for (const char c : line.substr(space + 1, 3))
        status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : 0;
      transfer.m_block_status = status;
    }
  } else if (line.empty()) {
    const long status = transfer.m_block_status;
    const bool redirect = is_followed_redirect(status) &&
                          std::ranges::any_of(transfer.m_block_headers, [](const auto& h) {
                            return text::iequals_ascii(h.first, "location");
                          });
    if (redirect) {
      const auto location = std::ranges::find_if(transfer.m_block_headers, [](const auto& h) {
        return text::iequals_ascii(h.first, "location");
      });
      if (transfer.refuse_downgrade(location->second))
        return 0; // ends the transfer before curl follows
    }
    // Blocks below 200 are interim answers, and a status that could not be read is 0; both are
    // dropped, and the transfer waits for the next block.
    if (status >= 200 && !redirect) {
      transfer.accept_response(status, std::move(transfer.m_block_headers));
      if (transfer.m_refusal)
        return 0; // the sink ends the transfer
    }
    transfer.m_block_headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.m_block_headers.emplace_back(std::string(text::trim(line.substr(0, colon))),
                                          std::string(text::trim(line.substr(colon + 1))));
  }
  return length;
}

std::size_t HttpTransfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<HttpTransfer*>(self);
  const std::size_t length = size * count;
  if (!transfer.m_headers_ready) {
    // The body can begin before a final header block was seen, so the status is asked from curl
    // and the response accepted here, which keeps the order the sink relies on: response first,
    // then body.
    long status = 0;
    curl_easy_getinfo(transfer.m_easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.accept_response(status, std::move(transfer.m_block_headers));
  }
  // Returning a number other than the length makes curl end the transfer, which is wanted after a
  // refusal. For an empty block 0 is the length, so it does no harm.
  if (length == 0 || transfer.m_refusal)
    return 0;
  if (transfer.m_sink != nullptr) {
    // Over the rate cap: curl keeps these bytes and reads nothing more for this transfer
    // until the client is driven with budget to spare.
    if (transfer.m_client.rate_cap.delay(RateCap::Clock::now()) > 0ms) {
      transfer.m_paused = true;
      transfer.m_client.held.push_back(&transfer);
      return CURL_WRITEFUNC_PAUSE;
    }
    // Counted only now that the bytes are taken: curl delivers a paused block again later, and
    // counting it before the pause would charge it twice.
    transfer.count_arrival(length);
    if (auto taken = transfer.m_sink->on_body({data, length}); !taken) {
      transfer.m_refusal = std::move(taken).error();
      return 0;
    }
    return length;
  }
  // No reader, a full buffer, or bytes still waiting: keep the rest inside curl.
  if (transfer.m_target.empty() || transfer.m_filled == transfer.m_target.size() ||
      !transfer.m_overflow.empty()) {
    transfer.m_paused = true;
    // Marks the pause as the caller's doing, so the next read restarts the slow-transfer window.
    // The pause for the rate cap further down leaves it unset and the window runs on.
    transfer.m_held_for_caller = true;
    transfer.m_client.news = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Over the rate cap: curl keeps these bytes and reads nothing more until the budget allows.
  if (transfer.m_client.rate_cap.delay(RateCap::Clock::now()) > 0ms) {
    transfer.m_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // The block is always taken whole: with 40 bytes of room and 64 arriving, 40 go to the buffer
  // and 24 to the leftover. Returning 40 instead would make curl fail the transfer.
  const std::size_t fits = std::min(length, transfer.m_target.size() - transfer.m_filled);
  std::memcpy(transfer.m_target.data() + transfer.m_filled, data, fits);
  transfer.m_filled += fits;
  transfer.m_overflow.assign(data + fits, length - fits);
  transfer.count_arrival(length);
  return length;
}

// --- manifest and URLs ----------------------------------------------------------------------

Result<Manifest> fetch_manifest(const PatcherConfig& config, const PauseFlag* pause) {
  auto client = build_http_client(config);
  if (!client)
    return fail(std::move(client).error());
  const std::string url = effective_manifest_url(config);
  const Interrupted paused = [pause] { return pause != nullptr && pause->is_requested(); };
  auto transfer = HttpTransfer::start(*client, url, std::nullopt, paused);
  if (!transfer && paused())
    return fail(paused_error());
  if (!transfer)
    return fail(Error::wrap("Failed to request manifest: " + url_for_display(url),
                            std::move(transfer).error()));
  if (const long status = (*transfer)->status(); status >= 400 && status <= 599)
    return fail(
        Error::wrap("Manifest HTTP error: " + url_for_display(url), http_status_error(status)));
  auto body = (*transfer)->read_all(kMaxManifestBytes, paused);
  if (!body && paused())
    return fail(paused_error());
  if (!body)
    return fail(Error::wrap("Failed to read manifest body", std::move(body).error()));
  const std::optional<std::string>& text = *body;
  if (!text)
    return fail("Manifest is larger than 64 MiB");
  const bool verifies = verifies_manifest_signatures(config);
  if (verifies) {
    transfer->reset();
    OSTRAVEL_TRY(fetch_and_verify_signature(*client, url, *text, config.manifest_public_keys));
  }
  auto manifest = parse_manifest(*text, verifies ? ExpiryKey::Read : ExpiryKey::Skipped);
  if (!manifest)
    return fail(Error::wrap("Manifest JSON was invalid", std::move(manifest).error()));
  if (text::is_blank(manifest->base_url))
    return fail("Manifest base_url is empty");
  if (verifies)
    OSTRAVEL_TRY(check_manifest_expiry(
        *manifest, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  return manifest;
}

std::string url_for_display(std::string_view url) {
  // The authority follows "<scheme>://" and ends where the path, query or fragment begins;
  // a user name and password end at its last '@'. An '@' later on is not one of theirs.
  std::size_t authority = 0;
  if (const auto separator = url.find("://");
      separator != std::string_view::npos && is_scheme(url.substr(0, separator)))
    authority = separator + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const auto at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, authority)).append(url.substr(authority + at + 1));
}

// Joins the two with exactly one slash when the base has none at its end, and escapes the path
// byte by byte. Slashes stay, so folders survive: "a b/c%.txt" becomes "a%20b/c%25.txt". The base
// is only trimmed, not escaped.
std::string file_download_url(std::string_view base_url, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(text::trim(base_url));
  if (!url.ends_with('/'))
    url += '/';
  for (const char c : path) {
    // The byte must be unsigned: a UTF-8 byte such as 0xC3 would be negative as a signed char, and
    // the shift below would index outside the table. Here it gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || is_unreserved(byte)) {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0x0F];
    }
  }
  return url;
}

} // namespace ostravel
