/*
 * Measures the project's manifest parser against the simdjson one on the file named on the command
 * line. Both must first yield equal records; then three rounds time them in turn and print the
 * medians as MB/s.
 */
#include "ostravel/manifest.hpp"
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>
#include <algorithm>
#include <functional>

namespace proto { ostravel::Result<ostravel::Manifest> parse(std::string_view); }
double cpu(const std::function<void()>& job) {
  // Negative nanosecond differences cancel out: from 1.9 s to 2.1 s gives 1 - 0.8 = 0.2 s.
  timespec a{}, b{}; clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a); job(); clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9;
}
int main(int argc, char** argv) {
  std::ifstream in(argv[1]); std::stringstream ss; ss << in.rdbuf(); std::string doc = ss.str();
  double mb = doc.size() / 1e6;

  auto a = ostravel::parse_manifest(doc); auto b = proto::parse(doc);
  if (!a || !b || *a != *b) { std::printf("MISMATCH %s\n", b ? "" : b.error().message().c_str()); return 1; }
  for (int round = 0; round < 3; ++round) {
    std::vector<double> t1, t2;
    // Holding the 14 records of a round keeps their destruction out of the timed jobs.
    std::vector<ostravel::Manifest> keep; keep.reserve(40);
    for (int i = 0; i < 7; ++i) {
      t1.push_back(cpu([&] { keep.push_back(*ostravel::parse_manifest(doc)); }));
      t2.push_back(cpu([&] { keep.push_back(*proto::parse(doc)); }));
    }
    std::sort(t1.begin(), t1.end()); std::sort(t2.begin(), t2.end());
    std::printf("own reader %.0f MB/s, simdjson on-demand %.0f MB/s, ratio %.2fx\n", mb / t1[3], mb / t2[3], t1[3] / t2[3]);
  }
}
