// The cluster queue: the asynchronous stage between the cluster cache and
// the two places cluster data lives, the header log (zn_cluster_header_log.h)
// and the body tree (zn_cluster_body_tree.h).
//
// Writes (header appends, body writes, truncations, allocation shrinks and
// temporary-body deletions) become entries carried out by a fixed pool of
// threads ("clu_queue_bg", ClusterQueueThreadCount of them). Reads run on
// the caller's thread but are registered for their duration, so that no
// read and write of one cluster ever overlap. A read of a cluster whose
// write still waits is answered from that entry ("piggyback"), and a later
// write of the cluster is merged into it. Header writes of different
// clusters gather into batches of up to ClusterQueueMaxHeaderAppendBatch,
// appended one batch at a time in queue order.
//
// Room: the bytes waiting writes hold are bounded by ClusterQueueSize.
// Callers that need room wait first in, first out; a newcomer queues behind
// existing waiters even when there would be room for it. A non-blocking
// request that would have to wait fails at once with code 17 "Entry type:
// %s block.".
//
// Failures: a failed write stays queued with its error, its bytes charged
// and its clusters registered, so a later request of the cluster merges
// into it (retrying it) or waits for it. The flushes retry every failed
// write once and answer a copy of the error if it fails again. When every
// queued write has failed, a request that must wait fails with "Cluster
// queue is full with all entries in error." added to a copy of the first
// error.
//
// Order: a truncation and a safe write (and any body write merged with a
// truncation) take away stored bytes the header on disk may still name.
// Such a change waits while a header write of its cluster is queued, and
// the log is synced over every header appended so far before it runs, so
// that a crash never finds a durable header over a body that lacks its
// blocklets. Callers queue the header of such a change first; a safe
// write's new body is staged durable under its temporary name before that
// (zn_cluster_queue_stage_body), so the swap that follows the header only
// renames. A header read from disk settles a temporary a crash left
// (the header decides which body it names) while no write of its cluster
// is queued. While a
// header write of the cluster has failed, the change stays held: a flush
// answers the header's error, a read that would wait for the change
// answers it too, and destruction drops the change with the failed writes.
//
// Commit point: a header or body handed to the queue is durable once
// zn_cluster_queue_flush, or the flush of its clusters, has returned 0:
// every queued write done, the header log synced, the body tree's
// directories synced.
//
// Errors: error stacks the caller owns. Every inconsistency of counters,
// states or registries, and every misuse (a body whose length differs from
// its cluster's, a truncation that would grow a waiting body), is a fatal
// assertion.
//
// Thread safety: every function may be called from any thread. The queue
// mutex ("cluster queue mutex", level 25) is the innermost lock of the
// cluster subsystem and is never held while the header log or the body
// tree is called. Callers hold the cluster cache's lock of each cluster
// they pass, never the cache's own mutex: one caller per cluster at a time.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_QUEUE_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_QUEUE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct log_object;
struct zn_cluster;
struct zn_cluster_body;
struct zn_cluster_body_tree;
struct zn_cluster_header_log;
struct zn_cluster_queue;
struct zn_memory_report;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_QUEUE_MAG2 = 0xEE4AFBFA;
inline constexpr u32 ZN_CLUSTER_QUEUE_ENTRY_MAG2 = 0xEF3C9212;
inline constexpr u32 ZN_CLUSTER_QUEUE_LOCK_LEVEL = 25;

// Entry types; zn_cluster_queue_type_name gives their texts.
enum : u32 {
  ZN_CLUSTER_QUEUE_BODY_READ = 0,         // "body read"
  ZN_CLUSTER_QUEUE_HEADER_READ = 1,       // "header read"
  ZN_CLUSTER_QUEUE_BODY_RANDOM = 2,       // "body random"
  ZN_CLUSTER_QUEUE_BODY_TRUNCATE = 3,     // "body truncate"
  ZN_CLUSTER_QUEUE_HEADER_WRITE = 4,      // "header write"
  ZN_CLUSTER_QUEUE_BODY_WRITE = 5,        // "body write"
  ZN_CLUSTER_QUEUE_BODY_SHRINK = 6,       // "body shrink alloc"
  ZN_CLUSTER_QUEUE_TEMPORARY_DELETE = 7,  // "temp body delete"
};

// Entry states; only 0 to 4 have texts.
enum : u32 {
  ZN_CLUSTER_QUEUE_INITIAL = 0,        // "initial"
  ZN_CLUSTER_QUEUE_READ_ACTIVE = 1,    // "read active"
  ZN_CLUSTER_QUEUE_READ_COMPLETE = 2,  // "read complete"
  ZN_CLUSTER_QUEUE_WRITE_PENDING = 3,  // "write pending"
  ZN_CLUSTER_QUEUE_WRITE_ACTIVE = 4,   // "write active"
  ZN_CLUSTER_QUEUE_WRITE_ERROR = 5,
  ZN_CLUSTER_QUEUE_WRITE_COMPLETE = 6,
};

