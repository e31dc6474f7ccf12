// BLOB deletion on pools on disk (the pool rig, small profile): references
// taken off, a BLOB deleted whole, the copies a deduplication threshold
// made, a cancelled store taken back (and the clusters it cut read whole
// after), and what the pool's statistics say afterwards; the store's own
// copy at DuplicateThreshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_view_seam_testing.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace zn_delete_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::cluster_references;
using zn_pool_testing::code_of;
using zn_pool_testing::random_bytes;

// What the clusters of a pool hold: the sum of every blocklet's count, the
// blocklets with a count, and the copies (flag 0x10) with their counts.
struct ClusterFigures {
  u64 references = 0;
  u64 referenced = 0;
  u64 copies = 0;
  u64 copy_references = 0;
  bool operator==(const ClusterFigures&) const = default;
};

class DeletePool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
  }
  void TearDown() override {
    for (auto& pool : pools_)
      if (pool->is_open()) code_of(pool->close(true, log_.get()));
  }

  // A new pool on the small profile with `configure` applied, open.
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
    EXPECT_EQ(zn_pool_testing::text_of(zn_pool_testing::store_blob(pool, data, &tag, log_.get())),
              "");
    return tag;
  }

  // Runs `fn` on a transaction of a session of its own, ended (so flushed)
  // after.
  u64 in_session(zn_zarnel* pool, const std::function<u64(zn_transaction*)>& fn) {
    zn_pool_testing::Session s(pool, log_.get());
    u64 es = s.begin();
    if (es == 0) es = fn(s.transaction());
    // The session's ending flushes its work: its failure is the answer's.
    const u64 ended = s.end();
    if (es == 0) return ended;
    if (ended != 0) es_free(ended);
    return es;
  }

  u64 add_references(zn_zarnel* pool, const Bytes& tag, u32 count) {
    return in_session(pool, [&](zn_transaction* t) {
      return zn_store_parsed_increment_reference_count(t, log_.get(), tag.data(), count, false,
                                                       false, false, nullptr);
    });
  }

  u64 delete_blob(zn_zarnel* pool, const Bytes& tag, u32 amount, bool no_compaction = false) {
    return in_session(pool, [&](zn_transaction* t) {
      zn_delete_request request{tag.data(), amount, static_cast<u8>(no_compaction), 1};
      return zn_delete_blob(t, log_.get(), &request, nullptr);
    });
  }

  u64 delete_all(zn_zarnel* pool, const Bytes& tag, u32 flags = ZN_DELETE_TAG_WAIT) {
    return in_session(pool, [&](zn_transaction* t) {
      return zn_delete_blob_all(t, log_.get(), tag.data(), flags, nullptr);
    });
  }

  // The tag's total BLOB reference count; 0 when it is not stored.
  u64 references(zn_zarnel* pool, const Bytes& tag) {
    u8 found = 0;
    u64 total = 0;
    EXPECT_EQ(code_of(zn_blob_tree_query_blob(
                  zn_zarnel_get_blob_tree(pool), tag.data(), ZN_BLOB_LOCK_UNLOCKED, log_.get(),
                  &found, &total, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
              0u);
    return found != 0 ? total : 0;
  }

  // Every cluster the pool handed out, read through a view of its own;
  // `each` may change a checked-out cluster (then it is written back).
  ClusterFigures clusters(zn_zarnel* pool, const std::function<void(zn_cluster*)>& each = {},
                          u32 flags = 0) {
    ClusterFigures f;
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_transaction_create(pool, log_.get(), &t)), 0u);
    if (t == nullptr) return f;
    zn_cluster_view* view = zn_transaction_get_cluster_view(t);
    const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
    for (u32 n = 1; n <= highest; n++) {
      zn_cluster* c = nullptr;
      if (code_of(zn_cluster_view_check_out(view, log_.get(), n, flags, &c)) != 0 || c == nullptr)
        continue;
      if (each) each(c);
      for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++) {
        zn_cluster_blocklet_entry be;
        zn_cluster_get_blocklet_entry(c, i, &be);
        f.references += be.reference_count;
        f.referenced += be.reference_count != 0;
        if ((be.flags & ZN_BLOCKLET_FLAG_DUPLICATE) != 0) {
          f.copies++;
          f.copy_references += be.reference_count;
        }
      }
      EXPECT_EQ(code_of(zn_cluster_view_check_in(view, c, 0)), 0u);
    }
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
    return f;
  }

  i64 statistic(zn_zarnel* pool, u32 id) {
    return zn_statistics_get(zn_zarnel_get_statistics(pool), id);
  }

  bool log_has(const std::string& text) { return log_.text().find(text) != std::string::npos; }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::vector<std::unique_ptr<zn_pool_testing::Pool>> pools_;
};

