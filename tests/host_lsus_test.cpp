// The host harness's lsus command against the appliance simulator, as two
// separate programs: each plug-in library lists the server's LSUs with
// their properties, retention and replication partners, at the interface
// versions that offer them.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/build_tree.h"
#include "testsupport/loopback_host.h"
#include "tests/support/resolver_shim.h"
#include "tests/support/sim_program.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace host_lsus_test {

#if defined(KORVANE_HOST_TOOL) && defined(KORVANE_SIM_TOOL)

// vexa-sim on `host` with two LSUs: lsu1 a quarter full, with retention and
// a partner on each side; lsu2 without capacity or partners. Stopped at the
// end.
class Simulator : public sim_program::SimProgram {
 public:
  explicit Simulator(const std::string& host)
      : SimProgram(
            KORVANE_SIM_TOOL,
            {"--bind", host, "--port", "10002", "--user", "backup:s3cret", "--lsu", "lsu1:1000:250",
             "--lsu", "lsu2:0", "--lsu-worm", "lsu1:5:86400:604800", "--repl-partner",
             "lsu1:source:srv:host:plsu", "--repl-partner", "lsu1:target:tgt:h2:tlsu"}) {}
};

struct HostRun {
  int exit_code = -1;
  std::string out;
};

HostRun Host(const std::string& args) {
  const std::string cmd = "KORVANE_PLUGIN_LOG=disable KORVANE_HOST_PASSWORD=s3cret " +
                          resolver_shim::ShellPrefix() + KORVANE_HOST_TOOL + " " + args + " 2>&1";
  HostRun r;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[512];
  while (fgets(buf, sizeof(buf), f) != nullptr) r.out += buf;
  const int status = pclose(f);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

TEST(HostLsus, BothLibrariesListTheLsusWithTheirProperties) {
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  Simulator sim(host);
  ASSERT_TRUE(sim.ready());
  const std::string server = "Korvane:srv1:" + host;
  const std::string lsu1 =
      "lsu \"lsu1\": server \"srv1\", capacity 1000 bytes, used 250 bytes (25%), label \"\"";
  const std::string lsu2 =
      "lsu \"lsu2\": server \"srv1\", capacity 0 bytes, used 0 bytes (0%), label \"\"";
  const std::string retention =
      "retention: flags 0x5, indelible minimum 86400 s, maximum 604800 s, user info \"\"";
  const std::string source = "replication source: server \"Korvane:srv:host\", lsu \"plsu\"";
  const std::string target = "replication target: server \"Korvane:tgt:h2\", lsu \"tlsu\"";
  const struct {
    int version;
    bool retention, partners;  // what that table offers
  } cases[] = {{12, true, true}, {11, false, true}, {9, false, false}};
  for (const char* lib : {KORVANE_MT_LIB, KORVANE_ST_LIB}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(lib) + " version " + std::to_string(c.version));
      const HostRun r =
          Host(std::string("--plugin ") + lib + " --interface-version " +
               std::to_string(c.version) + " lsus --server " + server + " --user backup");
      EXPECT_EQ(r.exit_code, 0) << r.out;
      for (const std::string& line :
           {std::string("open_lsu_list(every LSU) = 0 (OK)"), lsu1, lsu2,
            std::string("close_lsu_list() = 0 (OK)"), std::string("2 LSUs on the server")}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
      }
      EXPECT_EQ(r.out.find(retention) != std::string::npos, c.retention) << r.out;
      EXPECT_EQ(r.out.find(source) != std::string::npos, c.partners) << r.out;
      EXPECT_EQ(r.out.find(target) != std::string::npos, c.partners) << r.out;
      EXPECT_EQ(r.out.find("replication: no partners") != std::string::npos, c.partners) << r.out;
    }
  }
}

TEST(HostLsus, TakesOnlyTheServerAndCredential) {
  const HostRun r = Host("lsus --server Korvane:srv1:127.0.0.134 --lsu lsu1 --user backup");
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_NE(r.out.find("lsus takes only --server and the credential"), std::string::npos) << r.out;
}

#endif

}  // namespace host_lsus_test
}  // namespace
