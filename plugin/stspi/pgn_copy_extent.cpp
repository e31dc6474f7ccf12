// Optimised duplication: the host's copy extents between two images are
// joined into one pending range per image pair (kept on the source image)
// and sent to the appliance as OST_COPY_EXTENT, which moves the data itself.
// A range is sent when it reaches OPDUP_MBYTES, when the next range does not
// follow it, for a Backup Exec target at once, and at close.
#include <string.h>
#include <time.h>

#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_time.h"
#include "plugin/stspi/pgn_dm.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_helpers.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_workers.h"
#include "plugin/xcomm/dm_error.h"

namespace {

constexpr double kNoStreamRetrySeconds = 5;
constexpr uint32_t kMiStsEagain = MI_STS_BASE + (PGN_EAGAIN - 2060000);
constexpr uint32_t kMiStsEsys = MI_STS_BASE + (PGN_ESYS - 2060000);

unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

// OPDUP_MBYTES as a count of MiB: below 1 counts as 1, since a send needs a
// size and the remainder a modulus.
uint64_t OpdupMbytes() {
  return pgn_config.opdup_mbytes < 1 ? 1 : static_cast<uint64_t>(pgn_config.opdup_mbytes);
}

// In 64 bits: from 4096 MiB on the product no longer fits 32.
uint64_t OpdupThreshold() { return OpdupMbytes() << 20; }

// Gives back the reserved bytes the appliance did not copy, so that the
// target LSU's used-bytes figure drops back.
void Account(pgn_image_t* target, uint64_t not_copied) {
  ost_image_bytes_req req = {target->server_image_id, not_copied};
  pgn_write_image_mi(target->sh, &req);
}

// Closes an image's data-mover file before the appliance changes the image
// under it; 0 or the mapped data-mover code.
pgn_error_t CloseDmFile(pgn_image_t* ih, void* lh, bool by_pointer) {
  if (ih->dm_file == nullptr) return 0;
  dmc_file_t* f = ih->dm_file;
  const int err = pgn_dm()->close(f);
  ih->dm_file = nullptr;
  if (err == 0) return 0;
  if (by_pointer) {
    PGN_LOG(PGN_LOG_ERROR, lh, "dm_close(%p) returned error:%s\n", static_cast<void*>(f),
            dm_strerror(err));
  } else {
    PGN_LOG(PGN_LOG_ERROR, lh, "dm_close(%s) returned error:%s\n", ih->image_name,
            dm_strerror(err));
  }
  const pgn_error_t rc = dmErrToStsErr(err);
  return rc != 0 ? rc : PGN_ESYS;
}

// Sends [so, so + length) to `to` on the target and waits for a free
// replication stream while the appliance has none. Returns 0 once all of
// `length` was copied; otherwise the code, with the accounting sent.
pgn_error_t SendCopy(pgn_image_t* source, pgn_image_t* target, uint64_t so, uint64_t to,
                     uint64_t length, uint32_t first_flags, void* lh) {
  server_handle_t* tsh = target->sh;
  ost_copy_extent_req req;
  memset(&req, 0, sizeof(req));
  req.image_id = source->server_image_id;
  req.source_offset = so;
  req.length = length;
  req.target_server = tsh->server_name;
  req.target_replication_address = tsh->replication_address;
  req.target_lsu = target->lsu_name;
  req.target_file_name = target->image_name;
  req.target_offset = to;
  req.cx_flags = static_cast<int32_t>(first_flags);
  const uint32_t timeout = static_cast<uint32_t>(pgn_config.opdup_timeout);
  req.cx_timeout = timeout;

  const double start = pgn_monotonic_seconds();
  for (;;) {
    PGN_LOG(PGN_LOG_DEBUG, lh,
            "ost_flush: send OST_COPY_EXTENT with source offset=%lld, target offset=%lld, "
            "len=%lld\n",
            pgn_ll(so), pgn_ll(to), pgn_ll(length));
    void* raw = nullptr;
    const ostLibError_t sent = pgn_sh_send(source->sh, OST_COPY_EXTENT, &req, &raw);
    if (sent != OST_LIB_OK) {
      PGN_LOG(PGN_LOG_ERROR, lh, "Message(OST_COPY_EXTENT) Send Failed:%s\n",
              getOstLibErrStr(sent));
      Account(target, length);
      return ostLibErrToStsErr(static_cast<int>(sent));
    }
    const auto* reply = static_cast<const ost_value_reply*>(raw);
    if (reply == nullptr) {
      PGN_LOG(PGN_LOG_ERROR, lh, "Reply for OST_COPY_EXTENT is NULL\n");
      Account(target, length);
      return PGN_ESOCKET;
    }
    uint32_t status = static_cast<uint32_t>(reply->status);
    const uint64_t copied = reply->value;
    if (status == 0 && copied == length) return 0;
    if (status == 0) {
      // More than asked is no better than less: the appliance and the
      // plug-in no longer agree on what the target holds.
      PGN_LOG(PGN_LOG_ERROR, lh, "Copy partially successful.\n");
      ostLogServerStatusInfo(source->sh, OST_COPY_EXTENT, 4);
      Account(target, copied < length ? length - copied : 0);
      return PGN_EINTERNAL;
    }
    if (status == kMiStsEagain) {
      if (timeout != 0 && pgn_monotonic_seconds() - start >= static_cast<double>(timeout)) {
        PGN_LOG(PGN_LOG_ERROR, lh,
                "Time exceeded (%d seconds) while waiting for free replication stream\n",
                static_cast<int>(timeout));
        ostLogServerStatusInfo(source->sh, OST_COPY_EXTENT, 4);
        status = kMiStsEsys;
      } else {
        ostLogServerStatusInfo(source->sh, OST_COPY_EXTENT, 3);
        PGN_LOG(PGN_LOG_DEBUG, lh,
                "No replication streams available, waiting for %d seconds to retry\n",
                static_cast<int>(kNoStreamRetrySeconds));
        pgn_sleep(kNoStreamRetrySeconds);
        continue;
      }
    }
    const pgn_error_t code = ostServerErrortoStsErr(status);
    PGN_LOG(PGN_LOG_ERROR, lh, "Received error(%d) from server.\n", code);
    if (status != kMiStsEsys) ostLogServerStatusInfo(source->sh, OST_COPY_EXTENT, 4);
    Account(target, length);
    return code != 0 ? code : PGN_EINTERNAL;
  }
}

// Steps 3 to 10 of a send; the caller marks both images after a failure.
pgn_error_t FlushPair(pgn_image_t* source, pgn_image_t* target, uint64_t remainder, void* lh) {
  pgn_error_t rc = CloseDmFile(source, lh, false);
  if (rc != 0) return rc;
  uint32_t first = 0;
  if ((source->local_flags & IMG_LOCAL_COPY_SOURCE_SENT) == 0) {
    source->local_flags |= IMG_LOCAL_COPY_SOURCE_SENT;
    first |= OST_CX_FIRST_FROM_SOURCE;
  }
  if ((target->local_flags & IMG_LOCAL_COPY_TARGET_SENT) == 0) {
    target->local_flags |= IMG_LOCAL_COPY_TARGET_SENT;
    first |= OST_CX_FIRST_INTO_TARGET;
  }
  const bool be_target = (target->copy_flags & IMG_COPY_BE_FILE) != 0;
  if (be_target) {
    rc = CloseDmFile(target, lh, true);
    if (rc != 0) return rc;
  }

  const uint64_t length = source->copy_length - remainder;
  ost_image_bytes_req reserve = {target->server_image_id, length};
  const ost_status_reply* reply = nullptr;
  rc = PGN_SH_CALL(target->sh, lh, OST_RESERVE_LSUSPACE, &reserve, &reply,
                   (pgn_reply_words{" Send Failed:", "", "", nullptr, pgn_error_status_line}));
  if (rc == 0) {
    rc = SendCopy(source, target, source->copy_source_offset, source->copy_target_offset, length,
                  first, lh);
  }
  if (rc == 0) {
    if (remainder == 0) {
      source->copy_source_offset = 0;
      source->copy_target_offset = 0;
    } else {
      source->copy_source_offset += length;
      source->copy_target_offset += length;
    }
    source->copy_length = remainder;
  }
  if (be_target) {
    const pgn_error_t reopen = ost_dm_reopen(target->sh, target);
    if (rc == 0) rc = reopen;
  }
  return rc;
}

pgn_error_t CopyExit(void* lh, pgn_image_t* to, pgn_image_t* from, uint64_t len,
                     const sts_uint64_t* copied, pgn_error_t rc) {
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_TRACE), lh,
          "EXIT %s: (%s:%d) to_image=%p, from_image=%p, len=%lld, bytescopied=%lld\n",
          "pgn_copy_extent", getStsErrStr(rc), rc, static_cast<void*>(to), static_cast<void*>(from),
          pgn_ll(len), pgn_ll(*copied));
  return rc;
}

