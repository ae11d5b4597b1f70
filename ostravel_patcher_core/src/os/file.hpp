// Files and folders as the core reads and writes them: the one home of the core's
// file access (one implementation file per platform, os/file_<platform>.cpp). The
// reader and the writer by path are public (ostravel/file.hpp); the rest is private.
//
// Everything the patcher writes, renames or deletes lies below the install folder,
// and `Folder` keeps it there: a folder is reached from the install folder one
// component at a time, each opened without following a symbolic link (on POSIX
// with O_NOFOLLOW | O_DIRECTORY relative to the folder before it), and every
// operation names one entry of an open folder. A link met on the way is refused
// ("Refusing to follow symbolic link: <path below the install folder>"); a link at
// an entry that is being replaced is replaced, never followed. The install folder
// itself may be a link: players move games. Reads (the update check, digests) go
// by path.
//
// Values of these types are used by one thread at a time.
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/file.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostravel::os {

struct FileMetadata {
  std::uint64_t size = 0; // the length the file system reports
  bool executable = true; // the owner may execute it (always true where there are no such bits)
};

// Reads the metadata of `path` (following symbolic links) with one system call; nothing
// when it cannot be read (missing, or out of reach). No error is made: a check of a
// fresh install asks this of thousands of missing files.
[[nodiscard]] std::optional<FileMetadata> read_metadata(const std::filesystem::path& path);

// Opens `path` for writing, created when missing, truncated (or appended to when
// `append`), without following a symbolic link at any of its components: for a
// file whose folders are all real ones, such as a staged file below the install
// folder's real path. The open never waits (a FIFO without a reader fails).
// Errors: "Refusing to follow symbolic link: <path>", "Cannot create <path>: <reason>".
[[nodiscard]] Result<FileWriter> open_file_without_links(const std::filesystem::path& path,
                                                         bool append);

// What a folder entry is, seen without following a link.
enum class EntryKind { missing, file, folder, link, other };

struct EntryInfo {
  EntryKind kind = EntryKind::missing;
  std::uint64_t size = 0;
};

// An open folder at or below the install folder.
class Folder {
public:
  // Opens the install folder, following a link there, and creates it with all
  // missing parents first when `create`. Errors: "Failed to create folder <path>:
  // <reason>", "Cannot open folder <path>: <reason>".
  [[nodiscard]] static Result<Folder> open_install(const std::filesystem::path& install,
                                                   bool create);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The folder `relative` below this one, creating missing folders when `create`.
  // "." and empty components are skipped; `relative` has no "..". Errors: "Refusing
  // to follow symbolic link: <path>", "Failed to create folder <path>: <reason>",
  // "Cannot open folder <path>: <reason>".
  [[nodiscard]] Result<Folder> open_folder(const std::filesystem::path& relative,
                                           bool create) const;
  // The same without creating: nothing when a component is missing.
  [[nodiscard]] Result<std::optional<Folder>>
  find_folder(const std::filesystem::path& relative) const;

  // What the entry `name` is; a failure to look counts as missing.
  [[nodiscard]] EntryInfo info(const std::filesystem::path& name) const;
  // The names of the entries, with what each is. Error: the file system's reason.
  [[nodiscard]] Result<std::vector<std::pair<std::filesystem::path, EntryInfo>>> list() const;

  // Creates `name` for writing, or truncates it; a link there is replaced by a new
  // file. Error: "Cannot create <path>: <reason>".
  [[nodiscard]] Result<FileWriter> create_file(const std::filesystem::path& name,
                                               std::uint32_t mode) const;
  // Opens the regular file `name` for reading. Error: the file system's reason, or
  // "Not a regular file" (nothing else is opened in a way that could wait).
  [[nodiscard]] Result<FileReader> read_file(const std::filesystem::path& name) const;
  // Gives the regular file `name` exactly `mode` less the umask (a link is not
  // followed). Error: "Cannot change the mode of <path>: <reason>".
  [[nodiscard]] Result<void> set_mode(const std::filesystem::path& name, std::uint32_t mode) const;
  // Renames `name` to `to_name` in `to`, replacing what is there (a link is
  // replaced, not followed) in one step. Error: the file system's reason, of kind
  // `ErrorKind::other_volume` when the two folders are on different file systems.
  [[nodiscard]] Result<void> rename(const std::filesystem::path& name, const Folder& to,
                                    const std::filesystem::path& to_name) const;
  // Deletes the file or link `name`; a missing one is no error. Error: "Failed to
  // delete <path>: <reason>".
  [[nodiscard]] Result<void> remove_file(const std::filesystem::path& name) const;
  // Deletes the empty folder `name`; a missing one is no error. Error: "Failed to
  // delete <path>: <reason>".
  [[nodiscard]] Result<void> remove_empty_folder(const std::filesystem::path& name) const;
  // Deletes `name` and everything below it, entering no link. Error: the first
  // deletion that failed. (Portable: folder.cpp.)
  [[nodiscard]] Result<void> remove_tree(const std::filesystem::path& name) const;

  // Waits until the entries of this folder (names created, renamed or deleted in it)
  // are on the disk. Error: "Cannot write <path>: <reason>".
  [[nodiscard]] Result<void> sync() const;
  // Waits until everything written to the file system that holds this folder is on the
  // disk: the data of the files left to it by `FileWriter::defer_sync`, and every
  // folder's entries. One call stands for a whole batch of file and folder syncs (Linux
  // syncfs). Where the system has no such call, the files were synced one by one and
  // this syncs this folder only. Error: "Cannot write <path>: <reason>".
  [[nodiscard]] Result<void> sync_file_system() const;

  // Takes the exclusive lock of this folder without waiting: false when another
  // holder has it. The lock ends when this `Folder` is destroyed or the process
  // dies. Error: the file system's reason.
  [[nodiscard]] Result<bool> try_lock();

  // Free bytes of the file system that holds this folder, as an unprivileged user
  // may use them. Error: the file system's reason.
  [[nodiscard]] Result<std::uint64_t> free_space() const;

  // The path the open folder has now, with no link in it. Error: the file system's.
  [[nodiscard]] Result<std::filesystem::path> real_path() const;

  // The full path (for messages) and the path below the install folder.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
  [[nodiscard]] const std::filesystem::path& relative() const noexcept { return m_relative; }

private:
  Folder(std::intptr_t handle, std::filesystem::path path, std::filesystem::path relative) noexcept
      : m_handle(handle), m_path(std::move(path)), m_relative(std::move(relative)) {}
  [[nodiscard]] Result<std::optional<Folder>> walk(const std::filesystem::path& relative,
                                                   bool create) const;

  std::intptr_t m_handle = -1;
  std::filesystem::path m_path;
  std::filesystem::path m_relative;
};

// "Refusing to follow symbolic link: <relative>", the error every writer gives.
[[nodiscard]] Error refused_link(const std::filesystem::path& relative);

} // namespace ostravel::os
