// Stand-ins of the deferred BLOB stitches: the bounded set of stitches a
// stitch master postpones, grouped by source BLOB, each source's stitches
// first in, first out. Each answers as zn_standin.h says after asking the
// fake a test registered (zn::stitch_standin_fake; the fake set of
// zn_defer_stitches_testing.h is one). Deleted by the commit that lands
// the deferred stitches.
#ifndef ZARNEL_STANDIN_ZN_STITCH_STANDIN_H
#define ZARNEL_STANDIN_ZN_STITCH_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct zn_defer_blob_stitches;

namespace zn {

// What a test puts behind the deferred-stitch stand-ins (zn_standin.h,
// scoped_standin_fake). Each method answers for the stand-in of the same
// name; one it does not override answers as the stand-in would. Called
// from any thread: a fake guards itself.
class stitch_standin_fake {
 public:
  virtual ~stitch_standin_fake() = default;
  virtual zn_defer_blob_stitches* create(u64 /*maximum_sources*/, u64 /*maximum_stitches*/,
                                         u32 /*tag_width*/) {
    return zn_standin_unsupported<zn_defer_blob_stitches*>("zn_defer_blob_stitches_create");
  }
  virtual bool add(zn_defer_blob_stitches*, const u8* /*source_tag*/, u64 /*source_offset*/,
                   u64 /*target_offset*/, u64 /*length*/, u8 /*flag*/) {
    return zn_standin_unsupported<bool>("zn_defer_blob_stitches_add");
  }
  virtual bool get_source(zn_defer_blob_stitches*, u8* /*tag*/) {
    return zn_standin_unsupported<bool>("zn_defer_blob_stitches_get_source");
  }
  virtual bool has_source(zn_defer_blob_stitches*, const u8* /*tag*/) {
    return zn_standin_unsupported<bool>("zn_defer_blob_stitches_has_source");
  }
  virtual bool remove(zn_defer_blob_stitches*, const u8* /*source_tag*/, u64* /*source_offset*/,
                      u64* /*target_offset*/, u64* /*length*/, u8* /*flag*/) {
    return zn_standin_unsupported<bool>("zn_defer_blob_stitches_remove");
  }
  virtual void clear(zn_defer_blob_stitches*) {
    zn_standin_unsupported<void>("zn_defer_blob_stitches_clear");
  }
  virtual void destroy(zn_defer_blob_stitches*) {
    zn_standin_unsupported<void>("zn_defer_blob_stitches_destroy");
  }
};

}  // namespace zn

inline zn::stitch_standin_fake* zn_stitch_standin_fake() {
  return zn::standin_fake<zn::stitch_standin_fake>();
}

// A set for at most `maximum_sources` source BLOBs and `maximum_stitches`
// stitches in all, of tags `tag_width` bytes wide; with 0 stitches every
// add is refused. Freed by zn_defer_blob_stitches_destroy.
inline zn_defer_blob_stitches* zn_defer_blob_stitches_create(u64 maximum_sources,
                                                             u64 maximum_stitches, u32 tag_width) {
  if (auto* fake = zn_stitch_standin_fake())
    return fake->create(maximum_sources, maximum_stitches, tag_width);
  return ZN_STANDIN_ASSERT(zn_defer_blob_stitches*);
}
// Appends a stitch at the tail of its source's list; false, the set
// unchanged, when no stitch is free or the source is new and the set holds
// its maximum of sources: the caller then stitches at once. REQUIRES: a
// tag of the set's width, a length above 0 ("Invalid length.").
inline bool zn_defer_blob_stitches_add(zn_defer_blob_stitches* set, const u8* source_tag,
                                       u64 source_offset, u64 target_offset, u64 length, u8 flag) {
  if (auto* fake = zn_stitch_standin_fake())
    return fake->add(set, source_tag, source_offset, target_offset, length, flag);
  return ZN_STANDIN_ASSERT(bool);
}
// Copies out the tag of some source that has stitches; false when empty.
inline bool zn_defer_blob_stitches_get_source(zn_defer_blob_stitches* set, u8* tag) {
  if (auto* fake = zn_stitch_standin_fake()) return fake->get_source(set, tag);
  return ZN_STANDIN_ASSERT(bool);
}
inline bool zn_defer_blob_stitches_has_source(zn_defer_blob_stitches* set, const u8* tag) {
  if (auto* fake = zn_stitch_standin_fake()) return fake->has_source(set, tag);
  return ZN_STANDIN_ASSERT(bool);
}
// Takes the source's oldest stitch; false when it has none. A source whose
// list empties leaves the set.
inline bool zn_defer_blob_stitches_remove(zn_defer_blob_stitches* set, const u8* source_tag,
                                          u64* source_offset, u64* target_offset, u64* length,
                                          u8* flag) {
  if (auto* fake = zn_stitch_standin_fake())
    return fake->remove(set, source_tag, source_offset, target_offset, length, flag);
  return ZN_STANDIN_ASSERT(bool);
}
// Drops every stitch of every source.
inline void zn_defer_blob_stitches_clear(zn_defer_blob_stitches* set) {
  if (auto* fake = zn_stitch_standin_fake()) return fake->clear(set);
  ZN_STANDIN_ASSERT(void);
}
// REQUIRES: the set empty ("Destroying zn_defer_blob_stitches_t with %lu
// deferred stitches." otherwise).
inline void zn_defer_blob_stitches_destroy(zn_defer_blob_stitches* set) {
  if (auto* fake = zn_stitch_standin_fake()) return fake->destroy(set);
  ZN_STANDIN_ASSERT(void);
}

#endif
