// BLOB attributes: the figures of one tag as a BLOB query reports them to
// a client (the tag, its length, the summed reference count capped at
// BLOBTenureThreshold_, its flags, the cluster figures, and a 64-bit value
// the local query leaves at -1).
//
// The cluster fields (unique count, lowest, highest) are 0 when any
// instance of the tag does not know them.
//
// Ownership: create and copy return a record the caller destroys. Misuse
// asserts: "Blob attributes object is NULL.", "Magic1.", "Magic2.", a tag
// wider than 32 bytes or than the record's width.
//
// Thread safety: a record belongs to one thread.
#ifndef ZARNEL_MAINT_ZN_BLOB_ATTR_H
#define ZARNEL_MAINT_ZN_BLOB_ATTR_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct zn_blob_attr;

inline constexpr u32 ZN_BLOB_ATTR_MAG1 = ZN_KIND_BLOB_ATTRIBUTES;
inline constexpr u32 ZN_BLOB_ATTR_MAG2 = 0xE628641E;

// A record for tags of `tag_width` bytes (1..32): tag zeroed, numbers 0,
// the value -1.
zn_blob_attr* zn_blob_attr_create(u32 tag_width);
void zn_blob_attr_check(const zn_blob_attr* a);
// NULL is ignored.
void zn_blob_attr_destroy(zn_blob_attr* a);
// A new record with the same tag, length, reference count, flags and
// cluster fields; its value keeps the default (-1).
zn_blob_attr* zn_blob_attr_copy(const zn_blob_attr* a);

// REQUIRES: width <= the record's tag width; the rest of the tag is zeroed.
void zn_blob_attr_set_tag(zn_blob_attr* a, const u8* tag, u32 width);
void zn_blob_attr_set_length(zn_blob_attr* a, u64 length);
void zn_blob_attr_set_reference_count(zn_blob_attr* a, u32 count);
void zn_blob_attr_set_flags(zn_blob_attr* a, u32 flags);
void zn_blob_attr_set_clusters(zn_blob_attr* a, u32 unique, u32 lowest, u32 highest);
void zn_blob_attr_set_value(zn_blob_attr* a, i64 value);

// The embedded tag (tag-width bytes), valid while the record lives.
const u8* zn_blob_attr_get_tag(const zn_blob_attr* a);
u32 zn_blob_attr_get_tag_width(const zn_blob_attr* a);
u64 zn_blob_attr_get_length(const zn_blob_attr* a);
u32 zn_blob_attr_get_reference_count(const zn_blob_attr* a);
u32 zn_blob_attr_get_flags(const zn_blob_attr* a);
void zn_blob_attr_get_clusters(const zn_blob_attr* a, u32* unique, u32* lowest, u32* highest);
i64 zn_blob_attr_get_value(const zn_blob_attr* a);

#endif
