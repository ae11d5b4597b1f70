// ostravel-patcher as a user runs it: a real process, its exit status, and what
// it prints, against a manifest served on loopback.
#include "base_dir.hpp"
#include "options.hpp"
#include "ostravel/patcher.hpp"
#include "report.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using ostravel::testing::read_file;
using ostravel::testing::TempDir;
using ostravel::testing::TestHttpServer;
using ostravel::testing::write_file;

namespace {

using Outcome = ostravel::testing::ProcessOutcome;

// Runs ostravel-patcher with `args`. `env` sets (or, with no value, removes)
// variables; OSTRAVEL_LAUNCHER_BASE_DIR is removed unless given. `while_running`
// is called with the process id and the file that receives standard output.
Outcome run_patcher(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
                    const std::function<void(pid_t, const fs::path&)>& while_running = {}) {
  ostravel::testing::ProcessOptions options{.env = {{"OSTRAVEL_LAUNCHER_BASE_DIR", std::nullopt}},
                                            .stderr_terminal = false,
                                            .while_running = while_running};
  // Applied after the default, so a test that gives OSTRAVEL_LAUNCHER_BASE_DIR replaces its
  // removal. When a name occurs twice in `env`, the later entry wins.
  for (const auto& [name, value] : env)
    options.env[name] = value;
  return ostravel::testing::run_process(OSTRAVEL_PATCHER_EXE, args, options);
}

// sha256_file hashes a file, so the content goes through one in tmp. Each call overwrites it, and
// it lies outside `build`, so it is not served.
std::string digest_of(const std::string& content, const TempDir& tmp) {
  const fs::path file = tmp / "digest-input";
  write_file(file, content);
  return *ostravel::sha256_file(file);
}

// A small build on a loopback server: `build` served at /files/, the manifest at
// /manifest.json.
class PatcherCliTest : public ::testing::Test {
protected:
  // Records size and digest as they are now; nothing is served before publish. A test that
  // rewrites the file in `build` afterwards gets a manifest that no longer matches what is served.
  void add_file(const std::string& path, const std::string& content,
                const std::string& display_name = "") {
    write_file(build / path, content);
    json entry{{"path", path}, {"size", content.size()}, {"sha256", digest_of(content, tmp)}};
    // Without a display name the entry has no such member, and the check listing then shows the
    // path.
    if (!display_name.empty())
      entry["display_name"] = display_name;
    files.push_back(entry);
  }

  // Serves the files of `build` as they are now, and the manifest of `files`.
  void publish(TestHttpServer& on) {
    // The server is a parameter so that the TLS tests can offer the same build from their own.
    // base_url comes from that same server, so manifest and files are fetched from one place.
    on.serve_directory(build, "/files/");
    const json manifest{{"version", "2.0.1"},
                        {"channel", "beta"},
                        {"base_url", on.url("/files/")},
                        {"files", files}};
    on.set_route("/manifest.json", {.body = manifest.dump()});
  }

  // Names the fixture's plain server and the current value of `install`, which a test may change
  // between runs. Tests for another server or for the default folder build their arguments
  // themselves.
  [[nodiscard]] std::vector<std::string> with_options(std::vector<std::string> args) const {
    args.insert(args.end(), {"--manifest-url", server.url("/manifest.json"), "--install-dir",
                             install.string()});
    return args;
  }

  // Must stay ahead of build and install, whose initial values are formed from it.
  TempDir tmp;
  fs::path build = tmp / "build";
  fs::path install = tmp / "game";
  TestHttpServer server;
  json files = json::array();
};

// These cases end in the parser, so no server is needed and a plain TEST will do.
TEST(PatcherCli, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_err_line;
  };
  // Some cases depend on the order of the checks. The launch case with --public-key gives a key
  // that passes the format check, so that the later refusal by command is reached; launch with
  // --parallel 2 is in range for the same reason. The values 0 and 65 lie just outside the
  // accepted 1 to 64.
  const std::vector<Case> cases{
      {{}, 2, "error: no command given"},
      {{"frobnicate"}, 2, "error: unknown command frobnicate"},
      {{"check", "--bogus"}, 2, "error: unknown option --bogus"},
      {{"check", "--install-dir"}, 2, "error: option --install-dir needs a value"},
      {{"check", "patch"}, 2, "error: unexpected argument patch"},
      {{"launch", "--json"}, 2, "error: --json does not apply to this command"},
      {{"open-folder", "--manifest-url", "http://x/"},
       2,
       "error: --manifest-url does not apply to this command"},
      {{"check", "--public-key", "bm90IGEga2V5"},
       2,
       "error: --public-key needs an Ed25519 public key in base64"},
      {{"launch", "--public-key=" + std::string(43, 'A') + "="},
       2,
       "error: --public-key does not apply to this command"},
      {{"patch", "--limit-rate", "100kb"},
       2,
       "error: --limit-rate needs a whole number of bytes per second, optionally followed by "
       "K, M or G"},
      {{"patch", "--limit-rate=-5"},
       2,
       "error: --limit-rate needs a whole number of bytes per second, optionally followed by "
       "K, M or G"},
      {{"launch", "--limit-rate", "1000"}, 2, "error: --limit-rate does not apply to this command"},
      {{"patch", "--parallel", "0"}, 2, "error: --parallel needs a whole number from 1 to 64"},
      {{"repair", "--parallel=65"}, 2, "error: --parallel needs a whole number from 1 to 64"},
      {{"launch", "--parallel", "2"}, 2, "error: --parallel does not apply to this command"},
      {{"patch", "--allow-older"}, 2, "error: --allow-older applies to repair only"},
      {{"check", "--allow-older"}, 2, "error: --allow-older applies to repair only"},
      {{"patch", "--exit-code"}, 2, "error: --exit-code applies to check only"},
      {{"launch", "--exit-code"}, 2, "error: --exit-code applies to check only"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run_patcher(c.args);
    SCOPED_TRACE(outcome.err);
    EXPECT_EQ(outcome.status, c.status);
    // Only the first line is compared exactly. Without a line feed find gives npos, and substr
    // then takes the whole text.
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.first_err_line);
    EXPECT_NE(outcome.err.find("Usage: ostravel-patcher <command> [options]\n"), std::string::npos);
    // Usage errors leave standard output empty, so a script that reads results from it gets none
    // of the usage text.
    EXPECT_EQ(outcome.out, "");
  }

