// The generic server on loopback. Every server_start runs in a child made
// before any thread of this process: the termination flags, the signal
// mask, the ids and the working directory it changes are process-wide and
// never reset. The child reports its bound port through a pipe from its
// periodic function; its log goes to a file read after it exited; the
// parent drives it with sockets and signals. Nothing waits on time: every
// step waits on a pipe, a socket or the child's exit.
#include "halvex/net/hx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_pid_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_istream.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ child side

int g_port_fd = -1;  // write end: the bound port, once
// The pipe carries one port value: the parent reads it once and then closes its end, so later
// periodic calls must not write again.
bool g_port_sent = false;
// The periodic function runs at least once a second, so logging on change keeps the log from
// filling with repeated counts.
u64 g_last_accepted = 0;  // logged when it changes
// Only its address is used, as a non-null diag for the records; the value means nothing.
int g_dummy_diag = 0;

// Works as the periodic function of the master, where server_get_port already returns the bound
// port. With port 0 configured the system picks the number, so this report is the parent's way to
// learn where to connect.
void report_port(server* s, u64 accepted) {
  if (!g_port_sent) {
    u16 port = server_get_port(s);
    (void)!write(g_port_fd, &port, sizeof port);
    g_port_sent = true;
  }
  // The count is compared with the last one logged, starting from 0, so a master that accepted
  // nothing writes no "accepted=" line. The filter test relies on that when it looks for
  // "accepted=1".
  if (accepted != g_last_accepted) {
    server_log(s->log, LOG_NOTICE, "accepted=%lu", static_cast<unsigned long>(accepted));
    g_last_accepted = accepted;
  }
}

// Echoes lines until the peer closes or the connection ends.
void echo(server*, cs_t* cs, log_object* log) {
  rope* line = rope_create(nullptr);
  // server_read_line strips the line feed and gives false for the end of the stream as well as for
  // a line over SERVER_LINE_MAX, so either one ends the echo.
  while (server_read_line(cs_get_input_stream(cs), line)) {
    rope_append_char(line, '\n');
    // The flush is needed on every line: the client waits for this reply before it sends more, and
    // a reply left in a buffer would block both sides.
    if (!cs_write(cs, rope_cstr(line), static_cast<i64>(rope_length(line))) || !cs_flush(cs)) break;
  }
  // Reached however the loop ends, so the log holds one such line for each connection that echo
  // served. Tests count these lines, or check that there are none.
  log_printf(log, LOG_NOTICE, nullptr, nullptr, 0, "echo done");
  rope_destroy(line);
}

// Writes until the write time-out cuts a peer that never reads.
void flood(server*, cs_t* cs, log_object* log) {
  std::string block(1 << 16, 'f');
  // The loop has no other exit than a failing cs_write. With a peer that does not read, the socket
  // buffers fill, the write blocks, and the write time-out or the deadline at termination makes it
  // fail.
  while (cs_write(cs, block.data(), static_cast<i64>(block.size()))) {
  }
  log_printf(log, LOG_NOTICE, nullptr, nullptr, 0, "flood cut");
}

// Serves transactions as the transaction test peer does.
void echo_transactions(server*, cs_t* cs, log_object*) {
  hx_ex_try([&] {
    transact_t* t = tr_create(cs);
    // The client side in ServesTransactionsOnClientThreads sets the same count of 32, and the
    // channel 3 it uses lies within it.
    tr_set_channel_count(t, 32);
    hx_test::TransactionPeer::echo_until_closed(t);
    tr_destroy(t);
  });
}

// The reject function for a connection over the client limit. The line feed lets the client's
// read_line return "busy", and the flush sends the text before the server closes the connection.
void say_busy(cs_t* cs) {
  cs_write(cs, "busy\n", 5);
  cs_flush(cs);
}

struct Config {
  std::function<void(server*)> configure;  // runs in the child
};

