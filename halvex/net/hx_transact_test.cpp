// Transactions over a loopback pair: channel counts, buffering regimes and
// their flush points, EOC/EOT, reads that end early, sticky errors, raising
// forms, compression, encryption and TLS between transactions, status items.
#include "halvex/net/hx_transact.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_secure_socket.h"
#include "halvex/net/hx_transact_send.h"
#include "halvex/net/hx_transact_test_support.h"
#include "testsupport/test_pki.h"

namespace {

using hx_test::CsPair;
using hx_test::TransactionPeer;
using test_pki::LoopbackSet;

// Takes over the stack: the text is copied into a string first and the stack freed after it, so a
// caller that also wants es_code must read that before calling this.
std::string message(u64 es) {
  if (!es) return "";
  std::string m = es_message(es, 0);
  es_free(es);
  return m;
}

// Only the outbound number matters here. An error from the query is freed and dropped, so the
// helper also serves tests whose transaction has already failed.
u32 sent_parcels(transact_t* t) {
  u32 in = 0, out = 0;
  u64 es = tr_get_parcel_numbers(t, &in, &out);
  if (es) es_free(es);
  return out;
}

class TransactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
  }
};

// The channel count is an exclusive bound: with the initial 16, channel 15 is the last one and 16
// asserts. tr_set_channel_count returns the count in force afterwards, which stays at 32 when 33
// is asked for.
TEST_F(TransactTest, ChannelCounts) {
  CsPair pair;
  transact_t* t = tr_create(pair.client());
  ASSERT_FALSE(tr_has_error(t));
  EXPECT_EQ(tr_get_channel_count(t), 16u);
  EXPECT_EQ(hx::assertion_message([&] { tr_bytes_available(t, 16); }),
            "Channel 16 is out of range [0-15].");
  EXPECT_EQ(tr_set_channel_count(t, 32), 32u);
  EXPECT_EQ(tr_bytes_available(t, 31), 0u);
  EXPECT_EQ(tr_set_channel_count(t, 33), 32u);
  EXPECT_EQ(hx::assertion_message([&] { tr_set_channel_count(t, 0); }), "Must have some channels.");
  tr_destroy(t);
}

// Flush points of the buffering regimes, counted in parcels sent.
// A caller that carries on after its peer left a transaction unfinished
// (no EOT came back) gets the package's error from every later call,
// never an assertion, and nothing more is sent. tr_fail breaks a package
// the same way.
TEST_F(TransactTest, CallsOutOfStepBecomeTheTransactionsError) {
  CsPair pair;
  transact_t* t = tr_create(pair.client());
  EXPECT_EQ(message(tr_write_string(t, 0, "Request")), "");
  EXPECT_EQ(message(tr_send_eot(t)), "");
  // The baseline is taken after the request and its EOT have left, so the equality further down
  // covers just the four refused calls.
  const u64 sent = cs_get_bytes_sent(pair.client());
  const std::string out_of_step = "Transaction out of step: EOT not yet received.";
  // Nobody drives the server end, so no EOT can come back and tr_end is the call that breaks the
  // transaction. The calls after it return that same text, whatever they would have complained of
  // themselves.
  EXPECT_EQ(message(tr_end(t)), out_of_step);
  EXPECT_EQ(message(tr_write_string(t, 0, "TransactionFinish")), out_of_step);
  EXPECT_EQ(message(tr_send_eoc(t, 0)), out_of_step);
  EXPECT_EQ(message(tr_send_eot(t)), out_of_step);
  EXPECT_EQ(cs_get_bytes_sent(pair.client()), sent);
  tr_destroy(t);

  CsPair second;
  t = tr_create(second.client());
  EXPECT_EQ(message(tr_send_eoc(t, 1)), "");
  // A second EOC on the channel, then every call, fails.
  EXPECT_EQ(message(tr_send_eoc(t, 1)), "Transaction out of step: EOC already sent.");
  // Channel 2 never had an EOC. It fails with channel 1's text because the error belongs to the
  // whole transaction and not to a channel.
  EXPECT_EQ(message(tr_write_string(t, 2, "x")), "Transaction out of step: EOC already sent.");
  tr_destroy(t);

  CsPair third;
  t = tr_create(third.client());
  tr_fail(t, es_create(ES_TRANSACTION, "Gave up on the peer."));
  // The first failure wins: this second one must not replace the text that the write and the flush
  // below return.
  tr_fail(t, es_create(ES_TRANSACTION, "Kept only the first."));
  EXPECT_EQ(message(tr_write_string(t, 0, "Ping")), "Gave up on the peer.");
  EXPECT_EQ(message(tr_flush(t, 0)), "Gave up on the peer.");
  EXPECT_EQ(cs_get_bytes_sent(third.client()), 0u);
  tr_destroy(t);
}

