#include "zarnel/view/zn_cluster_view.h"

#include "halvex/foundation/hx_assert.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

u64 zn_cluster_view_create(zn_cluster_view** out, log_object* log, zn_cluster_cache* cache,
                           const zn_settings* settings, zn_statistics* statistics,
                           zn_states* states, zn_session_journal* journal) {
  HX_ASSERT(false, "not yet");
  return {};
}

void zn_cluster_view_destroy(zn_cluster_view* view) { HX_ASSERT(false, "not yet"); }

void zn_cluster_view_check(const zn_cluster_view* view) { HX_ASSERT(false, "not yet"); }

u64 zn_cluster_view_check_out(zn_cluster_view* view, log_object* log, u32 cluster, u32 flags,
                              zn_cluster** out) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_check_out_budgeted(zn_cluster_view* view, log_object* log,
                                       zn_blob_budget* budget, u32 cluster, u32 flags,
                                       zn_cluster** out) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_check_in(zn_cluster_view* view, zn_cluster* cluster, u32 flags) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_get_store_cluster(zn_cluster_view* view, log_object* log,
                                      const zn_blocklet_hash* hash, bool dedupe, zn_cluster** out,
                                      bool* matched) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_release_cluster(zn_cluster_view* view, log_object* log, zn_cluster* cluster) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_release_clusters(zn_cluster_view* view, log_object* log) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_flush(zn_cluster_view* view, log_object* log) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_drain_queue(zn_cluster_view* view) {
  HX_ASSERT(false, "not yet");
  return {};
}

bool zn_cluster_view_tolerates_zero_references(zn_cluster_view* view) {
  HX_ASSERT(false, "not yet");
  return {};
}

bool zn_cluster_view_is_rebuilding(zn_cluster_view* view) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_correct_cluster_flags(zn_cluster_view* view, zn_cluster* cluster,
                                          log_object* log) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_get_cluster_table_flag(zn_cluster_view* view, u32 cluster, u32 flags, bool all,
                                           bool* out) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_read_body(zn_cluster_view* view, log_object* log, zn_cluster* cluster) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_compact(zn_cluster_view* view, log_object* log, zn_cluster* cluster, u64* bytes,
                            bool* done) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_verify_cluster(zn_cluster_view* view, log_object* log,
                                   zn_cluster_context* context, zn_cluster* cluster, u32 check_flag,
                                   bool* corrupt) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_get_blocklets(zn_cluster_view* view, log_object* log, zn_cluster* cluster,
                                  hx_compress_set set, zn_cluster_context* context,
                                  array_t* requests) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_find_blocklet(zn_cluster_view* view, zn_statistics* statistics, u64 key,
                                  array_t* clusters) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_quarantine_header_entry(zn_cluster_view* view, hx_quarantine_event* event,
                                            u32 cluster, log_object* log) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_commit_temporary(zn_cluster_view* view, log_object* log, u32 cluster) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_liberate_cluster(zn_cluster_view* view, zn_blocklet_filter* filter,
                                     log_object* log, u32 cluster, zn_statistics* statistics,
                                     bool keep, bool* compaction_candidate) {
  HX_ASSERT(false, "not yet");
  return {};
}

u32 zn_cluster_view_get_created_count(zn_cluster_view* view) {
  HX_ASSERT(false, "not yet");
  return {};
}

u32 zn_cluster_view_get_highest_cluster_number(zn_cluster_view* view) {
  HX_ASSERT(false, "not yet");
  return {};
}

void zn_cluster_view_get_memory_usage(zn_cluster_view* view, zn_memory_report* report) {
  HX_ASSERT(false, "not yet");
}

u64 zn_cluster_view_get_counts(zn_cluster_view* view, u64* pool_count, bool* index_full) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_get_index_count(zn_cluster_view* view) {
  HX_ASSERT(false, "not yet");
  return {};
}

void zn_cluster_view_start_cache(zn_cluster_view* view) { HX_ASSERT(false, "not yet"); }

zn_cluster_cache* zn_cluster_view_get_cache(zn_cluster_view* view) {
  HX_ASSERT(false, "not yet");
  return nullptr;
}

u64 zn_cluster_view_get_header_log_offset(zn_cluster_view* view, u32 cluster, u32* offset) {
  HX_ASSERT(false, "not yet");
  return {};
}

u64 zn_cluster_view_get_disk_usage(zn_cluster_view* view, u64* bytes) {
  HX_ASSERT(false, "not yet");
  return {};
}
