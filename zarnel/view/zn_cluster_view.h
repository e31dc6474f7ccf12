// The cluster view: one store stream's (or one maintenance job's) window on
// the cluster cache (cluster/zn_cluster_cache.h). It passes check-outs and
// check-ins through to the cache and remembers, in a modified set, every
// cluster it checked in modified, so that a flush writes exactly those. It
// also finds the cluster the stream stores its next blocklets in: numbers
// come from the cluster allocator in batches, are recorded open in the
// stream's session journal (journal/zn_session_journal.h) once per batch,
// and are released again, closed in the journal, when full or at a flush.
//
//   zn_cluster_view* v = nullptr;
//   es = zn_cluster_view_create(&v, log, cache, settings, statistics, states, journal);
//   es = zn_cluster_view_get_store_cluster(v, log, hash, true, &cluster, &matched);
//   ... add the blocklet, or a reference when matched ...
//   es = zn_cluster_view_check_in(v, cluster, 0);          // or release_cluster when full
//   es = zn_cluster_view_flush(v, log);                    // the acknowledgement
//   zn_cluster_view_destroy(v);
//
// Acknowledgement: once zn_cluster_view_flush returned 0, every cluster the
// view checked in modified before the call is durable (written back and the
// cluster queue flushed) and its journal entries are discarded. A failed
// flush keeps the modified flag set and the journal entries of those
// clusters, so a crash after it still lists them.
//
// Store clusters: the current cluster (the one handed out last) is offered
// first while it has room and no placeholders; then the view's other
// allocated clusters; then fresh batches from the allocator, its fill
// cluster first. With dedupe set, a candidate that already holds the hash
// comes back with *matched set (the caller adds a reference). A candidate
// holding a different blocklet of the same 64-bit key is skipped (checked
// in). A candidate no longer usable is released: given back to the
// allocator not reusable for now, checked in with its write-back started,
// and closed in the journal when it was open there. An error gives the
// batch in hand back to the allocator and leaves no current cluster.
//
// Errors: error stacks the caller owns (0 is success). Misuse asserts: a
// NULL or destroyed view ("Cluster view is NULL.", "Magic1.", "Magic2."),
// destroying a view holding allocated clusters ("Clusters are still
// allocated."), releasing a cluster the view does not hold ("Cluster %u is
// not in cluster array."), an allocator that handed out nothing ("Cluster
// allocator did not allocate us any clusters.").
//
// Thread safety: the threads of one stream may share a view; the mutex
// "cluster view mutex" (level 21) guards the modified set and flag and is
// held around no call into the cache but zn_cluster_cache_is_cluster_settled.
// Check-in and the release of one cluster update the set under it. The
// allocated list and the current cluster have no lock: get_store_cluster,
// release_clusters and flush are the stream's to serialise.
#ifndef ZARNEL_VIEW_ZN_CLUSTER_VIEW_H
#define ZARNEL_VIEW_ZN_CLUSTER_VIEW_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct hash_table_t;
struct hx_mutex;
struct hx_quarantine_event;
struct log_object;
struct zn_blob_budget;
struct zn_blocklet_filter;
struct zn_blocklet_hash;
struct zn_cluster;
struct zn_cluster_blocklet_request;
struct zn_cluster_cache;
struct zn_cluster_context;
struct zn_memory_report;
struct zn_session_journal;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_VIEW_MAG2 = 0xC503E396;
inline constexpr u32 ZN_CLUSTER_VIEW_MUTEX_LEVEL = 21;
// The smallest modified-set threshold and the set's initial size.
inline constexpr u64 ZN_CLUSTER_VIEW_MODIFIED_MINIMUM = 1000;

