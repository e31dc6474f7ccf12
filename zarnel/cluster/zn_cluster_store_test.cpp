// The fake cluster store behind the cluster view's test seam: what the
// retrieve and comparison tests rely on it to do. The view itself lies on
// a floor above this one, so its calls are made here on the fake the seam
// would send them to (the registered one).
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "testsupport/scratch_dir.h"

namespace zn_cluster_store_test {

using zn_cluster_store_testing::FakeClusterStore;
using zn_cluster_store_testing::Registered;
using zn_cluster_store_testing::StoredBlocklet;
using zn_cluster_testing::Bytes;
using zn_cluster_testing::Pool;
using zn_cluster_testing::random_data;
using zn_cluster_testing::text_data;

zn_cluster_view* const kView = reinterpret_cast<zn_cluster_view*>(0x10);

// What the seam sends a view call to: the registered fake.
zn::cluster_view_fake& view() {
  zn::cluster_view_fake* fake = zn::seam_fake<zn::cluster_view_fake>();
  HX_ASSERT(fake != nullptr, "No cluster view fake is registered.");
  return *fake;
}

// Reads one blocklet through the view's seam as a reader would: check
// out, find by partial hash, read, check in. The error of the first step
// that failed; *data the bytes read.
u64 read_through_view(const StoredBlocklet& b, hx_compress_set set, Bytes* data,
                      bool* compressed = nullptr) {
  zn_cluster* c = nullptr;
  if (u64 error = view().check_out(kView, nullptr, b.cluster, 0, &c)) return error;
  const i64 index = zn_cluster_find_blocklet_key(c, b.key);
  u64 error = 0;
  if (index < 0) {
    error = es_create(ZN_ERROR_CORRUPTION, "Blocklet not in its cluster.");
  } else {
    data->assign(b.data.size() + 64, 0);
    zn_cluster_blocklet_request r{};
    r.buffer = data->data();
    r.buffer_size = data->size();
    r.index = static_cast<u32>(index);
    error = view().read_blocklets(kView, nullptr, c, set, nullptr, &r, 1);
    data->resize(error == 0 ? r.length : 0);
    if (compressed != nullptr) *compressed = r.returned_compressed;
  }
  return es_merge(error, view().check_in(kView, c, 0));
}

u32 code_of(u64 error) {
  const u32 code = error == 0 ? 0 : es_code(error);
  es_free(error);
  return code;
}

class FakeStore : public ::testing::Test {
 protected:
  Pool pool_;  // LZJB
  FakeClusterStore store_{pool_.settings(), pool_.states(), pool_.statistics()};
  std::optional<Registered> registered_{std::in_place, &store_};
};

TEST_F(FakeStore, ClustersFromOneHoldPlainAndCompressedBlockletsReadBackWhole) {
  const u32 first = store_.add_cluster();
  const u32 second = store_.add_cluster();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(view().get_highest_cluster_number(kView), 2u);
  const StoredBlocklet words = store_.add_blocklet(first, text_data(3000, 1));
  const StoredBlocklet noise = store_.add_blocklet(first, random_data(2000, 2), 0, 3);
  const StoredBlocklet other = store_.add_blocklet(second, text_data(100, 3));
  zn_cluster_blocklet_entry e;
  ASSERT_TRUE(store_.find(words, &e));
  EXPECT_NE(e.flags & ZN_BLOCKLET_FLAG_COMPRESSED, 0u);  // words shrink under LZJB
  ASSERT_TRUE(store_.find(noise, &e));
  EXPECT_EQ(e.flags & ZN_BLOCKLET_FLAG_COMPRESSED, 0u);  // noise stays plain
  EXPECT_EQ(e.reference_count, 3u);
  for (const StoredBlocklet* b : {&words, &noise, &other}) {
    Bytes data;
    ASSERT_EQ(read_through_view(*b, ~hx_compress_set{0}, &data), 0u);
    EXPECT_EQ(data, b->data);
  }
  // A set without LZJB hands the compressed block back as stored.
  Bytes block;
  bool compressed = false;
  ASSERT_EQ(read_through_view(words, 0, &block, &compressed), 0u);
  EXPECT_TRUE(compressed);
  EXPECT_LT(block.size(), words.data.size());
  EXPECT_EQ(store_.counts().reads, 4u);
  zn_cluster* none = nullptr;
  EXPECT_EQ(code_of(view().check_out(kView, nullptr, 3, 0, &none)), ZN_ERROR_CORRUPTION);
}

// Each knob breaks a blocklet; verification finds it and repair from the
// second copy makes it read again.
TEST_F(FakeStore, KnobsBreakABlockletThatRepairPutsBack) {
  enum Knob { kCorrupt, kDrop };
  struct Row {
    const char* name;
    Knob knob;
    bool compressible;
  };
  const Row rows[] = {
      {"corrupt compressed", kCorrupt, true},
      {"corrupt plain", kCorrupt, false},
      {"drop", kDrop, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const u32 c = store_.add_cluster();
    const StoredBlocklet keep = store_.add_blocklet(c, text_data(1500, 7));
    const StoredBlocklet hit =
        store_.add_blocklet(c, r.compressible ? text_data(2500, 8) : random_data(2500, 8));
    if (r.knob == kCorrupt) store_.corrupt_bytes(c, hit.index);
    if (r.knob == kDrop) store_.drop_blocklet(c, hit.index);
    Bytes data;
    EXPECT_EQ(code_of(read_through_view(hit, ~hx_compress_set{0}, &data)), ZN_ERROR_CORRUPTION);
    if (r.knob == kCorrupt) {
      zn_cluster* held = nullptr;
      ASSERT_EQ(view().check_out(kView, nullptr, c, 1, &held), 0u);
      bool corrupt = false;  // damage found is an answer, not an error, as the view's
      EXPECT_EQ(view().verify_cluster(kView, nullptr, nullptr, held, 1, &corrupt), 0u);
      EXPECT_TRUE(corrupt);
      EXPECT_EQ(view().check_in(kView, held, 0), 0u);
    }
    u32 status = 0;
    ASSERT_EQ(store_.repair_cluster_blocklets(c, &status, nullptr), 0u);
    EXPECT_EQ(status, 1u);
    ASSERT_EQ(read_through_view(hit, ~hx_compress_set{0}, &data), 0u);
    EXPECT_EQ(data, hit.data);
    ASSERT_EQ(read_through_view(keep, ~hx_compress_set{0}, &data), 0u);
    EXPECT_EQ(data, keep.data);
  }
}

// What a store meets asking for a cluster to add to: the same one while it
// is idle, a new one once it was released as full, and with matching a
// cluster that already holds the hash.
TEST_F(FakeStore, StoreClustersAreReusedUntilReleasedAndMatchedByHash) {
  const Bytes data = text_data(700, 1);
  zn_blocklet_hash hash;
  const Bytes digest = pool_.hash(data);
  zn_blocklet_hash_initialise(&hash, digest.data(), digest.size());
  struct Step {
    const char* what;
    bool match;
    bool release;  // release the cluster instead of checking it in
    u32 cluster;
    bool matched;
  };
  const Step steps[] = {
      {"none yet: a new one", false, false, 1, false},
      {"the same while idle", false, true, 1, false},
      {"released: a new one", false, false, 2, false},
      {"matching finds the holder", true, false, 1, true},
      {"matching leaves the store cluster", false, false, 2, false},
  };
  bool added = false;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    zn_cluster* c = nullptr;
    bool matched = true;
    ASSERT_EQ(view().get_store_cluster(kView, nullptr, &hash, s.match, &c, &matched), 0u);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zn_cluster_get_number(c), s.cluster);
    EXPECT_EQ(matched, s.matched);
    if (s.release) {
      ASSERT_EQ(view().release_cluster(kView, nullptr, c), 0u);
    } else {
      ASSERT_EQ(view().check_in(kView, c, 0), 0u);
    }
    if (!added) {
      store_.add_blocklet(1, data);  // cluster 1 now holds the hash
      added = true;
    }
  }
  zn_blocklet_hash_finalise(&hash);
  // A cancelled store drains the write queue; here nothing waits in one.
  EXPECT_EQ(view().drain_queue(kView), 0u);
  EXPECT_EQ(store_.counts().drains, 1u);
}

