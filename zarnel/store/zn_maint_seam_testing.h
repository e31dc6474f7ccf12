// The test seam that puts a fake behind the blocklet quarantine and the
// cluster repair, for the tests that run over a fake cluster store
// (cluster/zn_cluster_store_testing.h): the real quarantine attaches
// header-log entries and the real repair reads bodies through the cluster
// cache, which such a pool does not have. The fake store records what it
// is told and repairs from its second copies; everything a registered fake
// does not answer runs on the real functions.
//
//   zn_cluster_store_testing::FakeClusterStore store(...);
//   zn_maint_seam_testing::Registered on(&store);   // view, quarantine, repair
//
// How: a test program that includes this header links the interface
// target zarnel_maint_fake_seam (zarnel/CMakeLists.txt), whose GNU ld
// --wrap options send every call of the functions below to the __wrap_
// definitions here; each asks the fake a test registered
// (zn::scoped_seam_fake<zn_maint_seam_testing::maint_fake>) and
// otherwise calls the real function (__real_). The symbols are the
// functions' mangled names, listed again in zarnel/CMakeLists.txt: a
// changed signature fails the link. Nothing of this is in a library.
//
// Thread safety: as the view's seam: the slot is read on every call from
// any thread; a fake guards itself; register while no other thread calls.
#ifndef ZARNEL_STORE_ZN_MAINT_SEAM_TESTING_H
#define ZARNEL_STORE_ZN_MAINT_SEAM_TESTING_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_view_seam_testing.h"
#include "zarnel/base/zn_seam_fake.h"

struct log_object;
struct rope;
struct zn_blob;
struct zn_blocklet_quarantine;
struct zn_cluster;
struct zn_cluster_view;
struct zn_transaction;
struct zn_zarnel;

// The real functions, reached under the names the linker gives them.
extern "C" {
u64 __real__Z29zn_blocklet_quarantine_createP14zn_transactionP7zn_blobP10log_objectPP22zn_blocklet_quarantine(
    zn_transaction* transaction, zn_blob* blob, log_object* log, zn_blocklet_quarantine** out);
void __real__Z29zn_blocklet_quarantine_recordP22zn_blocklet_quarantineP10log_objectP10zn_clusterjPKcP4rope(
    zn_blocklet_quarantine* quarantine, log_object* log, zn_cluster* cluster, u32 blocklet,
    const char* reason, rope* detail);
bool __real__Z32zn_blocklet_quarantine_has_eventP22zn_blocklet_quarantine(
    zn_blocklet_quarantine* quarantine);
void __real__Z44zn_blocklet_quarantine_report_low_referencesP22zn_blocklet_quarantine(
    zn_blocklet_quarantine* quarantine);
u64 __real__Z27zn_repair_cluster_blockletsP9zn_zarnelP15zn_cluster_viewjPjP10log_object(
    zn_zarnel* pool, zn_cluster_view* view, u32 cluster, u32* status, log_object* log);
}

namespace zn_maint_seam_testing {

// What a test puts behind the quarantine and the repair. A fake answers
// for all four quarantine calls or for none (its handles are its own).
class maint_fake {
 public:
  virtual ~maint_fake() = default;
  virtual u64 quarantine_create(zn_transaction* transaction, zn_blob* blob, log_object* log,
                                zn_blocklet_quarantine** out) = 0;
  virtual void quarantine_record(zn_blocklet_quarantine* quarantine, log_object* log,
                                 zn_cluster* cluster, u32 blocklet, const char* reason,
                                 rope* detail) = 0;
  virtual bool quarantine_has_event(zn_blocklet_quarantine* quarantine) = 0;
  virtual void quarantine_report_low_references(zn_blocklet_quarantine* quarantine) = 0;
  virtual u64 repair_cluster_blocklets(zn_zarnel* pool, zn_cluster_view* view, u32 cluster,
                                       u32* status, log_object* log) {
    return __real__Z27zn_repair_cluster_blockletsP9zn_zarnelP15zn_cluster_viewjPjP10log_object(
        pool, view, cluster, status, log);
  }
};

// The fake cluster store's own quarantine records and repair, behind the
// seam.
class FakeStoreMaintenance final : public maint_fake {
 public:
  explicit FakeStoreMaintenance(zn_cluster_store_testing::FakeClusterStore* store)
      : store_(store) {}
  u64 quarantine_create(zn_transaction* transaction, zn_blob*, log_object*,
                        zn_blocklet_quarantine** out) override {
    return store_->quarantine_create(transaction, out);
  }
  void quarantine_record(zn_blocklet_quarantine* quarantine, log_object*, zn_cluster* cluster,
                         u32 blocklet, const char* reason, rope* detail) override {
    store_->quarantine_record(quarantine, zn_cluster_get_number(cluster), blocklet, reason, detail);
  }
  bool quarantine_has_event(zn_blocklet_quarantine* quarantine) override {
    return store_->quarantine_has_records(quarantine);
  }
  void quarantine_report_low_references(zn_blocklet_quarantine* quarantine) override {
    store_->quarantine_report(quarantine);
  }
  u64 repair_cluster_blocklets(zn_zarnel*, zn_cluster_view*, u32 cluster, u32* status,
                               log_object* log) override {
    return store_->repair_cluster_blocklets(cluster, status, log);
  }