// The parent's handle on a forked master. It has no destructor: a test must call wait (or reap the
// pid itself) and remove dir, in that order, because the log and result are read from dir after
// the exit.
struct Child {
  pid_t pid = -1;
  u16 port = 0;
  std::string dir;  // scratch: log, result
  // Complete only after the child has exited, since the child flushes its log as one of its last
  // steps.
  std::string log() const {
    std::ifstream f(dir + "/server.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Holds "ok", or the error code, a space and the error text. It is empty while the child has not
  // written it, or if it left early through one of the _exit calls.
  std::string result() const {
    std::ifstream f(dir + "/result");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits for the exit; the exit status.
  int wait() {
    // To be called once per child: afterwards pid is -1, which waitpid would take to mean any
    // child of this process.
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    // A death by signal is mapped above the ordinary codes, so SIGKILL (9) gives 137 and cannot be
    // mistaken for the 0 or 1 of a finished server_start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// mkdtemp replaces the six X characters in place, which is why the string itself is passed through
// data() and then returned.
std::string make_dir() {
  std::string templ = test_scratch::path("hx_server_XXXXXX");
  EXPECT_NE(mkdtemp(templ.data()), nullptr);
  chmod(templ.c_str(), 0777);  // a master that dropped to nobody still logs here
  return templ;
}

// Forks a master: it starts the signal thread, configures a record (echo,
// port 0 of 127.0.0.1, all clients), runs server_start and writes the
// error's text to "result". The parent reads the bound port (0 when the
// child ended without listening).
// Descriptors a child's server took up on purpose (exhaust_descriptors).
std::vector<int> g_fillers;

// configure runs in the child after the fork. It can read the parent's variables, even through
// reference captures, because the child has a copy of the memory, but what it changes never
// reaches the parent. Pass wait_port as false when the start is expected to fail; the port then
// stays 0.
Child start_child(const std::function<void(server*)>& configure, bool wait_port = true) {
  Child c;
  c.dir = make_dir();
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  c.pid = fork();
  if (c.pid == 0) {
    close(fds[0]);
    g_port_fd = fds[1];
    ms_start_signal_thread();
    log_object* log = log_create(nullptr, nullptr, nullptr);
    std::string path = c.dir + "/server.log";
    // The codes 90, 91 and 92 mark trouble in the test's own child code, apart from the 0 and 1
    // that report the outcome of server_start.
    if (log_attach_file(log, path.c_str())) _exit(90);
    chmod(path.c_str(), 0666);
    // The assertions search the file for messages of several severities, so the level is set
    // explicitly and they do not depend on a default.
    log_set_level(log, LOG_FACILITY_FILE, LOG_DEBUG_3);
    server* s = server_parameters_create();
    s->log = log;
    s->initerr = os_create();
    s->diag = &g_dummy_diag;
    // The ropes exist before configure runs, so a test changes their text with rope_set_cstr.
    // Assigning a new rope to the field would leak the one made here.
    s->listen_ip = rope_create("127.0.0.1");
    s->server_ip = rope_create("*");
    s->client_ip = rope_create("*");
    s->server_dir = rope_create(c.dir.c_str());
    s->user = rope_create("*");
    s->group = rope_create("*");
    s->max_clients = 8;
    s->timeout_ms = 10000;
    // Bounds how long a client that is still connected can hold up the stop. Tests that stop with
    // clients open on purpose set it to 0.
    s->hard_timeout_s = 1;
    s->connection = echo;
    s->periodic = report_port;
    // Comes after the defaults so that a test can override any of them, and before server_start
    // because the record is read there.
    configure(s);
    // Blocks for the whole life of the master, and returns after the last client thread was reaped
    // or when the start failed.
    u64 es = server_start(s);
    // Writing the result needs descriptors, and so do the sanitizers'
    // checks: give back those the test took up.
    for (int fd : g_fillers) close(fd);
    // The temporary stream is closed at the end of this statement, which puts the text on disk;
    // _exit below would not flush it. The tests compare the first six characters, for example
    // "50006 ", with the code and its space.
    std::ofstream(c.dir + "/result")
        << (es ? std::to_string(es_code(es)) + " " + es_text(es, ES_LAYOUT_WIRE)
               : std::string("ok"));
    // _exit runs no destructors and no exit handlers, so log text still in a buffer would be lost
    // without this.
    log_flush(log);
    // _exit rather than exit, because the child is a copy of the test process: exit would run the
    // handlers and flush the stdio buffers it inherited from the parent.
    _exit(es ? 1 : 0);
  }
  // The parent must give up its own write end first. Otherwise the read below would never see the
  // end of the pipe when the child exits without listening, and the test would hang.
  close(fds[1]);
  if (wait_port) {
    u16 port = 0;
    ssize_t n;
    do {
      n = read(fds[0], &port, sizeof port);
    } while (n < 0 && errno == EINTR);
    // A child that ended without reporting closes the pipe, so read returns 0 and the port becomes
    // 0, which the tests check with ASSERT_NE before they connect.
    c.port = n == sizeof port ? port : 0;
  }
  close(fds[0]);
  return c;
}

// ------------------------------------------------------------ parent side

int connect_client(const char* ip, u16 port) {
  // A colon occurs in IPv6 text addresses and not in dotted IPv4 ones, so it is enough to choose
  // the family.
  bool v6 = std::strchr(ip, ':') != nullptr;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  }
  // Success means that the kernel completed the handshake, not that the server accepted or
  // approved the connection. A filtered client therefore still gets a descriptor here and notices
  // the refusal when it reads.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads up to a line feed or the end ("" at once for a closed peer).
std::string read_line(int fd) {
  // Reads byte by byte so that nothing after the line feed is consumed and the next call starts at
  // the next line. An unfinished last line is returned as it stands; an empty line and a closed
  // connection both give "".
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return out;
    out += c;
  }
  return out;
}

// A full round trip: once the reply is back, the connection function is known to be running for
// this client. Tests use that as their synchronisation point before they send a signal. The result
// is "" if the server closed the connection instead.
std::string ask(int fd, const std::string& line) {
  std::string l = line + "\n";
  EXPECT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  return read_line(fd);
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Binds to ::1 instead of just opening a socket, since a system can offer the IPv6 family and
// still have no loopback address configured. Port 0 avoids a clash with a port in use.
bool ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// ------------------------------------------------------------ read line

TEST(ServerReadLine, Table) {
  // Some byte strings are split in two literals because a hex escape takes all hex digits that
  // follow: "\x01b" would be the single byte 0x1b, not 0x01 and a "b". The last two cases sit on
  // either side of the limit: 65536 characters pass, 65537 are refused and leave the rope empty.
  struct Case {
    std::string bytes;
    bool ok;
    std::string line;
  } cases[] = {
      {"hello world\n", true, "hello world"},
      {"  padded \t \n", true, "padded"},
      {"a\x01\x7f\x80z\r\n", true, "az"},
      {std::string("a\xff\xfb\x01"
                   "b\n"),
       true, "ab"},  // IAC WILL option
      {std::string("a\xff\xfe\x22"
                   "b\n"),
       true, "ab"},  // IAC DONT option
      {std::string("a\xff\xf1"
                   "bc\n"),
       true, "abc"},  // IAC NOP: one byte only
      {"no line feed", false, ""},
      {"", false, ""},
      {std::string(SERVER_LINE_MAX, 'x') + "\n", true, std::string(SERVER_LINE_MAX, 'x')},
      {std::string(SERVER_LINE_MAX + 1, 'x') + "\n", false, ""},
  };
  for (const Case& c : cases) {
    i_stream* in = is_create();
    is_attach_bytes(in, reinterpret_cast<const u8*>(c.bytes.data()), c.bytes.size());
    // Starts with old text, so the cases that expect "" prove that a failed read empties the rope,
    // and the others that a line replaces what was there.
    rope* line = rope_create("stale");
    // The message shows 20 bytes at most, because two of the inputs are longer than 65536 bytes.
    EXPECT_EQ(server_read_line(in, line), c.ok) << c.bytes.substr(0, 20);
    EXPECT_EQ(std::string(rope_cstr(line)), c.line) << c.bytes.substr(0, 20);
    rope_destroy(line);
    is_destroy(in);
  }
}

// Each call must stop right behind its line feed, or the second line would be lost. The third call
// meets the end of the stream and returns false.
TEST(ServerReadLine, SuccessiveLines) {
  i_stream* in = is_create();
  is_attach_string(in, "one\ntwo\n");
  rope* line = rope_create(nullptr);
  ASSERT_TRUE(server_read_line(in, line));
  EXPECT_STREQ(rope_cstr(line), "one");
  ASSERT_TRUE(server_read_line(in, line));
  EXPECT_STREQ(rope_cstr(line), "two");
  EXPECT_FALSE(server_read_line(in, line));
  rope_destroy(line);
  is_destroy(in);
}

// ------------------------------------------------------------ parameters

void record(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
            const char* message) {
  // Keeps the level in front of the text, so the expected lines check severity and wording
  // together: banner lines have level 5 and parameter lines level 3.
  static_cast<std::vector<std::string>*>(arg)->push_back(std::to_string(level) + " " + message);
}

// No server is started; the record is only formatted. listen_ip is left unset to show that a null
// rope is listed as "*", and max_memory with all bits set appears as "No limit".
TEST(ServerParameters, LogAndPrintLines) {
  std::vector<std::string> lines;
  log_object* log = log_create(nullptr, nullptr, nullptr);
  log_set_callback(log, record, &lines);
  server* s = server_parameters_create();
  s->log = log;
  s->initerr = os_create();
  s->diag = &g_dummy_diag;
  s->server_ip = rope_create("127.0.0.*");
  s->client_ip = rope_create("*");
  s->server_dir = rope_create("/srv");
  s->user = rope_create("*");
  s->group = rope_create("#65534");
  s->port = 7001;
  s->max_clients = 4;
  s->max_memory = ~u64{0};
  s->logfile = "/var/log/x.log";
  s->pid_file = "/run/x.pid";
  s->port_timeout = 3;
  s->timeout_ms = 500;
  // This value appears in the printed listing as "HardTimeout s = 9" but not among the logged
  // lines, so the two expectations differ in more than column width.
  s->hard_timeout_s = 9;
  s->connection = echo;
  s->periodic = report_port;
  server_log_parameters(s);
  std::vector<std::string> want = {
      "5 [0] ==========(Generic Server Master Server Started)==========",
      "3 [0] Server name        = Generic Server",
      "3 [0] Background?        = No",
      "3 [0] Listen IP          = *",
      "3 [0] Server IP          = 127.0.0.*",
      "3 [0] Client IP          = *",
      "3 [0] Port               = 7001",
      "3 [0] Max clients        = 4",
      "3 [0] Max memory         = No limit",
      "3 [0] Server dir         = /srv",
      "3 [0] Logfile            = /var/log/x.log",
      "3 [0] PID file           = /run/x.pid",
      "3 [0] User               = *",
      "3 [0] Group              = #65534",
      "3 [0] Superuser?         = No",
      "3 [0] Port timeout       = 3",
      "3 [0] Timeout ms         = 500",
      "3 [0] Periodic fn?       = Yes",
      "3 [0] Setmem   fn?       = No",
  };
  // Compares the whole vector, so an extra, missing or reordered line fails as well as a changed
  // one.
  EXPECT_EQ(lines, want);
  lines.clear();
  server_log_stopped(s);
  EXPECT_EQ(lines, std::vector<std::string>(
                       {"5 [0] ==========(Generic Server Master Server Stopped)=========="}));

  o_stream* out = os_create();
  rope* text = rope_create(nullptr);
  os_attach_rope(out, text);
  server_print_parameters(out, s);
  // The stream may still hold text of its own, so it is flushed before the rope is read.
  os_flush(out);
  EXPECT_EQ(std::string(rope_cstr(text)),
            "Server Parameters\n-----------------\nServer name   = Generic Server\n"
            "Background?   = No\nListen IP     = *\nServer IP     = 127.0.0.*\n"
            "Client IP     = *\nPort          = 7001\nMax clients   = 4\n"
            "Max memory    = No limit\nServer dir    = /srv\nLogfile       = /var/log/x.log\n"
            "PID file      = /run/x.pid\nUser          = *\nGroup         = #65534\n"
            "Superuser?    = No\nPort timeout  = 3\nTimeout ms    = 500\nHardTimeout s = 9\n"
            "Periodic fn?  = Yes\nSetmem   fn?  = No\n");
  os_destroy(out);
  rope_destroy(text);
  // initerr and the log belong to the caller and need their own calls, while server_destroy frees
  // the ropes assigned above.
  os_destroy(s->initerr);
  server_destroy(s);
  log_destroy(log);
}

// ------------------------------------------------------------ serving

// Two clients fill MaxClients 2; the third is logged, handed to the reject
// function and closed. SIGINT then stops the master softly: both clients
// get the hard time-out (0 s here) as deadline, which wakes their waiting
// reads, and the start returns once they ended.
TEST(Server, ClientLimitThenSoftStop) {
  Child c = start_child([](server* s) {
    s->max_clients = 2;
    s->reject = say_busy;
    s->hard_timeout_s = 0;
  });
  ASSERT_NE(c.port, 0);
  int a = connect_client("127.0.0.1", c.port);
  int b = connect_client("127.0.0.1", c.port);
  // The two replies show that both clients are being served, so both slots are taken when the
  // third connection arrives.
  EXPECT_EQ(ask(a, "one"), "one");
  EXPECT_EQ(ask(b, "two"), "two");
  int third = connect_client("127.0.0.1", c.port);
  // The first read returns the text sent by say_busy; the second returns "" because the server
  // closed the connection behind it.
  EXPECT_EQ(read_line(third), "busy");
  EXPECT_EQ(read_line(third), "");  // closed
  close(third);
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait(), 0) << c.result();
  // Closed only after the child has exited. Closing earlier would end the echo loops through the
  // end of the stream, and the test would no longer show that the deadline wakes the waiting
  // reads.
  close(a);
  close(b);
  std::string log = c.log();
  EXPECT_TRUE(contains(log,
                       "The master server hit its client limit of 2. As a result, the master "
                       "server terminated a connection."))
      << log;
  EXPECT_TRUE(contains(log,
                       "Received SOFT termination signal. Cancelling operations before "
                       "shutting down ..."));
  EXPECT_TRUE(contains(log, "Termination signal: "));
  // Moving the position one past each hit lets the next search find a later occurrence instead of
  // the same one; the two served clients give a count of 2.
  std::string::size_type n = 0, at = 0;
  while ((at = log.find("Terminating client.", at)) != std::string::npos) ++n, ++at;
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(contains(log, "(127.0.0.1:"));  // "(peer) connected."
  fs::remove_all(c.dir);
}

TEST(Server, HardStopLogsTheHardText) {
  // The same orderly stop as with SIGINT, here with one idle client whose deadline of 0 seconds
  // passes at once; the logged text is what tells the two signals apart.
  Child c = start_child([](server* s) { s->hard_timeout_s = 0; });
  ASSERT_NE(c.port, 0);
  int a = connect_client("127.0.0.1", c.port);
  EXPECT_EQ(ask(a, "x"), "x");
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.result();
  close(a);
  EXPECT_TRUE(contains(c.log(), "Received HARD termination signal. Immediately shutting down ..."));
  fs::remove_all(c.dir);
}

TEST(Server, FiltersRefuseBeforeTheConnectionFunction) {
  struct Case {
    const char *server_ip, *client_ip, *text;
  } cases[] = {
      {"*", "10.1.2.3",
       "because the client's IP address did not match the master server's "
       "Client IP pattern of \"10.1.2.3\"."},
      {"10.1.2.3", "*",
       "because the server's IP address did not match the master server's IP "
       "pattern of\"10.1.2.3\"."},
  };
  for (const Case& k : cases) {
    Child c = start_child([&](server* s) {
      rope_set_cstr(s->server_ip, k.server_ip);
      rope_set_cstr(s->client_ip, k.client_ip);
    });
    ASSERT_NE(c.port, 0);
    int a = connect_client("127.0.0.1", c.port);
    // The connect itself succeeded, because the filters are applied to a connection already
    // accepted; the refusal shows as a stream that ends without a reply.
    EXPECT_EQ(ask(a, "hello"), "");  // closed without an echo
    close(a);
    kill(c.pid, SIGINT);
    EXPECT_EQ(c.wait(), 0);
    std::string log = c.log();
    EXPECT_TRUE(contains(log, std::string("The server rejected a connection from 127.0.0.1 to "
                                          "127.0.0.1 ") +
                                  k.text))
        << log;
    // A refused connection is not counted as accepted, and the missing "echo done" shows that the
    // connection function never ran for it.
    EXPECT_FALSE(contains(log, "accepted=1"));
    EXPECT_FALSE(contains(log, "echo done"));
    fs::remove_all(c.dir);
  }
}

// "*" listens dual-stack; an IPv4 client is an IPv4 peer, so an IPv4
// client filter applies to it.
TEST(Server, AnIpv4ClientOfTheWildcardMatchesAnIpv4Filter) {
  Child c = start_child([](server* s) {
    // On a dual-stack socket the system presents an IPv4 client as ::ffff:127.0.0.1. The filter
    // below matches only if the server compares the plain IPv4 form.
    rope_set_cstr(s->listen_ip, "*");
    rope_set_cstr(s->client_ip, "127.0.0.1");
  });
  ASSERT_NE(c.port, 0);
  int a = connect_client("127.0.0.1", c.port);
  ASSERT_GE(a, 0);
  EXPECT_EQ(ask(a, "v4"), "v4");
  close(a);
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait(), 0) << c.result();
  fs::remove_all(c.dir);
}

TEST(Server, AnIpv6ClientMatchesAnIpv6Filter) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Child c = start_child([](server* s) {
    rope_set_cstr(s->listen_ip, "::1");
    rope_set_cstr(s->client_ip, "::1");
  });
  ASSERT_NE(c.port, 0) << c.result();
  int a = connect_client("::1", c.port);
  ASSERT_GE(a, 0);
  EXPECT_EQ(ask(a, "v6"), "v6");
  close(a);
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait(), 0) << c.result();
  fs::remove_all(c.dir);
}

// MaxClients 0 serves each connection on the master thread, one after the
// other.
TEST(Server, MaxClientsZeroServesInline) {
  // With no client threads the echo function occupies the master itself until its connection ends.
  Child c = start_child([](server* s) { s->max_clients = 0; });
  ASSERT_NE(c.port, 0);
  for (const char* word : {"first", "second"}) {
    int a = connect_client("127.0.0.1", c.port);
    EXPECT_EQ(ask(a, word), word);
    // The close ends the echo loop and lets the master return to accepting; without it the second
    // client would connect but never get a reply.
    close(a);
  }
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait(), 0) << c.result();
  std::string log = c.log();
  std::string::size_type n = 0, at = 0;
  while ((at = log.find("echo done", at)) != std::string::npos) ++n, ++at;
  EXPECT_EQ(n, 2u) << log;
  fs::remove_all(c.dir);
}