TEST_F(TransactTest, RegimeFlushPoints) {
  struct Step {
    const char* bytes;  // NULL: `count` bytes of 'x'
    u64 count;
    // Parcels sent since the case began, not by this step alone. The count starts from 0 because
    // each case opens its own connection.
    u32 parcels_after;
  };
  struct Case {
    const char* what;
    u32 regime;
    // Each size threshold is tried one byte short and then exactly met: 2,047 bytes stay, the
    // 2,048th sends them all. In the line regime the line feed leaves together with the abc that
    // waited before it.
    std::vector<Step> steps;
  } cases[] = {
      {"106: 20,479 bytes stay, one more sends 20,480",
       TR_REGIME_20K,
       {{nullptr, 20479, 0}, {nullptr, 1, 1}}},
      {"78: abc stays, a line feed sends 4", TR_REGIME_LINE, {{"abc", 3, 0}, {"\n", 1, 1}}},
      {"78: 1024 bytes without a line feed", TR_REGIME_LINE, {{nullptr, 1023, 0}, {nullptr, 1, 1}}},
      {"65: every write", TR_REGIME_NONE, {{"a", 1, 1}, {"b", 1, 2}}},
      {"92: 2048", TR_REGIME_2K, {{nullptr, 2047, 0}, {nullptr, 1, 1}}},
  };
  for (const Case& c : cases) {
    CsPair pair;
    transact_t* t = tr_create(pair.client());
    tr_set_buffering(t, 1, c.regime, 0);
    u64 before = cs_get_bytes_sent(pair.client());
    u64 written = 0;
    for (const Step& s : c.steps) {
      // The count is passed for literal bytes too, so it must equal the literal's length: it also
      // feeds the expected size on the wire.
      std::string data = s.bytes ? std::string(s.bytes, s.count) : std::string(s.count, 'x');
      written += s.count;
      ASSERT_EQ(tr_write(t, 1, data.data(), data.size()), 0u) << c.what;
      EXPECT_EQ(sent_parcels(t), s.parcels_after) << c.what;
    }
    // Worked for 20,480 bytes: parcel_pad(20484, 8) is 4, so 20,512 bytes leave. For the 4 bytes
    // of the line case the padding is 0 and 32 leave. The unbuffered regime is left out because
    // its two writes make two parcels, each with its own framing.
    if (c.regime != TR_REGIME_NONE) {
      // One parcel with all the bytes: 24 + data + padding + 4.
      EXPECT_EQ(cs_get_bytes_sent(pair.client()) - before,
                28 + written + parcel_pad(written + 4, 8))
          << c.what;
    }
    tr_destroy(t);
  }
}

