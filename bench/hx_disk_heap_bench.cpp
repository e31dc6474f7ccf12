// The disk heap on a real disk (/var/tmp), 1 KiB blocks, default growth and
// free-list spans, beside its peer: raw pwrite/pread of the same bytes to
// one file plus sf_md5_buffer over them (same bytes, same digest, no sync
// on either side unless the name says so).
//   Store1MiB / Read1MiB vs RawWrite1MiB / RawRead1MiB: target each ≥ 0.6×
//     the raw figure.
//   Store4KiB, Store200B (and ...Sync64: an fdatasync every 64 stores on
//     both sides): reported, with written_per_stored, the bytes the heap
//     wrote per byte stored (each allocation rewrites and digests its whole
//     free-list span).
//   PickFullList: the pick over a list at its capacity (no exact fit, so
//     every entry is looked at).
//   RepairScan/threads: a whole repair (start, steps of 256 blocks, finish)
//     of a heap holding 64 MiB of data lists of 1 to 64 KiB, every chain
//     kept, on 1 and 4 stepping threads; bytes/s is the heap's size over
//     the repair's time (page cache warm: digests and the scan, not the
//     disk). Reported.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_heap_repair.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_types.h"

namespace {

constexpr u32 kBlock = 1024;

void ok(u64 es) {
  if (es) std::abort();
}

std::vector<u8> bytes_of(u64 n) {
  std::vector<u8> b(n);
  for (u64 i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 2654435761u >> 13);
  return b;
}

struct Heap {
  std::string path;
  disk_heap* h = nullptr;
  Heap() {
    file_initialise();
    path = "/var/tmp/hx_disk_heap_bench_" + std::to_string(getpid());
    unlink(path.c_str());
    u64 end = 0;
    ok(hx_disk_heap_create(path.c_str(), kBlock, 0, 0, &end));
    h = hx_disk_heap_new("bench", kBlock, 0, 0, path.c_str());
    ok(hx_disk_heap_open(h));
  }
  ~Heap() {
    hx_disk_heap_close(h);
    unlink(path.c_str());
  }
};

struct Raw {
  std::string path;
  int fd;
  Raw() {
    path = "/var/tmp/hx_disk_heap_bench_raw_" + std::to_string(getpid());
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
  }
  ~Raw() {
    close(fd);
    unlink(path.c_str());
  }
};

void BM_Store1MiB(benchmark::State& state) {
  Heap heap;
  std::vector<u8> b = bytes_of(1 << 20);
  for (auto _ : state) {
    u64 a = 0;
    ok(hx_disk_heap_store(heap.h, b.data(), static_cast<u32>(b.size()), 0, &a));
    state.PauseTiming();
    ok(hx_disk_heap_delete(heap.h, a));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * b.size()));
}
BENCHMARK(BM_Store1MiB)->Unit(benchmark::kMillisecond);

void BM_RawWrite1MiB(benchmark::State& state) {
  Raw raw;
  std::vector<u8> b = bytes_of(1 << 20);
  u8 digest[16];
  for (auto _ : state) {
    sf_md5_buffer(b.data(), b.size(), digest);
    if (pwrite(raw.fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) std::abort();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * b.size()));
}
BENCHMARK(BM_RawWrite1MiB)->Unit(benchmark::kMillisecond);

void BM_Read1MiB(benchmark::State& state) {
  Heap heap;
  std::vector<u8> b = bytes_of(1 << 20);
  u64 a = 0;
  ok(hx_disk_heap_store(heap.h, b.data(), static_cast<u32>(b.size()), 0, &a));
  std::vector<u8> got;
  for (auto _ : state) {
    ok(hx_disk_heap_read(heap.h, a, &got, nullptr));
    benchmark::DoNotOptimize(got.data());
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * b.size()));
}
BENCHMARK(BM_Read1MiB)->Unit(benchmark::kMillisecond);

