// The server loop over a raw ZNTP client on loopback. Termination flags,
// the signal mask and the working directory are process-wide and never
// reset, so every server runs in a child of its own: it reports its bound
// port through a pipe from the bound-port callback and logs to a file the
// test reads after the child exited. Nothing waits on time: every step
// waits on a pipe, a socket or the child's exit.
#include "zarnel/admin/zn_trans_write_file.h"
#include "zarnel/admin/zn_write_file.h"
#include "zarnel/server/zn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <new>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_version.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/settings/zn_settings.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_trans_server_control.h"
#include "zarnel/admin/zn_trans_server_set.h"
#include "zarnel/admin/zn_trans_status.h"
#include "zarnel/admin/zn_trans_status_server.h"
#include "zarnel/client/zn_client_testing.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/server/zn_trans_stream_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_auth.h"
#include "zarnel/session/zn_trans_bracket.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_selection.h"
#include "zarnel/session/zn_trans_version.h"
#include "zarnel/session/zn_znip.h"
#include "zarnel/znp4/zn_znp4_scripted_testing.h"
#include "zarnel/znp4/zn_znp4_server_link.h"
#include "zarnel/znp4/zn_znp4_target_testing.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_server_test {

struct Options {
  u32 max_clients = 8;                    // master MaxClients (0: one client at a time, inline)
  const char* vserver_max = "Unlimited";  // the virtual server's MaxClients
  // master TimeoutMillisecs: how long a client that has not authenticated
  // may keep the server waiting for its next message. Far beyond what a
  // loaded machine needs between two steps of a handshake, except in the
  // case that shows the time-out itself.
  u32 timeout_ms = 60000;
  u32 idle_s = 0;                      // master IdleTimeoutSecs (0: the default)
  bool fake_clock = false;             // the server's time-outs run on the test's clock
  zn::store_engine* engine = nullptr;  // registered in the child when set
};

// "code: text" of a stack (freed); "" for 0.
std::string text_of(u64 es) {
  if (!es) return "";
  std::string s = std::to_string(es_code(es)) + ": " + es_message(es, 0);
  es_free(es);
  return s;
}

u64 check(u64 es, const char* what) {
  if (es) {
    std::fprintf(stderr, "%s: %s\n", what, es_text(es, ES_LAYOUT_LINE));
    _exit(91);
  }
  return es;
}

