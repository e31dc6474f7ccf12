// The server control transactions over a connected pair: ServerGet's empty
// text, ServerReopenLogs on a log whose file was moved away, SetSettings
// handing the received array to the server's store (hostile arrays
// answered with their codes), and Terminate's table (one id, 0 sparing the
// requester, an unknown id, a short id), each on one connection that keeps
// being served.
#include "zarnel/admin/zn_trans_server_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_server_control_server.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_table.h"
#include "testsupport/scratch_dir.h"

namespace zn_trans_server_control_test {

using namespace zn_admin_testing;

// One request written by hand: its answer ("ok" for success).
std::string ask(transact_t* t, const std::map<u16, std::string>& request) {
  // Works below the client halves, so a test can send what they would not write, such as a request
  // without its comments word or an id of four bytes.
  write_request(t, request);
  tr_wait_eot_x(t);
  const std::string answer = text_of(zn_trans_receive_error(t, 0, 1));
  tr_end_x(t);
  // text_of gives an empty string for success; the word "ok" makes that case readable in the
  // tables below.
  return answer.empty() ? "ok" : answer;
}

// A file that cannot be opened reads as "", so a missing log shows up as a failed search for its
// line.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh CapturedLog, which the tests pass to the server halves as their own log.
// The start-up call runs once for the whole suite.
class ServerControl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  CapturedLog log;
};

TEST_F(ServerControl, ServerGetAnswersTheEmptyServerText) {
  Served served([&](transact_t* t) { return zn_trans_server_get_server(t, log.get()); });
  for (bool comments : {true, false}) {
    // The old content makes the next check meaningful: *out ends up empty only because the client
    // half replaces it.
    std::string text = "stale";
    EXPECT_EQ(text_of(zn_trans_server_get_client(served.client(), &text, comments)), "");
    EXPECT_EQ(text, "");
  }
  // A comments word of any other spelling, or none, is "Yes".
  EXPECT_EQ(ask(served.client(), {{0, "ServerGet"}, {3, "maybe"}}), "ok");
  EXPECT_EQ(ask(served.client(), {{0, "ServerGet"}}), "ok");
  served.finish();
  // Two requests from the loop and two written by hand give the four zeros; -1 closes the list
  // after them.
  EXPECT_EQ(served.results(), (std::vector<int>{0, 0, 0, 0, -1}));
}

