/*
 * Runs downloads against a test HTTP server and checks the staged file, the requests the server
 * saw, the events in order and the byte counters. `DownloadFile` sends single entries through
 * `download_file`, while `ParallelDownloads` puts several through one `DownloadQueue`. In both,
 * `pattern` makes content, `entry_for` describes it as a manifest entry, and a `Recorder` keeps
 * the events with their times. A route can answer successive requests differently, which is how a
 * failed attempt is followed by a good one. Bandwidth limits on the server stretch transfers so
 * that pauses, failures and overlaps land in the middle of a body.
 */
#include "download/queue.hpp"
#include "ostravel/download.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

#include <atomic>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <string>
#include <thread>
#include <vector>

namespace ostravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

// The result is in lower case, which matters because tests compare whole messages that contain a
// digest.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAB becomes "ab". SHA-256 gives 32 bytes, so the text has 64
    // characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Bytes that differ at every position, so a misplaced piece changes the digest.
std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string data(size, '\0');
  // Unsigned arithmetic wraps around, so a seed gives the same bytes in each run. Tests with
  // several files use a different seed for each, so content written to the wrong file shows up.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& c : data) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(state >> 24);
  }
  return data;
}

// Leaves `display_name` unset, and messages then name the entry by its path.
ManifestFile entry_for(std::string path, std::string_view data) {
  ManifestFile entry;
  entry.path = std::move(path);
  entry.size = data.size();
  entry.sha256 = sha256_hex(data);
  return entry;
}

// Records every event with the time it arrived.
struct Recorder {
  struct Timed {
    PatcherEvent event;
    Clock::time_point at;
  };
  // Events may arrive while the test's own thread reads, so both sides lock. It is mutable because
  // the readers are const, and not recursive: a test that holds it must not call `lines()` or the
  // other readers.
  mutable std::mutex mutex;
  std::vector<Timed> events;
  // Atomic so that a test thread can poll it without the lock. Clearing `events` does not reset
  // it.
  std::atomic<int> progress_count{0};

  // The callback holds a pointer to this recorder, which must outlive every download that uses it.
  EventCallback callback() {
    return [this](PatcherEvent event) {
      // The type is checked before the event is moved into the list. The count thus rises first,
      // and a thread that sees it may not yet find the event in `events`.
      if (std::holds_alternative<event::DownloadProgress>(event))
        ++progress_count;
      std::lock_guard lock(mutex);
      // The time is read under the lock, so times never decrease along the list even when events
      // come from several threads.
      events.push_back({std::move(event), Clock::now()});
    };
  }
  // Log and Status texts, prefixed "log: " and "status: ".
  std::vector<std::string> lines() const {
    // Progress events are left out, since their number depends on timing; the remaining texts can
    // be compared as one exact sequence.
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* log = std::get_if<event::Log>(&e.event))
        out.push_back("log: " + log->message);
      else if (const auto* status = std::get_if<event::Status>(&e.event))
        out.push_back("status: " + status->message);
    }
    return out;
  }
  std::vector<event::DownloadProgress> progress() const {
    std::lock_guard lock(mutex);
    std::vector<event::DownloadProgress> out;
    for (const auto& e : events)
      if (const auto* p = std::get_if<event::DownloadProgress>(&e.event))
        out.push_back(*p);
    return out;
  }
  std::vector<Clock::time_point> log_times() const {
    std::lock_guard lock(mutex);
    std::vector<Clock::time_point> out;
    for (const auto& e : events)
      if (std::holds_alternative<event::Log>(e.event))
        out.push_back(e.at);
    return out;
  }
};

class DownloadFile : public ::testing::Test {
protected:
  // A fatal assertion cannot be used in a constructor, so a client that fails to build throws,
  // which googletest reports as a failure of the test.
  DownloadFile() {
    PatcherConfig config;
    // Two seconds bound the test of a stalled body, whose expected message quotes this number.
    config.request_timeout_secs = 2;
    auto built = build_http_client(config);
    if (!built)
      throw std::runtime_error(built.error().chain());
    client = std::make_unique<HttpClient>(std::move(*built));
    staged = dir / ".ostravel_downloads/patches/data_01.download";
    fs::create_directories(staged.parent_path());
    // Stands for bytes of earlier entries, so that overall progress differs from the entry's own:
    // after a file of 4096 bytes the overall count is 5096.
    counters.done_bytes = 1000;
  }

  // Uses the same staged path and counters on each call. A second run in one test therefore finds
  // what the first left on disk, and `downloaded_bytes` keeps adding up unless the test resets it.
  Result<void> run(const ManifestFile& entry, std::uint32_t attempts = 3,
                   const PauseFlag* pause = nullptr) {
    return download_file(*client, entry, server.url("/files/" + entry.path), staged, attempts,
                         counters, pause, recorder.callback());
  }

  std::string label = "patches/data_01.pck";
  TempDir dir;
  TestHttpServer server;
  // Held by pointer so that a test can replace it with a client built from another configuration.
  std::unique_ptr<HttpClient> client;
  fs::path staged;
  RunCounters counters;
  Recorder recorder;
};

