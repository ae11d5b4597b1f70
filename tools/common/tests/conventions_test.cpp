// What both tools promise a script and a person at a terminal: results on standard
// output and everything else on standard error, progress drawn live only on a real
// terminal, --quiet and --verbose, a kind on every JSON line (as docs/cli-json.md
// describes them), both option forms, and --version. Real processes against a build
// served on loopback.
#include "ostravel/check.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using ostravel::testing::read_file;
using ostravel::testing::TempDir;
using ostravel::testing::TestHttpServer;
using ostravel::testing::write_file;

namespace {

using Outcome = ostravel::testing::ProcessOutcome;

// Runs `program` with `args` and `env` added to this process's environment (without
// OSTRAVEL_LAUNCHER_BASE_DIR and TERM); with `terminal`, standard error is a terminal.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}, bool terminal = false) {
  // An entry of nullopt takes the variable out of the child's environment, so the developer's own
  // TERM or base directory cannot change a result.
  ostravel::testing::ProcessOptions options{
      .env = {{"OSTRAVEL_LAUNCHER_BASE_DIR", std::nullopt}, {"TERM", std::nullopt}},
      .stderr_terminal = terminal,
      .while_running = {}};
  // Assigning replaces a nullopt set above, so a case that names TERM gets its own value instead
  // of the removal.
  for (const auto& [name, value] : env)
    options.env[name] = value;
  return ostravel::testing::run_process(program, args, options);
}

// A build of two files on a loopback server, and a folder to publish.
class CliConventions : public ::testing::Test {
protected:
  // Writes the two files, serves them under /files/, and builds a manifest whose sizes and hashes
  // come from those same files, so that a patch run can download and verify them. It runs anew for
  // each test, on a new folder and server.
  void SetUp() override {
    json files = json::array();
    // The first pair spells out its type because the loop deduces the list's element type from it;
    // the second is a bare brace list. The big file is 3 << 20 = 3145728 bytes, which is the "3.0
    // MiB" that the --verbose case looks for.
    for (const auto& [path, content] :
         {std::pair<std::string, std::string>{"big.bin", std::string(3 << 20, 'b')},
          {"small.txt", "small"}}) {
      // The file has to be on disk before sha256_file reads it back a few lines down.
      write_file(m_tmp / "build" / path, content);
      files.push_back({{"path", path},
                       {"size", content.size()},
                       {"sha256", *ostravel::sha256_file(m_tmp / "build" / path)}});
    }
    m_server.serve_directory(m_tmp / "build", "/files/");
    m_server.set_route("/manifest.json", {.body = json{{"version", "2.0.1"},
                                                       {"channel", "beta"},
                                                       {"base_url", m_server.url("/files/")},
                                                       {"files", files}}
                                                      .dump()});
  }

  // `args` with {manifest}, {missing}, {install} (a fresh folder per call), {build}
  // and {out} (a fresh folder per call) filled in.
  std::vector<std::string> fill(std::vector<std::string> args) {
    // The number goes up once per call, not per placeholder: the first call gives run1, and
    // {install} and {out} of the same call share that folder. The folder is only named here, not
    // created.
    const std::string fresh = (m_tmp / ("run" + std::to_string(++m_runs))).string();
    const std::map<std::string, std::string> values{
        {"{manifest}", m_server.url("/manifest.json")},
        {"{missing}", m_server.url("/missing.json")},
        {"{install}", fresh + "/game"},
        {"{out}", fresh + "/site"},
        {"{build}", (m_tmp / "build").string()},
    };
    // Searches inside the argument, so "--manifest-url={manifest}" is filled as well as a bare
    // "{manifest}". At most one occurrence of each key is replaced per argument. `args` is a copy,
    // which leaves the caller's table with its placeholders.
    for (std::string& arg : args)
      for (const auto& [key, value] : values)
        if (const auto at = arg.find(key); at != std::string::npos)
          arg.replace(at, key.size(), value);
    return args;
  }

  // Declared before the server, so it is destroyed after it: the served folder still exists for as
  // long as the server does.
  TempDir m_tmp;
  TestHttpServer m_server;
  // Starts at 0 for each test, since every test gets its own fixture object.
  int m_runs = 0;
};

