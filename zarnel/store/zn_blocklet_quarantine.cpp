#include "zarnel/store/zn_blocklet_quarantine.h"

#include <map>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/base/zn_dump_context.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings_file.h"
#include "zarnel/store/zn_dump.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

constexpr u32 kMag1 = ZN_KIND_BLOCKLET_QUARANTINE;
constexpr u32 kMag2 = ZN_BLOCKLET_QUARANTINE_MAG2;

constexpr const char* kInitialFailed = "Error collecting initial corruption forensics.";
constexpr const char* kSubsequentFailed = "Error collecting subsequent corruption forensics.";
constexpr const char* kFinalFailed = "Error collecting final corruption forensics.";

// What the one-BLOB dump is asked for: no meta-data list, no cluster
// information, the detail the server asks for too.
constexpr u32 kDumpDetail = 1;

// One low blocklet met.
struct low_blocklet {
  u32 blocklet;  // its number in the cluster's blocklet table
  rope* hash;    // its hash in hex, read at the record; owned, NULL unknown
  rope* detail;  // the caller's text; owned, NULL allowed
};

}  // namespace

struct zn_blocklet_quarantine {
  u32 mag1;                    // kMag1 while alive, complemented once freed
  zn_blob* blob;               // the BLOB the operation works on; borrowed
  hx_mutex* mutex;             // "blocklet-quarantine"; guards everything below
  bool failed;                 // the first forensics failed: nothing more recorded
  hx_quarantine_event* event;  // opened at the first low blocklet
  // Made with the event: each cluster met, with its low blocklets in the
  // order met. Ordered so the summary reads by cluster number.
  std::map<u32, std::vector<low_blocklet>>* clusters;
  zn_transaction* transaction;  // holds an operation from create to report
  log_object* log;              // create's; borrowed
  u32 mag2;                     // kMag2 while alive, complemented once freed
};

namespace {

// Logs the stack with `text` on top at Warning and frees it: forensics
// that could not be kept are reported, never passed on.
void warn_and_free(log_object* log, u64 es, const char* text) {
  es_add(es, "%s", text);
  if (log != nullptr) log_errstack(log, LOG_WARNING, __FILE__, __func__, __LINE__, es);
  es_free(es);
}

// The BLOB's dump as the dump entry points write it, attached as "BLOB
// dump". The dump needs a log; a quarantine given none dumps with a
// silent one.
u64 attach_blob_dump(zn_blocklet_quarantine* q, log_object* log) {
  log_object* silent = log == nullptr ? log_create(nullptr, nullptr, nullptr) : nullptr;
  rope* text = rope_create("");
  o_stream* stream = os_create();
  os_attach_rope(stream, text);
  dg_record* diagnostics = dg_create();
  zn_dump_context* context =
      zn_dump_context_create(stream, diagnostics, log != nullptr ? log : silent);
  u8 tag[ZN_BLOB_TAG_MAX_WIDTH] = {};
  zn_blob_get_tag(q->blob, tag);
  u64 es = zn_dump_blob(context, q->transaction, tag, false, false, kDumpDetail);
  if (es == 0 && zn_blob_get_blob_reference_count(q->blob) == 0)
    es = zn_dump_blob_blocklets(context, q->transaction, q->blob);
  os_flush(stream);
  zn_dump_context_destroy(context);
  dg_destroy(diagnostics);
  os_det(stream, text);
  os_destroy(stream);
  if (es == 0)
    es = hx_quarantine_event_attach(q->event, log, 0, "BLOB dump", text->buffer, text->length);
  rope_destroy(text);
  if (silent != nullptr) log_destroy(silent);
  return es;
}

// Opens the event for the first low blocklet and keeps what tells its
// story: the pool's settings, states and statistics, the BLOB's dump and
// its working copy. The first failure stops.
u64 open_event(zn_blocklet_quarantine* q, log_object* log, u32 cluster, const char* reason) {
  zn_zarnel* pool = zn_transaction_get_zarnel(q->transaction);
  char tag[ZN_BLOB_TAG_HEX_SIZE];
  u8 bytes[ZN_BLOB_TAG_MAX_WIDTH] = {};
  zn_blob_get_tag(q->blob, bytes);
  zn_blob_tag_bytes_to_hex(bytes, zn_blob_get_tag_width(q->blob), tag);
  rope* description = rope_create_printf(
      "%s in cluster %u while processing BLOB %s with serial %u and sequence number %lu, from "
      "BLOB tree %u.",
      reason, cluster, tag, zn_blob_get_serial_number(q->blob),
      zn_blob_get_sequence_number(q->blob), zn_blob_get_sub_tree_id(q->blob));
  u64 es = hx_quarantine_event_create(zn_zarnel_get_quarantine(pool), log, 0, description->buffer,
                                      &q->event);
  rope_destroy(description);
  if (es != 0) return es;
  HX_ASSERT(q->event != nullptr, "Expected quarantine event.");
  q->clusters = new std::map<u32, std::vector<low_blocklet>>();
  es = zn_settings_quarantine_attach(zn_zarnel_get_settings(pool), q->event, log);
  if (es == 0) es = zn_states_quarantine_attach(zn_zarnel_get_states(pool), q->event, log);
  if (es == 0) es = zn_statistics_quarantine_attach(zn_zarnel_get_statistics(pool), q->event, log);
  if (es == 0) es = attach_blob_dump(q, log);
  if (es == 0) es = zn_blob_attach_working_copy(q->event, q->blob, log);
  return es;
}

// One cluster's paragraph of the summary; frees the records' texts.
void summarise_cluster(u32 number, std::vector<low_blocklet>* records, rope* text) {
  rope_append_printf(text, "Cluster %u had the following blocklets with low reference counts:\n",
                     number);
  for (low_blocklet& r : *records) {
    rope_append_printf(text, "  Blocklet number %u, hash %s, is low: %s.\n", r.blocklet,
                       r.hash != nullptr ? r.hash->buffer : "unknown",
                       r.detail != nullptr ? r.detail->buffer : "");
    if (r.hash != nullptr) rope_destroy(r.hash);
    if (r.detail != nullptr) rope_destroy(r.detail);
    r.hash = nullptr;
    r.detail = nullptr;
  }
  records->clear();
}

}  // namespace

