// The block store's object kinds: each kind's name and first guard word.
//
// zn_kinds.inc is the one definition: one row per kind, in registration
// order, ZN_KIND(ID, "name", first guard word). Each object's module takes
// its first guard word from here (ZN_KIND_<ID>) and keeps its second one
// beside its record. A kind whose owning module gives no number has a fresh
// value, replaced by the module's own number when that lands (guard words
// live only in memory, so the value may change between builds).
//
// Registration adds every row to Halvex's object table (halvex/foundation/
// hx_object.h), so that diagnostics can name what a stray pointer points
// at. The table has no lock: registration runs during the API's
// initialisation, on one thread, while no other library thread runs.
#ifndef ZARNEL_BASE_ZN_KINDS_H
#define ZARNEL_BASE_ZN_KINDS_H

#include "halvex/foundation/hx_types.h"

// ZN_KIND_ZARNEL, ZN_KIND_STATISTICS, ...: the first guard word of each kind.
enum : u32 {
#define ZN_KIND(id, name, mag1) ZN_KIND_##id = mag1,
#include "zarnel/base/zn_kinds.inc"
#undef ZN_KIND
};

inline constexpr u64 ZN_KIND_COUNT = 143;

struct zn_kind_row {
  u32 mag1;          // first guard word
  const char* name;  // static text, as the object table keeps it
};

// The rows in registration order.
extern const zn_kind_row zn_kind_rows[ZN_KIND_COUNT];

// Adds the 143 rows to the object table in order, without dump functions.
// A guard word already in the table is skipped (the table counts it as a
// duplicate), so a second registration adds nothing; after the table is
// emptied (ot_reset, at the API's finalisation) a registration adds every
// row again. A full table is an assertion of the table.
void zn_object_types_register();

#endif
