/*
 * Works out which optional features a server has and which ones this client announces. A server's
 * set is a bitmap filled from its own comma-separated list or, without a list, from tables keyed
 * by version: listed releases first, then wildcard fallbacks. Names and bit numbers for both sides
 * come from one feature table. The client announces the offered rows of that table minus a
 * process-wide withheld mask, as names or as bytes. A set owns its bitmap and optional list, and
 * its guard words are verified before use.
 */
#include "zarnel/client/zn_server_features.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/foundation/hx_version.h"

namespace {

// The offered field decides only what the client announces; it plays no part in reading a server's
// set.
struct feature_row {
  u32 offered;
  u32 bit;
  const char* name;
};

// zn_server_features_name indexes this table by bit, while the loops use row.bit, so each row must
// stand at the position of its bit.
constexpr feature_row kFeatures[ZN_SERVER_FEATURES_COUNT] = {
    {1, 0, "ZN_SERVER_FEATURES_REPLICATE_SESSION"},
    {1, 1, "ZN_SERVER_FEATURES_REPORT_SET"},
    {0, 2, "ZN_SERVER_FEATURES_ZNP3_V2"},
    {1, 3, "ZN_SERVER_FEATURES_REPLICATE_BLOB_V2"},
    {0, 4, "ZN_SERVER_FEATURES_SML"},
    {1, 5, "ZN_SERVER_FEATURES_ZNP4"},
    {1, 6, "ZN_SERVER_FEATURES_VERIFY2"},
    {1, 7, "ZN_SERVER_FEATURES_PATTERN_BLOCKLETS"},
    {0, 8, "ZN_SERVER_FEATURES_STORE_READ_WRITE"},
    {1, 9, "ZN_SERVER_FEATURES_TAG_AND_FINISH"},
    {1, 10, "ZN_SERVER_FEATURES_STORE_FROM_TAG"},
    {1, 11, "ZN_SERVER_FEATURES_COMPACT_STATISTICS"},
    {0, 12, "ZN_SERVER_FEATURES_MUNGE"},
    {1, 13, "ZN_SERVER_FEATURES_QUERY_BLOB_LENGTH"},
    {1, 14, "ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS"},
    {1, 15, "ZN_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS"},
    {1, 16, "ZN_SERVER_FEATURES_DELETE_OPERATION_STATISTICS"},
    {1, 17, "ZN_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE"},
    {1, 18, "ZN_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH"},
    {1, 19, "ZN_SERVER_FEATURES_TERMINATE"},
    {0, 20, "ZN_SERVER_FEATURES_SNAPSHOT"},
    {1, 21, "ZN_SERVER_FEATURES_REPLICATE_PULL"},
    {1, 22, "ZN_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL"},
    {1, 23, "ZN_SERVER_FEATURES_DUMP_BLOBS_REPORT"},
};

// A version pattern with a wildcard release type; V(type) with a given one.
constexpr u64 V(u32 major, u32 minor, u32 sub) {
  // The top byte 255 is the release type wildcard: V(3, 1, 42) is 0xFF03012A.
  return 0xFF000000u | (major << 16) | (minor << 8) | sub;
}
// VT(13, 3, 1, 42) is 0x0D03012A, so here the release type is compared as well.
constexpr u64 VT(u32 type, u32 major, u32 minor, u32 sub) {
  return (type << 24) | (major << 16) | (minor << 8) | sub;
}
constexpr u64 kAny = 255;

// Written row by row from the released versions and what each offered.
constexpr zn_server_features_version_row kVersions[] = {
    // V2: replicate session only (V2.11.13 and V2.12.2 were never released).
    {V(2, 10, 5), 0x001, 0},
    {V(2, 11, 11), 0x001, 0},
    {V(2, 11, 12), 0x001, 0},
    {V(2, 11, 14), 0x001, 0},
    {V(2, 12, 1), 0x001, 0},
    {V(2, 12, 3), 0x001, 0},
    {V(2, 12, 4), 0x001, 0},
    {V(2, 12, 5), 0x001, 0},
    {V(2, 12, 6), 0x001, 0},
    {V(2, 12, 7), 0x001, 0},
    {V(2, 12, 8), 0x001, 0},
    {V(2, 12, 9), 0x001, 0},
    {V(2, 12, 10), 0x001, 0},
    {V(2, 12, 11), 0x001, 0},
    // V3.0 and V3.1; the V3.1 releases with verify2 carry 0x047, and V3.1.42
    // only in its release of type 13.
    {V(3, 0, 0), 0x007, 0},
    {V(3, 1, 0), 0x007, 0},
    {V(3, 1, 1), 0x007, 0},
    {V(3, 1, 2), 0x007, 0},
    {V(3, 1, 3), 0x007, 0},
    {V(3, 1, 4), 0x007, 0},
    {V(3, 1, 5), 0x007, 0},
    {V(3, 1, 6), 0x007, 0},
    {V(3, 1, 7), 0x007, 0},
    {V(3, 1, 8), 0x007, 0},
    {V(3, 1, 9), 0x007, 0},
    {V(3, 1, 10), 0x007, 0},
    {V(3, 1, 11), 0x007, 0},
    {V(3, 1, 12), 0x007, 0},
    {V(3, 1, 13), 0x007, 0},
    {V(3, 1, 14), 0x007, 0},
    {V(3, 1, 15), 0x007, 0},
    {V(3, 1, 16), 0x007, 0},
    {V(3, 1, 17), 0x007, 0},
    {V(3, 1, 18), 0x007, 0},
    {V(3, 1, 19), 0x007, 0},
    {V(3, 1, 20), 0x007, 0},
    {V(3, 1, 21), 0x007, 0},
    {V(3, 1, 22), 0x047, 0},
    {V(3, 1, 23), 0x007, 0},
    {V(3, 1, 24), 0x007, 0},
    {V(3, 1, 25), 0x047, 0},
    {V(3, 1, 26), 0x007, 0},
    {V(3, 1, 27), 0x007, 0},
    {V(3, 1, 28), 0x047, 0},
    {V(3, 1, 29), 0x007, 0},
    {V(3, 1, 30), 0x047, 0},
    {V(3, 1, 31), 0x007, 0},
    {V(3, 1, 32), 0x007, 0},
    {V(3, 1, 33), 0x007, 0},
    {V(3, 1, 34), 0x007, 0},
    {V(3, 1, 35), 0x047, 0},
    {V(3, 1, 36), 0x047, 0},
    {V(3, 1, 37), 0x047, 0},
    {V(3, 1, 38), 0x007, 0},
    {V(3, 1, 39), 0x047, 0},
    {V(3, 1, 40), 0x047, 0},
    {V(3, 1, 41), 0x007, 0},
    {VT(13, 3, 1, 42), 0x047, 0},
    {V(3, 1, 42), 0x007, 0},
    {V(3, 1, 43), 0x047, 0},
    // V3.2: SML.
    {V(3, 2, 0), 0x01f, 0},
    {V(3, 2, 1), 0x01f, 0},
    {V(3, 2, 2), 0x01f, 0},
    {V(3, 2, 3), 0x01f, 0},
    // V3.3: ZNP4.
    {V(3, 3, 0), 0x03f, 0},
    {V(3, 3, 1), 0x03f, 0},
    {V(3, 3, 2), 0x03f, 0},
    {V(3, 3, 3), 0x03f, 0},
    {V(3, 3, 4), 0x03f, 0},
    {V(3, 3, 5), 0x03f, 0},
    {V(3, 3, 6), 0x03f, 0},
    {V(3, 3, 7), 0x03f, 0},
    {V(3, 3, 8), 0x03f, 0},
    {V(3, 3, 9), 0x03f, 0},
    {V(3, 3, 10), 0x03f, 0},
    {V(3, 3, 11), 0x03f, 0},
    {V(3, 3, 12), 0x03f, 0},
    {V(3, 3, 13), 0x03f, 0},
    {V(3, 3, 14), 0x03f, 0},
    // V3.4: verify2 and pattern blocklets.
    {V(3, 4, 0), 0x0ff, 0},
    {V(3, 4, 1), 0x0ff, 0},
    {V(3, 4, 2), 0x0ff, 0},
    {V(3, 4, 3), 0x0ff, 0},
    {V(3, 4, 4), 0x0ff, 0},
    {V(3, 4, 5), 0x0ff, 0},
    {V(3, 4, 6), 0x0ff, 0},
    {V(3, 4, 7), 0x0ff, 0},
    {V(3, 4, 8), 0x0ff, 0},
    {V(3, 4, 9), 0x0ff, 0},
    {V(3, 4, 10), 0x0ff, 0},
    {V(3, 4, 11), 0x0ff, 0},
    // V3.5: tag and finish.
    {V(3, 5, 0), 0x2ff, 0},
    {V(3, 5, 1), 0x2ff, 0},
    {V(3, 5, 2), 0x2ff, 0},
    {V(3, 5, 3), 0x2ff, 0},
    {V(3, 5, 4), 0x2ff, 0},
    {V(3, 5, 5), 0x2ff, 0},
    {V(3, 5, 6), 0x2ff, 0},
};

// Used only when the release table has no match. An unlisted V3.1 release gets 0x007, bits 0 to 2.
// V3.6 has no row and so matches nothing, while V3.7 gets 0xaff: bits 0 to 7, 9 and 11.
constexpr zn_server_features_version_row kFallback[] = {
    {V(1, kAny, kAny), 0x000, 0}, {V(2, kAny, kAny), 0x001, 0}, {V(3, 0, kAny), 0x007, 0},
    {V(3, 1, kAny), 0x007, 0},    {V(3, 2, kAny), 0x01f, 0},    {V(3, 3, kAny), 0x03f, 0},
    {V(3, 4, kAny), 0x0ff, 0},    {V(3, 5, kAny), 0x2ff, 0},    {V(3, 7, kAny), 0xaff, 0},
};

// Every byte that is a wildcard (255) on neither side is equal.
bool version_matches(u64 pattern, u32 version) {
  // Goes byte by byte from the low end. Pattern 0xFF03012A and version 0x0D03012A differ only in
  // the top byte, where the pattern is a wildcard, so they match.
  for (u32 shift = 0; shift < 32; shift += 8) {
    const u32 p = static_cast<u32>(pattern >> shift) & 0xFF;
    const u32 v = (version >> shift) & 0xFF;
    if (p != 0xFF && v != 0xFF && p != v) return false;
  }
  return true;
}

// The first matching row wins, so a narrow row must stand before a wider one. V3.1.42 of type 13
// finds its own row with mask 0x047 ahead of the general row with 0x007.
bool set_from_table(zn_server_features* set, const zn_server_features_version_row* rows, u64 n,
                    u32 version) {
  for (u64 i = 0; i < n; i++) {
    if (!version_matches(rows[i].pattern, version)) continue;
    for (u32 bit = 0; bit < ZN_SERVER_FEATURES_COUNT; bit++) {
      // Mask 0x047, for example, sets bits 0, 1, 2 and 6.
      if ((rows[i].mask >> bit) & 1) hx_bitmap_set_bit(set->bitmap, bit);
    }
    // A row with mask 0, as for V1, still counts as found and leaves the set empty.
    return true;
  }
  return false;
}

zn_server_features* new_set() {
  auto* set = static_cast<zn_server_features*>(mb_allocate(sizeof(zn_server_features)));
  set->mag1 = ZN_SERVER_FEATURES_MAG1;
  set->bitmap = hx_bitmap_create(ZN_SERVER_FEATURES_COUNT);
  // Null marks a set taken from the version tables; zn_server_features_from_list depends on this.
  set->list = nullptr;
  set->mag2 = ZN_SERVER_FEATURES_MAG2;
  return set;
}

}  // namespace

