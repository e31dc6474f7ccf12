// Data-mover files: open, stat, write, read with read-ahead and page
// digests, sync, check, close, delete and extended attributes.
#include "plugin/common/pgn_base.h"
#include "plugin/datamover/dm_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "plugin/datamover/dm_switches.h"
#include "plugin/xcomm/md5.h"
#include "plugin/xcomm/ost_string.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"

namespace {

constexpr dmoff_t kPage = DM_PAGE_SIZE;

dmoff_t page_of(dmoff_t off) { return off & ~(kPage - 1); }

unsigned long long ull(dmoff_t v) { return static_cast<unsigned long long>(v); }

// Transfer figures of the client (reported when it is destroyed); several
// threads may add to them.
void count(uint64_t* bytes, struct timespec* t, uint64_t n, uint64_t ns) {
  __atomic_fetch_add(bytes, n, __ATOMIC_RELAXED);
  __atomic_fetch_add(&t->tv_nsec, static_cast<long>(ns), __ATOMIC_RELAXED);
}

void release_page(pcache_t* pc, pcache_ent_t* pce) {
  ost_mutex_lock(&pce->mutex);
  pcache_freepg(pc, pce, 0);
  ost_mutex_unlock(&pce->mutex);
}

// Every page's digest covers its whole buffer; it is refreshed whenever the
// buffer changes (a read reply, a write), so a later mismatch is corruption.
void page_digest(pcache_ent_t* pce, unsigned char out[MD5_DIGEST_SIZE]) {
  md5_digest(reinterpret_cast<unsigned char*>(pce->data), DM_PAGE_SIZE, out);
}

// Collects one completion. Waits that time out twice in a row (a minute with
// nothing completed) end with XCOMM_ERR_TIMEOUT, so a silent service cannot
// hold a caller for ever. 0 or the code.
constexpr int kMaxIdleWaits = 2;

int collect_one(dm_client_t* dc, int* idle) {
  int rc = dm_waitfor_io_msgs(dc, 1);
  // Another thread may have collected what was outstanding since the
  // caller looked: nothing left is not a failure.
  if (rc == XCOMM_ERR_NOMSG) return 0;
  if (rc == XCOMM_ERR_TIMEOUT) return ++*idle < kMaxIdleWaits ? 0 : rc;
  if (rc < 0) return rc;
  *idle = 0;
  return 0;
}

// Collects completions until the endpoint has nothing outstanding: 0 or the
// first failed wait.
int drain(dm_client_t* dc) {
  int idle = 0;
  while (xcomm_endp_has_msgs(&dc->endp)) {
    int rc = collect_one(dc, &idle);
    if (rc < 0) {
      DM_LOG(dc, STDMSG_WARNING, "dm_waitfor_io_msgs rc[%d]", rc);
      return rc;
    }
  }
  return 0;
}

// A request of a fixed layout plus a variable tail, from the transport.
xcomm_msg_t* new_req(uint32_t size) { return xcomm_msg_create(size); }

// The reply of a request sent with dm_send_req, checked to hold `need`
// bytes and to answer `cmd`; decodes its header into h. False releases both.
bool reply_ok(dm_client_t* dc, xcomm_msg_t* req, uint32_t need, uint8_t cmd, dm_msg_hdr_t* h) {
  xcomm_msg_t* r = req->rmsg;
  if (!dm_payload_fits(r, need)) {
    DM_LOG(dc, STDMSG_ERROR, "reply to cmd %d of %u bytes, expected %u", cmd,
           r != nullptr ? static_cast<unsigned>(xcomm_hdr_size(&r->hdr)) : 0u,
           static_cast<unsigned>(need));
    dm_release_msg(r);
    req->rmsg = nullptr;
    dm_release_msg(req);
    return false;
  }
  decode_dm_msg_hdr(&dc->endp, r->sgl[0].iov_base, h);
  if (h->cmd != cmd) {
    DM_LOG(dc, STDMSG_ERROR, "reply carries cmd %d, expected %d", h->cmd, cmd);
    dm_release_msg(r);
    req->rmsg = nullptr;
    dm_release_msg(req);
    return false;
  }
  return true;
}

void release_both(xcomm_msg_t* req) {
  dm_release_msg(req->rmsg);
  req->rmsg = nullptr;
  dm_release_msg(req);
}

int check_file(dmc_file_t* df) {
  if (df == nullptr || df->f == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "Invalid Arguments df(%p), df->f(%p)", static_cast<void*>(df),
           df != nullptr ? static_cast<void*>(df->f) : nullptr);
    return DM_ERR_INVALID_ARGS;
  }
  return 0;
}

}  // namespace

void dm_client_release_file(dm_client_t* dc, dmc_file_t* df) {
  int rc = pcache_flush_file(df->f, pcache_free, PCACHE_WAIT);
  if (rc < 0) DM_LOG(dc, STDMSG_WARNING, "pcache_flush_file failed - [%d]", rc);
  file_io_close(df->f);
  df->owner = nullptr;
  dm_client_file_put(dc, df);
}

// ---------------------------------------------------------------------------
// Remote operations.

