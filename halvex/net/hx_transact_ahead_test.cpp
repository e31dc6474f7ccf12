// Reading ahead on the transaction's receive thread: the same reads and
// the same failures as the direct mode over the same bytes (a table of
// scripted peers, a transaction encrypted mid-connection among them), the
// memory it holds bounded, and a stop or close in the middle of a stream
// that never hangs. The threaded cases run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_parcel_test_support.h"
#include "halvex/net/hx_transact_receive.h"
#include "halvex/net/hx_transact_test_support.h"

namespace {
namespace hx_transact_ahead_test {

using hx_test::Bytes;
using hx_test::Craft;
using hx_test::CsPair;

constexpr u8 kKey[32] = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2,
                         8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1};
constexpr u8 kOtherKey[32] = {1};

Bytes fill(u64 n, u8 seed) {
  Bytes b(n);
  for (u64 i = 0; i < n; i++) b[i] = u8(seed + i * 7);
  return b;
}

// FNV-1a of the bytes, in hex: a read's outcome in a line.
std::string digest(const Bytes& b) {
  u64 h = 14695981039346656037ull;
  for (u8 c : b) h = (h ^ c) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}
Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The peer's side: parcels numbered in order over the connection.
class Script {
 public:
  void parcel(u32 transaction, u16 channel, u16 flags, Bytes data) {
    Craft c;
    c.number = ++number_;
    c.transaction = transaction;
    c.channel = channel;
    c.flags = flags;
    c.data = std::move(data);
    add(c);
  }
  void add(Craft c) {
    c.number = c.number ? c.number : ++number_;
    c.block = encrypting_ ? 16 : 8;
    Bytes p = c.build();
    (encrypting_ ? plain_tail_ : bytes_)
        .insert((encrypting_ ? plain_tail_ : bytes_).end(), p.begin(), p.end());
  }
  // Later parcels are AES-256-CBC under `key`, the chain from a zero IV.
  void encrypt(const u8* key) {
    encrypting_ = true;
    key_ = key;
  }
  u32 next_number() { return ++number_; }
  Bytes bytes() const {
    Bytes out = bytes_;
    if (encrypting_) {
      Bytes tail = hx_test::evp_cbc(plain_tail_, key_, true, true);
      out.insert(out.end(), tail.begin(), tail.end());
    }
    return out;
  }

