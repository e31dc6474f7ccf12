/*
 * Sends one typed request and reads back its typed reply, with a constant table that picks the
 * coding routines by message id. miSendRequest finds the row, checks the caller's pointers against
 * it, encodes header and body into one fixed-size buffer, runs the exchange and decodes the answer
 * through the same row. miFreeReply looks the row up again to release what decoding allocated, so
 * it must be given the id that was sent. A separate helper finds the local host name and falls
 * back step by step when a lookup throws.
 */
#include "plugin/messages/mi_msg.h"

#include <errno.h>
#include <netdb.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "plugin/common/pgn_log.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_rows.h"
#include "plugin/messages/pgn_net.h"

namespace {

// Expands to two arguments, the coding routine and the record's size, and so fills a routine/size
// pair of mi_row. The size is that of the record in memory, not on the wire; miSendRequest uses
// the reply size to zero the caller's record.
#define MI_REC(T) OST_XDR(T), static_cast<int32_t>(sizeof(T))

// Builds a row whose routines are named in this table. A direction without a body is given as
// nullptr and 0, and miSendRequest then insists that the caller's pointer for that direction is
// null too.
constexpr OstMsgHandler mi_row(ost_message msg, uint64_t gated, ost_xdrproc_t req, int32_t req_size,
                               ost_xdrproc_t rep, int32_t rep_size) {
  return OstMsgHandler{msg, OST_VERSION_MIN, 0, 0, gated, req, req_size, rep, rep_size};
}

// Takes the record routines from ost_rows, so that an id both tables have is coded by one
// definition; only the gated value is chosen here.
constexpr OstMsgHandler shared(ost_message msg, uint64_t gated) {
  return ost_rows::row(msg, gated);
}

// Lines of this layer carry the layer's own source name.
#define MI_LOG(level, ...) \
  LogMessage((level), "mi_comm", __LINE__, LogGetCurrent(), nullptr, __VA_ARGS__)

}  // namespace

// The 36 shared rows and 22 MI rows make up the 58 of MI_TABLE_ROWS. Change the constant together
// with the list: too many rows fail to compile, while too few leave zero-filled rows at the end
// that a lookup can still match. The extern declaration in the header gives this const array its
// external linkage.
const OstMsgHandler miMsgHandlerTable[MI_TABLE_ROWS] = {
    shared(OST_NO_OP, 0),
    shared(OST_OPEN_SERVER, 0),
    shared(OST_CLOSE_SERVER, 1),
    shared(OST_AUTHENTICATE_CLIENT, 1),
    shared(OST_COPY_EXTENT, 1),
    shared(OST_CREATE_IMAGE, 1),
    shared(OST_DELETE_IMAGE, 1),
    shared(OST_OPEN_IMAGE, 1),
    shared(OST_CLOSE_IMAGE, 1),
    shared(OST_RESERVE_LSUSPACE, 1),
    shared(OST_WRITE_IMAGE, 1),
    shared(OST_GET_IMAGE_PROP, 1),
    shared(OST_GET_IMAGE_PROP_BYNAME, 1),
    shared(OST_OPEN_IMAGE_LIST, 1),
    shared(OST_CLOSE_IMAGE_LIST, 1),
    shared(OST_LIST_IMAGE, 1),
    shared(OST_GET_VERSION, 1),
    shared(OST_CREATE_IMAGE_V2, 1),
    shared(OST_OPEN_IMAGE_V2, 1),
    shared(OST_CONFIG_GET_AUTH_ATTR, 0),
    shared(OST_MIVO_SET_EXTENT, 1),
    shared(OST_MIVO_GET_EXTENT, 1),
    shared(OST_MIVO_HOLD_TAG, 1),
    shared(OST_MIVO_DROP_TAG, 1),
    shared(OST_CREATE_IMAGE_V3, 1),
    shared(OST_OPEN_IMAGE_V3, 1),
    shared(OST_GET_SERVER_CONFIG, 1),
    shared(OST_INCLUDE_IN_IMAGE, 1),
    shared(OST_GET_STATUS_INFO, 1),
    shared(OST_ASYNC_COPY_IMAGE_V11, 1),
    shared(OST_ASYNC_CANCEL_V11, 1),
    shared(OST_ASYNC_WAIT_V11, 1),
    shared(OST_TRANSLATE_REP_IPADDR, 1),
    shared(OST_MIVO_SET_EXTENT_V2, 1),
    shared(OST_ADMIN_ALERT, 1),
    shared(OST_MIVO_SET_EXTENT_V3, 1),
    mi_row(OST_OPEN_FILE, 1, MI_REC(mi_open_file_req), MI_REC(mi_open_file_rep)),
    mi_row(OST_CLOSE_FILE, 1, MI_REC(mi_close_file_req), MI_REC(mi_close_file_rep)),
    mi_row(OST_DM_PORT, 1, MI_REC(mi_dm_port_req), MI_REC(mi_dm_port_rep)),
    mi_row(OST_CHECK_SPACE, 1, MI_REC(mi_check_space_req), MI_REC(mi_check_space_rep)),
    mi_row(OST_UNUSED_58, 1, MI_REC(mi_unused58_req), MI_REC(ost_status_reply)),
    mi_row(OST_UNUSED_59, 1, MI_REC(mi_text_req), MI_REC(ost_status_reply)),
    mi_row(OST_UNUSED_60, 1, MI_REC(mi_text_req), MI_REC(ost_status_reply)),
    mi_row(OST_UNUSED_61, 1, MI_REC(mi_unused61_req), MI_REC(ost_status_reply)),
    mi_row(OST_UNUSED_62, 1, MI_REC(mi_unused62_req), MI_REC(mi_unused62_rep)),
    mi_row(OST_UNUSED_63, 1, MI_REC(mi_unused63_req), MI_REC(ost_status_reply)),
    mi_row(OST_UNUSED_64, 1, MI_REC(mi_text_req), MI_REC(mi_unused64_rep)),
    mi_row(OST_UNUSED_65, 1, MI_REC(mi_unused65_req), MI_REC(ost_status_reply)),
    mi_row(OST_UNUSED_66, 1, MI_REC(mi_unused66_req), MI_REC(mi_unused66_rep)),
    mi_row(OST_UNUSED_67, 1, MI_REC(mi_unused67_req), MI_REC(ost_status_reply)),
    mi_row(OST_UNUSED_68, 1, MI_REC(mi_unused68_req), MI_REC(ost_status_reply)),
    mi_row(OST_UNUSED_69, 1, MI_REC(mi_unused69_req), MI_REC(mi_open_file_rep)),
    mi_row(OST_UNUSED_70, 1, MI_REC(mi_unused70_req), MI_REC(ost_status_reply)),
    mi_row(OST_UNUSED_71, 1, MI_REC(mi_text_req), MI_REC(mi_unused71_rep)),
    mi_row(OST_UNUSED_72, 1, MI_REC(mi_text_req), MI_REC(mi_unused72_rep)),
    mi_row(OST_USER_AGENT, 1, MI_REC(mi_user_agent_req), nullptr, 0),
    mi_row(OST_INTERFACES, 0, nullptr, 0, MI_REC(mi_interfaces_rep)),
    mi_row(OST_IDENTITY, 0, nullptr, 0, MI_REC(mi_identity_rep)),
};

