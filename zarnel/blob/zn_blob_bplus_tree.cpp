/*
 * Keeps one BLOB sub-tree, a strand system of index and data files in one directory, and guards it
 * with a shared mutex. An operation takes the mutex, tests that the sub-tree is open and not
 * corrupt, calls the strand system, classifies its error and ends in the finish step, which
 * flushes, accounts I/O, unlocks and reports new corruption. Classifying turns strand-system
 * numbers into the callers' codes and records damage in corruption_code, which closes the sub-tree
 * to later operations. Iterators take the lock anew for each step and remember their entry, so
 * they can find it again after the files were reopened.
 */
#include "zarnel/blob/zn_blob_bplus_tree.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_upgrade.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

// The lock and finish functions pass a caller's lock word to the mutex unconverted, so the two
// sets of values have to stay equal.
static_assert(ZN_BLOB_TREE_SHARED == MUTEX_SHARED_LOCK_SHARED, "lock words follow the mutex's");
static_assert(ZN_BLOB_TREE_EXCLUSIVE == MUTEX_SHARED_LOCK_EXCLUSIVE,
              "lock words follow the mutex's");

namespace {

// BLOBTag's value for sequence tags, and their width.
constexpr i64 kSequenceTags = 2;
// Four zero bytes, four for the sub-tree and eight for the running number, as
// zn_blob_bplus_tree_next_sequence_tag lays them out.
constexpr u32 kSequenceTagWidth = 16;
// Lock level of the defragmentation mutex: never held with the tree's.
constexpr u32 kDefragLockLevel = 36;

// The one-line text of a stack, copied: es_text's buffer is the stack's
// and goes with the next message added.
std::string text_of(u64 es) { return es ? std::string(es_text(es, ES_LAYOUT_LINE)) : ""; }

// The site text tells apart the places that can raise the same message; a new caller should bring
// its own.
u64 not_open(const zn_blob_bplus_tree* tree, const char* site) {
  return es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE, "%s files not open. Internal reference #%s.",
                   tree->name.c_str(), site);
}

u64 unavailable(const zn_blob_bplus_tree* tree, const char* site) {
  return es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE,
                   "%s is temporarily unavailable due to corruption. Internal reference #%s.",
                   tree->name.c_str(), site);
}

// 17 when the sub-tree cannot serve: corrupt first (the files of a corrupt
// sub-tree may be open or not), then closed.
u64 need_available(const zn_blob_bplus_tree* tree, const char* site) {
  if (tree->corruption_code.load() != 0) return unavailable(tree, site);
  // Checked second, so a sub-tree that is both corrupt and closed is reported as corrupt.
  if (tree->strands == nullptr) return not_open(tree, site);
  return 0;
}

// Four prefix characters, four hex digits and the terminator fill the nine bytes exactly. Only the
// low 16 bits of the number are used: 0x00012345 with "ZNBI" gives "ZNBI2345", so sub-trees that
// differ in the upper half alone share a tag.
void affinity_tag(char out[9], const char* prefix, u32 sub_tree) {
  std::snprintf(out, 9, "%s%04X", prefix, sub_tree & 0xFFFF);
}

// The settings a strand system needs, gathered in one place so that creating, opening and
// describing a sub-tree use the same values.
struct Parameters {
  u32 key_width;
  u32 node_size;
  u32 leaf_cache;
  u32 internal_cache;
  hx_strand_heap_params heap;
  bool affinities;
};

// Reads the settings anew at each call. The object keeps its own tag_width from creation, and it
// is that one the opens pass on, not key_width.
Parameters parameters_of(const zn_settings* s) {
  Parameters p{};
  p.key_width = static_cast<u32>(zn_settings_get_tag_width(s));
  p.node_size = static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BLOBIndexBplusNodeSize_));
  p.leaf_cache =
      static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BLOBIndexBplusLeafCacheSize_));
  p.internal_cache =
      static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BLOBIndexBplusInternalCacheSize_));
  p.heap.block_size =
      static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BLOBIndexDataBlockSize_));
  p.heap.growth_blocks =
      static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BLOBIndexDataGrowthBlocks_));
  p.heap.span_blocks =
      static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BLOBIndexDataFreeListPrefBlocks_));
  p.affinities = zn_settings_get_boolean(s, ZN_SETTING_FileAffinities);
  return p;
}

// Records a corruption code when none is set yet; true when this call set
// it (its line is then logged and added to the stack).
bool record_code(zn_blob_bplus_tree* tree, u32 code) {
  // Holders of the shared lock can fail at the same moment; the compare-and-exchange lets the
  // first code stand and gives true to one of them, so the corruption is noted once. The verified
  // flags fall with it, because a damaged sub-tree must not skip its next verify.
  u32 none = 0;
  if (!tree->corruption_code.compare_exchange_strong(none, code)) return false;
  tree->index_verified = false;
  tree->data_verified = false;
  return true;
}

// The line that goes with an index error, by number.
const char* index_message(u32 code) {
  // Classifying an open also brings 201, 221 and 222 here; they share the default text.
  switch (code) {
    case 211:
      return "index reported corruption.";
    case 212:
      return "index reported too new. Changing to old format.";
    case 213:
      return "index reported too old. Attempting to update.";
    default:
      return "index access error.";
  }
}

void note(zn_blob_bplus_tree* tree, u64 es, log_object* log, const std::string& cause,
          const char* what) {
  // The same line goes onto the error stack and into the log. The cause is a copy made before the
  // stack grows, which is why it is passed in rather than read from es here.
  es_add(es, "%s %s %s", tree->name.c_str(), what, cause.c_str());
  log_optional(log, LOG_ERROR, "%s %s %s", tree->name.c_str(), what, cause.c_str());
}

// The strand system's heap counts, to account the reads and writes made
// since the last finish step.
void account_heap_io(zn_blob_bplus_tree* tree, log_object* log) {
  // The closing path calls account once more after the system is gone; the heap's counts were
  // taken just before and must not be looked for again.
  if (tree->strands == nullptr) return;
  disk_heap* heap = hx_strand_system_heap(tree->strands);
  if (heap == nullptr) return;
  const dh_stats* s = hx_disk_heap_stats(heap);
  const u64 reads = hx_disk_heap_counter(s, DHC_READS);
  const u64 writes = hx_disk_heap_counter(s, DHC_WRITES);
  // A reopened heap counts from 0 again: count it whole.
  const u64 new_reads = reads >= tree->heap_reads_seen ? reads - tree->heap_reads_seen : reads;
  // The heap's counters run on, so the difference to the last seen value is added: from 500 to 620
  // counts 120. A value below the last seen one, such as 30 after 500, is taken as a fresh count
  // and adds 30.
  const u64 new_writes =
      writes >= tree->heap_writes_seen ? writes - tree->heap_writes_seen : writes;
  // Moved on even when there are no statistics to add to, so the seen values keep step with the
  // heap.
  tree->heap_reads_seen = reads;
  tree->heap_writes_seen = writes;
  if (tree->statistics == nullptr) return;
  zn_statistics_add2(tree->statistics, log, ZN_STAT_BLOB_TREE_DISK_HEAP_READS,
                     static_cast<i64>(new_reads), ZN_STAT_BLOB_TREE_DISK_HEAP_WRITES,
                     static_cast<i64>(new_writes));
}

// Step 3 of the finish step: the size change, the heap's and the index's
// I/O into the pool's statistics. Under the exclusive lock only: the
// counters and the last size are the tree's, and a shared reader changes
// no size.
void account(zn_blob_bplus_tree* tree, u64 size, log_object* log) {
  // The exchange yields the previous size and stores the new one, so the pool receives the change
  // and not the total: 4096 bytes shrinking to 1024 adds -3072.
  const u64 old = tree->disk_size.exchange(size);
  if (tree->statistics != nullptr && size != old)
    zn_statistics_add(tree->statistics, log, ZN_STAT_DISK,
                      static_cast<i64>(size) - static_cast<i64>(old));
  account_heap_io(tree, log);
  if (tree->statistics != nullptr)
    zn_statistics_add_file_counters(tree->statistics, log, tree->index_io);
  // The index counters are added whole, unlike the heap's, so they have to return to 0 or the next
  // finish step would count them again.
  iostat_reset(tree->index_io);
}

