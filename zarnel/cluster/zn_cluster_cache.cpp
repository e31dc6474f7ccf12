// The cluster cache: start and its undo, check-out, check-in, the header and
// body caches with eviction and body room, write-back, settings, sizing,
// memory usage and destruction. The services on the same object are in
// zn_cluster_cache_services.cpp.
#include "zarnel/cluster/zn_cluster_cache.h"

#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"

u64 zn_cluster_cache_create(zn_cluster_cache** /*out*/, log_object* /*log*/,
                            zn_statistics* /*statistics*/, zn_states* /*states*/,
                            const char* /*root_directory*/, const zn_settings* /*settings*/,
                            zn_integrity* /*integrity*/, hx_quarantine* /*quarantine*/,
                            zn_blocklet_extractor* /*extractor*/,
                            const zn_cluster_cache_calls* /*calls*/, bool /*start_now*/) {
  HX_FAIL("zn_cluster_cache_create: not built yet.");
  return 0;
}

u64 zn_cluster_cache_destroy(zn_cluster_cache* /*cache*/, log_object* /*log*/) {
  HX_FAIL("zn_cluster_cache_destroy: not built yet.");
  return 0;
}

u64 zn_cluster_cache_check_out(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                               zn_blob_budget* /*budget*/, u32 /*cluster*/, u32 /*flags*/,
                               zn_cluster** /*out*/) {
  HX_FAIL("zn_cluster_cache_check_out: not built yet.");
  return 0;
}

u64 zn_cluster_cache_check_out_unlimited(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                                         u32 /*cluster*/, u32 /*flags*/, zn_cluster** /*out*/) {
  HX_FAIL("zn_cluster_cache_check_out_unlimited: not built yet.");
  return 0;
}

u64 zn_cluster_cache_check_in(zn_cluster_cache* /*cache*/, zn_cluster* /*cluster*/, u32 /*flags*/) {
  HX_FAIL("zn_cluster_cache_check_in: not built yet.");
  return 0;
}

u64 zn_cluster_cache_read_body(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                               zn_cluster* /*cluster*/) {
  HX_FAIL("zn_cluster_cache_read_body: not built yet.");
  return 0;
}

u64 zn_cluster_cache_flush_clusters(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                                    const array_t* /*clusters*/) {
  HX_FAIL("zn_cluster_cache_flush_clusters: not built yet.");
  return 0;
}

u64 zn_cluster_cache_flush_modified(zn_cluster_cache* /*cache*/, log_object* /*log*/) {
  HX_FAIL("zn_cluster_cache_flush_modified: not built yet.");
  return 0;
}

u64 zn_cluster_cache_evict_clean(zn_cluster_cache* /*cache*/, log_object* /*log*/) {
  HX_FAIL("zn_cluster_cache_evict_clean: not built yet.");
  return 0;
}

u64 zn_cluster_cache_drain_queue(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_drain_queue: not built yet.");
  return 0;
}

bool zn_cluster_cache_queue_draining(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_queue_draining: not built yet.");
  return false;
}

bool zn_cluster_cache_is_cluster_settled(zn_cluster_cache* /*cache*/, u32 /*cluster*/) {
  HX_FAIL("zn_cluster_cache_is_cluster_settled: not built yet.");
  return false;
}

u64 zn_cluster_cache_commit_temporary(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                                      u32 /*cluster*/) {
  HX_FAIL("zn_cluster_cache_commit_temporary: not built yet.");
  return 0;
}

u64 zn_cluster_cache_update_settings(zn_cluster_cache* /*cache*/, log_object* /*log*/) {
  HX_FAIL("zn_cluster_cache_update_settings: not built yet.");
  return 0;
}

zn_cluster_table* zn_cluster_cache_get_cluster_table(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_get_cluster_table: not built yet.");
  return nullptr;
}

u64 zn_cluster_cache_get_body_tree(zn_cluster_cache* /*cache*/, zn_cluster_body_tree** /*out*/) {
  HX_FAIL("zn_cluster_cache_get_body_tree: not built yet.");
  return 0;
}

u64 zn_cluster_cache_get_header_log(zn_cluster_cache* /*cache*/, zn_cluster_header_log** /*out*/) {
  HX_FAIL("zn_cluster_cache_get_header_log: not built yet.");
  return 0;
}

u64 zn_cluster_cache_get_allocator(zn_cluster_cache* /*cache*/, zn_cluster_allocator** /*out*/) {
  HX_FAIL("zn_cluster_cache_get_allocator: not built yet.");
  return 0;
}

u32 zn_cluster_cache_get_created_count(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_get_created_count: not built yet.");
  return 0;
}

u32 zn_cluster_cache_get_highest_cluster(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_get_highest_cluster: not built yet.");
  return 0;
}

u64 zn_cluster_cache_get_counts(zn_cluster_cache* /*cache*/, u64* /*pool_count*/,
                                bool* /*index_full*/) {
  HX_FAIL("zn_cluster_cache_get_counts: not built yet.");
  return 0;
}

void zn_cluster_cache_get_memory_usage(zn_cluster_cache* /*cache*/, zn_memory_report* /*report*/) {
  HX_FAIL("zn_cluster_cache_get_memory_usage: not built yet.");
}

u64 zn_cluster_cache_get_header_slots(const zn_settings* /*settings*/, zn_states* /*states*/) {
  HX_FAIL("zn_cluster_cache_get_header_slots: not built yet.");
  return 0;
}

