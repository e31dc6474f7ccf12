// The blocklet matcher's checks of one candidate blocklet: whether
// blocklet i of a cluster is the blocklet sought, by hash, by length and,
// for a parsed blocklet, by its data, and what a match attempt learns on
// the way (collisions, damaged headers, placeholders it can fill).
//
// Collisions are not errors. Two blocklets with one full hash but
// different lengths or data are logged at Warning, counted in
// ZN_STAT_BLOCKLET_HASH_COLLISION_COUNT, reported through *collision and
// never match; the parsed check also marks the stored blocklet with flag
// 0x1 so that every later match of that hash compares data. A candidate
// whose first 8 hash bytes agree but whose full hash does not is a damaged
// header or key map: ZN_STAT_CLUSTER_HEADER_FAULT_COUNT, no match.
//
// Repair. A parsed blocklet whose stored copy is a placeholder (0x2), or
// whose stored data reads back damaged (code 6), fills it from the parsed
// data when the body has room, compacting the cluster through the view
// when only compaction makes room. A repair that cannot be done is a
// Warning or Information line and a no-match, never an error.
//
// Thread safety: none of their own; the caller holds the cluster (checked
// out through the view) for the whole call.
#ifndef ZARNEL_VIEW_ZN_BLOCKLET_MATCHER_CHECK_H
#define ZARNEL_VIEW_ZN_BLOCKLET_MATCHER_CHECK_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_cluster;
struct zn_cluster_view;
struct zn_parsed_blocklet;
struct zn_statistics;

// Which copies of a blocklet count as a match (the duplicate flag 0x10).
enum : u32 {
  ZN_MATCH_COPY_PLAIN = 0,      // only blocklets without 0x10
  ZN_MATCH_COPY_ANY = 1,        // any blocklet
  ZN_MATCH_COPY_DUPLICATE = 2,  // only blocklets with 0x10
};

// The blocklet flag the matcher sets on a stored blocklet that shares its
// hash with different data.
inline constexpr u32 ZN_MATCH_COLLISION_FLAG = 0x1;
// The blocklet index check_parsed leaves when the blocklet it was given is
// no longer in the cluster (a re-read header or a compaction dropped it):
// the index entry that led there is stale.
inline constexpr u32 ZN_MATCH_BLOCKLET_GONE = 0xFFFFFFFF;

// Whether blocklet `index` of `cluster` is the blocklet with `hash` (the
// first `hash_width` bytes compared). `length` 0 compares no length; a
// length that differs from the stored one with an equal hash is a
// collision (Warning "Blocklet hash collision detected by blocklet length
// check.", counted, *collision set, no match). With an equal hash
// *collision is the stored blocklet's collision mark 0x1; a placeholder
// matches only with `accept_placeholder`; then `copy_mode` decides (an
// unknown mode asserts "Unknown match blocklet copy flag."). A different
// hash clears *collision. REQUIRES: index < the cluster's blocklet count;
// `collision` not NULL.
bool zn_blocklet_matcher_check_candidate(log_object* log, zn_statistics* statistics,
                                         const zn_cluster* cluster, u32 index, const u8* hash,
                                         u64 length, u64 hash_width, u32 copy_mode,
                                         bool accept_placeholder, bool* collision);

// Whether blocklet *index of `cluster` is `blocklet`, repairing a stored
// placeholder from it on the way and, with `check_data` or for a blocklet
// marked 0x1, comparing the stored data with the parsed data. The cluster
// body is read through the view when a repair or a comparison needs it, so
// *index may change: it is found again by hash, and one that is no longer
// there is ZN_MATCH_BLOCKLET_GONE (no match). A collision found here sets
// flag 0x1 on the stored blocklet; a blocklet already marked is compared
// by data and reports *collision either way. Stored data that reads back
// damaged (code 6) is repaired from the parsed data: repaired, it matches;
// not repaired, it neither matches nor counts as a collision.
// Placeholders and duplicates (0x10) never match. Errors are the view's
// and the read's (the outputs are still valid: no match). REQUIRES: index < the
// cluster's blocklet count; a blocklet with data ("Parsed blocklet
// contains no blocklet data."); no compressed blocklet with `check_data`
// ("Checking compressed blocklet data is not currently supported.":
// decompress it first or clear the flag).
u64 zn_blocklet_matcher_check_parsed(zn_cluster_view* view, log_object* log,
                                     zn_statistics* statistics, zn_cluster* cluster, u32* index,
                                     const zn_parsed_blocklet* blocklet, bool check_data,
                                     bool* found, bool* collision);

#endif
