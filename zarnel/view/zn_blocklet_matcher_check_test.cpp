// The matcher's checks of one candidate blocklet. The candidate check runs
// on a cluster made in memory; the parsed check on clusters checked out of
// a real cluster cache through a view (the cache's bench, a session
// journal over a master journal in the same scratch root), so that the body
// reads and compactions it asks of the view really happen.
#include "zarnel/view/zn_blocklet_matcher_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/view/zn_view_bench_testing.h"

namespace zn_matcher_check_test {

using zn_cluster_cache_testing::take_text;
using zn_cluster_testing::Bytes;
using zn_cluster_testing::random_data;
using zn_cluster_testing::text_data;

// A parsed blocklet over the plain bytes `data` with `hash` (which a test
// may give another blocklet's, to make a collision).
zn_parsed_blocklet parsed(const Bytes& data, const Bytes& hash) {
  zn_parsed_blocklet record;
  zn_parsed_blocklet_initialise_checked(&record, data.data(), data.size(), 0, data.size(),
                                        data.size(), 0, 0, 0, hash.data(), hash.size());
  return record;
}

// Adds plain `data` under `hash` (the data's own unless given) and answers
// its index.
u32 add(zn_cluster* cluster, zn_statistics* statistics, log_object* log, const Bytes& data,
        const Bytes& hash, u32 flags = 0, u32 references = 1) {
  EXPECT_EQ(zn_cluster_add_blocklet(cluster, statistics, ZN_CLUSTER_OWN_COMPRESSION, data.data(),
                                    static_cast<u32>(data.size()), static_cast<u32>(data.size()),
                                    hash.data(), flags, references, log),
            1u);
  return static_cast<u32>(zn_cluster_find_blocklet(cluster, hash.data()));
}

u32 flags_of(const zn_cluster* cluster, u32 index) {
  return zn_cluster_blocklets_get_flags(zn_cluster_get_blocklets(cluster), index);
}

// ------------------------------------------------------------ the candidate check

TEST(MatcherCheckCandidate, HashLengthPlaceholderAndCopyMode) {
  zn_cluster_testing::Pool pool(COMPRESS_NONE);
  zn_cluster_testing::Log log;
  zn_cluster* c = pool.cluster();
  const Bytes plain = text_data(1000, 1), duplicate = text_data(1000, 2), held = text_data(1000, 3),
              marked = text_data(1000, 4);
  const Bytes h_plain = pool.hash(plain), h_duplicate = pool.hash(duplicate),
              h_held = pool.hash(held), h_marked = pool.hash(marked);
  const u32 i_plain = add(c, pool.statistics(), log.get(), plain, h_plain);
  const u32 i_duplicate =
      add(c, pool.statistics(), log.get(), duplicate, h_duplicate, ZN_BLOCKLET_FLAG_DUPLICATE);
  ASSERT_EQ(zn_cluster_add_placeholder_hash(c, log.get(), 1000, h_held.data(), false, 1), 1u);
  const u32 i_held = static_cast<u32>(zn_cluster_find_blocklet(c, h_held.data()));
  const u32 i_marked = add(c, pool.statistics(), log.get(), marked, h_marked);
  zn_cluster_set_blocklet_flags(c, i_marked, ZN_MATCH_COLLISION_FLAG, true);
  // The key (first 8 bytes) of the plain blocklet with a different tail:
  // what a damaged table or key map would lead to.
  Bytes h_near = h_plain;
  h_near.back() ^= 0x55;

  struct Case {
    const char* what;
    u32 index;
    const Bytes* hash;
    u64 length;
    u32 mode;
    bool accept;
    bool match;
    bool collision;
    i64 collisions;  // ZN_STAT_BLOCKLET_HASH_COLLISION_COUNT added
    i64 faults;      // ZN_STAT_CLUSTER_HEADER_FAULT_COUNT added
  };
  const Case cases[] = {
      {"plain, mode 0", i_plain, &h_plain, 1000, ZN_MATCH_COPY_PLAIN, false, true, false, 0, 0},
      {"plain, mode 1", i_plain, &h_plain, 1000, ZN_MATCH_COPY_ANY, false, true, false, 0, 0},
      {"plain, mode 2", i_plain, &h_plain, 1000, ZN_MATCH_COPY_DUPLICATE, false, false, false, 0,
       0},
      {"length not checked", i_plain, &h_plain, 0, ZN_MATCH_COPY_PLAIN, false, true, false, 0, 0},
      {"duplicate, mode 0", i_duplicate, &h_duplicate, 1000, ZN_MATCH_COPY_PLAIN, false, false,
       false, 0, 0},
      {"duplicate, mode 1", i_duplicate, &h_duplicate, 1000, ZN_MATCH_COPY_ANY, false, true, false,
       0, 0},
      {"duplicate, mode 2", i_duplicate, &h_duplicate, 1000, ZN_MATCH_COPY_DUPLICATE, false, true,
       false, 0, 0},
      {"placeholder refused", i_held, &h_held, 1000, ZN_MATCH_COPY_PLAIN, false, false, false, 0,
       0},
      {"placeholder accepted", i_held, &h_held, 1000, ZN_MATCH_COPY_PLAIN, true, true, false, 0, 0},
      {"collision mark reported", i_marked, &h_marked, 1000, ZN_MATCH_COPY_PLAIN, false, true, true,
       0, 0},
      {"other length: a collision", i_plain, &h_plain, 999, ZN_MATCH_COPY_PLAIN, false, false, true,
       1, 0},
      {"same key, other hash: a header fault", i_plain, &h_near, 1000, ZN_MATCH_COPY_PLAIN, false,
       false, false, 0, 1},
      {"other hash", i_plain, &h_marked, 1000, ZN_MATCH_COPY_ANY, true, false, false, 0, 0},
  };
  for (const Case& k : cases) {
    log.clear();
    const i64 collisions = pool.stat(ZN_STAT_BLOCKLET_HASH_COLLISION_COUNT);
    const i64 faults = pool.stat(ZN_STAT_CLUSTER_HEADER_FAULT_COUNT);
    bool collision = !k.collision;
    EXPECT_EQ(zn_blocklet_matcher_check_candidate(log.get(), pool.statistics(), c, k.index,
                                                  k.hash->data(), k.length, pool.hash_width(),
                                                  k.mode, k.accept, &collision),
              k.match)
        << k.what;
    EXPECT_EQ(collision, k.collision) << k.what;
    EXPECT_EQ(pool.stat(ZN_STAT_BLOCKLET_HASH_COLLISION_COUNT) - collisions, k.collisions)
        << k.what;
    EXPECT_EQ(pool.stat(ZN_STAT_CLUSTER_HEADER_FAULT_COUNT) - faults, k.faults) << k.what;
    EXPECT_EQ(log.has(LOG_WARNING, "Blocklet hash collision detected by blocklet length check."),
              k.collisions != 0)
        << k.what;
  }
  // The candidate check only reports: it marks nothing.
  EXPECT_EQ(flags_of(c, i_plain) & ZN_MATCH_COLLISION_FLAG, 0u);
  zn_cluster_destroy(c);
}

TEST(MatcherCheckDeathTest, MisuseAsserts) {
  zn_cluster_testing::Pool pool(COMPRESS_NONE);
  zn_cluster_testing::Log log;
  zn_cluster* c = pool.cluster();
  const Bytes data = text_data(1000, 1), hash = pool.hash(data);
  const u32 index = add(c, pool.statistics(), log.get(), data, hash);
  bool collision = false, found = false;
  EXPECT_DEATH(
      zn_blocklet_matcher_check_candidate(log.get(), pool.statistics(), c, index, hash.data(), 0,
                                          pool.hash_width(), 3, false, &collision),
      "Unknown match blocklet copy flag.");
  // Comparing data of a compressed parsed blocklet is the caller's to
  // avoid: it decompresses first or does not ask for the comparison.
  Bytes work(data.size() + 4), block(data.size() + 4 + 64);
  zn_parsed_blocklet compressed = parsed(data, hash);
  ASSERT_EQ(take_text(zn_parsed_blocklet_compress(&compressed, COMPRESS_LZ_JB, 2, work.data(),
                                                  work.size(), block.data(), block.size())),
            "");
  ASSERT_NE(compressed.flags & ZN_BLOCKLET_COMPRESSED, 0u);
  u32 at = index;
  EXPECT_DEATH(zn_blocklet_matcher_check_parsed(nullptr, log.get(), pool.statistics(), c, &at,
                                                &compressed, true, &found, &collision),
               "Checking compressed blocklet data is not currently supported.");
  zn_parsed_blocklet empty = parsed(data, hash);
  empty.data = nullptr;
  EXPECT_DEATH(zn_blocklet_matcher_check_parsed(nullptr, log.get(), pool.statistics(), c, &at,
                                                &empty, false, &found, &collision),
               "Parsed blocklet contains no blocklet data.");
  zn_cluster_destroy(c);
}

// ------------------------------------------------------------ the parsed check

// What one parsed check answered.
struct Answer {
  std::string error;
  bool found;
  bool collision;
  u32 index;
};

Answer check(zn_view_bench_testing::ViewBench& b, zn_cluster* c, u32 index,
             const zn_parsed_blocklet& blocklet, bool check_data) {
  Answer a{"", false, false, index};
  a.error =
      take_text(zn_blocklet_matcher_check_parsed(b.view(), b.log(), b.statistics(), c, &a.index,
                                                 &blocklet, check_data, &a.found, &a.collision));
  return a;
}

// The stored data of blocklet `index` (empty when it cannot be read).
Bytes stored(zn_view_bench_testing::ViewBench& b, zn_cluster* c, u32 index) {
  const u32 length = zn_cluster_blocklets_get_length(zn_cluster_get_blocklets(c), index);
  Bytes out(length);
  const u64 es = zn_cluster_get_blocklet_data(c, b.log(), nullptr, index, out.data(), length);
  if (es != 0) {
    es_free(es);
    return {};
  }
  return out;
}

// Two blocklets with one hash and different lengths: the first parsed
// check that meets them marks the stored one, and from then on every match
// of the hash compares data, whatever the caller asked.
TEST(MatcherCheckParsed, LengthCollisionMarksAndLaterMatchesCompareData) {
  zn_view_bench_testing::ViewBench b;
  zn_cluster* c = b.check_out(1);
  const Bytes data = text_data(2000, 1), hash = b.hash(data);
  const Bytes longer = text_data(2100, 2), same_length = text_data(2000, 3);
  const u32 index = add(c, b.statistics(), b.log(), data, hash);

  Answer a = check(b, c, index, parsed(longer, hash), false);
  EXPECT_EQ(a.error, "");
  EXPECT_FALSE(a.found);
  EXPECT_TRUE(a.collision);
  EXPECT_EQ(flags_of(c, index) & ZN_MATCH_COLLISION_FLAG, ZN_MATCH_COLLISION_FLAG);
  EXPECT_EQ(b.stat(ZN_STAT_BLOCKLET_HASH_COLLISION_COUNT), 1);
  EXPECT_TRUE(
      b.captured().has(LOG_WARNING, "Blocklet hash collision detected by blocklet length check."));

  struct Case {
    const char* what;
    const Bytes* data;
    bool found;
  };
  const Case cases[] = {
      {"the stored data", &data, true},
      {"other data of the same length", &same_length, false},
      {"the longer one again", &longer, false},
  };
  for (const Case& k : cases) {
    a = check(b, c, index, parsed(*k.data, hash), false);
    EXPECT_EQ(a.error, "") << k.what;
    EXPECT_EQ(a.found, k.found) << k.what;
    EXPECT_TRUE(a.collision) << k.what;
  }
  // A marked blocklet is compared, not counted again.
  EXPECT_EQ(b.stat(ZN_STAT_BLOCKLET_HASH_COLLISION_COUNT), 1);
  b.check_in(c);
}

TEST(MatcherCheckParsed, DataComparison) {
  zn_view_bench_testing::ViewBench b;
  const Bytes data = text_data(2000, 1), hash = b.hash(data);
  const Bytes other = text_data(2000, 7);
  Bytes near = hash;
  near.back() ^= 0x55;
  struct Case {
    const char* what;
    const Bytes* data;
    const Bytes* hash;
    bool check_data;
    bool damage;  // the stored element's data bytes spoiled first
    bool found;
    bool collision;
    bool marked;
    i64 faults;
  };
  const Case cases[] = {
      {"equal data", &data, &hash, true, false, true, false, false, 0},
      {"different data", &other, &hash, true, false, false, true, true, 0},
      {"not compared without check-data", &other, &hash, false, false, true, false, false, 0},
      {"damaged stored data is repaired", &data, &hash, true, true, true, false, false, 0},
      {"same key, other hash", &data, &near, true, false, false, false, false, 1},
  };
  u32 number = 1;
  for (const Case& k : cases) {
    b.captured().clear();
    zn_cluster* c = b.check_out(number++);
    const u32 index = add(c, b.statistics(), b.log(), data, hash);
    if (k.damage) {
      u8* body = zn_cluster_body_get_data(zn_cluster_get_body(c));
      body[zn_cluster_blocklets_get_offset(zn_cluster_get_blocklets(c), index) + 4] ^= 0xFF;
    }
    const i64 faults = b.stat(ZN_STAT_CLUSTER_HEADER_FAULT_COUNT);
    const Answer a = check(b, c, index, parsed(*k.data, *k.hash), k.check_data);
    EXPECT_EQ(a.error, "") << k.what;
    EXPECT_EQ(a.found, k.found) << k.what;
    EXPECT_EQ(a.collision, k.collision) << k.what;
    EXPECT_EQ((flags_of(c, a.index) & ZN_MATCH_COLLISION_FLAG) != 0, k.marked) << k.what;
    EXPECT_EQ(b.stat(ZN_STAT_CLUSTER_HEADER_FAULT_COUNT) - faults, k.faults) << k.what;
    EXPECT_EQ(b.captured().has(LOG_WARNING,
                               "Blocklet hash collision detected by blocklet length "
                               "check or data comparison."),
              k.marked)
        << k.what;
    if (k.damage) {
      EXPECT_EQ(stored(b, c, a.index), data) << k.what;
    }
    b.check_in(c);
  }
}

// Stored data that reads back damaged and cannot be repaired is no match,
// and no collision either: marked 0x1, every later match of the hash
// would compare data and report a collision that is none. Here the stored
// element is compressed, the pool no longer compresses, and the body has
// no room for the plain element the repair would write.
TEST(MatcherCheckParsed, DamagedDataThatCannotBeRepairedIsNoCollision) {
  zn_view_bench_testing::ViewBench b(COMPRESS_LZ_JB);
  const Bytes data = text_data(8000, 1), hash = b.hash(data);
  zn_cluster* c = b.check_out(1);
  const u32 index = add(c, b.statistics(), b.log(), data, hash);
  ASSERT_NE(flags_of(c, index) & ZN_BLOCKLET_FLAG_COMPRESSED, 0u);
  for (u32 f = 0; f < 8; f++) {
    const Bytes filler = random_data(7600, 10 + f);
    add(c, b.statistics(), b.log(), filler, b.hash(filler));
  }
  b.check_in(c);
  b.bench().set(ZN_SETTING_CompressionFunction, COMPRESS_NONE);
  b.reopen();

  c = b.check_out(1);
  const zn_cluster_blocklets* table = zn_cluster_get_blocklets(c);
  const u32 at = static_cast<u32>(zn_cluster_find_blocklet(c, hash.data()));
  u8* body = zn_cluster_body_get_data(zn_cluster_get_body(c));
  body[zn_cluster_blocklets_get_offset(table, at) +
       zn_cluster_blocklets_get_serialised_length(table, at) / 2] ^= 0xFF;
  const i64 collisions = b.stat(ZN_STAT_BLOCKLET_HASH_COLLISION_COUNT);
  const Answer a = check(b, c, at, parsed(data, hash), true);
  EXPECT_EQ(a.error, "");
  EXPECT_FALSE(a.found);
  EXPECT_FALSE(a.collision);
  EXPECT_EQ(flags_of(c, a.index) & ZN_MATCH_COLLISION_FLAG, 0u);
  EXPECT_EQ(b.stat(ZN_STAT_BLOCKLET_HASH_COLLISION_COUNT), collisions);
  EXPECT_TRUE(b.captured().has(LOG_WARNING, "Failed to repair blocklet in cluster 1."));
  b.check_in(c);
}

// A compressed parsed blocklet meeting a marked blocklet is compared after
// decompressing it.
TEST(MatcherCheckParsed, CompressedBlockletComparedWithAMarkedOne) {
  zn_view_bench_testing::ViewBench b;
  zn_cluster* c = b.check_out(1);
  const Bytes data = text_data(3000, 1), hash = b.hash(data), other = text_data(3000, 2);
  const u32 index = add(c, b.statistics(), b.log(), data, hash);
  zn_cluster_set_blocklet_flags(c, index, ZN_MATCH_COLLISION_FLAG, true);
  for (const Bytes* bytes : {&data, &other}) {
    Bytes work(bytes->size() + 4), block(bytes->size() + 4 + 64);
    zn_parsed_blocklet record = parsed(*bytes, hash);
    ASSERT_EQ(take_text(zn_parsed_blocklet_compress(&record, COMPRESS_LZ_JB, 2, work.data(),
                                                    work.size(), block.data(), block.size())),
              "");
    ASSERT_NE(record.flags & ZN_BLOCKLET_COMPRESSED, 0u);
    const Answer a = check(b, c, index, record, false);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.found, bytes == &data);
    EXPECT_TRUE(a.collision);
  }
  b.check_in(c);
}

