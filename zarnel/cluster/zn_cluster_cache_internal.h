// The cluster cache's object and the steps its services
// (zn_cluster_cache_services.cpp) share with it. Only the cache's own sources
// and their tests include this.
//
// Locking is written beside each step: "cluster lock" is the caller's hold of
// the cluster's lock in the mutex space "clusters"; "mutex" is the cache
// mutex. A step documented "mutex held" may release and retake it inside
// (around queue calls, index updates and waits) unless it says otherwise, so
// a caller must not keep pointers into the caches across it.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_INTERNAL_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_INTERNAL_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_calls.h"
#include "zarnel/pool/zn_work_queue.h"

struct condition;
struct hx_bitmap_t;
struct hx_cache;
struct hx_mutex;
struct mutex_space;
struct zn_cluster_body;
struct zn_cluster_cache_index;
struct zn_cluster_creator;
struct zn_cluster_pool;
struct zn_cluster_preallocator;
struct zn_cluster_queue;
struct zn_cluster_queue_io;

inline constexpr u32 ZN_CLUSTER_CACHE_MAG2 = 0xE79AD5EE;
inline constexpr u32 ZN_CLUSTER_CACHE_MUTEX_LEVEL = 22;
inline constexpr u32 ZN_CLUSTER_CACHE_CLUSTERS_LEVEL = 14;
inline constexpr u64 ZN_CLUSTER_CACHE_CLUSTER_LOCKS = 1501;
// The longest wait for header-cache room before over-committing a slot, and
// each wait of body room.
inline constexpr u64 ZN_CLUSTER_CACHE_WAIT_MS = 1000;

// A cluster's write state (its header's modified type), read as bits.
inline constexpr u32 ZN_CLUSTER_CACHE_CLEAN = 1;
inline constexpr u32 ZN_CLUSTER_CACHE_HEADER_CHANGED = 2;
inline constexpr u32 ZN_CLUSTER_CACHE_BODY_CHANGED = 4;
inline constexpr u32 ZN_CLUSTER_CACHE_BODY_SHORTENED = 8;
inline constexpr u32 ZN_CLUSTER_CACHE_BODY_SAFE = 16;

// The data of a header-cache item.
struct zn_cluster_cache_record {
  zn_cluster* cluster;    // owned by the cache while cached
  u8 flags;               // flag byte as last synchronised with table and allocator
  u8 is_new;              // created by this cache, no blocklet stored since
  u32 uses;               // check-outs counted
  u32 blocklet_count;     // the five figures as last recorded
  u64 referenced_bytes;   // zn_cluster_get_referenced_length
  u64 truncated_length;   // zn_cluster_get_referenced_end
  u64 serialised_length;  // zn_cluster_get_used_length
  u32 corrupt_count;      // zn_cluster_get_placeholder_count
};

// Object kind "cluster cache".
struct zn_cluster_cache {
  u32 mag1;                    // ZN_KIND_CLUSTER_CACHE while alive
  hx_mutex* mutex;             // "cluster cache mutex", level 22
  u32 started;                 // the machinery exists
  condition* cache_condition;  // on the mutex; broadcast at every cluster unlock
  mutex_space* cluster_locks;  // "clusters", level 14, 4-byte keys
  zn_cluster_table* table;
  zn_cluster_body_tree* body_tree;
  zn_cluster_header_log* header_log;
  zn_cluster_creator* creator;
  zn_cluster_pool* pool;
  zn_cluster_queue* queue;
  zn_cluster_preallocator* preallocator;  // NULL without pre-allocation
  hx_quarantine* quarantine;              // borrowed
  zn_blocklet_extractor* extractor;       // borrowed
  const zn_settings* settings;            // borrowed
  zn_states* states;                      // borrowed
  zn_statistics* statistics;              // borrowed
  zn_integrity* integrity;                // borrowed
  log_object* log;                        // borrowed
  char* root_directory;                   // owned copy, ending in '/'
  u64 body_bytes;                         // ClusterBodySize per cached body
  u64 body_limit;                         // ClusterBodyCacheSize
  u32 header_limit;                       // header slots
  u64 body_size;                          // ClusterBodySize
  u64 header_memory;                      // one pooled cluster without body
  u64 transfer_size;                      // OptimumBlockTransferSize
  u64 gap_limit;                          // RetrieveMaxGapSize
  u64 pool_buffer_size;                   // body buffers' size in the body pool
  u64 pool_buffers;                       // buffers reserved there, 0 when none
  hx_cache* header_cache;                 // u32 -> zn_cluster_cache_record
  hx_cache* body_cache;                   // u32 -> u32, ages the complete clusters
  zn_cluster_cache_index* index;          // NULL without an index
  zn_cluster_allocator* allocator;
  // ---- services: the statistics upgrade (zn_cluster_cache_services.cpp)
  hx_bitmap_t* upgrade_bitmap;  // clusters already counted
  bool upgrade_deleted_bytes;
  bool upgrade_deleted_clusters;
  bool upgrade_usage;
  // ---- the cache's own additions
  u8 too_small;                         // "Cluster header cache is too small." logged
  u8 body_too_small;                    // "Cluster body cache is too small." logged
  u32 header_overcommit;                // header slots taken beyond the limit
  u32 body_overcommit;                  // bodies reserved beyond the limit
  zn_work_queue_clock clock;            // the timed waits' seam
  const zn_cluster_queue_io* queue_io;  // the queue's disk seam (tests); NULL: the real one
  const zn_cluster_cache_calls* calls;  // NULL: nothing due
  u32 mag2;                             // ZN_CLUSTER_CACHE_MAG2 while alive
};

