// Replication and file transfer between two simulators over loopback,
// one run, beside what the same bytes cost without them:
//
//   (a) push: 256 MiB of new random data stored on simulator A (outside
//       the timing), then ReplicateBLOB from A to B's "ost" (A's remote
//       client on B); beside it a ZNP4 store of the same data from this
//       client into B's srv2, where it is new too. Target: the push at
//       least 0.8x the store's rate.
//   (b) re-replication of the same BLOB to B's "ost", through a proxy
//       that counts the bytes both ways: the tag phase only.
//   (c) WriteFile file to file: a 256 MiB file beneath A's FileWriteRoot
//       replicated with ReplicateBLOBV2 to B's; beside it a plain loopback
//       TCP copy of the same file (read, send, receive, write). Target: at
//       least 0.5x the copy's rate.
//
// Pools of the default profile with CompressionFunction None, security
// method None. ZN_REPLICATE_BENCH_DIR (default zn_replicate_bench_data/ in
// the working directory) and _MIB (256) size it. The load average is
// printed beside the figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_streams.h"
#include "bench/support/rounds.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_process_testing.h"
#include "zarnel/admin/zn_trans_remote.h"
#include "zarnel/admin/zn_trans_replicate.h"
#include "zarnel/admin/zn_write_file.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/znp4/zn_znp4_client.h"

