// Runs one repair check (every plain file hashed) and prints how many entries it plans.
//   repair_check_bench MANIFEST_URL INSTALL_DIR
#include "ostravel/patcher.hpp"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: repair_check_bench MANIFEST_URL INSTALL_DIR\n", stderr);
    return 2;
  }
  ostravel::PatcherConfig config;
  config.manifest_url = argv[1];
  config.windows_manifest_url.clear();
  config.linux_manifest_url.clear();
  config.install_dir = argv[2];
  auto manifest = ostravel::fetch_manifest(config);
  if (!manifest) {
    std::fprintf(stderr, "error: %s\n", manifest.error().chain().c_str());
    return 1;
  }
  auto check = ostravel::plan_updates(std::filesystem::current_path(), config, *manifest, true);
  if (!check) {
    std::fprintf(stderr, "error: %s\n", check.error().chain().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(check->update_count));
  return 0;
}
