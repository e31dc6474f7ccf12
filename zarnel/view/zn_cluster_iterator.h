// The cluster iterator: one interface over the sources of cluster numbers
// that verification, reference counting, liberation and reports walk. It
// yields numbers only; it neither locks nor loads a cluster.
//
// Kinds (zn_cluster_iterator_kind):
//   array      an array of u32 numbers in array order; ends at its end, at
//              a 0, or at a number above the highest cluster number taken
//              when the iterator was made, and stays ended
//   header log the clusters of the cluster header log in log order, then
//              the remaining numbers that have a current header
//   flagged    the clusters whose cluster-table flag is set, ascending
//   all        the header log's order, then every remaining number up to
//              the highest, with or without a header
// Each ends by yielding 0.
//
// Every create records the view's highest cluster number
// (zn_cluster_view_get_highest_cluster_number) and bounds its source with
// it. Creates answer an error stack and the iterator through *out (NULL on
// failure); only getting the header log (which starts the cluster cache)
// can fail. next and count of a flagged iterator answer the cluster
// table's errors unchanged.
//
// Ownership: the caller destroys the iterator; it owns its array and inner
// iterators. The view, its cluster cache and (for a journal iterator) the
// master journal must outlive it.
//
// Thread safety: one iterator belongs to one thread; the inner iterators
// take the locks of the header log and the cluster table for each call.
#ifndef ZARNEL_VIEW_ZN_CLUSTER_ITERATOR_H
#define ZARNEL_VIEW_ZN_CLUSTER_ITERATOR_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct zn_cluster_iterator;
struct zn_cluster_view;
struct zn_master_journal;

inline constexpr u32 ZN_CLUSTER_ITERATOR_MAG1 = ZN_KIND_CLUSTER_ITERATOR;
inline constexpr u32 ZN_CLUSTER_ITERATOR_MAG2 = 0x9FE273E9;

enum zn_cluster_iterator_kind : u32 {
  ZN_CLUSTER_ITERATOR_ARRAY = 0,
  ZN_CLUSTER_ITERATOR_HEADER_LOG = 1,
  ZN_CLUSTER_ITERATOR_FLAGGED = 2,
  ZN_CLUSTER_ITERATOR_ALL = 3,
};

// A header-log iterator over the view's cluster cache (starts the cache;
// its error is returned).
u64 zn_cluster_iterator_create(zn_cluster_view* view, zn_cluster_iterator** out);
// An all-clusters iterator: the header log's order without the header check.
u64 zn_cluster_iterator_create_unfiltered(zn_cluster_view* view, zn_cluster_iterator** out);
// An array iterator that takes ownership of `array`.
// REQUIRES: an array of u32 elements ("Not an array of cluster numbers.").
u64 zn_cluster_iterator_create_from_array(zn_cluster_view* view, array_t* array,
                                          zn_cluster_iterator** out);
// The clusters a store's recovery must look at: when the master journal's
// lists are complete, an array iterator over its sorted cluster numbers;
// otherwise a header-log iterator over every cluster.
u64 zn_cluster_iterator_create_from_journal(zn_cluster_view* view, zn_master_journal* master,
                                            zn_cluster_iterator** out);
// A flagged iterator over the clusters with cluster-table flag `flag` (one
// ZN_CLUSTER_TABLE_* value).
u64 zn_cluster_iterator_create_flagged(zn_cluster_view* view, u32 flag, zn_cluster_iterator** out);

// *cluster = the next number, 0 at the end (and on an error).
u64 zn_cluster_iterator_next(zn_cluster_iterator* iterator, u32* cluster);
// The numbers the source holds: an array's length (even when an element
// ends it early), the header log iterator's count, the cluster table
// iterator's count. REQUIRES: count not NULL ("Count pointer is NULL").
u64 zn_cluster_iterator_count(zn_cluster_iterator* iterator, u64* count);
// True for a header-log iterator (kind 1).
bool zn_cluster_iterator_is_header_log(const zn_cluster_iterator* iterator);
u32 zn_cluster_iterator_get_kind(const zn_cluster_iterator* iterator);
// Frees the iterator and what it owns. NULL does nothing.
void zn_cluster_iterator_destroy(zn_cluster_iterator* iterator);
// Asserts "Cluster_Iterator is NULL.", "Cluster_Iterator MAG1.",
// "Cluster_Iterator MAG2."; HX_CHECK_FULL also checks the inner iterator.
void zn_cluster_iterator_check(const zn_cluster_iterator* iterator, hx_check_strength strength);

#endif
