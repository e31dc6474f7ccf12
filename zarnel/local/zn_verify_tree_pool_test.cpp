// The cluster tree verify on whole pools: a pool with copies of some
// blocklets (DuplicateThreshold) and blocklets stored once, verified as it
// is in each mode (table-only, fast, full), repaired after a byte of a
// blocklet's stored body was flipped, and cancelled by its client, on 1, 4
// and 8 "verify_cluster" threads (VerifyTreeThreads); what the modes and
// recovery see of damage, on one pool (VerifyTreeModes); the fast scan
// against the full one on a compressing pool; the zero-thread answer and
// the states a whole tree settles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_progress_testing.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_verify_blobs.h"
#include "zarnel/maint/zn_verify_workers.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {
namespace zn_verify_tree_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// What a verify may change: each cluster's table flags and each blocklet's
// count and flags.
struct Blocklet {
  u32 cluster, index, references, flags;
  bool operator==(const Blocklet& o) const {
    return cluster == o.cluster && index == o.index && references == o.references &&
           flags == o.flags;
  }
};
struct Snapshot {
  std::vector<u32> table_flags;  // by cluster number - 1
  std::vector<Blocklet> blocklets;
  bool operator==(const Snapshot& o) const {
    return table_flags == o.table_flags && blocklets == o.blocklets;
  }
};

// The figures a verify computes from the clusters, which the pool keeps as
// it stores: each must come out as the pool counted it.
const std::vector<u32> kComputedIds = {
    ZN_STAT_DATA_BLOCKLETS,
    ZN_STAT_DATA_BYTES,
    ZN_STAT_DUPLICATE_BLOCKLETS,
    ZN_STAT_DUPLICATE_BYTES,
    ZN_STAT_TENURE_BLOCKLETS,
    ZN_STAT_TENURE_BYTES,
    ZN_STAT_FILTERED_BLOCKLETS,
    ZN_STAT_FILTERED_BYTES,
    ZN_STAT_DELETED_BLOCKLETS,
    ZN_STAT_DELETED_BYTES,
    ZN_STAT_DELETED_CLUSTERS,
    ZN_STAT_BUDGET_LIMITED_BLOCKLETS,
    ZN_STAT_BUDGET_LIMITED_BYTES,
    ZN_STAT_SERIALISED_PRE_DATA_BYTES,
    ZN_STAT_SERIALISED_POST_DATA_BYTES,
    ZN_STAT_COMPRESS_BLOCKLETS,
    ZN_STAT_COMPRESS_INPUT_BYTES,
    ZN_STAT_COMPRESS_OUTPUT_BYTES,
    ZN_STAT_COMPRESS_TOTAL_BLOCKLETS,
    ZN_STAT_COMPRESS_TOTAL_INPUT_BYTES,
    ZN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES,
};

// The clusters a computed set counted: one sample per cluster in the
// serialised-usage histogram.
i64 clusters_counted(const zn_statistics* s) {
  i64 n = 0;
  for (u32 b = 0; b < 16; b++) n += zn_statistics_get(s, ZN_STAT_CLUSTER_USAGE_SERIALSED + b);
  return n;
}

// The three modes and the description each run reports its progress
// under.
struct Mode {
  const char* progress;
  bool table_only;
  bool full;
};
const Mode kModes[] = {{"Verifying cluster table", true, false},
                       {"Verifying cluster tree (fast)", false, false},
                       {"Verifying cluster tree", false, true}};

// Letters only, so that a compressing pool shrinks them.
Bytes letters(u64 n, u64 seed) {
  Bytes b = random_bytes(n, seed);
  for (u8& c : b) c = static_cast<u8>('a' + c % 26);
  return b;
}

