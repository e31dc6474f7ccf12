/*
 * Keeps the blocklet table of one cluster together with a map from the first 8 hash bytes to the
 * table index, and reads blocklet data through them. Adding, moving or loading live blocklets has
 * to change table and map together; compacted entries stay out of the map. Record validation
 * returns errors for stored data that deserialising would assert on. A data read first expands
 * compressed blocklets, then hashes them in one batch with the plain ones, and last checks and
 * copies request by request, so that errors come in request order.
 */
#include "zarnel/cluster/zn_cluster_header.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "halvex/containers/hx_metrics.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

// Lives in raw memory from mb_allocate, so no constructor or destructor runs for the struct as a
// whole: a new member that has one needs the same handling by hand as flag_lock. The map and the
// table are freed with the header; settings and states are borrowed.
struct zn_cluster_header {
  u32 mag1;                         // ZN_KIND_CLUSTER_HEADER while alive
  u8 modified_type;                 // 1, or ZN_CLUSTER_MODIFIED_* bits
  u32 number;                       // the cluster; 0 in a pooled cluster
  u32 integrity_tag;                // ZN_STATES_INTEGRITY_TAG at create or reset
  u64 write_count;                  // header writes so far
  // Holds live blocklets only. Its value has to follow when a blocklet changes its place in the
  // table.
  hash_table_t* map;                // key (8 bytes) -> u32 table index
  zn_cluster_blocklets* blocklets;  // the table, owned
  const zn_settings* settings;      // the pool's
  zn_states* states;                // the pool's
  u32 hash_function;                // signature id of the pool's blocklet hash
  u64 hash_width;                   // its digest bytes
  u32 compression_function;         // CompressionFunction at creation
  // Blocklet reads may run on several threads over one header (the
  // blocklet extractor spreads a request): a failed or healed check changes
  // a blocklet's flags, the table's flag counters and modified_type, so
  // every flag change and the reads' flag look-ups take this lock.
  std::mutex flag_lock;
  u32 mag2;  // ZN_CLUSTER_HEADER_MAG2 while alive
};

namespace {

constexpr const char* kMissing = "BLOB or blocklet data is missing or corrupt.";

// Packs the first 8 hash bytes with the first byte lowest: 01 02 followed by zeros gives 0x0201. A
// hash shorter than 8 bytes leaves the upper key bytes zero. The result has to agree with
// zn_cluster_blocklets_get_hash_key, because deserialising fills the map with that key while
// look-ups by hash use this one.
u64 key_of(const u8* hash, u64 width) {
  u64 key = 0;
  for (u64 i = 0; i < 8 && i < width; i++) key |= u64{hash[i]} << (8 * i);
  return key;
}

// The table refuses a key it already has, and the refusal becomes an assertion. Two different
// hashes with the same first 8 bytes share a key, so one header cannot hold both.
void map_key(zn_cluster_header* h, u64 key, u32 index) {
  HX_ASSERT(hash_table_add(h->map, &key, &index), "Blocklet already present in map.");
}

// Writes the new index through the pointer the look-up returns, so a move neither adds nor removes
// a key.
void remap_key(zn_cluster_header* h, u64 key, u32 index) {
  auto* value = static_cast<u32*>(hash_table_lookup(h->map, &key));
  HX_ASSERT(value != nullptr, "Blocklet not in map.");
  *value = index;
}

bool compact_suspect(const zn_cluster_header* h) {
  return zn_settings_get_integer(h->settings, ZN_SETTING_CompactBlockletsWithSuspectReferences) ==
         1;
}

// A blocklet whose count reaches this value is tenured: adding and decrementing then leave its
// count alone. The setting is read at each call, so a change to it takes effect with the next one.
u32 tenure_threshold(const zn_cluster_header* h) {
  return static_cast<u32>(
      zn_settings_get_integer(h->settings, ZN_SETTING_BlockletTenureThreshold_));
}

// The string takes its own copy of the characters before the rope is destroyed, so the caller has
// nothing to free.
std::string hash_text(const zn_cluster_header* h, u32 index) {
  rope* text = zn_cluster_blocklets_get_hash_text(h->blocklets, index);
  std::string out = rope_cstr(text);
  rope_destroy(text);
  return out;
}

// A null log drops the message. The text is passed as an argument of "%s", so a percent sign in it
// is printed as it stands.
void warn(log_object* log, const char* text) {
  if (log != nullptr) log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "%s", text);
}

// The statistics list of a blocklet entering or leaving the data figures.
void move_figures(zn_cluster_header* h, zn_statistics* statistics, log_object* log, u32 index,
                  bool lose, zn_operation_statistics* operation) {
  const zn_cluster_blocklets* t = h->blocklets;
  const u32 flags = zn_cluster_blocklets_get_flags(t, index);
  const i64 L = zn_cluster_blocklets_get_length(t, index);
  const i64 D = zn_cluster_blocklets_get_data_length(t, index);
  const i64 S = zn_cluster_blocklets_get_serialised_length(t, index);
  const bool budget = (flags & ZN_BLOCKLET_FLAG_BUDGET_LIMITED) != 0;
  const bool compressed = (flags & ZN_BLOCKLET_FLAG_COMPRESSED) != 0;
  const bool duplicate = (flags & ZN_BLOCKLET_FLAG_DUPLICATE) != 0;
  // A plain blocklet counts as L + 4 here even when its S is 0, as it is for a placeholder added
  // without data; the deleted bytes below use S itself.
  const i64 post = compressed ? S : L + 4;
  // Written from the view of a blocklet that comes back; a loss subtracts the same list. For a
  // compressed blocklet with L 100, D 100 and S 60, a return adds 1 blocklet, 100 data bytes, 104
  // bytes before and 60 after compression, and takes 1 blocklet and 60 bytes off the deleted
  // figures. A loss does the exact reverse.
  const zn_statistics_entry list[] = {
      {ZN_STAT_BUDGET_LIMITED_BLOCKLETS, budget ? 1 : 0},
      {ZN_STAT_BUDGET_LIMITED_BYTES, budget ? D : 0},
      {ZN_STAT_COMPRESS_BLOCKLETS, compressed ? 1 : 0},
      {ZN_STAT_COMPRESS_INPUT_BYTES, compressed ? L + 4 : 0},
      {ZN_STAT_COMPRESS_OUTPUT_BYTES, compressed ? S : 0},
      {ZN_STAT_DATA_BLOCKLETS, 1},
      {ZN_STAT_DATA_BYTES, D},
      {ZN_STAT_DELETED_BLOCKLETS, -1},
      {ZN_STAT_DELETED_BYTES, -S},
      {ZN_STAT_DUPLICATE_BLOCKLETS, duplicate ? 1 : 0},
      {ZN_STAT_DUPLICATE_BYTES, duplicate ? D : 0},
      {ZN_STAT_SERIALISED_PRE_DATA_BYTES, L + 4},
      {ZN_STAT_SERIALISED_POST_DATA_BYTES, post},
      {ZN_STAT_END, 0},
  };
  // Only a loss reports its bytes to the operation, and only a return counts as a resurrection.
  if (lose) {
    zn_statistics_subtract_list(statistics, log, list);
    if (operation != nullptr) {
      zn_operation_statistics_add(operation, 0, static_cast<u64>(L + 4), static_cast<u64>(post));
    }
  } else {
    zn_statistics_add_list(statistics, log, list);
    zn_statistics_add(statistics, log, ZN_STAT_RESURRECTED_BLOCKLETS, 1);
  }
}

// The record's rules, checked in one place before anything is built from
// a record: each failure names the cluster and the rule.
u64 invalid(u32 number, const char* rule) {
  u64 es = es_create(ZN_ERROR_CORRUPTION, "Cluster %u header record is invalid: %s.", number, rule);
  es_add(es, "%s", kMissing);
  return es;
}

