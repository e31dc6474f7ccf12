// Golden vectors of the data-mover records, written byte by byte from the
// layouts, and round trips through the codec.
#include "plugin/datamover/dm_msg.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The expected sizes are plain numbers, not the DM_*_SIZE constants, so changing a constant by
// mistake fails here.
TEST(DmMsg, FixedSizes) {
  EXPECT_EQ(get_dm_hdr_size(nullptr), 16);
  EXPECT_EQ(get_dm_config_req_size(nullptr), 32);
  EXPECT_EQ(get_dm_open_req_size(nullptr), 48);
  EXPECT_EQ(get_dm_close_req_size(nullptr), 16);
  EXPECT_EQ(get_dm_delete_req_size(nullptr), 16);
  EXPECT_EQ(get_dm_xattr_req_size(nullptr), 20);
}

TEST(DmMsg, WriteHeaderCarries24BitLengthAndOffset) {
  dm_msg_hdr_t h = {};
  h.cmd = DM_CMD_WRITE;
  // 70000 is 1 * 65536 + 4464, so len_hi becomes 1 and len_sts 0x1170. A length above 65535 is
  // needed to exercise the high byte.
  dm_hdr_set_len(&h, 70000);
  h.handle = 0x1234;
  h.id = 5;
  h.off = 5;
  // The 0xee fill makes a byte the encoder skips visible; with a zero fill it would pass as a
  // written zero.
  Bytes w(16, 0xee);
  encode_dm_msg_hdr(nullptr, w.data(), &h);
  // Command 4, length 01 11 70, handle 12 34, id 00 05, then the eight offset bytes.
  const Bytes want = {0x04, 0x01, 0x11, 0x70, 0x12, 0x34, 0x00, 0x05,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05};
  EXPECT_EQ(w, want);

  // Decoding the same bytes again catches a decoder whose offsets drift from the encoder's.
  dm_msg_hdr_t back = {};
  decode_dm_msg_hdr(nullptr, w.data(), &back);
  EXPECT_EQ(back.cmd, DM_CMD_WRITE);
  EXPECT_EQ(dm_hdr_len(&back), 70000u);
  EXPECT_EQ(back.handle, 0x1234);
  EXPECT_EQ(back.id, 5);
  EXPECT_EQ(back.off, 5u);
}

