/*
 * Each test builds a cluster from a small in-memory pool, drives it through the cluster functions
 * and compares the outcome with bytes and figures worked out independently. Blocklets go in
 * through the add helpers and come out through entry_of, element_of and read_back, so one add can
 * be judged by its table entry, its stored bytes and its expanded data. Later tests carry that
 * state further: the header is serialised, verified and loaded again, and the body is padded,
 * detached, copied, quarantined or deliberately damaged. The pool's settings and states shape how
 * a cluster is laid out and judged, so tests set them before creating the cluster or, for the
 * rebuild phase, change them while it lives. Helpers return plain copies, so a later change to the
 * cluster does not alter a value already taken.
 */
#include "zarnel/cluster/zn_cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_compress_header.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_states.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_cluster_test {

using zn_cluster_testing::Bytes;
using zn_cluster_testing::compressed_element;
using zn_cluster_testing::Log;
using zn_cluster_testing::plain_element;
using zn_cluster_testing::Pool;
using zn_cluster_testing::random_data;
using zn_cluster_testing::text_data;

// The entry is copied out by value, so it is a snapshot: call again after an operation that may
// change offsets, flags or counts.
zn_cluster_blocklet_entry entry_of(const zn_cluster* cluster, u32 index) {
  zn_cluster_blocklet_entry e;
  zn_cluster_get_blocklet_entry(cluster, index, &e);
  return e;
}

// Takes offset and serialised length from the entry and copies that span of the body, so the
// result includes the leading 4 bytes (plain length or compressed marker). A placeholder has
// serialised length 0 and would give an empty vector.
Bytes element_of(const zn_cluster* cluster, u32 index) {
  const zn_cluster_blocklet_entry e = entry_of(cluster, index);
  const u8* at = zn_cluster_body_get_data(zn_cluster_get_body(cluster)) + e.offset;
  return Bytes(at, at + e.serialised_length);
}

// Returns what the cluster answers: 1 when the blocklet was taken, 0 when it was refused. The hash
// is computed from the same data, and the data's size is passed for both length arguments because
// the bytes arrive uncompressed.
u32 add(const Pool& pool, zn_cluster* cluster, const Bytes& data, u32 flags = 0,
        u32 references = 1) {
  const Bytes hash = pool.hash(data);
  return zn_cluster_add_blocklet(cluster, pool.statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                 data.data(), static_cast<u32>(data.size()),
                                 static_cast<u32>(data.size()), hash.data(), flags, references,
                                 nullptr);
}

// The buffer holds 8192 bytes, the longest blocklet of the small profile, and is cut to the length
// in the entry afterwards. A non-zero result is an error object owned by the caller: its text goes
// into the failure message first, then it is freed.
Bytes read_back(zn_cluster* cluster, u32 index) {
  Bytes out(8192);
  const u64 es = zn_cluster_get_blocklet_data(cluster, nullptr, nullptr, index, out.data(),
                                              static_cast<u32>(out.size()));
  EXPECT_EQ(es, 0u) << (es != 0 ? es_text(es, ES_LAYOUT_LINE) : "");
  if (es != 0) es_free(es);
  out.resize(entry_of(cluster, index).length);
  return out;
}