using hx::metrics::Timed;

}  // namespace

// ------------------------------------------------------------------ lifecycle

zn_cluster_header* zn_cluster_header_create(u32 number, const zn_settings* settings,
                                            zn_states* states) {
  auto* h = static_cast<zn_cluster_header*>(mb_allocate(sizeof(zn_cluster_header)));
  // mb_allocate runs no constructor, so the mutex has to be built in place before anything can
  // lock it.
  new (&h->flag_lock) std::mutex();
  h->mag1 = ZN_KIND_CLUSTER_HEADER;
  h->modified_type = ZN_CLUSTER_UNMODIFIED;
  h->number = number;
  h->integrity_tag = static_cast<u32>(zn_states_get(states, ZN_STATES_INTEGRITY_TAG));
  h->write_count = 0;
  h->settings = settings;
  h->states = states;
  // The hash function and width are kept in the header, so comparisons need no look-up in the
  // settings.
  h->hash_function = zn_settings_get_hash_function(settings);
  h->hash_width = zn_settings_get_hash_width(settings);
  h->compression_function =
      static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_CompressionFunction));
  h->blocklets = zn_cluster_blocklets_create(settings, states);
  // Sized to the table's capacity, which the number of live blocklets cannot exceed. Keys are 8
  // bytes, values the 4 bytes of a u32 index.
  h->map =
      hash_table_create(HASH_TABLE_LINEAR, zn_cluster_blocklets_get_capacity(h->blocklets), 8, 4);
  h->mag2 = ZN_CLUSTER_HEADER_MAG2;
  return h;
}

// Reuses the header for another cluster. The settings, the hash function and the compression
// function stay as they were at creation. The given states serve only to read the integrity tag;
// header->states is not replaced.
void zn_cluster_header_reset(zn_cluster_header* header, zn_states* states, u32 number) {
  zn_cluster_header_check(header);
  header->integrity_tag = static_cast<u32>(zn_states_get(states, ZN_STATES_INTEGRITY_TAG));
  header->modified_type = ZN_CLUSTER_UNMODIFIED;
  header->number = number;
  header->write_count = 0;
  zn_cluster_header_clear(header);
}

// The guard words are spoiled first, so a second destroy through the same pointer fails its check
// for as long as the memory has not been reused. The mutex must not be held by any thread at this
// point.
void zn_cluster_header_destroy(zn_cluster_header* header) {
  zn_cluster_header_check(header);
  header->mag1 = ~ZN_KIND_CLUSTER_HEADER;
  header->mag2 = ~ZN_CLUSTER_HEADER_MAG2;
  hash_table_destroy(header->map);
  zn_cluster_blocklets_destroy(header->blocklets);
  header->flag_lock.~mutex();
  mb_free(header);
}

void zn_cluster_header_check(const zn_cluster_header* header) {
  HX_ASSERT(header != nullptr, "Cluster header is NULL.");
  HX_ASSERT(header->mag1 == ZN_KIND_CLUSTER_HEADER, "Cluster header MAG1.");
  HX_ASSERT(header->mag2 == ZN_CLUSTER_HEADER_MAG2, "Cluster header MAG2.");
}

// Overwrites the destination's contents but not its lock, which each header keeps for itself.
// Settings and states are copied as pointers, so both headers then share them. The table and the
// map have to be copied as a pair, since the map's values are indexes into the table.
void zn_cluster_header_copy(zn_cluster_header* destination, const zn_cluster_header* source) {
  zn_cluster_header_check(destination);
  zn_cluster_header_check(source);
  HX_ASSERT(destination != source, "Source and destination are the same!");
  destination->modified_type = source->modified_type;
  destination->number = source->number;
  destination->integrity_tag = source->integrity_tag;
  destination->write_count = source->write_count;
  destination->settings = source->settings;
  destination->states = source->states;
  destination->hash_function = source->hash_function;
  destination->hash_width = source->hash_width;
  destination->compression_function = source->compression_function;
  zn_cluster_blocklets_copy(destination->blocklets, source->blocklets);
  hash_table_copy(destination->map, source->map);
}

// Both have to be emptied together: a key left in the map would name an index past the table's
// count and trip "Out of bounds." at the next look-up. The number, the write count and the
// modified type stay.
void zn_cluster_header_clear(zn_cluster_header* header) {
  zn_cluster_header_check(header);
  zn_cluster_blocklets_clear(header->blocklets);
  hash_table_clear(header->map);
}

// ------------------------------------------------------------------ fields

u8 zn_cluster_header_get_modified_type(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return header->modified_type;
}
// Stores the value as given, with none of the merging or checking that
// zn_cluster_header_mark_modified does.
void zn_cluster_header_set_modified_type_raw(zn_cluster_header* header, u8 value) {
  zn_cluster_header_check(header);
  header->modified_type = value;
}
void zn_cluster_header_mark_modified(zn_cluster_header* header, u8 bits) {
  zn_cluster_header_check(header);
  HX_ASSERT(bits != ZN_CLUSTER_UNMODIFIED, "Bad modified type.");
  // The unmodified mark is itself a bit and has to go when a real one arrives; otherwise the value
  // would say both. Bits set earlier stay, so a header mark followed by a body mark leaves both.
  header->modified_type = static_cast<u8>((header->modified_type & ~ZN_CLUSTER_UNMODIFIED) | bits);
}
void zn_cluster_header_mark_unmodified(zn_cluster_header* header) {
  zn_cluster_header_check(header);
  header->modified_type = ZN_CLUSTER_UNMODIFIED;
}
bool zn_cluster_header_is_modified(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return header->modified_type != ZN_CLUSTER_UNMODIFIED;
}
u32 zn_cluster_header_get_number(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return header->number;
}
u32 zn_cluster_header_get_integrity_tag(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return header->integrity_tag;
}
void zn_cluster_header_set_integrity_tag(zn_cluster_header* header, u32 tag) {
  zn_cluster_header_check(header);
  // Setting the tag it already has must not mark the header, or an unchanged cluster would count
  // as modified. The write count below follows the same rule.
  if (header->integrity_tag == tag) return;
  header->integrity_tag = tag;
  zn_cluster_header_mark_modified(header, ZN_CLUSTER_MODIFIED_HEADER);
}
u64 zn_cluster_header_get_write_count(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return header->write_count;
}
void zn_cluster_header_set_write_count(zn_cluster_header* header, u64 count) {
  zn_cluster_header_check(header);
  if (header->write_count == count) return;
  header->write_count = count;
  zn_cluster_header_mark_modified(header, ZN_CLUSTER_MODIFIED_HEADER);
}
zn_cluster_blocklets* zn_cluster_header_get_blocklets(zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return header->blocklets;
}
const zn_cluster_blocklets* zn_cluster_header_get_blocklets_const(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return header->blocklets;
}
u32 zn_cluster_header_get_compression_function(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return header->compression_function;
}

// ------------------------------------------------------------------ blocklets

i64 zn_cluster_header_find_key(const zn_cluster_header* header, u64 key) {
  zn_cluster_header_check(header);
  const auto* value = static_cast<const u32*>(hash_table_lookup(header->map, &key));
  // The result is a signed 64-bit value so that -1 can stand for "not found" beside the whole
  // range of u32 indexes.
  if (value == nullptr) return -1;
  u32 index = 0;
  std::memcpy(&index, value, 4);
  // Catches a map that no longer matches the table before a caller uses the index.
  HX_ASSERT(index < zn_cluster_blocklets_get_count(header->blocklets), "Out of bounds.");
  return index;
}

