#include "zarnel/cluster/zn_cluster_cache_index.h"

#include "halvex/foundation/hx_assert.h"

u64 zn_cluster_cache_index_create(const zn_settings*, zn_states*, log_object*, u64,
                                  zn_cluster_cache_index** out) {
  *out = nullptr;
  HX_FAIL("Not built yet.");
  return 0;
}
void zn_cluster_cache_index_add_range(zn_cluster_cache_index*, zn_cluster*, u32, u32, bool) {
  HX_FAIL("Not built yet.");
}
void zn_cluster_cache_index_add_cluster(zn_cluster_cache_index*, zn_cluster*, bool) {
  HX_FAIL("Not built yet.");
}
void zn_cluster_cache_index_remove_cluster(zn_cluster_cache_index*, zn_cluster*) {
  HX_FAIL("Not built yet.");
}
void zn_cluster_cache_index_remove_unreferenced(zn_cluster_cache_index*, zn_cluster*) {
  HX_FAIL("Not built yet.");
}
u64 zn_cluster_cache_index_lookup(zn_cluster_cache_index*, zn_statistics*, u64, array_t*) {
  HX_FAIL("Not built yet.");
  return 0;
}
u64 zn_cluster_cache_index_get_count(zn_cluster_cache_index*) {
  HX_FAIL("Not built yet.");
  return 0;
}
bool zn_cluster_cache_index_is_full(zn_cluster_cache_index*) {
  HX_FAIL("Not built yet.");
  return false;
}
u64 zn_cluster_cache_index_get_memory(zn_cluster_cache_index*) {
  HX_FAIL("Not built yet.");
  return 0;
}
u64 zn_cluster_cache_index_get_cluster_memory(const zn_settings*, zn_states*) {
  HX_FAIL("Not built yet.");
  return 0;
}
u64 zn_cluster_cache_index_resize(log_object*, zn_cluster_cache_index*, const zn_settings*,
                                  zn_states*, u64) {
  HX_FAIL("Not built yet.");
  return 0;
}
void zn_cluster_cache_index_destroy(zn_cluster_cache_index* index) {
  if (index != nullptr) HX_FAIL("Not built yet.");
}
