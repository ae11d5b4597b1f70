/*
 * Both functions ask wide-character Windows calls for text of unknown length: one queries the size
 * first, the other retries with a larger buffer.
 */
#include "os/environment.hpp"

#include <windows.h>

namespace ostravel::os {

std::optional<std::string> environment_text(const std::string& name) {
  const std::wstring wide_name(name.begin(), name.end()); // variable names are ASCII
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0)
    return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  // Success returns the length without the terminator, so less than `needed`; a value that grew
  // between the calls returns its new required size.
  if (length >= needed)
    return std::nullopt;
  value.resize(length);
  // WideCharToMultiByte fails on a zero length, so a set but empty variable is answered here.
  if (value.empty())
    return std::string();
  // WC_ERR_INVALID_CHARS: an unpaired surrogate is not valid Unicode.
  const int bytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                          static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0)
    return std::nullopt;
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                      utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

std::optional<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
      return std::nullopt;
    // A truncated path fills the buffer completely, so only a shorter length is a whole path.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768)
      return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace ostravel::os
