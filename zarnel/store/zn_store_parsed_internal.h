// The parsed store's object and the common steps its operations share:
// the three cluster slots, the periodic check, the appending step, store
// by reference, add as new and the rollback. zn_store_parsed.cpp stores
// blocklets with data; zn_store_parsed_reference.cpp stores by hash, in a
// named cluster, probes, and adds references to a stored BLOB, all over
// these steps. Nothing outside this folder includes this header.
//
// Cluster slots. At most one cluster is checked out at a time, held in
// exactly one of the matched, open and probed slots by how it was reached
// (a reference, a new blocklet, a probe). A step that moves to another
// cluster checks the held one in first (zn_store_parsed_flush).
//
// Thread safety: as the store's (one thread at a time); the pool's pacing
// counter is the only state shared between stores, a relaxed atomic.
#ifndef ZARNEL_STORE_ZN_STORE_PARSED_INTERNAL_H
#define ZARNEL_STORE_ZN_STORE_PARSED_INTERNAL_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/store/zn_store_parsed.h"

struct array_t;
struct zn_blob_budget;
struct zn_blocklet_filter;
struct zn_cluster;
struct zn_cluster_view;
struct zn_cycle_lock;
struct zn_session_journal;
struct zn_zarnel;

// The options record, in the order the stores' callers give it.
struct zn_store_parsed_options {
  u8 check_data;          // compare data with the stored copy before referring to it
  u8 skip_compaction;     // handed to the blocklet deletion on cancel
  u8 skip_compression;    // store new blocklets uncompressed
  u8 skip_deduplication;  // search the current cluster only, add without index entry
  u8 skipped_filter;      // the stream was not filtered
  u8 budget_limited;      // searches limited by the pool's BLOB budget
  u8 unused[2];
};

// Candidate cluster numbers the matcher may collect for one blocklet.
inline constexpr u64 ZN_STORE_PARSED_CANDIDATES = 10240;

// Periodic checks run once per this many bytes stored across the pool.
inline constexpr u64 ZN_STORE_PARSED_PACING = 0x100000;

// Clusters, the BLOB budget and the counters live here: a store that spans
// a cluster slot and the BLOB is one object.
struct zn_store_parsed {
  u32 mag1;                            // ZN_STORE_PARSED_MAG1
  zn_transaction* transaction;         // holds the access-lock operation; not owned
  zn_zarnel* pool;                     // the transaction's pool; not owned
  zn_cluster_view* view;               // the transaction's cluster view; not owned
  zn_session_journal* journal;         // the transaction's session journal; not owned
  zn_blob_budget* budget;              // owned: from settings or unlimited
  array_t* candidates;                 // owned scratch for the matcher
  zn_store_parsed_options options;     // as created
  u32 reference_count;                 // references each blocklet and the BLOB receive
  u8 skip_compression;                 // the option, when the pool compresses at all
  u8 full_hashes;                      // BLOBStoresFullHash
  u32 matched_number;                  // cluster of the last reference (0: none)
  zn_cluster* matched;                 // held when checked out by reference
  u32 open_number;                     // cluster of the last new blocklet (0: none)
  zn_cluster* open;                    // held when checked out to add
  u32 probed_number;                   // cluster of the last probe (0: none)
  zn_cluster* probed;                  // held when checked out by a probe
  u32 lowest_cluster;                  // smallest non-zero cluster referred to (0: none)
  u32 highest_cluster;                 // largest one
  zn_blob* blob;                       // owned until finish or cancel hands it on
  u64 offset;                          // where the next blocklet lands
  u64 length;                          // highest offset reached
  u8 meta_data_seen;                   // a meta-data blocklet was stored
  u8 budget_limited;                   // a blocklet was stored without a full search
  u8 failed;                           // an operation failed
  u8 ended;                            // finish or cancel has run
  u8 compact_reuse;                    // StoreCompactClusters
  u32 left_unflushed;                  // open clusters left for lack of room since a flush
  u32 left_per_flush;                  // ClusterAllocateBatchCount_: those between flushes
  zn_operation_statistics statistics;  // input and unique bytes
  u64 hole_count;                      // BLOB blocklets appended with flag 16
  u64 pattern_count;                   // with flag 8
  u64 new_count;                       // with flag 2
  zn_blocklet_filter* filter;          // the pool's blocklet filter, if any; not owned
  u32 mag2;                            // ZN_STORE_PARSED_MAG2
};

