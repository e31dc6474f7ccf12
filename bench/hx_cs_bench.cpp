// The connection layer beside its peers, in one run: cs_write/cs_read of
// 256 KiB over loopback against raw send/recv on blocking sockets, and a
// TLS-secured connection against raw SSL_write/SSL_read with the same
// certificates. Each iteration sends 256 KiB one way and waits for a
// one-byte answer, so both sides of each pair do the same work. Target:
// each connection figure at least 90 % of its raw peer's bytes per second.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_test_pki.h"
#include "halvex/net/hx_secure_socket.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"

namespace {

constexpr i64 kBlock = 256 * 1024;

void must(u64 es) {
  if (es) {
    es_print(es);
    std::abort();
  }
}

struct Listener {
  hx_socket_t* socket = nullptr;
  u16 port = 0;
  Listener() {
    must(hx_socket_create_server("127.0.0.1", 0, 4, HX_SOCKET_OPT_REUSEADDR, &socket));
    must(hx_socket_addr_get_port(hx_socket_get_local_addr(socket), &port));
  }
  ~Listener() { hx_socket_close(socket); }
};

hx_secure_context_t* context() {
  static bool initialised = [] {
    hx_secure_socket_initialise();
    return true;
  }();
  (void)initialised;
  const hx_test::NetTestPki& pki = hx_test::NetTestPki::get();
  hx_secure_context_t* c = nullptr;
  must(hx_secure_socket_create_context(pki.ca.c_str(), pki.leaf.c_str(), pki.leaf_key.c_str(),
                                       nullptr, &c));
  return c;
}

// ------------------------------------------------------------ connections

void run_connection(benchmark::State& state, bool secure) {
  Listener listener;
  hx_secure_context_t* ctx = secure ? context() : nullptr;
  std::thread server([&] {
    cs_t* cs = nullptr;
    must(cs_accept(listener.socket, 10000, nullptr, &cs));
    if (ctx) must(cs_secure_server(cs, ctx));
    std::vector<u8> buf(kBlock);
    while (cs_read(cs, buf.data(), kBlock) == kBlock) cs_write(cs, "k", 1);
    if (ctx) {
      u64 es = cs_unsecure(cs);
      if (es) es_free(es);
    }
    cs_destroy(cs);
  });
  cs_t* cs = nullptr;
  must(cs_connect("127.0.0.1", listener.port, 10000, nullptr, nullptr, &cs));
  if (ctx) must(cs_secure_client(cs, ctx));
  std::vector<u8> data(kBlock, 0x5A);
  for (auto _ : state) {
    char ack;
    if (!cs_write(cs, data.data(), kBlock) || cs_read(cs, &ack, 1) != 1)
      state.SkipWithError("connection failed");
  }
  if (ctx) {
    // Closes TLS and the socket: the server's read ends.
    u64 es = cs_unsecure(cs);
    if (es) es_free(es);
  }
  cs_destroy(cs);
  server.join();
  if (ctx) hx_secure_socket_destroy_context(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BM_CsWriteRead256K(benchmark::State& state) { run_connection(state, false); }
void BM_CsSecureWriteRead256K(benchmark::State& state) { run_connection(state, true); }

// ------------------------------------------------------------ raw peers

int raw_connect(u16 port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  return fd;
}

int raw_accept(hx_socket_t* listener) {
  int fd = accept(hx_socket_get_fd(listener), nullptr, nullptr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool send_all(int fd, const u8* p, i64 n) {
  while (n > 0) {
    ssize_t r = send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

bool recv_all(int fd, u8* p, i64 n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, static_cast<size_t>(n), 0);
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

void BM_RawTcpWriteRead256K(benchmark::State& state) {
  Listener listener;
  std::thread server([&] {
    int fd = raw_accept(listener.socket);
    std::vector<u8> buf(kBlock);
    while (recv_all(fd, buf.data(), kBlock) && send_all(fd, reinterpret_cast<const u8*>("k"), 1)) {
    }
    close(fd);
  });
  int fd = raw_connect(listener.port);
  std::vector<u8> data(kBlock, 0x5A);
  for (auto _ : state) {
    u8 ack;
    if (!send_all(fd, data.data(), kBlock) || !recv_all(fd, &ack, 1))
      state.SkipWithError("socket failed");
  }
  close(fd);
  server.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

SSL_CTX* raw_ssl_context(bool server) {
  const hx_test::NetTestPki& pki = hx_test::NetTestPki::get();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_use_certificate_file(ctx, pki.leaf.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, pki.leaf_key.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx, pki.ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

bool ssl_write_all(SSL* ssl, const u8* p, i64 n) {
  while (n > 0) {
    int r = SSL_write(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

bool ssl_read_all(SSL* ssl, u8* p, i64 n) {
  while (n > 0) {
    int r = SSL_read(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

void BM_RawSslWriteRead256K(benchmark::State& state) {
  Listener listener;
  SSL_CTX *server_ctx = raw_ssl_context(true), *client_ctx = raw_ssl_context(false);
  std::thread server([&] {
    int fd = raw_accept(listener.socket);
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<u8> buf(kBlock);
      while (ssl_read_all(ssl, buf.data(), kBlock) &&
             ssl_write_all(ssl, reinterpret_cast<const u8*>("k"), 1)) {
      }
    }
    SSL_free(ssl);
    close(fd);
  });
  int fd = raw_connect(listener.port);
  SSL* ssl = SSL_new(client_ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
  std::vector<u8> data(kBlock, 0x5A);
  for (auto _ : state) {
    u8 ack;
    if (!ssl_write_all(ssl, data.data(), kBlock) || !ssl_read_all(ssl, &ack, 1))
      state.SkipWithError("TLS failed");
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  server.join();
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

BENCHMARK(BM_RawTcpWriteRead256K)->UseRealTime();
BENCHMARK(BM_CsWriteRead256K)->UseRealTime();
BENCHMARK(BM_RawSslWriteRead256K)->UseRealTime();
BENCHMARK(BM_CsSecureWriteRead256K)->UseRealTime();

}  // namespace
