/*
 * Keeps a cluster's table of blocklets in memory as packed entries and converts it to and from the
 * part of the cluster header record that starts at offset 168. Live blocklets fill the entry array
 * from the front and compacted ones from the back, so the two share one capacity. Changes made
 * through add, set_entry, set_flags and set_reference_count also move running counters of flags
 * and unreferenced lengths, which spares callers a scan. Reference counts sit in an array of their
 * own with their own digest, so changing one leaves the cached digest of the entries usable.
 * Loading expects verify_record to have compared the digests, as deserialise compares none.
 */
#include "zarnel/cluster/zn_cluster_blocklets.h"

#include <cmath>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

// One table, held in a block of its own plus three arrays sized once from the pool's settings.
// Live entry i uses slot i, and compacted entry k uses slot capacity - 1 - k, in all three arrays.
// The flag and unreferenced counters cover live entries and leave compacted ones out.
struct zn_cluster_blocklets {
  u32 mag1;                         // ZN_KIND_CLUSTER_BLOCKLETS while alive
  const zn_settings* settings;      // the pool's
  zn_states* states;                // the pool's
  u32 capacity;                     // entries, blocklets and compacted together
  u32 count;                        // blocklet entries, indices [0, count)
  u32 compacted_count;              // compacted entries, [capacity - compacted, capacity)
  u32 placeholder_count;            // entries with PLACEHOLDER
  u32 skipped_compression_count;    // entries with SKIPPED_COMPRESSION
  u32 skipped_dedupe_count;         // entries with SKIPPED_DEDUPE
  u32 rcvol_count;                  // entries with RCVOL
  u32 unreferenced_count;           // count 0 without SUSPECT
  u32 unreferenced_suspect_count;   // count 0 with SUSPECT
  // Together with the suspect length below, this gives the bytes held by entries whose count is 0.
  // Each entry contributes its length on joining a bucket and must take the same length out on
  // leaving.
  u64 unreferenced_length;          // their serialised lengths
  u64 unreferenced_suspect_length;  // the suspect ones'
  bool new_placeholder;             // a placeholder was added since the last take
  bool override_present;            // every entry reads override_value
  u32 override_value;               // the override
  // Has to be cleared by whatever changes packed entries or the number of them, or serialise would
  // store a digest that no longer matches the bytes. Reference counts lie outside the digested
  // part.
  bool digest_valid;                // digest is the main digest of the entries
  u8 digest[16];                    // MD5 of the serialised main part
  u32 width_serialised;             // bytes of the serialised-length field
  u32 width_length;                 // bytes of the length and data-length fields
  u32 hash_width;                   // bytes of the hash field
  u32 entry_size;                   // bytes of one packed entry
  u32 record_size;                  // bytes of the header record
  // Kept apart from the packed entries because they are stored in front of them, under a separate
  // digest.
  u32* reference_counts;            // capacity stored counts
  // Rebuilt on load by adding up serialised lengths, so the order of the entries has to be the
  // order of the bodies.
  u32* offsets;                     // capacity body offsets, never stored
  u8* entries;                      // capacity x entry_size packed entries
  u32 mag2;                         // ZN_CLUSTER_BLOCKLETS_MAG2 while alive
};