namespace {

using bench_rounds::seconds_since;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr u64 kMiB = 1024 * 1024;

// An unset or empty variable gives the fallback. Text that doesn't start with a number parses as
// 0, which `main` then raises to 1.
u64 env_u64(const char* name, u64 fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? strtoull(text, nullptr, 10) : fallback;
}

// Consumes the error: the text is printed first, then `es` is freed, so a caller must not use the
// value again afterwards. Zero is success and leaves nothing to free.
bool ok(u64 es, const char* what) {
  if (es == 0) return true;
  fprintf(stderr, "%s: %s\n", what, es_text(es, ES_LAYOUT_LINE));
  es_free(es);
  return false;
}

// vexa-sim serving "ost" and srv2 (separate repositories), FileWriteRoot
// `files`.
std::unique_ptr<test_sim::SimProcess> start_sim(const std::string& files) {
  // Both simulators get the same arguments apart from the file root, so that the push into "ost"
  // and the store into srv2 meet the same profile and settings on B.
  return std::make_unique<test_sim::SimProcess>(test_sim::blockstore_argv(
      KORVANE_SIM_TOOL,
      {"--zn-security", "None", "--zn-profile", "default", "--zn-engine", "local", "--zn-setting",
       "CompressionFunction=None", "--extra-server", "srv2", "--zn-file-root", files}));
}

// A remote session on a virtual server.
class Session {
 public:
  // Each step runs only if the one before it succeeded, and `ok_` becomes true only after the
  // session has started. A failure leaves the pointers made so far in the members for the
  // destructor to release, so callers check `ready()` before they use the object.
  Session(u16 port, const char* vserver) {
    if (!ok(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &credential_),
            "credential"))
      return;
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, "127.0.0.1", port, vserver, credential_);
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    const bool connected = ok(zn_handle_connect(handle_, info), "connect");
    // The connect result is kept in `connected` so that the info can be destroyed on success and
    // on failure alike before the chain goes on.
    zn_connect_info_destroy(info);
    ok_ = connected && ok(zn_handle_open(handle_, ZN_RECOVER_BACKGROUND, 0, nullptr), "open") &&
          ok(zn_session_handle_create(handle_, nullptr, &session_), "session") &&
          ok(zn_session_handle_start(session_), "start");
  }
  // Tears down in the reverse order of the constructor and copes with one that stopped halfway:
  // each pointer is tested, and finish is sent only for a session that did start. The credential
  // goes last, as `connect_target` also uses it while the session lives.
  ~Session() {
    if (session_ != nullptr) {
      if (ok_) ok(zn_session_handle_finish(session_), "finish");
      ok(zn_session_handle_destroy(session_, nullptr), "session destroy");
    }
    if (handle_ != nullptr) {
      ok(zn_handle_end(handle_), "end");
      zn_handle_destroy(handle_);
    }
    if (credential_ != nullptr) zn_credential_destroy(credential_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ready() const { return ok_; }
  zn_client* client() const { return zn_handle_get_client(handle_); }
  transact_t* package() const { return zn_client_get_transaction_package(client()); }

  // ZNP4 store of `data` in 16 MiB writes (full menus); the tag's bytes,
  // "" on failure.
  std::string store(const std::string& data) {
    const zn_znp4_link link = zn_znp4_link_of(client());
    zn_znp4_client_stream* s = nullptr;
    if (!ok(zn_znp4_client_store_open(&link, 1, 0, 0, 0, 0, nullptr, ZN_ZNP4_CLIENT_BUFFER_SIZE,
                                      &s),
            "store open"))
      return "";
    bool good = true;
    // The last write takes what is left: 40 MiB goes out as 16, 16 and 8 MiB, the default 256 MiB
    // as 16 full writes. A failed write ends the loop, and finish is then skipped while the stream
    // is still destroyed.
    for (u64 at = 0; good && at < data.size(); at += 16 * kMiB) {
      good =
          ok(zn_znp4_client_store(s, data.data() + at, std::min<u64>(16 * kMiB, data.size() - at),
                                  ZN_ZNP4_WRITE_DATA),
             "store");
    }
    good = good && ok(zn_znp4_client_finish(s), "store finish");
    std::string tag;
    if (good) {
      u8 bytes[256];
      u64 width = 0;
      zn_znp4_client_get_tag(s, bytes, &width);
      // Copied by width and not as a C string, since a tag is binary and may hold zero bytes.
      tag.assign(reinterpret_cast<const char*>(bytes), width);
    }
    zn_znp4_client_destroy(s);
    return tag;
  }

  // RemoteConnect to `vserver` at `port` and a remote session there.
  bool connect_target(u16 port, const char* vserver) {
    // The features object and `version` only receive what the call reports. Nothing here reads
    // them, so the object is released whatever the outcome.
    zn_server_features* features = zn_server_features_create(nullptr, 0, "");
    u32 version = 0;
    bool good =
        ok(zn_trans_remote_connect_client(package(), vserver, "127.0.0.1", port, credential_,
                                          ZN_ZNP_VERSION_4, nullptr, features, &version),
           "RemoteConnect");
    zn_server_features_destroy(features);
    return good && ok(zn_trans_open_remote_session_client(package()), "OpenRemoteSession");
  }
  // Undoes `connect_target` in reverse, session before connection. `run` calls it before
  // connecting again, since the same source session is pointed first at B, then at the proxy, then
  // at B once more. Errors are printed but don't stop the run.
  void disconnect_target() {
    ok(zn_trans_close_remote_session_client(package()), "CloseRemoteSession");
    ok(zn_trans_remote_disconnect_client(package()), "RemoteDisconnect");
  }

 private:
  zn_credential* credential_ = nullptr;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  bool ok_ = false;
};

// The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
// back. Returns the listening descriptor, or -1 with `*port` left as it was. The backlog of 1
// suits the callers, which each accept a single connection.
int listen_loopback(u16* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(u16 port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A write may take only part of the buffer, so the loop goes on from where it stopped: of 65536
// bytes with 40000 taken, the next call offers the remaining 25536. Zero or an error counts as
// failure.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A proxy for one connection to `target`, counting the bytes each way
// until either side closes.
class CountingProxy {
 public:
  // The listener exists before the thread starts, so `port()` is valid once the constructor
  // returns, and a client that connects before the thread reaches accept waits in the backlog.
  explicit CountingProxy(u16 target) : target_(target) {
    listener_ = listen_loopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the thread polls `listener_`, so it must be joined before the descriptor is
  // closed. The flag is looked at between polls that wait at most 50 ms, which lets an idle thread
  // end even if no client ever came.
  ~CountingProxy() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  u16 port() const { return port_; }
  u64 bytes() const { return up_ + down_; }

 private:
  void run() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) client = accept(listener_, nullptr, nullptr);
    }
    if (client < 0) return;
    // The target is dialled only once a client has arrived. If that fails, `open` starts out
    // false, the relay loop is skipped and the client is closed.
    const int server = connect_loopback(target_);
    std::vector<char> buffer(1 << 16);
    bool open = server >= 0;
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; i++) {
        // Hang-up and error are handled like data, so that the read returns 0 or -1 and ends the
        // loop. If they were skipped, poll would return at once every time and the loop would
        // spin.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(p[i].fd, buffer.data(), buffer.size());
        if (n <= 0) {
          open = false;
          break;
        }
        (i == 0 ? up_ : down_) += static_cast<u64>(n);
        // Bytes are counted before they are passed on, so once an endpoint has received a reply,
        // that reply is already in `bytes()`. The difference taken in `run` relies on this.
        open = write_all(i == 0 ? server : client, buffer.data(), static_cast<size_t>(n));
      }
    }
    close(client);
    if (server >= 0) close(server);
  }

  int listener_ = -1;
  u16 port_ = 0;
  u16 target_;
  // `up_` counts what came from the client, `down_` what came from the target. They are atomic
  // because the proxy thread adds to them while the caller's thread reads them.
  std::atomic<u64> up_{0}, down_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The file at `from` read and sent over a loopback connection to a thread
