// vexa-sim's message service: serving, faults, the dispatch over the areas'
// handler tables, and the configuration. See vexa_sim.h and sim_service.h.
#include "tools/appliance/vexa_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "plugin/common/pgn_msgname.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/xcomm.h"
#include "plugin/xcomm/xcomm_ssl.h"
#include "tools/appliance/sim_help.h"
#include "tools/appliance/sim_service.h"

namespace vexa {

using sim::Call;
using sim::Clock;
using sim::kEinternal;
using sim::kEproto;

namespace {

// Transport-level answer to a request that is not an OST-MI message.
constexpr int16_t kMiBadMessage = 74;

// Messages a client must not send before it has logged in.
bool needs_auth(uint32_t msg) {
  // Login is the default: a message missing from this list is refused until the connection is
  // authenticated, so a new one that must work before login has to be added here.
  switch (msg) {
    case OST_NO_OP:
    case OST_GET_VERSION:
    case OST_CONFIG_GET_AUTH_ATTR:
    case OST_AUTHENTICATE_CLIENT:
    case OST_USER_AGENT:
    case OST_INTERFACES:
    case OST_IDENTITY:
    case OST_GET_STATUS_INFO:
    case OST_GET_SERVER_PROP_BYNAME:  // asked before any login
      return false;
    default:
      return true;
  }
}

// Every area's handlers by message. A new area adds its table here.
const std::map<uint32_t, sim::Handler>& handlers() {
  // Built once, on the first call, and then only read. emplace keeps the entry already there, so
  // if two areas list the same message the table named first below wins.
  static const std::map<uint32_t, sim::Handler> all = [] {
    std::map<uint32_t, sim::Handler> m;
    for (const sim::HandlerTable* t :
         {&sim::server_handlers(), &sim::lsu_handlers(), &sim::image_handlers(),
          &sim::event_handlers(), &sim::async_worm_handlers(), &sim::copy_extent_handlers()}) {
      for (const sim::HandlerEntry& e : *t) m.emplace(e.msg, e.fn);
    }
    return m;
  }();
  return all;
}

}  // namespace

namespace sim {

// Answers the call with a status instead of a result. The reply bodies end in the status, so for
// the two messages that carry fields before it those fields are written as zeros first. The text
// kept in last_error is relative to kStsBase: a status of kStsBase + 5 is noted as "status 5".
void Call::fail(uint32_t status) {
  answered = true;
  conn->last_error[msg] = "status " + std::to_string(status - kStsBase);
  int32_t st = static_cast<int32_t>(status);
  u_int zeros = 0;
  if (msg == OST_OPEN_SERVER) zeros = 4;  // auth attr of kind 0
  // This comes to 4 + 272 + 32 + 4 = 312 bytes, written below as 78 zero integers ahead of the
  // status.
  if (msg == OST_GET_SERVER_PROP_BYNAME) zeros = 4 + 68 * 4 + 8 * 4 + 4;
  // With no reply encoder there is no body to put the status in; answered and last_error are
  // already set by then.
  if (row->reply_xdr == nullptr) return;
  // encoded turns false at the first write that does not fit and stops the rest. serve() looks at
  // it afterwards and builds a fresh reply.
  for (u_int i = 0; i < zeros / 4 && encoded; i++) {
    int32_t z = 0;
    encoded = xdr_int(out, &z) != 0;
  }
  if (encoded) encoded = xdr_int(out, &st) != 0;
}

// Hands a decoded request to its area's handler, which fills the reply through the Call. The login
// check comes before the lookup, so a client that has not logged in gets kEauth even for a message
// no area handles.
void dispatch(Call& c) {
  if (c.sim->cfg.require_auth && needs_auth(c.msg) && !c.conn->authed) {
    c.fail(kEauth);
    return;
  }
  auto h = handlers().find(c.msg);
  if (h == handlers().end()) {
    // Not modelled (copy extent between appliances, automatic
    // replication, and the messages the plug-in never sends).
    c.fail(kStsNotSupported);
    return;
  }
  h->second(c);
}

}  // namespace sim

// Turns the configuration into the state the service works on. The fault list is copied because
// take_fault() uses its entries up, while cfg.faults keeps what was configured.
Service::Impl::Impl(Config c) : cfg(std::move(c)) {
  // A store handed in is shared with whoever passed it; otherwise this service makes its own over
  // dm_root.
  store = cfg.image_store != nullptr ? cfg.image_store : std::make_shared<ImageStore>(cfg.dm_root);
  faults = cfg.faults;
  for (const LsuConfig& l : cfg.lsus) {
    sim::Lsu lsu;
    lsu.name = l.name;
    lsu.capacity = l.capacity;
    lsu.used = l.used;
    // Keyed by name, so when the configuration lists an LSU twice the later entry replaces the
    // earlier one.
    lsus[l.name] = lsu;
  }
  // LSU retention and replication partners.
  for (const LsuWormConfig& w : cfg.lsu_worms) {
    auto it = lsus.find(w.lsu);
    // Retention for an LSU that is not configured is passed over without an error; partners below
    // are treated the same way.
    if (it == lsus.end()) continue;
    it->second.worm_flags = w.flags;
    it->second.worm_min = w.min_interval;
    it->second.worm_max = w.max_interval;
  }
  for (const ReplPartnerConfig& p : cfg.repl_partners) {
    auto it = lsus.find(p.lsu);
    if (it != lsus.end()) it->second.partners.push_back(p);
  }
  // The default is filled in here and not in the Config, because the "interface" setting appends
  // and would otherwise add to a default instead of replacing it.
  if (cfg.interfaces.empty()) cfg.interfaces.push_back(cfg.bind_host);
  catalog = cfg.catalog;
  // Last, after the LSUs, the store and the catalog have been set up.
  restore_from_catalog();
}

// ---- Service::Impl.

bool Service::Impl::take_fault(uint32_t msg, Fault* out) {
  // Finds the first fault that applies to this message, in the order they were added; msg 0
  // matches every message. A negative count never runs out. With skip 2 and count 1, two matching
  // requests pass, the third is hit, and the entry is then removed.
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if ((it->msg == 0 || it->msg == msg) && it->count != 0) {
      if (it->skip > 0) {
        // The entry lets this request pass, but the search goes on, so a later entry may still hit
        // the same request.
        it->skip--;
        continue;
      }
      *out = *it;
      // erase() ends the life of the entry, so it was copied to the caller first, and the loop is
      // left straight after.
      if (it->count > 0 && --it->count == 0) faults.erase(it);
      stats.faults_applied++;
      return true;
    }
  }
  return false;
}

