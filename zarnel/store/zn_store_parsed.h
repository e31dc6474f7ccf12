// The parsed store: writes one new BLOB into a local pool from parsed
// blocklets (zarnel/parse/zn_parsed_blocklet.h), blocklets the BLOB parser
// or a peer has already cut and hashed. For each blocklet it decides
// whether the pool holds it already (the BLOB then refers to the stored
// copy, whose reference count grows by the store's count) or whether it is
// new (added to a cluster with room and entered in the blocklet index), and
// appends it to the BLOB's blocklet list. Finish enters the BLOB in the
// BLOB tree and the session journal under the tag the caller computed.
//
//   zn_store_parsed* s = nullptr;
//   u64 es = zn_store_parsed_create(transaction, &options, log, &s);
//   ... per blocklet:  es = zn_store_parsed_data(s, log, &blocklet);
//   es = zn_store_parsed_finish(s, log, tag);   // or zn_store_parsed_cancel
//   zn_store_parsed_destroy(s);
//
// Offsets. The store places each blocklet at its offset and moves it on by
// the blocklet's unfiltered length (0 for meta-data); set_offset moves it
// for non-linear stores. A range that holds data already is code 7 "Store
// does not support overwriting data.": the store fails, not cancelled.
//
// Errors. Every storing operation runs the periodic check first (once per
// MiB of data stored across the pool: termination, 10017; disk usage,
// 10013). An error of a storing operation gains "Error storing BLOB." and
// marks the store failed; one of code 6, 11, 16 or 10013-10017 also rolls
// it back (cancels it, deleting every reference it added). A failed or
// ended store refuses further use by assertion ("Attempt to continue on
// error.", "The file has already been stored/cancelled."); only destroy
// follows. Misuse asserts with the text given at each function.
//
// Ownership: create returns a store the caller destroys; the transaction
// outlives it and holds the store's access-lock operation from create to
// destroy. A parsed blocklet is the caller's: the store copies what it
// keeps. What get_blob returns belongs to the store until finish or
// cancel.
//
// Thread safety: one thread at a time uses a store. Stores of one pool run
// at once on their own transactions; each holds at most one cluster and
// never waits for a cycle lock while holding one, so they cannot deadlock.
#ifndef ZARNEL_STORE_ZN_STORE_PARSED_H
#define ZARNEL_STORE_ZN_STORE_PARSED_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_blob;
struct zn_blob_blocklet;
struct zn_blob_store_counts;
struct zn_operation_statistics;
struct zn_parsed_blocklet;
struct zn_store_parsed;
struct zn_transaction;

namespace zn {
struct parsed_store_options;
struct received_block;
}  // namespace zn

inline constexpr u32 ZN_STORE_PARSED_MAG1 = 0xd47e0012;
inline constexpr u32 ZN_STORE_PARSED_MAG2 = 0xe47304c0;

// Parsed-blocklet flags only a store reads (the parser's are in
// zn_parsed_blocklet.h): the hash is stored with other data (collided), and
// a zero blocklet that fills a hole of a non-linear stream.
inline constexpr u32 ZN_BLOCKLET_COLLIDED = 0x01;
inline constexpr u32 ZN_BLOCKLET_HOLE_FILLER = 0x40;

// ------------------------------------------------------------ lifecycle

// Starts the transaction's operation, checks disk usage (10013), has the
// BLOB tree make a new partial BLOB (17 "BLOB tree out of service."),
// sets both BLOB reference counts to the options' count and links the BLOB
// into the pool's blocklet filter. *out must be NULL on entry; it gets the
// store, or stays NULL with the operation finished again on error.
u64 zn_store_parsed_create(zn_transaction* transaction, const zn::parsed_store_options* options,
                           log_object* log, zn_store_parsed** out);

// Guard words and the one-cluster rule.
void zn_store_parsed_check(const zn_store_parsed* store);

// Checks a held cluster in (errors dropped), frees a BLOB never finished,
// and finishes the transaction's operation. NULL does nothing. A store
// neither finished, cancelled nor failed asserts "Finish or cancel not
// called.".
void zn_store_parsed_destroy(zn_store_parsed* store);

