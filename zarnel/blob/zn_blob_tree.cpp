/*
 * Joins several numbered B+ sub-trees into one index of BLOBs by tag. Creation builds a closed
 * object per recorded sub-tree, opening brings each into service, and destruction closes them once
 * no repair job is outstanding. Finds and queries take the tag's record from the shared BLOB
 * space, locked if asked for, then walk the tag's instances across the sub-trees; an insert relies
 * on the Write lock its caller already holds. The tree mutex guards the counts, the epoch and the
 * open flag, and is released while a sub-tree opens or closes, because the corruption handler
 * takes it too. Errors are u64 values: 0 is success, and a nonzero one must be freed, merged or
 * returned.
 */
#include "zarnel/blob/zn_blob_tree.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_rope.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/blob/zn_blob_subtree_dirs.h"
#include "zarnel/blob/zn_blob_tree_repair.h"
#include "zarnel/blob/zn_compare_blocklets.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/base/zn_util.h"

namespace {

// BLOBTag's value for sequence tags.
constexpr i64 kSequenceTags = 2;
// File errors here are about the store's own directories.
constexpr u32 kCritical = 1;

// A null statistics object turns counting off, so callers need no test of their own.
void add_statistic(zn_statistics* s, log_object* log, u32 id, i64 amount) {
  if (s != nullptr) zn_statistics_add(s, log, id, amount);
}

// The BLOB directory itself: made and synced into its parent.
u64 create_blob_directory(zn_statistics* s, log_object* log, const std::string& directory) {
  u64 es =
      zn_wrap_dir_create(s, log, 0, kCritical, zn_blob_dir_bare(directory).c_str(), FT_DIRECTORY);
  // A directory that is already there counts as success, which lets an interrupted upgrade repeat
  // this step. The error value goes no further, so it is freed here.
  if (es != 0 && es_code(es) == ZN_ERROR_EXISTS) {
    es_free(es);
    return 0;
  }
  if (es != 0) return es;
  // The new entry lives in the parent directory, so it is the parent that has to be synced for the
  // entry to outlast a crash.
  return zn_wrap_dir_sync(s, log, 0, kCritical, zn_blob_dir_parent(directory).c_str());
}

// The answer means something only when *es is 0. After an error the mask may still be 0, which
// would read as "absent", so callers test *es first.
bool directory_exists(zn_statistics* s, log_object* log, const std::string& directory, u64* es) {
  u32 mask = 0;
  *es = zn_blob_subtree_dir_mask(s, log, directory.c_str(), &mask);
  return (mask & ZN_BLOB_DIR_EXISTS) != 0;
}

// The layout of a store written before sub-trees existed: the strand files
// in the BLOB directory itself. They move into sub-tree 0 through a
// temporary sibling, each step one synced rename, so the state met after a
// crash tells which step comes next; a state no step leaves is refused
// rather than guessed at, since a wrong guess could lose every BLOB.
u64 upgrade_single_directory(const std::string& directory, zn_states* states, log_object* log,
                             zn_statistics* s) {
  // zn_blob_tree_create passes its path on unchanged, so for a store with a sub-tree count of 0
  // its caller has to supply the trailing slash.
  HX_ASSERT(!directory.empty(), "Empty dir path");
  HX_ASSERT(directory.back() == '/', "No trailing slash");
  const std::string s0 = zn_blob_subtree_dirs_name(directory.c_str(), 0).live;
  const std::string temp = zn_blob_dir_bare(directory) + "_tmp/";
  u64 es = 0;
  const bool s0_exists = directory_exists(s, log, s0, &es);
  if (es != 0) return es;
  const bool temp_exists = directory_exists(s, log, temp, &es);
  if (es != 0) return es;
  // With sub-tree 0 in place the last rename is done. By then the temporary directory must be gone
  // and the BLOB directory must hold no strand files; if either is still there, two sets of files
  // may exist and neither can be chosen.
  if (s0_exists) {
    if (temp_exists || !zn_blob_bplus_tree_files_absent(directory.c_str())) {
      return es_create(ZN_ERROR_CORRUPTION,
                       "BLOB tree upgrade error: upgrade started from an inconsistent state. "
                       "Aborting to prevent possible data loss.");
    }
    log_optional(log, LOG_INFORMATION, "BLOB tree upgrade continuing.");
  } else if (temp_exists) {
    log_optional(log, LOG_INFORMATION, "BLOB tree upgrade continuing.");
    // The crash came after the first rename. Whether the BLOB directory had been made again by
    // then does not matter, since making it accepts an existing one; the rename that is left then
    // finishes the move.
    es = create_blob_directory(s, log, directory);
    if (es == 0) es = zn_blob_subtree_rename_directory(s, log, temp.c_str(), s0.c_str());
    if (es != 0) return es;
  } else {
    const bool blob_exists = directory_exists(s, log, directory, &es);
    if (es != 0) return es;
    if (!blob_exists) {
      log_optional(log, LOG_INFORMATION, "BLOB tree upgrade continuing.");
    } else {
      // The directory cannot be renamed to a place below itself, so it first moves aside as a
      // whole, an empty one is made in its stead, and the old one then becomes sub-tree 0. A crash
      // after the first or second step leaves the temporary directory without sub-tree 0, which is
      // the case handled above.
      es = zn_blob_subtree_rename_directory(s, log, directory.c_str(), temp.c_str());
      if (es == 0) es = create_blob_directory(s, log, directory);
      if (es == 0) es = zn_blob_subtree_rename_directory(s, log, temp.c_str(), s0.c_str());
      if (es != 0) return es;
    }
  }
  // The id is taken last, so a crash during the moves leaves the recorded count at 0, and a count
  // of 0 is what makes zn_blob_tree_create run the upgrade again.
  const u64 id = zn_states_next_sub_tree_id(states);
  HX_ASSERT(id == 0, "Sub-tree count not 1.");
  return 0;
}

// Besides locking, checks available <= count <= maximum and a non-negative epoch each time. Code
// that changes these fields has to restore the relations before it unlocks, or the next thread to
// lock will trip over them.
void lock(zn_blob_tree* tree) {
  hx_mutex_lock(tree->mutex);
  HX_ASSERT(tree->count <= tree->maximum, "BLOB tree contains too many sub-trees.");
  HX_ASSERT(tree->available <= tree->count,
            "BLOB tree contains more available trees than trees exist.");
  HX_ASSERT(tree->epoch >= 0, "BLOB tree corruption epoch must not be negative.");
}
void unlock(zn_blob_tree* tree) { hx_mutex_unlock(tree->mutex); }

// Builds sub-tree `number`'s object into its slot. Tree mutex held.
u64 create_sub_tree_object(zn_blob_tree* tree, log_object* log, u32 number) {
  // Slots fill without gaps, so a sub-tree's number is its array index as well as the count before
  // it was added. The caller makes sure that the number is below the maximum, the length of the
  // array.
  HX_ASSERT(number == tree->count, "Attempt to create sub-tree out of order.");
  HX_ASSERT(tree->sub_trees[number] == nullptr, "Attempting to open an already-open sub-tree.");
  zn_blob_bplus_tree* sub = nullptr;
  // The tree and its repair handler are handed over so that the sub-tree can report corruption
  // later. On failure the slot stays null and the count is unchanged.
  const u64 es = zn_blob_bplus_tree_create(
      &sub, log, number, tree->directory.c_str(), tree->settings, tree->states, tree->statistics,
      tree->space, tree->heap_verification, &zn_blob_tree_queue_repair, tree);
  if (es != 0) return es;
  tree->sub_trees[number] = sub;
  tree->count++;
  return 0;
}

// Opens one sub-tree as open's step: counted available first (so that its
// corruption handler, called from inside the open, has a count to take
// back), opened without the tree mutex. An error 17 is the handler's: the
// sub-tree stays counted as opened and is already unavailable. Any other
// error takes the count back. Tree mutex held on entry and exit.
u64 open_sub_tree(zn_blob_tree* tree, log_object* log, u32 number) {
  zn_blob_bplus_tree* sub = tree->sub_trees[number];
  tree->available++;
  // While the mutex is free, other threads can change the count, the available count and the
  // epoch. Callers must treat values they read before this call as stale.
  unlock(tree);
  u64 es = zn_blob_bplus_tree_open(sub, log);
  lock(tree);
  if (es != 0 && es_code(es) != ZN_ERROR_TEMPORARILY_UNAVAILABLE) {
    // The test keeps the count from dropping below 0 if it was already lowered while the mutex was
    // free.
    if (tree->available > 0) tree->available--;
  }
  return es;
}

// The first error wins, but a first 17 (the sub-tree may come back) gives
// way to the first error that is not 17.
u64 merge_pass_error(u64 first, u64 next) {
  // Takes over both errors: one is returned and the other freed. Results of 0, 17, 6 and 17 in
  // turn merge to 6: the first 17 gives way to the 6, and the last 17 is freed.
  if (next == 0) return first;
  if (first == 0) return next;
  if (es_code(first) == ZN_ERROR_TEMPORARILY_UNAVAILABLE &&
      es_code(next) != ZN_ERROR_TEMPORARILY_UNAVAILABLE) {
    es_free(first);
    return next;
  }
  es_free(next);
  return first;
}

// The sub-tree objects that exist, read under the tree mutex. They live
// until the tree is destroyed, so they are used after it is released.
std::vector<zn_blob_bplus_tree*> sub_trees_of(zn_blob_tree* tree) {
  lock(tree);
  // Copies the slots below the count, so a sub-tree added after this moment is not part of the
  // caller's walk.
  std::vector<zn_blob_bplus_tree*> subs(tree->sub_trees, tree->sub_trees + tree->count);
  unlock(tree);
  return subs;
}

// Runs one call on each sub-tree and goes on after a failure, so one bad sub-tree does not keep
// the others from being flushed or verified. The context pointer is the same for each call, which
// lets a call add up a total in it. The word in `what` completes the log message, as in "unable to
// flush sub-tree 0x00000002".
u64 pass(zn_blob_tree* tree, log_object* log, const char* what,
         u64 (*call)(zn_blob_bplus_tree*, log_object*, void*), void* context) {
  zn_blob_tree_check(tree);
  u64 result = 0;
  const std::vector<zn_blob_bplus_tree*> subs = sub_trees_of(tree);
  for (u32 i = 0; i < subs.size(); i++) {
    if (subs[i] == nullptr) continue;
    const u64 es = call(subs[i], log, context);
    // Each failure is logged with its number here, because the merged result keeps just one of the
    // errors.
    if (es != 0)
      log_optional(log, LOG_ERROR, "BLOB tree is unable to %s sub-tree 0x%08X.", what, i);
    result = merge_pass_error(result, es);
  }
  return result;
}

}  // namespace

