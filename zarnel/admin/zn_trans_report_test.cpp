// Report and ReportSet over a connected transaction package: the server
// half over the fake maintenance port against the client half (every kind
// on both channel layouts), the replies the server sends for names it
// refuses or a port that fails, and the client against scripted servers
// (an older server without times, short and long arrays, a reply of
// another exchange).
#include "zarnel/admin/zn_trans_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_report_server.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_report.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_array.h"

namespace zn_trans_report_test {

using zn_admin_testing::be;
using zn_admin_testing::FakeMaintenance;
using zn_admin_testing::FakeSession;
using zn_admin_testing::Served;
using zn_admin_testing::write_request;
using zn_session_testing::CapturedLog;
using zn_session_testing::text_of;

constexpr u32 kServerStart = 0x5A000000;

// A report freed with its scope.
struct Report {
  zn_report* r = zn_report_create();
  Report() = default;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report() { zn_report_destroy(r); }
};

// What the port fills: figures that name the kind, so a reply of another
// kind cannot pass.
u64 fill(u32 kind, zn_report* report) {
  report->root_directory = "/pools/p1/";
  report->times[ZN_REPORT_TIME_REPORT] = 0x59000000;
  report->times[ZN_REPORT_TIME_CREATED] = 0x58000001;
  report->times[ZN_REPORT_TIME_UPGRADED] = 0x58000002;
  report->times[ZN_REPORT_TIME_OPENED] = 0x58000003;
  report->fields[0] = 100 + kind;
  report->fields[121] = 7;
  report->statistics[0] = 5000 + kind;
  report->statistics[593] = ~u64{0};
  report->states[0] = 9;
  report->states[41] = 41;
  if (kind == ZN_REPORT_KIND_SETTINGS) {
    zn_settings* settings = zn_settings_create();
    zn_settings_set_defaults(settings);
    zn_settings_array_fill(report->settings, settings);
    zn_settings_destroy(settings);
  }
  return 0;
}

class ReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override { port_.report_filler = fill; }

  // The server half over the fake's session on a connection of its own.
  Served serve(bool set, zn::session_port* session = nullptr) {
    zn::session_port* s = session ? session : &session_;
    return Served([this, s, set](transact_t* t) {
      return zn_trans_report_server(t, log_.get(), s, kServerStart, set);
    });
  }

  FakeMaintenance port_;
  FakeSession session_{&port_};
  CapturedLog log_;
};

// Every kind on both layouts: the items arrive as the port made them, with
// the server's start time; the port was asked for the kind the name means.
TEST_F(ReportTest, EveryKindRoundTrips) {
  const u32 kinds[] = {ZN_REPORT_KIND_FULL,  ZN_REPORT_KIND_SUMMARY,  ZN_REPORT_KIND_QUICK,
                       ZN_REPORT_KIND_INDEX, ZN_REPORT_KIND_SETTINGS, ZN_REPORT_KIND_STATS};
  for (bool set : {false, true}) {
    Served served = serve(set);
    for (u32 kind : kinds) {
      SCOPED_TRACE(std::string(set ? "ReportSet " : "Report ") + zn_report_kind_wire_name(kind));
      Report report;
      const u64 es = set ? zn_trans_report_set_client(served.client(), kind, report.r)
                         : zn_trans_report_client(served.client(), kind, report.r);
      ASSERT_EQ(text_of(es), "");
      EXPECT_EQ(port_.last("generate_report").numbers, std::vector<u64>{kind});
      EXPECT_EQ(report.r->root_directory, "/pools/p1/");
      EXPECT_EQ(report.r->times[ZN_REPORT_TIME_CREATED], 0x58000001u);
      EXPECT_EQ(report.r->times[ZN_REPORT_TIME_UPGRADED], 0x58000002u);
      EXPECT_EQ(report.r->times[ZN_REPORT_TIME_OPENED], 0x58000003u);
      EXPECT_EQ(report.r->times[ZN_REPORT_TIME_SERVER_START], kServerStart);
      EXPECT_EQ(zn_report_get_field(report.r, 0), 100 + kind);
      EXPECT_EQ(zn_report_get_field(report.r, 121), 7u);
      EXPECT_EQ(zn_report_get_statistic(report.r, 0), 5000 + kind);
      EXPECT_EQ(zn_report_get_statistic(report.r, 593), ~u64{0});
      EXPECT_EQ(zn_report_get_state(report.r, 0), 9u);
      EXPECT_EQ(zn_report_get_state(report.r, 41), 41u);
      const bool settings = kind == ZN_REPORT_KIND_SETTINGS;
      EXPECT_EQ(zn_settings_array_size(report.r->settings), settings ? ZN_SETTINGS_COUNT : 0u);
    }
    served.finish();
    for (int r : served.results()) EXPECT_NE(r, ZN_TRANS_CLOSE);
  }
}