TEST(StagedPath, GivesEveryEntryAShortNameOfItsOwnInTheStagingFolder) {
  const fs::path staging = "/install/.ostravel_downloads";
  const auto entry = [](std::string path, std::uint64_t size, std::string sha256) {
    ManifestFile file;
    file.path = std::move(path);
    file.size = size;
    file.sha256 = std::move(sha256);
    return file;
  };
  const ManifestFile base = entry("data/level.idx", 10, "ab");
  const fs::path staged = staged_path(staging, base);
  EXPECT_EQ(staged.parent_path(), staging);
  // 32 characters and the 9 of ".download" make 41, whatever the length of the path. The entry at
  // the end of this test has a name of 251 + 4 = 255 characters and could not take a suffix of its
  // own.
  EXPECT_EQ(staged.filename().string().size(), 32 + std::string(".download").size());
  EXPECT_TRUE(staged.filename().string().ends_with(".download"));
  // The same entry finds its partial file again; letter case of the digest is no change.
  EXPECT_EQ(staged_path(staging, entry("data/level.idx", 10, "AB")), staged);
  // Any other path (another extension, another spelling of the same file), size or
  // content is a staged file of its own.
  for (const ManifestFile& other :
       {entry("data/level.pak", 10, "ab"), entry("data//level.idx", 10, "ab"),
        entry("data\\level.idx", 10, "ab"), entry("data/level.idx", 11, "ab"),
        entry("data/level.idx", 10, "cd")})
    EXPECT_NE(staged_path(staging, other), staged) << other.path;
  // A name at the file system's limit stages under a short name all the same.
  EXPECT_EQ(staged_path(staging, entry(std::string(251, 'n') + ".bin", 1, "ab"))
                .filename()
                .string()
                .size(),
            staged.filename().string().size());
}

TEST(CheckPause, StopsOnlyWhenAPauseWasRequested) {
  Recorder recorder;
  // No flag at all means that the caller cannot be paused, and counts as not paused.
  EXPECT_TRUE(check_pause(nullptr, recorder.callback()));
  PauseFlag flag;
  EXPECT_TRUE(check_pause(&flag, recorder.callback()));
  EXPECT_TRUE(recorder.lines().empty());
  flag.request();
  // A pause travels as an error, so callers unwind as they do for a failure and tell the two apart
  // by this message.
  const auto paused = check_pause(&flag, recorder.callback());
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(), "PATCH_PAUSED");
  EXPECT_THAT(
      recorder.lines(),
      ElementsAre("status: Paused.",
                  "log: Patch paused. Click Resume to continue from the partial download."));
}

TEST_F(DownloadFile, DownloadsAFreshFileAndReportsTheFinalByte) {
  // The 17 bytes past 3 MiB leave a short remainder at the end, which the last progress report
  // must include.
  const std::string data = pattern(3 * 1024 * 1024 + 17);
  server.set_route("/files/patches/data_01.pck", {.body = data});
  // `planned_bytes` covers the whole run, so it includes the 1000 bytes already done. This lets
  // the overall figures end equal: 1000 + 3145745 = 3146745 of 3146745.
  counters.planned_bytes = 1000 + data.size();
  ASSERT_TRUE(run(entry_for(label, data)));
  EXPECT_EQ(testing::read_file(staged), data);
  EXPECT_EQ(counters.downloaded_bytes, data.size());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
  const auto progress = recorder.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().path, label);
  EXPECT_EQ(progress.back().downloaded, data.size());
  EXPECT_EQ(progress.back().total, data.size());
  EXPECT_EQ(progress.back().overall_downloaded, 1000 + data.size());
  EXPECT_EQ(progress.back().overall_total, 1000 + data.size());
  EXPECT_TRUE(recorder.lines().empty());
}

TEST_F(DownloadFile, ResumesAPartialFileWithARangeRequest) {
  const std::string data = pattern(2 * 1024 * 1024 + 5);
  server.set_route("/files/patches/data_01.pck", {.body = data});
  // A true prefix of the content, so that the digest over old and new bytes together comes out
  // right.
  testing::write_file(staged, data.substr(0, 123456));
  ManifestFile entry = entry_for(label, data);
  entry.display_name = "Data pack";
  ASSERT_TRUE(run(entry));
  EXPECT_EQ(testing::read_file(staged), data);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The range starts at the staged length, which is the offset of the first missing byte: 123456
  // bytes cover offsets 0 to 123455.
  EXPECT_EQ(requests[0].header("Range"), "bytes=123456-");
  EXPECT_EQ(requests[0].header("User-Agent"), "Ostravel-Launcher/0.1");
  EXPECT_THAT(recorder.lines(), ElementsAre("log: Resuming Data pack from 123456 bytes..."));
  // The counter holds what this run received, 2097157 - 123456 = 1973701 bytes, while progress
  // below also counts the staged part.
  EXPECT_EQ(counters.downloaded_bytes, data.size() - 123456);
  EXPECT_EQ(recorder.progress().back().downloaded, data.size());
}

