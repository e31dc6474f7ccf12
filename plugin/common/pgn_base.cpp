#include "plugin/common/pgn_base.h"

#include <string.h>
#include <time.h>

#include "plugin/common/pgn_assert.h"

size_t pgn_strlcpy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  if (size > 0) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

// A failing call means the caller broke the locking protocol (or memory is
// corrupt); carrying on would turn that into a deadlock or a data race far
// from its cause.
void ost_mutex_init(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  int err = pthread_mutexattr_init(&attr);
  PGN_ASSERT(err == 0);
  err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  PGN_ASSERT(err == 0);
  err = pthread_mutex_init(m, &attr);
  PGN_ASSERT(err == 0);
  err = pthread_mutexattr_destroy(&attr);
  PGN_ASSERT(err == 0);
}

#if KORVANE_MT
void compat_mutex_init(pthread_mutex_t* mutex) { ost_mutex_init(mutex); }
#endif

uint64_t pgn_monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t pgn_monotonic_ms() { return static_cast<int64_t>(pgn_monotonic_ns() / 1000000ull); }
