// Image write and read on the three transports, the two cache callbacks
// that connect the caches to the block-store bridge, and the accounting
// message of a short block-store write.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_time.h"
#include "plugin/datamover/dm_file.h"
#include "plugin/stspi/pgn_dm.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_helpers.h"
#include "plugin/stspi/pgn_image.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_workers.h"
#include "plugin/xcomm/dm_error.h"
#include "plugin/xcomm/md5.h"

namespace {

// Pieces one data-mover call carries.
constexpr uint64_t kDmWritePiece = 64ull << 20;
// DmReadAll narrows each piece to int, so this limit has to stay within the range of int.
constexpr uint64_t kDmReadPiece = DM_READ_MAX;

// Logs the exit line that pgn_write_image shares among its returns and hands rc back, so a caller
// can end with one return statement. It reads *written, which must therefore be set before the
// first call; pgn_write_image zeroes it right after the entry check.
int WriteExit(void* lh, pgn_image_t* ih, const sts_uint64_t* written, int rc) {
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_TRACE), lh, "EXIT %s: (%s:%d) ih=%p, bytesWritten=%lld\n",
          "pgn_write_image", getStsErrStr(rc), rc, static_cast<void*>(ih), pgn_ll(*written));
  return rc;
}

// Stores the buffer through the data mover in pieces and sets *written to the bytes of the pieces
// that were fully stored. On a failure part of the way through, *written still tells how far the
// data got. The early returns above the loop leave it as the caller set it, which is 0 from
// pgn_write_image.
pgn_error_t DmWrite(pgn_image_t* ih, void* lh, const char* buf, uint64_t len, uint64_t offset,
                    sts_uint64_t* written) {
  // A failed health check stays with the image: while dm_error is set, a write on this path ends
  // here without reaching the data mover.
  if (ih->dm_error != 0) return dmErrToStsErr(static_cast<int>(ih->dm_error));
  const int64_t now = static_cast<int64_t>(pgn_monotonic_seconds());
  // The file is checked on the first write and then at most once per PGN_DM_CHECK_INTERVAL
  // seconds, so a stream of small writes does not pay for a check each time. Zero in last_dm_check
  // stands for "not checked yet".
  if (ih->last_dm_check == 0 || now - ih->last_dm_check >= PGN_DM_CHECK_INTERVAL) {
    int crc = pgn_dm()->check(ih->dm_file);
    // A clock that reads 0 is stored as 1, since 0 would look like "not checked yet" and cause
    // another check on the next write. The time is stored before the result is examined, so a
    // failed check counts as a check too.
    ih->last_dm_check = now == 0 ? 1 : now;
    if (crc != 0) {
      PGN_LOG(PGN_LOG_ERROR, lh, "dm_check(%p) returned %d\n", static_cast<void*>(ih->dm_file),
              crc);
      ih->dm_error = static_cast<uint32_t>(crc);
      pgn_error_t rc = dmErrToStsErr(crc);
      // A data-mover code without an STS equivalent maps to 0, which would read as success;
      // PGN_ESYS takes its place.
      return rc != 0 ? rc : PGN_ESYS;
    }
  }
  uint64_t done = 0;
  while (done < len) {
    // The piece limit of 67108864 bytes also makes the cast to int lossless. A write of 150 MiB
    // goes out as 64, 64 and 22 MiB; if the third piece fails, *written ends at 128 MiB.
    const int n = static_cast<int>(std::min(kDmWritePiece, len - done));
    const int last =
        pgn_dm()->write(ih->dm_file, buf + done, static_cast<int64_t>(offset + done), n);
    // The data mover returns the length or a code, never a short count: any
    // other positive number is a status, and counting it would report bytes
    // that were never stored.
    if (last != n) {
      // A negative result is a data-mover code and is translated. A count that is not negative but
      // differs from n has no code to translate, so it becomes PGN_ESYS.
      pgn_error_t rc = last < 0 ? dmErrToStsErr(last) : PGN_ESYS;
      PGN_LOG(PGN_LOG_ERROR, lh, "Write to image failed.  dm_error: %d, STS Error: %d\n", last, rc);
      *written = done;
      return rc;
    }
    done += static_cast<uint64_t>(last);
  }
  *written = done;
  return 0;
}