 private:
  zn_cluster_store_testing::FakeClusterStore* store_;
};

// Registers a fake cluster store behind the view's seam and this one for
// one scope.
class Registered {
 public:
  explicit Registered(zn_cluster_store_testing::FakeClusterStore* store)
      : view_(store), maintenance_(store), maint_(&maintenance_) {}

 private:
  zn_cluster_store_testing::Registered view_;
  FakeStoreMaintenance maintenance_;
  zn::scoped_seam_fake<maint_fake> maint_;
};

}  // namespace zn_maint_seam_testing

extern "C" {
inline __attribute__((used)) u64
__wrap__Z29zn_blocklet_quarantine_createP14zn_transactionP7zn_blobP10log_objectPP22zn_blocklet_quarantine(
    zn_transaction* transaction, zn_blob* blob, log_object* log, zn_blocklet_quarantine** out) {
  if (auto* fake = zn::seam_fake<zn_maint_seam_testing::maint_fake>())
    return fake->quarantine_create(transaction, blob, log, out);
  return __real__Z29zn_blocklet_quarantine_createP14zn_transactionP7zn_blobP10log_objectPP22zn_blocklet_quarantine(
      transaction, blob, log, out);
}
inline __attribute__((used)) void
__wrap__Z29zn_blocklet_quarantine_recordP22zn_blocklet_quarantineP10log_objectP10zn_clusterjPKcP4rope(
    zn_blocklet_quarantine* quarantine, log_object* log, zn_cluster* cluster, u32 blocklet,
    const char* reason, rope* detail) {
  if (auto* fake = zn::seam_fake<zn_maint_seam_testing::maint_fake>())
    return fake->quarantine_record(quarantine, log, cluster, blocklet, reason, detail);
  __real__Z29zn_blocklet_quarantine_recordP22zn_blocklet_quarantineP10log_objectP10zn_clusterjPKcP4rope(
      quarantine, log, cluster, blocklet, reason, detail);
}
inline __attribute__((used)) bool
__wrap__Z32zn_blocklet_quarantine_has_eventP22zn_blocklet_quarantine(
    zn_blocklet_quarantine* quarantine) {
  if (auto* fake = zn::seam_fake<zn_maint_seam_testing::maint_fake>())
    return fake->quarantine_has_event(quarantine);
  return __real__Z32zn_blocklet_quarantine_has_eventP22zn_blocklet_quarantine(quarantine);
}
inline __attribute__((used)) void
__wrap__Z44zn_blocklet_quarantine_report_low_referencesP22zn_blocklet_quarantine(
    zn_blocklet_quarantine* quarantine) {
  if (auto* fake = zn::seam_fake<zn_maint_seam_testing::maint_fake>())
    return fake->quarantine_report_low_references(quarantine);
  __real__Z44zn_blocklet_quarantine_report_low_referencesP22zn_blocklet_quarantine(quarantine);
}
inline __attribute__((used)) u64
__wrap__Z27zn_repair_cluster_blockletsP9zn_zarnelP15zn_cluster_viewjPjP10log_object(
    zn_zarnel* pool, zn_cluster_view* view, u32 cluster, u32* status, log_object* log) {
  if (auto* fake = zn::seam_fake<zn_maint_seam_testing::maint_fake>())
    return fake->repair_cluster_blocklets(pool, view, cluster, status, log);
  return __real__Z27zn_repair_cluster_blockletsP9zn_zarnelP15zn_cluster_viewjPjP10log_object(
      pool, view, cluster, status, log);
}
}

#endif
