// The test seam that puts a fake cluster store behind the cluster view's
// calls (the fake of zn_cluster_store_testing.h is one), for the tests that
// need a fake's fault knobs (a failed or held check-out, a dropped or
// corrupted blocklet, a zeroed count, table flags set by hand) or that were
// written against the fake and have not moved to the real view yet.
// Everything a registered fake does not answer runs on the real view
// (zarnel/view/zn_cluster_view.h).
//
//   zn_cluster_store_testing::FakeClusterStore store(...);
//   zn_cluster_store_testing::Registered on(&store);   // the view's calls go to it
//
// How: a test program that includes this header links the interface
// target zarnel_view_fake_seam (zarnel/CMakeLists.txt), whose GNU ld
// --wrap options send every call of the view functions below, from the
// library and from the tests alike, to the __wrap_ definitions here; each
// asks the fake a test registered (zn::scoped_seam_fake<
// zn::cluster_view_fake>) and otherwise calls the real function (__real_).
// Nothing of this is in a library, a client or the plug-in. The symbols
// are the functions' names as the compiler mangles them, listed again in
// zarnel/CMakeLists.txt: a changed signature fails the link (an undefined
// __real_ or __wrap_ symbol) instead of silently bypassing the fake.
//
// Thread safety: the fake slot is read on every call, from any thread; a
// fake guards itself. Register and unregister while no other thread calls.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_VIEW_SEAM_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_VIEW_SEAM_TESTING_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_seam_fake.h"

struct log_object;
struct zn_blocklet_hash;
struct zn_cluster;
struct zn_cluster_blocklet_request;
struct zn_cluster_context;
struct zn_cluster_view;

// The real view functions, reached under the names the linker gives them.
extern "C" {
u64 __real__Z25zn_cluster_view_check_outP15zn_cluster_viewP10log_objectjjPP10zn_cluster(
    zn_cluster_view* view, log_object* log, u32 cluster_number, u32 flags, zn_cluster** out);
u64 __real__Z24zn_cluster_view_check_inP15zn_cluster_viewP10zn_clusterj(zn_cluster_view* view,
                                                                        zn_cluster* cluster,
                                                                        u32 flags);
u64 __real__Z30zn_cluster_view_read_blockletsP15zn_cluster_viewP10log_objectP10zn_clustermP18zn_cluster_contextP27zn_cluster_blocklet_requestj(
    zn_cluster_view* view, log_object* log, zn_cluster* cluster, hx_compress_set compression_set,
    zn_cluster_context* context, zn_cluster_blocklet_request* requests, u32 count);
u64 __real__Z30zn_cluster_view_verify_clusterP15zn_cluster_viewP10log_objectP18zn_cluster_contextP10zn_clusterjPb(
    zn_cluster_view* view, log_object* log, zn_cluster_context* context, zn_cluster* cluster,
    u32 check_flag, bool* corrupt);
u32 __real__Z42zn_cluster_view_get_highest_cluster_numberP15zn_cluster_view(zn_cluster_view* view);
bool __real__Z41zn_cluster_view_tolerates_zero_referencesP15zn_cluster_view(zn_cluster_view* view);
u64 __real__Z21zn_cluster_view_flushP15zn_cluster_viewP10log_object(zn_cluster_view* view,
                                                                    log_object* log);
u64 __real__Z33zn_cluster_view_get_store_clusterP15zn_cluster_viewP10log_objectPK16zn_blocklet_hashbPP10zn_clusterPb(
    zn_cluster_view* view, log_object* log, const zn_blocklet_hash* hash, bool dedupe,
    zn_cluster** out, bool* matched);
u64 __real__Z31zn_cluster_view_release_clusterP15zn_cluster_viewP10log_objectP10zn_cluster(
    zn_cluster_view* view, log_object* log, zn_cluster* cluster);
u64 __real__Z27zn_cluster_view_drain_queueP15zn_cluster_view(zn_cluster_view* view);
u64 __real__Z38zn_cluster_view_get_cluster_table_flagP15zn_cluster_viewjjbPb(zn_cluster_view* view,
                                                                             u32 cluster_number,
                                                                             u32 flags, bool all,
                                                                             bool* out);
}

