// The cluster header log's object and the functions its two sources share:
// zn_cluster_header_log.cpp (format, writing, open, load, iterator) and
// zn_cluster_header_log_append.cpp (the append policy and the reader thread
// "CHL_read"). Nothing else includes this header but tests.
//
// Quantities, all in entries: U the disk array's block count (the highest
// offset ever written + 1), M the capacity (only grows), T the tail (next
// offset written), H the head (oldest live entry, or NO_HEAD), S the next
// time stamp, L and K the low- and critical-space thresholds, G the largest
// tolerated gap of dead entries in one read run, B the ring (and the open's
// read batch). Free count: M with no head, else M + H - T when T > H, else
// H - T.
//
// Locking: `mutex` guards every field; it is released around disk I/O
// but for the index's batch writes: a write tells the index in the same
// hold that moves T, S, U and H, so under the mutex the index never leads
// or lags them. Whoever reads or writes an entry holds its cluster in
// `locked`.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_LOG_INTERNAL_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_LOG_INTERNAL_H

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/cluster/zn_cluster_header_log.h"

struct condition;
struct hash_table_t;
struct hx_buffered_disk_array;
struct hx_disk_array;
struct hx_mutex;
struct hx_thread;
struct zn_cluster_header_index;

struct zn_cluster_header_log_segment {
  u32 slot;    // ring slot of its first entry
  u64 offset;  // log offset of its first entry
  u32 count;   // entries
  u32 taken;   // entries already taken by appends
};

inline constexpr u64 ZN_CLUSTER_HEADER_LOG_NO_HEAD = ~0ull;

struct zn_cluster_header_log {
  u32 mag1;  // ZN_KIND_CLUSTER_HEADER_LOG
  zn_cluster_body_tree* body_tree;
  zn_cluster_pool* pool;
  hx_quarantine* quarantine;
  log_object* open_log;  // the log the open was given, for messages of threads
  const zn_settings* settings;
  zn_states* states;
  zn_statistics* statistics;
  std::string root_directory;      // as given, ends in '/'
  bool analysis;                   // PoolType_ == 1
  bool rollover_dump;              // ClusterHeaderLogRollOverDump_ == 1
  bool extra_checking;             // ClusterHeaderExtraChecking == 1
  hx_mutex* mutex;                 // "cluster header log mutex", level 27
  condition* cond;                 // locked clusters, reader progress
  hash_table_t* locked;            // locked-cluster set (u32 keys), 1024 at create
  zn_cluster_header_index* index;  // owned
  hx_disk_array* array;
  hx_buffered_disk_array* buffered;
  u32 entry_size;                          // E
  u64 count;                               // U
  u64 capacity;                            // M
  u64 low, critical, gap, buffer_entries;  // L, K, G, B (entries)
  u64 tail;                                // T
  u64 head;                                // H, or NO_HEAD
  u64 guard;                               // guard offset, or NO_HEAD
  u64 next_time_stamp;                     // S
  std::atomic<u32> settings_changed;
  bool damaged_run;                  // a failed run's range not yet invalidated
  u64 damaged_first, damaged_count;  //   ... its range
  // --- append and read-ahead (zn_cluster_header_log_append.cpp) ---
  bool append_in_progress;
  u32 ratio_base, grades;          // ClusterHeaderBaseRewriteRatio, ClusterHeaderLowSpaceGrades
  u64 min_read;                    // R
  u8* ring;                        // B slots of E bytes
  std::vector<u32> ring_clusters;  // the run being read
  std::deque<zn_cluster_header_log_segment> segments;
  u64 buffered_count;
  u64 write_slot;
  u64 next_read;  // NO_HEAD at first
  hx_thread* reader;
  condition* reader_cond;
  bool reader_idle;
  bool reader_stop;
  u64 reader_error;  // error stack, 0 normally
  zn_cluster_cache* cache;
  std::vector<u8> ring_stale;  // 1: the slot's offset was written over since it was read
  bool reader_running;         // "CHL_read" has announced itself
  bool run_writing;            // the append is writing a run: the index may move under the reader
  // ---
  u32 mag2;  // ZN_CLUSTER_HEADER_LOG_MAG2
};

