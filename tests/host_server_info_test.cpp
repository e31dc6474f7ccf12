// korvane-host's server-info against the vexa-sim program, with both
// libraries: through an opened server, and by name alone without any login.
// Its refused arguments are read in-process (tools/host/host_args_test.cpp).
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
namespace host_server_info_test {

#if defined(KORVANE_HOST_TOOL) && defined(KORVANE_SIM_TOOL)

// vexa-sim with `args`.
class Sim : public sim_program::SimProgram {
 public:
  explicit Sim(const std::vector<std::string>& args) : SimProgram(KORVANE_SIM_TOOL, args) {}
};

struct HostRun {
  int status;
  std::string out;
};

HostRun Host(const std::string& args) {
  const std::string cmd = "KORVANE_PLUGIN_LOG=disable " + resolver_shim::ShellPrefix() +
                          KORVANE_HOST_TOOL + " " + args + " 2>&1";
  HostRun r{-1, ""};
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[512];
  while (fgets(buf, sizeof(buf), f) != nullptr) r.out += buf;
  r.status = pclose(f);
  return r;
}

TEST(HostServerInfo, OpenedAndByNameOnBothLibraries) {
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  Sim sim({"--bind", host, "--port", "10002", "--user", "backup:s3cret", "--max-connections", "33",
           "--capability", "20", "--capability", "644", "--capability", "21", "--switch", "1:1",
           "--switch", "2:2"});
  ASSERT_TRUE(sim.ready());
  const std::string name = "Korvane:srv1:" + host;
  const struct {
    const char* args;
    std::string call;
  } roads[] = {
      {" --user backup --password s3cret", "get_server_prop() = 0 (OK)"},
      {" --by-name", "get_server_prop_byname(\"" + name + "\") = 0 (OK)"},
  };
  // Under a sanitizer each road is taken by one library (the MT library
  // opens, the ST library asks by name): both roads and both libraries
  // still run there, at half the host runs. The normal tree takes both
  // roads with both.
  const char* const libs[] = {KORVANE_MT_LIB, KORVANE_ST_LIB};
  for (size_t l = 0; l < 2; ++l) {
    const char* lib = libs[l];
    for (size_t w = 0; w < std::size(roads); ++w) {
      const auto& road = roads[w];
      if (test_size::kSanitized && (l + w) % 2 != 0) continue;
      SCOPED_TRACE(std::string(lib) + road.args);
      HostRun r =
          Host(std::string("--plugin ") + lib + " server-info --server " + name + road.args);
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find(road.call), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("server name          : srv1"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("max connections      : 33"), std::string::npos) << r.out;
      // Message version 12: bit 21 is not one the plug-in passes on.
      EXPECT_NE(r.out.find("capabilities         : 20 644\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("switches             : 0 1 0 0 0 0 0 0\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("text                 : vexa-sim"), std::string::npos) << r.out;
      const bool opened = r.out.find("open_server(") != std::string::npos;
      EXPECT_EQ(opened, road.args[3] == 'u') << r.out;
      EXPECT_NE(r.out.find("terminate() = 0"), std::string::npos) << r.out;
    }
  }
  HostRun unknown = Host("server-info --by-name --server Korvane:other:" + host);
  EXPECT_NE(unknown.status, 0) << unknown.out;
  EXPECT_NE(unknown.out.find("= 2060038"), std::string::npos) << unknown.out;
}

#endif

}  // namespace host_server_info_test
}  // namespace
