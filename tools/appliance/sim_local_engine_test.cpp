// The program on its default engine, pools on disk, read over the control
// port: stats from the open pools, blob, the corrupt and flip hooks, the
// in-memory engine's hooks refused; the clean stop's line per pool; and
// the settings of an existing pool at the next start: a different
// create-time value stops the program with the rule's text, a run-time
// value is taken. In this process, the engine's view alone: a corrupt mark
// whose session end fails is not counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/test_pki.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_local_engine.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/local/zn_local_engine.h"
#include "zarnel/local/zn_pool_testing.h"

namespace {
namespace sim_local_engine_test {

using vexa_test::code_text;
using vexa_test::hex;

// The program on `zn_dir` with the control port and its hooks.
std::vector<std::string> argv_on(const std::string& zn_dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--bind",         "127.0.0.1", "--zn-dir",     zn_dir,
                                   "--control-port", "0",         "--test-hooks", "yes"};
  args.insert(args.end(), extra.begin(), extra.end());
  return vexa_test::admin_sim_argv(args);
}

// Runs the program to its end (it must stop by itself): its exit status
// and everything it wrote to standard output and error.
int run_to_end(const std::vector<std::string>& argv, std::string* output) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;)
    output->append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stores `data` through the program's block store: its tag, or "".
std::string store(uint16_t port, const std::string& data) {
  zn_credential* cred = nullptr;
  EXPECT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_SHA256_AES256, "secret", &cred), 0u);
  vexa_test::RemoteSession zn(port, cred, vexa_test::RemoteOptions{"sim_local_engine_test"});
  return zn.ready() ? zn.store_in_pieces(data, {65536}) : "";
}

// The first error a whole read of `tag` meets, as "code N: ...", or "".
std::string read_error(uint16_t port, const std::string& tag) {
  zn_credential* cred = nullptr;
  EXPECT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_SHA256_AES256, "secret", &cred), 0u);
  vexa_test::RemoteSession zn(port, cred, vexa_test::RemoteOptions{"sim_local_engine_test"});
  zn_handle_retrieve_stream* r = nullptr;
  std::string error = code_text(zn_handle_retrieve_stream_create(
      zn.session(), nullptr, reinterpret_cast<const u8*>(tag.data()), tag.size(), 0, false, nullptr,
      &r));
  std::string buffer(1 << 20, '\0');
  while (error.empty() && !zn_handle_retrieve_stream_at_end(r)) {
    u64 n = 0;
    error = code_text(zn_handle_retrieve_stream_read(r, nullptr, buffer.data(), buffer.size(), &n));
    if (n == 0) break;
  }
  if (r != nullptr) {
    const std::string end = code_text(zn_handle_retrieve_stream_destroy(r, nullptr));
    if (error.empty()) error = end;
  }
  return error;
}

// The value of `key` in an answer line, or "".
std::string field(const std::string& line, const std::string& key) {
  const auto fields = test_sim::fields_of(line);
  auto it = fields.find(key);
  return it == fields.end() ? "" : it->second;
}

class SimLocalEngine : public ::testing::Test {
 protected:
  std::string control(test_sim::SimProcess& sim, const std::string& request) {
    return test_sim::control_request(sim.control_host(), sim.control_port(), request);
  }

  vexa_test::Library library_{"sim_local_engine_test"};
  test_pki::TempDir tmp_{"sim_local_engine"};
  std::string zn_dir_ = tmp_.path() + "/zn";
};

