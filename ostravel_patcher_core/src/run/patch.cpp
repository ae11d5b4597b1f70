#include "ostravel/patch.hpp"

#include "base/text.hpp"
#include "download/delta.hpp"
#include "download/queue.hpp"
#include "fs/disk_sync.hpp"
#include "fs/install_file_internal.hpp"
#include "os/file.hpp"
#include "ostravel/check.hpp"
#include "ostravel/extract.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/http.hpp"
#include "ostravel/install_file.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/units.hpp"
#include "ostravel/zip/zip_reader.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace ostravel {

namespace {

[[nodiscard]] std::uint32_t mode_of(const ManifestFile& entry) {
  return entry.executable ? os::kExecutableMode : os::kFileMode;
}

[[nodiscard]] bool is_old_patch_name(const std::string& name,
                                     const std::set<std::string, std::less<>>& known) {
  constexpr std::string_view kPrefix = "patches/";
  constexpr std::string_view kSuffix = ".pck";
  return name.size() > 7 && name.starts_with(kPrefix) && name.ends_with(kSuffix) &&
         !known.contains(name);
}

// Deletes the old patches below `folder` (named `name` for the clean-up, "patches/..."),
// entering no link and skipping folders it cannot open. An explicit stack keeps deep
// trees off the call stack.
[[nodiscard]] Result<std::uint64_t>
delete_old_patches(os::Folder patches, const std::set<std::string, std::less<>>& known,
                   const EventCallback& on_event) {
  std::uint64_t deleted = 0;
  std::vector<std::pair<os::Folder, std::string>> folders;
  folders.emplace_back(std::move(patches), "patches");
  while (!folders.empty()) {
    auto [folder, folder_name] = std::move(folders.back());
    folders.pop_back();
    auto entries = folder.list();
    if (!entries)
      continue;
    for (const auto& [entry, info] : *entries) {
      std::string name = folder_name + "/" + display_path(entry);
      if (info.kind == os::EntryKind::folder) {
        if (auto below = folder.open_folder(entry, false))
          folders.emplace_back(std::move(*below), std::move(name));
        continue;
      }
      if (info.kind != os::EntryKind::file || !is_old_patch_name(name, known))
        continue;
      OSTRAVEL_TRY(folder.remove_file(entry));
      on_event(event::Log{"Deleted old patch: " + name});
      deleted = saturating_add(deleted, 1);
    }
  }
  return deleted;
}

[[nodiscard]] Result<std::uint64_t> cleanup(const os::Folder& install, const Manifest& manifest,
                                            bool delete_unknown_patch_files,
                                            const EventCallback& on_event) {
  if (!delete_unknown_patch_files && !manifest.delete_unknown_patch_files)
    return 0;
  // A "patches" that is a link is refused, never entered.
  OSTRAVEL_TRY_ASSIGN(auto patches, install.find_folder("patches"));
  if (!patches)
    return 0;
  std::set<std::string, std::less<>> known;
  for (const ManifestFile& file : manifest.files)
    known.insert(manifest_path_key(file.path));
  return delete_old_patches(std::move(*patches), known, on_event);
}

// "Not enough free space" unless `needed` bytes fit.
[[nodiscard]] Result<void> check_free_space(const fs::path& install, std::uint64_t needed,
                                            const FreeSpaceProbe& probe) {
  auto free = probe(install);
  if (!free)
    return fail(std::move(free).error());
  if (needed > *free)
    return fail(Error(ErrorKind::disk_full, "Not enough free space in " + display_path(install) +
                                                ": need " + format_size(needed) + ", have " +
                                                format_size(*free)));
  return {};
}

// The folder `relative` below `parent`, if it is there and can be opened.
[[nodiscard]] std::optional<os::Folder> folder_if_there(const os::Folder& parent,
                                                        const fs::path& relative) {
  auto found = parent.find_folder(relative);
  if (!found)
    return std::nullopt;
  return std::move(*found);
}

// What the planned entries still need on disk: the bytes not yet staged, and for a
// package what its entries take once extracted (read from a complete staged
// archive's central directory, else estimated by the archive's size). An entry
// whose only fault is its mode needs nothing.
[[nodiscard]] std::uint64_t space_needed(const Manifest& manifest, const os::Folder& install,
                                         const std::map<std::string, const FileUpdate*>& planned) {
  std::uint64_t needed = 0;
  const std::optional<os::Folder> staging = folder_if_there(install, kStagingFolderName);
  for (const ManifestFile& entry : manifest.files) {
    const auto update = planned.find(entry.path);
    if (update == planned.end() || update->second->reason == kModeChanged)
      continue;
    std::uint64_t present = 0;
    const fs::path staged = staged_path(fs::path(), entry);
    if (staging) {
      const os::EntryInfo info = staging->info(staged);
      if (info.kind == os::EntryKind::file && info.size <= entry.size)
        present = info.size;
    }
    needed = saturating_add(needed, entry.size - present);
    if (!is_zip_extract(entry))
      continue;
    std::uint64_t extracted = entry.size;
    if (staging && entry.size != 0 && present == entry.size) {
      if (auto reader = zip::Reader::open(staging->path() / staged)) {
        extracted = 0;
        for (auto item = reader->next_entry(); item; item = reader->next_entry()) {
          const std::optional<zip::Entry>& next = *item;
          if (!next)
            break;
          extracted = saturating_add(extracted, next->uncompressed_size);
        }
      }
    }
    needed = saturating_add(needed, extracted);
  }
  return needed;
}

// The folder of the last file a run handled, kept open for the next one: the files of
// a build come folder by folder, and opening a folder walks every component of its path.
class RecentFolder {
public:
  // `relative` below `base`, created when missing.
  [[nodiscard]] Result<const os::Folder*> open(const os::Folder& base, const fs::path& relative) {
    if (!m_folder || m_relative != relative) {
      m_folder.reset();
      OSTRAVEL_TRY_ASSIGN(auto folder, base.open_folder(relative, true));
      m_folder.emplace(std::move(folder));
      m_relative = relative;
    }
    return &*m_folder;
  }

private:
  fs::path m_relative;
  std::optional<os::Folder> m_folder;
};

[[nodiscard]] Result<os::Folder> lock_install(const fs::path& install, bool create) {
  auto folder = os::Folder::open_install(install, create);
  if (!folder)
    return fail(std::move(folder).error());
  auto locked = folder->try_lock();
  if (!locked)
    return fail(std::move(locked).error());
  if (!*locked)
    return fail(Error(ErrorKind::busy, "Another patch is running in this install folder"));
  return std::move(*folder);
}

// How often the run looks whether proved entries have reached the disk while it waits
// for the next one.
constexpr auto kInstallPoll = std::chrono::milliseconds(20);

// How many older copies are cut into chunks ahead of the delta that runs: each holds its
// chunks in memory (about 5 MiB for a 2 GiB file) until its turn.
constexpr std::size_t kChunkedAhead = 3;

// A pause met where no events were sent (planning, extraction) gets the events of
// `check_pause`; any other error stays as it is.
[[nodiscard]] Error with_pause_events(Error error, const PauseFlag* pause,
                                      const EventCallback& on_event) {
  if (!is_pause(error))
    return error;
  auto paused = check_pause(pause, on_event);
  return paused ? std::move(error) : std::move(paused).error();
}

[[nodiscard]] std::string lower_case(std::string text) {
  for (char& c : text)
    c = text::to_lower_ascii(c);
  return text;
}

// The staged file is whole, as its digest was proved for: nothing changed its length
// since.
[[nodiscard]] Result<void> check_staged_size(const os::Folder& staging, const fs::path& staged,
                                             const ManifestFile& entry) {
  const os::EntryInfo info = staging.info(staged);
  if (info.kind != os::EntryKind::file || (entry.size != 0 && info.size != entry.size))
    return fail("Staged file " + display_path(staging.path() / staged) + " of " + entry.path +
                " is not the one downloaded");
  return {};
}

// What the state file records of the install folder, kept by a run: the digest of
// each file it installs or, in a repair, proves. Written when the run ends, however it
// ends, once the installed files' names are on the disk, so that a record never names
// content that a power cut could still take back.
class InstallRecord {
public:
  InstallRecord(const os::Folder& root, fs::path install, const Manifest& manifest, bool repair)
      : m_root(root), m_install(std::move(install)), m_manifest(manifest), m_repair(repair),
        m_before(read_install_state(m_install)) {}

