// The ZIP archive reader: a small, strict reader of the packages the patcher installs.
//
// It reads the central directory (ZIP64 included) entry by entry and streams each
// entry's decompressed bytes through one fixed buffer into a sink, checking the
// CRC-32 and the size at the end. Methods: stored (0), Deflate (8), Deflate64 (9),
// bzip2 (12), LZMA (14), Zstandard (93) and XZ (95); encrypted entries are refused.
//
// Every length and offset in the archive is checked against the file before use:
// a malformed archive gives an error, never a read outside the file, an allocation
// sized from the archive's numbers, an endless loop or a crash. Memory stays
// bounded: a few MiB of buffers plus one decoder window of at most
// `kMaxLzmaDictionaryBytes` (LZMA, XZ) or `kMaxZstdWindowBytes` (Zstandard).
//
// A `Reader` is used by one thread at a time; different readers are independent.
#pragma once

#include "ostravel/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostravel::zip {

// The largest decoder windows an entry may need; bigger ones are refused. 64 MiB is
// the dictionary of `xz -9` and of 7-Zip's Ultra level; 128 MiB is zstd's own
// default decoding limit.
inline constexpr std::uint64_t kMaxLzmaDictionaryBytes = 64ULL << 20;
inline constexpr std::uint64_t kMaxZstdWindowBytes = 128ULL << 20;

// One central-directory entry.
struct Entry {
  // The stored name as UTF-8: taken as it is when it is valid UTF-8 (or flagged as
  // UTF-8), otherwise read as code page 437.
  std::string name;
  std::uint16_t made_by = 0; // "version made by": the high byte names the system
  std::uint32_t external_attributes = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;

  // A folder entry: the stored name ends with "/".
  [[nodiscard]] bool is_folder() const noexcept { return name.ends_with('/'); }
  // The rwx permission bits of an entry made on Unix (the high half of its external
  // attributes), or nothing when the archive does not carry them. Never setuid,
  // setgid or sticky.
  [[nodiscard]] std::optional<std::uint32_t> unix_permissions() const noexcept {
    constexpr std::uint16_t kUnix = 3;
    const std::uint32_t mode = (external_attributes >> 16) & 0777U;
    if ((made_by >> 8) != kUnix || mode == 0)
      return std::nullopt;
    return mode;
  }
  // General-purpose bit 0 (encrypted) or bit 6 (strong encryption).
  [[nodiscard]] bool is_encrypted() const noexcept { return (flags & 0x41U) != 0; }
};

// The safe relative form of an entry name, or nothing when the name is unsafe.
// Rules: no NUL; "/" and "\" both separate; no drive prefix ("C:") and no root
// (a leading separator, which also covers network and device prefixes); "."
// components are skipped; the depth rises by one for each normal component and
// falls by one for each "..", and a ".." at depth 0 makes the name unsafe. The
// result joins the remaining components with "/", the ".." resolved against the
// component before it (what the file system would do), e.g. "a/../b.txt" gives
// "b.txt". The result may be empty ("./" or "a/..").
[[nodiscard]] std::optional<std::string> enclosed_name(std::string_view name);

// Receives decompressed bytes in order. A failure stops the entry.
using Sink = std::function<Result<void>(std::span<const std::uint8_t>)>;

class Reader {
public:
  // Opens an archive file and reads its end records. Errors: the file system's,
  // or "Invalid zip archive <path>: <reason>".
  [[nodiscard]] static Result<Reader> open(const std::filesystem::path& path);
  // The same for an archive in memory; `bytes` must outlive the reader.
  [[nodiscard]] static Result<Reader> open_memory(std::span<const std::uint8_t> bytes);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The number of entries the central directory holds.
  [[nodiscard]] std::uint64_t entry_count() const noexcept;

  // The next entry in central-directory order, or nothing after the last one.
  [[nodiscard]] Result<std::optional<Entry>> next_entry();

  // Checks that `entry` can be read: not encrypted, a supported method, a local
  // header where the central directory says. Errors name the entry.
  [[nodiscard]] Result<void> check_entry(const Entry& entry);

  // Streams the decompressed content of `entry` into `sink`, then checks its size
  // and CRC-32. Errors name the entry ("Zip entry <name>: ..."), or are the sink's.
  [[nodiscard]] Result<void> extract(const Entry& entry, const Sink& sink);

private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

} // namespace ostravel::zip
