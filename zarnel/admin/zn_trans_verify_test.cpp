// Verify, Verify2, VerifyBLOB and VerifyCluster over a connected
// transaction package: each server half against a scripted client (one
// table per transaction: the usual requests, the refused ones, hostile
// ones) over the recording fake maintenance port; Verify2 whole through
// its client half, cancelled by the client's termination, cut off by a
// lost connection and unable to start its thread; the client halves
// against scripted servers; and a bounded fuzz of the server halves'
// parsing and the client halves' readers.
#include "zarnel/admin/zn_trans_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_verify_server.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/engine/zn_verify_actions.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "testsupport/test_size.h"

namespace zn_trans_verify_test {

using zn_admin_testing::CapturedLog;
using zn_admin_testing::FakeMaintenance;
using zn_admin_testing::FakeSession;
using zn_admin_testing::Served;
using zn_admin_testing::text_of;
using zn_session_testing::Halves;

using Channels = std::vector<std::pair<u16, std::string>>;

// What a server half answered: the error on 0/1 ("" for success, "-" when
// the server sent no error channels), the word on channel 2.
struct Answer {
  std::string error;
  std::string status;
};

// Reads the answer after both EOTs are under way and ends the transaction.
Answer read_answer(transact_t* t) {
  tr_wait_eot_x(t);
  Answer a;
  if (tr_bytes_available(t, 0) == 0 && tr_bytes_available(t, 1) == 0) {
    a.error = "-";
  } else {
    a.error = text_of(zn_trans_receive_error(t, 0, 1));
  }
  char word[ZN_TRANS_WORD_SIZE];
  zn_trans_read_word_x(t, 2, word);
  a.status = word;
  tr_end_x(t);
  return a;
}

// A scripted client: the wire name on 0, then each channel with EOC in the
// order given, EOT, and the answer.
Answer request(transact_t* t, const char* word, const Channels& channels) {
  tr_write_string_eoc_x(t, 0, word);
  for (const auto& [ch, bytes] : channels) tr_write_eoc_x(t, ch, bytes.data(), bytes.size());
  tr_send_eot_x(t);
  return read_answer(t);
}

// A server half as the dispatcher calls it: the wire name read first.
Served::Half dispatched(int (*half)(transact_t*, log_object*, zn::session_port*), log_object* log,
                        zn::session_port* session) {
  return [=](transact_t* t) {
    tr_wait_eoc_x(t, 0);
    char word[ZN_TRANS_WORD_SIZE];
    zn_trans_read_word_x(t, 0, word);
    return half(t, log, session);
  };
}

std::string numbers(const zn_admin_testing::Call& c) {
  std::string s;
  for (u64 n : c.numbers) s += (s.empty() ? "" : " ") + std::to_string(n);
  return c.bytes.empty() ? s : s + " [" + c.bytes + "]";
}

class VerifyServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
};
// Verify2's thread "Verify" beside the connection's watch.
using Verify2Threads = VerifyServer;
using VerifyClient = VerifyServer;
using VerifyFuzz = VerifyServer;

// One row of a server half's table: the request, the port's script, and
// what the client and the port see.
struct Case {
  const char* name;
  Channels request;
  std::function<void(FakeMaintenance&)> script;
  std::string error;   // as Answer
  std::string status;  // the word on channel 2
  int result;          // the dispatcher result
  std::string call;    // the verify call's numbers and list; "" for none
  bool in_memory = false;
};

// Runs each case on a connection of its own and checks the answer, the
// result, and the port's verify call.
void run_table(const char* word, const char* method,
               int (*half)(transact_t*, log_object*, zn::session_port*),
               const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMaintenance port;
    if (c.script) c.script(port);
    FakeSession session(&port, c.in_memory);
    CapturedLog log;
    Served served(dispatched(half, log.get(), &session));
    const Answer a = request(served.client(), word, c.request);
    served.finish();
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.status, c.status);
    ASSERT_FALSE(served.results().empty());
    EXPECT_EQ(served.results().front(), c.result);
    EXPECT_EQ(port.count(method), c.call.empty() ? 0 : 1);
    if (!c.call.empty()) {
      EXPECT_EQ(numbers(port.last(method)), c.call);
    }
    if (c.result == ZN_TRANS_CLOSE) {
      EXPECT_NE(log.text().find("Invalid"), std::string::npos) << log.text();
    }
  }
}