// Sends the source's range less `remainder`, logging why a failure fails
// the copy extent.
pgn_error_t Flush(pgn_image_t* source, uint64_t remainder, void* lh) {
  const pgn_error_t rc = pgn_flush_accumulated_source(source, remainder);
  if (rc != 0) PGN_LOG(PGN_LOG_ERROR, lh, "Failed to flush pending copy requests\n");
  return rc;
}

}  // namespace

pgn_error_t pgn_flush_accumulated_source(pgn_image_t* source, uint64_t remainder) {
  static const char kFn[] = "pgn_flush_accumulated_source";
  if (source == nullptr || source->partner == nullptr) return PGN_EINVAL;
  void* lh = pgn_image_log_handle(source);
  pgn_image_t* target = source->partner;
  if (target->partner != source) {
    PGN_LOG(PGN_LOG_ERROR, lh, "target ih 0x%p not partnered with source ih 0x%p\n",
            static_cast<void*>(target), static_cast<void*>(source));
    return PGN_EINTERNAL;
  }
  if (source->partner_type != OPDUP_TGTIMG) {
    PGN_LOG(PGN_LOG_ERROR, lh,
            "%s: wrong image partner_type %d, expected partner_type OPDUP_TGTIMG\n",
            source->image_name, static_cast<int>(source->partner_type));
    return PGN_EINTERNAL;
  }
  if (target->partner_type != OPDUP_SRCIMG) {
    PGN_LOG(PGN_LOG_ERROR, lh,
            "%s: wrong image partner_type %d, expected partner_type OPDUP_SRCIMG\n",
            target->image_name, static_cast<int>(target->partner_type));
    return PGN_EINTERNAL;
  }
  if (source->copy_length < remainder) {
    PGN_LOG(PGN_LOG_ERROR, lh,
            "%s: pending extent length %llu less than requested remainder %llu\n",
            target->image_name, ULL(source->copy_length), ULL(remainder));
    return PGN_EINTERNAL;
  }
  if (source->copy_length == 0) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "EXIT %s: (%s:%d) \n", kFn, getStsErrStr(0), 0);
    return 0;
  }
  const pgn_error_t rc = FlushPair(source, target, remainder, lh);
  if (rc != 0) {
    source->copy_flags |= IMG_COPY_FAILED;
    target->copy_flags |= IMG_COPY_FAILED;
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) \n", kFn, getStsErrStr(rc), rc);
  return rc;
}

