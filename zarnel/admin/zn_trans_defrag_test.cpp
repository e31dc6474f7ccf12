// defrag over a connected transaction package: the server half against a
// scripted client (numbers, a broken request that closes the connection,
// the port's failure, sessions without maintenance answering 7 in the
// error record on channel 0), the client half against the server half,
// and the remote handle operation through a connected client.
#include "zarnel/admin/zn_trans_defrag.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_defrag_server.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_trans_defrag_test {

using namespace zn_admin_testing;

class Defrag : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  CapturedLog log;
  FakeMaintenance port;
  FakeSession session{&port};
};

TEST_F(Defrag, ServerAnswersInTheRecordOnChannelZero) {
  struct Case {
    const char* name;
    u32 sub_tree;
    u32 failure;  // the port's scripted code
    std::string answer;
  } cases[] = {
      {"first sub-tree", 0, 0, ""},
      {"a high one", 0xFFFFFFFF, 0, ""},
      {"the store refuses", 70000, 8, "8: Invalid sub-tree."},
  };
  Served served([&](transact_t* t) { return zn_trans_defrag_server(t, log.get(), &session); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.clear();
    port.fail("defrag_sub_tree", c.failure, "Invalid sub-tree.");
    EXPECT_EQ(text_of(zn_trans_defrag_client(served.client(), c.sub_tree)), c.answer);
    EXPECT_EQ(port.methods(), "set_observe defrag_sub_tree");
    EXPECT_EQ(port.last("defrag_sub_tree").numbers, std::vector<u64>{c.sub_tree});
  }
  served.finish();
  EXPECT_EQ(served.results()[0], ZN_TRANS_DONE);
}

// A number of the wrong width: the connection closes without a record;
// the port sees nothing.
TEST_F(Defrag, MalformedNumberClosesTheConnection) {
  for (const std::string& number : {be(1, 3), be(1, 5), std::string()}) {
    Served served([&](transact_t* t) { return zn_trans_defrag_server(t, log.get(), &session); });
    transact_t* t = served.client();
    write_request(t, {{0, "defrag"}, {1, number}});
    tr_wait_eot_x(t);
    EXPECT_EQ(tr_bytes_available(t, 0), 0u);
    tr_end_x(t);
    served.join();
    EXPECT_EQ(served.results(), std::vector<int>{ZN_TRANS_CLOSE});
  }
  EXPECT_EQ(port.methods(), "");
  EXPECT_NE(log.text().find("The server received a malformed sub-tree number."), std::string::npos);
}

TEST_F(Defrag, SessionsWithoutMaintenanceAnswerSeven) {
  FakeSession in_memory(&port, true);
  for (zn::session_port* s :
       {static_cast<zn::session_port*>(&in_memory), static_cast<zn::session_port*>(nullptr)}) {
    Served served([&](transact_t* t) { return zn_trans_defrag_server(t, log.get(), s); });
    EXPECT_EQ(text_of(zn_trans_defrag_client(served.client(), 1)),
              "7: Zarnel feature is not supported.");
  }
  EXPECT_EQ(port.methods(), "");
}

// A server that ends without a record is a lost connection to the client.
TEST_F(Defrag, ClientReadsAMissingRecordAsNetworkLoss) {
  Served served([](transact_t* t) {
    tr_wait_eot_x(t);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
  const std::string answer = text_of(zn_trans_defrag_client(served.client(), 2));
  EXPECT_EQ(answer.rfind("10021:", 0), 0u) << answer;
  EXPECT_NE(answer.find("Network connection lost."), std::string::npos) << answer;
}

}  // namespace zn_trans_defrag_test
