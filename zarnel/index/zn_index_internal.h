// The index object's insides, for the modules that work on the whole index
// beside it: the resize (zn_index_resize.h) and the parallel load
// (zn_index_load.h). Nothing else includes this header.
//
// Locks (zn_index.h gives the order): `mutex` guards the tree, the loaded
// flag's setting and the cycle count; `bucket_mutex` guards the bucket
// slab. The resize and the load run from zn_index_open, before any other
// thread uses the index, and may replace the arrays, the index cache and
// the disk cache through zn_index_unload_data and zn_index_load_data.
#ifndef ZARNEL_INDEX_ZN_INDEX_INTERNAL_H
#define ZARNEL_INDEX_ZN_INDEX_INTERNAL_H

#include <atomic>
#include <string>

#include "halvex/foundation/hx_random.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_index.h"

struct hx_buffered_disk_array;
struct hx_disk_array;
struct hx_mutex;
struct mb_slab;
struct zn_index_cache;
struct zn_index_disk_cache;

inline constexpr u32 ZN_INDEX_MAG2 = 0xC4DD112F;
// Buckets the slab lends at once; a lock of a disk-kind cycle beyond them
// borrows an aligned allocation of its own instead.
inline constexpr u32 ZN_INDEX_SLAB_BUCKETS = 1500;
inline constexpr u32 ZN_INDEX_BUCKET_SIZE = 512;
// The extension of the data array's files and of the reorder array's
// (zn_disk_array_* take it with IndexFileCount files).
inline constexpr const char* ZN_INDEX_DATA_EXTENSION = ".dat";
// Lock-by-hash attempts before it starts yielding between attempts.
inline constexpr u32 ZN_INDEX_LOCK_ATTEMPTS = 10000;

// Object kind "index".
struct zn_index {
  u32 mag1;                            // ZN_KIND_INDEX while alive
  hx_mutex* mutex;                     // "index object mutex"
  zn_statistics* statistics;           // the store's counters
  zn_states* states;                   // the store's persistent states
  const zn_settings* settings;         // the store's settings
  log_object* log;                     // the creator's log
  std::string directory;               // prefix of the file names, ends with '/'
  u32 mode;                            // cache mode new cycles get
  std::atomic<bool> loaded;            // every cycle is in its cache form
  hx_disk_array* data;                 // "index_data", block n = cycle n; NULL when closed
  hx_buffered_disk_array* buffered;    // over `data`, for runs of cycles
  zn_index_tree* tree;                 // which cycle owns which keys
  zn_index_cache* cache;               // the cycles in their cache modes
  zn_index_disk_cache* disk_cache;     // hybrid cycles' pending changes across a close
  hx_random random;                    // MT19937 seeded 42; sifts and merges draw from it
  hx_progress* progress_parent;        // parent of the save and resize reports; may be NULL
  u8 frequency_mask;                   // BlockletIndexFrequency - 1
  u8* bucket_region;                   // ZN_INDEX_SLAB_BUCKETS buckets, 512-aligned
  mb_slab* bucket_slab;                // 512-byte frames over bucket_region
  hx_mutex* bucket_mutex;              // "index object bucket mutex"; a leaf
  std::atomic<u64> buckets_allocated;  // buckets lent beyond the slab, ever
  std::atomic<u64> lock_yields;        // lock-by-hash attempts past the limit, ever
  u32 mag2;                            // ZN_INDEX_MAG2 while alive
};

// The file names' stems: "<directory>index_data" and the reorder array's
// "<directory>index_data_reorder" (extension ".dat" added by the array).
std::string zn_index_data_name(const zn_index* index);
std::string zn_index_reorder_name(const zn_index* index);
// The data array's settings-derived parameters, shared with the resize.
u64 zn_index_create_array(zn_index* index, log_object* log, const char* name, u64 cycles);
u64 zn_index_open_array(zn_index* index, log_object* log, const char* name, hx_disk_array** out);

// Makes a fresh index of `size` bytes (a multiple of the cycle size; a
// count not a multiple of IndexFileCount x IndexFileCyclesPerRun fails with
// 10007): data array of initialised cycles, then the tree file. Leaves the
// data array closed; zn_index_load_data opens it.
u64 zn_index_create_files(zn_index* index, log_object* log, u64 size);
// Opens the data array, the disk cache and the index cache and registers
// every cycle: from a tree that agrees with the array (spot check of two
// headers) without loading, else by rebuilding the tree from every cycle's
// header (loading each) and fixing the headers of the cycles it changed,
// then setting the loaded flag. On error nothing stays open.
u64 zn_index_load_data(zn_index* index, log_object* log);
// Closes the index cache, the disk cache, the buffered and the data array
// (errors logged, not returned), so the resize may swap the arrays.
void zn_index_unload_data(zn_index* index, log_object* log);
// Splits the locked cycle whose buffer is checked out: the new cycle is
// written to the data array first, then the old one is checked in, so a
// kill between leaves the moved entries in both (open then rebuilds the
// tree and drops what a cycle does not own). Called under the index object
// mutex; the buffer is checked in (and so freed) also on error.
u64 zn_index_split_cycle(zn_index* index, log_object* log, zn_cycle_lock* lock,
                         u8* checked_out_cycle);

// One formatted line at the level; nothing without a log (the resize and
// the load run without one in tests). The line is cut at 511 bytes.
void zn_index_say(log_object* log, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A progress report of a long step of the index (building, loading,
// fixing, saving, resizing), published on the progress parent's observe
// object. Off, or without a log, there is no report, and a cancellable
// update still answers a requested termination. Finished with success at
// destruction unless finished before.
class zn_index_report {
 public:
  zn_index_report(const zn_index* x, log_object* log, const char* what, u64 total, bool on);
  ~zn_index_report();
  zn_index_report(const zn_index_report&) = delete;
  zn_index_report& operator=(const zn_index_report&) = delete;
  // The items done; with `cancellable`, then the termination's or the
  // cancellation's error.
  u64 update(u64 done, bool cancellable);
  void finish(u64 es);

 private:
  log_object* log_;
  hx_progress* p_ = nullptr;
};

#endif