 private:
  u32 number_ = 0;
  bool encrypting_ = false;
  const u8* key_ = nullptr;
  Bytes bytes_;
  Bytes plain_tail_;
};

// What the reader does, step by step.
enum class Op { kRead, kWaitEoc, kWaitEot, kEndEncrypted, kEnd };
struct Step {
  Op op;
  u16 channel = 0;
  u64 n = 0;
};

// The reader over the client end: each step's outcome as text, the first
// failure's text last. ahead 0 reads directly.
std::vector<std::string> read_script(const Bytes& bytes, const std::vector<Step>& steps, u32 ahead,
                                     bool close_after, u64 memory_limit = 0) {
  CsPair pair;
  std::vector<std::string> out;
  // More than the socket buffers may take before a read: written beside.
  std::thread peer([&] {
    EXPECT_TRUE(cs_write(pair.server(), bytes.data(), i64(bytes.size())));
    if (close_after) pair.close_server();
  });
  transact_t* t = tr_create(pair.client());
  tr_set_channel_count(t, 32);
  if (memory_limit) tr_set_parcel_memory_limit(t, memory_limit);
  bool reading_ahead = false;
  auto start = [&] {
    if (ahead) reading_ahead = tr_receive_ahead_start(t, ahead);
  };
  start();
  for (const Step& s : steps) {
    u64 es = 0;
    std::string line;
    switch (s.op) {
      case Op::kRead: {
        Bytes got(s.n);
        bool complete = false;
        u64 count = 0;
        es = tr_read_exact(t, s.channel, got.data(), s.n, &complete, &count);
        got.resize(count);
        line = "read " + std::to_string(s.channel) + ": " + std::to_string(count) +
               (complete ? " complete " : " short ") + digest(got);
        break;
      }
      case Op::kWaitEoc:
        es = tr_wait_eoc(t, s.channel);
        line = "eoc " + std::to_string(tr_eoc_received(t, s.channel));
        break;
      case Op::kWaitEot:
        es = tr_wait_eot(t);
        line = "eot " + std::to_string(tr_eot_received(t));
        break;
      case Op::kEndEncrypted:
      case Op::kEnd:
        es = tr_send_eot(t);
        if (!es && s.op == Op::kEndEncrypted) {
          tr_enable_encryption_x(t, ENCRYPT_AES256_CBC, kKey, 32);
        }
        if (!es) es = tr_end(t);
        line = "end " + std::to_string(tr_get_number(t)) + " ahead " +
               std::to_string(tr_receiving_ahead(t));
        if (!es) start();
        break;
    }
    out.push_back(line);
    if (es) {
      // The peer's port differs from pair to pair.
      out.push_back("error " + std::regex_replace(std::string(es_text(es, ES_LAYOUT_LINE)),
                                                  std::regex("127\\.0\\.0\\.1:[0-9]+"), "peer"));
      es_free(es);
      break;
    }
  }
  if (ahead) out.push_back(reading_ahead ? "read ahead" : "not read ahead");
  tr_destroy(t);
  // A peer that keeps the connection has all of its bytes read by now.
  peer.join();
  return out;
}

struct Case {
  const char* name;
  Bytes bytes;
  std::vector<Step> steps;
  bool close_after = true;
  u64 memory_limit = 0;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  {
    // Channels read out of their order on the wire; then a transaction
    // whose parcels are encrypted from the switch after both EOTs.
    Script s;
    s.parcel(1, 1, 0, fill(3000, 1));
    s.parcel(1, 1, 0, fill(5000, 1));
    s.parcel(1, 2, 0, fill(70000, 2));
    s.parcel(1, 2, PARCEL_FLAG_EOC, {});
    s.parcel(1, 3, PARCEL_FLAG_EOC, fill(100, 3));
    s.parcel(1, 0, PARCEL_FLAG_EOT, {});
    s.encrypt(kKey);
    s.parcel(2, 4, 0, fill(40000, 4));
    s.parcel(2, 5, 0, fill(10, 5));
    s.parcel(2, 4, 0, fill(300, 4));
    s.parcel(2, 0, PARCEL_FLAG_EOT, {});
    s.parcel(3, 6, 0, fill(500, 6));
    s.parcel(3, 0, PARCEL_FLAG_EOT, {});
    all.push_back({"channels out of order, then encrypted mid-connection",
                   s.bytes(),
                   {{Op::kRead, 2, 70000},
                    {Op::kWaitEoc, 2},
                    {Op::kRead, 3, 100},
                    {Op::kRead, 1, 9000},
                    {Op::kWaitEot},
                    {Op::kEndEncrypted},
                    {Op::kRead, 5, 10},
                    {Op::kRead, 4, 40300},
                    {Op::kWaitEot},
                    {Op::kEnd},
                    // The EOT waited for while channel 6 holds unread
                    // data (the thread, a parcel ahead, waits for it).
                    {Op::kWaitEot},
                    {Op::kRead, 6, 500},
                    {Op::kEnd}},
                   false});
  }
  {
    Script s;
    s.parcel(1, 1, 0, fill(30000, 1));
    Bytes b = s.bytes();
    Craft half;
    half.number = s.next_number();
    half.channel = 1;
    half.data = fill(20000, 1);
    Bytes p = half.build();
    b.insert(b.end(), p.begin(), p.begin() + 9000);
    all.push_back({"the peer gone inside a parcel", b, {{Op::kRead, 1, 60000}}});
  }
  {
    Script s;
    s.parcel(1, 1, 0, fill(30000, 1));
    Craft bad;
    bad.channel = 1;
    bad.data = fill(100, 1);
    bad.bad_header_crc = true;
    s.add(bad);
    all.push_back({"a header CRC that fails", s.bytes(), {{Op::kRead, 1, 30100}}});
  }
  {
    Script s;
    s.parcel(1, 2, 0, fill(300, 2));
    Craft bad;
    bad.channel = 1;
    bad.data = fill(100, 1);
    bad.bad_trailer_crc = true;
    s.add(bad);
    all.push_back({"a trailer CRC that fails", s.bytes(), {{Op::kRead, 1, 100}}});
  }
  {
    Script s;
    Craft big;
    big.channel = 1;
    big.data = fill(64, 1);
    big.length = PARCEL_MAX_DATA + 1;
    s.add(big);
    all.push_back({"a length over the bound", s.bytes(), {{Op::kRead, 1, 64}}});
  }
  {
    // Encrypted under another key than the reader's: the first header
    // decrypts to noise.
    Script s;
    s.parcel(1, 0, PARCEL_FLAG_EOT, {});
    s.encrypt(kOtherKey);
    s.parcel(2, 1, 0, fill(500, 1));
    all.push_back({"a parcel that does not decrypt",
                   s.bytes(),
                   {{Op::kWaitEot}, {Op::kEndEncrypted}, {Op::kRead, 1, 500}}});
  }
  {
    // Channel 1 is never read while the reader waits for channel 2: the
    // parcel memory runs out at the same parcel either way.
    Script s;
    for (int i = 0; i < 60; i++) s.parcel(1, 1, 0, fill(1000, 1));
    s.parcel(1, 2, 0, fill(10, 2));
    all.push_back(
        {"out of parcel space", s.bytes(), {{Op::kRead, 2, 10}}, true, PARCEL_MEMORY_MINIMUM});
  }
  return all;
}

TEST(ReadAheadAgainstDirect, SameReadsAndSameFailures) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> direct =
        read_script(c.bytes, c.steps, 0, c.close_after, c.memory_limit);
    ASSERT_FALSE(direct.empty());
    for (u32 ahead : {1u, 4u}) {
      SCOPED_TRACE(ahead);
      std::vector<std::string> threaded =
          read_script(c.bytes, c.steps, ahead, c.close_after, c.memory_limit);
      ASSERT_FALSE(threaded.empty());
      EXPECT_EQ(threaded.back(), "read ahead");
      threaded.pop_back();
      EXPECT_EQ(threaded, direct);
    }
  }
}

