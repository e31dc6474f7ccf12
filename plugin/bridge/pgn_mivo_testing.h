// The bridge's own behaviour without a block-store server: tags, the
// security table, the status table, timed calls on a fake clock, the
// extent lookup against hostile replies, sparse and past-the-end reads,
// space reservation and the BLOB-size bound. The
// appliance is a small MI table behind the pgn_wire seam. Compiled against
// both libraries' objects (pgn_mivo_test.cpp, pgn_mivo_st_test.cpp).
#ifndef KORVANE_PLUGIN_BRIDGE_PGN_MIVO_TESTING_H_
#define KORVANE_PLUGIN_BRIDGE_PGN_MIVO_TESTING_H_

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "plugin/bridge/pgn_mivo.h"
#include "plugin/bridge/pgn_mivo_io.h"
#include "plugin/bridge/pgn_mivo_timed.h"
#include "plugin/bridge/pgn_tag_holder.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log_capture.h"
#include "plugin/common/pgn_time.h"
#include "plugin/messages/mi_xdr.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/messages/pgn_wire.h"
#include "zarnel/api/mivo2.h"
#include "testsupport/scratch_dir.h"

namespace {

// ---- The appliance: answers MI messages from scripted replies.
struct MivoExtentReply {
  // The defaults describe a granted reply with no tag and length 0, which a read takes as the end
  // of the image's extents.
  int32_t status = 0;
  std::string tag;  // text; "" sparse
  uint64_t tag_offset = 0;
  uint64_t length = 0;
};

// Holds both the script and the record: tests set the statuses and the extent queue before a call,
// then check the vectors filled by MivoFakeSend. Each Bridge test gets a fresh one, so nothing
// carries over.
struct MivoFakeAppliance {
  std::vector<uint32_t> sent;
  std::vector<uint64_t> alert_flags;
  std::vector<uint64_t> reserve_amounts;
  std::deque<MivoExtentReply> extents;  // one per GET_EXTENT, in order
  int32_t alert_status = 0;
  int32_t reserve_status = 0;
  int32_t check_status = 0;
  // The failing message is still added to `sent`, but its reply is left untouched.
  int send_rc = 0;  // non-zero: every send fails with it
};
// The wire seam takes a plain function pointer, so MivoFakeSend reaches the fixture's appliance
// through this global. It is set only between SetUp and TearDown, and a send outside that span
// would dereference NULL.
MivoFakeAppliance* g_mivo_fake = nullptr;

// Request and reply arrive untyped, so the message number decides the cast. A new case must use
// the request and reply structures that belong to its message.
int MivoFakeSend(ost_mi_client_t*, uint32_t msg, void* request, void* reply) {
  MivoFakeAppliance& f = *g_mivo_fake;
  f.sent.push_back(msg);
  if (f.send_rc != 0) return f.send_rc;
  switch (msg) {
    case OST_ADMIN_ALERT:
      f.alert_flags.push_back(static_cast<ost_admin_alert_req*>(request)->alert_flags);
      static_cast<ost_status_reply*>(reply)->status = f.alert_status;
      return 0;
    case OST_RESERVE_LSUSPACE:
      f.reserve_amounts.push_back(static_cast<ost_image_bytes_req*>(request)->bytes);
      static_cast<ost_status_reply*>(reply)->status = f.reserve_status;
      return 0;
    case OST_CHECK_SPACE:
      static_cast<mi_check_space_rep*>(reply)->status = f.check_status;
      return 0;
    case OST_MIVO_GET_EXTENT: {
      auto* rep = static_cast<ost_mivo_get_extent_rep*>(reply);
      // With the queue empty, `e` keeps its defaults and the lookup is answered with status 0, no
      // tag and length 0, not with a failure.
      MivoExtentReply e;
      if (!f.extents.empty()) {
        e = f.extents.front();
        f.extents.pop_front();
      }
      rep->status = e.status;
      // The reply needs its own heap copy because `e` is destroyed at the end of this case. The
      // fake keeps no pointer to the copy and does not free it.
      rep->tag = strdup(e.tag.c_str());
      rep->tag_offset = e.tag_offset;
      rep->length = e.length;
      return 0;
    }
    default:
      // A message the fake does not script fails like a broken send, so a test that sends an
      // unexpected one sees an error and not an empty success.
      return 5;
  }
}

std::string MivoFakeAddr(const ost_mi_client_t*) { return "127.0.0.1"; }

// Fake clock: each reading returns the next value.
std::deque<double> g_mivo_clock;
// Readings are consumed, so a timed call uses up two values: its start and its end. Once the queue
// is empty the clock reads 0.
double MivoFakeClock() {
  if (g_mivo_clock.empty()) return 0;
  const double t = g_mivo_clock.front();
  g_mivo_clock.pop_front();
  return t;
}

// Gives each test an image record with bridge state but no block-store connection, with MI
// messages routed to the fake appliance. Configuration, wire table and clock hook are
// process-wide, so TearDown has to put each of them back.
class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    pgn_config = pgn_config_defaults();
    // Starts from the current table and replaces two entries, so the other functions stay as they
    // were. The changed copy is a member because pgn_wire_set is given its address, which has to
    // stay valid until TearDown restores the old table.
    wire_ = *pgn_wire();
    wire_.mi_send = MivoFakeSend;
    wire_.remote_addr = MivoFakeAddr;
    previous_wire_ = pgn_wire_set(&wire_);
    g_mivo_fake = &fake_;
    // Non-zero means the API is not yet initialised. started_api_ records a successful start made
    // here, so that TearDown does not finalize an API that was already running.
    if (mivo2_is_initialized() != 0) {
      char* m = nullptr;
      started_api_ = mivo2_initialize("pgn_mivo_test", &m) == 0;
      if (m != nullptr) mivo2_free_error_message(m);
    }
    ih_.server_image_id = 77;
    std::strcpy(ih_.image_name, "img");
    // The BLOB size of 1000 is what the amounts in the space tests are worked out from, such as
    // 1000 reserved less 300 used leaving 700.
    pgnmivo_initialize_gp(&ih_, 1000);
    // Set by hand because these tests open no session. It makes a valid tag text 2 x 16 = 32
    // characters, the length of kTag32.
    ih_.mivo_info->tag_length = 16;
  }
  void TearDown() override {
    // The image state goes first, while the fake wire and the API are still in place. The fake
    // pointer is cleared only after the old wire is back, and the API is finalized last.
    pgnmivo_finalize_gp(&ih_);
    pgn_set_clock_hook(nullptr);
    g_mivo_clock.clear();
    pgn_wire_set(previous_wire_);
    g_mivo_fake = nullptr;
    pgn_config = pgn_config_defaults();
    if (started_api_) {
      char* m = nullptr;
      mivo2_finalize(&m);
      if (m != nullptr) mivo2_free_error_message(m);
    }
  }
  int Sent(uint32_t msg) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (uint32_t m : fake_.sent) n += m == msg;
    return n;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  LogCapture log_;
  MivoFakeAppliance fake_;
  pgn_wire_t wire_{};
  const pgn_wire_t* previous_wire_ = nullptr;
  bool started_api_ = false;
  image_handle_t ih_{};
};

