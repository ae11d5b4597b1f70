#include "support/test_http_server.hpp"

#include "support/temp_dir.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostravel::testing {
namespace {

using namespace std::chrono_literals;

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view reason_phrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 206:
    return "Partial Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 307:
    return "Temporary Redirect";
  case 404:
    return "Not Found";
  case 416:
    return "Range Not Satisfiable";
  case 500:
    return "Internal Server Error";
  case 503:
    return "Service Unavailable";
  default:
    return "Status";
  }
}

// A self-signed certificate for 127.0.0.1 and localhost with its key.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

Identity make_identity() {
  Identity id;
  id.key = EVP_EC_gen("P-256");
  id.cert = X509_new();
  if (id.key == nullptr || id.cert == nullptr)
    throw std::runtime_error("cannot create a test certificate");
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 86400);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(id.cert, name);
  X509_set_pubkey(id.cert, id.key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, id.cert, id.cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
        std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
      throw std::runtime_error("cannot create a certificate extension");
    X509_add_ext(id.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(id.cert, id.key, EVP_sha256()) == 0)
    throw std::runtime_error("cannot sign the test certificate");
  return id;
}

// One accepted connection, plain or TLS.
class Connection {
public:
  Connection(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}

  [[nodiscard]] int fd() const noexcept { return m_fd; }

  // Bytes read (0: closed or failed).
  std::size_t read(char* data, std::size_t size) {
    if (m_ssl != nullptr) {
      const int n = SSL_read(m_ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    while (true) {
      const ssize_t n = ::recv(m_fd, data, size, 0);
      if (n < 0 && errno == EINTR)
        continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (m_ssl != nullptr) {
        const int n = SSL_write(m_ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0)
          return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      } else {
        const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  // Ends the answer properly: no more writes, then wait (briefly) for the client to go.
  void finish(const std::atomic<bool>& stopping) {
    if (m_ssl != nullptr)
      SSL_shutdown(m_ssl);
    ::shutdown(m_fd, SHUT_WR);
    wait_for_close(stopping, 2s);
  }

  // Waits until the client closes, the server stops or `limit` passes.
  void wait_for_close(const std::atomic<bool>& stopping,
                      std::chrono::milliseconds limit = std::chrono::hours(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char scratch[4096];
    while (!stopping && std::chrono::steady_clock::now() < end) {
      pollfd p{m_fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      if (r < 0 && errno != EINTR)
        return;
      if (r > 0) {
        const ssize_t n = ::recv(m_fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
          return;
      }
    }
  }

private:
  int m_fd;
  SSL* m_ssl;
};

// "bytes=<first>-" or "bytes=<first>-<last>".
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

std::optional<ByteRange> parse_range(const std::optional<std::string>& value) {
  if (!value || !value->starts_with("bytes="))
    return std::nullopt;
  ByteRange range;
  const char* begin = value->data() + 6;
  const char* end = value->data() + value->size();
  const auto [dash, ec] = std::from_chars(begin, end, range.first);
  if (ec != std::errc() || dash == end || *dash != '-')
    return std::nullopt;
  if (dash + 1 == end)
    return range;
  std::uint64_t last = 0;
  const auto [next, last_ec] = std::from_chars(dash + 1, end, last);
  if (last_ec != std::errc() || next != end || last < range.first)
    return std::nullopt;
  range.last = last;
  return range;
}

// "bytes=N-M,O-P..." (at least two, each with its last byte), else nullopt.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>>
parse_ranges(const std::optional<std::string>& value) {
  if (!value || !value->starts_with("bytes=") || value->find(',') == std::string::npos)
    return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::string_view rest = std::string_view(*value).substr(6);
  while (!rest.empty()) {
    const std::string_view item = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    const auto range = parse_range("bytes=" + std::string(item));
    if (!range || !range->last)
      return std::nullopt;
    ranges.emplace_back(range->first, *range->last);
  }
  return ranges;
}

// The multipart/byteranges body of `ranges` of `body`, with this boundary.
constexpr std::string_view kBoundary = "ostravel-test-boundary";
std::string multipart_body(std::string_view body,
                           const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::string out;
  for (const auto& [first, last] : ranges) {
    const std::uint64_t end = std::min<std::uint64_t>(last, body.size() - 1);
    out += "\r\n--" + std::string(kBoundary) + "\r\nContent-Type: application/octet-stream\r\n";
    out += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" +
           std::to_string(body.size()) + "\r\n\r\n";
    out += body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first + 1));
  }
  out += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return out;
}

} // namespace

std::optional<std::string> TestHttpServer::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name))
      return value;
  return std::nullopt;
}

std::string decode_request_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string path;
  for (std::size_t i = 0; i < target.size(); ++i) {
    unsigned value = 0;
    if (target[i] == '%' && i + 2 < target.size() + 0 &&
        std::from_chars(target.data() + i + 1, target.data() + i + 3, value, 16).ptr ==
            target.data() + i + 3) {
      path += static_cast<char>(value);
      i += 2;
    } else {
      path += target[i];
    }
  }
  return path;
}

struct TestHttpServer::State {
  struct Route {
    std::vector<Response> sequence;
    std::size_t served = 0;
  };

