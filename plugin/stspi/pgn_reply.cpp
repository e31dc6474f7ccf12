/*
 * Turns the outcome of one message exchange into a plug-in error code and, on failure, a log line.
 * A send result, a pointer to the reply's status word and a set of phrases go into
 * pgn_check_reply, which tests them in that order and stops at the first failure.
 * ostLogServerStatusInfo sends its own question through pgn_sh_send, puts the answer through the
 * same check, and only then splits the text into log lines. ostCheckReply is that check with fixed
 * phrases and a hook that writes its own status line.
 */
#include "plugin/stspi/pgn_reply.h"

#include <string.h>

#include <algorithm>

#include "plugin/common/pgn_log.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/messages/pgn_wire.h"

namespace {

// The send result with which a server says it has no detailed status.
constexpr ostLibError_t kStatusInfoNotSupported = static_cast<ostLibError_t>(14);
// A log line of the status text, prefix included, stays within this.
constexpr size_t kLineMax = 1023;
// The server name inside the prefix is bounded, so that text always fits.
constexpr size_t kPrefixMax = 529;

int level_of(int severity) {
  switch (severity) {
    case 1:
      return PGN_LOG_INFO;
    case 2:
      return PGN_LOG_WARNING;
    case 3:
      return PGN_LOG_DEBUG;
    default:
      return PGN_LOG_ERROR;
  }
}

}  // namespace

void ostLogServerStatusInfo(server_handle_t* sh, uint32_t messageId, int severity) {
  void* log = pgn_sh_log_handle(sh);
  const ost_connection_t* conn = sh->ssh_connection;
  // Without a connection or a version nothing is sent. The line prints a literal 0 because conn
  // may be NULL here.
  if (conn == nullptr || conn->server_version == 0) {
    PGN_LOG(PGN_LOG_DEBUG, log, "server %s version %d, no detailed status supported\n",
            sh->server_name, 0);
    return;
  }
  ost_get_status_info_req req;
  req.status_message = static_cast<int32_t>(messageId);
  void* reply = nullptr;
  // Sent directly rather than with PGN_SH_CALL, because result 14 has to be recognised before the
  // check would log it as an ERROR.
  const ostLibError_t rc = pgn_sh_send(sh, OST_GET_STATUS_INFO, &req, &reply);
  if (rc == kStatusInfoNotSupported) {
    PGN_LOG(PGN_LOG_DEBUG, log, "Message(OST_GET_STATUS_INFO) not supported, skipping\n");
    return;
  }
  // The reply is looked at only after a good send. A NULL rep makes the check below answer
  // non-zero, and the use of rep->status_text further down relies on that.
  const auto* rep = rc == OST_LIB_OK ? static_cast<const ost_get_status_info_rep*>(reply) : nullptr;
  const uint32_t status = rep == nullptr ? 0 : static_cast<uint32_t>(rep->status);
  const pgn_reply_words words = {" send failed:", ".", ".", sh->server_name, nullptr};
  if (PGN_CHECK_REPLY(log, "OST_GET_STATUS_INFO", rc, rep == nullptr ? nullptr : &status, words) !=
      0) {
    return;
  }
  const char* text = rep->status_text != nullptr ? rep->status_text : "";
  size_t left = strlen(text);
  const int level = level_of(severity);
  char line[kLineMax + 1];
  bool first = true;
  while (left > 0) {
    // snprintf returns the length it wanted, not what it wrote, so the result is capped at
    // kPrefixMax. That leaves at least 1023 - 529 = 494 characters for text, so each pass shortens
    // what is left and the loop ends. An empty text logs nothing.
    int prefix = snprintf(line, kPrefixMax + 1,
                          first ? "%s status: " : "%s status (cont): ", sh->server_name);
    size_t used = prefix < 0 ? 0 : std::min(static_cast<size_t>(prefix), kPrefixMax);
    const size_t take = std::min(left, kLineMax - used);
    memcpy(line + used, text, take);
    line[used + take] = '\0';
    PGN_LOG(level, log, "%s\n", line);
    text += take;
    left -= take;
    first = false;
  }
}

ostLibError_t pgn_sh_send(server_handle_t* sh, ost_message msg, void* request, void** reply) {
  return pgn_wire()->ost_send(sh->ssh_connection, msg, OST_STS_OK, request, reply);
}

pgn_error_t pgn_check_reply(const char* file, unsigned long line, void* log_handle,
                            const char* name, ostLibError_t sent, const uint32_t* status,
                            const pgn_reply_words& words) {
  // The send result comes first: after a failed send the status is ignored, even if the caller
  // passed one.
  if (sent != OST_LIB_OK) {
    LogMessage(PGN_LOG_ERROR, file, line, LogGetCurrent(), log_handle, "Message(%s)%s%s\n", name,
               words.send_failed, getOstLibErrStr(sent));
    return ostLibErrToStsErr(static_cast<int>(sent));
  }
  if (status == nullptr) {
    LogMessage(PGN_LOG_ERROR, file, line, LogGetCurrent(), log_handle, "Reply for %s is NULL%s\n",
               name, words.null_end);
    return PGN_ESOCKET;
  }
  const pgn_error_t code = ostServerErrortoStsErr(*status);
  if (code == 0) return code;
  // A hook that answers false has declined, and the standard line below is logged instead. The
  // returned code is the same either way.
  if (words.status_line != nullptr && words.status_line(log_handle, name, code, *status, words)) {
    return code;
  }
  LogMessage(PGN_LOG_ERROR, file, line, LogGetCurrent(), log_handle,
             "Received %s error(%d) from server%s%s%s\n", name, code,
             words.server == nullptr ? "" : ": ", words.server == nullptr ? "" : words.server,
             words.status_end);
  return code;
}

namespace {

// The WORM messages name the message first, and a missing image or LSU is
// only a warning.
bool WormStatusLine(void* log_handle, const char* name, pgn_error_t code, uint32_t,
                    const pgn_reply_words&) {
  const int level =
      (code == PGN_EFNOTFOUND || code == PGN_ENOENT) ? PGN_LOG_WARNING : PGN_LOG_ERROR;
  PGN_LOG(level, log_handle, "%s: Received error(%d) from server\n", name, code);
  return true;
}

}  // namespace

pgn_error_t ostCheckReply(void* logHandle, const char* messageName, ostLibError_t sent,
                          const uint32_t* status) {
  // WormStatusLine answers true for every status, so the empty status_end and the NULL server
  // never reach a log line.
  const pgn_reply_words words = {" Send Failed: ", "", "", nullptr, WormStatusLine};
  return PGN_CHECK_REPLY(logHandle, messageName, sent, status, words);
}