// Takes over the reply: it is sent, parked in deferred, or released here, and the caller must not
// touch it again. A non-zero slot_xor alters the id that links the reply to its request.
void Service::Impl::send_raw(xcomm_msg_t* request, xcomm_msg_t* reply, int64_t delay_ms,
                             uint16_t slot_xor) {
  xcomm_msg_reply_to(reply, request);
  reply->hdr.rpc_id ^= slot_xor;
  // Marks the message as one of ours. run() gets it back once it is sent or cancelled and knows by
  // this mark to release it.
  reply->ctx = this;
  if (delay_ms > 0) {
    // Nothing sleeps here, so other connections are served meanwhile; run() shortens its wait to
    // the due time and flush_deferred() sends the reply.
    deferred.push_back({Clock::now() + std::chrono::milliseconds(delay_ms), reply});
    guard.touch(request->fd);
    return;
  }
  guard.touch(request->fd);
  // A failed send leaves the message with us, so it has to be released here.
  if (guard.send(&ctx, reply) != 0) xcomm_release_msg(reply);
}

// Wraps a payload in an MI message and sends it as the answer to request. A payload must be
// OST_MI_PAYLOAD_SIZE bytes long, since that many are copied; null sends zeros. If no message can
// be allocated, nothing is sent.
void Service::Impl::send_mi(xcomm_msg_t* request, uint8_t type, int16_t status,
                            const unsigned char* payload, int64_t delay_ms, uint16_t slot_xor) {
  xcomm_msg_t* r = xcomm_msg_create(OST_MI_MSG_SIZE);
  if (r == nullptr) return;
  ost_mi_req_t mi;
  memset(&mi, 0, sizeof(mi));
  mi.type = type;
  mi.status = status;
  if (payload != nullptr) memcpy(mi.payload, payload, OST_MI_PAYLOAD_SIZE);
  ost_mi_encode(&mi, xcomm_msg_payload(r));
  send_raw(request, r, delay_ms, slot_xor);
}

// Sends n messages the client did not ask for, going round the three types: n = 4 gives request,
// acked, one-way, request. It stops at the first one that cannot be created or sent.
void Service::Impl::send_unsolicited(xcomm_msg_t* request, int64_t n) {
  static const uint8_t kTypes[] = {XCOMM_MSG_REQUEST, XCOMM_MSG_ACKED, XCOMM_MSG_ONEWAY};
  ost_mi_req_t mi;
  memset(&mi, 0, sizeof(mi));
  mi.type = OST_MI_TYPE_XDR;
  for (int64_t i = 0; i < n; i++) {
    xcomm_msg_t* u = xcomm_msg_create(OST_MI_MSG_SIZE);
    if (u == nullptr) return;
    ost_mi_encode(&mi, xcomm_msg_payload(u));
    u->hdr.type = kTypes[i % 3];
    // The mark matters most here: some of these have type XCOMM_MSG_REQUEST, and without it run()
    // would serve them as requests when they come back.
    u->ctx = this;
    u->fd = request->fd;
    u->fd_gen = request->fd_gen;
    if (guard.send(&ctx, u) != 0) {
      xcomm_release_msg(u);
      return;
    }
    stats.unsolicited_sent++;
  }
}

// Shuts down the connection a request came from. The generation is compared under the endpoint
// lock, so that a descriptor which has since passed to another connection is left alone.
void Service::Impl::drop(xcomm_msg_t* request) {
  ost_mutex_lock(&endp.lock);
  if (request->fd != nullptr && request->fd->generation == request->fd_gen &&
      (request->fd->state & XCOMM_FD_ACTIVE)) {
    xcomm_fd_shutdown(&endp, request->fd);
  }
  ost_mutex_unlock(&endp.lock);
}

// Sends the delayed replies that are due. With all set, as in stop(), it releases every one
// unsent, due or not.
void Service::Impl::flush_deferred(bool all) {
  Clock::time_point now = Clock::now();
  for (auto it = deferred.begin(); it != deferred.end();) {
    if (all || it->due <= now) {
      xcomm_msg_t* r = it->msg;
      // The message pointer is taken before erase(), which hands back the next position, so the
      // loop must not advance by itself in this branch.
      it = deferred.erase(it);
      if (all) {
        xcomm_release_msg(r);
        continue;
      }
      if (guard.send(&ctx, r) != 0) xcomm_release_msg(r);
    } else {
      ++it;
    }
  }
}

// Records a request, picks its fault and wakes wait_requests(). Called with mu held, which guards
// all of these.
bool Service::Impl::count_request(uint32_t msg, Fault* fault) {
  // The ordered log stops at 1024 entries so that a long session does not grow it; the count per
  // message goes on.
  if (stats.messages.size() < 1024) stats.messages.push_back(msg);
  stats.requests_by_message[msg]++;
  bool faulty = take_fault(msg, fault);
  // A hold fires once: it is disarmed as it takes effect. The request that triggers it is still
  // answered, because run() looks at hold_now only after serve() returns.
  if (hold_after != 0 && hold_after == msg) {
    hold_after = 0;
    hold_now = true;
  }
  request_read.notify_all();
  return faulty;
}

// Stops the serving thread from reading further requests until release_reading() or stop(). It
// must be called without mu held; the wait gives mu up, so the other methods can still get in.
void Service::Impl::wait_while_held() {
  std::unique_lock<std::mutex> g(mu);
  hold_released.wait(g, [this] { return !hold_now || stopping.load(); });
}

