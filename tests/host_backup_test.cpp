// Backups through the plug-in end to end: the host harness (korvane-host)
// loads each plug-in library and backs a file up into the appliance
// simulator (vexa-sim, its message service, block store, data mover and
// control port on one loopback address of the test's own), restores it
// byte for byte, lists and deletes; on each data road: client-side
// deduplication (IO_PATH 4), the appliance's deduplication (IO_PATH 1 above
// MI version 5) and the data mover (IO_PATH 1 at MI version 5). Bad input
// gets the code in words and a non-zero exit.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/build_tree.h"
#include "testsupport/loopback_host.h"
#include "tests/support/resolver_shim.h"
#include "tests/support/sim_program.h"
#include "testsupport/test_size.h"
#include "testsupport/scratch_dir.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace host_backup_test {

#if defined(KORVANE_HOST_TOOL) && defined(KORVANE_SIM_TOOL)

const char kPassword[] = "s3cret-backup";

// A private directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = test_scratch::path("korvane-host-backup-XXXXXX");
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The backups' inputs in MiB: 9 in the normal tree, 4 under a sanitizer
// (testsupport/test_size.h), which still holds a repeated mebibyte (the
// fourth) and, with the copy's 4321 bytes more, spans more than one
// OPDUP_MBYTES=4 copy request.
constexpr size_t kInputMiB = test_size::Pick(9, 4);

// Test data that deduplicates a little within itself: pseudo-random
// blocks, some repeated.
std::string Data(size_t size, uint64_t seed) {
  std::string d(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < size; ++k) d[i + k] = static_cast<char>(x >> (8 * k));
  }
  for (size_t i = 3 << 20; i + (1 << 20) <= size; i += 2 << 20) {
    d.replace(i, 1 << 20, d, 0, 1 << 20);
  }
  return d;
}

// vexa-sim with its three services and control port on `host`, the user
// backup, the LSU lsu1, new pools of the small profile (cheap to make at
// every start; in memory under a sanitizer, test_sim::sanitized_store_argv)
// and `extra` arguments; stopped at the end.
class Simulator : public sim_program::SimProgram {
 public:
  Simulator(const std::string& host, const std::string& dm_root,
            const std::vector<std::string>& extra)
      : SimProgram(KORVANE_SIM_TOOL, Args(host, dm_root, extra)) {}
  bool ready() const { return SimProgram::ready() && !control().empty(); }

