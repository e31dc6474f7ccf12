#include "plugin/datamover/pcache.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "plugin/xcomm/dm_error.h"
#include "plugin/common/pgn_assert.h"
#include "plugin/xcomm/ost_dlist.h"
#include "plugin/xcomm/ost_prime.h"
#include "plugin/xcomm/ost_string.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"

namespace {

const char kSrc[] = "../lib/pcache";
#define PC_WARN(...) stdmsg_error(kSrc, __LINE__, 4, __VA_ARGS__)
#define PC_TRACE(...)                                                              \
  do {                                                                             \
    if (stdmsg_detail_level() >= 1) stdmsg_detail(kSrc, __LINE__, 1, __VA_ARGS__); \
  } while (0)

const char* fname(const file_t* f) { return f != nullptr ? f->name : ""; }

// The lists a page sits on (each under the cache mutex) and the AIO blocks'
// free and pending lists (under the AIO mutex).
using free_list = ost_dlist<pcache_ent_t, &pcache_ent_t::free_next, &pcache_ent_t::free_prev>;
using dirty_list = ost_dlist<pcache_ent_t, &pcache_ent_t::dirty_next, &pcache_ent_t::dirty_prev>;
using file_pages = ost_dlist<pcache_ent_t, &pcache_ent_t::file_next, &pcache_ent_t::file_prev>;
using aio_list = ost_dlist<file_aio_t, &file_aio_t::next, &file_aio_t::prev>;

}  // namespace

// ---- internal list operations (callers hold the locks named) ----

static uint32_t pc_bucket(const pcache_t* pc, const file_t* f, dmoff_t off) {
  uint32_t v = (static_cast<uint32_t>(f->ino) << 8) ^
               static_cast<uint32_t>(off / static_cast<dmoff_t>(pc->pg_sz) + 1);
  return (v * pc->hash_mult) & (PCACHE_HASH_SIZE - 1);
}

// Cache mutex and page mutex held.
static void pcache_insert_freepg(pcache_t* pc, pcache_ent_t* p, int at_head) {
  PGN_ASSERT(!(p->state & PCE_STATE_FREE) && p->refs == 0);
  p->state |= PCE_STATE_FREE;
  if (at_head)
    free_list::prepend(&pc->free_first, &pc->free_last, p);
  else
    free_list::append(&pc->free_first, &pc->free_last, p);
  pc->free_cnt++;
  ost_cond_broadcast(&pc->free_cond);
}

// Cache mutex and page mutex held.
static void pcache_remove_freepg(pcache_t* pc, pcache_ent_t* p) {
  PGN_ASSERT(p->state & PCE_STATE_FREE);
  free_list::unlink(&pc->free_first, &pc->free_last, p);
  p->state &= ~PCE_STATE_FREE;
  pc->free_cnt--;
}

// Cache mutex and page mutex held.
static void dirty_unlink(pcache_t* pc, pcache_ent_t* p) {
  dirty_list::unlink(&pc->dirty_first, &pc->dirty_last, p);
  p->state &= ~PCE_STATE_DIRTY;
  p->dirty_mark = 0;
  pc->dirty_cnt--;
}

// Binds a locked, unbound page: cache mutex and page mutex held.
static void pcache_insert_activepg(pcache_t* pc, pcache_ent_t* p, file_t* f, dmoff_t off,
                                   int kind) {
  p->f = f;
  p->ino = f->ino;
  p->gen = f->gen;
  p->off = off;
  p->type = static_cast<uint16_t>(kind);
  p->state |= PCE_STATE_BOUND;
  uint32_t b = pc_bucket(pc, f, off);
  p->bucket = b;
  p->hash_prev = nullptr;
  p->hash_next = pc->hash[b];
  if (pc->hash[b]) pc->hash[b]->hash_prev = p;
  pc->hash[b] = p;
  pc->bucket_cnt[b]++;
  file_pages::append(&f->pg_first, &f->pg_last, p);
  f->page_cnt++;
  f->pc = pc;
  pc->hashed_cnt++;
}

// Unbinds a locked, bound page: cache mutex and page mutex held.
static void pcache_remove_activepg(pcache_t* pc, pcache_ent_t* p) {
  PGN_ASSERT(p->state & PCE_STATE_BOUND);
  if (p->hash_prev)
    p->hash_prev->hash_next = p->hash_next;
  else
    pc->hash[p->bucket] = p->hash_next;
  if (p->hash_next) p->hash_next->hash_prev = p->hash_prev;
  p->hash_next = p->hash_prev = nullptr;
  pc->bucket_cnt[p->bucket]--;
  file_t* f = p->f;
  file_pages::unlink(&f->pg_first, &f->pg_last, p);
  f->page_cnt--;
  pc->hashed_cnt--;
  if (p->state & PCE_STATE_DIRTY) dirty_unlink(pc, p);
  p->state &= ~(PCE_STATE_BOUND | PCE_STATE_ANON);
  p->f = nullptr;
}

// Some pending block that no thread is collecting; AIO mutex held.
static bool collectable(const pcache_t* pc) {
  for (const file_aio_t* a = pc->aio_pend_first; a != nullptr; a = a->next)
    if (!(a->state & FILE_AIO_COLLECTING)) return true;
  return false;
}

