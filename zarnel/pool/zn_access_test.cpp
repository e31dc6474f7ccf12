/*
 * Checks what the access object of a store grants, refuses, waits for and asserts. The
 * compatibility tests hold one or two grants, probe beside them with try_once, which gives its own
 * grant back at once, and then release what they hold. Assertions are captured as text with
 * hx::assertion_message. The two threaded tests need no sleeps: one spins until the waiter is
 * listed, the other relies on a grant it still holds, and both join the second thread to prove
 * that it got through.
 */
#include "zarnel/pool/zn_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"

namespace {

// One access object per test, without a log. The destructor runs zn_access_destroy, which asserts
// while a grant is in force, so a test has to release its grants before this goes out of scope.
// Creation is checked with EXPECT because gtest's fatal ASSERT macros cannot be used in a
// constructor.
struct Access {
  zn_access* a = nullptr;
  Access() { EXPECT_EQ(zn_access_create(&a, nullptr), 0u); }
  ~Access() { zn_access_destroy(a); }
};

// The refusal text of a try-once request, "" when granted (and released).
std::string try_once(zn_access* a, u32 mode, u32 operation) {
  // Starts as NULL so that the check on the refused path shows that no grant was handed out.
  zn_access_lock* g = nullptr;
  const u64 es = zn_access_acquire(a, mode, operation, ZN_ACCESS_TRY_ONCE, &g);
  if (es == 0) {
    EXPECT_NE(g, nullptr);
    zn_access_release(a, g);
    return "";
  }
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(es_code(es), ZN_ERROR_BUSY);
  // The reason is the last message of the stack. It is copied into a string first, because es_free
  // takes the stack away.
  std::string text = es_message(es, es_count(es) - 1);
  es_free(es);
  return text;
}

// The first two reasons name what the grant in force holds; kNeeds names what the request lacks
// when only shared grants stand in its way.
const char* const kRead = "Existing operation has exclusive read access.";
const char* const kWrite = "Existing operation has exclusive write access.";
const char* const kNeeds = "Operation requires exclusive write access.";

TEST(ZnAccess, CompatibilityOfModes) {
  struct Row {
    u32 in_force;
    const char* refusal[4];  // for requests of modes 0..3; "" granted
  };
  // A mode 3 grant holds both exclusive read and exclusive write, yet each request under it is
  // refused with kRead, so the read reason comes before the write reason. Under mode 2 a shared
  // read passes, and the other three get kWrite.
  const Row rows[] = {
      {ZN_ACCESS_SHARED_READ, {"", "", "", kNeeds}},
      {ZN_ACCESS_SHARED_WRITE, {"", "", kNeeds, kNeeds}},
      {ZN_ACCESS_EXCLUSIVE_WRITE, {"", kWrite, kWrite, kWrite}},
      {ZN_ACCESS_EXCLUSIVE, {kRead, kRead, kRead, kRead}},
  };
  // A fresh object for each row keeps a failure in one row from spilling into the next. Each probe
  // meets only the held grant, since try_once has already released the one before.
  for (const Row& r : rows) {
    Access x;
    zn_access_lock* held = nullptr;
    ASSERT_EQ(zn_access_acquire(x.a, r.in_force, ZN_OPERATION_NONE, ZN_ACCESS_TRY_ONCE, &held), 0u);
    for (u32 mode = 0; mode < 4; mode++)
      EXPECT_EQ(try_once(x.a, mode, ZN_OPERATION_NONE), r.refusal[mode])
          << "mode " << mode << " under " << r.in_force;
    zn_access_release(x.a, held);
  }
}

// Two running operations under compatible modes show that the operation rule works apart from the
// mode rule. They are the first two grants of the object, hence tickets 1 and 2.
TEST(ZnAccess, OneVerifyAndOneCompactionAtATime) {
  Access x;
  zn_access_lock* compact = nullptr;
  zn_access_lock* verify = nullptr;
  ASSERT_EQ(
      zn_access_acquire(x.a, ZN_ACCESS_SHARED_READ, ZN_OPERATION_COMPACT, ZN_ACCESS_WAIT, &compact),
      0u);
  ASSERT_EQ(
      zn_access_acquire(x.a, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_VERIFY, ZN_ACCESS_WAIT, &verify),
      0u);
  // The modes would fit: the operations do not.
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_SHARED_READ, ZN_OPERATION_COMPACT),
            "Compact operation is already running.");
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_SHARED_READ, ZN_OPERATION_VERIFY),
            "Repository verify operation is already running.");
  // The operation is tested before the mode.
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_EXCLUSIVE, ZN_OPERATION_VERIFY),
            "Repository verify operation is already running.");
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE), "");
  EXPECT_EQ(zn_access_lock_get_mode(verify), ZN_ACCESS_SHARED_WRITE);
  EXPECT_EQ(zn_access_lock_get_operation(verify), ZN_OPERATION_VERIFY);
  EXPECT_EQ(zn_access_lock_get_ticket(compact), 1u);
  EXPECT_EQ(zn_access_lock_get_ticket(verify), 2u);
  zn_access_release(x.a, compact);
  // The verify is still running under its shared write here, so this also shows that ending one
  // operation clears only its own flag.
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_SHARED_READ, ZN_OPERATION_COMPACT), "");
  zn_access_release(x.a, verify);
  // Mode 3 fits only when no shared read or write is left, so this shows that both releases took
  // back their counts as well as the verify flag.
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_EXCLUSIVE, ZN_OPERATION_VERIFY), "");
}

