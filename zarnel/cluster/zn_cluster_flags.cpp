/*
 * Checks the one-byte flag value and names a single flag by exact match, so a caller that prints a
 * combination has to ask for its bits one at a time.
 */
#include "zarnel/cluster/zn_cluster_flags.h"

#include "halvex/foundation/hx_assert.h"

void zn_cluster_flags_check(u8 flags) { HX_ASSERT((flags & 0x80) == 0, "Unknown cluster flags."); }

// The wide parameter matters: 256 cut down to a byte would be 0 and come out as "Normal", while
// here it is "Unknown".
const char* zn_cluster_flag_name(u32 flag) {
  switch (flag) {
    case ZN_CLUSTER_FLAG_NORMAL:
      return "Normal";
    case ZN_CLUSTER_FLAG_SKIP_REUSE:
      return "Skip Reuse";
    case ZN_CLUSTER_FLAG_SKIPPED_COMPACTION:
      return "Skipped compaction";
    case ZN_CLUSTER_FLAG_SKIPPED_COMPRESSION:
      return "Skipped compression";
    case ZN_CLUSTER_FLAG_SKIPPED_DEDUPE:
      return "Skipped dedupe";
    case ZN_CLUSTER_FLAG_CORRUPT:
      return "Corrupt";
    case ZN_CLUSTER_FLAG_VERIFIED:
      return "Verified";
    case ZN_CLUSTER_FLAG_RCVOL:
      return "RCVOL";
    default:
      return "Unknown";
  }
}
