// Stand-in of the online reference-count verification's five work-queue
// callbacks (job type 3 of pool/zn_work_queue.h), until the verification
// lands. The handle is the verification's context.
//
// Two answers are already the real ones: compare always reports the same
// work (0), so a second verification job is merged into the one queued, and
// merge has nothing to do. No context can exist before the verification
// lands, so destroy has nothing to free. Execute and progress assert as
// zn_standin.h says. Deleted by the commit that lands the verification.
#ifndef ZARNEL_STANDIN_ZN_RCVOL_STANDIN_H
#define ZARNEL_STANDIN_ZN_RCVOL_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct log_object;

// One slice of the verification; returns a work status.
inline u32 zn_verify_references_online_execute(void*, log_object*) {
  return ZN_STANDIN_ASSERT(u32);
}
// BLOBs processed, and the total less those.
inline void zn_verify_references_online_progress(void*, u64*, u64*) { ZN_STANDIN_ASSERT(void); }
// Two verification jobs are always the same work.
inline i32 zn_verify_references_online_compare(void*, void*) { return 0; }
inline void zn_verify_references_online_merge(void*, void*) {}
inline void zn_verify_references_online_destroy(void*, log_object*) {}

#endif
