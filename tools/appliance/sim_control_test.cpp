// vexa-sim's control port: "stats" and "blob" over the in-memory engine
// (and without it), the "corrupt" test hook answered only with hooks on, error lines for
// what is not a request, a connection serving several lines, and the
// program printing and writing its control port.
#include "testsupport/build_tree.h"
#include "tools/appliance/sim_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/test_pki.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_memory_engine_testing.h"
#include "tools/appliance/sim_memory_engine.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/settings/zn_settings.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace sim_control_test {

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("sim_control_test") {}
};

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// An engine with one store holding one BLOB of `length` bytes.
class OneBlob : public vexa_test::EngineSession {
 public:
  explicit OneBlob(size_t length) : EngineSession({}, "/control/store/") {
    const std::string data = vexa_test::xorshift64_data(length, 0);
    zn::store_stream_port* st = nullptr;
    EXPECT_EQ(session_->create_store_stream(zn::store_stream_options(), nullptr, &st), 0u);
    EXPECT_EQ(st->write(data.data(), data.size()), 0u);
    tag.assign(session_->tag_width(), '\0');
    EXPECT_EQ(st->finish(reinterpret_cast<u8*>(tag.data())), 0u);
    st->destroy();
  }
  u32 flags() {
    zn::blob_properties p;
    EXPECT_EQ(session_->find_blob(reinterpret_cast<const u8*>(tag.data()), &p), 0u);
    return p.header_flags;
  }

  std::string tag;
};

TEST(SimControl, StatsAndTheCorruptHookOverTheEngine) {
  Library library;
  OneBlob store(300000);
  const vexa::MemoryEngine::Totals t = store.engine().totals();
  ASSERT_GT(t.blocklets, 0u);
  const std::string stats =
      "engine=memory stores=1 blobs=1 blocklets=" + std::to_string(t.blocklets) +
      " unique_bytes=300000 disk_bytes=0 unclean_stops=0";
  struct Case {
    bool hooks;
    std::string request;
    std::string answer;  // the whole line, or its start when it ends in '*'
  };
  const Case cases[] = {
      {false, "stats", stats},
      {false, "  stats\r", stats},
      {false, "blob " + hex(store.tag), "references=1 length=300000 flags=0x0"},
      {false, "blob " + std::string(32, '7'),
       "error: BLOB " + std::string(32, '7') + " is not in any store"},
      {false, "stats now", "error: stats takes no arguments"},
      {false, "", "error: empty request"},
      {false, "image lsu1 base 0", "error: unknown request \"image\""},
      {false, "corrupt " + hex(store.tag), "error: corrupt is a test hook; *"},
      {true, "corrupt", "error: corrupt takes one tag in hexadecimal"},
      {true, "corrupt 0g", "error: corrupt takes one tag in hexadecimal"},
      {true, "corrupt " + std::string(32, '7'),
       "error: BLOB " + std::string(32, '7') + " is not in any store"},
      {true, "corrupt " + hex(store.tag), "ok corrupt 1"},
      {true, "stats", stats},
      {true, "blob " + hex(store.tag), "references=1 length=300000 flags=0x1"},
  };
  bool marked = false;  // the hook has marked the BLOB
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    vexa::ControlServer server;
    vexa::add_engine_requests(&server, &store.engine());
    server.set_test_hooks(c.hooks);
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &error)) << error;
    const std::string got = test_sim::control_request("127.0.0.1", server.port(), c.request);
    if (c.answer.back() == '*') {
      const std::string head = c.answer.substr(0, c.answer.find('*'));
      EXPECT_EQ(got.substr(0, head.size()), head) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
    EXPECT_EQ(got, server.answer(c.request)) << "the socket and the object answer alike";
    marked = marked || got == "ok corrupt 1";
    if (!marked) {
      EXPECT_EQ(store.flags() & zn::ZN_BLOB_FLAG_CORRUPT, 0u);
    } else {
      EXPECT_EQ(store.flags() & zn::ZN_BLOB_FLAG_CORRUPT, zn::ZN_BLOB_FLAG_CORRUPT);
    }
  }
  EXPECT_TRUE(test_sim::parse_stats(stats).ok);
}

