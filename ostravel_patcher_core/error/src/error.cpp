/*
 * Sorts operating-system errors into the kinds that callers act on, keeping the system's
 * description as the message, and joins an error with its causes for logs.
 */
#include "ostravel/error.hpp"

#include <cerrno>

namespace ostravel {

namespace {

ErrorKind kind_of(const std::error_code& code) {
  // The portable condition lets errno values and Windows system codes match the same std::errc
  // names.
  const std::error_condition condition = code.default_error_condition();
  if (condition == std::errc::no_space_on_device)
    return ErrorKind::disk_full;
  if (condition == std::errc::is_a_directory || condition == std::errc::not_a_directory ||
      condition == std::errc::directory_not_empty || condition == std::errc::file_exists ||
      condition == std::errc::text_file_busy || condition == std::errc::device_or_resource_busy)
    return ErrorKind::in_the_way;
  return ErrorKind::other;
}

} // namespace

Error Error::from_system(const std::error_code& code) {
  return Error(kind_of(code), code.message());
}

Error Error::from_system(const std::string& what, const std::error_code& code) {
  return Error(kind_of(code), what + ": " + code.message());
}

Error Error::from_errno(const std::string& what) {
  // errno must still be the failed call's: another library call in between may overwrite it.
  return from_system(what, std::error_code(errno, std::generic_category()));
}

std::string Error::chain() const {
  std::string text = m_message;
  for (const Error* cause = this->cause(); cause != nullptr; cause = cause->cause())
    text += ": " + cause->message();
  return text;
}

} // namespace ostravel
