// Extracts one archive the way a patch run does: ostravel_extract_bench <archive> <install folder>
// (the content goes to <install folder>/content, no marker).
#include "ostravel/extract.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <archive> <install folder>\n", argv[0]);
    return 2;
  }
  ostravel::ManifestFile entry;
  entry.type = "zip_extract";
  entry.path = argv[1];
  entry.extract_to = "content";
  const auto result = ostravel::extract_package(argv[1], argv[2], entry, {});
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
