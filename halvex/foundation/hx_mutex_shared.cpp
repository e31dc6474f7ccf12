/*
 * Builds a reader/writer lock from a POSIX rwlock and a gate mutex. Both lock and trylock take the
 * gate first and the rwlock second; a reader drops the gate once its attempt on the rwlock is
 * over, whereas a writer keeps it until its unlock, and that holds newcomers back. Guard words at
 * both ends of the object are checked before an operation uses the locks. Readers are entered with
 * the lock-order checker by hand, because they no longer hold the gate that would stand for them.
 */
#include "halvex/foundation/hx_mutex_shared.h"

#include <cerrno>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex_order.h"
#include "halvex/foundation/hx_object.h"

namespace {

const char* name_text(const mutex_shared* ms) { return ms->name != nullptr ? ms->name : "(null)"; }

bool is_lock_mode(u32 type) {
  return type == MUTEX_SHARED_LOCK_SHARED || type == MUTEX_SHARED_LOCK_EXCLUSIVE;
}

// MUTEX_SHARED_UNLOCKED has a text, so it is reported here as "with unlocked". A code such as 5
// has none, so the text lookup asserts "Unknown lock type 5." first.
bool check_mode(const mutex_shared* ms, u32 type) {
  if (is_lock_mode(type)) return true;
  const char* text = mutex_shared_lock_type_text(type);
  HX_FAIL("Trying to lock shared mutex \"%s\" with %s.", name_text(ms), text);
  return false;
}

}  // namespace

const char* mutex_shared_lock_type_text(u32 type) {
  switch (type) {
    case MUTEX_SHARED_UNLOCKED:
      return "unlocked";
    case MUTEX_SHARED_LOCK_SHARED:
      return "lock shared";
    case MUTEX_SHARED_LOCK_EXCLUSIVE:
      return "lock exclusive";
  }
  HX_FAIL("Unknown lock type %d.", static_cast<int>(type));
  return "";
}

// ------------------------------------------------------------ create

bool mutex_shared_init(mutex_shared* ms, const char* name, u32 level) {
  (void)level;  // the gate carries no rank
  if (ms == nullptr) {
    HX_FAIL("NULL shared mutex object.");
    return false;
  }
  ms->mag1 = MUTEX_SHARED_MAG1;
  ms->name = name;
  pthread_rwlockattr_t attr;
  if (pthread_rwlockattr_init(&attr) != 0) return false;
  if (pthread_rwlock_init(&ms->rwlock, &attr) != 0) {
    pthread_rwlockattr_destroy(&attr);
    return false;
  }
  // POSIX lets the attributes go once the lock is initialised; the lock does not depend on them
  // afterwards.
  pthread_rwlockattr_destroy(&attr);
  // The gate is made after the last step that can be refused, so the failure returns above have no
  // mutex to undo.
  hx_mutex_init(&ms->gate, name, HX_MUTEX_NO_LEVEL);
  ms->mag2 = MUTEX_SHARED_MAG2;
  mutex_shared_check(ms);
  return true;
}

mutex_shared* mutex_shared_create(const char* name, u32 level) {
  mutex_shared* ms = static_cast<mutex_shared*>(mb_allocate(sizeof(mutex_shared)));
  // A refused init leaves no lock behind, so the memory is all there is to give back.
  if (!mutex_shared_init(ms, name, level)) {
    mb_free(ms);
    return nullptr;
  }
  return ms;
}

// ------------------------------------------------------------ check

bool mutex_shared_check(const mutex_shared* ms) {
  return HX_GUARD_CHECK(ms, MUTEX_SHARED_MAG1, MUTEX_SHARED_MAG2, "mutex_shared is NULL.",
                        "Magic1 is wrong.", "Magic2 is wrong.");
}

// ------------------------------------------------------------ destroy

