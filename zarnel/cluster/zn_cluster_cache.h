// The cluster cache: the one gateway through which the local store reaches
// its clusters. It owns the whole cluster machinery of a store (pool, body
// tree, header log, pre-allocator, creator, cluster table, allocator, queue
// and the optional cluster cache index), builds it lazily on the first
// operation that needs it, and keeps recently used clusters in two bounded
// caches: headers (a slot count from ClusterHeaderCacheSize) and bodies
// (ClusterBodyCacheSize counted in whole ClusterBodySize units).
//
// Check-out and check-in: a cluster is checked out by number, which takes
// its lock (mutex space "clusters") and loads as much of it as asked; the
// caller changes it and checks it in, which records the changes in the
// statistics, the cluster table and the allocator and releases the lock. A
// checked-out cluster belongs to its caller alone until checked in.
// Modified clusters are written back through the cluster queue when they are
// evicted, flushed, or checked in with ZN_CLUSTER_CACHE_CHECK_IN_WRITE.
//
// Start: operations documented "starts" build the machinery first when it is
// not there and return that failure; a failed start is undone completely and
// the next such operation tries again. Operations documented "idle" do
// nothing (success, 0 or false) while the cache is not started.
//
// Durability: what the queue has taken is durable once
// zn_cluster_cache_flush_clusters, zn_cluster_cache_drain_queue or
// zn_cluster_cache_destroy returned 0 (zn_cluster_queue.h).
//
// Errors: error stacks the caller owns (0 is success). Misuse and every
// broken invariant is a fatal assertion: a NULL or destroyed cache ("Cluster
// cache is NULL.", "Magic1.", "Magic2."), cluster number 0 ("Bad cluster
// number."), a cluster destroyed while checked out ("Cluster %u is still
// busy.").
//
// Thread safety: every function may be called from any thread. Lock order:
// a cluster's lock (level 14), the allocator (16), the cache mutex (22), the
// cache index (23), the queue (25), the creator (26), the header log (27).
// The cache mutex is never held while waiting for a cluster's lock and is
// released around every queue call and index update. A thread checks a
// cluster out at most once at a time.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct hx_quarantine;
struct hx_quarantine_event;
struct log_object;
struct zn_blob_budget;
struct zn_blocklet_extractor;
struct zn_blocklet_filter;
struct zn_cluster;
struct zn_cluster_allocator;
struct zn_cluster_blocklet_request;
struct zn_cluster_body_tree;
struct zn_cluster_cache;
struct zn_cluster_cache_calls;
struct zn_cluster_context;
struct zn_cluster_header_log;
struct zn_cluster_table;
struct zn_integrity;
struct zn_memory_report;
struct zn_settings;
struct zn_states;
struct zn_statistics;

// Check-out flags (bit values).
inline constexpr u32 ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE = 1;     // load the body too
inline constexpr u32 ZN_CLUSTER_CACHE_CHECK_OUT_CACHED_ONLY = 2;  // never read: none when uncached
inline constexpr u32 ZN_CLUSTER_CACHE_CHECK_OUT_PEEK = 4;         // not a use in the aging order
inline constexpr u32 ZN_CLUSTER_CACHE_CHECK_OUT_INDEX_REFERENCED = 8;  // index referenced only
inline constexpr u32 ZN_CLUSTER_CACHE_CHECK_OUT_RELOAD = 16;  // write back, evict, read again
inline constexpr u32 ZN_CLUSTER_CACHE_CHECK_OUT_TRY = 32;     // none at once when busy
// Check-in flag: start the write-back of a modified cluster without waiting;
// a refusal by the queue leaves the cluster modified and is not reported.
inline constexpr u32 ZN_CLUSTER_CACHE_CHECK_IN_WRITE = 1;

