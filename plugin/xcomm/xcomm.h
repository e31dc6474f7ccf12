// XCOMM: the framed message transport under the plug-in's appliance
// connections (the XCOMM-MI client and the data-mover client), with both its
// client side (connect) and its server side (listen, accept) - the server
// side is what the appliance simulator stands on.
//
// A message is a 24-byte big-endian header and the payload it announces
// (at most 16,777,215 bytes). Requests are matched to replies through
// numbered pending slots; replies and acknowledged messages are acknowledged;
// every socket numbers the messages it sends. Each new connection starts with
// one negotiation message each way that selects plain (0x55aa) or TLS
// (0x55ad) operation (TLS is xcomm_ssl.h). IPv4 only: the address records
// carry IPv4 addresses.
//
// Threads: the transport starts none. Socket I/O, accepting, handshakes,
// resending after partial writes and time-outs all run in the calling thread,
// inside xcomm_send_msg and the waits (xcomm_endp_wait, xcomm_select).
//
// Locking: each context and each endpoint has its own error-checking mutex;
// the two are never held together. Several threads may use one endpoint: the
// operations that say so take the endpoint lock themselves; the handlers and
// list functions expect the caller to hold it. Completion, release and close
// callbacks run with the endpoint lock held and must not call back into the
// same endpoint's locking operations; the allocation callback runs with the
// lock released, so it may take its owner's locks.
//
// Results: 0 or a positive count on success, a negative XCOMM_ERR_* code
// (dm_error.h) on failure. Broken invariants (NULL records, a message with a
// wrong magic, a free socket slot in a non-reset state) stop the process with
// an assertion naming the function.
//
// Ownership: every record is a plain structure owned by its creator; the
// transport keeps no global list of them. Messages are created with
// xcomm_msg_create (or by the endpoint's allocation callback) and freed with
// xcomm_release_msg by whoever holds them last: a message handed out by
// xcomm_endp_wait belongs to the caller, as does a request's attached reply
// (rmsg).
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <string>

#include "plugin/xcomm/dm_error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Sizes are plain constants (not enumerators), so that they mix with other
// modules' sizes in arithmetic.
inline constexpr int XCOMM_HDR_SIZE = 24;
inline constexpr int XCOMM_PEEK_MAX = 40;   // largest peek_sz: header + 16
inline constexpr int XCOMM_MAX_SGL = 4;     // payload buffers per message
inline constexpr int XCOMM_NAME_SIZE = 80;  // names, with the NUL
inline constexpr uint32_t XCOMM_MAX_PAYLOAD = 0xffffff;

inline constexpr uint32_t XCOMM_MSG_MAGIC = 0xfeedface;
inline constexpr int XCOMM_FAILURE_SIZE = 200;  // xcomm_endp_t::failure, with the NUL

// Header `type`.
enum {
  XCOMM_MSG_REQUEST = 1,    // expects a reply
  XCOMM_MSG_REPLY = 2,      // answers the request whose slot is its rpc_id
  XCOMM_MSG_ACKED = 3,      // one-way message that is acknowledged
  XCOMM_MSG_ACK = 4,        // acknowledges msg_id
  XCOMM_MSG_ONEWAY = 5,     // one-way message, not acknowledged
  XCOMM_MSG_NEGOTIATE = 6,  // connection negotiation, no payload
};

// Message `status`.
enum {
  XCOMM_STS_DONE = 0,       // completed normally
  XCOMM_STS_PENDING = 1,    // in flight
  XCOMM_STS_CANCELLED = 2,  // its socket went away first
  XCOMM_STS_FAILED = 3,     // completed but the ack could not be sent; or,
                            // on receipt, a duplicate to discard
};

// Endpoint `state` bits.
enum {
  XCOMM_ENDP_INIT = 0x01,
  XCOMM_ENDP_LISTEN = 0x02,
  XCOMM_ENDP_CONNECTED = 0x04,
  XCOMM_ENDP_SHUTDOWN = 0x08,
};

