// The ZNP4 client store against the real target (handler, target loop,
// menu and tag servers) over a connected transaction package, with the
// fake engine's parsed side behind the server's session: what the client
// sends is what the server stores, and a stream stored twice sends its
// blocklet data once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "testsupport/test_size.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/znp4/zn_znp4_client.h"
#include "zarnel/znp4/zn_znp4_target.h"
#include "zarnel/znp4/zn_znp4_target_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_znp4_client_target_test {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_znp4_client_target_test {

using zn_session_testing::CapturedLog;
using zn_session_testing::text_of;

constexpr u64 kBlocklet = zn_znp4_target_testing::BlockletStore::kBlocklet;

std::string random_data(u64 n, u32 seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class Znp4ClientTarget : public zn_znp4_target_testing::TargetTest {
 protected:
  void SetUp() override {
    engine.set_configure([](zn_settings* s) { configure(s); });
    TargetTest::SetUp();
  }
  // Fixed blocklets of 4 KiB, four to a menu, plain: every count below
  // follows from the data's length.
  static void configure(zn_settings* s) {
    zn_znp4_target_testing::BlockletStore::fixed_blocklets(s);
  }
  void print_logs() override { std::cerr << log.text() << client_log.text(); }

  zn_znp4_client_stream* open(transact_t* t) {
    const zn_znp4_link l{t, pool->settings(), 0, 0, 0};
    zn_znp4_client_stream* s = nullptr;
    EXPECT_EQ(text_of(zn_znp4_client_store_open(&l, 1, 0, 0, 0, 0, client_log.get(),
                                                ZN_ZNP4_CLIENT_BUFFER_SIZE, &s)),
              "");
    return s;
  }

  // Stores `data` in pieces of the given sizes (the rest with the finish);
  // the tag.
  std::string store(transact_t* t, const std::string& data, const std::vector<u64>& pieces) {
    zn_znp4_client_stream* s = open(t);
    if (s == nullptr) return "";
    u64 at = 0;
    for (u64 n : pieces) {
      EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data() + at, n, ZN_ZNP4_WRITE_DATA)), "");
      at += n;
    }
    EXPECT_EQ(
        text_of(zn_znp4_client_store(s, data.data() + at, data.size() - at, ZN_ZNP4_WRITE_FINISH)),
        "");
    std::string tag;
    if (zn_znp4_client_get_state(s) == ZN_ZNP4_CLIENT_FINISHED) tag = tag_of(s);
    last_sent = zn_znp4_client_get_sent(s);
    zn_znp4_client_destroy(s);
    return tag;
  }

  static std::string tag_of(zn_znp4_client_stream* s) {
    u8 tag[32];
    u64 width = 0;
    zn_znp4_client_get_tag(s, tag, &width);
    return std::string(reinterpret_cast<const char*>(tag), width);
  }

  std::string stored(const std::string& tag) {
    zn::fake_blob blob;
    return engine.get_blob(tag, &blob) ? blob.data : "<absent>";
  }

  // A stream larger than the client's slice (1 MiB) handed in one write:
  // the client parses it a slice at a time, and that shows nowhere. Every
  // blocklet is sent once and stored byte for byte; a second store in
  // small pieces finds every blocklet (the same blocklets); and no menu is
  // cut at a slice's end. The slices parse 255, 256 and 5 blocklets (each
  // holds its last one back), the finish the last of 517: 129 full menus
  // and the finish's, where part menus at the slices' ends would make 131
  // (with one menu outstanding; with several, part menus wait anyway).
  void store_past_a_slice() {
    const u64 size = 2 * (u64{1} << 20) + 4 * kBlocklet + 100;
    const std::string data = random_data(size, 8);
    const u64 blocklets = 517;
    std::string first, second;
    int menus = 0;
    run([&](transact_t* t) {
      first = store(t, data, {size});
      menus = parsed.counts().matches;
      EXPECT_EQ(last_sent.blocklets, blocklets);
      EXPECT_EQ(last_sent.bytes, size);
      second = store(t, data, {5000, 70000, 1, 900000});
      EXPECT_EQ(last_sent.blocklets, 0u) << "the same blocklets";
    });
    EXPECT_EQ(first, zn::fake_store_engine::tag_of(data));
    EXPECT_EQ(second, first);
    EXPECT_EQ(stored(first), data);
    EXPECT_EQ(menus, 130);
  }

  CapturedLog client_log;
  zn_znp4_client_sent last_sent{};  // of the last store()
};