// ------------------------------------------------------------ life cycle

u64 zn_blob_tree_create_on_disk(const char* blob_directory, u32 n, zn_settings* settings,
                                zn_states* states, log_object* log, zn_statistics* statistics) {
  // Lays down directories and empty sub-trees but builds no tree object. zn_blob_tree_create later
  // learns the number of sub-trees from the states.
  HX_ASSERT(n > 0, "Must specify at least one sub-tree.");
  std::string directory = blob_directory;
  if (directory.empty() || directory.back() != '/') directory += '/';
  u64 es = create_blob_directory(statistics, log, directory);
  for (u32 i = 0; es == 0 && i < n; i++) {
    // The ids handed out by the states must run 0, 1, 2 and so on up to n - 1, so the states must
    // not have given out any before. The first error ends the loop, and sub-trees already written
    // are left on disk.
    const u64 id = zn_states_next_sub_tree_id(states);
    HX_ASSERT(id == i, "BLOB tree ID out of sequence.");
    es = zn_blob_bplus_tree_create_empty(directory.c_str(), i, settings, log, statistics);
  }
  return es;
}

// Builds a closed tree; zn_blob_tree_open has to follow before its sub-trees are in service. The
// tree copies the directory name but keeps the log, settings, statistics, states and work queue as
// plain pointers that its destruction does not free, so they must outlive it. On each error path
// *out stays null.
u64 zn_blob_tree_create(zn_blob_tree** out, zn_work_queue* work_queue, u8 heap_verification,
                        log_object* log, u32 signature_id, const char* blob_directory,
                        zn_settings* settings, zn_statistics* statistics, zn_states* states,
                        u64 space_records) {
  HX_ASSERT(out != nullptr, "NULL BLOB tree pointer.");
  *out = nullptr;
  std::string directory = blob_directory;
  const u64 tag_width = zn_settings_get_tag_width(settings);
  i64 count = zn_states_get(states, ZN_STATES_BLOB_TREE_SUB_TREE_COUNT);
  HX_ASSERT(count >= 0 && count <= 0xFFFFFFFFll,
            "ZN_STATES_BLOB_TREE_SUB_TREE_COUNT out of range.");
  const i64 maximum = zn_settings_get_integer(settings, ZN_SETTING_BLOBTreeMaximumSubTrees);
  HX_ASSERT(maximum >= 1 && maximum <= 0xFFFFFFFEll,
            "Maximum sub-tree count in settings out of bounds.");
  // A recorded count of 0 marks a store from before sub-trees. The count was read before the
  // upgrade took id 0, so it is corrected by hand; 1 always fits, since the maximum was just
  // checked to be at least 1.
  if (count == 0) {
    const u64 es = upgrade_single_directory(directory, states, log, statistics);
    if (es != 0) return es;
    count = 1;
  } else if (count > maximum) {
    // Slots are allocated for the maximum, so a lower setting than the recorded count would leave
    // existing sub-trees without a slot. The tree refuses to load rather than hide their BLOBs.
    return es_create(ZN_ERROR_CORRUPTION,
                     "BLOBTreeMaximumSubTrees settings is less than actual number of sub-trees.");
  }
  // Made before the tree object, so that a failure here leaves nothing to undo.
  zn_blob_space* space = zn_blob_space_create(space_records, tag_width, log);
  if (space == nullptr) {
    return es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Failed to create BLOB tree BLOB space.");
  }
  zn_blob_tree* tree = new zn_blob_tree();
  tree->mag1 = ZN_BLOB_TREE_MAG1;
  tree->log = log;
  tree->open = false;
  tree->mutex = hx_mutex_create("BLOB tree sub-tree mutex", false, HX_MUTEX_NO_LEVEL);
  tree->maximum = static_cast<u32>(maximum);
  // Allocated once at full length, so growing never moves the array. The empty parentheses zero
  // it: creating a sub-tree asserts that its slot is null, and zero defragmentation marks leave
  // each sub-tree open to new BLOBs.
  tree->sub_trees = new zn_blob_bplus_tree*[tree->maximum]();
  tree->defrag_marks = new u8[tree->maximum]();
  tree->count = 0;
  tree->available = 0;
  tree->epoch = 0;
  tree->directory = directory;
  tree->settings = settings;
  tree->sequence_tags = zn_settings_get_integer(settings, ZN_SETTING_BLOBTag) == kSequenceTags;
  tree->statistics = statistics;
  tree->states = states;
  tree->signature_id = signature_id;
  tree->tag_width = static_cast<u32>(tag_width);
  std::memset(tree->zero_tag, 0, sizeof tree->zero_tag);
  tree->space = space;
  tree->work_queue = work_queue;
  tree->heap_verification = heap_verification;
  tree->repair_jobs_total = mutex_variable_create(0, "Total number of BLOB tree repair jobs");
  tree->repair_jobs_outstanding =
      mutex_variable_create(0, "Number of outstanding BLOB tree repair jobs");
  tree->repair_on_corruption = 1;
  tree->add_when_exhausted = 1;
  tree->repair_ops = &zn_blob_tree_repair_default_ops;
  tree->mag2 = ZN_BLOB_TREE_MAG2;
  u64 es = 0;
  // The tree now owns the space, the mutex and the arrays, so an error is only recorded here and
  // the cleanup is left to zn_blob_tree_destroy, which accepts missing counters.
  if (tree->repair_jobs_total == nullptr || tree->repair_jobs_outstanding == nullptr) {
    es = es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Failed to create BLOB tree repair counters.");
  }
  // No other thread knows this tree yet, but creating a sub-tree object expects the mutex to be
  // held. It is released before the failure path, because destruction locks the mutex itself.
  lock(tree);
  for (u32 i = 0; es == 0 && i < static_cast<u32>(count); i++) {
    es = create_sub_tree_object(tree, log, i);
  }
  unlock(tree);
  if (es != 0) {
    zn_blob_tree_destroy(tree, log);
    return es;
  }
  *out = tree;
  return 0;
}

