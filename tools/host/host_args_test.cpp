// korvane-host's arguments as a user meets them, run through the program's
// own prologue in this process: parse_arguments, then the command's
// prepare, as main calls them. Each row ends before the plug-in would be
// loaded; what the exit status and the words are, and on which stream.
// What needs the program itself (the plug-in loaded, a claim's answer, the
// streams of the running program) is tests/tool_args_test.cpp's.
#include <fcntl.h>
#include <getopt.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/stream_capture.h"
#include "tools/host/host_args.h"
#include "tools/host/host_commands.h"

namespace korvane_host {
namespace {
namespace host_args_test {

// The words of a command line split at spaces; '' stands for an empty word.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = std::min(line.find(' ', at), line.size());
    const std::string word = line.substr(at, end - at);
    if (!word.empty()) words.push_back(word == "''" ? "" : word);
    at = end + 1;
  }
  return words;
}

using korvane_test::EnvSetting;
using korvane_test::StreamCapture;

struct Answer {
  int status = kGoOn;  // kGoOn: the program would go on to load the plug-in
  std::string out, err;
  Options options;
  std::string open_name;  // options.open_name, which points into the words
};

// The program's prologue up to the plug-in's load: the arguments, then the
// command's files. `password` is KORVANE_HOST_PASSWORD (nullptr: unset).
Answer Prologue(const std::string& line, const char* password) {
  EnvSetting pass("KORVANE_HOST_PASSWORD", password);
  EnvSetting control("KORVANE_SIM_CONTROL", nullptr);
  std::vector<std::string> words = Words(line);
  words.insert(words.begin(), "korvane-host");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Answer a;
  {
    StreamCapture out(stdout);
    StreamCapture err(stderr);
    optind = 0;  // getopt starts over, as in a fresh process
    a.status =
        parse_arguments(static_cast<int>(words.size()), argv.data(), "plugin.so", &a.options);
    const CommandSpec* spec = a.options.command;
    if (a.status == kGoOn && spec != nullptr && spec->prepare != nullptr) {
      a.status = spec->prepare(argv[0], &a.options.cmd);
    }
    a.out = out.text();
    a.err = err.text();
  }
  if (a.options.open_name != nullptr) a.open_name = a.options.open_name;
  a.options.open_name = nullptr;
  a.options.servers.clear();
  if (a.options.cmd.input_fd > STDERR_FILENO) close(a.options.cmd.input_fd);
  return a;
}

struct Row {
  std::string args;
  const char* password;  // KORVANE_HOST_PASSWORD; nullptr: unset
  int status;
  bool on_stdout;  // where `says` appears; else standard error
  std::string says;
  const char* never_says;  // on either stream (nullptr: no check)
};

void Check(const Row& row) {
  const Answer a = Prologue(row.args, row.password);
  const std::string shown = row.args.substr(0, 80);
  EXPECT_EQ(a.status, row.status) << shown << "\nstdout:\n" << a.out << "stderr:\n" << a.err;
  const std::string& where = row.on_stdout ? a.out : a.err;
  EXPECT_NE(where.find(row.says), std::string::npos) << shown << "\nstdout:\n"
                                                     << a.out << "stderr:\n"
                                                     << a.err;
  if (row.never_says != nullptr) {
    EXPECT_EQ((a.out + a.err).find(row.never_says), std::string::npos) << shown;
  }
}

constexpr bool kOut = true, kErr = false;

TEST(HostArgs, RefusesWhatItCannotDo) {
  const Row rows[] = {
      {"--interface-version abc", nullptr, 2, kErr,
       "--interface-version wants a number, not \"abc\"", nullptr},
      {"--interface-version 12x", nullptr, 2, kErr, "--interface-version wants a number", nullptr},
      {"--interface-version -1", nullptr, 2, kErr, "--interface-version wants a number", nullptr},
      {"--interface-version x", nullptr, 2, kErr, "--interface-version wants a number, not \"x\"",
       nullptr},
      {"--open Korvane:srv1:127.0.0.1", nullptr, 2, kErr, "--open needs --user", nullptr},
      {"--open Korvane:srv1:127.0.0.1", nullptr, 2, kErr, "add --user NAME", nullptr},
      {"--user backup", nullptr, 2, kErr,
       "--user and --password only go with --open NAME or a command", nullptr},
      {"--password s3cret", nullptr, 2, kErr, "--user and --password only go with --open",
       "s3cret\n"},
      {"extra", nullptr, 2, kErr, "unexpected argument \"extra\"", nullptr},
      {"--bogus", nullptr, 2, kErr, "unrecognized option", nullptr},
      {"--bogus", nullptr, 2, kErr, " --help lists the arguments)", nullptr},
      // The interface version has an option of its own now.
      {"--version 12", nullptr, 2, kErr, "unexpected argument \"12\"", nullptr},
      // A password on the command line is told against, and still works
      // for tests.
      {"--password s3cret --user u", nullptr, 2, kErr,
       "warning: --password is visible to every user in the process list; set "
       "KORVANE_HOST_PASSWORD instead",
       "s3cret"},
      // A login without a password is refused before anything is loaded,
      // never sent empty.
      {"--open Korvane:srv1:127.0.0.1 --user u", nullptr, 2, kErr,
       "no password: set KORVANE_HOST_PASSWORD or --password", nullptr},
      {"list --server Korvane:srv1:127.0.0.1 --user u --lsu l", nullptr, 2, kErr,
       "no password: set KORVANE_HOST_PASSWORD or --password", nullptr},
  };
  for (const Row& row : rows) Check(row);
}

// What was asked for (help, version) goes to standard output with success;
// the usage after no argument to standard error with 2.
TEST(HostArgs, HelpVersionAndUsage) {
  const Row rows[] = {
      {"", nullptr, 2, kErr, "usage: ", nullptr},
      {"--help", nullptr, 0, kOut, "usage: ", nullptr},
      {"--help", nullptr, 0, kOut, "-q, --quiet     no progress lines", nullptr},
      {"--help", nullptr, 0, kOut, "Korvane:SERVER:HOST or Korvane_SERVER_HOST", nullptr},
      {"--help", nullptr, 0, kOut, "Only the first 32 bytes of a password count", nullptr},
      {"--help", nullptr, 0, kOut, "backup FILE|- --server S --lsu L --image NAME [--date D]",
       nullptr},
      {"--help", nullptr, 0, kOut, "restore --server S --lsu L --image NAME [--date D] [-o FILE|-]",
       nullptr},
      {"-V", nullptr, 0, kOut, "korvane-host 1.0.0", nullptr},
      {"--version", nullptr, 0, kOut, "korvane-host 1.0.0", nullptr},
  };
  for (const Row& row : rows) Check(row);
}

// The image commands: what each needs and refuses, all before the plug-in
// is loaded, so nothing reaches an appliance.
TEST(HostArgs, ImageCommandsSayWhatIsMissingOrWrong) {
  const std::string s = " --server Korvane:srv1:127.0.0.63 --user u";
  const std::string image_1024(1024, 'i');
  const std::string lsu_1024(1024, 'l');
  const char* p = "p";
  const Row rows[] = {
      {"backup", p, 2, kErr, "backup needs FILE (or - for standard input)", nullptr},
      {"backup - --lsu l --image i --user u", p, 2, kErr, "backup needs --server NAME", nullptr},
      {"backup - --server a --server b --lsu l --image i --user u", p, 2, kErr,
       "backup takes one --server, not 2", nullptr},
      {"backup -" + s + " --image i", p, 2, kErr, "backup needs --lsu NAME", nullptr},
      {"backup -" + s + " --lsu l", p, 2, kErr, "backup needs --image NAME", nullptr},
      {"restore" + s + " --lsu l", p, 2, kErr, "restore needs --image NAME", nullptr},
      {"delete" + s + " --lsu l", p, 2, kErr, "delete needs --image NAME", nullptr},
      {"list --server Korvane:srv1:127.0.0.63 --lsu l", p, 2, kErr, "list needs --user", nullptr},
      {"list" + s + " --lsu l --image i", p, 2, kErr, "--image does not go with list", nullptr},
      {"list" + s + " --lsu l --date 1", p, 2, kErr, "--date does not go with list", nullptr},
      {"backup -" + s + " --lsu l --image i -o out", p, 2, kErr,
       "-o/--output only goes with restore", nullptr},
      {"list" + s + " --lsu l --force", p, 2, kErr, "--force only goes with restore", nullptr},
      {"restore" + s + " --lsu l --image i --sim-control 127.0.0.1:9", p, 2, kErr,
       "--sim-control only goes with backup, synth or copy", nullptr},
      {"list" + s + " --lsu l --open Korvane:srv1:127.0.0.63", p, 2, kErr,
       "--open does not go with list", nullptr},
      {"synth" + s + " --lsu l --image i", p, 2, kErr,
       "synth needs --from NAME[@DATE][:OFFSET:LENGTH]", nullptr},
      {"restore" + s + " --lsu l --image i --from a", p, 2, kErr, "--from only goes with synth",
       nullptr},
      {"synth" + s + " --lsu l --image i --from a:1", p, 2, kErr,
       "--from wants NAME[@DATE][:OFFSET:LENGTH], not \"a:1\"", nullptr},
      {"--lsu l", p, 2, kErr,
       "--lsu only goes with a command (backup, restore, list, delete, synth, copy)", nullptr},
      {"copy" + s + " --lsu l --image i", p, 2, kErr, "copy needs --to-lsu NAME", nullptr},
      {"restore" + s + " --lsu l --image i --to-lsu m", p, 2, kErr, "--to-lsu only goes with copy",
       nullptr},
      {"copy" + s + " --lsu l --image i --to-lsu l", p, 2, kErr, "copy onto its own source",
       nullptr},
      {"copy" + s + " --lsu l --image i --to-lsu " + lsu_1024, p, 2, kErr,
       "--to-lsu wants 1 to 1023", nullptr},
      {"--to-image n", p, 2, kErr, "--to-image only goes with a command", nullptr},
      {"--io-size 1M", p, 2, kErr, "--io-size only goes with a command", nullptr},
      {"backup - extra" + s + " --lsu l --image i", p, 2, kErr, "unexpected argument \"extra\"",
       nullptr},
      {"bogus" + s + " --lsu l", p, 2, kErr, "unexpected argument \"bogus\"", nullptr},
      {"restore" + s + " --lsu l --image i --io-size 0", p, 2, kErr,
       "--io-size wants 1 byte to 64M (digits, optionally K or M), not \"0\"", nullptr},
      {"restore" + s + " --lsu l --image i --io-size 65M", p, 2, kErr,
       "--io-size wants 1 byte to 64M", nullptr},
      {"backup -" + s + " --lsu l --image i --sim-control 127.0.0.1", p, 2, kErr,
       "--sim-control wants HOST:PORT", nullptr},
      {"backup -" + s + " --lsu l --image i --sim-control sim.example:9", p, 2, kErr,
       "--sim-control wants a numeric IPv4 address or localhost, not \"sim.example\"", nullptr},
      {"backup -" + s + " --lsu l --image i --sim-control 127.0.0.1:0", p, 2, kErr,
       "--sim-control wants a port from 1 to 65535", nullptr},
      // Names that do not fit the host's records are refused whole, never
      // cut to another name.
      {"backup -" + s + " --lsu l --image " + image_1024, p, 2, kErr,
       "--image wants 1 to 1023 bytes, not 1024", nullptr},
      {"list" + s + " --lsu " + lsu_1024, p, 2, kErr, "--lsu wants 1 to 1023 bytes, not 1024",
       nullptr},
      {"restore" + s + " --lsu l --image i --date 12345678901234567890123456789012", p, 2, kErr,
       "--date wants 1 to 31 bytes, not 32", nullptr},
      {"delete" + s + " --lsu l --image ''", p, 2, kErr, "--image wants 1 to 1023 bytes, not 0",
       nullptr},
      // Files are opened before the plug-in is loaded: nothing is created
      // for an input that cannot be read.
      {"backup /nonexistent/input" + s + " --lsu l --image i", p, 1, kErr,
       "cannot read /nonexistent/input: No such file or directory", nullptr},
      {"backup /tmp" + s + " --lsu l --image i", p, 2, kErr,
       "backup reads a file, and /tmp is a directory", nullptr},
  };
  for (const Row& row : rows) Check(row);
}

// The server commands (server-info, lsus): what each takes, refused
// before the plug-in is loaded like the image commands' arguments.
TEST(HostArgs, ServerCommandsSayWhatIsMissingOrWrong) {
  const char* p = "p";
  const Row rows[] = {
      {"server-info --server Korvane:s:h", p, 2, kErr, "server-info needs --user, or --by-name",
       nullptr},
      {"server-info --by-name --server Korvane:s:h --user u", p, 2, kErr,
       "--by-name asks without a login: no --user or --password", nullptr},
      {"server-info --by-name", p, 2, kErr, "server-info needs --server NAME", nullptr},
      {"server-info --by-name --server Korvane:s:h --lsu l", p, 2, kErr,
       "--lsu does not go with server-info", nullptr},
      {"server-info --by-name --server Korvane:s:h --to-lsu l", p, 2, kErr,
       "--to-lsu does not go with server-info", nullptr},
      {"server-info --by-name --server Korvane:s:h --from a", p, 2, kErr,
       "--from does not go with server-info", nullptr},
      {"list --by-name --server Korvane:s:h --lsu l --user u", p, 2, kErr,
       "--by-name only goes with server-info", nullptr},
      {"--by-name", p, 2, kErr, "--by-name only goes with a command", nullptr},
      {"lsus --server Korvane:srv1:127.0.0.134 --lsu lsu1 --user backup", p, 2, kErr,
       "lsus takes only --server and the credential", nullptr},
  };
  for (const Row& row : rows) Check(row);
}

// The password of a login: --password when given, else the environment.
TEST(HostArgs, AnExplicitPasswordBeatsTheEnvironment) {
  const struct {
    const char* env;       // KORVANE_HOST_PASSWORD; nullptr: unset
    const char* password;  // --password; nullptr: none
    const char* taken;
  } rows[] = {
      {"env", "given", "given"},
      {"env", nullptr, "env"},
      {nullptr, "given", "given"},
      {"env", "", ""},
  };
  for (const auto& row : rows) {
    std::string args = "--open Korvane:srv1:127.0.0.1 --user u";
    if (row.password != nullptr) args += std::string(" --password ") + row.password;
    if (row.password != nullptr && row.password[0] == '\0') args += "''";
    const Answer a = Prologue(args, row.env);
    EXPECT_EQ(a.status, kGoOn) << args << "\n" << a.err;
    EXPECT_EQ(a.options.password, row.taken) << args;
    EXPECT_EQ(a.open_name, "Korvane:srv1:127.0.0.1") << args;
  }
}

}  // namespace host_args_test
}  // namespace
}  // namespace korvane_host
