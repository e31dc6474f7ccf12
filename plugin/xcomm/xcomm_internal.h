// Private to the transport's own sources (xcomm*.cpp, xcomm_ssl.cpp) and
// its white-box tests: the functions that run with the endpoint lock held,
// the socket and pending-slot lists, and the small helpers the parts of the
// transport share. Nothing outside plugin/xcomm/ includes it.
//
// The transport is split by subject, one file each:
//   xcomm.cpp          contexts and endpoints (create, shut down, release),
//                      and the helpers below that the parts share
//   xcomm_codec.cpp    wire records and their codec (byte order, header
//                      fields, message records)
//   xcomm_socket.cpp   sockets and names (addresses, socket slots, options)
//   xcomm_connect.cpp  connection set-up and negotiation, both sides
//   xcomm_pending.cpp  pending slots, completion, cancelling a socket's messages
//   xcomm_send.cpp     sending (the write handler, queuing, acknowledgements)
//   xcomm_recv.cpp     receiving (header and body phases, dispatch by type)
//   xcomm_wait.cpp     polling passes and the waits of the endpoint's threads
#ifndef KORVANE_PLUGIN_XCOMM_XCOMM_INTERNAL_H_
#define KORVANE_PLUGIN_XCOMM_XCOMM_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <sys/uio.h>

#include <atomic>

#include "plugin/xcomm/ost_dlist.h"
#include "plugin/xcomm/xcomm.h"

// ---- Lock held: pending slots, handlers and completion.

// Accepts one connection on a readable listening socket. Lock held. 0.
int xcomm_accept(xcomm_endp_t* endp, xcomm_fd_t* listener);
// Sends this side's negotiation message (client request or server reply).
int xcomm_send_negotiate_cmd_connect(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_fd_t* fd);
// Client: waits (at most negotiate_ms) for the server's reply and judges it.
int xcomm_get_negotiate(xcomm_endp_t* endp, xcomm_fd_t* fd);
// Judges a received negotiation header (host order), either side.
int xcomm_get_negotiate_handler(xcomm_endp_t* endp, xcomm_fd_t* fd, xcomm_hdr_t* hdr);

// Free and active socket lists. Lock held.
xcomm_fd_t* xcomm_get_fd(xcomm_endp_t* endp);
void xcomm_insert_freefd(xcomm_endp_t* endp, xcomm_fd_t* fd);
void xcomm_insert_activefd(xcomm_endp_t* endp, xcomm_fd_t* fd);
void xcomm_remove_activefd(xcomm_endp_t* endp, xcomm_fd_t* fd);

// Receives through TLS when the socket has a session, else recvmsg. Bytes
// read (0 at end of stream), or XCOMM_ERR_RCV with *err an errno (EAGAIN
// when nothing is there yet).
int xcomm_recvmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, struct msghdr* msg, int flags, int* err);

// Handlers, lock held.
int xcomm_send_handler(xcomm_endp_t* endp, xcomm_fd_t* fd);
int xcomm_recv_handler(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_fd_t* fd);
int xcomm_send_ack(xcomm_endp_t* endp, xcomm_msg_t* received);
int xcomm_complete_msg(xcomm_endp_t* endp, xcomm_msg_t* msg, int status);
// Pending slots, lock held.
xcomm_pmsg_t* xcomm_insert_pending(xcomm_endp_t* endp, xcomm_msg_t* msg);
xcomm_pmsg_t* xcomm_insert_pending_ack(xcomm_endp_t* endp);
void xcomm_remove_pending(xcomm_endp_t* endp, xcomm_pmsg_t* pmsg);
void xcomm_remove_pending_ack(xcomm_endp_t* endp, xcomm_pmsg_t* pmsg);
xcomm_fd_t* xcomm_select_send_fd(xcomm_endp_t* endp, xcomm_msg_t* msg);

namespace xcomm_detail {

// Messages created and released in this process (xcomm_msgs_created).
extern std::atomic<uint64_t> g_msgs_created;
extern std::atomic<uint64_t> g_msgs_released;
// The pause unit of the bounded retry loops, in milliseconds.
extern std::atomic<unsigned> g_retry_unit_ms;

// Server sockets give up on a negotiation after this long without select.
inline constexpr int kSelectStallSeconds = 120;
inline constexpr int kBindTries = 5;

// Internal result of the header phase: more bytes are needed (or there is
// nothing to do on this socket for now).
inline constexpr int kWaitMore = 1;

// The transport's lists (xcomm_list_t) are the plug-in's one intrusive list,
// ost_dlist, linked through each record's next and prev.
template <class T>
inline void list_append(xcomm_list_t<T>* l, T* n) {
  ost_dlist<T, &T::next, &T::prev>::append(&l->head, &l->tail, n);
}

template <class T>
inline void list_remove(xcomm_list_t<T>* l, T* n) {
  ost_dlist<T, &T::next, &T::prev>::unlink(&l->head, &l->tail, n);
}

// The transport's clock: monotonic milliseconds (pgn_monotonic_ms). Every
// timer of the transport reads it (a server's negotiation limit, the stall
// check of a serving endpoint, the deadlines of negotiations, handshakes and
// polling passes): a step of the wall clock by an administrator or a time
// service must neither end a wait early nor stretch it.
int64_t now_ms();
// now_ms() - then.
int64_t ms_since(int64_t then);
// Seam for tests: the transport's clock readings go through `reader`, asked
// for CLOCK_MONOTONIC, instead of the system's (nullptr puts the system's
// back). Process-wide; a test that installs one owns the passage of the
// transport's time until it removes it. A reader that fails stops the process.
using clock_reader_t = int (*)(clockid_t, struct timespec*);
void set_clock_reader(clock_reader_t reader);
// Sleeps `units` retry units, resuming after signals.
void pause_units(unsigned units);
// ost_errstr into buf; returns buf.
const char* errtext(int e, char* buf, size_t size);
// True for a server endpoint's listening socket.
bool is_listener(const xcomm_endp_t* endp, const xcomm_fd_t* fd);
// The payload bytes of a message (its buffers), at most UINT32_MAX.
uint32_t sgl_bytes(const xcomm_msg_t* m);
// Builds the iovec list of `head` (24 bytes) followed by the message's
// buffers, skipping the first `skip` bytes. `split` (> 0) cuts the first
// payload buffer after that many bytes. Returns the number of entries.
int build_iov(struct iovec* iov, unsigned char* head, xcomm_msg_t* m, uint32_t skip, size_t split);
// An incoming message that will never reach its owner: its release callback
// takes it back; a transport-made message (no owner value) is freed; an
// owner's message without a release callback is left to its owner.
void drop_incoming(xcomm_endp_t* endp, xcomm_msg_t* m);
// Makes a server endpoint's bound socket listen (xcomm_endp_listen without
// the lock and the state check). 0 or the listen failure.
int endp_listen_locked(xcomm_endp_t* endp);

// Records why a connect failed (xcomm_endp_t::failure); the first cause
// recorded since the connect began stays.
void set_failure(xcomm_endp_t* endp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace xcomm_detail

#endif  // KORVANE_PLUGIN_XCOMM_XCOMM_INTERNAL_H_