// The clock of servers started with Options::fake_clock: a word shared
// with every child (mapped before the first fork), moved on by the test
// alone, so a time-out falls due when the test says and never because a
// loaded machine was slow.
std::atomic<u64>* shared_clock() {
  static std::atomic<u64>* word = [] {
    void* page = mmap(nullptr, sizeof(std::atomic<u64>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    return new (page) std::atomic<u64>(1000000);
  }();
  return word;
}
u64 read_shared_clock() { return shared_clock()->load(); }

// Runs zn_server_run in a child; the parent gets the bound port.
class ServerChild {
 public:
  explicit ServerChild(const Options& o) {
    std::string templ = test_scratch::path("zn_server_XXXXXX");
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    if (o.fake_clock) {
      shared_clock();
      EXPECT_EQ(pipe(tick_), 0);
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test process that aborts runs no destructor: without this its
      // server would hold ctest's output pipe, and ctest with it, until the
      // server's own time-outs end it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      close(fds[0]);
      if (tick_[1] >= 0) close(tick_[1]);
      run_child(o, fds[1]);
    }
    close(fds[1]);
    if (tick_[0] >= 0) close(tick_[0]);
    ssize_t n;
    do {
      n = read(fds[0], &port_, sizeof port_);
    } while (n < 0 && errno == EINTR);
    if (n != sizeof port_) port_ = 0;
    close(fds[0]);
  }
  ~ServerChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (tick_[1] >= 0) close(tick_[1]);
    std::string rm = "rm -rf " + dir_;
    (void)!std::system(rm.c_str());
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  u16 port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The server's directory; its virtual server's FileWriteRoot is "files/" in it.
  const std::string& dir() const { return dir_; }
  void signal(int sig) { kill(pid_, sig); }
  // Moves the fake clock on (Options::fake_clock) and tells the server.
  void advance(u64 ms) {
    shared_clock()->fetch_add(ms);
    (void)!write(tick_[1], "t", 1);
  }
  // Waits for the exit: the exit status, or 128 + the signal.
  int wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // A hard stop, then the exit status.
  int stop() {
    signal(SIGTERM);
    return wait();
  }
  std::string log() const {
    std::ifstream f(dir_ + "/server.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  [[noreturn]] void run_child(const Options& o, int port_fd) {
    ms_start_signal_thread();
    if (o.engine) zn_set_store_engine(o.engine);
    if (o.fake_clock) {
      zn_server_set_clock(read_shared_clock);
      // Each move of the clock wakes the server's sweeper.
      std::thread([fd = tick_[0]] {
        char b;
        while (read(fd, &b, 1) == 1) zn_server_tick();
      }).detach();
    }
    zn_config* config = zn_config_create();
    zn_config_master& m = config->master;
    m.listen_ip = "127.0.0.1";
    m.port = "0";
    m.port_value = 0;
    m.max_clients_value = o.max_clients;
    m.timeout_millisecs_value = o.timeout_ms;
    if (o.idle_s != 0) m.idle_timeout_secs_value = o.idle_s;
    m.hard_termination_timeout_value = 1;
    m.server_dir = dir_;
    m.log_file = dir_ + "/server.log";
    m.pid_file = "None";
    m.log_file_severity = "Debug";
    m.log_stream_severity = m.log_system_severity = "Silence";
    m.network_log_severity = "Debug";
    zn_config_vserver* v = zn_config_vserver_create();
    const std::pair<const char*, std::string> fields[] = {{"ID", "default"},
                                                          {"Desc", "test"},
                                                          {"ZNRootDir", dir_ + "/store/"},
                                                          {"User", "*"},
                                                          {"Group", "*"},
                                                          {"AdminEmail", "a@b"},
                                                          {"Security", "None"},
                                                          {"FileWriteRoot", dir_ + "/files/"},
                                                          {"MaxClients", o.vserver_max}};
    u64 line = 1;
    for (const auto& f : fields)
      check(zn_config_vserver_set(v, f.first, f.second.c_str(), line++), f.first);
    check(zn_config_add_vserver(config, v, nullptr), "add");
    check(zn_config_finish(config), "finish");
    u64 es = zn_server_run(nullptr, nullptr, nullptr, config, false, nullptr,
                           [port_fd](u16 port) { (void)!write(port_fd, &port, sizeof port); });
    // Leaked connection counts assert here.
    zn_config_destroy(config);
    if (es) std::fprintf(stderr, "server: %s\n", es_text(es, ES_LAYOUT_LINE));
    _exit(es ? 1 : 0);
  }

  std::string dir_;
  pid_t pid_ = -1;
  u16 port_ = 0;
  int tick_[2] = {-1, -1};  // the test's clock moves, to the child (fake_clock)
};

// A ZNTP client on its own connection. With `source` it connects from that
// address: cs_connect cannot choose its source, so a socket bound to it
// replaces the one cs_connect made, under the same connection object.
class Client {
 public:
  explicit Client(u16 port, const char* source = nullptr) {
    EXPECT_EQ(cs_connect("127.0.0.1", port, 30000, nullptr, nullptr, &cs_), 0u);
    if (!cs_) return;
    if (source) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // As cs_connect's own socket: without it each request's pieces wait
      // out the server's delayed acknowledgement.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      dup2(fd, hx_socket_get_fd(cs_get_socket(cs_)));
      close(fd);
    }
  }
  ~Client() {
    if (t_) tr_destroy(t_);
    if (cs_) cs_destroy(cs_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  cs_t* cs() const { return cs_; }
  transact_t* t() const { return t_; }

  // The text greeting and the switch to ZNTP.
  void greet() {
    ASSERT_EQ(text_of(zn_client_znip_greeting(cs_)), "");
    t_ = tr_create(cs_);
  }
  // The greeting, or false when the server answered that it is full.
  bool greet_unless_full() {
    const std::string greeting = text_of(zn_client_znip_greeting(cs_));
    if (greeting.rfind("10023:", 0) == 0) return false;
    EXPECT_EQ(greeting, "");
    if (!greeting.empty()) return false;
    t_ = tr_create(cs_);
    return true;
  }
  void hello() {
    rope* banner = rope_create(nullptr);
    rope* address = rope_create(nullptr);
    zn_server_features* features = nullptr;
    EXPECT_EQ(text_of(zn_trans_version_client(t_, nullptr, banner, &features, address)), "");
    if (features) zn_server_features_destroy(features);
    rope_destroy(banner);
    rope_destroy(address);
  }
  std::string select_server() {
    return text_of(zn_trans_select_server_client(t_, "127.0.0.1", "default"));
  }
  void authenticate() {
    zn_credential* cred = nullptr;
    ASSERT_EQ(zn_credential_create_from_string("None", "", &cred), 0u);
    EXPECT_EQ(text_of(zn_trans_authenticate_client(t_, cred)), "");
    zn_credential_destroy(cred);
  }
  // Hello to SelectDifference: the connection is ready (greeted first,
  // unless it was).
  void ready() {
    if (t_ == nullptr) greet();
    if (t_ == nullptr) return;
    hello();
    EXPECT_EQ(select_server(), "");
    authenticate();
    rope* offer = rope_create(nullptr);
    u32 method = 0;
    EXPECT_EQ(text_of(zn_trans_select_compression_client(t_, offer, &method)), "");
    rope_destroy(offer);
    offer = rope_create(nullptr);
    u32 chosen = 0;
    EXPECT_EQ(text_of(zn_trans_select_difference_client(t_, offer, &chosen, 0)), "");
    rope_destroy(offer);
  }
  // A request of one word whose status comes on channels 0 and 1.
  std::string request(const char* word) {
    return text_of(zn_trans_client_frame(t_, [&](u64* es) {
      tr_write_string_eoc_x(t_, 0, word);
      tr_send_eot_x(t_);
      tr_wait_eot_x(t_);
      *es = zn_trans_receive_error(t_, 0, 1);
      tr_end_x(t_);
    }));
  }
  // A request of one word whose status comes as one error record on `ch`.
  std::string record_request(const char* word, u16 ch) {
    u64 received = 0;
    std::string failed = text_of(zn_trans_client_frame(t_, [&](u64* es) {
      tr_write_string_eoc_x(t_, 0, word);
      tr_send_eot_x(t_);
      tr_wait_eot_x(t_);
      *es = zn_trans_read_error(t_, ch, &received);
      tr_end_x(t_);
    }));
    return failed.empty() ? text_of(received) : "read: " + failed;
  }
  // Sends one word and its EOT and expects the server to close without a
  // byte: true when the connection ended and nothing arrived.
  bool closes_silently(const char* word) {
    const u64 before = cs_get_bytes_received(cs_);
    if (tr_write_string_eoc(t_, 0, word) || tr_send_eot(t_)) return false;
    return ends_without_bytes(before);
  }
  // The server ended the connection: reading gives its end (a close or a
  // reset) and no byte beyond those counted before.
  bool ends_without_bytes(u64 before) {
    char b;
    const i64 n = cs_read(cs_, &b, 1);
    return n <= 0 && cs_get_bytes_received(cs_) == before;
  }
  bool ended() { return ends_without_bytes(cs_get_bytes_received(cs_)); }

 private:
  cs_t* cs_ = nullptr;
  transact_t* t_ = nullptr;
};

// Reads what the server wrote before it ended the connection.
// Moves the server's clock on by `ms` until the server ends `cs`'s
// connection (its end is readable): true then. Each move wakes the
// server's sweeper; a round that sees nothing moves the clock again (the
// server may have set its limit after the clock moved), and nothing ends
// the connection but the clock.
bool ends_as_time_passes(ServerChild& server, cs_t* cs, u64 ms) {
  const int fd = hx_socket_get_fd(cs_get_socket(cs));
  for (int round = 0; round < 40; round++) {
    server.advance(ms);
    pollfd p{fd, POLLIN, 0};
    // The wait only paces the rounds: the end comes when the clock says.
    if (poll(&p, 1, 500) == 1) return true;
  }
  return false;
}

std::string read_to_end(cs_t* cs) {
  std::string out;
  char b;
  while (cs_read(cs, &b, 1) == 1) out += b;
  return out;
}

// True while process `pid` holds a socket listening on `port`: the kernel's
// table names the listening sockets on the port by inode, and the
// process's descriptors name the sockets it holds.
bool holds_listener(pid_t pid, u16 port) {
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  std::vector<std::string> inodes;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
      inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 1024; fd++) {
    char target[64];
    const ssize_t n = readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    for (const std::string& i : inodes)
      if (i == target) return true;
  }
  return false;
}

// Waits until the server has closed its listener: it has seen the
// termination flag and stopped accepting. Judged by the listener itself,
// never by dialling the port, which another program may take once it is
// free. The state is looked at every millisecond.
void wait_until_not_accepting(pid_t server, u16 port) {
  while (holds_listener(server, port)) poll(nullptr, 0, 1);
}

// Client and server share the identity of a program with a version, as
// the appliance simulator has.
class ServerLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zn_client_testing::start_halvex();
    hx_param record;
    hx_param_initialise(&record);
    record.program_name = "zn_server_test";
    record.release_type = "release";
    record.version = hx_version_make(0, 3, 2, 1);
    record.version_separator = '.';
    hx_identity_set(&record);
  }
  static void TearDownTestSuite() { hx_identity_reset(); }
};

TEST_F(ServerLoop, WrongOrderThriceIsRefusedAndTheConnectionStays) {
  ServerChild server(Options{});
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    c.greet();
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(c.request("Ping"),
                "10010: Invalid transaction order, \"Ping\" cannot be called in this sequence.");
    // Still connected, still before Hello.
    c.hello();
    EXPECT_EQ(c.request("Open"),
              "10010: Invalid transaction order, \"Open\" cannot be called in this sequence.");
    EXPECT_EQ(c.select_server(), "");
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(ServerLoop, UnknownOrEmptyWordClosesTheConnection) {
  ServerChild server(Options{});
  ASSERT_NE(server.port(), 0);
  for (const char* word : {"hello", "", "Idle", "Munge"}) {
    SCOPED_TRACE(word);
    Client c(server.port());
    c.greet();
    EXPECT_TRUE(c.closes_silently(word));
  }
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.log();
  EXPECT_NE(log.find("Unknown transaction."), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to resolve transaction \"hello\"."), std::string::npos);
  EXPECT_NE(log.find("The connection was aborted."), std::string::npos);
}

TEST_F(ServerLoop, RefusedRequestsAnswerAndTheConnectionGoesOn) {
  ServerChild server(Options{});
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    c.ready();
    // Rows whose code and text share a channel get one error record there:
    // a Tunnel without its path is refused in its final record, and the
    // connection goes on.
    EXPECT_EQ(c.record_request("Tunnel", 2), "8: The Unix socket path is malformed.");
    EXPECT_EQ(c.record_request("defrag", 0),
              "10010: Invalid transaction order, \"defrag\" cannot be called in this sequence.");
    EXPECT_EQ(c.request("Ping"), "");
    EXPECT_EQ(c.request("End"), "");
    EXPECT_TRUE(c.ended());
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(ServerLoop, TerminateFromAnotherAddressIsRefusedAndCloses) {
  ServerChild server(Options{});
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port(), "127.0.0.2");
    c.ready();
    EXPECT_EQ(c.request("Terminate"),
              "10024: Transaction Terminate from 127.0.0.2 is not allowed.");
    EXPECT_TRUE(c.ended());
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(ServerLoop, AuthenticateOutOfOrderClosesWithoutAWord) {
  ServerChild server(Options{});
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    c.greet();
    c.hello();
    EXPECT_TRUE(c.closes_silently("Authenticate"));
  }
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.log();
  EXPECT_NE(log.find("Invalid transaction order, \"Authenticate\""), std::string::npos) << log;
}

// One client at a time (MaxClients 0: served inline), one connection
// allowed on the virtual server: a second SelectServer succeeds only when
// the first connection gave its slot back, a third is refused while the
// second holds it, and the child's clean exit shows that every count came
// back exactly once.
TEST_F(ServerLoop, ConnectionCutAfterSelectServerGivesItsSlotBackOnce) {
  Options o;
  o.max_clients = 0;
  o.vserver_max = "1";
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  {
    Client first(server.port());
    first.greet();
    first.hello();
    EXPECT_EQ(first.select_server(), "");
  }  // cut
  {
    Client second(server.port());
    second.greet();
    second.hello();
    EXPECT_EQ(second.select_server(), "");
    EXPECT_EQ(second.request("End"),
              "10010: Invalid transaction order, \"End\" cannot be called in this sequence.");
  }
  {
    Client third(server.port());
    third.greet();
    third.hello();
    EXPECT_EQ(third.select_server(), "");
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(ServerLoop, SoftTerminationRefusesPingAndAnswersEnd) {
  ServerChild server(Options{});
  ASSERT_NE(server.port(), 0);
  Client pinger(server.port());
  pinger.ready();
  Client ender(server.port());
  ender.ready();
  ASSERT_TRUE(holds_listener(server.pid(), server.port()));
  server.signal(SIGINT);
  wait_until_not_accepting(server.pid(), server.port());
  EXPECT_EQ(pinger.request("Ping"), "10017: Cannot process request, Soft Terminating");
  EXPECT_TRUE(pinger.ended());
  EXPECT_EQ(ender.request("End"), "");
  EXPECT_TRUE(ender.ended());
  EXPECT_EQ(server.wait(), 0);
}

// The silent client's login limit passes on the server's clock, after the
// authenticated one has been idle as long: the first loses its connection,
// the second still answers. The clock is the test's: the kept client's
// handshake has all the time a loaded machine needs.
TEST_F(ServerLoop, SilentClientLosesItsSlotAuthenticatedIdleClientKeepsIt) {
  Options o;
  o.timeout_ms = 6000;
  o.fake_clock = true;
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  Client kept(server.port());
  kept.ready();
  {
    Client silent(server.port());
    EXPECT_TRUE(silent.cs() != nullptr);
    // The greeting arrives, then the server ends the connection.
    // The whole greeting, up to the prompt the server then waits at.
    std::string greeting;
    char b;
    while (greeting.size() < 4096 &&
           (greeting.size() < 9 || greeting.compare(greeting.size() - 9, 9, "Command> ") != 0) &&
           cs_read(silent.cs(), &b, 1) == 1)
      greeting += b;
    EXPECT_EQ(greeting.rfind("ZNIP-V1", 0), 0u) << greeting;
    EXPECT_TRUE(ends_as_time_passes(server, silent.cs(), 6001));
    for (;;) {
      if (cs_read(silent.cs(), &b, 1) <= 0) break;
    }
  }
  EXPECT_EQ(kept.request("Ping"), "");
  EXPECT_EQ(kept.request("End"), "");
  EXPECT_EQ(server.stop(), 0);
}

// An authenticated client that sends nothing between transactions for the
// idle limit loses its connection, with a line in the log, and its slot
// serves the next client: logged-in idle clients cannot lock the others
// out.
TEST_F(ServerLoop, AuthenticatedIdleClientIsDroppedAfterTheIdleLimit) {
  Options o;
  o.max_clients = 1;
  o.idle_s = 1;
  o.fake_clock = true;
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  {
    Client idle(server.port());
    idle.ready();
    EXPECT_TRUE(ends_as_time_passes(server, idle.cs(), 1001));
    EXPECT_EQ(read_to_end(idle.cs()), "");
  }
  // The server gives the slot back once it has closed the connection, a
  // moment after the client read its end: the next client tries again
  // while the server answers that it is full (each try waits for that
  // answer).
  std::unique_ptr<Client> next;
  for (int tries = 0; tries < 10000 && next == nullptr; tries++) {
    auto c = std::make_unique<Client>(server.port());
    if (c->greet_unless_full()) next = std::move(c);
  }
  ASSERT_NE(next, nullptr) << "the idle client's slot was never given back";
  next->ready();
  EXPECT_EQ(next->request("Ping"), "");
  EXPECT_EQ(next->request("End"), "");
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.log().find("idle for 1 seconds"), std::string::npos) << server.log();
}

// Sixteen clients that log in and go quiet fill a server of sixteen
// slots: the seventeenth is told it is full until the idle limit passes on
// the server's clock, then served, while the quiet ones find their
// connections ended.
TEST_F(ServerLoop, SixteenIdleClientsNoLongerLockTheServer) {
  Options o;
  o.max_clients = 16;
  o.idle_s = 300;
  o.fake_clock = true;
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 16; i++) {
    idle.push_back(std::make_unique<Client>(server.port()));
    idle.back()->ready();
  }
  {
    Client refused(server.port());
    EXPECT_FALSE(refused.greet_unless_full());
  }
  // A connection arms its limit only once its thread is back waiting for
  // a request, which a loaded machine may delay past a move of the clock:
  // the clock moves on until each has ended, never a read on a connection
  // whose limit has not yet passed.
  for (auto& c : idle) {
    EXPECT_TRUE(ends_as_time_passes(server, c->cs(), 300001));
    EXPECT_EQ(read_to_end(c->cs()), "");
  }
  // Each try waits for the server's answer; the slots come back as the
  // server closes the quiet connections.
  std::unique_ptr<Client> next;
  for (int tries = 0; tries < 10000 && next == nullptr; tries++) {
    auto c = std::make_unique<Client>(server.port());
    if (c->greet_unless_full()) next = std::move(c);
  }
  ASSERT_NE(next, nullptr) << "no idle client's slot was given back";
  next->ready();
  EXPECT_EQ(next->request("Ping"), "");
  EXPECT_EQ(next->request("End"), "");
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.log().find("idle for 300 seconds"), std::string::npos);
}

