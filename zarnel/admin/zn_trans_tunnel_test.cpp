// Tunnel through a connected client: a Unix socket of the test's own
// temporary directory relayed both ways (more than one relay buffer each
// way), the ends (the socket's peer closing: code 0, then 0 bytes, then
// 10007; the client closing a silent tunnel: code 0, with what it wrote
// just before still delivered), the refusals answered in the final record
// while the connection goes on serving (a path the virtual server does not
// list, a listed path holding a regular file or a FIFO, a malformed
// request), and a termination ending an idle tunnel: the signal through
// the signal pipe in a process of its own, and a terminate flag raised by
// another connection; and a bounded fuzz of both halves (random requests
// to the server, random answers to the client's reads and close).
#include "zarnel/admin/zn_trans_tunnel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/child_check.h"
#include "testsupport/test_size.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_tunnel_server.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "testsupport/scratch_dir.h"

namespace zn_trans_tunnel_test {

using namespace zn_admin_testing;

// Writes every byte; false on a failure.
bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to n bytes, fewer when the peer ends first.
std::string read_up_to(int fd, size_t n) {
  std::string out;
  char b[8192];
  while (out.size() < n) {
    const ssize_t got = ::read(fd, b, std::min(sizeof b, n - out.size()));
    if (got <= 0) break;
    out.append(b, static_cast<size_t>(got));
  }
  return out;
}

// A listening Unix socket whose one accepted connection runs a body on a
// thread of its own; closed and unlinked at the end.
class UnixPeer {
 public:
  explicit UnixPeer(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
  }
  ~UnixPeer() {
    join();
    close(fd_);
    unlink(path_.c_str());
  }
  UnixPeer(const UnixPeer&) = delete;
  UnixPeer& operator=(const UnixPeer&) = delete;
  void serve(std::function<void(int)> body) {
    thread_ = std::thread([this, body] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      body(c);
      close(c);
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

class Tunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override {
    std::string pattern = test_scratch::path("zn_tunnel_XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_ = dir_ + "/a.sock";
    vserver_ = zn_config_vserver_create();
  }
  void TearDown() override {
    zn_config_vserver_destroy(vserver_);
    std::filesystem::remove_all(dir_);
  }
  void list(const std::string& sockets) {
    ASSERT_EQ(text_of(zn_config_vserver_set(vserver_, "TunnelSockets", sockets.c_str(), 1)), "");
  }
  Served::Half half() {
    return [this](transact_t* t) { return zn_trans_tunnel_server(t, log_.get(), vserver_); };
  }
  // The server half with this thread's terminate flag at `flag`.
  Served::Half half_with_flag(volatile u8* flag) {
    return [this, flag](transact_t* t) {
      ms_set_thread_terminate_flag(flag);
      const int result = zn_trans_tunnel_server(t, log_.get(), vserver_);
      ms_set_thread_terminate_flag(nullptr);
      return result;
    };
  }
  // Reads exactly n bytes of the tunnel; fewer when it ends or fails.
  static std::string read_tunnel(zn_trans_tunnel* tunnel, size_t n) {
    std::string out;
    std::vector<char> b(100000);
    while (out.size() < n) {
      u64 count = 0;
      if (u64 es =
              zn_trans_tunnel_read(tunnel, b.data(), std::min(b.size(), n - out.size()), &count)) {
        ADD_FAILURE() << text_of(es);
        break;
      }
      if (count == 0) break;
      out.append(b.data(), count);
    }
    return out;
  }
  // One read's result as "count" or the error's text.
  static std::string read_once(zn_trans_tunnel* tunnel) {
    char b[16];
    u64 count = 99;
    const u64 es = zn_trans_tunnel_read(tunnel, b, sizeof b, &count);
    return es ? text_of(es) : std::to_string(count);
  }
  // A tunnel relaying a ping and its pong: the relay runs and is idle.
  static zn_trans_tunnel* idle_tunnel(ServedClient* served, UnixPeer* peer, const std::string& path,
                                      std::atomic<bool>* peer_saw_end) {
    peer->serve([peer_saw_end](int fd) {
      if (read_up_to(fd, 4) != "ping" || !write_all(fd, "pong")) return;
      char b;
      *peer_saw_end = ::read(fd, &b, 1) == 0;
    });
    zn_trans_tunnel* tunnel = nullptr;
    EXPECT_EQ(text_of(zn_trans_tunnel_client(served->client(), path.c_str(), nullptr, &tunnel)),
              "");
    if (tunnel == nullptr) return nullptr;
    EXPECT_EQ(text_of(zn_trans_tunnel_write(tunnel, "ping", 4)), "");
    EXPECT_EQ(text_of(zn_trans_tunnel_flush(tunnel)), "");
    EXPECT_EQ(read_tunnel(tunnel, 4), "pong");
    return tunnel;
  }

  std::string dir_;
  std::string socket_;
  zn_config_vserver* vserver_ = nullptr;
  CapturedLog log_;
};

// Bytes go both ways, more than one relay buffer each; the peer's close
// ends the tunnel with code 0: the next read gives 0 bytes, the one after
// it 10007, and the connection serves the next transaction.
TEST_F(Tunnel, RelaysBothWaysUntilThePeerCloses) {
  list("/elsewhere.sock:" + socket_);
  std::string up(200000, '\0');
  for (size_t i = 0; i < up.size(); i++) up[i] = static_cast<char>(i * 7 + i / 251);
  std::string down = up;
  std::reverse(down.begin(), down.end());
  UnixPeer peer(socket_);
  std::string received;
  peer.serve([&](int fd) {
    received = read_up_to(fd, up.size());
    write_all(fd, down);
  });
  ServedClient served(half());
  zn_trans_tunnel* tunnel = nullptr;
  ASSERT_EQ(text_of(zn_trans_tunnel_client(served.client(), socket_.c_str(), nullptr, &tunnel)),
            "");
  bool ready = true;
  EXPECT_EQ(text_of(zn_trans_tunnel_wait(tunnel, 0, &ready)), "");
  EXPECT_FALSE(ready);
  EXPECT_EQ(text_of(zn_trans_tunnel_write(tunnel, up.data(), up.size())), "");
  EXPECT_EQ(text_of(zn_trans_tunnel_flush(tunnel)), "");
  EXPECT_EQ(text_of(zn_trans_tunnel_wait(tunnel, -1, &ready)), "");
  EXPECT_TRUE(ready);
  EXPECT_TRUE(read_tunnel(tunnel, down.size()) == down);
  peer.join();
  EXPECT_TRUE(received == up);
  EXPECT_EQ(read_once(tunnel), "0");
  EXPECT_EQ(read_once(tunnel), "10007: Tunnelled Unix socket was closed by remote end.");
  EXPECT_EQ(text_of(zn_trans_tunnel_close(tunnel)), "");
  // The connection goes on: a second tunnel to a path not listed.
  ASSERT_EQ(text_of(zn_trans_tunnel_client(served.client(), "/nowhere.sock", nullptr, &tunnel)),
            "");
  EXPECT_EQ(read_once(tunnel).substr(0, 3), "11:");
  EXPECT_EQ(text_of(zn_trans_tunnel_close(tunnel)), "");
  served.finish();
  ASSERT_GE(served.results().size(), 2u);
  EXPECT_EQ(served.results()[0], ZN_TRANS_DONE);
  EXPECT_EQ(served.results()[1], ZN_TRANS_DONE);
}

// The client closing a silent tunnel ends it with code 0; what it wrote
// just before still reaches the socket, and the socket is closed after.
TEST_F(Tunnel, ClientClosingASilentTunnelEndsWithCodeZero) {
  list(socket_);
  UnixPeer peer(socket_);
  std::string received;
  peer.serve([&](int fd) { received = read_up_to(fd, 1 << 20); });
  ServedClient served(half());
  zn_trans_tunnel* tunnel = nullptr;
  ASSERT_EQ(text_of(zn_trans_tunnel_client(served.client(), socket_.c_str(), nullptr, &tunnel)),
            "");
  EXPECT_EQ(text_of(zn_trans_tunnel_write(tunnel, "last words", 10)), "");
  EXPECT_EQ(text_of(zn_trans_tunnel_close(tunnel)), "");
  peer.join();  // the peer read to its end: the server closed the socket
  EXPECT_EQ(received, "last words");
  served.finish();
  EXPECT_EQ(served.results().front(), ZN_TRANS_DONE);
}

// What Tunnel refuses comes back in the final record, code 11 (8 for a
// request without its path), with "Failed to open Unix socket" logged; a
// regular file at a listed path is never opened, let alone written. The
// connection serves every row in turn.
TEST_F(Tunnel, RefusesWhatIsNotAListedSocket) {
  const std::string file = dir_ + "/file";
  const std::string fifo = dir_ + "/fifo";
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "keep"));
    close(fd);
  }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  list(socket_ + ":" + file + ":" + fifo + ":" + dir_ + "/missing.sock");
  UnixPeer peer(socket_);  // listening, never reached
  struct Row {
    std::string path;
    std::string text;  // the error's last message
  } rows[] = {
      {dir_ + "/b.sock", "The path is not one of the virtual server's TunnelSockets."},
      {dir_ + "/./a.sock", "The path is not one of the virtual server's TunnelSockets."},
      {dir_ + "//a.sock", "The path is not one of the virtual server's TunnelSockets."},
      {"a.sock", "The path is not one of the virtual server's TunnelSockets."},
      {"", "The path is not one of the virtual server's TunnelSockets."},
      {file, "Error connecting to Unix socket: Connection refused."},
      {fifo, "Error connecting to Unix socket: Connection refused."},
      {dir_ + "/missing.sock", "Error connecting to Unix socket: No such file or directory."},
  };
  ServedClient served(half());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    zn_trans_tunnel* tunnel = nullptr;
    ASSERT_EQ(text_of(zn_trans_tunnel_client(served.client(), r.path.c_str(), nullptr, &tunnel)),
              "");
    EXPECT_EQ(read_once(tunnel),
              "11: " + r.text + " | Failed to open Unix socket \"" + r.path + "\".");
    EXPECT_EQ(read_once(tunnel), "10007: Tunnelled Unix socket was closed by remote end.");
    EXPECT_EQ(text_of(zn_trans_tunnel_close(tunnel)), "");
    EXPECT_NE(log_.text().find("Failed to open Unix socket \"" + r.path + "\"."),
              std::string::npos);
  }
  // A path with control bytes is shown with '?' in their place.
  {
    zn_trans_tunnel* tunnel = nullptr;
    ASSERT_EQ(text_of(zn_trans_tunnel_client(served.client(), "/x\n\x1b[2J", nullptr, &tunnel)),
              "");
    EXPECT_EQ(read_once(tunnel),
              "11: The path is not one of the virtual server's TunnelSockets. | Failed to open "
              "Unix socket \"/x??[2J\".");
    EXPECT_EQ(text_of(zn_trans_tunnel_close(tunnel)), "");
    EXPECT_EQ(log_.text().find("\x1b"), std::string::npos);
  }
  // Closed before reading: the record comes with the close.
  zn_trans_tunnel* tunnel = nullptr;
  ASSERT_EQ(text_of(zn_trans_tunnel_client(served.client(), "/x.sock", nullptr, &tunnel)), "");
  EXPECT_EQ(text_of(zn_trans_tunnel_close(tunnel)).substr(0, 3), "11:");
  served.finish();
  for (size_t i = 0; i + 1 < served.results().size(); i++)
    EXPECT_EQ(served.results()[i], ZN_TRANS_DONE);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 4);

  // A path whose length runs past channel 1 is refused as malformed.
  Served raw(half());
  write_request(raw.client(), {{0, "Tunnel"}, {1, be(100, 4) + "/x"}});
  u64 received = 0;
  EXPECT_EQ(text_of(zn_trans_read_error(raw.client(), 2, &received)), "");
  EXPECT_EQ(text_of(received), "8: The Unix socket path is malformed.");
  tr_wait_eot_x(raw.client());
  tr_end_x(raw.client());
  raw.finish();
  EXPECT_EQ(raw.results().front(), ZN_TRANS_DONE);
}

