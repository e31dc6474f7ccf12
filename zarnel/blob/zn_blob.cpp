/*
 * Implements one open BLOB: a header, a window of blocklets and an offset map held in memory over
 * the B+ tree sub-tree that stores them. Added blocklets collect in the buffer and reach the tree
 * through flush_blocklets and write_header_held. Reads go through load_blocklet, which fills the
 * same buffer, so new blocklets are written out before a read replaces them. A blocklet has a
 * number, its place in storage order, and a position, its place in offset order; the map turns a
 * position into a number. Handles on one tag share a record whose change count tells a handle when
 * to reload its header.
 */
#include "zarnel/blob/zn_blob.h"

#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_hash.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_map.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

// mag1 and mag2 frame the object and check_light tests both. header_modified and
// blocklets_modified decide what a save has to write, while unsaved is read in zn_blob_unlock,
// which refuses to give up the lock while it is set.
struct zn_blob {
  u32 mag1;
  bool header_modified;     // the header has changes not written
  bool blocklets_modified;  // the buffer holds new blocklets not written
  bool unsaved;             // changed (or written unflushed) since the last save
  bool deleted;             // zn_blob_delete ran
  zn_settings* settings;
  zn_statistics* statistics;
  zn_blob_header* header;  // owned
  // A reference count that has reached this value is tenured: zn_blob_add_reference_counts and
  // zn_blob_subtract_reference_counts leave it as it is, while zn_blob_set_reference_counts can
  // still lower it.
  u32 tenure;              // BLOBTenureThreshold_ as u32

  // find_offset's cursor: the position of the last answer and its offset.
  u64 cursor_position;
  // zn_blob_find_offset starts its walk at this pair and goes back to position 0 when asked for a
  // smaller offset, so both values have to be set together.
  u64 cursor_offset;

  // find_blocklet_at_offset's cursor. Within one map range the offsets
  // never decrease with the number, so a walk forward from an earlier
  // answer never misses a later offset's blocklets.
  bool kth_valid;      // the fields below describe the last answer
  // A request for the next k must repeat this offset; a different offset has to begin again with k
  // = 1.
  u64 kth_offset;      // the offset asked
  u64 kth_k;           // the k answered
  u64 kth_next;        // the number after the k-th match
  u64 kth_restart;     // the first match of kth_offset: where a later offset's walk may begin
  u64 kth_restart_at;  // the offset of that blocklet
  bool range_found;    // the range fields hold a range of the map
  u64 map_index;       // its index
  u64 range_start;     // the bytes [range_start, range_end) it covers
  u64 range_end;
  u64 range_first;  // its blocklet numbers
  u64 range_last;

  // The buffer holds the numbers from buffer_start up to, but not including, buffer_start plus its
  // count: a start of 5 with 3 elements holds 5, 6 and 7. It serves both as the read window and as
  // the place for new blocklets; blocklets_modified tells which.
  u64 buffer_start;               // number of the buffer's first blocklet
  u64 buffer_capacity;            // elements the buffer may hold
  zn_blob_blocklet_list* buffer;  // owned
  // The last element of the window a read replaced (one element), kept so
  // that reads in order which look one blocklet back across a record
  // boundary (a derived length, a copy starting there) read no record
  // twice.
  zn_blob_blocklet_list* tail;    // owned; empty when none
  u64 tail_number;                // its blocklet number
  bool written;                   // exists on disk with a store
  zn_blob_space* space;           // the tree's space
  zn_blob_bplus_tree* sub_tree;   // the BLOB's sub-tree
  // NULL again after zn_blob_delete, which hands the store over to the tree, so a deleted BLOB can
  // have written set and no store.
  zn_blob_store* store;           // owned; NULL until written
  u64 tag_width;                  // from the settings
  // May differ from the header's tag between zn_blob_set_tag and the next header write. References
  // and locks on the record are taken and given back with this tag, not with the header's.
  std::vector<u8> protected_tag;  // the tag the record belongs to
  zn_blob_record* record;         // one reference held; NULL until written
  // When the record's count differs from this one at lock time, another handle has changed the
  // BLOB and the header is read again.
  u32 known_change;               // the record's change count last seen
  u32 lock_type;                  // ZN_BLOB_LOCK_*
  zn_blob_map* map;               // owned
  // Mutable so that a check on a const BLOB can lock it too.
  mutable hx_mutex mutex;         // "BLOB struct mutex", guards all of the above
  u32 mag2;
};

namespace {

// Holds a BLOB's mutex for a scope (also when an assertion throws in a
// test); release and retake let a caller wait without it.
class Held {
 public:
  explicit Held(const zn_blob* b) : b_(b) { hx_mutex_lock(&b_->mutex); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (held_) hx_mutex_unlock(&b_->mutex);
  }
  // After this the destructor skips its unlock until retake has run. Fields read earlier may have
  // changed by then, so callers copy what they need across the gap.
  void release() {
    hx_mutex_unlock(&b_->mutex);
    held_ = false;
  }
  void retake() {
    hx_mutex_lock(&b_->mutex);
    held_ = true;
  }

 private:
  const zn_blob* b_;
  bool held_ = true;
};

// Runs before the mutex is taken, because the mutex is itself part of the object whose address is
// being checked.
void check_light(const zn_blob* b) {
  HX_ASSERT(b != nullptr, "BLOB is NULL.");
  HX_ASSERT(b->mag1 == ZN_BLOB_MAG1, "BLOB mag1.");
  HX_ASSERT(b->mag2 == ZN_BLOB_MAG2, "BLOB mag2.");
}

// Call this with the mutex held, as deleted is set under it; a check made before locking could be
// out of date at once.
void check_live(const zn_blob* b) { HX_ASSERT(!b->deleted, "BLOB is deleted."); }

std::string hex(const u8* tag, u64 width) {
  // Two digits for a tag byte, plus one spare byte at the end that the resize below cuts off
  // again.
  std::string text(2 * width + 1, '\0');
  zn_blob_tag_bytes_to_hex(tag, width, text.data());
  text.resize(2 * width);
  return text;
}

// False after zn_blob_set_tag until the header has been written: the instance on disk still lies
// under protected_tag then, and write_header_held has to move it instead of rewriting it in place.
bool tag_is_protected(const zn_blob* b) {
  return zn_blob_tag_bytes_equal(zn_blob_header_get_tag(b->header), b->protected_tag.data(),
                                 b->tag_width);
}

bool has_flag(const zn_blob* b, u32 flag) { return zn_blob_header_test_flag(b->header, flag); }

u64 buffer_count(const zn_blob* b) { return zn_blob_blocklet_list_get_count(b->buffer); }

void empty_buffer(zn_blob* b) {
  // Moves the start past the blocklets just written, so that the next one added gets the following
  // number: a start of 100 with 20 elements becomes 120 with none. The count must be read before
  // it is set to 0.
  b->buffer_start += buffer_count(b);
  zn_blob_blocklet_list_set_count(b->buffer, 0);
  b->blocklets_modified = false;
}

// A BLOB with full hashes is counted in both statistics. The amount is 1 when the BLOB is created
// on disk and -1 when it has been deleted from it.
void count_blob(zn_blob* b, log_object* log, i64 amount) {
  if (has_flag(b, ZN_BLOB_FLAG_FULL_HASH)) {
    zn_statistics_add2(b->statistics, log, ZN_STAT_DATA_BLOBS, amount,
                       ZN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, amount);
  } else {
    zn_statistics_add(b->statistics, log, ZN_STAT_DATA_BLOBS, amount);
  }
}

// Gives the record's next change count to this handle, so that other
// handles on the tag learn that their copy is old.
void bump_change(zn_blob* b) {
  // This handle takes the new count as its own, so it does not reload because of its own change; a
  // handle that still knows an older count reloads at its next lock.
  if (b->written && b->record != nullptr) b->known_change = zn_blob_record_next_change(b->record);
}

u64 write_header_held(zn_blob* b, bool no_flush, bool force, log_object* log);

}  // namespace

// ================================================================== the object

namespace {

// A BLOB around `header` (taken over), neither written nor locked, with an
// empty buffer, map and cursors.
zn_blob* make_blob(zn_settings* settings, zn_statistics* statistics, zn_blob_space* space,
                   zn_blob_bplus_tree* sub_tree, zn_blob_header* header) {
  // The hash width and the length fields follow from the header's flags, so those flags must be on
  // the header before this function runs. The two lists created below keep their shape for the
  // life of the BLOB.
  const u64 width = zn_blob_header_get_hash_width(header, settings);
  const bool lengths = zn_blob_header_test_flag(header, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR);
  zn_blob* b = new zn_blob;
  b->mag1 = ZN_BLOB_MAG1;
  b->header_modified = false;
  b->blocklets_modified = false;
  b->unsaved = false;
  b->deleted = false;
  b->settings = settings;
  b->statistics = statistics;
  b->header = header;
  b->tenure = static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_BLOBTenureThreshold_));
  b->cursor_position = 0;
  b->cursor_offset = 0;
  b->kth_valid = false;
  b->kth_offset = b->kth_k = b->kth_next = b->kth_restart = b->kth_restart_at = 0;
  b->range_found = false;
  b->map_index = b->range_start = b->range_end = b->range_first = b->range_last = 0;
  b->buffer_start = 0;
  b->buffer_capacity = zn_blob_blocklet_buffer_capacity(
      width, ~0ull,
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_BlockletBufferSize)));
  b->buffer = zn_blob_blocklet_list_create(width, lengths);
  // The same shape as the buffer, because load_blocklet copies an element from one to the other.
  b->tail = zn_blob_blocklet_list_create(width, lengths);
  b->tail_number = 0;
  b->written = false;
  b->space = space;
  b->sub_tree = sub_tree;
  b->store = nullptr;
  b->tag_width = zn_blob_header_get_tag_width(header);
  b->protected_tag.assign(zn_blob_header_get_tag(header),
                          zn_blob_header_get_tag(header) + b->tag_width);
  b->record = nullptr;
  b->known_change = 0;
  b->lock_type = ZN_BLOB_LOCK_UNLOCKED;
  b->map = zn_blob_map_create();
  hx_mutex_init(&b->mutex, "BLOB struct mutex", HX_MUTEX_NO_LEVEL);
  b->mag2 = ZN_BLOB_MAG2;
  return b;
}

}  // namespace

