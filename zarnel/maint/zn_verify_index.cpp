#include "zarnel/maint/zn_verify_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

// A report over `total` items, started.
hx_progress* start_progress(log_object* log, const char* description, u64 total,
                            hx_observe_t* observer) {
  hx_progress* progress = zn_progress_create(log, description, total, observer);
  zn_progress_start(progress);
  return progress;
}

void end_progress(hx_progress* progress, u64 es) {
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
}

u64 last_item(u32 count) { return count == 0 ? 0 : count - 1; }

// One used slot of a checked-out cycle.
struct Slot {
  u32 cluster;
  u64 key;
  u8* bytes;  // the slot's 12 bytes in the cycle
};

// Marks in `bad` the slots of one cluster (all of `slots`) whose key the
// cluster does not hold. The cluster is checked out once for all of them
// and in again before the next cycle: holding it across the next cycle
// lock would invert the lock order.
u64 check_cluster_slots(zn_cluster_view* view, log_object* log, const Slot* slots, u64 n,
                        std::vector<u8*>* bad) {
  zn_cluster* cluster = nullptr;
  const u64 es = zn_cluster_view_check_out(view, log, slots[0].cluster, 0, &cluster);
  if (es != 0 && es_code(es) != ZN_ERROR_CORRUPTION) return es;
  // A header that cannot be read cannot vouch for a key; the entry is only
  // a hint, and the cluster checks report the damage.
  if (es != 0) es_free(es);
  for (u64 i = 0; i < n; ++i) {
    if (cluster == nullptr || zn_cluster_find_blocklet_key(cluster, slots[i].key) < 0)
      bad->push_back(slots[i].bytes);
  }
  return cluster == nullptr ? 0 : zn_cluster_view_check_in(view, cluster, 0);
}

// Zeroes the slots of a checked-out cycle that point at no blocklet;
// *zeroed counts them. The slots are taken cluster by cluster, each
// cluster checked out once. The first error stops the walk; the slots
// found bad before it are zeroed.
u64 zero_bad_links(zn_cluster_view* view, log_object* log, u8* cycle, u32 highest, u64* zeroed) {
  std::vector<Slot> slots;
  std::vector<u8*> bad;
  const u32 buckets = zn_cycle_get_bucket_count(cycle);
  for (u32 b = 0; b < buckets; ++b) {
    u8* bucket = zn_cycle_get_bucket(cycle, b);
    // Every slot, not only the counted ones: the rehash that follows takes
    // every slot holding a cluster, so a damaged count hides nothing.
    for (u32 slot = 0; slot < ZN_BUCKET_SLOTS; ++slot) {
      const u32 cluster = zn_bucket_get_cluster(bucket, slot);
      u8* bytes = bucket + ZN_BUCKET_FIRST_SLOT + ZN_BUCKET_SLOT_SIZE * slot;
      if (cluster > highest) {
        bad.push_back(bytes);
      } else if (cluster != 0) {
        slots.push_back({cluster, zn_bucket_get_key(bucket, slot), bytes});
      }
    }
  }
  std::sort(slots.begin(), slots.end(),
            [](const Slot& a, const Slot& b) { return a.cluster < b.cluster; });
  u64 es = 0;
  for (u64 i = 0, j = 0; es == 0 && i < slots.size(); i = j) {
    for (j = i + 1; j < slots.size() && slots[j].cluster == slots[i].cluster;) ++j;
    es = check_cluster_slots(view, log, &slots[i], j - i, &bad);
  }
  for (u8* bytes : bad) std::memset(bytes, 0, ZN_BUCKET_SLOT_SIZE);
  *zeroed = bad.size();
  return es;
}

// Adds every hash of `hashes` for `number`, each under its cycle's lock;
// the cluster (*cluster, may become NULL) is checked in before waiting for
// a busy cycle.
u64 add_all(zn_zarnel* pool, log_object* log, zn_cluster_view* view, zn_cluster** cluster,
            u32 number, const array_t* hashes) {
  zn_index* index = zn_zarnel_get_index(pool);
  u64 es = 0;
  const u64 n = array_get_length(hashes);
  for (u64 i = 0; i < n && es == 0; ++i) {
    const u8* hash = static_cast<const u8*>(array_get_element(hashes, i));
    zn_cycle_lock lock{};
    es = zn_verify_lock_cycle_for_hash(index, log, view, cluster, hash, &lock);
    if (es == 0) es = zn_index_add_entry(index, log, &lock, number, hash);
    zn_index_delete_stale_entries(index, log, &lock);
  }
  return es;
}

}  // namespace

