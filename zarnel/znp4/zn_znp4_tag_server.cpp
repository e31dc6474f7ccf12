/*
 * Answers the tag requests already buffered on a channel, telling a source which BLOBs it need not
 * send. Each request is read, tried as a reference increment on the engine session, and answered
 * with one reply; an absent BLOB of no bytes is stored on the spot. Replies gather in the channel
 * and are flushed together at the end or on the first failure. The caller's outcome holds the
 * latest request's tag and corrupt flag, and a running count of served BLOBs.
 */
#include "zarnel/znp4/zn_znp4_tag_server.h"

#include <cstring>
#include <string>

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/znp4/zn_znp4_msg.h"

namespace {

void statistic(const zn_znp4_server_link& link, u32 id, i64 amount) {
  // An error from the counter is dropped, so statistics cannot fail a request.
  if (u64 es = link.session->add_statistic(id, amount)) es_free(es);
}

void debug(log_object* log, const char* format, const std::string& tag) {
  if (log) log_printf(log, LOG_DEBUG, nullptr, nullptr, 0, format, zn_znp4_tag_hex(tag).c_str());
}

// The pool's tag of a BLOB of no bytes, "" when the pool has none (a
// sequence tag names a store, not its data).
std::string empty_tag(const zn_znp4_server_link& link) {
  const i64 mode = zn_settings_get_integer(link.settings, ZN_SETTING_BLOBTag);
  if (mode != 0 && mode != 1) return "";
  signature* sg = sg_create(zn_settings_get_hash_function(link.settings));
  u8 answer[SG_MAX_WIDTH] = {};
  // Nothing is fed to the signature first, so this is the hash of zero bytes; the tag is its
  // leading bytes, up to the pool's tag width.
  sg_retrieve(sg, answer);
  sg_destroy(sg);
  return std::string(reinterpret_cast<const char*>(answer),
                     zn_settings_get_tag_width(link.settings));
}

// Stores the empty BLOB under `tag`.
u64 store_empty(const zn_znp4_server_link& link, const std::string& tag) {
  zn::parsed_store_options options;
  zn::parsed_store_port* store = nullptr;
  u64 es = link.session->create_parsed_store(options, &store);
  if (es) return es;
  // Finishing without adding any data makes the BLOB empty. The store is destroyed whether or not
  // this succeeds.
  es = store->finish(reinterpret_cast<const u8*>(tag.data()));
  store->destroy();
  return es;
}

// One request: the result, and the failure (result 4) to send and return.
u32 answer(const zn_znp4_server_link& link, transact_t* t, log_object* log, u32 version,
           const zn_znp4_tag_request& request, const std::string& tag, u64* failure,
           zn_znp4_tag_outcome* out) {
  *failure = 0;
  // The session calls below get only a pointer to the tag, without a length, so its width must be
  // checked first.
  if (tag.empty() || tag.size() != zn_settings_get_tag_width(link.settings)) {
    *failure = es_create(ZN_ERROR_ZNP4_PROTOCOL, "Tag request without a BLOB tag.");
    return ZN_ZNP4_TAG_FAILED;
  }
  statistic(link, ZN_STAT_TARGET_REPLICATE_COUNT, 1);
  const bool update =
      zn_settings_get_integer(link.settings, ZN_SETTING_UpdateReplicatedBlobReferenceCounts) == 1;
  // With the setting off the call below still runs, adding 0 references: a request for 3 then only
  // finds out whether the BLOB is present.
  const u64 references = update ? request.reference_count : 0;
  zn_operation_statistics statistics;
  zn_operation_statistics_initialise(&statistics);
  // A target that defers the BLOB tree's flush lets the store keep the
  // increment until its own flush; the "Replicated" line below is this
  // server's, so the store logs nothing of its own.
  const bool defer =
      zn_settings_get_integer(link.settings, ZN_SETTING_ReplicateDeferBlobTreeFlush) == 1;
  u64 es = link.session->increment_reference_count(reinterpret_cast<const u8*>(tag.data()),
                                                   references, false, false, defer, &statistics);
  if (es) {
    const u32 code = es_code(es);
    // Corruption is a result for the source, not a failure: the error is freed, and the run goes
    // on to the next request.
    if (code == ZN_ERROR_CORRUPTION) {
      es_free(es);
      debug(log, "Replication matched corrupt BLOB %s.", tag);
      return ZN_ZNP4_TAG_CORRUPT;
    }
    // Not found and not supported both mean that the source must send the BLOB; other errors end
    // the run.
    if (code != ZN_ERROR_BLOB_NOT_FOUND && code != ZN_ERROR_NOT_SUPPORTED) {
      *failure = es;
      return ZN_ZNP4_TAG_FAILED;
    }
    es_free(es);
    debug(log,
          code == ZN_ERROR_BLOB_NOT_FOUND ? "Replication not present BLOB %s."
                                          : "Store parsed tag not supported BLOB %s.",
          tag);
    statistic(link, ZN_STAT_OP_STORE_BLOB_COUNT, -1);
    // An empty BLOB needs no data from the source, so it can be stored here. A pool without an
    // empty tag returns "", which cannot equal the tag, as that was checked to be non-empty.
    if (request.blob_length != 0 || tag != empty_tag(link)) return ZN_ZNP4_TAG_NOT_PRESENT;
    if ((es = store_empty(link, tag))) {
      debug(log, "Replication failed on BLOB %s.", tag);
      *failure = es;
      return ZN_ZNP4_TAG_FAILED;
    }
    debug(log, "Replication stored BLOB %s.", tag);
  } else {
    debug(log,
          request.reference_count != 0 ? "Replication matched and incremented BLOB %s."
                                       : "Replication matched BLOB %s.",
          tag);
  }
  // A matched BLOB and a newly stored empty one both arrive here and count as served.
  out->served++;
  zn_znp4_log_replicated_blob(link, log, t,
                              request.reference_count == 0 ? zn_znp4_replicated::skip_reference
                                                           : zn_znp4_replicated::matching,
                              tag, nullptr);
  statistic(link, ZN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, static_cast<i64>(request.blob_length));
  // Versions below this one get a plain match; later ones also learn whether this target applies
  // reference updates.
  if (version < ZN_ZNP4_VERSION_UPDATES) return ZN_ZNP4_TAG_MATCHED;
  return update ? ZN_ZNP4_TAG_MATCHED_UPDATED : ZN_ZNP4_TAG_MATCHED_NOT_UPDATED;
}

}  // namespace

