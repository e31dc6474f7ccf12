// Replication, file transfer and server control end to end: vexa-sim's
// block store on pools on disk (and on the in-memory engine where a case
// says so), reached through the handle operations and the transactions'
// client halves on remote sessions, between two virtual servers of one
// simulator and between two simulators.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvex/runtime/hx_lib.h"
#include "tests/support/blockstore_sim_fixture.h"
#include "tests/support/replicate_sim_fixture.h"
#include "testsupport/test_size.h"
#include "zarnel/admin/zn_handle_query.h"
#include "zarnel/admin/zn_trans_remote.h"
#include "zarnel/admin/zn_trans_replicate.h"
#include "zarnel/admin/zn_trans_tunnel.h"
#include "zarnel/admin/zn_trans_write_file.h"
#include "zarnel/admin/zn_write_file.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/engine/zn_engine_maintenance.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace blockstore_replicate_test {

using replicate_sim::Node;
using replicate_sim::Remote;
using replicate_sim::text_of;

// The API's library for a suite. An in-process case of this program may
// have left Halvex started without it, and the API refuses to start over a
// library someone else started: that one is finished first.
class ReplicateSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (hxlib_is_initialised()) {
      ASSERT_TRUE(hxlib_finalise());
    }
    blockstore_sim::Call call;
    ASSERT_EQ(call([](char** m) { return mivo2_initialize("blockstore_replicate_test", m); }), 0u)
        << call.message;
  }
  static void TearDownTestSuite() {
    blockstore_sim::Call call;
    EXPECT_EQ(call([](char** m) { return mivo2_finalize(m); }), 0u) << call.message;
  }
};

class BlockStoreReplicate : public ReplicateSuite {};

// Pools on disk, and stores kept in memory: the file halves run over the
// session's operations, the same on either.
const char* const kEngines[] = {"local", "memory"};

// What the replication cases stand on: srv1 and srv2 are separate
// repositories of one simulator, and "ost" is srv1's.
TEST_F(BlockStoreReplicate, VirtualServersOfOneSimulatorHoldSeparateRepositories) {
  Node node;
  ASSERT_NE(node.port(), 0u);
  const std::string data = blockstore_sim::random_bytes(300 << 10, 6700);
  std::string tag;
  {
    Remote srv1(node.port(), "srv1");
    ASSERT_TRUE(srv1.ok());
    tag = srv1.store(data);
    ASSERT_FALSE(tag.empty());
  }
  std::string error;
  Remote ost(node.port(), "ost");
  ASSERT_TRUE(ost.ok());
  EXPECT_EQ(ost.read(tag, &error), data);
  EXPECT_EQ(error, "");
  Remote srv2(node.port(), "srv2");
  ASSERT_TRUE(srv2.ok());
  EXPECT_EQ(srv2.read(tag, &error), "");
  EXPECT_NE(error.find("is not in the zarnel"), std::string::npos) << error;
}

// More BLOBs than two pages of the remote iterator hold: it pages through
// three QueryAllBLOBs, and the tag it restarts each page at is not
// returned twice. A sanitizer tree stores fewer, still past a page.
TEST_F(BlockStoreReplicate, RemoteQueryIteratorReturnsEveryBlobOnce) {
  Node node;
  Remote remote(node.port(), "ost");
  ASSERT_TRUE(remote.ok());
  const u64 blobs = test_size::kSanitized ? 1100 : 2500;
  std::map<std::string, u64> stored;  // tag -> length
  for (u64 i = 0; i < blobs; i++) {
    const std::string data = blockstore_sim::random_bytes(64 + i % 100, 6900 + i);
    const std::string tag = remote.store(data);
    ASSERT_FALSE(tag.empty());
    stored[tag] = data.size();
  }
  ASSERT_EQ(stored.size(), blobs);
  zn_handle_query_iterator* it = nullptr;
  ASSERT_EQ(text_of(zn_handle_query_iterator_create(remote.session(), nullptr, &it)), "");
  std::map<std::string, u64> seen;
  std::string previous;
  for (;;) {
    zn::blob_attributes a;
    ASSERT_EQ(text_of(zn_handle_query_iterator_next(it, nullptr, &a)), "");
    if (a.tag_length == 0) break;
    const std::string tag(reinterpret_cast<const char*>(a.tag), a.tag_length);
    EXPECT_EQ(seen.count(tag), 0u) << "returned twice";
    EXPECT_LT(previous, tag) << "out of tag order";
    previous = tag;
    seen[tag] = a.length;
    ASSERT_LE(seen.size(), blobs);
  }
  zn_handle_query_iterator_destroy(it);
  EXPECT_EQ(seen, stored);
}

