// The disk B+ tree on a real disk (/var/tmp) beside its peer LMDB in the
// same directory and std::map: random 20-byte keys, 104-byte user data,
// 8 KiB nodes. N keys (1M; HX_BPLUSTREE_BENCH_N to change) are loaded once
// into each store; the synced inserts run a sample of 2,000 on top.
//   TreeLookupCached vs LmdbLookup (read transactions, both from memory, no
//     sync): target >= 0.5x.
//   TreeInsertImmediate (a commit per insert: journal, blocks, header) vs
//     LmdbInsertSynced (a synced transaction per insert): target >= 0.5x.
//   TreeInsertDeferred (a flush at the end) vs LmdbInsertNoSync1000
//     (MDB_NOSYNC, a transaction per 1,000 keys): target >= 0.5x.
//   MapLookup, TreeIterate vs LmdbIterate, TreeUpgrade vs LmdbAppend
//     (MDB_APPEND), TreeLookupCold (leaf cache a tenth of the leaves):
//     reported only, and the tree's fdatasyncs and bytes written per
//     immediate insert.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_types.h"

namespace {

// Times the tree, LMDB and std::map on the same elements, each derived from an index by key_of, so
// equal index ranges mean equal keys in every store. The first benchmark to call stores() loads
// all three before its timing starts, and later ones share them through that reference. The insert
// benchmarks add to the shared tree and LMDB environment, so the iterations after them see more
// than the loaded keys. Benchmarks that need a fresh store make one under the same scratch
// directory and delete it with timing paused. Any failed call aborts the process, so no figure
// comes from a partial run.
constexpr u32 kNode = 8192;
constexpr u32 kKey = 20;
constexpr u32 kUser = 104;

// Zero is success; any other value is an error to print. Aborting skips the atexit handlers, so
// the scratch directory stays on disk after a failure.
void ok(u64 es) {
  if (es) {
    fprintf(stderr, "%s\n", es_message(es, 0));
    std::abort();
  }
}

void ok_mdb(int rc) {
  if (rc != 0) {
    fprintf(stderr, "lmdb: %s\n", mdb_strerror(rc));
    std::abort();
  }
}

u64 keys_wanted() {
  const char* n = getenv("HX_BPLUSTREE_BENCH_N");
  return n ? strtoull(n, nullptr, 10) : 1000000;
}

std::string scratch() {
  std::string dir = "/var/tmp/hx_bplustree_bench." + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  // The handler must be a captureless lambda to convert to a plain function pointer, so it reaches
  // the path through this static. Being constructed before atexit is called, the string is
  // destroyed only after the handler has run.
  static std::string removed = dir;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(removed, ignored);
  });
  return dir;
}

// Key i: 20 random bytes from a fixed seed; the same on both sides.
std::vector<u8> key_of(u64 i) {
  // Multiplying by an odd constant is one-to-one modulo 2^64, so different indexes always give
  // different seeds.
  std::mt19937_64 rng(i * 0x9E3779B97F4A7C15ull + 1);
  std::vector<u8> k(kKey);
  for (u32 j = 0; j < kKey; j += 8) {
    u64 v = rng();
    // Twenty bytes take three draws: at j = 0 and 8 a full 8 bytes are copied, at j = 16 only the
    // remaining 4.
    std::memcpy(k.data() + j, &v, std::min<u32>(8, kKey - j));
  }
  return k;
}

const std::vector<u8>& user_data() {
  static std::vector<u8> u(kUser, 0x5A);
  return u;
}

// The loaded stores, made once per process.
struct Stores {
  std::string dir;
  // Indexes 0 to n - 1 are loaded. Inserts made by the benchmarks do not raise it, so lookups
  // drawn below n always hit.
  u64 n = 0;
  // TreeLookupCold closes this handle and puts a new one here; read it through the struct and keep
  // no copy across benchmarks.
  bplustree* tree = nullptr;
  // Counts from the load onwards, so a benchmark takes the difference between two readings.
  iostat* io = nullptr;  // the loaded tree's file operations
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::map<std::vector<u8>, std::vector<u8>> map;
};

void tree_insert(bplustree* t, u64 i) {
  std::vector<u8> k = key_of(i);
  hx_block kb, ub;
  // The block refers to k's bytes, so k has to live until the insert returns.
  hx_block_set(&kb, k.data(), k.size());
  hx_block_set(&ub, const_cast<u8*>(user_data().data()), kUser);
  u32 serial = 0;
  ok(bplustree_insert(t, &kb, &ub, i, nullptr, &serial));
}

