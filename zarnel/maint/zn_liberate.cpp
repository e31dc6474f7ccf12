#include "zarnel/maint/zn_liberate.h"

#include <algorithm>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/maint/zn_blob_order_iterator.h"
#include "zarnel/maint/zn_blob_range_iterator.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_blocklet_filter.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

// Object kind "liberate". Everything below `mutex` that the workers share
// (the indices, the status, the error, the cancel flag) is read and written
// under it; the rest is set by start or the "liberate" thread while no
// worker runs.
struct zn_liberate {
  u32 mag1;                       // ZN_LIBERATE_MAG1 while alive
  u32 state;                      // ZN_LIBERATE_IDLE or _STARTED (the owner's)
  hx_mutex* mutex;                // "liberate"
  hx_mutex* flush_mutex;          // "liberate view flush": one flush of the view at a time
  zn_transaction* transaction;    // borrowed from start to wait
  zn_zarnel* pool;                // the transaction's
  zn_cluster_view* view;          // the transaction's, shared by the workers
  zn_blocklet_filter* filter;     // the pool's
  log_object* log;                // borrowed
  zn_statistics* statistics;      // borrowed
  bool verify_only;               // holds checked, nothing changed
  u64 threads;                    // workers per phase
  u64 flush_count;                // LiberateFlushCount, at least 1
  u64 buffer_size;                // LiberateBLOBBufferSize
  array_t* clusters;              // u32, sorted, no repeats; NULL: every cluster
  zn_blob_order_iterator* order;  // the current sub-tree's, during its build phase
  hx_progress* progress;          // the current phase's
  u64 grab;                       // "buildfltr": elements taken at a time
  u64 next_blob;                  // "buildfltr": next index into `order`
  const u32* slice;               // "updaterefs": the current slice's numbers
  u64 slice_length;               //   and how many
  u64 next_cluster;               // "updaterefs": next index into `slice`
  u64 error;                      // the workers' first error, merged
  bool cancel;                    // asked for by request_cancel
  zn_liberate_status status;      // copied out by get_status
  hx_thread* thread;              // "liberate"
  u64 thread_error;               // the thread's result, for wait
  u32 mag2;                       // ZN_LIBERATE_MAG2 while alive
};

