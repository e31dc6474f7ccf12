// Golden vectors: every expected byte string here is written from the XDR
// rules (big-endian 4-byte items, 8-byte hypers, length-prefixed texts
// padded to 4 bytes), not captured from the routines under test.
#include "plugin/messages/ost_xdr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "plugin/messages/mi_msg.h"
#include "plugin/messages/mi_xdr.h"
#include "plugin/messages/ost_msg.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Turns a readable vector into bytes, skipping blanks and bars. The %2x limit takes two digits at
// a time and the pointer then moves by two, so a byte must be written with both digits and without
// a blank inside: "00000003 6162" gives six bytes.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ' || *p == '|') {
      p++;
      continue;
    }
    unsigned v = 0;
    sscanf(p, "%2x", &v);
    out.push_back(static_cast<unsigned char>(v));
    p += 2;
  }
  return out;
}

// An independent big-endian writer for the longer vectors.
struct Wire {
  Bytes b;
  // The shifts 24, 16, 8 and 0 put the highest byte first on any host: 0x21E00005 becomes 21 E0 00
  // 05. Returning the writer lets a whole record be written as one chain.
  Wire& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    return *this;
  }
  Wire& u64(uint64_t v) {
    return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v));
  }
  // Padding is measured on the whole buffer, not on the text, which works because everything
  // before it already ends on a multiple of 4. "abcde" gives 4 + 5 = 9 bytes and then three zeros.
  Wire& text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4 != 0) b.push_back(0);
    return *this;
  }
};

// A memory stream that offers no inline blocks, so that records coded
// through the inline path take their item-by-item path instead.
int32_t* no_inline(XDR*, u_int) { return nullptr; }

// x may point at the `ops` member of the same object, so a Stream must stay where it was built; a
// copy would still use the table of the original.
struct Stream {
  Bytes buf = Bytes(OST_XDR_MAX, 0);
  XDR x;
  // The type is taken from the XDR structure itself, and its const is removed because one entry of
  // the copy is overwritten.
  std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>> ops;
  Stream(xdr_op op, bool inline_ok = true, const Bytes* in = nullptr) {
    // For decoding, the buffer becomes exactly as long as the input, so the stream ends where the
    // message ends and a read beyond it fails instead of finding zeros.
    if (in != nullptr) buf = *in;
    xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), static_cast<u_int>(buf.size()), op);
    // The table that xdrmem_create installs is shared by other memory streams, so it is copied and
    // changed in the copy. This has to come after xdrmem_create, which sets x_ops.
    if (!inline_ok) {
      ops = *x.x_ops;
      ops.x_inline = no_inline;
      x.x_ops = &ops;
    }
  }
  ~Stream() { XDR_DESTROY(&x); }
  // The buffer is 4096 bytes long whatever was coded; the stream position tells how many of them
  // were written.
  Bytes written() { return Bytes(buf.begin(), buf.begin() + xdr_getpos(&x)); }
};

template <class T>
Bytes encode(bool_t (*fn)(XDR*, T*), T* rec, bool inline_ok = true) {
  Stream s(XDR_ENCODE, inline_ok);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. If encoding fails, the bytes written so far are returned and the caller's comparison
  // fails as well.
  EXPECT_TRUE(fn(&s.x, rec));
  return s.written();
}

template <class T>
bool_t encodes(bool_t (*fn)(XDR*, T*), T* rec) {
  Stream s(XDR_ENCODE);
  return fn(&s.x, rec);
}

template <class T>
bool_t decode(bool_t (*fn)(XDR*, T*), const Bytes& in, T* rec, bool inline_ok = true) {
  Stream s(XDR_DECODE, inline_ok, &in);
  // NULL pointers make the XDR routines allocate, and after a failed decode they mark what was not
  // reached, so the caller can run the freeing pass whatever the result. This clears the record
  // before anything is read, so it must not own memory already.
  memset(rec, 0, sizeof(*rec));
  return fn(&s.x, rec);
}

// Encoding just reads the text, so the cast does no harm there. A record filled through S must not
// go to the freeing pass, which would try to free a literal.
char* S(const char* t) { return const_cast<char*>(t); }

