// Streaming a large BLOB through the simulator's block store: vexa-sim runs
// Zarnel's server over its in-memory engine in its own process. The BLOB
// goes in through the remote (version-0) store stream handle, in pieces of
// uneven size, as the Store API will send it; it comes back through the
// mivo2_retrieve_ entries as the plug-in's bridge reads it, into memory in
// uneven reads and into a file buffer, and again in a new session; stored
// a second time it is the same BLOB, and the engine (read through the
// simulator's control port) holds no new blocklets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_control_testing.h"
#include "tests/support/blockstore_sim_fixture.h"
#include "testsupport/test_size.h"
#include "testsupport/sim_process_testing.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/stream/zn_handle_store_stream.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace blockstore_retrieve_test {

using blockstore_sim::random_bytes;
using blockstore_sim::read_file;

constexpr uint64_t kMiB = 1 << 20;
// 64 MiB in the normal tree, 20 MiB under a sanitizer
// (testsupport/test_size.h): still longer than the longest read.
constexpr uint64_t kBlobBytes = test_size::Pick(64, 20) * kMiB + 12345;

std::string text_of(uint64_t es) {
  if (es == 0) return "";
  std::string text = es_text(es, 1);
  es_free(es);
  return text;
}

// A library session on the simulator's block store (method None, virtual
// server "ost"): what the Store API will stand on.
class LibrarySession {
 public:
  explicit LibrarySession(uint16_t port) {
    EXPECT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &credential_), 0u);
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, "127.0.0.1", port, "ost", credential_);
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    EXPECT_EQ(text_of(zn_handle_connect(handle_, info)), "");
    zn_connect_info_destroy(info);
    EXPECT_EQ(text_of(zn_handle_open(handle_, ZN_RECOVER_BACKGROUND, 0, nullptr)), "");
    EXPECT_EQ(text_of(zn_session_handle_create(handle_, nullptr, &session_)), "");
    EXPECT_EQ(text_of(zn_session_handle_start(session_)), "");
  }
  ~LibrarySession() {
    EXPECT_EQ(text_of(zn_session_handle_finish(session_)), "");
    EXPECT_EQ(text_of(zn_session_handle_destroy(session_, nullptr)), "");
    // Left open on the server: an API handle may still hold the store.
    EXPECT_EQ(text_of(zn_handle_close(handle_, false, false, nullptr)), "");
    EXPECT_EQ(text_of(zn_handle_end(handle_)), "");
    zn_handle_destroy(handle_);
    zn_credential_destroy(credential_);
  }
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;

  // Stores `data` through a version-0 store stream in pieces of the given
  // sizes, cycling; its tag bytes.
  std::string store(const std::string& data, const std::vector<uint64_t>& pieces) {
    zn_handle_store_stream* s = nullptr;
    EXPECT_EQ(text_of(zn_handle_store_stream_create(session_, nullptr, zn::store_stream_options{},
                                                    false, nullptr, &s)),
              "");
    if (s == nullptr) return "";
    uint64_t at = 0;
    for (size_t i = 0; at < data.size(); i++) {
      const uint64_t n = std::min<uint64_t>(pieces[i % pieces.size()], data.size() - at);
      const std::string error =
          text_of(zn_handle_store_stream_write(s, nullptr, data.data() + at, n));
      EXPECT_EQ(error, "") << "at " << at;
      if (!error.empty()) break;
      at += n;
    }
    zn_blob_tag tag;
    EXPECT_EQ(text_of(zn_handle_store_stream_finish(s, nullptr, &tag)), "");
    EXPECT_EQ(text_of(zn_handle_store_stream_destroy(s, nullptr)), "");
    return std::string(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                       zn_blob_tag_get_width(&tag));
  }

 private:
  zn_credential* credential_ = nullptr;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
};