  // A command is named but not run: there is no manifest URL or folder here, and the help still
  // ends with status 0.
  const Outcome help = run_patcher({"check", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: ostravel-patcher <command> [options]\n"));
  const Outcome version = run_patcher({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version is spelled out, so this line changes together with the program's version.
  EXPECT_EQ(version.out, "ostravel-patcher 0.1.0\n");
}

// The three files stand for three results: a.bin is missing, data/b.bin has another size, and
// c.bin matches and so is counted but not listed.
TEST_F(PatcherCliTest, CheckPrintsThePlanAndItsJsonIsTheCheckResultPayload) {
  add_file("a.bin", "abc", "Alpha");
  add_file("data/b.bin", std::string(2048, 'b'));
  add_file("c.bin", "cc");
  publish(server);
  // Ten bytes against 2048 published: the size alone shows the difference and appears in the
  // reason.
  write_file(install / "data/b.bin", "0123456789");
  write_file(install / "c.bin", "cc");

  const Outcome text = run_patcher(with_options({"check"}));
  EXPECT_EQ(text.status, 0) << text.err;
  // The first two columns are as wide as their longest entry, here "data/b.bin" and the "size
  // changed" reason. The total is 3 + 2048 = 2051 bytes, shown as 2.0 KiB.
  EXPECT_EQ(text.out, "Version 2.0.1, channel beta\n"
                      "  Alpha       missing                                   3 B\n"
                      "  data/b.bin  size changed local=10 remote=2048     2.0 KiB\n"
                      "Total: 2 update(s) of 3 file(s), 2.0 KiB\n");
  EXPECT_EQ(text.err, "");

  const Outcome machine = run_patcher(with_options({"check", "--json"}));
  EXPECT_EQ(machine.status, 0) << machine.err;
  // Makes the same check in this process through the library, so the expected line comes from
  // check_result_json and need not be copied here.
  ostravel::PatcherConfig config;
  config.manifest_url = server.url("/manifest.json");
  config.linux_manifest_url.clear();
  config.install_dir = install.string();
  const auto manifest = ostravel::fetch_manifest(config);
  ASSERT_TRUE(manifest);
  const auto check = ostravel::plan_updates(tmp.path(), config, *manifest, false);
  ASSERT_TRUE(check);
  // nlohmann::json keeps object keys sorted, so equal values give the same text and the lines can
  // be compared as strings.
  EXPECT_EQ(machine.out,
            ostravel::cli::with_kind("CheckResult", ostravel::check_result_json(*check)).dump() +
                "\n");
  const json payload = json::parse(machine.out);
  EXPECT_EQ(payload["update_count"], 2);
  EXPECT_EQ(payload["updates"][0]["display_name"], "Alpha");
}

TEST_F(PatcherCliTest, TheInstallFolderDefaultsToTheLauncherBaseDirectory) {
  add_file("a.bin", "abc");
  publish(server);
  write_file(install / "a.bin", "abc");
  // with_options is not used because it would add --install-dir, and the default is what is
  // tested.
  const std::vector<std::string> args{"check", "--json", "--manifest-url",
                                      server.url("/manifest.json")};

  // From the environment variable when it is set and not empty.
  const Outcome from_env = run_patcher(args, {{"OSTRAVEL_LAUNCHER_BASE_DIR", install.string()}});
  ASSERT_EQ(from_env.status, 0) << from_env.err;
  // The count tells which folder was looked at: `install` already holds a.bin, so nothing waits
  // there, while a folder without it gives 1.
  EXPECT_EQ(json::parse(from_env.out)["update_count"], 0);
  // Otherwise the program's own folder, which has no a.bin.
  const Outcome from_exe = run_patcher(args, {{"OSTRAVEL_LAUNCHER_BASE_DIR", ""}});
  ASSERT_EQ(from_exe.status, 0) << from_exe.err;
  EXPECT_EQ(json::parse(from_exe.out)["update_count"], 1);
}

TEST_F(PatcherCliTest, PatchPrintsOneJsonLinePerEventThenTheDonePayload) {
  add_file("a.bin", "abc", "Alpha");
  add_file("sub/b.bin", std::string(100000, 'b'));
  publish(server);

  const Outcome outcome = run_patcher(with_options({"patch", "--json"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const std::vector<std::string> lines = outcome.out_lines();
  // Both the second-to-last and the last line are read below.
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines.front(), R"({"kind":"Status","message":"Downloading manifest..."})");
  for (const std::string& line : lines)
    EXPECT_TRUE(json::accept(line)) << line;
  // Both sides are parsed, so spacing and key order do not matter. The byte count is the 3 of
  // a.bin plus the 100000 of sub/b.bin.
  EXPECT_EQ(
      json::parse(lines.back()),
      json::parse(
          R"({"kind":"PatchDone","ok":true,"summary":{"deleted_files":0,"downloaded_bytes":100003,)"
          R"("install_dir":)" +
          json(install.string()).dump() + R"(,"manifest_version":"2.0.1","updated_files":2}})"));
  // sub/b.bin is by far the larger file and is expected to finish last, directly before the
  // PatchDone line.
  EXPECT_EQ(lines[lines.size() - 2], R"({"kind":"FileFinished","path":"sub/b.bin"})");
  EXPECT_EQ(read_file(install / "sub/b.bin"), std::string(100000, 'b'));

  // Up to date: the plain form, one line per log or status text on standard error,
  // the result on standard output.
  const Outcome again = run_patcher(with_options({"repair"}));
  // The files were installed a moment ago, so even repair, which verifies the digests, finds
  // nothing to replace and reports 0 files and 0 bytes.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "Downloading manifest...\n"
                       "Manifest loaded: version=2.0.1 channel=beta files=2\n"
                       "Install folder: " +
                           install.string() +
                           "\n"
                           "Updates needed: 0 file(s), 0 byte(s)\n");
  EXPECT_EQ(again.out, "Patch complete: 0 file(s) updated, 0 B downloaded, 0 old patch "
                       "file(s) deleted.\n");
}

TEST_F(PatcherCliTest, AFailedPatchEndsWithTheFailedPayloadAndStatusOne) {
  // No route is set for this path, so the manifest request itself gets an HTTP error.
  const std::string url = server.url("/missing.json");
  const Outcome outcome =
      run_patcher({"patch", "--json", "--manifest-url", url, "--install-dir", install.string()});
  EXPECT_EQ(outcome.status, 1);
  const std::vector<std::string> lines = outcome.out_lines();
  // One line comes before the PatchDone payload; with the manifest missing there are no file or
  // progress events.
  ASSERT_EQ(lines.size(), 2U) << outcome.out;
  EXPECT_EQ(json::parse(lines.back()), (json{{"error", "Manifest HTTP error: " + url},
                                             {"kind", "PatchDone"},
                                             {"ok", false},
                                             {"paused", false}}));
  // With --json the error is still written for people on standard error, beside the payload on
  // standard output.
  EXPECT_TRUE(outcome.err.starts_with("error: Manifest HTTP error: " + url + "\n")) << outcome.err;
}

// Pauses are told apart by the error's kind: a failure that merely names a file
// "PATCH_PAUSED" is a failure.
TEST_F(PatcherCliTest, AFailureThatMentionsPatchPausedIsNoPause) {
  // The content written next has three bytes as well, so the size still fits the manifest and the
  // digest check has to fail. Its message then carries the file name with the misleading words.
  add_file("PATCH_PAUSED.bin", "abc");
  write_file(build / "PATCH_PAUSED.bin", "xyz"); // served content differs from the manifest
  publish(server);
  const Outcome outcome = run_patcher(with_options({"patch", "--json"}));
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::vector<std::string> lines = outcome.out_lines();
  ASSERT_FALSE(lines.empty());
  const json done = json::parse(lines.back());
  EXPECT_EQ(done["paused"], false);
  EXPECT_TRUE(done["error"].get<std::string>().starts_with("SHA256 mismatch for PATCH_PAUSED.bin"))
      << done;
}

TEST_F(PatcherCliTest, PublicKeysOnTheCommandLineReplaceTheBuiltInOnes) {
  add_file("a.bin", "abc");
  publish(server);
  // The key pair is made for this test, so the public half must be passed with --public-key for
  // the manifest to be accepted.
  auto key = ostravel::SigningKey::generate();
  ASSERT_TRUE(key);
  const std::string public_key = key->public_key_base64();
  // The manifest served so far has no signature. Once a key is given that is an error, and nothing
  // is installed.
  const Outcome unsigned_site = run_patcher(with_options({"patch", "--public-key", public_key}));
  EXPECT_EQ(unsigned_site.status, 1);
  EXPECT_EQ(unsigned_site.err, "Downloading manifest...\nerror: Manifest signature is missing\n");

  // Signed, and verified by the second key given.
  const json document{{"version", "2.0.1"},
                      {"generated_at_utc", "2026-12-16T00:00:00Z"},
                      {"base_url", server.url("/files/")},
                      {"files", files}};
  // The signature covers the exact bytes, so the manifest is dumped once and the same string is
  // served and signed. Dumping it in two different formats would make the signature fail.
  const std::string body = document.dump();
  server.set_route("/manifest.json", {.body = body});
  // The signature is looked up at the manifest's address with ".sig" appended.
  server.set_route("/manifest.json.sig", {.body = ostravel::signature_file_text(*key->sign(body))});
  // The first key is not the signer's, so success shows that a later key counts as well.
  const Outcome signed_site = run_patcher(with_options(
      {"patch", "--public-key", std::string(43, 'A') + "=", "--public-key", public_key}));
  EXPECT_EQ(signed_site.status, 0) << signed_site.err;
  EXPECT_EQ(read_file(install / "a.bin"), "abc");
  // The state file in the install folder takes over the manifest's generation time, which the
  // documents made by publish do not have.
  EXPECT_EQ(json::parse(read_file(install / ".ostravel_state.json"))["generated_at_utc"],
            "2026-12-16T00:00:00Z");
}

// SIGTERM (a service manager stopping the server) and SIGHUP (its terminal gone) pause
// a run as Ctrl-C does.
TEST_F(PatcherCliTest, CtrlCSigtermAndSighupPauseThePatchAndTheNextRunResumes) {
  const std::string content(4 * 1024 * 1024, 'z');
  add_file("slow.bin", content);
  publish(server);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // Each signal gets its own folder, so the partial download of one round cannot be resumed in
    // the next. with_options reads the member, so both runs of a round use it.
    install = tmp / ("game-" + std::to_string(signal));
    // 4 MiB at 256 KiB/s takes about 16 s, which leaves ample time for the signal to arrive while
    // the file is still downloading.
    server.set_route("/files/slow.bin", {.body = content, .bytes_per_second = 256 * 1024});
    // --json is needed for the callback: it looks for "DownloadProgress" in the output file, up to
    // 3000 times 10 ms apart, about 30 s. The signal is sent even if none appears, so a stuck run
    // shows up in the checks below and does not wait forever.
    const Outcome paused = run_patcher(
        with_options({"patch", "--json"}), {}, [signal](pid_t pid, const fs::path& out) {
          // Once bytes arrive, ask for a pause.
          for (int i = 0; i < 3000 && read_file(out).find("DownloadProgress") == std::string::npos;
               ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          ::kill(pid, signal);
        });
    EXPECT_EQ(paused.status, 3) << paused.err;
    const std::vector<std::string> lines = paused.out_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"error":"Paused","kind":"PatchDone","ok":false,"paused":true})");
    EXPECT_NE(paused.err.find("Patch paused.\n"), std::string::npos) << paused.err;
    // The one partial download in the staging folder.
    fs::path staged;
    // Keeps the last entry; one is expected. If the folder is empty, `staged` stays an empty path
    // and the next check fails.
    for (const auto& item : fs::directory_iterator(install / ".ostravel_downloads"))
      staged = item.path();
    ASSERT_TRUE(fs::exists(staged));
    const std::uintmax_t kept = fs::file_size(staged);
    // More than nothing and less than everything: bytes were kept, and the pause really cut the
    // download short.
    EXPECT_GT(kept, 0U);
    EXPECT_LT(kept, content.size());

    // The same content without the rate limit, so that the second run ends quickly. It has to be
    // identical, or the kept bytes and the new ones would not join to the file that the manifest
    // describes.
    server.set_route("/files/slow.bin", {.body = content});
    const Outcome resumed = run_patcher(with_options({"patch"}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // The message must name exactly the size found on disk, which shows that the run went on from
    // the kept bytes and did not start over.
    EXPECT_NE(resumed.err.find("Resuming slow.bin from " + std::to_string(kept) + " bytes...\n"),
              std::string::npos)
        << resumed.err;
    EXPECT_EQ(read_file(install / "slow.bin"), content);
  }
}

// A second request to stop ends the program at once, by that signal; a signal that
// was ignored when the program started (nohup) is no request.
TEST_F(PatcherCliTest, ASecondStopSignalEndsAtOnceAndAnIgnoredOneIsNone) {
  const std::string content(4 * 1024 * 1024, 's');
  add_file("slow.bin", content);
  publish(server);
  server.set_route("/files/slow.bin", {.body = content, .bytes_per_second = 256 * 1024});
  // Wraps an action so that it runs once the first progress event is in the output file, or after
  // about 30 s without one. `act` is captured by value because the returned function is used after
  // this call has ended.
  const auto once_downloading = [](const std::function<void(pid_t)>& act) {
    return [act](pid_t pid, const fs::path& out) {
      for (int i = 0; i < 3000 && read_file(out).find("DownloadProgress") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      act(pid);
    };
  };

  // Both arrive before the pause can end the run: the program is stopped meanwhile.
  // Which of the two counts as the second is the system's choice.
  const Outcome twice =
      run_patcher(with_options({"patch", "--json"}), {}, once_downloading([](pid_t pid) {
                    ::kill(pid, SIGSTOP);
                    ::kill(pid, SIGTERM);
                    ::kill(pid, SIGHUP);
                    ::kill(pid, SIGCONT);
                  }));
  // A death by signal is reported as 128 plus its number: 143 for SIGTERM, 129 for SIGHUP. A pause
  // would give 3.
  EXPECT_TRUE(twice.status == 128 + SIGTERM || twice.status == 128 + SIGHUP) << twice.status;
  ASSERT_FALSE(twice.out_lines().empty());
  // The process died before it could write a closing payload, so the last line is an earlier
  // event.
  EXPECT_EQ(twice.out_lines().back().find(R"("kind":"PatchDone")"), std::string::npos);

  // Under nohup SIGHUP is ignored from the start: the Ctrl-C after it is the first
  // request, and pauses.
  struct sigaction ignore{};
  // Holds the test process's own SIGHUP handling, which is put back after the run.
  struct sigaction before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // An ignored signal stays ignored across fork and exec, so ignoring it here makes the patcher
  // start as it would under nohup. A handler function would not carry over, because exec resets it
  // to the default.
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  const Outcome nohup =
      run_patcher(with_options({"patch", "--json"}), {}, once_downloading([](pid_t pid) {
                    ::kill(pid, SIGHUP);
                    ::kill(pid, SIGINT);
                  }));
  ::sigaction(SIGHUP, &before, nullptr);
  // If SIGHUP had counted as a request, the SIGINT after it would be the second one and end the
  // program with 130.
  EXPECT_EQ(nohup.status, 3) << nohup.err;
  ASSERT_FALSE(nohup.out_lines().empty());
  EXPECT_EQ(nohup.out_lines().back(),
            R"({"error":"Paused","kind":"PatchDone","ok":false,"paused":true})");
}

TEST_F(PatcherCliTest, CheckExitCodeTellsWhetherUpdatesWait) {
  add_file("a.bin", "abc");
  publish(server);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // A check installs nothing, so the three runs meet the same missing file. The last one lacks the
  // flag and must end with 0 although an update waits.
  const std::vector<Case> waiting{
      {{"check", "--exit-code"}, 10},
      {{"check", "--json", "--exit-code"}, 10},
      {{"check"}, 0},
  };
  for (const Case& c : waiting) {
    const Outcome outcome = run_patcher(with_options(c.args));
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_NE(outcome.out, ""); // the listing or the CheckResult line, as without the flag
  }
  // Installs the build, so that the next check finds nothing left to do.
  ASSERT_EQ(run_patcher(with_options({"patch"})).status, 0);
  const Outcome up_to_date = run_patcher(with_options({"check", "--exit-code"}));
  EXPECT_EQ(up_to_date.status, 0) << up_to_date.err;
  EXPECT_TRUE(up_to_date.out.ends_with("Total: 0 update(s) of 1 file(s), 0 B\n")) << up_to_date.out;
  // A failure is a failure, never "up to date".
  const Outcome failed =
      run_patcher({"check", "--exit-code", "--manifest-url", server.url("/missing.json"),
                   "--install-dir", install.string()});
  // Status 1 differs from both answers of the flag, 0 and 10, so a script cannot take a manifest
  // that was not fetched for either of them.
  EXPECT_EQ(failed.status, 1);
}

// One run at a time per install folder, across processes: a second run fails at
// once, and a run killed outright never leaves the folder locked.
TEST_F(PatcherCliTest, ASecondRunFailsAtOnceAndAKilledRunLeavesNoLock) {
  const std::string content(4 * 1024 * 1024, 'k');
  add_file("slow.bin", content);
  publish(server);
  server.set_route("/files/slow.bin", {.body = content, .bytes_per_second = 256 * 1024});
  // Progress means that the run has got past the manifest and is downloading, so it holds the
  // install folder by then. Gives up after about 30 s.
  const auto wait_for_progress = [](const fs::path& out) {
    for (int i = 0; i < 3000 && read_file(out).find("DownloadProgress") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Round 0 starts a second run beside the first. Rounds 1 and 2 begin in a folder whose last run
  // was killed, so they get as far as downloading only if nothing stayed locked.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Outcome killed =
        run_patcher(with_options({"patch", "--json"}), {}, [&](pid_t pid, const fs::path& out) {
          wait_for_progress(out);
          if (round == 0) {
            // Runs inside the callback, while the first process is still downloading. EXPECT is
            // used because a failed ASSERT would return from the callback and skip the kill.
            const Outcome second = run_patcher(with_options({"patch"}));
            EXPECT_EQ(second.status, 1);
            EXPECT_EQ(second.err, "Downloading manifest...\nerror: Another patch is running in "
                                  "this install folder\n");
          }
          ::kill(pid, SIGKILL);
        });
    // SIGKILL is 9, so this is 137. A run that found the folder still locked would have ended by
    // itself with status 1.
    EXPECT_EQ(killed.status, 128 + SIGKILL);
  }
  // Serves the file without the rate limit, so that the last run can finish. It must also cope
  // with what three killed runs left in the folder.
  server.set_route("/files/slow.bin", {.body = content});
  const Outcome finished = run_patcher(with_options({"patch"}));
  ASSERT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(read_file(install / "slow.bin"), content);
}

TEST_F(PatcherCliTest, HttpsNeedsTheServersCertificateToBeTrusted) {
  TestHttpServer tls(TestHttpServer::Tls);
  add_file("a.bin", "abc");
  // Published on the TLS server, so that the files' base_url is an https address too. The
  // fixture's own server has no part in this test.
  publish(tls);
  const std::string url = tls.url("/manifest.json");
  const std::vector<std::string> args{"check", "--manifest-url", url, "--install-dir",
                                      install.string()};

  // No --ca-file is given, and the test server's certificate is not among those trusted by
  // default, so the connection fails before a manifest is read.
  const Outcome refused = run_patcher(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("error: Failed to request manifest: " + url + "\n"))
      << refused.err;

  std::vector<std::string> trusting = args;
  // Only the certificate is added to the same arguments, so the different result must come from
  // it.
  trusting.insert(trusting.end(), {"--ca-file", tls.certificate_file().string()});
  const Outcome accepted = run_patcher(trusting);
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_TRUE(accepted.out.ends_with("Total: 1 update(s) of 1 file(s), 3 B\n")) << accepted.out;
}

// In a build that trusts the system's store, SSL_CERT_FILE names it, as for every
// OpenSSL program; the built-in roots ignore it.
TEST_F(PatcherCliTest, SslCertFileIsTheTrustStoreOnlyInASystemStoreBuild) {
  TestHttpServer tls(TestHttpServer::Tls);
  add_file("a.bin", "abc");
  publish(tls);
  // SSL_CERT_DIR points to a folder that does not exist, so that certificates from the system's
  // own folder play no part and the file is the only source given.
  const Outcome outcome = run_patcher(
      {"check", "--manifest-url", tls.url("/manifest.json"), "--install-dir", install.string()},
      {{"SSL_CERT_FILE", tls.certificate_file().string()}, {"SSL_CERT_DIR", "/nonexistent"}});
  // Set when the test is built, so one test covers both kinds of build, each with its own expected
  // result.
  if (OSTRAVEL_TRUSTS_SYSTEM_STORE) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  } else {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.err.starts_with("error: Failed to request manifest: ")) << outcome.err;
  }
}

// A forward proxy on loopback, as small as a test needs: a request for an absolute
// http URL is passed on to its origin, CONNECT is answered and tunnelled; one request
// per connection, each request line recorded.
class LoopbackProxy {
public:
  LoopbackProxy() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system picks a free one and getsockname reads it back. Test
    // programs that run side by side therefore do not collide.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    m_port = ntohs(address.sin_port);
    // Started in the constructor's body, when all members exist. m_connections, m_mutex and
    // m_lines are declared after the thread and are used by the code it runs.
    m_acceptor = std::thread([this] { accept_loop(); });
  }
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;
  // The order matters. The flag makes the waiting loops end at their next 100 ms check; the
  // acceptor is joined first because it is the one that adds to m_connections; the listener is
  // closed when no thread uses it any more.
  ~LoopbackProxy() {
    m_stop = true;
    m_acceptor.join();
    for (std::thread& connection : m_connections)
      connection.join();
    ::close(m_listener);
  }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // Returns a copy made under the lock, since connection threads may append at the same time.
  [[nodiscard]] std::vector<std::string> request_lines() const {
    const std::scoped_lock lock(m_mutex);
    return m_lines;
  }

private:
  // Waits for `fd` to be readable, up to 100 ms; false when the proxy stops.
  bool readable(int fd) const {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout only leads to another look at m_stop, so a quiet connection can stay open for long
    // and yet ends soon after the proxy stops.
    while (!m_stop)
      if (::poll(&ready, 1, 100) > 0)
        return true;
    return false;
  }

  void accept_loop() {
    while (readable(m_listener)) {
      const int client = ::accept(m_listener, nullptr, nullptr);
      // A failed accept is passed over. Each connection gets its own thread, so an open tunnel
      // does not keep the next client waiting; that thread also closes the client's socket,
      // whichever way serve returns.
      if (client >= 0)
        m_connections.emplace_back([this, client] {
          serve(client);
          ::close(client);
        });
    }
  }

  // Takes "address:port" with a numeric IPv4 address, since inet_pton looks up no names. Gives a
  // connected socket that the caller must close, or -1.
  static int connect_to(std::string_view host_port) {
    const auto colon = host_port.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(std::string(host_port.substr(colon + 1)))));
    if (colon == std::string_view::npos ||
        ::inet_pton(AF_INET, std::string(host_port.substr(0, colon)).c_str(), &address.sin_addr) !=
            1)
      return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void serve(int client) {
    std::string head;
    char buffer[16 * 1024];
    // The head may arrive in pieces, so reading goes on until its blank line. Bytes that follow
    // the blank line may already be in `head` too and must be passed on later.
    while (!head.contains("\r\n\r\n") && readable(client)) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0)
        return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      // The lock covers the append only, not the relay, which lasts as long as the connection. The
      // line is recorded before the origin is contacted, so it is there by the time the client has
      // an answer.
      const std::scoped_lock lock(m_mutex);
      m_lines.push_back(line);
    }
    const auto first_space = line.find(' ');
    const std::string method = line.substr(0, first_space);
    // The target lies between the first and the last space. In "CONNECT host:443 HTTP/1.1" those
    // are at 7 and 16, which leaves 16 - 7 - 1 = 8 characters, "host:443".
    const std::string target = line.substr(first_space + 1, line.rfind(' ') - first_space - 1);
    int origin = -1;
    if (method == "CONNECT") {
      origin = connect_to(target);
      const std::string_view answer = "HTTP/1.1 200 Connection established\r\n\r\n";
      // The success answer goes out only if the origin was reached. MSG_NOSIGNAL turns a closed
      // peer into an error result; without it SIGPIPE would by default end the test process.
      if (origin < 0 || ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
        return;
      // The CONNECT head was meant for the proxy itself. What remains, if anything, is the start
      // of the tunnelled bytes and belongs to the origin.
      head.erase(0, head.find("\r\n\r\n") + 4);
    } else if (target.starts_with("http://")) {
      const auto path = target.find('/', 7);
      origin = connect_to(target.substr(7, path - 7));
      head.replace(first_space + 1, target.size(), target.substr(path));
    }
    // Also ends a request that is neither CONNECT nor an absolute http address, since `origin`
    // then still has its first value.
    if (origin < 0)
      return;
    // Usually empty after CONNECT, where a client waits for the answer before it sends more.
    if (!head.empty())
      ::send(origin, head.data(), head.size(), MSG_NOSIGNAL);
    relay(client, origin);
    ::close(origin);
  }

  // Copies bytes both ways until one side closes.
  void relay(int a, int b) const {
    std::array<pollfd, 2> sides{pollfd{.fd = a, .events = POLLIN, .revents = 0},
                                pollfd{.fd = b, .events = POLLIN, .revents = 0}};
    char buffer[16 * 1024];
    while (!m_stop) {
      if (::poll(sides.data(), sides.size(), 100) <= 0)
        continue;
      for (std::size_t i = 0; i < sides.size(); ++i) {
        // revents is also set by a hang-up or an error, not just by data. recv then returns 0 or
        // less, and the relay ends.
        if (sides[i].revents == 0)
          continue;
        const ssize_t got = ::recv(sides[i].fd, buffer, sizeof buffer, 0);
        // 1 - i is the other side: 0 sends to 1, and 1 to 0.
        if (got <= 0 ||
            ::send(sides[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) < 0)
          return;
      }
    }
  }

  int m_listener = -1;
  std::uint16_t m_port = 0;
  // Atomic because the destructor sets it while the acceptor and the connection threads read it.
  std::atomic<bool> m_stop = false;
  std::thread m_acceptor;
  std::vector<std::thread> m_connections; // the acceptor's only
  // Guards m_lines; mutable so that the const request_lines can lock it.
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// The proxy variables are curl's: http_proxy (lower case only, as curl reads it),
// https_proxy, ALL_PROXY and no_proxy; a TLS failure behind a proxy reads as without one.
TEST_F(PatcherCliTest, ProxyVariablesWorkAsInCurl) {
  TestHttpServer tls(TestHttpServer::Tls);
  add_file("a.bin", "abc");
  publish(server);
  // Both servers offer the same files, each with a manifest whose base_url points to itself.
  publish(tls);
  const std::string plain_url = server.url("/manifest.json");
  const std::string tls_url = tls.url("/manifest.json");
  const std::string origin = plain_url.substr(7, plain_url.find('/', 7) - 7);
  const std::string tls_origin = tls_url.substr(8, tls_url.find('/', 8) - 8);
  LoopbackProxy proxy;

  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    bool trust;
    int status;
    std::vector<std::string> proxied; // the request lines the proxy saw
  };
  // A plain request passes the proxy as a full address, once for the manifest and once for a.bin.
  // Over TLS the proxy sees only CONNECT, again twice. The upper-case HTTP_PROXY and the host in
  // no_proxy lead to direct requests, so those lists are empty. Without the certificate the last
  // case fails at the manifest, so it has a single CONNECT.
  const std::vector<Case> cases{
      {{{"http_proxy", proxy.url()}},
       plain_url,
       false,
       0,
       {"GET " + plain_url + " HTTP/1.1", "GET http://" + origin + "/files/a.bin HTTP/1.1"}},
      {{{"ALL_PROXY", proxy.url()}},
       plain_url,
       false,
       0,
       {"GET " + plain_url + " HTTP/1.1", "GET http://" + origin + "/files/a.bin HTTP/1.1"}},
      {{{"HTTP_PROXY", proxy.url()}}, plain_url, false, 0, {}},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, plain_url, false, 0, {}},
      {{{"https_proxy", proxy.url()}},
       tls_url,
       true,
       0,
       {"CONNECT " + tls_origin + " HTTP/1.1", "CONNECT " + tls_origin + " HTTP/1.1"}},
      {{{"https_proxy", proxy.url()}}, tls_url, false, 1, {"CONNECT " + tls_origin + " HTTP/1.1"}},
  };
  // The proxy lives through all cases and keeps adding to its list; this marks where the lines of
  // the current case begin.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    const auto case_name = c.env.front().first + " " + c.url;
    std::error_code ignored;
    // a.bin from the case before would count as up to date, and the expected request for it would
    // never be made.
    fs::remove_all(install, ignored);
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Removes the proxy settings of whoever runs the tests. The case's own values are appended
    // afterwards and win, because run_patcher applies the list in order.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                             "all_proxy", "no_proxy", "NO_PROXY"})
      env.emplace_back(name, std::nullopt);
    for (const auto& [name, value] : c.env)
      env.emplace_back(name, value);
    // One download at a time keeps the requests in a fixed order for the exact comparison below.
    std::vector<std::string> args{"patch",          "--manifest-url", c.url, "--install-dir",
                                  install.string(), "--parallel",     "1"};
    if (c.trust)
      args.insert(args.end(), {"--ca-file", tls.certificate_file().string()});
    const Outcome outcome = run_patcher(args, env);
    EXPECT_EQ(outcome.status, c.status) << case_name << "\n" << outcome.err;
    // A success must also have delivered the file through the route under test; a failure must
    // name the manifest's address in the same words as without a proxy.
    if (c.status == 0)
      EXPECT_EQ(read_file(install / "a.bin"), "abc") << case_name;
    else
      EXPECT_TRUE(outcome.err.contains("\nerror: Failed to request manifest: " + c.url + "\n"))
          << case_name << "\n"
          << outcome.err;
    const auto lines = proxy.request_lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()),
        c.proxied)
        << case_name;
    seen = lines.size();
  }
}