// The milestone in small: ten blocklets and a tail stored twice in
// different pieces. The first store sends every blocklet's data; the
// second sends none (every blocklet added by hash); both settle the tag of
// the data, which the store holds byte for byte; the connection serves on.
TEST_F(Znp4ClientTarget, StoredTwiceSendsTheDataOnce) {
  const std::string data = random_data(10 * kBlocklet + 1234, 1);
  std::string first, second;
  size_t after_first = 0;
  const std::vector<int> results = run([&](transact_t* t) {
    first = store(t, data, {5000, 1, 20000});
    after_first = parsed.adds().size();
    EXPECT_EQ(last_sent.blocklets, 11u);
    EXPECT_EQ(last_sent.meta_data_blocklets, 0u);
    EXPECT_EQ(last_sent.bytes, data.size());
    EXPECT_EQ(last_sent.payload_bytes, data.size()) << "plain: compression is off";
    second = store(t, data, {kBlocklet, 3 * kBlocklet + 7});
    EXPECT_EQ(last_sent.blocklets, 0u);
    EXPECT_EQ(last_sent.bytes, 0u);
    EXPECT_EQ(text_of(zn_trans_client_frame(t,
                                            [&](u64*) {
                                              tr_write_string_eoc_x(t, 0, "Ping");
                                              tr_send_eot_x(t);
                                              tr_wait_eot_x(t);
                                              tr_end_x(t);
                                            })),
              "")
        << "the connection serves the next request";
  });
  EXPECT_EQ(results.size(), 3u);
  EXPECT_EQ(first, zn::fake_store_engine::tag_of(data));
  EXPECT_EQ(second, first);
  EXPECT_EQ(stored(first), data);
  const std::vector<zn::fake_parsed_add> adds = parsed.adds();
  ASSERT_EQ(after_first, 11u);
  ASSERT_EQ(adds.size(), 22u);
  for (size_t i = 0; i < after_first; i++) {
    EXPECT_EQ(adds[i].kind, zn::fake_parsed_add::unmatched) << i;
  }
  for (size_t i = after_first; i < adds.size(); i++) {
    EXPECT_EQ(adds[i].kind, zn::fake_parsed_add::by_hash) << i << ": no data the second time";
  }
  EXPECT_EQ(parsed.counts().finishes, 2);
}

// A tag write, then a finish: the tag settles at the tag menu and the
// empty finish menu finalises the BLOB. A finish with no data stores the
// empty BLOB.
TEST_F(Znp4ClientTarget, TagThenFinishAndAnEmptyBlob) {
  const std::string data = random_data(3 * kBlocklet + 10, 2);
  std::string tagged, finished, empty;
  run([&](transact_t* t) {
    zn_znp4_client_stream* s = open(t);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_TAG)), "");
    EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_TAGGED);
    tagged = tag_of(s);
    EXPECT_EQ(text_of(zn_znp4_client_finish(s)), "");
    finished = tag_of(s);
    zn_znp4_client_destroy(s);
    empty = store(t, "", {});
  });
  EXPECT_EQ(tagged, zn::fake_store_engine::tag_of(data));
  EXPECT_EQ(finished, tagged);
  EXPECT_EQ(stored(tagged), data);
  EXPECT_EQ(empty, zn::fake_store_engine::tag_of(""));
  EXPECT_EQ(stored(empty), "");
}