// The cluster held, whichever slot holds it, or NULL.
zn_cluster* zn_store_parsed_current_cluster(const zn_store_parsed* store);
// The number of the current cluster (matched, else open, else probed slot).
u32 zn_store_parsed_current_number(const zn_store_parsed* store);
// Empties all three slots without checking in (the matcher released the
// cluster that was held).
void zn_store_parsed_clear_slots(zn_store_parsed* store);
// Checks cluster `number` out into the matched slot, checking a different
// held cluster in first; one already held moves to that slot.
u64 zn_store_parsed_check_out_matched(zn_store_parsed* store, log_object* log, u32 number);

// The periodic check with `bytes` stored: hard termination (10017, the
// BLOB saved cancelled, the store ended), then once per MiB across the
// pool soft termination (10017) and disk usage (10013).
u64 zn_store_parsed_periodic_check(zn_store_parsed* store, log_object* log, u64 bytes);

// Appends one element to the BLOB at the store's offset: code 7 when the
// range holds data; counts flags 16, 8 and 2; widens the cluster range;
// tells the blocklet filter.
u64 zn_store_parsed_append(zn_store_parsed* store, log_object* log,
                           const zn_parsed_blocklet* blocklet, u32 cluster, u32 pattern,
                           u64 data_length, u32 blob_flags);

// Stores `blocklet` as a pattern (cluster 0). Asserts "Can't store pattern
// blocklets when not storing complete hash." and "Not a pattern blocklet.".
u64 zn_store_parsed_store_pattern(zn_store_parsed* store, log_object* log,
                                  const zn_parsed_blocklet* blocklet);

// Stores `blocklet` by reference to blocklet `index` of the held `cluster`
// (which holds the same hash: "Passed incorrect cluster/record."): appends
// it, adds the store's reference count, copies the blocklet to another
// cluster at DuplicateThreshold, and leaves the cluster matched (or no
// cluster held after a copy).
u64 zn_store_parsed_store_reference(zn_store_parsed* store, log_object* log,
                                    const zn_parsed_blocklet* blocklet, zn_cluster* cluster,
                                    u32 index);

// Adds `blocklet` as new. `lock` (may be NULL) is the cycle lock of its
// hash, held when `index_entry` is wanted ("Cycle lock object must be
// locked."); it is released before returning. `after_lookup`: the lock
// still carries the index search for this hash, and the entry goes in
// where that search left off, unless the lock had to be let go while a
// cluster with room was found (then a plain add). `block` (may be NULL):
// the compressed block a plain blocklet came as, which the cluster takes
// as it is when it is the block the cluster would write
// (zn_cluster_writes_block); otherwise the cluster compresses as usual.
u64 zn_store_parsed_add_new(zn_store_parsed* store, log_object* log,
                            const zn_parsed_blocklet* blocklet, zn_cycle_lock* lock,
                            bool index_entry, bool budget_limited, bool quiet,
                            bool after_lookup = false, const zn::received_block* block = nullptr);

// After a successful storing step: offset and length advance by the
// unfiltered length, the budget counts it, meta-data is noted.
void zn_store_parsed_advance(zn_store_parsed* store, const zn_parsed_blocklet* blocklet);

// After a failed storing step: adds "Error storing BLOB.", rolls back when
// the code needs it, marks the store failed. Returns `error`.
u64 zn_store_parsed_fail(zn_store_parsed* store, log_object* log, u64 error);

// Cancels the store when it has not ended and `error`'s code needs it (6,
// 11, 16, 10013-10017), dropping the cancel's own error. REQUIRES: an
// error ("Rollback should only be called in error.").
void zn_store_parsed_rollback(zn_store_parsed* store, log_object* log, u64 error);

// The refusals of a failed or ended store (`match_text`: the wording of
// zn_store_parsed_match).
void zn_store_parsed_assert_usable(const zn_store_parsed* store, bool match_text);

#endif