// Handles one request from raw message to reply: check size and type, decode the header, count it
// and pick a fault, run the handler, then send. mu is held throughout, so handlers and the public
// methods never see each other's half-made changes. The request stays the caller's to release.
void Service::Impl::serve(xcomm_msg_t* m) {
  std::lock_guard<std::mutex> g(mu);
  // A request whose connection has gone meanwhile has nobody to answer,
  // and its connection state is already gone. It still counts, and a fault
  // it matches is met: a client that gave up waiting may close before this
  // thread reads what it sent, and a test judging the fault must not
  // depend on which came first.
  ost_mutex_lock(&endp.lock);
  const bool alive =
      m->fd != nullptr && m->fd->generation == m->fd_gen && (m->fd->state & XCOMM_FD_ACTIVE);
  ost_mutex_unlock(&endp.lock);
  if (alive) guard.touch(m->fd);
  stats.requests++;
  // The decoder below reads a full MI message from the first segment, so anything split, shorter
  // or longer has to be turned away before it.
  if (m->sgl_ents != 1 || m->sgl[0].iov_len != static_cast<size_t>(OST_MI_MSG_SIZE)) {
    stats.bad_requests++;
    if (alive) send_mi(m, OST_MI_TYPE_XDR, kMiBadMessage, nullptr, 0);
    return;
  }
  ost_mi_req_t in;
  ost_mi_decode(&in, static_cast<const unsigned char*>(m->sgl[0].iov_base));
  // A ping gets its payload back unchanged. It is answered before count_request(), so it shows in
  // neither the counts by message nor the faults.
  if (in.type == OST_MI_TYPE_PING) {
    if (!alive) return;
    send_mi(m, OST_MI_TYPE_PING, 0, in.payload, 0);
    stats.replies++;
    return;
  }
  XDR xin;
  xdrmem_create(&xin, reinterpret_cast<char*>(in.payload), OST_MI_PAYLOAD_SIZE, XDR_DECODE);
  ost_header h;
  memset(&h, 0, sizeof(h));
  const OstMsgHandler* row = nullptr;
  // The tests run in this order: the type decides whether the payload is XDR at all, and kind
  // means something only once the header has been decoded.
  if (in.type != OST_MI_TYPE_XDR || !xdr_ost_header(&xin, &h) || h.kind != OST_KIND_REQUEST) {
    XDR_DESTROY(&xin);
    stats.bad_requests++;
    if (alive) send_mi(m, OST_MI_TYPE_XDR, kMiBadMessage, nullptr, 0);
    return;
  }
  // The row gives the sizes and the XDR routines of the message. If neither table has one the
  // request still goes on, to be counted, matched against faults and refused in the reply header.
  row = ostFindHandler(ostdMsgHandlerTable, h.message, OST_VERSION_MIN);
  if (row == nullptr) row = miFindHandler(h.message);

  Fault fault;
  bool faulty = count_request(h.message, &fault);
  if (!alive) {
    XDR_DESTROY(&xin);
    stats.requests_orphaned++;
    return;
  }
  if (faulty) {
    // Faults that replace the reply end the request here. The others let it go on and are applied
    // to the header, the body or the wrapper further down.
    switch (fault.kind) {
      case FaultKind::kDrop:
        XDR_DESTROY(&xin);
        drop(m);
        return;
      case FaultKind::kShort: {
        XDR_DESTROY(&xin);
        // The value is the length of the reply in bytes, a negative one counting as 0. short=3
        // sends three bytes, the first being the XDR type.
        xcomm_msg_t* r = xcomm_msg_create(static_cast<uint32_t>(std::max<int64_t>(fault.value, 0)));
        if (r != nullptr) {
          if (fault.value > 0) xcomm_msg_payload(r)[0] = OST_MI_TYPE_XDR;
          send_raw(m, r, 0);
        }
        return;
      }
      case FaultKind::kWithhold:
        // No reply goes out, while the connection stays open, so the client is left waiting.
        XDR_DESTROY(&xin);
        guard.touch(m->fd);
        return;
      case FaultKind::kUnsolicited:
        send_unsolicited(m, fault.value);
        break;  // the reply follows as usual
      case FaultKind::kMiStatus:
      case FaultKind::kMiType:
        break;  // applied to the finished reply below
      default:
        break;
    }
  }

  // The whole buffer is sent whatever the length of the body, so it starts out zeroed and the
  // bytes after the body go out as zeros.
  unsigned char out_buf[OST_MI_PAYLOAD_SIZE] = {};
  XDR xout;
  xdrmem_create(&xout, reinterpret_cast<char*>(out_buf), OST_MI_PAYLOAD_SIZE, XDR_ENCODE);
  ost_header rh;
  memset(&rh, 0, sizeof(rh));
  rh.sequence = h.sequence;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  rh.timestamp = static_cast<uint64_t>(tv.tv_sec);
  rh.kind = OST_KIND_REPLY;
  rh.message = h.message;
  // Only the header of the reply lies: row and h.message are untouched, so the real request is
  // still carried out.
  if (faulty && fault.kind == FaultKind::kWrongId) {
    rh.message = static_cast<ost_message>(fault.value);
  }
  if (faulty && fault.kind == FaultKind::kWrongKind) rh.kind = OST_KIND_REQUEST;
  if (row == nullptr) {
    // An id neither table knows: the header alone refuses it.
    rh.status = static_cast<ost_sts_error>(kStsNotSupported);
  }
  // Comes after the check for an unknown id, so the injected status wins. A non-zero one also
  // keeps the handler from running, since the body below is built only for status 0.
  if (faulty && fault.kind == FaultKind::kHeaderStatus) {
    rh.status = static_cast<ost_sts_error>(fault.value);
  }
  xdr_ost_header(&xout, &rh);

  const std::pair<const void*, uint32_t> key(m->fd, m->fd_gen);
  // Creates the state on the first request of a connection. The generation in the key keeps a
  // reused descriptor from inheriting the login of the connection before it.
  sim::Conn& conn = conns[key];
  if (rh.status == 0 && row != nullptr) {
    void* req = nullptr;
    bool req_ok = true;
    if (row->request_size > 0) {
      // Must be zeroed: XDR decoders allocate strings and arrays where they find a null pointer,
      // and would write through any other value.
      req = calloc(1, static_cast<size_t>(row->request_size));
      req_ok = req != nullptr && row->request_xdr(&xin, req);
    }
    // The position counts from the start of the payload, so the header is included.
    stats.last_request_bytes = xdr_getpos(&xin);
    // Request bytes: what optimised duplication costs on the wire.
    stats.request_bytes += stats.last_request_bytes;
    if (cfg.counters != nullptr) {
      cfg.counters->requests++;
      cfg.counters->request_bytes += stats.last_request_bytes;
    }
    stats.last_request_msg = h.message;
    Call c{this, &conn, h.message, row, req, &xout, {}, false, true};
    if (faulty && fault.kind == FaultKind::kMalformed) {
      // Status 0, then every byte 0xFF: a text or array announced longer
      // than the message, or a union arm that does not exist.
      int32_t st = 0;
      xdr_int(&xout, &st);
      // The 0xFF bytes start behind the header and the status, which stay readable; the handler is
      // not run.
      u_int pos = xdr_getpos(&xout);
      memset(out_buf + pos, 0xFF, sizeof(out_buf) - pos);
    } else if (!req_ok) {
      // The header was sound but the body did not decode. The client gets a proper reply with
      // kEproto, not the transport-level refusal used above.
      stats.bad_requests++;
      c.fail(kEproto);
    } else if (faulty && fault.kind == FaultKind::kStatus) {
      c.fail(static_cast<uint32_t>(fault.value));
    } else {
      dispatch(c);
      // What the reply acknowledges is on disk before it leaves; a change
      // that could not be written is no success (it stays pending).
      std::string why;
      const bool kept = commit_catalog(false, &why);
      if (!kept) fprintf(stderr, "vexa-sim: image catalog not written: %s\n", why.c_str());
      if (!c.encoded || !kept) {
        // The model built a reply its own codec refuses: say so, in a body
        // that decodes.
        XDR_DESTROY(&xout);
        // Starts the reply afresh, so nothing of the failed attempt goes out. rh is written again
        // as it was, including any id or kind a fault has changed.
        memset(out_buf, 0, sizeof(out_buf));
        xdrmem_create(&xout, reinterpret_cast<char*>(out_buf), OST_MI_PAYLOAD_SIZE, XDR_ENCODE);
        xdr_ost_header(&xout, &rh);
        // Has to be reset first: fail() writes only while encoded is true, and would otherwise
        // leave the body without a status.
        c.encoded = true;
        c.fail(kEinternal);
      }
    }
    if (req != nullptr) {
      // Frees what decoding allocated inside the request; the block itself came from calloc and is
      // freed separately.
      ost_xdr_free(row->request_xdr, req);
      free(req);
    }
  }
  XDR_DESTROY(&xout);
  XDR_DESTROY(&xin);

  uint8_t type = OST_MI_TYPE_XDR;
  int16_t mi_status = 0;
  int64_t delay = 0;
  // These change only the wrapper. The handler has run and the body is intact, so a client that
  // retries finds the first request already carried out.
  if (faulty && fault.kind == FaultKind::kMiStatus) mi_status = static_cast<int16_t>(fault.value);
  if (faulty && fault.kind == FaultKind::kMiType) type = static_cast<uint8_t>(fault.value);
  if (faulty && fault.kind == FaultKind::kDelayMs) delay = fault.value;
  uint16_t slot_xor = 0;
  if (faulty && fault.kind == FaultKind::kSlotId) {
    // XOR with 0 would leave the id as it was, so a missing or zero value becomes 1: an id of 6
    // then goes out as 7.
    slot_xor = fault.value != 0 ? static_cast<uint16_t>(fault.value) : 1;
  }
  send_mi(m, type, mi_status, out_buf, delay, slot_xor);
  stats.replies++;
}

