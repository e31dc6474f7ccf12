// Test support for the ZNP4 server halves: the fake engine's store with one
// session on it (and one that takes BLOBs as fixed-size blocklets), and the target serving
// ZNP4Server (and Ping) transactions on the server end of a connected transaction package while a
// test drives the other end. Header-only.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_TARGET_TESTING_H
#define ZARNEL_ZNP4_ZN_ZNP4_TARGET_TESTING_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/znp4/zn_znp4_target.h"

namespace zn_znp4_target_testing {

// The MD5 digest of `data`, the default blocklet hash.
inline std::string md5(const std::string& data) {
  signature* sg = sg_create(SG_MD5);
  u8 answer[16];
  sg_whole(sg, data.data(), data.size(), answer);
  sg_destroy(sg);
  return std::string(reinterpret_cast<const char*>(answer), 16);
}

// Every message written to a log, with its level, whatever the log's
// thresholds; for as long as it lives (it installs itself as the log's
// callback). Messages may come from any thread.
class LogLines {
 public:
  using line = std::pair<u32, std::string>;  // level, message
  explicit LogLines(log_object* log) : log_(log) { log_set_callback(log_, record, this); }
  ~LogLines() { log_clear_callback(log_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The messages that contain `text`, with their levels.
  std::vector<line> containing(const std::string& text) const {
    std::vector<line> out;
    for (const line& l : lines()) {
      if (l.second.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  static void record(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                     const char* message) {
    auto* self = static_cast<LogLines*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(level, message);
  }

  log_object* log_;
  mutable std::mutex mutex_;
  std::vector<line> lines_;
};

// One fake store with a session, BLOBs put in as blocklets of a fixed size
// (4096 bytes unless told) so that a parsed retrieval reads them back;
// `configure` (may be empty) sets more of the store's settings after the
// fixed-size parser, no compression and four menus.
struct BlockletStore {
  static constexpr u64 kBlocklet = 4096;

  // Fixed blocklets of 4 KiB, four to a menu, plain: every count follows
  // from the data's length.
  static void fixed_blocklets(zn_settings* s) {
    zn_settings_set_integer(s, ZN_SETTING_BlockletParser, 0);
    zn_settings_set_integer(s, ZN_SETTING_MinimumBlockletLength, kBlocklet);
    zn_settings_set_integer(s, ZN_SETTING_MeanBlockletLength, kBlocklet);
    zn_settings_set_integer(s, ZN_SETTING_MaximumBlockletLength, 2 * kBlocklet);
    zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, COMPRESS_NONE);
    zn_settings_set_integer(s, ZN_SETTING_ZNP4MenuCount_, 4);
  }

  explicit BlockletStore(std::function<void(zn_settings*)> configure = {}) {
    engine.set_configure([configure](zn_settings* s) {
      fixed_blocklets(s);
      if (configure) configure(s);
    });
    EXPECT_EQ(engine.create_pool("/stores/fake", nullptr, &pool), 0u);
    EXPECT_EQ(pool->open(0, 0, nullptr), 0u);
    EXPECT_EQ(pool->begin_session(nullptr, &session), 0u);
  }
  ~BlockletStore() {
    EXPECT_EQ(session->end(), 0u);
    EXPECT_EQ(pool->close(false, nullptr), 0u);
    pool->destroy();
  }
  BlockletStore(const BlockletStore&) = delete;
  BlockletStore& operator=(const BlockletStore&) = delete;

  zn_znp4_server_link link() {
    zn_znp4_server_link l;
    l.session = session;
    l.settings = pool->settings();
    l.timeout_ms = 30000;
    l.operation_logging = pool->operation_logging();
    return l;
  }

  // Stores `data` as blocklets of `size` bytes; the BLOB's tag.
  std::string put(const std::string& data, u64 size = kBlocklet) {
    zn::parsed_store_options options;
    zn::parsed_store_port* store = nullptr;
    EXPECT_EQ(zn_session_testing::text_of(session->create_parsed_store(options, &store)), "");
    if (store == nullptr) return "";
    for (u64 at = 0; at < data.size(); at += size) {
      const u64 n = std::min<u64>(size, data.size() - at);
      const std::string hash = md5(data.substr(at, n));
      zn_parsed_blocklet b;
      zn_parsed_blocklet_initialise_checked(&b, reinterpret_cast<const u8*>(data.data() + at), n, 0,
                                            n, n, 0, 0, 0, reinterpret_cast<const u8*>(hash.data()),
                                            hash.size());
      EXPECT_EQ(zn_session_testing::text_of(store->add_blocklet_matched(b, false)), "");
    }
    const std::string tag = zn::fake_store_engine::tag_of(data);
    EXPECT_EQ(zn_session_testing::text_of(store->finish(reinterpret_cast<const u8*>(tag.data()))),
              "");
    store->destroy();
    return tag;
  }

  // The BLOB's bytes, or "<absent>".
  std::string stored(const std::string& tag) {
    zn::fake_blob blob;
    return engine.get_blob(tag, &blob) ? blob.data : "<absent>";
  }

  zn::fake_store_engine engine;
  zn::fake_parsed_side parsed{&engine};
  zn::pool_port* pool = nullptr;
  zn::session_port* session = nullptr;
};

// Runs ZNP4Server (and Ping) transactions with `link` on the server end of
// a socket pair while `client` runs on the other; `after` (may be empty)
// gets each handler result on the server's thread, `serving` (may be
// empty) the server's transaction first. The handler's results in order.
inline std::vector<int> serve_znp4(const zn_znp4_server_link& link, log_object* log,
                                   const std::function<void(transact_t*)>& client,
                                   const std::function<void(int)>& after = {},
                                   const std::function<void(transact_t*)>& serving = {}) {
  hx_test::CsPair pair;
  return zn_session_testing::serve_words(
      pair,
      [&](transact_t* t, const std::string& word) {
        return word == "ZNP4Server" ? zn_znp4_server_store(link, t, log)
                                    : zn_trans_ping_server(t, log);
      },
      client, after, serving);
}

// The fake engine's store "/stores/fake", opened, with one session on it;
// the session ended and the store closed after the test.
class FakeSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override {
    ASSERT_EQ(engine.create_pool("/stores/fake", nullptr, &pool), 0u);
    ASSERT_EQ(pool->open(0, 0, nullptr), 0u);
    ASSERT_EQ(pool->begin_session(nullptr, &session), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(session->end(), 0u);
    EXPECT_EQ(pool->close(false, nullptr), 0u);
    pool->destroy();
  }

  zn::fake_store_engine engine;
  zn::fake_parsed_side parsed{&engine};
  zn::pool_port* pool = nullptr;
  zn::session_port* session = nullptr;
};

// The target's link to that session; run() serves the other end's
// transactions with it, logging to `log` (printed when the test failed).
class TargetTest : public FakeSessionTest {
 protected:
  void SetUp() override {
    FakeSessionTest::SetUp();
    if (HasFatalFailure()) return;
    link.session = session;
    link.settings = pool->settings();
    link.timeout_ms = 30000;
  }
  void TearDown() override {
    if (HasFailure()) print_logs();
    FakeSessionTest::TearDown();
  }
  virtual void print_logs() { std::cerr << log.text(); }

  // Runs ZNP4Server (and Ping) transactions on the server end while
  // `client` runs on the other; the handler's results in order.
  std::vector<int> run(const std::function<void(transact_t*)>& client) {
    return serve_znp4(link, log.get(), client, after, serving);
  }

  zn_znp4_server_link link;
  zn_session_testing::CapturedLog log;
  std::function<void(int)> after;  // called on the server's thread with each result
  // Called on the server's thread with its transaction before it serves:
  // what runs there (after, the engine's hooks) may read its observe object.
  std::function<void(transact_t*)> serving;
};

}  // namespace zn_znp4_target_testing

#endif  // ZARNEL_ZNP4_ZN_ZNP4_TARGET_TESTING_H