// A terminate flag raised by another connection (its thread's own flag,
// which wakes no descriptor) ends an idle tunnel with its error; the
// socket is closed.
TEST_F(Tunnel, TerminateFlagEndsAnIdleTunnel) {
  list(socket_);
  UnixPeer peer(socket_);
  volatile u8 flag = 0;
  std::atomic<bool> peer_saw_end{false};
  ServedClient served(half_with_flag(&flag));
  zn_trans_tunnel* tunnel = idle_tunnel(&served, &peer, socket_, &peer_saw_end);
  ASSERT_NE(tunnel, nullptr);
  ms_raise_terminate_flag(&flag);
  EXPECT_EQ(read_once(tunnel), "50013: Operation has been terminated.");
  EXPECT_EQ(text_of(zn_trans_tunnel_close(tunnel)), "");
  peer.join();
  EXPECT_TRUE(peer_saw_end);
  served.finish();
  EXPECT_EQ(served.results().front(), ZN_TRANS_DONE);
}

// A termination signal wakes an idle relay through the signal pipe and
// ends it with the termination's error. Termination lasts for the life of
// a process: a child of its own runs it, with the signal thread started
// before any other.
TEST_F(Tunnel, TerminationSignalEndsAnIdleTunnel) {
  list(socket_);
  EXPECT_EQ(child_check::run([this] {
              ms_start_signal_thread();
              UnixPeer peer(socket_);
              std::atomic<bool> peer_saw_end{false};
              std::string first;
              {
                ServedClient served(half());
                zn_trans_tunnel* tunnel = idle_tunnel(&served, &peer, socket_, &peer_saw_end);
                CHILD_CHECK(tunnel != nullptr);
                kill(getpid(), SIGINT);
                first = read_once(tunnel);
                CHILD_CHECK(text_of(zn_trans_tunnel_close(tunnel)).empty());
                served.finish();
                CHILD_CHECK(!served.results().empty() && served.results()[0] == ZN_TRANS_DONE);
              }
              CHILD_CHECK(first ==
                          "50013: Internal reference #92D222CC. | Soft terminating, operation "
                          "cancelled.");
              peer.join();
              CHILD_CHECK(peer_saw_end);
              return 0;
            }),
            0);
}

