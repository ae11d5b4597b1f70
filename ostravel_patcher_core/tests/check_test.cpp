/*
 * Runs plan_updates on real temporary folders and compares the planned paths and reasons, in
 * manifest order, with the expected ones. A normal check judges plain files by presence, length,
 * mode and recorded digest without reading them, while a repair hashes their content and plans
 * every package again. Small builders make the manifest entries, and FIFOs and sockets take the
 * place of files that would block or refuse a read. The last tests cover the file digest, the
 * streaming digest and digest comparison by themselves.
 */
#include "ostravel/check.hpp"
#include "ostravel/download.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/sha256.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace ostravel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// SHA-256 of "hello" and of empty input.
constexpr std::string_view kHelloSha =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The default digest belongs to the five bytes "hello", so an entry of size 5 is up to date once a
// test has written that text. Other sizes serve tests where the file is absent or its length
// should differ.
ManifestFile plain(std::string path, std::uint64_t size, std::string_view sha256 = kHelloSha) {
  ManifestFile file;
  file.path = std::move(path);
  file.size = size;
  file.sha256 = sha256;
  return file;
}

// The digest given here is what the text of the marker file is compared with. The fixed size of
// 100 enters the byte totals when the package is planned.
ManifestFile package(std::string path, std::string marker, std::string_view sha256 = kHelloSha) {
  ManifestFile file = plain(std::move(path), 100, sha256);
  file.type = "ZIP_extract";
  file.extract_to = "data";
  file.install_marker = std::move(marker);
  return file;
}

// The version and channel set here are expected back in the check result by the first test.
Manifest manifest_of(std::vector<ManifestFile> files) {
  Manifest manifest;
  manifest.version = "1.2.3";
  manifest.channel = "beta";
  manifest.base_url = "https://cdn.example/";
  manifest.files = std::move(files);
  return manifest;
}

// The two fields of a FileUpdate that most comparisons here need, so that expected lists stay
// short.
struct Planned {
  std::string path;
  std::string reason;
};

std::vector<Planned> planned(const UpdateCheck& check) {
  std::vector<Planned> out;
  out.reserve(check.updates.size());
  for (const FileUpdate& update : check.updates)
    out.push_back({update.path, update.reason});
  return out;
}

// Lets EXPECT_EQ compare whole vectors of Planned, order included.
bool operator==(const Planned& a, const Planned& b) {
  return a.path == b.path && a.reason == b.reason;
}

// GoogleTest finds this through the namespace of Planned and prints a path and reason on failure
// instead of raw bytes.
void PrintTo(const Planned& p, std::ostream* os) {
  *os << p.path << " (" << p.reason << ")";
}

TEST(Check, EmptyOrMissingFolderPlansEverything) {
  const TempDir dir;
  // A display name is passed on with its spaces untouched, but one that is blank gives way to the
  // path, as the expected list shows.
  ManifestFile labelled = plain("bin/game.exe", 7);
  labelled.display_name = "  The game ";
  ManifestFile blank_label = plain("bin/lib.so", 9);
  blank_label.display_name = " \t ";
  const Manifest manifest =
      manifest_of({labelled, blank_label, package("packages/data.zip", "data/.marker")});

  // A base folder that does not exist has to give the same plan as an empty one, not an error.
  for (const fs::path& base : {dir.path(), dir / "not-there"}) {
    const auto check = plan_updates(base, PatcherConfig{}, manifest, false);
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->version, "1.2.3");
    EXPECT_EQ(check->channel, "beta");
    EXPECT_EQ(check->file_count, 3U);
    EXPECT_EQ(check->update_count, 3U);
    // 7 + 9 + 100: the package counts with its own size, like a plain file.
    EXPECT_EQ(check->update_bytes, 116U);
    // The last flag is true only for the package. A package without its marker also gets another
    // reason than a plain file that is missing.
    const std::vector<FileUpdate> expected{
        {"bin/game.exe", "  The game ", 7, "missing", true, false},
        {"bin/lib.so", "bin/lib.so", 9, "missing", true, false},
        {"packages/data.zip", "packages/data.zip", 100, "package missing or marker outdated", true,
         true},
    };
    EXPECT_EQ(check->updates, expected);
  }
}