// A pool on the small profile with `threads` verify threads and
// DuplicateThreshold 4, and a session on it that stored two BLOBs: a
// stretch four times over (its blocklets reach the threshold and get
// copies in other clusters, the originals flagged 0x8) and `once`, whose
// blocklets are stored once.
class VerifyTreePool : public ::testing::Test {
 protected:
  void open(u32 threads, const Bytes& stretch, const Bytes& once, i64 compression = COMPRESS_NONE) {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    root_ = scratch_.pool_root("p");
    const auto configure_pool = [&](zn_settings* t) {
      zn_settings_set_integer(t, ZN_SETTING_VerifyThreadCount, threads);
      zn_settings_set_integer(t, ZN_SETTING_DuplicateThreshold, 4);
      zn_settings_set_integer(t, ZN_SETTING_CompressionFunction, compression);
    };
    ASSERT_EQ(zn_pool_testing::create_and_open(root_, log_.get(), configure_pool, &pool_), "");
    session_ = std::make_unique<zn_pool_testing::Session>(pool(), log_.get());
    ASSERT_EQ(text_of(session_->begin()), "");
    for (int i = 0; i < 4; i++) copied_.insert(copied_.end(), stretch.begin(), stretch.end());
    once_ = once;
    ASSERT_EQ(text_of(session_->store(copied_, &copied_tag_)), "");
    ASSERT_EQ(text_of(session_->store(once_, &once_tag_)), "");
    ASSERT_EQ(text_of(zn_transaction_flush(t(), log_.get())), "");
  }
  void TearDown() override {
    session_.reset();
    if (pool_) {
      EXPECT_EQ(text_of(pool_->close(true, log_.get())), "");
    }
    if (observe_) hx_observe_destroy(observe_);
  }

  zn_zarnel* pool() { return pool_->get(); }
  zn_transaction* t() { return session_->transaction(); }
  zn_cluster_view* view() { return zn_transaction_get_cluster_view(t()); }
  u32 highest() { return zn_cluster_view_get_highest_cluster_number(view()); }
  i64 stat(u32 id) { return zn_statistics_get(zn_zarnel_get_statistics(pool()), id); }

