#include "zarnel/cluster/zn_blocklet_map.h"

#include "halvex/foundation/hx_assert.h"

u64 zn_blocklet_map_create(u64, log_object*, zn_blocklet_map** out) {
  *out = nullptr;
  HX_FAIL("Not built yet.");
  return 0;
}
u64 zn_blocklet_map_insert(zn_blocklet_map*, u64, u32) {
  HX_FAIL("Not built yet.");
  return 0;
}
bool zn_blocklet_map_try_insert(zn_blocklet_map*, u64, u32, u64*) {
  HX_FAIL("Not built yet.");
  return false;
}
u64 zn_blocklet_map_lookup(zn_blocklet_map*, u64, array_t*) {
  HX_FAIL("Not built yet.");
  return 0;
}
bool zn_blocklet_map_remove(zn_blocklet_map*, u64, u32) {
  HX_FAIL("Not built yet.");
  return false;
}
u64 zn_blocklet_map_get_count(const zn_blocklet_map*) {
  HX_FAIL("Not built yet.");
  return 0;
}
void zn_blocklet_map_for_each(zn_blocklet_map*, void*, void (*)(void*, u64),
                              bool (*)(void*, u64, u32)) {
  HX_FAIL("Not built yet.");
}
u64 zn_blocklet_map_get_memory(const zn_blocklet_map*) {
  HX_FAIL("Not built yet.");
  return 0;
}
u64 zn_blocklet_map_predict_memory(u64) {
  HX_FAIL("Not built yet.");
  return 0;
}
void zn_blocklet_map_destroy(zn_blocklet_map* map) {
  if (map != nullptr) HX_FAIL("Not built yet.");
}
u64 zn_blocklet_map_get_slot_count(const zn_blocklet_map*) {
  HX_FAIL("Not built yet.");
  return 0;
}
u64 zn_blocklet_map_slot_count_for(u64) {
  HX_FAIL("Not built yet.");
  return 0;
}
