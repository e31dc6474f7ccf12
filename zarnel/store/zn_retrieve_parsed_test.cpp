// Reading a stored BLOB blocklet by blocklet, over the rig's local store
// with its own fake cluster store (LZJB bodies): BLOBs are built here from
// blocklets added to the fake clusters, then described (hash cursor) and
// fetched (data cursor) through a local session handle. What is pinned:
// descriptions with and without full hashes in the list, how a read's limit
// cuts the fetch, stored forms under a compression set other than all ones,
// selected reads, issued reads, and the failures: a BLOB not stored, an
// analysis pool, a blocklet its cluster does not hold (the BLOB marked
// corrupt on disk, the object then refusing all but destroy).
#include "zarnel/store/zn_retrieve_parsed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compressible_bitmap.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"

namespace {
namespace zn_retrieve_parsed_test {

using zn_cluster_store_testing::Bytes;
using zn_cluster_store_testing::StoredBlocklet;

constexpr hx_compress_set kPlain = ~hx_compress_set{0};

using zn_local_stream_testing::code_of;
using zn_local_stream_testing::text_of;

// One blocklet of a BLOB being built: data stored in a cluster (cluster
// from 1), or a pattern (cluster 0) of `length` bytes.
struct Piece {
  u32 cluster;
  Bytes data;  // data blocklets
  u32 pattern;
  u64 length;    // pattern blocklets
  u8 flags = 0;  // ZN_BLOB_BLOCKLET_FLAG_METADATA or _HOLE_FILLER
};

Piece data_piece(u32 cluster, u64 length, u32 seed) {
  return {cluster, zn_cluster_testing::text_data(length, seed), 0, 0};
}
Piece pattern_piece(u32 pattern, u64 length) { return {0, {}, pattern, length}; }

// The rig's local store with fake clusters (LZJB), one session on it.
class RetrieveParsed : public ::testing::Test, protected zn_local_stream_testing::StreamRig {
 protected:
  void SetUp() override { open(false, 0); }
  void TearDown() override { close(); }

  void open(bool full_hash, i64 pool_type) {
    zn_session_testing::start_halvex();
    ASSERT_TRUE(zn_local_stream_testing::make_root("zn_retrieve_parsed_XXXXXX", &root_));
    zn_store_testing::LocalEngineOptions options;
    options.fake_clusters = true;
    options.configure = [full_hash, pool_type](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, COMPRESS_LZ_JB);
      zn_settings_set_integer(s, ZN_SETTING_BLOBStoresFullHash, full_hash ? 1 : 0);
      zn_settings_set_integer(s, ZN_SETTING_PoolType_, pool_type);
    };
    // Only the engine and the session: BLOBs are built here by hand.
    ASSERT_EQ(code_of(open_rig(root_, options, false)), 0u);
  }

  void close() {
    EXPECT_EQ(code_of(close_rig()), 0u);
    std::filesystem::remove_all(root_);
  }

  void reopen(bool full_hash, i64 pool_type = 0) {
    close();
    open(full_hash, pool_type);
  }

  zn_cluster_store_testing::FakeClusterStore& clusters() { return *engine_->opened_clusters(); }

