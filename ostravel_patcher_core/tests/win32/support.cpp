#include "win32/support.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace fs = std::filesystem;

namespace ostravel::testing {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    m_path = base / ("ostravel-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                     std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(m_path, ec))
      return;
    if (ec)
      throw std::runtime_error("cannot create a temporary folder: " + ec.message());
  }
}

TempDir::~TempDir() {
  // Windows refuses to delete read-only files: clear the attribute first.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(m_path, ec), end; !ec && it != end; it.increment(ec))
    ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(m_path, ec);
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path())
    fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush())
    throw std::runtime_error("cannot write " + utf8_text(path));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string wait_for_file(const fs::path& path) {
  // A generous bound: a program started under Wine can take seconds to come up.
  for (int i = 0; i < 3000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return read_file(path);
}

fs::path own_executable() {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return buffer;
}

fs::path probe_executable() {
  return own_executable().parent_path() / OSTRAVEL_WIN32_PROBE;
}

fs::path utf8_path(std::string_view utf8) {
  return std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size());
}

std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

} // namespace ostravel::testing
