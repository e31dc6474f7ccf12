// The transaction table as golden data: every field of every row, written
// out here as the wire protocol and the state machine define them, so a
// change to a row is a change to this file too.
#include "zarnel/server/zn_server_transactions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"

namespace {

// Stands in both channel columns of a row that has no error channels, as in Idle, Authenticate and
// Munge; no row sets just one of the two.
constexpr u16 N = ZN_SERVER_NO_CHANNEL;
// In the next column this means the transaction leaves the state as it was. It differs from the 0
// in rows 0, 1 and 46, whose allowed mask is empty too.
constexpr u32 S = ZN_SERVER_STATE_UNCHANGED;

// Rows fill this by position, and neighbouring fields share a type, so two swapped numbers still
// compile and only show up as a failed comparison. The id is not stored: it is the row's index, so
// a row inserted in the middle renumbers all that follow.
struct Golden {
  const char* wire;
  const char* display;
  // The code and text channels may be the same one: Tunnel has 2 for both and defrag has 0 for
  // both.
  u16 code;
  u16 text;
  // A mask with one bit for each state the transaction may start in: 0x1c0 is 0x100, 0x80 and 0x40
  // together, and 0 admits no state.
  u32 allowed;
  // A single state bit, or S. The bits chain rows together: Hello goes from 0x2 to 0x4,
  // SelectServer from 0x4 to 0x8, Authenticate from 0x8 to 0x10.
  u32 next;
  u32 local;
};

// Row i is id i.
const std::vector<Golden> kGolden = {
    {"", "Unknown", N, N, 0, 0, 0},
    {"", "Idle", N, N, 0, 0, 0},
    {"BLOBReport", "BLOB Report", 0, 1, 0x100, 0x100, 0},
    {"DeleteBLOB", "Delete BLOB", 0, 1, 0x100, 0x100, 0},
    {"FailureSet", "Failure Set", 0, 1, 0x1c0, S, 0},
    {"FailureUnSet", "Failure Unset", 0, 1, 0x1c0, S, 0},
    {"Flush", "Flush", 0, 1, 0x100, 0x100, 0},
    {"Hello", "Hello", 1, 2, 0x2, 0x4, 0},
    {"Liberate", "Liberate", 0, 1, 0x100, 0x100, 0},
    {"Ping", "Ping", 0, 1, 0x1c0, S, 0},
    {"QueryAllBLOBs", "Query All BLOBs", 0, 1, 0x100, 0x100, 0},
    {"QueryBLOB", "Query BLOB", 0, 1, 0x100, 0x100, 0},
    {"Report", "Report", 0, 1, 0x100, 0x100, 0},
    {"RetrieveLocalBLOB", "Retrieve Local", 0, 1, 0x100, 0x100, 0},
    {"SelectServer", "Select Server", 0, 1, 0x4, 0x8, 0},
    {"SelectDifference", "Select Diff.", 0, 1, 0xa0, 0x40, 0},
    {"Status", "Status", 0, 1, 0x1c0, S, 0},
    {"StoreLocalBLOB", "Store Local", 0, 1, 0x100, 0x100, 0},
    {"StreamBLOB", "Stream BLOB", 0, 1, 0x100, 0x100, 0},
    {"TransactionStart", "Trans. Start", 0, 1, 0xc0, 0x100, 0},
    {"TransactionFinish", "Trans. Finish", 0, 1, 0xd00, 0x80, 0},
    {"Verify", "Verify", 0, 1, 0x100, 0x100, 0},
    {"VerifyBLOB", "Verify BLOB", 0, 1, 0x100, 0x100, 0},
    {"Open", "Open", 0, 1, 0xc0, 0x80, 0},
    {"Authenticate", "Authenticate", N, N, 0x8, 0x10, 0},
    {"SelectCompression", "Select Comp.", 0, 1, 0x10, 0x20, 0},
    {"End", "End", 0, 1, 0x1c0, 0x200, 0},
    {"SetSettings", "Set Settings", 0, 1, 0x180, S, 0},
    {"RemoteConnect", "Remote Connect", 0, 1, 0x100, 0x400, 0},
    {"RemoteDisconnect", "Remote Disconnect", 0, 1, 0x400, 0x100, 0},
    {"OpenRemoteSession", "Open Remote Session", 0, 1, 0x400, 0x800, 0},
    {"CloseRemoteSession", "Close Remote Session", 0, 1, 0x800, 0x400, 0},
    {"ReplicateBLOB", "Replicate BLOB", 0, 1, 0x800, 0x800, 0},
    {"Close", "Close", 0, 1, 0xc0, 0x40, 0},
    {"Dump", "Dump", 1, 2, 0x100, 0x100, 0},
    {"Compact", "Compact", 1, 2, 0x100, 0x100, 0},
    {"ReportSet", "Report Set", 0, 1, 0x100, 0x100, 0},
    {"VerifyCluster", "Verify Cluster", 0, 1, 0x100, 0x100, 0},
    {"ServerSet", "Server Set", 0, 1, 0x40, S, 0},
    {"ServerGet", "Server Get", 0, 1, 0x40, S, 0},
    {"StoreParsedTag", "Store Parsed Tag", 0, 1, 0x100, 0x100, 0},
    {"WriteFile", "Write File", 0, 1, 0x100, 0x100, 0},
    {"ReplicateBLOBV2", "Replicate BLOB V2", 0, 1, 0x800, 0x800, 0},
    {"ZNP4Server", "ZNP4 Target", N, N, 0x100, 0x100, 0},
    {"Verify2", "Verify2", 0, 1, 0x100, 0x100, 0},
    {"ServerReopenLogs", "Reopen Logs", 0, 1, 0x40, S, 0},
    {"", "Munge", N, N, 0, 0, 0},
    {"QueryBLOBLength", "Query BLOB Length", 0, 1, 0x100, 0x100, 0},
    {"ConnectionsReport", "Connections Report", 0, 1, 0x100, 0x100, 1},
    {"Terminate", "Terminate", 0, 1, 0x1c0, S, 1},
    {"ZNP4Source", "ZNP4 Source", N, N, 0x100, 0x100, 0},
    {"Tunnel", "Tunnel", 2, 2, 0x1c0, S, 0},
    {"defrag", "BLOB Tree Defrag", 0, 0, 0x100, 0x100, 0},
};

TEST(TransactionTable, EveryFieldOfEveryRow) {
  // Fatal on purpose: with fewer golden rows than ids, the loop would index past the end of
  // kGolden.
  ASSERT_EQ(kGolden.size(), ZN_SERVER_TRANSACTION_COUNT);
  for (u32 id = 0; id < ZN_SERVER_TRANSACTION_COUNT; id++) {
    SCOPED_TRACE(id);
    const zn_server_transaction* row = zn_server_transaction_row(id);
    ASSERT_NE(row, nullptr);
    const Golden& g = kGolden[id];
    EXPECT_EQ(row->id, id);
    EXPECT_STREQ(row->wire_name, g.wire);
    EXPECT_STREQ(row->display_name, g.display);
    EXPECT_EQ(row->error_code_channel, g.code);
    EXPECT_EQ(row->error_text_channel, g.text);
    EXPECT_EQ(row->allowed_states, g.allowed);
    EXPECT_EQ(row->next_state, g.next);
    EXPECT_EQ(row->local_only, g.local);
  }
  // The count itself is the first id outside the table and must give null, not a row.
  EXPECT_EQ(zn_server_transaction_row(ZN_SERVER_TRANSACTION_COUNT), nullptr);
}

TEST(TransactionTable, RequestWordsFindTheirRowCaseSensitively) {
  for (u32 id = 0; id < ZN_SERVER_TRANSACTION_COUNT; id++) {
    // Rows 0, 1 and 46 have no request word, so there is nothing to look them up by.
    if (!*kGolden[id].wire) continue;
    SCOPED_TRACE(kGolden[id].wire);
    const zn_server_transaction* row = zn_server_transaction_lookup(kGolden[id].wire);
    ASSERT_NE(row, nullptr);
    // This also proves the words unique: if two rows shared one, the lookup could match only one
    // of their ids.
    EXPECT_EQ(row->id, id);
  }
  // The empty word is row 0 (unknown), never "Idle" or "Munge"; words that
  // differ in case or are display names are unknown.
  for (const char* word : {"", "hello", "HELLO", "Defrag", "Idle", "Munge", "Unknown",
                           "Select Server", "Hello ", "Terminate\r"})
    EXPECT_EQ(zn_server_transaction_lookup(word), nullptr) << '"' << word << '"';
}

TEST(TransactionTable, NamesAndIdsOfDisplayNames) {
  for (u32 id = 0; id < ZN_SERVER_TRANSACTION_COUNT; id++) {
    EXPECT_STREQ(zn_server_transaction_name(id), kGolden[id].display);
    // Display names must be unique as well. For row 0 the expected 0 is also the answer for a name
    // that is not found.
    EXPECT_EQ(zn_server_transaction_id(kGolden[id].display), id);
  }
  // Past the table the name falls back to "Unknown", where the row function gives null.
  EXPECT_STREQ(zn_server_transaction_name(53), "Unknown");
  EXPECT_STREQ(zn_server_transaction_name(0xFFFFFFFFu), "Unknown");
  EXPECT_EQ(zn_server_transaction_id("Idle"), 1u);
  EXPECT_EQ(zn_server_transaction_id("idle"), 0u);
  // A name that merely begins with a known one, here "Hello" (id 7), must not match.
  EXPECT_EQ(zn_server_transaction_id("Hello World"), 0u);
}

TEST(TransactionTable, ServedWhileTerminating) {
  // Among these ids are Hello (7), Status (16), TransactionFinish (20), End (26) and Terminate
  // (49). They are plain numbers, so renumbering the table means revising this list.
  const std::vector<u32> whitelist = {7, 14, 15, 16, 19, 20, 24, 25, 26, 49};
  // Running to 60 also covers ids 53 to 59, which lie outside the table and must not be served.
  for (u32 id = 0; id < 60; id++) {
    const bool listed = std::find(whitelist.begin(), whitelist.end(), id) != whitelist.end();
    EXPECT_EQ(zn_server_transaction_serves_terminating(id), listed) << id;
  }
}

TEST(TransactionTable, PendingState) {
  const zn_server_transaction* ping = zn_server_transaction_lookup("Ping");
  const zn_server_transaction* open = zn_server_transaction_lookup("Open");
  // Ping's next state is S, so the current state comes back; Open below names its own, which
  // replaces the current one.
  EXPECT_EQ(zn_server_transaction_pending_state(ping, ZN_SERVER_STATE_OPEN), ZN_SERVER_STATE_OPEN);
  EXPECT_EQ(zn_server_transaction_pending_state(open, ZN_SERVER_STATE_READY), ZN_SERVER_STATE_OPEN);
}

TEST(TransactionTable, OrderCheckNamesTheFirstRowOutOfPlace) {
  // A copy, so the ids can be disturbed below without touching the table the other tests read.
  std::vector<zn_server_transaction> rows(zn_server_transaction_table(),
                                          zn_server_transaction_table() + 53);
  // An empty message means that no assertion was raised.
  EXPECT_EQ(hx::assertion_message([&] { zn_server_transaction_table_check(rows.data(), 53); }), "");
  rows[0].id = 7;  // row 0 is not checked
  EXPECT_EQ(hx::assertion_message([&] { zn_server_transaction_table_check(rows.data(), 53); }), "");
  std::swap(rows[30].id, rows[31].id);
  // Entries 1, 30, 31 and 52 are now all wrong, and the check must name the lowest, 1.
  std::swap(rows[52].id, rows[1].id);
  EXPECT_EQ(hx::assertion_message([&] { zn_server_transaction_table_check(rows.data(), 53); }),
            "Server allowed state table is out of order at entry 1");
  // The same swap again restores entries 1 and 52. Entry 30 still holds 31, so it becomes the
  // first one reported.
  std::swap(rows[52].id, rows[1].id);
  EXPECT_EQ(hx::assertion_message([&] { zn_server_transaction_table_check(rows.data(), 53); }),
            "Server allowed state table is out of order at entry 30");
}

}  // namespace