  // Stores the pieces as BLOB `tag` (full hashes when the pool keeps them),
  // adding each data piece to its cluster (made on first use). A piece
  // with `lie` set is listed with a hash its cluster does not hold.
  void store(u8 tag, const std::vector<Piece>& pieces, u64 lie = ~u64{0}) {
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(engine_->opened_pool());
    zn_blob* blob = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_new_blob(tree, nullptr, 0, false, &blob)), 0u);
    u64 offset = 0;
    for (u64 i = 0; i < pieces.size(); i++) {
      const Piece& p = pieces[i];
      Bytes hash;
      u64 length = p.length;
      if (p.cluster != 0) {
        while (clusters().cluster_count() < p.cluster) clusters().add_cluster();
        const bool meta = p.flags & ZN_BLOB_BLOCKLET_FLAG_METADATA;
        const StoredBlocklet b =
            clusters().add_blocklet(p.cluster, p.data, meta ? u32{ZN_BLOCKLET_FLAG_META_DATA} : 0u);
        stored_.push_back(b);
        hash = b.hash;
        length = p.data.size();
        if (i == lie) hash[0] ^= 0xFF;
      } else {
        hash = clusters().hash_of(Bytes(length, static_cast<u8>(p.pattern)));
      }
      const bool meta = p.flags & ZN_BLOB_BLOCKLET_FLAG_METADATA;
      if (meta) zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_FILTERED, true);
      const u8 flags =
          static_cast<u8>(p.flags | (p.cluster == 0 ? ZN_BLOB_BLOCKLET_FLAG_PATTERN : 0));
      ASSERT_EQ(code_of(zn_blob_add_blocklet(blob, offset, p.cluster, p.pattern, hash.data(),
                                             hash.size(), static_cast<u32>(length),
                                             meta ? 0 : static_cast<u32>(length), flags, nullptr)),
                0u);
      if (!meta) offset += length;
    }
    zn_blob_set_tag(blob, tag_bytes(tag).data());
    zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
    ASSERT_EQ(
        code_of(zn_blob_tree_insert_blob(tree, nullptr, false, blob, ZN_BLOB_LOCK_WRITE, nullptr)),
        0u);
    zn_blob_destroy(blob);
  }

  Bytes tag_bytes(u8 tag) const {
    Bytes t(width_, 0);
    t[0] = 0x7C;
    t[1] = tag;
    return t;
  }

  u64 open_parsed(u8 tag, zn_retrieve_parsed** out, hx_compress_set set = kPlain,
                  bool report_patterns = true) {
    const Bytes t = tag_bytes(tag);
    return zn_retrieve_parsed_open(session_, t.data(), t.size(), set, report_patterns, out,
                                   nullptr);
  }

  // Whether the stored header of BLOB `tag` carries "Possibly Corrupt".
  bool marked_corrupt(u8 tag) {
    zn_blob* blob = nullptr;
    zn_zarnel* pool = nullptr;
    const Bytes t = tag_bytes(tag);
    EXPECT_EQ(code_of(zn_session_handle_find_local_blob(session_, t.data(), ZN_BLOB_LOCK_READ,
                                                        nullptr, &blob, &pool)),
              0u);
    if (blob == nullptr) return false;
    const bool corrupt = zn_blob_test_flag(blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT);
    zn_blob_unlock(blob);
    zn_blob_destroy(blob);
    return corrupt;
  }

  std::string root_;
  std::vector<StoredBlocklet> stored_;  // data pieces, in the order stored
};

// A parsed-blocklet array that frees itself.
struct Parsed {
  Parsed() : a(array_create(sizeof(zn_parsed_blocklet))) {}
  ~Parsed() { array_destroy(a); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  u64 size() const { return array_get_length(a); }
  zn_parsed_blocklet& operator[](u64 i) const {
    return *static_cast<zn_parsed_blocklet*>(array_get_element(a, i));
  }
  array_t* a;
};

// The object of a test, destroyed at the end of the scope.
struct Reader {
  ~Reader() { zn_retrieve_parsed_destroy(r); }
  zn_retrieve_parsed* r = nullptr;
};

// Described then read: with full hashes in the list (patterns described
// as such) and without (every hash from the cluster's table, a run of one
// cluster checked out once). Asking past the end gives what remains, then
// nothing.
TEST_F(RetrieveParsed, DescribeAndReadBackWithAndWithoutFullHashes) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full hashes" : "partial hashes");
    reopen(full);
    stored_.clear();
    std::vector<Piece> pieces = {data_piece(1, 3000, 1), data_piece(1, 1500, 2),
                                 data_piece(2, 2500, 3)};
    if (full) {
      // A run of meta-data, a hole's zeros, then a pattern.
      pieces.push_back(
          {2, zn_cluster_testing::text_data(900, 4), 0, 0, ZN_BLOB_BLOCKLET_FLAG_METADATA});
      pieces.push_back({2, Bytes(1024, 0), 0, 0, ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER});
      pieces.push_back(pattern_piece(0x41414141, 700));
    }
    store(1, pieces);
    Reader rd;
    ASSERT_EQ(code_of(open_parsed(1, &rd.r)), 0u);
    ASSERT_EQ(zn_retrieve_parsed_get_blocklet_count(rd.r), pieces.size());
    EXPECT_EQ(zn_retrieve_parsed_test_blob_flag(rd.r, ZN_BLOB_FLAG_FULL_HASH), full);

