#include "plugin/common/pgn_identity.h"

#include <cstdio>
#include <cstring>

#include "plugin/common/pgn_log.h"

void pgn_vendor_prefix_fixup(void* logHandle, char name[512]) {
  // A separate buffer is needed because snprintf must not write over its own source. "Korvane:"
  // takes 8 bytes, so names of up to 503 characters fit.
  char fixed[512];
  int n = snprintf(fixed, sizeof(fixed), "%s:%s", PGN_PLUGIN_PREFIX, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(fixed)) {
    PGN_LOG(PGN_LOG_ERROR, logHandle,
            "Trunction occurred applying vendor prefix fixup for server \"%s\".\n", name);
  }
  memcpy(name, fixed, sizeof(fixed));
}
