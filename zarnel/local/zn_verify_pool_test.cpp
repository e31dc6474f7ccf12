// Repository verifies on pools on disk (the pool rig, small profile):
// which stages a mask runs and under which grants, the observations of a
// Full run in their order, damage found per stage (wrong statistics
// corrected, a placeholder and a lost blocklet reported as Corrupt with
// the BLOB marked) and a second run that corrects nothing more, a store
// that runs beside a verify keeping its statistics, the online reference
// verification's phase checks, and the one-BLOB and one-cluster verifies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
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
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_verify.h"
#include "zarnel/maint/zn_verify_blobs.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace zn_verify_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

struct Outcome {
  u32 code = 0;
  std::string text;
  u32 status = 99;
};

std::string hex_of(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (u8 b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// What a stage hook saw: the stage and, when observed, the observations.
struct Seen {
  u32 stage;
  std::string depth, current, completed, pending, status;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.stage << " depth=" << s.depth << " current=" << s.current
            << " completed=" << s.completed << " pending=" << s.pending << " status=" << s.status
            << "}";
}

// Installs a stage hook for its scope.
class StageHook {
 public:
  explicit StageHook(std::function<void(u32)> fn) : fn_(std::move(fn)) {
    zn_verify_set_stage_hook(&StageHook::call, this);
  }
  ~StageHook() { zn_verify_set_stage_hook(nullptr, nullptr); }
  StageHook(const StageHook&) = delete;
  StageHook& operator=(const StageHook&) = delete;

 private:
  static void call(u32 stage, void* self) { static_cast<StageHook*>(self)->fn_(stage); }
  std::function<void(u32)> fn_;
};

enum class Fault {
  gone,         // its count dropped to 0 and the cluster compacted
  placeholder,  // flagged as a placeholder (its data missing or corrupt)
};

class VerifyPool : public ::testing::Test {
 public:
  zn_states* states() const { return zn_zarnel_get_states(p()); }
  zn_zarnel* p() const { return pool_->get(); }

 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    ASSERT_EQ(zn_pool_testing::create_and_open(scratch_.pool_root("p"), log_.get(), {}, &pool_),
              "");
    for (u64 seed = 1; seed <= 3; seed++) tags_.push_back(store(random_bytes(64 * 1024, seed)));
  }
  void TearDown() override {
    if (pool_ && pool_->is_open()) {
      EXPECT_EQ(text_of(pool_->close(true, log_.get())), "");
    }
  }

  log_object* log() const { return log_.get(); }
  zn_statistics* statistics() const { return zn_zarnel_get_statistics(p()); }
  Bytes store(const Bytes& data) {
    Bytes tag;
    EXPECT_EQ(text_of(zn_pool_testing::store_blob(p(), data, &tag, log())), "");
    return tag;
  }

  // Runs `fn` on the transaction of a session of its own, ended (so
  // flushed) after; the ending's error merged.
  u64 in_session(const std::function<u64(zn_transaction*)>& fn) {
    zn_pool_testing::Session s(p(), log());
    u64 es = s.begin();
    if (es == 0) es = fn(s.transaction());
    return es_merge(es, s.end());
  }

  Outcome verify(u32 mask, array_t* clusters = nullptr, hx_observe_t* observe = nullptr) {
    Outcome o;
    const u64 es = in_session([&](zn_transaction* t) {
      zn_transaction_set_observe(t, observe);
      return zn_verify_repository(t, log(), mask, false, clusters, &o.status);
    });
    o.code = es != 0 ? es_code(es) : 0;
    o.text = text_of(es);
    return o;
  }

  // The log's text since the last call.
  std::string new_log() {
    const std::string all = log_.text();
    const std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

  // The "Possibly Corrupt" flag of the tag's one instance.
  bool marked(const Bytes& tag) {
    zn_blob* blob = nullptr;
    EXPECT_EQ(code_of(zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(p()), tag.data(), 0, 0,
                                             ZN_BLOB_TREE_FAIL_UNAVAILABLE, log(), nullptr, &blob)),
              0u);
    if (blob == nullptr) return false;
    const bool flag = zn_blob_test_flag(blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT);
    zn_blob_destroy(blob);
    return flag;
  }

  // Takes the blocklet at `position` of the tag's BLOB from its cluster,
  // or leaves it there as a placeholder.
  void damage(const Bytes& tag, u64 position, Fault how) {
    zn_blob* blob = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(p()), tag.data(), 0, 0,
                                             ZN_BLOB_TREE_FAIL_UNAVAILABLE, log(), nullptr, &blob)),
              0u);
    ASSERT_NE(blob, nullptr);
    zn_blob_blocklet* bb = zn_blob_create_blocklet(blob);
    ASSERT_EQ(code_of(zn_blob_get_blocklet(blob, position, log(), bb)), 0u);
    const u32 number = zn_blob_blocklet_get_cluster_number(bb);
    const u64 partial = zn_blob_blocklet_get_partial_hash(bb);
    zn_blob_blocklet_destroy(bb);
    zn_blob_destroy(blob);
    ASSERT_EQ(text_of(in_session([&](zn_transaction* t) {
                zn_cluster_view* view = zn_transaction_get_cluster_view(t);
                zn_cluster* c = nullptr;
                u64 es = zn_cluster_view_check_out(view, log(), number, 0, &c);
                if (es != 0) return es;
                const i64 at = zn_cluster_find_blocklet_key(c, partial);
                if (at < 0) es = es_create(99, "the blocklet is not in its cluster");
                if (es == 0 && how == Fault::placeholder)
                  zn_cluster_set_blocklet_flags(c, static_cast<u32>(at),
                                                ZN_BLOCKLET_FLAG_PLACEHOLDER, true);
                if (es == 0 && how == Fault::gone) {
                  zn_cluster_set_reference_count(c, statistics(), log(), static_cast<u32>(at), 0);
                  es = zn_cluster_view_compact(view, log(), c, nullptr, nullptr);
                }
                return es_merge(es, zn_cluster_view_check_in(view, c, 0));
              })),
              "");
  }

  // A copy of the tag's instance stored as a further instance of the same
  // tag, its blocklet at `at` (when it has one) naming a hash no cluster
  // holds.
  void add_instance(const Bytes& tag, u64 at) {
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(p());
    zn_blob* from = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_find_blob(tree, tag.data(), 0, 0, ZN_BLOB_TREE_FAIL_UNAVAILABLE,
                                             log(), nullptr, &from)),
              0u);
    ASSERT_NE(from, nullptr);
    const u64 width = zn_blob_get_hash_width(from);
    zn_blob* made = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_new_blob(tree, log(), width, false, &made)), 0u);
    zn_blob_blocklet* bb = zn_blob_create_blocklet(from);
    for (u64 i = 0; i < zn_blob_get_blocklet_count(from); i++) {
      ASSERT_EQ(code_of(zn_blob_get_blocklet(from, i, log(), bb)), 0u);
      u8 hash[64] = {};
      zn_blob_blocklet_get_hash(bb, hash, width);
      if (i == at) hash[0] ^= 0xFF;
      ASSERT_EQ(
          code_of(zn_blob_add_blocklet(
              made, zn_blob_blocklet_get_offset(bb), zn_blob_blocklet_get_cluster_number(bb),
              zn_blob_blocklet_get_pattern(bb), hash, width, zn_blob_blocklet_get_data_length(bb),
              zn_blob_blocklet_get_length(bb), zn_blob_blocklet_get_flags(bb), log())),
          0u);
    }
    zn_blob_blocklet_destroy(bb);
    zn_blob_set_reference_counts(made, log(), 1, 1);
    zn_blob_set_flag(made, log(), ZN_BLOB_FLAG_PARTIAL, false);
    zn_blob_set_tag(made, tag.data());
    EXPECT_EQ(code_of(zn_blob_save(made, log())), 0u);
    zn_blob_destroy(made);
    zn_blob_destroy(from);
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
  std::vector<Bytes> tags_;
  size_t seen_ = 0;
};