// The map narrows the search to one blocklet by its 8-byte key, and the full comparison then
// decides. A different hash that shares those 8 bytes gives -1, not the wrong index.
i64 zn_cluster_header_find_hash(const zn_cluster_header* header, const u8* hash) {
  const i64 index = zn_cluster_header_find_key(header, key_of(hash, header->hash_width));
  if (index < 0) return -1;
  const u8* stored = zn_cluster_blocklets_get_hash(header->blocklets, static_cast<u32>(index));
  return std::memcmp(stored, hash, header->hash_width) == 0 ? index : -1;
}

void zn_cluster_header_add_blocklet(zn_cluster_header* header, u32 length, u32 data_length,
                                    u32 offset, u32 serialised_length, const u8* hash, u32 flags,
                                    u32 reference_count) {
  zn_cluster_header_check(header);
  // The key goes into the map first: one probe both refuses a present key
  // and places the new one, before the table changes.
  map_key(header, key_of(hash, header->hash_width),
          zn_cluster_blocklets_get_count(header->blocklets));
  // Fills the slot the map entry already names: with 5 blocklets in the table the key was mapped
  // to 5, the count before this call.
  zn_cluster_blocklets_add(header->blocklets, reference_count, length, data_length, offset,
                           serialised_length, flags, hash);
}

// The serialised length is 0 because no data is stored. The compacted flag is taken out because a
// placeholder added here is a live blocklet, counted and found through the map like the others.
void zn_cluster_header_add_placeholder(zn_cluster_header* header, u32 length, u32 data_length,
                                       u32 offset, const u8* hash, u32 flags, u32 reference_count) {
  zn_cluster_header_add_blocklet(
      header, length, data_length, offset, 0, hash,
      (flags & ~ZN_BLOCKLET_FLAG_COMPACTED) | ZN_BLOCKLET_FLAG_PLACEHOLDER, reference_count);
}

// Leaves the map alone, so a compacted blocklet cannot be found by key or hash; it can be read
// only by its position among the compacted entries.
void zn_cluster_header_add_compacted(zn_cluster_header* header, u32 length, u32 data_length,
                                     const u8* hash, u32 flags) {
  zn_cluster_header_check(header);
  zn_cluster_blocklets_add_compacted(header->blocklets, length, data_length, flags, hash);
}

void zn_cluster_header_get_entry(const zn_cluster_header* header, u32 index,
                                 zn_cluster_blocklet_entry* entry) {
  zn_cluster_header_check(header);
  zn_cluster_blocklets_get_entry(header->blocklets, index, entry);
}
void zn_cluster_header_get_compacted_entry(const zn_cluster_header* header, u32 k,
                                           zn_cluster_blocklet_entry* entry) {
  zn_cluster_header_check(header);
  zn_cluster_blocklets_get_compacted_entry(header->blocklets, k, entry);
}
u32 zn_cluster_header_get_count(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return zn_cluster_blocklets_get_count(header->blocklets);
}
u32 zn_cluster_header_get_capacity(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return zn_cluster_blocklets_get_capacity(header->blocklets);
}
u32 zn_cluster_header_get_compacted_count(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return zn_cluster_blocklets_get_compacted_count(header->blocklets);
}
u32 zn_cluster_header_get_placeholder_count(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return zn_cluster_blocklets_get_placeholder_count(header->blocklets);
}
bool zn_cluster_header_take_new_placeholder_flag(zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return zn_cluster_blocklets_take_new_placeholder_flag(header->blocklets);
}
u32 zn_cluster_header_get_unreferenced_count(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return zn_cluster_blocklets_get_unreferenced_count(header->blocklets, !compact_suspect(header));
}
u64 zn_cluster_header_get_unreferenced_length(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return zn_cluster_blocklets_get_unreferenced_length(header->blocklets, !compact_suspect(header));
}
bool zn_cluster_header_is_referenced(const zn_cluster_header* header, u32 index) {
  zn_cluster_header_check(header);
  return zn_cluster_blocklets_is_referenced(header->blocklets, index, compact_suspect(header));
}

// Walks back from the last blocklet and returns the end of the first referenced one it meets,
// which is the furthest end as long as the offsets rise with the index. An offset of 300 with a
// serialised length of 104 gives 404.
u64 zn_cluster_header_get_referenced_end(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  const bool judge = !compact_suspect(header);
  // Testing before the decrement lets the unsigned index reach 0 without wrapping, and an empty
  // table runs no pass.
  for (u32 i = zn_cluster_blocklets_get_count(header->blocklets); i-- > 0;) {
    if (zn_cluster_blocklets_is_referenced(header->blocklets, i, judge)) {
      return u64{zn_cluster_blocklets_get_offset(header->blocklets, i)} +
             zn_cluster_blocklets_get_serialised_length(header->blocklets, i);
    }
  }
  // No blocklet is referenced, so no part of the body has to be kept for one.
  return 0;
}

array_t* zn_cluster_header_get_unreferenced_hashes(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  const zn_cluster_blocklets* t = header->blocklets;
  // Each element is one full hash of hash_width bytes. The header keeps no pointer to the array,
  // so it belongs to the caller.
  array_t* hashes = array_create_with_capacity(
      header->hash_width, zn_cluster_blocklets_get_unreferenced_count(t, !compact_suspect(header)));
  for (u32 i = 0; i < zn_cluster_blocklets_get_count(t); i++) {
    if (zn_cluster_header_is_referenced(header, i) ||
        zn_cluster_blocklets_test_flags(t, i, ZN_BLOCKLET_FLAG_EXCLUDED)) {
      continue;
    }
    array_append(hashes, zn_cluster_blocklets_get_hash(t, i));
  }
  return hashes;
}

// Reading, changing and writing back the flags happen under one lock, so two readers that flag
// blocklets at the same time do not lose each other's change. The lock is not recursive: a caller
// must not hold flag_lock already.
void zn_cluster_header_set_blocklet_flags(zn_cluster_header* header, u32 index, u32 bits,
                                          bool set) {
  zn_cluster_header_check(header);
  HX_ASSERT(index < zn_cluster_blocklets_get_count(header->blocklets), "Out of bounds.");
  std::lock_guard<std::mutex> guard(header->flag_lock);
  const u32 flags = zn_cluster_blocklets_get_flags(header->blocklets, index);
  u32 next = flags;
  if (set && (flags & bits) == 0) next = flags | bits;
  if (!set && (flags & bits) != 0) next = flags & ~bits;
  // An unchanged value must not mark the header. Reads clear the placeholder flag after each good
  // check, and without this return they would make clean clusters look modified.
  if (next == flags) return;
  zn_cluster_blocklets_set_flags(header->blocklets, index, next);
  zn_cluster_header_mark_modified(header, ZN_CLUSTER_MODIFIED_HEADER);
}

// Closes the gap by shifting the later entries down one place and puts the placeholder last. With
// 4 blocklets and index 1, entries 2 and 3 move to 1 and 2, the placeholder goes to 3, and *index
// becomes 3. Indexes from the old position onwards that a caller still holds are stale afterwards.
void zn_cluster_header_move_placeholder_to_end(zn_cluster_header* header, u32* index) {
  zn_cluster_header_check(header);
  zn_cluster_blocklets* t = header->blocklets;
  const u32 count = zn_cluster_blocklets_get_count(t);
  HX_ASSERT(*index < count, "Blocklet index out of range.");
  HX_ASSERT(zn_cluster_blocklets_is_placeholder(t, *index), "Not a placeholder blocklet.");
  const u32 last = count - 1;
  if (*index == last) return;
  // Entries move with their stored counts, not what an override reads.
  zn_cluster_blocklet_entry saved;
  zn_cluster_blocklets_get_entry(t, *index, &saved);
  saved.reference_count = zn_cluster_blocklets_get_stored_reference_count(t, *index);
  zn_cluster_blocklet_entry moving;
  // Goes upwards so that each entry is read before the next pass overwrites its slot. The map is
  // corrected at once for each entry moved.
  for (u32 i = *index + 1; i <= last; i++) {
    zn_cluster_blocklets_get_entry(t, i, &moving);
    moving.reference_count = zn_cluster_blocklets_get_stored_reference_count(t, i);
    zn_cluster_blocklets_put_entry(t, i - 1, &moving);
    remap_key(header, key_of(moving.hash.bytes, header->hash_width), i - 1);
  }
  // The placeholder now starts where the entry before it ends. Slot last - 1 already holds the
  // entry that was last, and it exists because the early return has ruled out a table of one.
  saved.offset = zn_cluster_blocklets_get_offset(t, last - 1) +
                 zn_cluster_blocklets_get_serialised_length(t, last - 1);
  zn_cluster_blocklets_put_entry(t, last, &saved);
  remap_key(header, key_of(saved.hash.bytes, header->hash_width), last);
  *index = last;
}

