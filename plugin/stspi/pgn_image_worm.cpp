// Image retention (WORM) properties, read and set by name or through an
// open image, the asynchronous set by name, and the administrator alert
// about one image's problem.
//
// The by-name operations send the definition mended by the Backup Exec
// date fix-up. Each reply is judged by ostCheckReply: a missing image is a
// WARNING, any other refusal an ERROR.
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"
#include "plugin/messages/ost_defcopy.h"
#include "plugin/messages/pgn_wire.h"
#include "plugin/stspi/pgn_async.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_workers.h"

namespace {

// The appliance's answer when it takes no alerts from this plug-in.
constexpr uint32_t kAdminAlertsDisabled = MI_STS_BASE + 61;

// Sends `msg` with `request` on `sh` and judges the reply as every WORM
// message is judged. *reply is the reply when the status was 0.
template <typename Reply>
pgn_error_t WormCall(server_handle_t* sh, void* lh, ost_message msg, const char* name,
                     void* request, const Reply** reply) {
  // raw is read only when the send returned OST_LIB_OK, so a failed send leaves *reply null for
  // the caller.
  void* raw = nullptr;
  const ostLibError_t sent = pgn_sh_send(sh, msg, request, &raw);
  *reply = sent == OST_LIB_OK ? static_cast<const Reply*>(raw) : nullptr;
  // The status is copied to a local because ostCheckReply takes its address. With no reply the 0
  // here is never passed on: the call below gets a null pointer instead, which keeps "no reply"
  // apart from "status 0". Callers dereference *reply as soon as the result is 0, so that result
  // must keep meaning that a reply exists.
  const uint32_t status = *reply == nullptr ? 0 : static_cast<uint32_t>((*reply)->status);
  return ostCheckReply(lh, name, sent, *reply == nullptr ? nullptr : &status);
}
// #msg turns the message constant into the text used in the log, so the constant itself has to be
// written at the call, not a variable holding it. Reply is deduced from the type of the pointer
// passed as `reply`, and that type must match the message, since WormCall casts the raw reply to
// it unchecked.
#define WORM_CALL(sh, lh, msg, request, reply) WormCall((sh), (lh), (msg), #msg, (request), (reply))

// The message-form definition and LSU name of a by-name operation, made
// from the host's definition after the date fix-up; freed at scope end.
struct ByName {
  // def holds the mended host definition and mdef the message form filled from it. mdef owns
  // memory once Make has succeeded, so the object has to stay in scope until the send has
  // returned. The operations below declare it at function level for that reason.
  sts_image_def_v9_t def;
  ost_image_def mdef;
  // Tells the destructor whether mdef was allocated. It stays false when Make was not called, as
  // after a refused server handle, or when the allocation failed.
  bool made = false;
  char lsu[STS_MAX_LSUNAME];

  // 0, or 2060002 with its line.
  pgn_error_t Make(void* lh, const stsp_lsu_t* l, const sts_image_def_v9_t* host_def) {
    // The fix-up comes first because the copy into mdef reads def, not host_def. The host's own
    // definition is const and stays as it was, which is why the log lines still show the name and
    // date the host passed.
    BackupExecImageDateFixup(lh, &def, host_def);
    memset(&mdef, 0, sizeof(mdef));
    pgn_strlcpy(lsu, l->sl_lsu_name, sizeof(lsu));
    // mdef is zeroed before this allocation, so no field holds stack garbage. A failure returns
    // with made still false, and ostFreeImageDef is then not called.
    if (ostAllocImageDef(&mdef) != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "Memory allocation failure\n");
      return PGN_EMALLOC;
    }
    // Set as soon as the allocation has succeeded and before the copy, so from here on every way
    // out of the caller frees mdef.
    made = true;
    ostCopyImageDef(&def, &mdef, OST_COPY_TO_MSG);
    return PGN_OK;
  }
  ~ByName() {
    if (made) ostFreeImageDef(&mdef);
  }
};

void* ImageLog(const pgn_image_t* ih) { return pgn_image_log_handle(ih); }

}  // namespace

