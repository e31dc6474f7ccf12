// Error-checking mutexes and conditions of the transport and data-mover
// modules.
//
// Every call stops the process with the assertion "err == 0" when the
// underlying pthread call fails. The mutexes are PTHREAD_MUTEX_ERRORCHECK in
// both builds, so relocking a mutex the caller already holds, or unlocking one
// it does not hold, is caught as a programming error instead of deadlocking
// or silently corrupting the lock.
//
// Thread safety: these are the synchronisation primitives themselves; the
// usual pthread rules about init/destroy apply (no use before init or after
// destroy).
#pragma once

#include <pthread.h>

#include "plugin/common/pgn_base.h"  // ost_mutex_init

void ost_mutex_lock(pthread_mutex_t* m);
void ost_mutex_unlock(pthread_mutex_t* m);
void ost_mutex_destroy(pthread_mutex_t* m);

// Conditions use default attributes (realtime clock).
void ost_cond_init(pthread_cond_t* c);
void ost_cond_destroy(pthread_cond_t* c);
void ost_cond_wait(pthread_cond_t* c, pthread_mutex_t* m);
void ost_cond_signal(pthread_cond_t* c);
void ost_cond_broadcast(pthread_cond_t* c);
