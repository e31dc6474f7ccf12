// Handles and connect info: remote handles against the in-process server
// halves over loopback (the ZNP4 gate, the negotiated protocol, an unclosed
// close, socket options, connect-and-open and shutdown), local handles
// over a fake store engine and the default one, and the wrong-type
// assertions.
#include "zarnel/session/zn_handle.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

using zn_session_testing::kSetUp;
using zn_session_testing::Output;
using zn_session_testing::SessionServer;
using zn_session_testing::text_of;

// Hello from a server whose feature list lacks ZNP4.
int hello_without_znp4(transact_t* t) {
  tr_wait_eot_x(t);
  tr_write_x(t, 1, "\0\0\0\0", 4);
  tr_write_string_x(t, 4, "zarnel_server release V3.2 (01-Jan-2026)");
  tr_write_string_x(t, 6, zn_server_features_name(ZN_SERVER_FEATURES_REPLICATE_SESSION));
  tr_write_string_x(t, 7, "CHANNELS=32,CONNECTION_ID=ident-17");
  tr_write_string_x(t, 8, "127.0.0.1");
  tr_send_eot_x(t);
  tr_end_x(t);
  return ZN_TRANS_DONE;
}

class HandleTest : public zn_session_testing::ConnectInfoSuite {
 protected:
  zn_handle* remote(u16 port) {
    zn_connect_info_set_remote(info_, "127.0.0.1", port, "vs1", credential_);
    return zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
  }
};

TEST_F(HandleTest, ConnectInfoDefaults) {
  EXPECT_STREQ(rope_cstr(info_->vserver), "");
  EXPECT_STREQ(rope_cstr(info_->host), "");
  EXPECT_EQ(info_->port, 1062u);
  EXPECT_EQ(info_->credential, nullptr);
  EXPECT_EQ(info_->difference_protocol, 0u);
  EXPECT_EQ(info_->type, ZN_HANDLE_TYPE_LOCAL);
  EXPECT_EQ(info_->flag, 0u);
  EXPECT_STREQ(rope_cstr(info_->root_dir), "");
  EXPECT_EQ(text_of(zn_connect_info_create_pool(info_, nullptr, nullptr)),
            "7: Zarnel feature is not supported.");
  EXPECT_EQ(hx::assertion_message([] { zn_connect_info_destroy(nullptr); }),
            "Connect info is NULL.");
}

