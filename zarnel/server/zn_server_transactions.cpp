/*
 * Maps request words and numeric ids to constant rows that describe each transaction, and answers
 * questions about them by index or by linear scan. A word from a client goes through the lookup to
 * a row; that row's masks and next state then drive the connection's state, with the pending-state
 * helper resolving rows that keep it. Lookups by id index the array directly, so row order must
 * match the ids, which the table check confirms. Nothing here is modified after initialization.
 */
#include "zarnel/server/zn_server_transactions.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"

namespace {

constexpr u16 NONE = ZN_SERVER_NO_CHANNEL;
// Bit 0x1 is not a connection state, so as a next state it cannot be confused with one. The
// allowed masks are sums of state bits: 0x1c0 is 0x40 + 0x80 + 0x100, meaning ready, open or in a
// transaction.
constexpr u32 SAME = ZN_SERVER_STATE_UNCHANGED;

// clang-format off
const zn_server_transaction kTable[ZN_SERVER_TRANSACTION_COUNT] = {
    {0, "", "Unknown", NONE, NONE, 0, 0, 0},
    {1, "", "Idle", NONE, NONE, 0, 0, 0},
    {2, "BLOBReport", "BLOB Report", 0, 1, 0x100, 0x100, 0},
    {3, "DeleteBLOB", "Delete BLOB", 0, 1, 0x100, 0x100, 0},
    {4, "FailureSet", "Failure Set", 0, 1, 0x1c0, SAME, 0},
    {5, "FailureUnSet", "Failure Unset", 0, 1, 0x1c0, SAME, 0},
    {6, "Flush", "Flush", 0, 1, 0x100, 0x100, 0},
    {7, "Hello", "Hello", 1, 2, 0x2, 0x4, 0},
    {8, "Liberate", "Liberate", 0, 1, 0x100, 0x100, 0},
    {9, "Ping", "Ping", 0, 1, 0x1c0, SAME, 0},
    {10, "QueryAllBLOBs", "Query All BLOBs", 0, 1, 0x100, 0x100, 0},
    {11, "QueryBLOB", "Query BLOB", 0, 1, 0x100, 0x100, 0},
    {12, "Report", "Report", 0, 1, 0x100, 0x100, 0},
    {13, "RetrieveLocalBLOB", "Retrieve Local", 0, 1, 0x100, 0x100, 0},
    {14, "SelectServer", "Select Server", 0, 1, 0x4, 0x8, 0},
    {15, "SelectDifference", "Select Diff.", 0, 1, 0xa0, 0x40, 0},
    {16, "Status", "Status", 0, 1, 0x1c0, SAME, 0},
    {17, "StoreLocalBLOB", "Store Local", 0, 1, 0x100, 0x100, 0},
    {18, "StreamBLOB", "Stream BLOB", 0, 1, 0x100, 0x100, 0},
    {19, "TransactionStart", "Trans. Start", 0, 1, 0xc0, 0x100, 0},
    {20, "TransactionFinish", "Trans. Finish", 0, 1, 0xd00, 0x80, 0},
    {21, "Verify", "Verify", 0, 1, 0x100, 0x100, 0},
    {22, "VerifyBLOB", "Verify BLOB", 0, 1, 0x100, 0x100, 0},
    {23, "Open", "Open", 0, 1, 0xc0, 0x80, 0},
    {24, "Authenticate", "Authenticate", NONE, NONE, 0x8, 0x10, 0},
    {25, "SelectCompression", "Select Comp.", 0, 1, 0x10, 0x20, 0},
    {26, "End", "End", 0, 1, 0x1c0, 0x200, 0},
    {27, "SetSettings", "Set Settings", 0, 1, 0x180, SAME, 0},
    {28, "RemoteConnect", "Remote Connect", 0, 1, 0x100, 0x400, 0},
    {29, "RemoteDisconnect", "Remote Disconnect", 0, 1, 0x400, 0x100, 0},
    {30, "OpenRemoteSession", "Open Remote Session", 0, 1, 0x400, 0x800, 0},
    {31, "CloseRemoteSession", "Close Remote Session", 0, 1, 0x800, 0x400, 0},
    {32, "ReplicateBLOB", "Replicate BLOB", 0, 1, 0x800, 0x800, 0},
    {33, "Close", "Close", 0, 1, 0xc0, 0x40, 0},
    {34, "Dump", "Dump", 1, 2, 0x100, 0x100, 0},
    {35, "Compact", "Compact", 1, 2, 0x100, 0x100, 0},
    {36, "ReportSet", "Report Set", 0, 1, 0x100, 0x100, 0},
    {37, "VerifyCluster", "Verify Cluster", 0, 1, 0x100, 0x100, 0},
    {38, "ServerSet", "Server Set", 0, 1, 0x40, SAME, 0},
    {39, "ServerGet", "Server Get", 0, 1, 0x40, SAME, 0},
    {40, "StoreParsedTag", "Store Parsed Tag", 0, 1, 0x100, 0x100, 0},
    {41, "WriteFile", "Write File", 0, 1, 0x100, 0x100, 0},
    {42, "ReplicateBLOBV2", "Replicate BLOB V2", 0, 1, 0x800, 0x800, 0},
    {43, "ZNP4Server", "ZNP4 Target", NONE, NONE, 0x100, 0x100, 0},
    {44, "Verify2", "Verify2", 0, 1, 0x100, 0x100, 0},
    {45, "ServerReopenLogs", "Reopen Logs", 0, 1, 0x40, SAME, 0},
    {46, "", "Munge", NONE, NONE, 0, 0, 0},
    {47, "QueryBLOBLength", "Query BLOB Length", 0, 1, 0x100, 0x100, 0},
    {48, "ConnectionsReport", "Connections Report", 0, 1, 0x100, 0x100, 1},
    {49, "Terminate", "Terminate", 0, 1, 0x1c0, SAME, 1},
    {50, "ZNP4Source", "ZNP4 Source", NONE, NONE, 0x100, 0x100, 0},
    {51, "Tunnel", "Tunnel", 2, 2, 0x1c0, SAME, 0},
    {52, "defrag", "BLOB Tree Defrag", 0, 0, 0x100, 0x100, 0},
};
// clang-format on

}  // namespace

