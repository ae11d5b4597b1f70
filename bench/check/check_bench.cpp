// Benchmark of the update check's three costs, each beside a peer tool run on the
// same data in the same run:
//   - parsing a 100,000-entry manifest (MB/s; target >= 150 MB/s),
//   - a normal check over an install folder holding all those files, against
//     `find DIR -type f -printf '%s\n'` (ratio; target <= 1.5x),
//   - sha256_file of a 1 GiB file against `openssl dgst -sha256` (ratio; target <= 1.05x).
// Usage: ostravel_bench_check [--parse-only] <empty work folder>
// (--parse-only: the manifest parse alone, with no files written).
#include "ostravel/check.hpp"
#include "ostravel/manifest.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 100'000;
constexpr int kFolders = 100;
constexpr int kRuns = 5;
constexpr std::uint64_t kBigFileSize = 1ULL << 30;

double seconds_of(const std::function<void()>& job) {
  const auto start = std::chrono::steady_clock::now();
  job();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds_of(const std::function<void()>& job) {
  timespec start{};
  timespec end{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  job();
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

// Median of kRuns timed runs after one warm-up run (wall clock, or this process's
// CPU time for work that stays in it: steadier on a shared machine).
double median_seconds(const std::function<void()>& job, bool cpu_time = false) {
  job();
  std::vector<double> times;
  times.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i)
    times.push_back(cpu_time ? cpu_seconds_of(job) : seconds_of(job));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "error: `%s` failed\n", command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

// A manifest of kEntries plain files and, unless `install_dir` is empty, the install
// folder holding them (sparse files of the listed sizes: a normal check reads only
// metadata).
std::string make_install(const fs::path& install_dir) {
  std::mt19937_64 random(42);
  std::string document = R"({"manifest_version":1,"game":"Ostravel","channel":"bench",)"
                         R"("version":"1.0.0","generated_at_utc":"2026-12-16T00:00:00Z",)"
                         R"("base_url":"https://cdn.example/build/","entry":"Ostravel.exe",)"
                         R"("delete_unknown_patch_files":false,"protected_dirs":["saves"],)"
                         R"("file_count":100000,"total_size":0,"files":[)";
  constexpr char kHex[] = "0123456789abcdef";
  for (int folder = 0; folder < kFolders && !install_dir.empty(); ++folder)
    fs::create_directories(install_dir / "data" / ("d" + std::to_string(folder)));
  for (int i = 0; i < kEntries; ++i) {
    const std::string path =
        "data/d" + std::to_string(i % kFolders) + "/asset_" + std::to_string(i) + ".pck";
    const std::uint64_t size = random() % (8ULL << 20);
    std::string sha256;
    for (int d = 0; d < 64; ++d)
      sha256 += kHex[random() % 16];
    if (i > 0)
      document += ',';
    document.append(R"({"type":"","path":")")
        .append(path)
        .append(R"(","size":)")
        .append(std::to_string(size))
        .append(R"(,"sha256":")")
        .append(sha256)
        .append(R"(","display_name":"Asset )")
        .append(std::to_string(i))
        .append(R"(","executable":false})");
    if (install_dir.empty())
      continue;
    const fs::path local = install_dir / path;
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
      die("cannot create " + local.string());
    ::close(fd);
  }
  document += "]}\n";
  return document;
}

void make_big_file(const fs::path& path) {
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(1 << 17); // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < kBigFileSize; written += block.size() * 8) {
    for (auto& word : block)
      word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
  if (!out)
    die("cannot write " + path.string());
}

// nlohmann::json's reader alone, the peer: every event accepted and dropped.
struct NoOpHandler : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_object(std::size_t /*elements*/) override { return true; }
  bool key(string_t& /*value*/) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t /*elements*/) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }
};

} // namespace

int main(int argc, char** argv) {
  const bool parse_only = argc == 3 && std::string_view(argv[1]) == "--parse-only";
  if (argc != 2 && !parse_only)
    die("usage: ostravel_bench_check [--parse-only] <empty work folder>");
  const fs::path work = argv[argc - 1];
  const fs::path install_dir = parse_only ? fs::path() : work / "install";

  std::printf("preparing %d files and their manifest...\n", kEntries);
  std::fflush(stdout);
  const std::string document = make_install(install_dir);

  // Parsing.
  // Every run's record is kept until the end, so that no run pays for freeing another's.
  std::vector<ostravel::Manifest> parsed_runs;
  parsed_runs.reserve(kRuns + 1);
  const double parse = median_seconds(
      [&] {
        auto parsed = ostravel::parse_manifest(document);
        if (!parsed)
          die("manifest rejected: " + parsed.error().message());
        parsed_runs.push_back(std::move(*parsed));
      },
      true);
  const ostravel::Manifest manifest = std::move(parsed_runs.back());
  parsed_runs.clear();
  const double reader = median_seconds(
      [&] {
        NoOpHandler handler;
        if (!nlohmann::json::sax_parse(document.begin(), document.end(), &handler))
          die("nlohmann::json rejected the manifest");
      },
      true);
  const double megabytes = static_cast<double>(document.size()) / 1e6;
  std::printf("manifest parse: %d entries, %.1f MB in %.3f s CPU = %.0f MB/s (target >= 150 MB/s); "
              "nlohmann::json's reader alone (no-op handler) %.0f MB/s, ratio %.2fx\n",
              kEntries, megabytes, parse, megabytes / parse, megabytes / reader, parse / reader);
  if (parse_only)
    return 0;

  // The normal check against find, warm cache for both.
  ostravel::PatcherConfig config;
  config.install_dir = install_dir.string();
  const double check = median_seconds([&] {
    const auto plan = ostravel::plan_updates(work, config, manifest, false);
    if (!plan || !plan->updates.empty())
      die("the check planned updates over a complete install folder");
  });
  const double find = median_seconds(
      [&] { run_shell("find " + quoted(install_dir) + " -type f -printf '%s\\n' >/dev/null"); });
  std::printf("normal check of %d files: plan_updates %.3f s, find -printf %.3f s, ratio %.2fx "
              "(target <= 1.5x)\n",
              kEntries, check, find, check / find);
  std::fflush(stdout);

  // Hashing 1 GiB, warm cache for both.
  const fs::path big = work / "big.bin";
  make_big_file(big);
  std::string ours;
  const double hash = median_seconds([&] {
    auto digest = ostravel::sha256_file(big);
    if (!digest)
      die(digest.error().chain());
    ours = *digest;
  });
  const double openssl =
      median_seconds([&] { run_shell("openssl dgst -sha256 " + quoted(big) + " >/dev/null"); });
  std::printf("sha256 of 1 GiB: sha256_file %.3f s (%.2f GB/s), openssl dgst %.3f s, ratio %.2fx "
              "(target <= 1.05x)\n",
              hash, static_cast<double>(kBigFileSize) / 1e9 / hash, openssl, hash / openssl);
  return 0;
}
