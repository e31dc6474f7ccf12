// Network and socket addresses: resolution, text, equality, prefixes and
// one table of address filters over both families.
#include "halvex/net/hx_net_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_socket_addr.h"

namespace {

// Tests built on this fixture double as leak checks: the allocator's block count after a test must
// equal the count before it, so addresses, ropes and error stacks have to be released before the
// body returns. An ASSERT that leaves a body early can therefore bring a second failure from
// TearDown.
class NetAddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to run before the count is taken. Otherwise the pool's lasting allocation would show up
    // as a leak in whichever test first met an error.
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
    blocks_ = mb_get_block_count(nullptr);
  }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

// Lookup is switched off, so the text must be numeric and the result does not depend on a name
// server. The caller owns the returned address; a failed resolve is reported here and yields NULL.
hx_net_addr_t* addr(const char* text) {
  hx_net_addr_t* a = nullptr;
  u64 es = hx_net_addr_resolve(text, 0, false, &a);
  EXPECT_EQ(es, 0u) << text;
  if (es) es_free(es);
  return a;
}

// Address, filter, and either "match", "no match" or the first error line.
TEST_F(NetAddrTest, FilterTable) {
  struct {
    const char *address, *filter, *outcome;
  } cases[] = {
      {"10.1.2.3", "*", "match"},
      {"fe80::1", "*", "match"},
      {"10.200.3.4", "10.*.*.*", "match"},
      {"11.0.0.1", "10.*.*.*", "no match"},
      {"10.9.8.7", "10.0.0.0/8", "match"},
      {"10.9.8.7", "10.1.2.3/8", "match"},
      {"11.9.8.7", "10.1.2.3/8", "no match"},
      {"10.9.8.7", "0.0.0.0/0", "match"},
      {"192.168.1.5", "10.0.0.0/12,192.168.1.5", "match"},
      // A mask belongs to its own entry: the second entry compares all 32 bits.
      {"192.1.2.3", "10.0.0.0/8,192.168.1.5", "no match"},
      {"192.168.1.5", "10.0.0.0/8,192.168.1.5", "match"},
      {"10.0.0.1", "10.0.0.2,10.0.0.1", "match"},
      {"10.0.0.1", "fe80::/10", "no match"},
      {"fe80::1", "10.0.0.0/8", "no match"},
      {"fe80::1234", "fe80::/10", "match"},
      {"febf::1", "fe80::/10", "match"},
      {"fec0::1", "fe80::/10", "no match"},
      {"::1", "::1", "match"},
      {"::2", "::1", "no match"},
      {"2001:db8::5", "2001:DB8:*:*:*:*:*:5", "match"},
      {"2001:db8::5", "10.0.0.0/8,2001:db8::/32", "match"},
      {"2001:db8::5", "1:2:3:4:5:6:7",
       "Error Parsing address: Missing :: from shorthand IPv6 address"},
      {"10.0.0.1", "10.0.0.1,,10.0.0.2", "Error parsing filters.  Check for double commas"},
      {"10.0.0.1", "10.0.0.1,", "Error parsing filters.  Check for double commas"},
      {"10.0.0.1", ",10.0.0.1", "Error parsing filters.  Check for double commas"},
      {"10.0.0.1", "10.0.0.256", "IPv4 field value is greater than 255."},
      {"10.0.0.1", "10.0.0.1/33", "Mask /width value is greater than 32."},
      {"::1", "::1/129", "Mask /width value is greater than 128."},
      {"::1", "::10000", "IPv6 field value is greater than 0xFFFF."},
      {"10.0.0.1", "10.0.0.1;x", "Expecting EOS or comma."},
      {"10.0.0.1", "10.0.0", "Expecting \".\" (to complete \".\") on line 1."},
      {"10.0.0.1", "10.0.0.1,10.0.0.x", "Expecting a decimal digit on line 1."},
      {"10.0.0.1", "host", "no match"},
  };
  for (auto& c : cases) {
    hx_net_addr_t* a = addr(c.address);
    bool matched = false;
    u64 es = hx_net_addr_match_filter(a, c.filter, &matched);
    // The error is looked at before the flag. In the row with 10.0.0.x the first entry already
    // matches, yet the expected outcome is the syntax error of the second.
    std::string outcome = es ? es_message(es, 0) : matched ? "match" : "no match";
    // EXPECT rather than ASSERT, so that a failing row still reaches the cleanup below and the
    // remaining rows run.
    EXPECT_EQ(outcome, c.outcome) << c.address << " against " << c.filter;
    if (es) es_free(es);
    hx_net_addr_destroy(a);
  }
}

