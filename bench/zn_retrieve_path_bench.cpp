// The local store's retrieve path over the fake cluster store (real
// clusters in memory: LZJB-compressed 16 KiB blocklets of text, each
// checked by its hash on read), each subject beside the plain loop in the
// caller that does the same work on one thread:
//   queue T       zn_retrieve_queue_add + _wait of batches of 1024 jobs
//                 over 64 clusters (16 blocklets each), the queue's
//                 threads running zn_retrieve_blocklets_fetch per cluster,
//                 with RetrieveQueueThreadCount T = 1, 2, 4
//   fetch loop    the same batches sorted and fetched run by run by
//                 zn_retrieve_blocklets_fetch in the caller (the peer)
//   add+wait T    the queue's own cost: the same batches through a queue
//                 whose fetch does nothing, per batch
//   extractor N   zn_blocklet_extractor_get_data of 256 such blocklets out
//                 of one cluster body in memory, thread_count N = 0, 2, 4
//   extract loop  zn_cluster_header_get_blocklets_data of the same 256 in
//                 the caller (the peer)
// Bytes per second are plain blocklet bytes delivered (MB = 10^6).
// Rounds are interleaved (every subject once per round, after a warm-up
// round) and the figures are medians, printed with the load average before
// and after: a loaded machine moves them. Target on at least 4 cores: the
// queue with 4 threads at least 2.5 times the fetch loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rounds.h"
#include "halvex/containers/hx_kvparam.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_blocklet_extractor.h"
#include "zarnel/store/zn_retrieve_blocklet.h"
#include "zarnel/store/zn_retrieve_blocklets.h"
#include "zarnel/store/zn_retrieve_queue.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;
using zn_cluster_testing::Bytes;

constexpr u32 kBlocklet = 16384;
constexpr u32 kClusters = 64;
constexpr u32 kPerCluster = 16;
constexpr u32 kBatch = kClusters * kPerCluster;  // 1024 jobs
constexpr u32 kBatchesPerRound = 4;
constexpr u32 kExtractBlocklets = 256;
constexpr u32 kExtractsPerRound = 16;
constexpr int kRounds = 5;
constexpr hx_compress_set kPlain = ~hx_compress_set{0};

// The default profile (8 MiB bodies, 32 KiB blocklets at most) with LZJB.
struct Pool {
  zn_settings* settings = zn_settings_create();
  zn_states* states = zn_states_create();
  zn_statistics* statistics = zn_statistics_create();
  zn_zarnel record;
  Pool() {
    zn_settings_set_defaults(settings);
    zn_settings_set_integer(settings, ZN_SETTING_CompressionFunction, COMPRESS_LZ_JB);
    record.settings = settings;
    record.statistics = statistics;
    record.states = states;
  }
  ~Pool() {
    zn_statistics_destroy(statistics);
    zn_states_destroy(states);
    zn_settings_destroy(settings);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
};

zn_cluster_view* view() { return reinterpret_cast<zn_cluster_view*>(0x1000); }

// A batch: one job per stored blocklet into its own 16 KiB of `out`.
struct Batch {
  std::vector<zn_cluster_store_testing::StoredBlocklet> stored;
  std::vector<zn_retrieve_job> jobs;
  std::vector<u8> out;
  void reset() {
    jobs.resize(stored.size());
    for (u64 i = 0; i < stored.size(); i++)
      zn_retrieve_job_init(&jobs[i], nullptr, out.data() + i * kBlocklet, stored[i].key,
                           stored[i].cluster, 0, kBlocklet, nullptr);
  }
  bool delivered() const {
    for (u64 i = 0; i < stored.size(); i++)
      if (std::memcmp(out.data() + i * kBlocklet, stored[i].data.data(), kBlocklet) != 0)
        return false;
    return true;
  }
};

// Wall and process CPU seconds spent in a subject: their ratio shows how
// many cores its threads actually got on a shared machine.
struct Span {
  double wall = 0;
  double cpu = 0;
};
class Timing {
 public:
  explicit Timing(Span* span)
      : span_(span),
        wall_(std::chrono::steady_clock::now()),
        cpu_(bench_rounds::process_cpu_seconds()) {}
  ~Timing() {
    span_->wall += seconds_since(wall_);
    span_->cpu += bench_rounds::process_cpu_seconds() - cpu_;
  }
  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;

