// The cluster body tree: the front end through which the cluster cache, the
// cluster queue, the creator, the body pre-allocator and the header log
// store, read, truncate, shrink, commit and preserve cluster bodies.
//
// It owns the path object (zn_cluster_body_tree_path.h: where a body lives
// under "<root>/cluster_bodies/") and one strategy chosen from PoolType_ at
// creation (zn_cluster_body_tree_strategy.h: 0 the file system, 1 Analysis),
// counts every body operation in the pool's statistics (51 reads, 52 writes,
// 53 random reads, 65 truncations, 57 the disk usage they change, 447 the
// quarantine's bytes), prepares the directories of new cluster numbers and
// keeps the set of clusters whose body files were pre-allocated and not yet
// written.
//
// Pre-allocated bodies: zn_cluster_body_tree_preallocate creates empty body
// files with their space requested, one leaf directory at a time. Such a
// placeholder holds no body: a read gives 0 bytes, and
// zn_cluster_body_tree_exists tells it from a body (an empty file with
// exactly the body allocation size allocated) unless asked to count it. The
// set lives only in memory; a write or delete_preallocated takes a cluster
// out of it.
//
// Errors: the block store's error stacks (0 for success), as the counting
// wrappers code them for store files: 10014 a full disk, 10009 exhausted
// resources, 10007 any other file failure. A missing body is tolerated by
// reads, truncation, shrinking, commits and existence tests. Misuse is an
// assertion: a NULL or destroyed tree ("Cluster body tree is NULL.",
// "Mag1.", "Mag2."), cluster 0 ("Cluster is zero."; "Invalid cluster
// number." for get_path), a non-empty body given to read.
//
// Thread safety: the tree mutex ("cluster body tree mutex", lock level 30)
// guards the pre-allocated set, the highest prepared cluster, directory
// preparation and recreation, and the strategy's directory sync. Reads,
// writes, truncations, commits and preservation run outside it on the
// caller's thread; callers never work on one cluster from two threads at
// once. Lock order: the tree mutex before the file-system strategy's
// mutexes.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_BODY_TREE_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_BODY_TREE_H

#include <string>

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct hx_quarantine;
struct hx_quarantine_event;
struct log_object;
struct rope;
struct zn_cluster_body;
struct zn_cluster_body_tree;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_BODY_TREE_MAG1 = ZN_KIND_CLUSTER_BODY_TREE;  // 0x1111FD12
inline constexpr u32 ZN_CLUSTER_BODY_TREE_MAG2 = 0xF1015DC1u;
inline constexpr u32 ZN_CLUSTER_BODY_TREE_LOCK_LEVEL = 30;
// Entries the pre-allocated set is first sized for.
inline constexpr u64 ZN_CLUSTER_BODY_TREE_PREALLOCATED_SIZE = 1024;

// Builds the path object for `root_directory` (not empty: "Directory is
// empty."), makes sure the root and bodies directories exist, takes the
// highest cluster found on disk as the highest prepared one and picks the
// strategy by PoolType_ (another value: code 8 "Pool type must be one of
// \"Normal\" or \"Analysis\"."). The quarantine store, settings, states and
// statistics are borrowed and must outlive the tree. On failure nothing is
// kept and *out is NULL.
u64 zn_cluster_body_tree_create(zn_cluster_body_tree** out, hx_quarantine* quarantine,
                                log_object* log, const zn_settings* settings, zn_states* states,
                                zn_statistics* statistics, const char* root_directory);
// With `sync`, first makes the written directories durable
// (zn_cluster_body_tree_sync); then frees everything. The sync's failure is
// returned; the tree is gone either way. NULL is ignored.
u64 zn_cluster_body_tree_destroy(zn_cluster_body_tree* tree, log_object* log, bool sync);
// HX_CHECK_FULL also asserts the statistics ("Stats is NULL.") and the
// bodies directory ("Cluster bodies directory.").
void zn_cluster_body_tree_check(const zn_cluster_body_tree* tree, hx_check_strength level);

// Creates "cluster_bodies" under the root directory (one that exists is
// success); failure: "Internal reference #34BF8409." and "Error creating
// directory \"%s\".". Needs no tree.
u64 zn_cluster_body_tree_create_directory(zn_statistics* statistics, log_object* log,
                                          const char* root_directory);

// Creates the directories of every cluster above the highest prepared one
// up to `cluster`, raising the highest prepared cluster as each succeeds;
// the first failure is returned.
u64 zn_cluster_body_tree_prepare(zn_cluster_body_tree* tree, log_object* log, u32 cluster);

