#include "zarnel/blob/zn_blob_defrag.h"

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/disk/hx_strand_order_iterator.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_subtree_dirs.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

// Where each strand rewritten during the copy now starts. The order
// iterator's list is a snapshot by original address; a header write stores
// a new head and frees the old, so a strand's entry is found again through
// these maps, by its worker and by the next mirror.
struct zn_blob_defrag_moves {
  struct place {
    std::vector<u8> original_key;  // the entry's, as listed
    u64 original_address;
    std::vector<u8> key;  // where the strand is now
    u64 address;          // all ones: deleted on the live sub-tree
  };
  std::unordered_map<u64, place> by_position;  // entry position -> its place now
  std::unordered_map<u64, u64> position_at;    // a moved head's address now -> entry position
};

namespace {

constexpr u64 NONE = ~u64{0};

u64 default_copy(hx_strand_system* copy, const hx_block* key, const hx_block* user_data,
                 const std::vector<hx_block>& segments, log_object* log, hx_strand** out) {
  // Durable through the run's closing flush with sync, like the rest of
  // the copy: one sync per strand would make the copy as slow as a store.
  return hx_strand_create_no_flush(copy, key, user_data, segments, log, out);
}

std::atomic<zn_blob_defrag_copy_fn> copy_function{default_copy};

class defrag_lock {
 public:
  explicit defrag_lock(zn_blob_bplus_tree* tree) : mutex_(tree->defrag_mutex) {
    hx_mutex_lock(mutex_);
  }
  ~defrag_lock() { hx_mutex_unlock(mutex_); }
  defrag_lock(const defrag_lock&) = delete;
  defrag_lock& operator=(const defrag_lock&) = delete;

