// Storing a new BLOB from parsed blocklets, over the rig's local store with
// a fake cluster store, fake index, fake matcher, fake session journal and
// a counting deletion. What is pinned: the BLOB list a scripted store
// writes (offsets, cluster or pattern, lengths, flags), derived from the
// storing rules; a re-store that adds no cluster data and raises counts;
// the copy made at DuplicateThreshold; the edge cases of overwriting,
// repeats within one BLOB and unfinished BLOBs; and the failures that roll
// back (a disk-full check-in at finish, the disk limit at the periodic
// check) or cancel (hard termination).
#include "zarnel/store/zn_store_parsed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/blob/zn_matcher_testing.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete_seam_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_parsed_store_testing.h"
#include "zarnel/store/zn_store_parsed_internal.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_store_parsed_test {

using zn_cluster_store_testing::FakeClusterStore;
using zn_parsed_store_testing::Blocklet;
using zn_parsed_store_testing::Bytes;
using zn_parsed_store_testing::code_of;
using zn_parsed_store_testing::text_of;

// The cluster fake behind the view, with one fault the store must survive:
// the next check-in (after it has happened) answers `code`.
class FaultyView final : public zn::cluster_view_fake {
 public:
  explicit FaultyView(FakeClusterStore* store) : store_(store) {}
  void fail_next_check_in(u32 code) { fail_code_ = code; }
  // The next drain of the cache's write queue answers `code`.
  void fail_next_drain(u32 code) { drain_code_ = code; }

  u64 check_out(zn_cluster_view* v, log_object* l, u32 n, u32 f, zn_cluster** out) override {
    return store_->check_out(v, l, n, f, out);
  }
  u64 check_in(zn_cluster_view* v, zn_cluster* c, u32 f) override {
    const u64 es = store_->check_in(v, c, f);
    if (es != 0 || fail_code_ == 0) return es;
    const u32 code = fail_code_;
    fail_code_ = 0;
    return es_create(code, "Injected check-in failure.");
  }
  u64 read_blocklets(zn_cluster_view* v, log_object* l, zn_cluster* c, hx_compress_set s,
                     zn_cluster_context* x, zn_cluster_blocklet_request* r, u32 n) override {
    return store_->read_blocklets(v, l, c, s, x, r, n);
  }
  u64 verify_cluster(zn_cluster_view* v, log_object* l, zn_cluster_context* x, zn_cluster* c, u32 f,
                     bool* out) override {
    return store_->verify_cluster(v, l, x, c, f, out);
  }
  u32 get_highest_cluster_number(zn_cluster_view* v) override {
    return store_->get_highest_cluster_number(v);
  }
  bool tolerates_zero_references(zn_cluster_view* v) override {
    return store_->tolerates_zero_references(v);
  }
  u64 flush(zn_cluster_view* v, log_object* l) override { return store_->flush(v, l); }
  u64 get_store_cluster(zn_cluster_view* v, log_object* l, const zn_blocklet_hash* h, bool m,
                        zn_cluster** out, bool* matched) override {
    return store_->get_store_cluster(v, l, h, m, out, matched);
  }
  u64 release_cluster(zn_cluster_view* v, log_object* l, zn_cluster* c) override {
    return store_->release_cluster(v, l, c);
  }
  u64 drain_queue(zn_cluster_view* v) override {
    const u64 es = store_->drain_queue(v);
    if (es != 0 || drain_code_ == 0) return es;
    const u32 code = drain_code_;
    drain_code_ = 0;
    return es_create(code, "Injected drain failure.");
  }
  u64 get_cluster_table_flag(zn_cluster_view* v, u32 n, u32 flags, bool all, bool* out) override {
    return store_->get_cluster_table_flag(v, n, flags, all, out);
  }

 private:
  FakeClusterStore* store_;
  u32 fail_code_ = 0;
  u32 drain_code_ = 0;
};

// One element of a BLOB list as the rules predict it.
struct Element {
  u64 offset;
  u32 cluster;
  u32 pattern;
  u32 data_length;
  u32 unfiltered_length;
  u8 flags;
};

// The shared rig, with the cluster fake behind a FaultyView.
class StoreParsed : public zn_parsed_store_testing::Rig {
 protected:
  void SetUp() override {
    Rig::SetUp();
    if (HasFatalFailure()) return;
    clusters_on_.reset();
    view_ = std::make_unique<FaultyView>(clusters_.get());
    view_on_ = std::make_unique<zn::scoped_seam_fake<zn::cluster_view_fake>>(view_.get());
    maintenance_ = std::make_unique<zn_maint_seam_testing::FakeStoreMaintenance>(clusters_.get());
    maint_on_ = std::make_unique<zn::scoped_seam_fake<zn_maint_seam_testing::maint_fake>>(
        maintenance_.get());
  }

  void TearDown() override {
    maint_on_.reset();
    view_on_.reset();
    view_.reset();
    if (second_ != nullptr) {
      EXPECT_EQ(code_of(zn_session_handle_destroy(second_, nullptr)), 0u);
    }
    Rig::TearDown();
  }

  // A zero pattern blocklet with extra parsed flags (a hole filler).
  Blocklet zeros(u64 length, u32 extra_flags = 0) {
    Blocklet b = Rig::zeros(length);
    b.parsed.flags |= extra_flags;
    return b;
  }
  static const zn_parsed_blocklet* p(Blocklet& b) { return b.ptr(); }

  zn_store_parsed* create(u32 references = 1, zn::parsed_store_options options = {},
                          zn_transaction* t = nullptr) {
    options.initial_reference_count = references;
    zn_store_parsed* s = nullptr;
    EXPECT_EQ(
        code_of(zn_store_parsed_create(t != nullptr ? t : transaction_, &options, nullptr, &s)),
        0u);
    return s;
  }