// The plug-in acknowledges each reply with a small frame and then writes its
// next request; with Nagle's algorithm on its socket (as shipped) that
// request waits until this side acknowledges the frame, which the kernel
// would delay by up to 40 ms. Asking for quick acknowledgements after each
// request keeps a hand-driven session or a test from paying that wait on
// every exchange. The kernel drops the mode on its own, so it is asked again.
static void quick_ack(xcomm_fd_t* fd) {
  if (fd == nullptr || fd->sock < 0) return;
  int one = 1;
  // The result is ignored: if the option cannot be set, exchanges are only slower.
  setsockopt(fd->sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
}

// The serving thread. Each turn waits for work, deals with at most one message, then sends due
// replies and clears up after closed connections.
void Service::Impl::run() {
  while (!stopping.load()) {
    // Asleep on the sockets until a request, a delayed reply's time, or a
    // connection's idle time-out; stop() wakes it.
    int64_t wait = guard.wait_ms(1000);
    // Delays differ from reply to reply, so the list is not in order of time and the soonest has
    // to be searched for.
    if (!deferred.empty()) {
      sim::Clock::time_point due = deferred.front().due;
      for (const Deferred& d : deferred) due = std::min(due, d.due);
      // The cast drops fractions, so 1 ms is added: with 4.7 ms left it gives 4, and waiting 5
      // wakes after the due time instead of just before it. A time already past gives 0.
      const int64_t until = std::max<int64_t>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(due - sim::Clock::now()).count() +
              1);
      // A negative wait means no limit, so min() would wrongly prefer it to the due time.
      wait = wait < 0 ? until : std::min(wait, until);
    }
    xcomm_msg_t* m = nullptr;
    sim::wait_for_work(&ctx, &endp, wait, &m);
    if (m != nullptr) {
      // Tested before the type, because an unsolicited message of ours can itself be of type
      // request.
      if (m->ctx == this) {  // one of our replies, sent or cancelled
        xcomm_release_msg(m);
      } else {
        if (m->hdr.type == XCOMM_MSG_REQUEST) {
          serve(m);
          // Before the hold, so that the connection has the mode on while reading is paused.
          quick_ack(m->fd);
          wait_while_held();
        }
        xcomm_release_msg(m);
      }
    }
    // forget_closed() comes last, so connections that on_close() noted earlier in this turn are
    // cleared in the same turn.
    flush_deferred(false);
    guard.sweep();
    forget_closed();
  }
}

// Only notes the connection. serve() takes mu and then the endpoint lock; taking mu here, with the
// endpoint lock already held, would reverse that order and could deadlock.
void Service::Impl::on_close(xcomm_endp_t* endp, xcomm_fd_t* fd, int) {
  // Runs with the endpoint lock held, on the serving thread (or in stop()
  // once it has ended): the state goes at the loop's next turn, under mu.
  static_cast<Impl*>(endp->owner)->closed.emplace_back(fd, fd->generation);
}

void Service::Impl::forget_closed() {
  // Read without mu, since only the serving thread touches closed while it runs. Most turns end
  // here without taking the lock.
  if (closed.empty()) return;
  std::lock_guard<std::mutex> g(mu);
  for (const auto& key : closed) conns.erase(key);
  closed.clear();
}

// ---- Service.

Service::Service(Config cfg) : impl_(new Impl(std::move(cfg))) {}

Service::~Service() { stop(); }

// Brings the service up step by step and undoes what was done if a step fails; returns 0 or the
// error. A second call while it is up does nothing. The thread starts last, so no failure path has
// to stop one.
int Service::start() {
  Impl* s = impl_.get();
  if (s->up) return 0;
  int rc = xcomm_ctx_init(&s->ctx);
  if (rc != 0) return rc;
  // Port 10002 gives "10002@" followed by the host; port 0 gives the host alone and leaves the
  // choice of port open.
  std::string name =
      s->cfg.port != 0 ? std::to_string(s->cfg.port) + "@" + s->cfg.bind_host : s->cfg.bind_host;
  // One socket more than the connections served: a newcomer is taken in
  // and the oldest idle connection makes way for it.
  rc = xcomm_endp_init(&s->ctx, &s->endp, name.c_str(),
                       static_cast<int>(s->cfg.max_connections) + 1, 1024, 0, 0);
  if (rc != 0) {
    xcomm_ctx_shutdown(&s->ctx);
    return rc;
  }
  // The size limit, the owner and the callback are set before listening, so the first connection
  // already has them. on_close() finds its Impl through owner.
  s->endp.max_payload = OST_MI_MSG_SIZE;
  s->endp.owner = s;
  s->endp.close_cb = &Impl::on_close;
  sim::GuardLimits limits;
  limits.max_connections = s->cfg.max_connections;
  limits.idle_timeout_ms = s->cfg.idle_timeout_ms;
  s->guard.init(&s->endp, limits);
  if (!s->cfg.tls_dir.empty()) {
    rc = xcomm_ssl_initialize_config(s->cfg.tls_dir.c_str(), &s->endp);
    // Setting tls_dir makes TLS compulsory, not just available. If the certificates cannot be set
    // up, the listen below is skipped and start() fails.
    if (rc == 0) s->endp.tls_flags |= XCOMM_TLS_REQUIRED;
  }
  if (rc == 0) rc = xcomm_endp_listen(&s->ctx, &s->endp);
  if (rc != 0) {
    xcomm_ctx_shutdown(&s->ctx);
    return rc;
  }
  s->up = true;
  s->stopping = false;
  // Only after listening, because start_silent() needs the port that was really bound.
  for (const std::string& a : s->cfg.silent) {
    rc = s->start_silent(a);
    if (rc != 0) {
      s->close_silent();
      xcomm_ctx_shutdown(&s->ctx);
      s->up = false;
      return rc;
    }
  }
  s->thread = std::thread([s] { s->run(); });
  return 0;
}