  void installed(const ManifestFile& entry) {
    m_installed[installed_file_key(entry.path)] = lower_case(entry.sha256);
  }

  // After a successful run: the build is installed, and every file of the manifest is
  // recorded that this run installed, a repair proved, or an earlier run recorded.
  [[nodiscard]] Result<void> complete(const UpdateCheck& plan) {
    std::set<std::string, std::less<>> planned;
    for (const FileUpdate& update : plan.updates)
      planned.insert(update.path);
    InstallState state;
    state.generated_at_utc = m_manifest.generated_at_utc;
    for (const ManifestFile& entry : m_manifest.files) {
      std::string key = installed_file_key(entry.path);
      if (const auto found = m_installed.find(key); found != m_installed.end())
        state.files[key] = found->second;
      else if (m_repair && !is_zip_extract(entry) && !planned.contains(entry.path))
        state.files[key] = lower_case(entry.sha256);
      else if (const auto old = m_before.files.find(key); old != m_before.files.end())
        state.files[key] = old->second;
    }
    return write(state);
  }

  // After a run that stopped early: what it installed is added to the records.
  [[nodiscard]] Result<void> incomplete() {
    if (m_installed.empty())
      return {};
    InstallState state = m_before;
    for (const auto& [key, digest] : m_installed)
      state.files[key] = digest;
    return write(state);
  }

private:
  [[nodiscard]] Result<void> write(const InstallState& state) {
    if (state.generated_at_utc == m_before.generated_at_utc && state.files == m_before.files)
      return {};
    OSTRAVEL_TRY(m_root.sync_file_system());
    return write_install_state(m_install, state);
  }

