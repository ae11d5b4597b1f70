// Fuzz target: reading a server's answer to a request for byte ranges. The input is
// the Content-Type, a newline, the Content-Range, a newline, then the body (a header
// left empty is absent). The promise: every part it gives lies within the body and is
// as long as its Content-Range says.
#include "net/byteranges.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The text before the next newline of `input`, dropped from it with the newline.
std::optional<std::string> take_line(std::string_view& input) {
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos)
    return std::nullopt;
  std::string line(input.substr(0, end));
  input.remove_prefix(end + 1);
  if (line.empty())
    return std::nullopt;
  return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto type = take_line(input);
  const auto range = take_line(input);
  const std::string body(input);
  const auto parts = ostravel::net::split_byteranges(type, range, body);
  if (!parts)
    return 0;
  for (const ostravel::net::BytePart& part : *parts) {
    const auto* first = part.bytes.data();
    if (first < body.data() || first + part.bytes.size() > body.data() + body.size() ||
        part.bytes.size() != part.where.range.length() || part.where.range.last >= part.where.size)
      std::abort();
  }
  return 0;
}
