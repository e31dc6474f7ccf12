// Clusters at the default settings (8 MiB bodies, 1070-entry tables), one
// thread, each beside the peer that bounds it:
//   BM_AddPlain/{random,text}       zn_cluster_add_blocklet of 16 KiB
//                                   blocklets, CompressionFunction None
//   BM_Memcpy                       memcpy of the same bytes into a body
//   BM_AddLzjb/{random,text}        the same adds with LZJB
//   BM_CompressAlone/{random,text}  compress_compress_this of the element
//   BM_SerialiseAfterCount          a header record written after a
//                                   reference-count change (counts digest
//                                   only)
//   BM_SerialiseAfterEntry          the same after an entry change (both
//                                   digests)
//   BM_ReadExpanded                 zn_cluster_get_blocklet_data of
//                                   compressed text blocklets
//   BM_DecompressMd5                compress_decompress_this + MD5 of the
//                                   same elements
//   BM_Rebuild                      a forced header rebuild of a full body
//   BM_Md5Body                      MD5 of the same body
// Bytes per second are blocklet (or body) bytes. Targets: plain adds at
// least 50% of memcpy; LZJB adds at least 90% of the compressor alone; a
// count-only serialise at most 1/4 of the time of an entry change's; reads
// at least 80% of decompress + MD5.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

