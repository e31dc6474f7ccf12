// One image store behind the message service and the data mover: an image
// written through the block store (its extents) read back over the data
// mover from the engine, holes as zeros; sizes from extents or from the
// data-mover file; DELETE_IMAGE removing the file; the per-image sums and
// the totals on the control port. Over the local engine, a restore in
// windows: one retrieve stream for each run of one BLOB, nothing held once
// the file closes or its connection goes, and the hooks and a delete beside
// a held stream.
#include "tools/appliance/sim_image_store.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/datamover/dm.h"
#include "plugin/datamover/dm_file.h"
#include "plugin/datamover/dm_msg.h"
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
#include "tools/appliance/sim_local_engine.h"
#include "tools/appliance/sim_memory_engine_testing.h"
#include "tools/appliance/sim_wire_testing.h"
#include "tools/appliance/vexa_sim.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_access_mode.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_maintenance.h"
#include "zarnel/local/zn_local_engine.h"
#include "zarnel/local/zn_local_maintenance.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/pool/zn_zarnel.h"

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

// The message service and the data mover over one image store that reads
// an engine the derived fixture brings, an OST connection and a
// data-mover client.
class ImageServices : public ::testing::Test {
 protected:
  // Starts both services; `dcfg` gives the data mover's settings beyond
  // its address, root and images.
  void Start(vexa::SimEngine* engine, vexa::DmConfig dcfg = {}) {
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
    store_->set_engine(engine);
    vexa::Config cfg;
    cfg.bind_host = kHost;
    cfg.port = 0;
    cfg.require_auth = false;
    cfg.image_store = store_;
    sim_ = std::make_unique<vexa::Service>(cfg);
    ASSERT_EQ(sim_->start(), 0);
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
  }
  // The services go before the engine (the data mover's readers are the
  // engine's).
  void TearDown() override {
    if (dc_ != nullptr) dm_client_destroy(dc_);
    dc_ = nullptr;
    if (conn_ != nullptr) ostFreeConnection(conn_);
    conn_ = nullptr;
    dm_.reset();
    sim_.reset();
    file_io_set_base_dir(nullptr);
    if (!scratch_.empty()) dmio_testing::remove_tree(scratch_);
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
  // One place of an image: `length` bytes of the BLOB of `tag` (hex) from
  // `tag_offset`, at `offset`.
  struct Put {
    uint64_t offset;
    const std::string* tag;
    uint64_t tag_offset, length;
  };
  // A new image `name` kept as the extents `puts`, as the bridge records
  // them after the plug-in made its file.
  uint64_t image_of(const char* name, const std::vector<Put>& puts) {
    const uint64_t id = create(name);
    dmc_file_t* df = dm_file(name, O_RDWR | O_CREAT);
    EXPECT_NE(df, nullptr);
    if (df != nullptr) {
      EXPECT_EQ(dm_close(df), 0);
    }
    for (const Put& p : puts) {
      ost_mivo_extent e = {id, p.offset, S(p.tag->c_str()), p.tag_offset, p.length, 0, 0, 0, 0, 0};
      EXPECT_EQ(status_of(OST_MIVO_SET_EXTENT, &e), 0);
    }
    return id;
  }

  std::string scratch_, root_;
  std::shared_ptr<vexa::ImageStore> store_;
  std::unique_ptr<vexa::Service> sim_;
  std::unique_ptr<vexa::DmService> dm_;
  ost_mi_client_t* client_ = nullptr;
  ost_connection_t* conn_ = nullptr;
  dm_client_t* dc_ = nullptr;
};

// Over an in-memory engine with one store, and the control port's requests.
class SharedImages : public ImageServices {
 protected:
  SharedImages() : engine_({}, "/sim/stores/srv1/") {}

