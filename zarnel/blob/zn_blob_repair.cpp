/*
 * Rebuilds the index of one BLOB sub-tree from the BLOB headers in its heap, according to the
 * corruption code the tree carries. A caller creates the repair, may give it a quarantine, starts
 * it with zn_blob_bplus_tree_repair, runs batches and then calls finish. While the scan runs, the
 * strand repair hands each chain it finds to recover, which turns the header into an index entry
 * or drops the strand. The started flag links the steps: without it batches and progress have
 * nothing to do, and finish goes straight to bringing up the index.
 */
#include "zarnel/blob/zn_blob_repair.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/disk/hx_strand_repair.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_subtree_dirs.h"
#include "zarnel/blob/zn_blob_upgrade.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/base/zn_util.h"

// Object kind "BLOB B+ tree repair".
struct zn_blob_bplus_tree_repair {
  u32 mag1;                   // ZN_BLOB_BPLUS_TREE_REPAIR_MAG1 while alive
  zn_blob_bplus_tree* tree;   // the sub-tree (not owned)
  // Made at the first start and kept until destroy, so a later start uses it again.
  hx_strand_repair* strands;  // the scan and rebuilt index; NULL until start makes it
  u8 started;                 // the scan was started (finish finalises it)
  // The BLOB reference count given to recovered BLOBs when the heap's own counts are not trusted.
  u32 tenure;                 // BLOBTenureThreshold_
  // Decided once, at create.
  bool counts_trusted;        // heap counts are the BLOBs' own
  u32 tag_width;              // the index's key width
  hx_quarantine* quarantine;  // where torn headers go (not owned; may be NULL)
  u32 mag2;                   // ZN_BLOB_BPLUS_TREE_REPAIR_MAG2 while alive
};

