// vexa-sim's data-mover service. See sim_datamover.h.
#include "tools/appliance/sim_datamover.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/datamover/dm_msg.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/xcomm.h"
#include "plugin/xcomm/xcomm_ssl.h"
#include "tools/appliance/sim_conn_guard.h"
#include "tools/appliance/sim_engine.h"
#include "tools/appliance/sim_image_store.h"

namespace vexa {

// Recycled message buffers of the service (see get_buf).
struct DmBufPool {
  DmService::Impl* impl = nullptr;  // the service the endpoint belongs to
  std::mutex mu;
  std::vector<xcomm_msg_t*> free;
  ~DmBufPool() { drain(); }
  // Gives every buffer on the free list back to the allocator.
  void drain() {
    std::vector<xcomm_msg_t*> taken;
    {
      std::lock_guard<std::mutex> g(mu);
      taken.swap(free);
    }
    for (xcomm_msg_t* m : taken) xcomm_release_msg(m);
  }
};

namespace {

using Bytes = std::vector<unsigned char>;

// Files one connection may hold open at once.
constexpr size_t kMaxFilesPerConn = 1024;

using Clock = std::chrono::steady_clock;

// Splits a wire name into its components, refusing every form that could
// leave the root: absolute, empty, ".", ".." components, over-long names.
bool split_name(const std::string& name, std::vector<std::string>* parts) {
  if (name.empty() || name.size() > DM_NAME_MAX || name[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string comp =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    parts->push_back(comp);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// A NUL-terminated string at p within the n bytes available; false when
// the terminator is missing.
bool take_string(const unsigned char* p, size_t n, std::string* out, size_t* used) {
  const void* nul = memchr(p, 0, n);
  if (nul == nullptr) return false;
  size_t len = static_cast<const unsigned char*>(nul) - p;
  out->assign(reinterpret_cast<const char*>(p), len);
  *used = len + 1;
  return true;
}

// Message buffers of up to one page of data are recycled: a fresh 256 KiB
// allocation per request costs the service page faults and zeroing (the
// allocator hands such blocks back to the system) on every write.
constexpr uint32_t kPooledPayload = DM_HDR_SIZE + 262144;
constexpr uint32_t kPooledMark = 0x5eed0001;  // msg->flag of a pooled buffer
constexpr size_t kPoolMax = 64;

// A message of `size` payload bytes, not zeroed beyond its record: the
// payload is overwritten by what is received or read.
xcomm_msg_t* get_buf(DmBufPool* pool, uint32_t size) {
  xcomm_msg_t* m = nullptr;
  if (size <= kPooledPayload) {
    std::lock_guard<std::mutex> g(pool->mu);
    if (!pool->free.empty()) {
      m = pool->free.back();
      pool->free.pop_back();
    }
  }
  if (m == nullptr) {
    uint32_t cap = size <= kPooledPayload ? kPooledPayload : size;
    m = static_cast<xcomm_msg_t*>(malloc(sizeof(xcomm_msg_t) + cap));
    if (m == nullptr) return nullptr;
  }
  memset(m, 0, sizeof(xcomm_msg_t));
  m->magic = XCOMM_MSG_MAGIC;
  if (size <= kPooledPayload) m->flag = kPooledMark;
  xcomm_hdr_set_size(&m->hdr, size);
  if (size > 0) {
    m->sgl[0].iov_base = xcomm_msg_payload(m);
    m->sgl[0].iov_len = size;
    m->sgl_ents = 1;
  }
  return m;
}

void put_buf(DmBufPool* pool, xcomm_msg_t* m) {
  if (m->flag == kPooledMark) {
    std::lock_guard<std::mutex> g(pool->mu);
    if (pool->free.size() < kPoolMax) {
      pool->free.push_back(m);
      return;
    }
  }
  xcomm_release_msg(m);
}

xcomm_msg_t* alloc_request(xcomm_endp_t* endp, xcomm_fd_t*, xcomm_hdr_t* wire) {
  xcomm_hdr_t h;
  xcomm_ntoh_hdr(endp, &h, wire);
  uint32_t size = xcomm_hdr_size(&h);
  if (size > XCOMM_MAX_PAYLOAD) return nullptr;
  xcomm_msg_t* m = get_buf(static_cast<DmBufPool*>(endp->owner), size);
  if (m != nullptr) m->hdr = h;
  return m;
}

}  // namespace

struct DmService::Impl {
  DmConfig cfg;
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  bool up = false;
  bool running = false;
  std::thread thread;
  std::atomic<bool> stopping{false};
  int root_fd = -1;
  DmBufPool pool;  // the endpoint's owner value

  mutable std::mutex mu;                        // faults, stats, quota
  mutable std::condition_variable frame_taken;  // st.frames grew
  std::vector<DmFault> faults;
  DmStats st;

  // Used by the serving thread only (and by stop() once it has ended).
  struct OpenFile {
    int fd;
    std::string path;
    uint64_t image = 0;  // the image it stands for in cfg.images; 0: none
    // The engine's reader of an image kept as extents, made at its first
    // read: a restore reads window after window, and the reader keeps
    // what one window opened for the next. It goes with the file.
    std::unique_ptr<SimBlobReader> reader;
  };
  // A connection: its socket slot and that slot's generation.
  using ConnKey = std::pair<const xcomm_fd_t*, uint32_t>;
  // Handles belong to the connection that opened them and close with it.
  struct ConnFiles {
    std::map<uint16_t, OpenFile> files;
    uint16_t next_handle = 1;
  };
  std::map<ConnKey, ConnFiles> conns;
  size_t open_count = 0;
  sim::ConnGuard guard;
  ConnFiles* cur = nullptr;  // the connection of the request being answered
  std::map<std::string, std::map<std::string, std::string>> xattrs;

  bool take_fault(int cmd, DmFaultKind kind, DmFault* out) {
    std::lock_guard<std::mutex> g(mu);
    for (DmFault& f : faults) {
      if (f.count == 0 || f.kind != kind || (f.cmd != -1 && f.cmd != cmd)) continue;
      if (f.count > 0) f.count--;
      *out = f;
      st.faults_applied++;
      return true;
    }
    return false;
  }

  // Walks the directories of a checked name below the root, never through
  // a link; makes missing ones when asked. The directory's descriptor and
  // the last component, or an errno.
  int walk(const std::string& name, bool create, int* dfd_out, std::string* last) {
    std::vector<std::string> parts;
    if (!split_name(name, &parts)) {
      std::lock_guard<std::mutex> g(mu);
      st.refused_names++;
      return EINVAL;
    }
    int dfd = openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errno;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
      if (create && mkdirat(dfd, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
        int e = errno;
        close(dfd);
        return e;
      }
      int nfd = openat(dfd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int e = errno;
      close(dfd);
      if (nfd < 0) {
        if (e == ENOTDIR || e == ELOOP) {
          std::lock_guard<std::mutex> g(mu);
          st.refused_names++;
        }
        return e;
      }
      dfd = nfd;
    }
    *dfd_out = dfd;
    *last = parts.back();
    return 0;
  }

  int open_file(const std::string& name, int flags, int* fd_out) {
    int dfd = -1;
    std::string last;
    int e = walk(name, (flags & O_CREAT) != 0, &dfd, &last);
    if (e != 0) return e;
    int fd = openat(dfd, last.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    e = errno;
    close(dfd);
    if (fd < 0) {
      if (e == ELOOP) {
        std::lock_guard<std::mutex> g(mu);
        st.refused_names++;
      }
      return e;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      close(fd);
      return EINVAL;
    }
    if (sb.st_nlink > 1) {
      // A hard link planted below the root may name a file outside it;
      // image files never have a second name.
      close(fd);
      std::lock_guard<std::mutex> g(mu);
      st.refused_names++;
      return EMLINK;
    }
    *fd_out = fd;
    return 0;
  }

  // ---- Replies.

  void send(xcomm_msg_t* r) {
    if (guard.send(&ctx, r) != 0) put_buf(&pool, r);
  }

  void update_open_count() {
    std::lock_guard<std::mutex> g(mu);
    st.open_files = open_count;
  }

  // The endpoint's close callback (endpoint lock held, serving thread or
  // stop()): the connection's files close with it.
  static void on_close(xcomm_endp_t* e, xcomm_fd_t* fd, int) {
    Impl* s = static_cast<DmBufPool*>(e->owner)->impl;
    auto it = s->conns.find(ConnKey(fd, fd->generation));
    if (it == s->conns.end()) return;
    for (auto& [h, of] : it->second.files) close(of.fd);
    s->open_count -= it->second.files.size();
    s->conns.erase(it);
    s->update_open_count();
    // The recycled message buffers serve a transfer in progress; with no
    // client left they would only keep a restore's read-ahead (up to
    // kPoolMax pages) in the process for good.
    if (s->conns.empty()) s->pool.drain();
    // A restore's buffers are freed when it ends, but the allocator keeps
    // what it grew for them: hand it back, so that a simulator serving one
    // restore after another does not hold the largest one's memory.
    malloc_trim(0);
  }

  void reply(xcomm_msg_t* req, Bytes out, int cmd) {
    DmFault f;
    if (take_fault(cmd, DmFaultKind::kReplySize, &f)) {
      out.resize(static_cast<size_t>(f.value));
    }
    xcomm_msg_t* r = xcomm_msg_create(static_cast<uint32_t>(out.size()));
    if (r == nullptr) return;
    if (!out.empty()) memcpy(xcomm_msg_payload(r), out.data(), out.size());
    r->ctx = this;
    xcomm_msg_reply_to(r, req);
    send(r);
  }

  static Bytes header_reply(const dm_msg_hdr_t& req, int status, size_t size) {
    Bytes out(size, 0);
    dm_msg_hdr_t h = {};
    h.cmd = req.cmd;
    h.len_sts = static_cast<uint16_t>(status);
    h.handle = req.handle;
    h.id = req.id;
    if (req.cmd == DM_CMD_READ || req.cmd == DM_CMD_WRITE) h.off = req.off;
    encode_dm_msg_hdr(nullptr, out.data(), &h);
    return out;
  }

  static size_t layout_size(int cmd) {
    switch (cmd) {
      case DM_CMD_CONFIG:
        return DM_CONFIG_REQ_SIZE;
      case DM_CMD_OPEN:
        return DM_OPEN_REQ_SIZE;
      case DM_CMD_SET_XATTR:
      case DM_CMD_GET_XATTR:
        return DM_XATTR_REQ_SIZE;
      default:
        return DM_HDR_SIZE;
    }
  }

  void fail(xcomm_msg_t* req, const dm_msg_hdr_t& h, int status) {
    reply(req, header_reply(h, status, layout_size(h.cmd)), h.cmd);
  }

  // ---- Commands.

  void do_config(xcomm_msg_t* req, const dm_msg_hdr_t& h) {
    Bytes out = header_reply(h, 0, DM_CONFIG_REQ_SIZE);
    dm_sess_attrs_t a = {};
    a.pref_bsz = cfg.pref_bsz;
    a.pref_compress = cfg.pref_compress;
    a.pref_dedup = cfg.pref_dedup;
    a.pref_reserve_mb = cfg.pref_reserve_mb;
    encode_dm_sess_attrs(nullptr, out.data() + DM_HDR_SIZE, &a);
    reply(req, out, h.cmd);
  }

  void do_open(xcomm_msg_t* req, const dm_msg_hdr_t& h, const unsigned char* p, size_t size) {
    std::string name;
    size_t used;
    if (size < DM_OPEN_REQ_SIZE ||
        !take_string(p + DM_OPEN_REQ_SIZE, size - DM_OPEN_REQ_SIZE, &name, &used)) {
      return fail(req, h, EINVAL);
    }
    dm_open_req q;
    decode_dm_open_req(nullptr, p, &q);
    int flags = O_RDONLY;
    if (q.mode & DM_OPEN_RDWR) flags = O_RDWR;
    if (q.mode & DM_OPEN_CREATE) flags |= O_CREAT;
    if (q.mode & DM_OPEN_TRUNC) flags |= O_TRUNC;
    std::map<uint16_t, OpenFile>& files = cur->files;
    if (files.size() >= kMaxFilesPerConn) return fail(req, h, EMFILE);
    int fd = -1;
    int e = open_file(name, flags, &fd);
    if (e != 0) return fail(req, h, e);
    uint16_t& next_handle = cur->next_handle;
    while (next_handle == 0 || next_handle == DM_XATTR_BY_NAME || files.count(next_handle) != 0) {
      next_handle++;
    }
    uint16_t handle = next_handle++;
    uint64_t image = cfg.images != nullptr ? cfg.images->image_of_file(name) : 0;
    files[handle] = {fd, name, image, nullptr};
    open_count++;
    struct stat sb;
    fstat(fd, &sb);
    uint64_t kept_size = 0;
    if (image != 0 && cfg.images->extent_size(image, &kept_size)) {
      sb.st_size = static_cast<off_t>(kept_size);
    }
    dm_open_req r = {};
    r.hdr.cmd = DM_CMD_OPEN;
    r.hdr.handle = handle;
    r.hdr.id = h.id;
    r.stats.uid = sb.st_uid;
    r.stats.gid = sb.st_gid;
    r.stats.w2 = q.stats.w2;
    r.stats.w3 = q.stats.w3;
    r.stats.sz = static_cast<uint64_t>(sb.st_size);
    Bytes out(DM_OPEN_REQ_SIZE);
    encode_dm_open_req(nullptr, out.data(), &r);
    update_open_count();
    reply(req, out, h.cmd);
  }

  // The request's handle among its own connection's files: another
  // connection's handle is as unknown as one never given.
  OpenFile* file_of(const dm_msg_hdr_t& h) {
    auto it = cur->files.find(h.handle);
    return it == cur->files.end() ? nullptr : &it->second;
  }

  void do_header_only(xcomm_msg_t* req, const dm_msg_hdr_t& h) {
    OpenFile* of = file_of(h);
    if (of == nullptr) return fail(req, h, EBADF);
    int status = 0;
    if (h.cmd == DM_CMD_SYNC) {
      if (fsync(of->fd) != 0) status = errno;
    } else if (h.cmd == DM_CMD_CHECK) {
      struct stat sb;
      if (fstat(of->fd, &sb) != 0) status = errno;
    } else {
      if (close(of->fd) != 0) status = errno;
      const bool read_kept = of->reader != nullptr;
      cur->files.erase(h.handle);  // its reader too
      open_count--;
      update_open_count();
      // As when a connection closes: what a restore's reader grew is
      // handed back.
      if (read_kept) malloc_trim(0);
    }
    reply(req, header_reply(h, status, DM_HDR_SIZE), h.cmd);
  }

  void do_read(xcomm_msg_t* req, const dm_msg_hdr_t& h, size_t size) {
    OpenFile* of = file_of(h);
    if (of == nullptr || size != DM_HDR_SIZE) return fail(req, h, of == nullptr ? EBADF : EINVAL);
    uint32_t want = dm_hdr_len(&h);
    // The reply carries header and data in one transport message, whose
    // size field has 24 bits: a read that cannot fit is refused.
    if (DM_HDR_SIZE + static_cast<uint64_t>(want) > XCOMM_MAX_PAYLOAD) {
      return fail(req, h, EMSGSIZE);
    }
    DmFault f;
    uint64_t extra =
        take_fault(h.cmd, DmFaultKind::kExtra, &f) ? static_cast<uint64_t>(f.value) : 0;
    extra = std::min<uint64_t>(extra, XCOMM_MAX_PAYLOAD - DM_HDR_SIZE - want);
    uint64_t kept_size = 0;
    const bool kept = of->image != 0 && cfg.images->extent_size(of->image, &kept_size);
    // The buffer holds what the file can give from the offset, not what was
    // asked: a read of 16 MiB from a file of a few bytes allocated 16 MiB,
    // and under AddressSanitizer the serving thread then spent up to a
    // second recycling such buffers while clients waited. A short read
    // answers the same either way.
    // (The one serving thread is the only writer, so the size holds.)
    uint64_t holds = kept_size;
    struct stat sb;
    if (!kept) holds = fstat(of->fd, &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : want;
    const uint32_t fill =
        static_cast<uint32_t>(h.off >= holds ? 0 : std::min<uint64_t>(want, holds - h.off));
    xcomm_msg_t* r = get_buf(&pool, static_cast<uint32_t>(DM_HDR_SIZE + fill + extra));
    if (r == nullptr) return fail(req, h, ENOMEM);
    unsigned char* data = xcomm_msg_payload(r) + DM_HDR_SIZE;
    size_t got = 0;
    int status = 0;
    if (kept) {
      // Written through the block store: its bytes are the engine's.
      if (of->reader == nullptr) of->reader = cfg.images->open_reader();
      uint64_t n = 0;
      if (cfg.images->read(of->image, h.off, fill, data, &n, of->reader.get())) {
        got = static_cast<size_t>(n);
      } else {
        status = EIO;
      }
    }
    while (!kept && got < fill) {
      ssize_t n = pread(of->fd, data + got, fill - got, static_cast<off_t>(h.off + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (status != 0) got = 0;
    got += extra;  // the fault's surplus: zero bytes beyond what was asked
    size_t total = DM_HDR_SIZE + got;
    if (take_fault(h.cmd, DmFaultKind::kReplySize, &f) && static_cast<uint64_t>(f.value) < total) {
      total = static_cast<size_t>(f.value);
    }
    Bytes hb = header_reply(h, status, DM_HDR_SIZE);
    memcpy(xcomm_msg_payload(r), hb.data(), DM_HDR_SIZE);
    xcomm_hdr_set_size(&r->hdr, static_cast<uint32_t>(total));
    r->sgl[0].iov_len = total;
    r->ctx = this;
    xcomm_msg_reply_to(r, req);
    {
      std::lock_guard<std::mutex> g(mu);
      st.reads++;
      st.bytes_read += got;
    }
    if (of->image != 0) cfg.images->count_dm(of->image, 0, got - extra);
    send(r);
  }

  void do_write(xcomm_msg_t* req, const dm_msg_hdr_t& h, const unsigned char* p, size_t size) {
    OpenFile* of = file_of(h);
    uint32_t len = dm_hdr_len(&h);
    if (of == nullptr) return fail(req, h, EBADF);
    if (size - DM_HDR_SIZE != len) return fail(req, h, EINVAL);
    uint64_t quota;
    {
      std::lock_guard<std::mutex> g(mu);
      quota = cfg.max_file_bytes;
    }
    if (quota != 0 && (h.off > quota || len > quota - h.off)) return fail(req, h, ENOSPC);
    size_t put = 0;
    int status = 0;
    while (put < len) {
      ssize_t n = pwrite(of->fd, p + DM_HDR_SIZE + put, len - put, static_cast<off_t>(h.off + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status = n < 0 ? errno : EIO;
        break;
      }
      put += static_cast<size_t>(n);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      st.writes++;
      st.bytes_written += put;
    }
    if (of->image != 0) cfg.images->count_dm(of->image, put, 0);
    reply(req, header_reply(h, status, DM_HDR_SIZE), h.cmd);
  }

  void do_delete(xcomm_msg_t* req, const dm_msg_hdr_t& h, const unsigned char* p, size_t size) {
    std::string name;
    size_t used;
    if (!take_string(p + DM_HDR_SIZE, size - DM_HDR_SIZE, &name, &used)) {
      return fail(req, h, EINVAL);
    }
    int dfd = -1;
    std::string last;
    int e = walk(name, false, &dfd, &last);
    if (e == 0) {
      // unlinkat never follows the last component: a link is removed, not
      // what it points at.
      if (unlinkat(dfd, last.c_str(), 0) != 0) e = errno;
      close(dfd);
    }
    if (e == 0) xattrs.erase(name);
    reply(req, header_reply(h, e, DM_HDR_SIZE), h.cmd);
  }

  void do_xattr(xcomm_msg_t* req, const dm_msg_hdr_t& h, const unsigned char* p, size_t size) {
    if (size < DM_XATTR_REQ_SIZE) return fail(req, h, EINVAL);
    dm_xattr_req q;
    decode_dm_xattr_req(nullptr, p, &q);
    size_t at = DM_XATTR_REQ_SIZE;
    size_t used = 0;
    std::string path;
    if (h.handle == DM_XATTR_BY_NAME) {
      if (!take_string(p + at, size - at, &path, &used)) return fail(req, h, EINVAL);
      at += used;
      int fd = -1;
      int e = open_file(path, O_RDONLY, &fd);
      if (e != 0) return fail(req, h, e);
      close(fd);
    } else {
      OpenFile* of = file_of(h);
      if (of == nullptr) return fail(req, h, EBADF);
      path = of->path;
    }
    std::string attr;
    if (!take_string(p + at, size - at, &attr, &used)) return fail(req, h, EINVAL);
    at += used;
    if (h.cmd == DM_CMD_SET_XATTR) {
      if (size - at != q.value_len) return fail(req, h, EINVAL);
      xattrs[path][attr].assign(reinterpret_cast<const char*>(p + at), q.value_len);
      return reply(req, header_reply(h, 0, DM_XATTR_REQ_SIZE), h.cmd);
    }
    auto fit = xattrs.find(path);
    if (fit == xattrs.end() || fit->second.count(attr) == 0) return fail(req, h, ENODATA);
    const std::string& v = fit->second[attr];
    DmFault f;
    bool extra = take_fault(h.cmd, DmFaultKind::kExtra, &f);
    dm_xattr_req r = {};
    r.hdr.cmd = h.cmd;
    r.hdr.handle = h.handle;
    r.hdr.id = h.id;
    r.value_len = static_cast<uint32_t>(v.size());
    Bytes out(DM_XATTR_REQ_SIZE);
    if (v.size() > q.value_len && !extra) {
      r.hdr.len_sts = DM_STS_RANGE;
    } else {
      out.insert(out.end(), v.begin(), v.end());
    }
    encode_dm_xattr_req(nullptr, out.data(), &r);
    reply(req, out, h.cmd);
  }

  void handle(xcomm_msg_t* m) {
    if (m->ctx == this || m->hdr.type != XCOMM_MSG_REQUEST) {
      put_buf(&pool, m);  // one of our replies, acknowledged or cancelled
      return;
    }
    {
      std::lock_guard<std::mutex> g(mu);
      st.frames++;
    }
    frame_taken.notify_all();
    size_t size = xcomm_hdr_size(&m->hdr);
    if (size < DM_HDR_SIZE || m->sgl_ents < 1) {
      // Too short to name a command or an id: nothing to answer it with,
      // so the connection goes rather than leave the client waiting.
      guard.drop_conn_of(m);
      put_buf(&pool, m);
      return;
    }
    {
      // The connection has gone meanwhile: nobody to answer.
      ost_mutex_lock(&endp.lock);
      bool alive =
          m->fd != nullptr && m->fd->generation == m->fd_gen && (m->fd->state & XCOMM_FD_ACTIVE);
      ost_mutex_unlock(&endp.lock);
      if (!alive) {
        put_buf(&pool, m);
        return;
      }
    }
    guard.touch(m->fd);
    cur = &conns[ConnKey(m->fd, m->fd_gen)];
    const unsigned char* p = static_cast<const unsigned char*>(m->sgl[0].iov_base);
    dm_msg_hdr_t h;
    decode_dm_msg_hdr(nullptr, p, &h);
    {
      std::lock_guard<std::mutex> g(mu);
      st.requests++;
    }
    DmFault f;
    if (take_fault(h.cmd, DmFaultKind::kSilent, &f)) {
      put_buf(&pool, m);
      return;
    }
    if (take_fault(h.cmd, DmFaultKind::kStatus, &f)) {
      reply(m, header_reply(h, static_cast<int>(f.value), layout_size(h.cmd)), -2);
    } else {
      switch (h.cmd) {
        case DM_CMD_CONFIG:
          do_config(m, h);
          break;
        case DM_CMD_OPEN:
          do_open(m, h, p, size);
          break;
        case DM_CMD_CLOSE:
        case DM_CMD_SYNC:
        case DM_CMD_CHECK:
          do_header_only(m, h);
          break;
        case DM_CMD_READ:
          do_read(m, h, size);
          break;
        case DM_CMD_WRITE:
          do_write(m, h, p, size);
          break;
        case DM_CMD_DELETE:
          do_delete(m, h, p, size);
          break;
        case DM_CMD_SET_XATTR:
        case DM_CMD_GET_XATTR:
          do_xattr(m, h, p, size);
          break;
        default:
          fail(m, h, EINVAL);
          break;
      }
    }
    put_buf(&pool, m);
  }

  // Every open file's reader lets go of what it keeps.
  void release_readers() {
    for (auto& [key, c] : conns) {
      for (auto& [h, of] : c.files) {
        if (of.reader != nullptr) of.reader->release();
      }
    }
  }

  void run() {
    Clock::time_point last_request = Clock::now();
    bool kept = false;  // readers may keep something since the last request
    while (!stopping.load()) {
      // Asleep on the sockets until a request or an idle time-out; stop()
      // wakes it (at least once a second while a connection is open).
      xcomm_msg_t* m = nullptr;
      sim::wait_for_work(&ctx, &endp, guard.wait_ms(1000), &m);
      if (m != nullptr) {
        last_request = Clock::now();
        kept = true;
        handle(m);
      } else if (kept && cfg.reader_idle_ms > 0 &&
                 Clock::now() - last_request >= std::chrono::milliseconds(cfg.reader_idle_ms)) {
        // No window for a while: what a reader keeps (a retrieve stream,
        // whose reference a delete of its BLOB waits for) is not held
        // for a restore that paused or a client that went quiet.
        release_readers();
        // As when a file closes: what the readers grew is handed back.
        malloc_trim(0);
        kept = false;
      }
      guard.sweep();
    }
  }
};

DmService::DmService(DmConfig cfg) : impl_(new Impl) { impl_->cfg = std::move(cfg); }

DmService::~DmService() { stop(); }

int DmService::start() {
  Impl* s = impl_.get();
  if (s->running) return 0;
  s->root_fd = open(s->cfg.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->root_fd < 0) return -EINVAL;
  int rc = xcomm_ctx_init(&s->ctx);
  if (rc != 0) return rc;
  std::string name =
      s->cfg.port != 0 ? std::to_string(s->cfg.port) + "@" + s->cfg.bind_host : s->cfg.bind_host;
  rc = xcomm_endp_init(&s->ctx, &s->endp, name.c_str(), s->cfg.max_connections + 1, 1024,
                       static_cast<short>(htons(static_cast<uint16_t>(3095))), 0);
  if (rc != 0) {
    xcomm_ctx_shutdown(&s->ctx);
    return rc;
  }
  s->up = true;
  s->endp.owner = &s->pool;
  s->pool.impl = s;
  s->endp.alloc_cb = alloc_request;
  s->endp.close_cb = &Impl::on_close;
  sim::GuardLimits limits;
  limits.max_connections = static_cast<uint32_t>(s->cfg.max_connections);
  limits.idle_timeout_ms = s->cfg.idle_timeout_ms;
  s->guard.init(&s->endp, limits);
  if (!s->cfg.tls_dir.empty()) {
    rc = xcomm_ssl_initialize_config(s->cfg.tls_dir.c_str(), &s->endp);
    if (rc != 0) {
      stop();
      return rc;
    }
  }
  rc = xcomm_endp_listen(&s->ctx, &s->endp);
  if (rc != 0) {
    stop();
    return rc;
  }
  s->stopping = false;
  s->running = true;
  s->thread = std::thread([s] { s->run(); });
  return 0;
}

void DmService::stop() {
  Impl* s = impl_.get();
  s->stopping = true;
  if (s->up) sim::wake_serving(&s->endp);
  if (s->thread.joinable()) s->thread.join();
  s->running = false;
  if (s->up) {
    xcomm_msg_t* m = nullptr;
    while (xcomm_endp_wait(&s->ctx, &s->endp, &m, XCOMM_QUEUE_POLL, 0) == 0 && m != nullptr) {
      put_buf(&s->pool, m);
      m = nullptr;
    }
    xcomm_ctx_shutdown(&s->ctx);
    for (xcomm_msg_t* m2 = s->endp.completed.head; m2 != nullptr;) {
      xcomm_msg_t* next = m2->next;
      put_buf(&s->pool, m2);
      m2 = next;
    }
    s->endp.completed.head = s->endp.completed.tail = nullptr;
    s->up = false;
  }
  for (auto& [key, c] : s->conns) {
    for (auto& [h, of] : c.files) close(of.fd);
  }
  s->conns.clear();
  s->open_count = 0;
  if (s->root_fd >= 0) close(s->root_fd);
  s->root_fd = -1;
}

uint16_t DmService::port() const { return static_cast<uint16_t>(impl_->endp.fds[0].local.port); }

void DmService::add_fault(const DmFault& f) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->faults.push_back(f);
}

void DmService::clear_faults() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->faults.clear();
}

void DmService::set_max_file_bytes(uint64_t n) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->cfg.max_file_bytes = n;
}

DmStats DmService::stats() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->st;
}

bool DmService::wait_frames(uint64_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> g(impl_->mu);
  return impl_->frame_taken.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                     [&] { return impl_->st.frames >= n; });
}

DmService* dm_service_start(const DmConfig& cfg, int* err) {
  DmService* s = new DmService(cfg);
  int rc = s->start();
  if (err != nullptr) *err = rc;
  if (rc != 0) {
    delete s;
    return nullptr;
  }
  return s;
}

void dm_service_stop(DmService* s) { delete s; }

}  // namespace vexa