// Which stages a mask runs (the hook's stage numbers), what it answers,
// and how many stages it counts. "Held" keeps a second session's shared
// write grant for the whole verify: a mask that takes no exclusive grant
// runs beside it, one that needs the store alone is refused at once.
TEST_F(VerifyPool, StagesOfAMask) {
  struct Case {
    const char* what;
    u32 mask;
    bool held;
    std::function<void(VerifyPool*)> setup;
    std::vector<u32> stages;
    u32 code;
    u32 status;
    const char* text;  // in the error or, on success, in the log
  };
  const std::function<void(VerifyPool*)> none;
  // Marks a case that passes a cluster list (not a bit of the mask).
  constexpr u32 kList = 0x80000000;
  const Case cases[] = {
      {"nothing", 0, false, none, {0}, 0, 0, "Verify complete."},
      {"index blocklet references alone beside a writer",
       0x8,
       true,
       none,
       {0, 8},
       0,
       0,
       "Verify complete."},
      {"index cluster references need the store alone",
       0x10,
       true,
       none,
       {0},
       10019,
       2,
       "Error verifying the repository."},
      {"index cluster references beside another stage are skipped",
       0x18,
       true,
       none,
       {0, 8},
       0,
       0,
       "Verify complete."},
      {"blocklet references beside another stage are skipped",
       0x28,
       false,
       none,
       {0, 8},
       0,
       0,
       "Verify complete."},
      {"blocklet references alone",
       0x20,
       false,
       none,
       {0, 32},
       0,
       0,
       "Verifying blocklet reference counts"},
      {"repopulating a non-empty index",
       0x200,
       false,
       none,
       {0, 0x200},
       7,
       2,
       "This operation can only repopulate an empty index."},
      {"the cluster table alone", 0x40, false, none, {0, 64}, 0, 0, "Verify complete."},
      {"fast index and fast BLOB data",
       0x500,
       false,
       none,
       {0, 0x100, 4},
       0,
       0,
       "Verify complete."},
      {"an online start while rebuilding",
       0x4000,
       false,
       [](VerifyPool* t) {
         zn_states_set(t->states(), ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_REBUILDING);
       },
       {0},
       8,
       2,
       "must be resumed using the \"+R\" argument."},
      {"a resume while idle",
       0x10000,
       false,
       [](VerifyPool* t) {
         zn_states_set(t->states(), ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_PREPARING);
       },
       {0},
       8,
       2,
       "because it isn't rebuilding or verifying."},
      {"an online start for a list while counts are in doubt",
       0x4000 | kList,
       false,
       [](VerifyPool* t) { zn_states_set(t->states(), ZN_STATES_REFERENCE_COUNTS_SUSPECT, 1); },
       {0},
       8,
       2,
       "because blocklet reference counts are in doubt."},
      {"blocklet references for a list while compaction is disabled",
       0x20 | kList,
       false,
       [](VerifyPool* t) { zn_states_set(t->states(), ZN_STATES_COMPACT_DISABLED, 1); },
       {0, 32},
       8,
       2,
       "because the compact disabled state is active."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zn_states_set(states(), ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_IDLE);
    if (c.setup) c.setup(this);
    const i64 counted = zn_statistics_get(statistics(), ZN_STAT_OP_VERIFY_COUNT);
    std::vector<u32> stages;
    StageHook hook([&](u32 stage) { stages.push_back(stage); });
    zn_pool_testing::Session writer(p(), log());
    if (c.held) {
      ASSERT_EQ(text_of(writer.begin()), "");
      ASSERT_EQ(text_of(zn_transaction_start_operation(writer.transaction(), log(),
                                                       ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE,
                                                       ZN_ACCESS_TRY_ONCE)),
                "");
    }
    array_t* list = array_create(sizeof(u32));
    const u32 first = 1;
    array_append(list, &first);
    new_log();
    const Outcome o = verify(c.mask & ~kList, (c.mask & kList) != 0 ? list : nullptr);
    array_destroy(list);
    if (c.held) zn_transaction_finish_operation(writer.transaction());
    for (u32 state : {ZN_STATES_REFERENCE_COUNTS_SUSPECT, ZN_STATES_COMPACT_DISABLED})
      zn_states_set(states(), state, 0);
    EXPECT_EQ(o.code, c.code) << o.text;
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(stages, c.stages);
    const std::string log_text = new_log();
    EXPECT_TRUE(has(c.code != 0 ? o.text : log_text, c.text)) << o.text << log_text;
    if (c.code != 0) {
      EXPECT_TRUE(has(log_text, "Verify failed.")) << log_text;
    }
    // Every stage begun but the start is counted; one refused for its
    // cluster list is not (the list is checked first).
    const i64 expected = (c.mask & kList) != 0 ? 0 : static_cast<i64>(stages.size()) - 1;
    EXPECT_EQ(zn_statistics_get(statistics(), ZN_STAT_OP_VERIFY_COUNT) - counted, expected);
  }
  zn_states_set(states(), ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_IDLE);
}

// A Full run observed: the depth and the stage lists at each stage, in
// order, the status text while it runs, nothing left at its end; the
// unclean-shutdown state cleared; a second run corrects nothing.
TEST_F(VerifyPool, FullRunObservations) {
  hx_observe_t* o = nullptr;
  ASSERT_EQ(code_of(hx_observe_create(&o)), 0u);
  std::vector<Seen> seen;
  auto value = [&](const char* key) {
    hx_observe_pair pair{};
    hx_observe_get(o, key, 0, &pair);
    return std::string(pair.value);
  };
  {
    StageHook hook([&](u32 stage) {
      seen.push_back({stage, value(ZN_VERIFY_KEY_DEPTH), value(ZN_VERIFY_KEY_CURRENT),
                      value(ZN_VERIFY_KEY_COMPLETED), value(ZN_VERIFY_KEY_PENDING),
                      value(ZN_VERIFY_KEY_STATUS)});
    });
    zn_states_set(states(), ZN_STATES_UNCLEAN_SHUTDOWN, 1);
    const Outcome first = verify(ZN_VERIFY_DEPTH_FULL, nullptr, o);
    EXPECT_EQ(first.code, 0u) << first.text;
    EXPECT_EQ(first.status, ZN_VERIFY_STATUS_OK);
  }
  const char* all =
      "Clusters, BLOB Index, BLOB Data, Statistics, Index Blocklet References, Index Cluster "
      "References, Blocklet References";
  const std::vector<Seen> expected = {
      // Registration: the status is not registered yet.
      {0, "Unavailable", "Initialising", "", all, "Unavailable"},
      {0, "Unavailable", "Initialising", "", all, "OK"},
      {1, "Data", "Clusters", "",
       "BLOB Index, BLOB Data, Statistics, Index Blocklet References, Index Cluster References, "
       "Blocklet References",
       "OK"},
      {2, "Data", "BLOB Index", "Clusters",
       "BLOB Data, Statistics, Index Blocklet References, Index Cluster References, Blocklet "
       "References",
       "OK"},
      {4, "Data", "BLOB Data", "Clusters, BLOB Index",
       "Statistics, Index Blocklet References, Index Cluster References, Blocklet References",
       "OK"},
      {5, "Data", "Statistics", "Clusters, BLOB Index, BLOB Data",
       "Index Blocklet References, Index Cluster References, Blocklet References", "OK"},
      {8, "Index", "Index Blocklet References", "Clusters, BLOB Index, BLOB Data, Statistics",
       "Index Cluster References, Blocklet References", "OK"},
      {8, "Index", "Index Blocklet References", "Clusters, BLOB Index, BLOB Data, Statistics",
       "Index Cluster References, Blocklet References", "OK"},
      {16, "Full", "Index Cluster References",
       "Clusters, BLOB Index, BLOB Data, Statistics, Index Blocklet References",
       "Blocklet References", "OK"},
      {32, "Full", "Blocklet References",
       "Clusters, BLOB Index, BLOB Data, Statistics, Index Blocklet References, Index Cluster "
       "References",
       "", "OK"},
  };
  EXPECT_EQ(seen, expected);
  for (const char* key : {ZN_VERIFY_KEY_DEPTH, ZN_VERIFY_KEY_STATUS, ZN_VERIFY_KEY_COMPLETED,
                          ZN_VERIFY_KEY_PENDING, ZN_VERIFY_KEY_CURRENT})
    EXPECT_EQ(value(key), "Unavailable") << key << " is left";
  EXPECT_EQ(zn_states_get(states(), ZN_STATES_UNCLEAN_SHUTDOWN), 0);
  const std::string log_text = new_log();
  for (const char* line : {"Verifying depth Data...", "Verifying depth Index...",
                           "Verifying depth Full...", "Verify complete."})
    EXPECT_TRUE(has(log_text, line)) << line;

  const Outcome again = verify(ZN_VERIFY_DEPTH_FULL, nullptr, o);
  EXPECT_EQ(again.code, 0u) << again.text;
  EXPECT_FALSE(has(new_log(), "Fixed."));
  hx_observe_destroy(o);
}

// Statistics set wrong through the statistics API: the statistics stage
// and the fix after the cluster and BLOB walks each find and correct them,
// and a second run corrects nothing.
TEST_F(VerifyPool, WrongStatisticsAreCorrected) {
  ASSERT_EQ(verify(ZN_VERIFY_STATISTICS).code, 0u);
  for (u32 mask : {0x800u, 0x5u}) {
    SCOPED_TRACE(mask);
    const i64 right = zn_statistics_get(statistics(), ZN_STAT_DATA_BYTES);
    const i64 blobs = zn_statistics_get(statistics(), ZN_STAT_INPUT_BLOBS);
    zn_statistics_add(statistics(), log(), ZN_STAT_DATA_BYTES, 4096);
    zn_statistics_add(statistics(), log(), ZN_STAT_INPUT_BLOBS, 7);
    new_log();
    EXPECT_EQ(verify(mask).code, 0u);
    const std::string log_text = new_log();
    EXPECT_TRUE(has(log_text, "Statistic ZN_STAT_DATA_BYTES was " + std::to_string(right + 4096) +
                                  " should be " + std::to_string(right) + ". Fixed."))
        << log_text;
    EXPECT_TRUE(has(log_text, "Statistic ZN_STAT_INPUT_BLOBS was")) << log_text;
    EXPECT_EQ(zn_statistics_get(statistics(), ZN_STAT_DATA_BYTES), right);
    EXPECT_EQ(zn_statistics_get(statistics(), ZN_STAT_INPUT_BLOBS), blobs);
    EXPECT_EQ(verify(mask).code, 0u);
    EXPECT_FALSE(has(new_log(), "Fixed."));
  }
}

// A placeholder over intact data, or a blocklet gone from its cluster.
// The BLOB stage alone reports either (Corrupt, not an error, only the
// damaged BLOB marked); the Data depth's full cluster scan finds the
// placeholder's data whole and clears it, so its BLOB check passes and the
// mark goes, while the lost blocklet has no copy to come back from and
// stays reported. Each run clears the integrity record.
TEST_F(VerifyPool, LostDataIsReportedAndRepairableDataRepaired) {
  struct Case {
    const char* what;
    Fault fault;
    u32 statuses[3];  // after BLOB Data alone, then the Data depth twice
  };
  const Case cases[] = {
      {"a placeholder", Fault::placeholder, {1, 0, 0}},
      {"a blocklet gone", Fault::gone, {1, 1, 1}},
  };
  u64 seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes tag = store(random_bytes(64 * 1024, seed++));
    damage(tag, 3, c.fault);
    const u32 masks[3] = {ZN_VERIFY_BLOB_DATA, ZN_VERIFY_DEPTH_DATA, ZN_VERIFY_DEPTH_DATA};
    for (int run = 0; run < 3; run++) {
      SCOPED_TRACE(run);
      zn_states_set(states(), ZN_STATES_UNCLEAN_SHUTDOWN, 1);
      new_log();
      const Outcome o = verify(masks[run]);
      EXPECT_EQ(o.code, 0u) << o.text;
      EXPECT_EQ(o.status, c.statuses[run]);
      EXPECT_EQ(marked(tag), c.statuses[run] == ZN_VERIFY_STATUS_CORRUPT);
      EXPECT_EQ(has(new_log(), "BLOB " + hex_of(tag) + " is corrupt."),
                c.statuses[run] == ZN_VERIFY_STATUS_CORRUPT);
      for (const Bytes& whole : tags_) EXPECT_FALSE(marked(whole));
      EXPECT_EQ(zn_states_get(states(), ZN_STATES_UNCLEAN_SHUTDOWN), 0);
    }
  }
}

