#include "zarnel/cluster/zn_cluster_queue.h"

#include <cstddef>
#include <cstring>

#include "halvex/containers/hx_list.h"
#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_queue_testing.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

#define CQ_LOG(log, level, ...) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__)

const char* const kTypeNames[] = {"body read",         "header read",     "body random",
                                  "body truncate",     "header write",    "body write",
                                  "body shrink alloc", "temp body delete"};
const char* const kStateNames[] = {"initial", "read active", "read complete", "write pending",
                                   "write active"};

// The request statistics of each type: every request, and those merged.
const u32 kTotalStat[] = {ZN_STAT_CLUSTER_Q_READ_BODY_TOTAL,
                          ZN_STAT_CLUSTER_Q_READ_HEADERS_TOTAL,
                          ZN_STAT_CLUSTER_Q_READ_RANDOM_TOTAL,
                          ZN_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL,
                          ZN_STAT_CLUSTER_Q_WRITE_HEADER_TOTAL,
                          ZN_STAT_CLUSTER_Q_WRITE_BODY_TOTAL,
                          ZN_STAT_CLUSTER_Q_SHRINK_ALLOCATE_BODY_TOTAL,
                          ZN_STAT_CLUSTER_Q_DELETE_TEMPORARY_BODY_TOTAL};
const u32 kPiggybackStat[] = {ZN_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK,
                              ZN_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK,
                              ZN_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK,
                              ZN_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK,
                              ZN_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK,
                              ZN_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK,
                              0,
                              0};

}  // namespace

// An entry: one request (a header write: a batch of them).
struct zn_cluster_queue_entry {
  u32 mag1;                              // ZN_KIND_CLUSTER_QUEUE_ENTRY while alive
  link_t link;                           // in one list of its sub-queue, or self-linked
  u32 type;                              // ZN_CLUSTER_QUEUE_ type
  u32 state;                             // ZN_CLUSTER_QUEUE_ state
  u64 error;                             // the last failed attempt's (write error only)
  u32 lowest, highest, count;            // its clusters
  u64 size;                              // bytes charged to the queue
  zn_cluster_body* body;                 // body writes: owned
  zn_cluster_header_log_element* items;  // header writes: room for the batch, buffers owned
  u64 new_size;                          // truncations: the length to cut to
  i64 disk_delta;                        // the body-byte change this write brings
  u8 shrink;                             // shrink the allocation after the write
  u8 safe;                               // write through the temporary file
  u8 ordered;                            // cuts or replaces stored bytes: runs behind the header
  condition* cond;                       // waiters for this entry (queue mutex)
  u32 refs;                              // the queue's (until finished) + each waiter's
  u32 mag2;                              // ZN_CLUSTER_QUEUE_ENTRY_MAG2 while alive
};

namespace {

using entry_t = zn_cluster_queue_entry;

// A registry value: where the cluster's entry is.
struct registered {
  u64 item;  // position within a header write, else 0
  entry_t* entry;
};
static_assert(sizeof(registered) == 16, "registry values are 16 bytes");

struct sub_queue {
  u64 read_active;
  u64 write_pending;
  u64 write_active;
  u64 write_error;
  u64 total;
  u64 bytes;
  link_t pending;
  link_t active;
  link_t error;
  link_t read;
  hash_table_t* registry;  // u32 cluster -> registered
};

// A caller waiting for room, on its own stack.
struct space_waiter {
  link_t link;     // in the queue's space-waiter list while waiting
  condition cond;  // bound to the queue mutex
  u64 need;        // bytes it needs
  bool signalled;  // room was granted (or the queue gave up on room)
};

}  // namespace

struct zn_cluster_queue {
  u32 mag1;                           // ZN_KIND_CLUSTER_QUEUE while alive
  zn_cluster_body_tree* body_tree;    // not owned
  zn_cluster_header_log* header_log;  // not owned
  log_object* log;                    // the threads' (not owned)
  zn_statistics* statistics;          // not owned
  array_t* threads;                   // hx_thread* of the background threads
  u32 batch;                          // ClusterQueueMaxHeaderAppendBatch
  sub_queue header;                   // header reads and writes
  sub_queue body;                     // everything else
  hx_mutex* mutex;                    // "cluster queue mutex", level 25
  condition* done;                    // an entry finished or was dropped
  condition* work;                    // a write became pending; stop
  condition* probe;                   // the draining probe sleeps on it; never signalled
  condition* waiting_changed;         // a caller started waiting (observers)
  u64 limit;                          // ClusterQueueSize
  u64 transfer_size;                  // OptimumBlockTransferSize
  u64 header_size;                    // one header record
  u8 stop;                            // the threads must leave
  link_t space_waiters;               // space_waiter, first in first
  u64 waiting;                        // callers waiting inside the queue now
  u64 appends;                        // header batches appended so far
  u64 synced;                         // appends the header log has been synced over
  zn_cluster_queue_io io;             // what the queue calls below it
  zn_work_queue_clock clock;          // the probe's clock
  u32 mag2;                           // ZN_CLUSTER_QUEUE_MAG2 while alive
};

