/*
 * Moves an image's bytes to and from the block store and keeps the appliance's extent records in
 * step. Writes and includes append to the target's one open BLOB; when it is full or a gap
 * follows, its tag is held, store and transaction are finished, and an extent record ties the
 * image range to the tag. Reads go the other way: an extent lookup, then zeros for a sparse range
 * or a retrieve by tag. next_offset and blob_length carry the position between calls, so storing
 * only moves forward, and an open store must be finished before a read.
 */
#include "plugin/bridge/pgn_mivo_io.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/bridge/pgn_mivo_timed.h"
#include "plugin/common/pgn_assert.h"
#include "plugin/common/pgn_failpoint.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_time.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/messages/mi_xdr.h"
#include "plugin/messages/pgn_wire.h"

namespace {

// The appliance status of a message that could not be exchanged (the MI
// layer answers errno values).
pgn_error_t send_status(int rc) {
  // The errno value is first mapped to a plug-in code, whose distance from 2060000 is the
  // appliance's status number: 2060020 becomes MI_STS_BASE + 20, which is MI_STS_ECONNECT.
  return static_cast<pgn_error_t>(MI_STS_BASE + (errnoToStsErr(rc) - 2060000));
}

pgn_error_t mapped(mivo2_error_t rc) {
  return static_cast<pgn_error_t>(mivo_error_to_pgn_error(rc));
}

// The default argument is evaluated at the call site, so the log line names the place of the
// failed call and not this helper. An empty text is passed on as null, which the log shows as
// "(null)".
void log_failed_call(mivo2_error_t rc, const std::string& text, const char* what,
                     const std::source_location& where = std::source_location::current()) {
  log_mivo_error(&where, rc, text.empty() ? nullptr : text.c_str(), "%s", what);
}

// Milliseconds between two readings of the clock seam.
uint64_t ms_between(double start, double end) {
  const double ms = (end - start) * 1000.0;
  // Fractions are cut off, so 1.9 ms counts as 1. The test also keeps a negative difference away
  // from the cast, since converting a negative double to an unsigned integer is undefined.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// The text form of `tag`: 2 x its length hexadecimal characters.
mivo2_error_t tag_text(image_handle_t* ih, const uint8_t* tag, std::string* text) {
  // The first byte of a tag is its length. A length of 20 needs 40 characters and a terminator, so
  // a buffer of 41.
  const uint32_t n = tag[0];
  std::vector<char> buffer(2 * static_cast<size_t>(n) + 1, '\0');
  auto [rc, message] = PGNMIVO_TIMED(ih, MM_TAG_TO_ASCII, mivo2_tag_to_ascii, tag, buffer.data(),
                                     static_cast<uint32_t>(buffer.size()));
  if (rc != 0) {
    log_failed_call(rc, message, "MIVO tag_to_ascii failed.");
    return rc;
  }
  // Ends the string inside the buffer whatever the API wrote, since the assignment below reads up
  // to the first NUL.
  buffer.back() = '\0';
  *text = buffer.data();
  return 0;
}

// Starts the session and the store when they are not there yet.
mivo2_error_t ensure_store(image_handle_t* ih) {
  pgnmivo_info_t* mi = ih->mivo_info;
  mivo2_error_t rc = 0;
  // A session that an earlier read left started is reused; only a missing one is started.
  if (mi->session_started == 0) rc = start_mivo_session(ih);
  if (rc == 0 && mi->store == nullptr) {
    rc = start_mivo_store(ih);
    // Without a store there is nothing to keep the transaction open for, so it is ended, even if
    // it was started before this call. The store's error stays the answer; the result of ending
    // the transaction is not looked at.
    if (rc != 0 && mi->session_started != 0) finish_mivo_session(ih);
  }
  return rc;
}

// A BLOB size the bridge can work with.
bool blob_size_usable(uint64_t size) { return size != 0 && size <= PGNMIVO_MAX_BLOB_SIZE; }

// Sends the extent record of the finished BLOB [start, start + length).
pgn_error_t record_extent(image_handle_t* ih, const uint8_t* tag, uint64_t start, uint64_t length) {
  // The request holds only a pointer to this text, so the string has to live until the message has
  // been sent.
  std::string text;
  mivo2_error_t rc = tag_text(ih, tag, &text);
  if (rc != 0) return mapped(rc);
  // The three record layouts are nested: the V3 record contains the V2 record, which contains the
  // basic one. Filling the innermost once serves all three messages, and `request` then points at
  // the level that the chosen message takes. Fields that are not filled stay 0.
  ost_mivo_extent_v3 v3{};
  ost_mivo_extent& ext = v3.ext.ext;
  ext.image_id = ih->server_image_id;
  ext.image_offset = start;
  ext.tag = text.data();
  // A finished BLOB gives one extent that covers it from its first byte, so the offset inside the
  // BLOB is 0.
  ext.tag_offset = 0;
  ext.length = length;
  ext.virtual_tx = ih->virtual_tx;
  ext.virtual_rx = ih->virtual_rx;
  ext.actual_tx = ih->actual_tx;
  ext.actual_rx = ih->actual_rx;
  ext.mivo_time_ms = static_cast<uint64_t>(1000.0 * ih->plugin_time);
  const bool chargeback = (ih->img_flags & OST_IMG_FLAG_CHARGEBACK) != 0;
  const bool accelerator = (ih->img_flags & OST_IMG_FLAG_ACCELERATOR) != 0;
  // The operation statistics are fetched at BLOB finish under this same flag. With ACCELERATOR
  // alone they stay 0 here, and so does ingest_unique_bytes, which is copied from them below.
  if (chargeback) {
    v3.ext.bytes_input = ih->bytes_input;
    v3.ext.unique_precompressed = ih->unique_precompressed;
    v3.ext.unique_compressed = ih->unique_compressed;
  }
  ost_message msg = OST_MIVO_SET_EXTENT;
  void* request = &ext;
  // ACCELERATOR is tested first because its record also carries the CHARGEBACK fields; an image
  // with both flags sends one V3 message and no V2.
  if (accelerator) {
    msg = OST_MIVO_SET_EXTENT_V3;
    request = &v3;
    v3.ingest_data_bytes = ih->IngestDataBytes;
    v3.ingest_unique_bytes = v3.ext.unique_precompressed;
    v3.ingest_synth_bytes = ih->IngestSynthBytes;
    v3.data_extents = ih->DataExtents;
    v3.synth_extents = ih->SynthExtents;
    v3.close_latency_ms = ih->CloseLatencyMS;
    PGN_LOG(PGN_LOG_DEBUG, nullptr,
            "Accelerator stats - IngestDataBytes:%" PRIu64 ", IngestUniqueBytes:%" PRIu64
            ", IngestSynthBytes:%" PRIu64 ", DataExtents:%" PRIu64 ", SynthExtents:%" PRIu64
            ", CloseLatencyMS:%" PRIu64 ".\n",
            v3.ingest_data_bytes, v3.ingest_unique_bytes, v3.ingest_synth_bytes, v3.data_extents,
            v3.synth_extents, v3.close_latency_ms);
  } else if (chargeback) {
    msg = OST_MIVO_SET_EXTENT_V2;
    request = &v3.ext;
  }
  ost_status_reply rep{};
  const int sent = pgn_wire()->mi_send(ih->mi_client, msg, request, &rep);
  // These counters cover one BLOB's record, so they start again from 0 for the next one. They are
  // cleared whether or not the send worked: a failed record's figures are not added to a later
  // one.
  if (accelerator) {
    ih->IngestDataBytes = 0;
    ih->IngestSynthBytes = 0;
    ih->DataExtents = 0;
    ih->SynthExtents = 0;
    ih->CloseLatencyMS = 0;
  }
  pgn_error_t result = 0;
  if (sent != 0) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "Message(%d) send failed: %d\n", static_cast<int>(msg), sent);
    result = send_status(sent);
  } else if (rep.status != 0) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "Received error(%d) from server\n", rep.status);
    result = static_cast<pgn_error_t>(rep.status);
  } else {
    PGN_LOG(PGN_LOG_DEBUG, nullptr,
            "Set extent for BLOB tag %s img offset %#" PRIx64 " tag offset %#" PRIx64
            " length %#" PRIx64 "\n",
            text.c_str(), start, uint64_t{0}, length);
  }
  miFreeReply(msg, &rep);
  return result;
}

