/*
 * Keeps one append-only text log for the process and mirrors each line to an optional stream.
 * Start-up installs a log object behind a process-wide pointer, and later calls from any thread
 * reach it through that pointer, with one mutex covering each write. The file handle doubles as
 * the state: once it is null, lines go to the echo stream alone and nothing here opens the file
 * again. A failed open, rotation or write leaves its reason in the problem text.
 */
#include "support_log.hpp"

#include "os/platform.hpp"
#include "ostravel/user_dirs.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace ostravel::host {

namespace {

std::shared_ptr<SupportLog> g_log; // set once before other threads start

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  os::local_time(now, local);
  // The format yields 25 characters for a four-digit year and a numeric offset, so 40 bytes hold
  // it with the terminator.
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(text, length);
}

} // namespace

SupportLog::SupportLog(std::filesystem::path file, std::FILE* echo)
    : m_path(std::move(file)), m_echo(echo) {
  if (!m_path.empty())
    open_file();
}

SupportLog::~SupportLog() {
  if (m_out != nullptr)
    std::fclose(m_out);
}

void SupportLog::open_file() {
  std::error_code ec;
  std::filesystem::create_directories(m_path.parent_path(), ec);
  // Cleared so that a reason left by an earlier call cannot end up in the problem text. An error
  // from creating the folder takes precedence over errno.
  errno = 0;
  m_out = os::open_for_append(m_path);
  if (m_out == nullptr) {
    m_problem = std::string("cannot open ") + m_path.string() + ": " +
                (ec ? ec.message() : std::strerror(errno));
    return;
  }
  // An existing log is continued, so its present length counts towards the rotation limit.
  const auto size = std::filesystem::file_size(m_path, ec);
  m_size = ec ? 0 : size;
}

// The caller holds m_mutex and has a file open. m_out is nulled before the rename, so a failed
// rename leaves the log without a file, which the caller must check.
void SupportLog::rotate() {
  std::fclose(m_out);
  m_out = nullptr;
  std::filesystem::path old = m_path;
  old += ".1";
  std::error_code ec;
  std::filesystem::rename(m_path, old, ec);
  if (ec) {
    m_problem = "cannot rotate " + m_path.string() + ": " + ec.message();
    return;
  }
  m_size = 0;
  open_file();
}

void SupportLog::write(std::string_view line) {
  try {
    std::string text = "[" + timestamp() + "] ";
    text += line;
    text += '\n';
    const std::lock_guard lock(m_mutex);
    if (m_echo != nullptr) {
      std::fwrite(text.data(), 1, text.size(), m_echo);
      std::fflush(m_echo);
    }
    if (m_out == nullptr)
      return;
    // With 1048500 bytes written, a 76-byte line still fits exactly, while a 77-byte line rotates
    // first. An empty file takes a line of any length, as rotating it would gain nothing.
    if (m_size > 0 && m_size + text.size() > kRotateBytes) {
      rotate();
      if (m_out == nullptr)
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), m_out) != text.size() || std::fflush(m_out) != 0) {
      m_problem = "cannot write " + m_path.string() + ": " + std::strerror(errno);
      std::fclose(m_out);
      m_out = nullptr;
      return;
    }
    m_size += text.size();
  } catch (...) {
    // Out of memory or a lock failure: the line is lost, the launcher goes on.
  }
}

std::filesystem::path SupportLog::file() const {
  const std::lock_guard lock(m_mutex);
  return m_out != nullptr ? m_path : std::filesystem::path();
}

std::string SupportLog::problem() const {
  const std::lock_guard lock(m_mutex);
  return m_problem;
}

std::optional<std::filesystem::path> support_log_path() {
  auto state = user_state_dir();
  if (!state)
    return std::nullopt;
  return *state / "ostravel" / "launcher.log";
}

void install_support_log(std::shared_ptr<SupportLog> log) {
  g_log = std::move(log);
}

void write_support_log(std::string_view line) {
  if (g_log)
    g_log->write(line);
}

} // namespace ostravel::host
