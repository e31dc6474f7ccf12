/*
 * Works out once, when the pool is opened, which clusters are suspect, and then answers for a
 * single cluster whether it still has to be verified. Creation combines the master journal, the
 * saved unclean mark and the caller's flag into one of three modes: off, every cluster, or a
 * sorted list. The integrity tag joins the later calls: marking a cluster stamps the tag, and the
 * decision compares it. Dropping the list and completing the checks move the object towards off,
 * and no call here moves it back.
 */
#include "zarnel/store/zn_integrity.h"

#include <algorithm>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/pool/zn_states.h"

// Two rules tie the fields together: check_all implies checking, and check_all excludes a list.
// Checking with neither of them is a legal state, the one zn_integrity_drop_list leaves behind.
struct zn_integrity {
  u32 mag1;                    // ZN_KIND_INTEGRITY while alive
  mutex_shared* mutex;         // "integrity mutex": shared to decide, exclusive to drop the list
  zn_states* states;           // the pool's; not owned
  zn_master_journal* journal;  // the pool's; not owned
  u8 checking;                 // clusters must be checked
  u8 check_all;                // every cluster must be checked (only with checking)
  u32 tag;                     // the current integrity tag, = ZN_STATES_INTEGRITY_TAG
  array_t* clusters;           // sorted u32 cluster numbers to check; NULL with check_all
  u32 mag2;                    // ZN_INTEGRITY_MAG2 while alive
};

namespace {

// The binary search depends on the numbers being in ascending order. An empty array gives an empty
// range and so false. The caller holds the mutex, since the array can be freed by a drop.
bool listed(const array_t* clusters, u32 number) {
  const u32* first = static_cast<const u32*>(array_get_data(clusters));
  const u32* last = first + array_get_length(clusters);
  return std::binary_search(first, last, number);
}

}  // namespace

u64 zn_integrity_create(zn_master_journal* journal, log_object* log, zn_statistics* statistics,
                        zn_states* states, bool unclean_shutdown, zn_integrity** out) {
  *out = nullptr;
  mutex_shared* mutex = nullptr;
  // The mutex comes before the allocation and every state change, so this error return has nothing
  // to undo.
  const u64 es = zn_wrap_shared_mutex_create(&mutex, "integrity mutex", ZN_INTEGRITY_MUTEX_LEVEL);
  if (es != 0) return es;

  auto* integrity = static_cast<zn_integrity*>(mb_allocate(sizeof(zn_integrity)));
  integrity->mutex = mutex;
  integrity->states = states;
  integrity->journal = journal;
  integrity->checking = 0;
  integrity->check_all = 0;
  integrity->clusters = nullptr;

  bool needs_checks = false;
  if (unclean_shutdown) {
    zn_statistics_add(statistics, log, ZN_STAT_UNCLEAN_SHUTDOWN_COUNT, 1);
    // The mark outlasts this call: if the checks never complete and the states were saved, a later
    // clean open finds it in the branch below and goes on checking.
    zn_states_set(states, ZN_STATES_UNCLEAN_SHUTDOWN, 1);
    log_optional(log, LOG_WARNING, "The Zarnel was uncleanly shut down.");
    needs_checks = true;
  } else if (zn_states_get(states, ZN_STATES_UNCLEAN_SHUTDOWN) == 1) {
    log_optional(log, LOG_WARNING,
                 "The Zarnel has been shut down uncleanly in the past and verify has not "
                 "yet\ncompleted.");
    needs_checks = true;
  }
  integrity->tag = static_cast<u32>(zn_states_get(states, ZN_STATES_INTEGRITY_TAG));

  // Incompleteness is tested first because such a journal's own list may lack clusters. The list
  // then stays NULL, as zn_integrity_check demands.
  if (zn_master_journal_is_incomplete(journal)) {
    integrity->checking = 1;
    integrity->check_all = 1;
  } else if (!zn_master_journal_is_empty(journal) || needs_checks) {
    integrity->checking = 1;
    // The array belongs to this object from here on. It can have length zero when an unclean stop
    // alone led here, and then no cluster is found in it.
    integrity->clusters = zn_master_journal_get_cluster_numbers(journal);
  }
  if (integrity->checking != 0) {
    // A new tag makes every cluster stamped in an earlier run suspect again.
    integrity->tag++;
    // With 41 saved, this run uses 42, and a cluster stamped 41 is stale.
    zn_states_set(states, ZN_STATES_INTEGRITY_TAG, integrity->tag);
  }
  // The guards are set last, once every field that the checks read has its value.
  hx_guard_set(integrity, ZN_KIND_INTEGRITY, ZN_INTEGRITY_MAG2);
  *out = integrity;
  return 0;
}