// Object kind "cluster view". The fields below the mutex that it does not
// guard are the stream's own (see above).
struct zn_cluster_view {
  u32 mag1;                     // ZN_KIND_CLUSTER_VIEW while alive
  zn_cluster_cache* cache;      // borrowed
  zn_statistics* statistics;    // borrowed
  zn_session_journal* journal;  // borrowed
  u64 threshold;                // set size at which settled clusters are pruned
  hx_mutex* mutex;              // "cluster view mutex", level 21
  hash_table_t* modified;       // u32 cluster numbers checked in modified (mutex)
  u64 batch;                    // ClusterAllocateBatchCount_
  array_t* allocated;           // u32 numbers handed to this view and open in the journal
  u32 current;                  // the cluster stored into now; 0 when none
  bool modified_flag;           // the set gained members since the last flush (mutex)
  bool compact_stores;          // StoreCompactClusters was 1 at creation
  bool rebuilding;              // references were being rebuilt at creation
  u32 mag2;                     // ZN_CLUSTER_VIEW_MAG2 while alive
};

// ------------------------------------------------------------ life cycle

// An empty view over `cache`; everything passed is borrowed and must
// outlive it. The rebuilding flag is read from `states` now. On failure
// *out is NULL.
u64 zn_cluster_view_create(zn_cluster_view** out, log_object* log, zn_cluster_cache* cache,
                           const zn_settings* settings, zn_statistics* statistics,
                           zn_states* states, zn_session_journal* journal);
// REQUIRES: no allocated clusters ("Clusters are still allocated."; a flush
// or zn_cluster_view_release_clusters releases them). NULL is ignored.
void zn_cluster_view_destroy(zn_cluster_view* view);
// "Cluster view is NULL.", "Magic1.", "Magic2.".
void zn_cluster_view_check(const zn_cluster_view* view);

// ------------------------------------------------------------ check-out and check-in

// zn_cluster_cache_check_out_unlimited: *out is locked for the caller until
// checked in through the view.
u64 zn_cluster_view_check_out(zn_cluster_view* view, log_object* log, u32 cluster, u32 flags,
                              zn_cluster** out);
// zn_cluster_cache_check_out under the BLOB budget (NULL: none).
u64 zn_cluster_view_check_out_budgeted(zn_cluster_view* view, log_object* log,
                                       zn_blob_budget* budget, u32 cluster, u32 flags,
                                       zn_cluster** out);
// Checks the cluster in (zn_cluster_cache_check_in, its flags) and, when it
// was modified, adds its number to the modified set, even when the check-in
// failed (the cluster stays modified in the cache then).
u64 zn_cluster_view_check_in(zn_cluster_view* view, zn_cluster* cluster, u32 flags);

// ------------------------------------------------------------ store clusters

// The cluster to store into, checked out in *out (see the top); *matched
// when dedupe found the hash in it. On an error *out is NULL.
u64 zn_cluster_view_get_store_cluster(zn_cluster_view* view, log_object* log,
                                      const zn_blocklet_hash* hash, bool dedupe, zn_cluster** out,
                                      bool* matched);
// Releases one of the view's allocated clusters, checked out by the caller:
// the allocator takes it back not reusable for now, it is checked in with
// its write-back started (into the modified set when modified) and closed
// in the journal. The check-in happens whatever fails; errors are merged.
// REQUIRES: the cluster is allocated to the view ("Cluster %u is not in
// cluster array.").
u64 zn_cluster_view_release_cluster(zn_cluster_view* view, log_object* log, zn_cluster* cluster);
// Gives every allocated cluster back to the allocator (kept for quick
// reuse; the current one as a fill cluster) and closes them all in the
// journal. None of them may be checked out by this stream.
u64 zn_cluster_view_release_clusters(zn_cluster_view* view, log_object* log);
// The acknowledgement (see the top): releases the allocated clusters,
// writes back the modified set's clusters and flushes the cluster queue,
// then tells the journal to discard them.
u64 zn_cluster_view_flush(zn_cluster_view* view, log_object* log);
// zn_cluster_cache_drain_queue: every queued write done and synced (10014
// when the disk is full).
u64 zn_cluster_view_drain_queue(zn_cluster_view* view);

// ------------------------------------------------------------ reading

// Reads the `count` requests (cluster/zn_cluster_header.h) of one checked-out
// cluster into their buffers: a complete cluster from its body, an
// incomplete one by reading only runs of the requested blocklets (merged
// while at most RetrieveMaxGapSize bytes lie between them, widened to
// OptimumBlockTransferSize and cut at the body's end). A blocklet
// compressed with an algorithm outside `compression_set` comes back as
// stored (returned_compressed); all ones delivers every blocklet plain.
// Missing or corrupt data, a placeholder among them, is code 6.
u64 zn_cluster_view_read_blocklets(zn_cluster_view* view, log_object* log, zn_cluster* cluster,
                                   hx_compress_set compression_set, zn_cluster_context* context,
                                   zn_cluster_blocklet_request* requests, u32 count);