// The files' bytes: the open system's, else by name; a failure leaves the
// last known size.
u64 current_size(zn_blob_bplus_tree* tree) {
  u64 size = 0;
  u64 es = tree->strands != nullptr
               ? hx_strand_system_get_size(tree->strands, &size)
               : hx_strand_system_get_size_by_name(tree->directory.c_str(),
                                                   ZN_BLOB_SUBTREE_STRAND_NAME, &size);
  // A failed size query must not fail the operation that is finishing; returning the last known
  // size makes the accounted change 0.
  if (es) {
    es_free(es);
    return tree->disk_size.load();
  }
  return size;
}

// Step 4: releases the mutex, then hands a new corruption to the handler
// exactly once. The handler may take the tree's mutex itself.
void release_and_report(zn_blob_bplus_tree* tree, u32 lock_type, log_object* log) {
  mutex_shared_unlock(tree->mutex, lock_type);
  if (tree->corruption_code.load() == 0) return;
  // The exchange lets one thread through when several find the code set after unlocking; the
  // others leave without calling the handler.
  if (tree->corruption_reported.exchange(true)) return;
  tree->handler(tree->handler_context, tree->sub_tree, log);
}

// Carries the result out of read_last_key, which runs as a callback under the strand system's own
// lock.
struct last_key_context {
  u32 width;
  u64 last;
  u64 es;
};

u64 read_last_key(hx_strand_system* sys, void* context) {
  auto* c = static_cast<last_key_context*>(context);
  hx_block* key = nullptr;
  u64 es = bplustree_get_last_key(hx_strand_system_index(sys), nullptr, &key);
  if (es) return es;
  // An empty index has no last key and leaves 0, so the first tag handed out carries number 1.
  c->last = 0;
  if (key != nullptr) {
    HX_ASSERT(key->length == kSequenceTagWidth, "Sequence tag wrong length.");
    const u8* b = static_cast<const u8*>(key->address);
    // Rebuilds the number from the big-endian bytes 8 to 15. Big-endian makes byte order agree
    // with numeric order, so the last key of the sub-tree is the one with the highest number.
    for (u32 i = 8; i < 16; ++i) c->last = c->last << 8 | b[i];
    hx_block_destroy(key);
  }
  return 0;
}

// An empty sub-tree in directory D: D made (its parent too when missing,
// each synced into its parent), then the strand system with both
// affinity tags.
u64 create_in(const char* directory, u32 sub_tree, const zn_settings* settings,
              zn_statistics* statistics, log_object* log) {
  // The directory has to exist before the strand system can put its files there; a failure here
  // returns without touching any file.
  u64 es = zn_blob_subtree_create_directory(statistics, log, directory);
  if (es) return es;
  const Parameters p = parameters_of(settings);
  char data_affinity[9], journal_affinity[9];
  affinity_tag(data_affinity, "ZNBI", sub_tree);
  affinity_tag(journal_affinity, "ZNBJ", sub_tree);
  iostat* io = iostat_create();
  u64 size = 0;
  es = hx_strand_system_create(
      directory, p.affinities ? data_affinity : nullptr, p.affinities ? journal_affinity : nullptr,
      ZN_BLOB_SUBTREE_STRAND_NAME, p.key_width, static_cast<u32>(ZN_BLOB_HEADER_V3_SIZE),
      p.node_size, p.heap, io, log, &size);
  // Added before the result is looked at, so the I/O of a failed creation is counted too.
  if (statistics != nullptr) zn_statistics_add_file_counters(statistics, log, io);
  iostat_destroy(io);
  if (es) {
    // The stack gets the sub-tree's number here because this function also runs without a tree
    // object whose name could be used.
    es_add(es, "Error creating BLOB sub-tree 0x%08X.", sub_tree);
    return zn_blob_bplus_tree_translate(es, false);
  }
  return 0;
}

