// Client and server halves of Hello, the selections, Open, Close, End and
// Ping, each side on its own thread and transaction over loopback, and the
// client halves against scripted servers for the hostile cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_version.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/session/zn_trans_selection.h"
#include "zarnel/session/zn_trans_version.h"
#include "zarnel/session/zn_trans_version_server.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

using zn_session_testing::CapturedLog;
using zn_session_testing::Halves;
using zn_session_testing::text_of;

// The identity of a plug-in process: its caller name carries a "V" that
// is no version.
class Half : public ::testing::Test {
 protected:
  // The identity is global to the process: it is set once for the suite and reset in
  // TearDownTestSuite, so that tests outside the suite do not run under it.
  static void SetUpTestSuite() {
    zn_session_testing::start_halvex();
    hx_param record;
    hx_param_initialise(&record);
    record.program_name = "MIVO_API";
    record.release_type = "release";
    record.version = hx_version_make(0, 3, 2, 1);
    record.version_separator = '.';
    hx_identity_set(&record);
  }
  static void TearDownTestSuite() { hx_identity_reset(); }
};

// A scripted server: waits for the client's EOT, writes the given channels
// (in order), sends EOT and ends.
struct Channel {
  // One write of a reply. The bytes may contain NULs, as in a four-byte status code, so their
  // length comes from the string's size and not from a terminator.
  u16 ch;
  std::string bytes;
};
void scripted(transact_t* t, const std::vector<Channel>& reply) {
  tr_wait_eot_x(t);
  for (const Channel& c : reply) {
    // An empty string leaves the channel unwritten.
    if (!c.bytes.empty()) tr_write_x(t, c.ch, c.bytes.data(), c.bytes.size());
  }
  tr_send_eot_x(t);
  tr_end_x(t);
}

// The length 4 must be given: the literal begins with a NUL, so without it the string would be
// empty and scripted() would skip the status channel.
const std::string kOk("\0\0\0\0", 4);

// A null result means a version was found, otherwise it is the reason. A V that starts no version
// is passed over: the V in "MIVO_API" and the one in "Vx" are skipped, and the search goes on to
// "V3.2" and "V*.1". A star counts as 255. In "V9999" the digits settle that this is the version,
// so the oversized number is a syntax error and not a missing version.
TEST_F(Half, BannerVersionRule) {
  struct Case {
    const char* banner;
    const char* why;
    u32 version;
  } cases[] = {
      {"MIVO_API release V3.2 (12-Dec-2026)", nullptr, hx_version_make(0, 3, 2, 0)},
      {"V4.0", nullptr, hx_version_make(0, 4, 0, 0)},
      {"Vx V*.1", nullptr, hx_version_make(0, 255, 1, 0)},
      {"MIVO_OST", "Version not found.", 0},
      {"no version here", "Version not found.", 0},
      {"", "Version not found.", 0},
      {"prog V9999", "Syntax error in first slot.", 0},
  };
  for (const Case& c : cases) {
    u32 v = 0;
    const char* why = zn_trans_banner_version(c.banner, &v);
    EXPECT_STREQ(why ? why : "", c.why ? c.why : "") << c.banner;
    if (c.why == nullptr) {
      // Only the lower 24 bits of the packed version are compared.
      EXPECT_EQ(v & 0x00FFFFFF, c.version & 0x00FFFFFF) << c.banner;
    }
  }
}

TEST_F(Half, HelloBothHalves) {
  CapturedLog log;
  int result = -1;
  Halves halves([&](transact_t* t) { result = zn_trans_version_server(t, log.get()); });
  rope* banner = rope_create(nullptr);
  rope* address = rope_create(nullptr);
  zn_server_features* features = nullptr;
  // Both halves run in this process under the same identity, so the banner the client receives
  // must equal the one built here.
  rope* own = rope_create(nullptr);
  zn_trans_own_banner(own);
  EXPECT_EQ(text_of(zn_trans_version_client(halves.client(), nullptr, banner, &features, address)),
            "");
  // The server's thread writes result and the log, so neither is read before the join.
  halves.join();
  EXPECT_EQ(result, 0) << log.text();
  EXPECT_STREQ(rope_cstr(banner), rope_cstr(own));
  EXPECT_STREQ(rope_cstr(address), "127.0.0.1");
  ASSERT_NE(features, nullptr);
  // True here means that the server sent its feature list; the scripted reply below that leaves
  // out channel 6 gives false.
  EXPECT_TRUE(zn_server_features_from_list(features));
  EXPECT_EQ(tr_get_channel_count(halves.client()), 32u);
  EXPECT_NE(log.text().find("Client software is \""), std::string::npos);
  zn_server_features_destroy(features);
  rope_destroy(banner);
  rope_destroy(address);
  rope_destroy(own);
}