// Gives 0 when no time was measured, which avoids a division by zero in the log line.
double kib_rate(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1024.0 : 0.0;
}

}  // namespace

// Gives code outside this unit the same test that write and include apply. A size of 0 is refused
// because no chunk could then make progress, and the upper limit is itself allowed.
bool pgnmivo_blob_size_usable(uint64_t blob_size) { return blob_size_usable(blob_size); }

// Drops the cached extent if the changed range ends past the extent's start. With an extent cached
// at 1000, a change of 0 to 500 keeps it and one of 0 to 1500 drops it. The extent's own end is
// not looked at, so a change wholly behind it drops it too, which costs one more lookup. A zero
// length drops nothing.
void extent_cache_invalidate(mivo_extent_cache* cache, uint64_t offset, uint64_t len) {
  // The end is held at UINT64_MAX when the sum would wrap; a wrapped end would look small and
  // leave a stale extent in the cache.
  const uint64_t end = len > UINT64_MAX - offset ? UINT64_MAX : offset + len;
  if (end > std::max(cache->image_offset, offset)) {
    cache->length = 0;
    cache->tag.resize(0);
  }
}

void pgnmivo_notify_truncate(image_handle_t* ih, uint64_t offset) {
  PGN_ASSERT(ih != nullptr && ih->mivo_info != nullptr);
  (void)offset;
  // The whole entry goes whatever the new size is, so the next lookup asks the server again. Both
  // fields are cleared because a length of 0 with an empty tag is what marks the cache as empty.
  ih->mivo_info->extent_cache.length = 0;
  ih->mivo_info->extent_cache.tag.resize(0);
}

// Sends a hold or a drop of the BLOB's tag on behalf of this image. A send failure becomes a
// status through send_status, while a refusal by the server is answered with the server's own
// status. The reply is released on both paths, and the status is copied out before that.
pgn_error_t manage_tag(image_handle_t* ih, const uint8_t* tag, ost_message msg) {
  PGN_ASSERT(ih != nullptr && tag != nullptr);
  const bool hold = msg == OST_MIVO_HOLD_TAG;
  std::string text;
  const mivo2_error_t rc = tag_text(ih, tag, &text);
  if (rc != 0) return mapped(rc);
  ost_mivo_tag_req req{ih->server_image_id, text.data()};
  ost_status_reply rep{};
  const int sent = pgn_wire()->mi_send(ih->mi_client, msg, &req, &rep);
  if (sent != 0) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "Message(%s) send failed: %d\n",
            hold ? "MI_MIVO_HOLD_TAG" : "MI_MIVO_DROP_TAG", sent);
    miFreeReply(msg, &rep);
    return send_status(sent);
  }
  if (rep.status != 0) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "Received error(%d) from server\n", rep.status);
  }
  PGN_LOG(PGN_LOG_DEBUG, nullptr, "%s tag for %s\n", hold ? "Hold" : "Drop", text.c_str());
  const pgn_error_t status = static_cast<pgn_error_t>(rep.status);
  miFreeReply(msg, &rep);
  return status;
}

pgn_error_t pgnmivo_finish_open_blob(image_handle_t* ih) {
  const pgnmivo_info_t* mi = ih->mivo_info;
  // next_offset alone does not say a BLOB is open: after a BLOB filled up
  // or a previous finish it is past 0 while no store exists.
  if (mi == nullptr || mi->store == nullptr) return 0;
  return finish_blob_in_image_gp(ih);
}