// ------------------------------------------------------------ flags

// True while reference counts were being rebuilt when the view was made: a
// zero reference count read then is expected, not damage.
bool zn_cluster_view_tolerates_zero_references(zn_cluster_view* view);
bool zn_cluster_view_is_rebuilding(zn_cluster_view* view);
// Brings the allocator's reuse record and the cluster table's "compact",
// "compress", "dedupe" and "corrupt" bits of a checked-out cluster in line
// with its header, each stale bit logged at Debug. The first error stops.
u64 zn_cluster_view_correct_cluster_flags(zn_cluster_view* view, zn_cluster* cluster,
                                          log_object* log);
// zn_cluster_table_get_flag on the cache's cluster table (starts the cache;
// its failure is returned): `all` whether every flag of the mask is set,
// else whether any is.
u64 zn_cluster_view_get_cluster_table_flag(zn_cluster_view* view, u32 cluster, u32 flags, bool all,
                                           bool* out);

// ------------------------------------------------------------ pass-throughs to the cache
// Each is the cache function of the same name (zn_cluster_cache.h) on the
// view's cache, with its arguments and answers.

u64 zn_cluster_view_read_body(zn_cluster_view* view, log_object* log, zn_cluster* cluster);
u64 zn_cluster_view_salvage_body(zn_cluster_view* view, log_object* log, zn_cluster* cluster);
u64 zn_cluster_view_compact(zn_cluster_view* view, log_object* log, zn_cluster* cluster, u64* bytes,
                            bool* done);
u64 zn_cluster_view_verify_cluster(zn_cluster_view* view, log_object* log,
                                   zn_cluster_context* context, zn_cluster* cluster, u32 check_flag,
                                   bool* corrupt);
u64 zn_cluster_view_get_blocklets(zn_cluster_view* view, log_object* log, zn_cluster* cluster,
                                  hx_compress_set set, zn_cluster_context* context,
                                  array_t* requests);
u64 zn_cluster_view_find_blocklet(zn_cluster_view* view, zn_statistics* statistics, u64 key,
                                  array_t* clusters);
u64 zn_cluster_view_quarantine_header_entry(zn_cluster_view* view, hx_quarantine_event* event,
                                            u32 cluster, log_object* log);
u64 zn_cluster_view_commit_temporary(zn_cluster_view* view, log_object* log, u32 cluster);
// zn_cluster_cache_liberate_cluster; when the filter changed the cluster,
// its number joins the modified set.
u64 zn_cluster_view_liberate_cluster(zn_cluster_view* view, zn_blocklet_filter* filter,
                                     log_object* log, u32 cluster, zn_statistics* statistics,
                                     bool keep, bool* compaction_candidate);
u32 zn_cluster_view_get_created_count(zn_cluster_view* view);
// The highest cluster number the cache's creator has handed out.
u32 zn_cluster_view_get_highest_cluster_number(zn_cluster_view* view);
void zn_cluster_view_get_memory_usage(zn_cluster_view* view, zn_memory_report* report);
u64 zn_cluster_view_get_counts(zn_cluster_view* view, u64* pool_count, bool* index_full);
u64 zn_cluster_view_get_index_count(zn_cluster_view* view);
// zn_cluster_cache_ensure_started.
void zn_cluster_view_start_cache(zn_cluster_view* view);
zn_cluster_cache* zn_cluster_view_get_cache(zn_cluster_view* view);
// The header log's offset of the cluster's entry (ZN_CLUSTER_HEADER_LOG_NONE
// when it has none). Starts the cache.
u64 zn_cluster_view_get_header_log_offset(zn_cluster_view* view, u32 cluster, u32* offset);
// The cluster table's disk bytes plus the header log's. Starts the cache.
u64 zn_cluster_view_get_disk_usage(zn_cluster_view* view, u64* bytes);

#endif