// The new BLOB exists in memory alone: it has no store, no record and no lock. The first write
// through write_header_held gives it a store and a record, and it cannot be locked before that.
zn_blob* zn_blob_create(zn_settings* settings, zn_statistics* statistics, log_object* log,
                        zn_blob_space* space, zn_blob_bplus_tree* sub_tree, u64 hash_width_hint,
                        bool support_non_linear) {
  HX_ASSERT(settings != nullptr && statistics != nullptr, "NULL settings or statistics.");
  HX_ASSERT(sub_tree != nullptr, "NULL BLOB B+ tree object.");
  HX_ASSERT(space != nullptr, "NULL BLOB space object.");
  zn_blob_header* header = zn_blob_header_create(settings);
  // A hint above 8 asks for full hashes, a hint of 1 to 8 does not, and 0 leaves the choice to the
  // setting. With the setting at 1, a hint of 8 gives short hashes and a hint of 0 gives full
  // ones.
  const bool full = hash_width_hint > 8 ||
                    (hash_width_hint == 0 &&
                     zn_settings_get_integer(settings, ZN_SETTING_BLOBStoresFullHash) == 1);
  if (full) zn_blob_header_set_flag(header, log, ZN_BLOB_FLAG_FULL_HASH, true);
  if (support_non_linear) {
    zn_blob_header_set_flag(header, log, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR, true);
  }
  zn_blob* b = make_blob(settings, statistics, space, sub_tree, header);
  // New blocklets fill the buffer up to its capacity at once; a read
  // window is sized by the records read into it.
  zn_blob_blocklet_list_reserve(b->buffer, b->buffer_capacity);
  Held held(b);
  zn_blob_header_set_flag(b->header, log, ZN_BLOB_FLAG_PARTIAL, true);
  return b;
}

// Takes over the header, the store, one reference on the record and, if lock_type says so, a lock
// that is already held. zn_blob_destroy gives all of these back.
zn_blob* zn_blob_create_existing(zn_settings* settings, zn_statistics* statistics,
                                 zn_blob_space* space, zn_blob_record* record, u32 lock_type,
                                 zn_blob_bplus_tree* sub_tree, zn_blob_header* header,
                                 zn_blob_store* store) {
  HX_ASSERT(sub_tree != nullptr, "NULL BLOB B+ tree object.");
  HX_ASSERT(space != nullptr, "NULL BLOB space object.");
  HX_ASSERT(record != nullptr, "NULL BLOB record.");
  HX_ASSERT(header != nullptr, "NULL BLOB BLOB header.");
  HX_ASSERT(store != nullptr, "NULL BLOB store object.");
  HX_ASSERT(settings != nullptr && statistics != nullptr, "NULL settings or statistics.");
  zn_blob_lock_type_check(lock_type);
  zn_blob* b = make_blob(settings, statistics, space, sub_tree, header);
  b->written = true;
  b->store = store;
  b->record = record;
  // The header passed in counts as current, so a later lock reloads it only if the record's count
  // moves on from here.
  b->known_change = zn_blob_record_get_change(record);
  b->lock_type = lock_type;
  return b;
}

void zn_blob_check(const zn_blob* blob, hx_check_strength strength) {
  check_light(blob);
  // The light check stops before the mutex is taken, so it can also be used where the caller
  // already holds it. The stronger check locks and would block there.
  if (strength == HX_CHECK_LIGHT) return;
  Held held(blob);
  zn_blob_header_check(blob->header);
  zn_blob_blocklet_list_check(blob->buffer);
  zn_blob_map_check(blob->map);
  // Deleting clears the store but leaves written set, so a deleted BLOB is exempt from this rule.
  HX_ASSERT(blob->deleted || blob->written == (blob->store != nullptr),
            "BLOB written without a store.");
  HX_ASSERT(blob->deleted || blob->written == (blob->record != nullptr),
            "BLOB record held without a write.");
  HX_ASSERT(zn_blob_blocklet_list_get_hash_width(blob->buffer) ==
                zn_blob_header_get_hash_width(blob->header, blob->settings),
            "BLOB buffer of another hash width.");
}

// The caller must be the last user of the handle: the mutex is not taken here, and it is torn down
// together with the object. NULL is accepted and does nothing.
void zn_blob_destroy(zn_blob* blob) {
  if (blob == nullptr) return;
  check_light(blob);
  HX_ASSERT(blob->header != nullptr, "NULL BLOB header object.");
  // Inverted before anything is freed, so that a call arriving during the teardown fails
  // check_light instead of using members that are already gone.
  blob->mag1 = ~blob->mag1;
  zn_blob_map_destroy(blob->map);
  if (blob->record != nullptr) {
    // The lock is given up before the reference, because unlocking still needs the record that the
    // reference keeps alive.
    if (blob->lock_type != ZN_BLOB_LOCK_UNLOCKED) {
      zn_blob_space_unlock(blob->space, blob->record, blob->protected_tag.data(), blob->lock_type);
    }
    // The record was referenced under protected_tag; the header may meanwhile carry a tag that was
    // never written.
    zn_blob_space_release(blob->space, blob->record, blob->protected_tag.data());
  }
  zn_blob_header_destroy(blob->header);
  zn_blob_bplus_tree_free_blob_store(blob->store);
  zn_blob_blocklet_list_destroy(blob->buffer);
  zn_blob_blocklet_list_destroy(blob->tail);
  hx_mutex_finalise(&blob->mutex);
  blob->mag2 = ~blob->mag2;
  delete blob;
}

// ================================================================== accessors

namespace {

// Runs `read` on the header under the mutex; `live` asserts not deleted.
template <typename F>
auto read_header(zn_blob* b, bool live, F read) {
  check_light(b);
  Held held(b);
  if (live) check_live(b);
  // The result is computed before held goes out of scope, so the value comes from one consistent
  // state of the header.
  return read(b->header);
}

}  // namespace

u32 zn_blob_get_serial_number(zn_blob* blob) {
  return read_header(blob, true, zn_blob_header_get_serial_number);
}
u32 zn_blob_get_blob_reference_count(zn_blob* blob) {
  return read_header(blob, true, zn_blob_header_get_blob_reference_count);
}
u32 zn_blob_get_blocklet_reference_count(zn_blob* blob) {
  return read_header(blob, true, zn_blob_header_get_blocklet_reference_count);
}
u64 zn_blob_get_blocklet_count(zn_blob* blob) {
  return read_header(blob, true, zn_blob_header_get_blocklet_count);
}
u64 zn_blob_get_metadata_blocklet_count(zn_blob* blob) {
  return read_header(blob, true, zn_blob_header_get_metadata_blocklet_count);
}
u64 zn_blob_get_length(zn_blob* blob) { return read_header(blob, true, zn_blob_header_get_length); }
u64 zn_blob_get_metadata_length(zn_blob* blob) {
  return read_header(blob, true, zn_blob_header_get_metadata_length);
}
u64 zn_blob_get_non_linear_segment_count(zn_blob* blob) {
  // The getters above refuse a deleted BLOB. This one and the others that pass false still answer
  // from the header, which stays in memory until zn_blob_destroy.
  return read_header(blob, false, zn_blob_header_get_non_linear_segment_count);
}
u64 zn_blob_get_sequence_number(zn_blob* blob) {
  return read_header(blob, false, zn_blob_header_get_sequence_number);
}
u32 zn_blob_get_unique_cluster_count(zn_blob* blob) {
  return read_header(blob, false, zn_blob_header_get_unique_cluster_count);
}
u32 zn_blob_get_lowest_cluster(zn_blob* blob) {
  return read_header(blob, false, zn_blob_header_get_lowest_cluster);
}
u32 zn_blob_get_highest_cluster(zn_blob* blob) {
  return read_header(blob, false, zn_blob_header_get_highest_cluster);
}
u32 zn_blob_get_flags(zn_blob* blob) { return read_header(blob, false, zn_blob_header_get_flags); }

bool zn_blob_test_flag(zn_blob* blob, u32 flag) {
  return read_header(blob, true,
                     [flag](const zn_blob_header* h) { return zn_blob_header_test_flag(h, flag); });
}

u64 zn_blob_get_hash_width(zn_blob* blob) {
  check_light(blob);
  Held held(blob);
  // Taken from the buffer, whose width was fixed when the BLOB was made, so it is the width that
  // zn_blob_add_blocklet demands of its callers.
  return zn_blob_blocklet_list_get_hash_width(blob->buffer);
}

u64 zn_blob_get_tag_width(zn_blob* blob) {
  check_light(blob);
  // Needs no mutex: the width is set in make_blob and not changed afterwards. The same holds for
  // sub_tree in the functions below.
  return blob->tag_width;
}

// Copies the header's tag, which can be newer than the one on disk. The caller's buffer must have
// room for tag_width bytes.
void zn_blob_get_tag(zn_blob* blob, u8* tag) {
  check_light(blob);
  HX_ASSERT(tag != nullptr, "NULL BLOB tag.");
  Held held(blob);
  memcpy(tag, zn_blob_header_get_tag(blob->header), blob->tag_width);
}

u64 zn_blob_get_tag_prefix(zn_blob* blob) {
  check_light(blob);
  Held held(blob);
  const u8* tag = zn_blob_header_get_tag(blob->header);
  u64 prefix = 0;
  // Puts the first tag byte into the highest bits and fills a short tag with zeros on the right,
  // so prefixes compare in the same order as the bytes. A tag of the three bytes AB CD EF gives
  // 0xABCDEF0000000000.
  for (u64 i = 0; i < 8; i++) prefix = (prefix << 8) | (i < blob->tag_width ? tag[i] : 0);
  return prefix;
}

// The copy belongs to the caller, who can read it without the mutex and has to destroy it, as
// zn_blob_compare does.
zn_blob_header* zn_blob_copy_header(zn_blob* blob) {
  check_light(blob);
  Held held(blob);
  return zn_blob_header_duplicate(blob->header);
}

