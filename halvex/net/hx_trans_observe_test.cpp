// Observation transfer: pack/unpack lengths, records without NUL from the
// peer, send_all/receive_all over loopback.
#include "halvex/net/hx_trans_observe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"

namespace {

std::string value_of(hx_observe_t* o, const char* description) {
  hx_observe_pair p;
  hx_observe_get(o, description, 0, &p);
  return p.value;
}

class TransObserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
  }
};

// Two pairs must survive a round trip, a length that is not a multiple of the record size must be
// refused, and fields without NUL must be cut.
TEST_F(TransObserveTest, PackAndUnpackLengths) {
  hx_observe_t* o = nullptr;
  ASSERT_EQ(hx_observe_create(&o), 0u);
  hx_observe_set_value(o, "A", "1", 0);
  hx_observe_set_value(o, "B", "2", 1);
  rope* packed = nullptr;
  u32 length = 0;
  ASSERT_EQ(hx_trans_observe_pack(o, &length, &packed), 0u);
  // Two records of 209 bytes each.
  EXPECT_EQ(length, 418u);
  hx_observe_t* two = nullptr;
  ASSERT_EQ(hx_trans_observe_unpack(length, rope_data(packed), &two), 0u);
  EXPECT_EQ(hx_observe_count(two), 2u);
  EXPECT_EQ(value_of(two, "B"), "2");
  hx_observe_t* none = nullptr;
  // One byte more makes 419, which leaves a remainder of 1 when divided by 209.
  rope_append_char(packed, 'x');
  u64 es = hx_trans_observe_unpack(419, rope_data(packed), &none);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_NO_CODE);
  EXPECT_STREQ(es_message(es, 0), "Error de-serialising observation data.");
  es_free(es);
  // The refused call still hands out an empty object, which is destroyed with the others below.
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(hx_observe_count(none), 0u);
  // Records from the peer without any NUL are cut at their fields' ends.
  std::string raw(209, 'q');
  hx_observe_t* hostile = nullptr;
  ASSERT_EQ(hx_trans_observe_unpack(209, raw.data(), &hostile), 0u);
  // The 81-byte description keeps 80 characters and the 128-byte value 127, the last byte of each
  // being the forced NUL.
  EXPECT_EQ(value_of(hostile, std::string(80, 'q').c_str()), std::string(127, 'q'));
  for (hx_observe_t* x : {o, two, none, hostile}) hx_observe_destroy(x);
  rope_destroy(packed);
}

TEST_F(TransObserveTest, SendAllReceiveAllOverLoopback) {
  hx_test::CsPair pair;
  hx_observe_t *first = nullptr, *second = nullptr;
  ASSERT_EQ(hx_observe_create(&first), 0u);
  ASSERT_EQ(hx_observe_create(&second), 0u);
  hx_observe_set_value(first, "Server", "alive", 0);
  hx_observe_set_value(second, "Streams", "3", 0);
  hx_observe_set_value(second, "Bytes", "12345", 1);
  // The peer uses first and second by reference, so they are destroyed only after join.
  hx_test::TransactionPeer peer(pair.server(), [&](transact_t* t) {
    array_t* objects = array_create(sizeof(hx_observe_t*));
    array_append(objects, &first);
    array_append(objects, &second);
    EXPECT_EQ(hx_trans_observe_send_all(objects, t), 0u);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
    array_destroy(objects);
  });
  transact_t* t = tr_create(pair.client());
  array_t* got = array_create(sizeof(hx_observe_t*));
  // A null result from hx_ex_try means that nothing was raised, so this checks both ways of
  // failing.
  ASSERT_EQ(hx_ex_try([&] { EXPECT_EQ(hx_trans_observe_receive_all(got, t), 0u); }), nullptr);
  ASSERT_EQ(array_get_length(got), 2u);
  auto* a = *static_cast<hx_observe_t**>(array_get_element(got, 0));
  auto* b = *static_cast<hx_observe_t**>(array_get_element(got, 1));
  EXPECT_EQ(value_of(a, "Server"), "alive");
  EXPECT_EQ(value_of(b, "Bytes"), "12345");
  EXPECT_EQ(hx_observe_count(b), 2u);
  // Both sides send their EOT before waiting for the other's, so neither waits for a peer that is
  // itself waiting; tr_end_x needs both.
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
  peer.join();
  for (u64 i = 0; i < array_get_length(got); i++)
    hx_observe_destroy(*static_cast<hx_observe_t**>(array_get_element(got, i)));
  array_destroy(got);
  tr_destroy(t);
  hx_observe_destroy(first);
  hx_observe_destroy(second);
}

TEST_F(TransObserveTest, ReceiveQueuedRecords) {
  hx_test::CsPair pair;
  hx_test::TransactionPeer peer(pair.server(), [](transact_t* t) {
    hx_observe_t* o = nullptr;
    hx_observe_create(&o);
    hx_observe_set_value(o, "One", "1", 0);
    EXPECT_EQ(hx_trans_observe_send(o, t, 9), 0u);
    // Five bytes cannot be a whole record, which gives the second receive below its error.
    tr_write_x(t, 10, "short", 5);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
    hx_observe_destroy(o);
  });
  transact_t* t = tr_create(pair.client());
  // Waiting for the EOT gets everything queued first, because hx_trans_observe_receive does not
  // wait for bytes.
  tr_wait_eot_x(t);
  hx_observe_t* o = nullptr;
  ASSERT_EQ(hx_observe_create(&o), 0u);
  hx_observe_set_value(o, "Old", "gone", 0);
  ASSERT_EQ(hx_trans_observe_receive(o, t, 9), 0u);
  // A count of 1 shows that the received pair replaced "Old" rather than joining it.
  EXPECT_EQ(hx_observe_count(o), 1u);
  EXPECT_EQ(value_of(o, "One"), "1");
  u64 es = hx_trans_observe_receive(o, t, 10);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "Error receiving observation data.");
  es_free(es);
  // The refused receive returned before reading, so its five bytes are still queued and are
  // dropped here.
  tr_discard_input_x(t);
  tr_send_eot_x(t);
  tr_end_x(t);
  peer.join();
  hx_observe_destroy(o);
  tr_destroy(t);
}

}  // namespace