const std::string kPatcher = OSTRAVEL_PATCHER_EXE;
const std::string kPublish = OSTRAVEL_PUBLISH_EXE;

// Runs each row as a real process and compares its exit status and both output streams. Rows are
// independent: each gets its own install and output folder, and only the server and the build
// folder are shared.
TEST_F(CliConventions, Table) {
  // The members from `env` on have defaults, so a row names only what differs. Designated
  // initializers must follow the order of declaration, which is the order the rows keep.
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env{};
    bool terminal = false;
    int status = 0;
    // Substrings that must each occur in standard output, in whatever order; text beyond them is
    // accepted.
    std::vector<std::string> out_has{};
    std::optional<std::vector<std::string>> err_has{}; // nullopt: stderr must be empty
    // Mostly for control characters: "\r" and "\033" would show that a live progress line was
    // drawn where plain lines are due.
    std::vector<std::string> err_lacks{};
    std::string json_last_kind{}; // every stdout line JSON with a kind; this one last
  };
  // Still holds placeholders. As each row fills in a fresh install folder, both files are missing
  // there, and every completed patch reports 2 updated files.
  const std::vector<std::string> patch{"patch", "--manifest-url", "{manifest}", "--install-dir",
                                       "{install}"};
  // Takes the base arguments by value, so that `patch` itself stays as it is for the rows after.
  const auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The order of rows matters for one check: the `fill` call of row n names folder run<n>, and the
  // manifest read after the loop is that of run15, the fifteenth row, "publish with --opt=value
  // and --json". A row added or removed before it shifts that number. For a live line the rows
  // look for "\r\033[K", which returns to the first column and erases to the end of the line; they
  // need both a terminal and a TERM other than "dumb".
  const std::vector<Case> cases{
      {.name = "check: the listing on stdout, nothing on stderr",
       .program = kPatcher,
       .args = {"check", "--manifest-url", "{manifest}", "--install-dir", "{install}"},
       .out_has = {"Version 2.0.1, channel beta\n", "Total: 2 update(s) of 2 file(s)"}},
      {.name = "check --json with --opt=value",
       .program = kPatcher,
       .args = {"check", "--json", "--manifest-url={manifest}", "--install-dir={install}"},
       .json_last_kind = "CheckResult"},
      {.name = "patch into a pipe: plain lines on stderr, the result on stdout",
       .program = kPatcher,
       .args = patch,
       .out_has = {"Patch complete: 2 file(s) updated"},
       .err_has = std::vector<std::string>{"Downloading manifest...\n", "Downloading big.bin\n",
                                           "Finished big.bin\n"},
       .err_lacks = {"\r", "\033"}},
      {.name = "patch on a terminal: a live progress line",
       .program = kPatcher,
       .args = patch,
       .env = {{"TERM", "xterm"}},
       .terminal = true,
       .out_has = {"Patch complete: 2 file(s) updated"},
       .err_has = std::vector<std::string>{"\r\033[K"},
       .err_lacks = {"Finished big.bin\n"}},
      {.name = "patch on a dumb terminal: plain lines",
       .program = kPatcher,
       .args = patch,
       .env = {{"TERM", "dumb"}},
       .terminal = true,
       .out_has = {"Patch complete: 2 file(s) updated"},
       .err_has = std::vector<std::string>{"Downloading big.bin\n", "Finished big.bin\n"},
       .err_lacks = {"\r", "\033"}},
      {.name = "patch --quiet: nothing on stderr",
       .program = kPatcher,
       .args = with(patch, {"--quiet"}),
       .out_has = {"Patch complete: 2 file(s) updated"}},
      {.name = "patch --verbose: every progress report (one download at a time)",
       .program = kPatcher,
       .args = with(patch, {"--verbose", "--parallel", "1"}),
       .out_has = {"Patch complete: 2 file(s) updated"},
       .err_has = std::vector<std::string>{"Downloading big.bin: ", " / 3.0 MiB\n"}},
      {.name = "patch --json: a kind on every line, done last, nothing on stderr",
       .program = kPatcher,
       .args = with(patch, {"--json"}),
       .json_last_kind = "PatchDone"},
      {.name = "a failure under --quiet still says why",
       .program = kPatcher,
       .args = {"patch", "--quiet", "--manifest-url", "{missing}", "--install-dir", "{install}"},
       .status = 1,
       .err_has = std::vector<std::string>{"error: Manifest HTTP error: "}},
      {.name = "--quiet and --verbose together",
       .program = kPatcher,
       .args = {"check", "--quiet", "--verbose"},
       .status = 2,
       .err_has = std::vector<std::string>{"error: --quiet and --verbose exclude each other\n"}},
      {.name = "ostravel-patcher --version and --help",
       .program = kPatcher,
       .args = {"--version"},
       .out_has = {"ostravel-patcher 0.1.0\n"}},
      {.name = "ostravel-patcher --help lists the exit statuses",
       .program = kPatcher,
       .args = {"--help"},
       .out_has = {"Exit status:\n  0  done\n  1  failed (the error is on standard error)\n"
                   "  2  bad usage\n  3  patch paused\n"}},
      {.name = "ostravel-publish --version is the tool's",
       .program = kPublish,
       .args = {"--version"},
       .out_has = {"ostravel-publish 0.1.0\n"}},
      {.name = "ostravel-publish --help lists the exit statuses",
       .program = kPublish,
       .args = {"--help"},
       .out_has = {"Exit status:\n  0  published\n", "  2  bad usage\n"}},
      {.name = "publish with --opt=value and --json",
       .program = kPublish,
       .args = {"{build}", "{out}", "--base-url=http://127.0.0.1/site/", "--build-version=3.1",
                "--json"},
       .json_last_kind = "PublishDone"},
      {.name = "publish with --opt value, --quiet",
       .program = kPublish,
       .args = {"{build}", "{out}", "--base-url", "http://127.0.0.1/site/", "--build-version",
                "3.2", "--quiet"},
       .out_has = {"Published 2 files and 0 packages"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to every failure message of this iteration, as the checks below are the
    // same lines for all rows.
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.program, fill(c.args), c.env, c.terminal);
    // EXPECT rather than ASSERT: a wrong status is shown with standard error, and the remaining
    // checks of the row still run.
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    for (const std::string& part : c.out_has)
      EXPECT_NE(outcome.out.find(part), std::string::npos) << outcome.out;
    // An engaged value asks for substrings; without one the stream has to be empty, so a row that
    // forgets to mention expected messages fails.
    if (c.err_has) {
      // On a failure the text is shown as a JSON string, which makes carriage returns and escape
      // characters visible instead of letting them act on the terminal.
      for (const std::string& part : *c.err_has)
        EXPECT_NE(outcome.err.find(part), std::string::npos) << json(outcome.err).dump();
    } else {
      EXPECT_EQ(outcome.err, "");
    }
    for (const std::string& part : c.err_lacks)
      EXPECT_EQ(outcome.err.find(part), std::string::npos) << json(outcome.err).dump();
    if (!c.json_last_kind.empty()) {
      const auto lines = outcome.out_lines();
      // ASSERT because lines.back() below needs at least one line. It leaves the whole test, so
      // later rows do not run after this failure.
      ASSERT_FALSE(lines.empty());
      for (const std::string& line : lines) {
        // With exceptions off, a line that is not JSON yields a discarded value, which is not an
        // object and fails the check below with the line shown. is_object and contains have to
        // come before value["kind"], since indexing a const object needs the key to exist.
        const json value = json::parse(line, nullptr, false);
        EXPECT_TRUE(value.is_object() && value.contains("kind") && value["kind"].is_string())
            << line;
      }
      EXPECT_EQ(json::parse(lines.back())["kind"], c.json_last_kind);
    }
  }
  // The value given after "=" reached the manifest.
  EXPECT_NE(read_file(m_tmp / "run15/site/manifest.json").find("\"3.1\""), std::string::npos);
}

