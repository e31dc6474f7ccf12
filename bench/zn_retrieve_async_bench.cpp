// The retrieve stream's asynchronous requests against its own synchronous
// reads: one BLOB of seeded random bytes (64 MiB; ZN_RETRIEVE_ASYNC_BENCH_MIB
// sets it) stored in a local pool of the rig (clusters a fake in memory,
// CompressionFunction None), then read whole, in interleaved rounds, two
// ways over the same stream and the same 1 MiB ranges in the same order:
//   sync   zn_retrieve_stream_read_at into one 1 MiB buffer (the peer)
//   async  1 MiB requests through zn_retrieve_stream_issue_request and
//          zn_retrieve_stream_next_request, RetrieveStreamRequestLimit (8)
//          outstanding (ZN_RETRIEVE_ASYNC_BENCH_WINDOW: fewer), each buffer
//          issued again as soon as it comes back: the stream's request
//          thread does the reading
// The median MB/s of each (MB = 10^6) and their ratio are printed with the
// load average before and after (the machine may be shared). Target: async
// >= 90% of sync; the ratio is set as a counter (1.0 meaning met).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/local_stream_pool.h"
#include "bench/support/rounds.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/store/zn_retrieve_stream.h"
#include "zarnel/store/zn_retrieve_stream_request.h"
#include "zarnel/store/zn_stream_buffer.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr u64 kMiB = 1 << 20;
constexpr u64 kRequest = kMiB;  // bytes per request and per synchronous read
constexpr i64 kLimit = 8;       // RetrieveStreamRequestLimit
constexpr int kRounds = 7;

// Requests kept outstanding: ZN_RETRIEVE_ASYNC_BENCH_WINDOW, at most the
// limit, which is the default.
i64 window() {
  const char* v = std::getenv("ZN_RETRIEVE_ASYNC_BENCH_WINDOW");
  const i64 n = v != nullptr ? std::strtoll(v, nullptr, 10) : 0;
  return n > 0 ? std::min(n, kLimit) : kLimit;
}

u64 blob_bytes() {
  const char* v = std::getenv("ZN_RETRIEVE_ASYNC_BENCH_MIB");
  const u64 mib = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
  return (mib != 0 ? mib : 64) * kMiB;
}

using bench_local_pool::error_text;

// A local pool of the rig with its clusters in memory, one session on it.
class Pool : public bench_local_pool::LocalStreamPool {
 public:
  Pool()
      : LocalStreamPool(
            "/var/tmp/zn_retrieve_async_bench_XXXXXX",
            [](zn_settings* s) {
              zn_settings_set_integer(s, ZN_SETTING_BLOBStoresFullHash, 1);
              zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, COMPRESS_NONE);
              zn_settings_set_integer(s, ZN_SETTING_RetrieveStreamRequestLimit, kLimit);
            },
            false) {}
};

// The whole BLOB by read_at, 1 MiB at a time; bytes read.
u64 read_sync(zn_retrieve_stream* s, u64 length, u8* buffer, std::string* error) {
  u64 total = 0;
  for (u64 at = 0; at < length; at += kRequest) {
    u64 got = 0;
    if (u64 es = zn_retrieve_stream_read_at(s, nullptr, buffer, kRequest, at, &got)) {
      *error = "read_at: " + error_text(es);
      return total;
    }
    total += got;
  }
  return total;
}

// The same ranges as requests, a window of them outstanding; bytes read.
u64 read_async(zn_retrieve_stream* s, u64 length, std::vector<zn_retrieve_stream_request*>& pool,
               std::string* error) {
  u64 next_offset = 0;
  u64 total = 0;
  i64 outstanding = 0;
  auto issue = [&](zn_retrieve_stream_request* r) {
    zn_retrieve_stream_request_set_offset(r, next_offset);
    next_offset += kRequest;
    if (u64 es = zn_retrieve_stream_issue_request(s, &r, 1)) {
      *error = "issue: " + error_text(es);
      return false;
    }
    outstanding++;
    return true;
  };
  for (zn_retrieve_stream_request* r : pool) {
    if (next_offset >= length) break;
    if (!issue(r)) return total;
  }
  while (outstanding > 0) {
    zn_retrieve_stream_request* r = nullptr;
    if (u64 es = zn_retrieve_stream_next_request(s, -1, &r)) {
      *error = "next: " + error_text(es);
      return total;
    }
    outstanding--;
    if (u64 es = zn_retrieve_stream_request_get_error(r)) {
      *error = "request: " + error_text(es);
      return total;
    }
    total += zn_retrieve_stream_request_get_bytes(r);
    if (next_offset < length && !issue(r)) return total;
  }
  return total;
}

