// The handle's state machine against the in-process session server: the
// whole table of states and life-cycle entries, and the entries that talk
// to the server.
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "halvex/foundation/hx_error.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_handle.h"
#include "zarnel/api/mivo2_testing.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_session_server_testing.h"

using mivo2_testing::Message;
using zn_session_testing::SessionServer;

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace mivo2_handle_server_test {

enum Op { CONNECT, OPEN, CLOSE, DISCONNECT, DESTROY };

// How the server answers: as configured, or with one half replaced.
enum Serve {
  NO_SERVER,    // nothing is connected in this row
  PLAIN,        // the real halves
  OPEN_DROPS,   // Open ends the connection without an answer
  CLOSE_BUSY,   // Close answers 10019
  CLOSE_DROPS,  // Close ends the connection without an answer
};

constexpr u32 kGone = 99;  // the handle was destroyed

const char* op_name(Op op) {
  switch (op) {
    case CONNECT:
      return "connect";
    case OPEN:
      return "open";
    case CLOSE:
      return "close";
    case DISCONNECT:
      return "disconnect";
    case DESTROY:
      return "destroy";
  }
  return "?";
}

class HandleServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Message m;
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
  }
  void TearDown() override {
    server_.reset();
    mivo2_testing::finalise_if_initialised();
  }

  // A server serving `connections` connections the way `serve` says.
  SessionServer& serve(Serve serve, int connections = 1) {
    server_ = std::make_unique<SessionServer>();
    const auto drop = [](transact_t*) { return static_cast<int>(ZN_TRANS_CLOSE); };
    if (serve == OPEN_DROPS) server_->script("Open", drop);
    if (serve == CLOSE_DROPS) server_->script("Close", drop);
    if (serve == CLOSE_BUSY) {
      server_->script("Close", [this](transact_t* t) {
        return zn_trans_close_server(t, log_.get(), busy, nullptr);
      });
    }
    server_->serve(connections);
    return *server_;
  }

  _mivo2_handle_t* handle(u16 port) {
    Message m;
    _mivo2_handle_t* h = nullptr;
    EXPECT_EQ(mivo2_handle_create_remote("127.0.0.1", port, 0, MIVO2_SECURITY_METHOD_NONE, "vs1",
                                         "", 0, &h, m.out()),
              MIVO2_SUCCESS)
        << m.str();
    return h;
  }

  static mivo2_error_t run(Op op, _mivo2_handle_t* h, Message& m) {
    switch (op) {
      case CONNECT:
        return mivo2_connect(h, 0x10000, m.out());
      case OPEN:
        return mivo2_open(h, 0, m.out());
      case CLOSE:
        return mivo2_close(h, 0, m.out());
      case DISCONNECT:
        return mivo2_disconnect(h, 0, m.out());
      case DESTROY:
        return mivo2_handle_destroy(h, 0, m.out());
    }
    return MIVO2_ERROR_INTERNAL;
  }

  static u32 state_of(_mivo2_handle_t* h) {
    Message m;
    u32 state = kGone;
    if (mivo2_handle_get_state(h, &state, 0, m.out()) == MIVO2_ERROR_INVALID_HANDLE) return kGone;
    return state;
  }

  // Disconnects when connected, then destroys.
  static void discard(_mivo2_handle_t* h) {
    if (h == nullptr || state_of(h) == kGone) return;
    Message m;
    if (state_of(h) != MIVO2_HANDLE_STATE_NOT_CONNECTED) mivo2_disconnect(h, 0, m.out());
    EXPECT_EQ(mivo2_handle_destroy(h, 0, m.out()), MIVO2_SUCCESS) << m.str();
  }

  static u64 busy(void*) { return es_create(ZN_ERROR_BUSY, "The store is in use."); }

  zn_session_testing::CapturedLog log_;
  std::unique_ptr<SessionServer> server_;
};

