// Strands: create, open, the lazily learned offset map, read, seek, write,
// update, rewrite head, delete and close.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <unordered_set>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/disk/hx_strand_internal.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

using namespace hx_strand_internal;

namespace {

// Both marks are tested since they sit first and last among the fields, and hx_strand_close
// inverts them before the delete. The strand's system must outlive it: nearly all the calls below
// go through that pointer.
void check_strand(const hx_strand* s) {
  HX_ASSERT(s != nullptr, "NULL strand pointer.");
  HX_ASSERT(s->mag1 == STRAND_MAG1, "Strand Mag1.");
  HX_ASSERT(s->mag2 == STRAND_MAG2, "Strand Mag2.");
  HX_ASSERT(s->system != nullptr, "NULL strand system pointer.");
}

// The site, such as "SR1", tells which call and which of its tests gave the error.
u64 stale(const char* site) { return es_create(STRAND_STALE, "Strand is stale. %s", site); }

// A strand met in the previous index during a repair: that index is
// replaced at the install and its elements are in the rebuilt one too, so
// a change through it would be lost (or would free blocks the rebuilt
// index still names). It may be read; to change it, open it again.
bool in_previous_index(const hx_strand* s) {
  // The NULL test matters: outside a repair previous is NULL, and a strand without a tree would
  // otherwise compare equal to it.
  return s->index != nullptr && s->index == s->system->previous;
}

// The map is left empty for the caller to fill: create knows the whole chain, the opens call
// start_map with the address the index gave. The key is copied at the tree's key width, so the
// caller's block need not outlive the call.
hx_strand* make_strand(hx_strand_system* sys, u32 generation, const u8* key, u32 serial,
                       const u8* user_data, u32 user_data_length) {
  auto* s = new hx_strand;
  s->system = sys;
  s->index = sys->index;
  s->generation = generation;
  s->key.assign(key, key + bplustree_get_key_width(sys->index));
  s->serial = serial;
  if (user_data_length != 0) s->user_data.assign(user_data, user_data + user_data_length);
  // fetch_add returns the count before the addition, so 0 is the lowest valid answer.
  // hx_strand_close takes the one back.
  i32 before = sys->open_strands.fetch_add(1);
  HX_ASSERT(before >= 0, "Open strand count was negative.");
  return s;
}

// One entry means the first segment's length is not known yet. When first is 0 that entry is also
// the chain's end, which is how an empty strand looks.
void start_map(hx_strand* s, u64 first) {
  s->map.assign(1, strand_extent{0, first});
  s->known.clear();
  if (first != 0) s->known.insert(first);
}

hx_block block_of(std::vector<u8>& v) {
  return v.empty() ? hx_block{nullptr, 0} : hx_block{v.data(), v.size()};
}

// The element (key, serial) of the strand's tree: *found and its value.
// Looked up by serial, never by "the key's first", so a strand can only
// ever touch its own element.
u64 find_element(hx_strand* s, log_object* lg, bool* found, u64* value) {
  *found = false;
  *value = 0;
  hx_block kb = block_of(s->key);
  bplustree_iterator* it = nullptr;
  u64 es =
      bplustree_iterator_create(s->index, BPLUSTREE_SINGLE_KEY, BPLUSTREE_FORWARDS, &kb, lg, &it);
  if (es) return es;
  // Several elements may share the key, so the walk goes on until the serial matches. Running out
  // of them is no error: the result is 0 with *found false, and the callers turn that into an
  // inconsistency.
  while (es == 0 && !bplustree_iterator_at_end(it)) {
    if (bplustree_iterator_get_serial(it) == s->serial) {
      *found = true;
      *value = bplustree_iterator_get_value(it);
      break;
    }
    es = bplustree_iterator_next(it, lg);
  }
  bplustree_iterator_destroy(it);
  return es;
}

// Used when the strand and the index disagree: its element is gone, or names another first segment
// than the map does.
u64 inconsistent() { return es_create(STRAND_INCONSISTENT, "Inconsistent strand."); }

// Reads the data list at `address` as one segment of the strand.
u64 read_segment(hx_strand* s, u64 address, u32 code, std::vector<u8>* bytes, u64* linked) {
  // The code says who is to blame for a bad address: callers pass STRAND_INDEX_CORRUPT for the
  // first segment, whose address came from the index, and STRAND_DATA_CORRUPT for later ones,
  // whose address came from the segment before.
  u64 es = hx_disk_heap_read(s->system->heap, address, bytes, linked);
  if (es) {
    recode_heap(es, code);
    es_add(es, "Error reading strand segment at %#" PRIx64 ".", address);
  }
  return es;
}

// Appends the entry after the map's last one, whose segment was just read:
// a link back into the map would make the chain endless.
u64 extend_map(hx_strand* s, u64 length, u64 linked, u32 code) {
  if (linked != 0 && s->known.count(linked) != 0) {
    return es_create(code, "Strand chain loops back to %#" PRIx64 ".", linked);
  }
  // The new entry's offset is where the segment just read ends. With the map at {0, A}, reading 50
  // bytes linked to B adds {50, B}; reading B's 60 bytes with no link then adds {110, 0}, and the
  // chain is complete. A refused link leaves the map as it was.
  s->map.push_back(strand_extent{s->map.back().offset + length, linked});
  if (linked != 0) s->known.insert(linked);
  return 0;
}

// Finds the map entry of the segment holding offset o, learning the chain
// as far as needed; *bytes (when wanted) receives that segment.
u64 locate(hx_strand* s, u64 o, std::vector<u8>* bytes, size_t* entry) {
  if (s->map.empty()) return es_create(STRAND_EMPTY, "Attempt to read empty strand.");
  const strand_extent last = s->map.back();
  // The map alone settles offsets below its last entry. The last entry's own offset is settled
  // too, but only when no bytes are wanted, as its segment has not been read or does not exist.
  if (o < last.offset || (o == last.offset && bytes == nullptr)) {
    // The first entry starting after o, less one, is the segment holding o. With offsets 0, 50 and
    // 110, o = 60 finds the third entry and steps back to entry 1; o = 110 finds none and steps
    // back to entry 2, the end.
    auto at = std::upper_bound(s->map.begin(), s->map.end(), o,
                               [](u64 v, const strand_extent& e) { return v < e.offset; });
    *entry = static_cast<size_t>(at - s->map.begin()) - 1;
    if (bytes == nullptr) return 0;
    const u32 code = *entry == 0 ? STRAND_INDEX_CORRUPT : STRAND_DATA_CORRUPT;
    return read_segment(s, s->map[*entry].address, code, bytes, nullptr);
  }
  // From here the chain must be read on from the last known entry. While that is the only entry,
  // its address is the index's word.
  u32 code = s->map.size() == 1 ? STRAND_INDEX_CORRUPT : STRAND_DATA_CORRUPT;
  std::vector<u8> scratch;
  // A segment's length and its link are learned only by reading it, so a search that wants no
  // bytes still reads into a scratch buffer.
  std::vector<u8>* into = bytes != nullptr ? bytes : &scratch;
  for (;;) {
    const u64 address = s->map.back().address;
    // The chain's end is known and o lies beyond it, or right at it with bytes wanted. In a strand
    // of 110 bytes, offset 110 can be located without bytes but not read.
    if (address == 0) return es_create(code, "Attempt to read past end of strand.");
    u64 linked = 0;
    into->clear();
    u64 es = read_segment(s, address, code, into, &linked);
    if (es == 0) es = extend_map(s, into->size(), linked, code);
    if (es) {
      into->clear();
      return es;
    }
    const u64 end = s->map.back().offset;
    // extend_map has just added the entry after the segment read, so the segment itself is the
    // last but one.
    if (o < end) {
      *entry = s->map.size() - 2;
      return 0;
    }
    // The offset is exactly where the segment read ends. The entry returned may name a segment
    // whose length is still unknown, or be the chain's end; hx_strand_write tells the two apart by
    // the address.
    if (bytes == nullptr && o == end) {
      *entry = s->map.size() - 1;
      return 0;
    }
    code = STRAND_DATA_CORRUPT;
  }
}

// Makes the first segment's length known (the map's second entry).
u64 learn_head(hx_strand* s) {
  if (s->map.size() == 1 && s->map[0].address != 0) {
    // Offset 1 lies past the only entry, at 0, so locate has to read the first segment. A head of
    // one byte works as well: its end is then offset 1 itself, which locate accepts when no bytes
    // are wanted.
    size_t entry = 0;
    if (u64 es = locate(s, 1, nullptr, &entry)) return es;
  }
  // Still one entry means its address is 0: there is no first segment to measure. After this test
  // the callers may use map[1], whose offset is the head's length.
  if (s->map.size() < 2) return es_create(STRAND_EMPTY, "Existing data is not long enough.");
  return 0;
}

// Stores the segments as one chain, then inserts an element whose value is the first segment's
// address. The strand is built only after both have succeeded, so on any error *out stays NULL.
u64 create(hx_strand_system* sys, const hx_block* key, const hx_block* user_data,
           const std::vector<hx_block>& segments, bool flush, log_object* lg, hx_strand** out) {
  hx_strand_system_check(sys);
  *out = nullptr;
  HX_ASSERT(!segments.empty(), "Strand needs a segment.");
  std::vector<dh_bytes> strings;
  for (const hx_block& b : segments) {
    // Lengths are narrowed to 32 bits for the heap, so a larger one would be cut short without
    // this test. An empty segment is refused too.
    HX_ASSERT(b.length != 0 && b.length <= 0xFFFFFFFFu, "Attempt to store NULL data in heap.");
    strings.push_back(dh_bytes{static_cast<const u8*>(b.address), static_cast<u32>(b.length)});
  }
  std::vector<u64> addresses;
  u32 serial = 0;
  u32 generation = 0;
  {
    Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (u64 es = need_heap_writable(sys, "SC1")) return es;
    if (u64 es = need_index(sys, "SC2")) return es;
    // Taken under the lock, so that a reopen, detach or upgrade after it is released makes the new
    // strand stale.
    generation = sys->generation.load();
    u64 es =
        recode_heap(hx_disk_heap_store_array(sys->heap, strings, &addresses), STRAND_DATA_WRITE);
    if (es) {
      es_add(es, "Storing the strand's segments failed.");
      return es;
    }
    // The sync comes before the insert, so the index does not name segments that may not have
    // reached the disk. A failed sync skips the insert and goes to the clean-up below.
    if (flush) {
      es = recode_heap(hx_disk_heap_flush(sys->heap, false), STRAND_DATA_WRITE);
      if (es) es_add(es, "Syncing the strand's segments failed.");
    }
    if (es == 0) es = bplustree_insert(sys->index, key, user_data, addresses[0], lg, &serial);
    if (es) {
      // A chain no element names would be indexed again by the next repair,
      // bringing back a strand whose create failed. Once the index may hold
      // the element (it detached: its commit reached the journal) the next
      // open decides, and the chain must stay for it.
      if (sys->index == nullptr || bplustree_is_open(sys->index)) {
        bool initial_deleted = false;
        u64 de = hx_disk_heap_delete_incremental(sys->heap, addresses[0], &initial_deleted);
        // A failure to free the chain is only logged; the caller gets the error that made the
        // create fail.
        if (de) {
          hx_disk_log(lg, LOG_WARNING, "Strand chain at %#" PRIx64 " of a failed create kept: %s",
                      addresses[0], es_message(de, 0));
          es_free(de);
        }
      }
      return es;
    }
  }
  hx_strand* s = make_strand(sys, generation, static_cast<const u8*>(key->address), serial,
                             user_data ? static_cast<const u8*>(user_data->address) : nullptr,
                             user_data ? static_cast<u32>(user_data->length) : 0);
  u64 offset = 0;
  // All lengths and addresses are at hand, so the map is complete without a read. Segments of 50
  // and 60 bytes give {0, A}, {50, B} and, below, the end entry {110, 0}.
  for (size_t i = 0; i < segments.size(); i++) {
    s->map.push_back(strand_extent{offset, addresses[i]});
    s->known.insert(addresses[i]);
    offset += segments[i].length;
  }
  s->map.push_back(strand_extent{offset, 0});
  *out = s;
  return 0;
}

}  // namespace

