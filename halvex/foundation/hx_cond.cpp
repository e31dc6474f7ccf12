// Conditions, mutex variables, latches and atomics.
#include "halvex/foundation/hx_cond.h"

#include <cerrno>
#include <limits>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex_order.h"
#include "halvex/foundation/hx_object.h"

// Implements blocking waits on top of POSIX conditions, and a guarded counter on top of those
// waits. A mutex variable owns one mutex and one condition. Its setters change the value and
// broadcast under the mutex, and its waiters re-test the value under the same mutex after each
// wake-up, so no change slips between test and wait. Timed waits turn a time-out into an absolute
// monotonic deadline first. Latches stand apart: they take no lock and only refuse to return to
// their initial value. Guard words are set at creation, checked on use and cleared at the end.
struct mutex_variable {
  u32 mag1;          // MUTEX_VARIABLE_MAG1 while usable
  const char* name;  // the caller's, not copied
  hx_mutex* mutex;   // named `name`, name not owned
  condition* cond;   // bound to `mutex`
  u64 value;         // guarded by `mutex`
  u32 mag2;          // MUTEX_VARIABLE_MAG2 while usable
};

namespace {

constexpr long kNanosPerSecond = 1000000000L;

// Initialises the POSIX condition on the monotonic clock; the error code.
int init_cond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  // Deadlines are computed from monotonic_now, so the condition has to measure the same clock.
  // With the default real-time clock they would mean a different moment.
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  // Reached whether or not the two calls above succeeded, so the attributes are released on both
  // paths. An initialised condition no longer depends on them.
  pthread_condattr_destroy(&attr);
  return rc;
}

struct timespec monotonic_now() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    HX_FAIL("Error getting time (errno=%d).", errno);
    // If the assertion handler returns, the deadline is counted from the clock's zero point
    // instead of from now.
    now.tv_sec = 0;
    now.tv_nsec = 0;
  }
  return now;
}

}  // namespace

// ------------------------------------------------------------- conditions

void condition_init(condition* c, hx_mutex* m) {
  c->mag1 = CONDITION_MAG1;
  c->mutex = m;
  int rc = init_cond(&c->cond);
  if (rc != 0) HX_FAIL("pthread_cond_init() failed with code %d.", rc);
  c->mag2 = CONDITION_MAG2;
  condition_check(c);
}

condition* condition_create(hx_mutex* m) {
  auto* c = static_cast<condition*>(mb_allocate(sizeof(condition)));
  c->mutex = m;
  // A refusal is reported as NULL without an assertion, and the memory is given back before any
  // guard word has been set.
  if (init_cond(&c->cond) != 0) {
    mb_free(c);
    return nullptr;
  }
  hx_guard_set(c, CONDITION_MAG1, CONDITION_MAG2);
  return c;
}

void condition_check(const condition* c) {
  HX_GUARD_CHECK(c, CONDITION_MAG1, CONDITION_MAG2, "Thread cond is NULL!", "Mag1 failed.",
                 "Mag2 failed.");
}

void condition_broadcast(condition* c) {
  condition_check(c);
  int rc = pthread_cond_broadcast(&c->cond);
  // The pthread calls return their error code instead of setting errno, so rc is what gets
  // printed.
  if (rc != 0) HX_FAIL("pthread_cond_broadcast() failed (errno=%d).", rc);
}

void condition_signal(condition* c) {
  condition_check(c);
  int rc = pthread_cond_signal(&c->cond);
  if (rc != 0) HX_FAIL("pthread_cond_signal() failed (errno=%d).", rc);
}

void condition_wait(condition* c) {
  condition_check(c);
  // The wait lets the mutex go and takes it again while the thread holds
  // whatever else it held: an order into it from each of those.
  hx_mutex_order_retake(c->mutex, hx_mutex_order_node(c->mutex));
  // Releasing the mutex and starting to wait is one atomic step, so a wake-up sent by a thread
  // that takes the mutex afterwards is not lost.
  int rc = pthread_cond_wait(&c->cond, &c->mutex->mutex);
  if (rc != 0) HX_FAIL("pthread_cond_wait() failed (errno=%d).", rc);
}

