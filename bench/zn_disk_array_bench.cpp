// Accounted disk-array reads against raw pread of the same bytes of the same
// file, in one run (/var/tmp, page cache, one file): 512 KiB cycle reads of
// a 64 MiB index data array through zn_disk_array_read_blocks, and 512-byte
// bucket reads inside those cycles through zn_disk_array_read_in_block,
// each counted into a statistics object as the index does; the peer preads
// the array's own file at the same offsets.
//
// Rounds are interleaved (each subject and its peer once per round, after
// one warm-up round), figures are the medians, printed with the load
// average before and after. Target: accounted cycle reads at least 0.9 of
// raw.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_aligned.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_statistics.h"
#include "bench/support/rounds.h"

namespace {

constexpr u32 kCycle = 512 * 1024;
constexpr u32 kBucket = 512;
constexpr u64 kCycles = 128;  // 64 MiB
constexpr u32 kBucketsPerCycle = 32;
constexpr int kRounds = 21;

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;

// The bucket read k of a cycle: spread over the cycle, past its header.
u32 bucket_offset(u32 k) { return kBucket * (1 + (k * 37) % (kCycle / kBucket - 1)); }

void BM_AccountedCycleReadsVsRawPread(benchmark::State& state) {
  char dir[] = "/var/tmp/zn_disk_array_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no scratch directory under /var/tmp");
    return;
  }
  file_initialise();
  const std::string base = std::string(dir) + "/index_data";
  zn_statistics* stats = zn_statistics_create();
  hx_disk_array* array = nullptr;
  bool created = false;
  bool ok = zn_disk_array_open(stats, nullptr, &array, nullptr, base.c_str(), ".dat", 1, 1, kCycle,
                               0, 0, &created) == 0;
  u8* buffer = static_cast<u8*>(mb_aligned_allocate(kCycle, 4096));
  memset(buffer, 0x5A, kCycle);
  for (u64 c = 0; ok && c < kCycles; ++c) {
    u64 grown = 0;
    ok = zn_disk_array_write_blocks(stats, nullptr, array, buffer, c, 1, &grown) == 0;
  }
  const int fd = open((base + ".dat").c_str(), O_RDONLY);
  ok = ok && fd >= 0;

  std::vector<double> array_cycles, raw_cycles, array_buckets, raw_buckets;
  const std::string load_before = load_average();
  for (auto _ : state) {
    for (int round = 0; ok && round <= kRounds; round++) {
      auto t0 = std::chrono::steady_clock::now();
      for (u64 c = 0; ok && c < kCycles; ++c) {
        bool short_read = false;
        ok = zn_disk_array_read_blocks(stats, nullptr, array, buffer, &short_read, c, 1) == 0;
      }
      const double a = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      for (u64 c = 0; ok && c < kCycles; ++c) {
        ok = pread(fd, buffer, kCycle, static_cast<off_t>(c * kCycle)) == kCycle;
      }
      const double r = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      for (u64 c = 0; ok && c < kCycles; ++c) {
        for (u32 k = 0; ok && k < kBucketsPerCycle; ++k) {
          bool short_read = false;
          ok = zn_disk_array_read_in_block(stats, nullptr, array, buffer, kBucket, c,
                                           bucket_offset(k), &short_read) == 0;
        }
      }
      const double ab = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      for (u64 c = 0; ok && c < kCycles; ++c) {
        for (u32 k = 0; ok && k < kBucketsPerCycle; ++k) {
          ok = pread(fd, buffer, kBucket, static_cast<off_t>(c * kCycle + bucket_offset(k))) ==
               kBucket;
        }
      }
      const double rb = seconds_since(t0);
      if (round == 0) continue;  // warm-up
      array_cycles.push_back(kCycles * kCycle / 1e6 / a);
      raw_cycles.push_back(kCycles * kCycle / 1e6 / r);
      array_buckets.push_back(kCycles * kBucketsPerCycle / 1e3 / ab);
      raw_buckets.push_back(kCycles * kBucketsPerCycle / 1e3 / rb);
    }
  }
  if (!ok) state.SkipWithError("a transfer failed");
  const double ac = median(array_cycles), rc = median(raw_cycles);
  const double abk = median(array_buckets), rbk = median(raw_buckets);
  printf("\nload average before: %s, after: %s; %d rounds, medians\n", load_before.c_str(),
         load_average().c_str(), kRounds);
  printf(
      "512 KiB cycle reads: accounted %.0f MB/s, raw pread %.0f MB/s, ratio %.2f (target >= "
      "0.90)\n",
      ac, rc, rc > 0 ? ac / rc : 0);
  printf("512-byte bucket reads: accounted %.0f k/s, raw pread %.0f k/s, ratio %.2f\n", abk, rbk,
         rbk > 0 ? abk / rbk : 0);
  state.counters["accounted_cycle_MBps"] = ac;
  state.counters["raw_cycle_MBps"] = rc;
  state.counters["accounted_bucket_kps"] = abk;
  state.counters["raw_bucket_kps"] = rbk;
  if (fd >= 0) close(fd);
  if (array != nullptr) (void)zn_disk_array_close(stats, nullptr, array);
  zn_statistics_destroy(stats);
  mb_aligned_free(buffer);
  std::string cmd = std::string("rm -rf '") + dir + "'";
  (void)!system(cmd.c_str());
}

BENCHMARK(BM_AccountedCycleReadsVsRawPread)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
