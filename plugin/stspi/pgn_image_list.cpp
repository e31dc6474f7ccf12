// Image lists, image properties (by handle and by name) and the Backup
// Exec date fix-up that every by-name image operation applies.
#include <stdlib.h>
#include <string.h>

#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_log.h"
#include "plugin/messages/ost_defcopy.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_helpers.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_workers.h"

namespace {

// The end of a list is no error: nothing is logged for a status.
bool QuietStatus(void*, const char*, pgn_error_t, uint32_t, const pgn_reply_words&) { return true; }

// Status logger for the lookup by name. A missing image is an expected answer there, since
// pgn_create_image asks for that very reason on older servers, so it is a warning and not an
// error.
bool ByNameStatusLine(void* log_handle, const char*, pgn_error_t code, uint32_t,
                      const pgn_reply_words&) {
  if (code == PGN_ENOENT || code == PGN_EFNOTFOUND) {
    PGN_LOG(PGN_LOG_WARNING, log_handle, "stspi_get_image_properties on a non-existent image\n");
  } else {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Received error(%d) from server\n", code);
  }
  return true;
}

// The wording for calls whose status failures get the standard error line. Calls that expect
// certain failures build their own set with another logger.
constexpr pgn_reply_words kWords = {" Send Failed:", "", "", nullptr, pgn_error_status_line};

}  // namespace

// Fills *local with a copy of *def and, for a base name starting with "BEOST" and an empty date,
// sets the date to ten zeros. The caller's definition stays untouched. Applying it twice is
// harmless: pgn_create_image passes its corrected copy to pgn_get_image_prop_byname, where the
// date is no longer empty.
void BackupExecImageDateFixup(void* log_handle, sts_image_def_v9_t* local,
                              const sts_image_def_v9_t* def) {
  memcpy(local, def, sizeof(*local));
  if (strncmp(local->img_basename, "BEOST", 5) == 0 && local->img_date[0] == '\0') {
    pgn_strlcpy(local->img_date, "0000000000", sizeof(local->img_date));
    PGN_LOG(PGN_LOG_WARNING, log_handle, "%s: BackupExec: img_date field is empty\n",
            "BackupExecImageDateFixup");
  }
}

// Opens a list on the appliance and returns a plugin object that ties the server's list handle to
// its session. *list is null on each failure after the entry check. On success the caller owns the
// object until pgn_close_image_list succeeds.
int pgn_open_image_list(const stsp_lsu_t* lsu, sts_uint32_t type, stsp_image_list** list) {
  static const char kFn[] = "pgn_open_image_list";
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, sh=%p", lsu->sl_lsu_name,
                static_cast<void*>(sh)) != 0) {
    return PGN_EINIT;
  }
  *list = nullptr;
  auto exit = [&](int rc, stsp_image_list* l, uint64_t server_list) {
    PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
            "EXIT %s: (%s:%d) server image_list_handle=%llx, plugin image_list_handle=%p\n", kFn,
            getStsErrStr(rc), rc, static_cast<unsigned long long>(server_list),
            static_cast<void*>(l));
    return rc;
  };
  if (sh == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "LSU object contains invalid server name\n");
    return exit(PGN_EINVAL, nullptr, 0);
  }
  // The plugin object is allocated before the message goes out. If memory is short, no list has
  // been opened on the appliance that would then have to be closed.
  stsp_image_list* l = static_cast<stsp_image_list*>(calloc(1, sizeof(stsp_image_list)));
  if (l == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Memory Allocation Failure\n");
    return exit(PGN_EMALLOC, nullptr, 0);
  }
  char lsu_name[STS_MAX_LSUNAME];
  pgn_strlcpy(lsu_name, lsu->sl_lsu_name, sizeof(lsu_name));
  PGN_LOG(PGN_LOG_DEBUG, lh, "Send open_image_list_request with lsu_name=%s, type=%d\n", lsu_name,
          static_cast<int>(type));
  ost_open_image_list_req req = {lsu_name, static_cast<int32_t>(type)};
  const ost_value_reply* reply = nullptr;
  pgn_error_t rc = PGN_SH_CALL(sh, lh, OST_OPEN_IMAGE_LIST, &req, &reply, kWords);
  if (rc != 0) {
    free(l);
    return exit(rc, nullptr, 0);
  }
  l->sh = sh;
  // The reply is read only after rc was found to be 0; until then it may still be null.
  l->list_handle = reply->value;
  *list = l;
  // Balanced by the decrement in pgn_close_image_list, which happens only when the appliance
  // confirmed the close.
  inc_OSTHandleCount();
  return exit(0, l, l->list_handle);
}

