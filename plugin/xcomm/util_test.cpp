/*
 * Checks the string copy, prime search, atomics, errno text, non-blocking flag and process-wide
 * switches against fixed expected values. The cases stand alone except for the two switches, whose
 * values outlive a test, so the last case puts the defaults back.
 */
#include "plugin/xcomm/util.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// The result is the source length plus one whatever the size: 20 letters into size 8 leave 7
// characters and return 21, while "abc" into size 4 returns 4, which is not a cut.
TEST(OstStrlcpy, CutsAndAlwaysTerminates) {
  struct Case {
    size_t size;
    const char* src;
    const char* want;
    size_t ret;
  } cases[] = {
      {8, "abcdefghijklmnopqrst", "abcdefg", 21},
      {8, "abc", "abc", 4},
      {4, "abc", "abc", 4},
      {3, "abc", "ab", 4},
      {1, "abc", "", 4},
  };
  for (const Case& c : cases) {
    char buf[32];
    // Filled with non-zero bytes so that the terminator has to come from the copy.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(c.ret, ost_strlcpy(buf, c.src, c.size)) << c.src << " " << c.size;
    EXPECT_STREQ(c.want, buf);
  }
}

TEST(OstStrlcpy, SizeZeroWritesNothing) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(4u, ost_strlcpy(buf, "abc", 0));
  EXPECT_EQ('x', buf[0]);
}

// Squares of primes (9, 25, 49, 121) show up a divisor search that stops short of the root.
TEST(OstPrimeBelow, LargestOddPrimeNotAbove) {
  struct Case {
    unsigned n, want;
  } cases[] = {{1, 1},   {2, 1},   {3, 3},   {4, 3},     {8, 7},
               {9, 7},   {10, 7},  {25, 23}, {49, 47},   {121, 113},
               {16384, 16381}, {16381, 16381}};
  for (const Case& c : cases) EXPECT_EQ(c.want, ost_prime_below(c.n)) << c.n;
}

TEST(OstAtomic, CasIncDec) {
  uint64_t v = 5;
  EXPECT_EQ(5u, ost_atomic_cas(&v, 4, 9));  // no swap: found 5
  EXPECT_EQ(5u, v);
  EXPECT_EQ(5u, ost_atomic_cas(&v, 5, 9));
  EXPECT_EQ(9u, v);
  EXPECT_EQ(10u, ost_atomic_inc(&v));
  EXPECT_EQ(9u, ost_atomic_dec(&v));
}

TEST(OstErrstr, CopiesCutTextAndReturnsErrno) {
  char buf[8];
  EXPECT_EQ(ENOENT, ost_errstr(ENOENT, buf, sizeof(buf)));
  EXPECT_EQ(std::string(strerror(ENOENT)).substr(0, 7), buf);
  errno = EACCES;
  EXPECT_EQ(EACCES, ost_errstr(0, nullptr, 0));
}

TEST(OstSetNonblocking, KeepsOtherFlags) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  // Set first, so that replacing the flags instead of adding to them would lose it.
  ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_APPEND));
  ASSERT_EQ(0, ost_set_nonblocking(fds[0]));
  int flags = fcntl(fds[0], F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  ost_close(fds[0]);
  ost_close(fds[1]);
}

TEST(OstSwitches, DefaultsAndSetters) {
  EXPECT_EQ(0u, ost_digest_check());
  EXPECT_EQ(16, ost_read_ahead_size());
  ost_set_digest_check(1);
  ost_set_read_ahead_size(4);
  EXPECT_EQ(1u, ost_digest_check());
  EXPECT_EQ(4, ost_read_ahead_size());
  ost_set_digest_check(0);
  ost_set_read_ahead_size(16);
}
