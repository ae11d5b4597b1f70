// The archive file on Windows: positioned reads (ReadFile at an offset) on one handle,
// opened so that others may still read, rename or delete the file meanwhile.
#include "source.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <system_error>

namespace ostravel::zip::detail {
namespace {

// UTF-8 for messages, whatever the system's code page.
std::string name_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  // The char8_t units are copied one by one into char, because a std::u8string does not convert to
  // a std::string.
  return {text.begin(), text.end()};
}

// The caller passes the code in, so it has to be read with GetLastError before another system call
// can replace it. The system's text goes into the message and also into the inner Error.
Error system_error(const std::string& what, DWORD code) {
  const std::string reason =
      std::error_code(static_cast<int>(code), std::system_category()).message();
  return Error::wrap(what + ": " + reason, Error(reason));
}

// Owns the handle and closes it exactly once, which is why the class cannot be copied. The size is
// the one measured at opening and is not read again.
class FileSource final : public Source {
public:
  FileSource(HANDLE file, std::uint64_t size, std::string name)
      : m_file(file), m_size(size), m_name(std::move(name)) {}
  ~FileSource() override { ::CloseHandle(m_file); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  [[nodiscard]] std::uint64_t size() const noexcept override { return m_size; }

  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    // ReadFile may return fewer bytes than asked, and one call is capped at 1 GiB to fit a DWORD,
    // so the loop goes on until `out` is full. An empty `out` succeeds without a read.
    while (done < out.size()) {
      const std::uint64_t at = offset + done;
      OVERLAPPED position{};
      // The 64-bit position is split in two: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
      position.Offset = static_cast<DWORD>(at & 0xffffffffu);
      position.OffsetHigh = static_cast<DWORD>(at >> 32);
      const auto wanted = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
      DWORD got = 0;
      if (::ReadFile(m_file, out.data() + done, wanted, &got, &position) == FALSE) {
        const DWORD code = ::GetLastError();
        // A read at the end of the file fails with this code. It is let through so that the check
        // for zero bytes below reports it as a file that ended early.
        if (code != ERROR_HANDLE_EOF)
          return fail(system_error("Cannot read zip archive " + m_name, code));
      }
      if (got == 0)
        return fail("Cannot read zip archive " + m_name + ": the file ended early");
      done += got;
    }
    return {};
  }

private:
  HANDLE m_file;
  std::uint64_t m_size;
  std::string m_name;
};

} // namespace

Result<std::unique_ptr<Source>> open_file_source(const std::filesystem::path& path) {
  const std::string name = name_of(path);
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return fail(system_error("Cannot open zip archive " + name, ::GetLastError()));
  // A folder, or a device name such as NUL or CON, is not an archive.
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD code = ERROR_SUCCESS;
  // The first check that fails sets the code. No FileSource owns the handle yet, so the error path
  // must close it itself.
  if (::GetFileType(file) != FILE_TYPE_DISK)
    code = ERROR_INVALID_PARAMETER;
  else if (::GetFileInformationByHandle(file, &info) == FALSE)
    code = ::GetLastError();
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    code = ERROR_DIRECTORY;
  if (code != ERROR_SUCCESS) {
    ::CloseHandle(file);
    return fail(system_error("Cannot open zip archive " + name, code));
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // From here the FileSource owns the handle.
  return std::make_unique<FileSource>(file, size, name);
}

} // namespace ostravel::zip::detail
