/*
 * Translates the message header between host fields and its wire bytes, and creates, copies and
 * frees the heap records that carry messages. Received header bytes go through xcomm_ntoh_hdr into
 * a record of the size they announce; on the way out xcomm_hton_hdr writes the fields back at the
 * same offsets. The codec functions keep no state. Creation and release each bump a global
 * counter, so the two can be compared.
 */
#include "plugin/xcomm/xcomm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <vector>

#include "plugin/common/pgn_base.h"
#include "plugin/xcomm/dm_option.h"
#include "plugin/common/pgn_assert.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/resolver.h"
#include "plugin/xcomm/xcomm_internal.h"
#include "plugin/xcomm/xcomm_ssl.h"

// Wire records and their codec: byte order, header fields, message records.

using namespace xcomm_detail;

// ---------------------------------------------------------------------------
// Byte-order codec.

void xcomm_hton8(xcomm_endp_t*, void* wire, const void* host) { memcpy(wire, host, 1); }
void xcomm_ntoh8(xcomm_endp_t*, void* host, const void* wire) { memcpy(host, wire, 1); }
// Copies through a local because the wire address may be unaligned. The swap is unconditional,
// which gives big-endian wire bytes on a little-endian host. Swapping twice restores the value, so
// the ntoh variants call the hton ones with the arguments exchanged.
void xcomm_hton16(xcomm_endp_t*, void* wire, const void* host) {
  uint16_t v;
  memcpy(&v, host, 2);
  v = __builtin_bswap16(v);
  memcpy(wire, &v, 2);
}
void xcomm_ntoh16(xcomm_endp_t* e, void* host, const void* wire) { xcomm_hton16(e, host, wire); }
void xcomm_hton32(xcomm_endp_t*, void* wire, const void* host) {
  uint32_t v;
  memcpy(&v, host, 4);
  v = __builtin_bswap32(v);
  memcpy(wire, &v, 4);
}
void xcomm_ntoh32(xcomm_endp_t* e, void* host, const void* wire) { xcomm_hton32(e, host, wire); }
void xcomm_hton64(xcomm_endp_t*, void* wire, const void* host) {
  uint64_t v;
  memcpy(&v, host, 8);
  v = __builtin_bswap64(v);
  memcpy(wire, &v, 8);
}
void xcomm_ntoh64(xcomm_endp_t* e, void* host, const void* wire) { xcomm_hton64(e, host, wire); }
void xcomm_htonpage(xcomm_endp_t*, void* wire, const void* host) {
  memcpy(wire, host, XCOMM_PAGE_SIZE);
}
void xcomm_ntohpage(xcomm_endp_t*, void* host, const void* wire) {
  memcpy(host, wire, XCOMM_PAGE_SIZE);
}

// Writes field by field at fixed offsets, 24 bytes in all, so the struct's own layout does not
// reach the wire. xcomm_ntoh_hdr must keep the same offsets.
void xcomm_hton_hdr(xcomm_endp_t* e, void* wire, const xcomm_hdr_t* h) {
  unsigned char* w = static_cast<unsigned char*>(wire);
  xcomm_hton8(e, w + 0, &h->type);
  xcomm_hton8(e, w + 1, &h->sz_u);
  xcomm_hton16(e, w + 2, &h->sz_l);
  xcomm_hton16(e, w + 4, &h->rpc_id);
  xcomm_hton16(e, w + 6, &h->msg_id);
  xcomm_hton32(e, w + 8, &h->seq_no);
  xcomm_hton32(e, w + 12, &h->gen_no);
  xcomm_hton64(e, w + 16, &h->tag);
}

void xcomm_ntoh_hdr(xcomm_endp_t* e, xcomm_hdr_t* h, const void* wire) {
  const unsigned char* w = static_cast<const unsigned char*>(wire);
  xcomm_ntoh8(e, &h->type, w + 0);
  xcomm_ntoh8(e, &h->sz_u, w + 1);
  xcomm_ntoh16(e, &h->sz_l, w + 2);
  xcomm_ntoh16(e, &h->rpc_id, w + 4);
  xcomm_ntoh16(e, &h->msg_id, w + 6);
  xcomm_ntoh32(e, &h->seq_no, w + 8);
  xcomm_ntoh32(e, &h->gen_no, w + 12);
  xcomm_ntoh64(e, &h->tag, w + 16);
}

