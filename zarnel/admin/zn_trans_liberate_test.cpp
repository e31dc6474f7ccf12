// Liberate over a connected transaction package: the server half against
// the recording fake port, driven by the client half or by hand-written
// requests where a client would never send them; the liberate handle on a
// remote session behind the in-process session server.
#include "zarnel/admin/zn_trans_liberate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "testsupport/test_size.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_handle_liberate.h"
#include "zarnel/admin/zn_trans_liberate_server.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"

namespace {
namespace zn_trans_liberate_test {

using zn_admin_testing::be;
using zn_admin_testing::CapturedLog;
using zn_admin_testing::FakeMaintenance;
using zn_admin_testing::FakeSession;
using zn_admin_testing::Served;
using zn_admin_testing::text_of;
using zn_admin_testing::write_request;

// Carried through the record as a plain number: the tests only check that it comes back unchanged,
// and nothing here branches on it.
constexpr u32 kRunning = 0x0FB17236;

// All seven values are non-zero and differ from each other, so a field that is dropped, or swapped
// with another on the way through the record, changes what fields_of prints.
zn::liberation_status sample_status() {
  zn::liberation_status s;
  s.state = kRunning;
  s.clusters_per_slice = 100000;
  s.blobs_in_tree = 7;
  s.blobs_processed = 3;
  s.clusters_total = 250000;
  s.clusters_visited = 1000;
  s.passes = 1;
  return s;
}

// One string comparison covers the whole status, and a failure prints every value. A field added
// to the status must be added here too, or the tests stop noticing when it is lost.
std::string fields_of(const zn::liberation_status& s) {
  return std::to_string(s.state) + " " + std::to_string(s.clusters_per_slice) + " " +
         std::to_string(s.blobs_in_tree) + " " + std::to_string(s.blobs_processed) + " " +
         std::to_string(s.clusters_total) + " " + std::to_string(s.clusters_visited) + " " +
         std::to_string(s.passes);
}

// The start request as bytes: channel 3 and channel 2 as given.
std::string start_answer(transact_t* t, const std::string& list, const std::string& flags) {
  write_request(t, {{0, "Liberate"}, {2, flags}, {3, list}});
  tr_wait_eot_x(t);
  // Two errors are kept apart here: the return value says whether the error record could be read,
  // and `received` is what the server put in it. A refused start is therefore a successful read.
  u64 received = 0;
  EXPECT_EQ(zn_trans_read_error(t, 1, &received), 0u);
  tr_end_x(t);
  return text_of(received);
}

// A follow-up with any command word: the answer's error ("" for none).
std::string command_answer(transact_t* t, const std::string& word) {
  // No transaction name goes out on channel 0. The server half is still inside the conversation
  // that the start opened and looks only for a command word.
  write_request(t, {{1, word}});
  tr_wait_eot_x(t);
  u64 received = 0;
  EXPECT_EQ(zn_trans_read_error(t, 1, &received), 0u);
  tr_end_x(t);
  return text_of(received);
}

// The half made by half() reaches the fixture's port, session and log through `this`, so these
// must outlive the serving. Tests keep their Served object local, and it is gone before the
// fixture's members are.
class LiberateServer : public ::testing::Test {
 protected:
  void SetUp() override { zn_session_testing::start_halvex(); }
  Served::Half half() {
    return [this](transact_t* t) { return zn_trans_liberate_server(t, log_.get(), &session_); };
  }
  FakeMaintenance port_;
  FakeSession session_{&port_};
  CapturedLog log_;
};

// Takes one liberation through start, status, cancel and wait on a single connection, with refused
// commands in between to show that they neither end nor disturb it.
TEST_F(LiberateServer, StartThenFollowUpsOnTheSameConnection) {
  port_.liberation = sample_status();
  Served served(half());
  transact_t* t = served.client();
  const u32 list[] = {9, 5};
  EXPECT_EQ(text_of(zn_trans_liberate_start_client(t, list, 2, ZN_LIBERATE_FLAG_VERIFY_ONLY)), "");
  zn::liberation_status s;
  EXPECT_EQ(text_of(zn_trans_liberate_status_client(t, &s)), "");
  EXPECT_EQ(fields_of(s), fields_of(sample_status()));
  // An unknown command is refused and the liberation goes on.
  EXPECT_EQ(command_answer(t, be(0x12345678, 4)), "7: Unknown liberate command.");
  // A command word with no bytes at all gets the same answer as an unknown one.
  EXPECT_EQ(command_answer(t, ""), "7: Unknown liberate command.");
  EXPECT_EQ(text_of(zn_trans_liberate_status_client(t, &s)), "");
  EXPECT_EQ(text_of(zn_trans_liberate_cancel_client(t)), "");
  EXPECT_EQ(text_of(zn_trans_liberate_wait_client(t, &s)), "");
  EXPECT_EQ(fields_of(s), fields_of(sample_status()));
  served.finish();

  // The two refused commands leave no trace in the calls. The first two liberate_status entries
  // are the client's status requests; the third follows liberate_wait, because the answer to a
  // wait carries the final status.
  EXPECT_EQ(port_.methods(),
            "set_observe highest_cluster liberate_start liberate_status liberate_status "
            "liberate_cancel liberate_wait liberate_status");
  const zn_admin_testing::Call start = port_.last("liberate_start");
  // The numbers are the cluster count and the flags. The bytes show that the list reaches the port
  // in the client's order, 9 before 5, so checking it for duplicates must not leave it sorted.
  EXPECT_EQ(start.numbers, (std::vector<u64>{2, 1}));
  EXPECT_EQ(start.bytes, "9,5");
  EXPECT_EQ(port_.destroys(), 1);
  // The wait ended the half; the next call met the client's departure.
  EXPECT_EQ(served.results(), (std::vector<int>{ZN_TRANS_DONE, -1}));
}

// The wait transaction itself works here; the error it returns is the liberation's own, passed on
// with its code and text.
TEST_F(LiberateServer, WaitAnswersTheLiberationsErrorWithoutStatus) {
  port_.liberation = sample_status();
  port_.fail("liberate_wait", ZN_ERROR_CANCELLED, "Liberate cancelled by user.");
  Served served(half());
  transact_t* t = served.client();
  EXPECT_EQ(text_of(zn_trans_liberate_start_client(t, nullptr, 0, 0)), "");
  EXPECT_EQ(text_of(zn_trans_liberate_cancel_client(t)), "");
  zn::liberation_status s;
  // A non-zero mark is needed: without it, a status reset to its defaults would look the same as
  // one never written.
  s.passes = 99;
  EXPECT_EQ(text_of(zn_trans_liberate_wait_client(t, &s)), "10017: Liberate cancelled by user.");
  EXPECT_EQ(fields_of(s), "0 0 0 0 0 0 99");  // untouched: no status came with the error
  served.finish();
  EXPECT_EQ(port_.last("liberate_start").numbers, (std::vector<u64>{0, 0}));
  // With an empty list there is no entry to hold against the store's highest cluster, so the port
  // is not asked for it.
  EXPECT_EQ(port_.count("highest_cluster"), 0);
}

// Every refused start is answered on its error record before anything
// starts, and the connection serves the next request.
TEST_F(LiberateServer, HostileStartsAreRefusedBeforeAnythingStarts) {
  port_.highest = 1000;
  // Builds a well-formed channel 3, an 8-byte count and then 4 bytes per entry, so {7, 3, 7}
  // becomes 8 + 12 = 20 bytes. Rows made with it can only be refused for the entries themselves.
  const auto list = [](std::vector<u32> v) {
    std::string s = be(v.size(), 8);
    for (u32 x : v) s += be(x, 4);
    return s;
  };
  // The byte totals in the answers leave out the count: two entries are 8 bytes. Three bytes, as
  // in "no count", are too few for the 8-byte count. In the last two list rows a valid 4 comes
  // first, so a check that looked at the first entry alone would let them through.
  struct Row {
    const char* what;
    std::string channel3;
    std::string answer;
  } rows[] = {
      {"a count of 2^40 over 8 bytes", be(u64(1) << 40, 8) + be(1, 4) + be(2, 4),
       "8: The liberate request counts 1099511627776 clusters but holds 8 bytes of them."},
      {"a count one above its entries", be(3, 8) + be(1, 4) + be(2, 4),
       "8: The liberate request counts 3 clusters but holds 8 bytes of them."},
      {"no count", be(0, 3), "8: The liberate request has no cluster count."},
      {"a duplicate", list({7, 3, 7}), "8: Cluster 7 is listed more than once."},
      {"cluster 0", list({4, 0}),
       "8: 0 is not a valid cluster number. Cluster numbers start at 1."},
      {"above the highest", list({4, 1001}),
       "8: 1001 is not a valid cluster number. The highest cluster number in the zarnel is "
       "1000."},
  };
  // All rows share one connection. A refusal that closed it, or left unread bytes behind, would
  // show up in the row after it.
  Served served(half());
  transact_t* t = served.client();
  for (const Row& r : rows) EXPECT_EQ(start_answer(t, r.channel3, be(0, 2)), r.answer) << r.what;
  EXPECT_EQ(port_.count("liberate_start"), 0);
  // The highest cluster itself is a valid entry.
  EXPECT_EQ(start_answer(t, list({1000, 1}), be(0, 2)), "");
  EXPECT_EQ(port_.last("liberate_start").bytes, "1000,1");
  zn::liberation_status s;
  EXPECT_EQ(text_of(zn_trans_liberate_wait_client(t, &s)), "");
  served.finish();
  // Six refusals that stay, one finished liberation and the client's departure make eight results,
  // in that order.
  std::vector<int> expected(std::size(rows), ZN_TRANS_DONE_STAY);
  expected.push_back(ZN_TRANS_DONE);
  expected.push_back(-1);
  EXPECT_EQ(served.results(), expected);
}

TEST_F(LiberateServer, SessionsWithoutMaintenanceAnswerSeven) {
  FakeSession in_memory(nullptr, true);
  // The casts give both elements the same pointer type, without which the braced list has no type
  // to deduce.
  for (zn::session_port* session :
       {static_cast<zn::session_port*>(&in_memory), static_cast<zn::session_port*>(nullptr)}) {
    Served served([&](transact_t* t) { return zn_trans_liberate_server(t, log_.get(), session); });
    EXPECT_EQ(text_of(zn_trans_liberate_start_client(served.client(), nullptr, 0, 0)),
              "7: Zarnel feature is not supported.");
    served.finish();
    // The refusal keeps the connection open, so the half is called once more and that call meets
    // the client's departure.
    EXPECT_EQ(served.results(), (std::vector<int>{ZN_TRANS_DONE_STAY, -1}));
  }
}

// The client leaves without sending a wait. The port is still waited on after the cancel, but no
// liberate_status follows, since nobody is left to receive it. ZN_TRANS_CLOSE is the only result
// because the half is not called again.
TEST_F(LiberateServer, ClientGoneCancelsAndWaits) {
  Served served(half());
  EXPECT_EQ(text_of(zn_trans_liberate_start_client(served.client(), nullptr, 0, 0)), "");
  served.finish();
  EXPECT_EQ(port_.methods(), "set_observe liberate_start liberate_cancel liberate_wait");
  EXPECT_EQ(port_.destroys(), 1);
  EXPECT_EQ(served.results(), (std::vector<int>{ZN_TRANS_CLOSE}));
}

// A termination seen after a follow-up arrives: the liberation is
// cancelled and waited for, the follow-up goes unanswered and the
// connection closes.
TEST_F(LiberateServer, TerminationCancelsAndWaits) {
  // The flag is already set when the start arrives, yet the start is answered without error: it
  // takes effect in the wait for follow-ups. Being static, it also outlives the thread that holds
  // its address.
  static volatile u8 stop = 1;  // only ever read by the server thread
  int result = -1;
  zn_session_testing::Halves halves([&](transact_t* t) {
    // Set from inside the half's own thread because the flag belongs to the calling thread;
    // setting it in the test body would leave the server side unaffected. It is taken back once
    // the half returns.
    ms_set_thread_terminate_flag(&stop);
    result = zn_trans_liberate_server(t, log_.get(), &session_);
    ms_set_thread_terminate_flag(nullptr);
  });
  transact_t* t = halves.client();
  EXPECT_EQ(text_of(zn_trans_liberate_start_client(t, nullptr, 0, 0)), "");
  write_request(t, {{1, be(ZN_LIBERATE_COMMAND_STATUS, 4)}});
  // The server side is closed before `result`, the port's calls and the log are looked at, since
  // the half writes them from its own thread.
  halves.close_server();
  EXPECT_NE(tr_wait_eot(t), 0u);
  EXPECT_EQ(result, ZN_TRANS_CLOSE);
  EXPECT_EQ(port_.methods(), "set_observe liberate_start liberate_cancel liberate_wait");
  // The client gets no answer that could carry the error, so the log is where it has to appear.
  EXPECT_NE(log_.text().find("Operation has been terminated."), std::string::npos);
}

// The client's reader against whatever a server may put on channel 2:
// a whole record or 10021, never more read than the record holds.
TEST(LiberateStatusReader, RecordsOfEveryShape) {
  zn_session_testing::start_halvex();
  // Seven fields of 8 bytes holding 1 to 7, 56 bytes in all. A field read from the wrong offset
  // gives a wrong number instead of a plausible zero.
  const std::string fields = [] {
    std::string s;
    for (u64 v = 1; v <= 7; v++) s += be(v, 8);
    return s;
  }();
  // The stated length must be at least 56, and 56 bytes must follow it. So 60 passes with the
  // extra "abcd" ignored, and 0xFFFFFFFF passes because the fields are there, while 48 fails
  // although all 56 bytes arrived. In "no length" only 3 of the 4 length bytes are present.
  struct Row {
    const char* what;
    std::string channel2;
    std::string result;
  } rows[] = {
      {"the record", be(56, 4) + fields, ""},
      {"a longer record", be(60, 4) + fields + "abcd", ""},
      {"a length beyond the bytes", be(0xFFFFFFFF, 4) + fields, ""},
      {"a short length", be(48, 4) + fields, "10021: Incomplete liberate status returned."},
      {"missing fields", be(56, 4) + fields.substr(0, 50),
       "10021: Incomplete liberate status returned."},
      {"no length", be(56, 3), "10021: Incomplete liberate status returned."},
      {"nothing", "", "10021: Incomplete liberate status returned."},
  };
  for (const Row& r : rows) {
    zn::liberation_status s;
    std::string result;
    zn_session_testing::Halves halves([&](transact_t* t) {
      tr_write_eoc_x(t, 2, r.channel2.data(), r.channel2.size());
      tr_send_eot_x(t);
      tr_wait_eot_x(t);
      tr_end_x(t);
    });
    transact_t* t = halves.client();
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    // Taken before tr_end_x, while the answer's channels still belong to the open transaction.
    result = text_of(zn_trans_liberate_receive_status(t, &s));
    tr_end_x(t);
    EXPECT_EQ(result, r.result) << r.what;
    // A refused record must leave the status at its defaults. The "missing fields" row holds 50
    // bytes, six whole fields and 2 bytes more, and not even those six may be stored.
    EXPECT_EQ(fields_of(s), r.result.empty() ? "1 2 3 4 5 6 7" : fields_of(zn::liberation_status{}))
        << r.what;
  }
}

// Random start requests and follow-ups: each is answered (an error record,
// or a start followed by its wait) and the server keeps serving.
TEST_F(LiberateServer, RandomRequestsAreAnsweredOrRefused) {
  // Kept below the range drawn for the two-entry lists, 0 to 69, so that 0 and 65 to 69 are
  // refused, as are two equal numbers, and the other pairs start.
  port_.highest = 64;
  Served served(half());
  transact_t* t = served.client();
  std::mt19937 random(0x11BE8A7E);
  // About three bytes in four are 0, 1 or 2. Evenly random bytes would nearly always form huge
  // counts, and few requests would get past the first check.
  auto bytes = [&](u64 n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random() % 4 == 0 ? random() : random() % 3);
    return s;
  };
  int started = 0;
  const int rounds = test_size::Rounds(160);
  for (int round = 0; round < rounds; round++) {
    std::string list;
    switch (random() % 3) {
      case 0:  // a count near what follows
        // The count is 0 to 5 over 0 to 4 entries, so a count of 5 is always larger than what
        // follows it.
        list = be(random() % 6, 8) + bytes(4 * (random() % 5));
        break;
      case 1:  // small numbers that may pass the checks
        list = be(2, 8) + be(random() % 70, 4) + be(random() % 70, 4);
        break;
      default:
        // Up to 23 bytes with no structure; fewer than 8 cannot even hold the count.
        list = bytes(random() % 24);
    }
    // The flags are 0 to 3 random bytes. Whatever they are, the request must end in a start or a
    // refusal with code 8.
    const std::string answer = start_answer(t, list, bytes(random() % 4));
    if (answer.empty()) {
      started++;
      // A follow-up of random bytes, then the wait.
      const std::string word = bytes(random() % 6);
      const std::string follow = command_answer(t, word);
      // An empty answer is accepted as well, because the random word may happen to be a real
      // command.
      EXPECT_TRUE(follow.empty() || follow == "7: Unknown liberate command.") << follow;
      // A started liberation holds the connection until its wait command; without it the next
      // round's start would be read as a follow-up.
      EXPECT_EQ(command_answer(t, be(ZN_LIBERATE_COMMAND_WAIT, 4)), "");
    } else {
      EXPECT_EQ(answer.substr(0, 3), "8: ") << answer;
    }
  }
  served.finish();
  // The seed's first rounds (all a sanitizer tree runs) take both paths.
  EXPECT_GT(started, 0);
  EXPECT_LT(started, rounds);
  EXPECT_EQ(port_.count("liberate_start"), started);
  EXPECT_EQ(port_.count("liberate_wait"), started);
  // Each call of the half that got a request destroyed its port exactly once, refused or started.
  // The one result left over is the last call, which met the client's departure before it had a
  // port.
  EXPECT_EQ(port_.destroys(), static_cast<int>(served.results().size()) - 1);
}

// The liberate handle on a remote session: the handle's calls reach the
// server half, and a status after the wait is the saved one, with no
// transaction.
TEST(LiberateHandle, RemoteStatusAfterWaitIsServedWithoutTraffic) {
  zn_session_testing::start_halvex();
  zn_session_testing::set_client_identity();
  FakeMaintenance port;
  port.liberation = sample_status();
  FakeSession session(&port);
  CapturedLog log;
  {
    // The server lives in an inner block because its script refers to the port, session and log
    // outside it; they are examined only after it has been joined and destroyed.
    zn_session_testing::SessionServer server;
    server.script("Liberate",
                  [&](transact_t* t) { return zn_trans_liberate_server(t, log.get(), &session); });
    server.serve();
    zn_credential* credential = nullptr;
    ASSERT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &credential), 0u);
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, "127.0.0.1", server.port(), "vs1", credential);
    zn_handle* handle = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    EXPECT_EQ(text_of(zn_handle_connect(handle, info)), "");
    zn_connect_info_destroy(info);
    EXPECT_EQ(text_of(zn_handle_open(handle, ZN_RECOVER_BACKGROUND, 0, nullptr)), "");
    zn_session_handle* s = nullptr;
    EXPECT_EQ(text_of(zn_session_handle_create(handle, nullptr, &s)), "");
    EXPECT_EQ(text_of(zn_session_handle_start(s)), "");

    zn_handle_liberate* liberate = nullptr;
    ASSERT_EQ(text_of(zn_handle_liberate_create(s, &liberate)), "");
    EXPECT_EQ(text_of(zn_handle_liberate_start(liberate, nullptr, nullptr, 0, 0)), "");
    zn::liberation_status status;
    EXPECT_EQ(text_of(zn_handle_liberate_status(liberate, &status)), "");
    EXPECT_EQ(text_of(zn_handle_liberate_cancel(liberate)), "");
    // No status is asked for here, yet the handle must still keep the one the wait's answer
    // brought, as the later status call depends on it.
    EXPECT_EQ(text_of(zn_handle_liberate_wait(liberate, nullptr)), "");
    // This is 2 by now: one for the status call and one made by the server half for the wait's
    // answer.
    const int served_statuses = port.count("liberate_status");

    zn_client* client = zn_session_handle_get_client(s);
    transact_t* t = zn_client_get_transaction_package(client);
    // An unchanged transaction number and byte count together show that the next status call
    // neither opened a transaction nor sent anything.
    const u64 number = tr_get_number(t);
    const u64 sent = zn_client_get_bytes_sent(client);
    // Cleared so that the values from the earlier status call cannot satisfy the comparison.
    status = zn::liberation_status{};
    EXPECT_EQ(text_of(zn_handle_liberate_status(liberate, &status)), "");
    EXPECT_EQ(fields_of(status), fields_of(sample_status()));
    EXPECT_EQ(tr_get_number(t), number);
    EXPECT_EQ(zn_client_get_bytes_sent(client), sent);
    EXPECT_EQ(port.count("liberate_status"), served_statuses);
    // Torn down from the inside out: the liberate handle before its session, the session before
    // the connection handle, and the credential after them. The server is joined once the client
    // side has ended.
    zn_handle_liberate_destroy(liberate);

    EXPECT_EQ(text_of(zn_session_handle_finish(s)), "");
    EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
    EXPECT_EQ(text_of(zn_handle_end(handle)), "");
    zn_handle_destroy(handle);
    zn_credential_destroy(credential);
    server.join();
  }
  zn_session_testing::reset_identity();
  EXPECT_EQ(port.methods(),
            "set_observe liberate_start liberate_status liberate_cancel liberate_wait "
            "liberate_status");
}

