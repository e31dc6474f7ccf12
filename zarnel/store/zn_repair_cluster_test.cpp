// Cluster repair on a real pool (view/zn_store_rig_testing.h: index,
// cluster cache, view). Blocklets are put into numbered clusters with their
// index entries as a store leaves them; one goes missing the way a read
// finds it missing (its body bytes damaged, the read flagging it 0x2), or
// is an open placeholder as a store adds one for data still to come. Then
// the cluster is repaired, written back and read again from disk:
//   - every referenced placeholder with a good copy elsewhere is filled
//     with the copy's bytes (status 0), some of them (1), none (2), and
//     what stays missing is indexed again with its excluded flag cleared;
//   - a copy is used only when it is the blocklet: one that shares only the
//     8-byte key, one whose bytes are damaged, one of another length is no
//     copy, and nothing is written;
//   - room: compaction makes it, or the not-enough-space Warning.
#include "zarnel/store/zn_repair_cluster.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace {
namespace zn_repair_cluster_test {

using zn_view_testing::StorePool;
using zn_view_testing::StoreStream;
using zn_view_testing::take_text;

constexpr u32 kLength = 3000;
constexpr u32 kCopies = 1;   // the cluster holding good copies
constexpr u32 kDamaged = 2;  // the cluster being repaired
// Plain elements, so that body lengths are exactly length + 4.
constexpr u32 kPlain = ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION;

// One blocklet's bytes and full hash.
struct Blocklet {
  std::vector<u8> data;
  zn_blocklet_hash hash{};
  const u8* bytes() const { return hash.bytes; }
};

class RepairCluster : public ::testing::Test {
 protected:
  // A pool that compresses (gzip): its copies may be stored compressed.
  void SetUp() override {
    zn_view_testing::StoreRigOptions options;
    options.configure = [](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, COMPRESS_GZIP);
    };
    ASSERT_EQ(pool_.open(options), "");
    stream_ = std::make_unique<StoreStream>(pool_);
    ASSERT_EQ(stream_->open_error(), "");
  }
  void TearDown() override {
    if (stream_ != nullptr) {
      EXPECT_EQ(take_text(stream_->close()), "");
    }
    stream_.reset();
    EXPECT_EQ(pool_.close(), "");
  }

  zn_cluster_view* view() { return stream_->view(); }
  log_object* log() { return pool_.log(); }

  // Letters made from `seed`, `length` long, and their hash.
  Blocklet make(u32 seed, u32 length = kLength) {
    Blocklet b;
    b.data.resize(length);
    u32 x = seed * 2654435761u + 7;
    for (u32 i = 0; i < length; ++i) {
      x = x * 1103515245u + 12345u;
      b.data[i] = static_cast<u8>('a' + (x >> 16) % 26);
    }
    b.hash = pool_.hash(b.data.data(), length);
    return b;
  }

  zn_cluster* check_out(u32 number, u32 flags = ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE) {
    zn_cluster* c = nullptr;
    EXPECT_EQ(take_text(zn_cluster_view_check_out(view(), log(), number, flags, &c)), "");
    return c;
  }
  void check_in(zn_cluster* c) { EXPECT_EQ(take_text(zn_cluster_view_check_in(view(), c, 0)), ""); }