// ------------------------------------------------------------ storing

// Stores one blocklet that carries data: a pattern blocklet (full hashes,
// no check data) as a pattern, every other one matched (current cluster,
// index, cluster cache, budgeted index) and stored by reference or added
// as new. `block` (may be NULL; engine/zn_engine_parsed.h's
// zn::received_block) is the compressed block a plain blocklet came as,
// decoded by the caller to exactly its bytes: a blocklet added as new goes
// into its cluster as that block when it is the block the cluster would
// write (zn_cluster_writes_block), else compressed by the cluster as
// without it. The store keeps nothing of it past the call.
u64 zn_store_parsed_data(zn_store_parsed* store, log_object* log,
                         const zn_parsed_blocklet* blocklet,
                         const zn::received_block* block = nullptr);
// zn_store_parsed_data for each of `count` blocklets, stopping at the
// first error ("Empty blocklet array passed in." for count 0).
u64 zn_store_parsed_data_array(zn_store_parsed* store, log_object* log,
                               const zn_parsed_blocklet* blocklets, u64 count);

// Restricted searches: `store_as_new` adds the blocklet as new under its
// cycle lock without any search (budget limited); otherwise only the
// current cluster and the index are searched.
// `block` as for zn_store_parsed_data.
u64 zn_store_parsed_data_limited(zn_store_parsed* store, log_object* log,
                                 const zn_parsed_blocklet* blocklet, bool store_as_new,
                                 const zn::received_block* block = nullptr);
u64 zn_store_parsed_data_limited_array(zn_store_parsed* store, log_object* log,
                                       const zn_parsed_blocklet* blocklets, u64 count);

// Stores a blocklet sent without data by reference when the pool has it
// (*matched true), else stores nothing (*matched false: the caller must
// send the data). `cluster_hint` (0: none) names a cluster to look in.
// REQUIRES: no check data ("I can't check data without the data!"), a
// blocklet neither collided ("Cannot hash-match collided blocklets.") nor
// with data ("Call zn_store_parsed_data() instead.").
u64 zn_store_parsed_hashes(zn_store_parsed* store, log_object* log,
                           const zn_parsed_blocklet* blocklet, u32 cluster_hint, bool* matched);

// Stores a blocklet a peer says cluster `cluster` holds. One absent or
// flagged missing there is code 6 ("Cluster %u does not contain blocklet:
// '%s'.", "BLOB or blocklet data is missing or corrupt."), returned alone:
// no rollback, the store stays usable. With `tolerate_missing` it is
// stored all the same and the BLOB flagged possibly corrupt. *flagged when
// the cluster's copy is flagged missing.
u64 zn_store_parsed_in_cluster(zn_store_parsed* store, log_object* log,
                               const zn_parsed_blocklet* blocklet, u32 cluster,
                               bool tolerate_missing, bool* flagged);

// Whether the blocklet could be stored by reference, storing nothing:
// *found, and *cluster the cluster that holds it (0 for a pattern). Errors
// mark the store failed, without rollback.
u64 zn_store_parsed_match(zn_store_parsed* store, log_object* log,
                          const zn_parsed_blocklet* blocklet, bool* found, u32* cluster);

// Adds `count` references to the stored BLOB `tag` (no new store): 7 for a
// pool with sequence tags, 5 when the BLOB is not in the pool (or is
// cancelled or partial), 6 when it is possibly corrupt and `skip_verify`
// is not set, or a blocklet of a corrupt cluster is missing. `log_flag`
// allows the operation log line; `header_flag` is passed to the header
// write. *statistics (initialised by the caller) gains length × count
// input bytes. The BLOB is found under a Write lock so that concurrent
// increments of one tag add up.
u64 zn_store_parsed_increment_reference_count(zn_transaction* transaction, log_object* log,
                                              const u8* tag, u32 count, bool skip_verify,
                                              bool log_flag, bool header_flag,
                                              zn_operation_statistics* statistics);

// ------------------------------------------------------------ blocklets from a peer