// A client thread carries whole transactions: the block store's server
// and the test server program serve this way.
TEST(Server, ServesTransactionsOnClientThreads) {
  Child c = start_child([](server* s) { s->connection = echo_transactions; });
  ASSERT_NE(c.port, 0);
  cs_t* cs = nullptr;
  u64 es = cs_connect("127.0.0.1", c.port, 10000, nullptr, nullptr, &cs);
  ASSERT_EQ(es, 0u) << es_text(es, ES_LAYOUT_LINE);
  transact_t* t = tr_create(cs);
  tr_set_channel_count(t, 32);
  // Two rounds on one connection show that the server's side goes on to a further transaction
  // after the first has ended.
  for (int round = 0; round < 2; ++round) {
    void* back = nullptr;
    u64 n = 0;
    // hx_ex_try returns null when the body ran to its end, so the ASSERT below turns an exception
    // from any of the calls inside into a test failure.
    const char* id = hx_ex_try([&] {
      // The order matters: the text and the end of transmission go out first, then the peer's own
      // end is awaited, and only then is the whole echo available to read on channel 3.
      tr_write_string_x(t, 3, "ping");
      tr_send_eot_x(t);
      tr_wait_eot_x(t);
      back = tr_read_available_x(t, 3, &n);
      tr_end_x(t);
    });
    ASSERT_EQ(id, nullptr);
    ASSERT_NE(back, nullptr);
    // The block is taken with an explicit length of 4, as nothing here promises a terminating
    // zero. It is the caller's to free, in each round.
    EXPECT_EQ(std::string(static_cast<char*>(back), 4), "ping");
    mb_free(back);
  }
  // The transaction object was created on top of cs, so it is destroyed first.
  tr_destroy(t);
  cs_destroy(cs);
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait(), 0) << c.result();
  fs::remove_all(c.dir);
}

