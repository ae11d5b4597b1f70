/*
 * Asks the Windows shell for the roaming and local application data folders, turning a failed
 * lookup into nullopt.
 */
#include "ostravel/user_dirs.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace ostravel {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr)
    path = std::filesystem::path(folder);
  // The shell allocates the string and the caller must free it, even after a failure; a null
  // pointer is allowed. The path has its own copy by now.
  CoTaskMemFree(folder);
  return path;
}

} // namespace

std::optional<std::filesystem::path> user_data_dir() {
  return known_folder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> user_state_dir() {
  return known_folder(FOLDERID_LocalAppData);
}

} // namespace ostravel