// Liberations of one store share its filter: a second is refused whatever
// its mode, while stores (shared write, no operation) go on beside it.
TEST(ZnAccess, OneLiberationAtATime) {
  Access x;
  zn_access_lock* liberate = nullptr;
  ASSERT_EQ(zn_access_acquire(x.a, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_LIBERATE,
                              ZN_ACCESS_TRY_ONCE, &liberate),
            0u);
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_LIBERATE),
            "Liberate operation is already running.");
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_SHARED_READ, ZN_OPERATION_LIBERATE),
            "Liberate operation is already running.");
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE), "");
  // Operations exclude only their own kind: a compaction runs beside a liberation as long as the
  // modes fit.
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_COMPACT), "");
  EXPECT_EQ(zn_access_lock_get_operation(liberate), ZN_OPERATION_LIBERATE);
  zn_access_release(x.a, liberate);
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_LIBERATE), "");
}

TEST(ZnAccess, ModesAndWaitStylesOutOfRangeAreAssertions) {
  Access x;
  zn_access_lock* g = nullptr;
  // An unknown wait style must not pass as a grant: the caller would run
  // without one.
  EXPECT_EQ(hx::assertion_message([&] { zn_access_acquire(x.a, 0, 0, 2, &g); }),
            "Unknown wait style.");
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(hx::assertion_message([&] { zn_access_acquire(x.a, 4, 0, 0, &g); }),
            "Unknown access mode.");
  EXPECT_EQ(hx::assertion_message([] { zn_access_mode_is_read_only(4); }), "Unknown access mode.");
  EXPECT_TRUE(zn_access_mode_is_read_only(ZN_ACCESS_SHARED_READ));
  // Mode 2 still lets shared readers in, but it counts as a writing mode like 1 and 3.
  for (u32 mode = 1; mode < 4; mode++) EXPECT_FALSE(zn_access_mode_is_read_only(mode));
  // Nothing was granted by the refused calls: the object is free.
  EXPECT_EQ(try_once(x.a, ZN_ACCESS_EXCLUSIVE, ZN_OPERATION_NONE), "");
}

// Forged grants that no acquire made are released on an idle object, so the count or flag each one
// should take back is not set. A mode 3 grant covers read and write; the message shows that the
// read side is tested first.
TEST(ZnAccess, ReleasesThatDoNotMatchAreAssertions) {
  struct Row {
    u32 mode, operation;
    const char* message;
  };
  const Row rows[] = {
      {ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE, "No shared read operation running."},
      {ZN_ACCESS_EXCLUSIVE, ZN_OPERATION_NONE, "No exclusive read operation running."},
      {ZN_ACCESS_EXCLUSIVE_WRITE, ZN_OPERATION_NONE, "No exclusive write operation running."},
  };
  for (const Row& r : rows) {
    zn_access* a = nullptr;
    ASSERT_EQ(zn_access_create(&a, nullptr), 0u);
    zn_access_lock* forged = zn_access_lock_create(r.mode, r.operation, 1);
    EXPECT_EQ(hx::assertion_message([&] { zn_access_release(a, forged); }), r.message);
    // The asserting release changed nothing but left the mutex held.
    hx_mutex_unlock(a->mutex);
    // The assertion cut the release short before it freed the record, so the test frees it itself.
    zn_access_lock_destroy(forged);
    zn_access_destroy(a);
  }
  EXPECT_EQ(hx::assertion_message([] { zn_access_check(nullptr); }), "NULL.");
  EXPECT_EQ(hx::assertion_message([] { zn_access_lock_check(nullptr); }), "NULL.");
  EXPECT_EQ(hx::assertion_message([] { zn_access_waiter_check(nullptr); }),
            "access_waiter is NULL.");
}

TEST(ZnAccess, DestroyWithAGrantInForceAsserts) {
  zn_access* a = nullptr;
  ASSERT_EQ(zn_access_create(&a, nullptr), 0u);
  zn_access_lock* g = nullptr;
  ASSERT_EQ(zn_access_acquire(a, ZN_ACCESS_SHARED_READ, 0, ZN_ACCESS_TRY_ONCE, &g), 0u);
  EXPECT_EQ(hx::assertion_message([&] { zn_access_destroy(a); }), "Access still locked.");
  zn_access_lock_destroy(g);
}

