// Open, Close, End and Ping: both halves over loopback, and the Open
// client against a scripted server sending each hostile field.
#include "zarnel/session/zn_trans_open_server.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

using zn_session_testing::CapturedLog;
using zn_session_testing::Halves;
using zn_session_testing::text_of;

// Holds no data of its own: each test builds what it needs locally and frees it itself.
class Open : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite, so the library is started before
  // any server half or settings object is made.
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
};

// The store an open function hands out.
struct Store {
  // Owned by the test, which destroys it after the join. It stays null in the tests that set an
  // error, because open_store returns before it reads it and close_store does not use it.
  zn_settings* settings = nullptr;
  // The recovery mode open_store last received.
  u32 mode = 0;
  u64 error = 0;  // returned by open and close when set (a copy each time)
};

// The server half calls this with the Store passed as its context. A failure leaves *out
// untouched, and 0 means the store opened.
u64 open_store(void* context, u32 mode, zn_trans_open_store* out) {
  Store* s = static_cast<Store*>(context);
  // Recorded before the error check, so a test can see which mode arrived even when the open is
  // refused.
  s->mode = mode;
  // The server half frees the error it is given, and the test frees s->error itself at the end.
  // Handing out the original would free it twice.
  if (s->error) return es_copy(s->error);
  out->settings = s->settings;
  // A string literal lives as long as the program, so the pointer outlasts the exchange as the
  // header requires.
  out->root_directory = "/stores/one";
  return 0;
}

// Follows the same ownership rule as open_store: the caller gets a copy of the error, the test
// keeps the original.
u64 close_store(void* context) {
  Store* s = static_cast<Store*>(context);
  return s->error ? es_copy(s->error) : 0;
}

// Sends one store's settings through the real server and client halves and checks that the
// client's object ends up equal, with the count, the compression set and the root directory beside
// it.
TEST_F(Open, BothHalvesGiveEqualSettings) {
  Store store;
  store.settings = zn_settings_create();
  zn_settings_set_defaults(store.settings);
  zn_settings_set_repository_id(store.settings, 0x1234567);
  CapturedLog log;
  int result = -1;
  // The function captures result and store by reference, so both must outlive the join.
  Halves halves(
      [&](transact_t* t) { result = zn_trans_open_server(t, log.get(), open_store, &store); });
  zn_settings* client = zn_settings_create();
  zn_settings_set_defaults(client);
  // Changed on the client alone, so the comparison below tests what the reply wrote and not two
  // objects that merely share their defaults.
  zn_settings_set_integer(client, ZN_SETTING_MeanBlockletLength, 12288);
  u32 count = 0;
  u64 set = 0;
  rope* root = rope_create(nullptr);
  // text_of gives an empty string for a zero error, so "" means success here and in the tests
  // below.
  EXPECT_EQ(text_of(zn_trans_open_client(halves.client(), ZN_RECOVER_FOREGROUND, client, &count,
                                         &set, root)),
            "");
  // The server function writes result and store.mode, so they are read only after it has finished.
  halves.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(store.mode, ZN_RECOVER_FOREGROUND);
  EXPECT_TRUE(zn_settings_compare(client, store.settings, ZN_COMPARE_BLOCKLETS, nullptr));
  // Checked apart from the comparison, with a value set on the server's object only.
  EXPECT_EQ(zn_settings_get_repository_id(client), 0x1234567u);
  EXPECT_EQ(count, zn_settings_count(store.settings));
  EXPECT_EQ(set, hx_compress_set_all_supported());
  EXPECT_STREQ(rope_cstr(root), "/stores/one");
  rope_destroy(root);
  zn_settings_destroy(client);
  zn_settings_destroy(store.settings);
}

// A refused open is still a finished exchange: the client gets the error's code and text, while
// the server half returns 0.
TEST_F(Open, AStoreThatCannotOpenReportsItsError) {
  Store store;
  store.error = es_create(ZN_ERROR_STORE_NOT_FOUND, "No directory found at \"/x\".");
  CapturedLog log;
  int result = -1;
  Halves halves(
      [&](transact_t* t) { result = zn_trans_open_server(t, log.get(), open_store, &store); });
  zn_settings* client = zn_settings_create();
  zn_settings_set_defaults(client);
  u32 count = 0;
  u64 set = 0;
  rope* root = rope_create(nullptr);
  EXPECT_EQ(text_of(zn_trans_open_client(halves.client(), 0, client, &count, &set, root)),
            "10003: No directory found at \"/x\".");
  halves.join();
  EXPECT_EQ(result, 0);
  // The client passed 0, which arrives as ZN_RECOVER_BACKGROUND.
  EXPECT_EQ(store.mode, ZN_RECOVER_BACKGROUND);
  // The error goes to the server's log as well as to the client.
  EXPECT_NE(log.text().find("S: No directory found"), std::string::npos) << log.text();
  rope_destroy(root);
  zn_settings_destroy(client);
  es_free(store.error);
}

