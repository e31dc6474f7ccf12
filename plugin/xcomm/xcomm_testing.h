// Test support for the XCOMM transport (used by its unit tests and
// benchmarks only): a log capture, an echo server endpoint driven by its own
// thread, a client endpoint, and a request helper.
//
// The echo server replies to every request with the request's payload,
// except for these request tags:
//   kTagSilent  no reply (the request stays pending at the client);
//   kTagClose   the server closes the connection instead of replying;
//   kTagPush    before replying, the server sends the client an
//               acknowledged message and a one-way message.
#pragma once

#include <arpa/inet.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/xcomm.h"
#include "plugin/xcomm/xcomm_ssl.h"

namespace xcomm_testing {

constexpr uint64_t kTagSilent = 0x51;
constexpr uint64_t kTagClose = 0xc1;
constexpr uint64_t kTagPush = 0x9a;

// ---- Log capture: every forwarded line, whatever thread wrote it.
inline std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string>& log_lines() {
  static std::vector<std::string> v;
  return v;
}
inline void capture(void*, int level, const char*, unsigned long, const char* fmt, ...) {
  char buf[1200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(log_mutex());
  log_lines().push_back(std::to_string(level) + " " + buf);
}
inline void start_log_capture(int level = 6) {
  {
    std::lock_guard<std::mutex> g(log_mutex());
    log_lines().clear();
  }
  dm_log_init(level, capture);
}
inline bool log_contains(const std::string& needle) {
  std::lock_guard<std::mutex> g(log_mutex());
  for (const std::string& l : log_lines()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}
inline std::string log_dump() {
  std::lock_guard<std::mutex> g(log_mutex());
  std::string all;
  for (const std::string& l : log_lines()) all += l + "\n";
  return all;
}

// ---- Per-test settings of the transport tests: a log capture at `level`,
// 1 ms retry units, and TCP_NODELAY (without it every exchange would wait out
// the peer's delayed acknowledgement; no behaviour under test depends on it).
// restore_test_settings puts the process defaults back.
inline void apply_test_settings(int level) {
  start_log_capture(level);
  xcomm_set_retry_unit_ms(1);
  int on = 1;
  dm_set_option(DM_OPT_NODELAY, &on, 4);
}
inline void restore_test_settings() {
  dm_log_init(3, nullptr);
  xcomm_set_retry_unit_ms(1000);
  int unset = -1;
  dm_set_option(DM_OPT_NODELAY, &unset, 4);
}

// TCP_NODELAY for a fixture's life (as a member), unset again after it.
// Tests that run the simulator in their process and reach it through the
// plug-in need it: both ends write a header and then a payload, so without
// it every exchange waits out the peer's delayed acknowledgement (40 ms on
// loopback). No behaviour under test depends on it.
class NoDelay {
 public:
  NoDelay() { set(1); }
  ~NoDelay() { set(-1); }
  NoDelay(const NoDelay&) = delete;
  NoDelay& operator=(const NoDelay&) = delete;

 private:
  static void set(int value) { dm_set_option(DM_OPT_NODELAY, &value, 4); }
};

// ---- Messages.
inline xcomm_msg_t* make_msg(uint8_t type, const std::string& payload, uint64_t tag = 0) {
  xcomm_msg_t* m = xcomm_msg_create(static_cast<uint32_t>(payload.size()));
  if (m == nullptr) return nullptr;
  if (!payload.empty()) memcpy(xcomm_msg_payload(m), payload.data(), payload.size());
  m->hdr.type = type;
  m->hdr.tag = tag;
  return m;
}

inline std::string payload_of(xcomm_msg_t* m) {
  std::string s;
  for (int i = 0; i < m->sgl_ents; i++) {
    s.append(static_cast<const char*>(m->sgl[i].iov_base), m->sgl[i].iov_len);
  }
  return s;
}

// ---- A client endpoint with one connection.
struct Client {
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  bool up = false;

  int init(int oreqs = 64) {
    int rc = xcomm_ctx_init(&ctx);
    if (rc != 0) return rc;
    rc = xcomm_endp_init(&ctx, &endp, "", 1, oreqs, htons(10002), 0);
    up = rc == 0;
    return rc;
  }
  int open(const std::string& name) { return xcomm_endp_open(&ctx, &endp, name.c_str()); }
  void shutdown() {
    if (up) xcomm_ctx_shutdown(&ctx);
    up = false;
  }
  ~Client() { shutdown(); }
};

// Sends a request and waits (at most `seconds` per pass) for its reply.
// Returns the wait's result; on 0, *reply holds the reply's payload.
inline int rpc(Client& c, const std::string& payload, std::string* reply, uint64_t tag = 0,
               int seconds = 10) {
  xcomm_msg_t* m = make_msg(XCOMM_MSG_REQUEST, payload, tag);
  int rc;
  while ((rc = xcomm_send_msg(&c.ctx, &c.endp, m, 0)) == XCOMM_ERR_BUSY) {
  }
  if (rc != 0) {
    xcomm_release_msg(m);
    return rc;
  }
  struct timeval tv = {seconds, 0};
  xcomm_msg_t* got = m;
  rc = xcomm_endp_wait(&c.ctx, &c.endp, &got, &tv, 1);
  if (rc != 0) {
    // A request cancelled by the failure is handed back; one still pending
    // stays with the transport.
    if (m->pmsg == nullptr && c.endp.completed.head != m && m->prev == nullptr) {
      if (m->rmsg != nullptr) xcomm_release_msg(m->rmsg);
      xcomm_release_msg(m);
    }
    return rc;
  }
  if (m->status == XCOMM_STS_CANCELLED || m->rmsg == nullptr) {
    xcomm_release_msg(m);
    return XCOMM_ERR_DROPPED;
  }
  if (reply != nullptr) *reply = payload_of(m->rmsg);
  xcomm_release_msg(m->rmsg);
  xcomm_release_msg(m);
  return 0;
}

// ---- An echo server endpoint served by its own thread.
class Server {
 public:
  // `bind_host` is a host alone ("127.0.0.2"): an ephemeral port.
  // `configure` runs after the endpoint is initialised and before it
  // listens (TLS set-up, limits).
  Server(const std::string& bind_host, int conns = 4, int oreqs = 64,
         std::function<void(xcomm_endp_t*)> configure = nullptr) {
    init_rc_ = xcomm_ctx_init(&ctx_);
    if (init_rc_ != 0) return;
    init_rc_ = xcomm_endp_init(&ctx_, &endp_, bind_host.c_str(), conns, oreqs, 0, 0);
    if (init_rc_ != 0) return;
    up_ = true;
    if (configure) configure(&endp_);
    init_rc_ = xcomm_endp_listen(&ctx_, &endp_);
  }
  ~Server() {
    stop();
    if (up_) {
      // Collect what is left, then shut down.
      xcomm_msg_t* m = nullptr;
      while (xcomm_endp_wait(&ctx_, &endp_, &m, XCOMM_QUEUE_POLL, 0) == 0 && m != nullptr) {
        xcomm_release_msg(m);
        m = nullptr;
      }
      xcomm_ctx_shutdown(&ctx_);
      // Messages cancelled by the shutdown are still ours to free.
      for (xcomm_msg_t* m = endp_.completed.head; m != nullptr;) {
        xcomm_msg_t* next = m->next;
        xcomm_release_msg(m);
        m = next;
      }
    }
  }

  int init_rc() const { return init_rc_; }
  xcomm_ctx_t* ctx() { return &ctx_; }
  xcomm_endp_t* endp() { return &endp_; }
  uint16_t port() const { return static_cast<uint16_t>(endp_.fds[0].local.port); }
  std::string address(const std::string& host) const { return std::to_string(port()) + "@" + host; }

  void start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  // Stops the serving thread, then handles what peers have already sent
  // (passes run until one finds nothing more to do).
  void stop() {
    stop_ = true;
    if (!thread_.joinable()) return;
    thread_.join();
    for (int i = 0; i < 100; i++) {
      xcomm_msg_t* m = nullptr;
      struct timeval tv = {0, 20000};
      int rc = xcomm_endp_wait(&ctx_, &endp_, &m, &tv, 0);
      if (rc == 0 && m != nullptr) handle(m);
      if (rc == XCOMM_ERR_TIMEOUT || rc == XCOMM_ERR_NOCONN) break;
    }
  }

  // Counters kept by the serving thread; read them after stop().
  uint64_t replies_acked = 0;
  uint64_t acked_received = 0;
  uint64_t oneway_received = 0;
  uint64_t cancelled = 0;
  uint64_t push_completed = 0;

 private:
  void run() {
    while (!stop_) {
      xcomm_msg_t* m = nullptr;
      struct timeval tv = {0, 5000};
      int rc = xcomm_endp_wait(&ctx_, &endp_, &m, &tv, 0);
      if (rc == 0 && m != nullptr) handle(m);
    }
  }

  void send(xcomm_msg_t* m) {
    int rc;
    while ((rc = xcomm_send_msg(&ctx_, &endp_, m, 0)) == XCOMM_ERR_BUSY) {
    }
    if (rc != 0) xcomm_release_msg(m);
  }

  void handle(xcomm_msg_t* m) {
    if (m->ctx == this) {  // one of ours, come back completed
      if (m->status == XCOMM_STS_CANCELLED) cancelled++;
      if (m->status == XCOMM_STS_DONE && m->hdr.type == XCOMM_MSG_REPLY) {
        replies_acked++;
      }
      if (m->hdr.type != XCOMM_MSG_REPLY) push_completed++;
      xcomm_release_msg(m);
      return;
    }
    switch (m->hdr.type) {
      case XCOMM_MSG_REQUEST:
        if (m->hdr.tag == kTagSilent) break;
        if (m->hdr.tag == kTagClose) {
          ost_mutex_lock(&endp_.lock);
          if (m->fd != nullptr && m->fd->generation == m->fd_gen) {
            xcomm_fd_shutdown(&endp_, m->fd);
          }
          ost_mutex_unlock(&endp_.lock);
          break;
        }
        if (m->hdr.tag == kTagPush) {
          for (uint8_t type : {XCOMM_MSG_ACKED, XCOMM_MSG_ONEWAY}) {
            xcomm_msg_t* p = make_msg(type, type == XCOMM_MSG_ACKED ? "acked" : "oneway");
            p->ctx = this;
            p->fd = m->fd;
            p->fd_gen = m->fd_gen;
            send(p);
          }
        }
        {
          xcomm_msg_t* r = make_msg(XCOMM_MSG_REPLY, payload_of(m));
          r->ctx = this;
          xcomm_msg_reply_to(r, m);
          send(r);
        }
        break;
      case XCOMM_MSG_ACKED:
        acked_received++;
        break;
      case XCOMM_MSG_ONEWAY:
        oneway_received++;
        break;
      default:
        break;
    }
    xcomm_release_msg(m);
  }

  xcomm_ctx_t ctx_;
  xcomm_endp_t endp_;
  bool up_ = false;
  int init_rc_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace xcomm_testing
