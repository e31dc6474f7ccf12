/*
 * Walks the BLOBs of a tree in tag order by merging one B+ tree iterator per sub-tree, or looks up
 * the tags of a stored list one by one. In the merge, step() opens iterators for sub-trees it has
 * not covered yet, picks the slot with the next key, reads that entry and advances the slot, then
 * filters by mode and repeats until an entry passes. The public calls wrap what step() found as a
 * BLOB object, a header or an open instance. The iterator's current tag ties this together: it is
 * where new sub-trees are joined and the key under which the protection is held.
 */
#include "zarnel/blob/zn_blob_iterator.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/base/zn_util.h"

using Tag = std::vector<u8>;

// The slot number in `subs` equals the sub-tree number in the tree, so slots are filled in order
// and an unusable one is left as NULL instead of being removed. `tag` and `protection` belong
// together: while `protection` is set, `tag` must stay the tag it was taken for.
struct zn_blob_iterator {
  u32 mag1;            // ZN_BLOB_ITERATOR_MAG1 while alive
  zn_blob_tree* tree;  // not owned
  // One per sub-tree covered so far; NULL where a skip-mode creation met
  // an unavailable sub-tree, or after a fail-mode iterator gave up.
  std::vector<zn_blob_bplus_tree_iterator*> subs;
  u32 covered;                 // sub-trees covered (slots of `subs` in use)
  u32 availability;            // ZN_BLOB_TREE_FAIL_UNAVAILABLE or _SKIP_
  i64 epoch;                   // the tree's corruption epoch at creation
  std::vector<Tag> list;       // mode 5: the tags to find
  u64 list_position;           // mode 5: the next tag of `list`
  Tag tag;                     // the current tag
  zn_blob_record* protection;  // the current tag's record while referenced
  u32 lock_type;               // taken with each protection
  u32 mode;                    // ZN_BLOB_ITERATOR_*
  u32 direction;               // ZN_BLOB_ITERATOR_FORWARD or _REVERSE
  u64 returned;                // BLOBs and headers returned
  u32 flag_mask;               // mode 6
  u8 flag_value;               // mode 6
  u32 mag2;                    // ZN_BLOB_ITERATOR_MAG2 while alive
};

