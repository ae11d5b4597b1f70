#include "publish.hpp"

#include "file_io.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace ostravel::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingName = ".ostravel-publish.tmp";
constexpr std::string_view kPackageType = "zip_extract";
constexpr std::string_view kFileType = "file";

std::string generic_text(const fs::path& path) {
  auto text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Removes leading "./" and trailing "/" so that "./data/" and "data" name the same folder.
std::string normalize_folder(std::string_view text) {
  while (text.starts_with("./"))
    text.remove_prefix(2);
  while (text.size() > 1 && text.ends_with('/'))
    text.remove_suffix(1);
  return std::string(text);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty())
    return text.empty();
  if (pattern.starts_with("**")) {
    std::string_view rest = pattern.substr(2);
    if (rest.starts_with('/') && glob_match(rest.substr(1), text))
      return true; // "**/" also matches no folder at all
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (glob_match(rest, text.substr(i)))
        return true;
    return false;
  }
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob_match(pattern.substr(1), text.substr(i)))
        return true;
      if (i < text.size() && text[i] == '/')
        return false;
    }
    return false;
  }
  if (text.empty())
    return false;
  if (pattern.front() == '?')
    return text.front() != '/' && glob_match(pattern.substr(1), text.substr(1));
  if (pattern.front() == '[') {
    std::size_t close = pattern.find(']', 2);
    if (close != std::string_view::npos) {
      std::string_view set = pattern.substr(1, close - 1);
      bool negate = set.starts_with('!') || set.starts_with('^');
      if (negate)
        set.remove_prefix(1);
      bool found = false;
      for (std::size_t i = 0; i < set.size(); ++i) {
        if (i + 2 < set.size() && set[i + 1] == '-') {
          found = found || (text.front() >= set[i] && text.front() <= set[i + 2]);
          i += 2;
        } else {
          found = found || text.front() == set[i];
        }
      }
      return found != negate && text.front() != '/' &&
             glob_match(pattern.substr(close + 1), text.substr(1));
    }
  }
  return pattern.front() == text.front() && glob_match(pattern.substr(1), text.substr(1));
}

