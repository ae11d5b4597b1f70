#include "ostravel/check.hpp"

#include "base/text.hpp"
#include "os/file.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/pause.hpp"
#include "ostravel/sha256.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <map>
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

// `sha256_file`, ended by a pause request between two blocks.
Result<std::string> hash_file(const fs::path& path, const PauseFlag* pause) {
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
    if (is_paused(pause))
      return fail(paused_error());
    OSTRAVEL_TRY_ASSIGN(const std::size_t count, file->read(buffer));
    if (count == 0)
      break;
    digest.update(buffer.first(count));
  }
  return digest.finish();
}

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

// Most threads a check runs on: one per core, at most this many.
constexpr unsigned kMaxCheckThreads = 8;
// Entries a thread of a check that only reads metadata is worth starting for.
constexpr std::size_t kMetadataEntriesPerThread = 512;

// What the check decided for one manifest entry.
struct Verdict {
  std::string reason = {};         // empty: nothing to do
  std::optional<Error> error = {}; // the check ends with this one
};

// Judges `file` against the install folder: path rules, metadata and markers, and in a
// repair check the digest of a plain file of the right length.
Verdict judge(const fs::path& install_dir, const ManifestFile& file, bool repair,
              const std::string* recorded, const PauseFlag* pause) {
  if (auto checked = check_manifest_path(file.path); !checked)
    return {.error = std::move(checked).error()};
  if (is_zip_extract(file)) {
    bool installed = false;
    if (!text::is_blank(file.install_marker)) {
      if (auto checked = check_manifest_path(file.install_marker); !checked)
        return {.error = std::move(checked).error()};
      // A repair re-extracts every package, so its marker need not be read.
      installed =
          !repair && marker_shows_installed(install_dir / local_relative_path(file.install_marker),
                                            file.sha256);
    }
    if (installed)
      return {};
    return {.reason = repair ? "repair package extraction" : "package missing or marker outdated"};
  }
  const fs::path local = install_dir / local_relative_path(file.path);
  // One metadata read serves both the existence test and the length: a second read
  // could only see a file that changed in between, which a check running beside a
  // patch run may see anyway.
  const auto metadata = os::read_metadata(local);
  if (!metadata)
    return {.reason = "missing"};
  if (metadata->size != file.size)
    return {.reason = "size changed local=" + text::decimal(metadata->size) +
                      " remote=" + text::decimal(file.size)};
  Verdict verdict;
  // A file a run installed with another content of the same size: known from the
  // record, without reading it.
  if (!repair && recorded != nullptr && !digest_matches(*recorded, file.sha256))
    return {.reason = std::string(kContentChanged)};
  // A game that lost its executable bit cannot start: the run sets it again. In a
  // repair check a digest that differs replaces this reason.
  if (file.executable && !metadata->executable)
    verdict.reason = std::string(kModeChanged);
  if (repair) {
    auto digest = hash_file(local, pause);
    if (!digest)
      verdict.error = std::move(digest).error();
    else if (!digest_matches(*digest, file.sha256))
      verdict.reason = "hash mismatch";
  }
  return verdict;
}

// Judges every entry of `files` on a small pool of threads (one per core, at most 8;
// fewer when there is only metadata to read), so that hashing thousands of files, or
// reading their metadata, keeps every core busy and starts at once. Each thread takes
// the next entry by an atomic index; once an entry ends the check, the entries after it
// are skipped. All threads are joined before this returns.
std::vector<Verdict> judge_all(const fs::path& install_dir, const std::vector<ManifestFile>& files,
                               bool repair, const std::vector<const std::string*>& recorded,
                               const PauseFlag* pause) {
  std::vector<Verdict> verdicts(files.size());
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t wanted = repair ? files.size() : files.size() / kMetadataEntriesPerThread;
  const auto threads =
      static_cast<unsigned>(std::min<std::size_t>({cores, kMaxCheckThreads, wanted}));
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> last{files.size()}; // entries after it need no verdict
  const auto work = [&] {
    for (std::size_t i = next++; i < files.size() && i <= last.load(); i = next++) {
      verdicts[i] =
          judge(install_dir, files[i], repair, recorded.empty() ? nullptr : recorded[i], pause);
      if (!verdicts[i].error)
        continue;
      for (std::size_t seen = last.load(); i < seen && !last.compare_exchange_weak(seen, i);) {
      }
    }
  };
  std::vector<std::jthread> pool;
  if (threads > 1) {
    pool.reserve(threads - 1);
    try {
      for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the ones that started, and this one, do the rest.
    }
  }
  work();
  pool.clear(); // joined before the verdicts leave
  return verdicts;
}

// For each manifest entry, the digest the state file records for its file, if any.
// Of several entries naming one file only the last has one: the file holds what the
// last of them installed, and the earlier ones are not planned for differing from it.
// Empty when nothing is recorded.
std::vector<const std::string*> recorded_digests(const Manifest& manifest,
                                                 const InstallState& state) {
  std::vector<const std::string*> recorded;
  if (state.files.empty())
    return recorded;
  recorded.resize(manifest.files.size(), nullptr);
  std::map<std::string, std::size_t, std::less<>> last;
  for (std::size_t i = 0; i < manifest.files.size(); ++i)
    if (!is_zip_extract(manifest.files[i]))
      last[installed_file_key(manifest.files[i].path)] = i;
  for (const auto& [key, index] : last)
    if (const auto found = state.files.find(key); found != state.files.end())
      recorded[index] = &found->second;
  return recorded;
}

} // namespace

Result<UpdateCheck> plan_updates(const fs::path& base_dir, const PatcherConfig& config,
                                 const Manifest& manifest, bool repair, const PauseFlag* pause) {
  const fs::path install_dir = resolve_install_dir(base_dir, config);
  if (verifies_manifest_signatures(config) && !(repair && config.allow_older_manifest))
    OSTRAVEL_TRY(check_not_older_than_installed(install_dir, manifest));
  UpdateCheck check;
  check.version = manifest.version;
  check.channel = manifest.channel;
  check.file_count = manifest.files.size();

  // The plan in manifest order, or the first error as a sequential check would meet it.
  // Read once: a check beside a running patch may see an older state, which plans more.
  const InstallState state = read_install_state(install_dir);
  std::vector<Verdict> verdicts =
      judge_all(install_dir, manifest.files, repair, recorded_digests(manifest, state), pause);
  if (is_paused(pause))
    return fail(paused_error());
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    Verdict& verdict = verdicts[i];
    if (verdict.error)
      return fail(std::move(*verdict.error));
    if (verdict.reason.empty())
      continue;
    const ManifestFile& file = manifest.files[i];
    check.updates.push_back(FileUpdate{.path = file.path,
                                       .display_name = entry_label(file),
                                       .size = file.size,
                                       .reason = std::move(verdict.reason),
                                       .needs_update = true,
                                       .is_package = is_zip_extract(file)});
    check.update_bytes = saturating_add(check.update_bytes, file.size);
  }
  check.update_count = check.updates.size();
  return check;
}

Result<std::string> sha256_file(const fs::path& path) {
  return hash_file(path, nullptr);
}

} // namespace ostravel
