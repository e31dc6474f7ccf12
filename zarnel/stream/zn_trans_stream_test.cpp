/*
 * Runs the client end of a blob stream against a scripted peer and compares what crosses each
 * numbered channel with expected bytes, results and error texts. A test hands Halves a server
 * lambda, opens a stream over a link on the client transaction, and then makes calls in the order
 * the lambda expects their commands. The lambda takes the request first, answers the commands read
 * from channel 6, and ends with status and EOT or waits for the client to leave. Values the lambda
 * captures are compared once join() or finish() has returned.
 */
#include "zarnel/stream/zn_trans_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings_testing.h"

namespace {

using Bytes = std::vector<u8>;
using zn_session_testing::Halves;
using zn_session_testing::text_of;

// ------------------------------------------------------------------ byte helpers

void be(Bytes* out, u64 v, int n) {
  // Appends the low n bytes of v, highest first, and drops anything above them without notice. For
  // v = 0x1234 and n = 2 the shifts are 8 and 0, giving 0x12 0x34. n must stay within 1 to 8,
  // because a larger shift is undefined for a 64-bit value.
  for (int i = n - 1; i >= 0; i--) out->push_back(static_cast<u8>(v >> (8 * i)));
}
Bytes word(const char* w) { return Bytes(w, w + std::strlen(w)); }
void append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// A record laid out field by field from the layout, not by the writer.
Bytes plain_record(u64 end, u64 offset, u64 blob_offset, u64 length, u64 token, u64 data_length,
                   u32 error_code, const std::string& error_text) {
  // Length of the error block. A clean record has just the 4-byte code 0; a failed one has code,
  // text length and text, so 8 plus the text.
  const u64 l = error_code == 0 ? 4 : 8 + error_text.size();
  Bytes b;
  // The size field does not count its own 4 bytes: 4 for the buffer type, 48 for six 8-byte
  // fields, 4 for the error block's length and l for the block make 56 + l. A clean record
  // therefore says 60 and takes 64 bytes. The tests patch single bytes by these offsets: 0 to 3
  // size, 4 to 7 type, 56 to 59 error block length.
  be(&b, 56 + l, 4);
  be(&b, 0x7356DDCD, 4);
  for (u64 v : {end, offset, blob_offset, length, token, data_length}) be(&b, v, 8);
  be(&b, l, 4);
  be(&b, error_code, 4);
  if (error_code != 0) {
    be(&b, error_text.size(), 4);
    append(&b, Bytes(error_text.begin(), error_text.end()));
  }
  return b;
}

// ------------------------------------------------------------------ scripted server helpers

// Every queued byte of each channel (after EOC or EOT).
std::map<u16, Bytes> drain(transact_t* t, u16 channels) {
  // A channel with nothing queued gets no entry in the map, so a comparison with an expected map
  // also proves that the channels left out of it carried no bytes.
  std::map<u16, Bytes> got;
  for (u16 ch = 0; ch < channels; ch++) {
    u64 n = 0;
    void* data = tr_read_available_x(t, ch, &n);
    if (data != nullptr) {
      got[ch] = Bytes(static_cast<u8*>(data), static_cast<u8*>(data) + n);
      // The returned buffer belongs to the caller, so it is released once its bytes are copied.
      mb_free(data);
    }
  }
  return got;
}

u64 read_be_x(transact_t* t, u16 ch, int n) {
  // Holds at most 8 bytes, which is the upper bound for n. Longer fields such as a tag are read by
  // calling this once per byte.
  u8 b[8] = {};
  bool complete = false;
  u64 count = 0;
  const u64 es = tr_read_exact(t, ch, b, static_cast<u64>(n), &complete, &count);
  // Both a failed read and a channel that ends early become a raise of TR_ERROR, so a script stops
  // at the first field it cannot get. The error handle is freed first because the raise carries
  // only the id.
  if (es || !complete) {
    if (es) es_free(es);
    _exrai(TR_ERROR);
  }
  u64 v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | b[i];
  return v;
}

// The flush matters because the client usually waits for these bytes before it sends anything
// more; without it the two ends could wait for each other.
void put_x(transact_t* t, u16 ch, const Bytes& b) {
  tr_write_x(t, ch, b.data(), b.size());
  tr_flush_x(t, ch);
}

void put_be_x(transact_t* t, u16 ch, u64 v, int n) {
  Bytes b;
  be(&b, v, n);
  put_x(t, ch, b);
}

// The request as the server sees it once channels 2 and then 4 (create)
// or 5 (open) are closed. `early` gets whether channels 9, 10, 11, 13, 16
// and 21 had arrived by then without further waiting.
std::map<u16, Bytes> take_request_x(transact_t* t, bool create, bool* early = nullptr) {
  // Waiting for the end of these channels before draining makes the map complete for them. The
  // last channel depends on the mode: a create ends with channel 4, an open with channel 5, which
  // carries the tag.
  tr_wait_eoc_x(t, 2);
  tr_wait_eoc_x(t, create ? 4 : 5);
  if (early != nullptr) {
    *early = true;
    // Looks without waiting, so a channel that arrives later counts as not early. An open is
    // tested on channel 13 alone, since it sends none of the others.
    for (u16 ch : {9, 10, 11, 13, 16, 21})
      if (create || ch == 13) *early = *early && tr_eoc_received(t, ch);
  }
  return drain(t, 22);
}

// The server's end: status, EOT, the client's EOT, end.
void end_with_x(transact_t* t, u32 code, const char* text) {
  // The text goes through "%s", so a percent sign in it is not taken as a format. With code 0 no
  // error is made and text is not used, which is why callers pass nullptr there.
  const u64 es = code ? es_create(code, "%s", text) : 0;
  // The status has to leave before EOT, since nothing can follow EOT. The error is still owned
  // here after sending and is freed on the next line.
  zn_trans_send_error_x(t, es, 0, 1);
  if (es) es_free(es);
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
}

// Waits for the client to go away. The wait's raise is taken here, so the
// peer still destroys its transaction.
void hang_x(transact_t* t) {
  // Only TR_ERROR, the sign of a client that has gone, is swallowed. Another exception is raised
  // again so that it still fails the test.
  const char* id = hx_ex_try([&] { tr_wait_eot_x(t); });
  if (id != nullptr && id != TR_ERROR) _exrai(id);
}

u8 command_x(transact_t* t) { return static_cast<u8>(read_be_x(t, 6, 1)); }

// A create's close as a sound server answers it: the tag, the status, the
// statistics with their valid byte, EOT.
void serve_close_x(transact_t* t, u64 width) {
  EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_CLOSE);
  put_x(t, 4, Bytes(width, 0x44));
  zn_trans_send_error_x(t, 0, 0, 1);
  // Three 8-byte counters of zero make 24 bytes, and the byte pushed after them marks them valid,
  // 25 in all. The create test sends 24 without that byte, which the client also takes as valid.
  Bytes stats(24, 0);
  stats.push_back(1);
  put_x(t, 7, stats);
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
}

