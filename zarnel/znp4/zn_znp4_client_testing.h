// What the ZNP4 client store's tests share: the bytes of the messages
// written and read from their layout (not through the message module), a
// scripted server's steps over a transaction, and the fixture holding the
// settings and the captured log. Test code only; the helpers live in the
// unnamed namespace, as each test file's own would.
#ifndef KORVANE_ZARNEL_ZNP4_ZN_ZNP4_CLIENT_TESTING_H_
#define KORVANE_ZARNEL_ZNP4_ZN_ZNP4_CLIENT_TESTING_H_

#include "zarnel/znp4/zn_znp4_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/filter/zn_filter_testing.h"
#include "zarnel/parse/zn_blob_reassemble_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/settings/zn_settings_testing.h"

namespace {

using Bytes = std::vector<u8>;
using zn_session_testing::Halves;
using zn_session_testing::text_of;

constexpr u64 kBlocklet = 4096;  // the fixed parser's blocklet length
constexpr u64 kWidth = 16;       // md5

// ------------------------------------------------------------------ bytes

inline void be(Bytes* out, u64 v, int n) {
  for (int i = n - 1; i >= 0; i--) out->push_back(static_cast<u8>(v >> (8 * i)));
}
inline void append(Bytes* out, const Bytes& more) {
  out->insert(out->end(), more.begin(), more.end());
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes md5(const u8* data, u64 n) {
  Bytes out(kWidth);
  signature* s = sg_create(SG_MD5);
  sg_whole(s, data, n, out.data());
  sg_destroy(s);
  return out;
}
inline Bytes md5(const Bytes& b) { return md5(b.data(), b.size()); }

// Data no two blocklets of which are equal.
inline Bytes random_data(u64 n, u32 seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (u8& x : b) x = static_cast<u8>(rng());
  return b;
}

// Data LZJB halves easily.
inline Bytes text_data(u64 n) {
  const std::string line = "korvane stores backup images as blocklets; ";
  Bytes b;
  for (u64 i = 0; b.size() < n; i++) {
    const std::string more = line + std::to_string(i) + "\n";
    b.insert(b.end(), more.begin(), more.end());
  }
  b.resize(n);
  return b;
}

// ------------------------------------------------------------------ the scripted server

inline u64 read_be_x(transact_t* t, u16 ch, int n) {
  u8 b[8] = {};
  bool complete = false;
  u64 count = 0;
  const u64 es = tr_read_exact(t, ch, b, static_cast<u64>(n), &complete, &count);
  if (es || !complete) {
    if (es) es_free(es);
    _exrai(TR_ERROR);
  }
  u64 v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | b[i];
  return v;
}

inline Bytes read_bytes_x(transact_t* t, u16 ch, u64 n) {
  Bytes b(n);
  bool complete = false;
  u64 count = 0;
  const u64 es = tr_read_exact(t, ch, b.data(), n, &complete, &count);
  if (es || !complete) {
    if (es) es_free(es);
    _exrai(TR_ERROR);
  }
  return b;
}

inline void put_x(transact_t* t, u16 ch, const Bytes& b) {
  tr_write_x(t, ch, b.data(), b.size());
  tr_flush_x(t, ch);
}

// The server's end of the transaction.
inline void end_x(transact_t* t) {
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
}

// A full blocklet entry as it crossed the wire.
struct Entry {
  u8 flags = 0;
  Bytes hash;
  u64 length = 0;
  u64 second = 0;  // unfiltered length (input length for meta-data)
  u64 position = 0;
  u64 compressed = 0;
};

inline Entry read_entry_x(transact_t* t, u16 ch, u64* bytes) {
  Entry e;
  const u64 length = read_be_x(t, ch, 2);
  e.flags = static_cast<u8>(read_be_x(t, ch, 1));
  const u64 h = read_be_x(t, ch, 2);
  e.hash = read_bytes_x(t, ch, h);
  e.length = read_be_x(t, ch, 4);
  e.second = read_be_x(t, ch, 4);
  e.position = read_be_x(t, ch, 8);
  u64 used = h + 19;
  if (e.flags & 4) {
    e.compressed = read_be_x(t, ch, 4);
    used += 4;
  }
  EXPECT_EQ(length, used) << "entry length E";
  *bytes += 2 + length;
  return e;
}

struct Menu {
  u32 command = 0;
  u64 declared = 0;  // the header's payload length
  u64 sent = 0;      // payload bytes actually read
  u16 flags = 0;
  u64 first = 0;
  u64 blob_length = 0;
  Bytes tag;
  std::vector<Entry> entries;
};

inline Menu read_menu_x(transact_t* t) {
  Menu m;
  m.command = static_cast<u32>(read_be_x(t, 4, 4));
  m.declared = read_be_x(t, 4, 4);
  m.flags = static_cast<u16>(read_be_x(t, 4, 2));
  m.first = read_be_x(t, 4, 4);
  const u64 n = read_be_x(t, 4, 4);
  m.blob_length = read_be_x(t, 4, 8);
  const u64 w = read_be_x(t, 4, 1);
  m.tag = read_bytes_x(t, 4, w);
  m.sent = 18 + 1 + w;
  for (u64 i = 0; i < n; i++) m.entries.push_back(read_entry_x(t, 4, &m.sent));
  return m;
}

// A blocklet request (203) for the given entries.
inline Bytes request_bytes(const Bytes& tag, const std::vector<Entry>& wanted, u16 flags) {
  Bytes body;
  be(&body, flags, 2);
  be(&body, tag.size(), 1);
  append(&body, tag);
  be(&body, wanted.size(), 4);
  for (const Entry& e : wanted) {
    be(&body, e.hash.size() + 14, 2);
    be(&body, e.hash.size(), 2);
    append(&body, e.hash);
    be(&body, e.length, 4);
    be(&body, 0, 8);
  }
  Bytes b;
  be(&b, 203, 4);
  be(&b, body.size(), 4);
  append(&b, body);
  return b;
}

struct Reply {
  u16 flags = 0;
  u32 code = 0;
  Entry entry;
  Bytes data;   // as sent (compressed when flag 4)
  Bytes plain;  // the blocklet's bytes
};

inline Reply read_reply_x(transact_t* t) {
  Reply r;
  EXPECT_EQ(read_be_x(t, 5, 4), 204u);
  const u64 declared = read_be_x(t, 5, 4);
  r.flags = static_cast<u16>(read_be_x(t, 5, 2));
  EXPECT_EQ(read_be_x(t, 5, 4), 4u) << "an empty error block";
  r.code = static_cast<u32>(read_be_x(t, 5, 4));
  u64 entry = 0;
  r.entry = read_entry_x(t, 5, &entry);
  const u64 n = (r.entry.flags & 4) ? r.entry.compressed : r.entry.length;
  r.data = read_bytes_x(t, 5, n);
  EXPECT_EQ(declared, 2 + 4 + entry + n) << "204 counts exactly, the error block L";
  if (r.entry.flags & 4) {
    Bytes out(r.entry.length + 4);
    u64 got = 0;
    const u64 es =
        compress_decompress_this(r.data.data(), r.data.size(), out.data(), out.size(), &got);
    EXPECT_EQ(text_of(es), "");
    EXPECT_EQ(got, r.entry.length + 4);
    const u64 prefix = out[0] | (out[1] << 8) | (out[2] << 16) | (u64{out[3]} << 24);
    EXPECT_EQ(prefix, r.entry.length) << "the little-endian length prefix";
    r.plain.assign(out.begin() + 4, out.end());
  } else {
    r.plain = r.data;
  }
  EXPECT_EQ(md5(r.plain), r.entry.hash) << "the data hashes to its entry";
  return r;
}

struct Stats {
  u64 input = 0, before = 0, after = 0;
};

// A menu reply (103) without error.
inline Bytes menu_reply_bytes(u16 flags, u64 first, const std::vector<u8>& present,
                              const Bytes& tag, const Stats* stats = nullptr) {
  Bytes body;
  be(&body, flags, 2);
  be(&body, 4, 4);
  be(&body, 0, 4);
  be(&body, first, 4);
  be(&body, present.size(), 4);
  for (u8 p : present) {
    be(&body, p, 1);
    be(&body, p ? 77 : 0, 8);
  }
  be(&body, tag.size(), 1);
  append(&body, tag);
  if (stats) {
    be(&body, stats->input, 8);
    be(&body, stats->before, 8);
    be(&body, stats->after, 8);
  }
  Bytes b;
  be(&b, 103, 4);
  be(&b, body.size() - 4, 4);  // the error block counts 4 less
  append(&b, body);
  return b;
}

// A menu reply carrying an error.
inline Bytes menu_reply_error_bytes(u64 first, u32 code, const std::string& message) {
  const u64 es = es_create(code, "%s", message.c_str());
  const std::string wire = es_text(es, ES_LAYOUT_WIRE);
  es_free(es);
  Bytes body;
  be(&body, 0, 2);
  be(&body, 8 + wire.size(), 4);
  be(&body, code, 4);
  be(&body, wire.size(), 4);
  append(&body, text(wire));
  be(&body, first, 4);
  be(&body, 0, 4);
  be(&body, 0, 1);
  Bytes b;
  be(&b, 103, 4);
  be(&b, body.size() - 4, 4);
  append(&b, body);
  return b;
}

inline Bytes configuration_bytes(u32 pending, u32 menus, u32 header_version) {
  Bytes b;
  be(&b, 401, 4);
  be(&b, 12, 4);
  be(&b, pending, 4);
  be(&b, menus, 4);
  be(&b, header_version, 4);
  return b;
}

// What the server saw of the client's opening.
struct Opening {
  u64 options = 0;
  u64 version = 0;
  bool version_before_name = false;  // 402 had arrived when the name's EOC did
  std::string name;
};

// Takes 402 and the name, answers with `greeting` and `configuration`.
inline Opening greet_x(transact_t* t, const std::string& greeting, const Bytes& configuration) {
  Opening o;
  tr_wait_eoc_x(t, 0);
  o.version_before_name = tr_bytes_available(t, 6) == 14;
  u64 n = 0;
  void* name = tr_read_available_x(t, 0, &n);
  o.name.assign(static_cast<char*>(name), n);
  mb_free(name);
  EXPECT_EQ(read_be_x(t, 6, 4), 402u);
  EXPECT_EQ(read_be_x(t, 6, 4), 6u);
  o.options = read_be_x(t, 6, 4);
  o.version = read_be_x(t, 6, 2);
  tr_write_string_eoc_x(t, 0, greeting.c_str());
  if (tr_reset_channel(t, 0) != 0) _exrai(TR_ERROR);
  if (!configuration.empty()) put_x(t, 6, configuration);
  return o;
}

// Reads a cancel request (301) and answers it.
inline u64 answer_cancel_x(transact_t* t) {
  EXPECT_EQ(read_be_x(t, 4, 4), 301u);
  const u64 declared = read_be_x(t, 4, 4);
  const u64 l = read_be_x(t, 4, 4);
  EXPECT_EQ(declared, l) << "a cancel declares L";
  const u64 code = read_be_x(t, 4, 4);
  if (l > 4) read_bytes_x(t, 4, l - 4);
  Bytes b;
  be(&b, 302, 4);
  be(&b, 0, 4);
  put_x(t, 4, b);
  return code;
}

// Waits for the client to go away. The wait's raise is taken here.
inline void hang_x(transact_t* t) {
  const char* id = hx_ex_try([&] { tr_wait_eot_x(t); });
  if (id != nullptr && id != TR_ERROR) _exrai(id);
}

// ------------------------------------------------------------------ fixture

class Znp4Client : public ::testing::Test {
 protected:
  void SetUp() override {
    zn_session_testing::start_halvex();
    zn_settings_set_integer(settings_, ZN_SETTING_BlockletParser, 0);  // Fixed
    zn_settings_set_integer(settings_, ZN_SETTING_MinimumBlockletLength, kBlocklet);
    zn_settings_set_integer(settings_, ZN_SETTING_MeanBlockletLength, kBlocklet);
    zn_settings_set_integer(settings_, ZN_SETTING_MaximumBlockletLength, 2 * kBlocklet);
    zn_settings_set_integer(settings_, ZN_SETTING_CompressionFunction, COMPRESS_NONE);
  }

  zn_znp4_link link(transact_t* t) {
    tr_set_channel_count(t, 32);
    return zn_znp4_link{t, settings_, compression_set_, wait_ms_, workers_};
  }

  u64 open(transact_t* t, zn_znp4_client_stream** s, u16 shift = 0, u8 skip_compression = 0,
           u8 skip_source = 0, u8 option = 0) {
    const zn_znp4_link l = link(t);
    return zn_znp4_client_store_open(&l, 1, skip_compression, skip_source, option, shift,
                                     log_.get(), 1024, s);
  }

  Bytes tag_of(zn_znp4_client_stream* s) {
    u8 tag[32] = {};
    u64 width = 0;
    zn_znp4_client_get_tag(s, tag, &width);
    return Bytes(tag, tag + width);
  }

  zn_settings_testing::Settings settings_;
  zn_session_testing::CapturedLog log_;
  u64 compression_set_ = 0;
  u64 wait_ms_ = 0;
  u32 workers_ = 0;  // compress workers: 0 on the caller's thread
};

// The signature over the hashes of blocklets (HashOfHashes, the default).
inline Bytes hash_of_hashes(const Bytes& data, u64 blocklet) {
  Bytes hashes;
  for (u64 at = 0; at < data.size(); at += blocklet) {
    append(&hashes, md5(data.data() + at, std::min<u64>(blocklet, data.size() - at)));
  }
  return md5(hashes);
}

// Serves one menu whole: asks for every entry, reads the replies into
// *received, answers with `reply_tag` (end flag with the finish flag).
inline Menu serve_menu_x(transact_t* t, Bytes* received, const Bytes& reply_tag,
                         u16 request_flags = 0) {
  Menu m = read_menu_x(t);
  if (!m.entries.empty()) {
    put_x(t, 5, request_bytes(m.tag, m.entries, request_flags));
    for (size_t i = 0; i < m.entries.size(); i++) append(received, read_reply_x(t).plain);
  }
  const bool ends = (m.flags & 2) != 0;
  const bool settles = (m.flags & 0x42) != 0;
  put_x(t, 4,
        menu_reply_bytes(ends ? 1 : 0, m.first, std::vector<u8>(m.entries.size(), 0),
                         settles ? reply_tag : Bytes{}));
  return m;
}

}  // namespace

#endif  // KORVANE_ZARNEL_ZNP4_ZN_ZNP4_CLIENT_TESTING_H_
