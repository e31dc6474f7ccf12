/*
 * Hands out shared and exclusive access under one mutex, and lets at most one verify, one compact
 * and one liberate run at a time. An acquire tests the request against the counters and flags in
 * zn_access, then records the grant there and returns a lock record with a new ticket. Releasing
 * that record undoes the same counters, wakes blocked acquirers and passes the ticket to each
 * registered waiter. A waiter counts down only the grants that were active when it was made, so
 * later ones do not delay it. Where both are needed, the access mutex is taken before a waiter's
 * mutex.
 */
#include "zarnel/pool/zn_access.h"

#include <cstddef>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_wrap.h"

namespace {

// Relies on ZN_ACCESS_EXCLUSIVE being the highest mode value. A new mode below it would pass this
// test and land in the default branch of grant(), which treats it as fully exclusive.
bool mode_is_known(u32 mode) { return mode <= ZN_ACCESS_EXCLUSIVE; }

// 0 when the request fits the grants in force, else the refusal (10019).
// Called with the mutex held.
u64 test_compatible(const zn_access* a, u32 mode, u32 operation) {
  // The operation is tested before the mode, so a second verify is refused even when both ask only
  // for shared read.
  if (operation == ZN_OPERATION_VERIFY && a->verify_running)
    return es_create(ZN_ERROR_BUSY, "Repository verify operation is already running.");
  if (operation == ZN_OPERATION_COMPACT && a->compact_running)
    return es_create(ZN_ERROR_BUSY, "Compact operation is already running.");
  if (operation == ZN_OPERATION_LIBERATE && a->liberate_running)
    return es_create(ZN_ERROR_BUSY, "Liberate operation is already running.");
  // Every mode is refused under exclusive read.
  if (a->exclusive_read)
    return es_create(ZN_ERROR_BUSY, "Existing operation has exclusive read access.");
  // Shared readers leave here, before exclusive write is looked at, so they can run beside an
  // exclusive writer. Moving this line down would block them.
  if (mode == ZN_ACCESS_SHARED_READ) return 0;
  if (a->exclusive_write)
    return es_create(ZN_ERROR_BUSY, "Existing operation has exclusive write access.");
  if (mode == ZN_ACCESS_SHARED_WRITE) return 0;
  // Exclusive write tolerates readers but no shared writers; full exclusive tolerates neither.
  // With two readers and no writer, exclusive write is granted and full exclusive is refused.
  const bool others = mode == ZN_ACCESS_EXCLUSIVE ? a->shared_readers > 0 || a->shared_writers > 0
                                                  : a->shared_writers > 0;
  if (others) return es_create(ZN_ERROR_BUSY, "Operation requires exclusive write access.");
  return 0;
}

// Called with the mutex held.
zn_access_lock* grant(zn_access* a, u32 mode, u32 operation) {
  switch (mode) {
    case ZN_ACCESS_SHARED_READ:
      a->shared_readers++;
      break;
    case ZN_ACCESS_SHARED_WRITE:
      // A shared writer counts as a reader too: one reader and one shared writer give 2 readers
      // and 1 writer. The release has to lower both counters.
      a->shared_readers++;
      a->shared_writers++;
      break;
    case ZN_ACCESS_EXCLUSIVE_WRITE:
      a->exclusive_write = 1;
      break;
    // Only full exclusive gets here, since acquire has already turned unknown modes away.
    default:
      a->exclusive_read = 1;
      a->exclusive_write = 1;
      break;
  }
  if (operation == ZN_OPERATION_VERIFY) a->verify_running = 1;
  if (operation == ZN_OPERATION_COMPACT) a->compact_running = 1;
  if (operation == ZN_OPERATION_LIBERATE) a->liberate_running = 1;
  // Tickets start at 1 and only grow, so comparing two tickets tells which grant came first.
  // Waiters depend on this.
  a->last_ticket++;
  a->active_grants++;
  return zn_access_lock_create(mode, operation, a->last_ticket);
}

}  // namespace

// ------------------------------------------------------------ access object

