// Include in image (synthetic backups): ranges of earlier images become
// part of a new one without their bytes passing through the plug-in.
//
// Server-side include joins contiguous requests into one cached range per
// source/target pair, kept on the source image, and asks the appliance to
// include it (OST_INCLUDE_IN_IMAGE) once it reaches 1 GiB, when a request
// does not join, or when a write or close of either image needs the order
// settled. Block-store stitching hands the range to the bridge, which
// stores the source's BLOB tags into the target's BLOB at once.
#include <string.h>
#include <unistd.h>

#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_time.h"
#include "plugin/stspi/pgn_dm.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_workers.h"
#include "plugin/xcomm/dm_error.h"

namespace {

constexpr uint64_t kIncludeSendSize = 1ull << 30;
constexpr char kDmCopy[] = "dm_optimized_copy";

using ull = unsigned long long;

// Hook that SendInclude puts into its pgn_reply_words, to log the raw status from the server. The
// message name, the translated error and the words are not needed for that line.
bool IncludeStatusLine(void* log_handle, const char*, pgn_error_t, uint32_t status,
                       const pgn_reply_words&) {
  PGN_LOG(PGN_LOG_ERROR, log_handle, "Recieved error(%d) from server\n", static_cast<int>(status));
  return true;
}

// Closes an image's data-mover file for the appliance to change it; *closed
// says whether there was one to reopen afterwards.
pgn_error_t CloseDmFile(pgn_image_t* ih, void* lh, bool* closed) {
  *closed = false;
  // No open file counts as success, with *closed left false so that SendInclude does not open one
  // the image never had.
  if (ih->dm_file == nullptr) return 0;
  PGN_LOG(PGN_LOG_DEBUG, lh, "calling dm_close for image: %s\n", ih->image_name);
  const int err = pgn_dm()->close(ih->dm_file);
  ih->dm_file = nullptr;  // the client released it whatever the outcome
  if (err != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "dm_close(%s) returned error:%s\n", ih->image_name,
            dm_strerror(err));
    // A close error that dmErrToStsErr maps to 0 must still stop the include, so PGN_ESYS takes
    // its place.
    const pgn_error_t rc = dmErrToStsErr(err);
    return rc != 0 ? rc : PGN_ESYS;
  }
  *closed = true;
  return 0;
}

// The error is logged and also returned, so a failed reopen makes the whole include fail even
// though the appliance accepted it.
pgn_error_t ReopenDmFile(pgn_image_t* ih, void* lh) {
  PGN_LOG(PGN_LOG_DEBUG, lh, "reopening image: %s\n", ih->image_name);
  const pgn_error_t rc = ost_dm_reopen(ih->sh, ih);
  if (rc != 0)
    PGN_LOG(PGN_LOG_ERROR, lh, "ost_dm_reopen(%s) returned error:%d\n", ih->image_name, rc);
  return rc;
}

// One OST_INCLUDE_IN_IMAGE of `len` bytes of the source's cached range,
// with both images' data-mover files closed around it. Only files that
// were open are reopened: an image read per call, or one on the block
// store, has none (and its server handle may have no data-mover session).
pgn_error_t SendInclude(pgn_image_t* source, pgn_image_t* target, uint64_t len, void* lh) {
  static const char kFn[] = "opsynth_include_in_image_req_send";
  PGN_LOG(PGN_LOG_DEBUG, lh,
          "%s: sending include in image req to server: target_ih=%p, target_offset=%llu, target "
          "size=%llu, source_ih=%p, source_offset=%llu, source size=%llu len=%llu\n",
          kFn, static_cast<void*>(target), static_cast<ull>(source->include_target_offset),
          static_cast<ull>(target->image_size), static_cast<void*>(source),
          static_cast<ull>(source->include_source_offset), static_cast<ull>(source->image_size),
          static_cast<ull>(len));
  bool target_closed = false;
  bool source_closed = false;
  // Both files must be closed before the request goes out, and a close error skips the request.
  // Each flag is kept separately because one image may have a file and the other none.
  pgn_error_t rc = CloseDmFile(target, lh, &target_closed);
  if (rc == 0) rc = CloseDmFile(source, lh, &source_closed);
  if (rc == 0) {
    // Both offsets come from the source image, where the cached range lives; the target
    // contributes only its id. len may be less than the cached length when opsynth_flush keeps a
    // remainder.
    ost_include_in_image_req req = {source->server_image_id, source->include_source_offset,
                                    target->server_image_id, source->include_target_offset, len};
    const ost_value_reply* reply = nullptr;
    rc = PGN_SH_CALL(target->sh, lh, OST_INCLUDE_IN_IMAGE, &req, &reply,
                     (pgn_reply_words{" Send Failed:", "", "", nullptr, IncludeStatusLine}));
  }
  // The reopens run only while rc is still 0. Any error from here reaches opsynth_flush, which
  // marks both images as failed.
  if (rc == 0 && source_closed) rc = ReopenDmFile(source, lh);
  if (rc == 0 && target_closed) rc = ReopenDmFile(target, lh);
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) source_ih=%p, target_ih=%p, len=%lld\n", kFn, getStsErrStr(rc), rc,
          static_cast<void*>(source), static_cast<void*>(target), static_cast<long long>(len));
  return rc;
}