// Takes a free AIO block for the page, which the caller holds locked. While
// none is free the page lock is let go: collecting completions locks other
// pages, and a thread must never hold one page while it waits for another.
// The page keeps PCE_STATE_INIO meanwhile, so others see a transfer under way.
static file_aio_t* pcache_get_aio(pcache_t* pc, pcache_ent_t* p) {
  ost_mutex_lock(&pc->aio_mutex);
  while (pc->aio_free_first == nullptr) {
    bool collect = collectable(pc);
    ost_mutex_unlock(&pc->aio_mutex);
    ost_mutex_unlock(&p->mutex);
    int n = 0;
    if (collect) {
      n = pcache_iolist_done(pc, static_cast<int>(pc->aio_cnt));
    } else {
      // Every block is held by a submitter or being collected by another
      // thread; both broadcast when they let it go.
      ost_mutex_lock(&pc->aio_mutex);
      if (pc->aio_free_first == nullptr && !collectable(pc))
        ost_cond_wait(&pc->aio_cond, &pc->aio_mutex);
      ost_mutex_unlock(&pc->aio_mutex);
    }
    ost_mutex_lock(&p->mutex);
    if (n < 0) return nullptr;
    ost_mutex_lock(&pc->aio_mutex);
  }
  file_aio_t* a = pc->aio_free_first;
  aio_list::unlink(&pc->aio_free_first, &pc->aio_free_last, a);
  a->state = 0;
  a->page = p;
  pc->aio_free_cnt--;
  ost_mutex_unlock(&pc->aio_mutex);
  return a;
}

// AIO mutex held.
static void put_aio_locked(pcache_t* pc, file_aio_t* a) {
  a->page = nullptr;
  a->f = nullptr;
  a->state = FILE_AIO_FREE;
  aio_list::append(&pc->aio_free_first, &pc->aio_free_last, a);
  pc->aio_free_cnt++;
  ost_cond_broadcast(&pc->aio_cond);
}

static void pcache_put_aio(pcache_t* pc, file_aio_t* a) {
  ost_mutex_lock(&pc->aio_mutex);
  put_aio_locked(pc, a);
  ost_mutex_unlock(&pc->aio_mutex);
}

// Page locked by the caller.
static void pcache_pend_aio(pcache_t* pc, pcache_ent_t* p, file_aio_t* a) {
  ost_mutex_lock(&pc->aio_mutex);
  a->state = FILE_AIO_PENDING;
  aio_list::append(&pc->aio_pend_first, &pc->aio_pend_last, a);
  pc->pend_cnt++;
  // A thread waiting for a block may now collect this one.
  ost_cond_broadcast(&pc->aio_cond);
  ost_mutex_unlock(&pc->aio_mutex);
  p->state |= PCE_STATE_AIO;
}

// AIO mutex held.
static void pcache_unpend_aio(pcache_t* pc, file_aio_t* a) {
  aio_list::unlink(&pc->aio_pend_first, &pc->aio_pend_last, a);
  pc->pend_cnt--;
}

// Tells waiters in pcache_iodone that some page's transfer ended.
static void io_ended(pcache_t* pc) {
  ost_mutex_lock(&pc->aio_mutex);
  pc->io_gen++;
  ost_cond_broadcast(&pc->aio_cond);
  ost_mutex_unlock(&pc->aio_mutex);
}

static pcache_ent_t* pcache_alloc_page(pcache_t* pc, uint32_t i) {
  pcache_ent_t* p = new (std::nothrow) pcache_ent_t();
  if (p == nullptr) return nullptr;
  if (pc->prealloc != nullptr) {
    p->data = pc->prealloc + static_cast<size_t>(i) * pc->pg_sz;
  } else {
    // An anonymous mapping is page-aligned and reads as zeros without
    // being written: a client's 128 pages (32 MiB) used to be zeroed at
    // every open, most of them never touched by a short transfer.
    void* mem =
        mmap(nullptr, pc->pg_sz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      delete p;
      return nullptr;
    }
    p->data = static_cast<char*>(mem);
  }
  ost_mutex_init(&p->mutex);
  p->state = PCE_STATE_ALLOC;
  p->pc = pc;
  ost_mutex_lock(&p->mutex);
  return p;
}

static void free_page_mem(pcache_t* pc, pcache_ent_t* p) {
  if (pc->own_pages) munmap(p->data, pc->pg_sz);
  ost_mutex_destroy(&p->mutex);
  delete p;
}

// ---- create, check, destroy ----