// Socket slot `state` bits.
enum {
  XCOMM_FD_ACTIVE = 0x01,       // on the active list
  XCOMM_FD_SERVER = 0x02,       // listening, or accepted and negotiated
  XCOMM_FD_CONNECTED = 0x04,    // client socket connected and negotiated
  XCOMM_FD_THROTTLED = 0x08,    // the allocation callback refused for now
  XCOMM_FD_NEGOTIATING = 0x10,  // accepted, negotiation not yet done
  XCOMM_FD_RECEIVING = 0x20,    // a receive handler runs the allocation
                                // callback with the lock released
};

// Socket slot `receive_state`.
enum {
  XCOMM_RCV_HDR = 0,
  XCOMM_RCV_BODY = 1,
  XCOMM_RCV_TLS_ACCEPT = 2,
};

// Endpoint `tls_flags`.
enum {
  XCOMM_TLS_CONFIGURED = 0x1,  // certificate files named
  XCOMM_TLS_REQUIRED = 0x2,
};

// Negotiation: protocol selectors (rpc_id) and the sender's flags (sz_l).
enum {
  XCOMM_NEG_PLAIN = 0x55aa,
  XCOMM_NEG_TLS = 0x55ad,
  XCOMM_NEG_FLAG_TLS = 0x2,
  XCOMM_PROTO_VERSION = 1,
};

// Default max_unsolicited of a client endpoint.
inline constexpr uint32_t XCOMM_UNSOLICITED_MAX = 64;

// xcomm_endp_wait's time-out that only looks at the completed list.
#define XCOMM_QUEUE_POLL (reinterpret_cast<struct timeval*>(-1))

// Default limit for a connection's negotiation and TLS handshake, both sides.
inline constexpr int XCOMM_NEGOTIATE_MS = 60000;

// The header in host byte order, laid out like the wire header.
struct xcomm_hdr_t {
  uint8_t type;
  uint8_t sz_u;     // payload size bits 16-23; negotiation: 1
  uint16_t sz_l;    // payload size bits 0-15; negotiation: flags
  uint16_t rpc_id;  // request: its slot; reply: the request's rpc_id;
                    // negotiation: protocol selector
  uint16_t msg_id;  // the sender's slot; an ack: the acknowledged msg_id
  uint32_t seq_no;  // the sending socket's sequence number
  uint32_t gen_no;  // negotiation: the sender's protocol version
  uint64_t tag;     // carried unchanged; copied into the ack
};
static_assert(sizeof(xcomm_hdr_t) == XCOMM_HDR_SIZE);

// An IPv4 service address.
struct xcomm_svc_t {
  struct sockaddr_in addr;  // network byte order
  uint32_t port;            // the same port in host byte order
  uint32_t addrlen;         // 16
};

// One socket option; a table ends with an entry whose name is "".
struct xcomm_sock_opts_t {
  const char* name;  // for the log
  int optname;
  int level;
  int value;
};

struct xcomm_ctx_t;
struct xcomm_endp_t;
struct xcomm_fd_t;
struct xcomm_msg_t;
struct xcomm_pmsg_t;

typedef void (*xcomm_msg_done_cb_t)(xcomm_endp_t*, xcomm_msg_t*, int status);
typedef void (*xcomm_msg_release_cb_t)(xcomm_endp_t*, xcomm_msg_t*);
// Creates the message for an incoming header. `wire` is the header in wire
// form, followed in memory by the peeked payload bytes (up to peek_sz - 24,
// never beyond the message). NULL refuses the message: with the socket's
// XCOMM_FD_THROTTLED bit set "for now" (XCOMM_ERR_THROTTLE), otherwise as out
// of memory, which closes the socket.
typedef xcomm_msg_t* (*xcomm_alloc_cb_t)(xcomm_endp_t*, xcomm_fd_t*, xcomm_hdr_t* wire);
typedef int (*xcomm_release_cb_t)(xcomm_msg_t*);
typedef int (*xcomm_accept_cb_t)(xcomm_endp_t*, xcomm_fd_t*);
typedef void (*xcomm_close_cb_t)(xcomm_endp_t*, xcomm_fd_t*, int code);
typedef int (*xcomm_recv_hook_t)(xcomm_msg_t*);

