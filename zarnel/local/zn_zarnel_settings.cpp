#include "zarnel/local/zn_zarnel_settings.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "halvex/containers/hx_kvparam.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_pathname.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/index/zn_index_cache.h"
#include "zarnel/maint/zn_verify_scrub.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_setting.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_file.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/settings/zn_settings_text.h"

namespace {

i64 integer(const zn_settings* s, u32 id) { return zn_settings_get_integer(s, id); }

u64 update_failed(u64 es) {
  es_add(es, "Error updating settings.");
  return es;
}

// A settings object the update builds its candidate in, destroyed with it.
struct Candidate {
  zn_settings* s = zn_settings_create();
  Candidate() = default;
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;
  ~Candidate() { zn_settings_destroy(s); }
};

// Step 1 of both updates: the candidate is the settings as last saved (the
// pending object) with the source applied, and must pass the rules against
// the current ones. Building on what was saved rather than on the current
// settings keeps an earlier local update, whose values wait in the file for
// the next open, from being written over by the next update of either kind.
u64 prepare_candidate(zn_zarnel* pool, const zn_settings_array* source, log_object* log,
                      zn_settings* candidate) {
  zn_settings_copy(pool->pending_settings, candidate);
  u64 es = zn_settings_array_apply(source, candidate);
  if (es == 0) es = zn_zarnel_validate_settings(pool, log, candidate);
  if (es == 0) return 0;
  es_add(es, "The settings provided are invalid.");
  es_set_code(es, ZN_ERROR_BAD_SETTINGS);
  return update_failed(es);
}

// Adds the rule's text to `es` (a new stack when 0) when the threshold grew,
// so both thresholds' texts come back together.
u64 tenure_rule(u64 es, const zn_settings* current, const zn_settings* next, u32 id,
                const char* what) {
  const i64 from = integer(current, id);
  const i64 to = integer(next, id);
  if (to <= from) return es;
  return es_create_or_add(es, ZN_ERROR_BAD_SETTINGS,
                          "%s tenure threshold cannot be increased (from %ld to %ld).", what,
                          static_cast<long>(from), static_cast<long>(to));
}

// Writes into `current` each value that differs between `before` and
// `after`: the values this update changed, and no other (a local update's
// values wait for the next open). The current settings are read without a
// lock by every thread using the pool, so a reader of any other setting
// sees no write at all; past the remote comparison only run-time integers
// differ, each written as one aligned 64-bit store.
void take_changed_values(const zn_settings* before, const zn_settings* after,
                         zn_settings* current) {
  for (u32 id = 0; id < ZN_SETTINGS_COUNT; id++) {
    const zn_setting* to = zn_settings_record(after, id);
    if (zn_setting_equal(zn_settings_record(before, id), to)) continue;
    if (to->kind != ZN_SETTING_STRING) {
      zn_settings_set_integer(current, id, to->value);
    } else if (u64 es = zn_settings_set_string(current, id, to->text.c_str())) {
      es_free(es);  // unreachable: a settings object held the text already
    }
  }
}

}  // namespace

// ------------------------------------------------------------ memory

u64 zn_zarnel_get_memory_estimate(zn_zarnel* pool, zn_memory_report* record) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  *record = zn_memory_report{};
  if (pool->index != nullptr) {
    zn_index_statistics figures{};
    zn_index_get_statistics(pool->index, &figures);
    record->index = figures.index_memory;
  }
  // The cache is created unstarted at open and starts on first use; an
  // estimate must not be what starts it (and allocates what it reports).
  if (pool->cluster_cache != nullptr && zn_cluster_cache_is_started(pool->cluster_cache))
    zn_cluster_cache_get_memory_usage(pool->cluster_cache, record);
  const zn_settings* s = pool->settings;
  const i64 blocklets = integer(s, ZN_SETTING_BlockletBufferSize);
  const i64 buffers = std::max({integer(s, ZN_SETTING_StoreBufferSize) + blocklets,
                                integer(s, ZN_SETTING_RetrieveBufferSize) + blocklets,
                                integer(s, ZN_SETTING_RetrieveStreamBufferSize),
                                integer(s, ZN_SETTING_DeleteBufferSize_) + blocklets});
  record->total = pool->baseline_memory + record->index +
                  static_cast<u64>(integer(s, ZN_SETTING_ClusterHeaderCacheSize)) +
                  static_cast<u64>(integer(s, ZN_SETTING_ClusterBodyCacheSize)) +
                  static_cast<u64>(integer(s, ZN_SETTING_ClusterQueueSize)) +
                  static_cast<u64>(buffers);
  return 0;
}

