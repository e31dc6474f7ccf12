/*
 * Walks the stored BLOBs in tag order and reports one set of figures per tag. Creation borrows the
 * transaction, takes the BLOB tree from its pool and opens an owned BLOB iterator over that tree.
 * Each step takes the next tag from that iterator, then asks the tree for the tag's figures in a
 * separate query, passing over tags that have gone in between. The transaction must outlive the
 * iterator, since every step starts and finishes an operation on it.
 */
#include "zarnel/maint/zn_query_iterator.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"

struct zn_query_iterator {
  u32 mag1;                 // ZN_QUERY_ITERATOR_MAG1 while alive
  zn_transaction* t;        // borrowed
  zn_blob_tree* tree;       // the transaction's pool's
  zn_blob_iterator* blobs;  // owned: every live tag once, in tag order
  u32 mag2;                 // ZN_QUERY_ITERATOR_MAG2 while alive
};

// `tag` is ignored when `all` is set, and only a walk over everything counts in the query-all
// statistic.
zn_query_iterator* zn_query_iterator_create(zn_transaction* t, log_object* log, bool all,
                                            const u8* tag) {
  zn_transaction_check(t);
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  if (all)
    zn_statistics_add(zn_zarnel_get_statistics(pool), log, ZN_STAT_OP_QUERY_ALL_BLOB_COUNT, 1);
  auto* q = new zn_query_iterator;
  q->mag1 = ZN_QUERY_ITERATOR_MAG1;
  q->t = t;
  q->tree = zn_zarnel_get_blob_tree(pool);
  q->blobs = zn_blob_iterator_create_all(q->tree, all ? nullptr : tag, ZN_BLOB_LOCK_UNLOCKED);
  q->mag2 = ZN_QUERY_ITERATOR_MAG2;
  return q;
}

zn_query_iterator* zn_query_iterator_create_all(zn_transaction* t, log_object* log) {
  return zn_query_iterator_create(t, log, true, nullptr);
}

zn_query_iterator* zn_query_iterator_create_from(zn_transaction* t, log_object* log,
                                                 const u8* start_tag) {
  return zn_query_iterator_create(t, log, false, start_tag);
}

void zn_query_iterator_check(const zn_query_iterator* q) {
  HX_ASSERT(q != nullptr, "Query iterator is NULL.");
  HX_ASSERT(q->mag1 == ZN_QUERY_ITERATOR_MAG1, "Magic1.");
  HX_ASSERT(q->mag2 == ZN_QUERY_ITERATOR_MAG2, "Magic2.");
}

void zn_query_iterator_destroy(zn_query_iterator* q) {
  if (q == nullptr) return;
  zn_query_iterator_check(q);
  zn_blob_iterator_destroy(q->blobs);
  // The complemented guard words cannot match the expected ones.
  q->mag1 = ~ZN_QUERY_ITERATOR_MAG1;
  q->mag2 = ~ZN_QUERY_ITERATOR_MAG2;
  delete q;
}

// The outputs are reset before anything can fail, so an error or the end of the walk leaves them
// at their defaults. The end returns 0 with a zeroed tag, just as a found BLOB returns 0 with its
// tag filled in.
u64 zn_query_iterator_next(zn_query_iterator* q, log_object* log, u8* tag, u32* reference_count,
                           u64* length, u32* flags, u32* unique_clusters, u32* lowest_cluster,
                           u32* highest_cluster, i64* value) {
  zn_query_iterator_check(q);
  const u32 width = zn_blob_tree_get_tag_width(q->tree);
  std::memset(tag, 0, width);
  *reference_count = 0;
  *length = 0;
  *flags = 0;
  *unique_clusters = 0;
  *lowest_cluster = 0;
  *highest_cluster = 0;
  *value = -1;
  // The operation spans one call, so nothing started here stays open between steps. If the start
  // fails there is nothing to finish, hence the direct return.
  u64 es = zn_transaction_start_operation(q->t, log, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE,
                                          ZN_ACCESS_WAIT);
  if (es) return es;
  for (;;) {
    zn_blob* blob = nullptr;
    es = zn_blob_iterator_next(q->blobs, log, &blob);
    if (es || blob == nullptr) break;
    // The tag is copied out because the BLOB is destroyed before the query; the tree's tag width
    // must fit these 32 bytes.
    u8 current[32] = {};
    zn_blob_get_tag(blob, current);
    zn_blob_destroy(blob);
    u8 found = 0;
    u64 sum = 0;
    u64 len = 0;
    u32 f = 0;
    u32 unique = 0;
    u32 lowest = 0;
    u32 highest = 0;
    es = zn_blob_tree_query_blob(q->tree, current, ZN_BLOB_LOCK_READ, log, &found, &sum, &len, &f,
                                 &unique, &lowest, &highest, nullptr);
    if (es) break;
    // Deleted since the BLOB iterator passed it: a tag no longer stored has
    // no figures to report.
    if (!found) continue;
    std::memcpy(tag, current, width);
    // The sum saturates at BLOBTenureThreshold_, a u32 setting.
    *reference_count = static_cast<u32>(sum);
    *length = len;
    *flags = f;
    *unique_clusters = unique;
    *lowest_cluster = lowest;
    *highest_cluster = highest;
    break;
  }
  // End of walk, error and success all leave the loop by break, so each reaches this one finish.
  zn_transaction_finish_operation(q->t);
  return es;
}