// 300,000 bytes in regime 106 leave as 262,144 + 37,856; the EOC follows as
// an empty parcel. In regime 256, 100,000 bytes and the EOC are one parcel.
TEST_F(TransactTest, LargeWritesAndEoc) {
  CsPair pair;
  std::vector<u64> peer_lengths;
  std::vector<u8> data(300000);
  // Neighbouring bytes differ, so a byte lost or doubled where the write was split shows up when
  // the peer compares.
  for (u64 i = 0; i < data.size(); i++) data[i] = u8(i * 13);
  // Declared after the pair and the data it captures, so that even on an early return from the
  // test the destructor joins the thread before either of them goes away. A failed ASSERT inside
  // the body leaves only the body.
  TransactionPeer peer(pair.server(), [&](transact_t* t) {
    std::vector<u8> got(300000);
    bool complete = false;
    u64 count = 0;
    u64 es = tr_read_exact(t, 1, got.data(), got.size(), &complete, &count);
    EXPECT_EQ(es, 0u);
    EXPECT_TRUE(complete);
    EXPECT_EQ(got, data);
    // The 300,000 bytes came in two parcels. The end of channel 1 needs the third, the empty one,
    // which is why the inbound number is 3 after this wait.
    tr_wait_eoc_x(t, 1);
    u32 in = 0, out = 0;
    ASSERT_EQ(tr_get_parcel_numbers(t, &in, &out), 0u);
    EXPECT_EQ(in, 3u);
    ASSERT_EQ(tr_read_exact(t, 2, got.data(), 100000, &complete, &count), 0u);
    // No wait is needed here: the EOC flag travels on the same parcel as the 100,000 bytes, so
    // reading the data has already brought it in.
    EXPECT_TRUE(tr_eoc_received(t, 2));
    ASSERT_EQ(tr_get_parcel_numbers(t, &in, &out), 0u);
    EXPECT_EQ(in, 4u);
    tr_wait_eot_x(t);
    tr_send_eot_x(t);
    tr_end_x(t);
  });
  transact_t* t = tr_create(pair.client());
  u64 before = cs_get_bytes_sent(pair.client());
  tr_write_x(t, 1, data.data(), data.size());
  EXPECT_EQ(sent_parcels(t), 2u);
  // Both lengths are multiples of 8, so each parcel pads 4 bytes (length + 4 up to the next 8): 24
  // of prefix and header, 4 of padding and 4 of trailer CRC make the 32.
  EXPECT_EQ(cs_get_bytes_sent(pair.client()) - before, (262144 + 32) + (37856 + 32));
  tr_send_eoc_x(t, 1);
  EXPECT_EQ(sent_parcels(t), 3u);
  tr_set_buffering(t, 2, TR_REGIME_256K, 0);
  tr_write_x(t, 2, data.data(), 100000);
  // 100,000 bytes are below this regime's limit, so they wait in the buffer and the count stays at
  // 3 until the EOC takes them along.
  EXPECT_EQ(sent_parcels(t), 3u);
  tr_send_eoc_x(t, 2);
  EXPECT_EQ(sent_parcels(t), 4u);
  // EOT after EOC on a channel: only the EOT parcel goes out.
  tr_send_eot_x(t);
  EXPECT_EQ(sent_parcels(t), 5u);
  tr_wait_eot_x(t);
  tr_end_x(t);
  // Numbers start at 1, and tr_end moves on to the next transaction.
  EXPECT_EQ(tr_get_number(t), 2u);
  peer.join();
  tr_destroy(t);
}

