// DeleteBLOB over a connected transaction package: the server half against
// a scripted client (amounts, flags, the port's answers, the operation
// statistics), the broken requests that close the connection without an
// answer (a count or a tag of the wrong width) while the port sees
// nothing, the 7 answer of sessions without maintenance, and the client
// half through a connected client with and without the statistics
// feature.
#include "zarnel/admin/zn_trans_delete_blob.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_delete_blob_server.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_trans_delete_blob_test {

using namespace zn_admin_testing;

const std::string kTag(20, '\x5a');

class DeleteBlob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  Served::Half half(zn::session_port* s) {
    return [this, s](transact_t* t) { return zn_trans_delete_blob_server(t, log.get(), s); };
  }
  CapturedLog log;
  FakeMaintenance port;
  FakeSession session{&port};
};

TEST_F(DeleteBlob, ServerDeletesWithTheRequestsFlags) {
  struct Case {
    const char* name;
    std::string amount, no_compaction, wait;  // channels 2, 3, 4
    bool valid;                               // the port measured the operation
    u32 failure;                              // the port's scripted code
    std::string answer;
    std::vector<u64> request;  // amount, no compaction, wait
    u64 statistics_bytes;      // on channel 2 of the answer
  } cases[] = {
      {"two references", be(2, 4), "No", "No", true, 0, "ok", {2, 0, 0}, 25},
      {"count 0 takes them all", be(0, 4), "No", "No", true, 0, "ok", {0, 0, 0}, 25},
      {"no compaction, waiting", be(1, 4), "Yes", "Yes", true, 0, "ok", {1, 1, 1}, 25},
      {"anything but No waits", be(1, 4), "yes", "", false, 0, "ok", {1, 0, 1}, 0},
      {"not in the store", be(1, 4), "No", "No", true, 5, "5: BLOB not found.", {1, 0, 0}, 0},
  };
  Served served(half(&session));
  transact_t* t = served.client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.clear();
    port.statistics_valid = c.valid;
    port.fail("delete_blob", c.failure, "BLOB not found.");
    write_request(t,
                  {{0, "DeleteBLOB"}, {1, kTag}, {2, c.amount}, {3, c.no_compaction}, {4, c.wait}});
    tr_wait_eot_x(t);
    const std::string answer = text_of(zn_trans_receive_error(t, 0, 1));
    EXPECT_EQ(answer.empty() ? "ok" : answer, c.answer);
    EXPECT_EQ(tr_bytes_available(t, 2), c.statistics_bytes);
    tr_end_x(t);
    EXPECT_EQ(port.methods(), "set_observe delete_blob");
    EXPECT_EQ(port.last("delete_blob").numbers, c.request);
    EXPECT_EQ(port.last("delete_blob").bytes, kTag);
  }
}

// A count or a tag of the wrong width: the transaction ends without an
// answer and the connection closes; the store sees nothing.
TEST_F(DeleteBlob, BrokenRequestsCloseWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::string amount, tag;
    const char* line;
  } cases[] = {
      {"a 3-byte count", be(1, 3), kTag, "Error retrieving reference count."},
      {"an 8-byte count", be(1, 8), kTag, "Error retrieving reference count."},
      {"no count", "", kTag, "Error retrieving reference count."},
      {"a tag one byte short", be(1, 4), kTag.substr(1), "The server received a malformed tag."},
      {"a tag one byte long", be(1, 4), kTag + "x", "The server received a malformed tag."},
      {"a 300-byte tag", be(1, 4), std::string(300, 't'), "The server received a malformed tag."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served(half(&session));
    transact_t* t = served.client();
    write_request(t, {{0, "DeleteBLOB"}, {1, c.tag}, {2, c.amount}, {3, "No"}, {4, "No"}});
    tr_wait_eot_x(t);
    EXPECT_EQ(tr_bytes_available(t, 0), 0u);
    tr_end_x(t);
    served.join();
    EXPECT_EQ(served.results(), std::vector<int>{ZN_TRANS_CLOSE});
    EXPECT_NE(log.text().find(c.line), std::string::npos);
  }
  EXPECT_EQ(port.methods(), "");
}

TEST_F(DeleteBlob, SessionsWithoutMaintenanceAnswerSeven) {
  FakeSession in_memory(&port, true);
  for (zn::session_port* s :
       {static_cast<zn::session_port*>(&in_memory), static_cast<zn::session_port*>(nullptr)}) {
    Served served(half(s));
    transact_t* t = served.client();
    write_request(t, {{0, "DeleteBLOB"}, {1, kTag}, {2, be(1, 4)}, {3, "No"}, {4, "No"}});
    tr_wait_eot_x(t);
    EXPECT_EQ(text_of(zn_trans_receive_error(t, 0, 1)), "7: Zarnel feature is not supported.");
    tr_end_x(t);
  }
  EXPECT_EQ(port.methods(), "");
}

// The client half sends the tag's amount (0 for all) and flags, and reads
// the statistics only from a server that announces them.
TEST_F(DeleteBlob, ClientReadsStatisticsOnlyWithTheFeature) {
  const char* statistics_feature =
      zn_server_features_name(ZN_SERVER_FEATURES_DELETE_OPERATION_STATISTICS);
  struct Case {
    const char* features;
    bool all;
    std::vector<u64> request;
    bool valid;
  } cases[] = {
      {statistics_feature, false, {3, 1, 0}, true},
      {statistics_feature, true, {0, 1, 0}, true},
      {"", false, {3, 1, 0}, false},
  };
  zn_blob_tag* tag = zn_blob_tag_create(reinterpret_cast<const u8*>(kTag.data()), kTag.size());
  for (const Case& c : cases) {
    port.clear();
    ServedClient served(half(&session), c.features);
    zn::delete_options options;
    options.amount = 3;
    options.no_compaction = true;
    zn_operation_statistics statistics;
    EXPECT_EQ(
        text_of(zn_trans_delete_blob_client(served.client(), c.all, tag, options, &statistics)),
        "");
    EXPECT_EQ(port.last("delete_blob").numbers, c.request);
    EXPECT_EQ(statistics.valid, c.valid);
    EXPECT_EQ(statistics.input, c.valid ? port.statistics_input : 0);
  }
  zn_blob_tag_destroy(tag);
}

}  // namespace zn_trans_delete_blob_test
