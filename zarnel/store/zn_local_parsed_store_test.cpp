// The local parsed-store port, made by the local session: a peer's
// blocklets the store would assert on are refused with code 8 and leave
// the store as it was; blocklets by hash, in a named cluster, as new and
// matched make one BLOB whose tag follows BLOBTag; the BLOB map answers
// lookups; a used store answers 10010 instead of asserting; and the
// session's reference increment reaches the stored BLOB.
#include "zarnel/index/zn_index.h"
#include "zarnel/store/zn_local_parsed_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_array.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_parsed_store_testing.h"
#include "zarnel/store/zn_retrieve_parsed.h"
#include "zarnel/store/zn_store_parsed.h"

namespace {
namespace zn_local_parsed_store_test {

using zn_parsed_store_testing::Blocklet;
using zn_parsed_store_testing::Bytes;
using zn_parsed_store_testing::code_of;
using zn_parsed_store_testing::text_kept;

class LocalParsedStore : public zn_parsed_store_testing::Rig {
 protected:
  bool real_store() const override { return true; }
  void configure(zn_settings* s) override { zn_settings_set_integer(s, ZN_SETTING_BLOBTag, 1); }

  zn::parsed_store_port* create(bool check_data = false) {
    zn::parsed_store_options options;
    options.check_data = check_data;
    zn::parsed_store_port* store = nullptr;
    EXPECT_EQ(code_of(port()->create_parsed_store(options, &store)), 0u);
    return store;
  }

