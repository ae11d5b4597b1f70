/*
 * Checks the support log: each message goes out as one timestamped line to a file and to an echo
 * stream, and a full file is moved aside to launcher.log.1. Echo supplies a stream whose content
 * can be read back, so the tests can compare both outputs. Further tests cover writers on several
 * threads, a file that cannot be opened, and the choice of folder from the environment.
 */
#include "support/temp_dir.hpp"
#include "support_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostravel::host {
namespace {

using ostravel::testing::read_file;
using ostravel::testing::TempDir;
using ostravel::testing::write_file;

// What went to the echo stream.
class Echo {
public:
  // The system deletes a tmpfile when it is closed, so the destructor leaves nothing behind.
  Echo() : m_stream(std::tmpfile()) {}
  ~Echo() { std::fclose(m_stream); }
  [[nodiscard]] std::FILE* stream() const { return m_stream; }
  [[nodiscard]] std::string text() const {
    // C requires a reposition between writing to a stream and reading from it; this one also
    // starts the read at the first byte.
    std::fseek(m_stream, 0, SEEK_SET);
    std::string out;
    // An int, because a char could not tell the byte 0xFF from EOF.
    for (int c; (c = std::fgetc(m_stream)) != EOF;)
      out += static_cast<char>(c);
    return out;
  }

private:
  std::FILE* m_stream;
};

// Group 1 is the message without its timestamp. The tests use regex_match, which must cover the
// whole line, so stray text before or after it fails.
const std::regex kLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}\] (.*))");

TEST(SupportLog, AppendsTimestampedLinesToTheFileAndTheEcho) {
  TempDir tmp;
  const auto file = tmp / "state/ostravel/launcher.log"; // folders created on demand
  write_file(tmp / "state/ostravel/launcher.log", "[earlier] kept\n");
  Echo echo;
  {
    SupportLog log(file, echo.stream());
    EXPECT_EQ(log.file(), file);
    log.write("Ostravel Launcher 0.1.0 started");
    log.write("Patch failed: Manifest HTTP error: https://x/ (Ö)");
  }
  const std::string text = read_file(file);
  ASSERT_TRUE(text.starts_with("[earlier] kept\n")) << text;
  std::smatch match;
  // The earlier line with its newline is 15 bytes long; what follows was written by this log.
  const std::string rest = text.substr(15);
  // The lines need named strings because the match keeps iterators into the string it was made
  // from. For the second, 2 is taken off for the two newlines: with 121 bytes in all and a first
  // line of 50, it has 69.
  const std::string first = rest.substr(0, rest.find('\n'));
  const std::string second = rest.substr(first.size() + 1, rest.size() - first.size() - 2);
  ASSERT_TRUE(std::regex_match(first, match, kLine)) << first;
  EXPECT_EQ(match[1], "Ostravel Launcher 0.1.0 started");
  ASSERT_TRUE(std::regex_match(second, match, kLine)) << second;
  EXPECT_EQ(match[1], "Patch failed: Manifest HTTP error: https://x/ (Ö)");
  EXPECT_EQ(echo.text(), rest);
}