// The counts and the epoch change under the tree mutex (repair jobs move
// them on work-queue threads), so they are checked by lock(), which holds
// it; the guard words and the array never change while the tree lives.
void zn_blob_tree_check(const zn_blob_tree* tree) {
  HX_ASSERT(tree != nullptr, "NULL BLOB tree object.");
  HX_ASSERT(tree->mag1 == ZN_BLOB_TREE_MAG1, "BLOB tree magic 1.");
  HX_ASSERT(tree->mag2 == ZN_BLOB_TREE_MAG2, "BLOB tree magic 2.");
  HX_ASSERT(tree->sub_trees != nullptr, "BLOB tree must contain a sub-trees array.");
}

// Succeeds if at least one sub-tree opened or is merely temporarily unavailable. With results of
// 0, 17 and 6 the merged error is freed and 0 is returned; the third sub-tree then stays counted
// but unavailable. If each one fails with an error other than 17, the merged error is returned and
// the tree is marked closed, so opening can be tried again.
u64 zn_blob_tree_open(zn_blob_tree* tree, log_object* log) {
  zn_blob_tree_check(tree);
  lock(tree);
  if (tree->open) {
    unlock(tree);
    return es_create(ZN_ERROR_CONCURRENT_ACCESS, "BLOB tree is already open.");
  }
  // Set before the loop because open_sub_tree releases the mutex: a second caller arriving then is
  // turned away instead of opening the same sub-trees.
  tree->open = true;
  // Sub-trees still waiting for their turn are not in the available count, so a count of 0 part
  // way through does not mean that none is left. The flag therefore returns to 1 at the last turn,
  // before that sub-tree opens: with three sub-trees, at i = 2.
  tree->add_when_exhausted = 0;
  u64 merged = 0;
  bool any = false;
  // The sub-trees that exist now: while one opens without the tree mutex,
  // a repair job queued by an earlier one may add a sub-tree, which it
  // opens itself.
  const u32 existing = tree->count;
  for (u32 i = 0; i < existing; i++) {
    if (i + 1 == existing) tree->add_when_exhausted = 1;
    const u64 es = open_sub_tree(tree, log, i);
    if (es == 0 || es_code(es) == ZN_ERROR_TEMPORARILY_UNAVAILABLE) any = true;
    merged = es_merge(merged, es);
  }
  if (any) {
    if (merged != 0) es_free(merged);
    merged = 0;
  } else {
    tree->open = false;
  }
  unlock(tree);
  return merged;
}

// The caller must have let the repair jobs finish and must keep other threads away from the tree.
// Accepts a tree whose creation failed half way, with fewer sub-trees than recorded or without
// counters.
void zn_blob_tree_destroy(zn_blob_tree* tree, log_object* log) {
  HX_ASSERT(tree != nullptr, "NULL BLOB tree object.");
  // Cleared before anything is closed, since a close may still report corruption, and a repair
  // queued now would outlive the tree.
  tree->repair_on_corruption = 0;
  const u64 outstanding = tree->repair_jobs_outstanding != nullptr
                              ? mutex_variable_get(tree->repair_jobs_outstanding)
                              : 0;
  HX_ASSERT(outstanding == 0, "Shutting down BLOB tree with %lu outstanding repair jobs",
            outstanding);
  // Closing a sub-tree may report a corruption through the handler, which
  // takes the tree mutex: close each one without it.
  const std::vector<zn_blob_bplus_tree*> subs = sub_trees_of(tree);
  for (zn_blob_bplus_tree* sub : subs) {
    if (sub != nullptr) zn_blob_bplus_tree_close(sub, log);
  }
  // The sub-trees are closed by now. The handler they may call works on the tree and its mutex, so
  // mutex and arrays have to last until after the closes.
  zn_blob_space_destroy(tree->space);
  if (tree->repair_jobs_total != nullptr) mutex_variable_destroy(tree->repair_jobs_total);
  if (tree->repair_jobs_outstanding != nullptr)
    mutex_variable_destroy(tree->repair_jobs_outstanding);
  hx_mutex_destroy(tree->mutex);
  delete[] tree->sub_trees;
  delete[] tree->defrag_marks;
  // Inverted guard words can no longer satisfy zn_blob_tree_check.
  tree->mag1 = ~ZN_BLOB_TREE_MAG1;
  tree->mag2 = ~ZN_BLOB_TREE_MAG2;
  delete tree;
}

// Expects the tree mutex held and returns with it held, but releases it while the new sub-tree
// opens. Being at the maximum is no error: 0 is returned and nothing is added, so a caller that
// needs a new sub-tree has to look at the count.
u64 zn_blob_tree_add_sub_tree(zn_blob_tree* tree, log_object* log) {
  zn_blob_tree_check(tree);
  if (tree->count >= tree->maximum) {
    log_optional(log, LOG_INFORMATION,
                 "BLOB tree reached the maximum allowable number of sub-trees (%u).",
                 tree->maximum);
    return 0;
  }
  // Ids and slots advance together, so the next id must equal the current count. With sub-trees 0
  // to 2 present the new one is number 3.
  const u64 id = zn_states_next_sub_tree_id(tree->states);
  HX_ASSERT(id == tree->count, "BLOB tree ID out of sequence.");
  const u32 number = static_cast<u32>(id);
  u64 es = zn_blob_bplus_tree_create_empty(tree->directory.c_str(), number, tree->settings, log,
                                           tree->statistics);
  // Opening reads the slot, so the object must be in place first. If the open then fails, the
  // object keeps its slot and stays in the count without being available.
  if (es == 0) es = create_sub_tree_object(tree, log, number);
  if (es == 0) es = open_sub_tree(tree, log, number);
  if (es == 0) {
    log_optional(log, LOG_INFORMATION, "BLOB tree successfully created new BLOB sub-tree 0x%08X.",
                 number);
  } else {
    es_add(es, "BLOB tree failed to create a new sub-tree.");
  }
  return es;
}

// Adds sub-trees until there are `count` of them or the maximum is reached. From 2 sub-trees with
// a maximum of 4, a request for 5 ends at 4 and still returns 0.
u64 zn_blob_tree_grow(zn_blob_tree* tree, log_object* log, u32 count) {
  zn_blob_tree_check(tree);
  u64 es = 0;
  lock(tree);
  // The test against the maximum is needed to end the loop, as adding at the maximum returns 0
  // without changing the count. The count is read afresh each turn, since adding releases the
  // mutex and a repair job may add one as well.
  while (es == 0 && tree->count < count && tree->count < tree->maximum) {
    es = zn_blob_tree_add_sub_tree(tree, log);
  }
  unlock(tree);
  return es;
}