// Sixteen bytes whose first is 0x00 and last 0xFF, so the lookup test can tell from the two ends
// that the text was decoded in order.
const std::string kTag32 = "00112233445566778899AABBCCDDEEFF";

// ---- tag_holder

TEST(MivoTagHolder, InlineUpToSixteenBytesHeapBeyondAndCopiesAcrossSizes) {
  // Covers the empty tag, both sides of the inline limit, and 255, the largest length that fits
  // the leading length byte.
  for (uint32_t n : {0u, 16u, 17u, 255u}) {
    SCOPED_TRACE(n);
    tag_holder t(n);
    EXPECT_EQ(t.length(), n);
    EXPECT_EQ(t.empty(), n == 0);
    // Byte 0 holds the length, so tag bytes start at index 1. The pattern wraps at 256 but does
    // not repeat within 255 bytes, because 7 is odd; a shifted or dropped byte therefore shows up.
    for (uint32_t i = 0; i < n; i++) t.data()[1 + i] = static_cast<uint8_t>(i * 7 + 1);
    const tag_holder copy(t);
    EXPECT_TRUE(copy.same_as(t.data()));
    // Equal content at a different address proves the copy has its own storage.
    EXPECT_NE(copy.data(), t.data());
    // from_api gets no separate length, so it has to take it from the first byte of the data.
    const tag_holder api = tag_holder::from_api(t.data());
    EXPECT_TRUE(api.same_as(t.data()));
    // Assignment across every other size, both ways.
    for (uint32_t m : {0u, 16u, 17u, 255u}) {
      // Starting from each size `m` makes the assignment cross between inline and heap storage as
      // well as between two heap sizes, for example 17 to 255.
      tag_holder other(m);
      other = t;
      EXPECT_EQ(other.length(), n);
      EXPECT_TRUE(other.same_as(t.data()));
      tag_holder back(t);
      back = tag_holder(m);
      EXPECT_EQ(back.length(), m);
    }
    t.resize(0);
    EXPECT_TRUE(t.empty());
  }
  tag_holder a(16), b(16);
  // Index 16 is the last tag byte, so same_as must compare right to the end to see the difference.
  b.data()[16] = 1;
  EXPECT_FALSE(a.same_as(b.data()));
  // A NULL tag compares as different and is not dereferenced.
  EXPECT_FALSE(a.same_as(nullptr));
}