// The API for one test: initialised, a handle open on the simulator's
// block store, a session, a buffer; a tag made from tag bytes.
class BlockStoreRetrieve : public blockstore_sim::SimApiTest {
 protected:
  void SetUp() override {
    initialize("blockstore_retrieve_test");
    std::string pattern = test_scratch::path("blockstore_retrieve_XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    close_api();
    if (tag_ != nullptr) mivo2_tag_destroy(tag_, nullptr);
    finalize();
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The simulator, offering the method None, with its control port; it
  // goes after the API's handles, in the tear-down.
  void start_sim() {
    launch_sim({"--zn-security", "None", "--control-port", "0"});
    if (HasFatalFailure()) return;
    ASSERT_NE(sim_->control_port(), 0u);
  }

  test_sim::SimStats stats() {
    return test_sim::sim_stats(sim_->control_host(), sim_->control_port());
  }
  void set_tag(const std::string& bytes) {
    if (tag_ != nullptr) mivo2_tag_destroy(tag_, nullptr);
    ASSERT_EQ(mivo2_tag_create(&tag_, static_cast<uint32_t>(bytes.size()), nullptr), 0u);
    std::memcpy(tag_ + 1, bytes.data(), bytes.size());
  }
  void detach() {
    uint32_t type = 0;
    mivo2_buffer_get_type(buffer_, 0, &type, nullptr);
    if (type != MIVO2_BUFFER_TYPE_DETACHED) mivo2_buffer_detach(buffer_, 0, nullptr);
  }
  _mivo2_retrieve_t* start(uint64_t flags = 0) {
    _mivo2_retrieve_t* r = nullptr;
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_create(session_, 0, &r, m); }), 0u)
        << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_start(r, tag_, flags, m); }), 0u)
        << call.message;
    return r;
  }
  void finish(_mivo2_retrieve_t* r) {
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_finish(r, 0, m); }), 0u) << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_destroy(r, 0, m); }), 0u) << call.message;
  }

  // The whole BLOB into memory in reads of uneven sizes.
  std::string into_memory(const std::vector<uint64_t>& reads) {
    _mivo2_retrieve_t* r = start();
    uint64_t length = 0;
    EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_get_length(r, 0, &length, m); }), 0u);
    std::string copy(length, '\0');
    detach();
    EXPECT_EQ(call([&](char** m) {
                return mivo2_buffer_attach_memory(buffer_, copy.data(), copy.size(), 0, m);
              }),
              0u);
    uint64_t left = length;
    uint64_t at = 0;
    for (size_t i = 0; left != 0; i++) {
      const uint64_t want = std::min(reads[i % reads.size()], copy.size() - at);
      uint64_t got = 0;
      if (call([&](char** m) {
            return mivo2_retrieve_buffer(r, buffer_, want, 0, &got, &left, m);
          }) != 0 ||
          got == 0) {
        ADD_FAILURE() << "read at " << at << ": " << call.message;
        break;
      }
      at += got;
      EXPECT_EQ(left, length - at);
    }
    finish(r);
    return copy;
  }

  // The whole BLOB into a new file through a file buffer.
  std::string into_file(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    _mivo2_retrieve_t* r = start();
    detach();
    EXPECT_EQ(call([&](char** m) {
                return mivo2_buffer_attach_file(buffer_, path.c_str(), MIVO2_BUFFER_MODE_WRITE, 0,
                                                0, m);
              }),
              0u)
        << call.message;
    uint64_t got = 0;
    uint64_t left = 1;
    EXPECT_EQ(
        call([&](char** m) { return mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m); }), 0u)
        << call.message;
    EXPECT_EQ(left, 0u);
    finish(r);
    detach();  // closes the file
    return read_file(path);
  }

  std::string dir_;
  _mivo2_tag_t* tag_ = nullptr;
};

TEST_F(BlockStoreRetrieve, A64MiBStreamComesBackByteForByte) {
  start_sim();
  const std::string data = random_bytes(kBlobBytes, 29);
  std::string tag;
  {
    LibrarySession library(sim_->port());
    tag = library.store(data, {1, 4095, 65537, kMiB + 3, 777, 3 * kMiB + 1, 12345});
  }
  ASSERT_EQ(tag.size(), 16u);
  const test_sim::SimStats first = stats();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.blobs, 1u);
  EXPECT_GT(first.blocklets, 1u);
  EXPECT_EQ(first.unique_bytes, kBlobBytes);
  open_api();
  set_tag(tag);

  const std::vector<uint64_t> reads = {kMiB + 1, 3, 65536, 16 * kMiB - 7, 511, 4 * kMiB};
  EXPECT_TRUE(into_memory(reads) == data) << "memory";
  EXPECT_TRUE(into_file("blob") == data) << "file buffer";

  // A new session on the same handle, then a new connection.
  end_session();
  new_session();
  EXPECT_TRUE(into_memory({7 * kMiB + 5, 1}) == data) << "new session";
  end_session();
  ASSERT_EQ(call([&](char** m) { return mivo2_close(handle_, 0, m); }), 0u);
  ASSERT_EQ(call([&](char** m) { return mivo2_disconnect(handle_, 0, m); }), 0u);
  ASSERT_EQ(call([&](char** m) { return mivo2_handle_destroy(handle_, 0, m); }), 0u);
  handle_ = nullptr;
  call([&](char** m) { return mivo2_buffer_destroy(buffer_, 0, m); });
  buffer_ = nullptr;
  open_api();
  EXPECT_TRUE(into_file("again") == data) << "new connection";

  // Stored again in other pieces: the same BLOB, and nothing new in the
  // engine.
  {
    LibrarySession library(sim_->port());
    EXPECT_EQ(library.store(data, {2 * kMiB + 9, 333, 70001}), tag);
  }
  const test_sim::SimStats again = stats();
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.blobs, first.blobs);
  EXPECT_EQ(again.blocklets, first.blocklets);
  EXPECT_EQ(again.unique_bytes, first.unique_bytes);
}

