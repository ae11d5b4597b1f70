#include "ostravel/paths.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostravel {
namespace {

constexpr bool is_separator(char c) noexcept {
  return c == '/' || c == '\\';
}

constexpr bool is_ascii_letter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "C:" and the like, with or without anything after it.
constexpr bool starts_with_drive(std::string_view s) noexcept {
  return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':';
}

// "\\?\..." (verbatim) or "\\.\..." (device), with either separator.
constexpr bool starts_with_device(std::string_view s) noexcept {
  return s.size() >= 4 && is_separator(s[0]) && is_separator(s[1]) &&
         (s[2] == '?' || s[2] == '.') && is_separator(s[3]);
}

// "\\server\share" or "//server/share": two separators, a server name, a separator
// and a share name.
constexpr bool starts_with_share(std::string_view s) noexcept {
  if (s.size() < 2 || !is_separator(s[0]) || !is_separator(s[1]))
    return false;
  std::size_t i = 2;
  const std::size_t server = i;
  while (i < s.size() && !is_separator(s[i]))
    ++i;
  if (i == server || i == s.size())
    return false;
  ++i; // the separator after the server
  return i < s.size() && !is_separator(s[i]);
}

// Absolute by Windows rules: a drive and a separator, a network share, or a device
// or verbatim path. A lone leading separator is a root without a drive: not absolute.
constexpr bool is_windows_absolute(std::string_view s) noexcept {
  return (starts_with_drive(s) && s.size() > 2 && is_separator(s[2])) || starts_with_device(s) ||
         starts_with_share(s);
}

std::filesystem::path path_from_utf8(std::string_view s) {
  return {std::u8string_view(reinterpret_cast<const char8_t*>(s.data()), s.size())};
}

// UTF-16 text (a Windows path) as UTF-8, each unpaired surrogate replaced by U+FFFD.
template <class Char> std::string utf16_to_valid_utf8(std::basic_string_view<Char> s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<char32_t>(static_cast<char16_t>(s[i]));
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < s.size() && static_cast<char16_t>(s[i + 1]) >= 0xDC00 &&
        static_cast<char16_t>(s[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(s[++i]) - 0xDC00u);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

template <class Char> std::string native_to_utf8(std::basic_string_view<Char> native) {
  if constexpr (std::is_same_v<Char, char>)
    return text::to_valid_utf8(native);
  else
    return utf16_to_valid_utf8(native);
}

// A name as Windows opens it: trailing dots and spaces dropped.
std::string_view windows_name(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' '))
    name.remove_suffix(1);
  return name;
}

bool ends_with_ascii_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text::iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

// A device name, which Windows opens in every folder: what comes before the first ".",
// without the spaces at its end, is the name Windows looks at.
bool is_device_name(std::string_view name) {
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ')
    name.remove_suffix(1);
  constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  for (const std::string_view device : kDevices)
    if (text::iequals_ascii(name, device))
      return true;
  if (name.size() < 4)
    return false;
  const std::string_view kind = name.substr(0, 3);
  if (!text::iequals_ascii(kind, "COM") && !text::iequals_ascii(kind, "LPT"))
    return false;
  const std::string_view number = name.substr(3);
  constexpr std::string_view kSuperscripts[] = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
         std::ranges::find(kSuperscripts, number) != std::end(kSuperscripts);
}

bool windows_refuses(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  return name.find(':') != std::string_view::npos || name.back() == '.' || name.back() == ' ' ||
         is_device_name(name);
}

Error unsafe(std::string_view path) {
  return Error("Unsafe manifest path: " + std::string(path));
}

} // namespace

bool is_reserved_path(std::string_view path) {
  constexpr std::string_view kRootNames[] = {kStagingFolderName, kInstallStateName,
                                             kInstallStateTemporaryName, kLockFileName};
  bool first = true;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end]))
      ++end;
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".")
      continue;
    const std::string_view name = windows_name(component);
    if (ends_with_ascii_ignoring_case(name, kCopySuffix))
      return true;
    if (first) {
      for (const std::string_view reserved : kRootNames)
        if (text::iequals_ascii(name, reserved))
          return true;
      first = false;
    }
  }
  return false;
}