  // Stores the blocklets in cluster `number` (made when new) with
  // `references` each, plain unless `flags` says otherwise, and their
  // index entries.
  void put(u32 number, const std::vector<const Blocklet*>& blocklets, u32 references = 1,
           u32 flags = kPlain) {
    zn_cluster* c = check_out(number);
    ASSERT_NE(c, nullptr);
    for (const Blocklet* b : blocklets) {
      const u32 n = static_cast<u32>(b->data.size());
      EXPECT_EQ(zn_cluster_add_blocklet(c, pool_.statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                        b->data.data(), n, n, b->bytes(), flags, references, log()),
                1u);
    }
    check_in(c);
    for (const Blocklet* b : blocklets) enter(b->bytes(), number);
  }
  // An open placeholder for `hash`, as a store adds one for data still to
  // come: no body bytes, one reference.
  void put_placeholder(u32 number, const u8* hash, u32 length, u32 references = 1) {
    zn_cluster* c = check_out(number);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zn_cluster_add_placeholder_hash(c, log(), length, hash, false, references), 1u);
    check_in(c);
  }
  void enter(const u8* hash, u32 cluster) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(pool_.index(), log(), hash, &lock);
    EXPECT_EQ(take_text(zn_index_add_entry(pool_.index(), log(), &lock, cluster, hash)), "");
    zn_index_delete_stale_entries(pool_.index(), log(), &lock);
  }
  void forget(const u8* hash, u32 cluster) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(pool_.index(), log(), hash, &lock);
    EXPECT_EQ(take_text(zn_index_delete_entry(pool_.index(), log(), &lock, hash, cluster)), "");
    zn_index_delete_stale_entries(pool_.index(), log(), &lock);
  }
  bool indexed(const u8* hash, u32 cluster) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(pool_.index(), log(), hash, &lock);
    zn_cluster* current = nullptr;
    bool found = false;
    EXPECT_EQ(take_text(zn_blocklet_matcher_index_has_entry(pool_.pool(), view(), log(), cluster,
                                                            hash, &current, &lock, &found)),
              "");
    zn_index_delete_stale_entries(pool_.index(), log(), &lock);
    return found;
  }

  // Damages the stored bytes of blocklet `hash` in cluster `number`, the
  // damage written back with the body. With `found`, a read then meets it
  // and flags the blocklet 0x2, as the retrieve path finds missing data.
  void damage(u32 number, const u8* hash, bool found = true) {
    zn_cluster* c = check_out(number);
    ASSERT_NE(c, nullptr);
    const i64 at = zn_cluster_find_blocklet(c, hash);
    ASSERT_GE(at, 0);
    zn_cluster_blocklet_entry e;
    zn_cluster_get_blocklet_entry(c, static_cast<u32>(at), &e);
    zn_cluster_body_get_data(
        zn_cluster_get_body(c))[e.offset + ZN_CLUSTER_ELEMENT_HEADER_SIZE + 17] ^= 0x5A;
    zn_cluster_mark_modified(c, ZN_CLUSTER_MODIFIED_BODY);
    if (found) {
      std::vector<u8> buffer(e.length);
      const u64 es = zn_cluster_get_blocklet_data(c, log(), nullptr, static_cast<u32>(at),
                                                  buffer.data(), static_cast<u32>(buffer.size()));
      EXPECT_EQ(es_code_or_zero(es), u32{ZN_ERROR_CORRUPTION});
      if (es != 0) es_free(es);
      EXPECT_NE(flags(c, hash) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
    }
    check_in(c);
  }
  static u32 flags(const zn_cluster* c, const u8* hash) {
    const i64 at = zn_cluster_find_blocklet(c, hash);
    return at < 0
               ? 0
               : zn_cluster_blocklets_get_flags(zn_cluster_get_blocklets(c), static_cast<u32>(at));
  }
  void set_flags(u32 number, const u8* hash, u32 bits) {
    zn_cluster* c = check_out(number, 0);
    ASSERT_NE(c, nullptr);
    const i64 at = zn_cluster_find_blocklet(c, hash);
    ASSERT_GE(at, 0);
    zn_cluster_set_blocklet_flags(c, static_cast<u32>(at), bits, true);
    check_in(c);
  }
  // Writes every cluster back and empties the caches: the next check-out
  // reads from disk.
  void evict_all() {
    EXPECT_EQ(take_text(zn_cluster_cache_flush_modified(pool_.cache(), log())), "");
    EXPECT_EQ(take_text(zn_cluster_cache_drain_queue(pool_.cache())), "");
    EXPECT_EQ(take_text(zn_cluster_cache_evict_clean(pool_.cache(), log())), "");
  }

  // What the cluster holds of blocklet `hash`: its flags and its bytes read
  // through the view ("" or the read's error in *error).
  struct Held {
    bool present = false;
    u32 flags = 0;
    std::vector<u8> data;
    std::string error;
  };
  Held held(u32 number, const u8* hash) {
    Held h;
    zn_cluster* c = check_out(number, 0);
    if (c == nullptr) return h;
    const i64 at = zn_cluster_find_blocklet(c, hash);
    if (at >= 0) {
      h.present = true;
      zn_cluster_blocklet_entry e;
      zn_cluster_get_blocklet_entry(c, static_cast<u32>(at), &e);
      h.flags = e.flags;
      h.data.resize(e.length);
      zn_cluster_blocklet_request request{};
      request.buffer = h.data.data();
      request.buffer_size = h.data.size();
      request.index = static_cast<u32>(at);
      h.error = take_text(zn_cluster_view_read_blocklets(view(), log(), c, ~hx_compress_set{0},
                                                         nullptr, &request, 1));
      h.data.resize(h.error.empty() ? request.length : 0);
    }
    check_in(c);
    return h;
  }
  u64 used_length(u32 number) {
    zn_cluster* c = check_out(number, 0);
    const u64 used = c == nullptr ? 0 : zn_cluster_get_used_length(c);
    if (c != nullptr) check_in(c);
    return used;
  }

  // Repairs cluster `number`; the status, 99 when the call failed.
  u32 repair(u32 number = kDamaged) {
    u32 status = 99;
    EXPECT_EQ(take_text(zn_repair_cluster_blocklets(pool_.pool(), view(), number, &status, log())),
              "");
    return status;
  }
  bool logged(const std::string& text) const {
    return pool_.log_text().find(text) != std::string::npos;
  }

  StorePool pool_;
  std::unique_ptr<StoreStream> stream_;
};

