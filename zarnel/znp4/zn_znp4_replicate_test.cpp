// Replication between two fake stores over a loopback connection: push
// (the local store the source, the remote server's ZNP4Server target),
// pull (the remote server's ZNP4Source handler the source, the local
// store the target), and scripted peers where the wire itself is the
// point: menus in flight, a target that goes away, hostile pull requests.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_test_loopback.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/znp4/zn_znp4_msg.h"
#include "zarnel/znp4/zn_znp4_replicate.h"
#include "zarnel/znp4/zn_znp4_target.h"
#include "zarnel/znp4/zn_znp4_target_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_znp4_replicate_test {

using zn_session_testing::CapturedLog;
using zn_session_testing::text_of;
using zn_znp4_target_testing::LogLines;
using zn_znp4_target_testing::md5;

constexpr u64 kBlocklet = zn_znp4_target_testing::BlockletStore::kBlocklet;

std::string random_data(u64 n, u32 seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A fixed-size blocklet store with its menu count and BLOB tag mode.
struct Store : zn_znp4_target_testing::BlockletStore {
  explicit Store(i64 menu_count = 4, i64 tag_mode = 0)
      : BlockletStore([=](zn_settings* s) {
          zn_settings_set_integer(s, ZN_SETTING_ZNP4MenuCount_, menu_count);
          zn_settings_set_integer(s, ZN_SETTING_BLOBTag, tag_mode);
        }) {}
};

// A remote server on loopback running `body` on its end, reached through a
// connected client whose settings are `settings`' copy.
class Remote {
 public:
  Remote(const zn_settings* settings, std::function<void(transact_t*)> body) {
    peer_.serve([body](cs_t* cs) {
      transact_t* t = tr_create(cs);
      tr_set_channel_count(t, 32);
      body(t);
      tr_destroy(t);
    });
    cs_t* cs = nullptr;
    if (u64 es = cs_connect("127.0.0.1", peer_.port(), 30000, nullptr, nullptr, &cs)) {
      ADD_FAILURE() << text_of(es);
      return;
    }
    zn_settings* copy = zn_settings_create();
    zn_settings_copy(settings, copy);
    transact_t* t = tr_create(cs);
    tr_set_channel_count(t, 32);
    client_ = zn_client_create_connected(cs, t, rope_create("test V1"),
                                         zn_server_features_create(nullptr, 0, ""),
                                         rope_create("/"), 0, copy);
  }
  ~Remote() { finish(); }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  zn_client* client() const { return client_; }
  transact_t* t() const { return zn_client_get_transaction_package(client_); }
  void finish() {
    if (client_) {
      if (u64 es = zn_client_close_connection(client_)) es_free(es);
      zn_client_destroy(client_);
      client_ = nullptr;
    }
    peer_.join();
  }

 private:
  hx_test::LoopbackServer peer_;
  zn_client* client_ = nullptr;
};

// The server's loop over `store`: ZNP4Server, ZNP4Source and Ping, each
// result kept, until a half closes or the client goes.
std::function<void(transact_t*)> serving(Store* store, log_object* log, std::vector<int>* results) {
  return [store, log, results](transact_t* t) {
    const zn_znp4_server_link link = store->link();
    hx_ex_try([&] {
      for (;;) {
        tr_wait_eoc_x(t, 0);
        char word[ZN_TRANS_WORD_SIZE];
        zn_trans_read_word_x(t, 0, word);
        const std::string w = word;
        const int r = w == "ZNP4Server"   ? zn_znp4_server_store(link, t, log)
                      : w == "ZNP4Source" ? zn_znp4_server_replicate(store->pool, link, t, log)
                                          : zn_trans_ping_server(t, log);
        results->push_back(r);
        if (r == ZN_TRANS_CLOSE) return;
      }
    });
  };
}

std::string ping(transact_t* t) {
  return text_of(zn_trans_client_frame(t, [&](u64*) {
    tr_write_string_eoc_x(t, 0, "Ping");
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
  }));
}

// What one replication left in its request.
struct Outcome {
  u32 state = 0;
  std::string error;
  u32 code = 0;
  std::string result_tag;
};

Outcome replicate(bool push, zn::pool_port* pool, zn::session_port* session, zn_client* client,
                  const std::string& tag, log_object* log, hx_observe_t* observe = nullptr) {
  zn_session_handle* handle = nullptr;
  EXPECT_EQ(zn_session_handle_create_borrowed(pool, session, log, &handle), 0u);
  zn_replicate_request* r =
      zn_replicate_request_create(reinterpret_cast<const u8*>(tag.data()),
                                  static_cast<u32>(tag.size()), ~u64{0}, false, 1, true);
  if (push) {
    zn_znp4_client_replicate_push(handle, client, r, 0, log, observe);
  } else {
    zn_znp4_client_replicate_open(handle, client, r, 0, log, observe);
  }
  Outcome o;
  o.state = zn_replicate_request_get_state(r);
  const u64 es = zn_replicate_request_get_error(r);
  o.code = es ? es_code(es) : 0;
  o.error = text_of(es);
  o.result_tag = zn_replicate_request_get_result_tag(r);
  zn_replicate_request_destroy(r);
  EXPECT_EQ(zn_session_handle_destroy(handle, log), 0u);
  return o;
}

class Znp4Replicate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << server_log.text() << client_log.text();
  }
  CapturedLog server_log;
  CapturedLog client_log;
  std::vector<int> results;  // the server's, read after finish()
};

