// Plain records standing in for the local store's pool object and local
// transaction until they land: what the BLOB, retrieve and extractor code
// asks of a pool (its settings, statistics, states, index, cluster cache,
// BLOB tree, filter, hash and tag widths, settings by id, operation
// logging, disk usage) and of a transaction (its pool, cluster view,
// session journal and one operation at a time). Unlike the other stand-ins these answer for
// real, from fields whoever assembles a pool fills (the test rig, then the
// pool). They go when the pool object and the transaction land.
//
// Ownership: the records own nothing; whoever fills them keeps every
// object they point at alive for as long as the record is used.
//
// Thread safety: the pool record's fields are set before it is shared and
// read-only after; its operation count is guarded by its own mutex. A
// transaction is used by one thread at a time.
#ifndef ZARNEL_STANDIN_ZN_POOL_STANDIN_H
#define ZARNEL_STANDIN_ZN_POOL_STANDIN_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/standin/zn_standin.h"

struct log_object;
struct zn_blob_tree;
struct zn_blocklet_extractor;
struct zn_blocklet_filter;
struct zn_cluster_cache;
struct zn_cluster_view;
struct zn_index;
struct zn_master_journal;
struct zn_retrieve_queue;
struct zn_session_journal;
struct zn_states;

// ------------------------------------------------------------------ pool

// The pool object of a local store.
struct zn_zarnel {
  zn_settings* settings = nullptr;                // never NULL once assembled
  zn_statistics* statistics = nullptr;            // never NULL once assembled
  zn_states* states = nullptr;                    // the pool's persistent states
  zn_index* index = nullptr;                      // the blocklet index; NULL none
  zn_cluster_cache* cluster_cache = nullptr;      // every view's cache; NULL no clusters
  zn_blob_tree* blob_tree = nullptr;              // the pool's BLOB tree
  zn_blocklet_filter* blocklet_filter = nullptr;  // optional
  zn_retrieve_queue* retrieve_queue = nullptr;    // the pool's readers' queue
  zn_blocklet_extractor* extractor = nullptr;     // optional
  zn_master_journal* master_journal = nullptr;    // optional
  bool operation_logging = false;                 // log each BLOB operation at Information
  std::string statistics_path;                    // where the statistics are saved; "" none
  // Bytes stored by the pool's parsed stores since their last periodic
  // check. Shared by every store of the pool; it only paces the checks, so
  // relaxed order is enough, but it must be atomic (stores run at once).
  std::atomic<u64> store_pacing_bytes{0};

  // Operations in progress (zn_transaction_start_operation); an exclusive
  // one (access mode 3) excludes every other.
  std::mutex access_mutex;
  std::condition_variable access_changed;
  u64 running = 0;         // operations in progress
  bool exclusive = false;  // the one running is exclusive
};

inline zn_settings* zn_zarnel_get_settings(const zn_zarnel* pool) { return pool->settings; }
inline zn_statistics* zn_zarnel_get_statistics(const zn_zarnel* pool) { return pool->statistics; }
inline zn_states* zn_zarnel_get_states(const zn_zarnel* pool) { return pool->states; }
inline zn_index* zn_zarnel_get_index(const zn_zarnel* pool) { return pool->index; }
inline zn_cluster_cache* zn_zarnel_get_cluster_cache(const zn_zarnel* pool) {
  return pool->cluster_cache;
}
inline zn_blob_tree* zn_zarnel_get_blob_tree(const zn_zarnel* pool) { return pool->blob_tree; }
inline zn_blocklet_filter* zn_zarnel_get_blocklet_filter(const zn_zarnel* pool) {
  return pool->blocklet_filter;
}
inline zn_retrieve_queue* zn_zarnel_get_retrieve_queue(const zn_zarnel* pool) {
  return pool->retrieve_queue;
}
inline zn_blocklet_extractor* zn_zarnel_get_blocklet_extractor(const zn_zarnel* pool) {
  return pool->extractor;
}
inline zn_master_journal* zn_zarnel_get_master_journal(const zn_zarnel* pool) {
  return pool->master_journal;
}
// The HashFunction setting's value.
inline u32 zn_zarnel_get_hash_function(const zn_zarnel* pool) {
  return static_cast<u32>(zn_settings_get_integer(pool->settings, ZN_SETTING_HashFunction));
}
inline u64 zn_zarnel_get_hash_width(const zn_zarnel* pool) {
  return zn_settings_get_hash_width(pool->settings);
}
inline u64 zn_zarnel_get_tag_width(const zn_zarnel* pool) {
  return zn_settings_get_tag_width(pool->settings);
}
// An integer setting by id.
inline i64 zn_zarnel_get_setting(const zn_zarnel* pool, u32 id) {
  return zn_settings_get_integer(pool->settings, id);
}
inline bool zn_zarnel_get_operation_logging(const zn_zarnel* pool) {
  return pool->operation_logging;
}

