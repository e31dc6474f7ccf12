// ZNP4 stores through the client store against vexa-sim (its in-memory
// engine, security method None) over loopback, 256 MiB per store in data
// writes of 1 MiB and of 16 MiB, on seeded random data (filter type 1) and
// on a ustar stream (filter type 3):
//   - New: a first store of data the engine has not seen (every blocklet
//     asked for and sent; each iteration re-keys the stream's contents
//     outside the timing, so it is new again);
//   - Again: a re-store of data the engine holds (hashes only);
// each against a simulator whose pools have CompressionFunction=None and
// one with the default (LZJB), with counters of the bytes the connection
// sent per store (sent_MB, sent_pct of the stream) and the blocklets asked
// for (blocklets_sent).
// Beside their peers in the same run: raw loopback TCP carrying 256 MiB in
// 1 MiB writes, and Flex5 + MD5 through the blocklets object in mode 0
// (batches of 64, the pools' default parser and hash) over the same
// streams in calls of the same sizes: the hashing rate.
// The write size matters because the client sends what a data write
// parsed as a menu of its own: at a 16 KiB mean blocklet a 1 MiB write
// makes a menu of about 64 blocklets and one round trip, a 16 MiB write a
// full menu of 1024.
// Targets, with compression off: Again at least 70% of the hashing rate;
// New at least 50% of min(hashing rate, loopback). LZJB alone runs near
// 0.5 GB/s on one thread, below the New target: its figure is reported
// beside.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/support/bench_streams.h"
#include "bench/support/bare_blocklets.h"
#include "bench/support/raw_loopback.h"
#include "bench/support/sim_remote.h"
#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_blocklets.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/znp4/zn_znp4_client.h"