// A push stores the BLOB byte for byte at the target and settles its tag;
// pushed again it settles by tag alone: no menu, state 2. With operation
// logging on the target server logs the BLOB "from" its source.
TEST_F(Znp4Replicate, PushIsByteExactAndAgainSettlesByTag) {
  Store source, target;
  source.engine.set_operation_logging(true);
  target.engine.set_operation_logging(true);
  LogLines source_lines(client_log.get());
  LogLines target_lines(server_log.get());
  const std::string data = random_data(10 * kBlocklet + 321, 1);
  const std::string tag = source.put(data);
  Remote remote(target.pool->settings(), serving(&target, server_log.get(), &results));
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  const Outcome first =
      replicate(true, source.pool, source.session, remote.client(), tag, client_log.get(), observe);
  EXPECT_EQ(first.error, "");
  auto value = [&](const char* name) {
    hx_observe_pair p{};
    hx_observe_get(observe, name, 0, &p);
    return std::string(p.value);
  };
  EXPECT_EQ(value("BLOB Tag"), zn_znp4_tag_hex(tag));
  EXPECT_EQ(value("Pre-dedup size (bytes)"), std::to_string(data.size()));
  EXPECT_EQ(value("ZNP version"), "ZNP4");
  EXPECT_EQ(value("Skip Compression"), "No");
  EXPECT_EQ(value("Update Reference Counts on Target"), "Yes");
  EXPECT_EQ(value("Replication Target").rfind("127.0.0.1", 0), 0u) << value("Replication Target");
  hx_observe_destroy(observe);
  EXPECT_EQ(first.state, ZN_REPLICATE_TRANSFERRED);
  EXPECT_EQ(first.result_tag, tag);
  EXPECT_EQ(target.stored(tag), data);
  const int matches = target.parsed.counts().matches;
  const int stores = target.parsed.counts().stores;

  const Outcome again =
      replicate(true, source.pool, source.session, remote.client(), tag, client_log.get());
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.state, ZN_REPLICATE_SETTLED_BY_TAG);
  EXPECT_EQ(again.result_tag, tag);
  EXPECT_EQ(target.parsed.counts().matches, matches) << "no menu the second time";
  EXPECT_EQ(target.parsed.counts().stores, stores);
  EXPECT_EQ(ping(remote.t()), "");
  remote.finish();
  EXPECT_EQ(results, (std::vector<int>{ZN_TRANS_DONE, ZN_TRANS_DONE, ZN_TRANS_DONE}));

  // The pushing side's line is its caller's; the target server writes one.
  const std::string hex = zn_znp4_tag_hex(tag);
  EXPECT_TRUE(source_lines.containing("Replicated").empty());
  EXPECT_EQ(target_lines.containing("Replicated new BLOB " + hex + " from 127.0.0.1:").size(), 1u);
}

// A pull from the remote source server lands byte for byte in the local
// store; the server goes on serving. With operation logging on, the
// source server logs the BLOB "to" its puller.
TEST_F(Znp4Replicate, PullIsByteExactAtTheTarget) {
  Store source, target;
  source.engine.set_operation_logging(true);
  target.engine.set_operation_logging(true);
  LogLines source_lines(server_log.get());
  LogLines target_lines(client_log.get());
  const std::string data = random_data(13 * kBlocklet + 5, 2);
  const std::string tag = source.put(data);
  Remote remote(source.pool->settings(), serving(&source, server_log.get(), &results));
  const Outcome o =
      replicate(false, target.pool, target.session, remote.client(), tag, client_log.get());
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.state, ZN_REPLICATE_TRANSFERRED);
  EXPECT_EQ(o.result_tag, tag);
  EXPECT_EQ(target.stored(tag), data);
  // Pulled again, the BLOB the target holds is settled by its tag: the
  // puller's caller logs it as matching, not as new.
  const Outcome again =
      replicate(false, target.pool, target.session, remote.client(), tag, client_log.get());
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.state, ZN_REPLICATE_SETTLED_BY_TAG);
  EXPECT_EQ(again.result_tag, tag);
  EXPECT_EQ(ping(remote.t()), "");
  remote.finish();
  EXPECT_EQ(results, (std::vector<int>{ZN_TRANS_DONE, ZN_TRANS_DONE, ZN_TRANS_DONE}));
  // The source server writes its line; the puller's is its caller's.
  const std::string hex = zn_znp4_tag_hex(tag);
  EXPECT_EQ(source_lines.containing("Replicated new BLOB " + hex + " to 127.0.0.1:").size(), 1u);
  EXPECT_EQ(source_lines.containing("Replicated matching BLOB " + hex + " to 127.0.0.1:").size(),
            1u);
  EXPECT_TRUE(target_lines.containing("Replicated").empty());
}