// Before Authenticate a connection may make the server hold only a few MiB:
// a client that sends 16 MiB of one transaction before logging in is
// dropped on the parcel memory limit, and the next client is served.
TEST_F(ServerLoop, UnauthenticatedClientCannotMakeTheServerBufferMuch) {
  ServerChild server(Options{});
  ASSERT_NE(server.port(), 0);
  {
    Client greedy(server.port());
    greedy.greet();
    const std::string piece(1 << 20, 'g');
    u64 es = 0;
    for (int i = 0; i < 16 && es == 0; i++)
      es = tr_write(greedy.t(), 1, piece.data(), piece.size());
    if (es == 0) es = tr_flush(greedy.t(), 1);
    if (es) es_free(es);
    EXPECT_EQ(read_to_end(greedy.cs()), "");
  }
  Client next(server.port());
  next.ready();
  EXPECT_EQ(next.request("End"), "");
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.log().find("Out of parcel space."), std::string::npos) << server.log();
}

TEST_F(ServerLoop, OpenAndCloseReachTheStoreThroughServerAccess) {
  zn::fake_store_engine engine;
  Options o;
  o.engine = &engine;
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    c.ready();
    zn_settings* settings = zn_settings_create();
    rope* root = rope_create(nullptr);
    u32 count = 0;
    u64 compression = 0;
    EXPECT_EQ(text_of(zn_trans_open_client(c.t(), ZN_RECOVER_FOREGROUND, settings, &count,
                                           &compression, root)),
              "");
    EXPECT_NE(std::string(rope_cstr(root)).find("/store/"), std::string::npos);
    EXPECT_EQ(count, zn_settings_count(settings));
    EXPECT_EQ(text_of(zn_trans_close_client(c.t())), "");
    EXPECT_EQ(c.request("End"), "");
    rope_destroy(root);
    zn_settings_destroy(settings);
  }
  EXPECT_EQ(server.stop(), 0);
}