  // The transaction of a second session on the pool (one store runs per
  // transaction); the session ends with the test.
  zn_transaction* second_transaction() {
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_session_handle_create(handle_, nullptr, &second_)), 0u);
    EXPECT_EQ(code_of(zn_session_handle_get_local_transaction(second_, &t)), 0u);
    return t;
  }

  std::vector<Element> list_of(zn_blob* blob) {
    std::vector<Element> out;
    zn_blob_blocklet* b = zn_blob_create_blocklet(blob);
    for (u64 i = 0; i < zn_blob_get_blocklet_count(blob); i++) {
      EXPECT_EQ(code_of(zn_blob_get_blocklet(blob, i, nullptr, b)), 0u);
      out.push_back({zn_blob_blocklet_get_offset(b), zn_blob_blocklet_get_cluster_number(b),
                     zn_blob_blocklet_get_pattern(b), zn_blob_blocklet_get_data_length(b),
                     zn_blob_blocklet_get_length(b), zn_blob_blocklet_get_flags(b)});
    }
    zn_blob_blocklet_destroy(b);
    return out;
  }

  // The stored BLOB of `tag` with its header flags, or the find's code.
  u32 stored_flags(const Bytes& tag, u32* flags) {
    u32 references = 0;
    return stored_blob(tag, &references, flags);
  }

  zn_session_handle* second_ = nullptr;
  std::unique_ptr<FaultyView> view_;
  std::unique_ptr<zn::scoped_seam_fake<zn::cluster_view_fake>> view_on_;
  std::unique_ptr<zn_maint_seam_testing::FakeStoreMaintenance> maintenance_;
  std::unique_ptr<zn::scoped_seam_fake<zn_maint_seam_testing::maint_fake>> maint_on_;
};

TEST_F(StoreParsed, ScriptedStoreWritesTheListTheRulesPredict) {
  // A tar-like stream: a header's meta-data before its data, data that
  // repeats, a run of zeros, and a zero hole filler.
  Blocklet a = data(3000, 1);
  Blocklet meta = data(512, 2, ZN_BLOCKLET_META_DATA);
  meta.parsed.input_length = 300;  // header bytes the stream had not seen before
  Blocklet b = data(2000, 3);
  Blocklet a_again = data(3000, 1);
  Blocklet zero = zeros(4096);
  Blocklet filler = zeros(4096, ZN_BLOCKLET_HOLE_FILLER);
  Blocklet limited = data(1000, 4);

  zn_store_parsed* s = create();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(a))), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(meta))), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b))), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(a_again))), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(zero))), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(filler))), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_data_limited(s, nullptr, p(limited), true)), 0u);

  // New blocklets fill one cluster (1); the repeat refers to its first
  // copy; patterns touch no cluster.
  constexpr u8 kMeta = ZN_BLOB_BLOCKLET_FLAG_METADATA;
  constexpr u8 kNew = ZN_BLOB_BLOCKLET_FLAG_NEW;
  constexpr u8 kLimited = ZN_BLOB_BLOCKLET_FLAG_BUDGET_LIMITED;
  constexpr u8 kPattern = ZN_BLOB_BLOCKLET_FLAG_PATTERN;
  constexpr u8 kHole = ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER;
  const std::vector<Element> expected = {
      {0, 1, 0, 3000, 3000, kNew},
      {3000, 1, 0, 512, 0, kMeta | kNew},
      {3000, 1, 0, 2000, 2000, kNew},
      {5000, 1, 0, 3000, 3000, 0},
      {8000, 0, 0, 4096, 4096, kPattern},
      {12096, 0, 0, 4096, 4096, kPattern | kHole},
      {16192, 1, 0, 1000, 1000, kNew | kLimited},
  };
  const std::vector<Element> got = list_of(zn_store_parsed_get_blob(s));
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].offset, expected[i].offset);
    EXPECT_EQ(got[i].cluster, expected[i].cluster);
    EXPECT_EQ(got[i].pattern, expected[i].pattern);
    EXPECT_EQ(got[i].data_length, expected[i].data_length);
    EXPECT_EQ(got[i].unfiltered_length, expected[i].unfiltered_length);
    EXPECT_EQ(got[i].flags, expected[i].flags);
  }
  EXPECT_EQ(zn_store_parsed_get_offset(s), 17192u);
  EXPECT_EQ(zn_store_parsed_get_length(s), 17192u);
  zn_blob_store_counts counts{};
  zn_store_parsed_get_counts(s, &counts);
  EXPECT_EQ(counts.b, 7u);
  EXPECT_EQ(counts.n, 4u);
  EXPECT_EQ(counts.md, 1u);
  EXPECT_EQ(counts.p, 2u);
  EXPECT_EQ(counts.h, 1u);
  EXPECT_EQ(counts.u, 1u);
  EXPECT_EQ(count_of(a, 1), 2u);  // added once, referred to once more
  zn_operation_statistics op;
  zn_store_parsed_get_statistics(s, &op);
  EXPECT_TRUE(op.valid);
  EXPECT_EQ(op.input, 3000u + 300 + 2000 + 3000 + 4096 + 4096 + 1000);
  EXPECT_EQ(op.unique_before, 3000u + 512 + 2000 + 1000);  // the new ones
  // While the online verification rebuilds references the figures are
  // withheld (zeroed), and come back with its other phases.
  zn_states* states = zn_zarnel_get_states(pool_);
  for (const i64 phase : {ZN_RCVOL_PHASE_PREPARING, ZN_RCVOL_PHASE_REBUILDING}) {
    zn_states_set(states, ZN_STATES_RCVOL_PHASE, phase);
    zn_operation_statistics zeroed;
    zn_store_parsed_get_statistics(s, &zeroed);
    EXPECT_FALSE(zeroed.valid);
    EXPECT_EQ(zeroed.input, 0u);
    EXPECT_EQ(zeroed.unique_before, 0u);
  }
  zn_states_set(states, ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE);
  zn_store_parsed_get_statistics(s, &op);
  EXPECT_TRUE(op.valid);
  EXPECT_EQ(op.input, 3000u + 300 + 2000 + 3000 + 4096 + 4096 + 1000);
  zn_states_set(states, ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_IDLE);

  // Reading back by offset: the meta-data blocklet comes before the data
  // blocklet that starts where it does.
  zn_blob_blocklet* read = zn_blob_create_blocklet(zn_store_parsed_get_blob(s));
  bool found = false;
  bool more = false;
  ASSERT_EQ(code_of(zn_store_parsed_read_blocklet(s, nullptr, 3000, 1, &found, &more, read)), 0u);
  EXPECT_TRUE(found);
  EXPECT_TRUE(more);
  EXPECT_EQ(zn_blob_blocklet_get_flags(read), kMeta | kNew);
  ASSERT_EQ(code_of(zn_store_parsed_read_blocklet(s, nullptr, 3000, 2, &found, &more, read)), 0u);
  EXPECT_TRUE(found);
  EXPECT_FALSE(more);
  EXPECT_EQ(zn_blob_blocklet_get_data_length(read), 2000u);
  ASSERT_EQ(code_of(zn_store_parsed_read_blocklet(s, nullptr, 17192, 1, &found, &more, read)), 0u);
  EXPECT_FALSE(found);  // the end: nothing starts there
  zn_blob_blocklet_destroy(read);
  u64 hole_start = 0;
  u64 hole_length = 0;
  EXPECT_FALSE(zn_store_parsed_find_hole(s, 0, &hole_start, &hole_length));

  const Bytes tag = tag_of(0x5A);
  ASSERT_EQ(code_of(zn_store_parsed_finish(s, nullptr, tag.data())), 0u);
  zn_store_parsed_destroy(s);
  u32 flags = 0;
  ASSERT_EQ(stored_flags(tag, &flags), 0u);
  EXPECT_EQ(flags & (ZN_BLOB_FLAG_PARTIAL | ZN_BLOB_FLAG_CANCELLED), 0u);
  EXPECT_NE(flags & ZN_BLOB_FLAG_FILTERED, 0u);        // meta-data was stored
  EXPECT_NE(flags & ZN_BLOB_FLAG_BUDGET_LIMITED, 0u);  // one blocklet without a search
  u8 stored = 0;
  u64 references = 0;
  u64 length = 0;
  u32 unique = 0;
  u32 lowest = 0;
  u32 highest = 0;
  ASSERT_EQ(code_of(zn_blob_tree_query_blob(zn_zarnel_get_blob_tree(pool_), tag.data(), 0, nullptr,
                                            &stored, &references, &length, nullptr, &unique,
                                            &lowest, &highest, nullptr)),
            0u);
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(references, 1u);
  EXPECT_EQ(length, 17192u);
  EXPECT_EQ(unique, 1u);
  EXPECT_EQ(lowest, 1u);
  EXPECT_EQ(highest, 1u);
  // The BLOB was journaled before it went into the tree, and its close
  // waits in the session journal for the next write: on disk the add alone,
  // gone once the journal is flushed.
  const std::vector<std::string> records = journaled();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("add blob 5a5a", 0), 0u);
  ASSERT_EQ(
      code_of(zn_session_journal_flush(zn_transaction_get_session_journal(transaction_), nullptr)),
      0u);
  EXPECT_TRUE(journaled().empty());
  EXPECT_EQ(index_->clusters_of(a.parsed.hash.bytes), std::vector<u32>({1}));
}