// ------------------------------------------------------------ create, open

u64 hx_strand_create(hx_strand_system* sys, const hx_block* key, const hx_block* user_data,
                     const std::vector<hx_block>& segments, log_object* lg, hx_strand** out) {
  return create(sys, key, user_data, segments, true, lg, out);
}

// Without the sync, nothing here puts the segments on disk ahead of the index element that names
// them.
u64 hx_strand_create_no_flush(hx_strand_system* sys, const hx_block* key, const hx_block* user_data,
                              const std::vector<hx_block>& segments, log_object* lg,
                              hx_strand** out) {
  return create(sys, key, user_data, segments, false, lg, out);
}

// Reads the index only. A damaged chain is not noticed here but at the first read, seek or change
// that follows it.
u64 hx_strand_open(hx_strand_system* sys, const hx_block* key, log_object* lg, hx_strand** out) {
  hx_strand_system_check(sys);
  *out = nullptr;
  u32 generation = 0;
  u32 serial = 0;
  u64 value = 0;
  std::vector<u8> user_data;
  {
    Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (u64 es = need_heap_readable(sys, "SO1")) return es;
    if (u64 es = need_index(sys, "SO2")) return es;
    generation = sys->generation.load();
    // The block handed to the lookup points into this vector, so it must have the tree's user data
    // length beforehand.
    user_data.resize(bplustree_get_user_data_length(sys->index));
    hx_block ub = block_of(user_data);
    bool found = false;
    u64 es = bplustree_lookup(sys->index, key, lg, &serial, &value, &ub, &found);
    if (es) return es;
    if (!found) return es_create(STRAND_NO_KEY, "Strand system does not contain key.");
    *out = make_strand(sys, generation, static_cast<const u8*>(key->address), serial,
                       user_data.data(), static_cast<u32>(user_data.size()));
  }
  start_map(*out, value);
  return 0;
}

