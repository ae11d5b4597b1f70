// The Windows form of support/temp_dir.hpp.
#include "support/temp_dir.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace fs = std::filesystem;

namespace ostravel::testing {

TempDir::TempDir() {
  // One counter for the whole process, so folders made at the same time on different threads get
  // different numbers; the process id keeps parallel test programs apart.
  static std::atomic<unsigned> counter{0};
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    m_path = base / ("ostravel-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                     std::to_string(counter++));
    std::error_code ec;
    // False without an error means the folder already exists, perhaps left by an earlier process
    // with the same id. The loop then takes the next number, so a test never starts among old
    // files.
    if (fs::create_directory(m_path, ec))
      return;
    if (ec)
      throw std::runtime_error("cannot create a temporary folder: " + ec.message());
  }
}

// Cleanup is best effort: errors end up in ec and are dropped, because a destructor must not
// throw.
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
  // This also catches a failed open, which leaves the stream in a failed state from the start.
  if (!out.flush())
    throw std::runtime_error("cannot write a test file");
}

// A file that cannot be opened reads as empty text, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace ostravel::testing