 private:
  hx_mutex* mutex_;
};

std::string hex_of(const hx_block* key) {
  std::string text(2 * key->length + 1, '\0');
  zn_blob_tag_bytes_to_hex(static_cast<const u8*>(key->address), key->length, text.data());
  text.resize(2 * key->length);
  return text;
}

std::vector<u8> bytes_of(const hx_block* key) {
  const u8* b = static_cast<const u8*>(key->address);
  return std::vector<u8>(b, b + key->length);
}

hx_block block_of(const std::vector<u8>& bytes) {
  return hx_block{const_cast<u8*>(bytes.data()), bytes.size()};
}

// Opens the strand of `key` whose head is at `address` (*out NULL when
// none is). The order iterator does the same for listed places.
u64 open_instance(hx_strand_system* sys, const hx_block* key, u64 address, log_object* log,
                  hx_strand** out) {
  *out = nullptr;
  hx_strand_iterator* walk = nullptr;
  u64 es =
      hx_strand_iterator_create(&walk, sys, BPLUSTREE_SINGLE_KEY, BPLUSTREE_FORWARDS, key, log);
  if (es) return es;
  while (es == 0 && !hx_strand_iterator_at_end(walk)) {
    if (hx_strand_iterator_get_value(walk) == address) {
      es = hx_strand_open_from_iterator(walk, out);
      break;
    }
    es = hx_strand_iterator_next(walk, log);
  }
  hx_strand_iterator_destroy(walk);
  return es;
}

// The position of the entry whose strand has this key and head address
// now; NONE when the list has no such strand. Under the defrag mutex.
u64 find_position(zn_blob_bplus_tree* tree, const hx_block* key, u64 address) {
  zn_blob_defrag_moves* moves = tree->defrag_moves;
  auto moved = moves->position_at.find(address);
  if (moved != moves->position_at.end()) {
    const zn_blob_defrag_moves::place& p = moves->by_position.at(moved->second);
    if (p.key == bytes_of(key)) return moved->second;
  }
  u64 position = NONE;
  hx_strand_order_iterator_get_mark(tree->defrag_order, key, address, &position);
  // A listed place whose strand moved away is no longer that strand's.
  if (position != NONE && moves->by_position.count(position) != 0) return NONE;
  return position;
}

// Records that the strand of entry `position` now starts at `address`
// under `key` (NONE: deleted). Under the defrag mutex.
void move_entry(zn_blob_bplus_tree* tree, u64 position, const hx_block* old_key, u64 old_address,
                const hx_block* key, u64 address) {
  zn_blob_defrag_moves* moves = tree->defrag_moves;
  auto found = moves->by_position.find(position);
  if (found == moves->by_position.end()) {
    found = moves->by_position
                .emplace(position, zn_blob_defrag_moves::place{bytes_of(old_key), old_address,
                                                               bytes_of(old_key), old_address})
                .first;
  }
  zn_blob_defrag_moves::place& p = found->second;
  auto at = moves->position_at.find(p.address);
  if (at != moves->position_at.end() && at->second == position) moves->position_at.erase(at);
  if (key != nullptr) p.key = bytes_of(key);
  p.address = address;
  if (address != NONE) moves->position_at[address] = position;
}

// The copy's address of entry `position` (NONE: not copied), with the
// key and address the entry was listed under. Under the defrag mutex.
u64 copy_address(zn_blob_bplus_tree* tree, u64 position, const hx_block* key, u64 address) {
  const zn_blob_defrag_moves* moves = tree->defrag_moves;
  auto found = moves->by_position.find(position);
  if (found == moves->by_position.end()) {
    return hx_strand_order_iterator_get_mark(tree->defrag_order, key, address, nullptr);
  }
  const hx_block listed = block_of(found->second.original_key);
  return hx_strand_order_iterator_get_mark(tree->defrag_order, &listed,
                                           found->second.original_address, nullptr);
}

// Keeps the first error of the workers; frees later ones.
void record_error(zn_blob_bplus_tree* tree, u64 es) {
  defrag_lock lock(tree);
  tree->defrag_error = es_merge(tree->defrag_error, es);
}

bool stopped(zn_blob_bplus_tree* tree) {
  defrag_lock lock(tree);
  return tree->defrag_error != 0;
}

// Where a worker finds the strand of a claimed entry.
struct claimed_place {
  bool moved = false;  // else: where it was listed
  std::vector<u8> key;
  u64 address = NONE;  // with moved: NONE when deleted
};

// Reads every segment of the strand of entry `position` under the
// sub-tree's shared lock; *found false when it was deleted.
u64 read_live(zn_blob_bplus_tree* tree, u64 position, const claimed_place& where, log_object* log,
              bool* found, std::vector<u8>* key, std::vector<u8>* user_data,
              std::vector<std::vector<u8>>* segments) {
  *found = false;
  if (where.moved && where.address == NONE) {
    log_optional(log, LOG_INFORMATION, "Strand at %lu has been deleted.", position);
    return 0;
  }
  u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_SHARED, log);
  if (es) return es;
  hx_strand* strand = nullptr;
  if (where.moved) {
    const hx_block k = block_of(where.key);
    es = open_instance(tree->strands, &k, where.address, log, &strand);
    if (es == 0 && strand == nullptr)
      log_optional(log, LOG_INFORMATION, "Strand at %lu has been deleted.", position);
  } else {
    es = hx_strand_order_iterator_open_at(tree->defrag_order, position, log, &strand);
  }
  if (es == 0 && strand != nullptr) {
    es = hx_strand_read(strand, log, segments);
    *key = hx_strand_get_key(strand);
    *user_data = hx_strand_get_user_data(strand);
    *found = es == 0;
  }
  if (strand != nullptr) hx_strand_close(strand);
  es = zn_blob_bplus_tree_classify(tree, es, ZN_BLOB_TREE_IN_USE, log);
  return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_SHARED, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
}