// Derives the flags from the table's counters at each call. 0 is the value of
// ZN_CLUSTER_FLAG_NORMAL. The skip-reuse and verified bits are not set here, since the table says
// nothing about them.
u64 zn_cluster_header_get_cluster_flags(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  const zn_cluster_blocklets* t = header->blocklets;
  u64 flags = 0;
  if (zn_cluster_blocklets_get_placeholder_count(t) != 0) flags |= ZN_CLUSTER_FLAG_CORRUPT;
  if (zn_cluster_blocklets_get_skipped_compression_count(t) != 0) {
    flags |= ZN_CLUSTER_FLAG_SKIPPED_COMPRESSION;
  }
  if (zn_cluster_blocklets_get_skipped_dedupe_count(t) != 0) {
    flags |= ZN_CLUSTER_FLAG_SKIPPED_DEDUPE;
  }
  if (zn_cluster_blocklets_get_rcvol_count(t) != 0) flags |= ZN_CLUSTER_FLAG_RCVOL;
  if (zn_cluster_header_get_unreferenced_count(header) != 0) {
    flags |= ZN_CLUSTER_FLAG_SKIPPED_COMPACTION;
  }
  return flags;
}

bool zn_cluster_header_has_room(const zn_cluster_header* header, u32 k, bool reclaim) {
  zn_cluster_header_check(header);
  return zn_cluster_blocklets_has_room(header->blocklets, k, reclaim);
}

u64 zn_cluster_header_get_memory_size(const zn_cluster_header* header) {
  zn_cluster_header_check(header);
  return zn_cluster_blocklets_get_memory_size(header->blocklets) +
         hash_table_get_memory_size(header->map) + sizeof(zn_cluster_header);
}

u32 zn_cluster_header_get_record_size(const zn_settings* settings, zn_states* states) {
  return zn_cluster_blocklets_get_record_size(settings, states);
}
u32 zn_cluster_header_get_maximum_count(const zn_settings* settings, zn_states* states) {
  return zn_cluster_blocklets_get_maximum_count(settings, states);
}

void zn_cluster_header_update_new_placeholder_flag(zn_cluster_header* new_header,
                                                   zn_cluster_header* old_header) {
  zn_cluster_header_check(new_header);
  // Taking the flag also clears it, so it is put back on the old header in the next line.
  const bool old_flag = zn_cluster_header_take_new_placeholder_flag(old_header);
  zn_cluster_blocklets_set_new_placeholder_flag(old_header->blocklets, old_flag);
  const zn_cluster_blocklets* t = new_header->blocklets;
  // A flag already set on the old header carries over and makes the search below unnecessary.
  bool flag = old_flag;
  for (u32 i = 0; !flag && i < zn_cluster_blocklets_get_count(t); i++) {
    if (!zn_cluster_blocklets_test_flags(t, i, ZN_BLOCKLET_FLAG_PLACEHOLDER)) continue;
    const i64 old_index =
        zn_cluster_header_find_key(old_header, zn_cluster_blocklets_get_hash_key(t, i));
    // A placeholder is new when the old header has no such key or still had the blocklet as real
    // data. One that was a placeholder before does not count.
    flag = old_index < 0 ||
           !zn_cluster_blocklets_test_flags(old_header->blocklets, static_cast<u32>(old_index),
                                            ZN_BLOCKLET_FLAG_PLACEHOLDER);
  }
  zn_cluster_blocklets_set_new_placeholder_flag(new_header->blocklets, flag);
}

// ------------------------------------------------------------------ reference counts

void zn_cluster_header_set_reference_count(zn_cluster_header* header, zn_statistics* statistics,
                                           log_object* log, u32 index, u32 count,
                                           zn_operation_statistics* operation) {
  zn_cluster_header_check(header);
  HX_ASSERT(index < zn_cluster_blocklets_get_count(header->blocklets), "Out of bounds.");
  if (operation != nullptr) zn_operation_statistics_add(operation, 0, 0, 0);
  const u32 old = zn_cluster_blocklets_get_reference_count(header->blocklets, index);
  // Nothing to record: no statistic moves and the header is not marked.
  if (old == count) return;
  // Without statistics the tenure and data figures stay as they are, and the operation gets no
  // byte figures either.
  if (statistics != nullptr) {
    const u32 threshold = tenure_threshold(header);
    const i64 data = zn_cluster_blocklets_get_data_length(header->blocklets, index);
    // Only a crossing of the threshold counts. With a threshold of 10, a change from 9 to 10 adds
    // a tenured blocklet, 10 to 9 takes one away, and 10 to 12 changes nothing.
    if (old < threshold && threshold <= count) {
      zn_statistics_add2(statistics, log, ZN_STAT_TENURE_BLOCKLETS, 1, ZN_STAT_TENURE_BYTES, data);
    } else if (count < threshold && threshold <= old) {
      zn_statistics_add2(statistics, log, ZN_STAT_TENURE_BLOCKLETS, -1, ZN_STAT_TENURE_BYTES,
                         -data);
    }
    // True when exactly one of the two counts is 0: going from 3 to 0 removes the blocklet from
    // the data figures, 0 to 3 brings it back, and 3 to 2 leaves them alone.
    if ((old == 0) != (count == 0)) {
      move_figures(header, statistics, log, index, count == 0, operation);
    }
  }
  zn_cluster_blocklets_set_reference_count(header->blocklets, index, count);
  zn_cluster_header_mark_modified(header, ZN_CLUSTER_MODIFIED_HEADER);
}

// Returns the count that holds afterwards, which may be less than count + amount because the
// threshold is passed on as the limit of the sum.
u32 zn_cluster_header_add_reference_count(zn_cluster_header* header, zn_statistics* statistics,
                                          log_object* log, u32 index, u32 amount) {
  zn_cluster_header_check(header);
  const u32 threshold = tenure_threshold(header);
  const u32 count = zn_cluster_blocklets_get_reference_count(header->blocklets, index);
  // A tenured count no longer tells how many references exist, so it is left as it is. The
  // decrement has the same rule, and only a direct set can bring the count down again.
  if (count >= threshold) return count;
  const u32 next = zn_add_saturating(count, amount, threshold);
  zn_cluster_header_set_reference_count(header, statistics, log, index, next, nullptr);
  return next;
}