void mutex_shared_finalise(mutex_shared* ms) {
  if (!mutex_shared_check(ms)) return;
  hx_mutex_finalise(&ms->gate);
  int rc = pthread_rwlock_destroy(&ms->rwlock);
  if (rc != 0) HX_FAIL("Destroying shared mutex \"%p\" has failed. Err: %d.", ms, rc);
  // From here on the guard words no longer match, so a later check of the object fails before its
  // destroyed locks are used.
  hx_guard_clear(ms, MUTEX_SHARED_MAG1, MUTEX_SHARED_MAG2);
}

void mutex_shared_destroy(mutex_shared* ms) {
  mutex_shared_finalise(ms);
  mb_free(ms);
}

// ------------------------------------------------------------ lock, unlock

void mutex_shared_lock(mutex_shared* ms, u32 type) {
  if (!mutex_shared_check(ms) || !check_mode(ms, type)) return;
  hx_mutex_lock(&ms->gate);
  int rc;
  if (type == MUTEX_SHARED_LOCK_SHARED) {
    rc = pthread_rwlock_rdlock(&ms->rwlock);
    hx_mutex_unlock(&ms->gate);
    // A reader holds the name too: it can make a writer queued at the gate
    // wait, and the readers behind that writer. The gate's hold (same name)
    // made the lock-order checker's edges into it.
    if (rc == 0) hx_mutex_order_take(ms, hx_mutex_order_node(&ms->gate));
  } else {
    // The gate stays held until the unlock, so later readers queue behind
    // this writer.
    rc = pthread_rwlock_wrlock(&ms->rwlock);
    // Without this, a writer that failed to get the rwlock would leave the gate locked and block
    // later callers there.
    if (rc != 0) hx_mutex_unlock(&ms->gate);
  }
  if (rc != 0)
    HX_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", name_text(ms),
            mutex_shared_lock_type_text(type), rc);
}

bool mutex_shared_trylock(mutex_shared* ms, u32 type) {
  if (!mutex_shared_check(ms) || !check_mode(ms, type)) return false;
  // Readers also hold the gate for a moment on their way in, so a try for shared can fail against
  // another reader that is just entering.
  if (!hx_mutex_trylock(&ms->gate)) return false;
  int rc;
  if (type == MUTEX_SHARED_LOCK_EXCLUSIVE) {
    rc = pthread_rwlock_trywrlock(&ms->rwlock);
    if (rc == 0) return true;  // the gate stays held
    hx_mutex_unlock(&ms->gate);
  } else {
    rc = pthread_rwlock_tryrdlock(&ms->rwlock);
    hx_mutex_unlock(&ms->gate);
    if (rc == 0) {
      hx_mutex_order_take(ms, hx_mutex_order_node(&ms->gate));
      return true;
    }
  }
  // Busy is an ordinary refusal. EAGAIN from a read lock means that the limit on read locks is
  // reached, which also counts as not available now; other codes assert.
  if (rc == EBUSY || (rc == EAGAIN && type == MUTEX_SHARED_LOCK_SHARED)) return false;
  HX_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", name_text(ms),
          mutex_shared_lock_type_text(type), rc);
  return false;
}

void mutex_shared_unlock(mutex_shared* ms, u32 type) {
  if (!mutex_shared_check(ms)) return;
  // Read before the release, after which the object may be freed.
  const u32 node = hx_mutex_order_node(&ms->gate);
  // The rwlock goes before the gate, so a caller let through the gate does not find this writer
  // still inside; a trylock would report that as busy.
  int rc = pthread_rwlock_unlock(&ms->rwlock);
  // A reader gave the gate back on entry, so all it has left to return is its entry with the order
  // checker.
  if (type == MUTEX_SHARED_LOCK_EXCLUSIVE)
    hx_mutex_unlock(&ms->gate);
  else if (rc == 0)
    hx_mutex_order_give(ms, node);
  if (rc != 0) HX_FAIL("Trying to unlock shared mutex \"%p\" has failed. Err: %d.", ms, rc);
}

const char* mutex_shared_get_name(const mutex_shared* ms) {
  mutex_shared_check(ms);
  return ms->name;
}