// Asks the appliance to start the change and hands back an operation handle. *opid is cleared
// after entry and set only once the request was accepted and the handle filled in, so a later
// failure leaves the caller with null.
int pgn_async_set_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t* image_def,
                                         stsp_opid_t* opid, sts_uint64_t worm_flags,
                                         sts_uint64_t worm_interval, sts_uint64_t worm_word,
                                         sts_opname_t imageset) {
  static const char kFn[] = "pgn_async_set_image_worm_prop_byname";
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_sh_log_handle(sh);
  char set[sizeof(imageset.op_name)];
  // imageset arrives by value. This bounded local copy serves both the request and the log lines,
  // so neither depends on how the host ended the string.
  pgn_strlcpy(set, imageset.op_name, sizeof(set));
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, sh=%p, basename=%s, date=%s, imageset=%s",
                lsu->sl_lsu_name, static_cast<void*>(sh), image_def->img_basename,
                image_def->img_date, set) != 0) {
    return PGN_EINIT;
  }
  *opid = nullptr;
  ByName m;
  pgn_error_t rc = ostCheckServerHandle(lh, sh);
  if (rc == 0) rc = m.Make(lh, lsu, image_def);
  if (rc == 0) {
    // The request borrows m and set, which both outlive the send. The interval keeps its 64 bits
    // but becomes signed, and worm_word is narrowed to 32 bits: a value of 7 goes out as 7.
    ost_async_set_image_worm_prop_byname_req req = {m.lsu,
                                                    m.mdef,
                                                    set,
                                                    worm_flags,
                                                    static_cast<int64_t>(worm_interval),
                                                    static_cast<int32_t>(worm_word)};
    const ost_opid_rep* reply = nullptr;
    rc = WORM_CALL(sh, lh, OST_ASYNC_SET_IMAGE_WORM_PROP_BYNAME, &req, &reply);
    if (rc == 0) {
      // The handle is allocated only after the appliance has accepted the request, so a refused
      // one leaves no handle to release.
      stsp_opid* op = pgn_opid_alloc(sh);
      if (op == nullptr) {
        PGN_LOG(PGN_LOG_ERROR, lh, "Memory Allocation for Opid handle failed\n");
        rc = PGN_EMALLOC;
      } else {
        // The appliance's operation id is stored in the handle before the caller gets to see it.
        pgn_opid_started(op, reply->opid);
        *opid = op;
      }
    }
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, imageset=%s\n", kFn,
          getStsErrStr(rc), rc, lsu->sl_lsu_name, static_cast<void*>(sh), image_def->img_basename,
          image_def->img_date, set);
  return rc;
}

// Reads the retention properties of an image that need not be open. The steps run in a fixed
// order, each only while rc is 0: check the server handle, build the definition, send, copy the
// answer out.
int pgn_get_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t* image_def,
                                   sts_image_worm_prop_t* worm) {
  static const char kFn[] = "pgn_get_image_worm_prop_byname";
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, sh=%p, basename=%s, date=%s", lsu->sl_lsu_name,
                static_cast<void*>(sh), image_def->img_basename, image_def->img_date) != 0) {
    return PGN_EINIT;
  }
  ByName m;
  pgn_error_t rc = ostCheckServerHandle(lh, sh);
  if (rc == 0) rc = m.Make(lh, lsu, image_def);
  if (rc == 0) {
    ost_image_byname_req req = {m.lsu, m.mdef};
    const ost_image_worm_prop_rep* reply = nullptr;
    rc = WORM_CALL(sh, lh, OST_GET_IMAGE_WORM_PROP_BYNAME, &req, &reply);
    // The reply is touched only after WormCall returned 0, and worm is written nowhere else in
    // this function.
    if (rc == 0) ostCopyWormProp(worm, &reply->worm);
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, worm_flags=%lld, "
          "existence_interval=%lld, immutable_interval=%lld, indelible_end_interval=%lld\n",
          kFn, getStsErrStr(rc), rc, lsu->sl_lsu_name, static_cast<void*>(sh),
          image_def->img_basename, image_def->img_date, static_cast<long long>(worm->iw_worm_flags),
          static_cast<long long>(worm->iw_existence_interval),
          static_cast<long long>(worm->iw_immutable_interval),
          static_cast<long long>(worm->iw_indelible_end_interval));
  return rc;
}