// A message. The payload is the sgl buffers in order.
struct xcomm_msg_t {
  xcomm_hdr_t hdr;    // host byte order
  int sgl_ents;       // entries used in sgl
  uint32_t status;    // XCOMM_STS_*
  uint32_t retries;   // non-zero: a send keeps hdr.seq_no
  void* ctx;          // owner's value; NULL in transport-made messages
  xcomm_fd_t* fd;     // the socket it is bound to
  xcomm_msg_t* rmsg;  // a request's reply once it has arrived
  struct iovec sgl[XCOMM_MAX_SGL];
  uint32_t flag;                      // owner's value
  xcomm_msg_done_cb_t done_cb;        // run by xcomm_complete_msg
  xcomm_msg_release_cb_t release_cb;  // run when a reply is written in full
                                      // and when its socket is shut down
  xcomm_msg_t* next;                  // completed-list link (free for the owner's use
  xcomm_msg_t* prev;                  // while the transport does not hold the message)
  uint32_t total;                     // bytes to transfer, header included
  uint32_t done;                      // bytes transferred so far
  xcomm_pmsg_t* pmsg;                 // pending slot holding it
  uint32_t magic;                     // XCOMM_MSG_MAGIC
  uint32_t fd_gen;                    // fd->generation when bound; 0 = not recorded
  uint32_t unsolicited;               // 1: received request or one-way message, counted
                                      // in its endpoint's unsolicited_waiting
  // A message created with a size is followed by its inline payload.
};

// A pending slot.
struct xcomm_pmsg_t {
  xcomm_msg_t* msg;  // NULL when free
  uint32_t slot;     // index in the slot array (meaningless for ack records)
  xcomm_pmsg_t* next;
  xcomm_pmsg_t* prev;
};

template <class T>
struct xcomm_list_t {
  T* head;
  T* tail;
};

// One socket slot.
struct xcomm_fd_t {
  int sock;            // -1 when the slot is free
  uint32_t state;      // XCOMM_FD_*
  int8_t version;      // protocol version, 1
  uint32_t next_send;  // sequence number of the next message sent
  uint32_t next_recv;  // sequence number expected next
  xcomm_svc_t local;
  xcomm_svc_t remote;
  xcomm_fd_t* next;  // free or active list link
  xcomm_fd_t* prev;
  xcomm_endp_t* endp;
  uint8_t receive_state;  // XCOMM_RCV_*
  uint8_t send_state;     // 0 idle, 1 sending send_msg
  uint32_t peek_bytes_available;
  alignas(8) unsigned char peek[XCOMM_PEEK_MAX];  // header + payload peeked
  unsigned char send_hdr[XCOMM_HDR_SIZE];         // wire header being sent
  unsigned char recv_hdr[XCOMM_HDR_SIZE];         // wire header being received
  xcomm_msg_t* receive_msg;
  xcomm_msg_t* send_msg;
  void* object;                     // user value (xcomm_fd_set_object)
  int64_t activity_ms;              // transport clock (monotonic ms) at the
                                    // last activation, connect or accept
  SSL* ssl;                         // TLS session, NULL while plain
  uint16_t req_security;            // peer's requested selector (server)
  char peer_host[XCOMM_NAME_SIZE];  // host a client connected to; the
                                    // server certificate must name it
  uint32_t generation;              // bumped at every reset; survives resets
};