// ---- Replication of a BLOB, asked of the source over the wire.

// The source's session holds a remote client on the target's `vserver`
// and a remote session on it (RemoteConnect, OpenRemoteSession).
u64 connect_target(const Remote& source, uint16_t port, const std::string& vserver) {
  zn_server_features* features = zn_server_features_create(nullptr, 0, "");
  u32 version = 0;
  u64 es = zn_trans_remote_connect_client(source.package(), vserver.c_str(), "127.0.0.1", port,
                                          source.credential(), ZN_ZNP_VERSION_4, nullptr, features,
                                          &version);
  zn_server_features_destroy(features);
  if (es == 0) es = zn_trans_open_remote_session_client(source.package());
  return es;
}

void disconnect_target(const Remote& source) {
  EXPECT_EQ(text_of(zn_trans_close_remote_session_client(source.package())), "");
  EXPECT_EQ(text_of(zn_trans_remote_disconnect_client(source.package())), "");
}

// The lines of `log` that hold `needle`, for a failure's message.
std::string lines_with(const std::string& log, const std::string& needle) {
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out += line + "\n";
    start = end + 1;
  }
  return out;
}

// How often `needle` occurs in `log`.
size_t occurrences(const std::string& log, const std::string& needle) {
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
  return n;
}

// Where a replication goes: two virtual servers of one simulator, or two
// simulators; pushed by the source or pulled by the target.
struct Road {
  const char* name;
  bool two_simulators;
  bool pull;
};
constexpr Road kRoads[] = {
    {"push between virtual servers", false, false},
    {"pull between virtual servers", false, true},
    {"push between simulators", true, false},
    {"pull between simulators", true, true},
};

class BlockStoreReplicateWire : public ReplicateSuite {};

// The BLOB each road replicates: 3 MiB in the normal tree, 1 MiB under a
// sanitizer (testsupport/test_size.h), still dozens of blocklets of random
// data over the same phases. Every road starts its simulators on pools on
// disk, whose instrumented stores and syncs were most of the case's time
// there; the normal tree keeps the full size.
constexpr u64 kByteExactBytes = test_size::Pick(3 << 20, 1 << 20);

TEST_F(BlockStoreReplicateWire, ByteExactAtTheTargetThenSettledByTag) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const std::vector<std::string> logging = {"--zn-operation-logging", "yes"};
    Node a("local", logging, true);
    std::unique_ptr<Node> b;
    if (road.two_simulators) b = std::make_unique<Node>("local", logging, true);
    // The client asks a's srv1, whose remote client reaches `far`; a push
    // goes from srv1 to far, a pull from far into srv1.
    const Node& far = road.two_simulators ? *b : a;
    const std::string far_vs = road.two_simulators ? "ost" : "srv2";
    ASSERT_NE(a.port(), 0u);
    ASSERT_NE(far.port(), 0u);
    const std::string data = blockstore_sim::random_bytes(kByteExactBytes, 6800);
    std::string tag;
    {
      Remote holder(road.pull ? far.port() : a.port(), road.pull ? far_vs : "srv1");
      ASSERT_TRUE(holder.ok());
      tag = holder.store(data);
      ASSERT_FALSE(tag.empty());
    }
    std::string target_tag, again_tag;
    {
      Remote near(a.port(), "srv1");
      ASSERT_TRUE(near.ok());
      ASSERT_EQ(text_of(connect_target(near, far.port(), far_vs)), "");
      const u32 flags = road.pull ? ZN_REPLICATE_FLAG_PULL : 0;
      EXPECT_EQ(text_of(zn_trans_replicate_blob_client(near.package(), flags,
                                                       reinterpret_cast<const u8*>(tag.data()),
                                                       tag.size(), &target_tag, nullptr)),
                "");
      // Already there: the tag phase settles it.
      EXPECT_EQ(text_of(zn_trans_replicate_blob_client(near.package(), flags,
                                                       reinterpret_cast<const u8*>(tag.data()),
                                                       tag.size(), &again_tag, nullptr)),
                "");
      disconnect_target(near);
    }
    EXPECT_EQ(again_tag, target_tag);
    ASSERT_EQ(target_tag.size(), tag.size());
    Remote reader(road.pull ? a.port() : far.port(), road.pull ? "srv1" : far_vs);
    ASSERT_TRUE(reader.ok());
    std::string error;
    EXPECT_TRUE(reader.read(target_tag, &error) == data) << error;
    const std::string near_log = a.pools_log() + a.master_log();
    const std::string far_log = far.pools_log() + far.master_log();
    EXPECT_GE(occurrences(near_log, "Replicated new"), 1u) << lines_with(near_log, "Replicated");
    EXPECT_GE(occurrences(far_log, "Replicated new"), 1u) << lines_with(far_log, "Replicated");
    // The second replication found the BLOB there: one side says so.
    EXPECT_GE(occurrences(near_log + far_log, "Replicated matching"), 1u)
        << lines_with(near_log + far_log, "Replicated");
  }
}

