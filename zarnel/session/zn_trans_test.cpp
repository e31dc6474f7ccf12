// The shared session helpers over a loopback pair: parameters texts, the
// error status and the error block in golden bytes, operation statistics,
// cluster lists, counted arrays and the client frame.
#include "zarnel/session/zn_trans.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_version.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/session/zn_session_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_trans_test {

using zn_session_testing::Halves;
using zn_session_testing::text_of;

class Trans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
};

// One transaction: the server waits for the client's EOT, runs `server`,
// sends EOT and ends; the client sends EOT, waits, runs `client`, ends.
void one_transaction(const std::function<void(transact_t*)>& server,
                     const std::function<void(transact_t*)>& client) {
  // The strict turn-taking makes the tests repeatable: the client callback starts after the
  // server's EOT, when everything the server wrote has arrived.
  Halves halves([&](transact_t* t) {
    tr_wait_eot_x(t);
    server(t);
    tr_send_eot_x(t);
    tr_end_x(t);
  });
  transact_t* c = halves.client();
  // hx_ex_try returns null when nothing was raised, so a package failure in the client callback
  // fails the test instead of leaving it.
  const char* id = hx_ex_try([&] {
    tr_send_eot_x(c);
    tr_wait_eot_x(c);
    client(c);
    tr_end_x(c);
  });
  EXPECT_EQ(id, nullptr);
  // Values that the server callback stored through captured references may be read only after
  // this.
  halves.join();
}

// Takes what is buffered at this moment and does not wait for more, so it gives the full channel
// only once the peer's EOT has arrived.
std::vector<u8> bytes_of(transact_t* t, u16 ch) {
  std::vector<u8> b(tr_bytes_available(t, ch));
  // The guard avoids a read of zero bytes into a vector that has no storage.
  if (!b.empty()) tr_read(t, ch, b.data(), b.size());
  return b;
}

TEST_F(Trans, ParametersFormat) {
  char buffer[ZN_TRANS_PARAMETERS_SIZE];
  zn_trans_session_parameters_format(buffer, 32, 5);
  EXPECT_STREQ(buffer, "CHANNELS=32,CONNECTION_ID=5");
}

