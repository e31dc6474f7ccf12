// The blocklet server against a scripted target over a connected
// transaction package, with the fake engine's parsed retrieval: requests
// cut into jobs of a quarter of the buffer, replies in request order, a
// failing job reported in the next reply and nothing after it, and a
// blocklet that cannot fit the buffer refused; a job whose retrieval does
// not start gives back its own piece of the buffer.
#include "zarnel/znp4/zn_znp4_blocklet_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/znp4/zn_znp4_frame.h"
#include "zarnel/znp4/zn_znp4_scripted_testing.h"
#include "zarnel/znp4/zn_znp4_target_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_znp4_blocklet_server_test {

namespace w = zn_znp4_scripted;
using zn_session_testing::text_of;
using zn_znp4_target_testing::md5;

class Znp4BlockletServer : public zn_znp4_target_testing::FakeSessionTest {
 protected:
  void SetUp() override {
    FakeSessionTest::SetUp();
    if (HasFatalFailure()) return;
    // A stored BLOB of six blocklets of 4096 bytes.
    zn::parsed_store_port* store = nullptr;
    ASSERT_EQ(session->create_parsed_store(zn::parsed_store_options{}, &store), 0u);
    for (int i = 0; i < 6; i++) {
      std::string data(4096, static_cast<char>('a' + i));
      data[0] = static_cast<char>(i);
      zn_parsed_blocklet b{};
      const std::string hash = md5(data);
      ASSERT_EQ(zn_parsed_blocklet_initialise(&b, reinterpret_cast<const u8*>(data.data()), 4096, 0,
                                              4096, 4096, 0, 0, 0,
                                              reinterpret_cast<const u8*>(hash.data()), 16),
                0u);
      ASSERT_EQ(store->add_blocklet_matched(b, false), 0u);
      w::entry e;
      e.hash = hash;
      e.length = 4096;
      entries.push_back(e);
      datas.push_back(data);
    }
    std::string all;
    for (const std::string& d : datas) all += d;
    tag = zn::fake_store_engine::tag_of(all);
    ASSERT_EQ(store->finish(reinterpret_cast<const u8*>(tag.data())), 0u);
    store->destroy();
  }
  // The server serves one request of `asked` on its own thread; the
  // replies the target read before the server ended the transaction, and
  // the server's result.
  std::vector<w::received_reply> serve(const std::vector<w::entry>& asked, u64* jobs,
                                       std::string* result) {
    std::vector<w::received_reply> replies;
    hx_test::CsPair pair;
    {
      hx_test::TransactionPeer peer(pair.server(), [&](transact_t* t) {
        zn::parsed_retrieval_port* retrieval = nullptr;
        ASSERT_EQ(session->create_parsed_retrieval(reinterpret_cast<const u8*>(tag.data()), ~u64{0},
                                                   false, &retrieval),
                  0u);
        zn_znp4_blocklet_server* s = nullptr;
        ASSERT_EQ(zn_znp4_blocklet_server_create(t, 5, log.get(), 5, ~u64{0}, retrieval, 0, 8192,
                                                 nullptr, &s),
                  0u);
        tr_wait_for_bytes_x(t, 5, 8);
        u64 es = 0;
        while (!es && tr_bytes_available(t, 5) > 0) es = zn_znp4_blocklet_server_poll(s);
        *jobs = zn_znp4_blocklet_server_get_job_count(s);
        while (!es && zn_znp4_blocklet_server_get_job_count(s) > 0) {
          es = zn_znp4_blocklet_server_send_next(s);
        }
        *result = text_of(es);
        zn_znp4_blocklet_server_destroy(s);
        retrieval->destroy();
        tr_send_eot_x(t);
        tr_wait_eot_x(t);
        tr_end_x(t);
      });
      transact_t* t = tr_create(pair.client());
      tr_set_channel_count(t, 32);
      w::blocklet_request_send(t, 5, ZN_ZNP4_BLOCKLET_REQUEST_BIT0, "", asked);
      // Replies until the server ends its half.
      tr_wait_eot_x(t);
      while (tr_bytes_available(t, 5) > 0) replies.push_back(w::read_blocklet_reply(t));
      tr_send_eot_x(t);
      tr_end_x(t);
      tr_destroy(t);
      peer.join();
    }
    return replies;
  }

  zn_session_testing::CapturedLog log;
  std::vector<w::entry> entries;
  std::vector<std::string> datas;
  std::string tag;
};