int dm_rmt_open(dm_client_t* dc, const char* name, dmc_file_t* df, int flags) {
  if (dc == nullptr || name == nullptr || df == nullptr || df->f == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments dmc(%p), fname(%p), df(%p), df->f(%p)",
           static_cast<void*>(dc), static_cast<const void*>(name), static_cast<void*>(df),
           df != nullptr ? static_cast<void*>(df->f) : nullptr);
    return DM_ERR_INVALID_ARGS;
  }
  size_t n = strlen(name);
  if (n > DM_NAME_MAX) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments: fname(%p) is too long (%d)",
           static_cast<const void*>(name), static_cast<int>(n));
    return DM_ERR_INVALID_ARGS;
  }
  if (flags & (O_CREAT | O_DSYNC | O_SYNC)) df->flags |= DMC_FILE_SYNC_WRITES;
  df->cl_ra_start = df->cl_ra_end = 0;
  df->ra_active = 0;

  dm_open_req req = {};
  req.hdr.cmd = DM_CMD_OPEN;
  req.hdr.id = df->id;
  req.stats = df->stats;
  req.stats.uid = df->f->st.st_uid;
  req.stats.gid = df->f->st.st_gid;
  df->stats.uid = req.stats.uid;
  df->stats.gid = req.stats.gid;
  if (flags & O_RDWR) req.mode |= DM_OPEN_RDWR;
  if (flags & O_CREAT) req.mode |= DM_OPEN_CREATE;
  if (flags & O_TRUNC) req.mode |= DM_OPEN_TRUNC;
  if (flags == 0) req.mode |= DM_OPEN_RDONLY;
  xcomm_msg_t* m = new_req(static_cast<uint32_t>(DM_OPEN_REQ_SIZE + n + 1));
  if (m == nullptr) return DM_ERR_NOMEM;
  unsigned char* p = xcomm_msg_payload(m);
  encode_dm_open_req(&dc->endp, p, &req);
  memcpy(p + DM_OPEN_REQ_SIZE, name, n + 1);
  int rc = dm_send_req(dc, m);
  if (rc != 0) return rc;
  dm_msg_hdr_t h;
  if (!reply_ok(dc, m, DM_OPEN_REQ_SIZE, DM_CMD_OPEN, &h)) return DM_ERR_BADMSG;
  dm_open_req rep;
  decode_dm_open_req(&dc->endp, m->rmsg->sgl[0].iov_base, &rep);
  release_both(m);
  if (dm_hdr_status(&rep.hdr) != 0) {
    DM_LOG(dc, STDMSG_WARNING, "dm_open_req[%s] failed - [%d]", df->f->name,
           dm_hdr_status(&rep.hdr));
    return dm_hdr_status(&rep.hdr);
  }
  // The slot number is ours: a reply naming another slot would route this
  // file's data to a different file.
  if (rep.hdr.id != df->id || rep.stats.sz > static_cast<uint64_t>(INT64_MAX)) {
    DM_LOG(dc, STDMSG_ERROR, "dm_open_req[%s] bad reply: id %d, sz %llu", df->f->name, rep.hdr.id,
           static_cast<unsigned long long>(rep.stats.sz));
    return DM_ERR_BADMSG;
  }
  df->handle = rep.hdr.handle;
  df->stats = rep.stats;
  df->f->st.st_size = static_cast<off_t>(rep.stats.sz);
  DM_TRACE(dc, "dm_open_req[%s] ok", df->f->name);
  return 0;
}

namespace {

int dm_rmt_sync_or_close(dm_client_t* dc, dmc_file_t* df, uint8_t cmd) {
  xcomm_msg_t* m = new_req(DM_CLOSE_REQ_SIZE);
  if (m == nullptr) return DM_ERR_NOMEM;
  dm_close_req req = {};
  req.hdr.cmd = cmd;
  req.hdr.handle = df->handle;
  req.hdr.id = df->id;
  encode_dm_close_req(&dc->endp, xcomm_msg_payload(m), &req);
  int rc = dm_send_req(dc, m);
  if (rc != 0) return rc;
  dm_msg_hdr_t h;
  if (!reply_ok(dc, m, DM_HDR_SIZE, cmd, &h)) return DM_ERR_BADMSG;
  release_both(m);
  if (dm_hdr_status(&h) != 0) {
    DM_LOG(dc, STDMSG_WARNING, "dm_close_req failed - [%d]", dm_hdr_status(&h));
    return dm_hdr_status(&h);
  }
  int ferr = df->f->error.load();
  if (ferr == DM_ERR_NOSPC && (df->flags & DMC_FILE_SYNC_WRITES)) {
    df->f->error.store(0);
    ferr = 0;
  }
  if (ferr != 0) {
    DM_LOG(dc, STDMSG_WARNING, "file error found - [%d]", ferr);
    return ferr;
  }
  DM_TRACE(dc, "dm_close_req ok");
  return 0;
}

}  // namespace

int dm_rmt_close(dm_client_t* dc, dmc_file_t* df) {
  return dm_rmt_sync_or_close(dc, df, DM_CMD_CLOSE);
}
int dm_rmt_sync(dm_client_t* dc, dmc_file_t* df) {
  return dm_rmt_sync_or_close(dc, df, DM_CMD_SYNC);
}
int dm_rmt_check(dm_client_t* dc, dmc_file_t* df) {
  return dm_rmt_sync_or_close(dc, df, DM_CMD_CHECK);
}

