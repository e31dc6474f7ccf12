// The repair of one BLOB sub-tree (zn_blob_bplus_tree.h): it brings back a
// sub-tree whose corruption code is set by rebuilding its index from the
// data heap (halvex/disk/hx_strand_repair.h), after putting its directory
// and files right when they were missing. Every strand the heap scan finds
// is offered to the recovery callback, which parses its tagged header and
// keeps it under the BLOB tag with the header's current fixed part (104
// bytes) as its index entry.
//
// What comes back. A BLOB whose heap header reads back intact returns with
// its counts. They are the heap's only when the counts are trusted:
// StoreBlobReferenceCountsInHeap is 1 (else only the index held the BLOB
// count) and the state ZN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED is 1;
// otherwise its BLOB reference count becomes the tenure threshold
// (BLOBTenureThreshold_, so the BLOB is never deleted early) and the state
// ZN_STATES_BLOB_REFERENCE_COUNTS_INVALID is set. A BLOB with a zero BLOB
// or blocklet count was being deleted and is dropped ("... repair not
// recovering partially deleted BLOB %s at address %lu."); one whose header
// records blocklets but whose strand holds nothing past the header is
// dropped silently. A heap header that fails its digest is skipped: logged
// at Warning with its address, its bytes attached to a quarantine event
// when the pool has a quarantine store, and the scan goes on (one torn
// header must not keep the whole sub-tree out of service).
//
// Lifecycle: create -> start (zn_blob_bplus_tree_repair) -> batches until
// one answers true -> finish -> destroy. A start that found the directory
// complete again (code 333) starts no scan: its batches answer true at
// once and finish only reopens. Destroy is valid after create, after a
// failed start and after finish.
//
// Errors: block-store numbers (zarnel/base/zn_error.h). A failed start or
// finish leaves a corruption code set (the sub-tree stays unavailable) and
// may be retried with a new repair object.
//
// Thread safety: batches of one repair may run on several threads at once
// (the callback runs on them without the sub-tree's lock); every other call
// runs alone. Start and finish take the sub-tree's mutex exclusively.
#ifndef ZARNEL_BLOB_ZN_BLOB_REPAIR_H
#define ZARNEL_BLOB_ZN_BLOB_REPAIR_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct hx_quarantine;
struct log_object;
struct zn_blob_bplus_tree;
// The object shares its name with the call that starts it, so it is
// named with `struct` after that declaration.
struct zn_blob_bplus_tree_repair;

inline constexpr u32 ZN_BLOB_BPLUS_TREE_REPAIR_MAG1 = 0x5ece90e8;
inline constexpr u32 ZN_BLOB_BPLUS_TREE_REPAIR_MAG2 = 0x368eee1e;
// Width of the rebuilt index's user data: the current header's fixed part.
inline constexpr u32 ZN_BLOB_REPAIR_USER_DATA_WIDTH = 104;

// A repair of `tree` (not owned: it outlives the repair), touching no file.
// Reads BLOBTenureThreshold_ (0 asserts "Invalid BLOB tenure threshold."),
// whether counts are trusted (above) and the tag width. The strand-system
// repair is built at start, over the files start finds open.
struct zn_blob_bplus_tree_repair* zn_blob_bplus_tree_repair_create(zn_blob_bplus_tree* tree);
void zn_blob_bplus_tree_repair_check(const struct zn_blob_bplus_tree_repair* repair,
                                     hx_check_strength strength);

// Where the bytes of heap headers that cannot be read are kept, one event
// each ("BLOB sub-tree 0x%08X repair"); NULL (the default): only the
// Warning. The store outlives the repair. REQUIRES: not started.
void zn_blob_bplus_tree_repair_set_quarantine(struct zn_blob_bplus_tree_repair* repair,
                                              hx_quarantine* quarantine);

// Starts the repair by the sub-tree's corruption code: 211 and 311 rebuild
// the index of the open files; 331, 332, 333, 203 and 351 first detach the
// files (332, 333), run the directory-state recovery, create a missing
// data heap (which drops the old index: its addresses named the lost
// heap) and reopen; 333 whose files are all present again re-attaches them
// and returns 0 without a scan. Any other code: 10000 "BLOB sub-tree
// 0x%08X repair failed. Error code %u is not repairable.". A failure
// updates the corruption code and is logged "BLOB sub-tree 0x%08X repair
// failed.". REQUIRES: created, not started.
u64 zn_blob_bplus_tree_repair(struct zn_blob_bplus_tree_repair* repair, log_object* log);

// One batch of BLOBTreeRepairBatchBlocks heap blocks (above 0xFFFFFFFF
// asserts "Too many batch blocks for repair."). True when no work is left
// (at once when no scan was started); *wait: other threads hold the work,
// call again later. May run on several threads at once.
bool zn_blob_bplus_tree_repair_batch(struct zn_blob_bplus_tree_repair* repair, log_object* log,
                                     bool* wait);

// Heap bytes scanned and left (0 and 0 without a scan).
void zn_blob_bplus_tree_repair_get_progress(struct zn_blob_bplus_tree_repair* repair, u64* done,
                                            u64* remaining);

// Installs the rebuilt index, upgrades it when narrower than 104 bytes,
// flushes with sync; on success both verified flags are set, the
// corruption code and the reported flag cleared ("BLOB sub-tree 0x%08X
// repair succeeded."). On failure the code stays set: 10017 (cancelled)
// logs "BLOB sub-tree 0x%08X repair cancelled.", others "... repair
// failed." or "Failed to open repaired BLOB sub-tree 0x%08X.".
// REQUIRES: started, no batch running.
u64 zn_blob_bplus_tree_repair_finish(struct zn_blob_bplus_tree_repair* repair, log_object* log);

// Frees the repair (complemented guard words first). REQUIRES: not
// started, or finished.
void zn_blob_bplus_tree_repair_destroy(struct zn_blob_bplus_tree_repair* repair);

#endif
