// API stores against the simulator's block store: vexa-sim runs Zarnel's
// server (--zn-port 0) over its in-memory engine in its own process, and
// this program stores through the mivo2_ entries from every kind of
// buffer, then reads each BLOB back through the retrieve stream handle on
// a library session of its own and compares it byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "tests/support/blockstore_sim_fixture.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_query.h"
#include "zarnel/stream/zn_handle_retrieve_stream.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace blockstore_store_test {

using blockstore_sim::Call;

std::string random_bytes(uint64_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

// A second connection, through the library below the API, that reads
// BLOBs back with the retrieve stream handle. Made and ended while the API
// is initialised.
class Reader {
 public:
  explicit Reader(uint16_t port) {
    EXPECT_EQ(
        zn_credential_create_password(ZN_SECURITY_METHOD_SHA256_AES256, "secret", &credential_),
        0u);
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, "127.0.0.1", port, "ost", credential_);
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    ok_ = check(zn_handle_connect(handle_, info));
    zn_connect_info_destroy(info);
    ok_ = ok_ && check(zn_handle_open(handle_, ZN_RECOVER_BACKGROUND, 0, nullptr));
    ok_ = ok_ && check(zn_session_handle_create(handle_, nullptr, &session_));
    ok_ = ok_ && check(zn_session_handle_start(session_));
  }
  ~Reader() {
    if (session_ != nullptr) {
      check(zn_session_handle_finish(session_));
      check(zn_session_handle_destroy(session_, nullptr));
    }
    check(zn_handle_end(handle_));
    zn_handle_destroy(handle_);
    zn_credential_destroy(credential_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The reference count of the BLOB of `tag` (0 when the query failed).
  uint32_t references(const std::string& tag) {
    if (!ok_) return 0;
    uint32_t count = 0, flags = 0, unique = 0, lowest = 0, highest = 0;
    uint64_t length = 0, last = 0;
    check(
        zn_trans_query_blob_client(zn_client_get_transaction_package(zn_handle_get_client(handle_)),
                                   reinterpret_cast<const u8*>(tag.data()), tag.size(), &count,
                                   &length, &flags, &unique, &lowest, &highest, &last));
    return count;
  }

  // The BLOB of `tag`, or a text saying why not.
  std::string read(const std::string& tag) {
    if (!ok_) return "(no reader)";
    zn_handle_retrieve_stream* r = nullptr;
    u64 es =
        zn_handle_retrieve_stream_create(session_, nullptr, reinterpret_cast<const u8*>(tag.data()),
                                         tag.size(), 0, false, nullptr, &r);
    if (es) return "(retrieve failed: " + text(es) + ")";
    std::string out;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      u64 count = 0;
      es = zn_handle_retrieve_stream_read(r, nullptr, chunk.data(), chunk.size(), &count);
      if (es || count == 0) break;
      out.append(chunk.data(), count);
    }
    if (es) out = "(read failed: " + text(es) + ")";
    check(zn_handle_retrieve_stream_destroy(r, nullptr));
    return out;
  }

 private:
  static std::string text(u64 es) {
    const std::string t = es_text(es, 0);
    es_free(es);
    return t;
  }
  static bool check(u64 es) {
    if (es == 0) return true;
    ADD_FAILURE() << text(es);
    return false;
  }

  zn_credential* credential_ = nullptr;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  bool ok_ = false;
};

// A started session on the simulator's "ost" virtual server, a store in
// it and a buffer.
class BlockStoreStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0u);
    ASSERT_EQ(call_([](char** m) { return mivo2_initialize("blockstore_store_test", m); }), 0u);
    ASSERT_EQ(call_([&](char** m) {
                return mivo2_handle_create_remote("127.0.0.1", sim_.port(), 0,
                                                  MIVO2_SECURITY_METHOD_SHA256_AES256, "ost",
                                                  "secret", 0, &handle_, m);
              }),
              0u)
        << call_.message;
    ASSERT_EQ(call_([&](char** m) { return mivo2_connect(handle_, 0, m); }), 0u) << call_.message;
    ASSERT_EQ(call_([&](char** m) { return mivo2_open(handle_, 0, m); }), 0u) << call_.message;
    ASSERT_EQ(call_([&](char** m) { return mivo2_session_create(handle_, 0, &session_, m); }), 0u);
    ASSERT_EQ(call_([&](char** m) { return mivo2_session_start(session_, 0, m); }), 0u)
        << call_.message;
    ASSERT_EQ(call_([&](char** m) { return mivo2_store_create(session_, 0, &store_, m); }), 0u);
    ASSERT_EQ(call_([&](char** m) { return mivo2_buffer_create(0, &buffer_, m); }), 0u);
    ASSERT_EQ(call_([&](char** m) { return mivo2_get_tag_length(handle_, &tag_length_, m); }), 0u);
    std::string pattern = test_scratch::path("blockstore_store_XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    reader_.reset();
    if (buffer_) call_([&](char** m) { return mivo2_buffer_destroy(buffer_, 0, m); });
    if (store_) {
      EXPECT_EQ(call_([&](char** m) { return mivo2_store_destroy(store_, 0, m); }), 0u)
          << call_.message;
    }
    if (session_) {
      EXPECT_EQ(call_([&](char** m) { return mivo2_session_finish(session_, 0, m); }), 0u);
      EXPECT_EQ(call_([&](char** m) { return mivo2_session_destroy(session_, 0, m); }), 0u);
    }
    if (handle_) {
      EXPECT_EQ(call_([&](char** m) { return mivo2_disconnect(handle_, 0, m); }), 0u);
      EXPECT_EQ(call_([&](char** m) { return mivo2_handle_destroy(handle_, 0, m); }), 0u);
    }
    EXPECT_EQ(call_([](char** m) { return mivo2_finalize(m); }), 0u) << call_.message;
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  // The tag the store gives, as bytes.
  std::string tag() {
    std::vector<_mivo2_tag_t> t(1 + tag_length_);
    t[0] = static_cast<_mivo2_tag_t>(tag_length_);
    EXPECT_EQ(call_([&](char** m) { return mivo2_store_tag(store_, 0, t.data(), m); }), 0u)
        << call_.message;
    return std::string(reinterpret_cast<const char*>(t.data() + 1), tag_length_);
  }

  // The BLOB of `tag`, read through the second connection.
  std::string read_back(const std::string& tag) {
    if (!reader_) reader_ = std::make_unique<Reader>(sim_.port());
    return reader_->read(tag);
  }

  // Attaches memory, or detaches first.
  void attach_memory(const std::string& data) {
    call_([&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
    ASSERT_EQ(call_([&](char** m) {
                return mivo2_buffer_attach_memory(buffer_, data.data(), data.size(), 0, m);
              }),
              0u);
  }

  mivo2_error_t store_buffer(uint64_t length, uint64_t flags = 0) {
    return call_([&](char** m) { return mivo2_store_buffer(store_, buffer_, length, flags, m); });
  }

  // Starts a store, runs `feed`, tags, finishes: the tag.
  std::string store(uint64_t flags, const std::function<void()>& feed) {
    EXPECT_EQ(call_([&](char** m) { return mivo2_store_start(store_, flags, m); }), 0u)
        << call_.message;
    feed();
    const std::string t = tag();
    EXPECT_EQ(call_([&](char** m) { return mivo2_store_finish(store_, 0, m); }), 0u)
        << call_.message;
    return t;
  }

  std::string file(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Made before the simulator, which confines colocated stores to it.
  static std::string make_root() {
    std::string pattern = test_scratch::path("blockstore_root_XXXXXX");
    return mkdtemp(pattern.data()) != nullptr ? std::string(pattern) + "/" : "/nonexistent/";
  }

  std::string root_ = make_root();
  // One vexa-sim with the virtual servers' FileWriteRoot at root_, and the
  // control port with its test hooks.
  blockstore_sim::Sim sim_{{"--zn-file-root", root_, "--control-port", "0", "--test-hooks", "yes"}};
  Call call_;
  _mivo2_handle_t* handle_ = nullptr;
  _mivo2_session_t* session_ = nullptr;
  _mivo2_store_t* store_ = nullptr;
  _mivo2_buffer_t* buffer_ = nullptr;
  uint32_t tag_length_ = 0;
  std::string dir_;
  std::unique_ptr<Reader> reader_;
};

TEST_F(BlockStoreStore, EveryBufferComesBackByteForByte) {
  const std::string data = random_bytes(5 * 1048576 + 12345, 7);

  // Memory in uneven pieces.
  const std::string from_memory = store(0, [&] {
    for (uint64_t at = 0; at < data.size(); at += 777777) {
      const std::string piece = data.substr(at, 777777);
      attach_memory(piece);
      ASSERT_EQ(store_buffer(0), 0u) << call_.message;
    }
  });
  EXPECT_TRUE(read_back(from_memory) == data);

  // A file, first 1000 bytes by length, then the rest.
  const std::string path = file("input", data);
  const std::string from_file = store(MIVO2_FLAG_FILTER_METADATA, [&] {
    call_([&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
    ASSERT_EQ(call_([&](char** m) {
                return mivo2_buffer_attach_file(buffer_, path.c_str(), MIVO2_BUFFER_MODE_READ, 0, 0,
                                                m);
              }),
              0u)
        << call_.message;
    ASSERT_EQ(store_buffer(1000), 0u) << call_.message;
    ASSERT_EQ(store_buffer(0), 0u) << call_.message;
  });
  EXPECT_TRUE(read_back(from_file) == data);

  // The whole file, and a range of it, as one BLOB each.
  ASSERT_EQ(
      call_([&](char** m) { return mivo2_store_file(store_, path.c_str(), nullptr, 0, 0, m); }), 0u)
      << call_.message;
  EXPECT_TRUE(read_back(tag()) == data);
  const uint64_t range[2] = {4097, 3 * 1048576 + 5};
  ASSERT_EQ(call_([&](char** m) {
              return mivo2_store_file(store_, path.c_str(), range, 0, MIVO2_FLAG_FILTER_METADATA,
                                      m);
            }),
            0u)
      << call_.message;
  EXPECT_TRUE(read_back(tag()) == data.substr(range[0], range[1]));

  // A pipe that hands its bytes over in small pieces.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (uint64_t at = 0; at < data.size(); at += 4093) {
      const uint64_t n = std::min<uint64_t>(4093, data.size() - at);
      if (write(fds[1], data.data() + at, n) != static_cast<ssize_t>(n)) break;
    }
    close(fds[1]);
  });
  const std::string pipe_path = "/dev/fd/" + std::to_string(fds[0]);
  const std::string from_pipe = store(0, [&] {
    call_([&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
    ASSERT_EQ(call_([&](char** m) {
                return mivo2_buffer_attach_file(buffer_, pipe_path.c_str(), MIVO2_BUFFER_MODE_READ,
                                                0, 0, m);
              }),
              0u)
        << call_.message;
    EXPECT_EQ(store_buffer(0), 0u) << call_.message;
    call_([&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
  });
  close(fds[0]);
  writer.join();
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_TRUE(read_back(from_pipe) == data);

  // Shared memory, colocated: the server reads the segment itself.
  const std::string key = "/blockstore_store_" + std::to_string(getpid());
  const int fd = shm_open(key.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(data.size())), 0);
  void* segment = mmap(nullptr, data.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(segment, MAP_FAILED);
  std::memcpy(segment, data.data(), data.size());
  const std::string from_shared = store(MIVO2_FLAG_COLOCATED, [&] {
    call_([&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
    ASSERT_EQ(call_([&](char** m) {
                return mivo2_buffer_attach_shared_memory(buffer_, key.c_str(), data.size(), 0, m);
              }),
              0u);
    ASSERT_EQ(store_buffer(1048576), 0u) << call_.message;
    ASSERT_EQ(store_buffer(0), 0u) << call_.message;
  });
  munmap(segment, data.size());
  close(fd);
  shm_unlink(key.c_str());
  EXPECT_TRUE(read_back(from_shared) == data);

  // Ranges of a stored BLOB by its tag.
  std::string tag_bytes(1, static_cast<char>(tag_length_));
  tag_bytes += from_memory;
  const std::string from_tag = store(0, [&] {
    call_([&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
    ASSERT_EQ(call_([&](char** m) {
                return mivo2_buffer_attach_tag(
                    buffer_, reinterpret_cast<const _mivo2_tag_t*>(tag_bytes.data()), 0, m);
              }),
              0u);
    ASSERT_EQ(call_([&](char** m) { return mivo2_buffer_seek(buffer_, 1000, 0, m); }), 0u);
    ASSERT_EQ(store_buffer(2 * 1048576 + 3), 0u) << call_.message;
    ASSERT_EQ(store_buffer(4321), 0u) << call_.message;
  });
  EXPECT_TRUE(read_back(from_tag) == data.substr(1000, 2 * 1048576 + 3 + 4321));
}

// The operation statistics of a store give its input; a second store of
// the same bytes in the same pieces adds nothing new.
TEST_F(BlockStoreStore, ReStoreAddsNoUniqueBytes) {
  const std::string data = random_bytes(4 * 1048576 + 999, 8);
  _mivo2_operation_statistics_t first{}, second{};
  for (auto* stats : {&first, &second}) {
    store(0, [&] {
      for (uint64_t at = 0; at < data.size(); at += 1000001) {
        const std::string piece = data.substr(at, 1000001);
        attach_memory(piece);
        ASSERT_EQ(store_buffer(0), 0u) << call_.message;
      }
    });
    ASSERT_EQ(
        call_([&](char** m) { return mivo2_store_get_operation_statistics(store_, 0, stats, m); }),
        0u)
        << call_.message;
  }
  EXPECT_EQ(first.input_bytes, data.size());
  EXPECT_GT(first.unique_bytes_before_compression, 0u);
  EXPECT_EQ(second.input_bytes, data.size());
  EXPECT_EQ(second.unique_bytes_before_compression, 0u);
  _mivo2_link_stat_t link{};
  EXPECT_EQ(call_([&](char** m) { return mivo2_store_get_link_statistics(store_, 0, &link, m); }),
            0u);
  EXPECT_EQ(link.bytes_written, data.size());
  EXPECT_GE(link.bytes_sent, data.size());
}

// A ZNP re-store of the same bytes in the same pieces sends only what the
// server lacks: under 2% of the first store's bytes, and no unique bytes;
// with and without the metadata filter.
TEST_F(BlockStoreStore, ZnpReStoreSendsAlmostNothing) {
  for (const uint64_t filter : {uint64_t{0}, uint64_t{MIVO2_FLAG_FILTER_METADATA}}) {
    const std::string data = random_bytes(8 * 1048576 + 4321, filter == 0 ? 11 : 12);
    _mivo2_link_stat_t links[2] = {};
    _mivo2_operation_statistics_t stats[2] = {};
    std::string tags[2];
    for (int round = 0; round < 2; round++) {
      tags[round] = store(MIVO2_FLAG_ZNP | filter, [&] {
        for (uint64_t at = 0; at < data.size(); at += 1000003) {
          const std::string piece = data.substr(at, 1000003);
          attach_memory(piece);
          ASSERT_EQ(store_buffer(0), 0u) << call_.message;
        }
      });
      ASSERT_EQ(call_([&](char** m) {
                  return mivo2_store_get_link_statistics(store_, 0, &links[round], m);
                }),
                0u)
          << call_.message;
      ASSERT_EQ(call_([&](char** m) {
                  return mivo2_store_get_operation_statistics(store_, 0, &stats[round], m);
                }),
                0u)
          << call_.message;
    }
    const std::string name = "filter " + std::to_string(filter);
    EXPECT_EQ(tags[0], tags[1]) << name;
    EXPECT_TRUE(read_back(tags[1]) == data) << name;
    EXPECT_GE(links[0].bytes_sent, data.size()) << name;
    EXPECT_LT(links[1].bytes_sent * 50, links[0].bytes_sent)
        << name << ": " << links[1].bytes_sent << " of " << links[0].bytes_sent;
    EXPECT_EQ(stats[0].input_bytes, data.size()) << name;
    EXPECT_EQ(stats[1].input_bytes, data.size()) << name;
    EXPECT_EQ(stats[1].unique_bytes_before_compression, 0u) << name;
  }
}

// A ZNP store cannot take a shared-memory segment: that needs a colocated
// store, which ZNP excludes. The store stays started and usable.
TEST_F(BlockStoreStore, ZnpRefusesSharedMemory) {
  ASSERT_EQ(call_([&](char** m) { return mivo2_store_start(store_, MIVO2_FLAG_ZNP, m); }), 0u)
      << call_.message;
  ASSERT_EQ(call_([&](char** m) {
              return mivo2_buffer_attach_shared_memory(buffer_, "/never_opened", 4096, 0, m);
            }),
            0u);
  EXPECT_EQ(store_buffer(0), MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(call_.message,
            "mivo2_store_buffer() failed: Shared memory buffer type requires colocation.");
  const std::string data = "after the shared memory";
  attach_memory(data);
  ASSERT_EQ(store_buffer(0), 0u) << call_.message;
  const std::string t = tag();
  EXPECT_EQ(call_([&](char** m) { return mivo2_store_finish(store_, 0, m); }), 0u) << call_.message;
  EXPECT_EQ(read_back(t), data);
}

// The server reads a file beneath its FileWriteRoot itself: whole, and a
// filtered range; a path outside the root is refused naming it.
TEST_F(BlockStoreStore, ColocatedFileStores) {
  const std::string data = random_bytes(3 * 1048576 + 777, 13);
  const std::string path = root_ + "colocated";
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(call_([&](char** m) {
              return mivo2_store_file(store_, path.c_str(), nullptr, 0, MIVO2_FLAG_COLOCATED, m);
            }),
            0u)
      << call_.message;
  EXPECT_TRUE(read_back(tag()) == data);
  const uint64_t range[2] = {4097, 1048576 + 3};
  ASSERT_EQ(call_([&](char** m) {
              return mivo2_store_file(store_, path.c_str(), range, 0,
                                      MIVO2_FLAG_COLOCATED | MIVO2_FLAG_FILTER_METADATA, m);
            }),
            0u)
      << call_.message;
  EXPECT_TRUE(read_back(tag()) == data.substr(range[0], range[1]));
  _mivo2_operation_statistics_t stats{};
  ASSERT_EQ(
      call_([&](char** m) { return mivo2_store_get_operation_statistics(store_, 0, &stats, m); }),
      0u);
  EXPECT_EQ(stats.input_bytes, range[1]);
  const std::string outside = file("outside", data);
  EXPECT_EQ(call_([&](char** m) {
              return mivo2_store_file(store_, outside.c_str(), nullptr, 0, MIVO2_FLAG_COLOCATED, m);
            }),
            MIVO2_ERROR_FILE_IO);
  EXPECT_NE(call_.message.find(outside), std::string::npos) << call_.message;
}

// Adding references: 1, then 4 after adding 3; an unknown tag is not
// found. A source marked corrupt through the control port's hook fails a
// tag-buffer store, or is copied as a corrupt match when allowed; adding
// references to it needs the same leave.
TEST_F(BlockStoreStore, ReferencesAndCorruptSources) {
  const std::string data = random_bytes(200000, 14);
  const std::string t = store(0, [&] {
    attach_memory(data);
    ASSERT_EQ(store_buffer(0), 0u) << call_.message;
  });
  EXPECT_EQ(read_back(t), data);  // the reader is connected from here on
  EXPECT_EQ(reader_->references(t), 1u);
  std::vector<_mivo2_tag_t> bytes(1 + tag_length_);
  bytes[0] = static_cast<_mivo2_tag_t>(tag_length_);
  std::memcpy(bytes.data() + 1, t.data(), tag_length_);
  const auto increment = [&](uint64_t flags) {
    return call_([&](char** m) {
      return mivo2_store_increment_reference_count(store_, bytes.data(), 3, flags, m);
    });
  };
  EXPECT_EQ(increment(0), 0u) << call_.message;
  EXPECT_EQ(reader_->references(t), 4u);
  std::vector<_mivo2_tag_t> unknown(1 + tag_length_, 0x21);
  unknown[0] = static_cast<_mivo2_tag_t>(tag_length_);
  EXPECT_EQ(call_([&](char** m) {
              return mivo2_store_increment_reference_count(store_, unknown.data(), 1, 0, m);
            }),
            MIVO2_ERROR_BLOB_NOT_FOUND);

  char hex[ZN_BLOB_TAG_HEX_SIZE];
  zn_blob_tag_bytes_to_hex(reinterpret_cast<const u8*>(t.data()), t.size(), hex);
  ASSERT_EQ(test_sim::control_request(sim_.control_host(), sim_.control_port(),
                                      std::string("corrupt ") + hex),
            "ok corrupt 1");
  call_([&](char** m) { return mivo2_buffer_detach(buffer_, 0, m); });
  ASSERT_EQ(call_([&](char** m) { return mivo2_buffer_attach_tag(buffer_, bytes.data(), 0, m); }),
            0u);
  ASSERT_EQ(call_([&](char** m) { return mivo2_store_start(store_, 0, m); }), 0u);
  EXPECT_EQ(store_buffer(1000), MIVO2_ERROR_CORRUPTION) << call_.message;
  EXPECT_EQ(call_([&](char** m) { return mivo2_store_finish(store_, 0, m); }), 0u) << call_.message;
  ASSERT_EQ(call_([&](char** m) { return mivo2_buffer_seek(buffer_, 0, 0, m); }), 0u);
  const std::string copied = store(0, [&] {
    EXPECT_EQ(store_buffer(1000, MIVO2_FLAG_ALLOW_CORRUPT), MIVO2_ERROR_CORRUPT_MATCH)
        << call_.message;
  });
  EXPECT_EQ(read_back(copied), data.substr(0, 1000));
  EXPECT_NE(increment(0), 0u);
  EXPECT_EQ(increment(MIVO2_FLAG_ALLOW_CORRUPT), 0u) << call_.message;
  EXPECT_EQ(reader_->references(t), 7u);
}

// Flags refused before any work, a ZNP store, and an increment of a tag
// the simulator does not hold: the connection stays usable for the next
// store.
TEST_F(BlockStoreStore, RefusalsLeaveTheConnectionServing) {
  EXPECT_EQ(call_([&](char** m) {
              return mivo2_store_start(store_, MIVO2_FLAG_ZNP | MIVO2_FLAG_COLOCATED, m);
            }),
            MIVO2_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(call_.message,
            "mivo2_store_start() failed: MIVO2_FLAG_COLOCATED and MIVO2_FLAG_ZNP can not be "
            "specified together.");
  EXPECT_EQ(call_([&](char** m) {
              return mivo2_store_start(store_, MIVO2_FLAG_ZNP | MIVO2_FLAG_IMMUNITY, m);
            }),
            MIVO2_ERROR_INVALID_ARGUMENT);
  // The simulator negotiates ZNP4, whose store runs.
  const std::string znp_data = "through the ZNP4 store";
  const std::string t1 = store(MIVO2_FLAG_ZNP, [&] {
    attach_memory(znp_data);
    ASSERT_EQ(store_buffer(0), 0u) << call_.message;
  });
  EXPECT_EQ(read_back(t1), znp_data);
  std::vector<_mivo2_tag_t> t(1 + tag_length_, 0);
  t[0] = static_cast<_mivo2_tag_t>(tag_length_);
  EXPECT_EQ(call_([&](char** m) {
              return mivo2_store_increment_reference_count(store_, t.data(), 3, 0, m);
            }),
            MIVO2_ERROR_BLOB_NOT_FOUND);
  EXPECT_NE(call_.message.find("is not in the zarnel."), std::string::npos) << call_.message;
  const std::string data = "after the refusals";
  const std::string t2 = store(0, [&] {
    attach_memory(data);
    ASSERT_EQ(store_buffer(0), 0u) << call_.message;
  });
  EXPECT_EQ(read_back(t2), data);
}

}  // namespace blockstore_store_test
}  // namespace