namespace {

// The flags that have a counter. A bit added here needs a row in the table in count_flags too, and
// a row there has no effect unless its bit is in this mask.
constexpr u32 kCountedFlags = ZN_BLOCKLET_FLAG_PLACEHOLDER | ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION |
                              ZN_BLOCKLET_FLAG_SKIPPED_DEDUPE | ZN_BLOCKLET_FLAG_RCVOL;

// Reads a little-endian number byte by byte, so p needs no alignment: the bytes 34 12 (hex) with
// width 2 give 0x1234. The width may be at most 8, as a larger one would shift past 64 bits.
u64 get_le(const u8* p, u32 width) {
  u64 v = 0;
  for (u32 i = 0; i < width; i++) v |= u64{p[i]} << (8 * i);
  return v;
}

// The counterpart of get_le. A value too large for its field asserts instead of losing its top
// bytes: width 2 takes 65535 and refuses 65536.
void put_le(u8* p, u32 width, u64 v) {
  HX_ASSERT(width >= 1 && width <= 8, "Unsupported field size.");
  // Width 8 is let through before the shift, because shifting a 64-bit value by 64 is undefined.
  HX_ASSERT(width >= 8 || v >> (8 * width) == 0, "Field is out of bounds.");
  for (u32 i = 0; i < width; i++) p[i] = static_cast<u8>(v >> (8 * i));
}

// The fields of a packed entry, in their stored order.
u8* entry_at(const zn_cluster_blocklets* t, u32 index) {
  // The index is widened first so that the product is computed in 64 bits. Slots up to capacity
  // are addressed, not just live ones, since compacted entries are reached this way too.
  return t->entries + u64{index} * t->entry_size;
}
// With a serialised width of 3 and a length width of 2, the fields start at 0 (serialised length),
// 3 (length), 5 (data length), 7 (flags) and 11 (hash). These offsets are also the stored format,
// so changing one changes how existing records are read.
u32 field_serialised(const zn_cluster_blocklets*) { return 0; }
u32 field_length(const zn_cluster_blocklets* t) { return t->width_serialised; }
u32 field_data_length(const zn_cluster_blocklets* t) {
  return t->width_serialised + t->width_length;
}
u32 field_flags(const zn_cluster_blocklets* t) { return t->width_serialised + 2 * t->width_length; }
u32 field_hash(const zn_cluster_blocklets* t) { return field_flags(t) + 4; }

// Writes the bytes of a slot and nothing else. Counters, reference count, offset and digest_valid
// are left to the caller, which is why compacted entries can use it as well.
void write_packed(zn_cluster_blocklets* t, u32 index, u32 serialised_length, u32 length,
                  u32 data_length, u32 flags, const u8* hash) {
  u8* e = entry_at(t, index);
  put_le(e + field_serialised(t), t->width_serialised, serialised_length);
  put_le(e + field_length(t), t->width_length, length);
  put_le(e + field_data_length(t), t->width_length, data_length);
  put_le(e + field_flags(t), 4, flags);
  std::memcpy(e + field_hash(t), hash, t->hash_width);
}

// The field argument is a byte offset from one of the field_ functions, and the width must be the
// one that belongs to that field.
u32 read_field(const zn_cluster_blocklets* t, u32 index, u32 field, u32 width) {
  return static_cast<u32>(get_le(entry_at(t, index) + field, width));
}

// The count to judge an entry by. While an override is set it hides the stored counts without
// changing them.
u32 reference_count(const zn_cluster_blocklets* t, u32 index) {
  return t->override_present ? t->override_value : t->reference_counts[index];
}

// The flag counters follow one entry's flags from `before` to `after`.
void count_flags(zn_cluster_blocklets* t, u32 before, u32 after) {
  const u32 changed = (before ^ after) & kCountedFlags;
  if (changed == 0) return;
  struct counted {
    u32 bit;
    u32 zn_cluster_blocklets::*counter;
  };
  static const counted kCounters[] = {
      {ZN_BLOCKLET_FLAG_PLACEHOLDER, &zn_cluster_blocklets::placeholder_count},
      {ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION, &zn_cluster_blocklets::skipped_compression_count},
      {ZN_BLOCKLET_FLAG_SKIPPED_DEDUPE, &zn_cluster_blocklets::skipped_dedupe_count},
      {ZN_BLOCKLET_FLAG_RCVOL, &zn_cluster_blocklets::rcvol_count},
  };
  for (const counted& c : kCounters) {
    if ((changed & c.bit) == 0) continue;
    if ((after & c.bit) != 0) {
      t->*c.counter += 1;
      // Raised when an entry gains the flag. Losing the flag does not lower it again; that is left
      // to the take, clear and load functions.
      if (c.bit == ZN_BLOCKLET_FLAG_PLACEHOLDER) t->new_placeholder = true;
    } else {
      t->*c.counter -= 1;
    }
  }
}

// The four steps of the unreferenced accounting.
void add_unreferenced(zn_cluster_blocklets* t, u32 serialised_length) {
  // The entry must already be included in count. A first blocklet added with count 0 needs count
  // to be 1 here, which is why add raises count before it joins a bucket.
  HX_ASSERT(t->unreferenced_count < t->count, "Unreferenced blocklet count is too high.");
  t->unreferenced_count += 1;
  t->unreferenced_length += serialised_length;
}
void add_suspect(zn_cluster_blocklets* t, u32 serialised_length) {
  HX_ASSERT(u64{t->unreferenced_count} + t->unreferenced_suspect_count <= t->count,
            "Unreferenced blocklet count is too high.");
  t->unreferenced_suspect_count += 1;
  t->unreferenced_suspect_length += serialised_length;
}
void remove_unreferenced(zn_cluster_blocklets* t, u32 serialised_length) {
  // Both the count and the length are tested before subtracting, since an unsigned value going
  // below 0 would wrap to a huge one.
  HX_ASSERT(t->unreferenced_count != 0, "Unreferenced blocklet count is too low.");
  HX_ASSERT(t->unreferenced_length >= serialised_length,
            "Unreferenced blocklet length is too low.");
  t->unreferenced_count -= 1;
  t->unreferenced_length -= serialised_length;
}
void remove_suspect(zn_cluster_blocklets* t, u32 serialised_length) {
  HX_ASSERT(t->unreferenced_suspect_count != 0, "Unreferenced blocklet count is too low.");
  HX_ASSERT(t->unreferenced_suspect_length >= serialised_length,
            "Unreferenced suspect blocklet length is too low.");
  t->unreferenced_suspect_count -= 1;
  t->unreferenced_suspect_length -= serialised_length;
}
// An entry with reference count 0 belongs to exactly one bucket, chosen by its SUSPECT flag. An
// entry with a count above 0 belongs to neither.
void join_bucket(zn_cluster_blocklets* t, u32 flags, u32 serialised_length) {
  if ((flags & ZN_BLOCKLET_FLAG_SUSPECT) != 0) {
    add_suspect(t, serialised_length);
  } else {
    add_unreferenced(t, serialised_length);
  }
}
// Needs the flags and serialised length the entry had when it joined. Passing the new values after
// a change would take it out of the wrong bucket or leave a wrong length behind.
void leave_bucket(zn_cluster_blocklets* t, u32 flags, u32 serialised_length) {
  if ((flags & ZN_BLOCKLET_FLAG_SUSPECT) != 0) {
    remove_suspect(t, serialised_length);
  } else {
    remove_unreferenced(t, serialised_length);
  }
}

// For starting over, when the entries are dropped or about to be counted afresh. The entry counts
// themselves are not touched.
void reset_counters(zn_cluster_blocklets* t) {
  t->placeholder_count = 0;
  t->skipped_compression_count = 0;
  t->skipped_dedupe_count = 0;
  t->rcvol_count = 0;
  t->unreferenced_count = 0;
  t->unreferenced_suspect_count = 0;
  t->unreferenced_length = 0;
  t->unreferenced_suspect_length = 0;
  t->new_placeholder = false;
}

void check_index(const zn_cluster_blocklets* t, u32 index) {
  HX_ASSERT(index < t->count, "Blocklet is out of bounds.");
}

// Bytes of the record from offset 168 up to the main digest.
u64 main_room(const zn_cluster_blocklets* t) {
  return t->record_size - u64{ZN_CLUSTER_RECORD_BLOCKLETS} - 16;
}

}  // namespace

