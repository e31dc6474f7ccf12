// API stores against the in-process session server, whose StreamBLOB half
// stores into the fake engine: the state table of every store entry, the
// edge cases of each buffer kind, the refusals taken before any work, and
// what reaches the store byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "zarnel/api/mivo2_buffer.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_handle.h"
#include "zarnel/api/mivo2_session.h"
#include "zarnel/api/mivo2_store.h"
#include "zarnel/api/mivo2_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/server/zn_trans_stream_server.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_server_testing.h"

using mivo2_testing::Message;
using zn_session_testing::SessionServer;

namespace {

constexpr u32 kGone = 99;  // the store was destroyed

// A session on the in-process server whose StreamBLOB half works on a
// session of the fake engine's pool, begun by TransactionStart.
class StoreServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Message m;
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
    server_ = std::make_unique<SessionServer>();
    ASSERT_EQ(engine_.create_pool("/stores/fake", nullptr, &pool_), 0u);
    ASSERT_EQ(pool_->open(0, 0, nullptr), 0u);
    server_->script("TransactionStart", [this](transact_t* t) {
      const u64 es = served_ ? es_create(ZN_ERROR_CALL_ORDER, "A session is running.")
                             : pool_->begin_session(nullptr, &served_);
      const int result = SessionServer::bracket(t, es);
      if (es) es_free(es);
      return result;
    });
    server_->script("TransactionFinish", [this](transact_t* t) {
      if (served_) served_->end();
      served_ = nullptr;
      return SessionServer::bracket(t, 0);
    });
    server_->script("StreamBLOB", [this](transact_t* t) {
      return zn_trans_stream_server(t, nullptr, served_, nullptr, compression_.load(), nullptr);
    });
    server_->serve();
    ASSERT_EQ(
        mivo2_handle_create_remote("127.0.0.1", server_->port(), 0, MIVO2_SECURITY_METHOD_NONE,
                                   "vs1", "", 0, &handle_, m.out()),
        MIVO2_SUCCESS)
        << m.str();
    ASSERT_EQ(mivo2_connect(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    compression_ = zn_client_get_compression(zn_handle_get_client(handle_->library_handle));
    ASSERT_EQ(mivo2_open(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    ASSERT_EQ(mivo2_session_create(handle_, 0, &session_, m.out()), MIVO2_SUCCESS) << m.str();
    ASSERT_EQ(mivo2_session_start(session_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    ASSERT_EQ(mivo2_buffer_create(0, &buffer_, m.out()), MIVO2_SUCCESS) << m.str();
  }
  void TearDown() override {
    Message m;
    if (buffer_ != nullptr) mivo2_buffer_destroy(buffer_, 0, m.out());
    if (session_ != nullptr) {
      EXPECT_EQ(mivo2_session_finish(session_, 0, m.out()), MIVO2_SUCCESS) << m.str();
      EXPECT_EQ(mivo2_session_destroy(session_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    if (handle_ != nullptr) {
      EXPECT_EQ(mivo2_disconnect(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
      EXPECT_EQ(mivo2_handle_destroy(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    if (server_) server_->join();
    if (served_) served_->end();
    server_.reset();
    if (pool_ != nullptr) {
      EXPECT_EQ(pool_->close(false, nullptr), 0u);
      pool_->destroy();
    }
    mivo2_testing::finalise_if_initialised();
  }

  _mivo2_store_t* create() {
    Message m;
    _mivo2_store_t* s = nullptr;
    EXPECT_EQ(mivo2_store_create(session_, 0, &s, m.out()), MIVO2_SUCCESS) << m.str();
    return s;
  }

  // Stores `data` from memory in the started store `s`.
  mivo2_error_t put(_mivo2_store_t* s, const std::string& data, u64 length, Message& m) {
    if (buffer_->type != MIVO2_BUFFER_TYPE_DETACHED) mivo2_buffer_detach(buffer_, 0, m.out());
    EXPECT_EQ(mivo2_buffer_attach_memory(buffer_, data.data(), data.size(), 0, m.out()),
              MIVO2_SUCCESS);
    return mivo2_store_buffer(s, buffer_, length, 0, m.out());
  }

  // The tag of the last BLOB the store gave, as the engine's bytes.
  std::string tag_of(_mivo2_store_t* s) {
    return std::string(reinterpret_cast<const char*>(s->tag_buffer + 1), s->tag_buffer[0]);
  }

  std::string stored(const std::string& tag) {
    zn::fake_blob blob;
    if (!engine_.get_blob(tag, &blob)) return "(absent)";
    return blob.data;
  }

  // Starts, stores `data` in pieces of `piece` bytes, finishes.
  void store_in_pieces(_mivo2_store_t* s, const std::string& data, u64 piece) {
    Message m;
    ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
    for (u64 at = 0; at < data.size(); at += piece) {
      const std::string part = data.substr(at, piece);
      ASSERT_EQ(put(s, part, 0, m), MIVO2_SUCCESS) << m.str();
    }
    ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  }

  zn::fake_store_engine engine_;
  zn::scoped_store_engine registered_{&engine_};
  zn::pool_port* pool_ = nullptr;
  zn::session_port* served_ = nullptr;  // the session the server half serves
  std::atomic<u32> compression_{0};
  std::unique_ptr<SessionServer> server_;
  _mivo2_handle_t* handle_ = nullptr;
  _mivo2_session_t* session_ = nullptr;
  _mivo2_buffer_t* buffer_ = nullptr;
};

enum Op {
  START,
  BUFFER,
  SEEK,
  LENGTH,
  TELL,
  TAG,
  CANCEL,
  FINISH,
  FILE_STORE,
  INCREMENT,
  OPERATION_STATISTICS,
  LINK_STATISTICS,
  DESTROY,
};

const char* op_name(Op op) {
  static const char* const names[] = {"start",
                                      "buffer",
                                      "seek",
                                      "length",
                                      "tell",
                                      "tag",
                                      "cancel",
                                      "finish",
                                      "file",
                                      "add references",
                                      "operation statistics",
                                      "link statistics",
                                      "destroy"};
  return names[op];
}

// Every state a store reaches through its own entries against every entry:
// the answer and the state it leaves. A row makes a new store, brings it
// into `from`, runs `op` and reads the state under nothing but the test's
// own thread. (State 4, tagged and finished, needs a server without
// tag-before-finish; this server offers it, so its rows are not here.)
TEST_F(StoreServer, StateTable) {
  const std::string data = "some bytes of a BLOB";
  const struct {
    u32 from;
    Op op;
    mivo2_error_t code;
    u32 to;
  } rows[] = {
      {0, START, MIVO2_SUCCESS, 1},
      {1, START, MIVO2_ERROR_ALREADY_STARTED, 1},
      {2, START, MIVO2_ERROR_IN_USE, 2},
      {3, START, MIVO2_SUCCESS, 1},
      {5, START, MIVO2_ERROR_IN_USE, 5},
      {7, START, MIVO2_ERROR_IN_USE, 7},

      {0, BUFFER, MIVO2_ERROR_NOT_STARTED, 0},
      {1, BUFFER, MIVO2_SUCCESS, 1},
      {2, BUFFER, MIVO2_ERROR_NOT_STARTED, 2},
      {3, BUFFER, MIVO2_ERROR_NOT_STARTED, 3},
      {5, BUFFER, MIVO2_ERROR_NOT_STARTED, 5},
      {7, BUFFER, MIVO2_ERROR_NOT_STARTED, 7},

      {0, SEEK, MIVO2_ERROR_NOT_STARTED, 0},
      {1, SEEK, MIVO2_SUCCESS, 1},
      {2, SEEK, MIVO2_ERROR_NOT_STARTED, 2},
      {3, SEEK, MIVO2_ERROR_NOT_STARTED, 3},
      {5, SEEK, MIVO2_ERROR_NOT_STARTED, 5},
      {7, SEEK, MIVO2_ERROR_NOT_STARTED, 7},

      {0, LENGTH, MIVO2_ERROR_NOT_STARTED, 0},
      {1, LENGTH, MIVO2_SUCCESS, 1},
      {2, LENGTH, MIVO2_ERROR_NOT_STARTED, 2},
      {3, LENGTH, MIVO2_ERROR_NOT_STARTED, 3},
      {5, LENGTH, MIVO2_ERROR_NOT_STARTED, 5},
      {7, LENGTH, MIVO2_ERROR_NOT_STARTED, 7},

      {0, TELL, MIVO2_ERROR_NOT_STARTED, 0},
      {1, TELL, MIVO2_SUCCESS, 1},
      {2, TELL, MIVO2_ERROR_NOT_STARTED, 2},
      {3, TELL, MIVO2_ERROR_NOT_STARTED, 3},
      {5, TELL, MIVO2_ERROR_NOT_STARTED, 5},
      {7, TELL, MIVO2_ERROR_NOT_STARTED, 7},

      {0, TAG, MIVO2_ERROR_NOT_STARTED, 0},
      {1, TAG, MIVO2_SUCCESS, 2},
      {2, TAG, MIVO2_SUCCESS, 2},
      {3, TAG, MIVO2_SUCCESS, 3},
      {5, TAG, MIVO2_ERROR_CANCELLED, 5},
      {7, TAG, MIVO2_ERROR_OPERATION_IN_ERROR, 7},

      {0, CANCEL, MIVO2_ERROR_NOT_STARTED, 0},
      {1, CANCEL, MIVO2_SUCCESS, 5},
      {2, CANCEL, MIVO2_ERROR_NOT_STARTED, 2},
      {3, CANCEL, MIVO2_ERROR_NOT_STARTED, 3},
      {5, CANCEL, MIVO2_ERROR_NOT_STARTED, 5},
      {7, CANCEL, MIVO2_ERROR_NOT_STARTED, 7},

      {0, FINISH, MIVO2_ERROR_NOT_STARTED, 0},
      {1, FINISH, MIVO2_SUCCESS, 3},
      {2, FINISH, MIVO2_SUCCESS, 3},
      {3, FINISH, MIVO2_ERROR_NOT_STARTED, 3},
      {5, FINISH, MIVO2_SUCCESS, 3},
      {7, FINISH, MIVO2_SUCCESS, 3},

      // Whole-file stores are not in this client yet: the states that
      // allow one answer so and stay.
      {0, FILE_STORE, MIVO2_ERROR_UNSUPPORTED, 0},
      {1, FILE_STORE, MIVO2_ERROR_ALREADY_STARTED, 1},
      {2, FILE_STORE, MIVO2_ERROR_ALREADY_STARTED, 2},
      {3, FILE_STORE, MIVO2_ERROR_UNSUPPORTED, 3},
      {5, FILE_STORE, MIVO2_ERROR_ALREADY_STARTED, 5},
      {7, FILE_STORE, MIVO2_ERROR_ALREADY_STARTED, 7},

      // Allowed states reach the library, which cannot add references yet.
      // State 2 is refused on a remote server: the early tag left the
      // stream open on the connection.
      {0, INCREMENT, MIVO2_ERROR_UNSUPPORTED, 0},
      {1, INCREMENT, MIVO2_ERROR_ALREADY_STARTED, 1},
      {2, INCREMENT, MIVO2_ERROR_ALREADY_STARTED, 2},
      {3, INCREMENT, MIVO2_ERROR_UNSUPPORTED, 3},
      {5, INCREMENT, MIVO2_ERROR_UNSUPPORTED, 5},
      {7, INCREMENT, MIVO2_ERROR_UNSUPPORTED, 7},

      {0, OPERATION_STATISTICS, MIVO2_ERROR_NOT_STARTED, 0},
      {1, OPERATION_STATISTICS, MIVO2_SUCCESS, 1},
      {2, OPERATION_STATISTICS, MIVO2_SUCCESS, 2},
      {3, OPERATION_STATISTICS, MIVO2_SUCCESS, 3},
      // A cancelled store reports nothing and stays cancelled.
      {5, OPERATION_STATISTICS, MIVO2_ERROR_BUSY, 5},
      {7, OPERATION_STATISTICS, MIVO2_ERROR_OPERATION_IN_ERROR, 7},

      {0, LINK_STATISTICS, MIVO2_SUCCESS, 0},
      {1, LINK_STATISTICS, MIVO2_SUCCESS, 1},
      {2, LINK_STATISTICS, MIVO2_SUCCESS, 2},
      {3, LINK_STATISTICS, MIVO2_SUCCESS, 3},
      {5, LINK_STATISTICS, MIVO2_SUCCESS, 5},
      {7, LINK_STATISTICS, MIVO2_SUCCESS, 7},

      {0, DESTROY, MIVO2_SUCCESS, kGone},
      {1, DESTROY, MIVO2_ERROR_IN_USE, 1},
      {2, DESTROY, MIVO2_ERROR_IN_USE, 2},
      {3, DESTROY, MIVO2_SUCCESS, kGone},
      {5, DESTROY, MIVO2_ERROR_IN_USE, 5},
      {7, DESTROY, MIVO2_SUCCESS, kGone},
  };
  for (const auto& row : rows) {
    const std::string name = "state " + std::to_string(row.from) + ", " + op_name(row.op) + ": ";
    _mivo2_store_t* s = create();
    ASSERT_NE(s, nullptr);
    Message m;
    if (row.from != 0) {
      ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS) << name << m.str();
      ASSERT_EQ(put(s, data, 0, m), MIVO2_SUCCESS) << name << m.str();
    }
    _mivo2_tag_t tag[1 + 255] = {s->tag_buffer[0]};
    if (row.from == 2) {
      ASSERT_EQ(mivo2_store_tag(s, 0, tag, m.out()), MIVO2_SUCCESS) << name;
    }
    if (row.from == 3) {
      ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << name;
    }
    if (row.from == 5) {
      ASSERT_EQ(mivo2_store_cancel(s, 0, m.out()), MIVO2_SUCCESS) << name;
    }
    if (row.from == 7) {
      ASSERT_EQ(put(s, data, data.size() + 1, m), MIVO2_ERROR_INVALID_ARGUMENT) << name;
    }
    ASSERT_EQ(s->state, row.from) << name;

    mivo2_error_t code = MIVO2_ERROR_INTERNAL;
    u64 out = 99;
    _mivo2_operation_statistics_t operation{};
    _mivo2_link_stat_t link{};
    switch (row.op) {
      case START:
        code = mivo2_store_start(s, 0, m.out());
        break;
      case BUFFER:
        code = put(s, data, 0, m);
        break;
      case SEEK:
        code = mivo2_store_seek(s, data.size(), 0, m.out());
        break;
      case LENGTH:
        code = mivo2_store_get_length(s, 0, &out, m.out());
        if (code == MIVO2_SUCCESS) {
          EXPECT_EQ(out, data.size()) << name;
        }
        if (code != MIVO2_SUCCESS) {
          EXPECT_EQ(out, 0u) << name;
        }
        break;
      case TELL:
        code = mivo2_store_tell(s, 0, &out, m.out());
        if (code == MIVO2_SUCCESS) {
          EXPECT_EQ(out, data.size()) << name;
        }
        break;
      case TAG:
        code = mivo2_store_tag(s, 0, tag, m.out());
        if (code == MIVO2_SUCCESS) {
          EXPECT_EQ(std::string(reinterpret_cast<char*>(tag + 1), tag[0]),
                    zn::fake_store_engine::tag_of(data))
              << name;
        }
        break;
      case CANCEL:
        code = mivo2_store_cancel(s, 0, m.out());
        break;
      case FINISH:
        code = mivo2_store_finish(s, 0, m.out());
        break;
      case FILE_STORE:
        code = mivo2_store_file(s, "/etc/hostname", nullptr, 0, 0, m.out());
        break;
      case INCREMENT:
        code = mivo2_store_increment_reference_count(s, tag, 1, 0, m.out());
        break;
      case OPERATION_STATISTICS:
        code = mivo2_store_get_operation_statistics(s, 0, &operation, m.out());
        if (code == MIVO2_SUCCESS) {
          EXPECT_EQ(operation.input_bytes, data.size()) << name;
        }
        break;
      case LINK_STATISTICS:
        code = mivo2_store_get_link_statistics(s, 0, &link, m.out());
        EXPECT_EQ(link.second_counter, 0u) << name;
        break;
      case DESTROY:
        code = mivo2_store_destroy(s, 0, m.out());
        break;
    }
    EXPECT_EQ(code, row.code) << name << m.str();
    if (row.to == kGone) {
      u32 state = 99;
      EXPECT_EQ(mivo2_session_get_state(session_, &state, 0, m.out()), MIVO2_SUCCESS);
      EXPECT_EQ(state, MIVO2_SESSION_STATE_STARTED) << name;
      continue;
    }
    EXPECT_EQ(s->state, row.to) << name;
    // Away, whatever the state: finish what is open, then destroy.
    if (s->state != MIVO2_STORE_CREATED && s->state != MIVO2_STORE_FINISHED) {
      EXPECT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << name << m.str();
    }
    EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS) << name << m.str();
  }
  // The connection stayed in step throughout.
  Message m;
  EXPECT_EQ(mivo2_handle_is_valid(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
}

}  // namespace