namespace {

using queue_t = zn_cluster_queue;

// ------------------------------------------------------------ the default io

u64 default_append(void* arg, log_object* log, zn_cluster_header_log_element* elements, u64 count) {
  return zn_cluster_header_log_append(static_cast<queue_t*>(arg)->header_log, log, elements, count);
}
u64 default_read_header(void* arg, log_object* log, u32 cluster, zn_cluster** out) {
  return zn_cluster_header_log_read(static_cast<queue_t*>(arg)->header_log, log, cluster, out);
}
zn_cluster* default_parse_entry(void* arg, u32 cluster, const u8* entry) {
  return zn_cluster_header_log_parse_entry(static_cast<queue_t*>(arg)->header_log, cluster, entry);
}
u8* default_make_entry(void* arg, const zn_cluster* cluster) {
  return zn_cluster_header_log_make_entry(static_cast<queue_t*>(arg)->header_log, cluster);
}
u64 default_flush_log(void* arg, log_object* log) {
  return zn_cluster_header_log_flush(static_cast<queue_t*>(arg)->header_log, log, false);
}
u64 default_body_read(void* arg, log_object* log, u32 cluster, zn_cluster_body* body) {
  return zn_cluster_body_tree_read(static_cast<queue_t*>(arg)->body_tree, log, cluster, body);
}
u64 default_body_read_range(void* arg, log_object* log, u32 cluster, u64 offset, u64 length,
                            u8* buffer, u64* bytes_read) {
  return zn_cluster_body_tree_read_range(static_cast<queue_t*>(arg)->body_tree, log, cluster,
                                         offset, length, buffer, bytes_read);
}
u64 default_body_write(void* arg, log_object* log, u32 cluster, const zn_cluster_body* body,
                       bool temporary, i64* disk_change) {
  return zn_cluster_body_tree_write(static_cast<queue_t*>(arg)->body_tree, log, cluster, body,
                                    temporary, disk_change);
}
u64 default_body_truncate(void* arg, log_object* log, u32 cluster, u64 new_length,
                          i64 disk_change) {
  return zn_cluster_body_tree_truncate(static_cast<queue_t*>(arg)->body_tree, log, cluster,
                                       new_length, disk_change);
}
u64 default_body_shrink(void* arg, log_object* log, u32 cluster) {
  return zn_cluster_body_tree_shrink(static_cast<queue_t*>(arg)->body_tree, log, cluster);
}
u64 default_body_commit(void* arg, log_object* log, u32 cluster, u64 header_length) {
  return zn_cluster_body_tree_commit(static_cast<queue_t*>(arg)->body_tree, log, cluster,
                                     header_length);
}
u64 default_body_finish_cut(void* arg, log_object* log, u32 cluster, u64 header_length) {
  return zn_cluster_body_tree_finish_cut(static_cast<queue_t*>(arg)->body_tree, log, cluster,
                                         header_length);
}
u64 default_body_replace(void* arg, log_object* log, u32 cluster) {
  return zn_cluster_body_tree_replace(static_cast<queue_t*>(arg)->body_tree, log, cluster);
}
u64 default_body_exists(void* arg, log_object* log, u32 cluster, bool* exists) {
  return zn_cluster_body_tree_exists(static_cast<queue_t*>(arg)->body_tree, log, cluster, false,
                                     exists);
}
u64 default_body_sync(void* arg, log_object* log) {
  return zn_cluster_body_tree_sync(static_cast<queue_t*>(arg)->body_tree, log);
}

u64 system_now_ms(void*) { return dt_monotonic_ms(); }
bool system_wait_ms(void*, condition* c, u64 ms) { return condition_timed_wait(c, ms); }

// ------------------------------------------------------------ small helpers

bool is_header_type(u32 type) {
  return type == ZN_CLUSTER_QUEUE_HEADER_READ || type == ZN_CLUSTER_QUEUE_HEADER_WRITE;
}

bool is_read_type(u32 type) { return type <= ZN_CLUSTER_QUEUE_BODY_RANDOM; }

sub_queue& sub_of(queue_t* q, u32 type) { return is_header_type(type) ? q->header : q->body; }

entry_t* entry_of(link_t* link) {
  return reinterpret_cast<entry_t*>(reinterpret_cast<char*>(link) - offsetof(entry_t, link));
}

space_waiter* waiter_of(link_t* link) {
  return reinterpret_cast<space_waiter*>(reinterpret_cast<char*>(link) -
                                         offsetof(space_waiter, link));
}

entry_t* first_of(link_t* list) {
  link_t* l = link_get_next(list, list);
  return l != nullptr ? entry_of(l) : nullptr;
}

// Unlinks and leaves the link self-linked, so that a freed entry can show it
// is on no list.
void unlink(link_t* link) {
  link_remove(link);
  link_initialise(link);
}

void entry_check(const entry_t* e) {
  HX_GUARD_CHECK(e, ZN_KIND_CLUSTER_QUEUE_ENTRY, ZN_CLUSTER_QUEUE_ENTRY_MAG2,
                 "Cluster queue entry is NULL.", "Entry mag1.", "Entry mag2.");
}

void tally(const sub_queue& s) {
  HX_ASSERT(s.read_active + s.write_pending + s.write_active + s.write_error == s.total,
            "Entry counts do not tally.");
}

// A copy of the cluster's registry value (entry NULL when absent): values
// lie unaligned behind their 4-byte keys.
registered lookup(sub_queue& s, u32 cluster) {
  registered value{0, nullptr};
  const void* stored = hash_table_lookup(s.registry, &cluster);
  if (stored != nullptr) memcpy(&value, stored, sizeof(value));
  return value;
}

void register_cluster(sub_queue& s, u32 cluster, u64 item, entry_t* e) {
  const registered value{item, e};
  HX_ASSERT(hash_table_add(s.registry, &cluster, &value), "Unexpected entry in registry.");
}

void unregister_cluster(sub_queue& s, u32 cluster) {
  HX_ASSERT(hash_table_remove(s.registry, &cluster), "Expected removal.");
}

void unregister_entry(sub_queue& s, entry_t* e) {
  if (e->type == ZN_CLUSTER_QUEUE_HEADER_WRITE) {
    for (u32 i = 0; i < e->count; i++) unregister_cluster(s, e->items[i].cluster);
  } else {
    unregister_cluster(s, e->lowest);
  }
}

// `counted`: a caller waiting for an entry or for room, which the waiters
// statistic shows; a flush waiting for everything is not one.
void begin_waiting(queue_t* q, bool counted = true) {
  q->waiting++;
  condition_broadcast(q->waiting_changed);
  if (counted) zn_statistics_add(q->statistics, q->log, ZN_STAT_CLUSTER_QUEUE_WAITERS, 1);
}

void end_waiting(queue_t* q, bool counted = true) {
  q->waiting--;
  if (counted) zn_statistics_subtract(q->statistics, q->log, ZN_STAT_CLUSTER_QUEUE_WAITERS, 1);
}

// ------------------------------------------------------------ entries

void free_entry(entry_t* e) {
  HX_ASSERT(e->state == ZN_CLUSTER_QUEUE_READ_COMPLETE ||
                e->state == ZN_CLUSTER_QUEUE_WRITE_ERROR ||
                e->state == ZN_CLUSTER_QUEUE_WRITE_COMPLETE,
            "Cannot finalise an entry in state: %s.",
            e->state <= ZN_CLUSTER_QUEUE_WRITE_ACTIVE ? kStateNames[e->state] : "write error");
  HX_ASSERT(e->link.next == &e->link && e->link.previous == &e->link,
            "Link not single at entry finalisation.");
  HX_ASSERT(e->refs == 0, "Cluster queue entry refs %u.", e->refs);
  if (e->error != 0) es_free(e->error);
  if (e->type == ZN_CLUSTER_QUEUE_HEADER_WRITE) {
    for (u32 i = 0; i < e->count; i++) delete[] e->items[i].entry;
  } else if (e->body != nullptr) {
    zn_cluster_body_destroy(e->body);
  }
  if (e->cond != nullptr) condition_destroy(e->cond);
  mb_free(e->items);
  hx_guard_clear(e, ZN_KIND_CLUSTER_QUEUE_ENTRY, ZN_CLUSTER_QUEUE_ENTRY_MAG2);
  mb_free(e);
}

void drop_reference(entry_t* e) {
  HX_ASSERT(e->refs > 0, "Cluster queue entry refs %u.", e->refs);
  if (--e->refs == 0) free_entry(e);
}

// A new entry of one cluster in state "initial"; the queue mutex held (its
// condition is bound to it).
u64 create_entry(queue_t* q, u32 type, u32 cluster, u64 size, entry_t** out) {
  *out = nullptr;
  auto* e = static_cast<entry_t*>(mb_allocate(sizeof(entry_t)));
  *e = entry_t{};
  hx_guard_set(e, ZN_KIND_CLUSTER_QUEUE_ENTRY, ZN_CLUSTER_QUEUE_ENTRY_MAG2);
  link_initialise(&e->link);
  e->type = type;
  e->state = ZN_CLUSTER_QUEUE_INITIAL;
  e->lowest = e->highest = cluster;
  e->count = 1;
  e->size = size;
  e->refs = 1;
  if (type == ZN_CLUSTER_QUEUE_HEADER_WRITE) {
    e->items = static_cast<zn_cluster_header_log_element*>(
        mb_allocate(q->batch * sizeof(zn_cluster_header_log_element)));
    memset(e->items, 0, q->batch * sizeof(zn_cluster_header_log_element));
  }
  const u64 es = zn_wrap_condition_create(&e->cond, q->mutex);
  if (es != 0) {
    es_add(es, "Error initializing cluster queue entry.");
    e->state = ZN_CLUSTER_QUEUE_READ_COMPLETE;  // freeable: it never ran
    e->refs = 0;
    free_entry(e);
    return es;
  }
  *out = e;
  return 0;
}

// ------------------------------------------------------------ bytes and waiters

void charge(queue_t* q, sub_queue& s, u64 amount) {
  s.bytes += amount;
  zn_statistics_add(q->statistics, q->log, ZN_STAT_CLUSTER_QUEUE_BYTES, static_cast<i64>(amount));
}

// Gives bytes back and grants room to the waiters at the head of the line
// while they fit; the first that does not fit stops the walk, so nobody
// overtakes it.
void release(queue_t* q, sub_queue& s, u64 amount, const char* too_small) {
  HX_ASSERT(s.bytes >= amount, "%s", too_small);
  s.bytes -= amount;
  zn_statistics_subtract(q->statistics, q->log, ZN_STAT_CLUSTER_QUEUE_BYTES,
                         static_cast<i64>(amount));
  u64 granted = 0;
  while (!link_is_empty(&q->space_waiters)) {
    space_waiter* w = waiter_of(q->space_waiters.next);
    if (w->need + q->header.bytes + q->body.bytes + granted > q->limit) break;
    granted += w->need;
    unlink(&w->link);
    w->signalled = true;
    condition_signal(&w->cond);
  }
}

// Sets an entry's size, charging growth or releasing shrinkage.
void resize_entry(queue_t* q, sub_queue& s, entry_t* e, u64 size) {
  if (size > e->size)
    charge(q, s, size - e->size);
  else if (size < e->size)
    release(q, s, e->size - size, "Cluster queue size is too small.");
  e->size = size;
}

void wake_every_space_waiter(queue_t* q) {
  while (!link_is_empty(&q->space_waiters)) {
    space_waiter* w = waiter_of(q->space_waiters.next);
    unlink(&w->link);
    w->signalled = true;
    condition_signal(&w->cond);
  }
}

bool all_failed(const sub_queue& s) {
  return s.total > s.read_active && s.write_error == s.total - s.read_active;
}

// ------------------------------------------------------------ ordered body changes

// A truncation or a safe rewrite removes stored bytes that the header on
// disk may still point at. Such an "ordered" change waits while a header
// write of its cluster is queued, and runs only once the header log has
// been synced over every append done so far: a crash then finds either the
// old header over the old body or the new header over a body that holds
// everything the new header names. Callers queue the header first.
entry_t* header_write_of(queue_t* q, u32 cluster) {
  const registered found = lookup(q->header, cluster);
  return found.entry != nullptr && found.entry->type == ZN_CLUSTER_QUEUE_HEADER_WRITE ? found.entry
                                                                                      : nullptr;
}

bool runnable(queue_t* q, const entry_t* e) {
  return e->ordered == 0 || header_write_of(q, e->lowest) == nullptr;
}

// The failed header write an ordered change waits behind, else NULL: only
// a successful retry of that header lets the change through.
entry_t* blocker_of(queue_t* q, const entry_t* e) {
  if (e->ordered == 0 || is_header_type(e->type) || is_read_type(e->type)) return nullptr;
  entry_t* h = header_write_of(q, e->lowest);
  return h != nullptr && h->state == ZN_CLUSTER_QUEUE_WRITE_ERROR ? h : nullptr;
}

u64 blocked_count(queue_t* q) {
  u64 n = 0;
  for (link_t* l = link_get_next(&q->body.pending, &q->body.pending); l != nullptr;
       l = link_get_next(&q->body.pending, l))
    if (blocker_of(q, entry_of(l)) != nullptr) n++;
  return n;
}

// A header batch failed: whoever waits on an ordered change behind it
// looks again, so that it answers the header's error instead of waiting
// for a retry nobody asked for.
void wake_blocked_waiters(queue_t* q, const entry_t* header) {
  for (u32 i = 0; i < header->count; i++) {
    const registered found = lookup(q->body, header->items[i].cluster);
    if (found.entry != nullptr && found.entry->ordered != 0 && found.entry->refs > 1)
      condition_broadcast(found.entry->cond);
  }
}

// ------------------------------------------------------------ queuing

void queue_write(queue_t* q, entry_t* e) {
  HX_ASSERT(e->state == ZN_CLUSTER_QUEUE_INITIAL, "Entry must be in initial state.");
  HX_ASSERT(e->count == 1 && e->lowest == e->highest,
            "Newly inserted entries must contain one cluster.");
  sub_queue& s = sub_of(q, e->type);
  register_cluster(s, e->lowest, 0, e);
  if (e->type == ZN_CLUSTER_QUEUE_HEADER_WRITE) e->items[0].cluster = e->lowest;
  e->state = ZN_CLUSTER_QUEUE_WRITE_PENDING;
  s.total++;
  s.write_pending++;
  charge(q, s, e->size);
  link_insert_before(&s.pending, &e->link);
  tally(s);
  condition_signal(q->work);
}

void register_read(queue_t* q, entry_t* e) {
  HX_ASSERT(e->state == ZN_CLUSTER_QUEUE_INITIAL, "Entry must be in initial state.");
  HX_ASSERT(e->count == 1 && e->lowest == e->highest,
            "Read entries must pertain to a single cluster.");
  HX_ASSERT(e->size == 0, "Read entries must not have any size.");
  sub_queue& s = sub_of(q, e->type);
  register_cluster(s, e->lowest, 0, e);
  e->state = ZN_CLUSTER_QUEUE_READ_ACTIVE;
  s.total++;
  s.read_active++;
  link_insert_before(&s.read, &e->link);
  tally(s);
}

void finish_read(queue_t* q, entry_t* e) {
  sub_queue& s = sub_of(q, e->type);
  HX_ASSERT(e->state == ZN_CLUSTER_QUEUE_READ_ACTIVE, "Expected an active read.");
  unlink(&e->link);
  s.read_active--;
  s.total--;
  unregister_cluster(s, e->lowest);
  e->state = ZN_CLUSTER_QUEUE_READ_COMPLETE;
  tally(s);
  if (e->refs > 1) condition_broadcast(e->cond);
  condition_broadcast(q->done);
  drop_reference(e);
}

// Moves a failed write back to pending.
void retry(queue_t* q, entry_t* e, const char* reason) {
  sub_queue& s = sub_of(q, e->type);
  HX_ASSERT(e->state == ZN_CLUSTER_QUEUE_WRITE_ERROR, "Retry of an entry not in error.");
  HX_ASSERT(s.write_error > 0, "Error entry count.");
  log_printf_errstack(q->log, LOG_WARNING, e->error, __FILE__, "", __LINE__,
                      "Retrying a write entry of type \"%s\" for %u clusters in range [%u, %u] "
                      "due to %s.",
                      kTypeNames[e->type], e->count, e->lowest, e->highest, reason);
  es_free(e->error);
  e->error = 0;
  s.write_error--;
  link_move_before(&s.pending, &e->link);
  e->state = ZN_CLUSTER_QUEUE_WRITE_PENDING;
  s.write_pending++;
  tally(s);
  condition_signal(q->work);
}

void retry_all(queue_t* q, const char* reason) {
  for (sub_queue* s : {&q->header, &q->body}) {
    const u64 errors = s->write_error;
    u64 retried = 0;
    for (entry_t* e = first_of(&s->error); e != nullptr; e = first_of(&s->error)) {
      retry(q, e, reason);
      retried++;
    }
    HX_ASSERT(retried == errors, "Unexpected error count.");
  }
}

// ------------------------------------------------------------ admission

struct request {
  u32 type;
  u32 cluster;
  i64 target;     // body write / truncation: the entry size a merge leaves; else -1
  u64 new_bytes;  // n: what a new entry charges
  bool blocking;
};

u64 refuse(const request& r) {
  return es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE, "Entry type: %s block.", kTypeNames[r.type]);
}

