/*
 * Writes a file through a POSIX descriptor that one object owns at a time. Both factories share
 * one open helper and differ in a single flag, truncate or append. A handle of -1 marks an object
 * that owns nothing, as after a move or close. A failed write or close is returned and also kept
 * in m_failure.
 */
#include "output_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "ostravel/paths.hpp"

namespace ostravel {

namespace {

Result<int> open_output(const std::filesystem::path& path, int mode_flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode_flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(Error::from_errno("Cannot create " + display_path(path)));
  return fd;
}

} // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  auto fd = open_output(path, O_TRUNC);
  if (!fd)
    return fail(std::move(fd).error());
  return OutputFile(*fd, path);
}

Result<OutputFile> OutputFile::append(const std::filesystem::path& path) {
  auto fd = open_output(path, O_APPEND);
  if (!fd)
    return fail(std::move(fd).error());
  return OutputFile(*fd, path);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_path(std::move(other.m_path)),
      m_failure(other.m_failure) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this test, self-assignment would keep a descriptor it had just closed.
  if (this != &other) {
    if (m_handle >= 0)
      ::close(static_cast<int>(m_handle));
    m_handle = std::exchange(other.m_handle, -1);
    m_path = std::move(other.m_path);
    m_failure = other.m_failure;
  }
  return *this;
}

OutputFile::~OutputFile() {
  // An error is dropped here; callers learn of it by calling close() first.
  if (m_handle >= 0)
    ::close(static_cast<int>(m_handle));
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) {
  const int fd = static_cast<int>(m_handle);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      m_failure = std::error_code(errno, std::generic_category());
      return fail(Error::from_errno("Cannot write " + display_path(m_path)));
    }
    // The system may take fewer bytes than asked: if 4 of 10 are written, the last 6 go round
    // again.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> OutputFile::close() {
  // Ownership ends before the close, so the destructor can't close the same number again, even
  // after an error.
  const int fd = static_cast<int>(std::exchange(m_handle, -1));
  if (fd >= 0 && ::close(fd) != 0) {
    m_failure = std::error_code(errno, std::generic_category());
    return fail(Error::from_errno("Cannot write " + display_path(m_path)));
  }
  return {};
}

} // namespace ostravel