// Same answer as the by-name form, but the open image's server_image_id identifies it, so there is
// no definition to build or free and no date fix-up.
int pgn_get_image_worm_prop(pgn_image_t* ih, sts_image_worm_prop_t* worm) {
  static const char kFn[] = "pgn_get_image_worm_prop";
  void* lh = ImageLog(ih);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "image_handle=%p, sh=%p", static_cast<void*>(ih),
                static_cast<void*>(ih->sh)) != 0) {
    return PGN_EINIT;
  }
  pgn_error_t rc = ostCheckServerHandle(lh, ih->sh);
  if (rc == 0) {
    ost_image_id_req req = {ih->server_image_id};
    const ost_image_worm_prop_rep* reply = nullptr;
    rc = WORM_CALL(ih->sh, lh, OST_GET_IMAGE_WORM_PROP, &req, &reply);
    if (rc == 0) ostCopyWormProp(worm, &reply->worm);
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) image_handle=%p, sh=%p, worm_flags=%lld, existence_interval=%lld, "
          "immutable_interval=%lld, indelible_end_interval=%lld\n",
          kFn, getStsErrStr(rc), rc, static_cast<void*>(ih), static_cast<void*>(ih->sh),
          static_cast<long long>(worm->iw_worm_flags),
          static_cast<long long>(worm->iw_existence_interval),
          static_cast<long long>(worm->iw_immutable_interval),
          static_cast<long long>(worm->iw_indelible_end_interval));
  return rc;
}

// Synchronous set by name: the result is the appliance's own verdict, with no operation handle to
// follow. It sends neither the image set name nor the extra word of the asynchronous form.
int pgn_set_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t* image_def,
                                   sts_uint64_t worm_flags, sts_uint64_t worm_interval) {
  static const char kFn[] = "pgn_set_image_worm_prop_byname";
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, sh=%p, basename=%s, date=%s", lsu->sl_lsu_name,
                static_cast<void*>(sh), image_def->img_basename, image_def->img_date) != 0) {
    return PGN_EINIT;
  }
  ByName m;
  pgn_error_t rc = ostCheckServerHandle(lh, sh);
  if (rc == 0) rc = m.Make(lh, lsu, image_def);
  if (rc == 0) {
    ost_set_image_worm_prop_byname_req req = {m.lsu, m.mdef, worm_flags,
                                              static_cast<int64_t>(worm_interval)};
    // The reply carries only a status, which WormCall has already judged, so the pointer is not
    // used afterwards.
    const ost_status_reply* reply = nullptr;
    rc = WORM_CALL(sh, lh, OST_SET_IMAGE_WORM_PROP_BYNAME, &req, &reply);
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s \n", kFn, getStsErrStr(rc), rc,
          lsu->sl_lsu_name, static_cast<void*>(sh), image_def->img_basename, image_def->img_date);
  return rc;
}

// Sets the properties through the open image's id. Flags and interval are sent as given, without a
// range check here, so a bad combination is for the appliance to refuse.
int pgn_set_image_worm_prop(pgn_image_t* ih, sts_uint64_t worm_flags, sts_uint64_t worm_interval) {
  static const char kFn[] = "pgn_set_image_worm_prop";
  void* lh = ImageLog(ih);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "image_handle=%p, sh=%p", static_cast<void*>(ih),
                static_cast<void*>(ih->sh)) != 0) {
    return PGN_EINIT;
  }
  pgn_error_t rc = ostCheckServerHandle(lh, ih->sh);
  if (rc == 0) {
    ost_set_image_worm_prop_req req = {ih->server_image_id, worm_flags,
                                       static_cast<int64_t>(worm_interval)};
    const ost_status_reply* reply = nullptr;
    rc = WORM_CALL(ih->sh, lh, OST_SET_IMAGE_WORM_PROP, &req, &reply);
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) image_handle=%p, sh=%p, \n", kFn,
          getStsErrStr(rc), rc, static_cast<void*>(ih), static_cast<void*>(ih->sh));
  return rc;
}

