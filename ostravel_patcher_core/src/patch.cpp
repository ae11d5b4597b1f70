#include "ostravel/patch.hpp"

#include "disk_sync.hpp"
#include "download/queue.hpp"
#include "install_file_internal.hpp"
#include "os/file.hpp"
#include "ostravel/check.hpp"
#include "ostravel/extract.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/http.hpp"
#include "ostravel/install_file.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/zip/zip_reader.hpp"
#include "text.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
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

Result<PatchSummary> run_patch(const fs::path& base_dir, const PatcherConfig& config,
                               const PauseFlag* pause, const EventCallback& on_event, bool repair,
                               const FreeSpaceProbe& free_space) {
  on_event(event::Status{"Downloading manifest..."});
  OSTRAVEL_TRY(check_pause(pause, on_event));

  // One run at a time owns the install folder, from before the manifest is fetched
  // (when the folder exists) to the end. The lock is that of the folder itself, so
  // it needs no file that could be deleted while held, and it ends when the
  // process does.
  const fs::path install = resolve_install_dir(base_dir, config);
  std::optional<os::Folder> install_folder;
  if (std::error_code ec; fs::is_directory(install, ec)) {
    auto locked = lock_install(install, false);
    if (!locked)
      return fail(std::move(locked).error());
    install_folder = std::move(*locked);
  }

  auto manifest = fetch_manifest(config, pause);
  if (!manifest)
    return fail(with_pause_events(std::move(manifest).error(), pause, on_event));
  on_event(event::Log{"Manifest loaded: version=" + manifest->version + " channel=" +
                      manifest->channel + " files=" + text::decimal(manifest->files.size())});

  if (!install_folder) {
    auto locked = lock_install(install, true);
    if (!locked)
      return fail(std::move(locked).error());
    install_folder = std::move(*locked);
  }
  const os::Folder& root = *install_folder;
  PatchSummary summary;
  summary.install_dir = display_path(install);
  summary.manifest_version = manifest->version;
  on_event(event::Log{"Install folder: " + summary.install_dir});

  InstallRecord record(root, install, *manifest, repair);
  auto plan = plan_updates(base_dir, config, *manifest, repair, pause);
  if (!plan)
    return fail(with_pause_events(std::move(plan).error(), pause, on_event));
  on_event(event::Log{"Updates needed: " + text::decimal(plan->update_count) + " file(s), " +
                      text::decimal(plan->update_bytes) + " byte(s)"});

  if (plan->update_count == 0) {
    auto deleted = cleanup(root, *manifest, config.delete_unknown_patch_files, on_event);
    if (!deleted)
      return fail(std::move(deleted).error());
    summary.deleted_files = *deleted;
    OSTRAVEL_TRY(record.complete(*plan));
    return summary;
  }

  std::map<std::string, const FileUpdate*> planned;
  for (const FileUpdate& update : plan->updates)
    planned.emplace(update.path, &update);

  const std::uint64_t needed = space_needed(*manifest, root, planned);
  OSTRAVEL_TRY(check_free_space(install, needed,
                                free_space ? free_space : FreeSpaceProbe([&root](const fs::path&) {
                                  return root.free_space();
                                })));

  auto client = build_http_client(config);
  if (!client)
    return fail(std::move(client).error());
  auto staging_folder = root.open_folder(kStagingFolderName, true);
  if (!staging_folder)
    return fail(std::move(staging_folder).error());
  const os::Folder& staging = *staging_folder;
  // The staged files are opened by path below the install folder's real path, so
  // that a link swapped into any folder on the way is refused, not followed.
  auto real_install = root.real_path();
  if (!real_install)
    return fail(Error::wrap("Cannot open folder " + display_path(install),
                            std::move(real_install).error()));
  const fs::path real_staging = *real_install / kStagingFolderName;

  RunCounters counters;
  counters.planned_bytes = plan->update_bytes;
  DownloadQueue downloads(
      *client, {.attempts = config.download_attempts, .parallel = config.max_parallel_downloads},
      counters, pause, on_event);
  std::uint64_t index = 0;
  // Separate for the downloads that start and the installs, which walk the build apart.
  RecentFolder started_target;
  RecentFolder install_target;
  const auto announce = [&](const ManifestFile& entry) {
    index = saturating_add(index, 1);
    on_event(event::FileStarted{index, plan->update_count, entry_label(entry), entry.size});
  };

  // The planned entries in manifest order, each with its download (none for a file
  // whose content is right and only its mode is wrong).
  std::vector<std::pair<const ManifestFile*, std::optional<std::size_t>>> work;
  const std::uint32_t side_by_side = std::max<std::uint32_t>(config.max_parallel_downloads, 1);
  std::uint32_t queued = 0;
  for (const ManifestFile& entry : manifest->files) {
    const auto update = planned.find(entry.path);
    if (update == planned.end())
      continue;
    if (update->second->reason == kModeChanged) {
      const auto digest = sha256_file(install / local_relative_path(entry.path));
      if (digest && digest_matches(*digest, entry.sha256)) {
        work.emplace_back(&entry, std::nullopt);
        continue;
      }
    }
    const fs::path staged = staged_path(fs::path(), entry);
    const auto prepare = [&, staged](const ManifestFile& started) -> Result<void> {
      announce(started);
      OSTRAVEL_TRY(started_target.open(root, local_relative_path(started.path).parent_path()));
      // The staged files are the run's own: a link, folder, FIFO or device in the way
      // (which a write would follow, or wait on for ever) is removed.
      if (const os::EntryKind kind = staging.info(staged).kind;
          kind != os::EntryKind::missing && kind != os::EntryKind::file)
        OSTRAVEL_TRY(staging.remove_tree(staged));
      return {};
    };
    work.emplace_back(&entry,
                      downloads.add(entry, file_download_url(manifest->base_url, entry.path),
                                    real_staging / staged, prepare));
    // Side by side, the first requests go out while the rest are queued.
    if (++queued == side_by_side && side_by_side > 1)
      OSTRAVEL_TRY(downloads.send());
  }

  // Proved entries wait here until their staged bytes are on the disk, then are
  // installed in manifest order. The disk is synced on a thread of its own, a whole
  // file system at a time: a sync per file would cost a build of thousands of small
  // files several times its download, and a sync on this thread would stall every
  // transfer. One at a time, each entry is installed before the next one starts.
  struct Proved {
    const ManifestFile* entry;
    bool downloaded;
    std::uint64_t ticket; // of the disk sync that covers its staged file
  };
  DiskSync disk(staging);
  std::deque<Proved> proved;
  // Installs the proved entries that are on the disk (all of them, after waiting for
  // the disk, with `wait`).
  const auto install_proved = [&](bool wait) -> Result<void> {
    if (wait && !proved.empty())
      OSTRAVEL_TRY(disk.wait(proved.back().ticket));
    while (!proved.empty()) {
      const auto [entry_ptr, from_download, ticket] = proved.front();
      if (from_download && !disk.done(ticket))
        return {};
      OSTRAVEL_TRY(disk.wait(ticket)); // its error, if the sync failed
      // What is not installed yet stays staged and proved for the next run.
      if (pause != nullptr && pause->is_requested())
        return fail(paused_error());
      const ManifestFile& entry = *entry_ptr;
      const fs::path local = local_relative_path(entry.path);
      OSTRAVEL_TRY_ASSIGN(const os::Folder* target_folder,
                          install_target.open(root, local.parent_path()));
      const fs::path target = local.filename();
      if (!from_download) {
        OSTRAVEL_TRY(target_folder->set_mode(target, mode_of(entry)));
      } else {
        const fs::path staged = staged_path(fs::path(), entry);
        OSTRAVEL_TRY(check_staged_size(staging, staged, entry));
        if (is_zip_extract(entry)) {
          OSTRAVEL_TRY(extract_package(real_staging / staged, install, entry, on_event, pause));
          if (entry.delete_after_extract)
            (void)staging.remove_file(staged);
          else
            OSTRAVEL_TRY(place_file(staging, staged, *target_folder, target));
        } else {
          // Staged files are made with the usual mode: only a program needs another.
          if (entry.executable)
            OSTRAVEL_TRY(staging.set_mode(staged, mode_of(entry)));
          OSTRAVEL_TRY(place_file(staging, staged, *target_folder, target));
        }
      }
      proved.pop_front();
      record.installed(entry);
      if (!from_download) // a download counts its entry when it is handed over
        counters.done_bytes = saturating_add(counters.done_bytes, entry.size);
      on_event(event::FileFinished{entry_label(entry)});
      summary.updated_files = saturating_add(summary.updated_files, 1);
    }
    return {};
  };
  // A run that stops early installs what it proved, and records what it installed.
  const auto stop = [&](Error error, bool add_pause_events) -> Result<PatchSummary> {
    if (auto installed = install_proved(true); !installed && !is_pause(installed.error()))
      error = std::move(installed).error();
    (void)record.incomplete();
    return fail(add_pause_events ? with_pause_events(std::move(error), pause, on_event)
                                 : std::move(error));
  };

  for (const auto& [entry_ptr, download] : work) {
    const ManifestFile& entry = *entry_ptr;
    if (auto paused = check_pause(pause, on_event); !paused)
      return stop(std::move(paused).error(), false);
    if (download) {
      for (;;) {
        // Entries proved earlier are installed as they reach the disk, while this one
        // is still on its way.
        auto arrived = downloads.wait_until(
            *download, proved.empty() ? std::chrono::steady_clock::time_point::max()
                                      : std::chrono::steady_clock::now() + kInstallPoll);
        if (!arrived)
          return stop(std::move(arrived).error(), false);
        if (auto installed = install_proved(false); !installed)
          return stop(std::move(installed).error(), true);
        if (*arrived)
          break;
      }
    } else {
      announce(entry);
    }
    proved.push_back({&entry, download.has_value(), download ? disk.request() : 0});
    if (auto installed = install_proved(side_by_side == 1); !installed)
      return stop(std::move(installed).error(), true);
  }
  if (auto installed = install_proved(true); !installed)
    return stop(std::move(installed).error(), true);

  auto deleted = cleanup(root, *manifest, config.delete_unknown_patch_files, on_event);
  if (!deleted)
    return stop(std::move(deleted).error(), false);
  summary.deleted_files = *deleted;
  summary.downloaded_bytes = counters.downloaded_bytes;

  (void)root.remove_tree(kStagingFolderName);
  OSTRAVEL_TRY(record.complete(*plan));
  return summary;
}

} // namespace ostravel
