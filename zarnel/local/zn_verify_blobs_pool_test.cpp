// BLOB checks on pools on disk (the pool rig, small profile): a BLOB whose
// blocklet left its cluster or became a placeholder there, or whose list
// names what no cluster holds, is marked "Possibly Corrupt", and a clean
// check clears the mark; a tag passes while one of its instances is whole;
// a batch reads each cluster once, in header-log order, and small batches
// find what one batch finds; the full scan sees a damaged body, the fast
// mode looks only into clusters the cluster table flags corrupt; the walk
// over a pool's BLOBs reports corruption in its status, counts the BLOBs'
// statistics as the pool did, stops at a cancel, and refuses an analysis
// pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/cluster/zn_cluster_view_seam_testing.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_verify_blobs.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace zn_verify_blobs_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// What an error stack says: its code and its text (the stack freed).
struct Answer {
  u32 code = 0;
  std::string text;
};

Answer answer_of(u64 es) {
  Answer a;
  a.code = es != 0 ? es_code(es) : 0;
  a.text = text_of(es);
  return a;
}

std::string hex_of(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (u8 b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// What makes a BLOB corrupt: the first two are done to its blocklet
// through the cluster API (damage), the other two to a copy of its list
// (copy_blob).
enum class Fault {
  gone,         // its count dropped to 0 and the cluster compacted
  placeholder,  // flagged as a placeholder (its data missing or corrupt)
  hash,         // a hash changed in the list: its cluster holds no such blocklet
  cluster,      // a cluster in the list past every cluster the pool has
};
constexpr u32 kPastEveryCluster = 0x7FFFFFF0;

// Records every check-out through the view (cluster, flags) while it is
// registered.
class RecordCheckOuts final : public zn::cluster_view_fake {
 public:
  u64 check_out(zn_cluster_view* view, log_object* log, u32 cluster_number, u32 flags,
                zn_cluster** out) override {
    seen.emplace_back(cluster_number, flags);
    return cluster_view_fake::check_out(view, log, cluster_number, flags, out);
  }
  std::vector<std::pair<u32, u32>> seen;
};

// Fails every check-out through the view while it is registered.
class FailCheckOuts final : public zn::cluster_view_fake {
 public:
  u64 check_out(zn_cluster_view*, log_object*, u32, u32, zn_cluster** out) override {
    *out = nullptr;
    return es_create(ZN_ERROR_FILE_IO, "injected read failure");
  }
};

class VerifyBlobsPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
  }
  void TearDown() override {
    for (auto& pool : pools_)
      if (pool->is_open()) code_of(pool->close(true, log_.get()));
  }

  zn_zarnel* make_pool(const std::string& name,
                       const std::function<void(zn_settings*)>& configure = {}) {
    std::unique_ptr<zn_pool_testing::Pool> pool;
    EXPECT_EQ(
        zn_pool_testing::create_and_open(scratch_.pool_root(name), log_.get(), configure, &pool),
        "");
    pools_.push_back(std::move(pool));
    return pools_.back()->get();
  }

  Bytes store(zn_zarnel* pool, const Bytes& data) {
    Bytes tag;
    EXPECT_EQ(text_of(zn_pool_testing::store_blob(pool, data, &tag, log_.get())), "");
    return tag;
  }

  // Runs `fn` with the cluster view of a session of its own, ended after.
  // The session runs no storing operation, so its end writes no cluster
  // back: a cluster `fn` changes by hand stays modified in the cache until
  // the cache writes it (an eviction, or a later check-out that reloads
  // it), unless `fn` flushes the view itself.
  u64 in_session(zn_zarnel* pool, const std::function<u64(zn_cluster_view*)>& fn) {
    zn_pool_testing::Session s(pool, log_.get());
    u64 es = s.begin();
    if (es == 0) es = fn(zn_transaction_get_cluster_view(s.transaction()));
    const u64 ended = s.end();
    if (es == 0) return ended;
    if (ended != 0) es_free(ended);
    return es;
  }

  // The check of the tag's one instance, Write-locked as the checks need.
  Answer check_blob(zn_zarnel* pool, const Bytes& tag, bool fast = false,
                    bool verify_blocklets = false) {
    return answer_of(in_session(pool, [&](zn_cluster_view* view) {
      zn_blob* blob = nullptr;
      u64 es = zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(pool), tag.data(), ZN_BLOB_LOCK_WRITE,
                                      0, ZN_BLOB_TREE_FAIL_UNAVAILABLE, log_.get(), nullptr, &blob);
      if (es == 0 && blob == nullptr) return es_create(99, "no BLOB");
      if (es == 0)
        es =
            zn_verify_blob_blocklets(pool, log_.get(), view, nullptr, blob, fast, verify_blocklets);
      zn_blob_destroy(blob);
      return es;
    }));
  }

  Answer check_instances(zn_zarnel* pool, const Bytes& tag) {
    return answer_of(in_session(pool, [&](zn_cluster_view* view) {
      return zn_verify_blob_instances(pool, log_.get(), view, tag.data(), nullptr, false, false);
    }));
  }

  // The "Possibly Corrupt" flag of each instance of the tag, in the
  // iterator's order.
  std::vector<bool> marks(zn_zarnel* pool, const Bytes& tag) {
    std::vector<bool> out;
    zn_blob_iterator* it = zn_blob_iterator_create_for_tag(zn_zarnel_get_blob_tree(pool),
                                                           tag.data(), 0, ZN_BLOB_ITERATOR_FORWARD);
    for (;;) {
      zn_blob_header* h = nullptr;
      EXPECT_EQ(code_of(zn_blob_iterator_next_header(it, log_.get(), &h, nullptr)), 0u);
      if (h == nullptr) break;
      out.push_back(zn_blob_header_test_flag(h, ZN_BLOB_FLAG_POSSIBLY_CORRUPT));
      zn_blob_header_destroy(h);
    }
    zn_blob_iterator_destroy(it);
    return out;
  }

  void mark(zn_zarnel* pool, const Bytes& tag) {
    zn_blob* blob = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(pool), tag.data(),
                                             ZN_BLOB_LOCK_WRITE, 0, ZN_BLOB_TREE_FAIL_UNAVAILABLE,
                                             log_.get(), nullptr, &blob)),
              0u);
    ASSERT_NE(blob, nullptr);
    zn_blob_set_flag(blob, log_.get(), ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    EXPECT_EQ(code_of(zn_blob_save(blob, log_.get())), 0u);
    zn_blob_destroy(blob);
  }

  // The cluster and partial hash of the blocklet at `position` of the
  // tag's best instance.
  void locate(zn_zarnel* pool, const Bytes& tag, u64 position, u32* cluster, u64* partial) {
    zn_blob* blob = nullptr;
    ASSERT_EQ(
        code_of(zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(pool), tag.data(), 0, 0,
                                       ZN_BLOB_TREE_FAIL_UNAVAILABLE, log_.get(), nullptr, &blob)),
        0u);
    ASSERT_NE(blob, nullptr);
    ASSERT_LT(position, zn_blob_get_blocklet_count(blob));
    zn_blob_blocklet* bb = zn_blob_create_blocklet(blob);
    ASSERT_EQ(code_of(zn_blob_get_blocklet(blob, position, log_.get(), bb)), 0u);
    *cluster = zn_blob_blocklet_get_cluster_number(bb);
    *partial = zn_blob_blocklet_get_partial_hash(bb);
    zn_blob_blocklet_destroy(bb);
    zn_blob_destroy(blob);
  }

  // Takes the blocklet at `position` of the tag's BLOB from its cluster.
  void damage(zn_zarnel* pool, const Bytes& tag, u64 position, Fault how) {
    u32 number = 0;
    u64 partial = 0;
    locate(pool, tag, position, &number, &partial);
    ASSERT_EQ(
        text_of(in_session(pool,
                           [&](zn_cluster_view* view) {
                             zn_cluster* c = nullptr;
                             u64 es = zn_cluster_view_check_out(view, log_.get(), number, 0, &c);
                             if (es != 0) return es;
                             const i64 at = zn_cluster_find_blocklet_key(c, partial);
                             if (at < 0) es = es_create(99, "the blocklet is not in its cluster");
                             if (es == 0 && how == Fault::placeholder)
                               zn_cluster_set_blocklet_flags(c, static_cast<u32>(at),
                                                             ZN_BLOCKLET_FLAG_PLACEHOLDER, true);
                             if (es == 0 && how == Fault::gone) {
                               zn_cluster_set_reference_count(c, zn_zarnel_get_statistics(pool),
                                                              log_.get(), static_cast<u32>(at), 0);
                               es = zn_cluster_view_compact(view, log_.get(), c, nullptr, nullptr);
                               if (es == 0 && zn_cluster_find_blocklet_key(c, partial) >= 0)
                                 es = es_create(99, "the compaction kept the blocklet");
                             }
                             return es_merge(es, zn_cluster_view_check_in(view, c, 0));
                           })),
        "");
  }

  // A copy of the best instance of `tag` stored as an instance of `as`
  // (the same tag: a further instance), its blocklet at `at` changed by
  // `fault`.
  void copy_blob(zn_zarnel* pool, const Bytes& tag, const Bytes& as, u64 at, Fault fault) {
    log_object* log = log_.get();
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
    zn_blob* from = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_find_blob(tree, tag.data(), 0, 0, ZN_BLOB_TREE_FAIL_UNAVAILABLE,
                                             log, nullptr, &from)),
              0u);
    ASSERT_NE(from, nullptr);
    const u64 width = zn_blob_get_hash_width(from);
    zn_blob* made = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_new_blob(tree, log, width, false, &made)), 0u);
    zn_blob_blocklet* bb = zn_blob_create_blocklet(from);
    for (u64 i = 0; i < zn_blob_get_blocklet_count(from); i++) {
      ASSERT_EQ(code_of(zn_blob_get_blocklet(from, i, log, bb)), 0u);
      u8 hash[64] = {};
      zn_blob_blocklet_get_hash(bb, hash, width);
      u32 cluster = zn_blob_blocklet_get_cluster_number(bb);
      if (i == at && fault == Fault::hash) hash[0] ^= 0xFF;
      if (i == at && fault == Fault::cluster) cluster = kPastEveryCluster;
      ASSERT_EQ(
          code_of(zn_blob_add_blocklet(
              made, zn_blob_blocklet_get_offset(bb), cluster, zn_blob_blocklet_get_pattern(bb),
              hash, width, zn_blob_blocklet_get_data_length(bb), zn_blob_blocklet_get_length(bb),
              zn_blob_blocklet_get_flags(bb), log)),
          0u);
    }
    zn_blob_blocklet_destroy(bb);
    zn_blob_set_reference_counts(made, log, 1, 1);
    zn_blob_set_flag(made, log, ZN_BLOB_FLAG_PARTIAL, false);
    zn_blob_set_tag(made, as.data());
    EXPECT_EQ(code_of(zn_blob_save(made, log)), 0u);
    zn_blob_destroy(made);
    zn_blob_destroy(from);
  }

  bool log_has(const std::string& text) { return log_.text().find(text) != std::string::npos; }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::vector<std::unique_ptr<zn_pool_testing::Pool>> pools_;
};