// ------------------------------------------------------------ BLOBs by tag

u64 zn_blob_tree_new_blob(zn_blob_tree* tree, log_object* log, u64 hash_width_hint,
                          bool support_non_linear, zn_blob** out) {
  // Tries sub-trees in order of number until one yields a BLOB, which is then the caller's. Error
  // 17 is returned once no candidate is left.
  zn_blob_tree_check(tree);
  *out = nullptr;
  // Passed over: sub-trees whose creation gave nothing.
  std::vector<bool> tried;
  for (;;) {
    zn_blob_bplus_tree* chosen = nullptr;
    lock(tree);
    // Resizing keeps the earlier marks and enters sub-trees added since the last turn as untried.
    // Each turn marks one more, so a sub-tree that gave nothing is not asked twice.
    tried.resize(tree->count, false);
    // A scan iterator walks its sub-tree entry by entry: a new BLOB there
    // would make it see the sub-tree change under it. With more sub-trees,
    // those without one are preferred.
    for (int strict = tree->count > 1 ? 1 : 0; strict >= 0 && chosen == nullptr; strict--) {
      // Say sub-tree 0 has a scan iterator, 1 a defragmentation mark, and 2 is unavailable. The
      // strict round finds nothing, and the second round takes 0. With a single sub-tree the
      // strict round is left out, as there is nothing to prefer.
      for (u32 i = 0; i < tree->count && chosen == nullptr; i++) {
        zn_blob_bplus_tree* sub = tree->sub_trees[i];
        if (sub == nullptr || tried[i] || !zn_blob_bplus_tree_is_available(sub)) continue;
        // Unlike a scan iterator, a defragmentation mark rules the sub-tree out in both rounds.
        if (tree->defrag_marks[i] != 0) continue;
        if (strict != 0 && zn_blob_bplus_tree_has_scan_iterators(sub)) continue;
        chosen = sub;
        tried[i] = true;
      }
    }
    unlock(tree);
    if (chosen == nullptr) {
      return es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE, "BLOB tree out of service.");
    }
    // Runs without the tree mutex, so the chosen sub-tree may have gone out of service since it
    // was picked; a null result leads back to picking another.
    zn_blob* blob = zn_blob_create(tree->settings, tree->statistics, log, tree->space, chosen,
                                   hash_width_hint, support_non_linear);
    if (blob != nullptr) {
      *out = blob;
      return 0;
    }
  }
}

namespace {

// The best instance of a tag: see zn_blob_tree_find_blob. On success
// *header, *store and *sub are the chosen instance's (all NULL when none).
u64 choose_best_instance(zn_blob_tree* tree, const u8* tag, u8 wanted_corrupt, u32 availability,
                         log_object* log, u8* flag_differs, zn_blob_header** header,
                         zn_blob_store** store, zn_blob_bplus_tree** sub) {
  *header = nullptr;
  *store = nullptr;
  *sub = nullptr;
  if (flag_differs != nullptr) *flag_differs = 0;
  zn_blob_iterator* it =
      availability == ZN_BLOB_TREE_SKIP_UNAVAILABLE
          ? zn_blob_iterator_create_for_tag_skip_unavailable(tree, tag, 0, ZN_BLOB_ITERATOR_FORWARD)
          : zn_blob_iterator_create_for_tag(tree, tag, 0, ZN_BLOB_ITERATOR_FORWARD);
  // Compares with exactly 1 or 0, so wanted_corrupt must be one of these; any other value would
  // match no instance.
  auto wanted = [&](zn_blob_header* h) {
    return (zn_blob_header_test_flag(h, ZN_BLOB_FLAG_POSSIBLY_CORRUPT) ? 1 : 0) == wanted_corrupt;
  };
  u64 es = 0;
  for (;;) {
    zn_blob_header* h = nullptr;
    zn_blob_store* s = nullptr;
    zn_blob_bplus_tree* t = nullptr;
    es = zn_blob_iterator_next_instance(it, log, &h, &s, &t);
    if (es != 0 || h == nullptr) break;
    // The first instance is held whatever its state. After that, an instance that has the wanted
    // flag in a corrupt sub-tree gives way to one without it in a sub-tree that is not corrupt.
    const bool take = *header == nullptr || (wanted(h) && !wanted(*header)) ||
                      (zn_blob_bplus_tree_is_corrupt(*sub) && !zn_blob_bplus_tree_is_corrupt(t));
    if (take) {
      // The instance given up is freed before its pointers are overwritten. On the first take
      // *store is still null, so this relies on the free call accepting null.
      if (*header != nullptr) zn_blob_header_destroy(*header);
      zn_blob_bplus_tree_free_blob_store(*store);
      *header = h;
      *store = s;
      *sub = t;
    } else {
      zn_blob_header_destroy(h);
      zn_blob_bplus_tree_free_blob_store(s);
    }
    // Nothing later could be better, so the walk stops, and errors that further sub-trees would
    // have given are not met.
    if (wanted(*header) && !zn_blob_bplus_tree_is_corrupt(*sub)) break;
  }
  zn_blob_iterator_destroy(it);
  // In skip mode, error 17 at the end says that a sub-tree was passed over. It is dropped if an
  // instance was found; otherwise it is returned, since the tag may exist in the sub-tree that was
  // not read.
  if (es != 0 && availability == ZN_BLOB_TREE_SKIP_UNAVAILABLE &&
      es_code(es) == ZN_ERROR_TEMPORARILY_UNAVAILABLE && *header != nullptr) {
    es_free(es);
    es = 0;
  }
  if (es != 0) {
    if (*header != nullptr) zn_blob_header_destroy(*header);
    zn_blob_bplus_tree_free_blob_store(*store);
    *header = nullptr;
    *store = nullptr;
    *sub = nullptr;
    return es;
  }
  if (*header != nullptr && flag_differs != nullptr) *flag_differs = wanted(*header) ? 0 : 1;
  return 0;
}

}  // namespace

// Returns 0 with a null *out when the tag has no instance; absence is not an error here. On
// success the BLOB takes over the header, the store and the record with its lock, so the tag stays
// protected for as long as the BLOB holds it.
u64 zn_blob_tree_find_blob(zn_blob_tree* tree, const u8* tag, u32 lock_type, u8 wanted_corrupt,
                           u32 availability, log_object* log, u8* flag_differs, zn_blob** out) {
  zn_blob_tree_check(tree);
  *out = nullptr;
  // Taken before the walk, so that with a lock the instances are chosen and turned into a BLOB
  // under the same protection.
  zn_blob_record* record = zn_blob_tree_protect_tag(tree, tag, lock_type);
  zn_blob_header* header = nullptr;
  zn_blob_store* store = nullptr;
  zn_blob_bplus_tree* sub = nullptr;
  const u64 es = choose_best_instance(tree, tag, wanted_corrupt, availability, log, flag_differs,
                                      &header, &store, &sub);
  // No BLOB exists to take the record over, so reference and lock are given back here.
  if (es != 0 || header == nullptr) {
    zn_blob_tree_unprotect_tag(tree, record, tag, lock_type);
    return es;
  }
  *out = zn_blob_create_existing(tree->settings, tree->statistics, tree->space, record, lock_type,
                                 sub, header, store);
  return 0;
}