// The cases on one BLOB of three stored references: what each deletion
// answers, the references left, and whether the clusters lost theirs.
TEST_F(DeletePool, ReferencesTakenOff) {
  struct Case {
    const char* name;
    u32 amount;
    bool all;
    u32 code;
    u64 left;
    bool clusters_empty;
  };
  const Case cases[] = {
      {"two of three", 2, false, 0, 1, false},
      {"all three", 3, false, 0, 0, true},
      {"more than stored", 4, false, ZN_ERROR_INVALID_ARGUMENT, 3, false},
      {"zero", 0, false, ZN_ERROR_INVALID_ARGUMENT, 3, false},
      {"delete all", 0, true, 0, 0, true},
  };
  zn_zarnel* pool = make_pool("p");
  const Bytes data = random_bytes(300 * 1024, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tag = store(pool, data);
    ASSERT_EQ(code_of(add_references(pool, tag, 2)), 0u);
    ASSERT_EQ(references(pool, tag), 3u);
    const ClusterFigures before = clusters(pool);
    ASSERT_GT(before.references, 0u);
    const u64 es = c.all ? delete_all(pool, tag) : delete_blob(pool, tag, c.amount);
    EXPECT_EQ(code_of(es), c.code);
    EXPECT_EQ(references(pool, tag), c.left);
    const ClusterFigures after = clusters(pool);
    if (c.clusters_empty) {
      EXPECT_EQ(after.references, 0u);
      std::vector<Bytes> tags;
      ASSERT_EQ(code_of(zn_pool_testing::list_blobs(pool, log_.get(), &tags)), 0u);
      EXPECT_TRUE(tags.empty());
    } else {
      EXPECT_EQ(after, before);
    }
    if (references(pool, tag) != 0) {
      ASSERT_EQ(code_of(delete_all(pool, tag)), 0u);
    }
  }
}

TEST_F(DeletePool, RefusalsChangeNothing) {
  zn_zarnel* pool = make_pool("p");
  const Bytes tag = store(pool, random_bytes(100 * 1024, 3));
  const ClusterFigures before = clusters(pool);
  Bytes absent = tag;
  absent[0] ^= 0xFF;
  const u64 missing = delete_blob(pool, absent, 1);
  ASSERT_NE(missing, 0u);
  EXPECT_EQ(es_code(missing), ZN_ERROR_BLOB_NOT_FOUND);
  EXPECT_NE(zn_pool_testing::text_of(missing).find("is not in the zarnel."), std::string::npos);

  // With compaction turned off in the pool's states, only a deletion that
  // leaves compaction for later runs.
  zn_states_set(zn_zarnel_get_states(pool), ZN_STATES_COMPACT_DISABLED, 1);
  const u64 refused = delete_blob(pool, tag, 1);
  ASSERT_NE(refused, 0u);
  EXPECT_EQ(es_code(refused), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_NE(
      zn_pool_testing::text_of(refused).find("Compact operations are temporarily unavailable."),
      std::string::npos);
  EXPECT_EQ(references(pool, tag), 1u);
  EXPECT_EQ(clusters(pool), before);
  EXPECT_EQ(code_of(delete_blob(pool, tag, 1, true)), 0u);
  zn_states_set(zn_zarnel_get_states(pool), ZN_STATES_COMPACT_DISABLED, 0);
  EXPECT_EQ(references(pool, tag), 0u);
  EXPECT_EQ(clusters(pool).references, 0u);
}

// Deleting all of a BLOB follows the flags its tag carries as deleting
// references does: compaction turned off in the pool's states refuses it
// unless compaction is left for later, and without the wait flag a tag in
// use answers at once.
TEST_F(DeletePool, DeleteAllFollowsTheTagFlags) {
  struct Case {
    const char* name;
    bool compaction_off;
    bool tag_in_use;
    u32 flags;
    u32 code;
  };
  const Case cases[] = {
      {"compaction off", true, false, ZN_DELETE_TAG_WAIT, ZN_ERROR_TEMPORARILY_UNAVAILABLE},
      {"compaction off, left for later", true, false,
       ZN_DELETE_TAG_WAIT | ZN_DELETE_TAG_NO_COMPACTION, 0},
      {"tag in use, no wait", false, true, 0, ZN_ERROR_BUSY},
      {"no wait", false, false, 0, 0},
  };
  zn_zarnel* pool = make_pool("p");
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tag = store(pool, random_bytes(64 * 1024, 13));
    zn_states_set(zn_zarnel_get_states(pool), ZN_STATES_COMPACT_DISABLED, c.compaction_off);
    zn_blob_record* held =
        c.tag_in_use ? zn_blob_tree_protect_tag(tree, tag.data(), ZN_BLOB_LOCK_DELETE) : nullptr;
    EXPECT_EQ(code_of(delete_all(pool, tag, c.flags)), c.code);
    if (held != nullptr) zn_blob_tree_unprotect_tag(tree, held, tag.data(), ZN_BLOB_LOCK_DELETE);
    zn_states_set(zn_zarnel_get_states(pool), ZN_STATES_COMPACT_DISABLED, 0);
    EXPECT_EQ(references(pool, tag), c.code == 0 ? 0u : 1u);
    if (references(pool, tag) != 0) {
      ASSERT_EQ(code_of(delete_all(pool, tag)), 0u);
    }
  }
}

// Counts found lower than the deletion takes are reported as untrusted.
TEST_F(DeletePool, LowCountsAreReportedAsUntrusted) {
  zn_zarnel* pool = make_pool("p");
  const Bytes tag = store(pool, random_bytes(64 * 1024, 15));
  clusters(pool, [&](zn_cluster* c) {
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++)
      zn_cluster_set_reference_count(c, zn_zarnel_get_statistics(pool), log_.get(), i, 0);
  });
  EXPECT_EQ(code_of(delete_blob(pool, tag, 1)), 0u);
  EXPECT_TRUE(log_has("detected as untrusted"));
}