// A blocklet its cluster lost or holds only as a placeholder, a list
// naming a blocklet its cluster does not hold or a cluster the pool does
// not have: each makes the check answer corruption with its reason and
// marks the BLOB; a whole BLOB marked before loses the mark at its check.
TEST_F(VerifyBlobsPool, DamageMarksTheBlobAndACleanCheckClearsTheMark) {
  struct Case {
    const char* name;
    Fault fault;
    const char* reason;
  };
  const Case cases[] = {
      {"a blocklet gone from its cluster", Fault::gone, "Internal reference #18DE769B."},
      {"a placeholder", Fault::placeholder, "Internal reference #03A740B8."},
      {"a hash its cluster does not hold", Fault::hash, "Internal reference #18DE769B."},
      {"a cluster past the highest", Fault::cluster, "Internal reference #670A8097."},
  };
  zn_zarnel* pool = make_pool("p");
  u64 seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tag = store(pool, random_bytes(96 * 1024, seed++));
    mark(pool, tag);
    EXPECT_EQ(check_blob(pool, tag).code, 0u);
    EXPECT_EQ(marks(pool, tag), std::vector<bool>{false});
    Bytes damaged = tag;
    if (c.fault == Fault::gone || c.fault == Fault::placeholder) {
      damage(pool, tag, 5, c.fault);
    } else {
      damaged[0] ^= 0xFF;
      copy_blob(pool, tag, damaged, 5, c.fault);
    }
    const Answer a = check_blob(pool, damaged);
    EXPECT_EQ(a.code, ZN_ERROR_CORRUPTION);
    EXPECT_NE(a.text.find(c.reason), std::string::npos) << a.text;
    EXPECT_EQ(marks(pool, damaged), std::vector<bool>{true});
  }
}