// Runs `job(0) ... job(count - 1)` on `threads` workers; the first failure stops
// the remaining jobs and is returned.
Result<void> run_parallel(std::size_t count, unsigned threads,
                          const std::function<Result<void>(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<std::pair<std::size_t, Error>> first_error;
  auto worker = [&] {
    for (;;) {
      std::size_t index = next.fetch_add(1);
      if (index >= count || failed.load())
        return;
      Result<void> result;
      try {
        result = job(index);
      } catch (const std::exception& exception) {
        result = fail(std::string("Publishing failed: ") + exception.what());
      }
      if (!result) {
        std::lock_guard lock(error_mutex);
        if (!first_error || index < first_error->first)
          first_error.emplace(index, result.error());
        failed.store(true);
      }
    }
  };
  unsigned workers = static_cast<unsigned>(std::min<std::size_t>(threads, count));
  std::vector<std::jthread> pool;
  for (unsigned i = 1; i < workers; ++i)
    pool.emplace_back(worker);
  worker();
  pool.clear();
  if (first_error)
    return fail(std::move(first_error->second));
  return {};
}

std::string utc_now_iso8601() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day date(day);
  hh_mm_ss time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

struct BuildFile {
  std::string path; // relative, "/" separated
  fs::path source;
  bool executable = false;
};

struct BuildTree {
  std::vector<BuildFile> files;
  std::set<std::string> folders;
};

Result<BuildTree> walk_build(const PublishOptions& options, const fs::path& build_dir,
                             const fs::path& out_dir) {
  BuildTree tree;
  std::error_code ec;
  fs::recursive_directory_iterator it(build_dir, fs::directory_options::none, ec);
  if (ec)
    return fail(Error::from_system("Cannot read the build folder " + display_path(build_dir), ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec)
      return fail(
          Error::from_system("Cannot read the build folder " + display_path(build_dir), ec));
    const fs::path& path = it->path();
    std::string relative = generic_text(path.lexically_relative(build_dir));
    if (path == out_dir) {
      it.disable_recursion_pending();
      continue;
    }
    if (std::ranges::any_of(options.excludes, [&](const std::string& glob) {
          return exclude_matches(glob, relative);
        })) {
      it.disable_recursion_pending();
      continue;
    }
    if (!is_valid_utf8(relative))
      return fail("File name is not valid UTF-8: " + relative);
    fs::file_status status = it->symlink_status(ec);
    if (ec)
      return fail(Error::from_system("Cannot read " + relative, ec));
    if (fs::is_symlink(status)) {
      if (options.warn)
        options.warn("skipping symbolic link: " + relative);
      continue;
    }
    if (fs::is_directory(status)) {
      tree.folders.insert(relative);
    } else if (fs::is_regular_file(status)) {
      bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      tree.files.push_back({relative, path, executable});
    } else if (options.warn) {
      options.warn("skipping special file: " + relative);
    }
  }
  std::ranges::sort(tree.files, {}, &BuildFile::path);
  return tree;
}

struct Package {
  PackageSpec spec;
  std::string extract_to;
  std::string marker;
  std::string archive_path;
  std::vector<std::string> folders;    // entry names, "x/"
  std::vector<const BuildFile*> files; // with entry names below
  std::vector<std::string> file_names;
  std::vector<ZipEntry> entries; // filled by compression, sorted by name
  ZipArchiveInfo archive;
};

// The set of every path the publish puts into the install folder, to find
// duplicates and names that differ only in letter case (one file on Windows).
class PathClaims {
public:
  Result<void> claim(const std::string& path) {
    auto [it, inserted] = m_claims.emplace(ascii_lower(path), path);
    if (inserted)
      return {};
    if (it->second == path)
      return fail("Path is published twice: " + path);
    return fail("Paths differ only in letter case: " + it->second + " and " + path);
  }

private:
  std::map<std::string, std::string> m_claims;
};

Result<void> rename_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec)
    return fail(Error::from_system("Cannot create " + display_path(to.parent_path()), ec));
  fs::rename(from, to, ec);
  if (ec)
    return fail(Error::from_system("Cannot write " + display_path(to), ec));
  return {};
}

// Copies `source` to `target` and returns its SHA-256 and size.
Result<std::pair<std::string, std::uint64_t>> copy_and_hash(const fs::path& source,
                                                            const fs::path& target) {
  auto input = InputFile::open(source);
  if (!input)
    return fail(input.error());
  auto output = OutputFile::create(target);
  if (!output)
    return fail(output.error());
  Sha256 digest;
  std::vector<std::byte> buffer(kBlockSize);
  std::uint64_t size = 0;
  OSTRAVEL_TRY(input->read_blocks(buffer, [&](std::span<const std::byte> block) {
    digest.update(block);
    size += block.size();
    return output->write(block);
  }));
  OSTRAVEL_TRY(output->close());
  return std::pair(digest.finish(), size);
}

class StagingFolder {
public:
  explicit StagingFolder(fs::path path) : m_path(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  [[nodiscard]] const fs::path& path() const noexcept { return m_path; }

private:
  fs::path m_path;
};

Result<void> check_text(std::string_view what, const std::string& value) {
  if (!is_valid_utf8(value))
    return fail(std::string(what) + " is not valid UTF-8");
  return {};
}

} // namespace

