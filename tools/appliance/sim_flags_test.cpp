// vexa-sim's command line as a user meets it, read in this process by the
// program's own reader (read_program_flags): the settings it refuses, the
// status and the words, --help's keys, --version and the --config file's
// spellings. What needs the program itself (start-up failures, an address
// in use) is tests/tool_args_test.cpp's.
#include "tools/appliance/sim_flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/stream_capture.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace sim_flags_test {

struct Read {
  int status = vexa::kFlagsGoOn;
  std::string out, err;
  vexa::Config config;
  std::string port_file;
};

// `args` split at spaces, read as the program reads its command line
// (which starts with no users).
Read ReadFlags(const std::string& args) {
  std::vector<std::string> words = {"vexa-sim"};
  size_t at = 0;
  while (at < args.size()) {
    const size_t end = std::min(args.find(' ', at), args.size());
    if (end > at) words.push_back(args.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Read r;
  r.config.users.clear();
  korvane_test::StreamCapture out(stdout);
  korvane_test::StreamCapture err(stderr);
  r.status = vexa::read_program_flags(static_cast<int>(words.size()), argv.data(), &r.config,
                                      &r.port_file);
  r.out = out.text();
  r.err = err.text();
  return r;
}

struct Row {
  std::string args;
  int status;
  bool on_stdout;  // where `says` appears; else standard error
  const char* says;
  const char* never_says;  // on either stream (nullptr: no check)
};

void Check(const Row& row) {
  const Read r = ReadFlags(row.args);
  EXPECT_EQ(r.status, row.status) << row.args << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
  EXPECT_NE((row.on_stdout ? r.out : r.err).find(row.says), std::string::npos)
      << row.args << "\nstdout:\n"
      << r.out << "stderr:\n"
      << r.err;
  if (row.never_says != nullptr) {
    EXPECT_EQ((r.out + r.err).find(row.never_says), std::string::npos) << row.args;
  }
}

constexpr bool kOut = true, kErr = false;

TEST(SimFlags, RefusesBadSettingsAndNamesWhatIsWrong) {
  const Row rows[] = {
      {"--require-auth maybe", 2, kErr, "bad value for require_auth: maybe", nullptr},
      {"--require-auth=on --port 99999", 2, kErr, "bad value for port: 99999", nullptr},
      {"--max-connections 0", 2, kErr, "bad value for max_connections: 0", nullptr},
      {"--user nopassword", 2, kErr, "user wants name:password", nullptr},
      {"stray", 2, kErr, "unexpected argument stray", nullptr},
      {"stray", 2, kErr, "(vexa-sim --help lists every key)", nullptr},
      {"--port", 2, kErr, "no value for --port", nullptr},
      {"--user a:s3cret --max-connections 0", 2, kErr,
       "warning: a password on the command line is visible to every user in the process "
       "list; use --users-file FILE (mode 600) instead",
       "s3cret"},
      {"--users-file /nonexistent/users", 2, kErr, "cannot read users file /nonexistent/users",
       nullptr},
      {"--help", 0, kOut, "--require-auth     default yes", nullptr},
      {"--help", 0, kOut, "--user             default (none)", nullptr},
      {"--help", 0, kOut, "--dm-root          default (none)", nullptr},
      {"--help", 0, kOut, "--users-file       default (none)", nullptr},
      {"--help", 0, kOut, "--idle-timeout     default 300", nullptr},
      {"--help", 0, kOut, "vexa-sim --help | --version", nullptr},
      {"--version", 0, kOut, "vexa-sim 1.0.0", nullptr},
  };
  for (const Row& row : rows) Check(row);
}

// A --config file's keys are spelt as the flags are (dashes) or as --help
// lists them (underscores); its errors name the file and the line.
TEST(SimFlags, ConfigFileKeys) {
  std::string dir = test_scratch::path("sim-flags-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string conf = std::string(dir) + "/sim.conf";
  const struct {
    const char* file;  // the --config file's lines
    const char* says;
  } rows[] = {
      {"max-connections = 0\n", "bad value for max_connections: 0"},
      {"max_connections = 0\n", "bad value for max_connections: 0"},
      {"# a comment\nrequire-auth = maybe\n", "sim.conf:2: bad value for require_auth"},
      {"no-such-key = 1\n", "sim.conf:1: "},
  };
  for (const auto& row : rows) {
    std::ofstream(conf) << row.file;
    Check({"--config " + conf, 2, kErr, row.says, nullptr});
  }
  std::filesystem::remove_all(dir);
}

// The flags apply over the file, and the program goes on with what both
// say.
TEST(SimFlags, FlagsApplyOverTheConfigFile) {
  std::string dir = test_scratch::path("sim-flags-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string conf = std::string(dir) + "/sim.conf";
  std::ofstream(conf) << "max_connections = 5\nidle-timeout = 7\n";
  const Read r = ReadFlags("--max-connections=9 --config " + conf + " --port-file " + dir +
                           "/port --user a:b");
  EXPECT_EQ(r.status, vexa::kFlagsGoOn) << r.err;
  EXPECT_EQ(r.config.max_connections, 9u);
  EXPECT_EQ(r.config.idle_timeout_ms, 7000);
  EXPECT_EQ(r.port_file, std::string(dir) + "/port");
  EXPECT_EQ(r.config.users.at("a"), "b");
  std::filesystem::remove_all(dir);
}

}  // namespace sim_flags_test
}  // namespace