// ------------------------------------------------------------------ the client's side

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { zn_session_testing::start_halvex(); }
  // features_ is null in a test that never builds a link, such as the record tests, so there may
  // be nothing to destroy.
  void TearDown() override {
    if (features_) zn_server_features_destroy(features_);
  }

  // The link over `client` with the named feature bits.
  zn_stream_link link(transact_t* client, std::initializer_list<u32> bits) {
    std::string list;
    for (u32 bit : bits)
      list += std::string(list.empty() ? "" : ",") + zn_server_features_name(bit);
    // A test may call link() more than once, as the loop over scripted servers does. The previous
    // feature set is destroyed here, so a link returned earlier holds a dangling pointer and must
    // not be used again.
    if (features_) zn_server_features_destroy(features_);
    features_ = zn_server_features_create(nullptr, 0, list.c_str());
    // The count is set again on each call, so a test that wants fewer channels has to lower it
    // after link() returns.
    tr_set_channel_count(client, 32);
    return zn_stream_link{client, features_, settings_, COMPRESS_NONE};
  }
  u64 tag_width() const { return zn_settings_get_tag_width(settings_); }

  zn_settings_testing::Settings settings_;
  // Owned by the fixture and borrowed by the link that link() returns; it has to outlive the
  // streams opened over that link.
  zn_server_features* features_ = nullptr;
};

zn_stream_filter_request no_filter() { return {ZN_STREAM_FILTER_NONE, nullptr, 0, 0}; }
zn_stream_store_options no_options() { return {0, 0, 0, 0}; }

// A create passes a filter and store options and no tag; open_retrieve below is the reverse, with
// a tag and null for both. On success the caller owns *s and destroys it.
u64 create_store(const zn_stream_link& l, zn_trans_stream** s) {
  const zn_stream_filter_request f = no_filter();
  const zn_stream_store_options o = no_options();
  return zn_trans_stream_create(&l, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY, &f, &o, 1,
                                nullptr, nullptr, s);
}

u64 open_retrieve(const zn_stream_link& l, const zn_blob_tag* tag, zn_trans_stream** s) {
  return zn_trans_stream_create(&l, ZN_STREAM_MODE_OPEN, ZN_STREAM_ACCESS_READ_ONLY, nullptr,
                                nullptr, 0, tag, nullptr, s);
}

// ------------------------------------------------------------------ golden bytes

TEST_F(StreamTest, RecordBytesFollowTheLayout) {
  // The peer returns what it receives, so the test reads back exactly the bytes the record writer
  // produced.
  Halves h([](transact_t* t) { hx_test::TransactionPeer::echo_until_closed(t); });
  transact_t* c = h.client();
  const u64 error = es_create(ZN_ERROR_BLOB_NOT_FOUND, "BLOB 01 is not in the zarnel.");
  // The record carries the error in its wire layout, so the expected size and bytes are built from
  // this text and not from the message given to es_create.
  const std::string wire = es_text(error, ES_LAYOUT_WIRE);
  zn_stream_record clean{
      ZN_STREAM_BUFFER_PLAIN, 4096, 0, 0x123456789A, 4096, 0, 0, 0, nullptr, 0, 0, 0};
  // This record refers to error without taking it over, so the handle must live through the size
  // call and the write and is freed at the end of the test.
  zn_stream_record failed{ZN_STREAM_BUFFER_PLAIN, 100, 0, 7, 100, 0x55, 0, 0, nullptr, error, 0, 0};
  EXPECT_EQ(zn_stream_record_size(&clean), 60u);
  EXPECT_EQ(zn_stream_record_size(&failed), 56u + 8 + wire.size());
  Bytes echoed;
  // The frame turns a raise inside the lambda into the returned error, which is then expected to
  // be empty.
  const u64 es = zn_trans_client_frame(c, [&](u64*) {
    zn_stream_write_record_x(c, 8, &clean);
    zn_stream_write_record_x(c, 8, &failed);
    tr_send_eot_x(c);
    // Once the peer's EOT has arrived, the whole echo is queued, so the drain that follows cannot
    // miss a late part.
    tr_wait_eot_x(c);
    echoed = drain(c, 9)[8];
    tr_end_x(c);
  });
  EXPECT_EQ(text_of(es), "");
  Bytes expected = plain_record(4096, 0, 0x123456789A, 4096, 0, 0, 0, "");
  ASSERT_EQ(expected.size(), 64u) << "size field 60 and the 8-byte empty error block";
  // The expected bytes come from plain_record and not from the writer under test, so a mistake in
  // the writer's layout cannot cancel itself out. Appending the second record also shows that
  // nothing separates two records on the channel.
  append(&expected, plain_record(100, 0, 7, 100, 0x55, 0, ZN_ERROR_BLOB_NOT_FOUND, wire));
  EXPECT_EQ(echoed, expected);
  es_free(error);
}

