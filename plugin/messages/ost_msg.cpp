/*
 * Carries one OST request over the appliance connection and turns the answer into a record the
 * caller can read. ostSendRequest picks a row from the connection's table with ostFindHandler, and
 * that row supplies the routines that encode the request into a 4096-byte payload and decode the
 * reply. Decoded records sit in a per-thread list on the connection, where a thread's new reply
 * replaces its old one. The XDR stream, the request counter and the last reply header are shared
 * by the connection's threads, so the connection lock is held for the whole exchange. A client
 * must be set on the connection before the first send.
 */
#include "plugin/messages/ost_msg.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin/common/pgn_assert.h"
#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_error.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_msgname.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_rows.h"

// The all-zero last row is what stops ostFindHandler, which is given no length, so it must stay
// last. The scan returns the first row that fits, so of two rows for one message the earlier wins.
// A row added here needs OST_TABLE_ROWS raised with it, or the initialiser no longer fits the
// array.
OstMsgHandler ostdMsgHandlerTable[OST_TABLE_ROWS + 1] = {
    ost_rows::row(OST_NO_OP, 0),
    ost_rows::row(OST_OPEN_SERVER, 0),
    ost_rows::row(OST_CLOSE_SERVER, 1),
    ost_rows::row(OST_AUTHENTICATE_CLIENT, 1),
    ost_rows::row(OST_GET_SERVER_PROP, 1),
    ost_rows::row(OST_GET_SERVER_PROP_BYNAME, 0),
    ost_rows::row(OST_OPEN_LSU_LIST, 1),
    ost_rows::row(OST_CLOSE_LSU_LIST, 1),
    ost_rows::row(OST_LIST_LSU, 1),
    ost_rows::row(OST_GET_LSU_PROP_BYNAME, 1),
    ost_rows::row(OST_COPY_EXTENT, 1),
    ost_rows::row(OST_LABEL_LSU, 1),
    ost_rows::row(OST_CREATE_IMAGE, 1),
    ost_rows::row(OST_DELETE_IMAGE, 1),
    ost_rows::row(OST_OPEN_IMAGE, 1),
    ost_rows::row(OST_CLOSE_IMAGE, 1),
    ost_rows::row(OST_RESERVE_LSUSPACE, 1),
    ost_rows::row(OST_WRITE_IMAGE, 1),
    ost_rows::row(OST_GET_IMAGE_PROP, 1),
    ost_rows::row(OST_GET_IMAGE_PROP_BYNAME, 1),
    ost_rows::row(OST_OPEN_IMAGE_LIST, 1),
    ost_rows::row(OST_CLOSE_IMAGE_LIST, 1),
    ost_rows::row(OST_LIST_IMAGE, 1),
    ost_rows::row(OST_GET_VERSION, 1),
    ost_rows::row(OST_CREATE_IMAGE_V2, 1),
    ost_rows::row(OST_OPEN_IMAGE_V2, 1),
    ost_rows::row(OST_CONFIG_GET_AUTH_ATTR, 0),
    ost_rows::row(OST_MIVO_SET_EXTENT, 1),
    ost_rows::row(OST_MIVO_GET_EXTENT, 1),
    ost_rows::row(OST_MIVO_HOLD_TAG, 1),
    ost_rows::row(OST_MIVO_DROP_TAG, 1),
    ost_rows::row(OST_CREATE_IMAGE_V3, 1),
    ost_rows::row(OST_OPEN_IMAGE_V3, 1),
    ost_rows::row(OST_GET_SERVER_CONFIG, 1),
    ost_rows::row(OST_INCLUDE_IN_IMAGE, 1),
    ost_rows::row(OST_GET_STATUS_INFO, 1),
    ost_rows::row(OST_LSU_REPL_PROP_OPEN_V11, 1),
    ost_rows::row(OST_LSU_REPL_PROP_LIST_V11, 1),
    ost_rows::row(OST_LSU_REPL_PROP_CLOSE_V11, 1),
    ost_rows::row(OST_ASYNC_COPY_IMAGE_V11, 1),
    ost_rows::row(OST_ASYNC_CANCEL_V11, 1),
    ost_rows::row(OST_ASYNC_WAIT_V11, 1),
    ost_rows::row(OST_GET_LSU_PROP_BYNAME_V11, 1),
    ost_rows::row(OST_GET_EVENT, 1),
    ost_rows::row(OST_GET_EVENT_PAYLOAD, 1),
    ost_rows::row(OST_DELETE_EVENT, 1),
    ost_rows::row(OST_ADD_DETACHED_EVENT, 1),
    ost_rows::row(OST_ADD_DETACHED_EVENT_CONTD, 1),
    ost_rows::row(OST_LSU_AUTOREP_REGISTER, 1),
    ost_rows::row(OST_TRANSLATE_REP_IPADDR, 1),
    ost_rows::row(OST_MIVO_SET_EXTENT_V2, 1),
    ost_rows::row(OST_ADMIN_ALERT, 1),
    ost_rows::row(OST_MIVO_SET_EXTENT_V3, 1),
    ost_rows::row(OST_ASYNC_SET_IMAGE_WORM_PROP_BYNAME, 1),
    ost_rows::row(OST_GET_IMAGE_WORM_PROP_BYNAME, 1),
    ost_rows::row(OST_GET_IMAGE_WORM_PROP, 1),
    ost_rows::row(OST_GET_LSU_WORM_PROP_BYNAME, 1),
    ost_rows::row(OST_SET_IMAGE_WORM_PROP_BYNAME, 1),
    ost_rows::row(OST_SET_IMAGE_WORM_PROP, 1),
    OstMsgHandler{},
};

