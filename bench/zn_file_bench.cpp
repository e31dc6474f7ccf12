// Whole files against the simulator's block store over loopback: vexa-sim
// (its in-memory engine, security method None) in a process of its own,
// 256 MiB of random bytes held in memory and in a file under /var/tmp
// whose pages are warm. Measured, in bytes per second (MB/s = 10^6), in
// the same run:
//   - mivo2_store_file of the file beside mivo2_store_buffer of the same
//     bytes from memory, with and without MIVO2_FLAG_ZNP (when the server
//     negotiates a ZNP store this client carries; otherwise the row is
//     skipped), for new data (every 4 KiB changed before the iteration,
//     outside the timing) and for duplicate data (the same bytes again);
//   - mivo2_retrieve_file of the BLOB into a file under /var/tmp beside
//     mivo2_retrieve_buffer of it into memory.
// Target: each file path at least 90% of its memory peer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "testsupport/sim_process_testing.h"
#include "zarnel/api/mivo2.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBytes = 256 * kMiB;
constexpr uint64_t kStride = 4096;  // one changed word per stride makes new data

struct Fixture {
  std::unique_ptr<test_sim::SimProcess> sim;
  _mivo2_handle_t* handle = nullptr;
  _mivo2_session_t* session = nullptr;
  _mivo2_buffer_t* buffer = nullptr;
  _mivo2_tag_t* tag = nullptr;
  std::string data;
  std::string dir;
  std::string input;   // the file stored
  std::string output;  // the file retrieved into
  uint64_t generation = 0;
  bool ok = false;

  Fixture() {
    char pattern[] = "/var/tmp/zn_file_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    input = dir + "/input";
    output = dir + "/output";
    std::mt19937_64 generator(31);
    data.resize(kBytes);
    for (uint64_t i = 0; i + 8 <= kBytes; i += 8) {
      const uint64_t word = generator();
      std::memcpy(data.data() + i, &word, 8);
    }
    if (!write_input()) return;
    // The retrieves overwrite a file of the BLOB's size that already has
    // its blocks and warm pages: the first iteration would otherwise
    // measure the file system allocating 256 MiB.
    if (!write_file(output)) return;
    if (mivo2_initialize("zn_file_bench", nullptr) != MIVO2_SUCCESS) return;
    sim = std::make_unique<test_sim::SimProcess>(
        test_sim::blockstore_argv(KORVANE_SIM_TOOL, {"--zn-security", "None"}));
    if (sim->port() == 0) return;
    ok = mivo2_handle_create_remote("127.0.0.1", sim->port(), 0, MIVO2_SECURITY_METHOD_NONE, "ost",
                                    "", 0, &handle, nullptr) == 0 &&
         mivo2_connect(handle, 0, nullptr) == 0 && mivo2_open(handle, 0, nullptr) == 0 &&
         mivo2_session_create(handle, 0, &session, nullptr) == 0 &&
         mivo2_session_start(session, 0, nullptr) == 0 &&
         mivo2_buffer_create(0, &buffer, nullptr) == 0;
    uint32_t width = 0;
    ok = ok && mivo2_session_get_tag_length(session, &width, nullptr) == 0 &&
         mivo2_tag_create(&tag, width, nullptr) == 0;
    // The BLOB the retrieves read.
    ok = ok && store(false, 0);
  }
  ~Fixture() {
    if (buffer != nullptr) mivo2_buffer_destroy(buffer, 0, nullptr);
    if (session != nullptr) {
      mivo2_session_finish(session, 0, nullptr);
      mivo2_session_destroy(session, 0, nullptr);
    }
    if (handle != nullptr) {
      mivo2_close(handle, 0, nullptr);
      mivo2_disconnect(handle, 0, nullptr);
      mivo2_handle_destroy(handle, 0, nullptr);
    }
    if (tag != nullptr) mivo2_tag_destroy(tag, nullptr);
    if (sim) sim->stop(SIGTERM);
    mivo2_finalize(nullptr);
    if (!dir.empty()) {
      std::remove(input.c_str());
      std::remove(output.c_str());
      rmdir(dir.c_str());
    }
  }

  // The file holds the bytes in memory; written through the page cache,
  // so its pages are warm.
  bool write_input() { return write_file(input); }
  bool write_file(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    uint64_t at = 0;
    while (at < kBytes) {
      const ssize_t n = write(fd, data.data() + at, kBytes - at);
      if (n <= 0) break;
      at += static_cast<uint64_t>(n);
    }
    close(fd);
    return at == kBytes;
  }
  // New data: one word in every stride changes, in memory and in the file.
  bool renew() {
    generation++;
    for (uint64_t at = 0; at < kBytes; at += kStride)
      std::memcpy(data.data() + at, &generation, sizeof generation);
    return write_input();
  }

