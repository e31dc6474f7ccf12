
/*
 * Checks the small ost_ helpers against worked values: text copies, errno texts, the prime search,
 * the counter, the descriptor flag and the intrusive list. The copy and prime tests run through
 * tables of cases. The list test builds real chains and reads them back through walk, which turns
 * a chain into a string of ids.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "plugin/xcomm/ost_atomic.h"
#include "plugin/xcomm/ost_dlist.h"
#include "plugin/xcomm/ost_prime.h"
#include "plugin/xcomm/ost_string.h"
#include "plugin/xcomm/ost_sys.h"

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
    // The filler exposes a missing terminator, since EXPECT_STREQ would then read on into the x
    // characters.
    memset(buf, 'x', sizeof(buf));
    // The result depends on the source alone: 20 letters give 21 even though size 8 keeps only 7
    // of them.
    EXPECT_EQ(c.ret, ost_strlcpy(buf, c.src, c.size)) << c.src << " " << c.size;
    EXPECT_STREQ(c.want, buf);
  }
}

TEST(OstStrlcpy, SizeZeroWritesNothing) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(4u, ost_strlcpy(buf, "abc", 0));
  EXPECT_EQ('x', buf[0]);
}

TEST(OstPrimeBelow, LargestOddPrimeNotAbove) {
  struct Case {
    unsigned n, want;
  } cases[] = {{1, 1},  {2, 1},   {3, 3},   {4, 3},     {8, 7},         {9, 7},
               {10, 7}, {25, 23}, {49, 47}, {121, 113}, {16384, 16381}, {16381, 16381}};
  // From 121 the search drops 121 (11 x 11), 119 (7 x 17), 117 (by 3) and 115 (by 5) before it
  // returns 113.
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
  // errnum 0 selects the errno set above, and the null buffer makes the call return before any
  // text is fetched.
  EXPECT_EQ(EACCES, ost_errstr(0, nullptr, 0));
}

TEST(OstSetNonblocking, KeepsOtherFlags) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  // F_SETFL replaces the settable flags as a whole, so O_APPEND is set first to show that it
  // survives the later change.
  ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_APPEND));
  ASSERT_EQ(0, ost_set_nonblocking(fds[0]));
  int flags = fcntl(fds[0], F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  ost_close(fds[0]);
  ost_close(fds[1]);
}

// An object on two lists at once, each through its own links.
struct Node {
  int id;
  Node* a_next;
  Node* a_prev;
  Node* b_next;
  Node* b_prev;
};
using ListA = ost_dlist<Node, &Node::a_next, &Node::a_prev>;
using ListB = ost_dlist<Node, &Node::b_next, &Node::b_prev>;

// The ids from first to last, checking every back link on the way.
static std::string walk(Node* first, Node* last, Node* Node::*next, Node* Node::*prev) {
  std::string out;
  Node* before = nullptr;
  for (Node* n = first; n != nullptr; before = n, n = n->*next) {
    EXPECT_EQ(before, n->*prev) << n->id;
    out += std::to_string(n->id);
  }
  // The loop leaves before on the final node reached, or null for an empty list, and the owner's
  // last pointer must agree.
  EXPECT_EQ(before, last);
  return out;
}

TEST(OstDlist, AppendPrependUnlinkOnTwoLists) {
  Node n[4] = {};
  for (int i = 0; i < 4; ++i) n[i].id = i;
  Node *a_first = nullptr, *a_last = nullptr;
  Node *b_first = nullptr, *b_last = nullptr;
  for (int i = 0; i < 4; ++i) ListA::append(&a_first, &a_last, &n[i]);
  // Prepending to the empty list must also set b_last; 3 then goes ahead of 1 and 0 behind it,
  // giving 310.
  ListB::prepend(&b_first, &b_last, &n[1]);
  ListB::prepend(&b_first, &b_last, &n[3]);
  ListB::append(&b_first, &b_last, &n[0]);
  EXPECT_EQ("0123", walk(a_first, a_last, &Node::a_next, &Node::a_prev));
  EXPECT_EQ("310", walk(b_first, b_last, &Node::b_next, &Node::b_prev));

  // Node 2 has neighbours on both sides, removing 0 moves a_first, and removing 3 moves a_last
  // back to node 1.
  ListA::unlink(&a_first, &a_last, &n[2]);  // middle
  ListA::unlink(&a_first, &a_last, &n[0]);  // first
  ListA::unlink(&a_first, &a_last, &n[3]);  // last
  EXPECT_EQ("1", walk(a_first, a_last, &Node::a_next, &Node::a_prev));
  EXPECT_EQ(nullptr, n[2].a_next);
  EXPECT_EQ(nullptr, n[2].a_prev);
  // The other list is untouched.
  EXPECT_EQ("310", walk(b_first, b_last, &Node::b_next, &Node::b_prev));

  ListA::unlink(&a_first, &a_last, &n[1]);  // the only one
  EXPECT_EQ(nullptr, a_first);
  EXPECT_EQ(nullptr, a_last);
}