// A puller that goes away after the tag request ends that connection's
// handler with a close, not a crash; the source serves the next puller.
TEST_F(Znp4Replicate, SourceServesOnAfterAPullerWentAway) {
  Store source, target;
  const std::string data = random_data(9 * kBlocklet, 9);
  const std::string tag = source.put(data);
  {
    Remote remote(source.pool->settings(), serving(&source, server_log.get(), &results));
    transact_t* t = remote.t();
    zn_znp4_pull_request pull{};
    pull.version = 5;
    pull.pending = 6;
    pull.menu_count = 1024;
    pull.compression_set = ~u64{0};
    pull.tag = zn_blob_tag_create(reinterpret_cast<const u8*>(tag.data()), tag.size());
    ASSERT_EQ(zn_znp4_write_pull_request(t, ZN_ZNP4_CHANNEL_CONTROL, &pull), 0u);
    zn_blob_tag_destroy(pull.tag);
    ASSERT_EQ(tr_flush(t, ZN_ZNP4_CHANNEL_CONTROL), 0u);
    ASSERT_EQ(zn_znp4_write_name(t, ZN_ZNP4_SOURCE_NAME), 0u);
    while (tr_bytes_available(t, ZN_ZNP4_CHANNEL_TAG) == 0) {
      ASSERT_EQ(text_of(tr_receive_parcel(t)), "");
    }
    remote.finish();
  }
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back(), ZN_TRANS_CLOSE);
  results.clear();
  Remote next(source.pool->settings(), serving(&source, server_log.get(), &results));
  const Outcome o =
      replicate(false, target.pool, target.session, next.client(), tag, client_log.get());
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(target.stored(tag), data);
}

// The source's failure comes back in 701 and fails the pull with its code;
// the connection serves on. A pull without a tag is refused the same way.
TEST_F(Znp4Replicate, PullFailuresComeBackFromTheSource) {
  struct Case {
    const char* name;
    std::string tag;
    u32 code;
  };
  const std::vector<Case> cases = {
      {"unknown BLOB", std::string(16, 'x'), ZN_ERROR_BLOB_NOT_FOUND},
      {"no tag", "", ZN_ERROR_ZNP4_PROTOCOL},
  };
  Store source, target;
  Remote remote(source.pool->settings(), serving(&source, server_log.get(), &results));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o =
        replicate(false, target.pool, target.session, remote.client(), c.tag, client_log.get());
    EXPECT_EQ(o.code, c.code) << o.error;
    EXPECT_EQ(o.state, ZN_REPLICATE_TRANSFER_FAILED);
    EXPECT_EQ(ping(remote.t()), "");
  }
  remote.finish();
  EXPECT_EQ(results, (std::vector<int>{ZN_TRANS_DONE_STAY, ZN_TRANS_DONE, ZN_TRANS_DONE_STAY,
                                       ZN_TRANS_DONE}));
}

// Stores cut differently cannot share blocklets: both directions fail with
// code 7 before a byte is sent, and the request was never started.
TEST_F(Znp4Replicate, DifferentSettingsFailBeforeAnythingIsSent) {
  Store source, target;
  const std::string tag = source.put(random_data(3 * kBlocklet, 3));
  zn_settings* other = zn_settings_create();
  zn_settings_copy(target.pool->settings(), other);
  zn_settings_set_integer(other, ZN_SETTING_MeanBlockletLength, 2 * kBlocklet);
  bool served = false;
  Remote remote(other, [&](transact_t* t) {
    u64 es = tr_wait_eoc(t, 0);
    served = es == 0;
    if (es) es_free(es);
  });
  zn_settings_destroy(other);
  for (bool push : {true, false}) {
    const Outcome o =
        replicate(push, source.pool, source.session, remote.client(), tag, client_log.get());
    EXPECT_EQ(o.code, ZN_ERROR_NOT_SUPPORTED);
    EXPECT_NE(o.error.find("ZNP4 only supports same settings replicate."), std::string::npos);
    EXPECT_EQ(o.state, ZN_REPLICATE_NOT_STARTED);
  }
  remote.finish();
  EXPECT_FALSE(served) << "nothing reached the server";
}