// Six blocklets of 4096 bytes with a 32 KiB buffer: three jobs of two,
// six replies in request order, each with the request's bit 0 as bit 1.
TEST_F(Znp4BlockletServer, ARequestIsCutIntoJobsAndAnsweredInOrder) {
  u64 jobs = 0;
  std::string result;
  const std::vector<w::received_reply> replies = serve(entries, &jobs, &result);
  EXPECT_EQ(result, "");
  EXPECT_EQ(jobs, 3u);
  ASSERT_EQ(replies.size(), 6u);
  for (size_t i = 0; i < replies.size(); i++) {
    EXPECT_EQ(replies[i].command, 204u);
    EXPECT_EQ(replies[i].flags, 2);
    EXPECT_EQ(replies[i].error, "");
    EXPECT_EQ(replies[i].hash, entries[i].hash);
    EXPECT_TRUE(replies[i].data == datas[i]) << i;
  }
  EXPECT_EQ(parsed.counts().jobs, 3);
}

// One blocklet: one job, one reply.
TEST_F(Znp4BlockletServer, OneBlocklet) {
  u64 jobs = 0;
  std::string result;
  const std::vector<w::received_reply> replies = serve({entries[4]}, &jobs, &result);
  EXPECT_EQ(jobs, 1u);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].data == datas[4]);
}

// The second of three jobs fails: the first job's replies go out, the
// target gets one reply carrying the failure for the second job's first
// blocklet, and the third job sends nothing.
TEST_F(Znp4BlockletServer, TheSecondOfThreeJobsFailing) {
  zn::fake_parsed_script script;
  script.failing_job = 2;
  parsed.set_script(script);
  u64 jobs = 0;
  std::string result;
  zn_znp4_target_testing::LogLines lines(log.get());
  const std::vector<w::received_reply> replies = serve(entries, &jobs, &result);
  // The request, the first job's replies, the second job's failure.
  const std::vector<zn_znp4_target_testing::LogLines::line> expected = {
      {LOG_DEBUG_1, "Blocklet request read [6]"},
      {LOG_DEBUG_2, "Blocklet reply sent [2]"},
      {LOG_DEBUG_2, "Blocklet reply failed [2]"},
  };
  EXPECT_EQ(lines.containing(" ["), expected);
  EXPECT_EQ(jobs, 3u);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0].data == datas[0]);
  EXPECT_TRUE(replies[1].data == datas[1]);
  EXPECT_EQ(replies[2].hash, entries[2].hash);
  EXPECT_EQ(replies[2].error, "6: Fake retrieval job failure.");
  EXPECT_EQ(replies[2].data, "");
  EXPECT_EQ(result, "6: Fake retrieval job failure.");
}

// The third job's retrieval does not start: its piece of the buffer goes
// back, not the first job's, which its running retrieval still fills. The
// started jobs are answered whole, the third's first blocklet carries the
// failure, and nothing follows it.
TEST_F(Znp4BlockletServer, AJobThatDoesNotStartGivesBackItsOwnPiece) {
  zn::fake_parsed_script script;
  script.failing_start = 3;
  parsed.set_script(script);
  u64 jobs = 0;
  std::string result;
  const std::vector<w::received_reply> replies = serve(entries, &jobs, &result);
  EXPECT_EQ(jobs, 0u);  // the failure ended the server's work
  ASSERT_EQ(replies.size(), 5u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_TRUE(replies[i].data == datas[i]) << i;
    EXPECT_EQ(replies[i].error, "") << i;
  }
  EXPECT_EQ(replies[4].hash, entries[4].hash);
  EXPECT_EQ(replies[4].error, "6: Fake retrieval job did not start.");
  EXPECT_EQ(result, "6: Fake retrieval job did not start.");
  EXPECT_EQ(parsed.counts().jobs, 2);
}

// A blocklet longer than the whole buffer can never be read into it: 10031
// at once, never a wait for room.
TEST_F(Znp4BlockletServer, ABlockletLongerThanTheBufferIsRefused) {
  w::entry huge = entries[0];
  huge.length = 40000;
  u64 jobs = 0;
  std::string result;
  const std::vector<w::received_reply> replies = serve({huge}, &jobs, &result);
  EXPECT_EQ(jobs, 0u);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(result.substr(0, 6), "10031:") << result;
  EXPECT_EQ(parsed.counts().jobs, 0);
}

}  // namespace zn_znp4_blocklet_server_test
}  // namespace
