// Publishing a build folder: the manifest, the copied files, the packages and the
// refusals.
#include "file_io.hpp"
#include "ostravel/chunk_index.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/signature.hpp"
#include "publish.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace ostravel::publish {
namespace {

namespace fs = std::filesystem;
using ostravel::testing::read_file;
using ostravel::testing::TempDir;
using ostravel::testing::write_file;

// Hashes in one call what the publisher hashes while reading a file, so a test can compare a
// served file or a literal such as "hello\n" with the digest in the manifest.
std::string sha256_of(std::string_view text) {
  Sha256 digest;
  digest.update(std::as_bytes(std::span(text.data(), text.size())));
  return digest.finish();
}

// The parameter has to be an ordered_json: it keeps the keys in the order they stand in the text,
// while a plain nlohmann::json sorts them by name and would make the key order checks meaningless.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items())
    keys.push_back(item.key());
  return keys;
}

// Every regular file under `root`, relative path to content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Folders get no entry here, so a comparison of two trees can't see an empty folder, left behind
  // or missing. The tests check such folders with separate calls to fs::exists or
  // fs::is_directory.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      tree[entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
  return tree;
}

// Holds a build folder, an output folder beside it and options that already work. A test adds
// build files, changes the options it is about, publishes and then reads the output folder. The
// options persist between publishes within one test, so a test that publishes again has to reset
// whatever it changed.
class Publish : public ::testing::Test {
protected:
  Publish() {
    options.build_dir = dir / "build";
    options.out_dir = dir / "out";
    options.base_url = "http://127.0.0.1:8080/game/";
    options.version = "1.2.3";
    options.channel = "beta";
    options.game = "Ostravel";
    // A fixed time keeps the manifest predictable and is the base for the expiry date that the
    // signing test expects.
    options.generated_at_utc = "2026-01-02T03:04:05Z";
    // The callback captures this and appends without a lock. A test that expects no warnings has
    // to check the vector itself, since nothing else looks at it.
    options.warn = [this](const std::string& message) { warnings.push_back(message); };
  }

  // Writes under dir / "build" and not under options.build_dir. A test that points build_dir
  // elsewhere, as the refusal test does, has to write its files itself.
  void build_file(const std::string& path, std::string_view content) {
    write_file(dir / "build" / path, content);
  }

  // Reads from the current options.out_dir, so it follows a test that switches folders. It parses
  // the file anew on each call, and a text that isn't JSON throws and fails the test.
  nlohmann::ordered_json published_manifest() {
    return nlohmann::ordered_json::parse(read_file(options.out_dir / "manifest.json"));
  }

  std::vector<std::string> published_paths() {
    std::vector<std::string> paths;
    // The manifest needs a variable of its own. Looping directly over
    // published_manifest()["files"] would keep a reference into a temporary that, before C++23, is
    // destroyed before the first iteration.
    auto manifest = published_manifest();
    for (const auto& file : manifest["files"])
      paths.push_back(file["path"]);
    return paths;
  }

  // Publishes and expects success.
  void publish_ok() {
    // ASSERT_TRUE returns from this helper only. After a failure the calling test goes on, so its
    // later checks may report follow-up errors; the first message, with the whole error chain, is
    // the one to read.
    auto result = publish(options);
    ASSERT_TRUE(result) << result.error().chain();
  }

  // Publishes and returns the error message.
  std::string publish_error() {
    // Returns the outermost message without its causes. A publish that succeeds gives "(success)",
    // which makes a missing refusal readable in the test output and serves as the expected value
    // where success is wanted.
    auto result = publish(options);
    if (result)
      return "(success)";
    return result.error().message();
  }

  TempDir dir;
  PublishOptions options;
  std::vector<std::string> warnings;
};

