// BLOBReport and the BLOB report text: the server half over the fake
// maintenance port's cursor against the client half and the paged remote
// report (2500 rows in three pages; five instances of one tag across a
// page boundary), the skip of the start tag's instances, the requests the
// server refuses, the client against scripted replies (rows short of the
// count, a row of another width), and the text against a golden report.
#include "zarnel/admin/zn_trans_blob_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_handle_report.h"
#include "zarnel/admin/zn_trans_blob_report_server.h"
#include "zarnel/base/zn_dump_context.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_trans_blob_report_test {

using zn_admin_testing::be;
using zn_admin_testing::FakeMaintenance;
using zn_admin_testing::FakeSession;
using zn_admin_testing::Served;
using zn_admin_testing::write_request;
using zn_session_testing::CapturedLog;
using zn_session_testing::Output;
using zn_session_testing::text_of;

// A 20-byte tag that sorts by n.
std::string tag(u64 n, char prefix = 'b') {
  char text[21];
  std::snprintf(text, sizeof text, "%c%019lu", prefix, static_cast<unsigned long>(n));
  return text;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The rows of a report text: tag hex and row number of each row line.
std::vector<std::pair<std::string, u64>> rows_of(const std::string& text, u32 width) {
  std::vector<std::pair<std::string, u64>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= 2 * width || line[2 * width] != ' ' || line[0] == ' ' || line[0] == '=')
      continue;
    if (line.find_first_not_of("0123456789ABCDEF") != 2 * width) continue;
    rows.emplace_back(line.substr(0, 2 * width), std::stoull(line.substr(2 * width + 1, 10)));
  }
  return rows;
}

// An output with a write buffer: the attached rope grows by whole buffers
// rather than by each row's text, which under AddressSanitizer costs a
// fresh allocation per append.
class BufferedOutput : public Output {
 public:
  BufferedOutput() { os_buf(get(), 1 << 16); }
};

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class BlobReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override {
    port_.description.root_directory = "/pools/p1/";
    port_.description.created = dt_make(2026, 0, 2, 3, 4, 5);
  }

  Served serve(zn::session_port* session = nullptr) {
    zn::session_port* s = session ? session : &session_;
    return Served([this, s](transact_t* t) {
      return zn_trans_blob_report_server(t, log_.get(), s, 0x5A000000);
    });
  }

  FakeMaintenance port_;
  FakeSession session_{&port_};
  CapturedLog log_;
};

// 2500 BLOBs: three pages of 1000, 1000 and 500 rows under one header,
// each row once and numbered in order; the later pages start from the
// last tag of the page before.
TEST_F(BlobReportTest, RemoteReportPagesByThousand) {
  for (u64 i = 0; i < 2500; i++) port_.blob_rows.push_back(FakeMaintenance::row(tag(i), i));
  Served served = serve();
  BufferedOutput out;
  ASSERT_EQ(text_of(zn_blob_report_write_remote(served.client(), out.get(), nullptr, 0, 20)), "");
  served.finish();
  const std::string text = out.text();
  EXPECT_EQ(occurrences(text, "ZARNEL BLOBS REPORT"), 1);
  const auto rows = rows_of(text, 20);
  ASSERT_EQ(rows.size(), 2500u);
  for (u64 i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].first, hex(tag(i))) << i;
    EXPECT_EQ(rows[i].second, i + 1);
  }
  const std::vector<zn_admin_testing::Call> calls = port_.calls();
  std::vector<std::string> starts;
  for (const auto& c : calls)
    if (c.method == "create_blob_report") starts.push_back(c.bytes);
  EXPECT_EQ(starts, (std::vector<std::string>{"", tag(999), tag(1999)}));
  EXPECT_NE(text.find("BLOB Statistics for /pools/p1/\n"), std::string::npos);
}

// Five instances of one tag across the first page's end are printed once
// each, and so is every other BLOB.
TEST_F(BlobReportTest, InstancesAcrossAPageBoundaryPrintOnce) {
  for (u64 i = 0; i < 997; i++) port_.blob_rows.push_back(FakeMaintenance::row(tag(i), i));
  for (u64 i = 0; i < 5; i++) port_.blob_rows.push_back(FakeMaintenance::row(tag(997), 997 + i));
  for (u64 i = 998; i < 1200; i++) port_.blob_rows.push_back(FakeMaintenance::row(tag(i), i + 4));
  Served served = serve();
  BufferedOutput out;
  ASSERT_EQ(text_of(zn_blob_report_write_remote(served.client(), out.get(), nullptr, 0, 20)), "");
  served.finish();
  const auto rows = rows_of(out.text(), 20);
  ASSERT_EQ(rows.size(), 1204u);
  std::map<std::string, int> seen;
  for (u64 i = 0; i < rows.size(); i++) {
    seen[rows[i].first]++;
    EXPECT_EQ(rows[i].second, i + 1);
  }
  EXPECT_EQ(seen[hex(tag(997))], 5);
  EXPECT_EQ(seen.size(), 1200u);
}

