#include "publish.hpp"

#include "file_io.hpp"
#include "glob.hpp"
#include "ostravel/check.hpp"
#include "ostravel/chunk_index.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/signature.hpp"
#include "ostravel/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace ostravel::publish {

namespace fs = std::filesystem;

namespace {

// The name is fixed, so a new publish finds and clears what an interrupted one left in the same
// output folder.
constexpr std::string_view kStagingName = ".ostravel-publish.tmp";
constexpr std::string_view kPackageType = "zip_extract";
constexpr std::string_view kFileType = "file";

// manifest.json.sig: the signature's name beside the manifest.
std::string manifest_signature_name() {
  return std::string(kManifestName) + std::string(kSignatureSuffix);
}

// Gives "/" separators and UTF-8 on every platform, which path.string() would not do on Windows.
// The copy is needed because generic_u8string() returns char8_t text, which does not convert to
// std::string by itself.
std::string generic_text(const fs::path& path) {
  auto text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// Changes only A to Z and ignores the locale. Every byte of a multi-byte UTF-8 character lies
// outside that range, so such characters pass through unchanged, and two names that differ only in
// the case of an accented letter stay different.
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
  // The size test keeps a lone "/" whole, so that parse_package_spec can recognise and refuse it;
  // "./" shrinks to an empty text, which is refused there too.
  while (text.size() > 1 && text.ends_with('/'))
    text.remove_suffix(1);
  return std::string(text);
}

// Runs `job(0) ... job(count - 1)` on `threads` workers; the first failure stops
// the remaining jobs and is returned, and so does a stop request.
Result<void> run_parallel(std::size_t count, unsigned threads, const PauseFlag* stop,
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
      Result<void> result = check_stop(stop);
      try {
        if (result)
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

struct BuildFile {
  std::string path; // relative, "/" separated
  fs::path source;
  bool executable = false;
  std::uint64_t size = 0; // as scanned, for the progress
};

// Whether `file`, published as a plain file, gets a chunk index.
bool gets_chunk_index(const PublishOptions& options, const BuildFile& file) noexcept {
  return options.chunk_index_threshold != 0 && file.size >= options.chunk_index_threshold;
}

std::string chunk_index_path(const BuildFile& file) {
  return file.path + std::string(kChunkIndexSuffix);
}

std::string chunk_blocks_path(const BuildFile& file) {
  return file.path + std::string(kChunkBlocksSuffix);
}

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
  // A step that fails ends the walk as if it were complete: its error is read after the
  // loop, so that a folder that cannot be read never publishes a build without its files.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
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
      const std::uintmax_t size = it->file_size(ec);
      tree.files.push_back({relative, path, executable, ec ? 0 : size});
    } else if (options.warn) {
      options.warn("skipping special file: " + relative);
    }
    ec.clear(); // what a file's size or status left behind is no error of the walk's
  }
  if (ec)
    return fail(Error::from_system("Cannot read the build folder " + display_path(build_dir), ec));
  std::ranges::sort(tree.files, {}, &BuildFile::path);
  return tree;
}

// files, file_names and at first entries run in parallel: entries[i] is the compressed form of
// files[i]. That ends when hash_and_pack adds the folder entries and sorts. The pointers in files
// lead into the BuildTree, which must outlive the package and keep its vector as it is.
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
    // The key is the lower-case path and the value the path as given, so one lookup finds both
    // kinds of clash. After "Data/a.txt", claiming "data/a.txt" finds the same key with another
    // value and reports a difference in letter case.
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
  // The output folder starts without the build's subfolders, so they are made as files arrive. An
  // existing folder is no error.
  fs::create_directories(to.parent_path(), ec);
  if (ec)
    return fail(Error::from_system("Cannot create " + display_path(to.parent_path()), ec));
  fs::rename(from, to, ec);
  if (ec)
    return fail(Error::from_system("Cannot write " + display_path(to), ec));
  return {};
}

// Bytes read from a file, handed on; a failure ends the read.
using BytesSink = std::function<Result<void>(std::span<const std::byte>)>;