Result<PackageSpec> parse_package_spec(std::string_view text) {
  PackageSpec spec;
  std::size_t colon = text.find(':');
  spec.folder = normalize_folder(text.substr(0, colon));
  if (spec.folder.empty() || spec.folder == "." || spec.folder == "/")
    return fail("Package needs a folder of the build: " + std::string(text));
  while (colon != std::string_view::npos) {
    std::size_t next = text.find(':', colon + 1);
    std::string_view option = text.substr(
        colon + 1, next == std::string_view::npos ? std::string_view::npos : next - colon - 1);
    if (option.starts_with("extract_to="))
      spec.extract_to = normalize_folder(option.substr(11));
    else if (option.starts_with("marker="))
      spec.marker = std::string(option.substr(7));
    else if (option == "delete-after")
      spec.delete_after = true;
    else
      return fail("Unknown package option: " + std::string(option));
    colon = next;
  }
  return spec;
}

bool exclude_matches(std::string_view pattern, std::string_view relative_path) {
  if (pattern.find('/') == std::string_view::npos) {
    std::size_t start = 0;
    for (;;) {
      std::size_t slash = relative_path.find('/', start);
      if (glob_match(pattern, relative_path.substr(start, slash - start)))
        return true;
      if (slash == std::string_view::npos)
        return false;
      start = slash + 1;
    }
  }
  while (pattern.starts_with("./"))
    pattern.remove_prefix(2);
  for (std::size_t end = relative_path.find('/'); end != std::string_view::npos;
       end = relative_path.find('/', end + 1))
    if (glob_match(pattern, relative_path.substr(0, end)))
      return true;
  return glob_match(pattern, relative_path);
}