 private:
  static std::vector<std::string> Args(const std::string& host, const std::string& dm_root,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        "--bind",         host,        "--port",
        "10002",          "--user",    std::string("backup:") + kPassword,
        "--block-store",  "yes",       "--dm-root",
        dm_root,          "--dm-port", "0",
        "--control-port", "0",         "--zn-profile",
        "small"};
    const std::vector<std::string> store = test_sim::sanitized_store_argv(extra);
    args.insert(args.end(), store.begin(), store.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

struct HostRun {
  int exit_code = -1;
  std::string out;  // standard output and error
};

// Runs korvane-host with `args` and the configuration `conf`; standard
// input from `stdin_fd` (-1: /dev/null); `wrapper` is a command the host
// runs under ("" none); the plug-in's log off unless `plugin_log`.
HostRun Host(const std::string& conf, const std::string& args, int stdin_fd = -1,
             const std::string& wrapper = "", bool plugin_log = false) {
  const std::string cmd = std::string(plugin_log ? "" : "KORVANE_PLUGIN_LOG=disable ") +
                          "KORVANE_PLUGIN_CONFIG='" + conf + "' KORVANE_HOST_PASSWORD='" +
                          kPassword + "' " + resolver_shim::ShellPrefix() + wrapper +
                          KORVANE_HOST_TOOL + " " + args + " 2>&1";
  HostRun r;
  int out[2];
  if (pipe(out) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    const int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

bool Has(const HostRun& r, const std::string& words) {
  return r.out.find(words) != std::string::npos;
}

// The bytes a backup's figures line says were sent ("  sent N bytes for").
uint64_t Sent(const HostRun& r) {
  const size_t at = r.out.find("  sent ");
  if (at == std::string::npos) return UINT64_MAX;
  return strtoull(r.out.c_str() + at + 7, nullptr, 10);
}

// A configuration of the plug-in for one road, with the block-store
// secret beside it.
std::string Configure(const std::string& dir, int io_path, const std::string& more = "") {
  const std::string conf = dir + "/korvane-io" + std::to_string(io_path) + ".conf";
  WriteFile(conf, "IO_PATH=" + std::to_string(io_path) + "\nLEGACY_BACKUP_OPT=0\n" + more);
  WriteFile(dir + "/KorvanePlugin.secret", std::string("MIVO_SHA_PASSWORD=") + kPassword +
                                               "\nMIVO_SHA256_PASSWORD=" + kPassword + "\n");
  return conf;
}

struct Road {
  const char* what;
  const char* mi_version;
  int io_path;
  const char* conf;    // more lines of the plug-in's configuration
  const char* refuse;  // image flags the simulator never grants ("" none)
  // Under a sanitizer each road runs with one of the two libraries, this
  // one, and each library on two roads or more: every road and every
  // library is still checked there, at half the processes (each a load of
  // the instrumented plug-in and a leak scan at exit). The normal tree
  // runs both libraries on every road.
  bool single_threaded_when_sanitized;
  // The restores that must fail (an existing file, a deleted image, a new
  // name, a FIFO) take the host's output handling and the plug-in's
  // lookup of an image that is gone, before any road's read: under a
  // sanitizer they run on the roads marked here, one a library and one an
  // MI version; the normal tree runs them on every road.
  bool failures_when_sanitized;
};

class HostBackup : public ::testing::TestWithParam<Road> {};

TEST_P(HostBackup, BothLibrariesBackUpRestoreListAndDelete) {
  const Road road = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dm = dir.path() + "/dm";
  ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
  std::vector<std::string> extra = {"--mi-version", road.mi_version};
  if (road.refuse[0] != '\0') extra.insert(extra.end(), {"--refuse-flags", road.refuse});
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  Simulator sim(host, dm, extra);
  ASSERT_TRUE(sim.ready());
  const std::string conf = Configure(dir.path(), road.io_path, road.conf);
  const std::string input = dir.path() + "/input";
  WriteFile(input, Data(kInputMiB << 20, 7));
  const std::string server = std::string(" --server Korvane:srv1:") + host + " --user backup";
  const std::string on = server + " --lsu lsu1";

  uint64_t first_sent = UINT64_MAX;  // bytes the run's first backup sent
  for (const char* lib : {KORVANE_MT_LIB, KORVANE_ST_LIB}) {
    SCOPED_TRACE(std::string(road.what) + ", " + lib);
    const std::string plugin = std::string("--plugin ") + lib + " ";
    const bool mt = std::string(lib) == KORVANE_MT_LIB;
    if (test_size::kSanitized && mt == road.single_threaded_when_sanitized) continue;
    const std::string image = std::string(" --image img-") + (mt ? "mt" : "st");
    // First backup, in pieces that do not divide the input.
    HostRun r = Host(conf, plugin + "backup " + input + on + image + " --date 1700000001" +
                               " --io-size 300K --sim-control " + sim.control());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r, "close_image(complete 1) = 0 (OK)")) << r.out;
    EXPECT_TRUE(Has(r, "bytes in ")) << r.out;
    EXPECT_NE(Sent(r), UINT64_MAX) << r.out;
    // The simulator keeps its store for the run: only the very first
    // backup finds it empty.
    if (first_sent == UINT64_MAX) {
      first_sent = Sent(r);
    } else if (road.io_path == 4) {
      EXPECT_LT(Sent(r) * 50, first_sent) << r.out;
    }

    // The same bytes again, from standard input, under a later date.
    const int in = open(input.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    r = Host(conf,
             plugin + "backup -" + on + image + " --date 1700000002 --sim-control " + sim.control(),
             in);
    close(in);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    if (road.io_path == 4) {
      // Client-side deduplication sends what the store lacks: almost nothing.
      EXPECT_LT(Sent(r) * 50, first_sent) << r.out;
    }

    // Both restore byte for byte: the newest without a date.
    const std::string out = dir.path() + "/restored";
    r = Host(conf, plugin + "restore" + on + image + " --force -o " + out);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r, "date \"1700000002\" (of 2)")) << r.out;
    EXPECT_TRUE(ReadFile(out) == ReadFile(input)) << "restore of the newest differs";
    r = Host(conf,
             plugin + "restore" + on + image + " --date 1700000001 --io-size 1M --force -o " + out);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(ReadFile(out) == ReadFile(input)) << "restore of the first differs";

    r = Host(conf, plugin + "list" + on);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r, "date \"1700000001\"")) << r.out;
    EXPECT_TRUE(Has(r, "date \"1700000002\"")) << r.out;

    // Delete without a date takes the newest; then the other by its date.
    r = Host(conf, plugin + "delete" + on + image);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r, "date \"1700000002\") = 0 (OK)")) << r.out;
    r = Host(conf, plugin + "delete" + on + image + " --date 1700000001");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    if (test_size::kSanitized && !road.failures_when_sanitized) continue;
    // A failed restore leaves what -o names as it was: an existing file
    // (replaced only with --force, and only by a whole image), a new name
    // (nothing created), a FIFO (written in place, never removed).
    r = Host(conf, plugin + "restore" + on + image + " -o " + out);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(Has(r, "restore would replace the existing file " + out)) << r.out;
    EXPECT_TRUE(Has(r, "give --force to replace it")) << r.out;
    r = Host(conf, plugin + "restore" + on + image + " --force -o " + out);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r, "= 2060018 (file not found)")) << r.out;
    EXPECT_TRUE(ReadFile(out) == ReadFile(input)) << "a failed restore changed the existing file";
    const std::string fresh = dir.path() + "/never";
    r = Host(conf, plugin + "restore" + on + image + " -o " + fresh);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "a failed restore leaves no file";
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader end, so that the restore's open of the writing end returns.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    r = Host(conf, plugin + "restore" + on + image + " -o " + fifo);
    close(reader);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    struct stat st {};
    EXPECT_EQ(stat(fifo.c_str(), &st), 0) << "a failed restore removed the FIFO";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    unlink(fifo.c_str());
    std::vector<std::string> left;
    if (DIR* d = opendir(dir.path().c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).find(".restore-") != std::string::npos)
          left.push_back(e->d_name);
      closedir(d);
    }
    EXPECT_TRUE(left.empty()) << "a failed restore left its temporary " << left[0];
  }
}