// Refused before anything of the BLOB goes, and the source serves on.
struct Refusal {
  const char* name;
  std::vector<std::string> target_args;  // a second simulator's; none: srv1 of the source's
  u32 flags;
  u64 code;
};

TEST_F(BlockStoreReplicateWire, RefusedReplicationsAnswerTheirCodes) {
  const Refusal cases[] = {
      {"the same repository", {}, 0, 7},
      {"pull without the target's feature",
       {"--zn-feature-off", "REPLICATE_PULL"},
       ZN_REPLICATE_FLAG_PULL,
       7},
      {"a target of other settings", {"--zn-setting", "BLOBTag=Sequence"}, 0, 7},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Node a;
    std::unique_ptr<Node> b;
    if (!c.target_args.empty()) b = std::make_unique<Node>("local", c.target_args);
    const uint16_t target_port = b ? b->port() : a.port();
    Remote source(a.port(), b ? "ost" : "srv1");
    ASSERT_TRUE(source.ok());
    const std::string tag = source.store(blockstore_sim::random_bytes(64 << 10, 6810));
    ASSERT_FALSE(tag.empty());
    u64 code = replicate_sim::code_of(connect_target(source, target_port, "ost"));
    if (code == 0) {
      code = replicate_sim::code_of(zn_trans_replicate_blob_client(
          source.package(), c.flags, reinterpret_cast<const u8*>(tag.data()), tag.size(), nullptr,
          nullptr));
    }
    EXPECT_EQ(code, c.code);
    Remote again(a.port(), "srv1");
    EXPECT_TRUE(again.ok());
    EXPECT_FALSE(again.store("the source serves on").empty());
    if (b) {
      // Nothing reached the other simulator's store.
      Remote other(b->port(), "ost");
      ASSERT_TRUE(other.ok());
      zn_handle_query_iterator* it = nullptr;
      ASSERT_EQ(text_of(zn_handle_query_iterator_create(other.session(), nullptr, &it)), "");
      zn::blob_attributes first;
      EXPECT_EQ(text_of(zn_handle_query_iterator_next(it, nullptr, &first)), "");
      EXPECT_EQ(first.tag_length, 0u);
      zn_handle_query_iterator_destroy(it);
    }
  }
}