TEST(OstXdrGolden, HeaderIsThirtySixBytes) {
  // The values are chosen to show byte order and position: the sequence counts up byte by byte,
  // and 1600000000 is 0x5F5E1000, which fills the lower half of its 8 bytes.
  ost_header h = {0x0102030405060708ull,
                  1600000000ull,
                  OST_KIND_REPLY,
                  OST_OPEN_SERVER,
                  0,
                  static_cast<ost_sts_error>(0x21E00005u)};
  Bytes want =
      hex("0102030405060708 000000005F5E1000 00000001 20000002 "
          "0000000000000000 21E00005");
  EXPECT_EQ(encode(xdr_ost_header, &h), want);
  ost_header back;
  ASSERT_TRUE(decode(xdr_ost_header, want, &back));
  EXPECT_EQ(back.sequence, h.sequence);
  EXPECT_EQ(back.message, OST_OPEN_SERVER);
  EXPECT_EQ(back.status, 0x21E00005u);
  // The MI header has the same bytes.
  EXPECT_EQ(encode(xdr_mi_header, &h), want);
}

TEST(OstXdrGolden, TextsArePaddedToFourBytes) {
  struct Case {
    const char* text;
    const char* wire;
  } cases[] = {
      {"", "00000000"},
      {"abc", "00000003 61626300"},
      {"abcd", "00000004 61626364"},
      {"abcde", "00000005 61626364 65000000"},
  };
  for (const Case& c : cases) {
    ost_lsu_name_req r = {S(c.text)};
    EXPECT_EQ(encode(xdr_ost_lsu_name_req, &r), hex(c.wire)) << c.text;
  }
}

TEST(OstXdrGolden, OpenServerRequestAndReply) {
  ost_open_server_req req = {S("srv"), 1};
  EXPECT_EQ(encode(xdr_ost_open_server_req, &req), hex("00000003 73727600 00000001"));

  // The reply's union: kind 0 is the discriminant alone, kind 1 adds 64 bytes.
  ost_open_server_rep rep;
  memset(&rep, 0, sizeof(rep));
  rep.status = 0x21E00003;
  EXPECT_EQ(encode(xdr_ost_open_server_rep, &rep), hex("00000000 21E00003"));
  // The attribute bytes become part of the message through the kind alone. The status then moves
  // from byte 4 to byte 68, behind the 64 attribute bytes.
  rep.auth.kind = 1;
  for (int i = 0; i < 64; i++) rep.auth.attr[i] = static_cast<unsigned char>(i);
  Wire w;
  w.u32(1);
  for (int i = 0; i < 64; i += 4) {
    // Four consecutive byte values form one big-endian word: for i = 4 this is 0x04050607.
    w.u32(static_cast<uint32_t>(i << 24 | (i + 1) << 16 | (i + 2) << 8 | (i + 3)));
  }
  w.u32(0x21E00003);
  EXPECT_EQ(encode(xdr_ost_open_server_rep, &rep), w.b);
}

