// Local files of the data mover: shadow files with direct and asynchronous
// transfers, an optional header and an optional swap file beside each file,
// and a general pool of asynchronous I/O blocks.
//
// Files are created in a private directory of the effective user under the
// temporary directory: "<tmp>/dm-<euid>", mode 0700, owned by the user and
// not a symbolic link ("<tmp>" is $TMPDIR when it is an absolute path, else
// "/tmp"; `file_io_set_base_dir` overrides it). The directory is checked, and
// created when missing, on every open: a directory that is a link, is owned
// by someone else or cannot be made private is refused (FILE_ERR_OPEN), so a
// file of ours is never created in a place another user controls.
// `file_io_delete` and `file_io_remove_dirs` act only below that directory.
//
// Results are ints: 0 or a byte count on success, a FILE_ERR_* code
// (plugin/xcomm/dm_error.h) on failure. Diagnostic lines go through the
// stdmsg forwarders at WARNING.
//
// Asynchronous transfers use POSIX AIO (glibc, librt). The page cache sets
// AIO up process-wide (`aio_init`); this module works with the defaults too.
//
// Thread safety: a `file_t` has no lock of its own. Its transfers may run from
// several threads at once (pread/pwrite and AIO are positional); its error
// word and pending count are atomics; its page list and page count belong to
// the page cache, which guards them with its cache mutex. Opening, closing
// and the header functions must not race with other use of the same file.
// A pool (`file_aio_cb_t`) may be used from any number of threads.
#pragma once

#include <aio.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <atomic>

// A file offset of the data mover (signed 64 bits, printed with %lld/%llu).
typedef long long dmoff_t;

struct pcache_ent_t;
struct pcache_t;

enum : uint32_t { FILE_IO_MAGIC = 0xfeedface };

// Transfer types of `file_iosubmit`, `file_aio_setup` and `file_aio_submit`:
// 0 write, 1 read, plus the two modifier bits.
enum {
  FILE_IO_WRITE = 0x00,
  FILE_IO_READ = 0x01,
  FILE_IO_SWAP = 0x10,  // asynchronous transfer on the swap file's descriptor
  FILE_IO_SYNC = 0x20,  // synchronous (direct) transfer
};

// Returned by `file_io_anon_open` when the swap file's path does not fit.
enum { FILE_ERR_NAMELEN = -512 };

// The longest path of a file (its name field holds this plus the NUL).
enum { FILE_IO_NAME_MAX = 254 };

struct file_t {
  int fd;                              // the file's descriptor; -1 once closed
  int swap_fd;                         // the swap file's descriptor; -1 until opened
  int flags;                           // open flags given at creation
  uint32_t page_cnt;                   // page-cache pages bound to it (cache mutex)
  int hdr_sz;                          // header size; page offsets start after it
  std::atomic<uint64_t> aio_pend_cnt;  // pool requests pending for it
  uint64_t ino;                        // inode number at open
  uint32_t gen;                        // process-wide open counter at open
  pcache_ent_t* pg_first;              // the page cache's list of its pages
  pcache_ent_t* pg_last;               //   (guarded by that cache's mutex)
  std::atomic<pcache_t*> pc;           // that cache, from the first page bound
  std::atomic<int> error;              // first asynchronous error; 0 when clear
  char name[FILE_IO_NAME_MAX + 1];     // the file's path
  struct stat st;                      // fstat at open
  uint32_t magic;                      // FILE_IO_MAGIC while valid
  char* header;                        // hdr_sz bytes, the in-memory header copy
};

// One asynchronous I/O block.
struct file_aio_t {
  struct aiocb64 cb;   // the request; notification SIGEV_NONE
  file_t* f;           // the request's file (pool blocks)
  pcache_ent_t* page;  // the request's page (page-cache blocks)
  file_aio_t* next;    // free or pending list links
  file_aio_t* prev;
  uint32_t state;  // FILE_AIO_FREE, FILE_AIO_PENDING, both clear = bound
};

enum : uint32_t {
  FILE_AIO_FREE = 0x01,
  FILE_AIO_PENDING = 0x02,
  FILE_AIO_COLLECTING = 0x04,  // taken by a thread collecting completions
};

struct file_aio_cb_t;
// Completion callback of a pool: (pool, block, the request's errno or 0).
typedef void (*file_aio_done_fn)(file_aio_cb_t* cb, file_aio_t* aio, int err);

