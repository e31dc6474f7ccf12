// The test server program as the block-store tests use it: started with a
// pipe as port file, echoing lines and transactions, stopped by SIGINT,
// SIGTERM and a second start refused on its PID file.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/build_tree.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
};

// Starts the program with extra arguments and reads its port through a
// pipe named as port file (0 when it ended without listening: its exit
// closes the pipe).
Program start(const std::vector<std::string>& extra, const std::string& dir) {
  Program p;
  p.dir = dir;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::vector<std::string> args = {HX_TEST_SERVER, "--port-file",
                                   "/dev/fd/" + std::to_string(fds[1]), "--log", dir + "/log"};
  args.insert(args.end(), extra.begin(), extra.end());
  p.pid = fork();
  if (p.pid == 0) {
    close(fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  FILE* f = fdopen(fds[0], "r");
  if (std::fscanf(f, "%d", &p.port) != 1) p.port = 0;
  std::fclose(f);
  return p;
}

int finish(Program& p) {
  int status = 0;
  EXPECT_EQ(waitpid(p.pid, &status, 0), p.pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ask(int fd, const std::string& line) {
  std::string l = line + "\n";
  if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "<write failed>";
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

std::string make_dir() {
  std::string templ = test_scratch::path("hx_test_server_XXXXXX");
  EXPECT_NE(mkdtemp(templ.data()), nullptr);
  return templ;
}

TEST(TestServerProgram, EchoesLinesAndStopsOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::string dir = make_dir();
    Program p = start({}, dir);
    ASSERT_GT(p.port, 0);
    int a = connect_to(p.port);
    ASSERT_GE(a, 0);
    EXPECT_EQ(ask(a, "  hello  "), "hello");
    close(a);
    kill(p.pid, sig);
    EXPECT_EQ(finish(p), 0);
    fs::remove_all(dir);
  }
}

TEST(TestServerProgram, ASecondInstanceOnThePidFileIsRefused) {
  std::string dir = make_dir();
  std::string pid = dir + "/server.pid";
  Program first = start({"--pid-file", pid}, dir);
  ASSERT_GT(first.port, 0);
  std::string dir2 = make_dir();
  Program second = start({"--pid-file", pid}, dir2);
  EXPECT_EQ(second.port, 0);
  EXPECT_EQ(finish(second), 1);
  kill(first.pid, SIGINT);
  EXPECT_EQ(finish(first), 0);
  EXPECT_FALSE(fs::exists(pid));  // deleted at destroy
  fs::remove_all(dir);
  fs::remove_all(dir2);
}

}  // namespace
