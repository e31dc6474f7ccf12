// BLOB budgets: the extra random I/O one BLOB store may spend, in
// proportion to the bytes it stores.
//
// For every `window` bytes stored the budget earns `reads per unit` read
// operations and `writes per unit` write operations (-1: unlimited); the
// first unit is earned at creation. Code about to do a budgeted operation
// asks the budget first and skips the operation (accepting worse
// deduplication) when it is spent; which operations are budgeted is the
// operation mask (settings/zn_budget_mask.h):
//   operation               read cost  write cost
//   0 ClusterHeaderReads    1          0
//   1 ClusterHeaderWrites   0          1
//   2 IndexBucketReads      1          0
// Charging does not look at the allowance, so an allowance may fall below 0
// and recovers as more bytes arrive. Rewriting a cluster header the BLOB
// already paid for is free: the budget remembers up to 262144 clusters
// (beyond that, header writes are neither refused as repeats nor charged).
//
// Errors: none; a spent budget is an answer, not an error. Bad guard words
// and operation ids are assertions ("BLOB Budget is NULL.", "BLOB Budget
// MAG1.", "BLOB Budget MAG2.", "Not a valid BLOB budget operation: %d.",
// "This function is not for cluster header writes.").
//
// Thread safety: none. A budget belongs to one store stream, used by one
// thread at a time.
#ifndef ZARNEL_POOL_ZN_BLOB_BUDGET_H
#define ZARNEL_POOL_ZN_BLOB_BUDGET_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/settings/zn_budget_mask.h"

struct hash_table_t;
struct zn_settings;

inline constexpr u32 ZN_BLOB_BUDGET_MAG2 = 0xD8240786;
inline constexpr u64 ZN_BLOB_BUDGET_UNLIMITED = ~u64{0};  // a per-unit count of -1
inline constexpr u64 ZN_BLOB_BUDGET_MAX_CLUSTERS = 262144;

// Object kind "BLOB budget".
struct zn_blob_budget {
  u32 mag1;               // ZN_KIND_BLOB_BUDGET while alive
  u64 window;             // bytes per budget unit
  u64 reads_per_unit;     // ZN_BLOB_BUDGET_UNLIMITED: no limit
  u64 writes_per_unit;    // ZN_BLOB_BUDGET_UNLIMITED: no limit
  u64 bytes;              // bytes added so far
  u64 units;              // units earned so far (1 at creation)
  i64 read_allowance;     // reads left; may be below 0
  i64 write_allowance;    // writes left; may be below 0
  hash_table_t* written;  // set of u32 clusters whose header is paid for
  u64 operation_mask;     // bit k: operation k is budgeted
  u32 mag2;               // ZN_BLOB_BUDGET_MAG2 while alive
};

// A new budget (never NULL). A window of 0 asserts "Invalid BLOB budget
// window." (the settings rules refuse windows below 16384).
zn_blob_budget* zn_blob_budget_create(u64 window, u64 reads_per_unit, u64 writes_per_unit,
                                      u64 operation_mask);
// From BLOBBudgetWindow, BLOBBudgetReadCount, BLOBBudgetWriteCount and
// BLOBBudgetOperations of the settings.
zn_blob_budget* zn_blob_budget_create_from_settings(const zn_settings* settings);
// No limit on anything: the largest window, both counts unlimited, mask 0.
zn_blob_budget* zn_blob_budget_create_unlimited();
void zn_blob_budget_destroy(zn_blob_budget* budget);
void zn_blob_budget_check(const zn_blob_budget* budget);

// The BLOB grew by `bytes`; earns the units it completes. NULL: nothing.
void zn_blob_budget_add_bytes(zn_blob_budget* budget, u64 bytes);
// Whether operation 0 or 2 may run now. NULL allows everything.
bool zn_blob_budget_allows(const zn_blob_budget* budget, u32 operation);
// Operation 0 or 2 ran: its costs are taken when it is budgeted. NULL:
// nothing.
void zn_blob_budget_charge(zn_blob_budget* budget, u32 operation);
// Whether the header of `cluster` may be written: when operation 1 is
// allowed, or when this BLOB already paid for that cluster. NULL allows.
bool zn_blob_budget_allows_cluster_header_write(const zn_blob_budget* budget, u32 cluster);
// The header of `cluster` was written: charged once per cluster.
void zn_blob_budget_charge_cluster_header_write(zn_blob_budget* budget, u32 cluster);
// Clusters whose header write this budget remembers.
u64 zn_blob_budget_written_cluster_count(const zn_blob_budget* budget);

#endif