// Reserves space, counts the extent, then hands the data to the write cache or straight to the
// bridge. A return of 0 does not promise that all bytes were taken: a short bridge write also
// returns 0 when the accounting message succeeds, so callers compare *written with len.
pgn_error_t MivoWrite(pgn_image_t* ih, void* lh, const void* buf, uint64_t len, uint64_t offset,
                      sts_uint64_t* written) {
  const pgn_bridge_t* b = pgn_bridge();
  PGN_LOG(PGN_LOG_TRACE, lh, "lsu reserve space size is %llu\n",
          static_cast<unsigned long long>(len));
  pgn_error_t rc = b->reserve_lsu(ih, len, 1);
  if (rc == PGN_ENOSPC) {
    // When the whole length does not fit, only the part that the image's existing reservation does
    // not cover is requested. With len 100 and 60 bytes reserved, the second request is for 40.
    // With 100 or more already reserved, nothing is missing and the write goes ahead.
    const uint64_t missing = len > ih->reserved_bytes ? len - ih->reserved_bytes : 0;
    rc = missing == 0 ? 0 : b->reserve_lsu(ih, missing, 0);
  }
  if (rc != 0) return rc;
  // A write opens a new extent when it starts at offset 0 or is the first one after include mode
  // was set. Clearing the flag keeps the writes that follow from being counted again until it is
  // set anew. The count rises before the data is written, so a write that fails afterwards has
  // been counted as well.
  if ((ih->local_flags & IMG_LOCAL_INCLUDE_MODE) != 0 || offset == 0) {
    ih->DataExtents++;
    ih->local_flags &= ~IMG_LOCAL_INCLUDE_MODE;
  }
  uint64_t took = 0;
  if (ih->write_cache != nullptr) {
    rc = b->write_cache_write(ih->write_cache, buf, offset, len);
    // The cache returns a code but no count, so success stands for the full length. Shortfalls
    // further down show up in pgn_write_cache_flush_cb, not here.
    if (rc == 0) took = len;
  } else {
    rc = b->write(ih, buf, len, offset, &took);
  }
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Write to image failed. STS Error: %d\n", rc);
    return rc;
  }
  *written = took;
  if (took < len) {
    // The message carries the shortfall, not the bytes written: with len 1000 and 600 taken, the
    // appliance is told 400.
    ost_image_bytes_req req = {ih->server_image_id, len - took};
    // From here rc is the result of the accounting message, and it becomes the result of the whole
    // write.
    rc = pgn_write_image_mi(ih->sh, &req);
    PGN_LOG(PGN_LOG_ERROR, lh,
            "Write is only partially successful. Requested: %lld, actual written: %lld, return "
            "value: %d\n",
            pgn_ll(len), pgn_ll(took), rc);
  }
  return rc;
}

// Counterpart of WriteExit for reads. Both read entry points use it, so it takes the function
// name, and *read must hold a value before the call.
int ReadExit(const char* fn, void* lh, pgn_image_t* ih, const sts_uint64_t* read, int rc) {
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_TRACE), lh, "EXIT %s: (%s:%d) ih=%p, bytesRead=%lld\n", fn,
          getStsErrStr(rc), rc, static_cast<void*>(ih), pgn_ll(*read));
  return rc;
}

// Reads through the data mover in pieces it accepts; a short piece ends the
// read. Returns the bytes read or a negative code; *bad_digest is set when
// the data checks disagree.
int64_t DmReadAll(pgn_image_t* ih, void* lh, char* buf, uint64_t len, uint64_t offset,
                  bool* bad_digest) {
  // With checksums on, the data mover is asked for a digest of each piece and the digest is
  // recomputed over the bytes that arrived. With them off, a null digest pointer is passed and no
  // comparison takes place.
  const bool check = pgn_config.comp_data_checksums != 0;
  uint64_t done = 0;
  while (done < len) {
    const int n = static_cast<int>(std::min(kDmReadPiece, len - done));
    unsigned char got[MD5_DIGEST_SIZE] = {};
    const int r = pgn_dm()->read(ih->dm_file, buf + done, static_cast<int64_t>(offset + done), n,
                                 check ? got : nullptr);
    // An error in a later piece discards the count of the earlier ones: the caller gets the
    // negative code alone, although the front of buf may already be filled.
    if (r < 0) return r;
    // An empty piece has no bytes to check. It is shorter than n, so the loop ends below.
    if (check && r > 0) {
      unsigned char now[MD5_DIGEST_SIZE];
      md5_digest(reinterpret_cast<unsigned char*>(buf + done), static_cast<unsigned>(r), now);
      char exp_hex[MD5_HEX_SIZE], rec_hex[MD5_HEX_SIZE];
      md5_to_hex(got, exp_hex);
      md5_to_hex(now, rec_hex);
      PGN_LOG(PGN_LOG_DEBUG, lh, "data digest = %s\n", rec_hex);
      if (memcmp(got, now, MD5_DIGEST_SIZE) != 0) {
        PGN_LOG(PGN_LOG_ERROR, lh,
                "data digest did not match: image name = %s, offset = %lld, bytes read = %lld, "
                "length = %llu, exp_digest = %s, rec_digest = %s\n",
                ih->image_name, pgn_ll(offset + done), pgn_ll(static_cast<uint64_t>(r)),
                static_cast<unsigned long long>(n), exp_hex, rec_hex);
        *bad_digest = true;
        // The count stops before the piece that failed the check, so it covers verified bytes
        // only. The result is not negative, which is why callers have to look at *bad_digest as
        // well as at the sign.
        return static_cast<int64_t>(done);
      }
    }
    done += static_cast<uint64_t>(r);
    // A short piece is taken as the end of the file; asking again behind it would bring nothing.
    // Of 10 requested bytes where 6 remain, the loop returns 6.
    if (r < n) break;
  }
  return static_cast<int64_t>(done);
}

}  // namespace