namespace zn {

// What a test puts behind the cluster view. Each method answers for the
// view function of the same name (zn_cluster_view_<method>); one a fake
// does not override answers as the real view does.
class cluster_view_fake {
 public:
  virtual ~cluster_view_fake() = default;
  virtual u64 check_out(zn_cluster_view* view, log_object* log, u32 cluster_number, u32 flags,
                        zn_cluster** out) {
    return __real__Z25zn_cluster_view_check_outP15zn_cluster_viewP10log_objectjjPP10zn_cluster(
        view, log, cluster_number, flags, out);
  }
  virtual u64 check_in(zn_cluster_view* view, zn_cluster* cluster, u32 flags) {
    return __real__Z24zn_cluster_view_check_inP15zn_cluster_viewP10zn_clusterj(view, cluster,
                                                                               flags);
  }
  virtual u64 read_blocklets(zn_cluster_view* view, log_object* log, zn_cluster* cluster,
                             hx_compress_set compression_set, zn_cluster_context* context,
                             zn_cluster_blocklet_request* requests, u32 count) {
    return __real__Z30zn_cluster_view_read_blockletsP15zn_cluster_viewP10log_objectP10zn_clustermP18zn_cluster_contextP27zn_cluster_blocklet_requestj(
        view, log, cluster, compression_set, context, requests, count);
  }
  virtual u64 verify_cluster(zn_cluster_view* view, log_object* log, zn_cluster_context* context,
                             zn_cluster* cluster, u32 check_flag, bool* corrupt) {
    return __real__Z30zn_cluster_view_verify_clusterP15zn_cluster_viewP10log_objectP18zn_cluster_contextP10zn_clusterjPb(
        view, log, context, cluster, check_flag, corrupt);
  }
  virtual u32 get_highest_cluster_number(zn_cluster_view* view) {
    return __real__Z42zn_cluster_view_get_highest_cluster_numberP15zn_cluster_view(view);
  }
  virtual bool tolerates_zero_references(zn_cluster_view* view) {
    return __real__Z41zn_cluster_view_tolerates_zero_referencesP15zn_cluster_view(view);
  }
  virtual u64 flush(zn_cluster_view* view, log_object* log) {
    return __real__Z21zn_cluster_view_flushP15zn_cluster_viewP10log_object(view, log);
  }
  virtual u64 get_store_cluster(zn_cluster_view* view, log_object* log,
                                const zn_blocklet_hash* hash, bool dedupe, zn_cluster** out,
                                bool* matched) {
    return __real__Z33zn_cluster_view_get_store_clusterP15zn_cluster_viewP10log_objectPK16zn_blocklet_hashbPP10zn_clusterPb(
        view, log, hash, dedupe, out, matched);
  }
  virtual u64 release_cluster(zn_cluster_view* view, log_object* log, zn_cluster* cluster) {
    return __real__Z31zn_cluster_view_release_clusterP15zn_cluster_viewP10log_objectP10zn_cluster(
        view, log, cluster);
  }
  virtual u64 drain_queue(zn_cluster_view* view) {
    return __real__Z27zn_cluster_view_drain_queueP15zn_cluster_view(view);
  }
  virtual u64 get_cluster_table_flag(zn_cluster_view* view, u32 cluster_number, u32 flags, bool all,
                                     bool* out) {
    return __real__Z38zn_cluster_view_get_cluster_table_flagP15zn_cluster_viewjjbPb(
        view, cluster_number, flags, all, out);
  }
};

}  // namespace zn