// Copies the strand of one claimed entry. Holds the tag's Read lock
// throughout, so no writer of the BLOB runs meanwhile and the place read
// from the moves is where the strand is.
u64 copy_entry(zn_blob_bplus_tree* tree, const hx_block* listed_key, u64 position,
               log_object* log) {
  const u8* tag = static_cast<const u8*>(listed_key->address);
  zn_blob_record* record = zn_blob_space_reference(tree->space, tag);
  zn_blob_space_lock(tree->space, record, tag, ZN_BLOB_LOCK_READ);
  claimed_place where;
  {
    defrag_lock lock(tree);
    auto found = tree->defrag_moves->by_position.find(position);
    if (found != tree->defrag_moves->by_position.end()) {
      where.moved = true;
      where.key = found->second.key;
      where.address = found->second.address;
    }
  }
  bool present = false;
  std::vector<u8> key, user_data;
  std::vector<std::vector<u8>> data;
  u64 es = read_live(tree, position, where, log, &present, &key, &user_data, &data);
  if (es == 0 && present) {
    std::vector<hx_block> segments;
    segments.reserve(data.size());
    for (std::vector<u8>& s : data) segments.push_back(block_of(s));
    const hx_block k = block_of(key), u = block_of(user_data);
    hx_strand* copy = nullptr;
    es = copy_function.load()(tree->defrag_copy, &k, &u, segments, log, &copy);
    if (es == 0) {
      defrag_lock lock(tree);
      hx_strand_order_iterator_set_mark_at(tree->defrag_order, position,
                                           hx_strand_get_address(copy));
    }
    if (copy != nullptr) hx_strand_close(copy);
    if (es) {
      es = zn_blob_bplus_tree_translate(es, false);
      es_add(es, "Error copying a BLOB to the defrag directory of %s.", tree->name.c_str());
    }
  }
  zn_blob_space_unlock(tree->space, record, tag, ZN_BLOB_LOCK_READ);
  zn_blob_space_release(tree->space, record, tag);
  return es;
}

void worker(void* arg) {
  auto* tree = static_cast<zn_blob_bplus_tree*>(arg);
  log_object* log = tree->defrag_log;
  for (;;) {
    if (stopped(tree)) return;
    if (tree->corruption_code.load() != 0) {
      record_error(
          tree, es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE,
                          "%s is temporarily unavailable due to corruption.", tree->name.c_str()));
      return;
    }
    hx_block key{nullptr, 0};
    u64 position = 0;
    if (!hx_strand_order_iterator_next_key(tree->defrag_order, &key, &position)) return;
    u64 es = zn_progress_update_check_cancel(tree->defrag_progress, position, false, log);
    if (es == 0) es = copy_entry(tree, &key, position, log);
    if (es) {
      record_error(tree, es);
      return;
    }
  }
}

// Deletes a leftover directory; "not found" is no error.
u64 remove_residual(zn_blob_bplus_tree* tree, const std::string& directory, log_object* log) {
  u64 es = zn_blob_subtree_delete_directory(tree->statistics, log, directory.c_str(), nullptr);
  if (es) {
    log_optional(log, LOG_ERROR, "Error removing residual directory.");
    es_add(es, "Error removing residual directory.");
  }
  return es;
}

// Frees what prepare attached; the copy is closed already.
void detach(zn_blob_bplus_tree* tree, u64 es) {
  defrag_lock lock(tree);
  if (tree->defrag_progress != nullptr) {
    zn_progress_finish(tree->defrag_progress, es);
    zn_progress_destroy(tree->defrag_progress);
    tree->defrag_progress = nullptr;
  }
  if (tree->defrag_order != nullptr) hx_strand_order_iterator_destroy(tree->defrag_order);
  tree->defrag_order = nullptr;
  delete tree->defrag_moves;
  tree->defrag_moves = nullptr;
  if (tree->defrag_error != 0) es_free(tree->defrag_error);
  tree->defrag_error = 0;
  tree->defrag_log = nullptr;
  tree->defragmenting = false;
}