// Takes a reference to the tag but no lock, so the header shows the state at the time of reading
// and may be outdated on return. The caller has to destroy it. A null header with result 0 means
// that no instance was found.
u64 zn_blob_tree_find_header(zn_blob_tree* tree, const u8* tag, u8 wanted_corrupt, u32 availability,
                             log_object* log, u8* flag_differs, u32* sub_tree,
                             zn_blob_header** out) {
  zn_blob_tree_check(tree);
  *out = nullptr;
  zn_blob_record* record = zn_blob_tree_reference_tag(tree, tag);
  zn_blob_header* header = nullptr;
  zn_blob_store* store = nullptr;
  zn_blob_bplus_tree* sub = nullptr;
  const u64 es = choose_best_instance(tree, tag, wanted_corrupt, availability, log, flag_differs,
                                      &header, &store, &sub);
  // The store is not passed on, and it is also null when nothing was found.
  zn_blob_bplus_tree_free_blob_store(store);
  zn_blob_tree_release_tag(tree, record, tag);
  if (es == 0 && header != nullptr && sub_tree != nullptr) {
    *sub_tree = zn_blob_bplus_tree_get_sub_tree_id(sub);
  }
  *out = header;
  return es;
}

// Sub-tree and address together name one instance, where zn_blob_tree_find_blob would choose among
// several. As the caller expects it to exist, a missing instance is an error rather than a null
// result.
u64 zn_blob_tree_find_blob_at(zn_blob_tree* tree, const u8* tag, u64 address, u32 sub_tree,
                              u32 lock_type, log_object* log, zn_blob** out) {
  zn_blob_tree_check(tree);
  *out = nullptr;
  zn_blob_bplus_tree* sub = zn_blob_tree_get_sub_tree(tree, sub_tree);
  // Tested before the tag is protected, so there is no record to give back on this path.
  if (sub == nullptr) {
    return es_create(ZN_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #BT1.");
  }
  zn_blob_record* record = zn_blob_tree_protect_tag(tree, tag, lock_type);
  zn_blob_bplus_tree_iterator* it = nullptr;
  u64 es =
      zn_blob_bplus_tree_iterator_create(sub, ZN_BLOB_ITERATE_TAG, ZN_BLOB_FORWARD, tag, log, &it);
  zn_blob_store* found = nullptr;
  while (es == 0 && !zn_blob_bplus_tree_iterator_at_end(it)) {
    zn_blob_store* store = nullptr;
    es = zn_blob_bplus_tree_open_blob_store(it, log, &store);
    if (es != 0) break;
    // An instance's address is known only from its opened store, so stores are opened one by one.
    // The match is kept for the new BLOB and the others are freed at once.
    if (zn_blob_bplus_tree_store_get_address(store) == address) {
      found = store;
      break;
    }
    zn_blob_bplus_tree_free_blob_store(store);
    es = zn_blob_bplus_tree_iterator_next(it, log);
  }
  if (it != nullptr) zn_blob_bplus_tree_iterator_destroy(it);
  if (es == 0 && found == nullptr) {
    es = es_create(ZN_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the zarnel.",
                   zn_hex_text(tag, tree->tag_width, true).c_str());
  }
  // No store can be left over here: `found` is set only with es at 0, directly before leaving the
  // loop.
  if (es != 0) {
    zn_blob_tree_unprotect_tag(tree, record, tag, lock_type);
    return es;
  }
  *out = zn_blob_create_existing(tree->settings, tree->statistics, tree->space, record, lock_type,
                                 sub, zn_blob_bplus_tree_store_get_header(found), found);
  return 0;
}

// Sums up what the instances of a tag say without building a BLOB. Each output may be null. The
// lock covers just the walk, so a caller that needs the answer to stay true must protect the tag
// itself.
u64 zn_blob_tree_query_blob(zn_blob_tree* tree, const u8* tag, u32 lock_type, log_object* log,
                            u8* found, u64* reference_sum, u64* length, u32* flags,
                            u32* unique_clusters, u32* lowest_cluster, u32* highest_cluster,
                            u64* address) {
  zn_blob_tree_check(tree);
  add_statistic(tree->statistics, log, ZN_STAT_OP_QUERY_BLOB_COUNT, 1);
  // The cast makes a setting of -1 a threshold of 4294967295.
  const u64 threshold =
      static_cast<u32>(zn_settings_get_integer(tree->settings, ZN_SETTING_BLOBTenureThreshold_));
  u8 any = 0;
  u64 sum = 0, last_length = 0, first_address = ~0ull;
  u32 unique = 0, lowest = 0, highest = 0, first_flags = 0, clean_flags = 0;
  bool valid = true, clean_seen = false;
  zn_blob_record* record = zn_blob_tree_protect_tag(tree, tag, lock_type);
  zn_blob_iterator* it = zn_blob_iterator_create_for_tag(tree, tag, 0, ZN_BLOB_ITERATOR_FORWARD);
  u64 es = 0;
  for (;;) {
    zn_blob_header* h = nullptr;
    u64 at = ~0ull;
    es = zn_blob_iterator_next_header(it, log, &h, &at);
    if (es != 0 || h == nullptr) break;
    const u32 f = zn_blob_header_get_flags(h);
    if (!any) {
      first_address = at;
      first_flags = f;
    }
    any = 1;
    // The reported flags come from the first instance not marked possibly corrupt, or from the
    // very first if all are marked. One unmarked instance is thus enough to report the BLOB as
    // unmarked.
    if (!clean_seen && (f & ZN_BLOB_FLAG_POSSIBLY_CORRUPT) == 0) {
      clean_seen = true;
      clean_flags = f;
    }
    sum += zn_blob_header_get_blob_reference_count(h);
    // Capping at each step gives the same result as capping at the end and keeps the sum small.
    // With a threshold of 10, counts of 4, 5 and 3 give 4, 9 and then 10.
    if (sum > threshold) sum = threshold;
    const u32 u = zn_blob_header_get_unique_cluster_count(h);
    const u32 lo = zn_blob_header_get_lowest_cluster(h);
    const u32 hi = zn_blob_header_get_highest_cluster(h);
    // A zero here means that the instance lacks the figure, and one such instance makes length and
    // cluster figures 0 for the whole answer. Otherwise, clusters 3 to 7 with 4 unique and then 2
    // to 5 with 3 unique give lowest 2, highest 7 and unique 4, the largest rather than the sum;
    // the length is the last instance's.
    if (valid && u != 0 && lo != 0 && hi != 0) {
      if (u > unique) unique = u;
      if (lowest == 0 || lo < lowest) lowest = lo;
      if (hi > highest) highest = hi;
      last_length = zn_blob_header_get_length(h);
    } else {
      valid = false;
    }
    zn_blob_header_destroy(h);
  }
  zn_blob_iterator_destroy(it);
  zn_blob_tree_unprotect_tag(tree, record, tag, lock_type);
  // Outputs are cleared before the error check, so they hold defined values on each way out.
  if (found != nullptr) *found = 0;
  if (reference_sum != nullptr) *reference_sum = 0;
  if (length != nullptr) *length = 0;
  if (flags != nullptr) *flags = 0;
  if (unique_clusters != nullptr) *unique_clusters = 0;
  if (lowest_cluster != nullptr) *lowest_cluster = 0;
  if (highest_cluster != nullptr) *highest_cluster = 0;
  if (address != nullptr) *address = 0;
  if (es != 0) {
    es_add(es, "Error querying BLOB %s.", zn_hex_text(tag, tree->tag_width, true).c_str());
    return es;
  }
  // Holds only if the threshold is above 0 and the instances found carry at least one reference
  // between them; otherwise an existing tag would look absent.
  HX_ASSERT((sum != 0) == (any != 0), "Inconsistent reference count sum/flags combination.");
  if (sum == 0) return 0;
  if (found != nullptr) *found = 1;
  if (reference_sum != nullptr) *reference_sum = sum;
  if (flags != nullptr) *flags = clean_seen ? clean_flags : first_flags;
  if (address != nullptr) *address = first_address;
  if (valid) {
    if (length != nullptr) *length = last_length;
    if (unique_clusters != nullptr) *unique_clusters = unique;
    if (lowest_cluster != nullptr) *lowest_cluster = lowest;
    if (highest_cluster != nullptr) *highest_cluster = highest;
  }
  return 0;
}

namespace {

// kNone: no instance could be compared. kMatch: an instance has an equal blocklet list and can
// take the reference. kDifferent: the lists differ, but no difference in content was established,
// so another instance may be stored. kCollision: the same tag seems to stand for other content.
enum Match { kNone, kMatch, kDifferent, kCollision };

// Whether the stored data of every blocklet whose elements differ is the
// same: *equal false at the first that differs. A 6 while reading is
// returned for the caller to treat as a collision.
u64 same_data(zn_blob_tree* tree, zn_cluster_view* data, zn_blob* a, zn_blob* b, log_object* log,
              bool* equal) {
  *equal = false;
  zn_blob_blocklet_list* la = nullptr;
  zn_blob_blocklet_list* lb = nullptr;
  u64 es = zn_blob_get_blocklet_list(a, log, &la);
  if (es == 0) es = zn_blob_get_blocklet_list(b, log, &lb);
  // Lists of unequal length are not compared at all; the result is then 0 with *equal false.
  if (es == 0 && zn_blob_blocklet_list_get_count(la) == zn_blob_blocklet_list_get_count(lb)) {
    zn_blob_blocklet* ea = zn_blob_blocklet_list_create_blocklet(la);
    zn_blob_blocklet* eb = zn_blob_blocklet_list_create_blocklet(lb);
    *equal = true;
    for (u64 i = 0; es == 0 && *equal && i < zn_blob_blocklet_list_get_count(la); i++) {
      zn_blob_blocklet_list_get(la, i, ea);
      zn_blob_blocklet_list_get(lb, i, eb);
      // Identical elements need no data comparison, so stored data is compared just for positions
      // where the two lists differ.
      if (zn_blob_blocklet_same(ea, eb)) continue;
      es = compare_blocklet_data(
          tree->signature_id, data, log, true, zn_blob_blocklet_get_cluster_number(ea),
          zn_blob_blocklet_get_partial_hash(ea), zn_blob_blocklet_get_cluster_number(eb),
          zn_blob_blocklet_get_partial_hash(eb), equal);
    }
    zn_blob_blocklet_destroy(ea);
    zn_blob_blocklet_destroy(eb);
  }
  if (la != nullptr) zn_blob_blocklet_list_destroy(la);
  if (lb != nullptr) zn_blob_blocklet_list_destroy(lb);
  // *equal starts out true for the loop, so after an error it may rest on a part of the blocklets.
  // It is reset so that nobody takes it for a finished comparison.
  if (es != 0) *equal = false;
  return es;
}

// Compares the new BLOB with one candidate of its tag.
u64 compare_candidate(zn_blob_tree* tree, zn_cluster_view* data, bool compare_data, zn_blob* blob,
                      zn_blob* candidate, log_object* log, Match* result) {
  *result = kDifferent;
  bool same = false;
  u64 es = zn_blob_compare(blob, candidate, log, &same);
  if (es != 0) return es;
  const bool filtered = zn_blob_test_flag(blob, ZN_BLOB_FLAG_FILTERED) ||
                        zn_blob_test_flag(candidate, ZN_BLOB_FLAG_FILTERED);
  const bool same_length = zn_blob_get_length(blob) == zn_blob_get_length(candidate);
  // Once either side is filtered, blocklet counts and data are not compared. Equal lengths with
  // unequal lists give kDifferent here, where for unfiltered BLOBs 4 blocklets against 5 would be
  // a collision.
  if (filtered) {
    *result = !same_length ? kCollision : same ? kMatch : kDifferent;
    return 0;
  }
  if (!same_length || zn_blob_get_blocklet_count(blob) != zn_blob_get_blocklet_count(candidate)) {
    *result = kCollision;
    return 0;
  }
  if (same) {
    *result = kMatch;
    return 0;
  }
  // Without the data comparison, differing lists of equal length and count stay kDifferent, the
  // value set at the start.
  if (!compare_data) return 0;
  bool equal = false;
  es = same_data(tree, data, blob, candidate, log, &equal);
  // Only corruption met while comparing data ends up here as a collision: equality could not be
  // shown, and the tag is not given the benefit of the doubt. Corruption from the list comparison
  // above is returned instead, and the caller then passes the candidate over.
  if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
    zn_error_log_stack(log != nullptr ? log : tree->log, es);
    es_free(es);
    *result = kCollision;
    return 0;
  }
  if (es != 0) return es;
  *result = equal ? kDifferent : kCollision;
  return 0;
}

// Matching the new BLOB against the instances of its tag, newest first.
// The caller holds the tag's Write lock through the new BLOB, so the
// candidates are read without protection of their own (taking the lock
// again would wait for ourselves).
u64 match_instances(zn_blob_tree* tree, zn_cluster_view* data, bool compare_data, zn_blob* blob,
                    const u8* tag, log_object* log, Match* result, zn_blob** matched) {
  *result = kNone;
  *matched = nullptr;
  // A negative limit means no limit; a limit of 0 examines nothing and yields kNone.
  const i64 limit = zn_settings_get_integer(tree->settings, ZN_SETTING_StoreMaximumBLOBsToExamine);
  zn_blob_iterator* it =
      zn_blob_iterator_create_for_tag_skip_unavailable(tree, tag, 0, ZN_BLOB_ITERATOR_REVERSE);
  u64 es = 0;
  bool usable = false;
  const u64 own_address = zn_blob_get_disk_address(blob);
  zn_blob_bplus_tree* own_sub_tree = zn_blob_get_sub_tree(blob);
  for (i64 examined = 0; limit < 0 || examined < limit; examined++) {
    zn_blob_header* h = nullptr;
    zn_blob_store* s = nullptr;
    zn_blob_bplus_tree* sub = nullptr;
    es = zn_blob_iterator_next_instance(it, log, &h, &s, &sub);
    if (es != 0 && es_code(es) == ZN_ERROR_TEMPORARILY_UNAVAILABLE) {
      // The end of a skip-mode walk that passed a sub-tree over.
      es_free(es);
      es = 0;
      break;
    }
    if (es != 0 || h == nullptr) break;
    // A new BLOB already written under its tag is an instance of it: met
    // here, it would match itself and be counted twice.
    if (own_address != ZN_BLOB_NO_DISK_ADDRESS && sub == own_sub_tree &&
        zn_blob_bplus_tree_store_get_address(s) == own_address) {
      zn_blob_header_destroy(h);
      zn_blob_bplus_tree_free_blob_store(s);
      // Cancels the loop's increment, so meeting itself does not use up the limit. With a limit of
      // 1, examined goes from 0 to -1 and back to 0, and the next older instance is still
      // compared.
      examined--;
      continue;
    }
    if (zn_blob_bplus_tree_is_corrupt(sub)) {
      zn_blob_header_destroy(h);
      zn_blob_bplus_tree_free_blob_store(s);
      // A newest instance in a corrupt sub-tree ends the search with kNone, so the new BLOB is
      // stored without looking further back. Later instances in such sub-trees are skipped but
      // count towards the limit.
      if (examined == 0) break;
      continue;
    }
    // Each candidate gets a reference of its own. It takes over record, header and store, so from
    // here on destroying the candidate is the whole cleanup.
    zn_blob_record* record = zn_blob_space_reference(tree->space, tag);
    zn_blob* candidate = zn_blob_create_existing(tree->settings, tree->statistics, tree->space,
                                                 record, ZN_BLOB_LOCK_UNLOCKED, sub, h, s);
    Match m = kDifferent;
    const u64 cs = compare_candidate(tree, data, compare_data, blob, candidate, log, &m);
    if (cs != 0) {
      // The code is read first because the error is freed in the two cases that go on. Corruption
      // and temporary unavailability cost just this candidate; any other error ends the search and
      // goes to the caller.
      const u32 code = es_code(cs);
      zn_blob_destroy(candidate);
      if (code == ZN_ERROR_CORRUPTION) {
        log_optional(log, LOG_ERROR, "An instance of BLOB %s is corrupt.",
                     zn_hex_text(tag, tree->tag_width, true).c_str());
        es_free(cs);
        continue;
      }
      if (code == ZN_ERROR_TEMPORARILY_UNAVAILABLE) {
        es_free(cs);
        continue;
      }
      es = cs;
      break;
    }
    // Set once a comparison has reached a verdict, which later tells kDifferent from kNone.
    usable = true;
    if (m == kMatch && zn_blob_bplus_tree_is_corrupt(sub)) {
      // Turned corrupt after it was read: no base to count on.
      zn_blob_destroy(candidate);
      continue;
    }
    // The candidate now belongs to the caller, for a collision as well as for a match.
    if (m == kMatch || m == kCollision) {
      *result = m;
      *matched = candidate;
      break;
    }
    zn_blob_destroy(candidate);
  }
  zn_blob_iterator_destroy(it);
  if (es != 0) return es;
  if (*result == kNone && usable) *result = kDifferent;
  return 0;
}

// The sequence number is assigned ahead of the save, so that the BLOB is written with it.
// tag_exists affects the log message and nothing else.
u64 save_as_new_instance(zn_blob_tree* tree, zn_blob* blob, const u8* tag, bool tag_exists,
                         log_object* log) {
  zn_blob_assign_sequence_number(blob, tree->states);
  if (tag_exists) {
    log_optional(
        log, LOG_INFORMATION,
        "Storing BLOB %s: Tag exists in the BLOB tree, but no BLOB with a matching blocklet "
        "list was found.",
        zn_hex_text(tag, tree->tag_width, true).c_str());
  }
  return zn_blob_save(blob, log);
}

}  // namespace

