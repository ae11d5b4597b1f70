// A whole response body of bounded size, collected in memory (private to the core): what
// the manifest and its signature are fetched with.
#pragma once

#include "net/byteranges.hpp"
#include "ostravel/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace ostravel::net {

class Client;

// Asked between waits; true ends the fetch ("Transfer interrupted").
using Interrupted = std::function<bool()>;

// A response whose status and headers arrived.
struct CollectedResponse {
  long status = 0;
  // Its Content-Range and Content-Type headers, if any.
  std::optional<std::string> content_range;
  std::optional<std::string> content_type;
  // The whole body; nullopt as soon as the body (or its announced Content-Length) exceeds
  // the limit, without reading further; empty and not read for an error status (400 to
  // 599). Errors: curl's description, "Operation timed out: body not complete within <n>
  // second(s)" (the stall limit from the response's start), "Transfer interrupted".
  Result<std::optional<std::string>> body;
};

// Sends a GET request for `url` and collects the response's body of at most `limit` bytes,
// driving `client` (no other transfer of it may be running) until it is complete. Errors
// before the response began: curl's description ("<curl error>: <detail>"), "Refused
// redirect from https to http: <target>", "Operation timed out: no response within <n>
// second(s)" (the stall limit from the request), or "Transfer interrupted" once
// `interrupted` says so.
[[nodiscard]] Result<CollectedResponse> fetch_body(Client& client, const std::string& url,
                                                   std::size_t limit,
                                                   const Interrupted& interrupted = {});

// The same for bytes `first` to `last` of `url` ("Range: bytes=<first>-<last>"): the
// caller judges the status and Content-Range; `limit` is at least the range's length.
[[nodiscard]] Result<CollectedResponse> fetch_range(Client& client, const std::string& url,
                                                    std::uint64_t first, std::uint64_t last,
                                                    std::size_t limit,
                                                    const Interrupted& interrupted = {});

// The same for several ranges of `url` in one request ("Range: bytes=<a>-<b>,<c>-<d>..."):
// split_byteranges reads the answer.
[[nodiscard]] Result<CollectedResponse> fetch_ranges(Client& client, const std::string& url,
                                                     std::span<const ByteRange> ranges,
                                                     std::size_t limit,
                                                     const Interrupted& interrupted = {});

} // namespace ostravel::net
