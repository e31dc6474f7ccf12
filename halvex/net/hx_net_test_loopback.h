// A loopback server for connection tests: listens, accepts one connection
// on its own thread, runs the body on it and destroys it. Header-only, for
// tests.
#ifndef HALVEX_NET_HX_NET_TEST_LOOPBACK_H
#define HALVEX_NET_HX_NET_TEST_LOOPBACK_H

#include <functional>
#include <stdexcept>
#include <thread>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"

namespace hx_test {

class LoopbackServer {
 public:
  explicit LoopbackServer(const char* host = "127.0.0.1") {
    u64 es = hx_socket_create_server(host, 0, 4, HX_SOCKET_OPT_REUSEADDR, &listener_);
    if (es) {
      es_free(es);
      throw std::runtime_error("listen");
    }
    es = hx_socket_addr_get_port(hx_socket_get_local_addr(listener_), &port_);
    if (es) es_free(es);
  }
  ~LoopbackServer() {
    join();
    hx_socket_close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  u16 port() const { return port_; }
  hx_socket_t* listener() const { return listener_; }

  // Accepts one connection on a thread and runs body(cs) there.
  void serve(std::function<void(cs_t*)> body) {
    thread_ = std::thread([this, body] {
      cs_t* cs = nullptr;
      u64 es = cs_accept(listener_, 10000, nullptr, &cs);
      if (es) {
        es_free(es);
        return;
      }
      body(cs);
      cs_destroy(cs);
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  hx_socket_t* listener_ = nullptr;
  u16 port_ = 0;
  std::thread thread_;
};

}  // namespace hx_test

#endif
