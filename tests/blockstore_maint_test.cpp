// Maintenance over the wire, end to end: vexa-sim's block store on a local
// pool, reached through the handle operations and the administration
// transactions' client halves on a remote session; and a simulator on the
// in-memory engine, which has no maintenance, answering code 7 on every
// row that needs the engine while it keeps serving.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "halvex/runtime/hx_lib.h"
#include "tests/support/blockstore_sim_fixture.h"
#include "testsupport/loopback_host.h"
#include "zarnel/admin/zn_handle_liberate.h"
#include "zarnel/admin/zn_handle_maint.h"
#include "zarnel/admin/zn_handle_report.h"
#include "zarnel/admin/zn_handle_verify.h"
#include "zarnel/admin/zn_trans_blob_report.h"
#include "zarnel/admin/zn_trans_compact.h"
#include "zarnel/admin/zn_trans_defrag.h"
#include "zarnel/admin/zn_trans_dump.h"
#include "zarnel/admin/zn_trans_failure.h"
#include "zarnel/admin/zn_trans_flush.h"
#include "zarnel/admin/zn_trans_liberate.h"
#include "zarnel/admin/zn_trans_report.h"
#include "zarnel/admin/zn_trans_server_control.h"
#include "zarnel/admin/zn_trans_verify.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_maintenance.h"
#include "zarnel/engine/zn_report.h"
#include "zarnel/engine/zn_verify_actions.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/stream/zn_handle_store_stream.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace blockstore_maint_test {

std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string t = es_text(es, ES_LAYOUT_LINE);
  es_free(es);
  return t;
}

// A remote session on a simulator's "ost" virtual server, as a backup
// application's own tools would hold it: handle, open store, started
// session. Made on `host` (numeric) and `port`.
class Remote {
 public:
  Remote(const std::string& host, uint16_t port) {
    EXPECT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_SHA256_NONE, "secret", &credential_),
              0u);
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, host.c_str(), port, "ost", credential_);
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    ok_ = check(zn_handle_connect(handle_, info));
    zn_connect_info_destroy(info);
    ok_ = ok_ && check(zn_handle_open(handle_, ZN_RECOVER_BACKGROUND, 0, nullptr));
    ok_ = ok_ && check(zn_session_handle_create(handle_, nullptr, &session_));
    ok_ = ok_ && check(zn_session_handle_start(session_));
  }
  ~Remote() {
    if (lost_) {
      // The server closed the connection: what is left goes unchecked.
      if (session_ != nullptr) text_of(zn_session_handle_destroy(session_, nullptr));
      text_of(zn_handle_end(handle_));
    } else {
      if (session_ != nullptr) {
        check(zn_session_handle_finish(session_));
        check(zn_session_handle_destroy(session_, nullptr));
      }
      check(zn_handle_end(handle_));
    }
    zn_handle_destroy(handle_);
    zn_credential_destroy(credential_);
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  bool ok() const { return ok_; }
  // The server has closed the connection.
  void lost() { lost_ = true; }
  zn_session_handle* session() const { return session_; }
  transact_t* package() const {
    return zn_client_get_transaction_package(zn_handle_get_client(handle_));
  }

  // Stores `data` as a new BLOB: its tag's bytes ("" on failure).
  std::string store(const std::string& data) {
    zn_handle_store_stream* stream = nullptr;
    const zn::store_stream_options options;
    if (!check(zn_handle_store_stream_create(session_, nullptr, options, false, nullptr, &stream)))
      return "";
    bool ok = check(zn_handle_store_stream_write(stream, nullptr, data.data(), data.size()));
    zn_blob_tag tag;
    zn_blob_tag_initialise(&tag, nullptr, 0);
    ok = ok && check(zn_handle_store_stream_finish(stream, nullptr, &tag));
    std::string out;
    if (ok)
      out.assign(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                 zn_blob_tag_get_width(&tag));
    zn_blob_tag_finalise(&tag);
    check(zn_handle_store_stream_destroy(stream, nullptr));
    return out;
  }

  static bool check(u64 es) {
    if (es == 0) return true;
    ADD_FAILURE() << text_of(es);
    return false;
  }

 private:
  zn_credential* credential_ = nullptr;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  bool ok_ = false;
  bool lost_ = false;
};

