/*
 * Checks the resolver object and the functions around it against the real system. The lookups use
 * numeric addresses, so they need no name server, and the failure cases compare the fixed parts of
 * the exception texts. The last test depends on the name of the machine it runs on.
 */
#include "plugin/messages/pgn_net.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "plugin/messages/mi_msg.h"
#include "plugin/xcomm/resolver_testing.h"

namespace {

using pgn::net::net_addr_t;

TEST(PgnNet, ResolverObjectKeepsOnlyItsHints) {
  net_addr_t a(NI_NUMERICHOST, AI_CANONNAME, AF_INET, SOCK_STREAM, 6);
  EXPECT_EQ(a.results, nullptr);
  EXPECT_EQ(a.name_flags, NI_NUMERICHOST);
  EXPECT_EQ(a.hints.ai_flags, AI_CANONNAME);
  EXPECT_EQ(a.hints.ai_family, AF_INET);
  EXPECT_EQ(a.hints.ai_addr, nullptr);
  // New hints must leave name_flags as the constructor set it.
  a.set_hints(0, AF_UNSPEC, 0, 0);
  EXPECT_EQ(a.hints.ai_socktype, 0);
  EXPECT_EQ(a.name_flags, NI_NUMERICHOST);
}

TEST(PgnNet, NumericAddressResolvesAndNamesItself) {
  // AI_NUMERICHOST and NI_NUMERICHOST rule out name lookups in both directions.
  auto a = std::make_shared<net_addr_t>(NI_NUMERICHOST, AI_NUMERICHOST, AF_INET, 0, 0);
  pgn::net::resolve("127.0.0.1", a);
  ASSERT_NE(a->results, nullptr);
  EXPECT_EQ(pgn::net::name_info(a), "127.0.0.1");
  pgn::net::resolve("127.0.0.1", a);  // a second resolve replaces the list
  EXPECT_EQ(pgn::net::name_info(a), "127.0.0.1");
}

TEST(PgnNet, FailuresThrowWithTheirTexts) {
  auto a = std::make_shared<net_addr_t>(0, AI_NUMERICHOST, AF_INET, 0, 0);
  try {
    pgn::net::resolve("not an address", a);
    FAIL() << "resolve succeeded";
  } catch (const std::runtime_error& e) {
    // rfind from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to get address info: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" | Errno: "), std::string::npos);
  }
  // A default object has no results, so name_info throws before it calls the resolver.
  EXPECT_THROW(pgn::net::name_info(std::make_shared<net_addr_t>()), std::runtime_error);
  EXPECT_EQ(pgn::net::errno_text(ENOENT), "No such file or directory");
}

TEST(PgnNet, LocalHostNameNeverThrows) {
  char name[256] = {};
  // The byte held back keeps the zero-filled array terminated.
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  std::string local = pgn_local_host_name();
  // The canonical name, or the system's name when it has none.
  EXPECT_FALSE(local.empty());
  EXPECT_EQ(pgn::net::system_hostname(), name);
}

}  // namespace
