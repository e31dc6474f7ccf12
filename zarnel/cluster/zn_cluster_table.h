// The cluster table: six yes/no flags for every cluster number, one disk
// bitmap per flag, so that allocation, reuse, compaction, scrubbing and
// verification ask which clusters are corrupt, verified, not to be reused
// and so on without reading cluster headers.
//
// On disk: "<root>/cluster_table/" holds one disk bitmap
// (halvex/disk/hx_disk_bitmap.h) per flag, named after the flag: "reuse",
// "compact", "compress", "dedupe", "corrupt", "verified" (each "<name>.dat"
// and "<name>_counts.dat"). The block size is ClusterTableBlockSize; a run
// covers R = (block size - 16) * 8 clusters, and cluster c (c >= 1) is bit
// (c - 1) mod R of run (c - 1) / R.
//
// The table is advisory: cluster headers are the authority, and the two
// header reasons bring the table back in line with them (each change they
// make is a stale flag, logged). Runs are read into a cache on demand,
// changed there and written back after a number of changes (the dirty
// threshold), on eviction and on flush; so after an unclean stop recent
// changes may be lost. A "corrupt" mark is the exception: a set that marks
// a cluster corrupt writes and flushes the "corrupt" file before it
// returns (it is not synced: it survives the process, not a power cut).
//
// A damaged run never fails a read: it takes its flag's cautious default
// (every cluster corrupt; none reusable, compactable, compressible,
// dedupable or verified) and is logged at Warning. A run whose kept count
// of set bits disagrees with its bits (a stop between the two writes) is
// recounted on load, logged and rewritten.
//
// Errors: error stacks the caller owns (file errors re-coded by the
// wrappers, zarnel/base/zn_wrap.h). Programming errors assert: a NULL
// table ("NULL."), cluster 0 ("Invalid cluster number."), flag masks
// outside 0x3F ("Invalid flags."), an empty mask ("Flags should not be
// empty."), several flags where one is expected ("Single flag
// expected."), a cache whose every entry is pinned ("Cache full of pinned
// entries.").
//
// Thread safety: every operation takes the table's mutex ("cluster table
// mutex", lock level 33) for its whole duration; an iterator takes it for
// each call. Open, the file functions and dump_title take no lock.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_TABLE_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_TABLE_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct log_object;
struct zn_cluster_table;
struct zn_cluster_table_iterator;
struct zn_memory_report;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_TABLE_MAG1 = ZN_KIND_CLUSTER_TABLE;
inline constexpr u32 ZN_CLUSTER_TABLE_MAG2 = 0xED779BBA;
inline constexpr u32 ZN_CLUSTER_TABLE_ITERATOR_MAG1 = ZN_KIND_CLUSTER_TABLE_ITERATOR;
inline constexpr u32 ZN_CLUSTER_TABLE_ITERATOR_MAG2 = 0xE845520A;

// The flags, in their order; each is one file.
enum : u32 {
  ZN_CLUSTER_TABLE_REUSE = 1,      // "reuse"
  ZN_CLUSTER_TABLE_COMPACT = 2,    // "compact"
  ZN_CLUSTER_TABLE_COMPRESS = 4,   // "compress"
  ZN_CLUSTER_TABLE_DEDUPE = 8,     // "dedupe"
  ZN_CLUSTER_TABLE_CORRUPT = 16,   // "corrupt" (a damaged run reads as all set)
  ZN_CLUSTER_TABLE_VERIFIED = 32,  // "verified"
  ZN_CLUSTER_TABLE_ALL = 0x3F,
};
inline constexpr u32 ZN_CLUSTER_TABLE_FLAG_COUNT = 6;

// Why flags change. The two header reasons report every change as stale
// (Warning), except clearing "corrupt" of a cluster without blocklets.
enum : u32 {
  ZN_CLUSTER_TABLE_REASON_UPDATE = 0x7C21923D,        // a plain update
  ZN_CLUSTER_TABLE_REASON_HEADER = 0x4B4F018E,        // in line with a header with blocklets
  ZN_CLUSTER_TABLE_REASON_HEADER_EMPTY = 0x26FE25EE,  // ... with a header without blocklets
};

// The last cluster argument of zn_cluster_table_set_flag_range that means
// "up to the highest cluster".
inline constexpr u32 ZN_CLUSTER_TABLE_TO_HIGHEST = 0xFFFFFFFF;

// What zn_cluster_table_get_flag_cheap answers besides 0 and 1.
inline constexpr u32 ZN_CLUSTER_TABLE_MAYBE = 2;

// An inclusive range of clusters left out of a count.
struct zn_cluster_range {
  u32 first;
  u32 last;
};

// ------------------------------------------------------------ open, destroy

// Opens the table of `root_directory` (ending in '/' or not), creating
// "cluster_table/" and any missing flag file (Warning). `highest_cluster`
// is the highest cluster number the caller knows; with `size_check`, flag
// files holding runs past it are cut back and files short of it extended
// (Warnings). States decide whether a background verify is announced and
// whether the stale-flag Warning is quiet (see the source). On failure
// *out is NULL and nothing stays open.
u64 zn_cluster_table_open(zn_cluster_table** out, zn_statistics* statistics, log_object* log,
                          const char* root_directory, const zn_settings* settings,
                          zn_states* states, bool size_check, u32 highest_cluster);
// Flushes, closes the files and frees the table, also when the flush
// fails (the error is returned, "Error destroying cluster table.").
u64 zn_cluster_table_destroy(zn_cluster_table* table);
void zn_cluster_table_check(const zn_cluster_table* table);

// ------------------------------------------------------------ flush