// The store loses a matched blocklet before it is added by hash: the
// target asks for its data again ("Replicating by hash failed. Requesting
// data.") and the client answers from the menu.
TEST_F(Znp4ClientTarget, RetryAfterAHashTheStoreLost) {
  const std::string data = random_data(6 * kBlocklet, 3);
  std::string first, second;
  int lost = 0;
  run([&](transact_t* t) {
    first = store(t, data, {});
    zn::fake_parsed_script script;
    script.not_found = [&](const zn_parsed_blocklet& b) {
      return b.length == kBlocklet && lost++ == 0;
    };
    parsed.set_script(script);
    second = store(t, data, {});
  });
  EXPECT_EQ(lost, 6) << "each blocklet added by hash once, the lost one then with its data";
  EXPECT_EQ(second, first);
  EXPECT_EQ(stored(first), data);
  const std::vector<zn::fake_parsed_add> adds = parsed.adds();
  ASSERT_EQ(adds.size(), 12u);
  EXPECT_EQ(adds[6].kind, zn::fake_parsed_add::unmatched) << "the lost one came with its data";
  EXPECT_NE(log.text().find("Retrying."), std::string::npos);
}

// A cancel leaves nothing stored and the connection serving; a stitch
// appends a range of a stored BLOB between new data.
TEST_F(Znp4ClientTarget, CancelAndStitch) {
  const std::string source = random_data(5 * kBlocklet, 4);
  const std::string head = random_data(kBlocklet + 100, 5);
  const std::string tail = random_data(2 * kBlocklet + 3, 6);
  std::string source_tag, tag;
  run([&](transact_t* t) {
    zn_znp4_client_stream* s = open(t);
    ASSERT_NE(s, nullptr);
    // A full menu goes out (a part menu would wait for the next write).
    EXPECT_EQ(text_of(zn_znp4_client_store(s, source.data(), source.size(), ZN_ZNP4_WRITE_DATA)),
              "");
    EXPECT_EQ(text_of(zn_znp4_client_cancel(s)), "");
    zn_znp4_client_destroy(s);

    source_tag = store(t, source, {});
    s = open(t);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text_of(zn_znp4_client_store(s, head.data(), head.size(), ZN_ZNP4_WRITE_DATA)), "");
    u64 stitched = 0;
    u8 flag = 1;
    EXPECT_EQ(
        text_of(zn_znp4_client_stitch(s, reinterpret_cast<const u8*>(source_tag.data()),
                                      source_tag.size(), 0, 1000, kBlocklet + 5, &stitched, &flag)),
        "");
    EXPECT_EQ(stitched, kBlocklet + 5);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(text_of(zn_znp4_client_store(s, tail.data(), tail.size(), ZN_ZNP4_WRITE_FINISH)), "");
    EXPECT_EQ(zn_znp4_client_get_length(s), head.size() + kBlocklet + 5 + tail.size());
    tag = tag_of(s);
    zn_znp4_client_destroy(s);
  });
  // Whether the cancelled BLOB's store was opened before its cancel came
  // depends on how far the receive thread had read: either way, what was
  // opened and not finished was cancelled.
  const zn::fake_parsed_counts counts = parsed.counts();
  EXPECT_EQ(counts.finishes, 2);
  EXPECT_LE(counts.cancels, 1);
  EXPECT_EQ(counts.stores - counts.finishes, counts.cancels);
  const std::string expected = head + source.substr(1000, kBlocklet + 5) + tail;
  EXPECT_EQ(stored(tag), expected) << "the stitched range reads back exactly";
}

