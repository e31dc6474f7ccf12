// A BLOB sub-tree on a real disk (/var/tmp) beside its peer, LMDB, in the
// same run. A BLOB here is what a parsed store writes: a 16-byte tag, the
// 136-byte tagged header and one record of 1024 elements of 29 bytes
// (partial hashes with lengths), 29,716 bytes.
//   Create vs LmdbCreateSynced: a BLOB created and flushed (the strand
//     created, the index committed, both files synced) against one synced
//     LMDB transaction putting the same records (tag → fixed part, tag →
//     tagged header, tag → record). Target ≥ 0.4× LMDB's rate.
//   RewriteFlushed vs LmdbRewriteSynced: a header rewrite (heap copy in
//     place and the index's fixed part) flushed, against a synced
//     transaction putting the two. Target ≥ 0.4× LMDB's rate.
//   RewriteNoFlush vs LmdbRewriteNoSync: the same without the flush
//     against MDB_NOSYNC. Reported. The sub-tree's index commits each
//     change as it is made (its B+ tree writes through), so a rewrite
//     without the flush still syncs the index.
//   AppendFlushed vs LmdbAppendSynced: a record of 64 elements (1,876
//     bytes) appended to a BLOB and flushed (a new segment linked from the
//     strand's last one), against a synced transaction putting it under a
//     new key. Reported.
//   AppendNoFlush vs LmdbAppendNoSync: the same without the flush against
//     MDB_NOSYNC: what an append costs by itself. Reported.
// Each benchmark also reports, from an untimed pass of 32 operations,
// the file syncs (fdatasync of files and directories) and the bytes
// written per operation: ours from the file layer's crash seam armed to
// count and record, LMDB's bytes from /proc/self/io (its syncs are two
// per commit by its design: the pages, then the meta page). The sub-tree
// runs at the default settings, so its bytes include the heap's growth
// (10240 blocks of 1024 bytes written as zeros when it runs out).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

constexpr u32 kTag = 16, kFixed = 104, kTagged = kFixed + kTag + 16, kElements = 1024,
              kElement = 29;
constexpr u32 kRecord = 20 + kElements * kElement;
constexpr u32 kAppended = 64;  // elements of an appended record
constexpr u32 kAppendedRecord = 20 + kAppended * kElement;
constexpr u64 kCountedOps = 32;

std::vector<u8> tag_of(u64 i) {
  std::vector<u8> t(kTag, 0);
  for (int b = 0; b < 8; b++) t[8 + b] = static_cast<u8>(i >> (56 - 8 * b));
  return t;
}

std::vector<u8> filler(u64 n, u32 seed) {
  std::vector<u8> b(n);
  for (u64 i = 0; i < n; i++) b[i] = static_cast<u8>((i + seed) * 2654435761u >> 13);
  return b;
}

std::string scratch(const char* what) {
  std::string dir =
      std::string("/var/tmp/zn_blob_subtree_bench_") + what + "_" + std::to_string(getpid());
  std::string cmd = "rm -rf " + dir + " && mkdir -p " + dir;
  if (std::system(cmd.c_str()) != 0) std::abort();
  return dir;
}

void remove_dir(const std::string& dir) {
  std::string cmd = "rm -rf " + dir;
  if (std::system(cmd.c_str()) != 0) std::abort();
}

// Bytes this process has passed to write calls so far.
u64 written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  u64 value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

void ok(u64 es) {
  if (es) {
    es_print(es);
    std::abort();
  }
}

// ------------------------------------------------------------ the sub-tree

void no_corruption(void*, u32, log_object*) { std::abort(); }