TEST_F(ServerControl, ServerReopenLogsStartsANewFileAtTheSamePath) {
  std::string dir = test_scratch::path("zn_reopen_XXXXXX");
  // mkdtemp replaces the XXXXXX in place, so `dir` holds the real directory name from here on.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = std::string(dir) + "/server.log";
  CapturedLog server_log;
  ASSERT_EQ(text_of(log_attach_file(server_log.get(), path.c_str())), "");
  // Lowers the file threshold so that the LOG_ERROR lines of this test are written to the file.
  log_set_level(server_log.get(), LOG_FACILITY_FILE, LOG_DEBUG_3);
  log_printf(server_log.get(), LOG_ERROR, nullptr, nullptr, 0, "before the move");
  log_flush(server_log.get());
  // A rename does not disturb an open file: without a reopen, later lines would follow it into
  // server.log.1. The flush above puts the first line in the file before it moves.
  std::filesystem::rename(path, path + ".1");

  Served served([&](transact_t* t) {
    return zn_trans_server_reopen_logs_server(t, server_log.get(), log.get());
  });
  EXPECT_EQ(text_of(zn_trans_server_reopen_logs_client(served.client())), "");
  log_printf(server_log.get(), LOG_ERROR, nullptr, nullptr, 0, "after the reopen");
  // Flushed so that the line is in the file when the checks below read it.
  log_flush(server_log.get());
  served.finish();
  log_detach_file(server_log.get());

  EXPECT_NE(file_text(path + ".1").find("before the move"), std::string::npos);
  // The file at the old path must hold the second line and not the first, which shows it is a new
  // file and not the moved one.
  const std::string fresh = file_text(path);
  EXPECT_NE(fresh.find("after the reopen"), std::string::npos);
  EXPECT_EQ(fresh.find("before the move"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST_F(ServerControl, SetSettingsHandsTheArrayToTheStoreAndAnswersItsError) {
  // The server half destroys its array once the callback returns, so the test copies out the
  // values it checks later.
  struct Seen {
    u64 size = 0;
    i64 max_disk = 0;
  };
  std::vector<Seen> seen;
  u64 scripted = 0;  // the store's answer's code, 0 for success
  Served served([&](transact_t* t) {
    return zn_trans_set_settings_server(t, log.get(), [&](const zn_settings_array* a, log_object*) {
      seen.push_back(
          {zn_settings_array_size(a), zn_settings_array_get_integer(a, ZN_SETTING_MaxDisk)});
      return scripted == 0 ? u64{0}
                           : es_create(static_cast<u32>(scripted),
                                       "%s can only be changed locally.", "HashFunction");
    });
  });
  zn_settings_array* change = zn_settings_array_create();
  // One setting with the value 1073741824, so the store should see an array of size 1 holding that
  // number.
  zn_settings_array_set_integer(change, ZN_SETTING_MaxDisk, i64{1} << 30);
  EXPECT_EQ(text_of(zn_trans_set_settings_client(served.client(), change)), "");
  // The callback captures `scripted` by reference, so this changes the answer to the next request
  // on the same connection. Code 7 then comes back to the client as the "7: " prefix.
  scripted = 7;
  EXPECT_EQ(text_of(zn_trans_set_settings_client(served.client(), change)),
            "7: HashFunction can only be changed locally.");
  zn_settings_array_destroy(change);
  // Both requests reached the store, the refused one too: the error came from the callback and not
  // from reading the array.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].size, 1u);
  EXPECT_EQ(seen[0].max_disk, i64{1} << 30);

  // Arrays a hostile client makes never reach the store.
  scripted = 0;
  // In the first case channel 1 starts with 2 and channel 2 with 1. In the second, channel 2 is
  // just the four bytes of a 5, with nothing behind them.
  const struct Case {
    const char* name;
    std::map<u16, std::string> channels;
  } hostile[] = {
      {"counts that disagree", {{0, "SetSettings"}, {1, be(2, 4)}, {2, be(1, 4) + be(3, 8)}}},
      {"a count beyond the ids sent", {{0, "SetSettings"}, {1, be(1, 4)}, {2, be(5, 4)}}},
  };
  for (const Case& c : hostile) {
    SCOPED_TRACE(c.name);
    // `scripted` is 0 again, so an array that did reach the store would be answered "ok" and fail
    // here.
    EXPECT_NE(ask(served.client(), c.channels), "ok");
  }
  // Still the two calls from before: neither malformed array was handed on.
  EXPECT_EQ(seen.size(), 2u);
  served.finish();
  // The malformed requests count as served too, so all four results are 0. An error in the answer
  // does not end the connection.
  EXPECT_EQ(served.results(), (std::vector<int>{0, 0, 0, 0, -1}));
}

TEST_F(ServerControl, TerminateStopsOneConnectionOrEveryOtherOne) {
  // Differs from the ids sent below, so "others but 41" can only come from the `own_id` argument.
  constexpr u64 kOwn = 41;
  std::vector<std::string> calls;
  zn_terminate_calls server_calls;
  server_calls.one = [&](u64 id) {
    calls.push_back("one " + std::to_string(id));
    // The lambda's return type is deduced, so this has to be a u64 like the other return; a plain
    // 0 would not compile.
    if (id == 7) return u64{0};
    return es_create(8, "Connection identifier [%lu] not found.", static_cast<unsigned long>(id));
  };
  server_calls.others = [&](u64 spared) {
    calls.push_back("others but " + std::to_string(spared));
  };
  Served served(
      [&](transact_t* t) { return zn_trans_terminate_server(t, log.get(), kOwn, server_calls); });
  // The last three rows have 4, 0 and 9 bytes on channel 1. The four-byte 7 would be a known id if
  // it were widened, yet it must be refused.
  const struct Case {
    const char* name;
    std::string id;  // channel 1
    std::string answer;
    std::string call;  // "" for none
  } cases[] = {
      {"a listed connection", be(7, 8), "ok", "one 7"},
      {"every other connection", be(0, 8), "ok", "others but 41"},
      {"an unknown id", be(12345, 8), "8: Connection identifier [12345] not found.", "one 12345"},
      {"a short id", be(7, 4), "8: Invalid argument length.", ""},
      {"no id", "", "8: Invalid argument length.", ""},
      {"a long id", be(7, 8) + "x", "8: Invalid argument length.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each row, so the comparison below sees the calls of one request.
    calls.clear();
    EXPECT_EQ(ask(served.client(), {{0, "Terminate"}, {1, c.id}}), c.answer);
    // For a row without a call the list must be empty: a wrong length is answered before `one` or
    // `others` is reached.
    EXPECT_EQ(calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  // The client half on the same connection.
  calls.clear();
  EXPECT_EQ(text_of(zn_trans_terminate_client(served.client(), 0)), "");
  EXPECT_EQ(text_of(zn_trans_terminate_client(served.client(), 99)),
            "8: Connection identifier [99] not found.");
  EXPECT_EQ(calls, (std::vector<std::string>{"others but 41", "one 99"}));
  served.finish();
  const std::string text = log.text();
  EXPECT_NE(text.find("Connection identifier [7] has been sent a terminate signal."),
            std::string::npos);
  EXPECT_NE(text.find("All connections have been sent a terminate signal."), std::string::npos);
  // The line is written only after `one` succeeds, so the refused 99 must be absent from the log.
  EXPECT_EQ(text.find("Connection identifier [99] has been sent"), std::string::npos);
}

}  // namespace zn_trans_server_control_test