// Writes every changed cached run and flushes the six files (no sync).
u64 zn_cluster_table_flush(zn_cluster_table* table);
// The flush, then a sync of every file.
u64 zn_cluster_table_sync(zn_cluster_table* table);
// Frees every cached run that is neither pinned nor changed.
void zn_cluster_table_release_clean(zn_cluster_table* table);

// ------------------------------------------------------------ files by root

u64 zn_cluster_table_create_files(zn_statistics* statistics, log_object* log,
                                  const char* root_directory);
u64 zn_cluster_table_delete_files(const char* root_directory);
// True when the root is a directory holding "cluster_table/" with at least
// one flag file.
u64 zn_cluster_table_exists(const char* root_directory, bool* exists);

// ------------------------------------------------------------ figures

u64 zn_cluster_table_get_disk_size(zn_cluster_table* table);
// Adds the cached runs' bytes to report->cluster_table.
void zn_cluster_table_get_memory_usage(zn_cluster_table* table, zn_memory_report* report);
u32 zn_cluster_table_get_highest_cluster(zn_cluster_table* table);
u32 zn_cluster_table_get_run_length(zn_cluster_table* table);  // R
// R * ((cluster - 1) / R) + 1.
u32 zn_cluster_table_get_run_start(zn_cluster_table* table, u32 cluster);
bool zn_cluster_table_get_usage_upgrade(zn_cluster_table* table);
// Clears the usage-upgrade and quiet flags (the verification is done).
void zn_cluster_table_clear_upgrade(zn_cluster_table* table);

// ------------------------------------------------------------ changes

// Sets (value true) or clears every flag of the mask for the cluster and
// raises the highest cluster to it.
u64 zn_cluster_table_set_flag(zn_cluster_table* table, u32 cluster, u32 flags, bool value,
                              u32 reason);
// The same for first..last (1 <= first <= last, else code 8 "Invalid
// cluster range %u-%u."); last ZN_CLUSTER_TABLE_TO_HIGHEST: up to the
// highest cluster (at least first). The highest cluster is raised to last.
u64 zn_cluster_table_set_flag_range(zn_cluster_table* table, u32 first, u32 last, u32 flags,
                                    bool value, u32 reason);
// For the flags of `mask`: sets those in `wanted`, clears the others.
u64 zn_cluster_table_set_flags(zn_cluster_table* table, u32 cluster, u32 wanted, u32 mask,
                               u32 reason);
// Sets one flag to `value` when it differs (plain reason, the highest
// cluster left alone); *changed tells whether it did.
u64 zn_cluster_table_update_flag(zn_cluster_table* table, u32 cluster, u32 flag, bool value,
                                 bool* changed);
// Clears one flag for every cluster above `cluster` up to and including
// the last one the flag's file covers; nothing for an empty file or
// cluster 0xFFFFFFFF. *changed tells whether a bit was cleared.
u64 zn_cluster_table_clear_flag_above(zn_cluster_table* table, u32 cluster, u32 flag,
                                      bool* changed);
// Loads every run of the flag covering first..last and pins it in the
// cache (pinned true) or lets it go again (false).
u64 zn_cluster_table_pin_runs(zn_cluster_table* table, u32 first, u32 last, u32 flag, bool pinned);

// ------------------------------------------------------------ questions

// all: whether every flag of the mask is set; !all: whether any is.
u64 zn_cluster_table_get_flag(zn_cluster_table* table, u32 cluster, u32 flags, bool all, bool* out);
// The same without reading a run from disk: 0, 1, or ZN_CLUSTER_TABLE_MAYBE
// when the answer needs a run not cached.
u32 zn_cluster_table_get_flag_cheap(zn_cluster_table* table, u32 cluster, u32 flags, bool all);
// Every flag set for the cluster.
u64 zn_cluster_table_get_flags(zn_cluster_table* table, u32 cluster, u32* flags);
// The lowest cluster of first..last for which a flag of the mask has the
// value; 0 when none. Runs whose counts rule the value out are not read.
u64 zn_cluster_table_find(zn_cluster_table* table, u32 first, u32 last, u32 flags, bool value,
                          u32* cluster);
// Clusters of runs first_run..last_run (run numbers) whose flag has the
// value, summed over the flags of the mask, leaving out the clusters of
// the `excluded` ranges (may be NULL with excluded_count 0).
u64 zn_cluster_table_count(zn_cluster_table* table, u64 first_run, u64 last_run, u32 flags,
                           bool value, const zn_cluster_range* excluded, u64 excluded_count,
                           u64* count);
// The run of the flag's file with the most clusters whose flag has the
// value (the first on ties), the excluded clusters left out: its first
// cluster and that count. An empty file answers cluster 1 with R when the
// value is clear, 0 when set.
u64 zn_cluster_table_find_densest_run(zn_cluster_table* table, const zn_cluster_range* excluded,
                                      u64 excluded_count, u32 flag, bool value, u32* first_cluster,
                                      u64* count);

// "Dumping cluster table flags for each cluster." for NULL, else "Dumping
// cluster table flags for cluster[s] a, b, c." (an array of u32).
std::string zn_cluster_table_dump_title(const array_t* clusters);

// ------------------------------------------------------------ iterator
// The clusters up to the table's highest that have any flag of a set. The
// table must outlive the iterator.

zn_cluster_table_iterator* zn_cluster_table_iterator_create(zn_cluster_table* table, u32 flags);
// The next such cluster above the last returned; 0 at the end.
u64 zn_cluster_table_iterator_next(zn_cluster_table_iterator* iterator, u32* cluster);
// The clusters returned so far plus those still to come.
u64 zn_cluster_table_iterator_count(zn_cluster_table_iterator* iterator, u64* count);
void zn_cluster_table_iterator_destroy(zn_cluster_table_iterator* iterator);

#endif