    const u64 check_outs = clusters().counts().check_outs;
    Parsed parsed;
    ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 100, parsed.a, nullptr)), 0u);
    ASSERT_EQ(parsed.size(), pieces.size());
    EXPECT_EQ(zn_retrieve_parsed_get_hash_position(rd.r), pieces.size());
    EXPECT_EQ(clusters().counts().check_outs - check_outs, full ? 0u : 2u);
    for (u64 i = 0; i < stored_.size(); i++) {
      EXPECT_EQ(Bytes(parsed[i].hash.bytes, parsed[i].hash.bytes + parsed[i].hash.width),
                stored_[i].hash);
      EXPECT_EQ(parsed[i].length, stored_[i].data.size());
      EXPECT_EQ(parsed[i].cluster, stored_[i].cluster);
    }
    for (u64 i = 0; i < 3; i++) {
      EXPECT_EQ(parsed[i].flags, 0u);
      EXPECT_EQ(parsed[i].input_length, parsed[i].length);
      EXPECT_EQ(parsed[i].unfiltered_length, parsed[i].length);
    }
    if (full) {
      EXPECT_EQ(parsed[3].flags, u32{ZN_BLOCKLET_META_DATA});
      EXPECT_EQ(parsed[3].input_length, 0u);
      EXPECT_EQ(parsed[3].unfiltered_length, 0u);
      EXPECT_EQ(parsed[4].flags, ZN_RETRIEVE_PARSED_HOLE_FILLER);
      EXPECT_EQ(parsed[5].flags, u32{ZN_BLOCKLET_PATTERN});
      EXPECT_EQ(parsed[5].pattern, 0x41414141u);
    }
    ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 5, parsed.a, nullptr)), 0u);
    EXPECT_EQ(parsed.size(), 0u) << "at the end: an empty array";
    if (full) {
      u64 first = 0, run = 0;
      ASSERT_EQ(code_of(zn_retrieve_parsed_find_meta_data(rd.r, nullptr, 4, &first, &run)), 0u);
      EXPECT_EQ(first, 3u);
      EXPECT_EQ(run, 1u) << "the hole filler's meta-data run";
    }
    ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 5, parsed.a, nullptr)), 0u);

    zn_retrieve_parsed_set_hash_position(rd.r, 0);
    ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 100, parsed.a, nullptr)), 0u);
    u64 all = 0;  // meta-data included, which the BLOB's length leaves out
    for (u64 i = 0; i < parsed.size(); i++) all += parsed[i].length;
    Bytes buffer(all, 0xEE);
    u64 count = 0;
    ASSERT_EQ(code_of(zn_retrieve_parsed_read(rd.r, buffer.data(), buffer.size(), parsed.a, &count,
                                              nullptr)),
              0u);
    EXPECT_EQ(count, pieces.size());
    EXPECT_FALSE(zn_retrieve_parsed_has_more(rd.r));
    Bytes expected;
    for (const Piece& p : pieces) {
      const Bytes part = p.cluster != 0 ? p.data : Bytes(p.length, static_cast<u8>(p.pattern));
      expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(parsed[1].data, buffer.data() + 3000) << "each destination written back";
  }
}