TEST_F(VerifyServer, Verify) {
  const auto fail8 = [](FakeMaintenance& p) {
    p.fail("verify_repository", ZN_ERROR_INVALID_ARGUMENT,
           "RCVOL resume and normal actions should not both be set.");
  };
  run_table("Verify", "verify_repository", zn_trans_verify_server,
            {
                {"full", {{2, "127"}}, nullptr, "", "OK", ZN_TRANS_DONE, "127 0 0"},
                {"empty mask channel runs mask 0", {}, nullptr, "", "OK", ZN_TRANS_DONE, "0 0 0"},
                {"corruption found",
                 {{2, "5"}},
                 [](FakeMaintenance& p) { p.verify_status = ZN_VERIFY_STATUS_CORRUPT; },
                 "",
                 "Corrupt",
                 ZN_TRANS_DONE,
                 "5 0 0"},
                {"both RCVOL bits: the verify's answer",
                 {{2, std::to_string(0x14000)}},
                 fail8,
                 "8: RCVOL resume and normal actions should not both be set.",
                 "Error",
                 ZN_TRANS_DONE,
                 "81920 0 0"},
                {"not a number", {{2, "12x"}}, nullptr, "-", "", ZN_TRANS_CLOSE, ""},
                {"no action bit", {{2, "32768"}}, nullptr, "-", "", ZN_TRANS_CLOSE, ""},
                {"beyond u32", {{2, "4294967296"}}, nullptr, "-", "", ZN_TRANS_CLOSE, ""},
                {"engine without maintenance",
                 {{2, "127"}},
                 nullptr,
                 "7: Zarnel feature is not supported.",
                 "Error",
                 ZN_TRANS_DONE,
                 "",
                 true},
            });
}

TEST_F(VerifyServer, VerifyBlob) {
  const std::string tag(20, '\x5a');
  run_table("VerifyBLOB", "verify_blob", zn_trans_verify_blob_server,
            {
                {"whole BLOB", {{1, tag}}, nullptr, "", "Valid", ZN_TRANS_DONE, " [" + tag + "]"},
                {"every instance corrupt",
                 {{1, tag}},
                 [](FakeMaintenance& p) { p.blob_valid = 0; },
                 "",
                 "Fail",
                 ZN_TRANS_DONE,
                 " [" + tag + "]"},
                {"not stored",
                 {{1, tag}},
                 [](FakeMaintenance& p) { p.fail("verify_blob", 5, "No such BLOB."); },
                 "5: No such BLOB.",
                 "Fail",
                 ZN_TRANS_DONE_STAY,
                 " [" + tag + "]"},
                {"one byte short",
                 {{1, tag.substr(1)}},
                 nullptr,
                 "10018: Internal reference #F3F4F5D2. | The specified tag was an incorrect "
                 "length. Expected 20 characters.",
                 "",
                 ZN_TRANS_DONE_STAY,
                 ""},
                {"no tag",
                 {},
                 nullptr,
                 "10018: Internal reference #F3F4F5D2. | The specified tag was an incorrect "
                 "length. Expected 20 characters.",
                 "",
                 ZN_TRANS_DONE_STAY,
                 ""},
                {"engine without maintenance",
                 {{1, tag}},
                 nullptr,
                 "7: Zarnel feature is not supported.",
                 "",
                 ZN_TRANS_DONE_STAY,
                 "",
                 true},
            });
}

