// The ZNP4 client store against hostile servers: crafted and mutated
// replies and openings end the store with an error, never a crash, an
// overread or a hang.
#include "zarnel/znp4/zn_znp4_client.h"

#include <gtest/gtest.h>

#include "zarnel/znp4/zn_znp4_client_testing.h"

namespace {

// A server that answers the first menu with `bytes` on `channel`, then ends
// its half: whatever the bytes say, the client fails or goes on without a
// crash, never reads past what was sent, and ends the transaction.
struct Hostile {
  u16 channel;
  Bytes bytes;
};

// A sound blocklet request for menu entry 0 (hash and length).
Bytes sound_request(const Bytes& hash, u64 length) {
  Entry e;
  e.hash = hash;
  e.length = length;
  return request_bytes({}, {e}, 0);
}

class Znp4ClientHostile : public Znp4Client {
 public:
  std::string run(const Hostile& bad, const Bytes& data) {
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 1024, 2));
      read_menu_x(t);
      put_x(t, bad.channel, bad.bytes);
      tr_send_eot_x(t);
      tr_wait_eot_x(t);
      tr_end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    EXPECT_EQ(text_of(open(h.client(), &s)), "");
    if (s == nullptr) return "open failed";
    const std::string result =
        text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH));
    EXPECT_TRUE(zn_znp4_client_is_done(s));
    zn_znp4_client_destroy(s);
    h.finish();
    return result;
  }
};

// Crafted replies, each refused with 10031 (or the error it carries).
TEST_F(Znp4ClientHostile, CraftedRepliesAreRefused) {
  const Bytes data = random_data(100, 12);
  const Bytes hash = md5(data);
  auto request = [](u64 count, u64 entry_length, u64 hash_width) {
    Bytes body;
    be(&body, 0, 2);
    be(&body, 0, 1);
    be(&body, count, 4);
    if (count > 0 && count < 10) {
      be(&body, entry_length, 2);
      be(&body, hash_width, 2);
      append(&body, Bytes(std::min<u64>(hash_width, 64), 1));
      be(&body, 100, 4);
      be(&body, 0, 8);
    }
    Bytes b;
    be(&b, 203, 4);
    be(&b, body.size(), 4);
    append(&b, body);
    return b;
  };
  Bytes short_reply = menu_reply_bytes(1, 0, {0}, Bytes(kWidth, 1));
  short_reply[7] = 200;  // declares more than it sends
  Bytes wide_tag = menu_reply_bytes(1, 0, {0}, Bytes(40, 1));
  Bytes many = menu_reply_bytes(1, 0, {0}, Bytes(kWidth, 1));
  many[22] = 0x00;  // count 0x00009C40 (40000) in the count field
  many[23] = 0x00;
  many[24] = 0x9C;
  many[25] = 0x40;
  Bytes no_text;
  be(&no_text, 103, 4);
  be(&no_text, 2 + 4 + 8 + 1, 4);
  be(&no_text, 0, 2);
  be(&no_text, 4, 4);
  be(&no_text, 123, 4);  // a code without text
  be(&no_text, 0, 4);
  be(&no_text, 0, 4);
  be(&no_text, 0, 1);
  Bytes unknown;
  be(&unknown, 999, 4);
  be(&unknown, 0, 4);
  const struct {
    const char* name;
    Hostile bad;
    std::string result;  // its start
  } cases[] = {
      {"reply declares more than it sends",
       {4, short_reply},
       "10031: Incorrect bytes read ZNP4 message."},
      {"reply tag wider than 32",
       {4, wide_tag},
       "10031: BLOB tag width 40 larger than the maximum of 32."},
      {"reply tag of another width", {4, menu_reply_bytes(1, 0, {0}, Bytes(8, 1))}, "10031:"},
      {"reply count above 32768",
       {4, many},
       "10031: ZNP4 entry count 40000 above the maximum of 32768."},
      {"reply for another menu",
       {4, menu_reply_bytes(1, 5, {0}, Bytes(kWidth, 1))},
       "10031: The menu reply [1 at 5] does not answer the menu [1 at 0]."},
      {"reply with two entries for one",
       {4, menu_reply_bytes(1, 0, {0, 0}, Bytes(kWidth, 1))},
       "10031:"},
      {"error code without text", {4, no_text}, "123: ZNP4 peer error 123 without text."},
      {"unknown command", {4, unknown}, "10031:"},
      {"request without entries",
       {5, request(0, 30, 16)},
       "10031: ZNP4 blocklet request without entries."},
      {"request of 40000 entries", {5, request(40000, 30, 16)}, "10031:"},
      {"request hash wider than 32", {5, request(1, 54, 40)}, "10031:"},
      {"request entry shorter than its fields", {5, request(1, 20, 16)}, "10031:"},
      {"request, then the end",
       {5, sound_request(hash, 100)},
       "10031: The ZNP4 server ended the transaction while waiting for a menu reply."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result = run(c.bad, data);
    EXPECT_EQ(result.substr(0, c.result.size()), c.result) << result;
  }
}

// A bounded random mutation of a sound blocklet request and a sound menu
// reply: every run ends, with success or an error, never a crash or a
// read past the bytes sent.
TEST_F(Znp4ClientHostile, MutatedRepliesEnd) {
  const Bytes data = random_data(100, 13);
  Bytes request = sound_request(md5(data), 100);
  const Bytes reply = menu_reply_bytes(1, 0, {0}, Bytes(kWidth, 1));
  std::mt19937 rng(20261214);
  int failures = 0;
  for (int round = 0; round < 120; round++) {
    const bool on_request = round % 2 == 0;
    Bytes bytes = on_request ? request : reply;
    if (on_request) append(&bytes, reply);
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < flips; i++) bytes[rng() % bytes.size()] = static_cast<u8>(rng());
    SCOPED_TRACE(round);
    if (!run(Hostile{static_cast<u16>(on_request ? 5 : 4), bytes}, data).empty()) failures++;
  }
  EXPECT_GT(failures, 0) << "some mutations are refused";
}

// A bounded random mutation of the greeting and of 401: every open ends,
// opened or refused, without a crash; an opened stream is destroyed (its
// cancel meets the server's EOT).
TEST_F(Znp4ClientHostile, MutatedOpeningsEnd) {
  wait_ms_ = 2000;
  std::mt19937 rng(1214);
  int opened = 0;
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE(round);
    std::string greeting = "ZNP4Server_V5";
    Bytes configuration = configuration_bytes(6, 64, 2);
    const int flips = 1 + static_cast<int>(rng() % 2);
    for (int i = 0; i < flips; i++) {
      if (round % 2) {
        greeting[rng() % greeting.size()] = static_cast<char>(rng());
      } else {
        configuration[rng() % configuration.size()] = static_cast<u8>(rng());
      }
    }
    Halves h([&](transact_t* t) {
      greet_x(t, greeting, configuration);
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    const std::string result = text_of(open(h.client(), &s));
    if (s != nullptr) {
      opened++;
      EXPECT_EQ(result, "");
      EXPECT_GE(zn_znp4_client_get_menu_size(s), 1u);
      EXPECT_LE(zn_znp4_client_get_menu_size(s), 32768u);
      EXPECT_GE(zn_znp4_client_get_header_version(s), 2u);
      EXPECT_LE(zn_znp4_client_get_header_version(s), 3u);
      zn_znp4_client_destroy(s);
    } else {
      EXPECT_NE(result, "");
    }
    h.finish();
  }
  EXPECT_GT(opened, 0);
  EXPECT_LT(opened, 60);
}

}  // namespace
