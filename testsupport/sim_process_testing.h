// A vexa-sim process for a test: started with the arguments it is given,
// its standard output read up to the message service's line, so that the
// block store's port is known before the test goes on. The program runs in
// a process of its own (its termination flags are process-wide) and is
// stopped by the test or, failing that, when the object goes: asked to stop
// first, so that it removes the directory it made, and killed when it has
// not ended within a bound.
// The program gets a TMPDIR of its own, a directory under the tests'
// scratch root that the object removes once the program has ended: what a
// program killed, or one that died, left there goes with it.
// Standard library and POSIX only (and the helpers beside it). Header-only.
#ifndef TESTSUPPORT_SIM_PROCESS_TESTING_H
#define TESTSUPPORT_SIM_PROCESS_TESTING_H

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/scratch_dir.h"
#include "testsupport/test_size.h"

namespace test_sim {

// Whether the arguments of a vexa-sim set one of `keys` (spelt with
// underscores; a flag may use dashes, and "--key=value" counts).
inline bool names_setting(const std::vector<std::string>& args,
                          std::initializer_list<const char*> keys) {
  for (const std::string& a : args) {
    if (a.compare(0, 2, "--") != 0) continue;
    std::string key =
        a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
    for (char& ch : key) {
      if (ch == '-') ch = '_';
    }
    for (const char* k : keys) {
      if (key == k) return true;
    }
  }
  return false;
}

// Whether they name its engine, its zn_dir or a --config file (which may
// name either): the test then cares what its pools are or what they leave
// on disk, and the fixtures change neither.
inline bool names_its_store(const std::vector<std::string>& args) {
  return names_setting(args, {"zn_engine", "zn_dir", "config"});
}

// The arguments the fixtures give before a test's own: under a sanitizer,
// a block store whose test names neither its engine nor its zn_dir keeps
// its stores in memory. Those tests prove the plug-in's and the API's roads
// through a block store, not the pools: on the local engine every store of
// theirs paid the instrumented pool's cluster I/O (most of the end-to-end
// programs' time under AddressSanitizer). The normal tree runs every one of
// them on the local engine; under the sanitizers the pools meet their own
// suites in zarnel/local and the engine port suite, and the simulator's
// side of them the suites that name --zn-engine local or a --zn-dir.
inline std::vector<std::string> sanitized_store_argv(const std::vector<std::string>& args) {
  if (!test_size::kSanitized || names_its_store(args)) return {};
  return {"--zn-engine", "memory"};
}

// The environment variable through which the build names a library the
// fixtures preload into the simulators they start (libeatmydata in the
// normal tree: their syncs made no-ops, cmake/korvane.cmake), "" for none.
// A simulator given a --zn-dir keeps real syncs: what it leaves on disk
// for the next start is its test's subject.
inline std::string sim_preload(const std::vector<std::string>& args) {
  const char* lib = getenv("KORVANE_SIM_PRELOAD");
  if (lib == nullptr || *lib == '\0' || names_setting(args, {"zn_dir", "config"})) return "";
  return lib;
}

// This process's environment with `preload` added to the end of its
// LD_PRELOAD (a sanitizer's runtime the caller put first stays first; none
// added when it is empty) and TMPDIR set to `tmpdir` (kept when it is
// empty), for a child's execve. Made before the fork: a child of a
// threaded test allocates nothing.
inline std::vector<std::string> environment_with(const std::string& preload,
                                                 const std::string& tmpdir) {
  std::vector<std::string> env;
  std::string value = preload;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!preload.empty() && strncmp(*e, "LD_PRELOAD=", 11) == 0) {
      if ((*e)[11] != '\0') value = std::string(*e + 11) + ":" + preload;
    } else if (tmpdir.empty() || strncmp(*e, "TMPDIR=", 7) != 0) {
      env.push_back(*e);
    }
  }
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + value);
  if (!tmpdir.empty()) env.push_back("TMPDIR=" + tmpdir);
  return env;
}