// A restore runs in a process of its own, a handle that created nothing:
// above MI version 5 it reads over the data mover (the appliance
// rehydrates), at 5 and below through the block-store bridge.
INSTANTIATE_TEST_SUITE_P(
    Roads, HostBackup,
    ::testing::Values(Road{"client-side deduplication", "10", 4, "", "", false, true},
                      // Without the data mover to fall back on, IO_PATH 1 above version 5
                      // stores through the appliance's deduplication.
                      Road{"appliance deduplication", "10", 1, "", "DM_FALLBACK", true, false},
                      Road{"data mover", "5", 1, "", "", false, false},
                      Road{"client-side, read through the bridge", "5", 4, "", "", true, true},
                      Road{"client-side without caches", "10", 4,
                           "WRITE_CACHE_SIZE=0\nREAD_CACHE_SIZE=0\n", "", false, false}),
    [](const ::testing::TestParamInfo<Road>& info) {
      std::string name;
      for (const char* c = info.param.what; *c != 0; c++) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

// A simulator stopped in the middle of a backup (SIGSTOP once the host has
// taken the first part of its input, as a hung appliance would): with the
// plug-in's waits for the appliance at a second (REPLY_TIMEOUT on the
// message service and the data mover, STALL_TIMEOUT on the block store),
// the host fails with its error in words and a non-zero exit, never an
// abort or a hang; resumed, the simulator serves the next backup.
struct StoppedRoad {
  const char* what;
  const char* mi_version;
  int io_path;
  const char* conf;
};

class HostStopped : public ::testing::TestWithParam<StoppedRoad> {};

TEST_P(HostStopped, TheHostFailsWithinTheLimitAndTheNextBackupWorks) {
  const StoppedRoad road = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dm = dir.path() + "/dm";
  ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  Simulator sim(host, dm, {"--mi-version", road.mi_version});
  ASSERT_TRUE(sim.ready());
  const std::string conf = Configure(dir.path(), road.io_path, road.conf);
  const std::string on =
      std::string(" --server Korvane:srv1:") + host + " --user backup --lsu lsu1";

  // The input comes through a socket pair, so the test knows how much the
  // host has taken: once the first 4 MiB are in, the backup is under way.
  int input[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input), 0);
  std::promise<void> under_way;
  std::thread feeder([&] {
    const std::string block = Data(1 << 20, 11);
    bool told = false;
    for (int mib = 0; mib < 1024; mib++) {
      if (mib == 4) {
        under_way.set_value();
        told = true;
      }
      size_t at = 0;
      while (at < block.size()) {
        const ssize_t n = send(input[0], block.data() + at, block.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      if (at < block.size()) break;  // the host has gone
    }
    if (!told) under_way.set_value();
    shutdown(input[0], SHUT_WR);
  });
  std::chrono::steady_clock::time_point stopped;
  // The host runs under a watchdog: a hang becomes a kill (exit 137) the
  // test reports, not a test that never ends.
  std::future<HostRun> backup = std::async(std::launch::async, [&] {
    return Host(conf, "backup -" + on + " --image stopped --io-size 256K", input[1],
                "timeout -s KILL 120 ");
  });
  under_way.get_future().wait();
  ASSERT_EQ(kill(sim.pid(), SIGSTOP), 0);
  stopped = std::chrono::steady_clock::now();
  const HostRun r = backup.get();
  const auto took = std::chrono::steady_clock::now() - stopped;
  shutdown(input[1], SHUT_RDWR);  // the feeder's next send fails
  feeder.join();
  close(input[0]);
  close(input[1]);
  ASSERT_EQ(kill(sim.pid(), SIGCONT), 0);

  EXPECT_GT(r.exit_code, 0) << r.out;    // -1: ended by a signal (an abort)
  EXPECT_NE(r.exit_code, 137) << r.out;  // the watchdog's kill: a hang
  EXPECT_TRUE(Has(r, "FAILED")) << r.out;
  RecordProperty(
      "ms_to_fail",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // The next backup proves the simulator serves again, not how fast it
  // does so just after SIGCONT on a loaded machine: it runs with the
  // default waits, not the one-second ones that made the stop quick.
  const std::string calm = dir.path() + "/calm";
  ASSERT_EQ(mkdir(calm.c_str(), 0700), 0);
  const std::string small = dir.path() + "/small";
  WriteFile(small, Data(1 << 20, 12));
  const HostRun next =
      Host(Configure(calm, road.io_path), "backup " + small + on + " --image after");
  EXPECT_EQ(next.exit_code, 0) << next.out;
}

INSTANTIATE_TEST_SUITE_P(Roads, HostStopped,
                         ::testing::Values(StoppedRoad{"data mover", "5", 1, "REPLY_TIMEOUT=1\n"},
                                           StoppedRoad{"client-side deduplication", "10", 4,
                                                       "REPLY_TIMEOUT=1\nSTALL_TIMEOUT=1\n"}),
                         [](const ::testing::TestParamInfo<StoppedRoad>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c != 0; c++) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// Optimised duplication end to end on both roads and with both libraries:
// a backup, then `copy` to a second LSU, restored byte for byte. The
// appliance copies the image itself: the target received no image data,
// and the copy's messages are a few hundred bytes per OPDUP_MBYTES.
TEST(HostCopy, BackupCopyToASecondLsuAndRestore) {
  // Under a sanitizer each road runs with one library (the data mover with
  // the threaded one, client-side deduplication with the other), as the
  // backup roads do: both roads and both libraries are still checked there,
  // at half the host runs, and the refusal, which comes before the road
  // matters, once.
  struct CopyRoad {
    const char* what;
    const char* mi_version;
    int io_path;
    bool single_threaded_when_sanitized;
  } const roads[] = {
      {"data mover", "5", 1, false},
      {"client-side deduplication", "10", 4, true},
  };
  for (const CopyRoad& road : roads) {
    SCOPED_TRACE(road.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string dm = dir.path() + "/dm";
    ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
    const std::string host = loopback_host::Pick();
    ASSERT_FALSE(host.empty());
    Simulator sim(host, dm, {"--mi-version", road.mi_version, "--lsu", "lsu1", "--lsu", "lsu2"});
    ASSERT_TRUE(sim.ready());
    const std::string conf = Configure(dir.path(), road.io_path, "OPDUP_MBYTES=4\n");
    const std::string input = dir.path() + "/input";
    WriteFile(input, Data((kInputMiB << 20) + 4321, 13));
    const std::string server = std::string(" --server Korvane:srv1:") + host + " --user backup";
    for (const char* lib : {KORVANE_MT_LIB, KORVANE_ST_LIB}) {
      SCOPED_TRACE(lib);
      const bool mt = std::string(lib) == KORVANE_MT_LIB;
      if (test_size::kSanitized && mt == road.single_threaded_when_sanitized) continue;
      const std::string plugin = std::string("--plugin ") + lib + " ";
      const std::string image = std::string("img-") + (mt ? "mt" : "st");
      HostRun r = Host(conf, plugin + "backup " + input + server + " --lsu lsu1 --image " + image +
                                 " --date 1700000001");
      ASSERT_EQ(r.exit_code, 0) << r.out;
      r = Host(conf, plugin + "copy" + server + " --lsu lsu1 --image " + image +
                         " --to-lsu lsu2 --to-image " + image +
                         "-copy --io-size 300K --sim-control " + sim.control());
      ASSERT_EQ(r.exit_code, 0) << r.out;
      EXPECT_TRUE(Has(r, "close_image(target, complete 1) = 0 (OK)")) << r.out;
      EXPECT_TRUE(Has(r, "the appliance received 0 bytes of image data for the target")) << r.out;
      const size_t at = r.out.find(" requests, ");
      ASSERT_NE(at, std::string::npos) << r.out;
      EXPECT_LT(strtoull(r.out.c_str() + at + 11, nullptr, 10), 64u << 10) << r.out;
      const std::string out = dir.path() + "/restored";
      r = Host(conf, plugin + "restore" + server + " --lsu lsu2 --image " + image +
                         "-copy --force -o " + out);
      ASSERT_EQ(r.exit_code, 0) << r.out;
      EXPECT_TRUE(ReadFile(out) == ReadFile(input)) << "restore of the copy differs";
    }
    // Refused before anything is opened.
    if (test_size::kSanitized && &road != &roads[0]) continue;
    HostRun r = Host(conf, "copy" + server + " --lsu lsu1 --image x");
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(Has(r, "copy needs --to-lsu NAME")) << r.out;
  }
}

// Every interface version's table: version 9 passes image records in the
// version-9 layout, 10 to 12 in the version-10 layout.
TEST(HostBackupVersions, EveryTableVersionBacksUpAndRestores) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dm = dir.path() + "/dm";
  ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  Simulator sim(host, dm, {});
  ASSERT_TRUE(sim.ready());
  const std::string conf = Configure(dir.path(), 4);
  const std::string input = dir.path() + "/input";
  // A layout's size only sets how long the test takes: under a sanitizer
  // one mebibyte, and of 10 to 12, which share the version-10 layout, the
  // last (each of its four host runs a load of the instrumented plug-in
  // and a leak scan); the normal tree runs all four over 3 MiB.
  WriteFile(input, Data(test_size::Pick(3, 1) << 20, 11));
  const std::string on = " --server Korvane:srv1:" + host + " --user backup --lsu lsu1";
  const std::string out = dir.path() + "/restored";
  for (const char* version : {"9", "10", "11", "12"}) {
    if (test_size::kSanitized && (std::string(version) == "10" || std::string(version) == "11")) {
      continue;
    }
    SCOPED_TRACE(std::string("version ") + version);
    const std::string v = std::string("--interface-version ") + version + " ";
    const std::string image = std::string(" --image v") + version;
    HostRun r = Host(conf, v + "backup " + input + on + image);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r, std::string("Operating Version    : ") + version)) << r.out;
    r = Host(conf, v + "list" + on);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r, "image \"v" + std::string(version) + "\" date")) << r.out;
    r = Host(conf, v + "restore" + on + image + " --force -o " + out);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(ReadFile(out) == ReadFile(input)) << "restore differs";
    r = Host(conf, v + "delete" + on + image);
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }
}

TEST(HostBackupErrors, BadInputIsToldInWordsAndFailsNonZero) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dm = dir.path() + "/dm";
  ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
  const std::string long_lsu(1000, 'l');
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  Simulator sim(host, dm, {"--lsu", "lsu1", "--lsu", long_lsu});
  ASSERT_TRUE(sim.ready());
  const std::string conf = Configure(dir.path(), 4);
  const std::string input = dir.path() + "/input";
  WriteFile(input, Data(1 << 20, 3));
  const std::string server = " --server Korvane:srv1:" + host + " --user backup";

  // Unknown server, LSU and image.
  HostRun r = Host(conf, "list --server Korvane:nosuch:" + host + " --user backup --lsu lsu1");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r, "open_server(\"Korvane:nosuch:" + host + "\", user \"backup\") = 20600"))
      << r.out;
  r = Host(conf, "backup " + input + server + " --lsu nosuch --image i");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r, "(the server has no LSU \"nosuch\")")) << r.out;
  r = Host(conf, "list" + server + " --lsu nosuch");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r, "(the server has no LSU \"nosuch\")")) << r.out;
  r = Host(conf, "restore" + server + " --lsu lsu1 --image nosuch -o " + dir.path() + "/out");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r, "no image \"nosuch\" in LSU \"lsu1\" = 2060018 (file not found)")) << r.out;
  r = Host(conf, "delete" + server + " --lsu lsu1 --image nosuch --date 1");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r, "(no image \"nosuch\" dated \"1\" in LSU \"lsu1\")")) << r.out;

  // A name the image path would cut: refused, and nothing created.
  const std::string long_image(1023, 'i');
  r = Host(conf, "backup " + input + server + " --lsu " + long_lsu + " --image " + long_image);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r, "= 2060001 (one or more invalid arguments)")) << r.out;
  r = Host(conf, "list" + server + " --lsu " + long_lsu);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r, "0 images in LSU")) << r.out;

  // An input error mid-backup: standard input is a socket whose peer went
  // away with bytes unread, so it hands over what was sent, then
  // ECONNRESET. The image is closed incomplete and cannot be restored.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // (96 KiB: well inside a socket's default send buffer.)
  const std::string sent = Data(96 << 10, 5);
  ASSERT_EQ(write(sv[0], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ASSERT_EQ(write(sv[1], "x", 1), 1);  // unread by sv[0]: its close resets sv[1]
  close(sv[0]);
  r = Host(conf, "backup -" + server + " --lsu lsu1 --image broken --date 1 --io-size 32K", sv[1]);
  close(sv[1]);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r, "input error after 98304 bytes of standard input: Connection reset by peer"))
      << r.out;
  EXPECT_TRUE(Has(r, "close_image(complete 0) = 0 (OK)")) << r.out;
  // The unfinished image is deleted: nothing is left to pass for a backup.
  EXPECT_TRUE(Has(r, "image \"broken\", date \"1\", unfinished) = 0 (OK)")) << r.out;
  EXPECT_TRUE(Has(r, "FAILED: the image was closed incomplete; the image was deleted")) << r.out;
  r = Host(conf, "list" + server + " --lsu lsu1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r, "0 images in LSU \"lsu1\"")) << r.out;
}