// Sends the cached range of the pair `ih` belongs to, completely.
pgn_error_t SettlePair(pgn_image_t* ih) {
  if (ih->include_partner == nullptr) return 0;
  // The type describes the partner, not ih. OPDUP_TGTIMG means the partner is the target, so ih is
  // the source and can be flushed directly. OPDUP_SRCIMG means the range is kept on the partner.
  // opsynth_flush must always be given the source, and a remainder of 0 also dissolves the pair.
  if (ih->include_partner_type == OPDUP_TGTIMG) return opsynth_flush(ih, 0);
  if (ih->include_partner_type == OPDUP_SRCIMG) return opsynth_flush(ih->include_partner, 0);
  return 0;
}

// Works in three steps: join the request to the cached range or clear the old range away, start a
// new pair if none is left, then send if the range is big enough or the caller asks for it. A
// request that is merely cached returns 0 without any message.
pgn_error_t ServerSideInclude(pgn_image_t* target, uint64_t target_offset, pgn_image_t* source,
                              uint64_t source_offset, uint64_t len, uint32_t flags, void* lh) {
  pgn_error_t rc = 0;
  if (target->transport == IMG_TRANSPORT_AVRIN && target->mivo_info != nullptr) {
    // The bridge finishes the BLOB only when one is open.
    rc = pgn_bridge()->finish_blob(target);
    if (rc != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "Failed to set the tag in the image %s\n", target->image_name);
      return rc;
    }
  }
  // Both images must point at each other in these same roles. The same two images with roles
  // swapped fail the type test and are settled below like strangers.
  if (source->include_partner == target && target->include_partner == source &&
      source->include_partner_type == OPDUP_TGTIMG) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "%s: case 2, updating cache\n", kDmCopy);
    const uint64_t so = source->include_source_offset;
    const uint64_t to = source->include_target_offset;
    const uint64_t n = source->include_length;
    // The request must continue the range on both sides. With 50 bytes cached from source 100 to
    // target 500, a request for source 150, target 550 and 25 bytes joins and gives length 75.
    // Source 150 with target 600 does not.
    if (so + n == source_offset && to + n == target_offset) {
      PGN_LOG(PGN_LOG_DEBUG, lh,
              "%s: adjucent (subsequent block) include in image request, caching request\n",
              kDmCopy);
      source->include_length = n + len;
    } else if (source_offset + len == so && target_offset + len == to) {
      PGN_LOG(PGN_LOG_DEBUG, lh,
              "%s: adjucent (previous block) include in image request, caching request\n", kDmCopy);
      // The request ends where the range begins, so the start moves back. With 50 bytes cached at
      // 100 and 500, a request of 20 bytes at 80 and 480 gives a range from 80 and 480 of length
      // 70.
      source->include_source_offset = source_offset;
      source->include_target_offset = target_offset;
      source->include_length = n + len;
    } else {
      PGN_LOG(PGN_LOG_DEBUG, lh,
              "%s: out of order include in image request, calling flush and starting over\n",
              kDmCopy);
      // Remainder 0 sends everything and clears the partner pointers, so the request at hand
      // starts a new pair further down.
      rc = opsynth_flush(source, 0);
      if (rc != 0) return rc;
    }
  } else {
    if (source->include_partner == nullptr && target->include_partner == nullptr) {
      PGN_LOG(PGN_LOG_DEBUG, lh, "%s: case 1, updating cache\n", kDmCopy);
    }
    // Either image may be paired with a third one, so both are settled. If they belonged to the
    // same pair, the first call clears both ends and the second finds nothing to do.
    rc = SettlePair(source);
    if (rc == 0) rc = SettlePair(target);
    if (rc != 0) return rc;
  }
  // True after a flush or settlement above, or for a source not yet paired; a joined request skips
  // this. Only the source gets offsets and length. The target gets a pointer back, through which
  // SettlePair can find the range.
  if (source->include_partner == nullptr) {
    source->include_partner = target;
    source->include_partner_type = OPDUP_TGTIMG;
    source->include_source_offset = source_offset;
    source->include_target_offset = target_offset;
    source->include_length = len;
    target->include_partner = source;
    target->include_partner_type = OPDUP_SRCIMG;
  }
  const uint64_t n = source->include_length;
  // Bit 0 of flags asks for the range to be sent at once and in full, whatever its length.
  const bool now = (flags & 0x1) != 0;
  if (n >= kIncludeSendSize || now) {
    // Without that bit only whole GiB go out and the rest stays cached. At 2.5 GiB the remainder
    // is 0.5 GiB and one request covers 2 GiB. At exactly 1 GiB the remainder is 0, so the pair is
    // dissolved as well.
    const uint64_t remainder = now ? 0 : n % kIncludeSendSize;
    PGN_LOG(PGN_LOG_DEBUG, lh,
            "flushing cached include in image request offset: %llu, length: %llu, remainder: "
            "%llu\n",
            static_cast<ull>(source->include_source_offset), static_cast<ull>(n),
            static_cast<ull>(remainder));
    rc = opsynth_flush(source, remainder);
  }
  return rc;
}

