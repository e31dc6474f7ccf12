// Test support for transactions (also for the block store's tests): a
// connected cs_t pair on loopback and a small transaction peer on a thread
// that echoes channels, closes early or misbehaves on request.
// Header-only, for tests and benchmarks.
#ifndef HALVEX_NET_HX_TRANSACT_TEST_SUPPORT_H
#define HALVEX_NET_HX_TRANSACT_TEST_SUPPORT_H

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"
#include "halvex/net/hx_transact.h"

namespace hx_test {

// Two ends of one loopback TCP connection; both destroyed with the pair.
class CsPair {
 public:
  explicit CsPair(const char* host = "127.0.0.1", u64 write_timeout_ms = 30000) {
    hx_socket_t* listener = nullptr;
    u64 es = hx_socket_create_server(host, 0, 4, HX_SOCKET_OPT_REUSEADDR, &listener);
    if (es) {
      es_free(es);
      throw std::runtime_error("listen");
    }
    u16 port = 0;
    es = hx_socket_addr_get_port(hx_socket_get_local_addr(listener), &port);
    if (es) es_free(es);
    u64 accept_es = 0;
    std::thread acceptor(
        [&] { accept_es = cs_accept(listener, write_timeout_ms, nullptr, &server_); });
    es = cs_connect(host, port, write_timeout_ms, nullptr, nullptr, &client_);
    acceptor.join();
    hx_socket_close(listener);
    if (es || accept_es) {
      if (es) es_free(es);
      if (accept_es) es_free(accept_es);
      throw std::runtime_error("connect");
    }
  }
  ~CsPair() {
    if (client_) cs_destroy(client_);
    if (server_) cs_destroy(server_);
  }
  CsPair(const CsPair&) = delete;
  CsPair& operator=(const CsPair&) = delete;
  cs_t* client() const { return client_; }
  cs_t* server() const { return server_; }
  // Close one end early (the other then sees the connection end).
  void close_client() {
    cs_destroy(client_);
    client_ = nullptr;
  }
  void close_server() {
    cs_destroy(server_);
    server_ = nullptr;
  }

 private:
  cs_t* client_ = nullptr;
  cs_t* server_ = nullptr;
};

// One echo transaction: every byte of channels 0..channels-1 is read until
// the peer's EOT, then written back on the same channel, then EOT and end.
// Returns the error of the first failure (0 when the transaction ended).
inline u64 echo_transaction(transact_t* t, u16 channels = 16) {
  std::vector<std::vector<u8>> got(channels);
  const char* id = hx_ex_try([&] {
    tr_wait_eot_x(t);
    for (u16 ch = 0; ch < channels; ch++) {
      u64 n = 0;
      void* data = tr_read_available_x(t, ch, &n);
      if (data) {
        got[ch].assign(static_cast<u8*>(data), static_cast<u8*>(data) + n);
        mb_free(data);
      }
    }
    for (u16 ch = 0; ch < channels; ch++) {
      if (!got[ch].empty()) tr_write_x(t, ch, got[ch].data(), got[ch].size());
    }
    tr_send_eot_x(t);
    tr_end_x(t);
  });
  if (id == nullptr) return 0;
  if (id != TR_ERROR) _exrai(id);
  return es_copy(tr_get_error(t));
}

// A transaction peer on its own thread over one end of a pair. The body
// runs with the peer's transaction; the default echoes transactions until
// the connection ends. Joined (and its transaction destroyed) by the
// destructor or join().
class TransactionPeer {
 public:
  using Body = std::function<void(transact_t*)>;
  explicit TransactionPeer(cs_t* cs, Body body = echo_until_closed) {
    thread_ = std::thread([cs, body, this] {
      hx_ex_try([&] {
        transact_t* t = tr_create(cs);
        tr_set_channel_count(t, 32);
        body(t);
        if (tr_has_error(t)) error_ = es_text(tr_get_error(t), ES_LAYOUT_LINE);
        tr_destroy(t);
      });
    });
  }
  ~TransactionPeer() { join(); }
  TransactionPeer(const TransactionPeer&) = delete;
  TransactionPeer& operator=(const TransactionPeer&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The peer transaction's error text once joined ("" when none).
  const std::string& error() const { return error_; }

  static void echo_until_closed(transact_t* t) {
    for (;;) {
      u64 es = echo_transaction(t, 32);
      if (es) {
        es_free(es);
        return;
      }
    }
  }

 private:
  std::thread thread_;
  std::string error_;
};

}  // namespace hx_test

#endif
