#include "zarnel/maint/zn_blob_range_iterator.h"

#include <cstdlib>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/maint/zn_blob_order_iterator.h"

namespace {

inline constexpr u32 NO_SUB_TREE = 0xFFFFFFFF;

// The read-ahead buffer: a copy of one window of one sub-tree's heap,
// registered with that heap while attached.
struct ReadAhead {
  u8* memory;          // owned
  u64 size;            // bytes of memory, the window's width
  u32 sub_tree;        // attached sub-tree, NO_SUB_TREE when detached
  u64 place;           // the window's first heap byte
  bool attached;       // registered with the sub-tree's heap
  u64 hits;            // reads the heap served from it, over every attachment
  u64 copied;          // bytes those reads took
  mutex_shared guard;  // "BLOB Order Buffer": reads shared, re-attaching exclusive
};

}  // namespace

struct zn_blob_range_iterator {
  u32 mag1;                       // ZN_BLOB_RANGE_ITERATOR_MAG1 while alive
  zn_blob_tree* tree;             // borrowed
  zn_blob_order_iterator* order;  // borrowed
  u64 first;                      // the range's first index
  u64 current;                    // the next index to read
  u64 end;                        // exclusive
  u64 returned;                   // elements moved past
  hx_mutex mutex;                 // "BLOB Order Iterator", guarding the indices
  ReadAhead* buffer;              // owned, or NULL
  u64 minimum_run;                // elements in a window that justify a fill
  u64 bytes_buffered;             // buffer size times the attachments
  u32 mag2;                       // ZN_BLOB_RANGE_ITERATOR_MAG2 while alive
};

namespace {

// REQUIRES: the buffer's guard held exclusively.
void detach(zn_blob_range_iterator* it) {
  ReadAhead* b = it->buffer;
  if (!b->attached) return;
  zn_blob_bplus_tree* sub = zn_blob_tree_get_sub_tree(it->tree, b->sub_tree);
  u64 hits = 0;
  u64 copied = 0;
  if (sub != nullptr) zn_blob_bplus_tree_detach_buffer(sub, b->memory, &hits, &copied);
  b->hits += hits;
  b->copied += copied;
  b->attached = false;
  b->sub_tree = NO_SUB_TREE;
  b->place = 0;
}

// REQUIRES: the buffer's guard held exclusively, the buffer detached.
void attach(zn_blob_range_iterator* it, u32 sub_tree, u64 place, log_object* log) {
  ReadAhead* b = it->buffer;
  zn_blob_bplus_tree* sub = zn_blob_tree_get_sub_tree(it->tree, sub_tree);
  const u64 es = sub != nullptr
                     ? zn_blob_bplus_tree_attach_buffer(sub, place, b->size, b->memory, log)
                     : es_create(1, "Missing BLOB sub-tree.");
  if (es) {
    // The reads still succeed from the disk; only the saving is lost.
    log_optional(log, LOG_WARNING,
                 "BLOB read-ahead buffer not attached to sub-tree 0x%08X at %llu: %s", sub_tree,
                 static_cast<unsigned long long>(place), es_text(es, ES_LAYOUT_LINE));
    es_free(es);
    return;
  }
  b->attached = true;
  b->sub_tree = sub_tree;
  b->place = place;
  it->bytes_buffered += b->size;
}

// Elements from `start` on, up to the range's end, that lie in the same
// sub-tree within one buffer width of start's place.
u64 measure_run(const zn_blob_range_iterator* it, u64 start) {
  HX_ASSERT(it->end > start, "Start index must be less than then end index .");
  u64 place = 0;
  u32 sub = 0;
  zn_blob_order_iterator_get_element(it->order, start, &place, &sub);
  const u64 limit = place + it->buffer->size;
  u64 run = 0;
  for (u64 i = start; i < it->end; i++) {
    u64 p = 0;
    u32 s = 0;
    zn_blob_order_iterator_get_element(it->order, i, &p, &s);
    if (s != sub || p >= limit) break;
    run++;
  }
  return run;
}

bool covers(const ReadAhead* b, u32 sub_tree, u64 place) {
  return b->attached && b->sub_tree == sub_tree && place >= b->place && place - b->place < b->size;
}

}  // namespace

