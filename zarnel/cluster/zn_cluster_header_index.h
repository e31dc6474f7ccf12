// The cluster header index: where each cluster's current header lies in the
// cluster header log, and which cluster each log offset holds, in memory,
// with a persistent copy of the log's entry records so that the maps come
// back at open without reading the log.
//
// The file: a disk array "<directory>cluster_header_index" (".dat", one
// file, 64-byte blocks, growth ClusterHeaderIndexFileGrowth) parallel to
// the log: block p holds the record of log offset p (the 64-byte record of
// zn_cluster_log_record.h, flags 0) and wraps with the log. Records are
// written in whole batches of OptimumBlockTransferSize bytes at their final
// positions; the file lags the maps by the pending records, and the state
// ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET says how far it is valid.
//
// Open finds the file's tail (the run of records the log has committed,
// from the record before the recorded tail), checks it against the log's
// tail and time stamp (zn_cluster_header_index_is_consistent) and loads a
// consistent file. A corrupt or inconsistent file (error code 6 inside) is
// emptied: logged at Warning, every record zeroed, the open answers an
// empty index with success; the log then rebuilds the maps by appending
// again. Only I/O errors and termination fail the open. Records that can
// never be sound are corruption too: flags above 1, and a cluster number
// above zn_cluster_header_index_cluster_limit (the maps are sized by the
// numbers they hold, so a number the log and the bodies cannot justify
// would cost gigabytes before anything else looked at it).
//
// The header log is the one caller. It opens the index with its entry
// count, appends every entry it writes (zn_cluster_header_index_append, or
// _append_dummies for offsets that hold no cluster), asks lookup /
// get_cluster / find_valid_offset, sets the next time stamp before it
// replays entries, flushes the index after syncing itself, and closes it.
//
// Errors: error stacks the caller owns (0 is success); I/O errors carry the
// disk arrays' codes (zn_disk_array.h). Programming errors assert with the
// texts given below.
//
// Thread safety: every function except open, close and create_file takes
// the index's mutex "cluster header index mutex" (lock level 34, taken
// under the header log's own locks). Write I/O happens under it.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_INDEX_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_INDEX_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_cluster_header_index;
struct zn_memory_report;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_HEADER_INDEX_MAG2 = 0x42426687;
inline constexpr u32 ZN_CLUSTER_HEADER_INDEX_LOCK_LEVEL = 34;
// What lookup and find_valid_offset answer for "none".
inline constexpr u32 ZN_CLUSTER_HEADER_INDEX_NONE = 0xFFFFFFFF;
// The entry kind that marks a dummy (an offset that holds no cluster).
inline constexpr u32 ZN_CLUSTER_HEADER_INDEX_DUMMY = 2;

// One log entry as the header log hands it over.
struct zn_cluster_header_index_entry {
  u32 cluster;    // cluster number; ignored for a dummy
  u32 kind;       // ZN_CLUSTER_HEADER_INDEX_DUMMY or the log's own kinds
  u32 attribute;  // the log entry's attribute word, kept in the record
};

// Opens the index of a log of log_entry_count entries, whose cluster
// bodies reach cluster highest_body, under `directory`
// (the log's directory text, ending in '/'), creating the file when
// missing (Warning "The cluster header index is missing or damaged.
// Recreating..."), cutting records beyond the log's count (Warning "...
// too big ... FA174ACC"), then finding the tail, checking it and loading.
// Reads ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET and _TIME_STAMP and may
// rewrite ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET. settings, states and
// statistics must outlive the index. On failure *out is NULL and nothing
// is left open.
u64 zn_cluster_header_index_open(const zn_settings* settings, log_object* log,
                                 zn_statistics* statistics, zn_states* states,
                                 const char* directory, u64 log_entry_count, u32 highest_body,
                                 zn_cluster_header_index** out);
// Flushes, then destroys the index (also after a failed flush); returns
// the flush's error.
u64 zn_cluster_header_index_close(zn_cluster_header_index* index, log_object* log);
void zn_cluster_header_index_check(const zn_cluster_header_index* index,
                                   hx_check_strength level = HX_CHECK_LIGHT);

// Writes every pending record, an incomplete last batch included but kept
// pending (the next write rewrites it whole), and syncs the file. On error
// the records stay pending.
u64 zn_cluster_header_index_flush(zn_cluster_header_index* index, log_object* log);
// Records `count` consecutive log entries from first_offset. Offset 0
// means the log wrapped: everything pending is written first and the tail
// goes to 0. Any other offset must follow the last recorded one
// ("Unexpected offset."). Non-dummy entries take the next time stamps and
// are mapped (a cluster's old offset freed); dummies take the dummy time
// stamp and map nothing. Full batches pending from earlier appends are
// written first; a write error is returned before anything is recorded.
u64 zn_cluster_header_index_append(zn_cluster_header_index* index, log_object* log,
                                   const zn_cluster_header_index_entry* entries, u64 count,
                                   u64 first_offset);
