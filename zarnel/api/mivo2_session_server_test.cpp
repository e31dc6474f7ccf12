// API sessions against the in-process session server: the state table of
// start, finish, destroy and a store or retrieve create (the operation
// move the creates share), the refusals around it, failures from the
// server, and the two places where threads meet a session.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "halvex/foundation/hx_error.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_handle.h"
#include "zarnel/api/mivo2_session.h"
#include "zarnel/api/mivo2_testing.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_session_server_testing.h"

using mivo2_testing::Message;
using zn_session_testing::SessionServer;

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace mivo2_session_server_test {

enum Op { START, FINISH, DESTROY, CREATE_OPERATION, END_OPERATION };

const char* op_name(Op op) {
  switch (op) {
    case START:
      return "start";
    case FINISH:
      return "finish";
    case DESTROY:
      return "destroy";
    case CREATE_OPERATION:
      return "store or retrieve create";
    case END_OPERATION:
      return "store or retrieve destroy";
  }
  return "?";
}

constexpr u32 kGone = 99;  // the session was destroyed

class SessionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Message m;
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
    server_ = std::make_unique<SessionServer>();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      Message m;
      EXPECT_EQ(mivo2_disconnect(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
      EXPECT_EQ(mivo2_handle_destroy(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    server_.reset();
    mivo2_testing::finalise_if_initialised();
  }

  // A handle on the server, connected and, with `open`, opened.
  _mivo2_handle_t* connect(bool open = true) {
    server_->serve();
    Message m;
    EXPECT_EQ(
        mivo2_handle_create_remote("127.0.0.1", server_->port(), 0, MIVO2_SECURITY_METHOD_NONE,
                                   "vs1", "", 0, &handle_, m.out()),
        MIVO2_SUCCESS)
        << m.str();
    EXPECT_EQ(mivo2_connect(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    if (open) {
      EXPECT_EQ(mivo2_open(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    return handle_;
  }

  _mivo2_session_t* create() {
    Message m;
    _mivo2_session_t* s = nullptr;
    EXPECT_EQ(mivo2_session_create(handle_, 0, &s, m.out()), MIVO2_SUCCESS) << m.str();
    EXPECT_EQ(m.p, nullptr);
    return s;
  }

  static mivo2_error_t run(Op op, _mivo2_session_t* s, Message& m) {
    switch (op) {
      case START:
        return mivo2_session_start(s, 0, m.out());
      case FINISH:
        return mivo2_session_finish(s, 0, m.out());
      case DESTROY:
        return mivo2_session_destroy(s, 0, m.out());
      case CREATE_OPERATION:
        return mivo2_session_enter_operation_internal("mivo2_retrieve_create", s, m.out());
      case END_OPERATION:
        m.reset();
        mivo2_session_leave_operation_internal(s);
        return MIVO2_SUCCESS;
    }
    return MIVO2_ERROR_INTERNAL;
  }

  static u32 state_of(_mivo2_session_t* s) {
    Message m;
    u32 state = kGone;
    EXPECT_EQ(mivo2_session_get_state(s, &state, 0, m.out()), MIVO2_SUCCESS) << m.str();
    return state;
  }

  // Back to not started, then destroyed.
  static void discard(_mivo2_session_t* s) {
    Message m;
    if (state_of(s) == MIVO2_SESSION_STATE_IN_OPERATION) mivo2_session_leave_operation_internal(s);
    if (state_of(s) == MIVO2_SESSION_STATE_STARTED) mivo2_session_finish(s, 0, m.out());
    EXPECT_EQ(mivo2_session_destroy(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  }

  std::unique_ptr<SessionServer> server_;
  _mivo2_handle_t* handle_ = nullptr;
};

// Every session state against every entry that moves it. A row makes a new
// session on the one open handle, brings it into `from` (1: start; 2: and
// a create), runs `op`, and looks at the answer, the state and what went
// over the wire.
TEST_F(SessionServerTest, StateTable) {
  const struct {
    u32 from;
    Op op;
    mivo2_error_t code;
    u32 to;
    const char* message;  // NULL: none
    const char* sent;     // the transactions the entry sent
  } rows[] = {
      {0, START, MIVO2_SUCCESS, 1, nullptr, "|TransactionStart"},
      {0, FINISH, MIVO2_ERROR_SESSION, 0,
       "mivo2_session_finish() failed: Session already finished.", ""},
      {0, DESTROY, MIVO2_SUCCESS, kGone, nullptr, ""},
      {0, CREATE_OPERATION, MIVO2_ERROR_SESSION, 0,
       "mivo2_retrieve_create() failed: Session not started.", ""},

      {1, START, MIVO2_ERROR_SESSION, 1, "mivo2_session_start() failed: Session already started.",
       ""},
      {1, FINISH, MIVO2_SUCCESS, 0, nullptr, "|TransactionFinish"},
      {1, DESTROY, MIVO2_ERROR_SESSION, 1,
       "mivo2_session_destroy() failed: Session has been started.", ""},
      {1, CREATE_OPERATION, MIVO2_SUCCESS, 2, nullptr, ""},

      {2, START, MIVO2_ERROR_IN_USE, 2, "mivo2_session_start() failed: Session still in operation.",
       ""},
      {2, FINISH, MIVO2_ERROR_IN_USE, 2,
       "mivo2_session_finish() failed: Session still in operation.", ""},
      {2, DESTROY, MIVO2_ERROR_IN_USE, 2,
       "mivo2_session_destroy() failed: Session still in operation.", ""},
      {2, CREATE_OPERATION, MIVO2_ERROR_SESSION, 2,
       "mivo2_retrieve_create() failed: Session still in operation.", ""},
      {2, END_OPERATION, MIVO2_SUCCESS, 1, nullptr, ""},
  };
  connect();
  for (const auto& row : rows) {
    const std::string name = "state " + std::to_string(row.from) + ", " + op_name(row.op) + ": ";
    _mivo2_session_t* s = create();
    ASSERT_NE(s, nullptr);
    Message m;
    if (row.from >= 1) {
      ASSERT_EQ(mivo2_session_start(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    if (row.from == 2) {
      ASSERT_EQ(run(CREATE_OPERATION, s, m), MIVO2_SUCCESS) << m.str();
    }
    ASSERT_EQ(state_of(s), row.from) << name;

    const std::string before = server_->words();
    EXPECT_EQ(run(row.op, s, m), row.code) << name << m.str();
    if (row.message == nullptr) {
      EXPECT_EQ(m.p, nullptr) << name << m.str();
    } else {
      EXPECT_EQ(m.str(), row.message) << name;
    }
    EXPECT_EQ(server_->words().substr(before.size()), row.sent) << name;
    if (row.to == kGone) {
      EXPECT_EQ(handle_->session_exists, 0) << name;
      continue;
    }
    EXPECT_EQ(state_of(s), row.to) << name;
    EXPECT_EQ(handle_->session_exists, 1) << name;
    discard(s);
  }
  // The connection stayed in step throughout.
  Message m;
  EXPECT_EQ(mivo2_handle_is_valid(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
}

// A handle has one session: a second create is refused, clears the
// caller's pointer and leaves the first at work.
TEST_F(SessionServerTest, SecondCreateOnAHandle) {
  connect();
  _mivo2_session_t* first = create();
  Message m;
  _mivo2_session_t* second = first;
  EXPECT_EQ(mivo2_session_create(handle_, 0, &second, m.out()), MIVO2_ERROR_SESSION);
  EXPECT_EQ(m.str(),
            "mivo2_session_create() failed: There is already a session created for this handle.");
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(mivo2_session_start(first, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_session_finish(first, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_session_destroy(first, 0, m.out()), MIVO2_SUCCESS) << m.str();
  // Gone: a new one may be made.
  discard(create());
}

TEST_F(SessionServerTest, CreateNeedsAnOpenHandle) {
  connect(false);
  Message m;
  _mivo2_session_t* s = nullptr;
  EXPECT_EQ(mivo2_session_create(handle_, 0, &s, m.out()), MIVO2_ERROR_NOT_CONNECTED);
  EXPECT_EQ(m.str(), "mivo2_session_create() failed: The handle is not open.");
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(handle_->session_exists, 0);
}

// The session holds its handle open until it is destroyed, which needs a
// finish first.
TEST_F(SessionServerTest, DestroyAfterFinishFreesTheHandle) {
  connect();
  _mivo2_session_t* s = create();
  Message m;
  ASSERT_EQ(mivo2_session_start(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_session_destroy(s, 0, m.out()), MIVO2_ERROR_SESSION);
  EXPECT_EQ(mivo2_close(handle_, 0, m.out()), MIVO2_ERROR_SESSION);
  EXPECT_EQ(mivo2_session_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_session_destroy(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_close(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
}

// The server refuses the bracket: a failed start leaves the session not
// started; a failed finish still finishes it, so it can be destroyed.
TEST_F(SessionServerTest, ServerRefusesTheBracket) {
  u64 refusal = es_create(ZN_ERROR_BUSY, "No sessions now.");
  int starts = 0;
  // The first start is refused, the second accepted.
  server_->script("TransactionStart", [&](transact_t* t) {
    return SessionServer::bracket(t, starts++ == 0 ? refusal : 0);
  });
  server_->finish_error = es_create(ZN_ERROR_CALL_ORDER, "No session to finish.");
  connect();
  _mivo2_session_t* s = create();
  Message m;
  EXPECT_EQ(mivo2_session_start(s, 0, m.out()), MIVO2_ERROR_BUSY);
  EXPECT_EQ(m.str(), "mivo2_session_start() failed: No sessions now.\n");
  EXPECT_EQ(state_of(s), MIVO2_SESSION_STATE_NOT_STARTED);
  EXPECT_EQ(mivo2_session_start(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_session_finish(s, 0, m.out()), MIVO2_ERROR_SESSION);
  EXPECT_EQ(m.str(),
            "mivo2_session_finish() failed: Unable to finish the current transaction.\n"
            "     No session to finish.\n");
  EXPECT_EQ(state_of(s), MIVO2_SESSION_STATE_NOT_STARTED);
  EXPECT_EQ(mivo2_session_destroy(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_close(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
  es_free(refusal);
}

// The session check of every entry, flags, and the output parameters.
TEST_F(SessionServerTest, Refusals) {
  connect();
  _mivo2_session_t* s = create();
  _mivo2_session_t corrupt{};
  corrupt.mag1 = MIVO2_SESSION_MAG1;
  u32 value = 0;
  const struct {
    const char* entry;
    std::function<mivo2_error_t(_mivo2_session_t*, Message&)> call;
  } entries[] = {
      {"mivo2_session_start",
       [](_mivo2_session_t* x, Message& m) { return mivo2_session_start(x, 0, m.out()); }},
      {"mivo2_session_finish",
       [](_mivo2_session_t* x, Message& m) { return mivo2_session_finish(x, 0, m.out()); }},
      {"mivo2_session_destroy",
       [](_mivo2_session_t* x, Message& m) { return mivo2_session_destroy(x, 0, m.out()); }},
      {"mivo2_session_get_state",
       [&](_mivo2_session_t* x, Message& m) {
         return mivo2_session_get_state(x, &value, 0, m.out());
       }},
      {"mivo2_session_get_tag_length",
       [&](_mivo2_session_t* x, Message& m) {
         return mivo2_session_get_tag_length(x, &value, m.out());
       }},
      {"mivo2_retrieve_create",
       [](_mivo2_session_t* x, Message& m) {
         return check_session_started_internal("mivo2_retrieve_create", x, m.out());
       }},
  };
  Message m;
  for (const auto& e : entries) {
    EXPECT_EQ(e.call(nullptr, m), MIVO2_ERROR_INVALID_SESSION) << e.entry;
    EXPECT_EQ(m.str(), std::string(e.entry) + "() failed: Invalid NULL session.");
    EXPECT_EQ(e.call(&corrupt, m), MIVO2_ERROR_INVALID_SESSION) << e.entry;
    EXPECT_EQ(m.str(), std::string(e.entry) + "() failed: Corrupted MIVO session.");
  }
  EXPECT_EQ(mivo2_session_start(s, 0x10, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_session_start() failed: Invalid flag encountered '0x00000010'.");
  EXPECT_EQ(mivo2_session_get_state(s, nullptr, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_session_get_state() failed: Parameter \"p_session_state\" is NULL.");
  EXPECT_EQ(mivo2_session_get_tag_length(s, nullptr, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_session_get_tag_length() failed: Parameter \"tag_length\" is NULL.");
  EXPECT_EQ(mivo2_session_get_tag_length(s, &value, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(value, 16u);
  discard(s);
}

// Reading the state never waits for the handle's mutex: while a start
// holds it across its exchange (the server answers only when the test lets
// it), the state and the started check answer at once, and the start then
// completes.
TEST_F(SessionServerTest, StateReadsDuringAStart) {
  std::promise<void> arrived;
  std::promise<void> answer;
  std::shared_future<void> go = answer.get_future().share();
  server_->script("TransactionStart", [&, go](transact_t* t) {
    arrived.set_value();
    go.wait();
    return SessionServer::bracket(t, 0);
  });
  connect();
  _mivo2_session_t* s = create();
  mivo2_error_t started = MIVO2_ERROR_INTERNAL;
  std::thread starter([&] {
    Message m;
    started = mivo2_session_start(s, 0, m.out());
  });
  arrived.get_future().wait();
  EXPECT_EQ(state_of(s), MIVO2_SESSION_STATE_NOT_STARTED);
  Message m;
  EXPECT_EQ(check_session_started_internal("mivo2_retrieve_create", s, m.out()),
            MIVO2_ERROR_SESSION);
  EXPECT_EQ(m.str(), "mivo2_retrieve_create() failed: Session not started.");
  answer.set_value();
  starter.join();
  EXPECT_EQ(started, MIVO2_SUCCESS);
  EXPECT_EQ(state_of(s), MIVO2_SESSION_STATE_STARTED);
  discard(s);
}

// Two creates in one started session: the started test and the move into
// operation are one step, so exactly one of them gets the session, every
// time, and the other is told it is in operation.
TEST_F(SessionServerTest, TwoThreadsCreatingInOneSession) {
  connect();
  _mivo2_session_t* s = create();
  Message m;
  ASSERT_EQ(mivo2_session_start(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  for (int round = 0; round < 50; round++) {
    std::barrier together(2);
    mivo2_error_t codes[2] = {};
    std::string texts[2];
    auto racer = [&](int i) {
      Message own;
      together.arrive_and_wait();
      codes[i] = mivo2_session_enter_operation_internal("mivo2_retrieve_create", s, own.out());
      texts[i] = own.str();
    };
    std::thread a(racer, 0);
    std::thread b(racer, 1);
    a.join();
    b.join();
    const int winner = codes[0] == MIVO2_SUCCESS ? 0 : 1;
    ASSERT_EQ(codes[winner], MIVO2_SUCCESS) << round;
    ASSERT_EQ(codes[1 - winner], MIVO2_ERROR_SESSION) << round;
    EXPECT_EQ(texts[1 - winner], "mivo2_retrieve_create() failed: Session still in operation.");
    mivo2_session_leave_operation_internal(s);
  }
  EXPECT_EQ(state_of(s), MIVO2_SESSION_STATE_STARTED);
  discard(s);
}

}  // namespace mivo2_session_server_test
}  // namespace
