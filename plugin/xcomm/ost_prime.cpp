/*
 * Steps down through the odd numbers and tests each by trial division: 25 fails at d = 5, then 23
 * is returned.
 */
#include "plugin/xcomm/ost_prime.h"

#include "plugin/common/pgn_assert.h"

unsigned ost_prime_below(unsigned n) {
  PGN_ASSERT(n >= 1);
  unsigned m = (n % 2 == 0) ? n - 1 : n;
  for (; m > 1; m -= 2) {
    if (m < 9) return m;  // 3, 5 and 7
    if (m % 3 == 0) continue;
    bool prime = true;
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