// A configuration the plug-in cannot follow is no silent fallback: the
// host hears each problem at WARNING with the file, line and key, though
// the plug-in's own log is off (Host runs with KORVANE_PLUGIN_LOG=disable).
TEST(HostConfigWarnings, ProblemsReachTheHostWithThePluginLogOff) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dm = dir.path() + "/dm";
  ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  Simulator sim(host, dm, {});
  ASSERT_TRUE(sim.ready());
  const std::string good = Configure(dir.path(), 4);
  const std::string conf = dir.path() + "/korvane.conf";
  const struct {
    const char* lines;  // nullptr: KORVANE_PLUGIN_CONFIG names no file
    std::string warning;
  } cases[] = {
      {"IO_PAHT=4\n", conf + " line 1: IO_PAHT: unknown key; the line is ignored"},
      {"LEGACY_BACKUP_OPT=0\nIO_PATH=7\n", conf + " line 2: IO_PATH: value \"7\" is not 1"},
      {nullptr, "cannot read " + conf + ": No such file or directory; every key keeps its default"},
  };
  const std::string list = " list --server Korvane:srv1:" + host + " --user backup --lsu lsu1";
  // Under a sanitizer one line's warning and the unreadable file's: the
  // second line's warning reaches the host the same way as the first (the
  // reader's words for each key and value are pinned in-process by
  // plugin/common/pgn_config_test.cpp). The normal tree runs all three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    if (test_size::kSanitized && &c == &cases[1]) continue;
    unlink(conf.c_str());
    if (c.lines != nullptr) WriteFile(conf, c.lines);
    const HostRun r = Host(conf, list);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r, "  plug-in warning: configuration " + c.warning)) << r.out;
  }
  // A clean configuration says nothing of itself.
  const HostRun r = Host(good, list);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(Has(r, "configuration")) << r.out;
}