// A tag stored twice (its copy made through the BLOB API, the clusters'
// counts left as they were): the first Full and statistics pair puts the
// counts right; the second corrects nothing, since both statistics fixes
// count the two instances as the store does.
TEST_F(VerifyPool, ASecondVerifyPairCorrectsNothing) {
  add_instance(tags_[0], ~0ull);
  for (int pair = 0; pair < 2; pair++) {
    new_log();
    EXPECT_EQ(verify(ZN_VERIFY_DEPTH_FULL).code, 0u);
    EXPECT_EQ(verify(ZN_VERIFY_STATISTICS).code, 0u);
  }
  const std::string log_text = new_log();
  EXPECT_FALSE(has(log_text, "Fixed.")) << log_text;
}

// A cluster body cut short on disk (read after a reopen, so from the
// file): the tree verify cannot read it and has no copy to restore it
// from; the verify names the cluster and reports the pool Corrupt rather
// than OK, though no placeholder tells the BLOB checks what is missing.
TEST_F(VerifyPool, AnUnreadableClusterBodyIsReportedCorrupt) {
  zn_blob* blob = nullptr;
  ASSERT_EQ(code_of(zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(p()), tags_[0].data(), 0, 0,
                                           ZN_BLOB_TREE_FAIL_UNAVAILABLE, log(), nullptr, &blob)),
            0u);
  ASSERT_NE(blob, nullptr);
  const u32 cluster = zn_blob_get_lowest_cluster(blob);
  zn_blob_destroy(blob);
  zn_cluster_body_tree* tree = nullptr;
  ASSERT_EQ(code_of(zn_cluster_cache_get_body_tree(zn_zarnel_get_cluster_cache(p()), &tree)), 0u);
  rope* path = zn_cluster_body_tree_get_path(tree, cluster);
  const std::string file = rope_cstr(path);
  rope_destroy(path);
  ASSERT_EQ(text_of(pool_->close(true, log())), "");
  const Bytes body = zn_pool_testing::file_bytes(file);
  ASSERT_GT(body.size(), 2u) << file;
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(body.size() / 2)), 0);
  ASSERT_EQ(text_of(pool_->open(log())), "");

  new_log();
  const Outcome o = verify(ZN_VERIFY_DEPTH_DATA);
  EXPECT_EQ(o.code, 0u) << o.text;
  EXPECT_EQ(o.status, ZN_VERIFY_STATUS_CORRUPT);
  const std::string log_text = new_log();
  EXPECT_TRUE(has(log_text, "Cluster " + std::to_string(cluster) + " is corrupt.")) << log_text;
}

