#include "zarnel/znp4/zn_znp4_compress_pool.h"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "halvex/datapath/hx_compress_header.h"
#include "halvex/datapath/hx_thread_seam.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"

namespace {

constexpr u32 kMag1 = 0x5C0A7E21u;
constexpr u32 kMag2 = 0x2B94D0C7u;

enum : u32 {
  kFree = 0,     // no blocklet
  kQueued = 1,   // submitted, no worker has it yet
  kRunning = 2,  // a worker compresses it
  kDone = 3,     // its copy is ready
  kHeld = 4,     // taken: its copy is the caller's until the next take
};

struct slot {
  zn_parsed_blocklet in;   // as submitted
  zn_parsed_blocklet out;  // the result
  u8* work;                // compression input (owned)
  u8* compressed;          // compression output (owned)
  u32 state;               // k*
};

}  // namespace

struct zn_znp4_compress_pool {
  u32 mag1;               // kMag1
  u32 algorithm;          // compression id
  u32 version;            // compressed-block header version
  u64 work_size;          // bytes at each slot's work
  u64 compressed_size;    // bytes at each slot's compressed
  hx_mutex* mutex;        // guards everything below but the arrays' buffers
  condition* work_ready;  // a slot was queued, or stop
  condition* work_done;   // a slot is done, or a worker went idle
  slot* slots;            // the ring (owned)
  u32 count;              // slots in the ring
  u32 head;               // the oldest submitted slot not taken
  u32 tail;               // where the next submit goes
  u32 pending;            // submitted and not taken
  u32 next_run;           // the oldest queued slot
  u32 queued;             // slots queued from next_run on
  u32 running;            // workers inside a compression
  u32 idle;               // workers waiting for a slot to be queued
  bool held;              // the slot before head is the caller's
  bool stop;              // destroy: workers leave
  bool paused;            // workers take no slot (tests: workers never scheduled)
  bool owner_waiting;     // the owner sleeps on work_done
  u64 worker_runs;        // blocklets the workers compressed
  u64 owner_runs;         // blocklets the owner compressed in take
  hx_thread** threads;    // the workers (owned)
  u32 workers;            // threads started
  u32 mag2;               // kMag2
};

namespace {

void check(const zn_znp4_compress_pool* p) {
  HX_GUARD_CHECK(p, kMag1, kMag2, "ZNP4 compress pool is NULL.", "ZNP4 compress pool MAG1.",
                 "ZNP4 compress pool MAG2.");
}

u32 after(const zn_znp4_compress_pool* p, u32 i) { return i + 1 == p->count ? 0 : i + 1; }

// Compresses the oldest queued slot, whoever calls (a worker or the owner
// in take). REQUIRES: the mutex held, queued > 0; it is released while the
// blocklet is compressed and held again on return.
void run_oldest(zn_znp4_compress_pool* p) {
  slot* sl = &p->slots[p->next_run];
  p->next_run = after(p, p->next_run);
  p->queued--;
  sl->state = kRunning;
  p->running++;
  hx_mutex_unlock(p->mutex);
  sl->out = zn_znp4_compress_copy(&sl->in, p->algorithm, p->version, sl->work, p->work_size,
                                  sl->compressed, p->compressed_size);
  hx_mutex_lock(p->mutex);
  sl->state = kDone;
  p->running--;
}

// The owner's sleep until a worker finishes a slot. REQUIRES: the mutex.
void wait_done(zn_znp4_compress_pool* p) {
  p->owner_waiting = true;
  condition_wait(p->work_done);
  p->owner_waiting = false;
}

// Takes queued slots oldest first, so the caller, who takes results in
// order, waits for the least.
void body(void* arg) {
  auto* p = static_cast<zn_znp4_compress_pool*>(arg);
  hx_mutex_lock(p->mutex);
  for (;;) {
    while (!p->stop && (p->queued == 0 || p->paused)) {
      p->idle++;
      condition_wait(p->work_ready);
      p->idle--;
    }
    if (p->stop) break;
    run_oldest(p);
    p->worker_runs++;
    // Only a waiting owner needs the news: a wake-up per blocklet that
    // nobody waits for costs a system call each.
    if (p->owner_waiting) condition_broadcast(p->work_done);
  }
  hx_mutex_unlock(p->mutex);
  hx_thread_exit();
}

void free_pool(zn_znp4_compress_pool* p) {
  if (p->slots != nullptr) {
    for (u32 i = 0; i < p->count; i++) {
      mb_free(p->slots[i].work);
      mb_free(p->slots[i].compressed);
    }
    delete[] p->slots;
  }
  delete[] p->threads;
  if (p->work_ready != nullptr) condition_destroy(p->work_ready);
  if (p->work_done != nullptr) condition_destroy(p->work_done);
  if (p->mutex != nullptr) hx_mutex_destroy(p->mutex);
  p->mag1 = ~kMag1;
  p->mag2 = ~kMag2;
  delete p;
}

// Stops and joins the workers started so far.
void stop_workers(zn_znp4_compress_pool* p) {
  hx_mutex_lock(p->mutex);
  p->stop = true;
  condition_broadcast(p->work_ready);
  hx_mutex_unlock(p->mutex);
  for (u32 i = 0; i < p->workers; i++) hx_thread_join(p->threads[i]);
  p->workers = 0;
}

}  // namespace