// The reader against records a peer may send: each case in its own
// transaction of an echo peer, so a refused record leaves nothing behind.
TEST_F(StreamTest, RecordReaderRefusesWhatItCannotHold) {
  Halves h([](transact_t* t) { hx_test::TransactionPeer::echo_until_closed(t); });
  transact_t* c = h.client();
  // Builds a shared memory record. After the size field come 4 bytes of type, 48 of fields, 4 of
  // segment type, 4 of key length, the key, and 8 for an empty error block: 68 plus the key. The
  // size is a parameter so that a case can state one that disagrees with the key.
  auto shared = [](u32 size, u32 segment_type, u32 key_length, const Bytes& key) {
    Bytes b;
    be(&b, size, 4);
    be(&b, 0x43E5D61C, 4);
    for (int i = 0; i < 6; i++) be(&b, 0, 8);
    be(&b, segment_type, 4);
    be(&b, key_length, 4);
    append(&b, key);
    be(&b, 4, 4);
    be(&b, 0, 4);
    return b;
  };
  // The size goes from 60 to 65 and five filler bytes follow. The reader must skip them to find
  // the next record; token 4 in the second read proves that it landed on the right byte.
  Bytes padded = plain_record(10, 0, 0, 10, 3, 0, 0, "");
  padded[3] += 5;  // size covers five bytes more than the fields
  append(&padded, Bytes(5, 0xEE));
  append(&padded, plain_record(20, 0, 0, 20, 4, 0, 0, ""));
  Bytes small = plain_record(10, 0, 0, 10, 0, 0, 0, "");
  small[3] = 59;
  Bytes large = plain_record(10, 0, 0, 10, 0, 0, 0, "");
  large[1] = 0x02;  // size 0x20001: one byte beyond the limit
  large[2] = 0x00;
  large[3] = 0x01;
  // Byte 4 is the top byte of the buffer type, so the reader sees 0x1156ddcd and names that value
  // in its message.
  Bytes unknown = plain_record(10, 0, 0, 10, 0, 0, 0, "");
  unknown[4] = 0x11;
  // Byte 59 is the low byte of the error block's length, raised from 4 to 40. The record would
  // then need 56 + 40 = 96 bytes while its size still says 60, and those two numbers appear in the
  // message.
  Bytes big_block = plain_record(10, 0, 0, 10, 0, 0, 0, "");
  big_block[59] = 40;  // the error block claims more than the size leaves
  Bytes truncated = plain_record(10, 0, 0, 10, 0, 0, 0, "");
  truncated[2] = 1;  // size 316: the bytes end first
  const struct {
    const char* name;
    Bytes bytes;
    u64 expected_token;  // of the second record read, 0 for one record
    // In the two key cases the first number in the message is the size less the 60 bytes before
    // the key: 68 - 60 = 8 and 368 - 60 = 308. The 300-byte key would fit into 308, so that record
    // is refused for the limit of 255 and not for lack of room.
    std::string result;
  } cases[] = {
      {"padding skipped", padded, 4, ""},
      {"size below 60", small, 0,
       "8: The request size parameter is too small, it is 59, needs to be at least 60."},
      {"size above 128 KiB", large, 0, "8: The request size 131073 is above the limit of 131072."},
      {"unknown buffer type", unknown, 0, "8: Unknown buffer type 0x1156ddcd."},
      {"segment type 2", shared(68, 2, 0, {}), 0, "8: Unknown buffer type 0x2."},
      {"key longer than 255", shared(68 + 300, 1, 300, Bytes(300, 'k')), 0,
       "8: The shared memory key parameter is too small, it is 308, needs to be at least 300."},
      {"key beyond the size", shared(68, 1, 9, Bytes(9, 'k')), 0,
       "8: The shared memory key parameter is too small, it is 8, needs to be at least 9."},
      {"error block beyond the size", big_block, 0,
       "8: The request size parameter is too small, it is 60, needs to be at least 96."},
      {"size beyond the bytes sent", truncated, 0, "10021: Network transaction error."},
      {"shared record read whole", shared(68 + 3, 3, 3, word("key")), 0,
       "7: Asynchronous retrieve into shared memory is not supported."},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string result;
    u64 second_token = 0;
    // A fresh rope for each case, so the emptiness test at the end also shows that the reader
    // leaves no key behind, even for the shared record it could read whole.
    rope* key = rope_create(nullptr);
    const u64 es = zn_trans_client_frame(c, [&](u64*) {
      tr_write_x(c, 8, cs.bytes.data(), cs.bytes.size());
      tr_send_eot_x(c);
      // Reading starts after the echo has ended. The truncated record then meets the end of the
      // bytes and fails, where an open channel would leave the reader waiting.
      tr_wait_eot_x(c);
      zn_stream_record r{};
      r.key = key;
      result = text_of(zn_stream_read_record(c, 8, &r));
      EXPECT_EQ(r.error, 0u);
      // A second read makes sense only when the first record was accepted and the case has a
      // second one; otherwise second_token stays 0, which is what those cases expect.
      if (result.empty() && cs.expected_token != 0) {
        zn_stream_record next{};
        EXPECT_EQ(text_of(zn_stream_read_record(c, 8, &next)), "");
        second_token = next.token;
      }
      // A refused record can leave unread bytes on the channel. They are discarded so that the
      // transaction can end and the same client can start the next case.
      tr_discard_input_x(c);
      tr_end_x(c);
    });
    EXPECT_EQ(text_of(es), "");
    EXPECT_EQ(result, cs.result);
    EXPECT_EQ(second_token, cs.expected_token);
    EXPECT_TRUE(rope_is_empty(key));
    rope_destroy(key);
  }
}

TEST_F(StreamTest, RequestChannelsOfACreate) {
  std::map<u16, Bytes> request;
  bool early = false;
  u8 close_command = 0;
  Bytes tag_bytes(tag_width());
  // Each byte of the tag differs from its neighbours, so a shifted or repeated byte would show in
  // the comparison after the close.
  for (u64 i = 0; i < tag_bytes.size(); i++) tag_bytes[i] = static_cast<u8>(0xA0 + i);
  Halves h([&](transact_t* t) {
    request = take_request_x(t, true, &early);
    close_command = command_x(t);
    put_x(t, 4, tag_bytes);
    zn_trans_send_error_x(t, 0, 0, 1);
    Bytes stats;
    // The order is input, unique before, unique after: 1000 is expected back as input and 300 as
    // unique_after.
    for (u64 v : {1000, 600, 300}) be(&stats, v, 8);  // no valid byte: valid
    put_x(t, 7, stats);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
  });
  const zn_stream_link l = link(h.client(), {ZN_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH,
                                             ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS});
  // 0x51234 is wider than the two bytes expected on channel 4. These are 0x12 0x34, so only its
  // low 16 bits travel.
  const zn_stream_filter_request f{ZN_STREAM_FILTER_METADATA | 0x100, nullptr, 0x51234, 1};
  const zn_stream_store_options o{1, 1, 0, 1};
  zn_trans_stream* s = nullptr;
  ASSERT_EQ(text_of(zn_trans_stream_create(&l, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY,
                                           &f, &o, 1, nullptr, nullptr, &s)),
            "");
  zn_blob_tag tag;
  EXPECT_EQ(text_of(zn_trans_stream_close(s, &tag)), "");
  // The peer writes request, early and close_command while the client runs, so they are compared
  // only after it has finished.
  h.join();
  const std::map<u16, Bytes> expected = {
      {0, word("StreamBLOB")}, {1, word("CreateBLOB")}, {2, word("WriteOnly")},
      {3, word("CheckData")},  {4, {0x12, 0x34}},       {9, {0, 0, 0, 3}},
      {10, word("No")},        {11, word("Yes")},       {13, word("Yes")},
      {16, word("Yes")},       {21, word("Yes")},
  };
  EXPECT_EQ(request, expected);
  EXPECT_TRUE(early) << "channels 9, 10, 11, 13 and 16 go before 2 to 4";
  EXPECT_EQ(close_command, ZN_STREAM_COMMAND_CLOSE);
  EXPECT_EQ(Bytes(zn_blob_tag_get_bytes(&tag), zn_blob_tag_get_bytes(&tag) + tag_width()),
            tag_bytes);
  zn_operation_statistics stats;
  zn_operation_statistics_initialise(&stats);
  // The server has already ended its transaction, so this call must answer from the statistics
  // that arrived during the close.
  EXPECT_EQ(text_of(zn_trans_stream_get_operation_statistics(s, &stats)), "");
  EXPECT_TRUE(stats.valid);
  EXPECT_EQ(stats.input, 1000u);
  EXPECT_EQ(stats.unique_after, 300u);
  zn_trans_stream_destroy(s, nullptr);
}