TEST_F(DownloadFile, RestartsWhenTheServerDoesNotContinueAtTheStagedLength) {
  const std::string data = pattern(300000);
  struct Case {
    const char* name;
    TestHttpServer::Response response;
  };
  // Four ways a server can fail to continue at byte 1000: a full answer, a refusal, and partial
  // answers that start at 1001 or 999. Appending any of these bodies to the staged part would
  // misplace bytes.
  const Case cases[] = {
      {"range ignored", {.body = data, .range = TestHttpServer::RangeMode::Ignore}},
      {"416", {.body = data, .range_status = 416}},
      {"206 at a later offset", {.body = data, .content_range_shift = 1}},
      {"206 at an earlier offset", {.body = data, .content_range_shift = -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_route("/files/patches/data_01.pck", c.response);
    // Requests, events and the counter carry over between cases, and the checks below compare them
    // in full.
    server.clear_requests();
    recorder.events.clear();
    counters.downloaded_bytes = 0;
    testing::write_file(staged, pattern(1000, 7)); // not a prefix of the file

    ASSERT_TRUE(run(entry_for(label, data)));
    EXPECT_EQ(testing::read_file(staged), data);
    const auto requests = server.requests();
    // The restart belongs to the same attempt: there are two requests, but no line about a failed
    // attempt and no use of the retry limit.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[1].header("Range"), std::nullopt);
    EXPECT_THAT(recorder.lines(),
                ElementsAre("log: Resuming patches/data_01.pck from 1000 bytes...",
                            "log: Server did not accept resume for patches/data_01.pck; "
                            "restarting download."));
    EXPECT_EQ(counters.downloaded_bytes, data.size());
    // The staged part was never accepted, so no report counts it: progress starts
    // over from the first byte of the new response and never goes back.
    const auto progress = recorder.progress();
    ASSERT_FALSE(progress.empty());
    std::uint64_t last = 0;
    for (const auto& report : progress) {
      EXPECT_GE(report.downloaded, last);
      EXPECT_NE(report.downloaded, 1000U);
      last = report.downloaded;
    }
    EXPECT_EQ(last, data.size());
  }
}

TEST_F(DownloadFile, ResumesAfterTheConnectionDropsMidBody) {
  const std::string data = pattern(3 * 1024 * 1024);
  // The first answer breaks off after 1500000 of 3145728 bytes, and the second request gets the
  // next answer in the sequence.
  server.set_route_sequence("/files/patches/data_01.pck",
                            {{.body = data, .drop_after = 1500000}, {.body = data}});
  ASSERT_TRUE(run(entry_for(label, data)));
  EXPECT_EQ(testing::read_file(staged), data);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // What arrived before the drop was written and kept, so the second attempt asks for the
  // remaining 1645728 bytes only.
  EXPECT_EQ(requests[1].header("Range"), "bytes=1500000-");
  const auto lines = recorder.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("log: Download attempt 1/3 failed for patches/data_01.pck: "
                                   "Transferred a partial file"));
  EXPECT_EQ(lines[1], "log: Resuming patches/data_01.pck from 1500000 bytes...");
  // Only the bytes of the attempt that completed the entry count.
  EXPECT_EQ(counters.downloaded_bytes, data.size() - 1500000);
}

TEST_F(DownloadFile, GivesUpAfterTheLastAttemptWithGrowingPauses) {
  server.set_route("/files/patches/data_01.pck", {.status = 500, .body = "down"});
  const auto started = Clock::now();
  // The entry is 3 bytes long while the error body "down" has 4, but the status alone fails the
  // attempt before length or digest matter.
  const auto result = run(entry_for(label, "abc"));
  const auto ended = Clock::now();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to download patches/data_01.pck");
  // The outer error names the entry and its cause keeps the reason of the last attempt.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "HTTP status 500");
  EXPECT_THAT(
      recorder.lines(),
      ElementsAre("log: Download attempt 1/3 failed for patches/data_01.pck: HTTP status 500",
                  "log: Download attempt 2/3 failed for patches/data_01.pck: HTTP status 500",
                  "log: Download attempt 3/3 failed for patches/data_01.pck: HTTP status 500"));
  EXPECT_EQ(server.requests().size(), 3u);
  // Waits of 500 ms, 1 s and 1.5 s follow the three failures.
  const auto times = recorder.log_times();
  // Lower bounds only, as a busy machine can make a wait longer but not shorter. The wait after
  // the last failure counts too, which gives 500 + 1000 + 1500 = 3000 ms in all.
  EXPECT_GE(times[1] - times[0], 500ms);
  EXPECT_GE(times[2] - times[1], 1000ms);
  EXPECT_GE(ended - times[2], 1500ms);
  EXPECT_GE(ended - started, 3000ms);
  // The body of an error response must not reach the staged file, or the next run would try to
  // resume from it.
  EXPECT_FALSE(fs::exists(staged));

  recorder.events.clear();
  // A limit of 0 still makes one attempt, and the message counts it as 1/1.
  const auto once = run(entry_for(label, "abc"), 0);
  ASSERT_FALSE(once);
  EXPECT_THAT(
      recorder.lines(),
      ElementsAre("log: Download attempt 1/1 failed for patches/data_01.pck: HTTP status 500"));
}

TEST_F(DownloadFile, DeletesAStagedFileLongerThanTheEntry) {
  const std::string data = pattern(5000);
  server.set_route("/files/patches/data_01.pck", {.body = data});
  // With 5001 bytes staged for an entry of 5000 there is nothing left to ask for, and no range
  // could repair it. The file goes without a message and the one request is for the whole entry.
  testing::write_file(staged, data + "x");
  ASSERT_TRUE(run(entry_for(label, data)));
  EXPECT_EQ(testing::read_file(staged), data);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
  EXPECT_TRUE(recorder.lines().empty());
}

TEST_F(DownloadFile, VerifiesACompleteStagedFileWithoutAnyRequest) {
  const std::string data = pattern(4096);
  counters.planned_bytes = 9999;
  testing::write_file(staged, data);
  ASSERT_TRUE(run(entry_for(label, data)));
  EXPECT_TRUE(server.requests().empty());
  const auto progress = recorder.progress();
  // A file that is already complete still gets one report, so overall progress includes it
  // although nothing was transferred.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].downloaded, 4096u);
  EXPECT_EQ(progress[0].total, 4096u);
  EXPECT_EQ(progress[0].overall_downloaded, 1000u + 4096u);
  EXPECT_EQ(progress[0].overall_total, 9999u);
  EXPECT_EQ(counters.downloaded_bytes, 0u);

  // Complete but wrong: no request, no retry, and the bad file is removed.
  recorder.events.clear();
  const std::string wrong = pattern(4096, 2);
  testing::write_file(staged, wrong);
  // The length matches, so the digest alone tells the file is wrong. The error is the mismatch
  // itself, without the "Failed to download" that wraps exhausted attempts.
  const auto result = run(entry_for(label, data));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "SHA256 mismatch for patches/data_01.pck. expected=" +
                                          sha256_hex(data) + " got=" + sha256_hex(wrong));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(recorder.lines().empty());
  EXPECT_EQ(recorder.progress().size(), 1u);
  // Removal lets a later run start from nothing; a wrong file of full length would otherwise fail
  // the same way each time.
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(DownloadFile, JudgesByTheDigestIgnoringLetterCaseOnly) {
  const std::string data = "hello, world";
  server.set_route("/files/patches/data_01.pck", {.body = data});
  struct Case {
    std::uint64_t size;
    std::string sha256;
    bool accepted;
  };
  std::string upper = sha256_hex(data);
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case digest must match, while a space before or after it must not, so the comparison
  // folds case but trims nothing.
  const Case cases[] = {
      {data.size(), upper, true},
      {0, sha256_hex(data), true}, // size 0: any length, the digest decides
      {0, sha256_hex("other"), false},
      {data.size(), " " + sha256_hex(data), false},
      {data.size(), sha256_hex(data) + " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sha256);
    // An accepted case leaves a complete file behind, and the next case would then check that file
    // instead of downloading.
    fs::remove(staged);
    ManifestFile entry;
    entry.path = label;
    entry.size = c.size;
    entry.sha256 = c.sha256;
    const auto result = run(entry);
    if (c.accepted) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(testing::read_file(staged), data);
    } else {
      ASSERT_FALSE(result);
      // The expected digest appears exactly as the entry gave it, spaces included.
      EXPECT_EQ(result.error().message(), "SHA256 mismatch for patches/data_01.pck. expected=" +
                                              c.sha256 + " got=" + sha256_hex(data));
    }
  }
}

TEST_F(DownloadFile, CutsOffABodyLongerThanTheEntry) {
  const std::string data = pattern(70000);
  // An honest body that is too long, then one that never ends.
  server.set_route_sequence("/files/patches/data_01.pck",
                            {{.body = data + "0123456789"}, {.body = data, .endless = true}});
  // Both attempts fail on length: the first receives 70010 bytes for 70000. For the endless body
  // the count depends on where it is cut off, so that message is compared only up to "got=".
  const auto result = run(entry_for(label, data), 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to download patches/data_01.pck");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_THAT(
      result.error().cause()->message(),
      StartsWith("downloaded byte count mismatch for patches/data_01.pck. expected=70000 got="));
  const auto lines = recorder.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "log: Download attempt 1/2 failed for patches/data_01.pck: downloaded byte "
                      "count mismatch for patches/data_01.pck. expected=70000 got=70010");
  EXPECT_THAT(lines[1], StartsWith("log: Download attempt 2/2 failed for patches/data_01.pck: "
                                   "downloaded byte count mismatch"));
  // The oversized file of the first attempt was deleted: the second one started afresh.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), std::nullopt);
}

