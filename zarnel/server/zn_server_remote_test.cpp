// The remote client of a connection through the server loop: a source
// server (zn_server_run in a child, over the fake store engine) connects to
// a target (an in-process block-store server in the test) for its client.
// The state table nests the remote connection inside a transaction; the
// loop ends the remote client with End when the client's connection ends
// in order, and only drops it when the client vanished. Every step waits
// on a pipe, a socket or the child's exit.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_trans_remote.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/server/zn_server.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_bracket.h"
#include "testsupport/scratch_dir.h"

namespace {

// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_server_remote_test {

using zn_session_testing::text_of;

// zn_server_run in a child over the fake engine, one virtual server
// "default" secured by `security`; the parent gets the bound port through
// a pipe.
class SourceServer {
 public:
  explicit SourceServer(const char* security = "None") : security_(security) {
    std::string templ = test_scratch::path("zn_server_remote_XXXXXX");
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that aborts runs no destructor: the server goes with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      close(fds[0]);
      run_child(fds[1]);
    }
    close(fds[1]);
    ssize_t n;
    do {
      n = read(fds[0], &port_, sizeof port_);
    } while (n < 0 && errno == EINTR);
    if (n != sizeof port_) port_ = 0;
    close(fds[0]);
  }
  ~SourceServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    const std::string rm = "rm -rf " + dir_;
    (void)!std::system(rm.c_str());
  }
  SourceServer(const SourceServer&) = delete;
  SourceServer& operator=(const SourceServer&) = delete;
  u16 port() const { return port_; }
  // A hard stop, then the exit status.
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string log() const {
    std::ifstream f(dir_ + "/server.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  static void check(u64 es, const char* what) {
    if (!es) return;
    std::fprintf(stderr, "%s: %s\n", what, es_text(es, ES_LAYOUT_LINE));
    _exit(91);
  }
  [[noreturn]] void run_child(int port_fd) {
    ms_start_signal_thread();
    zn::fake_store_engine engine;
    zn_set_store_engine(&engine);
    zn_config* config = zn_config_create();
    zn_config_master& m = config->master;
    m.listen_ip = "127.0.0.1";
    m.port = "0";
    m.port_value = 0;
    m.max_clients_value = 8;
    m.timeout_millisecs_value = 60000;
    m.hard_termination_timeout_value = 1;
    m.server_dir = dir_;
    m.log_file = dir_ + "/server.log";
    m.pid_file = "None";
    m.log_file_severity = "Debug";
    m.log_stream_severity = m.log_system_severity = "Silence";
    m.network_log_severity = "Debug";
    zn_config_vserver* v = zn_config_vserver_create();
    const std::pair<const char*, std::string> fields[] = {{"ID", "default"},
                                                          {"Desc", "test"},
                                                          {"ZNRootDir", dir_ + "/store/"},
                                                          {"User", "*"},
                                                          {"Group", "*"},
                                                          {"AdminEmail", "a@b"},
                                                          {"Security", security_},
                                                          {"FileWriteRoot", dir_ + "/files/"},
                                                          {"MaxClients", "Unlimited"}};
    u64 line = 1;
    for (const auto& f : fields)
      check(zn_config_vserver_set(v, f.first, f.second.c_str(), line++), f.first);
    check(zn_config_add_vserver(config, v, nullptr), "add");
    check(zn_config_finish(config), "finish");
    u64 es = zn_server_run(nullptr, nullptr, nullptr, config, false, nullptr,
                           [port_fd](u16 port) { (void)!write(port_fd, &port, sizeof port); });
    zn_config_destroy(config);
    if (es) std::fprintf(stderr, "server: %s\n", es_text(es, ES_LAYOUT_LINE));
    _exit(es ? 1 : 0);
  }
  std::string security_;
  std::string dir_;
  pid_t pid_ = -1;
  u16 port_ = 0;
};

