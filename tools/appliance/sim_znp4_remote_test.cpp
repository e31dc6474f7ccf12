// ZNP4 client-side deduplication against the vexa-sim program: the ZNP4
// client store runs over a remote session to the program's block store
// (its in-memory engine), the BLOBs come back through mivo2_retrieve_*,
// and the engine is read and hooked through the control port. What a
// store sent is read from the connection's byte count and from the
// client's count of blocklet replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testsupport/build_tree.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/test_size.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/stream/zn_handle_store_stream.h"
#include "zarnel/znp4/zn_znp4_client.h"
#include "testsupport/file_testing.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace sim_znp4_remote_test {

constexpr u64 kMiB = 1 << 20;
const char* const kBlobTagNames[] = {"Hash", "HashOfHashes", "Sequence"};  // BLOBTag 0, 1, 2

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("sim_znp4_remote_test") {}
};

constexpr auto text_of = vexa_test::code_text;

std::string random_bytes(u64 n, u64 seed) {
  std::mt19937_64 generator(seed);
  std::string data(n, '\0');
  u64 i = 0;
  for (; i + 8 <= n; i += 8) {
    const u64 word = generator();
    std::memcpy(data.data() + i, &word, 8);
  }
  for (; i < n; i++) data[i] = static_cast<char>(generator());
  return data;
}

using vexa_test::hex;

std::string read_file(const std::string& path) { return korvane_test::read_whole_file(path); }

// A private directory (0700), removed with the object.
struct TempDir {
  TempDir() {
    std::string pattern = test_scratch::path("sim_znp4_XXXXXX");
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

// A tar archive made by tar(1) at test time from files of fixed-seed
// random bytes of uneven sizes, so that the stream holds headers between
// runs of data.
std::string make_tar(const std::string& dir, u64 seed) {
  const std::string tree = dir + "/tree" + std::to_string(seed);
  std::filesystem::create_directories(tree + "/sub");
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 24; i++) {
    const u64 size = i % 6 == 0 ? kMiB + rng() % kMiB : rng() % 300000;
    std::ofstream out(tree + (i % 3 ? "/f" : "/sub/g") + std::to_string(i), std::ios::binary);
    out << random_bytes(size, seed * 100 + i);
  }
  const std::string archive = dir + "/t" + std::to_string(seed) + ".tar";
  const std::string command = "tar -cf " + archive + " -C " + tree + " .";
  EXPECT_EQ(system(command.c_str()), 0) << command;
  return read_file(archive);
}

// What one ZNP4 store did.
struct Znp4Store {
  std::string tag;             // "" unless it finished
  std::string error;           // the first failure, "" for none
  u64 wire = 0;                // bytes the connection sent meanwhile
  zn_znp4_client_sent sent{};  // the blocklets the server asked for
};

// A remote session on the "ost" virtual server (method None): connected
// and opened; started unless asked not to.
zn_credential* no_credential() {
  zn_credential* cred = nullptr;
  EXPECT_EQ(text_of(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &cred)), "");
  return cred;
}

class Remote : public vexa_test::RemoteSession {
 public:
  // The stream handle stores by StreamBLOB.
  explicit Remote(uint16_t port, bool start = true)
      : RemoteSession(port, no_credential(), {"sim_znp4_remote_test", 0, -1, start, false}) {}

  // Opens a ZNP4 store on this connection; the open's error into *error.
  zn_znp4_client_stream* open_znp4(u8 filter_type, std::string* error) {
    const zn_znp4_link link = zn_znp4_link_of(client());
    zn_znp4_client_stream* s = nullptr;
    *error = text_of(zn_znp4_client_store_open(&link, filter_type, 0, 0, 0, 0, nullptr,
                                               ZN_ZNP4_CLIENT_BUFFER_SIZE, &s));
    return s;
  }

