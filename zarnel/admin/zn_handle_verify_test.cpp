// The verify operations of a session handle: remote ones against the
// in-process session server whose Verify, Verify2, VerifyBLOB and
// VerifyCluster are the real server halves over the recording fake port
// (the fallback from Verify2 to Verify with its two Information lines on a
// server without the feature), and local ones over the fake store engine,
// whose sessions have no maintenance (7).
#include "zarnel/admin/zn_handle_verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_verify_server.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/engine/zn_verify_actions.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans_open.h"

namespace zn_handle_verify_test {

using zn_admin_testing::CapturedLog;
using zn_admin_testing::FakeMaintenance;
using zn_admin_testing::FakeSession;
using zn_admin_testing::text_of;
using zn_session_testing::kSetUp;
using zn_session_testing::SessionServer;

constexpr char kSkipNotice[] =
    "The verify skip compact flag is not supported by this server. Ignoring.";
constexpr char kListNotice[] =
    "The blocklet references verify with specific clusters is not supported by this server. "
    "Ignoring.";

// A port call's numbers, and its list in brackets when it had one.
std::string call_text(const zn_admin_testing::Call& call) {
  std::string s;
  for (u64 n : call.numbers) s += (s.empty() ? "" : " ") + std::to_string(n);
  return call.bytes.empty() ? s : s + " [" + call.bytes + "]";
}

class HandleVerify : public zn_session_testing::ConnectInfoSuite {
 protected:
  void TearDown() override {
    zn_server_features_withhold(0);
    ConnectInfoSuite::TearDown();
  }

  // The session server with the four verify halves over `session`.
  static void script(SessionServer& server, zn::session_port* session, log_object* log) {
    const auto half = [=](int (*fn)(transact_t*, log_object*, zn::session_port*)) {
      return [=](transact_t* t) { return fn(t, log, session); };
    };
    server.script("Verify", half(zn_trans_verify_server));
    server.script("Verify2", half(zn_trans_verify2_server));
    server.script("VerifyBLOB", half(zn_trans_verify_blob_server));
    server.script("VerifyCluster", half(zn_trans_verify_cluster_server));
  }

