// The page cache: fixed-size pages of file data in memory, keyed by a file
// (`file_t`, file_io.h) and a page-aligned offset, filled from (and written
// back to) their file with POSIX asynchronous I/O.
//
// Pages are found through a hash of 16384 buckets, handed out locked and
// reference-counted, and reused in the order their last reference was dropped
// (a released page stays bound, so its data can be found again until it is
// reused). A page loaded from its file may bring up to n following pages in
// behind it (read-ahead). No thread is started: completions are collected by
// whichever caller needs a block, a page or a free page.
//
// Ownership and lifetimes: the cache owns its pages, their buffers (unless
// preallocated memory was given; then the caller owns it and keeps it alive
// until `pcache_cleanup` returns) and its AIO blocks. A page pointer stays
// valid until `pcache_cleanup`; what it holds is only stable while the caller
// holds its lock and a reference. A file must stay open while any of its pages
// is bound: release them with `pcache_flush_file(f, pcache_free, PCACHE_WAIT)`
// before `file_io_close`.
//
// Locks: the add mutex (one page bound per file, offset and kind), each page's
// mutex (state, refs, usz, data, digest, aio_err), the cache mutex (lists,
// hash, counts; the page's binding fields are changed under both the page's
// mutex and the cache mutex) and the AIO mutex (AIO block lists), taken in
// that order. A caller holds no page lock when it calls a function that hands
// a page out (get, load, lookup, find, new); functions that take a page take
// it locked.
//
// Loads: the bytes of a page beyond what its load read are zero, so a page
// never shows data of an earlier binding. A page whose load fails is still
// handed out, with state PCE_STATE_FAILED, used size 0 and zeroed data, and
// the file's error word set; it is unbound when its last reference is
// dropped (at once for a read-ahead page), so a later load starts afresh
// instead of finding the failed page. Read-ahead never waits for a free page:
// it stops when none is free.
//
// Results are 0 (or a count) on success and a negative code of
// plugin/xcomm/dm_error.h on failure.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "plugin/datamover/file_io.h"
#include "plugin/xcomm/dm_error.h"

// Page state bits.
enum : uint16_t {
  PCE_STATE_ALLOC = 0x0001,   // set at creation, never cleared
  PCE_STATE_FREE = 0x0002,    // on the free list
  PCE_STATE_BOUND = 0x0004,   // in the hash, holding data of a file
  PCE_STATE_DIRTY = 0x0008,   // on the dirty list
  PCE_STATE_ANON = 0x0010,    // backed by the file's swap file
  PCE_STATE_AIO = 0x0020,     // asynchronous transfer pending; the data mover
                              //   also sets it while a reply is received
                              //   into the page
  PCE_STATE_IODONE = 0x0040,  // being collected
  PCE_STATE_INIO = 0x0080,    // a transfer started and not completed
  PCE_STATE_RA = 0x0100,      // loaded by read-ahead
  PCE_STATE_FAILED = 0x0800,  // the last transfer failed
};

// Transfer types of `pcache_iosubmit` and `pcache_put_page`.
enum {
  PCACHE_IO_WRITE = 0x00,
  PCACHE_IO_READ = 0x01,
  PCACHE_IO_ANON = 0x10,
  PCACHE_IO_SYNC = 0x20,
};

// Lookup flags.
enum {
  PCACHE_ANON = 0x0001,    // a page created by this load uses the swap file
  PCACHE_ANYOFF = 0x0002,  // match any offset within a page's size
  PCACHE_WAIT = 0x1000,    // synchronous loads; wait for found transfers
};

// The data mover's page kind.
enum { PCACHE_KIND_DM = 1 };

enum { PCACHE_HASH_SIZE = 16384 };

struct pcache_t;

struct pcache_ent_t {
  file_aio_t* aio;           // block of the transfer in flight, or NULL
  pthread_mutex_t mutex;     // the page's lock
  file_t* f;                 // file bound to (page and cache mutex)
  uint32_t gen;              // the file's generation when bound
  uint64_t ino;              // the file's inode when bound
  uint16_t state;            // PCE_STATE_* (page mutex)
  uint16_t type;             // page kind
  int32_t aio_err;           // code of the last failed transfer
  uint32_t refs;             // references handed out
  uint32_t usz;              // valid bytes from the page's start
  dmoff_t off;               // file offset of the first byte (page multiple)
  long long dirty_mark;      // mark given to pcache_dirty
  unsigned char digest[16];  // the cache's user's (the data mover's MD5)
  pcache_t* pc;              // owning cache
  pcache_ent_t* all_next;    // all pages (fixed after init)
  pcache_ent_t* hash_next;   // hash chain (cache mutex)
  pcache_ent_t* hash_prev;
  pcache_ent_t* free_next;  // free list (cache mutex)
  pcache_ent_t* free_prev;
  pcache_ent_t* file_next;  // the file's page list (cache mutex)
  pcache_ent_t* file_prev;
  pcache_ent_t* dirty_next;  // dirty list (cache mutex)
  pcache_ent_t* dirty_prev;
  uint32_t bucket;  // hash bucket while bound (cache mutex)
  char* data;       // pg_sz bytes, page-aligned
};

