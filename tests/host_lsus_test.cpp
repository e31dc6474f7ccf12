// The host harness's lsus command against the appliance simulator, as two
// separate programs: each plug-in library lists the server's LSUs with
// their properties, retention and replication partners, at the interface
// versions that offer them. Its refused arguments are read in-process
// (tools/host/host_args_test.cpp).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "testsupport/build_tree.h"
#include "testsupport/loopback_host.h"
#include "tests/support/resolver_shim.h"
#include "tests/support/sim_program.h"
#include "testsupport/test_size.h"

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
  // Under a sanitizer each version's table is listed by one library, the
  // two in turn (the MT library 12 and 9, the ST library 11): every table
  // and both libraries still run there, at half the host runs, each a load
  // of the instrumented plug-in and a leak scan at its exit. The normal
  // tree lists every version with both.
  const char* const libs[] = {KORVANE_MT_LIB, KORVANE_ST_LIB};
  for (size_t l = 0; l < 2; ++l) {
    const char* lib = libs[l];
    for (size_t v = 0; v < std::size(cases); ++v) {
      const auto& c = cases[v];
      if (test_size::kSanitized && (l + v) % 2 != 0) continue;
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

#endif

}  // namespace host_lsus_test
}  // namespace
