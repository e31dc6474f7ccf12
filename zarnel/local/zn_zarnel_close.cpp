#include "zarnel/local/zn_zarnel_close.h"

#include <atomic>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_library.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/base/zn_zarnel_registry.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/local/zn_zarnel_open.h"
#include "zarnel/maint/zn_verify_scrub.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_blocklet_extractor.h"
#include "zarnel/store/zn_blocklet_filter.h"
#include "zarnel/store/zn_integrity.h"
#include "zarnel/store/zn_retrieve_queue.h"

namespace {

std::atomic<zn_zarnel_close_step_fn> g_step_hook{nullptr};
std::atomic<void*> g_step_arg{nullptr};

void before(zn_zarnel* pool, u32 step) {
  if (zn_zarnel_close_step_fn hook = g_step_hook.load(std::memory_order_acquire))
    hook(g_step_arg.load(std::memory_order_acquire), pool, step);
}

u64 close_pool(zn_zarnel* pool, bool save, bool keep_lock_file, log_object* log) {
  zn_zarnel_check(pool, ZN_ZARNEL_CHECK_FULL);
  u64 es = 0;
  auto keep = [&es](u64 error) { es = es_merge(es, error); };

  // 1: the registry first. A low-memory reclaim on any thread asks every
  // registered pool for its index's cycles; the removal waits for one in
  // flight (the registry's mutex), and none finds this pool afterwards,
  // while its members go.
  before(pool, 1);
  zn_zarnel_registry* registry = zn_library_registry();
  if (zn_zarnel_registry_is_started(registry) && zn_zarnel_registry_contains(registry, pool))
    zn_zarnel_registry_remove(registry, pool);
  // 2: nothing starts the pending-work thread; its slot stays empty.
  before(pool, 2);
  HX_ASSERT(pool->pending_thread == nullptr, "Pending-work thread is not supported.");
  // 3: the verify scrub, before the work queue it queues on terminates:
  // its running jobs are cancelled and its threads joined.
  before(pool, 3);
  zn_verify_scrub_destroy(pool->verify_scrub);
  pool->verify_scrub = nullptr;
  before(pool, 4);
  if (pool->work_queue != nullptr) zn_work_queue_terminate(pool->work_queue, log);
  before(pool, 5);
  if (pool->retrieve_queue != nullptr) zn_retrieve_queue_destroy(pool->retrieve_queue);
  pool->retrieve_queue = nullptr;
  before(pool, 6);
  if (pool->blob_tree != nullptr) zn_blob_tree_destroy(pool->blob_tree, log);
  pool->blob_tree = nullptr;
  before(pool, 7);
  if (pool->parse_context != nullptr) blocklet_parser_destroy(pool->parse_context);
  pool->parse_context = nullptr;
  before(pool, 8);
  if (pool->cluster_cache != nullptr) keep(zn_cluster_cache_destroy(pool->cluster_cache, log));
  pool->cluster_cache = nullptr;
  before(pool, 9);
  if (pool->integrity != nullptr) zn_integrity_destroy(pool->integrity);
  pool->integrity = nullptr;
  before(pool, 10);
  if (pool->extractor != nullptr) zn_wrap_blocklet_extractor_destroy(pool->extractor);
  pool->extractor = nullptr;
  before(pool, 11);
  if (pool->master_journal != nullptr) keep(zn_master_journal_destroy(pool->master_journal, log));
  pool->master_journal = nullptr;
  before(pool, 12);
  if (pool->index != nullptr) keep(zn_index_close(pool->index, log));
  pool->index = nullptr;
  before(pool, 13);
  if (pool->quarantine != nullptr) hx_quarantine_destroy(pool->quarantine);
  pool->quarantine = nullptr;
  before(pool, 14);
  if (pool->states != nullptr) {
    if (save)
      keep(
          zn_states_save(pool->states, log, pool->statistics, rope_cstr(pool->states_file), false));
    zn_states_destroy(pool->states);
  }
  pool->states = nullptr;
  before(pool, 15);
  // The lock file's release below still counts into the statistics, after
  // they were saved: the count is lost with the object, as the release's
  // own, unsaved.
  zn_statistics* statistics = pool->statistics;
  if (statistics != nullptr && save)
    keep(zn_statistics_save(statistics, log, rope_cstr(pool->statistics_file)));
  before(pool, 16);
  // Released last of what touches the disk: until here this process writes
  // the admin files, so no other may take the pool before. The file itself
  // is the next open's only sign of an unclean stop: it stays when a step
  // above failed (the states or a structure may not be what the last run
  // left) and when the caller keeps an earlier stop's sign.
  if (pool->store_lock != nullptr) {
    if (es != 0 || keep_lock_file)
      keep(zn_wrap_lock_file_release(1, pool->store_lock, log));
    else
      keep(zn_wrap_lock_file_unlock(statistics, 1, pool->store_lock, log));
  }
  pool->store_lock = nullptr;
  zn_zarnel_open_leave_root(pool);
  if (statistics != nullptr) zn_statistics_destroy(statistics);
  pool->statistics = nullptr;
  before(pool, 17);
  if (pool->pattern_matcher != nullptr) zn_pattern_blocklet_matcher_destroy(pool->pattern_matcher);
  pool->pattern_matcher = nullptr;
  before(pool, 18);
  zn_blocklet_filter_destroy(pool->blocklet_filter);
  pool->blocklet_filter = nullptr;
  before(pool, 19);
  if (pool->access != nullptr) zn_access_destroy(pool->access);
  pool->access = nullptr;
  if (pool->work_queue != nullptr) zn_work_queue_destroy(pool->work_queue);
  pool->work_queue = nullptr;
  before(pool, 20);
  pool->open_time = 0;
  if (es != 0) es_add(es, "Error closing the Zarnel.");
  return es;
}

}  // namespace

u64 zn_zarnel_close(zn_zarnel* pool, bool save, log_object* log) {
  return close_pool(pool, save, false, log);
}

u64 zn_zarnel_close_keeping_lock_file(zn_zarnel* pool, log_object* log) {
  return close_pool(pool, false, true, log);
}

void zn_zarnel_close_set_step_hook(zn_zarnel_close_step_fn hook, void* arg) {
  g_step_arg.store(arg, std::memory_order_release);
  g_step_hook.store(hook, std::memory_order_release);
}
