#include "zarnel/view/zn_cluster_iterator.h"

#include "halvex/foundation/hx_assert.h"

u64 zn_cluster_iterator_create(zn_cluster_view*, zn_cluster_iterator** out) {
  *out = nullptr;
  HX_ASSERT(false, "not yet");
  return 0;
}
u64 zn_cluster_iterator_create_unfiltered(zn_cluster_view*, zn_cluster_iterator** out) {
  *out = nullptr;
  HX_ASSERT(false, "not yet");
  return 0;
}
u64 zn_cluster_iterator_create_from_array(zn_cluster_view*, array_t*, zn_cluster_iterator** out) {
  *out = nullptr;
  HX_ASSERT(false, "not yet");
  return 0;
}
u64 zn_cluster_iterator_create_from_journal(zn_cluster_view*, zn_master_journal*,
                                            zn_cluster_iterator** out) {
  *out = nullptr;
  HX_ASSERT(false, "not yet");
  return 0;
}
u64 zn_cluster_iterator_create_flagged(zn_cluster_view*, u32, zn_cluster_iterator** out) {
  *out = nullptr;
  HX_ASSERT(false, "not yet");
  return 0;
}
u64 zn_cluster_iterator_next(zn_cluster_iterator*, u32* cluster) {
  *cluster = 0;
  HX_ASSERT(false, "not yet");
  return 0;
}
u64 zn_cluster_iterator_count(zn_cluster_iterator*, u64* count) {
  HX_ASSERT(false, "not yet");
  *count = 0;
  return 0;
}
bool zn_cluster_iterator_is_header_log(const zn_cluster_iterator*) {
  HX_ASSERT(false, "not yet");
  return false;
}
u32 zn_cluster_iterator_get_kind(const zn_cluster_iterator*) {
  HX_ASSERT(false, "not yet");
  return 0;
}
void zn_cluster_iterator_destroy(zn_cluster_iterator*) { HX_ASSERT(false, "not yet"); }
void zn_cluster_iterator_check(const zn_cluster_iterator*, hx_check_strength) {
  HX_ASSERT(false, "not yet");
}
