/*
 * Creates cluster body files ahead of use on a background thread and clears away those never used.
 * Two counters link the sides: a request raises requested and wakes the thread, which makes the
 * batch from done + 1 to requested without the mutex, raises done and wakes the waiting
 * requesters. A failed batch is kept as an error stack that pauses the thread until another
 * request clears it. Destroy must join the thread before it deletes the leftover bodies.
 */
#include "zarnel/cluster/zn_cluster_preallocator.h"

#include <algorithm>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/settings/zn_settings.h"

namespace {

u64 tree_batch(void*, zn_cluster_body_tree* tree, log_object* log, u32 first, u32 count, u64 size) {
  return zn_cluster_body_tree_preallocate(tree, log, first, count, size);
}

zn_cluster_preallocator_batch_fn g_batch = nullptr;  // the test seam's function, or NULL
void* g_batch_context = nullptr;

u32 setting_u32(const zn_settings* settings, u32 id) {
  return static_cast<u32>(zn_settings_get_integer(settings, id));
}

}  // namespace

// Object kind "cluster pre-allocator". The fields from `done` to `stop`
// are guarded by the mutex; the others are set at creation.
struct zn_cluster_preallocator final : public hx::Object, private hx::Uncopyable {
  // The batch function and its context are both copied from the globals here, before the thread
  // exists, so the thread never reads the globals.
  zn_cluster_preallocator(log_object* log_in, zn_cluster_body_tree* tree_in,
                          zn_statistics* statistics_in, const zn_settings* settings)
      : log(log_in),
        tree(tree_in),
        statistics(statistics_in),
        low(setting_u32(settings, ZN_SETTING_ClusterAllocateLowThreshold)),
        high(setting_u32(settings, ZN_SETTING_ClusterAllocateHighThreshold)),
        maximum(setting_u32(settings, ZN_SETTING_MaxClusterCount)),
        body_size(zn_cluster_body_tree_get_allocation_size(tree_in)),
        batch(g_batch != nullptr ? g_batch : tree_batch),
        batch_context(g_batch_context),
        mutex(ZN_CLUSTER_PREALLOCATOR_MUTEX_LEVEL, "preallocator") {
    hx_guard_set(this, ZN_KIND_CLUSTER_PRE_ALLOCATOR, ZN_CLUSTER_PREALLOCATOR_MAG2);
  }
  ~zn_cluster_preallocator() override {
    if (work != nullptr) condition_destroy(work);
    if (progress != nullptr) condition_destroy(progress);
    hx_guard_clear(this, ZN_KIND_CLUSTER_PRE_ALLOCATOR, ZN_CLUSTER_PREALLOCATOR_MAG2);
  }

  // The thread's body: batches until the stop flag.
  void run();
  static void start(void* self) { static_cast<zn_cluster_preallocator*>(self)->run(); }

  u32 mag1;                                // ZN_KIND_CLUSTER_PRE_ALLOCATOR while alive
  log_object* log;                         // for the thread's messages (not owned)
  zn_cluster_body_tree* tree;              // makes and removes the body files (not owned)
  zn_statistics* statistics;               // the store's (not owned)
  u32 low;                                 // ClusterAllocateLowThreshold; 0 disables
  u32 high;                                // ClusterAllocateHighThreshold
  u32 maximum;                             // MaxClusterCount
  u64 body_size;                           // bytes asked for each body file
  zn_cluster_preallocator_batch_fn batch;  // the file work of one batch
  void* batch_context;                     // passed to it
  hx::Mutex mutex;                         // "preallocator", level 28
  condition* work = nullptr;               // signalled for work or the stop flag
  condition* progress = nullptr;           // broadcast after every batch
  u32 done = 0;                            // highest cluster whose body is there
  u32 requested = 0;                       // highest cluster asked for
  u64 failure = 0;                         // the last failed batch, kept until a request
  bool stop = false;                       // set at destruction
  hx_thread* thread = nullptr;             // "preallocator", joined by destroy
  u32 mag2;                                // ZN_CLUSTER_PREALLOCATOR_MAG2 while alive
};