// Nothing is cached on this path. The order matters: I/O paths for both images, pending writes of
// the target, space on the LSU, and only then the stitch.
pgn_error_t Stitch(pgn_image_t* target, uint64_t target_offset, pgn_image_t* source,
                   uint64_t source_offset, uint64_t len, uint64_t* included, void* lh) {
  const pgn_bridge_t* b = pgn_bridge();
  pgn_error_t rc = 0;
  for (pgn_image_t* ih : {target, source}) {
    // An image that already has its mivo_info keeps it, so repeated includes do not set up the
    // path again.
    if (ih->mivo_info != nullptr) continue;
    rc = ost_init_mivo_iopath(ih);
    if (rc != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "ost_init_mivo_iopath failed for image %s.\n", ih->image_name);
      return rc;
    }
  }
  if (target->write_cache != nullptr) {
    // Writes still held in the cache have to reach the target before the included range is
    // stitched in behind them.
    rc = b->write_cache_flush(target->write_cache);
    if (rc != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "write_behind_cache_flush failed for image %s.\n",
              target->image_name);
      return rc;
    }
    PGN_LOG(PGN_LOG_TRACE, lh, "After flushing wbc: current_image_offset=%llu\n",
            static_cast<ull>(target_offset));
  }
  PGN_LOG(PGN_LOG_TRACE, lh, "lsu reserve space size is %llu\n", static_cast<ull>(len));
  rc = b->reserve_lsu(target, len, 1);
  if (rc == PGN_ENOSPC) {
    // When the full reservation does not fit, space already reserved is counted in. For a length
    // of 100 with 70 reserved, only 30 more is requested; with 120 reserved nothing is missing and
    // the include goes on. The test before the subtraction keeps the unsigned result from
    // wrapping.
    const uint64_t missing = len > target->reserved_bytes ? len - target->reserved_bytes : 0;
    rc = missing == 0 ? 0 : b->reserve_lsu(target, missing, 0);
  }
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Reserving space on target lsu failed for image %s.\n",
            target->image_name);
    return rc;
  }
  rc = b->include_in_image(source, source_offset, len, target, target_offset, included);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh,
            "MIVO stitch failed on this image set. Source: %s. Target: %s. Source offset %llu, "
            "Target offset %llu, length %llu\n",
            source->image_name, target->image_name, static_cast<ull>(source_offset),
            static_cast<ull>(target_offset), static_cast<ull>(len));
    // Set only when the stitch itself failed. A failed setup, cache flush or reservation above
    // returns without marking the images, so the caller may try again.
    source->include_failed = 1;
    target->include_failed = 1;
    return rc;
  }
  PGN_LOG(PGN_LOG_TRACE, lh,
          "MIVO stitching succeeded on this image set. Source: %s. Target: %s. Length %llu\n",
          source->image_name, target->image_name, static_cast<ull>(*included));
  return 0;
}

}  // namespace