// Closes the open BLOB in a fixed order: tag, hold, statistics, store finish and destroy, end of
// the transaction, extent record. A failure on the way does not stop the clean-up, so afterwards
// the store is gone and blob_length is 0 whatever is answered. A failed finish, destroy or
// transaction end outranks an earlier tag or hold error. REQUIRES: a store and no retrieve.
pgn_error_t finish_blob_in_image_gp(image_handle_t* ih) {
  pgnmivo_info_t* mi = ih->mivo_info;
  PGN_ASSERT(mi != nullptr && mi->store != nullptr && mi->retrieve == nullptr);
  // The BLOB's bytes are contiguous in the image, so its start follows from its end: with
  // next_offset at 100 MiB and 36 MiB stored, it began at 64 MiB. Both values are taken now
  // because blob_length is cleared before the extent is recorded.
  const uint64_t blob_start = mi->next_offset - mi->blob_length;
  const uint64_t blob_length = mi->blob_length;

  tag_holder tag(mi->tag_length);
  bool have_tag = false;
  pgn_error_t result = 0;
  const double t0 = pgn_monotonic_seconds();
  auto [rc, text] = PGNMIVO_TIMED(ih, MM_STORE_TAG, mivo2_store_tag, mi->store, 0, tag.data());
  ih->CloseLatencyMS += ms_between(t0, pgn_monotonic_seconds());
  if (rc != 0) {
    log_failed_call(rc, text, "MIVO store tag failed.");
    result = mapped(rc);
  } else {
    have_tag = true;
    // The hold comes before the store and its transaction are finished, and the extent naming the
    // tag comes after both. If the hold fails, its status is kept while the rest of the clean-up
    // runs, and no extent is recorded.
    result = manage_tag(ih, tag.data(), OST_MIVO_HOLD_TAG);
    // Between the hold and the extent: a process ending here leaves a held
    // tag that no extent names, which tests provoke through this point.
    if (korvane_failpoint_t* fp = failurepoint_current(); fp != nullptr) {
      fp->fire(fp, KORVANE_FAILPOINT_HOLD_TAG_POST, "hold_tag");
    }
  }

  // The statistics serve the log and the extent record only. If they cannot be had, this is
  // logged, the image's counters keep their earlier values and the BLOB is still finished.
  _mivo2_link_stat_t link{};
  std::tie(rc, text) = PGNMIVO_TIMED(ih, MM_STORE_GET_LINK_STATISTICS,
                                     mivo2_store_get_link_statistics, mi->store, 0, &link);
  if (rc != 0) {
    log_failed_call(rc, text, "MIVO get link statistics failed.");
  } else {
    PGN_LOG(PGN_LOG_DEBUG, nullptr,
            "Image Name: %s, Bytes written=%" PRIu64 ", KB/sec=%.1f, Bytes included =%" PRIu64
            ", KB/sec %.1f, Bytes virtual_tx=%" PRIu64 ", Bytes actual_tx=%" PRIu64
            ", Bytes virtual_rx=%" PRIu64 ", Bytes actual_rx=%" PRIu64 ", MIVO time (ms)=%.1f\n",
            ih->image_name, ih->bytes_written, kib_rate(ih->bytes_written, ih->write_plugin_time),
            ih->bytes_synthesized, kib_rate(ih->bytes_synthesized, ih->synth_plugin_time),
            link.bytes_written, link.bytes_sent, link.second_counter, link.bytes_received,
            1000.0 * ih->plugin_time);
    ih->virtual_tx = link.bytes_written;
    ih->virtual_rx = link.second_counter;
    ih->actual_tx = link.bytes_sent;
    ih->actual_rx = link.bytes_received;
  }

  auto [finish_rc, finish_text] =
      PGNMIVO_TIMED(ih, MM_STORE_FINISH, mivo2_store_finish, mi->store, 0);
  if (finish_rc != 0) log_failed_call(finish_rc, finish_text, "MIVO store finish failed.");

  // Read after the finish but before the destroy, because the call still needs the store.
  if ((ih->img_flags & OST_IMG_FLAG_CHARGEBACK) != 0) {
    _mivo2_operation_statistics_t stats{};
    std::tie(rc, text) = PGNMIVO_TIMED(ih, MM_STORE_GET_OPERATION_STATISTICS,
                                       mivo2_store_get_operation_statistics, mi->store, 0, &stats);
    if (rc != 0) {
      log_failed_call(rc, text, "MIVO get operation statistics failed.");
    } else {
      PGN_LOG(PGN_LOG_DEBUG, nullptr,
              "Image Name: %s, Bytes input=%" PRIu64 ", Bytes unique_precompressed=%" PRIu64
              ", Bytes unique_compressed=%" PRIu64 "\n",
              ih->image_name, stats.input_bytes, stats.unique_bytes_before_compression,
              stats.unique_bytes_after_compression);
      ih->bytes_input = stats.input_bytes;
      ih->unique_precompressed = stats.unique_bytes_before_compression;
      ih->unique_compressed = stats.unique_bytes_after_compression;
    }
  }

  auto [destroy_rc, destroy_text] =
      PGNMIVO_TIMED(ih, MM_STORE_DESTROY, mivo2_store_destroy, mi->store, 0);
  if (destroy_rc != 0) log_failed_call(destroy_rc, destroy_text, "MIVO store destroy failed.");
  // The store is destroyed even when its finish failed, and the finish's code, being the first
  // cause, is preferred. The pointer is cleared even after a failed destroy, so nothing uses or
  // destroys the store again.
  const mivo2_error_t finish_error = finish_rc != 0 ? finish_rc : destroy_rc;
  mi->store = nullptr;
  mi->blob_length = 0;

  // Each BLOB ends its transaction here; the next chunk starts a new one through ensure_store.
  const mivo2_error_t session_error = finish_mivo_session(ih);
  if (finish_error != 0 || session_error != 0) {
    // The BLOB did not become durable as far as the bridge can tell, so its tag is released again.
    // The drop's own status is ignored in favour of the error that led to it.
    if (have_tag) manage_tag(ih, tag.data(), OST_MIVO_DROP_TAG);
    return mapped(finish_error != 0 ? finish_error : session_error);
  }
  if (result != 0) return result;
  // Reached only when tag, hold, finish, destroy and transaction end have all succeeded, so no
  // extent is sent for a BLOB that failed one of them.
  return record_extent(ih, tag.data(), blob_start, blob_length);
}

