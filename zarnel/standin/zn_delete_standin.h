// Stand-in of the BLOB deletion's range engine over all blocklets of a
// BLOB, the call a store makes to take back the references it added when
// it is cancelled. It answers as zn_standin.h says after asking the fake a
// test registered (zn::delete_standin_fake; the counting deletion of
// zn_delete_testing.h is one). Deleted by the commit that lands the
// deletion.
#ifndef ZARNEL_STANDIN_ZN_DELETE_STANDIN_H
#define ZARNEL_STANDIN_ZN_DELETE_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct log_object;
struct zn_blob;
struct zn_cluster_view;
struct zn_session_journal;
struct zn_transaction;
struct zn_zarnel;

namespace zn {

// What a test puts behind the deletion stand-in (zn_standin.h,
// scoped_standin_fake). Called from any thread: a fake guards itself.
class delete_standin_fake {
 public:
  virtual ~delete_standin_fake() = default;
  virtual u64 delete_blocklets_all(zn_zarnel*, zn_cluster_view*, zn_session_journal*,
                                   zn_transaction*, zn_blob*, u32 /*multiplier*/, u32 /*decrement*/,
                                   bool /*no_compaction*/, bool /*backwards*/, log_object*) {
    return zn_standin_not_supported("zn_delete_blocklets_all");
  }
};

}  // namespace zn

inline zn::delete_standin_fake* zn_delete_standin_fake() {
  return zn::standin_fake<zn::delete_standin_fake>();
}

// Lowers the reference count of every blocklet of `blob` (its pattern
// blocklets aside) by `decrement` and takes multiplier x the BLOB's amounts
// off the pool's statistics; with `no_compaction` the clusters are not
// compacted; `backwards` from the last blocklet. Missing blocklets are
// warnings; code 10017 part-way leaves the BLOB holding only what was not
// processed, flagged cancelled.
inline u64 zn_delete_blocklets_all(zn_zarnel* pool, zn_cluster_view* view,
                                   zn_session_journal* journal, zn_transaction* transaction,
                                   zn_blob* blob, u32 multiplier, u32 decrement, bool no_compaction,
                                   bool backwards, log_object* log) {
  if (auto* fake = zn_delete_standin_fake())
    return fake->delete_blocklets_all(pool, view, journal, transaction, blob, multiplier, decrement,
                                      no_compaction, backwards, log);
  return ZN_STANDIN_ERROR();
}

#endif