// The recovery's way to make a missing sub-tree again.
u64 recreate(void* context, const char* directory, log_object* log) {
  // Runs as a callback of zn_blob_subtree_recover while the open holds the tree's exclusive lock,
  // so it must not take that lock; create_in does not.
  auto* tree = static_cast<zn_blob_bplus_tree*>(context);
  return create_in(directory, tree->sub_tree, tree->settings, tree->statistics, log);
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

u64 zn_blob_bplus_tree_create(zn_blob_bplus_tree** out, log_object* log, u32 sub_tree,
                              const char* blob_directory, zn_settings* settings, zn_states* states,
                              zn_statistics* statistics, zn_blob_space* space, u8 heap_verification,
                              zn_blob_bplus_tree_corruption_fn handler, void* handler_context) {
  HX_ASSERT(out != nullptr, "NULL BLOB B+ tree pointer.");
  HX_ASSERT(handler != nullptr, "NULL corruption handler function.");
  // The context is required along with the handler: it is passed back unchanged when corruption is
  // reported.
  HX_ASSERT(handler_context != nullptr, "NULL object for corruption function.");
  *out = nullptr;
  auto* t = new zn_blob_bplus_tree();
  t->sub_tree = sub_tree;
  char name[32];
  std::snprintf(name, sizeof name, "BLOB sub-tree 0x%08X", sub_tree);
  t->name = name;
  t->blob_directory = blob_directory;
  const zn_blob_subtree_dirs dirs = zn_blob_subtree_dirs_name(blob_directory, sub_tree);
  // The live, temporary and defragmentation paths come from one naming call, so the swap and the
  // recovery after a crash agree on them.
  t->directory = dirs.live;
  t->sequence_tags = zn_settings_get_integer(settings, ZN_SETTING_BLOBTag) == kSequenceTags;
  t->tag_width = static_cast<u32>(zn_settings_get_tag_width(settings));
  // Holds until the open reads the last key. A sequence tag drawn before that would start again at
  // 1 and could repeat one already stored.
  t->last_sequence = 0;
  // Creating the object touches no files: strands stays NULL until zn_blob_bplus_tree_open, and
  // operations that take the lock are refused until then.
  t->strands = nullptr;
  t->index_io = iostat_create();
  t->heap_reads_seen = t->heap_writes_seen = 0;
  t->log = log;
  t->statistics = statistics;
  t->settings = settings;
  t->states = states;
  t->disk_size = 0;
  t->index_verified = t->data_verified = false;
  t->corruption_code = 0;
  t->corruption_reported = false;
  t->repair_report_limit = ZN_BLOB_BPLUS_TREE_REPAIR_REPORT_LIMIT;
  t->handler = handler;
  t->handler_context = handler_context;
  t->heap_verification = heap_verification;
  t->temp_directory = dirs.temp;
  t->defrag_directory = dirs.defrag;
  t->space = space;
  t->scan_iterators = 0;
  t->defragmenting = false;
  t->defrag_copy = nullptr;
  t->defrag_order = nullptr;
  t->defrag_progress = nullptr;
  t->defrag_threads = 1;
  t->defrag_log = nullptr;
  t->defrag_error = 0;
  t->defrag_moves = nullptr;
  u64 es =
      zn_wrap_shared_mutex_create(&t->mutex, "BLOB B+ tree mutex", ZN_BLOB_BPLUS_TREE_LOCK_LEVEL);
  if (!es)
    es = zn_wrap_mutex_create(&t->defrag_mutex, kDefragLockLevel, "BLOB sub-tree defrag mutex");
  if (es) {
    // The tree's mutex may exist when the second creation failed, so it is tested and undone
    // separately.
    if (t->mutex != nullptr) mutex_shared_destroy(t->mutex);
    iostat_destroy(t->index_io);
    delete t;
    return es;
  }
  // Set once both mutexes exist, so an object that passes the check is fully built.
  t->mag1 = ZN_BLOB_BPLUS_TREE_MAG1;
  t->mag2 = ZN_BLOB_BPLUS_TREE_MAG2;
  *out = t;
  return 0;
}

// The light check reads the guard words alone and is cheap enough to open each function. Stronger
// ones add the mutexes, and the full one walks the strand system as well, which is meant for
// callers who can keep the files from closing meanwhile.
void zn_blob_bplus_tree_check(const zn_blob_bplus_tree* tree, hx_check_strength strength) {
  HX_ASSERT(tree != nullptr, "NULL BLOB B+ tree.");
  HX_ASSERT(tree->mag1 == ZN_BLOB_BPLUS_TREE_MAG1, "BLOB B+ tree mag1.");
  HX_ASSERT(tree->mag2 == ZN_BLOB_BPLUS_TREE_MAG2, "BLOB B+ tree mag2.");
  if (strength == HX_CHECK_LIGHT) return;
  HX_ASSERT(tree->mutex != nullptr && tree->defrag_mutex != nullptr, "BLOB B+ tree mutexes.");
  if (strength == HX_CHECK_FULL && tree->strands != nullptr) hx_strand_system_check(tree->strands);
}

// Closes the files and frees the object in one go. Errors are logged and freed, not returned,
// because no object is left to act on them; the caller must have ended its iterators and any
// defragmentation first.
void zn_blob_bplus_tree_close(zn_blob_bplus_tree* tree, log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(
      !tree->defragmenting.load() && tree->defrag_order == nullptr && tree->defrag_copy == nullptr,
      "Destroying the BLOB B+ tree object with outstanding defragmentation operation.");
  mutex_shared_lock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (tree->corruption_code.load() != 0)
    log_optional(log, LOG_WARNING, "Shutting down %s with outstanding corruption.",
                 tree->name.c_str());
  if (tree->strands != nullptr) {
    u64 size = 0;
    // Asked while the system is still open; a failure falls back to the last known size, so the
    // pool's statistic does not jump.
    u64 es = hx_strand_system_get_size(tree->strands, &size);
    if (es) {
      log_optional(log, LOG_WARNING, "%s cannot determine size.", tree->name.c_str());
      es_free(es);
      size = tree->disk_size.load();
    }
    // The heap and its counters go with the system, so their I/O is collected before the close.
    account_heap_io(tree, log);
    es = hx_strand_system_close(tree->strands, log, nullptr);
    tree->strands = nullptr;
    // Cleared with the files, after the warning above has recorded that the sub-tree went down
    // corrupt.
    tree->corruption_code = 0;
    if (es) {
      log_optional(log, LOG_ERROR, "Failed to close %s files.", tree->name.c_str());
      log_optional(log, LOG_ERROR, "%s error: %s", tree->name.c_str(), text_of(es).c_str());
      es_free(es);
    }
    // With strands NULL this adds the size change and the index I/O, the latter now including what
    // the close itself caused.
    account(tree, size, log);
  } else {
    log_optional(log, LOG_INFORMATION, "%s files not open. Internal reference #BPT0.",
                 tree->name.c_str());
  }
  mutex_shared_unlock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  HX_ASSERT(tree->scan_iterators.load() == 0, "Closing a BLOB sub-tree with scan iterators.");
  mutex_shared_destroy(tree->mutex);
  hx_mutex_destroy(tree->defrag_mutex);
  iostat_destroy(tree->index_io);
  // Inverted guard words make a later use of a stale pointer fail the check for as long as the
  // memory has not been reused.
  tree->mag1 = ~ZN_BLOB_BPLUS_TREE_MAG1;
  tree->mag2 = ~ZN_BLOB_BPLUS_TREE_MAG2;
  delete tree;
}

// ------------------------------------------------------------ files

u64 zn_blob_bplus_tree_open_system(const zn_blob_bplus_tree* tree, const char* directory,
                                   iostat* io, log_object* log, hx_strand_system** out) {
  // Opens the sub-tree's files in a directory of the caller's choice and leaves tree->strands
  // alone, so a second system can be open beside the live one. The error keeps the strand system's
  // own number, ready for zn_blob_bplus_tree_classify.
  const Parameters p = parameters_of(tree->settings);
  char journal_affinity[9];
  affinity_tag(journal_affinity, "ZNBJ", tree->sub_tree);
  return hx_strand_system_open(out, directory, p.affinities ? journal_affinity : nullptr,
                               ZN_BLOB_SUBTREE_STRAND_NAME, tree->tag_width, tree->name.c_str(),
                               p.leaf_cache, p.internal_cache, p.heap, io, log);
}

u64 zn_blob_bplus_tree_create_empty_in(const zn_blob_bplus_tree* tree, const char* directory,
                                       log_object* log) {
  return create_in(directory, tree->sub_tree, tree->settings, tree->statistics, log);
}

// Takes no lock, so the caller has to keep other users of strands out, in practice by holding the
// tree's mutex exclusively. The error comes back untranslated, and strands is NULL afterwards even
// when the close failed.
u64 zn_blob_bplus_tree_close_files(zn_blob_bplus_tree* tree, log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(tree->strands != nullptr, "BLOB sub-tree files not open.");
  account_heap_io(tree, log);
  u64 es = hx_strand_system_close(tree->strands, log, nullptr);
  tree->strands = nullptr;
  return es;
}

// The counterpart of close_files, under the same lock rule. It skips the recovery, presence check
// and index upgrade of zn_blob_bplus_tree_open and records no corruption, so judging the returned
// error is up to the caller.
u64 zn_blob_bplus_tree_reopen_files(zn_blob_bplus_tree* tree, log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(tree->strands == nullptr, "BLOB sub-tree files already open.");
  hx_strand_system* sys = nullptr;
  u64 es = zn_blob_bplus_tree_open_system(tree, tree->directory.c_str(), tree->index_io, log, &sys);
  // A reopened heap counts its I/O from 0.
  tree->heap_reads_seen = tree->heap_writes_seen = 0;
  tree->strands = sys;
  return es;
}

u64 zn_blob_bplus_tree_create_empty(const char* blob_directory, u32 sub_tree,
                                    const zn_settings* settings, log_object* log,
                                    zn_statistics* statistics) {
  // Needs no tree object: the paths follow from the BLOB directory and the sub-tree number alone.
  const zn_blob_subtree_dirs dirs = zn_blob_subtree_dirs_name(blob_directory, sub_tree);
  return create_in(dirs.live.c_str(), sub_tree, settings, statistics, log);
}

zn_blob_bplus_tree_params zn_blob_bplus_tree_params_of(const zn_settings* settings, u32 sub_tree) {
  const Parameters p = parameters_of(settings);
  // Zeroed first, so both affinity tags read as empty strings when affinities are switched off.
  zn_blob_bplus_tree_params out{};
  out.key_width = p.key_width;
  out.node_size = p.node_size;
  out.leaf_cache = p.leaf_cache;
  out.internal_cache = p.internal_cache;
  out.heap = p.heap;
  if (p.affinities) {
    affinity_tag(out.data_affinity, "ZNBI", sub_tree);
    affinity_tag(out.journal_affinity, "ZNBJ", sub_tree);
  }
  return out;
}

// Looks for the directory, then the data file, then the index file, and stops at the first one
// missing. The mask holds what was found up to that point: with no data file it shows the
// directory alone, whether or not an index file exists.
u64 zn_blob_bplus_tree_check_presence(zn_statistics* statistics, log_object* log, u32 sub_tree,
                                      const char* directory, u32* mask) {
  *mask = 0;
  u32 found = 0;
  u64 es = zn_blob_subtree_dir_mask(statistics, log, directory, &found);
  if (es || (found & ZN_BLOB_DIR_EXISTS) == 0) {
    // Whatever keeps us from the directory leaves the sub-tree without one
    // as far as its users can tell.
    es = es_create_or_add(es, ZN_BLOB_CORRUPTION_DIRECTORY_MISSING,
                          "BLOB sub-tree 0x%08X directory %s is missing.", sub_tree, directory);
    // es may already carry the directory module's own code, and adding a line need not replace it;
    // set here so that the classification sees a missing directory.
    es_set_code(es, ZN_BLOB_CORRUPTION_DIRECTORY_MISSING);
    return es;
  }
  *mask = ZN_BLOB_DIR_EXISTS;
  if ((found & ZN_BLOB_DIR_DATA) == 0)
    return es_create(ZN_BLOB_CORRUPTION_DATA_MISSING, "BLOB sub-tree 0x%08X data file is missing.",
                     sub_tree);
  *mask |= ZN_BLOB_DIR_DATA;
  if ((found & ZN_BLOB_DIR_INDEX) == 0)
    return es_create(ZN_BLOB_CORRUPTION_INDEX_MISSING,
                     "BLOB sub-tree 0x%08X index file is missing.", sub_tree);
  *mask |= ZN_BLOB_DIR_INDEX;
  return 0;
}

bool zn_blob_bplus_tree_files_absent(const char* directory) {
  return hx_strand_system_is_absent(directory, ZN_BLOB_SUBTREE_STRAND_NAME);
}

// ------------------------------------------------------------ open

u64 zn_blob_bplus_tree_open(zn_blob_bplus_tree* tree, log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  mutex_shared_lock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  // Opening twice is harmless: an open sub-tree returns 0, or 17 when it is marked corrupt, and
  // its files are left as they are.
  if (tree->strands != nullptr) {
    u64 es = tree->corruption_code.load() != 0 ? unavailable(tree, "BPT1") : 0;
    mutex_shared_unlock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return es;
  }
  const Parameters p = parameters_of(tree->settings);
  char journal_affinity[9];
  affinity_tag(journal_affinity, "ZNBJ", tree->sub_tree);
  // A swap that a crash interrupted is put right first; only a directory
  // state nobody knows stops the open here.
  const zn_blob_subtree_dirs dirs{tree->sub_tree, tree->directory, tree->defrag_directory,
                                  tree->temp_directory};
  u64 es = zn_blob_subtree_recover(tree->statistics, log, dirs, recreate, tree, nullptr);
  // Other recovery errors are logged and dropped, because the presence check and the open that
  // follow judge the files themselves and name the damage more closely.
  if (es && es_code(es) != ZN_ERROR_STORE_INTERNAL) {
    log_optional(log, LOG_WARNING, "%s directory recovery: %s", tree->name.c_str(),
                 text_of(es).c_str());
    es_free(es);
    es = 0;
  }
  if (es) {
    es_add(es, "Error opening %s.", tree->name.c_str());
    mutex_shared_unlock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return es;
  }
  u32 mask = 0;
  es = zn_blob_bplus_tree_check_presence(tree->statistics, log, tree->sub_tree,
                                         tree->directory.c_str(), &mask);
  hx_strand_system* sys = nullptr;
  // Tried even when the presence check failed. If a system comes back despite errors it is kept,
  // so that a repair has something to work on.
  u64 os = hx_strand_system_open(&sys, tree->directory.c_str(),
                                 p.affinities ? journal_affinity : nullptr,
                                 ZN_BLOB_SUBTREE_STRAND_NAME, tree->tag_width, tree->name.c_str(),
                                 p.leaf_cache, p.internal_cache, p.heap, tree->index_io, log);
  // The presence check names what is missing better than the open's
  // failure to read it.
  es = es_merge(es, os);
  // Set before the error is judged, because account_heap_io and the choice below between keeping
  // and closing both work from the tree.
  tree->strands = sys;
  tree->heap_reads_seen = tree->heap_writes_seen = 0;
  if (!es) {
    char data_affinity[9];
    affinity_tag(data_affinity, "ZNBI", tree->sub_tree);
    es = zn_blob_upgrade_index(sys, tree->sub_tree, p.affinities ? data_affinity : nullptr,
                               p.affinities ? journal_affinity : nullptr, tree->settings, log);
  }
  if (!es && tree->sequence_tags) {
    last_key_context c{tree->tag_width, 0, 0};
    // Done before the exclusive lock is released, so no caller that waits for the open to end can
    // draw a tag from the old number.
    es = hx_strand_system_with_lock(sys, false, read_last_key, &c);
    if (!es) tree->last_sequence = c.last;
  }
  u64 size = 0;
  if (sys != nullptr) {
    u64 ss = hx_strand_system_get_size(sys, &size);
    if (ss) {
      log_optional(log, LOG_WARNING, "Unable to retrieve %s on-disk size.", tree->name.c_str());
      es_free(ss);
      size = tree->disk_size.load();
    }
  }
  if (es) {
    // The opening rules treat more errors as damage than the rules in use: 301, for example,
    // records data corruption here and is a plain I/O error later.
    es = zn_blob_bplus_tree_classify(tree, es, ZN_BLOB_TREE_OPENING, log);
    es_add(es, "Error opening %s.", tree->name.c_str());
    if (tree->corruption_code.load() == 0 && sys != nullptr) {
      // Not damage: nothing to keep open for a repair.
      account_heap_io(tree, log);
      u64 cs = hx_strand_system_close(sys, log, &size);
      if (cs) es_free(cs);
      tree->strands = nullptr;
    }
  }
  account(tree, size, log);
  // Ends with release_and_report directly and not with the finish step: an open has nothing to
  // flush, and its accounting has just been done.
  release_and_report(tree, MUTEX_SHARED_LOCK_EXCLUSIVE, log);
  return es;
}

// ------------------------------------------------------------ state

u32 zn_blob_bplus_tree_get_sub_tree_id(const zn_blob_bplus_tree* tree) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  return tree->sub_tree;
}