bool has_name_windows_refuses(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end]))
      ++end;
    if (windows_refuses(path.substr(start, end - start)))
      return true;
    start = end + 1;
  }
  return false;
}

std::filesystem::path resolve_install_dir(const std::filesystem::path& base_dir,
                                          const PatcherConfig& config) {
  const std::string_view dir = text::trim(config.install_dir);
  if (dir.empty())
    return base_dir;
  // Absolute by Windows rules, or by the rules of the platform we run on (so that
  // "/opt/ostravel" is an install folder of its own on Linux).
  std::filesystem::path install_dir = path_from_utf8(dir);
  if (is_windows_absolute(dir) || install_dir.is_absolute())
    return install_dir;
  return base_dir / install_dir;
}

Result<void> check_manifest_path(std::string_view path) {
  if (is_windows_absolute(path))
    return fail("Manifest path must be relative: " + std::string(path));
  // The first component: a drive prefix ("C:name") or a root ("\name", and "\\server"
  // without a share) is unsafe.
  if (starts_with_drive(path) || (!path.empty() && is_separator(path[0])))
    return fail(unsafe(path));
  // Components separated by "/" or "\": no parent references.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end]))
      ++end;
    if (path.substr(start, end - start) == "..")
      return fail(unsafe(path));
    start = end + 1;
  }
  // Pieces separated by "/" only (what a Windows join would append one by one): none
  // may begin with a drive, a share or device prefix, or a "\" root.
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (starts_with_drive(piece) || piece.starts_with('\\'))
      return fail(unsafe(path));
    start = end + 1;
  }
  if (is_reserved_path(path))
    return fail("Manifest path is reserved: " + std::string(path));
  if (has_name_windows_refuses(path))
    return fail(unsafe(path));
  return {};
}

// On Windows the pieces between "/" are appended as they are and the platform takes
// "\" inside them as a separator again. Other platforms do not, so "\" is split here
// as well: a manifest written with backslashes installs to the same layout
// everywhere. `check_manifest_path` has already rejected ".." components and pieces
// starting with "\", so no piece can climb out of the folder or root the result.
std::filesystem::path local_relative_path(std::string_view manifest_path) {
  // The pieces joined with one separator each, built in one string. An empty piece
  // adds nothing, so doubled or trailing separators leave no empty component behind:
  // "a//b" names the same file as "a/b", and "a/b/" the same as "a/b".
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string local;
  local.reserve(manifest_path.size());
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < manifest_path.size() && !is_separator(manifest_path[end]))
      ++end;
    if (end > start) {
      if (!local.empty())
        local += kSeparator;
      local.append(manifest_path.substr(start, end - start));
    }
    if (end == manifest_path.size())
      break;
    start = end + 1;
  }
  // Windows reads any character followed by ":" at the start as a drive ("1:x"), which
  // a join would put in place of the folder; ".\" keeps such a name below it.
  std::filesystem::path relative = path_from_utf8(local);
  if (relative.has_root_name()) {
    std::filesystem::path below(".");
    below += std::filesystem::path::preferred_separator;
    below += relative.native();
    return below;
  }
  return relative;
}

std::string manifest_path_key(std::string_view manifest_path) {
  std::string key(manifest_path);
  for (char& c : key)
    if (c == '\\')
      c = '/';
  const std::size_t first = key.find_first_not_of('/');
  key.erase(0, first == std::string::npos ? key.size() : first);
  return key;
}

std::string display_path(const std::filesystem::path& path) {
  // POSIX paths are bytes; Windows paths are UTF-16 that may hold unpaired surrogates,
  // which the standard conversion refuses with an exception.
  return native_to_utf8(std::basic_string_view(path.native()));
}

} // namespace ostravel