u64 hx_strand_open_from_iterator(hx_strand_iterator* it, hx_strand** out) {
  *out = nullptr;
  hx_strand_system* sys = it->system;
  // Staleness is judged under the lock: a repair's end or an upgrade closes
  // the tree the iterator walks, and only the lock keeps it from doing so
  // between the test and the use.
  Lock lock(sys, MUTEX_SHARED_LOCK_SHARED);
  if (hx_strand_iterator_is_stale(it)) {
    return es_create(STRAND_STALE, "Strand iterator is stale. %s", "SOI1");
  }
  // At its end the iterator has no element to open. The caller tests for that first, as this is an
  // assertion and not an error code.
  HX_ASSERT(!bplustree_iterator_at_end(it->current), "Strand iterator at its end.");
  *out = make_strand(sys, it->generation, hx_strand_iterator_get_key(it),
                     hx_strand_iterator_get_serial(it), hx_strand_iterator_get_user_data(it),
                     bplustree_get_user_data_length(it->current_tree));
  (*out)->index = it->current_tree;
  // The strand now belongs to the tree the iterator walks, which may be the previous index during
  // a repair. The assignment above replaces the live index make_strand had set, and
  // in_previous_index relies on it.
  start_map(*out, hx_strand_iterator_get_value(it));
  return 0;
}