bool zn_blob_bplus_tree_is_corrupt(const zn_blob_bplus_tree* tree) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  return tree->corruption_code.load() != 0;
}

bool zn_blob_bplus_tree_is_open(const zn_blob_bplus_tree* tree) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  return tree->strands != nullptr;
}

bool zn_blob_bplus_tree_is_available(const zn_blob_bplus_tree* tree) {
  // A snapshot taken without the lock: either half can change right after. Use it as a hint and
  // rely on zn_blob_bplus_tree_lock, which tests again under the mutex.
  return zn_blob_bplus_tree_is_open(tree) && !zn_blob_bplus_tree_is_corrupt(tree);
}

bool zn_blob_bplus_tree_has_scan_iterators(const zn_blob_bplus_tree* tree) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  return tree->scan_iterators.load() != 0;
}

void zn_blob_bplus_tree_next_sequence_tag(zn_blob_bplus_tree* tree, u8 tag[16]) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(tree->sequence_tags, "Sequence tags are not in use.");
  // Incremented first: the first tag of an empty sub-tree carries 1, and
  // no two callers ever get the same number.
  const u64 n = tree->last_sequence.fetch_add(1) + 1;
  std::memset(tag, 0, 16);
  // Both numbers are written most significant byte first, so tags sort by number within the
  // sub-tree. Sub-tree 0x12 with number 258 gives 00000000 00000012 0000000000000102.
  for (int i = 0; i < 4; ++i) tag[4 + i] = static_cast<u8>(tree->sub_tree >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) tag[8 + i] = static_cast<u8>(n >> (56 - 8 * i));
}

// ------------------------------------------------------------ the pattern

u64 zn_blob_bplus_tree_lock(zn_blob_bplus_tree* tree, u32 lock_type, log_object*) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(lock_type == ZN_BLOB_TREE_SHARED || lock_type == ZN_BLOB_TREE_EXCLUSIVE,
            "Invalid BLOB B+ tree lock type.");
  // On success the caller holds the lock and must end with zn_blob_bplus_tree_finish and the same
  // lock type. On an error the lock has been released again, and finish must not be called.
  mutex_shared_lock(tree->mutex, lock_type);
  if (lock_type == ZN_BLOB_TREE_EXCLUSIVE) {
    // A change makes any earlier verification stale.
    tree->index_verified = false;
    // Cleared when the lock is taken, before it is known whether anything will change. Operations
    // that only read but need the exclusive lock go through lock_to_read_all to keep the flags.
    tree->data_verified = false;
  }
  u64 es = need_available(tree, "BPT2");
  if (es) mutex_shared_unlock(tree->mutex, lock_type);
  return es;
}

