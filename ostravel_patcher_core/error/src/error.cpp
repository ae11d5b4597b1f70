/*
 * Turns operating-system codes into errors, reading errno as a generic-category code, and renders
 * a chain from the top message down through its causes.
 */
#include "ostravel/error.hpp"

#include <cerrno>

namespace ostravel {

Error Error::from_system(const std::error_code& code) {
  return Error(code.message());
}

Error Error::from_system(const std::string& what, const std::error_code& code) {
  return Error(what + ": " + code.message());
}

Error Error::from_errno(const std::string& what) {
  return from_system(what, std::error_code(errno, std::generic_category()));
}

std::string Error::chain() const {
  std::string text = m_message;
  // A cause-less error yields just its own message, without a trailing separator.
  for (const Error* cause = this->cause(); cause != nullptr; cause = cause->cause())
    text += ": " + cause->message();
  return text;
}

} // namespace ostravel