// A BLOB whose count reached the tenure threshold is never deleted, and
// the deletion still succeeds.
TEST_F(DeletePool, TenuredBlobStays) {
  zn_zarnel* pool = make_pool(
      "p", [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_BLOBTenureThreshold_, 3); });
  const Bytes tag = store(pool, random_bytes(64 * 1024, 5));
  ASSERT_EQ(code_of(add_references(pool, tag, 2)), 0u);
  const ClusterFigures before = clusters(pool);
  EXPECT_EQ(code_of(delete_blob(pool, tag, 1)), 0u);
  EXPECT_EQ(references(pool, tag), 3u);
  EXPECT_EQ(clusters(pool), before);
}

// Without reference counting the BLOB leaves the tree and no cluster
// changes: liberation reclaims the space.
TEST_F(DeletePool, WithoutReferenceCountingClustersStay) {
  zn_zarnel* pool = make_pool(
      "p", [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_ReferenceCounting_, 0); });
  const Bytes tag = store(pool, random_bytes(64 * 1024, 9));
  const ClusterFigures before = clusters(pool);
  EXPECT_EQ(code_of(delete_blob(pool, tag, 1)), 0u);
  EXPECT_EQ(references(pool, tag), 0u);
  EXPECT_EQ(clusters(pool), before);
}

// After deleting a BLOB whole, the pool's statistics are those of a pool
// that never stored it.
TEST_F(DeletePool, StatisticsAsIfNeverStored) {
  zn_zarnel* kept = make_pool("kept");
  zn_zarnel* fresh = make_pool("fresh");
  const Bytes a = random_bytes(200 * 1024, 11);
  Bytes b = random_bytes(150 * 1024, 12);
  // Shares its first part with `a`: some of its blocklets stay referenced.
  b.insert(b.begin(), a.begin(), a.begin() + 64 * 1024);
  store(kept, a);
  const Bytes tag = store(kept, b);
  ASSERT_EQ(code_of(add_references(kept, tag, 1)), 0u);
  ASSERT_EQ(code_of(delete_all(kept, tag)), 0u);
  store(fresh, a);
  const u32 ids[] = {ZN_STAT_INPUT_BYTES,    ZN_STAT_INPUT_BLOCKLETS,    ZN_STAT_INPUT_BLOBS,
                     ZN_STAT_FILTERED_BYTES, ZN_STAT_FILTERED_BLOCKLETS, ZN_STAT_FILTERED_BLOBS,
                     ZN_STAT_DATA_BYTES,     ZN_STAT_DATA_BLOCKLETS,     ZN_STAT_DATA_BLOBS};
  for (u32 id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(statistic(kept, id), statistic(fresh, id));
  }
  EXPECT_EQ(clusters(kept).references, clusters(fresh).references);
}

// A pool that keeps copies of blocklets (DuplicateThreshold) and lets a
// copy go once the original's count falls to DeduplicateThreshold or
// below; a BLOB stored in it, one of whose blocklets gets a copy in
// another cluster made here as the store makes one (the original flagged
// 0x8, the copy 0x10 with one reference and the index entry).
class DeleteCopies : public DeletePool {
 protected:
  void make() {
    pool_ = make_pool("p", [](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_DuplicateThreshold, 4);
      zn_settings_set_integer(s, ZN_SETTING_DeduplicateThreshold, 3);
    });
    tag_ = store(pool_, random_bytes(96 * 1024, 21));
    other_ = store(pool_, random_bytes(64 * 1024, 23));
    log_object* log = log_.get();
    zn_transaction* t = nullptr;
    ASSERT_EQ(code_of(zn_transaction_create(pool_, log, &t)), 0u);
    zn_cluster_view* view = zn_transaction_get_cluster_view(t);
    zn_index* index = zn_zarnel_get_index(pool_);
    // The first blocklet the index samples, read whole.
    zn_cluster_blocklet_entry be{};
    std::vector<u8> data;
    u32 original = 0;
    const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
    for (u32 n = 1; n <= highest && original == 0; n++) {
      zn_cluster* c = nullptr;
      if (code_of(zn_cluster_view_check_out(view, log, n, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE,
                                            &c)) != 0 ||
          c == nullptr)
        continue;
      for (u32 i = 0; i < zn_cluster_get_blocklet_count(c) && original == 0; i++) {
        zn_cluster_get_blocklet_entry(c, i, &be);
        if (be.reference_count == 0 || zn_index_skips_hash(index, be.hash.bytes)) continue;
        data.resize(be.length);
        ASSERT_EQ(code_of(zn_cluster_get_blocklet_data(c, log, nullptr, i, data.data(), be.length)),
                  0u);
        zn_cluster_set_blocklet_flags(c, i, ZN_BLOCKLET_FLAG_DUPLICATED, true);
        original = n;
      }
      ASSERT_EQ(code_of(zn_cluster_view_check_in(view, c, 0)), 0u);
    }
    ASSERT_NE(original, 0u);
    original_cluster_ = original;
    zn_cluster* copy = nullptr;
    bool matched = false;
    ASSERT_EQ(
        code_of(zn_cluster_view_get_store_cluster(view, log, &be.hash, false, &copy, &matched)),
        0u);
    copy_cluster_ = zn_cluster_get_number(copy);
    ASSERT_NE(copy_cluster_, original);
    ASSERT_EQ(zn_cluster_add_blocklet(
                  copy, zn_zarnel_get_statistics(pool_), ZN_CLUSTER_OWN_COMPRESSION, data.data(),
                  be.length, be.data_length, be.hash.bytes, ZN_BLOCKLET_FLAG_DUPLICATE, 1, log),
              1u);
    ASSERT_EQ(code_of(zn_cluster_view_check_in(view, copy, 0)), 0u);
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(index, log, be.hash.bytes, &lock);
    ASSERT_EQ(code_of(zn_index_add_entry(index, log, &lock, copy_cluster_, be.hash.bytes)), 0u);
    zn_index_delete_stale_entries(index, log, &lock);
    ASSERT_EQ(code_of(zn_transaction_destroy(t, log)), 0u);
  }
  zn_zarnel* pool_ = nullptr;
  Bytes tag_;
  Bytes other_;
  u32 copy_cluster_ = 0;
  u32 original_cluster_ = 0;
};