pcache_t* pcache_init(void* prealloc, uint32_t pg_sz, int pg_cnt, int aio_cnt, int* err) {
  file_io_aio_setup();
  if (pg_sz == 0 || pg_cnt <= 0 || aio_cnt <= 0) {
    *err = PCACHE_ERR_NOMEM;
    return nullptr;
  }
  pcache_t* pc = new (std::nothrow) pcache_t();
  if (pc == nullptr) {
    *err = PCACHE_ERR_NOMEM;
    return nullptr;
  }
  pc->pg_sz = pg_sz;
  pc->prealloc = static_cast<char*>(prealloc);
  pc->own_pages = prealloc == nullptr;
  pc->hash_mult = ost_prime_below(PCACHE_HASH_SIZE);
  pc->aio_cnt = pc->aio_free_cnt = static_cast<uint32_t>(aio_cnt);
  pc->aio = static_cast<file_aio_t*>(calloc(static_cast<size_t>(aio_cnt), sizeof(file_aio_t)));
  if (pc->aio == nullptr) {
    delete pc;
    *err = PCACHE_ERR_NOMEM;
    return nullptr;
  }
  for (int i = 0; i < aio_cnt; ++i) {
    file_aio_t* a = &pc->aio[i];
    a->state = FILE_AIO_FREE;
    aio_list::append(&pc->aio_free_first, &pc->aio_free_last, a);
  }
  ost_mutex_init(&pc->mutex);
  ost_mutex_init(&pc->add_mutex);
  ost_mutex_init(&pc->aio_mutex);
  ost_cond_init(&pc->free_cond);
  ost_cond_init(&pc->aio_cond);
  pcache_ent_t* last = nullptr;
  for (int i = 0; i < pg_cnt; ++i) {
    pcache_ent_t* p = pcache_alloc_page(pc, static_cast<uint32_t>(i));
    if (p == nullptr) {
      pcache_cleanup(pc, 0);
      *err = PCACHE_ERR_NOPAGE;
      return nullptr;
    }
    if (last)
      last->all_next = p;
    else
      pc->all_first = p;
    last = p;
    pc->pg_cnt++;
    ost_mutex_lock(&pc->mutex);
    pcache_insert_freepg(pc, p, 0);
    ost_mutex_unlock(&pc->mutex);
    ost_mutex_unlock(&p->mutex);
  }
  return pc;
}

static void pcache_check(const pcache_t* pc) {
  PGN_ASSERT(pc != nullptr && pc->pg_sz != 0 && pc->aio != nullptr);
}

int pcache_cleanup(pcache_t* pc, int flush) {
  pcache_check(pc);
  int rc = 0;
  if (flush) {
    rc = pcache_flush(pc, pc->own_pages ? pcache_free : nullptr, PCACHE_WAIT);
    if (rc < 0) return rc;
  }
  // Every transfer must end before the pages go: the kernel may still be
  // writing into them. A wait that keeps failing ends the loop; the cache is
  // then left allocated rather than freed under a transfer.
  int failures = 0;
  for (;;) {
    ost_mutex_lock(&pc->aio_mutex);
    uint32_t pending = pc->pend_cnt;
    ost_mutex_unlock(&pc->aio_mutex);
    if (pending == 0) break;
    int n = pcache_iolist_done(pc, static_cast<int>(pc->aio_cnt));
    if (n < 0) {
      if (++failures >= 3) {
        PC_WARN("%s: %u transfers cannot be waited for; cache left allocated", "pcache_cleanup",
                pending);
        return PCACHE_ERR_AIOWAIT;
      }
    } else {
      failures = 0;
    }
  }
  ost_mutex_lock(&pc->aio_mutex);
  PGN_ASSERT(pc->aio_free_cnt == pc->aio_cnt);
  ost_mutex_unlock(&pc->aio_mutex);

  for (pcache_waiter_t* w = pc->waiters; w != nullptr;) {
    pcache_waiter_t* next = w->next;
    delete w;
    w = next;
  }
  for (pcache_ent_t* p = pc->all_first; p != nullptr;) {
    pcache_ent_t* next = p->all_next;
    free_page_mem(pc, p);
    p = next;
  }
  free(pc->aio);
  ost_cond_destroy(&pc->aio_cond);
  ost_cond_destroy(&pc->free_cond);
  ost_mutex_destroy(&pc->aio_mutex);
  ost_mutex_destroy(&pc->add_mutex);
  ost_mutex_destroy(&pc->mutex);
  delete pc;
  return flush ? rc : 0;
}

uint32_t pcache_page_size(const pcache_t* pc) { return pc->pg_sz; }

uint32_t pcache_free_count(pcache_t* pc) {
  ost_mutex_lock(&pc->mutex);
  uint32_t n = pc->free_cnt;
  ost_mutex_unlock(&pc->mutex);
  return n;
}

// ---- transfers ----

// A failed transfer of a locked page. A read that failed may have written
// part of the buffer, so the page is zeroed: what it shows is never a mix of
// old and new data.
static void fail_page(pcache_t* pc, pcache_ent_t* p, int code, bool read) {
  p->state |= PCE_STATE_FAILED;
  p->state &= ~(PCE_STATE_INIO | PCE_STATE_AIO);
  p->usz = 0;
  p->aio_err = code;
  if (read) memset(p->data, 0, pc->pg_sz);
  pcache_undirty(pc, p);
  if (p->f != nullptr) file_io_set_error(p->f, code);
}

// A read that ended: the bytes past what it read belong to no binding.
static void read_done(pcache_t* pc, pcache_ent_t* p, uint32_t n) {
  if (n < pc->pg_sz) memset(p->data + n, 0, pc->pg_sz - n);
}