u64 zn_verify_index_cycles(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                           hx_observe_t* observer) {
  zn_index* index = zn_zarnel_get_index(pool);
  const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
  hx_progress* progress =
      start_progress(log, "Verifying index", last_item(zn_index_get_cycle_count(index)), observer);
  u64 es = 0;
  // The count is read each turn: stores running beside a shared-read
  // verify may split cycles, and the new ones are checked too.
  for (u32 c = 0; es == 0 && c < zn_index_get_cycle_count(index); ++c) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle(index, c, &lock);
    bool fixed = false;
    es = zn_index_check_cycle(index, log, &lock, highest, &fixed);
    zn_index_delete_stale_entries(index, log, &lock);
    if (es == 0) es = zn_progress_update_check_cancel(progress, c, false, log);
  }
  end_progress(progress, es);
  return es;
}

u64 zn_verify_index_entry_links(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                hx_observe_t* observer) {
  zn_index* index = zn_zarnel_get_index(pool);
  const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
  const u32 cycles = zn_index_get_cycle_count(index);
  hx_progress* progress =
      start_progress(log, "Verifying index entry links", last_item(cycles), observer);
  u64 es = 0;
  for (u32 c = 0; es == 0 && c < cycles; ++c) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle(index, c, &lock);
    u8* cycle = nullptr;
    es = zn_index_check_out_cycle(index, log, &lock, &cycle);
    if (es == 0) {
      u64 zeroed = 0;
      es = zero_bad_links(view, log, cycle, highest, &zeroed);
      // Each zeroed slot was found bad on its own, so the cycle keeps them
      // also when a later cluster failed to answer.
      if (zeroed != 0) {
        zn_index_recount_cycle(index, log, &lock, cycle);
        log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                   "Cycle %lu contained bad links. Fixed.", static_cast<unsigned long>(c));
      }
      es = es_merge(es, zn_index_check_in_cycle(index, log, &lock, cycle));
    }
    zn_index_delete_stale_entries(index, log, &lock);
    if (es == 0) es = zn_progress_update_check_cancel(progress, c, false, log);
  }
  end_progress(progress, es);
  return es;
}

u64 zn_verify_cluster_header_links(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                   hx_observe_t* observer) {
  zn_states* states = zn_zarnel_get_states(pool);
  const bool resuming = zn_states_get(states, ZN_STATES_REPOPULATE_INDEX_CLUSTER) != 0;
  hx_progress* progress =
      start_progress(log, "Verifying cluster header links",
                     zn_cluster_view_get_highest_cluster_number(view), observer);
  zn_cluster_iterator* it = nullptr;
  u64 es = zn_cluster_iterator_create(view, &it);
  u32 cluster = 0;
  u64 done = 0;
  while (es == 0) {
    if ((es = zn_cluster_iterator_next(it, &cluster)) != 0 || cluster == 0) break;
    bool fixed = false;
    if ((es = zn_verify_cluster_index_links(pool, log, view, cluster, resuming, &fixed)) != 0)
      break;
    if (fixed)
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Index missing links to cluster %u. Fixed.", cluster);
    es = zn_progress_update_check_cancel(progress, ++done, false, log);
  }
  zn_cluster_iterator_destroy(it);
  if (es == 0) {
    zn_states_set(states, ZN_STATES_REPOPULATE_INDEX_CLUSTER, 0);
  } else if (es_code(es) == ZN_ERROR_CANCELLED && cluster != 0) {
    // The place to come back to: a set state makes the next run resume,
    // taking each cluster whose first hash is found as linked.
    zn_states_set(states, ZN_STATES_REPOPULATE_INDEX_CLUSTER, cluster);
  }
  end_progress(progress, es);
  return es;
}

u64 zn_verify_cluster_index_links(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                  u32 cluster, bool resuming, bool* fixed) {
  *fixed = false;
  if (cluster == 0 || cluster > zn_cluster_view_get_highest_cluster_number(view)) return 0;
  zn_index* index = zn_zarnel_get_index(pool);
  zn_cluster* held = nullptr;
  u64 es = zn_cluster_view_check_out(view, log, cluster, 0, &held);
  if (es != 0 || held == nullptr) return es;
  array_t* hashes = zn_verify_collect_index_hashes(pool, held, false);
  const u64 n = array_get_length(hashes);
  for (u64 i = 0; i < n && es == 0; ++i) {
    const u8* hash = static_cast<const u8*>(array_get_element(hashes, i));
    zn_cycle_lock lock{};
    es = zn_verify_lock_cycle_for_hash(index, log, view, &held, hash, &lock);
    bool found = false;
    bool linked = false;
    if (es == 0) {
      zn_cluster* current = held;
      es = zn_blocklet_matcher_index_has_entry(pool, view, log, cluster, hash, &current, &lock,
                                               &found);
    }
    if (es == 0 && found) {
      linked = i == 0 && resuming;
    } else if (es == 0) {
      es = zn_index_add_entry_after_lookup(index, log, &lock, cluster, hash);
      if (es == 0) *fixed = true;
    }
    zn_index_delete_stale_entries(index, log, &lock);
    if (linked) break;
  }
  array_destroy(hashes);
  if (held != nullptr) es = es_merge(es, zn_cluster_view_check_in(view, held, 0));
  return es;
}