struct xcomm_stats_t {
  uint64_t rcv_oneway, rcv_acked, rcv_requests, rcv_replies, rcv_acks;
  uint64_t rcv_partial;
  uint64_t snd_oneway, snd_acked, snd_requests, snd_replies, snd_acks;
  uint64_t snd_partial;
  uint64_t bytes_sent, bytes_rcvd;
  uint64_t accepts, connects;
  uint64_t bytes_discarded, bytes_send_failed;
  uint64_t errors;      // send and receive errors
  uint64_t seq_errors;  // sequence errors
  uint64_t duplicates;
  uint64_t stray_acks, stray_replies;
  uint64_t unsolicited;  // client: received requests and one-way messages dropped
  uint64_t busy;         // sends refused for want of a slot
  uint64_t polls;
  uint64_t msgs_rcvd;
  uint64_t reader_waits;   // passes that waited for another thread's reader
  uint64_t pass_timeouts;  // passes (reading or waiting) that ended by their time-out
};

// An endpoint: owns sockets, pending slots and message lists.
struct xcomm_endp_t {
  pthread_mutex_t lock;  // guards everything below
  uint8_t state;         // XCOMM_ENDP_*
  int peek_sz;           // bytes peeked per header, 24..40
  int nfds;              // socket slots: conns + 1
  int send_cursor;       // round-robin position for sending
  int connect_tries;     // 4
  uint32_t free_fds;
  uint32_t active_fds;
  int oreqs;  // pending slots
  uint32_t pending_cnt;
  uint32_t free_slots;
  uint32_t completed_cnt;
  int msgs_per_call;  // per handler call and socket; 16
  void* owner;
  int version;             // peer's version from the last negotiation
  uint16_t default_port;   // network byte order
  xcomm_fd_t* fds;         // nfds slots
  xcomm_endp_t* ctx_next;  // context's endpoint list
  xcomm_endp_t* ctx_prev;
  xcomm_list_t<xcomm_fd_t> free_list;
  xcomm_list_t<xcomm_fd_t> active_list;
  xcomm_pmsg_t* slots;  // oreqs slots
  xcomm_list_t<xcomm_pmsg_t> pending;
  xcomm_list_t<xcomm_pmsg_t> free_slot_list;
  xcomm_list_t<xcomm_msg_t> completed;
  xcomm_alloc_cb_t alloc_cb;          // default xcomm_alloc_msg
  xcomm_release_cb_t release_cb;      // received acks; default xcomm_release_msg
  xcomm_accept_cb_t xcomm_accept_cb;  // server: negotiation accepted
  xcomm_close_cb_t close_cb;          // a socket was shut down
  xcomm_recv_hook_t recv_before;      // around each body read; must return 0
  xcomm_recv_hook_t recv_after;
  xcomm_stats_t stats;
  int64_t last_select_ms;      // transport clock (monotonic ms) when the last pass began
  char name[XCOMM_NAME_SIZE];  // bind name, or the remote name once open
  uint32_t tls_flags;          // XCOMM_TLS_*
  SSL_CTX* ssl_ctx;            // created on first need
  char* ssl_ca_file;           // heap strings (xcomm_ssl_initialize_config)
  char* ssl_cert_file;
  char* ssl_key_file;
  char* ssl_crl_file;    // used when the file exists
  int negotiate_ms;      // limit for a negotiation or handshake
  uint32_t max_payload;  // largest payload accepted from a peer,
                         // checked before anything is allocated
  // Client endpoints: how many received requests and one-way messages
  // (acknowledged or not) may wait on the completed list; one more is
  // dropped unanswered and counted in stats.unsolicited, and the first drop
  // is logged. 0 takes none: for owners whose peer only ever answers.
  // Listening endpoints serve requests and take every one.
  uint32_t max_unsolicited;
  uint32_t unsolicited_waiting;  // such messages on the completed list now
  bool unsolicited_logged;
  // Set by xcomm_connect for its owner: why the negotiation or the TLS
  // set-up of the last connect failed, in words ("" when it did not), and
  // whether the server chose plain although TLS is configured.
  char failure[XCOMM_FAILURE_SIZE];
  bool plain_despite_tls;
  // One thread at a time reads the sockets (xcomm_select's pass); the
  // others wait on `progress`, which is broadcast when that pass ends and
  // whenever a message completes, so that a reply read by one thread wakes
  // the thread waiting for it. A sender that leaves a partial write while
  // a pass polls wakes it through `wake` so that the next pass writes on.
  pthread_cond_t progress;
  uint64_t progress_gen;  // counts the broadcasts of `progress`
  bool reading;
  int wake[2];  // non-blocking pipe: read end, write end
};