// The text an o_stream collects.
class Text {
 public:
  Text() : out_(os_create()), rope_(rope_create(nullptr)) { os_attach_rope(out_, rope_); }
  ~Text() {
    os_destroy(out_);
    rope_destroy(rope_);
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  o_stream* out() const { return out_; }
  std::string str() const { return rope_cstr(rope_); }

 private:
  o_stream* out_;
  rope* rope_;
};

std::string hex(const std::string& bytes) {
  std::vector<char> text(2 * bytes.size() + 1);
  zn_blob_tag_bytes_to_hex(reinterpret_cast<const u8*>(bytes.data()), bytes.size(), text.data());
  return text.data();
}

// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The BLOBs of the BLOB report case; three pages take more than 2000, so
// CI stores the fewest that still cross a page boundary and
// ZN_MAINT_REPORT_BLOBS (2500 for the three pages) sizes a longer run.
uint64_t report_blob_count() {
  const char* text = getenv("ZN_MAINT_REPORT_BLOBS");
  const uint64_t n = text != nullptr ? strtoull(text, nullptr, 10) : 0;
  return n > 1000 ? n : 1001;
}

// Starts the API for a suite. An in-process case of this program may have
// left Halvex started without it, and the API refuses to start over a
// library someone else started: that one is finished first.
void start_api() {
  if (hxlib_is_initialised()) {
    ASSERT_TRUE(hxlib_finalise());
  }
  blockstore_sim::Call call;
  ASSERT_EQ(call([](char** m) { return mivo2_initialize("blockstore_maint_test", m); }), 0u)
      << call.message;
}

// Simulators on a local pool, one for the suite: each case reaches it on a
// connection of its own. `args` are the suite's own.
class SimSuite : public ::testing::Test {
 protected:
  static void start(std::vector<std::string> args) {
    start_api();
    args.insert(args.end(), {"--zn-security", "SHA256-None"});
    sim_ = new blockstore_sim::Sim(args);
  }
  static void stop() {
    delete sim_;
    sim_ = nullptr;
    blockstore_sim::Call call;
    EXPECT_EQ(call([](char** m) { return mivo2_finalize(m); }), 0u) << call.message;
  }
  void SetUp() override {
    ASSERT_NE(sim_->port(), 0u);
    remote_ = std::make_unique<Remote>("127.0.0.1", sim_->port());
    ASSERT_TRUE(remote_->ok());
  }
  void TearDown() override { remote_.reset(); }

  // A report of `kind` through the handle operation; NULL on failure.
  std::unique_ptr<zn_report, void (*)(zn_report*)> report(u32 kind) {
    std::unique_ptr<zn_report, void (*)(zn_report*)> r(zn_report_create(), zn_report_destroy);
    if (!Remote::check(zn_handle_report_generate(remote_->session(), nullptr, kind, r.get())))
      r.reset();
    return r;
  }

