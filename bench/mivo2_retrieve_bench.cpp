// Streaming BLOBs through the simulator's block store over loopback:
// vexa-sim (its in-memory engine, security method None) runs in a process
// of its own. Measured, in bytes per second (MB/s = 10^6):
//   - mivo2_retrieve_buffer reading a 64 MiB BLOB into memory in 1 MiB and
//     16 MiB reads (the retrieve stays started; each iteration seeks back
//     to 0 and reads the whole BLOB);
//   - version-0 stores of 16 MiB through the remote store stream handle in
//     1 MiB writes (the same bytes every iteration: version 0 sends all of
//     them whatever the engine already holds; the engine cuts and hashes
//     them and finds its blocklets);
// beside their peer, raw loopback TCP carrying the same bytes per iteration
// in blocks of the same size, in the same run.
// Target: 16 MiB retrieves at least 50% of raw loopback with 16 MiB blocks.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/raw_loopback.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_process_testing.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/stream/zn_handle_store_stream.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBlobBytes = 64 * kMiB;   // read per retrieve iteration
constexpr uint64_t kStoreBytes = 16 * kMiB;  // written per store iteration

std::string random_bytes(uint64_t n) {
  std::mt19937_64 generator(107);
  std::string data(n, '\0');
  for (uint64_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t word = generator();
    std::memcpy(data.data() + i, &word, 8);
  }
  return data;
}

// The simulator, the API with a started session on it, a library session
// for the stores, and one stored BLOB, for the whole program.
struct Fixture {
  std::unique_ptr<test_sim::SimProcess> sim;
  zn_credential* credential = nullptr;
  zn_handle* library = nullptr;
  zn_session_handle* library_session = nullptr;
  _mivo2_handle_t* handle = nullptr;
  _mivo2_session_t* session = nullptr;
  _mivo2_tag_t* tag = nullptr;
  std::string data = random_bytes(kBlobBytes);
  bool ok = false;

  Fixture() {
    if (mivo2_initialize("mivo2_retrieve_bench", nullptr) != MIVO2_SUCCESS) return;
    sim = std::make_unique<test_sim::SimProcess>(
        test_sim::blockstore_argv(KORVANE_SIM_TOOL, {"--zn-security", "None"}));
    if (sim->port() == 0) return;
    if (!open_library()) return;
    std::string stored;
    if (!store(data.data(), data.size(), kMiB, &stored)) return;
    if (mivo2_tag_create(&tag, static_cast<uint32_t>(stored.size()), nullptr) != 0) return;
    std::memcpy(tag + 1, stored.data(), stored.size());
    ok = mivo2_handle_create_remote("127.0.0.1", sim->port(), 0, MIVO2_SECURITY_METHOD_NONE, "ost",
                                    "", 0, &handle, nullptr) == 0 &&
         mivo2_connect(handle, 0, nullptr) == 0 && mivo2_open(handle, 0, nullptr) == 0 &&
         mivo2_session_create(handle, 0, &session, nullptr) == 0 &&
         mivo2_session_start(session, 0, nullptr) == 0;
  }
  ~Fixture() {
    if (session != nullptr) {
      mivo2_session_finish(session, 0, nullptr);
      mivo2_session_destroy(session, 0, nullptr);
    }
    if (handle != nullptr) {
      mivo2_close(handle, 0, nullptr);
      mivo2_disconnect(handle, 0, nullptr);
      mivo2_handle_destroy(handle, 0, nullptr);
    }
    if (library_session != nullptr) {
      free_error(zn_session_handle_finish(library_session));
      free_error(zn_session_handle_destroy(library_session, nullptr));
    }
    if (library != nullptr) {
      free_error(zn_handle_end(library));
      zn_handle_destroy(library);
    }
    if (credential != nullptr) zn_credential_destroy(credential);
    if (tag != nullptr) mivo2_tag_destroy(tag, nullptr);
    if (sim) sim->stop(SIGTERM);
    mivo2_finalize(nullptr);
  }

  static bool free_error(u64 es) {
    if (es == 0) return true;
    es_print(es);
    es_free(es);
    return false;
  }