// The words a user meets against an appliance: a refused login in words
// before its code; a second image of one name and date refused with the
// way out; the figures of a backup whenever the simulator's control port
// is known, from the environment too.
TEST(HostMessages, LoginImageClashAndFigures) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dm = dir.path() + "/dm";
  ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  Simulator sim(host, dm, {});
  ASSERT_TRUE(sim.ready());
  // The simulator says where the data lives and what a restart keeps.
  EXPECT_NE(sim.start_lines().find("vexa-sim: data kept in memory, data-mover files in " + dm +
                                   ": a restart starts empty"),
            std::string::npos)
      << sim.start_lines();
  const std::string conf = Configure(dir.path(), 4);
  const std::string input = dir.path() + "/input";
  WriteFile(input, Data(2 << 20, 21));
  const std::string on = " --server Korvane:srv1:" + host + " --user backup --lsu lsu1";
  const std::string backup = "backup " + input + on + " --image same --date 1700000200";
  const struct {
    std::string args;
    int exit_code;
    std::string says;
  } cases[] = {
      {"--password wrong list" + on, 1,
       "wrong user or password: the appliance refused the login of "
       "\"backup\"\nopen_server(\"Korvane:srv1:" +
           host + "\", user \"backup\") = 2060029 (authorization failure)"},
      {"-q " + backup, 0, "  reduction "},
      {backup, 1,
       "(image \"same\" dated \"1700000200\" exists already: give --date another date, or "
       "delete it first)"},
  };
  setenv("KORVANE_SIM_CONTROL", sim.control().c_str(), 1);
  for (const auto& c : cases) {
    const HostRun r = Host(conf, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.out;
    EXPECT_TRUE(Has(r, c.says)) << c.args << "\n" << r.out;
  }
  unsetenv("KORVANE_SIM_CONTROL");
}