TEST_F(NetAddrTest, FilterErrorCodes) {
  hx_net_addr_t* a = addr("10.0.0.1");
  bool matched = true;
  struct {
    const char* filter;
    u32 code;
  } cases[] = {{"10.0.0.1,,", ES_NOT_SUPPORTED}, {"10.0.0.300", ES_NO_CODE}};
  for (auto& c : cases) {
    u64 es = hx_net_addr_match_filter(a, c.filter, &matched);
    // Stops before es_code is asked about an error that was not returned.
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), c.code) << c.filter;
    es_free(es);
  }
  hx_net_addr_destroy(a);
  hx_net_addr_t* b = addr("::1");
  u64 es = hx_net_addr_match_filter(b, "1:2:3:4:5:6:7", &matched);
  EXPECT_EQ(es_code(es), ES_SYNTAX);
  es_free(es);
  hx_net_addr_destroy(b);
}

// The arrays differ in the third field, 2 against 3, which is the lowest bit of that field and so
// bit 24 of the address. Width 23 stops just short of it, 24 includes it, and 0 compares nothing.
// Four fields of 8 bits allow 32, so 33 asserts.
TEST_F(NetAddrTest, FieldMaskWidths) {
  const u64 a[4] = {10, 1, 2, 3}, b[4] = {10, 1, 3, 3};
  EXPECT_TRUE(hx_net_addr_fields_match(AF_INET, a, b, 23));
  EXPECT_FALSE(hx_net_addr_fields_match(AF_INET, a, b, 24));
  EXPECT_TRUE(hx_net_addr_fields_match(AF_INET, a, b, 0));
  EXPECT_EQ(hx::assertion_message([&] { hx_net_addr_fields_match(AF_INET, a, b, 33); }),
            "Mask exceeds field width!");
}

TEST_F(NetAddrTest, ResolveTextAndEquality) {
  // Two separate objects for the same text, so equality cannot come from comparing pointers.
  hx_net_addr_t* a = addr("127.0.0.1");
  hx_net_addr_t* b = addr("127.0.0.1");
  hx_net_addr_t* c = addr("::1");
  EXPECT_EQ(hx_net_addr_get_family(a), AF_INET);
  EXPECT_EQ(hx_net_addr_get_family(c), AF_INET6);
  EXPECT_TRUE(hx_net_addr_equal(a, b));
  EXPECT_FALSE(hx_net_addr_equal(a, c));
  // Starting with other text shows that the conversion replaces the contents instead of appending.
  rope* text = rope_create("old");
  ASSERT_EQ(hx_net_addr_to_text(c, HX_NET_ADDR_NUMERIC, text), 0u);
  EXPECT_STREQ(rope_cstr(text), "::1");
  EXPECT_EQ(hx::assertion_message([&] { es_free(hx_net_addr_to_text(a, 7, text)); }),
            "Invalid resolve type requested.");

  i32 family = 0;
  // Four fields are written out and the shorthand stands for the other four, all zero, so the
  // normal form is ::1.
  EXPECT_TRUE(hx_net_addr_normalise_text("0:0::0:1", text, &family));
  EXPECT_STREQ(rope_cstr(text), "::1");
  EXPECT_EQ(family, AF_INET6);
  EXPECT_FALSE(hx_net_addr_normalise_text("not-numeric", text, &family));
  // The rope held ::1 from the call before, so this proves that a failure clears it.
  EXPECT_TRUE(rope_is_empty(text));

  // A non-NULL start value proves that the failing call itself writes NULL.
  hx_net_addr_t* none = reinterpret_cast<hx_net_addr_t*>(1);
  u64 es = hx_net_addr_resolve("no-such-host", 0, false, &none);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(none, nullptr);
  // The last message is the context added on top of the underlying reason, whose wording the test
  // leaves open.
  EXPECT_STREQ(es_message(es, es_count(es) - 1), "Error resolving address \"no-such-host\".");
  es_free(es);

  // Resolved or not, the rope names this host.
  rope_clear(text);
  // Whether this lookup succeeds depends on the machine, so either result is accepted.
  u64 local = hx_net_addr_local_name(text);
  if (local) es_free(local);
  EXPECT_FALSE(rope_is_empty(text));
  rope_destroy(text);
  hx_net_addr_destroy(a);
  hx_net_addr_destroy(b);
  hx_net_addr_destroy(c);
}