// ------------------------------------------------------------ reading

u64 hx_strand_read(hx_strand* s, log_object* lg, std::vector<std::vector<u8>>* segments) {
  (void)lg;
  // Reads the chain from its first segment to its end, each segment as one vector. An empty strand
  // gives no segments and no error. Reads and seeks change the map under a shared lock, so one
  // strand must not be used by two threads at once.
  check_strand(s);
  HX_ASSERT(segments->empty(), "None empty data array.");
  Lock lock(s->system, MUTEX_SHARED_LOCK_SHARED);
  if (hx_strand_is_stale(s)) return stale("SR1");
  if (u64 es = need_heap_readable(s->system, "SR2")) return es;
  HX_ASSERT(!s->map.empty(), "No strand mapping data.");
  // The map is learned anew, so lengths and links come from the heap as it is now and not from an
  // earlier walk. After an error it holds the part up to the segment that failed.
  start_map(s, s->map[0].address);
  u32 code = STRAND_INDEX_CORRUPT;
  while (s->map.back().address != 0) {
    std::vector<u8> bytes;
    u64 linked = 0;
    u64 es = read_segment(s, s->map.back().address, code, &bytes, &linked);
    if (es == 0) es = extend_map(s, bytes.size(), linked, code);
    if (es) {
      // The caller gets the whole strand or nothing, not the segments before the damage.
      segments->clear();
      return es;
    }
    segments->push_back(std::move(bytes));
    code = STRAND_DATA_CORRUPT;
  }
  return 0;
}