  const os::Folder& m_root;
  const fs::path m_install;
  const Manifest& m_manifest;
  const bool m_repair;
  const InstallState m_before;
  std::map<std::string, std::string, std::less<>> m_installed;
};

} // namespace

Result<std::uint64_t> cleanup_old_patches(const fs::path& install_dir, const Manifest& manifest,
                                          bool delete_unknown_patch_files,
                                          const EventCallback& on_event) {
  std::error_code ec;
  if (!fs::is_directory(install_dir, ec))
    return 0;
  auto install = os::Folder::open_install(install_dir, false);
  if (!install)
    return fail(std::move(install).error());
  return cleanup(*install, manifest, delete_unknown_patch_files, on_event);
}

Result<PatchSummary> run_patch(const fs::path& base_dir, const PatcherConfig& config,
                               const PauseFlag* pause, const EventCallback& on_event, bool repair) {
  return run_patch(base_dir, config, pause, on_event, repair, {});
}

namespace {

// One patch or repair run, phase by phase: lock and fetch, plan, space, queue the
// downloads, install in manifest order, finish. Each phase's failure ends the run; once
// downloads are under way a run that stops early first installs what it proved.
class PatchRun {
public:
  PatchRun(const fs::path& base_dir, const PatcherConfig& config, const PauseFlag* pause,
           const EventCallback& on_event, bool repair, const FreeSpaceProbe& free_space)
      : m_base_dir(base_dir), m_config(config), m_pause(pause), m_on_event(on_event),
        m_repair(repair), m_free_space(free_space),
        m_install(resolve_install_dir(base_dir, config)) {}

  [[nodiscard]] Result<PatchSummary> run() {
    OSTRAVEL_TRY(lock_and_fetch());
    OSTRAVEL_TRY(plan());
    if (m_plan->update_count == 0)
      return finish_without_updates();
    OSTRAVEL_TRY(reserve_space());
    OSTRAVEL_TRY(open_staging());
    OSTRAVEL_TRY(delta_downloads());
    OSTRAVEL_TRY(queue_downloads());
    if (auto installed = install_in_order(); !installed)
      return stop(std::move(installed).error());
    return finish();
  }

private:
  // Proved entries wait until their staged bytes are on the disk, then are installed in
  // manifest order.
  struct Proved {
    const ManifestFile* entry;
    bool downloaded;
    std::uint64_t ticket; // of the disk sync that covers its staged file
  };
  // An error of the install phase, and whether it still needs the pause events.
  struct Stop {
    Error error;
    bool add_pause_events;
  };

