#include "ostravel/extract.hpp"

#include "base/text.hpp"
#include "fs/install_file_internal.hpp"
#include "os/file.hpp"
#include "ostravel/events.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/pause.hpp"
#include "ostravel/units.hpp"
#include "ostravel/zip/zip_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace ostravel {
namespace {

// Extracted files wait in the staging folder under these names until a batch of them
// is on the disk and renamed into place: no name of the archive or the manifest can
// meet them there.
constexpr std::string_view kExtractedSuffix = ".extract";
// How much a batch may hold before it is synced and installed.
constexpr std::size_t kBatchFiles = 512;
constexpr std::uint64_t kBatchBytes = 256ULL * 1024 * 1024;

fs::path from_utf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Extracted files on their way into the install folder. Each is written to a
// temporary file in the staging folder (owner-writable whatever the archive says,
// so that a leftover never blocks a later run), given its final mode, and started
// towards the disk; a batch is installed with one sync of the file system, then
// one rename per file over what was there. An installed file is thus the old one or
// the whole new one, even after a power cut.
class ExtractedFiles {
public:
  ExtractedFiles(const os::Folder& install, const os::Folder& staging)
      : m_install(install), m_staging(staging) {}
  ExtractedFiles(const ExtractedFiles&) = delete;
  ExtractedFiles& operator=(const ExtractedFiles&) = delete;
  // What was written and not installed is deleted.
  ~ExtractedFiles() {
    for (const Pending& file : m_pending)
      (void)m_staging.remove_file(file.temporary);
  }

  // Writes `entry` to a temporary file, to go to `name` below the destination
  // (`relative`, the destination's path below the install folder).
  [[nodiscard]] Result<void> write(zip::Reader& reader, const zip::Entry& entry,
                                   const fs::path& relative, const fs::path& name,
                                   const PauseFlag* pause) {
    fs::path temporary = text::decimal(m_pending.size()) + std::string(kExtractedSuffix);
    // A file left by a killed run may have any mode: it is removed, never truncated.
    OSTRAVEL_TRY(m_staging.remove_file(temporary));
    OSTRAVEL_TRY_ASSIGN(auto file, m_staging.create_file(temporary, os::kFileMode));
    auto written = reader.extract(entry, [&](std::span<const std::uint8_t> bytes) -> Result<void> {
      if (is_paused(pause))
        return fail(paused_error());
      return file.write(bytes);
    });
    // The archive's own permission bits when it was made on Unix, the usual ones
    // otherwise; given last, so that the temporary file stays writable until then.
    if (written)
      written = file.set_mode(entry.unix_permissions().value_or(os::kFileMode));
    if (written)
      written = file.defer_sync();
    if (written)
      written = file.close();
    if (!written) {
      (void)file.close();
      (void)m_staging.remove_file(temporary);
      return written;
    }
    m_pending.push_back({std::move(temporary), relative, name});
    m_bytes = saturating_add(m_bytes, entry.uncompressed_size);
    if (m_pending.size() >= kBatchFiles || m_bytes >= kBatchBytes)
      return install();
    return {};
  }

  // Installs what was written: one sync for the batch, then the renames in order.
  [[nodiscard]] Result<void> install() {
    if (m_pending.empty())
      return {};
    OSTRAVEL_TRY(m_staging.sync_file_system());
    std::optional<os::Folder> folder;
    fs::path folder_path;
    std::size_t done = 0;
    const auto failed = [&](Error error) {
      m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(done));
      return fail(std::move(error));
    };
    for (const Pending& file : m_pending) {
      if (!folder || folder_path != file.folder) {
        auto opened = m_install.open_folder(file.folder, true);
        if (!opened)
          return failed(std::move(opened).error());
        folder.emplace(std::move(*opened));
        folder_path = file.folder;
      }
      if (auto placed = rename_or_copy(m_staging, file.temporary, *folder, file.name); !placed)
        return failed(Error("Cannot write " + display_path(folder->path() / file.name) + ": " +
                            placed.error().message()));
      ++done;
    }
    m_pending.clear();
    m_bytes = 0;
    return {};
  }

private:
  struct Pending {
    fs::path temporary; // in the staging folder
    fs::path folder;    // below the install folder
    fs::path name;
  };

