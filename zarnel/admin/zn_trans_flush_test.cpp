// Flush over a connected transaction package: the server half against a
// scripted client (the table of requests a client may send, hostile ones
// included, on one connection that keeps being served), the client half
// against the server half, and the 7 answer of sessions without a
// maintenance port. The store behind is the recording fake port.
#include "zarnel/admin/zn_trans_flush.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_flush_server.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_trans_flush_test {

using namespace zn_admin_testing;

// One scripted request: its answer ("ok" for success).
std::string ask(transact_t* t, const std::map<u16, std::string>& request) {
  write_request(t, request);
  tr_wait_eot_x(t);
  const std::string answer = text_of(zn_trans_receive_error(t, 0, 1));
  tr_end_x(t);
  return answer.empty() ? "ok" : answer;
}

class Flush : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  CapturedLog log;
  FakeMaintenance port;
  FakeSession session{&port};
};

TEST_F(Flush, ServerAnswersEachRequestAndKeepsServing) {
  struct Case {
    const char* name;
    std::string mask;     // channel 1
    std::string empty;    // channel 2
    const char* failure;  // the port's scripted flush failure, "" for none
    std::string answer;
    std::string calls;         // the port's calls
    std::vector<u64> flushed;  // the flush call's mask and empty flag
  } cases[] = {
      {"some structures", be(3, 4), "No", "", "ok", "set_observe flush", {3, 0}},
      {"every structure, emptied", be(0x7FF, 4), "Yes", "", "ok", "set_observe flush", {0x7FF, 1}},
      {"empty is case-sensitive", be(8, 4), "yes", "", "ok", "set_observe flush", {8, 0}},
      {"a short mask flushes nothing", be(3, 3), "No", "", "ok", "set_observe flush", {0, 0}},
      {"no mask at all", "", "", "", "ok", "set_observe flush", {0, 0}},
      {"a bit above the valid mask", be(4096, 4), "No", "", "8: Unknown flush type: 4096.", "", {}},
      {"every bit", be(0xFFFFFFFF, 4), "Yes", "", "8: Unknown flush type: 4294967295.", "", {}},
      {"the store fails",
       be(1, 4),
       "No",
       "disk gone",
       "10002: disk gone",
       "set_observe flush",
       {1, 0}},
  };
  Served served([&](transact_t* t) { return zn_trans_flush_server(t, log.get(), &session); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.clear();
    port.fail("flush", *c.failure ? 10002 : 0, c.failure);
    EXPECT_EQ(ask(served.client(), {{0, "Flush"}, {1, c.mask}, {2, c.empty}}), c.answer);
    EXPECT_EQ(port.methods(), c.calls);
    EXPECT_EQ(port.last("flush").numbers, c.flushed);
  }
  // The real client half on the same connection.
  port.fail("flush", 0, "");
  EXPECT_EQ(text_of(zn_trans_flush_client(served.client(), 5, true)), "");
  EXPECT_EQ(port.last("flush").numbers, (std::vector<u64>{5, 1}));
  served.finish();
  const std::vector<int> done(std::size(cases) + 1, ZN_TRANS_DONE);
  EXPECT_EQ(std::vector<int>(served.results().begin(), served.results().end() - 1), done);
  EXPECT_NE(log.text().find("Unknown flush type: 4096."), std::string::npos);
}

TEST_F(Flush, SessionsWithoutMaintenanceAnswerSeven) {
  FakeSession in_memory(&port, true);
  for (zn::session_port* s :
       {static_cast<zn::session_port*>(&in_memory), static_cast<zn::session_port*>(nullptr)}) {
    Served served([&](transact_t* t) { return zn_trans_flush_server(t, log.get(), s); });
    EXPECT_EQ(text_of(zn_trans_flush_client(served.client(), 1, false)),
              "7: Zarnel feature is not supported.");
  }
  EXPECT_EQ(port.methods(), "");
}

}  // namespace zn_trans_flush_test
