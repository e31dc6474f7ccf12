// Sixteen clients that log in and go quiet hold every slot of the
// simulator's block store; with its idle limit at a second the store drops
// them, the seventeenth client is served, and a dropped client's next call
// fails cleanly instead of waiting or aborting. (The server's own tests
// show the lock-out itself on a clock they move.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/blockstore_sim_fixture.h"
#include "zarnel/api/mivo2.h"

namespace {
// This folder's tests compile together: this file's names stay apart.
namespace blockstore_idle_test {

using blockstore_sim::SimApiTest;

constexpr int kSlots = 16;  // the simulator's zn_max_clients default

class BlockStoreIdle : public SimApiTest {
 protected:
  void SetUp() override {
    launch_sim({"--zn-master-idle-timeout-secs", "1"});
    initialize("blockstore_idle_test");
  }
  void TearDown() override {
    for (_mivo2_handle_t* h : handles_) {
      call([&](char** m) { return mivo2_disconnect(h, 0, m); });
      call([&](char** m) { return mivo2_handle_destroy(h, 0, m); });
    }
    finalize();
  }

  // A connected, opened handle, or the connect's error.
  mivo2_error_t log_in(_mivo2_handle_t** h) {
    if (call([&](char** m) {
          return mivo2_handle_create_remote("127.0.0.1", sim_->port(), 0,
                                            MIVO2_SECURITY_METHOD_SHA256_AES256, "ost", "secret", 0,
                                            h, m);
        }) != 0)
      return call.code;
    handles_.push_back(*h);
    if (call([&](char** m) { return mivo2_connect(*h, 0, m); }) != 0) return call.code;
    return call([&](char** m) { return mivo2_open(*h, 0, m); });
  }

  std::vector<_mivo2_handle_t*> handles_;
};

TEST_F(BlockStoreIdle, IdleLoggedInClientsGiveTheirSlotsBack) {
  std::vector<_mivo2_handle_t*> idle(kSlots);
  for (_mivo2_handle_t*& h : idle) ASSERT_EQ(log_in(&h), 0u) << call.message;

  // The sixteen hold every slot until the store drops one: the next client
  // is served only then, however long the log-ins took. Each try waits for
  // the store's answer; the deadline only catches a store that never gives
  // a slot back.
  _mivo2_handle_t* next = nullptr;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < give_up) served = log_in(&next) == 0;
  ASSERT_TRUE(served) << "no idle client was dropped: " << call.message;
  _mivo2_session_t* session = nullptr;
  ASSERT_EQ(call([&](char** m) { return mivo2_session_create(next, 0, &session, m); }), 0u);
  EXPECT_EQ(call([&](char** m) { return mivo2_session_start(session, 0, m); }), 0u) << call.message;
  EXPECT_EQ(call([&](char** m) { return mivo2_session_finish(session, 0, m); }), 0u)
      << call.message;
  EXPECT_EQ(call([&](char** m) { return mivo2_session_destroy(session, 0, m); }), 0u);

  // The first client's limit fell due first: dropped by the time any was,
  // it learns it on its next call, an error like any lost connection.
  _mivo2_session_t* late = nullptr;
  ASSERT_EQ(call([&](char** m) { return mivo2_session_create(idle[0], 0, &late, m); }), 0u);
  EXPECT_NE(call([&](char** m) { return mivo2_session_start(late, 0, m); }), 0u);
  EXPECT_EQ(call([&](char** m) { return mivo2_session_destroy(late, 0, m); }), 0u) << call.message;
}

}  // namespace blockstore_idle_test
}  // namespace