u32 zn_cluster_header_decrement_reference_count(zn_cluster_header* header,
                                                zn_statistics* statistics, log_object* log,
                                                u32 index, u32 amount,
                                                zn_operation_statistics* operation,
                                                bool* suspect_flagged) {
  zn_cluster_header_check(header);
  if (operation != nullptr) zn_operation_statistics_add(operation, 0, 0, 0);
  if (suspect_flagged != nullptr) *suspect_flagged = false;
  const u32 count = zn_cluster_blocklets_get_reference_count(header->blocklets, index);
  if (count >= tenure_threshold(header)) return count;
  // Wraps when the amount is larger than the count, for instance 2 - 3; the branch below then
  // replaces the result with 0 before it is used.
  u32 next = count - amount;
  if (count < amount) {
    if (log != nullptr) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Cluster %u contains a blocklet with hash %s, whose reference count was too low. "
                 "Reference count was %u, decrement was %u. Flagged as suspect.",
                 header->number, hash_text(header, index).c_str(), count, amount);
    }
    // Reported on each decrement that goes too low, even when the blocklet was flagged earlier and
    // nothing new is marked.
    if (suspect_flagged != nullptr) *suspect_flagged = true;
    // Marking goes over the whole table, so it is left out when this blocklet already carries the
    // flag.
    if (!zn_cluster_blocklets_test_flags(header->blocklets, index, ZN_BLOCKLET_FLAG_SUSPECT)) {
      zn_cluster_header_mark_suspect(header, log);
    }
    next = 0;
  }
  zn_cluster_header_set_reference_count(header, statistics, log, index, next, operation);
  return next;
}

