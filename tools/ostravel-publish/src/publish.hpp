// Publishing: turns a build folder into the files an update server serves.
//
// `publish` walks the build folder, packs every package folder into a ZIP
// archive, copies every other file, and writes manifest.json beside them, so
// that the output folder served as a static site is a working update server.
// It refuses what the launcher would refuse: unsafe paths, paths that differ only
// in letter case, names that are not UTF-8. Symbolic links are skipped.
#pragma once

#include "ostravel/download.hpp"
#include "ostravel/error.hpp"
#include "zip_writer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel::publish {

// Name of the install marker written inside a package's folder by default.
inline constexpr std::string_view kDefaultMarkerName = ".ostravel_installed";
// Name of the manifest in the output folder.
inline constexpr std::string_view kManifestName = "manifest.json";
// What a plain file's chunk index is named after: the file's path and this.
inline constexpr std::string_view kChunkIndexSuffix = ".ostravel-chunks";
// What the block digests of a file with a chunk index are named after: its path and this.
inline constexpr std::string_view kChunkBlocksSuffix = ".ostravel-blocks";
// The size from which a plain file gets a chunk index, by default.
inline constexpr std::uint64_t kDefaultChunkIndexThreshold = std::uint64_t{1} << 20;

// A folder of the build published as one ZIP package.
struct PackageSpec {
  std::string folder;                      // relative to the build folder, "/" separated
  std::optional<std::string> extract_to{}; // default: `folder`
  std::optional<std::string> marker{};     // default: `extract_to`/.ostravel_installed
  bool delete_after = false;
};

// Parses FOLDER[:extract_to=DIR][:marker=PATH][:delete-after].
[[nodiscard]] Result<PackageSpec> parse_package_spec(std::string_view text);

// Glob match of a relative path ("/" separated): "*" and "?" do not cross "/",
// "**" does, "[...]" is a character class. A pattern without "/" is matched
// against every component of the path, so "*.pdb" or "logs" match at any depth.
[[nodiscard]] bool exclude_matches(std::string_view pattern, std::string_view relative_path);

// How far hashing and packing has come: the build's bytes and files read so far.
struct PublishProgress {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_files = 0;
  std::uint64_t total_files = 0;
};

struct PublishOptions {
  std::filesystem::path build_dir;
  std::filesystem::path out_dir;
  std::string base_url;
  std::string version = "0.0.0";
  std::string channel = "test";
  std::string game = "Ostravel";
  std::vector<PackageSpec> packages;
  ZipMethod zip_method = ZipMethod::Deflate;
  std::vector<std::string> excludes;
  unsigned threads = 0;         // 0: one per hardware thread
  std::string generated_at_utc; // empty: the current time
  // Signing: the PEM file of an Ed25519 private key; empty: the manifest is not signed.
  std::filesystem::path sign_key;
  // Days from `generated_at_utc` to the manifest's `expires_at_utc`; 0: no expiry.
  unsigned expires_days = 0;
  ZipWriteOptions zip_options;
  // Every plain file of at least this many bytes gets a chunk index and block digests
  // beside it (see docs/chunk-index.md), which its manifest entry names; 0: none does.
  std::uint64_t chunk_index_threshold = kDefaultChunkIndexThreshold;
  std::function<void(const std::string&)> warn; // warnings (skipped links); may be empty
  // Called after each file is hashed or packed, from the worker that did it, one call
  // at a time; may be empty.
  std::function<void(const PublishProgress&)> on_progress;
  // Once requested (from any thread), the publish stops before its next file and
  // before it puts anything in place, removes what it wrote, and fails with an error
  // of kind `paused`; once the outputs are being put in place it finishes. May be null.
  const PauseFlag* stop = nullptr;
};

struct PublishSummary {
  std::uint64_t files = 0;    // plain entries
  std::uint64_t packages = 0; // package entries
  std::uint64_t bytes = 0;    // total size of everything listed
  double seconds = 0;
  std::filesystem::path manifest;
  std::filesystem::path signature; // empty when not signed
};

// Publishes `options.build_dir` into `options.out_dir`. Every output file is
// written under a temporary name in a staging folder inside `out_dir` (removed on
// every way out, a stop included) and renamed into place, manifest.json last and
// only after the core's parser has read it back; with a signing key its signature
// manifest.json.sig goes just before it (without one, an old signature is removed).
// A failure or a stop before the renames leaves `out_dir` as it was.
// Blocking; uses a pool of worker threads internally.
[[nodiscard]] Result<PublishSummary> publish(const PublishOptions& options);

// Makes a new Ed25519 signing key in `key_file` (PEM, readable by its owner only; the
// file must not exist yet) and returns its public half as base64, the text that
// OSTRAVEL_MANIFEST_PUBLIC_KEYS and --public-key take.
[[nodiscard]] Result<std::string> generate_key_file(const std::filesystem::path& key_file);

} // namespace ostravel::publish