// ------------------------------------------------------------------ sizing

u32 zn_cluster_blocklets_field_width(u64 v) {
  // The fewest bytes that hold v, from 1 to 4: 255 needs 1, 256 needs 2 and 65536 needs 3. Larger
  // values stay at 4, so v has to fit in 32 bits.
  if (v < 0x100) return 1;
  if (v < 0x10000) return 2;
  if (v < 0x1000000) return 3;
  return 4;
}

// Sets how many entries a cluster of this pool can have. A body 100 times the mean length gives y
// of about 109.99, so n is 110, or 220 when there is an initial compression function. The mean
// length must not be 0, as it is divided by.
u32 zn_cluster_blocklets_get_maximum_count(const zn_settings* settings, zn_states* states) {
  const u64 body = static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterBodySize));
  const u64 mean =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MeanBlockletLength));
  const u64 x = body / mean;
  // About x + sqrt(x): room for the scatter of blocklet lengths around the mean.
  const double y = static_cast<double>(x) +
                   2.33 * std::pow(10.0, 0.501 * std::log10(static_cast<double>(x)) - 0.37);
  // The cast drops the fraction and the 1 makes up for it, so even a body shorter than the mean
  // gets one entry.
  u64 n = static_cast<u64>(y) + 1;
  // Compressed blocklets are smaller, so twice as many fit.
  if (zn_states_get_initial_compression_function(states, settings) != 0) n *= 2;
  HX_ASSERT(n <= 0xFFFFFFFE, "Blocklets type overflow.");
  return static_cast<u32>(n);
}

// The serialised length can be 4 more than the largest length, so its field may need an extra
// byte. With a maximum of 65535 it takes 3 bytes and the two lengths take 2 each; with 4 for the
// flags and a 16-byte hash an entry is 27 bytes.
u32 zn_cluster_blocklets_get_entry_size(const zn_settings* settings) {
  const u64 max =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  return zn_cluster_blocklets_field_width(max + 4) + 2 * zn_cluster_blocklets_field_width(max) + 4 +
         static_cast<u32>(zn_settings_get_hash_width(settings));
}

// Room for a full table: each entry needs its packed bytes plus a 4-byte reference count, and the
// 200 is the 168 bytes ahead of the blocklets plus two 16-byte digests. For 110 entries of 27
// bytes that is 110 x 31 + 200 = 3610 before rounding.
u32 zn_cluster_blocklets_get_record_size(const zn_settings* settings, zn_states* states) {
  const u64 capacity = zn_cluster_blocklets_get_maximum_count(settings, states);
  const u64 round =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterHeaderRoundUpSize_));
  return static_cast<u32>(
      misc_round_up(capacity * (zn_cluster_blocklets_get_entry_size(settings) + 4) + 200, round));
}

// ------------------------------------------------------------------ lifecycle

