// Parcels: golden bytes of the send half (CRCs recomputed here with zlib),
// encryption against EVP in one call, and the receiver's checks in their
// order, one crafted parcel per check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact_parcel_test_support.h"
#include "halvex/net/hx_transact_receive.h"
#include "halvex/net/hx_transact_send.h"
#include "halvex/net/hx_transact_test_support.h"

namespace {

using hx_test::ByteReceiver;
using hx_test::Bytes;
using hx_test::Craft;

// The sender is created without a connection, so these tests look at the bytes transact_send_build
// hands back. A test that needs a socket or a fresh cipher creates a sender of its own.
class ParcelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(transact_send_create(nullptr, &send_), 0u); }
  void TearDown() override { transact_send_destroy(send_); }

  // Returns a copy of the built parcel, so a result stays comparable after later builds on the
  // same sender. The check is EXPECT because gtest's ASSERT macros need a function returning void.
  Bytes build(u16 channel, u64 txn, u32 flags, const Bytes& data) {
    const u8* p = nullptr;
    u64 total = 0;
    u64 es =
        transact_send_build(send_, channel, txn, flags, data.data(), u32(data.size()), &p, &total);
    EXPECT_EQ(es, 0u);
    if (es) es_free(es);
    return Bytes(p, p + total);
  }

  // As a member it is constructed before SetUp creates the sender and destroyed after TearDown has
  // released it.
  hx_test::FixedRandom fixed_;
  transact_send_t* send_ = nullptr;
};

// The total is front pad 4, 20 header bytes, the data, a pad Q and a 4-byte trailer CRC, rounded
// up to 8-byte blocks. With 4 data bytes that is 4 + 20 + 4 + 0 + 4 = 32; a fifth byte needs Q = 7
// and gives 40. An empty parcel has Q = 4 and is 32 long as well.
TEST_F(ParcelTest, GoldenPlainParcels) {
  struct Case {
    const char* what;
    u16 channel;
    u32 flags;
    u64 data_length;
    u64 total;
  };
  const Case cases[] = {
      {"EOT", 0, PARCEL_FLAG_EOT, 0, 32},
      {"4 data bytes, Q = 0", 3, 0, 4, 32},
      {"5 data bytes, Q = 7", 3, PARCEL_FLAG_EOC, 5, 40},
      {"EOC without data", 31, PARCEL_FLAG_EOC, 0, 32},
  };
  u32 number = 0;
  for (const Case& c : cases) {
    Bytes data(c.data_length);
    for (u64 i = 0; i < data.size(); i++) data[i] = u8(i * 7 + 1);
    // The transaction id needs 33 bits on purpose: the header field holds 32, so 0x100000001 must
    // appear on the wire as 1.
    Bytes got = build(c.channel, 0x100000001ull, c.flags, data);
    Craft want;
    // One counter numbers the parcels of a sender from 1, whatever their channel or flags, so the
    // four cases must stay in step with it.
    want.number = ++number;
    want.transaction = 1;  // the low 32 bits
    want.channel = c.channel;
    want.flags = u16(c.flags);
    want.data = data;
    EXPECT_EQ(got.size(), c.total) << c.what;
    EXPECT_EQ(got, want.build()) << c.what;
  }
  EXPECT_EQ(transact_send_get_parcel_number(send_), number);
}

TEST_F(ParcelTest, GoldenCompressedAndNoDataCrc) {
  // Compression is a setting of the channel: build is called with flags 0 and the sender adds the
  // compressed flag itself. The length field then holds the compressed size, 33 for a single
  // payload byte.
  transact_send_set_compression(send_, 2, COMPRESS_FAST_GZIP);
  Bytes got = build(2, 1, 0, Bytes{0x42});
  ASSERT_EQ(got.size(), 64u);  // 20 + 33 + Q 3 + 4 + P 4
  EXPECT_EQ(hx_test::get32(&got[4 + 12]), 33u);
  EXPECT_EQ(got[4 + 11], PARCEL_FLAG_COMPRESSED);
  Craft want;
  want.channel = 2;
  want.flags = PARCEL_FLAG_COMPRESSED;
  // The compressed bytes are taken from the parcel under test, so the comparison proves the
  // framing, the padding and the CRCs around them, not the codec's output.
  want.data.assign(got.begin() + 24, got.begin() + 24 + 33);
  EXPECT_EQ(got, want.build());

  transact_send_disable_data_crc(send_, 4);
  Bytes no_crc = build(4, 1, 0, Bytes{1, 2, 3});
  Craft want2;
  // The number is 2 although the channel is new, because the count is shared with the compressed
  // parcel sent before.
  want2.number = 2;
  want2.channel = 4;
  want2.flags = PARCEL_FLAG_NO_DATA_CRC;
  want2.data = {1, 2, 3};
  EXPECT_EQ(no_crc, want2.build());
}

