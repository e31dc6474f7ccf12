// Checks of appliance replies shared by the server, LSU, image and WORM
// operations.
//
// pgn_sh_send is the one way a message leaves on a server handle's
// connection; PGN_SH_CALL sends one message on a server handle and checks its outcome
// (send failure, missing reply, reply status), logging why in the words of
// its call site; pgn_check_reply is that check alone, for a site that sent
// the message itself. ostLogServerStatusInfo adds the appliance's own
// explanation of a failed message to the log; ostCheckReply is the check
// in the words of the WORM messages. None keeps state; all are safe from any
// host thread that may use the server handle.
#ifndef KORVANE_PLUGIN_STSPI_PGN_REPLY_H_
#define KORVANE_PLUGIN_STSPI_PGN_REPLY_H_

#include <cstdint>

#include "plugin/common/pgn_error.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/messages/pgn_wire.h"
#include "plugin/stspi/pgn_handles.h"

// The words of one call site's failure lines. Operators and tests read
// these lines, and the sites have always worded them a little differently,
// so each site names its own:
//   "Message(<name>)<send_failed><library's error text>"
//   "Reply for <name> is NULL<null_end>"
//   "Received <name> error(<code>) from server<status_end>", or with
//     `server` set "... from server: <server><status_end>".
// `status_line`, when set, may log the status line itself (answering true),
// for a site whose wording or level depends on the status; it is called
// only for a non-zero status.
struct pgn_reply_words {
  const char* send_failed;
  const char* null_end;
  const char* status_end;
  const char* server;
  bool (*status_line)(void* log_handle, const char* name, pgn_error_t code, uint32_t status,
                      const pgn_reply_words& words);
};

// One OST exchange on a server handle's connection through pgn_wire's
// ost_send; *reply as ostSendRequest gives it (the connection keeps each
// thread's last reply apart, so host threads sharing the handle never see
// each other's replies). REQUIRES: sh not NULL.
ostLibError_t pgn_sh_send(server_handle_t* sh, ost_message msg, void* request, void** reply);

// The outcome of a message, checked: a send failure gives its plug-in code,
// a missing reply (`status` NULL) 2060019 (PGN_ESOCKET), a non-zero reply
// status its mapped code; each logged at ERROR in `words`. 0 when all went
// well. `file` and `line` name the call site in the log (PGN_CHECK_REPLY).
pgn_error_t pgn_check_reply(const char* file, unsigned long line, void* log_handle,
                            const char* name, ostLibError_t sent, const uint32_t* status,
                            const pgn_reply_words& words);

#define PGN_CHECK_REPLY(log_handle, name, sent, status, words) \
  pgn_check_reply(__FILE__, __LINE__, (log_handle), (name), (sent), (status), (words))

// Sends `msg` (named in the log as the caller wrote it, PGN_SH_CALL) with
// `request` on `sh` and checks the outcome as pgn_check_reply does. *reply
// is the reply record when one came (valid until the handle's next
// message), NULL otherwise; `Reply` is the message's reply type, whose
// `status` word is checked.
template <typename Reply>
pgn_error_t pgn_sh_call(const char* file, unsigned long line, server_handle_t* sh, void* log_handle,
                        ost_message msg, const char* name, void* request, const Reply** reply,
                        const pgn_reply_words& words) {
  void* raw = nullptr;
  const ostLibError_t sent = pgn_sh_send(sh, msg, request, &raw);
  *reply = sent == OST_LIB_OK ? static_cast<const Reply*>(raw) : nullptr;
  uint32_t status = *reply == nullptr ? 0 : static_cast<uint32_t>((*reply)->status);
  return pgn_check_reply(file, line, log_handle, name, sent, *reply == nullptr ? nullptr : &status,
                         words);
}

#define PGN_SH_CALL(sh, log_handle, msg, request, reply, words) \
  pgn_sh_call(__FILE__, __LINE__, (sh), (log_handle), (msg), #msg, (request), (reply), (words))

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
