#include "net/byteranges.hpp"

#include "base/text.hpp"

#include <charconv>

namespace ostravel::net {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Reads a decimal number at the front of `text` and drops it; nullopt when none is there.
std::optional<std::uint64_t> take_number(std::string_view& text) noexcept {
  std::uint64_t value = 0;
  const auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || next == text.data())
    return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(next - text.data()));
  return value;
}

bool take(std::string_view& text, char c) noexcept {
  if (text.empty() || text.front() != c)
    return false;
  text.remove_prefix(1);
  return true;
}

// The boundary parameter of a multipart type, quoted or not; empty when there is none.
std::string_view boundary_of(std::string_view content_type) noexcept {
  for (std::size_t at = content_type.find(';'); at != std::string_view::npos;
       at = content_type.find(';', at + 1)) {
    std::string_view parameter = text::trim(content_type.substr(at + 1));
    if (!text::starts_with_ascii_nocase(parameter, "boundary="))
      continue;
    parameter.remove_prefix(9);
    if (parameter.starts_with('"')) {
      const std::size_t close = parameter.find('"', 1);
      return close == std::string_view::npos ? std::string_view() : parameter.substr(1, close - 1);
    }
    return text::trim(parameter.substr(0, parameter.find(';')));
  }
  return {};
}

// The Content-Range of a part's header lines, which `rest` starts with; `rest` then starts
// with the part's bytes.
Result<ContentRange> part_headers(std::string_view& rest, std::size_t part) {
  const std::string name = "part " + std::to_string(part);
  std::optional<ContentRange> where;
  for (;;) {
    const std::size_t end = rest.find(kLineEnd);
    if (end == std::string_view::npos)
      return fail(name + "'s headers do not end");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + kLineEnd.size());
    if (line.empty())
      break;
    if (text::starts_with_ascii_nocase(line, "content-range:")) {
      where = parse_content_range(line.substr(14));
      if (!where)
        return fail(name + " has a Content-Range that is not one: " + std::string(line.substr(14)));
    }
  }
  if (!where)
    return fail(name + " has no Content-Range");
  return *where;
}

Result<std::vector<BytePart>> split_multipart(std::string_view boundary, std::string_view body) {
  if (boundary.empty() || boundary.size() > 70)
    return fail("the multipart/byteranges type has no usable boundary");
  const std::string delimiter = "--" + std::string(boundary);
  const std::size_t first = body.find(delimiter);
  if (first == std::string_view::npos)
    return fail("the body holds no boundary");
  std::string_view rest = body.substr(first + delimiter.size());
  std::vector<BytePart> parts;
  for (std::size_t part = 1;; ++part) {
    if (rest.starts_with("--"))
      break; // the closing boundary
    while (rest.starts_with(' ') || rest.starts_with('\t'))
      rest.remove_prefix(1);
    if (!rest.starts_with(kLineEnd))
      return fail("the body does not end with its closing boundary");
    rest.remove_prefix(kLineEnd.size());
    OSTRAVEL_TRY_ASSIGN(const ContentRange where, part_headers(rest, part));
    const std::uint64_t length = where.range.length();
    if (rest.size() < length)
      return fail("part " + std::to_string(part) + " ends before its " + std::to_string(length) +
                  " bytes");
    parts.push_back({where, rest.substr(0, static_cast<std::size_t>(length))});
    rest.remove_prefix(static_cast<std::size_t>(length));
    if (!rest.starts_with(kLineEnd) || !rest.substr(kLineEnd.size()).starts_with(delimiter))
      return fail("part " + std::to_string(part) + " is not followed by a boundary");
    rest.remove_prefix(kLineEnd.size() + delimiter.size());
  }
  if (parts.empty())
    return fail("the multipart/byteranges body has no part");
  return parts;
}

} // namespace

std::string range_header_value(std::span<const ByteRange> ranges) {
  std::string value;
  for (const ByteRange& range : ranges) {
    if (!value.empty())
      value += ',';
    value += std::to_string(range.first);
    value += '-';
    value += std::to_string(range.last);
  }
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view value) noexcept {
  value = text::trim(value);
  if (!text::starts_with_ascii_nocase(value, "bytes "))
    return std::nullopt;
  value = text::trim(value.substr(6));
  const auto first = take_number(value);
  if (!first || !take(value, '-'))
    return std::nullopt;
  const auto last = take_number(value);
  if (!last || !take(value, '/'))
    return std::nullopt;
  const auto size = take_number(value);
  if (!size || !value.empty() || *last < *first || *last >= *size)
    return std::nullopt;
  return ContentRange{{*first, *last}, *size};
}

Result<std::vector<BytePart>> split_byteranges(const std::optional<std::string>& content_type,
                                               const std::optional<std::string>& content_range,
                                               std::string_view body) {
  if (content_type &&
      text::starts_with_ascii_nocase(text::trim(*content_type), "multipart/byteranges"))
    return split_multipart(boundary_of(*content_type), body);
  if (!content_range)
    return fail("the answer has neither a Content-Range nor a multipart/byteranges type");
  const auto where = parse_content_range(*content_range);
  if (!where)
    return fail("the answer's Content-Range is not one: " + *content_range);
  if (where->range.length() != body.size())
    return fail("the answer holds " + std::to_string(body.size()) + " bytes, not the " +
                std::to_string(where->range.length()) + " its Content-Range gives");
  return std::vector<BytePart>{{*where, body}};
}

} // namespace ostravel::net