// Left open for the implementer: an empty parcel on a compressed channel
// cannot pass any receiver, so it is refused and uses up no number.
TEST_F(ParcelTest, EmptyParcelOnCompressedChannelIsRefused) {
  transact_send_set_compression(send_, 1, COMPRESS_LZ_JB);
  const u8* p = nullptr;
  u64 total = 0;
  u64 es = transact_send_build(send_, 1, 1, PARCEL_FLAG_EOC, nullptr, 0, &p, &total);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_INVALID_ARGUMENT);
  es_free(es);
  // A number spent on the refused parcel would leave a gap: the next one would go out as 2 while
  // the receiver still expects 1, and fail with "Parcel has bad parcel num."
  EXPECT_EQ(transact_send_get_parcel_number(send_), 0u);
}

TEST_F(ParcelTest, EncryptedParcelsMatchOneEvpCallAndDecrypt) {
  for (bool aes256 : {false, true}) {
    // Each cipher gets a new sender, so that parcel numbers start at 1 again and the cipher chain
    // starts from its beginning.
    transact_send_t* s = nullptr;
    ASSERT_EQ(transact_send_create(nullptr, &s), 0u);
    u8 key[32];
    for (int i = 0; i < 32; i++) key[i] = u8(i + 1);
    transact_send_encrypt(s, aes256 ? ENCRYPT_AES256_CBC : ENCRYPT_AES128_CBC, key, 32);
    Bytes stream, plain;
    // The empty and the one-byte parcel both come to 48 bytes: 12 + 20 + 0 + 12 + 4 and 12 + 20 +
    // 1 + 11 + 4. The four sizes add up to the 5101 bytes checked at the end.
    const Bytes sizes_of[] = {Bytes(0), Bytes(1, 9), Bytes(100, 7), Bytes(5000, 3)};
    u32 number = 0;
    for (const Bytes& data : sizes_of) {
      const u8* p = nullptr;
      u64 total = 0;
      ASSERT_EQ(transact_send_build(s, 1, 1, 0, data.data(), u32(data.size()), &p, &total), 0u);
      // CBC works on whole 16-byte blocks, so the two pads must bring the parcel to a multiple of
      // 16; nothing else fills the last block.
      EXPECT_EQ(total % 16, 0u);
      stream.insert(stream.end(), p, p + total);
      Craft c;
      c.number = ++number;
      c.channel = 1;
      c.data = data;
      c.block = 16;
      Bytes one = c.build();
      EXPECT_EQ(hx_test::get32(&one[12]), number);  // P = 12 with 16-byte blocks
      plain.insert(plain.end(), one.begin(), one.end());
    }
    // All four parcels are decrypted as one run. This matches only if the sender carries the CBC
    // chain on from parcel to parcel; a chain restarted at a parcel would garble that parcel's
    // first block.
    EXPECT_EQ(hx_test::evp_cbc(stream, key, aes256, false), plain);

    // The receiver decrypts each parcel in two calls (header, then the
    // rest) and must land on the same bytes.
    ByteReceiver rx(stream);
    // Decryption has to be on before the first read, since the stream is encrypted from its first
    // byte. The header part is 12 + 20 = 32 bytes, two whole cipher blocks, so the chain can stop
    // there and go on with the rest.
    transact_receive_decrypt(rx.get(), aes256 ? ENCRYPT_AES256_CBC : ENCRYPT_AES128_CBC, key, 32);
    for (u32 i = 0; i < number; i++) ASSERT_EQ(rx.next(), "") << i;
    EXPECT_EQ(transact_receive_bytes_queued(rx.get(), 1), 5101u);
    transact_send_destroy(s);
  }
}

