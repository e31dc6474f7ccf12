// Image close (everything the plug-in still holds reaches the appliance in
// order, then the appliance is told), image deletion, and the two messages
// that create and open also use to roll back.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_time.h"
#include "plugin/messages/ost_defcopy.h"
#include "plugin/stspi/pgn_dm.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_helpers.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_workers.h"
#include "plugin/xcomm/dm_error.h"

namespace {

// Wall-clock time, because ThroughputLines subtracts open_time from it; both must come from the
// same clock.
double RealtimeSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Only the log level and text depend on the code: deleting an image that is already gone is a
// WARNING, other failures are an ERROR.
bool DeleteStatusLine(void* log_handle, const char*, pgn_error_t code, uint32_t,
                      const pgn_reply_words&) {
  if (code == PGN_EFNOTFOUND || code == PGN_ENOENT) {
    PGN_LOG(PGN_LOG_WARNING, log_handle, "stspi_delete_image on a non-existent image\n");
  } else {
    PGN_LOG(PGN_LOG_ERROR, log_handle, "Received error(%d) from server\n", code);
  }
  return true;
}

// Step 3 of the close: the pending copy-extent range.
pgn_error_t CloseCopyRange(pgn_image_t* ih, void* lh) {
  // A missing partner does not mean there is nothing to report. When a source's close fails,
  // pgn_close_image marks its target IMG_COPY_FAILED after the target's link was cleared here, so
  // the target's own close arrives with no partner and must answer PGN_EABORT.
  pgn_image_t* p = ih->partner;
  if (p == nullptr) {
    if ((ih->copy_flags & IMG_COPY_FAILED) == 0) return 0;
    PGN_LOG(PGN_LOG_ERROR, lh,
            "opdup flags = 0x%x, previous flush of source failed, abort target\n", ih->copy_flags);
    return PGN_EABORT;
  }
  pgn_error_t rc = 0;
  if ((ih->copy_flags & IMG_COPY_FAILED) != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh,
            "opdup flags = 0x%x, previous flush of source failed, abort target\n", ih->copy_flags);
    rc = PGN_EABORT;
  } else {
    // partner_type is the partner's role, so OPDUP_TGTIMG makes `ih` the source; otherwise the
    // partner is. Remainder 0 sends the whole range and ends it.
    rc = pgn_flush_accumulated_source(ih->partner_type == OPDUP_TGTIMG ? ih : p, 0);
    if (rc != 0)
      PGN_LOG(PGN_LOG_ERROR, lh, "Failed to flush pending copy requests, error=%d\n", rc);
  }
  // Only the partner's side is unlinked, so it keeps no pointer to an image about to be freed.
  // ih->partner stays set because pgn_close_image still needs it to mark the target after a failed
  // close.
  p->partner = nullptr;
  p->partner_type = 0;
  return rc;
}

// Step 5: the block-store road's tail. The result is the write-cache flush's
// failure, else the disconnect's (which finishes the last BLOB).
pgn_error_t CloseMivo(pgn_image_t* ih, void* lh) {
  // The order matters: cached writes go out while the bridge is still connected, the caches are
  // destroyed before the state they work on, and finalize comes last. A failed step does not stop
  // the later ones, so the image's resources are released whatever the outcome.
  if ((ih->transport & IMG_TRANSPORT_MIVO_MASK) == 0 || ih->mivo_info == nullptr) return 0;
  const pgn_bridge_t* b = pgn_bridge();
  pgn_error_t flush_rc = 0;
  if (ih->write_cache != nullptr) {
    flush_rc = b->write_cache_flush(ih->write_cache);
    if (flush_rc != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "Write cache flush of %s failed: %d\n", ih->image_name, flush_rc);
    }
    b->write_cache_destroy(ih->write_cache);
    ih->write_cache = nullptr;
  }
  if (ih->read_cache != nullptr) {
    b->read_cache_destroy(ih->read_cache);
    ih->read_cache = nullptr;
  }
  pgn_error_t disc_rc = b->disconnect(ih);
  if (disc_rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "MIVO disconnect of %s failed: %d\n", ih->image_name, disc_rc);
  }
  PGN_LOG(PGN_LOG_INFO, lh, "Image Name: %s\n", ih->image_name);
  b->finalize(ih);
  ih->mivo_info = nullptr;
  // The flush failure wins because it came first; a disconnect that then succeeds must not hide
  // it.
  return flush_rc != 0 ? flush_rc : disc_rc;
}