  [[nodiscard]] Result<void> lock_and_fetch();
  [[nodiscard]] Result<void> plan();
  [[nodiscard]] Result<PatchSummary> finish_without_updates();
  [[nodiscard]] Result<void> reserve_space();
  [[nodiscard]] Result<void> open_staging();
  [[nodiscard]] Result<void> delta_downloads();
  [[nodiscard]] Result<void> delta_download(const ManifestFile& entry, const fs::path& local,
                                            const ChunkIndex* local_chunks);
  [[nodiscard]] Result<download::DeltaResult> delta_attempt(const std::string& label,
                                                            const download::DeltaRequest& request);
  [[nodiscard]] Result<void> queue_downloads();
  [[nodiscard]] bool on_disk_intact(const ManifestFile& entry, const FileUpdate& update) const;
  [[nodiscard]] Result<void> prepare_start(const ManifestFile& entry, const fs::path& staged);
  [[nodiscard]] std::expected<void, Stop> install_in_order();
  [[nodiscard]] Result<void> install_proved(bool wait);
  [[nodiscard]] Result<void> install(const ManifestFile& entry, bool downloaded);
  [[nodiscard]] Result<PatchSummary> stop(Stop stop);
  [[nodiscard]] Result<PatchSummary> finish();
  void announce(const ManifestFile& entry);

  const fs::path& m_base_dir;
  const PatcherConfig& m_config;
  const PauseFlag* m_pause;
  const EventCallback& m_on_event;
  const bool m_repair;
  const FreeSpaceProbe& m_free_space;
  const fs::path m_install;

