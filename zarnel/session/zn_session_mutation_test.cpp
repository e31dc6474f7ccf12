// Bounded random mutation of what a peer sends to either half: the
// greeting, Hello reply and Open reply to the client halves; the text
// phase, Hello request and selection words to the server halves. Under a
// throwing assertion handler every outcome must be an error or success:
// nothing a peer sends may reach an assertion.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_test_loopback.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_selection_server.h"
#include "zarnel/session/zn_trans_version.h"
#include "zarnel/session/zn_trans_version_server.h"
#include "zarnel/session/zn_znip.h"
#include "zarnel/settings/zn_settings.h"
#include "testsupport/text_mutation.h"

namespace {

using zn_session_testing::CapturedLog;
using zn_session_testing::Halves;

// Each round makes a connection and a peer thread of its own, so this number sets the running
// time. The generators start from constant seeds, which makes a failing round repeatable.
constexpr int kRounds = 150;

class Mutation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  // A member rather than a local, so the throwing handler is in place for the whole body of each
  // test.
  hx::ScopedAssertionHandler handler_{as_throwing_handler};
};

// A few edits biased towards the characters the parsers look at.
std::string mutate(const std::string& s, std::mt19937& rng) {
  // The comma and equals sign split session parameters, the digits reach the number conversions,
  // and \xff fails the printable check on a connection identifier.
  return test_mutation::mutate_text(s, rng, "V.,=0123456789*-\r\n \xff");
}

// Runs fn, turning an assertion into its message ("" when none).
template <class F>
std::string guarded(F&& fn) {
  // Only an assertion becomes a result. Anything else thrown by fn passes through to the caller.
  try {
    fn();
  } catch (const hx::AssertionError& e) {
    return e.message();
  }
  return "";
}

using Reply = std::map<u16, std::string>;

// A scripted server that writes the (mutated) reply after the client's EOT.
void reply_after_eot(transact_t* t, const Reply& reply) {
  // Waiting for the client's EOT first means that the whole request has been sent before any
  // reply. The map then gives the channels in ascending order.
  tr_wait_eot_x(t);
  for (const auto& [ch, bytes] : reply) {
    // A value mutated to nothing is not written, so its channel looks the same as one missing from
    // the map.
    if (!bytes.empty()) tr_write_x(t, ch, bytes.data(), bytes.size());
  }
  tr_send_eot_x(t);
  tr_end_x(t);
}

// Works on a copy, so each round starts from the intact base. r must not be empty, because its
// size is the divisor that picks the entry.
Reply mutate_reply(Reply r, std::mt19937& rng) {
  auto it = r.begin();
  std::advance(it, rng() % r.size());
  it->second = mutate(it->second, rng);
  // In about a quarter of the rounds the lowest channel goes missing: the status in the client
  // tests, the word "Hello" in the server test. It may be the entry just mutated.
  if (rng() % 4 == 0) r.erase(r.begin());
  return r;
}

TEST_F(Mutation, ClientGreeting) {
  std::mt19937 rng(251);
  const std::string greeting = "ZNIP-V1 protocol on here:1062.\r\nCommand> ";
  for (int i = 0; i < kRounds; i++) {
    const std::string sent = mutate(greeting, rng);
    // Half of the rounds keep the answer intact, so that a changed greeting is also tried alone.
    const std::string answer = rng() % 2 ? "OK\r\n" : mutate("OK\r\n", rng);
    hx_test::LoopbackServer server;
    server.serve([&](cs_t* cs) {
      if (!sent.empty()) cs_write(cs, sent.data(), static_cast<i64>(sent.size()));
      cs_write(cs, answer.data(), static_cast<i64>(answer.size()));
      cs_flush(cs);
      hx_socket_shutdown(cs_get_socket(cs), 1);
      char sink[64];
      // Reads until the client closes, so the server's end stays open while the client half is
      // still working.
      while (cs_read(cs, sink, sizeof sink) > 0) {
      }
    });
    cs_t* cs = nullptr;
    u64 es = cs_connect("127.0.0.1", server.port(), 10000, nullptr, nullptr, &cs);
    ASSERT_EQ(es, 0u);
    EXPECT_EQ(guarded([&] {
                u64 r = zn_client_znip_greeting(cs);
                if (r) es_free(r);
              }),
              "")
        << sent;
    // Must come before the join: the server's read loop ends only when the client's end closes.
    cs_destroy(cs);
    server.join();
  }
}

TEST_F(Mutation, ClientHelloReply) {
  std::mt19937 rng(252);
  // The four zero bytes are a status of 0 as zn_trans_send_error_x writes it. The length is given
  // because a plain literal would end at its first NUL.
  const Reply base = {{1, std::string(4, '\0')},
                      {4, "zarnel_server release V3.2 (01-Jan-2026)"},
                      {6, "ZNP4,Replication"},
                      {7, "CHANNELS=32,CONNECTION_ID=7"},
                      {8, "127.0.0.1"}};
  for (int i = 0; i < kRounds; i++) {
    const Reply reply = mutate_reply(base, rng);
    // The peer thread reads `reply` by reference. It is declared before `halves`, so it outlives
    // the join in the destructor of `halves`.
    Halves halves([&](transact_t* t) { reply_after_eot(t, reply); });
    rope* banner = rope_create(nullptr);
    rope* address = rope_create(nullptr);
    zn_server_features* features = nullptr;
    EXPECT_EQ(guarded([&] {
                u64 r =
                    zn_trans_version_client(halves.client(), nullptr, banner, &features, address);
                if (r) es_free(r);
              }),
              "");
    // Checked apart from the result, since a half may fail with or without having handed out
    // features.
    if (features) zn_server_features_destroy(features);
    rope_destroy(banner);
    rope_destroy(address);
  }
}

