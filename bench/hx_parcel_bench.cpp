// Parcels beside their peers, in one run. One loopback connection, a
// sender and a reader thread, 1 GiB per iteration in 256 KiB writes read
// back with tr_read_exact:
//   - plain parcels (and with the data CRC off) beside raw loopback TCP
//     with 256 KiB writes: target at least 80 % of raw;
//   - AES-128/256 parcels beside EVP AES-CBC of the same bytes on one
//     thread (serial CBC is the cap);
//   - compressed parcels (FastGZip, LZJB, Toofast; compressible corpus)
//     beside the codec alone through compress_compress_this;
//   - TLS-secured parcels beside raw SSL_write/SSL_read;
//   - 100-byte tr_write_x writes (regime 106).
// The counter rx_allocs_per_parcel is the receive half's block allocations
// per parcel after the first transaction (steady state; target 0); runs of
// one iteration have no steady state and do not show it.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_secure_socket.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "testsupport/test_pki.h"
#include "bench/support/raw_loopback.h"

namespace {

constexpr u64 kBlock = 256 * 1024;
constexpr u64 kIteration = 1ull << 30;
constexpr u8 kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

using bench_support::Listener;
using bench_support::must;

// Compressible but not trivial: words drawn from a small vocabulary.
std::vector<u8> corpus() {
  static const char* words[] = {"block ", "store ",        "parcel ", "channel ",
                                "image ", "write ",        "0x3f2a ", "transaction ",
                                "\n",     "deduplicated ", "stream ", "42 "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < kBlock) s += words[rng() % 12];
  return std::vector<u8>(s.begin(), s.begin() + kBlock);
}

struct Settings {
  u32 cipher = 0;
  u32 compression = 0;
  bool no_data_crc = false;
  bool tls = false;
};

hx_secure_context_t* tls_context() {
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

// One empty transaction to switch encryption or TLS on between EOTs; the
// accepting side reads the peer's EOT before it sends its own.
void switch_on(transact_t* t, const Settings& s, bool server, hx_secure_context_t* ctx) {
  if (server) {
    tr_wait_eot_x(t);
    tr_send_eot_x(t);
  } else {
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
  }
  if (s.cipher) tr_enable_encryption_x(t, s.cipher, kKey, 32);
  if (s.tls) must(server ? tr_secure_server(t, ctx) : tr_secure_client(t, ctx));
  tr_end_x(t);
}

void run_parcels(benchmark::State& state, Settings s) {
  hx_test::CsPair pair;
  hx_secure_context_t* ctx = s.tls ? tls_context() : nullptr;
  const std::vector<u8> data = s.compression ? corpus() : std::vector<u8>(kBlock, 0x5A);
  u64 base_blocks = 0, final_blocks = 0, steady_transactions = 0;
  std::thread reader([&] {
    transact_t* t = tr_create(pair.server());
    if (s.cipher || s.tls) switch_on(t, s, true, ctx);
    std::vector<u8> buf(kBlock);
    hx_ex_try([&] {
      for (;;) {
        if (s.compression) tr_enable_decompression_x(t, 1);
        for (u64 done = 0; done < kIteration; done += kBlock) {
          bool complete = false;
          u64 count = 0;
          u64 es = tr_read_exact(t, 1, buf.data(), kBlock, &complete, &count);
          if (es || !complete) {
            if (es) es_free(es);
            return;
          }
        }
        tr_wait_eot_x(t);
        tr_send_eot_x(t);
        tr_end_x(t);
        if (steady_transactions++ == 0) base_blocks = tr_get_parcel_blocks_allocated(t);
        final_blocks = tr_get_parcel_blocks_allocated(t);
      }
    });
    tr_destroy(t);
  });
  transact_t* t = tr_create(pair.client());
  if (s.cipher || s.tls) switch_on(t, s, false, ctx);
  for (auto _ : state) {
    if (s.compression) tr_enable_compression_x(t, 1, s.compression);
    if (s.no_data_crc) must(tr_disable_data_crc(t, 1));
    for (u64 done = 0; done < kIteration; done += kBlock) {
      u64 es = tr_write_direct(t, 1, data.data(), u32(kBlock), false);
      if (es) {
        es_free(es);
        state.SkipWithError("write failed");
        break;
      }
    }
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
  }
  tr_destroy(t);
  pair.close_client();
  reader.join();
  if (ctx) hx_secure_socket_destroy_context(ctx);
  state.SetBytesProcessed(int64_t(state.iterations() * kIteration));
  // Steady state: the transactions after the first one.
  u64 steady_parcels =
      steady_transactions > 1 ? (steady_transactions - 1) * (kIteration / kBlock) : 0;
  if (steady_parcels)
    state.counters["rx_allocs_per_parcel"] =
        double(final_blocks - base_blocks) / double(steady_parcels);
}

void BM_ParcelsPlain(benchmark::State& state) { run_parcels(state, {}); }
void BM_ParcelsPlainNoDataCrc(benchmark::State& state) {
  Settings s;
  s.no_data_crc = true;
  run_parcels(state, s);
}
void BM_ParcelsAes128(benchmark::State& state) {
  Settings s;
  s.cipher = ENCRYPT_AES128_CBC;
  run_parcels(state, s);
}
void BM_ParcelsAes256(benchmark::State& state) {
  Settings s;
  s.cipher = ENCRYPT_AES256_CBC;
  run_parcels(state, s);
}
void BM_ParcelsCompressed(benchmark::State& state) {
  Settings s;
  s.compression = u32(state.range(0));
  state.SetLabel(compress_get_name(s.compression));
  run_parcels(state, s);
}
void BM_ParcelsTls(benchmark::State& state) {
  Settings s;
  s.tls = true;
  run_parcels(state, s);
}

// 100-byte writes through the channel's buffer (regime 106).
void BM_ParcelsSmallWrites(benchmark::State& state) {
  hx_test::CsPair pair;
  constexpr u64 kSmall = 100, kPerIteration = 64ull << 20;
  std::thread reader([&] {
    transact_t* t = tr_create(pair.server());
    hx_ex_try([&] {
      std::vector<u8> buf(kBlock);
      for (;;) {
        for (u64 done = 0; done < kPerIteration;) {
          u64 n = std::min<u64>(kBlock, kPerIteration - done);
          bool complete = false;
          u64 count = 0;
          u64 es = tr_read_exact(t, 1, buf.data(), n, &complete, &count);
          if (es || !complete) {
            if (es) es_free(es);
            return;
          }
          done += n;
        }
        tr_wait_eot_x(t);
        tr_send_eot_x(t);
        tr_end_x(t);
      }
    });
    tr_destroy(t);
  });
  transact_t* t = tr_create(pair.client());
  u8 record[kSmall];
  std::memset(record, 0x33, sizeof record);
  for (auto _ : state) {
    for (u64 done = 0; done + kSmall <= kPerIteration; done += kSmall)
      tr_write_x(t, 1, record, kSmall);
    tr_write_x(t, 1, record, kPerIteration % kSmall);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
  }
  tr_destroy(t);
  pair.close_client();
  reader.join();
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
}

// ------------------------------------------------------------ peers

// 1 GiB one way in 256 KiB writes, a one-byte answer per iteration.
void BM_RawTcp(benchmark::State& state) {
  bench_support::raw_tcp_one_way(state, kBlock, kIteration);
}

void BM_RawSsl(benchmark::State& state) {
  bench_support::raw_ssl_one_way(state, kBlock, kIteration, /*verify=*/false);
}

// AES-CBC of the same bytes on one thread, as one chain.
void BM_EvpAesCbc(benchmark::State& state) {
  bool aes256 = state.range(0) == 256;
  std::vector<u8> in(kBlock, 0x5A), out(kBlock);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  u8 iv[16] = {};
  EVP_EncryptInit_ex(ctx, aes256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, kKey, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    for (u64 done = 0; done < kIteration; done += kBlock) {
      int n = 0;
      EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(kBlock));
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations() * kIteration));
}

// The codec alone over the same corpus, 256 KiB at a time.
void BM_CodecAlone(benchmark::State& state) {
  u32 id = u32(state.range(0));
  state.SetLabel(compress_get_name(id));
  std::vector<u8> in = corpus(), out(kBlock + 32);
  for (auto _ : state) {
    for (u64 done = 0; done < kIteration; done += kBlock) {
      u64 length = 0;
      must(compress_compress_this(id, 2, in.data(), kBlock, out.data(), out.size(), &length));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kIteration));
}

}  // namespace

BENCHMARK(BM_RawTcp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParcelsPlain)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParcelsPlainNoDataCrc)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpAesCbc)
    ->Arg(128)
    ->Arg(256)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParcelsAes128)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParcelsAes256)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecAlone)
    ->Arg(COMPRESS_FAST_GZIP)
    ->Arg(COMPRESS_LZ_JB)
    ->Arg(COMPRESS_TOOFAST)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParcelsCompressed)
    ->Arg(COMPRESS_FAST_GZIP)
    ->Arg(COMPRESS_LZ_JB)
    ->Arg(COMPRESS_TOOFAST)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSsl)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParcelsTls)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParcelsSmallWrites)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