typedef void (*pcache_waiter_fn)(void* arg);
typedef int (*pcache_flush_cb)(pcache_t* pc, pcache_ent_t* pce);

struct pcache_waiter_t {
  pcache_waiter_fn fn;
  void* arg;
  pcache_waiter_t* next;
};

struct pcache_t {
  pthread_mutex_t mutex;      // cache mutex
  pthread_mutex_t add_mutex;  // serialises find-or-add
  pthread_mutex_t aio_mutex;  // AIO block lists
  pthread_cond_t free_cond;   // a page went on the free list (cache mutex)
  pthread_cond_t aio_cond;    // an AIO block became free or a transfer
                              //   completed (AIO mutex)
  file_aio_t* aio;            // the AIO blocks
  uint32_t hash_mult;         // largest prime <= 16384 (16381)
  uint32_t pg_sz;             // page size (fixed)
  uint32_t waiter_cnt;
  uint32_t aio_cnt;       // AIO blocks in all (fixed)
  uint32_t aio_free_cnt;  // AIO mutex
  uint32_t pend_cnt;      // AIO transfers pending (AIO mutex)
  uint64_t io_gen;        // completed transfers so far (AIO mutex)
  uint32_t pg_cnt;        // pages in all (fixed)
  uint32_t free_cnt;      // cache mutex; read with pcache_free_count
  uint32_t hashed_cnt;
  uint32_t dirty_cnt;
  long long flush_mark;
  pcache_waiter_t* waiters;
  file_aio_t* aio_free_first;  // AIO mutex
  file_aio_t* aio_free_last;
  file_aio_t* aio_pend_first;
  file_aio_t* aio_pend_last;
  pcache_ent_t* all_first;   // fixed after init
  pcache_ent_t* free_first;  // cache mutex
  pcache_ent_t* free_last;
  pcache_ent_t* hash[PCACHE_HASH_SIZE];
  pcache_ent_t* dirty_first;
  pcache_ent_t* dirty_last;
  uint32_t bucket_cnt[PCACHE_HASH_SIZE];
  char* prealloc;       // caller's page memory, or NULL
  int own_pages;        // 1 when the cache allocated the buffers
  uint64_t free_waits;  // waits for a free page
};

// Creates a cache of pg_cnt pages of pg_sz bytes with aio_cnt AIO blocks.
// prealloc, when not NULL, is page-aligned memory of pg_cnt * pg_sz bytes
// that the pages use (owned by the caller). Sets POSIX AIO up for the
// process on first use (`file_io_aio_setup`). Returns the cache, or NULL with
// *err = PCACHE_ERR_NOMEM (also for a zero size or count) or
// PCACHE_ERR_NOPAGE; *err is untouched on success.
pcache_t* pcache_init(void* prealloc, uint32_t pg_sz, int pg_cnt, int aio_cnt, int* err);

// Frees the cache. With flush, first writes back dirty pages and waits
// (unbinding every page when the cache owns its buffers); a flush error is
// returned and nothing is freed. Then waits for every transfer in flight.
// Returns the flush count (0 without flush). If transfers cannot be waited
// for, returns PCACHE_ERR_AIOWAIT and deliberately leaves the cache allocated
// (in-flight transfers may still write into its pages).
// REQUIRES: no other thread uses the cache; no page is referenced.
int pcache_cleanup(pcache_t* pc, int flush);

// The page size, and the number of pages on the free list now.
uint32_t pcache_page_size(const pcache_t* pc);
uint32_t pcache_free_count(pcache_t* pc);

// Gets the page of (f, off) (off page-aligned), loading usz bytes
// (REQUIRES usz <= page size) when the page is not cached: synchronously with
// PCACHE_WAIT, else asynchronously. Returns the page locked, referenced and
// off the free list (waiting for a free page if need be); a failed load is
// still returned (see above). The spare argument is ignored.
pcache_ent_t* pcache_get_page(pcache_t* pc, file_t* f, dmoff_t off, uint32_t usz, int spare,
                              int flags);

// As pcache_get_page for a whole page; when the page had to be loaded
// asynchronously (no PCACHE_WAIT), also starts asynchronous loads of up to n
// following pages that are not cached (stopping at the first cached one, or
// when no page is free), then waits for the first page.
pcache_ent_t* pcache_get_page_ra(pcache_t* pc, file_t* f, dmoff_t off, int spare, int n, int flags);

// Finds or binds the page of (f, off) and, when bound afresh, loads sz bytes.
// Returns it locked and referenced. A found page is waited for with
// PCACHE_WAIT and taken off the free list.
pcache_ent_t* pcache_load_page(pcache_t* pc, file_t* f, dmoff_t off, int sz, int spare, int flags);