  bool tls = false;
  SSL_CTX* ssl_ctx = nullptr;
  std::optional<TempDir> cert_dir;
  std::filesystem::path cert_file;

  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<Request> requests;
  std::vector<std::thread> workers;
  std::set<int> open_fds;
  bool stopped = false;
  std::size_t answering = 0;      // requests being answered now
  std::size_t most_answering = 0; // the most at any one time

  void accept_loop();
  void serve(int fd);
  void answer(Connection& connection, const Request& request);
  bool send_body(Connection& connection, std::string_view body, const Response& response);
};

TestHttpServer::TestHttpServer() : m_state(std::make_unique<State>()) {
  std::signal(SIGPIPE, SIG_IGN); // a client that leaves must not end the test program
  State& s = *m_state;
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0)
    throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listen_fd, 64) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t length = sizeof address;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  s.port = ntohs(address.sin_port);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

TestHttpServer::TestHttpServer(TlsTag) : TestHttpServer() {
  State& s = *m_state;
  const Identity id = make_identity();
  s.cert_dir.emplace();
  s.cert_file = s.cert_dir->path() / "server-cert.pem";
  FILE* out = std::fopen(s.cert_file.c_str(), "wb");
  if (out == nullptr || PEM_write_X509(out, id.cert) != 1)
    throw std::runtime_error("cannot write the test certificate");
  std::fclose(out);
  s.ssl_ctx = SSL_CTX_new(TLS_server_method());
  if (s.ssl_ctx == nullptr || SSL_CTX_use_certificate(s.ssl_ctx, id.cert) != 1 ||
      SSL_CTX_use_PrivateKey(s.ssl_ctx, id.key) != 1)
    throw std::runtime_error("cannot set up TLS");
  X509_free(id.cert);
  EVP_PKEY_free(id.key);
  std::lock_guard lock(s.mutex);
  s.tls = true;
}

TestHttpServer::~TestHttpServer() {
  stop();
  if (m_state->ssl_ctx != nullptr)
    SSL_CTX_free(m_state->ssl_ctx);
}

void TestHttpServer::stop() {
  State& s = *m_state;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped)
      return;
    s.stopped = true;
  }
  s.stopping = true;
  ::shutdown(s.listen_fd, SHUT_RDWR);
  if (s.acceptor.joinable())
    s.acceptor.join();
  ::close(s.listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mutex);
    for (const int fd : s.open_fds)
      ::shutdown(fd, SHUT_RDWR);
    workers = std::move(s.workers);
  }
  for (auto& worker : workers)
    worker.join();
}

std::string TestHttpServer::url(std::string_view path) const {
  return std::string(m_state->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(m_state->port) + std::string(path);
}

std::uint16_t TestHttpServer::port() const noexcept {
  return m_state->port;
}

const std::filesystem::path& TestHttpServer::certificate_file() const {
  return m_state->cert_file;
}

void TestHttpServer::set_route(const std::string& path, Response response) {
  set_route_sequence(path, std::vector<Response>{std::move(response)});
}

void TestHttpServer::set_route_sequence(const std::string& path, std::vector<Response> sequence) {
  if (sequence.empty())
    throw std::invalid_argument("a route needs at least one response");
  std::lock_guard lock(m_state->mutex);
  m_state->routes[path] = State::Route{std::move(sequence), 0};
}

void TestHttpServer::serve_directory(const std::filesystem::path& root, std::string_view prefix) {
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file())
      continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    set_route(std::string(prefix) + std::filesystem::relative(item.path(), root).generic_string(),
              Response{.body = std::move(body)});
  }
}

std::vector<TestHttpServer::Request> TestHttpServer::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

std::vector<TestHttpServer::Request> TestHttpServer::requests(std::string_view path) const {
  std::vector<Request> matching;
  for (auto& request : requests())
    if (decode_request_path(request.path) == path)
      matching.push_back(std::move(request));
  return matching;
}

std::size_t TestHttpServer::most_concurrent_requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->most_answering;
}

void TestHttpServer::clear_requests() {
  std::lock_guard lock(m_state->mutex);
  m_state->requests.clear();
}

