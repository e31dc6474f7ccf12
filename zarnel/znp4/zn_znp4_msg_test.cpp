// The ZNP4 messages: golden bytes written by hand from the layout (never
// captured from the writers), every message written and read back at
// versions 2 to 5 with each reader taking exactly the bytes sent, and the
// greeting, client version, server configuration and cancel exchanges.
#include "zarnel/znp4/zn_znp4_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/znp4/zn_znp4_msg_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_znp4_msg_test {

using zn_session_testing::text_of;
using zn_znp4_testing::Bytes;
using zn_znp4_testing::data_blocklet;
using zn_znp4_testing::hash16;
using zn_znp4_testing::Wire;

// Checks the message code from two sides: what the writers put on the wire is drained and compared
// with bytes built by hand, and those bytes or the writers' output are fed to the readers. A
// fixture shared by the tests holds a Wire with a sender and a receiver end, used in either
// direction. Everything runs on one thread, so whatever a reader will want must be queued before
// it is called. A sentinel behind a message shows whether its reader stopped at the right byte,
// and wire_.next() closes one exchange before the same channels serve another. Status codes are
// u64 values with 0 for success, turned into text by text_of for comparison.
constexpr u16 kMenu = ZN_ZNP4_CHANNEL_MENU;

// The members are built anew for each test, as gtest makes one fixture object per test, so neither
// queued bytes nor the assertion handler carry over from one test to the next.
class Znp4Msg : public ::testing::Test {
 protected:
  // gtest calls this once, ahead of the first test of the suite and before any fixture object
  // exists, so the wire and the handler can count on a started library.
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  // Being a member, the handler is in place for the whole test body and goes away with the
  // fixture. The tests that provoke assertions on purpose rely on it, since they go on running
  // after the assertion has been raised.
  hx::ScopedAssertionHandler handler_{as_throwing_handler};
  Wire wire_;
};

// The hand-made full entry of a plain blocklet with a 16-byte hash.
Bytes& plain_entry(Bytes& b, u8 seed, u32 length, u32 cluster) {
  // E is 35 here: flags 1, hash width 2, hash 16, two lengths of 4 and a position of 8. The 2
  // bytes of E itself are not part of it, so an entry takes 37 bytes. Both lengths are equal
  // because a plain blocklet was neither filtered nor compressed.
  const std::vector<u8> h = hash16(seed);
  return b.u16_(35).u8_(0).u16_(16).raw(h.data(), 16).u32_(length).u32_(length).u64_(cluster);
}

// ------------------------------------------------------------------ golden bytes

// Three entries of hash width 16, no tag: 18 + 1 + 3 x (16 + 19 + 4) = 136
// declared as 101, while 8 + 18 + 1 + 3 x (2 + 35) = 138 bytes travel; as
// 104 it declares 130, exactly what follows the header.
TEST_F(Znp4Msg, MenuRequestGoldenAtBothCountings) {
  // Version 2 is the last to send command 101 and version 3 the first to send 104, so these two
  // values cover both ways of counting the declared length.
  for (u32 version : {2u, 3u}) {
    SCOPED_TRACE(version);
    zn_znp4_menu_request r;
    zn_znp4_menu_request_initialise(&r);
    r.flags = ZN_ZNP4_MENU_OPEN | ZN_ZNP4_MENU_STORE;
    r.first_index = 7;
    // The value needs 37 bits, so a length cut to 32 bits on the way would not compare equal
    // below.
    r.blob_length = 0x1122334455;
    for (u8 i = 0; i < 3; i++) {
      // Seed, length and cluster differ from entry to entry, so swapped or repeated entries change
      // the bytes: the lengths are 1000 to 1002 and the clusters 40 to 42.
      const zn_parsed_blocklet b = data_blocklet(static_cast<u8>(0x10 * (i + 1)), 1000 + i, 40 + i);
      zn_znp4_menu_request_append(&r, &b);
    }
    // The writer reports the data the listed blocklets stand for, not the bytes it sent: 1000 +
    // 1001 + 1002 = 3003, while the message itself is 138 bytes long.
    u64 data = 0;
    ASSERT_EQ(zn_znp4_menu_request_write(&r, version, wire_.sender(), kMenu, nullptr, &data), 0u);
    EXPECT_EQ(data, 3003u);
    wire_.send_raw(kMenu, "");

    Bytes want;
    // Only the command and the declared length depend on the version. Without the header 19 + 3 x
    // 37 = 130 bytes travel, and the older command counts 2 more per entry, which gives 136.
    want.u32_(version == 2 ? 101 : 104).u32_(version == 2 ? 136 : 130);
    // The fixed part takes 2 + 4 + 4 + 8 = 18 bytes: flags, first index, entry count and BLOB
    // length. The final zero byte is the width of a tag that is not there, so no tag bytes follow
    // it.
    want.u16_(0x11).u32_(7).u32_(3).u64_(0x1122334455).u8_(0);
    for (u8 i = 0; i < 3; i++) plain_entry(want, static_cast<u8>(0x10 * (i + 1)), 1000 + i, 40 + i);
    const std::string got = wire_.drain(kMenu);
    EXPECT_EQ(got.size(), 138u);
    EXPECT_EQ(got, want.str());
    wire_.next();

    // The hand-made bytes read back, and nothing of the sentinel is taken.
    wire_.send_raw(kMenu, want.str() + Bytes().u32_(zn_znp4_testing::kSentinel).u32_(0).str());
    // The header is read apart from the body because the command decides how the declared length
    // is to be counted; the caller hands both values on to the reader.
    u32 command = 0, length = 0;
    ASSERT_EQ(zn_znp4_read_header(wire_.receiver(), kMenu, &command, &length), 0u);
    zn_znp4_menu_request in;
    zn_znp4_menu_request_initialise(&in);
    ASSERT_EQ(
        text_of(zn_znp4_menu_request_read(&in, command, length, wire_.receiver(), kMenu, nullptr)),
        "");
    EXPECT_TRUE(wire_.sentinel_next(kMenu));
    ASSERT_EQ(zn_znp4_menu_request_count(&in), 3u);
    // The last entry is the one to look at: its values are right only if the two entries before it
    // were consumed at their exact size.
    EXPECT_EQ(zn_znp4_menu_request_get(&in, 2)->cluster, 42u);
    EXPECT_EQ(zn_znp4_menu_request_get(&in, 2)->length, 1002u);
    EXPECT_EQ(in.blob_length, 0x1122334455u);
    zn_znp4_menu_request_finalise(&in);
    zn_znp4_menu_request_finalise(&r);
    wire_.next();
  }
}

