/*
 * Keeps cluster objects for reuse, so that new ones are made only at creation, on growth and by a
 * get that finds none idle. The total and outstanding counters change together with the object
 * pool under the mutex, which keeps the idle count equal to total minus outstanding. Creation
 * fills the pool one cluster at a time and undoes a failure there through the ordinary destroy.
 * Destroy can reach only clusters in the object pool, so it needs them back first.
 */
#include "zarnel/cluster/zn_cluster_pool.h"

#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object_pool.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/pool/zn_memory_report.h"

namespace {

void check_guard(const zn_cluster_pool* pool) {
  HX_GUARD_CHECK(pool, ZN_KIND_CLUSTER_POOL, ZN_CLUSTER_POOL_MAG2, "Cluster pool is NULL.",
                 "Cluster pool MAG1.", "Cluster pool MAG2.");
}

// REQUIRES: the mutex held.
void add_idle(zn_cluster_pool* pool) {
  object_pool_put_object(pool->idle, zn_cluster_create(0, false, pool->settings, pool->states));
  pool->total++;
}

// REQUIRES: the mutex held and an idle cluster.
void destroy_idle(zn_cluster_pool* pool) {
  // Outstanding stays as it is: the cluster goes straight from idle to destroyed, so total and the
  // idle count fall by one together.
  void* object = nullptr;
  object_pool_get_object(pool->idle, &object);
  zn_cluster_destroy(static_cast<zn_cluster*>(object));
  pool->total--;
}

}  // namespace

u64 zn_cluster_pool_create(const zn_settings* settings, zn_states* states, u64 count,
                           log_object* log, zn_cluster_pool** out) {
  HX_ASSERT(out != nullptr, "Out pointer is NULL.");
  *out = nullptr;
  auto* pool = static_cast<zn_cluster_pool*>(mb_allocate(sizeof(zn_cluster_pool)));
  *pool = zn_cluster_pool{};
  hx_guard_set(pool, ZN_KIND_CLUSTER_POOL, ZN_CLUSTER_POOL_MAG2);
  pool->settings = settings;
  pool->states = states;
  u64 es = zn_wrap_mutex_create(&pool->mutex, ZN_CLUSTER_POOL_MUTEX_LEVEL, "Cluster pool mutex.");
  // Only the record exists yet, so it is undone by hand: zn_cluster_pool_destroy would run the
  // full check, which needs the mutex and the object pool.
  if (es != 0) {
    es_add(es, "Error creating cluster pool.");
    hx_guard_clear(pool, ZN_KIND_CLUSTER_POOL, ZN_CLUSTER_POOL_MAG2);
    mb_free(pool);
    return es;
  }
  pool->idle = object_pool_create(count);
  pool->cluster_memory_size = zn_cluster_get_memory_size(settings, states);
  zn_cluster_pool_check(pool, HX_CHECK_FULL);

  hx_progress* progress = zn_progress_create(log, "Creating cluster pool", count, nullptr);
  zn_progress_start(progress);
  // An error ends the loop with total equal to the clusters really made: cancelled after the third
  // of 8, total is 3 and destroy frees just those.
  for (u64 i = 0; i < count && es == 0; i++) {
    {
      hx::MutexLocker lock(pool->mutex);
      add_idle(pool);
    }
    es = zn_progress_update_check_cancel(progress, i + 1, false, log);
  }
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
  if (es != 0) {
    es_add(es, "Error creating cluster pool.");
    zn_cluster_pool_destroy(pool, log);
    return es;
  }
  *out = pool;
  return 0;
}

void zn_cluster_pool_check(const zn_cluster_pool* pool, hx_check_strength strength) {
  check_guard(pool);
  if (strength != HX_CHECK_FULL) return;
  object_pool_check(pool->idle);
  hx::MutexLocker lock(pool->mutex);
  // Must come before the subtraction below: the counters are unsigned, so 3 outstanding of 2 would
  // wrap to a huge expected count.
  HX_ASSERT(pool->outstanding <= pool->total, "Outstanding clusters outnumber total clusters.");
  const u64 idle = object_pool_get_count(pool->idle);
  const u64 expected = pool->total - pool->outstanding;
  HX_ASSERT(idle == expected, "Object pool count is %lu, we expected %lu.", idle, expected);
}