  static blockstore_sim::Sim* sim_;
  std::unique_ptr<Remote> remote_;
};

blockstore_sim::Sim* SimSuite::sim_ = nullptr;

class BlockStoreMaint : public SimSuite {
 protected:
  static void SetUpTestSuite() { start({"--zn-engine", "local"}); }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(BlockStoreMaint, DeletedHalfIsReclaimedByCompactOverTheWire) {
  std::vector<std::string> tags;
  for (int i = 0; i < 16; i++) {
    tags.push_back(remote_->store(blockstore_sim::random_bytes(256 << 10, 6600 + i)));
    ASSERT_FALSE(tags.back().empty());
  }
  for (int i = 0; i < 16; i += 2) {
    zn_blob_tag tag;
    zn_blob_tag_initialise(&tag, reinterpret_cast<const u8*>(tags[i].data()), tags[i].size());
    zn::delete_options options;    // amount 0: every reference
    options.no_compaction = true;  // the space is the compaction's
    zn_operation_statistics statistics;
    EXPECT_EQ(
        text_of(zn_handle_delete_blob_all(remote_->session(), nullptr, &tag, options, &statistics)),
        "");
    zn_blob_tag_finalise(&tag);
  }
  // The deletions are the store's once their session has finished.
  remote_ = std::make_unique<Remote>("127.0.0.1", sim_->port());
  ASSERT_TRUE(remote_->ok());
  auto before = report(ZN_REPORT_KIND_STATS);
  ASSERT_TRUE(before);

  // Start, figures while it runs, then stopped (by the server when done,
  // or by the client), then closed.
  zn_trans_compact* compact = nullptr;
  ASSERT_EQ(text_of(zn_trans_compact_create(remote_->package(), 0, &compact)), "");
  EXPECT_EQ(text_of(zn_trans_compact_start(compact)), "");
  bool started = true;
  zn_trans_compact_statistics figures{};
  while (started) {
    ASSERT_EQ(text_of(zn_trans_compact_receive_status(compact, &started)), "");
    ASSERT_EQ(text_of(zn_trans_compact_get_statistics(compact, &figures)), "");
  }
  EXPECT_EQ(text_of(zn_trans_compact_stop(compact)), "");
  ASSERT_EQ(text_of(zn_trans_compact_get_statistics(compact, &figures)), "");
  EXPECT_EQ(text_of(zn_trans_compact_close(compact)), "");
  zn_trans_compact_destroy(compact);
  EXPECT_GT(figures.reclaimed, 0u);
  EXPECT_GT(figures.compacted, 0u);

  auto after = report(ZN_REPORT_KIND_STATS);
  ASSERT_TRUE(after);
  EXPECT_LT(zn_report_get_statistic(after.get(), ZN_STAT_DISK),
            zn_report_get_statistic(before.get(), ZN_STAT_DISK));
  // The kept half is still there.
  zn_blob_tag kept;
  zn_blob_tag_initialise(&kept, reinterpret_cast<const u8*>(tags[1].data()), tags[1].size());
  u32 valid = 0;
  EXPECT_EQ(text_of(zn_handle_verify_blob(remote_->session(), nullptr,
                                          reinterpret_cast<const u8*>(tags[1].data()),
                                          tags[1].size(), &valid)),
            "");
  EXPECT_EQ(valid, 1u);
  zn_blob_tag_finalise(&kept);
}

TEST_F(BlockStoreMaint, VerifiesAnswerTheirStatuses) {
  ASSERT_FALSE(remote_->store("a BLOB to verify").empty());
  u32 status = 99;
  EXPECT_EQ(text_of(zn_handle_verify_repository(remote_->session(), nullptr, 127, false, nullptr,
                                                &status)),
            "");
  EXPECT_EQ(status, ZN_VERIFY_STATUS_OK);

  status = 99;
  EXPECT_EQ(text_of(zn_handle_verify_cluster(remote_->session(), nullptr, ZN_VERIFY_CLUSTER, 1,
                                             false, &status)),
            "");
  EXPECT_EQ(status, ZN_VERIFY_STATUS_REQUESTED);

  // Verify2 with the cancel byte sent before the server starts watching:
  // the server's verify sees "Cancel Transaction" and ends with 10017.
  transact_t* t = remote_->package();
  ASSERT_EQ(text_of(zn_trans_verify2_client(t, 127, false, nullptr)), "");
  ASSERT_EQ(text_of(zn_trans_verify2_send_cancel(t)), "");
  status = 99;
  const u64 es = zn_trans_verify2_receive_status(t, &status);
  EXPECT_EQ(es != 0 ? es_code(es) : 0u, ZN_ERROR_CANCELLED) << text_of(es != 0 ? es_copy(es) : 0);
  if (es) es_free(es);
  EXPECT_NE(status, ZN_VERIFY_STATUS_OK);
  // The connection serves on.
  EXPECT_EQ(text_of(zn_handle_ping(zn_session_handle_get_handle(remote_->session()))), "");
}

TEST_F(BlockStoreMaint, ReportsOfEveryKindAndReportSet) {
  ASSERT_FALSE(remote_->store("a BLOB to report").empty());
  for (u32 kind : {ZN_REPORT_KIND_FULL, ZN_REPORT_KIND_SUMMARY, ZN_REPORT_KIND_QUICK,
                   ZN_REPORT_KIND_INDEX, ZN_REPORT_KIND_SETTINGS, ZN_REPORT_KIND_STATS}) {
    SCOPED_TRACE(zn_report_kind_name(kind));
    auto r = report(kind);
    ASSERT_TRUE(r);
    if (kind != ZN_REPORT_KIND_STATS) {
      EXPECT_FALSE(r->root_directory.empty());
    }
    EXPECT_NE(r->times[ZN_REPORT_TIME_SERVER_START], 0u);
    EXPECT_NE(r->times[ZN_REPORT_TIME_CREATED], 0u);
  }
  auto quick = report(ZN_REPORT_KIND_QUICK);
  auto summary = report(ZN_REPORT_KIND_SUMMARY);
  ASSERT_TRUE(quick && summary);
  // The fields whose meaning is fixed: format, buckets, tag width,
  // clusters made, repository id, body size, upgrade, highest cluster.
  for (u32 i : {0u, 8u, 9u, 16u, 17u, 21u, 82u, 87u, 91u, 97u, 100u})
    EXPECT_EQ(zn_report_get_field(quick.get(), i), zn_report_get_field(summary.get(), i)) << i;
  EXPECT_EQ(quick->root_directory, summary->root_directory);
  EXPECT_EQ(0, std::memcmp(quick->states, summary->states, sizeof quick->states));

  // ReportSet carries the same report on its own channels.
  std::unique_ptr<zn_report, void (*)(zn_report*)> set(zn_report_create(), zn_report_destroy);
  ASSERT_EQ(
      text_of(zn_trans_report_set_client(remote_->package(), ZN_REPORT_KIND_SUMMARY, set.get())),
      "");
  EXPECT_EQ(set->root_directory, summary->root_directory);
  for (u32 i = 0; i < 5; i++) EXPECT_EQ(set->times[i], summary->times[i]) << i;
}

// SetSettings over the wire reaches the store the session's virtual
// server has open: a run-time setting changes and the store's settings
// report shows it; a create-time one is refused and changes nothing.
TEST_F(BlockStoreMaint, SetSettingsChangesRunTimeSettingsOnly) {
  auto before = report(ZN_REPORT_KIND_SETTINGS);
  ASSERT_TRUE(before);
  const i64 hash = zn_settings_array_get_integer(before->settings, ZN_SETTING_HashFunction);
  const i64 max_disk = zn_settings_array_get_integer(before->settings, ZN_SETTING_MaxDisk);
  std::unique_ptr<zn_settings_array, void (*)(zn_settings_array*)> change(
      zn_settings_array_create(), zn_settings_array_destroy);
  zn_settings_array_set_integer(change.get(), ZN_SETTING_MaxDisk, max_disk + (i64{1} << 30));
  ASSERT_EQ(text_of(zn_trans_set_settings_client(remote_->package(), change.get())), "");

  std::unique_ptr<zn_settings_array, void (*)(zn_settings_array*)> fixed(zn_settings_array_create(),
                                                                         zn_settings_array_destroy);
  zn_settings_array_set_integer(fixed.get(), ZN_SETTING_HashFunction, hash + 1);
  const std::string refused =
      text_of(zn_trans_set_settings_client(remote_->package(), fixed.get()));
  EXPECT_NE(refused.find("Create-time settings are fixed and cannot be modified: HashFunction "
                         "is different."),
            std::string::npos)
      << refused;

  auto after = report(ZN_REPORT_KIND_SETTINGS);
  ASSERT_TRUE(after);
  EXPECT_EQ(zn_settings_array_get_integer(after->settings, ZN_SETTING_MaxDisk),
            max_disk + (i64{1} << 30));
  EXPECT_EQ(zn_settings_array_get_integer(after->settings, ZN_SETTING_HashFunction), hash);
}

TEST_F(BlockStoreMaint, BlobReportPagesPrintEveryBlobOnce) {
  std::vector<std::string> tags;
  const uint64_t n = report_blob_count();
  for (uint64_t i = 0; i < n; i++) {
    tags.push_back(remote_->store("report BLOB " + std::to_string(i)));
    ASSERT_FALSE(tags.back().empty());
  }
  Text text;
  ASSERT_EQ(text_of(zn_handle_report_blobs(remote_->session(), text.out(), nullptr, nullptr)), "");
  const std::string report_text = text.str();
  EXPECT_EQ(occurrences(report_text, "ZARNEL BLOBS REPORT"), 1u);
  for (const std::string& tag : tags) ASSERT_EQ(occurrences(report_text, hex(tag) + " "), 1u);
  // One row per BLOB the store holds (other cases' BLOBs too), each
  // numbered once.
  zn_blob_report_page page;
  ASSERT_EQ(text_of(zn_trans_blob_report_client(remote_->package(), nullptr, 0, 0, &page)), "");
  EXPECT_EQ(page.rows.size(), 1000u);
}

TEST_F(BlockStoreMaint, ConnectionsReportFromTheServersOwnHost) {
  Text text;
  ASSERT_EQ(text_of(zn_handle_report_connections(remote_->session(), text.out())), "");
  const std::string xml = text.str();
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MIVOConnectionsReport "
                      "version=\"2\" time=\"",
                      0),
            0u)
      << xml;
  EXPECT_NE(xml.find("<Id>ost</Id>"), std::string::npos) << xml;
  EXPECT_EQ(occurrences(xml, "</Connection>"), occurrences(xml, "<Connection>"));
  const std::string end = "\n</MIVOConnectionsReport>";
  ASSERT_GE(xml.size(), end.size());
  EXPECT_EQ(xml.substr(xml.size() - end.size()), end);
}

