// Stand-ins of the pool's blocklet filter, the membership filter of which
// blocklet lives in which cluster that verification will keep: a store
// links its partial BLOB into it while storing and tells it each blocklet
// it appends. A pool has no filter until verification lands, so a store
// calls these only when one is there. Each answers as zn_standin.h says
// after asking the fake a test registered (zn::blocklet_filter_standin_fake;
// the recording filter of zn_blocklet_filter_testing.h is one). Deleted by
// the commit that lands the filter.
#ifndef ZARNEL_STANDIN_ZN_BLOCKLET_FILTER_STANDIN_H
#define ZARNEL_STANDIN_ZN_BLOCKLET_FILTER_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct zn_blob;
struct zn_blocklet_filter;

namespace zn {

// What a test puts behind the blocklet filter's stand-ins (zn_standin.h,
// scoped_standin_fake). Each method answers for the stand-in of the same
// name; one it does not override answers as the stand-in would. Called
// from any thread: a fake guards itself.
class blocklet_filter_standin_fake {
 public:
  virtual ~blocklet_filter_standin_fake() = default;
  virtual void add_partial_blob(zn_blocklet_filter*, zn_blob*) {
    zn_standin_unsupported<void>("zn_blocklet_filter_add_partial_blob");
  }
  virtual void remove_partial_blob(zn_blocklet_filter*, zn_blob*) {
    zn_standin_unsupported<void>("zn_blocklet_filter_remove_partial_blob");
  }
  virtual void add_blocklet(zn_blocklet_filter*, const u8* /*hash*/, u64 /*width*/,
                            u32 /*cluster*/) {
    zn_standin_unsupported<void>("zn_blocklet_filter_add_blocklet");
  }
  virtual bool may_contain(zn_blocklet_filter*, const u8* /*hash*/, u64 /*width*/,
                           u32 /*cluster*/) {
    return zn_standin_unsupported<bool>("zn_blocklet_filter_may_contain");
  }
};

}  // namespace zn

inline zn::blocklet_filter_standin_fake* zn_blocklet_filter_standin_fake() {
  return zn::standin_fake<zn::blocklet_filter_standin_fake>();
}

// Puts a BLOB being stored at the end of the filter's partial-BLOB list,
// and takes it out again (finished, cancelled or destroyed).
inline void zn_blocklet_filter_add_partial_blob(zn_blocklet_filter* filter, zn_blob* blob) {
  if (auto* fake = zn_blocklet_filter_standin_fake()) return fake->add_partial_blob(filter, blob);
  ZN_STANDIN_ASSERT(void);
}
inline void zn_blocklet_filter_remove_partial_blob(zn_blocklet_filter* filter, zn_blob* blob) {
  if (auto* fake = zn_blocklet_filter_standin_fake())
    return fake->remove_partial_blob(filter, blob);
  ZN_STANDIN_ASSERT(void);
}
// Records that the blocklet of `hash` (`width` bytes) lives in `cluster`.
inline void zn_blocklet_filter_add_blocklet(zn_blocklet_filter* filter, const u8* hash, u64 width,
                                            u32 cluster) {
  if (auto* fake = zn_blocklet_filter_standin_fake())
    return fake->add_blocklet(filter, hash, width, cluster);
  ZN_STANDIN_ASSERT(void);
}
// False only when the blocklet is certainly not recorded in `cluster`.
inline bool zn_blocklet_filter_may_contain(zn_blocklet_filter* filter, const u8* hash, u64 width,
                                           u32 cluster) {
  if (auto* fake = zn_blocklet_filter_standin_fake())
    return fake->may_contain(filter, hash, width, cluster);
  return ZN_STANDIN_ASSERT(bool);
}

#endif