namespace {

// Keeps the bytes of a heap header that could not be read: the strand is
// dropped from the rebuilt index, so they are the only evidence left.
void quarantine_header(struct zn_blob_bplus_tree_repair* r, const u8* bytes, u32 length,
                       u64 address, log_object* log) {
  // Quarantine is optional; the caller has already logged the skipped strand.
  if (r->quarantine == nullptr) return;
  char name[96];
  std::snprintf(name, sizeof name, "BLOB sub-tree 0x%08X repair", r->tree->sub_tree);
  hx_quarantine_event* event = nullptr;
  u64 es = hx_quarantine_event_create(r->quarantine, log, 0, name, &event);
  if (es == 0) {
    char what[128];
    std::snprintf(what, sizeof what, "BLOB header at heap address %" PRIu64 " of %s.", address,
                  r->tree->name.c_str());
    // Runs only when the event exists, and its error takes the same path as a failed create.
    es = hx_quarantine_event_attach(event, log, 0, what, bytes, length);
  }
  // Failing to keep the evidence is logged and the error freed, so it does not stop the repair.
  if (es) {
    log_optional(log, LOG_WARNING,
                 "%s repair could not quarantine the header at address %" PRIu64 ": %s",
                 r->tree->name.c_str(), address, es_text(es, ES_LAYOUT_LINE));
    es_free(es);
  }
  // The event may exist although the attach failed, so this depends on the pointer and not on es.
  if (event != nullptr) hx_quarantine_event_destroy(event, log, nullptr);
}

// The index entry of a recovered BLOB: the fixed part of the version it
// was stored as, widened to 104 bytes as an index upgrade would widen it,
// so a rebuilt entry reads back exactly as the header did.
std::vector<u8> entry_of(zn_blob_header* header, log_object* log, u64* es) {
  // *es is written only when the entry has to be widened, so the caller must pass it in as 0.
  // After a failure the returned bytes are not an entry to use.
  const u64 version = zn_blob_header_get_version(header);
  std::vector<u8> fixed(zn_blob_header_fixed_size(version));
  zn_blob_header_serialise_fixed(header, fixed.data(), fixed.size());
  // This version already has the full index width and is taken as it stands.
  if (fixed.size() == ZN_BLOB_REPAIR_USER_DATA_WIDTH) return fixed;
  std::vector<u8> wide(ZN_BLOB_REPAIR_USER_DATA_WIDTH);
  *es = zn_blob_header_reserialise(fixed.data(), fixed.size(), wide.data(), wide.size(), log);
  return wide;
}

// The strand-system repair's callback: one chain found in the heap.
u64 recover(void* context, bool* keep, std::vector<u8>* key, std::vector<u8>* user_data,
            const u8* bytes, u32 length, u64 address, bool linked, log_object* log) {
  // Returning 0 without setting *keep drops the strand and lets the scan go on. An error is
  // returned only when a readable header cannot be turned into an entry.
  auto* r = static_cast<struct zn_blob_bplus_tree_repair*>(context);
  zn_blob_bplus_tree* tree = r->tree;
  // The deserialiser is given this copy to move, so bytes still points at the start when the
  // header goes to quarantine.
  const u8* cursor = bytes;
  zn_blob_header* header = nullptr;
  u64 es = zn_blob_header_deserialise(tree->settings, log, &cursor, length, 0, &header);
  if (es) {
    // One torn header must not keep the whole sub-tree out of service: its
    // strand is dropped, the rest of the heap still comes back.
    log_optional(log, LOG_WARNING,
                 "%s repair skipping the strand at address %" PRIu64
                 ": its BLOB header cannot be read. %s",
                 tree->name.c_str(), address, es_text(es, ES_LAYOUT_LINE));
    es_free(es);
    quarantine_header(r, bytes, length, address, log);
    return 0;
  }
  const u32 blob_count = zn_blob_header_get_blob_reference_count(header);
  const u32 blocklet_count = zn_blob_header_get_blocklet_reference_count(header);
  // With either count at zero a deletion had begun, and an index entry would bring the BLOB back.
  if (blob_count == 0 || blocklet_count == 0) {
    const std::string tag = zn_hex_text(zn_blob_header_get_tag(header), r->tag_width, true);
    log_optional(log, LOG_WARNING,
                 "%s repair not recovering partially deleted BLOB %s at address %" PRIu64 ".",
                 tree->name.c_str(), tag.c_str(), address);
    zn_blob_header_destroy(header);
    return 0;
  }
  // A header that counts blocklets is kept only with a linked chain. With a count of zero there is
  // no list to miss, so an unlinked one is kept too.
  if (zn_blob_header_get_blocklet_count(header) != 0 && !linked) {
    zn_blob_header_destroy(header);
    return 0;
  }
  // Has to come before entry_of, which serialises the header: the entry then carries the tenure
  // value as its BLOB count. The blocklet count stays as it was read.
  if (!r->counts_trusted) zn_blob_header_set_reference_counts(header, r->tenure, blocklet_count);
  std::vector<u8> entry = entry_of(header, log, &es);
  if (es == 0) {
    // The tag is reached through the header, so it is copied into the key before the header is
    // destroyed below.
    const u8* tag = zn_blob_header_get_tag(header);
    key->assign(tag, tag + r->tag_width);
    *user_data = std::move(entry);
    *keep = true;
  }
  zn_blob_header_destroy(header);
  return es;
}

// Called back by zn_blob_subtree_recover, with the tree that prepare_files passed as context. The
// tree already knows its directories, so the argument is not used.
u64 recreate(void* context, const char* directory, log_object* log) {
  (void)directory;
  auto* tree = static_cast<zn_blob_bplus_tree*>(context);
  return zn_blob_bplus_tree_create_empty(tree->blob_directory.c_str(), tree->sub_tree,
                                         tree->settings, log, tree->statistics);
}

// The settings give an empty string for no affinity, where the strand calls are passed NULL.
const char* or_null(const char* affinity) { return affinity[0] != '\0' ? affinity : nullptr; }

// Opens (or reopens) the files for the scan. The index may be missing or
// refused: the scan rebuilds it. Only a heap that will not open fails.
u64 open_for_scan(zn_blob_bplus_tree* tree, const zn_blob_bplus_tree_params& p, log_object* log) {
  u64 es = 0;
  hx_strand_system* sys = tree->strands.load();
  if (sys == nullptr) {
    // An open can report an error and still return a system, so the test that follows looks at the
    // pointer.
    es = hx_strand_system_open(&sys, tree->directory.c_str(), or_null(p.journal_affinity),
                               ZN_BLOB_SUBTREE_STRAND_NAME, tree->tag_width, tree->name.c_str(),
                               p.leaf_cache, p.internal_cache, p.heap, tree->index_io, log);
    if (sys == nullptr) return es;
    // Stored in the tree at once, because start_scan and the finish step fetch the system from
    // there.
    tree->strands = sys;
  } else {
    es = hx_strand_system_reopen(sys, or_null(p.journal_affinity), log);
  }
  disk_heap* heap = hx_strand_system_heap(sys);
  // A readable heap is all the scan needs, so an error that came with it is freed and not
  // returned.
  if (heap != nullptr && hx_disk_heap_is_readable(heap)) {
    if (es) es_free(es);
    return 0;
  }
  // Open or reopen may have reported no error although the heap is unreadable. Returning 0 then
  // would let the scan start without data.
  if (es == 0) es = es_create(STRAND_DATA_NOT_OPEN, "%s data heap not open.", tree->name.c_str());
  return es;
}

// Steps 1 to 4 for the codes of missing or closed files. *scan false: the
// files are whole again and were re-attached, nothing to rebuild.
u64 prepare_files(struct zn_blob_bplus_tree_repair* r, u32 code, log_object* log, bool* scan) {
  zn_blob_bplus_tree* tree = r->tree;
  const zn_blob_bplus_tree_params p = zn_blob_bplus_tree_params_of(tree->settings, tree->sub_tree);
  hx_strand_system* sys = tree->strands.load();
  u64 es = 0;
  // The system is detached before its directories and data are recreated on disk.
  if ((code == ZN_BLOB_CORRUPTION_DATA_MISSING || code == ZN_BLOB_CORRUPTION_DIRECTORY_MISSING) &&
      sys != nullptr) {
    es = hx_strand_system_detach(sys, log);
    if (es) return es;
  }
  const zn_blob_subtree_dirs dirs{tree->sub_tree, tree->directory, tree->defrag_directory,
                                  tree->temp_directory};
  es = zn_blob_subtree_recover(tree->statistics, log, dirs, recreate, tree, nullptr);
  if (es) return es;
  bool recreated = false;
  // Tells through recreated whether the data had to be made anew. The index is looked for only
  // when it was not, and a missing one is just logged, as the scan rebuilds it.
  es = hx_strand_system_recreate_data(tree->directory.c_str(), ZN_BLOB_SUBTREE_STRAND_NAME, p.heap,
                                      log, &recreated);
  if (es) return es;
  if (recreated) {
    log_optional(log, LOG_WARNING, "%s data reported missing and recreated. Create new index.",
                 tree->name.c_str());
  } else {
    bool index = true;
    es =
        hx_strand_system_index_exists(tree->directory.c_str(), ZN_BLOB_SUBTREE_STRAND_NAME, &index);
    if (es) return es;
    if (!index)
      log_optional(log, LOG_WARNING, "%s index reported missing, rebuilding.", tree->name.c_str());
  }
  // A whole directory can go missing and come back with its files intact, so only this code may
  // end without a scan. The presence check has to pass and the system has to attach again first.
  if (code == ZN_BLOB_CORRUPTION_DIRECTORY_MISSING) {
    u32 mask = 0;
    es = zn_blob_bplus_tree_check_presence(tree->statistics, log, tree->sub_tree,
                                           tree->directory.c_str(), &mask);
    if (es == 0) {
      if (sys == nullptr) {
        es = hx_strand_system_open(&sys, tree->directory.c_str(), or_null(p.journal_affinity),
                                   ZN_BLOB_SUBTREE_STRAND_NAME, tree->tag_width, tree->name.c_str(),
                                   p.leaf_cache, p.internal_cache, p.heap, tree->index_io, log);
        // Kept even when the open also returned an error; open_for_scan then reopens this system
        // and does not make a second one.
        if (sys != nullptr) tree->strands = sys;
      } else {
        es = hx_strand_system_reopen(sys, or_null(p.journal_affinity), log);
      }
    }
    if (es == 0) {
      *scan = false;
      return 0;
    }
    // Still not whole: the scan rebuilds what the check found missing.
    zn_blob_bplus_tree_update_corruption_code(tree, es, log);
    // The error has served its purpose in the corruption code; open_for_scan now decides whether
    // the repair can go on.
    es_free(es);
  }
  return open_for_scan(tree, p, log);
}

u64 start_scan(struct zn_blob_bplus_tree_repair* r, log_object* log) {
  zn_blob_bplus_tree* tree = r->tree;
  hx_strand_system* sys = tree->strands.load();
  if (sys == nullptr)
    return es_create(STRAND_DATA_NOT_OPEN, "%s files not open.", tree->name.c_str());
  const zn_blob_bplus_tree_params p = zn_blob_bplus_tree_params_of(tree->settings, tree->sub_tree);
  // Skipped when an earlier start already made the strand repair.
  if (r->strands == nullptr) {
    hx_strand_repair_params rp{};
    rp.data_affinity = or_null(p.data_affinity);
    rp.journal_affinity = or_null(p.journal_affinity);
    rp.node_size = p.node_size;
    rp.key_width = p.key_width;
    // Must equal the width entry_of produces, since recover hands its result over as the user
    // data.
    rp.user_data_length = ZN_BLOB_REPAIR_USER_DATA_WIDTH;
    rp.leaf_cache = p.leaf_cache;
    rp.internal_cache = p.internal_cache;
    rp.callback = recover;
    // The scan keeps this pointer, so the repair object has to outlive the strand repair; destroy
    // takes them down in that order.
    rp.context = r;
    rp.line_limit = tree->repair_report_limit;
    rp.index_stats = nullptr;  // the index's counter belongs to the finish step's holder
    rp.heap_stats = nullptr;
    r->strands = hx_strand_repair_create(sys, rp, log);
  }
  return hx_strand_repair_start(r->strands, tree->heap_verification != 0, log);
}

// Reads the last sequence number again: the rebuilt index may hold tags
// the open never saw (it failed before reading them), and a new BLOB
// must not take one of those.
struct last_key {
  // Carries the result of read_last_key out of the call made under the strand system's lock.
  u64 last;
};

u64 read_last_key(hx_strand_system* sys, void* context) {
  auto* c = static_cast<last_key*>(context);
  hx_block* key = nullptr;
  u64 es = bplustree_get_last_key(hx_strand_system_index(sys), nullptr, &key);
  if (es) return es;
  // An index without keys gives 0, which cannot raise the tree's sequence.
  c->last = 0;
  if (key != nullptr) {
    const u8* b = static_cast<const u8*>(key->address);
    // Bytes 8 to 15 of the tag, most significant first: if the last two are 01 02 and the others
    // zero, the result is 258. A shorter key is read only as far as it goes.
    for (u64 i = 8; i < 16 && i < key->length; ++i) c->last = c->last << 8 | b[i];
    // The key block is owned here and is released after its bytes are read.
    hx_block_destroy(key);
  }
  return 0;
}

// Logs before adding the line to the error, or the logged text would contain the same line twice.
// The error stays with the caller.
void fail(zn_blob_bplus_tree* tree, u64 es, const char* line, log_object* log) {
  log_optional(log, LOG_ERROR, "%s %s %s", tree->name.c_str(), line, es_text(es, ES_LAYOUT_LINE));
  es_add(es, "%s %s", tree->name.c_str(), line);
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

struct zn_blob_bplus_tree_repair* zn_blob_bplus_tree_repair_create(zn_blob_bplus_tree* tree) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  const i64 tenure = zn_settings_get_integer(tree->settings, ZN_SETTING_BLOBTenureThreshold_);
  // A BLOB recovered with a count of 0 would look partially deleted to recover at the next repair.
  HX_ASSERT(tenure != 0, "Invalid BLOB tenure threshold.");
  auto* r = new struct zn_blob_bplus_tree_repair();
  r->tree = tree;
  r->strands = nullptr;
  r->started = 0;
  r->tenure = static_cast<u32>(tenure);
  // The heap's BLOB count is only kept when every change goes to the heap
  // too; the state tells whether the counts were ever lost.
  r->counts_trusted =
      zn_settings_get_integer(tree->settings, ZN_SETTING_StoreBlobReferenceCountsInHeap) == 1 &&
      tree->states != nullptr &&
      zn_states_get(tree->states, ZN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED) == 1;
  r->tag_width = tree->tag_width;
  r->quarantine = nullptr;
  r->mag1 = ZN_BLOB_BPLUS_TREE_REPAIR_MAG1;
  r->mag2 = ZN_BLOB_BPLUS_TREE_REPAIR_MAG2;
  return r;
}

void zn_blob_bplus_tree_repair_check(const struct zn_blob_bplus_tree_repair* repair,
                                     hx_check_strength strength) {
  HX_ASSERT(repair != nullptr, "NULL BLOB B+ tree repair.");
  HX_ASSERT(repair->mag1 == ZN_BLOB_BPLUS_TREE_REPAIR_MAG1, "BLOB B+ tree repair mag1.");
  HX_ASSERT(repair->mag2 == ZN_BLOB_BPLUS_TREE_REPAIR_MAG2, "BLOB B+ tree repair mag2.");
  // The light check looks only at this object; stronger ones go on into the tree and the strand
  // repair.
  if (strength == HX_CHECK_LIGHT) return;
  zn_blob_bplus_tree_check(repair->tree, strength);
  if (repair->strands != nullptr) hx_strand_repair_check(repair->strands);
}

void zn_blob_bplus_tree_repair_destroy(struct zn_blob_bplus_tree_repair* repair) {
  zn_blob_bplus_tree_repair_check(repair, HX_CHECK_LIGHT);
  // Goes first, because it holds this repair as its callback context.
  if (repair->strands != nullptr) hx_strand_repair_destroy(repair->strands);
  repair->mag1 = ~ZN_BLOB_BPLUS_TREE_REPAIR_MAG1;
  repair->mag2 = ~ZN_BLOB_BPLUS_TREE_REPAIR_MAG2;
  delete repair;
}

// ------------------------------------------------------------ the repair

void zn_blob_bplus_tree_repair_set_quarantine(struct zn_blob_bplus_tree_repair* repair,
                                              hx_quarantine* quarantine) {
  zn_blob_bplus_tree_repair_check(repair, HX_CHECK_LIGHT);
  // Read by recover during the scan, so it should be set before the batches run. NULL turns
  // quarantining off.
  repair->quarantine = quarantine;
}

u64 zn_blob_bplus_tree_repair(struct zn_blob_bplus_tree_repair* repair, log_object* log) {
  zn_blob_bplus_tree_repair_check(repair, HX_CHECK_LIGHT);
  // Finish clears the flag, so a repair can be started again after it but not during a scan.
  HX_ASSERT(repair->started == 0, "BLOB B+ tree repair already started.");
  zn_blob_bplus_tree* tree = repair->tree;
  const u32 code = tree->corruption_code.load();
  log_optional(log, LOG_INFORMATION, "Repairing %s with error code %u. This may take a while.",
               tree->name.c_str(), code);
  mutex_shared_lock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 es = 0;
  bool scan = true;
  switch (code) {
    case ZN_BLOB_CORRUPTION_DATA:
    // For these two codes the files are not prepared again; the scan starts on the system the tree
    // already has.
    case ZN_BLOB_CORRUPTION_INDEX:
      break;
    case ZN_BLOB_CORRUPTION_INDEX_NOT_OPEN:
    case ZN_BLOB_CORRUPTION_DATA_NOT_OPEN:
      // These codes say that at least one of the two files is closed, so a system that is fully
      // open contradicts them.
      HX_ASSERT(!hx_strand_system_is_open(tree->strands.load()),
                "Index and data should not both be open %u.", code);
      es = prepare_files(repair, code, log, &scan);
      break;
    case ZN_BLOB_CORRUPTION_INDEX_MISSING:
    case ZN_BLOB_CORRUPTION_DATA_MISSING:
    case ZN_BLOB_CORRUPTION_DIRECTORY_MISSING:
      es = prepare_files(repair, code, log, &scan);
      break;
    default:
      es = es_create(ZN_ERROR_STORE_INTERNAL, "%s repair failed. Error code %u is not repairable.",
                     tree->name.c_str(), code);
      break;
  }
  // When prepare_files cleared scan, started stays 0: the first batch returns true at once and
  // finish goes on with the files as they were attached.
  if (es == 0 && scan) {
    es = start_scan(repair, log);
    if (es == 0) repair->started = 1;
  }
  // Marked only once a scan is running, since it is recover that replaces the counts. The mark in
  // the states outlives this object.
  if (es == 0 && repair->started && !repair->counts_trusted) {
    if (tree->states != nullptr)
      zn_states_set(tree->states, ZN_STATES_BLOB_REFERENCE_COUNTS_INVALID, 1);
    log_optional(log, LOG_WARNING,
                 "BLOB reference counts not trusted during BLOB tree rebuild. Giving all BLOBs "
                 "tenure.");
  }
  if (es) {
    // The corruption code is taken from the error as it was raised, before the next line
    // translates it for the caller.
    zn_blob_bplus_tree_update_corruption_code(tree, es, log);
    es = zn_blob_bplus_tree_translate(es, false);
    fail(tree, es, "repair failed.", log);
  }
  // Released on success and failure alike. The batches that follow do not take this mutex
  // themselves.
  mutex_shared_unlock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return es;
}

bool zn_blob_bplus_tree_repair_batch(struct zn_blob_bplus_tree_repair* repair, log_object* log,
                                     bool* wait) {
  zn_blob_bplus_tree_repair_check(repair, HX_CHECK_LIGHT);
  *wait = false;
  // True with *wait false ends the caller's loop when there is no scan to step.
  if (repair->started == 0) return true;
  const i64 blocks =
      zn_settings_get_integer(repair->tree->settings, ZN_SETTING_BLOBTreeRepairBatchBlocks);
  // Checked before the cast to u32 below, which would otherwise cut off the high bits of a larger
  // setting.
  HX_ASSERT(blocks >= 0 && blocks <= 0xFFFFFFFFll, "Too many batch blocks for repair.");
  return hx_strand_repair_step(repair->strands, static_cast<u32>(blocks), log, wait);
}

void zn_blob_bplus_tree_repair_get_progress(struct zn_blob_bplus_tree_repair* repair, u64* done,
                                            u64* remaining) {
  zn_blob_bplus_tree_repair_check(repair, HX_CHECK_LIGHT);
  *done = *remaining = 0;
  if (repair->started != 0) hx_strand_repair_progress(repair->strands, done, remaining);
}

u64 zn_blob_bplus_tree_repair_finish(struct zn_blob_bplus_tree_repair* repair, log_object* log) {
  zn_blob_bplus_tree_repair_check(repair, HX_CHECK_LIGHT);
  zn_blob_bplus_tree* tree = repair->tree;
  // Not unlocked in this function: each return goes through zn_blob_bplus_tree_finish, which
  // releases it. A new exit has to do the same.
  mutex_shared_lock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  // Cleared before any work, so a failure on the way leaves both false; they are set again only
  // after the flush.
  tree->index_verified = false;
  tree->data_verified = false;
  u64 es = 0;
  if (repair->started != 0) {
    es = hx_strand_repair_finalise(repair->strands, log);
    // Cleared whether or not finalising worked, so the same repair can be started again.
    repair->started = 0;
    if (es) {
      zn_blob_bplus_tree_update_corruption_code(tree, es, log);
      es = zn_blob_bplus_tree_translate(es, false);
      // Looks at the translated error, so a cancelled scan is reported as cancelled and not as
      // failed.
      fail(tree, es, es_code(es) == ZN_ERROR_CANCELLED ? "repair cancelled." : "repair failed.",
           log);
      return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr,
                                       es, log);
    }
  }
  // Reached after a finalised scan and also when none was started; both still need the index
  // brought up and flushed.
  hx_strand_system* sys = tree->strands.load();
  const zn_blob_bplus_tree_params p = zn_blob_bplus_tree_params_of(tree->settings, tree->sub_tree);
  es = sys != nullptr ? 0
                      : es_create(STRAND_INDEX_NOT_OPEN, "%s files not open.", tree->name.c_str());
  if (es == 0)
    es = zn_blob_upgrade_index(sys, tree->sub_tree, or_null(p.data_affinity),
                               or_null(p.journal_affinity), tree->settings, log);
  // Only trees that number their tags in sequence need this. It waits for the index upgrade,
  // because it reads through that index.
  if (es == 0 && tree->sequence_tags) {
    last_key c{0};
    es = hx_strand_system_with_lock(sys, false, read_last_key, &c);
    // Raised, never lowered: a tag may have been handed out meanwhile.
    u64 seen = tree->last_sequence.load();
    // A failed exchange reloads seen, so the loop ends once the stored value is no longer smaller.
    // With 40 in the index and 35 stored, 40 is written; if another thread had stored 50
    // meanwhile, 50 stays.
    while (es == 0 && c.last > seen && !tree->last_sequence.compare_exchange_weak(seen, c.last)) {
    }
  }
  if (es) {
    char line[64];
    std::snprintf(line, sizeof line, "Failed to open repaired BLOB sub-tree 0x%08X.",
                  tree->sub_tree);
    log_optional(log, LOG_ERROR, "%s", line);
    zn_blob_bplus_tree_update_corruption_code(tree, es, log);
    es = zn_blob_bplus_tree_translate(es, false);
    // The line names the sub-tree itself, so it is added directly and not through fail, which
    // would put the tree's name in front.
    es_add(es, "%s", line);
    return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr,
                                     es, log);
  }
  // Comes before the tree is marked good: if the flush fails, the corruption code stays set and
  // the verified flags stay false.
  es = hx_strand_system_flush(sys, true, log, nullptr);
  if (es) {
    zn_blob_bplus_tree_update_corruption_code(tree, es, log);
    es = zn_blob_bplus_tree_translate(es, false);
    fail(tree, es, "repair failed.", log);
    return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr,
                                     es, log);
  }
  tree->index_verified = true;
  tree->data_verified = true;
  log_optional(log, LOG_INFORMATION, "%s repair succeeded.", tree->name.c_str());
  // From here on the tree no longer counts as corrupt, and clearing the flag below lets a later
  // corruption be reported anew.
  tree->corruption_code = 0;
  tree->corruption_reported = false;
  // The finish step accounts the new size and releases the lock.
  return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr, 0,
                                   log);
}