// The limit cuts a read before the first blocklet that would pass it.
TEST_F(RetrieveParsed, TheLimitCutsTheRead) {
  store(1, {data_piece(1, 100, 1), data_piece(1, 200, 2), data_piece(1, 50, 3)});
  struct Case {
    u64 limit;
    u64 fetched;
  };
  const Case cases[] = {{99, 0}, {100, 1}, {299, 1}, {320, 2}, {350, 3}, {1 << 20, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Reader rd;
    ASSERT_EQ(code_of(open_parsed(1, &rd.r)), 0u);
    Parsed parsed;
    ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 3, parsed.a, nullptr)), 0u);
    Bytes buffer(c.limit < 4096 ? c.limit : 4096, 0xEE);
    u64 count = 99;
    ASSERT_EQ(
        code_of(zn_retrieve_parsed_read(rd.r, buffer.data(), c.limit, parsed.a, &count, nullptr)),
        0u);
    EXPECT_EQ(count, c.fetched);
    EXPECT_EQ(zn_retrieve_parsed_get_data_position(rd.r), c.fetched);
  }
}

// Under a compression set without the pool's coder the stored forms come
// back:
// compressed blocklets flagged so with their compressed length, the
// incompressible one flagged incompressible. A second read of the same
// descriptions then counts compressed lengths against the limit: all three
// fit in less than their raw sum.
TEST_F(RetrieveParsed, StoredFormsUnderACompressionSet) {
  const Bytes noise = zn_cluster_testing::random_data(2000, 9);
  store(1, {data_piece(1, 3000, 1), {1, noise, 0, 0}, data_piece(1, 2500, 2)});
  Reader rd;
  ASSERT_EQ(code_of(open_parsed(1, &rd.r, hx_compress_set_remove_id(kPlain, COMPRESS_LZ_JB))), 0u);
  Parsed parsed;
  ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 3, parsed.a, nullptr)), 0u);
  Bytes buffer(7500, 0);
  u64 count = 0;
  ASSERT_EQ(code_of(zn_retrieve_parsed_read(rd.r, buffer.data(), buffer.size(), parsed.a, &count,
                                            nullptr)),
            0u);
  ASSERT_EQ(count, 3u);
  u64 compressed_sum = 0;
  for (u64 i : {0, 2}) {
    EXPECT_EQ(parsed[i].flags & ZN_BLOCKLET_COMPRESSED, u32{ZN_BLOCKLET_COMPRESSED});
    EXPECT_GT(parsed[i].compressed_length, 0u);
    EXPECT_LT(parsed[i].compressed_length, parsed[i].length);
    bool equal = false;
    ASSERT_EQ(code_of(zn_parsed_blocklet_decompress(&parsed[i], stored_[i].data.data(), &equal)),
              0u);
    EXPECT_TRUE(equal) << i;
    compressed_sum += parsed[i].compressed_length;
  }
  EXPECT_EQ(parsed[1].flags, u32{ZN_BLOCKLET_INCOMPRESSIBLE});
  EXPECT_EQ(Bytes(parsed[1].data, parsed[1].data + noise.size()), noise);

  zn_retrieve_parsed_set_data_position(rd.r, 0);
  const u64 limit = compressed_sum + noise.size();
  ASSERT_LT(limit, 7500u);
  ASSERT_EQ(code_of(zn_retrieve_parsed_read(rd.r, buffer.data(), limit, parsed.a, &count, nullptr)),
            0u);
  EXPECT_EQ(count, 3u);
}