// Three instances of one tag, two of them naming what no cluster holds: the tag passes, the two are
// marked, and the log gives the counts. With the whole one damaged too, the tag is corrupt.
TEST_F(VerifyBlobsPool, ATagPassesWhileOneInstanceIsWhole) {
  zn_zarnel* pool = make_pool("p");
  const Bytes tag = store(pool, random_bytes(64 * 1024, 7));
  copy_blob(pool, tag, tag, 2, Fault::hash);
  copy_blob(pool, tag, tag, 9, Fault::cluster);
  ASSERT_EQ(marks(pool, tag).size(), 3u);

  EXPECT_EQ(check_instances(pool, tag).code, 0u);
  const std::vector<bool> after = marks(pool, tag);
  EXPECT_EQ(std::count(after.begin(), after.end(), true), 2);
  EXPECT_TRUE(log_has("BLOB " + hex_of(tag) + " has 2 corrupt instances out of 3 total."))
      << log_.text();
  EXPECT_FALSE(log_has("BLOB " + hex_of(tag) + " is corrupt."));

  damage(pool, tag, 4, Fault::placeholder);
  EXPECT_EQ(check_instances(pool, tag).code, ZN_ERROR_CORRUPTION);
  EXPECT_EQ(marks(pool, tag), std::vector<bool>(3, true));
  EXPECT_TRUE(log_has("BLOB " + hex_of(tag) + " is corrupt.")) << log_.text();

  Bytes missing = tag;
  missing[0] ^= 0xFF;
  const Answer a = check_instances(pool, missing);
  EXPECT_EQ(a.code, ZN_ERROR_BLOB_NOT_FOUND);
  EXPECT_NE(a.text.find("Internal reference #18F53A20."), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("BLOB " + hex_of(missing) + " is not in the zarnel."), std::string::npos)
      << a.text;
}