struct xcomm_ctx_t {
  pthread_mutex_t lock;
  uint32_t endp_cnt;
  char host_name[XCOMM_NAME_SIZE];
  xcomm_list_t<xcomm_endp_t> endps;  // in order of initialisation
};

// ---- Byte-order codec (wire form is big-endian). The endpoint is not
// consulted. `hton` writes wire form from host form, `ntoh` the reverse;
// wire pointers need no alignment.
void xcomm_hton8(xcomm_endp_t*, void* wire, const void* host);
void xcomm_ntoh8(xcomm_endp_t*, void* host, const void* wire);
void xcomm_hton16(xcomm_endp_t*, void* wire, const void* host);
void xcomm_ntoh16(xcomm_endp_t*, void* host, const void* wire);
void xcomm_hton32(xcomm_endp_t*, void* wire, const void* host);
void xcomm_ntoh32(xcomm_endp_t*, void* host, const void* wire);
void xcomm_hton64(xcomm_endp_t*, void* wire, const void* host);
void xcomm_ntoh64(xcomm_endp_t*, void* host, const void* wire);
inline constexpr int XCOMM_PAGE_SIZE = 4096;
void xcomm_htonpage(xcomm_endp_t*, void* wire, const void* host);
void xcomm_ntohpage(xcomm_endp_t*, void* host, const void* wire);
void xcomm_hton_hdr(xcomm_endp_t*, void* wire, const xcomm_hdr_t* host);
void xcomm_ntoh_hdr(xcomm_endp_t*, xcomm_hdr_t* host, const void* wire);
// The 24-bit payload size of a host-order header, and setting it.
uint32_t xcomm_hdr_size(const xcomm_hdr_t* h);
void xcomm_hdr_set_size(xcomm_hdr_t* h, uint32_t size);

// ---- Contexts and endpoints.

// Zeroes the context, creates its lock, reads the host name. 0, or -1 when
// the host name cannot be read.
int xcomm_ctx_init(xcomm_ctx_t* ctx);
// Shuts down and unlinks every endpoint, destroys the lock. 0.
int xcomm_ctx_shutdown(xcomm_ctx_t* ctx);

// Sets up an endpoint with conns + 1 socket slots and oreqs pending slots
// and creates its first socket: bound to `name` with the server options when
// the name is non-empty (a server), else unbound with the client options.
// `port` is the default port in network byte order; the last argument is
// unused. REQUIRES ctx, endp, conns and oreqs non-zero. Fields a caller may
// change afterwards: peek_sz (24..40), msgs_per_call, owner, the callbacks,
// tls_flags (via xcomm_ssl.h), negotiate_ms, max_payload, max_unsolicited,
// connect_tries.
// On failure nothing is left to release (the endpoint is not on the
// context's list).
int xcomm_endp_init(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* name, int conns, int oreqs,
                    short port, int unused);
// Shuts every socket down and frees the endpoint's arrays and file names.
// The endpoint stays on its context's list until xcomm_endp_release. 0.
int xcomm_endp_shutdown(xcomm_ctx_t* ctx, xcomm_endp_t* endp);
// Unlinks a shut-down endpoint from its context. 0.
int xcomm_endp_release(xcomm_ctx_t* ctx, xcomm_endp_t* endp);

// ---- Connections (client: open/connect; server: listen/accept).