// Example: now = 5 s + 900000000 ns and 1250 ms give 1 s and 1150000000 ns. The carry makes that 2
// s and 150000000 ns, so the deadline is 7 s + 150000000 ns.
struct timespec condition_deadline(const struct timespec& now, u64 milliseconds) {
  constexpr time_t kMaxSeconds = std::numeric_limits<time_t>::max();
  struct timespec deadline;
  u64 seconds = milliseconds / 1000;
  long nanos = now.tv_nsec + static_cast<long>(milliseconds % 1000) * 1000000L;
  // One carry is enough: both parts are below one second, so their sum stays below two. An
  // unnormalised tv_nsec would make the timed wait fail with EINVAL.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;
  }
  // Comparing with the room left above now.tv_sec avoids computing a sum that could overflow
  // time_t.
  if (seconds > static_cast<u64>(kMaxSeconds - now.tv_sec)) {
    deadline.tv_sec = kMaxSeconds;
    deadline.tv_nsec = kNanosPerSecond - 1;
  } else {
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(seconds);
    deadline.tv_nsec = nanos;
  }
  return deadline;
}

bool condition_timed_wait_until(condition* c, const struct timespec* deadline) {
  condition_check(c);
  hx_mutex_order_retake(c->mutex, hx_mutex_order_node(c->mutex));
  // Any non-zero code becomes false, so a caller cannot tell a time-out from another failure.
  // After a time-out the mutex is held again, just as after a wake-up.
  return pthread_cond_timedwait(&c->cond, &c->mutex->mutex, deadline) == 0;
}

// Each call starts a fresh time-out. A loop that needs one overall limit should compute the
// deadline once and use condition_timed_wait_until.
bool condition_timed_wait(condition* c, u64 milliseconds) {
  struct timespec deadline = condition_deadline(monotonic_now(), milliseconds);
  return condition_timed_wait_until(c, &deadline);
}

void condition_finalise(condition* c) {
  condition_check(c);
  int rc = pthread_cond_destroy(&c->cond);
  if (rc != 0) HX_FAIL("pthread_cond_destroy() failed (errno=%d).", rc);
  // Cleared last, so that a later call on this condition fails its check.
  hx_guard_clear(c, CONDITION_MAG1, CONDITION_MAG2);
}

// For conditions made by condition_create only, because it also frees the memory. An embedded one
// ends with condition_finalise.
void condition_destroy(condition* c) {
  condition_finalise(c);
  mb_free(c);
}

// -------------------------------------------------------- mutex variables

namespace {

enum class Test { kEqual, kBelow, kAbove, kAtLeast };

// The caller holds the variable's mutex while it reads the value passed in here.
bool holds(Test test, u64 value, u64 operand) {
  switch (test) {
    case Test::kEqual:
      return value == operand;
    case Test::kBelow:
      return value < operand;
    case Test::kAbove:
      return value > operand;
    case Test::kAtLeast:
      return value >= operand;
  }
  return false;
}

void wait_for(mutex_variable* mv, Test test, u64 operand) {
  mutex_variable_check(mv);
  // skip
  hx_mutex_lock(mv->mutex);
  while (!holds(test, mv->value, operand)) condition_wait(mv->cond);
  hx_mutex_unlock(mv->mutex);
}

// One deadline for the whole call: a wake-up that leaves the test unmet
// waits only for what is left of the time-out.
bool timed_wait_for(mutex_variable* mv, i32 timeout_ms, Test test, u64 operand) {
  if (timeout_ms < 0) {
    wait_for(mv, test, operand);
    return true;
  }
  mutex_variable_check(mv);
  // Taken before the lock, so time spent waiting for the mutex counts against the time-out,
  // although the lock itself is not cut short by it.
  struct timespec deadline = condition_deadline(monotonic_now(), static_cast<u64>(timeout_ms));
  hx_mutex_lock(mv->mutex);
  bool met = holds(test, mv->value, operand);
  while (!met) {
    bool woken = condition_timed_wait_until(mv->cond, &deadline);
    // Tested again even after a time-out, so a change that arrived just as time ran out still
    // counts as met. With 100 ms allowed, a wake-up at 40 ms that leaves the test unmet leads to a
    // wait of at most 60 ms more.
    met = holds(test, mv->value, operand);
    if (!woken) break;
  }
  hx_mutex_unlock(mv->mutex);
  return met;
}

}  // namespace