  // Stores `data` through the ZNP4 client store in data writes of the
  // given sizes (cycled), then a finish without data.
  Znp4Store znp4_store(const std::string& data, const std::vector<u64>& pieces,
                       u8 filter_type = 1) {
    Znp4Store r;
    const u64 before = zn_client_get_bytes_sent(client());
    zn_znp4_client_stream* s = open_znp4(filter_type, &r.error);
    if (s == nullptr) return r;
    u64 at = 0;
    for (size_t k = 0; at < data.size() && r.error.empty(); k++) {
      const u64 n = std::min<u64>(pieces[k % pieces.size()], data.size() - at);
      r.error = text_of(zn_znp4_client_store(s, data.data() + at, n, ZN_ZNP4_WRITE_DATA));
      at += n;
    }
    if (r.error.empty()) r.error = text_of(zn_znp4_client_finish(s));
    if (zn_znp4_client_get_state(s) == ZN_ZNP4_CLIENT_FINISHED) r.tag = tag_of(s);
    r.sent = zn_znp4_client_get_sent(s);
    zn_znp4_client_destroy(s);
    r.wire = zn_client_get_bytes_sent(client()) - before;
    return r;
  }

  static std::string tag_of(const zn_znp4_client_stream* s) {
    u8 tag[32];
    u64 width = 0;
    zn_znp4_client_get_tag(s, tag, &width);
    return std::string(reinterpret_cast<const char*>(tag), width);
  }

  // Stores `data` through the stream handle (StreamBLOB) in writes of the
  // given sizes (cycled); its tag, or "".
  std::string stream_store(const std::string& data, const std::vector<u64>& pieces,
                           u32 filter_type = 1) {
    zn::store_stream_options options;
    options.filter_type = filter_type;
    return store_in_pieces(data, pieces, options);
  }
};

// Reads BLOBs back through the block-store API, as the plug-in's bridge
// does: a handle, a session and a memory buffer.
class ApiReader {
 public:
  explicit ApiReader(uint16_t port) {
    EXPECT_EQ(call(mivo2_handle_create_remote("127.0.0.1", port, 0, MIVO2_SECURITY_METHOD_NONE,
                                              "ost", "", 0, &handle_, &raw_)),
              0u)
        << message_;
    EXPECT_EQ(call(mivo2_connect(handle_, 0, &raw_)), 0u) << message_;
    EXPECT_EQ(call(mivo2_open(handle_, 0, &raw_)), 0u) << message_;
    EXPECT_EQ(call(mivo2_buffer_create(0, &buffer_, &raw_)), 0u) << message_;
    EXPECT_EQ(call(mivo2_session_create(handle_, 0, &session_, &raw_)), 0u) << message_;
    EXPECT_EQ(call(mivo2_session_start(session_, 0, &raw_)), 0u) << message_;
  }
  ~ApiReader() {
    EXPECT_EQ(call(mivo2_session_finish(session_, 0, &raw_)), 0u) << message_;
    EXPECT_EQ(call(mivo2_session_destroy(session_, 0, &raw_)), 0u) << message_;
    EXPECT_EQ(call(mivo2_close(handle_, 0, &raw_)), 0u) << message_;
    EXPECT_EQ(call(mivo2_disconnect(handle_, 0, &raw_)), 0u) << message_;
    EXPECT_EQ(call(mivo2_handle_destroy(handle_, 0, &raw_)), 0u) << message_;
    call(mivo2_buffer_destroy(buffer_, 0, &raw_));
  }
  ApiReader(const ApiReader&) = delete;
  ApiReader& operator=(const ApiReader&) = delete;