TEST_F(DownloadFile, PausesMidTransferAndResumesOnTheNextRun) {
  const std::string data = pattern(2 * 1024 * 1024);
  // At 256 KiB/s the first answer would take 8 seconds for 2 MiB, which leaves ample time for the
  // pause to land inside the body. The second answer has no limit.
  server.set_route_sequence("/files/patches/data_01.pck",
                            {{.body = data, .bytes_per_second = 256 * 1024}, {.body = data}});
  const auto pause = std::make_shared<PauseFlag>();
  std::thread host([&] {
    // Waiting for the first progress report makes sure that some bytes have arrived before the
    // pause, so the partial file is not empty.
    while (recorder.progress_count == 0)
      std::this_thread::sleep_for(5ms);
    pause->request();
  });
  const auto paused = run(entry_for(label, data), 3, pause.get());
  // Joined before any fatal assertion: returning from the test with a thread still joinable would
  // terminate the process.
  host.join();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(), "PATCH_PAUSED");
  EXPECT_THAT(
      recorder.lines(),
      ElementsAre("status: Paused.",
                  "log: Patch paused. Click Resume to continue from the partial download."));
  const std::string partial = testing::read_file(staged);
  ASSERT_GT(partial.size(), 0u);
  ASSERT_LT(partial.size(), data.size());
  EXPECT_EQ(partial, data.substr(0, partial.size()));
  // A paused attempt adds nothing to the counter, although its bytes stay on disk for the next
  // run.
  EXPECT_EQ(counters.downloaded_bytes, 0u);

  recorder.events.clear();
  // The flag stays set until cleared; without this the second run would stop at once.
  pause->clear();
  ASSERT_TRUE(run(entry_for(label, data), 3, pause.get()));
  EXPECT_EQ(testing::read_file(staged), data);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(partial.size()) + "-");
  EXPECT_THAT(recorder.lines(), ElementsAre("log: Resuming patches/data_01.pck from " +
                                            std::to_string(partial.size()) + " bytes..."));
}