// A colocated range: the server writes straight into this host's POSIX
// shared-memory segment.
TEST_F(BlockStoreRetrieve, AColocatedRangeIntoSharedMemory) {
  start_sim();
  const std::string data = random_bytes(9 * kMiB + 3, 30);
  std::string tag;
  {
    LibrarySession library(sim_->port());
    tag = library.store(data, {kMiB - 1});
  }
  open_api();
  set_tag(tag);

  const std::string key = "/korvane-retrieve-" + std::to_string(getpid());
  const uint64_t size = 4 * kMiB;
  const int fd = shm_open(key.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  void* segment = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(segment, MAP_FAILED);
  close(fd);

  _mivo2_retrieve_t* r = start(MIVO2_FLAG_COLOCATED);
  detach();
  ASSERT_EQ(call([&](char** m) {
              return mivo2_buffer_attach_shared_memory(buffer_, key.c_str(), size, 0, m);
            }),
            0u);
  uint64_t left = 0;
  uint64_t got = 0;
  ASSERT_EQ(call([&](char** m) { return mivo2_retrieve_seek(r, 5 * kMiB, 0, &left, m); }), 0u);
  ASSERT_EQ(call([&](char** m) { return mivo2_buffer_seek(buffer_, 1000, 0, m); }), 0u);
  EXPECT_EQ(call([&](char** m) {
              return mivo2_retrieve_buffer(r, buffer_, 3 * kMiB, 0, &got, &left, m);
            }),
            0u)
      << call.message;
  EXPECT_EQ(got, 3 * kMiB);
  EXPECT_EQ(left, data.size() - 8 * kMiB);
  EXPECT_TRUE(std::memcmp(static_cast<char*>(segment) + 1000, data.data() + 5 * kMiB, 3 * kMiB) ==
              0);
  finish(r);
  detach();
  munmap(segment, size);
  shm_unlink(key.c_str());
}

// An unknown tag fails at the start and leaves the context usable; reads
// past the end give what is left; seeks then reads at scattered offsets.
TEST_F(BlockStoreRetrieve, UnknownTagsShortReadsAndSeeks) {
  start_sim();
  const std::string data = random_bytes(3 * kMiB + 77, 31);
  std::string tag;
  {
    LibrarySession library(sim_->port());
    tag = library.store(data, {100000});
  }
  open_api();
  set_tag(std::string(16, '\x5A'));
  _mivo2_retrieve_t* r = nullptr;
  ASSERT_EQ(call([&](char** m) { return mivo2_retrieve_create(session_, 0, &r, m); }), 0u);
  EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_start(r, tag_, 0, m); }),
            MIVO2_ERROR_BLOB_NOT_FOUND)
      << call.message;
  uint64_t value = 0;
  EXPECT_EQ(call([&](char** m) { return mivo2_retrieve_tell(r, 0, &value, m); }),
            MIVO2_ERROR_NOT_STARTED);
  set_tag(tag);
  ASSERT_EQ(call([&](char** m) { return mivo2_retrieve_start(r, tag_, 0, m); }), 0u)
      << call.message;
  std::string memory(kMiB, '\0');
  detach();
  ASSERT_EQ(call([&](char** m) {
              return mivo2_buffer_attach_memory(buffer_, memory.data(), memory.size(), 0, m);
            }),
            0u);
  for (const uint64_t offset : {uint64_t{5}, 3 * kMiB + 70, 2 * kMiB - 1, uint64_t{0}, 3 * kMiB}) {
    SCOPED_TRACE(offset);
    uint64_t left = 0;
    uint64_t got = 0;
    ASSERT_EQ(call([&](char** m) { return mivo2_retrieve_seek(r, offset, 0, &left, m); }), 0u);
    EXPECT_EQ(left, data.size() - offset);
    ASSERT_EQ(call([&](char** m) { return mivo2_buffer_seek(buffer_, 0, 0, m); }), 0u);
    ASSERT_EQ(
        call([&](char** m) { return mivo2_retrieve_buffer(r, buffer_, 0, 0, &got, &left, m); }), 0u)
        << call.message;
    EXPECT_EQ(got, std::min<uint64_t>(kMiB, data.size() - offset));
    EXPECT_TRUE(memory.compare(0, got, data, offset, got) == 0);
  }
  finish(r);
}

}  // namespace blockstore_retrieve_test
}  // namespace