namespace {

void check(const zn_blob_iterator* it) {
  HX_ASSERT(it != nullptr, "NULL BLOB iterator.");
  HX_ASSERT(it->mag1 == ZN_BLOB_ITERATOR_MAG1, "BLOB iterator magic 1.");
  HX_ASSERT(it->mag2 == ZN_BLOB_ITERATOR_MAG2, "BLOB iterator magic 2.");
  HX_ASSERT(it->epoch >= 0, "BLOB iterator's corruption epoch out of bounds.");
  HX_ASSERT(it->epoch <= zn_blob_tree_get_epoch(it->tree),
            "BLOB iterator's corruption epoch overtook BLOB tree's.");
}

zn_blob_iterator* create(zn_blob_tree* tree, u32 mode, u32 direction, u32 availability,
                         const u8* start_tag, u32 lock_type) {
  zn_blob_tree_check(tree);
  HX_ASSERT(direction == ZN_BLOB_ITERATOR_FORWARD || direction == ZN_BLOB_ITERATOR_REVERSE,
            "Invalid iterator direction.");
  HX_ASSERT(lock_type <= ZN_BLOB_LOCK_DELETE, "Invalid BLOB lock type.");
  zn_blob_iterator* it = new zn_blob_iterator();
  it->mag1 = ZN_BLOB_ITERATOR_MAG1;
  it->tree = tree;
  // Sized once to the tree's maximum, so sub-trees added during the walk get a slot without the
  // vector growing.
  it->subs.assign(tree->maximum, nullptr);
  it->covered = 0;
  it->availability = availability;
  // Taken before any sub-tree iterator exists, so a corruption noted at any time during the walk
  // makes complete() see a different epoch.
  it->epoch = zn_blob_tree_get_epoch(tree);
  it->list_position = 0;
  it->tag.assign(tree->tag_width, 0);
  // The tag is copied, so the caller's buffer need not outlive this call.
  if (start_tag != nullptr) it->tag.assign(start_tag, start_tag + tree->tag_width);
  it->protection = nullptr;
  it->lock_type = lock_type;
  it->mode = mode;
  it->direction = direction;
  it->returned = 0;
  it->flag_mask = 0;
  it->flag_value = 0;
  it->mag2 = ZN_BLOB_ITERATOR_MAG2;
  return it;
}

// `covered` is left as it is on purpose of the later steps: the emptied slots count as unusable,
// so a fail-mode iterator that dropped them keeps failing instead of starting again in the middle.
void drop_sub_iterators(zn_blob_iterator* it) {
  for (u32 i = 0; i < it->covered; i++) {
    if (it->subs[i] != nullptr) zn_blob_bplus_tree_iterator_destroy(it->subs[i]);
    it->subs[i] = nullptr;
  }
}

void release_protection(zn_blob_iterator* it) {
  if (it->protection == nullptr) return;
  // Unprotecting needs the tag the record was taken for, so this has to run before `tag` is
  // overwritten.
  zn_blob_tree_unprotect_tag(it->tree, it->protection, it->tag.data(), it->lock_type);
  it->protection = nullptr;
}

bool skipping(const zn_blob_iterator* it) {
  return it->availability == ZN_BLOB_TREE_SKIP_UNAVAILABLE;
}

// Success is tested first, so es_code() is applied only to a real error; a caller that gets true
// still owns the error and has to free it.
bool is_again(u64 es) { return es != 0 && es_code(es) == ZN_ERROR_TEMPORARILY_UNAVAILABLE; }

// Step 1: an iterator for each sub-tree added since the last step,
// starting at the current tag.
u64 cover(zn_blob_iterator* it, log_object* log) {
  // The current tag is the start tag until an entry has been taken, and afterwards the tag last
  // taken. A sub-tree that appears in mid-walk therefore joins at the position the merge has
  // reached, not at the beginning.
  zn_blob_tree* tree = it->tree;
  const u32 sub_mode =
      (it->mode == ZN_BLOB_ITERATOR_CANCELLED || it->mode == ZN_BLOB_ITERATOR_FOR_TAG)
          ? ZN_BLOB_ITERATE_TAG
          : ZN_BLOB_ITERATE_FROM;
  const u32 direction =
      it->direction == ZN_BLOB_ITERATOR_REVERSE ? ZN_BLOB_REVERSE : ZN_BLOB_FORWARD;
  for (;;) {
    // Only the count and one pointer are read under the mutex. The iterator is created after
    // unlocking, and the count is read afresh on each pass, so a sub-tree added meanwhile is still
    // picked up before the loop returns.
    hx_mutex_lock(tree->mutex);
    const u32 count = tree->count;
    zn_blob_bplus_tree* sub = it->covered < count ? tree->sub_trees[it->covered] : nullptr;
    hx_mutex_unlock(tree->mutex);
    if (it->covered >= count) return 0;
    zn_blob_bplus_tree_iterator* one = nullptr;
    if (sub != nullptr) {
      u64 es =
          zn_blob_bplus_tree_iterator_create(sub, sub_mode, direction, it->tag.data(), log, &one);
      if (es != 0) {
        // Only the combination of skip mode and error 17 is survivable: the slot then stays NULL,
        // which later makes complete() report the gap. Another error, or 17 in fail mode, gives up
        // the iterators opened so far.
        if (!(skipping(it) && is_again(es))) {
          drop_sub_iterators(it);
          return es;
        }
        es_free(es);
        one = nullptr;
      }
    }
    // Also reached with a NULL iterator, so that the slot number and the sub-tree number stay in
    // step.
    it->subs[it->covered++] = one;
  }
}

bool slot_unusable(const zn_blob_iterator* it, u32 i) {
  zn_blob_bplus_tree_iterator* s = it->subs[i];
  return s == nullptr || zn_blob_bplus_tree_iterator_tree_is_corrupt(s) ||
         zn_blob_bplus_tree_iterator_is_unavailable(s);
}

// Step 2: the slot whose key comes next, -1 for none; *blocked when a
// fail-mode iterator meets an unusable slot.
int select_slot(const zn_blob_iterator* it, bool* blocked) {
  *blocked = false;
  // A linear merge over the current keys. For example, going forward with keys 05, 03 and 03 in
  // slots 0, 1 and 2, `best` goes from 0 to 1 and stays there, because an equal key does not
  // replace it. That strict comparison is what puts the lower sub-tree first among equal tags, in
  // both directions.
  int best = -1;
  const u32 width = static_cast<u32>(it->tag.size());
  for (u32 i = 0; i < it->covered; i++) {
    if (slot_unusable(it, i)) {
      // One unusable slot stops a fail-mode walk at once, since its missing key might have been
      // the next one. The caller sees -1 as at a normal end, and complete() then tells the two
      // apart by checking the slots again.
      if (!skipping(it)) {
        *blocked = true;
        return -1;
      }
      continue;
    }
    zn_blob_bplus_tree_iterator* s = it->subs[i];
    if (zn_blob_bplus_tree_iterator_at_end(s)) continue;
    if (best < 0) {
      best = static_cast<int>(i);
      continue;
    }
    const int c = std::memcmp(zn_blob_bplus_tree_iterator_get_key(s),
                              zn_blob_bplus_tree_iterator_get_key(it->subs[best]), width);
    if (it->direction == ZN_BLOB_ITERATOR_FORWARD ? c < 0 : c > 0) best = static_cast<int>(i);
  }
  return best;
}

// Decides by header alone whether the mode wants the entry. Deleting and live are exact opposites:
// one zero count is enough to make an entry deleting.
bool accepted(const zn_blob_iterator* it, const zn_blob_header* h) {
  const bool live = zn_blob_header_get_blob_reference_count(h) != 0 &&
                    zn_blob_header_get_blocklet_reference_count(h) != 0;
  const bool unfinished =
      (zn_blob_header_get_flags(h) & (ZN_BLOB_FLAG_CANCELLED | ZN_BLOB_FLAG_PARTIAL)) != 0;
  switch (it->mode) {
    case ZN_BLOB_ITERATOR_DELETING:
      return !live;
    case ZN_BLOB_ITERATOR_CANCELLED:
      return live && unfinished;
    case ZN_BLOB_ITERATOR_FLAGGED:
      // Compares two truth values. With mask 4 and flags 6 the left side is true, so flag value 1
      // accepts the entry and 0 rejects it; with flags 2 it is the other way round. Cancelled and
      // partial BLOBs are not filtered out here.
      return live && ((zn_blob_header_get_flags(h) & it->flag_mask) != 0) == (it->flag_value == 1);
    // Modes 1, 3 and 4 end up here, so a walk over one tag also leaves out cancelled and partial
    // instances.
    default:
      return live && !unfinished;
  }
}

// Step 7: each sub-tree iterator past the tag just accepted.
u64 skip_tag(zn_blob_iterator* it, log_object* log) {
  // If tag 07 was accepted from slot 0 and slot 2 also stands on 07, slot 2 is moved on to its
  // next key, say 09, so the next selection cannot pick 07 from it. The accepted slot is included,
  // because take_entry() advanced it by one entry only and another 07 may follow.
  const u32 width = static_cast<u32>(it->tag.size());
  for (u32 i = 0; i < it->covered; i++) {
    zn_blob_bplus_tree_iterator* s = it->subs[i];
    if (s == nullptr || zn_blob_bplus_tree_iterator_is_unavailable(s)) continue;
    while (!zn_blob_bplus_tree_iterator_at_end(s) &&
           std::memcmp(zn_blob_bplus_tree_iterator_get_key(s), it->tag.data(), width) == 0) {
      const u64 es = zn_blob_bplus_tree_iterator_next(s, log);
      if (es == 0) continue;
      // The slot is left where it failed; the other slots still have to be moved past the tag.
      if (skipping(it) && is_again(es)) {
        es_free(es);
        break;
      }
      return es;
    }
  }
  return 0;
}

// What one step found.
struct Found {
  zn_blob_header* header = nullptr;
  zn_blob_store* store = nullptr;
  zn_blob_bplus_tree* sub = nullptr;
  void drop() {
    if (header != nullptr) zn_blob_header_destroy(header);
    zn_blob_bplus_tree_free_blob_store(store);
    header = nullptr;
    store = nullptr;
    sub = nullptr;
  }
};

// Steps 3 and 4 on the chosen slot: protection, then the entry read and
// the slot advanced. *again: start the selection again.
u64 take_entry(zn_blob_iterator* it, u32 slot, bool protect, bool want_store, log_object* log,
               Found* found, bool* again) {
  *again = false;
  zn_blob_bplus_tree_iterator* s = it->subs[slot];
  const u32 width = static_cast<u32>(it->tag.size());
  // A copy, because the sub-tree iterator is refreshed and advanced below while the key is still
  // needed for comparison.
  const Tag key(zn_blob_bplus_tree_iterator_get_key(s),
                zn_blob_bplus_tree_iterator_get_key(s) + width);
  // Three cases: without protection only the position is recorded; a new tag, or one whose
  // protection was handed to a BLOB, is locked first; and a further entry of the tag already held,
  // such as one following a rejected instance, is read under the existing lock.
  if (!protect) {
    it->tag = key;
  } else if (key != it->tag || it->protection == nullptr) {
    // Remembered before the lock is requested, since the request may wait; a different serial
    // afterwards shows that the entry is no longer the one selected.
    const u32 serial = zn_blob_bplus_tree_iterator_get_serial(s);
    // The old tag is let go before the new one is locked, so an iterator holds at most one
    // protection at a time.
    release_protection(it);
    it->tag = key;
    it->protection = zn_blob_tree_protect_tag(it->tree, it->tag.data(), it->lock_type);
    // The lock may have waited while a writer changed the entry.
    bool at_end = false;
    const u64 es = zn_blob_bplus_tree_iterator_refresh(s, log, &at_end);
    if (es != 0) return es;
    if (at_end || std::memcmp(zn_blob_bplus_tree_iterator_get_key(s), key.data(), width) != 0 ||
        zn_blob_bplus_tree_iterator_get_serial(s) != serial) {
      *again = true;
      return 0;
    }
  }
  u64 es = 0;
  // Opening the store also yields the header; the header alone is read when the caller has no use
  // for the store.
  if (want_store) {
    es = zn_blob_bplus_tree_open_blob_store(s, log, &found->store);
    if (es == 0) found->header = zn_blob_bplus_tree_store_get_header(found->store);
  } else {
    es = zn_blob_bplus_tree_iterator_read_header(s, log, &found->header);
  }
  if (es != 0) return es;
  // The entry and its sub-tree are taken before the iterator moves on, because the advance leaves
  // the entry behind.
  found->sub = zn_blob_bplus_tree_iterator_get_tree(s);
  es = zn_blob_bplus_tree_iterator_next(s, log);
  if (es != 0 && skipping(it) && is_again(es)) {
    // The entry was read; the slot is latched and passed over from now on.
    es_free(es);
    es = 0;
  }
  if (es != 0) found->drop();
  return es;
}

// Step 8: whether what the iteration returned may be trusted whole.
bool complete(const zn_blob_iterator* it) {
  // Checks the epoch as well as the slots, because corruption may have been noted and repaired
  // between two steps, which the slots alone need not show.
  if (zn_blob_tree_get_epoch(it->tree) != it->epoch) return false;
  for (u32 i = 0; i < it->covered; i++) {
    if (slot_unusable(it, i)) return false;
  }
  return true;
}

// One step of modes 0 to 4 and 6. On success found->header is NULL at the
// end of the iteration.
u64 step(zn_blob_iterator* it, bool protect, bool want_store, log_object* log, Found* found) {
  HX_ASSERT(it->mode != ZN_BLOB_ITERATOR_JOURNAL, "Iterator mode not supported.");
  // Holds on later steps too, since this mode walks a single tag and the current tag stays zero.
  HX_ASSERT(it->mode != ZN_BLOB_ITERATOR_CANCELLED ||
                std::memcmp(it->tag.data(), it->tree->zero_tag, it->tag.size()) == 0,
            "Attempt to create cancelled iterator with non-zero tag.");
  // Runs at the start of each step, and thus also opens the first iterators, as creation leaves
  // `covered` at 0.
  u64 es = cover(it, log);
  if (es != 0) return es;
  for (;;) {
    bool blocked = false;
    const int slot = select_slot(it, &blocked);
    if (slot < 0) break;
    bool again = false;
    es = take_entry(it, static_cast<u32>(slot), protect, want_store, log, found, &again);
    if (es != 0 && skipping(it) && is_again(es)) {
      // Not every 17 latches the sub-tree iterator (a stale strand does
      // not): leave the slot empty, or the selection would pick it again
      // for ever. The walk then ends with 17, as a skip walk does.
      es_free(es);
      zn_blob_bplus_tree_iterator_destroy(it->subs[slot]);
      it->subs[slot] = nullptr;
      continue;
    }
    if (es != 0) return es;
    if (again) continue;
    // The slot was already advanced when the entry was read, so going round again makes progress.
    if (!accepted(it, found->header)) {
      found->drop();
      continue;
    }
    // Done only after acceptance, so a rejected instance does not use up its tag. If slot 0 holds
    // a deleting 07 and slot 2 a live one, the first is dropped and the second is returned.
    if (it->mode == ZN_BLOB_ITERATOR_ALL) {
      es = skip_tag(it, log);
      if (es != 0) {
        found->drop();
        return es;
      }
    }
    break;
  }
  // In fail mode an incomplete walk loses even the entry just read, since an earlier one may have
  // been missed. In skip mode an entry found is returned, and the gap is reported only once
  // nothing more is found.
  if (!complete(it) && !(skipping(it) && found->header != nullptr)) {
    found->drop();
    if (!skipping(it)) drop_sub_iterators(it);
    return es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE, "BLOB tree is temporarily unavailable.");
  }
  if (found->header != nullptr) {
    // zn_blob_iterator_next() depends on this: a header found with `protect` set comes with a
    // record that can be handed to the BLOB.
    HX_ASSERT((it->protection != nullptr) == protect, "Inconsistent BLOB protection state.");
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------ creation

zn_blob_iterator* zn_blob_iterator_create_skip_unavailable(zn_blob_tree* tree, const u8* start_tag,
                                                           u32 lock_type) {
  return create(tree, ZN_BLOB_ITERATOR_DELETING, ZN_BLOB_ITERATOR_FORWARD,
                ZN_BLOB_TREE_SKIP_UNAVAILABLE, start_tag, lock_type);
}

zn_blob_iterator* zn_blob_iterator_create_from_tag(zn_blob_tree* tree, const u8* start_tag,
                                                   u32 lock_type) {
  return create(tree, ZN_BLOB_ITERATOR_FROM_TAG, ZN_BLOB_ITERATOR_FORWARD,
                ZN_BLOB_TREE_FAIL_UNAVAILABLE, start_tag, lock_type);
}

zn_blob_iterator* zn_blob_iterator_create_cancelled(zn_blob_tree* tree, u32 lock_type) {
  return create(tree, ZN_BLOB_ITERATOR_CANCELLED, ZN_BLOB_ITERATOR_FORWARD,
                ZN_BLOB_TREE_FAIL_UNAVAILABLE, nullptr, lock_type);
}

zn_blob_iterator* zn_blob_iterator_create_for_tag(zn_blob_tree* tree, const u8* tag, u32 lock_type,
                                                  u32 direction) {
  HX_ASSERT(tag != nullptr, "Must give a specfic tag.");
  return create(tree, ZN_BLOB_ITERATOR_FOR_TAG, direction, ZN_BLOB_TREE_FAIL_UNAVAILABLE, tag,
                lock_type);
}

zn_blob_iterator* zn_blob_iterator_create_for_tag_skip_unavailable(zn_blob_tree* tree,
                                                                   const u8* tag, u32 lock_type,
                                                                   u32 direction) {
  HX_ASSERT(tag != nullptr, "Must give a specfic tag.");
  return create(tree, ZN_BLOB_ITERATOR_FOR_TAG, direction, ZN_BLOB_TREE_SKIP_UNAVAILABLE, tag,
                lock_type);
}

zn_blob_iterator* zn_blob_iterator_create_all(zn_blob_tree* tree, const u8* start_tag,
                                              u32 lock_type) {
  return create(tree, ZN_BLOB_ITERATOR_ALL, ZN_BLOB_ITERATOR_FORWARD, ZN_BLOB_TREE_FAIL_UNAVAILABLE,
                start_tag, lock_type);
}

zn_blob_iterator* zn_blob_iterator_create_flagged(zn_blob_tree* tree, const u8* start_tag,
                                                  u32 lock_type, u32 flag_mask, u8 flag_value) {
  // A power of two shares no bit with its predecessor: 4 & 3 is 0 and passes, 6 & 5 is 4 and
  // fails. Zero would pass that test as well and so is excluded separately.
  HX_ASSERT(flag_mask != 0 && (flag_mask & (flag_mask - 1)) == 0 &&
                flag_mask <= ZN_BLOB_FLAG_REFERENCES_REQUIRED,
            "Unknown BLOB header flag.");
  zn_blob_iterator* it = create(tree, ZN_BLOB_ITERATOR_FLAGGED, ZN_BLOB_ITERATOR_FORWARD,
                                ZN_BLOB_TREE_FAIL_UNAVAILABLE, start_tag, lock_type);
  // Set after create(), which clears both fields.
  it->flag_mask = flag_mask;
  it->flag_value = flag_value;
  return it;
}

zn_blob_iterator* zn_blob_iterator_create_list(zn_blob_tree* tree, const u8* tags, u64 count,
                                               u32 lock_type) {
  zn_blob_iterator* it = create(tree, ZN_BLOB_ITERATOR_JOURNAL, ZN_BLOB_ITERATOR_FORWARD,
                                ZN_BLOB_TREE_FAIL_UNAVAILABLE, nullptr, lock_type);
  const u32 width = tree->tag_width;
  // With a width of 16, tag 2 covers bytes 32 to 47. Order and duplicates are kept as given, so a
  // tag listed twice is looked up twice.
  for (u64 i = 0; i < count; i++) it->list.emplace_back(tags + i * width, tags + (i + 1) * width);
  return it;
}

u64 zn_blob_iterator_create_journal(zn_blob_tree* tree, zn_master_journal* journal,
                                    const u8* start_tag, u32 lock_type, log_object* log,
                                    zn_blob_iterator** out) {
  *out = nullptr;
  // A journal that lost a file cannot say which BLOBs changed: all of them
  // may have.
  if (zn_master_journal_is_incomplete(journal)) {
    // The result is then a mode 4 iterator, and callers that ask for the mode or the total see
    // that mode's answers.
    log_optional(log, LOG_WARNING, "Master journal is incomplete: iterating every BLOB.");
    *out = zn_blob_iterator_create_all(tree, start_tag, lock_type);
    return 0;
  }
  array_t* tags = zn_master_journal_get_blob_tags(journal);
  const u32 width = tree->tag_width;
  // The comparison and the copy below read `width` bytes from each element.
  HX_ASSERT(array_get_element_size(tags) == width, "Journal BLOB tags of another width.");
  zn_blob_iterator* it = create(tree, ZN_BLOB_ITERATOR_JOURNAL, ZN_BLOB_ITERATOR_FORWARD,
                                ZN_BLOB_TREE_FAIL_UNAVAILABLE, nullptr, lock_type);
  for (u64 i = 0; i < array_get_length(tags); i++) {
    const u8* tag = static_cast<const u8*>(array_get_element(tags, i));
    // Filtered here because the list walk knows no start tag; the total therefore counts only the
    // tags kept.
    if (start_tag != nullptr && std::memcmp(tag, start_tag, width) < 0) continue;
    it->list.emplace_back(tag, tag + width);
  }
  // The array is released here, after the tags have been copied into the list.
  array_destroy(tags);
  *out = it;
  return 0;
}

// ------------------------------------------------------------ use

namespace {

// The next BLOB of a journal iterator's list that is still in the tree,
// locked with `lock_type` (NULL at the end of the list). A listed BLOB
// gone since the list was taken is passed over with a warning.
u64 next_listed(zn_blob_iterator* it, u32 lock_type, log_object* log, zn_blob** out) {
  *out = nullptr;
  while (it->list_position < it->list.size()) {
    // The position moves on before the lookup, so after an error the next call continues with the
    // following tag and does not retry this one.
    const Tag& tag = it->list[it->list_position++];
    zn_blob* blob = nullptr;
    const u64 es = zn_blob_tree_find_blob(it->tree, tag.data(), lock_type, 0,
                                          ZN_BLOB_TREE_FAIL_UNAVAILABLE, log, nullptr, &blob);
    if (es != 0) return es;
    // Set for a missing BLOB as well, so the current tag shows how far the list has been worked
    // through.
    it->tag = tag;
    if (blob == nullptr) {
      log_optional(log, LOG_WARNING, "BLOB tree list iterator skipped missing BLOB: %s.",
                   zn_hex_text(tag.data(), tag.size(), true).c_str());
      continue;
    }
    *out = blob;
    return 0;
  }
  return 0;
}

}  // namespace

u64 zn_blob_iterator_next(zn_blob_iterator* iterator, log_object* log, zn_blob** out) {
  check(iterator);
  *out = nullptr;
  zn_blob_iterator* it = iterator;
  if (it->mode == ZN_BLOB_ITERATOR_JOURNAL) {
    const u64 es = next_listed(it, it->lock_type, log, out);
    // Counts only BLOBs handed out; listed tags that are gone are not included, so the count can
    // end below the total.
    if (*out != nullptr) it->returned++;
    return es;
  }
  Found found;
  // Protection is requested whatever the lock type is, because the BLOB object created below takes
  // over the record.
  const u64 es = step(it, true, true, log, &found);
  if (es != 0) return es;
  if (found.header == nullptr) {
    // A protection can still be held here when the last entries were locked but then rejected by
    // the mode.
    release_protection(it);
    return 0;
  }
  HX_ASSERT(found.sub != nullptr, "Impossible to have NULL sub-tree with valid BLOB store.");
  zn_blob_tree* tree = it->tree;
  // The protection passes to the BLOB, which releases it when destroyed.
  *out = zn_blob_create_existing(tree->settings, tree->statistics, tree->space, it->protection,
                                 it->lock_type, found.sub, found.header, found.store);
  // Forgotten without unprotecting, as the BLOB now owns it; otherwise the next step or the
  // destruction would release it a second time.
  it->protection = nullptr;
  it->returned++;
  return 0;
}

u64 zn_blob_iterator_next_header(zn_blob_iterator* iterator, log_object* log, zn_blob_header** out,
                                 u64* address) {
  check(iterator);
  zn_blob_iterator* it = iterator;
  *out = nullptr;
  if (address != nullptr) *address = ~0ull;
  if (it->mode == ZN_BLOB_ITERATOR_JOURNAL) {
    zn_blob* blob = nullptr;
    const u64 es = next_listed(it, ZN_BLOB_LOCK_UNLOCKED, log, &blob);
    // Covers both an error and the end of the list, where `es` is 0.
    if (blob == nullptr) return es;
    *out = zn_blob_copy_header(blob);
    if (address != nullptr) *address = zn_blob_get_disk_address(blob);
    // The BLOB object serves only this lookup; header and address have been taken from it by now.
    zn_blob_destroy(blob);
    it->returned++;
    return 0;
  }
  Found found;
  // The store is opened only when an address is wanted, since the address is read from it.
  const u64 es = step(it, false, address != nullptr, log, &found);
  if (es != 0) return es;
  if (found.header == nullptr) return 0;
  if (address != nullptr) *address = zn_blob_bplus_tree_store_get_address(found.store);
  zn_blob_bplus_tree_free_blob_store(found.store);
  *out = found.header;
  it->returned++;
  return 0;
}

u64 zn_blob_iterator_next_instance(zn_blob_iterator* iterator, log_object* log,
                                   zn_blob_header** header, zn_blob_store** store,
                                   zn_blob_bplus_tree** sub_tree) {
  check(iterator);
  HX_ASSERT(iterator->lock_type == ZN_BLOB_LOCK_UNLOCKED, "Instances come without protection.");
  Found found;
  // At the end of the iteration `found` is empty, so all three outputs become NULL.
  const u64 es = step(iterator, false, true, log, &found);
  *header = found.header;
  *store = found.store;
  *sub_tree = found.sub;
  if (es == 0 && found.header != nullptr) iterator->returned++;
  return es;
}

u64 zn_blob_iterator_get_total(zn_blob_iterator* iterator) {
  check(iterator);
  switch (iterator->mode) {
    case ZN_BLOB_ITERATOR_FROM_TAG:
      // Taken from the whole tree, so with a start tag the walk may return fewer.
      return zn_blob_tree_get_blob_count(iterator->tree);
    case ZN_BLOB_ITERATOR_ALL:
      return iterator->tree->statistics == nullptr
                 ? 0
                 : static_cast<u64>(
                       zn_statistics_get(iterator->tree->statistics, ZN_STAT_DATA_BLOBS));
    case ZN_BLOB_ITERATOR_JOURNAL:
      return iterator->list.size();
    default:
      HX_FAIL("Unsupported iterator mode.");
  }
  return 0;
}

u64 zn_blob_iterator_get_count(const zn_blob_iterator* iterator) { return iterator->returned; }
zn_blob_tree* zn_blob_iterator_get_tree(const zn_blob_iterator* iterator) { return iterator->tree; }
const u8* zn_blob_iterator_get_tag(const zn_blob_iterator* iterator) {
  return iterator->tag.data();
}
u32 zn_blob_iterator_get_tag_width(const zn_blob_iterator* iterator) {
  return static_cast<u32>(iterator->tag.size());
}
u32 zn_blob_iterator_get_mode(const zn_blob_iterator* iterator) { return iterator->mode; }

void zn_blob_iterator_destroy(zn_blob_iterator* iterator) {
  if (iterator == nullptr) return;
  check(iterator);
  // Comes first, as it still needs the iterator's tag and its tree, which must therefore be alive.
  release_protection(iterator);
  drop_sub_iterators(iterator);
  iterator->mag1 = ~ZN_BLOB_ITERATOR_MAG1;
  iterator->mag2 = ~ZN_BLOB_ITERATOR_MAG2;
  delete iterator;
}

u64 zn_blob_tree_scan_sub_tree(zn_blob_tree* tree, log_object* log, u32 sub_tree,
                               zn_blob_bplus_tree_iterator** out) {
  zn_blob_tree_check(tree);
  *out = nullptr;
  zn_blob_bplus_tree* sub = zn_blob_tree_get_sub_tree(tree, sub_tree);
  if (sub == nullptr) {
    return es_create(ZN_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #BI1.");
  }
  u64 wait = ZN_BLOB_TREE_SCAN_FIRST_WAIT_MS;
  for (;;) {
    u64 es = zn_blob_bplus_tree_iterator_create(sub, ZN_BLOB_ITERATE_SCAN, ZN_BLOB_FORWARD, nullptr,
                                                log, out);
    // Success leaves here too, because is_again() is false for 0.
    if (!is_again(es)) return es;
    es_free(es);
    // The repair that ends the 17 takes the tree mutex: nothing is held
    // while waiting for it.
    es = zn_error_check_termination();
    if (es == 0) es = ms_pause(wait);
    if (es != 0) {
      // A requested termination and a failed pause reach the caller under the same code.
      es_set_code(es, ZN_ERROR_CANCELLED);
      return es;
    }
    // With a first wait of 10 and a limit of 50, for instance, the waits are 10, 20, 40, 50 and
    // then 50 each time.
    wait = wait * 2 > ZN_BLOB_TREE_SCAN_LAST_WAIT_MS ? ZN_BLOB_TREE_SCAN_LAST_WAIT_MS : wait * 2;
  }
}
