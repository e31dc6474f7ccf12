/*
 * Puts a single next/count interface over three sources of cluster numbers: an owned array, a walk
 * of the header log and a walk of the cluster table. A create function obtains its source, has
 * make build the guarded object, and attaches the source. From then on the kind field picks the
 * branch that next, count and the full check take. A caller runs next until it yields 0, tells an
 * error from the end by the returned value, and finally destroys the iterator.
 */
#include "zarnel/view/zn_cluster_iterator.h"

#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/view/zn_cluster_view.h"

// One of array, table_iterator and log_walker is in use, as kind decides, and the other two stay
// null. The two marks sit at the ends of the struct, so that a write running over either end shows
// up in the guard check.
struct zn_cluster_iterator {
  u32 mag1;                                    // ZN_CLUSTER_ITERATOR_MAG1 while alive
  u32 kind;                                    // zn_cluster_iterator_kind
  u64 position;                                // next array element (array)
  array_t* array;                              // u32 numbers, owned (array)
  zn_cluster_table_iterator* table_iterator;   // owned (flagged)
  u32 highest;                                 // the view's highest number at creation
  zn_cluster_header_log_iterator* log_walker;  // owned (header log, all)
  u32 mag2;                                    // ZN_CLUSTER_ITERATOR_MAG2 while alive
};

namespace {

// The result is not usable yet: the caller must still attach the source that belongs to the kind,
// or next has nothing to read.
zn_cluster_iterator* make(zn_cluster_view* view, u32 kind) {
  // The parentheses zero the fields. Destroy depends on this, since it frees whichever source
  // pointers are not null, and an array walk depends on position starting at 0.
  auto* it = new zn_cluster_iterator();
  hx_guard_set(it, ZN_CLUSTER_ITERATOR_MAG1, ZN_CLUSTER_ITERATOR_MAG2);
  it->kind = kind;
  it->highest = zn_cluster_view_get_highest_cluster_number(view);
  return it;
}

// A header-log walk bounded by the highest number at creation; with the
// header check, numbers the log did not meet count only with a header.
u64 create_log_walk(zn_cluster_view* view, u32 kind, zn_cluster_iterator** out) {
  *out = nullptr;
  zn_cluster_header_log* header_log = nullptr;
  const u64 es = zn_cluster_cache_get_header_log(zn_cluster_view_get_cache(view), &header_log);
  if (es != 0) return es;
  // Built only after the header log is at hand, so the error return above has nothing to free.
  zn_cluster_iterator* it = make(view, kind);
  // This last argument is the one difference between the two log kinds: true lets numbers without
  // a header through.
  it->log_walker = zn_cluster_header_log_iterator_create(header_log, it->highest,
                                                         kind == ZN_CLUSTER_ITERATOR_ALL);
  *out = it;
  return 0;
}

}  // namespace

u64 zn_cluster_iterator_create(zn_cluster_view* view, zn_cluster_iterator** out) {
  return create_log_walk(view, ZN_CLUSTER_ITERATOR_HEADER_LOG, out);
}

u64 zn_cluster_iterator_create_unfiltered(zn_cluster_view* view, zn_cluster_iterator** out) {
  return create_log_walk(view, ZN_CLUSTER_ITERATOR_ALL, out);
}

u64 zn_cluster_iterator_create_from_array(zn_cluster_view* view, array_t* array,
                                          zn_cluster_iterator** out) {
  // The element size matters because next copies exactly four bytes out of an element.
  HX_ASSERT(array != nullptr && array_get_element_size(array) == sizeof(u32),
            "Not an array of cluster numbers.");
  zn_cluster_iterator* it = make(view, ZN_CLUSTER_ITERATOR_ARRAY);
  // Ownership moves here. Destroy frees the array, so the caller must not free it or hand it to a
  // second iterator.
  it->array = array;
  *out = it;
  return 0;
}

u64 zn_cluster_iterator_create_from_journal(zn_cluster_view* view, zn_master_journal* master,
                                            zn_cluster_iterator** out) {
  // The fallback changes the kind, so zn_cluster_iterator_is_header_log tells a caller which route
  // was taken. It can also fail where the array route cannot, because it has to get the header log
  // first.
  if (zn_master_journal_is_incomplete(master)) return zn_cluster_iterator_create(view, out);
  return zn_cluster_iterator_create_from_array(view, zn_master_journal_get_cluster_numbers(master),
                                               out);
}

u64 zn_cluster_iterator_create_flagged(zn_cluster_view* view, u32 flag, zn_cluster_iterator** out) {
  *out = nullptr;
  // The table exists only once the cache has started; the header log's
  // answer carries the start's error, which the table's NULL does not.
  zn_cluster_cache* cache = zn_cluster_view_get_cache(view);
  zn_cluster_header_log* header_log = nullptr;
  const u64 es = zn_cluster_cache_get_header_log(cache, &header_log);
  if (es != 0) return es;
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(cache);
  if (table == nullptr) {
    return es_create(ZN_ERROR_STORE_INTERNAL, "The cluster table is not available.");
  }
  // Both failure returns come before this allocation, so neither leaves an iterator behind.
  zn_cluster_iterator* it = make(view, ZN_CLUSTER_ITERATOR_FLAGGED);
  it->table_iterator = zn_cluster_table_iterator_create(table, flag);
  *out = it;
  return 0;
}