// Random bytes of a random length below 40, or a path rope: listed (no
// listener there), unlisted, or with a length past its bytes.
std::string random_path_channel(std::mt19937_64& rng, const std::string& listed) {
  const auto rope = [](const std::string& text, u64 length) { return be(length, 4) + text; };
  switch (rng() % 5) {
    case 0:
      return rope(listed, listed.size());
    case 1:
      return rope("/tmp/other.sock", 15);
    case 2:
      return rope(listed, listed.size() + 1 + rng() % 1000);
    default: {
      std::string b(rng() % 40, '\0');
      for (char& c : b) c = static_cast<char>(rng());
      return b;
    }
  }
}

// The server half over random requests: every one is answered in its
// final record (8 or 11), nothing raises, the connection serves on.
TEST_F(Tunnel, ServerOverRandomRequests) {
  const std::string missing = dir_ + "/missing.sock";
  list(missing);
  std::mt19937_64 rng(51);
  Served served(half());
  transact_t* t = served.client();
  for (int round = 0; round < test_size::Rounds(200); round++) {
    SCOPED_TRACE(round);
    std::map<u16, std::string> request{{0, "Tunnel"}, {1, random_path_channel(rng, missing)}};
    if (rng() % 3 == 0) request[2] = std::string(rng() % 100, 'x');
    if (rng() % 4 == 0) request[static_cast<u16>(3 + rng() % 10)] = "noise";
    write_request(t, request);
    u64 received = 0;
    ASSERT_EQ(text_of(zn_trans_read_error(t, 2, &received)), "");
    ASSERT_NE(received, 0u);
    const u32 code = es_code(received);
    es_free(received);
    EXPECT_TRUE(code == ZN_ERROR_INVALID_ARGUMENT || code == ZN_ERROR_FILE_IO) << code;
    tr_wait_eot_x(t);
    tr_end_x(t);
  }
  served.finish();
  for (size_t i = 0; i + 1 < served.results().size(); i++)
    EXPECT_EQ(served.results()[i], ZN_TRANS_DONE);
}