TEST(OstXdrGolden, AuthCredentialDigestIsOpaqueWithoutCount) {
  ost_auth_credential c;
  memset(&c, 0, sizeof(c));
  c.kind = 1;
  c.u.digest.user = S("ab");
  for (int i = 0; i < 16; i++) c.u.digest.digest[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(encode(xdr_ost_auth_credential, &c),
            hex("00000001 00000002 61620000 00010203 04050607 08090A0B 0C0D0E0F"));
}

TEST(OstXdrGolden, ValueReplyAndSignedHypers) {
  ost_value_reply v = {0x21E00002, 0x1122334455667788ull};
  EXPECT_EQ(encode(xdr_ost_value_reply, &v), hex("21E00002 1122334455667788"));
  ost_set_image_worm_prop_req w = {7, 0x10, -2};
  EXPECT_EQ(encode(xdr_ost_set_image_worm_prop_req, &w),
            hex("0000000000000007 0000000000000010 FFFFFFFFFFFFFFFE"));
}

TEST(OstXdrGolden, MivoExtentVersionsCodeTheirPrefix) {
  // One record serves the three versions. Most fields stay zero; 11 marks the first field that V2
  // adds and 19 the last field of V3, so a version that stops too early or goes too far gives
  // other bytes.
  ost_mivo_extent_v3 e;
  memset(&e, 0, sizeof(e));
  e.ext.ext.image_id = 1;
  e.ext.ext.image_offset = 2;
  e.ext.ext.tag = S("ab");
  e.ext.ext.tag_offset = 3;
  e.ext.ext.length = 4;
  e.ext.bytes_input = 11;
  e.close_latency_ms = 19;
  Wire v1;
  v1.u64(1).u64(2).text("ab").u64(3).u64(4).u64(0).u64(0).u64(0).u64(0).u64(0);
  Wire v2 = v1;
  v2.u64(11).u64(0).u64(0);
  Wire v3 = v2;
  v3.u64(0).u64(0).u64(0).u64(0).u64(0).u64(19);
  EXPECT_EQ(encode(xdr_ost_mivo_extent, &e.ext.ext), v1.b);
  EXPECT_EQ(encode(xdr_ost_mivo_extent_v2, &e.ext), v2.b);
  EXPECT_EQ(encode(xdr_ost_mivo_extent_v3, &e), v3.b);
}

ost_server_info sample_server_info() {
  ost_server_info s;
  memset(&s, 0, sizeof(s));
  s.server_name = S("s1");
  s.srv_word1 = 1;
  s.max_connections = 2;
  s.srv_word3 = 3;
  // Each capability gets a different value, 0x100 up to 0x140, so a swapped, skipped or repeated
  // word shows up in the comparison.
  for (int i = 0; i < OST_CAPABILITY_WORDS; i++) s.capabilities[i] = 0x100u + i;
  for (int i = 0; i < OST_SERVER_SWITCHES; i++) s.srv_switches[i] = i % 2;
  s.srv_text = S("t");
  return s;
}

TEST(OstXdrGolden, ServerInfoInlineAndItemPathsGiveTheSameBytes) {
  Wire w;
  w.text("s1").u32(1).u32(2).u32(3);
  for (int i = 0; i < OST_CAPABILITY_WORDS; i++) w.u32(0x100u + i);
  for (int i = 0; i < OST_SERVER_SWITCHES; i++) w.u32(i % 2);
  w.text("t");
  ost_server_info s = sample_server_info();
  EXPECT_EQ(encode(xdr_ost_server_info, &s, true), w.b);
  EXPECT_EQ(encode(xdr_ost_server_info, &s, false), w.b);

  // Both decoding paths read the same bytes. The checks look at the last capability, 0x100 + 64 =
  // 0x140, and the last switch, 7 % 2 = 1, and at the text behind them, which would be misread if
  // a path consumed a word too many or too few.
  for (bool inline_ok : {true, false}) {
    ost_server_info back;
    ASSERT_TRUE(decode(xdr_ost_server_info, w.b, &back, inline_ok));
    EXPECT_STREQ(back.server_name, "s1");
    EXPECT_EQ(back.max_connections, 2u);
    EXPECT_EQ(back.capabilities[64], 0x100u + 64);
    EXPECT_EQ(back.srv_switches[7], 1);
    EXPECT_STREQ(back.srv_text, "t");
    ost_xdr_free(OST_XDR(ost_server_info), &back);
    EXPECT_EQ(back.server_name, nullptr);
  }
}

TEST(OstXdrGolden, MiStatsInlineWordsMatchItemPath) {
  mi_unused62_rep r;
  memset(&r, 0, sizeof(r));
  r.stats.st1 = 1;
  r.stats.st3 = 3;
  r.stats.st6 = 6;
  // A negative value in an 8-byte field must come out as eight FF bytes, so a path that fails to
  // extend the sign into the upper word is caught.
  r.stats.r2.range_b = -1;
  r.stats.st10 = 10;
  Wire w;
  w.u32(0).u64(1).u64(0).u32(3).u32(0).u32(0).u32(6).u64(0).u64(0);
  w.u64(0).u64(0).u64(0).u64(~0ull).u64(0).u64(0).u32(0).u64(10);
  EXPECT_EQ(encode(xdr_mi_unused62_rep, &r, true), w.b);
  EXPECT_EQ(encode(xdr_mi_unused62_rep, &r, false), w.b);
}

TEST(OstXdrGolden, InterfacesArrayAndIdentityBytes) {
  // These arrays live on the stack, which is fine for encoding. Only the decoded record `back`
  // owns heap memory, so the freeing pass is run on that one and not on `r`.
  mi_interface ifs[2] = {{S("10.0.0.1"), 1, 2}, {S("h"), 3, 4}};
  char id[3] = {'\xAA', '\xBB', '\xCC'};
  mi_interfaces_rep r;
  memset(&r, 0, sizeof(r));
  r.interfaces.interfaces_len = 2;
  r.interfaces.interfaces_val = ifs;
  r.server_id.server_id_len = 3;
  r.server_id.server_id_val = id;
  Bytes want =
      hex("00000000 00000002 "
          "00000008 31302E30 2E302E31 0000000000000001 0000000000000002 "
          "00000001 68000000 0000000000000003 0000000000000004 "
          "00000003 AABBCC00");
  EXPECT_EQ(encode(xdr_mi_interfaces_rep, &r), want);

  mi_interfaces_rep back;
  ASSERT_TRUE(decode(xdr_mi_interfaces_rep, want, &back));
  ASSERT_EQ(back.interfaces.interfaces_len, 2u);
  EXPECT_STREQ(back.interfaces.interfaces_val[1].address, "h");
  EXPECT_EQ(back.interfaces.interfaces_val[1].if_b, 4u);
  ASSERT_EQ(back.server_id.server_id_len, 3u);
  // Where char is signed the byte 0xCC reads as -52, so it is cast before the comparison.
  EXPECT_EQ(static_cast<unsigned char>(back.server_id.server_id_val[2]), 0xCC);
  ost_xdr_free(OST_XDR(mi_interfaces_rep), &back);
  EXPECT_EQ(back.interfaces.interfaces_val, nullptr);
  EXPECT_EQ(back.server_id.server_id_val, nullptr);
}

TEST(OstXdrEncode, RefusesWhatTheRulesForbid) {
  // A NULL text, a label over 64 bytes, union kinds without an arm.
  ost_lsu_name_req null_text = {nullptr};
  EXPECT_FALSE(encodes(xdr_ost_lsu_name_req, &null_text));

  // The two sides of the limit: 64 characters are still allowed and 65 are one too many.
  std::string l64(64, 'x'), l65(65, 'x');
  ost_label_lsu_req ok = {S("lsu"), l64.data()};
  ost_label_lsu_req too_long = {S("lsu"), l65.data()};
  EXPECT_TRUE(encodes(xdr_ost_label_lsu_req, &ok));
  EXPECT_FALSE(encodes(xdr_ost_label_lsu_req, &too_long));

  // The kinds next to the valid range 1 to 5 on either side.
  for (int kind : {0, 6}) {
    ost_event_detail d;
    memset(&d, 0, sizeof(d));
    d.detail_kind = kind;
    EXPECT_FALSE(encodes(xdr_ost_event_detail, &d)) << kind;
  }
  ost_auth_attr bad_attr;
  memset(&bad_attr, 0, sizeof(bad_attr));
  bad_attr.kind = 2;
  EXPECT_FALSE(encodes(xdr_ost_auth_attr, &bad_attr));

  // A record that does not fit in one message.
  std::string big(OST_XDR_MAX, 'x');
  ost_lsu_name_req huge = {big.data()};
  EXPECT_FALSE(encodes(xdr_ost_lsu_name_req, &huge));
}

// Hostile input: every case must fail cleanly, and the freeing pass must
// release whatever the failed decode left (AddressSanitizer checks both).
TEST(OstXdrDecode, HostileInputFailsWithoutCrashOrLeak) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  Wire truncated_text;
  truncated_text.u32(0).u32(100).b.resize(8 + 10, 'a');
  Wire huge_text;
  huge_text.u32(0).u32(0xFFFFFFFFu);
  Wire over_message_text;
  over_message_text.u32(0).u32(5000);
  Wire huge_array;
  huge_array.u32(0).u32(0x7FFFFFFFu);
  Wire short_array;  // two interfaces announced, one present
  // The first interface decodes completely and its address is already allocated when the second
  // one runs out of input, so the freeing pass has an array and a text to release.
  short_array.u32(0).u32(2).text("a").u64(1).u64(2);
  Wire short_ids;  // identity bytes cut short
  short_ids.u32(0).u32(0).u32(16).u32(0xAABBCCDD);
  Case cases[] = {
      {"empty", Bytes()},
      {"truncated text", truncated_text.b},
      {"text length 2^32-1", huge_text.b},
      {"text longer than a message", over_message_text.b},
      {"array count 2^31-1", huge_array.b},
      {"array cut short", short_array.b},
      {"bytes cut short", short_ids.b},
  };
  for (const Case& c : cases) {
    mi_interfaces_rep r;
    EXPECT_FALSE(decode(xdr_mi_interfaces_rep, c.wire, &r)) << c.name;
    // Run after a failed decode on purpose: the record still owns whatever was allocated before
    // the failure, and its remaining pointers are NULL from the clearing in decode().
    ost_xdr_free(OST_XDR(mi_interfaces_rep), &r);
  }

  // A union discriminant without an arm, deep inside an event.
  Wire bad_kind;
  // In order: status 0, event id 1, sequence number 2, server name, event word 3, body kind 1 for
  // an inline detail, and then detail kind 9, which has no arm. The server name was allocated
  // before the failure and has to be released.
  bad_kind.u32(0).u64(1).u64(2).text("srv").u64(3).u32(1).u32(9);
  ost_get_event_rep ev;
  EXPECT_FALSE(decode(xdr_ost_get_event_rep, bad_kind.b, &ev));
  ost_xdr_free(OST_XDR(ost_get_event_rep), &ev);
  EXPECT_EQ(ev.event.event_server_name, nullptr);

  // An event image cut in the middle of its extended definition.
  Wire cut_image;
  // The input announces one image and ends after its prefix value 7, the base name and the date.
  // At that point the payload name, the image array and two texts inside it are allocated, so
  // releasing them needs the whole nested walk.
  cut_image.u32(0).u32(1).u32(1).text("p").u64(1).u32(1).u64(7).text("base").text("d");
  ost_get_event_payload_rep pay;
  EXPECT_FALSE(decode(xdr_ost_get_event_payload_rep, cut_image.b, &pay));
  ost_xdr_free(OST_XDR(ost_get_event_payload_rep), &pay);
  EXPECT_EQ(pay.payload.u.images.images.images_val, nullptr);
}