// Connects and negotiates (xcomm_connect); on success keeps rname as the
// endpoint's name.
int xcomm_endp_open(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* rname);
// Connects every active socket of a client endpoint to rname ("port@host",
// "service@host" or a host) and negotiates plain or TLS. Each connect is
// tried connect_tries times, one retry unit apart; a refusal ends at once
// with XCOMM_ERR_CONN_REFUSED, other failures give XCOMM_ERR_CONN; any
// negotiation or handshake failure gives XCOMM_ERR_NEGOTIATE, with its cause
// in endp->failure (an unknown CA, a server certificate that does not name
// the host, no certificate of ours, a plain answer while TLS is required).
// Runs with the endpoint lock released except to mark sockets connected.
int xcomm_connect(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* rname);
// Makes a server endpoint's bound socket listen (xcomm_select does this on
// its first pass). XCOMM_ERR_ENDP unless the endpoint is initialised and
// neither listening nor connected.
int xcomm_endp_listen(xcomm_ctx_t* ctx, xcomm_endp_t* endp);

// ---- Sockets and addresses.

// Takes a free slot, creates a TCP socket, applies `table` and the
// configured options (dm_option.h), binds when `name` is non-empty (5 tries,
// pausing 2, 4, 6 and 8 retry units), activates the slot.
int xcomm_socket(xcomm_endp_t* endp, xcomm_sock_opts_t* table, const char* name);
int xcomm_set_sockopts(int sock, xcomm_sock_opts_t* table);
extern xcomm_sock_opts_t xcomm_server_sock_opts[];
extern xcomm_sock_opts_t xcomm_client_sock_opts[];
// Resolves "port@host", "service@host", "@host" or "host" (IPv4) with the
// endpoint's default port. 0 or XCOMM_ERR_NAME.
int xcomm_name_to_svc(xcomm_endp_t* endp, xcomm_svc_t* svc, const char* name);
// "%d@a.b.c.d"; returns buf.
char* xcomm_svc_to_name(const xcomm_svc_t* svc, char* buf, int size);
// The address part of the text form ("" when there is none).
std::string xcomm_svc_ip_address(const xcomm_svc_t* svc);
// Non-zero unless the address is exactly 127.0.0.1.
int xcomm_is_remote(const xcomm_svc_t* svc);
// Ends the TLS session with a close notice and closes the socket. 0.
int xcomm_close(xcomm_endp_t* endp, xcomm_fd_t* fd);
// Takes a socket out of service: closes it, cancels its pending messages
// (status 2, onto the completed list for their owners), tells the close
// callback XCOMM_ERR_CLOSED, resets the slot. Lock held.
void xcomm_fd_shutdown(xcomm_endp_t* endp, xcomm_fd_t* fd);
// Ends every connection of the endpoint, as for a peer that stopped
// answering: each pending message is cancelled (status 2, onto the completed
// list) and later sends fail with XCOMM_ERR_FD. With no pass reading the
// sockets that happens here; otherwise the sockets are shut down and the
// running pass does it when it wakes, so the caller waits for the
// cancellation as for any completion. Lock held.
void xcomm_endp_break(xcomm_endp_t* endp);
void xcomm_fd_set_object(xcomm_fd_t* fd, void* object);
void* xcomm_fd_get_object(xcomm_fd_t* fd);

// The default wait of a client for the reply to its request, on every
// service (message service, data mover): ample for any ordinary request.
inline constexpr int XCOMM_REPLY_TIMEOUT_MS = 300000;

// ---- Messages.

int xcomm_get_hdr_size(xcomm_endp_t* endp);  // 24
// Prepares `reply` to answer `request` on the socket it came from: type
// reply, the request's rpc_id and tag, bound to the request's socket and
// connection. A reply to a connection that has since gone (even if its slot
// now serves another peer) then fails with XCOMM_ERR_FD instead of reaching
// the wrong peer.
void xcomm_msg_reply_to(xcomm_msg_t* reply, const xcomm_msg_t* request);
// One zeroed block holding the record and `size` payload bytes (sgl[0] when
// size > 0); NULL when out of memory or size > XCOMM_MAX_PAYLOAD.
xcomm_msg_t* xcomm_msg_create(uint32_t size);
inline unsigned char* xcomm_msg_payload(xcomm_msg_t* msg) {
  return reinterpret_cast<unsigned char*>(msg + 1);
}
// The default allocation callback: a message of the wire header's size.
xcomm_msg_t* xcomm_alloc_msg(xcomm_endp_t* endp, xcomm_fd_t* fd, xcomm_hdr_t* wire);
// Frees a message (asserts its magic). 0.
int xcomm_release_msg(xcomm_msg_t* msg);
// Messages created and released in this process (diagnosis only).
uint64_t xcomm_msgs_created();
uint64_t xcomm_msgs_released();