const zn_server_features_version_row* zn_server_features_version_table(u64* count) {
  *count = sizeof kVersions / sizeof kVersions[0];
  return kVersions;
}

const zn_server_features_version_row* zn_server_features_fallback_table(u64* count) {
  *count = sizeof kFallback / sizeof kFallback[0];
  return kFallback;
}

const char* zn_server_features_name(u32 bit) {
  return bit < ZN_SERVER_FEATURES_COUNT ? kFeatures[bit].name : nullptr;
}

// A given list wins and the version is then ignored. An empty list also counts as given and yields
// an empty set.
zn_server_features* zn_server_features_create(log_object* log, u32 version, const char* list) {
  zn_server_features* set = new_set();
  if (list != nullptr) {
    set->list = rope_create(list);
    // Searches the list for known names, so an unknown name sets no bit but stays in the stored
    // text.
    for (const feature_row& row : kFeatures) {
      if (hx_string_in_comma_list(set->list, row.name, HX_CASE_INSENSITIVE))
        hx_bitmap_set_bit(set->bitmap, row.bit);
    }
    return set;
  }
  if (set_from_table(set, kVersions, sizeof kVersions / sizeof kVersions[0], version)) return set;
  // Stays empty for an invalid version, and the warning then shows empty quotes.
  char text[HX_VERSION_TEXT_SIZE] = "";
  if ((version & HX_VERSION_INVALID) == 0) hx_version_format(version, text);
  if (log != nullptr) {
    log_printf(log, LOG_WARNING, __FILE__, "", __LINE__,
               "The server features for server version \"%s\" are unknown, looking up fallback.",
               text);
  }
  // A version in neither table keeps the empty set: the peer chose it, so
  // it must not end the process; the callers needing a feature refuse.
  set_from_table(set, kFallback, sizeof kFallback / sizeof kFallback[0], version);
  return set;
}