// A server half that fails with an exception of its own (here the store
// engine, under Open) costs its connection only: the loop logs it, gives
// back what the connection held and closes it; the next client is served
// and the server stops cleanly.
TEST_F(ServerLoop, ForeignExceptionInAHalfClosesOnlyItsConnection) {
  zn::fake_store_engine engine;
  engine.set_configure([](zn_settings*) { throw std::runtime_error("injected engine fault"); });
  Options o;
  o.engine = &engine;
  o.vserver_max = "1";
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    c.ready();
    EXPECT_EQ(c.request("Open").substr(0, 6), "10021:");
    EXPECT_TRUE(c.ended());
  }
  {
    // The only slot of the virtual server came back.
    Client next(server.port());
    next.ready();
    EXPECT_EQ(next.request("Ping"), "");
    EXPECT_EQ(next.request("End"), "");
  }
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.log();
  EXPECT_NE(log.find("Unexpected failure in transaction 'Open': injected engine fault"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The connection was aborted."), std::string::npos);
}

// A refused ZNP4Server reads "Cancelled" where its greeting would be; the
// transaction ends as any refusal does and the next request is served.
TEST_F(ServerLoop, RefusedZnp4RequestReadsCancelledAndTheConnectionGoesOn) {
  ServerChild server(Options{});
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    c.ready();
    for (const char* word : {"ZNP4Server", "ZNP4Source"}) {
      SCOPED_TRACE(word);
      std::string got;
      EXPECT_EQ(text_of(zn_trans_client_frame(c.t(),
                                              [&](u64*) {
                                                tr_write_string_eoc_x(c.t(), 0, word);
                                                tr_send_eot_x(c.t());
                                                tr_wait_eot_x(c.t());
                                                char text[ZN_TRANS_WORD_SIZE];
                                                zn_trans_read_word_x(c.t(), 0, text);
                                                got = text;
                                                tr_end_x(c.t());
                                              })),
                "");
      EXPECT_EQ(got, "Cancelled");
    }
    EXPECT_EQ(c.request("Ping"), "");
    EXPECT_EQ(c.request("End"), "");
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(ServerLoop, ClientOverTheLimitReadsExhausted) {
  Options o;
  o.max_clients = 1;
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  Client first(server.port());
  first.ready();
  {
    Client second(server.port());
    EXPECT_EQ(read_to_end(second.cs()), "ZNIP-EXHAUSTED\r\n");
  }
  EXPECT_EQ(first.request("End"), "");
  EXPECT_EQ(server.stop(), 0);
}

// Rows 18 to 20 reach the stream halves: a refused stream leaves the
// connection serving, a client that aborts in the middle of a write costs
// its connection only (its session ended, its store reference given back:
// the child's clean exit shows both), and the next connection stores a
// BLOB whole.
TEST_F(ServerLoop, StreamFaultsCostOneConnectionAndTheNextIsServed) {
  zn::fake_store_engine engine;
  Options o;
  o.engine = &engine;
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    c.ready();
    EXPECT_EQ(c.request("TransactionStart"), "");
    tr_set_channel_count(c.t(), 32);
    zn_stream_testing::request(c.t(), "CreateBLOB", "ReadOnly");
    EXPECT_EQ(zn_stream_testing::outcome(c.t()),
              "7: The server received an unsupported mode/access combination. Try upgrading "
              "the server.");
    zn_stream_testing::request(c.t(), "CreateBLOB", "WriteOnly");
    zn_stream_testing::command(c.t(), 2);
    zn_stream_testing::put_u64(c.t(), 7, 100);
    tr_write_x(c.t(), 8, "0123456789", 10);
    tr_flush_x(c.t(), 8);
    tr_send_eot_x(c.t());
    EXPECT_EQ(zn_stream_testing::outcome(c.t()), "aborted");
    EXPECT_TRUE(c.ended());
  }
  const std::string data = "a BLOB stored whole";
  std::string tag(zn::fake_store_engine::tag_width(), '\0');
  {
    Client c(server.port());
    c.ready();
    EXPECT_EQ(c.request("TransactionStart"), "");
    EXPECT_EQ(c.request("TransactionStart"),
              "10010: Invalid transaction order, \"TransactionStart\" cannot be called in this "
              "sequence.");
    tr_set_channel_count(c.t(), 32);
    zn_stream_testing::request(c.t(), "CreateBLOB", "WriteOnly");
    zn_stream_testing::command(c.t(), 2);
    zn_stream_testing::put_u64(c.t(), 7, data.size());
    tr_write_x(c.t(), 8, data.data(), data.size());
    tr_flush_x(c.t(), 8);
    zn_stream_testing::command(c.t(), 5);
    tr_wait_eot_x(c.t());
    EXPECT_EQ(text_of(zn_trans_receive_error(c.t(), 0, 1)), "");
    EXPECT_EQ(tr_read(c.t(), 4, tag.data(), tag.size()), tag.size());
    tr_send_eot_x(c.t());
    tr_end_x(c.t());
    EXPECT_EQ(c.request("TransactionFinish"), "");
    EXPECT_EQ(c.request("End"), "");
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(tag, zn::fake_store_engine::tag_of(data));
  const std::string log = server.log();
  EXPECT_NE(log.find("The transaction was aborted by the client."), std::string::npos) << log;
}

// Row 41 reaches WriteFile beneath the virtual server's FileWriteRoot: a
// refused path or block size is answered with its code and costs its
// connection only, and the next connection writes its file and goes on.
TEST_F(ServerLoop, WriteFileRefusalsCostOneConnectionAndTheNextIsServed) {
  zn::fake_store_engine engine;
  Options o;
  o.engine = &engine;
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  const std::string files = server.dir() + "/files/";
  ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((files + "fifo").c_str(), 0600), 0);
  // The client's text, its block size and the answer's code.
  const std::tuple<const char*, u32, const char*> refused[] = {
      {"../x", 512, "11:"}, {"/etc/x", 512, "11:"},  {"a/../../x", 512, "11:"},
      {"fifo", 512, "11:"}, {"big", 1u << 30, "8:"},
  };
  auto write = [&](Client& c, const char* path, u32 block_size) {
    zn_write_file_target target;
    target.path = path;
    target.block_size = block_size;
    zn_trans_write_file* w = nullptr;
    u64 es = zn_trans_write_file_open(c.t(), 0, target, &w);
    if (es == 0) es = zn_trans_write_file_write(w, "abc", 3);
    if (es == 0) es = zn_trans_write_file_close(w);
    if (w && !zn_trans_write_file_closed(w)) es = es_merge(es, zn_trans_write_file_close(w));
    zn_trans_write_file_destroy(w);
    return text_of(es);
  };
  for (const auto& [path, block_size, code] : refused) {
    SCOPED_TRACE(path);
    Client c(server.port());
    c.ready();
    EXPECT_EQ(c.request("TransactionStart"), "");
    EXPECT_EQ(write(c, path, block_size).substr(0, std::strlen(code)), code);
    EXPECT_TRUE(c.ended());
  }
  {
    Client c(server.port());
    c.ready();
    EXPECT_EQ(c.request("TransactionStart"), "");
    EXPECT_EQ(write(c, "kept", 100), "");
    EXPECT_EQ(c.request("Ping"), "");
    EXPECT_EQ(c.request("TransactionFinish"), "");
    EXPECT_EQ(c.request("End"), "");
  }
  std::ifstream kept(files + "kept");
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "abc");
  EXPECT_EQ(server.stop(), 0);
}

