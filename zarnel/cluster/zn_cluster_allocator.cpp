#include "zarnel/cluster/zn_cluster_allocator.h"

#include "halvex/foundation/hx_assert.h"

u64 zn_cluster_allocator_create(zn_cluster_allocator** out, zn_cluster_table*, log_object*,
                                const zn_settings*) {
  HX_ASSERT(out == nullptr, "Not built yet.");
  return 0;
}
void zn_cluster_allocator_destroy(zn_cluster_allocator*) { HX_ASSERT(false, "Not built yet."); }
u64 zn_cluster_allocator_allocate(zn_cluster_allocator*, u32, u32*, array_t*) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
void zn_cluster_allocator_release(zn_cluster_allocator*, u32, bool) {
  HX_ASSERT(false, "Not built yet.");
}
void zn_cluster_allocator_release_unused(zn_cluster_allocator*, u32, array_t*, bool) {
  HX_ASSERT(false, "Not built yet.");
}
u64 zn_cluster_allocator_set_reusable(zn_cluster_allocator*, u32, bool, u32) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
u64 zn_cluster_allocator_correct(zn_cluster_allocator*, u32, bool) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
void zn_cluster_allocator_check(const zn_cluster_allocator*) { HX_ASSERT(false, "Not built yet."); }
