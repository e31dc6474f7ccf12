#include "zarnel/view/zn_blocklet_matcher.h"

#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_disk_cycle.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/view/zn_blocklet_matcher_check.h"
#include "zarnel/view/zn_cluster_view.h"

#define MATCH_LOG(log, level, ...) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__)

namespace {

constexpr u32 kMag1 = 0x8606e513;
constexpr u32 kMag2 = 0xd626dcff;

// One match on the caller's stack: what is sought, how, and what was
// learnt. It has no object kind: it never outlives the call.
struct Match {
  u32 mag1;
  zn_zarnel* pool;
  zn_cluster_view* view;
  log_object* log;
  zn_blob_budget* budget;            // NULL: no limit
  zn_cycle_lock* lock;               // NULL or the caller's (or the hash path's own)
  u32 excluded;                      // a cluster never offered by the index; 0 none
  const zn_parsed_blocklet* parsed;  // the store path's blocklet; NULL on the others
  const u8* hash;                    // the sought hash, `width` bytes
  u64 width;                         // the pool's hash width
  u64 length;                        // 0: not checked
  bool check_data;                   // compare the parsed data
  u32 copy_mode;                     // ZN_MATCH_COPY_*
  bool accept_placeholder;           // a placeholder counts as a match
  bool release_on_denial;            // touch a denied cluster once (option 32)
  bool matched;                      // a cluster held the blocklet
  bool lock_known;                   // `lock` is known to hold the hash's cycle
  u32 only_cluster;                  // index_has_entry: the entry sought; 0 otherwise
  zn_cluster* current;               // checked out through the view, or NULL
  u32 index;                         // the blocklet in `current`; ZN_MATCH_NO_BLOCKLET
  bool collision;                    // a stored blocklet has the hash and other bytes
  bool unavailable;                  // no cluster could be looked at
  bool header_write_denied;          // the budget refused a cluster's header write
  u32 mag2;
};

void match_check(const Match* m) {
  HX_ASSERT(m != nullptr, "Blocklet match is NULL.");
  HX_ASSERT(m->mag1 == kMag1, "Mag1.");
  HX_ASSERT(m->mag2 == kMag2, "Mag2.");
}

// Everything cleared but what the caller gives.
void match_init(Match* m, zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                zn_blob_budget* budget, zn_cycle_lock* lock, zn_cluster* current, const u8* hash,
                u64 width) {
  *m = Match{};
  m->mag1 = kMag1;
  m->mag2 = kMag2;
  m->pool = pool;
  m->view = view;
  m->log = log;
  m->budget = budget;
  m->lock = lock;
  m->hash = hash;
  m->width = width;
  m->copy_mode = ZN_MATCH_COPY_PLAIN;
  m->current = current;
  m->index = ZN_MATCH_NO_BLOCKLET;
}

// Counts the denied header write the unavailable answer came from, then
// spoils the guard words so a stale pointer to the record asserts.
void match_finalise(Match* m) {
  match_check(m);
  if (m->unavailable && m->header_write_denied)
    zn_statistics_add(zn_zarnel_get_statistics(m->pool), m->log,
                      ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
  m->mag1 = ~kMag1;
  m->mag2 = ~kMag2;
}

u64 key_of(const u8* hash) {
  u64 key = 0;
  for (u32 b = 0; b < 8; ++b) key |= u64{hash[b]} << (8 * b);
  return key;
}

zn_statistics* statistics_of(const Match* m) { return zn_zarnel_get_statistics(m->pool); }

// The stale index entry {sought key, c}: a compacted cluster may have lost
// more of the keys the index files under it, and those are queued at once
// (the ones compaction recorded as deduplicated and not excluded from the
// unreferenced list, and whose hash the cluster no longer holds live).
void queue_stale(Match* m, zn_cluster* cluster, u32 c) {
  zn_statistics* s = statistics_of(m);
  zn_statistics_add(s, m->log, ZN_STAT_STALE_ENTRIES_FOLLOWED, 1);
  const u32 compacted = zn_cluster_get_compacted_count(cluster);
  bool sought_compacted = false;
  zn_cluster_blocklet_entry e;
  for (u32 k = 0; k < compacted && !sought_compacted; ++k) {
    zn_cluster_get_compacted_entry(cluster, k, &e);
    sought_compacted = (e.flags & ZN_BLOCKLET_FLAG_SKIPPED_DEDUPE) == 0 &&
                       std::memcmp(e.hash.bytes, m->hash, m->width) == 0;
  }
  if (!sought_compacted) {
    zn_cycle_lock_add_stale_entry(m->lock, m->hash, c);
    zn_statistics_add(s, m->log, ZN_STAT_STALE_ENTRIES_REMOVED, 1);
    return;
  }
  for (u32 k = 0; k < compacted; ++k) {
    zn_cluster_get_compacted_entry(cluster, k, &e);
    if ((e.flags & ZN_BLOCKLET_FLAG_EXCLUDED) != 0) continue;
    if (zn_cluster_find_blocklet(cluster, e.hash.bytes) >= 0) continue;
    zn_cycle_lock_add_stale_entry(m->lock, e.hash.bytes, c);
    zn_statistics_add(s, m->log, ZN_STAT_STALE_ENTRIES_REMOVED, 1);
  }
}

// The step behind every method: whether cluster c holds the sought
// blocklet. A cluster that holds it becomes the current one (the old one
// checked in first); any other is checked back in. `from_index`: c came
// from an index entry, which is stale when c lacks the key.
u64 check_cluster(Match* m, u32 c, bool from_index, bool* found) {
  match_check(m);
  *found = false;
  zn_cluster* cluster = nullptr;
  const bool was_current = m->current != nullptr && zn_cluster_get_number(m->current) == c;
  if (was_current) {
    cluster = m->current;
  } else if (zn_blob_budget_allows_cluster_header_write(m->budget, c)) {
    if (m->current != nullptr) {
      const u64 es = zn_cluster_view_check_in(m->view, m->current, 0);
      m->current = nullptr;
      m->index = ZN_MATCH_NO_BLOCKLET;
      if (es != 0) {
        m->unavailable = false;
        return es;
      }
    }
    if (c == 0 || c > zn_cluster_view_get_highest_cluster_number(m->view)) {
      MATCH_LOG(m->log, LOG_WARNING, "Request for non-existent cluster %u. Ignored.", c);
    } else if (const u64 es = zn_cluster_view_check_out(m->view, m->log, c, 0, &cluster)) {
      m->unavailable = false;
      return es;
    }
  } else {
    // The touch must not ask the cache for a cluster that cannot exist:
    // the cache asserts on cluster 0.
    if (m->release_on_denial && c != 0 &&
        c <= zn_cluster_view_get_highest_cluster_number(m->view)) {
      zn_cluster* touched = nullptr;
      u64 es =
          zn_cluster_view_check_out(m->view, m->log, c, ZN_CLUSTER_CACHE_CHECK_OUT_TRY, &touched);
      if (touched != nullptr) es = es_merge(es, zn_cluster_view_check_in(m->view, touched, 0));
      if (es != 0) es_free(es);
    }
    m->release_on_denial = false;
    m->header_write_denied = true;
  }
  if (cluster == nullptr) {
    m->unavailable = true;
    return 0;
  }
  m->unavailable = false;

  const u64 key = key_of(m->hash);
  const i64 at = zn_cluster_find_blocklet_key(cluster, key);
  u64 es = 0;
  bool gone = at < 0;
  u32 index = static_cast<u32>(at);
  if (!gone) {
    if (m->parsed != nullptr) {
      es = zn_blocklet_matcher_check_parsed(m->view, m->log, statistics_of(m), cluster, &index,
                                            m->parsed, m->check_data, found, &m->collision);
      // The parsed check may re-read the header or compact: the blocklet
      // may be gone.
      gone = index == ZN_MATCH_BLOCKLET_GONE || zn_cluster_find_blocklet_key(cluster, key) < 0;
    } else {
      *found = zn_blocklet_matcher_check_candidate(m->log, statistics_of(m), cluster, index,
                                                   m->hash, m->length, m->width, m->copy_mode,
                                                   m->accept_placeholder, &m->collision);
    }
  }
  if (*found) {
    m->matched = true;
    m->current = cluster;
    m->index = index;
    return es;
  }
  if (gone && from_index && zn_cycle_lock_is_locked(m->lock)) queue_stale(m, cluster, c);
  if (!was_current) es = es_merge(es, zn_cluster_view_check_in(m->view, cluster, 0));
  return es;
}

// The index's match function: each candidate cluster of the key.
u64 offered(void* context, log_object*, void* argument, u32 cluster, bool* matched) {
  Match* m = static_cast<Match*>(context);
  match_check(m);
  HX_ASSERT(std::memcmp(argument, m->hash, m->width) == 0, "Different hash!");
  *matched = false;
  if (m->only_cluster != 0) {
    *matched = cluster == m->only_cluster;
    return 0;
  }
  if (m->excluded != 0 && cluster == m->excluded) return 0;
  return check_cluster(m, cluster, true, matched);
}

// Takes the hash's cycle through m->lock. A lock already held must be that
// cycle's. Never waits for a cycle while holding a cluster: it only tries,
// and on failure checks the current cluster in before waiting.
u64 take_lock(Match* m) {
  HX_ASSERT(m->lock != nullptr, "Cycle lock object must be locked.");
  zn_index* index = zn_zarnel_get_index(m->pool);
  if (zn_cycle_lock_is_locked(m->lock)) {
    HX_ASSERT(m->lock_known || zn_index_lock_holds_hash(index, m->lock, m->hash),
              "Conflicting cycle locks.");
    m->lock_known = true;
    return 0;
  }
  m->lock_known = true;
  if (m->current != nullptr) {
    if (zn_index_try_lock_cycle_of_hash(index, m->hash, m->lock)) return 0;
    const u64 es = zn_cluster_view_check_in(m->view, m->current, 0);
    m->current = nullptr;
    m->index = ZN_MATCH_NO_BLOCKLET;
    if (es != 0) return es;
  }
  zn_index_lock_cycle_of_hash(index, m->log, m->hash, m->lock);
  return 0;
}

// Method 1: the current cluster, when it holds the key at all.
u64 check_current(Match* m, bool* found) {
  *found = false;
  if (m->current == nullptr || zn_cluster_find_blocklet_key(m->current, key_of(m->hash)) < 0)
    return 0;
  return check_cluster(m, zn_cluster_get_number(m->current), false, found);
}

// Method 4: the cached clusters the cluster cache index lists for the key,
// but the excluded one, until one holds the blocklet.
u64 check_cached(Match* m, array_t* scratch, bool* found) {
  HX_ASSERT(scratch != nullptr, "p_array can not be NULL if cluster cache is enabled.");
  *found = false;
  array_clear(scratch);
  zn_cluster_view_find_blocklet(m->view, statistics_of(m), key_of(m->hash), scratch);
  const u64 count = array_get_length(scratch);
  for (u64 i = 0; i < count && !*found; ++i) {
    const u32 c = *static_cast<const u32*>(array_get_element(scratch, i));
    if (m->excluded != 0 && c == m->excluded) continue;
    if (const u64 es = check_cluster(m, c, false, found)) return es;
  }
  return 0;
}

// Method 2: the in-memory index. *result: ZN_CYCLE_FOUND, _ABSENT or
// _UNKNOWN.
u64 check_index_cached(Match* m, u32* result, bool* found) {
  *found = false;
  if (const u64 es = take_lock(m)) return es;
  u32 cluster = 0;
  const u64 es = zn_index_find_cached_entry(zn_zarnel_get_index(m->pool), m->log, m->lock, m->hash,
                                            offered, m, result, &cluster);
  *found = es == 0 && *result == ZN_CYCLE_FOUND;
  return es;
}

// Method 8: the disk form of the index (the lock taken first).
u64 check_index_disk(Match* m, bool* found) {
  *found = false;
  if (const u64 es = take_lock(m)) return es;
  u8 hit = 0;
  u32 cluster = 0;
  const u64 es = zn_index_find_disk_entry(zn_zarnel_get_index(m->pool), m->log, m->budget, m->lock,
                                          m->hash, offered, m, &hit, &cluster);
  *found = es == 0 && hit != 0;
  return es;
}

// The whole index, any cache mode, with disk reads where its mode needs
// them, under the caller's lock: the lookups of repair and deletion.
u64 check_index_whole(Match* m, bool* found) {
  HX_ASSERT(zn_cycle_lock_is_locked(m->lock), "Cycle lock object must be locked.");
  HX_ASSERT(zn_index_lock_holds_hash(zn_zarnel_get_index(m->pool), m->lock, m->hash),
            "Conflicting cycle locks.");
  u8 hit = 0;
  u32 cluster = 0;
  const u64 es = zn_index_find_entry(zn_zarnel_get_index(m->pool), m->log, m->budget, m->lock,
                                     m->hash, offered, m, &hit, &cluster);
  *found = es == 0 && hit != 0;
  return es;
}

}  // namespace

u64 zn_blocklet_matcher_match_parsed(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                                     zn_blob_budget* budget, array_t* scratch,
                                     const zn_parsed_blocklet* blocklet, bool check_data,
                                     u32 methods, zn_cycle_lock* lock, bool* found,
                                     zn_cluster** current, u32* index, bool* collision,
                                     bool* unavailable) {
  HX_ASSERT(blocklet != nullptr, "trace data must have blocklet object.");
  Match m;
  match_init(&m, pool, view, log, budget, lock, *current, blocklet->hash.bytes,
             blocklet->hash.width);
  m.parsed = blocklet;
  m.length = blocklet->length;
  m.check_data = check_data;

  u64 es = 0;
  bool hit = false;
  u32 result = ZN_CYCLE_UNKNOWN;
  do {
    if ((methods & ZN_MATCH_CURRENT) != 0) es = check_current(&m, &hit);
    if (es != 0 || hit || m.unavailable) break;
    if ((methods & ZN_MATCH_INDEX_CACHED) != 0) {
      es = check_index_cached(&m, &result, &hit);
      if (es != 0 || hit || m.unavailable) break;
    }
    if ((methods & ZN_MATCH_CLUSTER_CACHE) != 0) {
      es = check_cached(&m, scratch, &hit);
      if (es != 0 || hit) break;
    }
    // Only an index that could not decide sends the store to the disk.
    if (result != ZN_CYCLE_UNKNOWN || m.unavailable) break;
    if ((methods & ZN_MATCH_INDEX_DISK) == 0) break;
    if (zn_blob_budget_allows(budget, ZN_BLOB_BUDGET_CLUSTER_HEADER_READS)) {
      es = check_index_disk(&m, &hit);
    } else {
      zn_statistics_add(zn_zarnel_get_statistics(pool), log, ZN_STAT_BUDGET_DENIED_INDEX_LOOKUP, 1);
      m.unavailable = true;
    }
  } while (false);

  HX_ASSERT(!hit || m.current != nullptr, "Must return a cluster if a matching blocklet is found.");
  *found = hit;
  *current = m.current;
  *index = hit ? m.index : ZN_MATCH_NO_BLOCKLET;
  *collision = m.collision;
  *unavailable = m.unavailable;
  match_finalise(&m);
  return es;
}

u64 zn_blocklet_matcher_match(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                              zn_blob_budget* budget, array_t* scratch, const u8* hash, u64 length,
                              u32 methods, bool accept_placeholder, zn_cluster** current,
                              u32* index, bool* found, bool* collision, bool* unavailable) {
  zn_cycle_lock own{};
  Match m;
  match_init(&m, pool, view, log, budget, &own, *current, hash, zn_zarnel_get_hash_width(pool));
  m.length = length;
  m.accept_placeholder = accept_placeholder;

  u64 es = 0;
  bool hit = false;
  u32 result = ZN_CYCLE_UNKNOWN;
  // After each method: done on a match, and on what the caller asked to
  // hear of (a collision, an unavailable cluster).
  auto done = [&] {
    return es != 0 || hit || (collision != nullptr && m.collision) ||
           (unavailable != nullptr && m.unavailable);
  };
  do {
    if ((methods & ZN_MATCH_CURRENT) != 0) es = check_current(&m, &hit);
    if (done()) break;
    if ((methods & ZN_MATCH_CLUSTER_CACHE) != 0) es = check_cached(&m, scratch, &hit);
    if (done()) break;
    if ((methods & ZN_MATCH_INDEX_CACHED) != 0) es = check_index_cached(&m, &result, &hit);
    if (done()) break;
    if ((methods & ZN_MATCH_INDEX_DISK) == 0 || result != ZN_CYCLE_UNKNOWN) break;
    if (zn_blob_budget_allows(budget, ZN_BLOB_BUDGET_INDEX_BUCKET_READS)) {
      es = take_lock(&m);
      m.release_on_denial = true;
      if (es == 0) es = check_index_disk(&m, &hit);
    } else {
      m.unavailable = true;
    }
  } while (false);

  if (zn_cycle_lock_is_locked(&own))
    zn_index_delete_stale_entries(zn_zarnel_get_index(pool), log, &own);
  HX_ASSERT(!hit || m.current != nullptr, "Must return a cluster if a matching blocklet is found.");
  *found = hit;
  *current = m.current;
  *index = hit ? m.index : ZN_MATCH_NO_BLOCKLET;
  if (collision != nullptr) *collision = m.collision;
  if (unavailable != nullptr) *unavailable = m.unavailable;
  match_finalise(&m);
  return es;
}

u64 zn_blocklet_matcher_index_has_entry(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                                        u32 cluster, const u8* hash, zn_cluster** current,
                                        zn_cycle_lock* lock, bool* found) {
  HX_ASSERT(zn_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
  HX_ASSERT(cluster != 0, "Bad cluster number.");
  Match m;
  match_init(&m, pool, view, log, nullptr, lock, *current, hash, zn_zarnel_get_hash_width(pool));
  m.only_cluster = cluster;
  const u64 es = check_index_whole(&m, found);
  *current = m.current;
  match_finalise(&m);
  return es;
}

namespace {

// Other and duplicate copies: the same search with another copy mode and
// source list.
u64 find_copy(zn_zarnel* pool, zn_cluster_view* view, log_object* log, zn_blob_budget* budget,
              u32 excluded, const u8* hash, zn_cycle_lock* lock, zn_cluster** current, u32* index,
              bool* collision, bool duplicate) {
  HX_ASSERT(zn_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
  Match m;
  match_init(&m, pool, view, log, budget, lock, *current, hash, zn_zarnel_get_hash_width(pool));
  m.excluded = excluded;
  m.copy_mode = duplicate ? ZN_MATCH_COPY_DUPLICATE : ZN_MATCH_COPY_ANY;
  m.accept_placeholder = duplicate;
  u64 es = 0;
  bool hit = false;
  if (!duplicate) {
    array_t* scratch = array_create(sizeof(u32));
    es = check_cached(&m, scratch, &hit);
    array_destroy(scratch);
  }
  if (es == 0 && !hit) es = check_index_whole(&m, &hit);
  HX_ASSERT(!hit || m.current != nullptr, "Must return a cluster if a matching blocklet is found.");
  *current = m.current;
  *index = hit ? m.index : ZN_MATCH_NO_BLOCKLET;
  *collision = m.collision;
  match_finalise(&m);
  return es;
}

}  // namespace

u64 zn_blocklet_matcher_find_other_copy(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                                        zn_blob_budget* budget, u32 excluded, const u8* hash,
                                        zn_cycle_lock* lock, zn_cluster** current, u32* index,
                                        bool* collision) {
  return find_copy(pool, view, log, budget, excluded, hash, lock, current, index, collision, false);
}

u64 zn_blocklet_matcher_find_duplicate_copy(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                                            zn_blob_budget* budget, u32 excluded, const u8* hash,
                                            zn_cycle_lock* lock, zn_cluster** current, u32* index,
                                            bool* collision) {
  return find_copy(pool, view, log, budget, excluded, hash, lock, current, index, collision, true);
}

zn::match_entry zn_blocklet_matcher_answer(bool found, const zn_cluster* cluster, u32 index,
                                           bool collision, bool unavailable) {
  if (found && !collision) {
    HX_ASSERT(cluster != nullptr, "Must return a cluster if a matching blocklet is found.");
    if (unavailable) return {zn::match_answer::unchecked, 0};
    zn_cluster_blocklet_entry e;
    zn_cluster_get_blocklet_entry(cluster, index, &e);
    const bool placeholder = (e.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0;
    return {placeholder ? zn::match_answer::flagged : zn::match_answer::present,
            zn_cluster_get_number(cluster)};
  }
  if (unavailable) return {zn::match_answer::unchecked, 0};
  if (collision) return {zn::match_answer::collision, 0};
  return {zn::match_answer::missing, 0};
}