// With report patterns off a pattern is described as plain data of its
// length, pattern 0; its read still gives the pattern's bytes, taken from
// the BLOB's list, not zeros.
TEST_F(RetrieveParsed, APatternDescribedWithoutItsPatternStillReadsBack) {
  reopen(true);
  store(1, {pattern_piece(0x5A5A5A5A, 600), data_piece(1, 400, 1)});
  Reader rd;
  ASSERT_EQ(code_of(open_parsed(1, &rd.r, kPlain, false)), 0u);
  Parsed parsed;
  ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 2, parsed.a, nullptr)), 0u);
  EXPECT_EQ(parsed[0].flags, 0u);
  EXPECT_EQ(parsed[0].pattern, 0u);
  Bytes buffer(1000, 0xEE);
  u64 count = 0;
  ASSERT_EQ(code_of(zn_retrieve_parsed_read(rd.r, buffer.data(), buffer.size(), parsed.a, &count,
                                            nullptr)),
            0u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 600), Bytes(600, 0x5A));
  EXPECT_EQ(Bytes(buffer.begin() + 600, buffer.end()), stored_[0].data);
}

// Selected reads fetch only the chosen blocklets, packed from the base,
// each looked up by full hash first; the data position moves past all of
// them. An issued read moves nothing until waited for.
TEST_F(RetrieveParsed, SelectedAndIssuedReads) {
  reopen(true);
  store(1, {data_piece(1, 300, 1), data_piece(2, 400, 2), data_piece(1, 500, 3)});
  Reader rd;
  ASSERT_EQ(code_of(open_parsed(1, &rd.r)), 0u);
  Parsed parsed;
  ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 3, parsed.a, nullptr)), 0u);
  bitmap* mask = bitmap_create(3);
  bitmap_set_bit(mask, 0);
  bitmap_set_bit(mask, 2);
  Bytes buffer(800, 0xEE);
  ASSERT_EQ(code_of(zn_retrieve_parsed_read_selected(rd.r, buffer.data(), buffer.size(), parsed.a,
                                                     3, mask, nullptr)),
            0u);
  bitmap_destroy(mask);
  EXPECT_EQ(zn_retrieve_parsed_get_data_position(rd.r), 3u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 300), stored_[0].data);
  EXPECT_EQ(Bytes(buffer.begin() + 300, buffer.end()), stored_[2].data);

  zn_retrieve_parsed_set_data_position(rd.r, 0);
  Bytes all(1200, 0xEE);
  zn_retrieve_parsed_ticket ticket{};
  ASSERT_EQ(
      code_of(zn_retrieve_parsed_issue(rd.r, all.data(), all.size(), parsed.a, kPlain,
                                       array_create(sizeof(zn_retrieve_job)), &ticket, nullptr)),
      0u);
  EXPECT_NE(ticket.job_number, 0u);
  EXPECT_EQ(zn_retrieve_parsed_get_data_position(rd.r), 0u);
  u64 count = 0;
  ASSERT_EQ(code_of(zn_retrieve_parsed_wait(rd.r, &ticket, nullptr, &count)), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(ticket.jobs, nullptr);
  EXPECT_EQ(Bytes(all.begin() + 300, all.begin() + 700), stored_[1].data);

  // Nothing fits: an empty ticket.
  ASSERT_EQ(
      code_of(zn_retrieve_parsed_issue(rd.r, all.data(), 10, parsed.a, kPlain,
                                       array_create(sizeof(zn_retrieve_job)), &ticket, nullptr)),
      0u);
  EXPECT_EQ(ticket.job_number, 0u);
  EXPECT_EQ(ticket.jobs, nullptr);
}

// A blocklet damaged in its cluster but kept elsewhere is repaired by the
// fetch: the read succeeds with the right bytes and the BLOB stays clean.
TEST_F(RetrieveParsed, ARepairableBlockletReadsBackAndMarksNothing) {
  store(1, {data_piece(1, 3000, 1), data_piece(1, 2000, 2)});
  clusters().corrupt_bytes(stored_[1].cluster, stored_[1].index);
  Reader rd;
  ASSERT_EQ(code_of(open_parsed(1, &rd.r)), 0u);
  Parsed parsed;
  ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 2, parsed.a, nullptr)), 0u);
  Bytes buffer(5000, 0);
  u64 count = 0;
  ASSERT_EQ(code_of(zn_retrieve_parsed_read(rd.r, buffer.data(), buffer.size(), parsed.a, &count,
                                            nullptr)),
            0u);
  EXPECT_EQ(Bytes(buffer.begin() + 3000, buffer.end()), stored_[1].data);
  EXPECT_GE(clusters().counts().blocklets_repaired, 1u);
  EXPECT_FALSE(marked_corrupt(1));
}