  // The whole BLOB of `tag` in reads of the given sizes (cycled); "<error>"
  // when the retrieve failed.
  std::string read(const std::string& tag, const std::vector<u64>& reads = {4 * kMiB + 3}) {
    _mivo2_tag_t* t = nullptr;
    EXPECT_EQ(mivo2_tag_create(&t, static_cast<uint32_t>(tag.size()), nullptr), 0u);
    std::memcpy(t + 1, tag.data(), tag.size());
    _mivo2_retrieve_t* r = nullptr;
    std::string out = "<error>";
    uint64_t length = 0;
    if (call(mivo2_retrieve_create(session_, 0, &r, &raw_)) == 0 &&
        call(mivo2_retrieve_start(r, t, 0, &raw_)) == 0 &&
        call(mivo2_retrieve_get_length(r, 0, &length, &raw_)) == 0) {
      std::string copy(length, '\0');
      uint32_t type = 0;
      mivo2_buffer_get_type(buffer_, 0, &type, nullptr);
      if (type != MIVO2_BUFFER_TYPE_DETACHED) mivo2_buffer_detach(buffer_, 0, nullptr);
      if (call(mivo2_buffer_attach_memory(buffer_, copy.data(), copy.size(), 0, &raw_)) == 0) {
        u64 at = 0;
        uint64_t left = length;
        for (size_t k = 0; left != 0; k++) {
          const u64 want = std::min<u64>(reads[k % reads.size()], length - at);
          uint64_t got = 0;
          if (call(mivo2_retrieve_buffer(r, buffer_, want, 0, &got, &left, &raw_)) != 0 ||
              got == 0) {
            break;
          }
          at += got;
        }
        if (at == length) out.swap(copy);
      }
      mivo2_buffer_detach(buffer_, 0, nullptr);
    }
    EXPECT_EQ(message_, "") << "retrieving " << hex(tag);
    if (r != nullptr) {
      call(mivo2_retrieve_finish(r, 0, &raw_));
      call(mivo2_retrieve_destroy(r, 0, &raw_));
    }
    mivo2_tag_destroy(t, nullptr);
    return out;
  }

 private:
  // Takes the message an entry left in raw_ into message_ ("" for none).
  mivo2_error_t call(mivo2_error_t code) {
    message_ = raw_ != nullptr ? raw_ : "";
    mivo2_free_error_message(raw_);
    raw_ = nullptr;
    return code;
  }

  _mivo2_handle_t* handle_ = nullptr;
  _mivo2_session_t* session_ = nullptr;
  _mivo2_buffer_t* buffer_ = nullptr;
  char* raw_ = nullptr;  // what an entry writes its message into
  std::string message_;  // the last entry's message
};

// One vexa-sim for a test: the method None, the control port with test
// hooks, its block store in a directory of the test's (the server's log
// is read there), the given store settings and engine: the in-memory one
// for tens of MiB (cheap to store there) and its retry hooks. By default
// pools on disk, and under a sanitizer the in-memory engine
// (test_sim::sanitized_store_argv says why): what these cases check is
// what the ZNP4 client and target send for blocklets the engine holds or
// not, and the normal tree runs them on pools on disk.
class Znp4Sim : public testing::Test {
 protected:
  void start_sim(const std::vector<std::string>& settings = {},
                 const char* engine = test_size::kSanitized ? "memory" : "local") {
    ASSERT_FALSE(dir_.path.empty());
    std::vector<std::string> extra = {"--zn-security", "None", "--control-port", "0",
                                      "--test-hooks",  "yes",  "--zn-dir",       dir_.path + "/zn",
                                      "--zn-engine",   engine};
    for (const std::string& s : settings) extra.insert(extra.end(), {"--zn-setting", s});
    mkdir((dir_.path + "/zn").c_str(), 0700);
    sim_ = std::make_unique<test_sim::SimProcess>(test_sim::blockstore_argv(VEXA_SIM_TOOL, extra));
    ASSERT_NE(sim_->port(), 0);
    ASSERT_NE(sim_->control_port(), 0);
  }
  void TearDown() override {
    if (sim_ != nullptr) {
      EXPECT_EQ(sim_->stop(SIGTERM), 0);
      if (HasFailure()) {
        for (const std::string& line : sim_->lines()) std::cerr << line;
      }
    }
  }
  std::string control(const std::string& line) {
    return test_sim::control_request(sim_->control_host(), sim_->control_port(), line);
  }
  test_sim::SimStats stats() {
    return test_sim::sim_stats(sim_->control_host(), sim_->control_port());
  }
  std::string server_log() { return read_file(dir_.path + "/zn/zarnel_master.log"); }