Result<PublishSummary> publish(const PublishOptions& options) {
  auto started = std::chrono::steady_clock::now();
  if (options.base_url.find_first_not_of(" \t\r\n") == std::string::npos)
    return fail("The base URL must not be empty");
  OSTRAVEL_TRY(check_text("The base URL", options.base_url));
  OSTRAVEL_TRY(check_text("The version", options.version));
  OSTRAVEL_TRY(check_text("The channel", options.channel));
  OSTRAVEL_TRY(check_text("The game name", options.game));

  std::error_code ec;
  if (!fs::is_directory(options.build_dir, ec))
    return fail("Build folder not found: " + display_path(options.build_dir));
  fs::path build_dir = fs::canonical(options.build_dir, ec);
  if (ec)
    return fail(
        Error::from_system("Cannot read the build folder " + display_path(options.build_dir), ec));
  fs::create_directories(options.out_dir, ec);
  if (ec)
    return fail(Error::from_system("Cannot create " + display_path(options.out_dir), ec));
  fs::path out_dir = fs::canonical(options.out_dir, ec);
  if (ec)
    return fail(Error::from_system("Cannot create " + display_path(options.out_dir), ec));
  if (out_dir == build_dir)
    return fail("The output folder must not be the build folder");

  // Packages: normalise and check every path they name.
  std::vector<Package> packages;
  for (const PackageSpec& spec : options.packages) {
    Package package;
    package.spec = spec;
    package.extract_to = spec.extract_to.value_or(spec.folder);
    package.marker =
        spec.marker.value_or(package.extract_to + "/" + std::string(kDefaultMarkerName));
    package.archive_path = spec.folder + ".zip";
    for (const std::string* text : std::initializer_list<const std::string*>{
             &spec.folder, &package.extract_to, &package.marker}) {
      OSTRAVEL_TRY(check_text("Package path " + *text, *text));
      OSTRAVEL_TRY(check_manifest_path(*text));
    }
    for (const Package& other : packages)
      if (other.spec.folder == spec.folder || spec.folder.starts_with(other.spec.folder + "/") ||
          other.spec.folder.starts_with(spec.folder + "/"))
        return fail("Package folders overlap: " + other.spec.folder + " and " + spec.folder);
    packages.push_back(std::move(package));
  }
  std::ranges::sort(packages, {}, [](const Package& p) { return p.spec.folder; });

  auto tree = walk_build(options, build_dir, out_dir);
  if (!tree)
    return fail(tree.error());

  // Share the files out between packages and plain entries.
  std::vector<const BuildFile*> plain_files;
  for (Package& package : packages) {
    if (!tree->folders.contains(package.spec.folder))
      return fail("Package folder not found in the build: " + package.spec.folder);
    std::string prefix = package.spec.folder + "/";
    for (auto it = tree->folders.lower_bound(prefix);
         it != tree->folders.end() && it->starts_with(prefix); ++it)
      package.folders.push_back(it->substr(prefix.size()) + "/");
  }
  for (const BuildFile& file : tree->files) {
    Package* owner = nullptr;
    for (Package& package : packages)
      if (file.path.starts_with(package.spec.folder + "/"))
        owner = &package;
    if (owner == nullptr) {
      OSTRAVEL_TRY(check_manifest_path(file.path));
      plain_files.push_back(&file);
      continue;
    }
    if (file.path.starts_with("patches/") && file.path.ends_with(".pck"))
      return fail("Patch files must stay plain files, but package " + owner->spec.folder +
                  " holds " + file.path);
    owner->files.push_back(&file);
    owner->file_names.push_back(file.path.substr(owner->spec.folder.size() + 1));
  }

  // Everything that lands in the install folder, checked for clashes.
  PathClaims claims;
  for (const BuildFile* file : plain_files) {
    if (ascii_lower(file->path) == kManifestName)
      return fail("The build holds " + file->path + ", which is the manifest's own name");
    OSTRAVEL_TRY(claims.claim(file->path));
  }
  for (const Package& package : packages) {
    OSTRAVEL_TRY(check_manifest_path(package.archive_path));
    if (!package.spec.delete_after)
      OSTRAVEL_TRY(claims.claim(package.archive_path));
    OSTRAVEL_TRY(claims.claim(package.marker));
    for (const std::string& name : package.file_names) {
      std::string installed = package.extract_to + "/" + name;
      OSTRAVEL_TRY(check_manifest_path(installed));
      OSTRAVEL_TRY(claims.claim(installed));
    }
  }

  // Work in a staging folder inside the output folder, so that renames are atomic.
  StagingFolder staging(out_dir / kStagingName);
  fs::remove_all(staging.path(), ec);
  fs::create_directories(staging.path(), ec);
  if (ec)
    return fail(Error::from_system("Cannot create " + display_path(staging.path()), ec));

  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  threads = std::max(threads, 1u);

  // Phase 1: copy and hash plain files, compress package entries, all in parallel.
  struct PlainResult {
    std::string sha256;
    std::uint64_t size = 0;
  };
  std::vector<PlainResult> plain_results(plain_files.size());
  struct EntryJob {
    std::size_t package;
    std::size_t file;
  };
  std::vector<EntryJob> entry_jobs;
  for (std::size_t p = 0; p < packages.size(); ++p) {
    packages[p].entries.resize(packages[p].files.size());
    for (std::size_t f = 0; f < packages[p].files.size(); ++f)
      entry_jobs.push_back({p, f});
  }
  auto staged_plain = [&](std::size_t i) { return staging.path() / ("f" + std::to_string(i)); };
  OSTRAVEL_TRY(run_parallel(
      plain_files.size() + entry_jobs.size(), threads, [&](std::size_t index) -> Result<void> {
        if (index < plain_files.size()) {
          auto copied = copy_and_hash(plain_files[index]->source, staged_plain(index));
          if (!copied)
            return fail(copied.error());
          plain_results[index] = {std::move(copied->first), copied->second};
          return {};
        }
        const EntryJob& job = entry_jobs[index - plain_files.size()];
        Package& package = packages[job.package];
        auto entry = compress_zip_entry(
            package.files[job.file]->source, package.file_names[job.file], options.zip_method,
            staging.path() / ("p" + std::to_string(job.package) + "e" + std::to_string(job.file)),
            package.files[job.file]->executable);
        if (!entry)
          return fail(entry.error());
        package.entries[job.file] = std::move(*entry);
        return {};
      }));

  // Phase 2: write the archives, one package per worker.
  auto staged_archive = [&](std::size_t p) {
    return staging.path() / ("p" + std::to_string(p) + ".zip");
  };
  OSTRAVEL_TRY(run_parallel(packages.size(), threads, [&](std::size_t p) -> Result<void> {
    Package& package = packages[p];
    for (std::string& folder : package.folders)
      package.entries.push_back(zip_folder_entry(folder));
    std::ranges::sort(package.entries, {}, &ZipEntry::name);
    auto archive = write_zip_archive(staged_archive(p), package.entries, options.zip_options);
    if (!archive)
      return fail(archive.error());
    package.archive = *archive;
    std::error_code remove_error;
    for (const ZipEntry& entry : package.entries)
      if (entry.data_file.parent_path() == staging.path())
        fs::remove(entry.data_file, remove_error);
    return {};
  }));

  // The manifest, entries sorted by path.
  Manifest manifest;
  manifest.manifest_version = 1;
  manifest.game = options.game;
  manifest.channel = options.channel;
  manifest.version = options.version;
  manifest.generated_at_utc =
      options.generated_at_utc.empty() ? utc_now_iso8601() : options.generated_at_utc;
  manifest.base_url = options.base_url;
  manifest.delete_unknown_patch_files = true;
  PublishSummary summary;
  for (std::size_t i = 0; i < plain_files.size(); ++i) {
    ManifestFile file;
    file.type = kFileType;
    file.path = plain_files[i]->path;
    file.size = plain_results[i].size;
    file.sha256 = plain_results[i].sha256;
    file.executable = plain_files[i]->executable;
    manifest.files.push_back(std::move(file));
    ++summary.files;
  }
  for (const Package& package : packages) {
    ManifestFile file;
    file.type = kPackageType;
    file.path = package.archive_path;
    file.size = package.archive.size;
    file.sha256 = package.archive.sha256;
    file.extract_to = package.extract_to;
    file.install_marker = package.marker;
    file.delete_after_extract = package.spec.delete_after;
    file.contained_files = package.files.size();
    manifest.files.push_back(std::move(file));
    ++summary.packages;
  }
  std::ranges::sort(manifest.files, {}, &ManifestFile::path);
  manifest.file_count = manifest.files.size();
  for (const ManifestFile& file : manifest.files)
    manifest.total_size = saturating_add(manifest.total_size, file.size);
  summary.bytes = manifest.total_size;

  std::string text = manifest_text(manifest);
  fs::path staged_manifest = staging.path() / kManifestName;
  {
    auto output = OutputFile::create(staged_manifest);
    if (!output)
      return fail(output.error());
    OSTRAVEL_TRY(output->write(text));
    OSTRAVEL_TRY(output->close());
  }
  // Read the manifest back as the launcher will, before anything is published.
  {
    std::string written;
    auto input = InputFile::open(staged_manifest);
    if (!input)
      return fail(input.error());
    std::vector<std::byte> buffer(kBlockSize);
    OSTRAVEL_TRY(input->read_blocks(buffer, [&](std::span<const std::byte> block) {
      written.append(reinterpret_cast<const char*>(block.data()), block.size());
      return Result<void>();
    }));
    auto parsed = parse_manifest(written);
    if (!parsed)
      return fail(Error::wrap("The written manifest does not read back", parsed.error()));
    if (*parsed != manifest)
      return fail("The written manifest does not read back as it was meant");
  }

  // Phase 3: move everything into place, the manifest last.
  for (std::size_t i = 0; i < plain_files.size(); ++i)
    OSTRAVEL_TRY(
        rename_into_place(staged_plain(i), out_dir / local_relative_path(plain_files[i]->path)));
  for (std::size_t p = 0; p < packages.size(); ++p)
    OSTRAVEL_TRY(rename_into_place(staged_archive(p),
                                   out_dir / local_relative_path(packages[p].archive_path)));
  summary.manifest = out_dir / kManifestName;
  OSTRAVEL_TRY(rename_into_place(staged_manifest, summary.manifest));
  summary.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return summary;
}

} // namespace ostravel::publish