zn_parsed_blocklet zn_znp4_compress_copy(const zn_parsed_blocklet* b, u32 algorithm, u32 version,
                                         u8* work, u64 work_size, u8* output, u64 output_size) {
  zn_parsed_blocklet copy = *b;
  if (b->flags & (ZN_BLOCKLET_COMPRESSED | ZN_BLOCKLET_PATTERN) || b->length == 0) return copy;
  const u64 es =
      zn_parsed_blocklet_compress(&copy, algorithm, version, work, work_size, output, output_size);
  if (es) {
    es_free(es);
    return *b;
  }
  return copy;
}

u32 zn_znp4_compress_default_workers() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<u32>(std::clamp<long>(cores, 1, 4));
}

u64 zn_znp4_compress_pool_create(u32 workers, u32 algorithm, u32 version, u64 longest,
                                 zn_znp4_compress_pool** out) {
  HX_ASSERT(out != nullptr, "Output pool is NULL.");
  *out = nullptr;
  workers = std::clamp<u32>(workers, 1, ZN_ZNP4_COMPRESS_WORKERS_MAX);
  auto* p = new zn_znp4_compress_pool{};
  p->mag1 = kMag1;
  p->mag2 = kMag2;
  p->algorithm = algorithm;
  p->version = version;
  p->work_size = longest + COMPRESS_HEADER_V2PLUS_SIZE;
  p->compressed_size = longest + COMPRESS_HEADER_V2PLUS_SIZE + 4;
  // Eight slots a worker keep the workers ahead of the caller, who writes
  // the replies before them: with two, the workers emptied the ring and
  // slept, the caller found the oldest blocklet not begun and compressed
  // it itself (a quarter of its thread when host and server shared two
  // cores), and each submit woke a worker again. One more slot is the
  // caller's held result. Each slot holds two buffers of the longest
  // blocklet.
  p->count = 8 * workers + 1;
  p->slots = new slot[p->count]{};
  for (u32 i = 0; i < p->count; i++) {
    p->slots[i].work = static_cast<u8*>(mb_allocate(p->work_size));
    p->slots[i].compressed = static_cast<u8*>(mb_allocate(p->compressed_size));
  }
  p->mutex = hx_mutex_create("znp4 compress pool", false, HX_MUTEX_NO_LEVEL);
  p->work_ready = p->mutex ? condition_create(p->mutex) : nullptr;
  p->work_done = p->mutex ? condition_create(p->mutex) : nullptr;
  if (p->work_ready == nullptr || p->work_done == nullptr) {
    free_pool(p);
    return es_create(ES_OUT_OF_RESOURCES, "Out of memory or other system resources.");
  }
  p->threads = new hx_thread* [workers] {};
  for (u32 i = 0; i < workers; i++) {
    const u64 es = hx_seam_create_thread(body, p, "znp4_compress", &p->threads[i]);
    if (es) {
      stop_workers(p);
      free_pool(p);
      return es;
    }
    p->workers++;
  }
  *out = p;
  return 0;
}

