// The last-non-zero-block scan of an array file (what a disk array's open
// runs to find its stored end): the library's scan, 1 MiB per read from
// the top down, against a scan of one block per read through the same
// array file (the plain algorithm, the peer), and raw 1 MiB preads with a
// zero test on the same descriptor (the floor). A cached 64 MiB file of
// 512-byte blocks, zero but for block 0, so every scan reads it all.
// Target: the library's scan at least 10x the block-at-a-time peer, and
// within 1.5x of raw.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_parallel.h"
#include "halvex/foundation/hx_types.h"

namespace {

constexpr u32 kBlock = 512;
constexpr u64 kBlocks = (64ull << 20) / kBlock;

struct ScanFile {
  hx_array_file* af = nullptr;
  std::string path;
  ScanFile() {
    file_initialise();
    path = "/var/tmp/hx_array_file_bench_" + std::to_string(getpid());
    int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (w < 0 || ftruncate(w, static_cast<off_t>(kBlocks * kBlock)) != 0 ||
        pwrite(w, "x", 1, 0) != 1)
      std::abort();
    close(w);
    if (hx_array_file_create(path.c_str(), kBlock, false, true, nullptr, &af) != 0) std::abort();
    u64 block = 0;
    if (hx_array_file_find_last_nonzero_block(af, nullptr, kBlocks - 1, &block) != 0 || block != 0)
      std::abort();  // also brings the file into the cache
    unlink(path.c_str());
  }
};

ScanFile& shared() {
  static ScanFile file;
  return file;
}

void BM_LibraryScan(benchmark::State& state) {
  ScanFile& f = shared();
  for (auto _ : state) {
    u64 block = 1;
    if (hx_array_file_find_last_nonzero_block(f.af, nullptr, kBlocks - 1, &block) != 0 ||
        block != 0)
      std::abort();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * kBlocks * kBlock));
}
BENCHMARK(BM_LibraryScan)->Unit(benchmark::kMillisecond);

void BM_BlockAtATimeScan(benchmark::State& state) {
  ScanFile& f = shared();
  std::vector<u8> buf(kBlock);
  std::vector<u8> zero(kBlock, 0);
  for (auto _ : state) {
    u64 found = HX_NONE64;
    for (u64 b = kBlocks; b > 0 && found == HX_NONE64; --b) {
      bool short_read = false;
      if (hx_array_file_read_blocks(f.af, nullptr, b - 1, 1, &short_read, buf.data()) != 0)
        std::abort();
      if (std::memcmp(buf.data(), zero.data(), kBlock) != 0) found = b - 1;
    }
    if (found != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * kBlocks * kBlock));
}
BENCHMARK(BM_BlockAtATimeScan)->Unit(benchmark::kMillisecond);

void BM_RawPreadScan(benchmark::State& state) {
  ScanFile& f = shared();
  int fd = file_get_descriptor(hx_file_parallel_get_file(f.af->file));
  const u64 piece = 1 << 20;
  std::vector<u8> buf(piece);
  for (auto _ : state) {
    u64 found = HX_NONE64;
    for (u64 end = kBlocks * kBlock; end > 0 && found == HX_NONE64; end -= piece) {
      if (pread(fd, buf.data(), piece, static_cast<off_t>(end - piece)) !=
          static_cast<ssize_t>(piece))
        std::abort();
      for (u64 i = piece / kBlock; i > 0; --i) {
        const u8* p = buf.data() + (i - 1) * kBlock;
        if (p[0] != 0 || std::memcmp(p, p + 1, kBlock - 1) != 0) {
          found = (end - piece) / kBlock + i - 1;
          break;
        }
      }
    }
    if (found != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * kBlocks * kBlock));
}
BENCHMARK(BM_RawPreadScan)->Unit(benchmark::kMillisecond);

}  // namespace