void zn_integrity_check(const zn_integrity* integrity, u32 strength) {
  if (!HX_GUARD_CHECK(integrity, ZN_KIND_INTEGRITY, ZN_INTEGRITY_MAG2,
                      "zn_integrity_check: Integrity is NULL.",
                      "zn_integrity_check: Integrity MAG1.", "zn_integrity_check: Integrity MAG2."))
    return;
  if (strength == HX_CHECK_LIGHT) return;
  if (integrity->check_all != 0) {
    HX_ASSERT(integrity->checking != 0, "Can not check all clusters without enabling checking.");
    HX_ASSERT(integrity->clusters == nullptr,
              "Cluster array must be NULL if checking all clusters.");
  }
}

bool zn_integrity_is_checking(const zn_integrity* integrity) {
  zn_integrity_check(integrity, HX_CHECK_LIGHT);
  return integrity->checking != 0;
}

bool zn_integrity_cluster_needs_check(zn_integrity* integrity, zn_cluster* cluster) {
  zn_integrity_check(integrity, HX_CHECK_LIGHT);
  if (integrity->checking == 0) return false;
  // The test is for inequality, not age: with tag 42, both 0 and 41 are stale, and just 42 passes.
  const bool stale = zn_cluster_get_integrity_tag(cluster) != integrity->tag;
  if (integrity->check_all != 0) return stale;
  // The lock spans the NULL test and the search, so a concurrent drop cannot free the array
  // between them.
  mutex_shared_lock(integrity->mutex, MUTEX_SHARED_LOCK_SHARED);
  // A dropped list leaves checking on with no list at all: it names no
  // cluster, rather than being searched.
  const bool suspect =
      integrity->clusters != nullptr && listed(integrity->clusters, zn_cluster_get_number(cluster));
  mutex_shared_unlock(integrity->mutex, MUTEX_SHARED_LOCK_SHARED);
  return suspect && stale;
}

void zn_integrity_mark_checked(zn_integrity* integrity, zn_cluster* cluster) {
  zn_integrity_check(integrity, HX_CHECK_LIGHT);
  zn_cluster_set_integrity_tag(cluster, integrity->tag);
}

void zn_integrity_drop_list(zn_integrity* integrity) {
  zn_integrity_check(integrity, HX_CHECK_NORMAL);
  mutex_shared_lock(integrity->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (integrity->clusters != nullptr) array_destroy(integrity->clusters);
  integrity->clusters = nullptr;
  // Were this left set, the decision would go by the tag alone and still report stale clusters.
  integrity->check_all = 0;
  mutex_shared_unlock(integrity->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
}

u64 zn_integrity_complete(zn_integrity* integrity, log_object* log) {
  zn_integrity_check(integrity, HX_CHECK_NORMAL);
  // The journal goes first: should emptying it fail, its entries and the
  // unclean mark still say what the next open must check.
  const u64 es = zn_master_journal_clear(integrity->journal, log);
  if (es != 0) return es;
  zn_states_set(integrity->states, ZN_STATES_UNCLEAN_SHUTDOWN, 0);
  // This call takes the mutex exclusively itself, so it must not be held here.
  zn_integrity_drop_list(integrity);
  integrity->checking = 0;
  return 0;
}

void zn_integrity_destroy(zn_integrity* integrity) {
  if (integrity == nullptr) return;
  zn_integrity_check(integrity, HX_CHECK_NORMAL);
  // The list is already gone if it was dropped or the checks completed.
  if (integrity->clusters != nullptr) array_destroy(integrity->clusters);
  mutex_shared_destroy(integrity->mutex);
  hx_guard_clear(integrity, ZN_KIND_INTEGRITY, ZN_INTEGRITY_MAG2);
  mb_free(integrity);
}