// Files a new BLOB by what its tag already has: an equal instance takes over its reference, an
// unequal one leads to a further instance, and a collision removes the new BLOB and returns an
// error. The caller must hold the tag's Write lock, of which the assertion checks just the
// parameter, and it keeps the BLOB object in each case.
u64 zn_blob_tree_insert_blob(zn_blob_tree* tree, zn_cluster_view* data, bool compare_data,
                             zn_blob* blob, u32 lock_type, log_object* log) {
  zn_blob_tree_check(tree);
  HX_ASSERT(lock_type == ZN_BLOB_LOCK_WRITE, "Incorrect BLOB lock.");
  u8 tag[32];
  zn_blob_get_tag(blob, tag);
  Match m = kNone;
  zn_blob* existing = nullptr;
  u64 es = match_instances(tree, data, compare_data, blob, tag, log, &m, &existing);
  if (es != 0) return es;
  // Sequence tags are meant to be unique, so any comparable instance is a collision, even one with
  // equal content. A failure to delete the new BLOB is dropped so that the collision remains the
  // error reported.
  if (tree->sequence_tags) {
    if (m == kNone) {
      es = zn_blob_save(blob, log);
    } else {
      es = es_create(ZN_ERROR_STORE_INTERNAL, "BLOB tag collision.");
      const u64 ds = zn_blob_delete(blob, log);
      if (ds != 0) es_free(ds);
    }
  } else if (m == kNone || m == kDifferent ||
             (m == kMatch && zn_blob_test_flag(existing, ZN_BLOB_FLAG_REFERENCES_REQUIRED))) {
    // Also reached for a match whose existing instance carries the references-required flag: such
    // an instance is not given a further reference, and the new BLOB becomes an instance beside
    // it.
    es = save_as_new_instance(tree, blob, tag, m != kNone, log);
  } else if (m == kMatch) {
    const u32 blob_count = zn_blob_get_blob_reference_count(blob);
    const u32 blocklet_count = zn_blob_get_blocklet_reference_count(blob);
    // A new BLOB stands for exactly one reference, and its blocklets are counted the same way.
    // That one is what moves to the existing instance below.
    HX_ASSERT(blob_count == 1, "Unexpected BLOB reference count: %u.", blob_count);
    HX_ASSERT(blob_count == blocklet_count,
              "BLOB reference count is not same as blocklet reference count. BLOB reference "
              "count is %u, blocklet reference count is %u.",
              blob_count, blocklet_count);
    zn_blob_add_reference_counts(existing, log, blob_count, blocklet_count);
    zn_blob_set_flag(existing, log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT,
                     zn_blob_test_flag(blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT));
    // The existing instance is saved before the new BLOB is deleted. If the save fails the new
    // BLOB is kept, so the reference is not lost on both sides.
    es = zn_blob_save(existing, log);
    if (es == 0) es = zn_blob_delete(blob, log);
  } else {
    es = es_create(ZN_ERROR_HASH_COLLISION, "BLOB hash collision.");
    add_statistic(tree->statistics, log, ZN_STAT_BLOB_HASH_COLLISION_COUNT, 1);
    // Here a failed delete is merged into the collision error, not dropped as for sequence tags.
    es = es_merge(es, zn_blob_delete(blob, log));
  }
  if (existing != nullptr) zn_blob_destroy(existing);
  return es;
}

