/*
 * Checks the settings array against bytes worked out by hand: what it sends must match them
 * exactly, and hand-made bytes fed to it must be stored or refused with a given code and message.
 * Wire tests run through one_transaction, where the client end writes and the server end reads;
 * carried keeps what a sender produced, and receive_raw plays raw channels into an array. The
 * remaining tests need no peer: they apply arrays to a settings object, name unrecognised
 * settings, drop create-time ones and provoke assertions. A returned error stack belongs to the
 * test, which frees it after reading.
 */
#include "zarnel/settings/zn_settings_array.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/settings/zn_settings_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_settings_array_test {

using Bytes = std::vector<u8>;

// Destroys its array when the test leaves scope, also after a failed ASSERT. The conversion lets
// it stand where a plain pointer is wanted; a.a reaches the map itself, for entries the setters
// would refuse.
struct Array {
  zn_settings_array* a = zn_settings_array_create();
  ~Array() { zn_settings_array_destroy(a); }
  operator zn_settings_array*() const { return a; }
};

using zn_settings_testing::Settings;

void u32_be(Bytes& b, u32 v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<u8>(v >> shift));
}
void u64_be(Bytes& b, u64 v) {
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<u8>(v >> shift));
}
// A length-prefixed record as the wire carries it, from the format's rules.
void integer_record(Bytes& b, u32 id, i64 value) {
  // The prefix counts what follows it, not itself: 4 bytes of kind word, 4 of id and 8 of value
  // make 16, so the record takes 20 bytes on the wire.
  u32_be(b, 16);
  u32_be(b, 0x06201E89);
  u32_be(b, id);
  u64_be(b, static_cast<u64>(value));
}
void string_record(Bytes& b, u32 id, const std::string& text) {
  // The 12 covers the kind word, the id and the text length. The text goes without a terminator,
  // so "bucket" gives a prefix of 18 and 22 bytes in total.
  u32_be(b, 12 + static_cast<u32>(text.size()));
  u32_be(b, 0x07410E5C);
  u32_be(b, id);
  u32_be(b, static_cast<u32>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
}

// One transaction over a loopback pair: `send` writes on the client's end,
// `receive` reads on the server's end once the client's half has arrived.
void one_transaction(const std::function<void(transact_t*)>& send,
                     const std::function<void(transact_t*)>& receive) {
  // The server end waits for the client's end of transmission before it runs receive, so a reader
  // that stops when nothing more is queued sees the whole message. The join comes before the
  // peer's error and whatever receive left in its captures are looked at.
  hx_test::CsPair pair;
  hx_test::TransactionPeer peer(pair.server(), [&](transact_t* t) {
    tr_wait_eot_x(t);
    receive(t);
    tr_send_eot_x(t);
    tr_end_x(t);
  });
  transact_t* t = tr_create(pair.client());
  send(t);
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
  peer.join();
  EXPECT_EQ(peer.error(), "");
  tr_destroy(t);
}

// What each of channels 0..4 carried.
std::vector<Bytes> carried(const std::function<void(transact_t*)>& send) {
  // Channel 0 is for layout A and 1 to 4 for layout B. A channel that carried nothing stays an
  // empty vector, which lets a test also prove that a channel was unused.
  std::vector<Bytes> out(5);
  one_transaction(send, [&](transact_t* t) {
    for (u16 ch = 0; ch < 5; ch++) {
      u64 n = 0;
      void* data = tr_read_available_x(t, ch, &n);
      if (data == nullptr) continue;
      out[ch].assign(static_cast<u8*>(data), static_cast<u8*>(data) + n);
      mb_free(data);
    }
  });
  return out;
}

// Writes raw channels (index = channel) and receives them into `into`.
u64 receive_raw(const std::vector<Bytes>& channels, zn_settings_array* into,
                const std::function<u64(zn_settings_array*, transact_t*)>& receive) {
  // Returns the receiver's error stack, or 0; the caller must free it. Entries stored before a
  // failure are left in the array for the caller to count.
  u64 es = 0;
  one_transaction(
      [&](transact_t* t) {
        for (u16 ch = 0; ch < channels.size(); ch++) {
          if (!channels[ch].empty()) tr_write_x(t, ch, channels[ch].data(), channels[ch].size());
        }
      },
      [&](transact_t* t) { es = receive(into, t); });
  return es;
}

// These two give both receivers one signature, so that a table of cases can hold either.
u64 layout_a(zn_settings_array* a, transact_t* t) { return zn_settings_array_receive(a, t, 0); }
u64 layout_b(zn_settings_array* a, transact_t* t) { return zn_settings_array_receive_v127(a, t); }

TEST(SettingsArray, AnEmptyArrayIsOneZeroCountBothWays) {
  Array empty, received;
  const std::vector<Bytes> wire =
      carried([&](transact_t* t) { ASSERT_EQ(zn_settings_array_send(empty, t, 0), 0u); });
  EXPECT_EQ(wire[0], (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(receive_raw({wire[0]}, received, layout_a), 0u);
  EXPECT_EQ(zn_settings_array_size(received), 0u);
}

TEST(SettingsArray, LayoutACarries176ValuesAnd20Records) {
  Settings s;
  ASSERT_EQ(zn_settings_set_string(s, ZN_SETTING_S3Bucket, "bucket"), 0u);
  Array filled, received;
  zn_settings_array_fill(filled, s);
  ASSERT_EQ(zn_settings_array_size(filled), 196u);
  const std::vector<Bytes> wire =
      carried([&](transact_t* t) { ASSERT_EQ(zn_settings_array_send(filled, t, 0), 0u); });

  // The expected bytes are built from the settings object, not from the array, so a mistake in
  // filling the array shows up here as well as one in sending it.
  Bytes expected;
  u32_be(expected, 176);
  for (u32 id = 0; id < 176; id++)
    u64_be(expected, static_cast<u64>(zn_settings_get_integer(s, id)));
  for (u32 id = 176; id < 196; id++) {
    if (zn_settings_is_string(id)) {
      string_record(expected, id, zn_settings_string(s, id));
    } else {
      integer_record(expected, id, zn_settings_get_integer(s, id));
    }
  }
  // 4 bytes of count, 1408 of bare values, 15 integer records of 20 bytes, 5 string records of 16
  // bytes plus text, and the 6 letters of "bucket": 1798. The sum holds only while the other four
  // string settings are empty by default.
  EXPECT_EQ(expected.size(), 4u + 176 * 8 + 15 * 20 + 5 * 16 + 6);
  EXPECT_EQ(wire[0], expected);

  ASSERT_EQ(receive_raw({wire[0]}, received, layout_a), 0u);
  ASSERT_EQ(zn_settings_array_size(received), 196u);
  for (u32 id = 0; id < 196; id++) {
    EXPECT_TRUE(zn_setting_equal(zn_settings_array_find(received, id), zn_settings_record(s, id)))
        << id;
  }
  EXPECT_STREQ(zn_settings_array_get_string(received, ZN_SETTING_S3Bucket), "bucket");
}

TEST(SettingsArray, LayoutBSplitsBareValuesFromRecords) {
  Array a, received;
  // Id 5 goes in before id 2 so that the expected order 2, 5 proves ascending iteration rather
  // than insertion order. Id 181 is past the bare range and must travel as a record.
  zn_settings_array_set_integer(a, 5, 7);
  zn_settings_array_set_integer(a, 2, 4096);
  zn_settings_array_set_integer(a, 181, -1);
  const std::vector<Bytes> wire =
      carried([&](transact_t* t) { ASSERT_EQ(zn_settings_array_send_v127(a, t), 0u); });
  // The count is 2 although the array holds 3 entries, because the record on channel 4 is not
  // counted. It is the whole of channel 1 and the head of channels 2 and 3.
  const Bytes counts = {0, 0, 0, 2};
  Bytes ids = counts, values = counts, records;
  u64_be(ids, 2);
  u64_be(ids, 5);
  u64_be(values, 4096);
  u64_be(values, 7);
  integer_record(records, 181, -1);
  EXPECT_EQ(wire, (std::vector<Bytes>{{}, counts, ids, values, records}));

  ASSERT_EQ(receive_raw(wire, received, layout_b), 0u);
  EXPECT_EQ(zn_settings_array_size(received), 3u);
  EXPECT_EQ(zn_settings_array_get_integer(received, 2), 4096);
  EXPECT_EQ(zn_settings_array_get_integer(received, 5), 7);
  EXPECT_EQ(zn_settings_array_get_integer(received, 181), -1);
}

// What a peer may send and this side refuses, before any setter sees it.
TEST(SettingsArray, RefusedInput) {
  // Writes just the leading counts of channels 1 to 3. With no ids or values behind them, a case
  // passes only if the counts are refused before the receiver reads further.
  auto counts = [](u32 x, u32 y, u32 z) {
    std::vector<Bytes> c(5);
    u32_be(c[1], x);
    u32_be(c[2], y);
    u32_be(c[3], z);
    return c;
  };
  // The four zero bytes here and in the cases below are layout A's count of no bare values, so the
  // receiver goes straight on to records.
  Bytes oversized = {0, 0, 0, 0};
  // The largest record is 12 bytes of fields and 4095 characters, 4107 in all; this prefix is one
  // more. No body follows, since the length alone must be refused.
  u32_be(oversized, 4108);
  Bytes integer_at_string = {0, 0, 0, 0};
  integer_record(integer_at_string, ZN_SETTING_S3Endpoint, 1);
  Bytes string_at_integer = {0, 0, 0, 0};
  string_record(string_at_integer, ZN_SETTING_BLOBTag, "1");
  Bytes short_record = {0, 0, 0, 0};
  // The prefix promises 16 bytes and only 8 follow.
  u32_be(short_record, 16);
  u64_be(short_record, 0);
  Bytes too_many_bare;
  u32_be(too_many_bare, 177);
  // The three counts agree and are within the limit, so the refusal can come only from the id,
  // which names a string setting while a bare value is an integer.
  std::vector<Bytes> bare_at_string = counts(1, 1, 1);
  u64_be(bare_at_string[2], ZN_SETTING_S3Endpoint);
  u64_be(bare_at_string[3], 1);
  Bytes too_many_records = {0, 0, 0, 0};
  // Ids 300 to 560 are 261 different unknown ids, one more than the 196 + 64 = 260 entries an
  // array takes. Being unknown they have no kind to mismatch, so the entry limit is what stops
  // them.
  for (u32 id = 300; id < 300 + 261; id++) integer_record(too_many_records, id, 1);

  using Receive = std::function<u64(zn_settings_array*, transact_t*)>;
  struct Case {
    const char* name;
    std::vector<Bytes> wire;
    Receive receive;
    u32 code;
    std::string message;
    // Entries left in the array after the refusal: the last case keeps the 260 that came before
    // the one too many.
    u64 stored;
  };
  const std::vector<Case> cases = {
      {"counts 3, 3, 2", counts(3, 3, 2), layout_b, 8,
       "SetSettings transaction pre-v128 setting count (3), field count (3) and value count (2) "
       "do not all match.",
       0},
      {"counts of 177", counts(177, 177, 177), layout_b, 8,
       "SetSettings pre-v128 setting count (177)must be no more than 176.", 0},
      {"record size 4108",
       {oversized},
       layout_a,
       10026,
       "Received setting size 4108 is greater than the maximum serialized size of 4107.",
       0},
      {"record cut short", {short_record}, layout_a, 10026, "Expected to read 16 bytes, got 8.", 0},
      {"177 bare values",
       {too_many_bare},
       layout_a,
       10026,
       "Maximum number of old-style settings is 176 ,got 177.",
       0},
      {"integer record of a string setting",
       {integer_at_string},
       layout_a,
       10026,
       "Received setting S3Endpoint has the wrong kind.",
       0},
      {"string record of an integer setting",
       {string_at_integer},
       layout_a,
       10026,
       "Received setting BLOBTag has the wrong kind.",
       0},
      {"bare value of a string setting", bare_at_string, layout_b, 10026,
       "Received setting S3Endpoint has the wrong kind.", 0},
      {"261 records", {too_many_records}, layout_a, 10026, "Too many settings received.", 260},
  };
  for (const Case& c : cases) {
    Array into;
    const u64 es = receive_raw(c.wire, into, c.receive);
    ASSERT_NE(es, 0u) << c.name;
    EXPECT_EQ(es_code(es), c.code) << c.name;
    EXPECT_EQ(es_message(es, 0), c.message) << c.name;
    EXPECT_EQ(zn_settings_array_size(into), c.stored) << c.name;
    es_free(es);
  }
}

TEST(SettingsArray, ApplySkipsUnknownIdsAndRefusesAWrongKind) {
  Settings s;
  Array a;
  zn_settings_array_set_integer(a, ZN_SETTING_IndexCacheMode, 2);
  // Id 300 is not in the table, so the entry is put into the map directly. The map creates a blank
  // record, which is initialised before a value is set.
  zn_setting& unknown = a.a->values[300];
  zn_setting_init(&unknown);
  zn_setting_set_integer(&unknown, 300, 5);
  ASSERT_EQ(zn_settings_array_apply(a, s), 0u);
  EXPECT_EQ(zn_settings_get_integer(s, ZN_SETTING_IndexCacheMode), 2);

  // An integer under a string setting's id, which the setter would assert on; writing to the map
  // gets the entry as far as apply.
  zn_setting& wrong = a.a->values[ZN_SETTING_S3Region];
  zn_setting_init(&wrong);
  zn_setting_set_integer(&wrong, ZN_SETTING_S3Region, 1);
  const u64 es = zn_settings_array_apply(a, s);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(es_message(es, 0), "Setting S3Region has the wrong kind.");
  EXPECT_STREQ(es_message(es, 1), "Error applying settings array to settings object.");
  es_free(es);
  EXPECT_EQ(zn_settings_string(s, ZN_SETTING_S3Region), "");
}

TEST(SettingsArray, UnknownSettingsAndCreateTimeOnes) {
  Array a;
  zn_settings_array_set_integer(a, 5, 1);
  zn_settings_array_set_integer(a, 181, 1);
  zn_settings_array_set_integer(a, 190, 1);
  const std::string named =
      std::string(zn_settings_get_name(181)) + ", " + zn_settings_get_name(190);
  // With a limit of 180, id 5 is recognised and stays out of the message, while 181 and 190 are at
  // or above the limit and are named in ascending order.
  u64 es = zn_settings_array_unknown_error(a, 180);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_UNKNOWN_SETTINGS);
  EXPECT_EQ(es_message(es, 0),
            "The following settings are not recognized by the server: " + named + ".");
  es_free(es);
  EXPECT_EQ(zn_settings_array_unknown_error(a, ZN_SETTINGS_ARRAY_NO_LIMIT), 0u);
  // The three ids held here are all below 196, so this limit finds nothing to name. Adding id 300
  // next makes it the single one reported, by number because it has no name.
  EXPECT_EQ(zn_settings_array_unknown_error(a, 196), 0u);

  zn_setting& unknown = a.a->values[300];
  zn_setting_init(&unknown);
  zn_setting_set_integer(&unknown, 300, 5);
  es = zn_settings_array_unknown_error(a, 196);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0),
               "The following settings are not recognized by the server: id 300.");
  es_free(es);

  zn_settings_array_set_integer(a, ZN_SETTING_MinimumBlockletLength, 4096);  // create-time
  zn_settings_array_drop_create_time(a, nullptr);
  EXPECT_EQ(zn_settings_array_find(a, ZN_SETTING_MinimumBlockletLength), nullptr);
  EXPECT_NE(zn_settings_array_find(a, 5), nullptr);
  EXPECT_NE(zn_settings_array_find(a, 300), nullptr);
}

TEST(SettingsArray, ProgrammingErrorsAreAssertions) {
  Array a;
  EXPECT_EQ(
      hx::assertion_message([&] { zn_settings_array_set_integer(a, ZN_SETTING_S3Bucket, 1); }),
      "Settings field must be an integer.");
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_array_get_string(a, 5); }),
            "Settings field must be a string.");
  // An absent entry of the right kind is not misuse: the getters answer 0 and NULL.
  EXPECT_EQ(zn_settings_array_get_integer(a, 5), 0);
  EXPECT_EQ(zn_settings_array_get_string(a, ZN_SETTING_S3Bucket), nullptr);
  // One entry is neither an empty array nor the full 196, so layout A must assert. The pair has no
  // peer running, since the send is expected to stop before it needs one.
  zn_settings_array_set_integer(a, 5, 1);
  hx_test::CsPair pair;
  transact_t* t = tr_create(pair.client());
  EXPECT_EQ(hx::assertion_message([&] { zn_settings_array_send(a, t, 0); }),
            "Settings array must contain every setting, or no settings.");
  tr_destroy(t);
}

}  // namespace zn_settings_array_test
}  // namespace