int pcache_iosubmit(pcache_t* pc, pcache_ent_t* p, int type, dmoff_t off, int len) {
  PGN_ASSERT(p->state & PCE_STATE_INIO);
  p->aio_err = 0;
  bool read = (type & PCACHE_IO_READ) != 0;
  file_t* f = p->f;
  int rc = 0;
  if (len < 0 || static_cast<uint32_t>(len) > pc->pg_sz || off < 0) rc = FILE_ERR_IO;
  if (rc == 0 && (p->state & PCE_STATE_ANON)) {
    type |= PCACHE_IO_ANON;
    if (f->swap_fd < 0) rc = file_io_anon_open(f);
  } else if (rc == 0) {
    if (off > LLONG_MAX - f->hdr_sz)
      rc = FILE_ERR_IO;
    else
      off += f->hdr_sz;
  }
  if (rc != 0) {
    fail_page(pc, p, rc, read);
    io_ended(pc);
    return rc;
  }
  if (type & PCACHE_IO_SYNC) {
    // A direct transfer needs no AIO block: it never waits for one.
    file_aio_t local;
    memset(&local, 0, sizeof local);
    rc = file_iosubmit(&local, f, type, p->data, off, static_cast<size_t>(len));
    if (rc < 0) {
      fail_page(pc, p, rc, read);
    } else {
      if (read) read_done(pc, p, static_cast<uint32_t>(rc));
      p->usz = static_cast<uint32_t>(rc);
      p->state &= ~(PCE_STATE_INIO | PCE_STATE_FAILED);
      pcache_undirty(pc, p);
    }
    io_ended(pc);
    return rc;
  }
  file_aio_t* a = pcache_get_aio(pc, p);
  if (a == nullptr) {
    fail_page(pc, p, PCACHE_ERR_AIOWAIT, read);
    io_ended(pc);
    return PCACHE_ERR_AIOWAIT;
  }
  rc = file_iosubmit(a, f, type, p->data, off, static_cast<size_t>(len));
  if (rc < 0) {
    pcache_put_aio(pc, a);
    fail_page(pc, p, rc, read);
    io_ended(pc);
    return rc;
  }
  p->aio = a;
  pcache_pend_aio(pc, p, a);
  return rc;
}

// The cache's parts of a collection pass (file_aio_collect).
static void collected(void* owner, file_aio_t* a, int err) {
  pcache_t* pc = static_cast<pcache_t*>(owner);
  ssize_t ret = aio_return64(&a->cb);
  bool read = a->cb.aio_lio_opcode == LIO_READ;
  pcache_ent_t* p = a->page;
  ost_mutex_lock(&p->mutex);
  p->state |= PCE_STATE_IODONE;
  if (err == 0 && ret >= 0) {
    if (read) read_done(pc, p, static_cast<uint32_t>(ret));
    p->usz = static_cast<uint32_t>(ret);
    p->state &= ~(PCE_STATE_INIO | PCE_STATE_FAILED);
    pcache_undirty(pc, p);
  } else {
    int code = errno_to_file_err(err != 0 ? err : EIO);
    char t[128];
    ost_errstr(err != 0 ? err : EIO, t, sizeof t);
    PC_WARN("%s: aio_failed - %s[%d]", "pcache_iolist_done", t, code);
    fail_page(pc, p, code, read);
    // A page nobody holds (read-ahead) is dropped now, so a later lookup
    // cannot find it and a later load fetches it afresh.
    if (p->refs == 0 && (p->state & PCE_STATE_BOUND)) {
      ost_mutex_lock(&pc->mutex);
      pcache_remove_activepg(pc, p);
      ost_mutex_unlock(&pc->mutex);
    }
  }
  p->state &= ~(PCE_STATE_AIO | PCE_STATE_IODONE);
  p->aio = nullptr;
  ost_mutex_unlock(&p->mutex);
  ost_mutex_lock(&pc->aio_mutex);
  pcache_unpend_aio(pc, a);
  put_aio_locked(pc, a);
  ost_mutex_unlock(&pc->aio_mutex);
}

// AIO mutex held: tells waiters in pcache_iodone that a pass ended.
static void collection_ended(void* owner) {
  pcache_t* pc = static_cast<pcache_t*>(owner);
  pc->io_gen++;
  ost_cond_broadcast(&pc->aio_cond);
}

int pcache_iolist_done(pcache_t* pc, int max) {
  pcache_check(pc);
  if (max <= 0) return 0;
  if (static_cast<uint32_t>(max) > pc->aio_cnt) max = static_cast<int>(pc->aio_cnt);
  // Blocks are marked as this thread's under the AIO mutex alone: locking
  // their pages there would invert the page-then-AIO lock order. A thread
  // that finds every block taken by others returns at once; pcache_iodone
  // waits for them itself.
  const file_aio_collector_t c = {
      .mutex = &pc->aio_mutex,
      .pending = &pc->aio_pend_first,
      .busy = nullptr,
      .finish = collected,
      .pass_end = collection_ended,
      .owner = pc,
      .fn = "pcache_iolist_done",
  };
  int n = file_aio_collect(&c, max);
  return n == FILE_ERR_AIO ? PCACHE_ERR_AIOWAIT : n;
}

