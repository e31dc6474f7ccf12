// The blocklet quarantine: forensics of one operation on one BLOB that met
// blocklets whose reference counts are too low (a retrieve of a blocklet
// with count 0, a deletion that would go below zero).
//
//   zn_blocklet_quarantine* q = nullptr;
//   es = zn_blocklet_quarantine_create(transaction, blob, log, &q);
//   ... for each low blocklet met:
//   zn_blocklet_quarantine_record(q, log, cluster, blocklet, reason, detail);
//   zn_blocklet_quarantine_report_low_references(q);   // q is gone
//
// Nothing reaches the disk until the first low blocklet. That one opens an
// event in the pool's quarantine store (halvex/disk/hx_quarantine.h) and
// attaches, in this order: "serialized settings", "serialized states",
// "serialized statistics", "BLOB dump" (the BLOB's dump through a local
// dump context), the BLOB's working copy. Each cluster met for the first
// time adds its header-log entry. The report attaches "Summary", one
// paragraph per cluster naming each low blocklet with its hash and detail,
// closes the event and adds the bytes it used to the statistics
// ZN_STAT_QUARANTINE_DISK and ZN_STAT_DISK.
//
// Forensics never fail the operation: nothing here returns an error to the
// reader or deleter. A failure while opening the event or making its first
// attachments is logged at Warning ("Error collecting initial corruption
// forensics.") and the quarantine turns failed: it records nothing more. A
// later header-log attach or the summary failing is logged ("Error
// collecting subsequent corruption forensics.", "Error collecting final
// corruption forensics.") and the work goes on.
//
// The hashes in the summary are read when a blocklet is recorded, from the
// cluster its caller holds: the report checks nothing out, so a caller may
// report while it still holds a cluster (a stitched store's source read
// ends while the store holds its current cluster).
//
// Requires: the transaction holds an operation from create to report
// ("Must supply started transaction object.", "Transaction object must
// remain open for lifetime of blocklet quarantine object."); its pool has
// settings, states, statistics and a quarantine store; the BLOB outlives
// the quarantine. The quarantine borrows the transaction, the BLOB and the
// log given to create.
//
// Thread safety: record and has_event may be called from several threads
// of one operation at once (the mutex "blocklet-quarantine", level 15,
// taken while no cluster is held by the quarantine itself; the header-log
// attach runs under it). Create and report are the operation's own.
#ifndef ZARNEL_STORE_ZN_BLOCKLET_QUARANTINE_H
#define ZARNEL_STORE_ZN_BLOCKLET_QUARANTINE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct rope;
struct zn_blob;
struct zn_blocklet_quarantine;
struct zn_cluster;
struct zn_transaction;

// The second guard word; the first is the kind's
// (ZN_KIND_BLOCKLET_QUARANTINE).
inline constexpr u32 ZN_BLOCKLET_QUARANTINE_MAG2 = 0x89c22eff;
inline constexpr u32 ZN_BLOCKLET_QUARANTINE_LOCK_LEVEL = 15;

// The reason the callers give, and their details.
inline constexpr const char* ZN_QUARANTINE_REASON_LOW =
    "Blocklet reference counts were found to be low";
inline constexpr const char* ZN_QUARANTINE_DETAIL_ZERO_RETRIEVE =
    "attempt to retrieve a blocklet with zero reference count.";

// A quarantine with no event for `blob` in `transaction`. The only failure
// is the mutex's creation (*out NULL then).
u64 zn_blocklet_quarantine_create(zn_transaction* transaction, zn_blob* blob, log_object* log,
                                  zn_blocklet_quarantine** out);
// Records blocklet `blocklet` of `cluster` as low, with the caller's
// reason and detail. REQUIRES: the caller holds `cluster` checked out; the
// blocklet's hash is taken from its table now, so the report never needs
// the cluster again (a caller may still hold it then, and its table may
// have changed). Takes `detail` (NULL allowed): kept with the record, or
// freed when a failed quarantine records nothing.
void zn_blocklet_quarantine_record(zn_blocklet_quarantine* quarantine, log_object* log,
                                   zn_cluster* cluster, u32 blocklet, const char* reason,
                                   rope* detail);
// True once an event was opened, or the attempt failed.
bool zn_blocklet_quarantine_has_event(zn_blocklet_quarantine* quarantine);
// Writes the summary, closes the event, counts its bytes and frees the
// quarantine (see the top). Without an event it only frees.
void zn_blocklet_quarantine_report_low_references(zn_blocklet_quarantine* quarantine);
void zn_blocklet_quarantine_check(const zn_blocklet_quarantine* quarantine);

#endif