// Duplicates never match the store path; a placeholder of another length
// is left alone.
TEST(MatcherCheckParsed, DuplicatesAndPlaceholdersOfAnotherLengthDoNotMatch) {
  zn_view_bench_testing::ViewBench b;
  zn_cluster* c = b.check_out(1);
  const Bytes data = text_data(2000, 1), hash = b.hash(data);
  const Bytes held = text_data(2000, 2), held_hash = b.hash(held);
  const u32 duplicate = add(c, b.statistics(), b.log(), data, hash, ZN_BLOCKLET_FLAG_DUPLICATE);
  ASSERT_EQ(zn_cluster_add_placeholder_hash(c, b.log(), 1500, held_hash.data(), false, 1), 1u);
  const u32 placeholder = static_cast<u32>(zn_cluster_find_blocklet(c, held_hash.data()));
  for (bool check_data : {false, true}) {
    Answer a = check(b, c, duplicate, parsed(data, hash), check_data);
    EXPECT_EQ(a.error, "");
    EXPECT_FALSE(a.found);
    EXPECT_FALSE(a.collision);
    a = check(b, c, placeholder, parsed(held, held_hash), check_data);
    EXPECT_EQ(a.error, "");
    EXPECT_FALSE(a.found);
    EXPECT_NE(flags_of(c, a.index) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u);
  }
  b.check_in(c);
}

