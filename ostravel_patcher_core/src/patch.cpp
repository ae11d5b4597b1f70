#include "ostravel/patch.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ostravel/check.hpp"
#include "ostravel/extract.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/http.hpp"
#include "ostravel/paths.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace ostravel {

namespace {

[[nodiscard]] Result<void> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return fail(Error::from_system("Failed to create folder " + display_path(folder), ec));
  return {};
}

// A name beside `target` for the copy that is then renamed over it.
[[nodiscard]] fs::path copy_name_beside(const fs::path& target) {
  fs::path name = target;
  name.replace_filename("." + target.filename().string() + ".ostravel-copy");
  return name;
}

// The copy fallback of `move_into_place`: the target only ever holds the whole
// new file, because the copy is made under another name and renamed over it.
[[nodiscard]] Result<void> copy_into_place(const fs::path& source, const fs::path& target) {
  const fs::path copy = copy_name_beside(target);
  std::error_code ec;
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(copy, ignored);
    return fail(Error::from_system(
        "Failed to copy " + display_path(source) + " to " + display_path(target), ec));
  }
  fs::rename(copy, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(copy, ignored);
    return fail(Error::from_system(
        "Failed to copy " + display_path(source) + " to " + display_path(target), ec));
  }
  fs::remove(source, ec);
  if (ec)
    return fail(Error::from_system("Failed to delete " + display_path(source), ec));
  return {};
}

// The clean-up's name for a file: its path below `install`, normal components
// only, joined with "/".
[[nodiscard]] std::string relative_name(const fs::path& file, const fs::path& install) {
  auto it = file.begin();
  bool prefixed = true;
  for (const fs::path& part : install) {
    if (part.empty())
      continue; // the empty last component of a trailing separator
    if (it == file.end() || *it != part) {
      prefixed = false;
      break;
    }
    ++it;
  }
  if (!prefixed)
    it = file.begin();

  std::string name;
  for (; it != file.end(); ++it) {
    const fs::path& part = *it;
    if (part.empty() || part == "." || part == ".." || part.has_root_name() ||
        part.has_root_directory())
      continue;
    if (!name.empty())
      name += '/';
    name += display_path(part);
  }
  return name;
}

[[nodiscard]] bool is_old_patch_name(const std::string& name,
                                     const std::set<std::string, std::less<>>& known) {
  constexpr std::string_view kPrefix = "patches/";
  constexpr std::string_view kSuffix = ".pck";
  return name.size() > 7 && name.starts_with(kPrefix) && name.ends_with(kSuffix) &&
         !known.contains(name);
}

// Every regular file below `root`, symbolic links not followed, unreadable
// folders skipped. An explicit stack keeps deep trees off the call stack.
[[nodiscard]] std::vector<fs::path> regular_files_below(const fs::path& root) {
  std::vector<fs::path> files;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code status_ec;
      const fs::file_status status = it->symlink_status(status_ec);
      if (status_ec)
        continue;
      if (fs::is_directory(status))
        folders.push_back(it->path());
      else if (fs::is_regular_file(status))
        files.push_back(it->path());
    }
  }
  return files;
}

} // namespace

Result<void> move_into_place(const fs::path& source, const fs::path& target) {
  if (target.has_parent_path())
    OSTRAVEL_TRY(create_folders(target.parent_path()));

  std::error_code ec;
  (void)fs::symlink_status(target, ec);
  if (!ec) {
    // Removing first (rather than renaming over it) is what lets a file that
    // cannot be replaced fail here, before the staged file is touched.
    fs::remove(target, ec);
    if (ec)
      return fail(Error::wrap("Failed to replace old file: " + display_path(target),
                              Error::from_system(ec)));
  }

  fs::rename(source, target, ec);
  if (!ec)
    return {};
  return copy_into_place(source, target);
}

Result<std::uint64_t> cleanup_old_patches(const fs::path& install_dir, const Manifest& manifest,
                                          bool delete_unknown_patch_files,
                                          const EventCallback& on_event) {
  if (!delete_unknown_patch_files && !manifest.delete_unknown_patch_files)
    return 0;

  const fs::path patches = install_dir / "patches";
  std::error_code ec;
  (void)fs::status(patches, ec);
  if (ec)
    return 0;

  std::set<std::string, std::less<>> known;
  for (const ManifestFile& file : manifest.files)
    known.insert(manifest_path_key(file.path));

  std::uint64_t deleted = 0;
  for (const fs::path& file : regular_files_below(patches)) {
    std::string name = relative_name(file, install_dir);
    if (!is_old_patch_name(name, known))
      continue;
    fs::remove(file, ec);
    if (ec)
      return fail(Error::from_system("Failed to delete " + display_path(file), ec));
    on_event(event::Log{"Deleted old patch: " + name});
    deleted = saturating_add(deleted, 1);
  }
  return deleted;
}