  Library library_;
  TempDir dir_;
  std::unique_ptr<test_sim::SimProcess> sim_;
};

// The milestone: 64 MiB and a tail stored twice through the ZNP4 client in
// different uneven pieces (8 MiB under a sanitizer: every piece size still
// comes round). The second store asks for no blocklet and sends under 2%
// of the first's bytes; both settle the one tag; the engine holds no new
// blocklet; the BLOB comes back byte for byte through the API.
TEST_F(Znp4Sim, StoredTwiceSendsItsBlockletsOnce) {
  start_sim({}, "memory");
  const std::string data = random_bytes(test_size::Pick(64, 8) * kMiB + 12345, 41);
  ApiReader api(sim_->port());  // closes the pool last: made first
  Remote remote(sim_->port());
  const Znp4Store first =
      remote.znp4_store(data, {1, 4095, 65537, kMiB + 3, 777, 3 * kMiB + 1, 12345});
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(first.tag.size(), 16u);
  // Blocklets of 16 KiB on average: far more than one in 64 KiB.
  EXPECT_GT(first.sent.blocklets, data.size() / (64 * 1024));
  EXPECT_EQ(first.sent.bytes, data.size());
  EXPECT_GE(first.wire, first.sent.payload_bytes);
  const test_sim::SimStats once = stats();
  ASSERT_TRUE(once.ok);
  EXPECT_EQ(once.blobs, 1u);
  EXPECT_EQ(once.blocklets, first.sent.blocklets);
  EXPECT_EQ(once.unique_bytes, data.size());

  const Znp4Store second = remote.znp4_store(data, {2 * kMiB + 9, 333, 70001});
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(second.tag, first.tag);
  EXPECT_EQ(second.sent.blocklets, 0u);
  EXPECT_LT(second.wire * 50, first.wire) << second.wire << " bytes against " << first.wire;
  const test_sim::SimStats twice = stats();
  EXPECT_EQ(twice.blobs, once.blobs);
  EXPECT_EQ(twice.blocklets, once.blocklets);
  EXPECT_EQ(twice.unique_bytes, once.unique_bytes);
  EXPECT_EQ(test_sim::corrupt_flag_only(control("blob " + hex(first.tag))),
            "references=2 length=" + std::to_string(data.size()) + " flags=0x0");

  EXPECT_TRUE(api.read(first.tag, {kMiB + 1, 3, 65536, 16 * kMiB - 7}) == data);
}

// A stitched range between new data: the server copies the range of a
// stored BLOB, the client sends only the new data around it, and the BLOB
// reads back as head, range and tail.
TEST_F(Znp4Sim, AStitchedRangeBetweenNewDataReadsBackExactly) {
  start_sim();
  const std::string source = random_bytes(6 * kMiB + 77, 42);
  const std::string head = random_bytes(kMiB + 5, 43);
  const std::string tail = random_bytes(300001, 44);
  const u64 offset = 1000003;
  const u64 length = 3 * kMiB + 7;
  ApiReader api(sim_->port());  // closes the pool last: made first
  Remote remote(sim_->port());
  const Znp4Store stored = remote.znp4_store(source, {kMiB});
  ASSERT_EQ(stored.error, "");

  std::string error;
  zn_znp4_client_stream* s = remote.open_znp4(1, &error);
  ASSERT_NE(s, nullptr) << error;
  ASSERT_EQ(text_of(zn_znp4_client_store(s, head.data(), head.size(), ZN_ZNP4_WRITE_DATA)), "");
  u64 stitched = 0;
  u8 corrupt = 9;
  ASSERT_EQ(
      text_of(zn_znp4_client_stitch(s, reinterpret_cast<const u8*>(stored.tag.data()),
                                    stored.tag.size(), 0, offset, length, &stitched, &corrupt)),
      "");
  EXPECT_EQ(stitched, length);
  EXPECT_EQ(corrupt, 0);
  ASSERT_EQ(text_of(zn_znp4_client_store(s, tail.data(), tail.size(), ZN_ZNP4_WRITE_FINISH)), "");
  EXPECT_EQ(zn_znp4_client_get_length(s), head.size() + length + tail.size());
  const zn_znp4_client_sent sent = zn_znp4_client_get_sent(s);
  EXPECT_LE(sent.bytes, head.size() + tail.size()) << "the range is not sent";
  const std::string tag = Remote::tag_of(s);
  zn_znp4_client_destroy(s);

  EXPECT_TRUE(api.read(tag, {65537, 7}) == head + source.substr(offset, length) + tail);
  EXPECT_TRUE(api.read(stored.tag) == source);
}