// The first failed write's error with the all-failed text, when every write
// of the queue has failed; else 0.
u64 all_failed_error(queue_t* q) {
  const u64 writes =
      (q->header.total - q->header.read_active) + (q->body.total - q->body.read_active);
  if (writes == 0 || q->header.write_error + q->body.write_error != writes) return 0;
  entry_t* first = first_of(&q->header.error);
  if (first == nullptr) first = first_of(&q->body.error);
  const u64 es = es_copy(first->error);
  es_add(es, "Cluster queue is full with all entries in error.");
  return es;
}

void wait_on_entry(queue_t* q, entry_t* e) {
  e->refs++;
  begin_waiting(q);
  condition_wait(e->cond);
  end_waiting(q);
  drop_reference(e);
}

void wait_for_space(queue_t* q, u64 need) {
  space_waiter w{};
  condition_init(&w.cond, q->mutex);
  w.need = need;
  link_insert_before(&q->space_waiters, &w.link);
  begin_waiting(q);
  while (!w.signalled) condition_wait(&w.cond);
  end_waiting(q);
  // Whoever signalled took the waiter off the list.
  condition_finalise(&w.cond);
}

// Under the mutex: 0 with *merge NULL to go ahead with a new entry, 0 with
// *merge (and *item) to merge into a waiting write, or the error.
u64 admit(queue_t* q, const request& r, entry_t** merge, u64* item) {
  *merge = nullptr;
  *item = 0;
  sub_queue& s = sub_of(q, r.type);
  bool waited_for_space = false;
  for (u64 pass = 0;; pass++) {
    const registered found = lookup(s, r.cluster);
    bool full = false;
    u64 need = r.new_bytes;
    entry_t* e = nullptr;
    bool conflict = false;
    if (found.entry == nullptr) {
      if (!link_is_empty(&q->space_waiters) && !waited_for_space)
        full = true;
      else if (q->header.bytes + q->body.bytes + r.new_bytes <= q->limit)
        return 0;
      else
        full = true;
    } else {
      e = found.entry;
      entry_check(e);
      const bool waiting =
          e->state == ZN_CLUSTER_QUEUE_WRITE_PENDING || e->state == ZN_CLUSTER_QUEUE_WRITE_ERROR;
      // A staged safe write is bound to the body its temporary holds: reads
      // may take that body, but a later change waits until it is swapped in.
      const bool changes =
          r.type == ZN_CLUSTER_QUEUE_BODY_TRUNCATE || r.type == ZN_CLUSTER_QUEUE_BODY_WRITE;
      const bool compatible =
          waiting &&
          (is_header_type(r.type)
               ? e->type == ZN_CLUSTER_QUEUE_HEADER_WRITE
               : (r.type == ZN_CLUSTER_QUEUE_BODY_READ || r.type == ZN_CLUSTER_QUEUE_BODY_RANDOM ||
                  changes) &&
                     e->type == ZN_CLUSTER_QUEUE_BODY_WRITE && !(changes && e->safe != 0));
      if (!waiting) {
        conflict = true;
      } else if (compatible) {
        const i64 m = r.target >= 0 ? r.target - static_cast<i64>(e->size) : 0;
        if (m <= 0 || q->header.bytes + q->body.bytes + static_cast<u64>(m) <= q->limit) {
          if (e->state == ZN_CLUSTER_QUEUE_WRITE_ERROR) retry(q, e, "piggyback");
          *merge = e;
          *item = found.item;
          return 0;
        }
        // Room for the growth: a conflict at first, then a full queue.
        need = static_cast<u64>(m);
        if (pass == 0) {
          zn_statistics_add(q->statistics, q->log, ZN_STAT_CLUSTER_QUEUE_CONFLICT_COUNT, 1);
          if (!r.blocking) return refuse(r);
          retry_all(q, "queue flush");
        } else {
          if (!r.blocking) return refuse(r);
          const u64 es = all_failed_error(q);
          if (es != 0) return es;
        }
        wait_for_space(q, need);
        waited_for_space = true;
        continue;
      } else {
        if (pass > 0 && e->state == ZN_CLUSTER_QUEUE_WRITE_ERROR) {
          const u64 es = es_copy(e->error);
          return es;
        }
        conflict = true;
      }
    }
    if (conflict) {
      if (pass > 0) {
        if (entry_t* h = blocker_of(q, e)) return es_copy(h->error);
      }
      if (pass == 0) {
        zn_statistics_add(q->statistics, q->log, ZN_STAT_CLUSTER_QUEUE_CONFLICT_COUNT, 1);
        if (!r.blocking) return refuse(r);
        retry_all(q, "queue flush");
      } else {
        if (!r.blocking) return refuse(r);
        const u64 es = all_failed_error(q);
        if (es != 0) return es;
      }
      wait_on_entry(q, e);
      continue;
    }
    if (full) {
      if (pass == 0) {
        zn_statistics_add(q->statistics, q->log, ZN_STAT_CLUSTER_QUEUE_FULL_COUNT, 1);
        if (!r.blocking) return refuse(r);
        retry_all(q, "queue flush");
      } else {
        if (!r.blocking) return refuse(r);
        const u64 es = all_failed_error(q);
        if (es != 0) return es;
      }
      wait_for_space(q, need);
      waited_for_space = true;
    }
  }
}