int pcache_iodone(pcache_t* pc, pcache_ent_t* p) {
  while (p->state & PCE_STATE_INIO) {
    // The generation is read with the page locked, so a completion that
    // clears the page's transfer after this point also moves it on.
    ost_mutex_lock(&pc->aio_mutex);
    uint64_t gen = pc->io_gen;
    ost_mutex_unlock(&pc->aio_mutex);
    ost_mutex_unlock(&p->mutex);
    int n = pcache_iolist_done(pc, static_cast<int>(pc->aio_cnt));
    if (n == 0) {
      // Nothing to collect: the transfer is being collected by another
      // thread, or not yet queued (its submitter waits for a block). Wake on
      // a completion, or when a block is queued that nobody collects.
      ost_mutex_lock(&pc->aio_mutex);
      while (pc->io_gen == gen && !collectable(pc)) ost_cond_wait(&pc->aio_cond, &pc->aio_mutex);
      ost_mutex_unlock(&pc->aio_mutex);
    }
    ost_mutex_lock(&p->mutex);
    if (n < 0 && (p->state & PCE_STATE_INIO)) return PCACHE_ERR_AIOWAIT;
  }
  return p->aio_err;
}

// ---- dirty pages ----

int pcache_dirty(pcache_t* pc, pcache_ent_t* p, long long mark) {
  if (p->state & PCE_STATE_DIRTY) return 0;
  ost_mutex_lock(&pc->mutex);
  p->state |= PCE_STATE_DIRTY;
  p->dirty_mark = mark;
  dirty_list::append(&pc->dirty_first, &pc->dirty_last, p);
  pc->dirty_cnt++;
  ost_mutex_unlock(&pc->mutex);
  return 1;
}

int pcache_undirty(pcache_t* pc, pcache_ent_t* p) {
  if (!(p->state & PCE_STATE_DIRTY)) {
    p->dirty_mark = 0;
    return 0;
  }
  ost_mutex_lock(&pc->mutex);
  dirty_unlink(pc, p);
  ost_mutex_unlock(&pc->mutex);
  return 1;
}

int pcache_put_page(pcache_t* pc, pcache_ent_t* p, int type, long long mark) {
  (void)mark;
  if ((p->state & (PCE_STATE_BOUND | PCE_STATE_DIRTY)) != (PCE_STATE_BOUND | PCE_STATE_DIRTY))
    return 0;
  if (p->state & PCE_STATE_INIO) return 2;
  p->state |= PCE_STATE_INIO;
  int rc = pcache_iosubmit(
      pc, p, (type & PCACHE_WAIT) || (type & PCACHE_IO_SYNC) ? PCACHE_IO_SYNC : PCACHE_IO_WRITE,
      p->off, static_cast<int>(p->usz));
  return rc < 0 ? rc : 1;
}

// ---- free pages ----

// How long take_freepg may wait.
enum FreeWait {
  kWaitFree,  // until a page is free
  kWaitBusy,  // for a free page's lock or transfer, not for an empty list
  kNoWait,    // not at all (read-ahead): only a page that is ready now
};

// Takes a free page, returned locked and unbound, or NULL when the mode
// does not allow the wait that would be needed.
static pcache_ent_t* take_freepg(pcache_t* pc, FreeWait mode) {
  ost_mutex_lock(&pc->mutex);
  pcache_ent_t* p = nullptr;
  for (;;) {
    PC_TRACE("%s: free_cnt=%u, free_waits=%lld", "pcache_find_freepg", pc->free_cnt,
             static_cast<long long>(pc->free_waits));
    // First look: the head, if it can be taken without waiting. The cache
    // mutex is held, so the page lock may only be tried.
    p = pc->free_first;
    if (p != nullptr) {
      if (pthread_mutex_trylock(&p->mutex) == 0) {
        if (!(p->state & PCE_STATE_BOUND)) {
          pcache_remove_freepg(pc, p);
          break;
        }
        if (p->refs == 0 && !(p->state & (PCE_STATE_DIRTY | PCE_STATE_INIO))) {
          pcache_remove_freepg(pc, p);
          pcache_remove_activepg(pc, p);
          break;
        }
        ost_mutex_unlock(&p->mutex);
      }
      // Busy: moved to the tail, its state untouched (its lock is not held).
      free_list::unlink(&pc->free_first, &pc->free_last, p);
      free_list::append(&pc->free_first, &pc->free_last, p);
    }
    if (mode == kNoWait) {
      ost_mutex_unlock(&pc->mutex);
      return nullptr;
    }
    // Second look: the new head, waiting for its lock and transfer.
    p = pc->free_first;
    if (p != nullptr) {
      ost_mutex_unlock(&pc->mutex);
      ost_mutex_lock(&p->mutex);
      ost_mutex_lock(&pc->mutex);
      if (p->state & PCE_STATE_FREE) {
        pcache_remove_freepg(pc, p);
        if (!(p->state & PCE_STATE_BOUND) && p->refs == 0) break;
        if (p->refs == 0 && (p->state & (PCE_STATE_INIO | PCE_STATE_DIRTY))) {
          ost_mutex_unlock(&pc->mutex);
          pcache_iodone(pc, p);
          if (p->state & PCE_STATE_DIRTY) pcache_put_page(pc, p, PCACHE_WAIT, 0);
          ost_mutex_lock(&pc->mutex);
        }
        if (p->refs == 0 && !(p->state & PCE_STATE_FREE) &&
            !(p->state & (PCE_STATE_INIO | PCE_STATE_DIRTY))) {
          if (p->state & PCE_STATE_BOUND) pcache_remove_activepg(pc, p);
          break;
        }
        // Held again by someone (who returns it), or still busy.
        if (p->refs == 0 && !(p->state & PCE_STATE_FREE)) pcache_insert_freepg(pc, p, 0);
      }
      ost_mutex_unlock(&p->mutex);
      continue;
    }
    if (mode != kWaitFree) {
      ost_mutex_unlock(&pc->mutex);
      return nullptr;
    }
    for (pcache_waiter_t* w = pc->waiters; w != nullptr; w = w->next) {
      ost_mutex_unlock(&pc->mutex);
      w->fn(w->arg);
      ost_mutex_lock(&pc->mutex);
    }
    if (pc->free_first != nullptr) continue;
    pc->free_waits++;
    ost_cond_wait(&pc->free_cond, &pc->mutex);
  }
  p->state &= ~(PCE_STATE_FREE | PCE_STATE_ANON | PCE_STATE_RA | PCE_STATE_FAILED);
  p->usz = 0;
  p->aio_err = 0;
  ost_mutex_unlock(&pc->mutex);
  return p;
}