// Reads the whole body into `body`, which must be empty ("Cluster body
// should be empty."): sized to the allocation size, then to the bytes read.
// A missing body reads as its temporary file, else as 0 bytes. Counts 51.
u64 zn_cluster_body_tree_read(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                              zn_cluster_body* body);
// Reads `length` bytes at `offset` into `buffer`; *bytes_read the bytes
// found. On success the rest of the buffer is 0xFE, so a missing body or a
// read past its end looks like padding. Counts 53; timed as "cluster body
// random read".
u64 zn_cluster_body_tree_read_range(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                    u64 offset, u64 length, u8* buffer, u64* bytes_read);
// Takes the cluster out of the pre-allocated set, then writes the body
// (`temporary`: the first half of a safe write, the body whole and durable
// under its temporary name; zn_cluster_body_tree_replace is the second).
// *expected_change: in, new length - length on disk; out, body length -
// bytes written. Counts 52 by 1 and 57 by the disk usage change, also when
// the write failed.
u64 zn_cluster_body_tree_write(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                               const zn_cluster_body* body, bool temporary, i64* expected_change);
// Cuts the body to `new_length`; `disk_change` (normally negative) is what
// that frees. Code 7 "Truncation is not supported." when the strategy
// cannot. Counts 65 by 1 and 57 by the change, 57 counted back on failure.
// A missing body is success with the Warning "Cluster body %u not found for
// truncation. Ignored.".
u64 zn_cluster_body_tree_truncate(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                  u64 new_length, i64 disk_change);
// Gives back the space allocated beyond the body file's length; a missing
// file is a Warning ("Attempt to shrink missing cluster at \"%s\".").
u64 zn_cluster_body_tree_shrink(zn_cluster_body_tree* tree, log_object* log, u32 cluster);
// The second half of a safe write: the temporary takes the body's place.
u64 zn_cluster_body_tree_replace(zn_cluster_body_tree* tree, log_object* log, u32 cluster);
// Finishes a safe write left before its rename, choosing by
// `header_length`, the body length of the header on disk (the strategy's
// commit).
u64 zn_cluster_body_tree_commit(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                u64 header_length);
// Finishes a cut a crash left between the header and the body: a body
// longer than `header_length`, the body length of the header on disk, and
// not merely padded to the transfer size, is cut to it durably (the
// strategy's finish_cut). Call after zn_cluster_body_tree_commit, with no
// write of the cluster in flight. A cut counts as a truncation does (65 by
// 1, 57 by what it freed) and logs the Warning "Cluster body %u was %lu
// bytes, its header names %lu. Finished the cut."; a missing body is
// success.
u64 zn_cluster_body_tree_finish_cut(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                    u64 header_length);
// Moves the body into the quarantine event, leaving a copy in its place.
u64 zn_cluster_body_tree_preserve(zn_cluster_body_tree* tree, hx_quarantine_event* event,
                                  log_object* log, u32 cluster);
// Whether the body file, or else its temporary file, exists. Unless
// `count_preallocated`, a placeholder (empty, exactly the body allocation
// size allocated) does not count.
u64 zn_cluster_body_tree_exists(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                bool count_preallocated, bool* exists);
// Makes the entries of the directories written since the last sync durable.
u64 zn_cluster_body_tree_sync(zn_cluster_body_tree* tree, log_object* log);
// Hands the tree's settings to the strategy again (after a settings change).
void zn_cluster_body_tree_update_settings(zn_cluster_body_tree* tree, log_object* log);
// Appends where the cluster's body lives to *out.
u64 zn_cluster_body_tree_describe(zn_cluster_body_tree* tree, log_object* log, u32 cluster,
                                  std::string* out);
bool zn_cluster_body_tree_supports_truncation(const zn_cluster_body_tree* tree);
// Bytes of a full body.
u64 zn_cluster_body_tree_get_allocation_size(const zn_cluster_body_tree* tree);

// The highest cluster whose directories exist (the pre-allocator may set
// it). Under the tree mutex.
u32 zn_cluster_body_tree_get_highest_cluster(zn_cluster_body_tree* tree);
void zn_cluster_body_tree_set_highest_cluster(zn_cluster_body_tree* tree, u32 cluster);
// A copy of the pre-allocated set (u32 cluster numbers, no order); the
// caller destroys it (array_destroy).
array_t* zn_cluster_body_tree_get_preallocated(zn_cluster_body_tree* tree);
// A new rope with the cluster's body path; the caller destroys it.
rope* zn_cluster_body_tree_get_path(const zn_cluster_body_tree* tree, u32 cluster);

// Creates the body files of clusters first .. first + count - 1 as empty
// files asking for `size` bytes each, one leaf directory per batch, and
// adds each completed batch to the pre-allocated set. A batch that fails
// for a missing directory has its directories recreated and is tried once
// more; one that still fails is done file by file, a name in the way being
// moved into a quarantine event (or deleted when that fails) and created
// again. A full disk (10014) or any failure left stops the call: every file
// it created is removed again and the failure returned. count 0 only
// prepares the directories.
u64 zn_cluster_body_tree_preallocate(zn_cluster_body_tree* tree, log_object* log, u32 first,
                                     u32 count, u64 size);
// Takes the cluster out of the pre-allocated set and deletes its body file
// if it is still empty. A missing file is success; a file that is not
// empty (written meanwhile) is left alone.
u64 zn_cluster_body_tree_delete_preallocated(zn_cluster_body_tree* tree, log_object* log,
                                             u32 cluster);

#endif