// Pools whose tags are a sequence (16 bytes, not the data's hash).
TEST_F(BlockStoreReplicateWire, SequenceTaggedPoolsReplicate) {
  const std::vector<std::string> args = {"--zn-setting", "BLOBTag=Sequence"};
  Node a("local", args), b("local", args);
  const std::string data = blockstore_sim::random_bytes(1 << 20, 6820);
  std::string target_tag;
  {
    Remote source(a.port(), "ost");
    ASSERT_TRUE(source.ok());
    const std::string tag = source.store(data);
    ASSERT_EQ(tag.size(), 16u);
    ASSERT_EQ(text_of(connect_target(source, b.port(), "ost")), "");
    EXPECT_EQ(text_of(zn_trans_replicate_blob_client(source.package(), 0,
                                                     reinterpret_cast<const u8*>(tag.data()),
                                                     tag.size(), &target_tag, nullptr)),
              "");
    disconnect_target(source);
  }
  ASSERT_EQ(target_tag.size(), 16u);
  Remote reader(b.port(), "ost");
  std::string error;
  EXPECT_TRUE(reader.read(target_tag, &error) == data) << error;
}

// The target dies while the BLOB's blocklets go: the source answers 10029
// and serves on.
TEST_F(BlockStoreReplicateWire, TargetKilledMidTransferGives10029) {
  Node a;
  auto b = std::make_unique<Node>();
  ASSERT_NE(b->port(), 0u);
  replicate_sim::CuttingProxy proxy(b->port(), [&] { b->kill(); });
  Remote source(a.port(), "ost");
  ASSERT_TRUE(source.ok());
  // 16 MiB in the normal tree, 6 under a sanitizer: either way the cut
  // after 2 MiB lands with most of the BLOB still to go.
  const u64 bytes = test_size::Pick(16 << 20, 6 << 20);
  const std::string tag = source.store(blockstore_sim::random_bytes(bytes, 6830));
  ASSERT_FALSE(tag.empty());
  ASSERT_EQ(text_of(connect_target(source, proxy.port(), "ost")), "");
  proxy.arm(2 << 20);
  EXPECT_EQ(replicate_sim::code_of(zn_trans_replicate_blob_client(
                source.package(), 0, reinterpret_cast<const u8*>(tag.data()), tag.size(), nullptr,
                nullptr)),
            10029u);
  EXPECT_TRUE(proxy.cut());
  Remote again(a.port(), "ost");
  ASSERT_TRUE(again.ok());
  std::string error;
  EXPECT_EQ(again.read(tag, &error).size(), bytes) << error;
}

// ---- File replication (ReplicateBLOBV2) between srv1 and srv2, which
// share FileWriteRoot, on both engines.

struct FileCase {
  const char* name;
  u32 source_kind;
  u32 target_kind;
  u64 offset;
  u64 length;       // 0: to the end
  bool stale_time;  // a modification time the source does not have
  u64 code;         // expected
};

TEST_F(BlockStoreReplicateWire, FilesAndBlobsReplicateOnBothEngines) {
  const std::string data = blockstore_sim::random_bytes(3 << 20 | 12345, 7100);
  const FileCase cases[] = {
      {"file to file, whole", ZN_REPLICATE_KIND_FILE, ZN_REPLICATE_KIND_FILE, 0, 0, false, 0},
      {"file to file, a range", ZN_REPLICATE_KIND_FILE, ZN_REPLICATE_KIND_FILE, 1 << 20, 700000,
       false, 0},
      {"file to file, beyond the end", ZN_REPLICATE_KIND_FILE, ZN_REPLICATE_KIND_FILE,
       data.size() + 1, 10, false, 15},
      {"file to file, modified since", ZN_REPLICATE_KIND_FILE, ZN_REPLICATE_KIND_FILE, 0, 0, true,
       14},
      {"BLOB to file", ZN_REPLICATE_KIND_BLOB, ZN_REPLICATE_KIND_FILE, 0, 0, false, 0},
      {"file to BLOB", ZN_REPLICATE_KIND_FILE, ZN_REPLICATE_KIND_BLOB, 0, 0, false, 0},
  };
  for (const char* engine : kEngines) {
    Node node(engine);
    ASSERT_NE(node.port(), 0u);
    blockstore_sim::write_file(node.files() + "/source.bin", data);
    int n = 0;
    for (const FileCase& c : cases) {
      SCOPED_TRACE(std::string(engine) + ": " + c.name);
      const std::string out = "out" + std::to_string(n++) + ".bin";
      Remote near(node.port(), "srv1");
      ASSERT_TRUE(near.ok());
      zn_replicate_v2_request request;
      request.source_kind = c.source_kind;
      request.target_kind = c.target_kind;
      if (c.source_kind == ZN_REPLICATE_KIND_BLOB) {
        request.source_tag = near.store(data);
        ASSERT_FALSE(request.source_tag.empty());
      } else {
        request.source.path = node.files() + "/source.bin";
      }
      request.source.offset = c.offset;
      request.source.length = c.length;
      if (c.stale_time) request.source.modification_time = 1;
      request.target.path = out;
      request.target.sync = true;
      ASSERT_EQ(text_of(connect_target(near, node.port(), "srv2")), "");
      std::string result;
      const u64 es = zn_trans_replicate_blob_v2_client(near.package(), request, &result, nullptr);
      if (c.code != 0) {
        EXPECT_EQ(replicate_sim::code_of(es), c.code);
        continue;
      }
      ASSERT_EQ(text_of(es), "");
      disconnect_target(near);
      const std::string expected =
          data.substr(c.offset, c.length == 0 ? std::string::npos : c.length);
      if (c.target_kind == ZN_REPLICATE_KIND_FILE) {
        EXPECT_TRUE(korvane_test::read_whole_file(node.files() + "/" + out) == expected);
      } else {
        // A file becomes a BLOB of the store the client asked.
        std::string error;
        ASSERT_FALSE(result.empty());
        EXPECT_TRUE(near.read(result, &error) == expected) << error;
      }
    }
  }
}

