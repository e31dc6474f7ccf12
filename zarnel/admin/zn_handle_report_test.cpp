// The connections report (server half, client half, the XML with its
// escaping; the client against short replies) and the report operations
// of a local session handle over an engine without maintenance: the
// connections report refused locally with 50008, the others answered 7,
// and the BLOB tag texts refused before anything runs; and a remote session
// handle running the client halves against the real server halves.
#include "zarnel/admin/zn_handle_report.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "halvex/foundation/hx_date.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_connections_report.h"
#include "zarnel/admin/zn_trans_blob_report_server.h"
#include "zarnel/admin/zn_trans_connections_report_server.h"
#include "zarnel/admin/zn_trans_report_server.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/engine/zn_report.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans.h"

namespace zn_handle_report_test {

using zn_admin_testing::be;
using zn_admin_testing::FakeMaintenance;
using zn_admin_testing::FakeSession;
using zn_admin_testing::Served;
using zn_session_testing::CapturedLog;
using zn_session_testing::Output;
using zn_session_testing::SessionServer;
using zn_session_testing::text_of;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The library is started once for the whole suite, while each test gets its own captured log.
class ConnectionsReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  CapturedLog log_;
};

// The summaries the server gathers arrive whole, and the XML escapes the
// time, ids and names and ends without a newline.
TEST_F(ConnectionsReportTest, RoundTripAndXml) {
  // The first entry holds all five characters that XML escapes, and the second covers an empty
  // name and a count of zero.
  const std::vector<zn_connection_summary> gathered = {{"vs&1", "<Main> \"x\" 'y'", 3},
                                                       {"vs2", "", 0}};
  int gathers = 0;
  Served served([&](transact_t* t) {
    return zn_trans_connections_report_server(t, log_.get(), [&] {
      gathers++;
      return gathered;
    });
  });
  // Taken before the request, so the time that the server reports can be checked against a lower
  // bound without knowing its exact value.
  const u32 before = dt_now();
  u32 time = 0;
  std::vector<zn_connection_summary> summaries;
  ASSERT_EQ(text_of(zn_trans_connections_report_client(served.client(), &time, &summaries)), "");
  served.finish();
  // The callback must run exactly once for each request. The counter is read after finish(), since
  // the served function is what changes it.
  EXPECT_EQ(gathers, 1);
  EXPECT_GE(time, before);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].id, "vs&1");
  EXPECT_EQ(summaries[0].name, "<Main> \"x\" 'y'");
  EXPECT_EQ(summaries[0].count, 3u);
  EXPECT_EQ(summaries[1].name, "");

  Output out;
  // Months count from 0 here, so 11 is December, as the expected "17-Dec-2026" shows.
  const u32 at = dt_make(2026, 11, 17, 0, 30, 0);
  zn_connections_report_write_xml(out.get(), at, summaries);
  EXPECT_EQ(out.text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<MIVOConnectionsReport version=\"2\" time=\"17-Dec-2026 00:30:00\">\n"
            "<Connection>\n\t<Id>vs&amp;1</Id>\n\t<Name>&lt;Main&gt; &quot;x&quot; "
            "&apos;y&apos;</Name>\n\t<Count>3</Count>\n</Connection>\n"
            "<Connection>\n\t<Id>vs2</Id>\n\t<Name></Name>\n\t<Count>0</Count>\n</Connection>\n"
            "</MIVOConnectionsReport>");
}