namespace {

// The position in the array is the result code: entry 1 is the text of OST_LIB_EINVAL, 22 that of
// OST_LIB_ESOFTWARE and 60 that of OST_LIB_EUNEXPECTED. Inserting or dropping an entry shifts the
// texts after it, so the repeated lines must stay.
const char* const kLibErrText[] = {
    "OK",
    "one or more invalid arguments",
    "memory allocation",
    "too many async reads/writes queued",
    "too much async read/write data queued",
    "object is busy, cannot be closed",
    "object already exists",
    "app version not <= master lib version",
    "plug-in version not <= master version",
    "object not claimed by a plug-in",
    "not initialized",
    "offset invalid for object or context",
    "call should be repeated",
    "no more entries",
    "operation aborted",
    "invalid save as attributes of image",
    "operation not supported",
    "system call failed",
    "file not found",
    "error occurred on network socket",
    "storage server connection limit exceeded",
    "network protocol error",
    "software error",
    "server is shut down",
    "interface to storage server invalid",
    "unauthorized client host",
    "invalid server name",
    "start file invalid syntax",
    "network Domain Name Service error",
    "authorization failure",
    "attempted to overlap creation of related images",
    "out of space",
    "call should be repeated with same stat block",
    nullptr,  // 33 has no text of its own
    "SnapVault is not turned on on NearStore",
    "Host is not in the SnapVault access list on NearStore",
    "save as specified does not match previous image in backup set",
    "access not allowed",
    "no such device",
    "illegal backup image state, incremental with out full",
    "storage server version doesn't support operation",
    "attempted open for write on a complete image",
    "incremental with out full",
    "no events available",
    "warning error for delete files not completing successfully",
    "plugin busy",
    "plugin error",
    "storage server/plugin version mismatch",
    "dlopen (unix) or LoadLibrary (Windows)",
    "dlsym (unix) or obtain the address of an exported function (Windows)",
    "Thread initialize conditional (unix) or CreateEvent (Windows)",
    "dlopen (unix) or LoadLibrary (Windows)",
    "dlsym (unix) or obtain the address of an exported function (Windows)",
    "Thread initialize conditional (unix) or CreateEvent (Windows)",
    "NetBackup database error",
    "NetBackup critical database error",
    "Invalid internet address",
    "connection no longer established.",
    "message not supported",
    "error in xdr encoding",
    "received unexpected reply",
};
constexpr int kLibErrCount = sizeof(kLibErrText) / sizeof(kLibErrText[0]);
// Codes 0 to 60 make 61 entries. This stops the build when an entry is lost or added, but cannot
// notice two that changed places.
static_assert(kLibErrCount == 61);

const char kUnknownLibErr[] = "Unknown OST error encountered";
const char kFn[] = "ostSendRequest";

// The error exits of ostSendRequest pass through here, so each leaves a log line with the code and
// its text. The code comes back unchanged, which lets a caller write `return fail(...)`.
ostLibError_t fail(ostLibError_t code) {
  PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: exit ret=%d:(%s)\n", kFn, code, getOstLibErrStr(code));
  return code;
}

// Releases a record decoded with `proc` and frees it.
void free_record(ost_xdrproc_t proc, void* record) {
  if (record == nullptr) return;
  // The freeing pass follows the record's own pointers to what the decode allocated, so it must
  // run before the record is freed. `proc` has to be the routine that filled the record; another
  // would read it under the wrong layout.
  ost_xdr_free(proc, record);
  free(record);
}

}  // namespace

