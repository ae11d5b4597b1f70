#include "ostravel/check.hpp"

#include "os/file.hpp"
#include "ostravel/events.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/paths.hpp"
#include "text.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <memory>
#include <openssl/evp.h>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ostravel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashBlockSize = 1024 * 1024;

// The marker's text, or empty when it is missing, unreadable or not valid UTF-8.
std::string read_marker(const fs::path& marker_path) {
  auto file = os::FileReader::open(marker_path);
  if (!file)
    return {};
  std::string content;
  std::array<std::byte, 4096> block{};
  for (;;) {
    auto count = file->read(block);
    if (!count)
      return {};
    if (*count == 0)
      break;
    content.append(reinterpret_cast<const char*>(block.data()), *count);
  }
  if (!is_valid_utf8(content))
    return {};
  return content;
}

// True when the marker at `marker_path` names `sha256` as the installed archive.
bool marker_shows_installed(const fs::path& marker_path, std::string_view sha256) {
  const std::string content = read_marker(marker_path);
  return digest_matches(text::trim(content), sha256);
}

} // namespace

Result<UpdateCheck> plan_updates(const fs::path& base_dir, const PatcherConfig& config,
                                 const Manifest& manifest, bool repair) {
  const fs::path install_dir = resolve_install_dir(base_dir, config);
  if (!repair && verifies_manifest_signatures(config))
    OSTRAVEL_TRY(check_not_older_than_installed(install_dir, manifest));
  UpdateCheck check;
  check.version = manifest.version;
  check.channel = manifest.channel;
  check.file_count = manifest.files.size();

  for (const ManifestFile& file : manifest.files) {
    OSTRAVEL_TRY(check_manifest_path(file.path));
    std::string reason;
    const bool package = is_zip_extract(file);
    if (package) {
      bool installed = false;
      if (!text::is_blank(file.install_marker)) {
        OSTRAVEL_TRY(check_manifest_path(file.install_marker));
        // A repair re-extracts every package, so its marker need not be read.
        installed = !repair &&
                    marker_shows_installed(install_dir / local_relative_path(file.install_marker),
                                           file.sha256);
      }
      if (installed)
        continue;
      reason = repair ? "repair package extraction" : "package missing or marker outdated";
    } else {
      const fs::path local = install_dir / local_relative_path(file.path);
      // One metadata read serves both the existence test and the length: a second
      // read could only see a file that changed in between, which a check running
      // beside a patch run may see anyway.
      const auto metadata = os::read_metadata(local);
      if (!metadata) {
        reason = "missing";
      } else if (metadata->size != file.size) {
        reason = "size changed local=" + text::decimal(metadata->size) +
                 " remote=" + text::decimal(file.size);
      } else {
        if (repair) {
          const auto digest = sha256_file(local);
          if (!digest)
            return fail(digest.error());
          if (!digest_matches(*digest, file.sha256))
            reason = "hash mismatch";
        }
        // A game that lost its executable bit cannot start: the run sets it again.
        if (reason.empty() && file.executable && !metadata->executable)
          reason = std::string(kModeChanged);
        if (reason.empty())
          continue;
      }
    }
    check.updates.push_back(FileUpdate{.path = file.path,
                                       .display_name = entry_label(file),
                                       .size = file.size,
                                       .reason = std::move(reason),
                                       .needs_update = true,
                                       .is_package = package});
    check.update_bytes = saturating_add(check.update_bytes, file.size);
  }
  check.update_count = check.updates.size();
  return check;
}

Result<std::string> sha256_file(const fs::path& path) {
  auto file = os::FileReader::open(path);
  if (!file)
    return fail(
        Error::wrap("Failed to open for sha256: " + display_path(path), std::move(file).error()));

  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return fail("SHA-256 is not available");

  // Every byte is written by a read before it is hashed, so the block is not
  // zero-filled first: with thousands of small files that fill costs more than
  // reading them.
  const auto storage = std::make_unique_for_overwrite<std::byte[]>(kHashBlockSize);
  const std::span<std::byte> buffer(storage.get(), kHashBlockSize);
  for (;;) {
    auto count = file->read(buffer);
    if (!count)
      return fail(std::move(count).error());
    if (*count == 0)
      break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), *count) != 1)
      return fail("SHA-256 computation failed");
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
    return fail("SHA-256 computation failed");
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024)
    return std::to_string(bytes) + " B";
  constexpr std::array<const char*, 3> kUnits{"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  std::array<char, 32> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                 std::chars_format::fixed, 1)
                       .ptr;
  return std::string(digits.data(), end) + " " + kUnits[unit];
}

bool digest_matches(std::string_view digest, std::string_view expected) noexcept {
  return text::iequals_ascii(digest, expected);
}

} // namespace ostravel
