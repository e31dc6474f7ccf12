// The query iterator: the server side of a BLOB query over a local store,
// yielding each stored tag once, in tag order, with the figures of all its
// instances (zn_blob_tree_query_blob: the reference sum capped at
// BLOBTenureThreshold_, the length, the flags, the cluster figures, 0 when
// an instance does not know them). Live BLOBs only: "Cancelled" and
// "Partial" ones are never reported.
//
//   zn_query_iterator* q = zn_query_iterator_create_all(t, log);
//   while ((es = zn_query_iterator_next(q, log, tag, &refs, &len, &flags, &u, &lo, &hi,
//                                       &value)) == 0 && !all_zero(tag)) { ... }
//   zn_query_iterator_destroy(q);
//
// Each next takes the transaction's operation in shared read for its own
// duration, so a long query does not keep deletions and compactions out
// between two calls. A tag deleted in between is skipped, not reported
// with zero figures.
//
// Errors: error stacks the caller owns (0 is success); the BLOB iterator's
// 17 when a sub-tree is unavailable (the caller destroys the iterator and
// may start again); 10010 when the transaction is already in operation.
// Misuse asserts: the guard words ("Query iterator is NULL.", "Magic1.",
// "Magic2.").
//
// Thread safety: an iterator belongs to one thread; destroy it before the
// transaction.
#ifndef ZARNEL_MAINT_ZN_QUERY_ITERATOR_H
#define ZARNEL_MAINT_ZN_QUERY_ITERATOR_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct log_object;
struct zn_query_iterator;
struct zn_transaction;

inline constexpr u32 ZN_QUERY_ITERATOR_MAG1 = ZN_KIND_QUERY_ITERATOR;
inline constexpr u32 ZN_QUERY_ITERATOR_MAG2 = 0xE841FFA1;

// Every tag from the first; counts one ZN_STAT_OP_QUERY_ALL_BLOB_COUNT.
zn_query_iterator* zn_query_iterator_create_all(zn_transaction* t, log_object* log);
// Every tag from `start_tag` (tag-width bytes, inclusive), without the count.
zn_query_iterator* zn_query_iterator_create_from(zn_transaction* t, log_object* log,
                                                 const u8* start_tag);
// Both of the above; `tag` is used only when `all` is false. Never NULL.
zn_query_iterator* zn_query_iterator_create(zn_transaction* t, log_object* log, bool all,
                                            const u8* tag);
void zn_query_iterator_check(const zn_query_iterator* q);
// Frees the BLOB iterator and the object. NULL is ignored.
void zn_query_iterator_destroy(zn_query_iterator* q);

// The next tag (tag-width bytes into `tag`) and its figures. At the end the
// tag is all zero, the numbers 0 and *value -1. On error the outputs are as
// at the end.
u64 zn_query_iterator_next(zn_query_iterator* q, log_object* log, u8* tag, u32* reference_count,
                           u64* length, u32* flags, u32* unique_clusters, u32* lowest_cluster,
                           u32* highest_cluster, i64* value);

#endif
