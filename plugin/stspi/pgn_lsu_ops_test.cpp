// The LSU operations when a message cannot be sent: each says so in its own
// words and answers the message layer's code mapped; an open leaves no list
// behind, and the replication walk still closes its list. (Replies, statuses
// and the lists themselves are pinned against the simulator, in
// tools/appliance/lsu_ops_sim_test.cpp.)
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "plugin/common/pgn_log_capture.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/messages/pgn_wire.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_workers.h"

namespace {
// The tests of this folder compile together in unity batches: this file's
// own names stay in a namespace of their own.
namespace pgn_lsu_ops_test {

// A send failure the message layer reports for a lost connection (20),
// which the plug-in answers as 2060023.
constexpr ostLibError_t kLost = static_cast<ostLibError_t>(20);

// The appliance behind the wire: a send result per message, else the
// message's reply below. Every message sent is recorded.
struct Wire {
  std::map<uint32_t, ostLibError_t> fail;
  std::vector<uint32_t> sent;
  ost_value_reply opened = {0, 0x42};
  ost_status_reply ok = {0};
  ost_lsu_repl_prop_list_rep end = {static_cast<int32_t>(0x21E0000Du), {nullptr, nullptr, 0}};
};
Wire* g_wire = nullptr;

ostLibError_t Send(void*, ost_message msg, ost_sts_error, void*, void** reply) {
  g_wire->sent.push_back(msg);
  *reply = nullptr;
  auto f = g_wire->fail.find(msg);
  if (f != g_wire->fail.end()) return f->second;
  switch (msg) {
    case OST_OPEN_LSU_LIST:
    case OST_LSU_REPL_PROP_OPEN_V11:
      *reply = &g_wire->opened;
      break;
    case OST_LSU_REPL_PROP_LIST_V11:
      *reply = &g_wire->end;
      break;
    default:
      *reply = &g_wire->ok;
      break;
  }
  return OST_LIB_OK;
}

class LsuSendFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wire = &wire_;
    table_ = *pgn_wire();
    table_.ost_send = Send;
    previous_ = pgn_wire_set(&table_);
    pgnInitCount = 1;
    OSTHandleCount = 0;
    memset(&conn_, 0, sizeof(conn_));
    memset(static_cast<void*>(&sh_), 0, sizeof(sh_));
    sh_.ssh_connection = &conn_;
    strcpy(sh_.server_name, "srv1");
    memset(&lsu_, 0, sizeof(lsu_));
    lsu_.sl_server_handle = &sh_;
    strcpy(lsu_.sl_lsu_name, "lsu1");
  }
  void TearDown() override {
    pgn_wire_set(previous_);
    g_wire = nullptr;
    pgnInitCount = 0;
    OSTHandleCount = 0;
  }

 public:  // the cases' calls reach the handles
  Wire wire_;
  pgn_wire_t table_;
  const pgn_wire_t* previous_ = nullptr;
  ost_connection_t conn_;
  server_handle_t sh_;
  stsp_lsu_t lsu_;
  LogCapture capture_;
};