// Every request and reply record of both tables decodes hostile words
// (small counts, huge counts, odd discriminants, random bits) without
// reading or writing out of bounds and without leaking: decoding either
// succeeds or fails, and the freeing pass always releases what it made.
TEST(OstXdrDecode, EveryRecordSurvivesHostileWords) {
  // The seed is fixed, and the standard defines what mt19937 yields, so a failure comes back on
  // the next run with the same inputs.
  std::mt19937 rng(20261213);
  // Small words act as plausible counts and discriminants that let decoding get deep into a
  // record; the large ones act as absurd counts. 4093 lies just below the message limit and would
  // need three bytes of padding to reach 4096.
  const uint32_t words[] = {0, 1, 2, 3, 4, 5, 8, 16, 64, 0x7FFFFFFFu, 0xFFFFFFFFu, 4093};
  std::vector<std::pair<ost_xdrproc_t, int32_t>> routines;
  auto add = [&](const OstMsgHandler& r) {
    // The size is kept with its routine because the type is gone once the routine is a table
    // entry, and the loop below must allocate a record that fits. Rows without a record on a side
    // are skipped.
    if (r.request_xdr != nullptr) routines.push_back({r.request_xdr, r.request_size});
    if (r.reply_xdr != nullptr) routines.push_back({r.reply_xdr, r.reply_size});
  };
  for (int i = 0; i < OST_TABLE_ROWS; i++) add(ostdMsgHandlerTable[i]);
  for (const OstMsgHandler& r : miMsgHandlerTable) add(r);
  int decoded = 0;
  for (const auto& [proc, size] : routines) {
    for (int round = 0; round < 64; round++) {
      Bytes in(OST_XDR_MAX);
      for (size_t w = 0; w < in.size(); w += 4) {
        // About one word in three is fully random and the others come from the list. Random words
        // alone would rarely make a usable count or kind, and decoding would stop near the start.
        uint32_t v = rng() % 3 == 0 ? static_cast<uint32_t>(rng())
                                    : words[rng() % (sizeof(words) / sizeof(words[0]))];
        in[w] = static_cast<unsigned char>(v >> 24);
        in[w + 1] = static_cast<unsigned char>(v >> 16);
        in[w + 2] = static_cast<unsigned char>(v >> 8);
        in[w + 3] = static_cast<unsigned char>(v);
      }
      // Shorter inputs as well: a message cut anywhere.
      in.resize(round % 4 == 0 ? (rng() % 64) * 4 : in.size());
      // Even rounds use inline blocks and odd ones the item path. Shortened inputs come in every
      // fourth round, from 0 to 252 bytes long, and these are even rounds.
      Stream st(XDR_DECODE, round % 2 == 0, &in);
      // Allocated at exactly the table's size, so AddressSanitizer reports a routine that writes
      // past its record or a size that is too small. The zeroing gives the routines NULL pointers
      // to start from.
      void* rec = calloc(1, static_cast<size_t>(size));
      decoded += proc(&st.x, rec) ? 1 : 0;
      ost_xdr_free(proc, rec);
      free(rec);
    }
  }
  EXPECT_GT(decoded, 0);  // some inputs are well-formed by chance
}