array_t* zn_verify_collect_index_hashes(zn_zarnel* pool, zn_cluster* cluster, bool recompute) {
  zn_index* index = zn_zarnel_get_index(pool);
  array_t* hashes = array_create(zn_zarnel_get_hash_width(pool));
  zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
  const u32 count = zn_cluster_get_blocklet_count(cluster);
  for (u32 i = 0; i < count; ++i) {
    const u32 flags = zn_cluster_blocklets_get_flags(table, i);
    const u8* hash = zn_cluster_blocklets_get_hash(table, i);
    bool excluded = (flags & ZN_BLOCKLET_FLAG_EXCLUDED) != 0;
    const bool reconstructed = (flags & ZN_BLOCKLET_FLAG_RECONSTRUCTED) != 0;
    if (recompute || (reconstructed && !excluded)) {
      const bool now =
          (flags & ZN_BLOCKLET_FLAG_SKIPPED_DEDUPE) != 0 || zn_index_skips_hash(index, hash);
      if (now != excluded) {
        zn_cluster_set_blocklet_flags(cluster, i, ZN_BLOCKLET_FLAG_EXCLUDED, now);
        zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
        excluded = now;
      }
    }
    if (!excluded) array_append(hashes, hash);
  }
  return hashes;
}

u64 zn_verify_lock_cycle_for_hash(zn_index* index, log_object* log, zn_cluster_view* view,
                                  zn_cluster** cluster, const u8* hash, zn_cycle_lock* lock) {
  HX_ASSERT(!zn_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
  u64 es = 0;
  if (*cluster != nullptr) {
    if (zn_index_try_lock_cycle_of_hash(index, hash, lock)) return 0;
    // Another thread holds the cycle and may be waiting for this cluster.
    es = zn_cluster_view_check_in(view, *cluster, 0);
    *cluster = nullptr;
  }
  zn_index_lock_cycle_of_hash(index, log, hash, lock);
  return es;
}

u64 zn_verify_repopulate_index(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                               hx_observe_t* observer) {
  zn_index* index = zn_zarnel_get_index(pool);
  if (zn_index_get_entry_count(index) != 0)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "This operation can only repopulate an empty index.");
  zn_states* states = zn_zarnel_get_states(pool);
  const i64 frequency = zn_zarnel_get_setting(pool, ZN_SETTING_BlockletIndexFrequency);
  hx_progress* progress = start_progress(
      log, "Repopulating index", zn_cluster_view_get_highest_cluster_number(view), observer);
  zn_states_set(states, ZN_STATES_HAS_SIFTED_INDEX, 0);
  zn_cluster_iterator* it = nullptr;
  u64 es = zn_cluster_iterator_create(view, &it);
  u64 done = 0;
  while (es == 0) {
    u32 number = 0;
    if ((es = zn_cluster_iterator_next(it, &number)) != 0 || number == 0) break;
    zn_states_set(states, ZN_STATES_MIN_INDEX_FREQUENCY, frequency);
    zn_states_set(states, ZN_STATES_MAX_INDEX_FREQUENCY, frequency);
    zn_cluster* cluster = nullptr;
    if ((es = zn_cluster_view_check_out(view, log, number, 0, &cluster)) != 0) break;
    if (cluster != nullptr) {
      array_t* hashes = zn_verify_collect_index_hashes(pool, cluster, true);
      es = add_all(pool, log, view, &cluster, number, hashes);
      array_destroy(hashes);
      if (cluster != nullptr) es = es_merge(es, zn_cluster_view_check_in(view, cluster, 0));
    }
    if (es == 0) es = zn_progress_update_check_cancel(progress, ++done, false, log);
    if (es == 0 && zn_states_get(states, ZN_STATES_HAS_SIFTED_INDEX) != 0) {
      log_printf(log, LOG_NOTICE, __FILE__, __func__, __LINE__,
                 "Index has started to sift. Stopping index repopulation...");
      break;
    }
  }
  zn_cluster_iterator_destroy(it);
  end_progress(progress, es);
  return es;
}
