// Interim versions of the core's manifest parser and path rules, used only while
// the core does not provide them yet. Removed once it does.
#include <nlohmann/json.hpp>

#include "ostravel/manifest.hpp"
#include "ostravel/paths.hpp"

namespace ostravel {

namespace {

// Matches any text that starts with an ASCII letter and a colon, so "C:", "C:x" and "a:b" match,
// while "C" and "1:x" do not.
bool is_drive_prefix(std::string_view piece) {
  return piece.size() >= 2 && piece[1] == ':' &&
         ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z'));
}

} // namespace

Result<void> check_manifest_path(std::string_view path) {
  std::string text(path);
  // Absolute forms such as "C:/x" and "//host" are caught first to get their own message. "C:" and
  // "C:x" pass on to the loop, which calls them unsafe.
  if ((is_drive_prefix(path) && path.size() > 2 && (path[2] == '/' || path[2] == '\\')) ||
      ((path.starts_with("//") || path.starts_with("\\\\"))))
    return fail("Manifest path must be relative: " + text);
  if (path.starts_with('/') || path.starts_with('\\'))
    return fail("Unsafe manifest path: " + text);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view piece = path.substr(start, end - start);
    // Whole pieces are compared, so "a/../b" is refused and "a..b" is accepted. Both slashes
    // separate pieces on every platform, so "a\..\b" is refused too.
    if (piece == ".." || is_drive_prefix(piece))
      return fail("Unsafe manifest path: " + text);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return {};
}

// Builds the path piece by piece and drops empty pieces, so "a//b/" becomes a/b. It refuses
// nothing itself; that is the work of check_manifest_path.
std::filesystem::path local_relative_path(std::string_view manifest_path) {
  std::filesystem::path result;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = manifest_path.find('/', start);
    std::string_view piece = manifest_path.substr(start, end - start);
    // Going through u8string makes the bytes count as UTF-8 whatever the platform's narrow
    // encoding is.
    if (!piece.empty())
      result /= std::filesystem::path(std::u8string(piece.begin(), piece.end()));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return result;
}

// Absent members get defaults, except that each file needs "path" and "sha256", where at() throws.
// Malformed JSON and members of the wrong type throw too, and the catch turns all of these into an
// error result.
Result<Manifest> parse_manifest(std::string_view document) {
  try {
    auto json = nlohmann::json::parse(document);
    Manifest manifest;
    manifest.manifest_version = json.value("manifest_version", std::int64_t{0});
    manifest.game = json.value("game", "");
    manifest.channel = json.value("channel", "");
    manifest.version = json.value("version", "");
    manifest.generated_at_utc = json.value("generated_at_utc", "");
    manifest.base_url = json.value("base_url", "");
    manifest.entry = json.value("entry", "");
    manifest.delete_unknown_patch_files = json.value("delete_unknown_patch_files", false);
    manifest.protected_dirs = json.value("protected_dirs", std::vector<std::string>{});
    manifest.file_count = json.value("file_count", std::uint64_t{0});
    manifest.total_size = json.value("total_size", std::uint64_t{0});
    // Without "files" the default is an empty array, so the manifest comes back with no files.
    for (const auto& item : json.value("files", nlohmann::json::array())) {
      ManifestFile file;
      file.type = item.value("type", "");
      file.path = item.at("path").get<std::string>();
      file.size = item.value("size", std::uint64_t{0});
      file.sha256 = item.at("sha256").get<std::string>();
      file.extract_to = item.value("extract_to", "");
      file.install_marker = item.value("install_marker", "");
      file.delete_after_extract = item.value("delete_after_extract", false);
      file.display_name = item.value("display_name", "");
      file.contained_files = item.value("contained_files", std::uint64_t{0});
      file.executable = item.value("executable", false);
      manifest.files.push_back(std::move(file));
    }
    return manifest;
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

} // namespace ostravel