u32 zn_blob_bplus_tree_translate_code(u32 code, bool file_errors) {
  // Block-store numbers (from the directory module, the header reader)
  // have been translated already.
  if (code < 100 || (code >= ZN_ERROR_STORE_INTERNAL && code < 20000)) return code;
  // Groups the strand system's, index's and heap's numbers by what a caller can do about them.
  // This table sets no corruption code: a 211 translated here alone becomes an error 6 and the
  // sub-tree stays available.
  switch (code) {
    case 201:
    case 202:
    case 221:
    case 222:
    case 301:
    case 302:
    case 321:
    case 322:
    case 331:
    case 332:
    case 333:
      return ZN_ERROR_STORE_IO;
    case 203:
    case 211:
    case 303:
    case 311:
    case 312:
    case 341:
    case 351:
    case 371:
    case 391:
      return ZN_ERROR_CORRUPTION;
    case 212:
      return ZN_ERROR_VERSION_TOO_NEW;
    case 213:
      return ZN_ERROR_VERSION_TOO_OLD;
    case 214:
    case 399:
      return ZN_ERROR_STORE_INTERNAL;
    case 223:
      return ZN_ERROR_STORE_DISK_FULL;
    case 224:
      return ZN_ERROR_OUT_OF_SYSTEM_RESOURCES;
    case 231:
      return ZN_ERROR_BLOB_NOT_FOUND;
    case 232:
      return ZN_ERROR_BAD_SETTINGS;
    case 241:
    case 361:
      return ZN_ERROR_INTERNAL;
    case 251:
      return ZN_ERROR_CANCELLED;
    default:
      break;
  }
  // An unknown number is an internal error unless the caller says that it may come from file
  // access; then full disk, lack of resources and damage are picked out and the rest counts as
  // I/O.
  if (!file_errors) return ZN_ERROR_STORE_INTERNAL;
  // The counting wrappers' rule for a store-critical file.
  switch (code) {
    case 50007:
      return ZN_ERROR_STORE_DISK_FULL;
    case 50010:
      return ZN_ERROR_OUT_OF_SYSTEM_RESOURCES;
    case 50014:
      return ZN_ERROR_CORRUPTION;
    default:
      return ZN_ERROR_STORE_IO;
  }
}

u64 zn_blob_bplus_tree_translate(u64 es, bool file_errors) {
  // Changes the code in place and keeps the messages; 0 passes through as success.
  if (es) es_set_code(es, zn_blob_bplus_tree_translate_code(es_code(es), file_errors));
  return es;
}

u64 zn_blob_bplus_tree_classify(zn_blob_bplus_tree* tree, u64 es, u32 regime, log_object* log) {
  if (!es) return 0;
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  // Taken before the switch, which may set the code itself. The general line about corruption is
  // added below only for a sub-tree that was corrupt beforehand; new damage has its own line by
  // then.
  const bool was_corrupt = tree->corruption_code.load() != 0;
  const u32 code = es_code(es);
  const std::string cause = text_of(es);
  // Stays true for damage and for a stale system: the caller gets 17 and can try later. Cleared
  // for the rest, which goes through the translation table.
  bool again = true;  // the result is 17
  if (regime == ZN_BLOB_TREE_OPENING) {
    switch (code) {
      case 301:
      case 311:
      case 321:
      case 322:
        if (record_code(tree, ZN_BLOB_CORRUPTION_DATA))
          note(tree, es, log, cause, "reported corruption.");
        break;
      case 331:
      case 332:
      case 333:
        // The presence check's message already names the sub-tree and what is missing, so the
        // cause is logged as it stands and nothing is added to the stack.
        if (record_code(tree, code)) log_optional(log, LOG_ERROR, "%s", cause.c_str());
        break;
      case 201:
      case 211:
      case 212:
      case 213:
      case 221:
      case 222:
        if (record_code(tree, ZN_BLOB_CORRUPTION_INDEX))
          note(tree, es, log, cause, index_message(code));
        break;
      default:
        // Not damage: with no code recorded, the open closes the files again and returns the
        // translated error.
        again = false;
        break;
    }
  } else {
    HX_ASSERT(regime == ZN_BLOB_TREE_IN_USE, "Invalid classification regime.");
    // In use, only signs of real damage, missing files or files that are not open mark the
    // sub-tree. A passing failure such as 221 falls to the default, is logged and translated to an
    // I/O error, and the next operation may succeed.
    switch (code) {
      case 331:
        if (record_code(tree, code)) note(tree, es, log, cause, "index file is missing.");
        break;
      case 332:
        if (record_code(tree, code)) note(tree, es, log, cause, "data file is missing.");
        break;
      case 333:
        if (record_code(tree, code)) {
          const std::string what = "directory " + tree->directory + " is missing.";
          note(tree, es, log, cause, what.c_str());
        }
        break;
      case 311:
      case 341:
        if (record_code(tree, ZN_BLOB_CORRUPTION_DATA))
          note(tree, es, log, cause, "reported corruption.");
        break;
      case 211:
      case 212:
      case 213:
        if (record_code(tree, ZN_BLOB_CORRUPTION_INDEX))
          note(tree, es, log, cause, index_message(code));
        break;
      case 203:
      case 351:
        if (record_code(tree, code)) note(tree, es, log, cause, "files not open.");
        break;
      case 371:
        // Stale: the strand system was reopened under the caller, which
        // refreshes or reopens; nothing is damaged.
        break;
      default:
        again = false;
        log_optional(log, LOG_ERROR, "%s error: %s", tree->name.c_str(), cause.c_str());
        break;
    }
  }
  if (!again) return zn_blob_bplus_tree_translate(es, false);
  // Overwrites the original number, so code that needs to tell the kinds of damage apart must read
  // corruption_code and not the returned error.
  es_set_code(es, ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  if (was_corrupt)
    es_add(es, "%s is temporarily unavailable due to corruption. Internal reference #BPT3.",
           tree->name.c_str());
  return es;
}

void zn_blob_bplus_tree_update_corruption_code(zn_blob_bplus_tree* tree, u64 es, log_object* log) {
  // Unlike record_code this replaces a code that is already set, for callers that have learned
  // more about the damage. 301 and 311 become the data corruption code, 331 to 333 are taken over
  // as they are, and other errors change nothing. The error stays the caller's to free.
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  if (!es) return;
  u32 code = es_code(es);
  if (code == 301 || code == 311)
    code = ZN_BLOB_CORRUPTION_DATA;
  else if (code < 331 || code > 333)
    return;
  const u32 old = tree->corruption_code.exchange(code);
  if (old != code)
    log_optional(log, LOG_WARNING, "%s corruption code changed from %u to %u.", tree->name.c_str(),
                 old, code);
}

u64 zn_blob_bplus_tree_finish(zn_blob_bplus_tree* tree, u32 lock_type, u32 flush,
                              hx_strand** created, u64 es, log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  // A shared reader does no accounting: the counters and the last size are not to be changed by
  // several threads at once. What it read is counted by the next exclusive finish.
  if (lock_type == ZN_BLOB_TREE_SHARED) {
    HX_ASSERT(flush == ZN_BLOB_TREE_NO_FLUSH, "Flushing under a shared lock.");
    release_and_report(tree, lock_type, log);
    return es;
  }
  u64 fs = 0;
  u64 size = 0;
  // A sub-tree that is marked corrupt or has no files open is not written to; its size is still
  // brought up to date.
  if (flush != ZN_BLOB_TREE_NO_FLUSH && tree->strands != nullptr &&
      tree->corruption_code.load() == 0) {
    // The heap's free list goes out with every flush: frees made since the
    // last one would otherwise leak at a crash until a repair.
    fs = hx_strand_system_flush(tree->strands, true, log, &size);
    if (fs) {
      // The new strand's entry did not reach the disk, so the strand is taken back: deleted,
      // closed if the delete did not do so, and the caller's pointer cleared, because the caller
      // must not go on using it.
      if (created != nullptr && *created != nullptr) {
        bool closed = false;
        u64 ds = hx_strand_delete(*created, log, &closed);
        if (ds) es_free(ds);
        if (!closed) hx_strand_close(*created);
        *created = nullptr;
      }
      fs = zn_blob_bplus_tree_classify(tree, fs, ZN_BLOB_TREE_IN_USE, log);
      // A failed flush may not have delivered a size, so it is asked for again.
      size = current_size(tree);
    }
  } else {
    size = current_size(tree);
  }
  account(tree, size, log);
  release_and_report(tree, lock_type, log);
  // The operation's own error comes first and the flush error joins it, so a failed flush is
  // returned even when the operation itself went well.
  return es_merge(es, fs);
}

// ------------------------------------------------------------ whole-tree operations

namespace {

// The exclusive lock of the operations that change nothing on disk: the
// verified flags stay.
u64 lock_to_read_all(zn_blob_bplus_tree* tree, const char* site) {
  // Exclusive although nothing on disk changes: these operations need the sub-tree to themselves,
  // and their finish step accounts I/O, which a shared holder may not do. Works as
  // zn_blob_bplus_tree_lock does: on an error the lock is already released.
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  mutex_shared_lock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 es = need_available(tree, site);
  if (es) mutex_shared_unlock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return es;
}

// A callback for hx_strand_system_with_lock; the element count is a by-product of the walk and is
// dropped.
u64 verify_index(hx_strand_system* sys, void*) {
  u64 count = 0;
  return bplustree_verify(hx_strand_system_index(sys), nullptr, &count);
}

}  // namespace

u64 zn_blob_bplus_tree_flush(zn_blob_bplus_tree* tree, log_object* log, bool sync) {
  u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_EXCLUSIVE, log);
  if (es) return es;
  // The flush happens inside the finish step, so the operation has no error of its own to pass and
  // hands in 0.
  return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE,
                                   sync ? ZN_BLOB_TREE_FLUSH_SYNC : ZN_BLOB_TREE_FLUSH, nullptr, 0,
                                   log);
}

