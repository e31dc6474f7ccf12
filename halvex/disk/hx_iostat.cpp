/*
 * Keeps running totals of file operations in one object that many threads may update without a
 * lock. An object has to be initialised before use, which writes guard words at both ends and
 * constructs the counters; the adders, reset and the summing function check those guards before
 * touching a counter. Operations on the whole object go through a table of counter addresses,
 * while the adders and getters name their counters directly. Finalising clears the guards, so it
 * must be the last use.
 */
#include "halvex/disk/hx_iostat.h"

#include <new>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

// The fourteen counters, in record order, for the whole-object operations.
std::atomic<i64>* const* counters(iostat* s, std::atomic<i64>* out[14]) {
  // iostat_add pairs two objects by position in this table, and initialise and reset reach only
  // what is listed. A new counter must be added here and the size 14 raised wherever it appears.
  std::atomic<i64>* all[14] = {&s->open_count,      &s->read_count,           &s->read_bytes,
                               &s->seek_count,      &s->write_count,          &s->extend_count,
                               &s->write_bytes,     &s->extend_bytes,         &s->alloc_bytes,
                               &s->alloc_new_count, &s->alloc_existing_count, &s->unalloc_bytes,
                               &s->unalloc_count,   &s->unused_alloc_bytes};
  for (int i = 0; i < 14; i++) out[i] = all[i];
  return out;
}