zn_blob_range_iterator* zn_blob_range_iterator_create(zn_blob_tree* tree,
                                                      zn_blob_order_iterator* order, u64 start,
                                                      u64 end, u64 buffer_size) {
  HX_ASSERT(tree != nullptr, "BLOB tree reference check.");
  HX_ASSERT(order != nullptr, "BLOB order iterator reference check.");
  zn_blob_tree_check(tree);
  HX_ASSERT(zn_blob_order_iterator_get_tree(order) == tree, "BLOB tree reference check.");
  HX_ASSERT(start < end && end <= zn_blob_order_iterator_get_length(order), "Incorrect range.");
  auto* it = new zn_blob_range_iterator;
  it->mag1 = ZN_BLOB_RANGE_ITERATOR_MAG1;
  it->tree = tree;
  it->order = order;
  it->first = start;
  it->current = start;
  it->end = end;
  it->returned = 0;
  hx_mutex_init(&it->mutex, "BLOB Order Iterator", HX_MUTEX_NO_LEVEL);
  it->buffer = nullptr;
  it->minimum_run = 0;
  it->bytes_buffered = 0;
  if (buffer_size > 0) {
    auto* b = new ReadAhead;
    b->memory = static_cast<u8*>(std::malloc(buffer_size));
    HX_ASSERT(b->memory != nullptr, "Out of memory for the BLOB read-ahead buffer.");
    b->size = buffer_size;
    b->sub_tree = NO_SUB_TREE;
    b->place = 0;
    b->attached = false;
    b->hits = 0;
    b->copied = 0;
    HX_ASSERT(mutex_shared_init(&b->guard, "BLOB Order Buffer", HX_MUTEX_NO_LEVEL),
              "BLOB Order Buffer mutex not made.");
    it->buffer = b;
    const u64 unit = zn_blob_tree_get_blocklet_buffer_size(tree);
    it->minimum_run = unit > 0 ? buffer_size / unit / 2 : 0;
  }
  it->mag2 = ZN_BLOB_RANGE_ITERATOR_MAG2;
  return it;
}

void zn_blob_range_iterator_check(const zn_blob_range_iterator* it) {
  HX_ASSERT(it != nullptr, "BLOB range iterator is NULL.");
  HX_ASSERT(it->mag1 == ZN_BLOB_RANGE_ITERATOR_MAG1, "Magic1.");
  HX_ASSERT(it->mag2 == ZN_BLOB_RANGE_ITERATOR_MAG2, "Magic2.");
  HX_ASSERT(it->tree != nullptr, "BLOB tree reference check.");
  HX_ASSERT(it->order != nullptr, "BLOB order iterator reference check.");
}

void zn_blob_range_iterator_destroy(zn_blob_range_iterator* it, u64* hits, u64* bytes_copied,
                                    u64* bytes_buffered) {
  if (it == nullptr) return;
  zn_blob_range_iterator_check(it);
  u64 h = 0;
  u64 c = 0;
  if (it->buffer != nullptr) {
    ReadAhead* b = it->buffer;
    mutex_shared_lock(&b->guard, MUTEX_SHARED_LOCK_EXCLUSIVE);
    detach(it);
    mutex_shared_unlock(&b->guard, MUTEX_SHARED_LOCK_EXCLUSIVE);
    HX_ASSERT(!b->attached, "Cannot destroy attached buffer.");
    h = b->hits;
    c = b->copied;
    mutex_shared_finalise(&b->guard);
    std::free(b->memory);
    delete b;
  }
  if (hits != nullptr) *hits = h;
  if (bytes_copied != nullptr) *bytes_copied = c;
  if (bytes_buffered != nullptr) *bytes_buffered = it->bytes_buffered;
  hx_mutex_finalise(&it->mutex);
  it->mag1 = ~ZN_BLOB_RANGE_ITERATOR_MAG1;
  it->mag2 = ~ZN_BLOB_RANGE_ITERATOR_MAG2;
  delete it;
}

u64 zn_blob_range_iterator_next(zn_blob_range_iterator* it, log_object* log, zn_blob** out) {
  zn_blob_range_iterator_check(it);
  HX_ASSERT(out != nullptr && *out == nullptr, "NULL pointer required.");
  hx_mutex_lock(&it->mutex);
  if (it->current >= it->end) {
    hx_mutex_unlock(&it->mutex);
    return 0;
  }
  it->returned++;
  const u64 index = it->current;
  ReadAhead* b = it->buffer;
  if (b != nullptr) {
    u64 place = 0;
    u32 sub = 0;
    zn_blob_order_iterator_get_element(it->order, index, &place, &sub);
    if (!covers(b, sub, place) && measure_run(it, index) >= it->minimum_run) {
      mutex_shared_lock(&b->guard, MUTEX_SHARED_LOCK_EXCLUSIVE);
      detach(it);
      attach(it, sub, place, log);
      mutex_shared_unlock(&b->guard, MUTEX_SHARED_LOCK_EXCLUSIVE);
    }
    // Held across the read so no other thread re-attaches under it.
    mutex_shared_lock(&b->guard, MUTEX_SHARED_LOCK_SHARED);
  }
  it->current++;
  hx_mutex_unlock(&it->mutex);
  const u64 es = zn_blob_order_iterator_get_blob(it->order, index, log, out);
  if (b != nullptr) mutex_shared_unlock(&b->guard, MUTEX_SHARED_LOCK_SHARED);
  return es;
}

u64 zn_blob_range_iterator_get_returned(zn_blob_range_iterator* it) {
  zn_blob_range_iterator_check(it);
  hx_mutex_lock(&it->mutex);
  const u64 n = it->returned;
  hx_mutex_unlock(&it->mutex);
  return n;
}

u64 zn_blob_range_iterator_get_minimum_run(const zn_blob_range_iterator* it) {
  zn_blob_range_iterator_check(it);
  return it->minimum_run;
}
