// The appliance's detailed status in the log, and the WORM reply check.
#include "plugin/stspi/pgn_reply.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "plugin/common/pgn_log_capture.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/messages/pgn_wire.h"

namespace {

// The appliance's answer to OST_GET_STATUS_INFO, and what was asked.
struct StatusInfo {
  ostLibError_t rc = OST_LIB_OK;
  bool null_reply = false;
  ost_get_status_info_rep rep = {0, nullptr};
  // The message id last asked about; -1 as long as no status question has been sent.
  int32_t asked = -1;
  int sends = 0;
};
// FakeSend is a plain function without access to the fixture, so it finds the running test's
// answer through this pointer, which is set only between SetUp and TearDown.
StatusInfo* g_info = nullptr;

// Hands out the reply record even when rc is a failure, so the code under test has to go by the
// send result and not by the pointer.
ostLibError_t FakeSend(void*, ost_message msg, ost_sts_error, void* request, void** reply) {
  g_info->sends++;
  if (msg == OST_GET_STATUS_INFO) {
    g_info->asked = static_cast<ost_get_status_info_req*>(request)->status_message;
  }
  *reply = g_info->null_reply ? nullptr : &g_info->rep;
  return g_info->rc;
}

class StatusInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_info = &info_;
    // Starts from a copy of the current table, so only ost_send changes and the other entries keep
    // working.
    wire_ = *pgn_wire();
    wire_.ost_send = FakeSend;
    previous_ = pgn_wire_set(&wire_);
    memset(&conn_, 0, sizeof(conn_));
    // Any non-zero version will do; with 0 the question would not be sent at all.
    conn_.server_version = 10;
    memset(static_cast<void*>(&sh_), 0, sizeof(sh_));
    sh_.ssh_connection = &conn_;
    strcpy(sh_.server_name, "srv1");
  }
  void TearDown() override {
    // The table installed in SetUp is a member of this fixture, so the previous one has to be back
    // before the fixture is destroyed.
    pgn_wire_set(previous_);
    g_info = nullptr;
  }

  // The reply's text lives as long as the fixture, like a reply the
  // connection keeps until its next exchange.
  void SetText(const std::string& text) {
    // The reply points into text_, and assigning a new text may move its buffer, so the pointer is
    // taken again on each call.
    text_ = text;
    info_.rep.status_text = text_.data();
  }

  StatusInfo info_;
  std::string text_;
  pgn_wire_t wire_;
  const pgn_wire_t* previous_ = nullptr;
  ost_connection_t conn_;
  server_handle_t sh_;
  LogCapture capture_;
};

// The prefix "srv1 status: " takes 13 characters and "srv1 status (cont): " takes 20, so the 2500
// characters split into 1010, 1003 and 487: three lines.
TEST_F(StatusInfoTest, LongTextIsLoggedInLinesOfAtMost1023) {
  const std::string text(2500, 'x');
  SetText(text);
  ostLogServerStatusInfo(&sh_, OST_WRITE_IMAGE, 2);
  EXPECT_EQ(info_.asked, static_cast<int32_t>(OST_WRITE_IMAGE));
  ASSERT_EQ(LogCapture::Count(PGN_LOG_WARNING, "srv1 status"), 3);
  size_t total = 0;
  bool first = true;
  for (const auto& [level, line] : LogCapture::lines()) {
    if (line.find("srv1 status") == std::string::npos) continue;
    const std::string prefix = first ? "srv1 status: " : "srv1 status (cont): ";
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    ASSERT_EQ(line.back(), '\n');
    // The limit leaves out the newline, which the log call adds after the line has been built.
    EXPECT_LE(line.size() - 1, 1023u);
    // Adding up what follows each prefix shows that no character is dropped or repeated where the
    // text is split.
    total += line.size() - 1 - prefix.size();
    first = false;
  }
  EXPECT_EQ(total, text.size());
}

// Severity 4 stands for the values outside 1 to 3, which all fall to ERROR.
TEST_F(StatusInfoTest, SeverityChoosesTheLevel) {
  const struct {
    int severity;
    int level;
  } cases[] = {{1, PGN_LOG_INFO}, {2, PGN_LOG_WARNING}, {3, PGN_LOG_DEBUG}, {4, PGN_LOG_ERROR}};
  SetText("disk full");
  for (const auto& c : cases) {
    LogCapture::lines().clear();
    ostLogServerStatusInfo(&sh_, OST_CLOSE_IMAGE, c.severity);
    EXPECT_EQ(LogCapture::Count(c.level, "srv1 status: disk full"), 1) << c.severity;
  }
}

// Each row ends the call at a different step, in the order the code reaches them: no question
// sent, question refused, send failed, reply missing, reply with an error status. Only the old
// server expects no send; the first two rows log at DEBUG, since they are not failures of the
// operation.
TEST_F(StatusInfoTest, WhatStopsIt) {
  const struct {
    const char* what;
    uint16_t server_version;
    ostLibError_t rc;
    bool null_reply;
    int32_t status;
    int level;
    const char* line;
    int sends;
  } cases[] = {
      {"old server", 0, OST_LIB_OK, false, 0, PGN_LOG_DEBUG,
       "server srv1 version 0, no detailed status supported", 0},
      {"not supported", 10, static_cast<ostLibError_t>(14), false, 0, PGN_LOG_DEBUG,
       "Message(OST_GET_STATUS_INFO) not supported, skipping", 1},
      {"send failed", 10, OST_LIB_EXDR, false, 0, PGN_LOG_ERROR,
       "Message(OST_GET_STATUS_INFO) send failed:error in xdr encoding", 1},
      {"no reply", 10, OST_LIB_OK, true, 0, PGN_LOG_ERROR, "Reply for OST_GET_STATUS_INFO is NULL.",
       1},
      {"error status", 10, OST_LIB_OK, false, static_cast<int32_t>(0x21E0000D), PGN_LOG_ERROR,
       "Received OST_GET_STATUS_INFO error(2060013) from server: srv1.", 1},
  };
  for (const auto& c : cases) {
    LogCapture::lines().clear();
    // The fixture is shared by all rows, so the counter and the captured lines start afresh for
    // each one.
    info_.sends = 0;
    conn_.server_version = c.server_version;
    info_.rc = c.rc;
    info_.null_reply = c.null_reply;
    info_.rep.status = c.status;
    SetText("");
    ostLogServerStatusInfo(&sh_, OST_OPEN_IMAGE, 4);
    EXPECT_EQ(LogCapture::Count(c.level, c.line), 1) << c.what;
    EXPECT_EQ(info_.sends, c.sends) << c.what;
    // With severity 4 the status text would be logged at ERROR, so finding no such line shows that
    // the call stopped before the text.
    EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "status:"), 0) << c.what;
  }
}

