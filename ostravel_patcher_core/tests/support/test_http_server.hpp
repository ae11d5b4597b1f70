// A small HTTP/1.1 server for tests: in-process, loopback only, on a port chosen by the
// system, with its own threads (one accepting, one per connection).
//
// Every connection is served on a thread of its own, so requests are answered side
// by side; every answer closes its connection. A request is matched by its path (the request
// target without the query); an unknown path answers 404. Each route holds a sequence
// of responses: request n gets response n, and the last one repeats.
//
//   TestHttpServer server;                              // or TestHttpServer(TestHttpServer::Tls)
//   server.set_route("/manifest.json", {.body = json});
//   server.set_route_sequence("/a.bin", {{.body = data, .drop_after = 10}, {.body = data}});
//   server.serve_directory(folder, "/files/");          // every file below `folder`
//   fetch(server.url("/manifest.json"));
//   server.requests();                                  // what was asked, in order
//
// All members may be called from any thread while the server runs; the destructor
// stops the server and unblocks every stalled answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostravel::testing {

class TestHttpServer {
public:
  // How a route answers a request with "Range: bytes=N-" or "Range: bytes=N-M" (or
  // several ranges, "bytes=N-M,O-P...").
  enum class RangeMode {
    Honour,  // 206 with the bytes from N on (to M) and "Content-Range: bytes N-<last>/<length>";
             // several ranges as "multipart/byteranges", a part each
    OneOnly, // one range as Honour; several as if there were no Range header
    Ignore,  // the whole body with `status`, as if there were no Range header
  };

  struct Response {
    int status = 200;
    // Extra response headers (Content-Length is added unless `endless`).
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};

    RangeMode range = RangeMode::Honour;
    // With RangeMode::Honour: a status other than 206 answers a Range request with that
    // status, no body and "Content-Range: bytes */<length>" (e.g. 416).
    int range_status = 206;
    // Added to the first byte position claimed by the Content-Range of a 206 (the body
    // still starts at the requested position): a non-zero value makes a wrong answer.
    std::int64_t content_range_shift = 0;

    // Accepts the request and never answers.
    bool stall_before_headers = false;
    // Sends the headers and this many body bytes, then stops sending (keeps the
    // connection open until the client leaves or the server stops).
    std::optional<std::size_t> stall_after = std::nullopt;
    // Sends the headers and this many body bytes, then closes the connection.
    std::optional<std::size_t> drop_after = std::nullopt;
    // Sends `body` over and over without end (no Content-Length), until the client leaves.
    bool endless = false;
    // Body bytes per second (0: as fast as possible), in small slices.
    std::uint64_t bytes_per_second = 0;
  };

  struct Request {
    std::string method;
    std::string path; // the request target as sent
    std::vector<std::pair<std::string, std::string>> headers;
    // The value of header `name` (ASCII case ignored), if sent.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  };

  struct TlsTag {};
  static constexpr TlsTag Tls{};

  // A plain HTTP server on 127.0.0.1.
  TestHttpServer();
  // An HTTPS server with a self-signed certificate for 127.0.0.1 and "localhost",
  // generated on the spot; `certificate_file()` is its PEM.
  explicit TestHttpServer(TlsTag);
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  ~TestHttpServer();

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "") const;
  [[nodiscard]] std::uint16_t port() const noexcept;
  // The certificate's PEM file (TLS servers only; removed with the server).
  [[nodiscard]] const std::filesystem::path& certificate_file() const;

  // Replaces the route of `path` (a path starting with "/").
  void set_route(const std::string& path, Response response);
  // Request n of `path` gets sequence[n]; the last response repeats.
  void set_route_sequence(const std::string& path, std::vector<Response> sequence);
  // Routes every regular file below `root` at `prefix` + its relative path with "/"
  // separators (not percent-encoded; the server decodes request paths).
  void serve_directory(const std::filesystem::path& root, std::string_view prefix = "/");

  // Every request received so far, in arrival order.
  [[nodiscard]] std::vector<Request> requests() const;
  // The requests received for `path` (the decoded path without the query).
  [[nodiscard]] std::vector<Request> requests(std::string_view path) const;
  void clear_requests();
  // The most requests that were being answered at one time.
  [[nodiscard]] std::size_t most_concurrent_requests() const;

  // Stops accepting and ends every connection (the destructor does it too).
  void stop();

private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The decoded path of a request target: "%XX" sequences become bytes, the query is cut.
[[nodiscard]] std::string decode_request_path(std::string_view target);

} // namespace ostravel::testing