TEST_F(DeleteCopies, CopyLetGoAtTheThreshold) {
  ASSERT_NO_FATAL_FAILURE(make());
  const ClusterFigures stored = clusters(pool_);
  ASSERT_GT(stored.copies, 0u);
  ASSERT_EQ(stored.copy_references, stored.copies);
  ASSERT_EQ(code_of(delete_blob(pool_, tag_, 1)), 0u);
  const ClusterFigures after = clusters(pool_);
  // The copy lost its reference with the original's last one.
  EXPECT_EQ(after.copy_references, 0u);
  EXPECT_FALSE(log_has("was kept"));
  EXPECT_EQ(statistic(pool_, ZN_STAT_QUARANTINE_DISK), 0);
  ASSERT_EQ(code_of(delete_blob(pool_, other_, 1)), 0u);
  EXPECT_EQ(clusters(pool_).references, 0u);
}

// A copy that something else still refers to (its count raised behind the
// store's back) keeps its index entry and its count: the deletion records
// it, warns and goes on.
TEST_F(DeleteCopies, CopyStillReferencedIsKept) {
  ASSERT_NO_FATAL_FAILURE(make());
  u64 raised = 0;
  clusters(pool_, [&](zn_cluster* c) {
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++) {
      zn_cluster_blocklet_entry be;
      zn_cluster_get_blocklet_entry(c, i, &be);
      if ((be.flags & ZN_BLOCKLET_FLAG_DUPLICATE) == 0) continue;
      zn_cluster_set_reference_count(c, zn_zarnel_get_statistics(pool_), log_.get(), i, 2);
      raised++;
    }
  });
  ASSERT_GT(raised, 0u);
  ASSERT_EQ(clusters(pool_).copy_references, 2 * raised);
  ASSERT_EQ(code_of(delete_blob(pool_, tag_, 1)), 0u);
  EXPECT_EQ(references(pool_, tag_), 0u);
  const ClusterFigures after = clusters(pool_);
  EXPECT_EQ(after.copies, raised);
  EXPECT_EQ(after.copy_references, 2 * raised);
  EXPECT_TRUE(log_has("was kept"));
  EXPECT_GT(statistic(pool_, ZN_STAT_QUARANTINE_DISK), 0);
  // Recorded, but no count was found low.
  EXPECT_FALSE(log_has("detected as untrusted"));
  Bytes back;
  EXPECT_EQ(code_of(zn_pool_testing::retrieve_blob(pool_, other_, &back, log_.get())), 0u);
}

// A view whose first check-in of one cluster fails with a full disk (the
// cluster is still checked in).
class DiskFullAtCheckInOf final : public zn::cluster_view_fake {
 public:
  explicit DiskFullAtCheckInOf(u32 number) : number_(number) {}
  u64 check_in(zn_cluster_view* view, zn_cluster* cluster, u32 flags) override {
    const bool fail = !failed_ && zn_cluster_get_number(cluster) == number_;
    const u64 es = cluster_view_fake::check_in(view, cluster, flags);
    if (!fail) return es;
    failed_ = true;
    if (es != 0) es_free(es);
    return es_create(ZN_ERROR_STORE_DISK_FULL, "Injected: the disk is full.");
  }
  bool failed() const { return failed_; }

 private:
  u32 number_;
  bool failed_ = false;
};

// A cluster that cannot be finished (its compaction's check-in fails)
// still lets go of the copies of the blocklets it released: their flag is
// already cleared in it, so no later deletion would look for them.
TEST_F(DeleteCopies, CopyLetGoWhenItsClusterFails) {
  ASSERT_NO_FATAL_FAILURE(make());
  ASSERT_GT(clusters(pool_).copy_references, 0u);
  DiskFullAtCheckInOf view(original_cluster_);
  {
    zn::scoped_seam_fake<zn::cluster_view_fake> on(&view);
    EXPECT_EQ(code_of(delete_blob(pool_, tag_, 1)), ZN_ERROR_STORE_DISK_FULL);
  }
  EXPECT_TRUE(view.failed());
  EXPECT_EQ(clusters(pool_).copy_references, 0u);
}

// A view whose check-ins fail with a full disk once `after` more went
// through (each still checks the cluster in).
class DiskFullAtCheckIn final : public zn::cluster_view_fake {
 public:
  explicit DiskFullAtCheckIn(u32 after) : left_(after) {}
  u64 check_in(zn_cluster_view* view, zn_cluster* cluster, u32 flags) override {
    const u64 es = cluster_view_fake::check_in(view, cluster, flags);
    if (failed_ || left_-- != 0) return es;
    failed_ = true;
    if (es != 0) es_free(es);
    return es_create(ZN_ERROR_STORE_DISK_FULL, "Injected: the disk is full.");
  }
  bool failed() const { return failed_; }