// Refuses while any sub-tree of an open tree is out of service. During zn_blob_tree_open the
// sub-trees not yet reached count as such, so deletes are turned away until then. The test is a
// snapshot: a sub-tree may still go out of service right after it.
u64 zn_blob_tree_delete_blob(zn_blob_tree* tree, zn_blob* blob, log_object* log) {
  zn_blob_tree_check(tree);
  lock(tree);
  const bool out_of_service = tree->open && tree->available < tree->count;
  unlock(tree);
  if (out_of_service) {
    return es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE, "BLOB tree out of service.");
  }
  return zn_blob_delete(blob, log);
}

// The reference comes first, so the record stays in place while the thread waits for the lock.
// Each call needs a zn_blob_tree_unprotect_tag with the same lock type, unless the record is
// handed to a BLOB.
zn_blob_record* zn_blob_tree_protect_tag(zn_blob_tree* tree, const u8* tag, u32 lock_type) {
  zn_blob_record* record = zn_blob_space_reference(tree->space, tag);
  if (lock_type != ZN_BLOB_LOCK_UNLOCKED) {
    zn_blob_space_lock(tree->space, record, tag, lock_type);
    zn_blob_space_assert_locked(tree->space, tag, lock_type);
  }
  return record;
}

// Does not wait: if the lock is taken, the reference is given back and the caller has nothing to
// undo. An unlocked request always succeeds.
bool zn_blob_tree_try_protect_tag(zn_blob_tree* tree, const u8* tag, u32 lock_type,
                                  zn_blob_record** out) {
  zn_blob_record* record = zn_blob_space_reference(tree->space, tag);
  if (lock_type != ZN_BLOB_LOCK_UNLOCKED &&
      !zn_blob_space_try_lock(tree->space, record, tag, lock_type)) {
    zn_blob_space_release(tree->space, record, tag);
    *out = nullptr;
    return false;
  }
  *out = record;
  return true;
}

// Undoes zn_blob_tree_protect_tag in reverse order. The unlock must come before the release, since
// the record may go away with its last reference.
void zn_blob_tree_unprotect_tag(zn_blob_tree* tree, zn_blob_record* record, const u8* tag,
                                u32 lock_type) {
  HX_ASSERT(zn_blob_space_find(tree->space, tag) != nullptr, "Locked BLOB tag is not referenced.");
  if (lock_type != ZN_BLOB_LOCK_UNLOCKED) zn_blob_space_unlock(tree->space, record, tag, lock_type);
  zn_blob_space_release(tree->space, record, tag);
}