TEST_F(VerifyServer, VerifyCluster) {
  run_table(
      "VerifyCluster", "verify_cluster", zn_trans_verify_cluster_server,
      {
          {"waited",
           {{2, "4096"}, {1, "7"}, {3, "Yes"}},
           nullptr,
           "",
           "OK",
           ZN_TRANS_DONE,
           "4096 7 1"},
          {"defaults: mask 0x1000, wait", {{1, "7"}}, nullptr, "", "OK", ZN_TRANS_DONE, "4096 7 1"},
          {"not waited answers Requested",
           {{2, "8192"}, {1, "9"}, {3, "No"}},
           [](FakeMaintenance& p) { p.verify_status = ZN_VERIFY_STATUS_REQUESTED; },
           "",
           "Requested",
           ZN_TRANS_DONE,
           "8192 9 0"},
          {"past the highest",
           {{1, "1001"}},
           [](FakeMaintenance& p) {
             p.verify_status = ZN_VERIFY_STATUS_ERROR;
             p.fail("verify_cluster", 8, "The cluster is not in the zarnel.");
           },
           "8: The cluster is not in the zarnel.",
           "Error",
           ZN_TRANS_DONE_STAY,
           "4096 1001 1"},
          {"mask 1 is not a cluster mask",
           {{2, "1"}, {1, "7"}},
           nullptr,
           "-",
           "",
           ZN_TRANS_CLOSE,
           ""},
          {"both cluster bits", {{2, "12288"}, {1, "7"}}, nullptr, "-", "", ZN_TRANS_CLOSE, ""},
          {"wait word unknown", {{1, "7"}, {3, "yes"}}, nullptr, "-", "", ZN_TRANS_CLOSE, ""},
          {"no cluster number", {{2, "4096"}}, nullptr, "-", "", ZN_TRANS_CLOSE, ""},
          {"negative cluster", {{1, "-1"}}, nullptr, "-", "", ZN_TRANS_CLOSE, ""},
          {"engine without maintenance",
           {{1, "7"}},
           nullptr,
           "7: Zarnel feature is not supported.",
           "Error",
           ZN_TRANS_DONE_STAY,
           "",
           true},
      });
}

// Verify2's requests from a client that ends its half as soon as it has
// asked (the server then answers without watching): the mask on 1, the
// skip-compact word on 3, the cluster list on 4, sent as a client sends
// them (3 and 4 before 1).
TEST_F(VerifyServer, Verify2) {
  const auto listed = [](const char* mask, const char* list) {
    return Channels{{3, "No"}, {4, list}, {1, mask}};
  };
  run_table(
      "Verify2", "verify_repository", zn_trans_verify2_server,
      {
          {"full", {{3, "No"}, {1, "127"}}, nullptr, "", "OK", ZN_TRANS_DONE, "127 0 0"},
          {"skip compact, listed",
           {{3, "Yes"}, {4, "3,1,2"}, {1, "32"}},
           nullptr,
           "",
           "OK",
           ZN_TRANS_DONE,
           "32 1 3 [3,1,2]"},
          {"resume with a list: the verify's answer", listed("65536", "5"),
           [](FakeMaintenance& p) {
             p.fail("verify_repository", 8, "Cluster list not allowed when resuming RCVOL.");
           },
           "8: Cluster list not allowed when resuming RCVOL.", "Error", ZN_TRANS_DONE,
           "65536 0 1 [5]"},
          {"cluster 0", listed("32", "4,0"), nullptr,
           "8: 0 is not a valid cluster number. Cluster numbers start at 1. | Invalid cluster "
           "list value.",
           "Error", ZN_TRANS_DONE_STAY, ""},
          {"past the highest", listed("32", "1000,1001"), nullptr,
           "8: 1001 is not a valid cluster number. The highest cluster number in the zarnel is "
           "1000. | Invalid cluster list value.",
           "Error", ZN_TRANS_DONE_STAY, ""},
          {"listed twice", listed("32", "4,9,4"), nullptr,
           "8: Cluster number 4 is listed more than once. | Invalid cluster list value.", "Error",
           ZN_TRANS_DONE_STAY, ""},
          {"list does not parse", listed("32", "1,x"), nullptr, "", "Error", ZN_TRANS_CLOSE, ""},
          {"empty mask", {{3, "No"}, {1, ""}}, nullptr, "", "Error", ZN_TRANS_CLOSE, ""},
          {"mask beyond the actions", {{1, "131072"}}, nullptr, "", "Error", ZN_TRANS_CLOSE, ""},
          {"engine without maintenance",
           {{1, "127"}},
           nullptr,
           "7: Zarnel feature is not supported.",
           "Error",
           ZN_TRANS_DONE,
           "",
           true},
      });
}