TEST_F(DownloadFile, APauseEndsTheWaitForASilentServer) {
  server.set_route("/files/patches/data_01.pck", {.stall_before_headers = true});
  const auto pause = std::make_shared<PauseFlag>();
  std::thread host([&] {
    // The pause comes after the server has seen the request, so it interrupts the wait for headers
    // and not the start of the download.
    while (server.requests().empty())
      std::this_thread::sleep_for(5ms);
    pause->request();
  });
  const auto result = run(entry_for(label, "abc"), 3, pause.get());
  host.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "PATCH_PAUSED");
  EXPECT_THAT(
      recorder.lines(),
      ElementsAre("status: Paused.",
                  "log: Patch paused. Click Resume to continue from the partial download."));
  // One request and no line about a failed attempt: a pause ends the entry and is not retried.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadFile, ABodyThatStallsFailsTheAttemptAndKeepsWhatArrived) {
  const std::string data = pattern(200000);
  // The body stops after 80000 of 200000 bytes with the connection left open, so the client has to
  // notice the silence itself, after the fixture's two seconds.
  server.set_route_sequence("/files/patches/data_01.pck",
                            {{.body = data, .stall_after = 80000}, {.body = data}});
  ASSERT_TRUE(run(entry_for(label, data)));
  EXPECT_EQ(testing::read_file(staged), data);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=80000-");
  EXPECT_EQ(recorder.lines().front(),
            "log: Download attempt 1/3 failed for patches/data_01.pck: Operation timed out: no "
            "data received within 2 second(s)");
}

TEST_F(DownloadFile, ADripFailsTheAttemptAndKeepsWhatArrivedWhileASlowLinkGetsThrough) {
  PatcherConfig config;
  // A transfer must bring at least 1024 bytes in each window of one second. This differs from the
  // timeout for silence, because a drip does keep sending.
  config.slow_transfer_window_secs = 1;
  config.slow_transfer_min_bytes = 1024;
  auto built = build_http_client(config);
  ASSERT_TRUE(built) << built.error().chain();
  client = std::make_unique<HttpClient>(std::move(*built));
  const std::string data = pattern(6000);
  struct Case {
    std::uint64_t bytes_per_second;
    bool too_slow;
  };
  // 200 bytes in a second stay under the limit of 1024 and fail. At 3000 bytes a second the 6000
  // bytes take about two seconds and pass.
  for (const Case c : {Case{200, true}, Case{3000, false}}) {
    SCOPED_TRACE(c.bytes_per_second);
    // The slow case leaves a partial file, which would shorten the transfer of the next one.
    fs::remove(staged);
    recorder.events.clear();
    server.set_route("/files/patches/data_01.pck",
                     {.body = data, .bytes_per_second = c.bytes_per_second});
    const auto result = run(entry_for(label, data), 1);
    if (!c.too_slow) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(testing::read_file(staged), data);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to download patches/data_01.pck");
    EXPECT_THAT(recorder.lines(),
                ElementsAre("log: Download attempt 1/1 failed for patches/data_01.pck: Transfer "
                            "too slow: less than 1 KiB in 1 s"));
    const std::string partial = testing::read_file(staged);
    // The attempt failed, yet its bytes remain as a valid prefix from which a later attempt can
    // resume.
    EXPECT_GT(partial.size(), 0u);
    EXPECT_EQ(partial, data.substr(0, partial.size()));
  }
}

TEST_F(DownloadFile, TheRateCapHoldsWithinTenPercent) {
  constexpr std::uint64_t kCap = 256 * 1024;
  PatcherConfig config;
  config.max_bytes_per_second = kCap;
  auto built = build_http_client(config);
  ASSERT_TRUE(built) << built.error().chain();
  client = std::make_unique<HttpClient>(std::move(*built));
  const std::string data = pattern(3 * kCap); // about three seconds at the cap
  server.set_route("/files/patches/data_01.pck", {.body = data});
  const auto started = Clock::now();
  ASSERT_TRUE(run(entry_for(label, data)));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double rate = static_cast<double>(data.size()) / seconds;
  // For 786432 bytes at 262144 a second the two bounds allow between about 2.73 and 3.33 seconds.
  // The server sets no limit, so the pace comes from the client.
  EXPECT_LE(rate, 1.1 * kCap);
  EXPECT_GE(rate, 0.9 * kCap);
}