// One batch reads each cluster once, in the order of the cluster header
// log, not of cluster numbers: a cluster whose header was written again
// lies last in the log and is read last. Plain checks reload each
// cluster (flags 16), the full scan loads its body too (17), fast reads
// none of the clusters the table does not flag. A byte of a body changed
// on disk is seen by the full scan alone.
TEST_F(VerifyBlobsPool, ReadsEachClusterOnceInHeaderLogOrderAndScansBodiesOnRequest) {
  zn_zarnel* pool = make_pool("p");
  const Bytes a = random_bytes(64 * 1024, 71);
  Bytes data = a;
  const Bytes b = random_bytes(160 * 1024, 72);
  data.insert(data.end(), b.begin(), b.end());
  data.insert(data.end(), a.begin(), a.end());
  const Bytes tag = store(pool, data);
  // The BLOB's clusters, and the first one's header written again.
  std::set<u32> clusters;
  u64 count = 0;
  {
    zn_blob* blob = nullptr;
    ASSERT_EQ(
        code_of(zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(pool), tag.data(), 0, 0,
                                       ZN_BLOB_TREE_FAIL_UNAVAILABLE, log_.get(), nullptr, &blob)),
        0u);
    count = zn_blob_get_blocklet_count(blob);
    zn_blob_destroy(blob);
  }
  for (u64 i = 0; i < count; i++) {
    u32 number = 0;
    u64 partial = 0;
    locate(pool, tag, i, &number, &partial);
    clusters.insert(number);
  }
  ASSERT_GE(clusters.size(), 3u);
  const u32 first = *clusters.begin();
  ASSERT_EQ(text_of(in_session(
                pool,
                [&](zn_cluster_view* view) {
                  zn_cluster* c = nullptr;
                  u64 es = zn_cluster_view_check_out(view, log_.get(), first, 0, &c);
                  if (es != 0) return es;
                  zn_cluster_set_blocklet_flags(c, 0, ZN_BLOCKLET_FLAG_BUDGET_LIMITED, true);
                  zn_cluster_set_blocklet_flags(c, 0, ZN_BLOCKLET_FLAG_BUDGET_LIMITED, false);
                  es = zn_cluster_view_check_in(view, c, 0);
                  // Written now, behind every header the store wrote: left
                  // to the cache, the first reloading check-out below would
                  // write it and move it under the walk's feet.
                  return es != 0 ? es : zn_cluster_view_flush(view, log_.get());
                })),
            "");
  // cluster -> its header's place in the log
  const auto places = [&] {
    std::map<u32, u32> out;
    EXPECT_EQ(text_of(in_session(pool,
                                 [&](zn_cluster_view* view) {
                                   u64 es = 0;
                                   for (u32 n : clusters)
                                     if (es == 0)
                                       es = zn_cluster_view_get_header_log_offset(view, n, &out[n]);
                                   return es;
                                 })),
              "");
    return out;
  };
  std::map<u32, u32> place = places();
  std::vector<u32> expected(clusters.begin(), clusters.end());
  std::sort(expected.begin(), expected.end(),
            [&](u32 x, u32 y) { return place[x] != place[y] ? place[x] < place[y] : x < y; });
  ASSERT_EQ(expected.back(), first) << "the rewritten header lies last in the log";

  struct Case {
    const char* name;
    bool fast;
    bool verify_blocklets;
    u32 flags;
  };
  const Case cases[] = {
      {"plain", false, false, 16}, {"full scan", false, true, 17}, {"fast", true, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordCheckOuts record;
    const Answer a = answer_of(in_session(pool, [&](zn_cluster_view* view) {
      zn_blob* blob = nullptr;
      u64 es = zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(pool), tag.data(), ZN_BLOB_LOCK_WRITE,
                                      0, ZN_BLOB_TREE_FAIL_UNAVAILABLE, log_.get(), nullptr, &blob);
      if (es == 0) {
        zn::scoped_seam_fake<zn::cluster_view_fake> on(&record);
        es = zn_verify_blob_blocklets(pool, log_.get(), view, nullptr, blob, c.fast,
                                      c.verify_blocklets);
      }
      zn_blob_destroy(blob);
      return es;
    }));
    EXPECT_EQ(a.code, 0u) << a.text;
    std::vector<std::pair<u32, u32>> wanted;
    if (!c.fast)
      for (u32 n : expected) wanted.emplace_back(n, c.flags);
    EXPECT_EQ(record.seen, wanted);
  }
  // Checking wrote no header: the order the walks followed still holds.
  EXPECT_EQ(places(), place);

  u32 number = 0;
  u64 partial = 0;
  locate(pool, tag, count / 2, &number, &partial);
  std::string path;
  u64 at = 0;
  ASSERT_EQ(text_of(in_session(
                pool,
                [&](zn_cluster_view* view) {
                  zn_cluster_body_tree* tree = nullptr;
                  u64 es = zn_cluster_cache_get_body_tree(zn_cluster_view_get_cache(view), &tree);
                  if (es != 0) return es;
                  rope* r = zn_cluster_body_tree_get_path(tree, number);
                  path = rope_cstr(r);
                  rope_destroy(r);
                  zn_cluster* c = nullptr;
                  es = zn_cluster_view_check_out(view, log_.get(), number, 0, &c);
                  if (es != 0) return es;
                  zn_cluster_blocklet_entry e;
                  zn_cluster_get_blocklet_entry(
                      c, static_cast<u32>(zn_cluster_find_blocklet_key(c, partial)), &e);
                  at = e.offset + e.serialised_length / 2;
                  return zn_cluster_view_check_in(view, c, 0);
                })),
            "");
  {
    std::fstream body(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(body.good()) << path;
    body.seekg(static_cast<std::streamoff>(at));
    const int old = body.get();
    body.seekp(static_cast<std::streamoff>(at));
    body.put(static_cast<char>(old ^ 0x5A));
  }
  EXPECT_EQ(check_blob(pool, tag).code, 0u);
  EXPECT_EQ(marks(pool, tag), std::vector<bool>{false});
  const Answer scanned = check_blob(pool, tag, false, true);
  EXPECT_EQ(scanned.code, ZN_ERROR_CORRUPTION);
  EXPECT_NE(scanned.text.find("Internal reference #03A740B8."), std::string::npos) << scanned.text;
  EXPECT_EQ(marks(pool, tag), std::vector<bool>{true});
}

