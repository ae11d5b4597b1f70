/*
 * Reads a file's length by path, and its bytes in one forward pass, giving failures as error codes
 * taken from `errno`. `open` must succeed before `read`, which is repeated until `count` is 0. The
 * destructor closes the descriptor.
 */
#include "os/file_read.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostravel::os {
namespace {

std::error_code last_error() noexcept {
  return {errno, std::generic_category()};
}

} // namespace

std::error_code read_metadata(const std::filesystem::path& path, FileMetadata& metadata) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return last_error();
  metadata.size = static_cast<std::uint64_t>(info.st_size);
  return {};
}

InputFile::~InputFile() {
  if (m_fd >= 0)
    ::close(m_fd);
}

std::error_code InputFile::open(const std::filesystem::path& path) noexcept {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return last_error();
  // The earlier file is closed only once the new one is open, so a failed `open` leaves it in use.
  if (m_fd >= 0)
    ::close(m_fd);
  m_fd = fd;
  // Only a hint: a failure changes nothing.
  (void)::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return {};
}

std::error_code InputFile::read(std::span<std::byte> buffer, std::size_t& count) noexcept {
  for (;;) {
    const ::ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
    if (n >= 0) {
      count = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR)
      return last_error();
  }
}

} // namespace ostravel::os