  // The hash of the pool's hash function over `bytes`.
  Bytes digest(const Bytes& bytes) { return hash_of(bytes); }
};

// ------------------------------------------------------------ refusals

struct Refusal {
  const char* name;
  bool check_data;  // the store compares data
  std::function<u64(zn::parsed_store_port*, Blocklet&)> call;
  std::function<void(Blocklet&)> spoil;  // what the peer got wrong
  const char* text;
};

TEST_F(LocalParsedStore, PeerBlockletsTheStoreWouldAssertOnAreRefused) {
  u64 added = 0;
  auto by_hash = [&](zn::parsed_store_port* s, Blocklet& b) {
    return s->add_hashes(&b.parsed, 1, &added);
  };
  auto as_new = [](zn::parsed_store_port* s, Blocklet& b) { return s->add_blocklet(*b.ptr()); };
  auto matched = [](zn::parsed_store_port* s, Blocklet& b) {
    return s->add_blocklet_matched(*b.ptr(), true);
  };
  auto in_cluster = [&](zn::parsed_store_port* s, Blocklet& b) {
    return s->add_cluster_blocklets(&b.parsed, 1, 1, false, &added);
  };
  const Refusal cases[] = {
      {"by hash, collided", false, by_hash,
       [](Blocklet& b) {
         b.hash();
         b.parsed.flags |= ZN_BLOCKLET_COLLIDED;
       },
       "Cannot hash-match collided blocklets."},
      {"by hash, with data", false, by_hash, [](Blocklet& b) { b.ptr(); },
       "Call zn_store_parsed_data() instead."},
      {"by hash, checking data", true, by_hash, [](Blocklet& b) { b.hash(); },
       "I can't check data without the data!"},
      {"pattern with check data", true, in_cluster,
       [](Blocklet& b) { b.parsed.flags |= ZN_BLOCKLET_PATTERN; },
       "Can't store pattern blocklets when not storing complete hash."},
      {"compressed and incompressible", false, as_new,
       [](Blocklet& b) { b.parsed.flags |= ZN_BLOCKLET_COMPRESSED | ZN_BLOCKLET_INCOMPRESSIBLE; },
       "Compressed blocklet flagged as incompressible."},
      {"foreign hash width", false, as_new, [](Blocklet& b) { b.parsed.hash.width = 7; },
       "Hash width conflict."},
      {"no data on the data path", false, as_new, [](Blocklet& b) { b.hash(); },
       "Blocklet carries no data."},
      // Refused before any match: the matcher compares plain bytes only,
      // and asserts on a compressed blocklet whose key it holds.
      {"compressed, data checked", true, matched,
       [](Blocklet& b) { b.parsed.flags |= ZN_BLOCKLET_COMPRESSED; },
       "Checking compressed blocklet data is not currently supported."},
  };
  u32 seed = 1;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Blocklet held = data(1000, seed++);
    zn::parsed_store_port* s = create(c.check_data);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(code_of(s->add_blocklet_matched(*held.ptr(), true)), 0u);
    Blocklet b = data(2000, seed++);
    c.spoil(b);
    const u64 es = c.call(s, b);
    const std::string text = text_kept(es);
    EXPECT_EQ(code_of(es), ZN_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // Nothing stored for it, and the store goes on.
    EXPECT_EQ(s->get_blocklet_count(), 1u);
    EXPECT_EQ(s->get_offset(), 1000u);
    EXPECT_FALSE(s->is_done());
    Blocklet next = data(1500, seed++);
    EXPECT_EQ(code_of(s->add_blocklet_matched(*next.ptr(), true)), 0u);
    s->destroy();
  }
}

TEST_F(LocalParsedStore, FinishWithAHoleIsRefusedAndTheStoreGoesOn) {
  Blocklet a = data(1000, 1);
  Blocklet b = data(1000, 2);
  Blocklet c = data(4000, 3);
  zn::parsed_store_port* s = create();
  ASSERT_EQ(code_of(s->add_blocklet_matched(*a.ptr(), true)), 0u);
  ASSERT_EQ(code_of(s->set_offset(5000)), 0u);
  ASSERT_EQ(code_of(s->add_blocklet_matched(*b.ptr(), true)), 0u);
  const Bytes tag = tag_of(1);
  const u64 es = s->finish(tag.data());
  EXPECT_NE(text_kept(es).find("Cannot store a BLOB with holes."), std::string::npos);
  EXPECT_EQ(code_of(es), ZN_ERROR_INVALID_ARGUMENT);
  EXPECT_FALSE(s->is_done());
  // Filling the hole lets it finish.
  ASSERT_EQ(code_of(s->set_offset(1000)), 0u);
  ASSERT_EQ(code_of(s->add_blocklet_matched(*c.ptr(), true)), 0u);
  EXPECT_EQ(code_of(s->finish(tag.data())), 0u);
  s->destroy();
}

// ------------------------------------------------------------ storing

// Plain elements, so that what fits a cluster follows from the lengths.
class LocalParsedStorePlain : public LocalParsedStore {
 protected:
  void configure(zn_settings* s) override {
    LocalParsedStore::configure(s);
    zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, COMPRESS_NONE);
  }
};

// New data keeps filling the cluster the store opened until it is full:
// each cluster opened costs a session journal rewrite and a flush with
// their syncs. Two and a half clusters' worth of new blocklets open three.
TEST_F(LocalParsedStorePlain, NewDataFillsEachClusterItOpens) {
  constexpr u64 kLength = 4096;
  const u64 body = zn_cluster_body_get_allocation_size(pool_->settings);
  const u64 fit =
      std::min<u64>(body / (kLength + ZN_CLUSTER_ELEMENT_HEADER_SIZE),
                    zn_cluster_header_get_maximum_count(pool_->settings, pool_->states));
  ASSERT_GE(fit, 4u);
  std::vector<Blocklet> blocklets;
  for (u32 i = 0; i < 2 * fit + fit / 2; i++) blocklets.push_back(data(kLength, 500 + i));
  const i64 before = stat(ZN_STAT_HIGHEST_CLUSTER_NUMBER);
  const i64 reopened = stat(ZN_STAT_STORED_CLUSTER_NOT_EMPTY);
  zn::parsed_store_port* s = create();
  for (Blocklet& b : blocklets) ASSERT_EQ(code_of(s->add_blocklet_matched(*b.ptr(), false)), 0u);
  EXPECT_EQ(code_of(s->finish(tag_of(5).data())), 0u);
  s->destroy();
  EXPECT_EQ(stat(ZN_STAT_HIGHEST_CLUSTER_NUMBER) - before, 3);
  // A cluster the store let go with room and asked the view for again.
  EXPECT_EQ(stat(ZN_STAT_STORED_CLUSTER_NOT_EMPTY) - reopened, 0);
}

// A reference added by hash, or into a cluster the peer names, changes the
// cluster's header only: storing a BLOB again must not read the bodies of
// the clusters that hold it.
TEST_F(LocalParsedStore, ReferencesByHashReadNoClusterBody) {
  constexpr u32 kCount = 4;
  std::vector<Blocklet> blocklets;
  for (u32 i = 0; i < kCount; i++) blocklets.push_back(data(2000, 40 + i));
  std::vector<Blocklet*> held;
  for (Blocklet& b : blocklets) held.push_back(&b);
  const u32 c = stored(held);
  zn_cluster_cache* cache = zn_zarnel_get_cluster_cache(pool_);
  for (const bool named : {false, true}) {
    ASSERT_EQ(code_of(zn_cluster_cache_flush_modified(cache, nullptr)), 0u);
    ASSERT_EQ(code_of(zn_cluster_cache_evict_clean(cache, nullptr)), 0u);
    const i64 reads = stat(ZN_STAT_CLUSTER_Q_READ_BODY_TOTAL);
    zn::parsed_store_port* s = create();
    u64 added = 0;
    if (named) {
      std::vector<zn_parsed_blocklet> hashes;
      for (Blocklet& b : blocklets) hashes.push_back(*b.hash());
      ASSERT_EQ(code_of(s->add_cluster_blocklets(hashes.data(), kCount, c, false, &added)), 0u);
    } else {
      for (Blocklet& b : blocklets) {
        zn_parsed_blocklet hinted = *b.hash();
        hinted.cluster = c;
        u64 one = 0;
        ASSERT_EQ(code_of(s->add_hashes(&hinted, 1, &one)), 0u);
        added += one;
      }
    }
    EXPECT_EQ(added, kCount);
    EXPECT_EQ(code_of(s->finish(tag_of(named ? 61 : 60).data())), 0u);
    s->destroy();
    EXPECT_EQ(stat(ZN_STAT_CLUSTER_Q_READ_BODY_TOTAL) - reads, 0) << (named ? "named" : "hinted");
  }
  for (const Blocklet& b : blocklets) EXPECT_EQ(count_of(b, c), 3u);
}

TEST_F(LocalParsedStore, EveryWayOfAddingMakesOneBlobUnderItsTag) {
  Blocklet held = data(3000, 10);
  Blocklet in_cluster = data(2500, 11);
  Blocklet fresh = data(2000, 12);
  Blocklet forced = data(1800, 13);
  Blocklet zero = zeros(4096);
  Blocklet lacking = data(1200, 14);
  const u32 c = stored({&held, &in_cluster});

  zn::parsed_store_port* s = create();
  u64 added = 0;
  std::vector<zn_parsed_blocklet> by_hash = {*held.hash(), *zero.ptr(), *lacking.hash()};
  by_hash[0].cluster = c;
  ASSERT_EQ(code_of(s->add_hashes(by_hash.data(), by_hash.size(), &added)), 0u);
  EXPECT_EQ(added, 2u);  // the third is not held: its data is needed
  ASSERT_EQ(code_of(s->add_cluster_blocklets(in_cluster.hash(), 1, c, false, &added)), 0u);
  EXPECT_EQ(added, 1u);
  ASSERT_EQ(code_of(s->add_blocklet_matched(*fresh.ptr(), true)), 0u);
  ASSERT_EQ(code_of(s->add_blocklet(*forced.ptr())), 0u);
  const u64 length = 3000 + 4096 + 2500 + 2000 + 1800;
  EXPECT_EQ(s->get_offset(), length);
  EXPECT_EQ(s->get_length(), length);
  EXPECT_EQ(s->get_blocklet_count(), 5u);

  // The BLOB map: a byte inside the third blocklet, a byte past the end.
  u64 number = 0;
  u64 start = 0;
  EXPECT_TRUE(s->lookup(3000 + 4096 + 100, &number, &start));
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(start, 3000u + 4096u);
  EXPECT_FALSE(s->lookup(length, &number, &start));
  bool found = false;
  bool more = false;
  zn_parsed_blocklet out;
  ASSERT_EQ(code_of(s->find_blocklet(3000, 4096, &found, &more, &out)), 0u);
  EXPECT_TRUE(found);
  EXPECT_NE(out.flags & ZN_BLOCKLET_PATTERN, 0u);
  EXPECT_EQ(out.cluster, 0u);
  EXPECT_EQ(code_of(s->find_blocklet(100, 2900, &found, &more, &out)), ZN_ERROR_INVALID_ARGUMENT);

  zn::parsed_store_summary summary{};
  ASSERT_EQ(code_of(s->get_summary(&summary)), 0u);
  EXPECT_EQ(summary.b, 5u);
  EXPECT_EQ(summary.n, 2u);
  EXPECT_EQ(summary.p, 1u);

  // HashOfHashes: the digest of the blocklet hashes in offset order.
  Bytes hashes;
  for (Blocklet* b : {&held, &zero, &in_cluster, &fresh, &forced})
    hashes.insert(hashes.end(), b->parsed.hash.bytes, b->parsed.hash.bytes + b->parsed.hash.width);
  const Bytes expected = digest(hashes);
  Bytes tag(zn_zarnel_get_tag_width(pool_));
  ASSERT_EQ(code_of(s->get_tag(tag.data())), 0u);
  EXPECT_EQ(tag, Bytes(expected.begin(), expected.begin() + tag.size()));
  ASSERT_EQ(code_of(s->finish(tag.data())), 0u);
  EXPECT_TRUE(s->is_done());
  EXPECT_EQ(code_of(s->cancel()), ZN_ERROR_CALL_ORDER);
  zn_operation_statistics statistics;
  zn_operation_statistics_initialise(&statistics);
  ASSERT_EQ(code_of(s->operation_statistics(&statistics)), 0u);
  EXPECT_EQ(statistics.input, length);
  s->destroy();

  EXPECT_EQ(count_of(held, c), 2u);
  EXPECT_EQ(count_of(in_cluster, c), 2u);
  u32 references = 0;
  u32 flags = 0;
  ASSERT_EQ(stored_blob(tag, &references, &flags), 0u);
  EXPECT_EQ(references, 1u);

  // The session adds references to it, the keep flag or not.
  for (const bool keep : {false, true}) {
    zn_operation_statistics added_input;
    zn_operation_statistics_initialise(&added_input);
    ASSERT_EQ(
        code_of(port()->increment_reference_count(tag.data(), 2, false, false, keep, &added_input)),
        0u);
    EXPECT_EQ(added_input.input, 2 * length);
  }
  ASSERT_EQ(stored_blob(tag, &references, &flags), 0u);
  EXPECT_EQ(references, 5u);
}

TEST_F(LocalParsedStore, ByteTagHashesTheBytesGivenOrReadBack) {
  set(ZN_SETTING_BLOBTag, 0);
  Blocklet a = data(3000, 21);
  Blocklet zero = zeros(2048);
  Blocklet b = data(1000, 22);
  zn::parsed_store_port* s = create();
  ASSERT_EQ(code_of(s->add_blocklet_matched(*a.ptr(), true)), 0u);
  ASSERT_EQ(code_of(s->add_blocklet_matched(*zero.ptr(), true)), 0u);
  ASSERT_EQ(code_of(s->add_blocklet(*b.ptr())), 0u);
  Bytes bytes = a.data;
  bytes.insert(bytes.end(), zero.data.begin(), zero.data.end());
  bytes.insert(bytes.end(), b.data.begin(), b.data.end());
  const Bytes expected = digest(bytes);
  Bytes tag(zn_zarnel_get_tag_width(pool_));
  ASSERT_EQ(code_of(s->get_tag(tag.data())), 0u);
  EXPECT_EQ(tag, Bytes(expected.begin(), expected.begin() + tag.size()));
  s->destroy();

  // A blocklet stored by hash brings no bytes: they are read back from
  // the pool, the ones after it too, and hashed in offset order.
  const u32 c = stored({&a});
  (void)c;
  s = create();
  u64 added = 0;
  ASSERT_EQ(code_of(s->add_hashes(a.hash(), 1, &added)), 0u);
  ASSERT_EQ(added, 1u);
  ASSERT_EQ(code_of(s->add_blocklet_matched(*zero.ptr(), true)), 0u);
  ASSERT_EQ(code_of(s->add_blocklet(*b.ptr())), 0u);
  tag.assign(tag.size(), 0);
  ASSERT_EQ(code_of(s->get_tag(tag.data())), 0u);
  EXPECT_EQ(tag, Bytes(expected.begin(), expected.begin() + tag.size()));
  s->destroy();

  // A range no blocklet covers has no bytes to read: no tag rather than a
  // wrong one.
  s = create();
  ASSERT_EQ(code_of(s->add_hashes(a.hash(), 1, &added)), 0u);
  ASSERT_EQ(code_of(s->set_offset(a.data.size() + 100)), 0u);
  ASSERT_EQ(code_of(s->add_blocklet(*b.ptr())), 0u);
  EXPECT_EQ(code_of(s->get_tag(tag.data())), ZN_ERROR_NOT_SUPPORTED);
  s->destroy();
}

TEST_F(LocalParsedStore, MissingClusterBlockletIsCode6AndTheStoreGoesOn) {
  Blocklet a = data(2000, 31);
  Blocklet gone = data(2000, 32);
  const u32 c = stored({&a});
  zn::parsed_store_port* s = create();
  u64 added = 0;
  std::vector<zn_parsed_blocklet> list = {*a.hash(), *gone.hash()};
  const u64 es = s->add_cluster_blocklets(list.data(), list.size(), c, false, &added);
  EXPECT_NE(text_kept(es).find("BLOB or blocklet data is missing or corrupt."), std::string::npos);
  EXPECT_EQ(code_of(es), ZN_ERROR_CORRUPTION);
  EXPECT_EQ(added, 1u);
  EXPECT_FALSE(s->is_done());
  ASSERT_EQ(code_of(s->add_cluster_blocklets(&list[1], 1, c, true, &added)), 0u);
  EXPECT_NE(s->get_blob_flags() & ZN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
  s->destroy();  // cancels: every reference it added is taken back
  EXPECT_EQ(deletion_.calls().size(), 1u);
}

// ------------------------------------------------------------ stitch

// A source of two blocklets stored through a port; its tag.
class LocalParsedStitch : public LocalParsedStore {
 protected:
  Bytes store_source(Blocklet& a, Blocklet& b) {
    zn::parsed_store_port* s = create();
    EXPECT_EQ(code_of(s->add_blocklet_matched(*a.ptr(), true)), 0u);
    EXPECT_EQ(code_of(s->add_blocklet_matched(*b.ptr(), true)), 0u);
    Bytes tag(zn_zarnel_get_tag_width(pool_), 0);
    EXPECT_EQ(code_of(s->get_tag(tag.data())), 0u);
    EXPECT_EQ(code_of(s->finish(tag.data())), 0u);
    s->destroy();
    return tag;
  }

  // The stored bytes of BLOB `tag`, in list order.
  Bytes bytes_of(const Bytes& tag) {
    zn_retrieve_parsed* r = nullptr;
    EXPECT_EQ(code_of(zn_retrieve_parsed_open(session_, tag.data(), tag.size(), ~hx_compress_set{0},
                                              true, &r, nullptr)),
              0u);
    Bytes out;
    if (r == nullptr) return out;
    array_t* parsed = array_create(sizeof(zn_parsed_blocklet));
    Bytes buffer(65536);
    EXPECT_EQ(code_of(zn_retrieve_parsed_get_blocklets(r, 64, parsed, nullptr)), 0u);
    u64 count = 0;
    EXPECT_EQ(
        code_of(zn_retrieve_parsed_read(r, buffer.data(), buffer.size(), parsed, &count, nullptr)),
        0u);
    for (u64 i = 0; i < count; i++) {
      const auto* p = static_cast<const zn_parsed_blocklet*>(array_get_element(parsed, i));
      out.insert(out.end(), p->data, p->data + p->length);
    }
    array_destroy(parsed);
    zn_retrieve_parsed_destroy(r);
    return out;
  }
};

TEST_F(LocalParsedStitch, StitchAppendsTheRangeAtOnceAndMovesTheOffset) {
  Blocklet a = data(3000, 41);
  Blocklet b = data(3000, 42);
  Blocklet c = data(2000, 43);
  const Bytes source = store_source(a, b);

  zn::parsed_store_port* s = create();
  ASSERT_EQ(code_of(s->add_blocklet_matched(*c.ptr(), true)), 0u);
  u64 stitched = 0;
  bool corrupt = true;
  ASSERT_EQ(code_of(s->stitch(source.data(), 1000, 4000, false, &stitched, &corrupt)), 0u);
  EXPECT_EQ(stitched, 4000u);
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(s->get_offset(), 6000u);  // the peer's next blocklet lands after it
  ASSERT_EQ(code_of(s->stitch(source.data(), 3000, 0, false, &stitched, &corrupt)), 0u);
  EXPECT_EQ(stitched, 3000u);  // the rest of the source, by reference
  Bytes tag(zn_zarnel_get_tag_width(pool_), 0);
  ASSERT_EQ(code_of(s->get_tag(tag.data())), 0u);
  ASSERT_EQ(code_of(s->finish(tag.data())), 0u);
  s->destroy();
  EXPECT_EQ(stat(zn_statistics_stitch_count_id(2)), 1);  // one BLOB of two segments

  Bytes expected = c.data;
  expected.insert(expected.end(), a.data.begin() + 1000, a.data.end());
  expected.insert(expected.end(), b.data.begin(), b.data.begin() + 2000);
  expected.insert(expected.end(), b.data.begin(), b.data.end());
  EXPECT_EQ(bytes_of(tag), expected);
}

TEST_F(LocalParsedStitch, FailedStitchLeavesOnlyCancel) {
  Blocklet a = data(3000, 44);
  Blocklet b = data(3000, 45);
  const Bytes source = store_source(a, b);
  struct Case {
    const char* name;
    Bytes tag;
    u64 offset;
    u32 code;
  };
  const Case cases[] = {
      {"unknown source", tag_of(0xEE), 0, ZN_ERROR_BLOB_NOT_FOUND},
      {"outside the source", source, 6000, ZN_ERROR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zn::parsed_store_port* s = create();
    u64 stitched = 0;
    bool corrupt = false;
    EXPECT_EQ(code_of(s->stitch(c.tag.data(), c.offset, 10, false, &stitched, &corrupt)), c.code);
    EXPECT_EQ(code_of(s->add_blocklet_matched(*a.ptr(), true)), ZN_ERROR_CALL_ORDER);
    EXPECT_EQ(code_of(s->cancel()), 0u);
    EXPECT_TRUE(s->is_done());
    s->destroy();
  }
}

// ------------------------------------------------------------ index sampling

// A pool whose index samples one hash in four (BlockletIndexFrequency 4).
class LocalParsedStoreSampled : public LocalParsedStore {
 protected:
  void configure(zn_settings* s) override {
    LocalParsedStore::configure(s);
    zn_settings_set_integer(s, ZN_SETTING_BlockletIndexFrequency, 4);
  }
};

// New blocklets whose hash the index does not sample are stored without an
// index entry; the sampled ones each get theirs, and every one stores.
TEST_F(LocalParsedStoreSampled, AHashTheIndexDoesNotSampleGetsNoEntry) {
  zn_index* index = pool_->index;
  ASSERT_NE(index, nullptr);
  zn::parsed_store_port* s = create();
  ASSERT_NE(s, nullptr);
  const u64 before = zn_index_get_entry_count(index);
  u64 sampled = 0;
  const u32 kBlocklets = 24;
  for (u32 i = 0; i < kBlocklets; i++) {
    Blocklet b = data(700, 300 + i);
    const zn_parsed_blocklet* parsed = b.ptr();
    if (!zn_index_skips_hash(index, parsed->hash.bytes)) sampled++;
    ASSERT_EQ(code_of(s->add_blocklet_matched(*parsed, true)), 0u);
  }
  ASSERT_GT(sampled, 0u);
  ASSERT_LT(sampled, u64{kBlocklets});  // both kinds met (seeded: fixed)
  EXPECT_EQ(s->get_blocklet_count(), u64{kBlocklets});
  EXPECT_EQ(zn_index_get_entry_count(index) - before, sampled);
  s->destroy();
}

}  // namespace zn_local_parsed_store_test
}  // namespace
