// The index cache: the blocklet index's register of its cycles. It holds one
// cycle cache (zn_cycle_cache.h) per cycle, in cycle-number order, hands
// out the per-cycle mutexes behind cycle locks, counts the cycles of each
// cache mode, and, when the process runs short of memory, rolls cycles over
// to less memory-hungry modes one at a time: Memory and Compact cycles to
// Hybrid, then Hybrid cycles to Disk.
//
// Modes: the cache has a current mode (the mode new cycles get) and a
// rolling stage (the mode being rolled out of). Both start at the mode
// given to create and only move forward: Memory or Compact -> Hybrid ->
// Disk. A cache created in Disk or Extended mode never rolls anything.
//
// Roll-over (zn_index_cache_roll_over) is called once per memory shortage by
// the index's release-memory call; it converts at most one cycle and
// answers whether it did. A cycle is rolled by writing out what its mode
// holds, then switching its mode (it reloads in the new mode on next use).
// When that write fails the cycle keeps its mode (its unwritten entries
// would be lost otherwise): a Warning is logged, the cycle counts as not
// rolled and the next candidate is tried. Busy cycles (pool mutex held) are
// skipped and retried later; the cursor never moves past a skipped cycle.
// Between sweeps over the cycles the roll-over pauses IndexSweepDelay_ ms
// with the cache mutex released, so cycle locks proceed meanwhile; the
// cursor is re-validated after each pause (cycles may have been added or
// removed); there is no pause after the last of IndexSweepCount_ sweeps.
// The pause goes through the clock seam. Once the stage is Disk no cycle
// is a candidate and a request answers false at once.
//
// Notices: the first roll-over of a stage makes a notice pending ("Running
// low on memory. Rolling index cache mode from memory to hybrid mode. ..."
// and "... from hybrid to disk mode. ..."), logged at Notice level by the
// next lock or add of a cycle, with the reason of the last shortage
// (usebanks_get_oom_reason): the memory budget, the machine out of memory,
// an unknown limit; any other reason logs nothing. Each stage's notice is
// logged once.
//
// Statistics (zn_index_cache_get_statistics): the cycles' memory figures
// (zn_cycle_memory_figures), summed over every cycle and cached until
// cycles are added, removed or rolled (recomputed every time while Compact
// cycles exist, or Hybrid cycles with a compressed bitmap), are added to the
// caller's record:
//   record.index_memory  += figures.total
//   record.write_cache   += figures.write_cache
//   record.bitmap        += figures.bitmap
//   record.cycle_data    += figures.cycle_data
//   record.overhead      += 56
// `total` and `mean_per_cycle` are left alone (the index fills the mean).
//
// Errors are error stacks the caller owns (0: success). Programming errors
// assert: "zn_index_cache_check: NULL.", "zn_index_cache_check: Mag1.",
// "zn_index_cache_check: Mag2.", "Cycle number too high.", "There are no
// cycles in the index cache.", "The index cache mode count is wrong.",
// "zn_index_cache_get_mode_cycle_count: Unknown index cache mode.",
// "Unknown cache mode.", "Can't rollover cycle.".
//
// Thread safety: every call may come from any thread, except create,
// set_clock and destroy (no other thread uses the cache). Lock order: a
// cycle's pool mutex, then the index object's mutex, then the cache mutex;
// the cache mutex is never held while waiting for a pool mutex; the
// writer's mutex comes after all of them. Cycles whose
// numbers are equal modulo IndexMutexCount_ share a mutex: a thread must not
// lock two such cycles at once (a try-lock of the second fails).
#ifndef ZARNEL_INDEX_ZN_INDEX_CACHE_H
#define ZARNEL_INDEX_ZN_INDEX_CACHE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_cycle_cache.h"

struct hx_disk_array;
struct log_object;
struct zn_index_cache;  // opaque
struct zn_index_disk_cache;
struct zn_settings;
struct zn_statistics;