// Tells the appliance about bytes that a write did not store, so that its space accounting can be
// corrected. Only the status of the reply matters; the data write is over by then, hence the extra
// log line about the used-bytes figure when the message fails.
pgn_error_t pgn_write_image_mi(server_handle_t* sh, ost_image_bytes_req* request) {
  void* lh = pgn_sh_log_handle(sh);
  const ost_status_reply* reply = nullptr;
  pgn_error_t rc =
      PGN_SH_CALL(sh, lh, OST_WRITE_IMAGE, request, &reply,
                  (pgn_reply_words{" Send Failed:", "", "", nullptr, pgn_error_status_line}));
  if (rc != 0) PGN_LOG(PGN_LOG_ERROR, lh, "LSU information might show incorrect used bytes\n");
  return rc;
}

// Called by the write cache with a run of buffered data. The context is the pgn_cache_context_t
// that CacheInit made for this cache, and its ih must stay valid as long as the cache can flush.
int pgn_write_cache_flush_cb(const void* buf, uint64_t offset, uint64_t len, void* context) {
  pgn_image_t* ih = static_cast<pgn_cache_context_t*>(context)->ih;
  const uint64_t blob = ih->sh->server_config;
  const char* p = static_cast<const char*>(buf);
  // No bridge call is given more than one BLOB's length, so each crosses at
  // most one BLOB boundary, which the bridge handles.
  uint64_t done = 0;
  while (done < len) {
    // With a BLOB size of 4 MiB, a run of 10 MiB goes out as 4, 4 and 2 MiB. A size of 0 sends the
    // run in one call, which also keeps the loop from stalling on pieces of length 0.
    const uint64_t n = blob == 0 ? len - done : std::min(blob, len - done);
    uint64_t wrote = 0;
    int rc = pgn_bridge()->write(ih, p + done, n, offset + done, &wrote);
    if (rc != 0) return rc;
    // The callback has no way to hand back a partial count, so a short bridge write must become an
    // error; otherwise the cache would take the run as stored.
    if (wrote != n) return PGN_EINTERNAL;
    done += n;
  }
  return 0;
}

// Fills one read-ahead window from the block store with a single bridge call. The bridge writes
// *bytes_read directly, and the count is logged only on success.
int pgn_read_ahead_fill_cb(void* buf, uint64_t offset, uint64_t len, void* context,
                           uint64_t* bytes_read) {
  pgn_image_t* ih = static_cast<pgn_cache_context_t*>(context)->ih;
  void* lh = pgn_image_log_handle(ih);
  int rc = pgn_bridge()->read(ih, nullptr, buf, len, offset, bytes_read);
  if (rc == 0) {
    PGN_LOG(PGN_LOG_TRACE, lh, "pgnmivo_read complete, offset=%llu, length=%llu, bytes_read=%llu\n",
            static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len),
            static_cast<unsigned long long>(*bytes_read));
  } else {
    PGN_LOG(PGN_LOG_ERROR, lh, "pgnmivo_read failed, offset=%llu, length=%llu, rc=%d\n",
            static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len), rc);
  }
  return rc;
}

