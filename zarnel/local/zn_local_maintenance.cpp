#include "zarnel/local/zn_local_maintenance.h"

#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/engine/zn_access_mode.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_maintenance.h"
#include "zarnel/maint/zn_compact.h"
#include "zarnel/maint/zn_liberate.h"
#include "zarnel/maint/zn_query_iterator.h"
#include "zarnel/maint/zn_report.h"
#include "zarnel/maint/zn_verify.h"
#include "zarnel/pool/zn_rcvol_phase.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_blob_tree_defrag.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_dump.h"
#include "zarnel/store/zn_flush.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

// A u32 list as the engines take it (NULL for none); the caller destroys it.
array_t* cluster_array(const u32* clusters, u64 count) {
  if (clusters == nullptr || count == 0) return nullptr;
  array_t* a = array_create_with_capacity(sizeof(u32), count);
  array_append_elements(a, clusters, count);
  return a;
}

// ------------------------------------------------------------ the BLOB report cursor

// Every live instance of every tag (the report shows repeated instances
// one row each), in tag order from the start tag. The iterator takes no
// protection: a row is a snapshot of the header, and a BLOB deleted
// between two rows is simply not met.
class blob_report final : public zn::blob_report_port {
 public:
  blob_report(zn_transaction* t, log_object* log, const u8* start_tag)
      : t_(t),
        log_(log),
        blobs_(zn_blob_iterator_create_from_tag(
            zn_zarnel_get_blob_tree(zn_transaction_get_zarnel(t)), start_tag, 0)) {}

  u64 next(zn::blob_report_row* row, bool* end) override {
    *end = false;
    // A long report must not outlive a termination of the server.
    if (rows_ > 0) {
      if (u64 es = zn_error_check_termination()) return es;
    }
    // Each row under its own shared read: a report paged by a client does
    // not keep deletions and compactions out between two rows.
    u64 es = zn_transaction_start_operation(t_, log_, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE,
                                            ZN_ACCESS_WAIT);
    if (es != 0) return es;
    zn_blob* blob = nullptr;
    es = zn_blob_iterator_next(blobs_, log_, &blob);
    if (es == 0 && blob == nullptr) *end = true;
    if (es == 0 && blob != nullptr) {
      ++rows_;
      zn::blob_report_row r;
      r.position = rows_;
      r.sequence = zn_blob_get_sequence_number(blob);
      r.blob_references = zn_blob_get_blob_reference_count(blob);
      r.blocklet_references = zn_blob_get_blocklet_reference_count(blob);
      r.length = zn_blob_get_length(blob);
      r.blocklets = zn_blob_get_blocklet_count(blob);
      r.flags = zn_blob_get_flags(blob);
      r.tag_width = static_cast<u32>(zn_blob_get_tag_width(blob));
      zn_blob_get_tag(blob, r.tag);
      es = zn_dump_blob_summary(blob, t_, &r.unique_clusters, &r.start_cluster, &r.end_cluster);
      zn_blob_destroy(blob);
      if (es == 0) *row = r;
    }
    zn_transaction_finish_operation(t_);
    return es;
  }

  void destroy() override { delete this; }

 private:
  ~blob_report() override { zn_blob_iterator_destroy(blobs_); }

  zn_transaction* t_;
  log_object* log_;
  zn_blob_iterator* blobs_;  // owned
  u64 rows_ = 0;             // rows returned so far
};

// ------------------------------------------------------------ the query iterator

// The store's query iterator behind the port's interface: each next takes
// the transaction's operation in shared read for its own duration, so a
// listing paged by a client keeps nothing out between two calls.
class query_iterator final : public zn::query_iterator_port {
 public:
  query_iterator(zn_transaction* t, log_object* log, const u8* start_tag)
      : width_(zn_settings_get_tag_width(zn_zarnel_get_settings(zn_transaction_get_zarnel(t)))),
        query_(start_tag == nullptr ? zn_query_iterator_create_all(t, log)
                                    : zn_query_iterator_create_from(t, log, start_tag)) {}

  u64 next(log_object* log, zn::blob_attributes* out) override {
    *out = zn::blob_attributes{};
    zn::blob_attributes a;
    const u64 es =
        zn_query_iterator_next(query_, log, a.tag, &a.reference_count, &a.length, &a.flags,
                               &a.unique_clusters, &a.lowest_cluster, &a.highest_cluster, &a.value);
    if (es != 0) return es;
    // The store's end is an all-zero tag; a listing's end is an empty one.
    bool end = true;
    for (u32 i = 0; i < width_; i++) end = end && a.tag[i] == 0;
    if (end) return 0;
    a.tag_length = width_;
    *out = a;
    return 0;
  }