// ---- WriteFile from a client, on both engines: the server's file half
// runs over the same session operations whichever engine stands behind.

// Sends `blocks` to `path` (the client's text after FileWriteRoot, which
// ends in a slash) in one WriteFile; `end` closes it: 0 with a sync, 1 plainly, 2 with an abort.
// The server's answer.
u64 write_file(const Remote& remote, const std::string& path,
               const std::vector<std::string>& blocks, int end) {
  zn_write_file_target target;
  target.path = path;
  zn_trans_write_file* w = nullptr;
  u64 es = zn_trans_write_file_create(remote.client(), target, &w);
  for (const std::string& b : blocks) {
    if (es == 0) es = zn_trans_write_file_write(w, b.data(), b.size());
  }
  if (w == nullptr) return es;
  const u64 closed = end == 0   ? zn_trans_write_file_sync_close(w)
                     : end == 1 ? zn_trans_write_file_close(w)
                                : zn_trans_write_file_abort(w);
  zn_trans_write_file_destroy(w);
  if (es == 0) return closed;
  if (closed != 0) es_free(closed);
  return es;
}

class BlockStoreWriteFile : public ReplicateSuite {};

TEST_F(BlockStoreWriteFile, BlocksLandBeneathTheRootAndAbortKeepsThem) {
  for (const char* engine : kEngines) {
    SCOPED_TRACE(engine);
    Node node(engine);
    Remote remote(node.port(), "ost");
    ASSERT_TRUE(remote.ok());
    std::vector<std::string> blocks;
    for (int i = 0; i < 3; i++) blocks.push_back(blockstore_sim::random_bytes(1 << 20, 7000 + i));
    EXPECT_EQ(text_of(write_file(remote, "whole.bin", blocks, 0)), "");
    EXPECT_TRUE(korvane_test::read_whole_file(node.files() + "/whole.bin") ==
                blocks[0] + blocks[1] + blocks[2]);

    // An abort answers 10017 and keeps what was written; the server ends
    // the connection after it, as after any failed WriteFile.
    Remote aborting(node.port(), "ost");
    ASSERT_TRUE(aborting.ok());
    EXPECT_EQ(
        replicate_sim::code_of(write_file(aborting, "aborted.bin", {blocks[0], blocks[1]}, 2)),
        10017u);
    aborting.lost();
    EXPECT_TRUE(korvane_test::read_whole_file(node.files() + "/aborted.bin") ==
                blocks[0] + blocks[1]);
  }
}

