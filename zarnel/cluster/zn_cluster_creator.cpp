/*
 * Decides which cluster numbers may be created and turns them into clusters taken from the pool. A
 * number is new when it lies above `highest` or is in the `new_numbers` set, so the set has to
 * hold only the gaps that skipping and abandoning open up. Creation runs the steps that can return
 * an error before it touches the set or the counters, all under the mutex. Abandoning gives back
 * the number and the count but leaves `highest` where it is.
 */
#include "zarnel/cluster/zn_cluster_creator.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

constexpr u64 kNewNumbersHint = 1024;

void check_guard(const zn_cluster_creator* creator) {
  HX_GUARD_CHECK(creator, ZN_KIND_CLUSTER_CREATOR, ZN_CLUSTER_CREATOR_MAG2,
                 "Cluster creator is NULL.", "Cluster creator MAG1.", "Cluster creator MAG2.");
}

// The counters are written under the mutex and read without it.
void store(u32* field, u32 value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }
// Relaxed order gives a whole value but no matching pair: a reader of count and highest may see
// one already updated and the other not.
u32 load(const u32* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }

// REQUIRES: the mutex held.
bool is_new_locked(const zn_cluster_creator* creator, u32 cluster) {
  // With highest 13 and the set {11, 12}, the numbers 11 and 14 are new, while 13 and 7 are not.
  return cluster > creator->highest || hash_table_lookup(creator->new_numbers, &cluster) != nullptr;
}

}  // namespace

u64 zn_cluster_creator_create(const zn_settings* settings, zn_states* states,
                              zn_statistics* statistics, log_object* log,
                              zn_cluster_header_log* header_log, zn_cluster_body_tree* body_tree,
                              zn_cluster_pool* pool, zn_cluster_creator** out) {
  HX_ASSERT(out != nullptr, "Out pointer is NULL.");
  *out = nullptr;
  auto* creator = static_cast<zn_cluster_creator*>(mb_allocate(sizeof(zn_cluster_creator)));
  *creator = zn_cluster_creator{};
  const u64 es = zn_wrap_mutex_create(&creator->mutex, ZN_CLUSTER_CREATOR_MUTEX_LEVEL,
                                      "cluster creator mutex");
  // The guard words are not set yet, so zn_cluster_creator_destroy would assert here; the struct
  // is freed directly.
  if (es != 0) {
    mb_free(creator);
    return es;
  }
  hx_guard_set(creator, ZN_KIND_CLUSTER_CREATOR, ZN_CLUSTER_CREATOR_MAG2);
  creator->settings = settings;
  creator->states = states;
  creator->statistics = statistics;
  creator->body_tree = body_tree;
  creator->pool = pool;
  creator->count = zn_cluster_header_log_get_cluster_count(header_log);
  creator->highest = zn_cluster_header_log_get_highest_cluster(header_log);
  creator->maximum =
      static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_MaxClusterCount));
  // Starts empty, so a number at or below `highest` that the log lacks is not new: with clusters
  // 1-5 and 10, number 7 is refused.
  creator->new_numbers = hash_table_create(HASH_TABLE_LINEAR, kNewNumbersHint, sizeof(u32), 0);
  // The highest number, not the count: once numbers are reused or
  // abandoned the two differ, and the statistic follows the highest from
  // here on.
  zn_statistics_set(statistics, log, ZN_STAT_HIGHEST_CLUSTER_NUMBER, creator->highest);
  *out = creator;
  return 0;
}

u64 zn_cluster_creator_create_cluster(zn_cluster_creator* creator, log_object* log, u32 cluster,
                                      zn_cluster** out) {
  zn_cluster_creator_check(creator);
  HX_ASSERT(out != nullptr, "Out pointer is NULL.");
  *out = nullptr;
  // Held to the end of the call, so that two threads cannot both find the same number new.
  hx::MutexLocker lock(creator->mutex);
  HX_ASSERT(is_new_locked(creator, cluster), "Cluster is not new.");
  // The limit applies to the number, not to the count: with a maximum of 1000, number 1001 fails
  // even when few clusters exist.
  if (cluster > creator->maximum) {
    const u64 es = es_create(ZN_ERROR_STORE_FULL, "Reached maximum number of clusters.");
    es_add(es, "Zarnel is full.");
    return es;
  }
  // Comes before any change to the set or the counters, so a failure needs nothing undone.
  const u64 es = zn_cluster_body_tree_prepare(creator->body_tree, log, cluster);
  if (es != 0) return es;
  // Numbers skipped over stay new: they may be created later, in any order.
  for (u64 c = u64{creator->highest} + 1; c < cluster; ++c) {
    // With highest 10 and cluster 13 this adds 11 and 12. A cluster below the highest runs no
    // pass, and the 64-bit counter cannot wrap at the top of the u32 range.
    const u32 skipped = static_cast<u32>(c);
    hash_table_add(creator->new_numbers, &skipped, nullptr);
  }
  if (cluster > creator->highest) {
    store(&creator->highest, cluster);
    zn_statistics_set(creator->statistics, log, ZN_STAT_HIGHEST_CLUSTER_NUMBER, cluster);
  }
  // Matters for a number at or below the old highest; one above it was not in the set.
  hash_table_remove(creator->new_numbers, &cluster);
  zn_cluster* made = zn_cluster_pool_get(creator->pool, cluster, true);
  // A new cluster exists nowhere yet: header and body must both be written.
  zn_cluster_mark_modified(made, ZN_CLUSTER_MODIFIED_HEADER | ZN_CLUSTER_MODIFIED_BODY);
  store(&creator->count, creator->count + 1);
  *out = made;
  return 0;
}

bool zn_cluster_creator_is_new(zn_cluster_creator* creator, u32 cluster) {
  zn_cluster_creator_check(creator);
  hx::MutexLocker lock(creator->mutex);
  return is_new_locked(creator, cluster);
}

void zn_cluster_creator_abandon_cluster(zn_cluster_creator* creator, zn_cluster* cluster) {
  zn_cluster_creator_check(creator);
  hx::MutexLocker lock(creator->mutex);
  // Read before zn_cluster_pool_put, after which the cluster belongs to the pool again.
  const u32 number = zn_cluster_get_number(cluster);
  hash_table_add(creator->new_numbers, &number, nullptr);
  store(&creator->count, creator->count - 1);
  zn_cluster_pool_put(creator->pool, cluster);
}

u32 zn_cluster_creator_get_count(const zn_cluster_creator* creator) {
  zn_cluster_creator_check(creator);
  return load(&creator->count);
}

u32 zn_cluster_creator_get_highest(const zn_cluster_creator* creator) {
  zn_cluster_creator_check(creator);
  return load(&creator->highest);
}

void zn_cluster_creator_destroy(zn_cluster_creator* creator) {
  if (creator == nullptr) return;
  zn_cluster_creator_check(creator);
  // No lock is taken: the caller must make sure that no other thread still uses the creator.
  hash_table_destroy(creator->new_numbers);
  hx_mutex_destroy(creator->mutex);
  hx_guard_clear(creator, ZN_KIND_CLUSTER_CREATOR, ZN_CLUSTER_CREATOR_MAG2);
  mb_free(creator);
}

void zn_cluster_creator_check(const zn_cluster_creator* creator) { check_guard(creator); }