// Failing creators stand in for a system out of resources. The access pointer starts at a junk
// value, so the NULL seen afterwards must have been written by the failed call; the waiter pointer
// must start as NULL, because anything else is an assertion.
TEST(ZnAccess, CreationFailuresLeaveNothing) {
  zn_wrap_set_test_creators_fail(true);
  zn_access* a = reinterpret_cast<zn_access*>(0x1);
  u64 es = zn_access_create(&a, nullptr);
  EXPECT_EQ(es_code(es), ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
  EXPECT_EQ(a, nullptr);
  es_free(es);
  zn_access_waiter* w = nullptr;
  es = zn_access_waiter_create(1, 1, nullptr, &w);
  EXPECT_EQ(es_code(es), ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
  EXPECT_EQ(w, nullptr);
  es_free(es);
  zn_wrap_set_test_creators_fail(false);
  // The creators work again by now, so only the junk pointer can stop this call.
  w = reinterpret_cast<zn_access_waiter*>(0x1);
  EXPECT_EQ(hx::assertion_message([&] { zn_access_waiter_create(1, 1, nullptr, &w); }),
            "Null access waiter check.");
}

// The waiter covers tickets up to 5 with 2 outstanding. Ticket 6 is newer and leaves the count at
// 2; tickets 5 and 1 take it to 1 and then 0.
TEST(ZnAccess, WaiterCountsOnlyGrantsNotNewerThanItself) {
  zn_access_waiter* w = nullptr;
  ASSERT_EQ(zn_access_waiter_create(5, 2, nullptr, &w), 0u);
  zn_access_waiter_notify(w, 6);  // made after the waiter
  EXPECT_EQ(zn_access_waiter_get_count(w), 2u);
  zn_access_waiter_notify(w, 5);
  zn_access_waiter_notify(w, 1);
  EXPECT_EQ(zn_access_waiter_get_count(w), 0u);
  zn_access_waiter_wait(w);  // returns at once
  zn_access_waiter_destroy(w);
}

TEST(ZnAccess, WaitForRunningWithNoGrantReturnsAtOnce) {
  Access x;
  EXPECT_EQ(zn_access_wait_for_running(x.a, nullptr), 0u);
}

// The count of waiters in the access object's list.
u64 waiters(zn_access* a) {
  hx_mutex_lock(a->mutex);
  // link_count includes the list head itself, so an empty list counts 1 and gives 0 here.
  const u64 n = link_count(&a->waiters) - 1;
  hx_mutex_unlock(a->mutex);
  return n;
}

// The three old grants have tickets 1 to 3, so the waiter starts with 3 outstanding and ignores
// ticket 4, the newer grant.
TEST(ZnAccess, WaitForRunningWaitsOnlyForOlderGrants) {
  Access x;
  zn_access_lock* old[3] = {};
  for (auto& g : old)
    ASSERT_EQ(zn_access_acquire(x.a, ZN_ACCESS_SHARED_WRITE, 0, ZN_ACCESS_WAIT, &g), 0u);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(zn_access_wait_for_running(x.a, nullptr), 0u);
    returned = true;
  });
  while (waiters(x.a) == 0) std::this_thread::yield();
  zn_access_lock* newer = nullptr;
  ASSERT_EQ(zn_access_acquire(x.a, ZN_ACCESS_SHARED_READ, 0, ZN_ACCESS_WAIT, &newer), 0u);
  zn_access_release(x.a, old[0]);
  zn_access_release(x.a, old[1]);
  {
    // The record lives on the waiting thread's stack and is reached through the list, so the
    // access mutex is held while it is read. The waiter's own mutex is taken inside it.
    hx_mutex_lock(x.a->mutex);
    link_t* first = link_get_next(&x.a->waiters, &x.a->waiters);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(zn_access_waiter_get_count(zn_access_waiting_of(first)->waiter), 1u);
    hx_mutex_unlock(x.a->mutex);
  }
  EXPECT_FALSE(returned);
  zn_access_release(x.a, old[2]);
  // The newer grant is still in force: joining proves the waiter left
  // without it.
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(waiters(x.a), 0u);
  zn_access_release(x.a, newer);
}

TEST(ZnAccess, AWaitingRequestIsGrantedByTheRelease) {
  Access x;
  zn_access_lock* shared = nullptr;
  ASSERT_EQ(zn_access_acquire(x.a, ZN_ACCESS_SHARED_READ, 0, ZN_ACCESS_WAIT, &shared), 0u);
  std::atomic<bool> granted{false};
  std::thread exclusive([&] {
    zn_access_lock* g = nullptr;
    EXPECT_EQ(zn_access_acquire(x.a, ZN_ACCESS_EXCLUSIVE, 0, ZN_ACCESS_WAIT, &g), 0u);
    granted = true;
    zn_access_release(x.a, g);
  });
  // Holds whether the thread is already waiting or has not asked yet, because the shared grant
  // refuses mode 3 until the next line.
  EXPECT_FALSE(granted);
  zn_access_release(x.a, shared);
  exclusive.join();
  EXPECT_TRUE(granted);
}

}  // namespace