// Sends the source's cached range except for its last `remainder` bytes. A remainder of 0 also
// ends the pairing; any other value keeps the pair, so the next request can join the rest.
pgn_error_t opsynth_flush(pgn_image_t* source, uint64_t remainder) {
  static const char kFn[] = "opsynth_flush";
  if (source == nullptr) return PGN_EINVAL;
  void* lh = pgn_image_log_handle(source);
  pgn_image_t* target = source->include_partner;
  const uint64_t n = source->include_length;
  // A range no longer than the remainder gives 0, and nothing is sent.
  const uint64_t len = n > remainder ? n - remainder : 0;
  PGN_LOG(PGN_LOG_DEBUG, lh, "%s: ih=%p, rem_length=%lld, flush_length=%lld\n", kFn,
          static_cast<void*>(source), static_cast<long long>(remainder),
          static_cast<long long>(len));
  pgn_error_t rc = 0;
  // Cached bytes without a partner have no target to go to, which is an error. An empty range
  // without a partner is fine.
  if (len != 0 && target == nullptr) {
    rc = PGN_EINVAL;
  } else if (len != 0) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "%s: calling opsynth_include_in_image_req_send, length=%llu\n", kFn,
            static_cast<ull>(len));
    rc = SendInclude(source, target, len, lh);
    if (rc == 0) {
      // The range shrinks from the front. After sending 2 GiB of 2.5, both offsets are 2 GiB
      // further on and 0.5 GiB is left, still aligned for the next joining request.
      source->include_source_offset += len;
      source->include_target_offset += len;
      source->include_length = n - len;
    } else {
      // Both images are marked because either may come back with another partner.
      // pgn_include_in_image refuses them from then on.
      source->include_failed = 1;
      target->include_failed = 1;
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Error (%d) flushing opsynth extents for source %s and target image set %s.\n", rc,
              source->image_name, target->image_name);
    }
  }
  // The pair is dissolved whether or not the send succeeded. The target's pointer is cleared only
  // if it leads back to this source, so a pairing it has with another image survives.
  if (remainder == 0) {
    if (target != nullptr && target->include_partner == source) target->include_partner = nullptr;
    source->include_partner = nullptr;
  }
  return rc;
}