// The files are created in an order that differs from the expected one, so the path check below
// shows that the manifest is sorted and doesn't merely follow creation order.
TEST_F(Publish, ManifestListsEveryFileInOrderAndReadsBack) {
  build_file("readme.txt", "hello\n");
  build_file("bin/game", "#!/bin/sh\n");
  // perm_options::add keeps the permissions the file already has. Without it the file would be
  // left with the execute bit alone and its content could not be read.
  fs::permissions(dir / "build/bin/game", fs::perms::owner_exec, fs::perm_options::add);
  build_file("patches/b.pck", "patch b");
  build_file("patches/a.pck", "patch a");
  build_file("Zeta/last.txt", "z");
  build_file("data/one.txt", "one");
  build_file("data/sub/two.txt", "two");
  // An empty folder has no file to imply it, so it survives only if the package holds an entry for
  // the folder itself.
  fs::create_directories(dir / "build/data/empty");
  // Only the folder is set, so the checks on the package entry below show the defaults: extraction
  // to "data", the marker "data/.ostravel_installed" and an archive that is kept after extraction.
  options.packages.push_back({.folder = "data"});
  publish_ok();

  auto manifest = published_manifest();
  EXPECT_EQ(keys_of(manifest),
            (std::vector<std::string>{"manifest_version", "game", "channel", "version",
                                      "generated_at_utc", "base_url", "entry",
                                      "delete_unknown_patch_files", "protected_dirs", "file_count",
                                      "total_size", "files"}));
  EXPECT_EQ(manifest["manifest_version"], 1);
  EXPECT_EQ(manifest["game"], "Ostravel");
  EXPECT_EQ(manifest["channel"], "beta");
  EXPECT_EQ(manifest["version"], "1.2.3");
  EXPECT_EQ(manifest["generated_at_utc"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(manifest["base_url"], "http://127.0.0.1:8080/game/");
  EXPECT_EQ(manifest["delete_unknown_patch_files"], true);

  std::vector<std::string> paths;
  std::uint64_t total = 0;
  for (const auto& file : manifest["files"]) {
    paths.push_back(file["path"]);
    // Adds up the listed sizes for the total_size check. For data.zip this is the size of the
    // archive, not of the files packed in it.
    total += file["size"].get<std::uint64_t>();
    // Every listed file is served at its path with the listed size and digest.
    std::string served = read_file(dir / "out" / file["path"].get<std::string>());
    EXPECT_EQ(served.size(), file["size"]) << file["path"];
    EXPECT_EQ(sha256_of(served), file["sha256"].get<std::string>()) << file["path"];
  }
  // The order is by byte value: "Z" (0x5A) comes before "b" (0x62), and "data.zip" takes the place
  // of everything under data/. The numeric indexes below (5, 1, 3 and 2) depend on this list, so a
  // new build file in this test can shift them.
  EXPECT_EQ(paths, (std::vector<std::string>{"Zeta/last.txt", "bin/game", "data.zip",
                                             "patches/a.pck", "patches/b.pck", "readme.txt"}));
  // A package counts as one file: five loose files and data.zip make 6.
  EXPECT_EQ(manifest["file_count"], 6);
  EXPECT_EQ(manifest["total_size"], total);

  const auto& plain = manifest["files"][5];
  // Comparing the whole key list also proves that optional keys are absent: readme.txt is neither
  // executable nor large enough for a chunk index, so it has no key for either.
  EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"type", "path", "size", "sha256"}));
  EXPECT_EQ(plain["type"], "file");
  EXPECT_EQ(plain["sha256"], sha256_of("hello\n"));
  EXPECT_EQ(manifest["files"][1]["executable"], true);
  EXPECT_EQ(manifest["files"][3]["type"], "file");

  const auto& package = manifest["files"][2];
  EXPECT_EQ(keys_of(package), (std::vector<std::string>{
                                  "type", "path", "size", "sha256", "extract_to", "install_marker",
                                  "delete_after_extract", "contained_files"}));
  EXPECT_EQ(package["type"], "zip_extract");
  EXPECT_EQ(package["extract_to"], "data");
  EXPECT_EQ(package["install_marker"], "data/.ostravel_installed");
  EXPECT_EQ(package["delete_after_extract"], false);
  // Counts one.txt and sub/two.txt. The folders sub and empty have entries in the archive but are
  // not counted as files.
  EXPECT_EQ(package["contained_files"], 2);
  EXPECT_FALSE(fs::exists(dir / "out/data")) << "package contents are not served loose";

  // The package holds the folder's tree, folders included, relative to the folder.
  ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && 7zz x -y -ounpacked out/data.zip" +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  // The names start below the packaged folder: "one.txt", not "data/one.txt". The extract_to value
  // supplies the folder on the receiving side.
  EXPECT_EQ(tree_of(dir / "unpacked"),
            (std::map<std::string, std::string>{{"one.txt", "one"}, {"sub/two.txt", "two"}}));
  EXPECT_TRUE(fs::is_directory(dir / "unpacked/empty"));

  // Reads the file back through the library's own parser, which the JSON checks above bypass.
  auto parsed = parse_manifest(read_file(dir / "out" / "manifest.json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->files.size(), 6u);
  EXPECT_FALSE(fs::exists(dir / "out/.ostravel-publish.tmp"));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Publish, PackageOptionsAreWrittenAsGiven) {
  build_file("levels/a.lvl", "a");
  // The spec is a folder followed by options separated by colons. The folder loses its leading
  // "./" and trailing "/", so the archive is named levels.zip, while extract_to and marker replace
  // both defaults that would come from the folder name.
  auto spec = parse_package_spec("./levels/:extract_to=content/levels:marker=markers/levels.txt"
                                 ":delete-after");
  ASSERT_TRUE(spec);
  options.packages.push_back(*spec);
  publish_ok();
  auto manifest = published_manifest();
  const auto& package = manifest["files"][0];
  EXPECT_EQ(package["path"], "levels.zip");
  EXPECT_EQ(package["extract_to"], "content/levels");
  EXPECT_EQ(package["install_marker"], "markers/levels.txt");
  EXPECT_EQ(package["delete_after_extract"], true);
}

TEST(PackageSpec, ParsesFolderAndOptions) {
  struct Case {
    std::string text;
    std::string folder;
    std::optional<std::string> extract_to;
    std::optional<std::string> marker;
    bool delete_after;
  };
  // An option that is not given stays nullopt instead of taking a default here, so the publisher
  // can still tell "not given" from a value. The third case shows that extract_to loses its
  // trailing slash too: "c/" becomes "c".
  const Case cases[] = {
      {"data", "data", std::nullopt, std::nullopt, false},
      {"./data/", "data", std::nullopt, std::nullopt, false},
      {"a/b:extract_to=c/", "a/b", "c", std::nullopt, false},
      {"a:marker=m/x.txt:delete-after", "a", std::nullopt, "m/x.txt", true},
  };
  for (const Case& c : cases) {
    auto spec = parse_package_spec(c.text);
    ASSERT_TRUE(spec) << c.text;
    EXPECT_EQ(spec->folder, c.folder) << c.text;
    EXPECT_EQ(spec->extract_to, c.extract_to) << c.text;
    EXPECT_EQ(spec->marker, c.marker) << c.text;
    EXPECT_EQ(spec->delete_after, c.delete_after) << c.text;
  }
  // An unknown option is quoted alone, without the folder before it, while a spec that lacks its
  // folder is quoted whole.
  EXPECT_EQ(parse_package_spec("data:level=9").error().message(),
            "Unknown package option: level=9");
  EXPECT_EQ(parse_package_spec(":delete-after").error().message(),
            "Package needs a folder of the build: :delete-after");
}

TEST(ExcludeGlob, MatchesComponentsOrWholePaths) {
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  const Case cases[] = {
      {"*.pdb", "game.pdb", true},
      {"*.pdb", "bin/x64/game.pdb", true},
      {"*.pdb", "game.pdb.txt", false},
      {"logs", "logs/today.txt", true},
      {"logs", "old-logs/today.txt", false},
      {"cache/*", "cache/a/b.bin", true},
      {"cache/*", "data/cache/a.bin", false},
      {"bin/*.map", "bin/game.map", true},
      {"bin/*.map", "bin/sub/game.map", false},
      {"bin/**.map", "bin/sub/game.map", true},
      {"**/tmp", "a/b/tmp/c", true},
      {"**/tmp", "tmp/c", true},
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file10.txt", false},
      {"[a-c]*.txt", "b.txt", true},
      {"[!a-c]*.txt", "b.txt", false},
      {"./docs/*.md", "docs/x.md", true},
      {"[]x]", "]", true},
      {"[a-c", "[a-c", true},
      {"a?c", "a/c", false},
      {"a[!b]c", "a/c", false},
      {"**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exclude_matches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
}

// Patterns with many stars against long names: a matcher that tries every way of
// splitting the name between the stars would not finish in a lifetime here.
TEST(ExcludeGlob, ManyStarsOnALongNameFinish) {
  // Forty "*a" pairs can be placed on 300 letters in more than 10^40 ways, and the final "*b"
  // fails for each of them. The mismatch is the expensive case; the twin check with a "b" at the
  // end shows that the same pattern can still match.
  std::string stars;
  std::string double_stars;
  for (int i = 0; i < 40; ++i) {
    stars += "*a";
    double_stars += "**a";
  }
  const std::string name(300, 'a');
  std::string folders;
  for (int i = 0; i < 150; ++i)
    folders += "a/";
  EXPECT_FALSE(exclude_matches(stars + "*b", name));
  EXPECT_TRUE(exclude_matches(stars + "*b", name + "b"));
  // The "x/" prefix puts a slash into the pattern, so it is matched against the path from its
  // start and not against single components. The 150 nested folders make each "**" cross slashes.
  EXPECT_FALSE(exclude_matches("x/" + double_stars + "**b", "x/" + folders + "a"));
  EXPECT_TRUE(exclude_matches("x/" + double_stars + "**b", "x/" + folders + "b"));
}

TEST_F(Publish, ExcludedFilesAndFoldersAreLeftOut) {
  build_file("game.exe", "exe");
  build_file("game.pdb", "symbols");
  build_file("logs/today.txt", "log");
  build_file("data/cache/x.bin", "cache");
  build_file("data/keep.bin", "keep");
  // The three patterns cover a name pattern, a whole folder and a folder inside a package.
  // Excludes apply before packing: data.zip holds only keep.bin, hence a contained_files of 1
  // below.
  options.excludes = {"*.pdb", "logs", "data/cache"};
  options.packages.push_back({.folder = "data"});
  publish_ok();
  EXPECT_EQ(published_paths(), (std::vector<std::string>{"data.zip", "game.exe"}));
  EXPECT_EQ(published_manifest()["files"][0]["contained_files"], 1);
  EXPECT_EQ(tree_of(dir / "out").count("game.pdb"), 0u);
}

TEST_F(Publish, TheBaseUrlIsAnAbsoluteHttpFolderUrl) {
  build_file("a.txt", "a");
  const std::string refused = "The base URL must be an absolute http or https URL ending in "
                              "\"/\": ";
  struct Case {
    std::string url;
    std::string error; // empty: accepted
  };
  const std::vector<Case> cases{
      {"https://updates.example/ostravel/", ""},
      {"HTTP://127.0.0.1:8080/", ""},
      {"https://user@cdn.example/a/b/", ""},
      {"   ", "The base URL must not be empty"},
      {"not a url", refused + "not a url"},
      {"https://updates.example/ostravel", refused + "https://updates.example/ostravel"},
      {"ftp://updates.example/", refused + "ftp://updates.example/"},
      {"/ostravel/", refused + "/ostravel/"},
      {"https:///ostravel/", refused + "https:///ostravel/"},
      {"https://:8080/", refused + "https://:8080/"},
      {" https://updates.example/", refused + " https://updates.example/"},
      {"https://updates.example/a b/", refused + "https://updates.example/a b/"},
      {"https://updates.example/?v=1/", refused + "https://updates.example/?v=1/"},
  };
  for (const Case& c : cases) {
    options.base_url = c.url;
    // Written anew in each round, because an accepted URL replaces the file with a real manifest
    // and the next refusal has to find "previous" again.
    write_file(options.out_dir / "manifest.json", "previous");
    if (c.error.empty()) {
      EXPECT_EQ(publish_error(), "(success)") << c.url;
      EXPECT_EQ(published_manifest()["base_url"], c.url);
    } else {
      EXPECT_EQ(publish_error(), c.error);
      EXPECT_EQ(read_file(options.out_dir / "manifest.json"), "previous") << c.url;
    }
  }
}

TEST_F(Publish, RefusesWhatTheLauncherWouldRefuse) {
  // Each case lists the build's files, the folders to package and the expected message. The files
  // are really created, so the test needs a file system that tells letter case apart and accepts
  // backslashes, colons and invalid UTF-8 in names.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> packages;
    std::string message;
  };
  // Several conflicts arise only from names the publisher adds: packaging "data" claims data.zip
  // and data/.ostravel_installed, and a large file claims its two side files. The reserved names
  // are compared without regard to letter case, so Manifest.JSON is refused as well.
  const std::vector<Case> cases = {
      {{"Readme.txt", "readme.txt"},
       {},
       "Paths differ only in letter case: Readme.txt and readme.txt"},
      {{"Data/a.txt", "data/A.txt"},
       {},
       "Paths differ only in letter case: Data/a.txt and data/A.txt"},
      {{"C:evil.txt"}, {}, "Unsafe manifest path: C:evil.txt"},
      {{"a/..\\evil.txt"}, {}, "Unsafe manifest path: a/..\\evil.txt"},
      {{"\\evil.txt"}, {}, "Unsafe manifest path: \\evil.txt"},
      {{"data/x.txt", "data.zip"}, {"data"}, "Path is published twice: data.zip"},
      {{"data/x.txt", "data/.ostravel_installed"},
       {"data"},
       "Path is published twice: data/.ostravel_installed"},
      {{"patches/a.pck"},
       {"patches"},
       "Patch files must stay plain files, but package patches "
       "holds patches/a.pck"},
      {{"Manifest.JSON"}, {}, "The build holds Manifest.JSON, which is the manifest's own name"},
      {{"manifest.json.SIG"},
       {},
       "The build holds manifest.json.SIG, which is the manifest signature's name"},
      {{"x.txt"}, {"data"}, "Package folder not found in the build: data"},
      {{"a/b/x.txt"}, {"a", "a/b"}, "Package folders overlap: a and a/b"},
      {{"a.txt"}, {"../outside"}, "Unsafe manifest path: ../outside"},
      {{std::string("bad\xff.txt")}, {}, "File name is not valid UTF-8: bad\xff.txt"},
      {{"big.bin", "big.bin.ostravel-chunks"},
       {},
       "The chunk index of big.bin cannot be named big.bin.ostravel-chunks"},
      {{"big.bin", "BIG.bin.Ostravel-Chunks"},
       {},
       "The chunk index of big.bin cannot be named big.bin.ostravel-chunks"},
      {{"big.bin", "big.bin.ostravel-blocks"},
       {},
       "The block digests of big.bin cannot be named big.bin.ostravel-blocks"},
  };
  // Every file written below holds the 7 bytes of "content", so a threshold of 1 covers them all.
  // Without it, the last three cases would have no side files to collide with and would publish.
  options.chunk_index_threshold = 1; // every file gets a chunk index
  for (const Case& c : cases) {
    // A fresh folder for each case keeps the files of one case from causing the refusal expected
    // in another.
    TempDir case_dir;
    options.build_dir = case_dir / "build";
    options.out_dir = case_dir / "out";
    fs::create_directories(options.build_dir);
    write_file(options.out_dir / "manifest.json", "previous");
    for (const std::string& file : c.files)
      write_file(options.build_dir / file, "content");
    options.packages.clear();
    for (const std::string& folder : c.packages)
      options.packages.push_back({.folder = folder});
    auto result = publish(options);
    // Stops at the first case that publishes by mistake, since there is no error to read then.
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    // Nothing of the failed publish is left, and the previous manifest stands.
    EXPECT_EQ(tree_of(options.out_dir),
              (std::map<std::string, std::string>{{"manifest.json", "previous"}}))
        << c.message;
  }
}

TEST_F(Publish, FilesFromTheThresholdOnGetAChunkIndexAndBlockDigestsThatTheirEntryNames) {
  // The seed is fixed, and the standard defines the sequence of mt19937_64, so the content and its
  // chunks are the same on every run.
  std::mt19937_64 random(27);
  std::string big(std::size_t{1} << 20, '\0');
  for (char& c : big)
    c = static_cast<char>(random() & 0xFF);
  build_file("data/world.pak", big); // at the default threshold of 1 MiB
  // One byte less, 1,048,575 against 1,048,576, shows that the threshold itself is included:
  // world.pak gets an index and this file does not.
  build_file("data/almost.pak", big.substr(1));
  // Block digests of more than the writer holds in memory at once.
  const std::string zeros((std::size_t{5} << 20) + 1000, '\0');
  build_file("data/zeros.pak", zeros);
  build_file("readme.txt", "hello\n");
  publish_ok();

  const auto manifest = published_manifest();
  // Keyed by path so that the checks don't depend on positions in the manifest.
  std::map<std::string, nlohmann::ordered_json> entries;
  for (const auto& file : manifest["files"])
    entries[file["path"].get<std::string>()] = file;
  const auto& world = entries["data/world.pak"];
  EXPECT_EQ(keys_of(world),
            (std::vector<std::string>{"type", "path", "size", "sha256", "chunk_index",
                                      "chunk_index_size", "chunk_index_sha256", "chunk_blocks"}));
  EXPECT_EQ(world["chunk_index"], "data/world.pak.ostravel-chunks");
  EXPECT_EQ(world["chunk_blocks"], "data/world.pak.ostravel-blocks");
  const std::string index = read_file(options.out_dir / "data/world.pak.ostravel-chunks");
  EXPECT_EQ(world["chunk_index_size"], index.size());
  EXPECT_EQ(world["chunk_index_sha256"], sha256_of(index));
  // The expected index is computed here from the content in memory, with the parameters the
  // publisher is expected to use. Changing the publisher's parameters therefore has to go along
  // with a change here.
  Chunker chunker(kDefaultChunkParameters);
  chunker.update(std::as_bytes(std::span(big)));
  const auto parsed = parse_chunk_index(index);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, chunker.finish());
  // Holds pointers so that the contents, 1 MiB and over 5 MiB, are not copied. Both strings have
  // to outlive the loop.
  const std::vector<std::pair<std::string, const std::string*>> chunked{{"data/world.pak", &big},
                                                                        {"data/zeros.pak", &zeros}};
  for (const auto& [path, content] : chunked) {
    std::string blocks;
    BlockHasher hasher;
    // The callback gets the content one chunk at a time and appends the digests of that chunk, so
    // the blocks are cut within each chunk and not across the whole file. The result of finish is
    // dropped below; it is called to complete the run of chunks.
    Chunker block_chunker(kDefaultChunkParameters, [&](std::span<const std::byte> chunk) {
      hasher.append_digests(chunk, blocks);
    });
    block_chunker.update(std::as_bytes(std::span(*content)));
    (void)block_chunker.finish();
    // Compared whole but not printed: the digests of zeros.pak are many KiB.
    const std::string written = read_file(options.out_dir / (path + ".ostravel-blocks"));
    EXPECT_EQ(written.size(), blocks.size()) << path;
    EXPECT_TRUE(written == blocks) << path;
  }
  for (const std::string path : {"data/almost.pak", "readme.txt"}) {
    EXPECT_FALSE(entries[path].contains("chunk_index")) << path;
    EXPECT_FALSE(entries[path].contains("chunk_blocks")) << path;
    EXPECT_FALSE(fs::exists(options.out_dir / (path + ".ostravel-chunks"))) << path;
    EXPECT_FALSE(fs::exists(options.out_dir / (path + ".ostravel-blocks"))) << path;
  }

  // A threshold of 0 writes none.
  options.out_dir = dir / "out-without";
  // The output folder was switched just before, so the checks for missing side files can't be
  // confused by those of the first publish. world.pak is still in the build and would qualify
  // under the default threshold.
  options.chunk_index_threshold = 0;
  publish_ok();
  const auto without = published_manifest();
  for (const auto& file : without["files"]) {
    EXPECT_FALSE(file.contains("chunk_index")) << file["path"];
    EXPECT_FALSE(file.contains("chunk_blocks")) << file["path"];
  }
  EXPECT_FALSE(fs::exists(options.out_dir / "data/world.pak.ostravel-chunks"));
  EXPECT_FALSE(fs::exists(options.out_dir / "data/world.pak.ostravel-blocks"));
}

TEST_F(Publish, SymbolicLinksAreSkippedWithAWarning) {
  build_file("real.txt", "real");
  build_file("folder/inside.txt", "inside");
  // The links cover a file, a folder and a target outside the build. All are skipped, even those
  // whose target is published under its own name, so no content is listed twice or taken from
  // elsewhere.
  fs::create_symlink("real.txt", dir / "build/link.txt");
  fs::create_directory_symlink("folder", dir / "build/linked-folder");
  fs::create_symlink("/etc/passwd", dir / "build/outside");
  publish_ok();
  EXPECT_EQ(published_paths(), (std::vector<std::string>{"folder/inside.txt", "real.txt"}));
  // The order in which a directory is walked is unspecified, so the warnings are sorted before
  // they are compared.
  std::ranges::sort(warnings);
  EXPECT_EQ(warnings, (std::vector<std::string>{"skipping symbolic link: link.txt",
                                                "skipping symbolic link: linked-folder",
                                                "skipping symbolic link: outside"}));
}

// A folder the walk cannot enter fails the publish, instead of publishing the build
// without the files below it. Here the walk runs out of file handles, one for each level
// of a deep tree, while reading a folder's entries still works.
TEST_F(Publish, AFolderThatCannotBeReadFailsThePublish) {
  build_file("top.txt", "top");
  fs::path deep = dir / "build";
  // The depth has to be well above the spare file handles allowed below (64 levels against about
  // 16), or the walk would reach the bottom and the publish would succeed.
  for (int depth = 0; depth < 64; ++depth)
    deep /= "d";
  build_file(deep.lexically_relative(dir / "build").generic_string() + "/deep.txt", "deep");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Counts the handles in use, so the limit fits whatever the test runner holds open. The
  // iterator's own handle is counted too, which leaves at most one more spare handle than
  // intended.
  const auto open_now = static_cast<rlim_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  rlimit low = before;
  // Only the soft limit is lowered. The hard limit stays, so the process can raise the soft one
  // again without special rights.
  low.rlim_cur = open_now + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string error = publish_error();
  // The limit is restored before anything is checked. A failing assertion placed earlier would
  // leave the test with the low limit, and later tests would run out of handles.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(error, "Cannot read the build folder " + ostravel::display_path(dir / "build") +
                       ": Too many open files");
  EXPECT_FALSE(fs::exists(options.out_dir / "manifest.json"));
}

