// vexa-sim's in-memory engine on the ZNP4 target's side, beside its peer,
// the bare blocklets object (the store's chunker: default settings' parser
// and hash function, mode 0), on the same 256 MiB of random data cut once
// in advance as a ZNP4 client cuts it:
// - a first store through a parsed store (match in menus of 1024, every
//   blocklet with its data, tag, finish) into a fresh engine;
// - a re-store of the same blocklets by hash (the tag found by the BLOB's
//   pieces, not rehashed);
// - a first store through a store stream (BLOB parser, 1 MiB writes).
// Each store runs with the default BLOBTag (HashOfHashes) and, for the
// first store, with BLOBTag Hash (one more pass hashing the whole BLOB).
// BLOBTag Hash hashes on a thread of its own while blocklets arrive; here
// they arrive at once, so its wall time is that of the hash itself, which
// a real transfer overlaps. Rates are of wall time.
// Target: the engine does not set the pace of a ZNP4 store, so the first
// store through a parsed store runs at least at the bare blocklets' rate
// (the client's cutting and hashing) and the re-store at least 10 times it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bare_blocklets.h"
#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_blocklets.h"
#include "tools/appliance/sim_memory_engine.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/settings/zn_settings.h"

namespace {

constexpr u64 kStream = u64{256} << 20;
constexpr u64 kMenu = 1024;

void start_library() {
  static bool started = false;
  if (!started) {
    char* message = nullptr;
    if (mivo2_is_initialized() != 0) mivo2_initialize("sim_memory_engine_bench", &message);
    if (message != nullptr) mivo2_free_error_message(message);
    started = true;
  }
}

const std::string& random_stream() {
  static std::string stream;
  if (stream.empty()) {
    stream.resize(kStream);
    std::mt19937_64 rng(7);
    for (u64 k = 0; k < kStream; k += 8) {
      u64 v = rng();
      std::memcpy(&stream[k], &v, 8);
    }
  }
  return stream;
}

// The stream's blocklets as the BLOB parser gives them (type 1), their
// data pointing into the stream.
const std::vector<zn_parsed_blocklet>& parsed_blocklets() {
  static std::vector<zn_parsed_blocklet> out;
  if (out.empty()) {
    const std::string& s = random_stream();
    zn_settings* settings = zn_settings_create();
    zn_blob_parser* p = nullptr;
    zn_blob_parser_create(settings, nullptr, 0, nullptr, 1, nullptr, &p);
    const u64 call = u64{1} << 20;
    u64 carried = 0;
    for (u64 at = 0; at < s.size(); at += call) {
      const u64 n = std::min(call, s.size() - at);
      zn_blob_parser_parse(p, reinterpret_cast<const u8*>(s.data() + at - carried), carried, n,
                           at + n == s.size());
      zn_parsed_blocklet b;
      while (zn_blob_parser_next_blocklet(p, &b) == 1) out.push_back(b);
      carried = carried + n - zn_blob_parser_get_consumed(p);
    }
    zn_blob_parser_destroy(p);
    zn_settings_destroy(settings);
  }
  return out;
}

// A fresh engine with one opened pool and a session.
struct Store {
  explicit Store(const std::vector<std::string>& settings = {}) {
    start_library();
    zn_settings* s = nullptr;
    std::string error;
    vexa::build_store_settings(settings, &s, &error);
    engine.reset(new vexa::MemoryEngine(s));
    engine->create_pool("/bench/", nullptr, &pool);
    pool->open(0, 0, nullptr);
    pool->begin_session(nullptr, &session);
  }
  ~Store() {
    if (u64 es = session->end()) es_free(es);
    pool->close(false, nullptr);
    pool->destroy();
  }
  // Stores the blocklets as the ZNP4 target does: match a menu, then by
  // hash or with data.
  void store_parsed(const std::vector<zn_parsed_blocklet>& all) {
    zn::match_port* match = nullptr;
    session->create_match(&match);
    zn::parsed_store_port* ps = nullptr;
    session->create_parsed_store(zn::parsed_store_options{}, &ps);
    std::vector<zn::match_entry> entries(kMenu);
    for (u64 first = 0; first < all.size(); first += kMenu) {
      const u64 n = std::min<u64>(kMenu, all.size() - first);
      std::fill(entries.begin(), entries.end(), zn::match_entry{});
      match->match(&all[first], n, entries.data());
      for (u64 i = 0; i < n; i++) {
        if (entries[i].answer == zn::match_answer::present) {
          zn_parsed_blocklet b = all[first + i];
          b.cluster = entries[i].cluster;
          u64 added = 0;
          ps->add_hashes(&b, 1, &added);
        } else {
          ps->add_blocklet_matched(all[first + i], false);
        }
      }
    }
    u8 tag[64];
    ps->get_tag(tag);
    ps->finish(tag);
    ps->destroy();
    match->destroy();
  }
  std::unique_ptr<vexa::MemoryEngine> engine;
  zn::pool_port* pool = nullptr;
  zn::session_port* session = nullptr;
};

void BM_BareBlocklets_Random(benchmark::State& state) {
  bench_support::bare_blocklets(state, random_stream(), u64{1} << 20);
}

void first_parsed(benchmark::State& state, const std::vector<std::string>& settings) {
  const std::vector<zn_parsed_blocklet>& all = parsed_blocklets();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>(settings);
    state.ResumeTiming();
    store->store_parsed(all);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * kStream));
}

void BM_ParsedStore_First(benchmark::State& state) { first_parsed(state, {}); }
void BM_ParsedStore_First_HashTag(benchmark::State& state) {
  first_parsed(state, {"BLOBTag=Hash"});
}

void BM_ParsedStore_Restore(benchmark::State& state) {
  const std::vector<zn_parsed_blocklet>& all = parsed_blocklets();
  Store store;
  store.store_parsed(all);
  for (auto _ : state) store.store_parsed(all);
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * kStream));
}

void BM_StoreStream_First(benchmark::State& state) {
  const std::string& s = random_stream();
  const u64 call = u64{1} << 20;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    state.ResumeTiming();
    zn::store_stream_port* st = nullptr;
    store->session->create_store_stream(zn::store_stream_options{}, nullptr, &st);
    for (u64 at = 0; at < s.size(); at += call)
      st->write(s.data() + at, std::min(call, s.size() - at));
    u8 tag[64];
    st->finish(tag);
    st->destroy();
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * s.size()));
}

BENCHMARK(BM_BareBlocklets_Random)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParsedStore_First)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParsedStore_First_HashTag)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParsedStore_Restore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreStream_First)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