// docs/cli-json.md, read as "## <tool>" sections of "### `<kind>`" tables whose rows
// start with "| `<member>` |".
std::map<std::string, std::set<std::string>> documented_members() {
  // Maps "<tool> <kind>" to the member names in that kind's table, for example "ostravel-patcher
  // CheckResult". An entry appears with its first row, so a kind without rows is absent. A
  // document that cannot be opened gives an empty map, which the caller asserts against.
  std::map<std::string, std::set<std::string>> members;
  std::ifstream doc(OSTRAVEL_CLI_JSON_DOC);
  std::string tool;
  std::string kind;
  for (std::string line; std::getline(doc, line);) {
    // "### " does not match here, as its third character is "#" and not a space. The offsets skip
    // the prefix: in "### `CheckResult`" the name starts at 5 and the closing backtick is at 16,
    // so 16 - 5 = 11 characters are taken.
    if (line.starts_with("## "))
      tool = line.substr(3);
    else if (line.starts_with("### `"))
      kind = line.substr(5, line.find('`', 5) - 5);
    else if (line.starts_with("| `") && !kind.empty())
      members[std::string(tool).append(" ").append(kind)].insert(
          line.substr(3, line.find('`', 3) - 3));
  }
  return members;
}

// Compares in both directions: while collecting, each printed member must be documented; at the
// end, each documented member of a printed kind must have been printed by some run.
TEST_F(CliConventions, JsonLinesAreAsDocumented) {
  const auto documented = documented_members();
  ASSERT_FALSE(documented.empty());
  std::map<std::string, std::set<std::string>> seen;
  // Runs one tool and adds the members it printed to `seen`, which gathers them over several runs.
  // The ASSERT inside leaves only this lambda, so an undocumented kind drops the rest of that
  // run's lines but not the later runs.
  const auto collect = [&](const std::string& tool, const std::vector<std::string>& args) {
    const Outcome outcome = run(tool == "ostravel-patcher" ? kPatcher : kPublish, fill(args));
    for (const std::string& line : outcome.out_lines()) {
      // Throws on a line that is not JSON, which the test framework reports as a failure of this
      // test.
      const json value = json::parse(line);
      // A line without a kind gets "(none)", which the pattern below rejects because of its
      // parentheses.
      const std::string kind = value.value("kind", "(none)");
      // One spelling for every kind, the events' own: upper camel case.
      EXPECT_TRUE(std::regex_match(kind, std::regex("([A-Z][a-z]+)+"))) << tool << ": " << kind;
      std::string key = tool;
      key += " ";
      key += kind;
      const auto doc = documented.find(key);
      ASSERT_NE(doc, documented.end()) << "not in docs/cli-json.md: " << key;
      // This includes "kind" itself, so each table in the document needs a row for it too.
      for (const auto& [member, _] : value.items()) {
        EXPECT_TRUE(doc->second.contains(member)) << key << " member " << member;
        seen[key].insert(member);
      }
    }
  };
  collect("ostravel-patcher",
          {"check", "--json", "--manifest-url", "{manifest}", "--install-dir", "{install}"});
  collect("ostravel-patcher",
          {"patch", "--json", "--manifest-url", "{manifest}", "--install-dir", "{install}"});
  // A manifest that cannot be fetched: the patcher prints PatchDone for a failed patch as well, so
  // its members on failure are gathered here.
  collect("ostravel-patcher",
          {"patch", "--json", "--manifest-url", "{missing}", "--install-dir", "{install}"});
  collect("ostravel-publish", {"{build}", "{out}", "--base-url", "http://127.0.0.1/", "--json"});
  // Every kind these runs print, and every member the document lists for it, appeared.
  for (const std::string kind : {"CheckResult", "Status", "Log", "FileStarted", "DownloadProgress",
                                 "FileFinished", "PatchDone"})
    EXPECT_TRUE(seen.contains("ostravel-patcher " + kind)) << kind;
  EXPECT_TRUE(seen.contains("ostravel-publish PublishDone"));
  // at() cannot throw: a key gets into `seen` only after it was found in `documented`.
  for (const auto& [key, members] : seen)
    EXPECT_EQ(members, documented.at(key)) << key;
}

} // namespace
