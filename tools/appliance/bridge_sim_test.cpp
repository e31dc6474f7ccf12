// The plug-in's block-store bridge against the vexa-sim program: images
// written through the bridge into the simulator's block store, their
// extents recorded on its message service, and read back byte for byte;
// includes by reference, the passwords of the secret file, busy servers,
// and extents the block store cannot back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdarg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/build_tree.h"
#include "testsupport/loopback_host.h"
#include "plugin/bridge/pgn_mivo.h"
#include "plugin/bridge/pgn_mivo_api.h"
#include "plugin/bridge/pgn_mivo_io.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log_capture.h"
#include "plugin/common/pgn_time.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/xcomm/md5.h"
#include "plugin/xcomm/resolver_testing.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/sim_process_testing.h"
#include "testsupport/test_pki.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "testsupport/scratch_dir.h"

namespace {
// The file's own names stay in a namespace of their own (unity batches).
namespace bridge_sim_test {

// Checks the bridge by running a real simulator process and comparing what one handle stores with
// what another reads. A suite starts one process and its tests share it, so each test creates
// images of its own. SetUp builds a configuration directory, the bridge's API state and a
// logged-in message session. A test then takes an image id from that session, wraps it in a
// BridgeImage, connects and moves data. The BridgeImage borrows the session's client, so it has to
// be gone before the session is. Derived suites start the simulator with other arguments but keep
// it in the same static pointer, and many checks count captured log lines.
constexpr const char* kShaPassword = "quietfox";
constexpr const char* kSha256Password = "0123456789ABCDEF0123456789ABCDEF";
// Offsets and expected counts in the tests rest on this size. The accelerator test also spells out
// 16384 and 32768 inside log texts, so a new value here needs those texts changed too.
constexpr uint64_t kBlob = 16384;  // the images' BLOB size here

// Turns a message-layer line of level 3 or lower into a test failure and drops the rest. The
// failure is not fatal, so the call that logged it still returns to its caller. Text beyond the
// buffer is cut by vsnprintf.
void MessageLog(void*, int level, const char*, unsigned long, const char* fmt, ...) {
  if (level > 3) return;
  char line[1200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  ADD_FAILURE() << line;
}

// The request structs hold plain char pointers. The cast only satisfies their type: nothing may
// write through the result, since most callers pass string literals.
char* Text(const char* t) { return const_cast<char*>(t); }

int MessagePort(const test_sim::SimProcess& sim) { return sim.printed_port("listening on"); }
int BlockStorePort(const test_sim::SimProcess& sim) {
  return sim.printed_port("block store listening on");
}

// Gives the simulator the same two passwords that ConfigDir writes to the secret file, so a
// default setup can log in by each of the SHA methods. The two plain SHA methods share one
// password and the SHA256 method has the other.
std::vector<std::string> SimArgs(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      "--zn-security", std::string("SHA-None:") + kShaPassword,
      "--zn-security", std::string("SHA-AES:") + kShaPassword,
      "--zn-security", std::string("SHA256-AES256:") + kSha256Password};
  // Suite arguments go after the common ones and may repeat an option, as the TLS suite does to
  // add a fourth security method.
  args.insert(args.end(), extra.begin(), extra.end());
  return test_sim::blockstore_argv(VEXA_SIM_TOOL, args);
}

// A private configuration directory holding the secret file, made the
// configuration in use.
class ConfigDir {
 public:
  ConfigDir() {
    // mkdtemp replaces the X characters in place, so it needs this writable copy of the path.
    std::string tmpl = test_scratch::path("korvane-bridge-sim-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    // The .conf file named here is not created by this class. What counts is its directory, where
    // the secret file and, in the TLS suite, the PEM files are put.
    setenv("KORVANE_PLUGIN_CONFIG", (dir_ + "/KorvanePlugin.conf").c_str(), 1);
    WriteSecret(kShaPassword, kSha256Password);
  }
  ~ConfigDir() {
    unsetenv("KORVANE_PLUGIN_CONFIG");
    std::filesystem::remove_all(dir_);
  }
  void WriteSecret(const std::string& sha, const std::string& sha256) {
    const std::string path = dir_ + "/KorvanePlugin.secret";
    // Opening the stream truncates the file, so a later call replaces both passwords. The
    // temporary stream is closed at the end of the statement, which puts the text on disk before
    // the mode is changed.
    std::ofstream(path) << "MIVO_SHA_PASSWORD=" << sha << "\nMIVO_SHA256_PASSWORD=" << sha256
                        << "\n";
    chmod(path.c_str(), 0600);
  }
  std::string SecretPath() const { return dir_ + "/KorvanePlugin.secret"; }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// One logged-in message session with the simulator.
class Appliance {
 public:
  // An empty tls_dir means a plain session. Any failure leaves ready_ false instead of throwing,
  // so the caller has to check ready() before using the session.
  Appliance(const std::string& host, int port, const std::string& tls_dir) {
    int err = 0;
    client_ = ost_mi_session(host.c_str(), port, nullptr, MessageLog, tls_dir.c_str(),
                             !tls_dir.empty(), &err);
    if (client_ == nullptr) {
      ADD_FAILURE() << "message session: " << err;
      return;
    }
    conn_ = ostAllocConnection(ostdMsgHandlerTable);
    conn_->client = client_;
    // The server is opened only once the login has been accepted; a refused login skips the second
    // request.
    ready_ = Login() && OpenServer();
  }
  ~Appliance() { ostFreeConnection(conn_); }
  // The destructor frees conn_, so a copy would free the same connection twice.
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;

  bool ready() const { return ready_; }
  ost_mi_client_t* client() const { return client_; }

  // A new image's id, 0 on failure.
  uint64_t CreateImage(const char* name) {
    ost_create_image_v3_req q{};
    q.lsu_name = Text("lsu1");
    q.def = {Text(name), Text("1765700000"), Text(""), Text(""), 0, 0, Text("")};
    q.request_flags = 0x400;
    void* r = nullptr;
    if (ostSendRequest(conn_, OST_CREATE_IMAGE_V3, OST_STS_OK, &q, &r) != 0 || r == nullptr)
      return 0;
    auto* rep = static_cast<ost_image_v3_rep*>(r);
    // A reply that arrived can still carry a refusal, so its status is checked apart from the
    // result of the send.
    return rep->status == 0 ? rep->image_id : 0;
  }
  // Records an extent as the bridge would, with any figures.
  int32_t SetExtent(uint64_t id, uint64_t offset, const std::string& tag, uint64_t length) {
    // The length is passed on as given and not compared with the BLOB behind the tag. That lets a
    // test record an extent longer than its data.
    ost_mivo_extent e{id, offset, Text(tag.c_str()), 0, length, 0, 0, 0, 0, 0};
    void* r = nullptr;
    if (ostSendRequest(conn_, OST_MIVO_SET_EXTENT, OST_STS_OK, &e, &r) != 0 || r == nullptr) {
      // -1 stands for no usable answer; otherwise the caller gets the status the service replied
      // with.
      return -1;
    }
    return static_cast<ost_status_reply*>(r)->status;
  }
  // The tag text of the extent at `offset` ("" when none).
  std::string TagAt(uint64_t id, uint64_t offset) {
    ost_mivo_get_extent_req q{id, offset};
    void* r = nullptr;
    if (ostSendRequest(conn_, OST_MIVO_GET_EXTENT, OST_STS_OK, &q, &r) != 0 || r == nullptr) {
      return "";
    }
    auto* rep = static_cast<ost_mivo_get_extent_rep*>(r);
    // No extent, a refused request and a null tag all give the empty string. The text is copied
    // out of the reply into the returned string.
    return rep->status == 0 && rep->tag != nullptr ? rep->tag : "";
  }

 private:
  // Logs in by challenge and digest: the first request fetches 64 bytes from the service, the
  // second returns an MD5 computed over them and the password.
  bool Login() {
    ost_get_auth_attr_req q = {1};
    void* r = nullptr;
    if (ostSendRequest(conn_, OST_CONFIG_GET_AUTH_ATTR, OST_STS_OK, &q, &r) != 0) return false;
    auto* attr = static_cast<ost_get_auth_attr_rep*>(r);
    if (attr == nullptr || attr->status != 0) return false;
    // The digest covers all 128 bytes: the password from 0 and zeros up to 32, the service's 64
    // bytes from 32 to 95, then zeros to the end. The zero fill is part of the digest's input, so
    // the array must start cleared.
    unsigned char block[128] = {};
    std::memcpy(block, "secret", 6);
    std::memcpy(block + 32, attr->auth.attr, 64);
    ost_auth_credential cred;
    // The credential holds a union. Clearing the whole object leaves no stray bytes in the parts
    // that the digest form does not set.
    std::memset(&cred, 0, sizeof(cred));
    cred.kind = 1;
    cred.u.digest.user = Text("admin");
    md5_digest(block, sizeof(block), cred.u.digest.digest);
    if (ostSendRequest(conn_, OST_AUTHENTICATE_CLIENT, OST_STS_OK, &cred, &r) != 0) return false;
    return static_cast<ost_status_reply*>(r)->status == 0;
  }
  bool OpenServer() {
    ost_open_server_req open = {Text("Korvane:srv1"), 1};
    void* r = nullptr;
    if (ostSendRequest(conn_, OST_OPEN_SERVER, OST_STS_OK, &open, &r) != 0) return false;
    return static_cast<ost_open_server_rep*>(r)->status == 0;
  }

  ost_mi_client_t* client_ = nullptr;
  ost_connection_t* conn_ = nullptr;
  bool ready_ = false;
};

// One image as the bridge sees it: its record and state.
struct BridgeImage {
  // Fills in by hand the part of the image record that the bridge is given here. The client is
  // borrowed from the Appliance, which must therefore outlive this object.
  BridgeImage(const Appliance& app, uint64_t id, uint32_t img_flags = OST_IMG_FLAG_MODERN_MIVO,
              uint64_t blob_size = kBlob) {
    ih.server_image_id = id;
    ih.mi_client = app.client();
    // The name is made up from the id and is not the one CreateImage was given. The session's
    // extent calls reach the same image by its id alone.
    std::snprintf(ih.image_name, sizeof ih.image_name, "image-%llu",
                  static_cast<unsigned long long>(id));
    ih.img_flags = img_flags;
    // Comes after the fields above are filled. A test that wants another transport sets it
    // afterwards, but before Connect.
    pgnmivo_initialize_gp(&ih, blob_size);
  }
  ~BridgeImage() {
    // Disconnecting also finishes a BLOB that is still open and records its extent. Closing the
    // writer's scope is thus what makes the tail of its data readable in most tests. It must come
    // before the finalize, and also runs here after a failed Connect or an earlier disconnect.
    pgnmivo_disconnect_gp(&ih);
    pgnmivo_finalize_gp(&ih);
  }
  pgn_error_t Connect() { return pgnmivo_connect_new_session_gp(&ih); }
  // Sends the data in pieces at rising offsets and stops at the first error. For example, 40960
  // bytes in pieces of 5000 make eight full writes and a last one of 960.
  pgn_error_t Write(const std::string& data, uint64_t offset, uint64_t piece) {
    for (uint64_t at = 0; at < data.size(); at += piece) {
      const uint64_t n = std::min<uint64_t>(piece, data.size() - at);
      uint64_t written = 0;
      const pgn_error_t st = pgnmivo_write_gp(&ih, data.data() + at, n, offset + at, &written);
      if (st != 0) return st;
      // A short count with a good status is reported as an internal error, so callers need to
      // check only the status.
      if (written != n) return MI_STS_EINTERNAL;
    }
    return 0;
  }
  // Reads [offset, offset + len) in pieces; the bytes and the first status.
  std::string Read(uint64_t offset, uint64_t len, uint64_t piece, pgn_error_t* status) {
    std::string out;
    *status = 0;
    std::vector<char> buf(piece);
    for (uint64_t at = 0; at < len; at += piece) {
      const uint64_t n = std::min<uint64_t>(piece, len - at);
      uint64_t got = 0;
      *status = pgnmivo_read_gp(&ih, buf.data(), n, offset + at, &got);
      // The bytes are kept before the status is looked at, so data delivered ahead of an error is
      // returned too.
      out.append(buf.data(), got);
      // A short read ends the loop with a zero status, which is how the end of the image shows.
      // Callers compare the returned bytes to notice it.
      if (*status != 0 || got != n) break;
    }
    return out;
  }
  // Value-initialised before the constructor body runs, so fields that nobody sets start at zero.
  image_handle_t ih{};
};

class BridgeSim : public testing::Test {
 protected:
  xcomm_testing::NoDelay no_delay_;  // first: before anything connects
  // One process serves the whole suite. Images stay in it from test to test, which is why the
  // tests use different image names.
  static void SetUpTestSuite() { sim_ = new test_sim::SimProcess(SimArgs({})); }
  static void TearDownTestSuite() {
    // The program must end with exit code 0 on SIGTERM, so a crash or an unclean stop during the
    // suite is reported here.
    EXPECT_EQ(sim_->stop(SIGTERM), 0);
    delete sim_;
  }
  void SetUp() override {
    // These checks are fatal: if a port is missing, the test body is not run.
    ASSERT_NE(BlockStorePort(*sim_), 0);
    ASSERT_NE(MessagePort(*sim_), 0);
    pgn_config = pgn_config_defaults();
    config_ = std::make_unique<ConfigDir>();
    ASSERT_EQ(pgnmivo_api_initialize_gp("MIVO_OST"), 0u);
    pgnmivo_set_block_store_port(BlockStorePort(*sim_));
    // Runs before the session is opened and before the test body connects a BridgeImage, so files
    // added by a suite are in place by then.
    PrepareConfig();
    app_ = std::make_unique<Appliance>(host_, MessagePort(*sim_), AppTlsDir());
    ASSERT_TRUE(app_->ready());
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the session goes first, while the API is still initialised, and the
    // directory goes last. Restoring the defaults keeps a test's changed timeout from reaching the
    // next test.
    app_.reset();
    pgnmivo_set_block_store_port(0);
    EXPECT_EQ(pgnmivo_api_finalize_gp(), 0u);
    config_.reset();
    pgn_config = pgn_config_defaults();
  }

  // What a suite adds to the configuration directory.
  virtual void PrepareConfig() {}
  // The TLS directory of the message session ("" plain).
  virtual std::string AppTlsDir() { return ""; }

  // Declared ahead of config_ and app_, so it is destroyed after them and captures what they log
  // on the way out.
  LogCapture log_;
  std::unique_ptr<ConfigDir> config_;
  std::unique_ptr<Appliance> app_;
  static test_sim::SimProcess* sim_;
  static std::string host_;  // where the program's services listen
};
test_sim::SimProcess* BridgeSim::sim_ = nullptr;
std::string BridgeSim::host_ = "127.0.0.1";

TEST_F(BridgeSim, ImagesAcrossBlobsAndAHoleReadBackByteForByte) {
  const uint64_t id = app_->CreateImage("across");
  ASSERT_NE(id, 0u);
  // The head is 40960 bytes. The tail at 60000 lies in the fourth BLOB, which runs from 49152 to
  // 65535, so 19040 bytes between them are left unwritten.
  const std::string head = vexa_test::xorshift64_data(kBlob * 5 / 2, 1);
  const std::string tail = vexa_test::xorshift64_data(3000, 2);
  const uint64_t tail_at = 60000;
  {
    BridgeImage w(*app_, id);
    ASSERT_EQ(w.Connect(), 0u);
    ASSERT_EQ(w.Write(head, 0, 5000), 0u);
    // 2.5 BLOBs: two recorded, half of one open.
    EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Set extent for BLOB tag"), 2);
    EXPECT_EQ(w.ih.mivo_info->blob_length, kBlob / 2);
    // The jump in offset makes the bridge finish the half-full BLOB first. The tail's own BLOB
    // stays open until the disconnect, giving four extents: two full, one half and one for the
    // tail.
    ASSERT_EQ(w.Write(tail, tail_at, 1000), 0u);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "finish processing BLOB."), 1);
    EXPECT_EQ(pgnmivo_disconnect_gp(&w.ih), 0u);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Set extent for BLOB tag"), 4);
    EXPECT_GT(w.ih.virtual_tx, 0u);
  }
  // The hole is expected to read as zeros, not as an early end of data.
  std::string expected = head + std::string(tail_at - head.size(), '\0') + tail;
  // Pieces smaller than a BLOB, exactly one BLOB, and larger than the whole 63000-byte image. The
  // small ones come back to the same extent several times, which gives the cache hits counted
  // below.
  for (uint64_t piece : {uint64_t{7000}, kBlob, uint64_t{65536}}) {
    SCOPED_TRACE(piece);
    BridgeImage r(*app_, id);
    ASSERT_EQ(r.Connect(), 0u);
    pgn_error_t st = 0;
    const std::string back = r.Read(0, expected.size(), piece, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_TRUE(back == expected);
  }
  EXPECT_GT(LogCapture::Count(PGN_LOG_DEBUG, "Tag cache hit."), 0);
}

TEST_F(BridgeSim, FinishOpenBlobFinishesOnlyAnOpenOne) {
  const uint64_t id = app_->CreateImage("finish-open");
  ASSERT_NE(id, 0u);
  const std::string data = vexa_test::xorshift64_data(kBlob + 100, 4);
  BridgeImage w(*app_, id);
  ASSERT_EQ(w.Connect(), 0u);
  // A write ending on the BLOB boundary leaves no store open.
  ASSERT_EQ(w.Write(data.substr(0, kBlob), 0, kBlob), 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Set extent for BLOB tag"), 1);
  // With nothing open the call must succeed and record nothing, so the count stays at 1.
  EXPECT_EQ(pgnmivo_finish_open_blob(&w.ih), 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Set extent for BLOB tag"), 1);
  ASSERT_EQ(w.Write(data.substr(kBlob), kBlob, 100), 0u);
  EXPECT_EQ(pgnmivo_finish_open_blob(&w.ih), 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Set extent for BLOB tag"), 2);
  // A second finish, as a second copy in a row would ask for.
  EXPECT_EQ(pgnmivo_finish_open_blob(&w.ih), 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Set extent for BLOB tag"), 2);
  // Finishing a partial BLOB does not round the position up: it stays at 16484, right after the
  // last byte written.
  EXPECT_EQ(w.ih.mivo_info->next_offset, kBlob + 100);
}

TEST_F(BridgeSim, ReadPastTheLastExtentIsShortAndNotAnError) {
  const uint64_t id = app_->CreateImage("past-end");
  ASSERT_NE(id, 0u);
  const std::string data = vexa_test::xorshift64_data(kBlob + 1000, 3);
  {
    BridgeImage w(*app_, id);
    ASSERT_EQ(w.Connect(), 0u);
    ASSERT_EQ(w.Write(data, 0, 8192), 0u);
  }
  BridgeImage r(*app_, id);
  ASSERT_EQ(r.Connect(), 0u);
  struct Case {
    uint64_t offset, len, count;
  };
  // The data ends at 17384. The first case asks for 22384 bytes from 0 and gets 17384; the second
  // starts at 16384 and gets the last 1000. The other two start at the end and beyond it, and get
  // nothing.
  const Case cases[] = {{0, data.size() + 5000, data.size()},
                        {kBlob, 4000, 1000},
                        {data.size(), 10, 0},
                        {data.size() + 100, 10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // Cleared for each case, because the check below expects exactly one such line per read.
    LogCapture::lines().clear();
    std::vector<char> buf(c.len);
    // A value that no case expects, so a call that leaves the count unset is noticed even where
    // the answer is 0.
    uint64_t got = 99;
    EXPECT_EQ(pgnmivo_read_gp(&r.ih, buf.data(), c.len, c.offset, &got), 0u);
    EXPECT_EQ(got, c.count);
    // The last case starts beyond the data, where substr would throw. Its offset is replaced by 0,
    // and with a count of 0 the expected text is empty.
    EXPECT_TRUE(std::string(buf.data(), got) ==
                data.substr(c.offset < data.size() ? c.offset : 0, got));
    EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Got zero length extent, bailing out."), 1);
    // A short read ends the retrieve and the transaction.
    EXPECT_EQ(r.ih.mivo_info->retrieve, nullptr);
    EXPECT_EQ(r.ih.mivo_info->session_started, 0u);
  }
}

// A handle that read an image keeps the last extent it was given; a write
// over that extent must drop it, or the next read is served the old BLOB.
TEST_F(BridgeSim, ReadAfterAWriteOverACachedExtentSeesTheNewBytes) {
  const uint64_t id = app_->CreateImage("rewrite");
  ASSERT_NE(id, 0u);
  const std::string old_data = vexa_test::xorshift64_data(kBlob * 2, 5);
  const std::string new_data = vexa_test::xorshift64_data(kBlob, 6);
  {
    BridgeImage w(*app_, id);
    ASSERT_EQ(w.Connect(), 0u);
    ASSERT_EQ(w.Write(old_data, 0, kBlob), 0u);
  }
  BridgeImage h(*app_, id);
  ASSERT_EQ(h.Connect(), 0u);
  pgn_error_t st = 0;
  // This read puts the first extent into the handle's cache, which the write below has to make
  // invalid.
  ASSERT_TRUE(h.Read(0, 4096, 4096, &st) == old_data.substr(0, 4096));
  ASSERT_EQ(st, 0u);
  // One whole BLOB: its extent is recorded and no store stays open.
  ASSERT_EQ(h.Write(new_data, 0, kBlob), 0u);
  ASSERT_EQ(h.ih.mivo_info->store, nullptr);
  LogCapture::lines().clear();
  EXPECT_TRUE(h.Read(0, kBlob, 4096, &st) == new_data);
  EXPECT_EQ(st, 0u);
  // Four reads of 4096 bytes cover the BLOB. One miss shows that the old extent was dropped and
  // that the new one then served the other three reads.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Tag cache miss."), 1);
  // The second BLOB of the first write is untouched.
  EXPECT_TRUE(h.Read(kBlob, kBlob, 4096, &st) == old_data.substr(kBlob));
  EXPECT_EQ(st, 0u);
}

TEST_F(BridgeSim, EachPasswordMethodAndTransportStoresAndReads) {
  struct Case {
    uint32_t flags;
    uint32_t transport;  // 16: client-side deduplication over ZNP
  };
  const uint32_t aes128 = OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION_AES_128_BIT;
  const uint32_t aes256 = OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION_AES_256_BIT;
  const Case cases[] = {
      {OST_IMG_FLAG_MODERN_MIVO, 32},
      {0, 32},
      {OST_IMG_FLAG_MODERN_MIVO | aes128, 32},
      {OST_IMG_FLAG_MODERN_MIVO | aes256, 32},
      {aes256, 32},
      {OST_IMG_FLAG_MODERN_MIVO, 16},
      {OST_IMG_FLAG_MODERN_MIVO | aes256, 16},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " transport " << c.transport);
    const std::string name = "method" + std::to_string(n++);
    const uint64_t id = app_->CreateImage(name.c_str());
    ASSERT_NE(id, 0u);
    // The counter has already moved on, so the seeds start at 1 and differ per case. The size is
    // 52768 bytes: three full BLOBs and 3616 bytes that are recorded when the writer goes out of
    // scope.
    const std::string data = vexa_test::xorshift64_data(kBlob * 2 + 20000, n);
    {
      BridgeImage w(*app_, id, c.flags);
      // Has to be set between construction and Connect; the reader below is given the same
      // transport and flags.
      w.ih.transport = c.transport;
      ASSERT_EQ(w.Connect(), 0u);
      ASSERT_EQ(w.Write(data, 0, 8192), 0u);
    }
    BridgeImage r(*app_, id, c.flags);
    r.ih.transport = c.transport;
    ASSERT_EQ(r.Connect(), 0u);
    pgn_error_t st = 0;
    EXPECT_TRUE(r.Read(0, data.size(), 4096, &st) == data);
    EXPECT_EQ(st, 0u);
  }
}

TEST_F(BridgeSim, FourImagesOfOneConnectionOnFourThreads) {
  constexpr int kThreads = 4;
  uint64_t ids[kThreads];
  // The ids are fetched before the threads start, over the one message session. The threads'
  // images then all share that session's client.
  for (int i = 0; i < kThreads; i++) {
    ids[i] = app_->CreateImage(("threads" + std::to_string(i)).c_str());
    ASSERT_NE(ids[i], 0u);
  }
  // Each thread writes only its own element, so no lock is needed. A vector<bool> would not do
  // here, as its elements can share a byte.
  bool same[kThreads] = {};
  // The capturing log keeps its lines unlocked: no log while threads run.
  Log_t* const log = LogSetCurrent(nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // The index is captured by value because the loop goes on changing it. A thread that gives up
    // early leaves its flag false, which the main thread reports after the join.
    threads.emplace_back([&, i]() {
      const std::string data = vexa_test::xorshift64_data(kBlob * 3 + 777, 40 + i);
      {
        BridgeImage w(*app_, ids[i]);
        if (w.Connect() != 0 || w.Write(data, 0, 5000) != 0) return;
      }
      BridgeImage r(*app_, ids[i]);
      if (r.Connect() != 0) return;
      pgn_error_t st = 0;
      same[i] = r.Read(0, data.size(), 6000, &st) == data && st == 0;
    });
  }
  for (std::thread& t : threads) t.join();
  // The log is put back only after the joins, when a single thread is logging again.
  LogSetCurrent(log);
  for (int i = 0; i < kThreads; i++) EXPECT_TRUE(same[i]) << i;
}

TEST_F(BridgeSim, WrongOrMissingSecretIsRefusedWithTheAuthCode) {
  const uint64_t id = app_->CreateImage("secret");
  ASSERT_NE(id, 0u);
  // Replaces the secret file after SetUp. The refusals below show that Connect works with the new
  // contents.
  config_->WriteSecret("wrongpass", "FFFF");
  for (uint32_t flags : {0u, OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION_AES_256_BIT}) {
    BridgeImage w(*app_, id, flags);
    EXPECT_EQ(ostServerErrortoStsErr(w.Connect()), 2060029);
    // A refused connect must leave neither a handle nor a credential behind. The destructor still
    // disconnects and finalizes such an image.
    EXPECT_EQ(w.ih.mivo_info->handle, nullptr);
    EXPECT_EQ(w.ih.mivo_info->credential, nullptr);
  }
  // The password must not appear in any captured line, whatever its level.
  for (const auto& line : LogCapture::lines()) {
    EXPECT_EQ(line.second.find("wrongpass"), std::string::npos);
  }
  // A missing file must give the same code as a wrong password, plus one error line naming the
  // file. The lines are cleared first so that earlier ones do not count.
  std::filesystem::remove(config_->SecretPath());
  LogCapture::lines().clear();
  BridgeImage w(*app_, id);
  EXPECT_EQ(ostServerErrortoStsErr(w.Connect()), 2060029);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, config_->SecretPath()), 1);
}

TEST_F(BridgeSim, IncludeReadsBackTheSourceBytes) {
  const uint64_t src_id = app_->CreateImage("include-src");
  const uint64_t dst_id = app_->CreateImage("include-dst");
  ASSERT_NE(src_id, 0u);
  ASSERT_NE(dst_id, 0u);
  const std::string data = vexa_test::xorshift64_data(40000, 9);
  BridgeImage src(*app_, src_id);
  ASSERT_EQ(src.Connect(), 0u);
  ASSERT_EQ(src.Write(data, 0, 40000), 0u);
  // The 40000 bytes fill two BLOBs and leave 7232 in an open one. The disconnect records that
  // rest, and the same handle then connects again to serve as the source.
  ASSERT_EQ(pgnmivo_disconnect_gp(&src.ih), 0u);
  ASSERT_EQ(src.Connect(), 0u);
  {
    BridgeImage dst(*app_, dst_id);
    ASSERT_EQ(dst.Connect(), 0u);
    uint64_t included = 0;
    // Across the source's BLOB boundary, into two target BLOBs.
    EXPECT_EQ(pgnmivo_include_in_image_gp(&src.ih, 1000, 30000, &dst.ih, 0, &included), 0u);
    EXPECT_EQ(included, 30000u);
    // Included bytes are counted as synthesised ones.
    EXPECT_EQ(dst.ih.IngestSynthBytes, 30000u);
    // A range past the source's data has nothing to include.
    EXPECT_EQ(pgnmivo_include_in_image_gp(&src.ih, 50000, 10, &dst.ih, 30000, &included),
              MI_STS_EINVAL);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "No data available in source image"), 1);
  }
  BridgeImage r(*app_, dst_id);
  ASSERT_EQ(r.Connect(), 0u);
  pgn_error_t st = 0;
  // The target's offset 0 holds the source's byte 1000. The last 13616 bytes were recorded when
  // the target's handle left its scope.
  EXPECT_TRUE(r.Read(0, 30000, 8192, &st) == data.substr(1000, 30000));
  EXPECT_EQ(st, 0u);
}

TEST_F(BridgeSim, ExtentLongerThanItsBlobIsAProtocolError) {
  const uint64_t id = app_->CreateImage("longer");
  ASSERT_NE(id, 0u);
  const std::string data = vexa_test::xorshift64_data(100, 4);
  {
    BridgeImage w(*app_, id);
    ASSERT_EQ(w.Connect(), 0u);
    ASSERT_EQ(w.Write(data, 0, 100), 0u);
  }
  // The tag exists by now because the writer's scope has ended and its 100-byte BLOB is recorded.
  const std::string tag = app_->TagAt(id, 0);
  ASSERT_EQ(tag.size(), 32u);
  // The appliance claims 200 bytes of a 100-byte BLOB at 1000.
  ASSERT_EQ(app_->SetExtent(id, 1000, tag, 200), 0);
  BridgeImage r(*app_, id);
  ASSERT_EQ(r.Connect(), 0u);
  pgn_error_t st = 0;
  EXPECT_TRUE(r.Read(0, 100, 100, &st) == data);
  EXPECT_EQ(st, 0u);
  std::vector<char> buf(200);
  uint64_t got = 0;
  // The call fails, yet the count still reports the 100 bytes that the BLOB could supply out of
  // the 200 claimed.
  EXPECT_EQ(ostServerErrortoStsErr(pgnmivo_read_gp(&r.ih, buf.data(), 200, 1000, &got)), 2060021);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "that its extent covers"), 1);
  // The retrieve and session were ended; the image reads on.
  EXPECT_EQ(r.ih.mivo_info->retrieve, nullptr);
  EXPECT_TRUE(r.Read(0, 100, 100, &st) == data);
}

// A busy block store: one client at a time.
class BridgeBusySim : public BridgeSim {
 protected:
  // Hides the base version, while the inherited TearDownTestSuite stops this process through the
  // shared pointer.
  static void SetUpTestSuite() {
    sim_ = new test_sim::SimProcess(SimArgs({"--zn-max-clients", "1"}));
  }
};

// The sleep hook is a plain function with no argument for context, so the test passes it the
// holder and reads the number of sleeps through these globals.
BridgeImage* g_busy_holder = nullptr;
int g_busy_sleeps = 0;
// Stands in for the wait between connect attempts, so no real time passes. It also checks that a
// wait of 10 seconds was asked for.
void BusySleep(double seconds) {
  EXPECT_EQ(seconds, 10.0);
  g_busy_sleeps++;
  // The first retry finds the server free.
  if (g_busy_holder != nullptr) pgnmivo_disconnect_gp(&g_busy_holder->ih);
}

TEST_F(BridgeBusySim, BusyServerIsRetriedUntilTheTimeout) {
  const uint64_t id = app_->CreateImage("busy");
  ASSERT_NE(id, 0u);
  // Takes the only client place and keeps it through the first half of the test.
  BridgeImage first(*app_, id);
  ASSERT_EQ(first.Connect(), 0u);
  pgn_set_sleep_hook(BusySleep);
  {
    // Timeout 0: one busy answer, one sleep, then the timeout.
    pgn_config.data_connection_busy_timeout = 0;
    g_busy_sleeps = 0;
    BridgeImage second(*app_, id);
    EXPECT_EQ(ostServerErrortoStsErr(second.Connect()), 2060020);
    EXPECT_EQ(g_busy_sleeps, 1);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR,
                                "MIVO connect timeout of 0 seconds reached after 1 attempts"),
              1);
  }
  {
    pgn_config.data_connection_busy_timeout = 300;
    g_busy_sleeps = 0;
    g_busy_holder = &first;
    BridgeImage second(*app_, id);
    EXPECT_EQ(second.Connect(), 0u);
    EXPECT_GE(g_busy_sleeps, 1);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "MIVO connect success after"), 1);
    // The pointer refers to a local of this test, so it is cleared before that object goes away.
    g_busy_holder = nullptr;
  }
  // The hook is process-wide and has to be removed for the tests that follow.
  pgn_set_sleep_hook(nullptr);
}