// Fills a window for images on the data-mover transport. It shares DmReadAll with the uncached
// read in pgn_read_image_ex, so digest checks and piece sizes are the same on both routes.
int pgn_dm_read_ahead_fill_cb(void* buf, uint64_t offset, uint64_t len, void* context,
                              uint64_t* bytes_read) {
  pgn_image_t* ih = static_cast<pgn_cache_context_t*>(context)->ih;
  void* lh = pgn_image_log_handle(ih);
  bool bad_digest = false;
  const int64_t r = DmReadAll(ih, lh, static_cast<char*>(buf), len, offset, &bad_digest);
  if (r < 0) {
    const pgn_error_t rc = dmErrToStsErr(static_cast<int>(r));
    PGN_LOG(PGN_LOG_ERROR, lh, "read(offset=%lld, len=%lld) = %d, %s(%d)\n", pgn_ll(offset),
            pgn_ll(len), static_cast<int>(r), dm_strerror(static_cast<int>(r)), rc);
    return rc != 0 ? rc : PGN_ESYS;
  }
  // The verified front part of the window is given up too: *bytes_read stays unset, and the cache
  // sees an error instead of a window that merely looks short.
  if (bad_digest) return PGN_EINTERNAL;
  *bytes_read = static_cast<uint64_t>(r);
  return 0;
}

// Checks the handle, makes sure the block-store path exists, settles a pending include range and
// then picks the writer by transport. The order matters: the set-up can fail and must do so before
// any data moves.
int pgn_write_image(pgn_image_t* ih, sts_stat_t*, void* buf, sts_uint64_t len, sts_uint64_t offset,
                    sts_uint64_t* written) {
  static const char kFn[] = "pgn_write_image";
  const double start = pgn_monotonic_seconds();
  void* lh = pgn_image_log_handle(ih);
  if (PGN_ENTER(PGN_LOG_TRACE, lh, kFn, "ih=%p, sh=%p, imgname=%s, offset=%lld, len=%lld",
                static_cast<void*>(ih), static_cast<void*>(ih->sh), ih->image_name, pgn_ll(offset),
                pgn_ll(len)) != 0) {
    return PGN_EINIT;
  }
  *written = 0;
  // Bit 0 of open_mode marks a handle for writing. pgn_read_image_ex refuses the same bit, so a
  // handle serves one direction.
  if ((ih->open_mode & 0x1) == 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "write attempted on read-only image (%s)\n", ih->image_name);
    return WriteExit(lh, ih, written, PGN_EINVAL);
  }
  if (len == 0) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "Length is zero\n");
    return WriteExit(lh, ih, written, 0);
  }
  const bool mivo = (ih->transport & IMG_TRANSPORT_MIVO_MASK) != 0;
  pgn_error_t rc = 0;
  // The block-store state is made on first use, so opening an image does not pay for it. A null
  // mivo_info is the sign that this has not happened yet.
  if (mivo && ih->mivo_info == nullptr) {
    rc = ost_init_mivo_iopath(ih);
    if (rc != 0) return WriteExit(lh, ih, written, rc);
  }
  // A write waits for the image's cached include range to reach the
  // appliance first, so that the two arrive in order.
  rc = pgn_settle_include(ih, lh, kFn);
  if (rc != 0) return WriteExit(lh, ih, written, rc);
  if (ih->transport == IMG_TRANSPORT_DM) {
    rc = DmWrite(ih, lh, static_cast<const char*>(buf), len, offset, written);
  } else if (mivo) {
    rc = MivoWrite(ih, lh, buf, len, offset, written);
  } else {
    PGN_LOG(PGN_LOG_ERROR, lh, "Unknown IO Path.\n");
    rc = PGN_EINTERNAL;
  }
  // Time and bytes are counted for complete writes only. The short write that MivoWrite reports
  // with rc 0 is left out by comparing the count. The elapsed time runs from the entry, so a first
  // write includes the set-up.
  if (rc == 0 && *written == len) {
    const double elapsed = pgn_monotonic_seconds() - start;
    ih->write_plugin_time += elapsed;
    ih->plugin_time += elapsed;
    ih->bytes_written += len;
  }
  if (pgn_progress_due(&ih->last_progress_log)) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "%s: ih=%p, total bytes written = %lld\n", kFn,
            static_cast<void*>(ih), pgn_ll(ih->bytes_written));
  }
  return WriteExit(lh, ih, written, rc);
}