// A ZNP4Server the server refuses (no session started yet) reads
// "Cancelled" and the connection serves the next request; so does a store
// the server refuses midway (a stitch from a BLOB it does not hold), of
// which nothing is kept.
TEST_F(Znp4Sim, ARefusedRequestLeavesTheConnectionUsable) {
  start_sim();
  const std::string data = random_bytes(2 * kMiB + 11, 45);
  Remote remote(sim_->port(), false);
  std::string error;
  EXPECT_EQ(remote.open_znp4(1, &error), nullptr);
  EXPECT_EQ(error.substr(0, 11), "code 10017:") << error;
  remote.start();
  const Znp4Store first = remote.znp4_store(data, {100000});
  ASSERT_EQ(first.error, "");

  const test_sim::SimStats before = stats();
  zn_znp4_client_stream* s = remote.open_znp4(1, &error);
  ASSERT_NE(s, nullptr) << error;
  const std::string head = random_bytes(70000, 46);
  ASSERT_EQ(text_of(zn_znp4_client_store(s, head.data(), head.size(), ZN_ZNP4_WRITE_DATA)), "");
  const std::string absent(16, '\x5A');
  u64 stitched = 9;
  u8 corrupt = 0;
  EXPECT_NE(text_of(zn_znp4_client_stitch(s, reinterpret_cast<const u8*>(absent.data()), 16, 0, 0,
                                          100, &stitched, &corrupt)),
            "");
  EXPECT_EQ(stitched, 0u);
  EXPECT_TRUE(zn_znp4_client_is_done(s));
  zn_znp4_client_destroy(s);
  EXPECT_EQ(stats().blobs, before.blobs);

  const Znp4Store again = remote.znp4_store(data, {3 * kMiB});
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.tag, first.tag);
  EXPECT_EQ(again.sent.blocklets, 0u);
}

// The retry path: a blocklet the match found held but the store then
// reports lost is asked for after all ("Replicating by hash failed.
// Requesting data."); flagged and unchecked answers have their data sent.
// Each re-store sends exactly the hooked blocklets, settles the first
// store's tag, and the BLOB reads back whole.
TEST_F(Znp4Sim, HookedMatchesAndLostBlockletsAreSentAgain) {
  start_sim({}, "memory");
  const std::string data = random_bytes(4 * kMiB + 3, 47);
  ApiReader api(sim_->port());  // closes the pool last: made first
  Remote remote(sim_->port());
  const Znp4Store first = remote.znp4_store(data, {kMiB + 1});
  ASSERT_EQ(first.error, "");
  ASSERT_GT(first.sent.blocklets, 8u);
  const struct {
    const char* hook;
    const char* answer;
    u64 sent;
  } rows[] = {
      {"lose 1", "ok lose 1", 1},
      {"lose 3", "ok lose 3", 3},
      {"match flagged 2", "ok match flagged 2", 2},
      {"match unchecked 4", "ok match unchecked 4", 4},
  };
  const test_sim::SimStats before = stats();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hook);
    ASSERT_EQ(control(row.hook), row.answer);
    const Znp4Store again = remote.znp4_store(data, {65536, 4097});
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.tag, first.tag);
    EXPECT_EQ(again.sent.blocklets, row.sent);
    EXPECT_TRUE(api.read(first.tag) == data);
  }
  EXPECT_EQ(stats().blocklets, before.blocklets);
  EXPECT_EQ(test_sim::corrupt_flag_only(control("blob " + hex(first.tag))),
            "references=" + std::to_string(1 + std::size(rows)) +
                " length=" + std::to_string(data.size()) + " flags=0x0");
  EXPECT_NE(server_log().find("Replicating by hash failed. Requesting data."), std::string::npos);
}