// ---- security method

TEST(MivoSecurity, FlagsChooseTheMethodInTableOrder) {
  LogCapture log;
  struct Case {
    uint32_t flags;
    uint32_t method;
    bool warns;
  };
  // Without 0x2 the other bits are ignored. With it, 0x4 wins over 0x8, and 0x8 over 0x20: 0x2 |
  // 0x8 | 0x20 gives SHA256_AES256, not TLS. 0x2 alone falls back to SHA256_AES256 and is the one
  // case that warns.
  const Case cases[] = {
      {0x0, MIVO2_SECURITY_METHOD_SHA_NONE, false},
      {0x4 | 0x8 | 0x20, MIVO2_SECURITY_METHOD_SHA_NONE, false},
      {0x2 | 0x4, MIVO2_SECURITY_METHOD_SHA_AES, false},
      {0x2 | 0x4 | 0x8, MIVO2_SECURITY_METHOD_SHA_AES, false},
      {0x2 | 0x4 | 0x8 | 0x20, MIVO2_SECURITY_METHOD_SHA_AES, false},
      {0x2 | 0x8, MIVO2_SECURITY_METHOD_SHA256_AES256, false},
      {0x2 | 0x8 | 0x20, MIVO2_SECURITY_METHOD_SHA256_AES256, false},
      {0x2 | 0x20, MIVO2_SECURITY_METHOD_TLS_SHA256_AES256, false},
      {0x2, MIVO2_SECURITY_METHOD_SHA256_AES256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The captured lines are shared, so without this a warning from an earlier case would be
    // counted again.
    LogCapture::lines().clear();
    EXPECT_EQ(pgnmivo_security_method(c.flags), c.method);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING,
                                "Invalid encryption type, setting it to default SHA256-AES256"),
              c.warns ? 1 : 0);
  }
}

// ---- compress workers

// The multi-threaded library asks for COMPRESS_WORKERS, else for the API's
// default (-1); the single-threaded one compresses on its one thread
// whatever the key says.
TEST(MivoCompressWorkers, KeyOrDefaultInTheThreadedLibraryOnly) {
  struct Case {
    int32_t key;
    int64_t threaded;
  };
  const Case cases[] = {{-1, -1}, {0, 0}, {1, 1}, {7, 7}};
  // This test does not use the Bridge fixture, so it has to restore the global configuration
  // itself.
  const pgn_config_t saved = pgn_config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    pgn_config.compress_workers = c.key;
    // A key of 7 must give 7 in the threaded build and 0 in the single-threaded one.
    EXPECT_EQ(pgnmivo_compress_workers(), KORVANE_MT ? c.threaded : 0);
  }
  pgn_config = saved;
}

// ---- API codes to statuses and plug-in codes