TEST(Server, AClientThatNeverReadsIsCutAtTheWriteTimeOut) {
  Child c = start_child([](server* s) {
    s->connection = flood;
    // Short, so that the blocked write fails soon; with the 10000 ms set in start_child it would
    // wait much longer.
    s->timeout_ms = 200;
  });
  ASSERT_NE(c.port, 0);
  int a = connect_client("127.0.0.1", c.port);
  int small = 4096;
  // A small receive buffer takes up less of the flood, so the server's writes block sooner.
  setsockopt(a, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The server ends the connection by itself: the end of the stream comes
  // after whatever was buffered.
  char buf[65536];
  ssize_t n;
  // Read nothing until the server gave up: wait for its close by peeking
  // at the end only after it logged; the log is read after the stop.
  do {
    // MSG_PEEK waits for the flood to arrive but leaves the bytes queued, so no room is made and
    // the server's writes still run into a full buffer.
    n = recv(a, buf, sizeof buf, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait(), 0) << c.result();
  // Closed after the child's exit, so the flood cannot have been ended by this side closing the
  // connection.
  close(a);
  EXPECT_TRUE(contains(c.log(), "flood cut"));
  fs::remove_all(c.dir);
}

// Descriptors run out while a connection is pending: every accept fails
// and the socket stays readable. Each failure is followed by a pause of a
// second instead of the next round at once.
int g_pauses = 0;
// Takes the place of the real pause and returns at once, so the test does not spend the seconds.
// An unexpected length ends the child with 92, which the parent sees as its exit status. The third
// call requests a soft termination, so the accept loop ends after three failures.
u64 count_pause(u64 ms) {
  if (ms != 1000) _exit(92);
  if (++g_pauses == 3) ms_request_soft_termination(SIGINT);
  return 0;
}
void exhaust_descriptors(server* s, u64 accepted) {
  // Reports first, while the master still works normally. The parent's connection can complete in
  // the kernel's listen queue, and needs a descriptor in the child only when it is accepted.
  report_port(s, accepted);
  static bool done = false;
  if (done) return;
  // The periodic function is called again and again, but the descriptors need to be taken just
  // once.
  done = true;
  // Fill every free descriptor below a low limit.
  struct rlimit lim = {64, 64};
  // The low limit keeps the loop short: at most 64 opens succeed before one fails. Descriptors
  // that are already open, such as the listener and the log, stay usable.
  setrlimit(RLIMIT_NOFILE, &lim);
  // The numbers are kept because start_child must close them after server_start, before it can
  // open the result file.
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) g_fillers.push_back(fd);
}

TEST(Server, AFailingAcceptPausesBeforeTheNextRound) {
  Child c = start_child([](server* s) {
    s->periodic = exhaust_descriptors;
    // Set in the child, before server_start, as the pause function has to be in place in the
    // process that runs the accept loop.
    server_set_accept_pause(count_pause);
  });
  ASSERT_NE(c.port, 0);
  int a = connect_client("127.0.0.1", c.port);  // stays pending
  // No signal is sent from here: the child stops itself through count_pause.
  EXPECT_EQ(c.wait(), 0) << c.result();
  close(a);
  std::string log = c.log();
  std::string::size_type n = 0, at = 0;
  while ((at = log.find("Error accepting a TCP inbound connection (master server).", at)) !=
         std::string::npos)
    ++n, ++at;
  // One error line for each of the three pauses. A larger number would mean that some failure was
  // followed by another round without a pause.
  EXPECT_EQ(n, 3u) << log;
  fs::remove_all(c.dir);
}

// ------------------------------------------------------------ start failures

TEST(Server, ASecondStartOnAHeldPidFileIsRefused) {
  std::string dir = make_dir();
  std::string pid_path = dir + "/server.pid";
  // The record keeps the pointer and not a copy of the text, so the string must live as long as
  // the server. Being static, it can also be used in the lambdas without a capture.
  static std::string s_pid;
  s_pid = pid_path;
  Child first = start_child([](server* s) { s->pid_file = s_pid.c_str(); });
  // The port is reported from the accept loop, which starts after the PID file is locked. A
  // nonzero port therefore also proves that the first master holds the lock.
  ASSERT_NE(first.port, 0);
  // Both masters let the system choose a port, so they cannot collide there; the PID file is the
  // one thing they share.
  Child second = start_child([](server* s) { s->pid_file = s_pid.c_str(); }, false);
  EXPECT_EQ(second.wait(), 1);
  std::string r = second.result();
  EXPECT_EQ(r.substr(0, 6), "50006 ") << r;
  EXPECT_TRUE(contains(r, "The server's PID file \"" + pid_path + "\" contains a PID value of " +
                              std::to_string(first.pid) +
                              " and a process with that PID exists. In addition, the PID file is "
                              "locked."))
      << r;
  EXPECT_TRUE(contains(r, "Cannot start server as a server is already running!"));
  EXPECT_TRUE(contains(r, "Error starting the server."));
  kill(first.pid, SIGINT);
  EXPECT_EQ(first.wait(), 0) << first.result();
  fs::remove_all(dir);
  fs::remove_all(second.dir);
  fs::remove_all(first.dir);
}

TEST(Server, ABusyPortFailsAfterThePortTimeOut) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  // The holder was bound to port 0, so the number the system gave it has to be asked for before it
  // can be passed to the server.
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  static u16 s_port;
  s_port = ntohs(a.sin_port);
  Child c = start_child(
      [](server* s) {
        s->port = s_port;
        // The server retries a busy port for this many seconds before it gives up; one second
        // keeps the test short and still goes through the retry.
        s->port_timeout = 1;
      },
      false);
  EXPECT_EQ(c.wait(), 1);
  std::string r = c.result();
  EXPECT_TRUE(contains(r, "Error creating server socket.\n-\nError starting the server.")) << r;
  // Stays open until the child has exited, so that none of the retries finds the port free.
  close(holder);
  fs::remove_all(c.dir);
}

TEST(Server, NeedsSuperuserRefusedWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "run as root to change ids";
  Child c = start_child(
      [](server* s) {
        s->needs_superuser = true;
        // The child gives up root itself, before server_start makes its check. Called as root,
        // setuid changes the real, effective and saved ids together. The result can still be
        // written because make_dir opened the directory to everyone.
        if (setuid(65534) != 0) _exit(91);
      },
      false);
  EXPECT_EQ(c.wait(), 1);
  std::string r = c.result();
  EXPECT_EQ(r.substr(0, 6), "50016 ") << r;
  EXPECT_TRUE(contains(r, "requires superuser powers")) << r;
  fs::remove_all(c.dir);
}

// ------------------------------------------------------------ privileges

std::string g_ids_file;  // where the periodic check writes the ids

// Runs inside the master after its change of group and user, so it records the ids that clients
// would be served under, in a fixed order: three user ids, three group ids, the supplementary
// groups.
void record_ids(server* s, u64 accepted) {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  getresuid(&ru, &eu, &su);
  getresgid(&rg, &eg, &sg);
  gid_t groups[64];
  int n = getgroups(64, groups);
  std::ostringstream o;
  o << ru << " " << eu << " " << su << " " << rg << " " << eg << " " << sg << " groups";
  for (int i = 0; i < n; ++i) o << " " << groups[i];
  // Tries to regain root for real instead of deducing it from the ids. It comes after they were
  // read, because a successful call may change them.
  o << " setuid0=" << (setuid(0) == 0 ? "yes" : "no");
  std::ofstream(g_ids_file) << o.str();
  // Reports the port last: when the parent has received it, the ids file is already written and
  // closed, and the child can be stopped.
  report_port(s, accepted);
}

