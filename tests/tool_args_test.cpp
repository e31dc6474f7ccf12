// The harness (korvane-host) and the simulator (vexa-sim) as a user meets
// them: the arguments each refuses, the exit status and the words it says.
// Every case ends before anything listens but the one that finds its
// address taken, which holds the address itself. The refusals of their
// arguments are run in-process (tools/host/host_args_test.cpp,
// tools/appliance/sim_flags_test.cpp): here are only the rows that need
// the program, the plug-in loaded, the start-up or the streams of the
// running process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testsupport/build_tree.h"
#include "testsupport/loopback_host.h"
#include "tests/support/resolver_shim.h"
#include "testsupport/scratch_dir.h"

namespace {

#if defined(KORVANE_HOST_TOOL) && defined(KORVANE_SIM_TOOL)

struct Run {
  int exit_code = -1;
  std::string out;  // standard output and error
};

// `command`'s standard output, with its standard error unless the command
// sends that elsewhere itself (`merge` false).
Run run(const std::string& command, bool merge = true) {
  Run r;
  // Each tool starts with the resolver shim, so no lookup leaves the machine.
  FILE* f = popen((resolver_shim::ShellPrefix() + command + (merge ? " 2>&1" : "")).c_str(), "r");
  if (f == nullptr) return r;
  char buf[512];
  while (fgets(buf, sizeof(buf), f) != nullptr) r.out += buf;
  int status = pclose(f);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

struct Case {
  const char* args;
  int exit_code;
  const char* says;        // must appear
  const char* never_says;  // must not appear (nullptr: no check)
};

void check(const std::string& tool, const Case& c) {
  Run r = run(tool + " " + c.args);
  EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.out;
  EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
  if (c.never_says != nullptr) {
    EXPECT_EQ(r.out.find(c.never_says), std::string::npos) << c.args << "\n" << r.out;
  }
}

// What only the plug-in can refuse is a failure too. (The refusals of the
// arguments themselves, made before anything is loaded, are run through
// the program's prologue in tools/host/host_args_test.cpp.)
TEST(HostArgs, WhatThePlugInRefusesFailsNonZero) {
  const Case cases[] = {
      {"--interface-version 8", 1, "= 2060008 (plug-in version not match master version)", nullptr},
      {"--server Other:x:y", 1, "claim(\"Other:x:y\") = 2060009", nullptr},
      {"--server Korvane_srv2_host2", 0, "claim(\"Korvane_srv2_host2\") = 0 (OK)", nullptr},
  };
  for (const Case& c : cases) {
    check(std::string("KORVANE_PLUGIN_LOG=disable ") + KORVANE_HOST_TOOL, c);
  }
}

// Which stream each answer of the running program goes to: what was asked
// for (help, version) to standard output with success; refusals, getopt's
// own words and the usage after no argument to standard error with 2; a
// claim's result, and the accepted forms of a server name after a refused
// one, to standard output.
TEST(HostArgs, EachAnswerOnItsStreamWithItsStatus) {
  const struct {
    const char* args;
    int exit_code;
    bool on_stdout;  // else standard error
    const char* says;
  } cases[] = {
      {"", 2, false, "usage: "},
      {"--help", 0, true, "usage: "},
      {"-V", 0, true, "korvane-host 1.0.0"},
      {"--bogus", 2, false, "unrecognized option"},
      {"--interface-version 10 --server Korvane_srv2_host2", 0, true,
       "claim(\"Korvane_srv2_host2\") = 0 (OK)"},
      {"--server srv1", 1, true,
       "(server names: Korvane:SERVER:HOST or Korvane_SERVER_HOST, e.g. Korvane:srv1:127.0.0.40)"},
  };
  std::string dir = test_scratch::path("korvane-args-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string err_file = std::string(dir) + "/stderr";
  for (const auto& c : cases) {
    const auto out = run(std::string("KORVANE_PLUGIN_LOG=disable ") + KORVANE_HOST_TOOL + " " +
                             c.args + " 2>" + err_file,
                         false);
    std::string err;
    if (FILE* f = fopen(err_file.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof(buf), f) != nullptr) err += buf;
      fclose(f);
    }
    EXPECT_EQ(out.exit_code, c.exit_code) << c.args << "\n" << out.out << err;
    const std::string& where = c.on_stdout ? out.out : err;
    EXPECT_NE(where.find(c.says), std::string::npos) << c.args << "\nstdout:\n"
                                                     << out.out << "stderr:\n"
                                                     << err;
  }
  unlink(err_file.c_str());
  rmdir(dir.c_str());
}

// The password of a login: --password when given, else the environment.
// Which one was taken shows through a password too long for the host's
// credential record, refused before anything is opened.
TEST(HostArgs, AnExplicitPasswordBeatsTheEnvironment) {
  const std::string longer(1100, 'p');
  const struct {
    std::string env;
    std::string password;  // --password, "" for none
    bool too_long;         // the credential is refused
  } rows[] = {
      {"short", longer, true},
      {longer, "short", false},
      {longer, "", true},
  };
  // A loopback address nothing listens on: the open that follows a
  // credential taken goes nowhere.
  const std::string host = loopback_host::Pick();
  for (const auto& row : rows) {
    std::string args = "--open Korvane:srv1:" + host + " --user u";
    if (!row.password.empty()) args += " --password " + row.password;
    const auto r = run("KORVANE_PLUGIN_LOG=disable KORVANE_HOST_PASSWORD=" + row.env + " " +
                       KORVANE_HOST_TOOL + " " + args);
    EXPECT_EQ(r.out.find("credential too long") != std::string::npos, row.too_long)
        << args.substr(0, 60) << "\n"
        << r.out;
  }
}

// A restore's output is opened before the plug-in is loaded, once its stop
// signals are caught (which only a process of its own may take): an output
// that cannot be written ends the run with nothing loaded.
TEST(HostArgs, ARestoreOutputThatCannotBeWrittenStopsTheRun) {
  check(std::string("KORVANE_PLUGIN_LOG=disable KORVANE_HOST_PASSWORD=p ") + KORVANE_HOST_TOOL,
        {"restore --server Korvane:srv1:127.0.0.63 --user u --lsu l --image i -o "
         "/nonexistent/dir/out",
         1, "cannot write /nonexistent/dir/out: No such file or directory", "loading"});
}

// vexa-sim's refusals of its settings, --help's keys and the --config
// file's spellings are read in-process
// (tools/appliance/sim_flags_test.cpp): here the program's answers, one a
// status, and its start-up, which needs the program.
TEST(SimArgs, RefusesBadSettingsAndNamesWhatIsWrong) {
  const Case cases[] = {
      {"stray", 2, "unexpected argument stray", "vexa-sim: listening"},
      {"--help", 0, "--require-auth     default yes", "vexa-sim: listening"},
      {"--version", 0, "vexa-sim 1.0.0", "vexa-sim: listening"},
      // Start-up: the user list is told before anything may fail; the data
      // mover names its directory and the cause.
      {"--bind 127.0.0.61 --dm-root /nonexistent/vexa-dm", 1,
       "no users: every login will be refused; add --user NAME:PASSWORD or a users file",
       "vexa-sim: listening"},
      {"--bind 127.0.0.61 --dm-root /nonexistent/vexa-dm --user a:b", 1,
       "cannot start the data mover: directory /nonexistent/vexa-dm: No such file or directory",
       "no users"},
      {"--bind 127.0.0.61 --dm-root /dev/null --user a:b", 1,
       "directory /dev/null: not a directory", "vexa-sim: listening"},
  };
  for (const Case& c : cases) check(KORVANE_SIM_TOOL, c);
}

TEST(SimArgs, SaysAddressInUse) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.62", &a.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string port = std::to_string(ntohs(a.sin_port));
  check(KORVANE_SIM_TOOL, {("--bind 127.0.0.62 --user a:b --port " + port).c_str(), 1,
                           "address in use", "vexa-sim: listening"});
  close(s);
}

#endif

}  // namespace