pcache_ent_t* pcache_find_freepg(pcache_t* pc, int spare) {
  (void)spare;
  pcache_check(pc);
  return take_freepg(pc, kWaitFree);
}

pcache_ent_t* pcache_get_freepg(pcache_t* pc) { return pcache_find_freepg(pc, 0); }

// Waits until the free list is not empty (without holding the add mutex, so
// that threads releasing pages through a lookup are never blocked by it).
static void wait_for_free(pcache_t* pc) {
  ost_mutex_lock(&pc->mutex);
  for (pcache_waiter_t* w = pc->waiters; w != nullptr && pc->free_first == nullptr; w = w->next) {
    ost_mutex_unlock(&pc->mutex);
    w->fn(w->arg);
    ost_mutex_lock(&pc->mutex);
  }
  if (pc->free_first == nullptr) {
    pc->free_waits++;
    ost_cond_wait(&pc->free_cond, &pc->mutex);
  }
  ost_mutex_unlock(&pc->mutex);
}

// ---- lookup and binding ----

static bool page_matches(const pcache_t* pc, const pcache_ent_t* p, const file_t* f, dmoff_t off,
                         int kind, int flags) {
  if (!(p->state & PCE_STATE_BOUND) || p->f != f || p->ino != f->ino || p->gen != f->gen ||
      p->type != kind || off < p->off)
    return false;
  dmoff_t d = off - p->off;
  if (flags & PCACHE_ANYOFF) return d < static_cast<dmoff_t>(pc->pg_sz);
  if (p->usz == 0) return d == 0;
  return d < static_cast<dmoff_t>(p->usz);
}

pcache_ent_t* pcache_find_page(pcache_t* pc, file_t* f, dmoff_t off, int kind, int flags) {
  pcache_check(pc);
  enum { kMaxCand = 16 };
  pcache_ent_t* cand[kMaxCand];
  int n = 0;
  // Candidates are chosen under the cache mutex, which guards the binding
  // fields; each is then confirmed under its own lock, taken after the cache
  // mutex is released.
  ost_mutex_lock(&pc->mutex);
  for (pcache_ent_t* p = pc->hash[pc_bucket(pc, f, off)]; p != nullptr && n < kMaxCand;
       p = p->hash_next) {
    if (p->f == f && p->ino == f->ino && p->gen == f->gen && p->type == kind && off >= p->off &&
        off - p->off < static_cast<dmoff_t>(pc->pg_sz))
      cand[n++] = p;
  }
  ost_mutex_unlock(&pc->mutex);
  for (int i = 0; i < n; ++i) {
    ost_mutex_lock(&cand[i]->mutex);
    if (page_matches(pc, cand[i], f, off, kind, flags)) return cand[i];
    ost_mutex_unlock(&cand[i]->mutex);
  }
  return nullptr;
}

// Binds a locked free page and returns it locked; add mutex held.
static void bind_page(pcache_t* pc, pcache_ent_t* p, file_t* f, dmoff_t off, int kind) {
  ost_mutex_lock(&pc->mutex);
  pcache_insert_activepg(pc, p, f, off, kind);
  ost_mutex_unlock(&pc->mutex);
}

// Find-or-add; with wait_free false, NULL when no page is free.
static pcache_ent_t* find_addpg(pcache_t* pc, file_t* f, dmoff_t off, int kind, int* created,
                                int flags, bool wait_free) {
  for (;;) {
    ost_mutex_lock(&pc->add_mutex);
    pcache_ent_t* p = pcache_find_page(pc, f, off, kind, flags);
    if (p != nullptr) {
      ost_mutex_unlock(&pc->add_mutex);
      *created = 0;
      return p;
    }
    p = take_freepg(pc, wait_free ? kWaitBusy : kNoWait);
    if (p != nullptr) {
      bind_page(pc, p, f, off, kind);
      ost_mutex_unlock(&pc->add_mutex);
      *created = 1;
      return p;
    }
    ost_mutex_unlock(&pc->add_mutex);
    if (!wait_free) return nullptr;
    wait_for_free(pc);
  }
}

pcache_ent_t* pcache_find_addpg(pcache_t* pc, file_t* f, dmoff_t off, int kind, int* created,
                                int flags) {
  pcache_check(pc);
  return find_addpg(pc, f, off, kind, created, flags, true);
}