// Every state against every life-cycle entry. A row starts a new handle,
// brings it into `from` the way the server allows (1: connect; 2: and open;
// 3: connect and an open that loses the connection; 4: connect, open and a
// close the server refuses), then runs `op`.
TEST_F(HandleServer, StateTable) {
  const struct {
    u32 from;
    Serve serve;
    Op op;
    mivo2_error_t code;
    u32 to;
    const char* message;  // NULL: none; "": not compared
  } rows[] = {
      {0, PLAIN, CONNECT, MIVO2_SUCCESS, 1, nullptr},
      {0, NO_SERVER, OPEN, MIVO2_ERROR_NOT_CONNECTED, 0,
       "mivo2_open() failed: The handle is not connected."},
      {0, NO_SERVER, CLOSE, MIVO2_ERROR_HANDLE_CLOSED, 0, "Handle is closed."},
      {0, NO_SERVER, DISCONNECT, MIVO2_ERROR_NOT_CONNECTED, 0,
       "mivo2_disconnect() failed: The handle is not connected."},
      {0, NO_SERVER, DESTROY, MIVO2_SUCCESS, kGone, nullptr},

      {1, PLAIN, CONNECT, MIVO2_ERROR_STILL_CONNECTED, 1,
       "mivo2_connect() failed: The handle is already connected."},
      {1, PLAIN, OPEN, MIVO2_SUCCESS, 2, nullptr},
      {1, OPEN_DROPS, OPEN, MIVO2_ERROR_NETWORK, 3, ""},
      {1, PLAIN, CLOSE, MIVO2_ERROR_HANDLE_CLOSED, 1, "Handle is closed."},
      {1, PLAIN, DISCONNECT, MIVO2_SUCCESS, 0, nullptr},
      {1, PLAIN, DESTROY, MIVO2_ERROR_STILL_CONNECTED, 1,
       "mivo2_handle_destroy() failed: The handle is still connected."},

      {2, PLAIN, CONNECT, MIVO2_ERROR_STILL_CONNECTED, 2,
       "mivo2_connect() failed: The handle is already connected."},
      {2, PLAIN, OPEN, MIVO2_ERROR_OPEN, 2, "mivo2_open() failed: The handle is already opened."},
      {2, PLAIN, CLOSE, MIVO2_SUCCESS, 1, nullptr},
      {2, CLOSE_DROPS, CLOSE, MIVO2_ERROR_NETWORK, 3, ""},
      {2, CLOSE_BUSY, CLOSE, MIVO2_ERROR_BUSY, 4, "mivo2_close() failed: The store is in use.\n"},
      {2, PLAIN, DISCONNECT, MIVO2_SUCCESS, 0, nullptr},
      {2, PLAIN, DESTROY, MIVO2_ERROR_STILL_CONNECTED, 2,
       "mivo2_handle_destroy() failed: The handle is still connected."},

      {3, OPEN_DROPS, CONNECT, MIVO2_ERROR_STILL_CONNECTED, 3,
       "mivo2_connect() failed: The handle is already connected."},
      {3, OPEN_DROPS, OPEN, MIVO2_ERROR_NOT_CONNECTED, 3,
       "mivo2_open() failed: The handle is not connected."},
      {3, OPEN_DROPS, CLOSE, MIVO2_ERROR_HANDLE_CLOSED, 3, "Handle is closed."},
      // Ending a lost connection fails, and the handle is unconnected all the same.
      {3, OPEN_DROPS, DISCONNECT, MIVO2_ERROR_NETWORK, 0, ""},
      {3, OPEN_DROPS, DESTROY, MIVO2_ERROR_STILL_CONNECTED, 3,
       "mivo2_handle_destroy() failed: The handle is still connected."},

      {4, CLOSE_BUSY, CONNECT, MIVO2_ERROR_STILL_CONNECTED, 4,
       "mivo2_connect() failed: The handle is already connected."},
      {4, CLOSE_BUSY, OPEN, MIVO2_ERROR_NOT_CONNECTED, 4,
       "mivo2_open() failed: The handle is not connected."},
      {4, CLOSE_BUSY, CLOSE, MIVO2_ERROR_HANDLE_CLOSED, 4, "Handle is closed."},
      {4, CLOSE_BUSY, DISCONNECT, MIVO2_SUCCESS, 0, nullptr},
      {4, CLOSE_BUSY, DESTROY, MIVO2_ERROR_STILL_CONNECTED, 4,
       "mivo2_handle_destroy() failed: The handle is still connected."},
  };
  for (const auto& row : rows) {
    const std::string name = "state " + std::to_string(row.from) + ", " + op_name(row.op) + ": ";
    const u16 port = row.serve == NO_SERVER ? 1 : serve(row.serve).port();
    _mivo2_handle_t* h = handle(port);
    Message m;
    // The way into the state: each step's result is part of the table.
    const struct {
      Op op;
      mivo2_error_t code;
    } path[] = {{CONNECT, MIVO2_SUCCESS},
                {OPEN, row.from == 3 ? MIVO2_ERROR_NETWORK : MIVO2_SUCCESS},
                {CLOSE, MIVO2_ERROR_BUSY}};
    const u32 steps = row.from == 0 ? 0 : row.from == 1 ? 1 : row.from == 4 ? 3 : 2;
    for (u32 i = 0; i < steps; i++)
      ASSERT_EQ(run(path[i].op, h, m), path[i].code) << name << m.str();
    ASSERT_EQ(state_of(h), row.from) << name;

    const u32 count = mivo2_handle_count();
    EXPECT_EQ(run(row.op, h, m), row.code) << name << m.str();
    if (row.message == nullptr) {
      EXPECT_EQ(m.p, nullptr) << name << m.str();
    } else if (row.message[0] != '\0') {
      EXPECT_EQ(m.str(), row.message) << name;
    }
    EXPECT_EQ(state_of(h), row.to) << name;
    EXPECT_EQ(mivo2_handle_count(), row.to == kGone ? count - 1 : count) << name;
    discard(h);
    server_.reset();
  }
  EXPECT_EQ(mivo2_handle_count(), 0u);
}