// Both placeholders of a cluster have copies, stored compressed: expanded,
// written back byte-exact and read from disk, no longer placeholders; an
// unreferenced placeholder neither counts nor is filled.
TEST_F(RepairCluster, AllReferencedPlaceholdersRepairedByteExact) {
  const Blocklet x = make(1), y = make(2, 5000), unused = make(3);
  put(kCopies, {&x, &y}, 1, 0);
  EXPECT_NE(held(kCopies, x.bytes()).flags & ZN_BLOCKLET_FLAG_COMPRESSED, 0u);
  put(kDamaged, {&x, &y});
  put_placeholder(kDamaged, unused.bytes(), kLength, 0);
  damage(kDamaged, x.bytes());
  damage(kDamaged, y.bytes());
  evict_all();

  EXPECT_EQ(repair(), ZN_REPAIR_ALL);
  EXPECT_TRUE(logged("Repaired all referenced blocklets in cluster 2."));
  evict_all();
  for (const Blocklet* b : {&x, &y}) {
    const Held h = held(kDamaged, b->bytes());
    ASSERT_TRUE(h.present);
    EXPECT_EQ(h.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
    EXPECT_EQ(h.error, "");
    EXPECT_TRUE(h.data == b->data);
  }
  EXPECT_NE(held(kDamaged, unused.bytes()).flags & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  EXPECT_FALSE(indexed(unused.bytes(), kDamaged));
}

// One of two has a copy: that one is written, the other stays missing and
// is indexed again.
TEST_F(RepairCluster, SomeRepairedTheRestIndexedAgain) {
  const Blocklet x = make(1), lost = make(2);
  put(kCopies, {&x});
  put(kDamaged, {&x, &lost});
  damage(kDamaged, x.bytes());
  damage(kDamaged, lost.bytes());
  forget(lost.bytes(), kDamaged);

  EXPECT_EQ(repair(), ZN_REPAIR_SOME);
  EXPECT_TRUE(logged("Repaired some blocklets in cluster 2."));
  EXPECT_TRUE(held(kDamaged, x.bytes()).data == x.data);
  EXPECT_NE(held(kDamaged, lost.bytes()).flags & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  EXPECT_TRUE(indexed(lost.bytes(), kDamaged));
}

// Nothing to take anywhere: status 2, no data written; the placeholders
// lose their excluded flag and get their index entries back (one kept,
// one added). A cluster without placeholders is status 2 too.
TEST_F(RepairCluster, NoCopyIndexesThePlaceholdersAndWritesNothing) {
  const Blocklet a = make(1), b = make(2), kept = make(3), whole = make(4);
  put(kDamaged, {&kept});
  put_placeholder(kDamaged, a.bytes(), kLength);
  put_placeholder(kDamaged, b.bytes(), kLength);
  enter(a.bytes(), kDamaged);
  set_flags(kDamaged, a.bytes(), ZN_BLOCKLET_FLAG_EXCLUDED);
  set_flags(kDamaged, b.bytes(), ZN_BLOCKLET_FLAG_EXCLUDED);
  const u64 used = used_length(kDamaged);
  const u64 entries = zn_index_get_entry_count(pool_.index());

  EXPECT_EQ(repair(), ZN_REPAIR_NONE);
  EXPECT_FALSE(logged("Repaired"));
  EXPECT_EQ(used_length(kDamaged), used);
  for (const Blocklet* p : {&a, &b}) {
    const Held h = held(kDamaged, p->bytes());
    EXPECT_EQ(h.flags & (ZN_BLOCKLET_FLAG_PLACEHOLDER | ZN_BLOCKLET_FLAG_EXCLUDED),
              u32{ZN_BLOCKLET_FLAG_PLACEHOLDER});
    EXPECT_TRUE(indexed(p->bytes(), kDamaged));
  }
  EXPECT_EQ(zn_index_get_entry_count(pool_.index()), entries + 1);

  put(5, {&whole});
  EXPECT_EQ(repair(5), ZN_REPAIR_NONE);  // nothing missing
}

// A copy is used only when it is the blocklet: anything else counts as no
// copy, nothing is written and the placeholder stays.
TEST_F(RepairCluster, ACopyThatIsNotTheBlockletIsNotUsed) {
  struct Case {
    const char* name;
    const char* logged;  // what tells why the copy was not taken; NULL: nothing
  };
  const Case cases[] = {
      // Another blocklet whose hash shares the placeholder's 8-byte key,
      // indexed under it: the full hash tells them apart.
      {"key shared only", nullptr},
      // The copy's stored bytes are damaged: its read fails the hash check
      // (code 6, logged), and the walk goes on.
      {"damaged copy", "corrupt"},
      // The placeholder's entry claims another length than its copy's
      // bytes have.
      {"other length", "The blocklet has length 3001, its copy 3000."},
  };
  u32 copies = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = k.name;
    pool_.captured().clear();
    const u32 damaged = copies + 1;
    const Blocklet x = make(copies);
    Blocklet missing = x;
    u32 length = kLength;
    if (name == "key shared only") {
      missing.hash.bytes[12] ^= 0xFF;  // a hash with x's key and other bytes
      put(copies, {&x});               // the key's index entry leads to x
    } else if (name == "damaged copy") {
      put(copies, {&x});
      damage(copies, x.bytes(), false);
    } else {
      put(copies, {&x});
      length = kLength + 1;
    }
    put_placeholder(damaged, missing.bytes(), length);
    const u64 used = used_length(damaged);

    EXPECT_EQ(repair(damaged), ZN_REPAIR_NONE);
    if (k.logged != nullptr) {
      EXPECT_TRUE(logged(k.logged)) << pool_.log_text();
    }
    EXPECT_FALSE(logged("Repaired"));
    EXPECT_EQ(used_length(damaged), used);
    EXPECT_NE(held(damaged, missing.bytes()).flags & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
    EXPECT_TRUE(indexed(missing.bytes(), damaged));
    copies += 2;
  }
}

// Only compaction makes room: the unreferenced blocklets go and the
// placeholder is filled.
TEST_F(RepairCluster, CompactionMakesRoom) {
  constexpr u32 kBig = 8000;
  std::vector<Blocklet> dead;
  for (u32 i = 0; i < 8; ++i) dead.push_back(make(20 + i, kBig));
  std::vector<const Blocklet*> dead_refs;
  for (const Blocklet& d : dead) dead_refs.push_back(&d);
  const Blocklet x = make(1, kBig);
  put(kCopies, {&x});
  put(kDamaged, dead_refs, 0);  // 8 x 8004 bytes, unreferenced
  put_placeholder(kDamaged, x.bytes(), kBig);
  {
    zn_cluster* c = check_out(kDamaged);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(
        zn_cluster_check_room(c, static_cast<u32>(zn_cluster_find_blocklet(c, x.bytes())), kBig),
        u32{ZN_CLUSTER_ROOM_AFTER_COMPACTION});
    check_in(c);
  }

  EXPECT_EQ(repair(), ZN_REPAIR_ALL);
  evict_all();
  EXPECT_TRUE(held(kDamaged, x.bytes()).data == x.data);
  EXPECT_FALSE(held(kDamaged, dead[0].bytes()).present);
  EXPECT_EQ(used_length(kDamaged), u64{kBig} + ZN_CLUSTER_ELEMENT_HEADER_SIZE);
}

// The body is full of referenced data: the open placeholder has no room
// even after compaction (the Warning), while a damaged blocklet, whose
// bytes are still in the body, is repaired in place: status 1.
TEST_F(RepairCluster, NoRoomEvenAfterCompactionIsLogged) {
  constexpr u32 kBig = 8000;
  std::vector<Blocklet> live;
  for (u32 i = 0; i < 8; ++i) live.push_back(make(20 + i, kBig));
  std::vector<const Blocklet*> live_refs;
  for (const Blocklet& d : live) live_refs.push_back(&d);
  const Blocklet open = make(1, kBig);
  put(kCopies, {&open, &live[0]});
  put(kDamaged, live_refs);
  damage(kDamaged, live[0].bytes());
  put_placeholder(kDamaged, open.bytes(), kBig);

  EXPECT_EQ(repair(), ZN_REPAIR_SOME);
  EXPECT_TRUE(
      logged("Failed to repair blocklet in cluster 2. Cluster body does not have enough "
             "space. Internal reference #16CFAF7A."));
  EXPECT_TRUE(held(kDamaged, live[0].bytes()).data == live[0].data);
  EXPECT_NE(held(kDamaged, open.bytes()).flags & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  EXPECT_TRUE(indexed(open.bytes(), kDamaged));
}

}  // namespace zn_repair_cluster_test
}  // namespace
