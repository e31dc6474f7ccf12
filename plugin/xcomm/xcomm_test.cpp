#include "plugin/xcomm/xcomm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/resolver_testing.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/loopback_host.h"

using namespace xcomm_testing;

namespace {

// ---- Raw peers speaking the wire format by hand.

std::string wire_hdr(uint8_t type, uint32_t size, uint16_t rpc_id, uint16_t msg_id, uint32_t seq_no,
                     uint32_t gen_no = 0, uint64_t tag = 0) {
  xcomm_hdr_t h = {};
  h.type = type;
  xcomm_hdr_set_size(&h, size);
  h.rpc_id = rpc_id;
  h.msg_id = msg_id;
  h.seq_no = seq_no;
  h.gen_no = gen_no;
  h.tag = tag;
  unsigned char w[24];
  xcomm_hton_hdr(nullptr, w, &h);
  return std::string(reinterpret_cast<char*>(w), 24);
}

std::string negotiation(uint16_t selector, uint16_t flags = 0, uint32_t gen_no = 1,
                        uint8_t sz_u = 1) {
  xcomm_hdr_t h = {};
  h.type = XCOMM_MSG_NEGOTIATE;
  h.sz_u = sz_u;
  h.sz_l = flags;
  h.rpc_id = selector;
  h.msg_id = 0xffff;
  h.gen_no = gen_no;
  unsigned char w[24];
  xcomm_hton_hdr(nullptr, w, &h);
  return std::string(reinterpret_cast<char*>(w), 24);
}

int raw_connect(const char* ip, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    return -1;
  }
  struct timeval tv = {5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

// A listening socket on ip with an ephemeral port.
int raw_listen(const char* ip, uint16_t* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(s, 4);
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

void raw_send(int s, const std::string& bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

// Reads exactly n bytes (or until end of stream / the 5 s safety limit).
std::string raw_recv(int s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(s, &out[got], n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

bool raw_at_eof(int s) {
  char c;
  return recv(s, &c, 1, 0) == 0;
}

xcomm_hdr_t decode(const std::string& w) {
  xcomm_hdr_t h;
  xcomm_ntoh_hdr(nullptr, &h, w.data());
  return h;
}

// Runs polling passes until one times out or fails; a time-out counts as 0.
// The peer's bytes are already queued on loopback when this runs, so a pass
// that times out means everything sent has been handled.
int drive(Server& s, int passes = 6) {
  for (int i = 0; i < passes; i++) {
    struct timeval tv = {0, 20000};
    int rc = xcomm_select(s.ctx(), s.endp(), &tv);
    if (rc == XCOMM_ERR_TIMEOUT) return 0;
    if (rc != 0) return rc;
  }
  return 0;
}

// Drives until a completed message is there, and takes it.
xcomm_msg_t* drive_take(Server& s) {
  for (int i = 0; i < 20; i++) {
    xcomm_msg_t* m = nullptr;
    xcomm_endp_wait(s.ctx(), s.endp(), &m, XCOMM_QUEUE_POLL, 0);
    if (m != nullptr) return m;
    struct timeval tv = {0, 100000};
    int rc = xcomm_select(s.ctx(), s.endp(), &tv);
    if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) return nullptr;
  }
  return nullptr;
}

class XcommTest : public ::testing::Test {
 protected:
  void SetUp() override { apply_test_settings(6); }
  void TearDown() override { restore_test_settings(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Records, codec and addresses.

TEST(XcommCodec, HeaderIsBigEndianFieldByField) {
  xcomm_hdr_t h = {};
  h.type = 1;
  xcomm_hdr_set_size(&h, 0x123456);
  h.rpc_id = 0x0102;
  h.msg_id = 0x0304;
  h.seq_no = 0x05060708;
  h.gen_no = 0x090a0b0c;
  h.tag = 0x1112131415161718ull;
  unsigned char w[24];
  xcomm_hton_hdr(nullptr, w, &h);
  const unsigned char want[24] = {0x01, 0x12, 0x34, 0x56, 0x01, 0x02, 0x03, 0x04,
                                  0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                                  0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(0, memcmp(want, w, 24));
  xcomm_hdr_t back;
  xcomm_ntoh_hdr(nullptr, &back, w);
  EXPECT_EQ(0, memcmp(&h, &back, sizeof(h)));
  EXPECT_EQ(0x123456u, xcomm_hdr_size(&back));
}

TEST(XcommMsg, CreateCarriesInlinePayload) {
  xcomm_msg_t* m = xcomm_msg_create(100);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(XCOMM_MSG_MAGIC, m->magic);
  EXPECT_EQ(1, m->sgl_ents);
  EXPECT_EQ(100u, m->sgl[0].iov_len);
  EXPECT_EQ(100u, xcomm_hdr_size(&m->hdr));
  xcomm_release_msg(m);
  EXPECT_EQ(nullptr, xcomm_msg_create(XCOMM_MAX_PAYLOAD + 1));
}

TEST(XcommMsgDeathTest, ReleasingAWrongMagicStops) {
  xcomm_msg_t* m = xcomm_msg_create(0);
  m->magic = 0x12345678;
  EXPECT_DEATH(xcomm_release_msg(m), "msg->magic == 0xfeedface");
  m->magic = XCOMM_MSG_MAGIC;
  xcomm_release_msg(m);
}

TEST_F(XcommTest, NameToServiceTable) {
  xcomm_endp_t endp = {};
  endp.default_port = htons(10002);
  struct Case {
    const char* name;
    int rc;
    const char* text;  // xcomm_svc_to_name on success
  } cases[] = {
      {"10002@127.0.0.5", 0, "10002@127.0.0.5"},
      {"ssh@127.0.0.5", 0, "22@127.0.0.5"},
      {"ost_mi_client@127.0.0.5", 0, "10002@127.0.0.5"},
      {"@127.0.0.5", 0, "0@0.0.0.0"},
      {"127.0.0.5", 0, "0@127.0.0.5"},
      {"4000@", 0, "4000@0.0.0.0"},
      {"", 0, "0@0.0.0.0"},
      {"70000@127.0.0.5", XCOMM_ERR_NAME, nullptr},
      {"1@no-such-host.invalid", XCOMM_ERR_NAME, nullptr},
  };
  for (const Case& c : cases) {
    xcomm_svc_t svc;
    ASSERT_EQ(c.rc, xcomm_name_to_svc(&endp, &svc, c.name)) << c.name;
    if (c.text == nullptr) continue;
    char buf[64];
    EXPECT_STREQ(c.text, xcomm_svc_to_name(&svc, buf, sizeof(buf))) << c.name;
    EXPECT_EQ(16u, svc.addrlen);
  }
  EXPECT_TRUE(log_contains("using default port 10002"));

  endp.default_port = 0;
  xcomm_svc_t svc;
  EXPECT_EQ(XCOMM_ERR_NAME, xcomm_name_to_svc(&endp, &svc, "no_such_service@127.0.0.5"));
}

TEST(XcommAddress, RemoteUnlessExactly127001) {
  struct Case {
    const char* ip;
    int remote;
  } cases[] = {{"127.0.0.1", 0}, {"127.0.0.2", 1}, {"10.1.2.3", 1}};
  for (const Case& c : cases) {
    xcomm_svc_t svc = {};
    svc.addr.sin_family = AF_INET;
    inet_pton(AF_INET, c.ip, &svc.addr.sin_addr);
    svc.port = 7;
    EXPECT_EQ(c.remote, xcomm_is_remote(&svc) ? 1 : 0) << c.ip;
    EXPECT_EQ(c.ip, xcomm_svc_ip_address(&svc));
  }
}

TEST_F(XcommTest, EndpointHasConnsPlusOneSocketSlots) {
  xcomm_ctx_t ctx;
  ASSERT_EQ(0, xcomm_ctx_init(&ctx));
  xcomm_endp_t endp;
  ASSERT_EQ(0, xcomm_endp_init(&ctx, &endp, "", 2, 8, htons(10002), 0));
  EXPECT_EQ(3, endp.nfds);
  EXPECT_EQ(1u, endp.active_fds);
  EXPECT_EQ(8u, endp.free_slots);
  EXPECT_EQ(0, xcomm_socket(&endp, xcomm_client_sock_opts, ""));
  EXPECT_EQ(0, xcomm_socket(&endp, xcomm_client_sock_opts, ""));
  EXPECT_EQ(XCOMM_ERR_NOCONN, xcomm_socket(&endp, xcomm_client_sock_opts, ""));
  EXPECT_EQ(3u, endp.active_fds);
  EXPECT_EQ(0, xcomm_ctx_shutdown(&ctx));
}

TEST_F(XcommTest, ConfiguredSocketOptionsReachEverySocket) {
  struct Opt {
    int opt, value;
  } opts[] = {{DM_OPT_SNDBUF, 4096}, {DM_OPT_RCVBUF, 0},  {DM_OPT_NODELAY, 1},
              {DM_OPT_KEEPIDLE, 30}, {DM_OPT_KEEPCNT, 3}, {DM_OPT_KEEPINTVL, 7}};
  for (Opt o : opts) ASSERT_EQ(0, dm_set_option(o.opt, &o.value, 4));

  int probe = socket(AF_INET, SOCK_STREAM, 0);
  int default_rcvbuf = 0;
  socklen_t len = sizeof(int);
  getsockopt(probe, SOL_SOCKET, SO_RCVBUF, &default_rcvbuf, &len);
  close(probe);

  Client c;
  ASSERT_EQ(0, c.init());
  int s = c.endp.fds[0].sock;
  struct Want {
    int level, name, value;
  } wants[] = {{SOL_SOCKET, SO_SNDBUF, 8192},  // the kernel doubles it
               {SOL_SOCKET, SO_RCVBUF, default_rcvbuf}, {SOL_SOCKET, SO_KEEPALIVE, 1},
               {IPPROTO_TCP, TCP_NODELAY, 1},           {IPPROTO_TCP, TCP_KEEPIDLE, 30},
               {IPPROTO_TCP, TCP_KEEPCNT, 3},           {IPPROTO_TCP, TCP_KEEPINTVL, 7}};
  for (const Want& w : wants) {
    int v = -1;
    len = sizeof(v);
    ASSERT_EQ(0, getsockopt(s, w.level, w.name, &v, &len));
    EXPECT_EQ(w.value, v) << w.name;
  }
  const int defaults[] = {0, 5242880, 2097152, 1, -1, -1, -1};
  for (int opt = 1; opt <= 6; opt++) {
    int v = defaults[opt];
    dm_set_option(opt, &v, 4);
  }
}

// ---------------------------------------------------------------------------
// Connection set-up.

TEST_F(XcommTest, RefusedConnectionFailsAtOnce) {
  const loopback_host::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  start_log_capture(8);
  Client c;
  ASSERT_EQ(0, c.init());
  EXPECT_EQ(XCOMM_ERR_CONN_REFUSED, c.open(std::to_string(refusing.port()) + "@127.0.0.1"));
  EXPECT_TRUE(log_contains("connect[0]-"));
  EXPECT_FALSE(log_contains("connect[1]-"));
}

TEST_F(XcommTest, UnreachablePeerIsTriedFourTimes) {
  start_log_capture(8);
  Client c;
  ASSERT_EQ(0, c.init());
  // The loopback broadcast address: the kernel refuses to route TCP to it.
  EXPECT_EQ(XCOMM_ERR_CONN, c.open("4444@127.255.255.255"));
  EXPECT_TRUE(log_contains("connect[3]-"));
  EXPECT_FALSE(log_contains("connect[4]-"));
}

TEST_F(XcommTest, PlainExchangeRequestReplyAck) {
  Server srv("127.0.0.7");
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  ASSERT_EQ(0, c.init());
  ASSERT_EQ(0, c.open(srv.address("127.0.0.7")));
  EXPECT_EQ(XCOMM_ENDP_INIT | XCOMM_ENDP_CONNECTED, c.endp.state);
  EXPECT_STREQ(srv.address("127.0.0.7").c_str(), c.endp.name);
  EXPECT_EQ("127.0.0.7", xcomm_svc_ip_address(&c.endp.fds[0].remote));

  xcomm_msg_t* m = make_msg(XCOMM_MSG_REQUEST, "hello");
  ASSERT_EQ(0, xcomm_send_msg(&c.ctx, &c.endp, m, 0));
  EXPECT_EQ(1u, m->hdr.seq_no);  // the negotiation took number 0
  xcomm_msg_t* got = m;
  ASSERT_EQ(0, xcomm_endp_wait(&c.ctx, &c.endp, &got, nullptr, 1));
  ASSERT_EQ(m, got);
  EXPECT_EQ(static_cast<uint32_t>(XCOMM_STS_DONE), m->status);
  ASSERT_NE(nullptr, m->rmsg);
  EXPECT_EQ("hello", payload_of(m->rmsg));
  EXPECT_EQ(1u, m->rmsg->hdr.seq_no);
  EXPECT_EQ(m->hdr.rpc_id, m->rmsg->hdr.rpc_id);
  xcomm_release_msg(m->rmsg);
  xcomm_release_msg(m);

  std::string reply;
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(0, rpc(c, "n" + std::to_string(i), &reply));
    EXPECT_EQ("n" + std::to_string(i), reply);
  }
  c.shutdown();
  srv.stop();
  // Each reply completed at the server only when its acknowledgement came.
  EXPECT_EQ(21u, srv.replies_acked);
  EXPECT_EQ(21u, srv.endp()->stats.rcv_acks);
  EXPECT_EQ(0u, srv.endp()->stats.stray_acks);
}

TEST_F(XcommTest, AcknowledgedAndOneWayMessagesBothWays) {
  Server srv("127.0.0.8");
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  ASSERT_EQ(0, c.init());
  ASSERT_EQ(0, c.open(srv.address("127.0.0.8")));

  // Client to server: each comes back completed once it is done with.
  for (uint8_t type : {XCOMM_MSG_ACKED, XCOMM_MSG_ONEWAY}) {
    xcomm_msg_t* m = make_msg(type, "up");
    ASSERT_EQ(0, xcomm_send_msg(&c.ctx, &c.endp, m, 0));
    xcomm_msg_t* got = m;
    struct timeval tv = {10, 0};
    ASSERT_EQ(0, xcomm_endp_wait(&c.ctx, &c.endp, &got, &tv, 0));
    EXPECT_EQ(static_cast<uint32_t>(XCOMM_STS_DONE), m->status);
    xcomm_release_msg(m);
  }

  // Server to client: pushed before the reply to a request.
  std::string reply;
  ASSERT_EQ(0, rpc(c, "push", &reply, kTagPush));
  std::vector<std::string> pushed;
  for (int i = 0; i < 2; i++) {
    xcomm_msg_t* m = nullptr;
    struct timeval tv = {10, 0};
    ASSERT_EQ(0, xcomm_endp_wait(&c.ctx, &c.endp, &m, &tv, 0));
    pushed.push_back(payload_of(m));
    xcomm_release_msg(m);
  }
  EXPECT_EQ((std::vector<std::string>{"acked", "oneway"}), pushed);
  // Make sure the acknowledgement has reached the server before stopping.
  ASSERT_EQ(0, rpc(c, "sync", &reply));
  c.shutdown();
  srv.stop();
  EXPECT_EQ(1u, srv.acked_received);
  EXPECT_EQ(1u, srv.oneway_received);
  EXPECT_EQ(2u, srv.push_completed);
}

TEST_F(XcommTest, PartialWritesFinishUnderOneSequenceNumber) {
  int small = 4096;
  dm_set_option(DM_OPT_SNDBUF, &small, 4);
  Server srv("127.0.0.9");
  int normal = 2097152;
  dm_set_option(DM_OPT_SNDBUF, &normal, 4);
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  ASSERT_EQ(0, c.init());
  ASSERT_EQ(0, c.open(srv.address("127.0.0.9")));
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31 + 7);
  std::string reply;
  ASSERT_EQ(0, rpc(c, big, &reply));
  EXPECT_TRUE(reply == big);
  ASSERT_EQ(0, rpc(c, "after", &reply));
  EXPECT_EQ("after", reply);
  c.shutdown();
  srv.stop();
  EXPECT_GT(srv.endp()->stats.snd_partial, 0u);
  EXPECT_EQ(0u, srv.endp()->stats.seq_errors);
}

TEST_F(XcommTest, PeerClosingCancelsPendingRequests) {
  Server srv("127.0.0.10");
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  ASSERT_EQ(0, c.init());
  ASSERT_EQ(0, c.open(srv.address("127.0.0.10")));
  xcomm_msg_t* first = make_msg(XCOMM_MSG_REQUEST, "one", kTagSilent);
  xcomm_msg_t* second = make_msg(XCOMM_MSG_REQUEST, "two", kTagClose);
  ASSERT_EQ(0, xcomm_send_msg(&c.ctx, &c.endp, first, 0));
  ASSERT_EQ(0, xcomm_send_msg(&c.ctx, &c.endp, second, 0));

  xcomm_msg_t* got = first;
  int rc = xcomm_endp_wait(&c.ctx, &c.endp, &got, nullptr, 1);
  EXPECT_TRUE(rc == XCOMM_ERR_CONN || rc == XCOMM_ERR_CLOSED) << rc;
  // The request waited for is handed back cancelled...
  EXPECT_EQ(static_cast<uint32_t>(XCOMM_STS_CANCELLED), first->status);
  EXPECT_EQ(nullptr, first->pmsg);
  xcomm_release_msg(first);
  // ...and the other stays on the completed list for a later wait.
  got = second;
  ASSERT_EQ(0, xcomm_endp_wait(&c.ctx, &c.endp, &got, XCOMM_QUEUE_POLL, 0));
  ASSERT_EQ(second, got);
  EXPECT_EQ(static_cast<uint32_t>(XCOMM_STS_CANCELLED), second->status);
  xcomm_release_msg(second);
  EXPECT_EQ(0u, c.endp.active_fds);
  xcomm_msg_t* late = make_msg(XCOMM_MSG_ONEWAY, "late");
  EXPECT_EQ(XCOMM_ERR_FD, xcomm_send_msg(&c.ctx, &c.endp, late, 0));
  xcomm_release_msg(late);
}

TEST_F(XcommTest, BusyWhenAllSlotsArePending) {
  Server srv("127.0.0.11");
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  ASSERT_EQ(0, c.init(2));
  ASSERT_EQ(0, c.open(srv.address("127.0.0.11")));
  xcomm_msg_t* a = make_msg(XCOMM_MSG_REQUEST, "a", kTagSilent);
  xcomm_msg_t* b = make_msg(XCOMM_MSG_REQUEST, "b", kTagSilent);
  xcomm_msg_t* extra = make_msg(XCOMM_MSG_REQUEST, "c");
  ASSERT_EQ(0, xcomm_send_msg(&c.ctx, &c.endp, a, 0));
  ASSERT_EQ(0, xcomm_send_msg(&c.ctx, &c.endp, b, 0));
  EXPECT_EQ(XCOMM_ERR_BUSY, xcomm_send_msg(&c.ctx, &c.endp, extra, 0));
  EXPECT_EQ(nullptr, extra->pmsg);
  EXPECT_EQ(0u, extra->status);
  EXPECT_EQ(1u, c.endp.stats.busy);

  // A wait with a short time-out only times out; the requests stay pending.
  xcomm_msg_t* got = a;
  struct timeval tv = {0, 20000};
  EXPECT_EQ(XCOMM_ERR_TIMEOUT, xcomm_endp_wait(&c.ctx, &c.endp, &got, &tv, 1));
  EXPECT_EQ(static_cast<uint32_t>(XCOMM_STS_PENDING), a->status);

  c.shutdown();  // cancels both onto the completed list
  EXPECT_EQ(static_cast<uint32_t>(XCOMM_STS_CANCELLED), a->status);
  EXPECT_EQ(static_cast<uint32_t>(XCOMM_STS_CANCELLED), b->status);
  xcomm_release_msg(a);
  xcomm_release_msg(b);
  xcomm_release_msg(extra);
}

// A client that gives up on its peer breaks the endpoint: both requests
// waiting on a silent server are cancelled, whether the breaking thread
// takes the sockets out of service itself or a pass polling them on
// another thread must find them ended; later sends fail at once.
TEST_F(XcommTest, BreakCancelsWhatWaitsWithOrWithoutAPassReading) {
  for (bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "a pass reading" : "no pass reading");
    Server srv("127.0.0.24");
    ASSERT_EQ(0, srv.init_rc());
    srv.start();
    Client c;
    ASSERT_EQ(0, c.init());
    ASSERT_EQ(0, c.open(srv.address("127.0.0.24")));
    xcomm_msg_t* a = make_msg(XCOMM_MSG_REQUEST, "a", kTagSilent);
    xcomm_msg_t* b = make_msg(XCOMM_MSG_REQUEST, "b", kTagSilent);
    ASSERT_EQ(0, xcomm_send_msg(&c.ctx, &c.endp, a, 0));
    ASSERT_EQ(0, xcomm_send_msg(&c.ctx, &c.endp, b, 0));
    std::thread pass;
    if (reading) {
      // The pass would wait its full minute but for the break.
      pass = std::thread([&c] {
        struct timeval tv = {60, 0};
        xcomm_select(&c.ctx, &c.endp, &tv);
      });
      for (;;) {
        ost_mutex_lock(&c.endp.lock);
        const bool started = c.endp.reading;
        ost_mutex_unlock(&c.endp.lock);
        if (started) break;
        std::this_thread::yield();
      }
    }
    ost_mutex_lock(&c.endp.lock);
    xcomm_endp_break(&c.endp);
    ost_mutex_unlock(&c.endp.lock);
    if (pass.joinable()) pass.join();
    for (xcomm_msg_t* m : {a, b}) {
      xcomm_msg_t* got = m;
      ASSERT_EQ(0, xcomm_endp_wait(&c.ctx, &c.endp, &got, XCOMM_QUEUE_POLL, 0));
      ASSERT_EQ(m, got);
      EXPECT_EQ(static_cast<uint32_t>(XCOMM_STS_CANCELLED), m->status);
      xcomm_release_msg(m);
    }
    EXPECT_EQ(0u, c.endp.active_fds);
    xcomm_msg_t* late = make_msg(XCOMM_MSG_REQUEST, "late");
    EXPECT_EQ(XCOMM_ERR_FD, xcomm_send_msg(&c.ctx, &c.endp, late, 0));
    xcomm_release_msg(late);
  }
}

TEST_F(XcommTest, QueuePollAndNoMessageCheck) {
  Server srv("127.0.0.12");
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  ASSERT_EQ(0, c.init());
  ASSERT_EQ(0, c.open(srv.address("127.0.0.12")));
  xcomm_msg_t* got = nullptr;
  EXPECT_EQ(0, xcomm_endp_wait(&c.ctx, &c.endp, &got, XCOMM_QUEUE_POLL, 0));
  EXPECT_EQ(nullptr, got);
  EXPECT_EQ(XCOMM_ERR_NOMSG, xcomm_endp_wait(&c.ctx, &c.endp, &got, nullptr, 1));
  EXPECT_FALSE(xcomm_endp_has_msgs(&c.endp));
}

TEST_F(XcommTest, ServerWithOneConnectionClosesTheSecond) {
  Server srv("127.0.0.13", 1);
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client first;
  ASSERT_EQ(0, first.init());
  ASSERT_EQ(0, first.open(srv.address("127.0.0.13")));
  Client second;
  ASSERT_EQ(0, second.init());
  EXPECT_EQ(XCOMM_ERR_NEGOTIATE, second.open(srv.address("127.0.0.13")));
  EXPECT_TRUE(log_contains("xcomm_get_fd failed - free_fds[0]"));
  std::string reply;
  EXPECT_EQ(0, rpc(first, "still here", &reply));
}

TEST_F(XcommTest, ServerDropsAConnectionThatNeverNegotiates) {
  Server srv("127.0.0.14", 4, 64, [](xcomm_endp_t* e) { e->negotiate_ms = 50; });
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  int s = raw_connect("127.0.0.14", srv.port());
  ASSERT_GE(s, 0);
  EXPECT_TRUE(raw_at_eof(s));
  close(s);
  srv.stop();
  EXPECT_TRUE(log_contains("negotiate timeout"));
}

TEST_F(XcommTest, ClientGivesUpOnASilentServer) {
  uint16_t port;
  int l = raw_listen("127.0.0.15", &port);  // accepts in the kernel only
  Client c;
  ASSERT_EQ(0, c.init());
  c.endp.negotiate_ms = 50;
  EXPECT_EQ(XCOMM_ERR_NEGOTIATE, c.open(std::to_string(port) + "@127.0.0.15"));
  EXPECT_TRUE(log_contains("no negotiation reply"));
  close(l);
}

// A server that stops in the middle of a reply (its header and part of
// its payload sent, the rest never): the client's wait ends at its limit
// with the request still unanswered, instead of a read that waits for the
// rest for ever.
TEST_F(XcommTest, ReplyCutShortByASilentServerTimesOut) {
  uint16_t port;
  int l = raw_listen("127.0.0.1", &port);
  std::promise<void> done;
  std::thread peer([&] {
    int s = accept(l, nullptr, nullptr);
    raw_recv(s, 24);
    raw_send(s, negotiation(XCOMM_NEG_PLAIN));
    xcomm_hdr_t req = decode(raw_recv(s, 24));
    raw_recv(s, xcomm_hdr_size(&req));
    raw_send(s, wire_hdr(XCOMM_MSG_REPLY, 100, req.rpc_id, 0, 1) + std::string(10, 'x'));
    done.get_future().wait();  // silent until the client has given up
    close(s);
  });
  Client c;
  ASSERT_EQ(0, c.init());
  ASSERT_EQ(0, c.open(std::to_string(port) + "@127.0.0.1"));
  xcomm_msg_t* m = make_msg(XCOMM_MSG_REQUEST, "question");
  ASSERT_EQ(0, xcomm_send_msg(&c.ctx, &c.endp, m, 0));
  struct timeval tv = {1, 0};
  xcomm_msg_t* got = m;
  EXPECT_EQ(XCOMM_ERR_TIMEOUT, xcomm_endp_wait(&c.ctx, &c.endp, &got, &tv, 1)) << log_dump();
  // The owner gives up on the connection, as the data mover does: the
  // request comes back cancelled.
  ost_mutex_lock(&c.endp.lock);
  xcomm_endp_break(&c.endp);
  ost_mutex_unlock(&c.endp.lock);
  got = m;
  EXPECT_EQ(0, xcomm_endp_wait(&c.ctx, &c.endp, &got, XCOMM_QUEUE_POLL, 0));
  EXPECT_EQ(m, got);
  EXPECT_EQ(static_cast<uint32_t>(XCOMM_STS_CANCELLED), m->status);
  xcomm_release_msg(m);
  done.set_value();
  c.shutdown();
  peer.join();
  close(l);
}

// Bad negotiation replies from a hand-written server.
TEST_F(XcommTest, MalformedNegotiationRepliesFailTheConnect) {
  struct Case {
    std::string reply;
    const char* line;
  } cases[] = {
      {negotiation(XCOMM_NEG_PLAIN).substr(0, 23), "invalid hdr size received: 23"},
      {wire_hdr(XCOMM_MSG_ONEWAY, 0, 0, 0, 0), "get_negotiate failed"},
      {negotiation(0x1234), "unexpected rpc_id recevied: 4660"},
      {negotiation(XCOMM_NEG_PLAIN, 0, 1, 2), "get_negotiate failed"},
  };
  for (const Case& c : cases) {
    start_log_capture(6);
    uint16_t port;
    int l = raw_listen("127.0.0.16", &port);
    std::thread peer([&] {
      int s = accept(l, nullptr, nullptr);
      raw_recv(s, 24);
      raw_send(s, c.reply);
      close(s);
    });
    Client cl;
    ASSERT_EQ(0, cl.init());
    EXPECT_EQ(XCOMM_ERR_NEGOTIATE, cl.open(std::to_string(port) + "@127.0.0.16"));
    EXPECT_TRUE(log_contains(c.line)) << c.line << "\n" << log_dump();
    peer.join();
    close(l);
  }
}

TEST_F(XcommTest, ClientRequiringTlsRefusesAPlainAnswer) {
  uint16_t port;
  int l = raw_listen("127.0.0.17", &port);
  std::thread peer([&] {
    int s = accept(l, nullptr, nullptr);
    std::string req = raw_recv(s, 24);
    xcomm_hdr_t h = decode(req);
    EXPECT_EQ(XCOMM_NEG_TLS, h.rpc_id);
    EXPECT_EQ(0xffff, h.msg_id);
    EXPECT_EQ(1u, h.gen_no);
    raw_send(s, negotiation(XCOMM_NEG_PLAIN));
    raw_at_eof(s);
    close(s);
  });
  Client c;
  ASSERT_EQ(0, c.init());
  c.endp.tls_flags = XCOMM_TLS_CONFIGURED | XCOMM_TLS_REQUIRED;
  EXPECT_EQ(XCOMM_ERR_NEGOTIATE, c.open(std::to_string(port) + "@127.0.0.17"));
  EXPECT_TRUE(log_contains("SSL not supported by server"));
  c.shutdown();
  peer.join();
  close(l);
}

// An acknowledgement naming a pending request's slot does not complete it:
// only the reply does.
TEST_F(XcommTest, AckForARequestSlotIsStray) {
  uint16_t port;
  int l = raw_listen("127.0.0.18", &port);
  std::thread peer([&] {
    int s = accept(l, nullptr, nullptr);
    raw_recv(s, 24);
    raw_send(s, negotiation(XCOMM_NEG_PLAIN));
    xcomm_hdr_t req = decode(raw_recv(s, 24));
    raw_recv(s, xcomm_hdr_size(&req));
    std::string out = wire_hdr(XCOMM_MSG_ACK, 0, 0, req.msg_id, 1);
    out += wire_hdr(XCOMM_MSG_REPLY, 2, req.rpc_id, 0, 2) + "ok";
    raw_send(s, out);
    raw_recv(s, 24);  // the client's acknowledgement of the reply
    close(s);
  });
  Client c;
  ASSERT_EQ(0, c.init());
  ASSERT_EQ(0, c.open(std::to_string(port) + "@127.0.0.18"));
  std::string reply;
  EXPECT_EQ(0, rpc(c, "question", &reply)) << log_dump();
  EXPECT_EQ("ok", reply);
  EXPECT_EQ(1u, c.endp.stats.stray_acks);
  peer.join();
  close(l);
}

// A client keeps at most max_unsolicited of the messages its peer sends
// unasked; the rest are dropped as they arrive (an acknowledged one is not
// acknowledged), counted, and the first drop is logged once.
TEST_F(XcommTest, UnsolicitedMessagesBeyondTheBoundAreDropped) {
  uint16_t port;
  int l = raw_listen("127.0.0.21", &port);
  std::thread peer([&] {
    int s = accept(l, nullptr, nullptr);
    raw_recv(s, 24);
    raw_send(s, negotiation(XCOMM_NEG_PLAIN));
    xcomm_hdr_t req = decode(raw_recv(s, 24));
    raw_recv(s, xcomm_hdr_size(&req));
    std::string out = wire_hdr(XCOMM_MSG_ONEWAY, 2, 0, 0, 1) + "u0";
    out += wire_hdr(XCOMM_MSG_ONEWAY, 2, 0, 0, 2) + "u1";
    out += wire_hdr(XCOMM_MSG_REQUEST, 2, 7, 7, 3) + "u2";
    out += wire_hdr(XCOMM_MSG_ACKED, 2, 0, 8, 4) + "u3";
    out += wire_hdr(XCOMM_MSG_ACKED, 2, 0, 9, 5) + "u4";
    out += wire_hdr(XCOMM_MSG_REPLY, 2, req.rpc_id, 0, 6) + "ok";
    raw_send(s, out);
    // The next frame is the reply's acknowledgement: none for the dropped.
    xcomm_hdr_t ack = decode(raw_recv(s, 24));
    EXPECT_EQ(XCOMM_MSG_ACK, ack.type);
    EXPECT_EQ(0, ack.msg_id);
    raw_at_eof(s);
    close(s);
  });
  Client c;
  ASSERT_EQ(0, c.init());
  c.endp.max_unsolicited = 2;
  ASSERT_EQ(0, c.open(std::to_string(port) + "@127.0.0.21"));
  std::string reply;
  EXPECT_EQ(0, rpc(c, "question", &reply)) << log_dump();
  EXPECT_EQ("ok", reply);
  EXPECT_EQ(3u, c.endp.stats.unsolicited);
  EXPECT_EQ(2u, c.endp.unsolicited_waiting);
  std::vector<std::string> kept;
  for (xcomm_msg_t* m = nullptr;
       xcomm_endp_wait(&c.ctx, &c.endp, &m, XCOMM_QUEUE_POLL, 0) == 0 && m != nullptr;
       m = nullptr) {
    kept.push_back(payload_of(m));
    xcomm_release_msg(m);
  }
  EXPECT_EQ((std::vector<std::string>{"u0", "u1"}), kept);
  EXPECT_EQ(0u, c.endp.unsolicited_waiting);
  int said = 0;
  {
    std::lock_guard<std::mutex> g(log_mutex());
    for (const std::string& line : log_lines()) {
      said += line.find("answers nothing of ours") != std::string::npos;
    }
  }
  EXPECT_EQ(1, said) << log_dump();
  c.shutdown();
  peer.join();
  close(l);
}

// ---------------------------------------------------------------------------
// Malformed frames fed to a server's receive path. Each gives its result and
// the connection is either closed or still serves the next good request.

TEST_F(XcommTest, MalformedFramesTable) {
  struct Case {
    const char* what;
    std::string frame;
    int rc;
    bool closes;
    uint32_t next_seq;  // sequence number of the follow-up request
  } cases[] = {
      {"type 0", wire_hdr(0, 0, 0, 0, 1), XCOMM_ERR_NOSUP, true, 0},
      {"type 7", wire_hdr(7, 0, 0, 0, 1), XCOMM_ERR_NOSUP, true, 0},
      {"sequence gap", wire_hdr(XCOMM_MSG_ONEWAY, 1, 0, 0, 5) + "x", XCOMM_ERR_RCV, true, 0},
      {"second negotiation", negotiation(XCOMM_NEG_PLAIN), XCOMM_ERR_NEGOTIATE, true, 0},
      {"oversized", wire_hdr(XCOMM_MSG_REQUEST, 100000, 0, 0, 1), XCOMM_ERR_BADMSG, true, 0},
      {"truncated header", wire_hdr(XCOMM_MSG_REQUEST, 4, 0, 0, 1).substr(0, 10), XCOMM_ERR_CLOSED,
       true, 0},
      {"truncated body", wire_hdr(XCOMM_MSG_REQUEST, 400, 0, 0, 1) + "0123456789abcdef",
       XCOMM_ERR_CONN, true, 0},
      {"reply beyond slots", wire_hdr(XCOMM_MSG_REPLY, 2, 64, 0, 1) + "zz", 0, false, 2},
      {"reply to free slot", wire_hdr(XCOMM_MSG_REPLY, 2, 3, 0, 1) + "zz", 0, false, 2},
      {"ack beyond slots", wire_hdr(XCOMM_MSG_ACK, 0, 0, 64, 1), 0, false, 2},
      {"stale ack", wire_hdr(XCOMM_MSG_ACK, 0, 0, 5, 1), 0, false, 2},
      {"duplicate", wire_hdr(XCOMM_MSG_ONEWAY, 3, 0, 0, 0) + "dup", 0, false, 1},
      {"tiny request then another",
       wire_hdr(XCOMM_MSG_ONEWAY, 1, 0, 0, 1) + "a" + wire_hdr(XCOMM_MSG_ONEWAY, 0, 0, 0, 2), 0,
       false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_log_capture(6);
    Server srv("127.0.0.19", 4, 64, [](xcomm_endp_t* e) {
      e->max_payload = 4096;
      e->peek_sz = 36;
    });
    ASSERT_EQ(0, srv.init_rc());
    int s = raw_connect("127.0.0.19", srv.port());
    ASSERT_GE(s, 0);
    raw_send(s, negotiation(XCOMM_NEG_PLAIN));
    ASSERT_EQ(0, drive(srv));
    xcomm_hdr_t nh = decode(raw_recv(s, 24));
    ASSERT_EQ(XCOMM_MSG_NEGOTIATE, nh.type);
    ASSERT_EQ(XCOMM_NEG_PLAIN, nh.rpc_id);

    raw_send(s, c.frame);
    if (c.what == std::string("truncated header") || c.what == std::string("truncated body")) {
      shutdown(s, SHUT_WR);
    }
    EXPECT_EQ(c.rc, drive(srv)) << log_dump();
    // Collect whatever the frame completed (one-way messages).
    std::vector<std::string> got;
    for (xcomm_msg_t* m = nullptr;
         xcomm_endp_wait(srv.ctx(), srv.endp(), &m, XCOMM_QUEUE_POLL, 0) == 0 && m != nullptr;
         m = nullptr) {
      got.push_back(payload_of(m));
      xcomm_release_msg(m);
    }
    if (c.closes) {
      EXPECT_TRUE(raw_at_eof(s));
      EXPECT_EQ(1u, srv.endp()->active_fds);  // the listener alone
    } else {
      raw_send(s, wire_hdr(XCOMM_MSG_REQUEST, 4, 0, 0, c.next_seq) + "ping");
      xcomm_msg_t* m = drive_take(srv);
      ASSERT_NE(nullptr, m) << log_dump();
      EXPECT_EQ("ping", payload_of(m));
      xcomm_release_msg(m);
    }
    if (c.what == std::string("tiny request then another")) {
      EXPECT_EQ((std::vector<std::string>{"a", ""}), got);
    }
    close(s);
  }
}

// A reply to a connection that has gone never reaches the next connection
// that takes its socket slot.
TEST_F(XcommTest, ReplyToAGoneConnectionIsRefused) {
  Server srv("127.0.0.20", 1);
  ASSERT_EQ(0, srv.init_rc());
  int a = raw_connect("127.0.0.20", srv.port());
  raw_send(a, negotiation(XCOMM_NEG_PLAIN));
  ASSERT_EQ(0, drive(srv));
  raw_recv(a, 24);
  raw_send(a, wire_hdr(XCOMM_MSG_REQUEST, 3, 7, 7, 1) + "old");
  xcomm_msg_t* req = drive_take(srv);
  ASSERT_NE(nullptr, req);
  close(a);
  drive(srv);  // sees the close; the slot is free again

  int b = raw_connect("127.0.0.20", srv.port());
  raw_send(b, negotiation(XCOMM_NEG_PLAIN));
  ASSERT_EQ(0, drive(srv));
  raw_recv(b, 24);
  ASSERT_EQ(req->fd, &srv.endp()->fds[1]);  // same slot, new connection

  xcomm_msg_t* reply = make_msg(XCOMM_MSG_REPLY, "for a");
  xcomm_msg_reply_to(reply, req);
  EXPECT_EQ(XCOMM_ERR_FD, xcomm_send_msg(srv.ctx(), srv.endp(), reply, 0));
  xcomm_release_msg(reply);
  xcomm_release_msg(req);
  close(b);
}

// ---------------------------------------------------------------------------
// Several threads on one client endpoint.

namespace {

// A server that holds each pair of requests and answers the second first,
// echoing each payload, on its own thread, for `pairs` pairs.
class ReversingServer {
 public:
  ReversingServer(const char* host, int pairs) : pairs_(pairs) {
    rc_ = xcomm_ctx_init(&ctx_);
    if (rc_ == 0) rc_ = xcomm_endp_init(&ctx_, &endp_, host, 2, 64, 0, 0);
    if (rc_ == 0) rc_ = xcomm_endp_listen(&ctx_, &endp_);
    if (rc_ == 0) thread_ = std::thread([this] { run(); });
  }
  ~ReversingServer() {
    if (thread_.joinable()) thread_.join();
    xcomm_ctx_shutdown(&ctx_);
    for (xcomm_msg_t* m = endp_.completed.head; m != nullptr;) {
      xcomm_msg_t* next = m->next;
      xcomm_release_msg(m);
      m = next;
    }
  }
  int rc() const { return rc_; }
  uint16_t port() const { return static_cast<uint16_t>(endp_.fds[0].local.port); }

 private:
  // Takes the next message; an acknowledged reply of ours is counted and
  // released. False when the endpoint failed.
  bool next(xcomm_msg_t** request) {
    xcomm_msg_t* m = nullptr;
    if (xcomm_endp_wait(&ctx_, &endp_, &m, nullptr, 0) != 0) return false;
    if (m != nullptr && m->hdr.type == XCOMM_MSG_REQUEST && m->ctx == nullptr) {
      *request = m;
    } else if (m != nullptr) {
      acked_++;
      xcomm_release_msg(m);
    }
    return true;
  }

  void run() {
    for (int pair = 0; pair < pairs_; pair++) {
      std::vector<xcomm_msg_t*> held;
      while (held.size() < 2) {
        xcomm_msg_t* m = nullptr;
        if (!next(&m)) return;
        if (m != nullptr) held.push_back(m);
      }
      for (int i = 1; i >= 0; i--) {
        xcomm_msg_t* r = make_msg(XCOMM_MSG_REPLY, payload_of(held[i]));
        r->ctx = this;
        xcomm_msg_reply_to(r, held[i]);
        if (xcomm_send_msg(&ctx_, &endp_, r, 0) != 0) xcomm_release_msg(r);
        xcomm_release_msg(held[i]);
      }
    }
    // The large reply may have gone out only in part: the rest is written by
    // this thread's later passes, so it serves on until the client has
    // acknowledged every reply. Leaving at once stranded the client in the
    // middle of the last reply whenever the socket took less than all of it.
    while (acked_ < 2 * pairs_) {
      xcomm_msg_t* stray = nullptr;
      if (!next(&stray)) return;
      if (stray != nullptr) xcomm_release_msg(stray);
    }
  }

  int pairs_;
  int acked_ = 0;
  int rc_ = 0;
  xcomm_ctx_t ctx_;
  xcomm_endp_t endp_;
  std::thread thread_;
};

}  // namespace

// Two threads each wait for their own reply on one endpoint. Whichever
// thread reads a reply, the other's must wake its waiter: before, the thread
// that did not read it could sit in its own poll until its time-out. Each
// pair mixes a small request with one large enough to be written in parts
// while the other thread polls. No wait may end by its time-out.
TEST_F(XcommTest, ReplyReadByOneThreadWakesTheThreadWaitingForIt) {
  constexpr int kPairs = 10;
  ReversingServer srv("127.0.0.22", kPairs);
  ASSERT_EQ(0, srv.rc());
  Client c;
  ASSERT_EQ(0, c.init());
  ASSERT_EQ(0, c.open(std::to_string(srv.port()) + "@127.0.0.22"));
  const std::string big(4 << 20, 'b');
  for (int pair = 0; pair < kPairs; pair++) {
    std::promise<void> first_sent;
    std::string small_reply, big_reply;
    int small_rc = -1, big_rc = -1;
    std::thread small([&] {
      xcomm_msg_t* m = make_msg(XCOMM_MSG_REQUEST, "small " + std::to_string(pair));
      int sent = xcomm_send_msg(&c.ctx, &c.endp, m, 0);
      first_sent.set_value();
      if (sent != 0) {
        xcomm_release_msg(m);
        small_rc = sent;
        return;
      }
      struct timeval tv = {30, 0};
      xcomm_msg_t* got = m;
      small_rc = xcomm_endp_wait(&c.ctx, &c.endp, &got, &tv, 1);
      if (small_rc == 0 && m->rmsg != nullptr) small_reply = payload_of(m->rmsg);
      if (small_rc == 0) {
        xcomm_release_msg(m->rmsg);
        xcomm_release_msg(m);
      }
    });
    first_sent.get_future().wait();
    std::thread large([&] { big_rc = rpc(c, big, &big_reply, 0, 30); });
    small.join();
    large.join();
    ASSERT_EQ(0, small_rc) << pair;
    ASSERT_EQ(0, big_rc) << pair;
    EXPECT_EQ("small " + std::to_string(pair), small_reply);
    EXPECT_TRUE(big_reply == big) << pair;
  }
  EXPECT_EQ(0u, c.endp.stats.pass_timeouts);
  EXPECT_GT(c.endp.stats.reader_waits, 0u);
}

// A waiter looks at its lists, releases the lock, and only then starts its
// pass: a message completed in between must end the wait at once, whether
// the waiter would read the sockets itself or wait for another thread's
// pass. A one-way message completes as soon as it is written.
TEST_F(XcommTest, CompletionBetweenLookAndPassEndsTheWait) {
  Server srv("127.0.0.23");
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  ASSERT_EQ(0, c.init());
  ASSERT_EQ(0, c.open(srv.address("127.0.0.23")));
  for (bool other_reads : {false, true}) {
    SCOPED_TRACE(other_reads ? "another thread reads" : "the waiter reads");
    ost_mutex_lock(&c.endp.lock);
    uint64_t seen = xcomm_endp_progress(&c.endp);
    c.endp.reading = other_reads;  // stands for a pass in another thread
    ost_mutex_unlock(&c.endp.lock);
    // A waiter that reads itself must see the completion that came before
    // its pass; one that waits for another pass is woken whichever comes
    // first, the completion or its wait.
    auto send = [&] {
      return xcomm_send_msg(&c.ctx, &c.endp, make_msg(XCOMM_MSG_ONEWAY, "one way"), 0);
    };
    if (!other_reads) {
      ASSERT_EQ(0, send());
    }
    int rc = -1;
    std::thread waiter([&] {
      struct timeval tv = {30, 0};
      rc = xcomm_select_after(&c.ctx, &c.endp, &tv, seen);
    });
    if (other_reads) {
      EXPECT_EQ(0, send());
    }
    waiter.join();
    EXPECT_EQ(0, rc);
    ost_mutex_lock(&c.endp.lock);
    c.endp.reading = false;
    ost_mutex_unlock(&c.endp.lock);
    xcomm_msg_t* m = nullptr;
    ASSERT_EQ(0, xcomm_endp_wait(&c.ctx, &c.endp, &m, XCOMM_QUEUE_POLL, 0));
    ASSERT_NE(nullptr, m);
    xcomm_release_msg(m);
  }
  EXPECT_EQ(0u, c.endp.stats.pass_timeouts);
}
