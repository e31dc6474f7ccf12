#include "halvex/datapath/hx_rw_thread.h"

#include <atomic>
#include <new>

#include "halvex/datapath/hx_thread_seam.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"

namespace {
constexpr u32 WRITE_MAG1 = 0xDD4E72A6;
constexpr u32 WRITE_MAG2 = 0xE00F2157;
constexpr u32 READ_MAG1 = 0xD4F0CF84;
constexpr u32 READ_MAG2 = 0xE1844E90;
constexpr u64 IDLE = 1;
constexpr u64 HANDED_OVER = 0;
}  // namespace

// The owner reads the flags and the stored error while the worker may be
// writing them, so they are atomics; buffer and lengths change hands
// through the awake variable's mutex.
struct write_thread {
  u32 mag1;                // WRITE_MAG1
  hx_thread* thread;       // the "write_thread" thread
  mutex_variable* awake;   // 1 idle, 0 handed over or told to stop
  iostat* stats;           // owner's statistics, may be NULL
  file_object* file;       // the open file
  const void* buffer;      // bytes to write, the caller's
  u64 length;              // bytes to write
  std::atomic<u8> stop;    // set by destroy
  std::atomic<u8> failed;  // set for good by a failed write
  std::atomic<u64> error;  // the failed write's error stack, or 0
  u32 mag2;                // WRITE_MAG2
};

struct read_thread {
  u32 mag1;                     // READ_MAG1
  hx_thread* thread;            // the "read_thread" thread
  mutex_variable* awake;        // 1 idle, 0 handed over or told to stop
  iostat* stats;                // owner's statistics, may be NULL
  file_object* file;            // the open file
  void* buffer;                 // destination, the caller's
  u64 requested;                // bytes asked for
  u64 bytes_read;               // bytes the last read gave
  std::atomic<u8> end_of_file;  // set by a read of 0 bytes
  std::atomic<u8> stop;         // set by destroy
  std::atomic<u8> failed;       // set for good by a failed read
  std::atomic<u64> error;       // the failed read's error stack, or 0
  u32 mag2;                     // READ_MAG2
};

// ------------------------------------------------------------ write thread

namespace {

void write_body(void* arg) {
  auto* wt = static_cast<write_thread*>(arg);
  while (!wt->stop.load() && !wt->failed.load()) {
    mutex_variable_wait_equal(wt->awake, HANDED_OVER);
    if (wt->stop.load()) break;
    HX_ASSERT(wt->buffer != nullptr, "write_thread: Buffer is NULL!");
    u64 es = hx_seam_write_file(wt->stats, wt->file, wt->buffer, wt->length);
    if (es != 0) {
      wt->error.store(es);
      wt->failed.store(1);
    }
    mutex_variable_set(wt->awake, IDLE);
  }
  hx_thread_exit();
}

}  // namespace

u64 write_thread_create(write_thread** out, iostat* stats, file_object* f) {
  auto* wt = new (mb_allocate(sizeof(write_thread))) write_thread{};
  wt->mag1 = WRITE_MAG1;
  wt->mag2 = WRITE_MAG2;
  wt->stats = stats;
  wt->file = f;
  u64 es = hx_seam_create_mutex_variable(IDLE, "write thread awake variable", &wt->awake);
  if (es == 0) es = hx_seam_create_thread(write_body, wt, "write_thread", &wt->thread);
  if (es != 0) {
    if (wt->awake != nullptr) mutex_variable_destroy(wt->awake);
    mb_free(wt);
    return es;
  }
  *out = wt;
  return 0;
}

void write_thread_check(const write_thread* wt) {
  HX_GUARD_CHECK(wt, WRITE_MAG1, WRITE_MAG2, "write_thread_check: Thread is NULL.",
                 "write_thread_check: Mag1.", "write_thread_check: Mag2.");
}

void write_thread_write(write_thread* wt, const void* buffer, u64 length) {
  write_thread_check(wt);
  if (mutex_variable_get(wt->awake) != IDLE) {
    HX_FAIL("write_thread_write: Attempt to write when thread is busy.");
    return;
  }
  if (wt->failed.load()) {
    HX_FAIL("write_thread_write: Attempt to write when thread is in error.");
    return;
  }
  wt->buffer = buffer;
  wt->length = length;
  mutex_variable_set(wt->awake, HANDED_OVER);
}