namespace {

constexpr u32 kBlocklet = 16384;

std::vector<u8> blocklet_data(bool text, u32 seed) {
  std::vector<u8> out(kBlocklet);
  std::mt19937 rng(seed);
  if (!text) {
    for (u8& b : out) b = static_cast<u8>(rng());
    return out;
  }
  static const char* const kWords[] = {"cluster ", "body ",    "header ", "blocklet ",
                                       "element ", "segment ", "store ",  "index "};
  u64 at = 0;
  while (at < out.size()) {
    for (const char* p = kWords[rng() % 8]; *p != 0 && at < out.size(); ++p) out[at++] = *p;
  }
  return out;
}

struct Pool {
  zn_settings* settings = zn_settings_create();
  zn_states* states = zn_states_create();
  explicit Pool(i64 compression) {
    zn_settings_set_defaults(settings);
    zn_settings_set_integer(settings, ZN_SETTING_CompressionFunction, compression);
  }
  ~Pool() {
    zn_states_destroy(states);
    zn_settings_destroy(settings);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
};

// Distinct hashes, made before the clock runs: the cluster does not check
// them on addition.
const std::vector<u8>& hashes() {
  static const std::vector<u8> all = [] {
    std::vector<u8> out(16 << 16);
    std::mt19937_64 rng(1);
    for (u64 i = 0; i < out.size(); i += 8) {
      const u64 v = rng();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return all;
}

const u8* hash_of(u64 i) { return hashes().data() + 16 * (i % (1 << 16)); }

// A complete cluster whose body buffer is allocated and touched, as the
// store's pre-allocated bodies are: the page faults of a fresh 8 MiB buffer
// are the allocator's cost, not the additions'.
zn_cluster* fresh_cluster(const Pool& pool) {
  zn_cluster* cluster = zn_cluster_create(1, true, pool.settings, pool.states);
  zn_cluster_body* body = zn_cluster_get_body(cluster);
  zn_cluster_body_set_size(body, zn_cluster_body_get_allocation_size(pool.settings));
  std::memset(zn_cluster_body_get_data(body), 0, zn_cluster_body_get_size(body));
  return cluster;
}

void add_until_done(benchmark::State& state, i64 compression) {
  Pool pool(compression);
  const std::vector<u8> data = blocklet_data(state.range(0) == 1, 7);
  zn_cluster* cluster = fresh_cluster(pool);
  u64 n = 0;
  for (auto _ : state) {
    if (zn_cluster_add_blocklet(cluster, nullptr, ZN_CLUSTER_OWN_COMPRESSION, data.data(),
                                kBlocklet, kBlocklet, hash_of(n++), 0, 1, nullptr) == 0) {
      state.PauseTiming();
      zn_cluster_destroy(cluster);
      cluster = fresh_cluster(pool);
      state.ResumeTiming();
    }
  }
  zn_cluster_destroy(cluster);
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kBlocklet);
  state.SetLabel(state.range(0) == 1 ? "text" : "random");
}

void BM_AddPlain(benchmark::State& state) { add_until_done(state, COMPRESS_NONE); }
void BM_AddLzjb(benchmark::State& state) { add_until_done(state, COMPRESS_LZ_JB); }

void BM_Memcpy(benchmark::State& state) {
  const std::vector<u8> data = blocklet_data(state.range(0) == 1, 7);
  std::vector<u8> body(8388608);
  u64 at = 0;
  for (auto _ : state) {
    if (at + kBlocklet + 4 > body.size()) at = 0;
    std::memcpy(body.data() + at + 4, data.data(), kBlocklet);
    benchmark::ClobberMemory();
    at += kBlocklet + 4;
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kBlocklet);
}

void BM_CompressAlone(benchmark::State& state) {
  const std::vector<u8> data = blocklet_data(state.range(0) == 1, 7);
  std::vector<u8> plain(kBlocklet + 4);
  zn_cluster_element_write_plain(plain.data(), data.data(), kBlocklet);
  std::vector<u8> out(kBlocklet);
  for (auto _ : state) {
    u64 size = 0;
    const u64 es = compress_compress_this(COMPRESS_LZ_JB, 2, plain.data(), plain.size(), out.data(),
                                          kBlocklet, &size);
    if (es != 0) es_free(es);
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kBlocklet);
}

// A full default cluster of text blocklets, compressed, under their real
// hashes (reads check them).
zn_cluster* full_cluster(const Pool& pool) {
  zn_cluster* cluster = zn_cluster_create(1, true, pool.settings, pool.states);
  signature* hash = sg_create(zn_settings_get_hash_function(pool.settings));
  std::vector<u8> digest(sg_get_width(hash));
  for (u64 i = 0;; ++i) {
    const std::vector<u8> data = blocklet_data(true, static_cast<u32>(i));
    sg_whole(hash, data.data(), data.size(), digest.data());
    if (zn_cluster_add_blocklet(cluster, nullptr, ZN_CLUSTER_OWN_COMPRESSION, data.data(),
                                kBlocklet, kBlocklet, digest.data(), 0, 1, nullptr) == 0) {
      break;
    }
  }
  sg_destroy(hash);
  return cluster;
}

void serialise(benchmark::State& state, bool entry_change) {
  Pool pool(COMPRESS_LZ_JB);
  zn_cluster* cluster = full_cluster(pool);
  std::vector<u8> record(zn_cluster_blocklets_get_record_size(pool.settings, pool.states));
  u32 i = 0;
  const u32 n = zn_cluster_get_blocklet_count(cluster);
  for (auto _ : state) {
    if (entry_change) {
      zn_cluster_set_blocklet_flags(cluster, i % n, ZN_BLOCKLET_FLAG_EXCLUDED, (i / n) % 2 == 0);
    } else {
      zn_cluster_set_reference_count(cluster, nullptr, nullptr, i % n, 2 + i % 5);
    }
    ++i;
    zn_cluster_serialise_header(cluster, record.data() + 64);
    benchmark::ClobberMemory();
  }
  state.counters["blocklets"] = n;
  zn_cluster_destroy(cluster);
}

void BM_SerialiseAfterCount(benchmark::State& state) { serialise(state, false); }
void BM_SerialiseAfterEntry(benchmark::State& state) { serialise(state, true); }

void BM_ReadExpanded(benchmark::State& state) {
  Pool pool(COMPRESS_LZ_JB);
  zn_cluster* cluster = full_cluster(pool);
  zn_cluster_context* context = zn_cluster_context_create(pool.settings);
  std::vector<u8> out(kBlocklet);
  const u32 n = zn_cluster_get_blocklet_count(cluster);
  u32 i = 0;
  for (auto _ : state) {
    const u64 es =
        zn_cluster_get_blocklet_data(cluster, nullptr, context, i++ % n, out.data(), kBlocklet);
    if (es != 0) es_free(es);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kBlocklet);
  zn_cluster_context_destroy(context);
  zn_cluster_destroy(cluster);
}

void BM_DecompressMd5(benchmark::State& state) {
  Pool pool(COMPRESS_LZ_JB);
  zn_cluster* cluster = full_cluster(pool);
  const u8* body = zn_cluster_body_get_data(zn_cluster_get_body(cluster));
  const u32 n = zn_cluster_get_blocklet_count(cluster);
  std::vector<u8> out(kBlocklet + 4);
  u8 digest[16];
  u32 i = 0;
  for (auto _ : state) {
    zn_cluster_blocklet_entry e;
    zn_cluster_get_blocklet_entry(cluster, i++ % n, &e);
    u64 length = 0;
    const u64 es = compress_decompress_this(body + e.offset + 4, e.serialised_length - 4,
                                            out.data(), out.size(), &length);
    if (es != 0) es_free(es);
    sf_md5_buffer(out.data() + 4, kBlocklet, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kBlocklet);
  zn_cluster_destroy(cluster);
}

void BM_Rebuild(benchmark::State& state) {
  Pool pool(COMPRESS_LZ_JB);
  zn_cluster* cluster = full_cluster(pool);
  zn_cluster_pad_body(cluster);
  zn_cluster_context* context = zn_cluster_context_create(pool.settings);
  const u64 size = zn_cluster_body_get_size(zn_cluster_get_body(cluster));
  for (auto _ : state) {
    zn_cluster_reconstruction counters = {};
    const u64 es =
        zn_cluster_verify_body(cluster, nullptr, nullptr, context, &counters, true, true);
    if (es != 0) es_free(es);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * size));
  zn_cluster_context_destroy(context);
  zn_cluster_destroy(cluster);
}

void BM_Md5Body(benchmark::State& state) {
  Pool pool(COMPRESS_LZ_JB);
  zn_cluster* cluster = full_cluster(pool);
  zn_cluster_pad_body(cluster);
  const zn_cluster_body* body = zn_cluster_get_body(cluster);
  u8 digest[16];
  for (auto _ : state) {
    sf_md5_buffer(zn_cluster_body_get_data(body), zn_cluster_body_get_size(body), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * zn_cluster_body_get_size(body)));
  zn_cluster_destroy(cluster);
}

}  // namespace

BENCHMARK(BM_AddPlain)->Arg(0)->Arg(1);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_AddLzjb)->Arg(0)->Arg(1);
BENCHMARK(BM_CompressAlone)->Arg(0)->Arg(1);
BENCHMARK(BM_SerialiseAfterCount);
BENCHMARK(BM_SerialiseAfterEntry);
BENCHMARK(BM_ReadExpanded);
BENCHMARK(BM_DecompressMd5);
BENCHMARK(BM_Rebuild);
BENCHMARK(BM_Md5Body);
