// The strand system on a real disk (/var/tmp) beside its peer, LMDB, in the
// same run: 16-byte keys, 104 bytes of user data, a 4 KiB first segment
// (LMDB stores the same key with the user data and segment as its value).
//   CreateSynced vs LmdbPutSynced: a flushing create (heap sync, then the
//     index's commit: four syncs) against one synced LMDB transaction
//     putting the pair (two syncs). Target ≥ 0.4× LMDB's rate.
//   CreateFlushEvery64 vs LmdbPutSyncEvery64: unsynced creates with a
//     system flush every 64, against 64 puts per synced transaction.
//     Reported.
//   OpenAndRead vs LmdbGet: open by key and read the strand, against a
//     read-only transaction's get. Reported.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_types.h"

#if KORVANE_HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

constexpr u32 kKey = 16, kUserData = 104, kSegment = 4096;

// Zero means success. Any other status ends the run, so a failed operation can't be counted as a
// fast one.
void ok(u64 es) {
  if (es) std::abort();
}

// The first 8 bytes stay zero and the last 8 hold i with its high byte first, so byte order equals
// numeric order: i = 258 gives k[14] = 1 and k[15] = 2. Counting up therefore yields ascending
// keys for both stores.
std::vector<u8> key_of(u64 i) {
  std::vector<u8> k(kKey, 0);
  for (int b = 0; b < 8; b++) k[8 + b] = static_cast<u8>(i >> (56 - 8 * b));
  return k;
}

const std::vector<u8>& user_data() {
  static const std::vector<u8> u(kUserData, 0x5a);
  return u;
}

const std::vector<u8>& segment() {
  static std::vector<u8> s = [] {
    std::vector<u8> b(kSegment);
    // The product wraps modulo 2^32 before the shift, and the cast keeps the low 8 bits: i = 1
    // gives 2654435761 >> 13 = 324027, stored as 187.
    for (u32 i = 0; i < kSegment; i++) b[i] = static_cast<u8>(i * 2654435761u >> 13);
    return b;
  }();
  return s;
}

