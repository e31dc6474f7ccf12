// Replication, file transfer and server control end to end: vexa-sim's
// block store on pools on disk (and on the in-memory engine where a case
// says so), reached through the handle operations and the transactions'
// client halves on remote sessions, between two virtual servers of one
// simulator and between two simulators.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "halvex/runtime/hx_lib.h"
#include "tests/support/blockstore_sim_fixture.h"
#include "tests/support/replicate_sim_fixture.h"
#include "zarnel/api/mivo2.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace blockstore_replicate_test {

using replicate_sim::Node;
using replicate_sim::Remote;
using replicate_sim::text_of;

// The API's library for a suite. An in-process case of this program may
// have left Halvex started without it, and the API refuses to start over a
// library someone else started: that one is finished first.
class ReplicateSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (hxlib_is_initialised()) {
      ASSERT_TRUE(hxlib_finalise());
    }
    blockstore_sim::Call call;
    ASSERT_EQ(call([](char** m) { return mivo2_initialize("blockstore_replicate_test", m); }), 0u)
        << call.message;
  }
  static void TearDownTestSuite() {
    blockstore_sim::Call call;
    EXPECT_EQ(call([](char** m) { return mivo2_finalize(m); }), 0u) << call.message;
  }
};

class BlockStoreReplicate : public ReplicateSuite {};

// What the replication cases stand on: srv1 and srv2 are separate
// repositories of one simulator, and "ost" is srv1's.
TEST_F(BlockStoreReplicate, VirtualServersOfOneSimulatorHoldSeparateRepositories) {
  Node node;
  ASSERT_NE(node.port(), 0u);
  const std::string data = blockstore_sim::random_bytes(300 << 10, 6700);
  std::string tag;
  {
    Remote srv1(node.port(), "srv1");
    ASSERT_TRUE(srv1.ok());
    tag = srv1.store(data);
    ASSERT_FALSE(tag.empty());
  }
  std::string error;
  Remote ost(node.port(), "ost");
  ASSERT_TRUE(ost.ok());
  EXPECT_EQ(ost.read(tag, &error), data);
  EXPECT_EQ(error, "");
  Remote srv2(node.port(), "srv2");
  ASSERT_TRUE(srv2.ok());
  EXPECT_EQ(srv2.read(tag, &error), "");
  EXPECT_NE(error.find("is not in the zarnel"), std::string::npos) << error;
}

}  // namespace blockstore_replicate_test
}  // namespace