// Finds a cached page (no load). With PCACHE_WAIT its transfer is waited for.
// Returns it locked, referenced and off the free list, or NULL.
pcache_ent_t* pcache_lookup_page(pcache_t* pc, file_t* f, dmoff_t off, int kind, int flags);

// Finds a cached page and returns it locked, without a new reference. The
// caller must not hold any page lock.
pcache_ent_t* pcache_find_page(pcache_t* pc, file_t* f, dmoff_t off, int kind, int flags);

// Finds (under the add mutex) or binds afresh the page of (f, off, kind);
// *created tells which. Returns it locked (no new reference), or NULL when no
// free page can be had. The caller must not hold any page lock.
pcache_ent_t* pcache_find_addpg(pcache_t* pc, file_t* f, dmoff_t off, int kind, int* created,
                                int flags);

// Binds a free page to (f, off rounded down to a page, kind) without looking
// for an existing one; returns it locked and referenced.
pcache_ent_t* pcache_new_page(pcache_t* pc, file_t* f, dmoff_t off, int kind);

// Takes a page off the free list, unbinding it (waiting for its transfer and
// writing it back first if needed); waits while no page is free. Returns it
// locked, unbound, unreferenced. The caller must not hold any page lock.
pcache_ent_t* pcache_find_freepg(pcache_t* pc, int spare);
pcache_ent_t* pcache_get_freepg(pcache_t* pc);

// Writes a dirty page back (page locked by the caller). 0 nothing to write, 1
// written or started, 2 transfer already in progress, or a negative code.
int pcache_put_page(pcache_t* pc, pcache_ent_t* pce, int type, long long mark);

// Writes back every page (or one file's, or the dirty ones). With PCACHE_WAIT
// busy pages are waited for and counted, and each page is then passed to cb
// (under its lock) when cb is given; without it busy pages are skipped. The
// caller must not hold any page lock. Returns the count or the first
// negative result.
int pcache_flush(pcache_t* pc, pcache_flush_cb cb, int type);
int pcache_flush_file(file_t* f, pcache_flush_cb cb, int type);
int pcache_flush_dirty(pcache_t* pc, int type, long long mark);

// Marks a locked page dirty (1) or finds it already dirty (0).
int pcache_dirty(pcache_t* pc, pcache_ent_t* pce, long long mark);
// Clears a locked page's dirty mark: 1 when it was dirty, else 0.
int pcache_undirty(pcache_t* pc, pcache_ent_t* pce);

// Drops one reference of a locked page; at 0 the page goes to the tail of the
// free list (still bound, unless its last transfer failed). 1 when a reference
// was dropped, 0 for a page already free (logged when it has references).
int pcache_freepg(pcache_t* pc, pcache_ent_t* pce, int spare);
// As pcache_freepg, taking and releasing the page lock itself.
int pcache_relpg(pcache_t* pc, pcache_ent_t* pce, int spare);

// Unbinds a locked page: 0, or PCACHE_ERR_NOPAGE when it was not bound.
// Suitable as a flush callback.
int pcache_free(pcache_t* pc, pcache_ent_t* pce);

// Waits until the locked page's transfer has completed (the lock is dropped
// while waiting). Returns the page's aio_err.
int pcache_iodone(pcache_t* pc, pcache_ent_t* pce);

// Collects up to max finished transfers, waiting (aio_suspend) for one when
// none has finished (one pass of `file_aio_collect`). The caller holds no
// page lock. Returns how many it completed (0 with none to collect, or when
// every pending transfer is being collected by another thread), or
// PCACHE_ERR_AIOWAIT when the wait failed and none had finished.
int pcache_iolist_done(pcache_t* pc, int max);

// Starts a transfer of the locked page (REQUIRES PCE_STATE_INIO set). While
// it waits for a free AIO block it lets go of the page lock (the page keeps
// PCE_STATE_INIO), so the caller re-checks what others may change.
// Synchronous: the byte count or a negative code; asynchronous: >= 0 when
// queued, or a negative code. A failure marks the page failed (see above).
// REQUIRES len <= page size.
int pcache_iosubmit(pcache_t* pc, pcache_ent_t* pce, int type, dmoff_t off, int len);

// Locks the page; when it is still bound with generation gen, waits for its
// transfer and returns it locked, else unlocks it and returns NULL.
pcache_ent_t* pcache_hold_page(pcache_t* pc, pcache_ent_t* pce, uint32_t gen);

int pcache_set_anon(pcache_ent_t* pce);
int pcache_clear_anon(pcache_ent_t* pce);

// Adds fn(arg), called before a thread waits for a free page. 0 or
// PCACHE_ERR_NOMEM.
int pcache_add_waiter(pcache_t* pc, pcache_waiter_fn fn, void* arg);
