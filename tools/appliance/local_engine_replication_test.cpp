// A ZNP4 replication target over the local engine: the target's link
// takes the pool's operation logging from the local pool object, so a
// BLOB replicated in gets its "Replicated ..." line exactly when the pool
// logs operations; a new BLOB goes through the local session's match and
// parsed store and reads back whole, a held one gains its references.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/local/zn_local_engine.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/znp4/zn_znp4_scripted_testing.h"
#include "zarnel/znp4/zn_znp4_server_link.h"
#include "zarnel/znp4/zn_znp4_target.h"
#include "zarnel/znp4/zn_znp4_target_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace local_engine_replication_test {

namespace w = zn_znp4_scripted;
using zn_pool_testing::code_of;
using zn_znp4_target_testing::LogLines;
using zn_znp4_target_testing::md5;

// A plain data blocklet and its menu entry.
struct blk {
  std::string data;
  w::entry e;
};
blk data_blocklet(char c, size_t n) {
  blk b;
  b.data.assign(n, c);
  for (size_t i = 0; i < n; i += 5) b.data[i] = static_cast<char>(c + i / 5);
  b.e.hash = md5(b.data);
  b.e.length = static_cast<u32>(n);
  b.e.second = b.e.length;
  return b;
}

// The local engine's pool, open, with one session the target serves.
class LocalReplication : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    root_ = scratch_.pool_root("target");
    zn_settings* s = zn_pool_testing::small_settings();
    zn::local_engine_options options;
    options.operation_logging = GetParam();
    engine_ = std::make_unique<zn::local_store_engine>(s, options);
    zn_settings_destroy(s);
    bool created = false;
    ASSERT_EQ(code_of(engine_->create_on_disk_if_absent(root_.c_str(), log_.get(), &created)), 0u);
    ASSERT_EQ(code_of(engine_->create_pool(root_.c_str(), log_.get(), &pool_)), 0u);
    ASSERT_EQ(code_of(pool_->open(0, 0, log_.get())), 0u);
    ASSERT_EQ(code_of(pool_->begin_session(target_log_.get(), &session_)), 0u);
    link_.session = session_;
    link_.settings = pool_->settings();
    link_.timeout_ms = 30000;
    link_.operation_logging = pool_->operation_logging();
  }
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(code_of(session_->end()), 0u);
    }
    if (pool_ != nullptr) {
      EXPECT_EQ(code_of(pool_->close(true, log_.get())), 0u);
      pool_->destroy();
    }
  }

  // Runs ZNP4Server (and Ping) transactions on the server end while
  // `client` runs on the other.
  void run(const std::function<void(transact_t*)>& client) {
    zn_znp4_target_testing::serve_znp4(link_, target_log_.get(), client);
  }

  // 402 at version 5 and the name; the greeting and 401 read.
  static void open(transact_t* t) {
    w::client_version(t, 0, 5);
    tr_write_string_eoc_x(t, 0, "ZNP4Server");
    EXPECT_EQ(w::greeting(t), "ZNP4Server_V5");
    w::server_configuration(t);
  }

  // The tag in the upper-case hex the lines name it by.
  static std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  // The library started as a program does: its filters registered.
  vexa_test::Library library_{"local_engine_replication_test"};
  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;         // the pool's; outlives it
  zn_pool_testing::Log target_log_;  // the session's and the target's
  std::string root_;
  std::unique_ptr<zn::local_store_engine> engine_;
  zn::pool_port* pool_ = nullptr;
  zn::session_port* session_ = nullptr;
  zn_znp4_server_link link_;
};

TEST_P(LocalReplication, ReplicatedLinesFollowThePoolsOperationLogging) {
  const bool logging = GetParam();
  EXPECT_EQ(link_.operation_logging, logging);
  // A BLOB new to the pool: both blocklets cross, the BLOB reads back.
  const blk x = data_blocklet('x', 1500), y = data_blocklet('y', 900);
  LogLines lines(target_log_.get());
  w::menu_reply reply;
  run([&](transact_t* t) {
    open(t);
    w::menu(t, 5, w::STORE | w::OPEN | w::FINISH, 0, 2400, "", {x.e, y.e});
    while (w::await_reply(t) == 5) {
      const w::blocklet_request r = w::read_blocklet_request(t);
      for (const std::string& h : r.hashes) {
        for (const blk* b : {&x, &y})
          if (b->e.hash == h) w::blocklet_reply(t, 5, 0, b->e, b->data);
      }
    }
    reply = w::read_menu_reply(t);
    w::finish(t);
  });
  ASSERT_EQ(reply.error, "");
  ASSERT_FALSE(reply.tag.empty());
  // A BLOB the pool holds: a tag request adds its references.
  run([&](transact_t* t) {
    open(t);
    w::tag_request(t, 0, reply.tag, 2400, 2);
    w::read_tag_reply(t);
    w::finish(t);
  });
  const std::vector<LogLines::line> found = lines.containing("Replicated ");
  if (!logging) {
    EXPECT_TRUE(found.empty());
  } else {
    ASSERT_EQ(found.size(), 2u) << target_log_.text();
    EXPECT_EQ(
        found[0].second.rfind("Replicated new BLOB " + hex(reply.tag) + " from 127.0.0.1:", 0), 0u)
        << found[0].second;
    EXPECT_EQ(
        found[1].second.rfind("Replicated matching BLOB " + hex(reply.tag) + " from 127.0.0.1:", 0),
        0u)
        << found[1].second;
  }
  // What was replicated in is in the pool.
  ASSERT_EQ(code_of(session_->end()), 0u);
  ASSERT_EQ(code_of(pool_->begin_session(log_.get(), &session_)), 0u);
  const zn_pool_testing::Bytes tag(reply.tag.begin(), reply.tag.end());
  zn::blob_properties p;
  ASSERT_EQ(code_of(session_->find_blob(tag.data(), &p)), 0u);
  EXPECT_EQ(p.length, 2400u);
  zn::retrieve_stream_port* r = nullptr;
  ASSERT_EQ(code_of(session_->create_retrieve_stream(tag.data(), 0, nullptr, &r)), 0u);
  std::string back(3000, '\0');
  u64 got = 0;
  EXPECT_EQ(code_of(r->read(back.data(), back.size(), &got)), 0u);
  back.resize(got);
  r->destroy();
  EXPECT_EQ(back, x.data + y.data);
}

INSTANTIATE_TEST_SUITE_P(Logging, LocalReplication, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "on" : "off");
                         });

}  // namespace local_engine_replication_test
}  // namespace
