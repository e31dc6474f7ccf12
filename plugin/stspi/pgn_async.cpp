// Asynchronous operations: the image copy the appliance carries out on its
// own, and the cancel and the waits that end any asynchronous operation.
//
// The operation handle counts in its server handle's `refcnt` from its
// start until a cancel succeeds or a wait sees the operation end; both
// free it. A non-blocking wait that finds the operation running leaves it
// in place; a blocking one polls every five seconds on the sleep seam.
#include "plugin/stspi/pgn_async.h"

#include <stdlib.h>
#include <string.h>

#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_time.h"
#include "plugin/messages/ost_defcopy.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_workers.h"

namespace {

// Pause between two polls of a blocking wait, which may therefore notice the end of an operation
// about this much late.
constexpr double kWaitPollSeconds = 5;

// Lowers the server handle's count for an operation that has ended and
// frees its handle. 2060022 when the count would fall below zero (then
// left as it is).
pgn_error_t EndOperation(void* lh, stsp_opid* op) {
  // Taken out first, because the handle that holds the pointer is freed on the next line. The
  // handle is gone even when the count turns out wrong, so callers must not touch it after this
  // call, whatever it returns.
  server_handle_t* sh = op->sh;
  free(op);
  const int32_t refcnt = sh->refcnt.load();
  if (refcnt < 1) {
    PGN_LOG(PGN_LOG_ERROR, lh, "storage server handle (%p) refcnt=%d\n", static_cast<void*>(sh),
            refcnt);
    return PGN_EINTERNAL;
  }
  sh->refcnt--;
  return PGN_OK;
}

}  // namespace

stsp_opid* pgn_opid_alloc(server_handle_t* sh) {
  // Zeroed memory leaves the id an empty string until pgn_opid_started fills it in.
  stsp_opid* op = static_cast<stsp_opid*>(calloc(1, sizeof(stsp_opid)));
  if (op != nullptr) op->sh = sh;
  return op;
}

void pgn_opid_started(stsp_opid* op, const char* id) {
  pgn_strlcpy(op->opid, id == nullptr ? "" : id, sizeof(op->opid));
  // The count rises here and not at allocation, so a handle whose operation did not start can be
  // freed without lowering anything.
  op->sh->refcnt++;
}

// Asks the appliance to cancel the operation and, when it agrees, ends the handle through
// EndOperation. A failed handle check or call leaves the handle and its count as they were, so the
// host can try again or wait. After a successful cancel the host must drop its pointer.
int pgn_async_cancel_v11(void* log_handle, stsp_opid_t opid) {
  static const char kFn[] = "pgn_async_cancel_v11";
  pgn_error_t rc = 0;
  // The two cases enter separately because the fuller ENTER line reads the id and the server
  // handle out of opid.
  if (opid == nullptr) {
    if (PGN_ENTER(PGN_LOG_DEBUG, log_handle, kFn, "opid=%p", static_cast<void*>(opid)) != 0) {
      return PGN_EINIT;
    }
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Opid is Null\n");
    rc = PGN_EINVAL;
  } else {
    if (PGN_ENTER(PGN_LOG_DEBUG, log_handle, kFn, "opid=%p(%s), sh=%p", static_cast<void*>(opid),
                  opid->opid, static_cast<void*>(opid->sh)) != 0) {
      return PGN_EINIT;
    }
    rc = ostCheckServerHandle(log_handle, opid->sh);
    if (rc == 0) {
      PGN_LOG(PGN_LOG_DEBUG, log_handle, "Call async cancel for opid (%s)\n", opid->opid);
      // The request holds a pointer to the id, not its text, so this copy has to live until the
      // call returns.
      char id[sizeof(opid->opid)];
      pgn_strlcpy(id, opid->opid, sizeof(id));
      ost_async_cancel_req req = {id};
      const ost_status_reply* reply = nullptr;
      rc = PGN_SH_CALL(opid->sh, log_handle, OST_ASYNC_CANCEL_V11, &req, &reply,
                       (pgn_reply_words{" send failed:", "", "", nullptr, nullptr}));
      // On a failure the host still holds a valid id.
      if (rc == 0) rc = EndOperation(log_handle, opid);
    }
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), log_handle, "EXIT %s: (%s:%d) \n", kFn,
          getStsErrStr(rc), rc);
  return rc;
}