// The client against scripted Hello replies.
TEST_F(Half, HelloClientCases) {
  const std::string banner = "zarnel_server release V3.2 (01-Jan-2026)";
  struct Case {
    // The raw status in the refused case is most significant byte first: 0x2726 is 39 * 256 + 38 =
    // 10022, the code the expected text starts with.
    std::vector<Channel> reply;
    std::string error;
    // Looked at only when error is empty, since a failed Hello yields no features object.
    bool from_list;
    // The count the connection must have afterwards, checked for failures too. Without a CHANNELS
    // parameter a good reply gives 32. A rejected count, 33 or 8, leaves 16. The lowest accepted
    // count, 15, takes effect even though the status in that reply is an error.
    u32 channels;
  } cases[] = {
      {{{1, kOk}, {4, banner}, {6, "ZNP4"}, {7, "CHANNELS=16,CONNECTION_ID=3"}, {8, "127.0.0.1"}},
       "",
       true,
       16},
      {{{1, kOk}, {4, banner}, {7, "CONNECTION_ID=3"}, {8, "::1"}}, "", false, 32},
      {{{1, kOk}, {4, "server without version"}, {7, "CHANNELS=16"}},
       "10022: The client version could not be determined from the version string \"server "
       "without version\", error \"Version not found.\".",
       false,
       16},
      {{{1, kOk}, {4, banner}, {7, "CHANNELS=33"}},
       "10021: The session parameter of 33 transaction channels exceeds the clients requested "
       "channel count of 32.",
       false,
       16},
      {{{1, std::string("\0\0\x27\x26", 4)}, {2, "refused"}, {4, banner}, {7, "CHANNELS=15"}},
       "10022: refused",
       false,
       15},
      {{{1, kOk}, {4, banner}, {7, "CHANNELS=8"}, {8, "127.0.0.1"}},
       "10021: The session parameter of 8 transaction channels is fewer than the 15 channels the "
       "session transactions use.",
       false,
       16},
      {{{4, std::string(ZN_TRANS_TEXT_LIMIT + 1, 'V')}},
       "10022: The server's version string is longer than 65536 bytes.",
       false,
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Halves halves([&](transact_t* t) { scripted(t, c.reply); });
    rope* got_banner = rope_create(nullptr);
    rope* address = rope_create(nullptr);
    zn_server_features* features = nullptr;
    EXPECT_EQ(
        text_of(zn_trans_version_client(halves.client(), nullptr, got_banner, &features, address)),
        c.error);
    EXPECT_EQ(tr_get_channel_count(halves.client()), c.channels);
    if (c.error.empty()) {
      ASSERT_NE(features, nullptr);
      EXPECT_EQ(zn_server_features_from_list(features), c.from_list);
      zn_server_features_destroy(features);
    } else {
      // A failed Hello must leave the pointer null, so that a caller has nothing to destroy.
      EXPECT_EQ(features, nullptr);
    }
    // Both ropes belong to the caller, whether the Hello succeeded or not.
    rope_destroy(got_banner);
    rope_destroy(address);
  }
}

// A client speaking another protocol word gets 10022 naming both, and the
// server closes.
TEST_F(Half, HelloServerRefusesAnotherProtocolWord) {
  CapturedLog log;
  int result = -1;
  Halves halves([&](transact_t* t) { result = zn_trans_version_server(t, log.get()); });
  transact_t* c = halves.client();
  std::string status;
  // The client side is written out by hand to send a wrong word. These calls run outside a client
  // frame, so hx_ex_try catches a failure and returns its id, or null if the body ran through.
  const char* id = hx_ex_try([&] {
    tr_write_string_x(c, 0, "Hello");
    // Differs from the accepted word in letter case only, which shows that the comparison is
    // case-sensitive.
    tr_write_string_x(c, 1, "znsp-V27");
    tr_write_string_x(c, 2, "MIVO_API release V3.2");
    tr_write_string_x(c, 3, "CHANNELS=32,CONNECTION_ID=1");
    tr_send_eot_x(c);
    tr_wait_eot_x(c);
    status = text_of(zn_trans_receive_error(c, 1, 2));
  });
  EXPECT_EQ(id, nullptr);
  halves.join();
  EXPECT_EQ(result, 2);
  EXPECT_EQ(status,
            "10022: The client requested unknown protocol \"znsp-V27\". The server only knows the "
            "\"ZNSP-V27\" protocol.");
}

TEST_F(Half, SelectServerClientReadsTheStatus) {
  std::string seen;
  Halves halves([&](transact_t* t) {
    tr_wait_eot_x(t);
    // The wire order is not the argument order: the client function takes the host first, but
    // channel 1 carries the virtual server and channel 2 the host. The expected string below pins
    // this.
    char a[ZN_TRANS_WORD_SIZE], b[ZN_TRANS_WORD_SIZE], c[ZN_TRANS_WORD_SIZE];
    zn_trans_read_word_x(t, 0, a);
    zn_trans_read_word_x(t, 1, b);
    zn_trans_read_word_x(t, 2, c);
    seen = std::string(a) + "/" + b + "/" + c;
    u64 es = es_create(ZN_ERROR_VSERVER_DISABLED, "The virtual server is currently disabled.");
    // Sending does not take over the stack, so it is freed afterwards.
    zn_trans_send_error_x(t, es, 0, 1);
    es_free(es);
    tr_send_eot_x(t);
    tr_end_x(t);
  });
  EXPECT_EQ(text_of(zn_trans_select_server_client(halves.client(), "host.example", "vs1")),
            "10025: The virtual server is currently disabled.");
  halves.join();
  EXPECT_EQ(seen, "SelectServer/vs1/host.example");
}

}  // namespace