// The scripts' first case read directly: what the table compares with.
TEST(ReadAheadAgainstDirect, TheDirectReadsAreTheScriptsOwn) {
  const Case c = cases()[0];
  const std::string one = digest(join({fill(3000, 1), fill(5000, 1)}));
  const std::string four = digest(join({fill(40000, 4), fill(300, 4)}));
  EXPECT_EQ(read_script(c.bytes, c.steps, 0, false),
            (std::vector<std::string>{
                "read 2: 70000 complete " + digest(fill(70000, 2)), "eoc 1",
                "read 3: 100 complete " + digest(fill(100, 3)), "read 1: 8000 short " + one,
                "eot 1", "end 2 ahead 0", "read 5: 10 complete " + digest(fill(10, 5)),
                "read 4: 40300 complete " + four, "eot 1", "end 3 ahead 0", "eot 1",
                "read 6: 500 complete " + digest(fill(500, 6)), "end 4 ahead 0"}));
}

// The order the parcels came in across channels, whatever was queued when
// a reader looked: the same numbers read directly and read ahead. Data
// parcels count, empty ones (an EOC alone) do not.
TEST(ReadAheadAgainstDirect, ArrivalOrderAcrossChannels) {
  Script s;
  s.parcel(1, 1, 0, fill(300, 1));
  s.parcel(1, 2, 0, fill(200, 2));
  s.parcel(1, 2, PARCEL_FLAG_EOC, {});
  s.parcel(1, 1, 0, fill(100, 3));
  s.parcel(1, 0, PARCEL_FLAG_EOT, {});
  const Bytes bytes = s.bytes();
  for (u32 ahead : {0u, 4u}) {
    SCOPED_TRACE(ahead);
    CsPair pair;
    ASSERT_TRUE(cs_write(pair.server(), bytes.data(), i64(bytes.size())));
    transact_t* t = tr_create(pair.client());
    tr_set_channel_count(t, 32);
    if (ahead) {
      ASSERT_TRUE(tr_receive_ahead_start(t, ahead));
    }
    ASSERT_EQ(tr_wait_eot(t), 0u);
    EXPECT_EQ(tr_next_arrival(t, 1), 1u);
    EXPECT_EQ(tr_next_arrival(t, 2), 2u);
    EXPECT_EQ(tr_last_arrival(t, 1), 0u);
    Bytes buffer(400);
    EXPECT_EQ(tr_read(t, 1, buffer.data(), 299), 299u);
    EXPECT_EQ(tr_last_arrival(t, 1), 1u);
    EXPECT_EQ(tr_next_arrival(t, 1), 1u) << "one byte of the first parcel left";
    EXPECT_EQ(tr_read(t, 1, buffer.data(), 2), 2u);
    EXPECT_EQ(tr_last_arrival(t, 1), 3u);
    EXPECT_EQ(tr_next_arrival(t, 1), 3u);
    EXPECT_EQ(tr_read(t, 2, buffer.data(), 400), 200u);
    EXPECT_EQ(tr_last_arrival(t, 2), 2u);
    EXPECT_EQ(tr_next_arrival(t, 2), HX_NONE64);
    EXPECT_EQ(tr_read(t, 1, buffer.data(), 400), 99u);
    EXPECT_EQ(tr_next_arrival(t, 1), HX_NONE64);
    EXPECT_EQ(tr_last_arrival(t, 1), 3u);
    tr_destroy(t);
  }
}