// Moves *offset back to the start of the segment holding it: with segments of 50 and 60 bytes, 70
// becomes 50. Without a segment wanted, 110 is accepted as the end and stays 110. On an error
// *offset keeps its value.
u64 hx_strand_seek(hx_strand* s, log_object* lg, u64* offset, std::vector<u8>* segment) {
  (void)lg;
  check_strand(s);
  if (segment != nullptr) segment->clear();
  Lock lock(s->system, MUTEX_SHARED_LOCK_SHARED);
  if (hx_strand_is_stale(s)) return stale("SS1");
  if (u64 es = need_heap_readable(s->system, "SS2")) return es;
  size_t entry = 0;
  u64 es = locate(s, *offset, segment, &entry);
  if (es) return es;
  *offset = s->map[entry].offset;
  return 0;
}

// ------------------------------------------------------------ changing

u64 hx_strand_write(hx_strand* s, log_object* lg, u64 offset, const hx_block* bytes) {
  (void)lg;
  // Either overwrites one whole segment with as many bytes, or appends a segment at the strand's
  // end. The offset must be a segment's start or that end; nothing is split or joined.
  check_strand(s);
  HX_ASSERT(bytes != nullptr && bytes->length != 0 && bytes->length <= 0xFFFFFFFFu,
            "Attempt to store NULL data in heap.");
  HX_ASSERT(!s->map.empty(), "No strand mapping data.");
  hx_strand_system* sys = s->system;
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (hx_strand_is_stale(s)) return stale("SW1");
  if (u64 es = need_heap_writable(sys, "SW2")) return es;
  size_t entry = 0;
  if (u64 es = locate(s, offset, nullptr, &entry)) return es;
  if (s->map[entry].offset != offset) {
    return es_create(STRAND_INCONSISTENT, "Attempt to write strand data unaligned.");
  }
  if (entry == s->map.size() - 1 && s->map[entry].address != 0) {
    // The chain goes on past what is known: learn this segment's length.
    if (u64 es = locate(s, offset + 1, nullptr, &entry)) return es;
    // The second search is needed when the segment is one byte long: offset + 1 is then the start
    // of the next entry, and the search above returned that one. Both together make sure map[entry
    // + 1] exists for the length test below.
    if (u64 es = locate(s, offset, nullptr, &entry)) return es;
    if (s->map[entry].offset != offset) {
      return es_create(STRAND_INCONSISTENT, "Attempt to write strand data oddly unaligned.");
    }
  }
  const u8* data = static_cast<const u8*>(bytes->address);
  const u32 length = static_cast<u32>(bytes->length);
  if (s->map[entry].address != 0) {
    // The next entry's offset less this one's is the stored length. Address and length stay as
    // they are, so an overwrite leaves the map valid.
    if (s->map[entry + 1].offset - s->map[entry].offset != length) {
      return es_create(STRAND_INCONSISTENT,
                       "Attempt to write strand data with different alignment.");
    }
    return recode_heap(hx_disk_heap_overwrite(sys->heap, s->map[entry].address, data, length, true),
                       STRAND_DATA_CORRUPT);
  }
  if (entry == 0) {
    // No segment at all: the index element names no chain, and a new one
    // would be reachable from nothing.
    return es_create(STRAND_INCONSISTENT, "Attempt to append to a strand without a segment.");
  }
  // The last segment's address goes in, to be linked to the new one, and the new segment's address
  // comes back in the same variable.
  u64 address = s->map[entry - 1].address;
  u64 es = recode_heap(hx_disk_heap_store_incremental(sys->heap, &address, data, length),
                       STRAND_DATA_CORRUPT);
  if (es) return es;
  // The old end entry becomes the new segment and a new end follows. Appending 40 bytes at 110
  // turns {110, 0} into {110, C} and adds {150, 0}.
  s->map[entry].address = address;
  s->known.insert(address);
  s->map.push_back(strand_extent{offset + length, 0});
  return 0;
}