// A cache not yet started (unless start_now). Everything passed is borrowed
// and must outlive the cache; `calls` may be NULL (nothing is verified,
// filtered or extracted). On failure *out is NULL.
u64 zn_cluster_cache_create(zn_cluster_cache** out, log_object* log, zn_statistics* statistics,
                            zn_states* states, const char* root_directory,
                            const zn_settings* settings, zn_integrity* integrity,
                            hx_quarantine* quarantine, zn_blocklet_extractor* extractor,
                            const zn_cluster_cache_calls* calls, bool start_now);
// Hands the cache the integrity object it asks at check-out, for a cache
// created before that object existed. REQUIRES: not started ("Cluster cache
// is already started.") and no integrity object yet ("Cluster cache has an
// integrity object.").
void zn_cluster_cache_set_integrity(zn_cluster_cache* cache, zn_integrity* integrity);
// Writes back every modified cluster, flushes the queue, empties the caches
// and dismantles the machinery (progress "Flushing cluster cache" and
// "Emptying cluster cache"), then frees the cache; the errors met are merged.
// REQUIRES: no cluster checked out ("Cluster %u is still busy.").
u64 zn_cluster_cache_destroy(zn_cluster_cache* cache, log_object* log);

// Starts. *out is the cluster, locked for the caller until checked in; NULL
// without an error when flag 2 finds it uncached, flag 32 finds it busy, or
// the budget refused the header read (ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ;
// a full header cache reads anyway). A number the creator has not handed out
// yet is a new, empty, complete cluster. On an error *out is NULL.
u64 zn_cluster_cache_check_out(zn_cluster_cache* cache, log_object* log, zn_blob_budget* budget,
                               u32 cluster, u32 flags, zn_cluster** out);
u64 zn_cluster_cache_check_out_unlimited(zn_cluster_cache* cache, log_object* log, u32 cluster,
                                         u32 flags, zn_cluster** out);
// Ends a check-out. A clean cluster only has its lock released.
u64 zn_cluster_cache_check_in(zn_cluster_cache* cache, zn_cluster* cluster, u32 flags);
// Loads the body of a checked-out cluster when it has none.
u64 zn_cluster_cache_read_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster);
// As zn_cluster_cache_read_body, but a stored body whose size is not the
// header's (cut short, or gone), which read_body refuses with code 6, is
// taken with repair (zn_cluster_complete): what it still holds is checked
// against the header, every blocklet it no longer holds becomes a
// placeholder, and the cluster is marked for a safe rewrite of its header
// and its body, written back as any modified cluster. Other failures are
// answered as by read_body. It is the second try of a read_body request
// and counts no body request of its own.
u64 zn_cluster_cache_salvage_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster);

// Idle. Writes back the listed clusters (u32 numbers; waiting for busy ones)
// and has the queue flush them.
u64 zn_cluster_cache_flush_clusters(zn_cluster_cache* cache, log_object* log,
                                    const array_t* clusters);
// Idle. Writes back every cached modified cluster not checked out; the queue
// is not flushed.
u64 zn_cluster_cache_flush_modified(zn_cluster_cache* cache, log_object* log);
// Idle. Evicts clean clusters not checked out until none is left.
u64 zn_cluster_cache_evict_clean(zn_cluster_cache* cache, log_object* log);
// Starts. Every queued write done and synced (zn_cluster_queue_flush).
u64 zn_cluster_cache_drain_queue(zn_cluster_cache* cache);
// Idle (false). The queue's low-memory probe (may watch it for seconds).
bool zn_cluster_cache_queue_draining(zn_cluster_cache* cache);
// True when nothing of the cluster is in flight: not checked out, not
// modified in the cache, no write of it queued; true while not started. The
// cluster's lock is only tried, never waited for.
bool zn_cluster_cache_is_cluster_settled(zn_cluster_cache* cache, u32 cluster);
// Starts. The end of a safe body write (zn_cluster_queue_delete_temporary).
u64 zn_cluster_cache_commit_temporary(zn_cluster_cache* cache, log_object* log, u32 cluster);
// Idle. Applies run-time setting changes: the header slot count (evicting or,
// when too many are checked out, raising the limit with the Information line
// "Cluster header cache is too small. Increasing cache size."), then the
// body tree's and the header log's settings.
u64 zn_cluster_cache_update_settings(zn_cluster_cache* cache, log_object* log);

