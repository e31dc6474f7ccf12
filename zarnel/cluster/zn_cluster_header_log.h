// The cluster header log: where every cluster header of a store lives on
// disk. A circular log of fixed-size entries (E bytes each: the 64-byte
// record of zn_cluster_log_record.h, then the serialised header record of
// zn_cluster_blocklets.h at byte 64) in the disk array
// "<root>cluster_headers" (".dat"). Each change of a header appends a new
// copy at the tail T; the copy it replaces dies. The header index
// (zn_cluster_header_index.h, owned by the log) maps each cluster to the
// offset of its newest copy. T, and S - 1 (the last time stamp written),
// are kept in the states ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET and
// _TIME_STAMP after every write; open repairs them from the log itself.
//
// What a crash leaves: a run of entries is committed once the log has been
// synced (zn_cluster_header_log_flush). A run written only in part (a power
// cut, a failed write) never becomes current: open invalidates every entry
// past the found tail that a write could have left with a time stamp at or
// above the next one, and a failed write invalidates its own range before
// any later write. An entry torn inside its header record ends the tail
// scan like a missing one. The index file never holds a record of an entry
// not yet synced: the log syncs before any index write.
//
// Errors: error stacks the caller owns (0 is success); I/O errors carry the
// disk arrays' codes (zn_disk_array.h), 10014 for a full disk. A damaged
// entry never fails the open and never asserts: it is skipped, rebuilt from
// the cluster's body after being preserved in a quarantine event, or (in an
// Analysis store) returned without its header.
//
// Thread safety: one mutex, "cluster header log mutex" (level 27), guards the
// object and is held during no disk I/O but the index's batch writes (the
// index is told in the same hold that moves the tail and the head, under
// its own mutex, level 34); the locked-cluster set makes each
// cluster's entry single-user (loaders, the writer and the reader thread wait
// for one another per cluster). Appends are not re-entrant.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_LOG_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_LOG_H

#include <string>

#include "halvex/foundation/hx_types.h"

struct hx_quarantine;
struct hx_quarantine_event;
struct log_object;
struct zn_cluster;
struct zn_cluster_body_tree;
struct zn_cluster_cache;
struct zn_cluster_header_log;
struct zn_cluster_header_log_iterator;
struct zn_cluster_pool;
struct zn_memory_report;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_HEADER_LOG_MAG2 = 0x0399DA3E;
inline constexpr u32 ZN_CLUSTER_HEADER_LOG_ITERATOR_MAG2 = 0x827E3D07;
inline constexpr u32 ZN_CLUSTER_HEADER_LOG_LOCK_LEVEL = 27;
inline constexpr u32 ZN_CLUSTER_HEADER_LOG_NONE = 0xFFFFFFFF;  // get_offset: no entry
// Element kinds (set by the log).
inline constexpr u32 ZN_CLUSTER_HEADER_LOG_KIND_KNOWN = 0;
inline constexpr u32 ZN_CLUSTER_HEADER_LOG_KIND_NEW = 1;
inline constexpr u32 ZN_CLUSTER_HEADER_LOG_KIND_PLACEHOLDER = 2;
// Rewrite count meaning "unknown": the next copy gets 1.
inline constexpr u32 ZN_CLUSTER_HEADER_LOG_REWRITE_UNKNOWN = 0xFFFFFFFF;

// One entry handed to the log. `entry` is an entry-size buffer whose bytes
// 64 onward hold the serialised header (make_entry builds one); the log
// fills bytes 0-63 when it writes. The caller keeps ownership of `entry`.
struct zn_cluster_header_log_element {
  u32 cluster;
  u32 kind;  // set by the log
  u8* entry;
  u32 rewrite_count;  // 0 for a changed header
  u32 flags;          // bit 0: damage already preserved
};

// Opens the log under root_directory (ending in '/'): finds the true tail,
// fixes states 15 and 16, invalidates what a torn or failed run left past
// the tail, opens (and when needed rebuilds) the index, starts the reader
// thread, makes room when in critical space and reconciles the body count.
// Everything passed must outlive the log. On failure *out is NULL and
// everything is released.
u64 zn_cluster_header_log_open(zn_cluster_body_tree* body_tree, zn_cluster_pool* pool,
                               hx_quarantine* quarantine, log_object* log,
                               const zn_settings* settings, zn_states* states,
                               zn_statistics* statistics, const char* root_directory,
                               zn_cluster_header_log** out);