// Appends `len` bytes at `offset`, cut at BLOB boundaries. On failure `written` tells how many
// bytes of earlier chunks were taken, and the store may stay open, with next_offset and
// blob_length still describing what was stored. Data in a BLOB that is not yet full has no extent
// record until a later call finishes that BLOB.
pgn_error_t pgnmivo_write_gp(image_handle_t* ih, const void* buf, uint64_t len, uint64_t offset,
                             uint64_t* written) {
  PGN_ASSERT(ih != nullptr && ih->mivo_info != nullptr);
  pgnmivo_info_t* mi = ih->mivo_info;
  *written = 0;
  if (!blob_size_usable(mi->blob_size)) {
    PGN_LOG(PGN_LOG_ERROR, nullptr,
            "MIVO BLOB size %" PRIu64 " is not usable: it must be 1 to %" PRIu64 " bytes\n",
            mi->blob_size, PGNMIVO_MAX_BLOB_SIZE);
    return MI_STS_EINTERNAL;
  }
  // A retrieve left open by an earlier read has to go first, since finishing a BLOB asserts that
  // there is none. The session itself stays started and is reused by the store.
  if (mi->retrieve != nullptr) finish_mivo_retrieve(ih);
  // Done before the offset is checked, so even a refused write may cost the cached extent.
  extent_cache_invalidate(&mi->extent_cache, offset, len);
  if (offset < mi->next_offset) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "MIVO seek back from offset %" PRIu64 " not allowed.\n",
            mi->next_offset);
    return MI_STS_EINTERNAL;
  }
  // One extent describes a BLOB as a single contiguous range, so a gap cannot lie inside one. The
  // open BLOB is finished at its old end before the position jumps. This happens for a zero-length
  // write too, which can therefore close a BLOB.
  if (offset > mi->next_offset) {
    if (mi->blob_length != 0) {
      PGN_LOG(PGN_LOG_INFO, nullptr,
              "MIVO seek from offset %" PRIu64 " to %" PRIu64 ", finish processing BLOB.\n",
              mi->next_offset, offset);
      const pgn_error_t st = finish_blob_in_image_gp(ih);
      if (st != 0) return st;
    }
    mi->next_offset = offset;
  }
  if (len == 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint64_t remaining = len;
  while (remaining > 0) {
    // Holds because a BLOB that becomes full is finished at the bottom of the loop. A full one
    // here would give a chunk of 0 and a loop without end.
    PGN_ASSERT(mi->blob_length < mi->blob_size);
    // With 64 MiB BLOBs and 60 MiB already stored, a 10 MiB write becomes a chunk of 4 MiB, which
    // fills the BLOB, and one of 6 MiB in the next BLOB.
    const uint64_t chunk = std::min(remaining, mi->blob_size - mi->blob_length);
    // Called for each chunk because finishing a full BLOB removes both store and transaction.
    // Every later step runs only while rc is 0, so a failure falls through to the buffer's
    // destroy.
    mivo2_error_t rc = ensure_store(ih);
    std::string text;
    _mivo2_buffer_t* buffer = nullptr;
    if (rc == 0) {
      std::tie(rc, text) = PGNMIVO_TIMED(ih, MM_BUFFER_CREATE, mivo2_buffer_create, 0, &buffer);
      if (rc != 0) {
        buffer = nullptr;
        log_failed_call(rc, text, "MIVO buffer create failed.");
      }
    }
    if (rc == 0) {
      std::tie(rc, text) = PGNMIVO_TIMED(ih, MM_BUFFER_ATTACH_MEMORY, mivo2_buffer_attach_memory,
                                         buffer, p, chunk, 0);
      if (rc != 0) log_failed_call(rc, text, "MIVO buffer attach failed.");
    }
    if (rc == 0) {
      const double t0 = pgn_monotonic_seconds();
      std::tie(rc, text) =
          PGNMIVO_TIMED(ih, MM_STORE_BUFFER, mivo2_store_buffer, mi->store, buffer, chunk, 0);
      ih->CloseLatencyMS += ms_between(t0, pgn_monotonic_seconds());
      if (rc != 0) log_failed_call(rc, text, "MIVO buffer store failed.");
    }
    if (buffer != nullptr) {
      auto [drc, dtext] = PGNMIVO_TIMED(ih, MM_BUFFER_DESTROY, mivo2_buffer_destroy, buffer, 0);
      if (drc != 0) {
        log_failed_call(drc, dtext, "MIVO buffer destroy failed.");
        // A failed destroy becomes the answer only if nothing failed before it, so the first cause
        // is reported.
        if (rc == 0) rc = drc;
      }
    }
    if (rc != 0) return mapped(rc);
    // The position moves only once the chunk is stored and its buffer released, so a failed chunk
    // is counted nowhere.
    p += chunk;
    mi->next_offset += chunk;
    mi->blob_length += chunk;
    *written += chunk;
    ih->IngestDataBytes += chunk;
    remaining -= chunk;
    // A full BLOB is finished at once, not at the next write, so its extent is recorded even if no
    // more data follows. When this was the last chunk, the finish's status is the answer of the
    // write.
    if (mi->blob_length == mi->blob_size) {
      const pgn_error_t st = finish_blob_in_image_gp(ih);
      if (st != 0 || remaining == 0) return st;
    }
  }
  return 0;
}