// The whole Verify2 through its client half: the request, the watch until
// the server closes channel 2, the answer.
TEST_F(Verify2Threads, RoundTrip) {
  FakeMaintenance port;
  port.verify_status = ZN_VERIFY_STATUS_CORRUPT;
  FakeSession session(&port);
  CapturedLog log;
  Served served(dispatched(zn_trans_verify2_server, log.get(), &session));
  array_t* list = array_create(sizeof(u32));
  for (u32 c : {8u, 2u}) array_append(list, &c);
  u32 status = 9;
  EXPECT_EQ(text_of(zn_trans_verify2_run(served.client(), 0x20, true, list, &status)), "");
  array_destroy(list);
  EXPECT_EQ(status, ZN_VERIFY_STATUS_CORRUPT);
  // The connection stays in step for the next request.
  EXPECT_EQ(text_of(zn_trans_verify2_run(served.client(), 0, false, nullptr, &status)), "");
  served.finish();
  EXPECT_EQ(served.results(), (std::vector<int>{ZN_TRANS_DONE, ZN_TRANS_DONE, -1}));
  std::vector<std::string> verifies;
  for (const zn_admin_testing::Call& c : port.calls())
    if (c.method == "verify_repository") verifies.push_back(numbers(c));
  EXPECT_EQ(verifies, (std::vector<std::string>{"32 1 2 [8,2]", "0 0 0"}));
}

// A terminated client cancels: its termination check finds 10017, it
// sends the cancel byte, the server sets "Cancel Transaction", the
// blocked verify answers 10017, and the client reads that answer.
TEST_F(Verify2Threads, CancelledByTheClientsTermination) {
  FakeMaintenance port;
  port.verify_blocks = true;
  FakeSession session(&port);
  CapturedLog log;
  Served served(dispatched(zn_trans_verify2_server, log.get(), &session));
  volatile u8 terminate = 1;
  ms_set_thread_terminate_flag(&terminate);
  u32 status = 9;
  const std::string error =
      text_of(zn_trans_verify2_run(served.client(), ZN_VERIFY_CLUSTERS, false, nullptr, &status));
  ms_set_thread_terminate_flag(nullptr);
  EXPECT_EQ(error, "10017: Transaction has been canceled.");
  EXPECT_EQ(status, ZN_VERIFY_STATUS_ERROR);
  // The observation went with the verify.
  hx_observe_pair pair;
  hx_observe_get(port.observe(), ZN_PROGRESS_CANCEL_KEY, 0, &pair);
  EXPECT_STREQ(pair.value, "Unavailable");
  served.finish();
  EXPECT_EQ(served.results().front(), ZN_TRANS_DONE);
}

// A client that goes away while the verify runs: the server's wait fails,
// the verify is cancelled and joined, and the package's raise reaches the
// dispatcher.
TEST_F(Verify2Threads, ClientLost) {
  FakeMaintenance port;
  port.verify_blocks = true;
  FakeSession session(&port);
  CapturedLog log;
  Served served(dispatched(zn_trans_verify2_server, log.get(), &session));
  ASSERT_EQ(text_of(zn_trans_verify2_client(served.client(), 127, false, nullptr)), "");
  ASSERT_TRUE(port.blocked());
  served.finish();
  EXPECT_EQ(served.results(), std::vector<int>{-1});
  EXPECT_EQ(port.count("verify_repository"), 1);
}

// A thread that cannot start: 10009 on the channels, not a success.
TEST_F(Verify2Threads, ThreadCannotStart) {
  FakeMaintenance port;
  FakeSession session(&port);
  CapturedLog log;
  zn_trans_verify2_set_create_thread([](void (*)(void*), void*) -> hx_thread* { return nullptr; });
  Served served(dispatched(zn_trans_verify2_server, log.get(), &session));
  u32 status = 9;
  const std::string error =
      text_of(zn_trans_verify2_run(served.client(), 127, false, nullptr, &status));
  served.finish();
  zn_trans_verify2_set_create_thread(nullptr);
  EXPECT_EQ(error,
            "10009: Out of memory or other system resources. | Error launching thread "
            "\"Verify\".");
  EXPECT_EQ(status, ZN_VERIFY_STATUS_ERROR);
  EXPECT_EQ(port.count("verify_repository"), 0);
}