class SimProcess {
 public:
  // Runs argv[0] with `argv` in `cwd` (empty: the test's own directory).
  // Blocks until both services listen, or the program ended.
  explicit SimProcess(std::vector<std::string> argv, const std::string& cwd = "") {
    int out[2];
    if (argv.empty() || pipe(out) != 0) return;
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    tmpdir_ = test_scratch::make_dir("vexa-sim-run-");
    std::vector<std::string> env = environment_with(sim_preload(argv), tmpdir_);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that aborts must not leave its simulator holding the test
      // runner's output pipe: the child dies with the test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], 1);
      close(out[0]);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[512];
    while (fgets(line, sizeof(line), out_) != nullptr) {
      lines_.push_back(line);
      unsigned p = 0;
      if (sscanf(line, "vexa-sim: block store listening on 127.0.0.1:%u", &p) == 1) port_ = p;
      char host[64];
      if (sscanf(line, "vexa-sim: control port listening on %63[0-9.]:%u", host, &p) == 2) {
        control_host_ = host;
        control_port_ = p;
      }
      if (strncmp(line, "vexa-sim: listening on ", 23) == 0) break;
    }
  }
  ~SimProcess() {
    if (pid_ > 0) {
      // Asked first, so that the program closes its pools and removes
      // its own directory; what a kill leaves goes with tmpdir_ below.
      const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
      kill(pid_, SIGTERM);
      pollfd p{fd, POLLIN, 0};
      if (fd < 0 || poll(&p, 1, 30000) != 1) kill(pid_, SIGKILL);
      if (fd >= 0) close(fd);
      stop(SIGKILL);
    }
    if (out_ != nullptr) fclose(out_);
    if (!tmpdir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tmpdir_, ec);
    }
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The running program; -1 once stopped.
  pid_t pid() const { return pid_; }
  // The block store's port; 0 when the program did not say.
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  // The control port and its address (--control-port); 0 and "" when the
  // program did not say.
  uint16_t control_port() const { return static_cast<uint16_t>(control_port_); }
  const std::string& control_host() const { return control_host_; }
  // Signals the program and waits: its exit status, 128 + a signal, or -1
  // when there was no program to wait for. The rest of its output is read.
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    const bool waited = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    char line[512];
    while (out_ != nullptr && fgets(line, sizeof(line), out_) != nullptr) lines_.push_back(line);
    if (!waited) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Every line of standard output read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // The port of a line "vexa-sim: <what> HOST:PORT" read so far (0: none).
  int printed_port(const std::string& what) const {
    const std::string prefix = "vexa-sim: " + what + " ";
    for (const std::string& line : lines_) {
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      const size_t colon = line.rfind(':');
      if (colon != std::string::npos) return atoi(line.c_str() + colon + 1);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string tmpdir_;  // the program's TMPDIR, removed after it ended
  unsigned port_ = 0;
  unsigned control_port_ = 0;
  std::string control_host_;
  std::vector<std::string> lines_;
};

// The arguments of a vexa-sim (the program at `tool`) whose services
// listen on 127.0.0.1, the message service on a free port and the block
// store on `zn_port` (0: a free one), with the user admin:secret and new
// pools of the small profile (cheap to make at every start; in memory
// under a sanitizer, sanitized_store_argv), followed by `extra`.
inline std::vector<std::string> blockstore_argv(const std::string& tool,
                                                const std::vector<std::string>& extra,
                                                int zn_port = 0) {
  std::vector<std::string> all = {
      tool,     "--bind",       "127.0.0.1",    "--port", "0", "--zn-port", std::to_string(zn_port),
      "--user", "admin:secret", "--zn-profile", "small"};
  const std::vector<std::string> store = sanitized_store_argv(extra);
  all.insert(all.end(), store.begin(), store.end());
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

}  // namespace test_sim

#endif  // TESTSUPPORT_SIM_PROCESS_TESTING_H
