// The host harness against the appliance simulator, as two separate
// programs: each plug-in library opens and closes a storage server with a
// credential, and a wrong password is refused in words.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/resolver_shim.h"

namespace {

#if defined(KORVANE_HOST_TOOL) && defined(KORVANE_SIM_TOOL)

// Runs vexa-sim and waits for its "listening on" line: the service accepts
// connections from then on.
class Simulator {
 public:
  // `host` is an address of the test's own on loopback, so the fixed message
  // port cannot clash with other tests running at the same time.
  explicit Simulator(const char* host) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string preload = resolver_shim::Preload();
    pid_ = fork();
    if (pid_ == 0) {
      setenv("LD_PRELOAD", preload.c_str(), 1);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(KORVANE_SIM_TOOL, KORVANE_SIM_TOOL, "--bind", host, "--port", "10002", "--user",
            "backup:s3cret", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256];
    while (out_ != nullptr && fgets(line, sizeof(line), out_) != nullptr) {
      if (std::string(line).find("listening on") != std::string::npos) {
        ready_ = true;
        break;
      }
    }
  }
  ~Simulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
};

struct HostRun {
  int status;
  std::string out;
};

HostRun host(const std::string& args) {
  std::string cmd = "KORVANE_PLUGIN_LOG=disable " + resolver_shim::ShellPrefix() +
                    KORVANE_HOST_TOOL + " " + args + " 2>&1";
  HostRun r{-1, ""};
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[512];
  while (fgets(buf, sizeof(buf), f) != nullptr) r.out += buf;
  r.status = pclose(f);
  return r;
}

TEST(HostServer, BothLibrariesOpenAndCloseAServer) {
  Simulator sim("127.0.0.41");
  ASSERT_TRUE(sim.ready());
  const std::string name = "Korvane:srv1:127.0.0.41";
  for (const char* lib : {KORVANE_MT_LIB, KORVANE_ST_LIB}) {
    HostRun r = host(std::string("--plugin ") + lib + " --open " + name +
                     " --user backup --password s3cret");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("open_server(\"" + name + "\", user \"backup\") = 0 (OK)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("close_server() = 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("terminate() = 0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "the password must never be shown";
  }
}

TEST(HostServer, WrongPasswordIsRefusedInWords) {
  Simulator sim("127.0.0.42");
  ASSERT_TRUE(sim.ready());
  HostRun r = host("--open Korvane:srv1:127.0.0.42 --user backup --password nope");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("= 2060029 (authorization failure)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("terminate() = 0"), std::string::npos) << r.out;
}

#endif

}  // namespace
