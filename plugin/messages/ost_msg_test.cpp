/*
 * Checks the OST and MI handler tables row by row, the lookup over them, the texts of the result
 * codes and the calls that fail on their arguments, all without a server. The expected id lists
 * are written out here apart from the tables, so an added, dropped or moved row shows up as a
 * mismatch. The two tables are also tied together: an id found in both has to name the same XDR
 * routines.
 */
#include "plugin/messages/ost_msg.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "plugin/messages/mi_msg.h"

namespace {

// Gives 6 + 47 + 6 = 59 ids in table order, which is not numeric order: 0x06 stands before 0x04.
// Ids 0x36 to 0x4B are left out.
std::vector<uint32_t> expected_ost_order() {
  std::vector<uint32_t> ids = {0x01, 0x02, 0x03, 0x06, 0x04, 0x05};
  for (uint32_t n = 0x07; n <= 0x35; n++) ids.push_back(n);
  for (uint32_t n = 0x4C; n <= 0x51; n++) ids.push_back(n);
  // Changes the list in place through the reference, so 0x06 becomes 0x20000006.
  for (uint32_t& id : ids) id |= 0x20000000u;
  return ids;
}

TEST(OstMsgTable, RowsInOrderWithTheirRecordsAndGates) {
  std::vector<uint32_t> want = expected_ost_order();
  // ASSERT ends the test on a size mismatch, since the loop below indexes `want` by row number.
  ASSERT_EQ(want.size(), static_cast<size_t>(OST_TABLE_ROWS));
  const std::set<uint32_t> ungated = {OST_NO_OP, OST_OPEN_SERVER, OST_GET_SERVER_PROP_BYNAME,
                                      OST_CONFIG_GET_AUTH_ATTR};
  const std::set<uint32_t> no_request = {OST_CLOSE_SERVER, OST_GET_SERVER_PROP};
  for (int i = 0; i < OST_TABLE_ROWS; i++) {
    const OstMsgHandler& r = ostdMsgHandlerTable[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.msg, want[i]);
    EXPECT_EQ(r.min_version, 9);
    EXPECT_EQ(r.handler, 0u);
    EXPECT_EQ(r.gated, ungated.count(r.msg) ? 0u : 1u);
    EXPECT_NE(r.reply_xdr, nullptr);
    EXPECT_GT(r.reply_size, 0);
    // A missing request is marked twice, by a null routine and by a zero size, and the two have to
    // agree.
    if (no_request.count(r.msg)) {
      EXPECT_EQ(r.request_xdr, nullptr);
      EXPECT_EQ(r.request_size, 0);
    } else {
      EXPECT_NE(r.request_xdr, nullptr);
      EXPECT_GT(r.request_size, 0);
    }
  }
  // The array holds one entry beyond OST_TABLE_ROWS, a closing row with id 0 and no reply routine.
  const OstMsgHandler& end = ostdMsgHandlerTable[OST_TABLE_ROWS];
  EXPECT_EQ(end.msg, 0u);
  EXPECT_EQ(end.reply_xdr, nullptr);
}

TEST(OstMsgTable, SharedRecordsAndSizes) {
  auto row = [](uint32_t id) { return ostFindHandler(ostdMsgHandlerTable, id, 9); };
  // Equal routine pointers mean both versions of a message use one record type, so a change to
  // that type reaches both.
  EXPECT_EQ(row(OST_CREATE_IMAGE)->request_xdr, row(OST_CREATE_IMAGE_V2)->request_xdr);
  EXPECT_EQ(row(OST_OPEN_IMAGE)->request_xdr, row(OST_OPEN_IMAGE_V2)->request_xdr);
  EXPECT_EQ(row(OST_MIVO_HOLD_TAG)->request_xdr, row(OST_MIVO_DROP_TAG)->request_xdr);
  EXPECT_EQ(row(OST_MIVO_SET_EXTENT)->reply_xdr, row(OST_MIVO_SET_EXTENT_V3)->reply_xdr);
  EXPECT_EQ(row(OST_MIVO_SET_EXTENT_V2)->request_size,
            static_cast<int32_t>(sizeof(ost_mivo_extent_v2)));
  EXPECT_EQ(row(OST_GET_SERVER_PROP)->reply_size,
            static_cast<int32_t>(sizeof(ost_get_server_prop_rep)));
}

TEST(OstMsgTable, RowSelectionHonoursTheVersionWindow) {
  struct Case {
    uint32_t msg;
    uint16_t version;
    bool found;
  } cases[] = {
      {OST_OPEN_SERVER, 9, true},          {OST_OPEN_SERVER, 12, true}, {OST_OPEN_SERVER, 8, false},
      {OST_OPEN_SERVER, 13, false},        {OST_OPEN_FILE, 9, false},   {OST_MESSAGE_END, 9, false},
      {OST_SET_IMAGE_WORM_PROP, 11, true},
  };
  // OST_OPEN_SERVER is found at 9 and 12 but not at 8 and 13, which covers both edges of the
  // window. OST_OPEN_FILE and OST_MESSAGE_END miss at version 9, inside the window, so there it is
  // the id that has no row.
  for (const Case& c : cases) {
    EXPECT_EQ(ostFindHandler(ostdMsgHandlerTable, c.msg, c.version) != nullptr, c.found)
        << std::hex << c.msg << " v" << std::dec << c.version;
  }
}

TEST(OstMsgErrors, TextsOfTheResultCodes) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "OK"},
      {1, "one or more invalid arguments"},
      {32, "call should be repeated with same stat block"},
      {33, "Unknown OST error encountered"},
      {34, "SnapVault is not turned on on NearStore"},
      {51, "dlopen (unix) or LoadLibrary (Windows)"},
      {58, "message not supported"},
      {59, "error in xdr encoding"},
      {60, "received unexpected reply"},
      {61, "Unknown OST error encountered"},
      {-1, "Unknown OST error encountered"},
  };
  // Code 33 lies between codes with texts of their own, while 61 and -1 lie beyond the others
  // listed; all three must give the same fallback text.
  for (const Case& c : cases) {
    EXPECT_STREQ(getOstLibErrStr(static_cast<ostLibError_t>(c.code)), c.text) << c.code;
  }
}