  // Verifies every cluster of the pool inside an operation of the
  // session's transaction, then flushes what the verify changed.
  u64 verify(bool table_only, bool full, zn_statistics* computed = nullptr, bool recovery = false) {
    u64 es = zn_transaction_start_operation(t(), log_.get(), ZN_ACCESS_SHARED_WRITE,
                                            ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
    if (es) return es;
    zn_cluster_iterator* it = nullptr;
    es = zn_cluster_iterator_create(view(), &it);
    if (es == 0)
      es = zn_verify_cluster_tree_run(pool(), log_.get(), view(), it, computed, recovery,
                                      table_only, full, zn_transaction_get_observe(t()));
    zn_cluster_iterator_destroy(it);
    zn_transaction_finish_operation(t());
    return es_merge(es, zn_transaction_flush(t(), log_.get()));
  }

  // Each cluster checked out as a store would find it.
  template <typename F>
  void each_cluster(F f, u32 flags = 0) {
    for (u32 n = 1; n <= highest(); n++) {
      zn_cluster* c = nullptr;
      ASSERT_EQ(text_of(zn_cluster_view_check_out(view(), log_.get(), n, flags, &c)), "");
      ASSERT_NE(c, nullptr);
      f(c);
      ASSERT_EQ(text_of(zn_cluster_view_check_in(view(), c, 0)), "");
    }
  }
  u32 table_flags(u32 n) {
    u32 flags = 0;
    zn_cluster_table* table =
        zn_cluster_cache_get_cluster_table(zn_zarnel_get_cluster_cache(pool()));
    EXPECT_EQ(text_of(zn_cluster_table_get_flags(table, n, &flags)), "");
    return flags;
  }
  Snapshot snapshot() {
    Snapshot s;
    for (u32 n = 1; n <= highest(); n++) s.table_flags.push_back(table_flags(n));
    each_cluster([&](zn_cluster* c) {
      for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++) {
        zn_cluster_blocklet_entry e{};
        zn_cluster_get_blocklet_entry(c, i, &e);
        s.blocklets.push_back({zn_cluster_get_number(c), i, e.reference_count, e.flags});
      }
    });
    return s;
  }
  // The first referenced blocklet whose flags include `with` and none of
  // `without`: its cluster, index and hash (a rebuilt table may list it
  // elsewhere). With `room`, one whose cluster could take its data again
  // at its end beside what it holds (a full cluster has its own case).
  bool find(u32 with, u32 without, u32* cluster, u32* index, bool room = false) {
    *cluster = 0;
    each_cluster([&](zn_cluster* c) {
      const u64 free = zn_settings_small_testing::kClusterBodySize - zn_cluster_get_used_length(c);
      for (u32 i = 0; i < zn_cluster_get_blocklet_count(c) && *cluster == 0; i++) {
        zn_cluster_blocklet_entry e{};
        zn_cluster_get_blocklet_entry(c, i, &e);
        if ((e.flags & with) == with && (e.flags & without) == 0 && e.reference_count > 0 &&
            (!room || e.serialised_length <= free)) {
          *cluster = zn_cluster_get_number(c);
          *index = i;
          hash_ = e.hash;
        }
      }
    });
    return *cluster != 0;
  }
  // The flags of the blocklet find() found, by its hash.
  u32 found_flags(u32 cluster) {
    u32 flags = 0;
    zn_cluster* c = nullptr;
    EXPECT_EQ(text_of(zn_cluster_view_check_out(view(), log_.get(), cluster, 0, &c)), "");
    if (c == nullptr) return 0;
    const i64 at = zn_cluster_find_blocklet(c, hash_.bytes);
    EXPECT_GE(at, 0);
    if (at >= 0)
      flags = zn_cluster_blocklets_get_flags(zn_cluster_get_blocklets(c), static_cast<u32>(at));
    EXPECT_EQ(text_of(zn_cluster_view_check_in(view(), c, 0)), "");
    return flags;
  }
  // Flips a byte of the blocklet's stored element and writes the body back
  // so: the disk holds the damage, the header still the old hash.
  void flip(u32 cluster, u32 index) {
    zn_cluster* c = nullptr;
    ASSERT_EQ(text_of(zn_cluster_view_check_out(view(), log_.get(), cluster,
                                                ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c)),
              "");
    zn_cluster_blocklet_entry e{};
    zn_cluster_get_blocklet_entry(c, index, &e);
    zn_cluster_body_get_data(zn_cluster_get_body(
        c))[e.offset + ZN_CLUSTER_ELEMENT_HEADER_SIZE + e.serialised_length / 2] ^= 0x5A;
    zn_cluster_mark_modified(c, ZN_CLUSTER_MODIFIED_BODY);
    ASSERT_EQ(text_of(zn_cluster_view_check_in(view(), c, 0)), "");
    ASSERT_EQ(text_of(zn_transaction_flush(t(), log_.get())), "");
  }
  // The reference verification's last phase ended by a run: Idle in
  // memory and in the states file (little-endian words after the count),
  // with its Notice.
  void expect_phase_ended() {
    EXPECT_EQ(zn_states_get(zn_zarnel_get_states(pool()), ZN_STATES_RCVOL_PHASE),
              ZN_RCVOL_PHASE_IDLE);
    const std::string text = log_.text();
    EXPECT_TRUE(has(text, "RCVOL has been completed by a cluster table verify.")) << text;
    const Bytes file = zn_pool_testing::file_bytes(root_ + ZN_STATES_FILE);
    ASSERT_GE(file.size(), 4u + 8u * (ZN_STATES_RCVOL_PHASE + 1));
    i64 stored = 0;
    for (int b = 7; b >= 0; b--) stored = (stored << 8) | file[4 + 8 * ZN_STATES_RCVOL_PHASE + b];
    EXPECT_EQ(stored, ZN_RCVOL_PHASE_IDLE);
  }
  void expect_whole(const Bytes& tag, const Bytes& data) {
    Bytes back;
    EXPECT_EQ(text_of(session_->retrieve(tag, &back)), "");
    EXPECT_TRUE(back == data);
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::string root_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
  std::unique_ptr<zn_pool_testing::Session> session_;
  hx_observe_t* observe_ = nullptr;
  Bytes copied_, copied_tag_, once_, once_tag_;
  zn_blocklet_hash hash_{};  // of the blocklet find() found
};

// The pool above with 40 KiB stretched and 96 KiB once, on 1, 4 and 8
// threads: at least three clusters.
class VerifyTreeThreads : public VerifyTreePool, public ::testing::WithParamInterface<u32> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        open(GetParam(), random_bytes(40 * 1024, 5), random_bytes(96 * 1024, 7)));
    ASSERT_GE(highest(), 3u);
  }
};

INSTANTIATE_TEST_SUITE_P(Threads, VerifyTreeThreads, ::testing::Values(1u, 4u, 8u));

