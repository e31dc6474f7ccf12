// What the block-store API tests against vexa-sim share: the simulator for
// one test, the entry caller that keeps each entry's message, and a base
// fixture holding the API open on the simulator (handle, buffer, session).
// A test starts the simulator with the arguments it needs, opens the API
// when it wants, and tears down in the order the API expects: the session,
// the handle, the buffer, then the library, then the simulator.
// Header-only, for the tests of this folder; every function is inline.
#ifndef TESTS_SUPPORT_BLOCKSTORE_SIM_FIXTURE_H
#define TESTS_SUPPORT_BLOCKSTORE_SIM_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/build_tree.h"
#include "testsupport/file_testing.h"
#include "testsupport/sim_process_testing.h"
#include "zarnel/api/mivo2.h"

namespace blockstore_sim {

// One vexa-sim with its block store on a free port (or `zn_port`), the
// user admin:secret and `args` after them, which must stop cleanly on
// SIGTERM.
class Sim : public test_sim::SimProcess {
 public:
  explicit Sim(std::vector<std::string> args, int zn_port = 0)
      : SimProcess(test_sim::blockstore_argv(KORVANE_SIM_TOOL, args, zn_port)) {}
  ~Sim() { EXPECT_EQ(stop(SIGTERM), 0) << "vexa-sim status"; }
};

// Runs an entry and keeps its message; the result is the entry's code.
struct Call {
  mivo2_error_t code = 0;
  std::string message;
  template <typename F>
  mivo2_error_t operator()(F&& entry) {
    char* m = nullptr;
    code = entry(&m);
    message = m != nullptr ? m : "";
    mivo2_free_error_message(m);
    return code;
  }
};

// `n` bytes from a 64-bit generator seeded with `seed`, a word at a time.
inline std::string random_bytes(uint64_t n, uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string data(n, '\0');
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t word = generator();
    std::memcpy(data.data() + i, &word, 8);
  }
  for (; i < n; i++) data[i] = static_cast<char>(generator());
  return data;
}

inline std::string read_file(const std::string& path) {
  return korvane_test::read_whole_file(path);
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The API open on a simulator, as the plug-in's bridge holds it: a remote
// handle on the virtual server "ost", a buffer and a started session.
class SimApiTest : public ::testing::Test {
 protected:
  // Starts the simulator with `args` and checks that its block store
  // listens.
  void launch_sim(std::vector<std::string> args) {
    sim_ = std::make_unique<Sim>(std::move(args));
    ASSERT_NE(sim_->port(), 0u);
  }
  void initialize(const char* program) {
    ASSERT_EQ(call([&](char** m) { return mivo2_initialize(program, m); }), 0u) << call.message;
    initialised_ = true;
  }
  // Connects and opens a handle on the simulator with `method` and
  // `password`, then creates the buffer and starts a session.
  void open_api(uint32_t method = MIVO2_SECURITY_METHOD_NONE, const char* password = "") {
    ASSERT_EQ(call([&](char** m) {
                return mivo2_handle_create_remote("127.0.0.1", sim_->port(), 0, method, "ost",
                                                  password, 0, &handle_, m);
              }),
              0u)
        << call.message;
    ASSERT_EQ(call([&](char** m) { return mivo2_connect(handle_, 0, m); }), 0u) << call.message;
    ASSERT_EQ(call([&](char** m) { return mivo2_open(handle_, 0, m); }), 0u) << call.message;
    ASSERT_EQ(call([&](char** m) { return mivo2_buffer_create(0, &buffer_, m); }), 0u);
    new_session();
  }
  void new_session() {
    ASSERT_EQ(call([&](char** m) { return mivo2_session_create(handle_, 0, &session_, m); }), 0u)
        << call.message;
    ASSERT_EQ(call([&](char** m) { return mivo2_session_start(session_, 0, m); }), 0u)
        << call.message;
  }
  void end_session() {
    EXPECT_EQ(call([&](char** m) { return mivo2_session_finish(session_, 0, m); }), 0u)
        << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_session_destroy(session_, 0, m); }), 0u)
        << call.message;
    session_ = nullptr;
  }
  // Ends what open_api made, whatever part of it was made.
  void close_api() {
    if (session_ != nullptr) end_session();
    if (handle_ != nullptr) {
      EXPECT_EQ(call([&](char** m) { return mivo2_close(handle_, 0, m); }), 0u) << call.message;
      EXPECT_EQ(call([&](char** m) { return mivo2_disconnect(handle_, 0, m); }), 0u)
          << call.message;
      EXPECT_EQ(call([&](char** m) { return mivo2_handle_destroy(handle_, 0, m); }), 0u);
      handle_ = nullptr;
    }
    if (buffer_ != nullptr) {
      call([&](char** m) { return mivo2_buffer_destroy(buffer_, 0, m); });
      buffer_ = nullptr;
    }
  }
  void finalize() {
    if (!initialised_) return;
    EXPECT_EQ(call([](char** m) { return mivo2_finalize(m); }), 0u) << call.message;
    initialised_ = false;
  }

  Call call;
  std::unique_ptr<Sim> sim_;
  bool initialised_ = false;
  _mivo2_handle_t* handle_ = nullptr;
  _mivo2_session_t* session_ = nullptr;
  _mivo2_buffer_t* buffer_ = nullptr;
};

}  // namespace blockstore_sim

#endif  // TESTS_SUPPORT_BLOCKSTORE_SIM_FIXTURE_H