// Code 10013 "Zarnel disk usage limit exceeded:\nCurrent usage = %ld
// bytes, MaxDisk = %ld bytes." (the stack keeps it as one line, the break
// a space) when the disk statistic has reached MaxDisk
// (0: unlimited). Otherwise saves the statistics when a tracked counter
// moved far enough since the last save (zn_statistics_save_if_moved) and
// a statistics path is set; that save's error is the result.
inline u64 zn_zarnel_check_disk_usage(zn_zarnel* pool, log_object* log) {
  const i64 limit = zn_settings_get_integer(pool->settings, ZN_SETTING_MaxDisk);
  const i64 used = zn_statistics_get(pool->statistics, ZN_STAT_DISK);
  if (limit > 0 && used >= limit)
    return es_create(ZN_ERROR_DISK_LIMIT,
                     "Zarnel disk usage limit exceeded:\nCurrent usage = %ld bytes, MaxDisk = %ld "
                     "bytes.",
                     static_cast<long>(used), static_cast<long>(limit));
  if (pool->statistics_path.empty()) return 0;
  return zn_statistics_save_if_moved(pool->statistics, log, pool->statistics_path.c_str());
}

// ------------------------------------------------------------------ transaction

// The access mode of an operation that excludes every other.
inline constexpr u32 ZN_ACCESS_MODE_EXCLUSIVE = 3;

// A local transaction: one client's work on a pool. Its view is made for
// it alone by whoever assembles it (a local session: over the pool's
// cluster cache, journalling into session_journal); NULL when the pool has
// no cluster cache.
struct zn_transaction {
  zn_zarnel* pool = nullptr;                      // not owned
  zn_cluster_view* cluster_view = nullptr;        // its own; not owned by the record
  zn_session_journal* session_journal = nullptr;  // not owned; optional
  bool in_operation = false;                      // holds an operation
  u32 access_mode = 0;                            // of the operation held
};

inline zn_zarnel* zn_transaction_get_zarnel(const zn_transaction* t) { return t->pool; }
inline zn_cluster_view* zn_transaction_get_cluster_view(const zn_transaction* t) {
  return t->cluster_view;
}
inline zn_session_journal* zn_transaction_get_session_journal(const zn_transaction* t) {
  return t->session_journal;
}
inline bool zn_transaction_in_operation(const zn_transaction* t) { return t->in_operation; }

// Takes an operation on the pool in `access_mode`, waiting while an
// exclusive one runs (an exclusive one waits until none runs). Code 10010
// "Already in operation." when the transaction holds one; the termination
// error (10017) while the process terminates. The zero arguments are kept
// for the transaction's full signature.
inline u64 zn_transaction_start_operation(zn_transaction* t, log_object*, u32 /*zero*/,
                                          u32 access_mode, u32 /*zero2*/, u32 /*zero3*/) {
  if (t->in_operation) return es_create(ZN_ERROR_CALL_ORDER, "Already in operation.");
  if (u64 error = zn_error_check_termination()) return error;
  zn_zarnel* pool = t->pool;
  const bool exclusive = access_mode == ZN_ACCESS_MODE_EXCLUSIVE;
  std::unique_lock<std::mutex> lock(pool->access_mutex);
  pool->access_changed.wait(lock,
                            [&] { return !pool->exclusive && (!exclusive || pool->running == 0); });
  pool->running++;
  pool->exclusive = exclusive;
  t->in_operation = true;
  t->access_mode = access_mode;
  return 0;
}

// Releases the operation. REQUIRES: one held ("Not in operation.").
inline u64 zn_transaction_finish_operation(zn_transaction* t) {
  HX_ASSERT(t->in_operation, "Not in operation.");
  zn_zarnel* pool = t->pool;
  {
    std::lock_guard<std::mutex> lock(pool->access_mutex);
    pool->running--;
    if (t->access_mode == ZN_ACCESS_MODE_EXCLUSIVE) pool->exclusive = false;
  }
  pool->access_changed.notify_all();
  t->in_operation = false;
  return 0;
}

// Waits until no operation runs on the pool. REQUIRES: the caller holds
// none itself (it would wait for itself).
inline u64 zn_transaction_wait_access(zn_transaction* t, log_object*) {
  HX_ASSERT(!t->in_operation, "Cannot wait for access while in operation.");
  zn_zarnel* pool = t->pool;
  std::unique_lock<std::mutex> lock(pool->access_mutex);
  pool->access_changed.wait(lock, [&] { return pool->running == 0; });
  return 0;
}

#endif