  // One store of the bytes, from the file or from memory; false on failure
  // (ZNP refused included).
  bool store(bool from_file, uint64_t flags) {
    _mivo2_store_t* s = nullptr;
    if (mivo2_store_create(session, 0, &s, nullptr) != 0) return false;
    bool done = false;
    if (from_file) {
      done = mivo2_store_file(s, input.c_str(), nullptr, 512, flags, nullptr) == 0;
    } else {
      done = mivo2_store_start(s, flags, nullptr) == 0 &&
             mivo2_buffer_attach_memory(buffer, data.data(), kBytes, 0, nullptr) == 0 &&
             mivo2_store_buffer(s, buffer, 0, 0, nullptr) == 0;
      mivo2_buffer_detach(buffer, 0, nullptr);
      done = mivo2_store_finish(s, 0, nullptr) == 0 && done;
    }
    done = done && mivo2_store_tag(s, 0, tag, nullptr) == 0;
    mivo2_store_destroy(s, 0, nullptr);
    return done;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Arguments: from a file (1) or memory (0), ZNP (1) or not, new data (1)
// or duplicate.
void BM_Store(benchmark::State& state) {
  Fixture& fx = fixture();
  if (!fx.ok) {
    state.SkipWithError("no block store");
    return;
  }
  const bool from_file = state.range(0) != 0;
  const uint64_t flags = state.range(1) != 0 ? uint64_t{MIVO2_FLAG_ZNP} : 0;
  const bool fresh = state.range(2) != 0;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      const bool renewed = fx.renew();
      state.ResumeTiming();
      if (!renewed) {
        state.SkipWithError("renewing the data failed");
        break;
      }
    }
    if (!fx.store(from_file, flags)) {
      state.SkipWithError(flags ? "ZNP store refused or failed" : "store failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// Arguments: into a file (1) or memory (0); for a file, verified (1) or
// not (0); for memory, the bytes each
// mivo2_retrieve_buffer asks for (0: all at once; 20 MiB: the chunk the file
// retrieve reads at the default RetrieveBufferSize). The BLOB is the last
// stored.
void BM_Retrieve(benchmark::State& state) {
  Fixture& fx = fixture();
  if (!fx.ok) {
    state.SkipWithError("no block store");
    return;
  }
  const bool into_file = state.range(0) != 0;
  std::string memory(into_file ? 0 : kBytes, '\0');
  _mivo2_retrieve_t* r = nullptr;
  if (mivo2_retrieve_create(fx.session, 0, &r, nullptr) != 0) {
    state.SkipWithError("retrieve set-up failed");
    return;
  }
  for (auto _ : state) {
    bool done = false;
    if (into_file) {
      // Second argument 1: verified (the pool's tags are the data's hash,
      // so every byte is hashed too); 0: flag 0x4000000000000000.
      const uint64_t flags = state.range(1) != 0 ? 0 : 0x4000000000000000ull;
      done = mivo2_retrieve_file(r, fx.tag, nullptr, fx.output.c_str(), nullptr, 512, flags,
                                 nullptr) == 0;
    } else {
      const uint64_t piece = static_cast<uint64_t>(state.range(1));
      uint64_t total = 0;
      uint64_t left = 1;
      done = mivo2_retrieve_start(r, fx.tag, 0, nullptr) == 0 &&
             mivo2_buffer_attach_memory(fx.buffer, memory.data(), kBytes, 0, nullptr) == 0;
      while (done && left != 0) {
        uint64_t got = 0;
        const uint64_t want = piece != 0 && piece < kBytes - total ? piece : kBytes - total;
        done = mivo2_retrieve_buffer(r, fx.buffer, want, 0, &got, &left, nullptr) == 0 && got > 0;
        total += got;
      }
      done = done && total == kBytes;
      mivo2_buffer_detach(fx.buffer, 0, nullptr);
      done = mivo2_retrieve_finish(r, 0, nullptr) == 0 && done;
    }
    if (!done) {
      state.SkipWithError("retrieve failed");
      break;
    }
  }
  mivo2_retrieve_destroy(r, 0, nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

// Memory and file rows side by side; a few iterations each (256 MiB apiece).
BENCHMARK(BM_Store)
    ->ArgNames({"file", "znp", "new"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Retrieve)
    ->ArgNames({"file", "piece_or_verify"})
    ->Args({0, 0})
    ->Args({0, 20 << 20})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