// ------------------------------------------------------------ the background threads

u64 perform(queue_t* q, entry_t* e, log_object* log) {
  switch (e->type) {
    case ZN_CLUSTER_QUEUE_BODY_TRUNCATE:
      return q->io.body_truncate(q->io.arg, log, e->lowest, e->new_size, e->disk_delta);
    case ZN_CLUSTER_QUEUE_HEADER_WRITE:
      return q->io.append(q->io.arg, log, e->items, e->count);
    case ZN_CLUSTER_QUEUE_BODY_WRITE: {
      // A safe write's body was staged under its temporary name before its
      // header was queued; what is left is the swap.
      if (e->safe != 0) return q->io.body_replace(q->io.arg, log, e->lowest);
      // The body tree reports back what is left of the change, so a retry
      // counts only what the failed attempt did not.
      i64 change = e->disk_delta;
      u64 es = q->io.body_write(q->io.arg, log, e->lowest, e->body, e->safe != 0, &change);
      e->disk_delta = change;
      if (es == 0 && e->shrink != 0) es = q->io.body_shrink(q->io.arg, log, e->lowest);
      return es;
    }
    case ZN_CLUSTER_QUEUE_BODY_SHRINK:
      return q->io.body_shrink(q->io.arg, log, e->lowest);
    case ZN_CLUSTER_QUEUE_TEMPORARY_DELETE:
      return q->io.body_commit(q->io.arg, log, e->lowest, e->new_size);
    default:
      HX_FAIL("Unexpected entry type.");
      return es_create(ZN_ERROR_NOT_SUPPORTED, "Unexpected entry type.");
  }
}

