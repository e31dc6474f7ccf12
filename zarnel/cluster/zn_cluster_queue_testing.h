// The cluster queue's seam: what it calls below it (the header log and the
// body tree), the clock of its draining probe, and a look at its counters,
// so that tests can replace the disk with fakes that fail, block or check
// overlap, and can wait for the queue's own events instead of for time.
//
// Thread safety: the io functions are called from the background threads
// and from callers' threads, never with the queue mutex held, so they may
// block. The clock's wait_ms is called with the queue mutex held (as
// condition_timed_wait would be). The inspection functions take the mutex.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_QUEUE_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_QUEUE_TESTING_H

#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/cluster/zn_cluster_queue.h"
#include "zarnel/pool/zn_work_queue.h"

struct zn_cluster_header_log_element;

// What the queue calls below it. The defaults (io NULL at creation) call
// the header log and the body tree given at creation, with `arg` the queue.
struct zn_cluster_queue_io {
  u64 (*append)(void* arg, log_object* log, zn_cluster_header_log_element* elements, u64 count);
  u64 (*read_header)(void* arg, log_object* log, u32 cluster, zn_cluster** out);
  zn_cluster* (*parse_entry)(void* arg, u32 cluster, const u8* entry);
  u8* (*make_entry)(void* arg, const zn_cluster* cluster);
  // The header log synced, its index not.
  u64 (*flush_log)(void* arg, log_object* log);
  u64 (*body_read)(void* arg, log_object* log, u32 cluster, zn_cluster_body* body);
  u64 (*body_read_range)(void* arg, log_object* log, u32 cluster, u64 offset, u64 length,
                         u8* buffer, u64* bytes_read);
  // *disk_change in and out as zn_cluster_body_tree_write's.
  u64 (*body_write)(void* arg, log_object* log, u32 cluster, const zn_cluster_body* body,
                    bool temporary, i64* disk_change);
  u64 (*body_truncate)(void* arg, log_object* log, u32 cluster, u64 new_length, i64 disk_change);
  u64 (*body_shrink)(void* arg, log_object* log, u32 cluster);
  // header_length: the body length of the header on disk.
  u64 (*body_commit)(void* arg, log_object* log, u32 cluster, u64 header_length);
  // A cut the header on disk owes (zn_cluster_body_tree_finish_cut).
  u64 (*body_finish_cut)(void* arg, log_object* log, u32 cluster, u64 header_length);
  // The second half of a safe write (zn_cluster_body_tree_replace).
  u64 (*body_replace)(void* arg, log_object* log, u32 cluster);
  u64 (*body_exists)(void* arg, log_object* log, u32 cluster, bool* exists);
  u64 (*body_sync)(void* arg, log_object* log);
  void* arg;
};

// zn_cluster_queue_create with another io table and clock (either NULL: the
// default). The clock times the draining probe's waits.
u64 zn_cluster_queue_create_with(zn_cluster_queue** out, log_object* log,
                                 zn_cluster_body_tree* body_tree, zn_cluster_header_log* header_log,
                                 zn_statistics* statistics, const zn_settings* settings,
                                 zn_states* states, const zn_cluster_queue_io* io,
                                 const zn_work_queue_clock* clock);

// One sub-queue's counters.
struct zn_cluster_queue_counts {
  u64 read_active;
  u64 write_pending;
  u64 write_active;
  u64 write_error;
  u64 total;
  u64 bytes;
};

// The header (true) or body sub-queue's counters.
zn_cluster_queue_counts zn_cluster_queue_get_counts(zn_cluster_queue* queue, bool header);
// The cluster counts of the pending header-write entries, in queue order.
std::vector<u32> zn_cluster_queue_get_header_batches(zn_cluster_queue* queue);
// The bytes each space waiter needs, first in first.
std::vector<u64> zn_cluster_queue_get_space_waiters(zn_cluster_queue* queue);
// Returns once at least `count` callers wait inside the queue (for an entry
// or for room); woken by the queue whenever a caller starts waiting.
void zn_cluster_queue_await_waiters(zn_cluster_queue* queue, u64 count);

#endif