// Pools by BLOBTag, hashing with sha256: a stream stored by StreamBLOB,
// then by ZNP4 in other pieces, has its blocklet data sent once. With
// BLOBTag 0 and 1 both stores settle one tag; with 2 each store gets a
// sequence tag of its own.
class Znp4Pools : public Znp4Sim, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    start_sim({std::string("BLOBTag=") + kBlobTagNames[GetParam()], "HashFunction=sha256"});
  }
};

TEST_P(Znp4Pools, AnUnfilteredStreamStoredByStreamBlobThenByZnp4) {
  const std::string data = random_bytes(5 * kMiB + 321, 50 + GetParam());
  ApiReader api(sim_->port());  // closes the pool last: made first
  Remote remote(sim_->port());
  const std::string streamed = remote.stream_store(data, {kMiB - 1, 17});
  const u64 width = GetParam() == 2 ? 16 : 32;
  ASSERT_EQ(streamed.size(), width);
  const test_sim::SimStats before = stats();
  const Znp4Store z = remote.znp4_store(data, {333333, 5});
  ASSERT_EQ(z.error, "");
  ASSERT_EQ(z.tag.size(), width);
  EXPECT_EQ(z.sent.blocklets, 0u);
  EXPECT_EQ(z.sent.bytes, 0u);
  EXPECT_LT(z.wire * 50, data.size());
  EXPECT_EQ(stats().blocklets, before.blocklets);
  if (GetParam() == 2) {
    EXPECT_NE(z.tag, streamed);
  } else {
    EXPECT_EQ(z.tag, streamed);
    EXPECT_EQ(test_sim::corrupt_flag_only(control("blob " + hex(z.tag))),
              "references=2 length=" + std::to_string(data.size()) + " flags=0x0");
  }
  EXPECT_TRUE(api.read(z.tag) == data);
}

// A tar stream with filter type 3: meta-data blocklets depend on where each
// parse call starts and ends, so only the data blocklets are compared: a
// ZNP4 store after the StreamBLOB store sends none of them.
TEST_P(Znp4Pools, ATarStreamSendsNoDataBlockletTwice) {
  const std::string tar = make_tar(dir_.path, 60 + GetParam());
  ASSERT_GT(tar.size(), 4 * kMiB);
  ApiReader api(sim_->port());  // closes the pool last: made first
  Remote remote(sim_->port());
  // A fresh archive first: the filter does cut meta-data out of it.
  const std::string other = make_tar(dir_.path, 70 + GetParam());
  const Znp4Store fresh = remote.znp4_store(other, {kMiB}, 3);
  ASSERT_EQ(fresh.error, "");
  EXPECT_GT(fresh.sent.meta_data_blocklets, 0u);

  const std::string streamed = remote.stream_store(tar, {kMiB + 7, 4093}, 3);
  ASSERT_FALSE(streamed.empty());
  const Znp4Store z = remote.znp4_store(tar, {123457, 999}, 3);
  ASSERT_EQ(z.error, "");
  EXPECT_EQ(z.sent.blocklets, z.sent.meta_data_blocklets) << "no data blocklet is sent";
  EXPECT_LT(z.wire * 50, tar.size());
  EXPECT_TRUE(api.read(z.tag) == tar);
  EXPECT_TRUE(api.read(streamed) == tar);
}

INSTANTIATE_TEST_SUITE_P(BlobTags, Znp4Pools, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(kBlobTagNames[info.param]);
                         });

}  // namespace sim_znp4_remote_test
}  // namespace