TEST_F(StreamTest, RequestChannelsOfAnOpenThenReads) {
  std::map<u16, Bytes> request;
  std::vector<u64> wanted;
  Halves h([&](transact_t* t) {
    request = take_request_x(t, false);
    // An open is answered with the blob's length on channel 2. The same channel later carries the
    // count of each read.
    put_be_x(t, 2, 150, 8);
    // For each read the command comes on channel 6 and the asked length on channel 7; the data
    // goes back on channel 3 and its count on channel 2. The fill byte equals the count, so the
    // first buffer holds 100 bytes of value 100.
    for (u64 n : {100u, 50u}) {
      EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_READ);
      wanted.push_back(read_be_x(t, 7, 8));
      put_x(t, 3, Bytes(n, static_cast<u8>(n)));
      put_be_x(t, 2, n, 8);
    }
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_CLOSE);
    end_with_x(t, 0, nullptr);
  });
  const zn_stream_link l = link(h.client(), {});
  Bytes tag_bytes(tag_width(), 0x5A);
  zn_blob_tag tag;
  zn_blob_tag_initialise(&tag, tag_bytes.data(), tag_width());
  zn_trans_stream* s = nullptr;
  ASSERT_EQ(text_of(open_retrieve(l, &tag, &s)), "");
  EXPECT_EQ(zn_trans_stream_get_length(s), 150u);
  Bytes buffer(100);
  u64 n = 0;
  EXPECT_EQ(text_of(zn_trans_stream_read(s, buffer.data(), 100, &n)), "");
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(buffer, Bytes(100, 100));
  EXPECT_EQ(text_of(zn_trans_stream_read(s, buffer.data(), 100, &n)), "");
  EXPECT_EQ(n, 50u) << "the smaller count the server reports";
  // 100 + 50 reaches the length of 150 announced at the open.
  EXPECT_TRUE(zn_trans_stream_at_end(s));
  EXPECT_EQ(text_of(zn_trans_stream_close(s, nullptr)), "");
  h.join();
  const std::map<u16, Bytes> expected = {
      {0, word("StreamBLOB")}, {1, word("OpenBLOB")}, {2, word("ReadOnly")},
      {5, tag_bytes},          {13, word("No")},
  };
  EXPECT_EQ(request, expected);
  // The client sends the length the caller asked for, even in the second read, where only 50 bytes
  // remain.
  EXPECT_EQ(wanted, (std::vector<u64>{100, 100}));
  zn_trans_stream_destroy(s, nullptr);
}

TEST_F(StreamTest, OpenOfAnUnknownTagGivesTheServersError) {
  Halves h([&](transact_t* t) {
    take_request_x(t, false);
    end_with_x(t, ZN_ERROR_BLOB_NOT_FOUND, "BLOB 5A is not in the zarnel.");
  });
  const zn_stream_link l = link(h.client(), {});
  zn_blob_tag tag;
  zn_blob_tag_initialise(&tag, nullptr, tag_width());
  // Starts as a non-null pointer so that the final comparison proves the failed open stored null,
  // and did not merely leave the variable alone.
  zn_trans_stream* s = reinterpret_cast<zn_trans_stream*>(&tag);
  EXPECT_EQ(text_of(open_retrieve(l, &tag, &s)), "5: BLOB 5A is not in the zarnel.");
  EXPECT_EQ(s, nullptr);
}

TEST_F(StreamTest, SkipCompactionOverSixteenChannelsSendsNothing) {
  Halves h([](transact_t* t) { hang_x(t); });
  const zn_stream_link l = link(h.client(), {});
  // Must come after link(), which sets 32 channels. With 16, the request is refused with the
  // stream left null.
  tr_set_channel_count(h.client(), 16);
  const zn_stream_filter_request f = no_filter();
  const zn_stream_store_options o{0, 1, 0, 0};
  zn_trans_stream* s = nullptr;
  EXPECT_EQ(text_of(zn_trans_stream_create(&l, ZN_STREAM_MODE_CREATE, ZN_STREAM_ACCESS_WRITE_ONLY,
                                           &f, &o, 1, nullptr, nullptr, &s)),
            "7: The server does not support the skip compaction request. Try upgrading the "
            "server.");
  EXPECT_EQ(s, nullptr);
}

// ------------------------------------------------------------------ a scripted server