MDB_env* lmdb_open(const std::string& path) {
  MDB_env* env = nullptr;
  ok_mdb(mdb_env_create(&env));
  // The map size is LMDB's upper limit for the database, here 8 GiB; a put beyond it would fail
  // with MDB_MAP_FULL and abort the run.
  ok_mdb(mdb_env_set_mapsize(env, size_t(8) << 30));
  // LMDB does not create the environment's directory itself, so it has to exist before
  // mdb_env_open.
  mkdir(path.c_str(), 0755);
  ok_mdb(mdb_env_open(env, path.c_str(), 0, 0644));
  return env;
}

void lmdb_put(MDB_txn* txn, MDB_dbi dbi, u64 i) {
  std::vector<u8> k = key_of(i);
  // The index goes in front of the user data, as the counterpart of the value the tree stores with
  // each key: 8 + 104 = 112 bytes. Readers must skip the first 8.
  std::vector<u8> v(8 + kUser);
  std::memcpy(v.data(), &i, 8);
  std::memcpy(v.data() + 8, user_data().data(), kUser);
  MDB_val key{k.size(), k.data()}, val{v.size(), v.data()};
  ok_mdb(mdb_put(txn, dbi, &key, &val, 0));
}

Stores& stores() {
  static Stores* s = [] {
    file_initialise();
    auto* st = new Stores();
    st->dir = scratch();
    st->n = keys_wanted();
    std::string prefix = st->dir + "/tree";
    u64 header = 0;
    ok(bplustree_create(nullptr, nullptr, prefix.c_str(), kNode, kKey, kUser, nullptr, nullptr,
                        &header));
    // Leaves hold 59 elements, 45 on average: every leaf fits in the cache.
    u32 leaves = static_cast<u32>(st->n / 20 + 64);
    st->io = iostat_create();
    // With 1M keys the leaf cache gets 1,000,000 / 20 + 64 = 50,064 places, against about 22,222
    // leaves at 45 elements each.
    ok(bplustree_open(&st->tree, st->io, nullptr, prefix.c_str(), kKey, leaves, 4096, "bench",
                      nullptr));
    bplustree_set_flush_mode(st->tree, BPLUSTREE_DEFERRED);
    for (u64 i = 0; i < st->n; i++) tree_insert(st->tree, i);
    // The deferred load is flushed before the mode changes. TreeInsertImmediate sets no mode
    // itself and relies on the tree being left in immediate mode here.
    ok(bplustree_flush(st->tree, nullptr, nullptr));
    bplustree_set_flush_mode(st->tree, BPLUSTREE_IMMEDIATE);
    st->env = lmdb_open(st->dir + "/lmdb");
    MDB_txn* txn = nullptr;
    ok_mdb(mdb_txn_begin(st->env, nullptr, 0, &txn));
    // A handle opened inside a transaction becomes usable by later transactions only once this one
    // commits, which is why the load and the open share it.
    ok_mdb(mdb_dbi_open(txn, nullptr, 0, &st->dbi));
    for (u64 i = 0; i < st->n; i++) lmdb_put(txn, st->dbi, i);
    ok_mdb(mdb_txn_commit(txn));
    for (u64 i = 0; i < st->n; i++) st->map[key_of(i)] = user_data();
    return st;
  }();
  return *s;
}

std::vector<std::vector<u8>> lookup_keys(u64 n) {
  std::vector<std::vector<u8>> keys;
  std::mt19937_64 rng(7);
  // The fixed seed gives every lookup benchmark the same 4,096 loaded keys in the same order, and
  // drawing them here keeps key generation out of the timed loops. n must not be zero, as it is
  // the divisor.
  for (int i = 0; i < 4096; i++) keys.push_back(key_of(rng() % n));
  return keys;
}

