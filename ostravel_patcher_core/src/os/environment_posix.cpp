#include "os/environment.hpp"
#include "ostravel/utf8.hpp"

#include <cstdlib>
#include <system_error>

namespace ostravel::os {

std::optional<std::string> environment_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty())
    return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> user_data_dir() {
  // The XDG rule: an absolute XDG_DATA_HOME, else $HOME/.local/share.
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && std::filesystem::path(data_home).is_absolute())
    return std::filesystem::path(data_home);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

} // namespace ostravel::os
