// Bounded fuzz of the server control halves: ServerSet over texts built
// from valid and broken items (a refused text leaves the server, its log
// and the virtual server exactly as they were, and closes the connection;
// an accepted one keeps serving), Terminate and SetSettings over random
// channels (always answered, never a store call with a broken array), and
// the Status and ServerGet readers over a scripted server's random
// answers (an error or a decoded reply, the connection intact).
//
// Rounds from testsupport/test_size.h.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_server.h"
#include "testsupport/test_size.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_server_control.h"
#include "zarnel/admin/zn_trans_server_control_server.h"
#include "zarnel/admin/zn_trans_server_set_server.h"
#include "zarnel/admin/zn_trans_status.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_trans.h"

namespace zn_server_control_fuzz_test {

using namespace zn_admin_testing;

std::string random_bytes(std::mt19937_64& rng, u64 max) {
  // The added 1 makes `max` itself reachable, and a length of 0 is possible too.
  std::string b(rng() % (max + 1), '\0');
  for (char& c : b) c = static_cast<char>(rng());
  return b;
}

// A settings text of one to four items, each valid or broken.
std::string settings_text(std::mt19937_64& rng, bool vserver) {
  static const char* const kItems[] = {
      "LogFileSeverity=Debug",
      "logstreamseverity=notice",
      "LogSystemSeverity=Loud",
      "NetworkLogSeverity=Error",
      "MaxClients=0",
      "MaxClients=1501",
      "MaxClients=unlimited",
      "maxclients=",
      "=Debug",
      "loglevel=Debug",
      "MaxClients=x9",
      "",
      ":",
  };
  // Items are joined with ':', so the "" and ":" entries give empty items, and a lone "" gives an
  // empty text.
  const int n = 1 + static_cast<int>(rng() % 4);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i) out += ":";
    // About one item in three is a random number, 0 to 4999 for the virtual server's text and 0 to
    // 1599 for the server's.
    if (rng() % 3 == 0)
      out += "MaxClients=" + std::to_string(rng() % (vserver ? 5000 : 1600));
    else
      out += kItems[rng() % std::size(kItems)];
  }
  // About one text in ten is dropped for up to 30 raw bytes, which need not look like items at
  // all.
  return rng() % 10 == 0 ? random_bytes(rng, 30) : out;
}

class ServerControlFuzz : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  CapturedLog log;
};

// `p` and `v` outlive the rounds, so accepted settings build up and each round compares against
// what the earlier ones left behind.
TEST_F(ServerControlFuzz, ServerSetAppliesWholeTextsOrNothing) {
  // The network log level belongs to no object of this test, so it is saved here and put back at
  // the end; otherwise an accepted text would change it for later tests.
  const u32 network_level = hx_network_log_get_level();
  CapturedLog server_log;
  o_stream* initerr = os_create();
  server* p = server_parameters_create();
  p->log = server_log.get();
  p->initerr = initerr;
  p->diag = p;
  for (rope** r : {&p->server_ip, &p->client_ip, &p->server_dir, &p->user, &p->group})
    *r = rope_create("");
  p->connection = [](server*, cs_t*, log_object*) {};
  p->max_clients = 8;
  zn_config_vserver* v = zn_config_vserver_create();
  v->id = "fuzz";
  // The limit is held both as text and as a number, and the two must start out in agreement.
  v->max_clients = "Unlimited";
  v->max_clients_value = ZN_CONFIG_UNLIMITED;

  // The fixed seed makes a failing round come back with the same texts on the next run.
  std::mt19937_64 rng(38);
  std::unique_ptr<Served> served;
  int refused = 0, applied = 0;
  for (int round = 0; round < test_size::Rounds(200); round++) {
    SCOPED_TRACE(round);
    // A refusal closes the connection, so the round after one needs a new server; accepted texts
    // stay on the current one.
    if (!served)
      served = std::make_unique<Served>([&](transact_t* t) {
        // The half is called directly, without a dispatcher, so the word on channel 0 is awaited
        // here first.
        tr_wait_eoc_x(t, 0);
        return zn_trans_server_set_server(t, p, server_log.get(), v, log.get());
      });
    // These values must be taken before the request goes out, since the server thread may apply
    // the settings at any moment after that.
    const u32 clients = p->max_clients;
    const u32 limit = v->max_clients_value;
    const u32 file_level = log_get_level(server_log.get(), LOG_FACILITY_FILE);
    const u32 net_level = hx_network_log_get_level();
    write_request(
        served->client(),
        {{0, "ServerSet"}, {1, settings_text(rng, false)}, {2, settings_text(rng, true)}});
    tr_wait_eot_x(served->client());
    const std::string answer = text_of(zn_trans_receive_error(served->client(), 0, 1));
    tr_end_x(served->client());
    if (answer.empty()) {
      applied++;
      continue;
    }
    refused++;
    // Searching backwards from position 0 can match only at the start, so this pins the error code
    // to 9 and leaves the message free.
    EXPECT_EQ(answer.rfind("9:", 0), 0u) << answer;
    EXPECT_EQ(p->max_clients, clients);
    EXPECT_EQ(v->max_clients_value, limit);
    EXPECT_EQ(log_get_level(server_log.get(), LOG_FACILITY_FILE), file_level);
    EXPECT_EQ(hx_network_log_get_level(), net_level);
    // The server thread must be done before its last result is read; the reset then makes the next
    // round build a new server.
    served->join();
    ASSERT_EQ(served->results().back(), ZN_TRANS_CLOSE);
    served.reset();
  }
  // The server's lambda refers to `p`, `v` and the logs, so the server has to go before they are
  // destroyed.
  served.reset();
  EXPECT_GT(refused, 0);
  // A run of fewer than 100 rounds may by chance accept no text, so an accepted one is demanded
  // only from 100 rounds up.
  EXPECT_TRUE(applied > 0 || test_size::Rounds(200) < 100);
  hx_network_log_set_level(network_level);
  zn_config_vserver_destroy(v);
  server_destroy(p);
  os_destroy(initerr);
}