TEST_F(LsuSendFailureTest, EachOperationSaysSoInItsOwnWords) {
  stsp_lsu_list list = {&sh_, 7};
  stsp_lsu_list* opened = &list;
  char name[STS_MAX_LSUNAME];
  sts_lsu_info_v9_t v9;
  sts_lsu_info_v11_t v11;
  sts_lsu_repl_prop_t source, target;
  sts_lsu_worm_prop_t worm;
  memset(&worm, 0, sizeof(worm));
  const struct {
    uint32_t msg;
    int (*call)(LsuSendFailureTest*);
    std::vector<std::string> lines;  // at ERROR
    std::vector<uint32_t> sent;
  } cases[] = {
      {OST_OPEN_LSU_LIST,
       [](LsuSendFailureTest* t) {
         stsp_lsu_list* out = reinterpret_cast<stsp_lsu_list*>(1);
         const int rc = pgn_open_lsu_list(&t->sh_, nullptr, &out);
         EXPECT_EQ(out, nullptr);
         return rc;
       },
       {"Message Send(OST_OPEN_LSU_LIST) Failed:"},
       {OST_OPEN_LSU_LIST}},
      {OST_LIST_LSU,
       nullptr,
       {"Message(OST_LIST_LSU) Send Failed:",
        "Received error(14) from server, OST2STS=1f6ef6, returning 1f6ef7 to NBU"},
       {OST_LIST_LSU}},
      {OST_CLOSE_LSU_LIST,
       nullptr,
       {"Message(OST_CLOSE_LSU_LIST) Send Failed: "},
       {OST_CLOSE_LSU_LIST}},
      {OST_LABEL_LSU,
       [](LsuSendFailureTest* t) { return pgn_label_lsu(&t->lsu_, "x"); },
       {"Message Sending Failed:"},
       {OST_LABEL_LSU}},
      {OST_GET_LSU_PROP_BYNAME,
       nullptr,
       {"Message(OST_GET_LSU_PROP_BYNAME) send failed:"},
       {OST_GET_LSU_PROP_BYNAME}},
      {OST_GET_LSU_PROP_BYNAME_V11,
       nullptr,
       {"Message(OST_GET_LSU_PROP_BYNAME_V11) send failed:"},
       {OST_GET_LSU_PROP_BYNAME_V11}},
      {OST_LSU_REPL_PROP_OPEN_V11,
       nullptr,
       {"Message(OST_LSU_REPL_PROP_OPEN_V11) send failed:"},
       {OST_LSU_REPL_PROP_OPEN_V11}},
      {OST_LSU_REPL_PROP_LIST_V11,
       nullptr,
       {"Message(OST_LSU_REPL_PROP_LIST_V11) send failed:"},
       {OST_LSU_REPL_PROP_OPEN_V11, OST_LSU_REPL_PROP_LIST_V11, OST_LSU_REPL_PROP_CLOSE_V11}},
      {OST_LSU_REPL_PROP_CLOSE_V11,
       nullptr,
       {"Message(OST_LSU_REPL_PROP_CLOSE_V11) send failed:"},
       {OST_LSU_REPL_PROP_OPEN_V11, OST_LSU_REPL_PROP_LIST_V11, OST_LSU_REPL_PROP_CLOSE_V11}},
      {OST_GET_LSU_WORM_PROP_BYNAME,
       nullptr,
       {"Message(OST_GET_LSU_WORM_PROP_BYNAME) Send Failed: "},
       {OST_GET_LSU_WORM_PROP_BYNAME}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    LogCapture::lines().clear();
    wire_.sent.clear();
    wire_.fail = {{c.msg, kLost}};
    int rc;
    if (c.call != nullptr) {
      rc = c.call(this);
    } else {
      switch (c.msg) {
        case OST_LIST_LSU:
          rc = pgn_list_lsu(opened, name);
          break;
        case OST_CLOSE_LSU_LIST:
          rc = pgn_close_lsu_list(opened);  // refused: the list stays the host's
          break;
        case OST_GET_LSU_PROP_BYNAME:
          rc = pgn_get_lsu_prop_byname(&lsu_, &v9);
          break;
        case OST_GET_LSU_PROP_BYNAME_V11:
          rc = pgn_get_lsu_prop_byname_v11(&lsu_, &v11);
          break;
        case OST_GET_LSU_WORM_PROP_BYNAME:
          rc = pgn_get_lsu_worm_prop_byname(&lsu_, &worm);
          break;
        default:
          rc = pgn_get_lsu_replication_prop_v11(&lsu_, 1, &source, 1, &target);
          break;
      }
    }
    EXPECT_EQ(rc, 2060023);
    for (const std::string& line : c.lines) {
      EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, line), 1) << line;
    }
    EXPECT_EQ(wire_.sent, c.sent);
    EXPECT_EQ(OSTHandleCount, 0);
  }
}

}  // namespace pgn_lsu_ops_test
}  // namespace