int pgn_copy_extent(pgn_image_t* to, sts_uint64_t to_offset, pgn_image_t* from,
                    sts_uint64_t from_offset, sts_uint64_t len, sts_uint32_t flags,
                    sts_uint64_t* bytescopied) {
  static const char kFn[] = "pgn_copy_extent";
  void* lh = pgn_image_log_handle(to);
  if (PGN_ENTER(PGN_LOG_TRACE, lh, kFn,
                "to_image=%p, to_offset=%lld, from_image=%p, from_offset=%lld, len=%lld, "
                "flags=0x%x",
                static_cast<void*>(to), pgn_ll(to_offset), static_cast<void*>(from),
                pgn_ll(from_offset), pgn_ll(len), flags) != 0) {
    return PGN_EINIT;
  }
  *bytescopied = 0;

  // The appliance changes the target's image itself: what the block store
  // holds of it must be recorded first. Only an open BLOB is finished (the
  // bridge answers 0 for none), so a second copy or a write that ended on a
  // BLOB boundary does not finish a BLOB that is not there.
  if ((to->transport & IMG_TRANSPORT_MIVO_MASK) != 0 && to->mivo_info != nullptr) {
    const pgn_error_t rc = pgn_bridge()->finish_blob(to);
    if (rc != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "Failed to set the tag to the image header\n");
      return CopyExit(lh, to, from, len, bytescopied, rc);
    }
  }

  const uint64_t size = from->image_size;
  if (from_offset >= size) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Reading an offset beyond file size\n");
    return CopyExit(lh, to, from, len, bytescopied, PGN_EINVAL);
  }
  if ((flags & 0x2) != 0) len = size - from_offset;
  if ((flags & 0x1) != 0) return CopyExit(lh, to, from, len, bytescopied, PGN_ENOTSUP);
  // By subtraction: from_offset + len may wrap.
  if (len > size - from_offset) len = size - from_offset;

  if (from->partner != nullptr) {
    if (from->partner != to || to->partner != from || from->partner_type != OPDUP_TGTIMG ||
        to->partner_type != OPDUP_SRCIMG) {
      PGN_LOG(PGN_LOG_ERROR, lh, "unexpected image handle relationship\n");
      return CopyExit(lh, to, from, len, bytescopied, PGN_EINVAL);
    }
  } else {
    if (to->partner != nullptr) {
      PGN_LOG(PGN_LOG_ERROR, lh, "unexpected image handle relationship\n");
      return CopyExit(lh, to, from, len, bytescopied, PGN_EINVAL);
    }
    from->partner = to;
    from->partner_type = OPDUP_TGTIMG;
    to->partner = from;
    to->partner_type = OPDUP_SRCIMG;
    from->copy_source_offset = 0;
    from->copy_target_offset = 0;
    from->copy_length = 0;
  }

  // Joining. Every comparison subtracts, so that no sum can wrap.
  uint64_t& so = from->copy_source_offset;
  uint64_t& tgt = from->copy_target_offset;
  uint64_t& n = from->copy_length;
  pgn_error_t rc = 0;
  if (so == 0 && tgt == 0 && n == 0) {
    so = from_offset;
    tgt = to_offset;
    n = len;
  } else if (from_offset >= so && from_offset - so == n && to_offset >= tgt &&
             to_offset - tgt == n) {
    n += len;
  } else if (so >= from_offset && so - from_offset == len && tgt >= to_offset &&
             tgt - to_offset == len) {
    so = from_offset;
    tgt = to_offset;
    n += len;
  } else {
    rc = Flush(from, 0, lh);
    if (rc != 0) return CopyExit(lh, to, from, len, bytescopied, rc);
    so = from_offset;
    tgt = to_offset;
    n = len;
  }

  const uint64_t threshold = OpdupThreshold();
  if ((to->copy_flags & IMG_COPY_BE_FILE) != 0) {
    while (rc == 0 && n != 0) {
      const uint64_t piece = n < threshold ? n : threshold;
      PGN_LOG(PGN_LOG_INFO, lh,
              "Flushing accumulated copy extent request from offset: %llu, length: %llu\n", ULL(so),
              ULL(piece));
      rc = Flush(from, n - piece, lh);
    }
  } else if (n >= threshold) {
    PGN_LOG(PGN_LOG_INFO, lh,
            "Flushing accumulated copy extent request from offset: %llu, length: %llu\n", ULL(so),
            ULL(n));
    // The modulus is taken in MiB units of the setting, as the appliance's
    // send boundaries have always fallen; it stays below the threshold.
    const uint64_t remainder = ((so + n) % OpdupMbytes()) << 20;
    rc = Flush(from, remainder, lh);
  }
  if (rc != 0) return CopyExit(lh, to, from, len, bytescopied, rc);

  *bytescopied = len;
  to->bytes_written += len;
  if (pgn_progress_due(&to->last_progress_log)) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "%s: to_image=%p, from_image=%p, total bytes written=%lld\n", kFn,
            static_cast<void*>(to), static_cast<void*>(from), pgn_ll(to->bytes_written));
  }
  return CopyExit(lh, to, from, len, bytescopied, 0);
}