TEST_F(TransactTest, EchoAcrossTransactionsKeepsParcelNumbers) {
  CsPair pair;
  TransactionPeer peer(pair.server());
  transact_t* t = tr_create(pair.client());
  // The peer uses 32 channels as well. Without this call channel 31 would be out of range on this
  // side.
  tr_set_channel_count(t, 32);
  for (int round = 0; round < 3; round++) {
    tr_write_string_x(t, 0, "hello");
    ASSERT_EQ(tr_write_u32(t, 31, 0xA1B2C3D4), 0u);
    // The three values on channel 5 share one buffer and leave as a single 11-byte parcel (8 + 2 +
    // 1). The channel is a plain byte stream, so they must be read back with the same widths in
    // the same order.
    ASSERT_EQ(tr_write_u64(t, 5, 0x0102030405060708ull), 0u);
    ASSERT_EQ(tr_write_u16(t, 5, 0xBEEF), 0u);
    ASSERT_EQ(tr_write_u8(t, 5, 0x7F), 0u);
    tr_write_string_eoc_x(t, 7, "bye");
    tr_send_eot_x(t);
    // One byte longer than the text and zeroed, which supplies the terminator that the string
    // comparison needs.
    char hello[6] = {};
    bool complete = false;
    u64 count = 0;
    ASSERT_EQ(tr_read_exact(t, 0, hello, 5, &complete, &count), 0u);
    EXPECT_STREQ(hello, "hello");
    u32 v32 = 0;
    ASSERT_EQ(tr_read_u32(t, 31, &v32), 0u);
    EXPECT_EQ(v32, 0xA1B2C3D4u);
    u64 v64 = 0;
    u16 v16 = 0;
    u8 v8 = 0;
    ASSERT_EQ(tr_read_u64(t, 5, &v64), 0u);
    ASSERT_EQ(tr_read_u16(t, 5, &v16), 0u);
    ASSERT_EQ(tr_read_u8(t, 5, &v8), 0u);
    EXPECT_EQ(v64, 0x0102030405060708ull);
    EXPECT_EQ(v16, 0xBEEF);
    EXPECT_EQ(v8, 0x7F);
    // The echo writes channel 7 back without an EOC call of its own, so it is the EOT from the
    // peer's tr_send_eot_x that lets this wait finish.
    tr_wait_eoc_x(t, 7);
    // State 2 here means ended with bytes still to read. Once the three bytes are taken, the same
    // channel reports 0.
    EXPECT_EQ(tr_get_channel_state(t, 7), 2);
    u64 n = 0;
    void* bye = tr_read_available_x(t, 7, &n);
    ASSERT_NE(bye, nullptr);
    EXPECT_STREQ(static_cast<char*>(bye), "bye");
    mb_free(bye);
    EXPECT_EQ(tr_get_channel_state(t, 7), 0);
    tr_wait_eot_x(t);
    tr_end_x(t);
    // Everything received in the round has been read, so no parcel memory may be carried into the
    // next transaction.
    EXPECT_EQ(tr_get_parcel_memory_in_use(t), 0u);
  }
  u32 in = 0, out = 0;
  ASSERT_EQ(tr_get_parcel_numbers(t, &in, &out), 0u);
  EXPECT_EQ(out, 3u * 5);  // 4 data parcels and the EOT per round, never reset
  EXPECT_EQ(tr_get_number(t), 4u);
  tr_destroy(t);
  pair.close_client();  // ends the peer's loop
  peer.join();
}

// Reads that meet the channel's end: u32 after 2 bytes, a rope cut short,
// the wait for 10 bytes, and n = 0, which completes at once.
TEST_F(TransactTest, ChannelEndsEarly) {
  CsPair pair;
  TransactionPeer peer(pair.server(), [](transact_t* t) {
    tr_write_eoc_x(t, 1, "\x01\x02", 2);
    // A length of 10 followed by only three bytes of text, so the rope cannot be completed before
    // the channel's EOC.
    u8 rope_bytes[] = {0, 0, 0, 10, 'a', 'b', 'c'};
    tr_write_eoc_x(t, 2, rope_bytes, sizeof rope_bytes);
    tr_write_eoc_x(t, 3, "0123456789", 10);
    tr_write_eoc_x(t, 4, "012345678", 9);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
  });
  transact_t* t = tr_create(pair.client());
  u32 v = 0;
  u64 es = tr_read_u32(t, 1, &v);
  ASSERT_NE(es, 0u);
  // The code is read before message() frees the stack.
  EXPECT_EQ(es_code(es), ES_TRANSACTION);
  EXPECT_EQ(message(es), "Error reading 4 byte value.");
  rope* r = rope_create("");
  EXPECT_EQ(message(tr_read_rope(t, 2, r)), "Channel ended before the rope was complete.");
  // Running into the end of a channel is an error of that one call. The transaction itself stays
  // usable, and the reads below depend on that.
  EXPECT_FALSE(tr_has_error(t));
  EXPECT_TRUE(tr_wait_for_bytes_x(t, 3, 10));
  EXPECT_FALSE(tr_wait_for_bytes_x(t, 4, 10));
  bool complete = false;
  // Preset to a value no read here returns, so the 0 expected below shows that the call stored it.
  u64 count = 99;
  EXPECT_EQ(tr_read_exact(t, 3, nullptr, 0, &complete, &count), 0u);
  EXPECT_TRUE(complete);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(tr_read_exact(t, 4, nullptr, 10, &complete, &count), 0u);  // ended early, no error
  EXPECT_FALSE(complete);
  EXPECT_EQ(count, 9u);
  // Channel 3 still holds its ten bytes, as neither the wait nor the read of length 0 took any.
  // They are dropped before the transaction is ended.
  tr_discard_input_x(t);
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
  rope_destroy(r);
  tr_destroy(t);
}