// Copies `source` to `target` and returns its SHA-256 and size, handing `on_copied` (when
// set) the same bytes; a stop request ends it between two blocks.
Result<std::pair<std::string, std::uint64_t>> copy_and_hash(const fs::path& source,
                                                            const fs::path& target,
                                                            const PauseFlag* stop,
                                                            const BytesSink& on_copied = {}) {
  OSTRAVEL_TRY_ASSIGN(auto input, open_input(source));
  OSTRAVEL_TRY_ASSIGN(auto output, os::FileWriter::create(target));
  Sha256 digest;
  std::vector<std::byte> buffer(kBlockSize);
  std::uint64_t size = 0;
  OSTRAVEL_TRY(read_blocks(input, source, buffer, [&](std::span<const std::byte> block) {
    if (auto go_on = check_stop(stop); !go_on)
      return go_on;
    digest.update(block);
    if (on_copied)
      if (auto handed_on = on_copied(block); !handed_on)
        return handed_on;
    size += block.size();
    return output.write(block);
  }));
  OSTRAVEL_TRY(output.close());
  return std::pair(digest.finish(), size);
}

// Removes the folder and all it holds on every way out of publish, whether it succeeded or failed.
// It does not create the folder, and it cannot be copied, since a copy's destructor would delete
// files still in use. The error code overload keeps the destructor from throwing.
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

// Splits at the colons: "data:extract_to=game:delete-after" gives folder "data", extract_to "game"
// and delete_after true. A colon therefore cannot be part of a path here. An option that comes
// twice keeps its last value, and extract_to and marker stay unset when not named, so that
// plan_packages can fill in defaults.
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
    const Glob glob(pattern);
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = relative_path.find('/', start);
      if (glob.matches(relative_path.substr(start, slash - start)))
        return true;
      if (slash == std::string_view::npos)
        return false;
      start = slash + 1;
    }
  }
  while (pattern.starts_with("./"))
    pattern.remove_prefix(2);
  return Glob(pattern).matches_a_folder_of(relative_path);
}

