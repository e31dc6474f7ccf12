// Session handles: remote ones against the in-process server (what a
// create records, the bracket on the wire, finishing after an error),
// local ones over the fake store engine (operations, statistics, BLOB
// look-up, destroy with an operation left running), and the wrong-type
// assertions.
#include "zarnel/session/zn_session_handle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans_open.h"

namespace {

using zn_session_testing::kSetUp;
using zn_session_testing::Output;
using zn_session_testing::SessionServer;
using zn_session_testing::text_of;

// Exercises session handles over two back ends: a SessionServer on the loopback address that logs
// the transactions it receives, and a fake_store_engine that keeps counts and can be told to fail.
// A test sets up its back end, gets a connected or opened handle from the helpers and creates a
// session handle on it. Teardown runs the other way: the session handle first, then the end or
// close of its handle, then the handle. After join, the server's words() can be compared with the
// exact sequence expected, so an extra message fails as surely as a missing one. Both connect
// helpers fill the same info_.
class SessionHandleTest : public zn_session_testing::ConnectInfoSuite {
 protected:
  // A remote handle connected to `server` asking for ZNP version
  // `protocol`.
  zn_handle* connect_remote(SessionServer& server, u32 protocol = ZN_ZNP_VERSION_4) {
    // The connect reads info_, so the address and the protocol must both be in it before
    // zn_handle_connect is called.
    zn_connect_info_set_remote(info_, "127.0.0.1", server.port(), "vs1", credential_);
    info_->difference_protocol = protocol;
    zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    // EXPECT and not ASSERT: a googletest ASSERT returns without a value, which does not compile
    // in a function that returns a handle. A failed connect is therefore recorded and the test
    // goes on with the handle.
    EXPECT_EQ(text_of(zn_handle_connect(h, info_)), "");
    return h;
  }
  // A local handle over the registered engine, opened.
  zn_handle* open_local() {
    // The test must have registered its fake engine before this point. The open below matters as
    // much as the connect, since a local session is begun on an opened pool.
    zn_connect_info_set_local(info_, "/stores/local/");
    zn_handle* h = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
    EXPECT_EQ(text_of(zn_handle_connect(h, info_)), "");
    EXPECT_EQ(text_of(zn_handle_open(h, ZN_RECOVER_FOREGROUND, 0, nullptr)), "");
    return h;
  }
  // Session handles borrow their handle, so the ones made on h must be destroyed before this is
  // called.
  void close_local(zn_handle* h) {
    EXPECT_EQ(text_of(zn_handle_close(h, true, true, nullptr)), "");
    zn_handle_destroy(h);
  }
};

// ------------------------------------------------------------------ remote

// A remote session handle copies what the connect negotiated: ZNP version
// 4 or 0, the client's compression, the server's features.
TEST_F(SessionHandleTest, RemoteCreateRecordsTheConnection) {
  for (u32 protocol : {ZN_ZNP_VERSION_4, ZN_ZNP_VERSION_NONE}) {
    SCOPED_TRACE(protocol);
    // A server of its own for each protocol, because words() is compared as one whole transcript
    // and a shared log would carry the first round into the second.
    SessionServer server;
    server.serve();
    zn_handle* h = connect_remote(server, protocol);
    zn_session_handle* s = nullptr;
    ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
    EXPECT_EQ(zn_session_handle_get_type(s), ZN_SESSION_HANDLE_TYPE_REMOTE);
    EXPECT_EQ(zn_session_handle_get_handle(s), h);
    EXPECT_EQ(zn_session_handle_get_client(s), zn_handle_get_client(h));
    EXPECT_EQ(zn_session_handle_get_difference_protocol(s), protocol);
    EXPECT_EQ(zn_session_handle_get_compression(s),
              zn_client_get_compression(zn_handle_get_client(h)));
    EXPECT_EQ(zn_session_handle_get_settings(s), zn_handle_get_settings(h));
    EXPECT_EQ(zn_session_handle_get_log(s), zn_handle_get_log(h));
    EXPECT_TRUE(zn_session_handle_has_feature(s, ZN_SERVER_FEATURES_ZNP4));
    // The expected value is taken from the client's own feature set, so the check holds whether or
    // not the server offers snapshots. The line above pins one feature that must be present.
    EXPECT_EQ(zn_session_handle_has_feature(s, ZN_SERVER_FEATURES_SNAPSHOT),
              zn_server_features_has(zn_client_get_server_features(zn_handle_get_client(h)),
                                     ZN_SERVER_FEATURES_SNAPSHOT));
    EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
    EXPECT_EQ(text_of(zn_handle_end(h)), "");
    zn_handle_destroy(h);
    // The join comes after the End has been sent and before words() is read, so the transcript is
    // complete when it is compared.
    server.join();
    // Creating and destroying sends nothing.
    EXPECT_EQ(server.words(), std::string(kSetUp) + "|End");
  }
}

// Start and finish are the two bracket transactions; the server's refusal
// comes back with its code, a refused finish with the client's line added.
TEST_F(SessionHandleTest, RemoteBracket) {
  SessionServer server;
  // The refusal is set before serve(), ahead of any request. It meets one finish in this test; the
  // second round below stops after its start.
  server.finish_error = es_create(ZN_ERROR_CALL_ORDER, "Attempt to destroy a handle.");
  server.serve();
  zn_handle* h = connect_remote(server);
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  EXPECT_EQ(text_of(zn_session_handle_start(s)), "");
  // text_of gives the code, a colon and the stack's lines joined by " | ". The first line here is
  // the server's, the second is added on the client's side, and the code stays the server's 10010.
  EXPECT_EQ(text_of(zn_session_handle_finish(s)),
            "10010: Attempt to destroy a handle. | Unable to finish the current transaction.");
  // The connection is still in step: a second round and a ping follow.
  EXPECT_EQ(text_of(zn_session_handle_start(s)), "");
  // A reply left half read by the refused finish would be taken for the answer to the next
  // request, so a ping that succeeds shows the two ends still agree.
  EXPECT_EQ(text_of(zn_handle_ping(h)), "");
  // The second transaction is still open here. Destroy sends nothing for it, which is why the
  // expected words go from Ping straight to End.
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  zn_handle_destroy(h);
  server.join();
  EXPECT_EQ(server.words(),
            std::string(kSetUp) + "|TransactionStart|TransactionFinish|TransactionStart|Ping|End");
}

// A refused start returns the server's code and text with no line added, unlike a refused finish.
// The refusal does not cost the connection: the session handle is destroyed and the handle ended
// as usual.
TEST_F(SessionHandleTest, RemoteStartRefused) {
  SessionServer server;
  server.start_error = es_create(ZN_ERROR_BUSY, "No session now.");
  server.serve();
  zn_handle* h = connect_remote(server);
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  EXPECT_EQ(text_of(zn_session_handle_start(s)),
            std::to_string(ZN_ERROR_BUSY) + ": No session now.");
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_end(h)), "");
  zn_handle_destroy(h);
  server.join();
}