// Logs one line for reads and one for writes, so an image with both gets two. Reading 10485760
// bytes in 4 seconds with 1 second in the plug-in gives 2560.0 KB/sec and 25.0%. An elapsed time
// of zero or less, as after the clock is set back, skips the divisions.
void ThroughputLines(const pgn_image_t* ih, void* lh, double close_start) {
  const double now = RealtimeSeconds();
  const double elapsed = now - ih->open_time;
  if (ih->bytes_read != 0) {
    const double rate = elapsed > 0 ? static_cast<double>(ih->bytes_read) / elapsed / 1024 : 0;
    const double pct = elapsed > 0 ? ih->read_plugin_time / elapsed * 100 : 100;
    PGN_LOG(PGN_LOG_INFO, lh, "Image Name: %s, KB read=%llu, KB/sec=%.1f plugin time=%.1f%%\n",
            ih->image_name, static_cast<unsigned long long>(ih->bytes_read / 1024), rate, pct);
  }
  if (ih->bytes_written == 0) return;
  // The close counts as write time, since it may flush data that earlier writes left in a cache.
  // It is measured on the monotonic clock, so close_start must come from pgn_monotonic_seconds.
  const double close_time = pgn_monotonic_seconds() - close_start;
  const double write_time = ih->write_plugin_time + close_time;
  if (ih->bytes_synthesized != 0) {
    // Synthesized bytes count as ingested though they were not written: 3145728 synthesized and
    // 1048576 written give 4096 KB ingested and an optimization of 75.0%.
    const uint64_t total = ih->bytes_synthesized + ih->bytes_written;
    const double rate = elapsed > 0 ? static_cast<double>(total / 1024) / elapsed : 0;
    const double pct = elapsed > 0 ? (ih->synth_plugin_time + write_time) / elapsed * 100 : 0;
    PGN_LOG(PGN_LOG_INFO, lh,
            "Image Name: %s, KB ingested=%llu, KB/sec=%.1f, plugin time=%.1f%%, KB "
            "synthesized=%llu, KB written=%llu, synth plugin time=%.1f, write Plugin time=%.1f, "
            "optimization %.1f%%\n",
            ih->image_name, static_cast<unsigned long long>(total / 1024), rate, pct,
            static_cast<unsigned long long>(ih->bytes_synthesized / 1024),
            static_cast<unsigned long long>(ih->bytes_written / 1024), ih->synth_plugin_time,
            write_time,
            static_cast<double>(ih->bytes_synthesized) / static_cast<double>(total) * 100);
  } else {
    const double rate = elapsed > 0 ? static_cast<double>(ih->bytes_written) / elapsed / 1024 : 0;
    const double pct = elapsed > 0 ? write_time / elapsed * 100 : 100;
    PGN_LOG(PGN_LOG_INFO, lh, "Image Name: %s, KB written=%llu, KB/sec=%.1f, plugin time=%.1f%%\n",
            ih->image_name, static_cast<unsigned long long>(ih->bytes_written / 1024), rate, pct);
  }
}

}  // namespace

pgn_error_t pgn_close_image_mi(server_handle_t* sh, uint64_t server_image_id, uint32_t flag) {
  void* lh = pgn_sh_log_handle(sh);
  ost_close_image_req req = {server_image_id, static_cast<int32_t>(flag)};
  void* raw = nullptr;
  const ostLibError_t sent = pgn_sh_send(sh, OST_CLOSE_IMAGE, &req, &raw);
  // The reply pointer is used only when the send succeeded, so a failed send and an empty reply
  // both end as PGN_ESOCKET.
  const ost_status_reply* reply =
      sent == OST_LIB_OK ? static_cast<const ost_status_reply*>(raw) : nullptr;
  if (reply == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Reply for OST_CLOSE_IMAGE is NULL\n");
    return PGN_ESOCKET;
  }
  if (reply->status != 0) {
    pgn_error_t rc = ostServerErrortoStsErr(static_cast<uint32_t>(reply->status));
    PGN_LOG(PGN_LOG_ERROR, lh, "Received error(%d) from server\n", rc);
    ostLogServerStatusInfo(sh, OST_CLOSE_IMAGE, 4);
    return rc;
  }
  return 0;
}

