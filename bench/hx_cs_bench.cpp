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
#include "halvex/net/hx_secure_socket.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"
#include "testsupport/test_pki.h"
#include "bench/support/raw_loopback.h"

namespace {

constexpr i64 kBlock = 256 * 1024;

using bench_support::Listener;
using bench_support::must;

hx_secure_context_t* context() {
  static bool initialised = [] {
    hx_secure_socket_initialise();
    return true;
  }();
  (void)initialised;
  const test_pki::LoopbackSet& pki = test_pki::LoopbackSet::get();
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

void BM_RawTcpWriteRead256K(benchmark::State& state) {
  bench_support::raw_tcp_one_way(state, kBlock, kBlock);
}

void BM_RawSslWriteRead256K(benchmark::State& state) {
  bench_support::raw_ssl_one_way(state, kBlock, kBlock, /*verify=*/true);
}

BENCHMARK(BM_RawTcpWriteRead256K)->UseRealTime();
BENCHMARK(BM_CsWriteRead256K)->UseRealTime();
BENCHMARK(BM_RawSslWriteRead256K)->UseRealTime();
BENCHMARK(BM_CsSecureWriteRead256K)->UseRealTime();

}  // namespace