 private:
  u32 left_;
  bool failed_ = false;
};

// A store that does not complete takes back every reference it added: the
// clusters' counts and the pool's figures are those from before it, and
// no BLOB of it is left.
TEST_F(DeletePool, StoreThatEndsEarlyLeavesEveryCount) {
  zn_zarnel* pool = make_pool("p");
  const Bytes earlier = random_bytes(160 * 1024, 41);
  store(pool, earlier);
  // Shares its first part with the earlier BLOB: references on blocklets
  // that existed go back as well as the new blocklets' own.
  Bytes data(earlier.begin(), earlier.begin() + 96 * 1024);
  const Bytes fresh = random_bytes(256 * 1024, 42);
  data.insert(data.end(), fresh.begin(), fresh.end());
  const u32 ids[] = {ZN_STAT_INPUT_BYTES, ZN_STAT_INPUT_BLOCKLETS, ZN_STAT_INPUT_BLOBS,
                     ZN_STAT_DATA_BYTES,  ZN_STAT_DATA_BLOCKLETS,  ZN_STAT_DATA_BLOBS};
  struct Case {
    const char* name;
    bool disk_full;  // else cancelled half-way
  };
  for (const Case c : {Case{"cancelled half-way", false}, Case{"disk full at check-in", true}}) {
    SCOPED_TRACE(c.name);
    const ClusterFigures before = clusters(pool);
    std::vector<i64> figures;
    for (u32 id : ids) figures.push_back(statistic(pool, id));
    zn_pool_testing::Session session(pool, log_.get());
    ASSERT_EQ(code_of(session.begin()), 0u);
    if (c.disk_full) {
      DiskFullAtCheckIn view(4);
      zn::scoped_seam_fake<zn::cluster_view_fake> on(&view);
      Bytes tag;
      EXPECT_EQ(code_of(session.store(data, &tag, 16 * 1024)), ZN_ERROR_STORE_DISK_FULL);
      EXPECT_TRUE(view.failed());
    } else {
      zn::store_stream_port* s = nullptr;
      ASSERT_EQ(code_of(session.port()->create_store_stream({}, nullptr, &s)), 0u);
      ASSERT_EQ(code_of(s->write(data.data(), data.size() / 2)), 0u);
      // Half-way means blocklets already stored.
      EXPECT_GT(statistic(pool, ZN_STAT_INPUT_BLOCKLETS), figures[1]);
      EXPECT_EQ(code_of(s->cancel()), 0u);
      s->destroy();
    }
    EXPECT_EQ(code_of(session.end()), 0u);
    EXPECT_EQ(clusters(pool), before);
    for (size_t i = 0; i < std::size(ids); i++) {
      SCOPED_TRACE(ids[i]);
      EXPECT_EQ(statistic(pool, ids[i]), figures[i]);
    }
    std::vector<Bytes> tags;
    ASSERT_EQ(code_of(zn_pool_testing::list_blobs(pool, log_.get(), &tags)), 0u);
    EXPECT_EQ(tags.size(), 1u);
  }
}

// A view that asks for a hard termination at its `at`-th check-out (the
// process cannot take it back: only a child uses it).
class TerminateAtCheckOut final : public zn::cluster_view_fake {
 public:
  explicit TerminateAtCheckOut(u32 at) : left_(at) {}
  u64 check_out(zn_cluster_view* view, log_object* log, u32 cluster_number, u32 flags,
                zn_cluster** out) override {
    if (left_ != 0 && --left_ == 0) ms_request_hard_termination(15);
    return cluster_view_fake::check_out(view, log, cluster_number, flags, out);
  }

 private:
  u32 left_;
};

// The cancelled BLOBs of a pool: for each, its blocklet count.
std::vector<u64> cancelled_blobs(zn_zarnel* pool, log_object* log) {
  std::vector<u64> out;
  zn_blob_iterator* it = zn_blob_iterator_create_cancelled(zn_zarnel_get_blob_tree(pool), 0);
  for (;;) {
    zn_blob* blob = nullptr;
    if (code_of(zn_blob_iterator_next(it, log, &blob)) != 0 || blob == nullptr) break;
    if (zn_blob_test_flag(blob, ZN_BLOB_FLAG_CANCELLED))
      out.push_back(zn_blob_get_blocklet_count(blob));
    zn_blob_destroy(blob);
  }
  zn_blob_iterator_destroy(it);
  return out;
}

// The blocklet count of the instance of `tag` a deletion would find first.
u64 blocklets_of(zn_zarnel* pool, const Bytes& tag, log_object* log) {
  zn_blob* blob = nullptr;
  if (code_of(zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(pool), tag.data(), 0, 0,
                                     ZN_BLOB_TREE_FAIL_UNAVAILABLE, log, nullptr, &blob)) != 0)
    return 0;
  const u64 n = blob != nullptr ? zn_blob_get_blocklet_count(blob) : 0;
  zn_blob_destroy(blob);
  return n;
}

