// The raw loopback peers that the connection and parcel benchmarks measure
// themselves against, in one place so both compare with the same thing:
// blocking sockets (TCP_NODELAY) and plain SSL_write/SSL_read over
// 127.0.0.1, sending `per_iteration` bytes one way in `block`-byte writes
// and waiting for a one-byte answer per iteration.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"
#include "testsupport/test_pki.h"

namespace bench_support {

inline void must(u64 es) {
  if (es) {
    es_print(es);
    std::abort();
  }
}

// A listening socket on 127.0.0.1 with a port of the system's choosing.
struct Listener {
  hx_socket_t* socket = nullptr;
  u16 port = 0;
  Listener() {
    must(hx_socket_create_server("127.0.0.1", 0, 4, HX_SOCKET_OPT_REUSEADDR, &socket));
    must(hx_socket_addr_get_port(hx_socket_get_local_addr(socket), &port));
  }
  ~Listener() { hx_socket_close(socket); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

inline int raw_connect(u16 port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  return fd;
}

inline int raw_accept(hx_socket_t* listener) {
  int fd = accept(hx_socket_get_fd(listener), nullptr, nullptr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// One end of an open raw connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual i64 read(u8* p, u64 n) = 0;
  virtual i64 write(const u8* p, u64 n) = 0;
  virtual bool ok() const { return true; }

  // Repeats read or write until n bytes are through; false on an end or an error.
  bool read_all(u8* p, u64 n) {
    while (n > 0) {
      i64 r = read(p, n);
      if (r <= 0) return false;
      p += r;
      n -= u64(r);
    }
    return true;
  }
  bool write_all(const u8* p, u64 n) {
    while (n > 0) {
      i64 r = write(p, n);
      if (r <= 0) return false;
      p += r;
      n -= u64(r);
    }
    return true;
  }
};

class TcpConn : public Conn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() override { close(fd_); }
  i64 read(u8* p, u64 n) override { return i64(recv(fd_, p, n, 0)); }
  i64 write(const u8* p, u64 n) override { return i64(send(fd_, p, n, MSG_NOSIGNAL)); }

 private:
  int fd_;
};

// SSL_write/SSL_read over a socket, with the test certificates; `verify`
// makes both ends check their peer against the test CA.
inline SSL_CTX* raw_ssl_context(bool server, bool verify) {
  const test_pki::LoopbackSet& pki = test_pki::LoopbackSet::get();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_use_certificate_file(ctx, pki.leaf.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, pki.leaf_key.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx, pki.ca.c_str(), nullptr);
  if (verify) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

class SslConn : public Conn {
 public:
  SslConn(SSL_CTX* ctx, int fd, bool server) : fd_(fd), ssl_(SSL_new(ctx)) {
    SSL_set_fd(ssl_, fd_);
    ok_ = (server ? SSL_accept(ssl_) : SSL_connect(ssl_)) == 1;
  }
  ~SslConn() override {
    if (ok_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    close(fd_);
  }
  i64 read(u8* p, u64 n) override { return SSL_read(ssl_, p, int(n)); }
  i64 write(const u8* p, u64 n) override { return SSL_write(ssl_, p, int(n)); }
  bool ok() const override { return ok_; }

 private:
  int fd_;
  SSL* ssl_;
  bool ok_ = false;
};

// The exchange itself: the benchmark's iterations send, a reader thread
// takes each iteration's bytes and answers one byte.
inline void one_way(benchmark::State& state, u64 block, u64 per_iteration,
                    const std::function<std::unique_ptr<Conn>()>& open_client,
                    const std::function<std::unique_ptr<Conn>()>& open_server) {
  std::thread reader([&] {
    std::unique_ptr<Conn> c = open_server();
    std::vector<u8> buf(block);
    while (c->ok()) {
      bool ok = true;
      for (u64 got = 0; ok && got < per_iteration; got += block)
        ok = c->read_all(buf.data(), block);
      const u8 k = 'k';
      if (!ok || !c->write_all(&k, 1)) break;
    }
  });
  {
    std::unique_ptr<Conn> c = open_client();
    if (!c->ok()) state.SkipWithError("handshake failed");
    std::vector<u8> data(block, 0x5A);
    for (auto _ : state) {
      bool ok = c->ok();
      for (u64 sent = 0; ok && sent < per_iteration; sent += block)
        ok = c->write_all(data.data(), block);
      u8 k;
      if (!ok || !c->read_all(&k, 1)) {
        state.SkipWithError("loopback exchange failed");
        break;
      }
    }
  }  // closing the client ends the reader
  reader.join();
  state.SetBytesProcessed(int64_t(state.iterations() * per_iteration));
}

inline void raw_tcp_one_way(benchmark::State& state, u64 block, u64 per_iteration) {
  Listener listener;
  one_way(
      state, block, per_iteration,
      [&] { return std::make_unique<TcpConn>(raw_connect(listener.port)); },
      [&] { return std::make_unique<TcpConn>(raw_accept(listener.socket)); });
}

inline void raw_ssl_one_way(benchmark::State& state, u64 block, u64 per_iteration, bool verify) {
  Listener listener;
  SSL_CTX *server_ctx = raw_ssl_context(true, verify), *client_ctx = raw_ssl_context(false, verify);
  one_way(
      state, block, per_iteration,
      [&] { return std::make_unique<SslConn>(client_ctx, raw_connect(listener.port), false); },
      [&] { return std::make_unique<SslConn>(server_ctx, raw_accept(listener.socket), true); });
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);
}

}  // namespace bench_support