void background(void* arg) {
  auto* q = static_cast<queue_t*>(arg);
  log_object* log = q->log;
  hx_mutex_lock(q->mutex);
  zn_statistics_add(q->statistics, log, ZN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
  for (;;) {
    if (q->stop) break;
    if (q->header.write_pending == 0 && q->body.write_pending == 0) {
      zn_statistics_subtract(q->statistics, log, ZN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
      condition_wait(q->work);
      zn_statistics_add(q->statistics, log, ZN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
      continue;
    }
    entry_t* e = nullptr;
    if (q->header.write_active == 0 && !link_is_empty(&q->header.pending)) {
      e = first_of(&q->header.pending);
      HX_ASSERT(
          e->type == ZN_CLUSTER_QUEUE_HEADER_WRITE && e->state == ZN_CLUSTER_QUEUE_WRITE_PENDING,
          "Entry not pending header write.");
    } else {
      for (link_t* l = link_get_next(&q->body.pending, &q->body.pending); l != nullptr;
           l = link_get_next(&q->body.pending, l)) {
        if (runnable(q, entry_of(l))) {
          e = entry_of(l);
          break;
        }
      }
      if (e == nullptr) {
        zn_statistics_subtract(q->statistics, log, ZN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
        condition_wait(q->work);
        zn_statistics_add(q->statistics, log, ZN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
        continue;
      }
      HX_ASSERT(e->type != ZN_CLUSTER_QUEUE_HEADER_WRITE && !is_read_type(e->type) &&
                    e->state == ZN_CLUSTER_QUEUE_WRITE_PENDING,
                "Entry not pending body write.");
    }
    entry_check(e);
    sub_queue& s = sub_of(q, e->type);
    HX_ASSERT(e->state == ZN_CLUSTER_QUEUE_WRITE_PENDING,
              "Can only activate pending write entries.");
    s.write_pending--;
    link_move_before(&s.active, &e->link);
    s.write_active++;
    e->state = ZN_CLUSTER_QUEUE_WRITE_ACTIVE;
    tally(s);
    HX_ASSERT(q->header.write_active <= 1, "Illegal number of active header writes.");
    const u64 sync_to = e->ordered != 0 && q->synced < q->appends ? q->appends : 0;
    hx_mutex_unlock(q->mutex);

    u64 es = 0;
    bool synced = false;
    if (sync_to != 0) {
      es = q->io.flush_log(q->io.arg, log);
      synced = es == 0;
    }
    if (es == 0) es = perform(q, e, log);

    hx_mutex_lock(q->mutex);
    if (synced && sync_to > q->synced) q->synced = sync_to;
    HX_ASSERT(e->state == ZN_CLUSTER_QUEUE_WRITE_ACTIVE,
              "Can only deactivate activate write entries.");
    s.write_active--;
    unlink(&e->link);
    if (es != 0) {
      e->state = ZN_CLUSTER_QUEUE_WRITE_ERROR;
      e->error = es;
      link_insert_before(&s.error, &e->link);
      s.write_error++;
    } else {
      e->state = ZN_CLUSTER_QUEUE_WRITE_COMPLETE;
      release(q, s, e->size, "Size error.");
      HX_ASSERT(s.total > 0, "Total count error.");
      s.total--;
      unregister_entry(s, e);
    }
    tally(s);
    if (e->type == ZN_CLUSTER_QUEUE_HEADER_WRITE) {
      if (es == 0) {
        q->appends++;
        // Ordered body changes of these clusters may run now.
        condition_broadcast(q->work);
      } else {
        wake_blocked_waiters(q, e);
      }
    }
    if (all_failed(q->header) || all_failed(q->body)) wake_every_space_waiter(q);
    if (e->refs > 1) condition_broadcast(e->cond);
    condition_broadcast(q->done);
    if (es == 0) drop_reference(e);
  }
  zn_statistics_subtract(q->statistics, log, ZN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
  hx_mutex_unlock(q->mutex);
}

u64 writes_in_flight(const queue_t* q) {
  return q->header.write_pending + q->header.write_active + q->body.write_pending +
         q->body.write_active;
}

// What a flush or the shutdown waits for: every write in flight but the
// ordered changes held behind a failed header, which cannot move.
u64 writes_to_wait_for(queue_t* q) { return writes_in_flight(q) - blocked_count(q); }

// At shutdown the ordered changes still held behind a failed header become
// failed writes themselves, dropped with a Warning like any other.
void fail_blocked(queue_t* q) {
  for (link_t* l = link_get_next(&q->body.pending, &q->body.pending); l != nullptr;
       l = link_get_next(&q->body.pending, &q->body.pending)) {
    entry_t* e = entry_of(l);
    entry_t* h = blocker_of(q, e);
    HX_ASSERT(h != nullptr, "Pending write entries remain.");
    const u64 es = es_copy(h->error);
    es_add(es, "Body change of cluster %u held back: its header write failed.", e->lowest);
    e->error = es;
    e->state = ZN_CLUSTER_QUEUE_WRITE_ERROR;
    link_move_before(&q->body.error, &e->link);
    q->body.write_pending--;
    q->body.write_error++;
    tally(q->body);
  }
}

// Joins every launched thread; no write may be pending or active unless
// `drain` is false (a failed creation).
void stop_threads(queue_t* q, bool drain) {
  hx_mutex_lock(q->mutex);
  while (drain && writes_to_wait_for(q) > 0) condition_wait(q->done);
  q->stop = 1;
  condition_broadcast(q->work);
  hx_mutex_unlock(q->mutex);
  const u64 n = array_get_length(q->threads);
  for (u64 i = 0; i < n; i++)
    hx_thread_join(*static_cast<hx_thread**>(array_get_element(q->threads, i)));
  array_destroy(q->threads);
  q->threads = array_create(sizeof(hx_thread*));
}

void init_sub_queue(sub_queue& s) {
  s = sub_queue{};
  link_initialise(&s.pending);
  link_initialise(&s.active);
  link_initialise(&s.error);
  link_initialise(&s.read);
  s.registry = hash_table_create(HASH_TABLE_LINEAR, 0, sizeof(u32), sizeof(registered));
}

void free_sub_queue(sub_queue& s) {
  if (s.registry == nullptr) return;
  HX_ASSERT(link_is_empty(&s.read), "Read entries remain.");
  HX_ASSERT(link_is_empty(&s.pending), "Pending write entries remain.");
  HX_ASSERT(link_is_empty(&s.active), "Active write entries remain.");
  HX_ASSERT(link_is_empty(&s.error), "Failed write entries remain.");
  hash_table_destroy(s.registry);
  s.registry = nullptr;
}

void free_queue(queue_t* q) {
  if (q->waiting_changed != nullptr) condition_destroy(q->waiting_changed);
  if (q->probe != nullptr) condition_destroy(q->probe);
  if (q->work != nullptr) condition_destroy(q->work);
  if (q->done != nullptr) condition_destroy(q->done);
  if (q->mutex != nullptr) hx_mutex_destroy(q->mutex);
  free_sub_queue(q->header);
  free_sub_queue(q->body);
  if (q->threads != nullptr) array_destroy(q->threads);
  hx_guard_clear(q, ZN_KIND_CLUSTER_QUEUE, ZN_CLUSTER_QUEUE_MAG2);
  mb_free(q);
}

// Drops the failed writes of one sub-queue at shutdown; the mutex held.
void drop_failed(queue_t* q, sub_queue& s, log_object* log) {
  HX_ASSERT(s.read_active == 0 && link_is_empty(&s.read), "Active read entries remain.");
  HX_ASSERT(s.write_pending == 0, "Pending write entries remain.");
  HX_ASSERT(s.write_active == 0, "Active write entries remain.");
  for (entry_t* e = first_of(&s.error); e != nullptr; e = first_of(&s.error)) {
    log_printf_errstack(log, LOG_WARNING, e->error, __FILE__, "", __LINE__,
                        "Destroying an entry (in the error state) of type \"%s\" for %u clusters "
                        "in range [%u, %u] at shutdown.",
                        kTypeNames[e->type], e->count, e->lowest, e->highest);
    unlink(&e->link);
    HX_ASSERT(s.write_error > 0, "Write error entry count.");
    s.write_error--;
    HX_ASSERT(s.total > 0, "Entry count.");
    s.total--;
    release(q, s, e->size, "Cluster queue size too small.");
    unregister_entry(s, e);
    if (e->refs > 1) condition_broadcast(e->cond);
    condition_broadcast(q->done);
    drop_reference(e);
  }
  HX_ASSERT(s.bytes == 0, "Size not zero.");
  HX_ASSERT(s.write_error == 0 && s.total == 0, "Error write entries remain.");
  HX_ASSERT(hash_table_get_count(s.registry) == 0, "Registry not empty.");
}

// ------------------------------------------------------------ flushing

// Waits for the cluster's write in one sub-queue: 0 once none waits, a copy
// of its error when a retry failed again.
u64 flush_one(queue_t* q, sub_queue& s, u32 cluster) {
  for (u64 pass = 0;; pass++) {
    const registered found = lookup(s, cluster);
    if (found.entry == nullptr || is_read_type(found.entry->type)) return 0;
    entry_t* e = found.entry;
    if (e->state == ZN_CLUSTER_QUEUE_WRITE_ERROR) {
      if (pass > 0) return es_copy(e->error);
      retry(q, e, "cluster flush");
    }
    if (entry_t* h = blocker_of(q, e)) return es_copy(h->error);
    wait_on_entry(q, e);
  }
}

// Syncs the header log, then the body tree's directories; the mutex not
// held. A log synced here spares the next ordered change its own sync.
u64 sync_below(queue_t* q) {
  hx_mutex_lock(q->mutex);
  const u64 appended = q->appends;
  hx_mutex_unlock(q->mutex);
  u64 es = q->io.flush_log(q->io.arg, q->log);
  if (es == 0) {
    hx::MutexLocker locked(q->mutex);
    if (appended > q->synced) q->synced = appended;
  }
  if (es == 0) es = q->io.body_sync(q->io.arg, q->log);
  return es;
}

u64 flush_clusters(queue_t* q, const u32* clusters, u64 count) {
  zn_cluster_queue_check(q);
  hx_mutex_lock(q->mutex);
  u64 es = 0;
  for (u64 i = 0; i < count && es == 0; i++) {
    es = flush_one(q, q->header, clusters[i]);
    if (es == 0) es = flush_one(q, q->body, clusters[i]);
  }
  hx_mutex_unlock(q->mutex);
  if (es != 0) return es;
  return sync_below(q);
}

// ------------------------------------------------------------ the probe

// Sleeps `ms` on the probe's clock; the mutex held (the wait releases it).
void probe_sleep(queue_t* q, u64 ms) {
  const u64 start = q->clock.now_ms(q->clock.arg);
  for (;;) {
    const u64 now = q->clock.now_ms(q->clock.arg);
    if (now < start || now - start >= ms) return;
    q->clock.wait_ms(q->clock.arg, q->probe, ms - (now - start));
  }
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

u64 zn_cluster_queue_create(zn_cluster_queue** out, log_object* log,
                            zn_cluster_body_tree* body_tree, zn_cluster_header_log* header_log,
                            zn_statistics* statistics, const zn_settings* settings,
                            zn_states* states) {
  return zn_cluster_queue_create_with(out, log, body_tree, header_log, statistics, settings, states,
                                      nullptr, nullptr);
}

u64 zn_cluster_queue_create_with(zn_cluster_queue** out, log_object* log,
                                 zn_cluster_body_tree* body_tree, zn_cluster_header_log* header_log,
                                 zn_statistics* statistics, const zn_settings* settings,
                                 zn_states* states, const zn_cluster_queue_io* io,
                                 const zn_work_queue_clock* clock) {
  *out = nullptr;
  auto* q = static_cast<queue_t*>(mb_allocate(sizeof(queue_t)));
  *q = queue_t{};
  q->mag1 = ZN_KIND_CLUSTER_QUEUE;
  q->body_tree = body_tree;
  q->header_log = header_log;
  q->log = log;
  q->statistics = statistics;
  q->threads = array_create(sizeof(hx_thread*));
  if (io != nullptr) {
    q->io = *io;
  } else {
    q->io = zn_cluster_queue_io{default_append,          default_read_header,
                                default_parse_entry,     default_make_entry,
                                default_flush_log,       default_body_read,
                                default_body_read_range, default_body_write,
                                default_body_truncate,   default_body_shrink,
                                default_body_commit,     default_body_finish_cut,
                                default_body_replace,    default_body_exists,
                                default_body_sync,       q};
  }
  q->clock =
      clock != nullptr ? *clock : zn_work_queue_clock{system_now_ms, system_wait_ms, nullptr};

  q->limit = static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterQueueSize));
  q->transfer_size =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_OptimumBlockTransferSize));
  q->header_size = zn_cluster_blocklets_get_record_size(settings, states);
  q->batch = static_cast<u32>(
      zn_settings_get_integer(settings, ZN_SETTING_ClusterQueueMaxHeaderAppendBatch));
  q->stop = 0;
  q->mag2 = ZN_CLUSTER_QUEUE_MAG2;
  const u64 body_size =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterBodySize));
  HX_ASSERT(q->limit >= q->header_size && q->limit >= body_size,
            "Cluster queue must be big enough for headers and bodies.");
  HX_ASSERT(q->batch >= 1, "Cluster queue append batch must be one or more.");

  init_sub_queue(q->header);
  init_sub_queue(q->body);
  link_initialise(&q->space_waiters);

  zn_statistics_set(statistics, log, ZN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 0);
  zn_statistics_set(statistics, log, ZN_STAT_CLUSTER_QUEUE_WAITERS, 0);
  zn_statistics_set(statistics, log, ZN_STAT_CLUSTER_QUEUE_BYTES, 0);

  u64 es = zn_wrap_mutex_create(&q->mutex, ZN_CLUSTER_QUEUE_LOCK_LEVEL, "cluster queue mutex");
  if (es == 0) es = zn_wrap_condition_create(&q->done, q->mutex);
  if (es == 0) es = zn_wrap_condition_create(&q->work, q->mutex);
  if (es == 0) es = zn_wrap_condition_create(&q->probe, q->mutex);
  if (es == 0) es = zn_wrap_condition_create(&q->waiting_changed, q->mutex);
  if (es != 0) {
    free_queue(q);
    return es;
  }

  const i64 threads = zn_settings_get_integer(settings, ZN_SETTING_ClusterQueueThreadCount);
  HX_ASSERT(threads >= 1, "Cluster queue needs one or more threads.");
  for (i64 i = 0; i < threads; i++) {
    hx_thread* t = nullptr;
    es = zn_wrap_thread_launch(&t, background, q, "clu_queue_bg");
    if (es != 0) {
      stop_threads(q, false);
      free_queue(q);
      return es;
    }
    array_append(q->threads, &t);
  }
  *out = q;
  return 0;
}

void zn_cluster_queue_check(const zn_cluster_queue* queue) {
  HX_GUARD_CHECK(queue, ZN_KIND_CLUSTER_QUEUE, ZN_CLUSTER_QUEUE_MAG2, "Cluster queue is NULL.",
                 "Mag1.", "Mag2.");
}

u64 zn_cluster_queue_destroy(zn_cluster_queue* queue, log_object* log) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  stop_threads(q, true);
  hx_mutex_lock(q->mutex);
  fail_blocked(q);
  drop_failed(q, q->header, log);
  drop_failed(q, q->body, log);
  hx_mutex_unlock(q->mutex);
  for (u32 id : {ZN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, ZN_STAT_CLUSTER_QUEUE_WAITERS,
                 ZN_STAT_CLUSTER_QUEUE_BYTES}) {
    const i64 value = zn_statistics_get(q->statistics, id);
    if (value == 0) continue;
    char name[ZN_STATISTICS_NAME_SIZE] = {};
    const bool named = zn_statistics_get_name(id, name);
    HX_ASSERT(named, "Unknown statistics field.");
    CQ_LOG(log, LOG_WARNING,
           "Statistic %s should be 0 when the cluster queue is destroyed, not %ld.", name, value);
  }
  free_queue(q);
  return 0;
}

