// The manifest: the published build's description, and its parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostravel/error.hpp"

namespace ostravel {

// One entry of `files`: a plain file, or a ZIP package when `type` is "zip_extract".
struct ManifestFile {
  std::string type;
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::string extract_to;
  std::string install_marker;
  bool delete_after_extract = false;
  std::string display_name;
  std::uint64_t contained_files = 0;
  bool executable = false;

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct Manifest {
  std::int64_t manifest_version = 0;
  std::string game;
  std::string channel;
  std::string version;
  std::string generated_at_utc;
  std::string base_url;
  std::string entry;
  bool delete_unknown_patch_files = false;
  std::vector<std::string> protected_dirs;
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  std::vector<ManifestFile> files;
  // When a signed manifest stops being accepted (UTC, as `generated_at_utc`); empty: never.
  std::string expires_at_utc;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Parses a whole manifest document (the raw response body, UTF-8, no conversion).
// Either record may also be written as a JSON array of its values in field order.
// Errors: the description of the first broken rule (duplicate key, null, wrong
// type, missing `path` or `sha256`, ...); a document that is not strict JSON
// (RFC 8259: trailing text, invalid UTF-8, a lone surrogate escape, nesting deeper
// than 1024 levels, ...) gets "syntax error at line L, column C: <what>", the
// column counted in bytes.
// Does not check `base_url`; `fetch_manifest` does. Any thread.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view document);

// True when the entry is a package: `type` equals "zip_extract", ASCII case ignored.
[[nodiscard]] bool is_zip_extract(const ManifestFile& file) noexcept;

} // namespace ostravel