// Every kind of full entry field by field: compressed (E = H + 23),
// meta-data (second length is the input length), pattern (position is the
// pattern number), and a wider E whose extra bytes the reader skips.
TEST_F(Znp4Msg, FullEntryFieldsByHand) {
  // One hash serves all the entries, so the differences in the expected bytes come from the kind
  // of blocklet alone.
  const std::vector<u8> h = hash16(0xA0);
  zn_parsed_blocklet compressed, meta, pattern;
  // Length, compressed length and unfiltered length are 4096, 1234 and 5000, so each field can be
  // told from the others in the expected bytes. The input length equals the length, and the entry
  // does not send it separately.
  zn_parsed_blocklet_initialise_checked(&compressed, nullptr, 4096, 1234, 4096, 5000,
                                        ZN_BLOCKLET_COMPRESSED, 9, 0, h.data(), 16);
  zn_parsed_blocklet_initialise_checked(&meta, nullptr, 300, 0, 120, 0, ZN_BLOCKLET_META_DATA, 3, 0,
                                        h.data(), 16);
  // A pattern blocklet has no cluster. Its pattern number travels in the 8-byte position field
  // instead, and the flag tells the reader which of the two it is looking at.
  zn_parsed_blocklet_initialise_checked(&pattern, nullptr, 8192, 0, 8192, 8192, ZN_BLOCKLET_PATTERN,
                                        0, 0x41414141, h.data(), 16);
  for (const zn_parsed_blocklet* b : {&compressed, &meta, &pattern}) {
    ASSERT_EQ(zn_znp4_write_full_entry(wire_.sender(), kMenu, b), 0u);
  }
  wire_.send_raw(kMenu, "");
  Bytes want;
  // The compressed length comes last, after the position, and its 4 bytes raise E from 35 to 39.
  // The fields before it stay at the same offsets as in an entry that is not compressed.
  want.u16_(39).u8_(4).u16_(16).raw(h.data(), 16).u32_(4096).u32_(5000).u64_(9).u32_(1234);
  want.u16_(35).u8_(2).u16_(16).raw(h.data(), 16).u32_(300).u32_(120).u64_(3);
  want.u16_(35).u8_(0x20).u16_(16).raw(h.data(), 16).u32_(8192).u32_(8192).u64_(0x41414141);
  EXPECT_EQ(wire_.drain(kMenu), want.str());
  wire_.next();

  // Read back, with a fourth entry whose E is 5 bytes longer than its
  // fields.
  Bytes longer;
  // The fields end after 35 bytes and E says 40, so 5 filler bytes are left for the reader to
  // skip. This lets an entry grow at its end without upsetting a reader that knows only the fields
  // so far.
  longer.u16_(40).u8_(0).u16_(16).raw(h.data(), 16).u32_(77).u32_(77).u64_(5).fill(5, 0xEE);
  wire_.send_raw(kMenu, want.str() + longer.str());
  // The entries have no message around them, so the payload is opened by hand. With the version 3
  // command the declared length is the plain byte count: 41 + 37 + 37 + 42 = 157.
  zn_znp4_payload p;
  zn_znp4_payload_begin(&p, wire_.receiver(), kMenu, ZN_ZNP4_MENU_REQUEST_V3,
                        static_cast<u32>(want.size() + longer.size()));
  zn_parsed_blocklet got[4];
  for (auto& b : got) ASSERT_EQ(text_of(zn_znp4_payload_full_entry(&p, &b)), "");
  // Nothing may be left once the four entries are read, which also proves that the 5 filler bytes
  // were charged to the payload.
  EXPECT_EQ(p.rest, 0);
  EXPECT_EQ(got[0].compressed_length, 1234u);
  EXPECT_EQ(got[0].unfiltered_length, 5000u);
  // This value was not sent as such: for a compressed blocklet the reader fills the input length
  // from the length.
  EXPECT_EQ(got[0].input_length, 4096u);
  // For meta-data the second length on the wire lands in the input length, and the unfiltered
  // length stays 0. The same 4 bytes feed a different field than in the other kinds.
  EXPECT_EQ(got[1].input_length, 120u);
  EXPECT_EQ(got[1].unfiltered_length, 0u);
  EXPECT_EQ(got[2].pattern, 0x41414141u);
  EXPECT_EQ(got[2].cluster, 0u);
  EXPECT_EQ(got[3].length, 77u);
  EXPECT_EQ(got[3].cluster, 5u);
  // An entry only describes a blocklet. Its data, if there is any, comes later in a message, so
  // the pointer must be null and not a leftover.
  EXPECT_EQ(got[3].data, nullptr);
  wire_.next();
}

// Error blocks count L although they take L + 4 bytes: a tag reply with
// the error "abc" declares tag 1 + L 11 + 2 = 14 while 18 bytes follow the
// header; without error text the block is {4, code}.
TEST_F(Znp4Msg, ErrorBlocksCountL) {
  // Both replies go out on one channel, one after the other. The writers take the channel as an
  // argument, so any number does here as long as the same one is drained.
  zn_znp4_tag_reply r;
  zn_znp4_tag_reply_initialise(&r);
  r.result = ZN_ZNP4_TAG_FAILED;
  r.error = es_create(ZN_ERROR_ZNP4_PROTOCOL, "abc");
  ASSERT_EQ(zn_znp4_tag_reply_write(&r, wire_.sender(), 3), 0u);
  zn_znp4_stitch_reply s;
  zn_znp4_stitch_reply_initialise(&s);
  s.length = 0x10000;
  s.flag = 1;
  ASSERT_EQ(zn_znp4_stitch_reply_write(&s, wire_.sender(), 3), 0u);
  wire_.send_raw(3, "");
  Bytes want;
  // L is 11: code 4, text length 4 and text 3. With the 4 bytes of L, the tag byte and the 2 bytes
  // of the result, 18 bytes follow the header although 14 are declared.
  want.u32_(2).u32_(14).u8_(0).u16_(4).u32_(11).u32_(10031).u32_(3).raw("abc");
  // The same sum without an error: 8 for the length, 2 for the flag and L = 4 for a block that
  // holds just the code 0. Again 14 are declared and 18 travel.
  want.u32_(502).u32_(14).u64_(0x10000).u16_(1).u32_(4).u32_(0);
  EXPECT_EQ(wire_.drain(3), want.str());
  zn_znp4_tag_reply_finalise(&r);
  zn_znp4_stitch_reply_finalise(&s);
  wire_.next();
}

// A blocklet reply of 202 declares 2 less than its bytes (error block 4
// less, entry 2 more); 204 declares 4 less. One with an error carries no
// data and counts none.
TEST_F(Znp4Msg, BlockletReplyGoldenWithDataAndWithError) {
  const u8 data[5] = {1, 2, 3, 4, 5};
  zn_parsed_blocklet b = data_blocklet(0x30, 5, 12);
  // The reply sends through this pointer without owning it, so the array has to outlive both
  // writes of each round.
  b.data = data;
  const std::vector<u8> h = hash16(0x30);
  for (u32 version : {2u, 5u}) {
    SCOPED_TRACE(version);
    zn_znp4_blocklet_reply r;
    zn_znp4_blocklet_reply_initialise(&r, 0x02, 0, &b);
    ASSERT_EQ(zn_znp4_blocklet_reply_write(&r, version, wire_.sender(), 5, nullptr, nullptr), 0u);
    // The same reply is written again with just the error added. The blocklet still points at its
    // data, so the missing 5 bytes in the second message are due to the error alone.
    r.error = es_create(5, "gone");
    ASSERT_EQ(zn_znp4_blocklet_reply_write(&r, version, wire_.sender(), 5, nullptr, nullptr), 0u);
    zn_znp4_blocklet_reply_finalise(&r);
    wire_.send_raw(5, "");
    const bool v2 = version == 2;
    Bytes want;
    // 2 + L 4 + entry (35 + 4 or + 2) + 5 of data.
    want.u32_(v2 ? 202 : 204).u32_(v2 ? 50 : 48).u16_(2).u32_(4).u32_(0);
    want.u16_(35).u8_(0).u16_(16).raw(h.data(), 16).u32_(5).u32_(5).u64_(12).raw(data, 5);
    // 2 + L 12 + entry, no data.
    want.u32_(v2 ? 202 : 204).u32_(v2 ? 53 : 51).u16_(2).u32_(12).u32_(5).u32_(4).raw("gone");
    want.u16_(35).u8_(0).u16_(16).raw(h.data(), 16).u32_(5).u32_(5).u64_(12);
    EXPECT_EQ(wire_.drain(5), want.str());
    wire_.next();
  }
}

// ------------------------------------------------------------------ round trips, versions 2 to 5

