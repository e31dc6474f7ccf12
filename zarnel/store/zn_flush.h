// Flushing a pool: its in-memory structures, chosen by a bit mask, written
// out (or emptied) in one fixed order. It is how the states and statistics
// files get written, at the end of every local transaction and at close.
//
// Order of the steps (each runs only when its bit is set):
//   1. Blob Tree (1) or Blob Tree All (1024): emptying empties the BLOB
//      tree's caches; flushing flushes every sub-tree, synced for All;
//   2. Index (2): saved, emptying or not;
//   3. States (4): saved to the states file when changed;
//   4. Statistics (8): saved to the statistics file;
//   5. Reference Count Journal (128): code 7, unsupported;
//   6. Cluster Cache (256): modified clusters written back; emptying then
//      evicts the clean ones;
//   7. Secondary Cluster Cache (32): code 7, unsupported;
//   8. Cluster Table (16): flushed (emptying: its clean runs released);
//   9. Cluster Header Index (64): the header log synced and its index
//      flushed;
//  10. Cluster Queue (512): every queued cluster write done and synced.
// Steps 8 to 10 skip a cluster cache not started yet: nothing of it can be
// pending, and starting it would build its whole machinery only to flush
// nothing. A missing structure (a NULL member of the pool) is skipped too.
//
// Errors: error stacks the caller owns (0 is success). A failing step does
// not stop the later ones; the first error is the result and later ones
// are freed. Masks above 0x7FF and bits that are not a single step are
// fatal assertions (see each function).
//
// Thread safety: flushing runs in the caller's thread; each structure
// guards itself, so a flush may run beside stores and retrieves.
#ifndef ZARNEL_STORE_ZN_FLUSH_H
#define ZARNEL_STORE_ZN_FLUSH_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct rope;
struct zn_transaction;
struct zn_zarnel;

enum : u32 {
  ZN_FLUSH_BLOB_TREE = 1,
  ZN_FLUSH_INDEX = 2,
  ZN_FLUSH_STATES = 4,
  ZN_FLUSH_STATISTICS = 8,
  ZN_FLUSH_CLUSTER_TABLE = 16,
  ZN_FLUSH_SECONDARY_CLUSTER_CACHE = 32,
  ZN_FLUSH_CLUSTER_HEADER_INDEX = 64,
  ZN_FLUSH_REFERENCE_COUNT_JOURNAL = 128,
  ZN_FLUSH_CLUSTER_CACHE = 256,
  ZN_FLUSH_CLUSTER_QUEUE = 512,
  ZN_FLUSH_BLOB_TREE_ALL = 1024,
  ZN_FLUSH_ALL =
      1886,  // every step but Blob Tree, Secondary Cluster Cache, Reference Count Journal
};
// The highest valid mask: every bit above is unknown.
inline constexpr u32 ZN_FLUSH_MASK_LIMIT = 0x7FF;

// Flushes (or, with `empty`, empties) the structures of `mask` in the order
// above. With `verbose` each step is framed at Information by "Flushing
// \"%s\" ..." (or "Emptying \"%s\" ...") and "Flushed." or "Flush failed.";
// `log` may be NULL. REQUIRES: the pool is checked (its guard words) and
// the mask is valid (zn_flush_check_type).
u64 zn_flush_structures(zn_zarnel* pool, u32 mask, bool empty, log_object* log, bool verbose);
// zn_flush_structures of the transaction's pool, verbose, inside an
// operation the transaction starts (shared read, no operation, waiting for
// the grant) and finishes. Any error gets "Error flushing the Zarnel.".
// REQUIRES: the transaction holds no operation.
u64 zn_flush_pool(zn_transaction* transaction, u32 mask, bool empty, log_object* log);
// Saves the pool's statistics to its statistics file when a tracked
// counter moved far enough since the last save (zn_statistics_save_if_moved);
// otherwise 0.
u64 zn_flush_statistics_if_changed(zn_zarnel* pool, log_object* log);

// The name of one step's bit ("Blob Tree", ... "Blob Tree All"); a static
// string. Any other value asserts "Invalid flush type  %u.".
const char* zn_flush_type_name(u32 bit);
// A new rope (the caller destroys it): empty for 0, "All" for ZN_FLUSH_ALL,
// else the names of the set bits from bit 1 upwards joined by ", ". A mask
// above 0x7FF asserts "Unknown flush type: %u.".
rope* zn_flush_type_text(u32 mask);
// Asserts "Unknown flush type: %u." for a mask above 0x7FF.
void zn_flush_check_type(u32 mask);

#endif