// Whether an append from first_offset would write records to the file
// before recording its own: full batches are pending, or the log wrapped
// (offset 0) with records pending. The records it would write describe log
// entries already written, so the header log syncs itself first: no record
// reaches the disk ahead of its entry.
bool zn_cluster_header_index_append_would_write(zn_cluster_header_index* index, u64 first_offset);
// `count` dummies (>= 1, "Zero dummy count.") from first_offset, appended
// in chunks of at most the read buffer's record count.
u64 zn_cluster_header_index_append_dummies(zn_cluster_header_index* index, log_object* log,
                                           u64 count, u64 first_offset);

// The log offset of the cluster's current header, NONE when it has none
// or lies beyond the map. Cluster 0 asserts "Can't find non-existent
// cluster.".
u32 zn_cluster_header_index_lookup(zn_cluster_header_index* index, u32 cluster);
// The cluster at an offset (0: none). An offset beyond the offset map
// asserts "Offset is not in index.".
u32 zn_cluster_header_index_get_cluster(zn_cluster_header_index* index, u64 offset);
bool zn_cluster_header_index_has_cluster(zn_cluster_header_index* index, u64 offset, u32* cluster);
// The first offset at or after `offset` (0 when it lies beyond the map),
// wrapping to 0 once, that holds a cluster; NONE when no cluster is mapped.
u32 zn_cluster_header_index_find_valid_offset(zn_cluster_header_index* index, u64 offset);

u32 zn_cluster_header_index_get_mapped_count(zn_cluster_header_index* index);
u32 zn_cluster_header_index_get_highest_cluster(zn_cluster_header_index* index);
// REQUIRES: cluster > 0 ("Invalid cluster number.").
void zn_cluster_header_index_set_highest_cluster(zn_cluster_header_index* index, u32 cluster);
u64 zn_cluster_header_index_get_next_time_stamp(zn_cluster_header_index* index);
// REQUIRES: time_stamp > 0 ("Unknown time stamp.").
void zn_cluster_header_index_set_next_time_stamp(zn_cluster_header_index* index, u64 time_stamp);
// Bytes the file holds (stored records x 64).
u64 zn_cluster_header_index_get_file_size(zn_cluster_header_index* index);
// Adds the bytes of both maps and the pending records to
// report->cluster_header_log.
void zn_cluster_header_index_get_memory(zn_cluster_header_index* index, zn_memory_report* report);
// Nothing to verify beyond what open checked: success.
u64 zn_cluster_header_index_verify(zn_cluster_header_index* index, log_object* log);

// Creates the empty index file under `directory`; its growth counts in
// ZN_STAT_DISK.
u64 zn_cluster_header_index_create_file(zn_statistics* statistics, log_object* log,
                                        const char* directory);

// The open's test of a file's tail t and next time stamp n against the
// log's time stamp L, tail T and entry count E: consistent when n >= t + 1
// and either n = L + 1 and T = t, or the index lags the log by
// L + 1 - n < E entries and T = t + (L + 1 - n), less E when that passes
// the end. Pure; for the header log's own checks and the tests.
bool zn_cluster_header_index_is_consistent(u64 t, u64 n, u64 L, u64 T, u64 E);

// Records per write batch and per read buffer for these settings.
u32 zn_cluster_header_index_batch_size(const zn_settings* settings);
u64 zn_cluster_header_index_read_records(const zn_settings* settings);
// The body tree's bound on cluster numbers, F^D, saturated at 2^32.
u64 zn_cluster_header_index_cluster_bound(const zn_settings* settings);
// The highest cluster number a record read back at open (the index file's,
// or a log entry's in a rebuild) may name, for a log of log_entry_count
// entries whose bodies reach highest_body: twice the larger of the two,
// plus 65536, never above the bound F^D. Every cluster keeps one current
// header in the log, so the numbers in use stay within the log's entries,
// but for the gaps that numbers handed out and never written leave below
// the highest; the factor and the constant are room for those. The maps
// then never hold more than 4 bytes per number within the limit, a small
// part of the log's own size. Appends are not held to it: numbers the
// running store hands out are its own.
u64 zn_cluster_header_index_cluster_limit(const zn_settings* settings, u64 log_entry_count,
                                          u32 highest_body);

#endif