TEST_F(StoreParsed, ReStoreAddsNoClusterDataAndRaisesEveryCount) {
  std::vector<Blocklet> stream;
  for (u32 i = 0; i < 6; i++) stream.push_back(data(1500 + 100 * i, 10 + i));
  for (u8 round = 1; round <= 2; round++) {
    zn_store_parsed* s = create();
    for (Blocklet& b : stream) ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b))), 0u);
    if (round == 2) {
      for (const Element& e : list_of(zn_store_parsed_get_blob(s)))
        EXPECT_EQ(e.flags & ZN_BLOB_BLOCKLET_FLAG_NEW, 0u);
    }
    const Bytes tag = tag_of(round);
    ASSERT_EQ(code_of(zn_store_parsed_finish(s, nullptr, tag.data())), 0u);
    zn_store_parsed_destroy(s);
  }
  EXPECT_EQ(clusters_->cluster_count(), 1u);
  for (Blocklet& b : stream) EXPECT_EQ(count_of(b, 1), 2u);
  EXPECT_EQ(index_->entry_count(), stream.size());
}

TEST_F(StoreParsed, BlockletTwiceInOneBlobIsAddedOnceAndMatchedInTheHeldCluster) {
  Blocklet a = data(2500, 7);
  Blocklet b = data(2500, 8);
  Blocklet a2 = data(2500, 7);
  zn_store_parsed* s = create();
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(a))), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b))), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(a2))), 0u);
  EXPECT_EQ(matcher_->counts().by_method[1], 1u);  // the held cluster, no index lookup
  EXPECT_EQ(count_of(a, 1), 2u);
  // A new blocklet after the reference goes on into the same cluster,
  // still held: no check-out.
  const u64 check_outs = clusters_->counts().check_outs;
  Blocklet c = data(2500, 9);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(c))), 0u);
  EXPECT_EQ(count_of(c, 1), 1u);
  EXPECT_EQ(clusters_->counts().check_outs, check_outs);
  ASSERT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
  zn_store_parsed_destroy(s);
}

