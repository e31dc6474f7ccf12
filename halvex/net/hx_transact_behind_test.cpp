// Sending behind on the transaction's send thread: the peer receives the
// bytes the direct mode sends, plain and encrypted, across a restart of the
// thread; a producer faster than the socket waits with at most the ring's
// parcels unwritten; a peer gone in the middle of a stream fails the caller
// (the same error as a direct write gives) and nothing hangs. The threaded
// cases run under ThreadSanitizer, the whole file under AddressSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_parcel_test_support.h"
#include "halvex/net/hx_transact_send.h"
#include "halvex/net/hx_transact_test_support.h"

namespace {
namespace hx_transact_behind_test {

using hx_test::Bytes;
using hx_test::CsPair;

constexpr u8 kKey[32] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                         2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
constexpr u32 kParcel = TRANSACT_PARCEL_DATA_LIMIT;

Bytes fill(u64 n, u8 seed) {
  Bytes b(n);
  for (u64 i = 0; i < n; i++) b[i] = u8(seed + i * 13 + (i >> 9));
  return b;
}

Bytes text_bytes(u64 n) {
  const std::string line = "parcels leave in the order they were built; ";
  Bytes b;
  while (b.size() < n) b.insert(b.end(), line.begin(), line.end());
  b.resize(n);
  return b;
}

std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string s = es_text(es, ES_LAYOUT_LINE);
  es_free(es);
  return s;
}

// A parcel's length on the wire for L data bytes and cipher block B
// (hx_transact_send.h).
u64 wire_length(u64 length, u64 block) {
  const u64 p = parcel_pad(20, block);
  return p + length + parcel_pad(p + length + 24, block) + 24;
}

// The peer on the pair's server end: sends the EOT of transaction 1 as a
// peer would, then keeps every byte that arrives until the connection ends,
// `piece` at a time (a small piece makes a socket slower than the
// producer), or closes its end, unread bytes and all, after `close_after`.
class Capture {
 public:
  Capture(CsPair* pair, u64 piece, u64 close_after = 0) : cs_(pair->server()) {
    thread_ = std::thread([this, pair, piece, close_after] {
      hx_test::Craft eot;
      eot.flags = PARCEL_FLAG_EOT;
      const Bytes parcel = eot.build();
      if (!cs_write(cs_, parcel.data(), i64(parcel.size()))) return;
      Bytes buffer(piece);
      for (;;) {
        const i64 n = raw_read(cs_, buffer.data(), i64(piece));
        if (n <= 0) break;
        bytes_.insert(bytes_.end(), buffer.begin(), buffer.begin() + n);
        if (close_after && bytes_.size() >= close_after) {
          pair->close_server();
          break;
        }
      }
    });
  }
  ~Capture() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  cs_t* cs_;
  std::thread thread_;
  Bytes bytes_;
};

struct Mode {
  u32 ring;  // 0: direct
  bool encrypt;
};

// Two transactions of every kind of parcel: buffered channels flushed and
// ended, direct writes cut into full parcels, a compressed channel, the
// EOTs; with `encrypt` the second one is encrypted. Its first writes are
// full parcels handed over faster than the peer reads: after each, at most
// the ring's parcels are unwritten. The thread, when on, runs in each
// transaction and is stopped with the second one's parcels queued.
void converse_x(transact_t* t, cs_t* cs, const Mode& m) {
  auto start = [&] {
    if (m.ring) {
      ASSERT_TRUE(tr_send_behind_start(t, m.ring));
    }
    EXPECT_EQ(tr_sending_behind(t), m.ring > 0);
  };
  start();
  const Bytes small = fill(300, 1), large = fill(700000, 2), words = text_bytes(90000);
  tr_write_x(t, 1, small.data(), small.size());
  tr_flush_x(t, 1);
  tr_write_x(t, 2, large.data(), large.size());
  EXPECT_EQ(text_of(tr_write_direct(t, 3, large.data(), u32(large.size()), true)), "");
  tr_enable_compression_x(t, 4, COMPRESS_LZ_JB);
  tr_set_buffering(t, 4, TR_REGIME_256K, 0);  // the EOC carries the data
  tr_write_eoc_x(t, 4, words.data(), words.size());
  tr_send_eoc_x(t, 5);
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  if (m.encrypt) tr_enable_encryption_x(t, ENCRYPT_AES256_CBC, kKey, sizeof kKey);
  tr_end_x(t);
  EXPECT_FALSE(tr_sending_behind(t)) << "ended with the transaction";

  start();
  const u64 block = m.encrypt ? 16 : 8;
  const u64 base = cs_get_bytes_sent(cs);
  u64 handed = 0;
  for (int i = 0; i < 24; i++) {
    EXPECT_EQ(text_of(tr_write_direct(t, 6, large.data() + i, kParcel, false)), "");
    handed += wire_length(kParcel, block);
    const u64 unwritten = handed - (cs_get_bytes_sent(cs) - base);
    ASSERT_LE(unwritten, m.ring * wire_length(kParcel, block)) << "parcel " << i;
  }
  tr_write_x(t, 7, words.data(), words.size());
  tr_send_eot_x(t);
  EXPECT_EQ(text_of(tr_send_behind_stop(t)), "");
  EXPECT_FALSE(tr_sending_behind(t));
}

void converse(cs_t* cs, const Mode& m) {
  transact_t* t = tr_create(cs);
  const char* raised = hx_ex_try([&] { converse_x(t, cs, m); });
  EXPECT_EQ(raised, nullptr);
  EXPECT_EQ(tr_has_error(t) ? es_text(tr_get_error(t), ES_LAYOUT_LINE) : std::string(), "");
  tr_destroy(t);
}

// The peer gets byte for byte what the direct mode sends, plain and
// encrypted, with a fast and with a slow reader, and with rings of one
// parcel (every handover waits for the last write) and of many.
TEST(TransactSendBehind, ThePeerGetsTheBytesOfTheDirectMode) {
  hx_test::FixedRandom fixed;
  struct Case {
    const char* name;
    Mode mode;
    u64 piece;  // the peer's reads
  };
  const Case cases[] = {
      {"plain, ring of 8", {8, false}, 65536},
      {"plain, ring of 1, slow peer", {1, false}, 1024},
      {"encrypted, ring of 8, slow peer", {8, true}, 1024},
      {"encrypted, ring of 3", {3, true}, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire[2];
    for (const u32 ring : {0u, c.mode.ring}) {
      CsPair pair;
      Capture peer(&pair, c.piece);
      converse(pair.client(), Mode{ring, c.mode.encrypt});
      pair.close_client();
      peer.join();
      wire[ring ? 1 : 0] = peer.bytes();
    }
    ASSERT_GT(wire[0].size(), 7000000u);
    EXPECT_EQ(wire[1].size(), wire[0].size());
    EXPECT_TRUE(wire[1] == wire[0]);
  }
}

// The peer closes its end after a megabyte while the caller sends on: the
// failed write reaches the caller as the transaction's error, the same
// error a direct write gives, at a later call; every call after it fails
// alike, the stop reports it, and nothing waits for a peer that is gone.
TEST(TransactSendBehind, APeerGoneMidStreamFailsTheCaller) {
  const Bytes data = fill(kParcel, 5);
  std::string first[2];
  for (const u32 ring : {0u, 4u}) {
    SCOPED_TRACE(ring);
    CsPair pair;
    Capture peer(&pair, 65536, 1 << 20);
    transact_t* t = tr_create(pair.client());
    if (ring) {
      ASSERT_TRUE(tr_send_behind_start(t, ring));
    }
    u64 es = 0;
    // Far more than the socket buffers hold: some write must fail.
    for (int i = 0; i < 512 && es == 0; i++)
      es = tr_write_direct(t, 1, data.data(), kParcel, false);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ES_TRANSACTION);
    first[ring ? 1 : 0] = text_of(es);
    EXPECT_TRUE(tr_has_error(t));
    const std::string held = es_text(tr_get_error(t), ES_LAYOUT_LINE);
    EXPECT_EQ(held, first[ring ? 1 : 0]);
    EXPECT_EQ(text_of(tr_send_eot(t)), held);
    EXPECT_EQ(text_of(tr_send_behind_stop(t)), ring ? held : "");
    EXPECT_FALSE(tr_sending_behind(t));
    tr_destroy(t);
    peer.join();
  }
  EXPECT_NE(first[0].find("Error writing parcel to client server."), std::string::npos) << first[0];
  EXPECT_NE(first[1].find("Error writing parcel to client server."), std::string::npos) << first[1];
}

// What the thread may not run under, and what ends it.
TEST(TransactSendBehind, StartRefusalsAndStops) {
  CsPair pair;
  hx_test::TransactionPeer peer(pair.server());
  transact_t* t = tr_create(pair.client());
  EXPECT_FALSE(tr_send_behind_start(t, 0));
  EXPECT_EQ(text_of(tr_send_behind_stop(t)), "") << "nothing runs";
  ASSERT_TRUE(tr_send_behind_start(t, 2));
  EXPECT_FALSE(tr_send_behind_start(t, 2)) << "runs already";
  // An echo transaction: the reads wait for the peer, which needs what the
  // thread holds.
  const Bytes data = fill(50000, 9);
  tr_write_x(t, 3, data.data(), data.size());
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  u64 n = 0;
  void* back = tr_read_available_x(t, 3, &n);
  ASSERT_EQ(n, data.size());
  EXPECT_TRUE(Bytes(static_cast<u8*>(back), static_cast<u8*>(back) + n) == data);
  mb_free(back);
  tr_end_x(t);
  EXPECT_FALSE(tr_sending_behind(t)) << "the next transaction starts direct";
  // A dead transaction starts nothing.
  tr_fail(t, es_create(ES_TRANSACTION, "Given up."));
  EXPECT_FALSE(tr_send_behind_start(t, 2));
  tr_destroy(t);
  pair.close_client();
}

}  // namespace hx_transact_behind_test
}  // namespace
