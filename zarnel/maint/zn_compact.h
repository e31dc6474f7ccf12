// Compaction of a local store: the space of blocklets whose reference count
// fell to 0 reclaimed, cluster by cluster. Clusters holding such blocklets
// carry the cluster-table compact flag; a compaction walks them and
// compacts each (store/zn_delete.h's zn_delete_compact_cluster_number:
// the cluster rewritten without them, their index entries removed).
//
//   zn_compact_context* c = nullptr;
//   es = zn_compact_start(t, 0, &c, log);      // the transaction's compaction operation
//   bool finished = false;
//   while (es == 0 && !finished) es = zn_compact_run(c, batch, &finished);
//   es2 = zn_compact_stop(c);                   // always; joins the threads
//
// or zn_compact_all(t, &cancelled, log) for the whole run in one call.
//
// Threads: CompactThreadCount (read at start) of 1 compacts in the calling
// thread, in the iterator's order; above 1, that many "compact_cluster"
// threads (maint/zn_compact_thread.h) share the pool and the
// transaction's view, at most that many clusters in flight. The session
// journal and the view's flush are the coordinator's alone. The rules keep
// the setting in 1..32; a value past them is clamped (0 compacts in the
// calling thread, above 32 takes 32).
//
// A batch: up to `batch` flagged clusters opened in the session journal,
// compacted, every thread collected, the clusters closed in the journal and
// the view flushed (so what a batch reclaimed is durable before the next).
// Progress "Compacting zarnel" counts clusters on the transaction's observe
// object; between batches it checks for a cancel ("Cancel Transaction" =
// "TRUE") or a termination, both code 10017.
//
// Errors: error stacks the caller owns (0 is success). Misuse asserts: a
// NULL or damaged context ("Compact context is NULL.", "Compact context
// MAG1.", "Compact context MAG2."), "There are no background compact
// threads.", "No idle thread found.", "Invalid number of cluster
// compactions.", "Number of cluster compactions is greater than required.".
//
// Thread safety: a context is used by one thread (the transaction's).
#ifndef ZARNEL_MAINT_ZN_COMPACT_H
#define ZARNEL_MAINT_ZN_COMPACT_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct log_object;
struct zn_compact_context;
struct zn_transaction;

inline constexpr u32 ZN_COMPACT_CONTEXT_MAG1 = ZN_KIND_COMPACT_CONTEXT;
inline constexpr u32 ZN_COMPACT_CONTEXT_MAG2 = 0xD0622351;

// The figures the Compact transaction reports.
struct zn_compact_cluster_stat {
  u64 space_reclaimed;  // bytes
  u32 clusters_compacted;
  u32 clusters_remaining;  // flagged at start, not compacted yet
};

// Starts a compaction on the transaction's pool. `flags` is 0 or 1 (8
// "Unknown compact flags."; the value changes nothing). An analysis pool
// (PoolType_ 1) refuses: 7 "Compact is unsupported on an analysis
// Zarnel.". Takes the transaction's operation (shared write, compaction
// kind, waiting), counts ZN_STAT_OP_COMPACT_COUNT, makes the iterator over
// the flagged clusters, the threads and the progress, and logs "Compact
// started using %lu threads. Expecting to compact %u of %u clusters.".
// A failure releases all of it and the operation; *out is NULL then.
// REQUIRES: the transaction holds no operation (10010 otherwise).
u64 zn_compact_start(zn_transaction* t, u32 flags, zn_compact_context** out, log_object* log);
// Compacts the next batch of up to `batch` clusters (0 counts as 1).
// *finished: the iterator is exhausted ("Compaction performed for %u
// clusters. Reclaimed approximately %s." logged) or a compaction failed
// ("Error compacting the repository." on top). A cancel or termination
// answers 10017 with "Error compacting the repository." on top and leaves
// *finished false. Counts of a batch are added also when it failed. Once
// a run finished, failed or was cancelled, the report is finished with it
// and a further run answers 0 with *finished set, doing nothing.
u64 zn_compact_run(zn_compact_context* context, u32 batch, bool* finished);
// Destroys the iterator and the progress, stops and joins every thread
// (their errors merged), releases the transaction's operation and frees
// the context. NULL returns 0.
u64 zn_compact_stop(zn_compact_context* context);
// A whole compaction in batches of CompactClustersBatchCount_, checking for
// a termination between batches. A termination or cancel (10017) before
// the end is dropped and sets *cancelled; any other error is returned. The
// context is stopped in every case.
u64 zn_compact_all(zn_transaction* t, bool* cancelled, log_object* log);

u32 zn_compact_get_compacted(const zn_compact_context* context);
u64 zn_compact_get_reclaimed(const zn_compact_context* context);
// Flagged at start minus compacted so far. 8 "Count pointer is NULL.".
u64 zn_compact_get_remaining(const zn_compact_context* context, u32* count);
// 8 "Cluster stat is NULL".
u64 zn_compact_get_cluster_stat(const zn_compact_context* context, zn_compact_cluster_stat* record);
// The threads the context runs (0 when it compacts in the calling thread).
u32 zn_compact_get_thread_count(const zn_compact_context* context);

void zn_compact_check(const zn_compact_context* context);

#endif