namespace {

constexpr u64 kMiB = 1 << 20;
constexpr u64 kStream = 256 * kMiB;  // bytes per store

enum Kind : int { kRandom = 0, kTar = 1 };
enum Compression : int { kNone = 0, kLzjb = 1 };

const std::string& stream(int kind) {
  static const std::string random = bench_support::random_stream(kStream, 30);
  static const std::string tar = bench_support::tar_stream(kStream, 31);
  return kind == kRandom ? random : tar;
}
u8 filter_type(int kind) { return kind == kRandom ? 1 : 3; }

struct Library {
  Library() { started = mivo2_initialize("zn_znp4_store_bench", nullptr) == MIVO2_SUCCESS; }
  ~Library() {
    if (started) mivo2_finalize(nullptr);
  }
  bool started = false;
};

// The library, and one simulator per compression setting, for the whole
// program (members go in reverse: the library last).
struct Fixture {
  Library library;
  bench_support::SimRemote none{KORVANE_SIM_TOOL, {"--zn-setting", "CompressionFunction=None"}};
  bench_support::SimRemote lzjb{KORVANE_SIM_TOOL, {}};
  u64 keys[2][2] = {};  // re-keys used so far, by compression and kind
  bench_support::SimRemote& sim(int compression) { return compression == kNone ? none : lzjb; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// What one store did.
struct Outcome {
  bool ok = false;
  u64 wire = 0;       // bytes the connection sent
  u64 blocklets = 0;  // blocklets asked for
  u32 compression = 0;
};

Outcome znp4_store(bench_support::SimRemote& sim, const std::string& data, u8 filter, u64 write) {
  Outcome r;
  const zn_znp4_link link = zn_znp4_link_of(sim.client());
  const u64 before = zn_client_get_bytes_sent(sim.client());
  zn_znp4_client_stream* s = nullptr;
  if (!bench_support::succeeded(zn_znp4_client_store_open(&link, filter, 0, 0, 0, 0, nullptr,
                                                          ZN_ZNP4_CLIENT_BUFFER_SIZE, &s)))
    return r;
  r.ok = true;
  for (u64 at = 0; r.ok && at < data.size(); at += write) {
    r.ok = bench_support::succeeded(zn_znp4_client_store(
        s, data.data() + at, std::min(write, data.size() - at), ZN_ZNP4_WRITE_DATA));
  }
  r.ok = r.ok && bench_support::succeeded(zn_znp4_client_finish(s));
  r.blocklets = zn_znp4_client_get_sent(s).blocklets;
  r.compression = zn_znp4_client_get_blocklet_compression(s);
  zn_znp4_client_destroy(s);
  r.wire = zn_client_get_bytes_sent(sim.client()) - before;
  return r;
}

// What the timed stores sent, summed for report().
struct Totals {
  u64 wire = 0;
  u64 blocklets = 0;
  u32 compression = 0;  // the last store's blocklet compression
  // Adds one store; false (and the benchmark skipped) when it failed.
  bool add(benchmark::State& state, const Outcome& o) {
    if (!o.ok) {
      state.SkipWithError("store failed");
      return false;
    }
    wire += o.wire;
    blocklets += o.blocklets;
    compression = o.compression;
    return true;
  }
};

void report(benchmark::State& state, const Totals& totals) {
  const u64 wire = totals.wire;
  const u64 blocklets = totals.blocklets;
  const u32 compression = totals.compression;
  const double stores = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream(state.range(0)).size()));
  state.counters["sent_MB"] = static_cast<double>(wire) / stores / 1e6;
  state.counters["sent_pct"] = 100.0 * static_cast<double>(wire) / stores /
                               static_cast<double>(stream(state.range(0)).size());
  state.counters["blocklets_sent"] = static_cast<double>(blocklets) / stores;
  state.counters["compression_id"] = compression;
}

// Args: stream kind, compression, MiB per data write.
void BM_Znp4StoreNew(benchmark::State& state) {
  Fixture& fx = fixture();
  const int kind = static_cast<int>(state.range(0));
  const int compression = static_cast<int>(state.range(1));
  const u64 write = static_cast<u64>(state.range(2)) * kMiB;
  bench_support::SimRemote& sim = fx.sim(compression);
  if (!sim.ok()) {
    state.SkipWithError("no block store");
    return;
  }
  Totals totals;
  std::string data;
  for (auto _ : state) {
    state.PauseTiming();
    data = stream(kind);
    const u64 key = 0x9E3779B97F4A7C15ull * (++fx.keys[compression][kind]);
    if (kind == kTar) {
      bench_support::tar_rekey(&data, key);
    } else {
      for (u64 at = 0; at + 8 <= data.size(); at += 8) {
        u64 v;
        std::memcpy(&v, data.data() + at, 8);
        v ^= key;
        std::memcpy(data.data() + at, &v, 8);
      }
    }
    state.ResumeTiming();
    if (!totals.add(state, znp4_store(sim, data, filter_type(kind), write))) break;
  }
  report(state, totals);
}

// Stores the stream of `kind` once untimed (the engine then holds every
// blocklet), then times storing it again; `ready` says the simulator and
// the library are up.
void store_again(benchmark::State& state, bool ready, bench_support::SimRemote& sim, int kind,
                 u64 write) {
  const std::string& data = stream(kind);
  if (!ready || !znp4_store(sim, data, filter_type(kind), write).ok) {
    state.SkipWithError("no block store");
    return;
  }
  Totals totals;
  for (auto _ : state) {
    if (!totals.add(state, znp4_store(sim, data, filter_type(kind), write))) break;
  }
  report(state, totals);
}

void BM_Znp4StoreAgain(benchmark::State& state) {
  Fixture& fx = fixture();
  const int kind = static_cast<int>(state.range(0));
  const int compression = static_cast<int>(state.range(1));
  const u64 write = static_cast<u64>(state.range(2)) * kMiB;
  bench_support::SimRemote& sim = fx.sim(compression);
  store_again(state, sim.ok(), sim, kind, write);
}

// Again with one menu outstanding: a simulator whose server queues one
// menu (ZNP4PendingMenuCount_=1: a window of one), so every write waits for its replies, as
// the protocol's default does; beside the windowed Again above.
// Args: stream kind, MiB per data write.
void BM_Znp4StoreAgainOneMenu(benchmark::State& state) {
  Fixture& fx = fixture();
  static bench_support::SimRemote single{
      KORVANE_SIM_TOOL,
      {"--zn-setting", "CompressionFunction=None", "--zn-setting", "ZNP4PendingMenuCount_=1"}};
  store_again(state, fx.library.started && single.ok(), single, static_cast<int>(state.range(0)),
              static_cast<u64>(state.range(1)) * kMiB);
}

// Peer: Flex5 + MD5 through the blocklets object in mode 0, in calls of
// the stores' write sizes. Args: stream kind, MiB per call.
void BM_Flex5Md5Blocklets(benchmark::State& state) {
  bench_support::bare_blocklets(state, stream(static_cast<int>(state.range(0))),
                                static_cast<u64>(state.range(1)) * kMiB);
}

// Peer: raw loopback TCP, 256 MiB per iteration in 1 MiB writes.
void BM_RawTcpLoopback(benchmark::State& state) {
  bench_support::raw_tcp_one_way(state, kMiB, kStream);
}

void stores(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tar", "lzjb", "write_MiB"});
  for (int kind : {kRandom, kTar}) {
    for (int compression : {kNone, kLzjb}) {
      for (int write : {1, 16}) b->Args({kind, compression, write});
    }
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_RawTcpLoopback)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flex5Md5Blocklets)
    ->ArgNames({"tar", "call_MiB"})
    ->ArgsProduct({{kRandom, kTar}, {1, 16}})
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Znp4StoreNew)->Apply(stores)->Iterations(2);
BENCHMARK(BM_Znp4StoreAgain)->Apply(stores)->Iterations(3);
BENCHMARK(BM_Znp4StoreAgainOneMenu)
    ->ArgNames({"tar", "write_MiB"})
    ->ArgsProduct({{kRandom, kTar}, {1, 16}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