void zn_znp4_compress_pool_check(const zn_znp4_compress_pool* pool) { check(pool); }

bool zn_znp4_compress_pool_full(const zn_znp4_compress_pool* p) {
  check(p);
  return p->pending + (p->held ? 1 : 0) == p->count;
}

u32 zn_znp4_compress_pool_pending(const zn_znp4_compress_pool* p) {
  check(p);
  return p->pending;
}

void zn_znp4_compress_pool_submit(zn_znp4_compress_pool* p, const zn_parsed_blocklet* b) {
  check(p);
  HX_ASSERT(!zn_znp4_compress_pool_full(p), "ZNP4 compress pool is full.");
  hx_mutex_lock(p->mutex);
  slot* sl = &p->slots[p->tail];
  HX_ASSERT(sl->state == kFree, "ZNP4 compress pool slot is busy.");
  sl->in = *b;
  sl->state = kQueued;
  p->tail = after(p, p->tail);
  p->pending++;
  p->queued++;
  // A worker waits only when nothing is queued, so a slot queued behind
  // others is taken by a busy worker; a wake-up for it would cost a
  // system call per blocklet.
  if (p->idle >= p->queued) condition_signal(p->work_ready);
  hx_mutex_unlock(p->mutex);
}

zn_parsed_blocklet zn_znp4_compress_pool_take(zn_znp4_compress_pool* p) {
  check(p);
  HX_ASSERT(p->pending > 0, "ZNP4 compress pool has nothing to take.");
  hx_mutex_lock(p->mutex);
  if (p->held) {
    const u32 before = p->head == 0 ? p->count - 1 : p->head - 1;
    p->slots[before].state = kFree;
    p->held = false;
  }
  slot* sl = &p->slots[p->head];
  // The oldest result no worker has begun is compressed here rather than
  // waited for: a worker woken for it may wait for a core while the owner
  // holds one idle. One a worker runs is waited for; the later ones stay
  // the workers', since this thread is the store's busiest. Whoever runs a
  // slot writes only that slot; the results and their order do not depend
  // on who ran them.
  while (sl->state != kDone) {
    if (sl->state == kQueued) {
      run_oldest(p);
      p->owner_runs++;
    } else {
      wait_done(p);
    }
  }
  sl->state = kHeld;
  p->held = true;
  p->head = after(p, p->head);
  p->pending--;
  const zn_parsed_blocklet result = sl->out;
  hx_mutex_unlock(p->mutex);
  return result;
}

void zn_znp4_compress_pool_drain(zn_znp4_compress_pool* p) {
  check(p);
  hx_mutex_lock(p->mutex);
  // What no worker took is dropped; what one took is finished, since it
  // reads the caller's data.
  p->queued = 0;
  while (p->running > 0) wait_done(p);
  for (u32 i = 0; i < p->count; i++) p->slots[i].state = kFree;
  p->next_run = p->head = p->tail;
  p->pending = 0;
  p->held = false;
  hx_mutex_unlock(p->mutex);
}

void zn_znp4_compress_pool_pause(zn_znp4_compress_pool* p, bool paused) {
  check(p);
  hx_mutex_lock(p->mutex);
  p->paused = paused;
  if (!paused) condition_broadcast(p->work_ready);
  hx_mutex_unlock(p->mutex);
}

zn_znp4_compress_pool_runs zn_znp4_compress_pool_get_runs(const zn_znp4_compress_pool* p) {
  check(p);
  hx_mutex_lock(p->mutex);
  const zn_znp4_compress_pool_runs runs{p->worker_runs, p->owner_runs};
  hx_mutex_unlock(p->mutex);
  return runs;
}

void zn_znp4_compress_pool_destroy(zn_znp4_compress_pool* p) {
  if (p == nullptr) return;
  check(p);
  zn_znp4_compress_pool_drain(p);
  stop_workers(p);
  free_pool(p);
}
