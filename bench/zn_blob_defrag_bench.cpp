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
//                phase timed on its own (where a miss is named), and the
//                run's process CPU over its wall time ("cores": how many
//                cores the workers got on a shared machine).
// BLOBs/s are BLOBs of the sub-tree per second; MB/s are bytes of the
// sub-tree's files (as the plain copy moves them, MB = 10^6) per second, so
// "x copy" is the ratio of the two times. Rounds are interleaved (every
// subject once per round) and the figures are medians, printed with the
// load average before and after. Target: defrag 4 at least 0.25x the plain
// copy.
//
// The repair rate (BM_RepairSubTree) runs over the same population: a
// fresh copy loses its index (both files deleted), opens as corrupt (331)
// and the repair rebuilds it from the heap: start, batches of
// BLOBTreeRepairBatchBlocks (default) on T = 1 or 4 threads, finish (the
// rebuilt index installed and synced). Heap blocks/s are the data heap's
// blocks (its file size over BLOBIndexDataBlockSize_) per second of the
// whole repair, BLOBs/s the BLOBs back in the index per second; the
// plain copy of the same files, in the same rounds, is the peer.
//
// The data directory is ZN_BLOB_DEFRAG_BENCH_DIR, else
// zn_blob_defrag_data/ beside the program in the build tree; its file
// system is printed (a tmpfs there measures memory, not a disk).
// ZN_BLOB_DEFRAG_BENCH_ROUNDS sets the rounds (default 3).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/blob_population.h"
#include "bench/support/rounds.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_defrag.h"
#include "zarnel/blob/zn_blob_repair.h"
#include "zarnel/blob/zn_blob_space.h"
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

// The directory comes from the environment: file calls, never a shell.
bool remove_tree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !ec;
}

// The kept population under the data directory, made on the first run;
// false (the state told why) when it cannot be.
bool population_of(benchmark::State& state, const Shape& shape, std::string* root,
                   std::string* population, Summary* summary) {
  *root = data_directory();
  std::error_code ec;
  std::filesystem::create_directories(*root, ec);
  if (ec) {
    state.SkipWithError("cannot make the data directory");
    return false;
  }
  file_initialise();
  if (!blob_population::make_population(*root, shape, population, summary)) {
    state.SkipWithError("the population failed");
    return false;
  }
  return true;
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
  u64 workers;  // defrag: BlobTreeDefragThreadCount; repair: batch threads; 0 for the copy
  std::vector<double> total;                 // seconds a sample
  std::vector<double> prepare, run, finish;  // defrag only: the phases
  std::vector<double> cores;                 // defrag only: process CPU over wall in the run
};

// A fresh copy of the population in `work`, timed: one sample of the peer.
bool plain_copy(const std::string& population, const std::string& work, Subject* copy) {
  if (!remove_tree(work)) return false;
  u64 copied = 0;
  const auto t0 = Clock::now();
  const bool ok = blob_population::copy_tree(population, work, &copied);
  copy->total.push_back(seconds_since(t0));
  return ok;
}

// Defragments the sub-tree below `blob_dir` with `workers` threads, each
// phase timed; the BLOB count must come out as it went in.
bool defragment(const std::string& blob_dir, u64 workers, u64 blobs, Subject* subject) {
  zn_settings* settings = blob_population::population_settings();
  zn_settings_set_integer(settings, ZN_SETTING_BlobTreeDefragThreadCount, workers);
  zn_blob_space* space = zn_blob_space_create(64, blob_population::kTagWidth, nullptr);
  zn_blob_bplus_tree* tree = nullptr;
  bool ok = blob_population::succeeded(
      zn_blob_bplus_tree_create(&tree, nullptr, blob_population::kPopulationSubTree,
                                blob_dir.c_str(), settings, nullptr, nullptr, space, 0,
                                blob_population::never_corrupt, settings),
      "create the sub-tree object");
  if (ok) ok = blob_population::succeeded(zn_blob_bplus_tree_open(tree, nullptr), "open");
  if (ok) {
    log_object* log = log_create(nullptr, nullptr, nullptr);  // writes nowhere
    const auto t0 = Clock::now();
    u64 es = zn_blob_bplus_tree_defrag_prepare(tree, log);
    const auto t1 = Clock::now();
    auto t2 = t1;
    double cpu = 0;
    if (es == 0) {
      cpu = bench_rounds::process_cpu_seconds();
      es = zn_blob_bplus_tree_defrag_run(tree, log);
      t2 = Clock::now();
      cpu = bench_rounds::process_cpu_seconds() - cpu;
      es = zn_blob_bplus_tree_defrag_finish(tree, es, log);
    }
    const auto t3 = Clock::now();
    log_destroy(log);
    ok = blob_population::succeeded(es, "defragment");
    using Seconds = std::chrono::duration<double>;
    subject->prepare.push_back(Seconds(t1 - t0).count());
    subject->run.push_back(Seconds(t2 - t1).count());
    subject->finish.push_back(Seconds(t3 - t2).count());
    subject->cores.push_back(t2 > t1 ? cpu / Seconds(t2 - t1).count() : 0);
    subject->total.push_back(Seconds(t3 - t0).count());
    if (ok && zn_blob_bplus_tree_get_blob_count(tree, nullptr) != blobs) {
      fprintf(stderr, "defragmented sub-tree lost BLOBs\n");
      ok = false;
    }
  }
  if (tree != nullptr) zn_blob_bplus_tree_close(tree, nullptr);
  zn_blob_space_destroy(space);
  zn_settings_destroy(settings);
  return ok;
}

