/*
 * Gathers small helpers over libc calls and compiler atomics: bounded text copies, a 64-bit
 * counter, a prime search, descriptor calls and two process-wide settings. The counter loops build
 * on ost_atomic_cas, and ost_errstr cuts its text through ost_strlcpy. The settings are relaxed
 * atomics, so reading one gives no ordering for other data.
 */
#include "plugin/xcomm/util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "plugin/common/pgn_assert.h"
#include "plugin/common/pgn_base.h"

namespace {

std::atomic<uint32_t> g_digest_check{0};
std::atomic<int32_t> g_read_ahead_mib{16};

}  // namespace

size_t ost_strlcpy(char* dst, const char* src, size_t size) {
  return pgn_strlcpy(dst, src, size) + 1;
}

uint64_t ost_atomic_cas(uint64_t* p, uint64_t expected, uint64_t desired) {
  // On failure the builtin writes the value it found into expected, so returning expected serves
  // both outcomes.
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return expected;
}

uint64_t ost_atomic_inc(uint64_t* p) {
  uint64_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
  for (;;) {
    uint64_t found = ost_atomic_cas(p, old, old + 1);
    if (found == old) return old + 1;
    old = found;
  }
}

uint64_t ost_atomic_dec(uint64_t* p) {
  uint64_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
  for (;;) {
    // There is no floor: from 0 the unsigned result wraps to the largest 64-bit value.
    uint64_t found = ost_atomic_cas(p, old, old - 1);
    if (found == old) return old - 1;
    old = found;
  }
}

unsigned ost_prime_below(unsigned n) {
  PGN_ASSERT(n >= 1);
  unsigned m = (n % 2 == 0) ? n - 1 : n;
  for (; m > 1; m -= 2) {
    if (m < 9) return m;  // 3, 5 and 7
    if (m % 3 == 0) continue;
    bool prime = true;
    // Dividing avoids the overflow that d * d could meet. For m = 49, d = 5 leaves a remainder and
    // d = 7 still satisfies 7 <= 7 and divides it, so the search moves on to 47.
    for (unsigned d = 5; d <= m / d; d += 2) {
      if (m % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) return m;
  }
  return 1;
}

int ost_errstr(int errnum, char* buf, size_t size) {
  int e = errnum != 0 ? errnum : errno;
  if (buf == nullptr || size == 0) return e;
  char tmp[256];
  // GNU strerror_r may return a static text instead of filling tmp.
  const char* text = strerror_r(e, tmp, sizeof(tmp));
  ost_strlcpy(buf, text, size);
  return e;
}

int ost_errno() { return errno; }

int ost_close(int fd) { return close(fd); }

int ost_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
  return poll(fds, nfds, timeout_ms);
}

int ost_set_nonblocking(int fd) {
  // Keeps the descriptor's other status flags.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void ost_set_digest_check(uint32_t on) {
  g_digest_check.store(on, std::memory_order_relaxed);
}
uint32_t ost_digest_check() {
  return g_digest_check.load(std::memory_order_relaxed);
}

void ost_set_read_ahead_size(int32_t mib) {
  g_read_ahead_mib.store(mib, std::memory_order_relaxed);
}
int32_t ost_read_ahead_size() {
  return g_read_ahead_mib.load(std::memory_order_relaxed);
}
