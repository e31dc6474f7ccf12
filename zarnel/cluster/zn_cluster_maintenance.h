// Cluster maintenance: the operations that change a cluster as a whole.
//
//   compaction     drops unreferenced blocklets and closes the gaps in the
//                  body; their identities stay as compacted entries
//   truncation     cuts an unreferenced tail from a cluster whose body is
//                  not in memory (a complete one is compacted instead)
//   repair         puts good data into a blocklet that is missing or corrupt
//   completion     attaches a body read from storage, checking its size and,
//                  when allowed, rebuilding the header from it
//   verification   checks every element of a body against the header and,
//                  when damage is found, rebuilds the header from what the
//                  body really holds
//
// Rebuilding a header. The body is parsed element by element from offset 0
// (the padding at its end excluded); where parsing fails it resynchronises
// at the next compressed marker, then, in what stays unparsed, at each
// meta-data record's magic (its element starts 4 bytes before), at the
// offsets the old header gives, and last by searching backwards for plain
// elements. Every element found is checked as a header record's entry is
// (length within the maximum, a plain element exactly L + 4 bytes, a
// compressed one expanding to its plain element and no larger than it), so
// that a rebuilt header always passes the record validation. Blocklets the
// old header knew keep their reference counts and flags; new ones get the
// tenure count and flag 0x8000; referenced blocklets whose data was not
// found become placeholders. When a check against the header found the
// damage, an element sitting exactly where that header put a lost
// blocklet of its length and kind is that blocklet's data, damaged: it is
// dropped (no BLOB names it) and its room goes to the placeholder's
// repair. A forced rebuild (a completion's, whose body need not be the
// header's) keeps every element. Damage is an error of code 6 ("No data for
// blocklet" and the others named below), and the cluster is marked verified
// all the same: what was lost is now a placeholder flagged 0x2.
//
// Failures: damaged stored data is code 6 and repaired where possible;
// other codes (out of memory) leave the cluster as it was (incomplete for a
// failed completion). A repair that cannot be done is a Warning and a 0,
// never an error. Broken invariants are assertions.
//
// Thread safety: none; the caller holds the cluster.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_MAINTENANCE_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_MAINTENANCE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_cluster;
struct zn_cluster_body;
struct zn_cluster_context;
struct zn_statistics;

// Filled by a header rebuild; owned by the caller.
struct zn_cluster_reconstruction {
  u32 found;      // blocklets found in the body
  u32 not_found;  // blocklets of the old header not found in the body
  u32 added;      // blocklets found in the body but not in the old header
};

// REQUIRES: complete ("Cannot compact an incomplete cluster."). Marks type
// 22 when the cluster was stored before, else 6. *reclaimed (may be NULL)
// gets the bytes freed. Fails only when the body cannot be copied (code
// 10008, "8FFB2F01"), leaving the cluster as it was.
u64 zn_cluster_compact(zn_cluster* cluster, zn_statistics* statistics, u64* reclaimed,
                       log_object* log);
// True when the body is not modified, there are blocklets, and the
// unreferenced ones form a non-empty tail.
bool zn_cluster_can_truncate(const zn_cluster* cluster);
// REQUIRES: truncatable ("Cannot truncate."). Keeps the offsets of the kept
// blocklets; cutting the stored body is the writer's work.
u64 zn_cluster_truncate(zn_cluster* cluster, zn_statistics* statistics, u64* reclaimed,
                        log_object* log);

// Repairs blocklet *index from `length` bytes of good data (its index may
// move: a placeholder goes to the end). 1 when repaired, 0 when not (the
// reason logged as a Warning). REQUIRES: complete, length equal to the
// blocklet's ("Length is different!").
u32 zn_cluster_repair_blocklet(zn_cluster* cluster, log_object* log, u32* index, const void* data,
                               u32 length);
// As above for data that arrives as a compressed block of the plain element.
u32 zn_cluster_repair_compressed_blocklet(zn_cluster* cluster, log_object* log, u32* index,
                                          const void* block, u32 block_size, u32 length);
// Finds the blocklet by its exact hash and repairs it when flagged 0x2.
// Absent: *repaired false, *index -1. Present and sound: *repaired true.
void zn_cluster_repair_blocklet_by_hash(zn_cluster* cluster, log_object* log, i64* index,
                                        const u8* hash, const void* data, u32 length,
                                        bool* repaired);

// Attaches `body` to an incomplete cluster ("Cluster is already
// complete."). A body whose size is the body length or its round-up to the
// transfer size is taken as it is. Otherwise, without repair: code 6 "Body
// size does not match header body size"; with repair the header is rebuilt
// from the body and the cluster marked type 22 and verified. On success the
// cluster owns the body; on failure the cluster is incomplete again and the
// body stays the caller's. `counters` may be NULL.
u64 zn_cluster_complete(zn_cluster* cluster, log_object* log, zn_statistics* statistics,
                        zn_cluster_body* body, bool repair, zn_cluster_reconstruction* counters);
u64 zn_cluster_attach_body(zn_cluster* cluster, log_object* log, zn_cluster_body* body,
                           bool repair);
// Rebuilds the header of cluster `number` from `body` alone (the cluster's
// own header and body are dropped). The cluster owns the body afterwards,
// even on failure (which destroys it).
u64 zn_cluster_reconstruct_header(log_object* log, u32 number, zn_cluster_body* body,
                                  zn_cluster* cluster, zn_statistics* statistics);
// Checks a complete cluster's body (deep: compressed elements expanded and
// hashed, else checked by their block CRC) and rebuilds the header on
// damage. `context` may be NULL.
u64 zn_cluster_verify(zn_cluster* cluster, log_object* log, zn_cluster_context* context, bool deep);
// The check behind the three above. force: skip the check, rebuild at once
// (over the body buffer as it is: a completion hands over a stored body;
// an unforced check that finds damage pads the body first, since a body
// filled in memory runs past its length with bytes never written).
// REQUIRES: a context (its analysis-pool flag takes every body as sound).
// `counters` may be NULL.
u64 zn_cluster_verify_body(zn_cluster* cluster, log_object* log, zn_statistics* statistics,
                           zn_cluster_context* context, zn_cluster_reconstruction* counters,
                           bool deep, bool force);

#endif