TEST(Check, PlainFilesByLengthAndInRepairByDigest) {
  const TempDir dir;
  write_file(dir / "same.txt", "hello");
  write_file(dir / "other.txt", "jello"); // right length, other content
  write_file(dir / "sub/short.txt", "0123456789");
  write_file(dir / "empty", "");
  write_file(dir / "upper.txt", "hello");
  // The same digest in upper case: the repair below hashes this file and must still accept it.
  std::string upper(kHelloSha);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Marked executable without the bit: a right content only wants its mode, a wrong one
  // (seen by a repair) is downloaded again.
  write_file(dir / "lost_bit", "hello");
  write_file(dir / "lost_bit_wrong", "jello");
  write_file(dir / "runs", "hello");
  // The owner's execute bit alone is enough for the entry to count as up to date.
  fs::permissions(dir / "runs", fs::perms::owner_exec, fs::perm_options::add);
  const auto executable = [](ManifestFile file) {
    file.executable = true;
    return file;
  };

  // "sub\\short.txt" and "./sub//short.txt" name one file of ten bytes. The first entry asks for
  // 12 bytes and fails by length; the second has the right length but a wrong digest, which only
  // the repair notices. Plans keep the manifest's spelling of a path.
  const Manifest manifest = manifest_of({
      plain("same.txt", 5),
      plain("other.txt", 5),
      plain("sub\\short.txt", 12),
      plain("empty", 0, kEmptySha),
      plain("upper.txt", 5, upper),
      plain("gone.txt", 3),
      plain("./sub//short.txt", 10, kEmptySha),
      executable(plain("lost_bit", 5)),
      executable(plain("lost_bit_wrong", 5)),
      executable(plain("runs", 5)),
  });

  const auto normal = plan_updates(dir.path(), PatcherConfig{}, manifest, false);
  ASSERT_TRUE(normal) << normal.error().message();
  EXPECT_EQ(planned(*normal), (std::vector<Planned>{
                                  {"sub\\short.txt", "size changed local=10 remote=12"},
                                  {"gone.txt", "missing"},
                                  {"lost_bit", "mode changed"},
                                  {"lost_bit_wrong", "mode changed"},
                              }));
  // 12 + 3 + 5 + 5: an entry that only needs its mode changed still adds its full size.
  EXPECT_EQ(normal->update_bytes, 25U);

  const auto repair = plan_updates(dir.path(), PatcherConfig{}, manifest, true);
  ASSERT_TRUE(repair) << repair.error().message();
  EXPECT_EQ(planned(*repair), (std::vector<Planned>{
                                  {"other.txt", "hash mismatch"},
                                  {"sub\\short.txt", "size changed local=10 remote=12"},
                                  {"gone.txt", "missing"},
                                  {"./sub//short.txt", "hash mismatch"},
                                  {"lost_bit", "mode changed"},
                                  {"lost_bit_wrong", "hash mismatch"},
                              }));
  // file_count covers the whole manifest, while the other two totals cover the planned entries
  // only. The bytes are 5 + 12 + 3 + 10 + 5 + 5.
  EXPECT_EQ(repair->file_count, 10U);
  EXPECT_EQ(repair->update_count, 6U);
  EXPECT_EQ(repair->update_bytes, 40U);
}

