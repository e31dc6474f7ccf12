// Verification of BLOBs against their clusters, and the names and texts of
// a repository verification (action masks, depths, statuses, the stages a
// verify publishes on its observe object).
//
// A BLOB check reads the BLOB's blocklet list in batches of
// max(1, VerifyBufferSize_ / 32) records, sorts each batch by the
// cluster's position in the cluster header log (then cluster number, then
// partial hash) so that the headers are read in disk order, checks each
// (cluster, partial hash) pair once, and checks each cluster of a batch
// out once. A blocklet its cluster does not hold, or holds only as a
// placeholder (data missing or corrupt), is corruption (code 6); the
// result is kept in the BLOB's "Possibly Corrupt" header flag, set on
// corruption and cleared on a clean check, and the BLOB is saved.
//
//   es = zn_verify_blob_instances(pool, log, view, tag, computed, false, false);
//   // 0: some instance is whole; 6: every instance is corrupt; 5: no such BLOB
//
// Modes of a check: plain (each cluster checked out afresh from disk,
// check-out flag 16, its blocklet table consulted); fast (only clusters
// the cluster table flags corrupt are checked out, the others are taken
// as whole); verify-blocklets (each cluster's body is read and scanned
// first, which turns damaged blocklets into placeholders). Fast and
// verify-blocklets together assert "verify_blocklets and fast_blob_verify
// cannot both be set.".
//
// Errors: error stacks the caller owns (0 is success), with the block
// store's codes: 5 BLOB not found, 6 corruption, 7 unsupported, 10017
// cancelled. Corruption is gathered, not fatal: walks go on past it.
// `computed` (may be NULL) is a statistics set the checks add the BLOBs'
// statistics to (zn_verify_add_blob_statistics).
//
// Thread safety: each call runs on the caller's thread inside the caller's
// local transaction and operation; the BLOB tree, the BLOBs and the
// cluster view guard themselves. A checked BLOB is saved under the lock
// it was handed with; the instance walk takes each instance with a Write
// lock, one instance at a time. At most one cluster is checked out at a
// time, and none while a BLOB lock is waited for.
#ifndef ZARNEL_MAINT_ZN_VERIFY_BLOBS_H
#define ZARNEL_MAINT_ZN_VERIFY_BLOBS_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_verify_actions.h"

struct hx_observe_t;
struct log_object;
struct zn_blob;
struct zn_blob_iterator;
struct zn_cluster_view;
struct zn_settings;
struct zn_statistics;
struct zn_zarnel;

// ------------------------------------------------------------ action masks
// The action bits, the statuses and the two mask checks live in
// engine/zn_verify_actions.h, where the wire's server halves reach them.

// Depths: named masks.
enum : u32 {
  ZN_VERIFY_DEPTH_DATA = 71,   // 0x47 "Data"
  ZN_VERIFY_DEPTH_INDEX = 79,  // 0x4F "Index"
  ZN_VERIFY_DEPTH_FULL = 127,  // 0x7F "Full"
};

// The code of zn_verify_status_text's error for a status it does not know.
inline constexpr u64 ZN_VERIFY_UNKNOWN_STATUS_CODE = 0xFFFFFFFF;

// The observations a repository verification publishes.
inline constexpr const char* ZN_VERIFY_KEY_DEPTH = "Verify Depth";
inline constexpr const char* ZN_VERIFY_KEY_STATUS = "Verify Status";
inline constexpr const char* ZN_VERIFY_KEY_COMPLETED = "Verification Completed";
inline constexpr const char* ZN_VERIFY_KEY_PENDING = "Verification Pending";
inline constexpr const char* ZN_VERIFY_KEY_CURRENT = "Currently Verifying";

// ------------------------------------------------------------ names and texts