  void destroy() override { delete this; }

 private:
  ~query_iterator() override { zn_query_iterator_destroy(query_); }

  u32 width_;                 // the store's tag width
  zn_query_iterator* query_;  // owned
};

// ------------------------------------------------------------ the port

class local_maintenance final : public zn::maintenance_port {
 public:
  local_maintenance(zn_transaction* t, log_object* log)
      : t_(t), log_(log), prior_observe_(zn_transaction_get_observe(t)) {}

  // A running liberation's thread reads the transaction's observe object
  // until it is waited for: a new one is handed to the transaction then.
  void set_observe(hx_observe_t* observe) override {
    observe_set_ = true;
    if (liberating_) {
      deferred_observe_ = observe;
      observe_deferred_ = true;
      return;
    }
    zn_transaction_set_observe(t_, observe);
  }

  u64 highest_cluster(u32* out) override {
    *out = zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t_));
    return 0;
  }

  // ---- compaction

  u64 compact_start(u32 flags, log_object* log, u32* batch_count) override {
    *batch_count = 0;
    if (compaction_ != nullptr) return already_in_operation();
    if (u64 es = zn_compact_start(t_, flags, &compaction_, log)) return es;
    figures_ = {};
    if (zn_verify_references_online_is_rebuilding(zn_zarnel_get_states(pool())))
      log_optional(log, LOG_INFORMATION,
                   "RCVOL is preparing or rebuilding and may prevent some clusters from being "
                   "compacted.");
    const i64 batch = zn_settings_get_integer(settings(), ZN_SETTING_CompactClustersBatchCount_);
    *batch_count = static_cast<u32>(batch < 1 ? 1 : batch);
    return 0;
  }

  u64 compact_run(u32 batch_count, bool* finished) override {
    *finished = false;
    if (compaction_ == nullptr)
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Compaction is not started.");
    const u64 es = zn_compact_run(compaction_, batch_count, finished);
    keep_figures();
    return es;
  }

  u64 compact_figures(zn::compact_figures* out) override {
    keep_figures();
    *out = figures_;
    return 0;
  }

  // The figures of a stopped compaction stay readable: a client asks for
  // them after it stopped.
  u64 compact_stop() override {
    if (compaction_ == nullptr) return 0;
    keep_figures();
    const u64 es = zn_compact_stop(compaction_);
    compaction_ = nullptr;
    return es;
  }

  // ---- the BLOB tree, deletion, flush

  u64 defrag_sub_tree(log_object* log, u32 sub_tree) override {
    return zn_blob_tree_defrag_sub_tree(t_, log, sub_tree);
  }

  u64 delete_blob(log_object* log, const u8* tag, const zn::delete_options& options,
                  zn_operation_statistics* statistics) override {
    if (options.amount == 0) {
      const u32 flags = (options.no_compaction ? ZN_DELETE_TAG_NO_COMPACTION : 0) |
                        (options.wait ? ZN_DELETE_TAG_WAIT : 0);
      return zn_delete_blob_all(t_, log, tag, flags, statistics);
    }
    const zn_delete_request request{tag, options.amount, static_cast<u8>(options.no_compaction),
                                    static_cast<u8>(options.wait)};
    return zn_delete_blob(t_, log, &request, statistics);
  }

  u64 flush(log_object* log, u32 mask, bool empty) override {
    return zn_flush_pool(t_, mask, empty, log);
  }

  // ---- liberation

  u64 liberate_start(log_object* log, const u32* clusters, u64 count, bool verify_only) override {
    if (zn_settings_get_integer(settings(), ZN_SETTING_ReferenceCounting_) == 1)
      return es_create(ZN_ERROR_NOT_SUPPORTED,
                       "Liberate is only supported when reference counts are disabled.");
    if (liberating_) return already_in_operation();
    if (liberation_ == nullptr) liberation_ = zn_liberate_create();
    array_t* list = cluster_array(clusters, count);
    const u64 es = zn_liberate_start(liberation_, t_, log, nullptr, list, verify_only);
    array_destroy(list);
    liberating_ = es == 0;
    return es;
  }

  u64 liberate_status(zn::liberation_status* out) override {
    *out = {};
    out->state = ZN_LIBERATE_IDLE;
    if (liberation_ == nullptr) return 0;
    zn_liberate_status s{};
    zn_liberate_get_status(liberation_, &s);
    out->state = s.state;
    out->clusters_per_slice = s.clusters_per_slice;
    out->blobs_in_tree = s.blobs_in_tree;
    out->blobs_processed = s.blobs_processed;
    out->clusters_total = s.clusters_total;
    out->clusters_visited = s.clusters_visited;
    out->passes = s.passes;
    return 0;
  }

  // May come from another thread while the owner waits: it reads only the
  // engine, made before any start, whose cancel is its own to guard.
  u64 liberate_cancel() override {
    if (liberation_ != nullptr) zn_liberate_request_cancel(liberation_);
    return 0;
  }

  u64 liberate_wait(log_object* log) override {
    if (!liberating_) return es_create(ZN_ERROR_INVALID_ARGUMENT, "Liberate is not started.");
    const u64 es = zn_liberate_wait(liberation_, log);
    liberating_ = false;
    if (observe_deferred_) zn_transaction_set_observe(t_, deferred_observe_);
    observe_deferred_ = false;
    return es;
  }

  // ---- verification

  u64 verify_repository(log_object* log, u32 actions, bool skip_compact, const u32* clusters,
                        u64 count, u32* status) override {
    array_t* list = cluster_array(clusters, count);
    const u64 es = zn_verify_repository(t_, log, actions, skip_compact, list, status);
    if (list != nullptr) array_destroy(list);
    return es;
  }

  u64 verify_blob(log_object* log, const u8* tag, u32* valid) override {
    return zn_verify_one_blob(t_, log, tag, valid);
  }

  u64 verify_cluster(log_object* log, u32 actions, u32 cluster, bool wait, u32* status) override {
    return zn_verify_one_cluster(t_, log, actions, cluster, wait, status);
  }

  // ---- reports

  u64 generate_report(log_object* log, u32 kind, zn_report* report) override {
    return zn_report_generate_for_transaction(report, log, t_, kind);
  }

  u64 describe(zn::store_description* out) override {
    *out = {};
    rope* root = rope_create("");
    zn_zarnel_get_root_dir(pool(), root);
    out->root_directory.assign(rope_cstr(root), rope_length(root));
    rope_destroy(root);
    out->created = zn_settings_get_creation_date(settings());
    out->upgraded = zn_settings_get_upgrade_date(settings());
    out->opened = zn_zarnel_get_open_time(pool());
    return 0;
  }

  u64 create_blob_report(log_object* log, const u8* start_tag,
                         zn::blob_report_port** out) override {
    *out = new blob_report(t_, log, start_tag);
    return 0;
  }

  u64 create_query_iterator(log_object* log, const u8* start_tag,
                            zn::query_iterator_port** out) override {
    *out = new query_iterator(t_, log, start_tag);
    return 0;
  }

  // ---- dumps

  u64 dump(zn_dump_context* c, const zn::dump_request& r) override {
    switch (r.type) {
      case zn::ZN_DUMP_TAG:
        return dump_tag(c, r);
      case zn::ZN_DUMP_ALL_BLOCKLETS:
        return zn_dump_all_blocklets(c, t_, r.flag0, r.flag1, r.number);
      case zn::ZN_DUMP_BLOB_LIST: {
        array_t* list = cluster_array(r.clusters, r.cluster_count);
        const u64 es = zn_dump_blob_list(c, t_, list);
        if (list != nullptr) array_destroy(list);
        return es;
      }
      case zn::ZN_DUMP_BLOB_TREE_STATS:
        return zn_dump_blob_tree_stats(c, t_);
      case zn::ZN_DUMP_BLOB_TREE_FREE_LIST:
        return zn_dump_blob_tree_free_list(c, t_);
      case zn::ZN_DUMP_BLOB_TREE:
        return zn_dump_blob_tree(c, t_, r.flag0);
      case zn::ZN_DUMP_BLOCKLET:
        return zn_dump_blocklet(c, t_, r.data, r.data_length, r.number, r.flag0, r.flag1);
      case zn::ZN_DUMP_CLUSTER:
        return zn_dump_cluster(c, t_, r.number, r.flag0, r.flag1);
      case zn::ZN_DUMP_CLUSTER_STATS:
        return zn_dump_cluster_stats(c, t_, r.flag0);
      case zn::ZN_DUMP_CLUSTER_CACHE:
        return zn_dump_cluster_cache(c, t_);
      case zn::ZN_DUMP_CLUSTER_CACHE_INDEX:
        return zn_dump_cluster_cache_index(c, t_);
      case zn::ZN_DUMP_CLUSTER_QUEUE:
        return zn_dump_cluster_queue(c, t_);
      case zn::ZN_DUMP_CLUSTER_TABLE:
        return zn_dump_cluster_table(c, t_, r.flag0);
      case zn::ZN_DUMP_CLUSTER_HEADER_LOG:
        return zn_dump_cluster_header_log(c, t_);
      case zn::ZN_DUMP_CLUSTER_HEADER_INDEX:
        return zn_dump_cluster_header_index(c, t_);
      case zn::ZN_DUMP_CYCLE:
        return zn_dump_cycle(c, t_, r.number, r.flag0, r.flag1);
      case zn::ZN_DUMP_FIND_BLOCKLET:
        return zn_dump_find_blocklet(c, t_, r.data, r.data_length);
      case zn::ZN_DUMP_INDEX_TREE:
        return zn_dump_index_tree(c, t_, r.flag0, r.flag1, r.number);
      case zn::ZN_DUMP_RETRIEVE_QUEUE:
        return zn_dump_retrieve_queue(c, t_);
      case zn::ZN_DUMP_WORK_QUEUE:
        return zn_dump_work_queue(c, t_);
      default:
        return es_create(ZN_ERROR_INVALID_ARGUMENT, "Unknown dump type %u.", r.type);
    }
  }

  // ---- the end

  // Destroy cannot fail: what the stopped work answers is logged.
  void destroy() override {
    log_and_free(compact_stop(), "Stopping the compaction failed.");
    if (liberating_) {
      zn_liberate_request_cancel(liberation_);
      u64 es = zn_liberate_wait(liberation_, log_);
      liberating_ = false;
      // The cancel's own answer is what a cancelled liberation says.
      if (es != 0 && es_code(es) == ZN_ERROR_CANCELLED) {
        es_free(es);
        es = 0;
      }
      log_and_free(es, "The liberation failed.");
    }
    zn_liberate_destroy(liberation_);
    // The observe object was lent for the port's work; its owner frees it
    // once the port is gone, and the session's transaction outlives both.
    if (observe_set_) zn_transaction_set_observe(t_, prior_observe_);
    delete this;
  }

 private:
  ~local_maintenance() override = default;

  zn_zarnel* pool() const { return zn_transaction_get_zarnel(t_); }
  zn_settings* settings() const { return zn_zarnel_get_settings(pool()); }

  void log_and_free(u64 es, const char* what) {
    if (es == 0) return;
    if (log_ != nullptr)
      log_printf_errstack(log_, LOG_ERROR, es, __FILE__, __func__, __LINE__, "%s", what);
    es_free(es);
  }

  static u64 already_in_operation() {
    return es_create(ZN_ERROR_CALL_ORDER, "Already in operation.");
  }

  void keep_figures() {
    if (compaction_ == nullptr) return;
    zn_compact_cluster_stat s{};
    if (u64 es = zn_compact_get_cluster_stat(compaction_, &s)) {
      es_free(es);
      return;
    }
    figures_.compacted = s.clusters_compacted;
    figures_.remaining = s.clusters_remaining;
    figures_.reclaimed = s.space_reclaimed;
  }

  // The entry point reads a whole tag: a shorter one is refused here rather
  // than read past.
  u64 dump_tag(zn_dump_context* c, const zn::dump_request& r) {
    if (r.data == nullptr || r.data_length != zn_zarnel_get_tag_width(pool()))
      return es_create(ZN_ERROR_TAG_LENGTH,
                       "The specified tag was an incorrect length. Expected %lu characters.",
                       static_cast<unsigned long>(zn_zarnel_get_tag_width(pool())));
    u64 es = zn_transaction_start_operation(t_, log_, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE,
                                            ZN_ACCESS_WAIT);
    if (es != 0) return es;
    es = zn_dump_blob(c, t_, r.data, r.flag0, r.flag1, 1);
    zn_transaction_finish_operation(t_);
    return es;
  }

  zn_transaction* t_;                         // the session's
  log_object* log_;                           // the session's; may be NULL
  zn_compact_context* compaction_ = nullptr;  // owned while a compaction runs
  zn::compact_figures figures_;               // the last compaction's, kept after its stop
  zn_liberate* liberation_ = nullptr;         // owned; made at the first start
  bool liberating_ = false;                   // started and not waited for yet
  hx_observe_t* deferred_observe_ = nullptr;  // set while liberating: the caller's
  bool observe_deferred_ = false;             // deferred_observe_ waits for the wait
  hx_observe_t* prior_observe_;               // the transaction's before the port
  bool observe_set_ = false;                  // set_observe was called
};

}  // namespace

u64 zn_local_maintenance_create(zn::session_port*, zn_transaction* transaction, log_object* log,
                                zn::maintenance_port** out) {
  *out = new local_maintenance(transaction, log);
  return 0;
}

void zn_local_maintenance_install() {
  zn_local_session_set_maintenance_factory(zn_local_maintenance_create);
}