// A store cancelled while a hard termination is pending (a stopping
// server's last sessions) still takes back every reference it added: the
// rollback is the termination's own clean-up. Run in a child, since the
// request cannot be taken back.
TEST_F(DeletePool, RollbackFinishesWhileTerminating) {
  zn_zarnel* pool = make_pool("p");
  store(pool, random_bytes(64 * 1024, 31));
  const std::string root = pools_.back()->root();
  ASSERT_EQ(code_of(pools_.back()->close(true, log_.get())), 0u);
  const Bytes data = random_bytes(200 * 1024, 32);

  zn_pool_testing::HeldPool held(root, [&](zn_zarnel* p, log_object* log, Bytes* report) {
    const u64 references = cluster_references(p, log);
    const i64 bytes = zn_statistics_get(zn_zarnel_get_statistics(p), ZN_STAT_INPUT_BYTES);
    zn_pool_testing::Session session(p, log);
    if (code_of(session.begin()) != 0) return 1;
    zn::store_stream_port* s = nullptr;
    if (code_of(session.port()->create_store_stream({}, nullptr, &s)) != 0) return 1;
    if (code_of(s->write(data.data(), data.size())) != 0) return 1;
    // Blocklets counted means references already added (the store still
    // holds its clusters: they are not read here).
    const bool stored_some =
        zn_statistics_get(zn_zarnel_get_statistics(p), ZN_STAT_INPUT_BYTES) > bytes;
    ms_request_hard_termination(15);
    const u32 cancelled = code_of(s->cancel());
    s->destroy();
    std::vector<Bytes> tags;
    code_of(zn_pool_testing::list_blobs(p, log, &tags));
    report->push_back(static_cast<u8>(stored_some));
    report->push_back(static_cast<u8>(cancelled == 0));
    report->push_back(static_cast<u8>(cluster_references(p, log) == references));
    report->push_back(static_cast<u8>(
        zn_statistics_get(zn_zarnel_get_statistics(p), ZN_STAT_INPUT_BYTES) == bytes));
    report->push_back(static_cast<u8>(cancelled_blobs(p, log).size()));
    report->push_back(static_cast<u8>(tags.size()));
    return 0;
  });
  ASSERT_EQ(held.answer(), 0);
  EXPECT_EQ(held.report(), (Bytes{1, 1, 1, 1, 0, 1}));
  held.kill();
}

