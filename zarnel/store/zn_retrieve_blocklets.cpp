#include "zarnel/store/zn_retrieve_blocklets.h"

#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_blocklet_quarantine.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_repair_cluster.h"
#include "zarnel/store/zn_retrieve_blocklet.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/pool/zn_zarnel.h"

namespace {

constexpr const char* kMissing = "BLOB or blocklet data is missing or corrupt.";
constexpr hx_compress_set kPlain = ~hx_compress_set{0};

// Check-out flags of the view: 0 the header alone, 1 with the body.
constexpr u32 kHeaderOnly = 0;
constexpr u32 kWithBody = 1;

u64 corrupt(const char* site) {
  return es_create(ZN_ERROR_CORRUPTION, "Internal reference #%s.", site);
}

u64 not_in_cluster(u32 cluster, u64 partial_hash) {
  u64 es = corrupt("6C0E91A2");
  es_add(es, "Cluster %u does not contain blocklet with partial hash %lx.", cluster, partial_hash);
  es_add(es, "%s", kMissing);
  return es;
}

// Whether a job's blocklet is the same as the one before it in the group
// (a BLOB may hold one blocklet twice): its count is judged once a read.
bool same_as_previous(const zn_retrieve_job* jobs, u64 i) {
  return i > 0 && jobs[i - 1].index == jobs[i].index;
}

// A zero count on a blocklet not already suspect: the data is still
// delivered, but the count is wrong somewhere, so say so and keep the
// blocklet's forensics with the reading transaction.
void report_zero_count(zn_cluster* cluster, const zn_retrieve_job& job, log_object* log) {
  if (log != nullptr) {
    rope* hash = zn_cluster_blocklets_get_hash_text(zn_cluster_get_blocklets(cluster), job.index);
    log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
               "Cluster %u contains a blocklet with hash %s, whose reference count was too low. "
               "Reference count was 0. Flagged as suspect.",
               job.cluster, rope_cstr(hash));
    rope_destroy(hash);
  }
  if (job.quarantine == nullptr) return;
  // The forensics are a side record: the quarantine logs what it fails
  // to keep and never fails a read whose data is good.
  zn_blocklet_quarantine_record(job.quarantine, log, cluster, job.index, ZN_QUARANTINE_REASON_LOW,
                                rope_create(ZN_QUARANTINE_DETAIL_ZERO_RETRIEVE));
}

// What the read reports of each blocklet, recorded in its parsed blocklet
// for callers that asked for stored forms (a set other than all ones).
void update_parsed(const zn_settings* settings, zn_retrieve_job* jobs, u64 count,
                   const std::vector<zn_cluster_blocklet_request>& requests) {
  // Settings made before 115.2 kept no incompressible mark in the table: a
  // plain, not skipped blocklet of a compressing pool was incompressible.
  const bool old_settings = !zn_settings_version_at_least(settings, 115, 2);
  const i64 function = zn_settings_get_integer(settings, ZN_SETTING_CompressionFunction);
  const bool compressing = function != 0 && function != 6 && function != 11;
  for (u64 i = 0; i < count; i++) {
    zn_parsed_blocklet* parsed = jobs[i].parsed;
    HX_ASSERT(parsed != nullptr, "Expecting parsed blocklet.");
    const zn_cluster_blocklet_request& r = requests[i];
    if ((r.flags & ZN_BLOCKLET_FLAG_INCOMPRESSIBLE) != 0) {
      parsed->flags |= ZN_BLOCKLET_INCOMPRESSIBLE;
    } else if (old_settings && compressing &&
               (r.flags & (ZN_BLOCKLET_FLAG_COMPRESSED | ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION)) ==
                   0) {
      parsed->flags |= ZN_BLOCKLET_INCOMPRESSIBLE;
    }
    if (r.returned_compressed) {
      parsed->flags |= ZN_BLOCKLET_COMPRESSED;
      parsed->compressed_length = r.length;
    } else {
      HX_ASSERT((parsed->flags & ZN_BLOCKLET_COMPRESSED) == 0,
                "Parsed blocklet is erroneously flagged as compressed.");
    }
  }
}

// One pass over the cluster: find, judge the counts, read in table order.
u64 read_group(zn_zarnel* pool, u32 number, hx_compress_set compression,
               zn_cluster_context* context, zn_cluster_view* view, zn_retrieve_job* jobs, u64 count,
               log_object* log) {
  if (u64 es = zn_error_check_termination()) return es;
  zn_cluster* cluster = nullptr;
  if (u64 es = zn_cluster_view_check_out(view, log, number, kHeaderOnly, &cluster)) return es;

  u64 es = 0;
  bool low_count = false;
  const bool tolerate_zero = zn_cluster_view_tolerates_zero_references(view);
  for (u64 i = 0; i < count; i++) {
    zn_retrieve_job& job = jobs[i];
    const i64 index = zn_cluster_find_blocklet_key(cluster, job.partial_hash);
    if (index < 0) {
      es = not_in_cluster(number, job.partial_hash);
      break;
    }
    job.index = static_cast<u32>(index);
    zn_cluster_blocklet_entry entry;
    zn_cluster_get_blocklet_entry(cluster, job.index, &entry);
    // Delivered plain, a blocklet must fill its job exactly: a longer one
    // would run past the destination, a shorter one leave stale bytes in
    // it. A BLOB list and a cluster table that disagree are corrupt.
    if (compression == kPlain && entry.length != job.length) {
      es = corrupt("2F7A53C8");
      es_add(es, "Cluster %u blocklet with partial hash %lx holds %u bytes, %lu were expected.",
             number, job.partial_hash, entry.length, job.length);
      es_add(es, "%s", kMissing);
      break;
    }
    if (job.parsed != nullptr) {
      if ((entry.flags & ZN_BLOCKLET_FLAG_META_DATA) != 0)
        job.parsed->flags |= ZN_BLOCKLET_META_DATA;
      job.parsed->input_length = entry.data_length;
    }
    if (entry.reference_count == 0 && (entry.flags & ZN_BLOCKLET_FLAG_SUSPECT) == 0 &&
        !tolerate_zero) {
      low_count = true;
      if (!same_as_previous(jobs, i)) report_zero_count(cluster, job, log);
    }
  }
  if (low_count) zn_cluster_header_mark_suspect(zn_cluster_get_header(cluster), log);

  if (es == 0) {
    zn_retrieve_job_sort(jobs, count);
    std::vector<zn_cluster_blocklet_request> requests(count);
    for (u64 i = 0; i < count; i++) zn_retrieve_job_to_read_request(&requests[i], &jobs[i]);
    es = zn_cluster_view_read_blocklets(view, log, cluster, compression, context, requests.data(),
                                        static_cast<u32>(count));
    if (es == 0 && compression != kPlain && count > 0)
      update_parsed(zn_zarnel_get_settings(pool), jobs, count, requests);
  }
  return es_merge(es, zn_cluster_view_check_in(view, cluster, 0));
}