// Since 0 means the end, it can never be a cluster number. An error also leaves 0 in *cluster, so
// a loop that looks only at the number would take a failure for a normal end.
u64 zn_cluster_iterator_next(zn_cluster_iterator* iterator, u32* cluster) {
  zn_cluster_iterator_check(iterator, HX_CHECK_LIGHT);
  *cluster = 0;
  switch (iterator->kind) {
    case ZN_CLUSTER_ITERATOR_ARRAY: {
      if (iterator->position >= array_get_length(iterator->array)) return 0;
      u32 number = 0;
      // Copying the bytes avoids assuming anything about the type or alignment of the element's
      // storage.
      std::memcpy(&number, array_get_element(iterator->array, iterator->position), sizeof(number));
      iterator->position++;
      // A 0 or a number created after the iterator ends it for good.
      if (number == 0 || number > iterator->highest) {
        // Moving to the length makes later calls stop at the test above. With highest 10 and the
        // array 3, 12, 5, the calls yield 3, then 0 at the 12, and 0 from then on; the 5 is never
        // reached.
        iterator->position = array_get_length(iterator->array);
        return 0;
      }
      *cluster = number;
      return 0;
    }
    case ZN_CLUSTER_ITERATOR_HEADER_LOG:
    case ZN_CLUSTER_ITERATOR_ALL:
      *cluster = zn_cluster_header_log_iterator_next(iterator->log_walker);
      return 0;
    case ZN_CLUSTER_ITERATOR_FLAGGED: {
      const u64 es = zn_cluster_table_iterator_next(iterator->table_iterator, cluster);
      // Overwrites whatever the table iterator may have stored before it failed.
      if (es != 0) *cluster = 0;
      return es;
    }
    default:
      HX_ASSERT(false, "Unknown iterator type.");
      return 0;
  }
}

// For an array this is the total and not what is left: after two of five numbers have been taken
// it still answers 5. It can also exceed what next yields, so use it as an upper limit there, not
// as a loop bound.
u64 zn_cluster_iterator_count(zn_cluster_iterator* iterator, u64* count) {
  zn_cluster_iterator_check(iterator, HX_CHECK_LIGHT);
  HX_ASSERT(count != nullptr, "Count pointer is NULL");
  *count = 0;
  switch (iterator->kind) {
    case ZN_CLUSTER_ITERATOR_ARRAY:
      *count = array_get_length(iterator->array);
      return 0;
    case ZN_CLUSTER_ITERATOR_HEADER_LOG:
    case ZN_CLUSTER_ITERATOR_ALL:
      *count = zn_cluster_header_log_iterator_get_count(iterator->log_walker);
      return 0;
    case ZN_CLUSTER_ITERATOR_FLAGGED:
      return zn_cluster_table_iterator_count(iterator->table_iterator, count);
    default:
      HX_ASSERT(false, "Unknown iterator type.");
      return 0;
  }
}

// False for the unfiltered kind too, although that one also runs on log_walker.
bool zn_cluster_iterator_is_header_log(const zn_cluster_iterator* iterator) {
  zn_cluster_iterator_check(iterator, HX_CHECK_LIGHT);
  return iterator->kind == ZN_CLUSTER_ITERATOR_HEADER_LOG;
}

u32 zn_cluster_iterator_get_kind(const zn_cluster_iterator* iterator) {
  zn_cluster_iterator_check(iterator, HX_CHECK_LIGHT);
  return iterator->kind;
}

// Goes by the pointers and not by kind, so it needs no case for each source.
void zn_cluster_iterator_destroy(zn_cluster_iterator* iterator) {
  if (iterator == nullptr) return;
  zn_cluster_iterator_check(iterator, HX_CHECK_LIGHT);
  if (iterator->array != nullptr) array_destroy(iterator->array);
  if (iterator->table_iterator != nullptr) {
    zn_cluster_table_iterator_destroy(iterator->table_iterator);
  }
  if (iterator->log_walker != nullptr) zn_cluster_header_log_iterator_destroy(iterator->log_walker);
  // Must follow the check, which needs the marks intact, and precede the delete, after which the
  // memory may not be written.
  hx_guard_clear(iterator, ZN_CLUSTER_ITERATOR_MAG1, ZN_CLUSTER_ITERATOR_MAG2);
  delete iterator;
}

// The marks are tested before kind is read, so a bad pointer is reported as such and not as an
// unknown type. The other functions here ask for the light check, which ends after the marks and
// keeps the cost of a next call low.
void zn_cluster_iterator_check(const zn_cluster_iterator* iterator, hx_check_strength strength) {
  HX_GUARD_CHECK(iterator, ZN_CLUSTER_ITERATOR_MAG1, ZN_CLUSTER_ITERATOR_MAG2,
                 "Cluster_Iterator is NULL.", "Cluster_Iterator MAG1.", "Cluster_Iterator MAG2.");
  if (strength != HX_CHECK_FULL) return;
  switch (iterator->kind) {
    case ZN_CLUSTER_ITERATOR_ARRAY:
      array_check(iterator->array, HX_CHECK_NORMAL);
      break;
    case ZN_CLUSTER_ITERATOR_HEADER_LOG:
    case ZN_CLUSTER_ITERATOR_ALL:
      HX_ASSERT(iterator->log_walker != nullptr, "Cluster header log iterator is NULL.");
      // Its count is a plain read behind the header log iterator's own
      // guard check, which is not public.
      zn_cluster_header_log_iterator_get_count(iterator->log_walker);
      break;
    case ZN_CLUSTER_ITERATOR_FLAGGED:
      HX_ASSERT(iterator->table_iterator != nullptr, "Cluster table iterator is NULL.");
      break;
    default:
      HX_ASSERT(false, "Unknown iterator type.");
  }
}