// What a server may do wrong, or late, after the request: one row each,
// with the code the client gives and whether the stream is closed after.
TEST_F(StreamTest, ScriptedServerFaults) {
  using Script = std::function<void(transact_t*, u64 tag_width)>;
  using Action = std::function<u64(zn_trans_stream*, std::string * detail)>;
  // Asks for 100 bytes. The scripts for the open cases are written against that number.
  auto read100 = [](zn_trans_stream* s, std::string*) {
    Bytes b(100);
    u64 n = 0;
    return zn_trans_stream_read(s, b.data(), 100, &n);
  };
  const u64 width = tag_width();
  auto range_write = [width](zn_trans_stream* s, std::string* detail) {
    zn_blob_tag source;
    zn_blob_tag_initialise(&source, nullptr, width);
    // Both outputs are reported through detail even when the call fails, so a refused range has to
    // read "0 clean" there.
    u64 written = 0;
    bool corrupt = false;
    const u64 es = zn_trans_stream_write_blob_range(s, &source, true, 10, 500, &written, &corrupt);
    *detail = std::to_string(written) + (corrupt ? " corrupt" : " clean");
    return es;
  };
  auto close_with_tag = [](zn_trans_stream* s, std::string*) {
    zn_blob_tag tag;
    return zn_trans_stream_close(s, &tag);
  };
  // A write gets no reply from the server, so an error it causes may surface only in the next call
  // that waits for one. Either call may return it, which keeps the case independent of timing.
  auto write_then_statistics = [](zn_trans_stream* s, std::string*) {
    const Bytes data(1000, 7);
    const u64 es = zn_trans_stream_write(s, data.data(), data.size());
    if (es) return es;
    zn_operation_statistics stats;
    zn_operation_statistics_initialise(&stats);
    return zn_trans_stream_get_operation_statistics(s, &stats);
  };
  auto serve_range = [](transact_t* t, u64 width) {
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_WRITE_BLOB_RANGE);
    EXPECT_EQ(read_be_x(t, 14, 3), 0x596573u) << "\"Yes\"";
    // The tag is wider than the 8 bytes read_be_x can return, so it is taken byte by byte. The
    // values are not examined; reading them just clears channel 15.
    for (u64 i = 0; i < width; i++) read_be_x(t, 15, 1);
    EXPECT_EQ(read_be_x(t, 18, 8), 10u);
    EXPECT_EQ(read_be_x(t, 17, 8), 500u);
  };
  auto serve_read = [](transact_t* t) {
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_READ);
    EXPECT_EQ(read_be_x(t, 7, 8), 100u);
  };
  const struct {
    const char* name;
    bool create;
    Action action;
    Script script;
    std::string result;
    std::string detail;  // what the action reports besides its result
    bool closed;
  } cases[] = {
      {"count above the asked length", false, read100,
       [&](transact_t* t, u64) {
         // The count of 101 exceeds the 100 asked for. The client must refuse it before writing
         // past the caller's buffer, and it then closes the stream.
         serve_read(t);
         put_x(t, 3, Bytes(101, 1));
         put_be_x(t, 2, 101, 8);
         hang_x(t);
       },
       "10021: Server sent too much data.", "", true},
      {"data beyond the count", false, read100,
       [&](transact_t* t, u64) {
         // Here the count is within the asked length but ten of the 60 bytes have no place in it,
         // so the data and the count contradict each other.
         serve_read(t);
         put_x(t, 3, Bytes(60, 1));
         put_be_x(t, 2, 50, 8);
         hang_x(t);
       },
       "10021: Internal reference #B2F51D03. | Error detected in the ZNP protocol.", "", true},
      {"short data, then the end", false, read100,
       [&](transact_t* t, u64) {
         // The count is sent first, so the client knows that 60 of the 100 bytes are still due
         // when the transaction ends. The status is clean, which makes this a protocol error and
         // not one reported by the server.
         serve_read(t);
         put_be_x(t, 2, 100, 8);
         put_x(t, 3, Bytes(40, 1));
         end_with_x(t, 0, nullptr);
       },
       "10021: Internal reference #B2F51D03. | Error detected in the ZNP protocol.", "", true},
      {"EOT in the middle of the stream", false, read100,
       [&](transact_t* t, u64) {
         serve_read(t);
         end_with_x(t, ZN_ERROR_CORRUPTION, "Data corruption detected.");
       },
       "6: Data corruption detected.", "", true},
      {"EOT after unacknowledged writes", true, write_then_statistics,
       [&](transact_t* t, u64) {
         // The data on channel 8 is left unread and the error is sent straight away, while the
         // client may still be in its write or already asking for statistics.
         EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_WRITE);
         EXPECT_EQ(read_be_x(t, 7, 8), 1000u);
         end_with_x(t, ZN_ERROR_DISK_LIMIT, "MaxDisk exceeded.");
       },
       "10013: MaxDisk exceeded.", "", true},
      {"EOT without a status", false, read100,
       [&](transact_t* t, u64) {
         // No status goes out before EOT, so the client has no server error to pass on and reports
         // an abort of its own wording.
         serve_read(t);
         tr_send_eot_x(t);
         tr_wait_eot_x(t);
         tr_end_x(t);
       },
       "10021: The transaction was aborted by the server.", "", true},
      {"a reply channel ended without EOT", false, read100,
       [&](transact_t* t, u64) {
         serve_read(t);
         // Ends the channel on which the read count is due, without EOT for the transaction. The
         // script then waits, so it is the client that has to give up.
         tr_send_eoc_x(t, 2);
         hang_x(t);
       },
       "10021: Expecting EOT. | Network connection lost.", "", true},
      {"23 bytes of statistics", true, close_with_tag,
       [&](transact_t* t, u64 width) {
         EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_CLOSE);
         put_x(t, 4, Bytes(width, 0x44));
         zn_trans_send_error_x(t, 0, 0, 1);
         // One byte less than the three 8-byte counters need. The tag and status before it are
         // correct, so only the statistics can cause the failure.
         put_x(t, 7, Bytes(23, 0));
         tr_send_eot_x(t);
         tr_wait_eot_x(t);
         tr_end_x(t);
       },
       "10026: Not all of the operation statistics have been supplied by the server.", "", true},
      {"a tag one byte short", true, close_with_tag,
       [&](transact_t* t, u64 width) {
         EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_CLOSE);
         put_x(t, 4, Bytes(width - 1, 0x44));
         end_with_x(t, 0, nullptr);
       },
       "10021: Internal reference #A3EB5747. | Error retrieving BLOB tag.", "", true},
      {"late channel-6 word", true, range_write,
       [&](transact_t* t, u64 width) {
         serve_range(t, width);
         // The count alone does not finish the reply: the word on channel 6 says whether the
         // source is corrupt. A client that returned after the count would report "500 clean"
         // here.
         put_be_x(t, 5, 500, 8);
         put_x(t, 6, word("Yes"));  // a parcel of its own, after the count
         serve_close_x(t, width);
       },
       "", "500 corrupt", false},
      {"range of a clean source", true, range_write,
       [&](transact_t* t, u64 width) {
         serve_range(t, width);
         put_be_x(t, 5, 500, 8);
         put_x(t, 6, word("No"));
         serve_close_x(t, width);
       },
       "", "500 clean", false},
      // The server's own order on a refusal: the reply words, then its
      // error and EOT. The range write itself must fail.
      {"refused range after its reply words", true, range_write,
       [&](transact_t* t, u64 width) {
         serve_range(t, width);
         put_be_x(t, 5, 0, 8);
         put_x(t, 6, word("No"));
         end_with_x(t, ZN_ERROR_CORRUPTION, "Source BLOB is corrupt.");
       },
       "6: Source BLOB is corrupt.", "0 clean", true},
      {"range answered by the end", true, range_write,
       [&](transact_t* t, u64 width) {
         // No count and no word are sent, so the client meets the end of the transaction while
         // waiting for them and must return the server's status.
         serve_range(t, width);
         end_with_x(t, ZN_ERROR_CORRUPTION, "Source BLOB is corrupt.");
       },
       "6: Source BLOB is corrupt.", "0 clean", true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Halves h([&](transact_t* t) {
      take_request_x(t, cs.create);
      // An open does not return until the length has come. A create gets no reply to its request,
      // so its script starts directly with the first command.
      if (!cs.create) put_be_x(t, 2, 1000, 8);
      cs.script(t, width);
    });
    const zn_stream_link l = link(h.client(), {ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS,
                                               ZN_SERVER_FEATURES_TAG_AND_FINISH});
    zn_blob_tag tag;
    zn_blob_tag_initialise(&tag, nullptr, width);
    zn_trans_stream* s = nullptr;
    ASSERT_EQ(text_of(cs.create ? create_store(l, &s) : open_retrieve(l, &tag, &s)), "");
    std::string detail;
    EXPECT_EQ(text_of(cs.action(s, &detail)), cs.result);
    EXPECT_EQ(detail, cs.detail);
    EXPECT_EQ(zn_trans_stream_is_closed(s), cs.closed);
    // Only the two accepted ranges leave the stream open. Their scripts end in serve_close_x,
    // which waits for this close.
    if (!zn_trans_stream_is_closed(s)) {
      EXPECT_EQ(text_of(zn_trans_stream_close(s, nullptr)), "");
    }
    zn_trans_stream_destroy(s, nullptr);
  }
}