// ---- Exchange.

// Queues a message on a pending slot and starts writing it. A request gets
// rpc_id = msg_id = its slot; other types keep the rpc_id set by the owner
// (a reply: the request's). On a server the message goes to msg->fd. 0 (a
// partial write is finished by later polling passes), XCOMM_ERR_BUSY (no free
// slot; nothing changed), XCOMM_ERR_FD (no socket to send on) or the write's
// failure (the socket is then shut down). Takes the lock.
int xcomm_send_msg(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_msg_t* msg, unsigned int unused);
// Collects a completed message, driving the transport while none is there.
// With msg given, waits for *msg (or the first completed message when *msg
// is NULL) and hands it over in *msg; without msg, returns after one pass.
// timeout NULL waits without limit (each pass may wait the full time-out);
// XCOMM_QUEUE_POLL only looks at the completed list. With no_msg_check 1 and
// nothing pending the result is XCOMM_ERR_NOMSG. When a pass fails but has
// completed the wanted message first (a reply followed by the peer's close),
// the result is 0 with the message. When the failure cancelled the wanted
// *msg, that message is handed over in *msg with the error, so the caller
// owns it; a message still pending stays with the transport. Sent one-way
// messages are completed once written in full and are collected like the
// others. Takes the lock.
int xcomm_endp_wait(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_msg_t** msg,
                    struct timeval* timeout, int no_msg_check);
// One pass of polling and handling for every socket. XCOMM_ERR_TIMEOUT when
// nothing happened in time; a failing socket is shut down and its error
// returned. Takes the lock. While another thread's pass runs, the caller
// does not poll the same sockets: it waits (at most the time-out) until that
// pass ends or a message completes, and returns 0 (XCOMM_ERR_TIMEOUT when
// the time-out passed first); the caller then looks at its lists again.
int xcomm_select(xcomm_ctx_t* ctx, xcomm_endp_t* endp, struct timeval* timeout);
// As xcomm_select for a caller that looked at its lists under the lock and
// then released it: `seen` is xcomm_endp_progress at that look. When a
// message completed or a pass ended since, it returns 0 at once, so that a
// reply another thread read in between is never slept through.
int xcomm_select_after(xcomm_ctx_t* ctx, xcomm_endp_t* endp, struct timeval* timeout,
                       uint64_t seen);
// Lock held: the count of completions, ends of passes and notifications so far.
uint64_t xcomm_endp_progress(const xcomm_endp_t* endp);
// Lock held: waits until a pass ends, a message completes or another thread
// calls xcomm_endp_notify (it may also return early). For an owner waiting on
// a message that another thread has collected and is about to hand over.
void xcomm_endp_wait_progress(xcomm_endp_t* endp);
// Lock held: wakes every thread waiting on the endpoint.
void xcomm_endp_notify(xcomm_endp_t* endp);
// Takes `msg` off the completed list when it is there (true); false when it
// is not (still pending, or already collected). The caller holds the
// endpoint lock: this is how an owner that waits for one message of its own
// collects it while other threads collect theirs.
bool xcomm_take_completed(xcomm_endp_t* endp, xcomm_msg_t* msg);
// True when the pending or completed list is non-empty. Takes the lock.
bool xcomm_endp_has_msgs(xcomm_endp_t* endp);
// The message's text form, cut to len - 1 characters; returns buf.
char* xcomm_format_msg(xcomm_msg_t* msg, char* buf, int len);

// ---- Process-wide pause unit of the bounded retry loops (connect, bind,
// accept), in milliseconds; 1000 by default. Tests and tools shorten it.
void xcomm_set_retry_unit_ms(unsigned ms);
unsigned xcomm_retry_unit_ms();