u64 hx_strand_update(hx_strand* s, const hx_block* user_data, const hx_block* first_segment,
                     bool leaf_only, log_object* lg) {
  // Changes the user data, the first segment's bytes or both, in that order. They are separate
  // steps: if the second fails, the new user data stays in the index and in the strand.
  check_strand(s);
  hx_strand_system* sys = s->system;
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (hx_strand_is_stale(s)) return stale("SU1");
  if (in_previous_index(s)) return stale("SU0");
  if (user_data != nullptr) {
    HX_ASSERT(user_data->length == s->user_data.size(), "User data length mismatch.");
    if (u64 es = need_index(sys, "SU2")) return es;
    // Serial 0 would name the key's first element: another strand's.
    if (s->serial == 0) return inconsistent();
    hx_block kb = block_of(s->key);
    u64 es = bplustree_update_user_data(s->index, &kb, s->serial, user_data, leaf_only, lg);
    if (es) return es;
    if (user_data->length != 0) {
      const u8* b = static_cast<const u8*>(user_data->address);
      s->user_data.assign(b, b + user_data->length);
    }
  }
  if (first_segment != nullptr) {
    if (u64 es = need_heap_writable(sys, "SU3")) return es;
    if (u64 es = learn_head(s)) return es;
    // The first entry starts at 0, so the second's offset is the head's length. The overwrite is
    // in place and cannot change it; hx_strand_rewrite_head can.
    if (s->map[1].offset != first_segment->length) {
      return es_create(STRAND_INCONSISTENT, "Attempt to update user data with incorrect size.");
    }
    return recode_heap(hx_disk_heap_overwrite(sys->heap, s->map[0].address,
                                              static_cast<const u8*>(first_segment->address),
                                              static_cast<u32>(first_segment->length), true),
                       STRAND_DATA_CORRUPT);
  }
  return 0;
}

u64 hx_strand_rewrite_head(hx_strand* s, const hx_block* key, const hx_block* user_data,
                           const hx_block* first_segment, bool allow_resize, log_object* lg) {
  check_strand(s);
  HX_ASSERT(first_segment != nullptr && first_segment->length != 0 &&
                first_segment->length <= 0xFFFFFFFFu,
            "Attempt to store NULL data in heap.");
  hx_strand_system* sys = s->system;
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (hx_strand_is_stale(s)) return stale("SH1");
  if (in_previous_index(s)) return stale("SH0");
  if (u64 es = need_heap_writable(sys, "SH2")) return es;
  if (u64 es = need_index(sys, "SH3")) return es;
  HX_ASSERT(!s->map.empty(), "No strand mapping data.");
  const u64 a0 = s->map[0].address;
  // Another strand object may have replaced or deleted the element since this one was opened.
  // Going on would free a head that is no longer this strand's. At serial 0 there is no element to
  // compare.
  if (s->serial != 0) {
    bool found = false;
    u64 value = 0;
    if (u64 es = find_element(s, lg, &found, &value)) return es;
    if (!found || value != a0) return inconsistent();
  }
  if (u64 es = learn_head(s)) return es;
  // The second segment's address, or 0 when the head is the whole chain; the new head is linked to
  // it.
  const u64 a1 = s->map[1].address;
  const i64 delta = static_cast<i64>(first_segment->length) - static_cast<i64>(s->map[1].offset);
  if (delta != 0 && !allow_resize) {
    return es_create(STRAND_HEAD_SIZE, "Old first data is a different size.");
  }
  // The new head is stored, linked to the second segment, and synced before
  // the index names it; the element is then swapped in one commit. A crash
  // anywhere leaves the old head or the new one indexed, the tail shared.
  u64 head = 0;
  u64 es = recode_heap(hx_disk_heap_store(sys->heap, static_cast<const u8*>(first_segment->address),
                                          static_cast<u32>(first_segment->length), a1, &head),
                       STRAND_DATA_CORRUPT);
  if (es) return es;
  es = recode_heap(hx_disk_heap_flush(sys->heap, false), STRAND_DATA_WRITE);
  u32 serial = 0;
  if (es == 0) {
    hx_block kb = block_of(s->key);
    u64 old_value = 0;
    // A strand whose element was already deleted has serial 0 and nothing to replace, so it gets a
    // new element.
    es = s->serial != 0 ? bplustree_replace(s->index, &kb, s->serial, key, user_data, head, lg,
                                            &old_value, &serial)
                        : bplustree_insert(s->index, key, user_data, head, lg, &serial);
  }
  if (es) {
    // As in create, the head is freed only while the index is open. Otherwise the swap may have
    // reached the journal, and the element would name a freed head.
    if (bplustree_is_open(s->index)) {
      u64 de = hx_disk_heap_delete(sys->heap, head);
      if (de) es_free(de);  // leaked until a repair; it names no element
    }
    return es;
  }
  if (a0 != 0) {
    // The element is committed; a head that cannot be freed only leaks.
    u64 de = hx_disk_heap_delete(sys->heap, a0);
    if (de) {
      hx_disk_log(lg, LOG_WARNING, "Old strand head at %#" PRIx64 " not freed: %s", a0,
                  es_message(de, 0));
      es_free(de);
    }
    // The heap may give the freed address out again. Left in the set, a later segment stored there
    // would be taken for a loop by extend_map.
    s->known.erase(a0);
  }
  s->map[0].address = head;
  s->known.insert(head);
  // Later segments move by the change in the head's length: from 50 to 70 bytes, delta is 20 and
  // offsets 50 and 110 become 70 and 130. A negative delta works too, since unsigned addition
  // wraps around.
  for (size_t i = 1; i < s->map.size(); i++) s->map[i].offset += delta;
  s->serial = serial;
  const u8* k = static_cast<const u8*>(key->address);
  s->key.assign(k, k + key->length);
  if (user_data != nullptr && user_data->length != 0) {
    const u8* u = static_cast<const u8*>(user_data->address);
    s->user_data.assign(u, u + user_data->length);
  }
  return 0;
}