TEST_F(DownloadFile, AFullDiskEndsTheDownloadWithoutFurtherAttempts) {
  // Every write to /dev/full fails with ENOSPC.
  const std::string data = pattern(100000);
  server.set_route("/files/patches/data_01.pck", {.body = data});
  // Calls `download_file` directly because `run` would use the fixture's staged path.
  const auto result = download_file(*client, entry_for(label, data), server.url("/files/" + label),
                                    "/dev/full", 3, counters, nullptr, recorder.callback());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to download patches/data_01.pck");
  ASSERT_NE(result.error().cause(), nullptr);
  // The kind sits on the cause, not on the outer error. It is what separates this failure from one
  // worth retrying: attempt 1 of 3 is also the last.
  EXPECT_EQ(result.error().cause()->kind(), ErrorKind::disk_full);
  EXPECT_THAT(recorder.lines(),
              ElementsAre("log: Download attempt 1/3 failed for patches/data_01.pck: Cannot "
                          "write /dev/full: No space left on device"));
  EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
} // namespace ostravel

namespace ostravel {
namespace {

TEST(DownloadFileOverTls, RefusesARedirectToHttp) {
  testing::TempDir dir;
  testing::TestHttpServer secure(testing::TestHttpServer::Tls);
  testing::TestHttpServer plain;
  plain.set_route("/a.bin", {.body = "abc"});
  secure.set_route("/a.bin", {.status = 307, .headers = {{"Location", plain.url("/a.bin")}}});
  PatcherConfig config;
  // The test server's certificate is not known to the system, so the client is told to accept it
  // as an extra authority. Without it the connection would fail before any redirect.
  config.extra_ca_file = secure.certificate_file().string();
  auto client = build_http_client(config);
  ASSERT_TRUE(client) << client.error().chain();
  RunCounters counters;
  Recorder recorder;
  const auto result = download_file(*client, entry_for("a.bin", "abc"), secure.url("/a.bin"),
                                    dir / "a.download", 1, counters, nullptr, recorder.callback());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to download a.bin");
  EXPECT_THAT(recorder.lines(),
              ElementsAre("log: Download attempt 1/1 failed for a.bin: Refused redirect from "
                          "https to http: " +
                          plain.url("/a.bin")));
  // The refusal comes before any contact with the plain server; the redirect target appears in the
  // message alone.
  EXPECT_TRUE(plain.requests().empty());
}

TEST(DownloadFileOverTls, ResumesThroughTheSameVerifiedClient) {
  testing::TempDir dir;
  testing::TestHttpServer server(testing::TestHttpServer::Tls);
  const std::string data = pattern(600000);
  // The drop after 250000 of 600000 bytes forces a second request, which has to pass the same
  // certificate check with the same extra authority.
  server.set_route_sequence("/a.bin", {{.body = data, .drop_after = 250000}, {.body = data}});
  PatcherConfig config;
  config.extra_ca_file = server.certificate_file().string();
  auto client = build_http_client(config);
  ASSERT_TRUE(client) << client.error().chain();
  RunCounters counters;
  Recorder recorder;
  const auto staged = dir / "a.download";
  ASSERT_TRUE(download_file(*client, entry_for("a.bin", data), server.url("/a.bin"), staged, 3,
                            counters, nullptr, recorder.callback()));
  EXPECT_EQ(testing::read_file(staged), data);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=250000-");
}

// Several entries through one queue, side by side.
class ParallelDownloads : public ::testing::Test {
protected:
  struct Item {
    ManifestFile entry;
    std::string data;
    fs::path staged;
  };

  ParallelDownloads() { use_client({}); }

  // Takes the configuration by value and overrides the timeout and the parallel limit, so a test
  // sets only the fields it cares about. It replaces the current client and has to be called
  // before `run`.
  void use_client(PatcherConfig config) {
    config.request_timeout_secs = 5;
    config.max_parallel_downloads = 8;
    auto built = build_http_client(config);
    if (!built)
      throw std::runtime_error(built.error().chain());
    client = std::make_unique<HttpClient>(std::move(*built));
  }

  // Entry `name` with `data`, answered by `responses` in turn (the body is `data`
  // unless a response gives one).
  void add(const std::string& name, const std::string& data,
           std::vector<TestHttpServer::Response> responses = {{}}) {
    // A default response thus becomes the full content, and one with a status of 500 keeps the
    // body it was given.
    for (auto& response : responses)
      if (response.body.empty() && response.status == 200)
        response.body = data;
    server.set_route_sequence("/files/" + name, std::move(responses));
    // The entry describes `data` even when a response sends something else, which is how a test
    // gets a digest mismatch. Tests may still change the item before `run` reads it.
    items.push_back({entry_for(name, data), data, dir / ".ostravel_downloads" / (name + ".part")});
  }