// ------------------------------------------------------------------ client halves

// A scripted server: once the wire name is in, writes the channels given
// and closes channel 2 (so a Verify2 client stops watching), then the
// client's EOT, its own, end.
void reply(transact_t* t, const std::map<u16, std::string>& channels) {
  tr_wait_eoc_x(t, 0);
  for (const auto& [ch, bytes] : channels) tr_write_x(t, ch, bytes.data(), bytes.size());
  tr_send_eoc_x(t, 2);
  tr_wait_eot_x(t);
  tr_send_eot_x(t);
  tr_end_x(t);
}

std::map<u16, std::string> answer(u32 code, const std::string& text, const std::string& word) {
  return {{0, zn_admin_testing::be(code, 4)}, {1, text}, {2, word}};
}

TEST_F(VerifyClient, Readers) {
  struct ClientCase {
    const char* name;
    std::map<u16, std::string> reply;
    std::string error;
    u32 verify, verify2, cluster, blob;  // the status (valid for the BLOB) each half gives
  } cases[] = {
      {"OK", answer(0, "", "OK"), "", 0, 0, 0, 0},
      {"Corrupt", answer(0, "", "Corrupt"), "", 1, 1, 1, 0},
      {"Requested only for a cluster", answer(0, "", "Requested"), "", 2, 2, 3, 0},
      {"Valid only for a BLOB", answer(0, "", "Valid"), "", 2, 2, 2, 1},
      {"Fail", answer(0, "", "Fail"), "", 2, 2, 2, 0},
      {"case matters", answer(0, "", "ok"), "", 2, 2, 2, 0},
      {"no word", answer(0, "", ""), "", 2, 2, 2, 0},
      {"error with Valid", answer(6, "Corrupt.", "Valid"), "6: Corrupt.", 2, 2, 2, 0},
      {"short code", {{0, std::string(3, '\0')}, {2, "OK"}}, "10021:", 0, 0, 0, 0},
  };
  const u8 tag[4] = {1, 2, 3, 4};
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    u32 got[4] = {9, 9, 9, 9};
    std::string errors[4];
    // The four halves one after the other on one connection: a reader
    // leaves the connection in step whatever the answer held.
    Halves halves([&](transact_t* t) {
      for (int half = 0; half < 4; half++) reply(t, c.reply);
    });
    transact_t* t = halves.client();
    for (int half = 0; half < 4; half++) {
      u64 es = 0;
      switch (half) {
        case 0:
          es = zn_trans_verify_client(t, 127, &got[0]);
          break;
        case 1:
          es = zn_trans_verify2_run(t, 127, false, nullptr, &got[1]);
          break;
        case 2:
          es = zn_trans_verify_cluster_client(t, 4096, 1, true, &got[2]);
          break;
        default:
          es = zn_trans_verify_blob_client(t, tag, sizeof tag, &got[3]);
      }
      errors[half] = text_of(es);
    }
    halves.finish();
    for (const std::string& e : errors) EXPECT_EQ(e.substr(0, c.error.size()), c.error);
    if (c.error.rfind("10021", 0) == 0) continue;  // the status reads past a broken error
    EXPECT_EQ(got[0], c.verify);
    EXPECT_EQ(got[1], c.verify2);
    EXPECT_EQ(got[2], c.cluster);
    EXPECT_EQ(got[3], c.blob);
  }
}

// A server that goes away mid-answer: 10021 from every client half.
TEST_F(VerifyClient, LosesTheServer) {
  for (int half = 0; half < 4; half++) {
    SCOPED_TRACE(half);
    Halves halves([](transact_t*) {});
    halves.close_server();
    u32 out = 9;
    const u8 tag[1] = {7};
    u64 es = half == 0   ? zn_trans_verify_client(halves.client(), 1, &out)
             : half == 1 ? zn_trans_verify2_run(halves.client(), 1, false, nullptr, &out)
             : half == 2 ? zn_trans_verify_cluster_client(halves.client(), 4096, 1, false, &out)
                         : zn_trans_verify_blob_client(halves.client(), tag, 1, &out);
    EXPECT_EQ(es_code(es), ZN_ERROR_NETWORK);
    es_free(es);
    EXPECT_EQ(out, half == 3 ? 0u : ZN_VERIFY_STATUS_ERROR);
  }
}