// Owns a fresh store for one benchmark run; set-up and removal lie outside the timed loop. The
// directory name depends only on the process id and the constructor wipes it, so two of these must
// not be alive at once in one process.
struct Strands {
  std::string dir;
  hx_strand_system* sys = nullptr;
  u64 next = 0;
  Strands() {
    file_initialise();
    dir = "/var/tmp/hx_strand_bench_" + std::to_string(getpid());
    std::string cmd = "rm -rf " + dir + " && mkdir -p " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
    const hx_strand_heap_params heap{1024, 0, 0};
    u64 size = 0;
    ok(hx_strand_system_create(dir.c_str(), nullptr, nullptr, "s", kKey, kUserData, 4096, heap,
                               nullptr, nullptr, &size));
    ok(hx_strand_system_open(&sys, dir.c_str(), nullptr, "s", kKey, "bench", 256, 256, heap,
                             nullptr, nullptr));
  }
  ~Strands() {
    hx_strand_system_close(sys, nullptr, nullptr);
    std::string cmd = "rm -rf " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  // Takes the next unused key, so no call repeats one. The blocks only point at k and the shared
  // static buffers, and k lasts until the handle is closed at the end. That close is part of the
  // timed cost.
  void create(bool flush) {
    std::vector<u8> k = key_of(next++);
    hx_block kb{k.data(), k.size()};
    hx_block ub{const_cast<u8*>(user_data().data()), kUserData};
    std::vector<hx_block> parts = {{const_cast<u8*>(segment().data()), kSegment}};
    hx_strand* s = nullptr;
    ok(flush ? hx_strand_create(sys, &kb, &ub, parts, nullptr, &s)
             : hx_strand_create_no_flush(sys, &kb, &ub, parts, nullptr, &s));
    hx_strand_close(s);
  }
};

void CreateSynced(benchmark::State& state) {
  Strands st;
  for (auto _ : state) st.create(true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CreateSynced)->UseRealTime();

void CreateFlushEvery64(benchmark::State& state) {
  Strands st;
  for (auto _ : state) {
    st.create(false);
    // create() has already advanced next, so the flush follows the 64th, 128th and so on. A run of
    // 100 iterations flushes once, after the 64th.
    if (st.next % 64 == 0) ok(hx_strand_system_flush(st.sys, false, nullptr, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CreateFlushEvery64)->UseRealTime();

void OpenAndRead(benchmark::State& state) {
  Strands st;
  for (int i = 0; i < 2000; i++) st.create(false);
  ok(hx_strand_system_flush(st.sys, true, nullptr, nullptr));
  u64 i = 0;
  for (auto _ : state) {
    // Keys 0 to 1999 were created above, so the wrapped counter asks only for present keys, in
    // ascending order; a miss reported as an error would abort through ok().
    std::vector<u8> k = key_of(i++ % 2000);
    hx_block kb{k.data(), k.size()};
    hx_strand* s = nullptr;
    ok(hx_strand_open(st.sys, &kb, nullptr, &s));
    std::vector<std::vector<u8>> out;
    ok(hx_strand_read(s, nullptr, &out));
    benchmark::DoNotOptimize(out.data());
    hx_strand_close(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OpenAndRead)->UseRealTime();

#if KORVANE_HAVE_LMDB

void check(int rc) {
  if (rc != 0) std::abort();
}

// Mirrors Strands under its own directory name, with the same keys and payload: each value is 104
// + 4096 = 4200 bytes, built once so that puts don't pay for joining it.
struct Lmdb {
  std::string dir;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  u64 next = 0;
  std::vector<u8> value;
  Lmdb() {
    dir = "/var/tmp/hx_strand_bench_lmdb_" + std::to_string(getpid());
    std::string cmd = "rm -rf " + dir + " && mkdir -p " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
    check(mdb_env_create(&env));
    // The map size is a ceiling on the database. At 4200 bytes a value, 4 GiB holds at most about
    // a million puts; beyond it mdb_put fails and check() aborts.
    check(mdb_env_set_mapsize(env, size_t{4} << 30));
    check(mdb_env_open(env, dir.c_str(), 0, 0644));
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, 0, &dbi));
    // The handle opened in this transaction becomes usable by later ones only once it commits.
    check(mdb_txn_commit(txn));
    value = user_data();
    value.insert(value.end(), segment().begin(), segment().end());
  }
  ~Lmdb() {
    mdb_env_close(env);
    std::string cmd = "rm -rf " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  // Neither begins nor commits: the caller owns the transaction, which lets one put or 64 share a
  // commit.
  void put(MDB_txn* txn) {
    std::vector<u8> k = key_of(next++);
    MDB_val kv{k.size(), k.data()}, vv{value.size(), value.data()};
    check(mdb_put(txn, dbi, &kv, &vv, 0));
  }
};

void LmdbPutSynced(benchmark::State& state) {
  Lmdb db;
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(db.env, nullptr, 0, &txn));
    db.put(txn);
    check(mdb_txn_commit(txn));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LmdbPutSynced)->UseRealTime();

void LmdbPutSyncEvery64(benchmark::State& state) {
  Lmdb db;
  MDB_txn* txn = nullptr;
  for (auto _ : state) {
    if (txn == nullptr) check(mdb_txn_begin(db.env, nullptr, 0, &txn));
    db.put(txn);
    if (db.next % 64 == 0) {
      check(mdb_txn_commit(txn));
      // Commit frees the transaction handle, so it is cleared to make the next iteration begin a
      // new one.
      txn = nullptr;
    }
  }
  // Commits a last partial batch outside the timed loop; after 100 iterations that is 36 puts.
  if (txn != nullptr) check(mdb_txn_commit(txn));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LmdbPutSyncEvery64)->UseRealTime();

void LmdbGet(benchmark::State& state) {
  Lmdb db;
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(db.env, nullptr, 0, &txn));
  for (int i = 0; i < 2000; i++) db.put(txn);
  check(mdb_txn_commit(txn));
  u64 i = 0;
  for (auto _ : state) {
    std::vector<u8> k = key_of(i++ % 2000);
    MDB_val kv{k.size(), k.data()}, vv{};
    check(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn));
    check(mdb_get(txn, db.dbi, &kv, &vv));
    benchmark::DoNotOptimize(vv.mv_data);
    // The value from mdb_get points into the map and is valid only while the transaction lives, so
    // it is used before this abort. Nothing is copied, whereas the strand read fills vectors of
    // its own.
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LmdbGet)->UseRealTime();

#endif

}  // namespace
