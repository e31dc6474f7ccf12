// A block store that stops answering in the middle of a ZNP4 store (the
// simulator stopped with SIGSTOP): with the stall limit at a second, the
// store fails within it, and every later call on that connection (the
// store's finish, the session's finish, the handle's close) returns an
// error instead of writing on a transaction left unfinished, which would
// abort the host. A new connection after the simulator resumes stores.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/blockstore_sim_fixture.h"
#include "zarnel/api/mivo2.h"

namespace {
// This folder's tests compile together: this file's names stay apart.
namespace blockstore_stall_test {

using blockstore_sim::SimApiTest;

constexpr int64_t kStallMs = 1000;

class BlockStoreStall : public SimApiTest {
 protected:
  void SetUp() override {
    // The subject is the client's stall limit. On pools on disk the resumed
    // server first stores what the stopped connection had buffered (several
    // MiB at a test pool's pace, slower under a sanitizer), which can hold
    // the new connection's store past that second; the in-memory engine
    // takes it at once.
    launch_sim({"--zn-engine", "memory"});
    initialize("blockstore_stall_test");
  }
  void TearDown() override {
    if (stopped_) kill(sim_->pid(), SIGCONT);
    finalize();
  }

  // A handle on the simulator with the short stall limit, connected and
  // open, with a started session and a store in it.
  void open_store(_mivo2_handle_t** handle, _mivo2_session_t** session, _mivo2_store_t** store) {
    ASSERT_EQ(call([&](char** m) {
                return mivo2_handle_create_remote("127.0.0.1", sim_->port(), 0,
                                                  MIVO2_SECURITY_METHOD_SHA256_AES256, "ost",
                                                  "secret", 0, handle, m);
              }),
              0u)
        << call.message;
    ASSERT_EQ(call([&](char** m) {
                return mivo2_handle_set_socket_option(*handle, MIVO2_SOCKET_OPTION_STALL_LIMIT_MS,
                                                      kStallMs, 0, m);
              }),
              0u)
        << call.message;
    ASSERT_EQ(call([&](char** m) { return mivo2_connect(*handle, 0, m); }), 0u) << call.message;
    ASSERT_EQ(call([&](char** m) { return mivo2_open(*handle, 0, m); }), 0u) << call.message;
    ASSERT_EQ(call([&](char** m) { return mivo2_session_create(*handle, 0, session, m); }), 0u);
    ASSERT_EQ(call([&](char** m) { return mivo2_session_start(*session, 0, m); }), 0u)
        << call.message;
    ASSERT_EQ(call([&](char** m) { return mivo2_store_create(*session, 0, store, m); }), 0u);
    ASSERT_EQ(call([&](char** m) { return mivo2_buffer_create(0, &buffer_, m); }), 0u);
  }
  mivo2_error_t store_bytes(_mivo2_store_t* store, const std::string& data) {
    call([&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
    EXPECT_EQ(call([&](char** m) {
                return mivo2_buffer_attach_memory(buffer_, data.data(), data.size(), 0, m);
              }),
              0u);
    return call([&](char** m) { return mivo2_store_buffer(store, buffer_, data.size(), 0, m); });
  }
  // Destroys the store, finishes the session (expecting `finished`),
  // closes and destroys the rest. After a failed connection every call
  // that needs the server fails, and what is local still goes.
  void end(_mivo2_handle_t* handle, _mivo2_session_t* session, _mivo2_store_t* store,
           bool healthy) {
    call([&](char** m) { return mivo2_buffer_destroy(buffer_, 0, m); });
    buffer_ = nullptr;
    EXPECT_EQ(call([&](char** m) { return mivo2_store_destroy(store, 0, m); }), 0u) << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_session_finish(session, 0, m); }) == 0, healthy)
        << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_session_destroy(session, 0, m); }), 0u)
        << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_close(handle, 0, m); }) == 0, healthy)
        << call.message;
    call([&](char** m) { return mivo2_disconnect(handle, 0, m); });
    EXPECT_EQ(call([&](char** m) { return mivo2_handle_destroy(handle, 0, m); }), 0u)
        << call.message;
  }

  bool stopped_ = false;
};

TEST_F(BlockStoreStall, AStoppedServerFailsTheStoreAndEveryCallAfterIt) {
  _mivo2_handle_t* handle = nullptr;
  _mivo2_session_t* session = nullptr;
  _mivo2_store_t* store = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_store(&handle, &session, &store));
  ASSERT_EQ(call([&](char** m) { return mivo2_store_start(store, MIVO2_FLAG_ZNP, m); }), 0u)
      << call.message;
  ASSERT_EQ(store_bytes(store, blockstore_sim::random_bytes(1 << 20, 1)), 0u) << call.message;

  ASSERT_EQ(kill(sim_->pid(), SIGSTOP), 0);
  stopped_ = true;
  // The client buffers what it can; the store fails once the silent server
  // holds it for the stall limit (at most a few rounds of the data that
  // fits the client's window and the sockets).
  mivo2_error_t failed = 0;
  for (int round = 0; round < 64 && failed == 0; round++) {
    failed = store_bytes(store, blockstore_sim::random_bytes(4 << 20, 2 + round));
    if (failed == 0) {
      failed = call([&](char** m) { return mivo2_store_finish(store, 0, m); });
    }
  }
  EXPECT_NE(failed, 0u) << "the store never noticed the silent server";
  EXPECT_NE(call([&](char** m) { return mivo2_store_finish(store, 0, m); }), 0u);
  end(handle, session, store, false);

  ASSERT_EQ(kill(sim_->pid(), SIGCONT), 0);
  stopped_ = false;
  handle = nullptr;
  session = nullptr;
  store = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_store(&handle, &session, &store));
  ASSERT_EQ(call([&](char** m) { return mivo2_store_start(store, MIVO2_FLAG_ZNP, m); }), 0u)
      << call.message;
  EXPECT_EQ(store_bytes(store, blockstore_sim::random_bytes(1 << 20, 99)), 0u) << call.message;
  EXPECT_EQ(call([&](char** m) { return mivo2_store_finish(store, 0, m); }), 0u) << call.message;
  end(handle, session, store, true);
}

}  // namespace blockstore_stall_test
}  // namespace