// A large read's data is copied into the caller's buffer as it arrives:
// the receiver recycles a few parcel blocks instead of queueing the whole
// read until its count, which the server sends last.
TEST_F(StreamTest, LargeReadIsTakenAsItArrives) {
  const u64 size = 16u << 20;
  Bytes data(size);
  // i * 7 alone repeats every 256 bytes. The second term adds one per 4096 bytes, so data copied
  // 4096 bytes from its place differs by 1 and is noticed.
  for (u64 i = 0; i < size; i++) data[i] = static_cast<u8>(i * 7 + (i >> 12));
  Halves h([&](transact_t* t) {
    take_request_x(t, false);
    put_be_x(t, 2, size, 8);
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_READ);
    EXPECT_EQ(read_be_x(t, 7, 8), size);
    for (u64 at = 0; at < size; at += 1 << 20) tr_write_x(t, 3, data.data() + at, 1 << 20);
    tr_flush_x(t, 3);
    put_be_x(t, 2, size, 8);
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_CLOSE);
    end_with_x(t, 0, nullptr);
  });
  const zn_stream_link l = link(h.client(), {});
  zn_blob_tag tag;
  zn_blob_tag_initialise(&tag, nullptr, tag_width());
  zn_trans_stream* s = nullptr;
  ASSERT_EQ(text_of(open_retrieve(l, &tag, &s)), "");
  // Taken after the open, so the difference below counts only the blocks allocated during the
  // read.
  const u64 blocks_before = tr_get_parcel_blocks_allocated(h.client());
  Bytes back(size);
  u64 n = 0;
  ASSERT_EQ(text_of(zn_trans_stream_read(s, back.data(), size, &n)), "");
  EXPECT_EQ(n, size);
  EXPECT_TRUE(back == data);
  // 64 parcels of 256 KiB went by; queueing them took a block each.
  EXPECT_LE(tr_get_parcel_blocks_allocated(h.client()) - blocks_before, 8u);
  EXPECT_EQ(text_of(zn_trans_stream_close(s, nullptr)), "");
  zn_trans_stream_destroy(s, nullptr);
}

// ------------------------------------------------------------------ commands with replies

TEST_F(StreamTest, CommandsOfAStoreAndTheirReplies) {
  const u64 width = tag_width();
  std::vector<u64> seeks;
  Bytes released_key;
  u64 shared_offset = 0;
  Halves h([&](transact_t* t) {
    take_request_x(t, true);
    // The script reads the commands in the order of the client's calls below, so a call added or
    // moved there needs the same change here.
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_GET_TAG);
    put_x(t, 4, Bytes(width, 0x77));
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_GET_OPERATION_STATISTICS);
    Bytes stats;
    for (u64 v : {10, 20, 30}) be(&stats, v, 8);
    put_x(t, 7, stats);
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_SEEK);
    // The first seek the server sees is the one to 512, because seeking to the current position 0
    // is answered without traffic.
    seeks.push_back(read_be_x(t, 7, 8));
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_WRITE_SHARED);
    EXPECT_EQ(read_be_x(t, 7, 8), 4096u);
    EXPECT_EQ(read_be_x(t, 19, 4), 3u);
    shared_offset = read_be_x(t, 12, 8);
    // The key of the shared write travels on channel 8 as a 4-byte length and then its bytes. For
    // "segment-1" the length is 9.
    const u64 key_length = read_be_x(t, 8, 4);
    for (u64 i = 0; i < key_length; i++)
      released_key.push_back(static_cast<u8>(read_be_x(t, 8, 1)));
    put_x(t, 3, word("Complete"));
    // The replies are 8 bytes each and drive the four releases below: done, in use, not found, and
    // a word the client does not know. The first three leave the stream open; the unknown one is a
    // protocol error and closes it.
    for (const char* reply : {"Complete", "BusyBusy", "NotFound", "Garbage!"}) {
      EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_RELEASE_SEGMENT);
      const u64 n = read_be_x(t, 8, 4);
      for (u64 i = 0; i < n; i++) read_be_x(t, 8, 1);
      put_x(t, 3, word(reply));
    }
    hang_x(t);
  });
  const zn_stream_link l = link(h.client(), {ZN_SERVER_FEATURES_TAG_AND_FINISH,
                                             ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS});
  zn_trans_stream* s = nullptr;
  ASSERT_EQ(text_of(create_store(l, &s)), "");
  zn_blob_tag tag;
  EXPECT_EQ(text_of(zn_trans_stream_get_tag(s, &tag)), "");
  EXPECT_EQ(zn_blob_tag_get_bytes(&tag)[0], 0x77);
  zn_operation_statistics stats;
  zn_operation_statistics_initialise(&stats);
  EXPECT_EQ(text_of(zn_trans_stream_get_operation_statistics(s, &stats)), "");
  EXPECT_EQ(stats.unique_before, 20u);
  EXPECT_EQ(text_of(zn_trans_stream_seek(s, 0)), "") << "the position: nothing is sent";
  EXPECT_EQ(text_of(zn_trans_stream_seek(s, 512)), "");
  rope* key = rope_create("segment-1");
  EXPECT_EQ(text_of(zn_trans_stream_write_shared(s, key, 3, 64, 4096)), "");
  // The shared write moves the position just as a plain one does: 512 from the seek plus 4096
  // gives 4608, which is also the new length.
  EXPECT_EQ(zn_trans_stream_tell(s), 512u + 4096);
  EXPECT_EQ(zn_trans_stream_get_length(s), 512u + 4096);
  EXPECT_EQ(text_of(zn_trans_stream_release_segment(s, key)), "");
  EXPECT_EQ(text_of(zn_trans_stream_release_segment(s, key)),
            "10019: The shared memory segment \"segment-1\" is currently in use.");
  EXPECT_EQ(text_of(zn_trans_stream_release_segment(s, key)),
            "50005: The shared memory segment \"segment-1\" can not be found.");
  EXPECT_FALSE(zn_trans_stream_is_closed(s));
  EXPECT_EQ(text_of(zn_trans_stream_release_segment(s, key)),
            "10021: Error detected in the ZNP protocol.");
  EXPECT_TRUE(zn_trans_stream_is_closed(s));
  rope_destroy(key);
  h.finish();
  EXPECT_EQ(seeks, std::vector<u64>{512});
  EXPECT_EQ(shared_offset, 64u);
  EXPECT_EQ(released_key, word("segment-1"));
  zn_trans_stream_destroy(s, nullptr);
}