// Finds the extent that holds `offset`, from the one-entry cache or else from the server. It
// answers the tag (null for a sparse range), the offset inside the BLOB and the bytes available
// from there. Success with `available` 0 means that the server has no extent there; on each
// failure `available` is 0 as well. The tag points into the cache, so it is good only until the
// next lookup or invalidation on this image.
pgn_error_t get_extent_from_server(image_handle_t* ih, uint64_t offset, const uint8_t** tag,
                                   uint64_t* tag_offset, uint64_t* available) {
  pgnmivo_info_t* mi = ih->mivo_info;
  mivo_extent_cache& cache = mi->extent_cache;
  *tag = nullptr;
  *tag_offset = 0;
  *available = 0;
  // Offsets are compared by subtraction so that no sum can wrap.
  const bool hit = (!cache.tag.empty() || cache.length != 0) && offset >= cache.image_offset &&
                   offset - cache.image_offset < cache.length;
  if (!hit) {
    ost_mivo_get_extent_req req{ih->server_image_id, offset};
    ost_mivo_get_extent_rep rep{};
    const int sent = pgn_wire()->mi_send(ih->mi_client, OST_MIVO_GET_EXTENT, &req, &rep);
    if (sent != 0) {
      PGN_LOG(PGN_LOG_ERROR, nullptr, "Message(MI_MIVO_GET_EXTENT) send failed: %d\n", sent);
      miFreeReply(OST_MIVO_GET_EXTENT, &rep);
      return send_status(sent);
    }
    if (rep.status != 0) {
      PGN_LOG(PGN_LOG_ERROR, nullptr, "Received error(%d) from server.\n", rep.status);
      const pgn_error_t status = static_cast<pgn_error_t>(rep.status);
      miFreeReply(OST_MIVO_GET_EXTENT, &rep);
      return status;
    }
    // Nothing is recorded here. The cache keeps its earlier extent, which may still serve other
    // offsets.
    if (rep.length == 0) {
      miFreeReply(OST_MIVO_GET_EXTENT, &rep);
      return 0;
    }
    // The reply's tag belongs to the reply, so it is copied before the reply is freed.
    const std::string text = rep.tag == nullptr ? "" : rep.tag;
    const uint64_t reply_tag_offset = rep.tag_offset;
    const uint64_t reply_length = rep.length;
    miFreeReply(OST_MIVO_GET_EXTENT, &rep);
    // An extent that would end past the last offset of the image or of its
    // BLOB cannot be real; its sums would wrap further on.
    if (reply_length > UINT64_MAX - offset ||
        (!text.empty() && reply_tag_offset > UINT64_MAX - reply_length)) {
      PGN_LOG(PGN_LOG_ERROR, nullptr,
              "Get extent for offset %#" PRIx64
              " returned an extent that cannot be: offset %#" PRIx64 ", length %#" PRIx64 ".\n",
              offset, reply_tag_offset, reply_length);
      return MI_STS_EPROTO;
    }
    if (!text.empty()) {
      PGN_LOG(PGN_LOG_TRACE, nullptr,
              "Get extent for offset %#" PRIx64 " returned tag %s. Offset %#" PRIx64
              ", length %#" PRIx64 ".\n",
              offset, text.c_str(), reply_tag_offset, reply_length);
      // The length is checked before the conversion because the holder is sized for the server's
      // tag length: 20 bytes take 40 characters. A tag_length of 0 means that no length is known
      // yet, and then no tag can be accepted.
      if (mi->tag_length == 0 || text.size() != 2 * static_cast<size_t>(mi->tag_length)) {
        PGN_LOG(PGN_LOG_ERROR, nullptr,
                "Get extent for offset %#" PRIx64
                " returned a tag of %zu characters; the server's tags take %u.\n",
                offset, text.size(), 2 * mi->tag_length);
        return MI_STS_EPROTO;
      }
      tag_holder holder(mi->tag_length);
      mivo2_error_t rc = 0;
      char* message = nullptr;
      mivo_api_profile_metric& metric = mi->metrics[MM_ASCII_TO_TAG];
      // Called directly and not through PGNMIVO_TIMED, so the API's message stays with this
      // function, which has to free it after success and after failure.
      process_admin_alert(ih, kMivoMetricNames[MM_ASCII_TO_TAG], std::source_location::current(),
                          &metric.total, &metric.count, [&]() {
                            rc =
                                mivo2_ascii_to_tag(text.c_str(), static_cast<uint32_t>(text.size()),
                                                   holder.data(), &message);
                          });
      if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, nullptr, "Error converting \"%s\" to BLOB tag: 0x%X [%s]: %s\n",
                text.c_str(), rc, mivo2_get_error_string(rc),
                message != nullptr ? message : "(null)");
        if (message != nullptr) mivo2_free_error_message(message);
        // A text of the right size that is not hexadecimal is the
        // appliance's fault, not ours.
        return rc == MIVO2_ERROR_INVALID_ARGUMENT ? static_cast<pgn_error_t>(MI_STS_EPROTO)
                                                  : mapped(rc);
      }
      if (message != nullptr) mivo2_free_error_message(message);
      cache.tag = holder;
    } else {
      PGN_LOG(PGN_LOG_TRACE, nullptr,
              "Get extent for offset %#" PRIx64 " returned a sparse region with length %#" PRIx64
              ".\n",
              offset, reply_length);
      cache.tag.resize(0);
    }
    // The entry starts at the offset asked for, as the reply counts from there; an offset below it
    // misses even if the server's extent reaches further back. The cache is written only after all
    // checks have passed, so a refused reply leaves the earlier entry whole.
    cache.image_offset = offset;
    cache.tag_offset = reply_tag_offset;
    cache.length = reply_length;
  }
  // After a miss this is 0. After a hit the offset may lie inside the extent: with image offset
  // 1000, tag offset 200 and length 500 cached, a request for 1100 gives tag offset 300 and 400
  // bytes available.
  const uint64_t delta = offset - cache.image_offset;
  *tag = cache.tag.empty() ? nullptr : cache.tag.data();
  *tag_offset = cache.tag_offset + delta;
  *available = cache.length - delta;
  if (*tag != nullptr) {
    PGN_LOG(PGN_LOG_DEBUG, nullptr,
            "Tag cache %s. Requested image offset %#" PRIx64 ", BLOB start offset %#" PRIx64
            ". Available length %#" PRIx64 ".\n",
            hit ? "hit" : "miss", offset, *tag_offset, *available);
  } else {
    PGN_LOG(PGN_LOG_DEBUG, nullptr,
            "Tag cache %s. Requested image offset %#" PRIx64
            ", sparse extent. Available length %#" PRIx64 ".\n",
            hit ? "hit" : "miss", offset, *available);
  }
  return 0;
}