TEST(OstXdrDecode, RoundTripOfANestedRecord) {
  ost_event_image img;
  memset(&img, 0, sizeof(img));
  // Twelve texts, ten for the extended definition and two for the image itself. The unused ones
  // are empty strings because a NULL would make the encoding fail.
  char* texts[] = {S("base"), S("20260101"), S(""), S(""), S(""),     S("NetBackup"),
                   S("x"),    S(""),         S(""), S(""), S("i512"), S("i1024")};
  img.def.def.basename = texts[0];
  img.def.def.img_date = texts[1];
  img.def.def.img_text32 = texts[2];
  img.def.def.img_text1024 = texts[3];
  img.def.def.img_text16 = texts[4];
  img.def.app.app_name = texts[5];
  img.def.app.app_text32 = texts[6];
  img.def.app.info.field.app_text512a = texts[7];
  img.def.app.info.app_text512b = texts[8];
  img.def.app.info.app_text1024 = texts[9];
  img.info_text512 = texts[10];
  img.info_text1024 = texts[11];
  img.size = 1u << 20;
  img.def.app.info.app_kind = 3;
  ost_get_event_payload_rep rep;
  memset(&rep, 0, sizeof(rep));
  rep.payload_type = 1;
  rep.payload.payload_kind = 1;
  rep.payload.u.images.payload_name = S("dup");
  rep.payload.u.images.total_fragments = 1;
  // The count and the pointer must agree: the array is this one image on the stack, which must
  // live until the encoding is done.
  rep.payload.u.images.images.images_len = 1;
  rep.payload.u.images.images.images_val = &img;
  Bytes wire = encode(xdr_ost_get_event_payload_rep, &rep);

  ost_get_event_payload_rep back;
  ASSERT_TRUE(decode(xdr_ost_get_event_payload_rep, wire, &back));
  ASSERT_EQ(back.payload.u.images.images.images_len, 1u);
  // Refers into the array that decoding allocated, so it is valid only until the freeing pass at
  // the end of the test.
  const ost_event_image& b = back.payload.u.images.images.images_val[0];
  EXPECT_STREQ(b.def.def.basename, "base");
  EXPECT_STREQ(b.def.app.app_name, "NetBackup");
  EXPECT_EQ(b.def.app.info.app_kind, 3);
  EXPECT_EQ(b.size, 1u << 20);
  EXPECT_STREQ(b.info_text1024, "i1024");
  ost_xdr_free(OST_XDR(ost_get_event_payload_rep), &back);
}