// A CA file that is no regular file, or a huge one, is an error like any other: no
// crash, no wait on a FIFO, no reading of a device without end.
TEST_F(PatcherCliTest, ACaFileThatCannotBeReadIsAnError) {
  const fs::path folder = tmp / "folder.pem";
  fs::create_directories(folder);
  const fs::path fifo = tmp / "fifo.pem";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the run.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = tmp / "zero.pem";
  // Reading /dev/zero never reaches an end. The link shows that the type of its target is what
  // counts, not the name in the folder.
  fs::create_symlink("/dev/zero", zero);
  const fs::path too_large = tmp / "too-large.pem";
  // One byte over the limit, the smallest file that must be refused for its size.
  write_file(too_large, std::string(ostravel::kCaFileLimit + 1, '\n'));

  struct Case {
    fs::path file;
    std::string error;
  };
  const std::vector<Case> cases{
      {folder, "Failed to read CA file: " + folder.string() + ": Not a regular file"},
      {fifo, "Failed to read CA file: " + fifo.string() + ": Not a regular file"},
      {zero, "Failed to read CA file: " + zero.string() + ": Not a regular file"},
      {too_large, "CA file is larger than 4 MiB: " + too_large.string()},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run_patcher(with_options({"check", "--ca-file", c.file.string()}));
    EXPECT_EQ(outcome.status, 1);
    // The whole of standard error is compared, so neither a usage text nor a second message may
    // follow the error.
    EXPECT_EQ(outcome.err, "error: " + c.error + "\n");
    EXPECT_EQ(outcome.out, "");
  }
  // The CA file is examined before the manifest is asked for, so the server has seen no request
  // from the four runs.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PatcherCliTest, NoLineShowsThePasswordOfTheManifestUrl) {
  const std::string url = server.url("/missing.json");
  std::string with_password = url;
  // 3 skips the "://", so the user name and password land directly before the host.
  with_password.insert(with_password.find("://") + 3, "user:secret@");
  const Outcome outcome = run_patcher(
      {"patch", "--json", "--manifest-url", with_password, "--install-dir", install.string()});
  EXPECT_EQ(outcome.status, 1);
  // The expected message has the address as it was before the password went in.
  EXPECT_EQ(json::parse(outcome.out_lines().back())["error"], "Manifest HTTP error: " + url);
  EXPECT_TRUE(outcome.err.starts_with("error: Manifest HTTP error: " + url + "\n")) << outcome.err;
  EXPECT_EQ(outcome.out.find("secret"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err.find("secret"), std::string::npos) << outcome.err;
  // Ensures that there is an element 0 to look at below.
  ASSERT_EQ(server.requests().size(), 1u);
  // The password is still used: it reaches the server as an Authorization header and is left out
  // only of what is printed.
  EXPECT_TRUE(server.requests()[0].header("Authorization").has_value());
}

TEST_F(PatcherCliTest, LaunchReportsAMissingGame) {
  // No game has been installed in this folder, so the launch fails before a process could be
  // started.
  const Outcome outcome = run_patcher({"launch", "--install-dir", install.string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "error: Game executable not found: " + (install / "Ostravel.x86_64").string() + "\n");
}

// Without a live line, progress is one plain line once both 5 s and a tenth of the
// download have passed since the last one.
TEST(PatcherCliPlainProgress, EveryFiveSecondsOrTenPercentWhicheverIsLater) {
  using namespace std::chrono_literals;
  TempDir tmp;
  std::FILE* err = std::fopen((tmp / "err").c_str(), "w+");
  ASSERT_NE(err, nullptr);
  // The printer reads this variable through the clock passed to it, so the test moves time by
  // assignment and does not wait. The printer's constructor reads the clock as well, so the first
  // interval counts from 0 s.
  std::chrono::steady_clock::time_point now{};
  ostravel::cli::EventPrinter printer(stdout, err, ostravel::cli::EventPrinter::Style::Plain,
                                      ostravel::cli::Verbosity::Normal, [&now] { return now; });
  const auto progress = [&](std::chrono::seconds at, std::uint64_t done) {
    now = std::chrono::steady_clock::time_point{} + at;
    // One file is the whole download, so the file's counts and the overall counts are the same.
    printer.print(ostravel::event::DownloadProgress{"a.bin", done, 1000, done, 1000});
  };
  progress(1s, 500);  // half done, but too soon
  progress(5s, 500);  // 5 s and 50 %: a line
  progress(20s, 550); // long after, but only 5 % more
  progress(21s, 600); // 10 % more and 16 s later: a line
  progress(22s, 900); // 30 % more, 1 s later
  progress(26s, 950); // 5 s later: a line
  // 14 s later but only 5 % more than the last line's 950, so nothing is printed although the
  // download is complete.
  progress(40s, 1000);
  printer.finish();
  // Closes the stream before the file is read back through its path.
  std::fclose(err);
  // The lines come from 5, 21 and 26 s. The last is measured against the line at 21 s with 600 B,
  // not against the event at 22 s, which printed nothing: 5 s and 35 % more.
  EXPECT_EQ(read_file(tmp / "err"), "Progress:  50.0%  500 B / 1000 B\n"
                                    "Progress:  60.0%  600 B / 1000 B\n"
                                    "Progress:  95.0%  950 B / 1000 B\n");
}

TEST(PatcherCliOptions, LimitRateTakesCurlsSuffixes) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes_per_second; // nullopt: a usage error
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // kMax >> 30 is 17179869183, the largest count that still fits with G; one more must fail and
  // not wrap to a small rate. kMax with a 0 appended is already too large as a plain number.
  const std::vector<Case> cases{
      {"0", 0},
      {"1000", 1000},
      {"500K", 500 * 1024},
      {"500k", 500 * 1024},
      {"2M", 2 * 1024 * 1024},
      {"2m", 2 * 1024 * 1024},
      {"1G", 1024 * 1024 * 1024},
      {"3g", 3ULL * 1024 * 1024 * 1024},
      {"0K", 0},
      {std::to_string(kMax), kMax},
      {std::to_string(kMax >> 30) + "G", (kMax >> 30) << 30},
      {std::to_string((kMax >> 30) + 1) + "G", std::nullopt},
      {std::to_string(kMax) + "0", std::nullopt},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"1.5M", std::nullopt},
      {"500KB", std::nullopt},
      {"500KiB", std::nullopt},
      {"2MM", std::nullopt},
      {"1T", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5K", std::nullopt},
      {"5 K", std::nullopt},
      {"5K ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ostravel::cli::rate_limit(c.text), c.bytes_per_second);
    // A named string, because the argument list holds only views of the text.
    const std::string option = "--limit-rate=" + c.text;
    // The same text also goes through the full parser, to show that a refused rate becomes a usage
    // error and does not silently leave the download without a cap.
    const ostravel::cli::Parsed parsed =
        ostravel::cli::parse_command_line({"patch", std::string_view(option)});
    if (c.bytes_per_second) {
      // get_if gives null when the result holds another alternative, so the ASSERT also reports
      // which kind of result was wrong.
      const auto* options = std::get_if<ostravel::cli::Options>(&parsed);
      ASSERT_NE(options, nullptr);
      EXPECT_EQ(options->limit_rate, c.bytes_per_second);
    } else {
      const auto* usage = std::get_if<ostravel::cli::UsageError>(&parsed);
      ASSERT_NE(usage, nullptr);
      EXPECT_EQ(usage->message, "--limit-rate needs a whole number of bytes per second, "
                                "optionally followed by K, M or G");
    }
  }
}

// Where the build's rule finds no folder, or only a relative one the user never
// chose, the tool refuses rather than install into the working folder.
TEST(PatcherCliBaseDir, RefusesAFolderNobodyChose) {
  using ostravel::BaseDirRule;
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    std::string name;
    BaseDirRule rule;
    Env env; // HOME, XDG_DATA_HOME and OSTRAVEL_LAUNCHER_BASE_DIR; unset unless given
    std::optional<fs::path> base_dir;
    std::string error{};
  };
  const std::string no_home = "Cannot find the install folder: HOME is not set; use --install-dir";
  // A relative XDG_DATA_HOME is passed over as if unset, so that case ends with the message about
  // HOME. OSTRAVEL_LAUNCHER_BASE_DIR may be relative, because the user chose it for this purpose.
  // The portable rule runs inside the test program, so the expected folder is the test program's
  // own.
  const std::vector<Case> cases{
      {"no HOME", BaseDirRule::UserData, {}, std::nullopt, no_home},
      {"empty HOME", BaseDirRule::UserData, {{"HOME", ""}}, std::nullopt, no_home},
      {"no HOME, a relative XDG_DATA_HOME",
       BaseDirRule::UserData,
       {{"XDG_DATA_HOME", "data"}},
       std::nullopt,
       no_home},
      {"a relative HOME",
       BaseDirRule::UserData,
       {{"HOME", "home/player"}},
       std::nullopt,
       "Cannot find the install folder: HOME is not an absolute path; use --install-dir"},
      {"HOME", BaseDirRule::UserData, {{"HOME", "/home/p"}}, "/home/p/.local/share/ostravel"},
      {"no HOME, XDG_DATA_HOME",
       BaseDirRule::UserData,
       {{"XDG_DATA_HOME", "/data"}},
       "/data/ostravel"},
      {"no HOME, the variable, relative",
       BaseDirRule::UserData,
       {{"OSTRAVEL_LAUNCHER_BASE_DIR", "game"}},
       "game"},
      {"portable without HOME",
       BaseDirRule::Portable,
       {},
       fs::canonical("/proc/self/exe").parent_path()},
  };
  const std::vector<std::string> names{"HOME", "XDG_DATA_HOME", "OSTRAVEL_LAUNCHER_BASE_DIR"};
  // The cases change the environment of the test process itself, so the values are kept for
  // restoring after the loop. nullopt stands for an unset variable, which differs from one that is
  // set but empty.
  std::map<std::string, std::optional<std::string>> saved;
  for (const std::string& name : names)
    if (const char* value = std::getenv(name.c_str()))
      saved[name] = value;
    else
      saved[name] = std::nullopt;
  const auto set_env = [](const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set or removed for each case, so neither the case before nor the
    // user's own environment shows through.
    for (const std::string& name : names)
      set_env(name, c.env.contains(name) ? c.env.at(name) : std::nullopt);
    const auto base_dir = ostravel::cli::default_base_dir(c.rule);
    if (c.base_dir) {
      ASSERT_TRUE(base_dir) << base_dir.error().message();
      EXPECT_EQ(*base_dir, *c.base_dir);
    } else {
      ASSERT_FALSE(base_dir);
      // The complete message is compared, including the advice to use --install-dir.
      EXPECT_EQ(base_dir.error().message(), c.error);
    }
  }
  for (const auto& [name, value] : saved)
    set_env(name, value);
}

TEST(PatcherCliFormat, SizesAndDurations) {
  using ostravel::format_size;
  using ostravel::cli::format_duration;
  EXPECT_EQ(format_size(0), "0 B");
  // 1023 and 1024 are the two sides of the step to the next unit. GiB is the largest one, so 4096
  // GiB is not turned into a larger unit.
  EXPECT_EQ(format_size(1023), "1023 B");
  EXPECT_EQ(format_size(1024), "1.0 KiB");
  EXPECT_EQ(format_size(1536), "1.5 KiB");
  EXPECT_EQ(format_size(5ULL * 1024 * 1024), "5.0 MiB");
  EXPECT_EQ(format_size(3ULL * 1024 * 1024 * 1024 / 2), "1.5 GiB");
  EXPECT_EQ(format_size(4096ULL * 1024 * 1024 * 1024), "4096.0 GiB");
  EXPECT_EQ(format_duration(7), "0:07");
  // 750 s is 12 * 60 + 30. The line after it has 3600 + 2 * 60 + 3, where the minutes gain a
  // leading zero because hours are shown.
  EXPECT_EQ(format_duration(750), "12:30");
  EXPECT_EQ(format_duration(3723), "1:02:03");
}

} // namespace
