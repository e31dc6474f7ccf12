// The cluster view over a real cluster cache of the small profile (the
// cache's bench, cluster/zn_cluster_cache_testing.h) and a session journal
// borrowed from a master journal in the same scratch root. What a flush
// wrote is read back from the header log; what was journaled from the
// journal file on disk.
#include "zarnel/view/zn_cluster_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_allocator.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/cluster/zn_cluster_flags.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/cluster/zn_cluster_queue_testing.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
namespace zn_cluster_view_test {

using zn_cluster_cache_testing::take_text;
using zn_cluster_testing::Bytes;

// The numbers of an array of u32.
std::vector<u32> numbers_of(const array_t* a) {
  // The numbers are copied out, so the vector stays as it was when the view later changes or
  // empties its list; the failed-flush test compares such a copy after the flush has released the
  // batch.
  std::vector<u32> out(array_get_length(a));
  for (u64 i = 0; i < out.size(); ++i) out[i] = *static_cast<const u32*>(array_get_element(a, i));
  return out;
}

// The cache's disk as the cluster queue reaches it, with a switch that
// makes every header and body write fail (retries included) until cleared,
// and one that damages what ranges of a body read.
struct FailingDisk {
  // Set by World right after the cache is created. The table from io() has to exist before the
  // cache does, so its functions look the cache up through this pointer at each call, and none of
  // them may run before it is set.
  zn_cluster_cache* cache = nullptr;
  // Atomic, since a test flips it while a write-back may be running on another thread.
  std::atomic<bool> fail{false};
  // Looked at by body_read_range alone: a body read whole through body_read arrives undamaged, so
  // damage shows only on reads of an incomplete cluster.
  std::atomic<bool> garble{false};