// One message written by the sender and read by the receiver; the read
// must leave the sentinel next.
struct Trip {
  const char* name;
  // The sentinel is queued on this channel too, so it has to be the one the message is written to.
  u16 ch;
  // Returns the status for the loop to check. As gtest's ASSERT macros need a function returning
  // void, the lambdas stored here use EXPECT only.
  std::function<u64(transact_t*, u32)> write;
  // Returns void so that ASSERT macros work inside. A failed ASSERT leaves only the lambda, and
  // the loop then still looks for the sentinel.
  std::function<void(transact_t*, u16, u32)> read_and_check;
};

// A table of write and read pairs is run through once per version. The lambdas capture the
// blocklets and the tag by reference, so those locals must stay unchanged and alive until the loop
// at the end is done.
TEST_F(Znp4Msg, EveryMessageRoundTripsAtEveryVersion) {
  const std::vector<u8> h = hash16(0x50);
  u8 payload[64];
  // The values run from 0 to 189 without repeating, so data copied from a wrong offset would not
  // compare equal.
  for (u8 i = 0; i < 64; i++) payload[i] = static_cast<u8>(i * 3);
  zn_parsed_blocklet plain = data_blocklet(0x50, 64, 77);
  plain.data = payload;
  zn_parsed_blocklet packed;
  // Only 40 bytes stand for the 4096 of this blocklet, which is why the 64-byte payload is large
  // enough to back it.
  zn_parsed_blocklet_initialise_checked(&packed, payload, 4096, 40, 4096, 4096,
                                        ZN_BLOCKLET_COMPRESSED | ZN_BLOCKLET_SKIPPED_FILTER, 8, 0,
                                        h.data(), 16);
  const u8 tag_bytes[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

  const std::vector<Trip> trips = {
      {"menu request", kMenu,
       [&](transact_t* t, u32 v) {
         zn_znp4_menu_request r;
         zn_znp4_menu_request_initialise(&r);
         r.flags = ZN_ZNP4_MENU_TAG | ZN_ZNP4_MENU_STORE | ZN_ZNP4_MENU_COMPRESSED_ENABLED;
         r.first_index = 1024;
         r.blob_length = 1 << 20;
         zn_znp4_menu_request_set_tag(&r, tag_bytes, 20);
         zn_znp4_menu_request_append(&r, &plain);
         zn_znp4_menu_request_append(&r, &packed);
         u64 data = 0;
         const u64 es = zn_znp4_menu_request_write(&r, v, t, kMenu, nullptr, &data);
         // A plain blocklet counts with its length and a compressed one with its compressed
         // length, so this is 64 + 40 and not 64 + 4096.
         EXPECT_EQ(data, 64u + 40u);
         zn_znp4_menu_request_finalise(&r);
         return es;
       },
       [&](transact_t* t, u16 ch, u32 v) {
         u32 command = 0, length = 0;
         ASSERT_EQ(zn_znp4_read_header(t, ch, &command, &length), 0u);
         EXPECT_EQ(command, v < 3 ? 101u : 104u);
         zn_znp4_menu_request r;
         zn_znp4_menu_request_initialise(&r);
         ASSERT_EQ(text_of(zn_znp4_menu_request_read(&r, command, length, t, ch, nullptr)), "");
         EXPECT_EQ(r.flags,
                   ZN_ZNP4_MENU_TAG | ZN_ZNP4_MENU_STORE | ZN_ZNP4_MENU_COMPRESSED_ENABLED);
         EXPECT_EQ(r.first_index, 1024u);
         EXPECT_EQ(r.blob_length, 1u << 20);
         ASSERT_NE(r.tag, nullptr);
         EXPECT_EQ(zn_blob_tag_get_width(r.tag), 20u);
         EXPECT_EQ(std::memcmp(zn_blob_tag_get_bytes(r.tag), tag_bytes, 20), 0);
         ASSERT_EQ(zn_znp4_menu_request_count(&r), 2u);
         // The compressed entry is the second one, so its fields are right only if the plain entry
         // and the 20-byte tag ahead of it were taken at their exact size.
         const zn_parsed_blocklet* b = zn_znp4_menu_request_get(&r, 1);
         EXPECT_EQ(b->flags, ZN_BLOCKLET_COMPRESSED | ZN_BLOCKLET_SKIPPED_FILTER);
         EXPECT_EQ(b->compressed_length, 40u);
         EXPECT_TRUE(zn_blocklet_hash_is_equal(&b->hash, &packed.hash));
         zn_znp4_menu_request_finalise(&r);
       }},
      {"menu reply", kMenu,
       [&](transact_t* t, u32) {
         zn_znp4_menu_reply r;
         zn_znp4_menu_reply_initialise(&r);
         r.end = 1;
         r.first_index = 2048;
         // The count is a field of its own beside the array, so it has to be set to the number of
         // entries appended below.
         r.count = 3;
         const zn_znp4_match_entry e[3] = {
             {ZN_ZNP4_MATCH_PRESENT, 11}, {ZN_ZNP4_MATCH_MISSING, 0}, {ZN_ZNP4_MATCH_FLAGGED, 13}};
         array_append_elements(r.entries, e, 3);
         // A reply that ends the BLOB needs a tag when it carries no error; the writer asserts
         // "Missing BLOB tag." otherwise.
         r.tag = zn_blob_tag_create(tag_bytes, 20);
         zn_operation_statistics_set(&r.statistics, 100, 50, 25);
         const u64 es = zn_znp4_menu_reply_write(&r, t, kMenu, nullptr);
         zn_znp4_menu_reply_finalise(&r);
         return es;
       },
       [&](transact_t* t, u16 ch, u32) {
         zn_znp4_menu_reply r;
         zn_znp4_menu_reply_initialise(&r);
         ASSERT_EQ(text_of(zn_znp4_menu_reply_read(&r, t, ch, nullptr)), "");
         EXPECT_EQ(r.end, 1);
         EXPECT_EQ(r.first_index, 2048u);
         ASSERT_EQ(r.count, 3u);
         const auto* e = static_cast<const zn_znp4_match_entry*>(array_get_data(r.entries));
         EXPECT_EQ(e[0].state, ZN_ZNP4_MATCH_PRESENT);
         EXPECT_EQ(e[0].cluster, 11u);
         // A client sees only present or missing; the flagged entry's
         // cluster still travels.
         EXPECT_EQ(e[1].state, ZN_ZNP4_MATCH_MISSING);
         EXPECT_EQ(e[2].state, ZN_ZNP4_MATCH_MISSING);
         EXPECT_EQ(e[2].cluster, 13u);
         ASSERT_NE(r.tag, nullptr);
         EXPECT_EQ(r.error, 0u);
         EXPECT_TRUE(r.statistics.valid);
         EXPECT_EQ(r.statistics.unique_after, 25u);
         zn_znp4_menu_reply_finalise(&r);
       }},
      {"menu reply with error", kMenu,
       [&](transact_t* t, u32) {
         zn_znp4_menu_reply r;
         zn_znp4_menu_reply_initialise(&r);
         r.end = 1;
         // With an error the tag may be missing although end is set. The second message shows that
         // the whole chain travels and not just its first text.
         r.error = es_create(ZN_ERROR_ZNP4_PROTOCOL, "first");
         es_add(r.error, "second");
         const u64 es = zn_znp4_menu_reply_write(&r, t, kMenu, nullptr);
         zn_znp4_menu_reply_finalise(&r);
         return es;
       },
       [&](transact_t* t, u16 ch, u32) {
         zn_znp4_menu_reply r;
         zn_znp4_menu_reply_initialise(&r);
         // Two results are kept apart: the returned status says whether the message could be read,
         // and r.error holds what the other side reported.
         ASSERT_EQ(zn_znp4_menu_reply_read(&r, t, ch, nullptr), 0u);
         EXPECT_EQ(r.tag, nullptr);
         EXPECT_EQ(text_of(r.error), "10031: first | second");
         // The error was handed to text_of above, so the field is cleared before finalise could
         // deal with it again.
         r.error = 0;
         zn_znp4_menu_reply_finalise(&r);
       }},
      {"blocklet request", ZN_ZNP4_CHANNEL_BLOCKLET,
       [&](transact_t* t, u32 v) {
         array_t* list = array_create(sizeof(zn_parsed_blocklet));
         const zn_parsed_blocklet three[3] = {plain, packed, data_blocklet(0x70, 9, 0x12345678)};
         array_append_elements(list, three, 3);
         array_t* states = array_create(sizeof(zn_znp4_match_entry));
         // The states run parallel to the list and pick what is asked for. The middle blocklet is
         // present and is left out; the missing and the unchecked one are requested, hence the
         // count of 2.
         const zn_znp4_match_entry e[3] = {
             {ZN_ZNP4_MATCH_MISSING, 0}, {ZN_ZNP4_MATCH_PRESENT, 8}, {ZN_ZNP4_MATCH_UNCHECKED, 0}};
         array_append_elements(states, e, 3);
         zn_znp4_blocklet_request r;
         zn_znp4_blocklet_request_initialise(
             &r, ZN_ZNP4_BLOCKLET_REQUEST_BIT0 | ZN_ZNP4_BLOCKLET_COMPRESSED_ACCEPTED,
             zn_blob_tag_create(tag_bytes, 20), list);
         u64 count = 0;
         const u64 es = zn_znp4_blocklet_request_write(&r, v, t, ZN_ZNP4_CHANNEL_BLOCKLET, 0,
                                                       states, nullptr, &count);
         EXPECT_EQ(count, 2u);
         // The list and the tag were given to the request and go with it, so the test destroys
         // only the states by itself.
         zn_znp4_blocklet_request_release(&r);
         array_destroy(states);
         return es;
       },
       [&](transact_t* t, u16 ch, u32 v) {
         zn_znp4_blocklet_request r;
         zn_znp4_blocklet_request_initialise(&r, 0, nullptr, nullptr);
         ASSERT_EQ(text_of(zn_znp4_blocklet_request_read(&r, t, ch, nullptr)), "");
         (void)v;
         EXPECT_EQ(zn_znp4_blocklet_request_flags(&r),
                   ZN_ZNP4_BLOCKLET_REQUEST_BIT0 | ZN_ZNP4_BLOCKLET_COMPRESSED_ACCEPTED);
         ASSERT_NE(r.tag, nullptr);
         // Index 1 on this side is index 2 of the sender's list, because the blocklet that was
         // present left no gap behind.
         ASSERT_EQ(array_get_length(r.blocklets), 2u);
         const auto* b = static_cast<const zn_parsed_blocklet*>(array_get_data(r.blocklets));
         EXPECT_TRUE(zn_blocklet_hash_is_equal(&b[0].hash, &plain.hash));
         EXPECT_EQ(b[0].length, 64u);
         EXPECT_EQ(b[0].input_length, 64u);
         EXPECT_EQ(b[0].cluster, 77u);
         EXPECT_EQ(b[1].cluster, 0x12345678u);
         EXPECT_EQ(b[1].flags, 0u);
         zn_znp4_blocklet_request_release(&r);
       }},
      {"blocklet reply", ZN_ZNP4_CHANNEL_BLOCKLET,
       [&](transact_t* t, u32 v) {
         // The reply holds a pointer through which a blocklet can be changed, as the reading side
         // does. A copy keeps the shared one as it is for the later versions.
         zn_parsed_blocklet copy = packed;
         zn_znp4_blocklet_reply r;
         // The argument 1 comes out as flag value 2, which is what the reader expects to find
         // below.
         zn_znp4_blocklet_reply_initialise(&r, zn_znp4_blocklet_reply_flags(1), 0, &copy);
         const u64 es =
             zn_znp4_blocklet_reply_write(&r, v, t, ZN_ZNP4_CHANNEL_BLOCKLET, nullptr, nullptr);
         zn_znp4_blocklet_reply_finalise(&r);
         return es;
       },
       [&](transact_t* t, u16 ch, u32 v) {
         u32 command = 0, length = 0;
         ASSERT_EQ(zn_znp4_blocklet_reply_read_header(t, ch, &command, &length), 0u);
         EXPECT_EQ(command, v < 3 ? 202u : 204u);
         // The buffer has to hold the data as sent. Its 64 bytes are enough for the 40 compressed
         // ones, although the blocklet stands for 4096.
         u8 buffer[64];
         zn_parsed_blocklet got;
         zn_znp4_blocklet_reply r;
         zn_znp4_blocklet_reply_initialise(&r, 0, 0, &got);
         ASSERT_EQ(text_of(zn_znp4_blocklet_reply_read(&r, buffer, sizeof buffer, t, ch, nullptr,
                                                       nullptr, command, length)),
                   "");
         EXPECT_EQ(r.flags, 0x02);
         // The blocklet ends up pointing into the caller's buffer, so it is usable only as long as
         // that buffer lives.
         EXPECT_EQ(got.data, buffer);
         EXPECT_EQ(got.compressed_length, 40u);
         EXPECT_EQ(std::memcmp(buffer, payload, 40), 0);
         zn_znp4_blocklet_reply_finalise(&r);
       }},
      {"tag request", ZN_ZNP4_CHANNEL_TAG,
       [&](transact_t* t, u32) {
         zn_znp4_tag_request r;
         zn_znp4_tag_request_initialise(&r);
         r.flags = ZN_ZNP4_TAG_SOURCE_CORRUPT;
         r.tag = zn_blob_tag_create(tag_bytes, 20);
         // The number is larger than a 32-bit field can hold, so this also checks the width of the
         // length on the wire.
         r.blob_length = 123456789012;
         r.reference_count = 3;
         const u64 es = zn_znp4_tag_request_write(&r, t, ZN_ZNP4_CHANNEL_TAG);
         zn_znp4_tag_request_finalise(&r);
         return es;
       },
       [&](transact_t* t, u16 ch, u32) {
         zn_znp4_tag_request r;
         zn_znp4_tag_request_initialise(&r);
         ASSERT_EQ(text_of(zn_znp4_tag_request_read(&r, t, ch)), "");
         EXPECT_EQ(r.flags, ZN_ZNP4_TAG_SOURCE_CORRUPT);
         ASSERT_NE(r.tag, nullptr);
         EXPECT_EQ(r.blob_length, 123456789012u);
         EXPECT_EQ(r.reference_count, 3u);
         zn_znp4_tag_request_finalise(&r);
       }},
      {"tag reply", ZN_ZNP4_CHANNEL_TAG,
       [&](transact_t* t, u32) {
         zn_znp4_tag_reply r;
         zn_znp4_tag_reply_initialise(&r);
         r.tag = zn_blob_tag_create(tag_bytes, 20);
         r.result = ZN_ZNP4_TAG_MATCHED_UPDATED;
         const u64 es = zn_znp4_tag_reply_write(&r, t, ZN_ZNP4_CHANNEL_TAG);
         zn_znp4_tag_reply_finalise(&r);
         return es;
       },
       [&](transact_t* t, u16 ch, u32) {
         zn_znp4_tag_reply r;
         zn_znp4_tag_reply_initialise(&r);
         ASSERT_EQ(text_of(zn_znp4_tag_reply_read(&r, t, ch)), "");
         EXPECT_EQ(r.result, ZN_ZNP4_TAG_MATCHED_UPDATED);
         EXPECT_EQ(r.error, 0u);
         ASSERT_NE(r.tag, nullptr);
         zn_znp4_tag_reply_finalise(&r);
       }},
      {"stitch request", kMenu,
       [&](transact_t* t, u32) {
         zn_znp4_stitch_request r;
         zn_znp4_stitch_request_initialise(&r, 1, tag_bytes, 20, 4096, 1 << 20);
         return zn_znp4_stitch_request_write(&r, t, kMenu);
       },
       [&](transact_t* t, u16 ch, u32) {
         u32 command = 0, length = 0;
         ASSERT_EQ(zn_znp4_read_header(t, ch, &command, &length), 0u);
         EXPECT_EQ(command, 501u);
         // The tag takes 21 bytes, 1 for its width and 20 for its value, and the fixed fields take
         // the other 18, so 39 are declared. There is no error block here, so the length needs no
         // correction.
         EXPECT_EQ(length, 21u + 18u);
         zn_znp4_stitch_request r;
         zn_znp4_stitch_request_initialise(&r, 0, nullptr, 0, 0, 0);
         ASSERT_EQ(text_of(zn_znp4_stitch_request_read(&r, length, t, ch)), "");
         EXPECT_EQ(r.flag, 1u);
         EXPECT_EQ(zn_blob_tag_get_width(&r.tag), 20u);
         EXPECT_EQ(r.offset, 4096u);
         EXPECT_EQ(r.length, 1u << 20);
       }},
      {"stitch reply", kMenu,
       [&](transact_t* t, u32) {
         zn_znp4_stitch_reply r;
         zn_znp4_stitch_reply_initialise(&r);
         // The length is sent along with the error, so the reader must find both and not stop at
         // the first.
         r.length = 99;
         r.error = es_create(7, "Zarnel feature is not supported.");
         const u64 es = zn_znp4_stitch_reply_write(&r, t, kMenu);
         zn_znp4_stitch_reply_finalise(&r);
         return es;
       },
       [&](transact_t* t, u16 ch, u32) {
         zn_znp4_stitch_reply r;
         zn_znp4_stitch_reply_initialise(&r);
         ASSERT_EQ(text_of(zn_znp4_stitch_reply_read(&r, t, ch)), "");
         EXPECT_EQ(r.length, 99u);
         EXPECT_EQ(text_of(r.error), "7: Zarnel feature is not supported.");
         r.error = 0;
         zn_znp4_stitch_reply_finalise(&r);
       }},
      {"cancel request", kMenu,
       [&](transact_t* t, u32) {
         const u64 reason = es_create(10021, "Network connection lost.");
         // A cancel request is put together from its two parts, a header and one error block. The
         // declared length comes from the same reason that is written next, so the two must not
         // differ.
         const u64 es = zn_znp4_write_header(t, kMenu, ZN_ZNP4_CANCEL_REQUEST,
                                             zn_znp4_error_block_size(reason));
         // The block is skipped when the header failed, so the first error is the one returned.
         // The writer leaves the reason with its caller, which frees it once on either path.
         const u64 es2 = es ? 0 : zn_znp4_write_error_block(t, kMenu, reason);
         es_free(reason);
         return es ? es : es2;
       },
       [&](transact_t* t, u16 ch, u32) {
         u32 command = 0, length = 0;
         ASSERT_EQ(zn_znp4_read_header(t, ch, &command, &length), 0u);
         EXPECT_EQ(command, 301u);
         u64 reason = 0;
         ASSERT_EQ(text_of(zn_znp4_cancel_request_read(t, ch, length, &reason)), "");
         EXPECT_EQ(text_of(reason), "10021: Network connection lost.");
       }},
      {"cancel reply", kMenu,
       [&](transact_t* t, u32) { return zn_znp4_write_cancel_reply(t, kMenu); },
       [&](transact_t* t, u16 ch, u32) {
         // Starting at 1 makes sure that the 0 checked below was read from the wire.
         u32 command = 0, length = 1;
         ASSERT_EQ(zn_znp4_read_header(t, ch, &command, &length), 0u);
         EXPECT_EQ(command, 302u);
         EXPECT_EQ(length, 0u);
       }},
      {"server configuration", ZN_ZNP4_CHANNEL_CONTROL,
       [&](transact_t* t, u32) {
         return zn_znp4_write_server_configuration(t, ZN_ZNP4_CHANNEL_CONTROL, 6, 4, 3);
       },
       [&](transact_t* t, u16 ch, u32) {
         // The header version starts at the default of 2, so the 3 checked below can only come
         // from the message.
         u32 pending = 0, menus = 0, header = 2;
         ASSERT_EQ(text_of(zn_znp4_read_server_configuration(t, ch, &pending, &menus, &header)),
                   "");
         EXPECT_EQ(pending, 6u);
         EXPECT_EQ(menus, 4u);
         EXPECT_EQ(header, 3u);
       }},
      {"client version", ZN_ZNP4_CHANNEL_CONTROL,
       [&](transact_t* t, u32 v) {
         return zn_znp4_write_version(t, ZN_ZNP4_CHANNEL_CONTROL, ZN_ZNP4_OPTION_SKIP_COMPRESSION,
                                      static_cast<u16>(v));
       },
       [&](transact_t* t, u16 ch, u32 v) {
         u32 options = 0;
         u16 version = 0;
         ASSERT_EQ(text_of(zn_znp4_read_version(t, ch, &options, &version)), "");
         EXPECT_EQ(options, ZN_ZNP4_OPTION_SKIP_COMPRESSION);
         EXPECT_EQ(version, v);
       }},
      {"pull request", ZN_ZNP4_CHANNEL_CONTROL,
       [&](transact_t* t, u32 v) {
         // Filled by position: options, version, pending, menu count, compression set and tag. A
         // change in the order of these members would have to be followed here.
         zn_znp4_pull_request r{
             ZN_ZNP4_PULL_SKIP_COMPRESSION,    static_cast<u16>(v), 6, 1024, 0x40,
             zn_blob_tag_create(tag_bytes, 20)};
         const u64 es = zn_znp4_write_pull_request(t, ZN_ZNP4_CHANNEL_CONTROL, &r);
         zn_blob_tag_destroy(r.tag);
         return es;
       },
       [&](transact_t* t, u16 ch, u32 v) {
         zn_znp4_pull_request r;
         ASSERT_EQ(text_of(zn_znp4_read_pull_request(t, ch, &r)), "");
         EXPECT_EQ(r.options, ZN_ZNP4_PULL_SKIP_COMPRESSION);
         EXPECT_EQ(r.version, v);
         EXPECT_EQ(r.pending, 6u);
         EXPECT_EQ(r.menu_count, 1024u);
         EXPECT_EQ(r.compression_set, 0x40u);
         ASSERT_NE(r.tag, nullptr);
         // Reading creates the tag and passes it to the caller. The request has no finalise of its
         // own in this test, so each side destroys its tag by hand.
         zn_blob_tag_destroy(r.tag);
       }},
      {"pull reply", ZN_ZNP4_CHANNEL_CONTROL,
       [&](transact_t* t, u32 v) {
         return zn_znp4_write_pull_reply(t, ZN_ZNP4_CHANNEL_CONTROL, ZN_ZNP4_PULL_SKIPPED_FILTER,
                                         static_cast<u16>(v));
       },
       [&](transact_t* t, u16 ch, u32 v) {
         u32 flags = 0;
         u16 version = 0;
         ASSERT_EQ(text_of(zn_znp4_read_pull_reply(t, ch, &flags, &version)), "");
         EXPECT_EQ(flags, ZN_ZNP4_PULL_SKIPPED_FILTER);
         EXPECT_EQ(version, v);
       }},
      {"error", ZN_ZNP4_CHANNEL_CONTROL,
       [&](transact_t* t, u32) {
         // This takes the place of a pull reply: the other side answers with an error, and the
         // reader of pull replies has to cope with it.
         const u64 e = es_create(5, "BLOB 00 is not in the zarnel.");
         const u64 es = zn_znp4_write_error(t, ZN_ZNP4_CHANNEL_CONTROL, e);
         es_free(e);
         return es;
       },
       [&](transact_t* t, u16 ch, u32) {
         // Both start at 1, so the version of 0 checked below shows that the reader clears it when
         // it returns the error it was sent.
         u32 flags = 1;
         u16 version = 1;
         EXPECT_EQ(text_of(zn_znp4_read_pull_reply(t, ch, &flags, &version)),
                   "5: BLOB 00 is not in the zarnel.");
         EXPECT_EQ(version, 0);
       }},
  };
  // Both limits are included, so the oldest and the newest version are tried as well as those
  // between.
  for (u32 version = ZN_ZNP4_VERSION_MIN; version <= ZN_ZNP4_VERSION_MAX; version++) {
    for (const Trip& trip : trips) {
      SCOPED_TRACE(std::string(trip.name) + " at version " + std::to_string(version));
      // A failed write ends the whole test, since the reader would otherwise face a message that
      // is incomplete or not there.
      ASSERT_EQ(text_of(trip.write(wire_.sender(), version)), "");
      // The sentinel must go in after the message and before the read, as it can only stand next
      // in the queue if it was sent directly behind it.
      wire_.seal(trip.ch);
      trip.read_and_check(wire_.receiver(), trip.ch, version);
      EXPECT_TRUE(wire_.sentinel_next(trip.ch));
      wire_.next();
    }
  }
}

// ------------------------------------------------------------------ client version and server
// configuration

TEST_F(Znp4Msg, ClientVersionByPayloadLength) {
  // The payload length decides what is read: 4 bytes hold just the options, 6 also hold the
  // version, and anything beyond is dropped so that a longer message from a newer client still
  // works.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    u16 version;
  };
  const Case cases[] = {
      {"4 bytes: version 2", Bytes().u32_(402).u32_(4).u32_(1).str(), "", 2},
      {"6 bytes with 9", Bytes().u32_(402).u32_(6).u32_(0).u16_(9).str(), "", 9},
      {"8 bytes: the rest discarded", Bytes().u32_(402).u32_(8).u32_(0).u16_(4).u16_(0xFFFF).str(),
       "", 4},
      {"3 bytes", Bytes().u32_(402).u32_(3).fill(3, 0).str(),
       "10031: The package size 3 is too small. Should at least be 4.", 0},
      {"another command", Bytes().u32_(401).u32_(6).fill(6, 0).str(),
       "10031: Unexpected command received. | Command 401.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel is sent only with the cases that must succeed. After an error the test makes no
    // claim about where the reader stopped.
    wire_.send_raw(
        6,
        c.bytes + (c.error.empty() ? Bytes().u32_(zn_znp4_testing::kSentinel).u32_(0).str() : ""));
    u32 options = 0;
    u16 version = 0;
    EXPECT_EQ(text_of(zn_znp4_read_version(wire_.receiver(), 6, &options, &version)), c.error);
    // The reader reports the version as sent, even 9, and reports 0 on failure. Lowering it to one
    // the server speaks is a separate step, checked after the loop.
    EXPECT_EQ(version, c.version);
    if (c.error.empty()) {
      EXPECT_TRUE(wire_.sentinel_next(6));
    }
    wire_.next();
  }
  // The server of this kind speaks at most 5.
  EXPECT_EQ(zn_znp4_version_in_use(9), 5u);
  EXPECT_EQ(zn_znp4_version_in_use(3), 3u);
}

// A 402 the server cannot read is answered with "Cancelled" instead of a
// greeting, which the client takes as a cancel by the target.
TEST_F(Znp4Msg, UnreadableClientVersionGetsCancelled) {
  wire_.send_raw(6, Bytes().u32_(402).u32_(3).fill(3, 0).str());
  u32 options = 0;
  u16 version = 0;
  const u64 es = zn_znp4_read_version(wire_.receiver(), 6, &options, &version);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_ZNP4_PROTOCOL);
  es_free(es);
  zn_znp4_write_cancelled(wire_.receiver(), nullptr);
  // Starts at 7, so the 0 at the end shows that the greeting reader cleared it and did not just
  // leave it alone.
  u16 greeted = 7;
  u64 read = 0;
  hx_ex_try([&] { read = zn_znp4_read_greeting(wire_.sender(), &greeted); });
  EXPECT_EQ(text_of(read), "10017: ZNP4 cancelled by target server");
  EXPECT_EQ(greeted, 0);
  wire_.next();
}

