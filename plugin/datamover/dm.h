// The data-mover client: the plug-in's side of the appliance's data-mover
// service. One client serves one storage server: it holds one XCOMM
// endpoint (plain or TLS) to the service, a pool of 512 transport messages
// for reads and writes, 32 file slots and a page cache of 262144-byte pages.
// The files of a client (open, read, write, sync, check, close, delete,
// extended attributes) are dm_file.h.
//
// Results: 0 or a byte count on success; a negative code of
// plugin/xcomm/dm_error.h (DM_ERR_*, XCOMM_ERR_*, PCACHE_ERR_*, FILE_ERR_*)
// on failure; a positive value is a status of the service (its error
// number), passed on unchanged.
//
// Replies are checked against their layout before any field is read: a
// reply shorter than its layout, a read reply longer than asked for, for
// another offset or slot, or one whose data would not fit in its page, is
// refused (the transport then drops the connection, and what was pending on
// it fails with XCOMM_ERR_DROPPED).
//
// Thread safety: the client's mutex guards its message pool and free-slot
// list; the transport and the page cache lock their own structures. Several
// threads may use different files of one client; whichever thread collects
// completions processes the replies of every file. One file is used by one
// thread at a time. Do not read and write through one client at once while
// every cache page is held by writes in flight: a read reply then has no
// page to land in until a write reply is processed.
//
// Waits: a synchronous request waits for its reply at most the client's
// reply_timeout_ms (the configuration's REPLY_TIMEOUT, by default the
// message service's reply wait, XCOMM_REPLY_TIMEOUT_MS); then the
// connection is closed and everything in flight on it cancelled, so that no
// later call or drain waits on a stopped service. A wait for completions
// that sees nothing complete for two waits of half that time-out (30
// seconds at most each) gives XCOMM_ERR_TIMEOUT instead of retrying for
// ever.
//
// Log lines go through the transport's forwarders (stdmsg.h); `dm_log_init`
// (dm_option.h) sets their route.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "plugin/datamover/dm_msg.h"
#include "plugin/datamover/file_io.h"
#include "plugin/datamover/pcache.h"
#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/xcomm.h"

enum {
  DM_MAX_FILES = 32,               // file slots per client (ids 0..31)
  DM_MAX_OREQS = 256,              // outstanding requests per endpoint
  DM_MSG_POOL = 2 * DM_MAX_OREQS,  // pooled messages for reads and writes
  DM_PAGE_SIZE = 262144,           // fixed; not taken from pref_bsz
  DM_PAGES = 128,
  DM_PAGES_SMALL = 4,
  DM_PAGES_MIN = 4,  // DMC_PAGE_CNT is clamped to 4..4096
  DM_PAGES_MAX = 4096,
  DM_CONNECT_TRIES = 20,
  DM_DEFAULT_PORT = 3095,
  DM_WAIT_SECONDS = 30,                          // one completion wait
  DM_REPLY_TIMEOUT_MS = XCOMM_REPLY_TIMEOUT_MS,  // a synchronous request's wait
  DM_NAME_SIZE = 255,
  DM_FLAG_ENCRYPT = 2,  // client flags: TLS required
};

struct dm_client_t;

// One remote file (a client slot).
struct dmc_file_t {
  file_t* f;              // the local shadow file; NULL while free
  uint16_t handle;        // the service's handle, from the open reply
  uint16_t id;            // the slot's index, sent with every request
  dmc_file_t* free_next;  // free-slot list (ost_dlist), NULL when in use
  dmc_file_t* free_prev;
  uint16_t slot;          // index, set once at client creation
  uint16_t flags;         // DMC_FILE_SYNC_WRITES
  dm_stats_t stats;       // the remote file's attributes (sz: its size)
  dm_client_t* owner;     // set by dm_open
  dmoff_t cl_ra_start;    // read-ahead window: page of the next byte read
  dmoff_t cl_ra_end;      //   .. end of the data asked for so far
  int32_t ra_factor;      // read-ahead multiplier (0: off)
  int32_t ra_active;      // 1 once the first read-ahead was issued
  uint64_t reserve_left;  // bytes before the next synchronous write
};

