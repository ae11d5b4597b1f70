// The archive file on POSIX systems: positioned reads (pread) on one descriptor.
#include "source.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ostravel::zip::detail {
namespace {

// errno values belong to the generic category, which supplies their readable text.
Error system_error(const std::string& what, int code) {
  return Error::wrap(what, Error(std::error_code(code, std::generic_category()).message()));
}

// Owns the descriptor; the base class forbids copies, so it is closed once. The size is the one
// found at opening, and a file that shrinks later shows up as a read that ends early.
class FileSource final : public Source {
public:
  FileSource(int fd, std::uint64_t size, std::string name)
      : m_fd(fd), m_size(size), m_name(std::move(name)) {}
  ~FileSource() override { ::close(m_fd); }

  [[nodiscard]] std::uint64_t size() const noexcept override { return m_size; }

  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    // pread may deliver less than asked. With 100 bytes wanted and 60 received, the next round
    // asks for 40 at offset + 60.
    while (done < out.size()) {
      const ssize_t got =
          ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        // A signal came before any byte was read, so the same read is simply repeated.
        if (errno == EINTR)
          continue;
        // Saved first, because building the message may change errno.
        const int code = errno;
        return fail(system_error("Cannot read zip archive " + m_name + ": " +
                                     std::error_code(code, std::generic_category()).message(),
                                 code));
      }
      if (got == 0)
        return fail("Cannot read zip archive " + m_name + ": the file ended early");
      done += static_cast<std::size_t>(got);
    }
    return {};
  }

private:
  int m_fd;
  std::uint64_t m_size;
  std::string m_name;
};

} // namespace

Result<std::unique_ptr<Source>> open_file_source(const std::filesystem::path& path) {
  const std::string name = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return fail(system_error("Cannot open zip archive " + name + ": " +
                                 std::error_code(code, std::generic_category()).message(),
                             code));
  }
  struct stat info{};
  // Collects a failed fstat and a wrong file type in one code, so the descriptor is closed in one
  // place and errno is saved before close can change it.
  int code = 0;
  if (::fstat(fd, &info) != 0)
    code = errno;
  else if (!S_ISREG(info.st_mode))
    code = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  if (code != 0) {
    ::close(fd);
    return fail(system_error("Cannot open zip archive " + name + ": " +
                                 std::error_code(code, std::generic_category()).message(),
                             code));
  }
  // From here on the FileSource closes the descriptor.
  return std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(info.st_size), name);
}

} // namespace ostravel::zip::detail