// Another session stores a BLOB while the verify walks (at the start of
// the fix, after the walks): the store's counts carried over by the fix,
// the new BLOB keeps its statistics, and a full recount afterwards agrees.
TEST_F(VerifyPool, AStoreBesideTheVerifyKeepsItsStatistics) {
  ASSERT_EQ(verify(ZN_VERIFY_CLUSTERS | ZN_VERIFY_BLOB_DATA).code, 0u);
  const i64 input = zn_statistics_get(statistics(), ZN_STAT_INPUT_BYTES);
  const i64 blobs = zn_statistics_get(statistics(), ZN_STAT_INPUT_BLOBS);
  const Bytes data = random_bytes(96 * 1024, 21);
  {
    StageHook hook([&](u32 stage) {
      if (stage == 5) store(data);
    });
    new_log();
    const Outcome o = verify(ZN_VERIFY_CLUSTERS | ZN_VERIFY_BLOB_DATA);
    EXPECT_EQ(o.code, 0u) << o.text;
  }
  EXPECT_FALSE(has(new_log(), "Fixed."));
  EXPECT_EQ(zn_statistics_get(statistics(), ZN_STAT_INPUT_BYTES),
            input + static_cast<i64>(data.size()));
  EXPECT_EQ(zn_statistics_get(statistics(), ZN_STAT_INPUT_BLOBS), blobs + 1);
  EXPECT_EQ(verify(ZN_VERIFY_STATISTICS).code, 0u);
  EXPECT_FALSE(has(new_log(), "Fixed."));
}