const zn_server_transaction* zn_server_transaction_table() { return kTable; }

// Ids are unsigned, so one comparison bounds them: 52 gives the last row, 53 gives null.
const zn_server_transaction* zn_server_transaction_row(u32 id) {
  return id < ZN_SERVER_TRANSACTION_COUNT ? &kTable[id] : nullptr;
}

// Never returns null, so the result can go straight into a format string.
const char* zn_server_transaction_name(u32 id) {
  return id < ZN_SERVER_TRANSACTION_COUNT ? kTable[id].display_name : "Unknown";
}

// A result of 0 is ambiguous: the text "Unknown" matches row 0 itself, and unmatched text falls
// through to the same id.
u32 zn_server_transaction_id(const char* display_name) {
  for (const zn_server_transaction& row : kTable)
    if (std::strcmp(row.display_name, display_name) == 0) return row.id;
  return ZN_SERVER_TRANS_UNKNOWN;
}

// Rows 0, 1 and 46 all have an empty wire name. Row 0 comes first, so an empty word stops there
// and becomes null, and the other two can't be reached by word.
const zn_server_transaction* zn_server_transaction_lookup(const char* word) {
  for (const zn_server_transaction& row : kTable)
    if (std::strcmp(row.wire_name, word) == 0)
      return row.id == ZN_SERVER_TRANS_UNKNOWN ? nullptr : &row;
  return nullptr;
}

bool zn_server_transaction_serves_terminating(u32 id) {
  switch (id) {
    case ZN_SERVER_TRANS_HELLO:
    case ZN_SERVER_TRANS_SELECT_SERVER:
    case ZN_SERVER_TRANS_SELECT_DIFFERENCE:
    case ZN_SERVER_TRANS_STATUS:
    case ZN_SERVER_TRANS_TRANSACTION_START:
    case ZN_SERVER_TRANS_TRANSACTION_FINISH:
    case ZN_SERVER_TRANS_AUTHENTICATE:
    case ZN_SERVER_TRANS_SELECT_COMPRESSION:
    case ZN_SERVER_TRANS_END:
    case ZN_SERVER_TRANS_TERMINATE:
      return true;
    // Ids above the table and newly added rows land here, so a new transaction is refused during
    // termination until it gets a case above.
    default:
      return false;
  }
}

// The row is dereferenced unchecked, so a null lookup result must be handled first. For Ping in
// state 0x80 the result is 0x80; for Hello it is 0x4 whatever the current state.
u32 zn_server_transaction_pending_state(const zn_server_transaction* row, u32 current) {
  return row->next_state == ZN_SERVER_STATE_UNCHANGED ? current : row->next_state;
}

void zn_server_transaction_table_check(const zn_server_transaction* table, u32 count) {
  // Row 0 is not examined, and a count of 0 or 1 passes without reading the table.
  for (u32 i = 1; i < count; i++) {
    if (table[i].id != i) {
      HX_FAIL("Server allowed state table is out of order at entry %u", i);
      // Stops at the first mismatch, since one inserted or missing row would shift every later one
      // and repeat the report.
      return;
    }
  }
}