// Replies that end early are transaction errors, whatever length a text
// claims; nothing of a failed reply is kept.
TEST_F(ConnectionsReportTest, ShortRepliesAreNetworkErrors) {
  // A text travels as a four-byte length followed by its characters, here 3 and "vs1".
  const std::string entry = be(3, 4) + "vs1";
  // Each reply maps a channel to its bytes: 2 has the time, 3 the number of entries, 6 the ids, 4
  // the names and 5 the connection counts. The first case is a complete reply, which shows that
  // the bad ones fail for their one difference and not for the way the reply is built.
  struct Case {
    const char* name;
    std::map<u16, std::string> reply;
    bool good;
  } cases[] = {
      {"one entry",
       {{2, be(1, 4)}, {3, be(1, 4)}, {6, entry}, {4, be(1, 4) + "n"}, {5, be(2, 4)}},
       true},
      {"count beyond the entries",
       {{2, be(1, 4)}, {3, be(2, 4)}, {6, entry}, {4, be(1, 4) + "n"}, {5, be(2, 4)}},
       false},
      {"text longer than sent",
       {{2, be(1, 4)}, {3, be(1, 4)}, {6, be(0xFFFFFFFF, 4) + "vs1"}, {4, be(0, 4)}, {5, be(2, 4)}},
       false},
      {"no count of connections", {{2, be(1, 4)}, {3, be(1, 4)}, {6, entry}, {4, be(0, 4)}}, false},
      {"no time", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served([&c](transact_t* t) {
      // The request is read to its end before the reply starts, and the reply opens by reporting
      // no error, so a failure must come from the channels that follow.
      tr_wait_eot_x(t);
      zn_trans_send_error_x(t, 0, 0, 1);
      // The map is walked in ascending channel order, so channel 6 is sent last although the cases
      // list it earlier.
      for (const auto& [ch, bytes] : c.reply) tr_write_x(t, ch, bytes.data(), bytes.size());
      tr_send_eot_x(t);
      tr_end_x(t);
      return ZN_TRANS_DONE;
    });
    u32 time = 0;
    std::vector<zn_connection_summary> summaries;
    const std::string error =
        text_of(zn_trans_connections_report_client(served.client(), &time, &summaries));
    served.finish();
    if (c.good) {
      EXPECT_EQ(error, "");
      ASSERT_EQ(summaries.size(), 1u);
      EXPECT_EQ(summaries[0].id, "vs1");
      EXPECT_EQ(summaries[0].count, 2u);
    } else {
      // The first six characters hold the code and its colon, which leaves the wording of the
      // message free to change.
      EXPECT_EQ(error.substr(0, 6), "10021:");
      // This matters most for the count beyond the entries, where one whole entry arrives before
      // the second is found missing, and even that one must not be kept.
      EXPECT_TRUE(summaries.empty());
    }
  }
}

// ---------------------------------------------------------------- session handles

class HandleReportTest : public zn_session_testing::ConnectInfoSuite {
 protected:
  // The steps build on each other: the connect info names a local store, the handle connects with
  // it and is opened, and the session is created from the open handle. An ASSERT that fails
  // returns from here at once and leaves the later members null.
  void SetUp() override {
    ConnectInfoSuite::SetUp();
    zn_connect_info_set_local(info_, "/stores/local/");
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
    ASSERT_EQ(text_of(zn_handle_connect(handle_, info_)), "");
    ASSERT_EQ(text_of(zn_handle_open(handle_, ZN_RECOVER_FOREGROUND, 0, nullptr)), "");
    ASSERT_EQ(text_of(zn_session_handle_create(handle_, nullptr, &session_)), "");
  }
  // This runs even when SetUp failed part way, hence the null checks. The session goes before the
  // handle it was created from, and the base class is torn down last because it was set up first.
  void TearDown() override {
    if (session_) {
      EXPECT_EQ(text_of(zn_session_handle_destroy(session_, nullptr)), "");
    }
    if (handle_) {
      EXPECT_EQ(text_of(zn_handle_close(handle_, true, true, nullptr)), "");
      zn_handle_destroy(handle_);
    }
    ConnectInfoSuite::TearDown();
  }

  // The engine is declared before its registration, so it is built first and destroyed last, and
  // the registration does not outlive the engine it points to.
  zn::fake_store_engine engine_;
  zn::scoped_store_engine registered_{&engine_};
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  CapturedLog log_;
};

// An engine without maintenance: the connections report is a server's
// (50008), the others answer 7; tag texts are checked first.
TEST_F(HandleReportTest, AnswersWithoutAServerOrAPort) {
  // The digits are valid hexadecimal but make one byte more than the store's width, so the text
  // passes the conversion and fails on its size.
  const std::string width_tag(2 * zn::fake_store_engine::tag_width() + 2, 'a');
  Output out;
  EXPECT_EQ(text_of(zn_handle_report_connections(session_, out.get())),
            "50008: Connections report should be run for MIVO server. There is no server in "
            "local mode.");
  zn_report* report = zn_report_create();
  EXPECT_EQ(
      text_of(zn_handle_report_generate(session_, log_.get(), ZN_REPORT_KIND_SUMMARY, report)),
      "7: Zarnel feature is not supported.");
  // This kind is refused by its missing wire name before a port is opened. The code is 7 as in the
  // case above, so the message is what tells the two refusals apart.
  EXPECT_EQ(text_of(zn_handle_report_generate(session_, log_.get(), ZN_REPORT_KIND_BLOBS, report)),
            "7: Unknown report type.");
  zn_report_destroy(report);
  // Without a tag there is nothing to check, so the call gets as far as opening the port and fails
  // there.
  EXPECT_EQ(text_of(zn_handle_report_blobs(session_, out.get(), nullptr, log_.get())),
            "7: Zarnel feature is not supported.");
  // Getting the size error rather than 7 proves that the width is checked before the port is
  // opened.
  EXPECT_EQ(text_of(zn_handle_report_blobs(session_, out.get(), width_tag.c_str(), log_.get())),
            "4294967295: BLOB tag sizes do not match.");
  const std::string bad = text_of(zn_handle_report_blobs(session_, out.get(), "zz", log_.get()));
  // The 36 characters end just before the converter's own reason, whose wording is not fixed here.
  // The number is 0xFFFFFFFF in decimal.
  EXPECT_EQ(bad.substr(0, 36), "4294967295: Invalid BLOB tag: [zz] -");
  // All the calls above share one stream, so this shows that none of the refusals wrote even part
  // of a header.
  EXPECT_EQ(out.text(), "");
}

// ---------------------------------------------------------------- remote handle

// A remote session handle against a server whose report rows run the real
// halves over the fake port: the report object, the paged BLOB report (all
// BLOBs and one tag's instances) and the connections XML.
TEST_F(HandleReportTest, RemoteHandleRunsTheClientHalves) {
  FakeMaintenance port;
  port.tag_width = zn::fake_store_engine::tag_width();
  port.description.root_directory = "/pools/remote/";
  port.report_filler = [](u32 kind, zn_report* r) {
    // Adding the kind to the value shows later that the requested kind reached the server, and not
    // just that some report came back.
    r->fields[17] = 100 + kind;
    return u64{0};
  };
  const std::string a(port.tag_width, 'a');
  const std::string b(port.tag_width, 'b');
  // The rows are in tag order with both instances of the second tag together, as the report's stop
  // at the first different tag requires.
  for (const std::string* t : {&a, &b, &b}) port.blob_rows.push_back(FakeMaintenance::row(*t, 1));
  FakeSession engine_session(&port);
  SessionServer server;
  // The 77 is the server start time handed to the server half, and it is looked for in the
  // client's report below.
  server.script("Report", [&](transact_t* t) {
    return zn_trans_report_server(t, log_.get(), &engine_session, 77, false);
  });
  server.script("BLOBReport", [&](transact_t* t) {
    return zn_trans_blob_report_server(t, log_.get(), &engine_session, 77);
  });
  server.script("ConnectionsReport", [&](transact_t* t) {
    return zn_trans_connections_report_server(t, log_.get(), [] {
      return std::vector<zn_connection_summary>{{"vs1", "One & only", 2}};
    });
  });
  // The server has to be serving before the connect info below asks for its port.
  server.serve();
  zn_connect_info_set_remote(info_, "127.0.0.1", server.port(), "vs1", credential_);
  zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
  ASSERT_EQ(text_of(zn_handle_connect(h, info_)), "");
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  // Without this feature the BLOB report would go through the Dump transaction, which has no
  // script here, so the test stops early instead of failing in a less obvious way.
  ASSERT_TRUE(zn_session_handle_has_feature(s, ZN_SERVER_FEATURES_DUMP_BLOBS_REPORT));

  zn_report* report = zn_report_create();
  EXPECT_EQ(text_of(zn_handle_report_generate(s, log_.get(), ZN_REPORT_KIND_STATS, report)), "");
  EXPECT_EQ(zn_report_get_field(report, 17), 100u + ZN_REPORT_KIND_STATS);
  EXPECT_EQ(report->times[ZN_REPORT_TIME_SERVER_START], 77u);
  zn_report_destroy(report);

  Output all;
  EXPECT_EQ(text_of(zn_handle_report_blobs(s, all.get(), nullptr, log_.get())), "");
  EXPECT_NE(all.text().find("BLOB Statistics for /pools/remote/\n"), std::string::npos);
  // Each row ends with its flags, padded on the left, so counting this ending counts the rows.
  // Three rows are far fewer than a full page, so one request is enough.
  EXPECT_EQ(occurrences(all.text(), " Normal\n"), 3);
  Output one;
  std::string b_text;
  // The character 'b' is 0x62, so each byte of the tag becomes the digits "62".
  for (size_t i = 0; i < b.size(); i++) b_text += "62";
  EXPECT_EQ(text_of(zn_handle_report_blobs(s, one.get(), b_text.c_str(), log_.get())), "");
  // The trailing space pins the match to the end of the tag. Without it the repeated digits could
  // be matched at other positions as well.
  EXPECT_EQ(occurrences(one.text(), b_text + " "), 2);
  EXPECT_EQ(occurrences(one.text(), " Normal\n"), 2);

  Output xml;
  EXPECT_EQ(text_of(zn_handle_report_connections(s, xml.get())), "");
  EXPECT_NE(xml.text().find("<Name>One &amp; only</Name>"), std::string::npos);

  // The session is destroyed before its handle is ended, and the server is joined last, once the
  // client is finished with it.
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  zn_handle_destroy(h);
  server.join();
}

}  // namespace zn_handle_report_test
