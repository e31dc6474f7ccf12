/*
 * Checks both sides of the resolver seam: the system functions it can hand out, and the local-only
 * resolver that including resolver_testing.h installs before main. Lookups use whichever resolver
 * is current at the call, so a test that swaps it must put the previous one back.
 */
#include "plugin/xcomm/resolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "plugin/xcomm/resolver_testing.h"

namespace {

TEST(Resolver, SystemResolverIsTheDefaultSeam) {
  xcomm_resolver_t system = xcomm_system_resolver();
  EXPECT_EQ(system.getaddrinfo, ::getaddrinfo);
  EXPECT_EQ(system.freeaddrinfo, ::freeaddrinfo);
  EXPECT_EQ(system.getnameinfo, ::getnameinfo);
  // Including resolver_testing.h replaced it for this program.
  EXPECT_NE(xcomm_resolver().getaddrinfo, ::getaddrinfo);
  xcomm_resolver_t previous = xcomm_set_resolver(system);
  EXPECT_EQ(xcomm_resolver().getaddrinfo, ::getaddrinfo);
  xcomm_set_resolver(previous);
}

// What the test resolver answers: nothing that needs a query off the machine.
TEST(Resolver, TestResolverAnswersOnlyLocalNames) {
  char own[256] = {};
  // Passing one byte less keeps the last zero of own as a terminator, even if a long host name is
  // cut.
  ASSERT_EQ(gethostname(own, sizeof(own) - 1), 0);
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.7", true},
      {"localhost", true},
      {own, true},
      {"no-such-host.invalid", false},
      {"example.org", false},
  };
  addrinfo hints{};
  hints.ai_family = AF_INET;
  for (const Case& c : cases) {
    addrinfo* res = nullptr;
    int rc = xcomm_resolver().getaddrinfo(c.name.c_str(), nullptr, &hints, &res);
    EXPECT_EQ(rc == 0, c.found) << c.name;
    if (rc == 0) {
      ASSERT_NE(res, nullptr);
      xcomm_resolver().freeaddrinfo(res);
    } else {
      EXPECT_EQ(rc, EAI_NONAME) << c.name;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char host[NI_MAXHOST];
  ASSERT_EQ(xcomm_resolver().getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), host,
                                         sizeof(host), nullptr, 0, 0),
            0);
  EXPECT_STREQ(host, "localhost");
}

}  // namespace