u64 zn_access_create(zn_access** out, log_object* log) {
  *out = nullptr;
  hx_mutex* mutex = nullptr;
  u64 es = zn_wrap_mutex_create(&mutex, ZN_ACCESS_MUTEX_LEVEL, "access mutex");
  if (es != 0) return es;
  condition* released = nullptr;
  es = zn_wrap_condition_create(&released, mutex);
  // The condition is bound to the mutex, so the mutex comes first and is taken down again if the
  // condition fails. `*out` is still null then.
  if (es != 0) {
    hx_mutex_destroy(mutex);
    return es;
  }
  auto* a = static_cast<zn_access*>(mb_allocate(sizeof(zn_access)));
  *a = zn_access{};
  a->log = log;
  a->mutex = mutex;
  a->released = released;
  link_initialise(&a->waiters);
  // The guard is set once all fields are filled, and only then does zn_access_check accept the
  // object.
  hx_guard_set(a, ZN_KIND_ZARNEL_ACCESS, ZN_ACCESS_MAG2);
  *out = a;
  return 0;
}

void zn_access_check(const zn_access* access) {
  HX_GUARD_CHECK(access, ZN_KIND_ZARNEL_ACCESS, ZN_ACCESS_MAG2, "NULL.", "Mag1.", "Mag2.");
}

void zn_access_destroy(zn_access* access) {
  zn_access_check(access);
  // Read before the memory is freed, because the assertion comes last. The mutex is not taken, so
  // no other thread may still be using the object.
  const bool locked = access->shared_readers != 0 || access->shared_writers != 0 ||
                      access->exclusive_read || access->exclusive_write || access->verify_running ||
                      access->compact_running || access->liberate_running;
  condition_destroy(access->released);
  hx_mutex_destroy(access->mutex);
  hx_guard_clear(access, ZN_KIND_ZARNEL_ACCESS, ZN_ACCESS_MAG2);
  mb_free(access);
  // Freed first, so that the object is gone whatever the handler does.
  HX_ASSERT(!locked, "Access still locked.");
}

u64 zn_access_acquire(zn_access* access, u32 mode, u32 operation, u32 wait_style,
                      zn_access_lock** out) {
  zn_access_check(access);
  *out = nullptr;
  // Both are checked before the mutex is taken, so that a handler that
  // returns leaves the object usable. An unknown wait style used to grant
  // nothing and report success: a caller would then run unguarded.
  if (!mode_is_known(mode)) {
    HX_FAIL("Unknown access mode.");
    return 0;
  }
  if (wait_style != ZN_ACCESS_WAIT && wait_style != ZN_ACCESS_TRY_ONCE) {
    HX_FAIL("Unknown wait style.");
    return 0;
  }
  hx_mutex_lock(access->mutex);
  // On refusal this holds an error object, not just a code. Under ZN_ACCESS_TRY_ONCE it goes to
  // the caller, who must free it.
  u64 es = test_compatible(access, mode, operation);
  if (wait_style == ZN_ACCESS_WAIT) {
    // The request is tested again after each wake-up, because another thread may have been granted
    // access first. Each refusal is a new error object and is freed before sleeping; the wait
    // gives up the mutex meanwhile, so that a release can get in.
    while (es != 0) {
      HX_ASSERT(es_code(es) == ZN_ERROR_BUSY, "Unexpected error code.");
      es_free(es);
      condition_wait(access->released);
      es = test_compatible(access, mode, operation);
    }
  }
  // Test and grant happen under the same hold of the mutex, so no other request can slip in
  // between.
  if (es == 0) *out = grant(access, mode, operation);
  hx_mutex_unlock(access->mutex);
  return es;
}