// Ends the service in a fixed order: wake and join the thread, release queued messages, shut the
// transport down, then clear the state and write the catalog. Does nothing when the service is not
// up, so the destructor may call it freely.
void Service::stop() {
  Impl* s = impl_.get();
  if (!s->up) return;
  {
    // The flags change under mu so that wait_while_held() cannot check them, miss the notification
    // and then sleep on.
    std::lock_guard<std::mutex> g(s->mu);
    s->stopping = true;
    s->hold_now = false;
  }
  s->hold_released.notify_all();
  // The thread may instead be asleep on the sockets, where the condition variable does not reach
  // it.
  sim::wake_serving(&s->endp);
  if (s->thread.joinable()) s->thread.join();
  // From here on the thread is gone, so deferred and closed can be used without it interfering.
  s->flush_deferred(true);
  xcomm_msg_t* m = nullptr;
  while (xcomm_endp_wait(&s->ctx, &s->endp, &m, XCOMM_QUEUE_POLL, 0) == 0 && m != nullptr) {
    xcomm_release_msg(m);
    m = nullptr;
  }
  xcomm_ctx_shutdown(&s->ctx);
  // Shutting down can leave messages on the completed list, and they still have to be released.
  // next is read first because releasing a message ends its life.
  for (xcomm_msg_t* c = s->endp.completed.head; c != nullptr;) {
    xcomm_msg_t* next = c->next;
    xcomm_release_msg(c);
    c = next;
  }
  s->close_silent();
  s->up = false;
  std::lock_guard<std::mutex> g(s->mu);
  s->closed.clear();
  s->conns.clear();
  std::string why;
  // A last attempt at changes that serve() could not write and left pending.
  if (!s->commit_catalog(true, &why)) {
    fprintf(stderr, "vexa-sim: image catalog not written: %s\n", why.c_str());
  }
}

// Opens a port on another address that answers no handshake, so a client dialling it hangs instead
// of being refused. Each socket goes into silent_fds as soon as it exists, so close_silent() also
// covers a failure half-way.
int Service::Impl::start_silent(const std::string& address) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  // The port really bound, which differs from cfg.port when that is 0.
  sa.sin_port = htons(static_cast<uint16_t>(endp.fds[0].local.port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -EINVAL;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -errno;
  silent_fds.push_back(listener);
  // A backlog of 0 holds one connection; once the filler takes it, the
  // kernel drops every further handshake.
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(listener, 0) != 0) {
    return -errno;
  }
  int filler = socket(AF_INET, SOCK_STREAM, 0);
  if (filler < 0) return -errno;
  silent_fds.push_back(filler);
  // The kernel completes this handshake although nothing ever calls accept(), so the connection
  // stays queued and fills the backlog.
  if (connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -errno;
  return 0;
}

void Service::Impl::close_silent() {
  for (int fd : silent_fds) close(fd);
  silent_fds.clear();
}

// Gives the port in use, so it is the way to learn it after start() with port 0.
uint16_t Service::port() const { return static_cast<uint16_t>(impl_->endp.fds[0].local.port); }

void Service::add_fault(const Fault& f) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Goes to the end of the list, so faults added earlier for the same message are met first.
  impl_->faults.push_back(f);
}

void Service::clear_faults() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->faults.clear();
}

// Waits until message msg has been read n times in all; requests that came before the call count
// too. Returns false on time-out. A message never seen has no entry, so even n = 0 waits for its
// first arrival.
bool Service::wait_requests(uint32_t msg, uint64_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> g(impl_->mu);
  return impl_->request_read.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = impl_->stats.requests_by_message.find(msg);
    return it != impl_->stats.requests_by_message.end() && it->second >= n;
  });
}

// Only arms the hold: the next request with this message is served, and reading stops after it.
void Service::hold_reading_after(uint32_t msg) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->hold_after = msg;
}

// Lifts a hold in force and also disarms one that has not fired yet.
void Service::release_reading() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->hold_after = 0;
    impl_->hold_now = false;
  }
  impl_->hold_released.notify_all();
}

Stats Service::stats() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->stats;
}

Resources Service::resources() const {
  Resources r;
  std::lock_guard<std::mutex> g(impl_->mu);
  r.conn_states = impl_->conns.size();
  // Once the service is down the endpoint can no longer be counted, so only conn_states is filled
  // in.
  if (!impl_->up) return r;
  sim::EndpCounts c = sim::endp_counts(&impl_->endp);
  r.connections = c.connections;
  r.pending_slots = c.pending_slots;
  r.queued_acks = c.queued_acks;
  return r;
}

// Handlers run with mu held, so a change takes effect between two requests and never in the middle
// of one.
void Service::set_mi_version(int v) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->cfg.mi_version = v;
}

void Service::set_dm_port(int port) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->cfg.dm_port = port;
}

std::shared_ptr<ImageStore> Service::image_store() const { return impl_->store; }

// ---- Configuration.