int dm_rmt_delete(dm_client_t* dc, const char* name) {
  size_t n = strlen(name);
  if (n > DM_NAME_MAX) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments: fname(%p) is too long (%d)",
           static_cast<const void*>(name), static_cast<int>(n));
    return DM_ERR_INVALID_ARGS;
  }
  xcomm_msg_t* m = new_req(static_cast<uint32_t>(DM_DELETE_REQ_SIZE + n + 1));
  if (m == nullptr) return DM_ERR_NOMEM;
  dm_close_req req = {};
  req.hdr.cmd = DM_CMD_DELETE;
  unsigned char* p = xcomm_msg_payload(m);
  encode_dm_delete_req(&dc->endp, p, &req);
  memcpy(p + DM_DELETE_REQ_SIZE, name, n + 1);
  int rc = dm_send_req(dc, m);
  if (rc != 0) return rc;
  dm_msg_hdr_t h;
  if (!reply_ok(dc, m, DM_HDR_SIZE, DM_CMD_DELETE, &h)) return DM_ERR_BADMSG;
  release_both(m);
  if (dm_hdr_status(&h) != 0) {
    DM_LOG(dc, STDMSG_WARNING, "dm_delete_req[%s] failed - [%d]", name, dm_hdr_status(&h));
    return dm_hdr_status(&h);
  }
  DM_TRACE(dc, "dm_delete_req[%s] ok", name);
  return 0;
}

int dm_rmt_read(dm_client_t* dc, dmc_file_t* df, dmoff_t off, int len) {
  df->f->error.store(0);
  int err = 0;
  dm_io_msg_t* io = dm_get_io_msg(dc, &err);
  if (io == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "dm_waitfor_io_msgs rc[%d]", err);
    return err;
  }
  int ferr = df->f->error.load();
  if (ferr != 0) {
    dm_put_io_msg(dc, &io->msg);
    return ferr;
  }
  dm_msg_hdr_t h = {};
  h.cmd = DM_CMD_READ;
  dm_hdr_set_len(&h, static_cast<uint32_t>(len));
  h.handle = df->handle;
  h.id = df->id;
  h.off = static_cast<uint64_t>(off);
  encode_dm_msg_hdr(&dc->endp, io->hdr, &h);
  io->df = df;
  io->msg.sgl[0].iov_base = io->hdr;
  io->msg.sgl[0].iov_len = DM_HDR_SIZE;
  io->msg.sgl_ents = 1;
  DM_TRACE(dc, "filename = %s, pce offset=%llu", df->f->name, ull(off));
  int rc = dm_send_msg(dc, &io->msg);
  if (rc != 0) dm_release_msg(&io->msg);
  return rc;
}

int dm_rmt_write(dm_client_t* dc, dmc_file_t* df, dmoff_t off, char* data, int len, int sync,
                 pcache_ent_t* page) {
  int err = 0;
  dm_io_msg_t* io = dm_get_io_msg(dc, &err);
  if (io == nullptr) {
    release_page(dc->pc, page);
    return err;
  }
  io->page = page;  // released with the message from here on
  io->df = df;
  int ferr = df->f->error.load();
  if (ferr != 0) {
    dm_release_msg(&io->msg);
    return ferr;
  }
  dm_msg_hdr_t h = {};
  h.cmd = DM_CMD_WRITE;
  dm_hdr_set_len(&h, static_cast<uint32_t>(len));
  h.handle = df->handle;
  h.id = df->id;
  h.off = static_cast<uint64_t>(off);
  encode_dm_msg_hdr(&dc->endp, io->hdr, &h);
  io->msg.sgl[0].iov_base = io->hdr;
  io->msg.sgl[0].iov_len = DM_HDR_SIZE;
  io->msg.sgl[1].iov_base = data;
  io->msg.sgl[1].iov_len = static_cast<size_t>(len);
  io->msg.sgl_ents = 2;
  if (!sync) {
    int rc = dm_send_msg(dc, &io->msg);
    if (rc != 0) dm_release_msg(&io->msg);
    return rc;
  }
  int rc = dm_send_req(dc, &io->msg);
  if (rc != 0) return rc;
  rc = dm_io_wrt_done(dc, io, io->msg.rmsg);
  release_both(&io->msg);
  if (rc < 0) return rc;
  return df->f->error.load();
}

namespace {

int check_xattr_args(dm_client_t* dc, dmc_file_t* df, const char* fname, const char* attr,
                     const void* value, size_t len) {
  if ((df == nullptr) == (fname == nullptr) || (df != nullptr && df->f == nullptr)) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments: df(%p), fname(%p)", static_cast<void*>(df),
           static_cast<const void*>(fname));
    return DM_ERR_INVALID_ARGS;
  }
  if (attr == nullptr || value == nullptr || len == 0) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments: attr_name(%p), attr_value(%p),  value_len(%zd)",
           static_cast<const void*>(attr), value, static_cast<ssize_t>(len));
    return DM_ERR_INVALID_ARGS;
  }
  if (fname != nullptr && strlen(fname) > DM_NAME_MAX) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments: fname(%p) is too long (%d)",
           static_cast<const void*>(fname), static_cast<int>(strlen(fname)));
    return DM_ERR_INVALID_ARGS;
  }
  return 0;
}