TEST(OstMsgConnection, FreshConnectionAndArgumentFailures) {
  ost_connection_t* c = ostAllocConnection(ostdMsgHandlerTable);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->version, 9);
  EXPECT_EQ(c->server_version, 0);
  EXPECT_EQ(c->request_seq, 0u);
  EXPECT_EQ(c->client, nullptr);
  EXPECT_EQ(c->handlers, ostdMsgHandlerTable);
  ostSetConnectionLogHandle(c, 77);
  EXPECT_EQ(ostGetConnectionLogHandle(c), 77u);

  void* reply = reinterpret_cast<void*>(0x1);
  // The first call has no connection and the second has one whose client is still null, as checked
  // above; both return 1.
  EXPECT_EQ(ostSendRequest(nullptr, OST_CLOSE_SERVER, OST_STS_OK, nullptr, &reply), 1);
  EXPECT_EQ(ostSendRequest(c, OST_CLOSE_SERVER, OST_STS_OK, nullptr, &reply), 1);
  EXPECT_EQ(reply, reinterpret_cast<void*>(0x1));  // untouched on failure
  ostFreeLastReply(c);
  ostFreeConnection(c);
  ostFreeConnection(nullptr);
}

TEST(MiMsgTable, RowsInOrderWithTheirRecordsAndGates) {
  std::vector<uint32_t> want = {0x01, 0x02, 0x03, 0x06, 0x0B};
  for (uint32_t n = 0x0D; n <= 0x24; n++) want.push_back(n);
  for (uint32_t n = 0x28; n <= 0x2A; n++) want.push_back(n);
  for (uint32_t n = 0x32; n <= 0x4B; n++) want.push_back(n);
  // The ranges add up to 5 + 24 + 3 + 26 = 58 rows.
  ASSERT_EQ(want.size(), static_cast<size_t>(MI_TABLE_ROWS));
  const std::set<uint32_t> ungated = {0x01, 0x02, 0x1B, 0x4A, 0x4B};
  for (int i = 0; i < MI_TABLE_ROWS; i++) {
    const OstMsgHandler& r = miMsgHandlerTable[i];
    uint32_t n = want[i];
    SCOPED_TRACE(n);
    EXPECT_EQ(r.msg, 0x20000000u | n);
    EXPECT_EQ(r.min_version, 9);
    EXPECT_EQ(r.gated, ungated.count(n) ? 0u : 1u);
    // Comparing two booleans checks both directions: the three listed ids must lack a request
    // routine, and the other rows must have one.
    EXPECT_EQ(r.request_xdr == nullptr, n == 0x03 || n == 0x4A || n == 0x4B);
    EXPECT_EQ(r.reply_xdr == nullptr, n == 0x49);
    // Ids both tables have use the same records.
    const OstMsgHandler* o = ostFindHandler(ostdMsgHandlerTable, r.msg, 9);
    if (o != nullptr) {
      EXPECT_EQ(o->request_xdr, r.request_xdr);
      EXPECT_EQ(o->reply_xdr, r.reply_xdr);
      EXPECT_EQ(o->reply_size, r.reply_size);
    }
  }
  EXPECT_EQ(miFindHandler(OST_GET_SERVER_PROP), nullptr);
  EXPECT_EQ(miFindHandler(OST_IDENTITY), &miMsgHandlerTable[MI_TABLE_ROWS - 1]);
}

TEST(MiMsgSend, ArgumentFailuresBeforeAnyExchange) {
  // These are refused before the client is used.
  alignas(8) char storage[64] = {};
  ost_mi_client_t* client = reinterpret_cast<ost_mi_client_t*>(storage);
  mi_user_agent_req ua = {};
  ost_status_reply st = {};
  mi_interfaces_rep ifs = {};
  struct Case {
    ost_mi_client_t* client;
    uint32_t msg;
    void* req;
    void* rep;
    int want;
  } cases[] = {
      {nullptr, OST_USER_AGENT, &ua, nullptr, 22},
      {client, OST_GET_SERVER_PROP, nullptr, &st, 74},
      {client, OST_USER_AGENT, &ua, &st, 22},
      {client, OST_INTERFACES, &ua, &ifs, 22},
      {client, OST_INTERFACES, nullptr, nullptr, 22},
      {client, OST_CLOSE_SERVER, &ua, &st, 22},
  };
  // An id outside the MI table gives 74. For known ids, 22 covers a null client and a pointer that
  // does not match the row: a request or reply passed where the row has no such record, or a reply
  // left out where it has one.
  for (const Case& c : cases) {
    EXPECT_EQ(miSendRequest(c.client, c.msg, c.req, c.rep), c.want) << std::hex << c.msg;
  }
  miFreeReply(OST_INTERFACES, nullptr);
  miFreeReply(OST_USER_AGENT, &ua);  // no reply routine: nothing happens
}

}  // namespace