// ------------------------------------------------------------ rules

u64 zn_zarnel_validate_settings(zn_zarnel* pool, log_object* log, const zn_settings* next) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  const zn_settings* current = pool->settings;
  u32 first = 0;
  if (!zn_settings_compare(current, next, ZN_COMPARE_CREATE_TIME, &first))
    return es_create(ZN_ERROR_BAD_SETTINGS,
                     "Create-time settings are fixed and cannot be modified: %s is different.",
                     zn_settings_get_name(first));
  if (u64 es = zn_settings_verify_all(next, nullptr)) return es;
  u64 es = tenure_rule(0, current, next, ZN_SETTING_BlockletTenureThreshold_, "Blocklet");
  es = tenure_rule(es, current, next, ZN_SETTING_BLOBTenureThreshold_, "BLOB");
  if (es != 0) return es;
  if (u64 es = zn_cluster_header_log_validate_settings(next, pool->states, log)) return es;
  if (u64 es = zn_settings_check_no_decrease(current, next)) return es;
  const i64 initial = zn_states_get(pool->states, ZN_STATES_INITIAL_COMPRESSION_FUNCTION);
  const i64 compression = integer(next, ZN_SETTING_CompressionFunction);
  if (initial == 0 && compression != 0)
    log_optional(log, LOG_WARNING,
                 "Turning on compression in a repository created with compression\n"
                 "disabled, may cause the MIVO to create small cluster bodies.");
  if (initial != 0 && compression == 0)
    log_optional(log, LOG_WARNING,
                 "Turning off compression in a repository created with compression\n"
                 "enabled, may cause the MIVO to cache cluster headers less efficiently.");
  return 0;
}

// ------------------------------------------------------------ updates

u64 zn_zarnel_update_settings(zn_zarnel* pool, const zn_settings_array* source, log_object* log) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  std::lock_guard<std::mutex> serialised(pool->settings_update_mutex);
  Candidate next;
  if (u64 es = prepare_candidate(pool, source, log, next.s)) return es;
  u32 first = 0;
  if (!zn_settings_compare(pool->pending_settings, next.s, ZN_COMPARE_REMOTE, &first))
    return update_failed(es_create(ZN_ERROR_NOT_SUPPORTED, "%s can only be changed locally.",
                                   zn_settings_get_name(first)));
  if (u64 es = zn_settings_save(pool->statistics, log, next.s, rope_cstr(pool->settings_file)))
    return update_failed(es);
  zn_settings_log_changes(pool->pending_settings, next.s, log);
  take_changed_values(pool->pending_settings, next.s, pool->settings);
  zn_settings_copy(next.s, pool->pending_settings);
  zn_settings_check(pool->settings);
  zn_settings_check(pool->pending_settings);

  // The new values are current from here, so every member is told even
  // when an earlier step failed; the first failure is the answer. The
  // members read the current settings in place and take up what they
  // cache.
  u64 es = zn_zarnel_load_extra_parameters(log, rope_cstr(pool->root_dir), pool->settings);
  if (pool->work_queue != nullptr) zn_work_queue_settings_changed(pool->work_queue, log);
  if (pool->verify_scrub != nullptr) zn_verify_scrub_set_types(pool->verify_scrub, log);
  if (pool->cluster_cache != nullptr)
    es = es_merge(es, zn_cluster_cache_update_settings(pool->cluster_cache, log));
  return es == 0 ? 0 : update_failed(es);
}