// A blocklet that no copy holds, met by each of the three paths that look
// for it: code 6 naming the blocklet, "Error retrieving BLOB <tag>.", the
// BLOB marked corrupt on disk, and the object accepting only destroy.
TEST_F(RetrieveParsed, AMissingBlockletIsCorruptionAndEndsTheObject) {
  struct Case {
    const char* name;
    bool full_hash;
    const char* text;  // part of the error's text
  };
  const Case cases[] = {
      {"describe", false, "does not contain blocklet with partial hash"},
      {"read", true, "does not contain blocklet with partial hash"},
      {"read selected", true, "does not contain blocklet: '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen(c.full_hash);
    stored_.clear();
    store(1, {data_piece(1, 1000, 1), data_piece(1, 1200, 2)}, /*lie=*/1);
    Reader rd;
    ASSERT_EQ(code_of(open_parsed(1, &rd.r)), 0u);
    Parsed parsed;
    u64 es = zn_retrieve_parsed_get_blocklets(rd.r, 2, parsed.a, nullptr);
    if (std::string(c.name) != "describe") {
      ASSERT_EQ(code_of(es), 0u);
      Bytes buffer(2200, 0);
      u64 count = 0;
      es = std::string(c.name) == "read"
               ? zn_retrieve_parsed_read(rd.r, buffer.data(), buffer.size(), parsed.a, &count,
                                         nullptr)
               : zn_retrieve_parsed_read_selected(rd.r, buffer.data(), buffer.size(), parsed.a, 2,
                                                  nullptr, nullptr);
      EXPECT_EQ(count, 0u);
    }
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
    char hex[ZN_BLOB_TAG_HEX_SIZE];
    zn_blob_tag_bytes_to_hex(tag_bytes(1).data(), width_, hex);
    const std::string text = text_of(es);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Error retrieving BLOB ") + hex + "."), std::string::npos)
        << text;
    EXPECT_TRUE(marked_corrupt(1));
    EXPECT_EQ(hx::assertion_message([&] { zn_retrieve_parsed_get_blocklet_count(rd.r); }),
              "Attempt to continue on error.");
  }
}

// Without full hashes in the list a pattern cannot be described: its
// hash is in no cluster. That is a limit, not damage: code 7, the BLOB
// left unmarked; the blocklets before it are still described.
TEST_F(RetrieveParsed, APatternNeedsFullHashesToBeDescribed) {
  store(1, {data_piece(1, 500, 1), pattern_piece(0x01010101, 300)});
  Reader rd;
  ASSERT_EQ(code_of(open_parsed(1, &rd.r)), 0u);
  Parsed parsed;
  ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 1, parsed.a, nullptr)), 0u);
  const u64 es = zn_retrieve_parsed_get_blocklets(rd.r, 1, parsed.a, nullptr);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_NE(text_of(es).find("Pattern blocklets require the full hash."), std::string::npos);
  EXPECT_FALSE(marked_corrupt(1));
}