// Every case uses its own pool, so the statistics checked at the end start from zero and count a
// single blocklet.
TEST(ZnCluster, ElementsFollowTheLayoutByCompressionAndFlags) {
  struct Case {
    const char* what;
    i64 compression;
    Bytes data;
    u32 flags;
    bool compressed;
    u32 flags_after;
  };
  // The resulting flags tell the cases apart: 0x20 when the compressed form was kept, 0x10000 when
  // LZJB was on but the random bytes were stored plain, and 0x100 passed in and kept when
  // compression is to be skipped. With compression off no flag is added.
  const Case cases[] = {
      {"no compression", COMPRESS_NONE, text_data(3000, 1), 0, false, 0},
      {"text with LZJB", COMPRESS_LZ_JB, text_data(3000, 2), 0, true, 0x20},
      {"random with LZJB", COMPRESS_LZ_JB, random_data(3000, 3), 0, false, 0x10000},
      {"skipped compression", COMPRESS_LZ_JB, text_data(3000, 4), 0x100, false, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool pool(c.compression);
    zn_cluster* cluster = pool.cluster();
    ASSERT_EQ(add(pool, cluster, c.data, c.flags), 1u);
    const zn_cluster_blocklet_entry e = entry_of(cluster, 0);
    EXPECT_EQ(e.flags, c.flags_after);
    EXPECT_EQ(e.offset, 0u);
    const Bytes element = element_of(cluster, 0);
    if (c.compressed) {
      // The marker, then a block whose expansion is the plain element.
      const Bytes expected = compressed_element(c.data);
      EXPECT_EQ(element, expected);
      EXPECT_EQ(e.serialised_length, expected.size());
      // The block expands to the whole plain element, not just the data, so 3000 bytes of data
      // need 3004 here. The marker is not part of the block, hence the + 4 and - 4 on the input.
      Bytes plain(c.data.size() + 4);
      u64 expanded = 0;
      ASSERT_EQ(compress_decompress_this(element.data() + 4, element.size() - 4, plain.data(),
                                         plain.size(), &expanded),
                0u);
      EXPECT_EQ(plain, plain_element(c.data));
    } else {
      EXPECT_EQ(element, plain_element(c.data));
      EXPECT_EQ(e.serialised_length, c.data.size() + 4);
    }
    // With a single blocklet at offset 0 and no padding yet, the body ends exactly where the
    // element does.
    EXPECT_EQ(zn_cluster_get_body_length(cluster), e.serialised_length);
    EXPECT_EQ(read_back(cluster, 0), c.data);
    EXPECT_EQ(pool.stat(ZN_STAT_COMPRESS_BLOCKLETS), c.compressed ? 1 : 0);
    // The figure before compression includes the 4-byte length, so 3000 bytes of data count as
    // 3004 even when the element is stored plain.
    EXPECT_EQ(pool.stat(ZN_STAT_SERIALISED_PRE_DATA_BYTES), static_cast<i64>(c.data.size() + 4));
    EXPECT_EQ(pool.stat(ZN_STAT_SERIALISED_POST_DATA_BYTES), e.serialised_length);
    EXPECT_EQ(pool.stat(ZN_STAT_DATA_BLOCKLETS), 1);
    zn_cluster_destroy(cluster);
  }
}

// Adds `data` as a blocklet that arrived compressed, as the store path
// hands one over: its LZJB block, length and hash.
u32 add_arrived(Pool& pool, zn_cluster* cluster, const Bytes& data) {
  // The marker is skipped because the cluster expects the bare block. The data has to compress:
  // compressed_element returns an empty vector otherwise, and the + 4 and - 4 below need at least
  // the marker to be there. Callers therefore pass text_data.
  const Bytes element = compressed_element(data);
  const Bytes hash = pool.hash(data);
  const u32 length = static_cast<u32>(data.size());
  return zn_cluster_add_compressed_blocklet(cluster, pool.statistics(), element.data() + 4, length,
                                            length, static_cast<u32>(element.size() - 4),
                                            hash.data(), 0x20, 1, nullptr);
}

// Equality with the independently built element shows that the block was stored byte for byte and
// that the cluster put the marker in front of it.
TEST(ZnCluster, ACompressedArrivalIsStoredAsItCame) {
  Pool pool;
  zn_cluster* cluster = pool.cluster();
  const Bytes data = text_data(5000, 9);
  const Bytes element = compressed_element(data);
  ASSERT_EQ(add_arrived(pool, cluster, data), 1u);
  EXPECT_EQ(element_of(cluster, 0), element);
  u64 before = 0, after = 0;
  zn_cluster_get_compression_counters(cluster, &before, &after);
  // Both counters measure whole elements: before is 5000 data bytes plus the 4-byte length, and
  // after is the block plus its 4-byte marker.
  EXPECT_EQ(before, 5004u);
  EXPECT_EQ(after, element.size());
  EXPECT_EQ(read_back(cluster, 0), data);
  zn_cluster_destroy(cluster);
}

// The block the cluster would write is recognised from its 32 header
// bytes: any other form, a header changed in a byte the fields do not
// cover, or a block that does not fill its stated length is refused, so
// the caller compresses as usual.
TEST(ZnCluster, OnlyTheBlockTheClusterWritesIsItsOwn) {
  const Bytes data = text_data(3000, 5);
  const Bytes own = compressed_element(data);
  // An empty result would leave no marker to step over on the next line, so the test stops here if
  // the text did not compress.
  ASSERT_FALSE(own.empty());
  const Bytes block(own.begin() + 4, own.end());
  // The same body behind a header rewritten from `change`.
  auto rewritten = [&](const std::function<void(compress_header*)>& change) {
    compress_header h;
    // The real header is read into h first, so a change touches one field and the others keep the
    // values that belong to this body. The new header is then written over a copy, leaving block
    // intact for the other cases.
    compress_header_init(&h, 0, COMPRESS_UNKNOWN, 1);
    EXPECT_EQ(compress_header_read(&h, block.data(), block.size(), true), 0u);
    change(&h);
    Bytes out = block;
    hx_compress_header_v2plus_write(&h, out.data());
    compress_header_finalise(&h);
    return out;
  };
  // Codes the same plain element with another function or header version, so the form of the block
  // differs while the content stays equal. The extra 64 bytes leave room for the block header.
  auto coded = [&](u32 algorithm, u32 version) {
    const Bytes plain = plain_element(data);
    Bytes out(plain.size() + 64);
    u64 size = 0;
    EXPECT_EQ(compress_compress_this(algorithm, version, plain.data(), plain.size(), out.data(),
                                     out.size(), &size),
              0u);
    out.resize(size);
    return out;
  };
  Bytes reserved = block;
  reserved[24] = 1;  // inside the header's zero run, its CRC made to match
  {
    compress_header h;
    compress_header_init(&h, 0, COMPRESS_UNKNOWN, 1);
    ASSERT_EQ(compress_header_read(&h, block.data(), block.size(), true), 0u);
    // The checksum field at bytes 28 to 31 is cleared before the new CRC is computed, and the CRC
    // is then stored most significant byte first: 0x11223344 would become 11 22 33 44.
    hx_le_put32(reserved.data() + 28, 0);
    const u32 crc = hx_compress_header_v2plus_crc(&h, reserved.data(), 28);
    reserved[28] = static_cast<u8>(crc >> 24);
    reserved[29] = static_cast<u8>(crc >> 16);
    reserved[30] = static_cast<u8>(crc >> 8);
    reserved[31] = static_cast<u8>(crc);
    compress_header_finalise(&h);
  }
  // A header whose own CRC holds: only the comparison refuses it.
  const u64 verified = compress_header_verify(reserved.data(), reserved.size());
  EXPECT_EQ(verified, 0u);
  if (verified != 0) es_free(verified);
  // One byte past the body: the header still describes the shorter block, so the size given no
  // longer equals the size it states.
  Bytes longer = block;
  longer.push_back(0);
  struct Case {
    const char* what;
    i64 compression;  // the cluster's
    Bytes block;
    u32 length;
    bool own;
  };
  // Only the first row may be accepted, and the others each depart from it in one respect. The
  // 3000-byte length matches a header that states 3004 plain bytes, so 2999 contradicts it. The
  // row using block.size() - 1 claims data one byte shorter than the block itself, and the last
  // row cuts the block to its 32 header bytes.
  const Case cases[] = {
      {"the cluster's own block", COMPRESS_LZ_JB, block, 3000, true},
      {"the cluster compresses nothing", COMPRESS_NONE, block, 3000, false},
      {"the cluster's function is another", COMPRESS_GZIP, block, 3000, false},
      {"another function", COMPRESS_LZ_JB, coded(COMPRESS_GZIP, 2), 3000, false},
      {"header version 3", COMPRESS_LZ_JB, coded(COMPRESS_LZ_JB, 3), 3000, false},
      {"without its body CRC", COMPRESS_LZ_JB,
       rewritten([](compress_header* h) { h->compressed_crc_present = 0; }), 3000, false},
      {"with a CRC of the plain bytes", COMPRESS_LZ_JB,
       rewritten([](compress_header* h) { h->uncompressed_crc_present = 1; }), 3000, false},
      {"with header flags", COMPRESS_LZ_JB, rewritten([](compress_header* h) { h->flags = 1; }),
       3000, false},
      {"a reserved byte set", COMPRESS_LZ_JB, reserved, 3000, false},
      {"a byte after the body", COMPRESS_LZ_JB, longer, 3000, false},
      {"another element length", COMPRESS_LZ_JB, block, 2999, false},
      {"longer than the plain element", COMPRESS_LZ_JB, block, static_cast<u32>(block.size() - 1),
       false},
      {"a header alone", COMPRESS_LZ_JB, Bytes(block.begin(), block.begin() + 32), 3000, false},
  };
  // A cluster is created per case because the compression function is taken from its pool's
  // settings. Nothing is added to it: the question is answered from the settings and the offered
  // bytes alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool pool(c.compression);
    zn_cluster* cluster = pool.cluster();
    EXPECT_EQ(zn_cluster_writes_block(cluster, c.block.data(), c.block.size(), c.length), c.own);
    zn_cluster_destroy(cluster);
  }
}