// With the plug-in's log on, in a directory the user names (the
// environment, or LOG_DIRECTORY in the configuration), a backup that went
// well says nothing the user must worry about: no warning of a plain
// connection nobody asked to encrypt, no transfer figures dressed as
// warnings.
TEST(HostQuiet, AGoodBackupWarnsOfNothingWithTheLogOn) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dm = dir.path() + "/dm";
  ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  Simulator sim(host, dm, {"--mi-version", "5"});
  ASSERT_TRUE(sim.ready());
  const std::string input = dir.path() + "/input";
  WriteFile(input, Data(1 << 20, 31));
  const struct {
    const char* how;
    bool by_environment;  // else LOG_DIRECTORY in the configuration
    int io_path;
  } cases[] = {
      {"KORVANE_PLUGIN_LOG_DIR, data mover", true, 1},
      {"LOG_DIRECTORY, data mover", false, 1},
      {"LOG_DIRECTORY, client-side deduplication", false, 4},
  };
  // Under a sanitizer the first and the last row: both ways of naming the
  // log's directory and both roads still run there; the middle row takes
  // the first one's road with the last one's naming, a host run that adds
  // no path of its own. The normal tree runs all three.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    if (test_size::kSanitized && &c == &cases[1]) continue;
    const std::string log_dir = dir.path() + "/log" + std::to_string(++n);
    const std::string conf =
        Configure(dir.path(), c.io_path, c.by_environment ? "" : "LOG_DIRECTORY=" + log_dir + "\n");
    if (c.by_environment) setenv("KORVANE_PLUGIN_LOG_DIR", log_dir.c_str(), 1);
    const HostRun r = Host(conf,
                           "backup " + input + " --server Korvane:srv1:" + host +
                               " --user backup --lsu lsu1 --image quiet" + std::to_string(n),
                           -1, "", true);
    unsetenv("KORVANE_PLUGIN_LOG_DIR");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(Has(r, "plug-in warning")) << r.out;
    EXPECT_EQ(access((log_dir + "/ost_client.log").c_str(), F_OK), 0) << r.out;
  }
}