void zn_access_release(zn_access* access, zn_access_lock* g) {
  zn_access_check(access);
  zn_access_lock_check(g);
  hx_mutex_lock(access->mutex);
  const u32 mode = g->mode;
  HX_ASSERT(mode_is_known(mode), "Unknown access mode.");
  // Mirrors grant(): a shared write gives back its reader count here and its writer count below.
  if (mode == ZN_ACCESS_SHARED_READ || mode == ZN_ACCESS_SHARED_WRITE) {
    HX_ASSERT(access->shared_readers > 0, "No shared read operation running.");
    access->shared_readers--;
  }
  if (mode == ZN_ACCESS_SHARED_WRITE) {
    HX_ASSERT(access->shared_writers > 0, "No shared write operation running.");
    access->shared_writers--;
  }
  if (mode == ZN_ACCESS_EXCLUSIVE) {
    HX_ASSERT(access->exclusive_read, "No exclusive read operation running.");
    access->exclusive_read = 0;
  }
  // Full exclusive set both flags and so clears both, the read flag above and the write flag here.
  if (mode == ZN_ACCESS_EXCLUSIVE_WRITE || mode == ZN_ACCESS_EXCLUSIVE) {
    HX_ASSERT(access->exclusive_write, "No exclusive write operation running.");
    access->exclusive_write = 0;
  }
  if (g->operation == ZN_OPERATION_VERIFY) {
    HX_ASSERT(access->verify_running, "Verify is not running.");
    access->verify_running = 0;
  }
  if (g->operation == ZN_OPERATION_COMPACT) {
    HX_ASSERT(access->compact_running, "Compact is not running.");
    access->compact_running = 0;
  }
  if (g->operation == ZN_OPERATION_LIBERATE) {
    HX_ASSERT(access->liberate_running, "Liberate is not running.");
    access->liberate_running = 0;
  }
  access->active_grants--;
  // Wakes all blocked acquirers, since they may want different modes. A single wake-up could go to
  // one that is still refused while another would now fit.
  condition_broadcast(access->released);
  // The access mutex keeps the list from changing during the walk. Waiters get the ticket and
  // decide for themselves whether this grant concerns them.
  for (link_t* l = link_get_next(&access->waiters, &access->waiters); l != nullptr;
       l = link_get_next(&access->waiters, l))
    zn_access_waiter_notify(zn_access_waiting_of(l)->waiter, g->ticket);
  hx_mutex_unlock(access->mutex);
  // Freed last, because the ticket and the operation are read from it above. The caller's pointer
  // is dead after this call.
  zn_access_lock_destroy(g);
}

u64 zn_access_wait_for_running(zn_access* access, log_object* log) {
  zn_access_check(access);
  hx_mutex_lock(access->mutex);
  if (access->active_grants == 0) {
    hx_mutex_unlock(access->mutex);
    return 0;
  }
  // Lives on this thread's stack and is linked into the shared list, so it must be unlinked before
  // the method returns. The empty initialiser also gives the null pointer that the waiter's
  // creation asserts.
  zn_access_waiting call{};
  // Ticket and count are read under one hold of the mutex and so belong together. With tickets 4
  // and 7 active and 7 the latest, the waiter expects 2 releases and ignores that of ticket 8.
  u64 es = zn_access_waiter_create(access->last_ticket, access->active_grants, log, &call.waiter);
  if (es != 0) {
    hx_mutex_unlock(access->mutex);
    return es;
  }
  link_insert_before(&access->waiters, &call.link);
  // Must be let go before waiting: a release needs this mutex to notify the waiter, so keeping it
  // would deadlock.
  hx_mutex_unlock(access->mutex);
  zn_access_waiter_wait(call.waiter);
  // A release notifies while holding this mutex. Taking it again ensures that such a walk has
  // finished before the waiter is unlinked and destroyed.
  hx_mutex_lock(access->mutex);
  link_remove(&call.link);
  hx_mutex_unlock(access->mutex);
  zn_access_waiter_destroy(call.waiter);
  return 0;
}

bool zn_access_mode_is_read_only(u32 mode) {
  HX_ASSERT(mode_is_known(mode), "Unknown access mode.");
  // Only the mode counts; the operation of a grant plays no part.
  return mode == ZN_ACCESS_SHARED_READ;
}

// ------------------------------------------------------------ grant record

zn_access_lock* zn_access_lock_create(u32 mode, u32 operation, u64 ticket) {
  auto* g = static_cast<zn_access_lock*>(mb_allocate(sizeof(zn_access_lock)));
  *g = zn_access_lock{};
  // Only fills the record. The counters in zn_access are changed by grant(), so a lock created
  // directly stands for no access.
  g->mode = mode;
  g->operation = operation;
  g->ticket = ticket;
  hx_guard_set(g, ZN_KIND_ZARNEL_ACCESS_LOCK, ZN_ACCESS_LOCK_MAG2);
  return g;
}

void zn_access_lock_check(const zn_access_lock* grant) {
  HX_GUARD_CHECK(grant, ZN_KIND_ZARNEL_ACCESS_LOCK, ZN_ACCESS_LOCK_MAG2, "NULL.", "Mag1.", "Mag2.");
}

