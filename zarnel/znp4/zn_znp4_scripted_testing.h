// A scripted ZNP4 source for tests of the server halves: the messages a
// source writes, encoded by hand from the wire layout (big-endian fields;
// tag field = u8 width and the bytes; error block = u32 L, u32 code and,
// with text, u32 text length and the text; the declared payload length
// counts an error block as L and, in 101/201/202, each entry as 2 more
// than its bytes), and readers of what a target sends back. Independent of
// the message module on purpose: a fault shared by both sides of the code
// would otherwise pass unseen. Header-only.
#ifndef ZARNEL_ZNP4_ZN_ZNP4_SCRIPTED_TESTING_H
#define ZARNEL_ZNP4_ZN_ZNP4_SCRIPTED_TESTING_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/net/hx_transact.h"

namespace zn_znp4_scripted {

using bytes = std::vector<u8>;

inline void be(bytes* b, u64 v, int width) {
  for (int i = width - 1; i >= 0; i--) b->push_back(static_cast<u8>(v >> (8 * i)));
}
inline void tag_field(bytes* b, const std::string& tag) {
  b->push_back(static_cast<u8>(tag.size()));
  b->insert(b->end(), tag.begin(), tag.end());
}
// An error block; its counted size is L (4 less than its bytes).
inline u64 error_block(bytes* b, u32 code, const std::string& text) {
  const u64 l = text.empty() ? 4 : text.size() + 8;
  be(b, l, 4);
  be(b, code, 4);
  if (!text.empty()) {
    be(b, text.size(), 4);
    b->insert(b->end(), text.begin(), text.end());
  }
  return l;
}

// One blocklet as a menu describes it.
struct entry {
  std::string hash;  // hash bytes (the pool's width)
  u32 length = 0;
  u32 second = 0;  // input length for meta-data, else unfiltered length
  u64 position = 0;
  u8 flags = 0;
  u32 compressed_length = 0;  // with flag 4
};

// A full entry; returns its bytes E + 2.
inline u64 full_entry(bytes* b, const entry& e) {
  const u64 h = e.hash.size();
  const u64 n = h + 19 + ((e.flags & 4) ? 4 : 0);
  be(b, n, 2);
  b->push_back(e.flags);
  be(b, h, 2);
  b->insert(b->end(), e.hash.begin(), e.hash.end());
  be(b, e.length, 4);
  be(b, e.second, 4);
  be(b, e.position, 8);
  if (e.flags & 4) be(b, e.compressed_length, 4);
  return n + 2;
}

inline void header(transact_t* t, u16 ch, u32 command, u64 length) {
  bytes b;
  be(&b, command, 4);
  be(&b, length, 4);
  tr_write_x(t, ch, b.data(), b.size());
}
inline void send(transact_t* t, u16 ch, u32 command, u64 length, const bytes& payload,
                 bool flush = true) {
  header(t, ch, command, length);
  if (!payload.empty()) tr_write_x(t, ch, payload.data(), payload.size());
  if (flush) tr_flush_x(t, ch);
}

// Menu flags.
enum : u16 { OPEN = 1, FINISH = 2, SKIP_COMPRESSION = 4, COMPRESSED = 8, STORE = 16, TAG = 64 };

// 101 (version 2) or 104 on channel 4.
inline void menu(transact_t* t, u32 version, u16 flags, u32 first, u64 blob_length,
                 const std::string& tag, const std::vector<entry>& entries) {
  bytes b;
  be(&b, flags, 2);
  be(&b, first, 4);
  be(&b, entries.size(), 4);
  be(&b, blob_length, 8);
  tag_field(&b, tag);
  u64 counted = 18 + tag.size() + 1;
  for (const entry& e : entries) counted += full_entry(&b, e) + (version < 3 ? 2 : 0);
  send(t, 4, version < 3 ? 101 : 104, counted, b);
}

// 202 or 204 on channel 5: the entry and its data, or an error and no data.
inline void blocklet_reply(transact_t* t, u32 version, u16 flags, const entry& e,
                           const std::string& data, u32 code = 0, const std::string& text = "",
                           bool flush = true) {
  bytes b;
  be(&b, flags, 2);
  u64 counted = 2 + error_block(&b, code, text);
  counted += full_entry(&b, e) + (version < 3 ? 2 : 0);
  if (code == 0) {
    b.insert(b.end(), data.begin(), data.end());
    counted += data.size();
  }
  send(t, 5, version < 3 ? 202 : 204, counted, b, flush);
}

// 1 on channel 3.
inline void tag_request(transact_t* t, u16 flags, const std::string& tag, u64 blob_length,
                        u32 references) {
  bytes b;
  be(&b, flags, 2);
  tag_field(&b, tag);
  be(&b, blob_length, 8);
  be(&b, references, 4);
  send(t, 3, 1, tag.size() + 1 + 14, b);
}

// 301 on channel 4.
inline void cancel(transact_t* t, u32 code = 0, const std::string& text = "") {
  bytes b;
  const u64 l = error_block(&b, code, text);
  send(t, 4, 301, l, b);
}

// 501 on channel 4.
inline void stitch(transact_t* t, u16 flags, const std::string& tag, u64 offset, u64 length) {
  bytes b;
  be(&b, flags, 2);
  tag_field(&b, tag);
  be(&b, offset, 8);
  be(&b, length, 8);
  send(t, 4, 501, tag.size() + 1 + 18, b);
}

// 402 on channel 6 (payload of 6 bytes, or only the options for 4).
inline void client_version(transact_t* t, u32 options, u16 version, bool with_version = true) {
  bytes b;
  be(&b, options, 4);
  if (with_version) be(&b, version, 2);
  send(t, 6, 402, b.size(), b);
}

// ------------------------------------------------------------ reading

inline bool take(transact_t* t, u16 ch, void* out, u64 n) {
  bool complete = false;
  u64 count = 0;
  const u64 es = tr_read_exact(t, ch, out, n, &complete, &count);
  if (es) es_free(es);
  return !es && complete;
}
inline u64 get(transact_t* t, u16 ch, int width) {
  u8 b[8] = {};
  EXPECT_TRUE(take(t, ch, b, width));
  u64 v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b[i];
  return v;
}
inline std::string get_text(transact_t* t, u16 ch, u64 n) {
  std::string s(n, '\0');
  EXPECT_TRUE(take(t, ch, s.data(), n));
  return s;
}
inline std::string get_tag(transact_t* t, u16 ch) { return get_text(t, ch, get(t, ch, 1)); }
// An error block as "code: text" ("" for code 0).
inline std::string get_error(transact_t* t, u16 ch) {
  const u64 l = get(t, ch, 4);
  const u64 code = get(t, ch, 4);
  std::string text;
  if (l > 4) text = get_text(t, ch, get(t, ch, 4));
  return code == 0 ? "" : std::to_string(code) + ": " + text;
}

// The greeting on channel 0 (read after its EOC).
inline std::string greeting(transact_t* t) {
  tr_wait_eoc_x(t, 0);
  u64 n = tr_bytes_available(t, 0);
  std::string s = get_text(t, 0, n);
  tr_reset_channel(t, 0);
  return s;
}

struct configuration {
  u64 length = 0;
  u32 pending = 0, menu_count = 0, header_version = 0;
};
inline configuration server_configuration(transact_t* t) {
  configuration c;
  EXPECT_EQ(get(t, 6, 4), 401u);
  c.length = get(t, 6, 4);
  c.pending = static_cast<u32>(get(t, 6, 4));
  c.menu_count = static_cast<u32>(get(t, 6, 4));
  c.header_version = static_cast<u32>(get(t, 6, 4));
  return c;
}

struct menu_reply {
  u64 declared = 0;
  u16 flags = 0;
  std::string error;
  u32 first = 0;
  std::vector<u8> present;
  std::vector<u64> clusters;
  std::string tag;
  u64 input = 0, unique_before = 0, unique_after = 0;
};
inline menu_reply read_menu_reply(transact_t* t) {
  menu_reply r;
  EXPECT_EQ(get(t, 4, 4), 103u);
  r.declared = get(t, 4, 4);
  r.flags = static_cast<u16>(get(t, 4, 2));
  r.error = get_error(t, 4);
  r.first = static_cast<u32>(get(t, 4, 4));
  const u64 n = get(t, 4, 4);
  for (u64 i = 0; i < n && i < 40000; i++) {
    r.present.push_back(static_cast<u8>(get(t, 4, 1)));
    r.clusters.push_back(get(t, 4, 8));
  }
  r.tag = get_tag(t, 4);
  r.input = get(t, 4, 8);
  r.unique_before = get(t, 4, 8);
  r.unique_after = get(t, 4, 8);
  return r;
}

struct blocklet_request {
  u32 command = 0;
  u16 flags = 0;
  std::string tag;
  std::vector<std::string> hashes;
  std::vector<u32> lengths;
};
inline blocklet_request read_blocklet_request(transact_t* t) {
  blocklet_request r;
  r.command = static_cast<u32>(get(t, 5, 4));
  get(t, 5, 4);
  r.flags = static_cast<u16>(get(t, 5, 2));
  r.tag = get_tag(t, 5);
  const u64 n = get(t, 5, 4);
  for (u64 i = 0; i < n && i < 40000; i++) {
    const u64 e = get(t, 5, 2);
    const u64 h = get(t, 5, 2);
    r.hashes.push_back(get_text(t, 5, h));
    r.lengths.push_back(static_cast<u32>(get(t, 5, 4)));
    get(t, 5, 8);
    if (e > h + 14) get_text(t, 5, e - h - 14);
  }
  return r;
}

struct tag_reply {
  std::string tag;
  u16 result = 0;
  std::string error;
};
inline tag_reply read_tag_reply(transact_t* t) {
  tag_reply r;
  EXPECT_EQ(get(t, 3, 4), 2u);
  get(t, 3, 4);
  r.tag = get_tag(t, 3);
  r.result = static_cast<u16>(get(t, 3, 2));
  r.error = get_error(t, 3);
  return r;
}

struct stitch_reply {
  u64 length = 0;
  u16 flags = 0;
  std::string error;
};
inline stitch_reply read_stitch_reply(transact_t* t) {
  stitch_reply r;
  EXPECT_EQ(get(t, 4, 4), 502u);
  get(t, 4, 4);
  r.length = get(t, 4, 8);
  r.flags = static_cast<u16>(get(t, 4, 2));
  r.error = get_error(t, 4);
  return r;
}

// Waits until channel 4 or 5 holds bytes; the channel (0 when the
// transaction failed or the target ended its half).
inline u16 await_reply(transact_t* t) {
  for (;;) {
    if (tr_bytes_available(t, 5) > 0) return 5;
    if (tr_bytes_available(t, 4) > 0) return 4;
    if (tr_has_error(t) || tr_eot_received(t)) return 0;
    bool ready = false;
    if (u64 es = tr_wait_receive(t, 1000000, &ready)) {
      es_free(es);
      return 0;
    }
  }
}

// The end of the transaction from the source's side.
inline void finish(transact_t* t) {
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
}

}  // namespace zn_znp4_scripted

#endif