void zn_server_features_check(const zn_server_features* set) {
  HX_GUARD_CHECK(set, ZN_SERVER_FEATURES_MAG1, ZN_SERVER_FEATURES_MAG2, "Server feature is NULL.",
                 "Server feature MAG1.", "Server feature MAG2.");
}

bool zn_server_features_has(const zn_server_features* set, u32 bit) {
  zn_server_features_check(set);
  // The range test comes first, so a bit beyond the table answers false without touching the
  // bitmap.
  return bit < ZN_SERVER_FEATURES_COUNT && hx_bitmap_test_bit(set->bitmap, bit);
}

// A stored list is returned as received, unknown names included. Otherwise the set bits are
// written as names in table order; mask 0x001 gives one name and no comma. The caller destroys the
// rope.
rope* zn_server_features_to_text(const zn_server_features* set) {
  zn_server_features_check(set);
  if (set->list != nullptr) return rope_create(rope_cstr(set->list));
  rope* text = rope_create("");
  for (const feature_row& row : kFeatures) {
    if (!hx_bitmap_test_bit(set->bitmap, row.bit)) continue;
    if (rope_length(text) != 0) rope_append_cstr(text, ",");
    rope_append_cstr(text, row.name);
  }
  return text;
}

bool zn_server_features_from_list(const zn_server_features* set) {
  zn_server_features_check(set);
  return set->list != nullptr;
}