// Blocklet 0 is stored compressed and blocklet 1 plain, so one call covers both kinds under each
// compression set.
TEST(ZnCluster, SeveralReadsTakeTheCallersCompressionSet) {
  Pool pool;
  zn_cluster* cluster = pool.cluster();
  const Bytes text = text_data(4000, 1), noise = random_data(700, 2);
  ASSERT_EQ(add(pool, cluster, text), 1u);
  ASSERT_EQ(add(pool, cluster, noise), 1u);
  const Bytes element = compressed_element(text);
  // The set names the functions whose blocks the call should expand: 0 selects none and ~0 selects
  // all, LZJB included.
  for (const hx_compress_set set : {hx_compress_set{0}, ~hx_compress_set{0}}) {
    SCOPED_TRACE(set);
    Bytes a(8192), b(8192);
    zn_cluster_blocklet_request requests[2] = {};
    // Buffer, buffer size and blocklet index go in. The last three fields start cleared and hold
    // results once the call returns.
    requests[0] = {a.data(), a.size(), 0, false, 0, 0};
    requests[1] = {b.data(), b.size(), 1, false, 0, 0};
    ASSERT_EQ(zn_cluster_get_blocklets_data(cluster, nullptr, set, nullptr, requests, 2), 0u);
    if (set == 0) {  // LZJB not asked for: the stored block comes back
      EXPECT_TRUE(requests[0].returned_compressed);
      // What comes back is the bare block, 4 bytes shorter than the stored element because the
      // marker is left out.
      ASSERT_EQ(requests[0].length, element.size() - 4);
      EXPECT_EQ(Bytes(a.begin(), a.begin() + requests[0].length),
                Bytes(element.begin() + 4, element.end()));
    } else {
      EXPECT_FALSE(requests[0].returned_compressed);
      ASSERT_EQ(requests[0].length, 4000u);
      EXPECT_EQ(Bytes(a.begin(), a.begin() + 4000), text);
    }
    // The flags describe how the blocklet is stored, not the form handed back, so 0x20 is reported
    // even when the data was expanded.
    EXPECT_EQ(requests[0].flags, 0x20u);
    // The random bytes were stored plain, so there is no block to return and the data comes back
    // as it is whichever set was given.
    EXPECT_FALSE(requests[1].returned_compressed);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + requests[1].length), noise);
  }
  zn_cluster_destroy(cluster);
}

// A refused add answers 0 and leaves the cluster as it was. Compression is off so that each
// blocklet takes exactly its length plus 4 bytes.
TEST(ZnCluster, RefusalsAreResultsNotErrors) {
  Pool pool(COMPRESS_NONE);
  zn_cluster* cluster = pool.cluster();
  const Bytes a = random_data(100, 1);
  ASSERT_EQ(add(pool, cluster, a), 1u);

  // A second blocklet sharing the first 8 hash bytes is refused as if the
  // cluster were full.
  Bytes twin_hash = pool.hash(a);
  // Changing byte 15 makes the hash as a whole different while the first 8 bytes, which form the
  // key, stay equal.
  twin_hash[15] ^= 1;
  const Bytes b = random_data(100, 2);
  EXPECT_EQ(zn_cluster_add_blocklet(cluster, nullptr, ZN_CLUSTER_OWN_COMPRESSION, b.data(), 100,
                                    100, twin_hash.data(), 0, 1, nullptr),
            0u);
  // can_add takes the key as a number, the first 8 hash bytes read little-endian, and has to agree
  // with the refusal the add gave.
  EXPECT_FALSE(zn_cluster_can_add(cluster, hx_le_get64(twin_hash.data()), 100));
  EXPECT_EQ(zn_cluster_get_blocklet_count(cluster), 1u);

  // Fill until a maximum-length blocklet no longer fits.
  u32 seed = 10;
  while (!zn_cluster_is_full(cluster)) ASSERT_EQ(add(pool, cluster, random_data(8192, seed++)), 1u);
  // The first blocklet takes 104 bytes and each large one 8196. Seven large ones bring the total
  // to 57476 and leave 8060, less than the 8196 another would need, so the loop ends there with
  // entries still unused.
  const u64 free_bytes = 65536 - zn_cluster_get_used_length(cluster);
  EXPECT_LT(free_bytes, 8192u + 4);
  EXPECT_EQ(add(pool, cluster, random_data(8192, seed++)), 0u);
  zn_cluster_destroy(cluster);
}