// Finishing after an operation: the operation's error is written out
// ("S: " above 9999, else "E: ") and freed; only a network error keeps
// TransactionFinish off the wire, as that connection is gone.
TEST_F(SessionHandleTest, FinishAfterError) {
  struct Case {
    u32 code;  // 0: the operation succeeded
    const char* line;
    // Whether TransactionFinish must appear in the server's transcript for this row.
    bool sends_finish;
    u64 severe, errors;
  };
  // Severity and the skipped finish are separate rules, and the last row tells them apart: 10010
  // is above 9999, so it is written as "S: " and counted as severe, yet the finish is still sent.
  // The network error, 10021, is severe as well but sends none.
  const Case cases[] = {
      {0, "", true, 0, 0},
      {ZN_ERROR_NETWORK, "S: Lost.\n", false, 1, 0},
      {ZN_ERROR_BLOB_NOT_FOUND, "E: Lost.\n", true, 0, 1},
      {ZN_ERROR_CALL_ORDER, "S: Lost.\n", true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SessionServer server;
    server.serve();
    zn_handle* h = connect_remote(server);
    zn_session_handle* s = nullptr;
    ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
    ASSERT_EQ(text_of(zn_session_handle_start(s)), "");
    Output out;
    // Zeroed for each row, so the tallies compared below come from a single call.
    zn_report_counts counts{0, 0, 0};
    // The table holds codes and not error stacks because the call below takes the stack over and
    // frees it, so a stack has to be made in the round that uses it.
    const u64 error = c.code ? es_create(c.code, "Lost.") : 0;
    // The result is empty in all four rows: the operation's error goes to the output, and what is
    // returned is the finish's own result, or success when the finish is skipped.
    EXPECT_EQ(text_of(zn_session_handle_finish_after_error(s, error, out.get(), &counts)), "");
    EXPECT_EQ(out.text(), c.line);
    EXPECT_EQ(counts.severe, c.severe);
    EXPECT_EQ(counts.errors, c.errors);
    EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
    // The network error of the second row is made up and the connection is in fact alive, so End
    // still goes out and the transcript lacks nothing but the finish.
    EXPECT_EQ(text_of(zn_handle_end(h)), "");
    zn_handle_destroy(h);
    server.join();
    EXPECT_EQ(server.words(), std::string(kSetUp) + "|TransactionStart" +
                                  (c.sends_finish ? "|TransactionFinish" : "") + "|End");
  }
}

// After the server went away a finish is 10021 with the client's line; the
// same failure given to finish_after_error is reported and nothing is sent.
TEST_F(SessionHandleTest, FinishOnADeadConnection) {
  SessionServer server;
  // The scripted handler closes the connection in place of an answer, so the client's start fails
  // with a real network error.
  server.script("TransactionStart", [](transact_t*) { return ZN_TRANS_CLOSE; });
  server.serve();
  zn_handle* h = connect_remote(server);
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  // Kept as a raw stack and not passed to text_of, because the same error is handed to
  // zn_session_handle_finish_after_error below, which takes it over.
  const u64 es = zn_session_handle_start(s);
  ASSERT_EQ(es_code_or_zero(es), static_cast<u32>(ZN_ERROR_NETWORK));
  server.join();
  Output out;
  EXPECT_EQ(text_of(zn_session_handle_finish_after_error(s, es, out.get(), nullptr)), "");
  // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of the
  // message comes from the failed connection and is not pinned.
  EXPECT_EQ(out.text().rfind("S: ", 0), 0u) << out.text();
  // Called directly, finish does try the dead connection and fails. Together with the empty result
  // above, this shows that finish_after_error skipped the attempt and did not merely hide its
  // failure.
  const std::string finish = text_of(zn_session_handle_finish(s));
  EXPECT_EQ(finish.rfind(std::to_string(ZN_ERROR_NETWORK) + ":", 0), 0u) << finish;
  EXPECT_NE(finish.find("Unable to finish the current transaction."), std::string::npos);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  // Disconnect stands in for zn_handle_end, as no End can reach a server that has gone. Its
  // outcome is not part of the test, so an error is accepted, but its stack must still be freed.
  const u64 dropped = zn_handle_disconnect(h);
  if (dropped) es_free(dropped);
  zn_handle_destroy(h);
  EXPECT_EQ(server.words(), std::string(kSetUp) + "|TransactionStart");
}

// ------------------------------------------------------------------ local

TEST_F(SessionHandleTest, LocalOperationsOverTheEngine) {
  // Declared before the registration, so that on leaving the scope the registration is undone
  // first and does not outlive the engine it points to.
  zn::fake_store_engine engine;
  zn::scoped_store_engine registered(&engine);
  const std::string tag = engine.put_blob("seventeen bytes..");
  // Storing the same bytes again adds a reference and not a second BLOB: the look-up below finds a
  // reference count of 2 and a length of 17 for the one tag.
  engine.put_blob("seventeen bytes..");
  zn_handle* h = open_local();
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  EXPECT_EQ(engine.counts().sessions, 1);
  EXPECT_EQ(zn_session_handle_get_type(s), ZN_SESSION_HANDLE_TYPE_LOCAL);
  EXPECT_NE(zn_session_handle_get_transaction(s), nullptr);
  EXPECT_EQ(zn_session_handle_get_zarnel(s), zn_handle_get_zarnel(h));
  EXPECT_EQ(zn_session_handle_get_difference_protocol(s), 0u);
  EXPECT_EQ(zn_session_handle_get_compression(s), 0u);
  EXPECT_EQ(zn_session_handle_get_tag_length(s), zn::fake_store_engine::tag_width());
  EXPECT_EQ(zn_session_handle_get_observe(s), nullptr);
  // The bracket has nothing to do locally.
  EXPECT_EQ(text_of(zn_session_handle_start(s)), "");
  EXPECT_EQ(text_of(zn_session_handle_finish(s)), "");

  // One operation at a time, with the grant's words handed to the engine
  // as the caller gave them.
  EXPECT_FALSE(zn_session_handle_in_operation(s));
  // Mode, operation and wait style are all u32, so the compiler would accept them in a wrong
  // order. The three counts below check each in its own place.
  EXPECT_EQ(text_of(zn_session_handle_start_operation(s, nullptr, ZN_ACCESS_EXCLUSIVE_WRITE,
                                                      ZN_OPERATION_VERIFY, ZN_ACCESS_TRY_ONCE)),
            "");
  EXPECT_EQ(engine.counts().last_start_mode, static_cast<u32>(ZN_ACCESS_EXCLUSIVE_WRITE));
  EXPECT_EQ(engine.counts().last_start_operation, static_cast<u32>(ZN_OPERATION_VERIFY));
  EXPECT_EQ(engine.counts().last_start_wait, static_cast<u32>(ZN_ACCESS_TRY_ONCE));
  EXPECT_TRUE(zn_session_handle_in_operation(s));
  EXPECT_EQ(text_of(zn_session_handle_start_operation(s, nullptr, ZN_ACCESS_SHARED_WRITE,
                                                      ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
            "10010: Already in operation.");
  EXPECT_EQ(text_of(zn_session_handle_finish_operation(s)), "");
  EXPECT_FALSE(zn_session_handle_in_operation(s));

  // The amount is signed and added up: 40 and then -15 leave 25. No operation is running at this
  // point, and neither these calls nor the look-ups below need one.
  EXPECT_EQ(text_of(zn_session_handle_add_statistics(s, nullptr, 3, 40)), "");
  EXPECT_EQ(text_of(zn_session_handle_add_statistics(s, nullptr, 3, -15)), "");
  EXPECT_EQ(engine.counts().statistics, 25);

  zn_blob_tag* stored = zn_blob_tag_create(reinterpret_cast<const u8*>(tag.data()), tag.size());
  zn::blob_properties found;
  EXPECT_EQ(text_of(zn_session_handle_find_blob(s, stored, nullptr, &found)), "");
  EXPECT_EQ(found.reference_count, 2u);
  EXPECT_EQ(found.length, 17u);
  EXPECT_EQ(found.header_flags, 0u);
  // Corruption is reported as a flag and not as an error: the look-up of the same tag still
  // succeeds and overwrites the earlier record.
  engine.mark_corrupt(tag);
  EXPECT_EQ(text_of(zn_session_handle_find_blob(s, stored, nullptr, &found)), "");
  EXPECT_EQ(found.header_flags, static_cast<u32>(zn::ZN_BLOB_FLAG_CORRUPT));
  zn_blob_tag_destroy(stored);

  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  EXPECT_EQ(engine.counts().sessions_ended, 1);
  close_local(h);
}

// A tag that is not stored: code 5, the reference line and the tag's hex
// at the pool's width; the caller's record is left alone.
TEST_F(SessionHandleTest, LocalFindUnknownTag) {
  zn::fake_store_engine engine;
  zn::scoped_store_engine registered(&engine);
  zn_handle* h = open_local();
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  u8 bytes[ZN_BLOB_TAG_MAX_WIDTH];
  // Bytes that count up from 0xA0 give the expected text "A0A1A2..." in upper case, so a swapped
  // or dropped byte would show. The whole buffer is filled, but the tag and its hex both stop at
  // the engine's tag width.
  for (u64 i = 0; i < sizeof bytes; i++) bytes[i] = static_cast<u8>(0xA0 + i);
  zn_blob_tag* tag = zn_blob_tag_create(bytes, zn::fake_store_engine::tag_width());
  std::string hex;
  for (u64 i = 0; i < zn::fake_store_engine::tag_width(); i++) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    hex += pair;
  }
  zn::blob_properties found;
  // A marker value: if the failed look-up wrote to the record, 77 would not survive.
  found.length = 77;
  EXPECT_EQ(text_of(zn_session_handle_find_blob(s, tag, nullptr, &found)),
            "5: Internal reference #0896D5CD. | BLOB " + hex + " is not in the zarnel.");
  EXPECT_EQ(found.length, 77u);
  zn_blob_tag_destroy(tag);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  close_local(h);
}

// An engine session that cannot begin: its error with the create's line,
// and no session handle.
TEST_F(SessionHandleTest, LocalCreateFails) {
  zn::fake_store_engine engine;
  zn::scoped_store_engine registered(&engine);
  zn_handle* h = open_local();
  // The failure is set after open_local, so connecting and opening succeed and the session's
  // beginning is what fails.
  zn::fake_store_engine::failures fail;
  fail.session = ZN_ERROR_BUSY;
  engine.set_failures(fail);
  // Any non-null address will do, as it is not dereferenced. It makes the check below prove that a
  // failed create writes NULL to the caller's pointer.
  zn_session_handle* s = reinterpret_cast<zn_session_handle*>(&fail);
  EXPECT_EQ(
      text_of(zn_session_handle_create(h, nullptr, &s)),
      std::to_string(ZN_ERROR_BUSY) + ": Fake session failure. | Error starting new transaction.");
  EXPECT_EQ(s, nullptr);
  // Cleared before close_local, which expects the close to succeed.
  engine.set_failures({});
  close_local(h);
}

// Destroy releases an operation left running, so the engine session ends
// without one (the pool's lock is given back), and a new session can run
// its own.
TEST_F(SessionHandleTest, LocalDestroyFinishesARunningOperation) {
  zn::fake_store_engine engine;
  zn::scoped_store_engine registered(&engine);
  zn_handle* h = open_local();
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  ASSERT_EQ(text_of(zn_session_handle_start_operation(s, nullptr, ZN_ACCESS_SHARED_WRITE,
                                                      ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
            "");
  // No finish_operation comes before this: destroy has to release the operation itself before it
  // ends the engine session.
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  EXPECT_EQ(engine.counts().sessions_ended, 1);
  // The old pointer is dangling after the destroy, and create overwrites it. This second session
  // is also destroyed with its operation running, so the same path is taken twice.
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  EXPECT_EQ(text_of(zn_session_handle_start_operation(s, nullptr, ZN_ACCESS_SHARED_WRITE,
                                                      ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
            "");
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  close_local(h);
}

// The engine session's ending (its work made durable) answers the destroy:
// a failure comes back, and the session is gone all the same.
TEST_F(SessionHandleTest, LocalDestroyAnswersTheSessionsEnding) {
  zn::fake_store_engine engine;
  zn::scoped_store_engine registered(&engine);
  zn_handle* h = open_local();
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  zn::fake_store_engine::failures f;
  // Set after the create, so the session begins normally and fails at its end. The code appears as
  // 10007 in the text.
  f.end = ZN_ERROR_STORE_IO;
  engine.set_failures(f);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "10007: Fake end failure.");
  // A failed destroy has still ended the session and freed the record, so s must not be used or
  // destroyed again.
  EXPECT_EQ(engine.counts().sessions_ended, 1);
  engine.set_failures({});
  close_local(h);
}

// The ZNP4 source's view of a BLOB, read in an operation of its own: the
// record is filled for a stored tag, left alone for an unknown one, and
// the operation is over either way; one already running is not taken over.
TEST_F(SessionHandleTest, BlobPropertiesInAnOperationOfTheirOwn) {
  zn::fake_store_engine engine;
  zn::scoped_store_engine registered(&engine);
  const std::string data = "properties";
  const std::string stored = engine.put_blob(data);
  // The flag makes header_flags non-zero. Otherwise a field that was not copied would look the
  // same as the zeroed record.
  engine.mark_corrupt(stored);
  zn_handle* h = open_local();
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(h, nullptr, &s)), "");
  zn_blob_tag* tag = zn_blob_tag_create(reinterpret_cast<const u8*>(stored.data()), stored.size());
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  zn_blob_tag_to_hex(tag, hex);

  zn_znp_blob_properties p{};
  EXPECT_EQ(text_of(zn_znp_get_blob_properties(s, nullptr, tag, &p)), "");
  EXPECT_STREQ(p.tag, hex);
  EXPECT_EQ(p.reference_count, 1u);
  // "properties" is 10 bytes long and was stored once, hence the reference count of 1 above.
  EXPECT_EQ(p.length, data.size());
  EXPECT_EQ(p.header_flags, static_cast<u32>(zn::ZN_BLOB_FLAG_CORRUPT));
  EXPECT_EQ(p.lookup, 0u);
  EXPECT_FALSE(zn_session_handle_in_operation(s));

  zn_blob_tag* unknown = zn_blob_tag_create(nullptr, stored.size());
  zn_znp_blob_properties untouched{};
  // A marker again: the 5 must still be there after the failed look-up.
  untouched.length = 5;
  const std::string absent = text_of(zn_znp_get_blob_properties(s, nullptr, unknown, &untouched));
  EXPECT_EQ(absent.rfind("5: Internal reference #0896D5CD. | BLOB ", 0), 0u) << absent;
  EXPECT_EQ(untouched.length, 5u);
  // The look-up failed after its operation had started, so this shows that the operation is
  // finished on the error path too.
  EXPECT_FALSE(zn_session_handle_in_operation(s));

  // The look-up only reads.
  EXPECT_EQ(engine.counts().last_start_mode, static_cast<u32>(ZN_ACCESS_SHARED_READ));
  ASSERT_EQ(text_of(zn_session_handle_start_operation(s, nullptr, ZN_ACCESS_SHARED_WRITE,
                                                      ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
            "");
  EXPECT_EQ(text_of(zn_znp_get_blob_properties(s, nullptr, tag, &p)),
            "10010: Already in operation.");
  // The call must return as soon as its own start is refused. Going on to its finish would release
  // the operation that the caller is still using.
  EXPECT_TRUE(zn_session_handle_in_operation(s));
  EXPECT_EQ(text_of(zn_session_handle_finish_operation(s)), "");
  // Asked after the caller's operation is over, so error 10010 cannot come in before the
  // assertion.
  EXPECT_EQ(hx::assertion_message([&] { zn_znp_get_blob_properties(s, nullptr, tag, nullptr); }),
            "NULL blob properties object.");

  zn_blob_tag_destroy(unknown);
  zn_blob_tag_destroy(tag);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
  close_local(h);
}

// ------------------------------------------------------------------ misuse

TEST_F(SessionHandleTest, WrongTypeAndGuardAssertions) {
  SessionServer server;
  server.serve();
  zn_handle* rh = connect_remote(server);
  zn_session_handle* remote = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(rh, nullptr, &remote)), "");

  zn::fake_store_engine engine;
  zn::scoped_store_engine registered(&engine);
  // This refills the info_ that the remote connect used, which is possible because that connect
  // has already completed.
  zn_handle* lh = open_local();
  zn_session_handle* local = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create(lh, nullptr, &local)), "");

  // Used in one row, on the remote session, where the assertion comes before any look-up. Its
  // contents and width therefore do not matter.
  zn_blob_tag* tag = zn_blob_tag_create(nullptr, 16);
  zn::blob_properties found;
  struct Case {
    // The lambdas have different types, and std::function lets one table hold them. They capture
    // by reference and run in the loop below, so both sessions, the tag and the record must still
    // exist then.
    std::function<void()> call;
    const char* text;
  };
  const Case cases[] = {
      {[&] {
         zn_session_handle_start_operation(remote, nullptr, ZN_ACCESS_SHARED_WRITE,
                                           ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
       },
       "Cannot start operation on remote session handle!"},
      {[&] { zn_session_handle_in_operation(remote); },
       "Cannot check operation on remote session handle!"},
      {[&] { zn_session_handle_finish_operation(remote); },
       "Cannot finish operation on remote session handle!"},
      {[&] { zn_session_handle_add_statistics(remote, nullptr, 1, 1); },
       "Cannot add statisitics to remote session handle!"},
      {[&] { zn_session_handle_find_blob(remote, tag, nullptr, &found); },
       "Cannot find BLOB on remote session handle!"},
      {[&] { zn_session_handle_set_observe(remote, nullptr); },
       "Cannot set observe on remote session handle!"},
      {[&] { zn_session_handle_get_transaction(remote); }, "Not a local session handle!"},
      {[&] { zn_session_handle_get_zarnel(remote); }, "Cannot get host zarnel on remote handle!"},
      {[&] { zn_session_handle_has_feature(local, ZN_SERVER_FEATURES_ZNP4); },
       "Cannot check supported features on a local session handle"},
      {[&] { zn_session_handle_get_client(local); }, "Not a remote session handle!"},
      {[&] { zn_session_handle_check(nullptr); }, "NULL session handle"},
  };
  // The texts are compared in full, so a change to an assertion's wording has to be made here as
  // well. The clean-up that follows expects no errors, which also shows that the failed calls left
  // both sessions usable.
  for (const Case& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.text);
  zn_blob_tag_destroy(tag);

  EXPECT_EQ(text_of(zn_session_handle_destroy(local, nullptr)), "");
  close_local(lh);
  EXPECT_EQ(text_of(zn_session_handle_destroy(remote, nullptr)), "");
  EXPECT_EQ(text_of(zn_handle_end(rh)), "");
  zn_handle_destroy(rh);
  server.join();
}

}  // namespace
