// Chunks files and plans deltas as the patcher does, to choose the chunk sizes
// (docs/chunk-index.md), and says what would travel in whole chunks.
//
//   ostravel_delta_bench index FILE INDEX [MIN AVG MAX]
//       writes FILE's chunk index to INDEX (the default sizes when none are given)
//   ostravel_delta_bench sizes OLD NEW MIN AVG MAX
//       prints "<index bytes> <remote bytes> <ranges> <chunks>" for NEW from OLD
#include "ostravel/chunk_index.hpp"
#include "ostravel/chunking.hpp"
#include "ostravel/delta_plan.hpp"
#include "ostravel/file.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ostravel;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "ostravel_delta_bench: %s\n", message.c_str());
  std::exit(1);
}

template <class T> T value_or_die(Result<T> result, const std::string& what) {
  if (!result)
    die(what + ": " + result.error().chain());
  return *std::move(result);
}

ChunkIndex chunk_file(const std::string& path, const ChunkParameters& parameters) {
  auto reader = value_or_die(os::FileReader::open(path), "cannot read " + path);
  Chunker chunker(parameters);
  std::vector<std::byte> block(std::size_t{1} << 20);
  for (;;) {
    const std::size_t got = value_or_die(reader.read(block), "cannot read " + path);
    if (got == 0)
      break;
    chunker.update(std::span(block).first(got));
  }
  return chunker.finish();
}

ChunkParameters parameters_of(char** args) {
  const auto number = [](const char* text) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  };
  const ChunkParameters parameters{number(args[0]), number(args[1]), number(args[2])};
  if (auto usable = check_chunk_parameters(parameters); !usable)
    die("chunk sizes: " + usable.error().message());
  return parameters;
}

void write_all(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush())
    die("cannot write " + path);
}

} // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "index" && (argc == 4 || argc == 7)) {
    const ChunkParameters parameters =
        argc == 7 ? parameters_of(argv + 4) : kDefaultChunkParameters;
    write_all(argv[3], chunk_index_bytes(chunk_file(argv[2], parameters)));
    return 0;
  }
  if (command == "sizes" && argc == 7) {
    const ChunkParameters parameters = parameters_of(argv + 4);
    const ChunkIndex remote = chunk_file(argv[3], parameters);
    const DeltaPlan plan =
        value_or_die(plan_delta(remote, chunk_file(argv[2], parameters)), "cannot plan");
    std::printf("%zu %llu %llu %zu\n", chunk_index_bytes(remote).size(),
                static_cast<unsigned long long>(plan.remote_bytes),
                static_cast<unsigned long long>(plan.remote_ranges), remote.chunks.size());
    return 0;
  }
  std::fprintf(stderr, "usage: ostravel_delta_bench index FILE INDEX [MIN AVG MAX]\n"
                       "       ostravel_delta_bench sizes OLD NEW MIN AVG MAX\n");
  return 2;
}