// stats, blob and the hooks over a pool on disk; the clean stop's line.
TEST_F(SimLocalEngine, ControlPortOverPoolsOnDisk) {
  test_sim::SimProcess sim(argv_on(zn_dir_));
  ASSERT_NE(sim.port(), 0);
  ASSERT_NE(sim.control_port(), 0);

  const test_sim::SimStats empty = test_sim::parse_stats(control(sim, "stats"));
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.engine, "local");
  EXPECT_EQ(empty.stores, 1u);
  EXPECT_EQ(empty.blobs, 0u);
  EXPECT_GT(empty.disk_bytes, 0u);  // a new pool's files
  EXPECT_EQ(test_sim::fields_of(control(sim, "stats"))["unclean_stops"], "0");

  const std::string data = vexa_test::xorshift64_data(300000, 11);
  const std::string marked = store(sim.port(), data);
  const std::string flipped = store(sim.port(), vexa_test::xorshift64_data(200000, 12));
  ASSERT_FALSE(marked.empty());
  ASSERT_FALSE(flipped.empty());

  const test_sim::SimStats s = test_sim::parse_stats(control(sim, "stats"));
  EXPECT_EQ(s.blobs, 2u);
  EXPECT_GT(s.blocklets, 2u);
  EXPECT_EQ(s.unique_bytes, 500000u);
  EXPECT_GT(s.disk_bytes, empty.disk_bytes);

  const std::string before = control(sim, "blob " + hex(marked));
  EXPECT_EQ(field(before, "references"), "1") << before;
  EXPECT_EQ(field(before, "length"), "300000") << before;
  const unsigned long flags = std::stoul(field(before, "flags"), nullptr, 16);
  EXPECT_EQ(flags & 1u, 0u) << before;
  EXPECT_EQ(control(sim, "blob " + std::string(32, '7')).substr(0, 12), "error: BLOB ");

  // corrupt: the header flag, rewritten; the rest of the header kept.
  EXPECT_EQ(control(sim, "corrupt " + hex(marked)), "ok corrupt 1");
  const std::string after = control(sim, "blob " + hex(marked));
  EXPECT_EQ(std::stoul(field(after, "flags"), nullptr, 16), flags | 1u) << after;

  // flip: the stored bytes change under the tag, so a read finds damage.
  EXPECT_EQ(read_error(sim.port(), flipped), "");
  EXPECT_EQ(control(sim, "flip " + hex(flipped)), "ok flip 1");
  EXPECT_EQ(read_error(sim.port(), flipped).substr(0, 7), "code 6:");
  EXPECT_EQ(control(sim, "flip " + std::string(32, '7')).substr(0, 12), "error: BLOB ");

  // The ZNP4 retry hooks are the in-memory engine's.
  for (const char* hook : {"match flagged 1", "lose 1"}) {
    SCOPED_TRACE(hook);
    const std::string answer = control(sim, hook);
    EXPECT_EQ(answer.substr(0, 7), "error: ");
    EXPECT_NE(answer.find("--zn-engine memory"), std::string::npos) << answer;
  }

  EXPECT_EQ(sim.stop(SIGTERM), 0);
  const std::string line = "vexa-sim: pool " + zn_dir_ +
                           "/stores/srv1/: blobs=2 input_bytes=500000 "
                           "stored_bytes=500000 disk_bytes=";
  bool reported = false;
  for (const std::string& l : sim.lines()) reported = reported || l.rfind(line, 0) == 0;
  EXPECT_TRUE(reported) << "no line starting " << line;
}

// An existing pool keeps what it was made with: a create-time value that
// differs stops the program with the rule's text; a run-time one is taken
// and the pool's BLOBs stay.
TEST_F(SimLocalEngine, SettingsOfAnExistingPoolAtTheNextStart) {
  {
    test_sim::SimProcess sim(argv_on(zn_dir_));
    ASSERT_NE(sim.port(), 0);
    ASSERT_FALSE(store(sim.port(), vexa_test::xorshift64_data(100000, 13)).empty());
    EXPECT_EQ(sim.stop(SIGTERM), 0);
  }
  struct Case {
    const char* setting;
    int status;
    const char* output;  // a text the output holds
  };
  const Case cases[] = {
      {"BLOBTag=Sequence", 1,
       "Create-time settings are fixed and cannot be modified: BLOBTag is different."},
      {"MaxDisk=1G", 0, "opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    if (c.status != 0) {
      std::string output;
      EXPECT_EQ(run_to_end(argv_on(zn_dir_, {"--zn-setting", c.setting}), &output), c.status);
      EXPECT_NE(output.find(c.output), std::string::npos) << output;
      continue;
    }
    test_sim::SimProcess sim(argv_on(zn_dir_, {"--zn-setting", c.setting}));
    ASSERT_NE(sim.control_port(), 0);
    const std::string opened = "vexa-sim: pool " + zn_dir_ + "/stores/srv1/ " + c.output + "\n";
    EXPECT_NE(std::find(sim.lines().begin(), sim.lines().end(), opened), sim.lines().end());
    EXPECT_EQ(test_sim::parse_stats(control(sim, "stats")).blobs, 1u);
    EXPECT_EQ(sim.stop(SIGTERM), 0);
  }
}