  // Queues every item and waits for each in turn; the first failure ends the run.
  Result<void> run(std::uint32_t parallel, const PauseFlag* pause = nullptr) {
    fs::create_directories(dir / ".ostravel_downloads");
    // The queue lives inside this call, so it is gone before a test looks at the staged files and
    // counters.
    DownloadQueue queue(*client, {.attempts = 3, .parallel = parallel}, counters, pause,
                        recorder.callback());
    std::vector<std::size_t> ids;
    ids.reserve(items.size());
    // All entries are queued before the first wait, which is what lets them run side by side.
    for (const Item& item : items)
      ids.push_back(queue.add(item.entry, server.url("/files/" + item.entry.path), item.staged,
                              [this](const ManifestFile& entry) -> Result<void> {
                                started.push_back(entry.path);
                                return {};
                              }));
    // Waiting for an early entry can also return the failure of a later one: in the test with
    // bad.bin, queued fourth, the run ends while the first three are still being transferred.
    for (const std::size_t id : ids)
      OSTRAVEL_TRY(queue.wait(id));
    return {};
  }

  TempDir dir;
  TestHttpServer server;
  std::unique_ptr<HttpClient> client;
  std::vector<Item> items;
  std::vector<std::string> started;
  RunCounters counters;
  Recorder recorder;
};

TEST_F(ParallelDownloads, EightAtATimeEachEntryKeepsItsRules) {
  // 96 KiB at 512 KiB/s takes about 190 ms, long enough for eight transfers to overlap.
  constexpr std::size_t kSize = 96 * 1024;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string data = pattern(kSize, static_cast<unsigned>(i + 1));
    // Slow enough that the transfers overlap.
    const TestHttpServer::Response slow{.bytes_per_second = 512 * 1024};
    if (i == 2) // dropped mid-body, then resumed where the staged part ends
      add(name, data, {{.drop_after = 20000}, slow});
    else if (i == 5) // a server error, then the file
      add(name, data, {{.status = 500, .body = "oops"}, slow});
    else
      add(name, data, {slow});
  }
  counters.planned_bytes = 16 * kSize;
  const auto result = run(8);
  ASSERT_TRUE(result) << result.error().chain();

  for (const Item& item : items)
    EXPECT_EQ(testing::read_file(item.staged), item.data) << item.entry.path;
  std::vector<std::string> in_order;
  in_order.reserve(items.size());
  for (const Item& item : items)
    in_order.push_back(item.entry.path);
  // Entries begin in the order they were added, even though they may finish in another.
  EXPECT_EQ(started, in_order);
  // Never more than eight under way (counted by the client: the server's own count can
  // lag behind a connection that the client has already left), and they did overlap.
  EXPECT_LE(counters.most_transfers, 8u);
  EXPECT_GE(counters.most_transfers, 2u);
  EXPECT_GE(server.most_concurrent_requests(), 2u);

  const auto dropped = server.requests("/files/f2.bin");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[1].header("Range"), "bytes=20000-");
  EXPECT_EQ(server.requests("/files/f5.bin").size(), 2u);
  const auto lines = recorder.lines();
  EXPECT_THAT(lines,
              ::testing::Contains(StartsWith("log: Download attempt 1/3 failed for f2.bin: ")));
  EXPECT_THAT(lines, ::testing::Contains("log: Resuming f2.bin from 20000 bytes..."));
  EXPECT_THAT(lines,
              ::testing::Contains("log: Download attempt 1/3 failed for f5.bin: HTTP status 500"));

  // The run's progress: at most one report per 80 ms (but for the last byte), a total
  // that never goes back and ends at everything planned, about an entry that has begun.
  std::uint64_t previous = 0;
  std::optional<Clock::time_point> previous_at;
  const std::uint64_t total = 16 * kSize;
  // Taken after the last call to `lines()`, which locks the same mutex.
  std::lock_guard lock(recorder.mutex);
  for (const auto& [event, at] : recorder.events) {
    const auto* progress = std::get_if<event::DownloadProgress>(&event);
    if (progress == nullptr)
      continue;
    // Holds across the dropped body of f2.bin and the server error of f5.bin too: a retry must not
    // take back bytes already reported.
    EXPECT_GE(progress->overall_downloaded, previous);
    if (previous_at && progress->overall_downloaded != total) {
      EXPECT_GE(at - *previous_at, 80ms);
    }
    previous = progress->overall_downloaded;
    previous_at = at;
    EXPECT_THAT(started, ::testing::Contains(progress->path));
  }
  EXPECT_EQ(previous, total);
}

TEST_F(ParallelDownloads, AnEntryThatFailsForGoodStopsTheOthersWithTheirPartsStaged) {
  for (int i = 0; i < 3; ++i) {
    const std::string data = pattern(512 * 1024, static_cast<unsigned>(i + 1));
    // Half a MiB at 128 KiB/s needs 4 seconds, so these three are still under way when bad.bin
    // fails.
    add("slow" + std::to_string(i) + ".bin", data, {{.bytes_per_second = 128 * 1024}});
  }
  add("bad.bin", "the published bytes", {{.body = "other bytes, same size"}});
  // The body sent has 22 characters and "the published bytes" 19. Setting the size to 22 gets the
  // body past the length check, whose failure would be retried, and leaves the decision to the
  // digest.
  items.back().entry.size = 22;

  const auto result = run(8);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), StartsWith("SHA256 mismatch for bad.bin. expected="));
  EXPECT_FALSE(fs::exists(items[3].staged));
  for (std::size_t i = 0; i < 3; ++i) {
    // Stopped before the end, with what arrived written.
    const std::string partial = testing::read_file(items[i].staged);
    EXPECT_LT(partial.size(), items[i].data.size());
    EXPECT_EQ(partial, items[i].data.substr(0, partial.size()));
  }
}