struct SubTree {
  std::string dir;
  zn_settings* settings = zn_settings_create();
  zn_blob_bplus_tree* tree = nullptr;
  zn_blob_blocklet_list* list = zn_blob_blocklet_list_create(8, true);
  zn_blob_blocklet_list* appended = zn_blob_blocklet_list_create(8, true);
  std::vector<zn_blob_store*> stores;
  std::vector<u64> counts;  // blocklets stored in each kept store
  u64 next = 0;
  SubTree() {
    file_initialise();
    dir = scratch("subtree") + "/";
    zn_settings_set_defaults(settings);
    zn_settings_set_integer(settings, ZN_SETTING_BLOBTag, 2);  // 16-byte sequence tags
    ok(zn_blob_bplus_tree_create_empty(dir.c_str(), 1, settings, nullptr, nullptr));
    ok(zn_blob_bplus_tree_create(&tree, nullptr, 1, dir.c_str(), settings, nullptr, nullptr,
                                 nullptr, 0, no_corruption, this));
    ok(zn_blob_bplus_tree_open(tree, nullptr));
    for (u32 i = 0; i < kElements; i++) {
      u8 hash[8];
      for (int b = 0; b < 8; b++) hash[b] = static_cast<u8>((i * 8 + b) * 2654435761u >> 11);
      zn_blob_blocklet_list_add(list, 4096ull * i, hash, 8, 1 + i / 64, 0, 3000, 4096, 0);
      if (i < kAppended) {
        zn_blob_blocklet_list_add(appended, 4096ull * i, hash, 8, 1, 0, 3000, 4096, 0);
      }
    }
  }
  ~SubTree() {
    for (zn_blob_store* s : stores) zn_blob_bplus_tree_free_blob_store(s);
    zn_blob_bplus_tree_close(tree, nullptr);
    zn_blob_blocklet_list_destroy(list);
    zn_blob_blocklet_list_destroy(appended);
    zn_settings_destroy(settings);
    remove_dir(dir);
  }
  // A BLOB with its first record, created and flushed; its store kept
  // when asked.
  void create(bool keep) {
    zn_blob_header* h = zn_blob_header_create(settings);
    const std::vector<u8> tag = tag_of(next++);
    zn_blob_header_set_tag(h, tag.data());
    zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR, true);
    zn_blob_header_set_length(h, 4096ull * kElements);
    zn_blob_store* s = nullptr;
    ok(zn_blob_bplus_tree_create_blob(tree, h, list, nullptr, &s));
    zn_blob_header_destroy(h);
    if (keep) {
      stores.push_back(s);
      counts.push_back(kElements);
    } else {
      zn_blob_bplus_tree_free_blob_store(s);
    }
  }
  // A record of kAppended elements appended to BLOB i's store (kept),
  // then a flush when asked.
  void append(u64 i, bool flush) {
    ok(zn_blob_bplus_tree_write_blocklets(stores[i], counts[i], appended, nullptr));
    counts[i] += kAppended;
    if (flush) ok(zn_blob_bplus_tree_flush(tree, nullptr, true));
  }
  // A changed header written back to BLOB i's store.
  void rewrite(u64 i, bool flush) {
    zn_blob_header* h = zn_blob_bplus_tree_store_get_header(stores[i]);
    zn_blob_header_set_length(h, zn_blob_header_get_length(h) + 1);
    ok(zn_blob_bplus_tree_write_header(stores[i], h, !flush, nullptr));
    zn_blob_header_destroy(h);
  }
};

// Syncs and bytes written per operation over kCountedOps operations, from
// the crash seam armed to number and record only.
template <class Op>
void count_ours(benchmark::State& state, Op op) {
  const std::string file = "/var/tmp/zn_blob_subtree_bench_" + std::to_string(getpid()) + ".record";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const hx_seam_plan plan{0, HX_SEAM_EXIT, fd};
  hx_crash_seam_arm(&plan);
  for (u64 i = 0; i < kCountedOps; i++) op();
  hx_crash_seam_disarm();
  close(fd);
  u64 syncs = 0, bytes = 0;
  for (const hx_crash::Record& r : hx_crash::read_records(file)) {
    if (r.op == HX_SEAM_SYNC || r.op == HX_SEAM_SYNC_DIRECTORY) syncs++;
    if (r.op == HX_SEAM_WRITE) bytes += r.length;
  }
  unlink(file.c_str());
  state.counters["syncs/op"] = double(syncs) / kCountedOps;
  state.counters["bytes/op"] = double(bytes) / kCountedOps;
}

void Create(benchmark::State& state) {
  SubTree t;
  for (auto _ : state) t.create(false);
  state.SetItemsProcessed(state.iterations());
  count_ours(state, [&] { t.create(false); });
}
BENCHMARK(Create)->UseRealTime();

void RewriteFlushed(benchmark::State& state) {
  SubTree t;
  for (int i = 0; i < 256; i++) t.create(true);
  u64 i = 0;
  for (auto _ : state) t.rewrite(i++ % 256, true);
  state.SetItemsProcessed(state.iterations());
  count_ours(state, [&] { t.rewrite(i++ % 256, true); });
}
BENCHMARK(RewriteFlushed)->UseRealTime();

void RewriteNoFlush(benchmark::State& state) {
  SubTree t;
  for (int i = 0; i < 256; i++) t.create(true);
  u64 i = 0;
  for (auto _ : state) t.rewrite(i++ % 256, false);
  state.SetItemsProcessed(state.iterations());
  count_ours(state, [&] { t.rewrite(i++ % 256, false); });
}
BENCHMARK(RewriteNoFlush)->UseRealTime();

void AppendFlushed(benchmark::State& state) {
  SubTree t;
  for (int i = 0; i < 256; i++) t.create(true);
  u64 i = 0;
  for (auto _ : state) t.append(i++ % 256, true);
  state.SetItemsProcessed(state.iterations());
  count_ours(state, [&] { t.append(i++ % 256, true); });
}
BENCHMARK(AppendFlushed)->UseRealTime();

