/*
 * Downloads the detached signature of a manifest into a small fixed buffer and passes it, with the
 * manifest bytes and keys, to the verifier. Request, status and read failures return early, so
 * verification only sees a body that ended or passed the limit.
 */
#include "signature_fetch.hpp"

#include "http_client.hpp"
#include "ostravel/signature.hpp"

#include <array>

namespace ostravel {

Result<void> fetch_and_verify_signature(HttpClient& client, const std::string& manifest_url,
                                        std::string_view manifest,
                                        std::span<const std::string> public_keys) {
  using namespace std::chrono_literals;
  const std::string url = signature_url(manifest_url);
  auto transfer = HttpTransfer::start(client, url, std::nullopt);
  if (!transfer)
    return fail(Error::wrap("Failed to request manifest: " + url_for_display(url),
                            std::move(transfer).error()));
  const long status = (*transfer)->status();
  if (status == 404)
    return fail(Error(ErrorKind::not_genuine, "Manifest signature is missing"));
  if (status >= 400 && status <= 599)
    return fail(
        Error::wrap("Manifest HTTP error: " + url_for_display(url), http_status_error(status)));

  // The file is one short line: read at most one byte past the limit, and within the
  // client's stall limit as a whole, so that neither a huge nor a dripping answer holds us.
  const auto stall_limit = client.impl().stall_limit;
  const auto deadline = std::chrono::steady_clock::now() + stall_limit;
  std::string text;
  std::array<char, kSignatureFileLimit + 1> block{};
  while (text.size() <= kSignatureFileLimit) {
    // A stall limit of zero switches this deadline off.
    if (stall_limit.count() != 0 && std::chrono::steady_clock::now() >= deadline)
      return fail(Error::wrap("Failed to read manifest signature",
                              Error("Operation timed out: body not complete within " +
                                    std::to_string(stall_limit.count()) + " second(s)")));
    // The short wait brings control back to the deadline test while the server is silent. The span
    // shrinks by what is already held, so text never exceeds the block, and the loop condition
    // leaves room for at least one byte. A file over the limit is handed on one byte too long, not
    // cut to an allowed length.
    auto chunk = (*transfer)->read_body(std::span(block).first(block.size() - text.size()), 50ms);
    if (!chunk)
      return fail(Error::wrap("Failed to read manifest signature", std::move(chunk).error()));
    if (chunk->ended)
      break;
    text.append(block.data(), chunk->size);
  }
  return verify_manifest_signature(manifest, text, public_keys);
}

} // namespace ostravel