// Reads without setting up the block-store path; pgn_read_image does that before it calls here.
// Data comes from the read-ahead cache if there is one, else from the data mover or the bridge.
int pgn_read_image_ex(pgn_image_t* ih, void* buf, sts_uint64_t len, sts_uint64_t offset,
                      sts_uint64_t* read) {
  static const char kFn[] = "pgn_read_image_ex";
  const double start = pgn_monotonic_seconds();
  void* lh = pgn_image_log_handle(ih);
  if (PGN_ENTER(PGN_LOG_TRACE, lh, kFn, "ih=%p, sh=%p, offset=%lld, len=%lld",
                static_cast<void*>(ih), static_cast<void*>(ih->sh), pgn_ll(offset),
                pgn_ll(len)) != 0) {
    return PGN_EINIT;
  }
  *read = 0;
  if ((ih->open_mode & 0x1) != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "read attempted on write-only image (%s)\n", ih->image_name);
    return ReadExit(kFn, lh, ih, read, PGN_EINVAL);
  }
  const bool dm = ih->transport == IMG_TRANSPORT_DM;
  // A read that starts exactly at the size noted at open is the normal end of a sequential read:
  // it returns success with 0 bytes and does not contact the appliance.
  if (dm && offset == ih->image_size) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "stsp_read_image_v9 bailing out early - no data\n");
    return ReadExit(kFn, lh, ih, read, 0);
  }
  // Unaligned requests are only reported. The read goes on with offset and length unchanged.
  const bool off_bad = offset % STS_BLOCK_SIZE != 0;
  const bool len_bad = len % STS_BLOCK_SIZE != 0;
  if (off_bad && len_bad) {
    PGN_LOG(PGN_LOG_WARNING, lh,
            "%s: image:%s, <offset=%lld and len=%lld> unaligned to STS_BLOCK_SIZE\n", kFn,
            ih->image_name, pgn_ll(offset), pgn_ll(len));
  } else if (off_bad) {
    PGN_LOG(PGN_LOG_WARNING, lh,
            "%s: image:%s, offset=%lld unaligned to STS_BLOCK_SIZE, len=%lld\n", kFn,
            ih->image_name, pgn_ll(offset), pgn_ll(len));
  } else if (len_bad) {
    PGN_LOG(PGN_LOG_WARNING, lh,
            "%s: image:%s, len=%lld unaligned to STS_BLOCK_SIZE, offset=%lld\n", kFn,
            ih->image_name, pgn_ll(len), pgn_ll(offset));
  }
  pgn_error_t rc = 0;
  uint64_t got = 0;
  // The cache is made on the first read, and only for a file that is already open, because its
  // fill callback reads through ih->dm_file. The init may also return 0 without making a cache, so
  // the branches below test read_cache itself.
  if (dm && ih->dm_file != nullptr && ih->read_cache == nullptr) {
    // Without a cache (out of memory) the read goes straight to the data
    // mover below, as with the key at 0.
    if (pgn_dm_read_ahead_cache_init(ih) != 0) ih->read_cache = nullptr;
  }
  if (dm && ih->read_cache != nullptr) {
    rc = pgn_bridge()->read_cache_read(ih->read_cache, buf, offset, len, &got);
    if (rc != 0) return ReadExit(kFn, lh, ih, read, rc);
  } else if (dm) {
    bool opened_here = false;
    char path[PGN_IMAGE_PATH_SIZE];
    // A handle without an open file gets one for this read alone. It is placed in ih->dm_file
    // because DmReadAll takes it from there, and it is closed and cleared again below.
    if (ih->dm_file == nullptr) {
      if (dm_format_path(path, sizeof(path), "%s_%s/%s/%s", ih->sh->server_name, ih->sh->host,
                         ih->lsu_name, ih->image_name) != 0) {
        return ReadExit(kFn, lh, ih, read, PGN_EINVAL);
      }
      int err = 0;
      ih->dm_file = pgn_dm()->open(ih->sh->dm_client, path, O_RDWR, &err);
      if (ih->dm_file == nullptr) {
        PGN_LOG(strstr(path, "/BEOST_S") != nullptr ? PGN_LOG_DEBUG : PGN_LOG_ERROR, lh,
                "Failed to open DM file %s with O_RDWR\n", path);
        return ReadExit(kFn, lh, ih, read, PGN_EINTERNAL);
      }
      PGN_LOG(PGN_LOG_DEBUG, lh, "Opened DM file %s\n", path);
      opened_here = true;
    }
    bool bad_digest = false;
    const int64_t r = DmReadAll(ih, lh, static_cast<char*>(buf), len, offset, &bad_digest);
    if (opened_here) {
      const int crc = pgn_dm()->close(ih->dm_file);
      ih->dm_file = nullptr;
      if (crc != 0) {
        PGN_LOG(PGN_LOG_ERROR, lh, "dm_close(%s) returned %s\n", path, dm_strerror(crc));
        // A failed close turns a good read into PGN_ESYS but still reports the bytes. If the read
        // failed as well, its own error is the more useful one and is reported below.
        if (r >= 0) {
          *read = static_cast<uint64_t>(r);
          return ReadExit(kFn, lh, ih, read, PGN_ESYS);
        }
      }
    }
    if (r < 0) {
      rc = dmErrToStsErr(static_cast<int>(r));
      PGN_LOG(PGN_LOG_ERROR, lh, "read(offset=%lld, len=%lld) = %d, %s(%d)\n", pgn_ll(offset),
              pgn_ll(len), static_cast<int>(r), dm_strerror(static_cast<int>(r)), rc);
      return ReadExit(kFn, lh, ih, read, rc != 0 ? rc : PGN_ESYS);
    }
    if (bad_digest) return ReadExit(kFn, lh, ih, read, PGN_EINTERNAL);
    got = static_cast<uint64_t>(r);
  } else if ((ih->transport & IMG_TRANSPORT_MIVO_MASK) != 0) {
    const pgn_bridge_t* b = pgn_bridge();
    rc = ih->read_cache != nullptr ? b->read_cache_read(ih->read_cache, buf, offset, len, &got)
                                   : b->read(ih, nullptr, buf, len, offset, &got);
    if (rc != 0) return ReadExit(kFn, lh, ih, read, rc);
    // The whole 64-bit count is checked: a 32-bit view would refuse every
    // read whose count has bit 31 set.
    if (got > len) {
      PGN_LOG(PGN_LOG_ERROR, lh, "read(offset=%lld, len=%lld) = %lld\n, %s(%d)\n", pgn_ll(offset),
              pgn_ll(len), pgn_ll(got), strerror(EIO), EIO);
      return ReadExit(kFn, lh, ih, read, PGN_EINTERNAL);
    }
  } else {
    PGN_LOG(PGN_LOG_ERROR, lh, "Unknown IO Path.\n");
    return ReadExit(kFn, lh, ih, read, PGN_EINTERNAL);
  }
  *read = got;
  // Failed reads have returned by now, so time and bytes cover successful ones. Unlike writes,
  // short reads count too, with the bytes they delivered.
  ih->read_plugin_time += pgn_monotonic_seconds() - start;
  ih->bytes_read += got;
  if (got < len) {
    PGN_LOG(PGN_LOG_DEBUG, lh,
            "bytes read is less than requested. req bytes = %lld, returned bytes = %lld\n",
            pgn_ll(len), pgn_ll(got));
  }
  return ReadExit(kFn, lh, ih, read, 0);
}