// What a retrieve or a server without the feature refuses, without traffic
// (the peer would fail the test on any byte).
TEST_F(StreamTest, RefusalsWithoutTraffic) {
  bool silent = false;
  Halves h([&](transact_t* t) {
    take_request_x(t, false);
    put_be_x(t, 2, 10, 8);
    // The first command to arrive must be the close. Had one of the refused calls sent a command,
    // it would be read here in its place.
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_CLOSE);
    silent = tr_bytes_available(t, 6) == 0 && tr_bytes_available(t, 20) == 0;
    end_with_x(t, 0, nullptr);
  });
  // The feature for reading a tag early is offered, yet the call is still refused, because this
  // stream is a retrieve.
  const zn_stream_link l = link(h.client(), {ZN_SERVER_FEATURES_TAG_AND_FINISH});
  zn_blob_tag tag;
  zn_blob_tag_initialise(&tag, nullptr, tag_width());
  zn_trans_stream* s = nullptr;
  ASSERT_EQ(text_of(open_retrieve(l, &tag, &s)), "");
  EXPECT_EQ(text_of(zn_trans_stream_get_tag(s, &tag)),
            "7: The server does not support access to the tag without closing the stream.");
  zn_operation_statistics stats;
  zn_operation_statistics_initialise(&stats);
  EXPECT_EQ(text_of(zn_trans_stream_get_operation_statistics(s, &stats)),
            "7: The server does not support access to the operation statistics.");
  zn_stream_request* r = zn_stream_request_create(8, 0, 0, 8);
  EXPECT_EQ(text_of(zn_trans_stream_issue_requests(s, &r, 1)),
            "7: The asynchronous retrieve operation is not supported by the server.");
  // A refused request remains the caller's, so it is destroyed here and not by the stream.
  zn_stream_request_destroy(r);
  EXPECT_EQ(text_of(zn_trans_stream_close(s, nullptr)), "");
  h.join();
  EXPECT_TRUE(silent);
  EXPECT_EQ(text_of(zn_trans_stream_get_operation_statistics(s, &stats)),
            "7: Zarnel feature is not supported.");
  zn_trans_stream_destroy(s, nullptr);
}

// With a link compression method the store's data (channel 8) and the
// retrieve's data (channel 3) travel compressed and arrive byte for byte.
TEST_F(StreamTest, LinkCompressionOfTheDataChannels) {
  Bytes data(200000);
  for (u64 i = 0; i < data.size(); i++) data[i] = static_cast<u8>((i * 7) % 13);
  Bytes stored;
  // One peer serves two transactions in turn on the same pair: first the store, then the retrieve
  // that returns what was stored.
  Halves h([&](transact_t* t) {
    take_request_x(t, true);
    // Has to be switched on before the first byte of channel 8 is read, otherwise compressed data
    // would be taken as plain.
    tr_enable_decompression_x(t, 8);
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_WRITE);
    // Channel 7 carries the length before compression, so it gives the size of the buffer for the
    // decompressed bytes.
    stored.resize(read_be_x(t, 7, 8));
    bool complete = false;
    u64 count = 0;
    EXPECT_EQ(text_of(tr_read_exact(t, 8, stored.data(), stored.size(), &complete, &count)), "");
    EXPECT_TRUE(complete);
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_CLOSE);
    end_with_x(t, 0, nullptr);
    take_request_x(t, false);
    tr_enable_compression_x(t, 3, COMPRESS_GZIP);
    put_be_x(t, 2, stored.size(), 8);
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_READ);
    read_be_x(t, 7, 8);
    put_x(t, 3, stored);
    put_be_x(t, 2, stored.size(), 8);
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_CLOSE);
    end_with_x(t, 0, nullptr);
  });
  zn_stream_link l = link(h.client(), {});
  l.compression = COMPRESS_GZIP;
  zn_trans_stream* s = nullptr;
  ASSERT_EQ(text_of(create_store(l, &s)), "");
  EXPECT_EQ(text_of(zn_trans_stream_write(s, data.data(), data.size())), "");
  EXPECT_EQ(text_of(zn_trans_stream_close(s, nullptr)), "");
  zn_trans_stream_destroy(s, nullptr);
  zn_blob_tag tag;
  zn_blob_tag_initialise(&tag, nullptr, tag_width());
  ASSERT_EQ(text_of(open_retrieve(l, &tag, &s)), "");
  Bytes back(data.size());
  u64 n = 0;
  EXPECT_EQ(text_of(zn_trans_stream_read(s, back.data(), back.size(), &n)), "");
  EXPECT_EQ(text_of(zn_trans_stream_close(s, nullptr)), "");
  zn_trans_stream_destroy(s, nullptr);
  h.join();
  EXPECT_EQ(stored, data);
  EXPECT_EQ(back, data);
}

// ------------------------------------------------------------------ asynchronous retrieve