// A tag given: only its instances, also when they fill pages of their own.
TEST_F(BlobReportTest, RemoteReportOfOneTag) {
  port_.blob_rows.push_back(FakeMaintenance::row(tag(1), 1));
  for (u64 i = 0; i < 1500; i++) port_.blob_rows.push_back(FakeMaintenance::row(tag(2), 2 + i));
  port_.blob_rows.push_back(FakeMaintenance::row(tag(3), 9999));
  Served served = serve();
  BufferedOutput out;
  const std::string only = tag(2);
  ASSERT_EQ(text_of(zn_blob_report_write_remote(served.client(), out.get(),
                                                reinterpret_cast<const u8*>(only.data()), 20, 20)),
            "");
  served.finish();
  const auto rows = rows_of(out.text(), 20);
  ASSERT_EQ(rows.size(), 1500u);
  for (const auto& r : rows) EXPECT_EQ(r.first, hex(only));
}

// The skip of the start tag's instances: each instance counts the skip
// down; the first other tag ends it and is passed over too.
TEST_F(BlobReportTest, SkipCountsTheStartTagDown) {
  for (const char* name : {"a", "x", "x", "x", "y", "z"})
    port_.blob_rows.push_back(FakeMaintenance::row(tag(0, name[0]), 0));
  struct Case {
    u32 skip;
    std::string tags;
  } cases[] = {{0, "xxxyz"}, {2, "xyz"}, {3, "yz"}, {5, "z"}};
  Served served = serve();
  const std::string from = tag(0, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    zn_blob_report_page page;
    ASSERT_EQ(text_of(zn_trans_blob_report_client(
                  served.client(), reinterpret_cast<const u8*>(from.data()), 20, c.skip, &page)),
              "");
    std::string tags;
    for (const auto& r : page.rows) tags += static_cast<char>(r.tag[0]);
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(page.root_directory, "/pools/p1/");
    EXPECT_EQ(page.times[0], port_.description.created);
    EXPECT_EQ(page.times[3], 0x5A000000u);
  }
  served.finish();
}

