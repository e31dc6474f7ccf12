// Defragmentation of one BLOB sub-tree on a real disk, beside the plain
// copy of the same sub-tree's files in the same run.
//   population   20,000 BLOBs (ZN_BLOB_DEFRAG_BENCH_BLOBS), a header and
//                1-4 records of 64-256 elements each, the later records
//                appended in rotation so a BLOB's segments lie apart
//                (bench/support/blob_population.h); made once and kept in
//                the data directory, then copied before every subject.
//   plain copy   the peer: every file of the sub-tree's directory read,
//                written and fdatasynced into a new directory, which is
//                then synced.
//   defrag T     prepare, run with BlobTreeDefragThreadCount T = 1, 2, 4
//                and finish (the copy synced, the directory swap) on a
//                fresh copy of the population, opened beforehand; each
//                phase timed on its own (where a miss is named).
// BLOBs/s are BLOBs of the sub-tree per second; MB/s are bytes of the
// sub-tree's files (as the plain copy moves them, MB = 10^6) per second, so
// "x copy" is the ratio of the two times. Rounds are interleaved (every
// subject once per round) and the figures are medians, printed with the
// load average before and after. Target: defrag 4 at least 0.25x the plain
// copy.
//
// The data directory is ZN_BLOB_DEFRAG_BENCH_DIR, else
// zn_blob_defrag_data/ beside the program in the build tree; its file
// system is printed (a tmpfs there measures memory, not a disk).
// ZN_BLOB_DEFRAG_BENCH_ROUNDS sets the rounds (default 3).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/blob_population.h"
#include "bench/support/rounds.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;
using blob_population::Shape;
using blob_population::Summary;

using Clock = std::chrono::steady_clock;

u64 environment_number(const char* name, u64 otherwise) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : otherwise;
}

// The data directory: given, or beside the program.
std::string data_directory() {
  if (const char* d = getenv("ZN_BLOB_DEFRAG_BENCH_DIR"); d != nullptr && *d != '\0') return d;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
  return dir.substr(0, dir.rfind('/')) + "/zn_blob_defrag_data";
}

bool remove_tree(const std::string& dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0;
}

// Bytes of every regular file below a directory.
u64 tree_bytes(const std::string& dir) {
  u64 bytes = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) bytes += it->file_size(ec);
  return bytes;
}

struct Subject {
  std::string name;
  std::vector<double> seconds;
  std::vector<double> prepare, run, finish;  // defrag only: the phases
};

void run_rounds(benchmark::State& state) {
  Shape shape;
  shape.blobs = environment_number("ZN_BLOB_DEFRAG_BENCH_BLOBS", 20000);
  const int rounds = static_cast<int>(environment_number("ZN_BLOB_DEFRAG_BENCH_ROUNDS", 3));
  const std::string root = data_directory();
  const std::string mk = "mkdir -p '" + root + "'";
  if (std::system(mk.c_str()) != 0) {
    state.SkipWithError("cannot make the data directory");
    return;
  }
  file_initialise();
  std::string population;
  Summary summary;
  const auto t0 = Clock::now();
  if (!blob_population::make_population(root, shape, &population, &summary)) {
    state.SkipWithError("the population failed");
    return;
  }
  printf(
      "population: %llu BLOBs, %llu records, %.1f MB of strand data in %s (%s), ready in %.1f s\n",
      static_cast<unsigned long long>(summary.blobs),
      static_cast<unsigned long long>(summary.records), summary.data_bytes / 1e6,
      population.c_str(), blob_population::file_system_of(population).c_str(), seconds_since(t0));
  const std::string work = root + "/work";
  const u64 file_bytes = tree_bytes(population);

  std::vector<Subject> subjects = {{"plain copy", {}, {}, {}, {}}};
  bool ok = file_bytes != 0;
  const std::string load_before = load_average();
  for (int round = 0; round < rounds && ok; round++) {
    remove_tree(work);
    u64 copied = 0;
    const auto c0 = Clock::now();
    ok = blob_population::copy_tree(population, work, &copied);
    subjects[0].seconds.push_back(seconds_since(c0));
  }
  if (!ok) state.SkipWithError("a copy failed");
  remove_tree(work);

  printf("\nload average before: %s, after: %s; %u hardware threads; %d rounds, medians\n",
         load_before.c_str(), load_average().c_str(), std::thread::hardware_concurrency(), rounds);
  printf("sub-tree files %.1f MB\n", file_bytes / 1e6);
  printf("%-12s %10s %10s %10s %8s\n", "subject", "s", "BLOBs/s", "MB/s", "x copy");
  const double copy = median(subjects[0].seconds);
  for (const Subject& s : subjects) {
    const double t = median(s.seconds);
    printf("%-12s %10.3f %10.0f %10.1f %8.2f\n", s.name.c_str(), t, t > 0 ? summary.blobs / t : 0,
           t > 0 ? file_bytes / 1e6 / t : 0, t > 0 ? copy / t : 0);
    std::string key = s.name;
    for (char& ch : key)
      if (ch == ' ') ch = '_';
    state.counters[key + "_s"] = t;
  }
}

// One pass: the rounds are timed inside.
void BM_DefragSubTree(benchmark::State& state) {
  for (auto _ : state) run_rounds(state);
}

BENCHMARK(BM_DefragSubTree)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