u32 zn_blob_get_sub_tree_id(zn_blob* blob) {
  check_light(blob);
  return zn_blob_bplus_tree_get_sub_tree_id(blob->sub_tree);
}

zn_blob_bplus_tree* zn_blob_get_sub_tree(zn_blob* blob) {
  check_light(blob);
  return blob->sub_tree;
}

bool zn_blob_is_sub_tree_corrupt(zn_blob* blob) {
  check_light(blob);
  return zn_blob_bplus_tree_is_corrupt(blob->sub_tree);
}

u64 zn_blob_get_disk_address(zn_blob* blob) {
  check_light(blob);
  Held held(blob);
  // The store is also tested by itself, since a deleted BLOB has written set but no store to ask
  // for an address.
  if (!blob->written || blob->store == nullptr) return ZN_BLOB_NO_DISK_ADDRESS;
  return zn_blob_bplus_tree_store_get_address(blob->store);
}

bool zn_blob_is_written(zn_blob* blob) {
  check_light(blob);
  Held held(blob);
  return blob->written;
}

u32 zn_blob_get_lock_type(zn_blob* blob) {
  check_light(blob);
  Held held(blob);
  return blob->lock_type;
}

void zn_blob_flags_to_string(u32 flags, rope* text) { zn_blob_header_flag_names(flags, text); }

// ================================================================== changes

namespace {

// Stores new counts: header modified and unsaved.
void store_counts(zn_blob* b, u32 blob_count, u32 blocklet_count) {
  zn_blob_header_set_reference_counts(b->header, blob_count, blocklet_count);
  b->header_modified = true;
  b->unsaved = true;
}

}  // namespace

void zn_blob_set_reference_counts(zn_blob* blob, log_object* log, u32 blob_count,
                                  u32 blocklet_count) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  const u32 old_blob = zn_blob_header_get_blob_reference_count(blob->header);
  const u32 old_blocklet = zn_blob_header_get_blocklet_reference_count(blob->header);
  // The statistic moves only when the count crosses the threshold. With a tenure of 10, going from
  // 9 to 10 adds one, from 10 to 9 takes one away, and from 10 to 12 does neither.
  if (old_blob < blob->tenure && blob_count >= blob->tenure) {
    zn_statistics_add(blob->statistics, log, ZN_STAT_TENURE_BLOBS, 1);
  } else if (old_blob >= blob->tenure && blob_count < blob->tenure) {
    zn_statistics_subtract(blob->statistics, log, ZN_STAT_TENURE_BLOBS, 1);
  }
  if (blob_count == old_blob && blocklet_count == old_blocklet) return;
  store_counts(blob, blob_count, blocklet_count);
}

// Adds to both counts but stops at the tenure threshold. With a tenure of 10, a count of 8 plus 5
// becomes 10, not 13, and the BLOB enters the tenure statistic once; a further add leaves the
// count and the statistic alone.
void zn_blob_add_reference_counts(zn_blob* blob, log_object* log, u32 blob_amount,
                                  u32 blocklet_amount) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  const u32 old_blob = zn_blob_header_get_blob_reference_count(blob->header);
  const u32 old_blocklet = zn_blob_header_get_blocklet_reference_count(blob->header);
  // A count at T is tenured: zn_add_saturating leaves it at T.
  const u32 new_blob =
      old_blob >= blob->tenure ? old_blob : zn_add_saturating(old_blob, blob_amount, blob->tenure);
  const u32 new_blocklet = old_blocklet >= blob->tenure
                               ? old_blocklet
                               : zn_add_saturating(old_blocklet, blocklet_amount, blob->tenure);
  // There is no opposite case as in zn_blob_set_reference_counts, because adding cannot take a
  // count below the threshold.
  if (old_blob < blob->tenure && new_blob >= blob->tenure) {
    zn_statistics_add(blob->statistics, log, ZN_STAT_TENURE_BLOBS, 1);
  }
  if (new_blob == old_blob && new_blocklet == old_blocklet) return;
  store_counts(blob, new_blob, new_blocklet);
}

void zn_blob_subtract_reference_counts(zn_blob* blob, u32 blob_amount, u32 blocklet_amount) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  const u32 old_blob = zn_blob_header_get_blob_reference_count(blob->header);
  const u32 old_blocklet = zn_blob_header_get_blocklet_reference_count(blob->header);
  // Checked for tenured counts as well, although those are not reduced below.
  HX_ASSERT(old_blob >= blob_amount,
            "Attempting to set BLOB reference count to less than zero [1].");
  HX_ASSERT(old_blocklet >= blocklet_amount,
            "Attempting to set BLOB reference count to less than zero [2].");
  const bool blob_tenured = old_blob >= blob->tenure;
  const bool blocklet_tenured = old_blocklet >= blob->tenure;
  // A tenured count stays where it is, as the adds that were cut off at the threshold are not
  // known any more. With a tenure of 10, 10 minus 1 stays 10, while 3 minus 1 gives 2. So the
  // tenure statistic needs no change here.
  const u32 new_blob = blob_tenured ? old_blob : old_blob - blob_amount;
  const u32 new_blocklet = blocklet_tenured ? old_blocklet : old_blocklet - blocklet_amount;
  if (new_blob == old_blob && new_blocklet == old_blocklet) return;
  store_counts(blob, new_blob, new_blocklet);
}

void zn_blob_set_flag(zn_blob* blob, log_object* log, u32 flag, bool on) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  // A flag that already has the wanted value leaves the header unmodified, so a later save has
  // nothing to write on its account.
  if (zn_blob_header_test_flag(blob->header, flag) == on) return;
  zn_blob_header_set_flag(blob->header, log, flag, on);
  blob->header_modified = true;
  blob->unsaved = true;
}

// Changes the header in memory only. The instance on disk and the record reference move to the new
// tag at the next header write, in the branch of write_header_held for a tag that differs from
// protected_tag.
void zn_blob_set_tag(zn_blob* blob, const u8* tag) {
  check_light(blob);
  HX_ASSERT(tag != nullptr, "NULL BLOB tag.");
  Held held(blob);
  check_live(blob);
  if (zn_blob_tag_bytes_equal(zn_blob_header_get_tag(blob->header), tag, blob->tag_width)) return;
  zn_blob_header_set_tag(blob->header, tag);
  blob->header_modified = true;
  blob->unsaved = true;
}

void zn_blob_set_cluster_statistics(zn_blob* blob, log_object* log, u32 unique, u32 lowest,
                                    u32 highest) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  zn_blob_header* h = blob->header;
  // Only a real difference marks the header for writing, but the fragmentation sample below is
  // added in either case.
  if (zn_blob_header_get_unique_cluster_count(h) != unique ||
      zn_blob_header_get_lowest_cluster(h) != lowest ||
      zn_blob_header_get_highest_cluster(h) != highest) {
    zn_blob_header_set_clusters(h, unique, lowest, highest);
    blob->header_modified = true;
    blob->unsaved = true;
  }
  // zn_blob_delete takes the sample back with the length and unique count it finds in the header,
  // provided ZN_BLOB_FLAG_NEW_STATS is set.
  zn_statistics_add_fragmentation(blob->statistics, log, zn_blob_header_get_length(h), unique);
  // The flag alone marks the header object, not the BLOB: the sample is
  // taken back by a delete whether or not it reached the disk.
  zn_blob_header_set_flag(h, log, ZN_BLOB_FLAG_NEW_STATS, true);
}

void zn_blob_assign_sequence_number(zn_blob* blob, zn_states* states) {
  check_light(blob);
  Held held(blob);
  const i64 sequence = zn_states_next_blob_sequence_number(states);
  // Checked while the value is still signed: after the cast below, a negative number would look
  // like a very large valid one.
  HX_ASSERT(sequence >= 1, "Invalid BLOB sequence number detected.");
  zn_blob_header_set_sequence_number(blob->header, static_cast<u64>(sequence));
}

void zn_blob_next_sequence_tag(zn_blob* blob, u8 tag[16]) {
  check_light(blob);
  Held held(blob);
  zn_blob_bplus_tree_next_sequence_tag(blob->sub_tree, tag);
}

// ================================================================== persistence