// Removes the element first and the chain after it, so a stop in between leaves a chain without an
// element and not an element naming freed blocks. *closed tells the caller whether the strand
// object is gone.
u64 hx_strand_delete(hx_strand* s, log_object* lg, bool* closed) {
  check_strand(s);
  *closed = false;
  hx_strand_system* sys = s->system;
  u64 es = 0;
  {
    Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (hx_strand_is_stale(s)) return stale("SD1");
    if (in_previous_index(s)) return stale("SD0");
    if (u64 e = need_heap_writable(sys, "SD2")) return e;
    HX_ASSERT(!s->map.empty(), "No strand mapping data.");
    const u64 a0 = s->map[0].address;
    if (s->serial != 0) {
      if (u64 e = need_index(sys, "SD3")) return e;
      bool found = false;
      u64 value = 0;
      if (u64 e = find_element(s, lg, &found, &value)) return e;
      if (!found || value != a0) return inconsistent();
      hx_block kb = block_of(s->key);
      if (u64 e = bplustree_delete(s->index, &kb, s->serial, lg, &value)) return e;
      // Records that the index part is done. If freeing the chain fails and the strand stays open,
      // a second delete skips the index and goes straight to the heap.
      s->serial = 0;
    }
    if (a0 == 0) {
      *closed = true;
    } else {
      bool initial_deleted = false;
      es = hx_disk_heap_delete_incremental(sys->heap, a0, &initial_deleted);
      *closed = initial_deleted;
      if (es) {
        es_add(es, "Error deleting disk heap data.");
        recode_heap(es, STRAND_INDEX_CORRUPT);
      }
    }
  }
  // This can happen along with an error: once the first data list is freed the strand has no
  // start, even if the rest of the chain could not be freed. The caller must not touch or close it
  // after *closed is true.
  if (*closed) hx_strand_close(s);
  return es;
}

// ------------------------------------------------------------ quarantine

namespace {

// Every data list of the chain that reads, in order, each as one capture;
// the first that does not read ends the walk with a capture of its error
// alone. A link back into the chain ends it too.
u64 attach_chain(hx_quarantine_event* event, hx_strand* s, log_object* lg) {
  // The walk takes only the first address from the map and follows the links on disk, with its own
  // set to notice a loop.
  std::unordered_set<u64> seen;
  u64 address = s->map.empty() ? 0 : s->map[0].address, offset = 0;
  for (u32 n = 0; address != 0; n++) {
    if (!seen.insert(address).second) {
      const std::string text = "Strand segment " + std::to_string(n) + " at address " +
                               std::to_string(address) + " loops back into the chain.";
      return hx_quarantine_event_attach(event, lg, 0, text.c_str(), nullptr, 0);
    }
    std::vector<u8> bytes;
    u64 linked = 0;
    u64 rs = hx_disk_heap_read(s->system->heap, address, &bytes, &linked);
    // A segment that does not read is a finding to record, not a failure of the walk. Only a
    // failed attach is returned as an error.
    if (rs) {
      const std::string text = "Strand segment " + std::to_string(n) + " at address " +
                               std::to_string(address) +
                               " does not read: " + es_text(rs, ES_LAYOUT_LINE);
      es_free(rs);
      return hx_quarantine_event_attach(event, lg, 0, text.c_str(), nullptr, 0);
    }
    const std::string text = "Strand segment " + std::to_string(n) + " at address " +
                             std::to_string(address) + ", offset " + std::to_string(offset) + ", " +
                             std::to_string(bytes.size()) + " bytes.";
    if (u64 es = hx_quarantine_event_attach(event, lg, 0, text.c_str(), bytes.data(), bytes.size()))
      return es;
    offset += bytes.size();
    // The next segment comes from the link just read. For segments of 50 and 60 bytes the second
    // capture is named segment 1, offset 50, 60 bytes.
    address = linked;
  }
  return 0;
}

}  // namespace

