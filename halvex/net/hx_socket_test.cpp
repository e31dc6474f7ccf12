// Sockets over loopback: listeners on "*", 127.0.0.1 and ::1, candidate
// lists, the option table and poll sets. Every server is started and
// stopped by its test.
#include "halvex/net/hx_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <thread>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_socket_addr.h"
#include "testsupport/loopback_host.h"

namespace {

std::string first(u64 es) {
  if (!es) return "";
  std::string m = es_message(es, 0);
  es_free(es);
  return m;
}

u16 port_of(hx_socket_t* s) {
  u16 port = 0;
  EXPECT_EQ(hx_socket_addr_get_port(hx_socket_get_local_addr(s), &port), 0u);
  return port;
}

std::string host_of(hx_socket_addr_t* a) {
  rope* r = rope_create(nullptr);
  EXPECT_EQ(hx_socket_addr_get_host(a, r), 0u);
  std::string s = rope_cstr(r);
  rope_destroy(r);
  return s;
}

// Whether the resolver offers ::1 (it does not without a non-loopback IPv6
// address, because of AI_ADDRCONFIG).
bool ipv6_usable() {
  hx_socket_addr_t* a = nullptr;
  u64 es = hx_socket_addr_create_client("::1", 1, &a);
  if (es) {
    es_free(es);
    return false;
  }
  hx_socket_addr_destroy(a);
  return true;
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
  }
};