// A message service whose answers fail where the test says.
class BridgeFaultSim : public BridgeSim {
 protected:
  static void SetUpTestSuite() {
    sim_ = new test_sim::SimProcess(
        SimArgs({"--fault", "OST_MIVO_HOLD_TAG:status=0x21E00016x1", "--fault",
                 "OST_MIVO_SET_EXTENT_V3:status=0x21E0001Fx1"}));
  }
};

TEST_F(BridgeFaultSim, FailedHoldOrSetExtentRecordsNothingAndClearsTheAcceleratorFigures) {
  const uint64_t id = app_->CreateImage("faults");
  ASSERT_NE(id, 0u);
  const std::string data = vexa_test::xorshift64_data(kBlob * 3, 5);
  BridgeImage w(*app_, id,
                OST_IMG_FLAG_MODERN_MIVO | OST_IMG_FLAG_ACCELERATOR | OST_IMG_FLAG_CHARGEBACK);
  ASSERT_EQ(w.Connect(), 0u);
  struct Step {
    const char* name;
    pgn_error_t status;  // of the write that fills the BLOB
    bool recorded;       // an extent exists for it afterwards
  };
  // The faults are used up in order, one per step. The first BLOB fails at its hold, with 0x16
  // being 22. The second passes the hold but fails at its extent, with 0x1F being 31. The third
  // meets no fault.
  const Step steps[] = {{"hold refused", MI_STS_BASE + 22, false},
                        {"extent refused", MI_STS_BASE + 31, false},
                        {"both accepted", 0, true}};
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(steps[i].name);
    // Set to non-zero values before each write, so that the clearing checked below can be seen.
    w.ih.DataExtents = 3;
    w.ih.SynthExtents = 2;
    uint64_t written = 0;
    // The write fills exactly one BLOB, so finishing it is part of this call and a refusal comes
    // back as the write's status. All bytes still count as written.
    EXPECT_EQ(pgnmivo_write_gp(&w.ih, data.data() + i * kBlob, kBlob, i * kBlob, &written),
              steps[i].status);
    EXPECT_EQ(written, kBlob);
    EXPECT_EQ(w.ih.mivo_info->store, nullptr);
    EXPECT_EQ(app_->TagAt(id, i * kBlob).empty(), !steps[i].recorded);
    // The first step is left out because its hold was refused before any extent was sent, so its
    // figures are carried over.
    if (i > 0) {
      // The extent went as V3 (or was meant to): its figures start again.
      EXPECT_EQ(w.ih.IngestDataBytes, 0u);
      EXPECT_EQ(w.ih.DataExtents, 0u);
      EXPECT_EQ(w.ih.SynthExtents, 0u);
      EXPECT_EQ(w.ih.CloseLatencyMS, 0u);
      EXPECT_EQ(w.ih.bytes_input, kBlob);
    }
  }
  // The refused hold sent no extent, so its bytes went with the next one.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Accelerator stats - IngestDataBytes:32768"), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Accelerator stats - IngestDataBytes:16384"), 1);
  // The number is 0x21E0001F in decimal, the status given to the extent fault.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Received error(568328223) from server"), 1);
}

