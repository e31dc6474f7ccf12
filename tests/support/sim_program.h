// vexa-sim as a program of its own for the harness tests: the simulator
// runs with the resolver shim preloaded, so it resolves names the way the
// harness and the plug-in under test do. Ready once it printed its
// "vexa-sim: listening on" line (the message service accepts connections
// from then on); stopped with SIGTERM when the object goes. Its TMPDIR is
// a directory of its own, removed after it ended (test_sim::SimProcess).
//
// Each test gives the simulator a loopback address of its own, picked at
// run time (--bind, loopback_host.h): the plug-in always dials port 10002,
// so two tests, or two runs of a test, sharing an address would clash.
#ifndef KORVANE_TESTS_SUPPORT_SIM_PROGRAM_H_
#define KORVANE_TESTS_SUPPORT_SIM_PROGRAM_H_

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/resolver_shim.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/sim_process_testing.h"

namespace sim_program {

class SimProgram {
 public:
  // `program` is the simulator's path, `args` its arguments.
  SimProgram(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    int fds[2];
    if (pipe(fds) != 0) return;
    // The shim, and the build's library for the simulators' syncs
    // (test_sim::sim_preload) after it.
    std::string preload = resolver_shim::Preload();
    const std::string quick = test_sim::sim_preload(args);
    if (!quick.empty()) preload += ":" + quick;
    tmpdir_ = test_scratch::make_dir("vexa-sim-run-");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that aborts must not leave its simulator holding the test
      // runner's output pipe: the child dies with the test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      setenv("LD_PRELOAD", preload.c_str(), 1);
      if (!tmpdir_.empty()) setenv("TMPDIR", tmpdir_.c_str(), 1);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[512];
    while (out_ != nullptr && fgets(line, sizeof(line), out_) != nullptr) {
      start_lines_ += line;
      char h[64];
      unsigned p = 0;
      if (sscanf(line, "vexa-sim: control port listening on %63[0-9.]:%u", h, &p) == 2) {
        control_ = std::string(h) + ":" + std::to_string(p);
      }
      if (std::string(line).rfind("vexa-sim: listening on", 0) == 0) {
        ready_ = true;
        break;
      }
    }
  }
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;
  ~SimProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ != nullptr) fclose(out_);
    if (!tmpdir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tmpdir_, ec);
    }
  }

  bool ready() const { return ready_; }
  // The simulator's process (its /proc figures), or -1.
  pid_t pid() const { return pid_; }
  // "HOST:PORT" of the control port when the simulator was given one
  // (--control-port), else "".
  const std::string& control() const { return control_; }
  // What the simulator printed on standard output up to its listening line.
  const std::string& start_lines() const { return start_lines_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string tmpdir_;  // the simulator's TMPDIR, removed after it ended
  bool ready_ = false;
  std::string control_;
  std::string start_lines_;
};

}  // namespace sim_program

#endif  // KORVANE_TESTS_SUPPORT_SIM_PROGRAM_H_
