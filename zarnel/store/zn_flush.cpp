/*
 * Turns a bit mask into a series of flush steps over a pool's structures. The BLOB tree step is
 * called by hand because it serves two bits and needs the mask; the others come from a table that
 * is walked from top to bottom. Each step goes through one runner that logs it and merges its
 * error into a shared result, so a failed step never keeps a later one from running. A transaction
 * can have the whole run wrapped in an operation of its own, and the mask helpers share one table
 * of names.
 */
#include "zarnel/store/zn_flush.h"

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"

namespace {

// Entries are matched by equality in one place and by bit test in another, so each must hold
// exactly one bit.
struct flush_name {
  u32 bit;
  const char* name;
};

// From bit value 1 upwards: the order of the type text.
constexpr flush_name kNames[] = {
    {ZN_FLUSH_BLOB_TREE, "Blob Tree"},
    {ZN_FLUSH_INDEX, "Index"},
    {ZN_FLUSH_STATES, "States"},
    {ZN_FLUSH_STATISTICS, "Statistics"},
    {ZN_FLUSH_CLUSTER_TABLE, "Cluster Table"},
    {ZN_FLUSH_SECONDARY_CLUSTER_CACHE, "Secondary Cluster Cache"},
    {ZN_FLUSH_CLUSTER_HEADER_INDEX, "Cluster Header Index"},
    {ZN_FLUSH_REFERENCE_COUNT_JOURNAL, "Reference Count Journal"},
    {ZN_FLUSH_CLUSTER_CACHE, "Cluster Cache"},
    {ZN_FLUSH_CLUSTER_QUEUE, "Cluster Queue"},
    {ZN_FLUSH_BLOB_TREE_ALL, "Blob Tree All"},
};

// NULL stands for a pool without that file, which the callers treat as nothing to save.
const char* path_of(const rope* file) { return file != nullptr ? rope_cstr(file) : nullptr; }

// Takes the mask as well, so it does not fit the signature of the step table. When emptying, both
// tree bits lead to the same call.
u64 flush_blob_tree(zn_zarnel* pool, u32 mask, bool empty, log_object* log) {
  if (pool->blob_tree == nullptr) return 0;
  if (empty) return zn_blob_tree_empty_caches(pool->blob_tree, log);
  return zn_blob_tree_flush(pool->blob_tree, log, (mask & ZN_FLUSH_BLOB_TREE_ALL) != 0);
}

// The unnamed flag is the emptying request: the index is saved either way.
u64 flush_index(zn_zarnel* pool, bool, log_object* log) {
  if (pool->index == nullptr) return 0;
  return zn_index_flush(pool->index, log);
}

u64 flush_states(zn_zarnel* pool, bool, log_object* log) {
  const char* path = path_of(pool->states_file);
  if (pool->states == nullptr || path == nullptr) return 0;
  return zn_states_save(pool->states, log, pool->statistics, path, false);
}

u64 flush_statistics(zn_zarnel* pool, bool, log_object* log) {
  const char* path = path_of(pool->statistics_file);
  if (pool->statistics == nullptr || path == nullptr) return 0;
  return zn_statistics_save(pool->statistics, log, path);
}

u64 flush_reference_count_journal(zn_zarnel*, bool, log_object*) {
  // Asking for this step yields an error, not a silent skip, though the other steps of the mask
  // still run.
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Reference count journal is unsupported.");
}

u64 flush_cluster_cache(zn_zarnel* pool, bool empty, log_object* log) {
  zn_cluster_cache* cache = pool->cluster_cache;
  if (cache == nullptr) return 0;
  // A failed write-back does not prevent the eviction below; both errors are merged into one
  // result.
  u64 es = zn_cluster_cache_flush_modified(cache, log);
  // Written-back clusters are clean now; only clean ones may leave.
  if (empty) es = es_merge(es, zn_cluster_cache_evict_clean(cache, log));
  return es;
}

u64 flush_secondary_cluster_cache(zn_zarnel*, bool, log_object*) {
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Secondary cluster cache is unsupported.");
}

// The cache's own machinery, only once it exists.
zn_cluster_cache* started_cache(zn_zarnel* pool) {
  zn_cluster_cache* cache = pool->cluster_cache;
  // Each caller takes NULL as nothing to do and answers 0, so a flush never starts the cache.
  if (cache == nullptr || !zn_cluster_cache_is_started(cache)) return nullptr;
  return cache;
}

u64 flush_cluster_table(zn_zarnel* pool, bool empty, log_object*) {
  zn_cluster_cache* cache = started_cache(pool);
  if (cache == nullptr) return 0;
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(cache);
  if (table == nullptr) return 0;
  // Emptying replaces the flush here, whereas the cluster cache step writes back first and then
  // evicts. The release reports no error, hence the plain 0.
  if (empty) {
    zn_cluster_table_release_clean(table);
    return 0;
  }
  return zn_cluster_table_flush(table);
}

u64 flush_cluster_header_index(zn_zarnel* pool, bool, log_object* log) {
  zn_cluster_cache* cache = started_cache(pool);
  if (cache == nullptr) return 0;
  zn_cluster_header_log* header_log = nullptr;
  const u64 es = zn_cluster_cache_get_header_log(cache, &header_log);
  if (es != 0) return es;
  // The log is synced before its index, so the index never points at
  // entries a power cut could take back.
  return zn_cluster_header_log_flush(header_log, log, true);
}

u64 flush_cluster_queue(zn_zarnel* pool, bool, log_object*) {
  zn_cluster_cache* cache = started_cache(pool);
  if (cache == nullptr) return 0;
  return zn_cluster_cache_drain_queue(cache);
}

struct flush_step {
  u32 bits;  // the step runs when any is set
  u64 (*run)(zn_zarnel* pool, bool empty, log_object* log);
};

// Position decides the order, not bit value: the cluster cache (256) runs before the cluster table
// (16). Each entry must hold a single bit known to kNames, because the same value is used to look
// up the step's name.
constexpr flush_step kSteps[] = {
    {ZN_FLUSH_INDEX, flush_index},
    {ZN_FLUSH_STATES, flush_states},
    {ZN_FLUSH_STATISTICS, flush_statistics},
    {ZN_FLUSH_REFERENCE_COUNT_JOURNAL, flush_reference_count_journal},
    {ZN_FLUSH_CLUSTER_CACHE, flush_cluster_cache},
    {ZN_FLUSH_SECONDARY_CLUSTER_CACHE, flush_secondary_cluster_cache},
    {ZN_FLUSH_CLUSTER_TABLE, flush_cluster_table},
    {ZN_FLUSH_CLUSTER_HEADER_INDEX, flush_cluster_header_index},
    {ZN_FLUSH_CLUSTER_QUEUE, flush_cluster_queue},
};

// Runs one step framed by its progress lines; keeps the first error.
template <class Run>
void run_step(const char* name, bool empty, log_object* log, bool verbose, u64* first, Run run) {
  if (verbose)
    log_optional(log, LOG_INFORMATION, empty ? "Emptying \"%s\" ..." : "Flushing \"%s\" ...", name);
  const u64 es = run();
  // Judged by this step's own error, not the merged one, so a step after a failed one can still
  // log "Flushed.".
  if (verbose) log_optional(log, LOG_INFORMATION, es == 0 ? "Flushed." : "Flush failed.");
  *first = es_merge(*first, es);
}

}  // namespace