// A block store that takes certificates: the TLS files come from the
// configuration's directory, crl.pem when it is there.
class BridgeTlsSim : public BridgeSim {
 protected:
  // The members are built in the order they are declared, and later ones use earlier ones: the CA
  // needs its key, and the leaf needs both keys and the CA. Keep that order. The leaf also names
  // host_, so the address must be chosen before a Pki is made.
  struct Pki {
    test_pki::TempDir tmp{"bridge_sim_tls"};
    std::string dir = tmp.subdir("tls");
    test_pki::Key ca_key = test_pki::make_rsa_key();
    test_pki::Key key = test_pki::make_rsa_key();
    test_pki::Cert ca =
        test_pki::make_cert(ca_key.get(), {.common_name = "Test CA", .serial = 1, .ca = true});
    test_pki::Cert leaf = test_pki::make_cert(
        key.get(), {.common_name = "leaf", .serial = 10, .san = {"IP:" + host_}}, ca.get(),
        ca_key.get());
    Pki() { Write(dir); }
    // Writes the same three files to either place: the directory used by the simulator and the
    // message session, or the configuration directory of the bridge.
    void Write(const std::string& to) const {
      test_pki::write_pem(to + "/cacert.pem", ca.get());
      test_pki::write_pem(to + "/cert.pem", leaf.get());
      test_pki::write_pem(to + "/key.pem", key.get());
    }
  };
  // The transport keeps connections to 127.0.0.1 plain: TLS runs on an
  // address of the program's own, which the leaf certificate names.
  static void SetUpTestSuite() {
    host_ = loopback_host::Pick();
    EXPECT_FALSE(host_.empty()) << "no free loopback address";
    pki_ = new Pki;
    sim_ = new test_sim::SimProcess(
        SimArgs({"--bind", host_, "--tls-dir", pki_->dir, "--zn-security", "TLS-SHA256-AES256"}));
  }
  static void TearDownTestSuite() {
    // The program is stopped before its certificate files are deleted. The address is then reset
    // because host_ is shared with the other suites.
    BridgeSim::TearDownTestSuite();
    host_ = "127.0.0.1";
    delete pki_;
  }
  std::string AppTlsDir() override { return pki_->dir; }
  void PrepareConfig() override { pki_->Write(config_->path()); }
  static Pki* pki_;
};
BridgeTlsSim::Pki* BridgeTlsSim::pki_ = nullptr;