TEST_F(Trans, ParametersParseCases) {
  // The two versions lie on either side of 3.2, where the outcome for a text without CHANNELS
  // changes: 32 channels from 3.2 on, and the package's 16 for 3.1.9.
  const u32 v32 = hx_version_make(0, 3, 2, 0);
  const u32 v31 = hx_version_make(0, 3, 1, 9);
  // 33 channels is an error for the client, while the server side reports none and stays at 16. 14
  // and 15 mark the lower bound. Names match without regard to case, empty items and unknown names
  // are skipped, and an ID holding a control character is dropped without an error.
  struct Case {
    const char* text;
    u32 version;
    bool client;
    std::string error;
    u32 channels;  // after the parse (the package starts at 16)
    const char* id;
  } cases[] = {
      {"CHANNELS=16,CONNECTION_ID=7", v32, true, "", 16, "7"},
      {"channels=16,connection_id=8", v32, true, "", 16, "8"},
      {"CHANNELS=33", v32, true,
       "10021: The session parameter of 33 transaction channels exceeds the clients requested "
       "channel count of 32.",
       16, ""},
      {"CHANNELS=33", v32, false, "", 16, ""},
      {"CHANNELS=0", v32, true,
       "10021: Invalid 'CHANNELS' value '0' conversion returned error Less than or equal to zero.",
       16, ""},
      {"CHANNELS", v32, true,
       "10021: Invalid 'CHANNELS' value '' conversion returned error No value.", 16, ""},
      {"CHANNELS=x1", v32, true,
       "10021: Invalid 'CHANNELS' value 'x1' conversion returned error Bad decimal constant.", 16,
       ""},
      {"CHANNELS=14", v32, false,
       "10021: The session parameter of 14 transaction channels is fewer than the 15 channels "
       "the session transactions use.",
       16, ""},
      {"CHANNELS=15", v32, false, "", 15, ""},
      {"CONNECTION_ID=9", v32, true, "", 32, "9"},
      {"CONNECTION_ID=9", v31, true, "", 16, "9"},
      {",,OTHER=1,,CONNECTION_ID=a\x01", v31, true, "", 16, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    hx_test::CsPair pair;
    // A new transaction for each row, so that the channel count starts at 16 again and no ID is
    // left from the row before.
    transact_t* t = tr_create(pair.client());
    EXPECT_EQ(text_of(zn_trans_session_parameters_parse(nullptr, c.text, c.version, t, c.client)),
              c.error);
    EXPECT_EQ(tr_get_channel_count(t), c.channels);
    // The ID is null when none was set. The table writes that as an empty text.
    const char* id = tr_get_connection_id(t);
    EXPECT_STREQ(id ? id : "", c.id);
    tr_destroy(t);
  }
}

TEST_F(Trans, ErrorStatusCases) {
  // The code is four bytes, high byte first: 0x271a is 10010. A line holding only "-" separates
  // the entries of the error stack. Three or five bytes are malformed, and so is a code other than
  // 0 without text, while a code of 0 makes any text irrelevant.
  struct Case {
    std::vector<u8> code;
    std::string text;
    std::string expected;
  } cases[] = {
      {{0, 0, 0, 0}, "", ""},
      {{0, 0, 0, 0}, "anything", ""},
      {{0, 0, 0x27, 0x1a}, "first\n-\nsecond", "10010: first | second"},
      {{0, 0, 0}, "", "10021: Malformed error code returned by server. | Network connection lost."},
      {{0, 0, 0, 0, 0},
       "",
       "10021: Malformed error code returned by server. | Network connection lost."},
      {{0, 0, 0, 5},
       "",
       "10021: Malformed error stack returned by server. | Network connection lost."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string got;
    one_transaction(
        [&](transact_t* t) {
          // Written byte by byte and not with zn_trans_send_error_x, which could not produce the
          // malformed codes.
          tr_write_x(t, 0, c.code.data(), c.code.size());
          tr_write_string_x(t, 1, c.text.c_str());
        },
        [&](transact_t* t) { got = text_of(zn_trans_receive_error(t, 0, 1)); });
    EXPECT_EQ(got, c.expected);
  }
  // What send_error writes comes back equal.
  std::string got;
  // Two statuses travel in one transaction on separate channel pairs. The second is a success, so
  // nothing follows the "/" in the expected text.
  one_transaction(
      [&](transact_t* t) {
        u64 es = es_create(10024, "one");
        es_add(es, "two");
        zn_trans_send_error_x(t, es, 0, 1);
        // Sending does not take over the error, so it is freed here.
        es_free(es);
        zn_trans_send_error_x(t, 0, 2, 3);
      },
      [&](transact_t* t) {
        got = text_of(zn_trans_receive_error(t, 0, 1)) + "/" +
              text_of(zn_trans_receive_error(t, 2, 3));
      });
  EXPECT_EQ(got, "10024: one | two/");
}

TEST_F(Trans, ErrorBlockGoldenBytes) {
  std::vector<u8> none, with_text;
  u64 es = es_create(10021, "ab");
  EXPECT_EQ(zn_trans_error_size(0), 4u);
  // 10 is 4 bytes of code, 4 of text length and 2 of text. Without an error only the code of 0 is
  // left, which makes 4.
  EXPECT_EQ(zn_trans_error_size(es), 10u);
  one_transaction(
      [&](transact_t* t) {
        EXPECT_EQ(zn_trans_write_error(t, 2, 0), 0u);
        EXPECT_EQ(zn_trans_write_error(t, 3, es), 0u);
      },
      [&](transact_t* t) {
        none = bytes_of(t, 2);
        with_text = bytes_of(t, 3);
      });
  es_free(es);
  EXPECT_EQ(none, (std::vector<u8>{0, 0, 0, 4, 0, 0, 0, 0}));
  // The leading size does not count its own four bytes, so a size of 10 makes 14 bytes on the
  // wire. 0x2725 is 10021.
  EXPECT_EQ(with_text, (std::vector<u8>{0, 0, 0, 10, 0, 0, 0x27, 0x25, 0, 0, 0, 2, 'a', 'b'}));
}

TEST_F(Trans, ErrorBlockRead) {
  // Each block is followed by the byte 'Z': a reader that stays inside the
  // block leaves it.
  struct Case {
    // `result` is the reader's own complaint about the block, `received` the error the peer sent.
    // Surplus bytes inside the block are skipped. A code of 8 with no text, or with a text length
    // of 0, yields no error at all. A size of 9 leaves one byte for a text that claims two, which
    // is malformed.
    std::vector<u8> block;
    std::string result;
    std::string received;
  } cases[] = {
      {{0, 0, 0, 4, 0, 0, 0, 0}, "", ""},
      {{0, 0, 0, 6, 0, 0, 0, 0, 1, 2}, "", ""},
      {{0, 0, 0, 10, 0, 0, 0, 8, 0, 0, 0, 2, 'h', 'i'}, "", "8: hi"},
      {{0, 0, 0, 12, 0, 0, 0, 8, 0, 0, 0, 2, 'h', 'i', 7, 7}, "", "8: hi"},
      {{0, 0, 0, 4, 0, 0, 0, 8}, "", ""},
      {{0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0, 0}, "", ""},
      {{0, 0, 0, 2, 9, 9}, "10021: Malformed error block returned by server.", ""},
      {{0, 0, 0, 6, 0, 0, 0, 8, 0, 0}, "10021: Malformed error block returned by server.", ""},
      {{0, 0, 0, 9, 0, 0, 0, 8, 0, 0, 0, 2, 'h'},
       "10021: Malformed error block returned by server.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result + c.received);
    std::string result, received;
    std::vector<u8> rest;
    one_transaction(
        [&](transact_t* t) {
          tr_write_x(t, 2, c.block.data(), c.block.size());
          tr_write_x(t, 2, "Z", 1);
        },
        [&](transact_t* t) {
          u64 peer = 0;
          result = text_of(zn_trans_read_error(t, 2, &peer));
          received = text_of(peer);
          // Also checked for malformed blocks: with a size of 2 the bytes 9, 9 must be consumed,
          // so that whatever follows on the channel is still read from its proper start.
          rest = bytes_of(t, 2);
        });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(rest, std::vector<u8>{'Z'});
  }
}

TEST_F(Trans, OperationStatisticsOf23To25Bytes) {
  zn_operation_statistics written;
  zn_operation_statistics_initialise(&written);
  zn_operation_statistics_set(&written, 1, 2, 3);
  // Set to false so that the flag byte can be told from the value used when that byte is absent,
  // which is true.
  written.valid = false;
  std::vector<u8> full;
  one_transaction(
      [&](transact_t* t) { EXPECT_EQ(zn_trans_write_operation_statistics(t, 2, &written), 0u); },
      [&](transact_t* t) { full = bytes_of(t, 2); });
  // Three 8-byte numbers, high byte first, and one flag byte. The small values therefore sit in
  // bytes 7, 15 and 23, with the flag in byte 24.
  ASSERT_EQ(full.size(), 25u);
  EXPECT_EQ(full[7], 1);
  EXPECT_EQ(full[15], 2);
  EXPECT_EQ(full[23], 3);
  EXPECT_EQ(full[24], 0);
  // The same bytes are cut at three lengths. 23 lacks part of the third number and is an error, 24
  // holds the numbers without the flag and counts as valid, and 25 brings the flag's false.
  struct Case {
    u64 length;
    std::string error;
    bool valid;
  } cases[] = {
      {23, "10026: Not all of the operation statistics have been supplied by the server.", false},
      {24, "", true},
      {25, "", false},
  };
  for (const Case& c : cases) {
    zn_operation_statistics r;
    zn_operation_statistics_initialise(&r);
    std::string error;
    one_transaction(
        [&](transact_t* t) { tr_write_x(t, 2, full.data(), c.length); },
        [&](transact_t* t) { error = text_of(zn_trans_read_operation_statistics(t, 2, &r)); });
    EXPECT_EQ(error, c.error) << c.length;
    EXPECT_EQ(r.valid, c.valid) << c.length;
    if (c.error.empty()) {
      // The third number is the last to be read, so it shows that the numbers before it took up
      // the right bytes.
      EXPECT_EQ(r.unique_after, 3u);
    }
  }
}

TEST_F(Trans, ClusterLists) {
  array_t* a = array_create(sizeof(u32));
  // Empty items are skipped, so the list formats back as "3,5" and not with a gap.
  EXPECT_EQ(text_of(zn_trans_cluster_list_parse(a, "3,,5")), "");
  rope* r = rope_create(nullptr);
  zn_trans_cluster_list_format(a, r);
  EXPECT_STREQ(rope_cstr(r), "3,5");
  array_destroy(a);
  a = array_create(sizeof(u32));
  EXPECT_EQ(text_of(zn_trans_cluster_list_parse(a, "3,x,7")),
            "8: Bad decimal constant. | Error parsing received cluster number \"x\".");
  // A bad item does not stop the parse: "3,x,7" still yields three elements, with 0 in the place
  // of "x", along with the error. The length is asserted first because the next line reads element
  // 1.
  ASSERT_EQ(array_get_length(a), 3u);
  EXPECT_EQ(*static_cast<u32*>(array_get_element(a, 1)), 0u);
  // Emptied so that "3,5" from the first list cannot affect the check of the empty one.
  rope_clear(r);
  array_destroy(a);
  a = array_create(sizeof(u32));
  zn_trans_cluster_list_format(a, r);
  EXPECT_STREQ(rope_cstr(r), "");
  array_destroy(a);
  rope_destroy(r);
}

TEST_F(Trans, CountedArrays) {
  const u64 values[3] = {1, 0x0102030405060708ull, 3};
  // Two pairs laid out flat, so the count on the wire is 2 although four numbers follow.
  const u32 pairs[4] = {1, 2, 3, 4};
  u64 exact[3] = {}, exact_wrong[2] = {}, clipped[2] = {}, wide[5] = {};
  u32 got_pairs[4] = {};
  bool ok_exact = false, ok_wrong = true, ok_pairs = false, ok_clip = false, ok_wide = false;
  // `pair_count` goes in as the number of pairs that got_pairs can hold and comes back as the
  // number received.
  u64 pair_count = 2, clip_read = 0, wide_read = 0;
  std::vector<u8> golden;
  one_transaction(
      [&](transact_t* t) {
        // Each array has a channel to itself, so a reader that fails or stops early cannot disturb
        // the next check.
        zn_trans_write_u64_array_x(t, 2, 3, values);
        zn_trans_write_u64_array_x(t, 3, 3, values);
        zn_trans_write_u32_pair_array_x(t, 4, 2, pairs);
        zn_trans_write_u64_array_x(t, 5, 3, values);
        zn_trans_write_u64_array_x(t, 6, 3, values);
        zn_trans_write_u64_array_x(t, 7, 1, values + 1);
      },
      [&](transact_t* t) {
        ok_exact = zn_trans_read_u64_array_exact_x(t, 2, 3, exact);
        // Three values were sent and two are asked for, so the exact reader has to return false.
        ok_wrong = zn_trans_read_u64_array_exact_x(t, 3, 2, exact_wrong);
        ok_pairs = zn_trans_read_u32_pair_array_x(t, 4, &pair_count, got_pairs);
        // The clipped reader accepts either mismatch. With room for 2 of the 3 sent it reports 2,
        // and with room for 5 it reports 3 and leaves the remaining elements 0.
        ok_clip = zn_trans_read_u64_array_clipped_x(t, 5, 2, clipped, &clip_read);
        ok_wide = zn_trans_read_u64_array_clipped_x(t, 6, 5, wide, &wide_read);
        golden = bytes_of(t, 7);
      });
  EXPECT_TRUE(ok_exact);
  EXPECT_EQ(exact[1], values[1]);
  EXPECT_FALSE(ok_wrong);
  EXPECT_TRUE(ok_pairs);
  EXPECT_EQ(pair_count, 2u);
  EXPECT_EQ(got_pairs[3], 4u);
  EXPECT_TRUE(ok_clip);
  EXPECT_EQ(clip_read, 2u);
  EXPECT_TRUE(ok_wide);
  EXPECT_EQ(wide_read, 3u);
  EXPECT_EQ(wide[4], 0u);
  // A 4-byte count and then 8 bytes for each value, high byte first. The value's bytes are all
  // different, so a wrong order would show.
  EXPECT_EQ(golden, (std::vector<u8>{0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Filled with 9 so that the 0 expected in parsed[1] proves that the parser clears the elements
  // it did not receive.
  u64 parsed[2] = {9, 9}, received = 0;
  EXPECT_TRUE(zn_trans_parse_u64_array(golden.data(), golden.size(), 2, parsed, &received));
  EXPECT_EQ(received, 1u);
  EXPECT_EQ(parsed[0], values[1]);
  EXPECT_EQ(parsed[1], 0u);
  // 3 bytes are too few for the count itself. 10 bytes hold the count of 1 but only 6 of the 8
  // bytes of its value.
  EXPECT_FALSE(zn_trans_parse_u64_array(golden.data(), 3, 2, parsed, &received));
  EXPECT_FALSE(zn_trans_parse_u64_array(golden.data(), 10, 2, parsed, &received));
}

TEST_F(Trans, ClientFrameTurnsThePackageRaiseIntoTheNetworkError) {
  Halves halves([](transact_t*) {});
  transact_t* c = halves.client();
  // With the server gone before the client starts, the exchange in the frame cannot complete and
  // the package raises.
  halves.close_server();
  u64 es = zn_trans_client_frame(c, [&](u64*) {
    tr_write_string_x(c, 0, "Ping");
    tr_send_eot_x(c);
    tr_wait_eot_x(c);
  });
  // Only the first code and the network entry are checked, as the text between them comes from the
  // package.
  const std::string text = text_of(es);
  EXPECT_EQ(text.rfind("10021:", 0), 0u) << text;
  EXPECT_NE(text.find("| Network connection lost."), std::string::npos) << text;
  // A half's own error wins over the raise.
  es = zn_trans_client_frame(c, [&](u64* own) {
    *own = es_create(7, "mine");
    // Raises again on the dead connection, this time with `own` already set, and the frame must
    // return "7: mine" with nothing added.
    tr_wait_eot_x(c);
  });
  EXPECT_EQ(text_of(es), "7: mine");
  u64 none = 0;
  // Given no error to extend, the helper creates the whole two-entry stack itself.
  zn_trans_mark_network_error(&none);
  EXPECT_EQ(text_of(none), "10021: Network transaction error. | Network connection lost.");
}

}  // namespace zn_trans_test
}  // namespace