  void SetUp() override {
    Start(&engine_.engine());
    vexa::add_engine_requests(&control_, &engine_.engine());
    vexa::add_image_requests(&control_, &engine_.engine(), store_);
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

  Library library_;
  vexa_test::EngineSession engine_;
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
  const Put puts[] = {{0, &ta, 1000, 20000}, {30000, &tb, 0, 50000}, {90000, &ta, 0, 10000}};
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

// Over the local engine (a pool on disk), the program's default: the data
// mover's reader of an image keeps its retrieve stream from one window to
// the next. The client reads without read-ahead here, so the windows the
// service answers are the test's own: one page each; and the readers keep
// their streams until their files close, however slowly the test runs,
// unless the test lets the service release them when idle.
class LocalImages : public ImageServices {
 protected:
  static constexpr uint64_t kPage = DM_PAGE_SIZE;

  // The data mover's reader_idle_ms.
  virtual int64_t reader_idle_ms() const { return 0; }

  void SetUp() override {
    ASSERT_TRUE(scratch_pool_.ok());
    zn_local_maintenance_install();
    zn_settings* settings = zn_pool_testing::small_settings();
    engine_ = std::make_unique<zn::local_store_engine>(settings, zn::local_engine_options{});
    zn_settings_destroy(settings);
    view_ = std::make_unique<vexa::SimLocalEngine>(engine_.get(), log_.get());
    const std::string root = scratch_pool_.pool_root("pool");
    bool created = false;
    std::string error;
    ASSERT_TRUE(view_->hold(root, {}, &created, &error)) << error;
    // A pool object of the test's own, for its stores and deletes.
    ASSERT_EQ(code_of(engine_->create_pool(root.c_str(), log_.get(), &pool_)), 0u);
    ASSERT_EQ(code_of(pool_->open(0, 0, log_.get())), 0u);
    ASSERT_EQ(code_of(pool_->begin_session(log_.get(), &session_)), 0u);
    read_ahead_ = ost_read_ahead_size();
    ost_set_read_ahead_size(0);
    vexa::DmConfig dcfg;
    dcfg.reader_idle_ms = reader_idle_ms();
    Start(view_.get(), dcfg);
  }
  void TearDown() override {
    ImageServices::TearDown();
    ost_set_read_ahead_size(read_ahead_);
    if (session_ != nullptr) {
      EXPECT_EQ(code_of(session_->end()), 0u);
    }
    if (pool_ != nullptr) {
      EXPECT_EQ(code_of(pool_->close(true, log_.get())), 0u);
      pool_->destroy();
    }
    if (view_ != nullptr) {
      std::vector<vexa::SimLocalEngine::PoolSummary> summaries;
      std::string error;
      EXPECT_TRUE(view_->close_all(&summaries, &error)) << error;
    }
    view_.reset();
    engine_.reset();
  }

  static u32 code_of(u64 es) { return zn_pool_testing::code_of(es); }

  // Stores `data` as one BLOB: its tag's bytes.
  std::string store_raw(const std::string& data) {
    zn::store_stream_port* st = nullptr;
    EXPECT_EQ(code_of(session_->create_store_stream({}, nullptr, &st)), 0u);
    if (st == nullptr) return "";
    EXPECT_EQ(code_of(st->write(data.data(), data.size())), 0u);
    std::string tag(session_->tag_width(), '\0');
    EXPECT_EQ(code_of(st->finish(reinterpret_cast<u8*>(tag.data()))), 0u);
    st->destroy();
    return tag;
  }

  // Retrieve streams the pool has made (its statistic).
  uint64_t streams_made() const {
    uint64_t n = 0;
    engine_->for_each_open([&n](const char*, zn_zarnel* p) {
      n += static_cast<uint64_t>(
          zn_statistics_get(zn_zarnel_get_statistics(p), ZN_STAT_OP_RETRIEVE_BLOB_COUNT));
    });
    return n;
  }

  // A delete of one BLOB that waits for the BLOB's other users, on a
  // thread of its own: `deleted` once it returned, its code then.
  struct WaitingDelete {
    zn::maintenance_port* maintenance = nullptr;
    std::atomic<bool> deleted{false};
    u32 code = ~0u;
    std::thread thread;
  };
  void start_waiting_delete(const std::string& tag, WaitingDelete* d) {
    ASSERT_EQ(code_of(session_->create_maintenance(&d->maintenance)), 0u);
    d->thread = std::thread([this, tag, d] {
      zn::delete_options once;
      once.amount = 1;
      once.wait = true;
      d->code = code_of(d->maintenance->delete_blob(
          log_.get(), reinterpret_cast<const u8*>(tag.data()), once, nullptr));
      d->deleted = true;
    });
  }
  // Joins the delete; its code.
  u32 finish_delete(WaitingDelete* d) {
    if (d->thread.joinable()) d->thread.join();
    if (d->maintenance != nullptr) d->maintenance->destroy();
    return d->code;
  }

  // Whether an operation that needs the pool to itself (a verification,
  // say) could start now: no other session holds an access grant.
  bool pool_to_itself() {
    const u64 es =
        session_->operation_start(ZN_ACCESS_EXCLUSIVE, ZN_OPERATION_NONE, ZN_ACCESS_TRY_ONCE);
    if (es != 0) {
      es_free(es);
      return false;
    }
    session_->operation_finish();
    return true;
  }

  // Page `k` of an open file, read alone; "" when the read failed.
  std::string window(dmc_file_t* df, uint64_t k, uint64_t size) {
    const uint64_t n = std::min(kPage, size - k * kPage);
    std::string got(n, '\x55');
    const int rc =
        dm_read(df, got.data(), static_cast<dmoff_t>(k * kPage), static_cast<int>(n), nullptr);
    return rc == static_cast<int>(n) ? got : "";
  }

  Library library_;
  zn_pool_testing::Log log_;  // outlives the engine's pools
  zn_pool_testing::ScratchRoot scratch_pool_;
  std::unique_ptr<zn::local_store_engine> engine_;
  std::unique_ptr<vexa::SimLocalEngine> view_;
  zn::pool_port* pool_ = nullptr;
  zn::session_port* session_ = nullptr;
  int32_t read_ahead_ = 0;
};

// A restore window by window: runs of one BLOB at rising offsets (with a
// skip inside it), a hole, another BLOB, the first again, and one window
// read before the one ahead of it. Byte-exact, and one retrieve stream for
// each run of one BLOB instead of one for every window.
TEST_F(LocalImages, ARestoreReadsEachRunOfABlobThroughOneStream) {
  const std::string a = vexa_test::xorshift64_data(12 * kPage + 1000, 21);
  const std::string b = vexa_test::xorshift64_data(6 * kPage, 22);
  const std::string ta = hex(store_raw(a)), tb = hex(store_raw(b));
  const std::vector<Put> puts = {
      {0, &ta, 0, 4 * kPage + 5000},
      {4 * kPage + 5000, &ta, 5 * kPage, 4 * kPage - 5000},  // on in A past a skip
      // [8 pages, 9 pages + 7000) a hole
      {9 * kPage + 7000, &tb, 0, 5 * kPage - 7000},
      {14 * kPage, &ta, 9 * kPage, 3 * kPage + 123},
  };
  const uint64_t size = 17 * kPage + 123;
  std::string want(size, '\0');
  for (const Put& p : puts) {
    const std::string& src = p.tag == &ta ? a : b;
    want.replace(p.offset, p.length, src.substr(p.tag_offset, p.length));
  }
  image_of("restore", puts);

  const uint64_t made = streams_made();
  dmc_file_t* df = dm_file("restore", 0);
  ASSERT_NE(df, nullptr);
  // Window 11 before 10: the stream over B seeks ahead, then back.
  const uint64_t order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10, 12, 13, 14, 15, 16, 17};
  std::string got(size, '\x55');
  for (uint64_t k : order) {
    SCOPED_TRACE("window " + std::to_string(k));
    const std::string w = window(df, k, size);
    ASSERT_FALSE(w.empty());
    got.replace(k * kPage, w.size(), w);
  }
  EXPECT_TRUE(got == want);
  // A (on past the skip), B, A again.
  EXPECT_EQ(streams_made() - made, 3u);
  EXPECT_EQ(view_->streams_held(), 1u);
  ASSERT_EQ(dm_close(df), 0);
  EXPECT_EQ(view_->streams_held(), 0u);
}

// A restore cut short, by a close of its file or by its connection going,
// leaves no stream held: an operation that needs the pool to itself can
// start again.
TEST_F(LocalImages, ARestoreCutShortLeavesNothingHeld) {
  const std::string a = vexa_test::xorshift64_data(4 * kPage, 23);
  const std::string ta = hex(store_raw(a));
  image_of("cut", {{0, &ta, 0, 4 * kPage}});

  // The file closed after its second window.
  dmc_file_t* df = dm_file("cut", 0);
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(window(df, 1, a.size()), a.substr(kPage, kPage));
  EXPECT_EQ(view_->streams_held(), 1u);
  EXPECT_FALSE(pool_to_itself());  // the held stream's shared grant
  EXPECT_EQ(dm_close(df), 0);
  EXPECT_EQ(view_->streams_held(), 0u);
  EXPECT_TRUE(pool_to_itself());

  // A client that opens, reads a window and goes without a close (spoken
  // by hand: the plug-in's client always closes its files).
  sim_wire::RawClient raw;
  ASSERT_TRUE(raw.open(kHost, dm_->port()));
  const std::string name = file_of("cut");
  dm_open_req q = {};
  q.hdr.cmd = DM_CMD_OPEN;
  sim_wire::Bytes open(DM_OPEN_REQ_SIZE);
  encode_dm_open_req(nullptr, open.data(), &q);
  open.insert(open.end(), name.begin(), name.end());
  open.push_back(0);
  sim_wire::Bytes reply;
  ASSERT_TRUE(raw.send_frame(XCOMM_MSG_REQUEST, 1, open) && raw.reply(1, &reply));
  ASSERT_GE(reply.size(), DM_OPEN_REQ_SIZE);
  dm_msg_hdr_t h = {};
  decode_dm_msg_hdr(nullptr, reply.data(), &h);
  ASSERT_NE(h.handle, 0);
  dm_msg_hdr_t read = {};
  read.cmd = DM_CMD_READ;
  read.handle = h.handle;
  read.off = 2 * kPage;
  dm_hdr_set_len(&read, static_cast<uint32_t>(kPage));
  sim_wire::Bytes request(DM_HDR_SIZE);
  encode_dm_msg_hdr(nullptr, request.data(), &read);
  ASSERT_TRUE(raw.send_frame(XCOMM_MSG_REQUEST, 2, request) && raw.reply(2, &reply));
  ASSERT_EQ(reply.size(), DM_HDR_SIZE + kPage);
  EXPECT_TRUE(std::string(reply.begin() + DM_HDR_SIZE, reply.end()) == a.substr(2 * kPage, kPage));
  EXPECT_EQ(view_->streams_held(), 1u);
  raw.close();
  EXPECT_TRUE(sim_wire::eventually([&] { return dm_->stats().open_files == 0; }));
  EXPECT_EQ(view_->streams_held(), 0u);
  EXPECT_TRUE(pool_to_itself());
}

// Beside a restore that holds a stream: the control port's hooks let it
// go and return, and the windows after a flip find the damage rather than
// bytes from before it.
TEST_F(LocalImages, HooksBesideAHeldStream) {
  const std::string a = vexa_test::xorshift64_data(3 * kPage, 24);
  const std::string b = vexa_test::xorshift64_data(2 * kPage, 25);
  const std::string ra = store_raw(a), rb = store_raw(b);
  const std::string ta = hex(ra), tb = hex(rb);
  image_of("hooked", {{0, &ta, 0, 3 * kPage}, {3 * kPage, &tb, 0, 2 * kPage}});
  const uint64_t size = 5 * kPage;

  dmc_file_t* df = dm_file("hooked", 0);
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(window(df, 0, size), a.substr(0, kPage));
  EXPECT_EQ(view_->streams_held(), 1u);
  EXPECT_EQ(view_->mark_corrupt_everywhere(ra), 1u);
  EXPECT_EQ(view_->streams_held(), 0u);
  EXPECT_EQ(window(df, 1, size), a.substr(kPage, kPage));
  EXPECT_EQ(view_->flip_everywhere(rb), 1u);
  EXPECT_EQ(window(df, 2, size), a.substr(2 * kPage, kPage));
  EXPECT_EQ(window(df, 3, size), "");  // B's first blocklet changed
  dm_close(df);                        // which its close reports again
  EXPECT_TRUE(pool_to_itself());
}

// A reader's read-ahead, on windows of 64 KiB over a BLOB of 20 of them and
// a short piece: whatever order the holder asks in (on from the last read,
// inside the window held, across windows, ahead past windows not taken,
// back, beyond the end), each read is byte-exact, and the BLOB's last
// piece comes short where the BLOB ends.
TEST_F(LocalImages, ReadAheadAnswersEveryOrderByteExact) {
  constexpr uint64_t kWindow = 65536;
  const std::string a = vexa_test::xorshift64_data(20 * kWindow + 777, 31);
  const std::string ra = store_raw(a);
  view_->set_read_ahead_window(kWindow);
  std::unique_ptr<vexa::SimBlobReader> reader = view_->open_reader();
  struct Step {
    uint64_t offset, length;
    const char* what;
  };
  const Step steps[] = {
      {0, 40000, "the first read, alone"},
      {40000, 40000, "on from it: the read-ahead starts"},
      {80000, 100000, "on, across a window's end"},
      {150000, 20000, "inside the window held"},
      {170000, 5 * kWindow, "on, across several windows"},
      {10 * kWindow, 1000, "ahead, past windows not taken: alone"},
      {10 * kWindow + 1000, 9 * kWindow, "on again: the read-ahead starts there"},
      {5000, 3000, "back to the start: alone"},
      {8000, 21 * kWindow, "on to the end and past it: a short last window"},
      {20 * kWindow + 777, 100, "at the end: nothing"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const uint64_t want = st.offset >= a.size() ? 0 : std::min(st.length, a.size() - st.offset);
    std::string got(st.length, '\x55');
    uint64_t n = ~0ull;
    ASSERT_TRUE(
        reader->read(ra, st.offset, st.length, reinterpret_cast<unsigned char*>(got.data()), &n));
    ASSERT_EQ(n, want);
    EXPECT_TRUE(got.substr(0, n) == a.substr(st.offset, n));
  }
  EXPECT_EQ(view_->streams_held(), 1u);
  reader->release();
  EXPECT_EQ(view_->streams_held(), 0u);
  EXPECT_TRUE(pool_to_itself());
}

// A stream that fails ahead of the holder: the windows before the damage
// are served, the read that reaches it fails, the stream is let go (the
// pool is free again), and a later read opens a fresh one.
TEST_F(LocalImages, ReadAheadFailingMidBlobFailsTheReadThatReachesIt) {
  constexpr uint64_t kWindow = 65536;
  const std::string a = vexa_test::xorshift64_data(12 * kWindow, 32);
  const std::string ra = store_raw(a);
  view_->set_read_ahead_window(kWindow);
  view_->fail_reads_from(7 * kWindow + 10);
  std::unique_ptr<vexa::SimBlobReader> reader = view_->open_reader();
  std::string got(kWindow, '\x55');
  auto* out = reinterpret_cast<unsigned char*>(got.data());
  uint64_t n = 0;
  for (uint64_t k = 0; k < 7; k++) {
    SCOPED_TRACE("window " + std::to_string(k));
    ASSERT_TRUE(reader->read(ra, k * kWindow, kWindow, out, &n));
    ASSERT_EQ(n, kWindow);
    EXPECT_TRUE(got == a.substr(k * kWindow, kWindow));
  }
  EXPECT_FALSE(reader->read(ra, 7 * kWindow, kWindow, out, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(view_->streams_held(), 0u);
  EXPECT_TRUE(pool_to_itself());
  view_->fail_reads_from(UINT64_MAX);
  ASSERT_TRUE(reader->read(ra, 7 * kWindow, kWindow, out, &n));
  EXPECT_TRUE(got == a.substr(7 * kWindow, kWindow));
}

// A restore given up while its reader reads ahead: a release, the hooks'
// release of every reader, or the reader going, each waits for the fill in
// progress and leaves nothing held; a released reader reads on afresh.
TEST_F(LocalImages, ReadAheadCutShortLeavesNothingHeld) {
  constexpr uint64_t kWindow = 65536;
  const std::string a = vexa_test::xorshift64_data(16 * kWindow, 33);
  const std::string ra = store_raw(a);
  view_->set_read_ahead_window(kWindow);
  std::string got(kWindow, '\x55');
  auto* out = reinterpret_cast<unsigned char*>(got.data());
  uint64_t n = 0;
  enum class Cut { kRelease, kHook, kGone };
  for (Cut cut : {Cut::kRelease, Cut::kHook, Cut::kGone}) {
    SCOPED_TRACE(static_cast<int>(cut));
    std::unique_ptr<vexa::SimBlobReader> reader = view_->open_reader();
    ASSERT_TRUE(reader->read(ra, 0, kWindow, out, &n));
    ASSERT_TRUE(reader->read(ra, kWindow, kWindow, out, &n));  // the read-ahead runs
    EXPECT_TRUE(got == a.substr(kWindow, kWindow));
    switch (cut) {
      case Cut::kRelease:
        reader->release();
        break;
      case Cut::kHook:
        EXPECT_EQ(view_->mark_corrupt_everywhere(ra), 1u);
        break;
      case Cut::kGone:
        reader.reset();
        break;
    }
    EXPECT_EQ(view_->streams_held(), 0u);
    EXPECT_TRUE(pool_to_itself());
    if (reader != nullptr) {
      ASSERT_TRUE(reader->read(ra, 2 * kWindow, kWindow, out, &n));
      EXPECT_TRUE(got == a.substr(2 * kWindow, kWindow));
    }
  }
}

// Reads [from, to) of a BLOB in pieces of `step` bytes: true when every
// read succeeds with the BLOB's own bytes.
bool read_run(vexa::SimBlobReader* reader, const std::string& tag, const std::string& data,
              uint64_t from, uint64_t to, uint64_t step) {
  std::string got(step, '\x55');
  for (uint64_t at = from; at < to; at += step) {
    const uint64_t want = std::min(step, data.size() - at);
    uint64_t n = ~0ull;
    if (!reader->read(tag, at, step, reinterpret_cast<unsigned char*>(got.data()), &n) ||
        n != want || got.compare(0, n, data, at, n) != 0) {
      ADD_FAILURE() << "read at " << at << " gave " << n << " bytes of " << want;
      return false;
    }
  }
  return true;
}

// A reader reading ahead holds two streams over a BLOB longer than its
// first windows; a delete of that BLOB waits for both, goes through once
// the reader is released, and the next read finds the BLOB gone.
TEST_F(LocalImages, ADeleteWaitsForBothStreamsOfAReaderReadingAhead) {
  constexpr uint64_t kWindow = 65536;
  const std::string a = vexa_test::xorshift64_data(16 * kWindow, 36);
  const std::string ra = store_raw(a);
  view_->set_read_ahead_window(kWindow);
  std::unique_ptr<vexa::SimBlobReader> reader = view_->open_reader();
  const uint64_t made = streams_made();
  ASSERT_TRUE(read_run(reader.get(), ra, a, 0, 3 * kWindow, kWindow));
  EXPECT_EQ(streams_made() - made, 2u);
  WaitingDelete deleter;
  start_waiting_delete(ra, &deleter);
  reader->release();
  const bool went = sim_wire::eventually([&] { return deleter.deleted.load(); });
  EXPECT_TRUE(went);
  if (!went) reader.reset();  // whatever else failed, the deleter gets in
  EXPECT_EQ(finish_delete(&deleter), 0u);
  if (reader != nullptr) {
    std::string got(kWindow, '\x55');
    uint64_t n = 0;
    EXPECT_FALSE(
        reader->read(ra, 3 * kWindow, kWindow, reinterpret_cast<unsigned char*>(got.data()), &n));
  }
  EXPECT_EQ(view_->streams_held(), 0u);
  EXPECT_TRUE(pool_to_itself());
}

// The same with the service's idle release, as the program runs.
class LocalImagesReleasedWhenIdle : public LocalImages {
 protected:
  int64_t reader_idle_ms() const override { return 500; }
};

// A delete of the BLOB a restore is reading waits for the held stream's
// reference on its tag; the data mover, asked for nothing more, lets its
// readers go, and the delete goes through. The next window finds the BLOB
// gone.
TEST_F(LocalImagesReleasedWhenIdle, ADeleteOfTheBlobBeingReadGoesThrough) {
  const std::string a = vexa_test::xorshift64_data(3 * kPage, 26);
  const std::string ra = store_raw(a);
  const std::string ta = hex(ra);
  image_of("deleted", {{0, &ta, 0, 3 * kPage}});
  const uint64_t size = 3 * kPage;
  dmc_file_t* df = dm_file("deleted", 0);
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(window(df, 0, size), a.substr(0, kPage));
  WaitingDelete deleter;
  start_waiting_delete(ra, &deleter);
  const bool went = sim_wire::eventually([&] { return deleter.deleted.load(); });
  EXPECT_TRUE(went);
  if (!went) dm_close(df);  // the close lets the deleter in whatever else failed
  EXPECT_EQ(finish_delete(&deleter), 0u);
  EXPECT_EQ(view_->streams_held(), 0u);
  if (went) {
    EXPECT_EQ(window(df, 1, size), "");
    dm_close(df);
  }
  EXPECT_TRUE(pool_to_itself());
}

}  // namespace sim_image_store_test
}  // namespace
