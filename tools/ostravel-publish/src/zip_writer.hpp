// The publishing tool's ZIP writer: deterministic archives that the core's reader
// can read back.
//
// An archive is written in two steps. `compress_zip_entry` compresses one file
// into a temporary file of its own (any thread, so entries compress in parallel),
// and `write_zip_archive` then writes the local headers, the compressed data and
// the central directory in the order it is given (one thread, streaming). ZIP64
// records are written only where a size, an offset or the entry count needs them.
// Every entry carries the same fixed timestamp (1980-01-01 00:00), so the same
// input always gives the same bytes.
#pragma once

#include "ostravel/download.hpp"
#include "ostravel/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostravel::publish {

enum class ZipMethod : std::uint16_t {
  Store = 0,
  Deflate = 8,
  Bzip2 = 12,
  Zstd = 93,
  Xz = 95,
};

// "store", "deflate", "bzip2", "zstd" or "xz"; nothing for any other text.
[[nodiscard]] std::optional<ZipMethod> parse_zip_method(std::string_view name);
[[nodiscard]] std::string_view zip_method_name(ZipMethod method);

// One entry, ready to be written.
struct ZipEntry {
  std::string name;                    // "a/b.txt", or "a/" for a folder
  ZipMethod method = ZipMethod::Store; // as stored: Store when compression did not shrink the file
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0; // uncompressed
  std::uint64_t compressed_size = 0;
  std::filesystem::path data_file; // the stored bytes: a compressed temporary file or the source
  bool executable = false;
};

// A folder entry; `name` ends with "/".
[[nodiscard]] ZipEntry zip_folder_entry(std::string name);

// Reads `source` once, computing its CRC-32 and, unless `method` is Store,
// compressing it into `temp_file`. When the compressed form is not smaller than
// the file, `temp_file` is removed and the entry is stored. Errors: the file
// system's, the compressor's, or "Publishing stopped" once `stop` (may be null) is
// requested, between two blocks. Any thread.
[[nodiscard]] Result<ZipEntry> compress_zip_entry(const std::filesystem::path& source,
                                                  std::string name, ZipMethod method,
                                                  const std::filesystem::path& temp_file,
                                                  bool executable, const PauseFlag* stop = nullptr);

struct ZipArchiveInfo {
  std::uint64_t size = 0;
  std::string sha256; // lower-case hexadecimal
};

struct ZipWriteOptions {
  // Writes ZIP64 records for every entry and for the end of the central
  // directory even where the classic fields would do (for tests).
  bool force_zip64 = false;
};

// Writes the entries, in the given order, into a new file `archive`. Fails when
// a data file cannot be read or no longer has the recorded size. One thread.
[[nodiscard]] Result<ZipArchiveInfo> write_zip_archive(const std::filesystem::path& archive,
                                                       std::span<const ZipEntry> entries,
                                                       const ZipWriteOptions& options = {});

} // namespace ostravel::publish