// An online start from Idle queues the rebuild and returns while its job
// holds the store's verify grant, here on a queue that runs nothing: the
// rest of the verify does not wait for the rebuild. While the job is
// queued, another verify is refused (10019).
TEST_F(VerifyPool, AnOnlineStartReturnsWhileItsRebuildIsQueued) {
  auto throttle = [&](i64 percent) {
    zn_settings_set_integer(zn_zarnel_get_settings(p()), ZN_SETTING_WorkQueueThrottlePercent,
                            percent);
    zn_work_queue_settings_changed(zn_zarnel_get_work_queue(p()), log());
  };
  throttle(0);
  std::vector<u32> stages;
  {
    StageHook hook([&](u32 stage) { stages.push_back(stage); });
    const Outcome o = verify(ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE);
    EXPECT_EQ(o.code, 0u) << o.text;
    EXPECT_EQ(o.status, ZN_VERIFY_STATUS_OK);
  }
  EXPECT_EQ(stages, (std::vector<u32>{0, ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE}));
  EXPECT_EQ(zn_states_get(states(), ZN_STATES_RCVOL_PHASE), ZN_RCVOL_PHASE_REBUILDING);
  const Outcome again = verify(ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE);
  EXPECT_EQ(again.code, ZN_ERROR_BUSY) << again.text;
  EXPECT_TRUE(has(again.text, "Repository verify operation is already running.")) << again.text;
  EXPECT_EQ(again.status, ZN_VERIFY_STATUS_ERROR);
  throttle(100);
}