  // Each made by the phase that needs it first, for the phases after it.
  std::unique_ptr<os::Folder> m_root;
  std::unique_ptr<Manifest> m_manifest;
  std::unique_ptr<InstallRecord> m_record;
  std::unique_ptr<UpdateCheck> m_plan;
  std::map<std::string, const FileUpdate*> m_planned;
  PatchSummary m_summary;
  std::unique_ptr<HttpClient> m_client;
  std::unique_ptr<os::Folder> m_staging;
  fs::path m_real_staging;
  std::vector<std::string> m_sources;   // base_url, then the mirrors
  std::set<std::string> m_delta_staged; // entries a delta download staged and proved
  std::size_t m_delta_source = 0;       // the server deltas ask: the first one reached
  bool m_deltas_off = false;            // no server could be reached
  RunCounters m_counters;
  std::unique_ptr<DownloadQueue> m_downloads;
  std::unique_ptr<DiskSync> m_disk;
  std::uint64_t m_index = 0;
  // Separate for the downloads that start and the installs, which walk the build apart.
  RecentFolder m_started_target;
  RecentFolder m_install_target;
  // The planned entries in manifest order, each with its download (none for a file whose
  // content is right and only its mode is wrong).
  std::vector<std::pair<const ManifestFile*, std::optional<std::size_t>>> m_work;
  std::deque<Proved> m_proved;
};

// One run at a time owns the install folder, from before the manifest is fetched (when
// the folder exists) to the end. The lock is that of the folder itself, so it needs no
// file that could be deleted while held, and it ends when the process does.
Result<void> PatchRun::lock_and_fetch() {
  m_on_event(event::Status{"Downloading manifest..."});
  OSTRAVEL_TRY(check_pause(m_pause, m_on_event));
  if (std::error_code ec; fs::is_directory(m_install, ec)) {
    OSTRAVEL_TRY_ASSIGN(auto root, lock_install(m_install, false));
    m_root = std::make_unique<os::Folder>(std::move(root));
  }
  auto manifest = fetch_manifest(m_config, m_pause);
  if (!manifest)
    return fail(with_pause_events(std::move(manifest).error(), m_pause, m_on_event));
  m_manifest = std::make_unique<Manifest>(std::move(*manifest));
  m_on_event(event::Log{"Manifest loaded: version=" + m_manifest->version + " channel=" +
                        m_manifest->channel + " files=" + text::decimal(m_manifest->files.size())});
  if (!m_root) {
    OSTRAVEL_TRY_ASSIGN(auto root, lock_install(m_install, true));
    m_root = std::make_unique<os::Folder>(std::move(root));
  }
  m_summary.install_dir = display_path(m_install);
  m_summary.manifest_version = m_manifest->version;
  m_on_event(event::Log{"Install folder: " + m_summary.install_dir});
  return {};
}

Result<void> PatchRun::plan() {
  m_record = std::make_unique<InstallRecord>(*m_root, m_install, *m_manifest, m_repair);
  auto plan = plan_updates(m_base_dir, m_config, *m_manifest, m_repair, m_pause);
  if (!plan)
    return fail(with_pause_events(std::move(plan).error(), m_pause, m_on_event));
  m_plan = std::make_unique<UpdateCheck>(std::move(*plan));
  m_on_event(event::Log{"Updates needed: " + text::decimal(m_plan->update_count) + " file(s), " +
                        text::decimal(m_plan->update_bytes) + " byte(s)"});
  for (const FileUpdate& update : m_plan->updates)
    m_planned.emplace(update.path, &update);
  return {};
}

Result<PatchSummary> PatchRun::finish_without_updates() {
  OSTRAVEL_TRY_ASSIGN(
      m_summary.deleted_files,
      cleanup(*m_root, *m_manifest, m_config.delete_unknown_patch_files, m_on_event));
  OSTRAVEL_TRY(m_record->complete(*m_plan));
  return m_summary;
}

Result<void> PatchRun::reserve_space() {
  const os::Folder& root = *m_root;
  const std::uint64_t needed = space_needed(*m_manifest, root, m_planned);
  return check_free_space(m_install, needed,
                          m_free_space ? m_free_space : FreeSpaceProbe([&root](const fs::path&) {
                            return root.free_space();
                          }));
}

Result<void> PatchRun::open_staging() {
  OSTRAVEL_TRY_ASSIGN(auto client, build_http_client(m_config));
  m_client = std::make_unique<HttpClient>(std::move(client));
  OSTRAVEL_TRY_ASSIGN(auto staging, m_root->open_folder(kStagingFolderName, true));
  m_staging = std::make_unique<os::Folder>(std::move(staging));
  // The staged files are opened by path below the install folder's real path, so that a
  // link swapped into any folder on the way is refused, not followed.
  auto real_install = m_root->real_path();
  if (!real_install)
    return fail(Error::wrap("Cannot open folder " + display_path(m_install),
                            std::move(real_install).error()));
  m_real_staging = *real_install / kStagingFolderName;
  m_sources = download_sources(*m_manifest);
  m_counters.planned_bytes = m_plan->update_bytes;
  m_downloads = std::make_unique<DownloadQueue>(
      *m_client,
      DownloadLimits{.attempts = m_config.download_attempts,
                     .parallel = m_config.max_parallel_downloads,
                     .sources = static_cast<std::uint32_t>(m_sources.size())},
      m_counters, m_pause, m_on_event);
  // The disk is synced on a thread of its own, a whole file system at a time: a sync per
  // file would cost a build of thousands of small files several times its download, and
  // a sync on this thread would stall every transfer.
  m_disk = std::make_unique<DiskSync>(*m_staging);
  return {};
}

void PatchRun::announce(const ManifestFile& entry) {
  m_index = saturating_add(m_index, 1);
  m_on_event(event::FileStarted{m_index, m_plan->update_count, entry_label(entry), entry.size});
}

// An entry with a chunk index whose older copy (or a damaged one) is on the disk gets its
// new content put together from the copy's chunks and ranges of the published file, before
// the queue starts; the queue then proves the staged file. Whatever goes wrong falls back
// to the whole-file download, which resumes what the delta staged. The older copies are
// cut into chunks a few files ahead, on threads of their own, while the deltas before them
// fetch and write.
Result<void> PatchRun::delta_downloads() {
  std::vector<std::pair<const ManifestFile*, fs::path>> deltas;
  for (const ManifestFile& entry : m_manifest->files) {
    const auto update = m_planned.find(entry.path);
    if (entry.chunk_index.empty() || is_zip_extract(entry) || update == m_planned.end() ||
        update->second->reason == kModeChanged)
      continue;
    const fs::path relative = local_relative_path(entry.path);
    if (m_root->info(relative).kind == os::EntryKind::file) // a link is never read
      deltas.emplace_back(&entry, m_install / relative);
  }
  std::atomic<bool> done{false}; // the cuts still running ahead are not needed
  const auto stop = [this, &done] { return done.load() || is_paused(m_pause); };
  std::deque<std::future<Result<ChunkIndex>>> ahead; // joined before `done` goes
  const auto finish = [&done, &ahead] {
    done.store(true);
    ahead.clear();
  };
  for (std::size_t next = 0; next < deltas.size(); ++next) {
    while (ahead.size() < kChunkedAhead && next + ahead.size() < deltas.size())
      ahead.push_back(std::async(std::launch::async, download::chunk_older_copy,
                                 deltas[next + ahead.size()].second, kDefaultChunkParameters,
                                 std::function<bool()>(stop)));
    const Result<ChunkIndex> local = ahead.front().get();
    ahead.pop_front();
    const auto& [entry, path] = deltas[next];
    if (auto delta = delta_download(*entry, path, local ? &*local : nullptr); !delta) {
      finish();
      return delta;
    }
    if (m_deltas_off)
      break;
  }
  finish();
  return {};
}

Result<void> PatchRun::delta_download(const ManifestFile& entry, const fs::path& local,
                                      const ChunkIndex* local_chunks) {
  const fs::path staged = staged_path(fs::path(), entry);
  if (const auto kind = m_staging->info(staged).kind;
      kind != os::EntryKind::missing && kind != os::EntryKind::file)
    return {}; // the queue clears it
  const std::string label = entry_label(entry);
  m_on_event(event::Log{"Fetching the changed chunks of " + label});
  // The entry counts at its whole size until an attempt tells what it fetches.
  m_counters.planned_bytes -= entry.size;
  for (;;) {
    const std::string& source = m_sources[m_delta_source];
    const download::DeltaRequest request{
        .entry = entry,
        .file_url = file_download_url(source, entry.path),
        .index_url = file_download_url(source, entry.chunk_index),
        .blocks_url = entry.chunk_blocks.empty() ? std::string()
                                                 : file_download_url(source, entry.chunk_blocks),
        .local = local,
        .staged = m_real_staging / staged,
        .local_chunks = local_chunks,
    };
    auto delta = delta_attempt(label, request);
    if (delta) {
      m_delta_staged.insert(entry.path);
      m_summary.reused_bytes = saturating_add(m_summary.reused_bytes, delta->reused_bytes);
      m_on_event(event::Log{label + ": " + format_size(delta->reused_bytes) +
                            " reused from the copy on disk, " + format_size(delta->fetched_bytes) +
                            " downloaded"});
      return {};
    }
    if (is_pause(delta.error())) {
      m_counters.planned_bytes += entry.size;
      OSTRAVEL_TRY(check_pause(m_pause, m_on_event));
      return fail(std::move(delta).error());
    }
    // A server that cannot be reached is not asked again for the others: the deltas go to
    // the next server, which continues what the delta staged.
    const Error* cause = delta.error().cause();
    const bool unreachable = cause != nullptr && cause->kind() == ErrorKind::network;
    if (unreachable && m_delta_source + 1 < m_sources.size()) {
      ++m_delta_source;
      m_on_event(event::Log{"Fetching the changed chunks of " + label +
                            " from the next server: " + delta.error().chain()});
      continue;
    }
    m_counters.planned_bytes += entry.size;
    m_on_event(event::Log{"Downloading the whole of " + label + ": " + delta.error().chain()});
    if (unreachable) {
      m_deltas_off = true;
      m_on_event(event::Log{"No more delta downloads in this run: no server could be reached"});
    }
    return {};
  }
}

// One delta of `request`. Progress counts the bytes that travel: what the attempt fetches
// joins the run's total and its done bytes, whether it succeeds or not.
Result<download::DeltaResult> PatchRun::delta_attempt(const std::string& label,
                                                      const download::DeltaRequest& request) {
  std::uint64_t share = 0;
  std::uint64_t fetched = 0;
  const auto progress = [&](std::uint64_t so_far, std::uint64_t to_fetch) {
    m_counters.planned_bytes = m_counters.planned_bytes - share + to_fetch;
    share = to_fetch;
    fetched = so_far;
    m_on_event(event::DownloadProgress{label, so_far, to_fetch,
                                       saturating_add(m_counters.done_bytes, so_far),
                                       m_counters.planned_bytes});
  };
  auto delta = download::delta_download(*m_client, request, m_pause, progress);
  if (delta)
    fetched = delta->fetched_bytes;
  m_counters.planned_bytes = m_counters.planned_bytes - share + fetched;
  m_counters.done_bytes = saturating_add(m_counters.done_bytes, fetched);
  m_counters.downloaded_bytes = saturating_add(m_counters.downloaded_bytes, fetched);
  return delta;
}

Result<void> PatchRun::queue_downloads() {
  const std::uint32_t side_by_side = std::max<std::uint32_t>(m_config.max_parallel_downloads, 1);
  std::uint32_t queued = 0;
  for (const ManifestFile& entry : m_manifest->files) {
    const auto update = m_planned.find(entry.path);
    if (update == m_planned.end())
      continue;
    if (on_disk_intact(entry, *update->second)) {
      m_work.emplace_back(&entry, std::nullopt);
      continue;
    }
    const fs::path staged = staged_path(fs::path(), entry);
    std::vector<std::string> urls;
    urls.reserve(m_sources.size());
    for (const std::string& source : m_sources)
      urls.push_back(file_download_url(source, entry.path));
    const auto prepare = [this, staged](const ManifestFile& started) {
      return prepare_start(started, staged);
    };
    const std::size_t id =
        m_downloads->add(entry, std::move(urls), m_real_staging / staged, prepare);
    if (m_delta_staged.contains(entry.path))
      m_downloads->already_proved(id);
    m_work.emplace_back(&entry, id);
    // Side by side, the first requests go out while the rest are queued.
    if (++queued == side_by_side && side_by_side > 1)
      OSTRAVEL_TRY(m_downloads->send());
  }
  return {};
}

// True when the entry needs no download: a file whose content is right and only its mode
// is wrong, or a package whose archive is on the disk with the manifest's digest (a repair
// re-extracts it from there).
bool PatchRun::on_disk_intact(const ManifestFile& entry, const FileUpdate& update) const {
  const bool package = is_zip_extract(entry);
  if (!package && update.reason != kModeChanged)
    return false;
  const fs::path local = m_install / local_relative_path(entry.path);
  std::error_code ec;
  if (package && (entry.size == 0 || fs::file_size(local, ec) != entry.size || ec))
    return false;
  const auto digest = sha256_file(local);
  if (!digest || !digest_matches(*digest, entry.sha256))
    return false;
  if (package)
    m_on_event(event::Log{"Extracting " + entry_label(entry) + " from the archive on disk"});
  return true;
}

Result<void> PatchRun::prepare_start(const ManifestFile& entry, const fs::path& staged) {
  announce(entry);
  OSTRAVEL_TRY(m_started_target.open(*m_root, local_relative_path(entry.path).parent_path()));
  // The staged files are the run's own: a link, folder, FIFO or device in the way (which a
  // write would follow, or wait on for ever) is removed.
  if (const os::EntryKind kind = m_staging->info(staged).kind;
      kind != os::EntryKind::missing && kind != os::EntryKind::file)
    OSTRAVEL_TRY(m_staging->remove_tree(staged));
  return {};
}

// Waits for each entry in manifest order, installing the ones proved earlier as they
// reach the disk while it is on its way. One at a time, each entry is installed before
// the next one starts.
std::expected<void, PatchRun::Stop> PatchRun::install_in_order() {
  const bool one_at_a_time = m_config.max_parallel_downloads <= 1;
  for (const auto& [entry, download] : m_work) {
    if (auto paused = check_pause(m_pause, m_on_event); !paused)
      return std::unexpected(Stop{std::move(paused).error(), false});
    if (!download) {
      announce(*entry);
    } else {
      for (;;) {
        auto arrived = m_downloads->wait_until(
            *download, m_proved.empty() ? std::chrono::steady_clock::time_point::max()
                                        : std::chrono::steady_clock::now() + kInstallPoll);
        if (!arrived)
          return std::unexpected(Stop{std::move(arrived).error(), false});
        if (auto installed = install_proved(false); !installed)
          return std::unexpected(Stop{std::move(installed).error(), true});
        if (*arrived)
          break;
      }
    }
    m_proved.push_back({entry, download.has_value(), download ? m_disk->request() : 0});
    if (auto installed = install_proved(one_at_a_time); !installed)
      return std::unexpected(Stop{std::move(installed).error(), true});
  }
  if (auto installed = install_proved(true); !installed)
    return std::unexpected(Stop{std::move(installed).error(), true});
  // Done means installed: a proved entry left over is a failure, never a success.
  if (!m_proved.empty())
    return std::unexpected(
        Stop{Error("Failed to install " + m_proved.front().entry->path + ": still staged"), false});
  return {};
}

// Installs the proved entries that are on the disk (all of them, after waiting for the
// disk, with `wait`).
Result<void> PatchRun::install_proved(bool wait) {
  while (!m_proved.empty()) {
    const auto [entry, downloaded, ticket] = m_proved.front();
    // An entry that needed no download has no ticket of its own: each download waits for
    // its own sync.
    if (downloaded && !wait && !m_disk->done(ticket))
      return {};
    OSTRAVEL_TRY(m_disk->wait(ticket)); // its error, if the sync failed
    // What is not installed yet stays staged and proved for the next run.
    if (is_paused(m_pause))
      return fail(paused_error());
    OSTRAVEL_TRY(install(*entry, downloaded));
    m_proved.pop_front();
    m_record->installed(*entry);
    if (!downloaded) // a download counts its entry when it is handed over
      m_counters.done_bytes = saturating_add(m_counters.done_bytes, entry->size);
    m_on_event(event::FileFinished{entry_label(*entry)});
    m_summary.updated_files = saturating_add(m_summary.updated_files, 1);
  }
  return {};
}

Result<void> PatchRun::install(const ManifestFile& entry, bool downloaded) {
  const fs::path local = local_relative_path(entry.path);
  OSTRAVEL_TRY_ASSIGN(const os::Folder* target_folder,
                      m_install_target.open(*m_root, local.parent_path()));
  const fs::path target = local.filename();
  if (!downloaded && !is_zip_extract(entry))
    return target_folder->set_mode(target, mode_of(entry));
  if (!downloaded) {
    OSTRAVEL_TRY(extract_package(m_install / local, m_install, entry, m_on_event, m_pause));
    return entry.delete_after_extract ? target_folder->remove_file(target) : Result<void>{};
  }
  const os::Folder& staging = *m_staging;
  const fs::path staged = staged_path(fs::path(), entry);
  OSTRAVEL_TRY(check_staged_size(staging, staged, entry));
  if (is_zip_extract(entry)) {
    OSTRAVEL_TRY(extract_package(m_real_staging / staged, m_install, entry, m_on_event, m_pause));
    if (!entry.delete_after_extract)
      return place_file(staging, staged, *target_folder, target);
    (void)staging.remove_file(staged);
    return {};
  }
  // Staged files are made with the usual mode: only a program needs another.
  if (entry.executable)
    OSTRAVEL_TRY(staging.set_mode(staged, mode_of(entry)));
  return place_file(staging, staged, *target_folder, target);
}

// A run that stops early installs what it proved, and records what it installed.
Result<PatchSummary> PatchRun::stop(Stop stop) {
  if (auto installed = install_proved(true); !installed && !is_pause(installed.error()))
    stop.error = std::move(installed).error();
  (void)m_record->incomplete();
  return fail(stop.add_pause_events ? with_pause_events(std::move(stop.error), m_pause, m_on_event)
                                    : std::move(stop.error));
}

Result<PatchSummary> PatchRun::finish() {
  auto deleted = cleanup(*m_root, *m_manifest, m_config.delete_unknown_patch_files, m_on_event);
  if (!deleted)
    return stop({std::move(deleted).error(), false});
  m_summary.deleted_files = *deleted;
  m_summary.downloaded_bytes = m_counters.downloaded_bytes;
  (void)m_root->remove_tree(kStagingFolderName);
  OSTRAVEL_TRY(m_record->complete(*m_plan));
  return m_summary;
}

} // namespace

Result<PatchSummary> run_patch(const fs::path& base_dir, const PatcherConfig& config,
                               const PauseFlag* pause, const EventCallback& on_event, bool repair,
                               const FreeSpaceProbe& free_space) {
  return PatchRun(base_dir, config, pause, on_event, repair, free_space).run();
}

} // namespace ostravel