// Paths that leave the root or name what is not a regular file: refused
// with their code, and the server writes the next file.
TEST_F(BlockStoreWriteFile, HostilePathsAreRefusedAndTheServerServesOn) {
  Node node;
  ASSERT_EQ(symlink("/tmp", (node.files() + "/out").c_str()), 0);
  ASSERT_EQ(mkfifo((node.files() + "/fifo").c_str(), 0600), 0);
  const char* const paths[] = {"../x", "/etc/x", "a/../../x", "out/x", "fifo"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    Remote remote(node.port(), "ost");
    ASSERT_TRUE(remote.ok());
    EXPECT_NE(replicate_sim::code_of(write_file(remote, path, {"bytes"}, 1)), 0u);
    remote.lost();
  }
  Remote remote(node.port(), "ost");
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(text_of(write_file(remote, "fine.bin", {"bytes"}, 1)), "");
  EXPECT_EQ(korvane_test::read_whole_file(node.files() + "/fine.bin"), "bytes");
}

// ---- Tunnel to a Unix socket the virtual server lists.

// A Unix socket at `path` whose one peer reads `n` bytes, answers them in
// upper case and closes.
class UpperPeer {
 public:
  UpperPeer(const std::string& path, size_t n) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    thread_ = std::thread([this, n] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string got;
      char buffer[4096];
      while (got.size() < n) {
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r <= 0) break;
        got.append(buffer, r);
      }
      for (char& c : got) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(write(fd, got.data(), got.size()), static_cast<ssize_t>(got.size()));
      close(fd);
    });
  }
  ~UpperPeer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

class BlockStoreTunnel : public ReplicateSuite {};

TEST_F(BlockStoreTunnel, ListedSocketRelaysBothWaysThenThePeersCloseEndsIt) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/zn_tunnel_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string sock = dir + "/upper.sock";
  const std::string file = dir + "/plain";
  blockstore_sim::write_file(file, "a regular file");
  const std::string text = "bytes through the tunnel";
  {
    UpperPeer peer(sock, text.size());
    Node node("local", {"--zn-vserver-field", "ost:TunnelSockets:" + sock + ":" + file});
    Remote remote(node.port(), "ost");
    ASSERT_TRUE(remote.ok());
    zn_trans_tunnel* tunnel = nullptr;
    ASSERT_EQ(text_of(zn_trans_tunnel_client(remote.client(), sock.c_str(), nullptr, &tunnel)), "");
    EXPECT_EQ(text_of(zn_trans_tunnel_write(tunnel, text.data(), text.size())), "");
    EXPECT_EQ(text_of(zn_trans_tunnel_flush(tunnel)), "");
    std::string back;
    char buffer[4096];
    u64 count = 1;
    while (count > 0) {
      ASSERT_EQ(text_of(zn_trans_tunnel_read(tunnel, buffer, sizeof buffer, &count)), "");
      back.append(buffer, count);
    }
    EXPECT_EQ(back, "BYTES THROUGH THE TUNNEL");
    // The peer closed: the end read gave code 0; after it, 10007.
    EXPECT_EQ(replicate_sim::code_of(zn_trans_tunnel_read(tunnel, buffer, sizeof buffer, &count)),
              ZN_TRANS_TUNNEL_CLOSED_CODE);
    EXPECT_EQ(text_of(zn_trans_tunnel_close(tunnel)), "");

    // Refused: a path not listed (11), and a listed regular file, which
    // the server never opens.
    for (const std::string& path : {dir + "/other.sock", file}) {
      SCOPED_TRACE(path);
      Remote again(node.port(), "ost");
      ASSERT_TRUE(again.ok());
      tunnel = nullptr;
      u64 es = zn_trans_tunnel_client(again.client(), path.c_str(), nullptr, &tunnel);
      u64 code = replicate_sim::code_of(es);
      if (tunnel != nullptr) {
        code = replicate_sim::code_of(zn_trans_tunnel_read(tunnel, buffer, sizeof buffer, &count));
        EXPECT_EQ(count, 0u);
        replicate_sim::code_of(zn_trans_tunnel_close(tunnel));
      }
      EXPECT_NE(code, 0u);
      if (path != file) {
        EXPECT_EQ(code, 11u);
      }
    }
    EXPECT_EQ(blockstore_sim::read_file(file), "a regular file");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace blockstore_replicate_test
}  // namespace
