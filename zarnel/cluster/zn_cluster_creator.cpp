#include "zarnel/cluster/zn_cluster_creator.h"

#include "halvex/foundation/hx_assert.h"

u64 zn_cluster_creator_create(const zn_settings*, zn_states*, zn_statistics*, log_object*,
                              zn_cluster_header_log*, zn_cluster_body_tree*, zn_cluster_pool*,
                              zn_cluster_creator** out) {
  HX_ASSERT(out == nullptr, "Not built yet.");
  return 0;
}
u64 zn_cluster_creator_create_cluster(zn_cluster_creator*, log_object*, u32, zn_cluster**) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
bool zn_cluster_creator_is_new(zn_cluster_creator*, u32) {
  HX_ASSERT(false, "Not built yet.");
  return false;
}
void zn_cluster_creator_abandon_cluster(zn_cluster_creator*, zn_cluster*) {
  HX_ASSERT(false, "Not built yet.");
}
u32 zn_cluster_creator_get_count(const zn_cluster_creator*) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
u32 zn_cluster_creator_get_highest(const zn_cluster_creator*) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
void zn_cluster_creator_destroy(zn_cluster_creator*) { HX_ASSERT(false, "Not built yet."); }
void zn_cluster_creator_check(const zn_cluster_creator*) { HX_ASSERT(false, "Not built yet."); }