u64 zn_cluster_cache_get_body_slots(const zn_settings* /*settings*/) {
  HX_FAIL("zn_cluster_cache_get_body_slots: not built yet.");
  return 0;
}

u64 zn_cluster_cache_get_cluster_memory(const zn_settings* /*settings*/, zn_states* /*states*/) {
  HX_FAIL("zn_cluster_cache_get_cluster_memory: not built yet.");
  return 0;
}

bool zn_cluster_cache_is_started(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_is_started: not built yet.");
  return false;
}

void zn_cluster_cache_ensure_started(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_ensure_started: not built yet.");
}

u64 zn_cluster_cache_find_blocklet(zn_cluster_cache* /*cache*/, zn_statistics* /*statistics*/,
                                   u64 /*key*/, array_t* /*clusters*/) {
  HX_FAIL("zn_cluster_cache_find_blocklet: not built yet.");
  return 0;
}

u64 zn_cluster_cache_get_index_count(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_get_index_count: not built yet.");
  return 0;
}

void zn_cluster_cache_check(const zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_check: not built yet.");
}

u64 zn_cluster_cache_reserve_body_room(zn_cluster_cache* /*cache*/, log_object* /*log*/) {
  HX_FAIL("zn_cluster_cache_reserve_body_room: not built yet.");
  return 0;
}

void zn_cluster_cache_release_body_room(zn_cluster_cache* /*cache*/) {
  HX_FAIL("zn_cluster_cache_release_body_room: not built yet.");
}

void zn_cluster_cache_add_to_body_cache(zn_cluster_cache* /*cache*/, zn_cluster* /*cluster*/) {
  HX_FAIL("zn_cluster_cache_add_to_body_cache: not built yet.");
}

u64 zn_cluster_cache_load_body(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                               zn_cluster* /*cluster*/) {
  HX_FAIL("zn_cluster_cache_load_body: not built yet.");
  return 0;
}

u64 zn_cluster_cache_read_header(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                                 zn_blob_budget* /*budget*/, u32 /*cluster*/,
                                 zn_cluster** /*out*/) {
  HX_FAIL("zn_cluster_cache_read_header: not built yet.");
  return 0;
}

u64 zn_cluster_cache_fill_record(zn_cluster_cache* /*cache*/, zn_cluster* /*cluster*/,
                                 bool /*is_new*/, zn_cluster_cache_record* /*record*/) {
  HX_FAIL("zn_cluster_cache_fill_record: not built yet.");
  return 0;
}

u64 zn_cluster_cache_sync_statistics_and_flags(zn_cluster_cache* /*cache*/, zn_cluster* /*cluster*/,
                                               zn_cluster_cache_record* /*record*/) {
  HX_FAIL("zn_cluster_cache_sync_statistics_and_flags: not built yet.");
  return 0;
}

void zn_cluster_cache_store_figures(zn_cluster* /*cluster*/, zn_cluster_cache_record* /*record*/) {
  HX_FAIL("zn_cluster_cache_store_figures: not built yet.");
}

u64 zn_cluster_cache_insert_record(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                                   const zn_cluster_cache_record& /*record*/) {
  HX_FAIL("zn_cluster_cache_insert_record: not built yet.");
  return 0;
}

zn_cluster_cache_record* zn_cluster_cache_peek_record(zn_cluster_cache* /*cache*/,
                                                      u32 /*cluster*/) {
  HX_FAIL("zn_cluster_cache_peek_record: not built yet.");
  return nullptr;
}

u64 zn_cluster_cache_evict_cluster(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                                   zn_cluster* /*cluster*/) {
  HX_FAIL("zn_cluster_cache_evict_cluster: not built yet.");
  return 0;
}

u64 zn_cluster_cache_write_cluster(zn_cluster_cache* /*cache*/, log_object* /*log*/,
                                   zn_cluster* /*cluster*/, bool /*blocking*/, bool /*copy*/) {
  HX_FAIL("zn_cluster_cache_write_cluster: not built yet.");
  return 0;
}

void zn_cluster_cache_lock_cluster(zn_cluster_cache* /*cache*/, u32 /*cluster*/) {
  HX_FAIL("zn_cluster_cache_lock_cluster: not built yet.");
}

bool zn_cluster_cache_try_lock_cluster(zn_cluster_cache* /*cache*/, u32 /*cluster*/) {
  HX_FAIL("zn_cluster_cache_try_lock_cluster: not built yet.");
  return false;
}

void zn_cluster_cache_unlock_cluster(zn_cluster_cache* /*cache*/, u32 /*cluster*/,
                                     bool /*mutex_held*/) {
  HX_FAIL("zn_cluster_cache_unlock_cluster: not built yet.");
}

u64 zn_cluster_cache_create_with(zn_cluster_cache** /*out*/, log_object* /*log*/,
                                 zn_statistics* /*statistics*/, zn_states* /*states*/,
                                 const char* /*root_directory*/, const zn_settings* /*settings*/,
                                 zn_integrity* /*integrity*/, hx_quarantine* /*quarantine*/,
                                 zn_blocklet_extractor* /*extractor*/,
                                 const zn_cluster_cache_calls* /*calls*/, bool /*start_now*/,
                                 const zn_work_queue_clock* /*clock*/) {
  HX_FAIL("zn_cluster_cache_create_with: not built yet.");
  return 0;
}

void zn_cluster_cache_fail_start_at(u32 /*step*/) {}