// The ways a blocklet reaches the store (zn_store_parsed_refuse).
enum : u32 {
  ZN_STORE_PARSED_BY_DATA = 1,     // zn_store_parsed_data and the limited forms
  ZN_STORE_PARSED_BY_HASH = 2,     // zn_store_parsed_hashes
  ZN_STORE_PARSED_IN_CLUSTER = 3,  // zn_store_parsed_in_cluster
};

// The storing operations assert on a blocklet that breaks their rules, so
// a caller that hands on a peer's blocklets asks first: 0 when the store
// takes the blocklet `way`, else code 8 with the rule's text (nothing is
// stored and the store is unchanged): a hash of another width than the
// pool's ("Hash width conflict."); compressed and incompressible at once;
// longer than MaximumBlockletLength; for the data ways, a blocklet that
// is no stored pattern and carries no data ("Blocklet carries no
// data."); by hash, a store that checks data ("I can't check data
// without the data!"), a collided blocklet or one with data; a pattern
// where the store cannot keep one ("Can't store pattern blocklets when
// not storing complete hash.").
u64 zn_store_parsed_refuse(const zn_store_parsed* store, const zn_parsed_blocklet* blocklet,
                           u32 way);
// Code 8 "Cannot store a BLOB with holes." when finish would assert on
// the BLOB's holes, else 0.
u64 zn_store_parsed_refuse_finish(zn_store_parsed* store);

// ------------------------------------------------------------ position and BLOB

// Where the next blocklet lands.
void zn_store_parsed_set_offset(zn_store_parsed* store, u64 offset);
u64 zn_store_parsed_get_offset(zn_store_parsed* store);
// The highest offset reached.
u64 zn_store_parsed_get_length(zn_store_parsed* store);
u64 zn_store_parsed_get_blocklet_count(zn_store_parsed* store);
// The BLOB being stored; the store's until finish or cancel.
zn_blob* zn_store_parsed_get_blob(zn_store_parsed* store);
u32 zn_store_parsed_get_blob_flags(zn_store_parsed* store);
void zn_store_parsed_set_blob_flag(zn_store_parsed* store, log_object* log, u32 flag, bool on);

// True when the BLOB has a hole at or after `from`: *start and *length.
bool zn_store_parsed_find_hole(zn_store_parsed* store, u64 from, u64* start, u64* length);

// The k-th blocklet (k from 1) that starts at `offset`: *found false when
// none does; *more when another starts there after it. A blocklet found at
// another offset asserts "Blocklet does not start at given offset.".
u64 zn_store_parsed_read_blocklet(zn_store_parsed* store, log_object* log, u64 offset, u64 k,
                                  bool* found, bool* more, zn_blob_blocklet* blocklet);

// Checks the held cluster back in.
u64 zn_store_parsed_flush(zn_store_parsed* store, log_object* log);

// ------------------------------------------------------------ ending

// Ends the BLOB under `tag` (the pool's tag width): checks the held cluster
// in and flushes the view, sets the BLOB's flags, tag and cluster range,
// journals it open, inserts it into the BLOB tree and journals it closed.
// REQUIRES: no holes ("Cannot store a BLOB with holes."). An error gains
// "Error storing BLOB %s." (the tag in hex); the store is ended either way.
u64 zn_store_parsed_finish(zn_store_parsed* store, log_object* log, const u8* tag);

// Deletes every reference the store added and the BLOB, and ends the store.
// A disk-full flush (10014) is dropped and the deletion runs in its
// disk-full mode; another flush error ends the store and is returned.
u64 zn_store_parsed_cancel(zn_store_parsed* store, log_object* log);

// Failed or ended.
bool zn_store_parsed_has_ended(const zn_store_parsed* store);

// A copy of the operation statistics (input bytes, unique bytes before and
// after compression); a zeroed record while the pool's online reference
// verification is rebuilding references.
void zn_store_parsed_get_statistics(const zn_store_parsed* store, zn_operation_statistics* out);
// B, N, MD, P, H, U (clusters the budget charged), NL and C of the BLOB.
void zn_store_parsed_get_counts(zn_store_parsed* store, zn_blob_store_counts* out);

#endif