TEST(Check, ANormalCheckSeesRecordedContentChangesWithoutReading) {
  const TempDir dir;
  constexpr std::string_view kJelloSha =
      "b4bc3bb3f9b8ed0ed6a3c6d2e4b4a3b1d2f5e3a10d1b0e9d4a0b6e0c6d3f2a1b"; // not computed
  for (const char* name : {"recorded_same", "recorded_other", "unrecorded", "d/x.bin"})
    write_file(dir / name, "hello");
  // A FIFO of the right length would hang a read: the record is enough.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The records, not the bytes, drive the normal check. "recorded_other" holds "hello" on disk,
  // just as the manifest asks, yet is planned because its record names another digest.
  InstallState state;
  state.files = {{"recorded_same", std::string(kHelloSha)},
                 {"recorded_other", std::string(kJelloSha)},
                 {"fifo", std::string(kJelloSha)},
                 {"d/x.bin", std::string(kHelloSha)}};
  // The state has to be on disk before planning, as plan_updates gets only the folder and finds
  // the records there.
  ASSERT_TRUE(write_install_state(dir.path(), state));

  const Manifest manifest = manifest_of({
      plain("recorded_same", 5),
      plain("recorded_other", 5),
      plain("unrecorded", 5, kJelloSha), // no record: the length decides, as always
      plain("fifo", 0, kHelloSha),
      // Two names of one file: it holds what the last one installed, so only the last
      // is compared with the record.
      plain("d\\x.bin", 5, kJelloSha),
      plain("d//x.bin", 5, kHelloSha),
  });
  const auto normal = plan_updates(dir.path(), PatcherConfig{}, manifest, false);
  ASSERT_TRUE(normal) << normal.error().message();
  EXPECT_EQ(planned(*normal), (std::vector<Planned>{
                                  {"recorded_other", "content changed"},
                                  {"fifo", "content changed"},
                              }));
  // A repair reads every file whatever is recorded.
  fs::remove(dir / "fifo");
  // "recorded_other" now passes, since its real bytes match the manifest. "unrecorded" fails for
  // the opposite reason: its length was right, but its content is not. Of the two names for x.bin,
  // each is now hashed against its own digest, so the first one fails.
  const auto repair = plan_updates(dir.path(), PatcherConfig{}, manifest, true);
  ASSERT_TRUE(repair) << repair.error().message();
  EXPECT_EQ(planned(*repair), (std::vector<Planned>{
                                  {"unrecorded", "hash mismatch"},
                                  {"fifo", "missing"},
                                  {"d\\x.bin", "hash mismatch"},
                              }));
}

TEST(Check, APauseEndsARepairCheck) {
  const TempDir dir;
  std::vector<ManifestFile> files;
  for (int i = 0; i < 50; ++i) {
    write_file(dir / ("f" + std::to_string(i)), "hello");
    files.push_back(plain("f" + std::to_string(i), 5));
  }
  PauseFlag pause;
  // Raised before the check starts, so the outcome does not depend on timing. All files are up to
  // date, so without the pause the check would succeed with an empty plan.
  pause.request();
  const auto check = plan_updates(dir.path(), PatcherConfig{}, manifest_of(files), true, &pause);
  ASSERT_FALSE(check);
  // The exact text matters as well as the is_pause test, so a change of either shows up here.
  EXPECT_EQ(check.error().message(), "PATCH_PAUSED");
  EXPECT_TRUE(is_pause(check.error()));
}

