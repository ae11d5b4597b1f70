/*
 * Implements both opens with POSIX calls and returns a stdio stream.
 */
#include "os/open_file.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace ostravel::publish::os {

std::FILE* open_file(const std::filesystem::path& path, bool for_writing) {
  return std::fopen(path.c_str(), for_writing ? "wb" : "rb");
}

std::FILE* create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes an existing path an error, so no earlier key is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr)
    ::close(fd);
  return file;
}

} // namespace ostravel::publish::os