TEST_F(BridgeTlsSim, CertificateMethodWithAndWithoutCrl) {
  const uint32_t tls =
      OST_IMG_FLAG_MODERN_MIVO | OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT;
  const uint64_t id = app_->CreateImage("tls");
  ASSERT_NE(id, 0u);
  const std::string data = vexa_test::xorshift64_data(30000, 6);
  {
    BridgeImage w(*app_, id, tls);
    ASSERT_EQ(w.Connect(), 0u);
    ASSERT_EQ(w.Write(data, 0, 8192), 0u);
  }
  // A CRL that revokes nothing is passed and changes nothing.
  const std::string crl_path = config_->path() + "/crl.pem";
  // Written after the first connection, so one test covers the case without a CRL and the case
  // with one.
  test_pki::write_pem(crl_path, test_pki::make_crl(pki_->ca.get(), pki_->ca_key.get(), {}).get());
  {
    BridgeImage r(*app_, id, tls);
    ASSERT_EQ(r.Connect(), 0u);
    pgn_error_t st = 0;
    EXPECT_TRUE(r.Read(0, data.size(), 8192, &st) == data);
    EXPECT_EQ(st, 0u);
  }
  // One that revokes the server's certificate is heeded.
  test_pki::write_pem(
      crl_path,
      test_pki::make_crl(pki_->ca.get(), pki_->ca_key.get(), {.revoked_serials = {10}}).get());
  // A new handle connects after the CRL is replaced. Serial 10 is the one given to the leaf, so
  // the connect must fail and leave no handle.
  BridgeImage refused(*app_, id, tls);
  EXPECT_NE(refused.Connect(), 0u);
  EXPECT_EQ(refused.ih.mivo_info->handle, nullptr);
}

}  // namespace bridge_sim_test
}  // namespace
