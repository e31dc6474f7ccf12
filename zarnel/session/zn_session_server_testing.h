// Test support: an in-process block-store server for client tests. It
// listens on 127.0.0.1, accepts the connections a test asks for on a
// thread of its own, runs the text phase and then the real server halves
// of the session transactions in the order the client sends them, against
// one configured virtual server "vs1". A test may put a scripted half in
// place of a real one (by wire name), and sees the wire names each
// connection carried. TransactionStart and TransactionFinish are answered
// as their server halves answer (the client's EOT, a status, EOT) without
// beginning a store session: the real halves need the server's store
// access, which this server does not have.
//
// No server loop runs: there are no termination flags, no connection
// limits beyond the virtual server's, no time-outs of its own. Header-only.
#ifndef ZARNEL_SESSION_ZN_SESSION_SERVER_TESTING_H
#define ZARNEL_SESSION_ZN_SESSION_SERVER_TESTING_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_version.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_test_loopback.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_auth_server.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/session/zn_trans_select_server_server.h"
#include "zarnel/session/zn_trans_selection_server.h"
#include "zarnel/session/zn_trans_version_server.h"
#include "zarnel/session/zn_znip.h"
#include "zarnel/settings/zn_settings.h"

namespace zn_session_testing {

// Both ends take their banners from the process's identity: a client
// program with a version, as the API sets it. Call from a suite's set-up;
// reset_identity from its tear-down.
inline void set_client_identity() {
  hx_param record;
  hx_param_initialise(&record);
  record.program_name = "MIVO_API";
  record.release_type = "release";
  record.version = hx_version_make(0, 3, 2, 1);
  record.version_separator = '.';
  hx_identity_set(&record);
}
inline void reset_identity() { hx_identity_reset(); }

// A suite whose tests connect as a client: Halvex started and the client's
// identity set once for the suite.
class ClientSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_halvex();
    set_client_identity();
  }
  static void TearDownTestSuite() { reset_identity(); }
};

// A client suite whose tests get a credential of method none and a fresh
// connect info each.
class ConnectInfoSuite : public ClientSuite {
 protected:
  void SetUp() override {
    ASSERT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &credential_), 0u);
    info_ = zn_connect_info_create();
  }
  void TearDown() override {
    zn_connect_info_destroy(info_);
    zn_credential_destroy(credential_);
  }

  zn_credential* credential_ = nullptr;
  zn_connect_info* info_ = nullptr;
};

// The words a connect's set-up leaves on the server, in order.
inline constexpr char kSetUp[] =
    "Hello|SelectServer|Authenticate|SelectCompression|SelectDifference";

class SessionServer {
 public:
  // A scripted half: runs after the wire name was read; returns the
  // dispatcher result (ZN_TRANS_CLOSE ends the connection).
  using Half = std::function<int(transact_t*)>;

  // `security` is the virtual server's Security field.
  explicit SessionServer(const std::string& security = "None") {
    start_halvex();
    config_ = zn_config_create();
    const std::pair<const char*, std::string> defaults[] = {
        {"Security", security}, {"ZNRootDir", "/stores/default/"},
        {"User", "*"},          {"Group", "*"},
        {"AdminEmail", "a@b"},  {"FileWriteRoot", "/files/"},
        {"Compression", "*"}};
    u64 line = 1;
    for (const auto& [name, value] : defaults)
      EXPECT_EQ(text_of(zn_config_defaults_set(config_, name, value.c_str(), line++)), "") << name;
    add_vserver("default");
    add_vserver("vs1");
    EXPECT_EQ(text_of(zn_config_finish(config_)), "");
    settings_ = zn_settings_create();
    zn_settings_set_defaults(settings_);
  }
  ~SessionServer() {
    listener_.join();
    if (open_error) es_free(open_error);
    if (start_error) es_free(start_error);
    if (finish_error) es_free(finish_error);
    zn_settings_destroy(settings_);
    zn_config_destroy(config_);
  }
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  u16 port() const { return listener_.port(); }

  // What Open shows: the store's settings (defaults until changed) and
  // root directory; and the error Open and Close answer (0: success; a
  // copy goes out with each answer, the server frees this one).
  zn_settings* settings() { return settings_; }
  std::string root_directory = "/stores/vs1/";
  u64 open_error = 0;
  // The errors TransactionStart and TransactionFinish answer, as open_error
  // (set before serve).
  u64 start_error = 0;
  u64 finish_error = 0;

  // Replaces the real half of `word` for connections served from now on.
  void script(const std::string& word, Half half) { scripts_[word] = std::move(half); }