// that writes it to `to`; seconds, or -1.
double tcp_copy(const std::string& from, const std::string& to) {
  u16 port = 0;
  const int listener = listen_loopback(&port);
  if (listener < 0) return -1;
  std::atomic<bool> good{true};
  const auto t0 = Clock::now();
  // The receiver runs beside the sender, as a single thread would block once the socket buffers
  // were full. Both threads may clear `good`, hence the atomic.
  std::thread receiver([&] {
    const int in = accept(listener, nullptr, nullptr);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buffer(kMiB);
    for (;;) {
      const ssize_t n = read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (!write_all(out, buffer.data(), static_cast<size_t>(n))) good = false;
    }
    // The fsync lies within the timed span, so the copy isn't done when its data has merely
    // reached the page cache. The WriteFile request it is compared with sets `sync` on its target.
    if (fsync(out) != 0) good = false;
    close(out);
    close(in);
  });
  const int sock = connect_loopback(port);
  const int in = open(from.c_str(), O_RDONLY);
  std::vector<char> buffer(kMiB);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n <= 0) break;
    if (!write_all(sock, buffer.data(), static_cast<size_t>(n))) good = false;
  }
  close(in);
  // Closing the sending socket is what ends the receiver, whose read then returns 0. It has to
  // come before the join, which would otherwise wait for ever.
  close(sock);
  receiver.join();
  close(listener);
  const double s = seconds_since(t0);
  return good ? s : -1;
}

// 256 MiB in 0.5 s gives 512. A time of zero or less gives 0, which is how a failed store shows up
// in the printed figures.
double mib_per_s(u64 bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / kMiB / seconds : 0;
}