void zn_cluster_preallocator::run() {
  hx::MutexLocker lock(mutex.get());
  while (!stop) {
    // Tested again after each wake-up, since a signal can also mean the stop flag. A kept failure
    // holds the thread back even with work open; otherwise it would repeat a failing batch without
    // pause.
    if (failure != 0 || done == requested) {
      condition_wait(work);
      continue;
    }
    HX_ASSERT(done < requested, "No requests.");
    // Taken under the mutex as a snapshot: with done 100 and requested 1500, first is 101 and
    // count 1400. Requests may raise requested during the batch, so done later grows by this count
    // and is not set to requested.
    const u32 first = done + 1;
    const u32 count = requested - done;
    // Released for the file work, so requests can read done and raise requested meanwhile. Done
    // itself cannot move, as only this thread writes it after creation.
    mutex.unlock();
    const u64 es = batch(batch_context, tree, log, first, count, body_size);
    mutex.lock();
    if (es != 0) {
      es_add(es, "Preallocation failed for cluster %u with count %u.", first, count);
      if (log != nullptr) log_errstack(log, LOG_ERROR, __FILE__, __func__, __LINE__, es);
      // The field now owns the stack. No earlier one is overwritten, because no batch runs while a
      // failure is kept. Done is unchanged, so the retry begins at the same first cluster.
      failure = es;
    } else {
      done += count;
    }
    // Sent after a failure too, or requesters would sleep on; a broadcast, as several may wait for
    // different clusters.
    condition_broadcast(progress);
  }
}

u64 zn_cluster_preallocator_remove_unused(zn_cluster_body_tree* tree, log_object* log) {
  const u32 highest = zn_cluster_body_tree_get_highest_cluster(tree);
  u32 cluster = highest;
  u32 fixed = 0;
  // Walks down from the top: with bodies 7 to 9 empty but allocated and data in 6, it deletes 9, 8
  // and 7, stops at 6 and makes that the highest.
  for (; cluster > 0; cluster--) {
    rope* path = zn_cluster_body_tree_get_path(tree, cluster);
    u64 allocated = 0;
    u64 size = 0;
    bool exists = false;
    u64 es = zn_wrap_file_get_size(nullptr, log, 0, 0, rope_cstr(path), &allocated, &size, &exists);
    rope_destroy(path);
    if (es != 0) return es;
    if (!exists || size != 0 || allocated == 0) break;
    es = zn_cluster_body_tree_delete_preallocated(tree, log, cluster);
    if (es != 0) return es;
    if (log != nullptr) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Cluster body %u pre-allocated but unused. Fixed.", cluster);
    }
    fixed++;
  }
  if (fixed > 0) {
    if (log != nullptr) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Unused pre-allocated cluster bodies found. %u were fixed.", fixed);
    }
    zn_cluster_body_tree_set_highest_cluster(tree, cluster);
  }
  return 0;
}

u64 zn_cluster_preallocator_create(zn_cluster_preallocator** out, log_object* log,
                                   zn_cluster_body_tree* tree, zn_statistics* statistics,
                                   const zn_settings* settings) {
  HX_ASSERT(out != nullptr, "Out pointer is NULL.");
  *out = nullptr;
  HX_ASSERT(zn_settings_get_integer(settings, ZN_SETTING_ClusterAllocateLowThreshold) != 0,
            "Do not instantiate the preallocator if it is disabled.");
  auto* p = new zn_cluster_preallocator(log, tree, statistics, settings);
  // Bodies up to the highest cluster on disk exist: asking for them again
  // would put placeholders in the way of real bodies.
  p->done = std::min(zn_cluster_body_tree_get_highest_cluster(tree), p->maximum);
  p->requested = p->done;
  u64 es = zn_wrap_condition_create(&p->work, p->mutex.get());
  if (es == 0) es = zn_wrap_condition_create(&p->progress, p->mutex.get());
  if (es == 0)
    es = zn_wrap_thread_launch(&p->thread, zn_cluster_preallocator::start, p, "preallocator");
  // The thread is launched last, so on any failure no thread uses p and it can be deleted
  // directly.
  if (es != 0) {
    delete p;
    return es;
  }
  *out = p;
  return 0;
}