zn_cluster_blocklets* zn_cluster_blocklets_create(const zn_settings* settings, zn_states* states) {
  // The settings and states pointers are kept for duplicate and stay owned by the pool, so both
  // must outlive the table. Zeroing leaves the table empty, with no override and no valid digest.
  auto* t = static_cast<zn_cluster_blocklets*>(mb_allocate(sizeof(zn_cluster_blocklets)));
  std::memset(t, 0, sizeof(*t));
  t->mag1 = ZN_KIND_CLUSTER_BLOCKLETS;
  t->settings = settings;
  t->states = states;
  t->capacity = zn_cluster_blocklets_get_maximum_count(settings, states);
  const u64 max =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  t->width_serialised = zn_cluster_blocklets_field_width(max + 4);
  t->width_length = zn_cluster_blocklets_field_width(max);
  t->hash_width = static_cast<u32>(zn_settings_get_hash_width(settings));
  t->entry_size = zn_cluster_blocklets_get_entry_size(settings);
  t->record_size = zn_cluster_blocklets_get_record_size(settings, states);
  t->reference_counts = static_cast<u32*>(mb_allocate(u64{t->capacity} * 4));
  t->offsets = static_cast<u32*>(mb_allocate(u64{t->capacity} * 4));
  t->entries = static_cast<u8*>(mb_allocate(u64{t->capacity} * t->entry_size));
  std::memset(t->reference_counts, 0, u64{t->capacity} * 4);
  std::memset(t->offsets, 0, u64{t->capacity} * 4);
  std::memset(t->entries, 0, u64{t->capacity} * t->entry_size);
  t->mag2 = ZN_CLUSTER_BLOCKLETS_MAG2;
  zn_cluster_blocklets_check(t);
  return t;
}

zn_cluster_blocklets* zn_cluster_blocklets_duplicate(const zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  zn_cluster_blocklets* copy = zn_cluster_blocklets_create(table->settings, table->states);
  zn_cluster_blocklets_copy(copy, table);
  return copy;
}

// Makes the destination equal to the source, including counters, override and cached digest, while
// each keeps its own arrays. Both tables must have the same capacity and entry size, because the
// arrays are not resized.
void zn_cluster_blocklets_copy(zn_cluster_blocklets* destination,
                               const zn_cluster_blocklets* source) {
  zn_cluster_blocklets_check(destination);
  zn_cluster_blocklets_check(source);
  // Copying a table onto itself has nothing to do, and memcpy must not be given overlapping
  // blocks.
  if (destination == source) return;
  HX_ASSERT(
      destination->capacity == source->capacity && destination->entry_size == source->entry_size,
      "Tables of different pools.");
  // The struct copy below overwrites these pointers with the source's. Unless they are put back,
  // the two tables would share arrays and destroy would free them twice.
  u32* counts = destination->reference_counts;
  u32* offsets = destination->offsets;
  u8* entries = destination->entries;
  std::memcpy(destination, source, sizeof(*destination));
  destination->reference_counts = counts;
  destination->offsets = offsets;
  destination->entries = entries;
  std::memcpy(counts, source->reference_counts, u64{source->capacity} * 4);
  std::memcpy(offsets, source->offsets, u64{source->capacity} * 4);
  // The whole capacity is copied rather than the first count entries, since compacted entries sit
  // at the far end.
  std::memcpy(entries, source->entries, u64{source->capacity} * source->entry_size);
}

void zn_cluster_blocklets_destroy(zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  // The marks are inverted before the memory is released, so they no longer match what check
  // expects.
  table->mag1 = ~ZN_KIND_CLUSTER_BLOCKLETS;
  table->mag2 = ~ZN_CLUSTER_BLOCKLETS_MAG2;
  mb_free(table->reference_counts);
  mb_free(table->offsets);
  mb_free(table->entries);
  mb_free(table);
}

void zn_cluster_blocklets_check(const zn_cluster_blocklets* table) {
  HX_ASSERT(table != nullptr, "Cluster_Blocklets is NULL.");
  HX_ASSERT(table->mag1 == ZN_KIND_CLUSTER_BLOCKLETS, "Cluster_Blocklets MAG1.");
  HX_ASSERT(table->mag2 == ZN_CLUSTER_BLOCKLETS_MAG2, "Cluster_Blocklets MAG2.");
  // The live entries growing up and the compacted ones growing down must not overlap. The sum is
  // taken in 64 bits so that it cannot wrap.
  HX_ASSERT(u64{table->count} + table->compacted_count <= table->capacity,
            "Invalid blocklet count.");
  HX_ASSERT(table->unreferenced_count <= table->count,
            "Unreferenced blocklet count exceeds blocklet count.");
}

// Empties the table without touching the arrays; old bytes beyond the counts are ignored. An
// override is dropped too, so entries added next are judged by their own counts.
void zn_cluster_blocklets_clear(zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  table->count = 0;
  table->compacted_count = 0;
  reset_counters(table);
  table->digest_valid = false;
  table->override_present = false;
  table->override_value = 0;
}

// ------------------------------------------------------------------ entries

void zn_cluster_blocklets_add(zn_cluster_blocklets* table, u32 reference_count, u32 length,
                              u32 data_length, u32 offset, u32 serialised_length, u32 flags,
                              const u8* hash) {
  zn_cluster_blocklets_check(table);
  HX_ASSERT(table->count < table->capacity, "Blocklet array is full.");
  HX_ASSERT((flags & ZN_BLOCKLET_FLAG_COMPACTED) == 0, "Must not set compacted flag.");
  // The new entry takes the slot of the most recently compacted one.
  if (table->count + table->compacted_count >= table->capacity) table->compacted_count -= 1;
  const u32 i = table->count;
  write_packed(table, i, serialised_length, length, data_length, flags, hash);
  table->count += 1;
  table->reference_counts[i] = reference_count;
  table->offsets[i] = offset;
  count_flags(table, 0, flags);
  // Comes after count was raised, as add_unreferenced requires. The count passed in decides here,
  // not an override.
  if (reference_count == 0) join_bucket(table, flags, serialised_length);
  table->digest_valid = false;
}