void TreeLookupCached(benchmark::State& state) {
  Stores& s = stores();
  auto keys = lookup_keys(s.n);
  std::vector<u8> ud(kUser);
  hx_block ub;
  hx_block_set(&ub, ud.data(), ud.size());
  u64 i = 0;
  for (auto _ : state) {
    hx_block kb;
    hx_block_set(&kb, keys[i++ % keys.size()].data(), kKey);
    bool found = false;
    u32 serial = 0;
    u64 value = 0;
    ok(bplustree_lookup(s.tree, &kb, nullptr, &serial, &value, &ub, &found));
    // Only loaded keys are looked up, so a miss means the store is wrong and its timing worthless.
    if (!found) std::abort();
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TreeLookupCached);

void LmdbLookup(benchmark::State& state) {
  Stores& s = stores();
  auto keys = lookup_keys(s.n);
  std::vector<u8> ud(kUser);
  u64 i = 0;
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    ok_mdb(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn));
    std::vector<u8>& k = keys[i++ % keys.size()];
    MDB_val key{k.size(), k.data()}, val{};
    ok_mdb(mdb_get(txn, s.dbi, &key, &val));
    // LMDB returns a pointer into its map that is valid only until the transaction ends, so the
    // copy comes before the abort. The 8 skipped bytes are the index.
    std::memcpy(ud.data(), static_cast<u8*>(val.mv_data) + 8, kUser);
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(ud.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LmdbLookup);

void MapLookup(benchmark::State& state) {
  Stores& s = stores();
  auto keys = lookup_keys(s.n);
  std::vector<u8> ud(kUser);
  u64 i = 0;
  for (auto _ : state) {
    // The iterator is used without an end check because lookup_keys draws only loaded keys.
    auto it = s.map.find(keys[i++ % keys.size()]);
    std::memcpy(ud.data(), it->second.data(), kUser);
    benchmark::DoNotOptimize(ud.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MapLookup);

// Syncs per insert, counted by the file layer's crash seam recording a
// short run of inserts (numbered from `first`).
double syncs_per_insert(bplustree* t, u64 first, u64 count, const std::string& dir) {
  std::string file = dir + "/record";
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  hx_seam_plan plan{0, HX_SEAM_FAIL_EIO, fd};
  hx_crash_seam_arm(&plan);
  for (u64 i = 0; i < count; i++) tree_insert(t, first + i);
  // Disarmed before the close, so the seam no longer holds the descriptor when it goes away, and
  // the records are read back afterwards. 300 sync records over 100 inserts would give 3.0.
  hx_crash_seam_disarm();
  close(fd);
  u64 syncs = 0;
  for (const hx_crash::Record& r : hx_crash::read_records(file))
    if (r.op == HX_SEAM_SYNC) syncs++;
  unlink(file.c_str());
  return double(syncs) / double(count);
}

// Fresh keys above the loaded ones, one commit each.
void TreeInsertImmediate(benchmark::State& state) {
  Stores& s = stores();
  i64 before = s.io->write_bytes + s.io->extend_bytes;
  // Starts far above the loaded indexes: with 1M keys, at 11,000,000. LmdbInsertSynced starts at
  // the same index, so both sides insert the same keys.
  u64 i = s.n + 10000000;
  for (auto _ : state) tree_insert(s.tree, i++);
  i64 after = s.io->write_bytes + s.io->extend_bytes;
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_written_per_insert"] = double(after - before) / double(state.iterations());
  // Runs after the byte count is taken and outside the timed loop, so its 100 extra inserts affect
  // neither figure. i has already moved past the timed keys, so these are fresh too.
  state.counters["fdatasyncs_per_insert"] = syncs_per_insert(s.tree, i, 100, s.dir);
}
BENCHMARK(TreeInsertImmediate)->Iterations(2000);

void LmdbInsertSynced(benchmark::State& state) {
  Stores& s = stores();
  u64 i = s.n + 10000000;
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    ok_mdb(mdb_txn_begin(s.env, nullptr, 0, &txn));
    lmdb_put(txn, s.dbi, i++);
    ok_mdb(mdb_txn_commit(txn));
  }
  state.SetItemsProcessed(state.iterations());
}
// The fixed count keeps this to one call per repetition; each call starts at the same index, so a
// further one would overwrite keys instead of adding them.
BENCHMARK(LmdbInsertSynced)->Iterations(2000);

// A fresh store per run: 100,000 keys (or N when smaller), one flush.
u64 batch() { return std::min<u64>(100000, keys_wanted()); }

void TreeInsertDeferred(benchmark::State& state) {
  Stores& s = stores();
  u64 run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string prefix = s.dir + "/deferred" + std::to_string(run++);
    u64 header = 0;
    ok(bplustree_create(nullptr, nullptr, prefix.c_str(), kNode, kKey, kUser, nullptr, nullptr,
                        &header));
    bplustree* t = nullptr;
    // 4,096 cached leaves are enough for the batch: 100,000 keys at 45 a leaf make about 2,222.
    ok(bplustree_open(&t, nullptr, nullptr, prefix.c_str(), kKey, 4096, 4096, "deferred", nullptr));
    bplustree_set_flush_mode(t, BPLUSTREE_DEFERRED);
    state.ResumeTiming();
    for (u64 i = 0; i < batch(); i++) tree_insert(t, i);
    // The flush is timed with the inserts, since deferred mode leaves work for it; creating,
    // closing and deleting the store are not.
    ok(bplustree_flush(t, nullptr, nullptr));
    state.PauseTiming();
    ok(bplustree_close(t, nullptr, nullptr));
    bplustree_delete_files(prefix.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch());
}
BENCHMARK(TreeInsertDeferred)->Iterations(3)->Unit(benchmark::kMillisecond);

void LmdbInsertNoSync1000(benchmark::State& state) {
  Stores& s = stores();
  u64 run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = s.dir + "/lmdb_nosync" + std::to_string(run++);
    MDB_env* env = lmdb_open(path);
    // Set after the open, so the commits below return without waiting for the disk.
    ok_mdb(mdb_env_set_flags(env, MDB_NOSYNC, 1));
    MDB_dbi dbi = 0;
    state.ResumeTiming();
    for (u64 i = 0; i < batch(); i += 1000) {
      MDB_txn* txn = nullptr;
      ok_mdb(mdb_txn_begin(env, nullptr, 0, &txn));
      ok_mdb(mdb_dbi_open(txn, nullptr, 0, &dbi));
      // The last transaction may be short: a batch of 2,500 commits 1,000, 1,000 and 500 keys.
      for (u64 j = i; j < std::min(i + 1000, batch()); j++) lmdb_put(txn, dbi, j);
      ok_mdb(mdb_txn_commit(txn));
    }
    state.PauseTiming();
    mdb_env_close(env);
    // rmdir removes only an empty directory, so LMDB's two files go first, after the environment
    // is closed.
    unlink((path + "/data.mdb").c_str());
    unlink((path + "/lock.mdb").c_str());
    rmdir(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch());
}
BENCHMARK(LmdbInsertNoSync1000)->Iterations(3)->Unit(benchmark::kMillisecond);

void TreeIterate(benchmark::State& state) {
  Stores& s = stores();
  // Counted rather than taken from s.n, because earlier insert benchmarks may have added elements
  // to the shared tree.
  u64 seen = 0;
  for (auto _ : state) {
    bplustree_iterator* it = nullptr;
    ok(bplustree_iterator_create(s.tree, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS, nullptr,
                                 nullptr, &it));
    while (!bplustree_iterator_at_end(it)) {
      seen++;
      ok(bplustree_iterator_next(it, nullptr));
    }
    bplustree_iterator_destroy(it);
  }
  state.SetItemsProcessed(seen);
}
BENCHMARK(TreeIterate)->Iterations(1)->Unit(benchmark::kMillisecond);

void LmdbIterate(benchmark::State& state) {
  Stores& s = stores();
  u64 seen = 0;
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    ok_mdb(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn));
    MDB_cursor* c = nullptr;
    ok_mdb(mdb_cursor_open(txn, s.dbi, &c));
    // MDB_NEXT on a cursor not yet positioned returns the first element, so no separate MDB_FIRST
    // is needed; the first nonzero result, normally MDB_NOTFOUND, ends the scan.
    MDB_val k, v;
    while (mdb_cursor_get(c, &k, &v, MDB_NEXT) == 0) seen++;
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(seen);
}
BENCHMARK(LmdbIterate)->Iterations(1)->Unit(benchmark::kMillisecond);

// The whole tree copied into one of 16 more bytes of user data, deferred
// mode, against LMDB taking the same elements in order with MDB_APPEND.
void TreeUpgrade(benchmark::State& state) {
  Stores& s = stores();
  u64 run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string prefix = s.dir + "/upgraded" + std::to_string(run++);
    u64 header = 0;
    ok(bplustree_create(nullptr, nullptr, prefix.c_str(), kNode, kKey, kUser + 16, nullptr, nullptr,
                        &header));
    bplustree* d = nullptr;
    ok(bplustree_open(&d, nullptr, nullptr, prefix.c_str(), kKey, 4096, 4096, "upgraded", nullptr));
    bplustree_set_flush_mode(d, BPLUSTREE_DEFERRED);
    state.ResumeTiming();
    ok(bplustree_upgrade(s.tree, d, nullptr, "Upgrading", nullptr));
    state.PauseTiming();
    ok(bplustree_close(d, nullptr, nullptr));
    bplustree_delete_files(prefix.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * s.n);
}
BENCHMARK(TreeUpgrade)->Iterations(1)->Unit(benchmark::kMillisecond);

void LmdbAppend(benchmark::State& state) {
  Stores& s = stores();
  u64 run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = s.dir + "/lmdb_append" + std::to_string(run++);
    MDB_env* env = lmdb_open(path);
    MDB_txn* read = nullptr;
    ok_mdb(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &read));
    MDB_cursor* c = nullptr;
    ok_mdb(mdb_cursor_open(read, s.dbi, &c));
    // 8 + 104 + 16 = 128 bytes. Each element overwrites the first 112, so the last 16 stay zero
    // throughout.
    std::vector<u8> widened(8 + kUser + 16, 0);
    state.ResumeTiming();
    MDB_txn* txn = nullptr;
    ok_mdb(mdb_txn_begin(env, nullptr, 0, &txn));
    MDB_dbi dbi = 0;
    ok_mdb(mdb_dbi_open(txn, nullptr, 0, &dbi));
    MDB_val k, v;
    while (mdb_cursor_get(c, &k, &v, MDB_NEXT) == 0) {
      std::memcpy(widened.data(), v.mv_data, v.mv_size);
      MDB_val w{widened.size(), widened.data()};
      // MDB_APPEND accepts only ascending keys and fails otherwise. The source cursor supplies
      // them in that order, as both databases use LMDB's default key comparison.
      ok_mdb(mdb_put(txn, dbi, &k, &w, MDB_APPEND));
    }
    ok_mdb(mdb_txn_commit(txn));
    state.PauseTiming();
    mdb_cursor_close(c);
    mdb_txn_abort(read);
    mdb_env_close(env);
    unlink((path + "/data.mdb").c_str());
    unlink((path + "/lock.mdb").c_str());
    rmdir(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * s.n);
}
BENCHMARK(LmdbAppend)->Iterations(1)->Unit(benchmark::kMillisecond);