// ---- step 6: body room (mutex held; may release it to wait)
u64 zn_cluster_cache_reserve_body_room(zn_cluster_cache* cache, log_object* log);
void zn_cluster_cache_release_body_room(zn_cluster_cache* cache);  // mutex held
// A complete cluster joins the body cache (mutex held).
void zn_cluster_cache_add_to_body_cache(zn_cluster_cache* cache, zn_cluster* cluster);

// ---- step 7: loads the body of an incomplete cluster (cluster lock; mutex
// held on entry and on return, released around the read).
u64 zn_cluster_cache_load_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster);
// ---- step 8: reads a header (mutex held, released around the read). budget
// may be NULL; *out is NULL without an error when the budget refused.
u64 zn_cluster_cache_read_header(zn_cluster_cache* cache, log_object* log, zn_blob_budget* budget,
                                 u32 cluster, zn_cluster** out);

// ---- step 12: fills a record at check-out and tells allocator and table
// (cluster lock; mutex NOT held: the allocator's mutex lies outside the
// cache mutex); returns the merged errors of those calls.
u64 zn_cluster_cache_fill_record(zn_cluster_cache* cache, zn_cluster* cluster, bool is_new,
                                 zn_cluster_cache_record* record);
// Check-in's statistics and flag synchronisation (cluster lock; mutex not
// held); the record is updated with the new flag byte.
u64 zn_cluster_cache_sync_statistics_and_flags(zn_cluster_cache* cache, zn_cluster* cluster,
                                               zn_cluster_cache_record* record);
// The cluster's five figures into the record.
void zn_cluster_cache_store_figures(zn_cluster* cluster, zn_cluster_cache_record* record);

// ---- step 5: inserts a record (mutex held; evicts, waits at most
// ZN_CLUSTER_CACHE_WAIT_MS, then over-commits a slot).
u64 zn_cluster_cache_insert_record(zn_cluster_cache* cache, log_object* log,
                                   const zn_cluster_cache_record& record);
// The record of a cached cluster without ageing it, or NULL (mutex held).
zn_cluster_cache_record* zn_cluster_cache_peek_record(zn_cluster_cache* cache, u32 cluster);
// Evicts one cluster (cluster lock and mutex held), writing it back first.
u64 zn_cluster_cache_evict_cluster(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster);

// ---- step 9a: writes a modified cluster back (cluster lock and mutex held;
// the mutex is released around the queue calls), handing the body over or
// copying it.
u64 zn_cluster_cache_write_cluster(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
                                   bool blocking, bool copy);

// ---- cluster locks (mutex space "clusters"); never with the mutex held
// when waiting. Unlock broadcasts the cache condition (takes the mutex
// briefly unless `mutex_held`).
void zn_cluster_cache_lock_cluster(zn_cluster_cache* cache, u32 cluster);
bool zn_cluster_cache_try_lock_cluster(zn_cluster_cache* cache, u32 cluster);
void zn_cluster_cache_unlock_cluster(zn_cluster_cache* cache, u32 cluster, bool mutex_held = false);

// ---- services, called by the cache (zn_cluster_cache_services.cpp)
u64 zn_cluster_cache_upgrade_prepare(zn_cluster_cache* cache);  // start step 8
// Counts a cluster obtained at check-out once (mutex held).
void zn_cluster_cache_upgrade_apply(zn_cluster_cache* cache, zn_cluster* cluster);
void zn_cluster_cache_upgrade_destroy(zn_cluster_cache* cache);
// Check-in's corruption forensics (cluster lock; mutex not held).
void zn_cluster_cache_forensics(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
                                const zn_cluster_cache_record& record);

// ---- services' own steps (zn_cluster_cache_services.cpp), pure
// A run of body bytes [start, start + length) read at once for `count`
// requests (or blocklets) from `first` on.
struct zn_cluster_cache_run {
  u64 start;   // body offset
  u64 length;  // bytes
  u64 first;   // first request (or blocklet index) it serves
  u64 count;   // requests it serves
};
// The gap rule of partial reads: blocklet [offset, offset + length) joins
// the run when at most `gap` bytes lie between them (before or after it);
// the run then grows to cover both (first and count are the caller's).
bool zn_cluster_cache_run_join(zn_cluster_cache_run* run, u64 offset, u64 length, u64 gap);
// The range a run is read as: its start rounded down and its end up to
// multiples of `transfer`, the end cut at the body's length. A run ending
// past the body asserts "Attempt to read past end of cluster body.".
void zn_cluster_cache_run_align(const zn_cluster_cache_run& run, u64 transfer, u64 body_length,
                                u64* start, u64* length);
// The forensics event's description: the corrupt blocklet count as recorded
// and as it is now.
std::string zn_cluster_cache_forensics_description(u32 cluster, u32 recorded, u32 current);

// ---- test seams
// zn_cluster_cache_create with a clock; NULL is the monotonic clock and
// condition_timed_wait. The clock must outlive the cache.
u64 zn_cluster_cache_create_with(zn_cluster_cache** out, log_object* log, zn_statistics* statistics,
                                 zn_states* states, const char* root_directory,
                                 const zn_settings* settings, zn_integrity* integrity,
                                 hx_quarantine* quarantine, zn_blocklet_extractor* extractor,
                                 const zn_cluster_cache_calls* calls, bool start_now,
                                 const zn_work_queue_clock* clock);

// The queue the cache starts runs over `io` (NULL: the real header log and
// body tree). REQUIRES: not started. The table must outlive the cache.
void zn_cluster_cache_set_queue_io(zn_cluster_cache* cache, const zn_cluster_queue_io* io);

// The start fails at its step `step` (1 to 11, 0: never) with code 8
// "Injected start failure at step %u." after that step's work is done, so
// the undo has everything made so far to take apart. Process-wide; set while
// no cache is starting.
void zn_cluster_cache_fail_start_at(u32 step);

#endif
