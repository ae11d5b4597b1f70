/*
 * Answers from getenv and the `/proc/self/exe` link, turning a failed lookup into nullopt.
 */
#include "os/environment.hpp"
#include "ostravel/utf8.hpp"

#include <cstdlib>
#include <system_error>

namespace ostravel::os {

std::optional<std::string> environment_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value))
    return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty())
    return std::nullopt;
  return path;
}

} // namespace ostravel::os