  // The session bracket's answer, for scripted halves too: waits for the
  // client's EOT, sends the status of `error` (0: success; the stack stays
  // the caller's) on channels 0 and 1, then EOT.
  static int bracket(transact_t* t, u64 error) {
    tr_wait_eot_x(t);
    zn_trans_send_error_x(t, error, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  }

  // Accepts `count` connections and serves them one after the other on a
  // thread of the server's. Call before the clients connect.
  void serve(int count = 1) {
    listener_.serve([this, count](cs_t* first) {
      serve_connection(first);
      for (int i = 1; i < count; i++) {
        cs_t* cs = nullptr;
        u64 es = cs_accept(listener_.listener(), 10000, nullptr, &cs);
        if (es) {
          es_free(es);
          return;
        }
        serve_connection(cs);
        cs_destroy(cs);
      }
    });
  }

  // Waits until every served connection has ended.
  void join() { listener_.join(); }

  // The wire names the served connections carried, in order, all
  // connections one after the other ("|"-separated).
  std::string words() {
    std::lock_guard<std::mutex> lock(mutex_);
    return words_;
  }
  std::string log_text() { return log_.text(); }

 private:
  void add_vserver(const char* id) {
    zn_config_vserver* v = zn_config_vserver_create();
    EXPECT_EQ(text_of(zn_config_vserver_set(v, "ID", id, 1)), "");
    EXPECT_EQ(text_of(zn_config_vserver_set(v, "Desc", id, 2)), "");
    const u64 es = zn_config_add_vserver(config_, v, nullptr);
    if (es) zn_config_vserver_destroy(v);
    EXPECT_EQ(text_of(es), "");
  }

  static u64 open_store(void* context, u32, zn_trans_open_store* store) {
    auto* self = static_cast<SessionServer*>(context);
    store->settings = self->settings_;
    store->root_directory = self->root_directory.c_str();
    return self->open_error ? es_copy(self->open_error) : 0;
  }
  static u64 close_store(void* context) {
    auto* self = static_cast<SessionServer*>(context);
    return self->open_error ? es_copy(self->open_error) : 0;
  }

  void note(const char* word) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!words_.empty()) words_ += "|";
    words_ += word;
  }

  // The dispatcher of one connection; the package's raise (the client went
  // away) ends it.
  void serve_connection(cs_t* cs) {
    if (zn_trans_interactive_server(cs, log_.get()) != 0) return;
    transact_t* t = tr_create(cs);
    zn_config_vserver* vserver = nullptr;
    hx_ex_try([&] {
      for (;;) {
        tr_wait_eoc_x(t, 0);
        char word[ZN_TRANS_WORD_SIZE];
        zn_trans_read_word_x(t, 0, word);
        note(word);
        const std::string w = word;
        int result = ZN_TRANS_CLOSE;
        u32 pick = 0;
        if (scripts_.count(w)) {
          result = scripts_[w](t);
        } else if (w == "Hello") {
          result = zn_trans_version_server(t, log_.get());
        } else if (w == "SelectServer") {
          result = zn_trans_select_server_server(t, log_.get(), config_, &vserver);
        } else if (w == "Authenticate") {
          result = zn_trans_authenticate_server(t, log_.get(), vserver->methods);
        } else if (w == "SelectCompression") {
          result = zn_trans_select_compression_server(t, log_.get(), "*", &pick);
        } else if (w == "SelectDifference") {
          result = zn_trans_select_difference_server(t, log_.get(), ZN_ZNP_DIFFERENCE_LIST, &pick);
        } else if (w == "Open") {
          result = zn_trans_open_server(t, log_.get(), open_store, this);
        } else if (w == "Close") {
          result = zn_trans_close_server(t, log_.get(), close_store, this);
        } else if (w == "Ping") {
          result = zn_trans_ping_server(t, log_.get());
        } else if (w == "TransactionStart") {
          result = bracket(t, start_error);
        } else if (w == "TransactionFinish") {
          result = bracket(t, finish_error);
        } else if (w == "End") {
          zn_trans_end_server(t, log_.get());
        }
        if (result == ZN_TRANS_CLOSE || w == "End") break;
      }
    });
    if (vserver) zn_config_vserver_disconnect(config_, vserver);
    tr_destroy(t);
  }

  CapturedLog log_;
  zn_config* config_ = nullptr;
  zn_settings* settings_ = nullptr;
  std::map<std::string, Half> scripts_;
  hx_test::LoopbackServer listener_;
  std::mutex mutex_;
  std::string words_;
};

}  // namespace zn_session_testing

#endif
