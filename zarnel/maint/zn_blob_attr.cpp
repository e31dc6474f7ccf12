/*
 * Holds the figures of one BLOB tag in a heap record that setters fill and getters read back. The
 * record starts with defaults, and each later access first passes through zn_blob_attr_check,
 * apart from destroy returning early on NULL. Values are stored as given: nothing here sums, caps
 * or compares them, so that work belongs to the caller.
 */
#include "zarnel/maint/zn_blob_attr.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"

struct zn_blob_attr {
  u32 mag1;             // ZN_BLOB_ATTR_MAG1 while alive
  // Fixed at creation. Setting a shorter tag does not lower it, so readers still see the full
  // width with zeros at the end.
  u32 tag_width;        // bytes of the tag used
  u8 tag[32];           // the tag, zero past tag_width
  u64 length;           // bytes
  u32 reference_count;  // summed over the instances, capped
  u32 flags;            // BLOB flags of the tag
  u32 unique_clusters;  // 0 when an instance does not know
  u32 lowest_cluster;   // 0 when an instance does not know
  u32 highest_cluster;  // 0 when an instance does not know
  i64 value;            // -1 unless set
  u32 mag2;             // ZN_BLOB_ATTR_MAG2 while alive
};

zn_blob_attr* zn_blob_attr_create(u32 tag_width) {
  // The upper bound is the size of the embedded tag array, so the two must change together.
  HX_ASSERT(tag_width >= 1 && tag_width <= 32, "Invalid tag width %u.", tag_width);
  auto* a = new zn_blob_attr;
  a->mag1 = ZN_BLOB_ATTR_MAG1;
  a->tag_width = tag_width;
  std::memset(a->tag, 0, sizeof a->tag);
  a->length = 0;
  a->reference_count = 0;
  a->flags = 0;
  a->unique_clusters = 0;
  a->lowest_cluster = 0;
  a->highest_cluster = 0;
  a->value = -1;
  a->mag2 = ZN_BLOB_ATTR_MAG2;
  return a;
}

void zn_blob_attr_check(const zn_blob_attr* a) {
  HX_ASSERT(a != nullptr, "Blob attributes object is NULL.");
  HX_ASSERT(a->mag1 == ZN_BLOB_ATTR_MAG1, "Magic1.");
  HX_ASSERT(a->mag2 == ZN_BLOB_ATTR_MAG2, "Magic2.");
}

void zn_blob_attr_destroy(zn_blob_attr* a) {
  if (a == nullptr) return;
  zn_blob_attr_check(a);
  // Inverting both marks before the delete means the record no longer matches what the check
  // expects.
  a->mag1 = ~ZN_BLOB_ATTR_MAG1;
  a->mag2 = ~ZN_BLOB_ATTR_MAG2;
  delete a;
}

zn_blob_attr* zn_blob_attr_copy(const zn_blob_attr* a) {
  zn_blob_attr_check(a);
  zn_blob_attr* c = zn_blob_attr_create(a->tag_width);
  // Copies all 32 bytes rather than tag_width, which carries the zero padding along.
  std::memcpy(c->tag, a->tag, sizeof c->tag);
  c->length = a->length;
  c->reference_count = a->reference_count;
  c->flags = a->flags;
  c->unique_clusters = a->unique_clusters;
  c->lowest_cluster = a->lowest_cluster;
  c->highest_cluster = a->highest_cluster;
  return c;
}

void zn_blob_attr_set_tag(zn_blob_attr* a, const u8* tag, u32 width) {
  zn_blob_attr_check(a);
  HX_ASSERT(width <= a->tag_width, "Tag of %u bytes is wider than %u.", width, a->tag_width);
  // Clearing first removes what a longer earlier tag left behind. With a record width of 20 and a
  // new tag of 16 bytes, bytes 16 to 31 end up zero.
  std::memset(a->tag, 0, sizeof a->tag);
  // With width 0 the tag may be NULL, which memcpy must not be given even for zero bytes.
  if (width > 0) std::memcpy(a->tag, tag, width);
}

void zn_blob_attr_set_length(zn_blob_attr* a, u64 length) {
  zn_blob_attr_check(a);
  a->length = length;
}

void zn_blob_attr_set_reference_count(zn_blob_attr* a, u32 count) {
  zn_blob_attr_check(a);
  a->reference_count = count;
}

void zn_blob_attr_set_flags(zn_blob_attr* a, u32 flags) {
  zn_blob_attr_check(a);
  a->flags = flags;
}

void zn_blob_attr_set_clusters(zn_blob_attr* a, u32 unique, u32 lowest, u32 highest) {
  zn_blob_attr_check(a);
  a->unique_clusters = unique;
  a->lowest_cluster = lowest;
  a->highest_cluster = highest;
}

void zn_blob_attr_set_value(zn_blob_attr* a, i64 value) {
  zn_blob_attr_check(a);
  a->value = value;
}

const u8* zn_blob_attr_get_tag(const zn_blob_attr* a) {
  zn_blob_attr_check(a);
  return a->tag;
}

u32 zn_blob_attr_get_tag_width(const zn_blob_attr* a) {
  zn_blob_attr_check(a);
  return a->tag_width;
}

u64 zn_blob_attr_get_length(const zn_blob_attr* a) {
  zn_blob_attr_check(a);
  return a->length;
}

u32 zn_blob_attr_get_reference_count(const zn_blob_attr* a) {
  zn_blob_attr_check(a);
  return a->reference_count;
}

u32 zn_blob_attr_get_flags(const zn_blob_attr* a) {
  zn_blob_attr_check(a);
  return a->flags;
}

// All three outputs are written unconditionally, so none of the pointers may be NULL.
void zn_blob_attr_get_clusters(const zn_blob_attr* a, u32* unique, u32* lowest, u32* highest) {
  zn_blob_attr_check(a);
  *unique = a->unique_clusters;
  *lowest = a->lowest_cluster;
  *highest = a->highest_cluster;
}

i64 zn_blob_attr_get_value(const zn_blob_attr* a) {
  zn_blob_attr_check(a);
  return a->value;
}
