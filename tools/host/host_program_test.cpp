// korvane-host as a program, where what it leaves behind is the point: a
// restore that ends before the image was read leaves no file that could
// pass for it. Nothing here reaches an appliance: each run ends before
// the open.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/build_tree.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace host_program_test {

struct ProgramRun {
  int exit_code = -1;
  std::string out;  // standard output and error
};

ProgramRun run_program(const std::string& command) {
  ProgramRun r;
  FILE* f = popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  char buf[512];
  while (fgets(buf, sizeof(buf), f) != nullptr) r.out += buf;
  const int status = pclose(f);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// A credential longer than the host's record is refused after the
// restore's output was created: the file goes again.
TEST(HostProgram, RefusedCredentialLeavesNoRestoreFile) {
  std::string dir = test_scratch::path("korvane-host-program-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string output = std::string(dir) + "/restored";
  const std::string password(2000, 'p');  // the record holds 1024 bytes
  const ProgramRun r = run_program(
      "KORVANE_PLUGIN_LOG=disable KORVANE_HOST_PASSWORD=" + password + " " + KORVANE_HOST_TOOL +
      " restore --server Korvane:srv1:127.0.0.1 --user u --lsu l --image i -o " + output);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_NE(r.out.find("credential too long"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("open_server"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(output)) << r.out;
  std::filesystem::remove_all(dir);
}

}  // namespace host_program_test
}  // namespace