TEST_F(BlockStoreMaint, DumpMetricsWritesTextAndClusterNothing) {
  Text metrics;
  dg_record diagnostics{};
  ASSERT_EQ(text_of(zn_trans_dump_metrics(metrics.out(), &diagnostics, remote_->package(), false)),
            "");
  EXPECT_FALSE(metrics.str().empty());

  Text cluster;
  dg_record cluster_diagnostics{};
  ASSERT_EQ(text_of(zn_trans_dump_cluster(cluster.out(), &cluster_diagnostics, remote_->package(),
                                          1, false, false)),
            "");
  EXPECT_EQ(cluster.str(), "");
  char tuple[DG_TEXT_SIZE];
  EXPECT_EQ(dg_total(&cluster_diagnostics), 0u) << dg_tup(&cluster_diagnostics, tuple);
}

// A simulator without reference counts, where liberation runs.
class BlockStoreMaintLiberate : public SimSuite {
 protected:
  static void SetUpTestSuite() {
    start({"--zn-engine", "local", "--zn-setting", "ReferenceCounting_=Disabled"});
  }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(BlockStoreMaintLiberate, StatusCancelWaitThenTheSavedStatus) {
  for (int i = 0; i < 4; i++)
    ASSERT_FALSE(remote_->store(blockstore_sim::random_bytes(64 << 10, 6700 + i)).empty());
  zn_handle_liberate* liberate = nullptr;
  ASSERT_EQ(text_of(zn_handle_liberate_create(remote_->session(), &liberate)), "");
  ASSERT_EQ(text_of(zn_handle_liberate_start(liberate, nullptr, nullptr, 0, 0)), "");
  zn::liberation_status status;
  EXPECT_EQ(text_of(zn_handle_liberate_status(liberate, &status)), "");
  EXPECT_EQ(text_of(zn_handle_liberate_cancel(liberate)), "");
  // A cancel that came after the last slice leaves nothing to cancel.
  const u64 waited = zn_handle_liberate_wait(liberate, nullptr);
  EXPECT_TRUE(waited == 0 || es_code(waited) == ZN_ERROR_CANCELLED) << text_of(es_copy(waited));
  if (waited) es_free(waited);

  // The final status is the handle's now: no byte goes either way.
  cs_t* cs = tr_get_cs(remote_->package());
  const u64 sent = cs_get_bytes_sent(cs), received = cs_get_bytes_received(cs);
  zn::liberation_status saved;
  EXPECT_EQ(text_of(zn_handle_liberate_status(liberate, &saved)), "");
  EXPECT_EQ(cs_get_bytes_sent(cs), sent);
  EXPECT_EQ(cs_get_bytes_received(cs), received);
  zn_handle_liberate_destroy(liberate);
  // The connection serves on.
  EXPECT_EQ(text_of(zn_handle_ping(zn_session_handle_get_handle(remote_->session()))), "");
}

// A simulator on the in-memory engine, which has no maintenance, on a
// loopback address of its own: a client from 127.0.0.1 is not on the
// server's own host there.
class BlockStoreMaintMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_api();
    host_ = new std::string(loopback_host::Pick({}));
    sim_ = new test_sim::SimProcess({KORVANE_SIM_TOOL, "--bind", *host_, "--port", "0", "--zn-port",
                                     "0", "--user", "admin:secret", "--zn-engine", "memory",
                                     "--zn-security", "SHA256-None"});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    delete host_;
    host_ = nullptr;
    blockstore_sim::Call call;
    EXPECT_EQ(call([](char** m) { return mivo2_finalize(m); }), 0u) << call.message;
  }

  static std::string* host_;
  static test_sim::SimProcess* sim_;
};