// The size has 24 bits: 70000 is stored as sz_u 1 and sz_l 4464, since 65536 + 4464 = 70000.
// Negotiation headers use both fields for other things, so this result means nothing for them.
uint32_t xcomm_hdr_size(const xcomm_hdr_t* h) {
  return (static_cast<uint32_t>(h->sz_u) << 16) | h->sz_l;
}

// Bits above the 24th are dropped, so the caller has to bound the size first, as xcomm_msg_create
// does.
void xcomm_hdr_set_size(xcomm_hdr_t* h, uint32_t size) {
  h->sz_u = static_cast<uint8_t>((size >> 16) & 0xff);
  h->sz_l = static_cast<uint16_t>(size & 0xffff);
}

// ---------------------------------------------------------------------------
// Messages: create, check, destroy.

xcomm_msg_t* xcomm_msg_create(uint32_t size) {
  // Checked before allocating, because xcomm_alloc_msg passes a size taken straight from a
  // received header.
  if (size > XCOMM_MAX_PAYLOAD) return nullptr;
  // Record and payload share one zeroed block. An empty message therefore keeps sgl_ents at 0
  // without further work.
  xcomm_msg_t* m = static_cast<xcomm_msg_t*>(calloc(1, sizeof(xcomm_msg_t) + size));
  if (m == nullptr) return nullptr;
  xcomm_hdr_set_size(&m->hdr, size);
  m->magic = XCOMM_MSG_MAGIC;
  if (size > 0) {
    m->sgl[0].iov_base = xcomm_msg_payload(m);
    m->sgl[0].iov_len = size;
    m->sgl_ents = 1;
  }
  g_msgs_created.fetch_add(1, std::memory_order_relaxed);
  return m;
}

// Returns null when the announced size is over the limit or memory runs out. The stored header is
// in host order.
xcomm_msg_t* xcomm_alloc_msg(xcomm_endp_t* endp, xcomm_fd_t*, xcomm_hdr_t* wire) {
  xcomm_hdr_t h;
  xcomm_ntoh_hdr(endp, &h, wire);
  xcomm_msg_t* m = xcomm_msg_create(xcomm_hdr_size(&h));
  if (m != nullptr) m->hdr = h;
  return m;
}

// Copies what ties the reply to its request and connection. The size set at creation stays as it
// is.
void xcomm_msg_reply_to(xcomm_msg_t* reply, const xcomm_msg_t* request) {
  reply->hdr.type = XCOMM_MSG_REPLY;
  reply->hdr.rpc_id = request->hdr.rpc_id;
  reply->hdr.tag = request->hdr.tag;
  reply->fd = request->fd;
  reply->fd_gen = request->fd_gen;
}

// Ends the caller's ownership; one free returns the payload too.
int xcomm_release_msg(xcomm_msg_t* msg) {
  PGN_ASSERT(msg->magic == 0xfeedface);
  msg->magic = ~XCOMM_MSG_MAGIC;
  free(msg);
  g_msgs_released.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

uint64_t xcomm_msgs_created() { return g_msgs_created.load(); }
uint64_t xcomm_msgs_released() { return g_msgs_released.load(); }

int xcomm_get_hdr_size(xcomm_endp_t*) { return XCOMM_HDR_SIZE; }

// A length of zero or less leaves the buffer untouched, not even terminated. Longer text is cut to
// len - 1 characters.
char* xcomm_format_msg(xcomm_msg_t* msg, char* buf, int len) {
  if (len <= 0) return buf;
  snprintf(buf, static_cast<size_t>(len),
           "msg[%p] type[%d] sz[%d] tag[%llx] msg_id[%d] rpc_id[%d] "
           "seq_no[%d] fd[%p] sgl_ents[%d], status[%d] retries[%d], flag[%d]",
           static_cast<void*>(msg), msg->hdr.type, static_cast<int>(xcomm_hdr_size(&msg->hdr)),
           static_cast<unsigned long long>(msg->hdr.tag), msg->hdr.msg_id, msg->hdr.rpc_id,
           static_cast<int>(msg->hdr.seq_no), static_cast<void*>(msg->fd), msg->sgl_ents,
           static_cast<int>(msg->status), static_cast<int>(msg->retries),
           static_cast<int>(msg->flag));
  buf[len - 1] = '\0';
  return buf;
}

void xcomm_set_retry_unit_ms(unsigned ms) { g_retry_unit_ms.store(ms); }
unsigned xcomm_retry_unit_ms() { return g_retry_unit_ms.load(); }