// Asks the appliance for the operation's state until it has ended, or once when blockflag is 0.
// The return value tells whether the wait itself worked; how the operation went is in
// ar_aio_error. An operation that failed thus gives 0 with its code in the result, and one still
// running gives 0 with PGN_EBUSY there. The handle is freed in the first case and stays valid in
// the second.
int pgn_async_wait_v11(void* log_handle, stsp_opid_t opid, sts_uint32_t blockflag,
                       sts_aio_result_t* result) {
  static const char kFn[] = "pgn_async_wait_v11";
  if (opid == nullptr) {
    if (PGN_ENTER(PGN_LOG_DEBUG, log_handle, kFn, "opid=%p, blockflag=%x", static_cast<void*>(opid),
                  blockflag) != 0) {
      return PGN_EINIT;
    }
  } else if (PGN_ENTER(PGN_LOG_DEBUG, log_handle, kFn, "opid=%p(%s), sh=%p, blockflag=%x",
                       static_cast<void*>(opid), opid->opid, static_cast<void*>(opid->sh),
                       blockflag) != 0) {
    return PGN_EINIT;
  }
  pgn_error_t rc = 0;
  // Set when the appliance reports an end, good or bad. It alone decides whether the handle is
  // freed, so a failed call or a busy answer keeps the operation alive for a later wait.
  bool finished = false;
  if (opid == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Opid is Null\n");
    rc = PGN_EINVAL;
  } else if (result == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "result pointer is Null\n");
    rc = PGN_EINVAL;
  } else {
    // Cleared before the handle check, so that the code after the loop can tell an operation's
    // error from none and no old value reaches the host.
    result->ar_bytes = 0;
    result->ar_aio_error = 0;
    rc = ostCheckServerHandle(log_handle, opid->sh);
  }
  while (rc == 0 && !finished) {
    PGN_LOG(PGN_LOG_DEBUG, log_handle, "Call async wait for opid (%s)\n", opid->opid);
    char id[sizeof(opid->opid)];
    pgn_strlcpy(id, opid->opid, sizeof(id));
    // The request is the same for both kinds of wait: blockflag is not sent, and blocking is done
    // by this loop.
    ost_async_wait_req req = {id, 0};
    const ost_async_wait_rep* reply = nullptr;
    rc = PGN_SH_CALL(opid->sh, log_handle, OST_ASYNC_WAIT_V11, &req, &reply,
                     (pgn_reply_words{" send failed:", "", "", nullptr, nullptr}));
    if (rc != 0) break;
    const uint32_t op_error = reply->aio.aio_error;
    // The first number is a constant 0, since a call with an error has already left the loop.
    PGN_LOG(PGN_LOG_DEBUG, log_handle,
            "reply error = %d aio_error = %d aio_bytes_transferred = %llu\n", 0,
            static_cast<int>(op_error),
            static_cast<unsigned long long>(reply->aio.aio_bytes_transferred));
    // Stored on each round, so the result shows the appliance's latest answer even when the wait
    // ends early.
    result->ar_bytes = reply->aio.aio_bytes_transferred;
    result->ar_aio_error = static_cast<sts_int32_t>(op_error);
    if (op_error == 0) {
      finished = true;
      break;
    }
    // The appliance's code is replaced by the host's. PGN_EBUSY means still running; any other
    // code means that the operation ended with that error, and rc stays 0.
    const pgn_error_t mapped = ostServerErrortoStsErr(op_error);
    result->ar_aio_error = mapped;
    if (mapped != PGN_EBUSY) {
      finished = true;
      break;
    }
    // Still running: a non-blocking wait hands the id back to the host.
    if (blockflag == 0) break;
    // There is no limit on the rounds: a blocking wait goes on until the operation ends or a call
    // fails.
    pgn_sleep(kWaitPollSeconds);
  }
  // Frees opid, which is why nothing below reads it, not even the EXIT line.
  if (finished) rc = EndOperation(log_handle, opid);
  // Hosts that look at the result alone also see a failure of the wait itself. An operation error
  // already stored there is kept.
  if (rc != 0 && result != nullptr && result->ar_aio_error == 0) result->ar_aio_error = rc;
  const pgn_error_t aio = result == nullptr ? 0 : result->ar_aio_error;
  // A busy answer to a non-blocking wait is not a failure: finished is false and rc is 0, so it is
  // logged at debug level although ar_aio_error is set.
  const bool failed = rc != 0 || (finished && aio != 0);
  PGN_LOG(failed ? PGN_LOG_ERROR : PGN_LOG_DEBUG, log_handle,
          "EXIT %s: (%s:%d) aio_error: (%s:%d)\n", kFn, getStsErrStr(rc), rc, getStsErrStr(aio),
          aio);
  return rc;
}

