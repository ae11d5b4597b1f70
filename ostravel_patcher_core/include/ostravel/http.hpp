// The launcher's HTTP side: the client set-up, the manifest fetch, download URLs.
#pragma once

#include "ostravel/config.hpp"
#include "ostravel/error.hpp"
#include "ostravel/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostravel {

// Product token sent as User-Agent on every request.
inline constexpr std::string_view kUserAgent = "Ostravel-Launcher/0.1";

namespace net {
class Client;
}

// An HTTP client (libcurl underneath): identity encoding, the configured connect
// time-out, stall limit, slow-transfer rule and rate cap, at most 10 redirects, the http
// and https schemes only (redirects included; a redirect from https to http is refused),
// TLS verified against the roots the build chose (the Mozilla set built in, or the
// system's store) plus `extra_ca_file`, if any. HTTP/1.1, and
// with `max_parallel_downloads` above 1 HTTP/2 over TLS, where several downloads share
// one connection. Its transfers run on the thread that calls into the core with it,
// never in the background; one client serves one thread at a time. Build one per fetch
// or per patch run (connections are kept between its requests).
class HttpClient {
public:
  explicit HttpClient(std::unique_ptr<net::Client> transport) noexcept;
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

private:
  friend struct HttpClientAccess; // the core's way to the transport (src/net/client.hpp)
  std::unique_ptr<net::Client> m_transport;
};

// The largest `extra_ca_file` read (a bundle of every public root is about 200 KiB).
inline constexpr std::size_t kCaFileLimit = std::size_t{4} * 1024 * 1024;

// Builds a client from the configuration's time-outs and trust settings. The CA file is
// read only when it is a regular file of at most `kCaFileLimit` bytes. Errors:
// "Failed to read CA file: <file>: <system error>" ("Not a regular file" for a folder, a
// FIFO or a device), "CA file is larger than 4 MiB: <file>", "CA file holds no
// certificate: <file>".
[[nodiscard]] Result<HttpClient> build_http_client(const PatcherConfig& config);

class PauseFlag;

// Fetches, parses and validates the manifest at `effective_manifest_url(config)`. A
// `pause` request ends it within a moment with "PATCH_PAUSED" (kind
// `ErrorKind::paused`, no events).
// Errors: "Failed to request manifest: <url>" (its cause may be "Refused redirect from
// https to http: <target>"), "Manifest HTTP error: <url>", "Failed to read manifest body",
// "Manifest is larger than 64 MiB" (refused as it arrives), "Manifest JSON was invalid",
// "Manifest base_url is empty", or the client's own error; each URL as `url_for_display`
// gives it. The body of an error status is not read. With `manifest_public_keys` it also
// fetches the signature (`signature_url`) and verifies the received bytes before parsing
// them, and refuses an expired manifest (signature.hpp, freshness.hpp: "Manifest signature
// is missing", "Manifest signature is invalid", "Manifest has expired", ...); without
// them `expires_at_utc` is not read (`ExpiryKey::Skipped`). Blocks the calling thread;
// any thread.
[[nodiscard]] Result<Manifest> fetch_manifest(const PatcherConfig& config,
                                              const PauseFlag* pause = nullptr);

// `url` as messages and logs show it: without the user name and password that it may
// carry ("https://user:secret@host/a" gives "https://host/a"), which still go to the
// server. Without "<scheme>://" the text is read as curl reads it, from the host on.
// Never fails.
[[nodiscard]] std::string url_for_display(std::string_view url);

// `base_url` (trimmed, "/" appended unless it ends with one) followed by the
// percent-encoded pieces of `path` joined by "/". Never fails.
[[nodiscard]] std::string file_download_url(std::string_view base_url, std::string_view path);

} // namespace ostravel
