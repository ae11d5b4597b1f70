// The core's file access on POSIX systems: descriptors, and folders walked with
// openat (O_NOFOLLOW | O_DIRECTORY), so that no check can be raced by a link
// swapped in between a test and a write.
#include "os/file.hpp"
#include "ostravel/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace ostravel::os {
namespace {

// Reads the thread's `errno`, which a later library call may overwrite, so the value is only good
// straight after the call that failed.
[[nodiscard]] std::error_code last_error() noexcept {
  return {errno, std::generic_category()};
}

[[nodiscard]] Error system_error(const std::string& what) {
  return Error::from_errno(what);
}

// The error of a failed write or close, telling a full device from other failures.
[[nodiscard]] Error write_error(const fs::path& path) {
  // Only ENOSPC gets the kind `disk_full`; the message is the same as for other failures, so
  // callers tell the case by its kind.
  const bool full = errno == ENOSPC;
  Error error = system_error("Cannot write " + display_path(path));
  return full ? Error(ErrorKind::disk_full, error.message()) : error;
}

// The process's umask, read without changing it (umask(2) can only be read by
// setting it, which would race with other threads creating files).
[[nodiscard]] mode_t process_umask() {
  // Initialised once, also when several threads arrive together: the file is read on the first
  // call, and a umask changed later is not noticed.
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    // For "Umask:\t0022", `substr(6)` drops the label, `stoul` skips the tab and reads base 8,
    // giving 022.
    while (std::getline(status, line))
      if (line.starts_with("Umask:"))
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    // Reached when the file cannot be opened or has no such line; 022 takes write permission from
    // group and others.
    return static_cast<mode_t>(022);
  }();
  return mask;
}

void close_quietly(std::intptr_t handle) noexcept {
  // Moved-from and closed objects hold -1, so nothing is closed twice.
  if (handle >= 0)
    ::close(static_cast<int>(handle));
}