namespace {

// Has three cases: an instance whose tag is unchanged is rewritten in place, one with a new tag is
// moved, and a BLOB that is not on disk yet is created there. Runs with the mutex held.
u64 write_header_held(zn_blob* b, bool no_flush, bool force, log_object* log) {
  // A BLOB that was never written goes on even with an unmodified header, because this is also the
  // call that creates it.
  if (b->written && !b->header_modified && !force) return 0;
  // Kept so that it can be put back after a rewrite or a move. reload_held finds the instance by
  // this number, so the header in memory must go on carrying it.
  const u32 serial = zn_blob_header_get_serial_number(b->header);
  const u8* tag = zn_blob_header_get_tag(b->header);
  if (b->written && tag_is_protected(b)) {
    const u64 es = zn_blob_bplus_tree_write_header(b->store, b->header, no_flush, log);
    if (es) return es;
    // An unflushed write leaves the BLOB unsaved, and zn_blob_unlock will refuse it until a
    // flushed write or a save has followed.
    b->unsaved = no_flush;
    zn_blob_header_set_serial_number(b->header, serial);
  } else if (b->written) {
    // Re-tagged: the instance moves to the new key in one strand
    // operation; the new tag's reference is taken first so that the
    // record never goes while the BLOB holds it.
    b->unsaved = false;
    zn_blob_record* moved = zn_blob_space_reference(b->space, tag);
    const u64 es = zn_blob_bplus_tree_replace_header(b->store, b->header, log);
    if (es) {
      // Drops just the new tag's reference. The BLOB keeps its old record and protected_tag, which
      // still match each other.
      zn_blob_space_release(b->space, moved, tag);
      return es;
    }
    // The old reference has to be released under the old tag, so this comes before protected_tag
    // is overwritten.
    zn_blob_space_release(b->space, b->record, b->protected_tag.data());
    b->record = moved;
    b->protected_tag.assign(tag, tag + b->tag_width);
    zn_blob_header_set_serial_number(b->header, serial);
  } else {
    HX_ASSERT(b->store == nullptr, "Attempt to recreate BLOB store.");
    HX_ASSERT(b->record == nullptr, "BLOB tag has a record, but not written to disk yet.");
    b->unsaved = false;
    zn_blob_record* record = zn_blob_space_reference(b->space, tag);
    zn_blob_store* store = nullptr;
    // Blocklets already in the buffer are stored together with the header; an empty buffer is
    // passed as NULL.
    const u64 es = zn_blob_bplus_tree_create_blob(
        b->sub_tree, b->header, buffer_count(b) != 0 ? b->buffer : nullptr, log, &store);
    if (es) {
      // Without this the BLOB would leave a reference behind that it does not remember. The record
      // member is still NULL, so another attempt passes the assertions above.
      zn_blob_space_release(b->space, record, tag);
      return es;
    }
    // The serial number is the new strand's from here on (a reload finds
    // the instance by it), so the one remembered is not put back.
    b->store = store;
    // The new instance holds these blocklets now. Emptying the buffer also clears
    // blocklets_modified, which tells flush_blocklets that there is nothing left to write.
    empty_buffer(b);
    count_blob(b, log, 1);
    b->record = record;
    b->protected_tag.assign(tag, tag + b->tag_width);
  }
  b->written = true;
  b->header_modified = false;
  return 0;
}

// Writes the buffer's new blocklets (mutex held).
u64 flush_blocklets(zn_blob* b, log_object* log) {
  // An unmodified buffer is either empty or a read window, whose contents came from the disk.
  if (!b->blocklets_modified) return 0;
  if (!b->written) {
    // The first write creates the BLOB with these blocklets. Until the
    // store finishes, the instance lives under the all-zero tag, whatever
    // tag the header has been given meanwhile.
    const bool partial = has_flag(b, ZN_BLOB_FLAG_PARTIAL);
    // A copy, not a pointer: the header's own tag bytes are overwritten in the next step.
    std::vector<u8> real(zn_blob_header_get_tag(b->header),
                         zn_blob_header_get_tag(b->header) + b->tag_width);
    if (partial) {
      const std::vector<u8> zero(b->tag_width, 0);
      zn_blob_header_set_tag(b->header, zero.data());
    }
    const u64 es = write_header_held(b, false, false, log);
    if (partial) {
      // Puts the tag back whether or not the write succeeded. The instance lies under the other
      // tag now, so the header is marked modified and the next header write moves the instance to
      // the real tag.
      zn_blob_header_set_tag(b->header, real.data());
      b->header_modified = true;
    }
    if (es) return es;
    if (!b->blocklets_modified) return 0;
  }
  const u64 es = zn_blob_bplus_tree_write_blocklets(b->store, b->buffer_start, b->buffer, log);
  if (es) return es;
  // Only after success: on an error the blocklets stay in the buffer with blocklets_modified set,
  // so they are not lost and can be written later.
  empty_buffer(b);
  return 0;
}

// Reads the header again from the instance with the BLOB's serial number
// (mutex held).
u64 reload_held(zn_blob* b, log_object* log) {
  HX_ASSERT(b->header != nullptr, "NULL BLOB header object.");
  HX_ASSERT(b->written, "Attempt to reload a BLOB that doesn't exist on disk.");
  // Several instances may share one tag, so the tag alone does not identify this BLOB. The loop
  // below walks through them until the serial number agrees.
  const u32 serial = zn_blob_header_get_serial_number(b->header);
  zn_blob_bplus_tree_iterator* it = nullptr;
  // Starts from protected_tag because the instance on disk is still under it when the header has
  // been given a tag that is not written yet.
  u64 es = zn_blob_bplus_tree_iterator_create(b->sub_tree, ZN_BLOB_ITERATE_TAG, ZN_BLOB_FORWARD,
                                              b->protected_tag.data(), log, &it);
  zn_blob_store* store = nullptr;
  while (es == 0 && !zn_blob_bplus_tree_iterator_at_end(it)) {
    if (zn_blob_bplus_tree_iterator_get_serial(it) == serial) {
      es = zn_blob_bplus_tree_open_blob_store(it, log, &store);
      break;
    }
    es = zn_blob_bplus_tree_iterator_next(it, log);
  }
  if (it != nullptr) zn_blob_bplus_tree_iterator_destroy(it);
  // Nothing of the BLOB has been touched up to here, so a failed reload leaves the old header and
  // store in place. Reaching the end without an error means that the instance no longer exists.
  if (store == nullptr) {
    return es ? es : es_create(ZN_ERROR_BLOB_NOT_FOUND, "BLOB has been deleted.");
  }
  // The old pair is freed only now that its replacement is open. Pointers into the old header,
  // such as its tag, are invalid afterwards.
  zn_blob_bplus_tree_free_blob_store(b->store);
  zn_blob_header_destroy(b->header);
  b->store = store;
  b->header = zn_blob_bplus_tree_store_get_header(store);
  // Header changes that had not been written went away with the old header.
  b->header_modified = false;
  b->known_change = zn_blob_record_get_change(b->record);
  return 0;
}

// Answers from the map in memory and reads nothing from disk.
bool has_hole_from_start(zn_blob* b) {
  u64 start = 0, length = 0;
  return zn_blob_map_next_gap(b->map, 0, &start, &length);
}

}  // namespace

u64 zn_blob_write_header(zn_blob* blob, bool no_flush, bool force, log_object* log) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  return write_header_held(blob, no_flush, force, log);
}

u64 zn_blob_save(zn_blob* blob, log_object* log) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  blob->unsaved = false;
  if (blob->written && !blob->header_modified && !blob->blocklets_modified) return 0;
  // A finished BLOB must cover its bytes without a gap. One that is still partial or was cancelled
  // may have holes and is saved as it is.
  if (!has_flag(blob, ZN_BLOB_FLAG_PARTIAL) && !has_flag(blob, ZN_BLOB_FLAG_CANCELLED)) {
    HX_ASSERT(!has_hole_from_start(blob), "BLOB has holes.");
  }
  // The blocklets go first. For a BLOB not yet on disk this call also creates the instance, and
  // the header write after it then finds a written BLOB and may move it to its real tag.
  u64 es = flush_blocklets(blob, log);
  if (es == 0) es = write_header_held(blob, false, false, log);
  if (es == 0) es = zn_blob_bplus_tree_flush(blob->sub_tree, log, false);
  // Also done after an error, because an earlier step may already have changed what is on disk,
  // and other handles must then not rely on their copies.
  bump_change(blob);
  return es;
}

u64 zn_blob_update_header(zn_blob* blob, bool no_flush, bool force, log_object* log) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  HX_ASSERT(blob->written, "Attempt to update header for BLOB which was never written.");
  // This function writes the header alone. A header that counts blocklets still waiting in the
  // buffer would describe a list that the disk does not have, so zn_blob_save has to be used for
  // those.
  HX_ASSERT(!blob->blocklets_modified,
            "Attempt to update header for BLOB with modified blocklet list.");
  u64 es = write_header_held(blob, no_flush, force, log);
  // With no_flush the write is left unflushed and the BLOB stays unsaved. This suits a caller that
  // makes several updates and flushes at the end.
  if (es == 0 && !no_flush) es = zn_blob_bplus_tree_flush(blob->sub_tree, log, false);
  bump_change(blob);
  return es;
}

// Marks the handle as deleted even when the tree reports an error, so it cannot be used for
// changes afterwards. The record reference and any lock remain until zn_blob_destroy or
// zn_blob_unlock.
u64 zn_blob_delete(zn_blob* blob, log_object* log) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  // The flag shows that zn_blob_set_cluster_statistics added a sample through this header object;
  // without it there is nothing to take back.
  if (has_flag(blob, ZN_BLOB_FLAG_NEW_STATS)) {
    zn_statistics_remove_fragmentation(blob->statistics, log,
                                       zn_blob_header_get_length(blob->header),
                                       zn_blob_header_get_unique_cluster_count(blob->header));
  }
  // The BLOB never reached the disk, so neither the tree nor the count of data BLOBs has anything
  // to undo.
  if (blob->store == nullptr) {
    blob->deleted = true;
    return 0;
  }
  bool gone = false;
  zn_blob_store* store = blob->store;
  // The tree's delete takes the store over. Clearing the member first keeps zn_blob_destroy from
  // handing the same store back a second time.
  blob->store = nullptr;
  u64 es = zn_blob_bplus_tree_delete_blob(store, log, &gone);
  if (es) {
    // Other handles on the tag see the new count at their next lock, reload, and learn there
    // whether their instance is still present.
    bump_change(blob);
    blob->deleted = true;
    return es;
  }
  es = zn_blob_bplus_tree_flush(blob->sub_tree, log, false);
  bump_change(blob);
  // Counted only when the delete and the flush have both succeeded.
  if (es == 0) count_blob(blob, log, -1);
  blob->deleted = true;
  return es;
}

// Meant for a caller that already holds the tag lock: this function takes the BLOB's mutex but no
// lock on the record.
u64 zn_blob_reload_locked(zn_blob* blob, log_object* log) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  return reload_held(blob, log);
}

// ================================================================== locks

u64 zn_blob_lock(zn_blob* blob, log_object* log, u32 type) {
  check_light(blob);
  Held held(blob);
  HX_ASSERT(blob->lock_type == ZN_BLOB_LOCK_UNLOCKED, "BLOB is already locked for %s.",
            zn_blob_lock_type_name(blob->lock_type));
  HX_ASSERT(type != ZN_BLOB_LOCK_UNLOCKED,
            "lock_type indicate to unlock the BLOB, use unlock function.");
  check_live(blob);
  // The lock belongs to the record, and a BLOB gets its record with its first write.
  HX_ASSERT(blob->record != nullptr, "Locking a BLOB that is not written to disk yet.");
  // Copied because the tag is used below while the mutex is released, when the member may be
  // assigned by another thread.
  const std::vector<u8> tag = blob->protected_tag;
  zn_blob_record* record = blob->record;
  // The tag lock may wait for other handles; they may need this BLOB's
  // mutex meanwhile.
  held.release();
  zn_blob_space_lock(blob->space, record, tag.data(), type);
  held.retake();
  blob->lock_type = type;
  u64 es = 0;
  // While this handle waited, or since it last held the lock, another one may have saved or
  // deleted the BLOB. The header must be current before the caller works with it.
  if (zn_blob_record_get_change(blob->record) != blob->known_change) {
    es = reload_held(blob, log);
    if (es) {
      // A failed reload gives the lock back, so an error from this function means that the caller
      // holds nothing and must not unlock.
      zn_blob_space_unlock(blob->space, blob->record, blob->protected_tag.data(), type);
      blob->lock_type = ZN_BLOB_LOCK_UNLOCKED;
    }
  }
  if (es == 0) blob->known_change = zn_blob_record_get_change(blob->record);
  return es;
}