// Step 3 to 5 of finish: the live files closed, the directories swapped,
// the copy opened as the sub-tree. Under the sub-tree's exclusive lock,
// which the finish step at the end releases.
u64 swap_in(zn_blob_bplus_tree* tree, log_object* log) {
  u64 es = zn_blob_bplus_tree_close_files(tree, log);
  if (es) {
    es = zn_blob_bplus_tree_translate(es, false);
    es_add(es, "Error closing %s for the swap.", tree->name.c_str());
    u64 os = zn_blob_bplus_tree_reopen_files(tree, log);
    return es_merge(es, zn_blob_bplus_tree_classify(tree, os, ZN_BLOB_TREE_OPENING, log));
  }
  const zn_blob_subtree_dirs dirs{tree->sub_tree, tree->directory, tree->defrag_directory,
                                  tree->temp_directory};
  // The swap renames D back when its second rename fails; either way the
  // old D is what opens again on a failure.
  es = zn_blob_subtree_swap(tree->statistics, log, dirs);
  if (es) {
    log_optional(log, LOG_ERROR, "%s defragmentation swap failed.", tree->name.c_str());
    u64 os = zn_blob_bplus_tree_reopen_files(tree, log);
    return es_merge(es, zn_blob_bplus_tree_classify(tree, os, ZN_BLOB_TREE_OPENING, log));
  }
  es = zn_blob_bplus_tree_reopen_files(tree, log);
  if (es) return zn_blob_bplus_tree_classify(tree, es, ZN_BLOB_TREE_OPENING, log);
  // The finish step accounts the new files' size against the old.
  u64 ds = zn_blob_subtree_delete_directory(tree->statistics, log, tree->temp_directory.c_str(),
                                            nullptr);
  if (ds) es_free(ds);
  return 0;
}

}  // namespace

void zn_blob_defrag_set_copy_function(zn_blob_defrag_copy_fn fn) {
  copy_function.store(fn != nullptr ? fn : default_copy);
}

bool zn_blob_bplus_tree_defrag_is_active(zn_blob_bplus_tree* tree) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  return tree->defragmenting.load();
}

// ------------------------------------------------------------ prepare, run, finish

u64 zn_blob_bplus_tree_defrag_prepare(zn_blob_bplus_tree* tree, log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(!tree->defragmenting.load(), "BLOB sub-tree defragmentation already attached.");
  if (tree->space == nullptr) {
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Can not run defragmentation: no BLOB space object.");
  }
  u64 es = remove_residual(tree, tree->defrag_directory, log);
  if (es == 0) es = remove_residual(tree, tree->temp_directory, log);
  if (es) return es;

  // The list of what to copy, taken under the shared lock so no change
  // is half made while the index is walked.
  es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_SHARED, log);
  if (es) return es;
  hx_strand_order_iterator* order = nullptr;
  es = zn_blob_bplus_tree_classify(
      tree, hx_strand_order_iterator_create(tree->strands, log, &order), ZN_BLOB_TREE_IN_USE, log);
  es =
      zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_SHARED, ZN_BLOB_TREE_NO_FLUSH, nullptr, es, log);
  const u64 threads = static_cast<u64>(
      zn_settings_get_integer(tree->settings, ZN_SETTING_BlobTreeDefragThreadCount));
  {
    defrag_lock lock(tree);
    tree->defragmenting = true;
    tree->defrag_order = order;
    tree->defrag_moves = new zn_blob_defrag_moves;
    tree->defrag_threads = threads;
    tree->defrag_log = log;
    tree->defrag_error = 0;
  }
  if (es) return zn_blob_bplus_tree_defrag_finish(tree, es, log);

  hx_strand_system* copy = nullptr;
  es = zn_blob_bplus_tree_create_empty_in(tree, tree->defrag_directory.c_str(), log);
  if (es == 0) {
    defrag_lock lock(tree);
    es = zn_blob_bplus_tree_open_system(tree, tree->defrag_directory.c_str(), nullptr, log, &copy);
    if (es) {
      if (copy != nullptr) {
        u64 cs = hx_strand_system_close(copy, log, nullptr);
        if (cs) es_free(cs);
      }
      es = zn_blob_bplus_tree_translate(es, false);
      es_add(es, "Error opening the defrag directory of %s.", tree->name.c_str());
    } else {
      // The copy is worth nothing until the run's synced flush (a crash
      // before it discards D_defrag), so its index commits when its
      // caches run short and at that flush, not once per strand.
      bplustree_set_flush_mode(hx_strand_system_index(copy), BPLUSTREE_DEFERRED);
      tree->defrag_copy = copy;
    }
  }
  if (es) return zn_blob_bplus_tree_defrag_finish(tree, es, log);

  const u64 total = hx_strand_order_iterator_get_length(order);
  hx_progress* progress = zn_progress_create_format(
      log, total, nullptr, "Defragging %s (with %lu threads)", tree->name.c_str(), threads);
  zn_progress_start(progress);
  defrag_lock lock(tree);
  tree->defrag_progress = progress;
  return 0;
}