  zn_handle* connect_remote(SessionServer& server) {
    zn_connect_info_set_remote(info_, "127.0.0.1", server.port(), "vs1", credential_);
    zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    EXPECT_EQ(text_of(zn_handle_connect(h, info_)), "");
    return h;
  }
};

// Verify2 where the server offers it; Verify with the mask alone, after the
// skip-compact line (even with the flag clear) and, with a list, the list
// line, where it does not.
TEST_F(HandleVerify, RepositoryFallsBackToVerify) {
  struct Case {
    const char* name;
    bool offered;
    bool skip_compact;
    bool listed;
    std::string word;
    std::string call;  // the port's verify: actions, skip-compact, count [list]
    bool skip_notice;
    bool list_notice;
  } cases[] = {
      {"Verify2 offered", true, true, true, "Verify2", "32 1 2 [5,6]", false, false},
      {"not offered, flag clear", false, false, false, "Verify", "32 0 0", true, false},
      {"not offered, flag and list", false, true, true, "Verify", "32 0 0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zn_server_features_withhold(c.offered ? 0 : 1u << ZN_SERVER_FEATURES_VERIFY2);
    FakeMaintenance port;
    port.verify_status = ZN_VERIFY_STATUS_CORRUPT;
    FakeSession engine_session(&port);
    CapturedLog server_log;
    SessionServer server;
    script(server, &engine_session, server_log.get());
    server.serve();
    zn_handle* h = connect_remote(server);
    zn_session_handle* s = nullptr;
    ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
    array_t* list = array_create(sizeof(u32));
    for (u32 n : {5u, 6u}) array_append(list, &n);
    CapturedLog log;
    u32 status = 9;
    EXPECT_EQ(
        text_of(zn_handle_verify_repository(s, log.get(), ZN_VERIFY_BLOCKLET_REFERENCES,
                                            c.skip_compact, c.listed ? list : nullptr, &status)),
        "");
    array_destroy(list);
    EXPECT_EQ(status, ZN_VERIFY_STATUS_CORRUPT);
    EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
    EXPECT_EQ(text_of(zn_handle_end(h)), "");
    zn_handle_destroy(h);
    server.join();
    EXPECT_EQ(server.words(), std::string(kSetUp) + "|" + c.word + "|End");
    ASSERT_EQ(port.count("verify_repository"), 1);
    EXPECT_EQ(call_text(port.last("verify_repository")), c.call);
    const std::string text = log.text();
    EXPECT_EQ(text.find(kSkipNotice) != std::string::npos, c.skip_notice) << text;
    EXPECT_EQ(text.find(kListNotice) != std::string::npos, c.list_notice) << text;
  }
}

// One BLOB and one cluster on a remote session: the server's answers come
// back; a cluster not waited for is Requested.
TEST_F(HandleVerify, BlobAndClusterRemote) {
  FakeMaintenance port;
  port.verify_status = ZN_VERIFY_STATUS_REQUESTED;
  FakeSession engine_session(&port);
  CapturedLog server_log;
  SessionServer server;
  script(server, &engine_session, server_log.get());
  server.serve();
  zn_handle* h = connect_remote(server);
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  const std::string tag(port.tag_width, 'q');
  const u8* bytes = reinterpret_cast<const u8*>(tag.data());
  u32 valid = 9;
  EXPECT_EQ(text_of(zn_handle_verify_blob(s, nullptr, bytes, tag.size(), &valid)), "");
  EXPECT_EQ(valid, 1u);
  EXPECT_EQ(text_of(zn_handle_verify_blob(s, nullptr, bytes, tag.size() - 1, &valid)),
            "10018: Internal reference #F3F4F5D2. | The specified tag was an incorrect length. "
            "Expected 20 characters.");
  EXPECT_EQ(valid, 0u);
  u32 status = 9;
  EXPECT_EQ(
      text_of(zn_handle_verify_cluster(s, nullptr, ZN_VERIFY_CLUSTER_FAST, 3, false, &status)), "");
  EXPECT_EQ(status, ZN_VERIFY_STATUS_REQUESTED);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  zn_handle_destroy(h);
  server.join();
  EXPECT_EQ(call_text(port.last("verify_cluster")), "8192 3 0");
}

// A local session whose engine has no maintenance: 7 from each operation,
// with the outputs at their failure values.
TEST_F(HandleVerify, LocalWithoutMaintenance) {
  zn::fake_store_engine engine;
  zn::scoped_store_engine registered(&engine);
  zn_connect_info_set_local(info_, "/stores/local/");
  zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
  ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
  ASSERT_EQ(text_of(zn_handle_open(h, ZN_RECOVER_FOREGROUND, 0, nullptr)), "");
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  const std::string kSeven = "7: Zarnel feature is not supported.";
  u32 status = 9;
  EXPECT_EQ(text_of(zn_handle_verify_repository(s, nullptr, 127, false, nullptr, &status)), kSeven);
  EXPECT_EQ(status, ZN_VERIFY_STATUS_ERROR);
  const std::string tag(zn::fake_store_engine::tag_width(), 't');
  u32 valid = 9;
  EXPECT_EQ(text_of(zn_handle_verify_blob(s, nullptr, reinterpret_cast<const u8*>(tag.data()),
                                          tag.size(), &valid)),
            kSeven);
  EXPECT_EQ(valid, 0u);
  status = 9;
  EXPECT_EQ(text_of(zn_handle_verify_cluster(s, nullptr, ZN_VERIFY_CLUSTER, 1, true, &status)),
            kSeven);
  EXPECT_EQ(status, ZN_VERIFY_STATUS_ERROR);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_close(h, true, true, nullptr)), "");
  zn_handle_destroy(h);
}

}  // namespace zn_handle_verify_test