TEST_F(FakeStore, ZeroCountFailedCheckOutAndTableFlags) {
  const u32 c = store_.add_cluster();
  const StoredBlocklet b = store_.add_blocklet(c, text_data(500, 4), 0, 2);
  store_.zero_count(c, b.index);
  zn_cluster_blocklet_entry e;
  ASSERT_TRUE(store_.find(b, &e));
  EXPECT_EQ(e.reference_count, 0u);
  Bytes data;
  ASSERT_EQ(read_through_view(b, ~hx_compress_set{0}, &data), 0u);  // a zero count still reads

  store_.fail_check_out(c, ZN_ERROR_TEMPORARILY_UNAVAILABLE, 2);
  EXPECT_EQ(code_of(read_through_view(b, ~hx_compress_set{0}, &data)),
            ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(code_of(read_through_view(b, ~hx_compress_set{0}, &data)),
            ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(read_through_view(b, ~hx_compress_set{0}, &data), 0u);

  bool corrupt = true;
  EXPECT_EQ(view().get_cluster_table_flag(kView, c, ZN_CLUSTER_TABLE_CORRUPT, true, &corrupt), 0u);
  EXPECT_FALSE(corrupt);
  store_.set_table_flags(c, ZN_CLUSTER_TABLE_CORRUPT);
  EXPECT_EQ(view().get_cluster_table_flag(kView, c, ZN_CLUSTER_TABLE_CORRUPT, true, &corrupt), 0u);
  EXPECT_TRUE(corrupt);
  EXPECT_FALSE(view().tolerates_zero_references(kView));
  store_.set_tolerate_zero_references(true);
  EXPECT_TRUE(view().tolerates_zero_references(kView));
}

TEST_F(FakeStore, ASecondHolderGetsTheClusterOnlyAfterTheFirstChecksIn) {
  const u32 c = store_.add_cluster();
  zn_cluster* held = nullptr;
  ASSERT_EQ(view().check_out(kView, nullptr, c, 0, &held), 0u);
  std::atomic<bool> checked_in{false};
  std::thread second([&] {
    zn_cluster* mine = nullptr;
    EXPECT_EQ(view().check_out(kView, nullptr, c, 0, &mine), 0u);
    EXPECT_TRUE(checked_in.load());
    EXPECT_EQ(view().check_in(kView, mine, 0), 0u);
  });
  checked_in = true;
  EXPECT_EQ(view().check_in(kView, held, 0), 0u);
  second.join();
  EXPECT_EQ(store_.counts().check_outs, 2u);
}

TEST_F(FakeStore, AGateDelaysCheckOutsUntilTheTestOpensIt) {
  const u32 c = store_.add_cluster();
  const StoredBlocklet b = store_.add_blocklet(c, text_data(700, 5));
  store_.close_gate(c);
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    Bytes data;
    EXPECT_EQ(read_through_view(b, ~hx_compress_set{0}, &data), 0u);
    EXPECT_TRUE(opened.load());
    EXPECT_EQ(data, b.data);
  });
  store_.wait_gated(c);
  EXPECT_EQ(store_.counts().check_outs, 0u);
  opened = true;
  store_.open_gate(c);
  reader.join();
}

