// API stores against the in-process session server, whose StreamBLOB,
// ZNP4Server and StoreParsedTag halves store into the fake engine (and add
// references there): the state table of every store entry, the
// edge cases of each buffer kind, the refusals taken before any work, and
// what reaches the store byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "zarnel/api/mivo2_buffer.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_handle.h"
#include "zarnel/api/mivo2_session.h"
#include "zarnel/api/mivo2_store.h"
#include "zarnel/api/mivo2_testing.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/server/zn_handle_stream_testing.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_version.h"
#include "zarnel/client/zn_server_features.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_transact.h"
#include "testsupport/test_size.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "testsupport/scratch_dir.h"

using mivo2_testing::Message;
using zn_stream_handle_testing::StreamServer;

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace mivo2_store_server_test {

constexpr u32 kGone = 99;  // the store was destroyed

// Bytes that do not repeat within a BLOB, so a misplaced piece shows.
std::string random_bytes(u64 n, u32 seed) {
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

// A private directory for a test's files.
class TempDir {
 public:
  TempDir() {
    std::string pattern = test_scratch::path("mivo2_store_XXXXXX");
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& data) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

 private:
  std::string path_;
};

// A session on the in-process server of the stream handles' tests, whose
// StreamBLOB, ZNP4Server and StoreParsedTag halves work on a session of
// the fake engine's pool, begun by TransactionStart.
class StoreServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Message m;
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
    server_ = std::make_unique<StreamServer>(engine_);
    if (!withheld().empty())
      server_->script("Hello", [this](transact_t* t) { return hello_without(t, withheld()); });
    server_->serve();
    ASSERT_EQ(
        mivo2_handle_create_remote("127.0.0.1", server_->port(), 0, MIVO2_SECURITY_METHOD_NONE,
                                   "vs1", "", 0, &handle_, m.out()),
        MIVO2_SUCCESS)
        << m.str();
    ASSERT_EQ(mivo2_connect(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    configure(server_->settings());
    server_->set_compression(
        zn_client_get_compression(zn_handle_get_client(handle_->library_handle)));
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
    server_.reset();
    mivo2_testing::finalise_if_initialised();
  }

  // The store's settings as Open will ship them.
  virtual void configure(zn_settings*) {}
  // Server features the Hello reply leaves out.
  virtual std::set<u32> withheld() const { return {}; }

  // Hello as the real half answers it (the client's reading of it is what
  // matters here), with the features of `withheld` left out of the list.
  int hello_without(transact_t* t, const std::set<u32>& withheld) {
    tr_wait_eot_x(t);
    char word[ZN_TRANS_WORD_SIZE];
    zn_trans_read_word_x(t, 2, word);
    u32 version = 0;
    EXPECT_EQ(zn_trans_banner_version(word, &version), nullptr);
    zn_trans_read_word_x(t, 3, word);
    const u64 es = zn_trans_session_parameters_parse(log_.get(), word, version, t, false);
    cs_t* cs = tr_get_cs(t);
    char parameters[ZN_TRANS_PARAMETERS_SIZE];
    zn_trans_session_parameters_format(parameters, tr_get_channel_count(t),
                                       cs_get_connection_id(cs));
    tr_write_string_x(t, 7, parameters);
    tr_write_string_x(t, 3, ZN_TRANS_PROTOCOL_WORD);
    rope* text = rope_create(nullptr);
    zn_trans_own_banner(text);
    tr_write_x(t, 4, rope_data(text), rope_length(text));
    zn_trans_read_word_x(t, 1, word);
    rope* all = zn_server_features_client_list();
    std::string names;
    std::stringstream list(rope_cstr(all));
    for (std::string name; std::getline(list, name, ',');) {
      bool keep = true;
      for (u32 bit : withheld) keep = keep && name != zn_server_features_name(bit);
      if (keep) names += (names.empty() ? "" : ",") + name;
    }
    rope_destroy(all);
    tr_write_x(t, 6, names.data(), names.size());
    rope_set_cstr(text, "");
    EXPECT_EQ(hx_net_addr_to_text(cs_get_remote_address(cs), HX_NET_ADDR_NUMERIC, text), 0u);
    tr_write_x(t, 8, rope_data(text), rope_length(text));
    rope_destroy(text);
    zn_trans_send_error_x(t, es, 1, 2);
    if (es) es_free(es);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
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

  zn_session_testing::CapturedLog log_;  // the scripted Hello's log
  zn::fake_store_engine engine_;
  zn::scoped_store_engine registered_{&engine_};
  zn::fake_parsed_side parsed_{&engine_};  // ZNP4 stores and reference increments
  std::unique_ptr<StreamServer> server_;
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
  TempDir dir;
  const std::string path = dir.file("whole", data);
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

      {0, FILE_STORE, MIVO2_SUCCESS, 3},
      {1, FILE_STORE, MIVO2_ERROR_ALREADY_STARTED, 1},
      {2, FILE_STORE, MIVO2_ERROR_ALREADY_STARTED, 2},
      {3, FILE_STORE, MIVO2_SUCCESS, 3},
      {5, FILE_STORE, MIVO2_ERROR_ALREADY_STARTED, 5},
      {7, FILE_STORE, MIVO2_ERROR_ALREADY_STARTED, 7},

      // Allowed states reach the server, which adds references to the
      // stored `data`. State 2 is refused on a remote server: the early tag
      // left the stream open on the connection; so is state 7 while its
      // stream is open (the refused buffer never reached it).
      {0, INCREMENT, MIVO2_SUCCESS, 0},
      {1, INCREMENT, MIVO2_ERROR_ALREADY_STARTED, 1},
      {2, INCREMENT, MIVO2_ERROR_ALREADY_STARTED, 2},
      {3, INCREMENT, MIVO2_SUCCESS, 3},
      {5, INCREMENT, MIVO2_SUCCESS, 5},
      {7, INCREMENT, MIVO2_ERROR_OPERATION_IN_ERROR, 7},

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
        code = mivo2_store_file(s, path.c_str(), nullptr, 0, 0, m.out());
        if (code == MIVO2_SUCCESS) {
          EXPECT_EQ(tag_of(s), zn::fake_store_engine::tag_of(data)) << name;
        }
        break;
      case INCREMENT: {
        const std::string known = zn::fake_store_engine::tag_of(data);
        std::memcpy(tag + 1, known.data(), known.size());
        code = mivo2_store_increment_reference_count(s, tag, 1, 0, m.out());
        if (code == MIVO2_SUCCESS) {
          EXPECT_EQ(m.p, nullptr) << name << m.str();
        }
        break;
      }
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

// What start answers for each flag set, before or at the stream.
TEST_F(StoreServer, StartFlags) {
  const struct {
    u64 flags;
    mivo2_error_t code;
    const char* message;  // a part of it; NULL: none
    u32 state;
  } rows[] = {
      {0, MIVO2_SUCCESS, nullptr, 1},
      {MIVO2_FLAG_COLOCATED, MIVO2_SUCCESS, nullptr, 1},
      {MIVO2_FLAG_IMMUNITY, MIVO2_SUCCESS, nullptr, 1},
      {MIVO2_FLAG_FILTER_METADATA | MIVO2_FLAG_FILTER_RANDOM, MIVO2_SUCCESS, nullptr, 1},
      {MIVO2_FLAG_SKIP_SOURCE_COMPRESSION, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_store_start_internal failed: Flag MIVO2_FLAG_SKIP_SOURCE_COMPRESSION is only "
       "supported in conjunction with MIVO2_FLAG_ZNP.",
       0},
      // Refused before any work: the ZNP store cannot check data.
      {MIVO2_FLAG_ZNP | MIVO2_FLAG_IMMUNITY, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_store_start() failed: MIVO2_FLAG_IMMUNITY can not be used with MIVO2_FLAG_ZNP.", 0},
      {MIVO2_FLAG_ZNP | MIVO2_FLAG_COLOCATED, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_store_start() failed: MIVO2_FLAG_COLOCATED and MIVO2_FLAG_ZNP can not be specified "
       "together.",
       0},
      // The flags pass; the server negotiated ZNP4, whose store opens.
      {MIVO2_FLAG_ZNP, MIVO2_SUCCESS, nullptr, 1},
      {MIVO2_FLAG_ZNP | MIVO2_FLAG_SKIP_SOURCE_COMPRESSION, MIVO2_SUCCESS, nullptr, 1},
  };
  for (const auto& row : rows) {
    const std::string name = "flags " + std::to_string(row.flags) + ": ";
    _mivo2_store_t* s = create();
    Message m;
    EXPECT_EQ(mivo2_store_start(s, row.flags, m.out()), row.code) << name << m.str();
    if (row.message == nullptr) {
      EXPECT_EQ(m.p, nullptr) << name << m.str();
    } else {
      EXPECT_NE(m.str().find(row.message), std::string::npos) << name << m.str();
    }
    EXPECT_EQ(s->state, row.state) << name;
    if (row.flags & MIVO2_FLAG_FILTER_RANDOM) {
      EXPECT_EQ(s->options.filter_type, 4u);
    }
    if (s->state == MIVO2_STORE_STARTED) {
      ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << name << m.str();
      // Finishing puts the options back.
      EXPECT_EQ(s->options.filter_type, 1u);
      EXPECT_FALSE(s->options.check_data);
    }
    EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS) << name << m.str();
  }
}

TEST_F(StoreServer, CreateNeedsAStartedSessionAndOneStoreAtATime) {
  Message m;
  _mivo2_store_t* first = create();
  _mivo2_store_t* second = nullptr;
  EXPECT_EQ(mivo2_store_create(session_, 0, &second, m.out()), MIVO2_ERROR_SESSION);
  EXPECT_EQ(m.str(), "mivo2_store_create() failed: Session still in operation.");
  EXPECT_EQ(mivo2_store_destroy(first, 0, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_session_finish(session_, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_create(session_, 0, &second, m.out()), MIVO2_ERROR_SESSION);
  EXPECT_EQ(m.str(), "mivo2_store_create() failed: Session not started.");
  ASSERT_EQ(mivo2_session_start(session_, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_destroy(nullptr, 0, m.out()), MIVO2_ERROR_INVALID_HANDLE);
  EXPECT_EQ(m.str(), "NULL store context passed.");
}

// Memory buffers: the byte count, the offset and the refusals around them.
TEST_F(StoreServer, MemoryBuffers) {
  const std::string data = random_bytes(100, 1);
  Message m;
  _mivo2_store_t* s = create();
  EXPECT_EQ(mivo2_buffer_attach_memory(buffer_, data.data(), data.size(), 0, m.out()), 0u);
  // Not started: refused before the buffer is looked at.
  _mivo2_buffer_t* detached = nullptr;
  ASSERT_EQ(mivo2_buffer_create(0, &detached, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, detached, 0, 0, m.out()), MIVO2_ERROR_NOT_STARTED);
  EXPECT_EQ(m.str(), "mivo2_store_buffer() failed: Store not started.");
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, detached, 0, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_store_buffer() failed: Buffer is detached.");
  EXPECT_EQ(mivo2_buffer_destroy(detached, 0, m.out()), MIVO2_SUCCESS);
  // Corrupt data may be allowed only for a tag buffer.
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 0, MIVO2_FLAG_ALLOW_CORRUPT, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(s->state, MIVO2_STORE_STARTED);

  // From offset 60 a length of 0 stores the 40 left and leaves the offset.
  ASSERT_EQ(mivo2_buffer_seek(buffer_, 60, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 0, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(m.p, nullptr);
  EXPECT_EQ(buffer_->offset, 60u);
  // A length of 50 would pass the end: refused, and the store is in error.
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 50, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(m.str().find("Data length exceeds buffer length."), std::string::npos) << m.str();
  EXPECT_EQ(s->state, MIVO2_STORE_IN_ERROR);
  EXPECT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();

  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 0, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 10, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(buffer_->offset, 70u);
  ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(stored(tag_of(s)), data.substr(60) + data.substr(60, 10));

  // Shared memory needs a colocated store.
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  _mivo2_buffer_t* shared = nullptr;
  ASSERT_EQ(mivo2_buffer_create(0, &shared, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_attach_shared_memory(shared, "/segment", 4096, 0, m.out()), 0u);
  EXPECT_EQ(mivo2_store_buffer(s, shared, 0, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_store_buffer() failed: Shared memory buffer type requires colocation.");
  EXPECT_EQ(s->state, MIVO2_STORE_STARTED);
  EXPECT_EQ(mivo2_buffer_destroy(shared, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS);
}

// Memory in uneven pieces comes back as one BLOB, and the statistics of
// the finished BLOB count its input.
TEST_F(StoreServer, UnevenPiecesAndStatistics) {
  const std::string data = random_bytes(3 * 1048576 + 12345, 2);
  Message m;
  _mivo2_store_t* s = create();
  _mivo2_link_stat_t link{1, 1, 1, 1};
  EXPECT_EQ(mivo2_store_get_link_statistics(s, 0, &link, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(link.bytes_written + link.second_counter + link.bytes_sent + link.bytes_received, 0u);
  store_in_pieces(s, data, 333331);
  EXPECT_TRUE(stored(tag_of(s)) == data);
  _mivo2_operation_statistics_t operation{};
  EXPECT_EQ(mivo2_store_get_operation_statistics(s, 0, &operation, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(operation.input_bytes, data.size());
  EXPECT_EQ(mivo2_store_get_link_statistics(s, 0, &link, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(link.bytes_written, data.size());
  EXPECT_GT(link.bytes_sent, 0u);
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS);
}

// A range of a stored BLOB by its tag, and a corrupt source with and
// without leave to copy it.
TEST_F(StoreServer, TagBuffers) {
  const std::string source = random_bytes(5000, 3);
  const std::string tag = engine_.put_blob(source);
  std::string bytes(1, static_cast<char>(tag.size()));
  bytes += tag;
  const auto* p_tag = reinterpret_cast<const _mivo2_tag_t*>(bytes.data());
  Message m;
  _mivo2_store_t* s = create();
  ASSERT_EQ(mivo2_buffer_attach_tag(buffer_, p_tag, 0, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_seek(buffer_, 5, 0, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 100, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 1000, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(buffer_->offset, 1105u);
  ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(stored(tag_of(s)), source.substr(5, 1100));

  // A tag of another length is refused without harm to the store.
  std::string short_tag = bytes.substr(0, 5);
  short_tag[0] = 4;
  _mivo2_buffer_t* other = nullptr;
  ASSERT_EQ(mivo2_buffer_create(0, &other, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_attach_tag(other, reinterpret_cast<const _mivo2_tag_t*>(short_tag.data()),
                                    0, m.out()),
            MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, other, 10, 0, m.out()), MIVO2_ERROR_INVALID_TAG);
  EXPECT_EQ(s->state, MIVO2_STORE_STARTED);
  EXPECT_EQ(mivo2_buffer_destroy(other, 0, m.out()), MIVO2_SUCCESS);

  // A corrupt source fails the store unless corrupt data is allowed; then
  // it is copied and answered as a corrupt match without a message.
  engine_.mark_corrupt(tag);
  ASSERT_EQ(mivo2_buffer_seek(buffer_, 0, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 10, 0, m.out()), MIVO2_ERROR_CORRUPTION) << m.str();
  EXPECT_EQ(s->state, MIVO2_STORE_IN_ERROR);
  ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 10, MIVO2_FLAG_ALLOW_CORRUPT, m.out()),
            MIVO2_ERROR_CORRUPT_MATCH);
  EXPECT_EQ(m.p, nullptr) << m.str();
  EXPECT_EQ(s->state, MIVO2_STORE_STARTED);
  EXPECT_EQ(buffer_->offset, 10u);
  ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(stored(tag_of(s)), source.substr(0, 10));

  // A store that checks data takes no tag buffer.
  ASSERT_EQ(mivo2_store_start(s, MIVO2_FLAG_IMMUNITY, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 10, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_store_buffer() failed: Invalid flag \"MIVO2_FLAG_IMMUNITY\".");
  EXPECT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS);
}

// A store buffer of 1 MiB: file chunks and file-store buffers of one huge
// page each, so a few MiB of file go through many of them.
class StoreServerSmallBuffers : public StoreServer {
 protected:
  void configure(zn_settings* settings) override {
    zn_settings_set_integer(settings, ZN_SETTING_StoreBufferSize, 1048576);
  }
};

// File buffers: a whole file in staged chunks, a length, a file that
// changed, and the refusals taken before anything is read.
TEST_F(StoreServerSmallBuffers, FileBuffers) {
  TempDir dir;
  const std::string data = random_bytes(5 * 1048576 + 777, 4);
  const std::string path = dir.file("input", data);
  Message m;
  _mivo2_store_t* s = create();
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_attach_file(buffer_, path.c_str(), MIVO2_BUFFER_MODE_READ, 0, 0, m.out()),
            MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 1000, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 0, 0, m.out()), MIVO2_SUCCESS) << m.str();
  // At the end of the file there is nothing more to store.
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 0, 0, m.out()), MIVO2_SUCCESS) << m.str();
  ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_TRUE(stored(tag_of(s)) == data);
  EXPECT_EQ(s->staging_size, 2u * 1048576);  // half of 1 MiB, in a whole huge page
  ASSERT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);

  // A file that is not as its attachment expected is stored, then reported.
  ASSERT_EQ(mivo2_buffer_attach_file_mtime(buffer_, path.c_str(), 12345, MIVO2_BUFFER_MODE_READ, 0,
                                           0, m.out()),
            MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 0, 0, m.out()), MIVO2_ERROR_FILE_CHANGED);
  EXPECT_EQ(m.str(), "mivo2_store_buffer() failed: File \"" + path + "\" changed while reading.");
  EXPECT_EQ(s->state, MIVO2_STORE_STARTED);
  ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_TRUE(stored(tag_of(s)) == data);
  ASSERT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);

  // Refused before anything is read, leaving the store started: a buffer
  // whose file was never opened, and a block size leaving no room to stage.
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_attach_file(buffer_, path.c_str(), MIVO2_BUFFER_MODE_READ, 0,
                                     MIVO2_FLAG_DEFER_OPEN, m.out()),
            MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 0, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(m.str().find("MIVO2_FLAG_DEFER_OPEN"), std::string::npos) << m.str();
  ASSERT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_attach_file(buffer_, path.c_str(), MIVO2_BUFFER_MODE_READ, 16 * 1048576, 0,
                                     m.out()),
            MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 0, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(m.str().find("nothing can be staged"), std::string::npos) << m.str();
  EXPECT_EQ(s->state, MIVO2_STORE_STARTED);
  u64 length = 99;
  EXPECT_EQ(mivo2_store_get_length(s, 0, &length, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS);
}

// A pipe hands over what its writer has put in so far: every short read
// must be followed by another until the writer closes it. Reading stopped
// at the first short read and stored a truncated BLOB as a success.
TEST_F(StoreServer, FileBufferOnAPipeStoresEverything) {
  const std::string data = random_bytes(3 * 1048576 + 99, 5);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  std::thread writer([&] {
    // Pieces smaller than any chunk, so reads come back short.
    for (u64 at = 0; at < data.size(); at += 4093) {
      const u64 n = std::min<u64>(4093, data.size() - at);
      if (write(fds[1], data.data() + at, n) != static_cast<ssize_t>(n)) break;
    }
    close(fds[1]);
  });
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  Message m;
  _mivo2_store_t* s = create();
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_attach_file(buffer_, path.c_str(), MIVO2_BUFFER_MODE_READ, 0, 0, m.out()),
            MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(mivo2_store_buffer(s, buffer_, 0, 0, m.out()), MIVO2_SUCCESS) << m.str();
  // A store that stopped early leaves the writer blocked: closing both read
  // ends ends its writes (with EPIPE, not the signal).
  EXPECT_EQ(mivo2_buffer_detach(buffer_, 0, m.out()), MIVO2_SUCCESS);
  close(fds[0]);
  writer.join();
  ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(stored(tag_of(s)).size(), data.size());
  EXPECT_TRUE(stored(tag_of(s)) == data);
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS);
  sigaction(SIGPIPE, &previous, nullptr);
}

// The whole-file stores' file: 5 MiB in the normal tree, 3 under a
// sanitizer (testsupport/test_size.h), which checks every byte each row
// copies; either way several huge-page chunks, with the range below
// inside it and an odd tail.
constexpr u64 kFileStoreBytes = test_size::Pick(5, 3) * 1048576 + 4321;

// Whole-file stores: the whole file, a range, the refusals before any
// work, and a file whose time differs (stored, then reported).
TEST_F(StoreServerSmallBuffers, FileStores) {
  TempDir dir;
  const std::string data = random_bytes(kFileStoreBytes, 6);
  const std::string path = dir.file("whole", data);
  Message m;
  _mivo2_store_t* s = create();
  const u64 range[2] = {1000, 3 * 1048576 + 7};
  const u64 beyond[2] = {data.size() - 10, 1000};
  const struct {
    u64 flags;
    const u64* range;
    u32 block_size;
    mivo2_error_t code;
    const char* message;  // a part of it; NULL: none
    std::string stored;   // the BLOB of the store's tag afterwards
  } rows[] = {
      {0, nullptr, 0, MIVO2_SUCCESS, nullptr, data},
      {MIVO2_FLAG_FILTER_METADATA, range, 0, MIVO2_SUCCESS, nullptr, data.substr(1000, range[1])},
      // A file shorter than the range ends the BLOB at its end.
      {0, beyond, 0, MIVO2_SUCCESS, nullptr, data.substr(beyond[0])},
      {MIVO2_FLAG_DIRECT_IO, nullptr, 4096, MIVO2_SUCCESS, nullptr, data},
      {MIVO2_FLAG_ZNP | MIVO2_FLAG_IMMUNITY, nullptr, 0, MIVO2_ERROR_INVALID_ARGUMENT,
       "mivo2_store_file() failed: MIVO2_FLAG_IMMUNITY can not be used with MIVO2_FLAG_ZNP.", ""},
      {MIVO2_FLAG_SKIP_SOURCE_COMPRESSION, nullptr, 0, MIVO2_ERROR_INVALID_ARGUMENT,
       "store_file_internal failed: Flag MIVO2_FLAG_SKIP_SOURCE_COMPRESSION", ""},
      {MIVO2_FLAG_DIRECT_IO, nullptr, 1000, MIVO2_ERROR_INVALID_ARGUMENT,
       "The block_size argument is not valid.", ""},
      // The server reads the file itself, beneath its FileWriteRoot.
      {MIVO2_FLAG_COLOCATED, nullptr, 0, MIVO2_SUCCESS, nullptr, data},
      {MIVO2_FLAG_COLOCATED | MIVO2_FLAG_FILTER_METADATA, range, 0, MIVO2_SUCCESS, nullptr,
       data.substr(1000, range[1])},
      {MIVO2_FLAG_ZNP, nullptr, 0, MIVO2_SUCCESS, nullptr, data},
  };
  server_->set_file_root(dir.path() + "/");
  // Direct I/O where the file system takes it (tmpfs does not).
  const int probe = open(path.c_str(), O_RDONLY | O_DIRECT);
  const bool direct = probe >= 0;
  if (direct) close(probe);
  for (const auto& row : rows) {
    const std::string name = "flags " + std::to_string(row.flags) + ": ";
    if (row.flags == MIVO2_FLAG_DIRECT_IO && row.code == MIVO2_SUCCESS && !direct) continue;
    std::memset(s->tag_buffer + 1, 0xEE, s->tag_buffer[0]);  // a refusal leaves no tag
    EXPECT_EQ(mivo2_store_file(s, path.c_str(), row.range, row.block_size, row.flags, m.out()),
              row.code)
        << name << m.str();
    if (row.message == nullptr) {
      EXPECT_EQ(m.p, nullptr) << name << m.str();
    } else {
      EXPECT_NE(m.str().find(row.message), std::string::npos) << name << m.str();
    }
    EXPECT_EQ(s->state, row.code == MIVO2_SUCCESS ? MIVO2_STORE_FINISHED : MIVO2_STORE_CREATED)
        << name;
    if (row.code == MIVO2_SUCCESS) {
      EXPECT_TRUE(stored(tag_of(s)) == row.stored) << name;
      _mivo2_operation_statistics_t operation{};
      EXPECT_EQ(mivo2_store_get_operation_statistics(s, 0, &operation, m.out()), MIVO2_SUCCESS);
      EXPECT_EQ(operation.input_bytes, row.stored.size()) << name;
      s->state = MIVO2_STORE_CREATED;  // the next row starts where this one did
    } else {
      EXPECT_TRUE(stored(tag_of(s)) == "(absent)") << name;
    }
  }

  // Without a FileWriteRoot the server refuses the colocated store, naming
  // the path; the store stays as it was.
  server_->set_file_root("");
  EXPECT_EQ(mivo2_store_file(s, path.c_str(), nullptr, 0, MIVO2_FLAG_COLOCATED, m.out()),
            MIVO2_ERROR_FILE_IO);
  EXPECT_NE(m.str().find(path), std::string::npos) << m.str();
  EXPECT_EQ(s->state, MIVO2_STORE_CREATED);

  // The time differs: stored, finished, then reported without the entry.
  EXPECT_EQ(mivo2_store_file_mtime(s, path.c_str(), 12345, nullptr, 0, 0, m.out()),
            MIVO2_ERROR_FILE_CHANGED);
  EXPECT_EQ(m.str(), "File \"" + path + "\" changed while being stored.");
  EXPECT_EQ(s->state, MIVO2_STORE_FINISHED);
  EXPECT_TRUE(stored(tag_of(s)) == data);
  EXPECT_EQ(mivo2_store_file_mtime(s, path.c_str(), static_cast<int64_t>(0x8000000000000000ull),
                                   nullptr, 0, 0, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "Invalid file_mtime supplied.");
  // A file that is not there.
  EXPECT_EQ(mivo2_store_file(s, (path + ".missing").c_str(), nullptr, 0, 0, m.out()),
            MIVO2_ERROR_FILE_IO);
  EXPECT_NE(m.str().find("Error storing file"), std::string::npos) << m.str();
  EXPECT_EQ(s->state, MIVO2_STORE_FINISHED);
  EXPECT_EQ(mivo2_store_read_buffer(s, nullptr, 0, 0, 0, m.out()), MIVO2_ERROR_UNSUPPORTED);
  EXPECT_EQ(m.str(), "mivo2_store_read_buffer() failed: Zarnel feature is not supported.");
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS);
}

// Blocklets of up to 1 MiB need a look-ahead of about 3 MiB; a store
// buffer that leaves less room is refused before the file is read.
class StoreServerLongBlocklets : public StoreServer {
 protected:
  void configure(zn_settings* settings) override {
    zn_settings_set_integer(settings, ZN_SETTING_MaximumBlockletLength, 1048576);
    zn_settings_set_integer(settings, ZN_SETTING_StoreBufferSize, 4 * 1048576);
  }
};

TEST_F(StoreServerLongBlocklets, FileStoreWindowTooLarge) {
  Message m;
  _mivo2_store_t* s = create();
  EXPECT_EQ(mivo2_store_file(s, "/nonexistent/never/opened", nullptr, 0, 0, m.out()),
            MIVO2_ERROR_BAD_SETTINGS);
  EXPECT_NE(m.str().find("The store buffer size setting is too small."), std::string::npos)
      << m.str();
  EXPECT_EQ(s->state, MIVO2_STORE_CREATED);
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS);
}

// Two threads on one store: every state reading and every stream call runs
// under the store's mutex, so a length asked while another thread stores
// sees a whole piece or none, and every piece arrives. (Under
// ThreadSanitizer an unguarded reading of the state shows here.)
TEST_F(StoreServer, TwoThreadsOnOneStore) {
  const std::string piece = random_bytes(4093, 9);
  constexpr int kPieces = 200;
  Message m;
  _mivo2_store_t* s = create();
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS);
  std::thread writer([&] {
    _mivo2_buffer_t* b = nullptr;
    Message wm;
    ASSERT_EQ(mivo2_buffer_create(0, &b, wm.out()), MIVO2_SUCCESS);
    ASSERT_EQ(mivo2_buffer_attach_memory(b, piece.data(), piece.size(), 0, wm.out()), 0u);
    for (int i = 0; i < kPieces; i++) {
      ASSERT_EQ(mivo2_store_buffer(s, b, 0, 0, wm.out()), MIVO2_SUCCESS) << wm.str();
    }
    mivo2_buffer_destroy(b, 0, wm.out());
  });
  u64 last = 0;
  for (int i = 0; i < kPieces; i++) {
    u64 length = 0;
    ASSERT_EQ(mivo2_store_get_length(s, 0, &length, m.out()), MIVO2_SUCCESS) << m.str();
    EXPECT_EQ(length % piece.size(), 0u);
    EXPECT_GE(length, last);
    last = length;
  }
  writer.join();
  ASSERT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  std::string all;
  for (int i = 0; i < kPieces; i++) all += piece;
  EXPECT_TRUE(stored(tag_of(s)) == all);
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS);
}

// A server without tag-before-finish, store-from-tag and operation
// statistics.
class StoreServerOlder : public StoreServer {
 protected:
  std::set<u32> withheld() const override {
    return {ZN_SERVER_FEATURES_TAG_AND_FINISH, ZN_SERVER_FEATURES_STORE_FROM_TAG,
            ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS};
  }
};

// The tag in state 1 finishes the stream (state 4), where only finish,
// destroy and the tag's copies remain; a tag buffer is not supported.
TEST_F(StoreServerOlder, TagFinishesTheStream) {
  const std::string data = "tagged by finishing";
  Message m;
  _mivo2_store_t* s = create();
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  // A tag buffer needs the server to copy from a stored BLOB.
  std::string bytes(1 + s->tag_buffer[0], '\0');
  bytes[0] = static_cast<char>(s->tag_buffer[0]);
  _mivo2_buffer_t* tag_buffer = nullptr;
  ASSERT_EQ(mivo2_buffer_create(0, &tag_buffer, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_attach_tag(tag_buffer, reinterpret_cast<const _mivo2_tag_t*>(bytes.data()),
                                    0, m.out()),
            MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_store_buffer(s, tag_buffer, 10, 0, m.out()), MIVO2_ERROR_UNSUPPORTED);
  EXPECT_EQ(m.str(), "mivo2_store_buffer() failed: Buffer type is not supported.");
  EXPECT_EQ(s->state, MIVO2_STORE_STARTED);
  EXPECT_EQ(mivo2_buffer_destroy(tag_buffer, 0, m.out()), MIVO2_SUCCESS);

  ASSERT_EQ(put(s, data, 0, m), MIVO2_SUCCESS) << m.str();
  _mivo2_tag_t tag[1 + 255] = {s->tag_buffer[0]};
  ASSERT_EQ(mivo2_store_tag(s, 0, tag, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(s->state, MIVO2_STORE_TAGGED_AND_FINISHED);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tag + 1), tag[0]),
            zn::fake_store_engine::tag_of(data));
  EXPECT_EQ(stored(tag_of(s)), data);

  const std::string before = server_->words();
  const struct {
    const char* what;
    std::function<mivo2_error_t()> run;
    mivo2_error_t code;
  } rows[] = {
      {"start", [&] { return mivo2_store_start(s, 0, m.out()); }, MIVO2_ERROR_IN_USE},
      {"buffer", [&] { return put(s, data, 0, m); }, MIVO2_ERROR_NOT_STARTED},
      {"tell",
       [&] {
         u64 offset = 0;
         return mivo2_store_tell(s, 0, &offset, m.out());
       },
       MIVO2_ERROR_NOT_STARTED},
      {"tag", [&] { return mivo2_store_tag(s, 0, tag, m.out()); }, MIVO2_SUCCESS},
      {"cancel", [&] { return mivo2_store_cancel(s, 0, m.out()); }, MIVO2_ERROR_NOT_STARTED},
      {"file", [&] { return mivo2_store_file(s, "/dev/null", nullptr, 0, 0, m.out()); },
       MIVO2_ERROR_ALREADY_STARTED},
      // The stream has ended: the increment has the connection to itself.
      {"add references",
       [&] { return mivo2_store_increment_reference_count(s, tag, 1, 0, m.out()); }, MIVO2_SUCCESS},
      // Statistics the server does not report.
      {"operation statistics",
       [&] {
         _mivo2_operation_statistics_t operation{};
         return mivo2_store_get_operation_statistics(s, 0, &operation, m.out());
       },
       MIVO2_ERROR_UNSUPPORTED},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.run(), row.code) << row.what << ": " << m.str();
    EXPECT_EQ(s->state, MIVO2_STORE_TAGGED_AND_FINISHED) << row.what;
  }
  // Only the increment went to the server.
  const std::string rows_done = server_->words();
  EXPECT_EQ(rows_done, before + "|StoreParsedTag");
  // Finish needs no further exchange; the store may start again.
  EXPECT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(s->state, MIVO2_STORE_FINISHED);
  EXPECT_EQ(server_->words(), rows_done);
  ASSERT_EQ(mivo2_store_start(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  ASSERT_EQ(mivo2_store_tag(s, 0, tag, m.out()), MIVO2_SUCCESS) << m.str();
  // Destroy goes straight from state 4.
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
}

// A ZNP store cannot tell its offset: the stream's refusal reaches the
// caller and puts the store in error, and finishing still ends it cleanly.
TEST_F(StoreServer, ZnpStoreRefusesTell) {
  Message m;
  _mivo2_store_t* s = create();
  ASSERT_EQ(mivo2_store_start(s, MIVO2_FLAG_ZNP, m.out()), MIVO2_SUCCESS) << m.str();
  ASSERT_EQ(put(s, "told nothing", 0, m), MIVO2_SUCCESS) << m.str();
  u64 offset = 99;
  EXPECT_EQ(mivo2_store_tell(s, 0, &offset, m.out()), MIVO2_ERROR_UNSUPPORTED);
  EXPECT_NE(m.str().find("The tell operation is not supported in a ZNP store."), std::string::npos)
      << m.str();
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(s->state, MIVO2_STORE_IN_ERROR);
  EXPECT_EQ(mivo2_store_finish(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(mivo2_handle_is_valid(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
}

// Reference counts travel in 32 bits: a larger count is refused rather
// than cut to its low bits; the largest reaches the store whole.
TEST_F(StoreServer, ReferenceCountRange) {
  Message m;
  _mivo2_store_t* s = create();
  const std::string known = engine_.put_blob("referenced");
  _mivo2_tag_t tag[1 + 255] = {s->tag_buffer[0]};
  ASSERT_EQ(known.size(), tag[0]);
  std::memcpy(tag + 1, known.data(), known.size());
  EXPECT_EQ(mivo2_store_increment_reference_count(s, tag, 0x100000001ull, 0, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(m.str().find("4294967297"), std::string::npos) << m.str();
  EXPECT_EQ(mivo2_store_increment_reference_count(s, tag, 0xFFFFFFFFull, 0, m.out()), MIVO2_SUCCESS)
      << m.str();
  zn::fake_blob blob;
  ASSERT_TRUE(engine_.get_blob(known, &blob));
  EXPECT_EQ(blob.references, 1 + 0xFFFFFFFFull);
  tag[0] = static_cast<u8>(s->tag_buffer[0] - 1);
  EXPECT_EQ(mivo2_store_increment_reference_count(s, tag, 1, 0, m.out()), MIVO2_ERROR_INVALID_TAG);
  EXPECT_EQ(mivo2_store_increment_reference_count(s, tag, 1, MIVO2_FLAG_ZNP, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mivo2_store_destroy(s, 0, m.out()), MIVO2_SUCCESS);
}

}  // namespace mivo2_store_server_test
}  // namespace
