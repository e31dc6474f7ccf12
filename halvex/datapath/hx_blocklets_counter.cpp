#include "halvex/datapath/hx_blocklets_counter.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"

namespace {
constexpr u32 NO_TARGET = 0xFFFFFFFFu;
}

struct blocklets_counter {
  u32 mag1;            // BLOCKLETS_COUNTER_MAG1
  hx_atomic32 hashed;  // blocklets hashed since the reset
  hx_atomic32 parsed;  // blocklets parsed since the reset
  hx_mutex mutex;      // "Blocklets counter mutex."; guards the fields below
  condition cond;      // every wait; broadcast only
  u8 idle;             // 1 when the parser is not working on submitted data
  u64 idle_waiters;    // threads waiting for idle
  u32 parse_target;    // lowest parsed count a waiter needs; NO_TARGET for none
  u32 hash_target;     // lowest hashed count a waiter needs; NO_TARGET for none
  u64 waiting;         // threads inside a wait
  u8 resetting;        // a reset waits for the waiters to leave
  u32 mag2;            // BLOCKLETS_COUNTER_MAG2
};

blocklets_counter* blocklets_counter_create() {
  auto* c = static_cast<blocklets_counter*>(mb_allocate(sizeof(blocklets_counter)));
  hx_mutex_init(&c->mutex, "Blocklets counter mutex.", HX_MUTEX_NO_LEVEL);
  condition_init(&c->cond, &c->mutex);
  hx_atomic_init_32(&c->hashed, 0);
  hx_atomic_init_32(&c->parsed, 0);
  c->idle = 1;
  c->idle_waiters = 0;
  c->parse_target = NO_TARGET;
  c->hash_target = NO_TARGET;
  c->waiting = 0;
  c->resetting = 0;
  hx_guard_set(c, BLOCKLETS_COUNTER_MAG1, BLOCKLETS_COUNTER_MAG2);
  return c;
}

void blocklets_counter_check(const blocklets_counter* c, hx_check_strength) {
  HX_GUARD_CHECK(c, BLOCKLETS_COUNTER_MAG1, BLOCKLETS_COUNTER_MAG2, "Blocklets counter is NULL.",
                 "Blocklets counter MAG1.", "Blocklets counter MAG2.");
}

void blocklets_counter_destroy(blocklets_counter* c) {
  if (c == nullptr) return;
  blocklets_counter_check(c, HX_CHECK_LIGHT);
  hx_guard_clear(c, BLOCKLETS_COUNTER_MAG1, BLOCKLETS_COUNTER_MAG2);
  condition_finalise(&c->cond);
  hx_mutex_finalise(&c->mutex);
  mb_free(c);
}

namespace {

// Called under the mutex by a thread leaving a wait. The targets are the
// lowest of all waiters', so the last one out clears them; while others
// remain they are woken to register their own again (a stale lower target
// only costs them one extra wake-up).
void leave_wait(blocklets_counter* c) {
  --c->waiting;
  if (c->waiting == 0) {
    c->parse_target = NO_TARGET;
    c->hash_target = NO_TARGET;
  }
  if (c->resetting || c->waiting > 0) condition_broadcast(&c->cond);
}

// The adders wake the waiters when the new count reaches their target.
// Called under the mutex, after the count has moved.
void wake_at_target(blocklets_counter* c, u32 count, u32* target) {
  if (*target != NO_TARGET && count >= *target) {
    *target = NO_TARGET;
    condition_broadcast(&c->cond);
  }
}

}  // namespace

void blocklets_counter_set_idle(blocklets_counter* c, bool idle) {
  blocklets_counter_check(c, HX_CHECK_LIGHT);
  hx_mutex_lock(&c->mutex);
  c->idle = idle ? 1 : 0;
  if (idle && c->waiting > 0) condition_broadcast(&c->cond);
  hx_mutex_unlock(&c->mutex);
}

bool blocklets_counter_is_idle(blocklets_counter* c) {
  hx_mutex_lock(&c->mutex);
  const bool idle = c->idle != 0;
  hx_mutex_unlock(&c->mutex);
  return idle;
}