// Keeps the tag's record in the space without excluding anyone from the tag. Pair it with
// zn_blob_tree_release_tag.
zn_blob_record* zn_blob_tree_reference_tag(zn_blob_tree* tree, const u8* tag) {
  return zn_blob_space_reference(tree->space, tag);
}

void zn_blob_tree_release_tag(zn_blob_tree* tree, zn_blob_record* record, const u8* tag) {
  zn_blob_space_release(tree->space, record, tag);
}

// ------------------------------------------------------------ passes

u64 zn_blob_tree_flush(zn_blob_tree* tree, log_object* log, bool sync) {
  // pass() takes a plain function pointer, so the lambda can capture nothing and gets its argument
  // through the context pointer. Pointing at the parameter is fine because pass() has returned
  // before it goes away.
  return pass(
      tree, log, "flush",
      [](zn_blob_bplus_tree* sub, log_object* l, void* c) {
        return zn_blob_bplus_tree_flush(sub, l, *static_cast<bool*>(c));
      },
      &sync);
}

u64 zn_blob_tree_empty_caches(zn_blob_tree* tree, log_object* log) {
  log_optional(log, LOG_INFORMATION, "Emptying BLOB tree caches.");
  return pass(
      tree, log, "empty caches of",
      [](zn_blob_bplus_tree* sub, log_object* l, void*) {
        return zn_blob_bplus_tree_empty_caches(sub, l);
      },
      nullptr);
}

u64 zn_blob_tree_verify_sub_trees(zn_blob_tree* tree, bool index_only, log_object* log) {
  return pass(
      tree, log, "verify",
      [](zn_blob_bplus_tree* sub, log_object* l, void* c) {
        return zn_blob_bplus_tree_verify(sub, *static_cast<bool*>(c), l);
      },
      &index_only);
}

// The sub-trees are asked one after another without the tree mutex, so with BLOBs coming and going
// the total need not match any single moment.
u64 zn_blob_tree_get_blob_count(zn_blob_tree* tree) {
  zn_blob_tree_check(tree);
  u64 total = 0;
  for (zn_blob_bplus_tree* sub : sub_trees_of(tree)) {
    if (sub != nullptr) total += zn_blob_bplus_tree_get_blob_count(sub, tree->log);
  }
  return total;
}

// After an error *size still holds the sum of the sub-trees that answered: sizes of 10 and 30
// around a failing sub-tree give 40 along with the error.
u64 zn_blob_tree_get_disk_size(zn_blob_tree* tree, u64* size) {
  *size = 0;
  return pass(
      tree, tree->log, "size",
      [](zn_blob_bplus_tree* sub, log_object* l, void* c) {
        u64 one = 0;
        const u64 es = zn_blob_bplus_tree_get_disk_size(sub, l, &one);
        if (es == 0) *static_cast<u64*>(c) += one;
        return es;
      },
      size);
}

void zn_blob_tree_get_info(zn_blob_tree* tree, zn_blob_tree_info* info) {
  zn_blob_tree_check(tree);
  *info = zn_blob_tree_info();
  lock(tree);
  info->open = tree->open ? 1 : 0;
  // lock() has just asserted that the epoch is not negative, so the cast keeps its value.
  info->epoch = static_cast<u64>(tree->epoch);
  info->sub_trees = tree->count;
  // Copied in the same locked section as the count, so both describe the same set. The reports are
  // gathered after the unlock, one sub-tree at a time.
  std::vector<zn_blob_bplus_tree*> subs(tree->sub_trees, tree->sub_trees + tree->count);
  unlock(tree);
  u32 complete_existing = 0;
  for (zn_blob_bplus_tree* sub : subs) {
    if (sub == nullptr) continue;
    info->existing_sub_trees++;
    zn_blob_bplus_tree_report r;
    zn_blob_bplus_tree_get_report(sub, tree->log, &r);
    // Depth is the largest among the sub-trees, while the cache counters are summed.
    if (r.info.depth > info->index_depth) info->index_depth = r.info.depth;
    info->leaf_hits += r.info.leaf_hits;
    info->leaf_misses += r.info.leaf_misses;
    info->leaf_churn += r.info.leaf_churn;
    info->internal_hits += r.info.internal_hits;
    info->internal_misses += r.info.internal_misses;
    info->internal_churn += r.info.internal_churn;
    info->modified_nodes += r.info.modified_nodes;
    info->valid += r.valid;
    info->complete += r.complete;
    if (r.complete != 0) complete_existing++;
  }
  // Compared with the slot count, not with the sub-trees that exist: with three slots, one of them
  // null, two complete sub-trees still give 0.
  info->all_complete = complete_existing == info->sub_trees ? 1 : 0;
}

// Collects the dump in a rope first, so that it reaches the log as one message.
void zn_blob_tree_dump_space(zn_blob_tree* tree, log_object* log) {
  zn_blob_tree_check(tree);
  rope* r = rope_create("\nBLOB SPACE\n----------\n\n");
  o_stream* s = os_create();
  os_attach_rope(s, r);
  zn_blob_space_dump(tree->space, s);
  // Text still buffered in the stream would be missing from the rope if it were detached without
  // the flush.
  os_flush(s);
  os_det(s, r);
  os_destroy(s);
  // Passed as an argument, not as the format, so a percent sign in the dump is printed as it
  // stands.
  log_optional(log, LOG_INFORMATION, "%s", rope_cstr(r));
  rope_destroy(r);
}

namespace {

u64 missing_sub_tree(u32 sub_tree) {
  return es_create(ZN_ERROR_INTERNAL, "Missing BLOB sub-tree 0x%08X. Internal reference #BT2.",
                   sub_tree);
}

}  // namespace

// Puts no text in *out itself when the number is unknown; the caller gets the missing sub-tree
// error instead.
u64 zn_blob_tree_print_sub_tree_statistics(zn_blob_tree* tree, u32 sub_tree, log_object* log,
                                           std::string* out) {
  zn_blob_bplus_tree* sub = zn_blob_tree_get_sub_tree(tree, sub_tree);
  if (sub == nullptr) return missing_sub_tree(sub_tree);
  return zn_blob_bplus_tree_print_statistics(sub, log, out);
}

u64 zn_blob_tree_dump_sub_tree(zn_blob_tree* tree, u32 sub_tree, log_object* log,
                               std::string* out) {
  zn_blob_bplus_tree* sub = zn_blob_tree_get_sub_tree(tree, sub_tree);
  if (sub == nullptr) return missing_sub_tree(sub_tree);
  return zn_blob_bplus_tree_dump(sub, log, out);
}

// The width is set while the tree is being created and is read here without the mutex.
u32 zn_blob_tree_get_tag_width(const zn_blob_tree* tree) { return tree->tag_width; }

// The mutex is free again on return, so a sub-tree may have been added before the caller uses the
// number.
u32 zn_blob_tree_get_sub_tree_count(zn_blob_tree* tree) {
  lock(tree);
  const u32 count = tree->count;
  unlock(tree);
  return count;
}

u64 zn_blob_tree_get_blocklet_buffer_size(const zn_blob_tree* tree) {
  return static_cast<u64>(zn_settings_get_integer(tree->settings, ZN_SETTING_BlockletBufferSize));
}

// Returns null for a number at or beyond the count, which callers turn into an error of their own.
// The pointer stays usable after the unlock, as sub-trees live until the tree is destroyed.
zn_blob_bplus_tree* zn_blob_tree_get_sub_tree(zn_blob_tree* tree, u32 sub_tree) {
  lock(tree);
  zn_blob_bplus_tree* sub = sub_tree < tree->count ? tree->sub_trees[sub_tree] : nullptr;
  unlock(tree);
  return sub;
}

i64 zn_blob_tree_get_epoch(zn_blob_tree* tree) {
  lock(tree);
  const i64 epoch = tree->epoch;
  unlock(tree);
  return epoch;
}