u64 zn_blob_try_lock(zn_blob* blob, log_object* log, u32 type, bool* is_locked) {
  check_light(blob);
  HX_ASSERT(is_locked != nullptr, "NULL p_is_locked.");
  Held held(blob);
  HX_ASSERT(blob->lock_type == ZN_BLOB_LOCK_UNLOCKED, "BLOB is already locked for %s.",
            zn_blob_lock_type_name(blob->lock_type));
  HX_ASSERT(type != ZN_BLOB_LOCK_UNLOCKED,
            "lock_type indicate to unlock the BLOB, use unlock function.");
  check_live(blob);
  HX_ASSERT(blob->record != nullptr, "Locking a BLOB that is not written to disk yet.");
  *is_locked = zn_blob_space_try_lock(blob->space, blob->record, blob->protected_tag.data(), type);
  // Not getting the lock is no error: the result is 0 and is_locked is false. Here the mutex stays
  // held throughout, unlike in zn_blob_lock.
  if (!*is_locked) return 0;
  blob->lock_type = type;
  // The same test as in zn_blob_lock: a count that moved on means that the header in memory is
  // old.
  if (zn_blob_record_get_change(blob->record) != blob->known_change) {
    const u64 es = reload_held(blob, log);
    // The lock is given back and is_locked reset, so the caller never has to unlock after an
    // error.
    if (es) {
      zn_blob_space_unlock(blob->space, blob->record, blob->protected_tag.data(), type);
      blob->lock_type = ZN_BLOB_LOCK_UNLOCKED;
      *is_locked = false;
      return es;
    }
  }
  blob->known_change = zn_blob_record_get_change(blob->record);
  return 0;
}

u64 zn_blob_change_lock(zn_blob* blob, log_object* log, u32 old_type, u32 new_type) {
  check_light(blob);
  Held held(blob);
  HX_ASSERT(blob->lock_type == old_type, "Lock type mismatch, expected \"%s\", got \"%s\".",
            zn_blob_lock_type_name(old_type), zn_blob_lock_type_name(blob->lock_type));
  HX_ASSERT(old_type != ZN_BLOB_LOCK_UNLOCKED, "old_lock_type indicates BLOB is not locked.");
  HX_ASSERT(new_type != ZN_BLOB_LOCK_UNLOCKED, "new_lock_type indicates to unlock the BLOB.");
  check_live(blob);
  const std::vector<u8> tag = blob->protected_tag;
  zn_blob_record* record = blob->record;
  held.release();
  // The old lock is given up before the new one is requested, so another handle can get in between
  // and change the BLOB. That is why the change count is compared again below and facts learned
  // under the old lock have to be checked anew.
  zn_blob_space_unlock(blob->space, record, tag.data(), old_type);
  zn_blob_space_lock(blob->space, record, tag.data(), new_type);
  held.retake();
  blob->lock_type = new_type;
  u64 es = 0;
  // An error from this reload is returned with the new lock still held, so the caller still has to
  // unlock.
  if (zn_blob_record_get_change(blob->record) != blob->known_change) {
    es = reload_held(blob, log);
  }
  if (es == 0) blob->known_change = zn_blob_record_get_change(blob->record);
  return es;
}

void zn_blob_unlock(zn_blob* blob) {
  check_light(blob);
  Held held(blob);
  HX_ASSERT(!blob->unsaved, "Unlocking a BLOB with modification not being saved.");
  HX_ASSERT(blob->lock_type != ZN_BLOB_LOCK_UNLOCKED, "BLOB is not locked.");
  // Read while the lock is still held, so that it covers this handle's own changes. Read after the
  // unlock, it could take in another handle's change, and the next lock would miss the reload.
  blob->known_change = zn_blob_record_get_change(blob->record);
  zn_blob_space_unlock(blob->space, blob->record, blob->protected_tag.data(), blob->lock_type);
  blob->lock_type = ZN_BLOB_LOCK_UNLOCKED;
}

// ================================================================== forensics

void zn_blob_dump_header(zn_blob* blob, o_stream* stream, u64 newly_added, u32 lowest, u32 highest,
                         u32 unique, bool verbose) {
  check_light(blob);
  Held held(blob);
  zn_blob_header_dump(blob->header, stream, newly_added, lowest, highest, unique,
                      zn_blob_bplus_tree_get_sub_tree_id(blob->sub_tree), verbose);
}

// Attaches two views to the event: the header in memory and, if there is a store, what the disk
// holds. The second is tried even if the first failed.
u64 zn_blob_attach_working_copy(hx_quarantine_event* event, zn_blob* blob, log_object* log) {
  check_light(blob);
  Held held(blob);
  const u64 first = zn_blob_header_attach_dump(event, blob->header, log, "working copy");
  u64 second = 0;
  if (blob->store != nullptr) {
    second = zn_blob_bplus_tree_store_dump(event, blob->store, log);
  } else {
    const std::string text = "No BLOB store for " +
                             hex(zn_blob_header_get_tag(blob->header), blob->tag_width) +
                             " -> BLOB has never been written to disk -> No disk blocks to attach.";
    second = hx_quarantine_event_attach(event, log, 0, text.c_str(), nullptr, 0);
  }
  if (first == 0) return second;
  // Only one error can be returned. The first one wins, and the other is freed here because nobody
  // else would do it.
  if (second != 0) es_free(second);
  return first;
}

// ================================================================== blocklets