// Start. The table is NULL when the start fails; the others answer the
// start's error.
zn_cluster_table* zn_cluster_cache_get_cluster_table(zn_cluster_cache* cache);
u64 zn_cluster_cache_get_body_tree(zn_cluster_cache* cache, zn_cluster_body_tree** out);
u64 zn_cluster_cache_get_header_log(zn_cluster_cache* cache, zn_cluster_header_log** out);
u64 zn_cluster_cache_get_allocator(zn_cluster_cache* cache, zn_cluster_allocator** out);
// Start; 0 when the start fails. The creator's count and highest number.
u32 zn_cluster_cache_get_created_count(zn_cluster_cache* cache);
u32 zn_cluster_cache_get_highest_cluster(zn_cluster_cache* cache);
// Idle (0). The number of cached clusters; the pool's object count and the
// index's full flag (false without an index) in the out values (may be NULL).
u64 zn_cluster_cache_get_counts(zn_cluster_cache* cache, u64* pool_count, bool* index_full);
// Starts (nothing when the start fails). Adds cluster headers (pool and
// header cache), cluster cache index and cluster bodies (body bytes and body
// cache), then the header log's, queue's and table's fields.
void zn_cluster_cache_get_memory_usage(zn_cluster_cache* cache, zn_memory_report* report);
// Sizing from the settings alone: header slots (ClusterHeaderCacheSize over
// one cached cluster's memory, at least 1), body slots (ClusterBodyCacheSize
// over ClusterBodySize, at least 1) and one cached cluster's memory.
u64 zn_cluster_cache_get_header_slots(const zn_settings* settings, zn_states* states);
u64 zn_cluster_cache_get_body_slots(const zn_settings* settings);
u64 zn_cluster_cache_get_cluster_memory(const zn_settings* settings, zn_states* states);
bool zn_cluster_cache_is_started(zn_cluster_cache* cache);
// Starts; a failure is not reported.
void zn_cluster_cache_ensure_started(zn_cluster_cache* cache);
// Idle (0). The cached clusters that hold the blocklet key (appended u32
// numbers; the count appended), from the cluster cache index.
u64 zn_cluster_cache_find_blocklet(zn_cluster_cache* cache, zn_statistics* statistics, u64 key,
                                   array_t* clusters);
// Idle (0). Entries in the cluster cache index.
u64 zn_cluster_cache_get_index_count(zn_cluster_cache* cache);
void zn_cluster_cache_check(const zn_cluster_cache* cache);

// ---- services (zn_cluster_cache_services.cpp)
// Maintenance and retrieval on a checked-out cluster, on the caller's thread,
// the cache mutex taken only briefly inside.

// Hands the requested blocklets (an array of zn_cluster_blocklet_request;
// only their index is read here) to the extractor of the calls table, with
// `set` and `context` passed through. A complete cluster gives its whole
// body and reads nothing (ZN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS).
// Otherwise the requests are walked in array order and merged into runs
// while at most RetrieveMaxGapSize bytes lie between them; each run is read
// on its own, widened to whole OptimumBlockTransferSize units and cut at
// the body's end, into a 4096-aligned buffer. A placeholder requested is
// code 6 "Internal reference #1AD947DD.".
u64 zn_cluster_cache_get_blocklets(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
                                   hx_compress_set set, zn_cluster_context* context,
                                   array_t* requests);
// The calling thread's run buffer: a partial read keeps the buffer it read
// its last run into for the thread's next one (as long as the longest run
// it read). The size held, 0 for none; and its release, for a thread that
// has nothing to read for a while. Neither may run while the thread is
// inside zn_cluster_cache_read_runs.
u64 zn_cluster_cache_thread_run_buffer_size();
void zn_cluster_cache_release_thread_run_buffer();
// One run of a partial read: body bytes [start, start + length) in `data`,
// read for requests [first, first + count).
typedef u64 (*zn_cluster_cache_run_fn)(void* context, const u8* data, u64 start, u64 length,
                                       u64 first, u64 count);