TEST(SimControl, OneConnectionServesLinesInTurnAndALongLineEndsIt) {
  vexa::ControlServer server;
  vexa::add_engine_requests(&server, nullptr);
  std::string error;
  // A bind address beyond the machine still gives a loopback control port.
  ASSERT_EQ(vexa::control_host("0.0.0.0"), "127.0.0.1");
  ASSERT_EQ(vexa::control_host("127.0.0.9"), "127.0.0.9");
  ASSERT_TRUE(server.start("0.0.0.0", 0, &error)) << error;
  const std::string none =
      "engine=none stores=0 blobs=0 blocklets=0 unique_bytes=0 disk_bytes=0 unclean_stops=0";
  EXPECT_EQ(test_sim::control_requests("127.0.0.1", server.port(), {"stats", "nope", "stats"}),
            (std::vector<std::string>{none, "error: unknown request \"nope\"", none}));
  const std::string long_line(vexa::kControlMaxLine + 1, 'x');
  EXPECT_EQ(test_sim::control_requests("127.0.0.1", server.port(), {long_line, "stats"}),
            (std::vector<std::string>{"error: request line longer than 1024 bytes"}));
  // The server goes on serving; stop closes it.
  EXPECT_EQ(test_sim::control_request("127.0.0.1", server.port(), "stats"), none);
  const uint16_t port = server.port();
  server.stop();
  server.stop();
  EXPECT_TRUE(test_sim::control_requests("127.0.0.1", port, {"stats"}).empty());
}

// The program: its control port printed and written, stats from its
// engine, the hook refused without --test-hooks, engine=none without one.
TEST(SimControl, TheProgramsControlPort) {
  test_pki::TempDir tmp("sim_control");
  struct Case {
    std::vector<std::string> args;
    std::string stats;    // the start of the stats line
    std::string corrupt;  // the start of the answer to a corrupt request
  };
  const Case cases[] = {
      {{"--zn-port", "0", "--zn-profile", "small"},
       "engine=local stores=1 blobs=0 blocklets=0 unique_bytes=0 disk_bytes=",
       "error: corrupt is a test hook;"},
      {{"--zn-port", "0", "--zn-engine", "memory"},
       "engine=memory ",
       "error: corrupt is a test hook;"},
      {{"--zn-port", "0", "--zn-engine", "none", "--test-hooks", "yes"},
       "engine=none stores=0 blobs=0 blocklets=0 unique_bytes=0 disk_bytes=0 unclean_stops=0",
       "error: the block store keeps no BLOBs"},
      {{},
       "engine=none stores=0 blobs=0 blocklets=0 unique_bytes=0 disk_bytes=0 unclean_stops=0",
       "error: corrupt is a test hook;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stats);
    std::vector<std::string> args = {VEXA_SIM_TOOL,
                                     "--port",
                                     "0",
                                     "--user",
                                     "admin:secret",
                                     "--bind",
                                     "127.0.0.1",
                                     "--control-port",
                                     "0",
                                     "--control-port-file",
                                     "control.port"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test_sim::SimProcess sim(args, tmp.path());
    ASSERT_NE(sim.control_port(), 0);
    EXPECT_EQ(sim.control_host(), "127.0.0.1");
    unsigned written = 0;
    std::ifstream(tmp.path() + "/control.port") >> written;
    EXPECT_EQ(written, sim.control_port());
    const std::string stats = test_sim::control_request("127.0.0.1", sim.control_port(), "stats");
    EXPECT_EQ(stats.substr(0, c.stats.size()), c.stats) << stats;
    EXPECT_TRUE(test_sim::parse_stats(stats).ok) << stats;
    const std::string corrupt = test_sim::control_request("127.0.0.1", sim.control_port(),
                                                          "corrupt " + std::string(32, 'a'));
    EXPECT_EQ(corrupt.substr(0, c.corrupt.size()), c.corrupt) << corrupt;
    EXPECT_EQ(sim.stop(SIGTERM), 0);
  }
}

}  // namespace sim_control_test
}  // namespace