// Validates the settings, then creates the empty disk array ("Error creating
// cluster header log on disk." on failure); its bytes count in ZN_STAT_DISK.
u64 zn_cluster_header_log_create(zn_statistics* statistics, const zn_settings* settings,
                                 zn_states* states, log_object* log, const char* root_directory);
// Code 9 with a minimum safe value when the low-space threshold is not
// above the critical one, or the buffer is smaller than one entry.
u64 zn_cluster_header_log_validate_settings(const zn_settings* settings, zn_states* states,
                                            log_object* log);
// Asserts ClusterHeaderVersion_ is 2.
void zn_cluster_header_log_check_version(const zn_settings* settings);
void zn_cluster_header_log_check(const zn_cluster_header_log* header_log);
// Stops the reader, closes the index and the disk array, frees the log
// (also on failure); returns the first failure.
u64 zn_cluster_header_log_destroy(zn_cluster_header_log* header_log, log_object* log);
// Syncs the log's files (the mutex released meanwhile); on success the
// guard moves to the head as it was before the sync. With flush_index, then
// flushes the index.
u64 zn_cluster_header_log_flush(zn_cluster_header_log* header_log, log_object* log,
                                bool flush_index);
u64 zn_cluster_header_log_read(zn_cluster_header_log* header_log, log_object* log, u32 cluster,
                               zn_cluster** out);
// Each out argument may be NULL. *entry (when asked) is an entry-size
// buffer the caller frees with delete[]; *offset is NONE without an entry.
// *out is a cluster of the log's pool: the stored header, a fresh empty one
// for a cluster never written, or one rebuilt from the body when the stored
// header is damaged or missing.
u64 zn_cluster_header_log_load(zn_cluster_header_log* header_log, log_object* log, u32 cluster,
                               u8** entry, u64* offset, zn_cluster** out);
u64 zn_cluster_header_log_quarantine_entry(zn_cluster_header_log* header_log,
                                           hx_quarantine_event* event, u32 cluster, bool slice,
                                           log_object* log);
// In zn_cluster_header_log_append.cpp.
u64 zn_cluster_header_log_append(zn_cluster_header_log* header_log, log_object* log,
                                 zn_cluster_header_log_element* elements, u64 count);
// An entry-size buffer (delete[]) with the cluster's header serialised at byte 64.
u8* zn_cluster_header_log_make_entry(zn_cluster_header_log* header_log, const zn_cluster* cluster);
// A cluster from the log's pool loaded from bytes 64 onward (asserts on a bad record).
zn_cluster* zn_cluster_header_log_parse_entry(zn_cluster_header_log* header_log, u32 cluster,
                                              const u8* entry);
u32 zn_cluster_header_log_get_entry_size(const zn_cluster_header_log* header_log);
zn_cluster_pool* zn_cluster_header_log_get_pool(zn_cluster_header_log* header_log);
u32 zn_cluster_header_log_get_offset(zn_cluster_header_log* header_log, u32 cluster);
u32 zn_cluster_header_log_get_cluster_count(zn_cluster_header_log* header_log);
u32 zn_cluster_header_log_get_highest_cluster(zn_cluster_header_log* header_log);
u64 zn_cluster_header_log_get_disk_size(zn_cluster_header_log* header_log);
void zn_cluster_header_log_get_statistics(zn_cluster_header_log* header_log,
                                          zn_memory_report* report);
// The file's name (empty when the index has no entry) and the entry's byte
// offset in it.
std::string zn_cluster_header_log_get_entry_location(zn_cluster_header_log* header_log, u32 cluster,
                                                     u64* byte_offset);
void zn_cluster_header_log_set_cache(zn_cluster_header_log* header_log, zn_cluster_cache* cache);
void zn_cluster_header_log_settings_changed(zn_cluster_header_log* header_log);

// Every cluster once: first those met walking the log from its oldest live
// entry, then the remaining numbers in increasing order (without
// all_clusters, only those the index knows). next answers 0 at the end.
zn_cluster_header_log_iterator* zn_cluster_header_log_iterator_create(
    zn_cluster_header_log* header_log, u32 highest_cluster, bool all_clusters);
u32 zn_cluster_header_log_iterator_next(zn_cluster_header_log_iterator* iterator);
u32 zn_cluster_header_log_iterator_get_count(zn_cluster_header_log_iterator* iterator);
void zn_cluster_header_log_iterator_destroy(zn_cluster_header_log_iterator* iterator);

#endif
