// Positioned reads through the counting wrapper of a parallel file
// (hx_io_read_parallel_file: shared lock, pread loop, statistics) against
// raw pread on the same descriptor, in the same run: 4 KiB and 1 MiB at
// random 4 KiB-aligned offsets in a cached 256 MiB file under /var/tmp, from
// 1 and 4 threads. Target: the wrapper at >= 90 % of raw at 1 MiB; the
// 4 KiB figures show the cost of the shared lock and the counting.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_parallel.h"
#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_iostat.h"

namespace {

constexpr u64 kFileSize = 256ull << 20;

// The shared file: written once, read once to have it cached, removed at
// exit (the open descriptor keeps it readable).
struct SharedFile {
  file_parallel* pf = nullptr;
  int fd = -1;
  iostat* stats = nullptr;
  SharedFile() {
    std::string path = "/var/tmp/hx_file_parallel_bench_" + std::to_string(getpid());
    int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> chunk(1 << 20, 'b');
    for (u64 done = 0; done < kFileSize; done += chunk.size())
      if (write(w, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    close(w);
    if (hx_io_open_parallel_file(nullptr, nullptr, 0, path.c_str(),
                                 FILE_BINARY | FILE_RDONLY | FILE_UNBUFFERED, &pf) != 0)
      std::abort();
    fd = file_get_descriptor(hx_file_parallel_get_file(pf));
    for (u64 done = 0; done < kFileSize; done += chunk.size())
      if (pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(done)) <= 0) std::abort();
    unlink(path.c_str());
    stats = iostat_create();
  }
};

SharedFile& shared() {
  static SharedFile file;
  return file;
}

u64 random_offset(std::mt19937_64& rng, u64 size) {
  return (rng() % ((kFileSize - size) / 4096)) * 4096;
}

void BM_WrapperRead(benchmark::State& state) {
  SharedFile& f = shared();
  u64 size = static_cast<u64>(state.range(0));
  std::vector<u8> buf(size);
  std::mt19937_64 rng(static_cast<u64>(state.thread_index()) + 1);
  for (auto _ : state) {
    u64 got = 0;
    u64 es = hx_io_read_parallel_file(f.stats, nullptr, 0, f.pf, buf.data(),
                                      random_offset(rng, size), size, &got);
    if (es != 0 || got != size) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * size));
}

void BM_RawPread(benchmark::State& state) {
  SharedFile& f = shared();
  u64 size = static_cast<u64>(state.range(0));
  std::vector<u8> buf(size);
  std::mt19937_64 rng(static_cast<u64>(state.thread_index()) + 1);
  for (auto _ : state) {
    ssize_t got = pread(f.fd, buf.data(), size, static_cast<off_t>(random_offset(rng, size)));
    if (got != static_cast<ssize_t>(size)) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * size));
}

BENCHMARK(BM_RawPread)->Arg(4096)->Arg(1 << 20)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_WrapperRead)->Arg(4096)->Arg(1 << 20)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
