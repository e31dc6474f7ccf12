// The operation mask of BLOB budgets as a setting: the names of the
// operations a budget can limit, and the printer, parser and verifier of
// BLOBBudgetOperations (the settings texts and rules call them; the BLOB
// budget itself reads the mask).
//
// Bit k of a mask stands for operation k:
//   0 "ClusterHeaderReads"   1 "ClusterHeaderWrites"   2 "IndexBucketReads"
// Only masks 0 to 7 are valid.
//
// Errors: the parser and the verifier return error stacks with code 9 (the
// caller frees them); printing a mask above 7 and naming an operation above
// 2 are programming errors (assertions).
//
// Thread safety: no state; any thread may call them.
#ifndef ZARNEL_SETTINGS_ZN_BUDGET_MASK_H
#define ZARNEL_SETTINGS_ZN_BUDGET_MASK_H

#include "halvex/foundation/hx_types.h"

struct rope;

enum : u32 {
  ZN_BLOB_BUDGET_CLUSTER_HEADER_READS = 0,
  ZN_BLOB_BUDGET_CLUSTER_HEADER_WRITES = 1,
  ZN_BLOB_BUDGET_INDEX_BUCKET_READS = 2,
};

inline constexpr u32 ZN_BLOB_BUDGET_OPERATION_COUNT = 3;
inline constexpr u64 ZN_BLOB_BUDGET_MASK_MAX = 7;  // every operation budgeted

// The operation's name (static text). Asserts "Not a valid BLOB budget
// operation: %d." for an id above 2.
const char* zn_blob_budget_operation_name(u32 operation);

// A new rope (the caller destroys it): "Disabled" for 0, else the names of
// the set bits in rising order joined by "," with no blank. Asserts
// "Invalid BLOB budget mask." for a mask above 7.
rope* zn_blob_budget_mask_to_text(u64 mask);

// Parses a mask: "Disabled" (any case) and the empty text give 0; otherwise
// the text is cut at every "," and each piece must be an operation name
// (any case, no blanks allowed) and sets its bit. The first piece that is
// not a name fails with code 9 "\"%s\" is not the name of an operation which
// can be budgeted." (the piece); later pieces are not looked at. *mask is
// written only on success.
// REQUIRES: text and mask not NULL.
u64 zn_blob_budget_mask_from_text(const char* text, u64* mask);

// 0 for a mask of 0 to 7; otherwise code 9 "The BLOB budget mask has
// invalid bits set.".
u64 zn_blob_budget_mask_verify(u64 mask);

#endif