// The quarantine calls the store-level seam sends here.
TEST_F(FakeStore, QuarantineAndItsRecords) {
  zn_transaction* t = reinterpret_cast<zn_transaction*>(0x20);
  zn_blocklet_quarantine* q = nullptr;
  ASSERT_EQ(store_.quarantine_create(t, &q), 0u);
  EXPECT_FALSE(store_.quarantine_has_records(q));
  store_.quarantine_record(
      q, 4, 2, "low", rope_create("attempt to retrieve a blocklet with zero reference count."));
  EXPECT_TRUE(store_.quarantine_has_records(q));
  store_.quarantine_report(q);
  ASSERT_EQ(store_.quarantined().size(), 1u);
  EXPECT_EQ(store_.quarantined()[0].cluster, 4u);
  EXPECT_EQ(store_.quarantined()[0].detail,
            "attempt to retrieve a blocklet with zero reference count.");
  EXPECT_EQ(store_.counts().reports, 1u);
  EXPECT_EQ(hx::assertion_message([&] { store_.quarantine_create(nullptr, &q); }),
            "Must supply started transaction object.");
}

TEST_F(FakeStore, FlushMirrorsChangedClustersThatLoadBack) {
  std::string directory = test_scratch::path("zn_cluster_store_XXXXXX");
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  store_.mirror_to(directory);
  const u32 c1 = store_.add_cluster();
  const u32 c2 = store_.add_cluster();
  const StoredBlocklet a = store_.add_blocklet(c1, text_data(4000, 11), 0, 2);
  const StoredBlocklet b = store_.add_blocklet(c2, random_data(1000, 12));
  ASSERT_EQ(view().flush(kView, nullptr), 0u);
  const std::string dir(directory);
  bool exists = true;
  ASSERT_EQ(file_exists((dir + "/cluster-00000001.tmp").c_str(), &exists), 0u);
  EXPECT_FALSE(exists);

  FakeClusterStore reopened(pool_.settings(), pool_.states(), pool_.statistics());
  ASSERT_EQ(reopened.load(dir, nullptr), 0u);
  EXPECT_EQ(reopened.cluster_count(), 2u);
  zn_cluster_blocklet_entry e;
  ASSERT_TRUE(reopened.find(a, &e));
  EXPECT_EQ(e.reference_count, 2u);
  {
    // The reopened store answers instead of the first.
    registered_.reset();
    registered_.emplace(&reopened);
    Bytes data;
    ASSERT_EQ(read_through_view(a, ~hx_compress_set{0}, &data), 0u);
    EXPECT_EQ(data, a.data);
    ASSERT_EQ(read_through_view(b, ~hx_compress_set{0}, &data), 0u);
    EXPECT_EQ(data, b.data);
    registered_.reset();
    registered_.emplace(&store_);
  }
  for (const char* name : {"/cluster-00000001", "/cluster-00000002"})
    std::remove((dir + name).c_str());
  rmdir(directory.c_str());
}

}  // namespace zn_cluster_store_test