// Linear search in table order, so if an id were listed twice the earlier row would win. The
// returned pointer refers to the static table and must not be freed.
const OstMsgHandler* miFindHandler(uint32_t msg) {
  for (const OstMsgHandler& r : miMsgHandlerTable) {
    if (r.msg == msg) return &r;
  }
  return nullptr;
}

// The caller's reply record is zeroed only after a successful exchange; every earlier return
// leaves it as it was. A caller that runs miFreeReply on every path must therefore pass in a
// record that is already zeroed.
int miSendRequest(ost_mi_client_t* client, uint32_t msg, void* request, void* reply) {
  static const char kFn[] = "miSendRequest";
  if (client == nullptr) return EINVAL;
  const OstMsgHandler* row = miFindHandler(msg);
  if (row == nullptr) return EBADMSG;
  // True when exactly one of the two is null. Sending OST_INTERFACES with a request record fails
  // here, as does sending OST_OPEN_FILE without one.
  if ((request != nullptr) != (row->request_xdr != nullptr)) {
    MI_LOG(PGN_LOG_ERROR, "%s: req_data doesn't match request handling for message %d\n", kFn,
           static_cast<int>(msg));
    return EINVAL;
  }
  if ((reply != nullptr) != (row->reply_xdr != nullptr)) {
    MI_LOG(PGN_LOG_ERROR, "%s: reply_data doesn't match reply handling for message %d\n", kFn,
           static_cast<int>(msg));
    return EINVAL;
  }

  mi_header h;
  // Fields not set below, the sequence and status among them, go out as zero.
  memset(&h, 0, sizeof(h));
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Whole seconds since the epoch; the microseconds are dropped.
  h.timestamp = static_cast<uint64_t>(tv.tv_sec);
  h.kind = OST_KIND_REQUEST;
  h.message = static_cast<ost_message>(msg);

  // The whole payload size is sent whatever the encoded length, so calloc makes the unused tail
  // zeros instead of old heap contents.
  char* req_buf = static_cast<char*>(calloc(1, OST_MI_PAYLOAD_SIZE));
  if (req_buf == nullptr) return ENOMEM;
  XDR xdrs;
  xdrmem_create(&xdrs, req_buf, OST_MI_PAYLOAD_SIZE, XDR_ENCODE);
  int result = 0;
  // Header and body share one stream, so the body starts right where the header ended. A record
  // too large for the payload makes a routine return FALSE and ends as ERANGE before anything is
  // sent.
  if (!xdr_mi_header(&xdrs, &h)) {
    MI_LOG(PGN_LOG_ERROR, "request xdr_mi_header failed\n");
    result = ERANGE;
  } else if (row->request_xdr != nullptr && !row->request_xdr(&xdrs, request)) {
    MI_LOG(PGN_LOG_ERROR, "xdr_request failed\n");
    result = ERANGE;
  }
  XDR_DESTROY(&xdrs);
  if (result != 0) {
    free(req_buf);
    return result;
  }

  char* rep_buf = nullptr;
  // Without a reply routine no buffer is allocated, and the exchange is told to expect 0 bytes.
  if (row->reply_xdr != nullptr) {
    rep_buf = static_cast<char*>(calloc(1, OST_MI_PAYLOAD_SIZE));
    if (rep_buf == nullptr) {
      free(req_buf);
      return ENOMEM;
    }
  }
  int rc = ost_mi_xdr_req(client, req_buf, OST_MI_PAYLOAD_SIZE, rep_buf,
                          rep_buf != nullptr ? OST_MI_PAYLOAD_SIZE : 0);
  // The request buffer is finished with on success and failure alike, so it is freed before the
  // result is examined.
  free(req_buf);
  // The transport's own code survives only in the log; callers see EIO for all of them.
  if (rc != 0) {
    MI_LOG(PGN_LOG_ERROR, "ost_mi_xdr_req() failed. Mapping error %d to EIO.\n", rc);
    free(rep_buf);
    return EIO;
  }
  if (rep_buf != nullptr) {
    // Decoding allocates every text and array afresh: a stale pointer in
    // the caller's record must never become a decoding target.
    memset(reply, 0, static_cast<size_t>(row->reply_size));
    xdrmem_create(&xdrs, rep_buf, OST_MI_PAYLOAD_SIZE, XDR_DECODE);
    mi_header rh;
    memset(&rh, 0, sizeof(rh));
    if (!xdr_mi_header(&xdrs, &rh)) {
      MI_LOG(PGN_LOG_ERROR, "reply xdr_mi_header failed\n");
      result = ERANGE;
    } else if (rh.kind != OST_KIND_REPLY || rh.message != msg) {
      // Kind and id are checked before the status, so that the status of an answer to some other
      // message is never reported as this one's.
      MI_LOG(PGN_LOG_ERROR, "bad reply received\n");
      result = EBADMSG;
    } else if (rh.status != 0) {
      // A header status means no body follows; the zero-filled buffer would
      // otherwise decode as a successful reply.
      MI_LOG(PGN_LOG_ERROR, "%s: reply for message %d carries status %d\n", kFn,
             static_cast<int>(msg), static_cast<int>(rh.status));
      result = EIO;
    } else if (!row->reply_xdr(&xdrs, reply)) {
      // Fields decoded before the failure may already own memory. The record was zeroed
      // beforehand, so the rest are null and miFreeReply can release the partial result.
      MI_LOG(PGN_LOG_ERROR, "xdr_reply failed\n");
      result = ERANGE;
    }
    XDR_DESTROY(&xdrs);
    free(rep_buf);
  }
  // Zero means that the exchange and the coding succeeded. A status field inside the reply body is
  // not looked at here, so the caller has to check it.
  return result;
}

void miFreeReply(uint32_t msg, void* reply) {
  const OstMsgHandler* row = miFindHandler(msg);
  // Unknown ids, messages without a reply body and null records are ignored, which lets cleanup
  // code call this unconditionally.
  if (row == nullptr || row->reply_xdr == nullptr || reply == nullptr) return;
  ost_xdr_free(row->reply_xdr, reply);
}

// Each attempt has its own try block, so an exception from the resolver leads on to the system
// name and a second one to the empty string. Only exceptions derived from std::exception are
// absorbed.
std::string pgn_local_host_name() {
  try {
    auto addr = std::make_shared<pgn::net::net_addr_t>(0, AI_CANONNAME, AF_UNSPEC, 0, 0);
    return pgn::net::host_service_name(addr);
  } catch (const std::exception& e) {
    MI_LOG(PGN_LOG_WARNING, "Unable to resolve the local host name: %s\n", e.what());
  }
  try {
    return pgn::net::system_hostname();
  } catch (const std::exception& e) {
    MI_LOG(PGN_LOG_WARNING, "Unable to read the local host name: %s\n", e.what());
  }
  return std::string();
}