TEST_F(TransactTest, RopesRoundTrip) {
  CsPair pair;
  TransactionPeer peer(pair.server());
  transact_t* t = tr_create(pair.client());
  rope* empty = rope_create("");
  rope* some = rope_create("some text");
  tr_write_rope_x(t, 1, empty);
  EXPECT_EQ(tr_write_rope(t, 1, some), 0u);
  // A null rope goes out as an empty one: the peer echoes it and the third read below gets a rope
  // of length 0.
  tr_write_rope_x(t, 1, nullptr);
  tr_send_eot_x(t);
  rope* got = rope_create("");
  ASSERT_EQ(tr_read_rope(t, 1, got), 0u);
  EXPECT_EQ(rope_length(got), 0u);
  tr_read_rope_x(t, 1, got);
  EXPECT_STREQ(rope_cstr(got), "some text");
  rope_clear(got);
  tr_read_rope_x(t, 1, got);
  EXPECT_EQ(rope_length(got), 0u);
  // The cleared rope would have length 0 even if the last read had done nothing. The empty channel
  // shows that all three ropes were really consumed.
  EXPECT_EQ(tr_bytes_available(t, 1), 0u);
  tr_wait_eot_x(t);
  tr_end_x(t);
  for (rope* r : {empty, some, got}) rope_destroy(r);
  tr_destroy(t);
  pair.close_client();
  peer.join();
}

// A receive failure becomes the transaction's one error: raising forms
// raise at once afterwards, writes are dropped, nothing is available.
TEST_F(TransactTest, ErrorsAreSticky) {
  CsPair pair;
  // Longer than the 24 bytes of a plain prefix and header, so the receiver has enough to check and
  // fails on the header CRC instead of waiting for more.
  const u8 junk[64] = {1, 2, 3};
  ASSERT_TRUE(cs_write(pair.server(), junk, sizeof junk));
  transact_t* t = tr_create(pair.client());
  const char* id = hx_ex_try([&] { tr_receive_parcel_x(t); });
  EXPECT_EQ(id, TR_ERROR);
  ASSERT_TRUE(tr_has_error(t));
  // message() frees what it is given, and the transaction keeps its own error, so a copy is
  // passed.
  EXPECT_EQ(message(es_copy(tr_get_error(t))), "Inbound parcel header CRC check failed.");
  EXPECT_EQ(hx_ex_try([&] { tr_write_x(t, 1, "x", 1); }), TR_ERROR);
  EXPECT_EQ(hx_ex_try([&] { tr_wait_eot_x(t); }), TR_ERROR);
  EXPECT_EQ(hx_ex_try([&] { tr_wait_for_bytes_x(t, 1, 1); }), TR_ERROR);
  EXPECT_EQ(message(tr_write(t, 1, "x", 1)), "Inbound parcel header CRC check failed.");
  EXPECT_EQ(message(tr_send_eot(t)), "Inbound parcel header CRC check failed.");
  EXPECT_EQ(message(tr_receive_parcel(t)), "Inbound parcel header CRC check failed.");
  EXPECT_EQ(tr_bytes_available(t, 1), 0u);
  // Neither the dropped writes nor the refused EOT used up a parcel number.
  EXPECT_EQ(sent_parcels(t), 0u);
  tr_destroy(t);
}

TEST_F(TransactTest, PeerClosingIsAnErrorNotAHang) {
  CsPair pair;
  transact_t* t = tr_create(pair.client());
  tr_write_string_x(t, 1, "request");
  tr_send_eot_x(t);
  // The request is still unread when the server end closes, so the client may see an orderly end
  // or a reset. Only the error code is compared for that reason, not the text.
  pair.close_server();
  u32 v = 0;
  u64 es = tr_read_u32(t, 1, &v);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_TRANSACTION);
  es_free(es);
  // Unlike a channel that ends early, a lost connection breaks the transaction as a whole.
  EXPECT_TRUE(tr_has_error(t));
  tr_destroy(t);
}