// One count that is too low casts doubt on the others, so the flag goes on each live blocklet of
// the cluster and not only on the one that showed it.
void zn_cluster_header_mark_suspect(zn_cluster_header* header, log_object* log) {
  zn_cluster_header_check(header);
  for (u32 i = 0; i < zn_cluster_blocklets_get_count(header->blocklets); i++) {
    // Takes and releases flag_lock for each blocklet. Holding it around the loop would deadlock,
    // since the setter locks it itself.
    zn_cluster_header_set_blocklet_flags(header, i, ZN_BLOCKLET_FLAG_SUSPECT, true);
  }
  // The state is shared beyond this header, so the warning is logged only by the call that first
  // sets it; the flags above are set in either case.
  if (zn_states_get(header->states, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 1) return;
  zn_states_set(header->states, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
  warn(log,
       "Cluster blocklet reference counts are now untrusted. It is possible data loss has already "
       "occurred and there is a risk of future data loss until a \"blocklet_references\" or "
       "\"blocklet_references_online\" verify is completed.");
}

// ------------------------------------------------------------------ the stored form

u64 zn_cluster_header_validate_record(const zn_settings* settings, zn_states* states,
                                      const u8* record) {
  const u32 number = hx_le_get32(record + ZN_CLUSTER_SUMMARY_NUMBER);
  const u32 n = hx_le_get32(record + ZN_CLUSTER_SUMMARY_COUNT);
  const u32 c = hx_le_get32(record + ZN_CLUSTER_SUMMARY_COMPACTED);
  const u32 body_length = hx_le_get32(record + ZN_CLUSTER_SUMMARY_BODY_LENGTH);
  const u32 capacity = zn_cluster_blocklets_get_maximum_count(settings, states);
  // Added in 64 bits, because two large u32 counts could wrap to a small sum. This check comes
  // first: the counts drive the scratch table and the loops below, and must fit the capacity
  // before anything is read with them.
  if (u64{n} + c > capacity)
    return invalid(number, "the blocklet and compacted counts exceed the capacity");
  const u64 max =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  const u64 body_size = zn_cluster_body_get_allocation_size(settings);
  if (body_length > body_size) return invalid(number, "the body length exceeds the body size");

  // A scratch table reads the packed fields with the pool's widths; its
  // counters are never consulted, so nothing the record says can trip them.
  zn_cluster_blocklets* t = zn_cluster_blocklets_create(settings, states);
  // A set of the keys seen so far, used to find repeats. Deserialising would assert on a repeated
  // key, so it has to be reported here as an error.
  hash_table_t* keys = hash_table_create(HASH_TABLE_LINEAR, n, 8, 0);
  u64 es = 0;
  u64 used = 0;
  const u8* part = record + ZN_CLUSTER_SUMMARY_SIZE;
  // The reference counts take part in no rule; under an override the
  // scratch table's unreferenced counters stay out of the way.
  zn_cluster_blocklets_set_reference_count_override(t, 1);
  zn_cluster_blocklets_deserialise(t, part, n, c);
  zn_cluster_blocklet_entry e;
  char rule[160];
  for (u32 i = 0; es == 0 && i < n; i++) {
    zn_cluster_blocklets_get_entry(t, i, &e);
    const u32 f = e.flags;
    const u64 key = key_of(e.hash.bytes, e.hash.width);
    // The first rule broken ends the chain, and its text goes into the error. A blocklet that
    // breaks none reaches the last branch, which continues past the call to invalid.
    if (!hash_table_add(keys, &key, nullptr)) {
      snprintf(rule, sizeof rule, "blocklet %u repeats the key of an earlier blocklet", i);
    } else if ((f & ZN_BLOCKLET_FLAG_COMPACTED) != 0) {
      snprintf(rule, sizeof rule, "blocklet %u carries the compacted flag", i);
    } else if ((f & ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION) != 0 &&
               (f & ZN_BLOCKLET_FLAG_COMPRESSED) != 0) {
      snprintf(rule, sizeof rule, "blocklet %u is compressed and skipped compression", i);
    } else if ((f & ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION) != 0 &&
               (f & ZN_BLOCKLET_FLAG_INCOMPRESSIBLE) != 0) {
      snprintf(rule, sizeof rule, "blocklet %u is incompressible and skipped compression", i);
    } else if (e.length > max) {
      snprintf(rule, sizeof rule, "blocklet %u is longer than the maximum blocklet length", i);
    } else if (e.serialised_length == 0 && (f & ZN_BLOCKLET_FLAG_PLACEHOLDER) == 0) {
      // Only a placeholder may have no stored bytes. The length rules that follow therefore apply
      // only to a serialised length other than 0.
      snprintf(rule, sizeof rule, "blocklet %u has no data and is not a placeholder", i);
    } else if (e.serialised_length != 0 && (f & ZN_BLOCKLET_FLAG_COMPRESSED) == 0 &&
               e.serialised_length != u64{e.length} + 4) {
      // A plain element is the 4-byte length word and the data: a length of 100 requires exactly
      // 104.
      snprintf(rule, sizeof rule,
               "blocklet %u is plain and its serialised length is not its length + 4", i);
    } else if (e.serialised_length != 0 && (f & ZN_BLOCKLET_FLAG_COMPRESSED) != 0 &&
               (e.serialised_length <= 4 || e.serialised_length > u64{e.length} + 4)) {
      // A compressed element needs at least one byte after its length word and must not be larger
      // than the plain form: a length of 100 allows 5 to 104.
      snprintf(rule, sizeof rule,
               "blocklet %u is compressed and its serialised length is out of range", i);
    } else {
      // Summed in 64 bits and compared with the body only after both loops, so a fault in a single
      // entry is reported ahead of a total that is too large.
      used += e.serialised_length;
      continue;
    }
    es = invalid(number, rule);
  }
  // Compacted entries fill the table from its far end, so entry k lies in slot capacity - 1 - k:
  // with a capacity of 100, entry 0 is in slot 99.
  for (u32 k = 0; es == 0 && k < c; k++) {
    zn_cluster_blocklets_get_compacted_entry(t, k, &e);
    const u32 f = e.flags;
    // The entry record reports a compacted entry's serialised length as 0
    // whatever is stored: read the field itself.
    const u32 stored_serialised = zn_cluster_blocklets_get_serialised_length(t, capacity - 1 - k);
    // Both the compacted and the placeholder flag have to be set, and neither of the two
    // compression flags may be.
    if ((f & (ZN_BLOCKLET_FLAG_COMPACTED | ZN_BLOCKLET_FLAG_PLACEHOLDER)) !=
            (ZN_BLOCKLET_FLAG_COMPACTED | ZN_BLOCKLET_FLAG_PLACEHOLDER) ||
        (f & (ZN_BLOCKLET_FLAG_COMPRESSED | ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION)) != 0) {
      snprintf(rule, sizeof rule, "compacted entry %u has flags %#x, not a compacted entry's", k,
               f);
    } else if (stored_serialised != 0) {
      snprintf(rule, sizeof rule, "compacted entry %u has a serialised length", k);
    } else if (e.length > max) {
      snprintf(rule, sizeof rule, "compacted entry %u is longer than the maximum blocklet length",
               k);
    } else {
      continue;
    }
    es = invalid(number, rule);
  }
  // A body length of 0 in the record sets no limit of its own; the full body size then takes its
  // place.
  if (es == 0 && used > (body_length != 0 ? body_length : body_size)) {
    es = invalid(number, body_length != 0 ? "the blocklets run past the body length"
                                          : "the blocklets run past the body size");
  }
  // Reached on success and on failure alike, because the loops end through es and do not return.
  hash_table_destroy(keys);
  zn_cluster_blocklets_destroy(t);
  return es;
}

// The buffer begins after the record's summary, and n and c come from that summary. Nothing is
// checked here: the counts must fit the capacity, and a repeated key asserts in map_key. The
// number, the write count and the modified type are left to the caller.
void zn_cluster_header_deserialise(zn_cluster_header* header, const u8* buffer, u32 n, u32 c) {
  zn_cluster_header_check(header);
  hash_table_clear(header->map);
  zn_cluster_blocklets_deserialise(header->blocklets, buffer, n, c);
  // Only the n live blocklets enter the map. The table is loaded by now, so their keys can be read
  // from it.
  for (u32 i = 0; i < n; i++) {
    map_key(header, zn_cluster_blocklets_get_hash_key(header->blocklets, i), i);
  }
}

// ------------------------------------------------------------------ reading data

u64 zn_cluster_header_decompress(zn_cluster_header* header, log_object*,
                                 zn_cluster_context* context, const u8* data, u64 length,
                                 u64* out_length) {
  zn_cluster_header_check(header);
  u8* buffer = zn_cluster_context_get_buffer(context);
  const u32 size = zn_cluster_context_get_buffer_size(context);
  *out_length = 0;
  // The result lands in the context's buffer and lasts only until the next expansion with the same
  // context. It starts with the 4-byte length word, so callers take the data at buffer + 4.
  u64 es = compress_decompress_this(data, length, buffer, size, out_length);
  if (es == 0) return 0;
  switch (es_code(es)) {
    // A block that claims more than a blocklet can expand to is as corrupt
    // as one that fails its CRC: stored bytes, not a caller's mistake.
    case COMPRESS_ERROR_DESTINATION_TOO_SMALL:
    case COMPRESS_ERROR_CORRUPT:
    case COMPRESS_ERROR_DECODE:
    case COMPRESS_ERROR_BAD_HEADER:
      es_add(es, "Compressed blocklet in cluster %u is corrupt.", header->number);
      es_add(es, "%s", kMissing);
      // The different decompression errors leave here under one code, so callers can tell
      // corruption from other failures by that code alone.
      es_set_code(es, ZN_ERROR_CORRUPTION);
      // Clears what a broken block may have left behind, so no part of it can be taken for
      // blocklet data.
      std::memset(buffer, 0, size);
      *out_length = 0;
      return es;
    // Other errors keep their code and text, and the buffer is not cleared for them.
    default:
      return es;
  }
}

u64 zn_cluster_header_decompress_element(zn_cluster_header* header, log_object* log,
                                         zn_cluster_context* context, const u8* data, u64 length,
                                         u64* out_length) {
  zn_cluster_header_check(header);
  // The element starts with a 4-byte length word. Anything shorter has no block behind it, and
  // length - 4 below would wrap to a huge value.
  if (length < 4) {
    *out_length = 0;
    return es_create(ZN_ERROR_CORRUPTION, "Compressed blocklet in cluster %u is corrupt.",
                     header->number);
  }
  return zn_cluster_header_decompress(header, log, context, data + 4, length - 4, out_length);
}

u64 zn_cluster_header_check_expanded_length(zn_cluster_header* header, log_object* log, u32 index,
                                            u32 length, u64 expanded) {
  zn_cluster_header_check(header);
  // The expansion must give the length word and the full data: a length of 100 needs at least 104
  // bytes. Hashing `length` bytes from buffer + 4 after a shorter result would take in bytes that
  // this expansion did not write.
  if (expanded >= u64{length} + 4) return 0;
  // The flag stays with the header, so a later read of this blocklet is refused at once and does
  // not expand it again.
  zn_cluster_header_set_blocklet_flags(header, index, ZN_BLOCKLET_FLAG_PLACEHOLDER, true);
  if (log != nullptr) {
    log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
               "Cluster %u contains a corrupt blocklet. Internal reference #%s.", header->number,
               "F42968B5");
  }
  u64 es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #%s.", "F42968B5");
  es_add(es, "Cluster %u contains a corrupt blocklet.", header->number);
  es_add(es, "%s", kMissing);
  return es;
}

namespace {

// verify_blocklet_hash's comparison, of a digest of `digest_width` bytes
// already taken of the blocklet's data.
u64 compare_blocklet_hash(zn_cluster_header* header, log_object* log, const u8* digest,
                          u64 digest_width, u32 index, bool compressed, bool fatal) {
  // Compares no more bytes than both sides have, since the digest may be wider or narrower than
  // the stored hash.
  const u64 width = digest_width < header->hash_width ? digest_width : header->hash_width;
  if (std::memcmp(digest, zn_cluster_blocklets_get_hash(header->blocklets, index), width) == 0) {
    // A match also clears an earlier placeholder mark, so a blocklet once flagged as corrupt
    // becomes readable again when good data is checked. When the flag is not set this changes
    // nothing.
    zn_cluster_header_set_blocklet_flags(header, index, ZN_BLOCKLET_FLAG_PLACEHOLDER, false);
    return 0;
  }
  // The two codes let a log line tell whether the plain or the compressed form failed.
  const char* site = compressed ? "A6934712" : "9B044AE3";
  u64 es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #%s.", site);
  es_add(es,
         compressed ? "Compressed blocklet in cluster %u is corrupt."
                    : "Uncompressed blocklet in cluster %u is corrupt.",
         header->number);
  es_add(es, "%s", kMissing);
  if (fatal) {
    // The setting asks for a stop: the error is printed, then asserted.
    fprintf(stderr, "%s", es_text(es, 1));
    es_free(es);
    HX_ASSERT(false, "Blocklet hash check has failed.");
    return 0;
  }
  zn_cluster_header_set_blocklet_flags(header, index, ZN_BLOCKLET_FLAG_PLACEHOLDER, true);
  if (log != nullptr) {
    // The reference count changes only the wording of the log line; the error returned is the same
    // in both cases.
    if (zn_cluster_blocklets_get_reference_count(header->blocklets, index) != 0) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Cluster %u contains a corrupt blocklet. Internal reference #%s.", header->number,
                 site);
    } else {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Cluster %u contains an invalid, but unreferenced blocklet. Internal reference "
                 "#%s.",
                 header->number, site);
    }
  }
  return es;
}

}  // namespace

u64 zn_cluster_header_verify_blocklet_hash(zn_cluster_header* header, log_object* log,
                                           signature* hash, u32 index, const u8* data, u64 length,
                                           bool compressed, bool fatal) {
  zn_cluster_header_check(header);
  // The hash object is reused from one blocklet to the next, so the bytes of the previous one have
  // to be dropped first.
  sg_reset(hash);
  sg_add_block(hash, data, length);
  return compare_blocklet_hash(header, log, sg_get_answer(hash), sg_get_width(hash), index,
                               compressed, fatal);
}

