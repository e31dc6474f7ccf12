#include "plugin/xcomm/pthread_locks.h"

#include <gtest/gtest.h>

// The mutexes check errors: misuse stops the process instead of deadlocking.
TEST(PthreadLocksDeathTest, RelockingAHeldMutexStops) {
  pthread_mutex_t m;
  ost_mutex_init(&m);
  // Both locks inside the dying child: a mutex held by the parent belongs to
  // another thread there.
  EXPECT_DEATH(
      {
        ost_mutex_lock(&m);
        ost_mutex_lock(&m);
      },
      "err == 0");
  ost_mutex_destroy(&m);
}

TEST(PthreadLocksDeathTest, UnlockingAMutexNotHeldStops) {
  pthread_mutex_t m;
  ost_mutex_init(&m);
  EXPECT_DEATH(ost_mutex_unlock(&m), "err == 0");
  ost_mutex_destroy(&m);
}

TEST(PthreadLocks, ConditionWakesWaiter) {
  pthread_mutex_t m;
  pthread_cond_t c;
  ost_mutex_init(&m);
  ost_cond_init(&c);
  bool ready = false;
  pthread_t t;
  struct Args {
    pthread_mutex_t* m;
    pthread_cond_t* c;
    bool* ready;
  } args{&m, &c, &ready};
  pthread_create(
      &t, nullptr,
      [](void* p) -> void* {
        Args* a = static_cast<Args*>(p);
        ost_mutex_lock(a->m);
        *a->ready = true;
        ost_cond_broadcast(a->c);
        ost_mutex_unlock(a->m);
        return nullptr;
      },
      &args);
  ost_mutex_lock(&m);
  while (!ready) ost_cond_wait(&c, &m);
  ost_mutex_unlock(&m);
  pthread_join(t, nullptr);
  ost_cond_destroy(&c);
  ost_mutex_destroy(&m);
  EXPECT_TRUE(ready);
}