void blocklets_counter_add_parsed(blocklets_counter* c) {
  hx_mutex_lock(&c->mutex);
  if (c->idle) {
    hx_mutex_unlock(&c->mutex);
    HX_FAIL("Incrementing parse count while parser is idle.");
    return;
  }
  wake_at_target(c, hx_atomic_add_fetch_32(&c->parsed, 1), &c->parse_target);
  hx_mutex_unlock(&c->mutex);
}

void blocklets_counter_add_hashed(blocklets_counter* c, u32 n) {
  hx_mutex_lock(&c->mutex);
  wake_at_target(c, hx_atomic_add_fetch_32(&c->hashed, static_cast<i32>(n)), &c->hash_target);
  hx_mutex_unlock(&c->mutex);
}

void blocklets_counter_get_counts(const blocklets_counter* c, u32* parsed, u32* hashed) {
  *parsed = hx_atomic_get_32(&c->parsed);
  *hashed = hx_atomic_get_32(&c->hashed);
}

bool blocklets_counter_wait_parsed(blocklets_counter* c, u64 n) {
  if (hx_atomic_get_32(&c->parsed) > n) return true;
  const u32 target = n + 1 > NO_TARGET - 1 ? NO_TARGET - 1 : static_cast<u32>(n + 1);
  hx_mutex_lock(&c->mutex);
  ++c->waiting;
  bool found;
  for (;;) {
    if (hx_atomic_get_32(&c->parsed) > n) {
      found = true;
      break;
    }
    if (c->idle) {
      found = false;
      break;
    }
    if (target < c->parse_target) c->parse_target = target;
    condition_wait(&c->cond);
  }
  leave_wait(c);
  hx_mutex_unlock(&c->mutex);
  return found;
}

void blocklets_counter_wait_hashed(blocklets_counter* c, u64 n, blocklets_ready_fn ready,
                                   const void* context) {
  auto done = [&] {
    return ready != nullptr ? ready(context, n) : hx_atomic_get_32(&c->hashed) > n;
  };
  if (done()) return;
  const u32 target = n + 1 > NO_TARGET - 1 ? NO_TARGET - 1 : static_cast<u32>(n + 1);
  hx_mutex_lock(&c->mutex);
  ++c->waiting;
  while (!done()) {
    if (target < c->hash_target) c->hash_target = target;
    condition_wait(&c->cond);
  }
  leave_wait(c);
  hx_mutex_unlock(&c->mutex);
}

void blocklets_counter_wait_idle(blocklets_counter* c, bool parse_only) {
  hx_mutex_lock(&c->mutex);
  ++c->waiting;
  ++c->idle_waiters;
  for (;;) {
    const u32 parsed = hx_atomic_get_32(&c->parsed);
    const u32 hashed = hx_atomic_get_32(&c->hashed);
    if (c->idle && (parse_only || hashed >= parsed)) break;
    if (c->idle && parsed < c->hash_target) c->hash_target = parsed;
    condition_wait(&c->cond);
  }
  --c->idle_waiters;
  const bool ok =
      c->idle && (parse_only || hx_atomic_get_32(&c->hashed) == hx_atomic_get_32(&c->parsed));
  leave_wait(c);
  hx_mutex_unlock(&c->mutex);
  if (!ok) HX_FAIL("Postconditions violated.");
}

void blocklets_counter_reset(blocklets_counter* c) {
  blocklets_counter_check(c, HX_CHECK_LIGHT);
  hx_mutex_lock(&c->mutex);
  c->resetting = 1;
  while (c->waiting > 0) condition_wait(&c->cond);
  c->resetting = 0;
  const char* fault = nullptr;
  if (c->parse_target != NO_TARGET)
    fault = "Parse count waiter exists.";
  else if (c->hash_target != NO_TARGET)
    fault = "Hash count waiter exists.";
  else if (c->idle_waiters != 0)
    fault = "Idle waiters exist.";
  if (fault == nullptr) {
    hx_atomic_set_32(&c->parsed, 0);
    hx_atomic_set_32(&c->hashed, 0);
    c->idle = 1;
  }
  hx_mutex_unlock(&c->mutex);
  if (fault != nullptr) HX_FAIL("%s", fault);
}