// Reads up to `len` bytes of one BLOB into `buf` and answers the bytes read and a status; the
// count is 0 whenever the status is not. Session and retrieve are left open both on success and on
// most failures, so that the next read can go on with them; pgnmivo_read_gp closes them when a
// read falls short.
std::pair<uint64_t, pgn_error_t> retrieve_extent_from_blob(image_handle_t* ih, const uint8_t* tag,
                                                           uint64_t tag_offset, void* buf,
                                                           uint64_t len) {
  pgnmivo_info_t* mi = ih->mivo_info;
  mivo2_error_t rc = 0;
  if (mi->session_started == 0) {
    rc = start_mivo_session(ih);
    if (rc != 0) return {0, mapped(rc)};
  }
  // Reads that stay in one BLOB keep the same retrieve and pay only for a seek. Another tag needs
  // a new retrieve, and the old one is finished first because the state has room for just one.
  if (mi->retrieve == nullptr || !mi->retrieve_tag.same_as(tag)) {
    if (mi->retrieve != nullptr) finish_mivo_retrieve(ih);
    rc = start_mivo_retrieve(ih, tag);
    if (rc != 0) return {0, mapped(rc)};
  }
  uint64_t remaining = 0;
  // The seek also tells how many bytes the BLOB still has from this offset on, which limits the
  // request below.
  auto [seek_rc, text] = PGNMIVO_TIMED(ih, MM_RETRIEVE_SEEK, mivo2_retrieve_seek, mi->retrieve,
                                       tag_offset, 0, &remaining);
  if (seek_rc != 0) {
    log_failed_call(seek_rc, text, "MIVO retrieve seek failed.");
    return {0, mapped(seek_rc)};
  }
  _mivo2_buffer_t* buffer = nullptr;
  std::tie(rc, text) = PGNMIVO_TIMED(ih, MM_BUFFER_CREATE, mivo2_buffer_create, 0, &buffer);
  if (rc != 0) {
    buffer = nullptr;
    log_failed_call(rc, text, "MIVO buffer create failed.");
  }
  if (rc == 0) {
    std::tie(rc, text) =
        PGNMIVO_TIMED(ih, MM_BUFFER_ATTACH_MEMORY, mivo2_buffer_attach_memory, buffer, buf, len, 0);
    if (rc != 0) log_failed_call(rc, text, "MIVO buffer attach failed.");
  }
  // Two kinds of failure are kept apart: `rc` holds API codes, which are mapped at the end, and
  // `status` holds what this function finds wrong itself, which is an appliance status already.
  uint64_t got = 0;
  pgn_error_t status = 0;
  if (rc == 0) {
    // With 3 MiB left in the BLOB and 4 MiB asked for, 3 MiB are read. If the extent still claims
    // more, the caller's next round seeks to the BLOB's end, gets 0 here and fails with
    // MI_STS_EPROTO.
    const uint64_t want = std::min(remaining, len);
    if (want == 0) {
      // The extent says the BLOB goes on here, the BLOB says it has ended:
      // taking that for the end of the image would cut the restore short.
      PGN_LOG(PGN_LOG_ERROR, nullptr,
              "MIVO BLOB ends before offset %#" PRIx64 " that its extent covers.\n", tag_offset);
      status = MI_STS_EPROTO;
    } else {
      uint64_t left = 0;
      const double t0 = pgn_monotonic_seconds();
      std::tie(rc, text) = PGNMIVO_TIMED(ih, MM_RETRIEVE_BUFFER, mivo2_retrieve_buffer,
                                         mi->retrieve, buffer, want, 0, &got, &left);
      ih->CloseLatencyMS += ms_between(t0, pgn_monotonic_seconds());
      if (rc != 0) {
        got = 0;
        // A partial count from a failed or short retrieve is set to 0, so that the caller does not
        // take those bytes as read.
        log_failed_call(rc, text, "MIVO buffer retrieve failed.");
      } else if (got != want) {
        PGN_LOG(PGN_LOG_ERROR, nullptr,
                "MIVO retrieve gave %" PRIu64 " bytes of the %" PRIu64 " asked at offset %#" PRIx64
                ".\n",
                got, want, tag_offset);
        got = 0;
        status = MI_STS_EPROTO;
      } else {
        PGN_LOG(PGN_LOG_DEBUG, nullptr, "bytes retrieved %lld\n", static_cast<long long>(got));
      }
    }
  }
  if (buffer != nullptr) {
    auto [drc, dtext] = PGNMIVO_TIMED(ih, MM_BUFFER_DESTROY, mivo2_buffer_destroy, buffer, 0);
    if (drc != 0) {
      log_failed_call(drc, dtext, "MIVO buffer destroy failed.");
      if (rc == 0 && status == 0) rc = drc;
    }
  }
  if (rc != 0) return {0, mapped(rc)};
  return {got, status};
}