  static FailingDisk* of(void* arg) { return static_cast<FailingDisk*>(arg); }
  // Makes a new error stack at each call, owned by whoever gets it, or answers 0 while the switch
  // is off. The writers that ask it are append, body_write and body_replace; flushes, truncates
  // and commits go through even while it is on.
  static u64 refused(void* arg) {
    return of(arg)->fail ? es_create(5, "Injected write failure.") : 0;
  }
  // The functions are lambdas without captures, since the table holds plain function pointers;
  // their only way to this object is `arg`. The table therefore points at the FailingDisk for as
  // long as the cache uses it, and a test must declare the disk before its World so that it is
  // destroyed after it.
  zn_cluster_queue_io io() {
    zn_cluster_queue_io t{};
    t.append = [](void* a, log_object* l, zn_cluster_header_log_element* e, u64 n) {
      // Refused before the header log is touched, so a failed append leaves no entry behind and
      // written_count still shows the earlier state.
      if (u64 es = refused(a)) return es;
      return zn_cluster_header_log_append(of(a)->cache->header_log, l, e, n);
    };
    t.read_header = [](void* a, log_object* l, u32 c, zn_cluster** out) {
      return zn_cluster_header_log_read(of(a)->cache->header_log, l, c, out);
    };
    t.parse_entry = [](void* a, u32 c, const u8* e) {
      return zn_cluster_header_log_parse_entry(of(a)->cache->header_log, c, e);
    };
    t.make_entry = [](void* a, const zn_cluster* c) {
      return zn_cluster_header_log_make_entry(of(a)->cache->header_log, c);
    };
    t.flush_log = [](void* a, log_object* l) {
      return zn_cluster_header_log_flush(of(a)->cache->header_log, l, false);
    };
    t.body_read = [](void* a, log_object* l, u32 c, zn_cluster_body* body) {
      return zn_cluster_body_tree_read(of(a)->cache->body_tree, l, c, body);
    };
    t.body_read_range = [](void* a, log_object* l, u32 c, u64 offset, u64 length, u8* buffer,
                           u64* read) {
      // The real read comes first and its result is passed on as it is. The damage then changes
      // bytes 0, 7, 14 and so on: a range of 3000 bytes has 429 of them flipped, and a range of a
      // single byte still has one.
      const u64 es = zn_cluster_body_tree_read_range(of(a)->cache->body_tree, l, c, offset, length,
                                                     buffer, read);
      if (of(a)->garble)
        for (u64 i = 0; i < length; i += 7) buffer[i] ^= 0xA5;
      return es;
    };
    t.body_write = [](void* a, log_object* l, u32 c, const zn_cluster_body* body, bool temporary,
                      i64* change) {
      if (u64 es = refused(a)) return es;
      return zn_cluster_body_tree_write(of(a)->cache->body_tree, l, c, body, temporary, change);
    };
    t.body_truncate = [](void* a, log_object* l, u32 c, u64 length, i64 change) {
      return zn_cluster_body_tree_truncate(of(a)->cache->body_tree, l, c, length, change);
    };
    t.body_shrink = [](void* a, log_object* l, u32 c) {
      return zn_cluster_body_tree_shrink(of(a)->cache->body_tree, l, c);
    };
    t.body_commit = [](void* a, log_object* l, u32 c, u64 length) {
      return zn_cluster_body_tree_commit(of(a)->cache->body_tree, l, c, length);
    };
    t.body_finish_cut = [](void* a, log_object* l, u32 c, u64 length) {
      return zn_cluster_body_tree_finish_cut(of(a)->cache->body_tree, l, c, length);
    };
    t.body_replace = [](void* a, log_object* l, u32 c) {
      // Replacing a body counts as writing it, so it fails under the same switch.
      if (u64 es = refused(a)) return es;
      return zn_cluster_body_tree_replace(of(a)->cache->body_tree, l, c);
    };
    t.body_exists = [](void* a, log_object* l, u32 c, bool* exists) {
      return zn_cluster_body_tree_exists(of(a)->cache->body_tree, l, c, false, exists);
    };
    t.body_sync = [](void* a, log_object* l) {
      return zn_cluster_body_tree_sync(of(a)->cache->body_tree, l);
    };
    t.arg = this;
    return t;
  }
};

// A store root with a cluster cache, a master journal, a session journal
// and a view over them. `configure` changes settings before the cache is
// made.
class World {
 public:
  // Builds from the bottom up: settings, cache, master journal, session journal, view. A
  // constructor cannot use gtest's fatal assertions, so each step records its failure with EXPECT
  // and returns early when it left nothing to build on. The view then stays null, and a test must
  // ask ready() before it uses the World.
  explicit World(const std::function<void(zn_cluster_cache_testing::CacheBench&)>& configure = {},
                 u32 header_slots = 16, FailingDisk* disk = nullptr)
      : bench_(header_slots, 4) {
    if (!bench_.ready()) return;
    if (configure) configure(bench_);
    // Kept in a member and not in a local variable, because the cache is given the table's
    // address.
    if (disk != nullptr) io_ = disk->io();
    cache_ = bench_.create(false, disk != nullptr ? &io_ : nullptr);
    if (disk != nullptr) disk->cache = cache_;
    EXPECT_EQ(
        take_text(zn_master_journal_create(
            nullptr, bench_.root().c_str(), bench_.settings(), bench_.statistics(), bench_.states(),
            (bench_.root() + "states.dat").c_str(), bench_.quarantine(), &master_)),
        "");
    if (master_ == nullptr) return;
    EXPECT_EQ(take_text(zn_session_journal_create(bench_.settings(), nullptr, cache_, master_,
                                                  &journal_)),
              "");
    if (journal_ == nullptr) return;
    EXPECT_EQ(take_text(zn_cluster_view_create(&view_, log(), cache_, bench_.settings(),
                                               bench_.statistics(), bench_.states(), journal_)),
              "");
  }
  // Takes things down in the reverse order of their making. The view's clusters are released
  // first, since destroying a view that still holds some asserts and the release has to close them
  // in a live journal. The session journal goes before the master journal it was borrowed from.
  // The bench, with its settings, statistics and states, is a member and goes after this body.
  // Each step is skipped for what the constructor did not get to.
  ~World() {
    if (view_ != nullptr) {
      EXPECT_EQ(take_text(zn_cluster_view_release_clusters(view_, log())), "");
      zn_cluster_view_destroy(view_);
    }
    if (journal_ != nullptr) {
      EXPECT_EQ(take_text(zn_session_journal_destroy(journal_, nullptr)), "");
    }
    if (master_ != nullptr) {
      EXPECT_EQ(take_text(zn_master_journal_destroy(master_, nullptr)), "");
    }
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The view is made last, so a view that exists means everything below it does too.
  bool ready() const { return view_ != nullptr; }
  zn_cluster_view* view() const { return view_; }
  zn_cluster_cache* cache() const { return cache_; }
  zn_session_journal* journal() const { return journal_; }
  zn_cluster_cache_testing::CacheBench& bench() { return bench_; }
  log_object* log() const { return bench_.log(); }
  i64 stat(u32 id) const { return bench_.stat(id); }
  // Null after a recorded failure when the cache cannot give its allocator.
  zn_cluster_allocator* allocator() const {
    zn_cluster_allocator* a = nullptr;
    EXPECT_EQ(take_text(zn_cluster_cache_get_allocator(cache_, &a)), "");
    return a;
  }

  // The blocklet hash of data.
  zn_blocklet_hash hash_of(const Bytes& data) const {
    const Bytes h = bench_.hash(data);
    zn_blocklet_hash out;
    zn_blocklet_hash_initialise(&out, h.data(), h.size());
    return out;
  }
  // The same hash with its last byte changed: another blocklet of the
  // same 64-bit key.
  static zn_blocklet_hash same_key(const zn_blocklet_hash& hash) {
    // Flipping bits of the last byte always gives a different hash, and the same hash always gives
    // the same twin. Doing it twice leads back to the original, so a third blocklet of the key
    // needs another mask.
    zn_blocklet_hash out = hash;
    out.bytes[out.width - 1] ^= 0x5A;
    return out;
  }
  // Adds data under `hash` to a complete cluster; whether it fitted.
  bool add(zn_cluster* cluster, const Bytes& data, const zn_blocklet_hash& hash) {
    // The hash is passed separately and nothing here ties it to the data, which lets a test store
    // the same bytes under two hashes to force a key collision. Answers of the cluster other than
    // 1 count as not added.
    return zn_cluster_add_blocklet(cluster, bench_.statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                   data.data(), static_cast<u32>(data.size()),
                                   static_cast<u32>(data.size()), hash.bytes, 0, 1, log()) == 1;
  }
  // Stores data the way a stream does: into the store cluster (a reference
  // when it matched), checked in, released when full. The cluster number.
  u32 store(const Bytes& data) {
    const zn_blocklet_hash hash = hash_of(data);
    zn_cluster* cluster = nullptr;
    bool matched = false;
    EXPECT_EQ(
        take_text(zn_cluster_view_get_store_cluster(view_, log(), &hash, true, &cluster, &matched)),
        "");
    // 0 is the number the view itself uses for no cluster, so it cannot be mistaken for a stored
    // one.
    if (cluster == nullptr) return 0;
    // Read while the cluster is still checked out: both ways out below give it up, and the pointer
    // must not be used after that.
    const u32 number = zn_cluster_get_number(cluster);
    if (matched) {
      // `matched` vouches that the hash is in the cluster, so the index is used without a test for
      // a miss.
      const i64 index = zn_cluster_find_blocklet(cluster, hash.bytes);
      zn_cluster_add_reference_count(cluster, bench_.statistics(), log(), static_cast<u32>(index),
                                     1);
    } else {
      EXPECT_TRUE(add(cluster, data, hash));
    }
    // Exactly one of the two calls ends the check-out. The release also takes the cluster off the
    // view's list and closes it in the journal, while a plain check-in keeps it as the current
    // cluster, which the next store is offered first.
    if (zn_cluster_is_full(cluster)) {
      EXPECT_EQ(take_text(zn_cluster_view_release_cluster(view_, log(), cluster)), "");
    } else {
      EXPECT_EQ(take_text(zn_cluster_view_check_in(view_, cluster, 0)), "");
    }
    return number;
  }
  // The cluster's header as the header log holds it: its blocklet count,
  // or -1 when the log has no entry for it.
  i64 written_count(u32 number) {
    // Goes to the header log and not to the cache, because the cache would also show blocklets
    // that were added but not yet written. An entry with no blocklets gives 0, which is kept apart
    // from the -1 of a missing one; a read that fails gives -1 too, with the failure recorded.
    zn_cluster_header_log* header_log = nullptr;
    EXPECT_EQ(take_text(zn_cluster_cache_get_header_log(cache_, &header_log)), "");
    if (zn_cluster_header_log_get_offset(header_log, number) == ZN_CLUSTER_HEADER_LOG_NONE)
      return -1;
    zn_cluster* cluster = nullptr;
    EXPECT_EQ(take_text(zn_cluster_header_log_read(header_log, log(), number, &cluster)), "");
    if (cluster == nullptr) return -1;
    const i64 count = zn_cluster_get_blocklet_count(cluster);
    // The header read came out of the log's pool and goes back there, after the count has been
    // taken from it.
    zn_cluster_pool_put(zn_cluster_header_log_get_pool(header_log), cluster);
    return count;
  }
  // The cluster entries of journal file 0 as on disk: "+7" adds cluster 7.
  std::vector<std::string> journaled() const {
    // Opens the file beside the live journal, so it shows what has been written and not what the
    // session journal holds in memory. After a successful flush the entries stay in the file until
    // the journal's next write, which is why tests flush the journal before they expect an empty
    // list.
    rope* name = zn_master_journal_file_name(master_, 0);
    const std::string path = rope_cstr(name);
    rope_destroy(name);
    zn_journal* j = nullptr;
    const u64 es = zn_journal_open(path.c_str(), nullptr, bench_.settings(), nullptr, false, &j);
    if (es != 0) {
      // The error is freed here since it goes no further. The word returned in its place equals no
      // list a test expects, so the comparison fails and its message names the reason.
      es_free(es);
      return {"unreadable"};
    }
    std::vector<std::string> out;
    for (u64 i = 0; i < zn_journal_entry_count(j); ++i) {
      const zn_journal_entry_view e = zn_journal_entry_at(j, i);
      if (e.kind != ZN_JOURNAL_CLUSTER) continue;
      out.push_back((e.action == ZN_JOURNAL_ADD ? "+" : "-") + std::to_string(e.cluster));
    }
    EXPECT_EQ(take_text(zn_journal_close(j, nullptr, true)), "");
    return out;
  }
  // Read without the view's mutex, so call it only while no other thread uses the view.
  u64 modified_count() const { return hash_table_get_count(view_->modified); }

 private:
  // Declared ahead of the bench, so it is destroyed after it: the cache made by the bench holds a
  // pointer to this table.
  zn_cluster_queue_io io_{};
  zn_cluster_cache_testing::CacheBench bench_;
  zn_cluster_cache* cache_ = nullptr;
  zn_master_journal* master_ = nullptr;
  zn_session_journal* journal_ = nullptr;
  zn_cluster_view* view_ = nullptr;
};

using Strings = std::vector<std::string>;

// The journal's adds of the numbers, in order, then of `more`.
Strings adds(const std::vector<u32>& numbers, const Strings& more = {}) {
  // With the numbers 1 and 2 and "+999" as `more`, the result is "+1", "+2", "+999". The order
  // counts, since tests compare whole lists.
  Strings out;
  for (u32 n : numbers) out.push_back("+" + std::to_string(n));
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// ------------------------------------------------------------ the store-cluster search

// One cluster, X, holds a blocklet and goes back to the allocator as the
// view's fill cluster at a flush; the next request for a store cluster
// meets it first.
TEST(ClusterViewSearch, TheFillClusterFirst) {
  enum Shape { kOneBlocklet, kFull };
  enum Ask { kOther, kSame, kSameKey };
  struct Case {
    const char* name;
    Shape shape;
    Ask ask;
    bool dedupe;
    bool gets_x;   // the answer is X
    bool matched;  // ... holding the hash
    u32 counter;   // the counter that grows by one
  };
  // A match is looked for before room is, because adding a reference needs no room: the full
  // cluster is still handed out for the same hash and released only for another one. Without
  // dedupe the very same hash counts as a collision, as a second copy cannot go beside the first
  // under one key.
  const Case cases[] = {
      {"fill cluster first", kOneBlocklet, kOther, true, true, false,
       ZN_STAT_CHECKOUT_THIN_SUCCESS},
      {"dedupe match", kOneBlocklet, kSame, true, true, true, ZN_STAT_CHECKOUT_THIN_MATCH},
      {"without dedupe the same hash collides", kOneBlocklet, kSame, false, false, false,
       ZN_STAT_CHECKOUT_THIN_COLLISION},
      {"key collision skipped", kOneBlocklet, kSameKey, true, false, false,
       ZN_STAT_CHECKOUT_THIN_COLLISION},
      {"full candidate released", kFull, kOther, true, false, false,
       ZN_STAT_CHECKOUT_THIN_NOT_THIN},
      {"a full cluster still matches", kFull, kSame, true, true, true, ZN_STAT_CHECKOUT_THIN_MATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that X is the only fill cluster and no released cluster of an
    // earlier case gets in the way.
    World w;
    ASSERT_TRUE(w.ready());
    const Bytes first = zn_cluster_testing::text_data(3000, 1);
    const u32 x = w.store(first);
    ASSERT_NE(x, 0u);
    if (c.shape == kFull) {
      zn_cluster* cluster = nullptr;
      // Adding needs the complete cluster, body included. X is still on the view's list here,
      // since store() only checked it in.
      ASSERT_EQ(take_text(zn_cluster_view_check_out(w.view(), w.log(), x,
                                                    ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &cluster)),
                "");
      // Random data does not compress, so the cluster fills in few rounds. The loop also ends when
      // a blocklet no longer fits; the assertion after it makes sure that the cluster then counts
      // as full.
      for (u32 seed = 100; !zn_cluster_is_full(cluster); ++seed) {
        const Bytes data = zn_cluster_testing::random_data(3000, seed);
        if (!w.add(cluster, data, w.hash_of(data))) break;
      }
      ASSERT_TRUE(zn_cluster_is_full(cluster));
      ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
    }
    // Releases X, the current cluster, as the allocator's fill cluster and leaves the view without
    // clusters. The next request has to take a batch, in which X comes first.
    ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");

    const zn_blocklet_hash same = w.hash_of(first);
    const zn_blocklet_hash hash = c.ask == kSame ? same
                                  : c.ask == kSameKey
                                      ? World::same_key(same)
                                      : w.hash_of(zn_cluster_testing::text_data(3000, 2));
    // Read after the setup, which asks for a store cluster itself and may already have moved the
    // same counter.
    const i64 before = w.stat(c.counter);
    zn_cluster* cluster = nullptr;
    bool matched = false;
    ASSERT_EQ(take_text(zn_cluster_view_get_store_cluster(w.view(), w.log(), &hash, c.dedupe,
                                                          &cluster, &matched)),
              "");
    ASSERT_NE(cluster, nullptr);
    const u32 got = zn_cluster_get_number(cluster);
    EXPECT_EQ(got == x, c.gets_x) << got;
    EXPECT_EQ(matched, c.matched);
    EXPECT_EQ(w.stat(c.counter) - before, 1);
    EXPECT_EQ(w.view()->current, got);
    const std::vector<u32> allocated = numbers_of(w.view()->allocated);
    // A skipped candidate stays the view's; a released one is gone.
    const bool x_kept = std::find(allocated.begin(), allocated.end(), x) != allocated.end();
    // For a cluster with one blocklet the right side is true whatever was asked, skipped or not.
    // For a full one it is true only in the matching case, where X is the answer; asked for
    // another hash, X has been released and must be off the list.
    EXPECT_EQ(x_kept, c.shape != kFull || c.gets_x);
    ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
    // Empties the view's list again, so the request that follows goes to the allocator and is not
    // simply answered with the current cluster.
    ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");

    if (c.shape == kFull && !c.gets_x) {
      // Released not reusable: the allocator does not hand it out again.
      const zn_blocklet_hash other = w.hash_of(zn_cluster_testing::text_data(3000, 3));
      ASSERT_EQ(take_text(zn_cluster_view_get_store_cluster(w.view(), w.log(), &other, true,
                                                            &cluster, &matched)),
                "");
      ASSERT_NE(cluster, nullptr);
      EXPECT_NE(zn_cluster_get_number(cluster), x);
      ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
      ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");
    }
  }
}

// Both numbers the store may use hold a blocklet of the asked key, so the
// first batch yields nothing and the second allocation finds the store
// full: the batch goes back and the view keeps nothing.
TEST(ClusterViewSearch, AnAllocatorErrorGivesTheBatchBack) {
  // Two clusters in all, handed out in batches of two: the first batch takes the whole store and a
  // second one cannot be had.
  World w([](zn_cluster_cache_testing::CacheBench& b) {
    b.set(ZN_SETTING_MaxClusterCount, 2);
    b.set(ZN_SETTING_ClusterAllocateBatchCount_, 2);
  });
  ASSERT_TRUE(w.ready());
  const Bytes data = zn_cluster_testing::text_data(3000, 1);
  const zn_blocklet_hash hash = w.hash_of(data);
  zn_blocklet_hash key_twin = World::same_key(hash);
  for (u32 number : {1u, 2u}) {
    // Filled through the cache and not through the view, so the view's list, its modified set and
    // the journal are still empty when the request comes.
    zn_cluster* cluster = w.bench().check_out(number);
    ASSERT_NE(cluster, nullptr);
    EXPECT_TRUE(w.add(cluster, data, number == 1 ? hash : key_twin));
    ASSERT_EQ(take_text(zn_cluster_cache_check_in(w.cache(), cluster, 0)), "");
  }
  // The last byte now differs from that of the first hash by 0x5A ^ 0x33 = 0x69 and from that of
  // the second by 0x33, so neither cluster can match.
  key_twin.bytes[key_twin.width - 1] ^= 0x33;  // a third blocklet of the key
  zn_cluster* cluster = nullptr;
  // Starts out true, so the check below shows that the call clears it even when it fails.
  bool matched = true;
  const u64 es =
      zn_cluster_view_get_store_cluster(w.view(), w.log(), &key_twin, true, &cluster, &matched);
  const std::string text = take_text(es);
  EXPECT_NE(text.find("(code 10016)"), std::string::npos) << text;
  EXPECT_EQ(cluster, nullptr);
  EXPECT_FALSE(matched);
  // One collision for each cluster of the batch: both were looked at before the allocator was
  // asked again.
  EXPECT_EQ(w.stat(ZN_STAT_CHECKOUT_THIN_COLLISION), 2);
  EXPECT_EQ(w.view()->current, 0u);
  EXPECT_EQ(array_get_length(w.view()->allocated), 0u);
  EXPECT_EQ(w.journaled(), Strings{});
  // Both numbers are free again.
  array_t* numbers = array_create(sizeof(u32));
  u32 fill = 0;
  // The allocator hands the fill cluster out apart from the others, so it is counted on its own:
  // an array of one and a fill cluster make two, just as an array of two and none do.
  ASSERT_EQ(take_text(zn_cluster_allocator_allocate(w.allocator(), 2, &fill, numbers)), "");
  EXPECT_EQ(array_get_length(numbers) + (fill != 0 ? 1 : 0), 2u);
  // The two ways of giving back mirror the two ways of getting: the array does not contain the
  // fill cluster.
  zn_cluster_allocator_release_unused(w.allocator(), 0, numbers, false);
  if (fill != 0) zn_cluster_allocator_release(w.allocator(), fill, false);
  array_destroy(numbers);
}

// The batch's open write fails (its last file operation, counted on a
// twin store first): the found cluster is checked in and the batch given
// back, nothing journaled.
TEST(ClusterViewSearch, AJournalErrorGivesTheBatchBack) {
  // A hash comes from the bench, so a World is made for it and gone again before any file
  // operation is counted.
  const zn_blocklet_hash hash = [] {
    World w;
    return w.hash_of(zn_cluster_testing::text_data(3000, 1));
  }();
  u64 operations = 0;
  {
    World twin;
    ASSERT_TRUE(twin.ready());
    // With 0 as its first field the plan makes no operation fail: the twin's call has to succeed,
    // and the seam only counts.
    const hx_seam_plan count{0, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&count);
    zn_cluster* cluster = nullptr;
    bool matched = false;
    const u64 es =
        zn_cluster_view_get_store_cluster(twin.view(), twin.log(), &hash, true, &cluster, &matched);
    // Disarmed right after the call, so neither the check-in nor the twin's teardown adds to the
    // count. The count can still be read afterwards.
    hx_crash_seam_disarm();
    operations = hx_crash_seam_count();
    ASSERT_EQ(take_text(es), "");
    ASSERT_EQ(take_text(zn_cluster_view_check_in(twin.view(), cluster, 0)), "");
  }
  ASSERT_GT(operations, 0u);
  World w;
  ASSERT_TRUE(w.ready());
  // Both stores are new and get the same hash, so they do the same operations in the same order.
  // If the twin counted nine, the ninth fails here, and the eight before it, which find the
  // cluster, succeed.
  const hx_seam_plan fail_last{operations, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&fail_last);
  zn_cluster* cluster = nullptr;
  bool matched = false;
  const u64 es =
      zn_cluster_view_get_store_cluster(w.view(), w.log(), &hash, true, &cluster, &matched);
  // Asked before disarming. Without this check, a run with fewer operations than the twin's would
  // never meet the fault.
  const bool fired = hx_crash_seam_fired();
  hx_crash_seam_disarm();
  EXPECT_TRUE(fired);
  EXPECT_NE(take_text(es), "");
  EXPECT_EQ(cluster, nullptr);
  EXPECT_EQ(w.view()->current, 0u);
  EXPECT_EQ(array_get_length(w.view()->allocated), 0u);
  EXPECT_EQ(zn_session_journal_get_open_count(w.journal()), 0u);
  // The batch is free again: the next request gets a cluster and journals it.
  ASSERT_EQ(take_text(zn_cluster_view_get_store_cluster(w.view(), w.log(), &hash, true, &cluster,
                                                        &matched)),
            "");
  ASSERT_NE(cluster, nullptr);
  // 1 is the first number of a new store. Had the failed call kept its batch, the allocator would
  // have had to go on with higher numbers.
  EXPECT_EQ(zn_cluster_get_number(cluster), 1u);
  ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
}

// ------------------------------------------------------------ the modified set

TEST(ClusterViewModifiedSet, ThresholdStartsAtTwiceTheHeaderSlots) {
  // The threshold is twice the header slots but at least 1000: 16 slots give 32, which is raised
  // to 1000, and 700 slots give 1400.
  for (const auto& [slots, threshold] : {std::pair<u32, u64>{16, 1000}, {700, 1400}}) {
    World w({}, slots);
    ASSERT_TRUE(w.ready());
    EXPECT_EQ(w.view()->threshold, threshold) << slots << " slots";
  }
}

// At the threshold, settled clusters leave the set; when too few do, the
// threshold doubles.
TEST(ClusterViewModifiedSet, PrunedAtTheThreshold) {
  World w;
  ASSERT_TRUE(w.ready());
  // Lowered by hand, so that a handful of clusters reaches it.
  w.view()->threshold = 3;
  // Marks only the header modified, which is enough to get the number into the set. A fatal
  // assertion in here leaves the lambda and not the test, so the counts below are what catches a
  // cluster that was not added.
  const auto dirty = [&](u32 number) {
    zn_cluster* cluster = w.bench().check_out(number);
    ASSERT_NE(cluster, nullptr);
    zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
    ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
  };
  // The size is compared before a number is added: these three meet a set of 0, 1 and 2 members,
  // all below 3, so nothing is pruned yet.
  for (u32 n : {1u, 2u, 3u}) dirty(n);
  EXPECT_EQ(w.modified_count(), 3u);
  // Written: settled, so the next addition empties the set first.
  array_t* written = array_create(sizeof(u32));
  for (u32 n : {1u, 2u, 3u}) array_append(written, &n);
  // Written through the cache behind the view's back. A flush of the view would empty the set
  // itself and leave nothing to prune.
  ASSERT_EQ(take_text(zn_cluster_cache_flush_clusters(w.cache(), w.log(), written)), "");
  array_destroy(written);
  // Meets three members at a threshold of 3. All three are settled and go, 4 is added, and the
  // threshold stays.
  dirty(4);
  EXPECT_EQ(w.modified_count(), 1u);
  EXPECT_EQ(w.view()->threshold, 3u);
  // In flight: nothing can go, the threshold doubles.
  dirty(5);
  // The set grows to 4, 5 and 6. Adding 7 then meets three members, none of them settled, so all
  // stay, the threshold goes from 3 to 6 and the set ends with four.
  dirty(6);
  dirty(7);
  EXPECT_EQ(w.modified_count(), 4u);
  EXPECT_EQ(w.view()->threshold, 6u);
  ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");
  EXPECT_EQ(w.modified_count(), 0u);
  for (u32 n : {4u, 5u, 6u, 7u}) EXPECT_TRUE(zn_cluster_cache_is_cluster_settled(w.cache(), n));
}

// ------------------------------------------------------------ flush

TEST(ClusterViewFlush, NothingModifiedDoesNothing) {
  World w;
  ASSERT_TRUE(w.ready());
  ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");
  EXPECT_FALSE(w.view()->modified_flag);
  // A flush with nothing to write must not start the cache.
  EXPECT_FALSE(zn_cluster_cache_is_started(w.cache()));
}

// A stream whose store failed holds its cluster unmodified: the flush
// still releases it, so the view can go.
TEST(ClusterViewFlush, ReleasesClustersEvenWithNothingModified) {
  World w;
  ASSERT_TRUE(w.ready());
  // Written once, the cluster comes back clean as the fill cluster.
  const u32 x = w.store(zn_cluster_testing::text_data(3000, 1));
  ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");
  const zn_blocklet_hash hash = w.hash_of(zn_cluster_testing::text_data(3000, 2));
  zn_cluster* cluster = nullptr;
  bool matched = false;
  ASSERT_EQ(take_text(zn_cluster_view_get_store_cluster(w.view(), w.log(), &hash, true, &cluster,
                                                        &matched)),
            "");
  ASSERT_EQ(zn_cluster_get_number(cluster), x);
  // Checked in as it came, so the cluster is on the allocated list but nothing is modified:
  // exactly the state in which a flush that looked only at the flag would leave it behind.
  ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
  // The assertion comes before anything is freed, so the view can still be used below and is
  // destroyed for good by the World.
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_view_destroy(w.view()); }),
            "Clusters are still allocated.");
  EXPECT_FALSE(w.view()->modified_flag);
  ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");
  EXPECT_EQ(array_get_length(w.view()->allocated), 0u);
  EXPECT_EQ(zn_session_journal_get_open_count(w.journal()), 0u);
}

// The cluster's writes fail: the flush fails, the modified flag and the
// journal entry stay, and the next flush writes the cluster before it
// acknowledges.
TEST(ClusterViewFlush, AFailedFlushKeepsTheFlagAndTheJournal) {
  // Declared before the World, whose cache calls into it until the very end.
  FailingDisk disk;
  World w({}, 16, &disk);
  ASSERT_TRUE(w.ready());
  const u32 x = w.store(zn_cluster_testing::text_data(3000, 3));
  // Copied before the flush, which takes the clusters off the view's list even though their writes
  // fail.
  const std::vector<u32> batch = numbers_of(w.view()->allocated);
  ASSERT_NE(std::find(batch.begin(), batch.end(), x), batch.end());
  disk.fail = true;
  EXPECT_NE(take_text(zn_cluster_view_flush(w.view(), w.log())), "");
  disk.fail = false;
  // The flag is what makes the next flush try again: nothing is checked in between the two.
  EXPECT_TRUE(w.view()->modified_flag);
  // The next journal write still carries the cluster.
  array_t* other = array_create(sizeof(u32));
  // A number outside the batch, used only to make the journal write its file. The entries of the
  // failed flush have to come out in front of it, in the order of the batch.
  const u32 unrelated = 999;
  array_append(other, &unrelated);
  ASSERT_EQ(take_text(zn_session_journal_open_clusters(w.journal(), w.log(), other)), "");
  EXPECT_EQ(w.journaled(), adds(batch, {"+999"}));

  ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");
  EXPECT_FALSE(w.view()->modified_flag);
  EXPECT_EQ(w.written_count(x), 1);
  EXPECT_TRUE(zn_cluster_cache_is_cluster_settled(w.cache(), x));
  // The view knows nothing of 999, so its flush cannot discard it and the test closes it by hand.
  ASSERT_EQ(take_text(zn_session_journal_close_clusters(w.journal(), w.log(), other)), "");
  ASSERT_EQ(take_text(zn_session_journal_flush(w.journal(), w.log())), "");
  EXPECT_EQ(w.journaled(), Strings{});
  array_destroy(other);
}

// A successful flush writes the clusters and drops them from the journal.
TEST(ClusterViewFlush, ASuccessfulFlushDiscardsTheJournalEntries) {
  World w;
  ASSERT_TRUE(w.ready());
  const u32 x = w.store(zn_cluster_testing::text_data(3000, 1));
  EXPECT_TRUE(w.view()->modified_flag);
  // The whole batch is journaled open in one write.
  EXPECT_EQ(w.journaled(), adds(numbers_of(w.view()->allocated)));
  // The batch is 16 clusters and only one has been stored into. The other fifteen are listed in
  // advance, so later stores into them need no journal write.
  EXPECT_EQ(array_get_length(w.view()->allocated), 16u);
  ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");
  EXPECT_FALSE(w.view()->modified_flag);
  EXPECT_EQ(w.written_count(x), 1);
  u32 offset = ZN_CLUSTER_HEADER_LOG_NONE;
  ASSERT_EQ(take_text(zn_cluster_view_get_header_log_offset(w.view(), x, &offset)), "");
  EXPECT_NE(offset, ZN_CLUSTER_HEADER_LOG_NONE);
  u64 bytes = 0;
  ASSERT_EQ(take_text(zn_cluster_view_get_disk_usage(w.view(), &bytes)), "");
  EXPECT_GT(bytes, 0u);
  // The remove goes with the journal's next write.
  ASSERT_EQ(take_text(zn_session_journal_flush(w.journal(), w.log())), "");
  EXPECT_EQ(w.journaled(), Strings{});
}

// ------------------------------------------------------------ the rebuilding flag

// While reference counts are rebuilt, a zero count read is expected: the
// view answers the phase as it was when it was made.
TEST(ClusterViewFlags, ZeroReferencesToleratedWhileRebuilding) {
  const std::pair<i64, bool> phases[] = {{0, false},
                                         {ZN_RCVOL_PHASE_IDLE, false},
                                         {ZN_RCVOL_PHASE_PREPARING, true},
                                         {ZN_RCVOL_PHASE_REBUILDING, true},
                                         {ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE, false}};
  World w;
  ASSERT_TRUE(w.ready());
  for (const auto& [phase, rebuilding] : phases) {
    SCOPED_TRACE(phase);
    // The phase is set only while the view is made and is back at idle before the view is asked,
    // so an answer of true can only come from what the view noted at its creation.
    zn_states_set(w.bench().states(), ZN_STATES_RCVOL_PHASE, phase);
    zn_cluster_view* view = nullptr;
    ASSERT_EQ(
        take_text(zn_cluster_view_create(&view, w.log(), w.cache(), w.bench().settings(),
                                         w.bench().statistics(), w.bench().states(), w.journal())),
        "");
    zn_states_set(w.bench().states(), ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_IDLE);
    EXPECT_EQ(zn_cluster_view_tolerates_zero_references(view), rebuilding);
    EXPECT_EQ(zn_cluster_view_is_rebuilding(view), rebuilding);
    // This view shares the cache and the journal with the World's own. It never asked for a store
    // cluster, so it can be destroyed without a flush.
    zn_cluster_view_destroy(view);
  }
}

// ------------------------------------------------------------ flag correction

TEST(ClusterViewFlags, StaleTableBitsAreCorrected) {
  World w;
  ASSERT_TRUE(w.ready());
  zn_cluster* cluster = w.bench().check_out(1);
  ASSERT_NE(cluster, nullptr);
  const Bytes data = zn_cluster_testing::text_data(3000, 1);
  EXPECT_TRUE(w.add(cluster, data, w.hash_of(data)));
  const Bytes missing = zn_cluster_testing::random_data(16, 7);
  // A placeholder has a hash and a length but no data, which is what makes the header say
  // "corrupt".
  ASSERT_EQ(zn_cluster_add_placeholder_hash(cluster, w.log(), 3000, missing.data(), false, 1), 1u);
  ASSERT_EQ(take_text(zn_cluster_cache_check_in(w.cache(), cluster, 0)), "");
  cluster = w.bench().check_out(1);
  ASSERT_NE(cluster, nullptr);
  // Of the bits under the mask the header has only "corrupt" set, so the other three table bits
  // must end up clear.
  ASSERT_EQ(zn_cluster_get_cluster_flags(cluster) & 0x1E, u64{ZN_CLUSTER_FLAG_CORRUPT});
  ASSERT_EQ(take_text(zn_cluster_cache_check_in(w.cache(), cluster, 0)), "");
  // The table says the opposite for "compress" and "corrupt".
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(w.cache());
  // The first flag argument gives the values and the second the bits to change: "compress" becomes
  // set and "corrupt" clear, both against the header. "Compact" and "dedupe" are left alone and
  // must not be logged as stale.
  ASSERT_EQ(
      take_text(zn_cluster_table_set_flags(table, 1, ZN_CLUSTER_TABLE_COMPRESS,
                                           ZN_CLUSTER_TABLE_COMPRESS | ZN_CLUSTER_TABLE_CORRUPT,
                                           ZN_CLUSTER_TABLE_REASON_UPDATE)),
      "");
  cluster = nullptr;
  ASSERT_EQ(take_text(zn_cluster_view_check_out(w.view(), w.log(), 1, 0, &cluster)), "");
  ASSERT_NE(cluster, nullptr);
  // Drops what the setup logged, so that only lines of this correction are compared.
  w.bench().captured().clear();
  ASSERT_EQ(take_text(zn_cluster_view_correct_cluster_flags(w.view(), cluster, w.log())), "");
  const Strings expected = {
      "Cluster table: cluster 1 flag \"Skipped compression\" is stale (set) with respect to the "
      "header. Correcting. Internal reference #7916F0E2.",
      "Cluster table: cluster 1 flag \"Corrupt\" is stale (clear) with respect to the header. "
      "Correcting. Internal reference #7916F0E2."};
  Strings debug;
  for (const auto& [level, text] : w.bench().captured().lines())
    if (text.find("7916F0E2") != std::string::npos && level == LOG_DEBUG) debug.push_back(text);
  EXPECT_EQ(debug, expected);
  for (const auto& [flag, value] : {std::pair<u32, bool>{ZN_CLUSTER_TABLE_COMPACT, false},
                                    {ZN_CLUSTER_TABLE_COMPRESS, false},
                                    {ZN_CLUSTER_TABLE_DEDUPE, false},
                                    {ZN_CLUSTER_TABLE_CORRUPT, true}}) {
    // Starts as the opposite of what is expected, so a call that leaves it untouched fails the
    // check.
    bool set = !value;
    ASSERT_EQ(take_text(zn_cluster_view_get_cluster_table_flag(w.view(), 1, flag, true, &set)), "");
    EXPECT_EQ(set, value) << "flag " << flag;
  }
  // In line now: a second correction logs nothing.
  w.bench().captured().clear();
  ASSERT_EQ(take_text(zn_cluster_view_correct_cluster_flags(w.view(), cluster, w.log())), "");
  EXPECT_FALSE(w.bench().captured().has(LOG_DEBUG, "7916F0E2"));
  ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
}

// ------------------------------------------------------------ reading blocklets

// Text compresses (LZJB in the small profile), random bytes stay plain. A
// set without the algorithm hands the compressed block back as stored.
TEST(ClusterViewRead, CompleteAndIncompleteClusters) {
  World w;
  ASSERT_TRUE(w.ready());
  // Text stands at the even indexes and random data at the odd ones; the check of each request
  // below relies on that.
  const std::vector<Bytes> data = {
      zn_cluster_testing::text_data(3000, 1), zn_cluster_testing::random_data(3000, 2),
      zn_cluster_testing::text_data(5000, 3), zn_cluster_testing::random_data(700, 4)};
  zn_cluster* cluster = w.bench().check_out(1);
  ASSERT_NE(cluster, nullptr);
  for (const Bytes& d : data) ASSERT_TRUE(w.add(cluster, d, w.hash_of(d)));
  ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
  // Writes the cluster, since only a clean one can be evicted for the incomplete cases.
  ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");

  struct Case {
    const char* name;
    bool complete;
    hx_compress_set set;
  };
  const Case cases[] = {{"complete, all plain", true, ~hx_compress_set{0}},
                        {"complete, as stored", true, 0},
                        {"incomplete, all plain", false, ~hx_compress_set{0}},
                        {"incomplete, as stored", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.complete) {
      // Takes the body left by the complete cases out of the cache, so the check-out without the
      // flag brings the header alone.
      ASSERT_EQ(take_text(zn_cluster_cache_evict_clean(w.cache(), w.log())), "");
    }
    cluster = nullptr;
    ASSERT_EQ(
        take_text(zn_cluster_view_check_out(
            w.view(), w.log(), 1, c.complete ? ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE : 0, &cluster)),
        "");
    ASSERT_NE(cluster, nullptr);
    ASSERT_EQ(zn_cluster_is_complete(cluster), c.complete);
    // Out of order and one twice, as a restore asks.
    const std::vector<u32> order = {3, 0, 2, 0, 1};
    std::vector<Bytes> buffers(order.size(), Bytes(8192));
    std::vector<zn_cluster_blocklet_request> requests(order.size());
    // Each request points into its own buffer of 8192 bytes, enough for the largest blocklet of
    // 5000. Results must land by position in the request list: requests 1 and 3 both ask for
    // blocklet 0 and each must get a copy. The buffers must not be resized while the requests
    // point at them.
    for (u64 i = 0; i < order.size(); ++i)
      requests[i] =
          zn_cluster_blocklet_request{buffers[i].data(), buffers[i].size(), order[i], false, 0, 0};
    ASSERT_EQ(take_text(zn_cluster_view_read_blocklets(w.view(), w.log(), cluster, c.set, nullptr,
                                                       requests.data(),
                                                       static_cast<u32>(requests.size()))),
              "");
    for (u64 i = 0; i < order.size(); ++i) {
      const Bytes& want = data[order[i]];
      const bool text = order[i] % 2 == 0;
      EXPECT_EQ(requests[i].returned_compressed, text && c.set == 0) << "request " << i;
      if (requests[i].returned_compressed) {
        // The stored form cannot be compared with the plain data, so the check is that it is
        // shorter.
        EXPECT_LT(requests[i].length, want.size()) << "request " << i;
      } else {
        EXPECT_EQ(Bytes(buffers[i].begin(), buffers[i].begin() + requests[i].length), want)
            << "request " << i;
      }
    }
    ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
  }
}

// A placeholder has no data, and damaged data fails its hash check: code
// 6 either way.
TEST(ClusterViewRead, MissingOrDamagedDataIsCode6) {
  struct Case {
    const char* name;
    bool complete;
    u32 index;    // 1: the placeholder
    bool garble;  // the disk damages what it reads
  };
  // There is no damaged case for a complete cluster: its blocklets are served from the body in
  // memory, and the switch only touches ranges read from disk.
  const Case cases[] = {{"placeholder, complete", true, 1, false},
                        {"placeholder, incomplete", false, 1, false},
                        {"damaged, incomplete", false, 0, true}};
  FailingDisk disk;
  World w({}, 16, &disk);
  ASSERT_TRUE(w.ready());
  zn_cluster* cluster = w.bench().check_out(1);
  ASSERT_NE(cluster, nullptr);
  const Bytes data = zn_cluster_testing::random_data(3000, 1);
  ASSERT_TRUE(w.add(cluster, data, w.hash_of(data)));
  const Bytes missing = zn_cluster_testing::random_data(16, 7);
  ASSERT_EQ(zn_cluster_add_placeholder_hash(cluster, w.log(), 3000, missing.data(), false, 1), 1u);
  ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
  ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round: the first case loads the whole body, and with that still in the cache
    // the next would not be incomplete.
    ASSERT_EQ(take_text(zn_cluster_cache_evict_clean(w.cache(), w.log())), "");
    cluster = nullptr;
    ASSERT_EQ(
        take_text(zn_cluster_view_check_out(
            w.view(), w.log(), 1, c.complete ? ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE : 0, &cluster)),
        "");
    ASSERT_NE(cluster, nullptr);
    Bytes buffer(8192);
    zn_cluster_blocklet_request request{buffer.data(), buffer.size(), c.index, false, 0, 0};
    // Switched on only after the check-out and off right after the read, so the header arrives
    // intact and the blocklet's hash check is what has to notice the damage.
    disk.garble = c.garble;
    const u64 es = zn_cluster_view_read_blocklets(w.view(), w.log(), cluster, ~hx_compress_set{0},
                                                  nullptr, &request, 1);
    disk.garble = false;
    const std::string text = take_text(es);
    EXPECT_NE(text.find("(code 6)"), std::string::npos) << text;
    ASSERT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
  }
}