// Requests the server refuses, each with its status while the connection
// goes on; a store without BLOBs answers no rows.
TEST_F(BlobReportTest, ServerRefusals) {
  const std::string analysing = " | Error analysing BLOBs report.";
  FakeMaintenance failing;
  failing.blob_rows.push_back(FakeMaintenance::row(tag(1), 1));
  failing.blob_rows.push_back(FakeMaintenance::row(tag(2), 2));
  failing.blob_report_fail_at = 2;
  FakeSession failing_session(&failing);
  FakeSession in_memory(nullptr, true);
  FakeMaintenance wide;
  wide.tag_width = 32;
  FakeSession wide_session(&wide);
  struct Case {
    const char* name;
    zn::session_port* session;
    std::map<u16, std::string> request;
    std::string error;
  } cases[] = {
      {"tag of 31 bytes",
       &wide_session,
       {{1, std::string(31, 't')}},
       "10018: The specified tag was an incorrect length. Expected 32 characters." + analysing},
      {"tag of 33 bytes",
       &wide_session,
       {{1, std::string(33, 't')}},
       "10018: The specified tag was an incorrect length. Expected 32 characters." + analysing},
      {"skip of 3 bytes", &session_, {{2, "abc"}}, "8: Error retrieving skip count." + analysing},
      {"cursor fails", &failing_session, {}, "10017: Transaction has been canceled." + analysing},
      {"no maintenance", &in_memory, {}, "7: Zarnel feature is not supported." + analysing},
      {"no BLOBs", &session_, {{2, be(0, 4)}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served = serve(c.session);
    for (int round = 0; round < 2; round++) {
      std::map<u16, std::string> request = c.request;
      request[0] = "BLOBReport";
      write_request(served.client(), request);
      tr_wait_eot_x(served.client());
      EXPECT_EQ(text_of(zn_trans_receive_error(served.client(), 0, 1)), c.error);
      if (c.error.empty()) {
        EXPECT_EQ(tr_bytes_available(served.client(), 3), 4u);
        EXPECT_EQ(tr_bytes_available(served.client(), 2), 0u);
      } else {
        EXPECT_EQ(tr_bytes_available(served.client(), 2), 0u);
        EXPECT_EQ(tr_bytes_available(served.client(), 3), 0u);
      }
      tr_end_x(served.client());
    }
    served.finish();
    EXPECT_EQ(served.results(), (std::vector<int>{ZN_TRANS_DONE, ZN_TRANS_DONE, -1}));
  }
}

// ---------------------------------------------------------------- the client

std::string wire_row(const std::string& t, u64 n, u32 width_field) {
  zn::blob_report_row row = FakeMaintenance::row(t, n);
  row.position = n;
  std::string bytes(ZN_BLOB_REPORT_ROW_FIXED + t.size(), '\0');
  zn_blob_report_row_encode(row, reinterpret_cast<u8*>(bytes.data()));
  const std::string w = be(width_field, 4);
  bytes.replace(0, 4, w);
  return bytes;
}

// The rows are checked against the count and the first row's width before
// any is taken: a channel short of the count, a row of another width, a
// count no channel could hold and a width beyond any tag are 10021.
TEST_F(BlobReportTest, ClientChecksRowsAgainstTheCount) {
  const std::string rows_error = "10021: Error retrieving BLOB report rows.";
  const std::string two = wire_row(tag(1), 1, 20) + wire_row(tag(2), 2, 20);
  const std::string times = be(11, 4) + be(12, 4) + be(13, 4) + be(14, 4);
  struct Case {
    const char* name;
    std::map<u16, std::string> reply;
    std::string error;
    size_t rows;
    u32 created;
  } cases[] = {
      {"two rows", {{4, "/r/"}, {3, be(2, 4)}, {2, two}, {5, times}}, "", 2, 11},
      {"no times", {{4, "/r/"}, {3, be(2, 4)}, {2, two}}, "", 2, 0},
      {"no rows", {{4, "/r/"}, {3, be(0, 4)}}, "", 0, 0},
      {"short of the count", {{4, "/r/"}, {3, be(3, 4)}, {2, two}}, rows_error, 0, 0},
      {"one byte short", {{4, "/r/"}, {3, be(2, 4)}, {2, two.substr(1)}}, rows_error, 0, 0},
      {"second row narrower",
       {{4, "/r/"}, {3, be(2, 4)}, {2, wire_row(tag(1), 1, 20) + wire_row(tag(2), 2, 19)}},
       rows_error,
       0,
       0},
      {"count beyond any channel",
       {{4, "/r/"}, {3, be(0xFFFFFFFF, 4)}, {2, two}},
       rows_error,
       0,
       0},
      {"width beyond any tag",
       {{4, "/r/"}, {3, be(1, 4)}, {2, wire_row(std::string(65, 'w'), 1, 65)}},
       rows_error,
       0,
       0},
      {"no count", {{4, "/r/"}, {2, two}}, "", 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served([&c](transact_t* t) {
      tr_wait_eot_x(t);
      zn_trans_send_error_x(t, 0, 0, 1);
      for (const auto& [ch, bytes] : c.reply) tr_write_x(t, ch, bytes.data(), bytes.size());
      tr_send_eot_x(t);
      tr_end_x(t);
      return ZN_TRANS_DONE;
    });
    zn_blob_report_page page;
    const std::string error =
        text_of(zn_trans_blob_report_client(served.client(), nullptr, 0, 0, &page));
    if (std::string(c.name) == "no count") {
      EXPECT_EQ(error.substr(0, 6), "10021:");
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(page.rows.size(), c.rows);
    EXPECT_EQ(page.times[0], c.created);
    if (c.rows == 2) {
      EXPECT_EQ(page.rows[1].sequence, 2u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.rows[1].tag), 20), tag(2));
      EXPECT_EQ(page.tag_width, 20u);
    }
    served.finish();
  }
}

// ---------------------------------------------------------------- the text

// A two-row report of a 4-byte tag store, every column and both forms of
// the flags' column.
TEST_F(BlobReportTest, TextLayout) {
  zn_blob_report_header header;
  header.tag_width = 4;
  header.report_time = dt_make(2026, 11, 17, 0, 1, 2);
  header.created = dt_make(2025, 0, 31, 23, 59, 58);
  header.opened = dt_make(2026, 11, 16, 8, 0, 0);
  header.root_directory = "/pools/p1/";
  zn::blob_report_row first = FakeMaintenance::row("\x01\x02\xAB\xCD", 7);
  first.flags = 0;
  zn::blob_report_row second = FakeMaintenance::row(std::string("\xFF\x00\x00\x10", 4), 123456789);
  second.flags = 1;
  second.blob_references = 4000000000u;
  second.unique_clusters = 3;
  second.start_cluster = 10;
  second.end_cluster = 12;
  Output out;
  zn_blob_report_write_header(out.get(), header);
  zn_blob_report_write_row(out.get(), first, 1);
  zn_blob_report_write_row(out.get(), second, 2);
  zn_blob_report_write_footer(out.get(), 4);
  const std::string rule(103, '=');
  const std::string golden =
      rule + "\nZARNEL BLOBS REPORT\n" + rule + "\n" +
      "Report                           = 17-Dec-2026 00:01:02\n"
      "Zarnel creation                  = 31-Jan-2025 23:59:58\n"
      "Zarnel last structure upgrade    = None.\n"
      "Zarnel opened                    = 16-Dec-2026 08:00:00\n"
      "Zarnel server start              = Not running.\n"
      "\n"
      "BLOB Statistics for /pools/p1/\n" +
      std::string(75, ' ') + "Unique     Start     End\n" +
      "BLOB Tag  Position  Sequence BLOB Refs           Length        Blocklets  Clusters   "
      "Cluster   Cluster      Flags\n" +
      rule + "\n" +
      "0102ABCD         1         7         1            28672                7         0"
      "         0         0     Normal\n"
      "FF000010         2 123456789 4000000000     505679007744        123456789         3"
      "        10        12 Possibly Corrupt\n" +
      rule + "\n";
  EXPECT_EQ(out.text(), golden);
}

// The local report through the port: the store's description, no server
// start, every BLOB or only the instances of a start tag.
TEST_F(BlobReportTest, LocalReportThroughThePort) {
  for (u64 i = 0; i < 3; i++) port_.blob_rows.push_back(FakeMaintenance::row(tag(i), i));
  port_.blob_rows.insert(port_.blob_rows.begin() + 2, FakeMaintenance::row(tag(1), 50));
  Output all;
  ASSERT_EQ(text_of(zn_blob_report_write_local(&port_, all.get(), nullptr, log_.get())), "");
  EXPECT_EQ(rows_of(all.text(), 20).size(), 4u);
  EXPECT_NE(all.text().find("Zarnel server start              = Not running.\n"),
            std::string::npos);
  EXPECT_NE(all.text().find("BLOB Statistics for /pools/p1/\n"), std::string::npos);
  Output one;
  const std::string only = tag(1);
  ASSERT_EQ(text_of(zn_blob_report_write_local(
                &port_, one.get(), reinterpret_cast<const u8*>(only.data()), log_.get())),
            "");
  const auto rows = rows_of(one.text(), 20);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, hex(only));
  EXPECT_EQ(rows[1].first, hex(only));
  port_.fail("describe", ZN_ERROR_CORRUPTION, "Damaged.");
  Output failed;
  EXPECT_EQ(text_of(zn_blob_report_write_local(&port_, failed.get(), nullptr, log_.get())),
            "6: Damaged.");
  EXPECT_EQ(failed.text(), "");
}

// A store without BLOBs: the header and the footer alone, drawn for the
// store's tag width, locally and over the wire.
TEST_F(BlobReportTest, EmptyStoreShowsHeaderAndFooter) {
  const std::string rule = std::string(135, '=') + "\n";
  Output local;
  ASSERT_EQ(text_of(zn_blob_report_write_local(&port_, local.get(), nullptr, log_.get(), 20)), "");
  Served served = serve();
  Output remote;
  ASSERT_EQ(text_of(zn_blob_report_write_remote(served.client(), remote.get(), nullptr, 0, 20)),
            "");
  served.finish();
  for (Output* out : {&local, &remote}) {
    const std::string text = out->text();
    EXPECT_EQ(text.substr(0, rule.size()), rule);
    EXPECT_EQ(occurrences(text, rule), 4);  // around the title, under the columns, the footer
    EXPECT_EQ(text.substr(text.size() - 2 * rule.size()), rule + rule);
    EXPECT_TRUE(rows_of(text, 20).empty());
  }
}

// Written for a dump, the local report asks the dump's context between
// rows: a remote client's "Cancel" stops it after the row in hand.
TEST_F(BlobReportTest, LocalReportStopsAtADumpsCancel) {
  for (u64 i = 0; i < 3; i++) port_.blob_rows.push_back(FakeMaintenance::row(tag(i), i));
  std::string stopped;
  std::string text;
  Served served([&](transact_t* t) {
    tr_wait_eot_x(t);
    Output out;
    dg_record* diagnostics = dg_create();
    zn_dump_context* context = zn_dump_context_create_remote(out.get(), diagnostics, log_.get(), t);
    stopped =
        text_of(zn_blob_report_write_local(&port_, out.get(), nullptr, log_.get(), 20, context));
    zn_dump_context_destroy(context);
    dg_destroy(diagnostics);
    text = out.text();
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
  write_request(served.client(), {{0, "Dump"}, {ZN_DUMP_CANCEL_CHANNEL, ZN_DUMP_CANCEL_TEXT}});
  tr_wait_eot_x(served.client());
  tr_end_x(served.client());
  served.finish();
  EXPECT_EQ(stopped, "10017: Dump cancelled by remote client.");
  EXPECT_EQ(rows_of(text, 20).size(), 1u);
}

}  // namespace zn_trans_blob_report_test
