// The second request of a signed manifest fetch (private to the core).
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/http.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ostravel {

// Fetches `signature_url(manifest_url)` with `client` (no transfer of it may be running)
// and verifies it over `manifest`, the exact bytes received, with `public_keys`. Errors:
// "Manifest signature is missing" (status 404 or an empty body), "Manifest signature
// is invalid", "Failed to request manifest: <signature URL>", "Manifest HTTP error:
// <signature URL>" (other statuses 400 to 599; each URL as `url_for_display` gives it),
// "Failed to read manifest signature".
[[nodiscard]] Result<void> fetch_and_verify_signature(HttpClient& client,
                                                      const std::string& manifest_url,
                                                      std::string_view manifest,
                                                      std::span<const std::string> public_keys);

} // namespace ostravel