// Frees the record without giving access back; a granted lock has to go through zn_access_release.
void zn_access_lock_destroy(zn_access_lock* grant) {
  zn_access_lock_check(grant);
  hx_guard_clear(grant, ZN_KIND_ZARNEL_ACCESS_LOCK, ZN_ACCESS_LOCK_MAG2);
  mb_free(grant);
}

u32 zn_access_lock_get_mode(const zn_access_lock* grant) {
  zn_access_lock_check(grant);
  return grant->mode;
}

u32 zn_access_lock_get_operation(const zn_access_lock* grant) {
  zn_access_lock_check(grant);
  return grant->operation;
}

u64 zn_access_lock_get_ticket(const zn_access_lock* grant) {
  zn_access_lock_check(grant);
  return grant->ticket;
}

// ------------------------------------------------------------ waiter

u64 zn_access_waiter_create(u64 ticket, u64 outstanding, log_object*, zn_access_waiter** out) {
  // The caller's pointer must be null on entry, which guards against overwriting a waiter that is
  // still in use.
  HX_ASSERT(*out == nullptr, "Null access waiter check.");
  hx_mutex* mutex = nullptr;
  u64 es = zn_wrap_mutex_create(&mutex, HX_MUTEX_NO_LEVEL, "access mutex");
  if (es != 0) return es;
  condition* changed = nullptr;
  es = zn_wrap_condition_create(&changed, mutex);
  if (es != 0) {
    hx_mutex_destroy(mutex);
    return es;
  }
  auto* w = static_cast<zn_access_waiter*>(mb_allocate(sizeof(zn_access_waiter)));
  *w = zn_access_waiter{};
  w->ticket = ticket;
  w->outstanding = outstanding;
  w->changed = changed;
  w->mutex = mutex;
  hx_guard_set(w, ZN_KIND_ZARNEL_ACCESS_WAITER, ZN_ACCESS_WAITER_MAG2);
  *out = w;
  return 0;
}

void zn_access_waiter_check(const zn_access_waiter* waiter) {
  HX_GUARD_CHECK(waiter, ZN_KIND_ZARNEL_ACCESS_WAITER, ZN_ACCESS_WAITER_MAG2,
                 "access_waiter is NULL.", "Access waiter MAG1.", "Access waiter MAG2.");
}

// Returns at once if the count is already 0. A release between linking and waiting is therefore
// not lost, because the count keeps it even when nobody is sleeping yet.
void zn_access_waiter_wait(zn_access_waiter* waiter) {
  zn_access_waiter_check(waiter);
  hx_mutex_lock(waiter->mutex);
  while (waiter->outstanding != 0) condition_wait(waiter->changed);
  hx_mutex_unlock(waiter->mutex);
}

void zn_access_waiter_notify(zn_access_waiter* waiter, u64 ticket) {
  zn_access_waiter_check(waiter);
  hx_mutex_lock(waiter->mutex);
  // Grants newer than the waiter have higher tickets and are skipped. The second test keeps the
  // unsigned count from wrapping below 0.
  if (ticket <= waiter->ticket && waiter->outstanding > 0) {
    waiter->outstanding--;
    // Signalled only when the last grant ends, as the wait loop has no interest in the steps
    // before. One signal is enough for one waiting thread.
    if (waiter->outstanding == 0) condition_signal(waiter->changed);
  }
  hx_mutex_unlock(waiter->mutex);
}

u64 zn_access_waiter_get_count(zn_access_waiter* waiter) {
  zn_access_waiter_check(waiter);
  hx_mutex_lock(waiter->mutex);
  // A snapshot: the count may fall as soon as the mutex is released.
  const u64 count = waiter->outstanding;
  hx_mutex_unlock(waiter->mutex);
  return count;
}

// No thread may still be waiting, and the waiter must be out of the access object's list, or a
// later release would notify freed memory.
void zn_access_waiter_destroy(zn_access_waiter* waiter) {
  zn_access_waiter_check(waiter);
  condition_destroy(waiter->changed);
  hx_mutex_destroy(waiter->mutex);
  hx_guard_clear(waiter, ZN_KIND_ZARNEL_ACCESS_WAITER, ZN_ACCESS_WAITER_MAG2);
  mb_free(waiter);
}
