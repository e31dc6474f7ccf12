#include "zarnel/store/zn_transaction.h"

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_flush.h"
#include "zarnel/view/zn_cluster_view.h"

struct zn_transaction {
  u32 mag1;                     // ZN_TRANSACTION_MAG1 while alive
  zn_zarnel* pool;              // not owned
  zn_session_journal* journal;  // owned
  zn_cluster_view* view;        // owned
  hx_observe_t* observe;        // the connection's; not owned, may be NULL
  zn_access_lock* operation;    // the grant held; NULL when none
  u8 read_only;                 // 1 until an operation other than shared read starts
  u32 mag2;                     // ZN_TRANSACTION_MAG2 while alive
};

namespace {

// Keeps the first error of a sequence of steps that all run.
void keep_first(u64* first, u64 es) { *first = es_merge(*first, es); }

}  // namespace

u64 zn_transaction_create(zn_zarnel* pool, log_object* log, zn_transaction** out) {
  *out = nullptr;
  zn_session_journal* journal = nullptr;
  zn_cluster_view* view = nullptr;
  u64 es = zn_session_journal_create(pool->settings, log, pool->cluster_cache, pool->master_journal,
                                     &journal);
  if (es == 0) {
    es = zn_cluster_view_create(&view, log, pool->cluster_cache, pool->settings, pool->statistics,
                                pool->states, journal);
    if (es != 0) es = es_merge(es, zn_session_journal_destroy(journal, log));
  }
  if (es != 0) {
    es_add(es, "Error starting new transaction.");
    return es;
  }
  auto* t = static_cast<zn_transaction*>(mb_allocate(sizeof(zn_transaction)));
  *t = zn_transaction{};
  t->pool = pool;
  t->journal = journal;
  t->view = view;
  t->read_only = 1;
  hx_guard_set(t, ZN_TRANSACTION_MAG1, ZN_TRANSACTION_MAG2);
  *out = t;
  return 0;
}

void zn_transaction_check(const zn_transaction* t) {
  HX_GUARD_CHECK(t, ZN_TRANSACTION_MAG1, ZN_TRANSACTION_MAG2, "NULL.", "Mag1.", "Mag2.");
}

u64 zn_transaction_destroy(zn_transaction* t, log_object* log) {
  zn_transaction_check(t);
  if (t->operation != nullptr) {
    zn_transaction_finish_operation(t);
    log_optional(log, LOG_ASSERT, "Transaction destroyed while still in operation.");
  }
  u64 es = zn_transaction_flush(t, log);
  // A flush that failed may leave store clusters allocated to the view;
  // they go back to the allocator (closed in the journal, which keeps
  // listing what was not written) so the view can go.
  keep_first(&es, zn_cluster_view_release_clusters(t->view, log));
  zn_cluster_view_destroy(t->view);
  keep_first(&es, zn_session_journal_destroy(t->journal, log));
  hx_guard_clear(t, ZN_TRANSACTION_MAG1, ZN_TRANSACTION_MAG2);
  mb_free(t);
  if (es != 0) es_add(es, "Error finishing transaction.");
  return es;
}

u64 zn_transaction_flush(zn_transaction* t, log_object* log) {
  zn_transaction_check(t);
  u64 es = 0;
  if (t->read_only) {
    es = zn_session_journal_flush(t->journal, log);
  } else {
    // The journal lists the view's clusters until the view wrote them: a
    // view that failed keeps them listed, so the journal is left alone.
    es = zn_cluster_view_flush(t->view, log);
    if (es == 0) es = zn_session_journal_flush(t->journal, log);
    u32 mask = ZN_FLUSH_CLUSTER_TABLE;
    if (zn_settings_get_integer(t->pool->settings, ZN_SETTING_ReplicateDeferBlobTreeFlush) == 1)
      mask |= ZN_FLUSH_BLOB_TREE;
    keep_first(&es, zn_flush_structures(t->pool, mask, false, log, false));
  }
  keep_first(
      &es, zn_flush_structures(t->pool, ZN_FLUSH_STATES | ZN_FLUSH_STATISTICS, false, log, false));
  return es;
}

u64 zn_transaction_start_operation(zn_transaction* t, log_object* /*log*/, u32 access_mode,
                                   u32 operation, u32 wait_style) {
  zn_transaction_check(t);
  if (t->operation != nullptr) return es_create(ZN_ERROR_CALL_ORDER, "Already in operation.");
  if (u64 es = zn_error_check_termination()) return es;
  zn_access_lock* grant = nullptr;
  if (u64 es = zn_access_acquire(t->pool->access, access_mode, operation, wait_style, &grant))
    return es;
  t->operation = grant;
  if (access_mode != ZN_ACCESS_SHARED_READ) t->read_only = 0;
  return 0;
}

void zn_transaction_finish_operation(zn_transaction* t) {
  zn_transaction_check(t);
  HX_ASSERT(t->operation != nullptr, "Not in operation.");
  if (t->operation == nullptr) return;
  zn_access_release(t->pool->access, t->operation);
  t->operation = nullptr;
}

bool zn_transaction_in_operation(const zn_transaction* t) {
  zn_transaction_check(t);
  return t->operation != nullptr;
}

u64 zn_transaction_wait_for_running(zn_transaction* t, log_object* log) {
  zn_transaction_check(t);
  // Its own grant would never be given back while it waits.
  HX_ASSERT(t->operation == nullptr, "Cannot wait for access while in operation.");
  if (t->operation != nullptr)
    return es_create(ZN_ERROR_CALL_ORDER, "Cannot wait for access while in operation.");
  return zn_access_wait_for_running(t->pool->access, log);
}

zn_zarnel* zn_transaction_get_zarnel(const zn_transaction* t) {
  zn_transaction_check(t);
  return t->pool;
}

hx_observe_t* zn_transaction_get_observe(const zn_transaction* t) {
  zn_transaction_check(t);
  return t->observe;
}

void zn_transaction_set_observe(zn_transaction* t, hx_observe_t* observe) {
  zn_transaction_check(t);
  t->observe = observe;
}

zn_cluster_view* zn_transaction_get_cluster_view(const zn_transaction* t) {
  zn_transaction_check(t);
  return t->view;
}

zn_session_journal* zn_transaction_get_session_journal(const zn_transaction* t) {
  zn_transaction_check(t);
  return t->journal;
}

bool zn_transaction_is_read_only(const zn_transaction* t) {
  zn_transaction_check(t);
  return t->read_only != 0;
}
