// Error values of the patcher core.
//
// Every core operation returns its value or one `Error`. An error carries the
// top-level message that a player sees and, optionally, the error it was caused
// by (what curl, the JSON reader, a decompressor or the file system said). Only
// `message()` is ever shown to users; `chain()` renders the whole chain for logs
// and tests. Code that must tell errors apart asks `kind()`, never the message.
// Errors are immutable values and safe to copy across threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace ostravel {

// What code may need to know about an error beyond its message.
enum class ErrorKind {
  other,
  paused,       // the user asked the run to pause; nothing went wrong
  disk_full,    // a write found no space left on the device: trying again cannot help
  other_volume, // a rename between two file systems, which only a copy can do
  // What a player is told in words of their own (the launcher's status card):
  network,     // the update server could not be reached, or stopped answering
  not_genuine, // the update server's data failed its signature check
  older_build, // the manifest is older than the build installed
  busy,        // another patch or repair owns the install folder
  in_the_way, // something on the disk stands where a file must go (a folder, a link, a file in use)
};

class Error {
public:
  Error() = default;
  explicit Error(std::string message) : m_message(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : m_message(std::move(message)), m_kind(kind) {}
  Error(std::string message, Error cause)
      : m_message(std::move(message)), m_cause(std::make_shared<const Error>(std::move(cause))) {}

  // `message`, caused by `cause`.
  [[nodiscard]] static Error wrap(std::string message, Error cause) {
    return Error(std::move(message), std::move(cause));
  }
  // An operating-system error: the system's own description of `code`, of kind
  // `disk_full` for a full device and `in_the_way` for a folder, a non-empty folder or a
  // busy file where a file must go.
  [[nodiscard]] static Error from_system(const std::error_code& code);
  // An operating-system error with context: "<what>: <system description>".
  [[nodiscard]] static Error from_system(const std::string& what, const std::error_code& code);
  // The error of the last failed C library call (errno).
  [[nodiscard]] static Error from_errno(const std::string& what);

  [[nodiscard]] const std::string& message() const noexcept { return m_message; }
  [[nodiscard]] ErrorKind kind() const noexcept { return m_kind; }
  // The underlying error, or nullptr.
  [[nodiscard]] const Error* cause() const noexcept { return m_cause.get(); }
  // "top: cause: cause of cause", for diagnostics.
  [[nodiscard]] std::string chain() const;

private:
  std::string m_message;
  std::shared_ptr<const Error> m_cause;
  ErrorKind m_kind = ErrorKind::other;
};

template <class T> using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("Unsafe manifest path: " + path);`
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

} // namespace ostravel

// Evaluates `expr` (a Result<void>, or a Result whose value is not needed) and returns
// its error from the enclosing function.
#define OSTRAVEL_TRY(expr)                                                                         \
  do {                                                                                             \
    if (auto ostravel_try_result_ = (expr); !ostravel_try_result_)                                 \
      return std::unexpected(std::move(ostravel_try_result_).error());                             \
  } while (false)

// Evaluates `expr` (a Result<T>); on failure returns its error from the enclosing
// function, otherwise initialises the declaration `decl` with the value:
//   OSTRAVEL_TRY_ASSIGN(auto manifest, fetch_manifest(config));
// Standard C++ (no statement expression), so it compiles the same under every
// compiler and warning set. It declares a hidden variable named after the line:
// use it at most once per line.
#define OSTRAVEL_TRY_ASSIGN(decl, expr)                                                            \
  OSTRAVEL_TRY_ASSIGN_IMPL_(OSTRAVEL_TRY_CONCAT_(ostravel_try_value_, __LINE__), decl, expr)
// NOLINTBEGIN(bugprone-macro-parentheses): `tmp` is a variable's name and `decl` a declaration,
// not expressions; parentheses would not compile.
#define OSTRAVEL_TRY_ASSIGN_IMPL_(tmp, decl, expr)                                                 \
  auto tmp = (expr);                                                                               \
  if (!tmp)                                                                                        \
    return std::unexpected(std::move(tmp).error());                                                \
  decl = *std::move(tmp)
// NOLINTEND(bugprone-macro-parentheses)
#define OSTRAVEL_TRY_CONCAT_(a, b) OSTRAVEL_TRY_CONCAT_IMPL_(a, b)
#define OSTRAVEL_TRY_CONCAT_IMPL_(a, b) a##b