// What a scripted target saw of one push.
struct SeenMenu {
  u64 first = 0;
  u64 count = 0;
  u16 flags = 0;
};

// A scripted target: greeting and 401 (pending 6, menus of 1024), the tag
// request answered "not present" (unless BLOBTag is 2: then none must
// come), then `menus` menus read before a single reply is written; each is
// answered all present, the last with the end flag and `final_tag`.
std::function<void(transact_t*)> scripted_target(
    u32 menus, bool tag_phase, const std::string& final_tag, std::vector<SeenMenu>* seen,
    bool* tag_asked, std::function<void(zn_znp4_menu_reply*)> mutate = nullptr) {
  return [=](transact_t* t) {
    zn_znp4_server_link link;
    link.timeout_ms = 30000;
    hx_ex_try([&] {
      tr_wait_eoc_x(t, 0);
      char word[ZN_TRANS_WORD_SIZE];
      zn_trans_read_word_x(t, 0, word);
      u32 options = 0;
      u16 version = 0;
      ASSERT_EQ(zn_znp4_read_version(t, ZN_ZNP4_CHANNEL_CONTROL, &options, &version), 0u);
      ASSERT_EQ(zn_znp4_write_greeting(t, 5), 0u);
      ASSERT_EQ(tr_reset_channel(t, 0), 0u);
      ASSERT_EQ(zn_znp4_write_server_configuration(t, ZN_ZNP4_CHANNEL_CONTROL, 6, 1024, 2), 0u);
      ASSERT_EQ(tr_flush(t, ZN_ZNP4_CHANNEL_CONTROL), 0u);
      if (tag_phase) {
        ASSERT_EQ(zn_znp4_server_wait(t, link, {ZN_ZNP4_CHANNEL_TAG}), 0u);
        zn_znp4_tag_request req;
        zn_znp4_tag_request_initialise(&req);
        ASSERT_EQ(zn_znp4_tag_request_read(&req, t, ZN_ZNP4_CHANNEL_TAG), 0u);
        *tag_asked = true;
        zn_znp4_tag_reply reply;
        zn_znp4_tag_reply_initialise(&reply);
        reply.tag = zn_blob_tag_duplicate(req.tag);
        reply.result = ZN_ZNP4_TAG_NOT_PRESENT;
        ASSERT_EQ(zn_znp4_tag_reply_write(&reply, t, ZN_ZNP4_CHANNEL_TAG), 0u);
        ASSERT_EQ(tr_flush(t, ZN_ZNP4_CHANNEL_TAG), 0u);
        zn_znp4_tag_reply_finalise(&reply);
        zn_znp4_tag_request_finalise(&req);
      }
      for (u32 i = 0; i < menus; i++) {
        ASSERT_EQ(zn_znp4_server_wait(t, link, {ZN_ZNP4_CHANNEL_MENU}), 0u);
        u32 command = 0, length = 0;
        ASSERT_EQ(zn_znp4_read_header(t, ZN_ZNP4_CHANNEL_MENU, &command, &length), 0u);
        zn_znp4_menu_request m;
        zn_znp4_menu_request_initialise(&m);
        ASSERT_EQ(zn_znp4_menu_request_read(&m, command, length, t, ZN_ZNP4_CHANNEL_MENU, nullptr),
                  0u);
        seen->push_back({m.first_index, zn_znp4_menu_request_count(&m), m.flags});
        zn_znp4_menu_request_finalise(&m);
      }
      *tag_asked = *tag_asked || tr_bytes_available(t, ZN_ZNP4_CHANNEL_TAG) > 0;
      for (u32 i = 0; i < menus; i++) {
        zn_znp4_menu_reply reply;
        zn_znp4_menu_reply_initialise(&reply);
        reply.end = i + 1 == menus;
        reply.first_index = (*seen)[i].first;
        reply.count = (*seen)[i].count;
        for (u64 k = 0; k < reply.count; k++) {
          const zn_znp4_match_entry e{ZN_ZNP4_MATCH_PRESENT, 1};
          array_append(reply.entries, &e);
        }
        if (reply.end) {
          reply.tag =
              zn_blob_tag_create(reinterpret_cast<const u8*>(final_tag.data()), final_tag.size());
        }
        if (mutate) mutate(&reply);
        ASSERT_EQ(zn_znp4_menu_reply_write(&reply, t, ZN_ZNP4_CHANNEL_MENU, nullptr), 0u);
        zn_znp4_menu_reply_finalise(&reply);
      }
      ASSERT_EQ(tr_flush(t, ZN_ZNP4_CHANNEL_MENU), 0u);
      tr_send_eot_x(t);
      tr_wait_eot_x(t);
      tr_end_x(t);
    });
  };
}

