// The core's file access on Windows: std::filesystem and C streams, with every
// folder on the way of a write tested for a reparse point (symbolic link or
// junction) before use. Unlike the POSIX side this is a test before the write, not
// an open that refuses the link itself. The run's lock is a byte-range lock on a
// lock file in the install folder that is never deleted (a folder cannot carry
// such a lock on Windows); the system drops it when the process dies.
#include "os/file.hpp"
#include "ostravel/paths.hpp"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <utility>

namespace fs = std::filesystem;

namespace ostravel::os {
namespace {

[[nodiscard]] Error last_system_error(const std::string& what) {
  return Error::from_system(
      what, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

[[nodiscard]] bool is_reparse_point(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

[[nodiscard]] std::FILE* open_stream(const fs::path& path, const wchar_t* mode) {
  return ::_wfopen(path.c_str(), mode);
}

[[nodiscard]] std::FILE* stream_of(std::intptr_t handle) {
  return reinterpret_cast<std::FILE*>(handle);
}

// The error of a failed write or close, telling a full disk from other failures (the C
// library maps ERROR_DISK_FULL to ENOSPC).
[[nodiscard]] Error write_error(const fs::path& path) {
  const bool full = errno == ENOSPC;
  Error error = Error::from_errno("Cannot write " + display_path(path));
  return full ? Error(ErrorKind::disk_full, error.message()) : error;
}

} // namespace

Error refused_link(const fs::path& relative) {
  return Error(ErrorKind::in_the_way,
               "Refusing to follow symbolic link: " + display_path(relative));
}

std::optional<FileMetadata> read_metadata(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec)
    return std::nullopt;
  return FileMetadata{.size = size, .executable = true};
}

Result<FileReader> FileReader::open(const fs::path& path) {
  std::FILE* stream = open_stream(path, L"rb");
  if (stream == nullptr)
    return fail(Error::from_errno("Cannot open " + display_path(path)));
  // A device name such as NUL or CON opens the device, in any folder.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    std::fclose(stream);
    return fail(Error("Not a regular file"));
  }
  return FileReader(reinterpret_cast<std::intptr_t>(stream));
}

FileReader::FileReader(FileReader&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (m_handle != -1)
      std::fclose(stream_of(m_handle));
    m_handle = std::exchange(other.m_handle, -1);
  }
  return *this;
}

FileReader::~FileReader() {
  if (m_handle != -1)
    std::fclose(stream_of(m_handle));
}

Result<std::size_t> FileReader::read(std::span<std::byte> buffer) {
  const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), stream_of(m_handle));
  if (count == 0 && std::ferror(stream_of(m_handle)) != 0)
    return fail(Error::from_errno("Cannot read"));
  return count;
}

Result<void> FileReader::seek(std::uint64_t offset) {
  if (::_fseeki64(stream_of(m_handle), static_cast<__int64>(offset), SEEK_SET) != 0)
    return fail(Error::from_errno("Cannot seek"));
  return {};
}

Result<FileWriter> FileWriter::create(const fs::path& path, std::uint32_t mode, Existing existing) {
  // The owner's write bit is the only permission bit Windows keeps.
  const int flags =
      _O_WRONLY | _O_CREAT | _O_BINARY | (existing == Existing::refuse ? _O_EXCL : _O_TRUNC);
  const int permission = (mode & 0200) != 0 ? _S_IREAD | _S_IWRITE : _S_IREAD;
  const int fd = ::_wopen(path.c_str(), flags, permission);
  std::FILE* stream = fd < 0 ? nullptr : ::_wfdopen(fd, L"wb");
  if (stream == nullptr) {
    const int error = errno;
    if (fd >= 0)
      ::_close(fd);
    errno = error;
    return fail(Error::from_errno("Cannot create " + display_path(path)));
  }
  return FileWriter(reinterpret_cast<std::intptr_t>(stream), path);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_path(std::move(other.m_path)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (m_handle != -1)
      std::fclose(stream_of(m_handle));
    m_handle = std::exchange(other.m_handle, -1);
    m_path = std::move(other.m_path);
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (m_handle != -1)
    std::fclose(stream_of(m_handle));
}

Result<void> FileWriter::write(std::span<const std::uint8_t> bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream_of(m_handle)) != bytes.size())
    return fail(write_error(m_path));
  return {};
}

