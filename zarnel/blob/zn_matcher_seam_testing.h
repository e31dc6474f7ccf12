// The test seam that puts a fake blocklet matcher (zn_matcher_testing.h)
// behind the matcher's two paths, for the tests written against the fake
// that have not moved to the real matcher (zarnel/view/zn_blocklet_matcher.h)
// yet. Without a registered fake every call runs the real matcher.
//
//   zn_matcher_testing::FakeMatcher matcher(index);
//   zn::scoped_seam_fake<zn::matcher_fake> on(&matcher);
//
// How: as the cluster view's seam (cluster/zn_cluster_view_seam_testing.h):
// a test program that includes this header links the interface target
// zarnel_matcher_fake_seam, whose GNU ld --wrap options send the calls to
// the __wrap_ definitions here. The mangled names are listed again in
// zarnel/CMakeLists.txt; a changed signature fails the link.
//
// Thread safety: as that seam's.
#ifndef ZARNEL_BLOB_ZN_MATCHER_SEAM_TESTING_H
#define ZARNEL_BLOB_ZN_MATCHER_SEAM_TESTING_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_seam_fake.h"

struct array_t;
struct log_object;
struct zn_blob_budget;
struct zn_cluster;
struct zn_cluster_view;
struct zn_cycle_lock;
struct zn_parsed_blocklet;
struct zn_zarnel;

// The real matcher's paths, under the names the linker gives them.
extern "C" {
u64 __real__Z32zn_blocklet_matcher_match_parsedP9zn_zarnelP15zn_cluster_viewP10log_objectP14zn_blob_budgetP7array_tPK18zn_parsed_blockletbjP13zn_cycle_lockPbPP10zn_clusterPjSE_SE_(
    zn_zarnel* pool, zn_cluster_view* view, log_object* log, zn_blob_budget* budget,
    array_t* scratch, const zn_parsed_blocklet* blocklet, bool check_data, u32 methods,
    zn_cycle_lock* lock, bool* found, zn_cluster** current, u32* index, bool* collision,
    bool* unavailable);
u64 __real__Z25zn_blocklet_matcher_matchP9zn_zarnelP15zn_cluster_viewP10log_objectP14zn_blob_budgetP7array_tPKhmjbPP10zn_clusterPjPbSF_SF_(
    zn_zarnel* pool, zn_cluster_view* view, log_object* log, zn_blob_budget* budget,
    array_t* scratch, const u8* hash, u64 length, u32 methods, bool accept_placeholder,
    zn_cluster** current, u32* index, bool* found, bool* collision, bool* unavailable);
}

namespace zn {

// What a test puts behind the matcher: each method answers for
// zn_blocklet_matcher_<method>; one a fake does not override runs the real
// matcher.
class matcher_fake {
 public:
  virtual ~matcher_fake() = default;
  virtual u64 match_parsed(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                           zn_blob_budget* budget, array_t* scratch,
                           const zn_parsed_blocklet* blocklet, bool check_data, u32 methods,
                           zn_cycle_lock* lock, bool* found, zn_cluster** current, u32* index,
                           bool* collision, bool* unavailable) {
    return __real__Z32zn_blocklet_matcher_match_parsedP9zn_zarnelP15zn_cluster_viewP10log_objectP14zn_blob_budgetP7array_tPK18zn_parsed_blockletbjP13zn_cycle_lockPbPP10zn_clusterPjSE_SE_(
        pool, view, log, budget, scratch, blocklet, check_data, methods, lock, found, current,
        index, collision, unavailable);
  }
  virtual u64 match(zn_zarnel* pool, zn_cluster_view* view, log_object* log, zn_blob_budget* budget,
                    array_t* scratch, const u8* hash, u64 length, u32 methods,
                    bool accept_placeholder, zn_cluster** current, u32* index, bool* found,
                    bool* collision, bool* unavailable) {
    return __real__Z25zn_blocklet_matcher_matchP9zn_zarnelP15zn_cluster_viewP10log_objectP14zn_blob_budgetP7array_tPKhmjbPP10zn_clusterPjPbSF_SF_(
        pool, view, log, budget, scratch, hash, length, methods, accept_placeholder, current, index,
        found, collision, unavailable);
  }
};

}  // namespace zn

// The definitions the linker sends the calls to (weak, one kept).
extern "C" {
inline __attribute__((used)) u64
__wrap__Z32zn_blocklet_matcher_match_parsedP9zn_zarnelP15zn_cluster_viewP10log_objectP14zn_blob_budgetP7array_tPK18zn_parsed_blockletbjP13zn_cycle_lockPbPP10zn_clusterPjSE_SE_(
    zn_zarnel* pool, zn_cluster_view* view, log_object* log, zn_blob_budget* budget,
    array_t* scratch, const zn_parsed_blocklet* blocklet, bool check_data, u32 methods,
    zn_cycle_lock* lock, bool* found, zn_cluster** current, u32* index, bool* collision,
    bool* unavailable) {
  if (auto* fake = zn::seam_fake<zn::matcher_fake>())
    return fake->match_parsed(pool, view, log, budget, scratch, blocklet, check_data, methods, lock,
                              found, current, index, collision, unavailable);
  return __real__Z32zn_blocklet_matcher_match_parsedP9zn_zarnelP15zn_cluster_viewP10log_objectP14zn_blob_budgetP7array_tPK18zn_parsed_blockletbjP13zn_cycle_lockPbPP10zn_clusterPjSE_SE_(
      pool, view, log, budget, scratch, blocklet, check_data, methods, lock, found, current, index,
      collision, unavailable);
}
inline __attribute__((used)) u64
__wrap__Z25zn_blocklet_matcher_matchP9zn_zarnelP15zn_cluster_viewP10log_objectP14zn_blob_budgetP7array_tPKhmjbPP10zn_clusterPjPbSF_SF_(
    zn_zarnel* pool, zn_cluster_view* view, log_object* log, zn_blob_budget* budget,
    array_t* scratch, const u8* hash, u64 length, u32 methods, bool accept_placeholder,
    zn_cluster** current, u32* index, bool* found, bool* collision, bool* unavailable) {
  if (auto* fake = zn::seam_fake<zn::matcher_fake>())
    return fake->match(pool, view, log, budget, scratch, hash, length, methods, accept_placeholder,
                       current, index, found, collision, unavailable);
  return __real__Z25zn_blocklet_matcher_matchP9zn_zarnelP15zn_cluster_viewP10log_objectP14zn_blob_budgetP7array_tPKhmjbPP10zn_clusterPjPbSF_SF_(
      pool, view, log, budget, scratch, hash, length, methods, accept_placeholder, current, index,
      found, collision, unavailable);
}
}

#endif