TEST(MivoStatus, ApiCodesMapToPluginCodes) {
  LogCapture log;
  // Each code goes through two steps, API code to status and status to plug-in code, and only the
  // end result is checked. Several codes share a result: both busy codes give 2060020, both full
  // codes 2060031, and the unlisted code 1 ends up with invalid argument at 2060022.
  const std::pair<mivo2_error_t, pgn_error_t> cases[] = {
      {0, 0},
      {MIVO2_ERROR_PASSWORD, 2060029},
      {MIVO2_ERROR_BLOB_NOT_FOUND, 2060018},
      {MIVO2_ERROR_OUT_OF_MEMORY, 2060002},
      {MIVO2_ERROR_NOT_INITIALIZED, 2060010},
      {MIVO2_ERROR_CANCELLED, 2060014},
      {MIVO2_ERROR_BUSY, 2060020},
      {MIVO2_ERROR_NETWORK_BUSY, 2060020},
      {MIVO2_ERROR_PROTOCOL, 2060021},
      {MIVO2_ERROR_FULL, 2060031},
      {MIVO2_ERROR_FILE_DISK_FULL, 2060031},
      {1, 2060022},
      {MIVO2_ERROR_INVALID_ARGUMENT, 2060022},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(ostServerErrortoStsErr(mivo_error_to_pgn_error(code)), expected) << code;
  }
}

// ---- timed calls and administrator alerts

mivo2_error_t MivoFakeApiCall(int fail, char** message) {
  // Success leaves the message pointer alone. Failure sets it to NULL, so the timing wrapper must
  // cope with an error that has no text. The wrapper itself supplies `message`; callers pass only
  // `fail`.
  if (fail == 0) return 0;
  *message = nullptr;
  return MIVO2_ERROR_PROTOCOL;
}

TEST_F(Bridge, TimedCallAlertsFromAdminAlertTimeOn) {
  struct Case {
    const char* name;
    int alert_time;
    double seconds;
    uint32_t img_flags;
    uint32_t local_flags;
    uint32_t count_before;
    int alerts;           // OST_ADMIN_ALERT messages sent
    uint64_t flags;       // their alert flags
    const char* warning;  // the WARNING's tail, or NULL for none
    uint32_t count_after;
  };
  // The limit is inclusive: 299.9 seconds stays silent and 300.0 alerts. The base alert flag is 1,
  // local flag 0x10 adds 2, and an earlier count of 1 or 5 adds 0x8, so include mode with count 5
  // sends 3 | 0x8 = 11. Seconds are cut, not rounded, so 301.5 is logged as 301. Without 0x800 the
  // warning is still logged, but nothing is sent or counted.
  const Case cases[] = {
      {"just under", 300, 299.9, 0x800, 0, 0, 0, 0, nullptr, 0},
      {"exactly", 300, 300.0, 0x800, 0, 0, 1, 1, "is slow, took 300 seconds", 1},
      {"time 0", 0, 0.0, 0x800, 0, 0, 1, 1, "is slow, took 0 seconds", 1},
      {"include mode", 300, 301.5, 0x800, 0x10, 0, 1, 3, "took 301 seconds", 1},
      {"over the limit", 300, 300.0, 0x800, 0, 1, 1, 1 | 0x8, "took 300 seconds", 2},
      {"include over limit", 300, 300.0, 0x800, 0x10, 5, 1, 3 | 0x8, "took 300 seconds", 6},
      {"alerts not granted", 300, 400.0, 0, 0, 0, 0, 0, "took 400 seconds", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::lines().clear();
    fake_.sent.clear();
    fake_.alert_flags.clear();
    pgn_config.admin_alert_time = c.alert_time;
    ih_.img_flags = c.img_flags;
    ih_.local_flags = c.local_flags;
    ih_.admin_alert_count = c.count_before;
    // The two readings are the call's start and end, so their difference is the duration under
    // test.
    g_mivo_clock = {1000.0, 1000.0 + c.seconds};
    pgn_set_clock_hook(MivoFakeClock);
    mivo_api_profile_metric metric{};
    auto [rc, text] = timed_mivo_call(&ih_, "mivo2_store_buffer", std::source_location::current(),
                                      metric, MivoFakeApiCall, 0);
    pgn_set_clock_hook(nullptr);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(metric.count, 1u);
    EXPECT_DOUBLE_EQ(metric.total, c.seconds);
    EXPECT_EQ(Sent(OST_ADMIN_ALERT), c.alerts);
    if (c.alerts > 0) {
      ASSERT_EQ(fake_.alert_flags.size(), 1u);
      EXPECT_EQ(fake_.alert_flags[0], c.flags);
    }
    // When no warning is expected the search uses the shorter "is slow", which would match a
    // slow-call line with any number of seconds.
    EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, c.warning == nullptr ? "is slow" : c.warning),
              c.warning == nullptr ? 0 : 1);
    if (c.warning != nullptr) {
      EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, "(): mivo2_store_buffer is slow"), 1);
    }
    EXPECT_EQ(ih_.admin_alert_count, c.count_after);
  }
}