namespace {

// A copy of the table fields a read needs, so one call decides on a single view of the flags even
// when another thread changes them meanwhile.
struct entry_view {
  u32 offset;
  u32 serialised;
  u32 length;
  u32 flags;
};

// The element of `e` in the segment, asserted to lie inside it.
const u8* element_in_segment(const entry_view& e, const u8* segment, u64 segment_start,
                             u64 segment_length) {
  // Has to come first: the subtraction below would wrap for an offset before the segment. With a
  // segment of 500 bytes starting at 1000, an element at 1200 of 104 bytes ends at 304 and fits.
  HX_ASSERT(e.offset >= segment_start, "Blocklet not in segment [1].");
  HX_ASSERT(e.offset - segment_start + e.serialised <= segment_length,
            "Blocklet not in segment [2].");
  return segment + (e.offset - segment_start);
}

// A blocklet's flags as another reader of the header may be changing them.
u32 guarded_flags(zn_cluster_header* h, u32 index) {
  // Locks only for the look-up. The value may be out of date once the lock is released, so
  // read_one asks again after a check that can change the flags.
  std::lock_guard<std::mutex> guard(h->flag_lock);
  return zn_cluster_blocklets_get_flags(h->blocklets, index);
}

// The entry of a request, or false when read_one will refuse it (its
// index, its place in the segment or its lengths): those are left to
// read_one, which reports them in the requests' order.
bool readable_entry(zn_cluster_header* h, u64 segment_start, u64 segment_length,
                    const zn_cluster_blocklet_request& r, entry_view* e) {
  const zn_cluster_blocklets* t = h->blocklets;
  // Must come before any other table access, because the index is the caller's and may lie past
  // the count.
  if (r.index >= zn_cluster_blocklets_get_count(t)) return false;
  *e = entry_view{zn_cluster_blocklets_get_offset(t, r.index),
                  zn_cluster_blocklets_get_serialised_length(t, r.index),
                  zn_cluster_blocklets_get_length(t, r.index), guarded_flags(h, r.index)};
  // Only a plain blocklet's length is bounded by its serialised length: a
  // compressed one expands beyond its block.
  const bool compressed = (e->flags & ZN_BLOCKLET_FLAG_COMPRESSED) != 0;
  // The same limits that read_one asserts, given here as a result instead. && stops at the first
  // failure, so the subtraction runs only when the offset is not before the segment.
  return e->offset >= segment_start &&
         e->offset - segment_start + e->serialised <= segment_length &&
         (compressed || e->length <= e->serialised) && r.buffer_size >= e->length;
}

// Compressed blocklets a call expands, expanded before any is verified,
// each into its request's buffer: their digests then join the plain
// blocklets' batch instead of being taken one at a time (a restore's
// retrieve threads spent a third of their time in one-lane MD5). ready[i]
// is set for each request so prepared; the others (plain, handed back
// compressed, a placeholder, a repeat, refused, or one whose expansion
// fails or comes out short) are left to read_one, which meets their
// failures in the requests' order as before. A buffer so filled holds the
// expanded bytes even when their digest then fails.
void expand_ahead(zn_cluster_header* h, log_object* log, hx_compress_set expand,
                  zn_cluster_context* context, const u8* segment, u64 segment_start,
                  u64 segment_length, zn_cluster_blocklet_request* requests, u32 count,
                  std::vector<char>* ready) {
  ready->assign(count, 0);
  for (u32 i = 0; i < count; i++) {
    // Recognises a repeat only when it directly follows the same index; equal indexes further
    // apart are each expanded.
    if (i > 0 && requests[i - 1].index == requests[i].index) continue;
    entry_view e{};
    if (!readable_entry(h, segment_start, segment_length, requests[i], &e)) continue;
    if ((e.flags & ZN_BLOCKLET_FLAG_COMPRESSED) == 0 ||
        (e.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0)
      continue;
    // Too short for the length word, and e.serialised - 4 would wrap below.
    if (e.serialised < 4) continue;
    const u8* element = segment + (e.offset - segment_start);
    const u32 algorithm = compress_header_peek_algorithm(element + 4, e.serialised - 4);
    // A known algorithm outside the caller's set is handed back compressed and needs no expansion.
    // A number outside 1 to 10 goes on to the decompressor, which has to judge it.
    if (algorithm >= 1 && algorithm <= 10 && !hx_compress_set_contains(expand, algorithm)) continue;
    u64 expanded = 0;
    const u64 es =
        zn_cluster_header_decompress_element(h, log, context, element, e.serialised, &expanded);
    if (es != 0) {
      // The error is dropped on purpose: read_one expands the blocklet again and reports it when
      // its turn comes.
      es_free(es);
      continue;
    }
    // Left unprepared so that read_one finds the short result itself and flags the blocklet.
    if (expanded < u64{e.length} + 4) continue;
    // Has to be copied out now, because the next expansion overwrites the context's only buffer.
    // The 4 bytes skipped are the length word.
    std::memcpy(requests[i].buffer, zn_cluster_context_get_buffer(context) + 4, e.length);
    (*ready)[i] = 1;
  }
}

// The digests of the plain blocklets a call reads, and of the compressed
// ones expanded ahead, taken in one batch: MD5's batch runs up to 16
// blocklets side by side for about the cost of one, where one at a time
// held a retrieve to a single lane. digests[i] is request i's digest, or
// NULL where read_one hashes for itself (a placeholder, a repeat, refused,
// compressed and not expanded ahead, or alone in the call).
struct batch_digests {
  // These pointers lead into `answers`, so that vector must neither be resized nor destroyed while
  // they are in use.
  std::vector<const u8*> digests;
  std::vector<u8> answers;
  u64 width = 0;
};

void hash_blocklets(zn_cluster_header* h, signature* hash, const u8* segment, u64 segment_start,
                    u64 segment_length, const zn_cluster_blocklet_request* requests, u32 count,
                    const std::vector<char>& ready, batch_digests* out) {
  out->width = sg_get_width(hash);
  out->digests.assign(count, nullptr);
  // Sized once, before any address in it is taken: growing it later would leave the records
  // pointing at freed memory. Request i owns the bytes from i * width, so with 16-byte digests
  // request 3 starts at byte 48.
  out->answers.resize(static_cast<u64>(count) * out->width);
  std::vector<sg_many_record> records;
  std::vector<u32> owners;
  records.reserve(count);
  owners.reserve(count);
  for (u32 i = 0; i < count; i++) {
    if (i > 0 && requests[i - 1].index == requests[i].index) continue;
    entry_view e{};
    u8* answer = out->answers.data() + static_cast<u64>(i) * out->width;
    // Expanded ahead, so the data is already in the request's own buffer, without the length word.
    if (ready[i] != 0) {
      records.push_back(
          sg_many_record{requests[i].buffer,
                         zn_cluster_blocklets_get_length(h->blocklets, requests[i].index), answer});
      owners.push_back(i);
      continue;
    }
    if (!readable_entry(h, segment_start, segment_length, requests[i], &e)) continue;
    if ((e.flags & (ZN_BLOCKLET_FLAG_COMPRESSED | ZN_BLOCKLET_FLAG_PLACEHOLDER)) != 0) continue;
    // The stored hash covers the data only, so the 4-byte length word is skipped.
    records.push_back(sg_many_record{segment + (e.offset - segment_start) + 4, e.length, answer});
    owners.push_back(i);
  }
  // The digests are all still null at this point, which tells read_one to hash the single blocklet
  // itself.
  if (records.size() < 2) return;  // one alone gains nothing from a batch
  sg_many(sg_get_id(hash), records.data(), records.size());
  // Only now are the answers filled in. owners[k] leads from record k back to its request, as
  // skipped requests make the two numberings differ: with request 0 skipped, record 0 belongs to
  // request 1.
  for (u64 k = 0; k < owners.size(); k++) {
    out->digests[owners[k]] = static_cast<const u8*>(records[k].answer);
  }
}

u64 read_one(zn_cluster_header* h, log_object* log, hx_compress_set expand,
             zn_cluster_context* context, const u8* segment, u64 segment_start, u64 segment_length,
             zn_cluster_blocklet_request* r, bool repeat, bool fatal, const u8* digest,
             u64 digest_width, bool expanded_ahead) {
  const zn_cluster_blocklets* t = h->blocklets;
  HX_ASSERT(r->index < zn_cluster_blocklets_get_count(t), "Blocklet index out of range.");
  const entry_view e{zn_cluster_blocklets_get_offset(t, r->index),
                     zn_cluster_blocklets_get_serialised_length(t, r->index),
                     zn_cluster_blocklets_get_length(t, r->index), guarded_flags(h, r->index)};
  const bool compressed = (e.flags & ZN_BLOCKLET_FLAG_COMPRESSED) != 0;
  // Checked before anything else about the data, so a blocklet marked corrupt is refused without
  // reading the segment. This holds for a repeat too.
  if ((e.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0) {
    u64 es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #0x45AC5412.");
    es_add(es,
           compressed ? "Compressed blocklet in cluster %u is corrupt."
                      : "Uncompressed blocklet in cluster %u is corrupt.",
           h->number);
    es_add(es, "%s", kMissing);
    return es;
  }
  signature* hash = zn_cluster_context_get_hash_object(context);
  if (!compressed) {
    HX_ASSERT(r->buffer_size >= e.length, "Buffer too small.");
    const u8* element = element_in_segment(e, segment, segment_start, segment_length);
    HX_ASSERT(e.length <= e.serialised, "Serialised blocklet length is too small.");
    // A repeat directly follows a request for the same blocklet that succeeded, since the caller
    // stops at the first error. The same bytes need no second check.
    if (!repeat) {
      u64 es = digest != nullptr
                   ? compare_blocklet_hash(h, log, digest, digest_width, r->index, false, fatal)
                   : zn_cluster_header_verify_blocklet_hash(h, log, hash, r->index, element + 4,
                                                            e.length, false, fatal);
      if (es != 0) return es;
    }
    std::memcpy(r->buffer, element + 4, e.length);
    r->returned_compressed = false;
    // Read again after the check, which may have changed them.
    r->flags = guarded_flags(h, r->index);
    r->length = e.length;
    return 0;
  }
  HX_ASSERT(e.serialised >= 4, "Serialised blocklet length is too small.");
  const u8* element = element_in_segment(e, segment, segment_start, segment_length);
  const u32 algorithm = compress_header_peek_algorithm(element + 4, e.serialised - 4);
  // The caller can expand this algorithm itself, so it gets the compressed block without the
  // length word. For a serialised length of 60 that is 56 bytes, and the buffer has to hold those
  // rather than the expanded length.
  if (algorithm >= 1 && algorithm <= 10 && !hx_compress_set_contains(expand, algorithm)) {
    HX_ASSERT(r->buffer_size >= e.serialised - 4, "Buffer too small.");
    if (!repeat) {
      // The stored hash is of the expanded data, which is not handed out here, so the block itself
      // is tested against the length it should expand to.
      u64 es = zn_wrap_decompress_with_header(element + 4, e.serialised - 4, u64{e.length} + 4);
      if (es != 0) {
        es_set_code(es, ZN_ERROR_CORRUPTION);
        es_add(es, "Internal reference #0x88A854F4.");
        es_add(es, "%s", kMissing);
        if (fatal) {
          fprintf(stderr, "%s", es_text(es, 1));
          es_free(es);
          HX_ASSERT(false, "Blocklet CRC check has failed.");
          return 0;
        }
        return es;
      }
    }
    std::memcpy(r->buffer, element + 4, e.serialised - 4);
    r->returned_compressed = true;
    // Nothing in this branch changes the flags, so the values read at the start are returned. They
    // still include the compressed flag.
    r->flags = e.flags;
    r->length = e.serialised - 4;
    return 0;
  }
  HX_ASSERT(r->buffer_size >= e.length, "Buffer too small.");
  // The data is already in the request's buffer, and only its hash is left to check. The digest is
  // null when this was the only blocklet to hash in the call.
  if (expanded_ahead) {
    u64 es = digest != nullptr
                 ? compare_blocklet_hash(h, log, digest, digest_width, r->index, true, fatal)
                 : zn_cluster_header_verify_blocklet_hash(h, log, hash, r->index, r->buffer,
                                                          e.length, true, fatal);
    if (es != 0) return es;
    r->returned_compressed = false;
    r->flags = guarded_flags(h, r->index);
    r->length = e.length;
    return 0;
  }
  // Reached by a compressed repeat and by a blocklet that expand_ahead tried and gave up on. Doing
  // the expansion again here brings out its error at the right place in the request order.
  u64 expanded = 0;
  u64 es = zn_cluster_header_decompress_element(h, log, context, element, e.serialised, &expanded);
  // The order matters: the length has to be known to be sufficient before the hash reads e.length
  // bytes from the buffer.
  if (es == 0) es = zn_cluster_header_check_expanded_length(h, log, r->index, e.length, expanded);
  const u8* data = zn_cluster_context_get_buffer(context) + 4;
  if (es == 0)
    es =
        zn_cluster_header_verify_blocklet_hash(h, log, hash, r->index, data, e.length, true, fatal);
  if (es != 0) return es;
  // Copied only after both checks, so on this path a failure leaves the caller's buffer as it was.
  std::memcpy(r->buffer, data, e.length);
  r->returned_compressed = false;
  r->flags = guarded_flags(h, r->index);
  r->length = e.length;
  return 0;
}

}  // namespace

u64 zn_cluster_header_get_blocklets_data(zn_cluster_header* header, log_object* log,
                                         hx_compress_set expand, zn_cluster_context* context,
                                         const u8* segment, u64 segment_start, u64 segment_length,
                                         zn_cluster_blocklet_request* requests, u32 count) {
  Timed timed("cluster header get blocklets data");
  zn_cluster_header_check(header);
  zn_cluster_context* own =
      context == nullptr ? zn_cluster_context_create(header->settings) : nullptr;
  zn_cluster_context* use = context != nullptr ? context : own;
  // With this setting at 1, a failed check on read prints its error and asserts; otherwise the
  // error is returned.
  const bool fatal =
      zn_settings_get_integer(header->settings, ZN_SETTING_VerifyBlockletsOnRead_) == 1;
  std::vector<char> ready;
  // Must run before hash_blocklets, which takes the digests of the prepared requests from the
  // buffers filled here.
  expand_ahead(header, log, expand, use, segment, segment_start, segment_length, requests, count,
               &ready);
  batch_digests batch;
  hash_blocklets(header, zn_cluster_context_get_hash_object(use), segment, segment_start,
                 segment_length, requests, count, ready, &batch);
  u64 es = 0;
  // Stops at the first error. Requests before it are complete; those after it have no result
  // fields set, although expand_ahead may already have written to their buffers.
  for (u32 i = 0; es == 0 && i < count; i++) {
    const bool repeat = i > 0 && requests[i - 1].index == requests[i].index;
    es = read_one(header, log, expand, use, segment, segment_start, segment_length, &requests[i],
                  repeat, fatal, batch.digests[i], batch.width, ready[i] != 0);
  }
  // Null when the caller brought a context, and destroying null does nothing. The digests in
  // `batch` have storage of their own and do not depend on the context.
  zn_cluster_context_destroy(own);
  return es;
}