void run_rounds(benchmark::State& state) {
  Shape shape;
  shape.blobs = environment_number("ZN_BLOB_DEFRAG_BENCH_BLOBS", 20000);
  const int rounds = static_cast<int>(environment_number("ZN_BLOB_DEFRAG_BENCH_ROUNDS", 3));
  std::string root, population;
  Summary summary;
  const auto t0 = Clock::now();
  if (!population_of(state, shape, &root, &population, &summary)) return;
  printf(
      "population: %llu BLOBs, %llu records, %.1f MB of strand data in %s (%s), ready in %.1f s\n",
      static_cast<unsigned long long>(summary.blobs),
      static_cast<unsigned long long>(summary.records), summary.data_bytes / 1e6,
      population.c_str(), blob_population::file_system_of(population).c_str(), seconds_since(t0));
  const std::string work = root + "/work";
  const u64 file_bytes = tree_bytes(population);

  std::vector<Subject> subjects = {
      {"plain copy", 0, {}, {}, {}, {}, {}},
      {"defrag 1", 1, {}, {}, {}, {}, {}},
      {"defrag 2", 2, {}, {}, {}, {}, {}},
      {"defrag 4", 4, {}, {}, {}, {}, {}},
  };
  bool ok = file_bytes != 0;
  const std::string load_before = load_average();
  for (int round = 0; round < rounds && ok; round++)
    for (size_t s = 1; s < subjects.size() && ok; s++)
      ok = plain_copy(population, work, &subjects[0]) &&
           defragment(work + "/", subjects[s].workers, summary.blobs, &subjects[s]);
  if (!ok) state.SkipWithError("a copy or a defragmentation failed");
  remove_tree(work);

  printf("\nload average before: %s, after: %s; %u hardware threads; %d rounds, medians\n",
         load_before.c_str(), load_average().c_str(), std::thread::hardware_concurrency(), rounds);
  printf("sub-tree files %.1f MB\n", file_bytes / 1e6);
  printf("%-12s %9s %9s %9s %7s %9s %9s %9s %6s\n", "subject", "s", "BLOBs/s", "MB/s", "x copy",
         "prepare", "run", "finish", "cores");
  const double copy = median(subjects[0].total);
  for (const Subject& s : subjects) {
    const double t = median(s.total);
    printf("%-12s %9.3f %9.0f %9.1f %7.2f", s.name.c_str(), t, t > 0 ? summary.blobs / t : 0,
           t > 0 ? file_bytes / 1e6 / t : 0, t > 0 ? copy / t : 0);
    if (s.workers != 0)
      printf(" %9.3f %9.3f %9.3f %6.2f", median(s.prepare), median(s.run), median(s.finish),
             median(s.cores));
    printf("\n");
    std::string key = s.name;
    for (char& ch : key)
      if (ch == ' ') ch = '_';
    state.counters[key + "_s"] = t;
    if (s.workers != 0) state.counters[key + "_x_copy"] = t > 0 ? copy / t : 0;
  }
}

// One pass: the rounds are timed inside.
void BM_DefragSubTree(benchmark::State& state) {
  for (auto _ : state) run_rounds(state);
}

BENCHMARK(BM_DefragSubTree)->Iterations(1)->Unit(benchmark::kSecond);

// ------------------------------------------------------------ repair

void count_corruption(void* context, u32, log_object*) {
  static_cast<std::atomic<u32>*>(context)->fetch_add(1);
}

// One repair of the sub-tree below `blob_dir` (index already deleted) on
// `threads` batch threads; false when anything failed. *seconds: the
// repair from start to finish; *blobs: the BLOBs in the rebuilt index.
bool repair_once(const std::string& blob_dir, zn_settings* settings, u32 threads, double* seconds,
                 u64* blobs) {
  std::atomic<u32> corruptions{0};
  zn_blob_bplus_tree* tree = nullptr;
  if (!blob_population::succeeded(
          zn_blob_bplus_tree_create(&tree, nullptr, blob_population::kPopulationSubTree,
                                    blob_dir.c_str(), settings, nullptr, nullptr, nullptr, 0,
                                    count_corruption, &corruptions),
          "create the sub-tree object"))
    return false;
  u64 es = zn_blob_bplus_tree_open(tree, nullptr);
  if (es) es_free(es);
  bool ok = zn_blob_bplus_tree_is_corrupt(tree);
  if (!ok) fprintf(stderr, "the sub-tree without its index opened without a corruption code\n");
  const auto t0 = Clock::now();
  struct zn_blob_bplus_tree_repair* r = zn_blob_bplus_tree_repair_create(tree);
  if (ok) ok = blob_population::succeeded(zn_blob_bplus_tree_repair(r, nullptr), "repair start");
  if (ok) {
    // Each thread runs batches until one answers that no work is left;
    // a thread told to wait gives way and asks again.
    auto batches = [r] {
      for (;;) {
        bool wait = false;
        if (zn_blob_bplus_tree_repair_batch(r, nullptr, &wait)) return;
        if (wait) std::this_thread::yield();
      }
    };
    std::vector<std::thread> pool;
    for (u32 t = 1; t < threads; t++) pool.emplace_back(batches);
    batches();
    for (std::thread& t : pool) t.join();
    ok = blob_population::succeeded(zn_blob_bplus_tree_repair_finish(r, nullptr), "repair finish");
  }
  zn_blob_bplus_tree_repair_destroy(r);
  *seconds = seconds_since(t0);
  *blobs = ok ? zn_blob_bplus_tree_get_blob_count(tree, nullptr) : 0;
  zn_blob_bplus_tree_close(tree, nullptr);
  return ok;
}