// ------------------------------------------------------------ reads

namespace {

// A read that no waiting write can answer (queue mutex held on entry,
// released on return): registered for its duration so that no write of
// the cluster overlaps it, with `io` run without the mutex.
template <typename Io>
u64 read_registered(queue_t* q, u32 type, u32 cluster, Io&& io) {
  entry_t* e = nullptr;
  u64 es = create_entry(q, type, cluster, 0, &e);
  if (es != 0) {
    hx_mutex_unlock(q->mutex);
    return es;
  }
  register_read(q, e);
  hx_mutex_unlock(q->mutex);
  es = io();
  hx_mutex_lock(q->mutex);
  finish_read(q, e);
  hx_mutex_unlock(q->mutex);
  return es;
}

}  // namespace

u64 zn_cluster_queue_read_body(zn_cluster_queue* queue, log_object* log, zn_cluster* cluster,
                               zn_cluster_body* body) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  const u32 number = zn_cluster_get_number(cluster);
  const request r{ZN_CLUSTER_QUEUE_BODY_READ, number, -1, 0, true};
  zn_statistics_add(q->statistics, log, kTotalStat[r.type], 1);
  hx_mutex_lock(q->mutex);
  entry_t* merged = nullptr;
  u64 item = 0;
  u64 es = admit(q, r, &merged, &item);
  if (es != 0) {
    hx_mutex_unlock(q->mutex);
    return es;
  }
  if (merged != nullptr) {
    es = zn_cluster_body_set_content(body, log, "61214EBA", zn_cluster_body_get_data(merged->body),
                                     zn_cluster_body_get_size(merged->body));
    hx_mutex_unlock(q->mutex);
    if (es == 0) zn_statistics_add(q->statistics, log, kPiggybackStat[r.type], 1);
    return es;
  }
  return read_registered(q, r.type, number, [&] {
    if (zn_cluster_get_blocklet_count(cluster) == 0) {
      bool exists = false;
      const u64 asked = q->io.body_exists(q->io.arg, log, number, &exists);
      if (asked != 0 || !exists) return asked;
    }
    return q->io.body_read(q->io.arg, log, number, body);
  });
}

u64 zn_cluster_queue_read_header(zn_cluster_queue* queue, log_object* log, u32 cluster,
                                 zn_cluster** out) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  *out = nullptr;
  const request r{ZN_CLUSTER_QUEUE_HEADER_READ, cluster, -1, 0, true};
  zn_statistics_add(q->statistics, log, kTotalStat[r.type], 1);
  hx_mutex_lock(q->mutex);
  entry_t* merged = nullptr;
  u64 item = 0;
  u64 es = admit(q, r, &merged, &item);
  if (es != 0) {
    hx_mutex_unlock(q->mutex);
    return es;
  }
  if (merged != nullptr) {
    HX_ASSERT(merged->items[item].cluster == cluster, "Cluster mismatch.");
    // Parsed without the mutex (it takes a cluster from the log's pool).
    // The reference keeps the entry; the caller's hold on the cluster keeps
    // any other write of it from replacing the buffer meanwhile.
    const u8* buffer = merged->items[item].entry;
    merged->refs++;
    hx_mutex_unlock(q->mutex);
    *out = q->io.parse_entry(q->io.arg, cluster, buffer);
    hx_mutex_lock(q->mutex);
    drop_reference(merged);
    hx_mutex_unlock(q->mutex);
    zn_statistics_add(q->statistics, log, kPiggybackStat[r.type], 1);
    return 0;
  }
  es = read_registered(q, r.type, cluster, [&] {
    hx::metrics::Timed timed("cluster queue read header");
    return q->io.read_header(q->io.arg, log, cluster, out);
  });
  if (es != 0 || *out == nullptr) return es;
  // A header from disk decides a safe write that a crash stopped before its
  // swap, and finishes a cut stopped after its header, before anything
  // reads the body. While a write of the cluster is queued, its temporary
  // is that write's own and any cut owed is queued behind its header.
  hx_mutex_lock(q->mutex);
  if (lookup(q->body, cluster).entry != nullptr) {
    hx_mutex_unlock(q->mutex);
    return 0;
  }
  const u64 header_length = zn_cluster_get_body_length(*out);
  // A cut leaves the blocklets it dropped in the header's compacted list. A
  // header without one never cut its body, so a longer body beside it is
  // not a cut to finish (an older header a damaged log fell back to, say)
  // and stays for the repair to read.
  const bool compacted = zn_cluster_get_compacted_count(*out) != 0;
  const u64 settled = read_registered(q, ZN_CLUSTER_QUEUE_BODY_READ, cluster, [&] {
    const u64 es = q->io.body_commit(q->io.arg, log, cluster, header_length);
    if (es != 0 || !compacted) return es;
    return q->io.body_finish_cut(q->io.arg, log, cluster, header_length);
  });
  if (settled != 0) {
    // The body is read as it is; a mismatch left shows there.
    log_printf_errstack(log, LOG_WARNING, settled, __FILE__, "", __LINE__,
                        "Cluster body of cluster %u not settled with its header.", cluster);
    es_free(settled);
  }
  return 0;
}