u64 zn_blob_bplus_tree_defrag_run(zn_blob_bplus_tree* tree, log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  HX_ASSERT(tree->defragmenting.load() && tree->defrag_copy != nullptr,
            "BLOB sub-tree defragmentation not prepared.");
  tree->defrag_log = log;
  u64 es = zn_threads_start(worker, tree, "defrag", tree->defrag_threads);
  defrag_lock lock(tree);
  es = es_merge(tree->defrag_error, es);
  tree->defrag_error = 0;
  if (es) return es;
  HX_ASSERT(hx_strand_order_iterator_get_taken(tree->defrag_order) ==
                hx_strand_order_iterator_get_length(tree->defrag_order),
            "Not all the BLOBs are processed.");
  es = hx_strand_system_flush(tree->defrag_copy, true, log, nullptr);
  if (es) {
    es = zn_blob_bplus_tree_translate(es, false);
    es_add(es, "Error flushing the defrag directory of %s.", tree->name.c_str());
  }
  return es;
}

u64 zn_blob_bplus_tree_defrag_finish(zn_blob_bplus_tree* tree, u64 es, log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  {
    defrag_lock lock(tree);
    // A mirror that failed after the run ended.
    es = es_merge(es, tree->defrag_error);
    tree->defrag_error = 0;
    if (tree->defrag_copy != nullptr) {
      u64 cs = 0;
      if (es == 0) cs = hx_strand_system_flush(tree->defrag_copy, true, log, nullptr);
      cs = es_merge(cs, hx_strand_system_close(tree->defrag_copy, log, nullptr));
      tree->defrag_copy = nullptr;
      if (cs) {
        cs = zn_blob_bplus_tree_translate(cs, false);
        es_add(cs, "Error closing the defrag directory of %s.", tree->name.c_str());
        es = es_merge(es, cs);
      }
    }
  }
  if (es) {
    u64 ds = zn_blob_subtree_delete_directory(tree->statistics, log, tree->defrag_directory.c_str(),
                                              nullptr);
    if (ds) {
      log_optional(log, LOG_WARNING, "%s: %s", tree->name.c_str(), es_text(ds, ES_LAYOUT_LINE));
      es_free(ds);
    }
    detach(tree, es);
    return es;
  }
  es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_EXCLUSIVE, log);
  if (es == 0) {
    es = swap_in(tree, log);
    es = zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
  }
  if (es) {
    // The copy did not become D: what is left of it goes.
    u64 ds = zn_blob_subtree_delete_directory(tree->statistics, log, tree->defrag_directory.c_str(),
                                              nullptr);
    if (ds) es_free(ds);
  }
  detach(tree, es);
  return es;
}

// ------------------------------------------------------------ mirroring

