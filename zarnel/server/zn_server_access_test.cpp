// Server access over a fake store engine: stores shared by root directory
// with reference counts, the faults of each engine port, segments with
// reference counts and their owner check, and the Open and Close halves
// over loopback.
#include "zarnel/server/zn_server_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_shared_memory.h"
#include "halvex/net/hx_shared_memory_testing.h"
#include "halvex/net/hx_transact.h"
#include "halvex/disk/hx_observe.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

using hx_shared_memory_testing::TestSegment;
using zn_session_testing::CapturedLog;
using zn_session_testing::Halves;
using zn_session_testing::text_of;

// A virtual server naming a store by its ZNRootDir text.
struct Vserver {
  zn_config_vserver* v = zn_config_vserver_create();
  explicit Vserver(const char* root) { v->znrootdir = root; }
  ~Vserver() { zn_config_vserver_destroy(v); }
  Vserver(const Vserver&) = delete;
  Vserver& operator=(const Vserver&) = delete;
};

class ServerAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override { access_ = zn_server_access_create(log_.get()); }
  void TearDown() override {
    zn_server_access_close_all(access_);
    zn_server_access_destroy(access_);
    EXPECT_EQ(engine_.live_pools(), 0);
    EXPECT_EQ(engine_.counts().misuses, 0);
  }

  zn::fake_store_engine engine_;
  zn::scoped_store_engine registered_{&engine_};
  CapturedLog log_;
  zn_server_access* access_ = nullptr;
};

// ------------------------------------------------------------ stores

enum Op { ACQUIRE, OPEN, RELEASE, CLOSE };

struct Step {
  Op op;
  int vserver;  // index into the three virtual servers below
  u32 code;     // expected error code; 0 success
  int opens;    // engine opens so far
  int closes;   // engine closes so far
  u64 refs_a;   // references of the store "/stores/a" afterwards
  bool a_open;  // whether it is open afterwards
};

TEST_F(ServerAccess, StoresAreSharedByRootTextAndCountedByReference) {
  // 0 and 1 name one store by one text; 2 names the same directory with a
  // trailing slash, which is another store: entries match by exact text.
  Vserver a("/stores/a"), a_again("/stores/a"), a_slash("/stores/a/");
  const zn_config_vserver* vs[] = {a.v, a_again.v, a_slash.v};
  const Step steps[] = {
      {ACQUIRE, 0, 0, 1, 0, 1, true},    // opens the store
      {ACQUIRE, 1, 0, 1, 0, 2, true},    // the other connection shares it
      {OPEN, 0, 0, 1, 0, 2, true},       // Open finds it and takes no reference
      {CLOSE, 0, 10019, 1, 0, 2, true},  // refused while referenced
      {RELEASE, 1, 0, 1, 0, 1, true},    //
      {CLOSE, 1, 10019, 1, 0, 1, true},  // still one reference
      {OPEN, 2, 0, 2, 0, 1, true},       // another text, another store
      {CLOSE, 2, 0, 2, 1, 1, true},      // closes only that one
      {RELEASE, 0, 0, 2, 1, 0, true},    //
      {CLOSE, 0, 0, 2, 2, 0, false},     // closes now, saving
      {CLOSE, 0, 0, 2, 2, 0, false},     // not open: nothing done
      {RELEASE, 0, 0, 2, 2, 0, false},   // not open: ignored
      {OPEN, 1, 0, 3, 2, 0, true},       // Open alone opens, no reference
      {CLOSE, 1, 0, 3, 3, 0, false},     // and closes at once
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    zn::pool_port* pool = nullptr;
    u64 es = 0;
    switch (s.op) {
      case ACQUIRE:
        es = zn_server_access_acquire(access_, nullptr, vs[s.vserver], &pool);
        break;
      case OPEN:
        es = zn_server_access_open(access_, nullptr, vs[s.vserver], ZN_RECOVER_FOREGROUND, &pool);
        break;
      case RELEASE:
        zn_server_access_release(access_, vs[s.vserver]);
        break;
      case CLOSE:
        es = zn_server_access_close(access_, nullptr, vs[s.vserver]);
        break;
    }
    EXPECT_EQ(es_code_or_zero(es), s.code);
    if (es) es_free(es);
    if (pool) {
      EXPECT_STREQ(pool->root_directory(), vs[s.vserver]->znrootdir.c_str());
    }
    const zn::fake_engine_counts c = engine_.counts();
    EXPECT_EQ(c.opens, s.opens);
    EXPECT_EQ(c.closes, s.closes);
    EXPECT_EQ(zn_server_access_references(access_, a.v), s.refs_a);
    EXPECT_EQ(zn_server_access_is_open(access_, a.v), s.a_open);
  }
  const zn::fake_engine_counts c = engine_.counts();
  EXPECT_TRUE(c.last_save);
  EXPECT_EQ(c.last_open_argument, ZN_SERVER_ACCESS_OPEN_ARGUMENT);
  EXPECT_EQ(c.last_recovery_mode, ZN_RECOVER_FOREGROUND);
}

