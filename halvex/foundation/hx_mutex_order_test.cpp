// The lock-order checker: which orders close a cycle, and which must not.
#include "halvex/foundation/hx_mutex_order.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_mutex_pool.h"
#include "halvex/foundation/hx_mutex_shared.h"

namespace {
namespace hx_mutex_order_test {

// Keeps the checker reporting through the assertion reporter for a test,
// whatever KORVANE_LOCK_ORDER says, and puts the mode back.
class MutexOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hx_mutex_order_built) GTEST_SKIP() << "built without the lock-order checker";
    before_ = hx_mutex_order_set_mode(HX_MUTEX_ORDER_FAIL);
  }
  void TearDown() override {
    if (hx_mutex_order_built) hx_mutex_order_set_mode(before_);
  }

 private:
  u32 before_ = HX_MUTEX_ORDER_FAIL;
};

// One step of a case: lock, try-lock, unlock or condition-wait on one of the
// case's mutexes (0-2, named "<case> A".."<case> C", or as the case says),
// or lock and unlock its shared mutex shared (3, named after the first word
// of the first name and "S").
enum Op { kLock, kTry, kUnlock, kWait, kRead, kUnread };
struct Step {
  Op op;
  int mutex;
  const char* report;  // the assertion's message line, or "" for none
};

struct OrderCase {
  const char* name;
  const char* names[3];  // the three mutexes' names
  std::vector<Step> steps;
};

