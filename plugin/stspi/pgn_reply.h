// Checks of appliance replies shared by the server, LSU, image and WORM
// operations.
//
// ostLogServerStatusInfo adds the appliance's own explanation of a failed
// message to the log; ostCheckReply turns the outcome of a WORM message
// (send result and reply status) into the plug-in's code, logging why.
// Neither keeps state; both are safe from any host thread that may use the
// server handle.
#ifndef KORVANE_PLUGIN_STSPI_PGN_REPLY_H_
#define KORVANE_PLUGIN_STSPI_PGN_REPLY_H_

#include <cstdint>

#include "plugin/common/pgn_error.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/stspi/pgn_handles.h"

// After an error reply to `messageId`, asks the appliance for its detailed
// status (OST_GET_STATUS_INFO) and logs the text in lines of at most 1023
// characters, the first beginning "<server> status: ", the others
// "<server> status (cont): ". `severity`: 1 INFO, 2 WARNING, 3 DEBUG,
// anything else ERROR. A server that predates detailed status, or refuses
// the question, only leaves a line saying so. REQUIRES: sh not NULL.
void ostLogServerStatusInfo(server_handle_t* sh, uint32_t messageId, int severity);

// The check after a WORM message: a send failure gives its plug-in code, a
// missing reply 2060019 (PGN_ESOCKET), a reply status its mapped code (logged at WARNING
// for 2060018 and 2060013, at ERROR otherwise); 0 when all went well.
// `status` points at the reply's status word, or is NULL for no reply.
pgn_error_t ostCheckReply(void* logHandle, const char* messageName, ostLibError_t sent,
                          const uint32_t* status);

#endif  // KORVANE_PLUGIN_STSPI_PGN_REPLY_H_