mutex_variable* mutex_variable_create(u64 initial_value, const char* name) {
  auto* mv = static_cast<mutex_variable*>(mb_allocate(sizeof(mutex_variable)));
  mv->mag1 = MUTEX_VARIABLE_MAG1;
  mv->name = name;
  mv->mutex = hx_mutex_create(name, false, HX_MUTEX_NO_LEVEL);
  mv->value = initial_value;
  mv->mag2 = MUTEX_VARIABLE_MAG2;
  // The condition is bound to the mutex, so the mutex has to exist first. On failure the steps are
  // undone in reverse.
  mv->cond = condition_create(mv->mutex);
  if (mv->cond == nullptr) {
    hx_mutex_destroy(mv->mutex);
    hx_guard_clear(mv, MUTEX_VARIABLE_MAG1, MUTEX_VARIABLE_MAG2);
    mb_free(mv);
    return nullptr;
  }
  mutex_variable_check(mv);
  return mv;
}

void mutex_variable_check(const mutex_variable* mv) {
  HX_GUARD_CHECK(mv, MUTEX_VARIABLE_MAG1, MUTEX_VARIABLE_MAG2, "mutex_variable_check: NULL",
                 "mutex_variable_check: Mag1.", "mutex_variable_check: Mag1.");
}

void mutex_variable_set(mutex_variable* mv, u64 value) {
  mutex_variable_check(mv);
  hx_mutex_lock(mv->mutex);
  mv->value = value;
  // Waiters may be testing for different things, so all are woken; a single signal could go to one
  // whose test still fails. They proceed only once the mutex is released below.
  condition_broadcast(mv->cond);
  hx_mutex_unlock(mv->mutex);
}

u64 mutex_variable_get(mutex_variable* mv) {
  mutex_variable_check(mv);
  hx_mutex_lock(mv->mutex);
  // Copied under the mutex; another thread may change the variable before the caller looks at the
  // result.
  u64 value = mv->value;
  hx_mutex_unlock(mv->mutex);
  return value;
}

void mutex_variable_decrement(mutex_variable* mv) { mutex_variable_subtract(mv, 1); }

void mutex_variable_subtract(mutex_variable* mv, u64 n) {
  mutex_variable_check(mv);
  hx_mutex_lock(mv->mutex);
  if (mv->value < n) {
    // Unlocked before asserting, so a handler that throws does not leave the mutex locked. The
    // value is unchanged and no one is woken.
    hx_mutex_unlock(mv->mutex);
    if (n == 1)
      HX_FAIL("mutex_variable_decrement: Attempted decrement when zero");
    else
      HX_FAIL("mutex_variable_subtract: Subtraction would result in negative value");
    return;
  }
  mv->value -= n;
  condition_broadcast(mv->cond);
  hx_mutex_unlock(mv->mutex);
}

u64 mutex_variable_add(mutex_variable* mv, u64 n) {
  mutex_variable_check(mv);
  hx_mutex_lock(mv->mutex);
  u64 before = mv->value;
  // The room left is computed first, so the test itself cannot wrap. With before = 2^64 - 3 the
  // room is 2: adding 2 is accepted, adding 3 asserts.
  if (n > ~u64{0} - before) {
    hx_mutex_unlock(mv->mutex);
    HX_FAIL("Addition would result in value greater than UWIDE_MAX");
    return before;
  }
  mv->value = before + n;
  condition_broadcast(mv->cond);
  hx_mutex_unlock(mv->mutex);
  return before;
}