// Lookups with a leaf cache a tenth of the leaves: most read a node from
// the file (the page cache) and check its digest. Runs last: it reopens
// the loaded tree with the small cache.
void TreeLookupCold(benchmark::State& state) {
  Stores& s = stores();
  std::string prefix = s.dir + "/tree";
  // The library may call this function several times while settling the iteration count, and each
  // call closes the current handle before opening the same files again.
  ok(bplustree_close(s.tree, nullptr, nullptr));
  // With 1M keys this is 22,222 + 64 = 22,286, so the cache gets 2,228 leaves. The 4,096 random
  // keys fall in more leaves than that, so cycling through them keeps causing misses.
  u32 leaves = static_cast<u32>(s.n / 45 + 64);
  ok(bplustree_open(&s.tree, s.io, nullptr, prefix.c_str(), kKey, leaves / 10, 4096, "cold",
                    nullptr));
  auto keys = lookup_keys(s.n);
  std::vector<u8> ud(kUser);
  hx_block ub;
  hx_block_set(&ub, ud.data(), ud.size());
  u64 i = 0;
  for (auto _ : state) {
    hx_block kb;
    hx_block_set(&kb, keys[i++ % keys.size()].data(), kKey);
    bool found = false;
    u32 serial = 0;
    u64 value = 0;
    ok(bplustree_lookup(s.tree, &kb, nullptr, &serial, &value, &ub, &found));
    if (!found) std::abort();
  }
  bplustree_info info{};
  bplustree_get_info(s.tree, &info);
  // Misses as a share of all leaf accesses: 900 misses and 100 hits give 0.9. The floor of 1
  // avoids dividing by zero when there were none.
  state.counters["leaf_misses_per_lookup"] =
      double(info.leaf_misses) / double(std::max<u64>(1, info.leaf_hits + info.leaf_misses));
  state.SetItemsProcessed(state.iterations());
}
// Benchmarks run in registration order by default, so one registered below this would find the
// small cache in place.
BENCHMARK(TreeLookupCold);

}  // namespace