// The store refuses a blocklet: the client fails with the server's error
// (its menu result's text added), tells the server by a cancel, and the
// connection stores the next BLOB.
TEST_F(Znp4ClientTarget, AFailedStoreLeavesTheConnectionServing) {
  const std::string data = random_data(5 * kBlocklet, 7);
  std::string failed_result, tag;
  const std::vector<int> results = run([&](transact_t* t) {
    zn::fake_parsed_script script;
    script.add_failure = ZN_ERROR_STORE_IO;
    parsed.set_script(script);
    zn_znp4_client_stream* s = open(t);
    ASSERT_NE(s, nullptr);
    failed_result =
        text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH));
    EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_FAILED);
    zn_znp4_client_destroy(s);
    parsed.set_script(zn::fake_parsed_script{});
    tag = store(t, data, {});
  });
  EXPECT_EQ(failed_result.substr(0, 6), "10007:") << failed_result;
  EXPECT_NE(failed_result.find("Unable to store data."), std::string::npos) << failed_result;
  EXPECT_EQ(tag, zn::fake_store_engine::tag_of(data));
  EXPECT_EQ(stored(tag), data);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0], ZN_TRANS_CLOSE);
  EXPECT_EQ(parsed.counts().cancels, 1);
}

// With one menu outstanding: the server queues one (and a place for a
// cancel), so every write waits for its replies.
class Znp4ClientTargetOneMenu : public Znp4ClientTarget {
 protected:
  void SetUp() override {
    engine.set_configure([](zn_settings* s) {
      configure(s);
      zn_settings_set_integer(s, ZN_SETTING_ZNP4PendingMenuCount_, 1);
    });
    TargetTest::SetUp();
  }
};

TEST_F(Znp4ClientTarget, AWriteLargerThanASliceShowsNowhere) { store_past_a_slice(); }

TEST_F(Znp4ClientTargetOneMenu, AWriteLargerThanASliceShowsNowhere) { store_past_a_slice(); }

// A socket buffer of t's connection (what the system reports for it).
int buffer_of(transact_t* t, int name) {
  int v = 0;
  socklen_t n = sizeof(v);
  getsockopt(hx_socket_get_fd(cs_get_socket(tr_get_cs(t))), SOL_SOCKET, name, &v, &n);
  return v;
}
int receive_buffer(transact_t* t) { return buffer_of(t, SO_RCVBUF); }

// What the system makes of a request for `bytes` on a fresh TCP socket:
// the most it allows caps it.
int granted(int bytes, int name = SO_RCVBUF) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, SOL_SOCKET, name, &bytes, sizeof(bytes));
  int v = 0;
  socklen_t n = sizeof(v);
  getsockopt(fd, SOL_SOCKET, name, &v, &n);
  close(fd);
  return v;
}

// A store of blocklet data lets the server's socket hold a batch of 64
// replies of the pool's longest blocklet, and the client's a menu of
// blocklets, so the client can send the next batch while the server stores
// this one (as far as the system allows; never less than a buffer had).
TEST_F(Znp4ClientTarget, TheStoreGrowsTheSocketBuffers) {
  const std::string data = random_data(10 * kBlocklet, 8);
  int before = 0, after_store = 0;
  transact_t* server_t = nullptr;
  serving = [&](transact_t* t) {
    server_t = t;
    before = receive_buffer(t);
  };
  after = [&](int) { after_store = receive_buffer(server_t); };
  std::string tag;
  int sending = 0;
  run([&](transact_t* t) {
    tag = store(t, data, {});
    sending = buffer_of(t, SO_SNDBUF);
  });
  EXPECT_EQ(stored(tag), data);
  const int wanted = granted(64 * 2 * static_cast<int>(kBlocklet));
  EXPECT_GE(after_store, wanted);
  EXPECT_GE(after_store, before);
  // The client's send buffer holds a menu of four blocklets of the mean length.
  EXPECT_GE(sending, granted(4 * static_cast<int>(kBlocklet), SO_SNDBUF));
}

