/*
 * Exercises compaction, truncation, repair, completion, verification and header rebuilding on
 * clusters filled in memory with plain and compressible data. Small helpers add blocklets, read
 * them back through the header's checks, and turn a cluster into its parts (a header record and
 * the list of stored elements), which tests then join, damage or reorder before loading them
 * again. The forced-rebuild tests share one path: build() makes the parts, loaded() gives an
 * incomplete cluster, rebuild() attaches the bytes and rebuilds, and expect_found() judges the
 * result. Two randomised tests close the file, one against a model list and one over damaged
 * bodies.
 */
#include "zarnel/cluster/zn_cluster_maintenance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/parse/zn_meta_data.h"

namespace {
namespace zn_cluster_maintenance_test {

using zn_cluster_testing::Bytes;
using zn_cluster_testing::compressed_element;
using zn_cluster_testing::Log;
using zn_cluster_testing::plain_element;
using zn_cluster_testing::Pool;
using zn_cluster_testing::random_data;
using zn_cluster_testing::text_data;

// The entry is a snapshot held by value. A repair or compaction afterwards does not update it, so
// tests can compare an old entry with the cluster's present one, and must fetch a new one when an
// index may have moved.
zn_cluster_blocklet_entry entry_at(const zn_cluster* cluster, u32 index) {
  zn_cluster_blocklet_entry e;
  zn_cluster_get_blocklet_entry(cluster, index, &e);
  return e;
}

// Returns what the add returns: 1 is taken as "added" throughout, and the model test relies on
// anything else meaning that the cluster refused the blocklet. The hash comes from the pool, so
// find() on the same pool and data looks for the same key.
u32 put(const Pool& pool, zn_cluster* cluster, const Bytes& data, u32 references = 1,
        u32 flags = 0) {
  const Bytes hash = pool.hash(data);
  return zn_cluster_add_blocklet(cluster, pool.statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                 data.data(), static_cast<u32>(data.size()),
                                 static_cast<u32>(data.size()), hash.data(), flags, references,
                                 nullptr);
}

// The blocklet's data read back through the header's checks; empty when
// the read fails.
Bytes data_of(zn_cluster* cluster, u32 index) {
  Bytes out(8192);
  const u64 es = zn_cluster_get_blocklet_data(cluster, nullptr, nullptr, index, out.data(), 8192);
  if (es != 0) {
    // The error is freed here and an empty vector stands for it, so callers can expect damage with
    // a plain empty() check. The read is not without effect: finding damage also flags the
    // blocklet as a placeholder.
    es_free(es);
    return {};
  }
  out.resize(entry_at(cluster, index).length);
  return out;
}

// Looks up by the hash of the data and not by position, because compaction, repair and rebuilding
// may give a blocklet another index. A negative result means the header does not know the hash.
i64 find(const Pool& pool, const zn_cluster* cluster, const Bytes& data) {
  return zn_cluster_find_blocklet(cluster, pool.hash(data).data());
}

// The elements must lie one after another from offset 0.
void expect_contiguous(const zn_cluster* cluster) {
  // Adds up the stored lengths. A placeholder has a stored length of 0, so it takes no room, and
  // its offset must equal that of whatever follows it.
  u64 at = 0;
  for (u32 i = 0; i < zn_cluster_get_blocklet_count(cluster); ++i) {
    const zn_cluster_blocklet_entry e = entry_at(cluster, i);
    EXPECT_EQ(e.offset, at) << i;
    at += e.serialised_length;
  }
}

// The record of the cluster's header, as the header log would keep it.
Bytes record_of(const Pool& pool, zn_cluster* cluster) {
  // The buffer has the size of a whole record and starts as zeros. The header goes in 64 bytes
  // from the start, and loaded() and the calls to the record validation read it from the same
  // place.
  Bytes record(zn_cluster_blocklets_get_record_size(pool.settings(), pool.states()), 0);
  zn_cluster_serialise_header(cluster, record.data() + 64);
  return record;
}

// Gives an incomplete cluster: header only, no body. The number 1 is a mere starting value, since
// loading takes the number from the record; one made from build()'s record reports itself as
// cluster 21.
zn_cluster* loaded(const Pool& pool, const Bytes& record) {
  zn_cluster* cluster = pool.cluster(1, false);
  const u64 es = zn_cluster_load_header(cluster, nullptr, record.data() + 64);
  EXPECT_EQ(es, 0u);
  if (es != 0) es_free(es);
  return cluster;
}

// The caller owns the body until a cluster takes it over. A completion that fails leaves it with
// the caller, who must then destroy it.
zn_cluster_body* body_of(const Bytes& bytes) {
  zn_cluster_body* body = nullptr;
  EXPECT_EQ(zn_cluster_body_create_sized(nullptr, "TEST", bytes.size(), &body), 0u);
  // An empty vector may have a null data pointer, which must not reach memcpy. The random cut in
  // the last test can remove the whole body, so a size of 0 does occur.
  if (!bytes.empty()) std::memcpy(zn_cluster_body_get_data(body), bytes.data(), bytes.size());
  return body;
}

// Rounds the size up to a multiple of 512 and fills the added bytes with 0xFE. For example 3008
// bytes give (3008 + 511) / 512 = 6 units, so 3072; a size that is already a multiple stays as it
// is.
Bytes padded(Bytes bytes) {
  bytes.resize((bytes.size() + 511) / 512 * 512, 0xFE);
  return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A meta-data blocklet: two records of the store path's form.
Bytes meta_data_blocklet() {
  Bytes out;
  for (u32 r = 0; r < 2; ++r) {
    // The two records carry 40 and 50 header bytes, so the blocklet is twice
    // ZN_META_DATA_HEADER_SIZE plus 90 bytes long. The differing sizes make a parser step by each
    // record's own length to reach the second.
    Bytes header = text_data(40 + r * 10, 70 + r);
    zn_meta_data record;
    zn_meta_data_initialise(&record, 1, 1, static_cast<u8>(r), 100 * (r + 1), header.data(),
                            header.size());
    Bytes bytes(ZN_META_DATA_HEADER_SIZE + header.size());
    zn_meta_data_serialise(&record, bytes.data(), bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// ------------------------------------------------------------ compaction and truncation

TEST(ZnClusterMaintenance, CompactionKeepsReferencedDataAndRemembersTheRest) {
  // An unreferenced blocklet with the suspect flag is the one whose fate depends on the setting:
  // at 0 compaction keeps it, at 1 it goes the way of any other unreferenced blocklet.
  struct Case {
    i64 compact_suspect;
    bool suspect_kept;
  } cases[] = {{0, true}, {1, false}};
  for (const Case& c : cases) {
    Pool pool;
    zn_settings_set_integer(pool.settings(), ZN_SETTING_CompactBlockletsWithSuspectReferences,
                            c.compact_suspect);
    zn_cluster* cluster = pool.cluster();
    const Bytes kept1 = text_data(3000, 1), dropped = text_data(2000, 2),
                suspect = random_data(500, 3), kept2 = random_data(1500, 4);
    ASSERT_EQ(put(pool, cluster, kept1, 1), 1u);
    ASSERT_EQ(put(pool, cluster, dropped, 0), 1u);
    ASSERT_EQ(put(pool, cluster, suspect, 0, ZN_BLOCKLET_FLAG_SUSPECT), 1u);
    ASSERT_EQ(put(pool, cluster, kept2, 2), 1u);
    const Bytes awaited = random_data(64, 5);  // a referenced open placeholder stays
    ASSERT_EQ(
        zn_cluster_add_placeholder_hash(cluster, nullptr, 64, pool.hash(awaited).data(), false, 1),
        1u);
    // Has to be read before the compaction, which removes the blocklet from index 1. The stored
    // size of compressed data is not known in advance, so it cannot be written as a number in the
    // check on the freed bytes.
    const u32 dropped_size = entry_at(cluster, 1).serialised_length;
    const i64 deleted_before = pool.stat(ZN_STAT_DELETED_BLOCKLETS);

    u64 reclaimed = 0;
    ASSERT_EQ(zn_cluster_compact(cluster, pool.statistics(), &reclaimed, nullptr), 0u);
    // Five blocklets went in: two kept, one dropped, one suspect and one placeholder. So 4 are
    // left when the suspect one stays and 3 when it goes.
    const u32 left = c.suspect_kept ? 4 : 3;
    EXPECT_EQ(zn_cluster_get_blocklet_count(cluster), left);
    expect_contiguous(cluster);
    EXPECT_EQ(data_of(cluster, 0), kept1);
    // The placeholder is last, at left - 1, so the second kept blocklet is just before it whether
    // or not the suspect one survived.
    EXPECT_EQ(data_of(cluster, left - 2), kept2);
    const zn_cluster_blocklet_entry open = entry_at(cluster, left - 1);
    EXPECT_EQ(open.serialised_length, 0u);
    EXPECT_EQ(open.offset, zn_cluster_get_used_length(cluster));
    // The placeholder's arrival was announced before compaction and stays
    // announced: compaction re-adds it without raising the flag anew.
    EXPECT_TRUE(zn_cluster_take_new_placeholder_flag(cluster));
    // The suspect blocklet is 500 random bytes stored plain, hence an element of 4 + 500 = 504
    // bytes. It counts as freed only in the case that drops it.
    EXPECT_EQ(reclaimed, dropped_size + (c.suspect_kept ? 0u : 504u));
    EXPECT_EQ(pool.stat(ZN_STAT_DELETED_BLOCKLETS), deleted_before - (c.suspect_kept ? 1 : 2));

    // The dropped compressed blocklet is remembered without its compressed
    // flag; the freed bytes hold the compaction fill.
    ASSERT_EQ(zn_cluster_get_compacted_count(cluster), c.suspect_kept ? 1u : 2u);
    zn_cluster_blocklet_entry gone;
    zn_cluster_get_compacted_entry(cluster, 0, &gone);
    EXPECT_EQ(gone.flags, 0x402u);
    EXPECT_EQ(gone.length, 2000u);
    const zn_cluster_body* body = zn_cluster_get_body(cluster);
    const u64 used = zn_cluster_get_used_length(cluster);
    // Runs to the end of the buffer and not just over the freed range, so everything behind the
    // used length has to hold the fill value.
    for (u64 i = used; i < zn_cluster_body_get_size(body); ++i) {
      ASSERT_EQ(zn_cluster_body_get_data(body)[i], 0xFD) << i;
    }
    EXPECT_EQ(zn_cluster_get_modified_type(cluster), 6u);  // never stored
    zn_cluster_destroy(cluster);
  }
}

TEST(ZnClusterMaintenance, CompactingAStoredClusterAsksForARewrite) {
  Pool pool;
  zn_cluster* cluster = pool.cluster();
  ASSERT_EQ(put(pool, cluster, text_data(1000, 1), 0), 1u);
  // Together with the mark below this makes a cluster filled in memory look as if it had been
  // written out. Without a stored length the compaction would mark type 6, as in the test above.
  zn_cluster_set_stored_body_length(cluster, 1024);
  zn_cluster_mark_unmodified(cluster);
  // Null statistics and a null reclaimed count are passed on purpose, as both may be left out. The
  // single blocklet has no references, so the cluster ends up empty.
  ASSERT_EQ(zn_cluster_compact(cluster, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(zn_cluster_get_modified_type(cluster), 22u);
  EXPECT_EQ(zn_cluster_get_blocklet_count(cluster), 0u);
  zn_cluster_destroy(cluster);
}

// The table tells a tail from a gap: {1, 0, 1} has an unreferenced blocklet but a referenced one
// behind it, so nothing can be cut, while {1, 0, 0} loses its last two. An empty cluster has no
// tail, and {0, 0, 0} is all tail.
TEST(ZnClusterMaintenance, OnlyAnUnreferencedTailIsTruncated) {
  struct Case {
    std::vector<u32> references;
    bool truncatable;
  } cases[] = {
      {{}, false},       {{1, 1, 1}, false}, {{1, 0, 1}, false},
      {{1, 0, 0}, true}, {{0, 0, 0}, true},  {{1, 1, 0}, true},
  };
  for (const Case& c : cases) {
    Pool pool(COMPRESS_NONE);
    zn_cluster* complete = pool.cluster();
    for (u32 i = 0; i < c.references.size(); ++i) {
      ASSERT_EQ(put(pool, complete, random_data(700 + i, i), c.references[i]), 1u);
    }
    // A complete cluster with a changed body is never truncated: its body
    // is not on disk to cut.
    EXPECT_FALSE(zn_cluster_can_truncate(complete));
    // Going through the record gives the state truncation needs: the same blocklets and reference
    // counts, but no body in memory and nothing modified.
    zn_cluster* cluster = loaded(pool, record_of(pool, complete));
    EXPECT_EQ(zn_cluster_can_truncate(cluster), c.truncatable);
    if (c.truncatable) {
      // Truncation must leave the kept blocklets where they are in the stored body, so their
      // entries are saved first to compare the offsets afterwards.
      std::vector<zn_cluster_blocklet_entry> before;
      for (u32 i = 0; i < zn_cluster_get_blocklet_count(cluster); ++i)
        before.push_back(entry_at(cluster, i));
      u64 reclaimed = 0;
      ASSERT_EQ(zn_cluster_truncate(cluster, nullptr, &reclaimed, nullptr), 0u);
      EXPECT_FALSE(zn_cluster_is_complete(cluster));
      u32 kept = 0;
      // Counting the referenced blocklets gives the number kept because in a truncatable case they
      // all come before the first unreferenced one. For {1, 1, 0} that is 2 kept and 1 compacted
      // entry.
      for (u32 r : c.references) kept += r != 0 ? 1 : 0;
      ASSERT_EQ(zn_cluster_get_blocklet_count(cluster), kept);
      for (u32 i = 0; i < kept; ++i) EXPECT_EQ(entry_at(cluster, i).offset, before[i].offset);
      EXPECT_EQ(zn_cluster_get_body_length(cluster), zn_cluster_get_used_length(cluster));
      EXPECT_EQ(zn_cluster_get_compacted_count(cluster), c.references.size() - kept);
      EXPECT_EQ(zn_cluster_get_modified_type(cluster), 2u);
    } else {
      // The assertion is caught and its text returned. It has to fire for each case the predicate
      // refuses, so that predicate and operation agree.
      EXPECT_EQ(
          hx::assertion_message([&] { zn_cluster_truncate(cluster, nullptr, nullptr, nullptr); }),
          "Cannot truncate.");
    }
    zn_cluster_destroy(cluster);
    zn_cluster_destroy(complete);
  }
}

// ------------------------------------------------------------ repair

TEST(ZnClusterMaintenance, RepairsPutGoodDataBack) {
  // The order matters for the index checks further down: 0 is plain, 1 compressed, 2 a placeholder
  // that never had data, 3 a sound blocklet that must survive the repairs of the others.
  Pool pool;
  Log log;
  zn_cluster* cluster = pool.cluster(12);
  const Bytes plain = random_data(900, 1), packed = text_data(4000, 2), after = text_data(2500, 3);
  const Bytes missing = random_data(1200, 4);
  ASSERT_EQ(put(pool, cluster, plain), 1u);
  ASSERT_EQ(put(pool, cluster, packed), 1u);
  ASSERT_EQ(
      zn_cluster_add_placeholder_hash(cluster, nullptr, 1200, pool.hash(missing).data(), false, 1),
      1u);
  ASSERT_EQ(put(pool, cluster, after), 1u);
  // Makes sure the second blocklet is really stored compressed; otherwise the damage below would
  // hit two plain elements and the compressed repair would go untested.
  ASSERT_NE(entry_at(cluster, 1).flags & ZN_BLOCKLET_FLAG_COMPRESSED, 0u);
  u8* body = zn_cluster_body_get_data(zn_cluster_get_body(cluster));

  // Damage a plain and a compressed element; reading finds it and flags them.
  body[entry_at(cluster, 0).offset + 100] ^= 1;
  body[entry_at(cluster, 1).offset + 60] ^= 1;
  // These reads are needed for more than their result: they make the cluster notice the damage and
  // flag both blocklets, the state that a repair normally starts from.
  EXPECT_TRUE(data_of(cluster, 0).empty());
  EXPECT_TRUE(data_of(cluster, 1).empty());
  EXPECT_NE(entry_at(cluster, 0).flags & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);

  u32 index = 0;
  EXPECT_EQ(zn_cluster_repair_blocklet(cluster, log.get(), &index, plain.data(), 900), 1u);
  // A damaged blocklet that already has its room keeps its index, unlike the placeholder repaired
  // further down.
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(data_of(cluster, 0), plain);
  index = 1;
  EXPECT_EQ(zn_cluster_repair_blocklet(cluster, log.get(), &index, packed.data(), 4000), 1u);
  EXPECT_EQ(data_of(cluster, 1), packed);
  EXPECT_EQ(data_of(cluster, 3), after);  // moved with the rebuilt body
  EXPECT_EQ(zn_cluster_get_number(cluster), 12u);
  expect_contiguous(cluster);

  // The placeholder moves to the end and receives the data there.
  index = 2;
  // The index is both input and output. The blocklet leaves index 2, the sound one behind it moves
  // down from 3 to 2, and the repaired one comes back at the end as 3, so a caller must use the
  // value handed back.
  EXPECT_EQ(zn_cluster_repair_blocklet(cluster, log.get(), &index, missing.data(), 1200), 1u);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(data_of(cluster, 3), missing);
  EXPECT_EQ(data_of(cluster, 2), after);
  EXPECT_EQ(zn_cluster_get_placeholder_count(cluster), 0u);
  EXPECT_TRUE(log.has(LOG_WARNING, "Repaired blocklet in cluster 12."));
  EXPECT_TRUE(log.has(LOG_WARNING, "Repaired all referenced blocklets in cluster 12."));
  zn_cluster_check(cluster, HX_CHECK_FULL);

  // By hash: a sound blocklet needs nothing; an unknown one is a Warning.
  i64 at = -2;
  bool repaired = false;
  zn_cluster_repair_blocklet_by_hash(cluster, log.get(), &at, pool.hash(plain).data(), plain.data(),
                                     900, &repaired);
  EXPECT_TRUE(repaired);
  EXPECT_EQ(at, 0);
  const Bytes stranger = random_data(10, 99);
  // The flag is still true from the call before, so the false expected below must have been
  // written by this one.
  zn_cluster_repair_blocklet_by_hash(cluster, log.get(), &at, pool.hash(stranger).data(),
                                     stranger.data(), 10, &repaired);
  EXPECT_FALSE(repaired);
  EXPECT_EQ(at, -1);
  EXPECT_TRUE(log.has(LOG_WARNING, "went missing after compaction. Internal reference #1CACE048."));
  zn_cluster_destroy(cluster);
}

// Without compression each element is its data plus 4 bytes: seven of 8004 and one of 1604 make
// 57632. In a body of 65536 bytes that leaves 7904, less than the 8004 the missing blocklet needs.
// That the additions succeed also shows that a placeholder reserves no room.
TEST(ZnClusterMaintenance, APlaceholderWithoutRoomIsNotRepaired) {
  Pool pool(COMPRESS_NONE);
  Log log;
  zn_cluster* cluster = pool.cluster(4);
  const Bytes missing = random_data(8000, 1);
  ASSERT_EQ(
      zn_cluster_add_placeholder_hash(cluster, nullptr, 8000, pool.hash(missing).data(), false, 1),
      1u);
  for (u32 i = 0; i < 7; ++i) ASSERT_EQ(put(pool, cluster, random_data(8000, 10 + i)), 1u);
  ASSERT_EQ(put(pool, cluster, random_data(1600, 30)), 1u);
  u32 index = 0;
  EXPECT_EQ(zn_cluster_repair_blocklet(cluster, log.get(), &index, missing.data(), 8000), 0u);
  EXPECT_TRUE(log.has(LOG_WARNING,
                      "Failed to repair blocklet in cluster 4. Cluster body 4 does "
                      "not have space to repair placeholder blocklet."));
  // A refused repair must leave the placeholder in the header, so that the blocklet is still known
  // as missing and can be repaired later.
  EXPECT_EQ(zn_cluster_get_placeholder_count(cluster), 1u);
  zn_cluster_destroy(cluster);
}

TEST(ZnClusterMaintenance, ARepairFromACompressedBlockExpandsItFirst) {
  Pool pool;
  zn_cluster* cluster = pool.cluster(6);
  const Bytes data = text_data(3000, 1);
  ASSERT_EQ(put(pool, cluster, data), 1u);
  // Nothing reads the blocklet after this, so it is not flagged when the repair starts. The repair
  // has to work from the data it is given, without an earlier read having found the damage.
  zn_cluster_body_get_data(zn_cluster_get_body(cluster))[entry_at(cluster, 0).offset + 50] ^= 4;
  const Bytes element = compressed_element(data);
  u32 index = 0;
  // A block of other data is refused; the right one repairs.
  const Bytes other = compressed_element(text_data(2000, 2));
  // The block is passed without the 4 bytes in front of it, hence + 4 and - 4. The stated length
  // of 3000 agrees with the blocklet, as the call requires, so the refusal comes from the block
  // itself, which holds 2000 bytes of other data. The refusal must change nothing that the second
  // call depends on.
  EXPECT_EQ(zn_cluster_repair_compressed_blocklet(cluster, nullptr, &index, other.data() + 4,
                                                  static_cast<u32>(other.size() - 4), 3000),
            0u);
  EXPECT_EQ(zn_cluster_repair_compressed_blocklet(cluster, nullptr, &index, element.data() + 4,
                                                  static_cast<u32>(element.size() - 4), 3000),
            1u);
  EXPECT_EQ(data_of(cluster, 0), data);
  zn_cluster_destroy(cluster);
}

TEST(ZnClusterMaintenance, VerificationRebuildsADamagedHeader) {
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep);
    Pool pool;
    Log log;
    zn_cluster* cluster = pool.cluster(8);
    const Bytes a = random_data(1000, 1), b = text_data(3000, 2), c = random_data(500, 3);
    ASSERT_EQ(put(pool, cluster, a), 1u);
    ASSERT_EQ(put(pool, cluster, b), 1u);
    ASSERT_EQ(put(pool, cluster, c), 1u);
    // A sound body must verify without writing a log line. This also sets the verified mark, so
    // the later run shows that a cluster marked once is still checked again.
    ASSERT_EQ(zn_cluster_verify(cluster, log.get(), nullptr, deep), 0u);
    EXPECT_TRUE(zn_cluster_is_verified(cluster));
    EXPECT_TRUE(log.lines().empty());

    // One byte of the first element's data: the element still parses, but
    // where the header put the first blocklet, with its length, and hashes
    // to nothing the header knows. Those bytes are the first blocklet's,
    // damaged: no BLOB names them, so they are dropped (not kept under a
    // tenure count that would pin them), the others close the gap, and
    // the first becomes a placeholder, its room free for its repair.
    const u64 used = zn_cluster_get_used_length(cluster);
    const u32 damaged = entry_at(cluster, 0).serialised_length;
    zn_cluster_body_get_data(zn_cluster_get_body(cluster))[entry_at(cluster, 0).offset + 9] ^= 1;
    const u64 es = zn_cluster_verify(cluster, log.get(), nullptr, deep);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), 6u);
    EXPECT_STREQ(es_message(es, 0), "No data for blocklet. Internal reference #D2DC47A0.");
    es_free(es);
    EXPECT_TRUE(log.has(LOG_WARNING, "Cluster 8 contains corrupt data."));
    EXPECT_TRUE(zn_cluster_is_verified(cluster));
    EXPECT_TRUE(log.has(LOG_WARNING, "Cluster 8 holds damaged data at offset 0; dropped"));
    ASSERT_EQ(zn_cluster_get_blocklet_count(cluster), 3u);
    EXPECT_EQ(data_of(cluster, static_cast<u32>(find(pool, cluster, b))), b);
    EXPECT_EQ(data_of(cluster, static_cast<u32>(find(pool, cluster, c))), c);
    EXPECT_EQ(entry_at(cluster, static_cast<u32>(find(pool, cluster, b))).offset, 0u);
    EXPECT_EQ(zn_cluster_get_used_length(cluster), used - damaged);
    u32 lost_at = static_cast<u32>(find(pool, cluster, a));
    const zn_cluster_blocklet_entry lost = entry_at(cluster, lost_at);
    EXPECT_EQ(lost.serialised_length, 0u);
    // The placeholder keeps the count and flags of the old header. A reconstructed flag would mean
    // that the rebuild had taken it for a blocklet it did not know.
    EXPECT_EQ(lost.reference_count, 1u);
    EXPECT_EQ(lost.flags & ZN_BLOCKLET_FLAG_RECONSTRUCTED, 0u);
    // The good data goes back into the room the damaged bytes held.
    EXPECT_EQ(zn_cluster_repair_blocklet(cluster, log.get(), &lost_at, a.data(),
                                         static_cast<u32>(a.size())),
              1u);
    EXPECT_EQ(data_of(cluster, lost_at), a);
    // The good element is as long as the one dropped, 4 + 1000 bytes, so the used length returns
    // to exactly its value before the damage.
    EXPECT_EQ(zn_cluster_get_used_length(cluster), used);
    zn_cluster_destroy(cluster);
  }
}

TEST(ZnClusterMaintenance, AnAnalysisPoolTakesBodiesAsTheyAre) {
  Pool pool;
  // Has to be set before the context is created from these settings, since the context is what
  // tells the verification that this is an analysis pool.
  zn_settings_set_integer(pool.settings(), ZN_SETTING_PoolType_, 1);
  zn_cluster* cluster = pool.cluster();
  ASSERT_EQ(put(pool, cluster, random_data(100, 1)), 1u);
  // Byte 0 belongs to the length word of the first element, so a real check could not even parse
  // the body. A result of 0 therefore shows that the body was not examined.
  zn_cluster_body_get_data(zn_cluster_get_body(cluster))[0] ^= 1;
  zn_cluster_context* context = zn_cluster_context_create(pool.settings());
  EXPECT_EQ(zn_cluster_verify(cluster, nullptr, context, true), 0u);
  EXPECT_TRUE(zn_cluster_is_verified(cluster));
  zn_cluster_context_destroy(context);
  zn_cluster_destroy(cluster);
}

// ------------------------------------------------------------ completion and rebuilding

// A cluster built from a known element list, its record, and its body bytes.
struct Built {
  std::vector<Bytes> data;      // the blocklets in order
  std::vector<Bytes> elements;  // their elements as stored
  Bytes record;                 // the header record
};

Built build(const Pool& pool, const std::vector<Bytes>& data) {
  zn_cluster* cluster = pool.cluster(21);
  Built b;
  for (u32 i = 0; i < data.size(); ++i) {
    // Blocklet i gets i + 1 references: no two counts are equal and none is 0. expect_found() can
    // thus tell whether a rebuild gave each blocklet its own old count back.
    EXPECT_EQ(put(pool, cluster, data[i], i + 1), 1u);
    const zn_cluster_blocklet_entry e = entry_at(cluster, i);
    const u8* at = zn_cluster_body_get_data(zn_cluster_get_body(cluster)) + e.offset;
    b.elements.emplace_back(at, at + e.serialised_length);
  }
  b.data = data;
  // Padding comes before the record is made, so that the record describes the cluster in its
  // padded form. The elements were copied out above because the body goes away with the cluster.
  zn_cluster_pad_body(cluster);
  b.record = record_of(pool, cluster);
  zn_cluster_destroy(cluster);
  return b;
}

struct Rebuilt {
  u64 code = 0;
  std::string lines;  // every message, one per line
  zn_cluster_reconstruction counters = {};
};

// Forces a rebuild of the loaded cluster over `bytes`.
Rebuilt rebuild(const Pool& pool, zn_cluster* cluster, const Bytes& bytes) {
  Rebuilt r;
  const u64 es = zn_cluster_complete(cluster, nullptr, nullptr, body_of(bytes), false, nullptr);
  EXPECT_EQ(es, 0u);  // sized to the header: taken as it is
  if (es != 0) es_free(es);
  zn_cluster_context* context = zn_cluster_context_create(pool.settings());
  const u64 result =
      zn_cluster_verify_body(cluster, nullptr, pool.statistics(), context, &r.counters, true, true);
  zn_cluster_context_destroy(context);
  r.code = es_code_or_zero(result);
  if (result != 0) {
    // A rebuild can report more than one problem in one error value, so all messages are collected
    // before the error is freed.
    for (u64 i = 0; i < es_count(result); ++i) r.lines += std::string(es_message(result, i)) + "\n";
    es_free(result);
  }
  return r;
}

// Every blocklet of the list is found with its data and its old reference
// count, except those named lost, which are placeholders now.
void expect_found(const Pool& pool, zn_cluster* cluster, const Built& b,
                  const std::vector<u32>& lost) {
  // The full check comes first, so that a header that contradicts itself is reported as such and
  // not as a missing blocklet.
  zn_cluster_check(cluster, HX_CHECK_FULL);
  EXPECT_TRUE(zn_cluster_is_verified(cluster));
  for (u32 i = 0; i < b.data.size(); ++i) {
    SCOPED_TRACE(i);
    const i64 at = find(pool, cluster, b.data[i]);
    // Holds for lost blocklets too: they must stay in the header under their old hash and count,
    // or the references to them would lead nowhere and a later repair could not find them.
    ASSERT_GE(at, 0);
    const zn_cluster_blocklet_entry e = entry_at(cluster, static_cast<u32>(at));
    EXPECT_EQ(e.reference_count, i + 1);
    const bool is_lost = std::find(lost.begin(), lost.end(), i) != lost.end();
    if (is_lost) {
      EXPECT_EQ(e.serialised_length, 0u);
      EXPECT_NE(e.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
    } else {
      EXPECT_EQ(data_of(cluster, static_cast<u32>(at)), b.data[i]);
    }
  }
  // The rebuilt header passes the record validation.
  const Bytes record = record_of(pool, cluster);
  const u64 es =
      zn_cluster_header_validate_record(pool.settings(), pool.states(), record.data() + 64);
  EXPECT_EQ(es, 0u) << (es != 0 ? es_message(es, 0) : "");
  if (es != 0) es_free(es);
}

TEST(ZnClusterMaintenance, RebuildFindsElementsAroundGarbage) {
  Pool pool;
  const Bytes garbage = random_data(37, 500);  // holds no marker
  const Built b = build(
      pool, {random_data(900, 1), text_data(3000, 2), random_data(1100, 3), text_data(2000, 4)});
  ASSERT_EQ(b.elements[1][0], 0xFF);  // the second is compressed
  struct Case {
    const char* what;
    Bytes body;
    std::vector<u32> lost;
    u64 code;
    const char* line;
  };
  Bytes broken_word = cat({b.elements[0], b.elements[1], b.elements[2], b.elements[3]});
  // The offset is the length of the first two elements, which is where the third one starts. The
  // value is larger than any body, so parsing has to fail at this element while its data stays
  // untouched.
  hx_le_put32(broken_word.data() + b.elements[0].size() + b.elements[1].size(), 0x7FFFFFFF);
  const Case cases[] = {
      {"intact", cat({b.elements[0], b.elements[1], b.elements[2], b.elements[3]}), {}, 0, ""},
      // Pass 1 stops at the garbage and resumes at the compressed marker;
      // the backward search cannot account for the garbage.
      {"garbage before a compressed element",
       cat({b.elements[0], garbage, b.elements[1], b.elements[2], b.elements[3]}),
       {},
       6,
       ""},
      // The third's length word is broken: the fourth is found at its old
      // offset and the third becomes a placeholder.
      {"a broken length word", broken_word, {2}, 6, ""},
      // Plain elements after garbage are found by searching backwards.
      {"garbage before plain elements",
       cat({b.elements[1], garbage, b.elements[0], b.elements[2]}),
       {3},
       6,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zn_cluster* cluster = loaded(pool, b.record);
    // The inserted or missing bytes change the size, so the header's length is set to match.
    // Otherwise the completion in rebuild() would refuse the body before any rebuilding began.
    cluster->body_length = padded(c.body).size();
    const Rebuilt r = rebuild(pool, cluster, padded(c.body));
    EXPECT_EQ(r.code, c.code) << r.lines;
    if (*c.line != 0) {
      EXPECT_NE(r.lines.find(c.line), std::string::npos) << r.lines;
    }
    expect_found(pool, cluster, b, c.lost);
    // The counters must agree with the blocklets: a lost one counts as not found, and garbage must
    // never turn into an added blocklet.
    EXPECT_EQ(r.counters.not_found, c.lost.size());
    EXPECT_EQ(r.counters.added, 0u);
    // Garbage between elements is not carried over, so the found elements must have been moved
    // together from offset 0.
    expect_contiguous(cluster);
    zn_cluster_destroy(cluster);
  }
}

TEST(ZnClusterMaintenance, RebuildFindsAMetaDataBlockletByItsMagic) {
  Pool pool(COMPRESS_NONE);
  const Bytes meta = meta_data_blocklet();
  ASSERT_TRUE(zn_meta_data_array_check_buffer(meta.data(), meta.size()));
  const Built b = build(pool, {random_data(700, 1), meta});
  // Garbage before and after the meta-data element: no marker to resume at,
  // no old offset inside the range, and the backward search starts in the
  // garbage at the end.
  const Bytes body = cat({b.elements[0], random_data(30, 8), b.elements[1], random_data(21, 9)});
  zn_cluster* cluster = loaded(pool, b.record);
  cluster->body_length = padded(body).size();
  const Rebuilt r = rebuild(pool, cluster, padded(body));
  EXPECT_EQ(r.code, 6u);
  expect_found(pool, cluster, b, {});
  const i64 at = find(pool, cluster, meta);
  ASSERT_GE(at, 0);
  // put() was given no flags, so this flag comes from the content of the blocklet and not from the
  // test.
  EXPECT_NE(entry_at(cluster, static_cast<u32>(at)).flags & ZN_BLOCKLET_FLAG_META_DATA, 0u);
  zn_cluster_destroy(cluster);
}

TEST(ZnClusterMaintenance, AnExpansionTooLargeFailsOnlyItsElement) {
  Pool pool;
  const Built b = build(pool, {random_data(900, 1), random_data(1000, 2)});
  // A compressed element whose block expands beyond the largest blocklet.
  const Bytes huge = compressed_element(text_data(pool.maximum() + 100, 3));
  // An empty result would mean that the data could not be compressed. The body would then hold no
  // oversized element and the test would prove nothing.
  ASSERT_FALSE(huge.empty());
  const Bytes body = cat({b.elements[0], huge, b.elements[1]});
  zn_cluster* cluster = loaded(pool, b.record);
  cluster->body_length = padded(body).size();
  Rebuilt r;
  // An empty text means that no assertion fired. Expanding past the limit counts as damaged data,
  // which must give code 6 and must not stop the program.
  EXPECT_EQ(hx::assertion_message([&] { r = rebuild(pool, cluster, padded(body)); }), "");
  EXPECT_EQ(r.code, 6u);
  expect_found(pool, cluster, b, {});
  // The two plain elements around the oversized one survive, and it is not entered as a third
  // blocklet.
  EXPECT_EQ(zn_cluster_get_blocklet_count(cluster), 2u);
  zn_cluster_destroy(cluster);
}

TEST(ZnClusterMaintenance, CompletionTakesABodyOfTheRightSizeUnchecked) {
  Pool pool(COMPRESS_NONE);
  const Built b = build(pool, {random_data(1000, 1), random_data(2000, 2)});
  // The elements take 1004 + 2004 = 3008 bytes, which round up to 3072. These are the two sizes
  // accepted; 4096 is also a multiple of 512 but not the nearest one, so without repair it is
  // refused just as the shorter 2048 is.
  struct Case {
    const char* what;
    u64 header_length, body_size;
    bool repair;
    u64 code;
  } cases[] = {
      {"exact", 3008, 3008, false, 0},
      {"rounded up to the transfer size", 3008, 3072, false, 0},
      {"larger without repair", 3008, 4096, false, 6},
      {"shorter without repair", 3008, 2048, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zn_cluster* cluster = loaded(pool, b.record);
    cluster->body_length = c.header_length;
    // These bytes do not form the elements the header describes, so a success shows that the size
    // alone decided.
    Bytes bytes(c.body_size, 0x55);  // never looked at when the size agrees
    zn_cluster_body* body = body_of(bytes);
    const u64 es = zn_cluster_complete(cluster, nullptr, nullptr, body, c.repair, nullptr);
    EXPECT_EQ(es_code_or_zero(es), c.code);
    if (es != 0) {
      EXPECT_STREQ(es_message(es, 0),
                   "Body size does not match header body size. Internal reference #43DFEB2A.");
      es_free(es);
      EXPECT_FALSE(zn_cluster_is_complete(cluster));
      zn_cluster_body_destroy(body);  // still the caller's
    } else {
      EXPECT_TRUE(zn_cluster_is_complete(cluster));
    }
    zn_cluster_destroy(cluster);
  }
}

TEST(ZnClusterMaintenance, CompletionWithRepairRebuildsFromShortAndLongBodies) {
  Pool pool;
  const Built b = build(pool, {random_data(1000, 1), text_data(3000, 2), random_data(2000, 3)});
  const Bytes whole = cat({b.elements[0], b.elements[1], b.elements[2]});
  struct Case {
    const char* what;
    Bytes body;
    std::vector<u32> lost;
  };
  Bytes long_body = padded(whole);
  // The zeros make the body larger than the header's length and its round-up. That mismatch is
  // what starts the rebuild; the padded body alone would have been taken as it is.
  long_body.resize(long_body.size() + 2048, 0x00);
  const Case cases[] = {
      {"short: the last element is cut", Bytes(whole.begin(), whole.end() - 700), {2}},
      {"long: zeros beyond the padding", long_body, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log log;
    zn_cluster* cluster = loaded(pool, b.record);
    zn_cluster_reconstruction counters = {};
    // Expected to be 0 even in the case that loses a blocklet: with repair allowed, damage is
    // reported through the log and the counters and not as a failure.
    ASSERT_EQ(zn_cluster_complete(cluster, log.get(), nullptr, body_of(c.body), true, &counters),
              0u);
    EXPECT_TRUE(log.has(LOG_WARNING, "Cluster 21 contains corrupt data, cluster body size"));
    EXPECT_TRUE(log.has(LOG_WARNING, "*** Cluster 21 has been successfully verified"));
    expect_found(pool, cluster, b, c.lost);
    EXPECT_EQ(counters.not_found, c.lost.size());
    EXPECT_EQ(zn_cluster_get_modified_type(cluster), 22u);
    // After the rebuild the header and the body must agree on the size again, or the next
    // completion from storage would find the same mismatch.
    EXPECT_EQ(zn_cluster_body_get_size(zn_cluster_get_body(cluster)),
              zn_cluster_get_body_length(cluster));
    zn_cluster_destroy(cluster);
  }
}

// A completion's body need not be the one its header was written with, so
// its rebuild trusts no old offset: an element at a lost blocklet's place
// that hashes to something else is kept as a blocklet of its own.
TEST(ZnClusterMaintenance, ACompletionKeepsAnElementItDoesNotKnow) {
  Pool pool;
  const Built b = build(pool, {random_data(1000, 1), text_data(3000, 2), random_data(2000, 3)});
  Bytes first = b.elements[0];
  // Changes byte 5 of the data, behind the 4-byte length word. The element still parses, but its
  // hash is one that the header does not have.
  first[9] ^= 1;
  Bytes body = padded(cat({first, b.elements[1], b.elements[2]}));
  // The extra 2048 bytes make the sizes disagree; with equal sizes the body would be attached
  // without a look at its elements.
  body.resize(body.size() + 2048, 0x00);
  Log log;
  zn_cluster* cluster = loaded(pool, b.record);
  ASSERT_EQ(zn_cluster_complete(cluster, log.get(), nullptr, body_of(body), true, nullptr), 0u);
  EXPECT_FALSE(log.has(LOG_WARNING, "dropped"));
  // Three elements are found, the changed one among them, and the first blocklet of the old header
  // stays as a placeholder: 3 + 1 = 4.
  ASSERT_EQ(zn_cluster_get_blocklet_count(cluster), 4u);
  const zn_cluster_blocklet_entry kept = entry_at(cluster, 0);
  EXPECT_NE(kept.flags & ZN_BLOCKLET_FLAG_RECONSTRUCTED, 0u);
  // The element without its 4-byte length word is the data, with the changed byte still in it: the
  // blocklet is kept as found, not corrected.
  EXPECT_EQ(data_of(cluster, 0), Bytes(first.begin() + 4, first.end()));
  const zn_cluster_blocklet_entry lost =
      entry_at(cluster, static_cast<u32>(find(pool, cluster, b.data[0])));
  EXPECT_EQ(lost.serialised_length, 0u);
  EXPECT_NE(lost.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  zn_cluster_destroy(cluster);
}

TEST(ZnClusterMaintenance, AHeaderRebuiltFromItsBodyAlone) {
  Pool pool;
  const Built b = build(pool, {random_data(1000, 1), text_data(3000, 2), random_data(2000, 3)});
  const Bytes body = padded(cat({b.elements[0], b.elements[1], b.elements[2]}));
  Log log;
  // The cluster starts as number 3 and must end as 21, the number given to the call. With no old
  // header there are no counts to take over, so each blocklet gets the tenure count and the
  // statistic rises by 3.
  zn_cluster* cluster = pool.cluster(3, false);
  const i64 tenure_before = pool.stat(ZN_STAT_TENURE_BLOCKLETS);
  ASSERT_EQ(zn_cluster_reconstruct_header(log.get(), 21, body_of(body), cluster, pool.statistics()),
            0u);
  EXPECT_TRUE(
      log.has(LOG_WARNING, "Cluster header 21 was reconstructed. Cluster contains 3 blocklets."));
  EXPECT_EQ(zn_cluster_get_number(cluster), 21u);
  ASSERT_EQ(zn_cluster_get_blocklet_count(cluster), 3u);
  EXPECT_EQ(pool.stat(ZN_STAT_TENURE_BLOCKLETS), tenure_before + 3);
  for (u32 i = 0; i < 3; ++i) {
    const zn_cluster_blocklet_entry e = entry_at(cluster, i);
    EXPECT_EQ(e.reference_count, 0xFFFFFFFFu);
    EXPECT_NE(e.flags & ZN_BLOCKLET_FLAG_RECONSTRUCTED, 0u);
    EXPECT_EQ(data_of(cluster, i), b.data[i]);
  }
  zn_cluster_destroy(cluster);

  // With garbage between the elements the header is partly rebuilt.
  const Bytes damaged = padded(cat({b.elements[0], random_data(40, 9), b.elements[2]}));
  cluster = pool.cluster(3, false);
  ASSERT_EQ(zn_cluster_reconstruct_header(log.get(), 22, body_of(damaged), cluster, nullptr), 0u);
  EXPECT_TRUE(log.has(LOG_WARNING, "Cluster header 22 was partially reconstructed."));
  EXPECT_EQ(zn_cluster_get_blocklet_count(cluster), 2u);
  EXPECT_EQ(data_of(cluster, 0), b.data[0]);
  EXPECT_EQ(data_of(cluster, 1), b.data[2]);
  zn_cluster_destroy(cluster);
}

// ------------------------------------------------------------ properties

// Random additions, reference changes, compactions, truncations and repairs
// against a model list; after every step the cluster passes its full check
// and every referenced blocklet reads back as the model holds it.
TEST(ZnClusterMaintenance, ModelOfAddCompactTruncateRepair) {
  Pool pool;
  // A fixed seed makes a failure repeatable. Each step draws from the same generator, so adding or
  // removing a draw anywhere changes all later steps.
  std::mt19937 rng(4242);
  struct Blocklet {
    Bytes data;
    u32 references;
  };
  for (u32 run = 0; run < 20; ++run) {
    zn_cluster* cluster = pool.cluster(30 + run);
    std::vector<Blocklet> model;
    for (u32 step = 0; step < 40; ++step) {
      // Half of the steps add a blocklet, two in ten change a count, and compaction, damage with
      // repair, and the trip through storage get one in ten each. While there is nothing to work
      // on, a step that needs a blocklet does nothing and the checks below still run.
      const u32 op = rng() % 10;
      if (op < 5) {
        const u32 length = 64 + rng() % 6000;
        Bytes data = (rng() & 1) ? text_data(length, rng()) : random_data(length, rng());
        const u32 references = rng() % 3;
        // A full cluster refuses the blocklet, which is no failure here. The model takes over only
        // what was accepted, or the two would drift apart.
        if (put(pool, cluster, data, references) == 1) model.push_back({data, references});
      } else if (op < 7 && !model.empty()) {
        const u32 i = rng() % static_cast<u32>(model.size());
        const i64 at = find(pool, cluster, model[i].data);
        ASSERT_GE(at, 0);
        model[i].references = rng() % 2;
        zn_cluster_set_reference_count(cluster, nullptr, nullptr, static_cast<u32>(at),
                                       model[i].references);
      } else if (op == 7) {
        ASSERT_EQ(zn_cluster_compact(cluster, nullptr, nullptr, nullptr), 0u);
        std::vector<Blocklet> kept;
        for (const Blocklet& m : model)
          if (m.references != 0) kept.push_back(m);
        model = kept;
      } else if (op == 8 && !model.empty()) {
        // Damage one element and repair it from the model's data.
        const u32 i = rng() % static_cast<u32>(model.size());
        const u32 at = static_cast<u32>(find(pool, cluster, model[i].data));
        const zn_cluster_blocklet_entry e = entry_at(cluster, at);
        // Skips the first 4 bytes of the element, the length word or the marker, so that the
        // damage falls into the data or the compressed block. For an element of 504 bytes the
        // changed byte lies between 4 and 503.
        zn_cluster_body_get_data(
            zn_cluster_get_body(cluster))[e.offset + 4 + rng() % (e.serialised_length - 4)] ^= 0x40;
        // Also makes the cluster notice the damage, so the repair below starts from a flagged
        // blocklet.
        EXPECT_TRUE(data_of(cluster, at).empty());
        u32 index = at;
        ASSERT_EQ(zn_cluster_repair_blocklet(cluster, nullptr, &index, model[i].data.data(),
                                             static_cast<u32>(model[i].data.size())),
                  1u);
      } else if (op == 9 && zn_cluster_get_blocklet_count(cluster) != 0) {
        // Truncation works on the stored header: the cluster goes out and
        // comes back incomplete, and returns complete with its body.
        zn_cluster_pad_body(cluster);
        const Bytes record = record_of(pool, cluster);
        // From here the old cluster has no body; the bytes pass to `stored` when the completion
        // succeeds. The record has to be taken before this, while header and body are still
        // together.
        zn_cluster_body* body = zn_cluster_detach_body(cluster);
        zn_cluster* stored = loaded(pool, record);
        if (zn_cluster_can_truncate(stored)) {
          ASSERT_EQ(zn_cluster_truncate(stored, nullptr, nullptr, nullptr), 0u);
          // The writer cuts the stored body to the new length.
          const u64 cut = (zn_cluster_get_body_length(stored) + 511) / 512 * 512;
          ASSERT_EQ(zn_cluster_body_resize(body, nullptr, "TEST", cut), 0u);
          // Removing every unreferenced blocklet is right here only because a cluster can be
          // truncated just when all of them lie at the end.
          std::vector<Blocklet> kept;
          for (const Blocklet& m : model)
            if (m.references != 0) kept.push_back(m);
          model = kept;
        }
        const u64 es = zn_cluster_complete(stored, nullptr, nullptr, body, true, nullptr);
        ASSERT_EQ(es, 0u);
        zn_cluster_destroy(cluster);
        cluster = stored;
      }
      zn_cluster_check(cluster, HX_CHECK_FULL);
      // Equal counts also rule out leftovers, such as a placeholder that a repair should have
      // replaced; the loop below could not see those, as it visits only what the model knows.
      ASSERT_EQ(zn_cluster_get_blocklet_count(cluster), model.size()) << "step " << step;
      for (const Blocklet& m : model) {
        const i64 at = find(pool, cluster, m.data);
        ASSERT_GE(at, 0);
        EXPECT_EQ(zn_cluster_get_reference_count(cluster, static_cast<u32>(at)), m.references);
        EXPECT_EQ(data_of(cluster, static_cast<u32>(at)), m.data) << "step " << step;
      }
    }
    zn_cluster_destroy(cluster);
  }
}

// Forced rebuilds over arbitrary bodies and old headers: codes only, never
// an assertion, and what comes out passes the record validation.
TEST(ZnClusterMaintenance, RebuildingArbitraryBodiesAnswersCodes) {
  Pool pool;
  std::mt19937 rng(99);
  const u32 rounds = 150;
  for (u32 round = 0; round < rounds; ++round) {
    std::vector<Bytes> data;
    // At most 8 blocklets of up to 5000 bytes: 8 * 5004 = 40032 bytes at most when stored plain,
    // so build() can expect each addition to succeed.
    const u32 n = 1 + rng() % 8;
    for (u32 i = 0; i < n; ++i) {
      const u32 length = 1 + rng() % 5000;
      data.push_back((rng() & 1) ? text_data(length, rng()) : random_data(length, rng()));
    }
    const Built b = build(pool, data);
    Bytes body;
    for (const Bytes& e : b.elements) body.insert(body.end(), e.begin(), e.end());
    switch (rng() % 4) {
      case 0:  // flipped bytes
        // The limit is drawn again before each pass, so the number of passes varies between 1 and
        // 6. A pass may change nothing, when the byte drawn is 0.
        for (u32 f = 0; f < 1 + rng() % 6; ++f) body[rng() % body.size()] ^= static_cast<u8>(rng());
        break;
      case 1:  // garbage inserted
        body.insert(body.begin() + static_cast<long>(rng() % body.size()), 1 + rng() % 300,
                    static_cast<u8>(rng()));
        break;
      case 2: {  // a piece cut out
        const u64 from = rng() % body.size();
        // The end lies between `from` and the size of the body, both included. The piece may
        // therefore be empty, reach to the end, or be the whole body.
        const u64 to = from + rng() % (body.size() - from + 1);
        body.erase(body.begin() + static_cast<long>(from), body.begin() + static_cast<long>(to));
        break;
      }
      default:  // a length word or marker planted
        if (body.size() >= 4) {
          // The position runs from 0 to size - 4, so the four bytes always fit. A small number can
          // pass for a plausible length that leads the parser into the middle of other elements,
          // which is harder to tell from sound data than an impossible one.
          hx_le_put32(body.data() + rng() % (body.size() - 3),
                      (rng() & 1) ? 0xFFFFFFFFu : rng() % 9000);
        }
        break;
    }
    if (body.size() > 65536) body.resize(65536);
    const Bytes bytes = padded(body);
    // The old header: the body's own, none, or another body's.
    zn_cluster* cluster = nullptr;
    switch (rng() % 4) {
      case 0:
        cluster = pool.cluster(21, false);
        break;
      case 1:
        // The header describes blocklets that this body does not hold, so its offsets and hashes
        // mislead. The rebuild must not trust them and turns what it cannot find into
        // placeholders.
        cluster = loaded(pool, build(pool, {random_data(1 + rng() % 3000, rng()),
                                            text_data(1 + rng() % 3000, rng())})
                                   .record);
        break;
      default:
        cluster = loaded(pool, b.record);
        break;
    }
    // Also needed for the cluster without a header of its own: completion compares sizes first,
    // and a mismatch would end the round before the rebuild.
    cluster->body_length = bytes.size();
    Rebuilt r;
    EXPECT_EQ(hx::assertion_message([&] { r = rebuild(pool, cluster, bytes); }), "") << round;
    EXPECT_TRUE(r.code == 0 || r.code == 6) << round << " " << r.code;
    zn_cluster_check(cluster, HX_CHECK_FULL);
    const Bytes record = record_of(pool, cluster);
    const u64 es =
        zn_cluster_header_validate_record(pool.settings(), pool.states(), record.data() + 64);
    EXPECT_EQ(es, 0u) << round;
    if (es != 0) es_free(es);
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(cluster); ++i) {
      // Placeholders have no bytes to read. Each element that was found must read back through the
      // header's checks, so the rebuilt entry has to agree with the bytes it points at.
      if (entry_at(cluster, i).serialised_length != 0) {
        EXPECT_FALSE(data_of(cluster, i).empty()) << round;
      }
    }
    zn_cluster_destroy(cluster);
  }
}

}  // namespace zn_cluster_maintenance_test
}  // namespace