TEST_F(Bridge, FailedCallIsTimedAndDisabledAlertsStopForThisImageOnly) {
  // With a limit of 0 even a call that takes no time counts as slow, so this test needs no fake
  // clock.
  pgn_config.admin_alert_time = 0;
  ih_.img_flags = OST_IMG_FLAG_ADMIN_ALERTS;
  image_handle_t other{};
  other.img_flags = OST_IMG_FLAG_ADMIN_ALERTS;
  // The second image borrows the first one's bridge state but has its own flags and alert count,
  // which shows that disabling is kept in the image record. Only ih_ is finalized, so the shared
  // state is released once.
  other.mivo_info = ih_.mivo_info;
  fake_.alert_status = static_cast<int32_t>(MI_STS_EADMINALERTDISABLED);
  mivo_api_profile_metric metric{};
  auto [rc, text] = timed_mivo_call(&ih_, "mivo2_store_tag", std::source_location::current(),
                                    metric, MivoFakeApiCall, 1);
  EXPECT_EQ(rc, MIVO2_ERROR_PROTOCOL);
  EXPECT_EQ(metric.count, 1u);
  EXPECT_EQ(ih_.img_flags & OST_IMG_FLAG_ADMIN_ALERTS, 0u);
  // The refused alert is not counted, although the message was sent.
  EXPECT_EQ(ih_.admin_alert_count, 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "OST admin alerts for MIVO transport disabled"), 1);
  // A later slow call of this image sends nothing; another image still does.
  fake_.alert_status = 0;
  timed_mivo_call(&ih_, "mivo2_store_tag", std::source_location::current(), metric, MivoFakeApiCall,
                  0);
  EXPECT_EQ(Sent(OST_ADMIN_ALERT), 1);
  timed_mivo_call(&other, "mivo2_store_tag", std::source_location::current(), metric,
                  MivoFakeApiCall, 0);
  EXPECT_EQ(Sent(OST_ADMIN_ALERT), 2);
  EXPECT_EQ(other.admin_alert_count, 1u);
  // The metric adds up over all three calls, whether they failed or succeeded and whichever image
  // made them.
  EXPECT_EQ(metric.count, 3u);
}

// ---- extent lookup