TEST_F(Publish, PublishingTwiceGivesTheSameBytes) {
  // The sizes run from 0 to 39,000 bytes, so an empty file is included and the files take
  // different times to process.
  for (int i = 0; i < 40; ++i)
    build_file("files/file" + std::to_string(i) + ".txt", std::string(1000u * unsigned(i), 'x'));
  for (int i = 0; i < 30; ++i)
    build_file("pack/sub" + std::to_string(i % 3) + "/f" + std::to_string(i),
               "package file " + std::to_string(i));
  build_file("patches/p.pck", "patch");
  options.packages.push_back({.folder = "pack"});
  // With an empty time the publisher fills in the current one, which is the only part that may
  // differ between the two runs.
  options.generated_at_utc.clear();
  options.threads = 1;
  publish_ok();
  auto first = tree_of(dir / "out");
  // One thread against eight: files then finish in a different order, and neither the manifest nor
  // the archive may show it.
  options.threads = 8;
  publish_ok();
  auto second = tree_of(dir / "out");
  std::regex generated(R"re("generated_at_utc": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re");
  // Makes sure the time is there in the expected form before it is cut out of both manifests;
  // otherwise the replacement could silently do nothing.
  ASSERT_TRUE(std::regex_search(first["manifest.json"], generated));
  for (auto* tree : {&first, &second})
    (*tree)["manifest.json"] = std::regex_replace((*tree)["manifest.json"], generated, "");
  EXPECT_EQ(first, second);
}