// Fills `buf` extent by extent. Success with `read` below `len` means that the image's extents end
// there. An open store must have been finished by the caller, see pgnmivo_finish_open_blob. In the
// multi-threaded build the retrieve lock is held from before the first lookup until the retrieve
// and session are left alone or closed.
pgn_error_t pgnmivo_read_gp(image_handle_t* ih, void* buf, uint64_t len, uint64_t offset,
                            uint64_t* read) {
  PGN_ASSERT(ih != nullptr && ih->mivo_info != nullptr);
  pgnmivo_info_t* mi = ih->mivo_info;
  PGN_ASSERT(mi->store == nullptr);
  *read = 0;
#if KORVANE_MT
  PGN_ASSERT(pthread_mutex_lock(&(ih->mivo_info->mivo_retrieve_lock)) == 0);
#endif
  uint8_t* p = static_cast<uint8_t*>(buf);
  pgn_error_t status = 0;
  while (*read < len) {
    const uint8_t* tag = nullptr;
    uint64_t tag_offset = 0;
    uint64_t available = 0;
    status = get_extent_from_server(ih, offset, &tag, &tag_offset, &available);
    // Covers both endings: the lookup leaves `available` at 0 on failure as well as where no
    // extent exists. `status` tells them apart after the loop.
    if (available == 0) {
      PGN_LOG(PGN_LOG_DEBUG, nullptr, "Got zero length extent, bailing out.\n");
      break;
    }
    const uint64_t n = std::min(len - *read, available);
    uint64_t got = n;
    // A sparse range has no BLOB behind it and reads as zeros, without touching the block store.
    if (tag == nullptr) {
      std::memset(p, 0, n);
    } else {
      const auto [bytes, st] = retrieve_extent_from_blob(ih, tag, tag_offset, p, n);
      status = st;
      got = bytes;
      if (status != 0) break;
    }
    p += got;
    offset += got;
    *read += got;
  }
  // A read that got all its bytes leaves retrieve and session open, so a following sequential read
  // can carry on in the same BLOB. A zero-length read also ends here.
  if (*read == len) {
#if KORVANE_MT
    PGN_ASSERT(pthread_mutex_unlock(&(ih->mivo_info->mivo_retrieve_lock)) == 0);
#endif
    return 0;
  }
  // At the end of the data or after an error the connection's read state is closed, the retrieve
  // before the transaction. The results of these steps do not change the answer.
  if (mi->retrieve != nullptr) finish_mivo_retrieve(ih);
  if (mi->session_started != 0) finish_mivo_session(ih);
#if KORVANE_MT
  PGN_ASSERT(pthread_mutex_unlock(&(ih->mivo_info->mivo_retrieve_lock)) == 0);
#endif
  return status;
}

// Adds a range of the source image to the target without reading its data here: the block store is
// given the source BLOB's tag and an offset in place of memory. Position, gaps and full BLOBs work
// as in pgnmivo_write_gp, and both kinds of chunk can share a BLOB. The source is used only for
// extent lookups; store, timings and counters are the target's. On failure `included` counts the
// bytes of the chunks completed so far.
pgn_error_t pgnmivo_include_in_image_gp(image_handle_t* source, uint64_t source_offset,
                                        uint64_t len, image_handle_t* target,
                                        uint64_t target_offset, uint64_t* included) {
  PGN_ASSERT(source != nullptr && source->mivo_info != nullptr);
  PGN_ASSERT(target != nullptr && target->mivo_info != nullptr);
  pgnmivo_info_t* tm = target->mivo_info;
  // Unlike the write, this does not finish an open retrieve of the target; the caller has to have
  // done so.
  PGN_ASSERT(tm->retrieve == nullptr);
  *included = 0;
  if (!blob_size_usable(tm->blob_size)) return MI_STS_EINTERNAL;
  if (target_offset < tm->next_offset) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "MIVO seek back from offset %#" PRIx64 " not allowed\n",
            tm->next_offset);
    return MI_STS_EINVAL;
  }
  if (target_offset > tm->next_offset) {
    if (tm->blob_length != 0) {
      PGN_LOG(PGN_LOG_INFO, nullptr,
              "MIVO gap from offset %#" PRIx64 " to %#" PRIx64 " found. Finish processing\n",
              tm->next_offset, target_offset);
      const pgn_error_t st = finish_blob_in_image_gp(target);
      if (st != 0) return st;
    }
    tm->next_offset = target_offset;
  }
  if (len == 0) return 0;
  uint64_t remaining = len;
  while (remaining > 0) {
    const uint8_t* tag = nullptr;
    uint64_t tag_offset = 0;
    uint64_t available = 0;
    pgn_error_t st = get_extent_from_server(source, source_offset, &tag, &tag_offset, &available);
    if (st != 0) {
      PGN_LOG(PGN_LOG_ERROR, nullptr,
              "Couldn't get the MIVO source tag for image %s and offset %#" PRIx64 " \n",
              source->image_name, source_offset);
      return st;
    }
    // A sparse range has no tag to refer to, so it cannot be included and is refused just as an
    // offset without an extent is.
    if (tag == nullptr || available == 0) {
      PGN_LOG(PGN_LOG_ERROR, nullptr,
              "No data available in source image %s at offset %#" PRIx64 " \n", source->image_name,
              source_offset);
      return MI_STS_EINVAL;
    }
    // The source's cache may change under later lookups: keep our own copy.
    const tag_holder source_tag = tag_holder::from_api(tag);
    // A chunk must fit the request, the source extent and the room in the target BLOB. With 10 MiB
    // to go, 6 MiB in the extent and 4 MiB of room it is 4 MiB; the next round finds the remaining
    // 2 MiB of the extent in the source's cache and puts them into a new BLOB.
    const uint64_t chunk = std::min({remaining, available, tm->blob_size - tm->blob_length});
    mivo2_error_t rc = ensure_store(target);
    std::string text;
    _mivo2_buffer_t* buffer = nullptr;
    bool attached = false;
    if (rc == 0) {
      std::tie(rc, text) = PGNMIVO_TIMED(target, MM_BUFFER_CREATE, mivo2_buffer_create, 0, &buffer);
      if (rc != 0) {
        buffer = nullptr;
        log_failed_call(rc, text, "MIVO buffer create failed.");
      }
    }
    if (rc == 0) {
      std::tie(rc, text) = PGNMIVO_TIMED(target, MM_BUFFER_ATTACH_TAG, mivo2_buffer_attach_tag,
                                         buffer, source_tag.data(), 0);
      if (rc != 0) log_failed_call(rc, text, "MIVO buffer attach failed.");
      attached = rc == 0;
    }
    // The attached tag stands for the whole source BLOB, so the buffer is moved to where the
    // wanted bytes start before the store takes `chunk` bytes from it.
    if (rc == 0) {
      std::tie(rc, text) =
          PGNMIVO_TIMED(target, MM_BUFFER_SEEK, mivo2_buffer_seek, buffer, tag_offset, 0);
      if (rc != 0) log_failed_call(rc, text, "MIVO buffer seek on tag failed.");
    }
    if (rc == 0) {
      const double t0 = pgn_monotonic_seconds();
      std::tie(rc, text) =
          PGNMIVO_TIMED(target, MM_STORE_BUFFER, mivo2_store_buffer, tm->store, buffer, chunk, 0);
      target->CloseLatencyMS += ms_between(t0, pgn_monotonic_seconds());
      if (rc != 0) log_failed_call(rc, text, "MIVO buffer store failed.");
    }
    if (buffer != nullptr) {
      // Only a tag that was really attached is detached, and this comes before the destroy. A
      // failed seek or store still passes through here.
      if (attached) {
        auto [drc, dtext] = PGNMIVO_TIMED(target, MM_BUFFER_DETACH, mivo2_buffer_detach, buffer, 0);
        if (drc != 0) {
          log_failed_call(drc, dtext, "MIVO buffer detach failed.");
          if (rc == 0) rc = drc;
        }
      }
      auto [drc, dtext] = PGNMIVO_TIMED(target, MM_BUFFER_DESTROY, mivo2_buffer_destroy, buffer, 0);
      if (drc != 0) {
        log_failed_call(drc, dtext, "MIVO buffer destroy failed.");
        if (rc == 0) rc = drc;
      }
    }
    if (rc != 0) return mapped(rc);
    source_offset += chunk;
    tm->next_offset += chunk;
    tm->blob_length += chunk;
    *included += chunk;
    target->IngestSynthBytes += chunk;
    remaining -= chunk;
    PGN_LOG(PGN_LOG_DEBUG, nullptr,
            "Bytes stitched in this iteration %" PRIu64
            ". Total bytes stitched in this call so far %" PRIu64 "\n",
            chunk, *included);
    if (tm->blob_length == tm->blob_size) {
      st = finish_blob_in_image_gp(target);
      if (st != 0) return st;
    }
  }
  return 0;
}