// The target's checks on one worker and on four: compressed blocklets,
// many menus in flight. The client's side of the wire, the stored bytes and
// the results are the same with either; an error or a peer that goes away
// mid-BLOB ends the store without a hang (the sanitizer runs of these
// tests watch the pool's threads).
class Znp4ClientTargetWorkers : public Znp4ClientTarget, public ::testing::WithParamInterface<u32> {
 protected:
  void SetUp() override {
    engine.set_configure([](zn_settings* s) {
      configure(s);
      zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, compress_name_to_id("LZJB"));
      zn_settings_set_integer(s, ZN_SETTING_ZNP4MenuCount_, 64);
    });
    TargetTest::SetUp();
    link.verify_workers = GetParam();
  }
  // Compressible: four letters, random.
  static std::string text(u64 n, u32 seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + rng() % 4);
    return s;
  }
};

// The client sends faster than one thread could check: 4 MiB in one write,
// so every batch of the server is full.
TEST_P(Znp4ClientTargetWorkers, StoresEveryBlockletByteForByte) {
  const std::string data = text(4 * (u64{1} << 20) + 777, 11);
  std::string tag;
  run([&](transact_t* t) { tag = store(t, data, {}); });
  EXPECT_EQ(tag, zn::fake_store_engine::tag_of(data));
  EXPECT_EQ(stored(tag), data);
  EXPECT_EQ(last_sent.blocklets, data.size() / kBlocklet + 1);
  EXPECT_LT(last_sent.payload_bytes, data.size()) << "compressed";
  EXPECT_EQ(parsed.counts().finishes, 1);
}

// The store fails the first add while later menus are on their way: the
// client gets the server's error, the store is cancelled, and the
// connection stores the next BLOB.
TEST_P(Znp4ClientTargetWorkers, AnErrorWithMenusInFlightReachesTheClient) {
  const std::string data = text(u64{1} << 20, 12);
  std::string failed, tag;
  run([&](transact_t* t) {
    zn::fake_parsed_script script;
    script.add_failure = ZN_ERROR_STORE_IO;
    parsed.set_script(script);
    zn_znp4_client_stream* s = open(t);
    ASSERT_NE(s, nullptr);
    failed = text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH));
    EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_FAILED);
    zn_znp4_client_destroy(s);
    parsed.set_script(zn::fake_parsed_script{});
    tag = store(t, data, {});
  });
  EXPECT_EQ(failed.substr(0, 6), "10007:") << failed;
  EXPECT_EQ(stored(tag), data);
  EXPECT_EQ(parsed.counts().cancels, 1);
}

// The client goes away in the middle of a BLOB, its data in flight: the
// server's store ends with the connection (the store cancelled, nothing
// kept), and run() returns: nothing waits for a peer that is gone.
TEST_P(Znp4ClientTargetWorkers, AClientGoneMidBlobEndsTheStore) {
  const std::string data = text(2 * (u64{1} << 20), 13);
  std::vector<int> results = run([&](transact_t* t) {
    zn_znp4_client_stream* s = open(t);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_DATA)), "");
    shutdown(hx_socket_get_fd(cs_get_socket(tr_get_cs(t))), SHUT_RDWR);
    zn_znp4_client_destroy(s);
  });
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back(), ZN_TRANS_CLOSE);
  EXPECT_EQ(parsed.counts().finishes, 0);
  EXPECT_EQ(parsed.counts().cancels, 1);
}

INSTANTIATE_TEST_SUITE_P(OneAndFour, Znp4ClientTargetWorkers, ::testing::Values(1u, 4u));

// ---- the server's receive thread against its serial path

// One store through the target with its receive thread reading `ahead`
// parcels ahead (0: on the connection's thread), over an engine of its
// own: what the source got back and what the engine kept.
struct ReceiveOutcome {
  std::vector<int> results;
  std::string client_result;  // the store's error text, "" when it was stored
  std::string tag;
  bool stored_whole = false;
  std::vector<std::string> adds;  // each add's kind, key, flags, place and bytes
  u64 blocklets_sent = 0;
  u64 payload_sent = 0;
  u64 reply_bytes = 0;  // what the client's connection received
  u64 cancels = 0;
};