// A local session whose engine has no maintenance cannot make the handle.
TEST(LiberateHandle, LocalWithoutMaintenanceAnswersSeven) {
  zn_session_testing::start_halvex();
  zn::fake_store_engine engine;
  // Declared after the engine, so the registration ends before the engine it points to is
  // destroyed.
  zn::scoped_store_engine registered(&engine);
  zn_connect_info* info = zn_connect_info_create();
  zn_connect_info_set_local(info, "/stores/local/");
  zn_handle* handle = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
  EXPECT_EQ(text_of(zn_handle_connect(handle, info)), "");
  zn_connect_info_destroy(info);
  EXPECT_EQ(text_of(zn_handle_open(handle, ZN_RECOVER_FOREGROUND, 0, nullptr)), "");
  zn_session_handle* s = nullptr;
  EXPECT_EQ(text_of(zn_session_handle_create(handle, nullptr, &s)), "");
  // Starts as a non-null pointer that is only compared, never followed, so the test can tell that
  // a failed create sets the result to NULL.
  zn_handle_liberate* liberate = reinterpret_cast<zn_handle_liberate*>(&engine);
  EXPECT_EQ(text_of(zn_handle_liberate_create(s, &liberate)),
            "7: Zarnel feature is not supported.");
  EXPECT_EQ(liberate, nullptr);
  // The session was created but never started, so it is destroyed without a finish.
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_close(handle, true, false, nullptr)), "");
  zn_handle_destroy(handle);
}

}  // namespace zn_trans_liberate_test
}  // namespace
