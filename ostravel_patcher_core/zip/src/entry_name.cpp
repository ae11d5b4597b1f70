/*
 * Turns archive entry names into text and relative paths. One function maps code page 437 bytes to
 * UTF-8 through a table; the other refuses rooted or escaping names and rebuilds the rest from
 * their components. Neither calls the other, and neither touches the file system.
 */
#include "entry_name.hpp"

#include "ostravel/zip/zip_reader.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace ostravel::zip {
namespace detail {
namespace {

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Three bytes are enough because the callers pass only ASCII and table values, which all lie below
// 0x10000 and outside the surrogates. For example, 0x2591 becomes E2 96 91.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

} // namespace

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // char may be signed, so without this cast a high byte would turn negative and index outside
    // the table. Byte 0x82 picks element 2, U+00E9, written as C3 A9.
    const auto byte = static_cast<unsigned char>(ch);
    append_utf8(out, byte < 0x80 ? char32_t{byte} : char32_t{kCp437High[byte - 0x80]});
  }
  return out;
}

} // namespace detail

// Works on the text alone: "a\b/../c.txt" collects a and b, drops b at the "..", adds c.txt and
// gives "a/c.txt".
std::optional<std::string> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  // A root (leading separator) also covers network shares and device paths.
  if (!name.empty() && is_separator(name.front()))
    return std::nullopt;
  // A drive prefix: a letter and a colon.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;

  // These are views into `name`, so nothing is copied until the final join.
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // The test is <= so that the text after a trailing separator is visited too. It is empty and
  // gets skipped, so "dir/" gives "dir": the result no longer tells a folder from a file.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end]))
      ++end;
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") {
      // The depth is checked at every step, not at the end: "a/../../b/c" is refused although it
      // has more normal components than it has at the point of escape.
      if (components.empty())
        return std::nullopt;
      components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }

  std::string joined;
  for (const std::string_view component : components) {
    // Components are never empty, so an empty `joined` can only mean that this is the first one.
    if (!joined.empty())
      joined.push_back('/');
    joined.append(component);
  }
  return joined;
}

} // namespace ostravel::zip
