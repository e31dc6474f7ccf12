// The MI message layer: the second message family on an XCOMM-MI client.
// It shares the OST numbering, header layout and, for the identifiers both
// tables have, the OST records; it keeps no connection state.
//
// miSendRequest encodes the caller's request record behind an MI header,
// exchanges it on the client and decodes the reply into the caller's reply
// record (zeroed first). What decoding allocates inside the record belongs
// to the caller until miFreeReply, which every caller runs on every path.
//
// Results are errno values: 0, 22 (EINVAL) for argument errors, 74
// (EBADMSG) for an unknown id or a reply that does not answer the request,
// 12 (ENOMEM), 34 (ERANGE) for any coding failure, 5 (EIO) for a failed
// exchange (transport failure, a non-zero OST-MI status, or a reply header
// that carries a non-zero status and so no body).
//
// Threads: no state of its own; exchanges on one client are serialised by
// the client. Records must not be shared between concurrent calls.
#ifndef KORVANE_PLUGIN_MESSAGES_MI_MSG_H_
#define KORVANE_PLUGIN_MESSAGES_MI_MSG_H_

#include <cstdint>
#include <string>

#include "plugin/messages/mi_xdr.h"
#include "plugin/messages/ost_msg.h"

struct ost_mi_client_t;

enum { MI_TABLE_ROWS = 58 };

// The MI table: 58 rows, no final zero row.
extern const OstMsgHandler miMsgHandlerTable[MI_TABLE_ROWS];

// The first of the 58 rows for `msg`, or NULL.
const OstMsgHandler* miFindHandler(uint32_t msg);

// `request` must be given exactly when the row has a request routine,
// `reply` exactly when it has a reply routine.
int miSendRequest(ost_mi_client_t* client, uint32_t msg, void* request, void* reply);

// Releases what decoding allocated inside `reply` (the record stays).
void miFreeReply(uint32_t msg, void* reply);

// This machine's name as the name service knows it (for OST_USER_AGENT).
// Resolver failures do not leave here: they are logged at WARNING and the
// system host name (or "" when even that fails) is returned instead.
std::string pgn_local_host_name();

#endif  // KORVANE_PLUGIN_MESSAGES_MI_MSG_H_