u64 zn_blob_bplus_tree_empty_caches(zn_blob_bplus_tree* tree, log_object* log) {
  u64 es = lock_to_read_all(tree, "BPT4");
  if (es) return es;
  // Translated and not classified: a failure to empty the caches marks no corruption.
  es = zn_blob_bplus_tree_translate(hx_strand_system_empty_caches(tree->strands, log), false);
  return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
}

u64 zn_blob_bplus_tree_verify(zn_blob_bplus_tree* tree, bool index_only, log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  log_optional(log, LOG_INFORMATION, "Verifying %s.", tree->name.c_str());
  u64 es = lock_to_read_all(tree, "BPT5");
  if (es) return es;
  u32 mask = 0;
  // Files that were removed underneath an open system are found here, before the verified flags
  // could let the verify be skipped.
  es = zn_blob_bplus_tree_check_presence(tree->statistics, log, tree->sub_tree,
                                         tree->directory.c_str(), &mask);
  if (!es) {
    // A data verify covers the index too, so this flag answers both kinds of request. It holds
    // until someone takes the exclusive lock through zn_blob_bplus_tree_lock or corruption is
    // recorded.
    if (tree->data_verified) {
      log_optional(log, LOG_INFORMATION,
                   "%s data verify not needed, unchanged since created or rebuilt.",
                   tree->name.c_str());
      tree->index_verified = true;
    } else if (!index_only) {
      es = hx_strand_system_verify(tree->strands, tree->heap_verification != 0, false, log);
      // Flags are set after success alone, so a verify that failed or was broken off is run in
      // full next time.
      if (!es) tree->index_verified = tree->data_verified = true;
    } else if (tree->index_verified) {
      log_optional(log, LOG_INFORMATION,
                   "%s data index verify not needed, unchanged since created or rebuilt.",
                   tree->name.c_str());
    } else {
      es = hx_strand_system_with_lock(tree->strands, true, verify_index, nullptr);
      if (!es) tree->index_verified = true;
    }
  }
  if (es) {
    // Classified as in use, so damage found by the verify marks the sub-tree and the finish step
    // reports it to the handler.
    es = zn_blob_bplus_tree_classify(tree, es, ZN_BLOB_TREE_IN_USE, log);
    es_add(es, "Error verifying %s data.", tree->name.c_str());
  }
  return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
}

u64 zn_blob_bplus_tree_get_blob_count(zn_blob_bplus_tree* tree, log_object* log) {
  u64 es = lock_to_read_all(tree, "BPT6");
  u64 count = 0;
  if (!es) {
    es = zn_blob_bplus_tree_classify(tree,
                                     hx_strand_system_count_elements(tree->strands, log, &count),
                                     ZN_BLOB_TREE_IN_USE, log);
    es = zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
  }
  // Errors end here with a warning and a count of 0, which a caller cannot tell from an empty
  // sub-tree; test availability where that matters.
  if (es) {
    log_optional(log, LOG_WARNING, "%s BLOB count unavailable: %s", tree->name.c_str(),
                 text_of(es).c_str());
    es_free(es);
    return 0;
  }
  return count;
}

u64 zn_blob_bplus_tree_attach_buffer(zn_blob_bplus_tree* tree, u64 address, u64 length, u8* buffer,
                                     log_object* log) {
  // The shared lock is enough because the heap takes the buffer, not the tree. The buffer has to
  // stay allocated until zn_blob_bplus_tree_detach_buffer has returned.
  u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_SHARED, log);
  if (es) return es;
  disk_heap* heap = hx_strand_system_heap(tree->strands);
  es = heap != nullptr ? hx_disk_heap_buffer_add(heap, address, length, buffer)
                       : not_open(tree, "BPT13");
  es = zn_blob_bplus_tree_classify(tree, es, ZN_BLOB_TREE_IN_USE, log);
  return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_SHARED, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
}

void zn_blob_bplus_tree_detach_buffer(zn_blob_bplus_tree* tree, const u8* buffer, u64* hits,
                                      u64* served) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  u64 h = 0;
  u64 s = 0;
  // Not through the availability check of the lock: the heap of a sub-tree
  // marked corrupt since the attach still holds the buffer, and the caller
  // is about to free it.
  mutex_shared_lock(tree->mutex, ZN_BLOB_TREE_SHARED);
  disk_heap* heap = tree->strands != nullptr ? hx_strand_system_heap(tree->strands) : nullptr;
  if (heap != nullptr) {
    // An error means that this heap does not know the buffer. For the caller that is as good as
    // removed, so it is not passed on and both counts read 0.
    const u64 es = hx_disk_heap_buffer_remove(heap, buffer, &h, &s);
    if (es) {
      // Closed and reopened since: the new heap never had it.
      h = 0;
      s = 0;
      es_free(es);
    }
  }
  mutex_shared_unlock(tree->mutex, ZN_BLOB_TREE_SHARED);
  // Either result may be NULL when the caller has no use for it.
  if (hits != nullptr) *hits = h;
  if (served != nullptr) *served = s;
}

u64 zn_blob_bplus_tree_get_disk_size(zn_blob_bplus_tree* tree, log_object* log, u64* size) {
  *size = 0;
  u64 es = lock_to_read_all(tree, "BPT7");
  if (es) return es;
  // The size is written by the strand system straight into the caller's variable, which was set to
  // 0 first, so a refused lock leaves 0.
  es = zn_blob_bplus_tree_classify(tree, hx_strand_system_get_size(tree->strands, size),
                                   ZN_BLOB_TREE_IN_USE, log);
  return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
}

void zn_blob_bplus_tree_get_report(zn_blob_bplus_tree* tree, log_object* log,
                                   zn_blob_bplus_tree_report* report) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  std::memset(report, 0, sizeof *report);
  mutex_shared_lock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (tree->strands != nullptr) {
    hx_strand_system_get_info(tree->strands, &report->info);
    // valid says that info was filled in, complete that the sub-tree is also free of corruption:
    // an open but corrupt sub-tree gives valid 1 and complete 0, a closed one gives 0 for both.
    report->valid = 1;
  }
  report->complete = tree->strands != nullptr && tree->corruption_code.load() == 0 ? 1 : 0;
  mutex_shared_unlock(tree->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (!report->complete)
    log_optional(log, LOG_WARNING, "%s report is incomplete.", tree->name.c_str());
}

u64 zn_blob_bplus_tree_print_statistics(zn_blob_bplus_tree* tree, log_object* log,
                                        std::string* out) {
  u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_SHARED, log);
  if (es) return es;
  es = zn_blob_bplus_tree_classify(tree, hx_strand_system_print_statistics(tree->strands, out),
                                   ZN_BLOB_TREE_IN_USE, log);
  return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_SHARED, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
}