TEST_F(Znp4Msg, ServerConfigurationByPayloadLength) {
  // The third field was added to a message of 8 bytes, so the reader takes it only when all 4 of
  // its bytes are there. With 10 bytes the 2 extra ones are dropped and the default stays.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    u32 header;
  };
  const Case cases[] = {
      {"8 bytes: header version stays 2", Bytes().u32_(401).u32_(8).u32_(6).u32_(4).str(), "", 2},
      {"12 bytes", Bytes().u32_(401).u32_(12).u32_(6).u32_(4).u32_(3).str(), "", 3},
      {"10 bytes: default kept, rest discarded",
       Bytes().u32_(401).u32_(10).u32_(6).u32_(4).u16_(3).str(), "", 2},
      {"16 bytes: the rest discarded",
       Bytes().u32_(401).u32_(16).u32_(6).u32_(4).u32_(3).u32_(0xFFFFFFFF).str(), "", 3},
      {"7 bytes", Bytes().u32_(401).u32_(7).fill(7, 0).str(),
       "10031: The package size 7 is too small. Should at least be 8.", 2},
      {"another command", Bytes().u32_(402).u32_(6).fill(6, 0).str(),
       "10031: Unexpected command received. | Command 402.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire_.send_raw(6, c.bytes + Bytes().u32_(zn_znp4_testing::kSentinel).u32_(0).str());
    // The header version goes in as well as out: the reader leaves it alone when the message has
    // no such field, so the caller must set the default first.
    u32 pending = 0, menus = 0, header = ZN_ZNP4_DEFAULT_HEADER_VERSION;
    EXPECT_EQ(
        text_of(zn_znp4_read_server_configuration(wire_.receiver(), 6, &pending, &menus, &header)),
        c.error);
    EXPECT_EQ(header, c.header);
    if (c.error.empty()) {
      EXPECT_EQ(menus, 4u);
      EXPECT_TRUE(wire_.sentinel_next(6));
    }
    wire_.next();
  }
}