// A placeholder reserves a table entry and a key for data that comes later, without any bytes in
// the body.
TEST(ZnCluster, APlaceholderTakesNoBodyBytes) {
  Pool pool;
  zn_cluster* cluster = pool.cluster();
  Log log;
  const Bytes later = text_data(2000, 5);
  const Bytes hash = pool.hash(later);
  // Length 2000 and reference count 3 are recorded with the hash, though no data is passed.
  ASSERT_EQ(zn_cluster_add_placeholder_hash(cluster, log.get(), 2000, hash.data(), false, 3), 1u);
  EXPECT_TRUE(zn_cluster_take_new_placeholder_flag(cluster));
  ASSERT_EQ(add(pool, cluster, random_data(500, 6)), 1u);
  EXPECT_EQ(entry_of(cluster, 0).offset, 0u);
  EXPECT_EQ(entry_of(cluster, 0).serialised_length, 0u);
  EXPECT_EQ(entry_of(cluster, 0).flags, 0x2u);
  // The real blocklet also starts at offset 0, since the placeholder before it has serialised
  // length 0 and moves nothing along.
  EXPECT_EQ(entry_of(cluster, 1).offset, 0u);
  // The two functions have to agree on the number of placeholders. While there is one, the cluster
  // is not reusable and bit 0 of its flags is set.
  EXPECT_EQ(zn_cluster_get_placeholder_count(cluster), 1u);
  EXPECT_EQ(zn_cluster_count_placeholders(cluster), 1u);
  EXPECT_FALSE(zn_cluster_is_reusable(cluster));
  EXPECT_NE(zn_cluster_get_cluster_flags(cluster) & 1u, 0u);

  // The same key again is refused with its Warning.
  EXPECT_EQ(zn_cluster_add_placeholder_hash(cluster, log.get(), 2000, hash.data(), true, 3), 0u);
  // The 7 is the default number given by Pool::cluster. The refusal is worded as a full cluster
  // although the cause is the repeated key.
  EXPECT_TRUE(log.has(LOG_WARNING, "Cluster 7 is too full to add placeholder blocklet with hash"));
  zn_cluster_destroy(cluster);
}

// A cluster stays open while neither its entry count nor its used bytes exceed the fat thresholds.
// The two halves of the test cross one threshold each.
TEST(ZnCluster, OpenWhileBelowTheFatThresholds) {
  // Small profile: 40 entries, fat count 67% = 26; fat length 43909 bytes.
  Pool pool(COMPRESS_NONE);
  zn_settings_set_integer(pool.settings(), ZN_SETTING_StoreCompactClusters, 0);
  zn_cluster* cluster = pool.cluster();
  // Integer division drops the fraction: 20 * 67 / 100 is 13.
  EXPECT_EQ(cluster->fat_count, 20u * 67 / 100);  // compression off: 20 entries
  zn_cluster_destroy(cluster);

  Pool compressed;
  zn_settings_set_integer(compressed.settings(), ZN_SETTING_StoreCompactClusters, 0);
  cluster = compressed.cluster();
  EXPECT_EQ(cluster->fat_count, 26u);
  EXPECT_EQ(cluster->fat_length, 65536u * 67 / 100);
  // The check comes before each add, so it sees 0 to 25 entries, and the one after the loop sees
  // 26. All of them are open because only a count above the threshold closes the cluster.
  for (u32 i = 0; i < 26; ++i) {
    EXPECT_TRUE(zn_cluster_is_open(cluster)) << i;
    ASSERT_EQ(add(compressed, cluster, random_data(10, 100 + i)), 1u);
  }
  EXPECT_TRUE(zn_cluster_is_open(cluster));
  ASSERT_EQ(add(compressed, cluster, random_data(10, 99)), 1u);
  EXPECT_FALSE(zn_cluster_is_open(cluster));  // 27 > the fat count
  // Closed and full are different states: 27 of the 40 entries are in use and there is plenty of
  // body left.
  EXPECT_FALSE(zn_cluster_is_full(cluster));
  zn_cluster_destroy(cluster);

  // Bytes: beyond the fat length the cluster closes; with compact-while-
  // storing its unreferenced bytes count as free.
  for (const bool compact : {false, true}) {
    // Six blocklets of 8004 bytes use 48024, above the fat length of 43909, and all of them are
    // added with reference count 0. With compaction on, the unreferenced bytes are discounted and
    // the cluster stays open; with it off, it closes.
    Pool bytes(COMPRESS_NONE);
    zn_settings_set_integer(bytes.settings(), ZN_SETTING_StoreCompactClusters, compact ? 1 : 0);
    cluster = bytes.cluster();
    for (u32 i = 0; i < 6; ++i)
      ASSERT_EQ(add(bytes, cluster, random_data(8000, 200 + i), 0, 0), 1u);
    EXPECT_GT(zn_cluster_get_used_length(cluster), cluster->fat_length);
    EXPECT_EQ(zn_cluster_is_open(cluster), compact) << compact;
    zn_cluster_destroy(cluster);
  }
}

// Two things have to hold together: the pool is in the rebuilding phase and the cluster contains a
// blocklet flagged RCVOL.
TEST(ZnCluster, RcvolBlockletsAwaitTheReferenceRebuild) {
  Pool pool;
  zn_cluster* cluster = pool.cluster();
  ASSERT_EQ(add(pool, cluster, random_data(100, 1)), 1u);
  zn_states_set(pool.states(), ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_REBUILDING);
  EXPECT_FALSE(zn_cluster_awaits_reference_rebuild(cluster));  // no RCVOL blocklet
  ASSERT_EQ(add(pool, cluster, random_data(100, 2), ZN_BLOCKLET_FLAG_RCVOL), 1u);
  EXPECT_TRUE(zn_cluster_awaits_reference_rebuild(cluster));
  // The cluster is not touched here. Its answer changes because the phase is looked up in the
  // pool's states at each call.
  zn_states_set(pool.states(), ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_IDLE);
  EXPECT_FALSE(zn_cluster_awaits_reference_rebuild(cluster));
  zn_cluster_destroy(cluster);
}

