// The check and patch tasks against a real loopback HTTP server: the exact events
// the page receives for a check, a completed, a paused and a failed patch.
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "tasks.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>

namespace ostravel::host {
namespace {

using testing::Emission;
using testing::RecordingApp;
using testing::TempDir;
using testing::TestHttpServer;

// Gives the 64-character lower-case form that publish writes into the manifest. Each byte must
// become two digits: 0x0a gives "0a", where an unpadded "a" would shorten the digest and shift the
// rest.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits and the terminating null that snprintf adds.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Each test gets its own fixture, so the server, folder, recorder and launcher state start fresh.
// A test publishes files, calls a task directly on its own thread, then reads the recorded
// emissions.
class TaskTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_config.linux_manifest_url = m_server.url("/manifest.json");
    // With one attempt, a download that must fail is not tried again.
    m_config.download_attempts = 1;
  }

  // Publishes `files` (path -> content) with a manifest of version 1.2.3, channel beta.
  void publish(const std::vector<std::pair<std::string, std::string>>& files,
               const std::string& broken_digest_for = "") {
    // An explicit array, because a default json value is null: publish({}) must send "files": []
    // and not "files": null.
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [path, content] : files) {
      // The entry named by broken_digest_for gets a digest of the right length that does not match
      // its content. Its size and served body stay true, so the hash comparison is what fails.
      entries.push_back(
          {{"path", path},
           {"size", content.size()},
           {"sha256", path == broken_digest_for ? std::string(64, '0') : sha256_hex(content)}});
      // The route must equal base_url joined with the entry's path, such as /files/data/b.bin.
      m_server.set_route("/files/" + path, {.body = content});
    }
    const nlohmann::json manifest = {{"version", "1.2.3"},
                                     {"channel", "beta"},
                                     {"base_url", m_server.url("/files/")},
                                     {"files", entries}};
    // Must stay the path that SetUp put into the configuration.
    m_server.set_route("/manifest.json", {.body = manifest.dump()});
  }

  // A pause requested before the task starts is already there when the run first looks, so the
  // paused test does not depend on timing.
  std::vector<Emission> run_patch_and_wait(bool pause_first = false) {
    auto pause = std::make_shared<PauseFlag>();
    if (pause_first)
      pause->request();
    {
      // The flag is raised here so that a false from running() afterwards shows that the task
      // cleared it. The inner block releases the mutex before the task runs on this thread, which
      // could otherwise deadlock on it.
      const std::lock_guard lock(m_state->running_mutex);
      m_state->running = true;
    }
    run_patch_task(m_app, m_dir.path(), m_config, false, pause, m_state);
    return m_recorder->emissions();
  }

  bool running() {
    const std::lock_guard lock(m_state->running_mutex);
    return m_state->running;
  }

  TestHttpServer m_server;
  TempDir m_dir;
  PatcherConfig m_config;
  std::shared_ptr<RecordingApp> m_recorder = std::make_shared<RecordingApp>();
  // Initialised from m_recorder, so it must be declared after it. Tasks emit through this handle
  // and the tests read the same object through m_recorder.
  shell::AppHandle m_app = m_recorder;
  SharedLauncherState m_state = std::make_shared<LauncherState>();
};

// The last `count` emissions as pairs of event name and JSON text. Of 10 emissions, tail(list, 6)
// drops the first 4; a shorter list comes back whole.
std::vector<std::pair<std::string, std::string>> tail(const std::vector<Emission>& list,
                                                      std::size_t count) {
  auto text = testing::as_text(list);
  // Without this test, a short list would put the end of the erased range before its beginning.
  if (text.size() > count)
    text.erase(text.begin(), text.end() - static_cast<std::ptrdiff_t>(count));
  return text;
}

TEST_F(TaskTest, CheckWithNothingToUpdate) {
  publish({});
  run_check_task(m_app, m_config, m_dir.path());
  // Payloads are compared as JSON text, in which nlohmann::json writes object keys in alphabetical
  // order, hence "channel" first and "version" last.
  EXPECT_EQ(
      testing::as_text(m_recorder->emissions()),
      (std::vector<std::pair<std::string, std::string>>{
          {"patcher-status", R"("Downloading manifest...")"},
          {"patcher-check-result",
           R"({"channel":"beta","file_count":0,"update_bytes":0,"update_count":0,"updates":[],"version":"1.2.3"})"},
          {"patcher-status", R"("0 update(s) available.")"}}));
}

TEST_F(TaskTest, CheckListsMissingFilesInManifestOrder) {
  publish({{"data/b.bin", "bbbb"}, {"a.txt", "a"}});
  testing::write_file(m_dir / "a.txt", "a"); // already current
  run_check_task(m_app, m_config, m_dir.path());
  const auto list = m_recorder->emissions();
  // Stops the test before the indexing below, and prints the last payload, which tells how the
  // check ended.
  ASSERT_EQ(list.size(), 3u) << testing::as_text(list).back().second;
  EXPECT_EQ(list[0], (Emission{"patcher-status", "Downloading manifest..."}));
  const auto& result = list[1];
  EXPECT_EQ(result.event, "patcher-check-result");
  EXPECT_EQ(result.payload.at("file_count"), 2);
  EXPECT_EQ(result.payload.at("update_count"), 1);
  // The 4 bytes of "bbbb"; the current a.txt counts in file_count but not here.
  EXPECT_EQ(result.payload.at("update_bytes"), 4);
  ASSERT_EQ(result.payload.at("updates").size(), 1u);
  EXPECT_EQ(result.payload.at("updates")[0].at("path"), "data/b.bin");
  EXPECT_EQ(list[2], (Emission{"patcher-status", "1 update(s) available."}));
}