std::string* BlockStoreMaintMemory::host_ = nullptr;
test_sim::SimProcess* BlockStoreMaintMemory::sim_ = nullptr;

// The code of a call's error stack (0 for success), freeing it.
u64 code_of(u64 es) {
  const u64 code = es != 0 ? es_code(es) : 0;
  if (es) es_free(es);
  return code;
}

TEST_F(BlockStoreMaintMemory, EveryRowNeedingMaintenanceAnswers7AndTheServerServesOn) {
  const int port = sim_->printed_port("block store listening on");
  ASSERT_NE(port, 0);
  Remote remote(*host_, static_cast<uint16_t>(port));
  ASSERT_TRUE(remote.ok());
  const std::string tag = remote.store("kept in memory");
  ASSERT_FALSE(tag.empty());
  const u8* tag_bytes = reinterpret_cast<const u8*>(tag.data());
  zn_session_handle* session = remote.session();
  transact_t* t = remote.package();
  zn_blob_tag blob;
  zn_blob_tag_initialise(&blob, tag_bytes, tag.size());

  struct Row {
    const char* name;
    std::function<u64()> run;
  };
  const std::vector<Row> rows = {
      {"BLOBReport",
       [&] {
         zn_blob_report_page page;
         return zn_trans_blob_report_client(t, nullptr, 0, 0, &page);
       }},
      {"DeleteBLOB",
       [&] {
         return zn_handle_delete_blob_all(session, nullptr, &blob, zn::delete_options{}, nullptr);
       }},
      {"Flush", [&] { return zn_trans_flush_client(t, 1, false); }},
      {"Liberate", [&] { return zn_trans_liberate_start_client(t, nullptr, 0, 0); }},
      {"Report",
       [&] {
         std::unique_ptr<zn_report, void (*)(zn_report*)> r(zn_report_create(), zn_report_destroy);
         return zn_trans_report_client(t, ZN_REPORT_KIND_QUICK, r.get());
       }},
      {"ReportSet",
       [&] {
         std::unique_ptr<zn_report, void (*)(zn_report*)> r(zn_report_create(), zn_report_destroy);
         return zn_trans_report_set_client(t, ZN_REPORT_KIND_QUICK, r.get());
       }},
      {"Verify",
       [&] {
         u32 status = 0;
         return zn_trans_verify_client(t, 127, &status);
       }},
      {"Verify2",
       [&] {
         u32 status = 0;
         return zn_trans_verify2_run(t, 127, false, nullptr, &status);
       }},
      {"VerifyBLOB",
       [&] {
         u32 valid = 0;
         return zn_trans_verify_blob_client(t, tag_bytes, tag.size(), &valid);
       }},
      {"VerifyCluster",
       [&] {
         u32 status = 0;
         return zn_trans_verify_cluster_client(t, ZN_VERIFY_CLUSTER, 1, true, &status);
       }},
      {"Dump",
       [&] {
         Text text;
         dg_record diagnostics{};
         return zn_trans_dump_cluster(text.out(), &diagnostics, t, 1, false, false);
       }},
      {"Compact",
       [&] {
         bool interrupted = false;
         return zn_trans_compact_run(t, &interrupted);
       }},
      {"defrag", [&] { return zn_trans_defrag_client(t, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_of(row.run()), ZN_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(code_of(zn_handle_ping(zn_session_handle_get_handle(session))), 0u);
  }
  zn_blob_tag_finalise(&blob);
  // Rows that need no maintenance are served.
  EXPECT_EQ(code_of(zn_trans_failure_set_client(t, "any,list")), 0u);
  EXPECT_EQ(code_of(zn_trans_failure_unset_client(t)), 0u);
  Text metrics;
  dg_record diagnostics{};
  EXPECT_EQ(code_of(zn_trans_dump_metrics(metrics.out(), &diagnostics, t, false)), 0u);
  EXPECT_FALSE(remote.store("stored after them").empty());
}

TEST_F(BlockStoreMaintMemory, ConnectionsReportFromAnotherHostIsRefused) {
  const int port = sim_->printed_port("block store listening on");
  ASSERT_NE(port, 0);
  Remote remote(*host_, static_cast<uint16_t>(port));
  ASSERT_TRUE(remote.ok());
  Text text;
  EXPECT_EQ(code_of(zn_handle_report_connections(remote.session(), text.out())),
            ZN_ERROR_CONNECTION_REJECTED);
  EXPECT_EQ(text.str(), "");
  remote.lost();
  // The server closed that connection only: a new one is served.
  Remote again(*host_, static_cast<uint16_t>(port));
  EXPECT_TRUE(again.ok());
}

}  // namespace blockstore_maint_test
}  // namespace