// Large plain parcels leave as header, data and trailer in three writes:
// the bytes on the wire are still exactly the parcel.
TEST_F(ParcelTest, LargeParcelOnTheWireIsTheSameParcel) {
  hx_test::CsPair pair;
  transact_send_t* s = nullptr;
  ASSERT_EQ(transact_send_create(pair.server(), &s), 0u);
  // The first round sends with a data CRC; the second switches it off for the channel just before
  // sending, so the order of the two flag values matters. The same sender serves both, hence
  // parcel number 2 in the second.
  for (u32 flags : {0u, u32(PARCEL_FLAG_EOC)}) {
    // The odd length makes the pad after the data non-empty: 4 + 20 + 100001 + 3 + 4 = 100032
    // bytes, so a pad left out or misplaced between the separate writes would show.
    Bytes data(100001);
    for (u64 i = 0; i < data.size(); i++) data[i] = u8(i * 31 + flags);
    if (flags) transact_send_disable_data_crc(s, 3);
    // Sending and reading follow each other on this thread, so nobody reads from the other end
    // while send_parcel writes.
    ASSERT_EQ(send_parcel(s, 3, 1, flags, data.data(), u32(data.size())), 0u);
    Craft want;
    want.number = flags ? 2 : 1;
    want.channel = 3;
    want.flags = u16(flags | (flags ? u32(PARCEL_FLAG_NO_DATA_CRC) : 0u));
    want.data = data;
    Bytes expected = want.build();
    Bytes got(expected.size());
    ASSERT_EQ(cs_read(pair.client(), got.data(), i64(got.size())), i64(got.size()));
    EXPECT_EQ(got, expected);
  }
  transact_send_destroy(s);
}

