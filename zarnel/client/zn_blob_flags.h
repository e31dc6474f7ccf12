// The flags a BLOB's header carries and their names. The store keeps
// them (blob/zn_blob_header.h); a client prints them from what a server
// reports (the BLOB report), so they stand below both.
#ifndef ZARNEL_CLIENT_ZN_BLOB_FLAGS_H
#define ZARNEL_CLIENT_ZN_BLOB_FLAGS_H

#include "halvex/foundation/hx_types.h"

struct rope;

// BLOB flags: single bits, shown by these names joined with "|" ("Normal"
// for none). Only these eleven may be tested, set or cleared; versions 1
// and 2 keep only the low eight.
enum : u32 {
  ZN_BLOB_FLAG_POSSIBLY_CORRUPT = 1,        // "Possibly Corrupt": verification and repair
  ZN_BLOB_FLAG_CANCELLED = 2,               // "Cancelled": setting it zeroes the tag
  ZN_BLOB_FLAG_PARTIAL = 4,                 // "Partial": until the store finishes; zeroes the tag
  ZN_BLOB_FLAG_FILTERED = 8,                // "Filtered": metadata blocklets were stored
  ZN_BLOB_FLAG_FULL_HASH = 16,              // "Full hash": the list carries full-width hashes
  ZN_BLOB_FLAG_SKIPPED_FILTER = 32,         // "Skipped filter"
  ZN_BLOB_FLAG_BUDGET_LIMITED = 64,         // "Budget limited"
  ZN_BLOB_FLAG_SUPPORT_NON_LINEAR = 128,    // "Support non-linear": the list carries lengths
  ZN_BLOB_FLAG_NON_LINEAR = 256,            // "Non-linear": a blocklet came out of offset order
  ZN_BLOB_FLAG_NEW_STATS = 512,             // "New stats": cluster statistics recorded
  ZN_BLOB_FLAG_REFERENCES_REQUIRED = 1024,  // "References required"
};

// Appends the names of the flags of the table that `flags` holds, in table
// order joined by "|", or "Normal" for 0, to `text`. Bits outside the table
// are not shown.
void zn_blob_header_flag_names(u32 flags, rope* text);

#endif