void run_repair_rounds(benchmark::State& state) {
  Shape shape;
  shape.blobs = environment_number("ZN_BLOB_DEFRAG_BENCH_BLOBS", 20000);
  const int rounds = static_cast<int>(environment_number("ZN_BLOB_DEFRAG_BENCH_ROUNDS", 3));
  std::string root, population;
  Summary summary;
  if (!population_of(state, shape, &root, &population, &summary)) return;
  zn_settings* settings = blob_population::population_settings();
  const u64 block =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_BLOBIndexDataBlockSize_));
  char name[16];
  snprintf(name, sizeof name, "%08X/", blob_population::kPopulationSubTree);
  const std::string work = root + "/repair_work";
  const std::string sub_tree = work + "/" + name;
  const u64 heap_bytes = std::filesystem::file_size(population + name + "blob_data.dat");
  const u64 heap_blocks = block != 0 ? heap_bytes / block : 0;

  std::vector<Subject> subjects = {
      {"plain copy", 0, {}, {}, {}, {}, {}},
      {"repair 1", 1, {}, {}, {}, {}, {}},
      {"repair 4", 4, {}, {}, {}, {}, {}},
  };
  u64 recovered = 0;
  bool ok = heap_blocks != 0;
  const std::string load_before = load_average();
  for (int round = 0; round < rounds && ok; round++) {
    remove_tree(work);
    u64 copied = 0;
    const auto c0 = Clock::now();
    ok = blob_population::copy_tree(population, work, &copied);
    subjects[0].total.push_back(seconds_since(c0));
    for (u32 threads : {1u, 4u}) {
      if (!ok) break;
      remove_tree(work);
      ok = blob_population::copy_tree(population, work, &copied) &&
           unlink((sub_tree + "blob_index.dat").c_str()) == 0 &&
           unlink((sub_tree + "blob_index_journal.dat").c_str()) == 0;
      double t = 0;
      if (ok) ok = repair_once(work + "/", settings, threads, &t, &recovered);
      if (ok && recovered != summary.blobs) {
        fprintf(stderr, "the repair brought back %llu BLOBs of %llu\n",
                static_cast<unsigned long long>(recovered),
                static_cast<unsigned long long>(summary.blobs));
        ok = false;
      }
      subjects[threads == 1 ? 1 : 2].total.push_back(t);
    }
  }
  remove_tree(work);
  zn_settings_destroy(settings);
  if (!ok) {
    state.SkipWithError("a copy or a repair failed");
    return;
  }

  printf("\nrepair of the sub-tree with its index deleted (%s)\n",
         blob_population::file_system_of(population).c_str());
  printf("load average before: %s, after: %s; %u hardware threads; %d rounds, medians\n",
         load_before.c_str(), load_average().c_str(), std::thread::hardware_concurrency(), rounds);
  printf("data heap %.1f MB, %llu blocks of %llu bytes; %llu BLOBs\n", heap_bytes / 1e6,
         static_cast<unsigned long long>(heap_blocks), static_cast<unsigned long long>(block),
         static_cast<unsigned long long>(summary.blobs));
  printf("%-12s %10s %12s %10s %10s %8s\n", "subject", "s", "blocks/s", "BLOBs/s", "MB/s",
         "x copy");
  const double copy = median(subjects[0].total);
  for (const Subject& s : subjects) {
    const double t = median(s.total);
    printf("%-12s %10.3f %12.0f %10.0f %10.1f %8.2f\n", s.name.c_str(), t,
           t > 0 ? heap_blocks / t : 0, t > 0 ? summary.blobs / t : 0,
           t > 0 ? heap_bytes / 1e6 / t : 0, t > 0 ? copy / t : 0);
    std::string key = s.name;
    for (char& ch : key)
      if (ch == ' ') ch = '_';
    state.counters[key + "_s"] = t;
  }
}

// One pass: the rounds are timed inside.
void BM_RepairSubTree(benchmark::State& state) {
  for (auto _ : state) run_repair_rounds(state);
}

BENCHMARK(BM_RepairSubTree)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
