// Stand-ins of the blocklet matcher: whether a blocklet is stored already,
// and in which cluster, searched by the methods the caller picks (bit 1
// the cluster in hand, 2 the index in memory, 4 the cluster cache, 8 the
// index with disk reads). Each answers as zn_standin.h says after asking
// the fake a test registered (zn::matcher_standin_fake; the fake matcher of
// zarnel/blob/zn_matcher_testing.h is one). Deleted by the commit that
// lands the matcher.
#ifndef ZARNEL_STANDIN_ZN_MATCHER_STANDIN_H
#define ZARNEL_STANDIN_ZN_MATCHER_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct array_t;
struct log_object;
struct zn_blob_budget;
struct zn_cluster;
struct zn_cluster_view;
struct zn_cycle_lock;
struct zn_parsed_blocklet;
struct zn_zarnel;

namespace zn {

// What a test puts behind the matcher's stand-ins (zn_standin.h,
// scoped_standin_fake). Each method answers for the stand-in of the same
// name; one it does not override answers as the stand-in would. Called
// from any thread: a fake guards itself.
class matcher_standin_fake {
 public:
  virtual ~matcher_standin_fake() = default;
  virtual u64 match_parsed(zn_zarnel*, zn_cluster_view*, log_object*, zn_blob_budget*,
                           array_t* /*scratch*/, const zn_parsed_blocklet*, bool /*check_data*/,
                           u32 /*methods*/, zn_cycle_lock*, bool* /*found*/,
                           zn_cluster** /*current*/, u32* /*index*/, bool* /*collision*/,
                           bool* /*unavailable*/) {
    return zn_standin_not_supported("zn_blocklet_matcher_match_parsed");
  }
  virtual u64 match(zn_zarnel*, zn_cluster_view*, log_object*, zn_blob_budget*,
                    array_t* /*scratch*/, const u8* /*hash*/, u64 /*length*/, u32 /*methods*/,
                    bool /*accept_placeholder*/, zn_cluster** /*current*/, u32* /*index*/,
                    bool* /*found*/, bool* /*collision*/, bool* /*unavailable*/) {
    return zn_standin_not_supported("zn_blocklet_matcher_match");
  }
};

}  // namespace zn

inline zn::matcher_standin_fake* zn_matcher_standin_fake() {
  return zn::standin_fake<zn::matcher_standin_fake>();
}

// The store path: looks a parsed blocklet up by `methods`, comparing data
// with `check_data`. Methods 2 and 8 lock the hash's cycle through `lock`
// (which the caller gives unlocked or holding that cycle) and leave it
// held for the caller to add under or to release; a held *current is
// checked in before waiting for that lock. A match leaves its cluster
// checked out in *current with the blocklet at *index; *collision when the
// hash is stored with other data; *unavailable when the budget or a busy
// cluster kept a method from deciding. On an error *current still names
// what the caller must check in.
inline u64 zn_blocklet_matcher_match_parsed(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                                            zn_blob_budget* budget, array_t* scratch,
                                            const zn_parsed_blocklet* blocklet, bool check_data,
                                            u32 methods, zn_cycle_lock* lock, bool* found,
                                            zn_cluster** current, u32* index, bool* collision,
                                            bool* unavailable) {
  if (auto* fake = zn_matcher_standin_fake())
    return fake->match_parsed(pool, view, log, budget, scratch, blocklet, check_data, methods, lock,
                              found, current, index, collision, unavailable);
  return ZN_STANDIN_ERROR();
}

// The hash path: the same by hash and length (0: not compared) with the
// matcher's own cycle lock, released before returning; placeholders match
// only with `accept_placeholder`. `collision` and `unavailable` may be
// NULL (an unavailable cluster then does not stop the later methods).
inline u64 zn_blocklet_matcher_match(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                                     zn_blob_budget* budget, array_t* scratch, const u8* hash,
                                     u64 length, u32 methods, bool accept_placeholder,
                                     zn_cluster** current, u32* index, bool* found, bool* collision,
                                     bool* unavailable) {
  if (auto* fake = zn_matcher_standin_fake())
    return fake->match(pool, view, log, budget, scratch, hash, length, methods, accept_placeholder,
                       current, index, found, collision, unavailable);
  return ZN_STANDIN_ERROR();
}

#endif