u64 zn_cluster_queue_read_random(zn_cluster_queue* queue, log_object* log, u32 cluster, u64 offset,
                                 u64 length, u8* buffer, u64* length_read) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  *length_read = 0;
  const request r{ZN_CLUSTER_QUEUE_BODY_RANDOM, cluster, -1, 0, true};
  zn_statistics_add(q->statistics, log, kTotalStat[r.type], 1);
  hx_mutex_lock(q->mutex);
  entry_t* merged = nullptr;
  u64 item = 0;
  u64 es = admit(q, r, &merged, &item);
  if (es != 0) {
    hx_mutex_unlock(q->mutex);
    return es;
  }
  if (merged != nullptr) {
    // Only the bytes the waiting body holds are copied; the rest reads as
    // padding, as a read past the end of the file does.
    const u64 size = zn_cluster_body_get_size(merged->body);
    const u64 found = offset < size ? (length < size - offset ? length : size - offset) : 0;
    if (found > 0) memcpy(buffer, zn_cluster_body_get_data(merged->body) + offset, found);
    memset(buffer + found, ZN_CLUSTER_PAD_BYTE, length - found);
    *length_read = found;
    hx_mutex_unlock(q->mutex);
    zn_statistics_add(q->statistics, log, kPiggybackStat[r.type], 1);
    return 0;
  }
  return read_registered(q, r.type, cluster, [&] {
    hx::metrics::Timed timed("cluster queue random read");
    u64 got = 0;
    const u64 failed = q->io.body_read_range(q->io.arg, log, cluster, offset, length, buffer, &got);
    if (failed == 0) {
      if (got > length) got = length;
      memset(buffer + got, ZN_CLUSTER_PAD_BYTE, length - got);
      *length_read = got;
    }
    return failed;
  });
}

// ------------------------------------------------------------ writes

u64 zn_cluster_queue_truncate_body(zn_cluster_queue* queue, log_object* log, zn_cluster* cluster) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  const u32 number = zn_cluster_get_number(cluster);
  const u64 length = zn_cluster_get_body_length(cluster);
  const i64 change =
      static_cast<i64>(length) - static_cast<i64>(zn_cluster_get_stored_body_length(cluster));
  const request r{ZN_CLUSTER_QUEUE_BODY_TRUNCATE, number, static_cast<i64>(length), 0, true};
  zn_statistics_add(q->statistics, log, kTotalStat[r.type], 1);
  hx_mutex_lock(q->mutex);
  entry_t* merged = nullptr;
  u64 item = 0;
  u64 es = admit(q, r, &merged, &item);
  if (es == 0 && merged != nullptr && length > merged->size) {
    // Reported without the mutex, so that a handler that returns leaves the
    // queue usable.
    const u64 old_size = merged->size;
    hx_mutex_unlock(q->mutex);
    HX_FAIL("Attempt to truncate a cluster body to a larger size. New size %lu, old size %lu.",
            length, old_size);
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "Attempt to truncate a cluster body to a larger size.");
  }
  if (es == 0 && merged != nullptr) {
    zn_cluster_body_set_size(merged->body, length);
    merged->disk_delta += change;
    merged->ordered = 1;
    resize_entry(q, q->body, merged, length);
    zn_statistics_add(q->statistics, log, kPiggybackStat[r.type], 1);
  } else if (es == 0) {
    entry_t* e = nullptr;
    es = create_entry(q, r.type, number, 0, &e);
    if (es == 0) {
      e->new_size = length;
      e->disk_delta = change;
      e->ordered = 1;
      queue_write(q, e);
    }
  }
  if (es == 0) zn_cluster_set_stored_body_length(cluster, length);
  hx_mutex_unlock(q->mutex);
  return es;
}

u64 zn_cluster_queue_write_header(zn_cluster_queue* queue, zn_cluster* cluster, bool blocking,
                                  log_object* log) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  const u32 number = zn_cluster_get_number(cluster);
  u8* buffer = q->io.make_entry(q->io.arg, cluster);
  const request r{ZN_CLUSTER_QUEUE_HEADER_WRITE, number, -1, q->header_size, blocking};
  zn_statistics_add(q->statistics, log, kTotalStat[r.type], 1);
  hx_mutex_lock(q->mutex);
  entry_t* merged = nullptr;
  u64 item = 0;
  u64 es = admit(q, r, &merged, &item);
  if (es == 0 && merged != nullptr) {
    HX_ASSERT(merged->items[item].cluster == number, "Cluster mismatch.");
    delete[] merged->items[item].entry;
    merged->items[item].entry = buffer;
    zn_statistics_add(q->statistics, log, kPiggybackStat[r.type], 1);
  } else if (es == 0) {
    link_t* last_link = link_get_previous(&q->header.pending, &q->header.pending);
    entry_t* last = last_link != nullptr ? entry_of(last_link) : nullptr;
    if (last != nullptr) {
      HX_ASSERT(last->type == ZN_CLUSTER_QUEUE_HEADER_WRITE &&
                    last->state == ZN_CLUSTER_QUEUE_WRITE_PENDING,
                "Expected pending write headers.");
    }
    if (last != nullptr && last->count < q->batch) {
      const u32 i = last->count++;
      last->items[i] = zn_cluster_header_log_element{number, 0, buffer, 0, 0};
      if (number < last->lowest) last->lowest = number;
      if (number > last->highest) last->highest = number;
      resize_entry(q, q->header, last, last->size + q->header_size);
      register_cluster(q->header, number, i, last);
    } else {
      entry_t* e = nullptr;
      es = create_entry(q, r.type, number, q->header_size, &e);
      if (es == 0) {
        e->items[0] = zn_cluster_header_log_element{number, 0, buffer, 0, 0};
        queue_write(q, e);
      }
    }
  }
  hx_mutex_unlock(q->mutex);
  if (!blocking)
    zn_statistics_add(q->statistics, log,
                      es == 0 ? ZN_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED
                              : ZN_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_NOT_QUEUED,
                      1);
  if (es != 0) delete[] buffer;
  return es;
}

namespace {

// The second half of a safe write, queued behind its header: the body's
// temporary was staged, so the entry only swaps it in (the body it holds
// answers reads meanwhile). It is queued at once, beyond the room if need
// be: its header is already queued and may reach the disk before it, and a
// refusal now would leave the next attempt to stage again over the only
// durable copy of what that header names.
u64 queue_swap(queue_t* q, log_object* log, zn_cluster* cluster, zn_cluster_body* body) {
  const u32 number = zn_cluster_get_number(cluster);
  const u64 length = zn_cluster_get_body_length(cluster);
  zn_statistics_add(q->statistics, log, kTotalStat[ZN_CLUSTER_QUEUE_BODY_WRITE], 1);
  hx_mutex_lock(q->mutex);
  for (registered found = lookup(q->body, number); found.entry != nullptr;
       found = lookup(q->body, number)) {
    HX_ASSERT(is_read_type(found.entry->type),
              "A staged cluster body meets another write of cluster %u.", number);
    wait_on_entry(q, found.entry);
  }
  entry_t* e = nullptr;
  const u64 es = create_entry(q, ZN_CLUSTER_QUEUE_BODY_WRITE, number, length, &e);
  if (es == 0) {
    e->body = body;
    e->safe = 1;
    e->ordered = 1;
    queue_write(q, e);
    zn_cluster_set_stored_body_length(cluster, length);
  }
  hx_mutex_unlock(q->mutex);
  return es;
}

}  // namespace

u64 zn_cluster_queue_stage_body(zn_cluster_queue* queue, log_object* log, zn_cluster* cluster,
                                const zn_cluster_body* body, bool blocking) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  const u32 number = zn_cluster_get_number(cluster);
  const u64 length = zn_cluster_get_body_length(cluster);
  HX_ASSERT(length == zn_cluster_body_get_size(body), "Cluster size/length mismatch.");
  HX_ASSERT(length % q->transfer_size == 0, "Cluster body is improperly sized.");
  hx_mutex_lock(q->mutex);
  // An earlier change of the cluster still queued finishes first: the
  // temporary name is one per cluster, and an earlier swap must not take
  // this body in behind an older header.
  u64 es = 0;
  const registered found = lookup(q->body, number);
  if (found.entry != nullptr && !is_read_type(found.entry->type)) {
    es = blocking ? flush_one(q, q->body, number)
                  : refuse(request{ZN_CLUSTER_QUEUE_BODY_WRITE, number, -1, 0, false});
  }
  hx_mutex_unlock(q->mutex);
  if (es != 0) return es;
  i64 change =
      static_cast<i64>(length) - static_cast<i64>(zn_cluster_get_stored_body_length(cluster));
  return q->io.body_write(q->io.arg, log, number, body, true, &change);
}

