#include "ostravel/extract.hpp"

#include "os/file.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/zip/zip_reader.hpp"
#include "text.hpp"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace ostravel {
namespace {

// Suffix of the temporary name an entry is written under before it is complete.
constexpr std::string_view kPartialSuffix = ".ostravel-part";

fs::path from_utf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Writes one entry to `name` in `folder` through a temporary file beside it, renamed
// over `name` only once the whole entry has been written and its CRC-32 and size
// checked, so that a failure never leaves a cut-off file under the target's name.
// The rename replaces a link at the target instead of writing through it.
Result<void> extract_file(zip::Reader& reader, const zip::Entry& entry, const os::Folder& folder,
                          const fs::path& name) {
  fs::path partial = name;
  partial += std::string(kPartialSuffix);
  // The archive's own permission bits when it was made on Unix, the usual ones otherwise.
  const std::uint32_t mode = entry.unix_permissions().value_or(os::kFileMode);
  auto file = folder.create_file(partial, mode);
  if (!file)
    return std::unexpected(std::move(file).error());
  auto written = reader.extract(
      entry, [&](std::span<const std::uint8_t> bytes) { return file->write(bytes); });
  // A partial file left by an earlier run keeps its old mode through the truncation.
  if (written)
    written = file->set_mode(mode);
  if (written)
    written = file->close();
  if (written) {
    auto renamed = folder.rename(partial, folder, name);
    if (renamed)
      return {};
    written = fail(Error("Cannot write " + display_path(folder.path() / name) + ": " +
                         renamed.error().message()));
  }
  (void)file->close();
  (void)folder.remove_file(partial);
  return written;
}

Result<void> write_marker(const os::Folder& install, const fs::path& marker,
                          const std::string& sha256) {
  auto folder = install.open_folder(marker.parent_path(), true);
  if (!folder)
    return fail(std::move(folder).error());
  auto file = folder->create_file(marker.filename(), os::kFileMode);
  if (!file)
    return std::unexpected(std::move(file).error());
  const std::string content = sha256 + "\n";
  OSTRAVEL_TRY(
      file->write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  return file->close();
}

} // namespace

Result<void> extract_package(const fs::path& archive, const fs::path& install_dir,
                             const ManifestFile& entry, const EventCallback& on_event) {
  if (text::is_blank(entry.extract_to))
    return fail("zip_extract entry missing extract_to: " + entry.path);
  OSTRAVEL_TRY(check_manifest_path(entry.extract_to));
  auto install = os::Folder::open_install(install_dir, true);
  if (!install)
    return fail(std::move(install).error());
  auto destination = install->open_folder(local_relative_path(entry.extract_to), true);
  if (!destination)
    return fail(std::move(destination).error());
  if (on_event)
    on_event(event::Status{"Extracting " + entry_label(entry) + "..."});

  auto reader = zip::Reader::open(archive);
  if (!reader)
    return std::unexpected(std::move(reader).error());
  std::optional<os::Folder> parent; // the folder of the last file entry
  fs::path parent_name;
  for (;;) {
    auto next = reader->next_entry();
    if (!next)
      return std::unexpected(std::move(next).error());
    const std::optional<zip::Entry>& found = *next;
    if (!found)
      break;
    const zip::Entry& item = *found;
    OSTRAVEL_TRY(reader->check_entry(item));
    const auto name = zip::enclosed_name(item.name);
    // A file needs a name; a folder entry may name the destination folder itself ("./").
    if (!name || (name->empty() && !item.is_folder()))
      return fail("Unsafe zip entry path");
    // The enclosed name has its ".." resolved already, so the folders can be walked.
    const fs::path target = from_utf8(*name);
    if (item.is_folder()) {
      auto folder = destination->open_folder(target, true);
      if (!folder)
        return fail(std::move(folder).error());
      continue;
    }
    if (!parent || target.parent_path() != parent_name) {
      auto folder = destination->open_folder(target.parent_path(), true);
      if (!folder)
        return fail(std::move(folder).error());
      parent = std::move(*folder);
      parent_name = target.parent_path();
    }
    OSTRAVEL_TRY(extract_file(*reader, item, *parent, target.filename()));
  }

  if (!text::is_blank(entry.install_marker)) {
    OSTRAVEL_TRY(check_manifest_path(entry.install_marker));
    OSTRAVEL_TRY(write_marker(*install, local_relative_path(entry.install_marker), entry.sha256));
  }
  return {};
}

} // namespace ostravel