TEST_F(Bridge, HostileExtentRepliesAreProtocolErrors) {
  struct Case {
    const char* name;
    MivoExtentReply reply;
    uint64_t offset;
    pgn_error_t status;
  };
  // The length cases sit around the 32 characters expected: 30, 33, 34 and 64. The wrap cases
  // start 0x10 below the largest offset, so adding a length of 0x100 overflows; a sparse extent is
  // held to the same rule. An appliance error passes through unchanged.
  const Case cases[] = {
      {"good", {0, kTag32, 0x10, 0x100}, 0, 0},
      {"lower case", {0, "00112233445566778899aabbccddeeff", 0, 0x100}, 0, 0},
      {"short by one byte", {0, kTag32.substr(2), 0, 0x100}, 0, MI_STS_EPROTO},
      {"one byte too long", {0, kTag32 + "AB", 0, 0x100}, 0, MI_STS_EPROTO},
      {"odd length", {0, kTag32 + "A", 0, 0x100}, 0, MI_STS_EPROTO},
      {"twice as long", {0, kTag32 + kTag32, 0, 0x100}, 0, MI_STS_EPROTO},
      {"not hexadecimal", {0, std::string(32, 'z'), 0, 0x100}, 0, MI_STS_EPROTO},
      {"BLOB offset wraps", {0, kTag32, UINT64_MAX - 0x10, 0x100}, 0, MI_STS_EPROTO},
      {"image offset wraps", {0, kTag32, 0, 0x100}, UINT64_MAX - 0x10, MI_STS_EPROTO},
      {"sparse that wraps", {0, "", 0, 0x100}, UINT64_MAX - 0x10, MI_STS_EPROTO},
      {"appliance error", {static_cast<int32_t>(MI_STS_BASE + 18), "", 0, 0}, 0, MI_STS_BASE + 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases look up offset 0, so an extent left by the "good" case would answer the next
    // lookup from the cache, and the reply under test would not be asked for.
    ih_.mivo_info->extent_cache.length = 0;
    ih_.mivo_info->extent_cache.tag.resize(0);
    fake_.extents = {c.reply};
    const uint8_t* tag = nullptr;
    // The non-zero start values show that a refused lookup itself sets `available` to 0.
    uint64_t tag_offset = 7, available = 7;
    EXPECT_EQ(get_extent_from_server(&ih_, c.offset, &tag, &tag_offset, &available), c.status);
    if (c.status == 0) {
      ASSERT_NE(tag, nullptr);
      EXPECT_EQ(tag[0], 16);
      EXPECT_EQ(tag[1], 0x00);
      EXPECT_EQ(tag[16], 0xFF);
      EXPECT_EQ(tag_offset, c.reply.tag_offset);
      EXPECT_EQ(available, c.reply.length);
    } else {
      EXPECT_EQ(tag, nullptr);
      EXPECT_EQ(available, 0u);
      // Nothing of a refused reply stays in the cache.
      EXPECT_EQ(ih_.mivo_info->extent_cache.length, 0u);
    }
  }
  // One message per case confirms that no case was answered from the cache.
  EXPECT_EQ(Sent(OST_MIVO_GET_EXTENT), static_cast<int>(std::size(cases)));
}

TEST_F(Bridge, TwoLookupsInsideOneExtentSendOneMessage) {
  // The first extent covers image offsets 0x200 to 0x2FF and starts at 0x1000 in its BLOB. The
  // second lookup, at 0x2F0, is 0xF0 bytes in, which gives BLOB offset 0x10F0 and 0x100 - 0xF0 =
  // 0x10 bytes left.
  fake_.extents = {{0, kTag32, 0x1000, 0x100}, {0, "", 0, 0x50}};
  const uint8_t* tag = nullptr;
  uint64_t tag_offset = 0, available = 0;
  ASSERT_EQ(get_extent_from_server(&ih_, 0x200, &tag, &tag_offset, &available), 0u);
  ASSERT_EQ(get_extent_from_server(&ih_, 0x2F0, &tag, &tag_offset, &available), 0u);
  EXPECT_EQ(Sent(OST_MIVO_GET_EXTENT), 1);
  EXPECT_EQ(tag_offset, 0x10F0u);
  EXPECT_EQ(available, 0x10u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Tag cache hit."), 1);
  // The extent's end is outside it: a sparse one follows.
  ASSERT_EQ(get_extent_from_server(&ih_, 0x300, &tag, &tag_offset, &available), 0u);
  EXPECT_EQ(Sent(OST_MIVO_GET_EXTENT), 2);
  EXPECT_EQ(tag, nullptr);
  EXPECT_EQ(available, 0x50u);
  // A write at or before the cached start empties the cache.
  extent_cache_invalidate(&ih_.mivo_info->extent_cache, 0x300, 1);
  // The cached extent is the sparse one starting at 0x300, so a one-byte write at exactly that
  // offset is enough to drop it.
  EXPECT_EQ(ih_.mivo_info->extent_cache.length, 0u);
}

// ---- reads without the block store

TEST_F(Bridge, SparseReadGivesZerosAndReadPastTheEndIsShort) {
  // The first reply covers 100 of the 300 bytes asked for, and the zero-length one then ends the
  // read. The 0xEE fill separates bytes the read set to zero from bytes it left alone.
  fake_.extents = {{0, "", 0, 100}, {0, "", 0, 0}};
  std::vector<uint8_t> buf(300, 0xEE);
  uint64_t got = 99;
  EXPECT_EQ(pgnmivo_read_gp(&ih_, buf.data(), buf.size(), 0, &got), 0u);
  EXPECT_EQ(got, 100u);
  for (size_t i = 0; i < 100; i++) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[100], 0xEE);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Got zero length extent, bailing out."), 1);
  // Sparse data needs no BLOB, so no session was opened.
  EXPECT_EQ(ih_.mivo_info->session, nullptr);
}

TEST_F(Bridge, ReadStopsWithTheLookupFailure) {
  fake_.send_rc = 5;
  std::vector<uint8_t> buf(10);
  uint64_t got = 0;
  EXPECT_NE(pgnmivo_read_gp(&ih_, buf.data(), buf.size(), 0, &got), 0u);
  EXPECT_EQ(got, 0u);
}

// ---- space

TEST_F(Bridge, ReservationAskedOnlyWhenTheBalanceIsShort) {
  // blob_size is 1000.
  EXPECT_EQ(pgnmivo_reserve_lsu_gp(&ih_, 300, true), 0u);
  // The balance starts at 0, so the request for 300 is rounded up to one BLOB and leaves 1000 -
  // 300 = 700. The next request uses exactly that, so it sends nothing.
  EXPECT_EQ(fake_.reserve_amounts, (std::vector<uint64_t>{1000}));
  EXPECT_EQ(ih_.reserved_bytes, 700u);
  EXPECT_EQ(pgnmivo_reserve_lsu_gp(&ih_, 700, true), 0u);
  EXPECT_EQ(fake_.reserve_amounts.size(), 1u);
  EXPECT_EQ(ih_.reserved_bytes, 0u);
  // Without `ahead` only the missing bytes; more than a BLOB goes as is.
  EXPECT_EQ(pgnmivo_reserve_lsu_gp(&ih_, 300, false), 0u);
  EXPECT_EQ(pgnmivo_reserve_lsu_gp(&ih_, 2500, true), 0u);
  EXPECT_EQ(fake_.reserve_amounts, (std::vector<uint64_t>{1000, 300, 2500}));
  EXPECT_EQ(ih_.reserved_bytes, 0u);
  // A refusal leaves the balance alone.
  fake_.reserve_status = static_cast<int32_t>(MI_STS_ENOSPC);
  EXPECT_EQ(pgnmivo_reserve_lsu_gp(&ih_, 10, true), MI_STS_ENOSPC);
  EXPECT_EQ(ih_.reserved_bytes, 0u);
  // The refused request for 10 bytes names 1000 because it was rounded up first. With `ahead` a
  // refusal is logged as information; without it, as an error that names the 10 bytes really
  // missing.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "MI_RESERVE_LSUSPACE for 1000 bytes failed"), 1);
  EXPECT_EQ(pgnmivo_reserve_lsu_gp(&ih_, 10, false), MI_STS_ENOSPC);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "MI_RESERVE_LSUSPACE for 10 bytes failed"), 1);
}

