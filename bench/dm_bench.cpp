// Sequential write and read through the data-mover client to the
// simulator's data-mover service over loopback, beside raw loopback TCP
// throughput with the same block size (the peer to compare with: the data
// mover's target is at least half of it for 1 MiB writes).
//
// The service keeps its image files on /dev/shm when that is a tmpfs, so the
// figures measure the client, the transport and the protocol rather than a
// disk. Bytes per second are reported by Google Benchmark (MB/s = 10^6).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/datamover/dm_file.h"
#include "plugin/xcomm/dm_option.h"
#include "tools/appliance/sim_datamover.h"

namespace {

constexpr size_t kFileBytes = 64u << 20;

std::string scratch_dir() {
  for (const char* base : {"/dev/shm", "/var/tmp", "/tmp"}) {
    std::string t = std::string(base) + "/dm-bench-XXXXXX";
    if (mkdtemp(t.data()) != nullptr) return t;
  }
  return "";
}

// One service and one client for the whole program.
struct Fixture {
  std::string dir;
  std::unique_ptr<vexa::DmService> service;
  dm_client_t* dc = nullptr;

  Fixture() {
    dir = scratch_dir();
    std::string root = dir + "/images";
    mkdir(root.c_str(), 0700);
    file_io_set_base_dir(dir.c_str());
    int one = 1;
    dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));
    vexa::DmConfig cfg;
    cfg.port = 0;
    cfg.root = root;
    service = std::make_unique<vexa::DmService>(cfg);
    if (service->start() != 0) return;
    int err = 0;
    dc = dm_client_create("127.0.0.1", service->port(), nullptr, 0, nullptr, 0, &err);
  }
  ~Fixture() {
    if (dc != nullptr) dm_client_destroy(dc);
    service.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DmWrite(benchmark::State& state) {
  Fixture& fx = fixture();
  if (fx.dc == nullptr) {
    state.SkipWithError("no data-mover service");
    return;
  }
  const int block = static_cast<int>(state.range(0));
  std::vector<char> buf(static_cast<size_t>(block), 'w');
  for (auto _ : state) {
    int err = 0;
    // Rewritten in place, so that the service's file system allocates
    // nothing after the first pass.
    dmc_file_t* df = dm_open(fx.dc, "bench/seq.img", O_RDWR | O_CREAT, &err);
    if (df == nullptr) {
      state.SkipWithError("dm_open failed");
      return;
    }
    for (size_t off = 0; off < kFileBytes; off += static_cast<size_t>(block)) {
      if (dm_write(df, buf.data(), static_cast<dmoff_t>(off), block) != block) {
        state.SkipWithError("dm_write failed");
        dm_close(df);
        return;
      }
    }
    // The close waits for every write's reply: the figure is end to end.
    if (dm_close(df) != 0) state.SkipWithError("dm_close failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kFileBytes));
}

void BM_DmRead(benchmark::State& state) {
  Fixture& fx = fixture();
  if (fx.dc == nullptr) {
    state.SkipWithError("no data-mover service");
    return;
  }
  const int block = static_cast<int>(state.range(0));
  std::vector<char> buf(static_cast<size_t>(block), 'r');
  {
    int err = 0;
    dmc_file_t* df = dm_open(fx.dc, "bench/read.img", O_RDWR | O_CREAT | O_TRUNC, &err);
    if (df == nullptr) {
      state.SkipWithError("dm_open failed");
      return;
    }
    for (size_t off = 0; off < kFileBytes; off += static_cast<size_t>(block)) {
      dm_write(df, buf.data(), static_cast<dmoff_t>(off), block);
    }
    dm_close(df);
  }
  for (auto _ : state) {
    int err = 0;
    dmc_file_t* df = dm_open(fx.dc, "bench/read.img", O_RDWR, &err);
    if (df == nullptr) {
      state.SkipWithError("dm_open failed");
      return;
    }
    for (size_t off = 0; off < kFileBytes; off += static_cast<size_t>(block)) {
      if (dm_read(df, buf.data(), static_cast<dmoff_t>(off), block, nullptr) != block) {
        state.SkipWithError("dm_read failed");
        break;
      }
    }
    dm_close(df);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kFileBytes));
}

// Raw loopback TCP: the same bytes in the same blocks to a reader that
// discards them and answers one byte at the end of each file.
void BM_RawTcpWrite(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  listen(ls, 1);
  std::thread reader([ls, block] {
    int s = accept(ls, nullptr, nullptr);
    std::vector<char> buf(block);
    size_t got = 0;
    for (;;) {
      ssize_t n = read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      while (got >= kFileBytes) {
        got -= kFileBytes;
        char ack = 1;
        if (write(s, &ack, 1) != 1) break;
      }
    }
    close(s);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  std::vector<char> buf(block, 't');
  for (auto _ : state) {
    for (size_t off = 0; off < kFileBytes; off += block) {
      size_t put = 0;
      while (put < block) {
        ssize_t n = write(s, buf.data() + put, block - put);
        if (n <= 0) break;
        put += static_cast<size_t>(n);
      }
    }
    char ack;
    if (read(s, &ack, 1) != 1) state.SkipWithError("raw reader went away");
  }
  shutdown(s, SHUT_WR);
  reader.join();
  close(s);
  close(ls);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kFileBytes));
}

BENCHMARK(BM_RawTcpWrite)
    ->Arg(1 << 20)
    ->Arg(256 << 10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DmWrite)->Arg(1 << 20)->Arg(256 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DmRead)->Arg(1 << 20)->Arg(256 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
