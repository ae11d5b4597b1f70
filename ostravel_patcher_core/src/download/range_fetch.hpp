// Byte ranges of one published file, fetched in as few requests as its server allows:
// several ranges a request ("multipart/byteranges") where it answers so, one a request
// where it does not. Private to the core's delta downloads.
//
// Drives the client on the caller's thread: no other transfer of it may be running.
#pragma once

#include "net/byteranges.hpp"
#include "ostravel/error.hpp"
#include "ostravel/http.hpp"
#include "ostravel/pause.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel::download {

// The most ranges asked for in one request: a Range header of about 2 KiB, well within the
// 8 KiB that servers commonly take.
inline constexpr std::size_t kMostRangesPerRequest = 64;

// A fetch that failed: a pause if one was asked for, else `what` with the fetch's reason.
[[nodiscard]] Error fetch_failure(const PauseFlag* pause, const std::string& what, Error cause);

// The bytes of a fetched body, or why there are none: a pause, "<what> could not be
// fetched: <reason>", or "<what> is longer than expected" when it passed its limit.
[[nodiscard]] Result<std::string> take_body(Result<std::optional<std::string>> body,
                                            const PauseFlag* pause, const std::string& what);

class RangeFetcher {
public:
  // Called with the length of each body received.
  using Received = std::function<void(std::uint64_t bytes)>;

  // Ranges of `url`, `what` in messages ("the file"), which is `size` bytes long.
  RangeFetcher(HttpClient& client, std::string url, std::string what, std::uint64_t size,
               const PauseFlag* pause, Received received);

  // Fetches `ranges` (ascending, apart from each other, within the file), forgetting what
  // the last call fetched. Errors: a pause (kind `ErrorKind::paused`); else why the ranges
  // cannot be had: a fetch that failed wraps the transport's error ("bytes 0-511 of the
  // file could not be fetched: ..."); "the server ignored the Range request for bytes
  // 0-511 of the file (HTTP status 200)"; "bytes 0-511 of the file answered HTTP status
  // 404"; an answer that is not the ranges asked for.
  [[nodiscard]] Result<void> fetch(std::span<const net::ByteRange> ranges);

  // Bytes `first` to `first + length - 1`, if the last fetch brought them.
  [[nodiscard]] std::optional<std::string_view> bytes(std::uint64_t first,
                                                      std::uint64_t length) const noexcept;

private:
  // One request for `batch`; false when the server did not answer a request for several
  // ranges with them.
  [[nodiscard]] Result<bool> request(std::span<const net::ByteRange> batch);
  [[nodiscard]] Result<bool> take_parts(std::span<const net::ByteRange> batch,
                                        const std::string& asked, std::vector<net::BytePart> parts);

  HttpClient& m_client;
  std::string m_url;
  std::string m_what;
  std::uint64_t m_size;
  const PauseFlag* m_pause;
  Received m_received;
  bool m_one_at_a_time = false;     // the server answers one range a request only
  std::deque<std::string> m_bodies; // stay where they are: the parts point into them
  std::vector<net::BytePart> m_parts;
};

} // namespace ostravel::download