// Builds the queue and starts its threads. Limits from the settings:
// ClusterQueueSize (at least the header record size and ClusterBodySize),
// OptimumBlockTransferSize, ClusterQueueMaxHeaderAppendBatch (at least 1),
// ClusterQueueThreadCount (at least 1). A failed thread launch stops the
// threads started and answers the launch error (10009); *out stays NULL.
// Everything passed must outlive the queue; the log is the threads'.
u64 zn_cluster_queue_create(zn_cluster_queue** out, log_object* log,
                            zn_cluster_body_tree* body_tree, zn_cluster_header_log* header_log,
                            zn_statistics* statistics, const zn_settings* settings,
                            zn_states* states);
// Waits for every pending and active write, stops the threads, drops the
// failed writes (a Warning each) and frees the queue. REQUIRES: no caller
// is inside the queue.
u64 zn_cluster_queue_destroy(zn_cluster_queue* queue, log_object* log);
void zn_cluster_queue_check(const zn_cluster_queue* queue);

// Fills the empty `body` with the cluster's body: the waiting write's copy
// when there is one, else the disk's. A cluster with no blocklets whose
// body does not exist reads as an empty body. Blocking.
u64 zn_cluster_queue_read_body(zn_cluster_queue* queue, log_object* log, zn_cluster* cluster,
                               zn_cluster_body* body);
// A new cluster from the header log's pool holding the cluster's header
// (the waiting write's when there is one). Blocking.
u64 zn_cluster_queue_read_header(zn_cluster_queue* queue, log_object* log, u32 cluster,
                                 zn_cluster** out);
// Reads `length` bytes at `offset` of the body into `buffer`; *length_read
// is the bytes found and the rest of the buffer is 0xFE. Blocking.
u64 zn_cluster_queue_read_random(zn_cluster_queue* queue, log_object* log, u32 cluster, u64 offset,
                                 u64 length, u8* buffer, u64* length_read);
// Cuts the stored body to the cluster's body length (shortening a waiting
// write instead when there is one) and makes that the stored length.
// Blocking.
u64 zn_cluster_queue_truncate_body(zn_cluster_queue* queue, log_object* log, zn_cluster* cluster);
// Queues the cluster's header (serialised now) for the header log.
u64 zn_cluster_queue_write_header(zn_cluster_queue* queue, zn_cluster* cluster, bool blocking,
                                  log_object* log);
// The first half of a safe write, on the caller's thread: waits for any
// queued change of the cluster (refused with code 17 when not `blocking`),
// then writes `body` (its length the cluster's body length) whole and
// durable under the temporary name, the stored body untouched. The caller
// keeps `body`; it queues the header next, then the same body with
// zn_cluster_queue_write_body(..., safe = true).
u64 zn_cluster_queue_stage_body(zn_cluster_queue* queue, log_object* log, zn_cluster* cluster,
                                const zn_cluster_body* body, bool blocking);
// Queues `body` (its length the cluster's body length, a multiple of the
// transfer size) for the cluster; the queue owns it on success, the caller
// keeps it on failure. `shrink` gives back the allocation afterwards
// (never with `safe`). `safe`: the body was staged; the entry, queued at
// once whatever the room, swaps the temporary in behind the header (see
// Order), and a later change of the cluster waits for it.
u64 zn_cluster_queue_write_body(zn_cluster_queue* queue, log_object* log, zn_cluster* cluster,
                                zn_cluster_body* body, bool shrink, bool safe, bool blocking);
// Queues the shrink of the body file's allocation. Blocking.
u64 zn_cluster_queue_shrink_allocate(zn_cluster_queue* queue, log_object* log, u32 cluster);
// Queues the end of a safe write a crash left (the temporary body deleted
// or renamed, chosen by `header_length`, the body length of the header on
// disk). Blocking.
u64 zn_cluster_queue_delete_temporary(zn_cluster_queue* queue, log_object* log, u32 cluster,
                                      u64 header_length);

// Retries every failed write and waits until none is pending or active. A
// write still failed answers a copy of its error (headers first). Otherwise
// syncs the header log (not its index), then the body tree's directories.
u64 zn_cluster_queue_flush(zn_cluster_queue* queue);
// The same for the writes of one cluster, or of each of an array of u32
// cluster numbers, stopping at the first error.
u64 zn_cluster_queue_flush_cluster(zn_cluster_queue* queue, u32 cluster);
u64 zn_cluster_queue_flush_clusters(zn_cluster_queue* queue, const array_t* clusters);
// True when a write of the cluster waits, runs or has failed.
bool zn_cluster_queue_has_pending_write(zn_cluster_queue* queue, u32 cluster);
// The low-memory probe: false at once for a queue without writes, or when
// the mutex is busy at the first look; otherwise watches the writes for
// ten seconds (true as soon as the queue is empty or busy at a look), then
// answers whether fewer writes wait than at the start.
bool zn_cluster_queue_is_draining(zn_cluster_queue* queue);
// Adds the queue's memory estimate to report->cluster_queue.
void zn_cluster_queue_get_memory_usage(zn_cluster_queue* queue, zn_memory_report* report);
zn_cluster_body_tree* zn_cluster_queue_get_body_tree(const zn_cluster_queue* queue);
zn_cluster_header_log* zn_cluster_queue_get_header_log(const zn_cluster_queue* queue);

// The texts of entry types and states; anything else asserts "Bad entry
// type %u." or "Bad entry state %u.".
const char* zn_cluster_queue_type_name(u32 type);
const char* zn_cluster_queue_state_name(u32 state);

#endif