void AppendNoFlush(benchmark::State& state) {
  SubTree t;
  for (int i = 0; i < 256; i++) t.create(true);
  u64 i = 0;
  for (auto _ : state) t.append(i++ % 256, false);
  state.SetItemsProcessed(state.iterations());
  count_ours(state, [&] { t.append(i++ % 256, false); });
}
BENCHMARK(AppendNoFlush)->UseRealTime();

// ------------------------------------------------------------ LMDB

void check(int rc) {
  if (rc != 0) std::abort();
}

struct Lmdb {
  std::string dir;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  u64 next = 0;
  std::vector<u8> fixed = filler(kFixed, 1), tagged = filler(kTagged, 2),
                  record = filler(kRecord, 3), appended = filler(kAppendedRecord, 4);
  explicit Lmdb(unsigned flags) {
    dir = scratch("lmdb");
    check(mdb_env_create(&env));
    check(mdb_env_set_mapsize(env, size_t{8} << 30));
    check(mdb_env_open(env, dir.c_str(), flags, 0644));
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, 0, &dbi));
    check(mdb_txn_commit(txn));
  }
  ~Lmdb() {
    mdb_env_close(env);
    remove_dir(dir);
  }
  void put(MDB_txn* txn, u64 i, u8 kind, std::vector<u8>& value) {
    std::vector<u8> k = tag_of(i);
    k.push_back(kind);
    MDB_val kv{k.size(), k.data()}, vv{value.size(), value.data()};
    check(mdb_put(txn, dbi, &kv, &vv, 0));
  }
  void create() {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    const u64 i = next++;
    put(txn, i, 'i', fixed);
    put(txn, i, 'h', tagged);
    put(txn, i, 'r', record);
    check(mdb_txn_commit(txn));
  }
  void append(u64 i) {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    std::vector<u8> k = tag_of(i);
    k.push_back('r');
    for (int b = 0; b < 8; b++) k.push_back(static_cast<u8>(next >> (56 - 8 * b)));
    ++next;
    MDB_val kv{k.size(), k.data()}, vv{appended.size(), appended.data()};
    check(mdb_put(txn, dbi, &kv, &vv, 0));
    check(mdb_txn_commit(txn));
  }
  void rewrite(u64 i) {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    fixed[20]++;
    tagged[20]++;
    put(txn, i, 'i', fixed);
    put(txn, i, 'h', tagged);
    check(mdb_txn_commit(txn));
  }
};

template <class Op>
void count_lmdb(benchmark::State& state, Op op, bool synced) {
  const u64 before = written_bytes();
  for (u64 i = 0; i < kCountedOps; i++) op();
  state.counters["bytes/op"] = double(written_bytes() - before) / kCountedOps;
  state.counters["syncs/op"] = synced ? 2 : 0;
}

void LmdbCreateSynced(benchmark::State& state) {
  Lmdb db(0);
  for (auto _ : state) db.create();
  state.SetItemsProcessed(state.iterations());
  count_lmdb(
      state, [&] { db.create(); }, true);
}
BENCHMARK(LmdbCreateSynced)->UseRealTime();

void LmdbRewriteSynced(benchmark::State& state) {
  Lmdb db(0);
  for (int i = 0; i < 256; i++) db.create();
  u64 i = 0;
  for (auto _ : state) db.rewrite(i++ % 256);
  state.SetItemsProcessed(state.iterations());
  count_lmdb(
      state, [&] { db.rewrite(i++ % 256); }, true);
}
BENCHMARK(LmdbRewriteSynced)->UseRealTime();

void LmdbRewriteNoSync(benchmark::State& state) {
  Lmdb db(MDB_NOSYNC);
  for (int i = 0; i < 256; i++) db.create();
  u64 i = 0;
  for (auto _ : state) db.rewrite(i++ % 256);
  state.SetItemsProcessed(state.iterations());
  count_lmdb(
      state, [&] { db.rewrite(i++ % 256); }, false);
}
BENCHMARK(LmdbRewriteNoSync)->UseRealTime();

void LmdbAppendSynced(benchmark::State& state) {
  Lmdb db(0);
  for (int i = 0; i < 256; i++) db.create();
  u64 i = 0;
  for (auto _ : state) db.append(i++ % 256);
  state.SetItemsProcessed(state.iterations());
  count_lmdb(
      state, [&] { db.append(i++ % 256); }, true);
}
BENCHMARK(LmdbAppendSynced)->UseRealTime();

void LmdbAppendNoSync(benchmark::State& state) {
  Lmdb db(MDB_NOSYNC);
  for (int i = 0; i < 256; i++) db.create();
  u64 i = 0;
  for (auto _ : state) db.append(i++ % 256);
  state.SetItemsProcessed(state.iterations());
  count_lmdb(
      state, [&] { db.append(i++ % 256); }, false);
}
BENCHMARK(LmdbAppendNoSync)->UseRealTime();

}  // namespace
