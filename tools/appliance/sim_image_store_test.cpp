// One image store behind the message service and the data mover: an image
// written through the block store (its extents) read back over the data
// mover from the engine, holes as zeros; sizes from extents or from the
// data-mover file; DELETE_IMAGE removing the file; the per-image sums and
// the totals on the control port.
#include "tools/appliance/sim_image_store.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/datamover/dm_file.h"
#include "plugin/datamover/dm_switches.h"
#include "plugin/datamover/file_io_testing.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/xcomm.h"
#include "testsupport/sim_control_testing.h"
#include "testsupport/sim_process_testing.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_control.h"
#include "tools/appliance/sim_datamover.h"
#include "tools/appliance/sim_memory_engine_testing.h"
#include "tools/appliance/vexa_sim.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_engine.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace sim_image_store_test {

char* S(const char* t) { return const_cast<char*>(t); }

const char kHost[] = "127.0.0.1";  // every listener on a free port
const char kDate[] = "1700000000";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("sim_image_store_test") {}
};

// An engine with one store, the message service and the data mover over
// one image store, an OST connection and a data-mover client.
class SharedImages : public ::testing::Test {
 protected:
  SharedImages() : engine_({}, "/sim/stores/srv1/") {}

  void SetUp() override {
    scratch_ = dmio_testing::make_scratch();
    DMIO_REQUIRE_SCRATCH(scratch_);
    root_ = scratch_ + "/images";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    file_io_set_base_dir(scratch_.c_str());
    xcomm_set_retry_unit_ms(1);
    int one = 1;
    dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));
    ost_set_digest_check(0);

    store_ = std::make_shared<vexa::ImageStore>(root_);
    store_->set_engine(&engine_.engine());
    vexa::Config cfg;
    cfg.bind_host = kHost;
    cfg.port = 0;
    cfg.require_auth = false;
    cfg.image_store = store_;
    sim_ = std::make_unique<vexa::Service>(cfg);
    ASSERT_EQ(sim_->start(), 0);
    vexa::DmConfig dcfg;
    dcfg.bind_host = kHost;
    dcfg.port = 0;
    dcfg.root = root_;
    dcfg.images = store_;
    dm_ = std::make_unique<vexa::DmService>(dcfg);
    ASSERT_EQ(dm_->start(), 0);

    int err = 0;
    client_ = ost_mi_session(kHost, sim_->port(), nullptr, nullptr, "", false, &err);
    ASSERT_NE(client_, nullptr);
    conn_ = ostAllocConnection(ostdMsgHandlerTable);
    ASSERT_NE(conn_, nullptr);
    conn_->client = client_;
    dc_ = dm_client_create(kHost, dm_->port(), nullptr, 1, nullptr, 0, &err);
    ASSERT_EQ(err, 0);

    vexa::add_engine_requests(&control_, &engine_.engine());
    vexa::add_image_requests(&control_, &engine_.engine(), store_);
  }
  void TearDown() override {
    if (dc_ != nullptr) dm_client_destroy(dc_);
    if (conn_ != nullptr) ostFreeConnection(conn_);
    dm_.reset();
    sim_.reset();
    file_io_set_base_dir(nullptr);
    dmio_testing::remove_tree(scratch_);
  }

  // Stores `data` as one BLOB; its tag in hexadecimal.
  std::string store_blob(const std::string& data) {
    zn::store_stream_port* st = nullptr;
    EXPECT_EQ(engine_.session()->create_store_stream({}, nullptr, &st), 0u);
    EXPECT_EQ(st->write(data.data(), data.size()), 0u);
    std::string tag(engine_.width(), '\0');
    EXPECT_EQ(st->finish(reinterpret_cast<u8*>(tag.data())), 0u);
    st->destroy();
    return hex(tag);
  }

  template <class T>
  T* send(ost_message msg, void* req) {
    void* r = nullptr;
    if (ostSendRequest(conn_, msg, OST_STS_OK, req, &r) != 0) return nullptr;
    return static_cast<T*>(r);
  }
  int32_t status_of(ost_message msg, void* req) {
    auto* r = send<ost_status_reply>(msg, req);
    return r == nullptr ? -1 : r->status;
  }
  ost_image_def def(const char* name) { return {S(name), S(kDate), S(""), S(""), 0, 0, S("")}; }
  uint64_t create(const char* name) {
    ost_create_image_v3_req q;
    memset(&q, 0, sizeof(q));
    q.lsu_name = S("lsu1");
    q.def = def(name);
    q.request_flags = 0x101;
    auto* r = send<ost_image_v3_rep>(OST_CREATE_IMAGE_V3, &q);
    EXPECT_TRUE(r != nullptr && r->status == 0);
    return r != nullptr ? r->image_id : 0;
  }
  uint64_t image_size(uint64_t id) {
    ost_image_id_req q = {id};
    auto* r = send<ost_image_info_rep>(OST_GET_IMAGE_PROP, &q);
    EXPECT_TRUE(r != nullptr && r->status == 0);
    return r != nullptr ? r->info.size : UINT64_MAX;
  }
  // The image's data-mover file, as the plug-in names it.
  static std::string file_of(const char* name) {
    return std::string("srv1_client/lsu1/") + name + "_" + kDate + ".img";
  }
  dmc_file_t* dm_file(const char* name, int flags) {
    int err = 0;
    dmc_file_t* df = dm_open(dc_, file_of(name).c_str(), flags, &err);
    EXPECT_EQ(err, 0) << name;
    return df;
  }

  Library library_;
  vexa_test::EngineSession engine_;
  std::string scratch_, root_;
  std::shared_ptr<vexa::ImageStore> store_;
  std::unique_ptr<vexa::Service> sim_;
  std::unique_ptr<vexa::DmService> dm_;
  ost_mi_client_t* client_ = nullptr;
  ost_connection_t* conn_ = nullptr;
  dm_client_t* dc_ = nullptr;
  vexa::ControlServer control_;
};