TEST_F(HandleTest, RemoteLifecycle) {
  SessionServer server;
  server.serve();
  zn_handle* h = remote(server.port());
  EXPECT_EQ(info_->difference_protocol, 4u);
  EXPECT_EQ(zn_handle_get_difference_protocol(h), 0u);
  ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
  EXPECT_EQ(zn_handle_get_difference_protocol(h), 4u);
  EXPECT_EQ(info_->difference_protocol, 4u);
  EXPECT_STREQ(zn_handle_get_reported_address(h), "127.0.0.1");
  EXPECT_TRUE(zn_client_is_connected(zn_handle_get_client(h)));
  ASSERT_EQ(text_of(zn_handle_open(h, ZN_RECOVER_BACKGROUND, 0, nullptr)), "");
  EXPECT_EQ(zn_handle_get_tag_length(h), 16u);
  EXPECT_EQ(zn_handle_get_settings(h), zn_client_get_settings(zn_handle_get_client(h)));
  EXPECT_EQ(text_of(zn_handle_ping(h)), "");
  EXPECT_EQ(text_of(zn_handle_close(h, true, true, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  zn_handle_destroy(h);
  server.join();
  EXPECT_EQ(server.words(), std::string(kSetUp) + "|Open|Ping|Close|End");
}

// A server without the ZNP4 feature: asking for protocol 4 fails and leaves
// the handle unconnected and destroyable; asking for 0 skips the check.
TEST_F(HandleTest, Znp4Gate) {
  SessionServer server;
  server.script("Hello", hello_without_znp4);
  server.serve(2);
  zn_handle* h = remote(server.port());
  EXPECT_EQ(text_of(zn_handle_connect(h, info_)),
            "7: The requested differencing protocol \"ZNP4\" is not supported by the server.");
  EXPECT_FALSE(zn_client_is_connected(zn_handle_get_client(h)));
  EXPECT_EQ(zn_handle_get_difference_protocol(h), 0u);
  EXPECT_EQ(info_->difference_protocol, 4u);

  info_->difference_protocol = 0;
  ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
  const u32 negotiated = zn_client_get_difference_protocol(zn_handle_get_client(h));
  EXPECT_EQ(zn_handle_get_difference_protocol(h), negotiated);
  EXPECT_EQ(info_->difference_protocol, negotiated);
  EXPECT_STREQ(zn_handle_get_remote_identifier(h), "ident-17");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  zn_handle_destroy(h);
  server.join();
  EXPECT_EQ(server.words(), std::string(kSetUp) + "|" + kSetUp + "|End");
}

// Leaving a remote store unclosed sends nothing.
TEST_F(HandleTest, UnclosedCloseSendsNothing) {
  SessionServer server;
  server.serve();
  zn_handle* h = remote(server.port());
  ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
  ASSERT_EQ(text_of(zn_handle_open(h, ZN_RECOVER_BACKGROUND, 0, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_close(h, false, true, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  zn_handle_destroy(h);
  server.join();
  EXPECT_EQ(server.words(), std::string(kSetUp) + "|Open|End");
}

// The same option twice: the later value reaches the socket.
TEST_F(HandleTest, SocketOptionTwiceKeepsTheLater) {
  SessionServer server;
  server.serve();
  zn_handle* h = remote(server.port());
  zn_handle_set_socket_option(h, ZN_SOCKET_OPTION_KEEPCNT, 3);
  zn_handle_set_socket_option(h, ZN_SOCKET_OPTION_KEEPCNT, 5);
  ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
  const int fd = hx_socket_get_fd(
      cs_get_socket(tr_get_cs(zn_client_get_transaction_package(zn_handle_get_client(h)))));
  int got = 0;
  socklen_t n = sizeof got;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &got, &n), 0);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(text_of(zn_handle_disconnect(h)), "");
  zn_handle_destroy(h);
}

TEST_F(HandleTest, ConnectAndOpenWritesProgress) {
  SessionServer server;
  server.script("Hello", hello_without_znp4);
  server.serve();
  zn_handle* h = remote(server.port());
  info_->difference_protocol = 0;
  Output out;
  ASSERT_EQ(text_of(zn_handle_connect_and_open(h, info_, 0, ZN_CONNECT_RECOVERY_BY_TYPE, nullptr,
                                               out.get())),
            "");
  EXPECT_EQ(out.text(),
            "Connecting to server \"127.0.0.1\"...\n"
            "Successfully connected.\n"
            "Remote identifier: \"ident-17\".\n");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  zn_handle_destroy(h);
  server.join();
  EXPECT_EQ(server.words(), std::string(kSetUp) + "|Open|End");
}

// A failed open ends the session (or only drops it after a network error)
// and comes back with that result merged in.
TEST_F(HandleTest, ConnectAndOpenAfterAFailedOpen) {
  struct Case {
    bool network;
    const char* words;
  } cases[] = {
      {false, "|Open|End"},
      {true, "|Open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    SessionServer server;
    if (c.network)
      server.script("Open", [](transact_t*) { return static_cast<int>(ZN_TRANS_CLOSE); });
    else
      server.open_error = es_create(ZN_ERROR_STORE_NOT_FOUND, "No store here.");
    server.serve();
    zn_handle* h = remote(server.port());
    const u64 es =
        zn_handle_connect_and_open(h, info_, 0, ZN_CONNECT_RECOVERY_BY_TYPE, nullptr, nullptr);
    EXPECT_EQ(es_code_or_zero(es), c.network ? ZN_ERROR_NETWORK : ZN_ERROR_STORE_NOT_FOUND);
    if (es) es_free(es);
    EXPECT_FALSE(zn_client_is_connected(zn_handle_get_client(h)));
    zn_handle_destroy(h);
    server.join();
    EXPECT_EQ(server.words(), std::string(kSetUp) + c.words);
  }
}

// After an operation: a network error leaves the store unclosed and only
// drops; otherwise the session ends. The operation's error comes first.
TEST_F(HandleTest, Shutdown) {
  struct Case {
    u32 previous;
    const char* words;
  } cases[] = {
      {0, "|Open|End"},
      {ZN_ERROR_BUSY, "|Open|End"},
      {ZN_ERROR_NETWORK, "|Open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous);
    SessionServer server;
    server.serve();
    zn_handle* h = remote(server.port());
    ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
    ASSERT_EQ(text_of(zn_handle_open(h, ZN_RECOVER_BACKGROUND, 0, nullptr)), "");
    const u64 previous = c.previous ? es_create(c.previous, "earlier") : 0;
    const u64 es = zn_handle_shutdown(h, nullptr, previous);
    EXPECT_EQ(es_code_or_zero(es), c.previous);
    if (es) es_free(es);
    EXPECT_FALSE(zn_client_is_connected(zn_handle_get_client(h)));
    zn_handle_destroy(h);
    server.join();
    EXPECT_EQ(server.words(), std::string(kSetUp) + c.words);
  }
}

// ------------------------------------------------------------------ local

TEST_F(HandleTest, LocalHandleReachesThePoolThroughTheEngine) {
  zn::fake_store_engine engine;
  engine.set_configure(
      [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_HashFunction, 1); });
  zn::scoped_store_engine registered(&engine);
  zn_connect_info_set_local(info_, "/stores/local/");
  zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
  EXPECT_EQ(zn_handle_get_zarnel(h), nullptr);
  ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
  ASSERT_NE(zn_handle_get_zarnel(h), nullptr);
  EXPECT_EQ(zn_handle_get_host_zarnel(h), zn_handle_get_zarnel(h));
  EXPECT_STREQ(zn_handle_get_zarnel(h)->root_directory(), "/stores/local/");
  // The pool's hash function, not the default settings' (16 bytes).
  EXPECT_EQ(zn_handle_get_tag_length(h), 20u);
  EXPECT_EQ(text_of(zn_handle_open(h, ZN_RECOVER_FOREGROUND, 9, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_attach_observe(h, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_detach_observe(h, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_close(h, true, true, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  EXPECT_EQ(text_of(zn_handle_disconnect(h)), "");
  EXPECT_EQ(engine.live_pools(), 1);
  zn_handle_destroy(h);
  const zn::fake_engine_counts c = engine.counts();
  EXPECT_EQ(c.creates, 1);
  EXPECT_EQ(c.last_root, "/stores/local/");
  EXPECT_EQ(c.opens, 1);
  EXPECT_EQ(c.last_recovery_mode, ZN_RECOVER_FOREGROUND);
  EXPECT_EQ(c.last_open_argument, 9u);
  EXPECT_EQ(c.attaches, 1);
  EXPECT_EQ(c.detaches, 1);
  EXPECT_EQ(c.closes, 1);
  EXPECT_TRUE(c.last_save);
  EXPECT_EQ(c.destroys, 1);
  EXPECT_EQ(c.misuses, 0);
  EXPECT_EQ(engine.live_pools(), 0);
}

// A local handle closes and saves its pool after any operation, network
// error or not; the pool object stays until destroy.
TEST_F(HandleTest, LocalShutdownClosesAndSaves) {
  for (u32 previous : {0u, static_cast<u32>(ZN_ERROR_NETWORK), static_cast<u32>(ZN_ERROR_BUSY)}) {
    SCOPED_TRACE(previous);
    zn::fake_store_engine engine;
    zn::scoped_store_engine registered(&engine);
    zn_connect_info_set_local(info_, "/stores/local/");
    zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
    ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
    ASSERT_EQ(text_of(zn_handle_open(h, ZN_RECOVER_FOREGROUND, 0, nullptr)), "");
    const u64 es = zn_handle_shutdown(h, nullptr, previous ? es_create(previous, "earlier") : 0);
    EXPECT_EQ(es_code_or_zero(es), previous);
    if (es) es_free(es);
    EXPECT_EQ(engine.counts().closes, 1);
    EXPECT_TRUE(engine.counts().last_save);
    EXPECT_EQ(engine.live_pools(), 1);
    zn_handle_destroy(h);
    EXPECT_EQ(engine.counts().misuses, 0);
  }
}

TEST_F(HandleTest, LocalConnectAndOpenWithTheDefaultEngine) {
  zn_connect_info_set_local(info_, "/stores/local/");
  zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
  Output out;
  EXPECT_EQ(text_of(zn_handle_connect_and_open(h, info_, 0, ZN_CONNECT_RECOVERY_BY_TYPE, nullptr,
                                               out.get())),
            "7: Zarnel feature is not supported.");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(log_get_level(zn_handle_get_log(h), LOG_FACILITY_STREAM), LOG_INFORMATION);
  zn_handle_destroy(h);
}

TEST_F(HandleTest, WrongTypesAssert) {
  zn_handle* local = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
  zn_handle* remote = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
  struct Case {
    const char* text;
    std::function<void()> call;
  } cases[] = {
      {"Invalid handle type.", [] { zn_handle_create(0, nullptr, nullptr, nullptr); }},
      {"Handle is NULL.", [] { zn_handle_get_type(nullptr); }},
      {"Handle type does not match connection information type",
       [&] { zn_handle_connect(remote, info_); }},
      {"Not remote!", [&] { zn_handle_ping(local); }},
      {"Not remote!", [&] { zn_handle_get_client(local); }},
      {"Not remote!", [&] { zn_handle_get_remote_identifier(local); }},
      {"Not remote!", [&] { zn_handle_get_reported_address(local); }},
      {"Not REMOTE!", [&] { zn_handle_get_difference_protocol(local); }},
      {"Not local!", [&] { zn_handle_get_zarnel(remote); }},
      {"Cannot get host zarnel on remote handle!", [&] { zn_handle_get_host_zarnel(remote); }},
      {"Cannot attach observe on remote handle!",
       [&] { zn_handle_attach_observe(remote, nullptr); }},
      {"Cannot detach observe on remote handle!",
       [&] { zn_handle_detach_observe(remote, nullptr); }},
      {"Socket options cannot be set on a local handle.",
       [&] { zn_handle_set_socket_option(local, 1, 1); }},
      {"Only a remote handle can be left unclosed",
       [&] { zn_handle_close(local, false, false, nullptr); }},
      {"Not connected.", [&] { zn_handle_open(local, ZN_RECOVER_FOREGROUND, 0, nullptr); }},
      {"Not connected.", [&] { zn_handle_ping(remote); }},
  };
  for (const Case& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.text);
  // A second local connect would lose the first pool object.
  zn_connect_info_set_local(info_, "/stores/local/");
  ASSERT_EQ(text_of(zn_handle_connect(local, info_)), "");
  EXPECT_EQ(hx::assertion_message([&] { zn_handle_connect(local, info_); }), "Already connected.");
  zn_handle_destroy(local);
  zn_handle_destroy(remote);
}

}  // namespace
