#include "zarnel/view/zn_blocklet_matcher.h"

#include "halvex/foundation/hx_assert.h"

u64 zn_blocklet_matcher_match_parsed(zn_zarnel*, zn_cluster_view*, log_object*, zn_blob_budget*,
                                     array_t*, const zn_parsed_blocklet*, bool, u32,
                                     zn_cycle_lock*, bool*, zn_cluster**, u32*, bool*, bool*) {
  HX_ASSERT(false, "not yet");
  return 0;
}

u64 zn_blocklet_matcher_match(zn_zarnel*, zn_cluster_view*, log_object*, zn_blob_budget*,
                              array_t*, const u8*, u64, u32, bool, zn_cluster**, u32*, bool*,
                              bool*, bool*) {
  HX_ASSERT(false, "not yet");
  return 0;
}

u64 zn_blocklet_matcher_index_has_entry(zn_zarnel*, zn_cluster_view*, log_object*, u32,
                                        const u8*, zn_cluster**, zn_cycle_lock*, bool*) {
  HX_ASSERT(false, "not yet");
  return 0;
}

u64 zn_blocklet_matcher_find_other_copy(zn_zarnel*, zn_cluster_view*, log_object*,
                                        zn_blob_budget*, u32, const u8*, zn_cycle_lock*,
                                        zn_cluster**, u32*, bool*) {
  HX_ASSERT(false, "not yet");
  return 0;
}

u64 zn_blocklet_matcher_find_duplicate_copy(zn_zarnel*, zn_cluster_view*, log_object*,
                                            zn_blob_budget*, u32, const u8*, zn_cycle_lock*,
                                            zn_cluster**, u32*, bool*) {
  HX_ASSERT(false, "not yet");
  return 0;
}

zn::match_entry zn_blocklet_matcher_answer(bool, const zn_cluster*, u32, bool, bool) {
  HX_ASSERT(false, "not yet");
  return {};
}
