// The XCOMM-MI client: the plug-in's end of the appliance's message service.
//
// One client holds one XCOMM endpoint with a single TCP connection (TLS when
// a TLS directory is given) and carries synchronous OST-MI exchanges: each
// request and each reply is a 12-byte OST-MI header and a fixed 4096-byte
// XDR payload (4108 bytes), behind the 24-byte transport header.
//
// OST-MI header on the wire (big-endian): u8 type (1 XDR, 2 ping), u8 spare,
// i16 status (0 in a request; in a reply the appliance's result for the
// exchange), u64 spare64, then the payload.
//
// Results: 0; a positive or negative OST-MI status from the reply (the
// status is sign-extended); or a negative transport code (dm_error.h):
// DM_ERR_BADMSG for a request over 4096 bytes, DM_ERR_NOMEM when no message
// can be made, XCOMM_ERR_DROPPED when the connection went away under the
// request, XCOMM_ERR_BADMSG when the service answered with a message that is
// not a well-formed 4108-byte OST-MI reply (the connection is then closed)
// or with a reply of another type than the request's (a ping's answer to an
// XDR request: the connection stays), or the transport's own failure code.
//
// Threads: the exchange lock serialises one send-and-wait per client, pings
// included, so several threads may share a client.
// The client must outlive every call on it; ost_mi_shutdown must not run
// concurrently with a call.
#ifndef KORVANE_PLUGIN_MESSAGES_OST_MI_H_
#define KORVANE_PLUGIN_MESSAGES_OST_MI_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/xcomm/xcomm.h"

inline constexpr int OST_MI_HDR_SIZE = 12;
inline constexpr int OST_MI_PAYLOAD_SIZE = 4096;
inline constexpr int OST_MI_MSG_SIZE = OST_MI_HDR_SIZE + OST_MI_PAYLOAD_SIZE;  // 4108
inline constexpr int OST_MI_TYPE_XDR = 1;
inline constexpr int OST_MI_TYPE_PING = 2;
inline constexpr int OST_MI_DEFAULT_PORT = 10002;

// The log callback: level 3 ERROR, 4 WARNING, 7 DEBUG of the plug-in log.
typedef void (*ost_mi_log_fn_t)(void* ctx, int level, const char* file, unsigned long line,
                                const char* fmt, ...);

// The OST-MI request/reply in memory.
struct ost_mi_req_t {
  uint8_t type;
  uint8_t spare;
  int16_t status;
  uint64_t spare64;
  unsigned char payload[OST_MI_PAYLOAD_SIZE];
};

// Encodes `req` into 4108 wire bytes, and back.
void ost_mi_encode(const ost_mi_req_t* req, unsigned char* wire);
void ost_mi_decode(ost_mi_req_t* req, const unsigned char* wire);

struct ost_mi_client_t {
  xcomm_ctx_t ctx;    // first: the client is the context
  xcomm_endp_t endp;  // owner: the client
  ost_mi_log_fn_t log_fn;
  void* log_ctx;
  std::string ssl_config_path;  // "" for a plain connection
  pthread_mutex_t rpc_lock;     // one send-and-wait at a time
  std::atomic<bool> bad_reply;  // the allocation callback refused a reply
  int reply_timeout_ms;         // an exchange's wait for its reply
};

// The default wait for a reply: ample for any ordinary request. An
// exchange that waits longer fails with XCOMM_ERR_TIMEOUT and leaves the
// connection closed, so that a late reply is never taken for the next
// request's.
inline constexpr int OST_MI_REPLY_TIMEOUT_MS = XCOMM_REPLY_TIMEOUT_MS;

// Connects to "<port>@<host>" (port 0: the service "ost_mi_client"), with
// TLS set up from `ssl_config_path` when it is not empty (TLS required when
// `encryption_required`). Returns the connected client, or NULL with the
// transport's code in *err (REQUIRES err not NULL) after logging why: the
// ERROR line names the cause of a failed negotiation in words (an unknown
// CA, a certificate that does not name the host, no client certificate, a
// plain answer while TLS is required). A server that answers plain while
// TLS is configured but not required gets one WARNING per process. Whatever
// the service sends that answers no request is dropped.
ost_mi_client_t* ost_mi_session(const char* host, int port, void* log_ctx, ost_mi_log_fn_t log_fn,
                                const char* ssl_config_path, bool encryption_required, int* err);

// Shuts the connection down and frees the client. REQUIRES client not NULL.
void ost_mi_shutdown(ost_mi_client_t* client);

// One XDR exchange: sends `request_len` (<= 4096) bytes zero-padded to 4096
// and copies `reply_len` (<= 4096) bytes of the reply's payload to `reply`,
// also when the reply's status is not 0. See the header for results.
int ost_mi_xdr_req(ost_mi_client_t* client, char* request, size_t request_len, char* reply,
                   size_t reply_len);
// The same with its own bound on the wait for the reply (a request the
// appliance may legitimately work on longer, such as a copy of extents).
int ost_mi_xdr_req_within(ost_mi_client_t* client, char* request, size_t request_len, char* reply,
                          size_t reply_len, int timeout_ms);
// The same exchange as a ping (type 2).
int ost_mi_ping_req(ost_mi_client_t* client, char* request, size_t request_len, char* reply,
                    size_t reply_len);

// Sends one prepared message as a request and waits for it to complete, at
// most the client's reply_timeout_ms (timeout_ms when given, > 0). 0 or a
// negative transport code; XCOMM_ERR_TIMEOUT when no reply came in time, the
// connection then closed.
int ost_mi_sync_rpc(ost_mi_client_t* client, xcomm_msg_t* msg, int timeout_ms = 0);

// The endpoint's allocation callback: accepts acknowledgements and 4108-byte
// OST-MI messages of type 1 or 2; refuses everything else.
xcomm_msg_t* ost_mi_msg_alloc(xcomm_endp_t* endp, xcomm_fd_t* fd, xcomm_hdr_t* wire);
// Returns a message to the transport. REQUIRES client and msg not NULL.
void ost_mi_msg_release(ost_mi_client_t* client, xcomm_msg_t* msg);

const char* ost_mi_ssl_config_path(ost_mi_client_t* client);
bool ost_mi_client_is_connected(ost_mi_client_t* client);
// The address part of the connection's remote service ("" when none).
std::string ost_mi_client_remote_addr(const ost_mi_client_t* client);

#endif  // KORVANE_PLUGIN_MESSAGES_OST_MI_H_