  const os::Folder& m_install;
  const os::Folder& m_staging;
  std::vector<Pending> m_pending;
  std::uint64_t m_bytes = 0;
};

// Writes the marker through a temporary file in the staging folder, synced and renamed
// into place once everything before it is on the disk.
Result<void> write_marker(const os::Folder& install, const os::Folder& staging,
                          const fs::path& marker, const std::string& sha256) {
  const fs::path temporary = std::string("marker") + std::string(kExtractedSuffix);
  OSTRAVEL_TRY(staging.remove_file(temporary));
  OSTRAVEL_TRY_ASSIGN(auto file, staging.create_file(temporary, os::kFileMode));
  OSTRAVEL_TRY(file.write(std::string_view(sha256 + "\n")));
  OSTRAVEL_TRY(file.sync());
  OSTRAVEL_TRY(file.close());
  // The extracted files' entries reach the disk before the marker says they are there.
  OSTRAVEL_TRY(staging.sync_file_system());
  OSTRAVEL_TRY_ASSIGN(const auto folder, install.open_folder(marker.parent_path(), true));
  OSTRAVEL_TRY(place_file(staging, temporary, folder, marker.filename()));
  return folder.sync();
}

Result<void> extract_entries(zip::Reader& reader, const ManifestFile& entry,
                             const os::Folder& destination, const fs::path& destination_path,
                             ExtractedFiles& files, const PauseFlag* pause) {
  for (;;) {
    if (is_paused(pause))
      return fail(paused_error());
    OSTRAVEL_TRY_ASSIGN(const auto next, reader.next_entry());
    if (!next)
      return {};
    const zip::Entry& item = *next;
    OSTRAVEL_TRY(reader.check_entry(item));
    const auto name = zip::enclosed_name(item.name);
    // A file needs a name; a folder entry may name the destination folder itself ("./").
    // Nothing may land where the launcher keeps its own files, or under a name that
    // Windows cannot hold.
    if (!name || (name->empty() && !item.is_folder()) ||
        is_reserved_path(entry.extract_to + "/" + *name) || has_name_windows_refuses(*name))
      return fail("Unsafe zip entry path");
    // The enclosed name has its ".." resolved already, so the folders can be walked.
    const fs::path target = from_utf8(*name);
    if (item.is_folder()) {
      OSTRAVEL_TRY(destination.open_folder(target, true));
      continue;
    }
    OSTRAVEL_TRY(files.write(reader, item, destination_path / target.parent_path(),
                             target.filename(), pause));
  }
}

} // namespace

Result<void> extract_package(const fs::path& archive, const fs::path& install_dir,
                             const ManifestFile& entry, const EventCallback& on_event,
                             const PauseFlag* pause) {
  if (text::is_blank(entry.extract_to))
    return fail("zip_extract entry missing extract_to: " + entry.path);
  OSTRAVEL_TRY(check_manifest_path(entry.extract_to));
  OSTRAVEL_TRY_ASSIGN(const auto install, os::Folder::open_install(install_dir, true));
  const fs::path destination_path = local_relative_path(entry.extract_to);
  OSTRAVEL_TRY_ASSIGN(const auto destination, install.open_folder(destination_path, true));
  if (on_event)
    on_event(event::Status{"Extracting " + entry_label(entry) + "..."});

  OSTRAVEL_TRY_ASSIGN(auto reader, zip::Reader::open(archive));
  const bool had_staging = install.info(kStagingFolderName).kind == os::EntryKind::folder;
  OSTRAVEL_TRY_ASSIGN(const auto staging, install.open_folder(kStagingFolderName, true));
  auto done = [&]() -> Result<void> {
    ExtractedFiles files(install, staging);
    auto extracted = extract_entries(reader, entry, destination, destination_path, files, pause);
    // What was extracted before a failure is installed all the same.
    auto installed = files.install();
    OSTRAVEL_TRY(extracted);
    OSTRAVEL_TRY(installed);
    if (!text::is_blank(entry.install_marker)) {
      OSTRAVEL_TRY(check_manifest_path(entry.install_marker));
      OSTRAVEL_TRY(
          write_marker(install, staging, local_relative_path(entry.install_marker), entry.sha256));
    }
    return {};
  }();
  // Outside a patch run nothing is left behind.
  if (!had_staging)
    (void)install.remove_empty_folder(kStagingFolderName);
  return done;
}

} // namespace ostravel