TEST_F(SharedImages, DataMoverReadsAnImageKeptAsExtentsFromTheEngine) {
  const std::string a = vexa_test::xorshift64_data(100000, 1);
  const std::string b = vexa_test::xorshift64_data(50000, 2);
  const std::string ta = store_blob(a), tb = store_blob(b);
  ASSERT_FALSE(ta.empty());
  uint64_t id = create("kept");
  // The plug-in creates the image's file on every road; the bridge then
  // records where each BLOB's bytes belong.
  dmc_file_t* df = dm_file("kept", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(dm_close(df), 0);
  struct Put {
    uint64_t offset;
    const std::string* tag;
    uint64_t tag_offset, length;
  } puts[] = {{0, &ta, 1000, 20000}, {30000, &tb, 0, 50000}, {90000, &ta, 0, 10000}};
  std::string want(100000, '\0');  // holes [20000, 30000) and [80000, 90000)
  for (const Put& p : puts) {
    ost_mivo_extent e = {id, p.offset, S(p.tag->c_str()), p.tag_offset, p.length, 0, 0, 0, 0, 0};
    ASSERT_EQ(status_of(OST_MIVO_SET_EXTENT, &e), 0);
    const std::string& src = p.tag == &ta ? a : b;
    want.replace(p.offset, p.length, src.substr(p.tag_offset, p.length));
  }
  EXPECT_EQ(image_size(id), 100000u);

  df = dm_file("kept", O_RDWR);
  ASSERT_NE(df, nullptr);
  struct stat sb;
  dm_stat(df, &sb);
  EXPECT_EQ(sb.st_size, 100000);
  std::string got(120000, '\x55');
  ASSERT_EQ(dm_read(df, got.data(), 0, static_cast<int>(got.size()), nullptr), 100000);
  got.resize(100000);
  EXPECT_TRUE(got == want);
  ASSERT_EQ(dm_close(df), 0);
  auto f = test_sim::fields_of(control_.answer(std::string("image lsu1 kept ") + kDate));
  EXPECT_EQ(f["size"], "100000");
  EXPECT_EQ(f["kept"], "extents");
  EXPECT_EQ(f["dm_bytes_read"], "100000");

  // An extent naming a BLOB the engine does not hold cannot be read: the
  // service answers an error status, never zeros in its place (the client
  // takes the failed page as the end of the data).
  uint64_t lost = create("lost");
  df = dm_file("lost", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(dm_close(df), 0);
  ost_mivo_extent e = {lost, 0, S("00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff"), 0, 4096, 0, 0, 0,
                       0,    0};
  ASSERT_EQ(status_of(OST_MIVO_SET_EXTENT, &e), 0);
  df = dm_file("lost", O_RDWR);
  ASSERT_NE(df, nullptr);
  EXPECT_LE(dm_read(df, got.data(), 0, 4096, nullptr), 0);
  uint64_t n = 0;
  EXPECT_FALSE(store_->read(lost, 0, 4096, reinterpret_cast<unsigned char*>(got.data()), &n));
  dm_close(df);
}

TEST_F(SharedImages, SizeFromTheFileAndDeleteImageRemovesIt) {
  uint64_t id = create("plain");
  dmc_file_t* df = dm_file("plain", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  const std::string data = vexa_test::xorshift64_data(12345, 3);
  ASSERT_EQ(dm_write(df, data.data(), 0, static_cast<int>(data.size())), 12345);
  ASSERT_EQ(dm_close(df), 0);
  EXPECT_EQ(image_size(id), 12345u);
  auto f = test_sim::fields_of(control_.answer(std::string("image lsu1 plain ") + kDate));
  EXPECT_EQ(f["size"], "12345");
  EXPECT_EQ(f["kept"], "file");
  EXPECT_EQ(f["dm_bytes_written"], "12345");

  const std::string path = root_ + "/" + file_of("plain");
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  ost_delete_image_req dq = {S("lsu1"), def("plain"), 0};
  EXPECT_EQ(status_of(OST_DELETE_IMAGE, &dq), static_cast<int32_t>(vexa::sts(5)));  // still open
  ost_close_image_req cq = {id, 1};
  ASSERT_EQ(status_of(OST_CLOSE_IMAGE, &cq), 0);
  ASSERT_EQ(status_of(OST_DELETE_IMAGE, &dq), 0);
  EXPECT_EQ(stat(path.c_str(), &sb), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(control_.answer(std::string("image lsu1 plain ") + kDate),
            std::string("error: no image plain of ") + kDate + " on LSU lsu1");
  // A new image of the same name starts from an empty file.
  create("plain");
  df = dm_file("plain", O_RDWR | O_CREAT);
  ASSERT_NE(df, nullptr);
  dm_stat(df, &sb);
  EXPECT_EQ(sb.st_size, 0);
  dm_close(df);
}

TEST_F(SharedImages, ControlPortShowsPerImageSumsAndTotals) {
  const std::string tag = store_blob(vexa_test::xorshift64_data(65536, 4));
  uint64_t id = create("sums");
  ost_mivo_extent_v3 v3;
  memset(&v3, 0, sizeof(v3));
  v3.ext.ext = {id, 0, S(tag.c_str()), 0, 65536, 100, 200, 300, 400, 5};
  v3.ext.bytes_input = 65536;
  v3.ext.unique_precompressed = 60000;
  v3.ext.unique_compressed = 50000;
  v3.ingest_data_bytes = 65536;
  v3.ingest_unique_bytes = 1;
  v3.ingest_synth_bytes = 2;
  v3.data_extents = 3;
  v3.synth_extents = 4;
  v3.close_latency_ms = 6;
  ASSERT_EQ(status_of(OST_MIVO_SET_EXTENT_V3, &v3), 0);
  // A V2 and a V1 record add what they carry.
  ost_mivo_extent_v2 v2 = v3.ext;
  v2.ext.image_offset = 65536;
  ASSERT_EQ(status_of(OST_MIVO_SET_EXTENT_V2, &v2), 0);
  ost_mivo_extent v1 = v2.ext;
  v1.image_offset = 131072;
  ASSERT_EQ(status_of(OST_MIVO_SET_EXTENT, &v1), 0);
  ost_mivo_tag_req hq = {id, S(tag.c_str())};
  ASSERT_EQ(status_of(OST_MIVO_HOLD_TAG, &hq), 0);
  ASSERT_EQ(status_of(OST_MIVO_HOLD_TAG, &hq), 0);

  const std::string figures =
      " extent_records=3 virtual_tx=300 virtual_rx=600 actual_tx=900 actual_rx=1200"
      " mivo_time_ms=15 bytes_input=131072 unique_precompressed=120000"
      " unique_compressed=100000 ingest_data_bytes=65536 ingest_unique_bytes=1"
      " ingest_synth_bytes=2 data_extents=3 synth_extents=4 close_latency_ms=6"
      " dm_bytes_written=0 dm_bytes_read=0";
  EXPECT_EQ(control_.answer(std::string("image lsu1 sums ") + kDate),
            "size=196608 extents=3 holds=2 kept=extents" + figures);
  const vexa::MemoryEngine::Totals e = engine_.engine().totals();
  const std::string engine_part =
      "engine=memory stores=1 blobs=1 blocklets=" + std::to_string(e.blocklets) +
      " unique_bytes=" + std::to_string(e.unique_bytes) + " disk_bytes=0 unclean_stops=0";
  create("other");  // an empty image counts, with nothing
  EXPECT_EQ(control_.answer("stats"),
            engine_part + " images=2 image_bytes=196608 extents=3 holds=2" + figures);
  EXPECT_EQ(e.unique_bytes, 65536u);

  // The same over the port; the engine's part still parses as before.
  std::string error;
  ASSERT_TRUE(control_.start(kHost, 0, &error)) << error;
  const std::string line = test_sim::control_request(kHost, control_.port(), "stats");
  EXPECT_TRUE(test_sim::parse_stats(line).ok) << line;
  EXPECT_EQ(test_sim::fields_of(line)["actual_tx"], "900");
  struct {
    const char* request;
    const char* answer;
  } errors[] = {
      {"image lsu1 sums", "error: image takes LSU BASENAME DATE"},
      {"image lsu2 sums 1700000000", "error: no image sums of 1700000000 on LSU lsu2"},
      {"stats now", "error: stats takes no arguments"},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(test_sim::control_request(kHost, control_.port(), c.request), c.answer);
  }
  control_.stop();
}

// The program: its message service, data mover and block store share one
// image store, and its control port shows it. A BLOB stored through the
// block store and recorded as an image's extent is read back over the data
// mover; a file written over the data mover shows on the control port and
// goes with DELETE_IMAGE.
TEST(SharedImagesProgram, TheProgramsServicesShareTheirImages) {
  Library library;
  const std::string scratch = dmio_testing::make_scratch();
  DMIO_REQUIRE_SCRATCH(scratch);
  const std::string root = scratch + "/images";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  file_io_set_base_dir(scratch.c_str());
  const char host[] = "127.0.0.1";
  {
    test_sim::SimProcess sim(
        vexa_test::admin_sim_argv({"--bind", host, "--dm-port", "0", "--dm-root", root,
                                   "--require-auth", "no", "--control-port", "0"}));
    unsigned port = 0, dm_port = 0;
    for (const std::string& l : sim.lines()) {
      sscanf(l.c_str(), "vexa-sim: listening on 127.0.0.1:%u", &port);
      sscanf(l.c_str(), "vexa-sim: data mover listening on 127.0.0.1:%u", &dm_port);
    }
    ASSERT_NE(port, 0u);
    ASSERT_NE(dm_port, 0u);
    ASSERT_NE(sim.port(), 0u);
    const std::string data = vexa_test::xorshift64_data(300000, 5);
    std::string tag;
    {
      zn_credential* cred = nullptr;
      ASSERT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_SHA256_AES256, "secret", &cred),
                0u);
      vexa_test::RemoteSession zn(sim.port(), cred, vexa_test::RemoteOptions{});
      ASSERT_TRUE(zn.ready());
      tag = hex(zn.store_in_pieces(data, {65536}));
    }
    ASSERT_FALSE(tag.empty());

    int err = 0;
    ost_mi_client_t* client =
        ost_mi_session(host, static_cast<uint16_t>(port), nullptr, nullptr, "", false, &err);
    ASSERT_NE(client, nullptr);
    ost_connection_t* conn = ostAllocConnection(ostdMsgHandlerTable);
    conn->client = client;
    dm_client_t* dc = dm_client_create(host, dm_port, nullptr, 1, nullptr, 0, &err);
    ASSERT_EQ(err, 0);
    auto create = [&](const char* name) {
      void* r = nullptr;
      ost_create_image_v3_req cq;
      memset(&cq, 0, sizeof(cq));
      cq.lsu_name = S("lsu1");
      cq.def = {S(name), S(kDate), S(""), S(""), 0, 0, S("")};
      EXPECT_EQ(ostSendRequest(conn, OST_CREATE_IMAGE_V3, OST_STS_OK, &cq, &r), 0);
      EXPECT_EQ(static_cast<ost_image_v3_rep*>(r)->status, 0);
      return static_cast<ost_image_v3_rep*>(r)->image_id;
    };
    auto file = [](const char* name) {
      return std::string("srv1_client/lsu1/") + name + "_" + kDate + ".img";
    };

    // Through the block store: extents [0, 100000) and [150000, 350000),
    // a hole between.
    const uint64_t kept = create("kept");
    dmc_file_t* df = dm_open(dc, file("kept").c_str(), O_RDWR | O_CREAT, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(dm_close(df), 0);
    void* r = nullptr;
    ost_mivo_extent e1 = {kept, 0, S(tag.c_str()), 0, 100000, 0, 0, 0, 0, 0};
    ost_mivo_extent e2 = {kept, 150000, S(tag.c_str()), 100000, 200000, 0, 0, 0, 0, 0};
    for (ost_mivo_extent* e : {&e1, &e2}) {
      ASSERT_EQ(ostSendRequest(conn, OST_MIVO_SET_EXTENT, OST_STS_OK, e, &r), 0);
      ASSERT_EQ(static_cast<ost_status_reply*>(r)->status, 0);
    }
    std::string want = data.substr(0, 100000) + std::string(50000, '\0') + data.substr(100000);
    df = dm_open(dc, file("kept").c_str(), O_RDWR, &err);
    ASSERT_NE(df, nullptr);
    std::string got(want.size(), '\x55');
    ASSERT_EQ(dm_read(df, got.data(), 0, static_cast<int>(got.size()), nullptr),
              static_cast<int>(want.size()));
    EXPECT_TRUE(got == want);
    ASSERT_EQ(dm_close(df), 0);

    // Through the data mover.
    const uint64_t plain = create("plain");
    df = dm_open(dc, file("plain").c_str(), O_RDWR | O_CREAT, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(dm_write(df, "0123456789", 0, 10), 10);
    ASSERT_EQ(dm_close(df), 0);
    dm_client_destroy(dc);

    const std::string image = test_sim::control_request(host, sim.control_port(),
                                                        std::string("image lsu1 plain ") + kDate);
    auto f = test_sim::fields_of(image);
    EXPECT_EQ(f["size"], "10") << image;
    EXPECT_EQ(f["dm_bytes_written"], "10") << image;
    const std::string stats = test_sim::control_request(host, sim.control_port(), "stats");
    EXPECT_EQ(test_sim::fields_of(stats)["image_bytes"], "350010") << stats;
    EXPECT_EQ(test_sim::fields_of(stats)["dm_bytes_read"], "350000") << stats;
    EXPECT_EQ(test_sim::fields_of(stats)["unique_bytes"], "300000") << stats;

    ost_close_image_req close = {plain, 1};
    ASSERT_EQ(ostSendRequest(conn, OST_CLOSE_IMAGE, OST_STS_OK, &close, &r), 0);
    ost_delete_image_req dq = {S("lsu1"), {S("plain"), S(kDate), S(""), S(""), 0, 0, S("")}, 0};
    ASSERT_EQ(ostSendRequest(conn, OST_DELETE_IMAGE, OST_STS_OK, &dq, &r), 0);
    EXPECT_EQ(static_cast<ost_status_reply*>(r)->status, 0);
    struct stat sb;
    EXPECT_NE(stat((root + "/" + file("plain")).c_str(), &sb), 0);
    ostFreeConnection(conn);
    EXPECT_EQ(sim.stop(SIGTERM), 0);
  }
  file_io_set_base_dir(nullptr);
  dmio_testing::remove_tree(scratch);
}

}  // namespace sim_image_store_test
}  // namespace
