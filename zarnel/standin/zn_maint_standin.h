// Stand-ins of the local store's verification, server side and
// maintenance: the server's connection handler, the settings transactions,
// replication's caller, the verify scrub and the cluster tree
// verification. Each answers as zn_standin.h says. The verify-scrub types'
// text form is real, in zarnel/settings/zn_scrub_types.h. Deleted piece by
// piece by the commits that land each service.
#ifndef ZARNEL_STANDIN_ZN_MAINT_STANDIN_H
#define ZARNEL_STANDIN_ZN_MAINT_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct array_t;
struct cs_t;
struct log_object;
struct rope;
struct transact_t;
struct zn_blob;
struct zn_blocklet_quarantine;
struct zn_client;
struct zn_cluster_view;
struct zn_server;
struct zn_session_handle;
struct zn_settings;
struct zn_settings_array;
struct zn_transaction;
struct zn_verify_scrub;
struct zn_zarnel;

namespace zn {

// What a test puts behind the quarantine and repair stand-ins
// (zn_standin.h, scoped_standin_fake). Each method answers for the
// stand-in of the same name; one it does not override answers as the
// stand-in would. Called from any thread: a fake guards itself.
class maint_standin_fake {
 public:
  virtual ~maint_standin_fake() = default;
  virtual u64 quarantine_create(zn_transaction*, zn_blob*, log_object*,
                                zn_blocklet_quarantine** out) {
    *out = nullptr;
    return zn_standin_not_supported("zn_blocklet_quarantine_create");
  }
  virtual u64 quarantine_record(zn_blocklet_quarantine*, zn_cluster_view*, u32 /*cluster*/,
                                u32 /*index*/, const char* /*reason*/, rope* /*detail*/) {
    return zn_standin_not_supported("zn_blocklet_quarantine_record");
  }
  virtual u64 quarantine_report_low_references(zn_blocklet_quarantine*) {
    return zn_standin_not_supported("zn_blocklet_quarantine_report_low_references");
  }
  virtual u64 repair_cluster_blocklets(zn_zarnel*, zn_cluster_view*, u32 /*cluster*/,
                                       u32* /*status*/, log_object*) {
    return zn_standin_not_supported("zn_repair_cluster_blocklets");
  }
};

}  // namespace zn

inline zn::maint_standin_fake* zn_maint_standin_fake() {
  return zn::standin_fake<zn::maint_standin_fake>();
}

// ------------------------------------------------------------------ server side

// SetSettings (id 27): the client sends an array on channels 1 to 4; the
// server applies it to the pool.
inline u64 zn_trans_set_settings_client(transact_t*, const zn_settings_array*) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_trans_set_settings_server(transact_t*, zn_zarnel*) { return ZN_STANDIN_ERROR(); }
// Report, kind "Settings": the server sends the pool's settings; the client
// receives them into a new array.
inline u64 zn_trans_report_server(transact_t*, zn_zarnel*) { return ZN_STANDIN_ERROR(); }
inline u64 zn_trans_report_client(transact_t*, zn_settings_array** out) {
  if (out != nullptr) *out = nullptr;
  return ZN_STANDIN_ERROR();
}
// ServerGet: the settings text the server half sends.
inline u64 zn_save_server_text(const zn_settings*, rope* /*out*/) { return ZN_STANDIN_ERROR(); }

// Replicates a BLOB between a local session and a remote server with ZNP4;
// code 10010 "Unable to start replication" when a push leaves the request
// unstarted without an error.
inline u64 zn_handle_replicate_blobs(zn_session_handle*, zn_client*, const u8* /*tag*/,
                                     u32 /*tag_width*/, u8* /*result_tag*/, log_object*) {
  return ZN_STANDIN_ERROR();
}

// ------------------------------------------------------------------ quarantine and repair

// The blocklet quarantine of one BLOB read: suspect blocklets are recorded
// in it with their forensics. REQUIRES: a started transaction ("Must
// supply started transaction object."). *out is the caller's, freed by
// zn_blocklet_quarantine_report_low_references; NULL on failure.
inline u64 zn_blocklet_quarantine_create(zn_transaction* transaction, zn_blob* blob,
                                         log_object* log, zn_blocklet_quarantine** out) {
  if (auto* fake = zn_maint_standin_fake())
    return fake->quarantine_create(transaction, blob, log, out);
  if (out != nullptr) *out = nullptr;
  return ZN_STANDIN_ERROR();
}
// Records a suspect or corrupt blocklet with a reason and a detail text
// (the caller keeps the rope).
inline u64 zn_blocklet_quarantine_record(zn_blocklet_quarantine* quarantine, zn_cluster_view* view,
                                         u32 cluster, u32 index, const char* reason, rope* detail) {
  if (auto* fake = zn_maint_standin_fake())
    return fake->quarantine_record(quarantine, view, cluster, index, reason, detail);
  return ZN_STANDIN_ERROR();
}
// Writes the summary of the low-count blocklets ("Cluster %u had the
// following blocklets with low reference counts:") to the corruption
// forensics and frees the quarantine, even on failure. REQUIRES: the
// transaction still open.
inline u64 zn_blocklet_quarantine_report_low_references(zn_blocklet_quarantine* quarantine) {
  if (auto* fake = zn_maint_standin_fake())
    return fake->quarantine_report_low_references(quarantine);
  return ZN_STANDIN_ERROR();
}
// Repairs the referenced blocklets of a cluster from other copies; *status
// tells what was done (callers of the retrieve path ignore it).
inline u64 zn_repair_cluster_blocklets(zn_zarnel* pool, zn_cluster_view* view, u32 cluster,
                                       u32* status, log_object* log) {
  if (auto* fake = zn_maint_standin_fake())
    return fake->repair_cluster_blocklets(pool, view, cluster, status, log);
  return ZN_STANDIN_ERROR();
}

// ------------------------------------------------------------------ verification

// Applies the enabled scrub types at run time.
inline void zn_verify_scrub_set_types(zn_verify_scrub*, log_object*) { ZN_STANDIN_ASSERT(void); }
// Stops the scrub thread and frees the scrub.
inline void zn_verify_scrub_destroy(zn_verify_scrub*) { ZN_STANDIN_ASSERT(void); }

// Runs the cluster table verification.
inline u64 zn_verify_cluster_tree_run(zn_zarnel*, log_object*) { return ZN_STANDIN_ERROR(); }

// ------------------------------------------------------------------ work-queue jobs

// The five work-queue callbacks (pool/zn_work_queue.h) of the verification
// jobs: verify cluster (type 0), verify scrub clusters fast (1) and verify
// scrub BLOBs fast (2). The handle is the job's context.
#define ZN_STANDIN_WORK_CALLBACKS(prefix)                                            \
  inline u32 prefix##_execute(void*, log_object*) { return ZN_STANDIN_ASSERT(u32); } \
  inline void prefix##_progress(void*, u64*, u64*) { ZN_STANDIN_ASSERT(void); }      \
  inline i32 prefix##_compare(void*, void*) { return ZN_STANDIN_ASSERT(i32); }       \
  inline void prefix##_merge(void*, void*) { ZN_STANDIN_ASSERT(void); }              \
  inline void prefix##_destroy(void*, log_object*) { ZN_STANDIN_ASSERT(void); }
ZN_STANDIN_WORK_CALLBACKS(zn_verify_cluster_work)
ZN_STANDIN_WORK_CALLBACKS(zn_verify_scrub_clusters_fast_work)
ZN_STANDIN_WORK_CALLBACKS(zn_verify_scrub_blobs_fast_work)
#undef ZN_STANDIN_WORK_CALLBACKS

#endif