// A backup the user stops (Ctrl-C, a service manager's SIGTERM) leaves no
// image and exits as the signal would; one whose host is killed outright
// leaves its image, which list marks INCOMPLETE and restore refuses in
// words. Each backup reads an endless pipe and is stopped once it printed
// a progress line, so the signal lands mid-transfer.
TEST(HostBackupStopped, ByASignalLeavesNoImageOrAMarkedOne) {
  const struct {
    int signo;
    int exit_code;    // -1: killed by the signal
    bool image_left;  // the unfinished image stays on the appliance
  } cases[] = {
      {SIGINT, 130, false},
      {SIGTERM, 143, false},
      {SIGKILL, -1, true},
  };
  signal(SIGPIPE, SIG_IGN);  // the writer learns of the host's end by EPIPE
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dm = dir.path() + "/dm";
  ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  Simulator sim(host, dm, {});
  ASSERT_TRUE(sim.ready());
  const std::string conf = Configure(dir.path(), 4);
  const std::string on = " --server Korvane:srv1:" + host + " --user backup --lsu lsu1";
  // The same mebibyte over and over: deduplicated, it costs the
  // simulator one mebibyte however long the backup runs.
  const std::string piece = Data(1 << 20, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    const std::string image = std::string("stopped-") + std::to_string(c.signo);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const std::string cmd = "KORVANE_PLUGIN_LOG=disable KORVANE_PLUGIN_CONFIG='" + conf +
                            "' KORVANE_HOST_PASSWORD='" + kPassword + "' " +
                            resolver_shim::ShellPrefix() + "exec " + KORVANE_HOST_TOOL +
                            " backup -" + on + " --image " + image + " --date 1700000100";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::thread writer([fd = in[1], &piece] {
      while (write(fd, piece.data(), piece.size()) > 0) {
      }
      close(fd);
    });
    FILE* lines = fdopen(out[0], "r");
    ASSERT_NE(lines, nullptr);
    std::string text;
    char line[1024];
    bool signalled = false;
    while (fgets(line, sizeof(line), lines) != nullptr) {
      text += line;
      if (!signalled && std::string(line).rfind("backup: ", 0) == 0) {
        kill(pid, c.signo);
        signalled = true;
      }
    }
    fclose(lines);
    int status = 0;
    waitpid(pid, &status, 0);
    writer.join();
    ASSERT_TRUE(signalled) << text;
    if (c.exit_code >= 0) {
      ASSERT_TRUE(WIFEXITED(status)) << text;
      EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << text;
      EXPECT_TRUE(text.find(std::string("stopped by ") + strsignal(c.signo)) != std::string::npos)
          << text;
      EXPECT_TRUE(text.find("close_image(complete 0) = 0 (OK)") != std::string::npos) << text;
      EXPECT_TRUE(text.find("the image was deleted") != std::string::npos) << text;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << text;
    }
    HostRun r = Host(conf, "list" + on);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(Has(r, "image \"" + image + "\" date \"1700000100\" 2023-11-14T22:15:00Z, "),
              c.image_left)
        << r.out;
    if (!c.image_left) continue;
    EXPECT_TRUE(Has(r, " bytes, INCOMPLETE")) << r.out;
    EXPECT_TRUE(Has(r, "1 image in LSU \"lsu1\"; 1 INCOMPLETE")) << r.out;
    r = Host(conf, "restore" + on + " --image " + image + " -o " + dir.path() + "/out");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r, "is INCOMPLETE: its backup never finished")) << r.out;
    EXPECT_NE(access((dir.path() + "/out").c_str(), F_OK), 0) << "a refused restore left a file";
  }
}