TEST(OstImageDefBuffers, AllocateAndFreeEveryBuffer) {
  ost_image_def_ext d;
  memset(&d, 0, sizeof(d));
  ASSERT_EQ(ostAllocImageDefExt(&d), 0);
  // The first buffer of the plain definition and the last one of the application part stand for
  // the rest, showing that both halves are allocated and, further down, cleared.
  EXPECT_NE(d.def.basename, nullptr);
  EXPECT_NE(d.app.info.app_text1024, nullptr);
  ostFreeImageDefExt(&d);
  EXPECT_EQ(d.def.basename, nullptr);
  EXPECT_EQ(d.app.info.app_text1024, nullptr);
  ostFreeImageDefExt(&d);  // all NULL: nothing happens

  // LSU buffers start zero-filled, so an unfilled definition encodes empty.
  ost_lsu_def l;
  memset(&l, 0, sizeof(l));
  ASSERT_EQ(ostAllocLsuDef(&l), 0);
  // Four empty texts, four words and three 8-byte values, 56 bytes. Any stray character in a
  // buffer would make the result longer.
  EXPECT_EQ(encode(xdr_ost_lsu_def, &l).size(), 4u * 4 + 4 * 4 + 3 * 8u);
  ostFreeLsuDef(&l);
  EXPECT_EQ(l.lsu_text64, nullptr);
}

}  // namespace