// 2500 blocklets at menus of 1024 with 6 pending go out as 1024, 1024 and
// 452, all three before the target answers any; only the last finishes.
// Under BLOBTag 2 no tag request is sent and the target's tag is taken
// as it comes.
TEST_F(Znp4Replicate, MenusGoOutBeforeTheFirstReply) {
  for (i64 tag_mode : {0, 2}) {
    SCOPED_TRACE(tag_mode);
    Store source(1024, tag_mode);
    const std::string data = random_data(2500 * 64, 4);
    const std::string tag = source.put(data, 64);
    const std::string final_tag = tag_mode == 2 ? std::string(16, 's') : tag;
    std::vector<SeenMenu> seen;
    bool tag_asked = false;
    Remote remote(source.pool->settings(),
                  scripted_target(3, tag_mode < 2, final_tag, &seen, &tag_asked));
    const Outcome o =
        replicate(true, source.pool, source.session, remote.client(), tag, client_log.get());
    remote.finish();
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.state, ZN_REPLICATE_TRANSFERRED);
    EXPECT_EQ(o.result_tag, final_tag);
    EXPECT_EQ(tag_asked, tag_mode < 2);
    ASSERT_EQ(seen.size(), 3u);
    const std::vector<u64> firsts = {0, 1024, 2048}, counts = {1024, 1024, 452};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(seen[i].first, firsts[i]) << i;
      EXPECT_EQ(seen[i].count, counts[i]) << i;
      EXPECT_EQ((seen[i].flags & ZN_ZNP4_MENU_FINISH) != 0, i == 2) << i;
      EXPECT_EQ((seen[i].flags & ZN_ZNP4_MENU_OPEN) != 0, i == 0) << i;
    }
  }
}