TEST_F(ServerAccess, AcquireOpensInBackgroundAndCloseNamesTheStore) {
  Vserver a("/stores/a");
  zn::pool_port* pool = nullptr;
  ASSERT_EQ(zn_server_access_acquire(access_, nullptr, a.v, &pool), 0u);
  EXPECT_EQ(engine_.counts().last_recovery_mode, ZN_RECOVER_BACKGROUND);
  EXPECT_EQ(text_of(zn_server_access_close(access_, nullptr, a.v)),
            "10019: Unable to close Zarnel \"/stores/a\" due to active client connections.");
  zn_server_access_release(access_, a.v);
  EXPECT_EQ(zn_server_access_close(access_, nullptr, a.v), 0u);
  const std::string log = log_.text();
  for (const char* line : {"Opening Zarnel \"/stores/a\" ...", "Opened Zarnel \"/stores/a\".",
                           "Closing Zarnel \"/stores/a\"...", "Closed Zarnel \"/stores/a\"."})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Every port failing in turn: the error comes back, no store stays listed,
// and no pool is left open or undestroyed (TearDown checks both). A detach
// failing after a successful open closes the store before its pool goes.
TEST_F(ServerAccess, AFailingPortLeavesNothingOpen) {
  struct Case {
    const char* name;
    zn::fake_store_engine::failures fail;
    int opens, closes;
  };
  const Case cases[] = {
      {"create", {.create = 10007}, 0, 0},
      {"attach", {.attach = 10007}, 0, 0},
      {"open", {.open = 10007}, 1, 0},
      {"detach after open", {.detach = 10007}, 1, 1},
  };
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  Vserver a("/stores/a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zn::fake_store_engine engine;
    engine.set_failures(c.fail);
    zn_set_store_engine(nullptr);
    zn::scoped_store_engine scoped(&engine);
    zn::pool_port* pool = nullptr;
    const u64 es = zn_server_access_acquire(access_, observe, a.v, &pool);
    EXPECT_EQ(es_code_or_zero(es), 10007u);
    if (es) es_free(es);
    EXPECT_EQ(pool, nullptr);
    EXPECT_FALSE(zn_server_access_is_open(access_, a.v));
    const zn::fake_engine_counts n = engine.counts();
    EXPECT_EQ(n.opens, c.opens);
    EXPECT_EQ(n.closes, c.closes);
    EXPECT_EQ(n.misuses, 0);
    EXPECT_EQ(engine.live_pools(), 0);
    if (c.fail.create == 0) {
      EXPECT_EQ(n.attaches, 1);
      EXPECT_EQ(n.detaches, c.fail.attach ? 0 : 1);
    }
  }
  zn_set_store_engine(&engine_);
  hx_observe_destroy(observe);
}

// A failed close still removes the store: the pool's close ran all its
// steps, and keeping the entry would keep a pool no one can close again.
TEST_F(ServerAccess, AFailedCloseIsReportedAndTheStoreGoes) {
  Vserver a("/stores/a");
  zn::pool_port* pool = nullptr;
  ASSERT_EQ(zn_server_access_open(access_, nullptr, a.v, ZN_RECOVER_BACKGROUND, &pool), 0u);
  engine_.set_failures({.close = 10007});
  EXPECT_EQ(text_of(zn_server_access_close(access_, nullptr, a.v)), "10007: Fake close failure.");
  EXPECT_FALSE(zn_server_access_is_open(access_, a.v));
  EXPECT_EQ(engine_.live_pools(), 0);
}

TEST_F(ServerAccess, CloseAllClosesReferencedStores) {
  Vserver a("/stores/a"), b("/stores/b");
  zn::pool_port* pool = nullptr;
  ASSERT_EQ(zn_server_access_acquire(access_, nullptr, a.v, &pool), 0u);
  ASSERT_EQ(zn_server_access_open(access_, nullptr, b.v, ZN_RECOVER_BACKGROUND, &pool), 0u);
  zn_server_access_close_all(access_);
  EXPECT_EQ(engine_.counts().closes, 2);
  EXPECT_FALSE(zn_server_access_is_open(access_, a.v));
  EXPECT_EQ(engine_.live_pools(), 0);
}

TEST_F(ServerAccess, TheDefaultEngineRefusesEveryOpen) {
  zn_set_store_engine(nullptr);
  Vserver a("/stores/a");
  zn::pool_port* pool = nullptr;
  EXPECT_EQ(text_of(zn_server_access_acquire(access_, nullptr, a.v, &pool)),
            "7: Zarnel feature is not supported.");
  EXPECT_FALSE(zn_server_access_is_open(access_, a.v));
  zn_set_store_engine(&engine_);
}

// ------------------------------------------------------------ segments

class Segments : public ServerAccess, public ::testing::WithParamInterface<u32> {};

TEST_P(Segments, AreSharedByKeyAndDroppedOnlyWithoutReferences) {
  TestSegment seg(GetParam());
  ASSERT_TRUE(seg.made());
  const std::string key = seg.key();
  hx_shared_memory_t* first = nullptr;
  hx_shared_memory_t* second = nullptr;
  ASSERT_EQ(zn_server_access_get_segment(access_, key.c_str(), GetParam(), &first), 0u);
  ASSERT_EQ(zn_server_access_get_segment(access_, key.c_str(), GetParam(), &second), 0u);
  EXPECT_EQ(first, second);  // attached once
  const std::string busy = "10019: The shared memory segment \"" + key + "\" is currently in use.";
  EXPECT_EQ(text_of(zn_server_access_drop_segment(access_, key.c_str())), busy);
  zn_server_access_release_segment(access_, key.c_str());
  EXPECT_EQ(text_of(zn_server_access_drop_segment(access_, key.c_str())), busy);
  zn_server_access_release_segment(access_, key.c_str());
  EXPECT_EQ(zn_server_access_drop_segment(access_, key.c_str()), 0u);
  EXPECT_EQ(text_of(zn_server_access_drop_segment(access_, key.c_str())),
            "50005: The shared memory segment \"" + key + "\" can not be found.");
}

TEST_P(Segments, OwnedByAnotherUserAreRefused) {
  TestSegment seg(GetParam());
  ASSERT_TRUE(seg.made());
  if (!seg.give_away(65534)) GTEST_SKIP() << "cannot hand a segment of this type to another user";
  const std::string key = seg.key();
  hx_shared_memory_t* s = nullptr;
  EXPECT_EQ(text_of(zn_server_access_get_segment(access_, key.c_str(), GetParam(), &s)),
            "7: The shared memory segment \"" + key + "\" is not owned by the server's user.");
  EXPECT_EQ(s, nullptr);
  // Not kept: nothing to drop.
  EXPECT_EQ(text_of(zn_server_access_drop_segment(access_, key.c_str())),
            "50005: The shared memory segment \"" + key + "\" can not be found.");
}

TEST_F(ServerAccess, AMissingSegmentIsTheAttachError) {
  hx_shared_memory_t* s = nullptr;
  const u64 es = zn_server_access_get_segment(access_, "/znsa-none", HX_SHARED_MEMORY_POSIX, &s);
  EXPECT_EQ(es_code_or_zero(es), u32{ZN_ERROR_OUT_OF_SYSTEM_RESOURCES});
  if (es) es_free(es);
  EXPECT_EQ(s, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Types, Segments,
                         ::testing::Values(u32{HX_SHARED_MEMORY_POSIX}, u32{HX_SHARED_MEMORY_XSI}),
                         [](const ::testing::TestParamInfo<u32>& info) {
                           return info.param == HX_SHARED_MEMORY_POSIX ? std::string("Posix")
                                                                       : std::string("Xsi");
                         });

// ------------------------------------------------------------ Open and Close halves

TEST_F(ServerAccess, OpenAndCloseHalvesReachTheStoreOverTheWire) {
  engine_.set_configure([](zn_settings* s) {
    zn_settings_set_integer(s, ZN_SETTING_MeanBlockletLength, 12288);
    zn_settings_set_repository_id(s, 0x1234567);
  });
  Vserver a("/stores/a");
  zn_server_access_session session;
  session.access = access_;
  session.vserver = a.v;
  // Open and Close from a client; a second connection's reference makes the
  // Close fail until it is released.
  zn::pool_port* held = nullptr;
  for (const bool referenced : {true, false}) {
    SCOPED_TRACE(referenced ? "referenced" : "free");
    zn_settings* client = zn_settings_create();
    rope* root = rope_create(nullptr);
    u32 count = 0;
    u64 set = 0;
    Halves halves([&](transact_t* t) {
      session.transaction = t;
      zn_trans_open_server(t, log_.get(), zn_server_access_session_open, &session);
      zn_trans_close_server(t, log_.get(), zn_server_access_session_close, &session);
    });
    EXPECT_EQ(text_of(zn_trans_open_client(halves.client(), ZN_RECOVER_FOREGROUND, client, &count,
                                           &set, root)),
              "");
    EXPECT_EQ(zn_settings_get_integer(client, ZN_SETTING_MeanBlockletLength), 12288);
    EXPECT_EQ(zn_settings_get_repository_id(client), 0x1234567u);
    EXPECT_STREQ(rope_cstr(root), "/stores/a");
    if (referenced) {
      ASSERT_EQ(zn_server_access_acquire(access_, nullptr, a.v, &held), 0u);
    }
    EXPECT_EQ(text_of(zn_trans_close_client(halves.client())),
              referenced ? "10019: Unable to close Zarnel \"/stores/a\" due to active client "
                           "connections."
                         : "");
    halves.join();
    if (referenced) zn_server_access_release(access_, a.v);
    rope_destroy(root);
    zn_settings_destroy(client);
  }
  EXPECT_FALSE(zn_server_access_is_open(access_, a.v));
  EXPECT_EQ(engine_.counts().opens, 1);
}

// The Open reply is written after the access mutex is let go; another
// connection may close the store meanwhile. The reply reads the session's
// copies, which outlive the pool.
TEST_F(ServerAccess, TheOpenReplyOutlivesAStoreClosedMeanwhile) {
  engine_.set_configure(
      [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_MeanBlockletLength, 12288); });
  Vserver a("/stores/a");
  zn_server_access_session session;
  session.access = access_;
  session.vserver = a.v;
  zn_trans_open_store store{nullptr, nullptr};
  ASSERT_EQ(zn_server_access_session_open(&session, ZN_RECOVER_BACKGROUND, &store), 0u);
  ASSERT_EQ(zn_server_access_close(access_, nullptr, a.v), 0u);  // another connection
  EXPECT_EQ(engine_.live_pools(), 0);
  EXPECT_EQ(zn_settings_get_integer(store.settings, ZN_SETTING_MeanBlockletLength), 12288);
  EXPECT_STREQ(store.root_directory, "/stores/a");
}

}  // namespace