TEST_F(MutexOrderTest, OrdersAgainstTheOnesSeenBefore) {
  const OrderCase cases[] = {
      {"two mutexes: the reverse order closes a cycle",
       {"two A", "two B", "two C"},
       {{kLock, 0, ""},
        {kLock, 1, ""},
        {kUnlock, 1, ""},
        {kUnlock, 0, ""},
        {kLock, 1, ""},
        {kLock, 0,
         "Lock order cycle: taking \"two A\" while holding \"two B\", after \"two A\" -> "
         "\"two B\"."},
        {kUnlock, 1, ""}}},
      {"three mutexes: a path through a third closes it",
       {"three A", "three B", "three C"},
       {{kLock, 0, ""},
        {kLock, 1, ""},
        {kUnlock, 1, ""},
        {kUnlock, 0, ""},
        {kLock, 1, ""},
        {kLock, 2, ""},
        {kUnlock, 2, ""},
        {kUnlock, 1, ""},
        {kLock, 2, ""},
        {kLock, 0,
         "Lock order cycle: taking \"three A\" while holding \"three C\", after \"three "
         "A\" -> \"three B\" -> \"three C\"."},
        {kUnlock, 2, ""}}},
      {"try-lock: never waited for, no order into it",
       {"try A", "try B", "try C"},
       {{kLock, 1, ""},
        {kTry, 0, ""},
        {kUnlock, 0, ""},
        {kUnlock, 1, ""},
        {kLock, 0, ""},
        {kLock, 1, ""},
        {kUnlock, 1, ""},
        {kUnlock, 0, ""}}},
      {"try-lock: the orders out of it count",
       {"tried A", "tried B", "tried C"},
       {{kTry, 0, ""},
        {kLock, 1, ""},
        {kUnlock, 1, ""},
        {kUnlock, 0, ""},
        {kLock, 1, ""},
        {kLock, 0,
         "Lock order cycle: taking \"tried A\" while holding \"tried B\", after \"tried "
         "A\" -> \"tried B\"."},
        {kUnlock, 1, ""}}},
      {"one name: members nest in either order",
       {"array member", "array member", "beside"},
       {{kLock, 0, ""},
        {kLock, 1, ""},
        {kLock, 2, ""},
        {kUnlock, 2, ""},
        {kUnlock, 1, ""},
        {kUnlock, 0, ""},
#if !defined(__SANITIZE_THREAD__)  // its own detector rightly sees two objects in both orders
        {kLock, 1, ""},
        {kLock, 0, ""},
        {kUnlock, 0, ""},
        {kUnlock, 1, ""},
#endif
        {kLock, 1, ""},
        {kLock, 2, ""},
        {kUnlock, 2, ""},
        {kUnlock, 1, ""}}},
      {"condition wait: the retake is an order from what else is held",
       {"wait A", "wait B", "wait C"},
       {{kLock, 0, ""},
        {kLock, 1, ""},
        {kWait, 0,
         "Lock order cycle: taking \"wait A\" while holding \"wait B\", after \"wait A\" "
         "-> \"wait B\"."},
        {kUnlock, 1, ""},
        {kWait, 0, ""},  // nothing else held
        {kUnlock, 0, ""}}},
      {"shared holds count as held",
       {"shared A", "shared B", "shared C"},
       {{kRead, 3, ""},
        {kLock, 0, ""},
        {kUnlock, 0, ""},
        {kUnread, 3, ""},
        {kLock, 0, ""},
        {kRead, 3,
         "Lock order cycle: taking \"shared S\" while holding \"shared A\", after "
         "\"shared S\" -> \"shared A\"."},
        {kUnlock, 0, ""}}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = c.names[0];
    const std::string shared_name = first.substr(0, first.find(' ')) + " S";
    hx_mutex m[3];
    condition cond[3];
    for (int i = 0; i < 3; ++i) {
      hx_mutex_init(&m[i], c.names[i], HX_MUTEX_NO_LEVEL);
      condition_init(&cond[i], &m[i]);
    }
    mutex_shared shared;
    ASSERT_TRUE(mutex_shared_init(&shared, shared_name.c_str(), HX_MUTEX_NO_LEVEL));
    const u32 held_before = hx_mutex_order_get_held_count();
    for (size_t s = 0; s < c.steps.size(); ++s) {
      const Step& step = c.steps[s];
      SCOPED_TRACE("step " + std::to_string(s));
      std::string report = hx::assertion_message([&] {
        switch (step.op) {
          case kLock:
            hx_mutex_lock(&m[step.mutex]);
            break;
          case kTry:
            ASSERT_TRUE(hx_mutex_trylock(&m[step.mutex]));
            break;
          case kUnlock:
            hx_mutex_unlock(&m[step.mutex]);
            break;
          case kWait:
            // A deadline already past: the wait lets go and retakes at once.
            condition_timed_wait(&cond[step.mutex], 0);
            break;
          case kRead:
            mutex_shared_lock(&shared, MUTEX_SHARED_LOCK_SHARED);
            break;
          case kUnread:
            mutex_shared_unlock(&shared, MUTEX_SHARED_LOCK_SHARED);
            break;
        }
      });
      EXPECT_EQ(report, step.report);
    }
    // Every hold let go: the thread's list is as before.
    EXPECT_EQ(hx_mutex_order_get_held_count(), held_before);
    mutex_shared_finalise(&shared);
    for (int i = 0; i < 3; ++i) {
      condition_finalise(&cond[i]);
      hx_mutex_finalise(&m[i]);
    }
  }
}

TEST_F(MutexOrderTest, APoolIsOneName) {
  // A pool's members are named "<pool> <index>" for their messages, but
  // are one class: nesting them makes no order, and an order with another
  // mutex holds for every member.
  mutex_pool* pool = mutex_pool_create(4, HX_MUTEX_NO_LEVEL, "order pool");
  hx::Mutex beside(HX_MUTEX_NO_LEVEL, "order beside");
  const u64 edges = hx_mutex_order_get_edge_count();
  for (u32 i = 0; i < 4; ++i) mutex_pool_lock(pool, 3 - i);
  for (u32 i = 0; i < 4; ++i) mutex_pool_unlock(pool, i);
  EXPECT_EQ(hx_mutex_order_get_edge_count(), edges);
  mutex_pool_lock(pool, 1);
  beside.lock();
  beside.unlock();
  mutex_pool_unlock(pool, 1);
  beside.lock();
  EXPECT_EQ(hx::assertion_message([&] { mutex_pool_lock(pool, 2); }),
            "Lock order cycle: taking \"order pool\" while holding \"order beside\", after "
            "\"order pool\" -> \"order beside\".");
  beside.unlock();
  mutex_pool_destroy(pool);
}

TEST_F(MutexOrderTest, AnOrderSeenOnAnotherThreadCounts) {
  hx::Mutex a(HX_MUTEX_NO_LEVEL, "threads A");
  hx::Mutex b(HX_MUTEX_NO_LEVEL, "threads B");
  std::thread other([&] {
    hx::MutexLocker hold_a(a.get());
    hx::MutexLocker hold_b(b.get());
  });
  other.join();
  hx::MutexLocker hold_b(b.get());
  EXPECT_EQ(hx::assertion_message([&] { a.lock(); }),
            "Lock order cycle: taking \"threads A\" while holding \"threads B\", after \"threads "
            "A\" -> \"threads B\".");
}

TEST_F(MutexOrderTest, LogModeTellsOnceAndGoesOn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "going on takes the two orders, which ThreadSanitizer's own detector stops";
#endif
  hx_mutex_order_set_mode(HX_MUTEX_ORDER_LOG);
  hx::Mutex a(HX_MUTEX_NO_LEVEL, "log A");
  hx::Mutex b(HX_MUTEX_NO_LEVEL, "log B");
  for (int round = 0; round < 2; ++round) {
    {
      hx::MutexLocker hold_a(a.get());
      hx::MutexLocker hold_b(b.get());
    }
    testing::internal::CaptureStderr();
    std::string report = hx::assertion_message([&] {
      hx::MutexLocker hold_b(b.get());
      hx::MutexLocker hold_a(a.get());
    });
    std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report, "");
    EXPECT_EQ(told.find("lock order cycle: taking \"log A\" while holding \"log B\"") !=
                  std::string::npos,
              round == 0)
        << told;
  }
}

}  // namespace hx_mutex_order_test
}  // namespace