class Znp4ReceiveRig : public Znp4ClientTarget {
 public:
  void TestBody() override {}
  ReceiveOutcome store_once(u32 ahead, const std::string& data, bool fail_first_add) {
    engine.set_configure([](zn_settings* s) {
      configure(s);
      zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, compress_name_to_id("LZJB"));
      zn_settings_set_integer(s, ZN_SETTING_ZNP4MenuCount_, 64);
    });
    TargetTest::SetUp();
    link.receive_ahead = ahead;
    link.verify_workers = 2;
    ReceiveOutcome o;
    if (fail_first_add) {
      zn::fake_parsed_script script;
      script.add_failure = ZN_ERROR_STORE_IO;
      parsed.set_script(script);
    }
    o.results = run([&](transact_t* t) {
      zn_znp4_client_stream* s = open(t);
      if (s == nullptr) return;
      o.client_result =
          text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH));
      if (zn_znp4_client_get_state(s) == ZN_ZNP4_CLIENT_FINISHED) o.tag = tag_of(s);
      last_sent = zn_znp4_client_get_sent(s);
      zn_znp4_client_destroy(s);
      o.reply_bytes = cs_get_bytes_received(tr_get_cs(t));
    });
    o.stored_whole = stored(o.tag) == data;
    for (const zn::fake_parsed_add& a : parsed.adds()) {
      o.adds.push_back(std::to_string(a.kind) + " " + a.key + " " + std::to_string(a.flags) + " " +
                       std::to_string(a.offset) + " " + a.data);
    }
    o.blocklets_sent = last_sent.blocklets;
    o.payload_sent = last_sent.payload_bytes;
    o.cancels = parsed.counts().cancels;
    TargetTest::TearDown();
    return o;
  }
};

// Compressible, no blocklet repeated: what the server asks for follows
// from the data alone, whatever it had read when it asked.
std::string receive_data(u64 n, u32 seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 4);
  return s;
}

// The same client store, and the same store failing at its first add,
// over the serial path and the receive thread at 1 and 64 parcels ahead:
// the same replies (results, the client's outcome, and for the store the
// reply bytes and what the client sent in answer) and the same stored
// blocklets in the same order.
TEST(Znp4ServerReceiveThread, StoresAsTheSerialPathDoes) {
  const std::string data = receive_data(test_size::Pick(u64{3} << 20, u64{1} << 20), 21);
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the first add fails" : "stored");
    Znp4ReceiveRig serial_rig;
    const ReceiveOutcome serial = serial_rig.store_once(0, data, fail);
    ASSERT_FALSE(serial.results.empty());
    EXPECT_EQ(serial.stored_whole, !fail);
    EXPECT_EQ(serial.client_result.empty(), !fail) << serial.client_result;
    EXPECT_EQ(serial.cancels, fail ? 1u : 0u);
    for (u32 ahead : {1u, 64u}) {
      SCOPED_TRACE(ahead);
      Znp4ReceiveRig rig;
      const ReceiveOutcome o = rig.store_once(ahead, data, fail);
      EXPECT_EQ(o.results, serial.results);
      EXPECT_EQ(o.client_result, serial.client_result);
      EXPECT_EQ(o.tag, serial.tag);
      EXPECT_EQ(o.stored_whole, serial.stored_whole);
      EXPECT_TRUE(o.adds == serial.adds) << o.adds.size() << " adds against " << serial.adds.size();
      EXPECT_EQ(o.cancels, serial.cancels);
      // How much a failed store sent before its error came back depends
      // on the moment the client learned of it, either way.
      if (fail) continue;
      EXPECT_EQ(o.blocklets_sent, serial.blocklets_sent);
      EXPECT_EQ(o.payload_sent, serial.payload_sent);
      EXPECT_EQ(o.reply_bytes, serial.reply_bytes);
    }
  }
}

}  // namespace zn_znp4_client_target_test
}  // namespace zn_znp4_client_target_test
}  // namespace
