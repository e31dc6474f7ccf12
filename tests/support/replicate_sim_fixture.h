// What the replication and file-transfer tests against vexa-sim share: a
// simulator on a directory of its own (its logs and FileWriteRoot readable
// by the test) serving two virtual servers of separate repositories,
// "srv1" and "srv2" ("ost" shares srv1's), a remote session on any of them
// through the handles, and the data the tests store.
// Header-only, for the tests of this folder; every function is inline.
#ifndef TESTS_SUPPORT_REPLICATE_SIM_FIXTURE_H
#define TESTS_SUPPORT_REPLICATE_SIM_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "tests/support/blockstore_sim_fixture.h"
#include "testsupport/file_testing.h"
#include "testsupport/sim_process_testing.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/stream/zn_handle_retrieve_stream.h"
#include "zarnel/stream/zn_handle_store_stream.h"

namespace replicate_sim {

// The error stack's text ("" for success); the stack is freed.
inline std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string t = es_text(es, ES_LAYOUT_LINE);
  es_free(es);
  return t;
}

// The code of the stack's first error (0 for success); the stack is freed.
inline u64 code_of(u64 es) {
  if (es == 0) return 0;
  const u64 code = es_code(es);
  es_free(es);
  return code;
}

inline bool check(u64 es) {
  if (es == 0) return true;
  ADD_FAILURE() << text_of(es);
  return false;
}

// The password every simulator of these tests takes.
inline constexpr const char* kPassword = "secret";

// One vexa-sim serving srv1 and srv2 (the simulator's default security
// methods, "secret" the password) on `engine` ("local": pools on disk;
// "memory"), followed by `args`, with FileWriteRoot a directory of the
// test's. With `logs`, its zn_dir is the test's too, so that the master
// log and the pools' log (the operation log lines) can be read; a
// simulator with a zn_dir keeps real syncs, slow for many small stores.
class Node {
 public:
  explicit Node(const std::string& engine = "local", std::vector<std::string> args = {},
                bool logs = false) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/zn_replicate_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
      return;
    }
    dir_ = pattern;
    std::filesystem::create_directories(files());
    chmod(files().c_str(), 0700);
    std::vector<std::string> all = {"--zn-engine", engine,           "--extra-server",
                                    "srv2",        "--zn-file-root", files()};
    if (logs) {
      std::filesystem::create_directories(dir_ + "/zn");
      chmod((dir_ + "/zn").c_str(), 0700);
      all.insert(all.end(), {"--zn-dir", dir_ + "/zn"});
    }
    all.insert(all.end(), args.begin(), args.end());
    sim_ = std::make_unique<test_sim::SimProcess>(test_sim::blockstore_argv(KORVANE_SIM_TOOL, all));
  }
  ~Node() {
    if (sim_ && sim_->pid() > 0) {
      EXPECT_EQ(sim_->stop(SIGTERM), 0) << "vexa-sim status";
    }
    sim_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  uint16_t port() const { return sim_ ? sim_->port() : 0; }
  // The simulator ends at once, as a crashed server would.
  void kill() {
    if (sim_) sim_->stop(SIGKILL);
  }
  // FileWriteRoot of every virtual server, ending in no '/'.
  std::string files() const { return dir_ + "/files"; }
  // The logs of a simulator started with `logs`.
  std::string pools_log() const {
    return korvane_test::read_whole_file(dir_ + "/zn/zarnel_pools.log");
  }
  std::string master_log() const {
    return korvane_test::read_whole_file(dir_ + "/zn/zarnel_master.log");
  }

 private:
  std::string dir_;
  std::unique_ptr<test_sim::SimProcess> sim_;
};