TEST_F(Mutation, ClientOpenReply) {
  std::mt19937 rng(253);
  const Reply base = {{0, std::string(4, '\0')},
                      {2, "5"},
                      {3, "8192"},
                      {4, "16384"},
                      {5, "32768"},
                      {6, "0"},
                      {7, "1"},
                      {8, "31457280"},
                      {9, "41943040"},
                      {10, "/root/"},
                      {11, "7"},
                      {12, "99"},
                      {13, std::string(8, '\x01')},
                      {14, "196"}};
  for (int i = 0; i < kRounds; i++) {
    const Reply reply = mutate_reply(base, rng);
    Halves halves([&](transact_t* t) { reply_after_eot(t, reply); });
    // New settings each round, so values taken from one mutated reply cannot carry over into the
    // next.
    zn_settings* settings = zn_settings_create();
    zn_settings_set_defaults(settings);
    rope* root = rope_create(nullptr);
    u32 count = 0;
    u64 set = 0;
    EXPECT_EQ(guarded([&] {
                u64 r = zn_trans_open_client(halves.client(), 0, settings, &count, &set, root);
                if (r) es_free(r);
              }),
              "");
    rope_destroy(root);
    zn_settings_destroy(settings);
  }
}

TEST_F(Mutation, ServerTextPhase) {
  std::mt19937 rng(254);
  for (int i = 0; i < kRounds; i++) {
    const std::string typed = mutate("help\r\nYOHO\r\ntesting123\r\nzntp-v1\r\n", rng);
    hx_test::LoopbackServer server;
    std::string failure;
    server.serve(
        [&](cs_t* cs) { failure = guarded([&] { zn_trans_interactive_server(cs, nullptr); }); });
    cs_t* cs = nullptr;
    ASSERT_EQ(cs_connect("127.0.0.1", server.port(), 10000, nullptr, nullptr, &cs), 0u);
    if (!typed.empty()) cs_write(cs, typed.data(), static_cast<i64>(typed.size()));
    cs_flush(cs);
    hx_socket_shutdown(cs_get_socket(cs), 1);
    char sink[256];
    // Takes in whatever the server answers until its end closes, so the server is not held up by
    // unread output.
    while (cs_read(cs, sink, sizeof sink) > 0) {
    }
    cs_destroy(cs);
    // `failure` is written on the server's thread and may be read only after this join.
    server.join();
    EXPECT_EQ(failure, "") << typed;
  }
}

TEST_F(Mutation, ServerHelloRequest) {
  std::mt19937 rng(255);
  const Reply base = {{0, "Hello"},
                      {1, "ZNSP-V27"},
                      {2, "MIVO_API release V3.2"},
                      {3, "CHANNELS=32,CONNECTION_ID=1"}};
  for (int i = 0; i < kRounds; i++) {
    const Reply request = mutate_reply(base, rng);
    std::string failure;
    CapturedLog log;
    // The half is called directly. No dispatcher waits for channel 0 or reads the word first,
    // unlike in SessionServer.
    Halves halves(
        [&](transact_t* t) { failure = guarded([&] { zn_trans_version_server(t, log.get()); }); });
    transact_t* c = halves.client();
    // The server may refuse the request and leave while the client is still sending. A raise here
    // is an accepted outcome, so the result is dropped.
    hx_ex_try([&] {
      for (const auto& [ch, bytes] : request) {
        if (!bytes.empty()) tr_write_x(c, ch, bytes.data(), bytes.size());
      }
      tr_send_eot_x(c);
      tr_wait_eot_x(c);
    });
    // Drops the client end before joining, which releases a half still waiting for input. `c` is
    // dangling afterwards.
    halves.finish();
    EXPECT_EQ(failure, "");
  }
}

TEST_F(Mutation, ServerSelectionWords) {
  std::mt19937 rng(256);
  for (int i = 0; i < kRounds; i++) {
    // Even rounds try compression and odd ones difference. Of the even ones, rounds 0, 4, 8 offer
    // "*" and rounds 2, 6, 10 offer "GZip", where even an unchanged "LZJB" is not the configured
    // name.
    const bool compression = i % 2 == 0;
    const std::string word = mutate(compression ? "LZJB" : "ZNP4", rng);
    std::string failure;
    CapturedLog log;
    Halves halves([&](transact_t* t) {
      failure = guarded([&] {
        u32 out = 0;
        if (compression) {
          zn_trans_select_compression_server(t, log.get(), i % 4 == 0 ? "*" : "GZip", &out);
        } else {
          zn_trans_select_difference_server(t, log.get(), ZN_ZNP_DIFFERENCE_LIST, &out);
        }
      });
    });
    transact_t* c = halves.client();
    hx_ex_try([&] {
      tr_write_string_eoc_x(c, 0, compression ? "SelectCompression" : "SelectDifference");
      // The choice on channel 1 goes out only after the server has ended channel 2, so the mutated
      // word meets a half that is already past its first step.
      tr_wait_eoc_x(c, 2);
      if (!word.empty()) tr_write_x(c, 1, word.data(), word.size());
      tr_send_eot_x(c);
      tr_wait_eot_x(c);
    });
    halves.finish();
    EXPECT_EQ(failure, "") << word;
  }
}

}  // namespace