// ------------------------------------------------------------ threads

// One thread checks clusters in modified while another fills and releases
// store clusters: both update the modified set (pruned along the way), and
// one flush afterwards writes every cluster either touched.
TEST(ClusterViewThreads, CheckInAndReleaseTogether) {
  World w;
  ASSERT_TRUE(w.ready());
  // Low enough that both threads keep reaching it and pruning runs while the other one adds.
  w.view()->threshold = 4;
  constexpr u32 kRounds = 24;
  std::thread checker([&] {
    for (u32 i = 0; i < kRounds; ++i) {
      zn_cluster* cluster = nullptr;
      // Six numbers, each checked in four times over the 24 rounds, well above the low numbers the
      // allocator hands to the other thread.
      const u32 number = 100 + i % 6;
      EXPECT_EQ(take_text(zn_cluster_view_check_out(w.view(), w.log(), number,
                                                    ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &cluster)),
                "");
      if (cluster == nullptr) return;
      zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
      EXPECT_EQ(take_text(zn_cluster_view_check_in(w.view(), cluster, 0)), "");
    }
  });
  std::vector<u32> released;
  for (u32 i = 0; i < kRounds; ++i) {
    const Bytes data = zn_cluster_testing::text_data(1000, 10 + i);
    // Each round has data of its own, so no store cluster comes back as a match and the add below
    // is always of a new blocklet.
    const zn_blocklet_hash hash = w.hash_of(data);
    zn_cluster* cluster = nullptr;
    bool matched = false;
    ASSERT_EQ(take_text(zn_cluster_view_get_store_cluster(w.view(), w.log(), &hash, true, &cluster,
                                                          &matched)),
              "");
    ASSERT_NE(cluster, nullptr);
    EXPECT_TRUE(w.add(cluster, data, hash));
    released.push_back(zn_cluster_get_number(cluster));
    // Released although far from full, so each round takes a cluster off the list and the 24
    // rounds need a second batch of 16.
    ASSERT_EQ(take_text(zn_cluster_view_release_cluster(w.view(), w.log(), cluster)), "");
  }
  // The flush must come after the last check-in, as it covers only what was checked in before it
  // was called.
  checker.join();
  ASSERT_EQ(take_text(zn_cluster_view_flush(w.view(), w.log())), "");
  for (u32 n = 100; n < 106; ++n) EXPECT_TRUE(zn_cluster_cache_is_cluster_settled(w.cache(), n));
  for (u32 n : released) {
    EXPECT_TRUE(zn_cluster_cache_is_cluster_settled(w.cache(), n));
    EXPECT_GE(w.written_count(n), 1) << n;
  }
  // Two batches are 32 clusters, of which the rounds released 24; the flush has to close the 8
  // unused ones as well.
  EXPECT_EQ(zn_session_journal_get_open_count(w.journal()), 0u);
}

}  // namespace zn_cluster_view_test
}  // namespace
