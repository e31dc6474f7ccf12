/*
 * Holds two process-wide globals, the list of registrations and the scanner set built from it, and
 * answers lookups by walking the list from the front. The registrar index ties the parts together:
 * needle_map turns a needle number of the combined scanner into that index, which then selects
 * both the registration and its single-needle scanner. The scanners are a snapshot of the list, so
 * registrations have to be added before zn_filter_scanner_build. Neither global is locked, so
 * building and tearing down must not overlap with readers.
 */
#include "zarnel/filter/zn_filter_catalogue.h"

#include <strings.h>

#include <cstring>

#include "halvex/containers/hx_scanner.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

array_t* g_registrar = nullptr;  // zn_filter_registration, registration order

struct filter_scanner {
  // Null when no registration has a magic, even though the struct itself exists.
  hx_scanner* magics;   // every non-empty magic, registrar order
  // Registrations without a magic have an entry too, so the registrar index can be used directly.
  array_t* singles;     // hx_scanner*, by registrar index
  // Needle numbers and registrar indexes drift apart once a registration has no magic: with magics
  // on registrations 0 and 2 only, needle 1 maps to 2.
  array_t* needle_map;  // u64 registrar index, by needle of `magics`
};
filter_scanner* g_scanner = nullptr;

}  // namespace

// ------------------------------------------------------------ registered filters

void zn_filter_initialise() {
  HX_ASSERT(g_registrar == nullptr, "zn_filter_initialise: Registrar non-NULL!");
  // If the assertion lets execution continue, the existing list is kept instead of being replaced
  // by an empty one.
  if (g_registrar != nullptr) return;
  g_registrar = array_create(sizeof(zn_filter_registration));
}

void zn_filter_finalise() {
  if (g_registrar == nullptr) return;
  array_destroy(g_registrar);
  g_registrar = nullptr;
}

bool zn_filter_registrar_exists() { return g_registrar != nullptr; }

u64 zn_filter_registrar_count() {
  return g_registrar == nullptr ? 0 : array_get_length(g_registrar);
}

void zn_filter_registrar_add(const zn_filter_registration* registration) {
  HX_ASSERT(g_registrar != nullptr, "Filter registrar is NULL.");
  array_append(g_registrar, registration);
}

const zn_filter_registration* zn_filter_registrar_get(u64 index) {
  HX_ASSERT(g_registrar != nullptr, "Filter registrar is NULL.");
  return static_cast<const zn_filter_registration*>(array_get_element(g_registrar, index));
}

const zn_filter_registration* zn_filter_registrar_find_name(const char* name) {
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    if (strcasecmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

const zn_filter_registration* zn_filter_registrar_find_type(u8 type) {
  u64 index = 0;
  return zn_filter_registrar_index_of_type(type, &index) ? zn_filter_registrar_get(index) : nullptr;
}

// The first match in registration order wins; *index is left untouched when there is none.
bool zn_filter_registrar_index_of_type(u8 type, u64* index) {
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    if (zn_filter_registrar_get(i)->type == type) {
      *index = i;
      return true;
    }
  }
  return false;
}

bool zn_filter_registrar_has_name(const char* name) {
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    if (std::strcmp(zn_filter_registrar_get(i)->name, name) == 0) return true;
  }
  return false;
}

bool zn_filter_registrar_has_type(u8 type) { return zn_filter_registrar_find_type(type); }

bool zn_filter_registrar_has_magic(const u8* magic, u64 length) {
  if (length == 0) return false;
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    // With a length of 0, memcmp would report equality, so a registration without a magic would
    // seem to clash with everything.
    if (r->magic_length == 0) continue;
    // A prefix in either direction counts as a match: with "ABC" registered, both "AB" and "ABCD"
    // are found.
    u64 n = length < r->magic_length ? length : r->magic_length;
    if (std::memcmp(r->magic, magic, n) == 0) return true;
  }
  return false;
}

u32 zn_filter_registrar_max_header_length() {
  u32 most = 0;
  for (u64 i = 0; i < zn_filter_registrar_count(); ++i) {
    u32 h = zn_filter_registrar_get(i)->header_length;
    if (h > most) most = h;
  }
  return most;
}

// ------------------------------------------------------------ scanners

void zn_filter_scanner_build() {
  HX_ASSERT(g_scanner == nullptr, "Filter scanner non-NULL.");
  u64 count = zn_filter_registrar_count();
  if (g_scanner != nullptr || count == 0) return;

  auto* fs = static_cast<filter_scanner*>(mb_allocate(sizeof(filter_scanner)));
  fs->singles = array_create(sizeof(hx_scanner*));
  fs->needle_map = array_create(sizeof(u64));
  array_t* needles = array_create(sizeof(hx_block));
  for (u64 i = 0; i < count; ++i) {
    const zn_filter_registration* r = zn_filter_registrar_get(i);
    hx_block needle = {nullptr, 0};
    if (r->magic_length > 0) {
      needle = {const_cast<u8*>(r->magic), r->magic_length};
      array_append(needles, &needle);
      array_append(fs->needle_map, &i);
    }
    // Created even for the empty needle, which keeps singles aligned with the registrar.
    hx_scanner* single = hx_scanner_create(&needle, 1);
    array_append(fs->singles, &single);
  }
  fs->magics = nullptr;
  if (array_get_length(needles) > 0) {
    fs->magics = hx_scanner_create(static_cast<const hx_block*>(array_get_data(needles)),
                                   array_get_length(needles));
  }
  // Only the descriptors go; the magic bytes they point to belong to the registrar's records.
  array_destroy(needles);
  g_scanner = fs;
}

// The scanners go before the list whose magics they were built over, and the list goes even if no
// scanner was ever built. Both globals end up null, so a second call does nothing.
void zn_filter_scanner_finalise() {
  if (g_scanner != nullptr) {
    for (u64 i = 0; i < array_get_length(g_scanner->singles); ++i) {
      hx_scanner_destroy(*static_cast<hx_scanner**>(array_get_element(g_scanner->singles, i)));
    }
    array_destroy(g_scanner->singles);
    if (g_scanner->magics != nullptr) hx_scanner_destroy(g_scanner->magics);
    array_destroy(g_scanner->needle_map);
    mb_free(g_scanner);
    g_scanner = nullptr;
  }
  zn_filter_finalise();
}

bool zn_filter_scanner_exists() { return g_scanner != nullptr; }

const hx_scanner* zn_filter_scanner_magics() {
  return g_scanner == nullptr ? nullptr : g_scanner->magics;
}

// The caller must know that the scanners exist, because g_scanner is dereferenced without a null
// test; the same holds for zn_filter_scanner_single.
u64 zn_filter_scanner_needle_index(u64 needle) {
  return *static_cast<const u64*>(array_get_element(g_scanner->needle_map, needle));
}

const hx_scanner* zn_filter_scanner_single(u64 index) {
  return *static_cast<hx_scanner* const*>(array_get_element(g_scanner->singles, index));
}

// ------------------------------------------------------------ masks

u64 zn_filter_mask_enable(u64 mask, u32 type) { return mask | (u64{1} << (type % 64)); }
// The modulo keeps the shift below 64, so types 64 apart share a bit: 5 and 69 both use bit 5.
u64 zn_filter_mask_disable(u64 mask, u32 type) { return mask & ~(u64{1} << (type % 64)); }
u64 zn_filter_mask_enable_all(u64) { return ~u64{0}; }

bool zn_filter_mask_test(u64 mask, u32 type) { return (mask >> (type % 64)) & 1; }