TEST_F(Publish, OutputFolderInsideTheBuildIsNotPublished) {
  build_file("a.txt", "a");
  // The second publish is the real test: by then build/site holds a copy of a.txt and a manifest,
  // which would be listed as site/a.txt and site/manifest.json if the walk entered the folder.
  options.out_dir = dir / "build/site";
  publish_ok();
  publish_ok();
  EXPECT_EQ(published_paths(), (std::vector<std::string>{"a.txt"}));
}

TEST_F(Publish, SignsTheExactManifestBytesBeforeTheManifestGoesLive) {
  build_file("a.txt", "a");
  const fs::path key_file = dir / "keys/studio.pem";
  fs::create_directories(key_file.parent_path());
  const auto public_key = generate_key_file(key_file);
  ASSERT_TRUE(public_key) << public_key.error().chain();
  // The mask limits the comparison to the permission bits. The private key must be readable and
  // writable by its owner and by nobody else.
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A second run must not replace the file: an overwritten private key is lost, and manifests
  // could no longer be signed for those who hold its public key.
  const auto again = generate_key_file(key_file);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Cannot create " + key_file.string() + ": File exists");

  options.sign_key = key_file;
  // Thirty days after 2026-01-02T03:04:05Z is 2026-02-01T03:04:05Z: 29 days lead to 31 January and
  // one more to 1 February. The time of day is kept.
  options.expires_days = 30;
  auto summary = publish(options);
  ASSERT_TRUE(summary) << summary.error().chain();
  // The summary gives a resolved path, so the expected one is made canonical too; the temporary
  // folder may be reached through a symbolic link.
  EXPECT_EQ(summary->signature, fs::canonical(options.out_dir) / "manifest.json.sig");
  const std::string manifest = read_file(options.out_dir / "manifest.json");
  const std::string signature = read_file(options.out_dir / "manifest.json.sig");
  EXPECT_EQ(signature.size(), 89u);
  // The check covers the bytes as they stand in the file, so formatting the manifest again after
  // signing would break it. The function takes a list of accepted keys, here a span over the
  // single one.
  EXPECT_TRUE(verify_manifest_signature(manifest, signature, std::span(&*public_key, 1)));
  EXPECT_EQ(published_manifest()["expires_at_utc"], "2026-02-01T03:04:05Z");
  EXPECT_FALSE(fs::exists(options.out_dir / ".ostravel-publish.tmp"));

  // A key that is not one fails before anything is written.
  options.sign_key = dir / "build/a.txt";
  // The key is now a.txt from the build, which holds just "a". The manifest compared below is
  // still the signed one from the first publish.
  auto refused = publish(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Cannot use the signing key " + options.sign_key.string());
  EXPECT_EQ(read_file(options.out_dir / "manifest.json"), manifest);

  // Published unsigned, the old signature goes: it would not match the new manifest.
  options.sign_key.clear();
  // Zero days means no expiry, and the key is then left out of the manifest rather than written
  // empty.
  options.expires_days = 0;
  publish_ok();
  EXPECT_FALSE(fs::exists(options.out_dir / "manifest.json.sig"));
  EXPECT_FALSE(published_manifest().contains("expires_at_utc"));
}

// A stop while files are hashed and packed leaves the output folder as it was: no
// staging folder, the old manifest, nothing new beside it.
TEST_F(Publish, AStopLeavesTheOutputFolderAsItWas) {
  for (int i = 0; i < 8; ++i)
    build_file("data/" + std::to_string(i) + ".bin", std::string(1000, 'x'));
  build_file("a.txt", "a");
  options.packages.push_back({.folder = "data"});
  // With one thread the progress reports come one after another, so the callback can append to the
  // vector without a lock and the stop falls at a known point.
  options.threads = 1;
  write_file(options.out_dir / "manifest.json", "previous");
  PauseFlag stop;
  std::vector<PublishProgress> seen;
  options.stop = &stop;
  options.on_progress = [&](const PublishProgress& progress) {
    seen.push_back(progress);
    // Requests the stop from inside the second report. The later check that exactly two reports
    // were seen shows that no further file was finished after it.
    if (seen.size() == 2)
      stop.request();
  };
  const auto stopped = publish(options);
  ASSERT_FALSE(stopped);
  // A stop has an error kind of its own, so a caller can tell it from a failure without comparing
  // the message.
  EXPECT_EQ(stopped.error().kind(), ErrorKind::paused);
  EXPECT_EQ(stopped.error().message(), "Publishing stopped");
  EXPECT_EQ(tree_of(options.out_dir),
            (std::map<std::string, std::string>{{"manifest.json", "previous"}}));
  EXPECT_FALSE(fs::exists(options.out_dir / ".ostravel-publish.tmp"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].done_files, 2u);
  // Progress counts the files of the build, not the entries of the manifest: the eight packed
  // files count singly, and a.txt makes nine. The bytes are 8 * 1000 + 1 = 8001.
  EXPECT_EQ(seen[1].total_files, 9u);
  EXPECT_EQ(seen[1].total_bytes, 8001u);

  // Without a stop, the progress ends at the whole build.
  stop.clear();
  options.on_progress = [&](const PublishProgress& progress) { seen.push_back(progress); };
  publish_ok();
  EXPECT_EQ(seen.back().done_files, 9u);
  EXPECT_EQ(seen.back().done_bytes, 8001u);
}

// Whether process `pid` (a child not yet waited for) still runs: not yet a zombie.
bool is_running(pid_t pid) {
  // The file disappears once the process has been waited for, so a failed open means it is not
  // running. A zombie still has the file, which is why its state has to be read too.
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr)
    return false;
  char state = 'Z';
  // Skips the process number and the name in parentheses, which may contain spaces, then reads the
  // state letter: "S" from "1234 (name) S". The starred fields are not counted, so a successful
  // read returns 1.
  const int read = std::fscanf(stat, "%*d (%*[^)]) %c", &state);
  std::fclose(stat);
  return read == 1 && state != 'Z';
}