TEST_F(StreamTest, AsynchronousRequestsAndResults) {
  std::vector<u64> blob_offsets;
  // Starts at 1 so that the final comparison with 0 also proves the peer reached the check.
  u64 count_check = 1;
  Halves h([&](transact_t* t) {
    take_request_x(t, false);
    put_be_x(t, 2, 1 << 20, 8);
    // First exchange: two requests, two tokens.
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_ISSUE_REQUESTS);
    const u64 count = read_be_x(t, 20, 4);
    // A clean plain record takes 64 bytes on the channel, so waiting for two of them makes the
    // available byte count below steady enough to check against the request count.
    tr_wait_for_bytes_x(t, 20, 2 * 64);
    count_check = zn_stream_check_request_count(count, tr_bytes_available(t, 20));
    for (u64 i = 0; i < count; i++) {
      zn_stream_record r{};
      EXPECT_EQ(zn_stream_read_record(t, 20, &r), 0u);
      blob_offsets.push_back(r.blob_offset);
    }
    // The reply is a count of 2, the tokens 7 and 9 in request order, and an empty error block:
    // length 4 and code 0.
    Bytes reply;
    be(&reply, 2, 4);
    be(&reply, 7, 8);
    be(&reply, 9, 8);
    be(&reply, 4, 4);
    be(&reply, 0, 4);
    put_x(t, 8, reply);
    // Second: the result of token 9 with 5 bytes.
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_NEXT_RESULT);
    EXPECT_EQ(read_be_x(t, 20, 4), 250u);
    Bytes result;
    be(&result, 4, 4);
    be(&result, 0, 4);
    // Token 9 is answered while 7 is still pending, so the client must match results by token and
    // not by order. The 5 is the length of the data on channel 3, less than the 16 asked for.
    append(&result, plain_record(16, 0, 4000, 16, 9, 5, 0, ""));
    put_x(t, 3, word("abcde"));
    put_x(t, 8, result);
    // Third: cancel token 7.
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_CANCEL_REQUEST);
    EXPECT_EQ(read_be_x(t, 20, 8), 7u);
    put_x(t, 8, Bytes{0, 0, 0, 4, 0, 0, 0, 0});
    // Fourth: a count that matches nothing, then the client's abort.
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_ISSUE_REQUESTS);
    const u64 again = read_be_x(t, 20, 4);
    for (u64 i = 0; i < again; i++) {
      zn_stream_record r{};
      EXPECT_EQ(zn_stream_read_record(t, 20, &r), 0u);
    }
    // Says one token for two requests and sends no more. The client cannot tell which request was
    // taken, so it has to drop the stream.
    put_be_x(t, 8, 1, 4);
    EXPECT_EQ(command_x(t), ZN_STREAM_COMMAND_ABORT);
    end_with_x(t, 0, nullptr);
  });
  const zn_stream_link l = link(h.client(), {ZN_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE});
  zn_blob_tag tag;
  zn_blob_tag_initialise(&tag, nullptr, tag_width());
  zn_trans_stream* s = nullptr;
  ASSERT_EQ(text_of(open_retrieve(l, &tag, &s)), "");
  zn_stream_request* requests[2] = {zn_stream_request_create(16, 0, 1000, 16),
                                    zn_stream_request_create(16, 0, 4000, 16)};
  ASSERT_EQ(text_of(zn_trans_stream_issue_requests(s, requests, 2)), "");
  EXPECT_EQ(requests[0]->token, 7u);
  EXPECT_EQ(requests[1]->token, 9u);
  zn_stream_request* done = nullptr;
  ASSERT_EQ(text_of(zn_trans_stream_next_result(s, 250, nullptr, &done)), "");
  // The result is the same object the caller issued, not a copy, and it belongs to the caller
  // again.
  ASSERT_EQ(done, requests[1]);
  EXPECT_EQ(done->data_length, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(done->buffer), 5), "abcde");
  zn_stream_request_destroy(done);
  // Token 9 has already been delivered, so the client refuses it without asking the server. The
  // script sees a single cancel, the one for token 7.
  EXPECT_EQ(text_of(zn_trans_stream_cancel_request(s, 9)), "8: Request token 0x9 is invalid.");
  EXPECT_EQ(text_of(zn_trans_stream_cancel_request(s, 7)), "");
  zn_stream_request* more[2] = {zn_stream_request_create(8, 0, 0, 8),
                                zn_stream_request_create(8, 0, 8, 8)};
  EXPECT_EQ(text_of(zn_trans_stream_issue_requests(s, more, 2)),
            "8: The number of asynchronous results does not match the number of requests. "
            "Number issued 2, received 1.");
  EXPECT_TRUE(zn_trans_stream_is_closed(s)) << "the stream is aborted";
  // The failed issue assigns no tokens and leaves both requests with the caller, who destroys them
  // on the next line.
  EXPECT_EQ(more[0]->token, 0u);
  for (zn_stream_request* r : more) zn_stream_request_destroy(r);
  h.join();
  EXPECT_EQ(blob_offsets, (std::vector<u64>{1000, 4000}));
  EXPECT_EQ(count_check, 0u);
  zn_trans_stream_destroy(s, nullptr);  // frees the request of token 7
}

// ------------------------------------------------------------------ bounds and brackets

TEST(StreamBounds, RequestCountAndSegmentRange) {
  zn_session_testing::start_halvex();
  // Each request needs at least 60 bytes, the size of the smallest record: two need 120, so 119 is
  // refused. The limit is 1024 requests; 1025 is refused although 1 << 20 bytes would be enough
  // for them.
  const struct {
    u64 count, bytes;
    bool accepted;
  } counts[] = {
      {1, 60, true},          {2, 119, false},        {1024, 1024 * 60, true},
      {1025, 1 << 20, false}, {0xFFFFFFFF, 0, false},
  };
  for (const auto& c : counts) {
    const u64 es = zn_stream_check_request_count(c.count, c.bytes);
    EXPECT_EQ(es == 0, c.accepted) << c.count << " " << c.bytes;
    if (es) {
      EXPECT_EQ(es_code(es), ZN_ERROR_INVALID_ARGUMENT);
      es_free(es);
    }
  }
  // Types 1 and 3 are accepted, and an empty range may start at the very end of the segment. 4000
  // + 97 = 4097 is one byte too far. In the last row the sum wraps to 7, so a check that simply
  // added offset and length would accept it.
  const struct {
    u32 type;
    u64 offset, length, size;
    std::string result;
  } ranges[] = {
      {1, 0, 4096, 4096, ""},
      {3, 4096, 0, 4096, ""},
      {2, 0, 1, 4096, "8: Unknown buffer type 0x2."},
      {4, 0, 1, 4096, "8: Unknown buffer type 0x4."},
      {1, 4000, 97, 4096,
       "8: The shared memory range 4000 + 97 is beyond the segment's 4096 bytes."},
      {1, 16, ~u64{0} - 8, 4096,
       "8: The shared memory range 16 + 18446744073709551607 is beyond the segment's 4096 "
       "bytes."},
  };
  for (const auto& r : ranges) {
    EXPECT_EQ(text_of(zn_stream_check_segment_range(r.type, r.offset, r.length, r.size)), r.result);
  }
}

}  // namespace
