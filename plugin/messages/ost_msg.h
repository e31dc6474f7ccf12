// The OST message layer: one message connection per open storage server,
// the exported handler table, and the synchronous send of one OST request
// with the decoding of its reply.
//
// A row of a handler table names a message, the lowest connection version
// it applies at, and the XDR routines and in-memory sizes of its request and
// reply records (ost_xdr.h). A row applies when min_version <= the
// connection's version <= 12.
//
// Ownership: the reply record that ostSendRequest hands out belongs to the
// connection; it stays valid until the calling thread's next ostSendRequest
// on the same connection decodes a reply header, or until the connection is
// freed. Callers copy what they need and never free it.
//
// Threads: several threads may share a connection (host threads working on
// different images of one server). Exchanges on it are serialised by the
// connection's lock, and each thread's last reply is kept apart, so one
// thread's exchange never frees the reply another thread is reading. With a
// single thread this is exactly "valid until the next exchange".
#ifndef KORVANE_PLUGIN_MESSAGES_OST_MSG_H_
#define KORVANE_PLUGIN_MESSAGES_OST_MSG_H_

#include <pthread.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>

#include "plugin/messages/ost_xdr.h"

#define OST_MSG_EXPORT __attribute__((visibility("default")))

struct ost_mi_client_t;
struct ost_reply_slot;  // one thread's last reply (ost_msg.cpp)

// One row of a handler table; a row whose msg is 0 ends a scanned table.
struct OstMsgHandler {
  ost_message msg;
  uint16_t min_version;       // 9 in every row
  uint16_t spare;             // 0, never read
  uint64_t handler;           // reserved, 0, never read
  uint64_t gated;             // 1: a received request is refused unless the
                              // connection's gate is open
  ost_xdrproc_t request_xdr;  // NULL: no request body
  int32_t request_size;
  ost_xdrproc_t reply_xdr;  // NULL: no reply body
  int32_t reply_size;
};

enum { OST_TABLE_ROWS = 59, OST_VERSION_MIN = 9, OST_VERSION_MAX = 12 };

// The OST table: 59 rows and a final row of zeros.
OST_MSG_EXPORT extern OstMsgHandler ostdMsgHandlerTable[OST_TABLE_ROWS + 1];

// Results of ostSendRequest (texts: getOstLibErrStr).
enum ostLibError_t {
  OST_LIB_OK = 0,
  OST_LIB_EINVAL = 1,
  OST_LIB_EMALLOC = 2,
  OST_LIB_ESOFTWARE = 22,
  OST_LIB_ENOTSUPPORTED = 58,
  OST_LIB_EXDR = 59,
  OST_LIB_EUNEXPECTED = 60,
};

struct ost_connection_t {
  XDR xdrs;                        // re-created over each buffer
  uint64_t request_seq;            // last request number sent
  uint32_t gate_open;              // see OstMsgHandler::gated; never set here
  ost_header reply_header;         // header of the last received message
  const OstMsgHandler* reply_row;  // row that decoded it, or NULL
  void* last_reply;                // last decoded record, owned here, or NULL
  OstMsgHandler* handlers;         // the table the connection was made with
  uint16_t version;                // message version: 9 until the version check
  uint64_t log_handle;             // host handle for callers' log lines
  uint16_t server_version;         // appliance's MI protocol version, 0 at first
  ost_mi_client_t* client;         // NULL until the server open sets it
  pthread_mutex_t lock;            // serialises exchanges (multi-threaded build)
  ost_reply_slot* replies;         // each thread's last reply record
};

// A new connection over `table` (version 9, everything else 0), or NULL
// when memory runs out.
OST_MSG_EXPORT ost_connection_t* ostAllocConnection(OstMsgHandler* table);
// Shuts the client down (when there is one), releases the last reply and
// frees the connection. NULL does nothing.
void ostFreeConnection(ost_connection_t* conn);
void ostSetConnectionLogHandle(ost_connection_t* conn, uint64_t handle);
uint64_t ostGetConnectionLogHandle(const ost_connection_t* conn);
// Releases the calling thread's last reply on the connection (its decoded
// contents and the record).
void ostFreeLastReply(ost_connection_t* conn);

// The first row of `table` (scanned to its zero row) for `msg` that applies
// at `version`, or NULL.
const OstMsgHandler* ostFindHandler(const OstMsgHandler* table, uint32_t msg, uint16_t version);

// Sends `request` (may be NULL: no body) as message `msg` on connection
// `conn` (an ost_connection_t*) and decodes the reply; *reply (when reply is
// not NULL) receives the connection-owned reply record, NULL when the reply
// header carried a non-zero status. `err` travels in the request header.
// Returns 0; 1 for a NULL connection or one without a client; 2 for memory;
// 58 when no row applies; 59 for an encoding or decoding failure, and for a
// reply whose header says it is not a reply (such a message is never
// decoded, not even with the row's request routine: what arrives here
// always answers our request); 60 when the reply names another message
// (not decoded either); or the mapped failure of the exchange.
OST_MSG_EXPORT ostLibError_t ostSendRequest(void* conn, ost_message msg, ost_sts_error err,
                                            void* request, void** reply);

// The text of a result; "Unknown OST error encountered" outside 0..60.
OST_MSG_EXPORT const char* getOstLibErrStr(ostLibError_t code);

#endif  // KORVANE_PLUGIN_MESSAGES_OST_MSG_H_