// The Open client against a scripted server: every field of a valid reply,
// one of them replaced per case.
TEST_F(Open, HostileFields) {
  // Doubles as a marker: a case with this text is checked by its start and end only, so whatever
  // detail stands between them may vary.
  const std::string invalid = "The server sent settings that are not valid.";
  struct Case {
    // The channel whose value is replaced; 0 leaves the valid reply as it is.
    u16 ch;
    std::string value;
    std::string error;  // "" success; else the expected text's start and end
  } cases[] = {
      {0, "", ""},
      {2, "8", "9: The server sent an unknown Zarnel blocklet parser."},
      {2, "-1", "9: The server sent an unknown Zarnel blocklet parser."},
      {2, "x", "9: The server sent an unknown Zarnel blocklet parser."},
      {5, "2097152", invalid},
      {3, "12x", "9: Could not parse minimum blocklet length sent from server."},
      {6, "5", "9: The server sent an unknown Zarnel hash function."},
      {7, "3", "9: The server sent an unknown BLOB tag algorithm."},
      {7, "-1", "9: The server sent an unknown BLOB tag algorithm."},
      {8, "1099511627776", invalid},
      {9, "1073741825", invalid},
      {9, "1", invalid},
      {11, "12", "9: Could not parse compression algorithm sent from server."},
      {12, "id", "9: Could not parse repository ID sent from server."},
      {14, "-5", "10021: Could not parse settings count sent from server: Bad decimal constant."},
  };
  // Each case gets its own pair of halves and its own settings, so a reply that fails cannot
  // disturb the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ch) + "=" + c.value);
    // A valid reply, keyed by channel. Channel 13 is eight raw bytes, the most significant first,
    // so its value is 0x41. Its length is given explicitly because the string starts with NUL
    // bytes.
    std::map<u16, std::string> fields = {
        {2, "5"},      {3, "8192"}, {4, "16384"},    {5, "32768"},
        {6, "0"},      {7, "1"},    {8, "31457280"}, {9, "41943040"},
        {10, "/root"}, {11, "7"},   {12, "99"},      {13, std::string("\0\0\0\0\0\0\0\x41", 8)},
        {14, "196"}};
    // For example, the case {5, "2097152"} sends 2097152 in place of 32768 and leaves the other
    // channels valid.
    if (c.ch) fields[c.ch] = c.value;
    Halves halves([&](transact_t* t) {
      tr_wait_eot_x(t);
      // A zero error is a success status, so the client goes on to read the fields.
      zn_trans_send_error_x(t, 0, 0, 1);
      for (const auto& [ch, bytes] : fields) tr_write_x(t, ch, bytes.data(), bytes.size());
      tr_send_eot_x(t);
      tr_end_x(t);
    });
    zn_settings* client = zn_settings_create();
    zn_settings_set_defaults(client);
    u32 count = 0;
    u64 set = 0;
    rope* root = rope_create(nullptr);
    const std::string got =
        text_of(zn_trans_open_client(halves.client(), 0, client, &count, &set, root));
    halves.join();
    // Success and the errors spelled out in full must match exactly.
    if (c.error.empty() || c.error != invalid) {
      EXPECT_EQ(got, c.error);
    } else {
      EXPECT_EQ(got.rfind("9: ", 0), 0u) << got;
      EXPECT_EQ(got.substr(got.size() - invalid.size()), invalid) << got;
    }
    if (c.ch == 14) {
      // A bad count does not stop the root directory and the set.
      EXPECT_STREQ(rope_cstr(root), "/root");
      EXPECT_EQ(set, 0x41u);
    }
    if (c.error.empty()) {
      EXPECT_EQ(count, 196u);
      EXPECT_EQ(zn_settings_get_repository_id(client), 99u);
    }
    rope_destroy(root);
    zn_settings_destroy(client);
  }
}