// A placeholder is filled from the parsed data: at once when the body has
// room, after a compaction through the view when only that makes room,
// and not at all otherwise. The clusters are written and read back, so
// the check reads each body through the view.
TEST(MatcherCheckParsed, PlaceholderRepair) {
  zn_view_bench_testing::ViewBench b;
  const Bytes data = random_data(8000, 1), hash = b.hash(data);
  const Bytes filler_data = random_data(7600, 2);
  struct Case {
    const char* what;
    u32 fillers;                 // blocklets of 7600 bytes beside the placeholder
    u32 filler_references;       // their reference count
    u32 placeholder_references;  // the placeholder's
    bool compaction_disabled;
    bool found;
    const char* line;  // what the log says
    u32 level;
  };
  const Case cases[] = {
      {"room", 2, 1, 1, false, true, "Repaired blocklet in cluster", LOG_WARNING},
      {"room after compaction", 8, 0, 1, false, true, "Repaired blocklet in cluster", LOG_WARNING},
      {"no room", 8, 1, 1, false, false,
       "Cluster body does not have enough space. Internal "
       "reference #E4944460.",
       LOG_WARNING},
      {"gone after compaction", 8, 0, 0, false, false,
       "The corrupt blocklet went missing after "
       "compaction. Internal reference #3CD1084F.",
       LOG_WARNING},
      {"compaction refused", 8, 0, 1, true, false, "Failed to compact cluster", LOG_INFORMATION},
  };
  const u32 count = sizeof(cases) / sizeof(cases[0]);
  for (u32 k = 0; k < count; k++) {
    zn_cluster* c = b.check_out(k + 1);
    for (u32 f = 0; f < cases[k].fillers; f++) {
      Bytes filler = filler_data;
      filler[0] = static_cast<u8>(f);
      add(c, b.statistics(), b.log(), filler, b.hash(filler), 0, cases[k].filler_references);
    }
    ASSERT_EQ(zn_cluster_add_placeholder_hash(c, b.log(), static_cast<u32>(data.size()),
                                              hash.data(), false, cases[k].placeholder_references),
              1u)
        << cases[k].what;
    b.check_in(c);
  }
  b.reopen();
  for (u32 k = 0; k < count; k++) {
    const Case& test = cases[k];
    b.captured().clear();
    zn_states_set(b.states(), ZN_STATES_COMPACT_DISABLED, test.compaction_disabled ? 1 : 0);
    zn_cluster* c = b.check_out(k + 1, false);
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(zn_cluster_is_complete(c)) << test.what;
    const u32 index = static_cast<u32>(zn_cluster_find_blocklet(c, hash.data()));
    const Answer a = check(b, c, index, parsed(data, hash), false);
    EXPECT_EQ(a.error, "") << test.what;
    EXPECT_EQ(a.found, test.found) << test.what;
    EXPECT_FALSE(a.collision) << test.what;
    EXPECT_TRUE(b.captured().has(test.level, test.line)) << test.what;
    if (test.found) {
      EXPECT_EQ(flags_of(c, a.index) & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u) << test.what;
      EXPECT_EQ(stored(b, c, a.index), data) << test.what;
    }
    if (std::strstr(test.line, "3CD1084F") != nullptr) {
      EXPECT_EQ(a.index, ZN_MATCH_BLOCKLET_GONE) << test.what;
    }
    b.check_in(c);
  }
  zn_states_set(b.states(), ZN_STATES_COMPACT_DISABLED, 0);
}

}  // namespace zn_matcher_check_test