// A synthetic image from two backups: the harness's synth includes ranges
// of both, out of order, and the new image restores to exactly those
// bytes, with none of them received for the target as image data.
TEST(HostSynth, FromTwoBackupsRestoresToTheRangesIncluded) {
  // Under a sanitizer each road runs with one library (the data mover with
  // the threaded one, client-side deduplication with the other), as the
  // backup roads do: both roads and both libraries are still checked there.
  struct SynthRoad {
    const char* what;
    const char* mi_version;
    int io_path;
    bool single_threaded_when_sanitized;
  } const roads[] = {{"data mover", "5", 1, false}, {"client-side deduplication", "10", 4, true}};
  for (const SynthRoad& road : roads) {
    SCOPED_TRACE(road.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string dm = dir.path() + "/dm";
    ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
    const std::string host = loopback_host::Pick();
    ASSERT_FALSE(host.empty());
    Simulator sim(host, dm, {"--mi-version", road.mi_version});
    ASSERT_TRUE(sim.ready());
    const std::string conf = Configure(dir.path(), road.io_path);
    const std::string a = Data(4 << 20, 11), b = Data(4 << 20, 12);
    WriteFile(dir.path() + "/a", a);
    WriteFile(dir.path() + "/b", b);
    const std::string on =
        std::string(" --server Korvane:srv1:") + host + " --user backup --lsu lsu1";
    for (const char* lib : {KORVANE_MT_LIB, KORVANE_ST_LIB}) {
      SCOPED_TRACE(lib);
      const bool mt = std::string(lib) == KORVANE_MT_LIB;
      if (test_size::kSanitized && mt == road.single_threaded_when_sanitized) continue;
      const std::string plugin = std::string("--plugin ") + lib + " ";
      const std::string tag = mt ? "mt" : "st";
      HostRun r = Host(conf, plugin + "backup " + dir.path() + "/a" + on + " --image a" + tag +
                                 " --date 1700000001");
      ASSERT_EQ(r.exit_code, 0) << r.out;
      r = Host(conf, plugin + "backup " + dir.path() + "/b" + on + " --image b" + tag +
                         " --date 1700000002");
      ASSERT_EQ(r.exit_code, 0) << r.out;
      r = Host(conf, plugin + "synth" + on + " --image s" + tag + " --date 1700000003" +
                         " --from a" + tag + ":0:1048576 --from b" + tag +
                         "@1700000002:1048576:2097152 --from a" + tag +
                         ":3145728:1048576 --io-size 256K --sim-control " + sim.control());
      ASSERT_EQ(r.exit_code, 0) << r.out;
      EXPECT_TRUE(Has(r, "synth of 3 ranges to lsu1/s" + tag + "/1700000003: 4194304 bytes in"))
          << r.out;
      EXPECT_TRUE(Has(r, "image data received for the target: 0 bytes (image size 4194304)"))
          << r.out;
      const std::string out = dir.path() + "/restored";
      r = Host(conf, plugin + "restore" + on + " --image s" + tag + " --force -o " + out);
      ASSERT_EQ(r.exit_code, 0) << r.out;
      EXPECT_TRUE(ReadFile(out) ==
                  a.substr(0, 1 << 20) + b.substr(1 << 20, 2 << 20) + a.substr(3 << 20, 1 << 20))
          << "the synthetic image restores to other bytes";
      // A missing source creates nothing: refused at the source's open,
      // before the road matters, so under a sanitizer once.
      if (test_size::kSanitized && &road != &roads[0]) continue;
      r = Host(conf, plugin + "synth" + on + " --image t" + tag + " --from nosuch");
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_FALSE(Has(r, "create_image")) << r.out;
    }
  }
}

// A process's resident memory in KiB (VmRSS of /proc), or 0.
uint64_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A tar of files of uneven sizes made by tar(1) at test time, so that the
// backup's BLOBs carry the tar headers as meta-data. Its name.
std::string MakeTar(const std::string& dir) {
  const std::string tree = dir + "/tree";
  if (mkdir(tree.c_str(), 0700) != 0) return "";
  uint64_t total = 0;
  for (int i = 0; total < (kInputMiB << 20) * 2; i++) {
    const size_t size = (i % 7 == 0 ? 900000 : 20000) + static_cast<size_t>(i) * 3001 % 70000;
    WriteFile(tree + "/f" + std::to_string(i), Data(size, 100 + static_cast<uint64_t>(i)));
    total += size;
  }
  const std::string archive = dir + "/in.tar";
  const std::string command = "tar -C '" + tree + "' --sort=name -cf '" + archive + "' .";
  return system(command.c_str()) == 0 ? archive : "";
}

// A restore over the data mover of a tar backed up through client-side
// deduplication: the appliance puts the tar headers back into the BLOBs as
// it sends them, the restore is byte-exact, and the simulator keeps no copy
// of what it sent: its resident memory after the restores is not the
// restored size above what it was before them (the bound leaves a quarter
// of one restore for the allocator). A plain image restored first fills
// the data mover's buffer pool, which stays by design.
TEST(HostTarRestore, MetaDataBlobsRestoreByteExactAndLeaveNoCopyBehind) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dm = dir.path() + "/dm";
  ASSERT_EQ(mkdir(dm.c_str(), 0700), 0);
  const std::string host = loopback_host::Pick();
  ASSERT_FALSE(host.empty());
  // The in-memory engine's bound: pools on disk grow their caches with use.
  Simulator sim(host, dm, {"--mi-version", "10", "--zn-engine", "memory"});
  ASSERT_TRUE(sim.ready());
  const std::string conf = Configure(dir.path(), 4);
  const std::string input = MakeTar(dir.path());
  ASSERT_FALSE(input.empty());
  const std::string on =
      std::string(" --server Korvane:srv1:") + host + " --user backup --lsu lsu1 --image tar";
  const std::string plugin = std::string("--plugin ") + KORVANE_MT_LIB + " ";
  HostRun r = Host(conf, plugin + "backup " + input + on + " --sim-control " + sim.control());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string original = ReadFile(input);
  // The plain image only fills the buffer pool before the resident size
  // is weighed, which a sanitizer's tree does not do (below): there its
  // two host runs would repeat the road the tar's own backup and restore
  // take.
  uint64_t before = 0;
  if (!test_size::kSanitized) {
    const std::string plain = dir.path() + "/plain";
    WriteFile(plain, Data(original.size(), 3));
    const std::string plain_on =
        std::string(" --server Korvane:srv1:") + host + " --user backup --lsu lsu1 --image plain";
    r = Host(conf, plugin + "backup " + plain + plain_on);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    r = Host(conf, plugin + "restore" + plain_on + " --force -o " + dir.path() + "/plain.out");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    before = ResidentKiB(sim.pid());
    ASSERT_GT(before, 0u);
  }
  const std::string out = dir.path() + "/restored";
  // Three restores grow a simulator that keeps a copy by three copies; a
  // sanitizer's tree, which cannot weigh its resident size (below), restores
  // once: the same bytes through the same paths.
  for (uint64_t round = 0; round < test_size::Pick(3, 1); round++) {
    SCOPED_TRACE(round);
    r = Host(conf, plugin + "restore" + on + " --force -o " + out);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(ReadFile(out) == original) << "the restored tar differs";
  }
  // A sanitizer's allocator holds freed memory back in its quarantine, so
  // only the normal tree's resident size says whether a copy was kept.
  if (test_size::kSanitized) return;
  const uint64_t after = ResidentKiB(sim.pid());
  EXPECT_LE(after, before + original.size() / 4 / 1024)
      << "vexa-sim grew from " << before << " KiB to " << after << " KiB restoring "
      << original.size() << " bytes of tar three times";
}

#endif

}  // namespace host_backup_test
}  // namespace
