// Reading and writing a file by path, from start to end: the core's file reader and
// writer, public so that the tools read and write through the same code. One
// implementation per platform (src/os/file_<platform>.cpp); the folder handles that
// keep the patcher's writes below the install folder stay private (src/os/file.hpp).
//
// Values of these types are used by one thread at a time.
#pragma once

#include "ostravel/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

namespace ostravel::os {

class Folder;

// Permission bits asked for when the patcher creates something; the process's
// umask still applies (0666 gives the usual 0644).
inline constexpr std::uint32_t kFileMode = 0666;
inline constexpr std::uint32_t kExecutableMode = 0777;
inline constexpr std::uint32_t kFolderMode = 0777;

// A file opened for one pass from start to end. Closed on destruction.
class FileReader {
public:
  // Opens `path` for reading, telling the system it will be read sequentially. Only a
  // regular file is opened: a FIFO or a device (say, a link to /dev/zero) would make
  // the open or the reading wait or never end. Error: the file system's reason, or
  // "Not a regular file"; no context.
  [[nodiscard]] static Result<FileReader> open(const std::filesystem::path& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads up to `buffer.size()` bytes; 0 at the end. Error: the file system's reason.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer);
  // The next read starts at byte `offset`. Error: the file system's reason.
  [[nodiscard]] Result<void> seek(std::uint64_t offset);

private:
  friend class Folder;
  explicit FileReader(std::intptr_t handle) noexcept : m_handle(handle) {}
  std::intptr_t m_handle = -1;
};

// A file being written: filled with whole blocks, then closed.
class FileWriter {
public:
  // What `create` does with a file that is already there.
  enum class Existing { truncate, refuse };

  // Creates `path` for writing with `mode` (less the umask; Windows has no such bits),
  // or truncates it, or fails when it exists and `existing` is `refuse`. Links are
  // followed as the system follows them: for files outside an install folder, such
  // as what the publisher writes. Error: "Cannot create <path>: <reason>".
  [[nodiscard]] static Result<FileWriter> create(const std::filesystem::path& path,
                                                 std::uint32_t mode = kFileMode,
                                                 Existing existing = Existing::truncate);

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter(); // closes the file if `close` was not called

  // Writes all of `bytes`. Error: "Cannot write <path>: <reason>", of kind
  // `ErrorKind::disk_full` when the device has no space left.
  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<void> write(std::span<const std::byte> bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  [[nodiscard]] Result<void> write(std::string_view text) {
    return write(std::as_bytes(std::span(text.data(), text.size())));
  }
  // Gives the file exactly `mode` less the umask. Error: "Cannot write <path>: <reason>".
  [[nodiscard]] Result<void> set_mode(std::uint32_t mode);
  // The file's length as the system sees it through this handle. Error: "Cannot write
  // <path>: <reason>".
  [[nodiscard]] Result<std::uint64_t> size() const;
  // Waits until what was written, and the file's length, are on the disk. Error:
  // "Cannot write <path>: <reason>".
  [[nodiscard]] Result<void> sync();
  // Leaves the sync of this file to a later `sync_file_system` of its folder's file
  // system, which brings many files to the disk in one go (Linux); where the system
  // cannot sync a whole file system, this is `sync`.
  [[nodiscard]] Result<void> defer_sync();
  // Closes the file, reporting a failure of the last writes. Error: "Cannot write <path>:
  // <reason>", of kind `ErrorKind::disk_full` as for `write`.
  [[nodiscard]] Result<void> close();

private:
  friend class Folder;
  friend Result<FileWriter> open_file_without_links(const std::filesystem::path&, bool);
  FileWriter(std::intptr_t handle, std::filesystem::path path) noexcept
      : m_handle(handle), m_path(std::move(path)) {}

  std::intptr_t m_handle = -1;
  std::filesystem::path m_path; // for messages
};

} // namespace ostravel::os