u64 zn_znp4_tag_server_run(const zn_znp4_server_link& link, transact_t* t, u16 ch, log_object* log,
                           u32 version, zn_znp4_tag_outcome* out, hx_observe_t* observe) {
  u64 written = 0;
  // The loop does not wait: it ends once the channel holds no bytes, so waiting for more requests
  // is left to the caller.
  while (tr_bytes_available(t, ch) > 0) {
    if (u64 es = ms_check_termination()) return es;
    zn_znp4_tag_request request;
    zn_znp4_tag_request_initialise(&request);
    u64 es = zn_znp4_tag_request_read(&request, t, ch);
    if (es) {
      zn_znp4_tag_request_finalise(&request);
      return es;
    }
    std::string tag;
    if (request.tag) {
      tag.assign(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(request.tag)),
                 zn_blob_tag_get_width(request.tag));
    }
    out->tag = tag;
    out->corrupt = (request.flags & ZN_ZNP4_TAG_SOURCE_CORRUPT) != 0;
    if (observe) {
      hx_observe_set_value(observe, "Update Reference Counts on Target",
                           request.reference_count != 0 ? "Yes" : "No", 0);
    }
    u64 failure = 0;
    const u32 result = answer(link, t, log, version, request, tag, &failure, out);
    zn_znp4_tag_reply reply;
    zn_znp4_tag_reply_initialise(&reply);
    reply.tag = request.tag;
    // The reply now owns the tag; clearing it here keeps the two finalise calls from releasing it
    // twice.
    request.tag = nullptr;
    reply.result = result;
    reply.error = failure;
    es = zn_znp4_tag_reply_write(&reply, t, ch);
    // The failure is only lent to the reply for writing. It is detached before the finalise
    // because it is returned to the caller below.
    reply.error = 0;
    zn_znp4_tag_reply_finalise(&reply);
    zn_znp4_tag_request_finalise(&request);
    written++;
    if (es || failure) {
      // A failed request's reply is flushed too, so that the source sees result 4 before the run
      // ends; a transaction already in error is left alone.
      if (!tr_has_error(t)) {
        if (u64 f = tr_flush(t, ch)) es = es_merge(es, f);
      }
      return es_merge(failure, es);
    }
  }
  // One flush serves the whole batch: three buffered requests give three writes and a single
  // flush.
  if (written > 0 && !tr_has_error(t)) return tr_flush(t, ch);
  return 0;
}
