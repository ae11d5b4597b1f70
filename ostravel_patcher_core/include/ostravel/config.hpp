// The patcher's settings record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostravel {

// Built-in deployment values (set at build time).
[[nodiscard]] const std::string& default_windows_manifest_url();
[[nodiscard]] const std::string& default_linux_manifest_url();
// The manifest public keys built in (CMake OSTRAVEL_MANIFEST_PUBLIC_KEYS); often none.
[[nodiscard]] const std::vector<std::string>& default_manifest_public_keys();

// Settings every core operation receives. Default-constructed it holds the
// launcher's built-in defaults; it is a plain value, immutable by convention
// once built, and copies are independent.
struct PatcherConfig {
  PatcherConfig();

  std::string manifest_url;
  std::string windows_manifest_url;
  std::string linux_manifest_url;
  std::string install_dir;
  std::string windows_game_exe = "Ostravel.exe";
  std::string linux_game_exe = "Ostravel.x86_64";
  std::vector<std::string> game_args;
  std::string launcher_update_package = "packages/ostravel_launcher_update.zip";
  std::uint64_t connect_timeout_secs = 30;
  // Stall limit of every HTTP client: a response, a whole manifest body, and each
  // piece of a streamed download must arrive within it.
  std::uint64_t request_timeout_secs = 30;
  std::uint32_t download_attempts = 3;
  // A download attempt fails when fewer than `slow_transfer_min_bytes` arrive in any
  // window of `slow_transfer_window_secs` (a server that drips a byte now and then).
  // Either set to 0 turns the rule off.
  std::uint64_t slow_transfer_window_secs = 30;
  std::uint64_t slow_transfer_min_bytes = 1024;
  // Caps the download rate of a whole run (and of a manifest fetch), for players on
  // shared links. 0: no cap.
  std::uint64_t max_bytes_per_second = 0;
  // How many files a patch run downloads at once (over HTTP/2 on one connection where
  // the server offers it over TLS, else over as many HTTP/1.1 connections). Once
  // responses come over HTTP/2, files of at most 256 KiB fill up to 32 streams beside
  // them. 1 (or 0) downloads one file after another, each installed before the next
  // begins.
  std::uint32_t max_parallel_downloads = 8;
  bool delete_unknown_patch_files = true;
  // A PEM file whose certificates are trusted beside the built-in roots (for a
  // studio's private update server). Empty: the built-in roots only.
  std::string extra_ca_file;
  // Ed25519 public keys (base64 of the 32 raw bytes) of which one must have signed
  // the manifest (see signature.hpp). Empty: manifests are not verified.
  std::vector<std::string> manifest_public_keys;
  // Lets a repair install a signed manifest older than the installed build (support
  // staff rolling a player back on purpose); a check and a patch refuse it always.
  bool allow_older_manifest = false;
};

// The manifest URL to fetch: the platform's URL field, else `manifest_url`, else
// the platform's built-in URL; each trimmed of Unicode white space. Never fails.
[[nodiscard]] std::string effective_manifest_url(const PatcherConfig& config);

// The game executable setting of the platform this build runs on.
[[nodiscard]] const std::string& platform_game_exe(const PatcherConfig& config) noexcept;

} // namespace ostravel