// A sound pool: no mode changes a count, a blocklet flag or a table flag,
// and a full run computes the figures the pool counted while storing. The
// first run (table-only) begins in the reference verification's last
// phase and ends it: Idle in memory and in the states file, with its
// Notice.
TEST_P(VerifyTreeThreads, ASoundPoolIsLeftAsItIsAndItsFiguresAgree) {
  const Snapshot before = snapshot();
  ASSERT_FALSE(before.blocklets.empty());
  zn_states* states = zn_zarnel_get_states(pool());
  zn_states_set(states, ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE);
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.progress);
    zn_statistics* computed = zn_statistics_create();
    const size_t logged = log_.text().size();
    EXPECT_EQ(text_of(verify(m.table_only, m.full, computed)), "");
    const std::string text = log_.text().substr(logged);
    EXPECT_TRUE(has(text, std::string(m.progress) + " completed after")) << text;
    EXPECT_TRUE(snapshot() == before);
    if (m.full) {
      for (u32 id : kComputedIds) {
        char name[ZN_STATISTICS_NAME_SIZE] = {};
        zn_statistics_get_name(id, name);
        EXPECT_EQ(zn_statistics_get(computed, id), stat(id)) << name;
      }
      EXPECT_GT(zn_statistics_get(computed, ZN_STAT_DUPLICATE_BLOCKLETS), 0);
      EXPECT_EQ(clusters_counted(computed), i64{highest()});
    }
    zn_statistics_destroy(computed);
    if (m.table_only) {
      ASSERT_NO_FATAL_FAILURE(expect_phase_ended());
    }
  }
  expect_whole(copied_tag_, copied_);
  expect_whole(once_tag_, once_);
}

// A flipped byte in a blocklet that has a copy elsewhere: the full verify
// finds it, fills it from the copy and leaves the cluster sound.
TEST_P(VerifyTreeThreads, ADamagedBlockletWithACopyIsRepaired) {
  u32 cluster = 0, index = 0;
  ASSERT_TRUE(
      find(ZN_BLOCKLET_FLAG_DUPLICATED, ZN_BLOCKLET_FLAG_DUPLICATE, &cluster, &index, true));
  ASSERT_NO_FATAL_FAILURE(flip(cluster, index));
  EXPECT_EQ(text_of(verify(false, true)), "");
  EXPECT_EQ(found_flags(cluster) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  EXPECT_EQ(table_flags(cluster) & ZN_CLUSTER_TABLE_CORRUPT, 0u);
  const std::string text = log_.text();
  EXPECT_TRUE(has(text, "Repaired all referenced blocklets in cluster " + std::to_string(cluster)))
      << text;
  expect_whole(copied_tag_, copied_);
}

// A client's cancel after the second hand-out: 10017, and both clusters
// handed out were checked before the run returned.
TEST_P(VerifyTreeThreads, ACancelEndsTheRunAfterTheClustersInHand) {
  ASSERT_EQ(hx_observe_create(&observe_), 0u);
  zn_transaction_set_observe(t(), observe_);
  zn_progress_testing::StepHook hook;
  hook.at = [&](u64 done) {
    if (done == 2)
      hx_observe_set_value(observe_, ZN_PROGRESS_CANCEL_KEY, ZN_PROGRESS_CANCEL_VALUE, 0);
  };
  zn_statistics* computed = zn_statistics_create();
  const u64 es = verify(false, true, computed);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), u32{ZN_ERROR_CANCELLED});
  EXPECT_TRUE(has(text_of(es), "Transaction has been canceled."));
  EXPECT_EQ(clusters_counted(computed), 2);
  zn_statistics_destroy(computed);
}

// The cases whose outcome does not hang on the thread count, on one pool
// of four threads each.
class VerifyTreeModes : public VerifyTreePool {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open(4, random_bytes(40 * 1024, 5), random_bytes(96 * 1024, 7)));
  }
};