TEST(ServerPrivileges, DropsToUserAndGroupWithTheirGroupsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "run as root to change ids";
  struct passwd* pw = getpwnam("nobody");
  struct group* gr = getgrnam("nogroup");
  if (!pw || !gr) GTEST_SKIP() << "no nobody/nogroup";
  // The second case changes the group alone: the user ids stay 0, the supplementary groups shrink
  // to the new group, and setuid(0) still succeeds. A null ids stands for the text computed below.
  struct Case {
    const char *user, *group, *ids;
  } cases[] = {
      {"nobody", "nogroup", "65534 65534 65534 65534 65534 65534 groups 65534 setuid0=no"},
      {"*", "nogroup", "0 0 0 65534 65534 65534 groups 65534 setuid0=yes"},
      {"*", "*", nullptr},  // nothing changes: as this process
  };
  std::string unchanged;
  {
    // Builds the text that record_ids would write for this process. The leading zeros rest on the
    // check for root above, and the effective group id also stands in for the saved one.
    gid_t groups[64];
    int n = getgroups(64, groups);
    std::ostringstream o;
    o << "0 0 0 " << getgid() << " " << getegid() << " " << getegid() << " groups";
    for (int i = 0; i < n; ++i) o << " " << groups[i];
    o << " setuid0=yes";
    unchanged = o.str();
  }
  for (const Case& k : cases) {
    std::string dir = make_dir();
    // Set before the fork, so the child's copy of the variable already holds the path.
    g_ids_file = dir + "/ids";
    Child c = start_child([&](server* s) {
      rope_set_cstr(s->user, k.user);
      rope_set_cstr(s->group, k.group);
      s->periodic = record_ids;
    });
    ASSERT_NE(c.port, 0) << c.result();
    kill(c.pid, SIGINT);
    EXPECT_EQ(c.wait(), 0) << c.result();
    std::ifstream f(g_ids_file);
    std::string ids;
    std::getline(f, ids);
    EXPECT_EQ(ids, k.ids ? k.ids : unchanged) << k.user << "/" << k.group;
    fs::remove_all(dir);
    fs::remove_all(c.dir);
  }
}