namespace {

// Makes blocklet number n part of the buffer (mutex held).
u64 load_blocklet(zn_blob* b, u64 n, log_object* log) {
  // The window already covers n. The same test finds blocklets that were added but not written
  // yet, since they carry the numbers from buffer_start on.
  if (b->buffer_start <= n && n < b->buffer_start + buffer_count(b)) return 0;
  // The read below overwrites the buffer, which is the only place where new blocklets exist before
  // they are written.
  if (b->blocklets_modified) {
    const u64 es = flush_blocklets(b, log);
    bump_change(b);
    if (es) return es;
  }
  if (b->store == nullptr) {
    return es_create(ZN_ERROR_STORE_INTERNAL, "Attempt to read blocklets from non-open BLOB.");
  }
  // Keeps the last element of the outgoing window. After a flush the buffer is empty, and the tail
  // keeps what it had before.
  if (buffer_count(b) != 0 && !b->blocklets_modified) {
    zn_blob_blocklet_list_set_count(b->tail, 0);
    zn_blob_blocklet_list_append_range(b->tail, b->buffer, buffer_count(b) - 1, 1);
    b->tail_number = b->buffer_start + buffer_count(b) - 1;
  }
  u64 first = 0;
  const u64 es = zn_blob_bplus_tree_read_blocklets(b->store, n, &first, log, b->buffer);
  if (es) {
    // An emptied window matches no number, so the next request reads again instead of using a
    // half-filled list.
    zn_blob_blocklet_list_set_count(b->buffer, 0);
    return es;
  }
  // The tree returns the stored record around n, and n need not be its first blocklet. Asked for
  // 7, it may deliver 5 to 9 and set first to 5.
  b->buffer_start = first;
  // A record that does not hold n is as good as none: what the header
  // counts is not in the list.
  if (!(first <= n && n < first + buffer_count(b))) {
    zn_blob_blocklet_list_set_count(b->buffer, 0);
    return es_create(ZN_ERROR_CORRUPTION,
                     "Attempt to read past the end of available BLOB blocklets.");
  }
  return 0;
}

u64 blocklet_count(const zn_blob* b) { return zn_blob_header_get_blocklet_count(b->header); }

// Where blocklet n's element is: the kept tail, or the window after
// loading n (mutex held). Valid until the next load.
u64 locate(zn_blob* b, u64 n, log_object* log, const zn_blob_blocklet_list** list, u64* index) {
  // The tail is used only when the window does not hold n. With records 0 to 99 and 100 to 199,
  // the length of 99 needs the offset of 100, which loads the second record; asking for 99 again
  // is then answered from the tail, without going back to the first record.
  if (zn_blob_blocklet_list_get_count(b->tail) != 0 && n == b->tail_number &&
      !(b->buffer_start <= n && n < b->buffer_start + buffer_count(b))) {
    *list = b->tail;
    *index = 0;
    return 0;
  }
  const u64 es = load_blocklet(b, n, log);
  if (es) return es;
  *list = b->buffer;
  *index = n - b->buffer_start;
  return 0;
}

// The offset where blocklet n starts; the BLOB's length for n = count.
u64 offset_of(zn_blob* b, u64 n, log_object* log, u64* offset) {
  const u64 count = blocklet_count(b);
  HX_ASSERT(n <= count, "Blocklet number out of bounds.");
  // The end of the BLOB serves as the offset after the last blocklet, so length_of needs no
  // special case for it.
  if (n == count) {
    *offset = zn_blob_header_get_length(b->header);
    return 0;
  }
  const zn_blob_blocklet_list* list = nullptr;
  u64 index = 0;
  const u64 es = locate(b, n, log, &list, &index);
  if (es) return es;
  *offset = zn_blob_blocklet_list_get_offset(list, index);
  return 0;
}

// The unfiltered length of blocklet n: stored with lengths, else the
// distance to the next offset. Offsets come from disk: a list that goes
// backwards is damage, not a broken invariant.
u64 length_of(zn_blob* b, u64 n, log_object* log, u64* length) {
  // Without stored lengths, offsets of 0 and 4096 in a BLOB of 10000 bytes give 4096 for the first
  // blocklet and 10000 - 4096 = 5904 for the last.
  HX_ASSERT(n < blocklet_count(b), "Blocklet number out of bounds.");
  if (zn_blob_blocklet_list_carries_length(b->buffer)) {
    const zn_blob_blocklet_list* list = nullptr;
    u64 index = 0;
    const u64 es = locate(b, n, log, &list, &index);
    if (es) return es;
    *length = zn_blob_blocklet_list_get_length(list, index);
    return 0;
  }
  // n first, then n + 1: reads in order load each record once.
  u64 here = 0, next = 0;
  u64 es = offset_of(b, n, log, &here);
  if (es == 0) es = offset_of(b, n + 1, log, &next);
  if (es) return es;
  if (next < here) return es_create(ZN_ERROR_CORRUPTION, "Bad offset fields.");
  // An unfiltered length is stored as a u32, so a distance beyond that range cannot belong to one
  // blocklet.
  if (next - here > 0xFFFFFFFFull)
    return es_create(ZN_ERROR_CORRUPTION, "Blocklet length too long.");
  *length = next - here;
  return 0;
}

// Rebuilds the map from the stored list (mutex held).
u64 build_map(zn_blob* b, log_object* log) {
  HX_ASSERT(!zn_blob_map_is_complete(b->map), "Blob map has already been mapped.");
  // Ranges collected while blocklets were added are dropped, as the loop below adds every range
  // again from the stored list. The remembered range goes with them, because its index refers to
  // the old map.
  zn_blob_map_clear(b->map);
  b->range_found = false;
  const u64 count = blocklet_count(b);
  // An empty BLOB gets one empty range and a completed map, so it is not built again at the next
  // request.
  if (count == 0) {
    zn_blob_map_add_range(b->map, 0, 0, 0, 0);
    return zn_blob_map_complete_start_numbers(b->map);
  }
  // These describe the open run: its first number, its offset and its bytes so far. Offsets 0, 100
  // and 500 with lengths 100, 50 and 20 give the range of numbers 0 to 1 at offset 0 with 150
  // bytes, and the range of number 2 at 500 with 20 bytes.
  u64 first = 0, offset = 0, length = 0;
  u64 es = offset_of(b, 0, log, &offset);
  if (es == 0) es = length_of(b, 0, log, &length);
  for (u64 n = 1; es == 0 && n < count; n++) {
    u64 o = 0, l = 0;
    es = offset_of(b, n, log, &o);
    if (es == 0) es = length_of(b, n, log, &l);
    if (es) break;
    // A run continues where its bytes end; a sum that wraps ends it (the
    // overlap check of the completion then refuses the list).
    if (offset + length >= offset && o == offset + length) {
      length += l;
      continue;
    }
    zn_blob_map_add_range(b->map, first, n - 1, offset, length);
    first = n;
    offset = o;
    length = l;
  }
  if (es == 0) {
    // The last run has no successor to close it, so it is added here.
    zn_blob_map_add_range(b->map, first, count - 1, offset, length);
    es = zn_blob_map_complete_start_numbers(b->map);
  }
  // A partly filled map would answer lookups wrongly, so after an error it is left empty and the
  // next request builds it again.
  if (es) zn_blob_map_clear(b->map);
  return es;
}

// The blocklet number at `position` (mutex held).
u64 position_to_number(zn_blob* b, u64 position, log_object* log, u64* number) {
  // In a linear BLOB blocklets are stored in the order of their offsets, so position and number
  // are the same and no map is needed.
  if (!has_flag(b, ZN_BLOB_FLAG_NON_LINEAR)) {
    *number = position;
    return 0;
  }
  // Built at the first need, which reads the offset and length of every blocklet, and reused from
  // then on. The build may replace the read window, so a place found by locate before this call is
  // no longer valid.
  if (!zn_blob_map_is_complete(b->map)) {
    const u64 es = build_map(b, log);
    if (es) return es;
  }
  *number = zn_blob_map_get_blocklet_number(b->map, position);
  return 0;
}

// Where the blocklet at `position` is, with its number (mutex held); the
// place is valid until the next load, as with locate.
u64 locate_position(zn_blob* b, u64 position, log_object* log, u64* number,
                    const zn_blob_blocklet_list** list, u64* index) {
  const u64 es = position_to_number(b, position, log, number);
  return es ? es : locate(b, *number, log, list, index);
}

// Copies the blocklet at `position` into `blocklet` (mutex held).
u64 read_position(zn_blob* b, u64 position, log_object* log, zn_blob_blocklet* blocklet) {
  u64 number = 0, index = 0;
  const zn_blob_blocklet_list* from = nullptr;
  const u64 es = locate_position(b, position, log, &number, &from, &index);
  // Copied at once, since the place is only valid until another blocklet is loaded.
  if (es == 0) zn_blob_blocklet_list_get(from, index, blocklet);
  return es;
}

// Calls visit(blocklet) for every stored blocklet in number order (mutex
// held), stopping at the first error; the blocklet is scratch, valid for
// one call.
template <typename Visit>
u64 for_each_blocklet(zn_blob* b, log_object* log, Visit visit) {
  const u64 count = blocklet_count(b);
  zn_blob_blocklet* one = zn_blob_blocklet_list_create_blocklet(b->buffer);
  u64 es = 0;
  // Storage order reads the records one after the other. Positions would jump between records in a
  // non-linear BLOB, and the callers here do not depend on the order.
  for (u64 n = 0; es == 0 && n < count; n++) {
    const zn_blob_blocklet_list* from = nullptr;
    u64 index = 0;
    es = locate(b, n, log, &from, &index);
    if (es) break;
    zn_blob_blocklet_list_get(from, index, one);
    visit(one);
  }
  zn_blob_blocklet_destroy(one);
  return es;
}

// Appends `count` blocklets from `position` on to `list` (mutex held).
// Positions that follow each other map to following numbers only within
// one range of the map: each copy stops where the numbers stop following.
u64 copy_blocklets(zn_blob* b, u64 position, u64 count, log_object* log,
                   zn_blob_blocklet_list* list) {
  // Written as a subtraction after the first comparison, so that a huge count cannot wrap around
  // and pass.
  HX_ASSERT(position <= blocklet_count(b) && count <= blocklet_count(b) - position,
            "Blocklet number out of bounds.");
  const bool linear = !has_flag(b, ZN_BLOB_FLAG_NON_LINEAR);
  while (count > 0) {
    u64 number = 0, index = 0;
    const zn_blob_blocklet_list* from = nullptr;
    const u64 es = locate_position(b, position, log, &number, &from, &index);
    if (es) return es;
    // What is left of the window from this blocklet on. locate returns an index inside the list,
    // so this is at least 1 and the loop makes progress.
    u64 run = zn_blob_blocklet_list_get_count(from) - index;
    if (run > count) run = count;
    if (!linear) {
      u64 following = 1;
      for (; following < run; following++) {
        u64 next = 0;
        // The result needs no check: locate_position has completed the map, so this only looks up
        // a number and loads nothing, and the place in from stays valid. If positions lead to
        // numbers 10, 11 and 40, the run ends after two.
        position_to_number(b, position + following, log, &next);
        if (next != number + following) break;
      }
      run = following;
    }
    zn_blob_blocklet_list_append_range(list, from, index, run);
    position += run;
    count -= run;
  }
  return 0;
}

}  // namespace

// ================================================================== adding blocklets

u64 zn_blob_add_blocklet(zn_blob* blob, u64 offset, u32 cluster, u32 pattern, const u8* hash,
                         u64 hash_width, u32 data_length, u32 unfiltered_length, u8 blocklet_flags,
                         log_object* log) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  // The header counts blocklets that are still in the buffer as well, so its count is the number
  // of the next one. It is read here, before the header is updated further down.
  const u64 n = blocklet_count(blob);
  const u64 width = zn_blob_blocklet_list_get_hash_width(blob->buffer);
  // A wider hash is accepted and stored with the BLOB's own width; a shorter one would not fill
  // the field.
  HX_ASSERT(hash_width >= width, "Blocklet hash width is incompatible.");
  // The buffer may still be a read window. It is emptied and moved to the end of the list, so that
  // the new blocklet does not follow elements read from somewhere else.
  if (!blob->blocklets_modified) {
    zn_blob_blocklet_list_set_count(blob->buffer, 0);
    blob->buffer_start = n;
    zn_blob_blocklet_list_reserve(blob->buffer, blob->buffer_capacity);
  }
  // A full buffer is written before the new blocklet is put in. If that fails, the blocklet is not
  // added and the header does not count it.
  if (buffer_count(blob) >= blob->buffer_capacity) {
    const u64 es = flush_blocklets(blob, log);
    bump_change(blob);
    if (es) return es;
  }
  zn_blob_blocklet_list_add(blob->buffer, offset, hash, width, cluster, pattern, data_length,
                            unfiltered_length, blocklet_flags);
  // Buffer, map and header have to take the blocklet together: the map learns its bytes under
  // number n, and the header's count then makes n + 1 the next number.
  zn_blob_map_add(blob->map, n, offset, unfiltered_length);
  zn_blob_header_add_blocklet(blob->header, offset, blocklet_flags, data_length, unfiltered_length);
  blob->header_modified = true;
  blob->blocklets_modified = true;
  blob->unsaved = true;
  return 0;
}

bool zn_blob_can_store_range(zn_blob* blob, u64 offset, u64 length) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  // Looks only at the map, which holds what zn_blob_add_blocklet or build_map has put into it; no
  // blocklet is read.
  return !zn_blob_map_overlaps(blob->map, offset, length);
}