// The session's ending makes its work durable, so it answers
// TransactionFinish: an ending that failed reaches the client's half as
// the transaction's error, and the session is gone all the same (a new one
// starts). A connection that ends while it holds a session has no one to
// tell: its ending's failure is logged, and the store reference still goes
// back (the child's clean exit).
TEST_F(ServerLoop, SessionEndingFailureReachesTransactionFinish) {
  zn::fake_store_engine engine;
  zn::fake_store_engine::failures f;
  f.end = ZN_ERROR_STORE_IO;
  engine.set_failures(f);
  Options o;
  o.engine = &engine;
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    c.ready();
    EXPECT_EQ(c.request("TransactionStart"), "");
    EXPECT_EQ(text_of(zn_trans_transaction_finish_client(c.t())), "10007: Fake end failure.");
    EXPECT_EQ(c.request("TransactionStart"), "");
    EXPECT_EQ(c.request("End"), "");
  }
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.log();
  EXPECT_NE(log.find("Fake end failure."), std::string::npos) << log;
  EXPECT_NE(log.find("Error ending the session of a connection that ended without finishing it."),
            std::string::npos)
      << log;
}

// Row 43 reaches the ZNP4 target: a refused menu is answered and, after
// the source's cancel, the connection goes on; the next ZNP4Server stores
// its BLOB and the connection serves its next request.
TEST_F(ServerLoop, Znp4ServerStoresAndARefusalLeavesTheConnectionServing) {
  namespace w = zn_znp4_scripted;
  zn::fake_store_engine engine;
  zn::fake_parsed_side parsed(&engine);
  Options o;
  o.engine = &engine;
  ServerChild server(o);
  ASSERT_NE(server.port(), 0);
  const std::string data(3000, 'z');
  w::entry e;
  e.hash = zn_znp4_target_testing::md5(data);
  e.length = e.second = static_cast<u32>(data.size());
  auto open = [](transact_t* t) {
    w::client_version(t, 0, 5);
    tr_write_string_eoc_x(t, 0, "ZNP4Server");
    EXPECT_EQ(w::greeting(t), "ZNP4Server_V5");
    w::server_configuration(t);
  };
  {
    Client c(server.port());
    c.ready();
    EXPECT_EQ(c.request("TransactionStart"), "");
    tr_set_channel_count(c.t(), 32);
    open(c.t());
    w::entry wide = e;
    wide.hash = std::string(20, 'w');
    w::menu(c.t(), 5, w::OPEN | w::STORE | w::FINISH, 0, 3000, "", {wide});
    EXPECT_NE(w::read_menu_reply(c.t()).error.find("Incorrect hash length."), std::string::npos);
    w::cancel(c.t(), 10031, "refused");
    EXPECT_EQ(w::get(c.t(), 4, 4), 302u);
    w::get(c.t(), 4, 4);
    w::finish(c.t());
    open(c.t());
    w::menu(c.t(), 5, w::OPEN | w::STORE | w::FINISH, 0, 3000, "", {e});
    EXPECT_EQ(w::read_blocklet_request(c.t()).hashes, std::vector<std::string>{e.hash});
    w::blocklet_reply(c.t(), 5, 0, e, data);
    const w::menu_reply reply = w::read_menu_reply(c.t());
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.tag, zn::fake_store_engine::tag_of(data));
    w::finish(c.t());
    EXPECT_EQ(c.request("Ping"), "");
    EXPECT_EQ(c.request("TransactionFinish"), "");
    EXPECT_EQ(c.request("End"), "");
  }
  EXPECT_EQ(server.stop(), 0);
}