// One thread's last reply on a connection.
struct ost_reply_slot {
  // The key of the list, compared with pthread_equal. A thread has at most one slot per
  // connection, because ostSendRequest releases the old one before it adds the next.
  pthread_t owner;
  ost_xdrproc_t routine;  // the routine that decoded it (its freeing pass)
  void* record;
  ost_reply_slot* next;
};

namespace {

// The routine that decoded the connection's last received message.
ost_xdrproc_t last_routine(const ost_connection_t* c) {
  if (c->reply_row == nullptr) return nullptr;
  // Makes the same choice as decode_body, so that a record is freed by the routine that built it.
  // The two must be changed together.
  return c->reply_header.kind == OST_KIND_REQUEST ? c->reply_row->request_xdr
                                                  : c->reply_row->reply_xdr;
}

void conn_lock(ost_connection_t* c) {
#if KORVANE_MT
  PGN_ASSERT(pthread_mutex_lock(&c->lock) == 0);
#else
  (void)c;
#endif
}

void conn_unlock(ost_connection_t* c) {
#if KORVANE_MT
  PGN_ASSERT(pthread_mutex_unlock(&c->lock) == 0);
#else
  (void)c;
#endif
}

// Holds the connection lock for a scope, so that the many early returns of ostSendRequest all
// unlock. It cannot be copied, since a second destructor would unlock again.
struct ConnGuard {
  ost_connection_t* c;
  explicit ConnGuard(ost_connection_t* conn) : c(conn) { conn_lock(c); }
  ~ConnGuard() { conn_unlock(c); }
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
};

// Releases the reply that `self` holds on the connection, if any. Lock held.
void release_reply_of(ost_connection_t* c, pthread_t self) {
  // `p` points at the link that leads to the slot, not at the slot, so unlinking the head and
  // unlinking a later slot are the same assignment.
  for (ost_reply_slot** p = &c->replies; *p != nullptr; p = &(*p)->next) {
    ost_reply_slot* s = *p;
    if (!pthread_equal(s->owner, self)) continue;
    // last_reply may by now name another thread's record, so it is cleared only when it names the
    // one about to be freed.
    if (c->last_reply == s->record) c->last_reply = nullptr;
    free_record(s->routine, s->record);
    *p = s->next;
    delete s;
    return;
  }
}

// Makes `record` the reply `self` holds. Lock held; false without memory.
bool keep_reply_of(ost_connection_t* c, pthread_t self, ost_xdrproc_t routine, void* record) {
  // When this fails, neither the list nor last_reply has changed and `record` still belongs to the
  // caller, which must free it.
  ost_reply_slot* s = new (std::nothrow) ost_reply_slot{self, routine, record, c->replies};
  if (s == nullptr) return false;
  c->replies = s;
  c->last_reply = record;
  return true;
}

// Decodes the received message's body into a new record per the row and
// the header's kind. True with *out set (NULL when the row's size is 0), or
// false on any failure (nothing left allocated).
bool decode_body(ost_connection_t* c, const OstMsgHandler* row, void** out) {
  *out = nullptr;
  ost_xdrproc_t proc;
  int32_t size;
  if (c->reply_header.kind != OST_KIND_REQUEST) {
    proc = row->reply_xdr;
    size = row->reply_size;
  } else {
    // A message that is itself a request is decoded only through an open
    // gate when its row is gated.
    if ((row->gated & 0xffffffffu) == 1 && c->gate_open == 0) return false;
    proc = row->request_xdr;
    size = row->request_size;
  }
  // A row without a reply size counts as decoded with no record, even if it has no routine, so
  // this test comes before the one for a missing routine.
  if (size == 0) return true;
  // A negative size would become a huge count in the cast to size_t below.
  if (proc == nullptr || size < 0) return false;
  void* record = calloc(1, static_cast<size_t>(size));
  if (record == nullptr) return false;
  if (!proc(&c->xdrs, record)) {
    // The record started zeroed, so pointers the decode never reached are still NULL and the
    // freeing pass skips them.
    free_record(proc, record);  // releases what the failed decode allocated
    return false;
  }
  *out = record;
  return true;
}

}  // namespace