TEST_F(StoreParsed, OverwritingFailsTheStoreWithoutCancellingIt) {
  Blocklet a = data(4000, 1);
  Blocklet b = data(4000, 2);
  zn_store_parsed* s = create();
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(a))), 0u);
  zn_store_parsed_set_offset(s, 1000);
  const u64 es = zn_store_parsed_data(s, nullptr, p(b));
  const std::string text = text_of(es_copy(es));
  EXPECT_EQ(code_of(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_NE(text.find("Store does not support overwriting data."), std::string::npos);
  EXPECT_NE(text.find("Error storing BLOB."), std::string::npos);
  EXPECT_TRUE(zn_store_parsed_has_ended(s));
  EXPECT_TRUE(deletion_.calls().empty());  // failed, not rolled back
  zn_store_parsed_destroy(s);
}

TEST_F(StoreParsed, DuplicateThresholdCopiesTheBlockletAndPointsTheIndexAtTheCopy) {
  set(ZN_SETTING_DuplicateThreshold, 3);
  Blocklet x = data(3000, 42);
  for (u8 round = 1; round <= 3; round++) {
    zn_store_parsed* s = create();
    ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(x))), 0u);
    const Bytes tag = tag_of(round);
    ASSERT_EQ(code_of(zn_store_parsed_finish(s, nullptr, tag.data())), 0u);
    zn_store_parsed_destroy(s);
  }
  ASSERT_EQ(clusters_->cluster_count(), 2u);
  zn_cluster_store_testing::StoredBlocklet first;
  first.cluster = 1;
  first.hash.assign(x.parsed.hash.bytes, x.parsed.hash.bytes + x.parsed.hash.width);
  zn_cluster_store_testing::StoredBlocklet copy = first;
  copy.cluster = 2;
  zn_cluster_blocklet_entry e1{};
  zn_cluster_blocklet_entry e2{};
  ASSERT_TRUE(clusters_->find(first, &e1));
  ASSERT_TRUE(clusters_->find(copy, &e2));
  EXPECT_EQ(e1.reference_count, 3u);
  EXPECT_NE(e1.flags & ZN_BLOCKLET_FLAG_DUPLICATED, 0u);
  EXPECT_EQ(e2.reference_count, 1u);
  EXPECT_NE(e2.flags & ZN_BLOCKLET_FLAG_DUPLICATE, 0u);
  EXPECT_EQ(index_->clusters_of(x.parsed.hash.bytes), std::vector<u32>({1, 2}));
  EXPECT_EQ(stat(ZN_STAT_DUPLICATE_BLOCKLETS), 1);
  EXPECT_EQ(stat(ZN_STAT_DUPLICATE_BYTES), 3000);
}

TEST_F(StoreParsed, DiskFullAtTheFinishingCheckInRollsBackEveryReference) {
  std::vector<Blocklet> stream;
  for (u32 i = 0; i < 4; i++) stream.push_back(data(2000, 20 + i));
  zn_store_parsed* s = create(2);
  for (Blocklet& b : stream) ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b))), 0u);
  zn_blob* blob = zn_store_parsed_get_blob(s);
  view_->fail_next_check_in(ZN_ERROR_STORE_DISK_FULL);
  const Bytes tag = tag_of(9);
  const u64 es = zn_store_parsed_finish(s, nullptr, tag.data());
  const std::string text = text_of(es_copy(es));
  EXPECT_EQ(code_of(es), ZN_ERROR_STORE_DISK_FULL);
  EXPECT_NE(text.find("Error storing BLOB 090909"), std::string::npos);
  ASSERT_EQ(deletion_.calls().size(), 1u);
  const zn_delete_seam_testing::DeleteCall call = deletion_.calls()[0];
  EXPECT_EQ(call.blob, blob);
  EXPECT_EQ(call.multiplier, 2u);  // the BLOB's references
  EXPECT_EQ(call.decrement, 2u);   // what each blocklet gained
  EXPECT_TRUE(zn_store_parsed_has_ended(s));
  zn_store_parsed_destroy(s);
  u32 flags = 0;
  EXPECT_EQ(stored_flags(tag, &flags), ZN_ERROR_BLOB_NOT_FOUND);
}

// A cancel drains the cache's write queue before it takes the references
// back: a drain that failed leaves writes failed in the queue, and ends the
// store with its error instead of rolling back over them; a full disk rolls
// back regardless, as the flush's does.
TEST_F(StoreParsed, ACancelRollsBackOnlyOverADrainedQueueOrAFullDisk) {
  struct Case {
    const char* what;
    u32 drain_code;  // 0: the drain succeeds
    u32 cancel_code;
    bool rolled_back;
  };
  const Case cases[] = {
      {"drained", 0, 0, true},
      {"disk full", ZN_ERROR_STORE_DISK_FULL, 0, true},
      {"a write failed", ZN_ERROR_STORE_IO, ZN_ERROR_STORE_IO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zn_store_parsed* s = create();
    Blocklet b = data(2000, 40);
    ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b))), 0u);
    const u64 drains = clusters_->counts().drains;
    const size_t deletions = deletion_.calls().size();
    view_->fail_next_drain(c.drain_code);
    EXPECT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), c.cancel_code);
    EXPECT_EQ(clusters_->counts().drains, drains + 1);
    EXPECT_EQ(deletion_.calls().size(), deletions + (c.rolled_back ? 1 : 0));
    EXPECT_TRUE(zn_store_parsed_has_ended(s));
    zn_store_parsed_destroy(s);
  }
}

TEST_F(StoreParsed, DiskLimitAtThePeriodicCheckRollsBack) {
  zn_store_parsed* s = create();
  // The disk fills up while the store runs.
  set(ZN_SETTING_MaxDisk, 1);
  zn_statistics_set(pool_->statistics, nullptr, ZN_STAT_DISK, 2);
  pool_->store_pacing_bytes.store(0);
  u64 es = 0;
  // The check runs once the pool has stored a MiB since the last one.
  for (u32 i = 0; es == 0 && i < 400; i++) {
    Blocklet b = data(4096, 100 + i);
    es = zn_store_parsed_data(s, nullptr, p(b));
  }
  EXPECT_EQ(code_of(es), ZN_ERROR_DISK_LIMIT);
  EXPECT_EQ(deletion_.calls().size(), 1u);
  EXPECT_TRUE(zn_store_parsed_has_ended(s));
  zn_store_parsed_destroy(s);
}