enum { DMC_FILE_SYNC_WRITES = 0x10 };

// The remote operations; the file operations reach the service only
// through this table.
struct dm_rmt_ops_t {
  int (*open)(dm_client_t*, const char* name, dmc_file_t*, int flags);
  int (*close)(dm_client_t*, dmc_file_t*);
  int (*sync)(dm_client_t*, dmc_file_t*);
  int (*check)(dm_client_t*, dmc_file_t*);
  int (*del)(dm_client_t*, const char* name);
  int (*read)(dm_client_t*, dmc_file_t*, dmoff_t off, int len);
  int (*write)(dm_client_t*, dmc_file_t*, dmoff_t off, char* data, int len, int sync,
               pcache_ent_t* page);
  int (*set_xattr)(dm_client_t*, dmc_file_t*, const char* fname, const char* attr,
                   const void* value, size_t len);
  int (*get_xattr)(dm_client_t*, dmc_file_t*, const char* fname, const char* attr, void* value,
                   size_t* len);
};

struct dm_client_t {
  pthread_mutex_t mutex;  // guards the pool and the free-slot list
  int32_t max_oreqs;      // 256
  int32_t free_msg_cnt;   // messages in the pool
  int32_t free_slot_cnt;
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  dmc_file_t files[DM_MAX_FILES];
  dmc_file_t* free_first;  // free slots: taken at the head,
  dmc_file_t* free_last;   // returned at the tail
  xcomm_msg_t* pool_head;  // free pool messages, linked through next
  xcomm_msg_t* pool_tail;
  struct dm_io_msg_t* pool_mem;  // the DM_MSG_POOL pool messages
  pcache_t* pc;
  dm_sess_attrs_t attrs;  // agreed with the service
  dm_rmt_ops_t rmt;
  char lname[DM_NAME_SIZE];  // always empty
  char name[DM_NAME_SIZE];   // "<port or service>@<host>"
  uint32_t cache_bytes;      // pages * DM_PAGE_SIZE
  void* log_handle;          // the caller's, kept for the caller
  uint64_t bytes_written;    // transfer figures, reported at destroy
  uint64_t bytes_read;
  struct timespec write_time;
  struct timespec read_time;
  uint32_t flags;              // DM_FLAG_ENCRYPT
  char tls_dir[DM_NAME_SIZE];  // empty: plain TCP
  int reply_timeout_ms;        // a synchronous request's wait for its reply;
                               // REPLY_TIMEOUT from create, tests shorten it
};

// Creates a client connected to the data-mover service on `host`, with the
// session attributes agreed and its page cache ready. `port` 0 chooses a
// "dm_client" service name of the services file (at random among those
// found), or the default port 3095. `small_cache` asks for 4 pages instead
// of 128 ("DMC_PAGE_CNT", when wholly a decimal number, overrides either,
// clamped to 4..4096). `tls_dir` (may be NULL or empty) turns TLS on;
// `encryption_required` then makes it mandatory.
// A refused or failed connection is tried 20 times, one retry unit
// (xcomm_retry_unit_ms, 1 s by default) apart.
// Returns the client (owned by the caller; `dm_client_destroy`), *err = 0;
// or NULL with *err: DM_ERR_INVALID_ARGS, DM_ERR_NOMEM, DM_ERR_BADMSG (the
// service refused the configuration, or answered it with a malformed
// reply), DM_ERR_PAGESZ (its pref_bsz is below 262144), a transport or page
// cache code. A failed create frees everything it made.
dm_client_t* dm_client_create(const char* host, int port, void* log_handle, int small_cache,
                              const char* tls_dir, int encryption_required, int* err);

// Shuts the transport down, frees the pool, releases a file still open
// (its unsent writes are lost; the caller closes a file to keep them),
// cleans the page cache up and frees the client. REQUIRES: no other thread
// uses it.
void dm_client_destroy(dm_client_t* dc);