TEST_F(Bridge, CheckSpaceBalanceNeverGoesBelowZero) {
  EXPECT_EQ(pgnmivo_check_space(&ih_, 2500), 0u);
  EXPECT_EQ(Sent(OST_CHECK_SPACE), 1);
  // One granted check adds only 1000 for the 2500 asked, and the balance stops at 0 where a plain
  // unsigned subtraction would wrap.
  EXPECT_EQ(ih_.reserved_bytes, 0u);
  EXPECT_EQ(pgnmivo_check_space(&ih_, 400), 0u);
  EXPECT_EQ(ih_.reserved_bytes, 600u);
  EXPECT_EQ(pgnmivo_check_space(&ih_, 600), 0u);
  // The second check brought the balance to 1000, of which 400 and then 600 were used, so the last
  // request needed no message.
  EXPECT_EQ(Sent(OST_CHECK_SPACE), 2);
  fake_.check_status = static_cast<int32_t>(MI_STS_ENOSPC);
  EXPECT_EQ(pgnmivo_check_space(&ih_, 1), MI_STS_ENOSPC);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "MI_CHECK_SPACE failed: no space"), 1);
}

// ---- the BLOB size

TEST_F(Bridge, UnusableBlobSizeIsRefusedBeforeAnyConnection) {
  // Takes the values just outside both ends of the range, and the largest 64-bit number.
  for (uint64_t size : {uint64_t{0}, PGNMIVO_MAX_BLOB_SIZE + 1, ~uint64_t{0}}) {
    SCOPED_TRACE(size);
    LogCapture::lines().clear();
    ih_.mivo_info->blob_size = size;
    EXPECT_EQ(ostServerErrortoStsErr(pgnmivo_connect_new_session_gp(&ih_)), 2060022);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "is not usable: it must be 1 to 1073741824 bytes"),
              1);
    EXPECT_EQ(ih_.mivo_info->handle, nullptr);
    uint64_t written = 5;
    // A write applies the same bound but reports it as MI_STS_EINTERNAL, and it clears the count
    // that was preset to 5.
    EXPECT_EQ(pgnmivo_write_gp(&ih_, "x", 1, 0, &written), MI_STS_EINTERNAL);
    EXPECT_EQ(written, 0u);
  }
  EXPECT_TRUE(pgnmivo_blob_size_usable(1));
  EXPECT_TRUE(pgnmivo_blob_size_usable(PGNMIVO_MAX_BLOB_SIZE));
}