// Best effort: it returns nothing, and a failed send shows up only in the log. The caller's own
// result must not depend on it. The local line at the end is written whether or not the appliance
// was told.
void process_admin_alert(uint32_t seconds, pgn_image_t* ih, const char* text, int kind) {
  server_handle_t* sh = ih->sh;
  void* lh = ImageLog(ih);
  const char* shown = text == nullptr ? "" : text;
  // The appliance is told only while this image still has its alert flag and the server handle has
  // a connection. The null test on sh comes before its use on the next line.
  if ((ih->img_flags & OST_IMG_FLAG_ADMIN_ALERTS) != 0 && sh != nullptr &&
      sh->ssh_connection != nullptr) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[1024]);
    if (buffer == nullptr) {
      PGN_LOG(PGN_LOG_ERROR, lh, "malloc failed in %s\n", "process_admin_alert");
    } else {
      // The message carries at most 1023 characters of the text plus the terminator. The local log
      // line below uses the whole text.
      pgn_strlcpy(buffer.get(), shown, 1024);
      // Going through uint32_t stops a negative kind from filling the upper half: -1 would widen
      // to 0xFFFFFFFF, not to 64 set bits.
      uint64_t flags = static_cast<uint64_t>(static_cast<uint32_t>(kind));
      if ((sh->flags & SH_OPTSYNTH) != 0) flags |= OST_ALERT_INCLUDE;
      // Reaching the limit does not stop the alert, it only marks it. With a limit of 3 and a
      // count starting at 0, three counted slow alerts go out unmarked and the fourth carries
      // OST_ALERT_LIMIT.
      if (static_cast<int64_t>(sh->admin_alert_count.load()) >= pgn_config.admin_alert_limit) {
        flags |= OST_ALERT_LIMIT;
      }
      ost_admin_alert_req req = {ih->server_image_id, static_cast<uint64_t>(getpid()), seconds,
                                 buffer.get(), flags};
      void* raw = nullptr;
      const ostLibError_t sent = pgn_sh_send(sh, OST_ADMIN_ALERT, &req, &raw);
      const auto* reply = sent == OST_LIB_OK ? static_cast<const ost_status_reply*>(raw) : nullptr;
      if (sent != OST_LIB_OK) {
        PGN_LOG(PGN_LOG_ERROR, lh, "Message(OST_ADMIN_ALERT) send failed: %s\n",
                getOstLibErrStr(sent));
      } else if (reply == nullptr) {
        PGN_LOG(PGN_LOG_ERROR, lh, "reply to OST_ADMIN_ALERT is NULL\n");
      } else if (static_cast<uint32_t>(reply->status) == kAdminAlertsDisabled) {
        PGN_LOG(PGN_LOG_INFO, lh, "OST admin alerts for MIVO transport disabled on server\n");
        // Stops further sends for this image only, since the flag lives on the image. Other open
        // images find out with their own first alert.
        ih->img_flags &= ~OST_IMG_FLAG_ADMIN_ALERTS;
      } else if (kind == OST_ALERT_SLOW) {
        // Only slow alerts count towards the limit, and only when a reply came that was not the
        // "disabled" answer. Failure alerts leave the count alone.
        sh->admin_alert_count++;
      }
    }
  }
  // A kind other than these two writes no local line.
  if (kind == OST_ALERT_SLOW) {
    PGN_LOG(PGN_LOG_WARNING, lh, "%s is slow, took %u seconds\n", shown, seconds);
  } else if (kind == OST_ALERT_FAILURE) {
    PGN_LOG(PGN_LOG_ERROR, lh, "%s\n", shown);
  }
}