// The pool's operation logging decides whether a BLOB replicated in gets
// its "Replicated new" line in the server's log.
TEST_F(ServerLoop, Znp4ReplicatedLineFollowsThePoolsOperationLogging) {
  namespace w = zn_znp4_scripted;
  for (bool logging : {false, true}) {
    SCOPED_TRACE(logging ? "logging" : "quiet");
    zn::fake_store_engine engine;
    zn::fake_parsed_side parsed(&engine);
    engine.set_operation_logging(logging);
    Options o;
    o.engine = &engine;
    ServerChild server(o);
    ASSERT_NE(server.port(), 0);
    const std::string data(2000, 'r');
    w::entry e;
    e.hash = zn_znp4_target_testing::md5(data);
    e.length = e.second = static_cast<u32>(data.size());
    {
      Client c(server.port());
      c.ready();
      EXPECT_EQ(c.request("TransactionStart"), "");
      tr_set_channel_count(c.t(), 32);
      w::client_version(c.t(), 0, 5);
      tr_write_string_eoc_x(c.t(), 0, "ZNP4Server");
      EXPECT_EQ(w::greeting(c.t()), "ZNP4Server_V5");
      w::server_configuration(c.t());
      w::menu(c.t(), 5, w::OPEN | w::STORE | w::FINISH, 0, 2000, "", {e});
      EXPECT_EQ(w::read_blocklet_request(c.t()).hashes, std::vector<std::string>{e.hash});
      w::blocklet_reply(c.t(), 5, 0, e, data);
      EXPECT_EQ(w::read_menu_reply(c.t()).error, "");
      w::finish(c.t());
      EXPECT_EQ(c.request("TransactionFinish"), "");
      EXPECT_EQ(c.request("End"), "");
    }
    EXPECT_EQ(server.stop(), 0);
    const std::string line =
        "Replicated new BLOB " + zn_znp4_tag_hex(zn::fake_store_engine::tag_of(data)) + " from ";
    EXPECT_EQ(server.log().find(line) != std::string::npos, logging) << server.log();
  }
}