// A pool of asynchronous I/O blocks. Fields are the pool's own; callers use
// the functions below.
struct file_aio_cb_t {
  pthread_mutex_t mutex;        // guards the lists and aio_free_cnt
  pthread_cond_t freed;         // signalled when a block becomes free or a
                                //   collection ends
  file_aio_t* aio;              // the blocks
  int aio_cnt;                  // number of blocks
  file_aio_done_fn io_is_done;  // completion callback
  file_aio_t* free_first;       // free list
  file_aio_t* free_last;
  int aio_free_cnt;
  file_aio_t* pend_first;  // pending list
  file_aio_t* pend_last;
  std::atomic<uint64_t> pend_cnt;  // pending requests
  uint64_t collect_gen;            // completions collected so far (mutex)
  // Statistics, for debugging only (mutex).
  uint64_t submits, sync_submits, failures, suspends, completions;
};

// Sets POSIX AIO up for the process once, before its first request (the
// settings of the first aio_init before any request win): 8 helper threads,
// 256 simultaneous requests, 3600 s idle. Under ThreadSanitizer one helper
// thread: glibc starts further helpers from inside a helper, a thread the
// sanitizer never saw created, and that crashes it. Called by `pcache_init`,
// `file_aio_init` and asynchronous submissions; callable by anyone.
void file_io_aio_setup(void);

// Sets the directory under which the private shadow directory is made
// (default: $TMPDIR if absolute, else "/tmp"). NULL restores the default.
// Meant for start-up and tests; affects files opened afterwards.
void file_io_set_base_dir(const char* dir);

// Writes the private directory's path ("<tmp>/dm-<euid>") into buf (size
// bytes), creating and checking it. 0, FILE_ERR_OPEN when it cannot be made
// safe, or FILE_ERR_NAMELEN when the path does not fit.
int file_io_dir(char* buf, size_t size);

// Creates a new unique file "<dir>/shadow_XXXXXX" (mode 0600) in the private
// directory, with an in-memory header of hdr_sz bytes (read from the file when
// hdr_sz > 0). flags are remembered for the swap file and for writing the
// header at close. Returns the file (owned by the caller, released with
// `file_io_close`) with *err = 0, or NULL with *err = FILE_ERR_NOMEM,
// FILE_ERR_OPEN, FILE_ERR_STAT or FILE_ERR_NOTFILE.
file_t* file_io_open(int hdr_sz, int flags, int* err);

// Writes the header when the file has one and was opened with O_RDWR or
// O_CREAT, closes the descriptors and frees the object (even on failure).
// REQUIRES: no transfer of the file is pending; the page cache holds none of
// its pages. Returns 0, the header write's code, or close's result.
int file_io_close(file_t* f);

// Direct transfers at a data offset (the header is not skipped here).
// file_io_rd: bytes read (0 at or past the end), or FILE_ERR_IO (also stored
//   in the error word). A length above INT_MAX or a negative offset is
//   refused with FILE_ERR_IO (the result could not report the count).
// file_io_wrt: bytes written, or FILE_ERR_NOSPC / FILE_ERR_IO (error word
//   too, logged). A negative length or offset is refused with FILE_ERR_IO.
int file_io_rd(file_t* f, void* buf, dmoff_t off, size_t len);
int file_io_wrt(file_t* f, const void* buf, dmoff_t off, int len);

// The header: read hdr_sz bytes at offset 0, or write them. 0, or
// FILE_ERR_HDRIO (FILE_ERR_NOSPC for ENOSPC on writing; the error word is
// set on a failed write).
int file_io_rdhdr(file_t* f);
int file_io_wrhdr(file_t* f);

// Opens the swap file "<name>.swp" with the file's flags (mode 0700, never
// following a link). 0 (also when already open), FILE_ERR_NAMELEN when the
// path would not fit, FILE_ERR_AOPEN on failure.
int file_io_anon_open(file_t* f);

// Unlinks path, which must lie strictly inside the private directory: an
// absolute path that begins with the directory, whose remaining components
// are neither empty, "." nor "..", and none of whose intermediate components
// is a link. 0, or FILE_ERR_DELETE (logged), also for any path outside.
int file_io_delete(const char* path);

// Removes path's parent directories upward while they lie strictly below
// `top` (itself strictly inside the private directory, checked as by
// `file_io_delete`) and are empty. Never removes `top`. Returns the number of
// directories removed, or FILE_ERR_DELETE for a path outside `top`.
int file_io_remove_dirs(const char* path, const char* top);

// fsync's result (0 or -1 with errno).
int file_io_sync(file_t* f);

// Sets the file's error word unless it already holds one (the first error
// wins). Returns the word's value afterwards.
int file_io_set_error(file_t* f, int code);