// For ZN_FLUSH_ALL, 1886 = 1024 + 512 + 256 + 64 + 16 + 8 + 4 + 2, so the tree step runs first and
// seven table steps follow. A mask of 0 runs nothing and returns 0.
u64 zn_flush_structures(zn_zarnel* pool, u32 mask, bool empty, log_object* log, bool verbose) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  zn_flush_check_type(mask);
  u64 first = 0;
  // With both tree bits set (1025) the tree is still handled once, under the name and rules of
  // Blob Tree All.
  if ((mask & (ZN_FLUSH_BLOB_TREE | ZN_FLUSH_BLOB_TREE_ALL)) != 0) {
    const char* name = zn_flush_type_name(
        (mask & ZN_FLUSH_BLOB_TREE_ALL) != 0 ? ZN_FLUSH_BLOB_TREE_ALL : ZN_FLUSH_BLOB_TREE);
    run_step(name, empty, log, verbose, &first,
             [&] { return flush_blob_tree(pool, mask, empty, log); });
  }
  for (const flush_step& step : kSteps) {
    if ((mask & step.bits) == 0) continue;
    run_step(zn_flush_type_name(step.bits), empty, log, verbose, &first,
             [&] { return step.run(pool, empty, log); });
  }
  return first;
}

u64 zn_flush_pool(zn_transaction* transaction, u32 mask, bool empty, log_object* log) {
  u64 es = zn_transaction_start_operation(transaction, log, ZN_ACCESS_SHARED_READ,
                                          ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
  // The operation is finished only if it was started, and also when the flush failed.
  if (es == 0) {
    es = zn_flush_structures(zn_transaction_get_zarnel(transaction), mask, empty, log, true);
    zn_transaction_finish_operation(transaction);
  }
  // Covers a refused start as well as a failed flush.
  if (es != 0) es_add(es, "Error flushing the Zarnel.");
  return es;
}

// Unlike the statistics step, this may decide not to write, and it starts no operation.
u64 zn_flush_statistics_if_changed(zn_zarnel* pool, log_object* log) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  const char* path = path_of(pool->statistics_file);
  if (pool->statistics == nullptr || path == nullptr) return 0;
  return zn_statistics_save_if_moved(pool->statistics, log, path);
}

// A combined mask such as 3 equals no entry and ends in the assertion.
const char* zn_flush_type_name(u32 bit) {
  for (const flush_name& entry : kNames) {
    if (entry.bit == bit) return entry.name;
  }
  HX_FAIL("Invalid flush type  %u.", bit);
  return "";
}

rope* zn_flush_type_text(u32 mask) {
  HX_ASSERT(mask <= ZN_FLUSH_MASK_LIMIT, "Unknown flush type: %u.", mask);
  // Only the exact value gives "All": 1887, which adds Blob Tree, is spelled out name by name.
  if (mask == ZN_FLUSH_ALL) return rope_create("All");
  rope* text = rope_create("");
  for (const flush_name& entry : kNames) {
    if ((mask & entry.bit) == 0) continue;
    // A separator goes in only once a name is there: mask 6 gives "Index, States".
    if (rope_length(text) != 0) rope_append_cstr(text, ", ");
    rope_append_cstr(text, entry.name);
  }
  return text;
}

void zn_flush_check_type(u32 mask) {
  // A range check is enough because the eleven step bits add up to 2047 (0x7FF), so every value up
  // to the limit, 0 included, is made of known bits.
  HX_ASSERT(mask <= ZN_FLUSH_MASK_LIMIT, "Unknown flush type: %u.", mask);
}
