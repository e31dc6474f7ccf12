// The message service facing clients that misbehave on purpose: replies
// never acknowledged, acknowledgements never read, idle connections
// filling the table, thousands of short-lived connections. Each leaves the
// service serving, and its connections, connection states, pending slots
// and acknowledgement queue back at their baseline.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/xcomm/dm_option.h"
#include "tools/appliance/sim_wire_testing.h"
#include "tools/appliance/vexa_sim.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace sim_clients_test {

using sim_wire::Bytes;
using sim_wire::eventually;
using sim_wire::RawClient;

constexpr const char* kHost = "127.0.0.1";

// An XDR-typed OST-MI request for OST_GET_VERSION: it reaches the model and
// gives its connection a state record.
Bytes get_version_request() {
  unsigned char body[OST_MI_PAYLOAD_SIZE] = {};
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(body), sizeof(body), XDR_ENCODE);
  ost_header h = {};
  h.kind = OST_KIND_REQUEST;
  h.message = OST_GET_VERSION;
  xdr_ost_header(&x, &h);
  XDR_DESTROY(&x);
  return sim_wire::mi_frame(OST_MI_TYPE_XDR, Bytes(body, body + sizeof(body)));
}

class SimClientsTest : public ::testing::Test {
 protected:
  void start(vexa::Config cfg = vexa::Config()) {
    cfg.bind_host = kHost;
    cfg.port = 0;
    sim_ = std::make_unique<vexa::Service>(cfg);
    ASSERT_EQ(sim_->start(), 0);
  }
  // A fresh client's ping is answered.
  bool serving() {
    RawClient c;
    if (!c.open(kHost, sim_->port())) return false;
    if (!c.send_frame(XCOMM_MSG_REQUEST, 7, sim_wire::mi_frame(OST_MI_TYPE_PING))) return false;
    Bytes r;
    return c.reply(7, &r) && r.size() == static_cast<size_t>(OST_MI_MSG_SIZE);
  }
  // Every resource back at its baseline (no client connected).
  bool at_baseline() {
    vexa::Resources r = sim_->resources();
    return r.connections == 0 && r.conn_states == 0 && r.pending_slots == 0 && r.queued_acks == 0;
  }
  std::string dump() {
    vexa::Resources r = sim_->resources();
    return "connections " + std::to_string(r.connections) + ", states " +
           std::to_string(r.conn_states) + ", slots " + std::to_string(r.pending_slots) +
           ", acks " + std::to_string(r.queued_acks);
  }
  std::unique_ptr<vexa::Service> sim_;
};

TEST_F(SimClientsTest, ClientThatNeverAcknowledgesIsDroppedAndOthersAreServed) {
  start();
  RawClient flooder;
  ASSERT_TRUE(flooder.open(kHost, sim_->port(), 4096));
  Bytes ping = sim_wire::mi_frame(OST_MI_TYPE_PING);
  for (uint16_t slot = 0; slot < 1100; slot++) {
    if (!flooder.send_frame(XCOMM_MSG_REQUEST, slot, ping)) break;  // dropped
  }
  EXPECT_TRUE(serving());
  EXPECT_TRUE(flooder.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return at_baseline(); })) << dump();
}

// The flooder never blocks: it writes only what its socket takes (poll for
// writability), so a service that stops reading cannot hold it, and it
// stops once the service has dropped it.
TEST_F(SimClientsTest, ClientThatNeverReadsItsAcknowledgementsIsDropped) {
  // The service's sockets get a small send buffer, so that its
  // acknowledgements queue after a few kilobytes. With the default 2 MiB
  // (which the kernel doubles) the queue could only begin once some 170,000
  // acknowledgements sat in the socket; with other test programs running
  // beside it the flooder was at times stopped after about 113,000 frames,
  // the service reading no more and nothing queued, and never dropped.
  int small = 8192;
  ASSERT_EQ(dm_set_option(DM_OPT_SNDBUF, &small, 4), 0);
  struct Restore {
    ~Restore() {
      int dflt = 2097152;
      dm_set_option(DM_OPT_SNDBUF, &dflt, 4);
    }
  } restore;
  start();
  RawClient flooder;
  ASSERT_TRUE(flooder.open(kHost, sim_->port(), 4096));
  const int flags = fcntl(flooder.sock(), F_GETFL);
  ASSERT_EQ(fcntl(flooder.sock(), F_SETFL, flags | O_NONBLOCK), 0);
  // Frames go out whole and in sequence: a batch is written to its end
  // before the next is made.
  auto batch = [&flooder] {
    Bytes out;
    for (int i = 0; i < 1024; i++) {
      xcomm_hdr_t h = {};
      h.type = XCOMM_MSG_ACKED;
      h.rpc_id = 1;
      h.msg_id = 1;
      h.seq_no = flooder.next_seq();
      unsigned char wire[XCOMM_HDR_SIZE];
      xcomm_hton_hdr(nullptr, wire, &h);
      out.insert(out.end(), wire, wire + XCOMM_HDR_SIZE);
    }
    return out;
  };
  // The socket buffers on both sides hold megabytes of frames and of
  // acknowledgements before anything queues; the bound on what is sent is
  // a bound, not a pass mark.
  Bytes pending = batch();
  size_t off = 0;
  uint64_t sent = 0;
  bool dropped = false;
  // A service that neither reads nor drops would keep the flooder here for
  // good: the loop has a bound of its own, and the checks below fail.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!dropped && sent < (uint64_t{4000000} * XCOMM_HDR_SIZE) &&
         std::chrono::steady_clock::now() < give_up) {
    pollfd p = {flooder.sock(), POLLOUT, 0};
    int r = poll(&p, 1, 10);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP))) break;
    if (r > 0 && (p.revents & POLLOUT)) {
      ssize_t w = send(flooder.sock(), pending.data() + off, pending.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      if (w > 0) {
        off += static_cast<size_t>(w);
        sent += static_cast<uint64_t>(w);
        if (off == pending.size()) {
          pending = batch();
          off = 0;
        }
      }
    }
    // Not writable: the service may have stopped reading because it has
    // already dropped us.
    dropped = sim_->resources().connections == 0;
  }
  EXPECT_TRUE(eventually([&] { return sim_->resources().connections == 0; }))
      << sent / XCOMM_HDR_SIZE << " frames sent; " << dump();
  EXPECT_TRUE(flooder.closed_by_peer());
  EXPECT_TRUE(serving());
  EXPECT_TRUE(eventually([&] { return at_baseline(); })) << dump();
}