pgn_error_t pgn_delete_image_mi(server_handle_t* sh, const char* lsu,
                                const sts_image_def_v9_t* def) {
  void* lh = pgn_sh_log_handle(sh);
  ost_image_def mdef;
  memset(&mdef, 0, sizeof(mdef));
  if (ostAllocImageDef(&mdef) != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Memory allocation failure\n");
    return PGN_EMALLOC;
  }
  sts_image_def_v9_t local = *def;
  ostCopyImageDef(&local, &mdef, OST_COPY_TO_MSG);
  char lsu_name[STS_MAX_LSUNAME];
  snprintf(lsu_name, sizeof(lsu_name), "%s", lsu);
  ost_delete_image_req req = {lsu_name, mdef, 0};
  const ost_status_reply* reply = nullptr;
  pgn_error_t rc =
      PGN_SH_CALL(sh, lh, OST_DELETE_IMAGE, &req, &reply,
                  (pgn_reply_words{" Send Failed:", "", "", nullptr, DeleteStatusLine}));
  // `req` holds a struct copy of `mdef` that shares its allocated buffers, so they are freed once,
  // and only after the call has finished with them.
  ostFreeImageDef(&mdef);
  return rc;
}

// Once past the two early returns, the image is freed and its handle given up whatever the result,
// so the host must not close it again after an error. Failures are collected along the way instead
// of returning at once, because the later steps must still run.
int pgn_close_image(pgn_image_t* ih, sts_uint32_t completeFlag) {
  static const char kFn[] = "pgn_close_image";
  const double start = pgn_monotonic_seconds();
  void* lh = pgn_image_log_handle(ih);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "ih=%p, completeFlag=0x%x length=%llu",
                static_cast<void*>(ih), completeFlag,
                static_cast<unsigned long long>(ih->image_size)) != 0) {
    return PGN_EINIT;
  }
  server_handle_t* sh = ih->sh;
  if (sh == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "EXIT %s: (%s:%d) ih=%p\n", kFn, getStsErrStr(PGN_EINVAL),
            PGN_EINVAL, static_cast<void*>(ih));
    return PGN_EINVAL;
  }
  PGN_LOG(PGN_LOG_DEBUG, lh, "%s: %s\n", kFn, ih->image_name);
  const pgn_dm_t* dm = pgn_dm();
  // A read-ahead's thread reads the image, its bridge state and its
  // data-mover file: it ends (a window in progress waited for) before the
  // close changes any of them.
  if (ih->read_cache != nullptr) {
    pgn_bridge()->read_cache_destroy(ih->read_cache);
    ih->read_cache = nullptr;
  }

  int sync_err = 0;
  // Bit 0 is set in both writing modes, IMG_OPEN_CREATED (193) and IMG_OPEN_WRITE (1), and clear
  // in IMG_OPEN_READ (0), so images opened for reading skip the synchronize.
  if (ih->dm_file != nullptr && (ih->open_mode & 0x1) != 0) {
    sync_err = dm->synchronize(ih->dm_file);
    if (sync_err != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "dm_synchronize(%p) returned %s\n",
              static_cast<void*>(ih->dm_file), dm_strerror(sync_err));
      ih->dm_file = nullptr;  // the client released it
    }
  }
  pgn_error_t pair_rc = CloseCopyRange(ih, lh);
  // Runs even when the copy range failed, so the include pair is still unlinked; the copy failure
  // keeps precedence. The flush may close and reopen the data-mover file, so dm_file is closed
  // only after this and read afresh there.
  pgn_error_t include_rc = pgn_settle_include(ih, lh, kFn);
  if (pair_rc == 0) pair_rc = include_rc;
  const pgn_error_t mivo_rc = CloseMivo(ih, lh);
  int close_err = 0;
  if (ih->dm_file != nullptr) {
    close_err = dm->close(ih->dm_file);
    ih->dm_file = nullptr;
    if (close_err != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "dm_close(%s) returned %s\n", ih->image_name,
              dm_strerror(close_err));
    }
  }

  pgn_error_t rc = 0;
  pgn_error_t dm_rc = 0;
  if (sync_err != 0 || close_err != 0) {
    // Flag 0 leaves the image incomplete on the appliance. The answer is ignored because the
    // data-mover error is what the host gets.
    pgn_close_image_mi(sh, ih->server_image_id, 0);
    dm_rc = dmErrToStsErr(sync_err != 0 ? sync_err : close_err);
    // A data-mover error that maps to 0 would read as success, so it becomes PGN_ESYS.
    if (dm_rc == 0) dm_rc = PGN_ESYS;
  } else {
    uint32_t flag = completeFlag;
    if (mivo_rc != 0) {
      // The appliance keeps an image whose tail may be missing incomplete.
      flag = 0;
    } else {
      // One read of the atomic word, so both flag tests see the same value.
      const uint32_t shf = sh->flags;
      const int wait = pgn_config.legacy_backup_opt;
      // The wait applies only to a newly created image being completed, on a handle that has
      // created images but run no include, and not to names containing "_HDR_". It comes before
      // the close message and counts as close time in ThroughputLines.
      if (wait != 0 && completeFlag != 0 && ih->open_mode == IMG_OPEN_CREATED &&
          (shf & SH_DM_INGEST) != 0 && (shf & SH_OPTSYNTH) == 0 &&
          strstr(ih->image_name, "_HDR_") == nullptr) {
        pgn_sleep(static_cast<double>(wait));
      }
    }
    rc = pgn_close_image_mi(sh, ih->server_image_id, flag);
    ThroughputLines(ih, lh, start);
  }
  // Copied out because the partner is marked further down, after `ih` has been freed.
  pgn_image_t* partner = ih->partner;
  const uint32_t partner_type = ih->partner_type;
  // Keeps the partner from pointing at freed memory; the comparison leaves alone a partner that is
  // now paired with another image.
  if (ih->include_partner != nullptr && ih->include_partner->include_partner == ih) {
    ih->include_partner->include_partner = nullptr;
  }
  free(ih);
  dec_OSTHandleCount();

  // A data-mover failure first, then what failed before the appliance was
  // told, then the block store's failure to store the tail (a backup
  // missing its end must not read as success), then the appliance's answer.
  if (dm_rc != 0) {
    rc = dm_rc;
  } else if (pair_rc != 0) {
    rc = pair_rc;
  } else if (mivo_rc != 0) {
    rc = mivo_rc;
  }
  // Here `ih` was the source, so its target may lack data. The mark makes the target's own close
  // answer PGN_EABORT in CloseCopyRange.
  if (rc != 0 && partner != nullptr && partner_type == OPDUP_TGTIMG) {
    partner->copy_flags |= IMG_COPY_FAILED;
    PGN_LOG(PGN_LOG_WARNING, lh, "%s: marking %s for close failure\n", kFn, partner->image_name);
  }
  // The compare-and-swap loop never takes the count below 0, even with other threads closing
  // images of the same handle: 1 becomes 0, while a count already at 0 is left as it is and
  // PGN_EINTERNAL replaces the result. A failed exchange reloads `count`, so the test is repeated
  // on the fresh value.
  int32_t count = sh->refcnt.load();
  for (;;) {
    if (count < 1) {
      PGN_LOG(PGN_LOG_ERROR, lh, "storage server handle (%p) refcnt=%d\n", static_cast<void*>(sh),
              count);
      rc = PGN_EINTERNAL;
      break;
    }
    if (sh->refcnt.compare_exchange_weak(count, count - 1)) break;
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) ih=%p\n", kFn, getStsErrStr(rc),
          rc, static_cast<void*>(nullptr));
  return rc;
}