// The page count a client would use (the DMC_PAGE_CNT rule), for tests and
// diagnostics.
int dm_client_page_count(int small_cache);

// True when a transport message's payload holds at least `need` bytes in
// its first buffer: every reply is checked with it before it is decoded.
bool dm_payload_fits(const xcomm_msg_t* m, uint32_t need);

// ---- Internal operations shared with dm_file.cpp (not for other callers).

// A pool message: the transport record, its inline header buffer, and the
// page and file a read or write travels for.
struct dm_io_msg_t {
  xcomm_msg_t msg;
  unsigned char hdr[DM_HDR_SIZE];
  pcache_ent_t* page;  // the reference a write request or a read reply
                       // holds; released with the message
  dmc_file_t* df;
  int rd_reply;  // 1: a read reply (the page is marked in flight)
};

enum {
  DM_MSG_DONE = 0x1,      // msg.flag: a read reply has been processed, or a
                          // synchronous request is complete
  DM_MSG_WAITED = 0x100,  // msg.flag: a request that dm_send_req waits for
  DM_MSG_LEFT = 0x200,    // msg.flag: another thread's collection took it
                          // and left it to its waiter
};

// Sends a request (type 1); while the transport is busy, collects up to 32
// completions and tries again. 0 or the code.
int dm_send_msg(dm_client_t* dc, xcomm_msg_t* m);
// Sends a request and waits for its reply, which is then m->rmsg: the
// caller decodes it and releases both with dm_release_msg. On any failure
// the request is no longer the caller's: a cancelled one gives
// XCOMM_ERR_DROPPED; no reply within dc->reply_timeout_ms gives
// XCOMM_ERR_TIMEOUT, the connection then closed and every request in
// flight on it cancelled (later requests fail with XCOMM_ERR_FD). Safe
// while other threads collect completions of the same client: a
// synchronous request is always handed to its own waiter.
int dm_send_req(dm_client_t* dc, xcomm_msg_t* m);
// Collects up to n completed read and write requests; the result of the
// last one handled, or the first error (which ends the call).
int dm_waitfor_io_msgs(dm_client_t* dc, int n);
// Takes a pool message for a read or write request, collecting completions
// while the pool is empty. NULL with *err on a failed wait.
dm_io_msg_t* dm_get_io_msg(dm_client_t* dc, int* err);
void dm_put_io_msg(dm_client_t* dc, xcomm_msg_t* m);
// A transport message goes back to the transport, a pool message to its pool.
void dm_release_msg(xcomm_msg_t* m);
// Processes a write reply for its request: the slot's error word takes a
// failed status; the page reference of the write is dropped.
int dm_io_wrt_done(dm_client_t* dc, dm_io_msg_t* req, xcomm_msg_t* reply);
// The data-mover modules log through these, with the client's log handle
// (none for a NULL client); debug and trace lines cost nothing when off.
inline void* dm_log_handle(const dm_client_t* dc) {
  return dc != nullptr ? dc->log_handle : nullptr;
}
#define DM_LOG(dc, level, ...) dm_log(dm_log_handle(dc), (level), __LINE__, __VA_ARGS__)
#define DM_DEBUG(dc, ...)                                           \
  do {                                                              \
    if (stdmsg_verbose_on()) DM_LOG(dc, STDMSG_DEBUG, __VA_ARGS__); \
  } while (0)
#define DM_TRACE(dc, ...)                                         \
  do {                                                            \
    if (stdmsg_trace_on()) DM_LOG(dc, STDMSG_TRACE, __VA_ARGS__); \
  } while (0)
// Free-slot list.
dmc_file_t* dm_client_file_get(dm_client_t* dc);
void dm_client_file_put(dm_client_t* dc, dmc_file_t* df);
// Releases an open file: its pages leave the cache, its shadow file is
// closed and its slot goes back to the free list.
void dm_client_release_file(dm_client_t* dc, dmc_file_t* df);