u64 zn_blob_bplus_tree_dump(zn_blob_bplus_tree* tree, log_object* log, std::string* out) {
  u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_SHARED, log);
  if (es) return es;
  // Appending the text needs no more than the shared lock, so readers go on working during a dump;
  // changes wait for it.
  es = zn_blob_bplus_tree_classify(tree, hx_strand_system_dump(tree->strands, out),
                                   ZN_BLOB_TREE_IN_USE, log);
  return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_SHARED, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
}

// ------------------------------------------------------------ iterators

struct zn_blob_bplus_tree_iterator {
  u32 mag1;                  // ZN_BLOB_BPLUS_TREE_ITERATOR_MAG1 while alive
  zn_blob_bplus_tree* tree;  // the sub-tree walked
  hx_strand_iterator* it;    // NULL once a refresh could not make a new one
  u32 mode;                  // ZN_BLOB_ITERATE_*
  u32 direction;             // ZN_BLOB_FORWARD or ZN_BLOB_REVERSE
  std::vector<u8> start;     // the start key (empty: none)
  std::vector<u8> key;       // the current entry's key and serial, to find
  u32 serial;                //   it again after a reopen (empty: at the end)
  bool unavailable;          // the latch: an operation failed with 17
  u32 mag2;                  // ZN_BLOB_BPLUS_TREE_ITERATOR_MAG2 while alive
};

namespace {

void iterator_check(const zn_blob_bplus_tree_iterator* it) {
  HX_ASSERT(it != nullptr, "NULL BLOB B+ tree iterator.");
  HX_ASSERT(it->mag1 == ZN_BLOB_BPLUS_TREE_ITERATOR_MAG1, "BLOB B+ tree iterator mag1.");
  HX_ASSERT(it->mag2 == ZN_BLOB_BPLUS_TREE_ITERATOR_MAG2, "BLOB B+ tree iterator mag2.");
}

u32 style_of(u32 mode) {
  // Walking one tag's instances stops at the end of that key; the other modes run over all
  // elements, and mode AFTER relies on this to leave the start key behind.
  return mode == ZN_BLOB_ITERATE_TAG ? BPLUSTREE_SINGLE_KEY : BPLUSTREE_ALL_ELEMENTS;
}

// Remembers where the iterator stands, for a refresh after a reopen.
void remember(zn_blob_bplus_tree_iterator* it) {
  // A stale iterator reads as ended: keep the place it had.
  if (it->it != nullptr && hx_strand_iterator_is_stale(it->it)) return;
  // An empty key stands for "at the end", and a refresh then has no place to look for.
  if (it->it == nullptr || hx_strand_iterator_at_end(it->it)) {
    it->key.clear();
    it->serial = 0;
    return;
  }
  const u8* k = hx_strand_iterator_get_key(it->it);
  // Copied, because the strand iterator and the key it shows may be gone by the time a refresh
  // needs them.
  it->key.assign(k, k + it->tree->tag_width);
  it->serial = hx_strand_iterator_get_serial(it->it);
}

bool key_is(const zn_blob_bplus_tree_iterator* it, const std::vector<u8>& key) {
  // The end is tested first, since there is no key to compare there. The caller makes sure that
  // the strand iterator exists.
  return !hx_strand_iterator_at_end(it->it) &&
         std::memcmp(hx_strand_iterator_get_key(it->it), key.data(), key.size()) == 0;
}

// Makes the strand iterator and moves it to its first entry: past the
// start key for mode 3, past the entries before (key, serial) when
// finding a remembered place again. Caller holds the shared lock.
u64 position(zn_blob_bplus_tree_iterator* it, const std::vector<u8>* at, u32 serial,
             log_object* log) {
  // A remembered place goes before the start key. A scan that is not being refreshed begins at the
  // first entry of the index.
  const std::vector<u8>* from = at != nullptr ? at : (it->start.empty() ? nullptr : &it->start);
  if (it->mode == ZN_BLOB_ITERATE_SCAN && at == nullptr) from = nullptr;
  hx_block key{};
  if (from != nullptr) {
    // Lends the vector's bytes for the call; the cast is needed because the block type has a
    // non-const address.
    key.address = const_cast<u8*>(from->data());
    key.length = from->size();
  }
  hx_strand_iterator* si = nullptr;
  u64 es = hx_strand_iterator_create(&si, it->tree->strands, style_of(it->mode), it->direction,
                                     from != nullptr ? &key : nullptr, log);
  if (es) {
    // Nothing has been stored in the iterator yet, so a half-made strand iterator is destroyed
    // here and the caller sees it->it unchanged.
    if (si != nullptr) hx_strand_iterator_destroy(si);
    return es;
  }
  // Handed over before the stepping below, so the iterator owns it even if a step fails.
  it->it = si;
  if (at == nullptr && it->mode == ZN_BLOB_ITERATE_AFTER) {
    while (!es && key_is(it, it->start)) es = hx_strand_iterator_next(si, log);
  } else if (at != nullptr) {
    // Serials rise forwards and fall in reverse: step over the entries of
    // the key that came before the remembered one.
    while (!es && key_is(it, *at)) {
      // With serial 5 remembered and 3, 4 and 6 left for the key, a forward walk passes 3 and 4
      // and stops at 6; in reverse it passes 6 and stops at 4. An entry deleted meanwhile is thus
      // replaced by its successor in walking order.
      const u32 s = hx_strand_iterator_get_serial(si);
      if (it->direction == ZN_BLOB_FORWARD ? s >= serial : s <= serial) break;
      es = hx_strand_iterator_next(si, log);
    }
  }
  return es;
}

// Ends an iterator call: the finish step of a shared reader, the latch on
// 17 and the remembered place.
u64 iterator_finish(zn_blob_bplus_tree_iterator* it, u64 es, log_object* log) {
  // The order matters: the error is classified and the place remembered while the shared lock
  // still keeps the files from being closed, and then the finish step lets go of it.
  es = zn_blob_bplus_tree_classify(it->tree, es, ZN_BLOB_TREE_IN_USE, log);
  remember(it);
  es = zn_blob_bplus_tree_finish(it->tree, ZN_BLOB_TREE_SHARED, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                 log);
  // The latch also catches a stale system, which classifies as 17 without any corruption; a
  // successful refresh releases it.
  if (es_code_or_zero(es) == ZN_ERROR_TEMPORARILY_UNAVAILABLE) it->unavailable = true;
  return es;
}

}  // namespace

u64 zn_blob_bplus_tree_iterator_create(zn_blob_bplus_tree* tree, u32 mode, u32 direction,
                                       const u8* start_key, log_object* log,
                                       zn_blob_bplus_tree_iterator** out) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(out != nullptr, "NULL iterator pointer.");
  HX_ASSERT(mode >= ZN_BLOB_ITERATE_FROM && mode <= ZN_BLOB_ITERATE_SCAN,
            "Invalid BLOB B+ tree iterator mode %u.", mode);
  HX_ASSERT(direction == ZN_BLOB_FORWARD || direction == ZN_BLOB_REVERSE,
            "Invalid BLOB B+ tree iterator direction %u.", direction);
  HX_ASSERT(start_key != nullptr || (mode != ZN_BLOB_ITERATE_TAG && mode != ZN_BLOB_ITERATE_AFTER),
            "BLOB B+ tree iterator mode %u needs a start key.", mode);
  *out = nullptr;
  // A wrong combination that a caller can ask for at run time is returned as an error, and it is
  // refused before the lock is taken. The misuses above assert.
  if (direction == ZN_BLOB_REVERSE && mode != ZN_BLOB_ITERATE_TAG)
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "Reverse iteration of a BLOB sub-tree walks the instances of one tag only.");
  u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_SHARED, log);
  if (es) return es;
  auto* it = new zn_blob_bplus_tree_iterator();
  it->mag1 = ZN_BLOB_BPLUS_TREE_ITERATOR_MAG1;
  it->mag2 = ZN_BLOB_BPLUS_TREE_ITERATOR_MAG2;
  it->tree = tree;
  it->mode = mode;
  it->direction = direction;
  // A scan ignores a start key that is given. The key is copied, so the caller's buffer is free
  // again after the call.
  if (start_key != nullptr && mode != ZN_BLOB_ITERATE_SCAN)
    it->start.assign(start_key, start_key + tree->tag_width);
  // From here on the shared lock is released on success and failure alike, so the cleanup below
  // only has objects to free.
  es = iterator_finish(it, position(it, nullptr, 0, log), log);
  if (es) {
    if (it->it != nullptr) hx_strand_iterator_destroy(it->it);
    it->mag1 = it->mag2 = 0;
    delete it;
    return es;
  }
  // Counted once the iterator is sure to be returned. The count lets others see that a scan is
  // running, and closing the tree asserts that it is 0; iterators of other modes are not counted.
  if (mode == ZN_BLOB_ITERATE_SCAN) tree->scan_iterators.fetch_add(1);
  *out = it;
  return 0;
}

