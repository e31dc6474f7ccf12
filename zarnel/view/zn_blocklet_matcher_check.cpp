#include "zarnel/view/zn_blocklet_matcher_check.h"

#include "halvex/foundation/hx_assert.h"

bool zn_blocklet_matcher_check_candidate(log_object*, zn_statistics*, const zn_cluster*, u32,
                                         const u8*, u64, u64, u32, bool, bool*) {
  HX_ASSERT(false, "not yet");
  return false;
}

u64 zn_blocklet_matcher_check_parsed(zn_cluster_view*, log_object*, zn_statistics*, zn_cluster*,
                                     u32*, const zn_parsed_blocklet*, bool, bool*, bool*) {
  HX_ASSERT(false, "not yet");
  return 0;
}