// A deletion cut short by a hard termination part-way through its range
// answers 10017 and leaves the BLOB under its tag holding only the
// blocklets it did not reach, with the references the deletion was taking;
// deleting it again completes, and nothing is left referenced.
TEST_F(DeletePool, CancelledPartWayLeavesTheRestToDelete) {
  // Batches of 4 blocklets, so that the cut falls between batches and
  // inside one.
  zn_zarnel* pool = make_pool(
      "p", [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_DeleteBufferSize_, 128); });
  const Bytes tag = store(pool, random_bytes(400 * 1024, 51));
  const u64 stored = blocklets_of(pool, tag, log_.get());
  ASSERT_GT(stored, 8u);
  const std::string root = pools_.back()->root();
  ASSERT_EQ(code_of(pools_.back()->close(true, log_.get())), 0u);

  zn_pool_testing::HeldPool held(root, [&](zn_zarnel* p, log_object* log, Bytes* report) {
    TerminateAtCheckOut view(3);
    zn::scoped_seam_fake<zn::cluster_view_fake> on(&view);
    zn_pool_testing::Session session(p, log);
    if (code_of(session.begin()) != 0) return 1;
    zn_delete_request request{tag.data(), 1, 0, 1};
    const u32 code = code_of(zn_delete_blob(session.transaction(), log, &request, nullptr));
    u8 found = 0;
    u64 total = 0;
    code_of(zn_blob_tree_query_blob(zn_zarnel_get_blob_tree(p), tag.data(), 0, log, &found, &total,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    const u64 left = found != 0 ? blocklets_of(p, tag, log) : 0;
    report->push_back(static_cast<u8>(code == ZN_ERROR_CANCELLED));
    report->push_back(static_cast<u8>(total));
    report->push_back(static_cast<u8>(left > 0 && left < stored));
    return 0;
  });
  ASSERT_EQ(held.answer(), 0);
  ASSERT_EQ(held.report(), (Bytes{1, 1, 1}));
  held.kill();

  ASSERT_EQ(code_of(pools_.back()->open(log_.get())), 0u);
  pool = pools_.back()->get();
  EXPECT_EQ(references(pool, tag), 1u);
  EXPECT_GT(clusters(pool).references, 0u);
  // The same deletion again takes the rest.
  ASSERT_EQ(code_of(delete_blob(pool, tag, 1)), 0u);
  EXPECT_EQ(references(pool, tag), 0u);
  EXPECT_EQ(clusters(pool).references, 0u);
  EXPECT_TRUE(cancelled_blobs(pool, log_.get()).empty());
  std::vector<Bytes> tags;
  ASSERT_EQ(code_of(zn_pool_testing::list_blobs(pool, log_.get(), &tags)), 0u);
  EXPECT_TRUE(tags.empty());
}

// The pattern blocklets a cancelled batch had not reached stay with the
// rest: a BLOB of patterns between four blocklets of a stored BLOB, in
// other clusters, cut at its third cluster in its one batch.
TEST_F(DeletePool, CancelledBatchKeepsItsPatterns) {
  zn_zarnel* pool = make_pool(
      "p", [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_DeleteBufferSize_, 256); });
  const Bytes source = store(pool, random_bytes(400 * 1024, 81));
  Bytes tag = source;
  tag[0] ^= 0xFF;
  log_object* log = log_.get();
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
  std::set<u32> clusters_used;
  {
    zn_blob* from = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_find_blob(tree, source.data(), 0, 0,
                                             ZN_BLOB_TREE_FAIL_UNAVAILABLE, log, nullptr, &from)),
              0u);
    ASSERT_NE(from, nullptr);
    const u64 width = zn_blob_get_hash_width(from);
    const u64 n = zn_blob_get_blocklet_count(from);
    zn_blob* made = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_new_blob(tree, log, width, false, &made)), 0u);
    zn_blob_blocklet* bb = zn_blob_create_blocklet(from);
    u8 hash[64] = {};
    u64 offset = 0;
    for (u64 position : {u64{0}, n / 3, 2 * n / 3, n - 1}) {
      ASSERT_EQ(code_of(zn_blob_add_blocklet(made, offset, 0, 7, hash, width, 4096, 4096,
                                             ZN_BLOB_BLOCKLET_FLAG_PATTERN, log)),
                0u);
      offset += 4096;
      ASSERT_EQ(code_of(zn_blob_get_blocklet(from, position, log, bb)), 0u);
      zn_blob_blocklet_get_hash(bb, hash, width);
      const u32 length = zn_blob_blocklet_get_data_length(bb);
      clusters_used.insert(zn_blob_blocklet_get_cluster_number(bb));
      ASSERT_EQ(code_of(zn_blob_add_blocklet(made, offset, zn_blob_blocklet_get_cluster_number(bb),
                                             0, hash, width, length, length,
                                             zn_blob_blocklet_get_flags(bb), log)),
                0u);
      offset += length;
      std::fill(std::begin(hash), std::end(hash), 0);
    }
    zn_blob_blocklet_destroy(bb);
    zn_blob_set_reference_counts(made, log, 1, 1);
    zn_blob_set_flag(made, log, ZN_BLOB_FLAG_PARTIAL, false);
    zn_blob_set_tag(made, tag.data());
    ASSERT_EQ(code_of(zn_blob_save(made, log)), 0u);
    zn_blob_destroy(made);
    zn_blob_destroy(from);
  }
  ASSERT_GE(clusters_used.size(), 3u);
  const std::string root = pools_.back()->root();
  ASSERT_EQ(code_of(pools_.back()->close(true, log)), 0u);

  zn_pool_testing::HeldPool held(root, [&](zn_zarnel* p, log_object* child_log, Bytes* report) {
    TerminateAtCheckOut view(2);
    zn::scoped_seam_fake<zn::cluster_view_fake> on(&view);
    zn_pool_testing::Session session(p, child_log);
    if (code_of(session.begin()) != 0) return 1;
    zn_delete_request request{tag.data(), 1, 0, 1};
    report->push_back(static_cast<u8>(
        code_of(zn_delete_blob(session.transaction(), child_log, &request, nullptr))));
    zn_blob* left = nullptr;
    code_of(zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(p), tag.data(), 0, 0,
                                   ZN_BLOB_TREE_FAIL_UNAVAILABLE, child_log, nullptr, &left));
    u8 patterns = 0;
    u8 others = 0;
    zn_blob_blocklet* bb = left != nullptr ? zn_blob_create_blocklet(left) : nullptr;
    for (u64 i = 0; left != nullptr && i < zn_blob_get_blocklet_count(left); i++) {
      if (code_of(zn_blob_get_blocklet(left, i, child_log, bb)) != 0) break;
      (zn_blob_blocklet_test_flag(bb, ZN_BLOB_BLOCKLET_FLAG_PATTERN) ? patterns : others)++;
    }
    if (bb != nullptr) zn_blob_blocklet_destroy(bb);
    zn_blob_destroy(left);
    report->push_back(patterns);
    report->push_back(static_cast<u8>(others > 0 && others < 4));
    return 0;
  });
  ASSERT_EQ(held.answer(), 0);
  EXPECT_EQ(held.report(), (Bytes{ZN_ERROR_CANCELLED & 0xFF, 4, 1}));
  held.kill();
}

