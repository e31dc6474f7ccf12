#include "zarnel/store/zn_blob_tree_defrag.h"

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_defrag.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"

namespace {

// Step 1: whether sub-tree n can be defragmented, under the tree's mutex;
// a tree of one sub-tree gets a second first, for the stores that go on.
u64 check_sub_tree(zn_blob_tree* tree, u32 n, log_object* log, zn_blob_bplus_tree** out) {
  *out = nullptr;
  hx_mutex_lock(tree->mutex);
  u64 es = 0;
  if (n >= tree->count) {
    es = es_create(ZN_ERROR_INVALID_ARGUMENT, "BLOB sub-tree 0x%08X does not exist.", n);
  } else if (!zn_blob_bplus_tree_is_open(tree->sub_trees[n])) {
    es = es_create(ZN_ERROR_INTERNAL, "BLOB sub-tree 0x%08X is not open.", n);
  } else if (!zn_blob_bplus_tree_is_available(tree->sub_trees[n])) {
    es = es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE, "BLOB sub-tree 0x%08X is corrupt.", n);
  } else if (tree->defrag_marks[n] != 0) {
    es = es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE, "BLOB sub-tree 0x%08X is being defragmented.",
                   n);
  }
  if (es == 0 && tree->count == 1) es = zn_blob_tree_add_sub_tree(tree, log);
  if (es == 0) *out = tree->sub_trees[n];
  hx_mutex_unlock(tree->mutex);
  return es;
}

void set_mark(zn_blob_tree* tree, u32 n, u8 value) {
  hx_mutex_lock(tree->mutex);
  tree->defrag_marks[n] = value;
  hx_mutex_unlock(tree->mutex);
}

}  // namespace

u64 zn_blob_tree_defrag_sub_tree(zn_transaction* transaction, log_object* log, u32 n) {
  HX_ASSERT(transaction != nullptr, "NULL transaction.");
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(zn_transaction_get_zarnel(transaction));
  zn_blob_tree_check(tree);
  zn_blob_bplus_tree* sub_tree = nullptr;
  u64 es = check_sub_tree(tree, n, log, &sub_tree);
  if (es) return es;

  es = zn_transaction_start_operation(transaction, log, ZN_ACCESS_EXCLUSIVE, ZN_OPERATION_NONE,
                                      ZN_ACCESS_WAIT);
  if (es) return es;
  // Marked under exclusive access: no store is placing a BLOB meanwhile,
  // and every later one sees the mark.
  set_mark(tree, n, 1);
  es = zn_blob_bplus_tree_defrag_prepare(sub_tree, log);
  zn_transaction_finish_operation(transaction);
  if (es == 0) {
    es = zn_blob_bplus_tree_defrag_run(sub_tree, log);
    u64 as = zn_transaction_start_operation(transaction, log, ZN_ACCESS_EXCLUSIVE,
                                            ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
    if (as) {
      // Not through the transaction (cancelled, terminating): the swap
      // still needs the pool to itself, so wait until nobody uses it.
      es_free(as);
      if (u64 waited = zn_transaction_wait_for_running(transaction, log)) es_free(waited);
    }
    es = zn_blob_bplus_tree_defrag_finish(sub_tree, es, log);
    if (zn_transaction_in_operation(transaction)) zn_transaction_finish_operation(transaction);
  }
  set_mark(tree, n, 0);
  return es;
}