// A flipped byte in a blocklet stored once. Table-only reads no body: the
// damage goes unseen, nothing is counted, only a stale table flag is
// corrected. A full run then finds it and, without a copy, leaves it
// missing: a placeholder, its cluster "corrupt" in the table; the run
// itself succeeds.
TEST_F(VerifyTreeModes, TableOnlyMissesDamageAFullRunLeavesItCorrupt) {
  u32 cluster = 0, index = 0;
  ASSERT_TRUE(find(0, ZN_BLOCKLET_FLAG_DUPLICATED | ZN_BLOCKLET_FLAG_DUPLICATE, &cluster, &index));
  ASSERT_NO_FATAL_FAILURE(flip(cluster, index));
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(zn_zarnel_get_cluster_cache(pool()));
  ASSERT_EQ(text_of(zn_cluster_table_set_flag(table, cluster, ZN_CLUSTER_TABLE_COMPACT, true,
                                              ZN_CLUSTER_TABLE_REASON_UPDATE)),
            "");
  const i64 reads = stat(ZN_STAT_CLUSTER_BODY_READ_COUNT);
  zn_statistics* computed = zn_statistics_create();
  EXPECT_EQ(text_of(verify(true, false, computed)), "");
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_BODY_READ_COUNT), reads);
  EXPECT_EQ(clusters_counted(computed), 0);
  zn_statistics_destroy(computed);
  EXPECT_EQ(table_flags(cluster) & ZN_CLUSTER_TABLE_COMPACT, 0u);
  EXPECT_EQ(found_flags(cluster) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  // A full run then reads every body and finds the damage.
  EXPECT_EQ(text_of(verify(false, true)), "");
  EXPECT_GT(stat(ZN_STAT_CLUSTER_BODY_READ_COUNT), reads);
  EXPECT_NE(found_flags(cluster) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  EXPECT_NE(table_flags(cluster) & ZN_CLUSTER_TABLE_CORRUPT, 0u);
}

// What the check of one cluster reports still corrupt after the repair,
// by the count of a damaged blocklet that has no copy: referenced, its
// data is lost; unreferenced (awaiting compaction), nobody needs it and
// the rebuilt cluster holds nothing missing.
TEST_F(VerifyTreeModes, StillCorruptOnlyWhileReferencedDataIsMissing) {
  for (u32 references : {0u, 1u}) {
    SCOPED_TRACE(references);
    u32 cluster = 0, index = 0;
    ASSERT_TRUE(find(0,
                     ZN_BLOCKLET_FLAG_DUPLICATED | ZN_BLOCKLET_FLAG_DUPLICATE |
                         ZN_BLOCKLET_FLAG_PLACEHOLDER | ZN_BLOCKLET_FLAG_RECONSTRUCTED,
                     &cluster, &index));
    zn_cluster* c = nullptr;
    ASSERT_EQ(text_of(zn_cluster_view_check_out(view(), log_.get(), cluster, 0, &c)), "");
    zn_cluster_set_reference_count(c, zn_zarnel_get_statistics(pool()), log_.get(), index,
                                   references);
    ASSERT_EQ(text_of(zn_cluster_view_check_in(view(), c, 0)), "");
    ASSERT_NO_FATAL_FAILURE(flip(cluster, index));
    ASSERT_EQ(text_of(zn_transaction_start_operation(t(), log_.get(), ZN_ACCESS_SHARED_WRITE,
                                                     ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
              "");
    bool still_corrupt = references == 0;
    EXPECT_EQ(text_of(zn_verify_cluster_body(pool(), view(), nullptr, false, false, true, nullptr,
                                             cluster, true, &still_corrupt, log_.get())),
              "");
    zn_transaction_finish_operation(t());
    EXPECT_EQ(still_corrupt, references > 0);
    EXPECT_EQ((table_flags(cluster) & ZN_CLUSTER_TABLE_CORRUPT) != 0, references > 0);
    ASSERT_EQ(text_of(zn_transaction_flush(t(), log_.get())), "");
  }
}

// A flipped byte in a blocklet with a copy elsewhere, in a cluster too
// full to take its data again beside what it holds. The damaged bytes
// must not stay as a rebuilt blocklet of their own (pinned by the tenure
// count such a blocklet gets), or the repair finds no room and the
// cluster stays corrupt though a copy exists. The pool was stored whole,
// so no rebuilt blocklet is left anywhere afterwards.
TEST_F(VerifyTreeModes, ADamagedBlockletInAFullClusterIsRepairedInItsOwnPlace) {
  u32 cluster = 0, index = 0;
  each_cluster([&](zn_cluster* c) {
    const u64 free = zn_settings_small_testing::kClusterBodySize - zn_cluster_get_used_length(c);
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(c) && cluster == 0; i++) {
      zn_cluster_blocklet_entry e{};
      zn_cluster_get_blocklet_entry(c, i, &e);
      if ((e.flags & ZN_BLOCKLET_FLAG_DUPLICATED) != 0 &&
          (e.flags & (ZN_BLOCKLET_FLAG_DUPLICATE | ZN_BLOCKLET_FLAG_COMPRESSED)) == 0 &&
          e.reference_count > 0 && e.serialised_length > free) {
        cluster = zn_cluster_get_number(c);
        index = i;
        hash_ = e.hash;
      }
    }
  });
  ASSERT_NE(cluster, 0u);
  ASSERT_NO_FATAL_FAILURE(flip(cluster, index));
  EXPECT_EQ(text_of(verify(false, true)), "");
  EXPECT_EQ(found_flags(cluster) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  EXPECT_EQ(table_flags(cluster) & ZN_CLUSTER_TABLE_CORRUPT, 0u);
  each_cluster([&](zn_cluster* c) {
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++) {
      zn_cluster_blocklet_entry e{};
      zn_cluster_get_blocklet_entry(c, i, &e);
      EXPECT_EQ(e.flags & ZN_BLOCKLET_FLAG_RECONSTRUCTED, 0u)
          << "cluster " << zn_cluster_get_number(c) << " blocklet " << i << " count "
          << e.reference_count;
    }
  });
  const std::string text = log_.text();
  EXPECT_FALSE(has(text, "does not have enough space")) << text;
  EXPECT_TRUE(has(text, "Repaired all referenced blocklets in cluster " + std::to_string(cluster)))
      << text;
  expect_whole(copied_tag_, copied_);
  expect_whole(once_tag_, once_);
}

// Recovery trusts the placeholder flags and reads no body: a flipped byte
// goes unseen, a blocklet flagged missing is filled from its copy.
TEST_F(VerifyTreeModes, RecoveryTrustsThePlaceholderFlags) {
  u32 cluster = 0, index = 0;
  ASSERT_TRUE(find(0, ZN_BLOCKLET_FLAG_DUPLICATED | ZN_BLOCKLET_FLAG_DUPLICATE, &cluster, &index));
  ASSERT_NO_FATAL_FAILURE(flip(cluster, index));
  EXPECT_EQ(text_of(verify(false, true, nullptr, true)), "");
  EXPECT_EQ(found_flags(cluster) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);

  ASSERT_TRUE(
      find(ZN_BLOCKLET_FLAG_DUPLICATED, ZN_BLOCKLET_FLAG_DUPLICATE, &cluster, &index, true));
  zn_cluster* c = nullptr;
  ASSERT_EQ(text_of(zn_cluster_view_check_out(view(), log_.get(), cluster, 0, &c)), "");
  zn_cluster_set_blocklet_flags(c, index, ZN_BLOCKLET_FLAG_PLACEHOLDER, true);
  ASSERT_EQ(text_of(zn_cluster_view_check_in(view(), c, 0)), "");
  ASSERT_EQ(text_of(zn_transaction_flush(t(), log_.get())), "");
  EXPECT_EQ(text_of(verify(false, true, nullptr, true)), "");
  EXPECT_EQ(found_flags(cluster) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  const std::string text = log_.text();
  EXPECT_TRUE(has(text, "Repaired all referenced blocklets in cluster " + std::to_string(cluster)))
      << text;
}

// The body file of the last cluster stored cut short inside its last
// blocklet, one of the BLOB stored once (stored last). The full run reads
// what is left: the blocklet past the cut, which has no copy, becomes a
// placeholder, and the cluster stays "corrupt" in the table, so that the
// BLOB check finds the BLOB that needs it corrupt while the other stays
// whole and reads back, and the cut is logged with its cluster and kept
// in a quarantine event. Left unread, the table flag alone would be taken
// for stale by the next check-out and every BLOB would pass. A second run
// and a second check find what the first left, and nothing new.
TEST_F(VerifyTreeModes, ABodyCutShortLeavesWhatItLostMissing) {
  const u32 cluster = highest();
  u64 cut = 0;
  each_cluster([&](zn_cluster* c) {
    if (zn_cluster_get_number(c) != cluster) return;
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++) {
      zn_cluster_blocklet_entry e{};
      zn_cluster_get_blocklet_entry(c, i, &e);
      cut = std::max<u64>(cut, e.offset + ZN_CLUSTER_ELEMENT_HEADER_SIZE + e.serialised_length / 2);
    }
  });
  ASSERT_GT(cut, 0u);
  zn_cluster_body_tree* tree = nullptr;
  ASSERT_EQ(text_of(zn_cluster_cache_get_body_tree(zn_zarnel_get_cluster_cache(pool()), &tree)),
            "");
  rope* r = zn_cluster_body_tree_get_path(tree, cluster);
  const std::string path = rope_cstr(r);
  rope_destroy(r);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0) << path;

  const auto check = [&](const Bytes& tag) {
    u64 es = zn_transaction_start_operation(t(), log_.get(), ZN_ACCESS_SHARED_WRITE,
                                            ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
    if (es == 0) {
      es = zn_verify_blob_instances(pool(), log_.get(), view(), tag.data(), nullptr, false, false);
      zn_transaction_finish_operation(t());
    }
    return code_of(es);
  };
  // A rescan lists the placeholders last again: what is kept is compared
  // without the table's order.
  const auto kept = [&] {
    Snapshot s = snapshot();
    for (Blocklet& b : s.blocklets) b.index = 0;
    std::sort(s.blocklets.begin(), s.blocklets.end(), [](const Blocklet& x, const Blocklet& y) {
      return std::tie(x.cluster, x.references, x.flags) <
             std::tie(y.cluster, y.references, y.flags);
    });
    return s;
  };
  const std::string cut_line =
      "Cluster " + std::to_string(cluster) + " contains corrupt data, cluster body size";
  Snapshot first;
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    const size_t logged = log_.text().size();
    EXPECT_EQ(text_of(verify(false, true)), "");
    EXPECT_NE(table_flags(cluster) & ZN_CLUSTER_TABLE_CORRUPT, 0u);
    EXPECT_EQ(check(once_tag_), static_cast<u32>(ZN_ERROR_CORRUPTION));
    EXPECT_EQ(check(copied_tag_), 0u);
    const std::string text = log_.text().substr(logged);
    if (run == 0) {
      first = kept();
      u32 missing = 0;
      for (const Blocklet& b : first.blocklets)
        missing += (b.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0 ? 1 : 0;
      EXPECT_EQ(missing, 1u);
      EXPECT_TRUE(has(text, cut_line)) << text;
      EXPECT_TRUE(has(text, "Preserved original cluster body " + std::to_string(cluster))) << text;
    } else {
      EXPECT_TRUE(kept() == first);
      EXPECT_FALSE(has(text, cut_line)) << text;
      EXPECT_FALSE(has(text, "Preserved")) << text;
      EXPECT_FALSE(has(text, "Repaired")) << text;
    }
  }
  expect_whole(copied_tag_, copied_);
  Bytes back;
  EXPECT_EQ(code_of(session_->retrieve(once_tag_, &back)), static_cast<u32>(ZN_ERROR_CORRUPTION));
}

// A compressing pool on one thread whose stored BLOB is letters.
class VerifyTreeCompressed : public VerifyTreePool {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open(1, letters(8 * 1024, 9), letters(24 * 1024, 11), COMPRESS_GZIP));
  }
};