// Menu replies a source cannot reconcile with what it sent fail the push
// with their code; the transaction still ends in step.
TEST_F(Znp4Replicate, MalformedMenuRepliesFailWithTheirCode) {
  struct Case {
    const char* name;
    std::function<void(zn_znp4_menu_reply*)> mutate;
    u32 code;
    const char* text;
  };
  const std::string wrong_tag(16, 'w');
  const std::vector<Case> cases = {
      {"first index", [](zn_znp4_menu_reply* r) { r->first_index += 1; }, ZN_ERROR_CALL_ORDER,
       "Failed to verify offset."},
      {"entry count",
       [](zn_znp4_menu_reply* r) {
         if (r->count > 1) r->count -= 1;
       },
       ZN_ERROR_ZNP4_PROTOCOL, "Failed to reconcile blocklet count."},
      {"other tag",
       [wrong_tag](zn_znp4_menu_reply* r) {
         if (r->tag) zn_blob_tag_set(r->tag, reinterpret_cast<const u8*>(wrong_tag.data()), 16);
       },
       ZN_ERROR_CALL_ORDER, "Failed to verify replicated BLOB tag."},
      {"an error",
       [](zn_znp4_menu_reply* r) {
         r->error = es_create(ZN_ERROR_CORRUPTION, "Target could not store.");
       },
       ZN_ERROR_CORRUPTION, "Target could not store."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store source(1024);
    const std::string tag = source.put(random_data(100 * 64, 10), 64);
    std::vector<SeenMenu> seen;
    bool tag_asked = false;
    Remote remote(source.pool->settings(),
                  scripted_target(1, true, tag, &seen, &tag_asked, c.mutate));
    const Outcome o =
        replicate(true, source.pool, source.session, remote.client(), tag, client_log.get());
    remote.finish();
    EXPECT_EQ(o.code, c.code) << o.error;
    EXPECT_NE(o.error.find(c.text), std::string::npos) << o.error;
    EXPECT_EQ(o.state, ZN_REPLICATE_TRANSFER_FAILED);
  }
}

// A target that reads the first menu and goes away: the push fails with a
// transport error (10029), not a hang.
TEST_F(Znp4Replicate, TargetGoneMidTransferIsATransportError) {
  Store source(1024);
  const std::string tag = source.put(random_data(1500 * 64, 5), 64);
  Remote remote(source.pool->settings(), [&](transact_t* t) {
    // The target's side up to the first menu, which it never answers.
    zn_znp4_server_link link;
    link.timeout_ms = 30000;
    hx_ex_try([&] {
      tr_wait_eoc_x(t, 0);
      char word[ZN_TRANS_WORD_SIZE];
      zn_trans_read_word_x(t, 0, word);
      u32 options = 0;
      u16 version = 0;
      ASSERT_EQ(zn_znp4_read_version(t, ZN_ZNP4_CHANNEL_CONTROL, &options, &version), 0u);
      ASSERT_EQ(zn_znp4_write_greeting(t, 5), 0u);
      ASSERT_EQ(zn_znp4_write_server_configuration(t, ZN_ZNP4_CHANNEL_CONTROL, 6, 1024, 2), 0u);
      ASSERT_EQ(tr_flush(t, ZN_ZNP4_CHANNEL_CONTROL), 0u);
      ASSERT_EQ(zn_znp4_server_wait(t, link, {ZN_ZNP4_CHANNEL_TAG}), 0u);
      zn_znp4_tag_request req;
      zn_znp4_tag_request_initialise(&req);
      ASSERT_EQ(zn_znp4_tag_request_read(&req, t, ZN_ZNP4_CHANNEL_TAG), 0u);
      zn_znp4_tag_reply reply;
      zn_znp4_tag_reply_initialise(&reply);
      reply.tag = zn_blob_tag_duplicate(req.tag);
      reply.result = ZN_ZNP4_TAG_NOT_PRESENT;
      ASSERT_EQ(zn_znp4_tag_reply_write(&reply, t, ZN_ZNP4_CHANNEL_TAG), 0u);
      ASSERT_EQ(tr_flush(t, ZN_ZNP4_CHANNEL_TAG), 0u);
      zn_znp4_tag_reply_finalise(&reply);
      zn_znp4_tag_request_finalise(&req);
      ASSERT_EQ(zn_znp4_server_wait(t, link, {ZN_ZNP4_CHANNEL_MENU}), 0u);
    });
  });
  const Outcome o =
      replicate(true, source.pool, source.session, remote.client(), tag, client_log.get());
  EXPECT_EQ(o.code, ZN_ERROR_REPLICATION_NETWORK) << o.error;
  EXPECT_EQ(o.state, ZN_REPLICATE_TRANSFER_FAILED);
  remote.finish();
}

// ------------------------------------------------------------------ damaged source

// A retrieval whose BLOB header claims more blocklets than its tree holds.
class short_retrieval final : public zn::parsed_retrieval_port {
 public:
  explicit short_retrieval(zn::parsed_retrieval_port* inner) : inner_(inner) {}
  u64 blocklet_count() override { return inner_->blocklet_count() + 3; }
  u64 length() override { return inner_->length(); }
  u64 get_blocklets(u64 count, zn_parsed_blocklet* out, u64* got) override {
    return inner_->get_blocklets(count, out, got);
  }
  u64 start_job(u8* buffer, u64 size, zn_parsed_blocklet* blocklets, u64 count, u64 set,
                u64* job) override {
    return inner_->start_job(buffer, size, blocklets, count, set, job);
  }
  u64 wait_job(u64 job, u64* count) override { return inner_->wait_job(job, count); }
  void destroy() override {
    inner_->destroy();
    delete this;
  }

 private:
  ~short_retrieval() override = default;
  zn::parsed_retrieval_port* inner_;
};

// The fake's session, with its parsed retrievals made short.
class short_session final : public zn::session_port {
 public:
  // transient: look-ups report the BLOB tree's transient flag.
  short_session(zn::session_port* inner, bool transient) : inner_(inner), transient_(transient) {}
  ~short_session() override = default;
  u64 operation_start(u32 mode, u32 operation, u32 wait) override {
    return inner_->operation_start(mode, operation, wait);
  }
  bool in_operation() override { return inner_->in_operation(); }
  u64 operation_finish() override { return inner_->operation_finish(); }
  u64 find_blob(const u8* tag, zn::blob_properties* out) override {
    const u64 es = inner_->find_blob(tag, out);
    if (es == 0 && transient_) out->lookup_flags = 1;
    return es;
  }
  u64 add_statistic(u32 id, i64 amount) override { return inner_->add_statistic(id, amount); }
  u64 tag_width() override { return inner_->tag_width(); }
  u64 create_parsed_retrieval(const u8* tag, u64 set, bool patterns,
                              zn::parsed_retrieval_port** out) override {
    zn::parsed_retrieval_port* inner = nullptr;
    const u64 es = inner_->create_parsed_retrieval(tag, set, patterns, &inner);
    if (es) return es;
    *out = new short_retrieval(inner);
    return 0;
  }
  u64 end() override { return 0; }

 private:
  zn::session_port* inner_;
  bool transient_;
};

// A stored BLOB with fewer blocklets than its header claims is damaged
// data: code 6 (17 when the look-up called the BLOB tree transient), the
// target told by a cancel, the connection kept.
TEST_F(Znp4Replicate, ShortBlobIsCorruptionAndTheTargetServesOn) {
  for (bool transient : {false, true}) {
    SCOPED_TRACE(transient);
    Store source, target;
    const std::string data = random_data(10 * kBlocklet, 6);
    const std::string tag = source.put(data);
    short_session damaged(source.session, transient);
    results.clear();
    Remote remote(target.pool->settings(), serving(&target, server_log.get(), &results));
    const Outcome o =
        replicate(true, source.pool, &damaged, remote.client(), tag, client_log.get());
    EXPECT_EQ(o.code, transient ? ZN_ERROR_TEMPORARILY_UNAVAILABLE : ZN_ERROR_CORRUPTION)
        << o.error;
    EXPECT_NE(o.error.find("Blob blocklet count off."), std::string::npos) << o.error;
    EXPECT_EQ(
        o.error.find("Transient Zarnel issues prevented replicating BLOB") != std::string::npos,
        transient)
        << o.error;
    EXPECT_EQ(o.state, ZN_REPLICATE_TRANSFER_FAILED);
    EXPECT_EQ(target.stored(tag), "<absent>");
    const Outcome good =
        replicate(true, source.pool, source.session, remote.client(), tag, client_log.get());
    EXPECT_EQ(good.error, "");
    EXPECT_EQ(target.stored(tag), data);
    remote.finish();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0], ZN_TRANS_CLOSE);
    EXPECT_EQ(results[1], ZN_TRANS_DONE);
  }
}

