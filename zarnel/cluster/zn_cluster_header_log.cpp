// The cluster header log.
#include "zarnel/cluster/zn_cluster_header_log.h"

#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"

namespace {
u64 not_built() {
  HX_FAIL("not built yet");
  return 0;
}
}  // namespace

u64 zn_cluster_header_log_open(zn_cluster_body_tree*, zn_cluster_pool*, hx_quarantine*, log_object*,
                               const zn_settings*, zn_states*, zn_statistics*, const char*,
                               zn_cluster_header_log** out) {
  *out = nullptr;
  return not_built();
}
u64 zn_cluster_header_log_create(zn_statistics*, const zn_settings*, zn_states*, log_object*,
                                 const char*) {
  return not_built();
}
u64 zn_cluster_header_log_validate_settings(const zn_settings*, zn_states*, log_object*) {
  return not_built();
}
void zn_cluster_header_log_check_version(const zn_settings*) { not_built(); }
void zn_cluster_header_log_check(const zn_cluster_header_log*) { not_built(); }
u64 zn_cluster_header_log_destroy(zn_cluster_header_log*, log_object*) { return not_built(); }
u64 zn_cluster_header_log_flush(zn_cluster_header_log*, log_object*, bool) { return not_built(); }
u64 zn_cluster_header_log_read(zn_cluster_header_log*, log_object*, u32, zn_cluster**) {
  return not_built();
}
u64 zn_cluster_header_log_load(zn_cluster_header_log*, log_object*, u32, u8**, u64*, zn_cluster**) {
  return not_built();
}
u64 zn_cluster_header_log_quarantine_entry(zn_cluster_header_log*, hx_quarantine_event*, u32, bool,
                                           log_object*) {
  return not_built();
}
u8* zn_cluster_header_log_make_entry(zn_cluster_header_log*, const zn_cluster*) {
  not_built();
  return nullptr;
}
zn_cluster* zn_cluster_header_log_parse_entry(zn_cluster_header_log*, u32, const u8*) {
  not_built();
  return nullptr;
}
u32 zn_cluster_header_log_get_entry_size(const zn_cluster_header_log* l) { return l->entry_size; }
zn_cluster_pool* zn_cluster_header_log_get_pool(zn_cluster_header_log* l) { return l->pool; }
u32 zn_cluster_header_log_get_offset(zn_cluster_header_log*, u32) { return not_built(); }
u32 zn_cluster_header_log_get_cluster_count(zn_cluster_header_log*) { return not_built(); }
u32 zn_cluster_header_log_get_highest_cluster(zn_cluster_header_log*) { return not_built(); }
u64 zn_cluster_header_log_get_disk_size(zn_cluster_header_log*) { return not_built(); }
void zn_cluster_header_log_get_statistics(zn_cluster_header_log*, zn_memory_report*) {
  not_built();
}
std::string zn_cluster_header_log_get_entry_location(zn_cluster_header_log*, u32, u64*) {
  not_built();
  return {};
}
void zn_cluster_header_log_set_cache(zn_cluster_header_log*, zn_cluster_cache*) { not_built(); }
void zn_cluster_header_log_settings_changed(zn_cluster_header_log* l) { l->settings_changed = 1; }

zn_cluster_header_log_iterator* zn_cluster_header_log_iterator_create(zn_cluster_header_log*, u32,
                                                                      bool) {
  not_built();
  return nullptr;
}
u32 zn_cluster_header_log_iterator_next(zn_cluster_header_log_iterator*) { return not_built(); }
u32 zn_cluster_header_log_iterator_get_count(zn_cluster_header_log_iterator*) {
  return not_built();
}
void zn_cluster_header_log_iterator_destroy(zn_cluster_header_log_iterator*) { not_built(); }

u64 zn_cluster_header_log_free_count(const zn_cluster_header_log*) { return not_built(); }
bool zn_cluster_header_log_has_space(const zn_cluster_header_log*, u64) { return not_built(); }
u64 zn_cluster_header_log_compute_capacity(zn_cluster_header_log*, log_object*, u64) {
  return not_built();
}
void zn_cluster_header_log_roll_over(zn_cluster_header_log*, log_object*) { not_built(); }
u64 zn_cluster_header_log_write_entries(zn_cluster_header_log*, log_object*,
                                        zn_cluster_header_log_element*, u64,
                                        zn_cluster_header_log_element*, u64, bool) {
  return not_built();
}
u64 zn_cluster_header_log_read_entries(zn_cluster_header_log*, log_object*, u64, u64, u8*, bool) {
  return not_built();
}
bool zn_cluster_header_log_collect_forensics(zn_cluster_header_log*, log_object*, const char*, u32,
                                             u64, const u8*) {
  return not_built();
}
void zn_cluster_header_log_lock_wait(zn_cluster_header_log*, u32) { not_built(); }
void zn_cluster_header_log_unlock(zn_cluster_header_log*, u32) { not_built(); }