// The raw reply to a name: the status and which item channels hold bytes.
struct Reply {
  u32 code = 0;
  std::string text;
  std::string channels;  // the channels 2 to 9 holding bytes, as digits
  std::string marker;    // Report's channel 7
};

Reply ask(transact_t* t, const std::string& word, const std::string& name) {
  write_request(t, {{0, word}, {1, name}});
  tr_wait_eot_x(t);
  Reply reply;
  const u64 es = zn_trans_receive_error(t, 0, 1);
  if (es) {
    reply.code = es_code(es);
    reply.text = es_message(es, 0);
    es_free(es);
  }
  for (u16 ch = 2; ch <= 9; ch++)
    if (tr_bytes_available(t, ch) > 0) reply.channels += std::to_string(ch);
  // ReportSet's channel 7 is its settings array.
  if (word == "Report") reply.marker.resize(tr_bytes_available(t, 7));
  if (!reply.marker.empty()) tr_read(t, 7, reply.marker.data(), reply.marker.size());
  tr_end_x(t);
  return reply;
}

// Names are matched with case; a refused name or a failing port leaves
// every item channel empty; IndexTree alone carries the marker, and only
// on Report.
TEST_F(ReportTest, RepliesByName) {
  const std::string refused =
      "The server received an unknown report type. Try upgrading the server.";
  struct Case {
    const char* word;
    std::string name;
    u32 code;
    std::string text;
    const char* channels;
    std::string marker;
  } cases[] = {
      {"Report", "Sum", 0, "", "234568", ""},
      {"Report", "IndexTree", 0, "", "2345678", be(0, 4)},
      {"ReportSet", "IndexTree", 0, "", "23456789", ""},
      {"Report", "full", ZN_ERROR_NOT_SUPPORTED, refused, "", ""},
      {"Report", "Summary", ZN_ERROR_NOT_SUPPORTED, refused, "", ""},
      {"Report", "", ZN_ERROR_NOT_SUPPORTED, refused, "", ""},
      {"Report", std::string(300, 'F'), ZN_ERROR_NOT_SUPPORTED, refused, "", ""},
      {"ReportSet", "stats", ZN_ERROR_NOT_SUPPORTED, refused, "", ""},
  };
  Served served = serve(false);
  Served set = serve(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.name.substr(0, 20));
    port_.clear();
    const Reply reply =
        ask(std::string(c.word) == "ReportSet" ? set.client() : served.client(), c.word, c.name);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.text, c.text);
    EXPECT_EQ(reply.channels, c.channels);
    EXPECT_EQ(reply.marker, c.marker);
    if (c.code != 0) {
      EXPECT_EQ(port_.count("generate_report"), 0);
    }
  }
  served.finish();
  set.finish();
  for (int r : served.results()) EXPECT_NE(r, ZN_TRANS_CLOSE);
}

