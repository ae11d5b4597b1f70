#include "ostravel/extract.hpp"

#include <string>
#include <system_error>

#include "ostravel/paths.hpp"
#include "ostravel/zip/zip_reader.hpp"
#include "output_file.hpp"
#include "text.hpp"

namespace ostravel {
namespace {

// Suffix of the temporary name an entry is written under before it is complete.
constexpr std::string_view kPartialSuffix = ".ostravel-part";

Result<void> create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(Error::from_system("Cannot create folder " + display_path(folder), ec));
  return {};
}

std::filesystem::path from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Writes one entry to `target` through a temporary file beside it, renamed over
// `target` only once the whole entry has been written and its CRC-32 and size
// checked, so that a failure never leaves a cut-off file under the target's name.
Result<void> extract_file(zip::Reader& reader, const zip::Entry& entry,
                          const std::filesystem::path& target) {
  std::filesystem::path partial = target;
  partial += std::string(kPartialSuffix);
  auto file = OutputFile::create(partial);
  if (!file)
    return std::unexpected(std::move(file).error());
  auto written = reader.extract(entry, [&](std::span<const std::uint8_t> bytes) {
    return file->write(bytes);
  });
  if (written)
    written = file->close();
  std::error_code ec;
  if (written) {
    std::filesystem::rename(partial, target, ec);
    if (!ec)
      return {};
    written = fail(Error::from_system("Cannot write " + display_path(target), ec));
  }
  (void)file->close();
  std::filesystem::remove(partial, ec);
  return written;
}

Result<void> write_marker(const std::filesystem::path& marker, const std::string& sha256) {
  if (marker.has_parent_path())
    OSTRAVEL_TRY(create_folder(marker.parent_path()));
  auto file = OutputFile::create(marker);
  if (!file)
    return std::unexpected(std::move(file).error());
  const std::string content = sha256 + "\n";
  OSTRAVEL_TRY(file->write(
      {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  return file->close();
}

} // namespace

Result<void> extract_package(const std::filesystem::path& archive,
                             const std::filesystem::path& install_dir, const ManifestFile& entry,
                             const EventCallback& on_event) {
  if (text::is_blank(entry.extract_to))
    return fail("zip_extract entry missing extract_to: " + entry.path);
  OSTRAVEL_TRY(check_manifest_path(entry.extract_to));
  const std::filesystem::path destination = install_dir / local_relative_path(entry.extract_to);
  OSTRAVEL_TRY(create_folder(destination));
  if (on_event)
    on_event(event::Status{"Extracting " + entry_label(entry) + "..."});

  auto reader = zip::Reader::open(archive);
  if (!reader)
    return std::unexpected(std::move(reader).error());
  std::filesystem::path last_parent; // the last folder known to exist
  for (;;) {
    auto next = reader->next_entry();
    if (!next)
      return std::unexpected(std::move(next).error());
    if (!*next)
      break;
    const zip::Entry& item = **next;
    OSTRAVEL_TRY(reader->check_entry(item));
    const auto name = zip::enclosed_name(item.name);
    // A file needs a name; a folder entry may name the destination folder itself ("./").
    if (!name || (name->empty() && !item.is_folder()))
      return fail("Unsafe zip entry path");
    const std::filesystem::path target = destination / from_utf8(*name);
    if (item.is_folder()) {
      OSTRAVEL_TRY(create_folder(target));
      continue;
    }
    const std::filesystem::path parent = target.parent_path();
    if (parent != last_parent) {
      OSTRAVEL_TRY(create_folder(parent));
      last_parent = parent;
    }
    OSTRAVEL_TRY(extract_file(*reader, item, target));
  }

  if (!text::is_blank(entry.install_marker)) {
    OSTRAVEL_TRY(check_manifest_path(entry.install_marker));
    OSTRAVEL_TRY(
        write_marker(install_dir / local_relative_path(entry.install_marker), entry.sha256));
  }
  return {};
}

} // namespace ostravel