// Empty and short optional fields.
TEST_F(Open, EmptyCompressionAndShortSet) {
  struct Case {
    const char* compression;
    std::string set_bytes;
    // The expected set. With seven bytes instead of eight on channel 13 it holds only the
    // algorithm named on channel 11, here 7; with neither it is 0.
    u64 set;
    // An empty count is no error and comes out as all ones, unlike the "-5" of the test above.
    u32 count;
    const char* count_text;
  } cases[] = {
      {"", "", 0, 0xFFFFFFFFu, ""},
      {"7", std::string("\0\0\0\0\0\0\0", 7), hx_compress_set_add(0, 7), 3, "3"},
  };
  for (const Case& c : cases) {
    Halves halves([&](transact_t* t) {
      tr_wait_eot_x(t);
      zn_trans_send_error_x(t, 0, 0, 1);
      const char* f[] = {"5", "8192", "16384", "32768", "0", "1", "31457280", "41943040"};
      // Channel 2 takes f[0] and channel 9 takes f[7].
      for (u16 ch = 2; ch <= 9; ch++) tr_write_string_x(t, ch, f[ch - 2]);
      tr_write_string_x(t, 11, c.compression);
      tr_write_string_x(t, 14, c.count_text);
      // The first case leaves channel 13 unwritten; the second sends it too short.
      if (!c.set_bytes.empty()) tr_write_x(t, 13, c.set_bytes.data(), c.set_bytes.size());
      tr_send_eot_x(t);
      tr_end_x(t);
    });
    zn_settings* client = zn_settings_create();
    zn_settings_set_defaults(client);
    u32 count = 0;
    // Starts at a value other than 0, so the first case shows that the client wrote the 0.
    u64 set = 99;
    rope* root = rope_create(nullptr);
    EXPECT_EQ(text_of(zn_trans_open_client(halves.client(), 0, client, &count, &set, root)), "");
    halves.join();
    EXPECT_EQ(set, c.set);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(zn_settings_get_integer(client, ZN_SETTING_CompressionFunction),
              *c.compression ? 7 : 0);
    // Channel 12 is not sent in either case, so the repository ID stays 0.
    EXPECT_EQ(zn_settings_get_repository_id(client), 0u);
    rope_destroy(root);
    zn_settings_destroy(client);
  }
}

// Runs three transactions in turn over one connection. The server function must serve them in the
// order the client sends them, and each half must end its transaction before the next can begin.
TEST_F(Open, CloseEndPingBothHalves) {
  Store store;
  CapturedLog log;
  int close_result = -1, ping_result = -1, end_result = -1;
  Halves halves([&](transact_t* t) {
    close_result = zn_trans_close_server(t, log.get(), close_store, &store);
    ping_result = zn_trans_ping_server(t, log.get());
    end_result = zn_trans_end_server(t, log.get());
  });
  EXPECT_EQ(text_of(zn_trans_close_client(halves.client())), "");
  EXPECT_EQ(text_of(zn_trans_ping_client(halves.client())), "");
  EXPECT_EQ(text_of(zn_trans_end_client(halves.client())), "");
  halves.join();
  EXPECT_EQ(close_result, 0);
  EXPECT_EQ(ping_result, 0);
  EXPECT_EQ(end_result, 0);
  EXPECT_NE(log.text().find("Ping."), std::string::npos);
}

// A termination that begins while Ping's server half runs is reported as
// 10017; the transaction ends normally and the next one runs.
TEST_F(Open, PingDuringATermination) {
  CapturedLog log;
  int during = -1, after = -1;
  Halves halves([&](transact_t* t) {
    volatile u8 stop = 1;  // the serving thread was told to stop
    // Set inside the server function because the flag belongs to the calling thread. It keeps the
    // address of stop, so it is reset to null before stop goes out of scope.
    ms_set_thread_terminate_flag(&stop);
    during = zn_trans_ping_server(t, log.get());
    ms_set_thread_terminate_flag(nullptr);
    after = zn_trans_ping_server(t, log.get());
  });
  const std::string first = text_of(zn_trans_ping_client(halves.client()));
  EXPECT_EQ(first.rfind("10017:", 0), 0u) << first;
  EXPECT_EQ(text_of(zn_trans_ping_client(halves.client())), "");
  halves.join();
  // Ping returns 1 when it reported an error; the second call, made with the flag cleared, returns
  // 0.
  EXPECT_EQ(during, 1);
  EXPECT_EQ(after, 0);
}

// End reads the status before the server's EOT: a server that hangs up
// there is the network error too.
TEST_F(Open, EndAgainstAServerThatHangsUp) {
  // The server function returns at once, so nothing answers End before the connection closes.
  Halves halves([](transact_t*) {});
  halves.close_server();
  const std::string got = text_of(zn_trans_end_client(halves.client()));
  EXPECT_EQ(got.rfind("10021:", 0), 0u) << got;
  EXPECT_NE(got.find("| Network connection lost."), std::string::npos) << got;
}

// The refusal travels as the status: the client sees 10019 and the server half still returns 0.
TEST_F(Open, CloseRefusedWhileSessionsHoldTheStore) {
  Store store;
  store.error = es_create(ZN_ERROR_BUSY, "The store is in use.");
  CapturedLog log;
  int result = -1;
  Halves halves(
      [&](transact_t* t) { result = zn_trans_close_server(t, log.get(), close_store, &store); });
  EXPECT_EQ(text_of(zn_trans_close_client(halves.client())), "10019: The store is in use.");
  halves.join();
  EXPECT_EQ(result, 0);
  es_free(store.error);
}

}  // namespace