namespace {

// Appends elements first .. first + count - 1 of `list` to the buffer in
// chunks, flushing full buffers (mutex held). `lengths` gives each
// element's unfiltered length for the header when the list carries none.
u64 append_elements(zn_blob* b, const zn_blob_blocklet_list* list, u64 first, u64 count,
                    const std::vector<u64>* lengths, log_object* log) {
  zn_blob_blocklet* one = zn_blob_blocklet_list_create_blocklet(list);
  u64 es = 0;
  u64 done = 0;
  // After an error the chunks already appended remain in the BLOB, so a failed call can leave part
  // of the elements added.
  while (done < count) {
    if (buffer_count(b) >= b->buffer_capacity) {
      es = flush_blocklets(b, log);
      bump_change(b);
      if (es) break;
    }
    // The free space in the buffer. With room for 1000, 950 in use and 200 to add, the first chunk
    // is 50, and the other 150 follow after the flush.
    u64 chunk = b->buffer_capacity - buffer_count(b);
    if (chunk > count - done) chunk = count - done;
    zn_blob_blocklet_list_append_range(b->buffer, list, first + done, chunk);
    for (u64 i = 0; i < chunk; i++) {
      zn_blob_blocklet_list_get(list, first + done + i, one);
      // lengths runs parallel to the elements being appended, so it is indexed from done and not
      // from first.
      const u64 unfiltered =
          lengths != nullptr ? (*lengths)[done + i] : zn_blob_blocklet_get_length(one);
      zn_blob_header_add_blocklet(b->header, zn_blob_blocklet_get_offset(one),
                                  zn_blob_blocklet_get_flags(one),
                                  zn_blob_blocklet_get_data_length(one), unfiltered);
    }
    done += chunk;
    b->header_modified = true;
    b->blocklets_modified = true;
    b->unsaved = true;
  }
  zn_blob_blocklet_destroy(one);
  return es;
}

}  // namespace

u64 zn_blob_append_blocklet_list(zn_blob* blob, const zn_blob_blocklet_list* list,
                                 log_object* log) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  return append_elements(blob, list, 0, zn_blob_blocklet_list_get_count(list), nullptr, log);
}

u64 zn_blob_append_blocklets_from(zn_blob* destination, zn_blob* source, u64 first, u64 count,
                                  log_object* log) {
  check_light(destination);
  check_light(source);
  // Takes the source's mutex inside, so it has to come before the locked section below.
  zn_blob_blocklet_list* window = zn_blob_create_blocklet_list(source);
  std::vector<u64> lengths;
  u64 es = 0;
  while (es == 0 && count > 0) {
    zn_blob_blocklet_list_set_count(window, 0);
    lengths.clear();
    {
      // The source and the destination are locked one after the other, not together, so two copies
      // in opposite directions cannot block each other.
      Held held(source);
      HX_ASSERT(!source->deleted, "Source BLOB is deleted.");
      // One window's worth at a time bounds the copy's memory.
      u64 number = 0, index = 0;
      const zn_blob_blocklet_list* from = nullptr;
      es = locate_position(source, first, log, &number, &from, &index);
      if (es) break;
      // Takes what the loaded window offers from this blocklet on. With 100 in the window, an
      // index of 30 and 500 wanted, this round copies 70.
      u64 run = zn_blob_blocklet_list_get_count(from) - index;
      if (run > count) run = count;
      es = copy_blocklets(source, first, run, log, window);
      // A source without stored lengths derives them from its offsets.
      const u64 got = zn_blob_blocklet_list_get_count(window);
      // The vector stays empty when the window carries lengths, and append_elements is then given
      // NULL and uses the stored ones.
      for (u64 i = 0; es == 0 && i < got && !zn_blob_blocklet_list_carries_length(window); i++) {
        u64 n = 0, l = 0;
        es = position_to_number(source, first + i, log, &n);
        if (es == 0) es = length_of(source, n, log, &l);
        lengths.push_back(l);
      }
    }
    if (es) break;
    const u64 got = zn_blob_blocklet_list_get_count(window);
    {
      Held held(destination);
      HX_ASSERT(!destination->deleted, "Destination BLOB is deleted.");
      // A destination that stores lengths cannot take them from a list without length fields.
      HX_ASSERT(!zn_blob_blocklet_list_carries_length(destination->buffer) ||
                    zn_blob_blocklet_list_carries_length(window),
                "Blocklet lengths do not match.");
      es = append_elements(destination, window, 0, got, lengths.empty() ? nullptr : &lengths, log);
    }
    first += got;
    count -= got;
  }
  zn_blob_blocklet_list_destroy(window);
  return es;
}

// ================================================================== reading

zn_blob_blocklet* zn_blob_create_blocklet(zn_blob* blob) {
  check_light(blob);
  Held held(blob);
  return zn_blob_blocklet_list_create_blocklet(blob->buffer);
}

zn_blob_blocklet_list* zn_blob_create_blocklet_list(zn_blob* blob) {
  check_light(blob);
  // Both creators take the shape from the BLOB's own buffer, so the result fits the functions that
  // copy blocklets out of it. The caller destroys it.
  Held held(blob);
  return zn_blob_blocklet_list_create(zn_blob_blocklet_list_get_hash_width(blob->buffer),
                                      zn_blob_blocklet_list_carries_length(blob->buffer));
}

u64 zn_blob_get_blocklet(zn_blob* blob, u64 position, log_object* log, zn_blob_blocklet* blocklet) {
  check_light(blob);
  HX_ASSERT(blocklet != nullptr, "Blocklet pointer is NULL.");
  Held held(blob);
  check_live(blob);
  HX_ASSERT(position < blocklet_count(blob), "Blocklet number out of bounds.");
  // Cleared first, so that after an error the caller does not find a blocklet from an earlier call
  // in it.
  zn_blob_blocklet_clear(blocklet);
  return read_position(blob, position, log, blocklet);
}

u64 zn_blob_get_blocklet_number(zn_blob* blob, u64 position, log_object* log, u64* number) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  HX_ASSERT(position < blocklet_count(blob), "Blocklet number out of bounds.");
  return position_to_number(blob, position, log, number);
}

u64 zn_blob_get_unfiltered_length(zn_blob* blob, u64 position, log_object* log, u64* length) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  HX_ASSERT(position < blocklet_count(blob), "Blocklet number out of bounds.");
  u64 number = position;
  u64 es = 0;
  // Only a BLOB of this kind can need the translation; in others the position already is the
  // number.
  if (has_flag(blob, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR)) {
    es = position_to_number(blob, position, log, &number);
  }
  if (es) return es;
  return length_of(blob, number, log, length);
}

// Appends to the list without emptying it, so a caller that reuses one has to reset its count.
// Blocklets copied before an error stay in it.
u64 zn_blob_get_blocklets(zn_blob* blob, u64 first, u64 count, log_object* log,
                          zn_blob_blocklet_list* list) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  return copy_blocklets(blob, first, count, log, list);
}

u64 zn_blob_get_blocklet_list(zn_blob* blob, log_object* log, zn_blob_blocklet_list** list) {
  check_light(blob);
  HX_ASSERT(list != nullptr, "Output container required.");
  HX_ASSERT(*list == nullptr, "NULL output container required.");
  // Created before the lock below, because the creator takes the same mutex itself.
  zn_blob_blocklet_list* all = zn_blob_create_blocklet_list(blob);
  Held held(blob);
  // A deleted BLOB gives an empty list here instead of failing the assertion used by the other
  // readers.
  if (!blob->deleted) {
    const u64 es = copy_blocklets(blob, 0, blocklet_count(blob), log, all);
    if (es) {
      zn_blob_blocklet_list_destroy(all);
      return es;
    }
  }
  *list = all;
  return 0;
}

// ================================================================== offsets

u64 zn_blob_find_offset(zn_blob* blob, u64 offset, log_object* log, u64* position, u64* within) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  HX_ASSERT(offset <= zn_blob_header_get_length(blob->header), "Offset not in BLOB.");
  u64 i = blob->cursor_position, at = blob->cursor_offset;
  if (offset < at) i = at = 0;
  const u64 count = blocklet_count(blob);
  const bool translate = has_flag(blob, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR);
  u64 end = at;
  for (; i < count; i++) {
    u64 n = i, l = 0, o = 0;
    u64 es = translate ? position_to_number(blob, i, log, &n) : 0;
    // The length first, then the offset: without stored lengths the former may already load the
    // next record, and the offset then comes from the tail.
    if (es == 0) es = length_of(blob, n, log, &l);
    if (es == 0) es = offset_of(blob, n, log, &o);
    if (es) return es;
    // This also ensures that offset - o below cannot wrap around.
    if (offset < o) return es_create(ZN_ERROR_CORRUPTION, "Requested offset is in a hole.");
    // A blocklet without length covers no byte and matches only its own offset; the others match
    // the bytes from o up to o + l.
    if ((l == 0 && offset == o) || (l != 0 && offset - o < l)) {
      blob->cursor_position = i;
      blob->cursor_offset = o;
      *position = i;
      *within = offset - o;
      return 0;
    }
    end = o + l;
  }
  // The end of the list answers only the BLOB's length: a list that ends
  // short of it would send the caller to a position that does not exist.
  if (offset != end || end != zn_blob_header_get_length(blob->header)) {
    return es_create(ZN_ERROR_CORRUPTION, "Offset not in BLOB [2].");
  }
  // The end becomes the cursor too, so asking for it again does not walk the list.
  blob->cursor_position = count;
  blob->cursor_offset = offset;
  *position = count;
  *within = 0;
  return 0;
}

namespace {

// Looks up the map range holding `offset` (mutex held); false when none.
// Blocklets of no length (meta-data) that end a run start where the run's
// bytes end, which no range holds: a range ending at the offset is taken
// for them.
bool find_range(zn_blob* b, u64 offset) {
  if (zn_blob_map_get_count(b->map) == 0) return false;
  u64 start = 0, end = 0, first = 0, last = 0, index = 0;
  bool found =
      zn_blob_map_find(b->map, offset, &start, &end, &first, &last, &index) && start <= offset;
  if (!found && offset > 0) {
    index = 0;
    // With a run covering bytes 0 to 299 and a blocklet of no length at 300, no range holds 300.
    // Looking up 299 finds the run, and its end of 300 equals the offset, so it is taken.
    found = zn_blob_map_find(b->map, offset - 1, &start, &end, &first, &last, &index) &&
            start < offset && end == offset;
  }
  // Set on failure as well, so that an old range is not used for a later offset.
  b->range_found = found;
  if (!found) return false;
  b->map_index = index;
  b->range_start = start;
  b->range_end = end;
  b->range_first = first;
  b->range_last = last;
  return true;
}

}  // namespace