// A deletion cut short and asked again takes each figure off the pool's
// statistics once: after the cut none is below a pool's that never stored
// the BLOB, and after the second deletion every one equals it.
TEST_F(DeletePool, CancelledDeletionCountsOnce) {
  const auto batches = [](zn_settings* s) {
    zn_settings_set_integer(s, ZN_SETTING_DeleteBufferSize_, 128);
  };
  zn_zarnel* kept = make_pool("kept", batches);
  zn_zarnel* fresh = make_pool("fresh", batches);
  const Bytes a = random_bytes(200 * 1024, 71);
  store(kept, a);
  const Bytes tag = store(kept, random_bytes(300 * 1024, 72));
  store(fresh, a);
  const u32 ids[] = {ZN_STAT_INPUT_BYTES,    ZN_STAT_INPUT_BLOCKLETS,    ZN_STAT_INPUT_BLOBS,
                     ZN_STAT_FILTERED_BYTES, ZN_STAT_FILTERED_BLOCKLETS, ZN_STAT_DATA_BYTES,
                     ZN_STAT_DATA_BLOCKLETS, ZN_STAT_DATA_BLOBS};
  std::vector<i64> never;
  for (u32 id : ids) never.push_back(statistic(fresh, id));
  const std::string root = pools_[0]->root();
  ASSERT_EQ(code_of(pools_[0]->close(true, log_.get())), 0u);

  zn_pool_testing::HeldPool held(root, [&](zn_zarnel* p, log_object* log, Bytes* report) {
    TerminateAtCheckOut view(3);
    zn::scoped_seam_fake<zn::cluster_view_fake> on(&view);
    zn_pool_testing::Session session(p, log);
    if (code_of(session.begin()) != 0) return 1;
    zn_delete_request request{tag.data(), 1, 0, 1};
    report->push_back(static_cast<u8>(code_of(zn_delete_blob(session.transaction(), log, &request,
                                                             nullptr)) == ZN_ERROR_CANCELLED));
    for (size_t i = 0; i < std::size(ids); i++)
      report->push_back(
          static_cast<u8>(zn_statistics_get(zn_zarnel_get_statistics(p), ids[i]) >= never[i]));
    return 0;
  });
  ASSERT_EQ(held.answer(), 0);
  EXPECT_EQ(held.report(), Bytes(1 + std::size(ids), 1));
  EXPECT_EQ(held.release(), 0);

  ASSERT_EQ(code_of(pools_[0]->open(log_.get())), 0u);
  kept = pools_[0]->get();
  ASSERT_EQ(code_of(delete_blob(kept, tag, 1)), 0u);
  for (size_t i = 0; i < std::size(ids); i++) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(statistic(kept, ids[i]), never[i]);
  }
  EXPECT_EQ(clusters(kept).references, clusters(fresh).references);
}

// Every cluster of the view's pool checked out with its body: the first
// failure's text, "" when every one loads.
std::string first_unreadable_cluster(zn_cluster_view* view, log_object* log) {
  const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
  for (u32 n = 1; n <= highest; n++) {
    zn_cluster* c = nullptr;
    const u64 es = zn_cluster_view_check_out(view, log, n, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c);
    if (es != 0) return "cluster " + std::to_string(n) + ": " + zn_pool_testing::text_of(es);
    if (c == nullptr) continue;
    if (const u64 in = zn_cluster_view_check_in(view, c, 0))
      return "cluster " + std::to_string(n) + ": " + zn_pool_testing::text_of(in);
  }
  return "";
}

// A store refused midway (a stitch from a BLOB the pool does not hold)
// after its new blocklets went into the cluster an earlier store filled
// part of: taking them back cuts that cluster's header ahead of its stored
// body. Every cluster still loads whole, and the earlier data stores again
// as the same BLOB.
TEST_F(DeletePool, RefusedStoreLeavesEveryClusterReadable) {
  zn_zarnel* pool = make_pool("p");
  const Bytes data = random_bytes(2 * 1024 * 1024 + 11, 45);
  zn_pool_testing::Session session(pool, log_.get());
  ASSERT_EQ(code_of(session.begin()), 0u);
  Bytes first;
  ASSERT_EQ(zn_pool_testing::text_of(session.store(data, &first)), "");

  const Bytes fresh = random_bytes(70000, 46);
  zn::parsed_store_port* refused = nullptr;
  ASSERT_EQ(code_of(session.port()->create_parsed_store({}, &refused)), 0u);
  u64 added = 0;
  ASSERT_EQ(code_of(refused->store_data(fresh.data(), fresh.size(), &added)), 0u);
  ASSERT_GT(added, 0u);
  const Bytes absent(zn_zarnel_get_tag_width(pool), 0x5A);
  u64 stitched = 9;
  bool corrupt = false;
  EXPECT_EQ(code_of(refused->stitch(absent.data(), 0, 100, false, &stitched, &corrupt)),
            ZN_ERROR_BLOB_NOT_FOUND);
  // What the server does with a store it refused.
  EXPECT_EQ(code_of(refused->cancel()), 0u);
  refused->destroy();

  EXPECT_EQ(
      first_unreadable_cluster(zn_transaction_get_cluster_view(session.transaction()), log_.get()),
      "");
  Bytes again;
  EXPECT_EQ(zn_pool_testing::text_of(session.store(data, &again)), "");
  EXPECT_EQ(again, first);
  EXPECT_EQ(code_of(session.end()), 0u);
  Bytes back;
  EXPECT_EQ(code_of(zn_pool_testing::retrieve_blob(pool, first, &back, log_.get())), 0u);
  EXPECT_TRUE(back == data);
}

// A store that takes a blocklet's count to DuplicateThreshold copies the
// blocklet into another cluster, reading it from a cluster the matcher
// checked out without its body.
TEST_F(DeletePool, StoreAtTheDuplicateThresholdCopiesTheBlocklet) {
  zn_zarnel* pool = make_pool(
      "p", [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_DuplicateThreshold, 4); });
  const Bytes stretch = random_bytes(96 * 1024, 47);
  Bytes data;
  for (int i = 0; i < 4; i++) data.insert(data.end(), stretch.begin(), stretch.end());
  const Bytes tag = store(pool, data);
  const ClusterFigures after = clusters(pool);
  EXPECT_GT(after.copies, 0u);
  EXPECT_EQ(after.copy_references, after.copies);
  EXPECT_GT(statistic(pool, ZN_STAT_DUPLICATE_BLOCKLETS), 0);
  Bytes back;
  EXPECT_EQ(code_of(zn_pool_testing::retrieve_blob(pool, tag, &back, log_.get())), 0u);
  EXPECT_TRUE(back == data);
}

}  // namespace zn_delete_pool_test