// Entry for ordinary reads: prepares the block-store path if the transport needs it, then leaves
// the work to pgn_read_image_ex. *read is zeroed even before the entry check, so the caller has a
// defined count on every return.
int pgn_read_image(pgn_image_t* ih, void* buf, sts_uint64_t len, sts_uint64_t offset,
                   sts_uint64_t* read) {
  static const char kFn[] = "pgn_read_image";
  void* lh = pgn_image_log_handle(ih);
  *read = 0;
  if (PGN_ENTER(PGN_LOG_TRACE, lh, kFn, "ih=%p, sh=%p, offset=%lld, len=%lld",
                static_cast<void*>(ih), static_cast<void*>(ih->sh), pgn_ll(offset),
                pgn_ll(len)) != 0) {
    return PGN_EINIT;
  }
  pgn_error_t rc = 0;
  if ((ih->transport & IMG_TRANSPORT_MIVO_MASK) != 0 && ih->mivo_info == nullptr) {
    rc = ost_init_mivo_iopath(ih);
    if (rc != 0) return ReadExit(kFn, lh, ih, read, rc);
  }
  rc = pgn_read_image_ex(ih, buf, len, offset, read);
  if (pgn_progress_due(&ih->last_progress_log)) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "%s: ih=%p, total bytes read=%lld\n", kFn, static_cast<void*>(ih),
            pgn_ll(ih->bytes_read));
  }
  return ReadExit(kFn, lh, ih, read, rc);
}