int pgn_delete_image(const stsp_lsu_t* lsu, const sts_image_def_v9_t* image_def, int) {
  static const char kFn[] = "pgn_delete_image";
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, sh=%p, basename=%s, date=%s", lsu->sl_lsu_name,
                static_cast<void*>(sh), image_def->img_basename, image_def->img_date) != 0) {
    return PGN_EINIT;
  }
  sts_image_def_v9_t def;
  // The fix-up goes into a local copy, which the lookup, the delete and the exit line all use; the
  // host's definition stays unchanged.
  BackupExecImageDateFixup(lh, &def, image_def);
  pgn_error_t rc = 0;
  // For servers below version 4 the image is looked up first, and either not-found code ends the
  // delete as PGN_ENOENT. Other lookup errors are dropped, so the delete is still sent and its own
  // answer decides.
  if (pgn_server_version(sh) < 4) {
    sts_image_info_v9_t info;
    rc = pgn_get_image_prop_byname(lsu, &def, &info);
    if (rc == PGN_ENOENT || rc == PGN_EFNOTFOUND) {
      PGN_LOG(PGN_LOG_WARNING, lh,
              "pgn_get_image_prop_byname() failed %d, failing pgn_delete_image() with STS_ENOENT\n",
              rc);
      rc = PGN_ENOENT;
    } else {
      rc = 0;
    }
  }
  if (rc == 0) rc = pgn_delete_image_mi(sh, lsu->sl_lsu_name, &def);
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s\n", kFn, getStsErrStr(rc), rc,
          lsu->sl_lsu_name, static_cast<void*>(sh), def.img_basename, def.img_date);
  return rc;
}