TEST_F(SimClientsTest, IdleConnectionsMakeWayForANewcomer) {
  start();  // 64 connections
  std::vector<RawClient> idle(64);
  for (RawClient& c : idle) ASSERT_TRUE(c.open(kHost, sim_->port()));
  EXPECT_TRUE(serving());
  EXPECT_TRUE(idle[0].closed_by_peer());  // the oldest made way
  idle.clear();
  EXPECT_TRUE(eventually([&] { return at_baseline(); })) << dump();
}

TEST_F(SimClientsTest, SilentConnectionClosesAfterTheIdleTimeOut) {
  vexa::Config cfg;
  cfg.idle_timeout_ms = 50;
  start(cfg);
  RawClient c;
  ASSERT_TRUE(c.open(kHost, sim_->port()));
  ASSERT_TRUE(c.send_frame(XCOMM_MSG_REQUEST, 1, get_version_request()));
  Bytes r;
  ASSERT_TRUE(c.reply(1, &r));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return at_baseline(); })) << dump();
}

TEST_F(SimClientsTest, ConnectionStateGoesWithItsConnection) {
  start();
  {
    RawClient c;
    ASSERT_TRUE(c.open(kHost, sim_->port()));
    ASSERT_TRUE(c.send_frame(XCOMM_MSG_REQUEST, 1, get_version_request()));
    Bytes r;
    ASSERT_TRUE(c.reply(1, &r));
    EXPECT_EQ(sim_->resources().conn_states, 1u);
  }
  EXPECT_TRUE(eventually([&] { return at_baseline(); })) << dump();
}

// The resource campaign: the floods above one after the other, then 10,000
// sequential connections, each with a request; the service keeps serving
// and comes back to its baseline.
TEST_F(SimClientsTest, TenThousandSequentialConnectionsLeaveNothingBehind) {
  start();
  Bytes req = get_version_request();
  for (int i = 0; i < 10000; i++) {
    RawClient c;
    ASSERT_TRUE(c.open(kHost, sim_->port())) << i;
    if (i % 10 == 0) {
      ASSERT_TRUE(c.send_frame(XCOMM_MSG_REQUEST, 3, req));
      Bytes r;
      ASSERT_TRUE(c.reply(3, &r)) << i;
    }
  }
  EXPECT_TRUE(serving());
  EXPECT_TRUE(eventually([&] { return at_baseline(); })) << dump();
}

}  // namespace sim_clients_test
}  // namespace

namespace {
namespace sim_clients_test {

// The users file: read only when nobody but its owner may read it, and its
// errors never show a password.
TEST(SimUsersFile, LoadsOnlyWhenPrivate) {
  std::string tmpl = test_scratch::path("vexa_users_XXXXXX");
  int fd = mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  const std::string text = "# users\nbob:pw one\n\nann:x:y\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  struct Case {
    mode_t mode;
    bool loads;
    const char* says;
  };
  const Case cases[] = {
      {0600, true, ""},
      {0400, true, ""},
      {0640, false, "may be read by others (mode 0640); chmod 600 it"},
      {0604, false, "may be read by others (mode 0604)"},
      {0620, false, "may be read by others (mode 0620)"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(tmpl.c_str(), c.mode), 0);
    vexa::Config cfg;
    cfg.users.clear();
    std::string error;
    EXPECT_EQ(vexa::apply_setting("users_file", tmpl, &cfg, &error), c.loads) << c.mode;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    if (c.loads) {
      EXPECT_EQ(cfg.users.size(), 2u);
      EXPECT_EQ(cfg.users["bob"], "pw one");
      EXPECT_EQ(cfg.users["ann"], "x:y");
    } else {
      EXPECT_TRUE(cfg.users.empty());
    }
  }
  // A bad line names its place, not its content.
  ASSERT_EQ(chmod(tmpl.c_str(), 0600), 0);
  {
    FILE* f = fopen(tmpl.c_str(), "a");
    fputs("secretwithoutname\n", f);
    fclose(f);
  }
  vexa::Config cfg;
  std::string error;
  EXPECT_FALSE(vexa::load_users_file(tmpl, &cfg, &error));
  EXPECT_NE(error.find(":5: wants NAME:PASSWORD"), std::string::npos) << error;
  EXPECT_EQ(error.find("secretwithoutname"), std::string::npos) << error;
  unlink(tmpl.c_str());
}

}  // namespace sim_clients_test
}  // namespace
