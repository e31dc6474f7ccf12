// Buffered disk arrays against raw pwrite/pread, in the same run on the same
// disk (/var/tmp): 1 MiB writes and reads of a 64 MiB range through
// hx_buffered_disk_array_write_blocks / _read_blocks, with F = 1 and F = 4
// files (runs of 64 blocks of 4 KiB, so a 1 MiB transfer spans all four
// files and three go to the queue), each buffered (page cache) and direct
// (O_DIRECT), beside raw pwrite/pread of the same bytes at the same offsets
// in one file opened the same way. No sync on either side.
//
// Rounds are interleaved (every subject and its peer once per round, after
// one warm-up round that also grows the files), and the figures are the
// medians of the rounds, printed with the load average before and after.
// Target: the buffered array at F = 1 reaches at least 0.6 of raw.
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

#include "halvex/disk/hx_buffered_disk_array.h"
#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_aligned.h"
#include "bench/support/rounds.h"

namespace {

constexpr u32 kBlock = 4096;
constexpr u64 kTransfer = 1u << 20;
constexpr u64 kRange = 64u << 20;
constexpr u32 kBlocksPerTransfer = kTransfer / kBlock;
constexpr int kRounds = 7;

struct Subject {
  Subject(const char* n, u32 f, bool d) : name(n), files(f), direct(d) {}
  const char* name;
  u32 files;  // 0: the raw peer
  bool direct;
  hx_disk_array* da = nullptr;
  hx_buffered_disk_array* bda = nullptr;
  int fd = -1;
  std::vector<double> write_mbs, read_mbs;
};

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;

bool write_pass(Subject& s, u8* buffer) {
  for (u64 at = 0; at < kRange; at += kTransfer) {
    buffer[0] = static_cast<u8>(at >> 20) | 1;
    if (s.files == 0) {
      if (pwrite(s.fd, buffer, kTransfer, static_cast<off_t>(at)) !=
          static_cast<ssize_t>(kTransfer))
        return false;
    } else if (hx_buffered_disk_array_write_blocks(s.bda, nullptr, 0, at / kBlock,
                                                   kBlocksPerTransfer, buffer) != 0) {
      return false;
    }
  }
  return true;
}

bool read_pass(Subject& s, u8* buffer) {
  for (u64 at = 0; at < kRange; at += kTransfer) {
    if (s.files == 0) {
      if (pread(s.fd, buffer, kTransfer, static_cast<off_t>(at)) != static_cast<ssize_t>(kTransfer))
        return false;
    } else {
      bool short_read = false;
      if (hx_buffered_disk_array_read_blocks(s.bda, nullptr, 0, at / kBlock, kBlocksPerTransfer,
                                             &short_read, buffer) != 0)
        return false;
    }
  }
  return true;
}

void BM_BufferedDiskArrayVsRaw(benchmark::State& state) {
  char dir[] = "/var/tmp/hx_disk_array_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no scratch directory under /var/tmp");
    return;
  }
  file_initialise();
  std::vector<Subject> subjects = {
      {"raw, page cache", 0, false},       {"array F=1, page cache", 1, false},
      {"array F=4, page cache", 4, false}, {"raw, direct", 0, true},
      {"array F=1, direct", 1, true},      {"array F=4, direct", 4, true},
  };
  bool ok = true;
  for (Subject& s : subjects) {
    std::string base = std::string(dir) + "/" + std::to_string(&s - subjects.data());
    if (s.files == 0) {
      s.fd = open((base + ".raw").c_str(), O_RDWR | O_CREAT | O_TRUNC | (s.direct ? O_DIRECT : 0),
                  0600);
      ok = ok && s.fd >= 0;
    } else {
      bool created = false;
      ok = ok && hx_disk_array_open(&s.da, nullptr, base.c_str(), ".dat", s.files, 0,
                                    s.files == 1 ? 1 : 64, kBlock, 0, s.direct, nullptr, &created,
                                    nullptr) == 0;
      if (ok) s.bda = hx_buffered_disk_array_create(s.da, 0, kBlock);
    }
  }
  u8* buffer = static_cast<u8*>(mb_aligned_allocate(kTransfer, 4096));
  memset(buffer, 0x5A, kTransfer);
  const std::string load_before = load_average();
  for (auto _ : state) {
    for (int round = 0; ok && round <= kRounds; round++) {
      for (Subject& s : subjects) {
        auto t0 = std::chrono::steady_clock::now();
        ok = ok && write_pass(s, buffer);
        double w = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        ok = ok && read_pass(s, buffer);
        double r = seconds_since(t0);
        if (round == 0) continue;  // warm-up: the files grow
        s.write_mbs.push_back(kRange / 1e6 / w);
        s.read_mbs.push_back(kRange / 1e6 / r);
      }
    }
  }
  if (!ok) state.SkipWithError("a transfer failed");
  printf("\nload average before: %s, after: %s; %d rounds, medians in MB/s\n", load_before.c_str(),
         load_average().c_str(), kRounds);
  printf("%-24s %10s %10s %12s %12s\n", "subject", "write", "read", "write/raw", "read/raw");
  double raw_w = 0, raw_r = 0;
  for (Subject& s : subjects) {
    double w = median(s.write_mbs), r = median(s.read_mbs);
    if (s.files == 0) raw_w = w, raw_r = r;
    printf("%-24s %10.0f %10.0f %12.2f %12.2f\n", s.name, w, r, raw_w > 0 ? w / raw_w : 0,
           raw_r > 0 ? r / raw_r : 0);
    std::string key = s.name;
    std::replace(key.begin(), key.end(), ' ', '_');
    state.counters[key + "_write_MBps"] = w;
    state.counters[key + "_read_MBps"] = r;
  }
  for (Subject& s : subjects) {
    if (s.bda != nullptr) hx_buffered_disk_array_destroy(s.bda);
    if (s.da != nullptr) (void)hx_disk_array_close(s.da, nullptr, nullptr);
    if (s.fd >= 0) close(s.fd);
  }
  mb_aligned_free(buffer);
  std::string cmd = std::string("rm -rf '") + dir + "'";
  (void)!system(cmd.c_str());
}

BENCHMARK(BM_BufferedDiskArrayVsRaw)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