// Builds an xattr request: fixed part, names, and (set) the value. NULL with
// *err when it cannot be made.
xcomm_msg_t* xattr_req(dm_client_t* dc, uint8_t cmd, dmc_file_t* df, const char* fname,
                       const char* attr, const void* value, size_t value_len, uint32_t wire_len,
                       int* err) {
  size_t fl = fname != nullptr ? strlen(fname) + 1 : 0;
  size_t al = strlen(attr) + 1;
  size_t vl = cmd == DM_CMD_SET_XATTR ? value_len : 0;
  if (al > XCOMM_MAX_PAYLOAD || vl > XCOMM_MAX_PAYLOAD ||
      DM_XATTR_REQ_SIZE + fl + al > XCOMM_MAX_PAYLOAD - vl) {
    *err = DM_ERR_INVALID_LEN;
    return nullptr;
  }
  xcomm_msg_t* m = new_req(static_cast<uint32_t>(DM_XATTR_REQ_SIZE + fl + al + vl));
  if (m == nullptr) {
    *err = DM_ERR_NOMEM;
    return nullptr;
  }
  dm_xattr_req req = {};
  req.hdr.cmd = cmd;
  if (df != nullptr) {
    req.hdr.handle = df->handle;
    req.hdr.id = df->id;
  } else {
    req.hdr.handle = DM_XATTR_BY_NAME;
  }
  req.value_len = wire_len;
  unsigned char* p = xcomm_msg_payload(m);
  encode_dm_xattr_req(&dc->endp, p, &req);
  p += DM_XATTR_REQ_SIZE;
  if (fl > 0) {
    memcpy(p, fname, fl);
    p += fl;
  }
  memcpy(p, attr, al);
  p += al;
  if (vl > 0) memcpy(p, value, vl);
  return m;
}

}  // namespace

int dm_rmt_set_xattr(dm_client_t* dc, dmc_file_t* df, const char* fname, const char* attr,
                     const void* value, size_t len) {
  if (dc == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments: dmc(NULL)");
    return DM_ERR_INVALID_ARGS;
  }
  int rc = check_xattr_args(dc, df, fname, attr, value, len);
  if (rc != 0) return rc;
  if (len > UINT32_MAX) return DM_ERR_INVALID_LEN;
  xcomm_msg_t* m =
      xattr_req(dc, DM_CMD_SET_XATTR, df, fname, attr, value, len, static_cast<uint32_t>(len), &rc);
  if (m == nullptr) return rc;
  rc = dm_send_req(dc, m);
  if (rc != 0) return rc;
  dm_msg_hdr_t h;
  if (!reply_ok(dc, m, DM_XATTR_REQ_SIZE, DM_CMD_SET_XATTR, &h)) return DM_ERR_BADMSG;
  release_both(m);
  if (dm_hdr_status(&h) != 0) {
    DM_LOG(dc, STDMSG_WARNING, "dm_set_xattr_req failed - [%d]", dm_hdr_status(&h));
    return dm_hdr_status(&h);
  }
  DM_TRACE(dc, "dm_set_xattr_req ok");
  return 0;
}

int dm_rmt_get_xattr(dm_client_t* dc, dmc_file_t* df, const char* fname, const char* attr,
                     void* value, size_t* len) {
  if (dc == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Argument: dmc(NULL)");
    return DM_ERR_INVALID_ARGS;
  }
  if (len == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments: attr_name(%p), attr_value(%p),  value_len(%zd)",
           static_cast<const void*>(attr), value, static_cast<ssize_t>(0));
    return DM_ERR_INVALID_ARGS;
  }
  int rc = check_xattr_args(dc, df, fname, attr, value, *len);
  if (rc != 0) return rc;
  size_t cap = *len;
  uint32_t wire_cap = cap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cap);
  xcomm_msg_t* m = xattr_req(dc, DM_CMD_GET_XATTR, df, fname, attr, nullptr, 0, wire_cap, &rc);
  if (m == nullptr) return rc;
  rc = dm_send_req(dc, m);
  if (rc != 0) return rc;
  dm_msg_hdr_t h;
  if (!reply_ok(dc, m, DM_XATTR_REQ_SIZE, DM_CMD_GET_XATTR, &h)) return DM_ERR_BADMSG;
  xcomm_msg_t* r = m->rmsg;
  dm_xattr_req rep;
  decode_dm_xattr_req(&dc->endp, r->sgl[0].iov_base, &rep);
  if (dm_hdr_status(&h) != 0) {
    release_both(m);
    DM_LOG(dc, STDMSG_WARNING, "dm_get_xattr_req failed - [%d]", dm_hdr_status(&h));
    if (dm_hdr_status(&h) == DM_STS_RANGE) *len = rep.value_len;
    return dm_hdr_status(&h);
  }
  // The value must fit the caller's buffer and lie within the reply.
  if (rep.value_len > cap ||
      !dm_payload_fits(r, DM_XATTR_REQ_SIZE + static_cast<uint64_t>(rep.value_len) > UINT32_MAX
                              ? UINT32_MAX
                              : DM_XATTR_REQ_SIZE + rep.value_len) ||
      r->sgl[0].iov_len - DM_XATTR_REQ_SIZE != rep.value_len) {
    DM_LOG(dc, STDMSG_ERROR, "dm_get_xattr_req bad reply: value_len %u, cap %zu",
           static_cast<unsigned>(rep.value_len), cap);
    release_both(m);
    return DM_ERR_BADMSG;
  }
  memcpy(value, static_cast<unsigned char*>(r->sgl[0].iov_base) + DM_XATTR_REQ_SIZE, rep.value_len);
  *len = rep.value_len;
  release_both(m);
  DM_TRACE(dc, "dm_get_xattr_req ok");
  return 0;
}