// A caller's misuse asserts before anything is read or moved.
TEST_F(RetrieveParsed, MisuseAsserts) {
  store(1, {data_piece(1, 100, 1), data_piece(1, 200, 2)});
  Reader rd;
  ASSERT_EQ(code_of(open_parsed(1, &rd.r)), 0u);
  Parsed parsed;
  ASSERT_EQ(code_of(zn_retrieve_parsed_get_blocklets(rd.r, 2, parsed.a, nullptr)), 0u);
  Bytes buffer(300);
  u64 count = 0;
  array_t* wrong = array_create(8);
  bitmap* one_bit = bitmap_create(1);
  Parsed swapped;
  array_append(swapped.a, &parsed[1]);
  array_append(swapped.a, &parsed[0]);
  Parsed three;
  for (u64 i : {0, 1, 0}) array_append(three.a, &parsed[i]);
  zn_retrieve_parsed_ticket empty{};
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"Array is wrong type.",
       [&] { (void)zn_retrieve_parsed_get_blocklets(rd.r, 1, wrong, nullptr); }},
      {"Not enough blocklets in BLOB.",
       [&] { (void)zn_retrieve_parsed_read(rd.r, buffer.data(), 300, three.a, &count, nullptr); }},
      {"Bitmap mask is wrong length.",
       [&] {
         (void)zn_retrieve_parsed_read_selected(rd.r, buffer.data(), 300, parsed.a, 2, one_bit,
                                                nullptr);
       }},
      {"Passed parsed blocklet list does not match BLOB list.",
       [&] {
         (void)zn_retrieve_parsed_read_selected(rd.r, buffer.data(), 300, swapped.a, 2, nullptr,
                                                nullptr);
       }},
      {"Invalid job number.",
       [&] { (void)zn_retrieve_parsed_wait(rd.r, &empty, nullptr, &count); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hx::assertion_message(c.call), c.message);
    EXPECT_EQ(zn_retrieve_parsed_get_data_position(rd.r), 0u) << c.message;
  }
  array_destroy(wrong);
  bitmap_destroy(one_bit);
}

// Opening: a BLOB not stored is code 5 and leaves no operation behind (the
// next open starts one); one open object holds the session's operation
// until destroyed, a nested one runs inside its caller's; an analysis pool
// refuses with code 7; a count of opened retrieves is kept.
TEST_F(RetrieveParsed, OpeningAndTheSessionsOperation) {
  store(1, {data_piece(1, 100, 1)});
  zn_retrieve_parsed* r = reinterpret_cast<zn_retrieve_parsed*>(0x10);
  EXPECT_EQ(code_of(open_parsed(2, &r)), ZN_ERROR_BLOB_NOT_FOUND);
  EXPECT_EQ(r, nullptr);

  zn_statistics* statistics = zn_zarnel_get_statistics(engine_->opened_pool());
  const i64 opened = zn_statistics_get(statistics, ZN_STAT_OP_RETRIEVE_BLOB_COUNT);
  Reader outer;
  ASSERT_EQ(code_of(open_parsed(1, &outer.r)), 0u);
  EXPECT_EQ(zn_statistics_get(statistics, ZN_STAT_OP_RETRIEVE_BLOB_COUNT), opened + 1);
  Reader second;
  EXPECT_EQ(code_of(open_parsed(1, &second.r)), 10010u) << "one operation at a time";
  const Bytes t = tag_bytes(1);
  Reader nested;
  ASSERT_EQ(code_of(zn_retrieve_parsed_open_nested(session_, t.data(), t.size(), kPlain, true,
                                                   &nested.r, nullptr)),
            0u);
  zn_retrieve_parsed_destroy(nested.r);
  nested.r = nullptr;
  zn_retrieve_parsed_destroy(outer.r);
  outer.r = nullptr;
  ASSERT_EQ(code_of(open_parsed(1, &second.r)), 0u) << "destroy finished the operation";
  zn_retrieve_parsed_destroy(second.r);
  second.r = nullptr;

  reopen(false, 1);
  const u64 es = open_parsed(1, &r);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
  const std::string text = text_of(es);
  EXPECT_NE(text.find("Retrieve is unsupported on an analysis Zarnel."), std::string::npos) << text;
}

}  // namespace zn_retrieve_parsed_test
}  // namespace
