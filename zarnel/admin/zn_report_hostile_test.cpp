// Hostile input for the report transactions, seeded and bounded: the
// server halves of Report, ReportSet, BLOBReport and ConnectionsReport
// over requests of random channels, lengths and bytes (every one answered
// with a well-formed status, the connection served on), and the client
// halves over random replies behind a good status (each ends with success
// or an error, never reading past what arrived). The rounds come from
// ZN_ADMIN_REPORT_FUZZ_ROUNDS, else a small default; a server thread runs
// beside the test, so ThreadSanitizer sees the halves too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "testsupport/test_size.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_blob_report.h"
#include "zarnel/admin/zn_trans_blob_report_server.h"
#include "zarnel/admin/zn_trans_connections_report.h"
#include "zarnel/admin/zn_trans_connections_report_server.h"
#include "zarnel/admin/zn_trans_report.h"
#include "zarnel/admin/zn_trans_report_server.h"
#include "zarnel/engine/zn_report.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_report_hostile_test {

using zn_admin_testing::be;
using zn_admin_testing::FakeMaintenance;
using zn_admin_testing::FakeSession;
using zn_admin_testing::Served;
using zn_admin_testing::write_request;
using zn_session_testing::CapturedLog;

u64 rounds() {
  const char* env = std::getenv("ZN_ADMIN_REPORT_FUZZ_ROUNDS");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : test_size::Rounds<u64>(48);
}

// Random channels 1 to 9 (or 2 to 9 for a reply): lengths near the ones
// the halves look for, and now and then a count or width of their own.
class Noise {
 public:
  explicit Noise(u64 seed) : rng_(seed) {}
  u64 pick(u64 n) { return std::uniform_int_distribution<u64>(0, n - 1)(rng_); }
  std::string bytes(u64 n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(pick(256));
    return s;
  }
  std::string value() {
    static const u64 lengths[] = {0, 1, 3, 4, 5, 8, 16, 19, 20, 21, 31, 32, 33, 93, 300};
    switch (pick(6)) {
      case 0:
        return be(pick(4) == 0 ? 0xFFFFFFFFu : pick(1200), 4) + bytes(pick(200));
      case 1:
        return be(20, 4) + bytes(69 + pick(60));
      default:
        return bytes(lengths[pick(sizeof lengths / sizeof lengths[0])]);
    }
  }
  std::map<u16, std::string> channels(u16 first) {
    std::map<u16, std::string> m;
    for (u16 ch = first; ch <= 9; ch++)
      if (pick(3) != 0) m[ch] = value();
    return m;
  }

 private:
  std::mt19937_64 rng_;
};

class ReportHostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override {
    for (u64 i = 0; i < 5; i++)
      port_.blob_rows.push_back(FakeMaintenance::row(std::string(20, static_cast<char>(i)), i));
    port_.description.root_directory = "/pools/p1/";
  }
  FakeMaintenance port_;
  FakeSession session_{&port_};
  CapturedLog log_;
};

// Every request is answered with a status the client can read, and the
// connection goes on to the next.
TEST_F(ReportHostileInput, ServerHalvesAnswerEveryRequest) {
  const std::vector<std::string> kinds = {"Sum",  "Quick", "IndexTree", "Settings",
                                          "Full", "Stats", "full",      ""};
  struct Row {
    const char* word;
    Served::Half half;
  };
  const std::vector<zn_connection_summary> summaries = {{"id", "name", 1}};
  std::vector<Row> rows = {
      {"Report",
       [&](transact_t* t) { return zn_trans_report_server(t, log_.get(), &session_, 1, false); }},
      {"ReportSet",
       [&](transact_t* t) { return zn_trans_report_server(t, log_.get(), &session_, 1, true); }},
      {"BLOBReport",
       [&](transact_t* t) { return zn_trans_blob_report_server(t, log_.get(), &session_, 1); }},
      {"ConnectionsReport", [&](transact_t* t) {
         return zn_trans_connections_report_server(t, log_.get(), [&] { return summaries; });
       }}};
  const u64 n = rounds();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    Served served(row.half);
    for (u64 seed = 1; seed <= n; seed++) {
      SCOPED_TRACE(seed);
      Noise noise(seed);
      std::map<u16, std::string> request = noise.channels(1);
      if (noise.pick(2) == 0) request[1] = kinds[noise.pick(kinds.size())];
      if (noise.pick(3) == 0)
        request[1] =
            std::string(reinterpret_cast<const char*>(port_.blob_rows[noise.pick(5)].tag), 20);
      request[0] = row.word;
      write_request(served.client(), request);
      tr_wait_eot_x(served.client());
      const u64 es = zn_trans_receive_error(served.client(), 0, 1);
      // A status the client rebuilt: never the malformed-status error.
      const std::string error = zn_session_testing::text_of(es);
      EXPECT_EQ(error.find("Network connection lost."), std::string::npos) << error;
      tr_end_x(served.client());
    }
    served.finish();
    ASSERT_EQ(served.results().size(), n + 1);
    for (u64 i = 0; i < n; i++) EXPECT_EQ(served.results()[i], ZN_TRANS_DONE) << i;
  }
}

// The clients over random replies behind a good status: success or an
// error, and what they kept stays inside what a report holds.
TEST_F(ReportHostileInput, ClientHalvesReadRandomReplies) {
  const u64 n = rounds();
  // The server draws its reply from its own generator, one per row.
  auto scripted = [](u64 salt) {
    return Served([salt, round = u64{0}](transact_t* t) mutable {
      Noise noise(salt * 1000003 + ++round);
      tr_wait_eot_x(t);
      zn_trans_send_error_x(t, 0, 0, 1);
      for (const auto& [ch, bytes] : noise.channels(2))
        tr_write_x(t, ch, bytes.data(), bytes.size());
      tr_send_eot_x(t);
      tr_end_x(t);
      return ZN_TRANS_DONE;
    });
  };
  Served report = scripted(1);
  Served report_set = scripted(2);
  Served blobs = scripted(3);
  Served connections = scripted(4);
  for (u64 round = 1; round <= n; round++) {
    SCOPED_TRACE(round);
    zn_report* r = zn_report_create();
    if (u64 es = zn_trans_report_client(report.client(), ZN_REPORT_KIND_SUMMARY, r)) es_free(es);
    if (u64 es = zn_trans_report_set_client(report_set.client(), ZN_REPORT_KIND_INDEX, r))
      es_free(es);
    EXPECT_TRUE(zn_report_check(r));
    zn_report_destroy(r);
    zn_blob_report_page page;
    if (u64 es = zn_trans_blob_report_client(blobs.client(), nullptr, 0, 0, &page)) {
      es_free(es);
      EXPECT_TRUE(page.rows.empty());
    }
    EXPECT_LE(page.rows.size(), 200u);
    u32 time = 0;
    std::vector<zn_connection_summary> summaries;
    if (u64 es = zn_trans_connections_report_client(connections.client(), &time, &summaries))
      es_free(es);
    EXPECT_LE(summaries.size(), 200u);
  }
  for (Served* s : {&report, &report_set, &blobs, &connections}) s->finish();
}

}  // namespace zn_report_hostile_test