pcache_ent_t* pcache_new_page(pcache_t* pc, file_t* f, dmoff_t off, int kind) {
  pcache_check(pc);
  off -= off % static_cast<dmoff_t>(pc->pg_sz);
  for (;;) {
    ost_mutex_lock(&pc->add_mutex);
    pcache_ent_t* p = take_freepg(pc, kWaitBusy);
    if (p != nullptr) {
      bind_page(pc, p, f, off, kind);
      ost_mutex_unlock(&pc->add_mutex);
      p->refs++;
      return p;
    }
    ost_mutex_unlock(&pc->add_mutex);
    wait_for_free(pc);
  }
}

// Takes a locked page off the free list, if it is on it.
static void unfree(pcache_t* pc, pcache_ent_t* p) {
  if (!(p->state & PCE_STATE_FREE)) return;
  ost_mutex_lock(&pc->mutex);
  pcache_remove_freepg(pc, p);
  ost_mutex_unlock(&pc->mutex);
}

static pcache_ent_t* load_page(pcache_t* pc, file_t* f, dmoff_t off, int sz, int flags,
                               bool wait_free, int* created) {
  pcache_ent_t* p = find_addpg(pc, f, off, PCACHE_KIND_DM, created, flags, wait_free);
  if (p == nullptr) return nullptr;
  // The reference comes first: it keeps the page from being reused while it
  // is unlocked below, waiting for its transfer.
  unfree(pc, p);
  p->refs++;
  if (*created) {
    if (flags & PCACHE_ANON) p->state |= PCE_STATE_ANON;
    p->state |= PCE_STATE_INIO;
    int type = (flags & PCACHE_WAIT) ? (PCACHE_IO_SYNC | PCACHE_IO_READ) : PCACHE_IO_READ;
    int rc = pcache_iosubmit(pc, p, type, p->off, sz);
    if (rc < 0)
      PC_WARN("%s: pcache_iosubmit f[%s] type[%x] off[%llu] sz[%d] failed - %d", "pcache_load_page",
              fname(f), type, static_cast<unsigned long long>(p->off), sz, rc);
  } else if (flags & PCACHE_WAIT) {
    pcache_iodone(pc, p);
  }
  return p;
}

pcache_ent_t* pcache_load_page(pcache_t* pc, file_t* f, dmoff_t off, int sz, int spare, int flags) {
  (void)spare;
  pcache_check(pc);
  int created = 0;
  return load_page(pc, f, off, sz, flags, true, &created);
}

pcache_ent_t* pcache_get_page(pcache_t* pc, file_t* f, dmoff_t off, uint32_t usz, int spare,
                              int flags) {
  pcache_check(pc);
  PGN_ASSERT(usz <= pc->pg_sz);
  return pcache_load_page(pc, f, off, static_cast<int>(usz), spare, flags);
}

pcache_ent_t* pcache_get_page_ra(pcache_t* pc, file_t* f, dmoff_t off, int spare, int n,
                                 int flags) {
  (void)spare;
  pcache_check(pc);
  int created = 0;
  pcache_ent_t* p = load_page(pc, f, off, static_cast<int>(pc->pg_sz), flags, true, &created);
  if (p == nullptr || !created || !(p->state & PCE_STATE_INIO)) return p;
  // The first page is loading asynchronously; bring the following ones in
  // behind it. The reference taken above keeps it ours while unlocked.
  ost_mutex_unlock(&p->mutex);
  const dmoff_t psz = static_cast<dmoff_t>(pc->pg_sz);
  for (int i = 1; i <= n; ++i) {
    if (off > LLONG_MAX - static_cast<dmoff_t>(i) * psz) break;
    dmoff_t o = off + static_cast<dmoff_t>(i) * psz;
    pcache_ent_t* q = pcache_find_page(pc, f, o, PCACHE_KIND_DM, 0);
    if (q != nullptr) {
      ost_mutex_unlock(&q->mutex);
      break;
    }
    int qc = 0;
    q = load_page(pc, f, o, static_cast<int>(pc->pg_sz), flags & ~PCACHE_WAIT, false, &qc);
    if (q == nullptr) break;
    q->state |= PCE_STATE_RA;
    pcache_freepg(pc, q, 0);
    ost_mutex_unlock(&q->mutex);
    if (!qc) break;
  }
  ost_mutex_lock(&p->mutex);
  pcache_iodone(pc, p);
  return p;
}

pcache_ent_t* pcache_lookup_page(pcache_t* pc, file_t* f, dmoff_t off, int kind, int flags) {
  pcache_ent_t* p = pcache_find_page(pc, f, off, kind, flags);
  if (p == nullptr) return nullptr;
  unfree(pc, p);
  p->refs++;
  if (flags & PCACHE_WAIT) pcache_iodone(pc, p);
  return p;
}

pcache_ent_t* pcache_hold_page(pcache_t* pc, pcache_ent_t* p, uint32_t gen) {
  ost_mutex_lock(&p->mutex);
  if ((p->state & PCE_STATE_BOUND) && p->gen == gen) {
    pcache_iodone(pc, p);
    if ((p->state & PCE_STATE_BOUND) && p->gen == gen) return p;
  }
  ost_mutex_unlock(&p->mutex);
  return nullptr;
}

// ---- release ----