u64 zn_zarnel_update_settings_locally(zn_zarnel* pool, const zn_settings_array* source,
                                      log_object* log, bool validate) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  HX_ASSERT(validate, "Attempting to skip settings validation checks in non-debug build.");
  std::lock_guard<std::mutex> serialised(pool->settings_update_mutex);
  Candidate next;
  if (u64 es = prepare_candidate(pool, source, log, next.s)) return es;
  const bool verify = integer(pool->settings, ZN_SETTING_ClusterFatBlockletPercent_) !=
                      integer(next.s, ZN_SETTING_ClusterFatBlockletPercent_);
  const i64 verify_before = zn_states_get(pool->states, ZN_STATES_CLUSTER_TABLE_VERIFY);
  if (verify) {
    // The trigger reaches the disk before the setting that needs it: the
    // next open applies whatever the settings file holds, and a crash
    // between the two writes then costs at most a verify nobody needed.
    zn_states_set(pool->states, ZN_STATES_CLUSTER_TABLE_VERIFY,
                  ZN_ZARNEL_CLUSTER_TABLE_VERIFY_TRIGGERED);
    if (u64 es = zn_states_save(pool->states, log, pool->statistics, rope_cstr(pool->states_file),
                                false)) {
      zn_states_set(pool->states, ZN_STATES_CLUSTER_TABLE_VERIFY, verify_before);
      return update_failed(es);
    }
  }
  if (u64 es = zn_settings_save(pool->statistics, log, next.s, rope_cstr(pool->settings_file))) {
    // The setting did not change, so neither does its consequence; the
    // next states save writes the value of before back over the trigger.
    if (verify) zn_states_set(pool->states, ZN_STATES_CLUSTER_TABLE_VERIFY, verify_before);
    return update_failed(es);
  }
  if (verify)
    log_optional(log, LOG_NOTICE,
                 "Setting %s has changed. An automatic cluster table verify has been triggered.",
                 zn_settings_get_name(ZN_SETTING_ClusterFatBlockletPercent_));
  zn_settings_log_changes(pool->pending_settings, next.s, log);
  zn_settings_copy(next.s, pool->pending_settings);
  return 0;
}

// ------------------------------------------------------------ extra parameters

u64 zn_zarnel_load_extra_parameters(log_object* log, const char* root_directory,
                                    const zn_settings* settings) {
  const std::string& setting = zn_settings_string(settings, ZN_SETTING_INIFilePath);
  if (setting.empty()) return 0;
  const std::string path =
      pn_is_relative(setting.c_str()) ? std::string(root_directory) + setting : setting;
  const u64 es = hx_kvparam_load_file(path.c_str());
  if (es == 0) {
    log_optional(log, LOG_NOTICE, "Loaded extra parameters from %s.", setting.c_str());
    return 0;
  }
  if (es_code(es) == ES_NOT_FOUND) {
    if (log != nullptr) log_errstack(log, LOG_WARNING, __FILE__, "", __LINE__, es);
    es_free(es);
    return 0;
  }
  return es;
}

// ------------------------------------------------------------ index and cache

u32 zn_zarnel_get_index_cache_mode(const zn_zarnel* pool) {
  return zn_index_get_cache_mode(pool->index);
}

u64 zn_zarnel_get_index_mode_cycle_count(zn_zarnel* pool, u32 mode) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  if (pool->index == nullptr) return 0;
  return zn_index_get_mode_cycle_count(pool->index, mode);
}

zn_cluster_body_tree* zn_zarnel_get_cluster_body_tree(zn_zarnel* pool) {
  zn_zarnel_check(pool, HX_CHECK_LIGHT);
  if (pool->cluster_cache == nullptr) return nullptr;
  zn_cluster_body_tree* tree = nullptr;
  const u64 es = zn_cluster_cache_get_body_tree(pool->cluster_cache, &tree);
  if (es != 0) {
    es_free(es);
    return nullptr;
  }
  return tree;
}