  bool open_library() {
    if (!free_error(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &credential)))
      return false;
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, "127.0.0.1", sim->port(), "ost", credential);
    library = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    const bool connected = free_error(zn_handle_connect(library, info));
    zn_connect_info_destroy(info);
    return connected && free_error(zn_handle_open(library, ZN_RECOVER_BACKGROUND, 0, nullptr)) &&
           free_error(zn_session_handle_create(library, nullptr, &library_session)) &&
           free_error(zn_session_handle_start(library_session));
  }

  // One version-0 store of `length` bytes in `block`-byte writes.
  bool store(const char* bytes, uint64_t length, uint64_t block, std::string* tag_bytes) {
    zn_handle_store_stream* s = nullptr;
    if (!free_error(zn_handle_store_stream_create(library_session, nullptr,
                                                  zn::store_stream_options{}, false, nullptr, &s)))
      return false;
    bool ok = true;
    for (uint64_t at = 0; ok && at < length; at += block)
      ok = free_error(
          zn_handle_store_stream_write(s, nullptr, bytes + at, std::min(block, length - at)));
    zn_blob_tag tag;
    ok = ok && free_error(zn_handle_store_stream_finish(s, nullptr, &tag));
    if (ok && tag_bytes != nullptr)
      tag_bytes->assign(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                        zn_blob_tag_get_width(&tag));
    return free_error(zn_handle_store_stream_destroy(s, nullptr)) && ok;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RetrieveBuffer(benchmark::State& state) {
  Fixture& fx = fixture();
  if (!fx.ok) {
    state.SkipWithError("no block store");
    return;
  }
  const uint64_t block = static_cast<uint64_t>(state.range(0));
  std::vector<char> memory(block);
  _mivo2_retrieve_t* r = nullptr;
  _mivo2_buffer_t* buffer = nullptr;
  if (mivo2_retrieve_create(fx.session, 0, &r, nullptr) != 0 ||
      mivo2_retrieve_start(r, fx.tag, 0, nullptr) != 0 ||
      mivo2_buffer_create(0, &buffer, nullptr) != 0 ||
      mivo2_buffer_attach_memory(buffer, memory.data(), block, 0, nullptr) != 0) {
    state.SkipWithError("retrieve set-up failed");
    return;
  }
  for (auto _ : state) {
    uint64_t left = 0;
    if (mivo2_retrieve_seek(r, 0, 0, &left, nullptr) != 0) {
      state.SkipWithError("seek failed");
      break;
    }
    while (left != 0) {
      uint64_t got = 0;
      mivo2_buffer_seek(buffer, 0, 0, nullptr);
      if (mivo2_retrieve_buffer(r, buffer, std::min(block, left), 0, &got, &left, nullptr) != 0 ||
          got == 0) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  mivo2_buffer_destroy(buffer, 0, nullptr);
  mivo2_retrieve_finish(r, 0, nullptr);
  mivo2_retrieve_destroy(r, 0, nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}

void BM_StoreVersion0(benchmark::State& state) {
  Fixture& fx = fixture();
  if (!fx.ok) {
    state.SkipWithError("no block store");
    return;
  }
  const uint64_t block = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    if (!fx.store(fx.data.data(), kStoreBytes, block, nullptr)) {
      state.SkipWithError("store failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStoreBytes));
}

// The peers: the same bytes per iteration over raw loopback TCP in blocks
// of the same size.
void BM_RawTcpRetrievePeer(benchmark::State& state) {
  bench_support::raw_tcp_one_way(state, static_cast<uint64_t>(state.range(0)), kBlobBytes);
}
void BM_RawTcpStorePeer(benchmark::State& state) {
  bench_support::raw_tcp_one_way(state, static_cast<uint64_t>(state.range(0)), kStoreBytes);
}

}  // namespace

BENCHMARK(BM_RetrieveBuffer)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->MinTime(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcpRetrievePeer)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->MinTime(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreVersion0)->Arg(1 << 20)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcpStorePeer)
    ->Arg(1 << 20)
    ->MinTime(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