// The definitions the linker sends the calls to; emitted (weak) in every
// translation unit that includes this header, one kept.
extern "C" {
inline __attribute__((used)) u64
__wrap__Z25zn_cluster_view_check_outP15zn_cluster_viewP10log_objectjjPP10zn_cluster(
    zn_cluster_view* view, log_object* log, u32 cluster_number, u32 flags, zn_cluster** out) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>())
    return fake->check_out(view, log, cluster_number, flags, out);
  return __real__Z25zn_cluster_view_check_outP15zn_cluster_viewP10log_objectjjPP10zn_cluster(
      view, log, cluster_number, flags, out);
}
inline __attribute__((used)) u64
__wrap__Z24zn_cluster_view_check_inP15zn_cluster_viewP10zn_clusterj(zn_cluster_view* view,
                                                                    zn_cluster* cluster,
                                                                    u32 flags) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>())
    return fake->check_in(view, cluster, flags);
  return __real__Z24zn_cluster_view_check_inP15zn_cluster_viewP10zn_clusterj(view, cluster, flags);
}
inline __attribute__((used)) u64
__wrap__Z30zn_cluster_view_read_blockletsP15zn_cluster_viewP10log_objectP10zn_clustermP18zn_cluster_contextP27zn_cluster_blocklet_requestj(
    zn_cluster_view* view, log_object* log, zn_cluster* cluster, hx_compress_set compression_set,
    zn_cluster_context* context, zn_cluster_blocklet_request* requests, u32 count) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>())
    return fake->read_blocklets(view, log, cluster, compression_set, context, requests, count);
  return __real__Z30zn_cluster_view_read_blockletsP15zn_cluster_viewP10log_objectP10zn_clustermP18zn_cluster_contextP27zn_cluster_blocklet_requestj(
      view, log, cluster, compression_set, context, requests, count);
}
inline __attribute__((used)) u64
__wrap__Z30zn_cluster_view_verify_clusterP15zn_cluster_viewP10log_objectP18zn_cluster_contextP10zn_clusterjPb(
    zn_cluster_view* view, log_object* log, zn_cluster_context* context, zn_cluster* cluster,
    u32 check_flag, bool* corrupt) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>())
    return fake->verify_cluster(view, log, context, cluster, check_flag, corrupt);
  return __real__Z30zn_cluster_view_verify_clusterP15zn_cluster_viewP10log_objectP18zn_cluster_contextP10zn_clusterjPb(
      view, log, context, cluster, check_flag, corrupt);
}
inline __attribute__((used)) u32
__wrap__Z42zn_cluster_view_get_highest_cluster_numberP15zn_cluster_view(zn_cluster_view* view) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>())
    return fake->get_highest_cluster_number(view);
  return __real__Z42zn_cluster_view_get_highest_cluster_numberP15zn_cluster_view(view);
}
inline __attribute__((used)) bool
__wrap__Z41zn_cluster_view_tolerates_zero_referencesP15zn_cluster_view(zn_cluster_view* view) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>())
    return fake->tolerates_zero_references(view);
  return __real__Z41zn_cluster_view_tolerates_zero_referencesP15zn_cluster_view(view);
}
inline __attribute__((used)) u64 __wrap__Z21zn_cluster_view_flushP15zn_cluster_viewP10log_object(
    zn_cluster_view* view, log_object* log) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>()) return fake->flush(view, log);
  return __real__Z21zn_cluster_view_flushP15zn_cluster_viewP10log_object(view, log);
}
inline __attribute__((used)) u64
__wrap__Z33zn_cluster_view_get_store_clusterP15zn_cluster_viewP10log_objectPK16zn_blocklet_hashbPP10zn_clusterPb(
    zn_cluster_view* view, log_object* log, const zn_blocklet_hash* hash, bool dedupe,
    zn_cluster** out, bool* matched) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>())
    return fake->get_store_cluster(view, log, hash, dedupe, out, matched);
  return __real__Z33zn_cluster_view_get_store_clusterP15zn_cluster_viewP10log_objectPK16zn_blocklet_hashbPP10zn_clusterPb(
      view, log, hash, dedupe, out, matched);
}
inline __attribute__((used)) u64
__wrap__Z31zn_cluster_view_release_clusterP15zn_cluster_viewP10log_objectP10zn_cluster(
    zn_cluster_view* view, log_object* log, zn_cluster* cluster) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>())
    return fake->release_cluster(view, log, cluster);
  return __real__Z31zn_cluster_view_release_clusterP15zn_cluster_viewP10log_objectP10zn_cluster(
      view, log, cluster);
}
inline __attribute__((used)) u64 __wrap__Z27zn_cluster_view_drain_queueP15zn_cluster_view(
    zn_cluster_view* view) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>()) return fake->drain_queue(view);
  return __real__Z27zn_cluster_view_drain_queueP15zn_cluster_view(view);
}
inline __attribute__((used)) u64
__wrap__Z38zn_cluster_view_get_cluster_table_flagP15zn_cluster_viewjjbPb(zn_cluster_view* view,
                                                                         u32 cluster_number,
                                                                         u32 flags, bool all,
                                                                         bool* out) {
  if (auto* fake = zn::seam_fake<zn::cluster_view_fake>())
    return fake->get_cluster_table_flag(view, cluster_number, flags, all, out);
  return __real__Z38zn_cluster_view_get_cluster_table_flagP15zn_cluster_viewjjbPb(
      view, cluster_number, flags, all, out);
}
}

#endif
