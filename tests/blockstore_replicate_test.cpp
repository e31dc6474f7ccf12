// Replication, file transfer and server control end to end: vexa-sim's
// block store on pools on disk (and on the in-memory engine where a case
// says so), reached through the handle operations and the transactions'
// client halves on remote sessions, between two virtual servers of one
// simulator and between two simulators.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvex/runtime/hx_lib.h"
#include "tests/support/blockstore_sim_fixture.h"
#include "tests/support/replicate_sim_fixture.h"
#include "testsupport/test_size.h"
#include "zarnel/admin/zn_handle_query.h"
#include "zarnel/admin/zn_trans_write_file.h"
#include "zarnel/admin/zn_write_file.h"
#include "zarnel/api/mivo2.h"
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
// returned twice.
TEST_F(BlockStoreReplicate, RemoteQueryIteratorReturnsEveryBlobOnce) {
  Node node;
  Remote remote(node.port(), "ost");
  ASSERT_TRUE(remote.ok());
  std::map<std::string, u64> stored;  // tag -> length
  for (u64 i = 0; i < 2500; i++) {
    const std::string data = blockstore_sim::random_bytes(64 + i % 100, 6900 + i);
    const std::string tag = remote.store(data);
    ASSERT_FALSE(tag.empty());
    stored[tag] = data.size();
  }
  ASSERT_EQ(stored.size(), 2500u);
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
    ASSERT_LE(seen.size(), 2500u);
  }
  zn_handle_query_iterator_destroy(it);
  EXPECT_EQ(seen, stored);
}

// ---- WriteFile from a client, on both engines: the server's file half
// runs over the same session operations whichever engine stands behind.

const char* const kEngines[] = {"local", "memory"};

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

}  // namespace blockstore_replicate_test
}  // namespace