// Remembers the lengths and hash of a blocklet that has no body here. When the table is full the
// call does nothing, so callers cannot rely on the entry being there afterwards.
void zn_cluster_blocklets_add_compacted(zn_cluster_blocklets* table, u32 length, u32 data_length,
                                        u32 flags, const u8* hash) {
  zn_cluster_blocklets_check(table);
  if (table->count + table->compacted_count >= table->capacity) return;
  // The compression flags describe stored bytes, and there are none. PLACEHOLDER is set in the
  // entry but does not go through count_flags, so placeholder_count and the new-placeholder flag
  // stay as they are.
  const u32 stored =
      (flags & ~(ZN_BLOCKLET_FLAG_COMPRESSED | ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION)) |
      ZN_BLOCKLET_FLAG_COMPACTED | ZN_BLOCKLET_FLAG_PLACEHOLDER;
  const u32 i = table->capacity - 1 - table->compacted_count;
  write_packed(table, i, 0, length, data_length, stored, hash);
  table->reference_counts[i] = 0;
  table->offsets[i] = 0;
  table->compacted_count += 1;
  table->digest_valid = false;
}

// The reference count reported is the override while there is one; the offset and the packed
// fields are as stored.
void zn_cluster_blocklets_get_entry(const zn_cluster_blocklets* table, u32 index,
                                    zn_cluster_blocklet_entry* entry) {
  zn_cluster_blocklets_check(table);
  check_index(table, index);
  entry->reference_count = reference_count(table, index);
  entry->offset = table->offsets[index];
  entry->serialised_length = zn_cluster_blocklets_get_serialised_length(table, index);
  entry->length = zn_cluster_blocklets_get_length(table, index);
  entry->data_length = zn_cluster_blocklets_get_data_length(table, index);
  entry->flags = zn_cluster_blocklets_get_flags(table, index);
  zn_blocklet_hash_initialise(&entry->hash, zn_cluster_blocklets_get_hash(table, index),
                              table->hash_width);
}

void zn_cluster_blocklets_get_compacted_entry(const zn_cluster_blocklets* table, u32 k,
                                              zn_cluster_blocklet_entry* entry) {
  zn_cluster_blocklets_check(table);
  HX_ASSERT(k < table->compacted_count, "Blocklet is out of bounds.");
  // k counts in the order of adding, so 0 is the oldest, in the last slot. With capacity 110, k =
  // 2 is slot 107.
  const u32 i = table->capacity - 1 - k;
  entry->reference_count = 0;
  entry->offset = 0;
  entry->serialised_length = 0;
  entry->length = read_field(table, i, field_length(table), table->width_length);
  entry->data_length = read_field(table, i, field_data_length(table), table->width_length);
  entry->flags = read_field(table, i, field_flags(table), 4);
  zn_blocklet_hash_initialise(&entry->hash, entry_at(table, i) + field_hash(table),
                              table->hash_width);
}

// Overwrites an entry without adjusting the flag or unreferenced counters, so the caller has to
// keep those right. set_entry does the same write with the accounting around it.
void zn_cluster_blocklets_put_entry(zn_cluster_blocklets* table, u32 index,
                                    const zn_cluster_blocklet_entry* entry) {
  zn_cluster_blocklets_check(table);
  check_index(table, index);
  // write_packed copies as many hash bytes as the table's width says, whatever the entry holds.
  HX_ASSERT(entry->hash.width == table->hash_width, "Hash width differs from the pool's.");
  write_packed(table, index, entry->serialised_length, entry->length, entry->data_length,
               entry->flags, entry->hash.bytes);
  table->reference_counts[index] = entry->reference_count;
  table->offsets[index] = entry->offset;
  table->digest_valid = false;
}

void zn_cluster_blocklets_set_entry(zn_cluster_blocklets* table, u32 index,
                                    const zn_cluster_blocklet_entry* entry) {
  zn_cluster_blocklets_check(table);
  check_index(table, index);
  // The old values are read before the write, because they are needed to undo the entry's share of
  // the counters and the write destroys them.
  const u32 old_flags = zn_cluster_blocklets_get_flags(table, index);
  const u32 old_count = reference_count(table, index);
  const u32 old_serialised = zn_cluster_blocklets_get_serialised_length(table, index);
  zn_cluster_blocklets_put_entry(table, index, entry);
  count_flags(table, old_flags, entry->flags);
  const u32 new_count = reference_count(table, index);
  if (old_count == 0) {
    // Leaving before joining matters when all entries are unreferenced: joining first would find
    // unreferenced_count equal to count and assert. It is also done when the bucket stays the
    // same, since the serialised length may differ.
    leave_bucket(table, old_flags, old_serialised);
    if (new_count == 0) join_bucket(table, entry->flags, entry->serialised_length);
  } else if (new_count == 0) {
    join_bucket(table, entry->flags, entry->serialised_length);
  }
  table->digest_valid = false;
}