// TLS, a held error, and a stop with no thread: the package stays direct.
TEST(ReadAheadAgainstDirect, RefusedWhereOnlyTheDirectModeServes) {
  CsPair pair;
  transact_t* t = tr_create(pair.client());
  EXPECT_FALSE(tr_receive_ahead_start(t, 0));
  tr_receive_ahead_stop(t);
  EXPECT_FALSE(tr_has_error(t));
  ASSERT_TRUE(tr_receive_ahead_start(t, 2));
  EXPECT_FALSE(tr_receive_ahead_start(t, 2)) << "already reading ahead";
  tr_receive_ahead_stop(t);
  EXPECT_FALSE(tr_receiving_ahead(t));
  EXPECT_FALSE(tr_has_error(t)) << "stopped before any byte came";
  tr_fail(t, es_create(ES_GENERAL, "held"));
  EXPECT_FALSE(tr_receive_ahead_start(t, 2));
  tr_destroy(t);
}

// ---- threads

// The peer streams `total` bytes on channel 1 in one transaction, then
// ends it; a failed write (the reader gone) ends it early.
void stream_body(transact_t* t, u64 total) {
  const Bytes piece = fill(20000, 1);
  for (u64 sent = 0; sent < total && !tr_has_error(t);) {
    const u64 n = std::min<u64>(piece.size(), total - sent);
    u64 es = tr_write(t, 1, piece.data(), n);
    if (es) es_free(es);
    sent += n;
  }
  if (u64 es = tr_send_eot(t)) es_free(es);
  if (u64 es = tr_wait_eot(t)) es_free(es);
  if (u64 es = tr_end(t)) es_free(es);
}

// A producer faster than the consumer: the thread holds at most the
// parcels it may read ahead (each in a 64 KiB block), however far behind
// the reader is, and every byte arrives in order.
TEST(ReadAheadThreads, AFastProducerIsHeldToTheParcelsAhead) {
  constexpr u32 kAhead = 3;
  constexpr u64 kTotal = 4 << 20;
  CsPair pair;
  hx_test::TransactionPeer peer(pair.server(), [](transact_t* t) { stream_body(t, kTotal); });
  transact_t* t = tr_create(pair.client());
  tr_set_channel_count(t, 32);
  ASSERT_TRUE(tr_receive_ahead_start(t, kAhead));
  // The producer fills what the thread may hold before the first read.
  while (tr_get_parcel_memory_in_use(t) < kAhead * PARCEL_SMALL_BLOCK) std::this_thread::yield();
  u64 most = 0, got = 0;
  Bytes buffer(7000);
  bool ordered = true;
  while (got < kTotal) {
    bool complete = false;
    u64 count = 0;
    const u64 want = std::min<u64>(buffer.size(), kTotal - got);
    u64 es = tr_read_exact(t, 1, buffer.data(), want, &complete, &count);
    ASSERT_EQ(es, 0u);
    ASSERT_TRUE(complete);
    for (u64 i = 0; i < count; i++)
      ordered = ordered && buffer[i] == u8(1 + ((got + i) % 20000) * 7);
    got += count;
    most = std::max(most, tr_get_parcel_memory_in_use(t));
  }
  EXPECT_TRUE(ordered);
  EXPECT_LE(most, (kAhead + 1) * PARCEL_SMALL_BLOCK);
  ASSERT_EQ(tr_wait_eot(t), 0u);
  ASSERT_EQ(tr_send_eot(t), 0u);
  ASSERT_EQ(tr_end(t), 0u);
  EXPECT_FALSE(tr_receiving_ahead(t)) << "the transaction's end stops the thread";
  EXPECT_EQ(tr_get_parcel_memory_in_use(t), 0u);
  tr_destroy(t);
  pair.close_client();
  peer.join();
  EXPECT_EQ(peer.error(), "");
}

