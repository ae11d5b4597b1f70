/*
 * Fetches byte ranges in batches and answers lookups from the bodies it keeps in memory. `fetch`
 * drops what an earlier call brought, sends the batches one after another through `request`, and
 * finally sorts the parts by their start, the order that `bytes` searches by. `request` stores a
 * body before splitting it, and `take_parts` adds the parts only once they cover the whole batch.
 * A false result from either makes `fetch` ask for the same ranges again singly, while an error
 * ends the call.
 */
#include "download/range_fetch.hpp"

#include "base/text.hpp"
#include "net/body_collector.hpp"
#include "net/client.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace ostravel::download {
namespace {

// What the boundary and headers of one part of a multipart answer add to its bytes, at
// most, for the limit of the body.
constexpr std::uint64_t kPartOverhead = 256;

std::string range_text(const net::ByteRange& range) {
  return text::decimal(range.first) + "-" + text::decimal(range.last);
}

// "0-511" or "0-511 and 3 more ranges".
std::string ranges_text(std::span<const net::ByteRange> ranges) {
  std::string text = range_text(ranges.front());
  if (ranges.size() > 1)
    text += " and " + std::to_string(ranges.size() - 1) + " more ranges";
  return text;
}

} // namespace

Error fetch_failure(const PauseFlag* pause, const std::string& what, Error cause) {
  // The flag is read after the failure, so a transfer that broke off because of a pause is
  // reported as the pause, and its own cause is dropped.
  if (is_paused(pause))
    return paused_error();
  return Error::wrap(what, std::move(cause));
}

Result<std::string> take_body(Result<std::optional<std::string>> body, const PauseFlag* pause,
                              const std::string& what) {
  if (!body)
    return fail(fetch_failure(pause, what + " could not be fetched", std::move(body).error()));
  std::optional<std::string>& bytes = *body;
  if (!bytes)
    return fail(what + " is longer than expected");
  return std::move(*bytes);
}

RangeFetcher::RangeFetcher(HttpClient& client, std::string url, std::string what,
                           std::uint64_t size, const PauseFlag* pause, Received received)
    : m_client(client), m_url(std::move(url)), m_what(std::move(what)), m_size(size),
      m_pause(pause), m_received(std::move(received)) {}

Result<void> RangeFetcher::fetch(std::span<const net::ByteRange> ranges) {
  m_bodies.clear();
  m_parts.clear();
  std::size_t at = 0;
  // `at` moves on only after an answered batch, so a refused one is asked again from its first
  // range: 130 ranges go out as 64, 64 and 2. A request for one range never returns false, so the
  // loop cannot repeat endlessly.
  while (at < ranges.size()) {
    if (is_paused(m_pause))
      return fail(paused_error());
    const std::size_t count =
        m_one_at_a_time ? 1 : std::min(kMostRangesPerRequest, ranges.size() - at);
    OSTRAVEL_TRY_ASSIGN(const bool answered, request(ranges.subspan(at, count)));
    if (!answered) {
      m_one_at_a_time = true; // asked again, one range a request from here on
      continue;
    }
    at += count;
  }
  std::ranges::sort(m_parts, {}, [](const net::BytePart& part) { return part.where.range.first; });
  return {};
}

Result<bool> RangeFetcher::request(std::span<const net::ByteRange> batch) {
  const bool several = batch.size() > 1;
  // One share of overhead per part and one more for the end of the answer: three ranges of 512
  // bytes may take 4 * 256 + 1536 = 2560 bytes. A single range has no part headers in its body, so
  // its limit is its exact length.
  std::uint64_t limit = several ? kPartOverhead * (batch.size() + 1) : 0;
  for (const net::ByteRange& range : batch)
    limit += range.length();
  const std::string asked = "bytes " + ranges_text(batch) + " of " + m_what;
  const net::Interrupted interrupted = [this] { return is_paused(m_pause); };
  auto response =
      several ? net::fetch_ranges(net::transport(m_client), m_url, batch,
                                  static_cast<std::size_t>(limit), interrupted)
              : net::fetch_range(net::transport(m_client), m_url, batch.front().first,
                                 batch.front().last, static_cast<std::size_t>(limit), interrupted);
  if (!response)
    return fail(
        fetch_failure(m_pause, asked + " could not be fetched", std::move(response).error()));
  // The status is judged before the body, because a 200 may carry the whole file and pass the
  // limit; reading the body first would fail with "longer than expected" instead of falling back
  // to single ranges.
  if (response->status == 200 && several)
    return false;
  if (response->status == 200)
    return fail("the server ignored the Range request for " + asked + " (HTTP status 200)");
  if (response->status != 206)
    return fail(asked + " answered HTTP status " + std::to_string(response->status));
  OSTRAVEL_TRY_ASSIGN(std::string body, take_body(std::move(response->body), m_pause, asked));
  // Counted before the parts are checked, so the bytes of an answer that is then refused are
  // reported too.
  m_received(body.size());
  m_bodies.push_back(std::move(body));
  auto parts =
      net::split_byteranges(response->content_type, response->content_range, m_bodies.back());
  if (!parts) {
    if (several)
      return false;
    return fail(Error::wrap("the answer for " + asked + " is unusable", std::move(parts).error()));
  }
  return take_parts(batch, asked, std::move(*parts));
}

Result<bool> RangeFetcher::take_parts(std::span<const net::ByteRange> batch,
                                      const std::string& asked, std::vector<net::BytePart> parts) {
  for (const net::BytePart& part : parts)
    if (part.where.size != m_size)
      return fail("the answer for " + asked + " describes " + text::decimal(part.where.size) +
                  " bytes, not " + text::decimal(m_size));
  for (const net::ByteRange& range : batch) {
    // A server may join ranges or send more than was asked, so a part only has to contain the
    // range: 0-1023 serves both 0-511 and 600-700. One part must hold all of it, since `bytes`
    // never joins two.
    const bool sent = std::ranges::any_of(parts, [&range](const net::BytePart& part) {
      return part.where.range.first <= range.first && range.last <= part.where.range.last;
    });
    if (!sent) {
      if (batch.size() > 1)
        return false;
      return fail("the answer for " + asked + " holds bytes " +
                  range_text(parts.front().where.range));
    }
  }
  m_parts.insert(m_parts.end(), parts.begin(), parts.end());
  return true;
}

std::optional<std::string_view> RangeFetcher::bytes(std::uint64_t first,
                                                    std::uint64_t length) const noexcept {
  // The last part that starts at or before `first`, if it holds them all.
  const auto after = std::ranges::upper_bound(
      m_parts, first, {}, [](const net::BytePart& part) { return part.where.range.first; });
  // With a length of 0 the end computed below would lie before `first`, and would wrap round when
  // `first` is 0.
  if (after == m_parts.begin() || length == 0)
    return std::nullopt;
  // With parts 0-511 and 1024-2047, 100 bytes from 1100 end at 1199 and are cut from the second
  // part at offset 76; 100 bytes from 600 find the first part, which ends too early.
  const net::BytePart& part = *std::prev(after);
  if (first + length - 1 > part.where.range.last)
    return std::nullopt;
  return part.bytes.substr(static_cast<std::size_t>(first - part.where.range.first),
                           static_cast<std::size_t>(length));
}

} // namespace ostravel::download
