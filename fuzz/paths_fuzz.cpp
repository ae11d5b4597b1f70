// Fuzz target: the path rules on arbitrary text, with the promise they make: a
// path that passes `check_manifest_path` stays inside the folder it is joined onto.
#include "ostravel/paths.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// Aborting is what makes the fuzzer record the input as a crash.
[[noreturn]] void broken() {
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  // The key's form is checked for every input, including paths that are refused further down.
  const std::string key = ostravel::manifest_path_key(path);
  if (key.starts_with('/') || key.find('\\') != std::string::npos)
    broken();

  ostravel::PatcherConfig config;
  config.install_dir = path;
  (void)ostravel::resolve_install_dir("/base", config);

  const auto checked = ostravel::check_manifest_path(path);
  if (!checked) {
    // A refusal must be one of two messages, each quoting the whole path unchanged.
    const std::string& message = checked.error().message();
    if (message != "Unsafe manifest path: " + std::string(path) &&
        message != "Manifest path must be relative: " + std::string(path))
      broken();
    return 0;
  }

  const fs::path local = ostravel::local_relative_path(path);
  // Joining an absolute path with `/` would replace the base instead of extending it.
  if (local.is_absolute() || local.has_root_name() || local.has_root_directory())
    broken();
  for (const fs::path& component : local)
    if (component == "..")
      broken();
  const fs::path base = "/install/folder";
  const fs::path joined = (base / local).lexically_normal();
  // The comparison is purely textual and touches no disk: a joined path of /install/x would come
  // out as ../x and be caught by its first component.
  const fs::path relative = joined.lexically_relative(base);
  if (!relative.empty() && *relative.begin() == "..")
    broken();
  (void)ostravel::display_path(joined);
  return 0;
}