TEST(ServerPrivileges, AnUnknownGroupFailsTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "run as root to change ids";
  // The group is changed after binding but before accepting, so the periodic function never runs
  // and no port is reported.
  Child c = start_child([](server* s) { rope_set_cstr(s->group, "no-such-group-hx"); }, false);
  EXPECT_EQ(c.wait(), 1);
  std::string r = c.result();
  EXPECT_EQ(r.substr(0, 6), "50005 ") << r;
  // The texts run from the cause to the outer context with a "-" line between them, so this checks
  // the step that failed as well as the reason.
  EXPECT_TRUE(contains(r,
                       "The group \"no-such-group-hx\" does not exist.\n-\nError changing "
                       "master server process's GID."))
      << r;
  fs::remove_all(c.dir);
}

// ------------------------------------------------------------ stop

struct StopRun {
  std::string out;
  u64 problems = 0;
};

StopRun run_stop(const std::vector<const char*>& names, const char* env, u32 severity) {
  // A copy, so that the terminating null server_stop needs can be added without changing the
  // caller's list.
  std::vector<const char*> list = names;
  list.push_back(nullptr);
  o_stream* out = os_create();
  rope* text = rope_create(nullptr);
  os_attach_rope(out, text);
  server_stop_status status{0};
  // Returns after the signalled process has ended, or at once with a report if there is nothing to
  // signal, so the caller must not hold up the end of that process.
  server_stop(out, &status, list.data(), env, nullptr, "Test Server", severity);
  os_flush(out);
  // Copies the text out of the rope before the rope is destroyed below.
  StopRun r{rope_cstr(text), status.problems};
  os_destroy(out);
  rope_destroy(text);
  return r;
}

TEST(ServerStop, StopsARunningMasterSoftAndHard) {
  std::string dir = make_dir();
  static std::string s_pid;
  s_pid = dir + "/master.pid";
  for (u32 severity : {SERVER_STOP_SOFT, SERVER_STOP_HARD}) {
    Child c = start_child([](server* s) { s->pid_file = s_pid.c_str(); });
    ASSERT_NE(c.port, 0);
    // server_stop waits until the process has ended; reaped beside, so
    // that the end is seen however it is watched.
    int status = 0;
    // Calls waitpid directly and leaves c.pid unchanged, because the assertions below still need
    // the number for the expected text.
    std::thread reaper([&] { waitpid(c.pid, &status, 0); });
    StopRun r = run_stop({s_pid.c_str()}, nullptr, severity);
    // After the join, status can be read without a race, and the process has a single thread again
    // before the next round forks.
    reaper.join();
    EXPECT_EQ(r.problems, 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "Using PID file \"" + s_pid + "\".")) << r.out;
    EXPECT_TRUE(
        contains(r.out, severity == SERVER_STOP_SOFT
                            ? "The Test Server will stop after cancelling any current operations..."
                            : "The Test Server will stop immediately..."));
    EXPECT_TRUE(contains(r.out, "(PID=" + std::to_string(c.pid) + ") was successfully stopped."));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(contains(c.log(), severity == SERVER_STOP_SOFT ? "SOFT" : "HARD"));
    // The reaper has already collected this child, so its number must not be waited for or
    // signalled any more.
    c.pid = -1;
    fs::remove_all(c.dir);
  }
  fs::remove_all(dir);
}