u64 write_thread_wait(write_thread* wt) {
  write_thread_check(wt);
  if (!wt->failed.load()) mutex_variable_wait_equal(wt->awake, IDLE);
  return wt->error.exchange(0);
}

u64 write_thread_get_length(write_thread* wt) {
  write_thread_check(wt);
  return wt->length;
}

void write_thread_destroy(write_thread* wt) {
  write_thread_check(wt);
  // A buffer already handed over is written before the thread stops.
  if (!wt->failed.load()) mutex_variable_wait_equal(wt->awake, IDLE);
  wt->stop.store(1);
  mutex_variable_set(wt->awake, HANDED_OVER);
  hx_thread_join(wt->thread);
  mutex_variable_destroy(wt->awake);
  if (u64 es = wt->error.exchange(0)) es_free(es);
  wt->mag1 = ~WRITE_MAG1;
  wt->mag2 = ~WRITE_MAG2;
  wt->~write_thread();
  mb_free(wt);
}

// ------------------------------------------------------------ read thread

namespace {

void read_body(void* arg) {
  auto* rt = static_cast<read_thread*>(arg);
  while (!rt->end_of_file.load() && !rt->stop.load() && !rt->failed.load()) {
    mutex_variable_wait_equal(rt->awake, HANDED_OVER);
    if (rt->stop.load()) break;
    HX_ASSERT(rt->buffer != nullptr, "Buffer is NULL!");
    u64 got = 0;
    u64 es = hx_seam_read_file(rt->stats, rt->file, rt->buffer, rt->requested, &got);
    rt->bytes_read = es == 0 ? got : 0;
    if (es != 0) {
      rt->error.store(es);
      rt->failed.store(1);
    } else if (got == 0) {
      rt->end_of_file.store(1);
    }
    mutex_variable_set(rt->awake, IDLE);
  }
  hx_thread_exit();
}

}  // namespace

u64 read_thread_create(read_thread** out, iostat* stats, file_object* f) {
  auto* rt = new (mb_allocate(sizeof(read_thread))) read_thread{};
  rt->mag1 = READ_MAG1;
  rt->mag2 = READ_MAG2;
  rt->stats = stats;
  rt->file = f;
  u64 es = hx_seam_create_mutex_variable(IDLE, "read thread awake variable", &rt->awake);
  if (es == 0) es = hx_seam_create_thread(read_body, rt, "read_thread", &rt->thread);
  if (es != 0) {
    if (rt->awake != nullptr) mutex_variable_destroy(rt->awake);
    mb_free(rt);
    return es;
  }
  *out = rt;
  return 0;
}

void read_thread_check(const read_thread* rt) {
  HX_GUARD_CHECK(rt, READ_MAG1, READ_MAG2, "Thread is NULL.", "Mag1.", "Mag2.");
}

void read_thread_load(read_thread* rt, void* buffer, u64 length) {
  read_thread_check(rt);
  if (mutex_variable_get(rt->awake) != IDLE) {
    HX_FAIL("Attempt to load when thread is busy.");
    return;
  }
  if (rt->failed.load()) {
    HX_FAIL("Attempt to load when thread is in error.");
    return;
  }
  if (rt->end_of_file.load()) {
    HX_FAIL("Attempt to load after reaching EOF.");
    return;
  }
  rt->buffer = buffer;
  rt->requested = length;
  mutex_variable_set(rt->awake, HANDED_OVER);
}

u64 read_thread_wait(read_thread* rt, u64* bytes_read, bool* eof) {
  read_thread_check(rt);
  if (!rt->failed.load()) {
    mutex_variable_wait_equal(rt->awake, IDLE);
    *bytes_read = rt->bytes_read;
    *eof = rt->end_of_file.load() != 0;
  }
  return rt->error.exchange(0);
}

void read_thread_destroy(read_thread* rt) {
  read_thread_check(rt);
  // A load already handed over finishes before the thread stops.
  if (!rt->failed.load()) mutex_variable_wait_equal(rt->awake, IDLE);
  rt->stop.store(1);
  mutex_variable_set(rt->awake, HANDED_OVER);
  hx_thread_join(rt->thread);
  mutex_variable_destroy(rt->awake);
  if (u64 es = rt->error.exchange(0)) es_free(es);
  rt->mag1 = ~READ_MAG1;
  rt->mag2 = ~READ_MAG2;
  rt->~read_thread();
  mb_free(rt);
}
