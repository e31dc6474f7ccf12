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

#include "testsupport/build_tree.h"
#include "testsupport/loopback_host.h"
#include "tests/support/resolver_shim.h"
#include "tests/support/sim_program.h"

namespace {

#if defined(KORVANE_HOST_TOOL) && defined(KORVANE_SIM_TOOL)

// vexa-sim on `host`, an address of the test's own on loopback
// (loopback_host::Pick), with the user backup.
class Simulator : public sim_program::SimProgram {
 public:
  explicit Simulator(const std::string& host)
      : SimProgram(KORVANE_SIM_TOOL,
                   {"--bind", host, "--port", "10002", "--user", "backup:s3cret"}) {}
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

// One simulator serves the three runs: starting one costs more than a host
// run, most of all under a sanitizer.
TEST(HostServer, BothLibrariesOpenAndCloseAServerAndAWrongPasswordIsRefused) {
  const std::string address = loopback_host::Pick();
  ASSERT_FALSE(address.empty());
  Simulator sim(address);
  ASSERT_TRUE(sim.ready());
  const std::string name = "Korvane:srv1:" + address;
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
  HostRun r = host("--open " + name + " --user backup --password nope");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("= 2060029 (authorization failure)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("terminate() = 0"), std::string::npos) << r.out;
}

#endif

}  // namespace