// A corrupt cluster: scan its body (marking what is bad), then put back
// what its BLOBs reference from other copies. Corruption found by the scan
// is what the repair is for, so only other failures end the fetch.
u64 verify_and_repair(zn_zarnel* pool, u32 number, zn_cluster_context* context,
                      zn_cluster_view* view, log_object* log) {
  zn_cluster* cluster = nullptr;
  if (u64 es = zn_cluster_view_check_out(view, log, number, kWithBody, &cluster)) return es;
  bool corrupt = false;  // what the scan found is the repair's to put back
  u64 es = zn_cluster_view_verify_cluster(view, log, context, cluster, 1, &corrupt);
  if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
    es_free(es);
    es = 0;
  }
  es = es_merge(es, zn_cluster_view_check_in(view, cluster, 0));
  if (es != 0) return es;
  u32 status = 0;  // what was repaired: the second read tells us what matters
  return zn_repair_cluster_blocklets(pool, view, number, &status, log);
}

}  // namespace

u64 zn_retrieve_blocklets_fetch(zn_zarnel* pool, u32 cluster, hx_compress_set compression,
                                zn_cluster_context* context, zn_cluster_view* view,
                                zn_retrieve_job* jobs, u64 count, log_object* log) {
  if (cluster > zn_cluster_view_get_highest_cluster_number(view)) {
    u64 es = corrupt("5B0D1E74");
    es_add(es, "Request for non-existent cluster %u. Ignored.", cluster);
    es_add(es, "%s", kMissing);
    return es;
  }
  if (cluster == 0) {
    for (u64 i = 0; i < count; i++) {
      HX_ASSERT(jobs[i].cluster == 0, "Blocklet is not a pattern blocklet.");
      zn_retrieve_fill_pattern(jobs[i].destination, jobs[i].length, jobs[i].pattern);
    }
    return 0;
  }
  for (u64 i = 0; i < count; i++)
    HX_ASSERT(jobs[i].cluster == cluster, "Retrieve job for cluster %u in a group of cluster %u.",
              jobs[i].cluster, cluster);

  u64 es = read_group(pool, cluster, compression, context, view, jobs, count, log);
  if (es == 0 || es_code(es) != ZN_ERROR_CORRUPTION) return es;
  es_free(es);
  if (u64 repair = verify_and_repair(pool, cluster, context, view, log)) return repair;
  return read_group(pool, cluster, compression, context, view, jobs, count, log);
}

u64 zn_retrieve_find_blob(zn_session_handle* session, const zn_blob_tag* tag, u32 lock_type,
                          log_object* log, zn_blob** blob, zn_zarnel** pool) {
  *blob = nullptr;
  *pool = nullptr;
  u64 es = zn_session_handle_find_local_blob(session, zn_blob_tag_get_bytes(tag), lock_type, log,
                                             blob, pool);
  if (es != 0) *pool = nullptr;  // found nowhere: no pool to read it from
  return es;
}

u64 zn_retrieve_set_blob_flag(zn_blob* blob, log_object* log, u32 flag, bool value) {
  if (zn_blob_test_flag(blob, flag) == value) return 0;
  if (u64 es = zn_blob_lock(blob, log, ZN_BLOB_LOCK_WRITE)) return es;
  zn_blob_set_flag(blob, log, flag, value);
  // A stored instance changes only its header: a whole save would first
  // demand a map without holes, which the damaged BLOB being marked need
  // not have.
  u64 es = zn_blob_is_written(blob) ? zn_blob_update_header(blob, false, false, log)
                                    : zn_blob_save(blob, log);
  // A failed save leaves the change in this handle alone: the flag would
  // then read as set while the disk says otherwise, and the next call
  // would skip the write. Re-read the stored header so the handle tells
  // the truth and a later call tries again.
  if (es != 0) {
    es = es_merge(es, zn_blob_reload_locked(blob, log));
    // The unlock checks that nothing is left unsaved: reloaded, the
    // handle is the disk's and the save writes nothing; a failed reload
    // leaves the change, which the save tries once more.
    es = es_merge(es, zn_blob_save(blob, log));
  }
  zn_blob_unlock(blob);
  return es;
}