// Batches of three records, and of one, find what one batch finds, on a
// BLOB whose blocklets repeat (duplicate pairs across and within batches)
// and spread over several clusters.
TEST_F(VerifyBlobsPool, SmallBatchesFindWhatOneBatchFinds) {
  const Bytes a = random_bytes(48 * 1024, 21);
  Bytes data = a;
  const Bytes b = random_bytes(80 * 1024, 22);
  data.insert(data.end(), b.begin(), b.end());
  data.insert(data.end(), a.begin(), a.end());
  struct Case {
    const char* name;
    i64 buffer;
  };
  const Case cases[] = {{"one batch", 0}, {"batches of three", 3 * 32}, {"batches of one", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zn_zarnel* pool = make_pool(c.name, [&](zn_settings* s) {
      if (c.buffer != 0) zn_settings_set_integer(s, ZN_SETTING_VerifyBufferSize_, c.buffer);
    });
    const Bytes tag = store(pool, data);
    EXPECT_EQ(check_blob(pool, tag).code, 0u);
    EXPECT_EQ(marks(pool, tag), std::vector<bool>{false});
    damage(pool, tag, 20, Fault::placeholder);
    EXPECT_EQ(check_blob(pool, tag).code, ZN_ERROR_CORRUPTION);
    EXPECT_EQ(marks(pool, tag), std::vector<bool>{true});
    EXPECT_EQ(code_of(pools_.back()->close(true, log_.get())), 0u);
  }
}

// Fast looks only into clusters the cluster table flags corrupt: a
// placeholder passes until the table learns of it. The full blocklet scan
// passes a whole BLOB.
TEST_F(VerifyBlobsPool, FastSkipsClustersNotFlaggedCorrupt) {
  zn_zarnel* pool = make_pool("p");
  const Bytes tag = store(pool, random_bytes(64 * 1024, 31));
  EXPECT_EQ(check_blob(pool, tag, false, true).code, 0u);
  damage(pool, tag, 3, Fault::placeholder);
  u32 number = 0;
  u64 partial = 0;
  locate(pool, tag, 3, &number, &partial);
  const auto flagged = [&] {
    bool on = false;
    EXPECT_EQ(code_of(in_session(pool,
                                 [&](zn_cluster_view* view) {
                                   return zn_cluster_view_get_cluster_table_flag(
                                       view, number, ZN_CLUSTER_TABLE_CORRUPT, false, &on);
                                 })),
              0u);
    return on;
  };
  // The write-back of the damaged header flagged the cluster; the table
  // is put back as it was before the write-back.
  ASSERT_TRUE(flagged());
  ASSERT_EQ(code_of(zn_cluster_table_set_flag(
                zn_cluster_cache_get_cluster_table(zn_zarnel_get_cluster_cache(pool)), number,
                ZN_CLUSTER_TABLE_CORRUPT, false, ZN_CLUSTER_TABLE_REASON_UPDATE)),
            0u);
  ASSERT_FALSE(flagged());
  EXPECT_EQ(check_blob(pool, tag, true).code, 0u);
  EXPECT_EQ(marks(pool, tag), std::vector<bool>{false});

  EXPECT_EQ(code_of(in_session(pool,
                               [&](zn_cluster_view* view) {
                                 zn_cluster* c = nullptr;
                                 u64 es =
                                     zn_cluster_view_check_out(view, log_.get(), number, 0, &c);
                                 if (es != 0) return es;
                                 es = zn_cluster_view_correct_cluster_flags(view, c, log_.get());
                                 return es_merge(es, zn_cluster_view_check_in(view, c, 0));
                               })),
            0u);
  ASSERT_TRUE(flagged());
  EXPECT_EQ(check_blob(pool, tag, true).code, ZN_ERROR_CORRUPTION);
  EXPECT_EQ(marks(pool, tag), std::vector<bool>{true});
}

// The walk over every BLOB: corruption sets the status and the walk goes
// on; every BLOB statistic it counts (a BLOB of three references tenured
// at a threshold of 3 among them) equals what the pool counted as it
// stored; a cluster that cannot be read ends it with that error, every
// mark as it was; a client's cancel ends it with 10017.
TEST_F(VerifyBlobsPool, ListsWalkReportsCorruptionCountsAndCancels) {
  zn_zarnel* pool = make_pool(
      "p", [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_BLOBTenureThreshold_, 3); });
  std::vector<Bytes> tags;
  for (u64 i = 0; i < 4; i++)
    tags.push_back(store(pool, random_bytes((16 + 24 * i) * 1024, 40 + i)));
  // One BLOB of three references: tenured, its figures counted thrice.
  {
    zn_pool_testing::Session session(pool, log_.get());
    ASSERT_EQ(text_of(session.begin()), "");
    ASSERT_EQ(
        text_of(zn_store_parsed_increment_reference_count(
            session.transaction(), log_.get(), tags[3].data(), 2, false, false, false, nullptr)),
        "");
    ASSERT_EQ(text_of(session.end()), "");
  }
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  const auto walk = [&](zn_statistics* computed, u32* status) {
    return answer_of(in_session(pool, [&](zn_cluster_view* view) {
      zn_blob_iterator* it = zn_blob_iterator_create_all(tree, nullptr, 0);
      const u64 es =
          zn_verify_blob_lists(pool, log_.get(), view, it, computed, observe, status, false);
      zn_blob_iterator_destroy(it);
      return es;
    }));
  };

  // Two BLOBs marked before: clearing their marks writes them anew while
  // the walk goes on, and still each is counted once.
  mark(pool, tags[0]);
  mark(pool, tags[2]);
  zn_statistics* computed = zn_statistics_create();
  u32 status = 99;
  EXPECT_EQ(walk(computed, &status).code, 0u);
  EXPECT_EQ(status, ZN_VERIFY_STATUS_OK);
  const zn_statistics* kept = zn_zarnel_get_statistics(pool);
  // Every statistic a BLOB check counts: the BLOB figures, the size
  // buckets, the fragmentation samples.
  std::vector<u32> ids = {ZN_STAT_INPUT_BYTES,
                          ZN_STAT_INPUT_BLOCKLETS,
                          ZN_STAT_INPUT_BLOBS,
                          ZN_STAT_DATA_BLOBS,
                          ZN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES,
                          ZN_STAT_TENURE_BLOBS,
                          ZN_STAT_FILTERED_BLOBS,
                          ZN_STAT_BUDGET_LIMITED_BLOBS,
                          ZN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES,
                          ZN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT};
  for (u32 id = ZN_STAT_FRAGMENTATION; id < ZN_STAT_FRAGMENTATION + 22 * 10 + 10; id++)
    ids.push_back(id);
  for (u32 id = ZN_STAT_BLOB_SIZE; id < ZN_STAT_BLOB_SIZE + 22; id++) ids.push_back(id);
  for (u32 id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(zn_statistics_get(computed, id), zn_statistics_get(kept, id));
  }
  EXPECT_EQ(zn_statistics_get(computed, ZN_STAT_INPUT_BLOBS), 6);
  EXPECT_EQ(zn_statistics_get(computed, ZN_STAT_TENURE_BLOBS), 1);
  zn_statistics_destroy(computed);
  EXPECT_EQ(marks(pool, tags[0]), std::vector<bool>{false});
  EXPECT_EQ(marks(pool, tags[2]), std::vector<bool>{false});

  damage(pool, tags[1], 2, Fault::placeholder);
  status = 99;
  EXPECT_EQ(walk(nullptr, &status).code, 0u);
  EXPECT_EQ(status, ZN_VERIFY_STATUS_CORRUPT);
  EXPECT_EQ(marks(pool, tags[1]), std::vector<bool>{true});
  EXPECT_EQ(marks(pool, tags[3]), std::vector<bool>{false});
  EXPECT_TRUE(log_has("Verifying BLOBs' blocklet lists"));

  // A cluster that cannot be read is no finding about the BLOB: the walk
  // ends with that error and every mark stays as it was.
  {
    FailCheckOuts failing;
    zn::scoped_seam_fake<zn::cluster_view_fake> on(&failing);
    const Answer failed = walk(nullptr, &status);
    EXPECT_EQ(failed.code, ZN_ERROR_FILE_IO);
    EXPECT_NE(failed.text.find("injected read failure"), std::string::npos) << failed.text;
  }
  for (u64 i = 0; i < tags.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(marks(pool, tags[i]), std::vector<bool>{i == 1});
  }

  hx_observe_set_value(observe, ZN_PROGRESS_CANCEL_KEY, ZN_PROGRESS_CANCEL_VALUE, 0);
  const Answer cancelled = walk(nullptr, &status);
  EXPECT_EQ(cancelled.code, ZN_ERROR_CANCELLED);
  EXPECT_NE(cancelled.text.find("Transaction has been canceled."), std::string::npos);
  hx_observe_destroy(observe);
}

