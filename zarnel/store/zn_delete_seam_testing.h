// The test seam on the range engine over a BLOB's blocklets, the call a
// cancelled or failed store makes to take back the references it added.
// A test that registers the counting deletion sees every such call with
// its arguments and may fail the next ones with a code of its choice;
// every call it does not fail runs the real deletion. A pool over a fake
// cluster store (cluster/zn_cluster_store_testing.h) has no cluster cache
// for the real deletion to work on: there a call is only counted and
// answers 0.
//
//   zn_delete_seam_testing::CountingDeletion deletion;
//   zn_delete_seam_testing::Registered on(&deletion);
//   ... cancel the store ...
//   EXPECT_EQ(deletion.calls_for(blob), 1u);
//
// How: a test program that includes this header links the interface
// target zarnel_delete_fake_seam (zarnel/CMakeLists.txt, brought by the
// matcher's seam), whose GNU ld --wrap option sends every call of
// zn_delete_blocklets_all to the __wrap_ definition here; it asks the fake
// a test registered and otherwise calls the real function (__real_). The
// symbol is the function's mangled name, listed again in
// zarnel/CMakeLists.txt: a changed signature fails the link.
//
// Thread safety: one mutex over the records; the real deletion runs
// outside it, on the caller's thread. Register while no other thread
// calls.
#ifndef ZARNEL_STORE_ZN_DELETE_SEAM_TESTING_H
#define ZARNEL_STORE_ZN_DELETE_SEAM_TESTING_H

#include <mutex>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_seam_fake.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/view/zn_cluster_view.h"

extern "C" {
u64 __real__Z23zn_delete_blocklets_allP9zn_zarnelP15zn_cluster_viewP18zn_session_journalP14zn_transactionP7zn_blobjjbbP10log_object(
    zn_zarnel* pool, zn_cluster_view* view, zn_session_journal* journal, zn_transaction* t,
    zn_blob* blob, u32 multiplier, u32 decrement, bool no_compaction, bool backwards,
    log_object* log);
}

namespace zn_delete_seam_testing {

// One call as made.
struct DeleteCall {
  zn_blob* blob = nullptr;
  u32 multiplier = 0;
  u32 decrement = 0;
  bool no_compaction = false;
  bool backwards = false;
  u64 answer_code = 0;  // the code answered, 0 for success
};

class CountingDeletion {
 public:
  CountingDeletion() = default;
  CountingDeletion(const CountingDeletion&) = delete;
  CountingDeletion& operator=(const CountingDeletion&) = delete;

  // The next `times` calls fail with `code` and delete nothing.
  void fail_next(u32 code, u32 times = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_code_ = code;
    fail_times_ = times;
  }
  std::vector<DeleteCall> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Calls for one BLOB, failed ones included.
  u64 calls_for(const zn_blob* blob) const {
    std::lock_guard<std::mutex> lock(mutex_);
    u64 n = 0;
    for (const DeleteCall& c : calls_) n += c.blob == blob;
    return n;
  }

  u64 delete_blocklets_all(zn_zarnel* pool, zn_cluster_view* view, zn_session_journal* journal,
                           zn_transaction* t, zn_blob* blob, u32 multiplier, u32 decrement,
                           bool no_compaction, bool backwards, log_object* log) {
    DeleteCall call{blob, multiplier, decrement, no_compaction, backwards, 0};
    u64 es = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (fail_times_ > 0) {
        --fail_times_;
        es = es_create(fail_code_, "Injected deletion failure.");
      }
    }
    if (es == 0 && zn_cluster_view_get_cache(view) != nullptr)
      es =
          __real__Z23zn_delete_blocklets_allP9zn_zarnelP15zn_cluster_viewP18zn_session_journalP14zn_transactionP7zn_blobjjbbP10log_object(
              pool, view, journal, t, blob, multiplier, decrement, no_compaction, backwards, log);
    call.answer_code = es == 0 ? 0 : es_code(es);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return es;
  }

 private:
  mutable std::mutex mutex_;       // guards everything below
  std::vector<DeleteCall> calls_;  // in the order made
  u32 fail_code_ = 0;              // code of the injected failures
  u32 fail_times_ = 0;             // calls still to fail
};

// Registers a counting deletion for one scope.
using Registered = zn::scoped_seam_fake<CountingDeletion>;

}  // namespace zn_delete_seam_testing

extern "C" {
inline __attribute__((used)) u64
__wrap__Z23zn_delete_blocklets_allP9zn_zarnelP15zn_cluster_viewP18zn_session_journalP14zn_transactionP7zn_blobjjbbP10log_object(
    zn_zarnel* pool, zn_cluster_view* view, zn_session_journal* journal, zn_transaction* t,
    zn_blob* blob, u32 multiplier, u32 decrement, bool no_compaction, bool backwards,
    log_object* log) {
  if (auto* fake = zn::seam_fake<zn_delete_seam_testing::CountingDeletion>())
    return fake->delete_blocklets_all(pool, view, journal, t, blob, multiplier, decrement,
                                      no_compaction, backwards, log);
  return __real__Z23zn_delete_blocklets_allP9zn_zarnelP15zn_cluster_viewP18zn_session_journalP14zn_transactionP7zn_blobjjbbP10log_object(
      pool, view, journal, t, blob, multiplier, decrement, no_compaction, backwards, log);
}
}

#endif
