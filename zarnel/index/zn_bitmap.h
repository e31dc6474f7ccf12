// The run bitmap: a Bloom filter kept per disk-resident cycle, so that a
// lookup can tell from memory that a key is certainly not in the cycle and
// skip the disk read. It errs only towards "maybe present": a removed
// entry's key stays set until the next rebuild from the cycle.
//
// Each key sets BitmapSetBitCount_ bits, derived from its seed field (bits
// 0..27, zn_index_mask.h). Uncompressed (BitmapCompressionFunction_ 0), the
// bits live in one byte array, most significant bit first. Compressed, the
// bitmap is BitmapRunsPerCycle_ runs, each a compressible bitmap; a key's
// run is its run field (bits 28..31) mod the run count. Runs are compressed
// only by a rebuild; bits added afterwards go into the compressed form.
//
// The size follows the cycle's split threshold T linearly between
// 2/(1+r) and 2r/(1+r) times BitmapSize_ (r = max/min split threshold), so
// that cycles allowed to hold more get a larger bitmap and the average stays
// BitmapSize_.
//
// The record is embedded in its owner (zn_bitmap_initialise /
// zn_bitmap_finalise); it has no lock: the owner's cycle lock covers it.
// Misuse and settings the rules refuse are assertions (texts below).
#ifndef ZARNEL_INDEX_ZN_BITMAP_H
#define ZARNEL_INDEX_ZN_BITMAP_H

#include "halvex/foundation/hx_types.h"

struct bitmap;
struct log_object;
struct zn_settings;

inline constexpr u32 ZN_BITMAP_MAG2 = 0xD23C831A;

// Object kind "bitmap".
struct zn_bitmap {
  u32 mag1;           // ZN_KIND_BITMAP
  u32 bits_per_run;   // bits in each run
  u64 compression;    // BitmapCompressionFunction_; 0: uncompressed
  u8* bytes;          // uncompressed: bits_per_run / 8 bytes; else NULL
  bitmap* runs;       // compressed: run_count compressible bitmaps; else NULL
  u16 run_count;      // BitmapRunsPerCycle_
  u16 set_bit_count;  // BitmapSetBitCount_
  u32 mag2;           // ZN_BITMAP_MAG2
};

// Sizes the bitmap for a cycle of split threshold `split_threshold` entries
// and clears it. Asserts "Bits per run is zero.", "Bad run count." (an
// uncompressed bitmap of more than one run) and "ZN_INDEX_MASK_RUN_BITS too
// small for run count." (more than 16 runs). REQUIRES: BitmapSize_ > 0 and
// a configured cycle of at least 3 buckets.
void zn_bitmap_initialise(zn_bitmap* b, const zn_settings* settings, u64 split_threshold);
// Releases the bits and voids the guard words.
void zn_bitmap_finalise(zn_bitmap* b);
// "Bitmap is NULL.", "Bitmap magic 1.", "Bitmap magic 2.".
void zn_bitmap_check(const zn_bitmap* b);

void zn_bitmap_add_key(zn_bitmap* b, u64 key);
// False when the key is certainly absent; true when it may be present.
bool zn_bitmap_test_key(const zn_bitmap* b, u64 key);
// Adds the key; true when all its bits were set before.
bool zn_bitmap_test_and_add_key(zn_bitmap* b, u64 key);
// Clears the bitmap, adds the key of every used entry of the cycle, then
// compresses each run (a run that does not compress stays plain, with the
// Warning "Couldn't compress bitmap run. Perhaps the index is too dense?").
void zn_bitmap_rebuild(zn_bitmap* b, log_object* log, u8* cycle);
// Bytes of bits plus the record.
u64 zn_bitmap_get_memory_size(const zn_bitmap* b);
// Run `run` of a compressed bitmap ("Run number too high.", "Bitmap is not
// compressed."). Valid until the next rebuild or finalise.
bitmap* zn_bitmap_get_run(zn_bitmap* b, u32 run);
// The run a key's bits lie in ("Only compressed bitmaps have runs.").
u32 zn_bitmap_run_of_key(const zn_bitmap* b, u64 key);

#endif