int pgn_include_in_image(pgn_image_t* target, sts_uint64_t target_offset, pgn_image_t* source,
                         sts_uint64_t source_offset, sts_uint64_t len, sts_uint32_t flags,
                         sts_uint64_t* bytes_included) {
  static const char kFn[] = "pgn_include_in_image";
  // Taken first, so the time charged to the target also covers entry and checks.
  const double start = pgn_monotonic_seconds();
  void* lh = pgn_image_log_handle(target);
  if (bytes_included == nullptr || source == nullptr || target == nullptr) return PGN_EINVAL;
  *bytes_included = 0;
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn,
                "target_ih=%p, target_offset=%llu, source_ih=%p, source image size=%llu,"
                "source_offset=%llu, len=%llu",
                static_cast<void*>(target), static_cast<ull>(target_offset),
                static_cast<void*>(source), static_cast<ull>(source->image_size),
                static_cast<ull>(source_offset), static_cast<ull>(len)) != 0) {
    return PGN_EINIT;
  }
  // Every return after a successful entry goes through here, so the timers and the EXIT line
  // cannot be missed. Time is charged on failure too, but bytes_synthesized grows only on success.
  auto exit = [&](pgn_error_t rc) {
    const double elapsed = pgn_monotonic_seconds() - start;
    target->synth_plugin_time += elapsed;
    target->plugin_time += elapsed;
    if (rc == 0) target->bytes_synthesized += *bytes_included;
    PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
            "EXIT %s: (%s:%d) source_ih=%p, target_ih=%p, bytes_included=%llu\n", kFn,
            getStsErrStr(rc), rc, static_cast<void*>(source), static_cast<void*>(target),
            static_cast<ull>(*bytes_included));
    return rc;
  };
  // By subtraction: an end computed as offset + len wraps for large values.
  const uint64_t size = source->image_size;
  // An offset equal to the size is refused as well, even for a length of 0. This makes the
  // subtraction below at least 1.
  if (source_offset >= size) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Reading an offset beyond file size.\n");
    return exit(PGN_EINVAL);
  }
  // For a size of 1000 and an offset of 900, a length of 100 passes and 101 is refused.
  if (len > size - source_offset) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Range beyond file size.\n");
    return exit(PGN_EINVAL);
  }
  // The mark is permanent as far as this function goes: one failed include on either image ends
  // every later one, because the target would have a gap.
  if (source->include_failed == 1 || target->include_failed == 1) {
    PGN_LOG(PGN_LOG_ERROR, lh,
            "Previous flush of opsynth extents failed on this image set. Source: %s. Target: %s. "
            "Aborting ...\n",
            source->image_name, target->image_name);
    return exit(PGN_EABORT);
  }
  // Set before the alert below can be raised, since process_admin_alert reads this flag to add
  // OST_ALERT_INCLUDE.
  target->sh->flags |= SH_OPTSYNTH;
  const uint32_t f = target->img_flags;
  const bool accel = (f & OST_IMG_FLAG_ACCELERATOR) != 0;
  const bool hybrid_accel = (f & OST_IMG_FLAG_HYBRID_AND_ACCEL) != 0;
  if (target->transport == IMG_TRANSPORT_AVRIN && accel && !hybrid_accel) {
    process_admin_alert(0, target,
                        "Avrin not supported for 'Accelerator' and 'Synthetic backup' features.",
                        OST_ALERT_FAILURE);
    return exit(PGN_ENOTSUP);
  }
  // Counts runs of includes, not calls: while the flag stays set, five includes in a row add 1 to
  // SynthExtents.
  if ((target->local_flags & IMG_LOCAL_INCLUDE_MODE) == 0) {
    target->local_flags |= IMG_LOCAL_INCLUDE_MODE;
    target->SynthExtents++;
  }
  pgn_error_t rc = 0;
  // Hybrid acceleration is stitched on any transport, plain acceleration only on
  // IMG_TRANSPORT_MIVO_SERVER. Everything else is included on the server side, Avrin without
  // acceleration among it.
  if (hybrid_accel || (target->transport == IMG_TRANSPORT_MIVO_SERVER && accel)) {
    rc = Stitch(target, target_offset, source, source_offset, len, bytes_included, lh);
    if (rc != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh,
              "Optimized copy using MIVO transport failed on this image set. Source: %s. Target: "
              "%s. Source offset %llu, Target offset %llu, length %llu\n",
              source->image_name, target->image_name, static_cast<ull>(source_offset),
              static_cast<ull>(target_offset), static_cast<ull>(len));
    }
    return exit(rc);
  }
  rc = ServerSideInclude(target, target_offset, source, source_offset, len, flags, lh);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh,
            "Optimized copy using DM transport failed on this image set. Source: %s. Target: %s. "
            "Source offset %llu, Target offset %llu, length %llu\n",
            source->image_name, target->image_name, static_cast<ull>(source_offset),
            static_cast<ull>(target_offset), static_cast<ull>(len));
    return exit(rc);
  }
  *bytes_included = len;
  // The full length is reported although the range may only be cached so far. If its later flush
  // fails, the caller learns of it from that flush or from the PGN_EABORT of the next include.
  return exit(0);
}