// The queries of a connected and an opened handle, and what a disconnect
// gives back.
TEST_F(HandleServer, ConnectedQueries) {
  SessionServer& server = serve(PLAIN);
  _mivo2_handle_t* h = handle(server.port());
  Message m;
  ASSERT_EQ(mivo2_connect(h, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_handle_is_valid(h, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(m.p, nullptr);

  const char* address = nullptr;
  EXPECT_EQ(mivo2_handle_get_reported_address(h, 0, &address, m.out()), MIVO2_SUCCESS);
  EXPECT_STREQ(address, "127.0.0.1");
  const char* identifier = nullptr;
  const mivo2_error_t identified = mivo2_handle_get_remote_identifier(h, 0, &identifier, m.out());
  EXPECT_EQ(m.p, nullptr);
  ASSERT_NE(identifier, nullptr);
  EXPECT_LE(std::strlen(identifier), 20u);
  EXPECT_EQ(identified,
            std::strcmp(identifier, "Unknown") == 0 ? MIVO2_ERROR_UNSUPPORTED : MIVO2_SUCCESS);

  EXPECT_EQ(mivo2_handle_set_socket_option(h, MIVO2_SOCKET_OPTION_KEEPALIVE_IDLE, 60, 0, m.out()),
            MIVO2_ERROR_STILL_CONNECTED);
  EXPECT_EQ(m.str(), "mivo2_handle_set_socket_option() failed: This handle must not be connected.");

  ASSERT_EQ(mivo2_open(h, MIVO2_FLAG_FOREGROUND, m.out()), MIVO2_SUCCESS) << m.str();
  uint32_t tag_length = 0;
  EXPECT_EQ(mivo2_get_tag_length(h, &tag_length, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(tag_length, 16u);
  // An open handle is not pinged.
  EXPECT_EQ(mivo2_handle_is_valid(h, 0, m.out()), MIVO2_SUCCESS);

  ASSERT_EQ(mivo2_disconnect(h, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_STREQ(identifier, "Unknown");  // the same pointer reads "Unknown" again
  EXPECT_EQ(mivo2_handle_get_reported_address(h, 0, &address, m.out()), MIVO2_ERROR_NOT_CONNECTED);
  discard(h);
  server.join();
  EXPECT_EQ(server.words(),
            "Hello|SelectServer|Authenticate|SelectCompression|SelectDifference|Ping|Open|End");
}

// The identifier is the server's connection identifier cut to 20
// characters; without one the handle keeps "Unknown". A server without the
// ZNP4 feature is refused at connect and the handle stays unconnected.
TEST_F(HandleServer, IdentifierAndFeatureGate) {
  const struct {
    const char* features;
    std::string parameters;
    mivo2_error_t connect;
    const char* message;  // of the connect
    const char* identifier;
    mivo2_error_t identified;
  } cases[] = {
      {"ZN_SERVER_FEATURES_ZNP4", "CHANNELS=32,CONNECTION_ID=7", MIVO2_SUCCESS, nullptr, "7",
       MIVO2_SUCCESS},
      {"ZN_SERVER_FEATURES_ZNP4", "CHANNELS=32,CONNECTION_ID=" + std::string(20, 'a') + "bcdef",
       MIVO2_SUCCESS, nullptr, "aaaaaaaaaaaaaaaaaaaa", MIVO2_SUCCESS},
      {"ZN_SERVER_FEATURES_ZNP4", "CHANNELS=32", MIVO2_SUCCESS, nullptr, "Unknown",
       MIVO2_ERROR_UNSUPPORTED},
      {"", "CHANNELS=32,CONNECTION_ID=7", MIVO2_ERROR_UNSUPPORTED,
       "mivo2_connect() failed: The requested differencing protocol \"ZNP4\" is not supported by "
       "the server.\n",
       "Unknown", MIVO2_ERROR_NOT_CONNECTED},
  };
  for (const auto& c : cases) {
    server_ = std::make_unique<SessionServer>();
    server_->script("Hello", [&c](transact_t* t) {
      tr_wait_eot_x(t);
      tr_write_x(t, 1, "\0\0\0\0", 4);
      tr_write_string_x(t, 4, "zarnel_server release V3.2 (01-Jan-2026)");
      if (c.features[0] != '\0') tr_write_string_x(t, 6, c.features);
      tr_write_string_x(t, 7, c.parameters.c_str());
      tr_write_string_x(t, 8, "127.0.0.1");
      tr_send_eot_x(t);
      tr_end_x(t);
      return static_cast<int>(ZN_TRANS_DONE);
    });
    server_->serve();
    _mivo2_handle_t* h = handle(server_->port());
    Message m;
    EXPECT_EQ(mivo2_connect(h, 0, m.out()), c.connect) << c.parameters;
    EXPECT_EQ(m.str(), c.message == nullptr ? "(null)" : c.message);
    const char* identifier = nullptr;
    EXPECT_EQ(mivo2_handle_get_remote_identifier(h, 0, &identifier, m.out()), c.identified);
    if (c.identified == MIVO2_ERROR_UNSUPPORTED) {
      EXPECT_EQ(m.p, nullptr);
    }
    EXPECT_STREQ(identifier, c.identifier);
    discard(h);
    server_.reset();
  }
}

// A session holds the handle open: close and disconnect are refused and the
// handle stays as it was.
TEST_F(HandleServer, SessionHoldsTheHandle) {
  SessionServer& server = serve(PLAIN);
  _mivo2_handle_t* h = handle(server.port());
  Message m;
  ASSERT_EQ(mivo2_connect(h, 0, m.out()), MIVO2_SUCCESS) << m.str();
  ASSERT_EQ(mivo2_open(h, 0, m.out()), MIVO2_SUCCESS) << m.str();
  h->session_exists = 1;
  EXPECT_EQ(mivo2_close(h, 0, m.out()), MIVO2_ERROR_SESSION);
  EXPECT_EQ(m.str(), "mivo2_close() failed: There is an open session.\n");
  EXPECT_EQ(mivo2_disconnect(h, 0, m.out()), MIVO2_ERROR_SESSION);
  EXPECT_EQ(m.str(), "mivo2_disconnect() failed: There is an unfinished session.");
  EXPECT_EQ(state_of(h), MIVO2_HANDLE_STATE_OPEN);
  h->session_exists = 0;
  discard(h);
}

// A connected handle whose connection is gone fails its ping.
TEST_F(HandleServer, IsValidPingsAConnectedHandle) {
  server_ = std::make_unique<SessionServer>();
  server_->script("Ping", [](transact_t*) { return static_cast<int>(ZN_TRANS_CLOSE); });
  server_->serve();
  _mivo2_handle_t* h = handle(server_->port());
  Message m;
  ASSERT_EQ(mivo2_connect(h, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_handle_is_valid(h, 0, m.out()), MIVO2_ERROR_INVALID_HANDLE);
  EXPECT_EQ(m.str().rfind("mivo2_handle_is_valid() failed: ", 0), 0u) << m.str();
  discard(h);
}

// A failed connect leaves the handle unconnected and ready for another try.
TEST_F(HandleServer, FailedConnectCanBeRetried) {
  SessionServer& server = serve(PLAIN, 2);
  Message m;
  _mivo2_handle_t* wrong = nullptr;
  ASSERT_EQ(mivo2_handle_create_remote("127.0.0.1", server.port(), 0, MIVO2_SECURITY_METHOD_NONE,
                                       "nonesuch", "", 0, &wrong, m.out()),
            MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_connect(wrong, 0, m.out()), MIVO2_ERROR_NETWORK_ARGUMENT) << m.str();
  EXPECT_EQ(state_of(wrong), MIVO2_HANDLE_STATE_NOT_CONNECTED);
  discard(wrong);
  _mivo2_handle_t* h = handle(server.port());
  EXPECT_EQ(mivo2_connect(h, 0, m.out()), MIVO2_SUCCESS) << m.str();
  discard(h);
}

// Two threads connect one handle: the set-up runs once, under the handle's
// mutex; the other thread finds the handle connected (it tested the state
// before taking the mutex and then connected the client a second time,
// which is a fatal assertion).
TEST_F(HandleServer, TwoThreadsConnectingOneHandle) {
  SessionServer& server = serve(PLAIN);
  _mivo2_handle_t* h = handle(server.port());
  std::barrier start(2);
  mivo2_error_t codes[2] = {};
  auto racer = [&](int i) {
    Message m;
    start.arrive_and_wait();
    codes[i] = mivo2_connect(h, 0, m.out());
  };
  std::thread a(racer, 0);
  std::thread b(racer, 1);
  a.join();
  b.join();
  EXPECT_EQ(codes[0] + codes[1], MIVO2_ERROR_STILL_CONNECTED);
  EXPECT_TRUE(codes[0] == MIVO2_SUCCESS || codes[1] == MIVO2_SUCCESS);
  EXPECT_EQ(state_of(h), MIVO2_HANDLE_STATE_CONNECTED);
  discard(h);
}

}  // namespace mivo2_handle_server_test
}  // namespace