namespace {

// --- The phases of a publish, in order ------------------------------------------------------

// An absolute http or https URL of a folder: the scheme, "//", a host, and a path
// ending in "/"; no white space or control character anywhere, no query or fragment.
bool is_base_url(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  const std::size_t scheme = lower.starts_with("https://")  ? 8
                             : lower.starts_with("http://") ? 7
                                                            : 0;
  if (scheme == 0 || !url.ends_with('/'))
    return false;
  const std::size_t path = url.find('/', scheme);
  const std::string_view authority = url.substr(scheme, path - scheme);
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  return !host.empty() && !host.starts_with(':') &&
         url.find_first_of("?#") == std::string_view::npos && std::ranges::none_of(url, [](char c) {
           return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
         });
}

// Checks the texts that go into the manifest as they are.
Result<void> check_options(const PublishOptions& options) {
  if (options.base_url.find_first_not_of(" \t\r\n") == std::string::npos)
    return fail("The base URL must not be empty");
  OSTRAVEL_TRY(check_text("The base URL", options.base_url));
  if (!is_base_url(options.base_url))
    return fail("The base URL must be an absolute http or https URL ending in \"/\": " +
                options.base_url);
  OSTRAVEL_TRY(check_text("The version", options.version));
  OSTRAVEL_TRY(check_text("The channel", options.channel));
  OSTRAVEL_TRY(check_text("The game name", options.game));
  return {};
}

// The signing key of `options`, read before any work so that a bad key costs nothing.
Result<std::optional<SigningKey>> load_signing_key(const PublishOptions& options) {
  // An empty optional means an unsigned publish and is not an error.
  if (options.sign_key.empty())
    return std::nullopt;
  auto pem = read_whole_file(options.sign_key);
  if (!pem)
    return fail(Error::wrap("Cannot read the signing key " + display_path(options.sign_key),
                            std::move(pem).error()));
  auto key = SigningKey::from_pem(*pem);
  if (!key)
    return fail(Error::wrap("Cannot use the signing key " + display_path(options.sign_key),
                            std::move(key).error()));
  return std::optional<SigningKey>(std::move(*key));
}

struct Folders {
  fs::path build_dir; // canonical
  fs::path out_dir;   // canonical, created
};

// Creates the output folder as a side effect, even if a later check ends the publish.
Result<Folders> open_folders(const PublishOptions& options) {
  std::error_code ec;
  if (!fs::is_directory(options.build_dir, ec))
    return fail("Build folder not found: " + display_path(options.build_dir));
  Folders folders;
  folders.build_dir = fs::canonical(options.build_dir, ec);
  if (ec)
    return fail(
        Error::from_system("Cannot read the build folder " + display_path(options.build_dir), ec));
  // canonical() needs an existing path, so the output folder has to be made first. Resolved paths
  // also let the comparison below catch one folder written in two ways.
  fs::create_directories(options.out_dir, ec);
  if (ec)
    return fail(Error::from_system("Cannot create " + display_path(options.out_dir), ec));
  folders.out_dir = fs::canonical(options.out_dir, ec);
  if (ec)
    return fail(Error::from_system("Cannot create " + display_path(options.out_dir), ec));
  if (folders.out_dir == folders.build_dir)
    return fail("The output folder must not be the build folder");
  return folders;
}

// Packages: normalise and check every path they name; sorted by folder.
Result<std::vector<Package>> plan_packages(const std::vector<PackageSpec>& specs) {
  std::vector<Package> packages;
  for (const PackageSpec& spec : specs) {
    // Without options, folder "data" is extracted to "data", has its marker inside that folder and
    // becomes the archive "data.zip".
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
    // Two packages must not contain each other, so that scan_build finds at most one owner for a
    // file. The added "/" limits this to real nesting: "data" and "data/maps" overlap, "data" and
    // "data2" do not.
    for (const Package& other : packages)
      if (other.spec.folder == spec.folder || spec.folder.starts_with(other.spec.folder + "/") ||
          other.spec.folder.starts_with(spec.folder + "/"))
        return fail("Package folders overlap: " + other.spec.folder + " and " + spec.folder);
    packages.push_back(std::move(package));
  }
  std::ranges::sort(packages, {}, [](const Package& p) { return p.spec.folder; });
  return packages;
}

// What the build holds, shared out between packages and plain entries.
struct Layout {
  // plain_files and the packages' files point into this tree. Moving it keeps the pointers valid,
  // but a copied Layout would still point into the original, and adding or sorting files would
  // break them.
  BuildTree tree;
  std::vector<Package> packages;
  std::vector<const BuildFile*> plain_files; // into `tree.files`
};

// Scan: walks the build, gives every file to its package or makes it a plain entry,
// and checks everything that lands in the install folder for clashes.
Result<void> scan_build(const PublishOptions& options, const Folders& folders, Layout& layout) {
  OSTRAVEL_TRY_ASSIGN(layout.tree, walk_build(options, folders.build_dir, folders.out_dir));

  for (Package& package : layout.packages) {
    if (!layout.tree.folders.contains(package.spec.folder))
      return fail("Package folder not found in the build: " + package.spec.folder);
    std::string prefix = package.spec.folder + "/";
    for (auto it = layout.tree.folders.lower_bound(prefix);
         it != layout.tree.folders.end() && it->starts_with(prefix); ++it)
      package.folders.push_back(it->substr(prefix.size()) + "/");
  }
  for (const BuildFile& file : layout.tree.files) {
    Package* owner = nullptr;
    for (Package& package : layout.packages)
      if (file.path.starts_with(package.spec.folder + "/"))
        owner = &package;
    if (owner == nullptr) {
      OSTRAVEL_TRY(check_manifest_path(file.path));
      layout.plain_files.push_back(&file);
      continue;
    }
    if (file.path.starts_with("patches/") && file.path.ends_with(".pck"))
      return fail("Patch files must stay plain files, but package " + owner->spec.folder +
                  " holds " + file.path);
    owner->files.push_back(&file);
    owner->file_names.push_back(file.path.substr(owner->spec.folder.size() + 1));
  }

  PathClaims claims;
  const std::string signature_name = manifest_signature_name();
  for (const BuildFile* file : layout.plain_files) {
    const std::string lower = ascii_lower(file->path);
    if (lower == kManifestName)
      return fail("The build holds " + file->path + ", which is the manifest's own name");
    if (lower == signature_name)
      return fail("The build holds " + file->path + ", which is the manifest signature's name");
    OSTRAVEL_TRY(claims.claim(file->path));
  }
  for (const Package& package : layout.packages) {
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
  // A chunk index and block digests lie beside their file on the server, where no other
  // file may be.
  for (const BuildFile* file : layout.plain_files) {
    if (!gets_chunk_index(options, *file))
      continue;
    for (const auto& [what, name] : {std::pair{"chunk index", chunk_index_path(*file)},
                                     std::pair{"block digests", chunk_blocks_path(*file)}}) {
      auto claimed = check_manifest_path(name);
      if (claimed)
        claimed = claims.claim(name);
      if (!claimed)
        return fail(Error::wrap(std::string("The ") + what + " of " + file->path +
                                    " cannot be named " + name,
                                std::move(claimed).error()));
    }
  }
  return {};
}

// Names of the staged outputs inside the staging folder.
fs::path staged_plain(const fs::path& staging, std::size_t index) {
  return staging / ("f" + std::to_string(index));
}
fs::path staged_chunk_index(const fs::path& staging, std::size_t index) {
  return staging / ("f" + std::to_string(index) + ".chunks");
}
fs::path staged_chunk_blocks(const fs::path& staging, std::size_t index) {
  return staging / ("f" + std::to_string(index) + ".blocks");
}
fs::path staged_archive(const fs::path& staging, std::size_t package) {
  return staging / ("p" + std::to_string(package) + ".zip");
}

// Adds up the files hashed or packed and tells `on_progress`, one call at a time.
class ProgressCounter {
public:
  ProgressCounter(const std::function<void(const PublishProgress&)>& on_progress,
                  const std::vector<BuildFile>& files)
      : m_on_progress(on_progress) {
    m_progress.total_files = files.size();
    for (const BuildFile& file : files)
      m_progress.total_bytes = saturating_add(m_progress.total_bytes, file.size);
  }

  void add(std::uint64_t bytes) {
    if (!m_on_progress)
      return;
    const std::scoped_lock lock(m_mutex);
    m_progress.done_bytes = saturating_add(m_progress.done_bytes, bytes);
    ++m_progress.done_files;
    m_on_progress(m_progress);
  }

private:
  const std::function<void(const PublishProgress&)>& m_on_progress;
  std::mutex m_mutex;
  PublishProgress m_progress;
};

struct PlainResult {
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t index_size = 0; // 0: no chunk index, and no block digests
  std::string index_sha256;
};

// The digests of a file's blocks (docs/chunk-index.md), written as the chunker cuts its
// chunks. They gather in memory only up to kBlockDigestsBuffer bytes before they go to the
// file, so that those of a file of many GiB are never held whole.
class BlockDigestsWriter {
public:
  explicit BlockDigestsWriter(os::FileWriter output) : m_output(std::move(output)) {
    m_pending.reserve(kBlockDigestsBuffer + kLargestChunkDigests);
  }

  // The chunker's sink: the next chunk in file order. Does nothing once a write failed.
  void add_chunk(std::span<const std::byte> chunk) {
    if (!m_written)
      return;
    m_hasher.append_digests(chunk, m_pending);
    if (m_pending.size() >= kBlockDigestsBuffer)
      flush();
  }
  // Whether every write so far went through.
  [[nodiscard]] const Result<void>& written() const noexcept { return m_written; }
  // Writes what is left and closes the file; fails with the first write's error.
  [[nodiscard]] Result<void> close() {
    flush();
    if (!m_written)
      return m_written;
    return m_output.close();
  }

private:
  static constexpr std::size_t kBlockDigestsBuffer = std::size_t{64} << 10;
  // The digests of a chunk of the largest size ostravel-publish cuts.
  static constexpr std::size_t kLargestChunkDigests =
      blocks_in(kDefaultChunkParameters.max_size) * kBlockDigestSize;

  void flush() {
    if (m_written)
      m_written = m_output.write(m_pending);
    m_pending.clear();
  }

  os::FileWriter m_output;
  BlockHasher m_hasher;
  std::string m_pending;
  Result<void> m_written;
};

// Chunks a file from its bytes as they are copied, writing its block digests as each
// chunk is cut. The chunker's sink points into the object, which therefore stays put.
class FileChunker {
public:
  explicit FileChunker(os::FileWriter blocks_output)
      : m_blocks(std::move(blocks_output)),
        m_chunker(kDefaultChunkParameters,
                  [this](std::span<const std::byte> chunk) { m_blocks.add_chunk(chunk); }) {}
  FileChunker(const FileChunker&) = delete;
  FileChunker& operator=(const FileChunker&) = delete;
  FileChunker(FileChunker&&) = delete;
  FileChunker& operator=(FileChunker&&) = delete;
  ~FileChunker() = default;

  // The next bytes of the file; fails once a write of the block digests failed.
  [[nodiscard]] Result<void> update(std::span<const std::byte> bytes) {
    m_chunker.update(bytes);
    return m_blocks.written();
  }
  // Cuts the last chunks, closes the block digests and returns the chunk index's bytes.
  [[nodiscard]] Result<std::string> finish() {
    std::string index = chunk_index_bytes(m_chunker.finish());
    OSTRAVEL_TRY(m_blocks.close());
    return index;
  }

private:
  BlockDigestsWriter m_blocks;
  Chunker m_chunker;
};

// Copies and hashes a plain file and, when it gets them, writes its block digests and its
// chunk index, chunked from the bytes as they are copied.
Result<PlainResult> copy_plain_file(const PublishOptions& options, const BuildFile& file,
                                    const fs::path& staging, std::size_t index) {
  std::optional<FileChunker> chunker;
  BytesSink chunk;
  if (gets_chunk_index(options, file)) {
    OSTRAVEL_TRY_ASSIGN(auto output, os::FileWriter::create(staged_chunk_blocks(staging, index)));
    chunker.emplace(std::move(output));
    chunk = [&chunker](std::span<const std::byte> bytes) { return chunker->update(bytes); };
  }
  OSTRAVEL_TRY_ASSIGN(
      auto copied, copy_and_hash(file.source, staged_plain(staging, index), options.stop, chunk));
  PlainResult result;
  result.sha256 = std::move(copied.first);
  result.size = copied.second;
  if (!chunker)
    return result;
  OSTRAVEL_TRY_ASSIGN(const std::string bytes, chunker->finish());
  OSTRAVEL_TRY_ASSIGN(auto output, os::FileWriter::create(staged_chunk_index(staging, index)));
  OSTRAVEL_TRY(output.write(bytes));
  OSTRAVEL_TRY(output.close());
  Sha256 digest;
  digest.update(bytes);
  result.index_size = bytes.size();
  result.index_sha256 = digest.finish();
  return result;
}

// Hash and pack: copies and hashes plain files and compresses package entries, all
// in parallel; then writes the archives, one package per worker.
Result<std::vector<PlainResult>> hash_and_pack(const PublishOptions& options, Layout& layout,
                                               const fs::path& staging) {
  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  threads = std::max(threads, 1u);
  std::vector<Package>& packages = layout.packages;
  const std::vector<const BuildFile*>& plain_files = layout.plain_files;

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
  ProgressCounter progress(options.on_progress, layout.tree.files);
  OSTRAVEL_TRY(run_parallel(
      plain_files.size() + entry_jobs.size(), threads, options.stop,
      [&](std::size_t index) -> Result<void> {
        if (index < plain_files.size()) {
          OSTRAVEL_TRY_ASSIGN(plain_results[index],
                              copy_plain_file(options, *plain_files[index], staging, index));
          progress.add(plain_results[index].size);
          return {};
        }
        const EntryJob& job = entry_jobs[index - plain_files.size()];
        Package& package = packages[job.package];
        OSTRAVEL_TRY_ASSIGN(
            package.entries[job.file],
            compress_zip_entry(
                package.files[job.file]->source, package.file_names[job.file], options.zip_method,
                staging / ("p" + std::to_string(job.package) + "e" + std::to_string(job.file)),
                package.files[job.file]->executable, options.stop));
        progress.add(package.files[job.file]->size);
        return {};
      }));

  OSTRAVEL_TRY(
      run_parallel(packages.size(), threads, options.stop, [&](std::size_t p) -> Result<void> {
        Package& package = packages[p];
        for (std::string& folder : package.folders)
          package.entries.push_back(zip_folder_entry(folder));
        std::ranges::sort(package.entries, {}, &ZipEntry::name);
        OSTRAVEL_TRY_ASSIGN(
            package.archive,
            write_zip_archive(staged_archive(staging, p), package.entries, options.zip_options));
        std::error_code remove_error;
        for (const ZipEntry& entry : package.entries)
          if (entry.data_file.parent_path() == staging)
            fs::remove(entry.data_file, remove_error);
        return {};
      }));
  return plain_results;
}

// The manifest record: the build's texts, its times, and the entries sorted by path.
Result<Manifest> build_manifest(const PublishOptions& options, const Layout& layout,
                                const std::vector<PlainResult>& plain_results) {
  Manifest manifest;
  manifest.manifest_version = 1;
  manifest.game = options.game;
  manifest.channel = options.channel;
  manifest.version = options.version;
  manifest.generated_at_utc = options.generated_at_utc.empty()
                                  ? format_utc_time(std::chrono::floor<std::chrono::seconds>(
                                        std::chrono::system_clock::now()))
                                  : options.generated_at_utc;
  if (options.expires_days != 0) {
    const auto generated = parse_utc_time(manifest.generated_at_utc);
    if (!generated)
      return fail("The generation time is not a UTC time: " + manifest.generated_at_utc);
    manifest.expires_at_utc = format_utc_time(*generated + std::chrono::days(options.expires_days));
  }
  manifest.base_url = options.base_url;
  manifest.delete_unknown_patch_files = true;
  for (std::size_t i = 0; i < layout.plain_files.size(); ++i) {
    ManifestFile file;
    file.type = kFileType;
    file.path = layout.plain_files[i]->path;
    file.size = plain_results[i].size;
    file.sha256 = plain_results[i].sha256;
    file.executable = layout.plain_files[i]->executable;
    if (plain_results[i].index_size != 0) {
      file.chunk_index = chunk_index_path(*layout.plain_files[i]);
      file.chunk_index_size = plain_results[i].index_size;
      file.chunk_index_sha256 = plain_results[i].index_sha256;
      file.chunk_blocks = chunk_blocks_path(*layout.plain_files[i]);
    }
    manifest.files.push_back(std::move(file));
  }
  for (const Package& package : layout.packages) {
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
  }
  std::ranges::sort(manifest.files, {}, &ManifestFile::path);
  manifest.file_count = manifest.files.size();
  for (const ManifestFile& file : manifest.files)
    manifest.total_size = saturating_add(manifest.total_size, file.size);
  return manifest;
}

// Write: the manifest's text into the staging folder.
Result<void> write_manifest(const fs::path& staged_manifest, std::string_view text) {
  OSTRAVEL_TRY_ASSIGN(auto output, os::FileWriter::create(staged_manifest));
  OSTRAVEL_TRY(output.write(text));
  return output.close();
}

// Verify: reads the staged manifest back as the launcher will and returns its exact
// bytes, which are what gets signed.
Result<std::string> verify_manifest(const fs::path& staged_manifest, const Manifest& manifest) {
  OSTRAVEL_TRY_ASSIGN(std::string written, read_whole_file(staged_manifest));
  auto parsed = parse_manifest(written);
  if (!parsed)
    return fail(Error::wrap("The written manifest does not read back", parsed.error()));
  if (*parsed != manifest)
    return fail("The written manifest does not read back as it was meant");
  return written;
}

// Sign: writes the signature file of `manifest_bytes` into the staging folder, checked
// against the key's own public half.
Result<void> sign_manifest(const SigningKey& key, std::string_view manifest_bytes,
                           const fs::path& staged_signature) {
  OSTRAVEL_TRY_ASSIGN(const auto signature, key.sign(manifest_bytes));
  const std::string text = signature_file_text(signature);
  const std::string public_key = key.public_key_base64();
  OSTRAVEL_TRY(verify_manifest_signature(manifest_bytes, text, std::span(&public_key, 1)));
  OSTRAVEL_TRY_ASSIGN(auto output, os::FileWriter::create(staged_signature));
  OSTRAVEL_TRY(output.write(text));
  return output.close();
}

// Rename into place: every payload first, then the signature, the manifest last, so
// that a client never sees a manifest whose files or signature are not there yet.
// Without a signature, one left by an earlier signed publish is removed.
Result<void> rename_outputs(const Layout& layout, const std::vector<PlainResult>& plain_results,
                            const fs::path& staging, const fs::path& out_dir,
                            bool signed_manifest) {
  for (std::size_t i = 0; i < layout.plain_files.size(); ++i) {
    OSTRAVEL_TRY(rename_into_place(staged_plain(staging, i),
                                   out_dir / local_relative_path(layout.plain_files[i]->path)));
    if (plain_results[i].index_size == 0)
      continue;
    OSTRAVEL_TRY(rename_into_place(
        staged_chunk_blocks(staging, i),
        out_dir / local_relative_path(chunk_blocks_path(*layout.plain_files[i]))));
    OSTRAVEL_TRY(
        rename_into_place(staged_chunk_index(staging, i),
                          out_dir / local_relative_path(chunk_index_path(*layout.plain_files[i]))));
  }
  for (std::size_t p = 0; p < layout.packages.size(); ++p)
    OSTRAVEL_TRY(rename_into_place(staged_archive(staging, p),
                                   out_dir / local_relative_path(layout.packages[p].archive_path)));
  const std::string signature_name = manifest_signature_name();
  if (signed_manifest)
    OSTRAVEL_TRY(rename_into_place(staging / signature_name, out_dir / signature_name));
  OSTRAVEL_TRY(rename_into_place(staging / kManifestName, out_dir / kManifestName));
  if (!signed_manifest) {
    std::error_code ec;
    fs::remove(out_dir / signature_name, ec);
    if (ec)
      return fail(
          Error::from_system("Cannot remove " + display_path(out_dir / signature_name), ec));
  }
  return {};
}

} // namespace

Result<PublishSummary> publish(const PublishOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  OSTRAVEL_TRY(check_options(options));
  OSTRAVEL_TRY_ASSIGN(const auto key, load_signing_key(options));
  OSTRAVEL_TRY_ASSIGN(const Folders folders, open_folders(options));
  Layout layout;
  OSTRAVEL_TRY_ASSIGN(layout.packages, plan_packages(options.packages));
  OSTRAVEL_TRY(scan_build(options, folders, layout));
  OSTRAVEL_TRY(check_stop(options.stop));

  // Work in a staging folder inside the output folder, so that renames are atomic.
  StagingFolder staging(folders.out_dir / kStagingName);
  std::error_code ec;
  fs::remove_all(staging.path(), ec);
  fs::create_directories(staging.path(), ec);
  if (ec)
    return fail(Error::from_system("Cannot create " + display_path(staging.path()), ec));

  OSTRAVEL_TRY_ASSIGN(const auto plain_results, hash_and_pack(options, layout, staging.path()));
  OSTRAVEL_TRY_ASSIGN(const Manifest manifest, build_manifest(options, layout, plain_results));

  const fs::path staged_manifest = staging.path() / kManifestName;
  OSTRAVEL_TRY(write_manifest(staged_manifest, manifest_text(manifest)));
  OSTRAVEL_TRY_ASSIGN(const std::string manifest_bytes, verify_manifest(staged_manifest, manifest));
  if (key)
    OSTRAVEL_TRY(sign_manifest(*key, manifest_bytes, staging.path() / manifest_signature_name()));
  // The last moment a stop leaves the site as it was; from here on the renames go
  // through, so that clients never see half of a site.
  OSTRAVEL_TRY(check_stop(options.stop));
  OSTRAVEL_TRY(
      rename_outputs(layout, plain_results, staging.path(), folders.out_dir, key.has_value()));

  PublishSummary summary;
  summary.files = layout.plain_files.size();
  summary.packages = layout.packages.size();
  summary.bytes = manifest.total_size;
  summary.manifest = folders.out_dir / kManifestName;
  if (key)
    summary.signature = folders.out_dir / manifest_signature_name();
  summary.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return summary;
}

Result<std::string> generate_key_file(const fs::path& key_file) {
  OSTRAVEL_TRY_ASSIGN(const auto key, SigningKey::generate());
  OSTRAVEL_TRY_ASSIGN(const auto pem, key.pem());
  // Readable by its owner only, and never over a file that is there.
  OSTRAVEL_TRY_ASSIGN(auto output,
                      os::FileWriter::create(key_file, 0600, os::FileWriter::Existing::refuse));
  OSTRAVEL_TRY(output.write(pem));
  OSTRAVEL_TRY(output.close());
  return key.public_key_base64();
}

} // namespace ostravel::publish