u64 zn_blob_bplus_tree_iterator_next(zn_blob_bplus_tree_iterator* it, log_object* log) {
  iterator_check(it);
  u64 es = zn_blob_bplus_tree_lock(it->tree, ZN_BLOB_TREE_SHARED, log);
  if (es) {
    // A refused lock did not pass through iterator_finish, so the latch is set by hand.
    it->unavailable = true;
    return es;
  }
  // An iterator without a strand iterator counts as ended, and stepping it succeeds without
  // moving.
  es = it->it != nullptr ? hx_strand_iterator_next(it->it, log) : 0;
  return iterator_finish(it, es, log);
}

u64 zn_blob_bplus_tree_iterator_refresh(zn_blob_bplus_tree_iterator* it, log_object* log,
                                        bool* at_end) {
  iterator_check(it);
  HX_ASSERT(at_end != nullptr, "NULL at-end pointer.");
  *at_end = true;
  u64 es = zn_blob_bplus_tree_lock(it->tree, ZN_BLOB_TREE_SHARED, log);
  if (es) {
    it->unavailable = true;
    return es;
  }
  // A system that was not reopened can refresh its own iterator in place; making a new one is left
  // for the stale or missing case.
  if (it->it != nullptr && !hx_strand_iterator_is_stale(it->it)) {
    bool moved = false;
    es = hx_strand_iterator_refresh(it->it, log, &moved);
  } else if (!it->key.empty()) {
    // The system was reopened under us: find the remembered entry, or the
    // one that follows it, in the new index.
    if (it->it != nullptr) hx_strand_iterator_destroy(it->it);
    it->it = nullptr;
    const std::vector<u8> key = it->key;
    es = position(it, &key, it->serial, log);
  }
  es = iterator_finish(it, es, log);
  if (!es) {
    *at_end = it->it == nullptr || hx_strand_iterator_at_end(it->it);
    // The iterator stands on a valid place again, so an earlier 17 no longer applies.
    it->unavailable = false;
  }
  return es;
}

bool zn_blob_bplus_tree_iterator_at_end(zn_blob_bplus_tree_iterator* it) {
  iterator_check(it);
  // True for a stale iterator as well, which reads as ended. A caller that sees the end should
  // refresh before believing it if the files may have been reopened.
  return it->it == nullptr || hx_strand_iterator_at_end(it->it);
}

const u8* zn_blob_bplus_tree_iterator_get_key(const zn_blob_bplus_tree_iterator* it) {
  iterator_check(it);
  // This and the three getters below take no lock and do not test for a missing strand iterator:
  // call them only after zn_blob_bplus_tree_iterator_at_end has returned false.
  return hx_strand_iterator_get_key(it->it);
}

u32 zn_blob_bplus_tree_iterator_get_serial(const zn_blob_bplus_tree_iterator* it) {
  iterator_check(it);
  return hx_strand_iterator_get_serial(it->it);
}

const u8* zn_blob_bplus_tree_iterator_get_user_data(const zn_blob_bplus_tree_iterator* it) {
  iterator_check(it);
  return hx_strand_iterator_get_user_data(it->it);
}

u64 zn_blob_bplus_tree_iterator_get_address(const zn_blob_bplus_tree_iterator* it) {
  iterator_check(it);
  return hx_strand_iterator_get_value(it->it);
}

u64 zn_blob_bplus_tree_iterator_open_strand(zn_blob_bplus_tree_iterator* it, log_object* log,
                                            hx_strand** out) {
  iterator_check(it);
  HX_ASSERT(out != nullptr, "NULL strand pointer.");
  *out = nullptr;
  u64 es = zn_blob_bplus_tree_lock(it->tree, ZN_BLOB_TREE_SHARED, log);
  if (es) {
    it->unavailable = true;
    return es;
  }
  // Having no strand iterator is the caller's misuse, not an error of the sub-tree, so it asserts.
  HX_ASSERT(it->it != nullptr, "BLOB B+ tree iterator at its end.");
  es = hx_strand_open_from_iterator(it->it, out);
  return iterator_finish(it, es, log);
}

u64 zn_blob_bplus_tree_iterator_read_header(zn_blob_bplus_tree_iterator* it, log_object* log,
                                            zn_blob_header** out) {
  iterator_check(it);
  HX_ASSERT(out != nullptr, "NULL header pointer.");
  *out = nullptr;
  u64 es = zn_blob_bplus_tree_lock(it->tree, ZN_BLOB_TREE_SHARED, log);
  if (es) {
    it->unavailable = true;
    return es;
  }
  HX_ASSERT(it->it != nullptr, "BLOB B+ tree iterator at its end.");
  if (hx_strand_iterator_is_stale(it->it)) {
    // Made by hand with the strand system's stale number so that the classification turns it into
    // 17. Tested before the assertion on the end, because a stale iterator also reads as ended.
    es = es_create(STRAND_STALE, "Strand iterator is stale. Internal reference #BPT8.");
  } else {
    HX_ASSERT(!hx_strand_iterator_at_end(it->it), "BLOB B+ tree iterator at its end.");
    // A damaged fixed part is this BLOB's fault, not the sub-tree's: code
    // 6 from the header's reader, no corruption code.
    es = zn_blob_header_read(it->tree->settings, hx_strand_iterator_get_user_data(it->it),
                             hx_strand_system_get_user_data_length(it->tree->strands),
                             hx_strand_iterator_get_key(it->it),
                             hx_strand_iterator_get_serial(it->it), log, out);
    if (es) {
      es_add(es, "Error reading BLOB header from %s.", it->tree->name.c_str());
      // Goes to the finish step directly, past the classification and the latch: the header
      // reader's code reaches the caller unchanged, and a walk can go on with the next BLOB.
      return zn_blob_bplus_tree_finish(it->tree, ZN_BLOB_TREE_SHARED, ZN_BLOB_TREE_NO_FLUSH,
                                       nullptr, es, log);
    }
  }
  return iterator_finish(it, es, log);
}

bool zn_blob_bplus_tree_iterator_is_unavailable(const zn_blob_bplus_tree_iterator* it) {
  iterator_check(it);
  return it->unavailable;
}

bool zn_blob_bplus_tree_iterator_tree_is_corrupt(const zn_blob_bplus_tree_iterator* it) {
  iterator_check(it);
  // Asks the tree at the moment of the call, while the latch above keeps the outcome of this
  // iterator's own operations.
  return zn_blob_bplus_tree_is_corrupt(it->tree);
}

zn_blob_bplus_tree* zn_blob_bplus_tree_iterator_get_tree(const zn_blob_bplus_tree_iterator* it) {
  iterator_check(it);
  return it->tree;
}

void zn_blob_bplus_tree_iterator_destroy(zn_blob_bplus_tree_iterator* it) {
  if (it == nullptr) return;
  iterator_check(it);
  // Pairs with the increment at creation. The tree is used here, so iterators have to be destroyed
  // before zn_blob_bplus_tree_close frees it.
  if (it->mode == ZN_BLOB_ITERATE_SCAN) it->tree->scan_iterators.fetch_sub(1);
  if (it->it != nullptr) hx_strand_iterator_destroy(it->it);
  it->mag1 = ~ZN_BLOB_BPLUS_TREE_ITERATOR_MAG1;
  it->mag2 = ~ZN_BLOB_BPLUS_TREE_ITERATOR_MAG2;
  delete it;
}
