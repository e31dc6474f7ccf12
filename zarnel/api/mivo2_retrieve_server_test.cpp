// API retrieves against the in-process server running the real StreamBLOB
// half over the fake engine: the state table, the edge cases of reading
// into memory and into files, the refusals, and the places where threads
// meet a retrieve (two creates in one session, a finish that waits).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/api/mivo2_buffer.h"
#include "zarnel/api/mivo2_handle.h"
#include "zarnel/api/mivo2_retrieve.h"
#include "zarnel/api/mivo2_testing.h"
#include "zarnel/server/zn_handle_stream_testing.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "testsupport/file_testing.h"
#include "testsupport/test_size.h"
#include "testsupport/scratch_dir.h"

using mivo2_testing::Message;
using zn_stream_handle_testing::StreamServer;

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace mivo2_retrieve_server_test {

constexpr u32 kGone = 99;  // the context was destroyed
constexpr u64 kMiB = 1 << 20;

std::string random_bytes(u64 n, u32 seed) {
  std::mt19937 generator(seed);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

std::string read_file(const std::string& path) { return korvane_test::read_whole_file(path); }

class RetrieveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Message m;
    ASSERT_EQ(mivo2_initialize(nullptr, m.out()), MIVO2_SUCCESS);
    server_ = std::make_unique<StreamServer>(engine_);
    std::string pattern = test_scratch::path("mivo2_retrieve_XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    Message m;
    if (buffer_ != nullptr) {
      EXPECT_EQ(mivo2_buffer_destroy(buffer_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    if (session_ != nullptr) {
      EXPECT_EQ(mivo2_session_finish(session_, 0, m.out()), MIVO2_SUCCESS) << m.str();
      EXPECT_EQ(mivo2_session_destroy(session_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    if (handle_ != nullptr) {
      EXPECT_EQ(mivo2_disconnect(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
      EXPECT_EQ(mivo2_handle_destroy(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    for (_mivo2_tag_t* tag : tags_) mivo2_tag_destroy(tag, nullptr);
    server_.reset();
    mivo2_testing::finalise_if_initialised();
    std::filesystem::remove_all(dir_);
  }

  // The pool's RetrieveBufferSize as Open shows it (before connect).
  void set_read_size(u64 bytes) {
    zn_settings_set_integer(server_->settings(), ZN_SETTING_RetrieveBufferSize,
                            static_cast<i64>(bytes));
  }

  // A handle on the server, open, with a session; started unless asked.
  void connect(bool start = true) {
    server_->serve();
    Message m;
    ASSERT_EQ(
        mivo2_handle_create_remote("127.0.0.1", server_->port(), 0, MIVO2_SECURITY_METHOD_NONE,
                                   "vs1", "", 0, &handle_, m.out()),
        MIVO2_SUCCESS)
        << m.str();
    ASSERT_EQ(mivo2_connect(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    server_->set_compression(
        zn_client_get_compression(zn_handle_get_client(handle_->library_handle)));
    ASSERT_EQ(mivo2_open(handle_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    ASSERT_EQ(mivo2_session_create(handle_, 0, &session_, m.out()), MIVO2_SUCCESS) << m.str();
    if (start) {
      ASSERT_EQ(mivo2_session_start(session_, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    ASSERT_EQ(mivo2_buffer_create(0, &buffer_, m.out()), MIVO2_SUCCESS) << m.str();
  }

  // Stores `data` in the engine; its API tag (freed by the fixture).
  _mivo2_tag_t* store(const std::string& data) {
    const std::string tag = engine_.put_blob(data);
    return api_tag(tag);
  }
  _mivo2_tag_t* api_tag(const std::string& bytes) {
    _mivo2_tag_t* tag = nullptr;
    EXPECT_EQ(mivo2_tag_create(&tag, static_cast<u32>(bytes.size()), nullptr), MIVO2_SUCCESS);
    std::memcpy(tag + 1, bytes.data(), bytes.size());
    tags_.push_back(tag);
    return tag;
  }

  _mivo2_retrieve_t* create() {
    Message m;
    _mivo2_retrieve_t* r = nullptr;
    EXPECT_EQ(mivo2_retrieve_create(session_, 0, &r, m.out()), MIVO2_SUCCESS) << m.str();
    EXPECT_EQ(m.p, nullptr);
    return r;
  }
  _mivo2_retrieve_t* started(const _mivo2_tag_t* tag, u64 flags = 0) {
    _mivo2_retrieve_t* r = create();
    Message m;
    EXPECT_EQ(mivo2_retrieve_start(r, tag, flags, m.out()), MIVO2_SUCCESS) << m.str();
    return r;
  }
  static void finish_and_destroy(_mivo2_retrieve_t* r) {
    Message m;
    if (state_of(r) != MIVO2_RETRIEVE_NOT_STARTED) {
      EXPECT_EQ(mivo2_retrieve_finish(r, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    EXPECT_EQ(mivo2_retrieve_destroy(r, 0, m.out()), MIVO2_SUCCESS) << m.str();
  }

  static u32 state_of(_mivo2_retrieve_t* r) {
    hx_mutex_lock(r->mutex);
    const u32 state = r->state;
    hx_mutex_unlock(r->mutex);
    return state;
  }
  u32 session_state() {
    u32 state = kGone;
    Message m;
    EXPECT_EQ(mivo2_session_get_state(session_, &state, 0, m.out()), MIVO2_SUCCESS);
    return state;
  }
  void attach_memory(void* memory, u64 length) {
    Message m;
    if (buffer_->type != MIVO2_BUFFER_TYPE_DETACHED) mivo2_buffer_detach(buffer_, 0, m.out());
    ASSERT_EQ(mivo2_buffer_attach_memory(buffer_, memory, length, 0, m.out()), MIVO2_SUCCESS)
        << m.str();
  }
  void attach_file(const std::string& path, u32 block_size = 0, u64 flags = 0) {
    Message m;
    if (buffer_->type != MIVO2_BUFFER_TYPE_DETACHED) mivo2_buffer_detach(buffer_, 0, m.out());
    ASSERT_EQ(mivo2_buffer_attach_file(buffer_, path.c_str(), MIVO2_BUFFER_MODE_WRITE, block_size,
                                       flags, m.out()),
              MIVO2_SUCCESS)
        << m.str();
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  zn::fake_store_engine engine_;
  std::unique_ptr<StreamServer> server_;
  _mivo2_handle_t* handle_ = nullptr;
  _mivo2_session_t* session_ = nullptr;
  _mivo2_buffer_t* buffer_ = nullptr;
  std::vector<_mivo2_tag_t*> tags_;
  std::string dir_;
};

enum Op { START, BUFFER, SEEK, LENGTH, TELL, FILE_, FINISH, DESTROY };

const char* op_name(Op op) {
  static const char* const names[] = {"start", "buffer", "seek",   "get_length",
                                      "tell",  "file",   "finish", "destroy"};
  return names[op];
}

// Every state against every entry. A row makes a context, brings it into
// `from` (1: started on a 1000-byte BLOB; 3: and a read past its buffer's
// end; 4: started and marked finishing, as a finish in another thread
// leaves it), runs `op` and looks at the answer and the state.
TEST_F(RetrieveTest, StateTable) {
  const struct {
    u32 from;
    Op op;
    mivo2_error_t code;
    u32 to;
    const char* message;  // after "mivo2_retrieve_<op>() failed: "; NULL: none
  } rows[] = {
      {0, START, MIVO2_SUCCESS, 1, nullptr},
      {0, BUFFER, MIVO2_ERROR_NOT_STARTED, 0, "Retrieve not started."},
      {0, SEEK, MIVO2_ERROR_NOT_STARTED, 0, "Retrieve not started."},
      {0, LENGTH, MIVO2_ERROR_NOT_STARTED, 0, "Retrieve not started."},
      {0, TELL, MIVO2_ERROR_NOT_STARTED, 0, "Retrieve not started."},
      {0, FILE_, MIVO2_SUCCESS, 0, nullptr},
      {0, FINISH, MIVO2_ERROR_NOT_STARTED, 0, "Retrieve not started."},
      {0, DESTROY, MIVO2_SUCCESS, kGone, nullptr},

      {1, START, MIVO2_ERROR_ALREADY_STARTED, 1, "Retrieve already started."},
      {1, BUFFER, MIVO2_SUCCESS, 1, nullptr},
      {1, SEEK, MIVO2_SUCCESS, 1, nullptr},
      {1, LENGTH, MIVO2_SUCCESS, 1, nullptr},
      {1, TELL, MIVO2_SUCCESS, 1, nullptr},
      {1, FILE_, MIVO2_ERROR_ALREADY_STARTED, 1, "Retrieve already started."},
      {1, FINISH, MIVO2_SUCCESS, 0, nullptr},
      {1, DESTROY, MIVO2_ERROR_IN_USE, 1, "Retrieve in use."},

      {3, START, MIVO2_ERROR_OPERATION_IN_ERROR, 3, "Retrieve context in error."},
      {3, BUFFER, MIVO2_ERROR_OPERATION_IN_ERROR, 3, "Retrieve context in error."},
      {3, SEEK, MIVO2_ERROR_OPERATION_IN_ERROR, 3, "Retrieve context in error."},
      {3, LENGTH, MIVO2_ERROR_OPERATION_IN_ERROR, 3, "Retrieve context in error."},
      {3, TELL, MIVO2_ERROR_OPERATION_IN_ERROR, 3, "Retrieve context in error."},
      {3, FILE_, MIVO2_ERROR_OPERATION_IN_ERROR, 3, "Retrieve context in error."},
      {3, FINISH, MIVO2_SUCCESS, 0, nullptr},
      {3, DESTROY, MIVO2_SUCCESS, kGone, nullptr},

      {4, START, MIVO2_ERROR_IN_USE, 4, "Retrieve context is in the finish state."},
      {4, BUFFER, MIVO2_ERROR_IN_USE, 4, "Retrieve context is in the finish state."},
      {4, SEEK, MIVO2_ERROR_IN_USE, 4, "Retrieve context is in the finish state."},
      {4, LENGTH, MIVO2_ERROR_IN_USE, 4, "Retrieve context is in the finish state."},
      {4, TELL, MIVO2_ERROR_IN_USE, 4, "Retrieve context is in the finish state."},
      {4, FILE_, MIVO2_ERROR_IN_USE, 4, "Retrieve context is in the finish state."},
      {4, FINISH, MIVO2_ERROR_IN_USE, 4, "Retrieve context already finising in another thread."},
      {4, DESTROY, MIVO2_ERROR_IN_USE, 4, "Retrieve in use."},
  };
  connect();
  const std::string data = random_bytes(1000, 1);
  _mivo2_tag_t* tag = store(data);
  const std::string target = path("target");
  char memory[4096];
  for (const auto& row : rows) {
    const std::string name = "state " + std::to_string(row.from) + ", " + op_name(row.op) + ": ";
    _mivo2_retrieve_t* r = create();
    ASSERT_NE(r, nullptr);
    Message m;
    attach_memory(memory, sizeof memory);
    if (row.from != 0) {
      ASSERT_EQ(mivo2_retrieve_start(r, tag, 0, m.out()), MIVO2_SUCCESS) << m.str();
    }
    u64 a = 0;
    u64 b = 0;
    if (row.from == 3) {
      ASSERT_EQ(mivo2_retrieve_buffer(r, buffer_, sizeof memory + 1, 0, &a, &b, m.out()),
                MIVO2_ERROR_INVALID_ARGUMENT);
    }
    if (row.from == 4) r->state = MIVO2_RETRIEVE_FINISHING;
    ASSERT_EQ(state_of(r), row.from) << name;

    mivo2_error_t rc = MIVO2_ERROR_INTERNAL;
    switch (row.op) {
      case START:
        rc = mivo2_retrieve_start(r, tag, 0, m.out());
        break;
      case BUFFER:
        rc = mivo2_retrieve_buffer(r, buffer_, 10, 0, &a, &b, m.out());
        break;
      case SEEK:
        rc = mivo2_retrieve_seek(r, 5, 0, &b, m.out());
        break;
      case LENGTH:
        rc = mivo2_retrieve_get_length(r, 0, &a, m.out());
        break;
      case TELL:
        rc = mivo2_retrieve_tell(r, 0, &a, m.out());
        break;
      case FILE_:
        rc = mivo2_retrieve_file(r, tag, nullptr, target.c_str(), nullptr, 512, 0, m.out());
        break;
      case FINISH:
        rc = mivo2_retrieve_finish(r, 0, m.out());
        break;
      case DESTROY:
        rc = mivo2_retrieve_destroy(r, 0, m.out());
        break;
    }
    EXPECT_EQ(rc, row.code) << name << m.str();
    if (row.message == nullptr) {
      EXPECT_EQ(m.p, nullptr) << name << m.str();
    } else {
      EXPECT_EQ(m.str(),
                std::string("mivo2_retrieve_") + op_name(row.op) + "() failed: " + row.message)
          << name;
    }
    if (row.to == kGone) {
      EXPECT_EQ(session_state(), MIVO2_SESSION_STATE_STARTED) << name;
      continue;
    }
    EXPECT_EQ(state_of(r), row.to) << name;
    EXPECT_EQ(session_state(), MIVO2_SESSION_STATE_IN_OPERATION) << name;
    if (row.to == MIVO2_RETRIEVE_FINISHING) r->state = MIVO2_RETRIEVE_STARTED;
    finish_and_destroy(r);
    // Only an allowed file retrieve writes the file.
    EXPECT_EQ(std::filesystem::exists(target), row.op == FILE_ && row.code == MIVO2_SUCCESS)
        << name;
    std::filesystem::remove(target);
  }
  // The connection stayed in step throughout.
  _mivo2_retrieve_t* r = started(tag);
  u64 got = 0;
  u64 left = 0;
  Message m;
  attach_memory(memory, sizeof memory);
  EXPECT_EQ(mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m.out()), MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(std::string(memory, got), data);
  finish_and_destroy(r);
}

// The cases a caller meets first: a whole small BLOB into a larger buffer,
// a seek, a finished context started again, the session's return.
// Whole BLOBs and ranges straight into files, with and without a file
// position; the count written back is what the file receives, set before
// the transfer.
TEST_F(RetrieveTest, RetrieveFile) {
  // Half the bytes under a sanitizer, which checks each one copied: a read
  // size of 2 MiB, still over the least the pool takes (a blocklet of 1 MiB
  // and its header), and a BLOB of two and a half chunks.
  constexpr u64 kUnit = test_size::Pick(kMiB, kMiB / 2);
  set_read_size(4 * kUnit);  // chunks of 2 units: several hand-overs
  connect();
  const std::string data = random_bytes(5 * kUnit + 333, 7);
  _mivo2_tag_t* tag = store(data);
  _mivo2_retrieve_t* r = create();
  Message m;
  const std::string out = path("out");
  const std::string filler(6 * kUnit, 'f');
  const struct {
    const char* name;
    bool range;
    u64 offset, length;  // of the range
    bool position;
    u64 file_offset;
    mivo2_error_t code;
    u64 written_back;
    std::string expected;  // the whole file afterwards
  } cases[] = {
      // Without a position the file is cut after the BLOB.
      {"whole", false, 0, 0, false, 0, MIVO2_SUCCESS, 0, data},
      // With one it is not, and the count stays 0 for a whole BLOB.
      {"whole at 100", false, 0, 0, true, 100, MIVO2_SUCCESS, 0,
       filler.substr(0, 100) + data + filler.substr(100 + data.size())},
      {"range", true, 1000, 3 * kUnit, true, 10, MIVO2_SUCCESS, 3 * kUnit,
       filler.substr(0, 10) + data.substr(1000, 3 * kUnit) + filler.substr(10 + 3 * kUnit)},
      {"range past the end", true, 5 * kUnit, kUnit, true, 0, MIVO2_SUCCESS, 333,
       data.substr(5 * kUnit) + filler.substr(333)},
      // A range never cuts the file.
      {"range, no position", true, 10, 100, false, 0, MIVO2_SUCCESS, 0,
       data.substr(10, 100) + filler.substr(100)},
      {"range beyond the end, no position", true, 6 * kUnit, 10, false, 0, MIVO2_SUCCESS, 0,
       filler},
      {"range beyond the end", true, 6 * kUnit, 10, true, 0, MIVO2_ERROR_INVALID_ARGUMENT, 0,
       filler},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(out, std::ios::binary | std::ios::trunc) << filler;
    const u64 range[2] = {c.offset, c.length};
    u64 position[2] = {c.file_offset, 12345};
    EXPECT_EQ(mivo2_retrieve_file(r, tag, c.range ? range : nullptr, out.c_str(),
                                  c.position ? position : nullptr, 4096, 0, m.out()),
              c.code)
        << m.str();
    if (c.code == MIVO2_ERROR_INVALID_ARGUMENT) {
      EXPECT_EQ(m.str(),
                "mivo2_retrieve_file() failed: The offset specified is greater than the BLOB "
                "length.");
    }
    if (c.position) {
      EXPECT_EQ(position[1], c.written_back);
    }
    EXPECT_TRUE(read_file(out) == c.expected);
    EXPECT_EQ(state_of(r), MIVO2_RETRIEVE_NOT_STARTED);
  }
  // A name the existence check misses (a link to nothing) is refused by
  // the exclusive open, and the link's target is not created.
  const std::string dangling = path("dangling");
  ASSERT_EQ(symlink(path("elsewhere").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(mivo2_retrieve_file(r, tag, nullptr, dangling.c_str(), nullptr, 0,
                                MIVO2_FLAG_NO_OVERWRITE, m.out()),
            MIVO2_ERROR_EXISTS)
      << m.str();
  EXPECT_EQ(m.str(), "mivo2_retrieve_file() failed: A file called \"" + dangling +
                         "\" as specified in the 'file_path_name' argument already exists.");
  EXPECT_FALSE(std::filesystem::exists(path("elsewhere")));
  // A new file with MIVO2_FLAG_NO_OVERWRITE; an unknown tag.
  EXPECT_EQ(mivo2_retrieve_file(r, tag, nullptr, path("fresh").c_str(), nullptr, 0,
                                MIVO2_FLAG_NO_OVERWRITE, m.out()),
            MIVO2_SUCCESS)
      << m.str();
  EXPECT_TRUE(read_file(path("fresh")) == data);
  EXPECT_EQ(mivo2_retrieve_file(r, api_tag(std::string(16, '\x42')), nullptr,
                                path("unknown").c_str(), nullptr, 0, 0, m.out()),
            MIVO2_ERROR_BLOB_NOT_FOUND)
      << m.str();
  finish_and_destroy(r);
}

// A stored BLOB whose data no longer hashes to its tag fails a verified
// whole retrieve on a Hash-tagged pool, unless verification is turned off.
TEST_F(RetrieveTest, VerifiedRetrieveFileFindsDamage) {
  zn_settings_set_integer(server_->settings(), ZN_SETTING_BLOBTag, 0);
  connect();
  const std::string data = random_bytes(100000, 8);
  _mivo2_tag_t* tag = store(data);
  _mivo2_retrieve_t* r = create();
  Message m;
  EXPECT_EQ(mivo2_retrieve_file(r, tag, nullptr, path("good").c_str(), nullptr, 0, 0, m.out()),
            MIVO2_SUCCESS)
      << m.str();
  engine_.flip(std::string(reinterpret_cast<const char*>(tag + 1), tag[0]));
  EXPECT_NE(mivo2_retrieve_file(r, tag, nullptr, path("bad").c_str(), nullptr, 0, 0, m.out()),
            MIVO2_SUCCESS);
  EXPECT_NE(m.str().find("Final hash check failed."), std::string::npos) << m.str();
  EXPECT_EQ(mivo2_retrieve_file(r, tag, nullptr, path("unverified").c_str(), nullptr, 0,
                                0x4000000000000000ull, m.out()),
            MIVO2_SUCCESS)
      << m.str();
  finish_and_destroy(r);
}

TEST_F(RetrieveTest, ReadSeekAndRestart) {
  connect();
  const std::string data = random_bytes(1000, 2);
  _mivo2_tag_t* tag = store(data);
  _mivo2_retrieve_t* r = started(tag);
  char memory[4096] = {};
  attach_memory(memory, sizeof memory);
  Message m;
  u64 got = 7;
  u64 left = 7;
  ASSERT_EQ(mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m.out()), MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(m.p, nullptr);
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(buffer_->offset, 1000u);
  EXPECT_EQ(std::string(memory, 1000), data);

  // Seek back to 300: 700 remain, and they are the BLOB's last 700 bytes.
  ASSERT_EQ(mivo2_retrieve_seek(r, 300, 0, &left, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(left, 700u);
  u64 value = 0;
  EXPECT_EQ(mivo2_retrieve_tell(r, 0, &value, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(value, 300u);
  EXPECT_EQ(mivo2_retrieve_get_length(r, 0, &value, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(value, 1000u);
  ASSERT_EQ(mivo2_retrieve_buffer(r, buffer_, 700, 0, &got, &left, m.out()), MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(got, 700u);
  EXPECT_EQ(std::string(memory + 1000, 700), data.substr(300));

  // Started: not destroyed; finished: started again on another BLOB.
  EXPECT_EQ(mivo2_retrieve_destroy(r, 0, m.out()), MIVO2_ERROR_IN_USE);
  EXPECT_EQ(mivo2_retrieve_finish(r, 0, m.out()), MIVO2_SUCCESS) << m.str();
  const std::string other = random_bytes(10, 3);
  ASSERT_EQ(mivo2_retrieve_start(r, store(other), 0, m.out()), MIVO2_SUCCESS) << m.str();
  attach_memory(memory, sizeof memory);
  ASSERT_EQ(mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(std::string(memory, got), other);
  EXPECT_EQ(session_state(), MIVO2_SESSION_STATE_IN_OPERATION);
  finish_and_destroy(r);
  EXPECT_EQ(session_state(), MIVO2_SESSION_STATE_STARTED);
}

// Reads of uneven sizes, from a stream that hands out fewer bytes than
// asked, cover a BLOB of a few MiB exactly; a read at the end gives 0.
TEST_F(RetrieveTest, UnevenReadsIntoMemory) {
  connect();
  const std::string data = random_bytes(3 * kMiB + 12345, 4);
  _mivo2_tag_t* tag = store(data);
  engine_.set_retrieve_reads(300001);
  _mivo2_retrieve_t* r = started(tag);
  std::string copy(data.size() + 100, '\0');
  attach_memory(copy.data(), copy.size());
  const u64 sizes[] = {1, 4095, 65537, kMiB + 3, 777, 2 * kMiB};
  u64 left = data.size();
  Message m;
  for (int i = 0; left != 0; i++) {
    const u64 want = std::min<u64>(sizes[i % 6], copy.size() - buffer_->offset);
    const u64 before = buffer_->offset;
    u64 got = 0;
    ASSERT_EQ(mivo2_retrieve_buffer(r, buffer_, want, 0, &got, &left, m.out()), MIVO2_SUCCESS)
        << m.str();
    ASSERT_LE(got, want);
    ASSERT_GT(got, 0u) << "read " << i;
    EXPECT_EQ(buffer_->offset, before + got);
    EXPECT_EQ(left, data.size() - buffer_->offset);
  }
  EXPECT_EQ(copy.substr(0, data.size()), data);
  // At the end: nothing, and nothing remains.
  u64 got = 9;
  EXPECT_EQ(mivo2_retrieve_buffer(r, buffer_, 50, 0, &got, &left, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(left, 0u);
  // A full buffer asks the stream for nothing and is not an error.
  ASSERT_EQ(mivo2_retrieve_seek(r, 0, 0, &left, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_seek(buffer_, copy.size(), 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(left, data.size());
  finish_and_destroy(r);
}

// A length past the buffer's end is refused before anything is read, and
// puts the context in error; a buffer offset near the top of the range
// cannot wrap the room computed from it.
TEST_F(RetrieveTest, LengthPastTheBufferEnd) {
  connect();
  _mivo2_tag_t* tag = store(random_bytes(5000, 5));
  char memory[100];
  const struct {
    u64 offset;
    u64 length;
  } cases[] = {{0, 101}, {60, 41}, {100, 1}, {90, ~0ull - 50}};
  for (const auto& c : cases) {
    _mivo2_retrieve_t* r = started(tag);
    attach_memory(memory, sizeof memory);
    buffer_->offset = c.offset;
    Message m;
    u64 got = 1;
    u64 left = 1;
    EXPECT_EQ(mivo2_retrieve_buffer(r, buffer_, c.length, 0, &got, &left, m.out()),
              MIVO2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(m.str(), "mivo2_retrieve_buffer() failed: Data length exceeds buffer length.\n");
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(buffer_->offset, c.offset);
    EXPECT_EQ(state_of(r), MIVO2_RETRIEVE_IN_ERROR);
    finish_and_destroy(r);
  }
}

// A file buffer: the rest of the BLOB from the retrieve's offset lands at
// the file's offset, staged in 2 MiB chunks; then a read of a given length.
TEST_F(RetrieveTest, IntoAFileBuffer) {
  set_read_size(4 * kMiB);  // stages 2 MiB at a time
  connect();
  const std::string data = random_bytes(5 * kMiB + 321, 6);
  _mivo2_tag_t* tag = store(data);
  engine_.set_retrieve_reads(700001);
  _mivo2_retrieve_t* r = started(tag);
  const std::string file = path("blob");
  attach_file(file);
  Message m;
  u64 left = 0;
  ASSERT_EQ(mivo2_retrieve_seek(r, 100, 0, &left, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_buffer_seek(buffer_, 7, 0, m.out()), MIVO2_SUCCESS);
  u64 got = 0;
  ASSERT_EQ(mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m.out()), MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(got, data.size() - 100);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(buffer_->offset, 7 + got);
  EXPECT_EQ(r->staging_size, 2 * kMiB);
  ASSERT_EQ(mivo2_buffer_sync(buffer_, 0, m.out()), MIVO2_SUCCESS);
  std::string written = read_file(file);
  EXPECT_EQ(written.substr(0, 7), std::string(7, '\0'));
  EXPECT_TRUE(written.substr(7) == data.substr(100)) << written.size();

  // A length: exactly that many, in more than one chunk, at the file's end.
  const u64 length = 3 * kMiB + 5;
  ASSERT_EQ(mivo2_retrieve_seek(r, 11, 0, &left, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_retrieve_buffer(r, buffer_, length, 0, &got, &left, m.out()), MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(got, length);
  EXPECT_EQ(left, data.size() - 11 - length);
  ASSERT_EQ(mivo2_buffer_sync(buffer_, 0, m.out()), MIVO2_SUCCESS);
  written = read_file(file);
  EXPECT_TRUE(written.substr(7 + data.size() - 100) == data.substr(11, length));
  finish_and_destroy(r);
}

// A stream that stops giving bytes short of the BLOB's end ends a file
// read with what came, instead of asking again for ever.
TEST_F(RetrieveTest, AStreamFallingShortEndsTheFileRead) {
  set_read_size(4 * kMiB);
  connect();
  const std::string data = random_bytes(3 * kMiB, 7);
  _mivo2_tag_t* tag = store(data);
  engine_.set_retrieve_reads(0, kMiB + 17);
  _mivo2_retrieve_t* r = started(tag);
  const std::string file = path("short");
  attach_file(file);
  Message m;
  u64 got = 0;
  u64 left = 0;
  ASSERT_EQ(mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m.out()), MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(got, kMiB + 17);
  EXPECT_EQ(left, data.size() - got);
  EXPECT_EQ(read_file(file), data.substr(0, got));
  finish_and_destroy(r);
}

// A file write that fails (here the process's file size limit) is file
// error 11 naming the file; the file goes back to where the read began and
// the context is in error. Started again, the next read writes there.
TEST_F(RetrieveTest, AFailedFileWriteSeeksBack) {
  set_read_size(4 * kMiB);
  connect();
  const std::string data = random_bytes(5 * kMiB, 8);
  _mivo2_tag_t* tag = store(data);
  _mivo2_retrieve_t* r = started(tag);
  const std::string file = path("limited");
  attach_file(file);
  Message m;
  ASSERT_EQ(mivo2_buffer_seek(buffer_, 1000, 0, m.out()), MIVO2_SUCCESS);

  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  limited.rlim_cur = 3 * kMiB;  // the first 2 MiB chunk fits, the second does not
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  u64 got = 1;
  u64 left = 1;
  const mivo2_error_t rc = mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m.out());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_DFL);

  EXPECT_EQ(rc, MIVO2_ERROR_FILE_IO) << m.str();
  EXPECT_NE(m.str().find("Error retrieving BLOB to file \"" + file + "\"."), std::string::npos)
      << m.str();
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(buffer_->offset, 1000u);
  EXPECT_EQ(state_of(r), MIVO2_RETRIEVE_IN_ERROR);

  ASSERT_EQ(mivo2_retrieve_finish(r, 0, m.out()), MIVO2_SUCCESS) << m.str();
  ASSERT_EQ(mivo2_retrieve_start(r, tag, 0, m.out()), MIVO2_SUCCESS) << m.str();
  ASSERT_EQ(mivo2_retrieve_seek(r, 4 * kMiB, 0, &left, m.out()), MIVO2_SUCCESS);
  ASSERT_EQ(mivo2_retrieve_buffer(r, buffer_, 10, 0, &got, &left, m.out()), MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(got, 10u);
  ASSERT_EQ(mivo2_buffer_sync(buffer_, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(read_file(file).substr(1000, 10), data.substr(4 * kMiB, 10));
  finish_and_destroy(r);
}

// What cannot be read into, refused before anything is read, the context
// still started: buffers of the other side of colocation, a file buffer
// with no open file or nothing to stage.
TEST_F(RetrieveTest, BuffersARetrieveRefuses) {
  connect();
  const std::string data = random_bytes(3000, 9);
  _mivo2_tag_t* tag = store(data);
  char memory[64];
  const std::string file = path("refused");
  const std::string incompatible = "Buffer type is incompatible with colocation.";
  const struct {
    const char* what;
    u64 start_flags;
    std::function<void()> attach;
    std::string text;
  } cases[] = {
      {"memory, colocated", MIVO2_FLAG_COLOCATED, [&] { attach_memory(memory, sizeof memory); },
       incompatible},
      {"file, colocated", MIVO2_FLAG_COLOCATED, [&] { attach_file(file); }, incompatible},
      {"shared memory, not colocated", 0,
       [&] {
         Message m;
         mivo2_buffer_detach(buffer_, 0, m.out());
         ASSERT_EQ(mivo2_buffer_attach_shared_memory(buffer_, "/mivo2-retrieve", 64, 0, m.out()),
                   MIVO2_SUCCESS);
       },
       incompatible},
      {"deferred file", 0, [&] { attach_file(file, 0, MIVO2_FLAG_DEFER_OPEN); },
       "The file buffer has no open file (it was attached with MIVO2_FLAG_DEFER_OPEN)."},
      {"block size above half the read size", 0, [&] { attach_file(file, 32 * kMiB); },
       "The buffer's block size 33554432 exceeds half of the retrieve buffer size: nothing can "
       "be staged."},
  };
  for (const auto& c : cases) {
    _mivo2_retrieve_t* r = started(tag, c.start_flags);
    c.attach();
    Message m;
    u64 got = 1;
    u64 left = 1;
    EXPECT_EQ(mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m.out()),
              MIVO2_ERROR_INVALID_ARGUMENT)
        << c.what;
    EXPECT_EQ(m.str(), "mivo2_retrieve_buffer() failed: " + c.text) << c.what;
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(state_of(r), MIVO2_RETRIEVE_STARTED) << c.what;
    u64 offset = 1;
    EXPECT_EQ(mivo2_retrieve_tell(r, 0, &offset, m.out()), MIVO2_SUCCESS);
    EXPECT_EQ(offset, 0u) << c.what;
    finish_and_destroy(r);
  }
  EXPECT_EQ(read_file(file), "");
  // Tag and detached buffers read nothing, successfully.
  _mivo2_retrieve_t* r = started(tag);
  Message m;
  mivo2_buffer_detach(buffer_, 0, m.out());
  u64 got = 1;
  u64 left = 1;
  EXPECT_EQ(mivo2_retrieve_buffer(r, buffer_, 10, 0, &got, &left, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(left, data.size());
  ASSERT_EQ(mivo2_buffer_attach_tag(buffer_, tag, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_retrieve_buffer(r, buffer_, 10, 0, &got, &left, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(got, 0u);
  finish_and_destroy(r);
}

// Starts that fail leave the context not started and the connection in
// step: a tag of another length, a tag the store does not hold.
TEST_F(RetrieveTest, StartRefusals) {
  connect();
  const std::string data = random_bytes(100, 10);
  _mivo2_tag_t* tag = store(data);
  _mivo2_retrieve_t* r = create();
  Message m;
  _mivo2_tag_t* short_tag = api_tag(std::string(15, 'x'));
  EXPECT_EQ(mivo2_retrieve_start(r, short_tag, 0, m.out()), MIVO2_ERROR_INVALID_TAG);
  EXPECT_EQ(m.str(),
            "mivo2_retrieve_start() failed: The specified tag was an incorrect length. Expected "
            "16 characters.\n");
  EXPECT_EQ(state_of(r), MIVO2_RETRIEVE_NOT_STARTED);
  EXPECT_EQ(mivo2_retrieve_start(r, nullptr, 0, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_retrieve_start() failed: NULL tag passed.\n");
  EXPECT_EQ(mivo2_retrieve_start(r, api_tag(std::string(16, 'u')), 0, m.out()),
            MIVO2_ERROR_BLOB_NOT_FOUND);
  EXPECT_NE(m.str().find("is not in the zarnel."), std::string::npos) << m.str();
  EXPECT_EQ(state_of(r), MIVO2_RETRIEVE_NOT_STARTED);
  EXPECT_EQ(mivo2_retrieve_start(r, tag, 0x10, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_retrieve_start() failed: Invalid flag encountered '0x00000010'.");
  // Both allowed flags at once.
  ASSERT_EQ(mivo2_retrieve_start(r, tag, MIVO2_FLAG_COLOCATED | 0x40000, m.out()), MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(r->colocated, 1);
  EXPECT_EQ(r->buffering, 1u);
  EXPECT_EQ(mivo2_retrieve_finish(r, 0, m.out()), MIVO2_SUCCESS) << m.str();
  EXPECT_EQ(r->colocated, 0);
  EXPECT_EQ(r->buffering, 0u);
  ASSERT_EQ(mivo2_retrieve_start(r, tag, 0, m.out()), MIVO2_SUCCESS) << m.str();
  char memory[100];
  attach_memory(memory, sizeof memory);
  u64 got = 0;
  u64 left = 0;
  ASSERT_EQ(mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(std::string(memory, got), data);
  finish_and_destroy(r);
}

// The context check, the create's refusals, the whole-file entry's
// argument checks and the asynchronous entries.
TEST_F(RetrieveTest, Refusals) {
  connect(false);
  Message m;
  _mivo2_retrieve_t* r = nullptr;
  EXPECT_EQ(mivo2_retrieve_create(session_, 0, &r, m.out()), MIVO2_ERROR_SESSION);
  EXPECT_EQ(m.str(), "mivo2_retrieve_create() failed: Session not started.");
  EXPECT_EQ(r, nullptr);
  ASSERT_EQ(mivo2_session_start(session_, 0, m.out()), MIVO2_SUCCESS);
  EXPECT_EQ(mivo2_retrieve_create(session_, 0, nullptr, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_retrieve_create() failed: Parameter \"p_mivo_retrieve\" is NULL.");
  EXPECT_EQ(mivo2_retrieve_create(session_, 0x2, &r, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mivo2_retrieve_create(nullptr, 0, &r, m.out()), MIVO2_ERROR_INVALID_SESSION);
  EXPECT_EQ(session_state(), MIVO2_SESSION_STATE_STARTED);
  r = create();
  _mivo2_retrieve_t* second = nullptr;
  EXPECT_EQ(mivo2_retrieve_create(session_, 0, &second, m.out()), MIVO2_ERROR_SESSION);
  EXPECT_EQ(m.str(), "mivo2_retrieve_create() failed: Session still in operation.");

  // The context check names no entry.
  _mivo2_retrieve_t corrupt{};
  corrupt.mag1 = MIVO2_RETRIEVE_MAG1;
  u64 value = 0;
  for (_mivo2_retrieve_t* bad : {static_cast<_mivo2_retrieve_t*>(nullptr), &corrupt}) {
    const std::string text =
        bad == nullptr ? "NULL retrieve context passed." : "Corrupted retrieve context passed.";
    EXPECT_EQ(mivo2_retrieve_start(bad, nullptr, 0, m.out()), MIVO2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(m.str(), text);
    EXPECT_EQ(mivo2_retrieve_tell(bad, 0, &value, m.out()), MIVO2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(m.str(), text);
    EXPECT_EQ(mivo2_retrieve_finish(bad, 0, m.out()), MIVO2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(mivo2_retrieve_destroy(bad, 0, m.out()), MIVO2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(m.str(), text);
  }
  EXPECT_EQ(mivo2_retrieve_tell(r, 0, nullptr, m.out()), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_retrieve_tell() failed: Parameter \"blob_offset\" is NULL.");
  u64 got = 0;
  EXPECT_EQ(mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, nullptr, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_retrieve_buffer() failed: Parameter \"bytes_remaining\" is NULL.");
  EXPECT_EQ(mivo2_retrieve_buffer(r, nullptr, 0, 0, &got, &value, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_retrieve_buffer() failed: NULL buffer passed.");

  // The whole-file entry checks its arguments before it writes anything.
  const std::string existing = path("existing");
  std::ofstream(existing) << "keep";
  _mivo2_tag_t* tag = store("abc");
  u64 position[2] = {5, 99};
  EXPECT_EQ(mivo2_retrieve_file(r, tag, nullptr, existing.c_str(), position, 512,
                                MIVO2_FLAG_NO_OVERWRITE, m.out()),
            MIVO2_ERROR_EXISTS);
  EXPECT_EQ(m.str(), "mivo2_retrieve_file() failed: A file called \"" + existing +
                         "\" as specified in the 'file_path_name' argument already exists.");
  EXPECT_EQ(read_file(existing), "keep");
  EXPECT_EQ(position[1], 0u);
  EXPECT_EQ(mivo2_retrieve_file(r, tag, nullptr, nullptr, nullptr, 512, 0, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(m.str(), "mivo2_retrieve_file() failed: Parameter \"file_path_name\" is NULL.");
  EXPECT_EQ(mivo2_retrieve_file(r, tag, nullptr, existing.c_str(), nullptr, 100,
                                MIVO2_FLAG_DIRECT_IO, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(m.str().find("The block_size argument is not valid."), std::string::npos) << m.str();
  EXPECT_EQ(mivo2_retrieve_file(r, tag, nullptr, existing.c_str(), nullptr, 512, 0x1, m.out()),
            MIVO2_ERROR_INVALID_ARGUMENT);
  const u64 range[2] = {1, 1};
  EXPECT_EQ(mivo2_retrieve_file(r, tag, range, path("new").c_str(), nullptr, 512,
                                0x4000000000000000ull, m.out()),
            MIVO2_SUCCESS)
      << m.str();
  EXPECT_EQ(read_file(path("new")), "b");

  // The asynchronous entries read nothing of what they are given.
  EXPECT_EQ(mivo2_retrieve_request_issue_list(nullptr, nullptr, 0, 0, m.out()),
            MIVO2_ERROR_UNSUPPORTED);
  EXPECT_EQ(m.str(),
            "mivo2_retrieve_request_issue_list() failed: Asynchronous retrieve not supported.");
  EXPECT_EQ(mivo2_retrieve_request_next(nullptr, 0, nullptr, ~0ull, m.out()),
            MIVO2_ERROR_UNSUPPORTED);
  EXPECT_EQ(m.str(), "mivo2_retrieve_request_next() failed: Asynchronous retrieve not supported.");
  EXPECT_EQ(mivo2_retrieve_request_cancel(&corrupt, nullptr, 0, m.out()), MIVO2_ERROR_UNSUPPORTED);
  EXPECT_EQ(m.str(),
            "mivo2_retrieve_request_cancel() failed: Asynchronous retrieve not supported.");
  finish_and_destroy(r);
}

// Two creates in one started session: exactly one gets it, every time;
// the other is told the session is in operation.
TEST_F(RetrieveTest, TwoThreadsCreatingInOneSession) {
  connect();
  for (int round = 0; round < 50; round++) {
    std::barrier together(2);
    mivo2_error_t codes[2] = {};
    std::string texts[2];
    _mivo2_retrieve_t* made[2] = {};
    auto racer = [&](int i) {
      Message own;
      together.arrive_and_wait();
      codes[i] = mivo2_retrieve_create(session_, 0, &made[i], own.out());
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
    EXPECT_EQ(made[1 - winner], nullptr);
    Message m;
    ASSERT_EQ(mivo2_retrieve_destroy(made[winner], 0, m.out()), MIVO2_SUCCESS) << m.str();
  }
  EXPECT_EQ(session_state(), MIVO2_SESSION_STATE_STARTED);
}

// A finish waits, with the context's mutex let go, until the context is
// idle: meanwhile other threads are refused (a destroy too, which would
// otherwise free the context under the finishing thread), and afterwards
// the context is not started.
TEST_F(RetrieveTest, CallsDuringAFinish) {
  connect();
  _mivo2_tag_t* tag = store(random_bytes(100, 11));
  _mivo2_retrieve_t* r = started(tag);
  mutex_variable_increment(r->hold_count);
  mivo2_error_t finished = MIVO2_ERROR_INTERNAL;
  std::thread finisher([&] {
    Message own;
    finished = mivo2_retrieve_finish(r, 0, own.out());
  });
  while (state_of(r) != MIVO2_RETRIEVE_FINISHING) std::this_thread::yield();
  Message m;
  EXPECT_EQ(mivo2_retrieve_destroy(r, 0, m.out()), MIVO2_ERROR_IN_USE);
  EXPECT_EQ(m.str(), "mivo2_retrieve_destroy() failed: Retrieve in use.");
  EXPECT_EQ(mivo2_retrieve_finish(r, 0, m.out()), MIVO2_ERROR_IN_USE);
  EXPECT_EQ(m.str(),
            "mivo2_retrieve_finish() failed: Retrieve context already finising in another thread.");
  u64 value = 0;
  EXPECT_EQ(mivo2_retrieve_tell(r, 0, &value, m.out()), MIVO2_ERROR_IN_USE);
  EXPECT_NE(r->stream, nullptr);
  mutex_variable_decrement(r->hold_count);
  finisher.join();
  EXPECT_EQ(finished, MIVO2_SUCCESS);
  EXPECT_EQ(state_of(r), MIVO2_RETRIEVE_NOT_STARTED);
  EXPECT_EQ(r->stream, nullptr);
  EXPECT_EQ(mivo2_retrieve_destroy(r, 0, m.out()), MIVO2_SUCCESS) << m.str();
}

}  // namespace mivo2_retrieve_server_test
}  // namespace