TEST(DmMsg, LargestLengthAndHighOffset) {
  dm_msg_hdr_t h = {};
  h.cmd = DM_CMD_READ;
  // The maximum sets all three length bytes to 0xff; the command before them and the handle behind
  // them must stay untouched.
  dm_hdr_set_len(&h, DM_IO_LEN_MAX);
  // Eight different bytes, so a swapped pair or swapped 32-bit halves would show.
  h.off = 0x0102030405060708ull;
  Bytes w(16);
  encode_dm_msg_hdr(nullptr, w.data(), &h);
  const Bytes want = {0x03, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,
                      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(w, want);
}

TEST(DmMsg, ReplyStatusIsBytesTwoAndThree) {
  // Bytes 2-3 hold 0x0022, which is 34 or DM_STS_RANGE. Handle 7 and id 3 differ, so mixing them
  // up would fail.
  const Bytes w = {0x0b, 0x00, 0x00, 0x22, 0x00, 0x07, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0};
  dm_msg_hdr_t h = {};
  decode_dm_msg_hdr(nullptr, w.data(), &h);
  EXPECT_EQ(h.cmd, DM_CMD_GET_XATTR);
  EXPECT_EQ(dm_hdr_status(&h), 34);
  EXPECT_EQ(h.handle, 7);
  EXPECT_EQ(h.id, 3);
}

TEST(DmMsg, ConfigRequestOfANewClient) {
  // Value initialisation zeroes the fields not set below, and DM_CMD_CONFIG is itself 0, so the
  // expected header is sixteen zero bytes.
  dm_config_req r = {};
  r.hdr.cmd = DM_CMD_CONFIG;
  r.attrs.pref_bsz = 262144;
  r.attrs.pref_compress = 1;
  r.attrs.pref_dedup = 1;
  Bytes w(32, 0xee);
  encode_dm_config_req(nullptr, w.data(), &r);
  Bytes want(16, 0);
  // 262144 is 0x00040000, hence 00 04 00 00; the two ones follow as full 32-bit words, then the
  // spare bytes and the reserve as zeros.
  for (unsigned char b : {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                          0x00, 0x00, 0x00, 0x00}) {
    want.push_back(b);
  }
  EXPECT_EQ(w, want);
}

TEST(DmMsg, ConfigReplyDecodesEveryAttribute) {
  // Each attribute has its own value, so reading one at another's offset fails. The reserve 01 02
  // is 258; read in the wrong byte order it would be 513.
  const Bytes w = {0x00, 0,    0,    0,    0, 0, 0,    0,    0,    0,
                   0,    0,    0,    0,    0, 0, 0x00, 0x10, 0x00, 0x00,  // pref_bsz 1 MiB
                   0x00, 0x00, 0x00, 0x02,                                // pref_compress
                   0x00, 0x00, 0x00, 0x03,                                // pref_dedup
                   0xa1, 0xa2,                                            // the two unnamed bytes
                   0x01, 0x02};                                           // pref_reserve_mb 258
  dm_config_req r = {};
  decode_dm_config_req(nullptr, w.data(), &r);
  EXPECT_EQ(r.attrs.pref_bsz, 1048576u);
  EXPECT_EQ(r.attrs.pref_compress, 2u);
  EXPECT_EQ(r.attrs.pref_dedup, 3u);
  EXPECT_EQ(r.attrs.pref_spare1, 0xa1);
  EXPECT_EQ(r.attrs.pref_spare2, 0xa2);
  EXPECT_EQ(r.attrs.pref_reserve_mb, 258);
}

TEST(DmMsg, OpenRequestLayout) {
  dm_open_req r = {};
  r.hdr.cmd = DM_CMD_OPEN;
  // 31 is the highest client slot and appears as 00 1f.
  r.hdr.id = 31;
  // Aggregate order is uid, gid, w2, w3, sz. The size is 2^40 + 2, with bits in both 32-bit
  // halves, so a truncated or half-swapped size is noticed.
  r.stats = {1000, 100, 0x0a0b0c0d, 0x11223344, 0x0000010000000002ull};
  // The bits 1, 2 and 4 add up to the 7 expected in the mode word.
  r.mode = DM_OPEN_RDWR | DM_OPEN_CREATE | DM_OPEN_TRUNC;
  Bytes w(48, 0xee);
  encode_dm_open_req(nullptr, w.data(), &r);
  const Bytes want = {0x01, 0,    0,    0,    0,    0,    0x00, 0x1f, 0,    0,
                      0,    0,    0,    0,    0,    0,    0x00, 0x00, 0x03, 0xe8,  // uid 1000
                      0x00, 0x00, 0x00, 0x64,                                      // gid 100
                      0x0a, 0x0b, 0x0c, 0x0d,                                      // stats word 2
                      0x11, 0x22, 0x33, 0x44,                                      // stats word 3
                      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02,              // sz
                      0x00, 0x00, 0x00, 0x07,                                      // mode
                      0x00, 0x00, 0x00, 0x00};                                     // spare
  EXPECT_EQ(w, want);

  dm_open_req back = {};
  decode_dm_open_req(nullptr, w.data(), &back);
  EXPECT_EQ(back.hdr.id, 31);
  EXPECT_EQ(back.stats.uid, 1000u);
  EXPECT_EQ(back.stats.gid, 100u);
  EXPECT_EQ(back.stats.w2, 0x0a0b0c0du);
  EXPECT_EQ(back.stats.w3, 0x11223344u);
  EXPECT_EQ(back.stats.sz, 0x0000010000000002ull);
  EXPECT_EQ(back.mode, 7u);
}

TEST(DmMsg, XattrRequestForAnOpenFileAndByName) {
  // An open file is addressed by its handle and slot, 7 and 3 here; the by-name form carries
  // 0xffff as the handle and leaves the slot 0.
  struct Case {
    uint16_t handle, id;
    Bytes head;
  } cases[] = {
      {7, 3, {0x0b, 0, 0, 0, 0x00, 0x07, 0x00, 0x03}},
      {DM_XATTR_BY_NAME, 0, {0x0b, 0, 0, 0, 0xff, 0xff, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    dm_xattr_req r = {};
    r.hdr.cmd = DM_CMD_GET_XATTR;
    r.hdr.handle = c.handle;
    r.hdr.id = c.id;
    r.value_len = 4096;
    Bytes w(20, 0xee);
    encode_dm_xattr_req(nullptr, w.data(), &r);
    Bytes want = c.head;
    // The header's offset field stays zero and fills bytes 8-15 between the head and value_len.
    want.insert(want.end(), 8, 0);
    // 4096 is 0x1000, sent at bytes 16-19.
    for (unsigned char b : {0x00, 0x00, 0x10, 0x00}) want.push_back(b);
    EXPECT_EQ(w, want);
    dm_xattr_req back = {};
    decode_dm_xattr_req(nullptr, w.data(), &back);
    EXPECT_EQ(back.hdr.handle, c.handle);
    EXPECT_EQ(back.value_len, 4096u);
  }
}

TEST(DmMsg, HeaderOnlyRequests) {
  // The three commands share one layout, so only byte 0 may differ between the passes.
  for (uint8_t cmd : {DM_CMD_CLOSE, DM_CMD_SYNC, DM_CMD_CHECK}) {
    dm_close_req r = {};
    r.hdr.cmd = cmd;
    r.hdr.handle = 0x0102;
    r.hdr.id = 9;
    Bytes w(16, 0xee);
    encode_dm_close_req(nullptr, w.data(), &r);
    const Bytes want = {cmd, 0, 0, 0, 0x01, 0x02, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(w, want);
  }
  // No handle or slot is set for a delete, so the command 7 is the only byte that is not zero.
  dm_close_req d = {};
  d.hdr.cmd = DM_CMD_DELETE;
  Bytes w(16, 0xee);
  encode_dm_delete_req(nullptr, w.data(), &d);
  Bytes want(16, 0);
  want[0] = 7;
  EXPECT_EQ(w, want);
}

}  // namespace