namespace {

class Locked {
 public:
  explicit Locked(hx_mutex* m) : m_(m) { hx_mutex_lock(m_); }
  ~Locked() { hx_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  hx_mutex* m_;
};

int compare_u32(const void* a, const void* b) {
  const u32 x = *static_cast<const u32*>(a);
  const u32 y = *static_cast<const u32*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Records a worker's error (the first one wins) and tells whether the
// workers should stop.
void merge_error(zn_liberate* e, u64 es) {
  if (es == 0) return;
  Locked held(e->mutex);
  e->error = es_merge(e->error, es);
}

bool should_stop_locked(const zn_liberate* e) { return e->error != 0 || e->cancel; }

// A progress step outside the engine mutex: the step may run a test's hook
// or take the progress's own lock, neither of which the engine mutex should
// order before.
u64 progress_step(zn_liberate* e, u64 done) {
  return zn_progress_update_check_cancel(e->progress, done, false, e->log);
}

// ------------------------------------------------------------ "buildfltr"

// The order holds each BLOB at its head's place when the sub-tree was
// read, but a header rewrite (a flag set by a retrieve or a verify, a
// reference count kept in the heap) moves the head: such a BLOB is not
// found there although it is still stored. Every instance of the tag
// stored now goes into the filter; a BLOB really deleted has none and adds
// nothing.
u64 add_every_instance(zn_liberate* e, const u8* tag) {
  zn_blob_iterator* all = zn_blob_iterator_create_for_tag(
      zn_zarnel_get_blob_tree(e->pool), tag, ZN_BLOB_LOCK_READ, ZN_BLOB_ITERATOR_FORWARD);
  u64 es = 0;
  for (;;) {
    zn_blob* blob = nullptr;
    es = zn_blob_iterator_next(all, e->log, &blob);
    if (es != 0 || blob == nullptr) break;
    es = zn_blocklet_filter_add_blob(e->filter, blob, e->log);
    zn_blob_destroy(blob);
    if (es != 0) break;
  }
  zn_blob_iterator_destroy(all);
  return es;
}

void build_filter_worker(void* arg) {
  auto* e = static_cast<zn_liberate*>(arg);
  const u64 length = zn_blob_order_iterator_get_length(e->order);
  u64 es = 0;
  for (bool stop = false; !stop && es == 0;) {
    u64 start = 0;
    u64 end = 0;
    {
      Locked held(e->mutex);
      if (should_stop_locked(e)) break;
      start = e->next_blob;
      end = std::min(length, start + e->grab);
      e->next_blob = end;
    }
    if (start >= end) break;
    zn_blob_range_iterator* range = zn_blob_range_iterator_create(
        zn_zarnel_get_blob_tree(e->pool), e->order, start, end, e->buffer_size);
    for (;;) {
      zn_blob* blob = nullptr;
      u64 read = zn_blob_range_iterator_next(range, e->log, &blob);
      if (read != 0) {
        // A BLOB damaged since the snapshot references nothing this pass
        // has to keep; one not at its place may have moved.
        const u32 code = es_code(read);
        if (code == ZN_ERROR_BLOB_NOT_FOUND) {
          es_free(read);
          const u64 index = start + zn_blob_range_iterator_get_returned(range) - 1;
          es = add_every_instance(e, zn_blob_order_iterator_get_tag(e->order, index));
          if (es != 0) break;
          continue;
        }
        if (code == ZN_ERROR_CORRUPTION) {
          es_free(read);
          continue;
        }
        es = read;
        break;
      }
      if (blob == nullptr) break;
      es = zn_blocklet_filter_add_blob(e->filter, blob, e->log);
      zn_blob_destroy(blob);
      if (es != 0) break;
      zn_statistics_add(e->statistics, e->log, ZN_STAT_LIBERATE_BLOBS_PROCESSED, 1);
      u64 done = 0;
      {
        Locked held(e->mutex);
        if (should_stop_locked(e)) {
          stop = true;
          break;
        }
        done = ++e->status.blobs_processed;
      }
      es = progress_step(e, done);
      if (es != 0) break;
    }
    u64 hits = 0;
    u64 copied = 0;
    u64 buffered = 0;
    zn_blob_range_iterator_destroy(range, &hits, &copied, &buffered);
    zn_statistics_add(e->statistics, e->log, ZN_STAT_LIBERATE_BLOB_BUFFER_HIT_COUNT,
                      static_cast<i64>(hits));
    zn_statistics_add(e->statistics, e->log, ZN_STAT_LIBERATE_BLOB_BUFFER_BYTES_COPIED,
                      static_cast<i64>(copied));
    zn_statistics_add(e->statistics, e->log, ZN_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED,
                      static_cast<i64>(buffered));
  }
  merge_error(e, es);
}

// ------------------------------------------------------------ "updaterefs"

// Verify-only: what the filter would take from the cluster, the cluster
// itself untouched (checked out for reading and checked in unmodified).
u64 check_cluster_holds(zn_liberate* e, u32 number, u64* released) {
  *released = 0;
  zn_cluster* cluster = nullptr;
  u64 es = zn_cluster_view_check_out(e->view, e->log, number, 0, &cluster);
  if (es != 0 || cluster == nullptr) return es;
  const zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
  const u32 count = zn_cluster_get_blocklet_count(cluster);
  for (u32 i = 0; i < count; i++) {
    if (zn_cluster_get_reference_count(cluster, i) == 0) continue;
    zn_cluster_blocklet_entry entry{};
    zn_cluster_blocklets_get_entry(table, i, &entry);
    if (!zn_blocklet_filter_may_contain(e->filter, entry.hash.bytes, entry.hash.width, number))
      (*released)++;
  }
  zn_statistics_add(e->statistics, e->log, ZN_STAT_LIBERATE_CLUSTERS_PROCESSED, 1);
  return zn_cluster_view_check_in(e->view, cluster, 0);
}

// Sets the cluster's holds from the filter and compacts it when it is left
// with blocklets nothing holds.
u64 liberate_cluster(zn_liberate* e, u32 number) {
  bool candidate = false;
  u64 es = zn_cluster_view_liberate_cluster(e->view, e->filter, e->log, number, e->statistics, true,
                                            &candidate);
  if (es != 0 || !candidate) return es;
  zn_cluster* cluster = nullptr;
  es = zn_cluster_view_check_out(
      e->view, e->log, number,
      ZN_CLUSTER_CACHE_CHECK_OUT_INDEX_REFERENCED | ZN_CLUSTER_CACHE_CHECK_OUT_TRY, &cluster);
  // A cluster busy now (a store holds it) keeps its blocklets until the
  // next pass, which is all a false "may contain" costs too.
  if (es != 0 || cluster == nullptr) return es;
  return zn_delete_compact_cluster(e->pool, e->view, cluster, 0, nullptr, e->log, true, nullptr);
}

void update_holds_worker(void* arg) {
  auto* e = static_cast<zn_liberate*>(arg);
  u64 es = 0;
  while (es == 0) {
    u32 number = 0;
    {
      Locked held(e->mutex);
      if (should_stop_locked(e) || e->next_cluster >= e->slice_length) break;
      number = e->slice[e->next_cluster++];
    }
    u64 released = 0;
    es = e->verify_only ? check_cluster_holds(e, number, &released) : liberate_cluster(e, number);
    if (es != 0) break;
    u64 done = 0;
    bool flush = false;
    {
      Locked held(e->mutex);
      e->status.blocklets_released += released;
      done = ++e->status.clusters_visited;
      flush = !e->verify_only && done % e->flush_count == 0;
    }
    es = progress_step(e, done);
    if (es == 0 && flush) {
      Locked held(e->flush_mutex);
      es = zn_cluster_view_flush(e->view, e->log);
    }
  }
  merge_error(e, es);
}

// ------------------------------------------------------------ one pass

u64 take_error(zn_liberate* e) {
  Locked held(e->mutex);
  const u64 es = e->error;
  e->error = 0;
  return es;
}

bool cancelled(zn_liberate* e) {
  Locked held(e->mutex);
  return e->cancel;
}

// Builds the filter for the slice from every BLOB of every sub-tree, then
// sets the holds of the slice's clusters from it.
u64 run_pass(zn_liberate* e, const u32* slice, u64 length, const char* description) {
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(e->pool);
  array_t* numbers = array_create(sizeof(u32));
  array_append_elements(numbers, slice, length);
  {
    Locked held(e->mutex);
    e->status.passes++;
    e->status.blobs_in_tree = zn_blob_tree_get_blob_count(tree);
    e->status.blobs_processed = 0;
  }
  u64 es = zn_blocklet_filter_add_clusters(e->filter, numbers, e->log);
  array_destroy(numbers);
  if (es != 0) return es;

  const u32 sub_trees = zn_blob_tree_get_sub_tree_count(tree);
  for (u32 s = 0; s < sub_trees && es == 0; s++) {
    es = zn_blob_order_iterator_load_sub_tree(tree, e->log, s, &e->order);
    if (es != 0) break;
    const u64 blobs = zn_blob_order_iterator_get_length(e->order);
    e->grab = (blobs + e->threads - 1) / e->threads;
    e->next_blob = 0;
    e->progress =
        zn_progress_create_format(e->log, blobs, zn_transaction_get_observe(e->transaction),
                                  "%s: Building filters (subtree %u)", description, s);
    zn_progress_start(e->progress);
    es = zn_threads_start(build_filter_worker, e, "buildfltr", e->threads);
    es = es_merge(take_error(e), es);
    if (!cancelled(e)) zn_progress_finish(e->progress, es);
    zn_progress_destroy(e->progress);
    e->progress = nullptr;
    zn_blob_order_iterator_destroy(e->order);
    e->order = nullptr;
  }
  if (es != 0 || cancelled(e)) return es;

  e->slice = slice;
  e->slice_length = length;
  e->next_cluster = 0;
  e->progress =
      zn_progress_create_format(e->log, length, zn_transaction_get_observe(e->transaction),
                                "%s: Updating holds", description);
  zn_progress_start(e->progress);
  es = zn_threads_start(update_holds_worker, e, "updaterefs", e->threads);
  es = es_merge(take_error(e), es);
  if (!cancelled(e)) zn_progress_finish(e->progress, es);
  zn_progress_destroy(e->progress);
  e->progress = nullptr;
  e->slice = nullptr;
  e->slice_length = 0;
  return es;
}

// ------------------------------------------------------------ the thread

// Slices of the given list: consecutive runs of the slice size.
u64 liberate_list(zn_liberate* e, u64 per_slice) {
  const u64 total = array_get_length(e->clusters);
  const u32* numbers = static_cast<const u32*>(array_get_data(e->clusters));
  const u64 slices = (total + per_slice - 1) / per_slice;
  u64 es = 0;
  for (u64 i = 0; i < slices && es == 0 && !cancelled(e); i++) {
    char description[64];
    snprintf(description, sizeof description, "Verify holds array [%lu,%lu]", i + 1, slices);
    const u64 first = i * per_slice;
    es = run_pass(e, numbers + first, std::min(per_slice, total - first), description);
  }
  return es;
}

// Slices of every cluster of the header log, as the iterator yields them.
u64 liberate_all(zn_liberate* e, u64 per_slice) {
  zn_cluster_iterator* it = nullptr;
  u64 es = zn_cluster_iterator_create_unfiltered(e->view, &it);
  if (es != 0) return es;
  u64 total = 0;
  es = zn_cluster_iterator_count(it, &total);
  const u64 slices = (total + per_slice - 1) / per_slice;
  {
    Locked held(e->mutex);
    e->status.clusters_total = total;
  }
  std::vector<u32> slice;
  for (u64 i = 1; es == 0 && !cancelled(e); i++) {
    slice.clear();
    while (slice.size() < per_slice) {
      u32 number = 0;
      es = zn_cluster_iterator_next(it, &number);
      if (es != 0 || number == 0) break;
      slice.push_back(number);
    }
    if (es != 0 || slice.empty()) break;
    // The filter takes each cluster once; the order only has to be one.
    std::sort(slice.begin(), slice.end());
    slice.erase(std::unique(slice.begin(), slice.end()), slice.end());
    char description[64];
    snprintf(description, sizeof description, "Verify holds all [%lu,%lu]", i, slices);
    es = run_pass(e, slice.data(), slice.size(), description);
  }
  zn_cluster_iterator_destroy(it);
  return es;
}

void liberate_thread(void* arg) {
  auto* e = static_cast<zn_liberate*>(arg);
  const zn_settings* settings = zn_zarnel_get_settings(e->pool);
  HX_ASSERT(zn_settings_get_integer(settings, ZN_SETTING_ReferenceCounting_) == 0,
            "Cannot liberate when reference counts are enabled.");
  // Checked before the first rebuild rather than in the hold workers, which
  // would meet it only after the filter had been used.
  HX_ASSERT(e->filter != nullptr, "NULL blocklet filter with reference counts disabled.");
  u64 per_slice = 0;
  {
    Locked held(e->mutex);
    per_slice = std::max<u64>(1, e->status.clusters_per_slice);
  }
  e->thread_error =
      e->clusters != nullptr ? liberate_list(e, per_slice) : liberate_all(e, per_slice);
}

// The caller's list copied, sorted and rid of repeats (the filter and the
// slices take each cluster once), and checked against the pool's numbers.
u64 copy_cluster_list(zn_liberate* e, array_t* clusters, array_t** out) {
  *out = nullptr;
  if (clusters == nullptr) return 0;
  HX_ASSERT(array_get_element_size(clusters) == sizeof(u32), "Not an array of cluster numbers.");
  array_t* copy = array_duplicate(clusters);
  array_sort(copy, compare_u32);
  u32* numbers = static_cast<u32*>(array_get_data(copy));
  u64 kept = 0;
  for (u64 i = 0; i < array_get_length(copy); i++)
    if (kept == 0 || numbers[kept - 1] != numbers[i]) numbers[kept++] = numbers[i];
  // Shrinking may move the buffer.
  array_set_length(copy, kept);
  numbers = static_cast<u32*>(array_get_data(copy));
  if (kept > 0) {
    const u32 highest = zn_cluster_view_get_highest_cluster_number(e->view);
    if (numbers[kept - 1] > highest) {
      const u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT,
                               "%u is not a valid cluster number. The highest cluster number in "
                               "the zarnel is %u.",
                               numbers[kept - 1], highest);
      array_destroy(copy);
      return es;
    }
    if (numbers[0] == 0) {
      array_destroy(copy);
      return es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
    }
  }
  *out = copy;
  return 0;
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

zn_liberate* zn_liberate_create() {
  hx_mutex* mutex = nullptr;
  hx_mutex* flush_mutex = nullptr;
  if (u64 es = zn_wrap_mutex_create(&mutex, HX_MUTEX_NO_LEVEL, "liberate")) {
    es_free(es);
    return nullptr;
  }
  if (u64 es = zn_wrap_mutex_create(&flush_mutex, HX_MUTEX_NO_LEVEL, "liberate view flush")) {
    es_free(es);
    hx_mutex_destroy(mutex);
    return nullptr;
  }
  auto* e = new zn_liberate();
  hx_guard_set(e, ZN_LIBERATE_MAG1, ZN_LIBERATE_MAG2);
  e->state = ZN_LIBERATE_IDLE;
  e->mutex = mutex;
  e->flush_mutex = flush_mutex;
  e->status.state = ZN_LIBERATE_IDLE;
  return e;
}

void zn_liberate_check(const zn_liberate* engine) {
  HX_GUARD_CHECK(engine, ZN_LIBERATE_MAG1, ZN_LIBERATE_MAG2, "NULL check.", "Mag1 check",
                 "Mag2 check");
}

void zn_liberate_destroy(zn_liberate* engine) {
  if (engine == nullptr) return;
  zn_liberate_check(engine);
  HX_ASSERT(engine->state == ZN_LIBERATE_IDLE, "Liberate is not idle.");
  hx_mutex_destroy(engine->flush_mutex);
  hx_mutex_destroy(engine->mutex);
  hx_guard_clear(engine, ZN_LIBERATE_MAG1, ZN_LIBERATE_MAG2);
  delete engine;
}

// ------------------------------------------------------------ start, status, cancel, wait

u64 zn_liberate_start(zn_liberate* engine, zn_transaction* t, log_object* log,
                      zn_statistics* statistics, array_t* clusters, bool verify_only) {
  zn_liberate_check(engine);
  zn_transaction_check(t);
  zn_liberate* e = engine;
  HX_ASSERT(e->state == ZN_LIBERATE_IDLE, "Liberate is not idle.");
  HX_ASSERT(e->thread == nullptr, "NULL background thread check.");
  HX_ASSERT(e->thread_error == 0, "NULL error stack check.");
  HX_ASSERT(e->clusters == nullptr, "NULL clusters array.");
  HX_ASSERT(e->order == nullptr, "NULL iterator check.");
  HX_ASSERT(e->progress == nullptr, "NULL progress check.");

  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  const zn_settings* settings = zn_zarnel_get_settings(pool);
  e->transaction = t;
  e->pool = pool;
  e->view = zn_transaction_get_cluster_view(t);
  e->filter = zn_zarnel_get_blocklet_filter(pool);
  e->log = log;
  e->statistics = statistics != nullptr ? statistics : zn_zarnel_get_statistics(pool);
  e->verify_only = verify_only;
  // The rules keep these positive; a value past them is clamped rather
  // than divided by or handed to the thread starter.
  const i64 threads = zn_settings_get_integer(settings, ZN_SETTING_VerifyBlockletsThreadCount);
  e->threads = static_cast<u64>(std::clamp<i64>(threads, 1, static_cast<i64>(ZN_THREADS_MAX)));
  const i64 flush = zn_settings_get_integer(settings, ZN_SETTING_LiberateFlushCount);
  e->flush_count = flush < 1 ? 1 : static_cast<u64>(flush);
  const i64 buffer = zn_settings_get_integer(settings, ZN_SETTING_LiberateBLOBBufferSize);
  e->buffer_size = buffer < 0 ? 0 : static_cast<u64>(buffer);
  const i64 per_slice = zn_settings_get_integer(settings, ZN_SETTING_LiberateClusterCount);
  const i64 sub_trees = zn_settings_get_integer(settings, ZN_SETTING_BLOBTreeMaximumSubTrees);
  {
    Locked held(e->mutex);
    e->cancel = false;
    e->error = 0;
  }

  u64 es = copy_cluster_list(e, clusters, &e->clusters);
  if (es != 0) return es;
  // Liberations of one pool share its one filter: a second is refused at
  // once rather than queued behind the first.
  es = zn_transaction_start_operation(t, log, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_LIBERATE,
                                      ZN_ACCESS_TRY_ONCE);
  if (es != 0) {
    // A refused grant leaves whatever the transaction held (10010: the
    // caller's own) where it was.
    array_destroy(e->clusters);
    e->clusters = nullptr;
    return es;
  }
  if (sub_trees > 1) es = zn_blob_tree_grow(zn_zarnel_get_blob_tree(pool), log, 2);
  if (es == 0) {
    {
      Locked held(e->mutex);
      e->status = zn_liberate_status{};
      e->status.state = ZN_LIBERATE_STARTED;
      e->status.clusters_per_slice = per_slice < 1 ? 1 : static_cast<u64>(per_slice);
      if (e->clusters != nullptr) e->status.clusters_total = array_get_length(e->clusters);
    }
    es = zn_wrap_thread_launch(&e->thread, liberate_thread, e, "liberate");
  }
  if (es != 0) {
    zn_transaction_finish_operation(t);
    array_destroy(e->clusters);
    e->clusters = nullptr;
    e->thread = nullptr;
    Locked held(e->mutex);
    e->status.state = ZN_LIBERATE_IDLE;
    return es;
  }
  e->state = ZN_LIBERATE_STARTED;
  return 0;
}

void zn_liberate_get_status(zn_liberate* engine, zn_liberate_status* out) {
  zn_liberate_check(engine);
  Locked held(engine->mutex);
  *out = engine->status;
}

void zn_liberate_request_cancel(zn_liberate* engine) {
  zn_liberate_check(engine);
  Locked held(engine->mutex);
  engine->cancel = true;
}

u64 zn_liberate_wait(zn_liberate* engine, log_object* log) {
  zn_liberate_check(engine);
  (void)log;
  zn_liberate* e = engine;
  HX_ASSERT(e->state == ZN_LIBERATE_STARTED, "Liberate is not started.");
  HX_ASSERT(e->thread != nullptr, "Background thread check.");
  hx_thread_join(e->thread);
  e->thread = nullptr;
  u64 es = e->thread_error;
  e->thread_error = 0;
  bool was_cancelled = false;
  {
    Locked held(e->mutex);
    e->status.state = ZN_LIBERATE_IDLE;
    was_cancelled = e->cancel;
  }
  e->state = ZN_LIBERATE_IDLE;
  if (zn_transaction_in_operation(e->transaction)) zn_transaction_finish_operation(e->transaction);
  array_destroy(e->clusters);
  e->clusters = nullptr;
  e->transaction = nullptr;
  if (es == 0 && was_cancelled) es = es_create(ZN_ERROR_CANCELLED, "Liberate cancelled by user.");
  return es;
}

u64 zn_liberate_run(zn_transaction* t, log_object* log, zn_statistics* statistics,
                    array_t* clusters, bool verify_only) {
  zn_liberate* e = zn_liberate_create();
  if (e == nullptr)
    return es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Out of memory or other system resources.");
  u64 es = zn_liberate_start(e, t, log, statistics, clusters, verify_only);
  if (es == 0) es = zn_liberate_wait(e, log);
  zn_liberate_destroy(e);
  return es;
}
