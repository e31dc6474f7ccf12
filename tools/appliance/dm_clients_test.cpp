// The data-mover service facing clients that misbehave on purpose: another
// connection's handles, connections that go with files open, a hard link
// planted below the root, reads too large for one transport message,
// requests shorter than their header.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "plugin/datamover/dm_msg.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "tools/appliance/sim_datamover.h"
#include "tools/appliance/sim_wire_testing.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace dm_clients_test {

using sim_wire::Bytes;
using sim_wire::eventually;
using sim_wire::RawClient;

constexpr const char* kHost = "127.0.0.1";

class DmClientsTest : public ::testing::Test {
 protected:
  xcomm_testing::NoDelay no_delay_;  // first: before anything connects
  void SetUp() override {
    std::string tmpl = test_scratch::path("dm_clients_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    vexa::DmConfig cfg;
    cfg.bind_host = kHost;
    cfg.port = 0;
    cfg.root = root_;
    dm_ = std::make_unique<vexa::DmService>(cfg);
    ASSERT_EQ(dm_->start(), 0);
  }
  void TearDown() override {
    dm_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  static Bytes hdr_bytes(const dm_msg_hdr_t& h, size_t size) {
    Bytes b(size, 0);
    encode_dm_msg_hdr(nullptr, b.data(), &h);
    return b;
  }
  // Sends a request and returns its reply's header (cmd 0xff when none came).
  static dm_msg_hdr_t call(RawClient& c, const Bytes& req, Bytes* body = nullptr) {
    static uint16_t slot = 0;
    slot = static_cast<uint16_t>((slot + 1) % 512);
    dm_msg_hdr_t r = {};
    r.cmd = 0xff;
    Bytes out;
    if (!c.send_frame(XCOMM_MSG_REQUEST, slot, req) || !c.reply(slot, &out) ||
        out.size() < DM_HDR_SIZE) {
      return r;
    }
    decode_dm_msg_hdr(nullptr, out.data(), &r);
    if (body != nullptr) *body = out;
    return r;
  }
  // Opens (creating) `name`; the handle, or -status.
  static int open(RawClient& c, const std::string& name) {
    dm_open_req q = {};
    q.hdr.cmd = DM_CMD_OPEN;
    q.mode = DM_OPEN_RDWR | DM_OPEN_CREATE;
    Bytes b(DM_OPEN_REQ_SIZE);
    encode_dm_open_req(nullptr, b.data(), &q);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    dm_msg_hdr_t r = call(c, b);
    if (r.cmd != DM_CMD_OPEN) return -1000;
    return r.len_sts != 0 && r.handle == 0 ? -static_cast<int>(r.len_sts) : r.handle;
  }
  static dm_msg_hdr_t read(RawClient& c, uint16_t handle, uint32_t len) {
    dm_msg_hdr_t h = {};
    h.cmd = DM_CMD_READ;
    h.handle = handle;
    dm_hdr_set_len(&h, len);
    return call(c, hdr_bytes(h, DM_HDR_SIZE));
  }

  std::string dir_, root_;
  std::unique_ptr<vexa::DmService> dm_;
};

TEST_F(DmClientsTest, AnotherConnectionsHandleIsUnknown) {
  RawClient a, b;
  ASSERT_TRUE(a.open(kHost, dm_->port()));
  ASSERT_TRUE(b.open(kHost, dm_->port()));
  int ha = open(a, "a.img");
  ASSERT_GT(ha, 0);
  // b's own first handle may carry the same number: it names b's file.
  dm_msg_hdr_t r = read(b, static_cast<uint16_t>(ha), 16);
  EXPECT_EQ(r.len_sts, EBADF);
  dm_msg_hdr_t w = {};
  w.cmd = DM_CMD_WRITE;
  w.handle = static_cast<uint16_t>(ha);
  dm_hdr_set_len(&w, 4);
  Bytes wb = hdr_bytes(w, DM_HDR_SIZE + 4);
  EXPECT_EQ(call(b, wb).len_sts, EBADF);
  EXPECT_EQ(read(a, static_cast<uint16_t>(ha), 16).len_sts, 0);
}

TEST_F(DmClientsTest, FilesCloseWithTheirConnection) {
  {
    RawClient a;
    ASSERT_TRUE(a.open(kHost, dm_->port()));
    for (int i = 0; i < 300; i++) ASSERT_GT(open(a, "f" + std::to_string(i)), 0);
    EXPECT_EQ(dm_->stats().open_files, 300u);
  }
  EXPECT_TRUE(eventually([&] { return dm_->stats().open_files == 0; })) << dm_->stats().open_files;
}

TEST_F(DmClientsTest, FileWithASecondLinkIsRefused) {
  std::string outside = dir_ + "/outside";
  { std::ofstream(outside) << "keep"; }
  ASSERT_EQ(link(outside.c_str(), (root_ + "/planted.img").c_str()), 0);
  RawClient a;
  ASSERT_TRUE(a.open(kHost, dm_->port()));
  EXPECT_EQ(open(a, "planted.img"), -EMLINK);
  std::ifstream in(outside);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(DmClientsTest, ReadTooLargeForOneMessageIsRefused) {
  RawClient a;
  ASSERT_TRUE(a.open(kHost, dm_->port()));
  int h = open(a, "big.img");
  ASSERT_GT(h, 0);
  EXPECT_EQ(read(a, static_cast<uint16_t>(h), 0xFFFFF0).len_sts, EMSGSIZE);
  // The largest that fits is served.
  EXPECT_EQ(read(a, static_cast<uint16_t>(h), XCOMM_MAX_PAYLOAD - DM_HDR_SIZE).len_sts, 0);
}

TEST_F(DmClientsTest, RequestShorterThanAHeaderClosesTheConnection) {
  for (size_t n : {0u, 1u, 8u, 15u}) {
    RawClient a;
    ASSERT_TRUE(a.open(kHost, dm_->port()));
    const vexa::DmStats before = dm_->stats();
    ASSERT_TRUE(a.send_frame(XCOMM_MSG_REQUEST, 1, Bytes(n, 0)));
    EXPECT_TRUE(a.closed_by_peer()) << n;
    // Taken, though it named no request: a client waiting for the service
    // to read its frame is not left waiting.
    EXPECT_TRUE(dm_->wait_frames(before.frames + 1, sim_wire::kLongWaitMs)) << n;
    EXPECT_EQ(dm_->stats().requests, before.requests) << n;
  }
}

}  // namespace dm_clients_test
}  // namespace
