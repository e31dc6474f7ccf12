// vexa-sim's allocator policy. See sim_malloc.h.
#include "tools/appliance/sim_malloc.h"

#include <malloc.h>

namespace vexa {

bool apply_malloc_policy() {
  // mallopt answers 1 when it took the value.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  const bool trimmed = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  return mapped && trimmed;
}

}  // namespace vexa