// The three parts share one source session on A, one data buffer and the tag from the first store,
// so they must run in this order. A failure in the set-up returns early, while a failed
// replication only yields a zero rate or a "(failed)" mark and the later parts still run.
void run(const std::string& dir, u64 bytes) {
  const std::string a_files = dir + "/a_files", b_files = dir + "/b_files";
  for (const std::string& d : {a_files, b_files}) {
    fs::create_directories(d);
    // Replaces the mode with 0700 whatever the umask left.
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
  }
  // Declared before the sessions: the simulators stop after them.
  auto a = start_sim(a_files);
  auto b = start_sim(b_files);
  if (a->port() == 0 || b->port() == 0) {
    fprintf(stderr, "the simulators did not start\n");
    return;
  }
  const std::string data = bench_support::random_stream(bytes, 67);

  // (a)
  Session source(a->port(), "ost");
  if (!source.ready()) return;
  const std::string tag = source.store(data);
  if (tag.empty()) return;
  if (!source.connect_target(b->port(), "ost")) return;
  std::string target_tag;
  auto t0 = Clock::now();
  const bool pushed = ok(
      zn_trans_replicate_blob_client(source.package(), 0, reinterpret_cast<const u8*>(tag.data()),
                                     tag.size(), &target_tag, nullptr),
      "ReplicateBLOB");
  const double push_s = seconds_since(t0);
  source.disconnect_target();
  double store_s = 0;
  {
    Session peer(b->port(), "srv2");
    // The clock restarts after the peer session is up, so connecting is left out here just as
    // `connect_target` is left out of the push. The store's finish is included.
    t0 = Clock::now();
    const bool stored = peer.ready() && !peer.store(data).empty();
    store_s = stored ? seconds_since(t0) : 0;
  }
  const double push_rate = pushed ? mib_per_s(bytes, push_s) : 0;
  const double store_rate = mib_per_s(bytes, store_s);
  printf("\n(a) push of %llu MiB of new data A -> B beside a ZNP4 store into B\n",
         static_cast<unsigned long long>(bytes / kMiB));
  printf("  push %.1f MiB/s (%.3f s), store %.1f MiB/s (%.3f s): push at %.2fx (target >= 0.8x)\n",
         push_rate, push_s, store_rate, store_s, store_rate > 0 ? push_rate / store_rate : 0.0);

  // (b)
  {
    // Declared outside the `if` so that it outlives the connection made through it: the source
    // disconnects first, then the proxy stops.
    CountingProxy proxy(b->port());
    if (source.connect_target(proxy.port(), "ost")) {
      // Connecting and opening the remote session already went through the proxy. With 3000 bytes
      // counted here and 10000 after the call, 7000 are reported. The second reading is taken
      // before the disconnect, which therefore isn't counted either.
      const u64 before = proxy.bytes();
      t0 = Clock::now();
      const bool again = ok(zn_trans_replicate_blob_client(source.package(), 0,
                                                           reinterpret_cast<const u8*>(tag.data()),
                                                           tag.size(), nullptr, nullptr),
                            "ReplicateBLOB again");
      const double again_s = seconds_since(t0);
      const u64 wire = proxy.bytes() - before;
      source.disconnect_target();
      printf("\n(b) re-replication of the same BLOB: %llu bytes on the wire both ways, %.3f s%s\n",
             static_cast<unsigned long long>(wire), again_s, again ? "" : " (failed)");
    }
  }

  // (c)
  const std::string file = a_files + "/source.bin";
  {
    FILE* f = fopen(file.c_str(), "wb");
    const bool written = f != nullptr && fwrite(data.data(), 1, data.size(), f) == data.size();
    if (f != nullptr) fclose(f);
    if (!written) return;
  }
  double write_s = -1;
  if (source.connect_target(b->port(), "ost")) {
    zn_replicate_v2_request request;
    // The source is named with its directory, the target by a bare name, which is looked for below
    // as target.bin in B's file root.
    request.source.path = file;
    request.source.block_size = kMiB;
    request.target.path = "target.bin";
    request.target.block_size = kMiB;
    request.target.sync = true;
    t0 = Clock::now();
    if (ok(zn_trans_replicate_blob_v2_client(source.package(), request, nullptr, nullptr),
           "ReplicateBLOBV2"))
      write_s = seconds_since(t0);
    source.disconnect_target();
  }
  // `file_size` throws if the file is missing, so it is reached only after the replication
  // succeeded. A different length sets the rate to 0.
  const bool same = write_s > 0 && fs::file_size(b_files + "/target.bin") == bytes;
  const double copy_s = tcp_copy(file, b_files + "/copy.bin");
  const double write_rate = same ? mib_per_s(bytes, write_s) : 0;
  const double copy_rate = copy_s > 0 ? mib_per_s(bytes, copy_s) : 0;
  printf("\n(c) WriteFile file to file of %llu MiB beside a loopback TCP copy\n",
         static_cast<unsigned long long>(bytes / kMiB));
  printf(
      "  WriteFile %.1f MiB/s (%.3f s), TCP copy %.1f MiB/s (%.3f s): WriteFile at %.2fx "
      "(target >= 0.5x)\n",
      write_rate, write_s, copy_rate, copy_s, copy_rate > 0 ? write_rate / copy_rate : 0.0);
  printf("\nload %s\n", bench_rounds::load_average().c_str());
}

}  // namespace

int main() {
  char* message = nullptr;
  if (mivo2_initialize("zn_replicate_bench", &message) != 0) {
    fprintf(stderr, "mivo2_initialize: %s\n", message != nullptr ? message : "");
    mivo2_free_error_message(message);
    return 1;
  }
  const char* dir_env = getenv("ZN_REPLICATE_BENCH_DIR");
  const std::string dir = dir_env != nullptr && *dir_env != '\0'
                              ? dir_env
                              : (fs::current_path() / "zn_replicate_bench_data").string();
  // The variable counts MiB and is raised to at least 1, so the data is never empty.
  const u64 bytes = std::max<u64>(1, env_u64("ZN_REPLICATE_BENCH_MIB", 256)) * kMiB;
  printf("zn_replicate_bench: work in %s, %llu MiB\n", dir.c_str(),
         static_cast<unsigned long long>(bytes / kMiB));
  std::error_code ignored;
  // Everything in the directory is deleted here and again after the run, so the variable must name
  // one whose contents may be lost.
  fs::remove_all(dir, ignored);
  fs::create_directories(dir);
  // The sessions and simulators are locals of `run`, so they are gone before their files are
  // removed and the library is finalized.
  run(dir, bytes);
  fs::remove_all(dir, ignored);
  mivo2_finalize(&message);
  mivo2_free_error_message(message);
  return 0;
}