// Returns the k-th blocklet at an offset; the caller starts with k = 1 and goes up by one while
// more is true. If numbers 4 and 5 have no length at offset 4096 and number 6 has 1000 bytes
// there, k = 1, 2 and 3 give 4, 5 and 6, with more false at the last.
u64 zn_blob_find_blocklet_at_offset(zn_blob* blob, u64 offset, u64 k, log_object* log, bool* more,
                                    zn_blob_blocklet* blocklet) {
  check_light(blob);
  HX_ASSERT(blocklet != nullptr, "Blocklet is NULL.");
  Held held(blob);
  check_live(blob);
  HX_ASSERT(offset <= zn_blob_header_get_length(blob->header), "Offset not in BLOB.");
  HX_ASSERT(has_flag(blob, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR),
            "Only non linear blobs are supported by this function.");
  HX_ASSERT(k >= 1, "Blocklet at offset must be greater than 0.");
  // A k above 1 continues from the last answer, so it is refused unless that answer was for the
  // same offset and for k - 1.
  const bool same_offset = blob->kth_valid && blob->kth_offset == offset;
  HX_ASSERT(same_offset || k == 1, "Out of order blocklet at offset request not supported [1].");
  HX_ASSERT(k == 1 || k == blob->kth_k + 1,
            "Out of order blocklet at offset request not supported [2].");
  zn_blob_blocklet_clear(blocklet);
  *more = false;
  if (!zn_blob_map_is_complete(blob->map)) {
    const u64 es = build_map(blob, log);
    if (es) return es;
  }

  u64 n = 0, matches = 0;
  if (k > 1) {
    // Continues behind the previous match and counts the earlier ones as found, so the walk does
    // not begin again for each k.
    n = blob->kth_next;
    matches = k - 1;
  } else {
    // Stays false until a match is found, so after an error the caller has to start again with k =
    // 1.
    blob->kth_valid = false;
    const bool in_range =
        blob->range_found && blob->range_start <= offset && offset < blob->range_end;
    if (!in_range && !find_range(blob, offset)) {
      return es_create(ZN_ERROR_CORRUPTION, "Offset not found. Offset %lu.", offset);
    }
    // Offsets never go down within a range: an earlier answer at or
    // before this offset is a valid place to start.
    n = in_range && blob->kth_restart_at <= offset && blob->kth_restart >= blob->range_first &&
                blob->kth_restart <= blob->range_last
            ? blob->kth_restart
            : blob->range_first;
  }
  for (;; n++) {
    // The walk stays within one range, because offsets may go back where the next one starts.
    if (n > blob->range_last) {
      blob->kth_valid = false;
      return es_create(ZN_ERROR_CORRUPTION, "Offset not found. Offset %lu.", offset);
    }
    const zn_blob_blocklet_list* from = nullptr;
    u64 index = 0;
    u64 es = locate(blob, n, log, &from, &index);
    if (es) {
      blob->kth_valid = false;
      return es;
    }
    const u64 o = zn_blob_blocklet_list_get_offset(from, index);
    const u64 l = zn_blob_blocklet_list_get_length(from, index);
    if (o > offset) {
      blob->kth_valid = false;
      return es_create(ZN_ERROR_CORRUPTION, "Offset not found. Offset %lu.", offset);
    }
    // Goes on past blocklets that end at or before the offset. The test above has made sure that o
    // is not larger, so the subtraction cannot wrap around.
    if (!(o == offset || offset - o < l)) continue;
    if (matches == 0) {
      // Only the first match is kept as the starting point. After the answers 4, 5 and 6 at offset
      // 4096, a request for 4500 starts at 4, passes the two without length and finds 6, since 404
      // is below 1000.
      blob->kth_restart = n;
      blob->kth_restart_at = o;
    }
    // Needed when k is 1 for the first match, and for higher k the count already starts at k - 1,
    // so the next match is the answer.
    if (++matches < k) continue;
    zn_blob_blocklet_list_get(from, index, blocklet);
    // Within a run a blocklet of no length is followed by one at its own
    // offset; only the run's last has none after it.
    *more = l == 0 && n < blob->range_last;
    blob->kth_valid = true;
    blob->kth_offset = offset;
    blob->kth_k = k;
    blob->kth_next = n + 1;
    return 0;
  }
}

bool zn_blob_find_hole(zn_blob* blob, u64 offset, u64* hole_start, u64* hole_length) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  // The search for a gap begins at the offset. When the result is false, the two outputs are not
  // to be relied on.
  return zn_blob_map_next_gap(blob->map, offset, hole_start, hole_length);
}

bool zn_blob_covers_offset(zn_blob* blob, u64 offset) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  return zn_blob_map_contains(blob->map, offset);
}

// Walks backwards from the position to the nearest run of meta-data blocklets and reports where it
// starts and how many of its blocklets were passed. With meta-data at 1 and 2 and a start at 4, it
// skips 4 and 3, counts 2 and 1, and stops at 0 with first = 1 and count = 2.
u64 zn_blob_find_meta_data_blocklets(zn_blob* blob, u64 position, log_object* log, u64* first,
                                     u64* count) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  *first = 0;
  *count = 0;
  const u64 total = blocklet_count(blob);
  // Without the filtered flag the list is not searched, and the answer is an empty run.
  if (!has_flag(blob, ZN_BLOB_FLAG_FILTERED) || total == 0) return 0;
  // A position past the end (the end of the BLOB found by an offset
  // lookup) looks at the run before the end.
  u64 p = position < total ? position : total - 1;
  bool in_run = false;
  u64 run = 0;
  zn_blob_blocklet* one = zn_blob_blocklet_list_create_blocklet(blob->buffer);
  for (;;) {
    const u64 es = read_position(blob, p, log, one);
    if (es) {
      zn_blob_blocklet_destroy(one);
      *first = *count = 0;
      return es;
    }
    const bool meta = zn_blob_blocklet_test_flag(one, ZN_BLOB_BLOCKLET_FLAG_METADATA);
    if (meta) {
      in_run = true;
      // first is lowered with each step, so at the end it is the lowest position of the run. A run
      // that goes on beyond the starting position is counted only up to that position.
      run++;
      *first = p;
    } else if (in_run) {
      break;
    }
    // Tested before the decrement, as p is unsigned and would wrap around at 0.
    if (p == 0) break;
    p--;
  }
  zn_blob_blocklet_destroy(one);
  *count = run;
  if (run == 0) *first = 0;
  return 0;
}

// ================================================================== whole-BLOB scans

u64 zn_blob_scan_clusters(zn_blob* blob, log_object* log, u32* lowest, u32* highest,
                          hash_table_t* clusters) {
  check_light(blob);
  HX_ASSERT(lowest != nullptr && highest != nullptr && clusters != nullptr, "Parameter is NULL.");
  Held held(blob);
  check_live(blob);
  *lowest = 0;
  *highest = 0;
  return for_each_blocklet(blob, log, [&](const zn_blob_blocklet* one) {
    const u32 cluster = zn_blob_blocklet_get_cluster_number(one);
    // Cluster number 0 is left out, which lets 0 in lowest mean that none has been seen yet. A
    // BLOB without any other number returns 0 for both.
    if (cluster == 0) return;
    if (*lowest == 0 || cluster < *lowest) *lowest = cluster;
    if (cluster > *highest) *highest = cluster;
    // Once the table has reached its limit no more clusters go into it, but lowest and highest
    // still take in the rest of the blocklets.
    if (hash_table_get_count(clusters) < ZN_BLOB_SCAN_CLUSTERS_MAX) {
      const u64 none = 0;  // the table's values, if it keeps any, are not read
      hash_table_insert(clusters, &cluster, &none);
    }
  });
}

u64 zn_blob_count_new_blocklets(zn_blob* blob, log_object* log, u64* count) {
  check_light(blob);
  Held held(blob);
  check_live(blob);
  *count = 0;
  return for_each_blocklet(blob, log, [&](const zn_blob_blocklet* one) {
    // The count starts at 0 above and is updated during the scan, so after an error it covers only
    // the blocklets read before it.
    if (zn_blob_blocklet_test_flag(one, ZN_BLOB_BLOCKLET_FLAG_NEW)) ++*count;
  });
}

u64 zn_blob_compare(zn_blob* blob, zn_blob* other, log_object* log, bool* same) {
  check_light(blob);
  check_light(other);
  *same = false;
  // The comparison works on a copy, so that the two mutexes are not held at once; two threads
  // comparing the same pair in opposite order could otherwise block each other.
  zn_blob_header* mine = zn_blob_copy_header(blob);
  bool equal = false;
  {
    Held held(other);
    equal = zn_blob_header_same_blob(mine, other->header);
  }
  const u64 count = zn_blob_header_get_blocklet_count(mine);
  zn_blob_header_destroy(mine);
  // Different headers settle the question without reading a blocklet; the result is 0 with same
  // left false.
  if (!equal) return 0;
  HX_ASSERT(zn_blob_get_blocklet_count(other) == count,
            "BLOBs should have same blocklet count here.");
  zn_blob_blocklet* a = zn_blob_create_blocklet(blob);
  zn_blob_blocklet* b = zn_blob_create_blocklet(other);
  u64 es = 0;
  bool all = true;
  // Compares by position, so the order in which the two BLOBs stored their blocklets does not
  // matter. The walk ends at the first difference.
  for (u64 p = 0; all && p < count; p++) {
    es = zn_blob_get_blocklet(blob, p, log, a);
    if (es == 0) es = zn_blob_get_blocklet(other, p, log, b);
    if (es) break;
    all = zn_blob_blocklet_same(a, b);
  }
  zn_blob_blocklet_destroy(a);
  zn_blob_blocklet_destroy(b);
  // After a read error same stays false, so the caller has to look at the returned error before it
  // takes that for a difference.
  if (es == 0) *same = all;
  return es;
}
