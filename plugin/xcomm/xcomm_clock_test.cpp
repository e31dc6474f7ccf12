// The transport's timers against a stepped wall clock. The test owns both
// clocks through the transport's clock seam (xcomm_internal.h): the wall
// clock jumps an hour either way while the monotonic clock moves only as far
// as each case says, so a timer that followed the wall clock would fire an
// hour early or not at all. Nothing here waits for time to pass.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "plugin/xcomm/xcomm.h"
#include "plugin/xcomm/xcomm_internal.h"
#include "plugin/xcomm/xcomm_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this file's
// own names stay in a namespace of their own.
namespace xcomm_clock_test {

constexpr int64_t kHourMs = 3600 * 1000;

std::atomic<int64_t> g_monotonic_ms{0};
std::atomic<int64_t> g_wall_ms{0};

int fake_clock(clockid_t id, struct timespec* ts) {
  int64_t ms;
  if (id == CLOCK_MONOTONIC) {
    ms = g_monotonic_ms.load();
  } else if (id == CLOCK_REALTIME) {
    ms = g_wall_ms.load();
  } else {
    errno = EINVAL;
    return -1;
  }
  ts->tv_sec = static_cast<time_t>(ms / 1000);
  ts->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  return 0;
}

// Both clocks in the test's hands for the fixture's life; the system's clock
// is put back after it. The starting points are arbitrary but far apart, as
// on a machine: the monotonic clock counts from boot, the wall clock from 1970.
class XcommClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xcomm_testing::apply_test_settings(6);
    g_monotonic_ms = 5 * kHourMs;
    g_wall_ms = 1'800'000'000'000;
    xcomm_detail::set_clock_reader(fake_clock);
  }
  void TearDown() override {
    xcomm_detail::set_clock_reader(nullptr);
    xcomm_testing::restore_test_settings();
  }
  static void step(int64_t wall_ms, int64_t monotonic_ms) {
    g_wall_ms += wall_ms;
    g_monotonic_ms += monotonic_ms;
  }
};

int connect_to(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::string frame(const xcomm_hdr_t& h, const std::string& payload = "") {
  unsigned char w[XCOMM_HDR_SIZE];
  xcomm_hton_hdr(nullptr, w, &h);
  return std::string(reinterpret_cast<char*>(w), sizeof(w)) + payload;
}

// One pass that waits without limit: it returns once the server has
// something to do (a connection to accept, bytes to read), whenever that is.
int pass_until_work(xcomm_testing::Server& srv) {
  return xcomm_select(srv.ctx(), srv.endp(), nullptr);
}

// One pass that does not wait: it only runs the timers.
int pass_now(xcomm_testing::Server& srv) {
  struct timeval zero = {0, 0};
  return xcomm_select(srv.ctx(), srv.endp(), &zero);
}

uint32_t active_sockets(xcomm_testing::Server& srv) {
  ost_mutex_lock(&srv.endp()->lock);
  uint32_t n = srv.endp()->active_fds;
  ost_mutex_unlock(&srv.endp()->lock);
  return n;
}

bool has_completed(xcomm_testing::Server& srv) {
  ost_mutex_lock(&srv.endp()->lock);
  bool any = srv.endp()->completed.head != nullptr;
  ost_mutex_unlock(&srv.endp()->lock);
  return any;
}

// A server drops an accepted connection that has not negotiated within
// negotiate_ms of the monotonic clock, however the wall clock moves.
TEST_F(XcommClockTest, NegotiationLimitFollowsTheMonotonicClock) {
  constexpr int kLimitMs = 60000;
  struct Case {
    const char* what;
    int64_t wall_step_ms;
    int64_t monotonic_ms;
    bool dropped;
  } cases[] = {
      {"wall clock an hour ahead", kHourMs, 0, false},
      {"wall clock an hour ahead, at the limit", kHourMs, kLimitMs, false},
      {"wall clock an hour back, past the limit", -kHourMs, kLimitMs + 1, true},
      {"wall clock still, past the limit", 0, kLimitMs + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xcomm_testing::Server srv("127.0.0.1", 4, 64,
                              [](xcomm_endp_t* e) { e->negotiate_ms = kLimitMs; });
    ASSERT_EQ(0, srv.init_rc());
    int s = connect_to(srv.port());
    ASSERT_GE(s, 0);
    ASSERT_EQ(0, pass_until_work(srv));  // accepts; the peer never negotiates
    ASSERT_EQ(2u, active_sockets(srv));

    step(c.wall_step_ms, c.monotonic_ms);
    EXPECT_EQ(XCOMM_ERR_TIMEOUT, pass_now(srv));
    EXPECT_EQ(c.dropped ? 1u : 2u, active_sockets(srv));
    EXPECT_EQ(c.dropped, xcomm_testing::log_contains("negotiate timeout"));
    close(s);
    xcomm_testing::start_log_capture(6);
  }
}

// A serving endpoint that has not run a pass for two minutes runs one before
// handing out what has completed; two minutes of the monotonic clock, not of
// the wall clock.
TEST_F(XcommClockTest, ServingStallCheckFollowsTheMonotonicClock) {
  constexpr int64_t kStallMs = 120 * 1000;
  struct Case {
    const char* what;
    int64_t wall_step_ms;
    int64_t monotonic_ms;
    bool extra_pass;
  } cases[] = {
      {"wall clock an hour ahead", kHourMs, 0, false},
      {"wall clock an hour ahead, short of the stall", kHourMs, kStallMs - 1, false},
      {"wall clock an hour back, at the stall", -kHourMs, kStallMs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xcomm_testing::Server srv("127.0.0.1");
    ASSERT_EQ(0, srv.init_rc());
    int s = connect_to(srv.port());
    ASSERT_GE(s, 0);
    xcomm_hdr_t neg = {};
    neg.type = XCOMM_MSG_NEGOTIATE;
    neg.sz_u = 1;
    neg.rpc_id = XCOMM_NEG_PLAIN;
    neg.msg_id = 0xffff;
    neg.gen_no = XCOMM_PROTO_VERSION;
    xcomm_hdr_t oneway = {};
    oneway.type = XCOMM_MSG_ONEWAY;
    oneway.seq_no = 1;  // the negotiation was 0
    xcomm_hdr_set_size(&oneway, 4);
    std::string bytes = frame(neg) + frame(oneway, "ping");
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    while (!has_completed(srv)) {
      ASSERT_EQ(0, pass_until_work(srv)) << xcomm_testing::log_dump();
    }

    step(c.wall_step_ms, c.monotonic_ms);
    uint64_t polls = srv.endp()->stats.polls;
    xcomm_msg_t* m = nullptr;
    ASSERT_EQ(0, xcomm_endp_wait(srv.ctx(), srv.endp(), &m, XCOMM_QUEUE_POLL, 0));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ("ping", xcomm_testing::payload_of(m));
    xcomm_release_msg(m);
    EXPECT_EQ(polls + (c.extra_pass ? 1 : 0), srv.endp()->stats.polls);
    EXPECT_EQ(c.extra_pass, xcomm_testing::log_contains("failed to select"));
    close(s);
    xcomm_testing::start_log_capture(6);
  }
}

}  // namespace xcomm_clock_test
}  // namespace