TEST_F(TransactTest, CompressedChannels) {
  for (u32 id : {COMPRESS_FAST_GZIP, COMPRESS_LZ_JB, COMPRESS_TOOFAST}) {
    CsPair pair;
    std::string text;
    for (int i = 0; i < 30000; i++) text += "compressible line " + std::to_string(i % 50) + "\n";
    TransactionPeer peer(pair.server(), [&](transact_t* t) {
      // The receiving side switches decompression on before its first read of the channel. It is
      // not told which method the sender chose.
      tr_enable_decompression_x(t, 6);
      std::string got(text.size(), 0);
      bool complete = false;
      u64 count = 0;
      EXPECT_EQ(tr_read_exact(t, 6, got.data(), got.size(), &complete, &count), 0u);
      EXPECT_TRUE(got == text);
      tr_wait_eot_x(t);
      tr_send_eot_x(t);
      tr_end_x(t);
    });
    transact_t* t = tr_create(pair.client());
    tr_enable_compression_x(t, 6, id);
    tr_write_x(t, 6, text.data(), text.size());
    tr_send_eot_x(t);  // ends the compressed channel without an empty EOC parcel
    tr_wait_eot_x(t);
    tr_end_x(t);
    EXPECT_LT(cs_get_bytes_sent(pair.client()), text.size() / 2) << id;
    // The peer's error text is written by its thread, so it may be read only after the join.
    peer.join();
    EXPECT_EQ(peer.error(), "") << id;
    tr_destroy(t);
  }
}

// The empty parcel that an EOC of a compressed channel with nothing
// buffered would need is refused; the transaction holds 50003.
TEST_F(TransactTest, EmptyEocOnCompressedChannelIsHeld) {
  CsPair pair;
  transact_t* t = tr_create(pair.client());
  tr_enable_compression_x(t, 6, COMPRESS_LZ_JB);
  u64 es = tr_send_eoc(t, 6);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_INVALID_ARGUMENT);
  es_free(es);
  EXPECT_TRUE(tr_has_error(t));
  // The refused parcel gives its number back: had it counted, a later parcel would leave a gap in
  // the peer's sequence.
  EXPECT_EQ(sent_parcels(t), 0u);
  tr_destroy(t);
}

TEST_F(TransactTest, EncryptionSwitchedOnAfterBothEots) {
  for (u32 cipher : {ENCRYPT_AES128_CBC, ENCRYPT_AES256_CBC}) {
    CsPair pair;
    u8 key[32];
    for (int i = 0; i < 32; i++) key[i] = u8(0x30 + i);
    TransactionPeer peer(pair.server(), [&](transact_t* t) {
      // Both EOTs pass in plain form. Each side switches after sending its own and receiving the
      // other's, and before tr_end, so the first parcel of the next transaction is encrypted in
      // both directions.
      tr_wait_eot_x(t);
      tr_send_eot_x(t);
      tr_enable_encryption_x(t, cipher, key, 32);
      tr_end_x(t);
      TransactionPeer::echo_until_closed(t);
    });
    transact_t* t = tr_create(pair.client());
    // Asking too early is misuse and asserts. It does not become the transaction's error, so the
    // same transaction carries on below.
    EXPECT_EQ(hx::assertion_message([&] { tr_enable_encryption_x(t, cipher, key, 32); }),
              "EOT not yet received.");
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_enable_encryption_x(t, cipher, key, 32);
    tr_end_x(t);
    // The cipher chain runs on across parcels and transactions, so the second round decrypts only
    // if both ends kept their state from the first. The letter changes so that stale data cannot
    // pass.
    for (int round = 0; round < 2; round++) {
      std::string big(70000, char('a' + round));
      tr_write_x(t, 2, big.data(), big.size());
      tr_send_eot_x(t);
      std::string got(big.size(), 0);
      bool complete = false;
      u64 count = 0;
      ASSERT_EQ(tr_read_exact(t, 2, got.data(), got.size(), &complete, &count), 0u);
      EXPECT_TRUE(got == big);
      tr_wait_eot_x(t);
      tr_end_x(t);
    }
    tr_destroy(t);
    pair.close_client();
    peer.join();
  }
}