// ------------------------------------------------------------------ fuzz

// Rounds and seed from ZN_ADMIN_VERIFY_FUZZ_ROUNDS and _SEED (a longer
// campaign by hand); by default a small fixed run, an eighth of it under
// a sanitizer.
u64 fuzz_setting(const char* name, u64 fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

// Texts near the ones the halves parse, and bytes at random.
std::string fuzz_text(std::mt19937_64& random) {
  static const char* const kNear[] = {
      "",   "0",     "1", "127", "4096", "8192", "65536",        "4294967295", "4294967296", "Yes",
      "No", "1,2,3", ",", "0,1", "C",    "1,1",  "999999999999", "-5",         " 7"};
  if (random() % 2 == 0) return kNear[random() % (sizeof kNear / sizeof kNear[0])];
  std::string s(random() % 48, '\0');
  for (char& ch : s)
    ch = static_cast<char>(random() % 4 == 0 ? random() : "0123456789,C"[random() % 12]);
  return s;
}

// Every server half over random request channels 1 to 4 in random order,
// and the client readers over random answers: every request is answered or
// closed, nothing else happens, and the verify sees only valid masks.
TEST_F(VerifyFuzz, ServerParsingAndClientReaders) {
  const u64 seed = fuzz_setting("ZN_ADMIN_VERIFY_FUZZ_SEED", 66);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  int (*const halves[])(transact_t*, log_object*, zn::session_port*) = {
      zn_trans_verify_server, zn_trans_verify2_server, zn_trans_verify_blob_server,
      zn_trans_verify_cluster_server};
  const char* const words[] = {"Verify", "Verify2", "VerifyBLOB", "VerifyCluster"};
  for (u64 round = 0;
       round < fuzz_setting("ZN_ADMIN_VERIFY_FUZZ_ROUNDS", test_size::Rounds(u64{40})); round++) {
    const int which = static_cast<int>(random() % 4);
    FakeMaintenance port;
    port.highest = static_cast<u32>(random() % 16);
    FakeSession session(&port);
    CapturedLog log;
    {
      Served served(dispatched(halves[which], log.get(), &session));
      Channels channels;
      for (u16 ch = 1; ch <= 4; ch++)
        if (random() % 4 != 0) channels.emplace_back(ch, fuzz_text(random));
      std::shuffle(channels.begin(), channels.end(), random);
      request(served.client(), words[which], channels);
      served.finish();
      ASSERT_FALSE(served.results().empty());
      EXPECT_NE(served.results().front(), -1);
    }
    for (const zn_admin_testing::Call& c : port.calls()) {
      if (c.method == "verify_repository") {
        EXPECT_TRUE(zn_verify_actions_valid(static_cast<u32>(c.numbers[0])));
      }
      if (c.method == "verify_cluster") {
        EXPECT_TRUE(zn_verify_actions_is_cluster(static_cast<u32>(c.numbers[0])));
      }
    }

    // The client reader of the same transaction over a random answer.
    std::map<u16, std::string> reply_channels;
    for (u16 ch = 0; ch <= 2; ch++)
      if (random() % 4 != 0) reply_channels[ch] = fuzz_text(random);
    if (random() % 2 == 0) reply_channels[0] = zn_admin_testing::be(random() % 20000, 4);
    Halves pair([&](transact_t* t) { reply(t, reply_channels); });
    u32 out = 9;
    const u8 tag[2] = {1, 2};
    u64 es = which == 0   ? zn_trans_verify_client(pair.client(), 1, &out)
             : which == 1 ? zn_trans_verify2_run(pair.client(), 1, false, nullptr, &out)
             : which == 2 ? zn_trans_verify_blob_client(pair.client(), tag, 2, &out)
                          : zn_trans_verify_cluster_client(pair.client(), 4096, 1, true, &out);
    if (es) es_free(es);
    EXPECT_LE(out, 3u);
    pair.finish();
  }
}

}  // namespace zn_trans_verify_test