// ------------------------------------------------------------------ hostile pull requests

// Pull requests a client cannot have meant are answered with 701 and code
// 10031; the transaction ends and the connection serves on.
TEST_F(Znp4Replicate, HostilePullRequestsAreAnsweredWithTheirCode) {
  struct Case {
    const char* name;
    std::vector<u8> payload;  // of 601
  };
  auto request = [](std::string tag) {
    std::vector<u8> b = {0, 0, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    b.push_back(static_cast<u8>(tag.size()));
    b.insert(b.end(), tag.begin(), tag.end());
    return b;
  };
  const std::vector<Case> cases = {
      {"short", {0, 0, 0, 0, 0, 5, 0, 0, 0, 6}},
      {"no tag", request("")},
      {"tag of 40 bytes", request(std::string(40, 't'))},
      {"tag of 12 bytes", request(std::string(12, 't'))},
  };
  Store source;
  Remote remote(source.pool->settings(), serving(&source, server_log.get(), &results));
  transact_t* t = remote.t();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u64 carried = 0;
    EXPECT_EQ(text_of(zn_trans_client_frame(
                  t,
                  [&](u64*) {
                    ASSERT_EQ(zn_znp4_write_header(t, ZN_ZNP4_CHANNEL_CONTROL, 601,
                                                   static_cast<u32>(c.payload.size())),
                              0u);
                    tr_write_x(t, ZN_ZNP4_CHANNEL_CONTROL, c.payload.data(), c.payload.size());
                    tr_flush_x(t, ZN_ZNP4_CHANNEL_CONTROL);
                    tr_write_string_eoc_x(t, 0, "ZNP4Source");
                    while (tr_bytes_available(t, ZN_ZNP4_CHANNEL_CONTROL) == 0)
                      tr_receive_parcel(t);
                    u32 flags = 0;
                    u16 version = 0;
                    carried = zn_znp4_read_pull_reply(t, ZN_ZNP4_CHANNEL_CONTROL, &flags, &version);
                    tr_send_eot_x(t);
                    tr_wait_eot_x(t);
                    tr_end_x(t);
                  })),
              "");
    EXPECT_EQ(carried ? es_code(carried) : 0u, ZN_ERROR_ZNP4_PROTOCOL) << text_of(carried);
    if (carried) es_free(carried);
    EXPECT_EQ(ping(t), "");
  }
  remote.finish();
  EXPECT_EQ(results.size(), 2 * cases.size());
  for (size_t i = 0; i < results.size(); i += 2) EXPECT_EQ(results[i], ZN_TRANS_DONE_STAY) << i;
}

// Bounded fuzz of the source server's reading: pull requests of random
// bytes (some with a plausible head) are each answered on channel 6, and
// the connection serves the next; never a crash or a hang.
TEST_F(Znp4Replicate, RandomPullRequestsNeverStopTheSource) {
  Store source;
  Remote remote(source.pool->settings(), serving(&source, server_log.get(), &results));
  transact_t* t = remote.t();
  std::mt19937 rng(67);
  for (int round = 0; round < 150; round++) {
    SCOPED_TRACE(round);
    std::vector<u8> payload(rng() % 64);
    for (u8& b : payload) b = static_cast<u8>(rng());
    if (payload.size() >= 23 && round % 2 == 0) {
      payload[4] = 0;
      payload[5] = 5;                             // version 5
      payload[22] = static_cast<u8>(rng() % 40);  // a tag width, maybe too long
    }
    EXPECT_EQ(text_of(zn_trans_client_frame(
                  t,
                  [&](u64*) {
                    ASSERT_EQ(zn_znp4_write_header(t, ZN_ZNP4_CHANNEL_CONTROL, 601,
                                                   static_cast<u32>(payload.size())),
                              0u);
                    if (!payload.empty())
                      tr_write_x(t, ZN_ZNP4_CHANNEL_CONTROL, payload.data(), payload.size());
                    tr_flush_x(t, ZN_ZNP4_CHANNEL_CONTROL);
                    tr_write_string_eoc_x(t, 0, "ZNP4Source");
                    while (tr_bytes_available(t, ZN_ZNP4_CHANNEL_CONTROL) == 0)
                      tr_receive_parcel(t);
                    u32 flags = 0;
                    u16 version = 0;
                    const u64 carried =
                        zn_znp4_read_pull_reply(t, ZN_ZNP4_CHANNEL_CONTROL, &flags, &version);
                    EXPECT_NE(carried, 0u) << "no BLOB to send";
                    if (carried) es_free(carried);
                    tr_send_eot_x(t);
                    tr_wait_eot_x(t);
                    tr_end_x(t);
                  })),
              "");
  }
  EXPECT_EQ(ping(t), "");
  remote.finish();
  for (int r : results) EXPECT_NE(r, ZN_TRANS_CLOSE);
}