u64 hx_strand_quarantine(hx_quarantine* store, hx_strand* s, hx_quarantine_event** event,
                         log_object* lg) {
  check_strand(s);
  HX_ASSERT(event != nullptr && *event == nullptr, "Quarantine event must be empty.");
  hx_strand_system* sys = s->system;
  // Held exclusively throughout, so the leaf and the chain captured belong to the same state of
  // the strand.
  Lock lock(sys, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (hx_strand_is_stale(s)) return stale("SQ1");
  const std::string name = sys->description + " strand";
  u64 es = hx_quarantine_event_create(store, lg, 0, name.c_str(), event);
  // Once the event exists, later errors leave it in *event with what was attached so far, and it
  // is the caller's.
  if (es) return es;
  // At serial 0 no element names this strand any more, and the tree would
  // read serial 0 as the key's first element: another strand's leaf.
  if (s->serial != 0 && s->index != nullptr && bplustree_is_open(s->index)) {
    hx_block kb = block_of(s->key);
    hx_block* user_data = nullptr;
    es = bplustree_quarantine_node(*event, s->index, &kb, s->serial, &user_data, lg);
    // The block is handed over by the call and not needed here, so it is destroyed before the
    // error is looked at.
    if (user_data != nullptr) hx_block_destroy(user_data);
    if (es) return es;
  }
  // An unreadable heap is no error: the event then holds only what the index gave.
  if (hx_disk_heap_is_readable(sys->heap)) es = attach_chain(*event, s, lg);
  return es;
}

// Takes no lock, as the count is atomic, and makes no staleness test: a stale strand must still be
// closed, or the count would never come down.
void hx_strand_close(hx_strand* s) {
  check_strand(s);
  i32 after = s->system->open_strands.fetch_sub(1) - 1;
  HX_ASSERT(after >= 0, "Open strand count became negative.");
  s->mag1 = ~STRAND_MAG1;
  s->mag2 = ~STRAND_MAG2;
  delete s;
}

// ------------------------------------------------------------ fields

bool hx_strand_is_stale(const hx_strand* s) {
  // The answer holds only while the system's mutex is held, which is why the calls above ask after
  // locking. Without it the generation may advance right after the test.
  check_strand(s);
  return s->generation != s->system->generation.load();
}

// The reference points into the strand: hx_strand_rewrite_head changes what it shows, and closing
// the strand ends it.
const std::vector<u8>& hx_strand_get_key(const hx_strand* s) {
  check_strand(s);
  return s->key;
}

u32 hx_strand_get_serial(const hx_strand* s) {
  check_strand(s);
  return s->serial;
}

const std::vector<u8>& hx_strand_get_user_data(const hx_strand* s) {
  check_strand(s);
  return s->user_data;
}

// Tells what the map knows and reads nothing. A strand just opened gives 0 and not complete; with
// {0, A}, {50, B} known it gives 50, not complete; once {110, 0} is there, 110 and complete. An
// empty strand is 0 and complete.
void hx_strand_get_length(const hx_strand* s, u64* length, bool* complete) {
  check_strand(s);
  *length = s->map.empty() ? 0 : s->map.back().offset;
  *complete = !s->map.empty() && s->map.back().address == 0;
}

// All bits set stands for no first segment, where the map itself uses 0.
u64 hx_strand_get_address(const hx_strand* s) {
  check_strand(s);
  return s->map.empty() || s->map[0].address == 0 ? ~u64{0} : s->map[0].address;
}