// One BLOB: a tag whose every instance lost data is a success with valid
// 0; one whole instance of three passes and the log counts the others; a
// tag not stored is 5.
TEST_F(VerifyPool, OneBlob) {
  const Bytes& three = tags_[0];
  add_instance(three, 2);
  add_instance(three, 5);
  const Bytes& lost = tags_[1];
  damage(lost, 4, Fault::gone);
  Bytes absent = tags_[2];
  absent[0] ^= 0xFF;
  struct Case {
    const Bytes* tag;
    u32 code;
    u32 valid;
    std::string text;  // in the log, or in the error
  };
  const Case cases[] = {
      {&three, 0, 1, "BLOB " + hex_of(three) + " has 2 corrupt instances out of 3 total."},
      {&lost, 0, 0, "BLOB " + hex_of(lost) + " is corrupt."},
      {&absent, ZN_ERROR_BLOB_NOT_FOUND, 0, "Error verifying BLOB " + hex_of(absent) + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_of(*c.tag));
    const i64 counted = zn_statistics_get(statistics(), ZN_STAT_OP_VERIFY_BLOB_COUNT);
    u32 valid = 99;
    new_log();
    const u64 es = in_session(
        [&](zn_transaction* t) { return zn_verify_one_blob(t, log(), c.tag->data(), &valid); });
    EXPECT_EQ(es != 0 ? es_code(es) : 0u, c.code);
    const std::string error = text_of(es);
    EXPECT_EQ(valid, c.valid);
    EXPECT_TRUE(has(c.code != 0 ? error : new_log(), c.text)) << error;
    EXPECT_EQ(zn_statistics_get(statistics(), ZN_STAT_OP_VERIFY_BLOB_COUNT) - counted, 1);
  }
}