// The shown name of one action bit (static text); NULL for any other value.
const char* zn_verify_action_name(u32 action);
// "Data", "Index" or "Full" for the three depths (static text); NULL for
// any other mask.
const char* zn_verify_depth_name(u32 mask);
// An observation function (hx_observe_fn): `status` points at a u32 verify
// status, read atomically (the verify may change it meanwhile; it writes
// it with an atomic store). Writes "OK", "Corrupt" or "Error" into `value`
// (at least 128 bytes) and returns 0; any other status writes
// "Unavailable" and returns an error stack of code
// ZN_VERIFY_UNKNOWN_STATUS_CODE "Unknown Verify Status." (the caller's).
u64 zn_verify_status_text(void* status, char* value);
// Publishes the three stage lists on `observe` (NULL: nothing) for the
// mask and the stage that begins. The display stages, in their shown
// order: "Clusters" (1), "BLOB Index" (2), "BLOB Data" (4), "Statistics"
// (5: present with both 1 and 4), "Index Blocklet References" (8), "Index
// Cluster References" (16), "Blocklet References" (32), "Blocklet
// References Online" (0x4000). Each present one is completed, current or
// pending by where it falls in the order a verification runs its stages
// (0, 0x100, 1 or 64, 2, 4, 0x4000, 5, 0x800, 8, 16, 0x200, 32), not by its
// number; names in one list are joined by ", ". Stage 0 puts
// "Initialising" in "Currently Verifying" and every present stage in
// "Verification Pending". The resume bit (and a stage of 0x10000) counts
// as 0x4000. A mask holding both the online bit and the resume bit asserts
// "RCVOL resume and normal actions should not both be set."; a stage
// outside the run order asserts "Unknown verify stage %u.".
void zn_verify_publish_stages(hx_observe_t* observe, u32 mask, u32 stage);

// ------------------------------------------------------------ BLOB checks

// Checks one BLOB instance against its clusters and records the result in
// its "Possibly Corrupt" flag: set on corruption, cleared on a clean check,
// the BLOB saved either way (a save error merged into the result). A BLOB
// without blocklets is clean. Pattern blocklets are not looked up.
// Answers 0 (whole), 6 (corrupt: a cluster number past the highest
// "Internal reference #670A8097.", a blocklet missing "Internal reference
// #18DE769B.", a placeholder "Internal reference #03A740B8.") or another
// error, which stops the check and leaves the flag as it was.
// REQUIRES: `blob` is written and locked by the caller in a lock that lets
// it save (Write or Delete); not fast and verify_blocklets together.
u64 zn_verify_blob_blocklets(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                             zn_statistics* computed, zn_blob* blob, bool fast,
                             bool verify_blocklets);
// Checks every instance of `tag` (the pool's tag width). With `computed`,
// each instance also counts one ZN_STAT_DATA_BLOBS (and
// ZN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES when "Full hash"). Answers 0 when
// at least one instance is whole, 6 when none is ("BLOB %s is corrupt." at
// Warning), 5 "BLOB %s is not in the zarnel." when the tag has no
// instance, or the first other error, which ends the walk. Unless every
// instance was corrupt, "BLOB %s has %lu corrupt instances out of %lu
// total." is logged at Debug when some of two or more checked were. An
// instance the walk saved is written anew and met again: it is checked
// once.
u64 zn_verify_blob_instances(zn_zarnel* pool, log_object* log, zn_cluster_view* view, const u8* tag,
                             zn_statistics* computed, bool fast, bool verify_blocklets);
// Checks every BLOB tag `it` yields (zn_verify_blob_instances, no
// verify-blocklets) under the progress "Verifying BLOBs' blocklet lists"
// on `observer` (NULL: none). *status becomes 0, and 1 when a BLOB is
// corrupt; 5 and 6 do not stop the walk. Unless fast, an analysis pool is
// refused first (zn_verify_check_pool_type). A cancel or a termination
// answers 10017. The iterator stays the caller's: one whose total is
// known (zn_blob_iterator_get_total: from-tag, all or journal), any lock
// type (its headers are read unprotected; the checks lock each instance
// themselves).
u64 zn_verify_blob_lists(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                         zn_blob_iterator* it, zn_statistics* computed, hx_observe_t* observer,
                         u32* status, bool fast);

// ------------------------------------------------------------ helpers

// Keeps the more serious of two errors and frees the other: either alone is
// returned; a that is neither 5 nor 6 is kept; else b that is neither 5 nor
// 6 is kept; else a is kept.
u64 zn_verify_merge_errors(u64 a, u64 b);
// Adds one BLOB's statistics to `s`: its input bytes, blocklets and BLOBs
// by its reference count, tenure, filtered and budget-limited BLOBs, and
// with "New stats" its fragmentation sample, size bucket and non-linear
// segments.
void zn_verify_add_blob_statistics(zn_blob* blob, log_object* log, const zn_settings* settings,
                                   zn_statistics* s);
// 0, or on an analysis pool (PoolType_ 1) 7 "Internal reference #E06C2124."
// "Verify is unsupported on an analysis Zarnel.".
u64 zn_verify_check_pool_type(zn_zarnel* pool);

#endif
