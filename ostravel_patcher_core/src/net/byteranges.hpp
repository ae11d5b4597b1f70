// Byte ranges of a resource: the value of a Range header that asks for several, and the
// parts of the answer, whether it comes as one range or as "multipart/byteranges"
// (RFC 9110, 14.6 and 14.2). Pure computation over text in memory. Any thread.
#pragma once

#include "ostravel/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel::net {

// Bytes `first` to `last` of a resource, both included.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  [[nodiscard]] std::uint64_t length() const noexcept { return last - first + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// "<first>-<last>,<first>-<last>...": what follows "bytes=" in a Range header.
[[nodiscard]] std::string range_header_value(std::span<const ByteRange> ranges);

// A Content-Range value "bytes <first>-<last>/<size>"; nullopt when it is not one
// (an unknown size "*" included).
struct ContentRange {
  ByteRange range;
  std::uint64_t size = 0;
};
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value) noexcept;

// One part of a 206 answer: its range and its bytes, which point into the body.
struct BytePart {
  ContentRange where;
  std::string_view bytes;
};

// The parts of a 206 answer with `content_type` and `content_range` (the headers, if
// present) and `body`: the one part a Content-Range names, or each part of a
// "multipart/byteranges" body, read by the length its own Content-Range gives (its bytes
// are never searched for the boundary). Errors name what is wrong: "the answer has
// neither a Content-Range nor a multipart/byteranges type", "part 3 has no Content-Range",
// "part 3 ends before its 512 bytes", "the body does not end with its closing
// boundary", ...
[[nodiscard]] Result<std::vector<BytePart>>
split_byteranges(const std::optional<std::string>& content_type,
                 const std::optional<std::string>& content_range, std::string_view body);

} // namespace ostravel::net