// Takes `bytes` from the image's reserved balance and asks the server for more only when the
// balance is too small. With `ahead`, a small shortfall is rounded up to one BLOB size, so that
// the next calls need no message. On failure the balance is unchanged and nothing is taken from
// it.
pgn_error_t pgnmivo_reserve_lsu_gp(image_handle_t* ih, uint64_t bytes, bool ahead) {
  PGN_ASSERT(ih != nullptr && ih->mivo_info != nullptr);
  pgnmivo_info_t* mi = ih->mivo_info;
  if (ih->reserved_bytes < bytes) {
    const uint64_t missing = bytes - ih->reserved_bytes;
    // With 10 MiB reserved, 16 MiB wanted and 64 MiB BLOBs, 6 MiB are missing. Without `ahead` 6
    // MiB are requested and the balance ends at 0; with it 64 MiB are requested and 58 MiB remain.
    // A shortfall of a BLOB or more is requested exactly.
    const uint64_t amount = ahead && missing < mi->blob_size ? mi->blob_size : missing;
    ost_image_bytes_req req{ih->server_image_id, amount};
    ost_status_reply rep{};
    const int sent = pgn_wire()->mi_send(ih->mi_client, OST_RESERVE_LSUSPACE, &req, &rep);
    if (sent != 0) {
      PGN_LOG(PGN_LOG_ERROR, nullptr, "Message(MI_RESERVE_LSUSPACE) Send Failed:%d\n", sent);
      miFreeReply(OST_RESERVE_LSUSPACE, &rep);
      return send_status(sent);
    }
    const pgn_error_t status = static_cast<pgn_error_t>(rep.status);
    miFreeReply(OST_RESERVE_LSUSPACE, &rep);
    if (status != 0) {
      PGN_LOG(ahead ? PGN_LOG_INFO : PGN_LOG_ERROR, nullptr,
              "Received error(%d) from server, MI_RESERVE_LSUSPACE for %lld bytes failed\n",
              static_cast<int>(status), static_cast<long long>(amount));
      return status;
    }
    ih->reserved_bytes += amount;
  }
  // Cannot wrap: the balance either covered `bytes` already or was raised by at least what was
  // missing.
  ih->reserved_bytes -= bytes;
  return 0;
}

// Like pgnmivo_reserve_lsu_gp it draws on the balance, but it asks the server only whether there
// is space. The request carries the image and not the amount, and a positive answer is taken as
// credit for one BLOB size. A failed check leaves the balance as it was.
pgn_error_t pgnmivo_check_space(image_handle_t* ih, uint64_t bytes) {
  PGN_ASSERT(ih != nullptr && ih->mivo_info != nullptr);
  if (ih->reserved_bytes < bytes) {
    mi_check_space_req req{0, ih->server_image_id};
    mi_check_space_rep rep{};
    const int sent = pgn_wire()->mi_send(ih->mi_client, OST_CHECK_SPACE, &req, &rep);
    if (sent != 0) {
      PGN_LOG(PGN_LOG_ERROR, nullptr, "Message (MI_CHECK_SPACE) Send Failed:%d\n", sent);
      miFreeReply(OST_CHECK_SPACE, &rep);
      return send_status(sent);
    }
    const pgn_error_t status = static_cast<pgn_error_t>(rep.status);
    miFreeReply(OST_CHECK_SPACE, &rep);
    if (status == MI_STS_ENOSPC) {
      PGN_LOG(PGN_LOG_ERROR, nullptr, "MI_CHECK_SPACE failed: no space\n");
      return status;
    }
    if (status != 0) {
      PGN_LOG(PGN_LOG_ERROR, nullptr, "MI_CHECK_SPACE failed: error %d\n",
              static_cast<int>(status));
      return status;
    }
    ih->reserved_bytes += ih->mivo_info->blob_size;
  }
  // A granted check may still leave the balance short of `bytes`.
  ih->reserved_bytes = ih->reserved_bytes > bytes ? ih->reserved_bytes - bytes : 0;
  return 0;
}
