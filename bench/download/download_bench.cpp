// Downloads one file with the download engine (verification included) and reports failure.
// Usage: ostravel_download_bench <url> <staged file> <size> <sha256>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ostravel/download.hpp"
#include "ostravel/http.hpp"

// The exit status tells the failures apart: 2 for a wrong argument count, 1 when the client cannot
// be built or the download fails.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <url> <staged file> <size> <sha256>\n", argv[0]);
    return 2;
  }
  // The expected size and hash come from the command line, so no manifest has to be fetched for
  // the run.
  ostravel::ManifestFile entry;
  entry.path = "bench.bin";
  entry.size = std::strtoull(argv[3], nullptr, 10);
  entry.sha256 = argv[4];
  auto client = ostravel::build_http_client(ostravel::PatcherConfig{});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().chain().c_str());
    return 1;
  }
  ostravel::RunCounters counters;
  // The empty callback drops the engine's events, so a successful run prints nothing from here.
  const auto result = ostravel::download_file(*client, entry, argv[1], argv[2], 1, counters,
                                              nullptr, [](const ostravel::PatcherEvent&) {});
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().chain().c_str());
    return 1;
  }
  return 0;
}