TEST(PublishCommandLine, ProgressIsALiveLineOnATerminalOnly) {
  TempDir dir;
  write_file(dir / "build/a.txt", "hello");
  const std::vector<std::string> args{(dir / "build").string(), (dir / "out").string(),
                                      "--base-url", "http://127.0.0.1/"};
  const auto live = ostravel::testing::run_process(
      OSTRAVEL_PUBLISH_EXE, args,
      {.env = {{"TERM", "xterm"}}, .stderr_terminal = true, .while_running = {}});
  EXPECT_EQ(live.status, 0) << live.err;
  // "\r\033[K" moves to the start of the line and clears it. It comes before the progress text, to
  // redraw it, and once more at the end, so that no progress line is left on the terminal. The 5 B
  // are the bytes of "hello".
  EXPECT_EQ(live.err, "\r\033[KPublishing 100.0%  5 B / 5 B  1 / 1 files\r\033[K");
  // Elsewhere a plain line is due only after 5 s.
  const auto plain = ostravel::testing::run_process(OSTRAVEL_PUBLISH_EXE, args);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
}

// SIGINT, SIGTERM and SIGHUP stop the program the same way, also in the middle of one
// large file, with the status of a death by the signal.
TEST(PublishCommandLine, AStopSignalRemovesWhatTheRunWrote) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    // Reading a sparse file of 64 GiB takes far longer than the test waits for the
    // staging folder; zstd makes its zeros small.
    fs::create_directories(dir / "build/data");
    {
      std::FILE* huge = std::fopen((dir / "build/data/huge.bin").c_str(), "w");
      ASSERT_NE(huge, nullptr);
      // Extending the empty file this way sets its size without writing data, so it takes almost
      // no disk space. The cast is needed because 64 << 30 doesn't fit in a 32-bit int.
      ASSERT_EQ(::ftruncate(::fileno(huge), std::int64_t{64} << 30), 0);
      std::fclose(huge);
    }
    write_file(dir / "out/manifest.json", "previous");
    const fs::path staging = dir / "out/.ostravel-publish.tmp";
    const auto outcome = ostravel::testing::run_process(
        OSTRAVEL_PUBLISH_EXE,
        {(dir / "build").string(), (dir / "out").string(), "--base-url", "http://127.0.0.1/",
         "--package", "data", "--zip-method", "zstd"},
        {.env = {}, .stderr_terminal = false, .while_running = [&](pid_t pid, const fs::path&) {
           std::error_code ec;
           // Waits until the staging folder has content, so that the signal arrives in the middle
           // of the work. While the folder doesn't exist yet, is_empty returns false and sets ec,
           // hence the second condition. is_running ends the wait if the program exits early,
           // which would otherwise make the loop endless.
           while ((fs::is_empty(staging, ec) || ec) && is_running(pid))
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
           ::kill(pid, signal);
         }});
    // 128 plus the signal number is what a shell reports for such a death: 130 for SIGINT, 143 for
    // SIGTERM and 129 for SIGHUP.
    EXPECT_EQ(outcome.status, 128 + signal) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("ostravel-publish: stopped; " + (dir / "out").string() +
                                      " is as it was\n"))
        << outcome.err;
    EXPECT_EQ(tree_of(dir / "out"),
              (std::map<std::string, std::string>{{"manifest.json", "previous"}}));
    EXPECT_FALSE(fs::exists(staging));
  }
}