// The index's memory figures, in bytes; the index and its cache add to what
// the caller zeroed.
struct zn_index_statistics {
  u64 total;           // the caller's; the index leaves it alone
  u64 index_memory;    // the cycles' memory and the tree's 64 bytes per cycle
  u64 mean_per_cycle;  // index_memory / cycle count
  u64 overhead;        // the index cache adds 56
  u64 write_cache;     // hybrid write caches
  u64 bitmap;          // run bitmaps
  u64 cycle_data;      // memory cycles and compact bucket arrays
};

// The clock seam of the roll-over's pause between sweeps: pause_ms waits
// about ms milliseconds and is called with the cache mutex released (a test
// may lock cycles, add or remove them from it); now_ms reads a monotonic
// clock in milliseconds (the Debug line of a roll-over that found nothing
// to roll says how long it looked). A null member means the real one.
struct zn_index_cache_clock {
  u64 (*now_ms)(void* arg);
  void (*pause_ms)(void* arg, u64 ms);
  void* arg;
};

// A cache with no cycles, current mode and rolling stage `mode` (0 to 4),
// and its writer (zn_cycle_writer.h), which the environment it gives its
// cycles names, so full hybrid write caches are written back in the
// background. Keeps the pointers (they must outlive the cache). On success
// *out is the caller's, to destroy.
u64 zn_index_cache_create(log_object* log, const zn_settings* settings,
                          zn_index_disk_cache* disk_cache, hx_disk_array* array,
                          zn_statistics* statistics, u32 mode, zn_index_cache** out);
// Replaces the clock (NULL: the real one). For tests; before any roll-over.
void zn_index_cache_set_clock(zn_index_cache* c, const zn_index_cache_clock* clock);
// Destroys every cycle cache (none may be checked out or locked; each
// waits for its write-back), then the writer and the cache. NULL accepted.
void zn_index_cache_destroy(zn_index_cache* c);
void zn_index_cache_check(const zn_index_cache* c);

// Registers cycle number <cycle count> in the current mode with the entry
// count and split threshold. With `load` it is loaded (from
// `cycle_or_null`, the cycle as the caller read it, else from the data
// array); the cycle is registered also when the load fails, and the load's
// error returned. REQUIRES: no other thread adds or removes cycles at once
// (the index serialises growth).
u64 zn_index_cache_add_cycle(zn_index_cache* c, u64 entries, u64 split_threshold, bool load,
                             u8* cycle_or_null);
// Destroys the last cycle cache. REQUIRES: a cycle exists, not locked.
void zn_index_cache_remove_last_cycle(zn_index_cache* c);
u32 zn_index_cache_get_cycle_count(const zn_index_cache* c);

// Waits for cycle n's pool mutex and answers its cycle cache, valid until
// the unlock. Logs pending notices first. REQUIRES: n < cycle count.
zn_cycle_cache* zn_index_cache_lock_cycle(zn_index_cache* c, u32 n);
// The same without waiting: NULL when the cache mutex or the cycle's pool
// mutex is busy (also when the caller holds a cycle sharing that mutex).
zn_cycle_cache* zn_index_cache_try_lock_cycle(zn_index_cache* c, u32 n);
void zn_index_cache_unlock_cycle(zn_index_cache* c, zn_cycle_cache* cycle);

u32 zn_index_cache_get_mode(const zn_index_cache* c);
// The number of cycles in `mode` (asserts for a mode above 4).
u32 zn_index_cache_get_mode_cycle_count(const zn_index_cache* c, u32 mode);
// Rolls at most one cycle to a less memory-hungry mode; true when one was
// rolled. False at once on a thread that holds the cache mutex (a memory
// shortage inside the cache's own allocation), and when nothing is left to
// roll.
bool zn_index_cache_roll_over(zn_index_cache* c);
// Adds the cycles' figures to the record (the mapping above). Locks each
// cycle in turn when the figures must be recomputed: REQUIRES the caller
// holds no cycle lock.
void zn_index_cache_get_statistics(zn_index_cache* c, zn_index_statistics* record);
// What the cycle caches are called with (log, settings, statistics, disk
// cache, data array); valid as long as the cache.
const zn_cycle_env* zn_index_cache_get_env(const zn_index_cache* c);

#endif