// The table is kept by pointer, not copied, so it must outlive the connection. Zeroed memory gives
// the other starting values: no client, so sends return OST_LIB_EINVAL until one is set, and a
// counter at 0, so the first request is number 1.
ost_connection_t* ostAllocConnection(OstMsgHandler* table) {
  ost_connection_t* c = static_cast<ost_connection_t*>(calloc(1, sizeof(ost_connection_t)));
  if (c == nullptr) return nullptr;
  c->handlers = table;
  c->version = OST_VERSION_MIN;
#if KORVANE_MT
  compat_mutex_init(&c->lock);
#endif
  return c;
}

// Takes no lock, so no other thread may be using the connection. The client goes first, as its
// shutdown must not overlap a call. The loop then passes the owner of the head slot each time,
// which frees the replies of all threads, not just the caller's.
void ostFreeConnection(ost_connection_t* conn) {
  if (conn == nullptr) return;
  if (conn->client != nullptr) {
    ost_mi_shutdown(conn->client);
    conn->client = nullptr;
  }
  while (conn->replies != nullptr) release_reply_of(conn, conn->replies->owner);
#if KORVANE_MT
  PGN_ASSERT(pthread_mutex_destroy(&conn->lock) == 0);
#endif
  free(conn);
}

void ostSetConnectionLogHandle(ost_connection_t* conn, uint64_t handle) {
  conn->log_handle = handle;
}

uint64_t ostGetConnectionLogHandle(const ost_connection_t* conn) { return conn->log_handle; }

// The pointer ostSendRequest gave this thread is invalid afterwards; other threads' replies stay.
// The call waits while another thread's exchange holds the lock.
void ostFreeLastReply(ost_connection_t* conn) {
  if (conn == nullptr) return;
  ConnGuard g(conn);
  release_reply_of(conn, pthread_self());
}

const OstMsgHandler* ostFindHandler(const OstMsgHandler* table, uint32_t msg, uint16_t version) {
  if (table == nullptr) return nullptr;
  for (const OstMsgHandler* r = table; r->msg != 0; r++) {
    // With a min_version of 9, versions 9 to 12 match and 13 finds nothing, which ostSendRequest
    // reports as OST_LIB_ENOTSUPPORTED.
    if (r->msg == msg && r->min_version <= version && version <= OST_VERSION_MAX) {
      return r;
    }
  }
  return nullptr;
}

const char* getOstLibErrStr(ostLibError_t code) {
  int i = static_cast<int>(code);
  // Code 33 is within range but has a null entry, so it gets the unknown text just as -1 or 61
  // does. The result is never NULL and can go straight to a "%s".
  if (i < 0 || i >= kLibErrCount || kLibErrText[i] == nullptr) return kUnknownLibErr;
  return kLibErrText[i];
}

