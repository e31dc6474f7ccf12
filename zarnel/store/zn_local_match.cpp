/*
 * Tells a caller which blocklets of a batch the pool can already supply. The create function
 * borrows the session's transaction, and each match call reaches the pool and the cluster view
 * through it, inside an operation that is either the caller's or opened for that call. The entries
 * are worked through in order with one cluster carried from blocklet to blocklet, which is given
 * back before the operation ends.
 */
#include "zarnel/store/zn_local_match.h"

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

// Candidate clusters the cluster cache lists for one hash key.
constexpr u64 kCandidates = 16;

class local_match final : public zn::match_port {
 public:
  local_match(zn_transaction* transaction, log_object* log)
      : transaction_(transaction),
        log_(log),
        scratch_(array_create_with_capacity(sizeof(u32), kCandidates)) {}

  u64 match(const zn_parsed_blocklet* blocklets, u64 count, zn::match_entry* entries) override {
    const bool own = !zn_transaction_in_operation(transaction_);
    // Only an operation started here may be finished here; ending the caller's would drop its
    // grant in the middle of its work. If the start fails, no entry has been touched and there is
    // nothing to undo.
    if (own) {
      if (u64 es = zn_transaction_start_operation(transaction_, log_, ZN_LOCAL_SESSION_ACCESS_MODE,
                                                  ZN_OPERATION_NONE, ZN_ACCESS_WAIT))
        return es;
    }
    zn_zarnel* pool = zn_transaction_get_zarnel(transaction_);
    zn_cluster_view* view = zn_transaction_get_cluster_view(transaction_);
    zn_cluster* current = nullptr;
    u64 es = 0;
    for (u64 i = 0; es == 0 && i < count; i++) {
      zn::match_entry& entry = entries[i];
      if (entry.answer == zn::match_answer::present) continue;
      const zn_parsed_blocklet& b = blocklets[i];
      // A pattern is rebuilt by filling with its value, so no cluster has to hold it and the hash
      // is never looked up.
      if ((b.flags & ZN_BLOCKLET_PATTERN) != 0) {
        entry = zn::match_entry{zn::match_answer::present, 0};
        continue;
      }
      u32 index = ZN_MATCH_NO_BLOCKLET;
      bool found = false;
      bool collision = false;
      bool unavailable = false;
      es = zn_blocklet_matcher_match(pool, view, log_, nullptr, scratch_, b.hash.bytes, b.length,
                                     ZN_MATCH_ALL, false, &current, &index, &found, &collision,
                                     &unavailable);
      // After a miss, current may still be the cluster of an earlier blocklet, so it is passed on
      // only when this blocklet was found.
      if (es == 0)
        entry = zn_blocklet_matcher_answer(found, found ? current : nullptr, index, collision,
                                           unavailable);
    }
    // This also runs when the loop stopped on an error, and must come before the operation is
    // finished. A failed check-in makes the call fail although its entries are already filled in.
    if (current != nullptr) es = es_merge(es, zn_cluster_view_check_in(view, current, 0));
    if (own) zn_transaction_finish_operation(transaction_);
    return es;
  }

  void destroy() override { delete this; }

 private:
  ~local_match() override { array_destroy(scratch_); }

  zn_transaction* transaction_;  // the session's; outlives the match
  log_object* log_;              // may be NULL
  array_t* scratch_;             // the matcher's candidate clusters (u32)
};

}  // namespace

u64 zn_local_match_create(zn::session_port* session, log_object* log, zn::match_port** out) {
  *out = nullptr;
  zn_transaction* transaction = zn_local_session_get_transaction(session);
  if (transaction == nullptr)
    return zn_error_create_not_supported("6B1F02D4", "Match needs a local session.");
  *out = new local_match(transaction, log);
  return 0;
}