// The pool's work queue runs the job on its own thread: waited for, on
// the caller's transaction while the caller waits.
class VerifyPoolThreads : public VerifyPool {};

// One cluster through the work queue: waited for it answers the job's
// result; queued it answers status 3 at once; a number the pool does not
// have is refused before any job.
TEST_F(VerifyPoolThreads, OneClusterThroughTheWorkQueue) {
  struct Case {
    u32 cluster;  // 0 names no cluster; ~0 lies past the highest
    bool wait;
    u32 code;
    u32 status;
  };
  const Case cases[] = {{1, true, 0, 0}, {1, false, 0, 3}, {0, true, 8, 2}, {~0u, false, 8, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cluster << (c.wait ? " waited" : " queued"));
    u32 status = 99;
    const u64 es = in_session([&](zn_transaction* t) {
      return zn_verify_one_cluster(t, log(), ZN_VERIFY_CLUSTER_FAST, c.cluster, c.wait, &status);
    });
    EXPECT_EQ(es != 0 ? es_code(es) : 0u, c.code);
    const std::string text = text_of(es);
    EXPECT_EQ(status, c.status);
    if (c.code != 0) {
      EXPECT_TRUE(has(text, "The cluster is not in the zarnel.")) << text;
      EXPECT_TRUE(has(text, "Error verifying cluster " + std::to_string(c.cluster) + "."));
    }
  }
}

}  // namespace zn_verify_pool_test