u64 zn_blob_bplus_tree_defrag_mirror_header(zn_blob_bplus_tree* tree,
                                            const zn_blob_defrag_header_change& change,
                                            log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  if (!tree->defragmenting.load()) return 0;
  defrag_lock lock(tree);
  if (tree->defrag_order == nullptr || tree->defrag_copy == nullptr) return 0;
  const u64 position = find_position(tree, change.old_key, change.old_address);
  if (position == NONE) return 0;  // not listed: made after prepare elsewhere
  const u64 copied = copy_address(tree, position, change.old_key, change.old_address);
  if (change.new_address != change.old_address ||
      bytes_of(change.new_key) != bytes_of(change.old_key)) {
    move_entry(tree, position, change.old_key, change.old_address, change.new_key,
               change.new_address);
  }
  // Not claimed yet: its worker copies the new header.
  if (position >= hx_strand_order_iterator_get_taken(tree->defrag_order)) return 0;
  if (copied == NONE) {
    // Claimed, not copied: the worker waits for this writer's tag lock
    // and then copies the new header.
    log_optional(log, LOG_INFORMATION, "A copy of strand %s is missing.",
                 hex_of(change.old_key).c_str());
    return 0;
  }
  hx_strand* copy = nullptr;
  u64 es = open_instance(tree->defrag_copy, change.old_key, copied, log, &copy);
  if (es == 0 && copy == nullptr) {
    log_optional(log, LOG_WARNING, "Strand %s is missing from the defrag directory.",
                 hex_of(change.old_key).c_str());
    return 0;
  }
  if (es == 0) {
    es = change.tagged_header == nullptr
             ? hx_strand_update(copy, change.user_data, nullptr, false, log)
             : hx_strand_rewrite_head(copy, change.new_key, change.user_data, change.tagged_header,
                                      change.allow_resize, log);
  }
  if (es == 0) {
    hx_strand_order_iterator_set_mark_at(tree->defrag_order, position, hx_strand_get_address(copy));
  }
  if (copy != nullptr) hx_strand_close(copy);
  if (es) {
    es = zn_blob_bplus_tree_translate(es, false);
    es_add(es, "Error updating the copy of BLOB %s in the defrag directory of %s.",
           hex_of(change.old_key).c_str(), tree->name.c_str());
    // The copy no longer matches the live sub-tree: it must not be swapped in.
    tree->defrag_error = es_merge(tree->defrag_error, es_copy(es));
  }
  return es;
}

u64 zn_blob_bplus_tree_defrag_mirror_delete(zn_blob_bplus_tree* tree, const hx_block* key,
                                            u64 address, log_object* log) {
  zn_blob_bplus_tree_check(tree, HX_CHECK_LIGHT);
  if (!tree->defragmenting.load()) return 0;
  defrag_lock lock(tree);
  if (tree->defrag_order == nullptr || tree->defrag_copy == nullptr) return 0;
  const u64 position = find_position(tree, key, address);
  if (position == NONE) return 0;
  const u64 copied = copy_address(tree, position, key, address);
  // From now on its worker, whenever it comes, finds it deleted.
  move_entry(tree, position, key, address, nullptr, NONE);
  if (position >= hx_strand_order_iterator_get_taken(tree->defrag_order)) return 0;
  if (copied == NONE) {
    log_optional(log, LOG_INFORMATION, "A copy of strand %s is missing.", hex_of(key).c_str());
    return 0;
  }
  hx_strand* copy = nullptr;
  u64 es = open_instance(tree->defrag_copy, key, copied, log, &copy);
  if (es == 0 && copy == nullptr) {
    log_optional(log, LOG_WARNING, "Strand %s is missing from the defrag directory.",
                 hex_of(key).c_str());
    return 0;
  }
  if (es == 0) {
    bool closed = false;
    es = hx_strand_delete(copy, log, &closed);
    if (closed) copy = nullptr;
    if (es == 0) hx_strand_order_iterator_set_mark_at(tree->defrag_order, position, NONE);
  }
  if (copy != nullptr) hx_strand_close(copy);
  if (es) {
    es = zn_blob_bplus_tree_translate(es, false);
    es_add(es, "Error deleting the copy of BLOB %s in the defrag directory of %s.",
           hex_of(key).c_str(), tree->name.c_str());
    // The copy no longer matches the live sub-tree: it must not be swapped in.
    tree->defrag_error = es_merge(tree->defrag_error, es_copy(es));
  }
  return es;
}