TEST_F(Bridge, WriteBelowNextOffsetStoresNothing) {
  // Set directly to stand for 100 bytes already written; offset 99 is then the nearest one that
  // must be refused.
  ih_.mivo_info->next_offset = 100;
  uint64_t written = 5;
  EXPECT_EQ(pgnmivo_write_gp(&ih_, "x", 1, 99, &written), MI_STS_EINTERNAL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "MIVO seek back from offset 100 not allowed."), 1);
  // A jump while no BLOB is open only moves the offset.
  EXPECT_EQ(pgnmivo_write_gp(&ih_, "x", 0, 500, &written), 0u);
  EXPECT_EQ(ih_.mivo_info->next_offset, 500u);
}

TEST_F(Bridge, FinishWithoutAnOpenBlobSendsNothing) {
  // As after a write that ended on a BLOB boundary: data written, no store.
  ih_.mivo_info->next_offset = 1000;
  // The offset alone does not mean a BLOB is open, so finishing must go by the open store and
  // leave next_offset as it is.
  EXPECT_EQ(pgnmivo_finish_open_blob(&ih_), 0u);
  EXPECT_TRUE(fake_.sent.empty());
  EXPECT_EQ(ih_.mivo_info->next_offset, 1000u);
  // A zeroed record has no bridge state, and finishing it still returns 0.
  image_handle_t bare{};
  EXPECT_EQ(pgnmivo_finish_open_blob(&bare), 0u);
}

TEST_F(Bridge, CertificateMethodWithoutItsFilesFailsBeforeAnyConnection) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable string.
  std::string tmpl = test_scratch::path("korvane-bridge-nocert-XXXXXX");
  const std::string dir = mkdtemp(tmpl.data());
  // Points the configuration into the new empty directory, so neither the file nor any
  // certificates beside it exist.
  setenv("KORVANE_PLUGIN_CONFIG", (dir + "/KorvanePlugin.conf").c_str(), 1);
  // SetUp built the state without encryption flags. It is released before the second initialise,
  // and the new flags are in place before that runs; TearDown then finalizes the new state.
  pgnmivo_finalize_gp(&ih_);
  ih_.img_flags = OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT;
  pgnmivo_initialize_gp(&ih_, 1000);
  EXPECT_NE(pgnmivo_connect_new_session_gp(&ih_), 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "MIVO Invalid certificate material is provided."), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "MIVO connection create failed."), 1);
  // A failed connect must leave neither a credential nor a handle behind in the state.
  EXPECT_EQ(ih_.mivo_info->credential, nullptr);
  EXPECT_EQ(ih_.mivo_info->handle, nullptr);
  // The environment belongs to the whole process, so the variable is removed for later tests. The
  // directory can be removed with rmdir because nothing was put into it.
  unsetenv("KORVANE_PLUGIN_CONFIG");
  rmdir(dir.c_str());
}

TEST_F(Bridge, DisconnectOfADisconnectedStateOnlyLogs) {
  // The fixture never connects, so this covers disconnecting with no session or handle: it
  // succeeds and still logs its line.
  EXPECT_EQ(pgnmivo_disconnect_gp(&ih_), 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "Disconnected from MIVO"), 1);
}

}  // namespace

#endif  // KORVANE_PLUGIN_BRIDGE_PGN_MIVO_TESTING_H_