void TestHttpServer::State::accept_loop() {
  while (!stopping) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return;
    }
    std::lock_guard lock(mutex);
    if (stopped) {
      ::close(fd);
      return;
    }
    open_fds.insert(fd);
    workers.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::State::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(ssl_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      ERR_clear_error();
      std::lock_guard lock(mutex);
      open_fds.erase(fd);
      ::close(fd);
      return;
    }
  }
  Connection connection(fd, ssl);

  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const std::size_t n = connection.read(buffer, sizeof buffer);
    if (n == 0)
      break;
    head.append(buffer, n);
  }
  if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
    Request request;
    std::string_view rest(head.data(), end + 2);
    const auto line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    const auto first_space = line.find(' ');
    const auto second_space = line.find(' ', first_space + 1);
    request.method = std::string(line.substr(0, first_space));
    request.path = std::string(line.substr(first_space + 1, second_space - first_space - 1));
    while (!rest.empty()) {
      const auto next = rest.find("\r\n");
      const std::string_view header = rest.substr(0, next);
      rest.remove_prefix(next + 2);
      if (const auto colon = header.find(':'); colon != std::string_view::npos) {
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
          value.remove_prefix(1);
        request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
      }
    }
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      most_answering = std::max(most_answering, ++answering);
    }
    answer(connection, request);
    std::lock_guard lock(mutex);
    --answering;
  }

  if (ssl != nullptr)
    SSL_free(ssl);
  std::lock_guard lock(mutex);
  open_fds.erase(fd);
  ::close(fd);
}

void TestHttpServer::State::answer(Connection& connection, const Request& request) {
  Response response;
  {
    std::lock_guard lock(mutex);
    const auto route = routes.find(decode_request_path(request.path));
    if (route == routes.end()) {
      response.status = 404;
      response.body = "not found";
    } else {
      auto& r = route->second;
      response = r.sequence[std::min(r.served, r.sequence.size() - 1)];
      ++r.served;
    }
  }

  if (response.stall_before_headers) {
    connection.wait_for_close(stopping);
    return;
  }

  int status = response.status;
  std::string_view body = response.body;
  std::string extra;
  const auto range = parse_range(request.header("Range"));
  const auto ranges = parse_ranges(request.header("Range"));
  std::string parts;
  if (ranges && response.range == RangeMode::Honour && !response.endless &&
      std::ranges::all_of(*ranges, [&](const auto& r) { return r.first < response.body.size(); })) {
    status = 206;
    parts = multipart_body(response.body, *ranges);
    body = parts;
    extra = "Content-Type: multipart/byteranges; boundary=" + std::string(kBoundary) + "\r\n";
  } else if (range && response.range != RangeMode::Ignore && !response.endless) {
    const std::uint64_t length = response.body.size();
    if (response.range_status != 206 || range->first >= length) {
      status = response.range_status != 206 ? response.range_status : 416;
      body = {};
      extra = "Content-Range: bytes */" + std::to_string(length) + "\r\n";
    } else {
      status = 206;
      const std::uint64_t last = std::min(range->last.value_or(length - 1), length - 1);
      body = body.substr(static_cast<std::size_t>(range->first),
                         static_cast<std::size_t>(last - range->first + 1));
      const auto claimed = static_cast<std::int64_t>(range->first) + response.content_range_shift;
      extra = "Content-Range: bytes " + std::to_string(claimed) + "-" + std::to_string(last) + "/" +
              std::to_string(length) + "\r\n";
    }
  }

  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [name, value] : response.headers)
    head.append(name).append(": ").append(value).append("\r\n");
  head += extra;
  if (!response.endless)
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!connection.write_all(head))
    return;

  if (response.endless) {
    while (!stopping && !response.body.empty() && send_body(connection, response.body, response)) {
    }
    return;
  }
  const std::size_t limit = std::min({body.size(), response.drop_after.value_or(body.size()),
                                      response.stall_after.value_or(body.size())});
  if (!send_body(connection, body.substr(0, limit), response))
    return;
  if (response.drop_after && limit == *response.drop_after)
    return; // closed without a proper end
  if (response.stall_after && limit == *response.stall_after) {
    connection.wait_for_close(stopping);
    return;
  }
  connection.finish(stopping);
}

bool TestHttpServer::State::send_body(Connection& connection, std::string_view body,
                                      const Response& response) {
  if (response.bytes_per_second == 0) {
    while (!body.empty() && !stopping) {
      const std::size_t n = std::min<std::size_t>(body.size(), 256 * 1024);
      if (!connection.write_all(body.substr(0, n)))
        return false;
      body.remove_prefix(n);
    }
    return !stopping;
  }
  constexpr auto kSlice = 20ms;
  const std::size_t slice = std::max<std::size_t>(
      1, static_cast<std::size_t>(response.bytes_per_second * kSlice.count() / 1000));
  while (!body.empty() && !stopping) {
    const std::size_t n = std::min(body.size(), slice);
    if (!connection.write_all(body.substr(0, n)))
      return false;
    body.remove_prefix(n);
    if (!body.empty())
      std::this_thread::sleep_for(kSlice);
  }
  return !stopping;
}

} // namespace ostravel::testing