ostLibError_t ostSendRequest(void* connection, ost_message msg, ost_sts_error err, void* request,
                             void** reply) {
  PGN_LOG(PGN_LOG_TRACE, nullptr, "%s: starting message=%s(0x%x)\n", kFn,
          ostMessageName(static_cast<int>(msg)), static_cast<unsigned>(msg));
  ost_connection_t* c = static_cast<ost_connection_t*>(connection);
  if (c == nullptr) return fail(OST_LIB_EINVAL);
  // Locking reads the connection, so the NULL test has to come first.
  ConnGuard guard(c);
  if (c->client == nullptr) return fail(OST_LIB_EINVAL);
  if (err != 0) {
    PGN_LOG(PGN_LOG_WARNING, nullptr, "Ignoring err %d with ost message %d\n",
            static_cast<int>(err), static_cast<int>(msg));
  }
  const OstMsgHandler* row = ostFindHandler(c->handlers, msg, c->version);
  if (row == nullptr) return fail(OST_LIB_ENOTSUPPORTED);

  ost_header h;
  memset(&h, 0, sizeof(h));
  // Counted under the lock, so no two requests on a connection share a number. A request that
  // fails later, even in encoding, has still used its number up.
  h.sequence = ++c->request_seq;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  h.timestamp = static_cast<uint64_t>(tv.tv_sec);
  h.kind = OST_KIND_REQUEST;
  h.message = msg;
  h.status = err;
  PGN_LOG(PGN_LOG_DEBUG, nullptr, "mi_hdl=%p, sizeof_request=%d, sizeof_reply=%d\n",
          static_cast<void*>(c->client), row->request_size, row->reply_size);

  // Header and body share these 4096 bytes. The stream is bounded by that size, so a body too
  // large for what the header leaves fails to encode instead of running past the end. The zeroed
  // tail is sent too.
  char* req_buf = static_cast<char*>(calloc(1, OST_MI_PAYLOAD_SIZE));
  if (req_buf == nullptr) return fail(OST_LIB_EMALLOC);
  xdrmem_create(&c->xdrs, req_buf, OST_MI_PAYLOAD_SIZE, XDR_ENCODE);
  bool encoded = true;
  if (!xdr_ost_header(&c->xdrs, &h)) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "xdr_ost_header failed!\n");
    encoded = false;
  } else if (request != nullptr && row->request_xdr != nullptr &&
             !row->request_xdr(&c->xdrs, request)) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "xdr_request failed!\n");
    encoded = false;
  }
  XDR_DESTROY(&c->xdrs);
  if (!encoded) {
    free(req_buf);
    return fail(OST_LIB_EXDR);
  }

  char* rep_buf = nullptr;
  if (row->reply_size != 0) {
    rep_buf = static_cast<char*>(calloc(1, OST_MI_PAYLOAD_SIZE));
    if (rep_buf == nullptr) {
      free(req_buf);
      return fail(OST_LIB_EMALLOC);
    }
  }
  // A copy of extents may take as long as the time-out it carries itself;
  // every other request gets the client's bound.
  int timeout_ms = 0;
  if (msg == OST_COPY_EXTENT && request != nullptr) {
    uint64_t cx = static_cast<ost_copy_extent_req*>(request)->cx_timeout;
    // The carried time-out is scaled by 1000 and the usual bound added on top: 60 gives 60000 ms
    // plus OST_MI_REPLY_TIMEOUT_MS. A value of 2147484 gives over 2147484000, more than an int
    // holds, and is cut to INT32_MAX.
    uint64_t ms = cx * 1000 + OST_MI_REPLY_TIMEOUT_MS;
    timeout_ms = ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
  }
  int rc = ost_mi_xdr_req_within(c->client, req_buf, OST_MI_PAYLOAD_SIZE, rep_buf,
                                 rep_buf != nullptr ? OST_MI_PAYLOAD_SIZE : 0, timeout_ms);
  free(req_buf);
  // The thread's previous reply has not been touched yet, so it remains valid after a failed
  // exchange.
  if (rc < 0) {
    free(rep_buf);
    return fail(static_cast<ostLibError_t>(stsErrToOstLibErr(dmErrToStsErr(rc))));
  }
  if (rc > 0) {
    // Not a failure on this path; worth a line all the same, since the MI
    // path fails on it.
    PGN_LOG(PGN_LOG_WARNING, nullptr, "%s: reply to %s carries OST-MI status %d\n", kFn,
            ostMessageName(static_cast<int>(msg)), rc);
  }
  if (row->reply_xdr == nullptr) {
    free(rep_buf);
    PGN_LOG(PGN_LOG_TRACE, nullptr, "%s: exit OK\n", kFn);
    return OST_LIB_OK;
  }
  // A row with a reply routine and no reply size has no buffer either: the
  // reply is then a header alone, which the zeroed buffer cannot provide.
  if (rep_buf == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: Unable to decode reply for message 0%x\n", kFn,
            static_cast<unsigned>(msg));
    return fail(OST_LIB_EXDR);
  }

  void* record = nullptr;
  xdrmem_create(&c->xdrs, rep_buf, OST_MI_PAYLOAD_SIZE, XDR_DECODE);
  // The header is decoded aside: the previous reply must be freed with the
  // routine its own header selects.
  ost_header rh;
  memset(&rh, 0, sizeof(rh));
  bool decoded = xdr_ost_header(&c->xdrs, &rh) != 0;
  const pthread_t self = pthread_self();
  // Done whether or not the new header decoded, and before the new record is added, which keeps
  // the thread to one slot. From here on the pointer from its previous call is dead, even if this
  // call fails.
  release_reply_of(c, self);
  bool answers = decoded && rh.kind == OST_KIND_REPLY && rh.message == msg;
  if (decoded && answers) {
    // decode_body and last_routine read the kind from the connection, so the new header must be
    // stored before either runs.
    c->reply_header = rh;
    c->reply_row = ostFindHandler(c->handlers, rh.message, c->version);
    decoded = c->reply_row != nullptr;
    // A non-zero status skips the body and is not a failure: the call still returns OST_LIB_OK,
    // with *reply NULL and the status left in reply_header.
    if (decoded && rh.status == 0) decoded = decode_body(c, c->reply_row, &record);
  } else {
    // What comes back here always answers our request: a message that says
    // it is a request, or names another message, is never decoded, since
    // its record would not be the one the caller reads.
    if (decoded) c->reply_header = rh;
    c->reply_row = nullptr;
  }
  XDR_DESTROY(&c->xdrs);
  free(rep_buf);
  if (decoded && !answers && rh.kind == OST_KIND_REPLY) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: wrong reply code=0%x, expected=0%x\n", kFn,
            static_cast<unsigned>(rh.message), static_cast<unsigned>(msg));
    return fail(OST_LIB_EUNEXPECTED);
  }
  if (decoded && !answers) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: reply for message 0%x is of kind %d\n", kFn,
            static_cast<unsigned>(msg), static_cast<int>(rh.kind));
    return fail(OST_LIB_EXDR);
  }
  if (!decoded) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: Unable to decode reply for message 0%x\n", kFn,
            static_cast<unsigned>(msg));
    return fail(OST_LIB_EXDR);
  }
  if (reply != nullptr && record != nullptr) {
    // Without a slot nothing would ever free the record, so it is released here and the call fails
    // although the exchange itself succeeded.
    if (!keep_reply_of(c, self, last_routine(c), record)) {
      free_record(last_routine(c), record);
      return fail(OST_LIB_EMALLOC);
    }
    *reply = record;
  } else if (reply != nullptr) {
    *reply = nullptr;  // the header carried a status: no body
  } else {
    // The caller wants no reply, so the record is freed at once instead of being kept for the
    // thread. It may be NULL here, which free_record accepts.
    free_record(last_routine(c), record);
  }
  PGN_LOG(PGN_LOG_TRACE, nullptr, "%s: exit OK\n", kFn);
  return OST_LIB_OK;
}
