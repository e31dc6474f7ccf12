// The data-mover client: creation and configuration, the message pool,
// sending, collecting completions, receiving replies (read replies straight
// into their cache page), and destruction.
#include "plugin/datamover/dm.h"

#include <errno.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_config.h"
#include "plugin/datamover/dm_file.h"
#include "plugin/datamover/dm_switches.h"
#include "plugin/xcomm/md5.h"
#include "plugin/xcomm/ost_dlist.h"
#include "plugin/xcomm/ost_string.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/xcomm_ssl.h"

namespace {

// Waits for a busy transport or an empty pool end after this many
// consecutive 30-second waits in which nothing completed.
constexpr int kMaxIdleWaits = 2;

void pause_retry_unit() {
  unsigned ms = xcomm_retry_unit_ms();
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The endpoint name: "<port>@<host>", or a "dm_client" service name of the
// services file picked at random. A private generator keeps the host
// process's rand() sequence untouched.
void choose_name(dm_client_t* dc, const char* host, int port) {
  if (port != 0) {
    snprintf(dc->name, 254, "%d@%s", port, host);
    return;
  }
  int found = 0;
  setservent(0);
  for (int i = 0; i < 99; i++) {
    char svc[32];
    if (i == 0) {
      snprintf(svc, sizeof(svc), "dm_client");
    } else {
      snprintf(svc, sizeof(svc), "dm_client%d", i);
    }
    if (getservbyname(svc, "tcp") == nullptr) break;
    found++;
  }
  endservent();
  int c = 0;
  if (found > 0) {
    std::minstd_rand gen(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
    c = static_cast<int>(gen() % static_cast<unsigned>(found));
  }
  if (c == 0) {
    snprintf(dc->name, 254, "dm_client@%s", host);
  } else {
    snprintf(dc->name, 254, "dm_client%d@%s", c, host);
  }
}

// ---- The message pool.

int dm_msg_init(dm_client_t* dc) {
  dc->pool_mem = static_cast<dm_io_msg_t*>(calloc(DM_MSG_POOL, sizeof(dm_io_msg_t)));
  if (dc->pool_mem == nullptr) return DM_ERR_NOMEM;
  for (int i = 0; i < DM_MSG_POOL; i++) {
    xcomm_msg_t* m = &dc->pool_mem[i].msg;
    m->magic = XCOMM_MSG_MAGIC;
    m->ctx = dc;
    dm_put_io_msg(dc, m);
  }
  return 0;
}

int dm_msg_cleanup(dm_client_t* dc) {
  ost_mutex_lock(&dc->mutex);
  int missing = DM_MSG_POOL - dc->free_msg_cnt;
  dc->pool_head = dc->pool_tail = nullptr;
  dc->free_msg_cnt = 0;
  ost_mutex_unlock(&dc->mutex);
  free(dc->pool_mem);
  dc->pool_mem = nullptr;
  // Messages not back in the pool were lost to a dropped connection; their
  // memory went with the pool, but say so.
  return missing == 0 ? 0 : DM_ERR_NOMSG;
}

dm_io_msg_t* dm_new_io_msg(dm_client_t* dc) {
  ost_mutex_lock(&dc->mutex);
  xcomm_msg_t* m = dc->pool_head;
  if (m != nullptr) {
    dc->pool_head = m->next;
    if (dc->pool_head == nullptr) dc->pool_tail = nullptr;
    dc->free_msg_cnt--;
  }
  ost_mutex_unlock(&dc->mutex);
  if (m == nullptr) return nullptr;
  dm_io_msg_t* io = reinterpret_cast<dm_io_msg_t*>(m);
  memset(&m->hdr, 0, sizeof(m->hdr));
  m->sgl_ents = 0;
  m->status = 0;
  m->retries = 0;
  m->ctx = dc;
  m->fd = nullptr;
  m->rmsg = nullptr;
  m->flag = 0;
  m->done_cb = nullptr;
  m->release_cb = nullptr;
  m->next = m->prev = nullptr;
  m->pmsg = nullptr;
  m->fd_gen = 0;
  io->page = nullptr;
  io->df = nullptr;
  io->rd_reply = 0;
  return io;
}

dm_client_t* owner_of(const xcomm_msg_t* m) { return static_cast<dm_client_t*>(m->ctx); }

bool is_pool_msg(const dm_client_t* dc, const xcomm_msg_t* m) {
  const dm_io_msg_t* io = reinterpret_cast<const dm_io_msg_t*>(m);
  return m->ctx == dc && io >= dc->pool_mem && io < dc->pool_mem + DM_MSG_POOL;
}

// ---- Read replies.

// Gives a read reply's page back: the in-flight mark and the reference the
// reply held. The page lock must not be held.
void release_reply_page(dm_io_msg_t* io) {
  pcache_ent_t* pce = io->page;
  if (pce == nullptr) return;
  io->page = nullptr;
  ost_mutex_lock(&pce->mutex);
  if (io->rd_reply) pce->state &= static_cast<uint16_t>(~PCE_STATE_AIO);
  pcache_freepg(pce->pc, pce, 0);
  ost_mutex_unlock(&pce->mutex);
}

// The transport drops a read reply it had allocated (its connection went
// away mid-receive, or the reply turned out stray): the page is released
// without raising its used size, and the message goes back to the pool.
void dm_io_rd_drop(xcomm_endp_t*, xcomm_msg_t* m) {
  dm_io_msg_t* io = reinterpret_cast<dm_io_msg_t*>(m);
  m->release_cb = nullptr;
  release_reply_page(io);
  dm_put_io_msg(owner_of(m), m);
}

// Completion of a read request whose reply was received into its page (run
// by the transport with the endpoint lock held, once).
void dm_io_rd_done(xcomm_endp_t*, xcomm_msg_t* req, int) {
  req->done_cb = nullptr;
  xcomm_msg_t* rsp = req->rmsg;
  if (rsp == nullptr) return;  // cancelled: the drop path released the page
  dm_client_t* dc = owner_of(rsp);
  if (dc == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments: rsp->ctx(%p)", rsp->ctx);
    return;
  }
  dm_io_msg_t* io = reinterpret_cast<dm_io_msg_t*>(rsp);
  pcache_ent_t* pce = io->page;
  if (pce == nullptr) return;
  dm_msg_hdr_t h;
  decode_dm_msg_hdr(&dc->endp, io->hdr, &h);
  uint32_t len = xcomm_hdr_size(&rsp->hdr) - DM_HDR_SIZE;
  io->page = nullptr;
  rsp->release_cb = nullptr;
  // A failed read is the file's error, not an empty page: the page keeps
  // its used size, so nothing of the reply looks like data.
  int status = dm_hdr_status(&h);
  if (status != 0) {
    DM_LOG(dc, STDMSG_ERROR, "cmd=%d, off=%llu failed [%d]", h.cmd,
           static_cast<unsigned long long>(h.off), status);
    if (io->df != nullptr && io->df->f != nullptr) file_io_set_error(io->df->f, status);
    len = 0;
  }
  ost_mutex_lock(&pce->mutex);
  pce->state &= static_cast<uint16_t>(~PCE_STATE_AIO);
  // The used size is raised only now that the data is in: a reply dropped
  // half-way never makes its bytes look valid.
  uint32_t end = static_cast<uint32_t>(h.off - pce->off) + len;
  if (status == 0 && end > pce->usz) pce->usz = end;
  if (status == 0 && ost_digest_check()) {
    md5_digest(reinterpret_cast<unsigned char*>(pce->data), DM_PAGE_SIZE, pce->digest);
    if (stdmsg_verbose_on()) {
      char hex[MD5_HEX_SIZE];
      md5_to_hex(pce->digest, hex);
      DM_LOG(dc, STDMSG_DEBUG, "filename = %s, pce offset = %llu, digest = %s",
             io->df != nullptr && io->df->f != nullptr ? io->df->f->name : "",
             static_cast<unsigned long long>(pce->off), hex);
    }
  }
  pcache_freepg(pce->pc, pce, 0);
  ost_mutex_unlock(&pce->mutex);
  rsp->flag |= DM_MSG_DONE;
}

// Sets a pool message up to receive a read reply straight into its page.
// Everything about the reply is checked against the request it answers
// before a byte lands in the page.
xcomm_msg_t* dm_io_rd_msg(dm_client_t* dc, const xcomm_hdr_t* xh, const dm_msg_hdr_t* h) {
  uint32_t size = xcomm_hdr_size(xh);
  uint32_t len = size - DM_HDR_SIZE;
  dm_io_msg_t* io = dm_new_io_msg(dc);
  if (io == nullptr) return nullptr;
  xcomm_msg_t* m = &io->msg;
  dmc_file_t* df = h->id < DM_MAX_FILES ? &dc->files[h->id] : nullptr;
  if (df == nullptr || df->f == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments df(%p), df->f(%p)", static_cast<void*>(df),
           df != nullptr ? static_cast<void*>(df->f) : nullptr);
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  if (xh->rpc_id >= static_cast<uint32_t>(dc->max_oreqs) ||
      xh->rpc_id >= static_cast<uint32_t>(dc->endp.oreqs)) {
    DM_LOG(dc, STDMSG_ERROR, "rpc_id(%u) >= max_pend(%u)", static_cast<unsigned>(xh->rpc_id),
           static_cast<unsigned>(dc->max_oreqs));
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  // The request this reply answers: a read of ours, for this slot and
  // offset, that asked for at least this much.
  bool ok = false;
  ost_mutex_lock(&dc->endp.lock);
  xcomm_msg_t* req = dc->endp.slots[xh->rpc_id].msg;
  if (req != nullptr && is_pool_msg(dc, req) && req->hdr.type == XCOMM_MSG_REQUEST &&
      req->status == XCOMM_STS_PENDING) {
    dm_msg_hdr_t rh;
    decode_dm_msg_hdr(&dc->endp, reinterpret_cast<dm_io_msg_t*>(req)->hdr, &rh);
    // A failed read carries no data: bytes beside a failed status would
    // land over cached data that is still good.
    ok = rh.cmd == DM_CMD_READ && rh.id == h->id && rh.off == h->off && len <= dm_hdr_len(&rh) &&
         (dm_hdr_status(h) == 0 || len == 0);
  }
  ost_mutex_unlock(&dc->endp.lock);
  if (!ok) {
    DM_LOG(dc, STDMSG_ERROR, "rpc_id(%u) not pending!", static_cast<unsigned>(xh->rpc_id));
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  dmoff_t pg_off = static_cast<dmoff_t>(h->off) & ~static_cast<dmoff_t>(DM_PAGE_SIZE - 1);
  uint64_t in_page = h->off - static_cast<uint64_t>(pg_off);
  if (len > DM_PAGE_SIZE - in_page) {
    DM_LOG(dc, STDMSG_ERROR, "pce->usz: %d pg_sz: %d", static_cast<int>(in_page + len),
           DM_PAGE_SIZE);
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  // A reply that fills its page from the start needs no load (which would
  // only zero the page): the used size hides whatever lies beyond the data.
  pcache_ent_t* pce = pcache_lookup_page(dc->pc, df->f, pg_off, PCACHE_KIND_DM, PCACHE_WAIT);
  if (pce == nullptr) {
    pce = in_page == 0 ? pcache_new_page(dc->pc, df->f, pg_off, PCACHE_KIND_DM)
                       : pcache_get_page(dc->pc, df->f, pg_off, 1, 0, PCACHE_WAIT);
  }
  if (pce == nullptr) {
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  pce->state |= PCE_STATE_AIO;
  ost_mutex_unlock(&pce->mutex);
  io->page = pce;
  io->df = df;
  io->rd_reply = 1;

  // Hook the completion onto the request; it must still be waiting.
  ost_mutex_lock(&dc->endp.lock);
  if (dc->endp.slots[xh->rpc_id].msg == req && req->status == XCOMM_STS_PENDING) {
    req->done_cb = dm_io_rd_done;
  } else {
    ok = false;
  }
  ost_mutex_unlock(&dc->endp.lock);
  if (!ok) {
    release_reply_page(io);
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  m->hdr = *xh;
  m->release_cb = dm_io_rd_drop;
  m->sgl[0].iov_base = io->hdr;
  m->sgl[0].iov_len = DM_HDR_SIZE;
  m->sgl_ents = 1;
  if (len > 0) {
    m->sgl[1].iov_base = pce->data + in_page;
    m->sgl[1].iov_len = len;
    m->sgl_ents = 2;
  }
  return m;
}

// The endpoint's allocation callback: sizes every incoming message before a
// byte of it is read.
xcomm_msg_t* dm_recv_alloc(xcomm_endp_t* endp, xcomm_fd_t*, xcomm_hdr_t* wire) {
  dm_client_t* dc = static_cast<dm_client_t*>(endp->owner);
  xcomm_hdr_t xh;
  xcomm_ntoh_hdr(endp, &xh, wire);
  uint32_t size = xcomm_hdr_size(&xh);
  if (xh.type == XCOMM_MSG_ACK) {
    xcomm_msg_t* m = xcomm_msg_create(size);
    if (m != nullptr) m->hdr = xh;
    return m;
  }
  // Every data-mover message begins with its 16-byte header; anything
  // shorter cannot be read as one.
  if (size < DM_HDR_SIZE) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Size");
    return nullptr;
  }
  dm_msg_hdr_t h;
  decode_dm_msg_hdr(endp, reinterpret_cast<unsigned char*>(wire) + XCOMM_HDR_SIZE, &h);
  DM_TRACE(dc, "cmd=%d, off=%llu", h.cmd, static_cast<unsigned long long>(h.off));
  if (h.cmd > DM_CMD_MAX) {
    DM_LOG(dc, STDMSG_WARNING, "bad msg[%d]", h.cmd);
    return nullptr;
  }
  if (h.cmd == DM_CMD_WRITE || h.cmd == DM_CMD_READ) {
    // The service sends only replies to them.
    if (xh.type != XCOMM_MSG_REPLY) {
      DM_LOG(dc, STDMSG_WARNING, "bad msg[%d] type[%d]", h.cmd, xh.type);
      return nullptr;
    }
    if (h.cmd == DM_CMD_READ) return dm_io_rd_msg(dc, &xh, &h);
    if (size != DM_HDR_SIZE) {
      DM_LOG(dc, STDMSG_ERROR, "Invalid Size");
      return nullptr;
    }
  }
  xcomm_msg_t* m = xcomm_msg_create(size);
  if (m != nullptr) m->hdr = xh;
  return m;
}

void free_reply_and_req(xcomm_msg_t* req) {
  if (req->rmsg != nullptr) dm_release_msg(req->rmsg);
  req->rmsg = nullptr;
  dm_release_msg(req);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pool and slot operations shared with the files.

void dm_put_io_msg(dm_client_t* dc, xcomm_msg_t* m) {
  m->next = m->prev = nullptr;
  ost_mutex_lock(&dc->mutex);
  if (dc->pool_tail != nullptr) {
    dc->pool_tail->next = m;
  } else {
    dc->pool_head = m;
  }
  dc->pool_tail = m;
  dc->free_msg_cnt++;
  ost_mutex_unlock(&dc->mutex);
}

void dm_release_msg(xcomm_msg_t* m) {
  if (m == nullptr) return;
  if (m->hdr.type == XCOMM_MSG_ACK || m->ctx == nullptr) {
    xcomm_release_msg(m);
    return;
  }
  dm_io_msg_t* io = reinterpret_cast<dm_io_msg_t*>(m);
  if (io->page != nullptr) release_reply_page(io);
  dm_put_io_msg(owner_of(m), m);
}

dm_io_msg_t* dm_get_io_msg(dm_client_t* dc, int* err) {
  int idle = 0;
  for (;;) {
    dm_io_msg_t* io = dm_new_io_msg(dc);
    if (io != nullptr) return io;
    int rc = dm_waitfor_io_msgs(dc, 32);
    if (rc == XCOMM_ERR_TIMEOUT && ++idle < kMaxIdleWaits) continue;
    if (rc >= 0) {
      idle = 0;
      continue;
    }
    DM_LOG(dc, STDMSG_ERROR, "dm_waitfor_io_msgs rc[%d]", rc);
    *err = rc;
    return nullptr;
  }
}

namespace {
using FreeSlots = ost_dlist<dmc_file_t, &dmc_file_t::free_next, &dmc_file_t::free_prev>;
}  // namespace

dmc_file_t* dm_client_file_get(dm_client_t* dc) {
  ost_mutex_lock(&dc->mutex);
  dmc_file_t* df = dc->free_first;
  if (df != nullptr) {
    FreeSlots::unlink(&dc->free_first, &dc->free_last, df);
    dc->free_slot_cnt--;
  }
  ost_mutex_unlock(&dc->mutex);
  return df;
}

void dm_client_file_put(dm_client_t* dc, dmc_file_t* df) {
  ost_mutex_lock(&dc->mutex);
  df->f = nullptr;
  FreeSlots::append(&dc->free_first, &dc->free_last, df);
  dc->free_slot_cnt++;
  ost_mutex_unlock(&dc->mutex);
}

bool dm_payload_fits(const xcomm_msg_t* m, uint32_t need) {
  return m != nullptr && m->sgl_ents >= 1 && m->sgl[0].iov_base != nullptr &&
         m->sgl[0].iov_len >= need;
}

// ---------------------------------------------------------------------------
// Sending and waiting.

int dm_send_msg(dm_client_t* dc, xcomm_msg_t* m) {
  m->hdr.type = XCOMM_MSG_REQUEST;
  int idle = 0;
  for (;;) {
    int rc = xcomm_send_msg(&dc->ctx, &dc->endp, m, 0);
    if (rc != XCOMM_ERR_BUSY) return rc;
    int w = dm_waitfor_io_msgs(dc, 32);
    if (w == XCOMM_ERR_TIMEOUT && ++idle < kMaxIdleWaits) continue;
    if (w >= 0) {
      idle = 0;
      continue;
    }
    DM_LOG(dc, STDMSG_WARNING, "dm_waitfor_io_msgs rc[%d]", w);
    return w;
  }
}

namespace {

// Completion callback of a synchronous request (endpoint lock held): marks
// it complete, whichever thread's pass received the reply or cancelled it.
void dm_req_done(xcomm_endp_t*, xcomm_msg_t* m, int) { m->flag |= DM_MSG_DONE; }

// Under the endpoint lock: takes a complete synchronous request for its
// waiter. It is either still on the completed list (unlinked here) or was
// taken by another thread's collection, which marks it DM_MSG_LEFT and
// never touches it again; in between, the waiter waits for that mark.
bool take_req(dm_client_t* dc, xcomm_msg_t* m) {
  if (!(m->flag & DM_MSG_DONE)) return false;
  if (xcomm_take_completed(&dc->endp, m)) return true;
  return (m->flag & DM_MSG_LEFT) != 0;
}

}  // namespace

int dm_send_req(dm_client_t* dc, xcomm_msg_t* m) {
  m->flag = DM_MSG_WAITED;
  m->done_cb = dm_req_done;
  int rc = dm_send_msg(dc, m);
  if (rc != 0) {
    dm_release_msg(m);
    return rc;
  }
  // The transport is driven in passes that take no message, so that
  // whichever thread receives the reply, the request is handed to this
  // waiter alone. One thread reads at a time; the others, this one among
  // them, are woken when a pass ends or a message completes
  // (xcomm_select), so a reply read by another thread is seen at once.
  const int64_t limit_ms = dc->reply_timeout_ms > 0 ? dc->reply_timeout_ms : DM_REPLY_TIMEOUT_MS;
  const int64_t deadline = pgn_monotonic_ms() + limit_ms;
  bool broken = false;
  for (;;) {
    ost_mutex_lock(&dc->endp.lock);
    bool mine = take_req(dc, m);
    bool done = (m->flag & DM_MSG_DONE) != 0;
    if (!mine && done) {
      // Another thread's collection took it and is about to leave it to us.
      xcomm_endp_wait_progress(&dc->endp);
      ost_mutex_unlock(&dc->endp.lock);
      continue;
    }
    const int64_t left = deadline - pgn_monotonic_ms();
    if (!mine && !broken && left <= 0) {
      // A service that holds a request this long has stopped. The
      // connection goes, with everything in flight on it: a late reply
      // would otherwise be taken for a later request's, and the writes
      // waiting beside this request would hold every drain for ever.
      // The cancellation completes this request too; later requests fail
      // at once.
      DM_LOG(dc, STDMSG_ERROR, "no reply within %lld ms, connection closed",
             static_cast<long long>(limit_ms));
      xcomm_endp_break(&dc->endp);
      broken = true;
      ost_mutex_unlock(&dc->endp.lock);
      continue;
    }
    uint64_t seen = xcomm_endp_progress(&dc->endp);
    ost_mutex_unlock(&dc->endp.lock);
    if (mine) break;
    // Waits in slices of at most DM_WAIT_SECONDS, ending at the deadline.
    const int64_t slice =
        broken ? DM_WAIT_SECONDS * 1000 : std::min<int64_t>(left, DM_WAIT_SECONDS * 1000);
    struct timeval tv = {static_cast<time_t>(slice / 1000),
                         static_cast<suseconds_t>((slice % 1000) * 1000)};
    rc = xcomm_select_after(&dc->ctx, &dc->endp, &tv, seen);
    if (rc != 0 && rc != XCOMM_ERR_TIMEOUT && !xcomm_endp_has_msgs(&dc->endp)) {
      return rc;  // the connection is gone and the request with it
    }
  }
  m->done_cb = nullptr;
  if (m->status == XCOMM_STS_CANCELLED || m->rmsg == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "req %p cancelled", static_cast<void*>(m));
    free_reply_and_req(m);
    return broken ? XCOMM_ERR_TIMEOUT : XCOMM_ERR_DROPPED;
  }
  return 0;
}

int dm_io_wrt_done(dm_client_t* dc, dm_io_msg_t* req, xcomm_msg_t* reply) {
  if (!dm_payload_fits(reply, DM_HDR_SIZE)) return DM_ERR_BADMSG;
  dm_msg_hdr_t h;
  decode_dm_msg_hdr(&dc->endp, reply->sgl[0].iov_base, &h);
  if (h.cmd != DM_CMD_WRITE) return DM_ERR_BADMSG;
  if (h.id >= DM_MAX_FILES) {
    DM_LOG(dc, STDMSG_ERROR, "cmd=%d, id=%d invalid", h.cmd, h.id);
    return DM_ERR_BADFILE;
  }
  dmc_file_t* df = &dc->files[h.id];
  if (df->f == nullptr || req->df != df) {
    DM_LOG(dc, STDMSG_ERROR, "badfile, cmd=%d, off=%llu failed", h.cmd,
           static_cast<unsigned long long>(h.off));
    return DM_ERR_BADFILE;
  }
  if (dm_hdr_status(&h) != 0) {
    DM_LOG(dc, STDMSG_ERROR, "cmd=%d, off=%llu failed [%d]", h.cmd,
           static_cast<unsigned long long>(h.off), dm_hdr_status(&h));
    file_io_set_error(df->f, dm_hdr_status(&h));
  }
  pcache_ent_t* pce = req->page;
  if (pce == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "no pce found for [%s] off[%llu]", df->f->name,
           static_cast<unsigned long long>(h.off));
    file_io_set_error(df->f, DM_ERR_NOPAGE);
    return 0;
  }
  req->page = nullptr;
  ost_mutex_lock(&pce->mutex);
  DM_TRACE(dc, "f[%s] off[%llu] sz[%d]", df->f->name, static_cast<unsigned long long>(h.off),
           static_cast<int>(pce->usz));
  pcache_freepg(dc->pc, pce, 0);
  ost_mutex_unlock(&pce->mutex);
  return 0;
}

int dm_waitfor_io_msgs(dm_client_t* dc, int n) {
  int result = 0;
  // Two idle waits give up: each lasts half the reply time-out, at most
  // DM_WAIT_SECONDS, so a shortened time-out bounds these waits too.
  const int64_t limit_ms = dc->reply_timeout_ms > 0 ? dc->reply_timeout_ms : DM_REPLY_TIMEOUT_MS;
  const int64_t wait_ms =
      std::max<int64_t>(1, std::min<int64_t>(DM_WAIT_SECONDS * 1000, limit_ms / kMaxIdleWaits));
  for (int i = 0; i < n; i++) {
    xcomm_msg_t* m = nullptr;
    struct timeval tv = {static_cast<time_t>(wait_ms / 1000),
                         static_cast<suseconds_t>((wait_ms % 1000) * 1000)};
    int rc = xcomm_endp_wait(&dc->ctx, &dc->endp, &m, &tv, 1);
    if (rc != 0) return rc;
    if (m == nullptr) continue;
    if (stdmsg_trace_on()) {
      char text[180];
      DM_TRACE(dc, "%s", xcomm_format_msg(m, text, sizeof(text)));
    }
    if (!is_pool_msg(dc, m)) {
      // A synchronous request belongs to the thread waiting for it: mark it
      // left and never touch it again. Anything else is released.
      ost_mutex_lock(&dc->endp.lock);
      bool waited = (m->flag & DM_MSG_WAITED) != 0;
      if (waited) {
        m->flag |= DM_MSG_LEFT;
        xcomm_endp_notify(&dc->endp);
      }
      ost_mutex_unlock(&dc->endp.lock);
      if (!waited) free_reply_and_req(m);
      continue;
    }
    if (m->status == XCOMM_STS_CANCELLED) {
      DM_DEBUG(dc, "msg %p cancelled, ingnore it", static_cast<void*>(m));
      free_reply_and_req(m);
      continue;
    }
    if (m->rmsg == nullptr) {
      free_reply_and_req(m);
      continue;
    }
    xcomm_msg_t* r = m->rmsg;
    dm_msg_hdr_t h;
    if (!dm_payload_fits(r, DM_HDR_SIZE)) {
      free_reply_and_req(m);
      return DM_ERR_BADMSG;
    }
    decode_dm_msg_hdr(&dc->endp, r->sgl[0].iov_base, &h);
    DM_TRACE(dc, "cmd=%d, off=%llu", h.cmd, static_cast<unsigned long long>(h.off));
    if (h.cmd == DM_CMD_WRITE) {
      rc = dm_io_wrt_done(dc, reinterpret_cast<dm_io_msg_t*>(m), r);
    } else if (h.cmd == DM_CMD_READ) {
      if (h.id >= DM_MAX_FILES) {
        rc = DM_ERR_BADFILE;
      } else if (dc->files[h.id].f == nullptr) {
        DM_LOG(dc, STDMSG_ERROR, "badfile, cmd=%d, off=%llu failed", h.cmd,
               static_cast<unsigned long long>(h.off));
        rc = DM_ERR_BADFILE;
      } else if (!(r->flag & DM_MSG_DONE)) {
        // The completion callback did not run (a reply completed while
        // its connection was being torn down): finish it here.
        ost_mutex_lock(&dc->endp.lock);
        if (m->done_cb != nullptr) m->done_cb(&dc->endp, m, 0);
        ost_mutex_unlock(&dc->endp.lock);
      }
    } else {
      rc = DM_ERR_BADMSG;
    }
    if (rc < 0) {
      DM_LOG(dc, STDMSG_ERROR, "cmd=%d, off=%llu failed [%d]", h.cmd,
             static_cast<unsigned long long>(h.off), rc);
      free_reply_and_req(m);
      return rc;
    }
    free_reply_and_req(m);
    result = rc;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Create, destroy.

int dm_client_page_count(int small_cache) {
  int pages = small_cache ? DM_PAGES_SMALL : DM_PAGES;
  const char* env = getenv("DMC_PAGE_CNT");
  if (env != nullptr && *env != '\0') {
    bool digits = true;
    for (const char* p = env; *p != '\0'; p++) {
      if (*p < '0' || *p > '9') digits = false;
    }
    if (digits) {
      long v = strtol(env, nullptr, 10);  // saturates on overflow
      if (v < DM_PAGES_MIN) v = DM_PAGES_MIN;
      if (v > DM_PAGES_MAX) v = DM_PAGES_MAX;
      pages = static_cast<int>(v);
    }
  }
  return pages;
}

namespace {

int dm_rmt_config(dm_client_t* dc) {
  dc->attrs = {};
  dc->attrs.pref_bsz = DM_PAGE_SIZE;
  dc->attrs.pref_compress = 1;
  dc->attrs.pref_dedup = 1;
  xcomm_msg_t* m = xcomm_msg_create(DM_CONFIG_REQ_SIZE);
  if (m == nullptr) return DM_ERR_NOMEM;
  dm_config_req req = {};
  req.hdr.cmd = DM_CMD_CONFIG;
  req.attrs = dc->attrs;
  encode_dm_config_req(&dc->endp, xcomm_msg_payload(m), &req);
  int rc = dm_send_req(dc, m);
  if (rc != 0) return rc;
  xcomm_msg_t* r = m->rmsg;
  if (!dm_payload_fits(r, DM_CONFIG_REQ_SIZE)) {
    DM_LOG(nullptr, STDMSG_ERROR, "dm_config_req reply of %u bytes",
           static_cast<unsigned>(xcomm_hdr_size(&r->hdr)));
    free_reply_and_req(m);
    return DM_ERR_BADMSG;
  }
  dm_config_req rep;
  decode_dm_config_req(&dc->endp, r->sgl[0].iov_base, &rep);
  free_reply_and_req(m);
  dc->attrs = rep.attrs;
  if (rep.hdr.cmd != DM_CMD_CONFIG || dm_hdr_status(&rep.hdr) != 0) {
    DM_LOG(nullptr, STDMSG_ERROR, "dm_config_req failed - [%d]", dm_hdr_status(&rep.hdr));
    return DM_ERR_BADMSG;
  }
  DM_DEBUG(nullptr,
           "dm_config_req ok: pref_bsz[%d], pref_compress[%d], pref_dedup[%d], "
           "pref_reserve_mb[%u]",
           static_cast<int>(dc->attrs.pref_bsz), static_cast<int>(dc->attrs.pref_compress),
           static_cast<int>(dc->attrs.pref_dedup),
           static_cast<unsigned>(dc->attrs.pref_reserve_mb));
  return 0;
}

void fill_rmt_ops(dm_client_t* dc) {
  dc->rmt.open = dm_rmt_open;
  dc->rmt.close = dm_rmt_close;
  dc->rmt.sync = dm_rmt_sync;
  dc->rmt.check = dm_rmt_check;
  dc->rmt.del = dm_rmt_delete;
  dc->rmt.read = dm_rmt_read;
  dc->rmt.write = dm_rmt_write;
  dc->rmt.set_xattr = dm_rmt_set_xattr;
  dc->rmt.get_xattr = dm_rmt_get_xattr;
}

int connect_endpoint(dm_client_t* dc) {
  int rc = 0;
  int tries = 0;
  for (;;) {
    tries++;
    rc = xcomm_endp_init(&dc->ctx, &dc->endp, dc->lname, 1, DM_MAX_OREQS,
                         static_cast<short>(htons(static_cast<uint16_t>(DM_DEFAULT_PORT))), 0);
    if (rc != 0) {
      DM_LOG(nullptr, STDMSG_ERROR, "xcomm_endp_init failed - [%d]", rc);
      return rc;
    }
    dc->endp.owner = dc;
    dc->endp.msgs_per_call = 1;
    dc->endp.alloc_cb = dm_recv_alloc;
    dc->endp.max_unsolicited = 0;  // the service only ever answers
    dc->endp.peek_sz = static_cast<int>(XCOMM_HDR_SIZE) + static_cast<int>(DM_HDR_SIZE);
    if (dc->tls_dir[0] != '\0') {
      rc = xcomm_ssl_initialize_config(dc->tls_dir, &dc->endp);
      if (rc != 0) return rc;  // the endpoint is released with the context
      if (dc->flags & DM_FLAG_ENCRYPT) dc->endp.tls_flags |= XCOMM_TLS_REQUIRED;
    }
    rc = xcomm_endp_open(&dc->ctx, &dc->endp, dc->name);
    if (rc == 0) {
      DM_DEBUG(nullptr, "xcomm_endp_open[%s] successful", dc->name);
      return 0;
    }
    // A refusal is as retryable as any other failed connect: the service
    // may be starting.
    if ((rc == XCOMM_ERR_CONN || rc == XCOMM_ERR_CONN_REFUSED) && tries < DM_CONNECT_TRIES) {
      DM_DEBUG(nullptr, "xcomm_endp_open[%s] failed - [%d], try=%d", dc->name, rc, tries);
      xcomm_endp_shutdown(&dc->ctx, &dc->endp);
      xcomm_endp_release(&dc->ctx, &dc->endp);
      pause_retry_unit();
      continue;
    }
    DM_LOG(nullptr, STDMSG_ERROR, "xcomm_endp_open[%s] failed - [%d], tries=%d", dc->name, rc,
           tries);
    return rc;
  }
}

}  // namespace

dm_client_t* dm_client_create(const char* host, int port, void* log_handle, int small_cache,
                              const char* tls_dir, int encryption_required, int* err) {
  if (err == nullptr || host == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "Invalid Arguments host(%p), err(%p)",
           static_cast<const void*>(host), static_cast<void*>(err));
    if (err != nullptr) *err = DM_ERR_INVALID_ARGS;
    return nullptr;
  }
  *err = 0;
  dm_client_t* dc = static_cast<dm_client_t*>(calloc(1, sizeof(dm_client_t)));
  if (dc == nullptr) {
    *err = DM_ERR_NOMEM;
    return nullptr;
  }
  ost_mutex_init(&dc->mutex);
  dc->max_oreqs = DM_MAX_OREQS;
  // The configuration's REPLY_TIMEOUT; its default is DM_REPLY_TIMEOUT_MS.
  dc->reply_timeout_ms =
      pgn_config.reply_timeout > 0 ? pgn_config.reply_timeout * 1000 : DM_REPLY_TIMEOUT_MS;
  choose_name(dc, host, port);
  fill_rmt_ops(dc);
  int pages = dm_client_page_count(small_cache);
  if (tls_dir != nullptr && tls_dir[0] != '\0') {
    if (encryption_required) dc->flags |= DM_FLAG_ENCRYPT;
    if (ost_strlcpy(dc->tls_dir, tls_dir, sizeof(dc->tls_dir)) > sizeof(dc->tls_dir)) {
      // A cut directory name would load some other directory's keys.
      DM_LOG(nullptr, STDMSG_ERROR, "Invalid Arguments: tls_dir too long");
      ost_mutex_destroy(&dc->mutex);
      free(dc);
      *err = DM_ERR_INVALID_ARGS;
      return nullptr;
    }
  }
  int rc = xcomm_ctx_init(&dc->ctx);
  if (rc != 0) {
    DM_LOG(nullptr, STDMSG_ERROR, "xcomm_ctx_init failed - [%d]", rc);
    ost_mutex_destroy(&dc->mutex);
    free(dc);
    *err = rc;
    return nullptr;
  }
  ost_mutex_lock(&dc->mutex);
  dc->free_first = dc->free_last = nullptr;
  for (int i = 0; i < DM_MAX_FILES; i++) {
    dc->files[i].id = static_cast<uint16_t>(i);
    dc->files[i].slot = static_cast<uint16_t>(i);
    FreeSlots::append(&dc->free_first, &dc->free_last, &dc->files[i]);
  }
  dc->free_slot_cnt = DM_MAX_FILES;
  ost_mutex_unlock(&dc->mutex);

  rc = dm_msg_init(dc);
  if (rc != 0) {
    DM_LOG(nullptr, STDMSG_ERROR, "dm_msg_init failed: - [%d].", rc);
  }
  if (rc == 0) rc = connect_endpoint(dc);
  if (rc == 0) rc = dm_rmt_config(dc);
  if (rc == 0 && dc->attrs.pref_bsz < DM_PAGE_SIZE) rc = DM_ERR_PAGESZ;
  if (rc == 0) {
    int perr = 0;
    dc->pc = pcache_init(nullptr, DM_PAGE_SIZE, pages, pages / 4, &perr);
    if (dc->pc == nullptr) {
      DM_LOG(nullptr, STDMSG_ERROR, "pcache_init failed: - [%d].", perr);
      rc = perr != 0 ? perr : PCACHE_ERR_NOMEM;
    } else {
      DM_DEBUG(nullptr, "initialized pcache with %d pages", pages);
    }
  }
  if (rc != 0) {
    xcomm_ctx_shutdown(&dc->ctx);
    dm_msg_cleanup(dc);
    ost_mutex_destroy(&dc->mutex);
    free(dc);
    *err = rc;
    return nullptr;
  }
  dc->cache_bytes = static_cast<uint32_t>(pages) * DM_PAGE_SIZE;
  dc->log_handle = log_handle;
  *err = 0;
  return dc;
}

void dm_client_destroy(dm_client_t* dc) {
  if (dc == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments");
    return;
  }
  // The transport goes first: nothing may still be received into a page or
  // a pool message once they are freed.
  int rc = xcomm_ctx_shutdown(&dc->ctx);
  if (rc != 0) DM_LOG(dc, STDMSG_WARNING, "xcomm_ctx_shutdown failed - [%d]", rc);
  // Requests cancelled by the shutdown still hold pool messages and pages.
  for (xcomm_msg_t* m = dc->endp.completed.head; m != nullptr;) {
    xcomm_msg_t* next = m->next;
    free_reply_and_req(m);
    m = next;
  }
  dc->endp.completed.head = dc->endp.completed.tail = nullptr;
  rc = dm_msg_cleanup(dc);
  if (rc != 0) DM_LOG(dc, STDMSG_WARNING, "dm_msg_cleanup failed - [%d]", rc);
  // A caller that gave up on a file without closing it (a session torn
  // down mid-image) would otherwise leave its shadow file's descriptor and
  // object behind; the service, gone with the transport, keeps its side.
  for (dmc_file_t& df : dc->files) {
    if (df.f == nullptr) continue;
    DM_LOG(dc, STDMSG_WARNING, "file slot %u still open at destroy: released", df.slot);
    dm_client_release_file(dc, &df);
  }
  if (dc->pc != nullptr) {
    rc = pcache_cleanup(dc->pc, 1);
    if (rc < 0) DM_LOG(dc, STDMSG_WARNING, "pcache_cleanup failed - [%d]", rc);
  }
  // The client's figures, at INFO: nothing went wrong.
  if (dc->bytes_written != 0) {
    double s = static_cast<double>(dc->write_time.tv_sec) +
               static_cast<double>(dc->write_time.tv_nsec) / 1e9;
    DM_LOG(dc, STDMSG_INFO, "KB written=%llu, KB/sec=%.1f",
           static_cast<unsigned long long>(dc->bytes_written / 1024),
           s > 0 ? static_cast<double>(dc->bytes_written) / s / 1024 : 0.0);
  }
  if (dc->bytes_read != 0) {
    double s = static_cast<double>(dc->read_time.tv_sec) +
               static_cast<double>(dc->read_time.tv_nsec) / 1e9;
    DM_LOG(dc, STDMSG_INFO, "KB read=%llu, KB/sec=%.1f",
           static_cast<unsigned long long>(dc->bytes_read / 1024),
           s > 0 ? static_cast<double>(dc->bytes_read) / s / 1024 : 0.0);
  }
  ost_mutex_destroy(&dc->mutex);
  free(dc);
}