void run(benchmark::State& state) {
  const std::string load_before = load_average();
  const u64 length = blob_bytes();
  Pool pool;
  if (!pool.error().empty()) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  const std::vector<u8> data = zn_local_stream_testing::random_bytes(length, 42);
  std::vector<u8> tag(pool.tag_width());
  zn::store_stream_port* w = nullptr;
  std::string error = error_text(pool.port()->create_store_stream({}, nullptr, &w));
  if (error.empty()) {
    for (u64 at = 0; at < length && error.empty(); at += kMiB)
      error = error_text(w->write(data.data() + at, std::min(kMiB, length - at)));
    if (error.empty()) error = error_text(w->finish(tag.data()));
    w->destroy();
  }
  zn_retrieve_stream* s = nullptr;
  if (error.empty())
    error = error_text(zn_retrieve_stream_create(pool.port(), nullptr, tag.data(), tag.size(),
                                                 ZN_RETRIEVE_STREAM_DIRECT, nullptr, &s));
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }

  std::vector<u8> buffer(kRequest);
  std::vector<zn_retrieve_stream_request*> requests;
  const i64 outstanding = window();
  for (i64 i = 0; i < outstanding; i++) {
    zn_stream_buffer* b = nullptr;
    error = error_text(
        zn_stream_buffer_allocate(s, nullptr, ZN_STREAM_BUFFER_PLAIN, kRequest, 0, 0, nullptr, &b));
    if (!error.empty()) break;
    zn_retrieve_stream_request* r = zn_retrieve_stream_request_create();
    zn_retrieve_stream_request_set_buffer(r, b);
    zn_retrieve_stream_request_set_length(r, kRequest);
    requests.push_back(r);
  }

  std::vector<double> sync_rates, async_rates;
  for (int round = 0; round < kRounds && error.empty(); round++) {
    // Alternating which goes first, so neither always finds the caches
    // the other warmed.
    for (int side = 0; side < 2 && error.empty(); side++) {
      const bool async = (side + round) % 2 == 1;
      const auto t0 = Clock::now();
      const u64 got = async ? read_async(s, length, requests, &error)
                            : read_sync(s, length, buffer.data(), &error);
      const double seconds = seconds_since(t0);
      if (error.empty() && got != length) error = "short read";
      (async ? async_rates : sync_rates).push_back(static_cast<double>(length) / seconds / 1e6);
    }
  }

  for (zn_retrieve_stream_request* r : requests) {
    zn_stream_buffer_release(s, zn_retrieve_stream_request_get_buffer(r));
    zn_retrieve_stream_request_destroy(r);
  }
  error_text(zn_retrieve_stream_destroy(s));
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double sync = median(sync_rates);
  const double async = median(async_rates);
  printf(
      "\n%.0f MiB BLOB, %d interleaved rounds, 1 MiB requests, %ld outstanding; load average "
      "before: %s, after: %s\n",
      static_cast<double>(length) / kMiB, kRounds, static_cast<long>(outstanding),
      load_before.c_str(), load_average().c_str());
  printf("%-40s %10s\n", "case (median)", "MB/s");
  printf("%-40s %10.0f\n", "sync read_at (peer)", sync);
  printf("%-40s %10.0f\n", "async issue + next", async);
  printf("%-40s %10.2f %s\n", "async / sync (target >= 0.90)", async / sync,
         async >= 0.9 * sync ? "met" : "NOT MET");
  state.counters["sync_MBps"] = sync;
  state.counters["async_MBps"] = async;
  state.counters["async_vs_sync_target"] = async / (0.9 * sync);
}

void BM_RetrieveAsync(benchmark::State& state) {
  if (!hxlib_is_initialised() && !hxlib_initialise()) {
    state.SkipWithError("Halvex failed to initialise");
    return;
  }
  for (auto _ : state) run(state);
}

BENCHMARK(BM_RetrieveAsync)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
