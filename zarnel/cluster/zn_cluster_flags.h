// The cluster flags: the bits of a cluster's one-byte flag value, which the
// cluster table keeps per cluster (one file per bit, zn_cluster_table.h),
// the cluster cache keeps in its records, and reports print by name.
//
// Bit 7 is never used: a byte with it set is a programming error, not a
// state a cluster can be in. The name table maps single values; a
// combination of bits has no name of its own ("Unknown").
//
// Thread safety: pure functions.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_FLAGS_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_FLAGS_H

#include "halvex/foundation/hx_types.h"

enum : u8 {
  ZN_CLUSTER_FLAG_NORMAL = 0,               // "Normal"
  ZN_CLUSTER_FLAG_SKIP_REUSE = 1,           // "Skip Reuse": not reusable while set
  ZN_CLUSTER_FLAG_SKIPPED_COMPACTION = 2,   // "Skipped compaction": unreferenced blocklets
  ZN_CLUSTER_FLAG_SKIPPED_COMPRESSION = 4,  // "Skipped compression"
  ZN_CLUSTER_FLAG_SKIPPED_DEDUPE = 8,       // "Skipped dedupe"
  ZN_CLUSTER_FLAG_CORRUPT = 16,             // "Corrupt": placeholders
  ZN_CLUSTER_FLAG_VERIFIED = 32,            // "Verified"
  ZN_CLUSTER_FLAG_RCVOL = 64,               // "RCVOL": marked by reference verification
};

// Asserts "Unknown cluster flags." when bit 7 is set; any combination of
// the other bits is accepted.
void zn_cluster_flags_check(u8 flags);
// The name of one flag value of the table above; "Unknown" for any other
// value (a combination included). Static storage.
const char* zn_cluster_flag_name(u32 flag);

#endif