// The default settings give an 8388608-byte body and 1070 entries. At 67%, rounded down, that
// makes 5620367 bytes and 716 entries, so the capacity and the fat figures confirm each other.
TEST(ZnCluster, FatFiguresAtTheDefaults) {
  zn_settings* settings = zn_settings_create();
  zn_settings_set_defaults(settings);
  zn_states* states = zn_states_create();
  zn_cluster* cluster = zn_cluster_create(1, false, settings, states);
  EXPECT_EQ(cluster->fat_length, 5620367u);
  EXPECT_EQ(cluster->fat_count, 716u);
  EXPECT_EQ(cluster->body_size, 8388608u);
  EXPECT_EQ(zn_cluster_get_capacity(settings, states), 1070u);
  zn_cluster_destroy(cluster);
  zn_states_destroy(states);
  zn_settings_destroy(settings);
}

TEST(ZnCluster, CheckRoomForFillingAPlaceholder) {
  Pool pool(COMPRESS_NONE);
  zn_cluster* cluster = pool.cluster();
  // The placeholder takes index 0 and no body bytes, so the blocklets added below start at index
  // 1.
  const Bytes ph = random_data(8000, 1);
  ASSERT_EQ(zn_cluster_add_placeholder_hash(cluster, nullptr, 8000, pool.hash(ph).data(), false, 1),
            1u);
  EXPECT_EQ(zn_cluster_check_room(cluster, 0, 8000), ZN_CLUSTER_ROOM_NOW);
  // Only the first of the seven has reference count 0, which leaves exactly 8004 bytes that
  // compaction could win back.
  for (u32 i = 0; i < 7; ++i)
    ASSERT_EQ(add(pool, cluster, random_data(8000, 10 + i), 0, i == 0 ? 0 : 1), 1u);
  // 7 x 8004 used: 9508 free; a further 8000-byte element does not fit now,
  // but would after the unreferenced one is compacted away.
  ASSERT_EQ(add(pool, cluster, random_data(1600, 30)), 1u);
  EXPECT_EQ(zn_cluster_check_room(cluster, 0, 8000), ZN_CLUSTER_ROOM_AFTER_COMPACTION);
  EXPECT_EQ(zn_cluster_check_room(cluster, 1, 8000), ZN_CLUSTER_ROOM_NOW);  // not a placeholder
  zn_cluster_destroy(cluster);
}

// The three blocklets cover different kinds of entry: one compressed, one stored plain with no
// references, and one placeholder.
TEST(ZnCluster, HeaderRecordRoundTripsAndLoadsIncomplete) {
  Pool pool;
  zn_cluster* cluster = pool.cluster(42);
  ASSERT_EQ(add(pool, cluster, text_data(3000, 1)), 1u);
  ASSERT_EQ(add(pool, cluster, random_data(700, 2), 0, 0), 1u);
  ASSERT_EQ(zn_cluster_add_placeholder_hash(cluster, nullptr, 64,
                                            pool.hash(random_data(64, 3)).data(), true, 2),
            1u);
  zn_cluster_set_integrity_tag(cluster, 0xA5A5);
  zn_cluster_increment_write_count(cluster);
  // Padding comes before serialising, so that the record carries the padded body length, which is
  // compared below.
  zn_cluster_pad_body(cluster);
  const u32 size = zn_cluster_blocklets_get_record_size(pool.settings(), pool.states());
  // The record is 64 bytes longer at the front than the cluster header, which is why the header is
  // written at + 64. Those first bytes stay zero in both records compared at the end.
  Bytes record(size, 0);
  zn_cluster_serialise_header(cluster, record.data() + 64);
  // Offsets inside the header are 0 for the number, 4 for the blocklet count, 8 for the integrity
  // tag, 16 for the 64-bit write count and 24 for the body length, all little-endian.
  EXPECT_EQ(hx_le_get32(record.data() + 64), 42u);
  EXPECT_EQ(hx_le_get32(record.data() + 68), 3u);
  EXPECT_EQ(hx_le_get32(record.data() + 72), 0xA5A5u);
  EXPECT_EQ(hx_le_get64(record.data() + 80), 1u);
  EXPECT_EQ(hx_le_get32(record.data() + 88), zn_cluster_get_body_length(cluster));
  u8 digest[16];
  // The MD5 digest covers the first 88 header bytes and is stored directly after them, at 64 + 88
  // = 152.
  sf_md5_buffer(record.data() + 64, 88, digest);
  EXPECT_EQ(std::memcmp(digest, record.data() + 152, 16), 0);

  const char* failed = "x";
  // Verification answers the cluster number taken from the record, here 42; a record that fails
  // answers 0.
  EXPECT_EQ(zn_cluster_verify_header_record(pool.settings(), pool.states(), nullptr,
                                            record.data() + 64, &failed),
            42u);
  // Created with number 1 and without a body, so the 42 seen later can only come from the record.
  // Loading fills in the table but not the data, hence incomplete and unmodified.
  zn_cluster* loaded = pool.cluster(1, false);
  ASSERT_EQ(zn_cluster_load_header(loaded, nullptr, record.data() + 64), 0u);
  EXPECT_FALSE(zn_cluster_is_complete(loaded));
  EXPECT_FALSE(zn_cluster_is_modified(loaded));
  EXPECT_EQ(zn_cluster_get_number(loaded), 42u);
  EXPECT_EQ(zn_cluster_get_blocklet_count(loaded), 3u);
  EXPECT_EQ(zn_cluster_get_write_count(loaded), 1u);
  EXPECT_EQ(zn_cluster_get_integrity_tag(loaded), 0xA5A5u);
  EXPECT_EQ(zn_cluster_get_body_length(loaded), zn_cluster_get_body_length(cluster));
  EXPECT_EQ(zn_cluster_get_stored_body_length(loaded), zn_cluster_get_body_length(cluster));
  for (u32 i = 0; i < 3; ++i) {
    const zn_cluster_blocklet_entry a = entry_of(cluster, i), b = entry_of(loaded, i);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.serialised_length, b.serialised_length);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.reference_count, b.reference_count);
    EXPECT_EQ(std::memcmp(a.hash.bytes, b.hash.bytes, 16), 0);
  }
  Bytes again(size, 0);
  // Serialising the loaded cluster has to give the same bytes, which also covers header fields
  // that are not compared one by one above.
  zn_cluster_serialise_header(loaded, again.data() + 64);
  EXPECT_EQ(again, record);
  zn_cluster_destroy(loaded);
  zn_cluster_destroy(cluster);
}

