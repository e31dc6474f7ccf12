// A counting deletion for the tests of what takes back a cancelled BLOB's
// references (the parsed store's rollback and cancel): it records every
// call of zn_delete_blocklets_all with its arguments, answers 0 or an
// injected code, and may run an action the test gives (for instance,
// lowering the counts of a fake cluster store) before answering.
// Header-only; a test registers it for its scope:
//
//   zn_delete_testing::CountingDeletion deletion;
//   zn::scoped_standin_fake<zn::delete_standin_fake> on(&deletion);
//   ... cancel the store ...
//   EXPECT_EQ(deletion.calls_for(blob), 1u);
//
// Thread safety: one mutex over the records; the action runs outside it,
// on the caller's thread.
#ifndef ZARNEL_STANDIN_ZN_DELETE_TESTING_H
#define ZARNEL_STANDIN_ZN_DELETE_TESTING_H

#include <functional>
#include <mutex>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "zarnel/standin/zn_delete_standin.h"

namespace zn_delete_testing {

// One call as made.
struct DeleteCall {
  zn_blob* blob = nullptr;
  u32 multiplier = 0;
  u32 decrement = 0;
  bool no_compaction = false;
  bool backwards = false;
  u64 answer_code = 0;  // the code answered, 0 for success
};

class CountingDeletion final : public zn::delete_standin_fake {
 public:
  // What runs for each call that is not failed by injection; its error
  // stack is the answer.
  using Action = std::function<u64(zn_blob*, u32 multiplier, u32 decrement)>;

  CountingDeletion() = default;
  CountingDeletion(const CountingDeletion&) = delete;
  CountingDeletion& operator=(const CountingDeletion&) = delete;

  void set_action(Action action) {
    std::lock_guard<std::mutex> lock(mutex_);
    action_ = std::move(action);
  }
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
  // The blocklet references taken from each blocklet of one BLOB by the
  // calls that succeeded: the sum of their decrements.
  u64 decremented(const zn_blob* blob) const {
    std::lock_guard<std::mutex> lock(mutex_);
    u64 n = 0;
    for (const DeleteCall& c : calls_)
      if (c.blob == blob && c.answer_code == 0) n += c.decrement;
    return n;
  }

  u64 delete_blocklets_all(zn_zarnel*, zn_cluster_view*, zn_session_journal*, zn_transaction*,
                           zn_blob* blob, u32 multiplier, u32 decrement, bool no_compaction,
                           bool backwards, log_object*) override {
    DeleteCall call{blob, multiplier, decrement, no_compaction, backwards, 0};
    u64 es = 0;
    Action action;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (fail_times_ > 0) {
        --fail_times_;
        es = es_create(fail_code_, "Fake deletion: injected failure.");
      } else {
        action = action_;
      }
    }
    if (es == 0 && action) es = action(blob, multiplier, decrement);
    call.answer_code = es == 0 ? 0 : es_code(es);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return es;
  }

 private:
  mutable std::mutex mutex_;       // guards everything below
  std::vector<DeleteCall> calls_;  // in the order made
  Action action_;                  // run for each call not failed by injection
  u32 fail_code_ = 0;              // code of the injected failures
  u32 fail_times_ = 0;             // calls still to fail
};

}  // namespace zn_delete_testing

#endif