u64 zn_cluster_queue_write_body(zn_cluster_queue* queue, log_object* log, zn_cluster* cluster,
                                zn_cluster_body* body, bool shrink, bool safe, bool blocking) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  const u32 number = zn_cluster_get_number(cluster);
  const u64 length = zn_cluster_get_body_length(cluster);
  HX_ASSERT(length == zn_cluster_body_get_size(body), "Cluster size/length mismatch.");
  HX_ASSERT(length % q->transfer_size == 0, "Cluster body is improperly sized.");
  HX_ASSERT(!(shrink && safe), "Senseless to shrink_allocate a safe write.");
  if (safe) return queue_swap(q, log, cluster, body);
  if (shrink)
    zn_statistics_add(q->statistics, log, ZN_STAT_CLUSTER_Q_SHRINK_ALLOCATE_WRITE_TOTAL, 1);
  const i64 change =
      static_cast<i64>(length) - static_cast<i64>(zn_cluster_get_stored_body_length(cluster));
  const request r{ZN_CLUSTER_QUEUE_BODY_WRITE, number, static_cast<i64>(length), length, blocking};
  zn_statistics_add(q->statistics, log, kTotalStat[r.type], 1);
  hx_mutex_lock(q->mutex);
  entry_t* merged = nullptr;
  u64 item = 0;
  u64 es = admit(q, r, &merged, &item);
  if (es == 0 && merged != nullptr) {
    zn_cluster_body_destroy(merged->body);
    merged->body = body;
    merged->shrink = merged->shrink != 0 || shrink;
    merged->disk_delta += change;
    resize_entry(q, q->body, merged, length);
    zn_statistics_add(q->statistics, log, kPiggybackStat[r.type], 1);
  } else if (es == 0) {
    entry_t* e = nullptr;
    es = create_entry(q, r.type, number, length, &e);
    if (es == 0) {
      e->body = body;
      e->shrink = shrink;
      e->disk_delta = change;
      queue_write(q, e);
    }
  }
  if (es == 0) zn_cluster_set_stored_body_length(cluster, length);
  hx_mutex_unlock(q->mutex);
  if (!blocking)
    zn_statistics_add(q->statistics, log,
                      es == 0 ? ZN_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_QUEUED
                              : ZN_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED,
                      1);
  return es;
}

namespace {

u64 queue_plain(queue_t* q, log_object* log, u32 type, u32 cluster, u64 new_size,
                const char* no_merge) {
  const request r{type, cluster, -1, 0, true};
  zn_statistics_add(q->statistics, log, kTotalStat[type], 1);
  hx_mutex_lock(q->mutex);
  entry_t* merged = nullptr;
  u64 item = 0;
  u64 es = admit(q, r, &merged, &item);
  HX_ASSERT(es != 0 || merged == nullptr, "%s", no_merge);
  if (es == 0) {
    entry_t* e = nullptr;
    es = create_entry(q, type, cluster, 0, &e);
    if (es == 0) {
      e->new_size = new_size;
      queue_write(q, e);
    }
  }
  hx_mutex_unlock(q->mutex);
  return es;
}

}  // namespace

u64 zn_cluster_queue_shrink_allocate(zn_cluster_queue* queue, log_object* log, u32 cluster) {
  zn_cluster_queue_check(queue);
  return queue_plain(queue, log, ZN_CLUSTER_QUEUE_BODY_SHRINK, cluster, 0,
                     "Can't piggyback shrink allocate.");
}

u64 zn_cluster_queue_delete_temporary(zn_cluster_queue* queue, log_object* log, u32 cluster,
                                      u64 header_length) {
  zn_cluster_queue_check(queue);
  return queue_plain(queue, log, ZN_CLUSTER_QUEUE_TEMPORARY_DELETE, cluster, header_length,
                     "Can't piggyback delete temporary.");
}

// ------------------------------------------------------------ flushes and probes

u64 zn_cluster_queue_flush(zn_cluster_queue* queue) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  hx_mutex_lock(q->mutex);
  retry_all(q, "queue flush");
  while (writes_to_wait_for(q) > 0) {
    begin_waiting(q, false);
    condition_wait(q->done);
    end_waiting(q, false);
  }
  entry_t* failed = first_of(&q->header.error);
  if (failed == nullptr) failed = first_of(&q->body.error);
  const u64 es = failed != nullptr ? es_copy(failed->error) : 0;
  hx_mutex_unlock(q->mutex);
  if (es != 0) return es;
  return sync_below(q);
}

u64 zn_cluster_queue_flush_cluster(zn_cluster_queue* queue, u32 cluster) {
  return flush_clusters(queue, &cluster, 1);
}

u64 zn_cluster_queue_flush_clusters(zn_cluster_queue* queue, const array_t* clusters) {
  HX_ASSERT(array_get_element_size(clusters) == sizeof(u32),
            "Array is not an array of cluster numbers.");
  return flush_clusters(queue, static_cast<const u32*>(array_get_data(clusters)),
                        array_get_length(clusters));
}

bool zn_cluster_queue_has_pending_write(zn_cluster_queue* queue, u32 cluster) {
  zn_cluster_queue_check(queue);
  hx::MutexLocker locked(queue->mutex);
  for (sub_queue* s : {&queue->header, &queue->body}) {
    const registered found = lookup(*s, cluster);
    if (found.entry != nullptr && !is_read_type(found.entry->type)) return true;
  }
  return false;
}

bool zn_cluster_queue_is_draining(zn_cluster_queue* queue) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  constexpr u32 kPasses = 10;
  constexpr u64 kPauseMs = 1000;
  u64 first = 0;
  u64 count = 0;
  for (u32 pass = 1; pass <= kPasses; pass++) {
    if (!hx_mutex_trylock(q->mutex)) return pass > 1;
    count = writes_in_flight(q);
    if (count == 0) {
      hx_mutex_unlock(q->mutex);
      return pass > 1;
    }
    if (pass == 1) first = count;
    probe_sleep(q, kPauseMs);
    hx_mutex_unlock(q->mutex);
  }
  return count < first;
}

void zn_cluster_queue_get_memory_usage(zn_cluster_queue* queue, zn_memory_report* report) {
  zn_cluster_queue_check(queue);
  queue_t* q = queue;
  hx::MutexLocker locked(q->mutex);
  const u64 entries = q->header.total + q->body.total;
  const u64 header_writes = q->header.total - q->header.read_active;
  report->cluster_queue += entries * sizeof(entry_t) + q->header.bytes + q->body.bytes +
                           sizeof(queue_t) + hash_table_get_memory_size(q->header.registry) +
                           hash_table_get_memory_size(q->body.registry) +
                           header_writes * q->batch * sizeof(zn_cluster_header_log_element);
}

zn_cluster_body_tree* zn_cluster_queue_get_body_tree(const zn_cluster_queue* queue) {
  zn_cluster_queue_check(queue);
  return queue->body_tree;
}

zn_cluster_header_log* zn_cluster_queue_get_header_log(const zn_cluster_queue* queue) {
  zn_cluster_queue_check(queue);
  return queue->header_log;
}

const char* zn_cluster_queue_type_name(u32 type) {
  HX_ASSERT(type <= ZN_CLUSTER_QUEUE_TEMPORARY_DELETE, "Bad entry type %u.", type);
  return type <= ZN_CLUSTER_QUEUE_TEMPORARY_DELETE ? kTypeNames[type] : "";
}

const char* zn_cluster_queue_state_name(u32 state) {
  HX_ASSERT(state <= ZN_CLUSTER_QUEUE_WRITE_ACTIVE, "Bad entry state %u.", state);
  return state <= ZN_CLUSTER_QUEUE_WRITE_ACTIVE ? kStateNames[state] : "";
}

// ------------------------------------------------------------ inspection

zn_cluster_queue_counts zn_cluster_queue_get_counts(zn_cluster_queue* queue, bool header) {
  zn_cluster_queue_check(queue);
  hx::MutexLocker locked(queue->mutex);
  const sub_queue& s = header ? queue->header : queue->body;
  return zn_cluster_queue_counts{s.read_active, s.write_pending, s.write_active,
                                 s.write_error, s.total,         s.bytes};
}

std::vector<u32> zn_cluster_queue_get_header_batches(zn_cluster_queue* queue) {
  zn_cluster_queue_check(queue);
  hx::MutexLocker locked(queue->mutex);
  std::vector<u32> out;
  for (link_t* l = link_get_next(&queue->header.pending, &queue->header.pending); l != nullptr;
       l = link_get_next(&queue->header.pending, l))
    out.push_back(entry_of(l)->count);
  return out;
}

std::vector<u64> zn_cluster_queue_get_space_waiters(zn_cluster_queue* queue) {
  zn_cluster_queue_check(queue);
  hx::MutexLocker locked(queue->mutex);
  std::vector<u64> out;
  for (link_t* l = link_get_next(&queue->space_waiters, &queue->space_waiters); l != nullptr;
       l = link_get_next(&queue->space_waiters, l))
    out.push_back(waiter_of(l)->need);
  return out;
}

void zn_cluster_queue_await_waiters(zn_cluster_queue* queue, u64 count) {
  zn_cluster_queue_check(queue);
  hx::MutexLocker locked(queue->mutex);
  while (queue->waiting < count) condition_wait(queue->waiting_changed);
}