// What a client may take from a server's configuration.
TEST_F(Znp4Msg, ServerConfigurationChecks) {
  // The menu count must lie between 1 and 32768. A header version above 3 is accepted but falls
  // back to 2, so 4 becomes 2 and not 3, while 0 and 1 are refused and left as they were.
  struct Case {
    u32 menus, header;
    bool ok;
    u32 header_after;
  } cases[] = {
      {1, 2, true, 2},  {32768, 3, true, 3},  {1024, 4, true, 2},  {1024, 9, true, 2},
      {0, 2, false, 2}, {32769, 2, false, 2}, {1024, 0, false, 0}, {1024, 1, false, 1},
  };
  for (const auto& c : cases) {
    // Works on a copy because the check may replace the value it is given.
    u32 header = c.header;
    const u64 es = zn_znp4_check_server_configuration(c.menus, &header);
    EXPECT_EQ(es == 0, c.ok) << c.menus << " " << c.header;
    if (es) {
      EXPECT_EQ(es_code(es), ZN_ERROR_ZNP4_PROTOCOL);
      es_free(es);
    }
    EXPECT_EQ(header, c.header_after);
  }
}

// ------------------------------------------------------------------ greeting

TEST_F(Znp4Msg, Greetings) {
  struct Case {
    std::string text;
    std::string error;
    u16 version;
  };
  // The prefix is matched without regard to case, and the digits after it must form a number that
  // fits 16 bits, so 65535 passes and 65536 does not. The limit of 128 bytes is tried on both
  // sides: 128 are read and refused for their content, while 12 + 117 = 129 are refused for their
  // length.
  const Case cases[] = {
      {"ZNP4Server_V5", "", 5},
      {"znp4server_v3", "", 3},
      {"ZNP4Server_V65535", "", 65535},
      {"ZNP4Server_V65536", "4294967295: Invalid ZNP4 version number \"65536\".", 0},
      {"ZNP4Server_V", "4294967295: Invalid ZNP4 version number \"\".", 0},
      {"ZNP4Server_V4x", "4294967295: Invalid ZNP4 version number \"4x\".", 0},
      {"CANCELLED", "10017: ZNP4 cancelled by target server", 0},
      {"Hello", "10031: Incompatible ZNP4 version \"Hello\".", 0},
      {"", "10031: Incompatible ZNP4 version \"\".", 0},
      {std::string(128, 'x'), "10031: Incompatible ZNP4 version \"" + std::string(128, 'x') + "\".",
       0},
      {"ZNP4Server_V" + std::string(117, '0'), "10031: ZNP4 greeting longer than 128 bytes.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    wire_.send_raw(0, c.text);
    u16 version = 0;
    EXPECT_EQ(text_of(zn_znp4_read_greeting(wire_.receiver(), &version)), c.error);
    EXPECT_EQ(version, c.version);
    wire_.next();
  }
  // The server's own greeting is read back.
  ASSERT_EQ(zn_znp4_write_greeting(wire_.sender(), 4), 0u);
  EXPECT_EQ(wire_.drain(0), "ZNP4Server_V4");
  wire_.next();
}

// ------------------------------------------------------------------ cancel

// The target's answer is queued before the source cancels, so the exchange
// runs on one thread: the source sends 301 with its reason and takes the
// 302; the target reads the reason.
TEST_F(Znp4Msg, CancelExchange) {
  ASSERT_EQ(zn_znp4_write_cancel_reply(wire_.receiver(), kMenu), 0u);
  ASSERT_EQ(tr_flush(wire_.receiver(), kMenu), 0u);
  const u64 reason = es_create(ZN_ERROR_ZNP4_PROTOCOL, "Incorrect bytes read ZNP4 message.");
  // The wait finds its answer already queued. With the order turned round it would block until the
  // time is up, as no other thread could send the 302.
  EXPECT_EQ(text_of(zn_znp4_cancel_wait(wire_.sender(), reason, 1000000, nullptr)), "");
  // The cancel only sends the reason and does not take it over, so it is still the caller's to
  // free.
  es_free(reason);
  u32 command = 0, length = 0;
  ASSERT_EQ(zn_znp4_read_header(wire_.receiver(), kMenu, &command, &length), 0u);
  EXPECT_EQ(command, 301u);
  u64 got = 0;
  ASSERT_EQ(zn_znp4_cancel_request_read(wire_.receiver(), kMenu, length, &got), 0u);
  EXPECT_EQ(text_of(got), "10031: Incorrect bytes read ZNP4 message.");
  wire_.next();

  // A plain cancel carries an empty block: {301, 4} {4, 0}. A blocklet
  // request the target sent before its answer stays queued on channel 5.
  const std::string request = Bytes().u32_(203).u32_(0).str();
  ASSERT_EQ(tr_write(wire_.receiver(), 5, request.data(), request.size()), 0u);
  ASSERT_EQ(tr_flush(wire_.receiver(), 5), 0u);
  ASSERT_EQ(zn_znp4_write_cancel_reply(wire_.receiver(), kMenu), 0u);
  ASSERT_EQ(tr_flush(wire_.receiver(), kMenu), 0u);
  EXPECT_EQ(text_of(zn_znp4_cancel(wire_.sender(), 0, nullptr)), "");
  // The cancel waits for its answer on the menu channel alone. Had it taken messages from other
  // channels, fewer than 8 bytes would be left here.
  EXPECT_EQ(tr_bytes_available(wire_.sender(), 5), 8u);
  ASSERT_EQ(tr_send_eoc(wire_.sender(), kMenu), 0u);
  // The length 4 in the header is L of the empty block, so 8 bytes follow a header that declares
  // 4, as with the error blocks of the replies.
  EXPECT_EQ(wire_.drain(kMenu), Bytes().u32_(301).u32_(4).u32_(4).u32_(0).str());
  wire_.next();
}

TEST_F(Znp4Msg, CancelAnswers) {
  // Each case queues one answer, ends the channel or does neither, and names the error the waiting
  // side must report. A 302 counts as the answer only with an empty payload.
  struct Case {
    const char* name;
    std::string answer;  // on channel 4 of the target
    bool end_channel;
    std::string error;
  };
  const Case cases[] = {
      {"a menu reply", Bytes().u32_(103).u32_(0).str(), false,
       "10031: Unexpected command received. | Command 103."},
      {"302 with a payload", Bytes().u32_(302).u32_(4).u32_(0).str(), false,
       "10031: Unexpected command received. | Command 302."},
      {"channel ended", "", true, "10031: Unexpected EOC"},
      {"nothing within the wait", "", false, "10031: Timeout waiting for cancel reply."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.answer.empty()) {
      ASSERT_EQ(tr_write(wire_.receiver(), kMenu, c.answer.data(), c.answer.size()), 0u);
      ASSERT_EQ(tr_flush(wire_.receiver(), kMenu), 0u);
    }
    if (c.end_channel) {
      ASSERT_EQ(tr_send_eoc(wire_.receiver(), kMenu), 0u);
    }
    // The ended channel and the answers are seen within a second; nothing
    // is ever awaited for the full wait.
    const i32 wait = c.answer.empty() && !c.end_channel ? 0 : 1000000;
    if (c.end_channel) {
      bool ready = false;
      // The end of the channel may take a moment to arrive. Waiting for it here makes sure the
      // cancel meets an ended channel, and each round fails the test if the wait itself reports an
      // error.
      while (!tr_eoc_received(wire_.sender(), kMenu)) {
        ASSERT_EQ(tr_wait_receive(wire_.sender(), 1000000, &ready), 0u);
      }
    }
    EXPECT_EQ(text_of(zn_znp4_cancel_wait(wire_.sender(), 0, wait, nullptr)), c.error);
    wire_.next();
  }
}

// ------------------------------------------------------------------ trace lines

TEST_F(Znp4Msg, TraceLines) {
  // One log takes the lines of both sides, so the write and the read of a message can be looked up
  // in the same text.
  zn_session_testing::CapturedLog log;
  zn_znp4_menu_request r;
  zn_znp4_menu_request_initialise(&r);
  r.flags = ZN_ZNP4_MENU_STORE;
  r.first_index = 5;
  const zn_parsed_blocklet b = data_blocklet(1, 10, 0);
  zn_znp4_menu_request_append(&r, &b);
  ASSERT_EQ(zn_znp4_menu_request_write(&r, 5, wire_.sender(), kMenu, log.get(), nullptr), 0u);
  array_t* states = array_create(sizeof(zn_znp4_match_entry));
  // The blocklet has to count as missing, or the request would leave it out and the trace lines
  // would not show a count of 1.
  const zn_znp4_match_entry missing = {ZN_ZNP4_MATCH_MISSING, 0};
  array_append(states, &missing);
  zn_znp4_blocklet_request q;
  // The request borrows the array that belongs to the menu request. So it is not released after
  // the write but simply initialised again for the read, and the array goes with r at the end.
  zn_znp4_blocklet_request_initialise(&q, 0, nullptr, r.blocklets);
  u64 count = 0;
  ASSERT_EQ(zn_znp4_blocklet_request_write(&q, 5, wire_.sender(), 5, 0, states, log.get(), &count),
            0u);
  array_destroy(states);
  wire_.send_raw(kMenu, "");
  wire_.send_raw(5, "");
  u32 command = 0, length = 0;
  ASSERT_EQ(zn_znp4_read_header(wire_.receiver(), kMenu, &command, &length), 0u);
  zn_znp4_menu_request in;
  zn_znp4_menu_request_initialise(&in);
  ASSERT_EQ(zn_znp4_menu_request_read(&in, command, length, wire_.receiver(), kMenu, log.get()),
            0u);
  zn_znp4_blocklet_request_initialise(&q, 0, nullptr, nullptr);
  ASSERT_EQ(zn_znp4_blocklet_request_read(&q, wire_.receiver(), 5, log.get()), 0u);
  // This time the list was made by the reader and belongs to q, so it is released here.
  zn_znp4_blocklet_request_release(&q);
  zn_znp4_menu_request_finalise(&in);
  zn_znp4_menu_request_finalise(&r);
  const std::string text = log.text();
  // The menu lines give the entry count and the first index, here 1 entry at index 5; the blocklet
  // lines give the count alone.
  for (const char* line : {"Menu request write [1 at 5]", "Menu request read [1 at 5]",
                           "Blocklet request write [1]", "Blocklet request read [1]"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  wire_.next();
}

// ------------------------------------------------------------------ small pieces

TEST_F(Znp4Msg, MenuResults) {
  // Result 1 stands for success and has no text. Valid results run from 1 to 9, and the values on
  // either side of that range, 0 and 10, raise an assertion.
  EXPECT_EQ(zn_znp4_menu_result_text(1), nullptr);
  EXPECT_STREQ(zn_znp4_menu_result_text(7), "Unexpected BLOB length.");
  EXPECT_STREQ(zn_znp4_menu_result_text(9), "Unable to finalise BLOB.");
  EXPECT_EQ(hx::assertion_message([] { zn_znp4_menu_result_text(0); }), "None");
  EXPECT_EQ(hx::assertion_message([] { zn_znp4_menu_result_text(10); }),
            "Parsing \"Unknown\" menu result");
  const u64 es = es_create(ZN_ERROR_ZNP4_PROTOCOL, "Replicating by hash failed.");
  // The text is added to the error in place. Adding success afterwards changes nothing, so the
  // final text has two parts and not three.
  zn_znp4_menu_result_add_error(es, ZN_ZNP4_MENU_RESULT_HASH);
  zn_znp4_menu_result_add_error(es, ZN_ZNP4_MENU_RESULT_SUCCESS);
  EXPECT_EQ(text_of(es), "10031: Replicating by hash failed. | Unable to store hash.");
}

TEST_F(Znp4Msg, ReplyFlagsSwapBitsZeroAndOne) {
  EXPECT_EQ(zn_znp4_blocklet_reply_flags(0), 0);
  EXPECT_EQ(zn_znp4_blocklet_reply_flags(1), 2);
  EXPECT_EQ(zn_znp4_blocklet_reply_flags(2), 1);
  // Bits above the lowest two are dropped: 7 is binary 111, its two low bits change places and bit
  // 2 is gone, which leaves 3.
  EXPECT_EQ(zn_znp4_blocklet_reply_flags(7), 3);
}

// Writing what no peer of ours may send is the program's fault.
TEST_F(Znp4Msg, WriterAssertions) {
  zn_znp4_menu_request r;
  zn_znp4_menu_request_initialise(&r);
  // Finishing a BLOB and asking by tag exclude each other, and the writer checks this before it
  // looks for entries.
  r.flags = ZN_ZNP4_MENU_FINISH | ZN_ZNP4_MENU_TAG;
  EXPECT_EQ(hx::assertion_message([&] {
              zn_znp4_menu_request_write(&r, 5, wire_.sender(), kMenu, nullptr, nullptr);
            }),
            "Conflicting menu flags.");
  // With neither of those flags a menu must list something, so an empty one that only asks to
  // store is refused.
  r.flags = ZN_ZNP4_MENU_STORE;
  EXPECT_EQ(hx::assertion_message([&] {
              zn_znp4_menu_request_write(&r, 5, wire_.sender(), kMenu, nullptr, nullptr);
            }),
            "Empty menu without finish or tag.");
  zn_znp4_menu_request_finalise(&r);
  zn_znp4_menu_reply reply;
  zn_znp4_menu_reply_initialise(&reply);
  // Neither a tag nor an error is set, which is the one combination an ending reply may not have:
  // the round trips send one with a tag and one with an error.
  reply.end = 1;
  EXPECT_EQ(hx::assertion_message(
                [&] { zn_znp4_menu_reply_write(&reply, wire_.sender(), kMenu, nullptr); }),
            "Missing BLOB tag.");
  zn_znp4_menu_reply_finalise(&reply);
  // Finalise overwrites the mark of the object, so that a later use of it can be told from the use
  // of a live one.
  EXPECT_EQ(reply.mag1, ZN_ZNP4_MENU_REPLY_DEAD1);
  zn_parsed_blocklet meta = data_blocklet(1, 10, 0);
  // Changing the flag after the blocklet was built leaves its unfiltered length at 10, while
  // meta-data must have 0 there because that length is not sent for it.
  meta.flags = ZN_BLOCKLET_META_DATA;
  EXPECT_EQ(hx::assertion_message([&] { zn_znp4_write_full_entry(wire_.sender(), kMenu, &meta); }),
            "Unfiltered length is incorrect.");
  EXPECT_EQ(hx::assertion_message([&] { zn_znp4_menu_reply_check(nullptr); }), "NULL menu reply.");
  EXPECT_EQ(hx::assertion_message([&] { zn_znp4_tag_reply_check(nullptr); }), "NULL object.");
}

// Blocklet statistics are counted on both sides.
TEST_F(Znp4Msg, BlockletReplyStatistics) {
  // Two separate sets of counters are used, so a writer or reader that touched the counters of the
  // other direction would not go unnoticed.
  zn_statistics* sent = zn_statistics_create();
  zn_statistics* received = zn_statistics_create();
  u8 data[100] = {};
  zn_parsed_blocklet b = data_blocklet(3, 100, 0);
  b.data = data;
  zn_znp4_blocklet_reply r;
  zn_znp4_blocklet_reply_initialise(&r, 0, 0, &b);
  ASSERT_EQ(zn_znp4_blocklet_reply_write(&r, 5, wire_.sender(), 5, sent, nullptr), 0u);
  zn_znp4_blocklet_reply_finalise(&r);
  wire_.seal(5);
  u32 command = 0, length = 0;
  ASSERT_EQ(zn_znp4_blocklet_reply_read_header(wire_.receiver(), 5, &command, &length), 0u);
  // The buffer is exactly as large as the data, so this also shows that a full buffer is accepted.
  u8 buffer[100];
  zn_parsed_blocklet got;
  zn_znp4_blocklet_reply_initialise(&r, 0, 0, &got);
  ASSERT_EQ(zn_znp4_blocklet_reply_read(&r, buffer, sizeof buffer, wire_.receiver(), 5, received,
                                        nullptr, command, length),
            0u);
  zn_znp4_blocklet_reply_finalise(&r);
  EXPECT_TRUE(wire_.sentinel_next(5));
  // The size counts the 100 data bytes and not the header, the error block or the entry that
  // travel with them; the second counter goes up by one per blocklet with data.
  EXPECT_EQ(zn_statistics_get(sent, ZN_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE), 100);
  EXPECT_EQ(zn_statistics_get(sent, ZN_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT), 1);
  EXPECT_EQ(zn_statistics_get(received, ZN_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE), 100);
  EXPECT_EQ(zn_statistics_get(received, ZN_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED), 1);
  zn_statistics_destroy(sent);
  zn_statistics_destroy(received);
  wire_.next();
}

}  // namespace zn_znp4_msg_test
}  // namespace