Result<void> FileWriter::set_mode(std::uint32_t) {
  return {};
} // no permission bits here

Result<std::uint64_t> FileWriter::size() const {
  std::FILE* stream = stream_of(m_handle);
  if (std::fflush(stream) != 0)
    return fail(write_error(m_path));
  const __int64 length = ::_filelengthi64(::_fileno(stream));
  if (length < 0)
    return fail(write_error(m_path));
  return static_cast<std::uint64_t>(length);
}

Result<void> FileWriter::sync() {
  std::FILE* stream = stream_of(m_handle);
  if (std::fflush(stream) != 0 || ::_commit(::_fileno(stream)) != 0)
    return fail(write_error(m_path));
  return {};
}

// Windows cannot sync a whole volume without administrator rights: each file is
// synced on its own.
Result<void> FileWriter::defer_sync() {
  return sync();
}

Result<void> FileWriter::close() {
  std::FILE* stream = stream_of(std::exchange(m_handle, -1));
  if (stream != nullptr && std::fclose(stream) != 0)
    return fail(write_error(m_path));
  return {};
}

Result<FileWriter> open_file_without_links(const fs::path& path, bool append) {
  // From the root on, as on POSIX: a drive's root is no link a write could be led
  // through (Wine shows its drive Z:, a link to /, as one).
  fs::path walked = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    walked /= part;
    if (is_reparse_point(walked))
      return fail(refused_link(walked));
  }
  std::FILE* stream = open_stream(path, append ? L"ab" : L"wb");
  if (stream == nullptr)
    return fail(Error::from_errno("Cannot create " + display_path(path)));
  return FileWriter(reinterpret_cast<std::intptr_t>(stream), path);
}

Result<Folder> Folder::open_install(const fs::path& install, bool create) {
  std::error_code ec;
  if (create)
    fs::create_directories(install, ec);
  if (ec)
    return fail(Error::from_system("Failed to create folder " + display_path(install), ec));
  if (!fs::is_directory(install, ec))
    return fail(Error::from_system("Cannot open folder " + display_path(install),
                                   ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  return Folder(-1, install, fs::path());
}

Folder::Folder(Folder&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_path(std::move(other.m_path)),
      m_relative(std::move(other.m_relative)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (m_handle != -1)
      ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = std::exchange(other.m_handle, -1);
    m_path = std::move(other.m_path);
    m_relative = std::move(other.m_relative);
  }
  return *this;
}

Folder::~Folder() {
  if (m_handle != -1)
    ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); // the lock file: ends the lock
}

Result<std::optional<Folder>> Folder::walk(const fs::path& relative, bool create) const {
  fs::path path = m_path;
  fs::path below = m_relative;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".")
      continue;
    path /= part;
    below /= part;
    if (is_reparse_point(path))
      return fail(refused_link(below));
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      if (!create)
        return std::optional<Folder>();
      fs::create_directory(path, ec);
      if (ec)
        return fail(Error::from_system("Failed to create folder " + display_path(path), ec));
    } else if (!fs::is_directory(path, ec)) {
      return fail(Error::from_system("Cannot open folder " + display_path(path),
                                     std::make_error_code(std::errc::not_a_directory)));
    }
  }
  return std::optional<Folder>(Folder(-1, std::move(path), std::move(below)));
}

Result<Folder> Folder::open_folder(const fs::path& relative, bool create) const {
  OSTRAVEL_TRY_ASSIGN(auto folder, walk(relative, create));
  if (!folder)
    return fail(Error::from_system("Cannot open folder " + display_path(m_path / relative),
                                   std::make_error_code(std::errc::no_such_file_or_directory)));
  return std::move(*folder);
}

Result<std::optional<Folder>> Folder::find_folder(const fs::path& relative) const {
  return walk(relative, false);
}