// TLS goes on after both EOTs. The accepting side reads the peer's EOT
// before it sends its own (the block store's order), so the client's first
// handshake byte cannot have been read ahead with a parcel; TLS is off again
// after destroy.
TEST_F(TransactTest, TlsBetweenTransactions) {
  const LoopbackSet& pki = LoopbackSet::get();
  hx_secure_context_t *server_ctx = nullptr, *client_ctx = nullptr;
  // Both ends load the same CA, leaf certificate and key.
  ASSERT_EQ(hx_secure_socket_create_context(pki.ca.c_str(), pki.leaf.c_str(), pki.leaf_key.c_str(),
                                            nullptr, &server_ctx),
            0u);
  ASSERT_EQ(hx_secure_socket_create_context(pki.ca.c_str(), pki.leaf.c_str(), pki.leaf_key.c_str(),
                                            nullptr, &client_ctx),
            0u);
  CsPair pair;
  TransactionPeer peer(pair.server(), [&](transact_t* t) {
    tr_wait_eot_x(t);
    tr_send_eot_x(t);
    EXPECT_EQ(tr_secure_server(t, server_ctx), 0u);
    tr_end_x(t);
    TransactionPeer::echo_until_closed(t);
  });
  transact_t* t = tr_create(pair.client());
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  ASSERT_EQ(tr_secure_client(t, client_ctx), 0u);
  EXPECT_TRUE(cs_is_secure(pair.client()));
  tr_end_x(t);
  tr_write_string_x(t, 3, "secret");
  tr_send_eot_x(t);
  char got[7] = {};
  bool complete = false;
  u64 count = 0;
  ASSERT_EQ(tr_read_exact(t, 3, got, 6, &complete, &count), 0u);
  EXPECT_STREQ(got, "secret");
  tr_wait_eot_x(t);
  tr_end_x(t);
  tr_destroy(t);
  EXPECT_FALSE(cs_is_secure(pair.client()));
  pair.close_client();
  peer.join();
  // The contexts go last: the peer's thread used server_ctx for its transaction and has been
  // joined by now.
  hx_secure_socket_destroy_context(server_ctx);
  hx_secure_socket_destroy_context(client_ctx);
}

TEST_F(TransactTest, StatusItems) {
  CsPair pair;
  transact_t* t = tr_create(pair.client());
  hx_observe_t* o = tr_get_observe(t);
  EXPECT_EQ(hx_observe_count(o), 9u);
  ASSERT_EQ(hx_observe_update(o), 0u);
  hx_observe_pair p;
  hx_observe_get(o, "Transaction Number", 0, &p);
  EXPECT_STREQ(p.value, "1");
  hx_observe_get(o, "Transaction Remote Address", 5, &p);
  EXPECT_STREQ(p.value, "127.0.0.1");
  hx_observe_get(o, "Transaction Remote Port", 6, &p);
  // The listener was opened on port 0, so the system picked the port and the expected value has to
  // come from the connection.
  EXPECT_EQ(std::string(p.value), std::to_string(cs_get_remote_port(pair.client())));
  tr_destroy(t);
}

TEST_F(TransactTest, DirectWrites) {
  CsPair pair;
  TransactionPeer peer(pair.server());
  transact_t* t = tr_create(pair.client());
  tr_write_string_x(t, 1, "buffered ");
  // The nine bytes written before are still in the buffer. A direct write would overtake them, so
  // without leave to flush (the last argument) it asserts.
  EXPECT_EQ(hx::assertion_message([&] { tr_write_direct(t, 1, "x", 1, false); }),
            "Direct write to unflushed channel.");
  ASSERT_EQ(tr_write_direct(t, 1, "direct", 6, true), 0u);
  // Nothing is buffered on the channel any more, so no flush is asked for. With the flushed bytes
  // and the direct ones this makes three parcels.
  ASSERT_EQ(tr_write_direct(t, 1, nullptr, 0, false), 0u);  // one empty parcel
  EXPECT_EQ(sent_parcels(t), 3u);
  tr_send_eot_x(t);
  char got[16] = {};
  bool complete = false;
  u64 count = 0;
  // 9 buffered and 6 direct bytes make 15. The empty parcel adds nothing to the stream, and the
  // zeroed 16th byte ends the string.
  ASSERT_EQ(tr_read_exact(t, 1, got, 15, &complete, &count), 0u);
  EXPECT_STREQ(got, "buffered direct");
  tr_wait_eot_x(t);
  tr_end_x(t);
  tr_destroy(t);
  pair.close_client();
  peer.join();
}

}  // namespace