TEST_F(StoreParsed, TerminationEndsTheStoreWith10017) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the set-up again in here (its own rig) and dies with it.
  test_scratch::ChildScratch child_scratch;
  // Termination cannot be undone in a process: each case terminates a
  // child. Hard: the BLOB is left cancelled, nothing taken back (recovery
  // deletes it). Soft, at the periodic check: the store rolls back.
  struct Case {
    const char* name;
    bool hard;
  };
  const Case cases[] = {{"hard", true}, {"soft", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blocklet a = data(2000, 1);
    Blocklet b = data(2000, 2);
    zn_store_parsed* s = create();
    ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(a))), 0u);
    const size_t deletions = deletion_.calls().size();
    EXPECT_EXIT(
        {
          if (c.hard) {
            ms_request_hard_termination(15);
          } else {
            pool_->store_pacing_bytes.store(u64{1} << 20);
            ms_request_soft_termination(2);
          }
          const u64 es = zn_store_parsed_data(s, nullptr, p(b));
          const u32 flags = zn_blob_get_flags(zn_store_parsed_get_blob(s));
          const bool cancelled =
              (flags & ZN_BLOB_FLAG_CANCELLED) != 0 && (flags & ZN_BLOB_FLAG_PARTIAL) == 0;
          const bool ok = code_of(es) == ZN_ERROR_CANCELLED && zn_store_parsed_has_ended(s) &&
                          (c.hard ? cancelled && deletion_.calls().size() == deletions
                                  : deletion_.calls().size() == deletions + 1);
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ASSERT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
    zn_store_parsed_destroy(s);
  }
}

// Named for the threads it starts: ThreadSanitizer runs this case and
// leaves the suite's one-thread cases to the other trees (scripts/sanitize).
using StoreParsedThreads = StoreParsed;

TEST_F(StoreParsedThreads, ConcurrentStoresOfOneStreamKeepEveryCount) {
  zn_transaction* other = second_transaction();
  std::vector<Blocklet> stream;
  for (u32 i = 0; i < 48; i++) stream.push_back(data(700 + 13 * i, 200 + i));
  for (Blocklet& b : stream) p(b);
  pool_->store_pacing_bytes.store(0);

  auto run = [&](zn_transaction* t, u8 seed, u64* result) {
    zn::parsed_store_options options;
    zn_store_parsed* s = nullptr;
    u64 es = zn_store_parsed_create(t, &options, nullptr, &s);
    for (const Blocklet& b : stream)
      if (es == 0) es = zn_store_parsed_data(s, nullptr, &b.parsed);
    const Bytes tag = tag_of(seed);
    if (es == 0) es = zn_store_parsed_finish(s, nullptr, tag.data());
    if (s != nullptr) {
      if (!zn_store_parsed_has_ended(s)) es_free(zn_store_parsed_cancel(s, nullptr));
      zn_store_parsed_destroy(s);
    }
    *result = es;
  };
  u64 first = 0;
  u64 second_result = 0;
  std::thread a(run, transaction_, 1, &first);
  std::thread b(run, other, 2, &second_result);
  a.join();
  b.join();
  EXPECT_EQ(code_of(first), 0u);
  EXPECT_EQ(code_of(second_result), 0u);
  // Both may decide a blocklet is new while neither has added it yet (the
  // cycle lock is let go while a cluster is found): then each holds its
  // own copy. Either way every blocklet carries exactly both references.
  for (Blocklet& x : stream) {
    u32 references = 0;
    for (u32 c = 1; c <= clusters_->cluster_count(); c++) references += count_of(x, c);
    EXPECT_EQ(references, 2u);
  }
}

TEST_F(StoreParsed, OptionsMarkNewBlockletsAndTheBlob) {
  constexpr u32 kDedupe = ZN_BLOCKLET_FLAG_SKIPPED_DEDUPE | ZN_BLOCKLET_FLAG_EXCLUDED;
  constexpr u32 kFilter = 0x4000;  // cluster flag of a blocklet stored unfiltered
  constexpr u32 kMask = kDedupe | kFilter | ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION;
  struct Case {
    const char* name;
    bool skip_deduplication;
    bool skipped_filter;
    u32 cluster_flags;  // of kMask
    u32 blob_flags;     // of ZN_BLOB_FLAG_SKIPPED_FILTER
  };
  const Case cases[] = {
      {"plain", false, false, 0, 0},
      {"without de-duplication", true, false, kDedupe, 0},
      {"unfiltered stream", false, true, kFilter, ZN_BLOB_FLAG_SKIPPED_FILTER},
  };
  u8 seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zn::parsed_store_options options;
    options.skip_deduplication = c.skip_deduplication;
    options.skipped_filter = c.skipped_filter;
    Blocklet b = data(1800, 300 + seed);
    zn_store_parsed* s = create(1, options);
    ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b))), 0u);
    const Bytes tag = tag_of(seed++);
    ASSERT_EQ(code_of(zn_store_parsed_finish(s, nullptr, tag.data())), 0u);
    zn_store_parsed_destroy(s);
    zn_cluster_store_testing::StoredBlocklet sb;
    sb.cluster = clusters_->cluster_count();
    sb.hash.assign(b.parsed.hash.bytes, b.parsed.hash.bytes + b.parsed.hash.width);
    zn_cluster_blocklet_entry e{};
    ASSERT_TRUE(clusters_->find(sb, &e));
    EXPECT_EQ(e.flags & kMask, c.cluster_flags);
    u32 flags = 0;
    ASSERT_EQ(stored_flags(tag, &flags), 0u);
    EXPECT_EQ(flags & ZN_BLOB_FLAG_SKIPPED_FILTER, c.blob_flags);
  }
}