// The same 1004-byte cluster is serialised with three different body lengths to see how the loader
// treats each. A length of 0 becomes 1024, which is 1004 rounded up to two 512-byte transfers,
// while 1003 is one byte too short for the blocklets and gives code 6.
TEST(ZnCluster, LoadingJudgesTheBodyLength) {
  Pool pool(COMPRESS_NONE);
  zn_cluster* cluster = pool.cluster(9);
  ASSERT_EQ(add(pool, cluster, random_data(1000, 1)), 1u);  // 1004 bytes used
  const u32 size = zn_cluster_blocklets_get_record_size(pool.settings(), pool.states());
  struct Case {
    u32 body_length;
    u64 code;
    u64 loaded_length;
  } cases[] = {
      {1004, 0, 1004},
      {0, 0, 1024},  // never stored with a length: the used length in whole transfers
      {1003, 6, 0},
  };
  for (const Case& c : cases) {
    // The field is set directly so that the record states a length of the test's choosing while
    // the blocklets remain as added.
    cluster->body_length = c.body_length;
    Bytes record(size, 0);
    zn_cluster_serialise_header(cluster, record.data() + 64);
    zn_cluster* loaded = pool.cluster(1, false);
    const u64 es = zn_cluster_load_header(loaded, nullptr, record.data() + 64);
    EXPECT_EQ(es_code_or_zero(es), c.code) << c.body_length;
    if (es != 0) {
      // The record validation refuses it before a table is built.
      EXPECT_STREQ(es_message(es, 0),
                   "Cluster 9 header record is invalid: the blocklets run past the body length.");
      es_free(es);
    } else {
      EXPECT_EQ(zn_cluster_get_body_length(loaded), c.loaded_length);
    }
    zn_cluster_destroy(loaded);
  }
  // Puts back the length that matches the 1004 bytes in the body before the cluster is destroyed.
  cluster->body_length = 1004;
  zn_cluster_destroy(cluster);
}

// The header is checked in parts, and a failure reports which part did not hold.
TEST(ZnCluster, AFlippedByteNamesItsPart) {
  Pool pool;
  zn_cluster* cluster = pool.cluster(3);
  ASSERT_EQ(add(pool, cluster, text_data(2000, 1)), 1u);
  ASSERT_EQ(add(pool, cluster, random_data(300, 2)), 1u);
  const u32 size = zn_cluster_blocklets_get_record_size(pool.settings(), pool.states());
  Bytes record(size, 0);
  zn_cluster_serialise_header(cluster, record.data() + 64);
  // Offsets count from the start of the record, so 64 is the first header byte, and 168 is the
  // first byte after the summary's 16-byte digest at 152.
  struct Case {
    u32 at;  // offset in the log entry
    const char* part;
  } cases[] = {
      {64, "header summary"},         {100, "header summary"},
      {168, "blocklet reference"},    {168 + 8 + 3, "blocklet reference"},
      {184 + 8 + 2, "blocklet main"}, {size - 40, "blocklet main"},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy by a single bit, so the part named can only stem from that
    // one change.
    Bytes flipped = record;
    flipped[c.at] ^= 0x10;
    const char* failed = nullptr;
    EXPECT_EQ(zn_cluster_verify_header_record(pool.settings(), pool.states(), nullptr,
                                              flipped.data() + 64, &failed),
              0u)
        << c.at;
    EXPECT_STREQ(failed, c.part) << c.at;
  }
  zn_cluster_destroy(cluster);
}

// Follows one cluster through copying, padding and detaching, including the assertions that guard
// wrong use.
TEST(ZnCluster, DetachPadAndCopy) {
  Pool pool(COMPRESS_NONE);
  zn_cluster* cluster = pool.cluster(5);
  ASSERT_EQ(add(pool, cluster, random_data(1000, 1)), 1u);
  EXPECT_EQ(zn_cluster_get_modified_type(cluster), 6u);

  zn_cluster* copy = pool.cluster(8);
  // The copy takes over the source's number as well as its contents, so 8 gives way to 5.
  ASSERT_EQ(zn_cluster_copy(copy, nullptr, cluster), 0u);
  EXPECT_EQ(zn_cluster_get_number(copy), 5u);
  // random_data is determined by its seed, so calling it again yields the bytes that were stored.
  EXPECT_EQ(read_back(copy, 0), random_data(1000, 1));
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_copy(cluster, nullptr, cluster); }),
            "Source and destination are the same!");

  // The 1004 used bytes grow to the next multiple of 512, 1024, and the 20 new bytes at the end
  // are filled with 0xFE.
  zn_cluster_pad_body(cluster);
  EXPECT_EQ(zn_cluster_get_body_length(cluster), 1024u);
  const zn_cluster_body* body = zn_cluster_get_body(cluster);
  EXPECT_EQ(zn_cluster_body_get_size(body), 1024u);
  for (u32 i = 1004; i < 1024; ++i) EXPECT_EQ(zn_cluster_body_get_data(body)[i], 0xFE) << i;

  // The body now belongs to the caller, who destroys it below. The cluster keeps its header but
  // counts as incomplete, and the modified type falls from 6 to 2.
  zn_cluster_body* detached = zn_cluster_detach_body(cluster);
  EXPECT_FALSE(zn_cluster_is_complete(cluster));
  EXPECT_EQ(zn_cluster_get_modified_type(cluster), 2u);  // the body left with its writer
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_get_body(cluster); }),
            "Cluster is not complete.");
  zn_cluster_body_destroy(detached);
  // The copy still has its body and the source has lost its own, and copying requires both to be
  // complete or both not.
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_copy(copy, nullptr, cluster); }),
            "Complete status different.");
  zn_cluster_destroy(copy);
  zn_cluster_destroy(cluster);
}