// The statuses map by their low digits in these rows: 0x12 is 18 and gives 2060018, 0x0D is 13 and
// gives 2060013, 0x05 gives 2060005. The first row pairs a failed send with a good status to show
// that the send result wins. The last row is the success, which must log nothing, so its level is
// not used.
TEST(CheckReply, OutcomesAndTheirLevels) {
  LogCapture capture;
  const uint32_t ok = 0, not_found = 0x21E00012, gone = 0x21E0000D, busy = 0x21E00005;
  const struct {
    ostLibError_t sent;
    const uint32_t* status;
    pgn_error_t code;
    int level;
    const char* line;
  } cases[] = {
      {OST_LIB_EXDR, &ok, ostLibErrToStsErr(OST_LIB_EXDR), PGN_LOG_ERROR,
       "Message(SET_WORM) Send Failed: error in xdr encoding"},
      {OST_LIB_OK, nullptr, PGN_ESOCKET, PGN_LOG_ERROR, "Reply for SET_WORM is NULL"},
      {OST_LIB_OK, &not_found, PGN_EFNOTFOUND, PGN_LOG_WARNING,
       "SET_WORM: Received error(2060018) from server"},
      {OST_LIB_OK, &gone, PGN_ENOENT, PGN_LOG_WARNING,
       "SET_WORM: Received error(2060013) from server"},
      {OST_LIB_OK, &busy, 2060005, PGN_LOG_ERROR, "SET_WORM: Received error(2060005) from server"},
      {OST_LIB_OK, &ok, 0, PGN_LOG_ERROR, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture::lines().clear();
    EXPECT_EQ(ostCheckReply(nullptr, "SET_WORM", c.sent, c.status), c.code);
    if (c.line != nullptr) {
      EXPECT_EQ(LogCapture::Count(c.level, c.line), 1) << c.line;
    } else {
      EXPECT_TRUE(LogCapture::lines().empty());
    }
  }
}

// Each call site words its lines; the words are composed exactly, ends
// included, and a site's own status line replaces the standard one only
// when it says so.
bool OwnLineFor5(void* log_handle, const char* name, pgn_error_t code, uint32_t,
                 const pgn_reply_words&) {
  // Declining other codes lets the same set of words show both outcomes: 2060013 gets the standard
  // line, 2060005 only this one.
  if (code != 2060005) return false;
  PGN_LOG(PGN_LOG_WARNING, log_handle, "%s busy\n", name);
  return true;
}

TEST(CheckReply, ComposesEachSitesWords) {
  LogCapture capture;
  const uint32_t busy = 0x21E00005, gone = 0x21E0000D;
  // The two sets differ in each phrase, so a line put together from the wrong field would not
  // match.
  const pgn_reply_words plain = {" send failed:", "", "", nullptr, nullptr};
  const pgn_reply_words stops = {" Send Failed:", ".", ".", "srv1", OwnLineFor5};
  const struct {
    const pgn_reply_words* words;
    ostLibError_t sent;
    const uint32_t* status;
    int level;
    const char* line;
  } cases[] = {
      {&plain, OST_LIB_EXDR, nullptr, PGN_LOG_ERROR,
       "Message(OST_X) send failed:error in xdr encoding\n"},
      {&plain, OST_LIB_OK, nullptr, PGN_LOG_ERROR, "Reply for OST_X is NULL\n"},
      {&plain, OST_LIB_OK, &gone, PGN_LOG_ERROR, "Received OST_X error(2060013) from server\n"},
      {&stops, OST_LIB_EXDR, nullptr, PGN_LOG_ERROR,
       "Message(OST_X) Send Failed:error in xdr encoding\n"},
      {&stops, OST_LIB_OK, nullptr, PGN_LOG_ERROR, "Reply for OST_X is NULL.\n"},
      {&stops, OST_LIB_OK, &gone, PGN_LOG_ERROR,
       "Received OST_X error(2060013) from server: srv1.\n"},
      {&stops, OST_LIB_OK, &busy, PGN_LOG_WARNING, "OST_X busy\n"},
  };
  for (const auto& c : cases) {
    LogCapture::lines().clear();
    // The returned code is left aside here; the test above covers it through ostCheckReply.
    PGN_CHECK_REPLY(nullptr, "OST_X", c.sent, c.status, *c.words);
    // Exactly one line also proves that the standard line does not follow when the site's own was
    // logged. It is an ASSERT because the checks below read element 0.
    ASSERT_EQ(LogCapture::lines().size(), 1u) << c.line;
    EXPECT_EQ(LogCapture::lines()[0].first, c.level) << c.line;
    EXPECT_EQ(LogCapture::lines()[0].second, c.line);
  }
}

}  // namespace