// Relaxed order is enough because each counter stands alone: no increment is lost, but nothing is
// promised about the order in which different counters are seen to change.
void add(std::atomic<i64>& c, i64 n) { c.fetch_add(n, std::memory_order_relaxed); }
i64 get(const std::atomic<i64>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

void iostat_initialise(iostat* s) {
  if (s == nullptr) return;
  s->mag1 = IOSTAT_MAG1;
  s->mag2 = IOSTAT_MAG2;
  std::atomic<i64>* c[14];
  counters(s, c);
  // The memory may be raw, so the atomics are constructed in place rather than assigned.
  for (auto* p : c) new (p) std::atomic<i64>(0);
  iostat_check(s);
}

iostat* iostat_create() {
  iostat* s = static_cast<iostat*>(mb_allocate(sizeof(iostat)));
  // Initialising accepts NULL, so a NULL allocation result would simply be returned to the caller.
  iostat_initialise(s);
  return s;
}

bool iostat_check(const iostat* s) {
  return HX_GUARD_CHECK(s, IOSTAT_MAG1, IOSTAT_MAG2, "iostat_check: NULL.", "iostat_check: MAG1",
                        "iostat_check: MAG2");
}

void iostat_finalise(iostat* s) {
  if (s == nullptr || !iostat_check(s)) return;
  // The cleared values are the bitwise complements of the guards, for example 0xEED9C232 becomes
  // 0x11263DCD, so a later iostat_check no longer matches.
  hx_guard_clear(s, IOSTAT_MAG1, IOSTAT_MAG2);
}

void iostat_destroy(iostat* s) {
  if (s == nullptr) return;
  iostat_finalise(s);
  mb_free(s);
}

void iostat_reset(iostat* s) {
  if (s == nullptr || !iostat_check(s)) return;
  std::atomic<i64>* c[14];
  counters(s, c);
  for (auto* p : c) p->store(0, std::memory_order_relaxed);
}

void iostat_add(iostat* to, const iostat* from) {
  if (to == nullptr || from == nullptr || !iostat_check(to) || !iostat_check(from)) return;
  std::atomic<i64>* t[14];
  std::atomic<i64>* f[14];
  counters(to, t);
  // The cast only fits the table's parameter type; from is read and never written. Passing the
  // same object twice doubles each counter.
  counters(const_cast<iostat*>(from), f);
  for (int i = 0; i < 14; i++) add(*t[i], get(*f[i]));
}

// The return leaves the function that uses the macro, so it fits only void functions and must come
// before the first add. It is what turns counting into a no-op for callers without statistics.
#define IOSTAT_ENTRY(s) \
  if ((s) == nullptr || !iostat_check(s)) return

void iostat_add_open(iostat* s, i64 count) {
  IOSTAT_ENTRY(s);
  add(s->open_count, count);
}
void iostat_add_seek(iostat* s, i64 count) {
  IOSTAT_ENTRY(s);
  add(s->seek_count, count);
}
// Unlike the extend and allocation adders, this one keeps the count when bytes is 0, so a read at
// the end of a file still shows as one read.
void iostat_add_read(iostat* s, i64 count, i64 bytes) {
  IOSTAT_ENTRY(s);
  add(s->read_count, count);
  add(s->read_bytes, bytes);
}
void iostat_add_write(iostat* s, i64 count, i64 bytes) {
  IOSTAT_ENTRY(s);
  add(s->write_count, count);
  add(s->write_bytes, bytes);
}
void iostat_add_extend(iostat* s, i64 count, u64 bytes) {
  IOSTAT_ENTRY(s);
  // Drops the count together with the bytes: a call with count 1 and bytes 0 changes nothing.
  if (bytes == 0) return;
  add(s->extend_bytes, static_cast<i64>(bytes));
  add(s->extend_count, count);
}
void iostat_add_alloc_new(iostat* s, i64 count, u64 bytes) {
  IOSTAT_ENTRY(s);
  if (bytes == 0) return;
  add(s->alloc_bytes, static_cast<i64>(bytes));
  add(s->alloc_new_count, count);
}
// Shares alloc_bytes with the new allocations and differs only in the count. After 8192 new and
// 3072 existing bytes, alloc_bytes is 11264 and both counts are 1.
void iostat_add_alloc_existing(iostat* s, i64 count, u64 bytes) {
  IOSTAT_ENTRY(s);
  if (bytes == 0) return;
  add(s->alloc_bytes, static_cast<i64>(bytes));
  add(s->alloc_existing_count, count);
}
// Releases have their own totals and are not subtracted from alloc_bytes; the net figure is the
// difference of the two.
void iostat_add_unalloc(iostat* s, i64 count, u64 bytes) {
  IOSTAT_ENTRY(s);
  if (bytes == 0) return;
  add(s->unalloc_bytes, static_cast<i64>(bytes));
  add(s->unalloc_count, count);
}
void iostat_add_unused_alloc(iostat* s, i64 bytes) {
  IOSTAT_ENTRY(s);
  add(s->unused_alloc_bytes, bytes);
}

// Each getter loads a single counter, so a count and its bytes fetched by two calls may straddle
// an update from another thread.
i64 iostat_get_open_count(const iostat* s) { return get(s->open_count); }
i64 iostat_get_seek_count(const iostat* s) { return get(s->seek_count); }
i64 iostat_get_read_count(const iostat* s) { return get(s->read_count); }
i64 iostat_get_read_bytes(const iostat* s) { return get(s->read_bytes); }
i64 iostat_get_write_count(const iostat* s) { return get(s->write_count); }
i64 iostat_get_write_bytes(const iostat* s) { return get(s->write_bytes); }
i64 iostat_get_extend_count(const iostat* s) { return get(s->extend_count); }
i64 iostat_get_extend_bytes(const iostat* s) { return get(s->extend_bytes); }
i64 iostat_get_alloc_bytes(const iostat* s) { return get(s->alloc_bytes); }
i64 iostat_get_alloc_new_count(const iostat* s) { return get(s->alloc_new_count); }
i64 iostat_get_alloc_existing_count(const iostat* s) { return get(s->alloc_existing_count); }
i64 iostat_get_unalloc_bytes(const iostat* s) { return get(s->unalloc_bytes); }
i64 iostat_get_unalloc_count(const iostat* s) { return get(s->unalloc_count); }
i64 iostat_get_unused_alloc_bytes(const iostat* s) { return get(s->unused_alloc_bytes); }