// A body takes a pool buffer with whatever its last body left there. Over
// buffers poisoned three ways (one as padding, one as zeros), a cluster
// filled alike stores the same bytes, those the layout rules give: what
// the cluster reads and writes is only what it wrote.
TEST(ZnCluster, ABodyOverAPoisonedPoolBufferHoldsOnlyWhatWasWritten) {
  Pool pool;
  const u64 size = zn_cluster_body_get_allocation_size(pool.settings());
  const Bytes text = text_data(3000, 21), noise = random_data(2000, 22);
  const Bytes arrived = text_data(5000, 23), skipped = text_data(1500, 24);
  // The expected body is built from the layout rules: the elements in the order they are added,
  // with no gaps, then pad bytes up to a multiple of 512. The rounding takes 1004, for example, to
  // 1515 / 512 * 512 = 1024.
  Bytes expected = compressed_element(text);
  for (const Bytes& e : {plain_element(noise), compressed_element(arrived), plain_element(skipped)})
    expected.insert(expected.end(), e.begin(), e.end());
  expected.resize((expected.size() + 511) / 512 * 512, ZN_CLUSTER_PAD_BYTE);

  // Reserving one buffer makes the pool keep the body destroyed below, so that its memory comes
  // back to the next cluster.
  zn_cluster_body_pool_reserve(size, 1);
  zn_cluster_context* context = zn_cluster_context_create(pool.settings());
  for (const u8 poison : {0xA5, 0xFE, 0x00}) {
    SCOPED_TRACE(static_cast<int>(poison));
    zn_cluster_body* last = zn_cluster_body_create();
    zn_cluster_body_set_size(last, size);
    // Only the address is used after the body is destroyed, to recognise the same buffer again; it
    // is not read through.
    const u8* buffer = zn_cluster_body_get_data(last);
    std::memset(zn_cluster_body_get_data(last), poison, size);
    zn_cluster_body_destroy(last);
    ASSERT_EQ(zn_cluster_body_pool_get_kept(size), 1u);

    zn_cluster* cluster = pool.cluster();
    // The four adds cover each way an element is written: compressed here, stored plain because it
    // does not shrink, arrived compressed, and stored plain because of the 0x100 flag.
    ASSERT_EQ(add(pool, cluster, text), 1u);
    ASSERT_EQ(add(pool, cluster, noise), 1u);
    ASSERT_EQ(add_arrived(pool, cluster, arrived), 1u);
    ASSERT_EQ(add(pool, cluster, skipped, 0x100), 1u);
    // Without this check the test could pass on a fresh buffer and prove nothing about the
    // poisoned one.
    EXPECT_EQ(zn_cluster_body_get_data(zn_cluster_get_body(cluster)), buffer);  // the pool's
    EXPECT_EQ(read_back(cluster, 0), text);
    EXPECT_EQ(read_back(cluster, 1), noise);
    EXPECT_EQ(read_back(cluster, 2), arrived);
    EXPECT_EQ(read_back(cluster, 3), skipped);

    zn_cluster_pad_body(cluster);
    const zn_cluster_body* body = zn_cluster_get_body(cluster);
    const u8* data = zn_cluster_body_get_data(body);
    // Compares the full padded size, so a gap, a wrong offset or an unwritten tail would show up
    // as poison bytes. Three poisons are needed because one equal to the expected value would hide
    // such a byte.
    EXPECT_EQ(Bytes(data, data + zn_cluster_body_get_size(body)), expected);
    const u64 verified = zn_cluster_verify(cluster, nullptr, context, true);
    EXPECT_EQ(verified, 0u) << (verified != 0 ? es_text(verified, ES_LAYOUT_LINE) : "");
    if (verified != 0) es_free(verified);
    zn_cluster_destroy(cluster);
    EXPECT_EQ(zn_cluster_body_pool_get_kept(size), 1u);  // back for the next case
  }
  zn_cluster_context_destroy(context);
  // Gives back the reservation made above, with the same size and count.
  zn_cluster_body_pool_release(size, 1);
}

// The header pointer is taken out, so a check that looked at it would raise an assertion. The
// light check has to pass all the same.
TEST(ZnCluster, LightCheckLooksAtNothing) {
  Pool pool;
  zn_cluster* cluster = pool.cluster(5, false);
  zn_cluster_header* header = cluster->header;
  cluster->header = nullptr;
  zn_cluster_check(cluster, HX_CHECK_LIGHT);
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_check(cluster, HX_CHECK_NORMAL); }),
            "Cluster Header is NULL.");
  // The header is still null here, yet the message is about the strength, which shows that the
  // strength is judged first.
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_check(cluster, 7); }),
            "Unknown checking strength.");
  // The header has to be back in place before the cluster is destroyed, as this local is the only
  // pointer left to it.
  cluster->header = header;
  zn_cluster_destroy(cluster);
}