// A remote session on a virtual server of a simulator, as a backup
// application's tools hold one: handle, open store, started session. Its
// method encrypts: RemoteConnect sends the target's credential over it.
class Remote {
 public:
  Remote(uint16_t port, const std::string& vserver) {
    EXPECT_EQ(
        zn_credential_create_password(ZN_SECURITY_METHOD_SHA256_AES256, kPassword, &credential_),
        0u);
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, "127.0.0.1", port, vserver.c_str(), credential_);
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    ok_ = check(zn_handle_connect(handle_, info));
    zn_connect_info_destroy(info);
    ok_ = ok_ && check(zn_handle_open(handle_, ZN_RECOVER_BACKGROUND, 0, nullptr));
    ok_ = ok_ && check(zn_session_handle_create(handle_, nullptr, &session_));
    ok_ = ok_ && check(zn_session_handle_start(session_));
  }
  ~Remote() {
    if (lost_) {
      // The server closed the connection: what is left goes unchecked.
      if (session_ != nullptr) text_of(zn_session_handle_destroy(session_, nullptr));
      text_of(zn_handle_end(handle_));
    } else {
      if (session_ != nullptr) {
        check(zn_session_handle_finish(session_));
        check(zn_session_handle_destroy(session_, nullptr));
      }
      check(zn_handle_end(handle_));
    }
    zn_handle_destroy(handle_);
    zn_credential_destroy(credential_);
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  bool ok() const { return ok_; }
  // The server has closed the connection.
  void lost() { lost_ = true; }
  zn_session_handle* session() const { return session_; }
  const zn_credential* credential() const { return credential_; }
  zn_client* client() const { return zn_handle_get_client(handle_); }
  transact_t* package() const { return zn_client_get_transaction_package(client()); }

  // Stores `data` as a new BLOB: its tag's bytes ("" on failure).
  std::string store(const std::string& data) {
    zn_handle_store_stream* stream = nullptr;
    const zn::store_stream_options options;
    if (!check(zn_handle_store_stream_create(session_, nullptr, options, false, nullptr, &stream)))
      return "";
    bool ok = check(zn_handle_store_stream_write(stream, nullptr, data.data(), data.size()));
    zn_blob_tag tag;
    zn_blob_tag_initialise(&tag, nullptr, 0);
    ok = ok && check(zn_handle_store_stream_finish(stream, nullptr, &tag));
    std::string out;
    if (ok)
      out.assign(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                 zn_blob_tag_get_width(&tag));
    zn_blob_tag_finalise(&tag);
    check(zn_handle_store_stream_destroy(stream, nullptr));
    return out;
  }

  // The bytes of the BLOB `tag`; the read's error text in *error (else "").
  std::string read(const std::string& tag, std::string* error) {
    zn_handle_retrieve_stream* stream = nullptr;
    *error = text_of(zn_handle_retrieve_stream_create(session_, nullptr,
                                                      reinterpret_cast<const u8*>(tag.data()),
                                                      tag.size(), 1, false, nullptr, &stream));
    std::string data;
    if (!error->empty()) return data;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      u64 count = 0;
      *error = text_of(
          zn_handle_retrieve_stream_read(stream, nullptr, buffer.data(), buffer.size(), &count));
      if (!error->empty() || count == 0) break;
      data.append(buffer.data(), count);
    }
    const std::string closed = text_of(zn_handle_retrieve_stream_destroy(stream, nullptr));
    if (error->empty()) *error = closed;
    return data;
  }

 private:
  zn_credential* credential_ = nullptr;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  bool ok_ = false;
  bool lost_ = false;
};

// A loopback proxy for one connection to the server at `port`: bytes go
// through untouched both ways until the client has sent `limit` bytes more
// than when arm() was called; then `at_limit` runs (a test kills the
// server there) and both connections close. Not armed, it only forwards.
class CuttingProxy {
 public:
  CuttingProxy(uint16_t port, std::function<void()> at_limit)
      : target_port_(port), at_limit_(std::move(at_limit)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      ADD_FAILURE() << "proxy listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  uint16_t port() const { return port_; }
  // From now, `limit` more bytes from the client.
  void arm(uint64_t limit) { limit_ = sent_.load() + limit; }
  // Whether the limit was reached.
  bool cut() const { return cut_; }

 private:
  static int connect_to(uint16_t port) {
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
  // Polls with a short period so that the destructor's stop is seen.
  void run() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) client = accept(listener_, nullptr, nullptr);
    }
    if (client < 0) return;
    const int server = connect_to(target_port_);
    std::vector<char> buffer(1 << 16);
    bool open = server >= 0;
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; i++) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(p[i].fd, buffer.data(), buffer.size());
        if (n <= 0) {
          open = false;
          break;
        }
        if (i == 0) {
          sent_ += static_cast<uint64_t>(n);
          if (sent_ >= limit_) {
            cut_ = true;
            at_limit_();
            open = false;
            break;
          }
        }
        for (ssize_t at = 0; open && at < n;) {
          const ssize_t w = write(i == 0 ? server : client, buffer.data() + at, n - at);
          if (w <= 0) open = false;
          at += w;
        }
      }
    }
    close(client);
    if (server >= 0) close(server);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  uint16_t target_port_;
  std::function<void()> at_limit_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> limit_{UINT64_MAX};
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace replicate_sim

#endif  // TESTS_SUPPORT_REPLICATE_SIM_FIXTURE_H