TEST_F(TaskTest, CheckAgainstAnUnreachableServerFails) {
  m_config.linux_manifest_url = m_server.url("/manifest.json");
  // With the server stopped, the connection itself fails, which is a different failure from an
  // HTTP error reply.
  m_server.stop();
  run_check_task(m_app, m_config, m_dir.path());
  // The log keeps the whole chain of causes; the status says it in a player's words.
  const auto list = m_recorder->emissions();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Emission{"patcher-status", "Downloading manifest..."}));
  EXPECT_EQ(list[1].event, "patcher-log");
  const auto line = list[1].payload.get<std::string>();
  // Just the start is compared, since the rest is curl's own wording.
  EXPECT_TRUE(line.starts_with("Check failed: Failed to request manifest: " +
                               m_server.url("/manifest.json") + ": Couldn't connect"))
      << line;
  EXPECT_EQ(list[2],
            (Emission{"patcher-status",
                      "Cannot reach the update server. Check your internet connection, then "
                      "try again."}));
}

TEST_F(TaskTest, CompletedPatchReportsTheSummaryLast) {
  publish({{"data/a.bin", "0123456789"}});
  const auto list = run_patch_and_wait();
  EXPECT_FALSE(running());
  EXPECT_EQ(testing::read_file(m_dir / "data/a.bin"), "0123456789");

  // Every core event arrives as its record followed by its derived text.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.front(), (Emission{"patcher-event",
                                    {{"kind", "Status"}, {"message", "Downloading manifest..."}}}));
  EXPECT_EQ(list[1], (Emission{"patcher-status", "Downloading manifest..."}));
  // The last three emissions are the task's own log, done and status; before them, records stand
  // at even places. With 11 emissions, i takes 0, 2, 4 and 6. Writing i + 3 on the left avoids the
  // unsigned wrap-around that size() - 3 would have for a list of two.
  for (std::size_t i = 0; i + 3 < list.size(); i += 2)
    EXPECT_EQ(list[i].event, "patcher-event") << i;
  // Searched for in the whole list, so the test does not fix how many progress events come before
  // it.
  EXPECT_NE(std::ranges::find(list, Emission{"patcher-event",
                                             {{"kind", "FileFinished"}, {"path", "data/a.bin"}}}),
            list.end());

  EXPECT_EQ(list[list.size() - 3], (Emission{"patcher-log", "Patch complete."}));
  const auto& done = list[list.size() - 2];
  EXPECT_EQ(done.event, "patcher-done");
  EXPECT_EQ(done.payload.at("ok"), true);
  // A success leaves both keys out, whereas the paused and failed payloads carry both.
  EXPECT_FALSE(done.payload.contains("paused"));
  EXPECT_FALSE(done.payload.contains("error"));
  EXPECT_EQ(done.payload.at("summary").at("updated_files"), 1);
  EXPECT_EQ(done.payload.at("summary").at("manifest_version"), "1.2.3");
  EXPECT_EQ(list.back(), (Emission{"patcher-status", "Patch complete."}));
  EXPECT_EQ(m_recorder->notifications(),
            std::vector<std::string>{"Ostravel is ready to play\nThe patch is complete."});
}

// The pause is told once: the run's own line, and no second one from the task.
TEST_F(TaskTest, PausedPatchReportsPausedAfterTheCoresOwnPauseLines) {
  publish({{"data/a.bin", "0123456789"}});
  const auto list = run_patch_and_wait(/*pause_first=*/true);
  EXPECT_FALSE(running());
  // The player asked for the pause, so no notification is raised, unlike after a completed or
  // failed patch.
  EXPECT_TRUE(m_recorder->notifications().empty());
  // Six emissions are two core events of two each, then the task's done and status. A second pause
  // line from the task would shift this window and fail the comparison.
  EXPECT_EQ(
      tail(list, 6),
      (std::vector<std::pair<std::string, std::string>>{
          {"patcher-event", R"({"kind":"Status","message":"Paused."})"},
          {"patcher-status", R"("Paused.")"},
          {"patcher-event",
           R"({"kind":"Log","message":"Patch paused. Click Resume to continue from the partial download."})"},
          {"patcher-log", R"("Patch paused. Click Resume to continue from the partial download.")"},
          {"patcher-done", R"({"error":"Paused","ok":false,"paused":true})"},
          {"patcher-status", R"("Paused.")"}}));
}

TEST_F(TaskTest, FailedPatchReportsTheSameMessageInLogAndDone) {
  publish({{"data/a.bin", "0123456789"}}, /*broken_digest_for=*/"data/a.bin");
  const auto list = run_patch_and_wait();
  EXPECT_FALSE(running());
  ASSERT_GE(list.size(), 3u);
  const auto& log = list[list.size() - 3];
  const auto& done = list[list.size() - 2];
  ASSERT_EQ(log.event, "patcher-log");
  const auto text = log.payload.get<std::string>();
  // Must be an ASSERT: substr below throws when the text is shorter than the 14-character prefix.
  ASSERT_TRUE(text.starts_with("Patch failed: SHA256 mismatch for data/a.bin")) << text;
  // The error is the log line without its prefix, so both places give the same cause.
  EXPECT_EQ(done, (Emission{"patcher-done",
                            {{"ok", false},
                             {"paused", false},
                             {"error", text.substr(std::string("Patch failed: ").size())}}}));
  EXPECT_EQ(list.back(), (Emission{"patcher-status", "Patch failed."}));
  // A digest mismatch has no sentence of its own for the player, so the notification carries the
  // plain text.
  EXPECT_EQ(m_recorder->notifications(),
            std::vector<std::string>{"The patch did not finish\nPatch failed."});
  // Content that failed its digest must not be left under the file's final name.
  EXPECT_FALSE(std::filesystem::exists(m_dir / "data/a.bin"));
}

} // namespace
} // namespace ostravel::host