TEST_F(StoreParsed, RefusesAPeersBlockletsItWouldAssertOn) {
  zn::parsed_store_options checking;
  checking.check_data = true;
  zn_store_parsed* plain = create();
  zn_store_parsed* checks = create(1, checking, second_transaction());
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(checks, nullptr);

  Blocklet with_data = data(1000, 1);
  p(with_data);
  Blocklet hash_only = data(1000, 2);  // data stays NULL
  Blocklet narrow = data(1000, 3);
  narrow.parsed.hash.width = 20;
  Blocklet both = data(1000, 4);
  p(both);
  both.parsed.flags |= ZN_BLOCKLET_COMPRESSED | ZN_BLOCKLET_INCOMPRESSIBLE;
  Blocklet huge = data(1000, 5);
  huge.parsed.length = huge.parsed.input_length = huge.parsed.unfiltered_length =
      static_cast<u64>(zn_settings_get_integer(pool_->settings, ZN_SETTING_MaximumBlockletLength)) +
      1;
  Blocklet collided = data(1000, 6);
  collided.parsed.flags |= ZN_BLOCKLET_COLLIDED;
  Blocklet zero = zeros(4096);
  Blocklet packed = data(1000, 7);
  p(packed);
  packed.parsed.flags |= ZN_BLOCKLET_COMPRESSED;

  struct Case {
    const char* name;
    zn_store_parsed* store;
    const zn_parsed_blocklet* blocklet;
    u32 way;
    const char* refusal;  // "" when taken
  };
  const Case cases[] = {
      {"data with data", plain, &with_data.parsed, ZN_STORE_PARSED_BY_DATA, ""},
      {"data without data", plain, &hash_only.parsed, ZN_STORE_PARSED_BY_DATA,
       "Blocklet carries no data."},
      {"pattern without data, kept", plain, &zero.parsed, ZN_STORE_PARSED_BY_DATA, ""},
      {"pattern without data, checked", checks, &zero.parsed, ZN_STORE_PARSED_BY_DATA,
       "Blocklet carries no data."},
      {"foreign hash width", plain, &narrow.parsed, ZN_STORE_PARSED_BY_HASH,
       "Hash width conflict."},
      {"compressed and incompressible", plain, &both.parsed, ZN_STORE_PARSED_BY_DATA,
       "Compressed blocklet flagged as incompressible."},
      {"compressed, data kept", plain, &packed.parsed, ZN_STORE_PARSED_BY_DATA, ""},
      {"compressed, data checked", checks, &packed.parsed, ZN_STORE_PARSED_BY_DATA,
       "Checking compressed blocklet data is not currently supported."},
      {"longer than a blocklet may be", plain, &huge.parsed, ZN_STORE_PARSED_IN_CLUSTER,
       "Blocklet is bigger than maximum blocklet length."},
      {"by hash", plain, &hash_only.parsed, ZN_STORE_PARSED_BY_HASH, ""},
      {"by hash, checking data", checks, &hash_only.parsed, ZN_STORE_PARSED_BY_HASH,
       "I can't check data without the data!"},
      {"by hash, collided", plain, &collided.parsed, ZN_STORE_PARSED_BY_HASH,
       "Cannot hash-match collided blocklets."},
      {"by hash, with data", plain, &with_data.parsed, ZN_STORE_PARSED_BY_HASH,
       "Call zn_store_parsed_data() instead."},
      {"by hash, pattern", plain, &zero.parsed, ZN_STORE_PARSED_BY_HASH, ""},
      {"in a cluster, pattern, checked", checks, &zero.parsed, ZN_STORE_PARSED_IN_CLUSTER,
       "Can't store pattern blocklets when not storing complete hash."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u64 es = zn_store_parsed_refuse(c.store, c.blocklet, c.way);
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(code_of(es), 0u);
      continue;
    }
    const std::string text = text_of(es_copy(es));
    EXPECT_EQ(code_of(es), ZN_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
  }
  EXPECT_EQ(zn_store_parsed_get_blocklet_count(plain), 0u);  // nothing stored

  // A hole is refused before finish would assert on it.
  Blocklet a = data(1000, 7);
  ASSERT_EQ(code_of(zn_store_parsed_data(plain, nullptr, p(a))), 0u);
  zn_store_parsed_set_offset(plain, 3000);
  Blocklet b = data(1000, 8);
  ASSERT_EQ(code_of(zn_store_parsed_data(plain, nullptr, p(b))), 0u);
  EXPECT_EQ(code_of(zn_store_parsed_refuse_finish(plain)), ZN_ERROR_INVALID_ARGUMENT);
  zn_store_parsed_set_offset(plain, 1000);
  Blocklet gap = data(2000, 9);
  ASSERT_EQ(code_of(zn_store_parsed_data(plain, nullptr, p(gap))), 0u);
  EXPECT_EQ(code_of(zn_store_parsed_refuse_finish(plain)), 0u);

  ASSERT_EQ(code_of(zn_store_parsed_cancel(plain, nullptr)), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_cancel(checks, nullptr)), 0u);
  zn_store_parsed_destroy(plain);
  zn_store_parsed_destroy(checks);
}

TEST_F(StoreParsed, CompressedBlockletIsStoredAsItsPlainBytes) {
  Blocklet plain = data(3500, 77);
  Blocklet packed = data(3500, 77);
  Bytes work(packed.data.size() + 4);
  Bytes out(packed.data.size() + 4 + 64);
  p(packed);
  ASSERT_EQ(code_of(zn_parsed_blocklet_compress(&packed.parsed, COMPRESS_LZ_JB, 2, work.data(),
                                                work.size(), out.data(), out.size())),
            0u);
  ASSERT_NE(packed.parsed.flags & ZN_BLOCKLET_COMPRESSED, 0u);
  zn_store_parsed* s = create();
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, &packed.parsed)), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
  zn_store_parsed_destroy(s);

  zn_cluster* c = nullptr;
  ASSERT_EQ(code_of(clusters_->check_out(nullptr, nullptr, 1, 1, &c)), 0u);
  const i64 at = zn_cluster_find_blocklet(c, plain.parsed.hash.bytes);
  ASSERT_GE(at, 0);
  Bytes back(plain.data.size());
  EXPECT_EQ(code_of(zn_cluster_get_blocklet_data(c, nullptr, nullptr, static_cast<u32>(at),
                                                 back.data(), static_cast<u32>(back.size()))),
            0u);
  EXPECT_EQ(code_of(clusters_->check_in(nullptr, c, 0)), 0u);
  EXPECT_EQ(back, plain.data);
}