// The index must be below count, as it is not checked here or in the single-field accessors that
// follow.
void zn_cluster_blocklets_set_flags(zn_cluster_blocklets* table, u32 index, u32 flags) {
  const u32 old_flags = zn_cluster_blocklets_get_flags(table, index);
  count_flags(table, old_flags, flags);
  put_le(entry_at(table, index) + field_flags(table), 4, flags);
  // An unreferenced entry changes bucket when its SUSPECT bit flips. Other flags do not affect the
  // bucket, and a referenced entry is in none.
  if (reference_count(table, index) == 0 && ((old_flags ^ flags) & ZN_BLOCKLET_FLAG_SUSPECT) != 0) {
    const u32 serialised = zn_cluster_blocklets_get_serialised_length(table, index);
    leave_bucket(table, old_flags, serialised);
    join_bucket(table, flags, serialised);
  }
  table->digest_valid = false;
}

void zn_cluster_blocklets_set_offset(zn_cluster_blocklets* table, u32 index, u32 offset) {
  table->offsets[index] = offset;
  table->digest_valid = false;
}

void zn_cluster_blocklets_set_reference_count(zn_cluster_blocklets* table, u32 index, u32 count) {
  const u32 old_count = reference_count(table, index);
  table->reference_counts[index] = count;
  // Only crossing zero matters to the buckets. Without an override, going from 3 to 2 changes no
  // counter, 1 to 0 joins a bucket and 0 to 1 leaves it. The main digest stays valid, as counts
  // are not part of it.
  if ((old_count == 0) == (count == 0)) return;
  const u32 flags = zn_cluster_blocklets_get_flags(table, index);
  const u32 serialised = zn_cluster_blocklets_get_serialised_length(table, index);
  if (count == 0) {
    join_bucket(table, flags, serialised);
  } else {
    leave_bucket(table, flags, serialised);
  }
}

u32 zn_cluster_blocklets_get_reference_count(const zn_cluster_blocklets* table, u32 index) {
  return reference_count(table, index);
}
// Ignores an override. This is the value serialise writes.
u32 zn_cluster_blocklets_get_stored_reference_count(const zn_cluster_blocklets* table, u32 index) {
  return table->reference_counts[index];
}
u32 zn_cluster_blocklets_get_offset(const zn_cluster_blocklets* table, u32 index) {
  return table->offsets[index];
}
u32 zn_cluster_blocklets_get_serialised_length(const zn_cluster_blocklets* table, u32 index) {
  return read_field(table, index, field_serialised(table), table->width_serialised);
}
u32 zn_cluster_blocklets_get_length(const zn_cluster_blocklets* table, u32 index) {
  return read_field(table, index, field_length(table), table->width_length);
}
u32 zn_cluster_blocklets_get_data_length(const zn_cluster_blocklets* table, u32 index) {
  return read_field(table, index, field_data_length(table), table->width_length);
}
u32 zn_cluster_blocklets_get_flags(const zn_cluster_blocklets* table, u32 index) {
  return read_field(table, index, field_flags(table), 4);
}
bool zn_cluster_blocklets_test_flags(const zn_cluster_blocklets* table, u32 index, u32 bits) {
  return (zn_cluster_blocklets_get_flags(table, index) & bits) == bits;
}
// Points into the table's own packed bytes, hash_width of them with no terminator. It shows new
// content once the slot is rewritten and is invalid after destroy.
const u8* zn_cluster_blocklets_get_hash(const zn_cluster_blocklets* table, u32 index) {
  return entry_at(table, index) + field_hash(table);
}
u64 zn_cluster_blocklets_get_hash_key(const zn_cluster_blocklets* table, u32 index) {
  // A hash shorter than 8 bytes is padded with zeros, so the key is well defined for each width.
  // Reading it little-endian gives the same key on every machine: bytes 01 02 followed by zeros
  // make 0x0201.
  u8 key[8] = {};
  std::memcpy(key, zn_cluster_blocklets_get_hash(table, index),
              table->hash_width < 8 ? table->hash_width : 8);
  return get_le(key, 8);
}
rope* zn_cluster_blocklets_get_hash_text(const zn_cluster_blocklets* table, u32 index) {
  rope* text = rope_create(nullptr);
  misc_bintohex(zn_cluster_blocklets_get_hash(table, index), table->hash_width, text);
  return text;
}
// The serialised form is 4 bytes longer than the data in it. The entry must have a stored body; a
// placeholder's serialised length of 0 leaves nothing to subtract from.
u32 zn_cluster_blocklets_get_stored_data_length(const zn_cluster_blocklets* table, u32 index) {
  return zn_cluster_blocklets_get_serialised_length(table, index) - 4;
}
u32 zn_cluster_blocklets_get_uncompressed_serialised_length(const zn_cluster_blocklets* table,
                                                            u32 index) {
  return zn_cluster_blocklets_get_length(table, index) + 4;
}
u32 zn_cluster_blocklets_get_compressed_length(const zn_cluster_blocklets* table, u32 index) {
  HX_ASSERT(zn_cluster_blocklets_test_flags(table, index, ZN_BLOCKLET_FLAG_COMPRESSED),
            "Blocklet is not compressed.");
  return zn_cluster_blocklets_get_serialised_length(table, index);
}
// The flag alone is not enough: an entry that carries it but has a serialised length does occupy
// body bytes.
bool zn_cluster_blocklets_is_placeholder(const zn_cluster_blocklets* table, u32 index) {
  return zn_cluster_blocklets_get_serialised_length(table, index) == 0 &&
         zn_cluster_blocklets_test_flags(table, index, ZN_BLOCKLET_FLAG_PLACEHOLDER);
}