// A master that ended is stopped, whether or not its parent has reaped it
// yet: the stop returns while the master is still this test's unreaped
// child (it used to wait for the reaping, that is forever here).
TEST(ServerStop, AnEndedMasterIsStoppedBeforeItsParentReapsIt) {
  std::string dir = make_dir();
  static std::string s_pid;
  s_pid = dir + "/master.pid";
  Child c = start_child([](server* s) { s->pid_file = s_pid.c_str(); });
  ASSERT_NE(c.port, 0);
  StopRun r = run_stop({s_pid.c_str()}, nullptr, SERVER_STOP_HARD);
  EXPECT_EQ(r.problems, 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "(PID=" + std::to_string(c.pid) + ") was successfully stopped."));
  // The ended child was kept as a zombie during the stop, so its exit status can still be
  // collected here and shows an orderly end.
  EXPECT_EQ(c.wait(), 0);
  fs::remove_all(c.dir);
  fs::remove_all(dir);
}

// A stale PID file naming a live process that does not hold its lock:
// nothing is signalled, the report says so.
TEST(ServerStop, AStaleFileLeavesAnUnrelatedProcessAlone) {
  std::string dir = make_dir();
  // Keeps the bystander alive: it blocks reading until the last write end of this pipe is closed.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t bystander = fork();
  if (bystander == 0) {
    // The child must close its own copy of the write end, or its read would never see the end of
    // the pipe.
    close(go[1]);
    char c;
    while (read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    // An unusual code, so that the check at the end can tell its own exit from a death by signal.
    _exit(7);
  }
  close(go[0]);
  std::string pid_path = dir + "/stale.pid";
  std::string content = std::to_string(bystander);
  // Pads the digits with zero bytes to a length of 50: a PID of 1234 is followed by 46 of them,
  // with no line feed.
  content.resize(50, '\0');
  std::ofstream(pid_path, std::ios::binary) << content;
  // The PID belongs to a live process, so its existence alone would not stop the signal. What
  // protects the bystander is that nobody holds a lock on this file.
  StopRun r = run_stop({pid_path.c_str()}, nullptr, SERVER_STOP_HARD);
  EXPECT_EQ(r.problems, 1u);
  EXPECT_TRUE(contains(r.out, "S: The PID file contained a PID value of " +
                                  std::to_string(bystander) +
                                  ".\n   However, that process does not hold the PID file's lock"))
      << r.out;
  close(go[1]);  // the bystander ends by itself, untouched
  int status = 0;
  ASSERT_EQ(waitpid(bystander, &status, 0), bystander);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  fs::remove_all(dir);
}

TEST(ServerStop, ReportsThatFindNoServer) {
  std::string dir = make_dir();
  std::string bad = dir + "/bad.pid";
  // Starts with digits but is no decimal number as a whole, so a parser that stopped at the first
  // letter would wrongly take it for PID 12.
  std::ofstream(bad) << "12ab\n";
  std::string empty = dir + "/empty.pid";
  std::ofstream(empty) << "";
  setenv("HX_SERVER_TEST_PID", (dir + "/missing.pid").c_str(), 1);
  // Both a variable with a missing file and an unusable name are given. The single problem and the
  // exact text below show that the search ends at the variable and never looks at bad.pid.
  StopRun r = run_stop({bad.c_str()}, "HX_SERVER_TEST_PID", SERVER_STOP_SOFT);
  unsetenv("HX_SERVER_TEST_PID");
  EXPECT_EQ(r.problems, 1u);
  EXPECT_EQ(r.out,
            "S: The environment variable HX_SERVER_TEST_PID was found\n   and translated to \"" +
                dir +
                "/missing.pid\".\n   However, that file does not exist.\n   This "
                "suggests that the environment variable\n   does not point to the PID "
                "file.\n");
  r = run_stop({bad.c_str()}, nullptr, SERVER_STOP_SOFT);
  EXPECT_EQ(r.problems, 1u);
  EXPECT_TRUE(contains(r.out, "However, the PID file's first line did not consist of a decimal\n"))
      << r.out;
  r = run_stop({empty.c_str()}, nullptr, SERVER_STOP_SOFT);
  EXPECT_TRUE(contains(r.out, "S: The Test Server was not running (PID file is empty).\n"))
      << r.out;
  // An unset variable is no problem in itself; the search goes on to the names. Several places are
  // tried for this one, yet the failure counts once.
  r = run_stop({"hx-no-such-file.pid"}, "HX_SERVER_TEST_UNSET", SERVER_STOP_SOFT);
  EXPECT_EQ(r.problems, 1u);
  EXPECT_TRUE(contains(r.out,
                       "S: Could not find a PID file to identify the Test Server process to "
                       "stop.\n"))
      << r.out;
  // The report lists the paths that were tried, and the slash shows that the relative name was
  // made absolute.
  EXPECT_TRUE(contains(r.out, "/hx-no-such-file.pid\"\n"));
  fs::remove_all(dir);
}

}  // namespace