EntryInfo Folder::info(const fs::path& name) const {
  const fs::path path = m_path / name;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return {};
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return {EntryKind::link, 0};
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return {EntryKind::folder, 0};
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return {EntryKind::file, ec ? 0 : size};
}

Result<std::vector<std::pair<fs::path, EntryInfo>>> Folder::list() const {
  std::vector<std::pair<fs::path, EntryInfo>> entries;
  std::error_code ec;
  for (fs::directory_iterator it(m_path, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    entries.emplace_back(it->path().filename(), info(it->path().filename()));
  if (ec)
    return fail(Error::from_system(ec));
  return entries;
}

Result<FileWriter> Folder::create_file(const fs::path& name, std::uint32_t) const {
  const fs::path path = m_path / name;
  std::error_code ec;
  if (is_reparse_point(path))
    fs::remove(path, ec); // the link itself, never its target
  std::FILE* stream = open_stream(path, L"wb");
  if (stream == nullptr)
    return fail(Error::from_errno("Cannot create " + display_path(path)));
  return FileWriter(reinterpret_cast<std::intptr_t>(stream), path);
}

Result<FileReader> Folder::read_file(const fs::path& name) const {
  if (is_reparse_point(m_path / name))
    return fail(refused_link(m_relative / name));
  return FileReader::open(m_path / name);
}

Result<void> Folder::set_mode(const fs::path&, std::uint32_t) const {
  return {};
}

Result<void> Folder::rename(const fs::path& name, const Folder& to, const fs::path& to_name) const {
  // Replaces the target in one step, and returns once the change is on the disk. Not
  // across volumes: the caller copies then.
  const fs::path from = m_path / name;
  const fs::path target = to.m_path / to_name;
  // Windows refuses to replace a read-only file; say so the same way everywhere (Wine
  // would replace it).
  if (const DWORD attributes = ::GetFileAttributesW(target.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return fail(Error::from_system(
        std::error_code(static_cast<int>(ERROR_ACCESS_DENIED), std::system_category())));
  if (::MoveFileExW(from.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    const DWORD code = ::GetLastError();
    const Error error =
        Error::from_system(std::error_code(static_cast<int>(code), std::system_category()));
    return fail(code == ERROR_NOT_SAME_DEVICE ? Error(ErrorKind::other_volume, error.message())
                                              : error);
  }
  return {};
}

Result<void> Folder::remove_file(const fs::path& name) const {
  std::error_code ec;
  fs::remove(m_path / name, ec);
  if (ec)
    return fail(Error::from_system("Failed to delete " + display_path(m_path / name), ec));
  return {};
}

Result<void> Folder::remove_empty_folder(const fs::path& name) const {
  return remove_file(name); // std::filesystem removes an empty folder like a file
}

// NTFS journals its folder entries, and a folder cannot be opened for flushing
// without backup rights: renames are made with MOVEFILE_WRITE_THROUGH instead.
Result<void> Folder::sync() const {
  return {};
}

Result<void> Folder::sync_file_system() const {
  return {};
}

Result<bool> Folder::try_lock() {
  const fs::path lock_file = m_path / fs::path(kLockFileName);
  const HANDLE file =
      ::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return fail(last_system_error("Cannot open " + display_path(lock_file)));
  OVERLAPPED at{};
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) == 0) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
      return false;
    ::SetLastError(error);
    return fail(last_system_error("Cannot lock " + display_path(lock_file)));
  }
  if (m_handle != -1)
    ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
  m_handle = reinterpret_cast<std::intptr_t>(file);
  return true;
}

Result<std::uint64_t> Folder::free_space() const {
  std::error_code ec;
  const fs::space_info space = fs::space(m_path, ec);
  if (ec)
    return fail(Error::from_system(ec));
  return space.available;
}

Result<fs::path> Folder::real_path() const {
  std::error_code ec;
  fs::path real = fs::canonical(m_path, ec);
  if (ec)
    return fail(Error::from_system(ec));
  return real;
}

} // namespace ostravel::os