[[nodiscard]] int open_retrying(int dir, const char* name, int flags, mode_t mode = 0) noexcept {
  int fd = -1;
  // A signal can interrupt an open before it has done anything, so EINTR means try again. `mode`
  // matters only with O_CREAT, and there the kernel takes off the umask itself.
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `name` (below `dir`) for reading, keeping it only when it is a regular file:
// opening a FIFO would wait for a writer, and a device could be read without end. It
// is opened without waiting, then reads as usual. Error: the file system's reason, or
// "Not a regular file".
[[nodiscard]] Result<int> open_regular_file(int dir, const char* name, int flags) {
  const int fd = open_retrying(dir, name, flags | O_NONBLOCK);
  if (fd < 0)
    return fail(Error::from_system(last_error()));
  // The error is made before the descriptor is closed, which may change errno.
  const auto refuse = [fd](Error error) {
    ::close(fd);
    return fail(std::move(error));
  };
  // The test is made on the open descriptor, not on the name, so the file tested is the very file
  // that is read afterwards.
  struct stat info{};
  if (::fstat(fd, &info) != 0)
    return refuse(Error::from_system(last_error()));
  if (!S_ISREG(info.st_mode))
    return refuse(Error("Not a regular file"));
  // F_SETFL changes status flags only: the access mode and close-on-exec stay as they were opened,
  // so 0 is enough.
  if (::fcntl(fd, F_SETFL, 0) != 0) // clears O_NONBLOCK
    return refuse(Error::from_system(last_error()));
  return fd;
}

// Explains an open that has already failed. The refusal itself comes from O_NOFOLLOW in the open,
// so a wrong answer here changes the message and not what gets opened.
[[nodiscard]] bool is_link(int dir, const char* name) noexcept {
  struct stat info{};
  return ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// With these flags a link may fail with ELOOP or ENOTDIR, and ENOTDIR also stands for a plain file
// in the way. That is why the callers check both codes and then ask `is_link`.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

Error refused_link(const fs::path& relative) {
  return Error(ErrorKind::in_the_way,
               "Refusing to follow symbolic link: " + display_path(relative));
}

std::optional<FileMetadata> read_metadata(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  // Only the owner's bit counts: 0755 gives true, while 0644 and even 0611 give false.
  return FileMetadata{.size = static_cast<std::uint64_t>(info.st_size),
                      .executable = (info.st_mode & S_IXUSR) != 0};
}

// FileReader

Result<FileReader> FileReader::open(const fs::path& path) {
  // Without O_NOFOLLOW a link at `path` is followed, unlike in `Folder::read_file`.
  OSTRAVEL_TRY_ASSIGN(const int fd,
                      open_regular_file(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
  // Only a hint: a failure changes nothing.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return FileReader(fd);
}

// The source is left with -1, so its destructor does not close the descriptor this object now
// owns.
FileReader::FileReader(FileReader&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    close_quietly(m_handle);
    m_handle = std::exchange(other.m_handle, -1);
  }
  return *this;
}

FileReader::~FileReader() {
  close_quietly(m_handle);
}

Result<std::size_t> FileReader::read(std::span<std::byte> buffer) {
  for (;;) {
    // May return fewer bytes than asked for before the end of the file; with a buffer that is not
    // empty, only 0 means the end.
    const ::ssize_t n = ::read(static_cast<int>(m_handle), buffer.data(), buffer.size());
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return fail(Error::from_system(last_error()));
  }
}

Result<void> FileReader::seek(std::uint64_t offset) {
  // Going past the end of a regular file is no error here; the next `read` then returns 0.
  if (::lseek(static_cast<int>(m_handle), static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(Error::from_system(last_error()));
  return {};
}

// FileWriter

Result<FileWriter> FileWriter::create(const fs::path& path, std::uint32_t mode, Existing existing) {
  // O_EXCL fails on any existing entry, a link included. O_TRUNC empties an existing file, follows
  // a link to it, and leaves its permission bits alone.
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (existing == Existing::refuse ? O_EXCL : O_TRUNC);
  const int fd = open_retrying(AT_FDCWD, path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0)
    return fail(system_error("Cannot create " + display_path(path)));
  return FileWriter(fd, path);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_path(std::move(other.m_path)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    // The file held before is closed without a report; call `close` first if its result matters.
    close_quietly(m_handle);
    m_handle = std::exchange(other.m_handle, -1);
    m_path = std::move(other.m_path);
  }
  return *this;
}

FileWriter::~FileWriter() {
  // An error of this close is lost, so a writer whose data must be known to be accepted needs an
  // explicit `close` before destruction.
  close_quietly(m_handle);
}

Result<void> FileWriter::write(std::span<const std::uint8_t> bytes) {
  const int fd = static_cast<int>(m_handle);
  // One call may take only part of the bytes: if 4 of 10 are written, the next round continues
  // with the remaining 6. After an error, an earlier part may already be in the file.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return fail(write_error(m_path));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> FileWriter::set_mode(std::uint32_t mode) {
  // `fchmod` ignores the umask, so it is taken off by hand: 0777 under a umask of 022 becomes
  // 0755, as it would for a newly created file.
  if (::fchmod(static_cast<int>(m_handle), static_cast<mode_t>(mode) & ~process_umask()) != 0)
    return fail(system_error("Cannot write " + display_path(m_path)));
  return {};
}

Result<std::uint64_t> FileWriter::size() const {
  struct stat info{};
  // Nothing is buffered in this class, so the length already includes every finished `write`.
  if (::fstat(static_cast<int>(m_handle), &info) != 0)
    return fail(system_error("Cannot write " + display_path(m_path)));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<void> FileWriter::sync() {
  // Covers the data and the metadata needed to read it back, such as the length, but not the
  // file's name in its folder; `Folder::sync` is for that.
  if (::fdatasync(static_cast<int>(m_handle)) != 0)
    return fail(write_error(m_path));
  return {};
}

// On Linux success here promises nothing about the disk: the data counts as stored only after a
// later `Folder::sync_file_system` on the same file system.
Result<void> FileWriter::defer_sync() {
#ifdef __linux__
  // syncfs brings it to the disk with the rest; starting its write-back here
  // (sync_file_range) made a run of many files slower.
  return {};
#else
  return sync();
#endif
}

Result<void> FileWriter::close() {
  // The handle is given up before the close, so a failed close is not repeated by the destructor
  // on a number that may by then belong to another file. A second call finds -1 and succeeds.
  const int fd = static_cast<int>(std::exchange(m_handle, -1));
  if (fd >= 0 && ::close(fd) != 0)
    return fail(write_error(m_path));
  return {};
}

// Walks down with one folder descriptor at a time, each opened relative to the one before, and
// opens the last component as the file. Missing folders are not created.
Result<FileWriter> open_file_without_links(const fs::path& path, bool append) {
  // An absolute path starts at the root, a relative one at the current folder.
  int dir = open_retrying(AT_FDCWD, path.is_absolute() ? "/" : ".", kFolderFlags & ~O_NOFOLLOW);
  if (dir < 0)
    return fail(system_error("Cannot create " + display_path(path)));
  // Grows with each component, so the refusal names the link itself: for /a/b/c with a link at b
  // it says /a/b.
  fs::path walked = path.root_path();
  const fs::path relative = path.relative_path();
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    const fs::path& part = *it;
    walked /= part;
    const bool last = std::next(it) == relative.end();
    // The file is opened without waiting: a FIFO there fails at once instead of
    // holding the run until some reader comes.
    const int flags = last ? O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                                 (append ? O_APPEND : O_TRUNC)
                           : kFolderFlags;
    const int fd = open_retrying(dir, part.c_str(), flags, kFileMode);
    // Kept because `is_link` and the close below may both change `errno`.
    const int error = errno;
    if (fd < 0 && (error == ELOOP || error == ENOTDIR) && is_link(dir, part.c_str())) {
      ::close(dir);
      return fail(refused_link(walked));
    }
    ::close(dir);
    if (fd < 0) {
      errno = error;
      return fail(system_error("Cannot create " + display_path(path)));
    }
    if (last) {
      // F_SETFL replaces the status flags as a whole. O_APPEND has to be given again while
      // O_NONBLOCK goes, or an appending writer would start at offset 0 and overwrite the file.
      if (::fcntl(fd, F_SETFL, append ? O_APPEND : 0) != 0) {
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return fail(system_error("Cannot create " + display_path(path)));
      }
      return FileWriter(fd, path);
    }
    dir = fd;
  }
  ::close(dir);
  // Reached only when the loop had no component to open, as for "/" or an empty path: there is no
  // file name, so it is reported as a folder.
  errno = EISDIR;
  return fail(system_error("Cannot create " + display_path(path)));
}

// Folder

Result<Folder> Folder::open_install(const fs::path& install, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(install, ec);
    if (ec)
      return fail(Error::from_system("Failed to create folder " + display_path(install), ec));
  }
  // O_NOFOLLOW is left out for this one open; `walk` applies it to each component below.
  const int fd = open_retrying(AT_FDCWD, install.c_str(), kFolderFlags & ~O_NOFOLLOW);
  if (fd < 0)
    return fail(system_error("Cannot open folder " + display_path(install)));
  // The empty relative path marks the install folder; `walk` appends to it, so link errors name
  // paths below the install folder.
  return Folder(fd, install, fs::path());
}

Folder::Folder(Folder&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_path(std::move(other.m_path)),
      m_relative(std::move(other.m_relative)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    close_quietly(m_handle);
    m_handle = std::exchange(other.m_handle, -1);
    m_path = std::move(other.m_path);
    m_relative = std::move(other.m_relative);
  }
  return *this;
}

Folder::~Folder() {
  close_quietly(m_handle);
}

// `dir` is borrowed while it equals `m_handle` and owned once a component has been opened. For
// "a/b", a is opened from this folder, b from a, and then a is closed; `m_handle` itself must stay
// open on every way out.
Result<std::optional<Folder>> Folder::walk(const fs::path& relative, bool create) const {
  int dir = static_cast<int>(m_handle);
  fs::path path = m_path;
  fs::path below = m_relative;
  const auto step_failed = [&](Error error) -> Result<std::optional<Folder>> {
    if (dir != static_cast<int>(m_handle))
      ::close(dir);
    return fail(std::move(error));
  };
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".")
      continue;
    path /= part;
    below /= part;
    int fd = open_retrying(dir, part.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT) {
      if (!create) {
        if (dir != static_cast<int>(m_handle))
          ::close(dir);
        return std::optional<Folder>();
      }
      // EEXIST is accepted because someone else may have created the entry since the failed open.
      // The second open still decides whether it is a real folder or a link.
      if (::mkdirat(dir, part.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return step_failed(system_error("Failed to create folder " + display_path(path)));
      fd = open_retrying(dir, part.c_str(), kFolderFlags);
    }
    if (fd < 0) {
      const int error = errno;
      if ((error == ELOOP || error == ENOTDIR) && is_link(dir, part.c_str()))
        return step_failed(refused_link(below));
      // `is_link` may have changed `errno`, and the message needs the reason of the open.
      errno = error;
      return step_failed(system_error("Cannot open folder " + display_path(path)));
    }
    if (dir != static_cast<int>(m_handle))
      ::close(dir);
    dir = fd;
  }
  // No component was opened, as for "" or ".". Opening "." gives the result a descriptor of its
  // own, so destroying it neither closes this folder nor ends its lock.
  if (dir == static_cast<int>(m_handle)) {
    dir = open_retrying(dir, ".", kFolderFlags);
    if (dir < 0)
      return fail(system_error("Cannot open folder " + display_path(path)));
  }
  return std::optional<Folder>(Folder(dir, std::move(path), std::move(below)));
}

Result<Folder> Folder::open_folder(const fs::path& relative, bool create) const {
  OSTRAVEL_TRY_ASSIGN(auto folder, walk(relative, create));
  // Comes back empty only without `create`; here a missing folder is an error, while `find_folder`
  // passes it on as nothing.
  if (!folder) {
    errno = ENOENT;
    return fail(system_error("Cannot open folder " + display_path(m_path / relative)));
  }
  return std::move(*folder);
}

Result<std::optional<Folder>> Folder::find_folder(const fs::path& relative) const {
  return walk(relative, false);
}

EntryInfo Folder::info(const fs::path& name) const {
  struct stat info{};
  if (::fstatat(static_cast<int>(m_handle), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return {};
  // FIFOs, sockets and devices end up as `other`. For a link the size is the length of its target
  // text, not the target's size.
  const EntryKind kind = S_ISREG(info.st_mode)   ? EntryKind::file
                         : S_ISDIR(info.st_mode) ? EntryKind::folder
                         : S_ISLNK(info.st_mode) ? EntryKind::link
                                                 : EntryKind::other;
  return {kind, static_cast<std::uint64_t>(info.st_size)};
}

Result<std::vector<std::pair<fs::path, EntryInfo>>> Folder::list() const {
  // A descriptor of its own: one shared with this folder would share its position.
  const int fd = open_retrying(static_cast<int>(m_handle), ".", kFolderFlags);
  if (fd < 0)
    return fail(Error::from_system(last_error()));
  // On success the stream owns the descriptor and `closedir` closes it; on failure it is still
  // ours to close.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return fail(Error::from_system(last_error()));
  }
  std::vector<std::pair<fs::path, EntryInfo>> entries;
  while (const dirent* item = ::readdir(stream)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..")
      continue;
    // The name is copied, since the next `readdir` may reuse its storage. An entry deleted in the
    // meantime is still listed, with the kind `missing`.
    entries.emplace_back(fs::path(name), info(item->d_name));
  }
  ::closedir(stream);
  return entries;
}

Result<FileWriter> Folder::create_file(const fs::path& name, std::uint32_t mode) const {
  const int dir = static_cast<int>(m_handle);
  // `mode` takes effect only when the file is created; an existing one is emptied and keeps its
  // bits.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = open_retrying(dir, name.c_str(), kFlags, static_cast<mode_t>(mode));
  // A link in the way is replaced by the new file, never written through.
  if (fd < 0 && errno == ELOOP && ::unlinkat(dir, name.c_str(), 0) == 0)
    fd = open_retrying(dir, name.c_str(), kFlags, static_cast<mode_t>(mode));
  if (fd < 0)
    return fail(system_error("Cannot create " + display_path(m_path / name)));
  return FileWriter(fd, m_path / name);
}

Result<FileReader> Folder::read_file(const fs::path& name) const {
  OSTRAVEL_TRY_ASSIGN(const int fd, open_regular_file(static_cast<int>(m_handle), name.c_str(),
                                                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return FileReader(fd);
}

Result<void> Folder::set_mode(const fs::path& name, std::uint32_t mode) const {
  const int fd =
      open_retrying(static_cast<int>(m_handle), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // The mode is changed through the descriptor, so it reaches the file that was opened even if the
  // name is replaced meanwhile.
  if (fd < 0 || ::fchmod(fd, static_cast<mode_t>(mode) & ~process_umask()) != 0) {
    const int error = errno;
    if (fd >= 0)
      ::close(fd);
    errno = error;
    return fail(system_error("Cannot change the mode of " + display_path(m_path / name)));
  }
  ::close(fd);
  return {};
}

Result<void> Folder::rename(const fs::path& name, const Folder& to, const fs::path& to_name) const {
  if (::renameat(static_cast<int>(m_handle), name.c_str(), static_cast<int>(to.m_handle),
                 to_name.c_str()) != 0) {
    // Saved at once, before building the error can change `errno`.
    const std::error_code code = last_error();
    const Error error = Error::from_system(code);
    return fail(code.value() == EXDEV ? Error(ErrorKind::other_volume, error.message()) : error);
  }
  return {};
}

Result<void> Folder::remove_file(const fs::path& name) const {
  // Without AT_REMOVEDIR a folder is refused, and a link is removed without touching its target.
  if (::unlinkat(static_cast<int>(m_handle), name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(system_error("Failed to delete " + display_path(m_path / name)));
  return {};
}

Result<void> Folder::remove_empty_folder(const fs::path& name) const {
  // A folder that still has entries is refused by the system, so this cannot delete contents.
  if (::unlinkat(static_cast<int>(m_handle), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(system_error("Failed to delete " + display_path(m_path / name)));
  return {};
}

Result<void> Folder::sync() const {
  if (::fsync(static_cast<int>(m_handle)) != 0)
    return fail(system_error("Cannot write " + display_path(m_path)));
  return {};
}

Result<void> Folder::sync_file_system() const {
#ifdef __linux__
  if (::syncfs(static_cast<int>(m_handle)) != 0)
    return fail(system_error("Cannot write " + display_path(m_path)));
  return {};
#else
  return sync();
#endif
}

Result<fs::path> Folder::real_path() const {
  // The kernel's name of the open folder itself: no second lookup by name that a
  // swapped link could redirect.
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(m_handle), ec);
  if (ec)
    return fail(Error::from_system(ec));
  return real;
}

Result<bool> Folder::try_lock() {
  for (;;) {
    // The lock belongs to this opening of the folder, not to the process: another `Folder` opened
    // separately on the same folder gets false, even in the same process.
    if (::flock(static_cast<int>(m_handle), LOCK_EX | LOCK_NB) == 0)
      return true;
    if (errno == EWOULDBLOCK)
      return false;
    if (errno != EINTR)
      return fail(Error::from_system(last_error()));
  }
}

Result<std::uint64_t> Folder::free_space() const {
  struct statvfs info{};
  if (::fstatvfs(static_cast<int>(m_handle), &info) != 0)
    return fail(Error::from_system(last_error()));
  // `f_bavail` counts blocks of `f_frsize` bytes: 1000 blocks of 4096 give 4096000. Both are
  // widened first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

} // namespace ostravel::os
