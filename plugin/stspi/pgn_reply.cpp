#include "plugin/stspi/pgn_reply.h"

#include <string.h>

#include <algorithm>

#include "plugin/common/pgn_log.h"
#include "plugin/stspi/pgn_wire.h"
#include "plugin/messages/ost_xdr.h"

namespace {

// The send result with which a server says it has no detailed status.
constexpr ostLibError_t kStatusInfoNotSupported = static_cast<ostLibError_t>(14);
// A log line of the status text, prefix included, stays within this.
constexpr size_t kLineMax = 1023;
// The server name inside the prefix is bounded, so that text always fits.
constexpr size_t kPrefixMax = 529;

int level_of(int severity) {
  switch (severity) {
    case 1: return PGN_LOG_INFO;
    case 2: return PGN_LOG_WARNING;
    case 3: return PGN_LOG_DEBUG;
    default: return PGN_LOG_ERROR;
  }
}

}  // namespace

void ostLogServerStatusInfo(server_handle_t* sh, uint32_t messageId, int severity) {
  void* log = pgn_sh_log_handle(sh);
  const ost_connection_t* conn = sh->ssh_connection;
  if (conn == nullptr || conn->server_version == 0) {
    PGN_LOG(PGN_LOG_DEBUG, log, "server %s version %d, no detailed status supported\n",
            sh->server_name, 0);
    return;
  }
  ost_get_status_info_req req;
  req.status_message = static_cast<int32_t>(messageId);
  void* reply = nullptr;
  const ostLibError_t rc = pgn_sh_send(sh, OST_GET_STATUS_INFO, &req, &reply);
  if (rc == kStatusInfoNotSupported) {
    PGN_LOG(PGN_LOG_DEBUG, log, "Message(OST_GET_STATUS_INFO) not supported, skipping\n");
    return;
  }
  if (rc != OST_LIB_OK) {
    PGN_LOG(PGN_LOG_ERROR, log, "Message(OST_GET_STATUS_INFO) send failed:%s\n",
            getOstLibErrStr(rc));
    return;
  }
  if (reply == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, log, "Reply for OST_GET_STATUS_INFO is NULL.\n");
    return;
  }
  const auto* rep = static_cast<const ost_get_status_info_rep*>(reply);
  if (rep->status != 0) {
    PGN_LOG(PGN_LOG_ERROR, log, "Received OST_GET_STATUS_INFO error(%d) from server: %s.\n",
            ostServerErrortoStsErr(static_cast<uint32_t>(rep->status)), sh->server_name);
    return;
  }
  const char* text = rep->status_text != nullptr ? rep->status_text : "";
  size_t left = strlen(text);
  const int level = level_of(severity);
  char line[kLineMax + 1];
  bool first = true;
  while (left > 0) {
    int prefix = snprintf(line, kPrefixMax + 1, first ? "%s status: " : "%s status (cont): ",
                          sh->server_name);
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

pgn_error_t ostCheckReply(void* logHandle, const char* messageName, ostLibError_t sent,
                          const uint32_t* status) {
  if (sent != OST_LIB_OK) {
    PGN_LOG(PGN_LOG_ERROR, logHandle, "Message(%s) Send Failed: %s\n", messageName,
            getOstLibErrStr(sent));
    return ostLibErrToStsErr(static_cast<int>(sent));
  }
  if (status == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, logHandle, "Reply for %s is NULL\n", messageName);
    return PGN_ESOCKET;
  }
  const pgn_error_t code = ostServerErrortoStsErr(*status);
  if (code != 0) {
    const int level = (code == PGN_EFNOTFOUND || code == PGN_ENOENT) ? PGN_LOG_WARNING : PGN_LOG_ERROR;
    PGN_LOG(level, logHandle, "%s: Received error(%d) from server\n", messageName, code);
  }
  return code;
}