void zn_cluster_preallocator_check(const zn_cluster_preallocator* preallocator) {
  HX_GUARD_CHECK(preallocator, ZN_KIND_CLUSTER_PRE_ALLOCATOR, ZN_CLUSTER_PREALLOCATOR_MAG2,
                 "Cluster preallocator is NULL.", "Mag1.", "Mag2.");
}

u64 zn_cluster_preallocator_destroy(zn_cluster_preallocator* preallocator) {
  zn_cluster_preallocator_check(preallocator);
  zn_cluster_preallocator* p = preallocator;
  {
    hx::MutexLocker lock(p->mutex.get());
    // Set under the mutex, so the thread cannot test the flag, miss the signal and then sleep for
    // good.
    p->stop = true;
    condition_signal(p->work);
  }
  // After the join no batch is running, so the failure and the list of leftover bodies can be read
  // without the lock.
  hx_thread_join(p->thread);
  p->thread = nullptr;
  if (p->failure != 0) es_free(p->failure);
  p->failure = 0;

  u64 merged = 0;
  array_t* unused = zn_cluster_body_tree_get_preallocated(p->tree);
  HX_ASSERT(array_get_element_size(unused) == sizeof(u32),
            "Expecting an array of cluster numbers.");
  const u64 n = array_get_length(unused);
  for (u64 i = 0; i < n; i++) {
    const u32 cluster = *static_cast<const u32*>(array_get_element(unused, i));
    const u64 es = zn_cluster_body_tree_delete_preallocated(p->tree, p->log, cluster);
    if (es != 0) merged = merged == 0 ? es : es_merge(merged, es);
  }
  array_destroy(unused);
  if (merged != 0) es_add(merged, "Error removing unused, preallocated clusters.");
  delete p;
  return merged;
}

u64 zn_cluster_preallocator_request(zn_cluster_preallocator* preallocator, u32 cluster) {
  zn_cluster_preallocator_check(preallocator);
  zn_cluster_preallocator* p = preallocator;
  HX_ASSERT(cluster >= 1, "Bad cluster number %u", cluster);
  HX_ASSERT(cluster <= p->maximum, "Too many clusters.");
  hx::MutexLocker lock(p->mutex.get());
  // Lets the thread retry. The signal is needed here because the branch below may not ask for
  // more, when requested is already far enough ahead.
  if (p->failure != 0) {
    es_free(p->failure);
    p->failure = 0;
    condition_signal(p->work);
  }
  // In 64 bits: thresholds near the top of u32 must not wrap to a small
  // number and stop the asking.
  if (p->requested < p->maximum && u64{p->requested} < u64{p->low} + cluster) {
    // Cut off at the maximum: with high 1000 and a maximum of 1200, a request for 500 asks up to
    // 1200, and the first test then stops further asking.
    p->requested = static_cast<u32>(std::min<u64>(u64{p->high} + cluster, p->maximum));
    condition_signal(p->work);
  }
  // Holds on both paths: after asking, both operands of the minimum are at least cluster; without
  // asking, requested is at the maximum or at least low + cluster.
  HX_ASSERT(cluster <= p->requested, "We haven't requested the cluster number.");
  while (p->done < cluster && p->failure == 0) condition_wait(p->progress);
  // Done is looked at first, so a failure further ahead does not fail a request that is already
  // met. The caller gets a copy because the original stays for other waiters.
  return p->done < cluster ? es_copy(p->failure) : 0;
}

void zn_cluster_preallocator_get_counters(zn_cluster_preallocator* preallocator, u32* done,
                                          u32* requested) {
  zn_cluster_preallocator_check(preallocator);
  // One lock for both reads, so the pair belongs to the same moment.
  hx::MutexLocker lock(preallocator->mutex.get());
  *done = preallocator->done;
  *requested = preallocator->requested;
}

void zn_cluster_preallocator_set_batch_function(zn_cluster_preallocator_batch_fn batch,
                                                void* context) {
  g_batch = batch;
  g_batch_context = context;
}
