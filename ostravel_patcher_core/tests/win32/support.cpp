/*
 * Waits for files that a started program writes, finds the test program and its probe through the
 * module path, and converts paths to and from UTF-8.
 */
#include "win32/support.hpp"

#include <chrono>
#include <string>
#include <thread>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace fs = std::filesystem;

namespace ostravel::testing {

std::string wait_for_file(const fs::path& path) {
  // A generous bound: a program started under Wine can take seconds to come up.
  for (int i = 0; i < 3000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // After 3000 waits of 20 ms, about a minute, the file may still be missing; read_file then
  // yields an empty string.
  return read_file(path);
}

fs::path own_executable() {
  // Room for the longest extended-length path, so the name is not cut short. On failure the length
  // is 0 and the path comes back empty.
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return buffer;
}

fs::path probe_executable() {
  return own_executable().parent_path() / OSTRAVEL_WIN32_PROBE;
}

// The char8_t view makes the path decode UTF-8; plain char would be read in the ANSI code page.
fs::path utf8_path(std::string_view utf8) {
  return std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size());
}

std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

} // namespace ostravel::testing
