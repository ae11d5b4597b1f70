// The manifest fetch: the manifest, then its signature, then its expiry, over the
// transport's bounded body collector.
#include "base/text.hpp"
#include "net/body_collector.hpp"
#include "net/client.hpp"
#include "net/transfer.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/http.hpp"
#include "ostravel/pause.hpp"
#include "ostravel/signature.hpp"

#include <chrono>

namespace ostravel {
namespace {

// The largest manifest body accepted (a 100,000-file manifest is about 18.5 MB).
constexpr std::size_t kMaxManifestBytes = std::size_t{64} * 1024 * 1024;

// Fetches `signature_url(manifest_url)` and verifies it over `manifest`, the exact bytes
// received. Errors: "Manifest signature is missing" (status 404 or an empty body),
// "Manifest signature is invalid", "Failed to request manifest: <signature URL>",
// "Manifest HTTP error: <signature URL>" (other statuses 400 to 599), "Failed to read
// manifest signature".
Result<void> fetch_and_verify_signature(net::Client& client, const std::string& manifest_url,
                                        std::string_view manifest,
                                        std::span<const std::string> public_keys) {
  const std::string url = signature_url(manifest_url);
  // The file is one short line: neither a huge nor a dripping answer holds the fetch.
  auto response = net::fetch_body(client, url, kSignatureFileLimit);
  if (!response)
    return fail(Error::wrap("Failed to request manifest: " + url_for_display(url),
                            std::move(response).error()));
  if (response->status == 404)
    return fail(Error(ErrorKind::not_genuine, "Manifest signature is missing"));
  if (net::is_error_status(response->status))
    return fail(Error::wrap("Manifest HTTP error: " + url_for_display(url),
                            net::http_status_error(response->status)));
  if (!response->body)
    return fail(
        Error::wrap("Failed to read manifest signature", std::move(response->body).error()));
  const std::optional<std::string>& text = *response->body;
  if (!text)
    return fail(invalid_signature_error());
  return verify_manifest_signature(manifest, *text, public_keys);
}

// The manifest's bytes as the server sent them.
Result<std::string> fetch_manifest_text(net::Client& client, const std::string& url,
                                        const PauseFlag* pause) {
  const auto paused = [pause] { return is_paused(pause); };
  auto response = net::fetch_body(client, url, kMaxManifestBytes, paused);
  if (!response && paused())
    return fail(paused_error());
  if (!response)
    return fail(Error::wrap("Failed to request manifest: " + url_for_display(url),
                            std::move(response).error()));
  if (net::is_error_status(response->status))
    return fail(Error::wrap("Manifest HTTP error: " + url_for_display(url),
                            net::http_status_error(response->status)));
  if (!response->body && paused())
    return fail(paused_error());
  if (!response->body)
    return fail(Error::wrap("Failed to read manifest body", std::move(response->body).error()));
  std::optional<std::string>& text = *response->body;
  if (!text)
    return fail("Manifest is larger than 64 MiB");
  return std::move(*text);
}

} // namespace

Result<Manifest> fetch_manifest(const PatcherConfig& config, const PauseFlag* pause) {
  OSTRAVEL_TRY_ASSIGN(auto client, build_http_client(config));
  net::Client& transport = net::transport(client);
  const std::string url = effective_manifest_url(config);
  OSTRAVEL_TRY_ASSIGN(const std::string text, fetch_manifest_text(transport, url, pause));
  const bool verifies = verifies_manifest_signatures(config);
  if (verifies)
    OSTRAVEL_TRY(fetch_and_verify_signature(transport, url, text, config.manifest_public_keys));
  auto manifest = parse_manifest(text, verifies ? ExpiryKey::Read : ExpiryKey::Skipped);
  if (!manifest)
    return fail(Error::wrap("Manifest JSON was invalid", std::move(manifest).error()));
  if (text::is_blank(manifest->base_url))
    return fail("Manifest base_url is empty");
  if (verifies)
    OSTRAVEL_TRY(check_manifest_expiry(
        *manifest, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  return manifest;
}

} // namespace ostravel