// Builds the socket address a peer would present. A colon in the text selects IPv6, the port goes
// in network byte order, and the length must be that of the chosen structure rather than of the
// whole storage.
hx_socket_addr_t* from_text(const char* host, u16 port) {
  sockaddr_storage ss{};
  u32 length;
  if (std::strchr(host, ':')) {
    sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &s6->sin6_addr);
    length = sizeof(*s6);
  } else {
    sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    inet_pton(AF_INET, host, &s4->sin_addr);
    length = sizeof(*s4);
  }
  hx_socket_addr_t* a = nullptr;
  u64 es = hx_socket_addr_create_from_sockaddr(&ss, length, &a);
  EXPECT_EQ(es, 0u);
  return a;
}

TEST_F(NetAddrTest, SocketAddressesFromPeers) {
  hx_socket_addr_t* mapped = from_text("::ffff:192.0.2.7", 1062);
  // An IPv4 peer written in IPv6-mapped form is treated as plain IPv4, in its family as well as in
  // its text.
  EXPECT_EQ(hx_socket_addr_get_family(mapped), AF_INET);
  rope* host = rope_create(nullptr);
  ASSERT_EQ(hx_socket_addr_get_host(mapped, host), 0u);
  EXPECT_STREQ(rope_cstr(host), "192.0.2.7");
  u16 port = 0;
  ASSERT_EQ(hx_socket_addr_get_port(mapped, &port), 0u);
  EXPECT_EQ(port, 1062);
  EXPECT_FALSE(hx_socket_addr_next(mapped));

  hx_socket_addr_t* v4 = from_text("192.0.2.7", 1);
  hx_socket_addr_t* v6mapped9 = from_text("::ffff:192.0.2.9", 1);
  EXPECT_EQ(hx_socket_addr_get_family(v6mapped9), AF_INET);
  // The mapped address is compared by its IPv4 bytes, so width 24 covers 192.0.2 and the final 7
  // against 9 counts only at width 32.
  EXPECT_TRUE(hx_socket_addr_prefix_equal(v4, v6mapped9, 24));
  EXPECT_FALSE(hx_socket_addr_prefix_equal(v4, v6mapped9, 32));
  EXPECT_TRUE(hx_socket_addr_prefix_equal(v4, v6mapped9, 0));
  // The ports are 1 and 1062, so equality looks at the host alone.
  EXPECT_TRUE(hx_socket_addr_equal(v4, mapped));

  hx_socket_addr_t* six = from_text("2001:db8::1", 1);
  EXPECT_FALSE(hx_socket_addr_prefix_equal(v4, six, 8));
  hx_socket_addr_t* six2 = from_text("2001:db8::ff", 1);
  // The addresses end in 0x01 and 0xff. The first 120 bits cover the fifteen equal bytes; bit 121
  // is the top bit of the last byte, where they differ.
  EXPECT_TRUE(hx_socket_addr_prefix_equal(six, six2, 120));
  EXPECT_FALSE(hx_socket_addr_prefix_equal(six, six2, 121));
  EXPECT_FALSE(hx_socket_addr_equal(six, six2));

  for (hx_socket_addr_t* a : {mapped, v4, v6mapped9, six, six2}) hx_socket_addr_destroy(a);
  rope_destroy(host);
}

TEST_F(NetAddrTest, ServerWildcardAndClientLists) {
  hx_socket_addr_t* server = nullptr;
  ASSERT_EQ(hx_socket_addr_create_server("*", 0, &server), 0u);
  rope* host = rope_create(nullptr);
  ASSERT_EQ(hx_socket_addr_get_host(server, host), 0u);
  // Which wildcard comes first depends on the host's IPv6 support, so both are accepted.
  EXPECT_TRUE(rope_equal_cstr(host, "::") || rope_equal_cstr(host, "0.0.0.0")) << rope_cstr(host);
  hx_socket_addr_destroy(server);

  hx_socket_addr_t* client = nullptr;
  ASSERT_EQ(hx_socket_addr_create_client("127.0.0.1", 1062, &client), 0u);
  EXPECT_EQ(hx_socket_addr_get_socktype(client), SOCK_STREAM);
  u16 port = 0;
  ASSERT_EQ(hx_socket_addr_get_port(client, &port), 0u);
  EXPECT_EQ(port, 1062);
  hx_socket_addr_destroy(client);

  // The .invalid domain is reserved and never registered, so this lookup is expected to fail
  // wherever the test runs.
  u64 es = hx_socket_addr_create_client("no-such-host.invalid", 1, &client);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "Internal reference #F537B4C2.");
  EXPECT_STREQ(es_message(es, es_count(es) - 1),
               "Error creating socket address \"no-such-host.invalid\".");
  es_free(es);
  rope_destroy(host);
}

}  // namespace
