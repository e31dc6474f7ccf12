// Disk heap repair: rebuilds a heap's free lists and header from the data
// lists still present in its file, after a crash, a torn header or damaged
// free lists (open answered 121).
//
// The file is cut into segments of B × growth blocks. Steps, on one thread
// or several, each take a free segment and scan a piece of it for first
// spans of initial data lists; each one found is read with the chain of
// data lists linked from it, and handed to the owner's keep callback. The
// blocks of every kept chain are marked in a disk bitmap ("<heap path>_bitmap",
// one bit per block, one run of 81920 bits held in memory). The finish
// returns every unmarked block to new free lists and writes a new header
// from the recovered totals.
//
// Use: create, start once, step from any number of threads until a step
// returns true, finish once with no step running, destroy.
//
// Crash behaviour: start zeroes the heap's 124 header bytes before anything
// else, so a repair that never finished leaves a heap whose open answers 121
// and which a new repair (starting over) mends. Nothing of a data list is
// written by a repair; a dropped or unreadable chain's blocks become free.
//
// Damaged chains (a bad span, a bad digest, a link loop, a link into
// another chain's list) are not fatal: each is logged at Warning with its
// address and the error's text, and its blocks are freed. Only a read
// failure (unless start allowed I/O errors), a bitmap failure, the
// callback's error, a write failure or cancellation end a repair; the first
// such error is kept and returned by finish, for every thread.
//
// Errors: error stacks (hx_error.h), codes of hx_disk_heap.h; 171 for a
// cancelled repair (finish before the scan was complete, or a termination
// request seen by a step).
//
// Thread safety: steps may run on many threads at once; each scans its own
// segment without the lock and takes the repair's lock only to pick a
// segment, to hand in a kept chain and to account for its piece. Start,
// finish and destroy must not overlap any other call. The keep callback
// runs on the stepping thread, without the repair's lock, possibly on
// several threads at once. The heap must not be used by anyone else from
// start to finish.
//
// Checks: every call asserts the guard words; step, progress and finish
// also assert, under the lock, that the in-memory run exists exactly while
// the repair is started and, while it is, that the heap is still open
// ("Repair started but heap is not repairable.") and both bitmaps hold
// runs of DH_REPAIR_RUN_BITS.
//
// Ownership: the repair does not own the heap, the log or the I/O
// statistics, which outlive it.
#ifndef HALVEX_DISK_HX_DISK_HEAP_REPAIR_H
#define HALVEX_DISK_HX_DISK_HEAP_REPAIR_H

#include "halvex/foundation/hx_types.h"

struct disk_heap;
struct disk_heap_repair;
struct iostat;
struct log_object;

inline constexpr u32 DH_REPAIR_MAG1 = 0x7fb4dee3;
inline constexpr u32 DH_REPAIR_MAG2 = 0x13fdca5e;
inline constexpr u64 DH_REPAIR_RUN_BITS = 0x14000;  // blocks per bitmap run
inline constexpr u64 DH_REPAIR_BATCH = 10240;       // spans marked at once
inline constexpr u32 DH_REPAIR_CHAIN_BUCKETS = 10;  // kept chains by span total

// The owner's decision on one recovered chain: `bytes`/`length` are the
// chain's first (initial) data list, `address` its first span, `linked`
// the address of the next data list of the chain (0 for none). *keep comes
// in true; clearing it drops the chain (its blocks become free). The bytes
// are valid only during the call. An error ends the repair (finish returns
// it). May run on several threads at once.
typedef u64 (*dh_repair_keep_fn)(void* context, bool* keep, const u8* bytes, u32 length,
                                 u64 address, u64 linked, disk_heap* heap, log_object* lg);

// A created repair of `heap` (any state; not owned); touches no file. keep
// may be NULL (every readable chain is kept).
disk_heap_repair* hx_disk_heap_repair_create(disk_heap* heap, dh_repair_keep_fn keep, void* context,
                                             iostat* statistics, log_object* lg);
// Opens the heap (its own 121 is dropped: that is what a repair is for),
// zeroes its header on disk, makes a new disk bitmap and plans the segments.
// With io_errors_allowed, read failures of data are logged and the blocks
// concerned read as zeros instead of ending the repair. On failure the
// repair stays created (destroy it). REQUIRES: created.
u64 hx_disk_heap_repair_start(disk_heap_repair* r, bool io_errors_allowed, log_object* lg);
// Scans up to `blocks` blocks (> 0) of one free segment. True when the scan
// is over: all scanned, or an error recorded (finish tells which). False
// with *too_many set: every segment with work left is busy, call again
// later; false otherwise: call again. REQUIRES: started.
bool hx_disk_heap_repair_step(disk_heap_repair* r, u64 blocks, log_object* lg, bool* too_many);
// Bytes scanned (counted from 124) and left; before start 0 and 1.
void hx_disk_heap_repair_progress(disk_heap_repair* r, u64* scanned, u64* remaining);
// Frees every unmarked block into new free lists, cuts a partial last
// block off the file, writes the header and logs the statistics; the
// bitmap's files are deleted in every case. Success leaves the heap
// writable; a failure (the recorded error, or 171 when the scan was not
// complete) leaves it readable with a zeroed header, for another repair.
// REQUIRES: started, no step running.
u64 hx_disk_heap_repair_finish(disk_heap_repair* r, log_object* lg);
// REQUIRES: not started (created or finished).
void hx_disk_heap_repair_destroy(disk_heap_repair* r);

// What a repair recovered and did, for its owner's report and tests.
struct dh_repair_totals {
  u64 initial_lists, subsequent_lists;  // data lists kept
  u64 data_bytes;                       // their bytes
  u64 blocks;                           // blocks of kept spans
  u64 spans;                            // kept spans
  u64 freed_blocks;                     // unmarked blocks returned to free lists
  u64 dropped_chains;                   // chains unreadable or refused by the callback
  u64 segments;                         // segments planned
  u64 chain_buckets[DH_REPAIR_CHAIN_BUCKETS];
  u64 bitmap_updates, bitmap_churns, bitmap_loads;
};
// REQUIRES: started or finished (the totals stay after finish).
void hx_disk_heap_repair_totals(disk_heap_repair* r, dh_repair_totals* out);

#endif
