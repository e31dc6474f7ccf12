// The blocklet filter: an in-memory, Bloom-style summary, kept per cluster,
// of which blocklets the BLOBs of a pool still reference. A pool without
// reference counts (ReferenceCounting_ 0) owns one: its liberation fills it
// from every BLOB and from the BLOBs being stored meanwhile, then rewrites
// each cluster's reference counts from it. A blocklet the filter may
// contain keeps (or regains) a reference; one it certainly does not
// contain loses it. A false positive only keeps a blocklet one pass
// longer; a blocklet a BLOB added here is never answered absent.
//
// Layout. A rebuild (zn_blocklet_filter_add_clusters) names the clusters
// the filter covers. The i-th cluster of the list shares map entry
// i mod e, e = min(n, 128), with the others of its residue; each entry is a
// bitmap of 7 x ceil(n x bits per cluster / e) bits under its own mutex
// ("blocklet filter map entry %lu"). A blocklet of cluster c sets, in c's
// entry of m bits: the cluster bit, cityhash64 of c's 4 bytes
// (little-endian) mod m, and four hash bits, the little-endian u64 words at
// hash bytes 0, 2, 5 and 8, each mod m. Hashes passed in must be at least
// 16 bytes wide ("Hash width is too small.").
//
// Clusters the last rebuild did not name are unknown: additions for them
// are dropped and may_contain answers true for them, so the filter never
// releases what it was not built for.
//
// Partial BLOBs. A store that runs while the filter is in use lists its
// BLOB here from creation to destruction; every rebuild adds the blocklets
// of the listed BLOBs after it, and the store adds each blocklet it writes
// (zn_blocklet_filter_add_blocklet), so nothing stored during a pass is
// released by it.
//
// Errors: misuse asserts (texts below); only adding a BLOB returns an error
// stack. Ownership: the filter never owns the BLOBs or
// clusters passed in; a listed BLOB must be taken out before it is
// destroyed.
//
// Thread safety: everything may run from any thread at once. The shared
// lock "Blocklet Filter" is exclusive only while a rebuild replaces the
// layout; additions, queries and cluster updates hold it shared and change
// or read one entry's bitmap under that entry's mutex, taking entry
// mutexes one at a time. The partial BLOB list has its own mutex ("Blocklet
// filter partial BLOB list"), which a rebuild holds, after giving up the
// exclusive lock, while it adds the listed BLOBs. Lock order: partial BLOB
// mutex, BLOB mutex, "Blocklet Filter", one entry mutex.
#ifndef ZARNEL_STORE_ZN_BLOCKLET_FILTER_H
#define ZARNEL_STORE_ZN_BLOCKLET_FILTER_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct log_object;
struct zn_blob;
struct zn_blocklet_filter;
struct zn_cluster;
struct zn_statistics;

inline constexpr u32 ZN_BLOCKLET_FILTER_MAG1 = 0x2192dd88;
inline constexpr u32 ZN_BLOCKLET_FILTER_MAG2 = 0xf1769ae3;
// Map entries a filter has at most.
inline constexpr u64 ZN_BLOCKLET_FILTER_ENTRIES = 128;
// The narrowest hash the filter's bits can be taken from.
inline constexpr u64 ZN_BLOCKLET_FILTER_MIN_HASH_WIDTH = 16;

// A filter sized for `expected_clusters` (the number a rebuild without a
// list covers; raised by any longer list) and `bits_per_cluster`, covering
// no cluster until the first rebuild. Asserts "Shared mutex initialise."
// when the system refuses the shared lock. Freed by
// zn_blocklet_filter_destroy.
zn_blocklet_filter* zn_blocklet_filter_create(u64 expected_clusters, u64 bits_per_cluster);
// REQUIRES: no thread uses the filter. Frees it (BLOBs still listed are
// forgotten, never touched) and spoils the guard words; NULL does nothing.
void zn_blocklet_filter_destroy(zn_blocklet_filter* f);
// Asserts "blocklet_filter is NULL.", "Blocklet filter MAG1.", "Blocklet
// filter MAG2.".
void zn_blocklet_filter_check(const zn_blocklet_filter* f);

// Rebuilds the filter for the clusters of `clusters` (u32 elements), or,
// with NULL, for the clusters 0 to expected clusters - 1 (a table made for
// fewer asserts "Filter too small."): every bit is cleared, the layout
// above is made, then the listed partial BLOBs are added; the first error
// reading one ends the walk and is returned (the layout stays). A cluster
// named twice is covered once. An empty list leaves the filter covering no
// cluster.
u64 zn_blocklet_filter_add_clusters(zn_blocklet_filter* f, array_t* clusters, log_object* log);
// Adds every blocklet of `blob` (its list read in position order; a read
// error is returned and what was added stays). Pattern blocklets lie in no
// cluster and add nothing. A BLOB whose hashes are narrower than 16 bytes
// (stored with partial hashes) adds nothing and answers code 7 "Hash width
// is too small.".
u64 zn_blocklet_filter_add_blob(zn_blocklet_filter* f, zn_blob* blob, log_object* log);
// Adds the blocklet of `hash` (`width` bytes) to `cluster`, when covered.
void zn_blocklet_filter_add_blocklet(zn_blocklet_filter* f, const u8* hash, u64 width, u32 cluster);
// False only when `cluster` is covered and the blocklet was certainly never
// added to it since the last rebuild.
bool zn_blocklet_filter_may_contain(zn_blocklet_filter* f, const u8* hash, u64 width, u32 cluster);
// Rewrites the reference counts of `cluster` (the caller holds it) from the
// filter through zn_cluster_set_reference_count with `log` and
// `statistics`: a covered cluster whose cluster bit is clear loses every
// reference; otherwise each blocklet the filter may contain and that holds
// none gets 1, each it does not contain loses its references, and the rest
// keep theirs. An uncovered cluster is left alone. The signature is the
// cluster cache's filter_apply (zn_cluster_cache_calls.h).
void zn_blocklet_filter_update_cluster(zn_blocklet_filter* f, zn_cluster* cluster, log_object* log,
                                       zn_statistics* statistics);

// Lists `blob` (a BLOB being stored) at the end of the partial BLOB list.
// REQUIRES: not listed ("BLOB is already in the partial list.").
void zn_blocklet_filter_add_partial_blob(zn_blocklet_filter* f, zn_blob* blob);
// Takes `blob` out of the list. REQUIRES: listed ("BLOB is not in the
// partial list.").
void zn_blocklet_filter_remove_partial_blob(zn_blocklet_filter* f, zn_blob* blob);

// What the filter covers now (tests and diagnostics): clusters, map entries
// in use, bits of each entry's bitmap (0 with none), expected clusters,
// listed BLOBs.
u64 zn_blocklet_filter_get_cluster_count(zn_blocklet_filter* f);
u64 zn_blocklet_filter_get_entry_count(zn_blocklet_filter* f);
u64 zn_blocklet_filter_get_entry_bits(zn_blocklet_filter* f);
u64 zn_blocklet_filter_get_expected_clusters(zn_blocklet_filter* f);
u64 zn_blocklet_filter_get_partial_blob_count(zn_blocklet_filter* f);

#endif