// How the consumer leaves a stream in its middle.
enum class Leave { kFails, kStops, kCloses };

// The consumer fails, stops reading ahead, or closes in the middle of a
// stream the peer is still sending: nothing hangs, the peer's writes fail
// once the connection is gone, and a stop inside a parcel leaves the
// transaction dead ("Receive stopped.") instead of out of step.
TEST(ReadAheadThreads, TheConsumerLeavesInTheMiddleOfAStream) {
  for (Leave leave : {Leave::kFails, Leave::kStops, Leave::kCloses}) {
    SCOPED_TRACE(int(leave));
    CsPair pair;
    hx_test::TransactionPeer peer(pair.server(), [](transact_t* t) { stream_body(t, 64 << 20); });
    transact_t* t = tr_create(pair.client());
    tr_set_channel_count(t, 32);
    ASSERT_TRUE(tr_receive_ahead_start(t, 4));
    Bytes buffer(300000);
    bool complete = false;
    u64 count = 0;
    ASSERT_EQ(tr_read_exact(t, 1, buffer.data(), buffer.size(), &complete, &count), 0u);
    if (leave == Leave::kFails) tr_fail(t, es_create(ES_GENERAL, "The consumer failed."));
    if (leave != Leave::kCloses) {
      tr_receive_ahead_stop(t);
      EXPECT_FALSE(tr_receiving_ahead(t));
      if (leave == Leave::kStops && tr_has_error(t)) {
        EXPECT_EQ(std::string(es_message(tr_get_error(t), 0)).rfind("Receive stopped", 0), 0u);
      }
    }
    tr_destroy(t);
    pair.close_client();
    peer.join();
    EXPECT_NE(peer.error(), "") << "the peer's writes failed once the consumer was gone";
  }
}

// The peer goes away in the middle of a stream: the reader waiting for
// the rest gets the connection's failure, never a hang.
TEST(ReadAheadThreads, ThePeerGoneInTheMiddleOfAStream) {
  CsPair pair;
  transact_t* t = tr_create(pair.client());
  tr_set_channel_count(t, 32);
  ASSERT_TRUE(tr_receive_ahead_start(t, 2));
  std::thread peer([&] {
    transact_send_t* s = nullptr;
    ASSERT_EQ(transact_send_create(pair.server(), &s), 0u);
    const Bytes piece = fill(20000, 1);
    for (int i = 0; i < 40; i++) {
      u64 es = send_parcel(s, 1, 1, 0, piece.data(), u32(piece.size()));
      if (es) es_free(es);
    }
    transact_send_destroy(s);
    pair.close_server();
  });
  Bytes buffer(1 << 20);
  bool complete = false;
  u64 count = 0;
  u64 es = tr_read_exact(t, 1, buffer.data(), buffer.size(), &complete, &count);
  peer.join();
  ASSERT_NE(es, 0u);
  EXPECT_FALSE(complete);
  EXPECT_EQ(count, 40u * 20000);
  EXPECT_NE(std::string(es_text(es, ES_LAYOUT_LINE)).find("closed"), std::string::npos)
      << es_text(es, ES_LAYOUT_LINE);
  es_free(es);
  EXPECT_TRUE(tr_has_error(t));
  tr_destroy(t);
}

}  // namespace hx_transact_ahead_test
}  // namespace