TEST(Check, PackagesByMarker) {
  const TempDir dir;
  std::string upper(kHelloSha);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Marker text is compared without regard to case and without the white space around it, so a
  // line end of either style does no harm.
  write_file(dir / "m/upper", upper + "\r\n");
  // The three bytes are U+2003, an em space, which shows that trimming covers Unicode white space
  // and not just ASCII.
  write_file(dir / "m/spaced", std::string("\xE2\x80\x83 ") + std::string(kHelloSha) + " \n");
  write_file(dir / "m/old", std::string(kEmptySha) + "\n");
  // 0xFF never occurs in UTF-8, and the 0xC3 in the next marker is a lead byte without its
  // continuation. Such markers count as outdated and do not fail the check.
  write_file(dir / "m/broken", std::string(kHelloSha) + "\xFF");
  write_file(dir / "m/invalid", std::string("\xC3") + std::string(kHelloSha));
  // A folder or a FIFO in the marker's place must also read as outdated, without an error and
  // without waiting for a writer.
  fs::create_directories(dir / "m/folder");
  ASSERT_EQ(::mkfifo((dir / "m/fifo").c_str(), 0600), 0);

  // A blank marker path can never show a package as installed, so that package is planned. The
  // last entry lacks the first digit of its digest, so a marker that merely contains the expected
  // text is not enough.
  const Manifest manifest = manifest_of({
      package("p/upper.zip", "m/upper"),
      package("p/spaced.zip", "m\\spaced"),
      package("p/old.zip", "m/old"),
      package("p/none.zip", "m/none"),
      package("p/blank.zip", " \t"),
      package("p/broken.zip", "m/broken"),
      package("p/invalid.zip", "m/invalid"),
      package("p/folder.zip", "m/folder"),
      package("p/fifo.zip", "m/fifo"),
      package("p/short.zip", "m/upper", kHelloSha.substr(1)),
  });
  const std::string outdated = "package missing or marker outdated";

  const auto normal = plan_updates(dir.path(), PatcherConfig{}, manifest, false);
  ASSERT_TRUE(normal) << normal.error().message();
  EXPECT_EQ(planned(*normal), (std::vector<Planned>{
                                  {"p/old.zip", outdated},
                                  {"p/none.zip", outdated},
                                  {"p/blank.zip", outdated},
                                  {"p/broken.zip", outdated},
                                  {"p/invalid.zip", outdated},
                                  {"p/folder.zip", outdated},
                                  {"p/fifo.zip", outdated},
                                  {"p/short.zip", outdated},
                              }));

  const auto repair = plan_updates(dir.path(), PatcherConfig{}, manifest, true);
  ASSERT_TRUE(repair) << repair.error().message();
  ASSERT_EQ(repair->updates.size(), manifest.files.size());
  // Includes the first two packages, whose markers are current: a repair extracts again whatever
  // the marker says.
  for (const FileUpdate& update : repair->updates) {
    EXPECT_EQ(update.reason, "repair package extraction");
    EXPECT_TRUE(update.is_package);
    EXPECT_TRUE(update.needs_update);
  }
}

TEST(Check, UnsafePathsEndTheWholeCheck) {
  const TempDir dir;
  struct Case {
    ManifestFile bad;
    std::string message;
  };
  // Backslashes count as separators and a drive letter as absolute on this platform too. The
  // marker path is held to the same rules as the file path, and the last row shows that an empty
  // marker does not spare the package's own path.
  const Case cases[] = {
      {plain("../escape", 1), "Unsafe manifest path: ../escape"},
      {plain("C:\\Windows\\x", 1), "Manifest path must be relative: C:\\Windows\\x"},
      {package("p.zip", "data/../../marker"), "Unsafe manifest path: data/../../marker"},
      {package("p.zip", "\\abs"), "Unsafe manifest path: \\abs"},
      {package("/p.zip", ""), "Unsafe manifest path: /p.zip"},
  };
  for (const Case& c : cases) {
    for (const bool repair : {false, true}) {
      // The good entry in front would be planned as missing, but one bad path discards the whole
      // plan.
      const auto check =
          plan_updates(dir.path(), PatcherConfig{}, manifest_of({plain("fine", 1), c.bad}), repair);
      ASSERT_FALSE(check) << c.message;
      EXPECT_EQ(check.error().message(), c.message);
      // No cause is attached, so the message alone is the full error text.
      EXPECT_EQ(check.error().cause(), nullptr);
    }
  }
}

TEST(Check, TotalsSaturateAndEmptyManifestPlansNothing) {
  const TempDir dir;
  const auto empty = plan_updates(dir.path(), PatcherConfig{}, manifest_of({}), false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->updates.empty());
  EXPECT_EQ(empty->file_count, 0U);
  EXPECT_EQ(empty->update_count, 0U);
  EXPECT_EQ(empty->update_bytes, 0U);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Wrapping arithmetic would give (max - 1) + 5 = 3 and then 3 + max = 2, a tiny total for a huge
  // download. The sum has to stay at the maximum instead.
  const auto huge =
      plan_updates(dir.path(), PatcherConfig{},
                   manifest_of({plain("a", kMax - 1), plain("b", 5), plain("c", kMax)}), false);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->update_bytes, kMax);
  // A sum that lands exactly on the maximum and one just below it are both still exact.
  EXPECT_EQ(saturating_add(kMax - 5, 5), kMax);
  EXPECT_EQ(saturating_add(kMax - 5, 4), kMax - 1);
}