// ---------------------------------------------------------------------------
// Public file operations.

dmc_file_t* dm_open(dm_client_t* dc, const char* name, int flags, int* err) {
  if (dc == nullptr || err == nullptr || name == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments dc(%p), errp(%p)", static_cast<void*>(dc),
           static_cast<void*>(err));
    if (err != nullptr) *err = DM_ERR_INVALID_ARGS;
    return nullptr;
  }
  *err = 0;
  dmc_file_t* df = dm_client_file_get(dc);
  if (df == nullptr) {
    DM_LOG(dc, STDMSG_WARNING, "dm_client_file_get failed");
    *err = DM_ERR_NOFILES;
    return nullptr;
  }
  df->reserve_left = 0;
  df->flags = 0;
  df->ra_factor = ost_read_ahead_size();
  DM_LOG(dc, STDMSG_INFO, "Creating shadow file for file %s", name);
  int ferr = 0;
  file_t* f = file_io_open(0, O_RDWR | O_CREAT, &ferr);
  if (f == nullptr && errno == EEXIST) f = file_io_open(0, O_RDWR, &ferr);
  if (f == nullptr) {
    int e = errno;
    char et[128];
    ost_errstr(e, et, sizeof(et));
    DM_LOG(dc, STDMSG_WARNING, "file_io_open (%s) failed [%d] errno=%d:%s", "", ferr, e, et);
    dm_client_file_put(dc, df);
    *err = ferr;
    return nullptr;
  }
  // The descriptor keeps the file; its space goes with the close.
  if (unlink(f->name) == 0) {
    DM_LOG(dc, STDMSG_INFO, "Deleting shadow file %s for file %s, status %d", f->name, name, 0);
  } else {
    int e = errno;
    char et[128];
    ost_errstr(e, et, sizeof(et));
    DM_LOG(dc, STDMSG_INFO, "Deleting shadow file %s for file %s failed, errno %d: %s", f->name,
           name, e, et);
  }
  df->f = f;
  int rc = dc->rmt.open(dc, name, df, flags);
  *err = rc;
  if (rc != 0) {
    file_io_close(f);
    dm_client_file_put(dc, df);
    DM_LOG(dc, STDMSG_WARNING, "dm_rmt_open failed for %s, dm_error:%s", name, dm_strerror(rc));
    return nullptr;
  }
  df->owner = dc;
  DM_DEBUG(dc, "dc = %p, file name = %s", static_cast<void*>(dc), name);
  return df;
}

void dm_stat(dmc_file_t* df, struct stat* out) {
  if (check_file(df) != 0 || out == nullptr) return;
  *out = df->f->st;
}

namespace {

pcache_ent_t* dm_find_page(dm_client_t* dc, file_t* f, dmoff_t pg);

int dm_write_pages(dmc_file_t* df, const char* data, dmoff_t off, int len, int sync) {
  dm_client_t* dc = df->owner;
  if (len == 0) return 0;
  int done = 0;
  while (done < len) {
    dmoff_t cur = off + done;
    dmoff_t pg = page_of(cur);
    uint32_t in = static_cast<uint32_t>(cur - pg);
    int n = static_cast<int>(kPage - in);
    if (n > len - done) n = len - done;
    // Make room by collecting write replies rather than blocking in the
    // cache while our own replies wait to be read.
    int idle = 0;
    while (pcache_free_count(dc->pc) == 0) {
      if (!xcomm_endp_has_msgs(&dc->endp)) break;  // held elsewhere: wait in the cache
      int rc = collect_one(dc, &idle);
      if (rc < 0) {
        DM_LOG(dc, STDMSG_WARNING, "dm_waitfor_io_msgs rc[%d]", rc);
        return rc;
      }
    }
    // The shadow file never holds data: a load would only read nothing and
    // zero the page, and its read-ahead would bind empty pages. A piece that
    // starts a page it does not find gets a fresh binding without a load
    // (what lies beyond the used size is never read); one that starts
    // inside such a page takes a loaded, zeroed page, so that no byte of
    // another binding shows below its used size.
    pcache_ent_t* pce = pcache_lookup_page(dc->pc, df->f, pg, PCACHE_KIND_DM, PCACHE_WAIT);
    if (pce == nullptr && in != 0) {
      // The bytes below `in` may already be on the service (written before
      // this open, or earlier in it and since evicted). A zeroed page would
      // hand them back as zeros to a later read, so the page is fetched
      // first; what the service does not have reads as zeros.
      int rrc = dc->rmt.read(dc, df, pg, DM_PAGE_SIZE);
      if (rrc != 0) {
        DM_LOG(dc, STDMSG_ERROR, "read before a partial page write failed [%d]", rrc);
        return rrc;
      }
      pce = dm_find_page(dc, df->f, pg);
      if (pce != nullptr && pce->usz < in) {
        memset(pce->data + pce->usz, 0, in - pce->usz);
        pce->usz = in;
      }
    }
    if (pce == nullptr) {
      pce = in == 0 ? pcache_new_page(dc->pc, df->f, pg, PCACHE_KIND_DM)
                    : pcache_get_page(dc->pc, df->f, pg, DM_PAGE_SIZE, 0, PCACHE_WAIT);
    }
    if (pce == nullptr) {
      DM_LOG(dc, STDMSG_ERROR, "page allocation failed");
      return -12;
    }
    memcpy(pce->data + in, data + done, static_cast<size_t>(n));
    if (in + static_cast<uint32_t>(n) > pce->usz) pce->usz = in + static_cast<uint32_t>(n);
    if (ost_digest_check()) page_digest(pce, pce->digest);
    uint32_t usz = pce->usz;
    ost_mutex_unlock(&pce->mutex);
    int rc = dc->rmt.write(dc, df, cur, pce->data + in, n, sync, pce);
    if (rc != 0) {
      DM_LOG(dc, STDMSG_ERROR, "remote write failed [%d]", rc);
      return rc;
    }
    DM_TRACE(dc, "wrote f[%s] off[%lld] sz[%d]", df->f->name, off, static_cast<int>(usz));
    done += n;
  }
  return len;
}

int check_owner(dmc_file_t* df, const char* what) {
  int rc = check_file(df);
  if (rc != 0) return rc;
  if (df->owner == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "Invalid Arguments: %s", what);
    return DM_ERR_INVALID_ARGS;
  }
  return 0;
}

}  // namespace