// ------------------------------------------------------------------ create, check, destroy

u64 zn_blocklet_quarantine_create(zn_transaction* transaction, zn_blob* blob, log_object* log,
                                  zn_blocklet_quarantine** out) {
  HX_ASSERT(transaction != nullptr && zn_transaction_in_operation(transaction),
            "Must supply started transaction object.");
  *out = nullptr;
  hx_mutex* mutex = nullptr;
  if (u64 es =
          zn_wrap_mutex_create(&mutex, ZN_BLOCKLET_QUARANTINE_LOCK_LEVEL, "blocklet-quarantine"))
    return es;
  auto* q = new zn_blocklet_quarantine{};
  q->mag1 = kMag1;
  q->blob = blob;
  q->mutex = mutex;
  q->failed = false;
  q->event = nullptr;
  q->clusters = nullptr;
  q->transaction = transaction;
  q->log = log;
  q->mag2 = kMag2;
  *out = q;
  return 0;
}

void zn_blocklet_quarantine_check(const zn_blocklet_quarantine* quarantine) {
  HX_ASSERT(quarantine != nullptr, "Blocklet quarantine is NULL.");
  HX_ASSERT(quarantine->mag1 == kMag1, "Blocklet quarantine MAG1.");
  HX_ASSERT(quarantine->mag2 == kMag2, "Blocklet quarantine MAG2.");
}

// ------------------------------------------------------------------ recording

void zn_blocklet_quarantine_record(zn_blocklet_quarantine* q, log_object* log, zn_cluster* held,
                                   u32 blocklet, const char* reason, rope* detail) {
  zn_blocklet_quarantine_check(q);
  const u32 cluster = zn_cluster_get_number(held);
  hx::MutexLocker locked(q->mutex);
  if (!q->failed && q->event == nullptr) {
    if (u64 es = open_event(q, log, cluster, reason)) {
      q->failed = true;
      warn_and_free(log, es, kInitialFailed);
    }
  }
  if (q->failed) {
    if (detail != nullptr) rope_destroy(detail);
    return;
  }
  auto found = q->clusters->find(cluster);
  if (found == q->clusters->end()) {
    const auto [inserted, is_new] = q->clusters->emplace(cluster, std::vector<low_blocklet>());
    HX_ASSERT(is_new, "Hash table contained an entry yet we checked it didn't.");
    found = inserted;
    // A cluster's header-log entry is its own evidence: losing it costs
    // this cluster's record, not the event, so the recording goes on.
    zn_cluster_view* view = zn_transaction_get_cluster_view(q->transaction);
    if (u64 es = zn_cluster_view_quarantine_header_entry(view, q->event, cluster, log))
      warn_and_free(log, es, kSubsequentFailed);
  }
  const zn_cluster_blocklets* table = zn_cluster_get_blocklets(held);
  rope* hash = table != nullptr && blocklet < zn_cluster_blocklets_get_count(table)
                   ? zn_cluster_blocklets_get_hash_text(table, blocklet)
                   : nullptr;
  found->second.push_back(low_blocklet{blocklet, hash, detail});
}

bool zn_blocklet_quarantine_has_event(zn_blocklet_quarantine* q) {
  zn_blocklet_quarantine_check(q);
  hx::MutexLocker locked(q->mutex);
  return q->event != nullptr || q->failed;
}

// ------------------------------------------------------------------ report

void zn_blocklet_quarantine_report_low_references(zn_blocklet_quarantine* q) {
  zn_blocklet_quarantine_check(q);
  HX_ASSERT(zn_transaction_in_operation(q->transaction),
            "Transaction object must remain open for lifetime of blocklet quarantine object.");
  if (q->event != nullptr) {
    HX_ASSERT(q->clusters != nullptr, "Expecting hash table.");
    rope* text = rope_create("");
    for (auto& [number, records] : *q->clusters) summarise_cluster(number, &records, text);
    if (u64 es =
            hx_quarantine_event_attach(q->event, q->log, 0, "Summary", text->buffer, text->length))
      warn_and_free(q->log, es, kFinalFailed);
    rope_destroy(text);
    u64 used = 0;
    hx_quarantine_event_destroy(q->event, q->log, &used);
    q->event = nullptr;
    zn_zarnel* pool = zn_transaction_get_zarnel(q->transaction);
    zn_statistics_add2(zn_zarnel_get_statistics(pool), q->log, ZN_STAT_QUARANTINE_DISK,
                       static_cast<i64>(used), ZN_STAT_DISK, static_cast<i64>(used));
  } else {
    HX_ASSERT(q->clusters == nullptr, "Expecting no hash table.");
  }
  delete q->clusters;
  hx_mutex_destroy(q->mutex);
  q->mag1 = ~kMag1;
  q->mag2 = ~kMag2;
  delete q;
}