// The puller's reading pointed the other way: a source that answers with
// random bytes in place of its pull reply fails the pull with an error,
// never a crash or a hang.
TEST_F(Znp4Replicate, RandomPullRepliesFailThePull) {
  Store target;
  std::mt19937 rng(76);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    std::vector<u8> reply(8 + rng() % 24);
    for (u8& b : reply) b = static_cast<u8>(rng());
    const u32 command = round % 2 ? 602u : 701u;
    for (int i = 0; i < 4; i++) reply[i] = static_cast<u8>(command >> (24 - 8 * i));
    const u32 length = static_cast<u32>(reply.size() - 8) + (round % 3 == 0 ? 0u : rng() % 3);
    for (int i = 0; i < 4; i++) reply[4 + i] = static_cast<u8>(length >> (24 - 8 * i));
    Remote remote(target.pool->settings(), [&](transact_t* t) {
      hx_ex_try([&] {
        tr_wait_eoc_x(t, 0);
        tr_write_x(t, ZN_ZNP4_CHANNEL_CONTROL, reply.data(), reply.size());
        tr_flush_x(t, ZN_ZNP4_CHANNEL_CONTROL);
        tr_send_eot_x(t);
        tr_wait_eot_x(t);
        tr_end_x(t);
      });
    });
    const Outcome o = replicate(false, target.pool, target.session, remote.client(),
                                std::string(16, 'p'), client_log.get());
    remote.finish();
    EXPECT_NE(o.error, "");
    EXPECT_EQ(o.state, ZN_REPLICATE_TRANSFER_FAILED);
  }
}

// ------------------------------------------------------------------ support

// The failure texts, and the log line's forms: a different tag B is named
// with "@", a missing or equal one is not.
TEST(Znp4ReplicateSupport, FailureTextsAndLogLines) {
  zn_session_testing::start_halvex();
  const u8 tag[4] = {0xAB, 0x01, 0x02, 0x03};
  u64 es = zn_trans_replicate_add_failure_bytes(tag, 4, es_create(6, "Broken."));
  EXPECT_NE(text_of(es_copy(es)).find("Failed to replicate BLOB AB010203."), std::string::npos);
  es_free(es);
  es = zn_trans_replicate_add_failure("", es_create(6, "Broken."));
  EXPECT_NE(text_of(es_copy(es)).find("Failed to replicate."), std::string::npos);
  es_free(es);

  CapturedLog log;
  LogLines lines(log.get());
  const u8 other[4] = {0xCD, 0, 0, 0};
  struct Case {
    bool on, from, skip, fresh;
    const u8* b;
    const char* counts;
    const char* want;  // the line, "" for none
  };
  const std::vector<Case> cases = {
      {false, true, false, true, nullptr, nullptr, ""},
      {true, true, false, true, nullptr, " B1", "Replicated new BLOB AB010203 from <error> B1."},
      {true, false, true, false, tag, nullptr,
       "Replicated skip reference BLOB AB010203 to <error>."},
      {true, false, false, false, other, nullptr,
       "Replicated matching BLOB AB010203 to CD000000 @ <error>."},
  };
  for (const Case& c : cases) {
    const size_t before = lines.lines().size();
    zn_trans_replicate_log_blob(c.on, log.get(), nullptr, c.from, c.skip, c.fresh, tag, c.b, 4,
                                c.counts);
    const auto now = lines.lines();
    if (std::string(c.want).empty()) {
      EXPECT_EQ(now.size(), before);
    } else {
      ASSERT_EQ(now.size(), before + 1) << c.want;
      EXPECT_EQ(now.back().second, c.want);
    }
  }
}

}  // namespace zn_znp4_replicate_test
}  // namespace