// A port that fails, an engine without maintenance and a row reached
// without a session: the error as the status, nothing else, and the
// connection goes on.
TEST_F(ReportTest, FailuresAnswerTheStatusOnly) {
  FakeSession in_memory(nullptr, true);
  FakeMaintenance failing;
  failing.fail("generate_report", ZN_ERROR_CANCELLED, "Transaction has been canceled.");
  FakeSession failing_session(&failing);
  struct Case {
    zn::session_port* session;
    u32 code;
    std::string text;
  } cases[] = {
      {&in_memory, ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported."},
      {&failing_session, ZN_ERROR_CANCELLED, "Transaction has been canceled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Served served = serve(false, c.session);
    const Reply first = ask(served.client(), "Report", "Sum");
    EXPECT_EQ(first.code, c.code);
    EXPECT_EQ(first.text, c.text);
    EXPECT_EQ(first.channels, "");
    Report report;
    EXPECT_EQ(text_of(zn_trans_report_client(served.client(), ZN_REPORT_KIND_STATS, report.r)),
              std::to_string(c.code) + ": " + c.text);
    served.finish();
    EXPECT_EQ(served.results().size(), 3u);
  }
  Served none(
      [this](transact_t* t) { return zn_trans_report_server(t, log_.get(), nullptr, 0, false); });
  EXPECT_EQ(ask(none.client(), "Report", "Quick").code, ZN_ERROR_NOT_SUPPORTED);
  none.finish();
  EXPECT_NE(log_.text().find("Zarnel feature is not supported."), std::string::npos);
}

// ---------------------------------------------------------------- the client

// A scripted server: the channels of its reply after a good status.
Served scripted(std::map<u16, std::string> reply) {
  return Served([reply](transact_t* t) {
    tr_wait_eot_x(t);
    zn_trans_send_error_x(t, 0, 0, 1);
    for (const auto& [ch, bytes] : reply) tr_write_x(t, ch, bytes.data(), bytes.size());
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}

std::string array(u32 count, u32 present, u64 first) {
  std::string s = be(count, 4);
  for (u32 i = 0; i < present; i++) s += be(first + i, 8);
  return s;
}

// What the client makes of the replies a server may send: an older server
// without times, arrays shorter and longer than the report's, an array
// cut short, and a good status without the report's items.
TEST_F(ReportTest, ClientReadsLeniently) {
  const std::string empty_settings = be(0, 4);
  const std::string times = be(1, 4) + be(2, 4) + be(3, 4) + be(4, 4);
  const std::string values = "10021: Error retrieving report values.";
  struct Case {
    const char* name;
    std::map<u16, std::string> reply;
    std::string error;
    u32 created;     // times[1]
    u64 last_field;  // field 121
    u64 field_5;
  } cases[] = {
      {"whole",
       {{2, "/r/"},
        {8, times},
        {3, array(122, 122, 1)},
        {4, array(594, 594, 1)},
        {5, empty_settings},
        {6, array(42, 42, 1)}},
       "",
       1,
       122,
       6},
      {"no times",
       {{2, "/r/"},
        {3, array(122, 122, 1)},
        {4, array(594, 594, 1)},
        {5, empty_settings},
        {6, array(42, 42, 1)}},
       "",
       0,
       122,
       6},
      {"short times",
       {{2, "/r/"},
        {8, be(1, 4)},
        {3, array(122, 122, 1)},
        {4, array(594, 594, 1)},
        {5, empty_settings},
        {6, array(42, 42, 1)}},
       "",
       0,
       122,
       6},
      {"fewer fields",
       {{2, "/r/"},
        {3, array(5, 5, 1)},
        {4, array(594, 594, 1)},
        {5, empty_settings},
        {6, array(42, 42, 1)}},
       "",
       0,
       0,
       0},
      {"more fields",
       {{2, "/r/"},
        {3, array(200, 200, 1)},
        {4, array(600, 600, 1)},
        {5, empty_settings},
        {6, array(50, 50, 1)}},
       "",
       0,
       122,
       6},
      {"fields cut short",
       {{2, "/r/"},
        {3, array(122, 10, 1)},
        {4, array(594, 594, 1)},
        {5, empty_settings},
        {6, array(42, 42, 1)}},
       values,
       0,
       0,
       0},
      {"states without count",
       {{2, "/r/"},
        {3, array(122, 122, 1)},
        {4, array(594, 594, 1)},
        {5, empty_settings},
        {6, "\x01"}},
       values,
       0,
       0,
       0},
      {"no items",
       {},
       "7: The client and server report transactions are incompatible. Try upgrading the server.",
       0,
       0,
       0},
      {"root only",
       {{2, "/r/"}, {3, array(122, 122, 1)}},
       "7: The client and server report transactions are incompatible. Try upgrading the server.",
       0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served = scripted(c.reply);
    Report report;
    EXPECT_EQ(text_of(zn_trans_report_client(served.client(), ZN_REPORT_KIND_SUMMARY, report.r)),
              c.error);
    if (c.error.empty()) {
      EXPECT_EQ(report.r->root_directory, "/r/");
      EXPECT_EQ(report.r->times[ZN_REPORT_TIME_CREATED], c.created);
      EXPECT_EQ(zn_report_get_field(report.r, 121), c.last_field);
      EXPECT_EQ(zn_report_get_field(report.r, 5), c.field_5);
      EXPECT_EQ(zn_report_get_state(report.r, 41), 42u);
    }
    served.finish();
  }
}

}  // namespace zn_trans_report_test