int dm_write(dmc_file_t* df, const char* data, dmoff_t off, int len) {
  int rc = check_owner(df, "dmc(NULL)");
  if (rc != 0) return rc;
  dm_client_t* dc = df->owner;
  if (data == nullptr && len != 0) return DM_ERR_INVALID_ARGS;
  if (off < 0 || len < 0 ||
      static_cast<unsigned long long>(off) > DM_WRITE_END_MAX - static_cast<unsigned>(len)) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Offset: off=%llu", ull(off));
    return DM_ERR_INVALID_LEN;
  }
  uint64_t t0 = pgn_monotonic_ns();
  if ((df->flags & DMC_FILE_SYNC_WRITES) && dc->attrs.pref_reserve_mb != 0) {
    if (static_cast<uint64_t>(len) > df->reserve_left) {
      rc = dm_write_pages(df, data, off, len, 1);
      if (rc >= 0) {
        df->reserve_left += static_cast<uint64_t>(dc->attrs.pref_reserve_mb) * 1048576u -
                            static_cast<uint64_t>(len);
      }
    } else {
      rc = dm_write_pages(df, data, off, len, 0);
      if (rc >= 0) df->reserve_left -= static_cast<uint64_t>(len);
    }
  } else {
    rc = dm_write_pages(df, data, off, len, 0);
  }
  if (rc == DM_ERR_NOSPC || df->f->error.load() == DM_ERR_NOSPC) {
    int expected = DM_ERR_NOSPC;
    df->f->error.compare_exchange_strong(expected, 0);
    rc = DM_ERR_NOSPC;
  }
  if (rc < 0) {
    DM_LOG(dc, STDMSG_ERROR, "off=%llu, len=%d failed [rc=%d]", ull(off), len, rc);
    return rc;
  }
  if (rc > 0 && rc != len) {
    // A positive result other than the length is a status of the service.
    // Handed on as it is, a caller would count it as bytes written (28 for
    // a full disk): it becomes a code, as a read's status does.
    DM_LOG(dc, STDMSG_ERROR, "off=%llu, len=%d failed [status=%d]", ull(off), len, rc);
    return dm_read_status_code(rc);
  }
  count(&dc->bytes_written, &dc->write_time, static_cast<uint64_t>(len), pgn_monotonic_ns() - t0);
  return len;
}

int dm_write_sync(dmc_file_t* df, const char* data, dmoff_t off, int len) {
  int rc = check_owner(df, "dmc(NULL)");
  if (rc != 0) return rc;
  if ((data == nullptr && len != 0) || off < 0 || len < 0) return DM_ERR_INVALID_ARGS;
  return dm_write_pages(df, data, off, len, 1);
}