TEST(SupportLog, RotatesAtOneMebibyteKeepingOneOldFile) {
  TempDir tmp;
  const auto file = tmp / "launcher.log";
  const auto old = tmp / "launcher.log.1";
  write_file(old, "the oldest part, dropped at the first rotation\n");
  const std::string line(1000, 'x');
  SupportLog log(file, nullptr);
  // Starting at zero keeps the first write from looking like a shrink.
  std::uintmax_t before = 0;
  int written = 0;
  // Write until the file shrinks: that write began a new file.
  for (; written < 2000; ++written) {
    log.write(line);
    // The log is still open here, so the loop depends on each write reaching the file before it
    // returns.
    const auto size = std::filesystem::file_size(file);
    if (size < before)
      break;
    before = size;
  }
  ASSERT_LT(written, 2000) << "never rotated";
  EXPECT_LE(before, SupportLog::kRotateBytes);
  // A line is 28 bytes of timestamp, 1000 of text and a newline, 1029 in all. With a limit of
  // 1048576 bytes, 1019 lines fill 1048551 and the next one goes over.
  EXPECT_GT(before + 1030, SupportLog::kRotateBytes); // the next line would not fit
  // The old file has exactly the size of the full one, so its earlier content was replaced, not
  // added to.
  EXPECT_EQ(std::filesystem::file_size(old), before);
  const std::string fresh = read_file(file);
  EXPECT_TRUE(fresh.ends_with(line + "\n"));
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

// The launcher's threads all write to one log: every line stays whole and none is lost,
// in the file, its rotated part and the echo (under ThreadSanitizer too).
TEST(SupportLog, LinesFromManyThreadsStayWholeAcrossARotation) {
  TempDir tmp;
  const auto file = tmp / "launcher.log";
  Echo echo;
  // The total must stay between one and two times the rotation limit. Below that nothing rotates;
  // above it a second rotation would drop the oldest lines and the comparison would fail.
  constexpr int kThreads = 4;
  constexpr int kLines = 300; // 4 * 300 lines of about 1 KiB: one rotation
  const auto text_of = [](int thread, int i) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(i) + " " +
           std::string(1000, 'x');
  };
  {
    SupportLog log(file, echo.stream());
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&log, &text_of, t] {
        for (int i = 0; i < kLines; ++i)
          log.write(text_of(t, i));
      });
    for (auto& writer : writers)
      writer.join();
  }
  // Threads interleave freely, so order is not compared. A multiset still notices a line that was
  // written twice.
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.insert(text_of(t, i));
  const auto texts = [](const std::string& lines) {
    std::multiset<std::string> out;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
      out.insert(line.substr(line.find("] ") + 2));
    return out;
  };
  const std::string rotated = read_file(tmp / "launcher.log.1");
  EXPECT_LE(rotated.size(), SupportLog::kRotateBytes);
  auto in_files = texts(rotated);
  in_files.merge(texts(read_file(file)));
  // Compared whole, not printed: each set holds 1200 lines of 1 KiB.
  EXPECT_TRUE(in_files == expected) << in_files.size() << " lines in the two files";
  const auto echoed = texts(echo.text());
  EXPECT_TRUE(echoed == expected) << echoed.size() << " lines echoed";
}

TEST(SupportLog, AStateFolderThatCannotBeWrittenLeavesTheEcho) {
  TempDir tmp;
  // A file where the folder should be stops even root; a read-only folder stops others.
  write_file(tmp / "blocked", "");
  std::vector<std::filesystem::path> unwritable{tmp / "blocked/ostravel/launcher.log"};
  // Root ignores permission bits, so the read-only case would not fail for it and is left out.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(tmp / "readonly");
    std::filesystem::permissions(tmp / "readonly", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_exec);
    unwritable.push_back(tmp / "readonly/ostravel/launcher.log");
  }
  for (const auto& file : unwritable) {
    Echo echo;
    SupportLog log(file, echo.stream());
    // An empty path tells the caller that no file is in use; problem() then gives the reason.
    EXPECT_EQ(log.file(), std::filesystem::path());
    EXPECT_TRUE(log.problem().starts_with("cannot open " + file.string() + ": ")) << log.problem();
    log.write("still running");
    EXPECT_TRUE(echo.text().ends_with("] still running\n")) << echo.text();
  }
  if (::geteuid() != 0)
    std::filesystem::permissions(tmp / "readonly", std::filesystem::perms::owner_all);
}

TEST(SupportLog, LivesInTheStateFolder) {
  const char* saved_state = std::getenv("XDG_STATE_HOME");
  // Copied into a string because the setenv calls below may invalidate the pointer from getenv.
  // Later the pointer is only compared with null, to tell a variable that was unset from an empty
  // one.
  const std::string saved = saved_state != nullptr ? saved_state : "";
  const std::string saved_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(support_log_path(), std::filesystem::path("/state/ostravel/launcher.log"));
  setenv("XDG_STATE_HOME", "relative", 1); // not absolute: as if unset
  setenv("HOME", "/home/p", 1);
  EXPECT_EQ(support_log_path(),
            std::filesystem::path("/home/p/.local/state/ostravel/launcher.log"));
  if (saved_state != nullptr)
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

} // namespace
} // namespace ostravel::host