namespace {

// Base 0 accepts "0x10" as 16 and "010" as 8. The whole text must be a number, and a value too
// large is refused through errno. *v is left alone on failure, so callers keep their default.
bool parse_u64(const std::string& t, uint64_t* v) {
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long x = strtoull(t.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

bool parse_i64(const std::string& t, int64_t* v) {
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long x = strtoll(t.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

// Gives 0 for "*", which take_fault() reads as every message, and UINT32_MAX for a name it does
// not know. Numbers are tried before names.
uint32_t message_id(const std::string& name) {
  if (name == "*") return 0;
  uint64_t v;
  if (parse_u64(name, &v)) return static_cast<uint32_t>(v);
  for (uint32_t id = OST_NO_OP; id < OST_MESSAGE_END; id++) {
    if (name == ostMessageName(static_cast<int>(id))) return id;
  }
  return UINT32_MAX;
}

// Text of nothing but blanks gives an empty string; blanks inside the text are kept.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

}  // namespace

// Takes these words only, in lower case: "YES" is refused. *v changes only when the word is known.
bool parse_bool(const std::string& t, bool* v) {
  static const char* const kYes[] = {"1", "true", "yes", "on"};
  static const char* const kNo[] = {"0", "false", "no", "off"};
  for (const char* w : kYes) {
    // Assigns and returns true in one step.
    if (t == w) return (*v = true);
  }
  for (const char* w : kNo) {
    if (t == w) {
      *v = false;
      return true;
    }
  }
  return false;
}

// Reads either one number or names joined by '|' or ','. "hybrid | OST_IMG_FLAG_DM_FALLBACK" gives
// kImgHybrid | kImgDmFallback, since case, blanks and the prefix do not matter. *out is set only
// if every name is known.
bool parse_image_flags(const std::string& text, uint32_t* out) {
  static const std::pair<const char*, uint32_t> kNames[] = {
      {"HYBRID", kImgHybrid},
      {"ENCRYPTION", kImgEncryption},
      {"ENCRYPTION_AES_128_BIT", kImgAes128},
      {"ENCRYPTION_AES_256_BIT", kImgAes256},
      {"ENCRYPTION_TLS_AES_256_BIT", kImgTlsAes256},
      {"CHARGEBACK", kImgChargeback},
      {"DM_ENCRYPTION", kImgDmEncryption},
      {"DM_FALLBACK", kImgDmFallback},
      {"ACCELERATOR", kImgAccelerator},
      {"MODERN_MIVO", kImgModernMivo},
      {"ADMIN_ALERTS", kImgAdminAlerts},
      {"HYBRID_AND_ACCEL", kImgHybridAndAccel},
  };
  uint64_t n = 0;
  if (parse_u64(text, &n)) {
    if (n > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(n);
    return true;
  }
  uint32_t flags = 0;
  size_t start = 0;
  for (;;) {
    size_t end = text.find_first_of("|,", start);
    std::string name = trim(text.substr(start, end == std::string::npos ? end : end - start));
    for (char& ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // 13 is the length of the prefix.
    if (name.rfind("OST_IMG_FLAG_", 0) == 0) name = name.substr(13);
    bool known = false;
    for (const auto& [word, bit] : kNames) {
      if (name == word) {
        flags |= bit;
        known = true;
      }
    }
    // An empty name matches nothing, so empty text and a separator at the end are refused too.
    if (!known) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  *out = flags;
  return true;
}

// Splits MSG:KIND[=VALUE][xCOUNT]. "*:delay=200x3" gives msg 0, then count 3 off the end, then
// kind "delay" and value 200. Parts left out keep the defaults of Fault, and *out is written only
// on success.
bool parse_fault(const std::string& text, Fault* out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  Fault f;
  f.msg = message_id(text.substr(0, colon));
  if (f.msg == UINT32_MAX) return false;
  std::string rest = text.substr(colon + 1);
  size_t x = rest.rfind('x');
  // An 'x' starts a count only if nothing but digits follows it to the end; otherwise it stays
  // part of the kind or value.
  if (x != std::string::npos && x + 1 < rest.size() &&
      rest.find_first_not_of("0123456789", x + 1) == std::string::npos) {
    f.count = atoi(rest.c_str() + x + 1);
    rest = rest.substr(0, x);
  }
  std::string kind = rest, value;
  size_t eq = rest.find('=');
  if (eq != std::string::npos) {
    kind = rest.substr(0, eq);
    value = rest.substr(eq + 1);
  }
  static const std::map<std::string, FaultKind> kinds = {
      {"status", FaultKind::kStatus},      {"hdr_status", FaultKind::kHeaderStatus},
      {"delay", FaultKind::kDelayMs},      {"drop", FaultKind::kDrop},
      {"short", FaultKind::kShort},        {"malformed", FaultKind::kMalformed},
      {"wrong_id", FaultKind::kWrongId},   {"wrong_kind", FaultKind::kWrongKind},
      {"mi_status", FaultKind::kMiStatus}, {"mi_type", FaultKind::kMiType},
      {"withhold", FaultKind::kWithhold},  {"unsolicited", FaultKind::kUnsolicited},
      {"slot_id", FaultKind::kSlotId},
  };
  auto k = kinds.find(kind);
  if (k == kinds.end()) return false;
  f.kind = k->second;
  if (!value.empty()) {
    if (f.kind == FaultKind::kWrongId) {
      // The value here is itself a message, so it may be given by name as well as by number.
      f.value = message_id(value);
      if (f.value == UINT32_MAX) return false;
    } else if (!parse_i64(value, &f.value)) {
      return false;
    }
  }
  *out = f;
  return true;
}

// Adds the users of a file to those already in cfg. The file is checked before it is opened. If a
// line is bad, the users read before it stay in cfg, so a caller should give up on false.
bool load_users_file(const std::string& path, Config* cfg, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = "cannot read users file " + path + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "users file " + path + " is not a regular file";
    return false;
  }
  // Any permission for group or others is refused: mode 0640 leaves 040 here and fails, 0600
  // leaves 0 and passes.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "users file " + path + " may be read by others (mode " + mode + "); chmod 600 it";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read users file " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    // Accepts files with CR LF line ends, whose CR would otherwise become part of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t c = line.find(':');
    if (c == std::string::npos || c == 0) {
      // The line itself may hold a password: say where, not what.
      *error = path + ":" + std::to_string(n) + ": wants NAME:PASSWORD";
      return false;
    }
    // Split at the first colon, so a password may contain colons: "a:b:c" is user a with password
    // "b:c". A name given again takes the later password.
    cfg->users[line.substr(0, c)] = line.substr(c + 1);
  }
  return true;
}

namespace {

// LSU retention and replication partners: "LSU:FLAGS:MIN:MAX" and
// "LSU:TYPE:SERVER:PARTNER_LSU" (the server name may hold ':', as
// "srv:host" does; the LSU names may not).
bool parse_lsu_worm(const std::string& value, Config* cfg, std::string* error) {
  // Splits at every colon and keeps empty fields, so a missing value shows up as a field that
  // fails to parse, not as a shift of the others.
  std::vector<std::string> f;
  for (size_t at = 0;;) {
    const size_t c = value.find(':', at);
    f.push_back(value.substr(at, c == std::string::npos ? c : c - at));
    if (c == std::string::npos) break;
    at = c + 1;
  }
  LsuWormConfig w;
  uint64_t flags = 0;
  if (f.size() != 4 || f[0].empty() || !parse_u64(f[1], &flags) || flags > UINT32_MAX ||
      !parse_i64(f[2], &w.min_interval) || !parse_i64(f[3], &w.max_interval)) {
    *error = "bad value for lsu_worm: " + value + " (want LSU:FLAGS:MIN:MAX)";
    return false;
  }
  w.lsu = f[0];
  w.flags = static_cast<uint32_t>(flags);
  // Whether the LSU exists is not checked here, as it may be configured later; the Impl
  // constructor matches them up.
  cfg->lsu_worms.push_back(w);
  return true;
}

// Uses the first two colons and the last one; what lies between is the server.
// "lsu1:target:srv:host:lsu2" gives LSU lsu1, type 2, server "srv:host" and partner LSU lsu2.
bool parse_repl_partner(const std::string& value, Config* cfg, std::string* error) {
  const size_t a = value.find(':');
  const size_t b = a == std::string::npos ? a : value.find(':', a + 1);
  const size_t z = value.rfind(':');
  ReplPartnerConfig p;
  int64_t type = 0;
  // These tests demand that the LSU, the server and the partner LSU are not empty, so the substr()
  // calls below stay in range.
  bool ok = a != std::string::npos && a > 0 && b != std::string::npos && z > b + 1 &&
            z + 1 < value.size();
  if (ok) {
    const std::string t = value.substr(a + 1, b - a - 1);
    if (t == "source") {
      type = 1;
    } else if (t == "target") {
      type = 2;
    } else {
      ok = parse_i64(t, &type) && type >= INT32_MIN && type <= INT32_MAX;
    }
  }
  if (!ok) {
    *error = "bad value for repl_partner: " + value + " (want LSU:TYPE:SERVER:PARTNER_LSU)";
    return false;
  }
  p.lsu = value.substr(0, a);
  p.type = static_cast<int32_t>(type);
  p.server = value.substr(b + 1, z - b - 1);
  p.partner_lsu = value.substr(z + 1);
  cfg->repl_partners.push_back(p);
  return true;
}

}  // namespace

// Applies one setting to cfg, checking its value, and returns false with *error set if the key or
// the value is bad. Repeatable settings append to a list; the others overwrite, so the last one
// given counts.
bool apply_setting(const std::string& key, const std::string& value, Config* cfg,
                   std::string* error) {
  uint64_t n = 0;
  // Leaves the parsed value in n for the branch that called it. It checks the upper bound only.
  auto number = [&](uint64_t max) {
    if (!parse_u64(value, &n) || n > max) {
      *error = "bad value for " + key + ": " + value;
      return false;
    }
    return true;
  };
  if (key == "bind") {
    cfg->bind_host = value;
  } else if (key == "port") {
    if (!number(65535)) return false;
    cfg->port = static_cast<int>(n);
  } else if (key == "tls_dir") {
    cfg->tls_dir = value;
  } else if (key == "mi_version") {
    if (!number(0x7fff)) return false;
    cfg->mi_version = static_cast<int>(n);
  } else if (key == "ost_version") {
    if (!number(0xffff)) return false;
    cfg->ost_version = static_cast<int>(n);
  } else if (key == "server") {
    cfg->server_name = value;
  } else if (key == "user") {
    size_t c = value.find(':');
    if (c == std::string::npos) {
      *error = "user wants name:password";
      return false;
    }
    cfg->users[value.substr(0, c)] = value.substr(c + 1);
  } else if (key == "users_file") {
    if (!load_users_file(value, cfg, error)) return false;
  } else if (key == "require_auth") {
    if (!parse_bool(value, &cfg->require_auth)) {
      *error = "bad value for " + key + ": " + value + " (want yes or no, true or false, 1 or 0)";
      return false;
    }
  } else if (key == "lsu") {
    LsuConfig l;
    size_t c = value.find(':');
    l.name = value.substr(0, c);
    if (c != std::string::npos) {
      const size_t u = value.find(':', c + 1);
      // "lsu1:1000:200" sets capacity 1000 and 200 used. Without a colon, or without a second one,
      // the fields left out keep their defaults.
      if (!parse_u64(value.substr(c + 1, u == std::string::npos ? u : u - c - 1), &l.capacity) ||
          (u != std::string::npos && !parse_u64(value.substr(u + 1), &l.used))) {
        *error = "bad LSU capacity: " + value;
        return false;
      }
    }
    // A list holding just "lsu1" is taken to be the built-in default, which the first LSU of
    // another name replaces. Naming lsu1 itself adds a second entry, which wins in the Impl
    // constructor.
    if (cfg->lsus.size() == 1 && cfg->lsus[0].name == "lsu1" && l.name != "lsu1") {
      cfg->lsus.clear();
    }
    cfg->lsus.push_back(l);
  } else if (key == "lsu_worm" || key == "repl_partner") {
    // LSU retention and replication partners.
    return key == "lsu_worm" ? parse_lsu_worm(value, cfg, error)
                             : parse_repl_partner(value, cfg, error);
  } else if (key == "server_config") {
    if (!number(UINT64_MAX)) return false;
    cfg->server_config = n;
  } else if (key == "copy_limit") {
    if (!number(UINT64_MAX)) return false;
    cfg->copy_limit = n;
  } else if (key == "dm_port") {
    if (!number(65535)) return false;
    cfg->dm_port = static_cast<int>(n);
  } else if (key == "dm_root") {
    cfg->dm_root = value;
  } else if (key == "max_connections") {
    if (!number(4096)) return false;
    // Zero needs its own test, since number() has no lower bound.
    if (n == 0) {
      *error = "bad value for " + key + ": " + value;
      return false;
    }
    cfg->max_connections = static_cast<uint32_t>(n);
  } else if (key == "idle_timeout") {
    if (!number(86400)) return false;
    // Given in seconds and kept in milliseconds: 90 becomes 90000.
    cfg->idle_timeout_ms = static_cast<int64_t>(n) * 1000;
  } else if (key == "event_fragments_per_reply") {
    // Replication events: image records per payload reply.
    if (!number(1024)) return false;
    cfg->event_fragments_per_reply = static_cast<int>(n);
  } else if (key == "interface") {
    cfg->interfaces.push_back(value);
  } else if (key == "server_id") {
    cfg->server_id = value;
  } else if (key == "extra_server") {
    cfg->extra_servers.push_back(value);
  } else if (key == "silent") {
    cfg->silent.push_back(value);
  } else if (key == "fault") {
    Fault f;
    if (!parse_fault(value, &f)) {
      *error = "bad fault: " + value;
      return false;
    }
    cfg->faults.push_back(f);
  } else if (key == "grant_flags" || key == "refuse_flags") {
    uint32_t flags = 0;
    if (!parse_image_flags(value, &flags)) {
      *error = "bad value for " + key + ": " + value +
               " (want a number or flag names joined by '|', such as HYBRID|DM_FALLBACK)";
      return false;
    }
    (key == "grant_flags" ? cfg->grant_flags : cfg->refuse_flags) = flags;
  } else if (key == "capability") {
    // Server properties and asynchronous operations.
    if (!number(32 * 65 - 1)) return false;
    // The highest bit number let through is 32 * 65 - 1 = 2079.
    cfg->capabilities.push_back(static_cast<uint32_t>(n));
  } else if (key == "switch") {
    uint64_t index = 0, v = 0;
    size_t c = value.find(':');
    if (c == std::string::npos || !parse_u64(value.substr(0, c), &index) || index > 7 ||
        !parse_u64(value.substr(c + 1), &v) || v > INT32_MAX) {
      *error = "switch wants INDEX:VALUE, INDEX 0..7: " + value;
      return false;
    }
    // The index was limited to 0..7 above, before it is used here.
    cfg->switches[index] = static_cast<int32_t>(v);
  } else if (key == "async_running_waits") {
    if (!number(UINT32_MAX)) return false;
    cfg->async_running_waits = static_cast<uint32_t>(n);
  } else if (key == "async_fail") {
    // A plug-in code 2060001.. or an appliance status 0x21E00001.. (0: none).
    if (!number(UINT32_MAX)) return false;
    // Plug-in codes are turned into statuses first, so one range check serves both: 2060031
    // becomes sts(31). 0 passes both tests and means no failure.
    if (n >= 2060001 && n < 2060000 + 0x3FF) n = sts(static_cast<int>(n - 2060000));
    if (n != 0 && (n <= kStsBase || n >= kStsBase + 0x3FF)) {
      *error = "bad value for " + key + ": " + value + " (want a code 2060001.. or a status)";
      return false;
    }
    cfg->async_fail = static_cast<uint32_t>(n);
  } else if (key == "block_store" || key.rfind("zn_", 0) == 0) {
    // These families are known by their prefix and parsed elsewhere, so a key that is misspelt
    // after the prefix is judged there and not by the last branch.
    return apply_block_store_setting(key, value, &cfg->zn, error);
  } else if (key.rfind("control_", 0) == 0 || key == "test_hooks") {
    return apply_control_setting(key, value, &cfg->control, error);
  } else {
    *error = "unknown setting: " + key;
    return false;
  }
  return true;
}

std::string settings_help() {
  // Most defaults in the table are read from a fresh Config, so the help follows when they change;
  // those written out as text have to be kept in step by hand.
  const Config d;
  const HelpRow rows[] = {
      {"bind", d.bind_host, "IPv4 address both services listen on"},
      {"port", std::to_string(d.port),
       "message service port (0: any free port; the plug-in always dials 10002)"},
      {"tls_dir", "(none)", "directory of the TLS certificates; set: TLS required"},
      {"mi_version", std::to_string(d.mi_version), "MI protocol version reported"},
      {"ost_version", std::to_string(d.ost_version), "OST version reported, 9..12"},
      {"server", d.server_name, "storage server name OST_OPEN_SERVER accepts"},
      {"user", "(none)",
       "NAME:PASSWORD of a user who may log in (repeatable; without one every login is "
       "refused)"},
      {"users_file", "(none)",
       "file of NAME:PASSWORD lines, one user each ('#' comments); refused unless only "
       "its owner may read it (mode 600)"},
      {"require_auth", d.require_auth ? "yes" : "no",
       "refuse server messages before login (yes/no, true/false, 1/0)"},
      {"lsu", d.lsus[0].name + ":" + std::to_string(d.lsus[0].capacity),
       "NAME[:CAPACITY[:USED]] of an LSU (repeatable; the first replaces the default)"},
      {"lsu_worm", "(none)",
       "LSU:FLAGS:MIN:MAX retention flags and indelible intervals of an LSU (repeatable)"},
      {"repl_partner", "(none)",
       "LSU:TYPE:SERVER:PARTNER_LSU replication partner of an LSU, TYPE source (1), target (2) "
       "or another number (repeatable; listed in order, whatever slots the client gives)"},
      {"server_config", std::to_string(d.server_config),
       "BLOB length limit reported by OST_GET_SERVER_CONFIG"},
      {"dm_port", std::to_string(d.dm_port),
       "data-mover port (0: any free port), reported at image create and open"},
      {"dm_root", "(none)", "directory of the data-mover files; set: the data mover runs"},
      {"copy_limit", std::to_string(d.copy_limit),
       "bytes one OST_COPY_EXTENT copies at most (0: no limit; partial copies)"},
      {"max_connections", std::to_string(d.max_connections), "connections served, 1..4096"},
      {"idle_timeout", std::to_string(d.idle_timeout_ms / 1000),
       "seconds a silent connection with nothing pending stays open (0: no limit)"},
      {"event_fragments_per_reply", std::to_string(d.event_fragments_per_reply),
       "image records in each event payload reply, 0..1024 (0: replies carry none)"},
      {"interface", "(the bind address)",
       "ADDRESS[:WEIGHT[:COST]] reported by OST_INTERFACES (repeatable)"},
      {"server_id", "(MD5 of the server name)", "identifier reported by OST_IDENTITY"},
      {"extra_server", "(none)", "a further server name OST_OPEN_SERVER accepts (repeatable)"},
      {"silent", "(none)", "ADDRESS where the port takes no connection at all (repeatable)"},
      {"fault", "(none)", "MSG:KIND[=VALUE][xCOUNT] injected fault (repeatable; see vexa_sim.h)"},
      {"grant_flags", "0",
       "image flags granted at create and open beside those asked for (a number, or names such "
       "as ENCRYPTION_TLS_AES_256_BIT|CHARGEBACK)"},
      {"refuse_flags", "0",
       "image flags never granted (such as HYBRID to drop back, DM_FALLBACK for the appliance "
       "deduplicating); by default the flags asked for are granted, "
       "ENCRYPTION_AES_256_BIT is added to ENCRYPTION with HYBRID, and ENCRYPTION and "
       "DM_ENCRYPTION need tls_dir unless HYBRID (a read open: always)"},
      {"capability", "(none)", "a capability bit the server properties report (repeatable)"},
      {"switch", "(all 0)", "INDEX:VALUE of a server switch, INDEX 0..7 (repeatable)"},
      {"async_running_waits", std::to_string(d.async_running_waits),
       "waits that find an asynchronous operation still running before it ends"},
      {"async_fail", "0", "code (2060031) or status an asynchronous operation ends with (0: done)"},
  };
  return render_help(rows) + block_store_settings_help() + control_settings_help();
}

// Applies a file of KEY=VALUE lines to cfg in order. Settings before a bad line have already been
// applied when it returns false.
bool load_config_file(const std::string& path, Config* cfg, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    // A '#' anywhere starts a comment, so no value in this file can contain one; load_users_file()
    // differs and treats only a leading '#' that way.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    // Split at the first '=', so a value may hold more of them, as in fault=*:delay=200.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = path + ":" + std::to_string(n) + ": no '='";
      return false;
    }
    std::string e;
    // Keys as the flags spell them: dashes or underscores alike.
    std::string key = trim(line.substr(0, eq));
    // Only the key is changed; dashes in the value stay.
    for (char& ch : key) {
      if (ch == '-') ch = '_';
    }
    if (!apply_setting(key, trim(line.substr(eq + 1)), cfg, &e)) {
      *error = path + ":" + std::to_string(n) + ": " + e;
      return false;
    }
  }
  return true;
}

}  // namespace vexa