 private:
  Span* span_;
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

struct FetchArg {
  zn_zarnel* pool;
};

u64 real_fetch(void* arg, zn_session_handle*, u32 cluster, hx_compress_set set,
               zn_cluster_context* context, zn_retrieve_job* jobs, u64 count, log_object* log) {
  return zn_retrieve_blocklets_fetch(static_cast<FetchArg*>(arg)->pool, cluster, set, context,
                                     view(), jobs, count, log);
}

u64 no_fetch(void*, zn_session_handle*, u32, hx_compress_set, zn_cluster_context*, zn_retrieve_job*,
             u64, log_object*) {
  return 0;
}

// Seconds for one batch through a queue; false on an error.
bool through_queue(zn_retrieve_queue* q, Batch& b, Span* span) {
  b.reset();
  u64 es = 0;
  {
    Timing timing(span);
    const u64 job = zn_retrieve_queue_add(q, nullptr, kPlain, b.jobs.data(), b.jobs.size());
    es = zn_retrieve_queue_wait(q, job);
  }
  if (es != 0) es_free(es);
  return es == 0;
}

// The peer: the same batch sorted and fetched cluster by cluster here.
bool in_a_loop(zn_zarnel* pool, zn_cluster_context* context, log_object* log, Batch& b,
               Span* span) {
  b.reset();
  u64 es = 0;
  {
    Timing timing(span);
    zn_retrieve_job_sort(b.jobs.data(), b.jobs.size());
    for (u64 at = 0; at < b.jobs.size() && es == 0;) {
      const u64 run = zn_retrieve_job_run_length(b.jobs.data(), b.jobs.size(), at);
      es = zn_retrieve_blocklets_fetch(pool, b.jobs[at].cluster, kPlain, context, view(),
                                       &b.jobs[at], run, log);
      at += run;
    }
  }
  if (es != 0) es_free(es);
  return es == 0;
}

struct Subject {
  std::string name;
  std::vector<double> mbs;    // per round
  std::vector<double> us;     // per batch or request, per round
  std::vector<double> cores;  // process CPU over wall, per round
};

void set_extractor_threads(const std::string& file, u64 n) {
  FILE* f = std::fopen(file.c_str(), "wb");
  std::fprintf(f, "[blocklet_extractor]\nthread_count = %lu\n", n);
  std::fclose(f);
  hx::kvparam::load_file(file.c_str());
}

void run(benchmark::State& state) {
  Pool pool;
  zn_cluster_store_testing::FakeClusterStore store(pool.settings, pool.states, pool.statistics);
  zn_cluster_store_testing::Registered on(&store);
  log_object* log = log_create(nullptr, nullptr, nullptr);

  Batch batch;
  for (u32 c = 0; c < kClusters; c++) {
    const u32 cluster = store.add_cluster();
    for (u32 i = 0; i < kPerCluster; i++)
      batch.stored.push_back(
          store.add_blocklet(cluster, zn_cluster_testing::text_data(kBlocklet, c * 100 + i)));
  }
  batch.out.assign(u64{kBatch} * kBlocklet, 0);

  FetchArg arg{&pool.record};
  const u32 threads[] = {1, 2, 4};
  zn_retrieve_queue* queues[3] = {};
  zn_retrieve_queue* empty_queues[3] = {};
  for (int i = 0; i < 3; i++) {
    zn_settings_set_integer(pool.settings, ZN_SETTING_RetrieveQueueThreadCount, threads[i]);
    u64 es = zn_retrieve_queue_create_with_fetch(pool.settings, log, real_fetch, &arg, &queues[i]);
    if (es == 0)
      es = zn_retrieve_queue_create_with_fetch(pool.settings, log, no_fetch, nullptr,
                                               &empty_queues[i]);
    if (es != 0) {
      es_free(es);
      state.SkipWithError("a retrieve queue could not start");
      return;
    }
  }
  zn_cluster_context* context = zn_cluster_context_create(pool.settings);

  // One cluster of 256 blocklets for the extractor, its body in memory.
  zn_cluster* cluster = zn_cluster_create(kClusters + 1, true, pool.settings, pool.states);
  std::vector<Bytes> extract_data;
  for (u32 i = 0; i < kExtractBlocklets; i++) {
    extract_data.push_back(zn_cluster_testing::text_data(kBlocklet, 50000 + i));
    const Bytes hash = store.hash_of(extract_data.back());
    zn_cluster_add_blocklet(cluster, pool.statistics, ZN_CLUSTER_OWN_COMPRESSION,
                            extract_data.back().data(), kBlocklet, kBlocklet, hash.data(), 0, 1,
                            nullptr);
  }
  std::vector<u8> extract_out(u64{kExtractBlocklets} * kBlocklet);
  std::vector<zn_cluster_blocklet_request> requests(kExtractBlocklets);
  auto reset_requests = [&] {
    for (u32 i = 0; i < kExtractBlocklets; i++)
      requests[i] = {extract_out.data() + u64{i} * kBlocklet, kBlocklet, i, false, 0, 0};
  };
  const u8* body = zn_cluster_body_get_data(zn_cluster_get_body(cluster));
  const u64 body_length = zn_cluster_get_body_length(cluster);
  zn_cluster_header* header = zn_cluster_get_header(cluster);

  if (!hx::kvparam::is_initialised()) hx::kvparam::initialise();
  char dir[] = "/tmp/zn_retrieve_path_bench_XXXXXX";
  const std::string parameters = mkdtemp(dir) != nullptr ? std::string(dir) + "/extra.ini" : "";
  set_extractor_threads(parameters, 0);
  zn_blocklet_extractor* extractor = nullptr;
  zn_blocklet_extractor_create(&extractor, log, pool.settings);
  const u64 extractor_threads[] = {0, 2, 4};

  std::vector<Subject> subjects;
  for (const char* name :
       {"fetch loop", "queue 1", "queue 2", "queue 4", "add+wait 1", "add+wait 2", "add+wait 4",
        "extract loop", "extractor 0", "extractor 2", "extractor 4"})
    subjects.push_back(Subject{name, {}, {}, {}});
  const double batch_mb = double{kBatch} * kBlocklet * kBatchesPerRound / 1e6;
  const double extract_mb = double{kExtractBlocklets} * kBlocklet * kExtractsPerRound / 1e6;
  bool ok = true;
  const std::string load_before = load_average();
  for (int round = 0; round <= kRounds && ok; round++) {
    Span spans[11];
    for (u32 n = 0; n < kBatchesPerRound && ok; n++) {
      ok = in_a_loop(&pool.record, context, log, batch, &spans[0]) && batch.delivered();
      for (int i = 0; i < 3 && ok; i++)
        ok = through_queue(queues[i], batch, &spans[1 + i]) && batch.delivered();
      for (int i = 0; i < 3 && ok; i++) ok = through_queue(empty_queues[i], batch, &spans[4 + i]);
    }
    for (u32 n = 0; n < kExtractsPerRound && ok; n++) {
      reset_requests();
      u64 es = 0;
      {
        Timing timing(&spans[7]);
        es = zn_cluster_header_get_blocklets_data(header, log, kPlain, context, body, 0,
                                                  body_length, requests.data(), kExtractBlocklets);
      }
      ok = es == 0;
      if (es != 0) es_free(es);
    }
    for (int i = 0; i < 3 && ok; i++) {
      set_extractor_threads(parameters, extractor_threads[i]);
      for (u32 n = 0; n < kExtractsPerRound && ok; n++) {
        reset_requests();
        Timing timing(&spans[8 + i]);
        try {
          zn_blocklet_extractor_get_data(extractor, log, header, kPlain, context, body, 0,
                                         body_length, requests.data(), kExtractBlocklets, 0,
                                         kExtractBlocklets);
        } catch (const hx::ErrorStack&) {
          ok = false;
        }
      }
      for (u32 b = 0; b < kExtractBlocklets && ok; b++)
        ok = std::memcmp(extract_out.data() + u64{b} * kBlocklet, extract_data[b].data(),
                         kBlocklet) == 0;
    }
    if (round == 0) continue;  // warm-up
    for (int s = 0; s < 11; s++) {
      const bool extraction = s >= 7;
      const double mb = extraction ? extract_mb : batch_mb;
      const double units = extraction ? kExtractsPerRound : kBatchesPerRound;
      subjects[s].mbs.push_back(spans[s].wall > 0 ? mb / spans[s].wall : 0);
      subjects[s].us.push_back(spans[s].wall * 1e6 / units);
      subjects[s].cores.push_back(spans[s].wall > 0 ? spans[s].cpu / spans[s].wall : 0);
    }
  }
  if (!ok) state.SkipWithError("a fetch or an extraction failed, or delivered wrong bytes");

  printf("\nload average before: %s, after: %s; %u hardware threads; %d rounds, medians\n",
         load_before.c_str(), load_average().c_str(), std::thread::hardware_concurrency(), kRounds);
  printf("%-14s %10s %14s %10s %10s\n", "subject", "MB/s", "us per unit", "x peer", "cpu/wall");
  for (int s = 0; s < 11; s++) {
    const bool extraction = s >= 7;
    const bool overhead = s >= 4 && s <= 6;
    const double peer = median(subjects[extraction ? 7 : 0].mbs);
    const double mbs = median(subjects[s].mbs);
    if (overhead) {
      printf("%-14s %10s %14.1f %10s %10.2f\n", subjects[s].name.c_str(), "-",
             median(subjects[s].us), "-", median(subjects[s].cores));
    } else {
      printf("%-14s %10.0f %14.1f %10.2f %10.2f\n", subjects[s].name.c_str(), mbs,
             median(subjects[s].us), peer > 0 ? mbs / peer : 0, median(subjects[s].cores));
    }
    std::string key = subjects[s].name;
    for (char& ch : key)
      if (ch == ' ' || ch == '+') ch = '_';
    if (!overhead) state.counters[key + "_MBps"] = mbs;
    state.counters[key + "_us"] = median(subjects[s].us);
  }
  printf(
      "(units: a batch of %u jobs for the queue and the fetch loop, a request of %u "
      "blocklets for the extractor)\n",
      kBatch, kExtractBlocklets);

  zn_blocklet_extractor_destroy(extractor);
  hx::kvparam::finalise();
  if (!parameters.empty()) {
    std::remove(parameters.c_str());
    rmdir(dir);
  }
  zn_cluster_destroy(cluster);
  zn_cluster_context_destroy(context);
  for (int i = 0; i < 3; i++) {
    zn_retrieve_queue_destroy(queues[i]);
    zn_retrieve_queue_destroy(empty_queues[i]);
  }
  log_destroy(log);
}

// One pass: the rounds are timed inside.
void BM_RetrievePath(benchmark::State& state) {
  for (auto _ : state) run(state);
}

BENCHMARK(BM_RetrievePath)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
