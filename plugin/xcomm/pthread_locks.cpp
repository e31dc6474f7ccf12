#include "plugin/xcomm/pthread_locks.h"

#include "plugin/common/pgn_assert.h"

// A failing lock call means the caller broke the locking protocol (or memory
// is corrupt); carrying on would turn that into a deadlock or a data race far
// from its cause, so every call asserts. NDEBUG is never defined here.

// ost_mutex_init is the ground floor's one initialiser (common/pgn_base.cpp).

void ost_mutex_lock(pthread_mutex_t* m) {
  int err = pthread_mutex_lock(m);
  PGN_ASSERT(err == 0);
}

void ost_mutex_unlock(pthread_mutex_t* m) {
  int err = pthread_mutex_unlock(m);
  PGN_ASSERT(err == 0);
}

void ost_mutex_destroy(pthread_mutex_t* m) {
  int err = pthread_mutex_destroy(m);
  PGN_ASSERT(err == 0);
}

void ost_cond_init(pthread_cond_t* c) {
  int err = pthread_cond_init(c, nullptr);
  PGN_ASSERT(err == 0);
}

void ost_cond_destroy(pthread_cond_t* c) {
  int err = pthread_cond_destroy(c);
  PGN_ASSERT(err == 0);
}

void ost_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  int err = pthread_cond_wait(c, m);
  PGN_ASSERT(err == 0);
}

void ost_cond_signal(pthread_cond_t* c) {
  int err = pthread_cond_signal(c);
  PGN_ASSERT(err == 0);
}

void ost_cond_broadcast(pthread_cond_t* c) {
  int err = pthread_cond_broadcast(c);
  PGN_ASSERT(err == 0);
}
