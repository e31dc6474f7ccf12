// Stand-ins of the session journal's BLOB and cluster records: what a
// store or a deletion writes so that a crash leaves the BLOBs and clusters
// it was changing findable. Each answers as zn_standin.h says after asking
// the fake a test registered (zn::journal_standin_fake; the fake session
// journal of zn_journal_testing.h is one). The BLOB records fall back on
// the maintenance fake (zn_maint_standin.h), where the fake cluster store
// records them. Deleted by the commit that lands the journals.
#ifndef ZARNEL_STANDIN_ZN_JOURNAL_STANDIN_H
#define ZARNEL_STANDIN_ZN_JOURNAL_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct array_t;
struct log_object;
struct zn_session_journal;

namespace zn {

// What a test puts behind the session journal's stand-ins (zn_standin.h,
// scoped_standin_fake). Each method answers for the stand-in of the same
// name; one it does not override answers as the stand-in would. Called
// from any thread: a fake guards itself.
class journal_standin_fake {
 public:
  virtual ~journal_standin_fake() = default;
  virtual u64 open_blob(zn_session_journal*, log_object*, const u8* /*tag*/) {
    return zn_standin_not_supported("zn_session_journal_open_blob");
  }
  virtual u64 close_blob(zn_session_journal*, log_object*, const u8* /*tag*/) {
    return zn_standin_not_supported("zn_session_journal_close_blob");
  }
  virtual u64 open_clusters(zn_session_journal*, log_object*, const array_t* /*numbers*/) {
    return zn_standin_not_supported("zn_session_journal_open_clusters");
  }
  virtual u64 close_cluster(zn_session_journal*, log_object*, u32 /*number*/) {
    return zn_standin_not_supported("zn_session_journal_close_cluster");
  }
  virtual u64 close_clusters(zn_session_journal*, log_object*, const array_t* /*numbers*/) {
    return zn_standin_not_supported("zn_session_journal_close_clusters");
  }
  virtual void discard_clusters(zn_session_journal*, const array_t* /*numbers*/) {
    zn_standin_unsupported<void>("zn_session_journal_discard_clusters");
  }
};

}  // namespace zn

inline zn::journal_standin_fake* zn_journal_standin_fake() {
  return zn::standin_fake<zn::journal_standin_fake>();
}

// Records clusters (an array of u32 numbers) opened for change, durably
// before returning.
inline u64 zn_session_journal_open_clusters(zn_session_journal* journal, log_object* log,
                                            const array_t* numbers) {
  if (auto* fake = zn_journal_standin_fake()) return fake->open_clusters(journal, log, numbers);
  return ZN_STANDIN_ERROR();
}
// Records one cluster closed: its change is done, waiting to be written.
// REQUIRES: open ("Cluster not open.").
inline u64 zn_session_journal_close_cluster(zn_session_journal* journal, log_object* log,
                                            u32 number) {
  if (auto* fake = zn_journal_standin_fake()) return fake->close_cluster(journal, log, number);
  return ZN_STANDIN_ERROR();
}
// The same for each number of an array of u32 ("Not an array of cluster
// numbers." for another element size).
inline u64 zn_session_journal_close_clusters(zn_session_journal* journal, log_object* log,
                                             const array_t* numbers) {
  if (auto* fake = zn_journal_standin_fake()) return fake->close_clusters(journal, log, numbers);
  return ZN_STANDIN_ERROR();
}
// Drops the closed clusters among the numbers once the view wrote them;
// open or unknown numbers are ignored.
inline void zn_session_journal_discard_clusters(zn_session_journal* journal,
                                                const array_t* numbers) {
  if (auto* fake = zn_journal_standin_fake()) return fake->discard_clusters(journal, numbers);
  ZN_STANDIN_ASSERT(void);
}

#endif
