#include "zarnel/cluster/zn_cluster_reuse_table.h"

#include "halvex/foundation/hx_assert.h"

u64 zn_cluster_reuse_table_create(zn_cluster_reuse_table** out, zn_cluster_table*, log_object*,
                                  const zn_settings*) {
  HX_ASSERT(out == nullptr, "Not built yet.");
  return 0;
}
u64 zn_cluster_reuse_table_destroy(zn_cluster_reuse_table*) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
u64 zn_cluster_reuse_table_allocate(zn_cluster_reuse_table*, const hx_range_list*, u32*) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
u64 zn_cluster_reuse_table_set_reusable(zn_cluster_reuse_table*, u32, bool, u32) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
u64 zn_cluster_reuse_table_correct(zn_cluster_reuse_table*, u32, bool) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
u64 zn_cluster_reuse_table_get_is_reusable(zn_cluster_reuse_table*, u32, bool, u32*) {
  HX_ASSERT(false, "Not built yet.");
  return 0;
}
void zn_cluster_reuse_table_check(const zn_cluster_reuse_table*) {
  HX_ASSERT(false, "Not built yet.");
}
