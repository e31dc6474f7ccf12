// A scripted StreamBLOB client for tests of the server half: the request
// channels in the client's order, commands and their arguments, and the
// end of a transaction the server ended. Header-only.
#ifndef ZARNEL_SERVER_ZN_TRANS_STREAM_TESTING_H
#define ZARNEL_SERVER_ZN_TRANS_STREAM_TESTING_H

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_stream_testing {

using zn_session_testing::text_of;

inline void word(transact_t* t, u16 ch, const char* w) { tr_write_string_eoc_x(t, ch, w); }

inline void put_u64(transact_t* t, u16 ch, u64 v) {
  u8 b[8];
  for (int i = 7; i >= 0; i--, v >>= 8) b[i] = static_cast<u8>(v);
  tr_write_x(t, ch, b, 8);
  tr_flush_x(t, ch);
}
inline void put_u32(transact_t* t, u16 ch, u32 v) {
  u8 b[4];
  for (int i = 3; i >= 0; i--, v >>= 8) b[i] = static_cast<u8>(v);
  tr_write_x(t, ch, b, 4);
  tr_flush_x(t, ch);
}
inline u64 get_u64(transact_t* t, u16 ch) {
  u8 b[8];
  EXPECT_TRUE(tr_wait_for_bytes_x(t, ch, 8));
  EXPECT_EQ(tr_read(t, ch, b, 8), 8u);
  u64 v = 0;
  for (u8 x : b) v = v << 8 | x;
  return v;
}
inline void command(transact_t* t, u8 c) {
  tr_write_x(t, 6, &c, 1);
  tr_flush_x(t, 6);
}
inline void key_rope(transact_t* t, const std::string& key) {
  put_u32(t, 8, static_cast<u32>(key.size()));
  tr_write_x(t, 8, key.data(), key.size());
  tr_flush_x(t, 8);
}

// The request channels in the client's order.
inline void request(transact_t* t, const char* mode, const char* access,
                    const std::string& tag = "") {
  word(t, 0, "StreamBLOB");
  word(t, 1, mode);
  word(t, 13, "Yes");
  word(t, 21, "No");
  word(t, 2, access);
  if (std::string(mode) == "CreateBLOB") {
    word(t, 3, "DontCheckData");
    const u8 type[4] = {0, 0, 0, 3};
    tr_write_eoc_x(t, 9, type, 4);
    word(t, 10, "No");
    word(t, 11, "Yes");
    word(t, 16, "No");
    const u8 argument[2] = {0x01, 0x02};
    tr_write_eoc_x(t, 4, argument, 2);
  } else {
    tr_write_eoc_x(t, 5, tag.data(), tag.size());
  }
}

// The end of a transaction the server ended: its status ("ok" for none),
// or "aborted" when its EOT came without one.
inline std::string outcome(transact_t* t) {
  tr_wait_eot_x(t);
  if (tr_bytes_available(t, 0) < 4) return "aborted";
  const u64 es = zn_trans_receive_error(t, 0, 1);
  tr_send_eot_x(t);
  tr_end_x(t);
  return es ? text_of(es) : "ok";
}

// One asynchronous request record (size field `size`, 60 for a plain
// buffer with the empty error block) on channel 20, not flushed.
inline void async_record(transact_t* t, u64 end, u64 blob_offset, u64 length, u32 size = 60,
                         u32 type = 0x7356DDCD) {
  u8 r[64] = {};
  auto be = [&](int at, u64 v, int width) {
    for (int i = width - 1; i >= 0; i--, v >>= 8) r[at + i] = static_cast<u8>(v);
  };
  be(0, size, 4);
  be(4, type, 4);
  be(8, end, 8);  // the buffer's length; offset 0
  be(24, blob_offset, 8);
  be(32, length, 8);
  be(56, 4, 4);  // the empty error block
  tr_write_x(t, 20, r, 64);
}

// Issues the records `write` writes, announcing `count`: the error of the
// reply ("" for none); *tokens gets the reply's count.
template <class F>
std::string async_issue(transact_t* t, u32 count, F&& write, u32* tokens) {
  command(t, 13);
  put_u32(t, 20, count);
  write();
  tr_flush_x(t, 20);
  EXPECT_TRUE(tr_wait_for_bytes_x(t, 8, 4));
  u8 b[4] = {};
  tr_read(t, 8, b, 4);
  *tokens = u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
  for (u32 i = 0; i < *tokens; i++) get_u64(t, 8);
  u64 received = 0;
  EXPECT_EQ(zn_trans_read_error(t, 8, &received), 0u);
  return text_of(received);
}

}  // namespace zn_stream_testing

#endif
