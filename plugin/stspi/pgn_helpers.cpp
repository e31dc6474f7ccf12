/*
 * Supplies the shared error line, the limiter of progress lines and the step that ends an include
 * pairing before another operation goes on.
 */
#include "plugin/stspi/pgn_helpers.h"

#include <time.h>

#include "plugin/common/pgn_log.h"
#include "plugin/stspi/pgn_image.h"

bool pgn_error_status_line(void* log_handle, const char*, pgn_error_t code, uint32_t,
                           const pgn_reply_words&) {
  PGN_LOG(PGN_LOG_ERROR, log_handle, "Received error(%d) from server\n", code);
  return true;
}

bool pgn_progress_due(int64_t* last) {
  Log_t* log = LogGetCurrent();
  if (log == nullptr || LogGetLevel(log) != PGN_LOG_DEBUG) return false;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // The gap must exceed 300 seconds: with *last at 1000, 1300 is not due and 1301 is.
  if (now - *last <= PGN_PROGRESS_INTERVAL) return false;
  *last = now;
  return true;
}

pgn_error_t pgn_settle_include(pgn_image_t* ih, void* log_handle, const char* fn) {
  pgn_image_t* p = ih->include_partner;
  if (ih->include_failed == 1) {
    PGN_LOG(PGN_LOG_ERROR, log_handle,
            "Previous flush of opsynth extents failed on this image %s. Aborting ...\n",
            ih->image_name);
    if (p != nullptr && p->include_partner != nullptr) {
      p->include_partner = nullptr;
      ih->include_partner = nullptr;
    }
    return PGN_EABORT;
  }
  if (p == nullptr) return 0;
  // The type names the partner's role: OPDUP_TGTIMG means the partner is the target, so `ih` is
  // the source that holds the range.
  pgn_image_t* source = ih->include_partner_type == OPDUP_TGTIMG   ? ih
                        : ih->include_partner_type == OPDUP_SRCIMG ? p
                                                                   : nullptr;
  pgn_error_t rc = 0;
  if (source != nullptr) {
    PGN_LOG(PGN_LOG_DEBUG, log_handle, "%s: calling opsynth_flush; img_handle=%p\n", fn,
            static_cast<void*>(source));
    rc = opsynth_flush(source, 0);
  }
  // A flush with remainder 0 ends the pairing itself, so the links are cleared here only if still
  // set.
  if (p->include_partner != nullptr) {
    p->include_partner = nullptr;
    ih->include_partner = nullptr;
  }
  return rc;
}
