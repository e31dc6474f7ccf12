// Defragmentation and deletion on session handles: a remote handle runs
// the client halves against the server halves (scripted into an
// in-process session server, over the recording fake port), with the
// amount, "all" and the flags arriving as given and a tag of the wrong
// width refused before anything is sent; a local handle over an engine
// without maintenance answers 7.
#include "zarnel/admin/zn_handle_maint.h"

#include <gtest/gtest.h>

#include <string>

#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_defrag_server.h"
#include "zarnel/admin/zn_trans_delete_blob_server.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/session/zn_trans_open.h"

namespace zn_handle_maint_test {

using namespace zn_admin_testing;
using zn_session_testing::SessionServer;

class HandleMaint : public zn_session_testing::ConnectInfoSuite {
 protected:
  CapturedLog log;
  FakeMaintenance port;
  // Declared after `port`, whose address it takes.
  FakeSession session{&port};
};

TEST_F(HandleMaint, RemoteRunsTheTransactions) {
  SessionServer server;
  // Both server halves work on the fixture's fake session, so what the client sends can be read
  // back from `port`. They are scripted before serve() starts answering.
  server.script("defrag",
                [&](transact_t* t) { return zn_trans_defrag_server(t, log.get(), &session); });
  server.script("DeleteBLOB",
                [&](transact_t* t) { return zn_trans_delete_blob_server(t, log.get(), &session); });
  server.serve();
  zn_connect_info_set_remote(info_, "127.0.0.1", server.port(), "vs1", credential_);
  zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
  ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  // The fake port takes the width the session reports, so the tags built from it below pass the
  // client's width check.
  port.tag_width = zn_session_handle_get_tag_length(s);

  EXPECT_EQ(text_of(zn_handle_defrag_sub_tree(s, log.get(), 12)), "");
  EXPECT_EQ(port.last("defrag_sub_tree").numbers, std::vector<u64>{12});
  // The refusal comes from this scripted failure, not from the number 99999; the test shows that
  // code and text survive the trip back to the client.
  port.fail("defrag_sub_tree", 8, "Invalid sub-tree.");
  EXPECT_EQ(text_of(zn_handle_defrag_sub_tree(s, log.get(), 99999)), "8: Invalid sub-tree.");

  const std::string bytes(port.tag_width, '\x11');
  zn_blob_tag* tag = zn_blob_tag_create(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
  zn::delete_options options;
  options.amount = 2;
  options.wait = true;
  zn_operation_statistics statistics;
  EXPECT_EQ(text_of(zn_handle_delete_blob(s, log.get(), tag, options, &statistics)), "");
  // The amount 2 comes first and the wait flag last as 1; the 0 between them is a flag left at its
  // default.
  EXPECT_EQ(port.last("delete_blob").numbers, (std::vector<u64>{2, 0, 1}));
  EXPECT_EQ(port.last("delete_blob").bytes, bytes);
  EXPECT_EQ(text_of(zn_handle_delete_blob_all(s, log.get(), tag, options, nullptr)), "");
  // The same options still carry amount 2, yet 0 arrives and wait stays 1. The NULL statistics
  // argument takes the helper's scratch path.
  EXPECT_EQ(port.last("delete_blob").numbers, (std::vector<u64>{0, 0, 1}));
  zn_blob_tag_destroy(tag);

  // A tag of another width never leaves the client.
  port.clear();
  // Made from the first three of the same bytes, so only the width is wrong.
  zn_blob_tag* short_tag = zn_blob_tag_create(reinterpret_cast<const u8*>(bytes.data()), 3);
  const std::string refused =
      text_of(zn_handle_delete_blob(s, log.get(), short_tag, options, nullptr));
  // rfind from position 0 can match only at the start, which makes this a prefix test; the widths
  // that end the message are left out.
  EXPECT_EQ(refused.rfind("8: The tag argument is not the correct length.", 0), 0u) << refused;
  // The record was cleared just before, so an empty list means no call reached the port.
  EXPECT_EQ(port.methods(), "");
  zn_blob_tag_destroy(short_tag);

  // The session goes before the connection it was made on, and the server is joined after the
  // client has ended.
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  zn_handle_destroy(h);
  server.join();
}

TEST_F(HandleMaint, LocalWithoutMaintenanceAnswersSeven) {
  zn::fake_store_engine engine;
  // Registered before the connect and declared after `engine`, so the registration is destroyed
  // first and does not outlast the engine.
  zn::scoped_store_engine registered(&engine);
  zn_connect_info_set_local(info_, "/stores/local/");
  zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
  ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
  // The local handle is opened between connect and session creation, a step the remote test does
  // not have.
  ASSERT_EQ(text_of(zn_handle_open(h, ZN_RECOVER_FOREGROUND, 0, nullptr)), "");
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  // The full width matters: a shorter tag would be answered with 8 by the width check, before the
  // port is opened and 7 can arise.
  const std::string bytes(zn::fake_store_engine::tag_width(), '\x22');
  zn_blob_tag* tag = zn_blob_tag_create(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
  const std::string seven = "7: Zarnel feature is not supported.";
  // All three calls stop at opening the port, so neither the sub-tree number nor the delete
  // options affect the answer.
  EXPECT_EQ(text_of(zn_handle_defrag_sub_tree(s, log.get(), 1)), seven);
  EXPECT_EQ(text_of(zn_handle_delete_blob(s, log.get(), tag, zn::delete_options{}, nullptr)),
            seven);
  EXPECT_EQ(text_of(zn_handle_delete_blob_all(s, log.get(), tag, zn::delete_options{}, nullptr)),
            seven);
  zn_blob_tag_destroy(tag);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_close(h, true, true, nullptr)), "");
  zn_handle_destroy(h);
}

}  // namespace zn_handle_maint_test