// One crafted parcel per check, in the receiver's order: each fails with its
// own message, and the refusals before the data read consume only the
// header.
TEST(ParcelReceiverTest, ChecksInOrder) {
  es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
  // An empty message means the parcel must be accepted. With header_only set, the refusal must
  // come once the header has been read and before any data byte is.
  struct Case {
    const char* what;
    Craft parcel;
    bool decompress_channel_1;
    const char* message;
    bool header_only;  // refused before reading the data
  };
  // Starts from a valid parcel with three data bytes on channel 1, and the lambda breaks one thing
  // in it. A row that broke two rules could be answered by the wrong check.
  auto make = [](auto f) {
    Craft c;
    c.channel = 1;
    c.data = {1, 2, 3};
    f(c);
    return c;
  };
  // A row that sets length changes what the header claims and leaves the data at three bytes. The
  // claim 0x1000001 is one above the largest accepted length; the claim 100 is legal, so that
  // failure comes only when the data runs out.
  const Case cases[] = {
      {"header CRC", make([](Craft& c) { c.bad_header_crc = true; }), false,
       "Inbound parcel header CRC check failed.", true},
      {"parcel number", make([](Craft& c) { c.number = 2; }), false, "Parcel has bad parcel num.",
       true},
      {"transaction", make([](Craft& c) { c.transaction = 2; }), false,
       "Parcel has bad transact number.", true},
      {"channel 32", make([](Craft& c) { c.channel = 32; }), false,
       "Parcel has bad channel number.", true},
      {"EOT with data", make([](Craft& c) {
         c.channel = 0;
         c.flags = PARCEL_FLAG_EOT;
       }),
       false, "Parcel has EOT + non-zero block length.", true},
      {"EOT with EOC", make([](Craft& c) {
         c.channel = 0;
         c.flags = PARCEL_FLAG_EOT | PARCEL_FLAG_EOC;
         // The data is cleared because an EOT parcel with data already fails the length check,
         // which would hide the EOC check this row is after.
         c.data = {};
       }),
       false, "Parcel has EOT + EOC.", true},
      {"EOT compressed", make([](Craft& c) {
         c.channel = 0;
         c.flags = PARCEL_FLAG_EOT | PARCEL_FLAG_COMPRESSED;
         c.data = {};
       }),
       false, "Parcel has EOT + Compress.", true},
      {"compressed on a plain channel", make([](Craft& c) { c.flags = PARCEL_FLAG_COMPRESSED; }),
       false, "Received compressed inbound parcel for an uncompressed channel.", true},
      {"plain on a compressed channel", make([](Craft&) {}), true,
       "Received uncompressed inbound parcel for a compressed channel.", true},
      {"L = 0x1000001", make([](Craft& c) { c.length = 0x1000001; }), false,
       "Parcel has length that is too big (sanity check).", true},
      {"trailer CRC", make([](Craft& c) { c.bad_trailer_crc = true; }), false,
       "Inbound parcel trailer CRC check failed.", false},
      {"trailer CRC not checked with flag 8", make([](Craft& c) {
         // The trailer CRC is just as wrong as in the row before; the flag alone turns the refusal
         // into acceptance.
         c.bad_trailer_crc = true;
         c.flags = PARCEL_FLAG_NO_DATA_CRC;
       }),
       false, "", false},
      {"short data", make([](Craft& c) { c.length = 100; }), false,
       "Remote server closed connection while reading data block+crc.", false},
  };
  for (const Case& c : cases) {
    Bytes bytes = c.parcel.build();
    ByteReceiver rx(bytes);
    if (c.decompress_channel_1) transact_receive_enable_decompression(rx.get(), 1);
    u32 code = 0;
    EXPECT_EQ(rx.next(&code), c.message) << c.what;
    if (*c.message) {
      EXPECT_EQ(code, ES_TRANSACTION) << c.what;
    }
    if (c.header_only) {
      // 24 is the 4-byte front pad plus the 20 header bytes, the receiver's first read without
      // encryption.
      EXPECT_EQ(rx.position(), 24u) << c.what;
    }
    // A failure must give back whatever it took, also for a bad trailer CRC, found after the data
    // was read. An accepted parcel keeps one whole 64 KiB block, even for three bytes.
    EXPECT_EQ(transact_receive_memory_in_use(rx.get()), *c.message ? 0u : 65536u) << c.what;
    // The expected number moves on once the header CRC has passed.
    EXPECT_EQ(transact_receive_get_parcel_number(rx.get()), c.parcel.bad_header_crc ? 0u : 1u)
        << c.what;

    // The same parcel over a loopback connection whose peer then closes.
    hx_test::CsPair pair;
    // The whole parcel is written and the server end closed before the receiver exists; the bytes
    // wait in the connection, and the close is what ends the read in the short data row.
    ASSERT_TRUE(cs_write(pair.server(), bytes.data(), i64(bytes.size())));
    pair.close_server();
    transact_receive_t* r = nullptr;
    ASSERT_EQ(transact_receive_create(pair.client(), false, &r), 0u);
    if (c.decompress_channel_1) transact_receive_enable_decompression(r, 1);
    u32 txn = 0;
    bool eot = false;
    u64 es = transact_receive_read_parcel(r, &txn, &eot);
    // rfind with position 0 is a starts-with test. It adds the trailer CRC row to the header
    // refusals, whose text is the receiver's own on a socket too. That leaves short data, for
    // which only the code is compared.
    if (c.header_only || std::string(c.message).rfind("Inbound", 0) == 0) {
      ASSERT_NE(es, 0u) << c.what;
      EXPECT_STREQ(es_message(es, 0), c.message) << c.what;
    } else if (*c.message) {
      ASSERT_NE(es, 0u) << c.what;  // the connection's own error when the peer closed
      EXPECT_EQ(es_code(es), ES_TRANSACTION) << c.what;
    } else {
      EXPECT_EQ(es, 0u) << c.what;
      transact_receive_discard_all(r);
    }
    if (es) es_free(es);
    transact_receive_destroy(r);
  }
}

TEST(ParcelReceiverTest, LargestLengthIsAccepted) {
  Craft c;
  c.channel = 5;
  // 0x1000000 is 16 MiB, the largest length allowed; ChecksInOrder shows that one byte more is
  // refused.
  c.data.assign(0x1000000, 0x5A);
  ByteReceiver rx(c.build());
  EXPECT_EQ(rx.next(), "");
  EXPECT_EQ(transact_receive_bytes_queued(rx.get(), 5), 0x1000000u);
  // HX_NONE64 as the count drops everything queued on the channel, and the result is the number of
  // bytes dropped.
  EXPECT_EQ(transact_receive_discard(rx.get(), 5, HX_NONE64), 0x1000000u);
  EXPECT_EQ(transact_receive_memory_in_use(rx.get()), 0u);
}