void zn_cluster_pool_destroy(zn_cluster_pool* pool, log_object* log) {
  if (pool == nullptr) return;
  zn_cluster_pool_check(pool, HX_CHECK_FULL);
  // Checked before anything is released, so the pool is still whole when it fires. With none out,
  // each cluster counted in total is idle, and the loop below finds one every time.
  HX_ASSERT(pool->outstanding == 0, "There are outstanding clusters.");
  hx_progress* progress = zn_progress_create(log, "Destroying cluster pool", pool->total, nullptr);
  zn_progress_start(progress);
  u64 destroyed = 0;
  {
    hx::MutexLocker lock(pool->mutex);
    while (pool->total > 0) {
      destroy_idle(pool);
      zn_progress_update(progress, ++destroyed);
    }
  }
  zn_progress_finish(progress, 0);
  zn_progress_destroy(progress);
  hx_guard_clear(pool, ZN_KIND_CLUSTER_POOL, ZN_CLUSTER_POOL_MAG2);
  hx_mutex_destroy(pool->mutex);
  object_pool_destroy(pool->idle);
  mb_free(pool);
}

zn_cluster* zn_cluster_pool_get(zn_cluster_pool* pool, u32 number, bool complete) {
  check_guard(pool);
  zn_cluster* cluster = nullptr;
  {
    hx::MutexLocker lock(pool->mutex);
    // Equal counters mean no idle object. With 2 of 2 out, this raises total to 3, the take below
    // makes outstanding 3, and no later put brings the total back down.
    if (pool->total == pool->outstanding) add_idle(pool);
    void* object = nullptr;
    object_pool_get_object(pool->idle, &object);
    cluster = static_cast<zn_cluster*>(object);
    pool->outstanding++;
    HX_ASSERT(pool->outstanding <= pool->total, "Outstanding clusters outnumber total clusters.");
  }
  // The cluster is the caller's now: its reset needs no lock.
  zn_cluster_reset(cluster, number, complete);
  return cluster;
}

void zn_cluster_pool_put(zn_cluster_pool* pool, zn_cluster* cluster) {
  check_guard(pool);
  // Done before locking: the cluster is still the caller's, and other threads need not wait for
  // the mutex while its body is freed.
  if (zn_cluster_is_complete(cluster)) zn_cluster_body_destroy(zn_cluster_detach_body(cluster));
  hx::MutexLocker lock(pool->mutex);
  // At 0 the decrement would wrap, so this stops the put before the cluster joins the idle ones.
  HX_ASSERT(pool->outstanding != 0, "No clusters are outstanding.");
  object_pool_put_object(pool->idle, cluster);
  pool->outstanding--;
}

u64 zn_cluster_pool_resize(zn_cluster_pool* pool, u64 count) {
  check_guard(pool);
  // Held throughout, so the idle count that decides a shrink cannot change before the clusters are
  // removed.
  hx::MutexLocker lock(pool->mutex);
  while (pool->total < count) add_idle(pool);
  if (pool->total > count) {
    const u64 remove = pool->total - count;
    const u64 idle = object_pool_get_count(pool->idle);
    // Decided before the first removal, so a refusal leaves the pool as it was. With 8 clusters
    // and 5 out, shrinking to 4 needs 4 of only 3 idle and is refused; shrinking to 5 takes all 3.
    if (remove > idle) {
      const u64 es = es_create(1,
                               "Need to shrink the cluster pool by %lu clusters, but only %lu "
                               "clusters are in its object pool.",
                               remove, idle);
      es_add(es, "Error shrinking cluster pool.");
      return es;
    }
    for (u64 i = 0; i < remove; i++) destroy_idle(pool);
  }
  HX_ASSERT(pool->total == count, "Must either return an error stack or have the expected size.");
  return 0;
}

u64 zn_cluster_pool_get_total(const zn_cluster_pool* pool) {
  check_guard(pool);
  hx::MutexLocker lock(pool->mutex);
  return pool->total;
}

u64 zn_cluster_pool_get_outstanding(const zn_cluster_pool* pool) {
  check_guard(pool);
  hx::MutexLocker lock(pool->mutex);
  return pool->outstanding;
}

u64 zn_cluster_pool_get_memory_size(const zn_cluster_pool* pool) {
  check_guard(pool);
  hx::MutexLocker lock(pool->mutex);
  // Total, not the idle count, is the factor, so clusters handed out are included.
  return object_pool_get_memory_size(pool->idle) + pool->total * pool->cluster_memory_size +
         sizeof(zn_cluster_pool);
}

void zn_cluster_pool_report_memory(const zn_cluster_pool* pool, zn_memory_report* report) {
  report->cluster_headers += zn_cluster_pool_get_memory_size(pool);
}
