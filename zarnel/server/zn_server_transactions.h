// The transaction table: for every ZNTP request word the server knows, its
// id, the name shown in logs and reports, the channels a refusal goes on,
// the connection states that accept it, the state it leads to and whether
// only the server's own host may send it. Ids are stable and equal to the
// row index; the rows are constant for the life of the program.
//
// Thread safety: the table is read-only, so any thread may look it up.
#ifndef ZARNEL_SERVER_ZN_SERVER_TRANSACTIONS_H
#define ZARNEL_SERVER_ZN_SERVER_TRANSACTIONS_H

#include "halvex/foundation/hx_types.h"

// Connection states: a connection is in exactly one; the masks combine them.
enum : u32 {
  ZN_SERVER_STATE_UNCHANGED = 0x1,  // as a next state: keep the current one
  ZN_SERVER_STATE_CONNECTED = 0x2,
  ZN_SERVER_STATE_GREETED = 0x4,
  ZN_SERVER_STATE_SERVER_SELECTED = 0x8,
  ZN_SERVER_STATE_AUTHENTICATED = 0x10,
  ZN_SERVER_STATE_COMPRESSION_SELECTED = 0x20,
  ZN_SERVER_STATE_READY = 0x40,
  ZN_SERVER_STATE_OPEN = 0x80,
  ZN_SERVER_STATE_IN_TRANSACTION = 0x100,
  ZN_SERVER_STATE_ENDED = 0x200,
  ZN_SERVER_STATE_REMOTE_CONNECTED = 0x400,
  ZN_SERVER_STATE_REMOTE_SESSION = 0x800,
};

// Transaction ids (the row index).
enum : u32 {
  ZN_SERVER_TRANS_UNKNOWN = 0,
  ZN_SERVER_TRANS_IDLE = 1,
  ZN_SERVER_TRANS_BLOB_REPORT = 2,
  ZN_SERVER_TRANS_DELETE_BLOB = 3,
  ZN_SERVER_TRANS_FAILURE_SET = 4,
  ZN_SERVER_TRANS_FAILURE_UNSET = 5,
  ZN_SERVER_TRANS_FLUSH = 6,
  ZN_SERVER_TRANS_HELLO = 7,
  ZN_SERVER_TRANS_LIBERATE = 8,
  ZN_SERVER_TRANS_PING = 9,
  ZN_SERVER_TRANS_QUERY_ALL_BLOBS = 10,
  ZN_SERVER_TRANS_QUERY_BLOB = 11,
  ZN_SERVER_TRANS_REPORT = 12,
  ZN_SERVER_TRANS_RETRIEVE_LOCAL_BLOB = 13,
  ZN_SERVER_TRANS_SELECT_SERVER = 14,
  ZN_SERVER_TRANS_SELECT_DIFFERENCE = 15,
  ZN_SERVER_TRANS_STATUS = 16,
  ZN_SERVER_TRANS_STORE_LOCAL_BLOB = 17,
  ZN_SERVER_TRANS_STREAM_BLOB = 18,
  ZN_SERVER_TRANS_TRANSACTION_START = 19,
  ZN_SERVER_TRANS_TRANSACTION_FINISH = 20,
  ZN_SERVER_TRANS_VERIFY = 21,
  ZN_SERVER_TRANS_VERIFY_BLOB = 22,
  ZN_SERVER_TRANS_OPEN = 23,
  ZN_SERVER_TRANS_AUTHENTICATE = 24,
  ZN_SERVER_TRANS_SELECT_COMPRESSION = 25,
  ZN_SERVER_TRANS_END = 26,
  ZN_SERVER_TRANS_SET_SETTINGS = 27,
  ZN_SERVER_TRANS_REMOTE_CONNECT = 28,
  ZN_SERVER_TRANS_REMOTE_DISCONNECT = 29,
  ZN_SERVER_TRANS_OPEN_REMOTE_SESSION = 30,
  ZN_SERVER_TRANS_CLOSE_REMOTE_SESSION = 31,
  ZN_SERVER_TRANS_REPLICATE_BLOB = 32,
  ZN_SERVER_TRANS_CLOSE = 33,
  ZN_SERVER_TRANS_DUMP = 34,
  ZN_SERVER_TRANS_COMPACT = 35,
  ZN_SERVER_TRANS_REPORT_SET = 36,
  ZN_SERVER_TRANS_VERIFY_CLUSTER = 37,
  ZN_SERVER_TRANS_SERVER_SET = 38,
  ZN_SERVER_TRANS_SERVER_GET = 39,
  ZN_SERVER_TRANS_STORE_PARSED_TAG = 40,
  ZN_SERVER_TRANS_WRITE_FILE = 41,
  ZN_SERVER_TRANS_REPLICATE_BLOB_V2 = 42,
  ZN_SERVER_TRANS_ZNP4_SERVER = 43,
  ZN_SERVER_TRANS_VERIFY2 = 44,
  ZN_SERVER_TRANS_SERVER_REOPEN_LOGS = 45,
  ZN_SERVER_TRANS_MUNGE = 46,
  ZN_SERVER_TRANS_QUERY_BLOB_LENGTH = 47,
  ZN_SERVER_TRANS_CONNECTIONS_REPORT = 48,
  ZN_SERVER_TRANS_TERMINATE = 49,
  ZN_SERVER_TRANS_ZNP4_SOURCE = 50,
  ZN_SERVER_TRANS_TUNNEL = 51,
  ZN_SERVER_TRANS_DEFRAG = 52,
};

inline constexpr u32 ZN_SERVER_TRANSACTION_COUNT = 53;
// An error channel a row does not have.
inline constexpr u16 ZN_SERVER_NO_CHANNEL = 65535;

struct zn_server_transaction {
  u32 id;                    // the row index
  const char* wire_name;     // the word on channel 0; "" for rows no client can request
  const char* display_name;  // for logs, child logs and the transaction-type report
  u16 error_code_channel;    // ZN_SERVER_NO_CHANNEL: none
  u16 error_text_channel;    // equal to the code channel: one length-prefixed record
  u32 allowed_states;        // mask of the states that accept the request
  u32 next_state;            // after success; ZN_SERVER_STATE_UNCHANGED keeps the state
  u32 local_only;            // 1: only from the server's own address on the connection
};

// The row of an id; NULL above the last id.
const zn_server_transaction* zn_server_transaction_row(u32 id);
// The display name of an id; "Unknown" above the last id.
const char* zn_server_transaction_name(u32 id);
// The id of the first row whose display name equals the text (letter case
// counts); 0 when none does.
u32 zn_server_transaction_id(const char* display_name);
// The row a request word names: the first row whose wire name equals it
// (letter case counts). NULL for an unknown word and for the empty word
// (row 0), which no client can request.
const zn_server_transaction* zn_server_transaction_lookup(const char* word);
// True for the ids still served while the server terminates.
bool zn_server_transaction_serves_terminating(u32 id);
// The state a successful transaction leaves: its next state, or `current`
// when the row keeps the state.
u32 zn_server_transaction_pending_state(const zn_server_transaction* row, u32 current);

// Asserts "Server allowed state table is out of order at entry %u" for the
// first row from 1 on whose id is not its index. The server checks its own
// table at creation; tests pass others.
void zn_server_transaction_table_check(const zn_server_transaction* table, u32 count);
// The server's table (ZN_SERVER_TRANSACTION_COUNT rows).
const zn_server_transaction* zn_server_transaction_table();

#endif