TEST(ParcelReceiverTest, EocEotAndReadsAcrossBlocks) {
  Bytes stream;
  auto add = [&](Craft c) {
    Bytes b = c.build();
    stream.insert(stream.end(), b.begin(), b.end());
  };
  // The braces fill number, transaction, channel, flags and data, in that order. Channel 2 gets 6
  // + 8 = 14 bytes in two parcels.
  add({1, 1, 2, 0, Bytes{1, 2, 3, 4, 5, 6}});
  add({2, 1, 2, PARCEL_FLAG_EOC, Bytes{7, 8, 9, 10, 11, 12, 13, 14}});
  add({3, 1, 3, PARCEL_FLAG_EOC, Bytes{}});
  add({4, 1, 2, 0, Bytes{99}});  // after channel 2's EOC
  ByteReceiver rx(stream);
  // The fourth parcel stays unread for now, so that its refusal can be checked after the queue has
  // been partly read.
  for (int i = 0; i < 3; i++) ASSERT_EQ(rx.next(), "");
  EXPECT_TRUE(transact_receive_eoc_state(rx.get(), 3));
  EXPECT_EQ(transact_receive_bytes_queued(rx.get(), 3), 0u);
  u8 buf[10];
  // The read takes all six bytes of the first parcel and four of the second, so the last byte is
  // 10 and 4 bytes stay queued. The one block still in use is the second parcel's; the empty EOC
  // parcel holds none.
  EXPECT_EQ(transact_receive_read(rx.get(), 2, buf, 10), 10u);
  EXPECT_EQ(buf[9], 10);
  EXPECT_EQ(transact_receive_bytes_queued(rx.get(), 2), 4u);
  EXPECT_EQ(transact_receive_memory_in_use(rx.get()), 65536u);  // the first block came back
  u32 code = 0;
  EXPECT_EQ(rx.next(&code), "Channel has EOC set.");
  // This refusal carries ES_NO_CODE, unlike the header and CRC refusals, which carry
  // ES_TRANSACTION.
  EXPECT_EQ(code, ES_NO_CODE);
  transact_receive_discard_all(rx.get());
  EXPECT_EQ(transact_receive_memory_in_use(rx.get()), 0u);
}

TEST(ParcelReceiverTest, EotEndsEveryChannelAndTheTransaction) {
  Craft eot{1, 1, 0, PARCEL_FLAG_EOT, {}};
  Craft next{2, 2, 7, 0, Bytes{1}};
  Bytes stream = eot.build();
  Bytes b = next.build();
  stream.insert(stream.end(), b.begin(), b.end());
  ByteReceiver rx(stream);
  ASSERT_EQ(rx.next(), "");
  // No channel was sent an EOC of its own; the single EOT on channel 0 must set the state for all
  // 32.
  for (u16 ch = 0; ch < 32; ch++) EXPECT_TRUE(transact_receive_eoc_state(rx.get(), ch));
  // Needed before the next read: it clears the EOT state and lets transaction 2 in. Parcel numbers
  // do not start over, so the next parcel is number 2.
  transact_receive_end_transaction(rx.get());
  EXPECT_FALSE(transact_receive_eot_received(rx.get()));
  EXPECT_EQ(rx.next(), "");
  EXPECT_EQ(transact_receive_bytes_queued(rx.get(), 7), 1u);
  transact_receive_discard_all(rx.get());
}