// The client half's reads and close over a scripted server's random
// answers (socket bytes, a record well formed or not, or none): each ends
// with an answer, the connection stays in step for the next round.
TEST_F(Tunnel, ClientOverRandomAnswers) {
  std::mt19937_64 rng(52);
  std::mt19937_64 server_rng(53);
  ServedClient served([&](transact_t* t) {
    tr_wait_eoc_x(t, 1);
    std::string data(server_rng() % 3 == 0 ? server_rng() % 70000 : 0, 'd');
    if (!data.empty()) tr_write_x(t, 1, data.data(), data.size());
    switch (server_rng() % 3) {
      case 0: {
        u64 es = server_rng() % 2 ? es_create(11, "Scripted.") : 0;
        if (u64 failed = zn_trans_write_error(t, 2, es)) es_free(failed);
        if (es) es_free(es);
        break;
      }
      case 1: {
        std::string b(server_rng() % 20, '\0');
        for (char& c : b) c = static_cast<char>(server_rng());
        if (!b.empty()) tr_write_x(t, 2, b.data(), b.size());
        break;
      }
      default:
        break;
    }
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
  std::vector<char> buffer(100000);
  for (int round = 0; round < test_size::Rounds(150); round++) {
    SCOPED_TRACE(round);
    zn_trans_tunnel* tunnel = nullptr;
    ASSERT_EQ(text_of(zn_trans_tunnel_client(served.client(), "/p.sock", nullptr, &tunnel)), "");
    const int reads = static_cast<int>(rng() % 4);
    for (int i = 0; i < reads; i++) {
      u64 count = 0;
      if (u64 es = zn_trans_tunnel_read(tunnel, buffer.data(), buffer.size(), &count)) es_free(es);
    }
    if (u64 es = zn_trans_tunnel_close(tunnel)) es_free(es);
    // A malformed record is an error of its own (10021), yet the
    // transaction ended in step.
    ASSERT_FALSE(tr_has_error(served.transaction()));
  }
  served.finish();
}

}  // namespace zn_trans_tunnel_test
