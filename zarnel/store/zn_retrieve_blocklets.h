// The blocklet fetch: delivers one cluster's group of retrieve jobs in one
// pass over the cluster, and the two BLOB operations the retrieve paths
// share (finding a BLOB by tag, making a header flag persistent).
//
// A fetch finds each job's blocklet by its partial hash, checks its
// reference count, and reads the whole group through the cluster view in
// table order. Missing or corrupt data is code 6 throughout; the fetch
// answers it once per group: it verifies the cluster, repairs its
// referenced blocklets from other copies and reads once more. A zero
// reference count does not fail a read: the data is delivered, the
// blocklet is logged and recorded in the job's quarantine, and the
// cluster's counts are marked untrusted.
//
// Thread safety: a fetch runs on a retrieve queue thread with that
// thread's own cluster context; the cluster view, the cluster table and
// the quarantine serialise themselves. The jobs of one group and their
// destinations are the fetching thread's until it returns.
#ifndef ZARNEL_STORE_ZN_RETRIEVE_BLOCKLETS_H
#define ZARNEL_STORE_ZN_RETRIEVE_BLOCKLETS_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_blob;
struct zn_blob_tag;
struct zn_cluster_context;
struct zn_cluster_view;
struct zn_retrieve_job;
struct zn_session_handle;
struct zn_zarnel;

// Delivers all `count` jobs, every one naming `cluster` (asserted: the
// queue groups them so). Returns 0 or an error stack the caller owns:
// - a cluster above the highest the view handed out: code 6 with "Request
//   for non-existent cluster %u. Ignored.", no destination touched;
// - cluster 0: every job must be a pattern job (asserted "Blocklet is not a
//   pattern blocklet."), each destination filled with its pattern;
// - a blocklet still missing or corrupt after verify, repair and a second
//   read: code 6 with "BLOB or blocklet data is missing or corrupt.";
// - 10017 when a hard termination was requested; any other error of the
//   view or the repair unchanged, merged with an error of checking the
//   cluster back in.
// On success each job's index holds the blocklet's table index and, when
// the job has a parsed blocklet, its META_DATA flag and input length
// follow the cluster table; with a compression set other than all ones
// also its INCOMPRESSIBLE and COMPRESSED flags and compressed length, every
// job then needing a parsed blocklet ("Expecting parsed blocklet."). The
// jobs end in table order.
u64 zn_retrieve_blocklets_fetch(zn_zarnel* pool, u32 cluster, hx_compress_set compression,
                                zn_cluster_context* context, zn_cluster_view* view,
                                zn_retrieve_job* jobs, u64 count, log_object* log);

// Finds the BLOB of `tag` in the BLOB tree of the local session's pool,
// with the tag protected by `lock_type` (retrieves pass 1, Read): *blob
// gets the BLOB object holding that lock (the caller unlocks it before
// reading and destroys it), *pool the pool it was found in. A missing BLOB
// is code 5 with "BLOB %s is not in the zarnel."; *blob and *pool are then
// NULL.
u64 zn_retrieve_find_blob(zn_session_handle* session, const zn_blob_tag* tag, u32 lock_type,
                          log_object* log, zn_blob** blob, zn_zarnel** pool);

// Makes the header flag `flag` (one ZN_BLOB_FLAG_* bit; retrieves use the
// corrupt mark) persistently `value`: nothing when it already is;
// otherwise locks the BLOB for Write, sets or clears the flag, writes the
// header (a stored instance) or saves (one never written) and unlocks. Returns the lock's or the
// save's error; a failed lock changes nothing. REQUIRES: the BLOB is not locked by this object.
u64 zn_retrieve_set_blob_flag(zn_blob* blob, log_object* log, u32 flag, bool value);

#endif