// A compressed parcel's block header is checked with its CRC, and its
// uncompressed length bounded, before any block is taken for the
// decompressed data.
TEST(ParcelReceiverTest, HostileBlockHeaders) {
  Bytes body(100, 'z');
  // Room for the 100 bytes and the 32-byte block header; the block is cut to its real length after
  // compressing.
  Bytes block(132);
  u64 length = 0;
  ASSERT_EQ(compress_compress_this(COMPRESS_FAST_GZIP, 2, body.data(), body.size(), block.data(),
                                   block.size(), &length),
            0u);
  block.resize(length);
  // The header CRC covers bytes 0 to 27 and sits in bytes 28 to 31. Rewriting it makes a forged
  // length pass the CRC check, so that the bound on the length has to refuse it.
  auto rewrite_header_crc = [](Bytes& b) { hx_test::put32(&b[28], u32(crc32(0, b.data(), 28))); };

  Bytes huge = block;
  hx_test::put32(&huge[13], 0x0FFFFFFF);  // uncompressed length near the memory limit
  rewrite_header_crc(huge);
  Bytes bad_crc = block;
  bad_crc[13] ^= 0x40;  // length changed, header CRC left stale
  Bytes just_over = block;
  // One more than 0x1000000, the bound that also holds for a parcel's own length.
  hx_test::put32(&just_over[13], 0x1000001);
  rewrite_header_crc(just_over);

  // A null first means the message is not compared, only the code, which in that row comes from
  // the compression layer.
  struct Case {
    const char* what;
    Bytes data;
    const char* first;
    u32 code;
  } cases[] = {
      {"huge length", huge, "Parcel has length that is too big (sanity check).", ES_TRANSACTION},
      {"just over the bound", just_over, "Parcel has length that is too big (sanity check).",
       ES_TRANSACTION},
      {"stale header CRC", bad_crc, nullptr, COMPRESS_ERROR_CORRUPT},
      {"valid", block, "", 0},
  };
  for (const Case& c : cases) {
    Craft p;
    p.channel = 1;
    p.flags = PARCEL_FLAG_COMPRESSED;
    p.data = c.data;
    // Craft computes the parcel's CRCs over the altered block, so the parcel itself is valid and
    // the failure can only come from the block header inside.
    ByteReceiver rx(p.build());
    transact_receive_enable_decompression(rx.get(), 1);
    u32 code = 0;
    std::string first = rx.next(&code);
    if (c.first) {
      EXPECT_EQ(first, c.first) << c.what;
    }
    EXPECT_EQ(code, c.code) << c.what;
    // Refused: only the parcel's own block was ever taken.
    EXPECT_EQ(transact_receive_blocks_allocated(rx.get()), c.code ? 1u : 2u) << c.what;
    // The queue counts decompressed bytes, so the valid block shows up as its original 100.
    if (c.code == 0) {
      EXPECT_EQ(transact_receive_bytes_queued(rx.get(), 1), 100u);
      transact_receive_discard_all(rx.get());
    }
    EXPECT_EQ(transact_receive_memory_in_use(rx.get()), 0u) << c.what;
  }
}

// Limit 3,276,800: 49 unread 64 KiB parcels fit, the 50th does not, and a
// block read (so back on the free list) is taken again beyond the limit.
TEST(ParcelReceiverTest, MemoryLimit) {
  Bytes stream;
  for (u32 i = 1; i <= 51; i++) {
    // Each parcel has only 1000 data bytes but occupies a whole 64 KiB block, and it is the blocks
    // that count against the limit.
    Craft c{i, 1, 1, 0, Bytes(1000, u8(i))};
    Bytes b = c.build();
    stream.insert(stream.end(), b.begin(), b.end());
  }
  ByteReceiver rx(stream);
  transact_receive_set_memory_limit(rx.get(), 1);  // raised to the minimum
  // 49 blocks are 3,211,264 bytes. A 50th would bring the total to exactly 3,276,800, so reaching
  // the limit already counts as being out of space.
  for (int i = 0; i < 49; i++) ASSERT_EQ(rx.next(), "") << i;
  u32 code = 0;
  EXPECT_EQ(rx.next(&code), "Out of parcel space.");
  EXPECT_EQ(code, ES_OUT_OF_RESOURCES);
  u8 buf[1000];
  EXPECT_EQ(transact_receive_read(rx.get(), 1, buf, 1000), 1000u);
  // The refused parcel took no block, so reading the first one empty goes from 49 blocks to 48.
  EXPECT_EQ(transact_receive_memory_in_use(rx.get()), 48u * 65536);
  transact_receive_discard_all(rx.get());
}

TEST(ParcelReceiverTest, FreedBlockIsTakenAgainBeyondTheLimit) {
  Bytes stream;
  for (u32 i = 1; i <= 50; i++) {
    Craft c{i, 1, 1, 0, Bytes(1000, u8(i))};
    Bytes b = c.build();
    stream.insert(stream.end(), b.begin(), b.end());
  }
  ByteReceiver rx(stream);
  transact_receive_set_memory_limit(rx.get(), PARCEL_MEMORY_MINIMUM);
  for (int i = 0; i < 49; i++) ASSERT_EQ(rx.next(), "") << i;
  // Taken after the 49 parcels and before the read, so that the later comparison shows whether the
  // 50th needed a new block.
  u64 allocated = transact_receive_blocks_allocated(rx.get());
  u8 buf[1000];
  // This read makes the difference from MemoryLimit: it empties the first block before the 50th
  // parcel arrives, where the other test reads only after the refusal.
  EXPECT_EQ(transact_receive_read(rx.get(), 1, buf, 1000), 1000u);
  EXPECT_EQ(rx.next(), "");  // the returned block, no new allocation
  EXPECT_EQ(transact_receive_blocks_allocated(rx.get()), allocated);
  transact_receive_discard_all(rx.get());
}

}  // namespace