// The corrupt hook's mark is durable only once its session has ended: when
// that end fails, the mark is not counted and the pools' log says why. The
// end fails here by saving the pool's statistics onto a directory.
TEST(SimLocalEngineView, AMarkWhoseSessionEndFailsIsNotCounted) {
  vexa_test::Library library{"sim_local_engine_test"};
  zn_pool_testing::ScratchRoot scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string root = scratch.pool_root("pool");
  zn_pool_testing::Log log;  // outlives the engine's pools
  zn_settings* settings = zn_pool_testing::small_settings();
  zn::local_store_engine engine(settings, zn::local_engine_options{});
  zn_settings_destroy(settings);
  vexa::SimLocalEngine view(&engine, log.get());
  bool created = false;
  std::string error;
  ASSERT_TRUE(view.hold(root, {}, &created, &error)) << error;

  // A BLOB stored through a pool object of its own.
  zn::pool_port* pool = nullptr;
  ASSERT_EQ(zn_pool_testing::code_of(engine.create_pool(root.c_str(), log.get(), &pool)), 0u);
  ASSERT_EQ(zn_pool_testing::code_of(pool->open(0, 0, log.get())), 0u);
  zn::session_port* session = nullptr;
  ASSERT_EQ(zn_pool_testing::code_of(pool->begin_session(log.get(), &session)), 0u);
  zn::store_stream_port* stream = nullptr;
  ASSERT_EQ(zn_pool_testing::code_of(session->create_store_stream({}, nullptr, &stream)), 0u);
  const zn_pool_testing::Bytes data = zn_pool_testing::random_bytes(20000, 5);
  std::string tag(session->tag_width(), '\0');
  ASSERT_EQ(zn_pool_testing::code_of(stream->write(data.data(), data.size())), 0u);
  ASSERT_EQ(zn_pool_testing::code_of(stream->finish(reinterpret_cast<u8*>(tag.data()))), 0u);
  stream->destroy();
  ASSERT_EQ(zn_pool_testing::code_of(session->end()), 0u);
  ASSERT_EQ(zn_pool_testing::code_of(pool->close(true, log.get())), 0u);
  pool->destroy();

  const std::string statistics = root + "admin/statistics.dat";
  ASSERT_EQ(rename(statistics.c_str(), (statistics + ".kept").c_str()), 0);
  ASSERT_EQ(mkdir(statistics.c_str(), 0700), 0);
  EXPECT_EQ(view.mark_corrupt_everywhere(tag), 0u);
  ASSERT_EQ(rmdir(statistics.c_str()), 0);
  ASSERT_EQ(rename((statistics + ".kept").c_str(), statistics.c_str()), 0);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("Error ending a session of the simulator's reader."), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Error writing statistics file."), std::string::npos) << logged;
  EXPECT_EQ(view.mark_corrupt_everywhere(tag), 1u);
  std::vector<vexa::SimLocalEngine::PoolSummary> summaries;
  EXPECT_TRUE(view.close_all(&summaries, &error)) << error;
}

}  // namespace sim_local_engine_test
}  // namespace