namespace {

// Finds the cached page at pg whose data has arrived, waiting for replies in
// flight. Returns it locked and referenced, or NULL.
pcache_ent_t* dm_find_page(dm_client_t* dc, file_t* f, dmoff_t pg) {
  int idle = 0;
  for (;;) {
    pcache_ent_t* pce = pcache_lookup_page(dc->pc, f, pg, PCACHE_KIND_DM, PCACHE_WAIT);
    if (pce != nullptr && !(pce->state & PCE_STATE_AIO)) return pce;
    if (pce != nullptr) {
      pcache_freepg(dc->pc, pce, 0);
      ost_mutex_unlock(&pce->mutex);
    }
    if (xcomm_endp_has_msgs(&dc->endp)) {
      int rc = collect_one(dc, &idle);
      if (rc < 0) {
        DM_LOG(dc, STDMSG_WARNING, "dm_waitfor_io_msgs rc[%d]", rc);
        return nullptr;
      }
      continue;
    }
    pce = pcache_lookup_page(dc->pc, f, pg, PCACHE_KIND_DM, PCACHE_WAIT);
    if (pce == nullptr) return nullptr;
    if (pce->state & PCE_STATE_AIO) {
      DM_LOG(dc, STDMSG_WARNING, "unexpected pce state, offset=%llu", ull(pg));
      pcache_freepg(dc->pc, pce, 0);
      ost_mutex_unlock(&pce->mutex);
      return nullptr;
    }
    return pce;
  }
}

int dm_read_ra(dm_client_t* dc, dmc_file_t* df, dmoff_t off, int len) {
  dmoff_t a = page_of(off);
  dmoff_t o = ((static_cast<dmoff_t>(len) + kPage) / kPage) * kPage;
  dmoff_t cache = static_cast<dmoff_t>(dc->cache_bytes);
  bool run = df->cl_ra_end <= df->cl_ra_start || df->cl_ra_end - df->cl_ra_start <= cache ||
             a < df->cl_ra_start || a + o > df->cl_ra_end;
  if (!run) return 0;
  dmoff_t start, amount;
  if (!df->ra_active) {
    start = a;
    df->cl_ra_end = a;
    amount = o * df->ra_factor;
    // Never ask for more than half the cache at once: replies beyond it
    // would evict the pages about to be read.
    if (amount > cache / 2) amount = cache / 2 > o ? cache / 2 : o;
    df->ra_active = 1;
  } else {
    amount = o;
    start = (a >= df->cl_ra_start && a <= df->cl_ra_end) ? df->cl_ra_end : a;
  }
  dmoff_t sz = static_cast<dmoff_t>(df->stats.sz);
  if (start >= sz) {
    amount = 0;
  } else if (amount > sz - start) {
    amount = sz - start;
  }
  dmoff_t p = start;
  dmoff_t end = start + amount;
  while (p < end) {
    dmoff_t n = kPage - (p - page_of(p));
    if (n > end - p) n = end - p;
    int rc = dc->rmt.read(dc, df, p, static_cast<int>(n));
    if (rc != 0) {
      df->cl_ra_end = p;
      return rc;
    }
    p += n;
  }
  df->cl_ra_end = amount > 0 ? end : start;
  return 0;
}

}  // namespace

int dm_read_status_code(int status) {
  switch (status) {
    case ENOSPC:
      return DM_ERR_NOSPC;
    case EPERM:
    case EACCES:
      return DM_ERR_PERM;
    default:
      return DM_ERR_UNKNOWN;
  }
}

int dm_read(dmc_file_t* df, char* buf, dmoff_t off, int len, unsigned char* digest) {
  int rc = check_file(df);
  if (rc != 0) return rc;
  dm_client_t* dc = df->owner;
  if (dc == nullptr || dc->pc == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments dc(%p), dc->pc(%p)", static_cast<void*>(dc),
           dc != nullptr ? static_cast<void*>(dc->pc) : nullptr);
    return DM_ERR_INVALID_ARGS;
  }
  if (len < 0 || len > DM_READ_MAX || off < 0) return DM_ERR_INVALID_LEN;
  if (buf == nullptr && len != 0) return DM_ERR_INVALID_ARGS;
  uint64_t sz = df->stats.sz;
  if (static_cast<uint64_t>(off) >= sz) return 0;
  if (static_cast<uint64_t>(len) > sz - static_cast<uint64_t>(off)) {
    len = static_cast<int>(sz - static_cast<uint64_t>(off));
  }
  uint64_t t0 = pgn_monotonic_ns();
  bool check = ost_digest_check() != 0;
  md5_ctx_t whole = {};
  bool want_digest = digest != nullptr && check && md5_init(&whole) == 0;
  if (df->ra_factor != 0) {
    rc = dm_read_ra(dc, df, off, len);
    if (rc > 0) rc = dm_read_status_code(rc);
    if (rc != 0) {
      DM_LOG(dc, STDMSG_ERROR, "off=%llu, len=%d failed [%d]", ull(off), len, rc);
      if (want_digest) md5_final(&whole, digest);
      return rc;
    }
  }
  int copied = 0;
  rc = 0;
  while (copied < len) {
    dmoff_t cur = off + copied;
    dmoff_t pg = page_of(cur);
    uint32_t in = static_cast<uint32_t>(cur - pg);
    pcache_ent_t* pce = dm_find_page(dc, df->f, pg);
    // A page is trusted only up to its used size: one bound without data
    // for this byte is fetched like a missing one. It leaves the cache
    // first: while it stayed, the wait below would find it at once, before
    // the fresh reply landed, and take it for a short read.
    if (pce != nullptr && pce->usz <= in) {
      pcache_free(dc->pc, pce);
      pcache_freepg(dc->pc, pce, 0);
      ost_mutex_unlock(&pce->mutex);
      pce = nullptr;
    }
    if (pce == nullptr) {
      rc = dc->rmt.read(dc, df, pg, DM_PAGE_SIZE);
      if (rc != 0) break;
      pce = dm_find_page(dc, df->f, pg);
      // The service refused the read (its status is the file's error now):
      // that is the read's result, not a short read.
      int ferr = df->f->error.load();
      if (ferr != 0) {
        if (pce != nullptr) {
          pcache_freepg(dc->pc, pce, 0);
          ost_mutex_unlock(&pce->mutex);
        }
        rc = ferr;
        break;
      }
      if (pce == nullptr) {
        rc = DM_ERR_NOPAGE;
        break;
      }
      if (pce->usz <= in) {
        // The service has no more data here: a short read.
        pcache_freepg(dc->pc, pce, 0);
        ost_mutex_unlock(&pce->mutex);
        break;
      }
    }
    if (check) {
      unsigned char now[MD5_DIGEST_SIZE];
      page_digest(pce, now);
      char exp_hex[MD5_HEX_SIZE], rec_hex[MD5_HEX_SIZE];
      md5_to_hex(pce->digest, exp_hex);
      md5_to_hex(now, rec_hex);
      if (memcmp(now, pce->digest, MD5_DIGEST_SIZE) != 0) {
        DM_LOG(dc, STDMSG_NOTICE,
               "md5 digest did not match: file_name = %s, offset = %llu, exp_digest = "
               "%s, rec_digest = %s",
               df->f->name, static_cast<unsigned long long>(in), exp_hex, rec_hex);
        // Corrupt data is never handed out; the page is dropped so that a
        // retry fetches it afresh.
        pcache_free(dc->pc, pce);
        pcache_freepg(dc->pc, pce, 0);
        ost_mutex_unlock(&pce->mutex);
        rc = DM_ERR_BADMSG;
        break;
      }
      DM_DEBUG(dc, "file_name = %s, offset = %llu, data digest = %s", df->f->name,
               static_cast<unsigned long long>(in), rec_hex);
    }
    uint32_t n = DM_PAGE_SIZE - in;
    if (n > static_cast<uint32_t>(len - copied)) n = static_cast<uint32_t>(len - copied);
    bool short_page = false;
    if (n > pce->usz - in) {
      n = pce->usz - in;
      short_page = true;
    }
    memcpy(buf + copied, pce->data + in, n);
    if (want_digest) md5_update(&whole, pce->data + in, static_cast<int>(n));
    copied += static_cast<int>(n);
    pcache_freepg(dc->pc, pce, 0);
    df->cl_ra_start = page_of(off + copied);
    ost_mutex_unlock(&pce->mutex);
    if (short_page) break;
  }
  if (want_digest) {
    unsigned char d[MD5_DIGEST_SIZE];
    md5_final(&whole, d);
    if (rc == 0) memcpy(digest, d, MD5_DIGEST_SIZE);
  }
  if (rc > 0) rc = dm_read_status_code(rc);
  if (rc != 0) {
    DM_LOG(dc, STDMSG_ERROR, "off=%llu, len=%d failed [%d]", ull(off), len, rc);
    return rc;
  }
  count(&dc->bytes_read, &dc->read_time, static_cast<uint64_t>(copied), pgn_monotonic_ns() - t0);
  return copied;
}