TEST_F(ParallelDownloads, ABodyThatCannotBeWrittenRetriesOnlyWhenAPlaceIsFree) {
  // A finished body gives its place to the next request while it is written; when the
  // write then fails, its next attempt waits for a free place like any other request.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    // Each body takes about 0.2 seconds, so 40 of them in eight places need at least a second.
    // Entries are therefore still waiting when the first back-off of 500 ms ends.
    add(name, pattern(32 * 1024, static_cast<unsigned>(i + 1)), {{.bytes_per_second = 160 * 1024}});
  }
  add("blocked.bin", "nowhere to go");
  // Puts blocked.bin third in the queue and moves f2.bin to the end.
  std::swap(items[2], items.back());
  fs::create_directories(items[2].staged); // a folder where the staged file belongs

  const auto result = run(8);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to download blocked.bin");
  EXPECT_THAT(result.error().chain(), ::testing::HasSubstr("Cannot create"));
  // The body is fetched again for each of the three attempts, since nothing of it could be staged.
  EXPECT_EQ(server.requests("/files/blocked.bin").size(), 3u);
  EXPECT_LE(counters.most_transfers, 8u);
  // Its second attempt (due after 500 ms) went before entries that had not started yet.
  std::vector<std::string> order;
  for (const auto& request : server.requests())
    order.push_back(request.path);
  // Gives the index in the whole list even when the search starts later, and the list's size when
  // the path is absent.
  const auto position = [&order](auto from, const std::string& path) {
    return std::ranges::find(from, order.end(), path) - order.begin();
  };
  const auto first = position(order.begin(), "/files/blocked.bin");
  // Searching from one past the first request finds the second attempt. f39.bin is the last but
  // one in the queue after the swap, so the retry has to overtake it.
  EXPECT_LT(position(order.begin() + first + 1, "/files/blocked.bin"),
            position(order.begin(), "/files/f39.bin"));
}

TEST_F(ParallelDownloads, APauseKeepsEveryPartAndTheNextRunResumesEachWithARange) {
  for (int i = 0; i < 4; ++i) {
    const std::string data = pattern(512 * 1024, static_cast<unsigned>(i + 1));
    // The slow first answer needs 4 seconds, and the second one, used after the pause, sends the
    // rest at full speed.
    add("p" + std::to_string(i) + ".bin", data, {{.bytes_per_second = 128 * 1024}, {}});
  }
  const auto pause = std::make_shared<PauseFlag>();
  std::thread host([&] {
    while (server.requests().size() < 4)
      std::this_thread::sleep_for(5ms);
    // With all four requests seen, 400 ms more bring roughly 50 KiB of each 512 KiB body, so no
    // part is empty or complete.
    std::this_thread::sleep_for(400ms);
    pause->request();
  });
  const auto paused = run(8, pause.get());
  host.join();
  ASSERT_FALSE(paused);
  EXPECT_TRUE(is_pause(paused.error()));
  EXPECT_THAT(
      recorder.lines(),
      ElementsAre("status: Paused.",
                  "log: Patch paused. Click Resume to continue from the partial download."));
  std::vector<std::size_t> parts;
  for (const Item& item : items) {
    const std::string partial = testing::read_file(item.staged);
    ASSERT_GT(partial.size(), 0u) << item.entry.path;
    ASSERT_LT(partial.size(), item.data.size()) << item.entry.path;
    EXPECT_EQ(partial, item.data.substr(0, partial.size()));
    // Remembered per entry, because the parts differ in length and each range must start at its
    // own.
    parts.push_back(partial.size());
  }

  pause->clear();
  started.clear();
  const auto resumed = run(8, pause.get());
  ASSERT_TRUE(resumed) << resumed.error().chain();
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(testing::read_file(items[i].staged), items[i].data);
    const auto requests = server.requests("/files/" + items[i].entry.path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(parts[i]) + "-");
  }
}

TEST_F(ParallelDownloads, TheRateCapHoldsForTheWholeRunWithinTenPercent) {
  constexpr std::uint64_t kCap = 256 * 1024;
  PatcherConfig config;
  config.max_bytes_per_second = kCap;
  use_client(config);
  // Four files of 196608 bytes make 786432 together. A cap applied to each transfer separately
  // would let them finish in about 0.75 seconds, at four times the allowed rate, so the upper
  // bound below tells a shared cap from a separate one.
  for (int i = 0; i < 4; ++i) // three seconds at the cap in all
    add("r" + std::to_string(i) + ".bin", pattern(3 * kCap / 4, static_cast<unsigned>(i + 1)));
  const auto begun = Clock::now();
  ASSERT_TRUE(run(4));
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  const double rate = static_cast<double>(3 * kCap) / seconds;
  EXPECT_LE(rate, 1.1 * kCap);
  EXPECT_GE(rate, 0.9 * kCap);
}

} // namespace
} // namespace ostravel