// ------------------------------------------------------------------ reference counts

void zn_cluster_blocklets_set_reference_count_override(zn_cluster_blocklets* table, u64 value) {
  zn_cluster_blocklets_check(table);
  // The sentinel is tested before the range check. Removing the override brings the stored counts
  // back into view, as they were never overwritten.
  if (value == ZN_CLUSTER_BLOCKLETS_NO_OVERRIDE) {
    table->override_present = false;
    table->override_value = 0;
    return;
  }
  HX_ASSERT(value <= 0xFFFFFFFF, "Reference count override must be within the UINT32 range.");
  table->override_present = true;
  table->override_value = static_cast<u32>(value);
}

bool zn_cluster_blocklets_is_referenced(const zn_cluster_blocklets* table, u32 index,
                                        bool judge_suspect) {
  zn_cluster_blocklets_check(table);
  check_index(table, index);
  // A suspect blocklet passes for referenced whatever its count is, unless the caller asks to have
  // suspects judged like the rest.
  if (zn_cluster_blocklets_test_flags(table, index, ZN_BLOCKLET_FLAG_SUSPECT) && !judge_suspect) {
    return true;
  }
  return reference_count(table, index) != 0;
}

// ------------------------------------------------------------------ counters

u32 zn_cluster_blocklets_get_count(const zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  return table->count;
}
u32 zn_cluster_blocklets_get_capacity(const zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  return table->capacity;
}
u32 zn_cluster_blocklets_get_compacted_count(const zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  return table->compacted_count;
}
u32 zn_cluster_blocklets_get_placeholder_count(const zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  return table->placeholder_count;
}
u32 zn_cluster_blocklets_get_skipped_compression_count(const zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  return table->skipped_compression_count;
}
u32 zn_cluster_blocklets_get_skipped_dedupe_count(const zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  return table->skipped_dedupe_count;
}
u32 zn_cluster_blocklets_get_rcvol_count(const zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  return table->rcvol_count;
}
u32 zn_cluster_blocklets_get_unreferenced_count(const zn_cluster_blocklets* table,
                                                bool exclude_suspect) {
  zn_cluster_blocklets_check(table);
  return table->unreferenced_count + (exclude_suspect ? 0 : table->unreferenced_suspect_count);
}
u64 zn_cluster_blocklets_get_unreferenced_length(const zn_cluster_blocklets* table,
                                                 bool exclude_suspect) {
  zn_cluster_blocklets_check(table);
  return table->unreferenced_length + (exclude_suspect ? 0 : table->unreferenced_suspect_length);
}
// Reading the flag also clears it, so a placeholder is reported to one caller once. A caller that
// could not act on it can put it back with the setter below.
bool zn_cluster_blocklets_take_new_placeholder_flag(zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  const bool value = table->new_placeholder;
  table->new_placeholder = false;
  return value;
}
void zn_cluster_blocklets_set_new_placeholder_flag(zn_cluster_blocklets* table, bool value) {
  zn_cluster_blocklets_check(table);
  table->new_placeholder = value;
}

// Tells whether k more blocklets fit. Compacted entries are not counted as used, because add
// overwrites them. With capacity 110, 108 live and 5 unreferenced, k = 3 fails at 111 but fits
// with reclaim, at 106.
bool zn_cluster_blocklets_has_room(const zn_cluster_blocklets* table, u32 k, bool reclaim) {
  zn_cluster_blocklets_check(table);
  u64 used = table->count;
  if (reclaim) {
    HX_ASSERT(table->unreferenced_count <= table->count, "Too many unreferenced blocklets.");
    // Suspect entries stay counted as used, since only the plain unreferenced bucket is taken off.
    used -= table->unreferenced_count;
  }
  return used + k <= table->capacity;
}

u64 zn_cluster_blocklets_get_memory_size(const zn_cluster_blocklets* table) {
  zn_cluster_blocklets_check(table);
  // The 8 bytes per entry are the reference count and the offset, 4 each.
  return u64{table->capacity} * table->entry_size + u64{table->capacity} * 8 +
         sizeof(zn_cluster_blocklets);
}