// A plain blocklet that came as a compressed block: the block is what the
// cluster keeps when it is the cluster's own (the element the plain road
// writes, byte for byte), and only then; a store that skips compression
// keeps the plain element as without the block.
TEST_F(StoreParsed, AReceivedBlockIsKeptWhereTheClusterWouldWriteIt) {
  struct Case {
    const char* what;
    bool skip_compression;
    bool with_block;
    bool compressed;  // the element that results
  };
  const Case cases[] = {
      {"the client's block", false, true, true},
      {"no block", false, false, true},
      {"the client's block, compression skipped", true, true, false},
  };
  u32 seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Blocklet b = data(3500, seed++);
    const Bytes own = zn_cluster_testing::compressed_element(b.data);
    ASSERT_FALSE(own.empty());
    const Bytes block(own.begin() + 4, own.end());
    const zn::received_block received{block.data(), block.size()};
    zn::parsed_store_options options;
    options.skip_compression = c.skip_compression;
    zn_store_parsed* s = create(1, options);
    ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b), c.with_block ? &received : nullptr)),
              0u);
    const u32 number = zn_store_parsed_current_number(s);
    ASSERT_EQ(code_of(zn_store_parsed_flush(s, nullptr)), 0u);
    ASSERT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
    zn_store_parsed_destroy(s);

    zn_cluster* cluster = nullptr;
    ASSERT_EQ(code_of(clusters_->check_out(nullptr, nullptr, number, 1, &cluster)), 0u);
    const i64 at = zn_cluster_find_blocklet(cluster, b.parsed.hash.bytes);
    ASSERT_GE(at, 0);
    zn_cluster_blocklet_entry e;
    zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(at), &e);
    const u8* element = zn_cluster_body_get_data(zn_cluster_get_body(cluster)) + e.offset;
    const Bytes stored(element, element + e.serialised_length);
    EXPECT_EQ((e.flags & ZN_BLOCKLET_FLAG_COMPRESSED) != 0, c.compressed);
    EXPECT_EQ(stored, c.compressed ? own : zn_cluster_testing::plain_element(b.data));
    Bytes back(b.data.size());
    EXPECT_EQ(code_of(zn_cluster_get_blocklet_data(cluster, nullptr, nullptr, static_cast<u32>(at),
                                                   back.data(), static_cast<u32>(back.size()))),
              0u);
    EXPECT_EQ(back, b.data);
    EXPECT_EQ(code_of(clusters_->check_in(nullptr, cluster, 0)), 0u);
  }
}

TEST_F(StoreParsed, NewBlockletsFillTheOpenClusterBeforeTheNext) {
  zn_store_parsed* s = create();
  u32 stored = 0;
  while (clusters_->cluster_count() < 2 && stored < 20000) {
    Blocklet b = data(4096, 1000 + stored);
    ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b))), 0u);
    stored++;
  }
  ASSERT_EQ(clusters_->cluster_count(), 2u);
  // Every blocklet before the last went to cluster 1, held open from one
  // blocklet to the next; the one that did not fit started cluster 2.
  const std::vector<Element> list = list_of(zn_store_parsed_get_blob(s));
  for (size_t i = 0; i + 1 < list.size(); i++) ASSERT_EQ(list[i].cluster, 1u);
  EXPECT_EQ(list.back().cluster, 2u);
  EXPECT_LT(clusters_->counts().check_outs, stored / 10);  // not one per blocklet
  ASSERT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
  zn_store_parsed_destroy(s);
}

// The view is flushed once for every ClusterAllocateBatchCount_ clusters
// the store leaves for lack of room, and once more at the finish, which
// acknowledges the BLOB.
// Clusters of 64 KiB: the flush count needs a store to leave several
// clusters, which at the default body size takes thousands of blocklets.
class StoreParsedSmallClusters : public StoreParsed {
 protected:
  void configure(zn_settings* s) override {
    StoreParsed::configure(s);
    zn_settings_set_integer(s, ZN_SETTING_ClusterBodySize, 65536);
  }
};

TEST_F(StoreParsedSmallClusters, TheViewIsFlushedOnceABatchOfClustersAndAtTheFinish) {
  u32 seed = 0;
  for (const i64 batch : {1, 3}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    set(ZN_SETTING_ClusterAllocateBatchCount_, batch);
    const u64 flushes = clusters_->counts().flushes;
    zn_store_parsed* s = create();
    Blocklet one = data(4096, 50000 + seed++);
    ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(one))), 0u);
    // From here each new cluster is one the store left.
    const u32 first = clusters_->cluster_count();
    const u32 left = static_cast<u32>(2 * batch + 1);
    std::vector<u64> seen;  // flushes so far as each cluster is left
    while (clusters_->cluster_count() - first < left && seed < 20000) {
      Blocklet b = data(4096, 50000 + seed++);
      const u32 before = clusters_->cluster_count();
      ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b))), 0u);
      if (clusters_->cluster_count() != before)
        seen.push_back(clusters_->counts().flushes - flushes);
    }
    std::vector<u64> wanted;
    for (u32 i = 1; i <= left; i++) wanted.push_back(i / batch);
    EXPECT_EQ(seen, wanted);
    const Bytes tag = tag_of(static_cast<u8>(0x60 + batch));
    ASSERT_EQ(code_of(zn_store_parsed_finish(s, nullptr, tag.data())), 0u);
    EXPECT_EQ(clusters_->counts().flushes - flushes, left / batch + 1);
    zn_store_parsed_destroy(s);
  }
}

// A new blocklet whose index search under the cycle lock found a stale
// entry naming the cluster it now goes into: the entry goes in where the
// search left off, so the stale pair is kept, not deleted at the unlock
// and added again; a restricted search (no mode 8) adds a plain entry and
// the unlock deletes the stale one. Either way the index ends with the
// one pair, neither lost nor doubled.
TEST_F(StoreParsed, NewEntryGoesInWhereTheIndexSearchLeftOff) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full search" : "current cluster and index only");
    zn_store_parsed* s = create();
    Blocklet first = data(2100, full ? 610 : 620);
    ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(first))), 0u);
    const u32 open = list_of(zn_store_parsed_get_blob(s)).back().cluster;
    Blocklet b = data(2100, full ? 611 : 621);
    index_->seed(b.parsed.hash.bytes, open);  // the cluster does not hold it
    const u64 entries = index_->entry_count();
    const u64 stale = matcher_->counts().stale;
    const u64 es = full ? zn_store_parsed_data(s, nullptr, p(b))
                        : zn_store_parsed_data_limited(s, nullptr, p(b), false);
    ASSERT_EQ(code_of(es), 0u);
    EXPECT_EQ(list_of(zn_store_parsed_get_blob(s)).back().cluster, open);
    EXPECT_EQ(matcher_->counts().stale - stale, 1u);  // the search met the stale pair
    EXPECT_EQ(index_->clusters_of(b.parsed.hash.bytes), std::vector<u32>{open});
    EXPECT_EQ(index_->entry_count(), entries);
    ASSERT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
    zn_store_parsed_destroy(s);
  }
}