// An analysis pool refuses the walk unless it is fast, with the refusal's
// text.
TEST_F(VerifyBlobsPool, AnalysisPoolRefusesTheWalk) {
  zn_zarnel* pool =
      make_pool("a", [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_PoolType_, 1); });
  store(pool, random_bytes(16 * 1024, 50));
  const Answer refused = answer_of(zn_verify_check_pool_type(pool));
  EXPECT_EQ(refused.code, ZN_ERROR_NOT_SUPPORTED);
  EXPECT_NE(refused.text.find("Internal reference #E06C2124."), std::string::npos);
  EXPECT_NE(refused.text.find("Verify is unsupported on an analysis Zarnel."), std::string::npos)
      << refused.text;
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "full");
    u32 status = 99;
    const Answer a = answer_of(in_session(pool, [&](zn_cluster_view* view) {
      zn_blob_iterator* it = zn_blob_iterator_create_all(zn_zarnel_get_blob_tree(pool), nullptr, 0);
      const u64 es =
          zn_verify_blob_lists(pool, log_.get(), view, it, nullptr, nullptr, &status, fast);
      zn_blob_iterator_destroy(it);
      return es;
    }));
    EXPECT_EQ(a.code, fast ? 0u : ZN_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(status, ZN_VERIFY_STATUS_OK);
  }
}

}  // namespace zn_verify_blobs_pool_test
