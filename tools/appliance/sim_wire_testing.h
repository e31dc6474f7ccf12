// Test support: a client that speaks the transport's framing by hand on a
// plain blocking socket, so that tests can behave as no well-made client
// would (never acknowledge, never read, send garbage, stay silent).
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/messages/ost_mi.h"
#include "plugin/xcomm/xcomm.h"

namespace sim_wire {

using Bytes = std::vector<unsigned char>;

// How long an exchange may take before it counts as hung: far beyond what
// any loaded machine needs, so that it only turns a true hang into a
// failure. One serving thread answers every client of a service, and on
// two cores shared by a whole suite under a sanitizer it has been seen
// seconds behind: a test judges by the service's own events (a frame
// taken, a reply, a close), never by how soon they come.
constexpr int kLongWaitMs = 60000;

// Waits for `cond` (checked every millisecond) at most `limit_ms`; true when
// it held. A condition on another thread's progress, not a timing.
inline bool eventually(const std::function<bool()>& cond, int limit_ms = kLongWaitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RawClient {
 public:
  RawClient() = default;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient(RawClient&& o) noexcept : sock_(o.sock_), seq_(o.seq_) { o.sock_ = -1; }
  ~RawClient() { close(); }

  // Connects; rcvbuf > 0 shrinks the receive buffer first.
  bool connect(const std::string& host, uint16_t port, int rcvbuf = 0) {
    sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) return false;
    int one = 1;
    setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (rcvbuf > 0) setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    return ::connect(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  // Connects and negotiates a plain connection. The connect itself is the
  // kernel's (the listener's backlog); the negotiation's answer needs the
  // service's serving thread, which may be busy with other clients.
  bool open(const std::string& host, uint16_t port, int rcvbuf = 0) {
    if (!connect(host, port, rcvbuf)) return false;
    xcomm_hdr_t h = {};
    h.type = XCOMM_MSG_NEGOTIATE;
    h.sz_u = 1;
    h.rpc_id = XCOMM_NEG_PLAIN;
    h.msg_id = 0xffff;
    h.seq_no = seq_++;
    h.gen_no = XCOMM_PROTO_VERSION;
    if (!send_hdr(h, nullptr, 0)) return false;
    xcomm_hdr_t r;
    return recv_exact(reinterpret_cast<unsigned char*>(&wire_), XCOMM_HDR_SIZE, kLongWaitMs) &&
           (xcomm_ntoh_hdr(nullptr, &r, wire_), r.type == XCOMM_MSG_NEGOTIATE);
  }
  void close() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
  }
  int sock() const { return sock_; }

  // Sends one frame with the next sequence number.
  bool send_frame(uint8_t type, uint16_t slot, const Bytes& payload, uint64_t tag = 0) {
    xcomm_hdr_t h = {};
    h.type = type;
    h.rpc_id = slot;
    h.msg_id = slot;
    h.seq_no = seq_++;
    h.tag = tag;
    xcomm_hdr_set_size(&h, static_cast<uint32_t>(payload.size()));
    return send_hdr(h, payload.data(), payload.size());
  }
  // Sends a header as given (size field included) and then `body`.
  bool send_hdr(const xcomm_hdr_t& h, const unsigned char* body, size_t n) {
    unsigned char wire[XCOMM_HDR_SIZE];
    xcomm_hton_hdr(nullptr, wire, &h);
    return send_all(wire, sizeof(wire)) && (n == 0 || send_all(body, n));
  }
  bool send_all(const unsigned char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(sock_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  uint32_t next_seq() { return seq_++; }

  // Receives one frame (within limit_ms). False at end of stream, on an
  // error or when nothing came.
  bool recv_frame(xcomm_hdr_t* h, Bytes* payload, int limit_ms = kLongWaitMs) {
    unsigned char wire[XCOMM_HDR_SIZE];
    if (!recv_exact(wire, sizeof(wire), limit_ms)) return false;
    xcomm_ntoh_hdr(nullptr, h, wire);
    payload->resize(xcomm_hdr_size(h));
    return payload->empty() || recv_exact(payload->data(), payload->size(), limit_ms);
  }
  // Receives the reply to the request in `slot`, acknowledging it (acks and
  // other frames are skipped).
  bool reply(uint16_t slot, Bytes* payload, int limit_ms = kLongWaitMs) {
    xcomm_hdr_t h;
    while (recv_frame(&h, payload, limit_ms)) {
      if (h.type == XCOMM_MSG_REPLY && h.rpc_id == slot) {
        xcomm_hdr_t a = {};
        a.type = XCOMM_MSG_ACK;
        a.msg_id = h.msg_id;
        a.tag = h.tag;
        a.seq_no = seq_++;
        return send_hdr(a, nullptr, 0);
      }
    }
    return false;
  }
  // True when the peer has closed (end of stream or reset) within limit_ms;
  // whatever arrives before is read and dropped.
  bool closed_by_peer(int limit_ms = kLongWaitMs) {
    unsigned char buf[65536];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p = {sock_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      ssize_t n = recv(sock_, buf, sizeof(buf), 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
  }

 private:
  bool recv_exact(unsigned char* p, size_t n, int limit_ms) {
    while (n > 0) {
      pollfd pf = {sock_, POLLIN, 0};
      int r = poll(&pf, 1, limit_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t got = recv(sock_, p, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int sock_ = -1;
  uint32_t seq_ = 0;
  unsigned char wire_[XCOMM_HDR_SIZE] = {};
};

// An OST-MI message of the given type carrying `payload` (zero-filled).
inline Bytes mi_frame(uint8_t type, const Bytes& payload = {}) {
  ost_mi_req_t mi = {};
  mi.type = type;
  // An empty vector's data() may be null, which memcpy must never get.
  if (!payload.empty())
    memcpy(mi.payload, payload.data(), std::min<size_t>(payload.size(), OST_MI_PAYLOAD_SIZE));
  Bytes out(OST_MI_MSG_SIZE);
  ost_mi_encode(&mi, out.data());
  return out;
}

}  // namespace sim_wire