TEST(PublishCommandLine, TheChunkIndexThresholdIsAWholeNumberOfBytes) {
  TempDir dir;
  write_file(dir / "build/a.bin", std::string(4096, 'a'));
  // The file has 4096 bytes, so the first two values lie on either side of the limit: 4096 gives
  // it an index, 4097 does not. The rest, a unit suffix, a sign, an empty text and a hexadecimal
  // form, are refused with status 2.
  for (const std::string_view threshold : {"4096", "4097", "1M", "-1", "", "0x10"}) {
    // Each value gets its own output folder, so an index written for 4096 can't be found when 4097
    // is checked.
    const fs::path out = dir / ("out-" + std::string(threshold));
    const auto outcome = ostravel::testing::run_process(
        OSTRAVEL_PUBLISH_EXE,
        {(dir / "build").string(), out.string(), "--base-url", "http://127.0.0.1/",
         "--chunk-index-threshold", std::string(threshold)});
    const bool whole = threshold == "4096" || threshold == "4097";
    EXPECT_EQ(outcome.status, whole ? 0 : 2) << threshold << ": " << outcome.err;
    if (!whole)
      EXPECT_TRUE(outcome.err.starts_with(
          "ostravel-publish: --chunk-index-threshold needs a whole number of bytes\n"))
          << outcome.err;
    else
      EXPECT_EQ(fs::exists(out / "a.bin.ostravel-chunks"), threshold == "4096") << threshold;
  }
}

TEST(PublishCommandLine, KeygenPrintsThePublicKeyOfTheKeyItWrites) {
  TempDir dir;
  const fs::path key_file = dir / "key.pem";
  const std::string command =
      std::string(OSTRAVEL_PUBLISH_EXE) + " keygen '" + key_file.string() + "'";
  // popen passes on standard output only, so the key has to be printed there and not on standard
  // error.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  // The result is kept and asserted only after pclose, so a failed read neither leaves the pipe
  // open nor hides the exit status.
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  EXPECT_EQ(::pclose(pipe), 0);
  ASSERT_TRUE(got);
  // Derives the public key again from the private key on disk, which proves that the printed line
  // belongs to the written file. fgets keeps the line end, hence the "\n" in the comparison.
  const auto key = SigningKey::from_pem(read_file(key_file));
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(line), key->public_key_base64() + "\n");
}

} // namespace
} // namespace ostravel::publish