// A client of the source server inside a transaction, proving itself
// with `method` and `password`; the target gets the same kind of
// credential.
class Client {
 public:
  explicit Client(u16 port, u32 method = ZN_SECURITY_METHOD_NONE, const char* password = nullptr,
                  const char* target_password = nullptr) {
    EXPECT_EQ(zn_credential_create_password(method, password, &own_), 0u);
    EXPECT_EQ(zn_credential_create_password(method, target_password, &none_), 0u);
    client_ = zn_client_create();
    EXPECT_EQ(text_of(zn_client_connect(client_, "127.0.0.1", port, "default", own_,
                                        ZN_ZNP_VERSION_4, 30000, false, false, nullptr, nullptr)),
              "");
    EXPECT_EQ(text_of(zn_trans_transaction_start_client(t())), "");
  }
  ~Client() {
    if (zn_client_is_connected(client_)) es_free_if(zn_client_disconnect(client_));
    zn_client_destroy(client_);
    zn_credential_destroy(none_);
    zn_credential_destroy(own_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  transact_t* t() const { return zn_client_get_transaction_package(client_); }
  zn_client* get() const { return client_; }
  std::string remote_connect(const char* vserver, u16 port) {
    zn_server_features* features = zn_server_features_create(nullptr, 0, "");
    const std::string answer = text_of(zn_trans_remote_connect_client(
        t(), vserver, "127.0.0.1", port, none_, ZN_ZNP_VERSION_4, nullptr, features, nullptr));
    zn_server_features_destroy(features);
    return answer;
  }

 private:
  static void es_free_if(u64 es) {
    if (es) es_free(es);
  }
  zn_credential* own_ = nullptr;
  zn_credential* none_ = nullptr;  // the target's
  zn_client* client_ = nullptr;
};

std::string order_error(const char* word) {
  return std::string("10010: Invalid transaction order, \"") + word +
         "\" cannot be called in this sequence.";
}

class RemoteLoop : public zn_session_testing::ClientSuite {};

// A connection that ends in order ends its remote client with End; one
// whose client vanished only drops it. Each target connection is served
// to its end before the next: the target's record shows both.
TEST_F(RemoteLoop, RemoteClientEndsWithItsConnection) {
  SourceServer source;
  ASSERT_NE(source.port(), 0);
  zn_session_testing::SessionServer target;
  target.serve(3);
  {
    Client c(source.port());
    EXPECT_EQ(c.remote_connect("vs1", target.port()), "");
    EXPECT_EQ(text_of(zn_trans_open_remote_session_client(c.t())), "");
    // Nested: no second connect inside the remote session.
    EXPECT_EQ(c.remote_connect("vs1", target.port()), order_error("RemoteConnect"));
    EXPECT_EQ(text_of(zn_trans_close_remote_session_client(c.t())), "");
    EXPECT_EQ(text_of(zn_trans_remote_disconnect_client(c.t())), "");
    // Connected again; the client finishes its transaction and ends with
    // the remote client still open.
    EXPECT_EQ(c.remote_connect("vs1", target.port()), "");
    EXPECT_EQ(text_of(zn_trans_transaction_finish_client(c.t())), "");
    EXPECT_EQ(text_of(zn_client_end(c.get())), "");
  }
  {
    Client c(source.port());
    EXPECT_EQ(c.remote_connect("vs1", target.port()), "");
    // Gone without a word.
    EXPECT_EQ(text_of(zn_client_close_connection(c.get())), "");
  }
  target.join();
  const std::string set_up = std::string(zn_session_testing::kSetUp) + "|Open";
  EXPECT_EQ(target.words(),
            set_up + "|TransactionStart|TransactionFinish|End|" + set_up + "|End|" + set_up);
  EXPECT_EQ(source.stop(), 0);
  const std::string log = source.log();
  EXPECT_NE(log.find("Opened remote connection to 127.0.0.1:" + std::to_string(target.port())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Closed remote connection to 127.0.0.1:"), std::string::npos) << log;
}

// Refused connects keep the connection in its transaction: the next
// request is served, and the remote-only requests stay out of order.
TEST_F(RemoteLoop, RefusedConnectKeepsTheConnectionInItsTransaction) {
  SourceServer source;
  ASSERT_NE(source.port(), 0);
  {
    Client c(source.port());
    EXPECT_EQ(c.remote_connect("default", source.port()),
              "7: Internal reference #36F0D08C. | The source and destination virtual servers must "
              "not refer to the same zarnel.");
    EXPECT_EQ(c.remote_connect("nope", source.port()),
              "10026: Server does not have a virtual server with an ID of \"nope\".");
    EXPECT_EQ(text_of(zn_trans_client_frame(c.t(),
                                            [&](u64* es) {
                                              tr_write_string_eoc_x(c.t(), 0, "RemoteConnect");
                                              tr_write_string_eoc_x(c.t(), 2, "127.0.0.1");
                                              tr_send_eot_x(c.t());
                                              tr_wait_eot_x(c.t());
                                              *es = zn_trans_receive_error(c.t(), 0, 1);
                                              tr_end_x(c.t());
                                            })),
              "10021: Error receiving target server port.");
    EXPECT_EQ(text_of(zn_trans_open_remote_session_client(c.t())),
              order_error("OpenRemoteSession"));
    EXPECT_EQ(text_of(zn_client_ping(c.get())), "");
    EXPECT_EQ(text_of(zn_trans_transaction_finish_client(c.t())), "");
    EXPECT_EQ(text_of(zn_client_end(c.get())), "");
  }
  EXPECT_EQ(source.stop(), 0);
}

// Over an encrypted connection the client half sends the target's
// password; the source uses it and logs none of it.
TEST_F(RemoteLoop, PasswordGoesOverAnEncryptedConnection) {
  SourceServer source("SHA256-AES256:source-phrase");
  ASSERT_NE(source.port(), 0);
  zn_session_testing::SessionServer target("SHA256-AES256:target-phrase");
  target.serve();
  {
    Client c(source.port(), ZN_SECURITY_METHOD_SHA256_AES256, "source-phrase", "target-phrase");
    EXPECT_EQ(c.remote_connect("vs1", target.port()), "");
    EXPECT_EQ(text_of(zn_trans_remote_disconnect_client(c.t())), "");
    EXPECT_EQ(text_of(zn_trans_transaction_finish_client(c.t())), "");
    EXPECT_EQ(text_of(zn_client_end(c.get())), "");
  }
  target.join();
  EXPECT_EQ(target.words(), std::string(zn_session_testing::kSetUp) + "|Open|End");
  EXPECT_EQ(source.stop(), 0);
  const std::string log = source.log();
  EXPECT_NE(log.find("Opened remote connection to"), std::string::npos) << log;
  EXPECT_EQ(log.find("target-phrase"), std::string::npos) << log;
}

}  // namespace zn_server_remote_test

}  // namespace