// Provided by zn_cluster_header_log.cpp (log mutex held unless said):
u64 zn_cluster_header_log_free_count(const zn_cluster_header_log* l);
bool zn_cluster_header_log_has_space(const zn_cluster_header_log* l, u64 n);
// Recomputes M with `new_clusters` more (the three checks); error stack on failure.
u64 zn_cluster_header_log_compute_capacity(zn_cluster_header_log* l, log_object* log,
                                           u64 new_clusters);
void zn_cluster_header_log_roll_over(zn_cluster_header_log* l, log_object* log);  // when T == M
// Rewritten elements first, then new ones; locks their clusters when asked.
// A failed write leaves T, S, the states and the index as they were, and
// the run's range to be invalidated before the next write.
u64 zn_cluster_header_log_write_entries(zn_cluster_header_log* l, log_object* log,
                                        zn_cluster_header_log_element* rewrites, u64 rewrite_count,
                                        zn_cluster_header_log_element* news, u64 new_count,
                                        bool lock);
// Reads `n` entries at `offset` into `buffer` (mutex NOT held; counts the
// reread statistics when `reread`).
u64 zn_cluster_header_log_read_entries(zn_cluster_header_log* l, log_object* log, u64 offset, u64 n,
                                       u8* buffer, bool reread);
// Quarantine forensics (logged and dropped on failure); the event closes.
// Returns true when an event was made (the caller then sets flag bit 0).
// Mutex NOT held.
bool zn_cluster_header_log_collect_forensics(zn_cluster_header_log* l, log_object* log,
                                             const char* description, u32 cluster, u64 offset,
                                             const u8* entry);
void zn_cluster_header_log_lock_wait(zn_cluster_header_log* l, u32 cluster);  // insert or wait
void zn_cluster_header_log_unlock(zn_cluster_header_log* l, u32 cluster);     // remove + broadcast
// Inserts the cluster unless it is held already (true when inserted).
bool zn_cluster_header_log_try_lock(zn_cluster_header_log* l, u32 cluster);

// Provided by zn_cluster_header_log_append.cpp:
u64 zn_cluster_header_log_reader_start(zn_cluster_header_log* l,
                                       log_object* log);  // waits for "CHL_read"
void zn_cluster_header_log_reader_stop(zn_cluster_header_log* l, log_object* log);
// Open step 7 (critical space at open): moves live entries until K + 1 are free.
u64 zn_cluster_header_log_relocate_at_open(zn_cluster_header_log* l, log_object* log);
// Run length at an offset (mutex held).
u64 zn_cluster_header_log_run_length(zn_cluster_header_log* l, u64 start, u64 limit);
// Waits (mutex held) until the reader is idle, so that what it reads
// with (the cluster cache) may change under it.
void zn_cluster_header_log_reader_wait_idle(zn_cluster_header_log* l);
// The pieces of the append policy its tests pin (mutex held):
// The rewrite ratio in percent while in low space (asserts outside it):
// the base doubled at each of `grades` steps from L down to K.
u32 zn_cluster_header_log_rewrite_ratio(const zn_cluster_header_log* l);
// Ring slots the reader may fill now from the write slot.
u64 zn_cluster_header_log_ring_room(const zn_cluster_header_log* l);
// Wakes the reader; returns once the ring holds entries or the reader is
// idle again.
void zn_cluster_header_log_wait_for_reader(zn_cluster_header_log* l, log_object* log);
// The rewrite record of the buffered entry at log offset `offset`, whose
// bytes are `entry`; false when the offset holds no live entry. Releases
// the mutex around forensics.
bool zn_cluster_header_log_prepare_entry(zn_cluster_header_log* l, log_object* log, u64 offset,
                                         u8* entry, zn_cluster_header_log_element* out);

#endif