TEST(Check, UsesTheConfiguredInstallFolder) {
  const TempDir dir;
  write_file(dir / "game/a.txt", "hello");
  PatcherConfig config;
  // The setting is trimmed and taken relative to the base folder. Without either step a.txt would
  // be reported as missing.
  config.install_dir = " game ";
  const auto check = plan_updates(dir.path(), config, manifest_of({plain("a.txt", 5)}), true);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_TRUE(check->updates.empty());
}

TEST(Check, RepairFailsWhenAFileCannotBeOpened) {
  // A socket has metadata (length 0) but cannot be opened, also not by root.
  const TempDir dir;
  const fs::path socket_path = dir / "socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the path needs a closing zero byte, which the zeroed structure provides
  // after the copy.
  ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
  std::copy(socket_path.native().begin(), socket_path.native().end(), address.sun_path);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

  const Manifest manifest = manifest_of({plain("socket", 0, kEmptySha)});
  const auto normal = plan_updates(dir.path(), PatcherConfig{}, manifest, false);
  ASSERT_TRUE(normal) << normal.error().message();
  // The length of 0 matches and a normal check opens nothing, so the socket passes for an
  // up-to-date file.
  EXPECT_TRUE(normal->updates.empty());
  const auto repair = plan_updates(dir.path(), PatcherConfig{}, manifest, true);
  ::close(fd);
  ASSERT_FALSE(repair);
  EXPECT_EQ(repair.error().chain(),
            "Failed to open for sha256: " + socket_path.string() + ": No such device or address");
}

// A socket has metadata (length 0) but cannot be opened, also not by root.
class BoundSocket {
public:
  explicit BoundSocket(const fs::path& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    // EXPECT rather than ASSERT, because ASSERT returns from the function on failure, which does
    // not compile in a constructor.
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  // A copy would close the same descriptor a second time.
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  ~BoundSocket() { ::close(m_fd); }

private:
  int m_fd;
};

TEST(Check, RepairHashesManyFilesAndKeepsManifestOrderAndTheFirstError) {
  const TempDir dir;
  std::vector<ManifestFile> files;
  std::vector<Planned> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i);
    files.push_back(plain(name, 5));
    // Picks 3, 10, 17 and so on up to 59. Index 20 leaves a remainder of 6, so the missing file
    // below does not collide with this case.
    if (i % 7 == 3) {
      write_file(dir / name, "jello");
      expected.push_back({name, "hash mismatch"});
    } else if (i == 20) {
      expected.push_back({name, "missing"});
    } else {
      write_file(dir / name, "hello");
    }
  }
  const auto repair = plan_updates(dir.path(), PatcherConfig{}, manifest_of(files), true);
  ASSERT_TRUE(repair) << repair.error().message();
  // The vectors are compared in order, so results must come out in manifest order however the
  // hashing is spread.
  EXPECT_EQ(planned(*repair), expected);

  // The error a check in manifest order meets first: a file that cannot be opened
  // before an unsafe path, and the unsafe path before a later unreadable file.
  const BoundSocket first(dir / "s1");
  const BoundSocket second(dir / "s2");
  const std::string open_error =
      "Failed to open for sha256: " + (dir / "s1").string() + ": No such device or address";
  struct Case {
    std::vector<ManifestFile> tail;
    std::string error;
  };
  // The first row has two unreadable files and must name s1. The second puts a good file before
  // it, and the third moves the unsafe path to the front, where it wins over s1.
  const Case cases[] = {
      {{plain("s1", 0, kEmptySha), plain("s2", 0, kEmptySha), plain("../up", 1)}, open_error},
      {{plain("f1", 5), plain("s1", 0, kEmptySha), plain("../up", 1)}, open_error},
      {{plain("../up", 1), plain("s1", 0, kEmptySha)}, "Unsafe manifest path: ../up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // These first 30 entries include wrong contents and the missing f20. They are findings for the
    // plan, not errors, so they must not hide the error from the tail.
    std::vector<ManifestFile> manifest(files.begin(), files.begin() + 30);
    manifest.insert(manifest.end(), c.tail.begin(), c.tail.end());
    const auto failed = plan_updates(dir.path(), PatcherConfig{}, manifest_of(manifest), true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), c.error);
  }
}

