// One stored BLOB instance in its sub-tree (zn_blob_bplus_tree.h): the
// layout of a BLOB in its strand and the operations on it through a `BLOB
// store`, the open record of the instance.
//
// Layout. One strand per instance, keyed by the BLOB tag (several
// instances of one tag are told apart by the strand's serial, copied into
// the header object). The index entry's user data is the header's fixed
// part (104 bytes, version 3). The strand's data is, as one byte
// sequence, the tagged header (fixed part, tag, MD5) as its first
// segment, then the blocklet-list records of zn_blob_record.h back to
// back, one segment each. The record holding blocklet n starts at: tagged
// header length + 20 x (records before it) + element size x (blocklets
// before it); the element size follows from the header's flags "Full
// hash" (16: the pool's hash width, else 8) and "Support non-linear"
// (128: elements carry their lengths).
//
// Errors. Every call returns an error stack with block-store numbers.
// Faults of a record (misaligned, too small, wrong length or digest) are
// error 6 and leave the sub-tree available; errors of the strand system
// are classified by the sub-tree (damage makes it corrupt: 17 from then
// on, the corruption handler called once; a stale strand is 17 without a
// code). A sub-tree that is corrupt or whose files are closed answers 17
// before anything is done. Misuse asserts: a header whose "Full hash"
// differs from the stored one ("Incompatible BLOB header.", "New header
// incompatible."), a list of another hash width ("Hash width mismatch.")
// or whose lengths the header does not promise ("Blocklet lengths do not
// match the header."), an empty list to write.
//
// Durability. create, delete, replace_header and write_header without
// no_flush return after the sub-tree is flushed (index committed, heap and
// its free list written), so what they acknowledged survives a crash. A
// record write and a no-flush header write are durable at the sub-tree's
// next flush. Two limits below this module, in the heap's append: the
// new record is linked by rewriting the previous segment's header in
// place, so a power cut that tears that small write before the flush
// leaves the BLOB's records unreadable (6; a disk that writes a sector
// whole never tears it); and the link may reach the disk before the
// allocation does, so a power cut before the flush can leave the record
// readable on blocks the heap counts as free (the crash test keeps the
// case, disabled, until the heap is mended).
//
// Ownership: a store belongs to its caller, who frees it
// (zn_blob_bplus_tree_free_blob_store) or passes it to delete, which
// always consumes it. Free every store of a sub-tree before closing it.
// Header objects passed in stay the caller's; those returned are new.
//
// Thread safety: one store is used by one thread at a time (its BLOB
// object's mutex). Stores of one sub-tree may be used on many threads:
// reads take the sub-tree's mutex shared, changes exclusively.
#ifndef ZARNEL_BLOB_ZN_BLOB_STORE_H
#define ZARNEL_BLOB_ZN_BLOB_STORE_H

#include "halvex/foundation/hx_types.h"

struct hx_quarantine_event;
struct log_object;
struct zn_blob_blocklet_list;
struct zn_blob_bplus_tree;
struct zn_blob_bplus_tree_iterator;
struct zn_blob_header;
struct zn_blob_store;

// Creates the strand of a new instance keyed by the header's tag: the
// header is written as version 3 (fixed part in the index, tagged header
// as the first segment) and `first`, when given and not empty, as the
// first record. Flushes; a failed flush deletes the strand again. On
// success the header's modification marks are cleared, its serial number
// set to the strand's, and *out is a store positioned after the first
// record. On failure *out is NULL.
u64 zn_blob_bplus_tree_create_blob(zn_blob_bplus_tree* tree, zn_blob_header* header,
                                   const zn_blob_blocklet_list* first, log_object* log,
                                   zn_blob_store** out);

// Opens a store on the iterator's current entry, its header built from the
// index's fixed part (error 6 when that part is no header: the sub-tree
// stays available). On failure *out is NULL.
u64 zn_blob_bplus_tree_open_blob_store(zn_blob_bplus_tree_iterator* iterator, log_object* log,
                                       zn_blob_store** out);

// Writes a changed header. A stored header of an older version is
// replaced instead (zn_blob_bplus_tree_replace_header). With
// StoreBlobReferenceCountsInHeap other than 1 and only the BLOB reference
// count changed, only the index's fixed part is rewritten; otherwise the
// heap's tagged header is replaced with the index's fixed part in one
// strand operation (a new head stored and synced, then one index commit),
// so a crash leaves the old header or the new one, never a torn head that
// would cut the BLOB off from its records. Flushes unless no_flush. On
// success the marks are cleared and the store holds a copy of the header.
u64 zn_blob_bplus_tree_write_header(zn_blob_store* store, zn_blob_header* header, bool no_flush,
                                    log_object* log);

// Rewrites the key (the header's tag), the fixed part and the tagged
// header in one strand operation (the tagged header may change length: a
// version 1 or 2 header becomes version 3), then flushes. On success the
// marks are cleared and the store holds a copy of the header.
u64 zn_blob_bplus_tree_replace_header(zn_blob_store* store, zn_blob_header* header,
                                      log_object* log);

// Writes `list` as one record holding blocklets first .. first + count -
// 1: appended when `first` is the number of blocklets stored, or over the
// record that starts at `first` (same count). Any other `first` is 10007
// "Unsupported partial blocklet list write.". Not flushed. REQUIRES: the
// list has the store's hash width and at least one element.
u64 zn_blob_bplus_tree_write_blocklets(zn_blob_store* store, u64 first,
                                       const zn_blob_blocklet_list* list, log_object* log);

// Reads the record holding blocklet `number` into `list` (emptied first)
// and sets *first to the number of its first blocklet. Past the last
// record the list comes back empty without error (callers stop at the
// header's blocklet count). REQUIRES: the list has the store's hash width.
u64 zn_blob_bplus_tree_read_blocklets(zn_blob_store* store, u64 number, u64* first, log_object* log,
                                      zn_blob_blocklet_list* list);

// Deletes the instance and frees the store in every case. *deleted says
// whether the strand is gone; an error met after it was gone (the flush)
// is logged and the call succeeds.
u64 zn_blob_bplus_tree_delete_blob(zn_blob_store* store, log_object* log, bool* deleted);

// Closes the strand and frees the store and its header. NULL is ignored.
void zn_blob_bplus_tree_free_blob_store(zn_blob_store* store);

// A new copy of the store's header (the caller destroys it).
zn_blob_header* zn_blob_bplus_tree_store_get_header(const zn_blob_store* store);
// Hash width of the BLOB's blocklet list.
u64 zn_blob_bplus_tree_store_get_hash_width(const zn_blob_store* store);
// Heap address of the strand's first segment; all ones when there is none.
u64 zn_blob_bplus_tree_store_get_address(const zn_blob_store* store);

// For a quarantine report: attaches the header built from the index entry
// (source "index") and the one parsed from the heap's tagged header,
// digest checked (source "data"). What cannot be attached is logged
// ("BLOB store failed to attach %s."); the errors are returned merged.
u64 zn_blob_bplus_tree_store_dump(hx_quarantine_event* event, zn_blob_store* store,
                                  log_object* log);

#endif
