#include "ostravel/check.hpp"

#include "os/file.hpp"
#include "ostravel/events.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/sha256.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ostravel {
namespace {

namespace fs = std::filesystem;

// Small enough that what a read copies in is still in the core's cache when it is
// hashed: 1 MiB blocks made a repair check of 2,000 files a tenth slower.
constexpr std::size_t kHashBlockSize = 64 * 1024;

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

// Most threads a repair check hashes on: one per core, at most this many.
constexpr unsigned kMaxHashThreads = 8;

// What the first pass decided for one manifest entry.
struct Verdict {
  const ManifestFile* file = nullptr;
  std::string reason = {}; // empty: nothing to do, unless a digest that differs says otherwise
  std::optional<fs::path> hash_path = {}; // a plain file whose digest decides
  std::optional<Result<std::string>> digest = {};
};

// Fills `digest` of every verdict that waits for one, on a small pool of threads, so that
// reading and hashing thousands of files keeps every core busy. Each thread takes the
// next file by an atomic index; all threads are joined before this returns.
void hash_files(std::vector<Verdict*>& jobs) {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const auto threads =
      static_cast<unsigned>(std::min<std::size_t>({cores, kMaxHashThreads, jobs.size()}));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++)
      jobs[i]->digest = sha256_file(*jobs[i]->hash_path);
  };
  if (threads <= 1) {
    work();
    return;
  }
  std::vector<std::jthread> pool;
  pool.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; ++t)
      pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones that started, and this one, do the rest.
  }
  work();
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

  // First pass, in manifest order: path rules, metadata and markers. It stops at the first
  // path error; the files before it are still hashed, since one of them may fail first.
  std::vector<Verdict> verdicts;
  verdicts.reserve(manifest.files.size());
  std::optional<Error> path_error;
  for (const ManifestFile& file : manifest.files) {
    if (auto checked = check_manifest_path(file.path); !checked) {
      path_error = std::move(checked).error();
      break;
    }
    Verdict& verdict = verdicts.emplace_back(Verdict{.file = &file});
    if (is_zip_extract(file)) {
      bool installed = false;
      if (!text::is_blank(file.install_marker)) {
        if (auto checked = check_manifest_path(file.install_marker); !checked) {
          path_error = std::move(checked).error();
          verdicts.pop_back();
          break;
        }
        // A repair re-extracts every package, so its marker need not be read.
        installed = !repair &&
                    marker_shows_installed(install_dir / local_relative_path(file.install_marker),
                                           file.sha256);
      }
      if (!installed)
        verdict.reason =
            repair ? "repair package extraction" : "package missing or marker outdated";
      continue;
    }
    const fs::path local = install_dir / local_relative_path(file.path);
    // One metadata read serves both the existence test and the length: a second
    // read could only see a file that changed in between, which a check running
    // beside a patch run may see anyway.
    const auto metadata = os::read_metadata(local);
    if (!metadata) {
      verdict.reason = "missing";
      continue;
    }
    if (metadata->size != file.size) {
      verdict.reason = "size changed local=" + text::decimal(metadata->size) +
                       " remote=" + text::decimal(file.size);
      continue;
    }
    // A game that lost its executable bit cannot start: the run sets it again. In a
    // repair check a digest that differs replaces this reason.
    if (file.executable && !metadata->executable)
      verdict.reason = std::string(kModeChanged);
    if (repair)
      verdict.hash_path = local;
  }

  std::vector<Verdict*> jobs;
  for (Verdict& verdict : verdicts)
    if (verdict.hash_path)
      jobs.push_back(&verdict);
  hash_files(jobs);

  // Second pass, in manifest order: the plan, or the first error as a sequential check
  // would have met it.
  for (Verdict& verdict : verdicts) {
    const ManifestFile& file = *verdict.file;
    if (verdict.digest) {
      if (!*verdict.digest)
        return fail(std::move(*verdict.digest).error());
      if (!digest_matches(**verdict.digest, file.sha256))
        verdict.reason = "hash mismatch";
    }
    if (verdict.reason.empty())
      continue;
    check.updates.push_back(FileUpdate{.path = file.path,
                                       .display_name = entry_label(file),
                                       .size = file.size,
                                       .reason = std::move(verdict.reason),
                                       .needs_update = true,
                                       .is_package = is_zip_extract(file)});
    check.update_bytes = saturating_add(check.update_bytes, file.size);
  }
  if (path_error)
    return fail(std::move(*path_error));
  check.update_count = check.updates.size();
  return check;
}

Result<std::string> sha256_file(const fs::path& path) {
  auto file = os::FileReader::open(path);
  if (!file)
    return fail(
        Error::wrap("Failed to open for sha256: " + display_path(path), std::move(file).error()));

  Sha256 digest;
  // Every byte is written by a read before it is hashed, so the block is not
  // zero-filled first: with thousands of small files that fill costs more than
  // reading them.
  const auto storage = std::make_unique_for_overwrite<std::byte[]>(kHashBlockSize);
  const std::span<std::byte> buffer(storage.get(), kHashBlockSize);
  for (;;) {
    OSTRAVEL_TRY_ASSIGN(const std::size_t count, file->read(buffer));
    if (count == 0)
      break;
    digest.update(buffer.first(count));
  }
  return digest.finish();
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