// Submits one transfer of len bytes at data offset off on a block owned by the
// caller (REQUIRES: aio, f and buf not NULL, f valid).
// - type with FILE_IO_SYNC: a direct read or write on the main descriptor;
//   returns the byte count or the code.
// - otherwise: fills aio->cb (swap descriptor with FILE_IO_SWAP) and starts
//   aio_read64 / aio_write64; returns 0 (the caller collects the completion
//   with aio_error64/aio_return64) or FILE_ERR_IO (logged).
// Any other type gives FILE_ERR_IO ("unknown type").
int file_iosubmit(file_aio_t* aio, file_t* f, int type, void* buf, dmoff_t off, size_t len);

// The pool. REQUIRES cnt > 0 and a callback; NULL on allocation failure.
file_aio_cb_t* file_aio_init(unsigned cnt, file_aio_done_fn io_is_done);
// Takes a free block and binds it to f; waits for a completion while none is
// free. NULL only when collecting completions fails (aio_suspend).
file_aio_t* file_get_aio(file_aio_cb_t* cb, file_t* f);
// Fills the block's request for the block's file; 0.
int file_aio_setup(file_aio_t* aio, int type, void* buf, dmoff_t off, size_t len);
// Sets up and starts a bound block. Asynchronous: queued, 0 (the completion
// callback and the release follow in `file_aio_wait_done`). Synchronous: waits
// for it, returns the request's result (bytes or -1) and releases the block.
// A failed start gives FILE_ERR_IO (logged) and releases the block.
int file_aio_submit(file_aio_cb_t* cb, file_aio_t* aio, int type, void* buf, dmoff_t off,
                    size_t len);
// Collects up to max finished requests, waiting for at least one when some are
// pending: for each, the callback (which may read the result with
// aio_return64 on the block), the release, and on failure the file's
// error word (FILE_ERR_NOSPC or FILE_ERR_AIO). One pass of
// `file_aio_collect`; when another thread collects everything pending, it
// waits for that pass to end and returns 0. Returns how many it collected
// (0 with nothing pending), or FILE_ERR_AIO when aio_suspend fails and none
// had finished.
int file_aio_wait_done(file_aio_cb_t* cb, int max);
// The one completion wait of the data mover (the pool's collectors and the
// page cache's): blocks until at least one of the n requests of `blocks` is
// no longer in progress, retrying when a signal interrupts. 0, or the errno
// of aio_suspend (the caller logs it). REQUIRES n > 0.
int file_aio_suspend(file_aio_t* const* blocks, int n);

// One collection pass over an owner's pending requests: the loop the pool's
// collectors (`file_aio_wait_done`) and the page cache's
// (`pcache_iolist_done`) share. The owner's mutex guards its pending list
// and the blocks' FILE_AIO_COLLECTING marks. A pass takes up to max pending
// blocks that no other thread is collecting and marks them; waits without the
// mutex (`file_aio_suspend`) until one of them is no longer in progress,
// unless one already is; then, for each taken block, unmarks it when it is
// still in progress or hands it to `finish`, which takes it off the pending
// list and frees it.
struct file_aio_collector_t {
  pthread_mutex_t* mutex;      // the owner's; not held by the caller
  file_aio_t* const* pending;  // the owner's pending list head (linked by next)
  // Mutex held: the list is not empty but every block on it is being
  // collected by other threads. The owner may wait for them on a condition
  // of its mutex. NULL: the pass returns at once.
  void (*busy)(void* owner);
  // Mutex not held: one finished block, with its aio_error64 value.
  void (*finish)(void* owner, file_aio_t* aio, int err);
  // Mutex held: the end of a pass that took blocks (also after a failed wait).
  void (*pass_end)(void* owner);
  void* owner;     // handed to the three functions above
  const char* fn;  // the owner's operation, for the log
};
// Runs one pass. REQUIRES max no larger than the owner's number of blocks
// (the taken blocks are listed on the stack). Returns the number of blocks
// handed to `finish`: 0 when none could be taken (nothing pending, or all
// being collected by others); FILE_ERR_AIO (logged) when the wait failed and
// none had finished.
int file_aio_collect(const file_aio_collector_t* c, int max);
// Waits until req (of this pool) is no longer in progress, then returns its
// aio_return (bytes or -1), or FILE_ERR_AIO when waiting fails.
int file_iodone(file_aio_cb_t* cb, struct aiocb64* req);
// Waits until no request of f is pending; 0, or FILE_ERR_AIO.
int file_aio_sync(file_aio_cb_t* cb, file_t* f);
// Returns a bound block to the free list; the new free count.
int file_release_aio(file_aio_cb_t* cb, file_aio_t* aio);
// Queues a bound block on the pending list; 0.
int file_pend_aio(file_aio_cb_t* cb, file_aio_t* aio);
// Waits for every pending request, then frees the pool. REQUIRES no block is
// bound. 0, or FILE_ERR_AIO (the pool is then left allocated, since requests
// may still write into their buffers).
int file_aio_cleanup(file_aio_cb_t* cb);