// A client connects to each listener; the accepted side sees the client's
// own family (an IPv4 client of a dual-stack "*" listener is an IPv4 peer).
TEST_F(SocketTest, ListenersAcceptLoopbackClients) {
  struct {
    const char *listen, *connect, *peer;
    bool needs_ipv6;
  } cases[] = {
      {"*", "127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", false},
      {"::1", "::1", "::1", true},
      {"*", "::1", "::1", true},
  };
  for (auto& c : cases) {
    if (c.needs_ipv6 && !ipv6_usable()) {
      std::printf("skipped %s -> %s: the resolver offers no IPv6 here (AI_ADDRCONFIG)\n", c.listen,
                  c.connect);
      continue;
    }
    hx_socket_t* server = nullptr;
    ASSERT_EQ(first(hx_socket_create_server(c.listen, 0, 4, HX_SOCKET_OPT_REUSEADDR, &server)), "")
        << c.listen;
    hx_socket_t* client = nullptr;
    ASSERT_EQ(first(hx_socket_create_client(c.connect, port_of(server), HX_SOCKET_OPT_NODELAY,
                                            nullptr, &client)),
              "");
    hx_socket_t* accepted = nullptr;
    ASSERT_EQ(first(hx_socket_accept(server, HX_SOCKET_OPT_NONBLOCK, &accepted)), "");
    EXPECT_EQ(host_of(hx_socket_get_remote_addr(accepted)), c.peer)
        << c.listen << " <- " << c.connect;
    EXPECT_EQ(hx_socket_write(client, "ping", 4), 4);
    bool ready = false;
    ASSERT_EQ(hx_socket_wait_readable(accepted, 10000000, &ready), 0u);
    EXPECT_TRUE(ready);
    char buf[8] = {};
    EXPECT_EQ(hx_socket_read(accepted, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(hx_socket_read(accepted, buf, sizeof(buf)), -2);  // non-blocking, nothing there
    EXPECT_TRUE(hx_socket_shutdown(client, 1));
    ASSERT_EQ(hx_socket_wait_readable(accepted, 10000000, &ready), 0u);
    EXPECT_EQ(hx_socket_read(accepted, buf, sizeof(buf)), 0);
    hx_socket_close(accepted);
    hx_socket_close(client);
    hx_socket_close(server);
  }
}

// The address whose port refuses, the test's own (a fixed one may be another
// run's, listening on that very port).
std::string& refusing_candidate() {
  static std::string host;
  return host;
}

// The resolver seam gives the refusing candidate and then 127.0.0.1.
int refusing_then_working(const char*, const char* service, const addrinfo* hints,
                          addrinfo** result) {
  addrinfo h = *hints;
  h.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *first_entry = nullptr, *second = nullptr;
  int rc = getaddrinfo(refusing_candidate().c_str(), service, &h, &first_entry);
  if (rc) return rc;
  rc = getaddrinfo("127.0.0.1", service, &h, &second);
  if (rc) {
    freeaddrinfo(first_entry);
    return rc;
  }
  addrinfo* last = first_entry;
  while (last->ai_next) last = last->ai_next;
  last->ai_next = second;
  *result = first_entry;
  return 0;
}

TEST_F(SocketTest, CandidateListRefusesThenConnects) {
  hx_socket_t* server = nullptr;
  ASSERT_EQ(first(hx_socket_create_server("127.0.0.1", 0, 4, HX_SOCKET_OPT_REUSEADDR, &server)),
            "");
  const u16 port = port_of(server);
  // The server's port on another address of the test's own, held so that
  // it refuses.
  refusing_candidate() = loopback_host::Pick({port});
  ASSERT_FALSE(refusing_candidate().empty()) << "no free loopback address";
  const loopback_host::RefusingPort refusing(refusing_candidate(), port);
  ASSERT_EQ(refusing.port(), port);
  hx_socket_addr_set_resolver(refusing_then_working);
  hx_socket_t* client = nullptr;
  u64 es = hx_socket_create_client("twice.test", port, 0, nullptr, &client);
  hx_socket_addr_set_resolver(nullptr);
  ASSERT_EQ(first(es), "");
  EXPECT_EQ(host_of(hx_socket_get_remote_addr(client)), "127.0.0.1");
  hx_socket_close(client);
  hx_socket_close(server);

  // With only the refusing candidate, its error comes back.
  es = hx_socket_create_client(refusing_candidate().c_str(), port, 0, nullptr, &client);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(std::string(es_message(es, 1)),
            "Error connecting socket: " + refusing_candidate() + ".");
  es_free(es);
}

TEST_F(SocketTest, OptionTableIsVerified) {
  hx_socket_t* server = nullptr;
  ASSERT_EQ(first(hx_socket_create_server("127.0.0.1", 0, 4, HX_SOCKET_OPT_REUSEADDR, &server)),
            "");
  hash_table_t* table = hash_table_create(HASH_TABLE_LINEAR, 4, sizeof(u32), sizeof(u32));
  // The kernel doubles buffer sizes below rmem_max/wmem_max: 65536 reads back 131072.
  const u32 entries[][2] = {{HX_SOCKOPT_RCVBUF, 65536}, {HX_SOCKOPT_SNDBUF, 65536},
                            {HX_SOCKOPT_NODELAY, 0},    {HX_SOCKOPT_KEEPALIVE, 1},
                            {HX_SOCKOPT_KEEPCNT, 5},    {HX_SOCKOPT_NONE, 77}};
  for (auto& e : entries) hash_table_insert(table, &e[0], &e[1]);
  hx_socket_t* client = nullptr;
  ASSERT_EQ(first(hx_socket_create_client("127.0.0.1", port_of(server), 0, table, &client)), "");
  int v = -1;
  socklen_t n = sizeof(v);
  getsockopt(hx_socket_get_fd(client), SOL_SOCKET, SO_RCVBUF, &v, &n);
  EXPECT_EQ(v, 131072);
  getsockopt(hx_socket_get_fd(client), IPPROTO_TCP, TCP_NODELAY, &v, &n);
  EXPECT_EQ(v, 0);
  hx_socket_close(client);
  hash_table_destroy(table);

  hash_table_t* bad = hash_table_create(HASH_TABLE_LINEAR, 1, sizeof(u32), sizeof(u32));
  const u32 id = 12, value = 1;
  hash_table_insert(bad, &id, &value);
  EXPECT_EQ(hx::assertion_message([&] {
              es_free(hx_socket_create_client("127.0.0.1", port_of(server), 0, bad, &client));
            }),
            "Invalid socket option");
  hash_table_destroy(bad);
  hx_socket_close(server);
}

// A buffer is raised to what is asked (as far as the system allows) and
// never lowered: a smaller request leaves the larger buffer as it is.
TEST_F(SocketTest, BuffersAreRaisedNeverLowered) {
  hx_socket_t* server = nullptr;
  ASSERT_EQ(first(hx_socket_create_server("127.0.0.1", 0, 4, HX_SOCKET_OPT_REUSEADDR, &server)),
            "");
  hx_socket_t* client = nullptr;
  ASSERT_EQ(first(hx_socket_create_client("127.0.0.1", port_of(server), 0, nullptr, &client)), "");
  for (auto [id, name] : {std::pair{u32{HX_SOCKOPT_SNDBUF}, SO_SNDBUF},
                          std::pair{u32{HX_SOCKOPT_RCVBUF}, SO_RCVBUF}}) {
    auto size = [&, name = name] {
      int v = -1;
      socklen_t n = sizeof(v);
      getsockopt(hx_socket_get_fd(client), SOL_SOCKET, name, &v, &n);
      return v;
    };
    hx_socket_raise_buffer(client, id, 262144);
    const int raised = size();
    // The system doubles a request up to its most (at least 212992).
    EXPECT_GE(raised, 2 * 212992) << name;
    hx_socket_raise_buffer(client, id, 4096);
    EXPECT_EQ(size(), raised) << name << ": a smaller request lowers nothing";
  }
  hx_socket_close(client);
  hx_socket_close(server);
}

TEST_F(SocketTest, ServerArgumentsAreChecked) {
  hx_socket_t* s = nullptr;
  u64 es = hx_socket_create_server("*", 70000, 4, 0, &s);
  EXPECT_EQ(es_code(es), ES_NO_CODE);
  EXPECT_EQ(first(es), "Port (70000) not in [0,65535]");
  EXPECT_EQ(first(hx_socket_create_server("*", 0, 0, 0, &s)), "Queuelen == 0.");
}

TEST_F(SocketTest, PollSetHandsOutReadyEntriesInInsertionOrder) {
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  ASSERT_EQ(write(a[1], "x", 1), 1);  // a[0] readable; b[0] writable
  hx_socket_poll_t* p = hx_socket_poll_create();
  hx_socket_poll_add_os_socket(p, a[0], 100);
  hx_socket_poll_add_os_socket(p, b[0], 200);
  hx_socket_poll_add_os_socket(p, a[0], 999);  // already there: nothing changes
  hx_socket_poll_enable_os_socket(p, a[0], HX_POLL_READ);
  hx_socket_poll_enable_os_socket(p, b[0], HX_POLL_WRITE);
  bool ready = false;
  ASSERT_EQ(hx_socket_poll_wait(p, 10000, &ready), 0u);
  EXPECT_TRUE(ready);
  hx_socket_t* s = nullptr;
  i32 fd = 0;
  u32 ops = 0;
  u64 value = 0;
  ASSERT_TRUE(hx_socket_poll_next(p, &s, &fd, &ops, &value));
  EXPECT_EQ(fd, a[0]);
  EXPECT_EQ(ops, HX_POLL_READ);
  EXPECT_EQ(value, 100u);
  ASSERT_TRUE(hx_socket_poll_next(p, &s, &fd, &ops, &value));
  EXPECT_EQ(fd, b[0]);
  EXPECT_EQ(ops, HX_POLL_WRITE);
  EXPECT_EQ(value, 200u);
  EXPECT_FALSE(hx_socket_poll_next(p, &s, &fd, &ops, &value));

  hx_socket_poll_disable_os_socket(p, b[0], HX_POLL_WRITE);
  hx_socket_poll_remove_os_socket(p, a[0]);
  ASSERT_EQ(hx_socket_poll_wait(p, 0, &ready), 0u);
  EXPECT_FALSE(ready);
  EXPECT_EQ(hx::assertion_message([&] { hx_socket_poll_enable_os_socket(p, a[0], 1); }),
            "Attempt to enable non-existent socket in hx_socket_poll_t.");
  EXPECT_EQ(hx::assertion_message([&] { hx_socket_poll_enable_os_socket(p, b[0], 4); }),
            "Illegal poll operation(s)");
  EXPECT_EQ(hx::assertion_message([&] { hx_socket_poll_add_os_socket(p, -5, 0); }),
            "os_socket contains invalid handle: -5.");
  hx_socket_poll_destroy(p);

  hx_socket_poll_t* empty = hx_socket_poll_create();
  ASSERT_EQ(hx_socket_poll_wait(empty, 1, &ready), 0u);
  EXPECT_FALSE(ready);
  hx_socket_poll_destroy(empty);
  for (int fd2 : {a[0], a[1], b[0], b[1]}) close(fd2);
}

// A write to a peer that has gone away is an error result, not SIGPIPE.
TEST_F(SocketTest, WritingToAClosedPeerRaisesNoSignal) {
  signal(SIGPIPE, SIG_DFL);
  hx_socket_t* server = nullptr;
  ASSERT_EQ(first(hx_socket_create_server("127.0.0.1", 0, 4, HX_SOCKET_OPT_REUSEADDR, &server)),
            "");
  hx_socket_t *client = nullptr, *accepted = nullptr;
  ASSERT_EQ(first(hx_socket_create_client("127.0.0.1", port_of(server), 0, nullptr, &client)), "");
  ASSERT_EQ(first(hx_socket_accept(server, 0, &accepted)), "");
  hx_socket_close(accepted);
  std::string block(65536, 'x');
  i64 r = 0;
  for (int i = 0; i < 100 && r >= 0; i++)
    r = hx_socket_write(client, block.data(), static_cast<i64>(block.size()));
  EXPECT_EQ(r, -1);
  hx_socket_close(client);
  hx_socket_close(server);
}

// A 4 GiB length used to reach the system cut to 32 bits: a 0-byte write,
// on which a caller looping until all is written never ends. Each call now
// passes at most 1 GiB and makes progress, also when it gathers pieces.
TEST_F(SocketTest, FourGibWriteMakesProgress) {
  const u64 four_gib = u64{1} << 32;
  void* area =
      mmap(nullptr, four_gib, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  hx_socket_t* server = nullptr;
  ASSERT_EQ(first(hx_socket_create_server("127.0.0.1", 0, 4, HX_SOCKET_OPT_REUSEADDR, &server)),
            "");
  // Each write gets a connection of its own: the first one fills the
  // socket's buffers, and nobody reads them.
  auto write_once = [&](auto&& write) {
    hx_socket_t *client = nullptr, *accepted = nullptr;
    ASSERT_EQ(first(hx_socket_create_client("127.0.0.1", port_of(server), HX_SOCKET_OPT_NONBLOCK,
                                            nullptr, &client)),
              "");
    ASSERT_EQ(first(hx_socket_accept(server, 0, &accepted)), "");
    const i64 written = write(client);
    EXPECT_GT(written, 0);
    EXPECT_LE(static_cast<u64>(written), HX_SOCKET_MAX_IO);
    hx_socket_close(accepted);
    hx_socket_close(client);
  };
  write_once([&](hx_socket_t* client) {
    return hx_socket_write(client, area, static_cast<i64>(four_gib));
  });
  // The same for a gathered write: the pieces together pass at most 1 GiB.
  const hx_socket_piece pieces[3] = {{area, 16}, {area, four_gib}, {area, four_gib}};
  write_once([&](hx_socket_t* client) { return hx_socket_write_pieces(client, pieces, 3); });
  hx_socket_close(server);
  munmap(area, four_gib);
}

}  // namespace