// Returns the value before the addition, as mutex_variable_add does: adding 3 to 5 returns 5 and
// leaves 8.
u64 mutex_variable_add_get(mutex_variable* mv, u64 n) { return mutex_variable_add(mv, n); }
void mutex_variable_increment(mutex_variable* mv) { mutex_variable_add(mv, 1); }
u64 mutex_variable_increment_get(mutex_variable* mv) { return mutex_variable_add(mv, 1); }

// Sees only the value present when the waiter holds the mutex. If the value reaches the target and
// moves on before that, the wait continues.
void mutex_variable_wait_equal(mutex_variable* mv, u64 target) {
  wait_for(mv, Test::kEqual, target);
}
void mutex_variable_wait_below(mutex_variable* mv, u64 bound) { wait_for(mv, Test::kBelow, bound); }
void mutex_variable_wait_above(mutex_variable* mv, u64 bound) { wait_for(mv, Test::kAbove, bound); }
void mutex_variable_wait_at_least(mutex_variable* mv, u64 bound) {
  wait_for(mv, Test::kAtLeast, bound);
}

bool mutex_variable_timed_wait_equal(mutex_variable* mv, i32 timeout_ms, u64 target) {
  return timed_wait_for(mv, timeout_ms, Test::kEqual, target);
}
bool mutex_variable_timed_wait_below(mutex_variable* mv, i32 timeout_ms, u64 bound) {
  return timed_wait_for(mv, timeout_ms, Test::kBelow, bound);
}
bool mutex_variable_timed_wait_above(mutex_variable* mv, i32 timeout_ms, u64 bound) {
  return timed_wait_for(mv, timeout_ms, Test::kAbove, bound);
}
bool mutex_variable_timed_wait_at_least(mutex_variable* mv, i32 timeout_ms, u64 bound) {
  return timed_wait_for(mv, timeout_ms, Test::kAtLeast, bound);
}

void mutex_variable_destroy(mutex_variable* mv) {
  mutex_variable_check(mv);
  // The condition goes first: it must not outlive its mutex.
  condition_destroy(mv->cond);
  hx_mutex_destroy(mv->mutex);
  mv->mag1 = 0;
  mv->mag2 = 0;
  mb_free(mv);
}

// ---------------------------------------------------------------- latches

void hx_latch_init(hx_latch* l, u8 value) {
  // Tested here because hx_guard_set comes before hx_latch_check, whose NULL test would be too
  // late. The return covers a handler that comes back.
  if (l == nullptr) {
    HX_FAIL("NULL latch object.");
    return;
  }
  hx_guard_set(l, HX_LATCH_MAG1, HX_LATCH_MAG2);
  l->initial = value;
  l->current = value;
  hx_latch_check(l);
}

void hx_latch_check(const hx_latch* l) {
  HX_GUARD_CHECK(l, HX_LATCH_MAG1, HX_LATCH_MAG2, "NULL latch object.",
                 "Invalid latch leading magic.", "Invalid latch trailing magic.");
}

void hx_latch_set(hx_latch* l, u8 value) {
  hx_latch_check(l);
  // A latch set up with 0 takes 1, silently ignores a later 0, and still accepts 2.
  if (value != l->initial) l->current = value;
}

u8 hx_latch_value(hx_latch* l) {
  hx_latch_check(l);
  return l->current;
}

u8 hx_latch_initial(hx_latch* l) {
  hx_latch_check(l);
  return l->initial;
}

void hx_latch_destroy(hx_latch* l) {
  hx_latch_check(l);
  // The memory belongs to the caller and is not freed; hx_latch_init can make it usable again.
  hx_guard_clear(l, HX_LATCH_MAG1, HX_LATCH_MAG2);
}