// Copies by writing the set as text and reading it back. The copy therefore counts as made from a
// list, even when the original came from the tables.
zn_server_features* zn_server_features_duplicate(const zn_server_features* set, log_object* log) {
  rope* text = zn_server_features_to_text(set);
  // The text is non-null even for an empty set, so the version passed here has no effect and no
  // warning is logged.
  zn_server_features* copy = zn_server_features_create(log, 0x0a000000, rope_cstr(text));
  rope_destroy(text);
  return copy;
}

namespace {

// Uses the same bit numbers as the feature table; atomic because it may be replaced and read on
// different threads.
std::atomic<u32> g_withheld{0};

// The mask can only take features away: a row with offered 0 stays unannounced whatever the mask
// holds.
bool offered(const feature_row& row) {
  return row.offered != 0 && (g_withheld.load() & (u32{1} << row.bit)) == 0;
}

}  // namespace

// Replaces the whole mask, so 0 ends all withholding.
void zn_server_features_withhold(u32 mask) { g_withheld.store(mask); }

u32 zn_server_features_withheld() { return g_withheld.load(); }

// Takes a bit number, a full name or a name without the prefix, ignoring case: "19",
// "ZN_SERVER_FEATURES_TERMINATE" and "terminate" all give 19. When the answer is false, the output
// is left untouched.
bool zn_server_features_bit_of(const char* name, u32* bit) {
  static const char kPrefix[] = "ZN_SERVER_FEATURES_";
  u32 n = 0;
  // A null result means the text was read as a number; one out of range is refused and not tried
  // as a name.
  if (hx_string_to_u32(name, &n) == nullptr) {
    if (n >= ZN_SERVER_FEATURES_COUNT) return false;
    *bit = n;
    return true;
  }
  for (const feature_row& row : kFeatures) {
    // sizeof counts the closing zero, so 20 - 1 skips the 19 prefix characters. This needs each
    // table name to start with the prefix.
    if (strcasecmp(row.name, name) == 0 || strcasecmp(row.name + sizeof kPrefix - 1, name) == 0) {
      *bit = row.bit;
      return true;
    }
  }
  return false;
}

rope* zn_server_features_client_list() {
  rope* text = rope_create("");
  for (const feature_row& row : kFeatures) {
    if (!offered(row)) continue;
    // Text already present means an earlier name, so the list never starts with a comma, even when
    // the first rows are withheld.
    if (rope_length(text) != 0) rope_append_cstr(text, ",");
    rope_append_cstr(text, row.name);
  }
  return text;
}

// Gives the same selection as zn_server_features_client_list, in binary form.
rope* zn_server_features_client_bitmap() {
  hx_bitmap_t* bitmap = hx_bitmap_create(ZN_SERVER_FEATURES_COUNT);
  for (const feature_row& row : kFeatures) {
    if (offered(row)) hx_bitmap_set_bit(bitmap, row.bit);
  }
  const u64 n = hx_bitmap_get_byte_length(bitmap);
  // The rope serves as a byte buffer. Its content may include zero bytes, so readers must go by
  // its length and not look for a terminator.
  rope* bytes = rope_create_length(n);
  hx_bitmap_export_bytes(bitmap, reinterpret_cast<u8*>(rope_cstr(bytes)), n);
  hx_bitmap_destroy(bitmap);
  return bytes;
}

void zn_server_features_destroy(zn_server_features* set) {
  zn_server_features_check(set);
  hx_bitmap_destroy(set->bitmap);
  if (set->list != nullptr) rope_destroy(set->list);
  // Inverted words make a later zn_server_features_check fail while the memory still holds them.
  set->mag1 = ~ZN_SERVER_FEATURES_MAG1;
  set->mag2 = ~ZN_SERVER_FEATURES_MAG2;
  mb_free(set);
}