// The reading half of zn_cluster_cache_get_blocklets for a cluster whose
// body is not in memory, with the caller's use of each run: the requests
// (only their index is read) are merged into runs by the same gap rule,
// each run read on its own with the same widening into a 4096-aligned
// buffer that lives for the call of `run` only. The first error (a
// placeholder requested is code 6 "Internal reference #1AD947DD.") ends it.
u64 zn_cluster_cache_read_runs(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
                               const zn_cluster_blocklet_request* requests, u64 count,
                               zn_cluster_cache_run_fn run, void* context);
// Drops the cluster's unreferenced blocklets. *bytes (may be NULL) gets the
// bytes freed, *done (may be NULL) whether the cluster is now without them.
// Code 17 "Compact operations are temporarily unavailable." while
// ZN_STATES_COMPACT_DISABLED is 1. A cluster without unreferenced blocklets
// only has its "compact" bit cleared in the cluster table (done); one
// awaiting a reference rebuild is left alone (not done, no error). A
// referenced head with an unreferenced tail is truncated where the body
// tree can truncate, without reading the body: the stored body is cut at
// write-back, after the new header is durable. Otherwise a body not in
// memory is read: only the runs of referenced blocklets, or the whole body
// when that fails (whose failure is then returned).
u64 zn_cluster_cache_compact(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
                             u64* bytes, bool* done);
// Starts. Commits a safe write left half done, then checks the complete
// cluster's body (deep when check_flag is not 0) with `context` (NULL: a
// temporary one) and stamps it through the calls table. Damage found is
// success with *corrupt (may be NULL) set: the header was rebuilt from the
// body. Other failures are returned unstamped.
u64 zn_cluster_cache_verify_cluster(zn_cluster_cache* cache, log_object* log,
                                    zn_cluster_context* context, zn_cluster* cluster,
                                    u32 check_flag, bool* corrupt);
// Starts. Applies the blocklet filter (the calls table's) to one cluster,
// which is not checked out: a busy cluster is skipped (success, not
// modified). `modified` is required ("NULL output parameter
// \"p_is_modified\""); it is set when the filter changed a reference count.
// With `keep`, a cluster left with unreferenced blocklets stays cached and
// *compaction_candidate (may be NULL) is set; an uncached cluster is
// otherwise written back when modified and let go. Counts
// ZN_STAT_LIBERATE_CLUSTERS_PROCESSED, _MODIFIED and _BYTES_LIBERATED in
// `statistics`.
u64 zn_cluster_cache_liberate_cluster(zn_cluster_cache* cache, zn_blocklet_filter* filter,
                                      log_object* log, u32 cluster, zn_statistics* statistics,
                                      bool keep, bool* modified, bool* compaction_candidate);
// While ZN_STATES_CLUSTER_UPGRADE_DELETED_BYTES, _DELETED_CLUSTERS or
// _USAGE_STATS was 1 at start, the cache rebuilds that statistic from every
// cluster checked out, each cluster counted once. The caller that has seen
// every cluster ends each rebuild; after the last, the cache forgets which
// clusters it counted.
void zn_cluster_cache_finish_deleted_bytes_upgrade(zn_cluster_cache* cache);
void zn_cluster_cache_finish_deleted_clusters_upgrade(zn_cluster_cache* cache);
void zn_cluster_cache_finish_usage_upgrade(zn_cluster_cache* cache);
// Starts. Attaches the cluster's raw header-log entry to the event
// ("original cluster header log entry for cluster %u").
u64 zn_cluster_cache_quarantine_header_entry(zn_cluster_cache* cache, hx_quarantine_event* event,
                                             u32 cluster, log_object* log);

#endif