TEST_F(ServerControlFuzz, TerminateAndSetSettingsAnswerEveryRequest) {
  int applied = 0;
  zn_terminate_calls calls;
  // No id is ever found, so even a well-formed Terminate gets an error; the test asks for an
  // answer, not for success.
  calls.one = [](u64 id) {
    return es_create(8, "Connection identifier [%lu] not found.", static_cast<unsigned long>(id));
  };
  calls.others = [](u64) {};
  Served served([&](transact_t* t) {
    tr_wait_eoc_x(t, 0);
    if (zn_admin_read_word_x(t, 0) == "Terminate")
      return zn_trans_terminate_server(t, log.get(), 5, calls);
    return zn_trans_set_settings_server(t, log.get(), [&](const zn_settings_array*, log_object*) {
      applied++;
      return u64{0};
    });
  });
  std::mt19937_64 rng(39);
  for (int round = 0; round < test_size::Rounds(200); round++) {
    SCOPED_TRACE(round);
    std::map<u16, std::string> request;
    if (rng() % 2) {
      // About half the ids have the full 8 bytes; the others have 0 to 12 random ones, so empty,
      // short and overlong ids occur.
      request = {{0, "Terminate"}, {1, rng() % 2 ? be(rng(), 8) : random_bytes(rng, 12)}};
    } else {
      request[0] = "SetSettings";
      // About a third of the values start with a four-byte number from 0 to 2, which lets some of
      // them pass for a small count followed by noise.
      for (u16 ch = 1; ch <= 4; ch++)
        request[ch] =
            rng() % 3 == 0 ? be(rng() % 3, 4) + random_bytes(rng, 24) : random_bytes(rng, 24);
    }
    write_request(served.client(), request);
    tr_wait_eot_x(served.client());
    text_of(zn_trans_receive_error(served.client(), 0, 1));
    tr_end_x(served.client());
    ASSERT_FALSE(tr_has_error(served.client()));
  }
  served.finish();
  // The last result is left out because finishing the server adds one that answers no request of
  // the loop. Adding 1 to `i`, rather than taking 1 from the size, also keeps an empty list from
  // wrapping around.
  for (size_t i = 0; i + 1 < served.results().size(); i++)
    EXPECT_EQ(served.results()[i], ZN_TRANS_DONE);
}

TEST_F(ServerControlFuzz, StatusAndServerGetReadersOverRandomAnswers) {
  // The server thread draws from its own generator and the test from another, so the two never
  // share one and each sequence repeats from run to run.
  std::mt19937_64 server_rng(40);
  Served served([&](transact_t* t) {
    tr_wait_eot_x(t);
    // A status, or random bytes where it belongs.
    const bool status = server_rng() % 3 != 0;
    if (status) zn_trans_send_error_x(t, 0, 0, 1);
    // After a good status the noise starts at channel 2; without one it also covers channels 0 and
    // 1, so the status itself is malformed or absent.
    for (u16 ch = status ? 2 : 0; ch <= 5; ch++) {
      std::string b;
      switch (server_rng() % 4) {
        case 0:
          break;
        case 1:
          // The number here and the run of 'v' below are both 0, 209 or 418, so a number on one
          // channel can agree with the byte count on another.
          b = be(server_rng() % 3 * 209, 4);
          break;
        case 2:
          b = std::string(209 * (server_rng() % 3), 'v');
          break;
        default:
          b = random_bytes(server_rng, 20);
      }
      // An empty draw writes nothing, so the reader finds that channel missing.
      if (!b.empty()) tr_write_x(t, ch, b.data(), b.size());
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
  std::mt19937_64 rng(41);
  for (int round = 0; round < test_size::Rounds(160); round++) {
    SCOPED_TRACE(round);
    if (rng() % 2) {
      std::vector<zn_status_values> sets;
      // A failed read must leave no sets behind, not even those decoded before the error.
      if (u64 es = zn_trans_status_client(served.client(), &sets)) {
        es_free(es);
        EXPECT_TRUE(sets.empty());
      }
    } else {
      std::string text;
      text_of(zn_trans_server_get_client(served.client(), &text, rng() % 2));
    }
    // A bad answer may cost its reply, but the transaction has to stay usable for the next round.
    ASSERT_FALSE(tr_has_error(served.client()));
  }
  served.finish();
}

}  // namespace zn_server_control_fuzz_test