// The control rows over the loop. Status answers the values of every
// connection of the virtual server, the requester's own among them; a
// requester that stops reading its reply keeps no other client from
// connecting, working and leaving. Terminate spares the requester with id
// 0 and names an unknown id. ServerSet applies a valid pair of texts and
// closes the connection after one with a bad item, having applied none of
// it.
TEST_F(ServerLoop, ControlRowsReachTheServer) {
  ServerChild server(Options{});
  ASSERT_NE(server.port(), 0);
  {
    Client a(server.port());
    a.ready();
    Client b(server.port());
    b.ready();
    std::vector<zn_status_values> sets;
    ASSERT_EQ(text_of(zn_trans_status_client(a.t(), &sets)), "");
    ASSERT_EQ(sets.size(), 2u);
    int own = 0;
    for (const zn_status_values& set : sets) {
      ASSERT_NE(zn_status_find(set, "Virtual Server ID"), nullptr);
      EXPECT_EQ(*zn_status_find(set, "Virtual Server ID"), "default");
      if (const std::string* open = zn_status_find(set, ZN_STATUS_STORE_OPEN)) {
        own++;
        EXPECT_EQ(*open, "No");
        EXPECT_EQ(*zn_status_find(set, ZN_STATUS_SERVER_STATE), "Running");
      }
    }
    EXPECT_EQ(own, 1);

    // A Status request whose reply its client leaves unread.
    Client stalled(server.port());
    stalled.ready();
    tr_write_string_eoc_x(stalled.t(), 0, "Status");
    tr_send_eot_x(stalled.t());
    {
      Client c(server.port());
      c.ready();
      EXPECT_EQ(c.request("Ping"), "");
      EXPECT_EQ(c.request("End"), "");
      EXPECT_TRUE(c.ended());
    }
    tr_wait_eot_x(stalled.t());
    EXPECT_EQ(text_of(zn_trans_receive_error(stalled.t(), 0, 1)), "");
    EXPECT_EQ(text_of(zn_trans_status_read_reply(stalled.t(), &sets)), "");
    tr_end_x(stalled.t());
    EXPECT_GE(sets.size(), 3u);

    EXPECT_EQ(text_of(zn_trans_terminate_client(a.t(), 987654321)),
              "8: Connection identifier [987654321] not found.");
    EXPECT_EQ(text_of(zn_trans_terminate_client(a.t(), 0)), "");
    EXPECT_EQ(a.request("Ping"), "");

    std::string config = "x";
    EXPECT_EQ(text_of(zn_trans_server_get_client(a.t(), &config, true)), "");
    EXPECT_EQ(config, "");
    EXPECT_EQ(text_of(zn_trans_server_reopen_logs_client(a.t())), "");
    EXPECT_EQ(text_of(zn_trans_server_set_client(a.t(), "maxclients=20", "MaxClients=unlimited")),
              "");
    // The client half refuses a bad text itself: this one is sent by hand.
    const std::string refused = text_of(zn_trans_client_frame(a.t(), [&](u64* es) {
      tr_write_string_eoc_x(a.t(), 0, "ServerSet");
      tr_write_string_eoc_x(a.t(), 1, "NetworkLogSeverity=Debug_3:MaxClients=0");
      tr_write_string_eoc_x(a.t(), 2, "");
      tr_send_eot_x(a.t());
      tr_wait_eot_x(a.t());
      *es = zn_trans_receive_error(a.t(), 0, 1);
      tr_end_x(a.t());
    }));
    EXPECT_EQ(refused.rfind("9: Value must be greater than 0.", 0), 0u) << refused;
    EXPECT_TRUE(a.ended());
  }
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.log();
  EXPECT_NE(log.find("All connections have been sent a terminate signal."), std::string::npos);
  EXPECT_NE(log.find("Server setting MaxClients changed from 8 to 20."), std::string::npos);
  EXPECT_NE(log.find("VServer \"default\" setting MaxClients changed from unlimited to unlimited."),
            std::string::npos);
  EXPECT_EQ(log.find("changed from 20 to 0"), std::string::npos);
}

}  // namespace zn_server_test
}  // namespace