// Closes the list on the appliance first and frees the plugin object only if that worked. After a
// failure the object and its count remain, so the caller still holds a valid list; after success
// the pointer must not be used again.
int pgn_close_image_list(stsp_image_list* list) {
  static const char kFn[] = "pgn_close_image_list";
  void* lh = pgn_image_list_log_handle(list);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "image_list_handle=%p, sh=%p", static_cast<void*>(list),
                static_cast<void*>(list->sh)) != 0) {
    return PGN_EINIT;
  }
  ost_image_list_handle_req req = {list->list_handle};
  const ost_status_reply* reply = nullptr;
  pgn_error_t rc = PGN_SH_CALL(list->sh, lh, OST_CLOSE_IMAGE_LIST, &req, &reply, kWords);
  if (rc == 0) {
    free(list);
    dec_OSTHandleCount();
  }
  // This line leaves out the list pointer and its fields, because the object may have been freed
  // just above.
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) \n", kFn, getStsErrStr(rc), rc);
  return rc;
}

// Fetches the next image definition of the list. The end of the list comes back as a nonzero
// status, which the caller must tell apart from real errors by its code. *def is written only on
// success.
int pgn_list_image(stsp_image_list* list, sts_image_def_v9_t* def) {
  static const char kFn[] = "pgn_list_image";
  void* lh = pgn_image_list_log_handle(list);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "image_list_handle=%p, sh=%p", static_cast<void*>(list),
                static_cast<void*>(list->sh)) != 0) {
    return PGN_EINIT;
  }
  ost_image_list_handle_req req = {list->list_handle};
  const ost_list_image_rep* reply = nullptr;
  pgn_error_t rc = PGN_SH_CALL(list->sh, lh, OST_LIST_IMAGE, &req, &reply,
                               (pgn_reply_words{" Send Failed:", "", "", nullptr, QuietStatus}));
  if (rc == 0) {
    // The reply is const, while ostCopyImageDef works in both directions and takes pointers it
    // could write through, so a local copy is passed.
    ost_image_def d = reply->def;
    ostCopyImageDef(def, &d, OST_COPY_TO_HOST);
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) \n", kFn, getStsErrStr(rc), rc);
  return rc;
}

int pgn_get_image_prop(pgn_image_t* ih, sts_image_info_v9_t* info) {
  static const char kFn[] = "pgn_get_image_prop";
  void* lh = pgn_image_log_handle(ih);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "imageHandle=%p, sh=%p", static_cast<void*>(ih),
                static_cast<void*>(ih->sh)) != 0) {
    return PGN_EINIT;
  }
  // Cleared before the call so that a failed request leaves zeros instead of stale fields; the
  // exit line reads imo_size on that path too.
  memset(info, 0, sizeof(*info));
  ost_image_id_req req = {ih->server_image_id};
  const ost_image_info_rep* reply = nullptr;
  pgn_error_t rc = PGN_SH_CALL(ih->sh, lh, OST_GET_IMAGE_PROP, &req, &reply, kWords);
  if (rc == 0) ostCopyImageInfo(info, &reply->info);
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) imageHandle=%p, sh=%p size=%llu\n", kFn, getStsErrStr(rc), rc,
          static_cast<void*>(ih), static_cast<void*>(ih->sh),
          static_cast<unsigned long long>(info->imo_size));
  return rc;
}

// Looks an image up by LSU, base name and date without opening it. The result also answers whether
// the image exists: pgn_create_image and pgn_open_image both use it as a probe and judge by the
// return code.
int pgn_get_image_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t* image_def,
                              sts_image_info_v9_t* info) {
  static const char kFn[] = "pgn_get_image_prop_byname";
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, sh=%p, basename=%s, date=%s", lsu->sl_lsu_name,
                static_cast<void*>(sh), image_def->img_basename, image_def->img_date) != 0) {
    return PGN_EINIT;
  }
  sts_image_def_v9_t def;
  BackupExecImageDateFixup(lh, &def, image_def);
  memset(info, 0, sizeof(*info));
  pgn_error_t rc = 0;
  ost_image_def mdef;
  memset(&mdef, 0, sizeof(mdef));
  if (ostAllocImageDef(&mdef) != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Memory allocation failure\n");
    rc = PGN_EMALLOC;
  } else {
    ostCopyImageDef(&def, &mdef, OST_COPY_TO_MSG);
    char lsu_name[STS_MAX_LSUNAME];
    pgn_strlcpy(lsu_name, lsu->sl_lsu_name, sizeof(lsu_name));
    // The request holds a copy of mdef that shares its allocated strings, so ostFreeImageDef may
    // run only after the call has returned.
    ost_image_byname_req req = {lsu_name, mdef};
    const ost_image_info_rep* reply = nullptr;
    rc = PGN_SH_CALL(sh, lh, OST_GET_IMAGE_PROP_BYNAME, &req, &reply,
                     (pgn_reply_words{" Send Failed:", "", "", nullptr, ByNameStatusLine}));
    if (rc == 0) ostCopyImageInfo(info, &reply->info);
    ostFreeImageDef(&mdef);
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s size=%llu\n", kFn, getStsErrStr(rc),
          rc, lsu->sl_lsu_name, static_cast<void*>(sh), def.img_basename, def.img_date,
          static_cast<unsigned long long>(info->imo_size));
  return rc;
}