void BM_RawRead1MiB(benchmark::State& state) {
  Raw raw;
  std::vector<u8> b = bytes_of(1 << 20);
  if (pwrite(raw.fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) std::abort();
  u8 digest[16];
  for (auto _ : state) {
    std::vector<u8> got(b.size());
    if (pread(raw.fd, got.data(), got.size(), 0) != static_cast<ssize_t>(got.size())) std::abort();
    sf_md5_buffer(got.data(), got.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * b.size()));
}
BENCHMARK(BM_RawRead1MiB)->Unit(benchmark::kMillisecond);

// Small stores: arg 0 the length, arg 1 an fdatasync every 64 stores (1).
void BM_StoreSmall(benchmark::State& state) {
  Heap heap;
  std::vector<u8> b = bytes_of(static_cast<u64>(state.range(0)));
  const bool sync = state.range(1) != 0;
  const dh_stats* s = hx_disk_heap_stats(heap.h);
  u64 written0 = hx_disk_heap_counter(s, DHC_WRITE_BYTES);
  u64 n = 0;
  for (auto _ : state) {
    u64 a = 0;
    ok(hx_disk_heap_store(heap.h, b.data(), static_cast<u32>(b.size()), 0, &a));
    if (sync && ++n % 64 == 0) ok(hx_disk_heap_flush(heap.h, false));
  }
  u64 stored = state.iterations() * b.size();
  state.SetBytesProcessed(static_cast<i64>(stored));
  state.counters["written_per_stored"] =
      static_cast<double>(hx_disk_heap_counter(s, DHC_WRITE_BYTES) - written0) / stored;
}
BENCHMARK(BM_StoreSmall)->Args({4096, 0})->Args({200, 0})->Args({4096, 1})->Args({200, 1});

void BM_RawWriteSmall(benchmark::State& state) {
  Raw raw;
  std::vector<u8> b = bytes_of(static_cast<u64>(state.range(0)));
  const bool sync = state.range(1) != 0;
  u8 digest[16];
  u64 off = 0, n = 0;
  for (auto _ : state) {
    sf_md5_buffer(b.data(), b.size(), digest);
    if (pwrite(raw.fd, b.data(), b.size(), static_cast<off_t>(off)) !=
        static_cast<ssize_t>(b.size()))
      std::abort();
    off += b.size();
    if (sync && ++n % 64 == 0 && fdatasync(raw.fd) != 0) std::abort();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * b.size()));
}
BENCHMARK(BM_RawWriteSmall)->Args({4096, 0})->Args({200, 0})->Args({4096, 1})->Args({200, 1});

void BM_PickFullList(benchmark::State& state) {
  dh_free_list list;
  list.blocks = 100;
  list.capacity = hx_disk_heap_free_list_capacity(kBlock, 100);
  u64 a = 124;
  for (u32 i = 0; i + 1 < list.capacity; ++i) {
    list.entries.push_back({a, 1 + i % 7});
    a += u64{kBlock} * 20;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(hx_disk_heap_free_list_pick(list, 50, false));
  }
  state.counters["entries"] = static_cast<double>(list.entries.size());
}
BENCHMARK(BM_PickFullList);

void BM_RepairScan(benchmark::State& state) {
  Heap heap;
  u64 stored = 0;
  for (u32 i = 0; stored < (u64{64} << 20); ++i) {
    std::vector<u8> b = bytes_of(1024 + (i * 7919u) % (63 * 1024));
    u64 a = 0;
    ok(hx_disk_heap_store(heap.h, b.data(), static_cast<u32>(b.size()), 0, &a));
    stored += b.size();
  }
  ok(hx_disk_heap_flush(heap.h, true));
  const u32 threads = static_cast<u32>(state.range(0));
  u64 size = 0;
  for (auto _ : state) {
    disk_heap_repair* r = hx_disk_heap_repair_create(heap.h, nullptr, nullptr, nullptr, nullptr);
    ok(hx_disk_heap_repair_start(r, false, nullptr));
    size = hx_disk_heap_get_file_size(heap.h);
    auto stepper = [r] {
      bool busy = false;
      while (!hx_disk_heap_repair_step(r, 256, nullptr, &busy)) {
        if (busy) std::this_thread::yield();
      }
    };
    std::vector<std::thread> pool;
    for (u32 t = 1; t < threads; ++t) pool.emplace_back(stepper);
    stepper();
    for (auto& t : pool) t.join();
    ok(hx_disk_heap_repair_finish(r, nullptr));
    hx_disk_heap_repair_destroy(r);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * size));
  state.counters["heap_MiB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_RepairScan)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