TEST(Check, ManyEntriesAreJudgedSideBySideInManifestOrder) {
  // Enough entries that a normal check reads the metadata on several threads.
  const TempDir dir;
  std::vector<ManifestFile> files;
  std::vector<Planned> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
    files.push_back(plain(name, 5));
    // Comes first, so a multiple of both 3 and 11, such as 33, is missing rather than too long.
    // Index 11 gets the six bytes of "longer", and index 1 is up to date.
    if (i % 3 == 0) {
      expected.push_back({name, "missing"});
    } else if (i % 11 == 0) {
      write_file(dir / name, "longer");
      expected.push_back({name, "size changed local=6 remote=5"});
    } else {
      write_file(dir / name, "hello");
    }
  }
  const auto check = plan_updates(dir.path(), PatcherConfig{}, manifest_of(files), false);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(planned(*check), expected);

  // An unsafe path far down the manifest still ends the check, and only the first one
  // is reported.
  files[2500] = plain("../up", 1);
  // This path would give the other message, "Manifest path must be relative", so the text below
  // shows which of the two entries was reported.
  files[2900] = plain("C:/abs", 1);
  const auto failed = plan_updates(dir.path(), PatcherConfig{}, manifest_of(files), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "Unsafe manifest path: ../up");
}

TEST(Sha256, DigestsOfFiles) {
  const TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "hello", "hello");
  // 2.5 MiB of a repeating pattern: several blocks and a partial one.
  std::string big;
  for (std::size_t i = 0; i < 5 * 512 * 1024; ++i)
    big += static_cast<char>('a' + i % 26);
  write_file(dir / "big", big);

  EXPECT_EQ(sha256_file(dir / "empty").value(), kEmptySha);
  EXPECT_EQ(sha256_file(dir / "hello").value(), kHelloSha);
  // Computed in one pass over the whole content by another SHA-256 implementation.
  EXPECT_EQ(sha256_file(dir / "big").value(),
            "dafb34e8137381655cc42ba644bacd3fd393c3971d702adac029582e92d06d14");
  // The same bytes streamed in uneven pieces.
  Sha256 streamed;
  // Pieces of 1, 4, 13, 40, 121 and so on bytes split the input across SHA-256's 64-byte blocks.
  // The position has to advance before the piece grows, or bytes would be skipped; substr shortens
  // the last piece.
  for (std::size_t at = 0, piece = 1; at < big.size(); at += piece, piece = piece * 3 + 1)
    streamed.update(std::string_view(big).substr(at, piece));
  EXPECT_EQ(streamed.finish(), "dafb34e8137381655cc42ba644bacd3fd393c3971d702adac029582e92d06d14");

  const auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  // The message names the path and the cause holds the system's text. chain() joins them with a
  // colon, as the next checks show.
  EXPECT_EQ(missing.error().message(), "Failed to open for sha256: " + (dir / "missing").string());
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory");

  // Only regular files are read: a FIFO would wait for a writer, /dev/zero never ends.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  // The link is followed, so it is refused for the device it points to. A folder gets the same
  // error.
  for (const fs::path& path : {dir.path(), dir / "fifo", dir / "zero"}) {
    SCOPED_TRACE(path);
    const auto refused = sha256_file(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(),
              "Failed to open for sha256: " + path.string() + ": Not a regular file");
  }
}

// Nothing is trimmed here, so a trailing space or a missing digit is a mismatch. Two empty strings
// do match.
TEST(Sha256, DigestMatchIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(digest_matches("abcdef01", "ABCDEF01"));
  EXPECT_FALSE(digest_matches("abcdef01", "abcdef0"));
  EXPECT_FALSE(digest_matches("abcdef01 ", "abcdef01"));
  EXPECT_TRUE(digest_matches("", ""));
}

} // namespace
} // namespace ostravel
