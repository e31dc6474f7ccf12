// Workers of operations that are not built yet. Each checks initialisation
// and logs like a real worker, then answers "operation not supported"
// (2060016), so a host sees a clean refusal instead of a missing slot.
#include "plugin/common/pgn_error.h"
#include "plugin/common/pgn_identity.h"
#include "plugin/common/pgn_log.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_workers.h"

namespace {

int Pending(const char* name, void* log_handle, int enter_level = PGN_LOG_DEBUG) {
  if (PGN_ENTER(enter_level, log_handle, name, "%s", "") != PGN_OK) return PGN_EINIT;
  PGN_LOG(PGN_LOG_ERROR, log_handle, "EXIT %s: (%s:%d) \n", name, getStsErrStr(PGN_ENOTSUP),
          PGN_ENOTSUP);
  return PGN_ENOTSUP;
}

}  // namespace

// Images (create, open, write, read, close, delete, lists and properties:
// pgn_image_*.cpp).
int pgn_copy_extent(pgn_image_t* to, sts_uint64_t, pgn_image_t*, sts_uint64_t, sts_uint64_t,
                    sts_uint32_t, sts_uint64_t*) {
  return Pending("pgn_copy_extent", pgn_image_log_handle(to), PGN_LOG_TRACE);
}