// A compressed blocklet rewritten with other data that compresses to the
// same length, its block whole (header and CRCs of the new bytes): the
// fast scan checks blocks and passes it; the full scan expands and hashes
// it, and finds it.
TEST_F(VerifyTreeCompressed, TheFastScanChecksBlocksAndTheFullOneHashes) {
  u32 cluster = 0, index = 0;
  ASSERT_TRUE(find(ZN_BLOCKLET_FLAG_COMPRESSED, 0, &cluster, &index));
  zn_cluster* c = nullptr;
  ASSERT_EQ(text_of(zn_cluster_view_check_out(view(), log_.get(), cluster,
                                              ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c)),
            "");
  zn_cluster_blocklet_entry e{};
  zn_cluster_get_blocklet_entry(c, index, &e);
  std::vector<u8> data(e.length);
  EXPECT_EQ(
      text_of(zn_cluster_get_blocklet_data(c, log_.get(), nullptr, index, data.data(), e.length)),
      "");
  // Letters changed one at a time until the block comes out as long as
  // the stored one (a Huffman code's length moves it by whole bytes
  // rarely).
  std::vector<u8> element(e.length + ZN_CLUSTER_ELEMENT_HEADER_SIZE);
  std::vector<u8> block(element.size() + 32);
  bool same = false;
  for (u32 k = 0; k < 256 && !same; k++) {
    std::vector<u8> other = data;
    other[(k * 131) % e.length] =
        static_cast<u8>('a' + (other[(k * 131) % e.length] - 'a' + 1 + k / 64) % 26);
    zn_cluster_element_write_plain(element.data(), other.data(), e.length);
    u64 length = 0;
    ASSERT_EQ(text_of(compress_compress_this(COMPRESS_GZIP, 2, element.data(), element.size(),
                                             block.data(), block.size(), &length)),
              "");
    same = length + ZN_CLUSTER_ELEMENT_HEADER_SIZE == e.serialised_length;
  }
  ASSERT_TRUE(same);
  u8* body = zn_cluster_body_get_data(zn_cluster_get_body(c));
  std::memcpy(body + e.offset + ZN_CLUSTER_ELEMENT_HEADER_SIZE, block.data(),
              e.serialised_length - ZN_CLUSTER_ELEMENT_HEADER_SIZE);
  zn_cluster_mark_modified(c, ZN_CLUSTER_MODIFIED_BODY);
  ASSERT_EQ(text_of(zn_cluster_view_check_in(view(), c, 0)), "");
  ASSERT_EQ(text_of(zn_transaction_flush(t(), log_.get())), "");

  EXPECT_EQ(text_of(verify(false, false)), "");
  EXPECT_EQ(found_flags(cluster) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  EXPECT_EQ(table_flags(cluster) & ZN_CLUSTER_TABLE_CORRUPT, 0u);
  EXPECT_EQ(text_of(verify(false, true)), "");
  EXPECT_NE(found_flags(cluster) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  EXPECT_NE(table_flags(cluster) & ZN_CLUSTER_TABLE_CORRUPT, 0u);
}

// VerifyThreadCount 0 (refused by the rules, here set in memory): 10009
// rather than a wait for a thread that never comes.
TEST_F(VerifyTreePool, NoThreadWithClustersToCheckIs10009) {
  ASSERT_NO_FATAL_FAILURE(open(1, random_bytes(4 * 1024, 3), random_bytes(4 * 1024, 4)));
  zn_settings_set_integer(zn_zarnel_get_settings(pool()), ZN_SETTING_VerifyThreadCount, 0);
  EXPECT_EQ(code_of(verify(false, true)), u32{ZN_ERROR_OUT_OF_SYSTEM_RESOURCES});
}

// What a whole verified tree settles: each state from a value that needs
// settling to its settled one, the store-compact state from the setting.
TEST_F(VerifyTreePool, AfterTheTreeTheStatesAreSettled) {
  ASSERT_NO_FATAL_FAILURE(open(1, random_bytes(4 * 1024, 3), random_bytes(4 * 1024, 4)));
  zn_states* states = zn_zarnel_get_states(pool());
  const struct {
    u32 id;
    i64 before, after;
  } cases[] = {
      {ZN_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 1, 0},
      {ZN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 1, 0},
      {ZN_STATES_CLUSTER_UPGRADE_USAGE_STATS, 1, 0},
      {ZN_STATES_CLUSTER_TABLE_VERIFY, 0x287456AA, 0x0D80313E},
      {ZN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, 5, 0},
  };
  for (const auto& c : cases) zn_states_set(states, c.id, c.before);
  zn_verify_after_cluster_tree(pool());
  for (const auto& c : cases) EXPECT_EQ(zn_states_get(states, c.id), c.after) << c.id;

  zn_settings* settings = zn_zarnel_get_settings(pool());
  for (i64 setting : {0, 1}) {
    zn_states_set(states, ZN_STATES_STORE_COMPACT_CLUSTERS, ZN_STATES_NOT_SET);
    zn_settings_set_integer(settings, ZN_SETTING_StoreCompactClusters, setting);
    zn_verify_after_cluster_tree(pool());
    EXPECT_EQ(zn_states_get(states, ZN_STATES_STORE_COMPACT_CLUSTERS), setting);
  }
}

}  // namespace zn_verify_tree_pool_test
}  // namespace