int dm_close(dmc_file_t* df) {
  int rc = check_file(df);
  if (rc != 0) return rc;
  dm_client_t* dc = df->owner;
  if (dc == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments: dc(NULL)");
    return DM_ERR_BADFILE;
  }
  int wait_rc = drain(dc);
  int close_rc = dc->rmt.close(dc, df);
  if (wait_rc < 0) {
    rc = wait_rc;
  } else {
    rc = close_rc == 0 ? wait_rc : close_rc;
  }
  dm_client_release_file(dc, df);
  return rc;
}

int dm_synchronize(dmc_file_t* df) {
  int rc = check_owner(df, "dc(NULL)");
  if (rc != 0) return rc;
  dm_client_t* dc = df->owner;
  rc = dc->rmt.sync(dc, df);
  if (rc != 0) {
    // A file the service could not make durable is given up.
    drain(dc);
    dm_client_release_file(dc, df);
  }
  return rc;
}

int dm_check(dmc_file_t* df) {
  int rc = check_owner(df, "dc(NULL)");
  if (rc != 0) return rc;
  return df->owner->rmt.check(df->owner, df);
}

int dm_delete(dm_client_t* dc, const char* name) {
  if (dc == nullptr || name == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments: dc(NULL)");
    return DM_ERR_INVALID_ARGS;
  }
  // A local leftover of the name lives only under the private shadow
  // directory; file_io_delete and file_io_remove_dirs refuse anything that
  // would lead outside it, whatever the name says.
  char dir[256];
  if (file_io_dir(dir, sizeof(dir)) == 0) {
    char top[300], path[300];
    int t = snprintf(top, sizeof(top), "%s/shadow", dir);
    int p = snprintf(path, 254, "%s/%lu%s", top, static_cast<unsigned long>(getpid()), name);
    if (t > 0 && static_cast<size_t>(t) < sizeof(top) && p > 0 && p < 254 &&
        access(path, F_OK) == 0) {
      file_io_delete(path);
      file_io_remove_dirs(path, top);
    }
  }
  return dc->rmt.del(dc, name);
}

int dm_set_xattr(dm_client_t* dc, dmc_file_t* df, const char* fname, const char* attr,
                 const void* value, size_t len) {
  if (dc == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments dc(NULL)");
    return DM_ERR_INVALID_ARGS;
  }
  return dc->rmt.set_xattr(dc, df, fname, attr, value, len);
}

int dm_get_xattr(dm_client_t* dc, dmc_file_t* df, const char* fname, const char* attr, void* value,
                 size_t* len) {
  if (dc == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments dc(NULL)");
    return DM_ERR_INVALID_ARGS;
  }
  return dc->rmt.get_xattr(dc, df, fname, attr, value, len);
}

int dm_format_path(char* buf, size_t size, const char* fmt, ...) {
  if (buf == nullptr || size == 0 || fmt == nullptr) return DM_ERR_INVALID_ARGS;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return DM_ERR_INVALID_ARGS;
  }
  return 0;
}