// The first new blocklet of a store finds no open cluster: the store lets
// the cycle lock its full search took go while the view hands out a
// cluster, then locks the cycle again. That lock knows nothing of the
// search, so the entry goes in plainly (an add after the lookup would be
// refused by the index), and the stale pair the search met was deleted at
// the unlock.
TEST_F(StoreParsed, ANewEntryAfterTheCycleLockWasLetGoGoesInPlainly) {
  zn_store_parsed* s = create();
  const u32 elsewhere = clusters_->add_cluster();
  Blocklet b = data(2100, 630);
  index_->seed(b.parsed.hash.bytes, elsewhere);  // that cluster does not hold it
  const u64 entries = index_->entry_count();
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b))), 0u);
  const u32 into = list_of(zn_store_parsed_get_blob(s)).back().cluster;
  EXPECT_EQ(matcher_->counts().stale, 1u);
  EXPECT_EQ(index_->clusters_of(b.parsed.hash.bytes), std::vector<u32>{into});
  EXPECT_EQ(index_->entry_count(), entries);
  ASSERT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
  zn_store_parsed_destroy(s);
}

TEST_F(StoreParsed, RestrictedSearchesLeaveOutTheClusterCache) {
  constexpr u8 kNew = ZN_BLOB_BLOCKLET_FLAG_NEW;
  constexpr u8 kLimited = ZN_BLOB_BLOCKLET_FLAG_BUDGET_LIMITED;
  // Blocklets of cluster 1 that only the cluster cache knows (no index
  // entry). A search that leaves the cache out still ends on the stored
  // copy: adding it as new, the view hands back the cluster that holds
  // the hash, and the store refers to it.
  const u32 cached = clusters_->add_cluster();
  matcher_->set_cached({cached});
  enum Way { kFull, kLimitedSearch, kAsNew };
  struct Case {
    const char* name;
    Way way;
    bool in_cache;
    u64 cache_hits;  // found by the cluster cache method
    bool by_reference;
    u8 flags;
  };
  const Case cases[] = {
      {"full search finds the cached copy", kFull, true, 1, true, 0},
      {"current cluster and index only", kLimitedSearch, true, 0, true, 0},
      {"as new, without a search", kAsNew, false, 0, false, kNew | kLimited},
  };
  u32 seed = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blocklet b = data(2200, seed++);
    if (c.in_cache) clusters_->add_blocklet(cached, b.data);
    const u64 hits = matcher_->counts().by_method[4];
    zn_store_parsed* s = create();
    u64 es = 0;
    if (c.way == kFull) es = zn_store_parsed_data(s, nullptr, p(b));
    if (c.way == kLimitedSearch) es = zn_store_parsed_data_limited(s, nullptr, p(b), false);
    if (c.way == kAsNew) es = zn_store_parsed_data_limited(s, nullptr, p(b), true);
    ASSERT_EQ(code_of(es), 0u);
    EXPECT_EQ(matcher_->counts().by_method[4] - hits, c.cache_hits);
    const std::vector<Element> list = list_of(zn_store_parsed_get_blob(s));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].cluster == cached, c.by_reference);
    EXPECT_EQ(list[0].flags, c.flags);
    ASSERT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
    zn_store_parsed_destroy(s);
  }
}

TEST_F(StoreParsed, CheckedStoreKeepsHoleFillersAsData) {
  // A store that checks data cannot keep patterns: its holes are filled
  // with zero blocklets that carry the zeros, stored like data and
  // flagged as fillers.
  zn::parsed_store_options checking;
  checking.check_data = true;
  zn_store_parsed* s = create(1, checking);
  Blocklet first = zeros(4096, ZN_BLOCKLET_HOLE_FILLER);
  Blocklet second = zeros(4096, ZN_BLOCKLET_HOLE_FILLER);
  first.parsed.data = first.data.data();  // ptr() leaves a pattern's data alone
  second.parsed.data = second.data.data();
  ASSERT_EQ(code_of(zn_store_parsed_refuse(s, &first.parsed, ZN_STORE_PARSED_BY_DATA)), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, &first.parsed)), 0u);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, &second.parsed)), 0u);
  constexpr u8 kHole = ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER;
  const std::vector<Element> list = list_of(zn_store_parsed_get_blob(s));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].cluster, 1u);
  EXPECT_EQ(list[0].flags, ZN_BLOB_BLOCKLET_FLAG_NEW | kHole);
  EXPECT_EQ(list[1].cluster, 1u);  // the second refers to the first
  EXPECT_EQ(list[1].flags, kHole);
  zn_blob_store_counts counts{};
  zn_store_parsed_get_counts(s, &counts);
  EXPECT_EQ(counts.h, 2u);
  EXPECT_EQ(counts.p, 0u);
  ASSERT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
  zn_store_parsed_destroy(s);
}

TEST_F(StoreParsed, FinishWithAHoleIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the set-up again in here (its own rig) and dies with it.
  test_scratch::ChildScratch child_scratch;
  Blocklet a = data(1000, 1);
  Blocklet b = data(1000, 2);
  zn_store_parsed* s = create();
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(a))), 0u);
  zn_store_parsed_set_offset(s, 5000);
  ASSERT_EQ(code_of(zn_store_parsed_data(s, nullptr, p(b))), 0u);
  const Bytes tag = tag_of(3);
  EXPECT_DEATH(code_of(zn_store_parsed_finish(s, nullptr, tag.data())),
               "Cannot store a BLOB with holes.");
  ASSERT_EQ(code_of(zn_store_parsed_cancel(s, nullptr)), 0u);
  zn_store_parsed_destroy(s);
}

}  // namespace zn_store_parsed_test
}  // namespace
