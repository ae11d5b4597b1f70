// The launcher's log for support: every line the page's log receives from the host
// ("patcher-log" texts) and the host's start-up lines, each with its local time,
// appended to a file that a player can send to a support desk and echoed to
// standard error.
//
// The file is $XDG_STATE_HOME/ostravel/launcher.log (~/.local/state/ostravel/
// launcher.log). Before a line would take it past 1 MiB it becomes launcher.log.1
// (replacing the previous one) and a new file begins, so at most about 2 MiB are
// kept. A file that cannot be created or written never stops the launcher: the
// lines then go to standard error only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostravel::host {

class SupportLog {
public:
  static constexpr std::uint64_t kRotateBytes = 1024 * 1024;

  // Appends to `file` (its folder is created when missing), or to nothing when
  // `file` is empty; echoes every line to `echo` unless it is null.
  SupportLog(std::filesystem::path file, std::FILE* echo);
  ~SupportLog();
  SupportLog(const SupportLog&) = delete;
  SupportLog& operator=(const SupportLog&) = delete;

  // Writes "[YYYY-MM-DD HH:MM:SS +hhmm] <line>". Never fails. Any thread.
  void write(std::string_view line);

  // The file written to, or empty when there is none (no state folder, or it cannot
  // be written); `problem()` then says why.
  [[nodiscard]] std::filesystem::path file() const;
  [[nodiscard]] std::string problem() const;

private:
  void open_file();
  void rotate();

  mutable std::mutex m_mutex; // guards everything below; never held with another lock
  std::filesystem::path m_path;
  std::FILE* m_echo;
  std::FILE* m_out = nullptr;
  std::uint64_t m_size = 0;
  std::string m_problem;
};

// $XDG_STATE_HOME/ostravel/launcher.log, or $HOME/.local/state/ostravel/launcher.log
// (LocalAppData\ostravel on Windows); nullopt when the system has no such folder.
[[nodiscard]] std::optional<std::filesystem::path> support_log_path();

// The process's log. Installed once by start-up before any other thread runs;
// `write_support_log` does nothing before that. Any thread.
void install_support_log(std::shared_ptr<SupportLog> log);
void write_support_log(std::string_view line);

} // namespace ostravel::host