namespace {

void LogImage(void* lh, const char* which, const sts_image_def_v10_t* d) {
  PGN_LOG(PGN_LOG_INFO, lh, "%s = %s img_date = %s img_flags = 0x%x\n", which, d->img_basename,
          d->img_date, static_cast<unsigned>(d->img_flags));
}

// The request and what it points to, freed at scope end.
struct CopyRequest {
  // Takes `to` and `from` by value and the three texts by pointer. Its image definitions therefore
  // share what the originals had allocated, and only the originals are released, once each.
  ost_async_copy_image_req req;
  ost_image_def_ext to, from;
  // Set one by one, so that when one of the two allocations fails the destructor releases just the
  // other.
  bool to_made = false, from_made = false;
  char to_lsu[STS_MAX_LSUNAME] = "";
  char from_lsu[STS_MAX_LSUNAME] = "";
  char imageset[sizeof(sts_opname_t::op_name)] = "";
  CopyRequest() {
    memset(&req, 0, sizeof(req));
    memset(&to, 0, sizeof(to));
    memset(&from, 0, sizeof(from));
  }
  ~CopyRequest() {
    if (to_made) ostFreeImageDefExt(&to);
    if (from_made) ostFreeImageDefExt(&from);
  }
};

}  // namespace

// Starts a copy that the appliance carries out itself and gives the host a handle to wait on or
// cancel. The request goes to the source's server. from_lsu must not be null, since the server
// handle is read from it before any check; to_lsu and imageset may be null.
int pgn_async_copy_image_v11(const stsp_lsu_t* to_lsu, const sts_image_def_v10_t* to_image,
                             const stsp_lsu_t* from_lsu, const sts_image_def_v10_t* from_image,
                             stsp_opid_t* opid, const sts_opname_t* imageset,
                             sts_uint32_t eventflags) {
  static const char kFn[] = "pgn_async_copy_image_v11";
  server_handle_t* sh = from_lsu->sl_server_handle;
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "sh=%p", static_cast<void*>(sh)) != 0) return PGN_EINIT;
  if (to_lsu != nullptr) {
    PGN_LOG(PGN_LOG_INFO, lh, "to_lsu = %s sh = %p\n", to_lsu->sl_lsu_name,
            static_cast<void*>(to_lsu->sl_server_handle));
  } else {
    PGN_LOG(PGN_LOG_INFO, lh, "to_lsu is NULL\n");
  }
  if (to_image != nullptr) LogImage(lh, "to_image", to_image);
  PGN_LOG(PGN_LOG_INFO, lh, "from_lsu = %s sh = %p\n", from_lsu->sl_lsu_name,
          static_cast<void*>(sh));
  if (from_image != nullptr) LogImage(lh, "from_image", from_image);
  PGN_LOG(PGN_LOG_INFO, lh, "imgset = %s eventflags = 0x%x\n",
          imageset == nullptr ? "" : imageset->op_name, static_cast<unsigned>(eventflags));

  stsp_opid* op = nullptr;
  pgn_error_t rc = 0;
  if (opid == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Opid is Null\n");
    rc = PGN_EINVAL;
  } else {
    *opid = nullptr;
    if (from_image == nullptr || to_image == nullptr) {
      PGN_LOG(PGN_LOG_ERROR, lh, "From image def is Null\n");
      rc = PGN_EINVAL;
    } else {
      rc = ostCheckServerHandle(lh, sh);
    }
  }
  if (rc == 0) {
    // Allocated before the request is sent: if memory ran out after the appliance had started the
    // copy, its id would have nowhere to go and nobody could wait for it or cancel it.
    op = pgn_opid_alloc(sh);
    if (op == nullptr) {
      PGN_LOG(PGN_LOG_ERROR, lh, "Memory Allocation for Opid handle failed\n");
      rc = PGN_EMALLOC;
    }
  }
  // Declared outside the block below, so the buffers the request points to last until the function
  // returns, on every path.
  CopyRequest m;
  if (rc == 0) {
    m.to_made = ostAllocImageDefExt(&m.to) == 0;
    m.from_made = ostAllocImageDefExt(&m.from) == 0;
    if (!m.to_made || !m.from_made) {
      PGN_LOG(PGN_LOG_ERROR, lh, "Memory allocation failure\n");
      rc = PGN_EMALLOC;
    }
  }
  if (rc == 0) {
    // The conversion works on local copies, which keeps the host's const records out of its reach.
    sts_image_def_v10_t to_copy = *to_image;
    sts_image_def_v10_t from_copy = *from_image;
    ostCopyImageDefExt(&to_copy, &m.to, OST_COPY_TO_MSG);
    ostCopyImageDefExt(&from_copy, &m.from, OST_COPY_TO_MSG);
    if (to_lsu != nullptr) pgn_strlcpy(m.to_lsu, to_lsu->sl_lsu_name, sizeof(m.to_lsu));
    pgn_strlcpy(m.from_lsu, from_lsu->sl_lsu_name, sizeof(m.from_lsu));
    if (imageset != nullptr) pgn_strlcpy(m.imageset, imageset->op_name, sizeof(m.imageset));
    // The values follow the field order of the request. Without a target LSU the name is empty and
    // the second field is 1; with one it is 0.
    m.req = {m.to_lsu,   to_lsu == nullptr ? 1 : 0,       m.to, m.from_lsu, m.from,
             m.imageset, static_cast<int32_t>(eventflags)};
    const ost_opid_rep* reply = nullptr;
    rc = PGN_SH_CALL(
        sh, lh, OST_ASYNC_COPY_IMAGE_V11, &m.req, &reply,
        (pgn_reply_words{
            " Send Failed:", "", "", nullptr,
            [](void* l, const char*, pgn_error_t code, uint32_t, const pgn_reply_words&) {
              PGN_LOG(PGN_LOG_ERROR, l, "Received error(%d) from server\n", code);
              return true;
            }}));
    if (rc == 0) {
      // The reply is read after success only. The handle gets its id and is counted before the
      // host sees it, so a handle in the host's hands is a started one.
      pgn_opid_started(op, reply->opid);
      *opid = op;
    }
  }
  // On each failing path op is either null, which free ignores, or a handle that was not started
  // and so not counted; refcnt needs no change.
  if (rc != 0) free(op);
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) sh=%p opid=%p\n", kFn,
          getStsErrStr(rc), rc, static_cast<void*>(sh),
          static_cast<void*>(opid == nullptr ? nullptr : *opid));
  return rc;
}