int pcache_freepg(pcache_t* pc, pcache_ent_t* p, int spare) {
  (void)spare;
  if (p->state & PCE_STATE_FREE) {
    if (p->refs != 0)
      PC_WARN("%s: pce[%p] f[%s] off[%llu] usz[%d] state[%x] refs[%d]", "pcache_freepg",
              static_cast<void*>(p), fname(p->f), static_cast<unsigned long long>(p->off),
              static_cast<int>(p->usz), p->state, static_cast<int>(p->refs));
    return 0;
  }
  PGN_ASSERT(p->refs > 0);
  if (--p->refs == 0) {
    ost_mutex_lock(&pc->mutex);
    if ((p->state & PCE_STATE_FAILED) && (p->state & PCE_STATE_BOUND) &&
        !(p->state & PCE_STATE_INIO))
      pcache_remove_activepg(pc, p);
    pcache_insert_freepg(pc, p, 0);
    ost_mutex_unlock(&pc->mutex);
  }
  return 1;
}

int pcache_relpg(pcache_t* pc, pcache_ent_t* p, int spare) {
  ost_mutex_lock(&p->mutex);
  int rc = pcache_freepg(pc, p, spare);
  ost_mutex_unlock(&p->mutex);
  return rc;
}

int pcache_free(pcache_t* pc, pcache_ent_t* p) {
  if (!(p->state & PCE_STATE_BOUND)) return PCACHE_ERR_NOPAGE;
  ost_mutex_lock(&pc->mutex);
  pcache_remove_activepg(pc, p);
  ost_mutex_unlock(&pc->mutex);
  return 0;
}

// ---- flushing ----

// Writes back one locked page; counts it. Returns the count added or a
// negative code.
static int flush_one(pcache_t* pc, pcache_ent_t* p, pcache_flush_cb cb, int type) {
  int counted = 0;
  int rc = pcache_put_page(pc, p, type, 0);
  if (rc < 0) return rc;
  if (rc == 1) counted = 1;
  if (rc == 2) {
    if (!(type & PCACHE_WAIT)) return 0;
    pcache_iodone(pc, p);
    counted = 1;
  }
  if ((type & PCACHE_WAIT) && cb != nullptr) {
    // Reads in flight are waited for too: a callback that unbinds must never
    // unbind a page the kernel is still filling.
    pcache_iodone(pc, p);
    cb(pc, p);
  }
  return counted;
}

static int flush_list(pcache_t* pc, const std::vector<pcache_ent_t*>& pages, const file_t* only,
                      pcache_flush_cb cb, int type) {
  int count = 0;
  for (pcache_ent_t* p : pages) {
    ost_mutex_lock(&p->mutex);
    if (only != nullptr && (!(p->state & PCE_STATE_BOUND) || p->f != only || p->gen != only->gen)) {
      ost_mutex_unlock(&p->mutex);
      continue;
    }
    int rc = flush_one(pc, p, cb, type);
    ost_mutex_unlock(&p->mutex);
    if (rc < 0) return rc;
    count += rc;
  }
  return count;
}

int pcache_flush(pcache_t* pc, pcache_flush_cb cb, int type) {
  pcache_check(pc);
  std::vector<pcache_ent_t*> pages;
  pages.reserve(pc->pg_cnt);
  for (pcache_ent_t* p = pc->all_first; p != nullptr; p = p->all_next) pages.push_back(p);
  return flush_list(pc, pages, nullptr, cb, type);
}

int pcache_flush_file(file_t* f, pcache_flush_cb cb, int type) {
  PGN_ASSERT(f != nullptr && f->magic == FILE_IO_MAGIC);
  pcache_t* pc = f->pc;
  if (pc == nullptr) return 0;  // no page was ever bound to it
  std::vector<pcache_ent_t*> pages;
  ost_mutex_lock(&pc->mutex);
  pages.reserve(f->page_cnt);
  for (pcache_ent_t* p = f->pg_first; p != nullptr; p = p->file_next) pages.push_back(p);
  ost_mutex_unlock(&pc->mutex);
  return flush_list(pc, pages, f, cb, type);
}

int pcache_flush_dirty(pcache_t* pc, int type, long long mark) {
  pcache_check(pc);
  std::vector<pcache_ent_t*> pages;
  ost_mutex_lock(&pc->mutex);
  for (pcache_ent_t* p = pc->dirty_first; p != nullptr; p = p->dirty_next) pages.push_back(p);
  ost_mutex_unlock(&pc->mutex);
  int rc = flush_list(pc, pages, nullptr, nullptr, type);
  ost_mutex_lock(&pc->mutex);
  pc->flush_mark = mark;
  ost_mutex_unlock(&pc->mutex);
  return rc;
}

// ---- small operations ----

int pcache_set_anon(pcache_ent_t* p) {
  p->state |= PCE_STATE_ANON;
  return 0;
}

int pcache_clear_anon(pcache_ent_t* p) {
  p->state &= ~PCE_STATE_ANON;
  return 0;
}

int pcache_add_waiter(pcache_t* pc, pcache_waiter_fn fn, void* arg) {
  pcache_waiter_t* w = new (std::nothrow) pcache_waiter_t();
  if (w == nullptr) return PCACHE_ERR_NOMEM;
  w->fn = fn;
  w->arg = arg;
  ost_mutex_lock(&pc->mutex);
  // Appended, so waiters run in the order they were added.
  pcache_waiter_t** tail = &pc->waiters;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = w;
  pc->waiter_cnt++;
  ost_mutex_unlock(&pc->mutex);
  return 0;
}