// ------------------------------------------------------------------ the stored form

void zn_cluster_blocklets_serialise(zn_cluster_blocklets* table, u8* buffer) {
  zn_cluster_blocklets_check(table);
  const u64 n = table->count;
  u8* p = buffer;
  for (u64 i = 0; i < n; i++) put_le(p + 4 * i, 4, table->reference_counts[i]);
  sf_md5_buffer(p, 4 * n, p + 4 * n);
  u8* main = p + 4 * n + 16;
  const u64 entries = n * table->entry_size;
  const u64 compacted = u64{table->compacted_count} * table->entry_size;
  HX_ASSERT(4 * n + 16 + entries + compacted <= main_room(table), "Wrote too much data.");
  std::memcpy(main, table->entries, entries);
  // Compacted entries go out in slot order, which is newest first. Deserialise puts them back in
  // the same slots, so their k numbers survive a save and load.
  std::memcpy(main + entries, entry_at(table, table->capacity - table->compacted_count), compacted);
  u8* end = buffer + main_room(table);
  // The zeros are covered by the main digest, so they must be written even though they carry
  // nothing; leftover bytes would make it fail to match.
  std::memset(main + entries + compacted, 0, static_cast<u64>(end - (main + entries + compacted)));
  // If nothing but reference counts changed since the last save or load, the entries need no
  // hashing again and just the small digest above is recomputed.
  if (!table->digest_valid) {
    sf_md5_buffer(main, static_cast<u64>(end - main), table->digest);
    table->digest_valid = true;
  }
  std::memcpy(end, table->digest, 16);
}

// Replaces the table's content with n live and c compacted entries from a buffer laid out by
// serialise. Neither n nor c is in this buffer, so the caller supplies both. An override that is
// set stays in force and decides the buckets below.
void zn_cluster_blocklets_deserialise(zn_cluster_blocklets* table, const u8* buffer, u32 n, u32 c) {
  zn_cluster_blocklets_check(table);
  HX_ASSERT(u64{n} + c <= table->capacity, "Overrun!");
  for (u32 i = 0; i < n; i++)
    table->reference_counts[i] = static_cast<u32>(get_le(buffer + 4 * u64{i}, 4));
  const u8* main = buffer + 4 * u64{n} + 16;
  const u64 entries = u64{n} * table->entry_size;
  std::memcpy(table->entries, main, entries);
  std::memcpy(entry_at(table, table->capacity - c), main + entries, u64{c} * table->entry_size);
  for (u32 k = 0; k < c; k++) {
    table->reference_counts[table->capacity - c + k] = 0;
    table->offsets[table->capacity - c + k] = 0;
  }
  // Set before the loop, because joining a bucket asserts against count.
  table->count = n;
  table->compacted_count = c;
  reset_counters(table);
  // Bodies lie one after another in entry order. Serialised lengths of 100, 0 and 50 give offsets
  // 0, 100 and 100, so an entry without a body takes no space.
  u32 offset = 0;
  for (u32 i = 0; i < n; i++) {
    table->offsets[i] = offset;
    const u32 serialised = zn_cluster_blocklets_get_serialised_length(table, i);
    offset += serialised;
    const u32 flags = zn_cluster_blocklets_get_flags(table, i);
    count_flags(table, 0, flags);
    if (reference_count(table, i) == 0) join_bucket(table, flags, serialised);
  }
  // A load is not a new placeholder: the flag says what arrived since.
  table->new_placeholder = false;
  // The stored digest is adopted as it stands, not recomputed. It covers the entries just copied,
  // so the next serialise can reuse it.
  std::memcpy(table->digest, buffer + main_room(table), 16);
  table->digest_valid = true;
}

// Checks both digests of a stored record without needing a table. On failure failed_part names the
// part that did not match; on success it is left unset.
bool zn_cluster_blocklets_verify_record(const u8* buffer, u32 n, log_object*,
                                        const zn_settings* settings, zn_states* states,
                                        const char** failed_part) {
  const u64 room = zn_cluster_blocklets_get_record_size(settings, states) -
                   u64{ZN_CLUSTER_RECORD_BLOCKLETS} - 16;
  u8 digest[16];
  // Has to come first: with an n too large for the record, the digest would be read from beyond it
  // and the length subtraction further down would wrap.
  if (4 * u64{n} + 16 > room) {
    *failed_part = "blocklet reference";
    return false;
  }
  sf_md5_buffer(buffer, 4 * u64{n}, digest);
  if (std::memcmp(digest, buffer + 4 * u64{n}, 16) != 0) {
    *failed_part = "blocklet reference";
    return false;
  }
  const u8* main = buffer + 4 * u64{n} + 16;
  // Covers everything between the reference digest and the main digest, padding included, so the
  // number of compacted entries is not needed here.
  sf_md5_buffer(main, room - 4 * u64{n} - 16, digest);
  if (std::memcmp(digest, buffer + room, 16) != 0) {
    *failed_part = "blocklet main";
    return false;
  }
  return true;
}