Result<PatchSummary> run_patch(const fs::path& base_dir, const PatcherConfig& config,
                               const PauseFlag* pause, const EventCallback& on_event,
                               bool repair) {
  on_event(event::Status{"Downloading manifest..."});
  OSTRAVEL_TRY(check_pause(pause, on_event));

  auto manifest = fetch_manifest(config);
  if (!manifest)
    return fail(std::move(manifest).error());
  on_event(event::Log{"Manifest loaded: version=" + manifest->version + " channel=" +
                      manifest->channel + " files=" + text::decimal(manifest->files.size())});

  const fs::path install = resolve_install_dir(base_dir, config);
  OSTRAVEL_TRY(create_folders(install));
  PatchSummary summary;
  summary.install_dir = display_path(install);
  summary.manifest_version = manifest->version;
  on_event(event::Log{"Install folder: " + summary.install_dir});

  auto plan = plan_updates(base_dir, config, *manifest, repair);
  if (!plan)
    return fail(std::move(plan).error());
  on_event(event::Log{"Updates needed: " + text::decimal(plan->update_count) + " file(s), " +
                      text::decimal(plan->update_bytes) + " byte(s)"});

  if (plan->update_count == 0) {
    auto deleted =
        cleanup_old_patches(install, *manifest, config.delete_unknown_patch_files, on_event);
    if (!deleted)
      return fail(std::move(deleted).error());
    summary.deleted_files = *deleted;
    if (verifies_manifest_signatures(config))
      OSTRAVEL_TRY(record_installed_build(install, *manifest));
    return summary;
  }

  auto client = build_http_client(config);
  if (!client)
    return fail(std::move(client).error());
  const fs::path staging = install / kStagingFolderName;
  OSTRAVEL_TRY(create_folders(staging));

  std::set<std::string, std::less<>> planned;
  for (const FileUpdate& update : plan->updates)
    planned.insert(update.path);

  const std::uint32_t attempts = std::max<std::uint32_t>(config.download_attempts, 1);
  RunCounters counters;
  counters.planned_bytes = plan->update_bytes;
  std::uint64_t index = 0;
  for (const ManifestFile& entry : manifest->files) {
    if (!planned.contains(entry.path))
      continue;
    OSTRAVEL_TRY(check_pause(pause, on_event));

    const std::string label = entry_label(entry);
    index = saturating_add(index, 1);
    on_event(event::FileStarted{index, plan->update_count, label, entry.size});

    const std::string url = file_download_url(manifest->base_url, entry.path);
    const fs::path staged = staged_path(staging, entry.path);
    if (staged.has_parent_path())
      OSTRAVEL_TRY(create_folders(staged.parent_path()));
    OSTRAVEL_TRY(
        download_file(*client, entry, url, staged, attempts, counters, pause, on_event));

    const fs::path target = install / local_relative_path(entry.path);
    if (is_zip_extract(entry)) {
      OSTRAVEL_TRY(extract_package(staged, install, entry, on_event));
      if (entry.delete_after_extract) {
        std::error_code ignored;
        fs::remove(staged, ignored);
      } else {
        OSTRAVEL_TRY(move_into_place(staged, target));
      }
    } else {
      OSTRAVEL_TRY(move_into_place(staged, target));
    }

    counters.done_bytes = saturating_add(counters.done_bytes, entry.size);
    on_event(event::FileFinished{label});
    summary.updated_files = saturating_add(summary.updated_files, 1);
  }

  auto deleted =
      cleanup_old_patches(install, *manifest, config.delete_unknown_patch_files, on_event);
  if (!deleted)
    return fail(std::move(deleted).error());
  summary.deleted_files = *deleted;
  summary.downloaded_bytes = counters.downloaded_bytes;

  std::error_code ignored;
  fs::remove_all(staging, ignored);
  if (verifies_manifest_signatures(config))
    OSTRAVEL_TRY(record_installed_build(install, *manifest));
  return summary;
}

} // namespace ostravel