TEST(ZnCluster, QuarantineKeepsTheRecordAndThePaddedBody) {
  // mkdtemp overwrites the six X characters in place, so the path has to be a modifiable string,
  // and it holds the real directory name afterwards.
  std::string directory = test_scratch::path("zn_cluster_quarantine_XXXXXX");
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  Pool pool(COMPRESS_NONE);
  zn_cluster* cluster = pool.cluster(7);
  ASSERT_EQ(add(pool, cluster, random_data(1000, 1)), 1u);
  hx_quarantine* store = nullptr;
  ASSERT_EQ(hx_quarantine_create(nullptr, 0, directory.c_str(), 1 << 24,
                                 HX_QUARANTINE_EVENTS_UNLIMITED, &store),
            0u);
  hx_quarantine_event* event = nullptr;
  ASSERT_EQ(hx_quarantine_event_create(store, nullptr, 0, "damaged cluster", &event), 0u);
  const u32 size = zn_cluster_blocklets_get_record_size(pool.settings(), pool.states());
  Bytes expected(size, 0);
  // The record taken here states the unpadded length of 1004. It has to equal the first capture
  // although the captured body is 1024 bytes long.
  zn_cluster_serialise_header(cluster, expected.data() + 64);  // before the body is padded
  ASSERT_EQ(zn_cluster_quarantine(cluster, event, nullptr, "Damaged"), 0u);
  std::vector<Bytes> captures;
  std::string descriptions;
  std::vector<std::string> names;
  for (const auto& f :
       std::filesystem::directory_iterator(hx_quarantine_event_get_directory(event)))
    names.push_back(f.path().string());
  // Directory iteration has no defined order. Sorting puts the header capture before the body
  // capture, which the indexes 0 and 1 below rely on.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::ifstream in(name, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Files ending in .dat hold captured bytes, and the text of the others is joined and searched
    // for the descriptions.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".dat") {
      captures.push_back(bytes);
    } else {
      descriptions.append(bytes.begin(), bytes.end());
    }
  }
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0], expected);
  EXPECT_EQ(captures[1].size(), 1024u);
  // The first 1004 bytes are the 4-byte length and the 1000 data bytes; what follows, up to byte
  // 1023, is padding.
  EXPECT_EQ(Bytes(captures[1].begin(), captures[1].begin() + 1004),
            plain_element(random_data(1000, 1)));
  EXPECT_EQ(captures[1][1023], 0xFE);
  EXPECT_NE(descriptions.find("Damaged cluster header 7"), std::string::npos);
  EXPECT_NE(descriptions.find("Damaged cluster body 7"), std::string::npos);
  hx_quarantine_event_destroy(event, nullptr, nullptr);
  hx_quarantine_destroy(store);
  zn_cluster_destroy(cluster);
  // With an error_code, remove_all reports a failed clean-up through ec instead of throwing, so it
  // does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(directory, ec);
}

// With all set, the test asks whether every bit is present: 0x12 & 0x6 is 0x2, not 0x6, so it
// fails. With all clear, it asks whether none is present: 0x10 shares no bit with 0x6 and passes,
// while 0x12 does not. An empty mask passes.
TEST(ZnCluster, ClusterTableFlagOperations) {
  struct Case {
    u32 value, bits;
    bool all, test;
  } cases[] = {
      {0x16, 0x6, true, true},   {0x12, 0x6, true, false}, {0x10, 0x6, false, true},
      {0x12, 0x6, false, false}, {0, 0, true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(zn_cluster_flags_test(c.value, c.bits, c.all), c.test);
  EXPECT_EQ(zn_cluster_flags_update(0x10, 0x6, true), 0x16u);
  EXPECT_EQ(zn_cluster_flags_update(0x16, 0x6, false), 0x10u);
}

// Arbitrary element bytes under a header that passes validation: reads
// answer codes, never an assertion or a read outside the body.
TEST(ZnCluster, ReadingArbitraryElementsAnswersCodes) {
  Pool pool;
  // The fixed seed makes a run repeatable, so the round and blocklet printed on a failure can be
  // reached again.
  std::mt19937 rng(20261215);
  const u32 rounds = 300;
  for (u32 round = 0; round < rounds; ++round) {
    zn_cluster* cluster = pool.cluster(11);
    // At most six blocklets of up to 4063 data bytes come to 24402 bytes with their 4-byte leads,
    // well inside the 64 KiB body, so none of the adds should be refused.
    const u32 n = 1 + rng() % 6;
    for (u32 i = 0; i < n; ++i) {
      const Bytes data =
          (rng() & 1) ? text_data(64 + rng() % 4000, rng()) : random_data(64 + rng() % 4000, rng());
      ASSERT_EQ(add(pool, cluster, data), 1u);
    }
    u8* body = zn_cluster_body_get_data(zn_cluster_get_body(cluster));
    const u64 used = zn_cluster_get_used_length(cluster);
    const u32 flips = 1 + rng() % 8;
    // Damage stays inside the used bytes of the body. The table in the header is left alone, so
    // offsets and lengths remain valid and only the element contents are arbitrary.
    for (u32 f = 0; f < flips; ++f) body[rng() % used] ^= static_cast<u8>(1u << (rng() % 8));
    // In about one round in four the first 4 bytes of an element, its length or marker, become a
    // random number, which single-bit flips would seldom produce.
    if (rng() % 4 == 0) hx_le_put32(body + entry_of(cluster, rng() % n).offset, rng());
    Bytes out(8192);
    for (u32 i = 0; i < n; ++i) {
      std::string message = hx::assertion_message([&] {
        // A read may also succeed, when the damage leaves an element that can still be decoded.
        // The returned bytes are not compared; only an error other than code 6 or an assertion
        // fails the test.
        const u64 es = zn_cluster_get_blocklet_data(cluster, nullptr, nullptr, i, out.data(), 8192);
        if (es != 0) {
          EXPECT_EQ(es_code(es), 6u);
          es_free(es);
        }
      });
      // assertion_message gives an empty string when the call raised no assertion, so any text
      // here is the assertion that a damaged element set off.
      EXPECT_EQ(message, "") << "round " << round << " blocklet " << i;
    }
    zn_cluster_destroy(cluster);
  }
}

}  // namespace zn_cluster_test
}  // namespace
