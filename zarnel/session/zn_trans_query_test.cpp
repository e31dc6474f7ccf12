// QueryBLOB, QueryBLOBLength, RetrieveLocalBLOB, StoreLocalBLOB and
// StoreParsedTag over a connected transaction package: the client halves
// against scripted servers (one table per transaction of the replies a
// server may send), the server halves against the real client halves and a
// scripted client sending malformed requests, over the fake engine's store
// and files beneath a FileWriteRoot in a fresh directory.
#include "zarnel/session/zn_trans_query.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_query_server.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "testsupport/scratch_dir.h"

namespace {

using zn_session_testing::CapturedLog;
using zn_session_testing::Halves;
using zn_session_testing::text_of;

// Builds the wire form of a number: n bytes, highest first, filled from the last byte backwards
// while v is shifted down. be(3, 4) is 00 00 00 03. A width under eight drops the high bytes and a
// width over eight gains leading zeros, so be(1, 9) is a well-formed number of the wrong size,
// which the failure cases need.
std::string be(u64 v, int n) {
  std::string b(n, '\0');
  for (int i = n - 1; i >= 0; i--, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
  return b;
}

// Reads a file whole for comparison. A file that cannot be opened gives "<absent>", so a test can
// tell a file that was never made from one that was made empty, which gives "".
std::string file_text(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<absent>";
  std::string text;
  char b[4096];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) text.append(b, n);
  close(fd);
  return text;
}

// Returns void because the ASSERT macros leave the function without a value. A failed one ends
// this helper only and the calling test carries on, though it is then marked as failed.
void put_file(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// A scripted server: waits for the client's EOT, writes the channels given
// (a status of 0 unless channels 0 or 1 are given), EOT, end.
void reply(transact_t* t, const std::map<u16, std::string>& channels, bool status = true) {
  // The whole request has to arrive before anything is answered, so the reply cannot overtake the
  // client while it is still sending.
  tr_wait_eot_x(t);
  // Channel 0 in the map replaces the default status. A case that scripts a refusal gives the raw
  // code on 0 and its text on 1. With `status` false neither is written, and the client meets an
  // EOT with no status at all.
  if (status && !channels.count(0)) zn_trans_send_error_x(t, 0, 0, 1);
  for (const auto& [ch, bytes] : channels) tr_write_x(t, ch, bytes.data(), bytes.size());
  tr_send_eot_x(t);
  // Ending the transaction here lets a script call reply again on the same connection to serve the
  // client's next request.
  tr_end_x(t);
}

// The caller owns the result and releases it with zn_server_features_destroy. The "off" form still
// makes a features object, naming a different feature, so those cases test a missing feature and
// not a null pointer.
zn_server_features* features_with_statistics(bool on) {
  return zn_server_features_create(
      nullptr, 0, on ? "ZN_SERVER_FEATURES_STORE_OPERATION_STATISTICS" : "ZN_SERVER_FEATURES_ZNP4");
}

// ------------------------------------------------------------------ client halves

class QueryClient : public ::testing::Test {
 protected:
  // Runs once for the suite, before its first test, and not before each one. The server suite
  // below makes the same call in the same process.
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  const std::string tag = std::string(16, '\x5a');
  const u8* tag_bytes() const { return reinterpret_cast<const u8*>(tag.data()); }
};

TEST_F(QueryClient, QueryBlobReplies) {
  // A complete answer. Channel 2 holds the reference count and 3 the length, then come flags,
  // unique, lowest and highest on 4 to 7, and last on 8. The length and last take eight bytes, the
  // others four. Every value differs, so two channels read in the wrong order would show in the
  // figures.
  const std::map<u16, std::string> good = {{2, be(3, 4)}, {3, be(1234, 8)}, {4, be(1, 4)},
                                           {5, be(2, 4)}, {6, be(5, 4)},    {7, be(9, 4)},
                                           {8, be(77, 8)}};
  // The count and the length are required: a wrong size there is an error and resets every figure.
  // The later ones are optional one by one: a wrong size leaves that figure at its default, 0, or
  // all bits set (18446744073709551615) for the last one, and the call still succeeds.
  struct Case {
    const char* name;
    std::map<u16, std::string> change;  // replaces channels of `good`
    std::string error;
    std::string figures;  // "count length flags unique lowest highest last"
  } cases[] = {
      {"whole reply", {}, "", "3 1234 1 2 5 9 77"},
      {"short reference count",
       {{2, be(3, 3)}},
       "10021: Error retrieving BLOB reference count.",
       "0 0 0 0 0 0 18446744073709551615"},
      {"long length",
       {{3, be(1, 9)}},
       "10021: Error retrieving BLOB length.",
       "0 0 0 0 0 0 18446744073709551615"},
      {"later figures of the wrong size",
       {{4, be(1, 2)}, {5, ""}, {6, be(1, 5)}, {7, be(1, 8)}, {8, be(1, 4)}},
       "",
       "3 1234 0 0 0 0 18446744073709551615"},
      {"refused",
       {{0, be(5, 4)}, {1, "BLOB 5a is not in the zarnel."}},
       "5: BLOB 5a is not in the zarnel.",
       "0 0 0 0 0 0 18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<u16, std::string> channels = good;
    // Overlays the case on the good reply, so the refused case still carries valid figures on
    // channels 2 to 8. Its expected zeros show that the client takes no figures after a bad
    // status.
    for (const auto& [ch, bytes] : c.change) channels[ch] = bytes;
    Halves halves([&](transact_t* t) { reply(t, channels); });
    // Starting from 9, a value no default uses, shows that the client sets every output on failure
    // too and does not leave the caller's old contents behind.
    u32 count = 9, flags = 9, unique = 9, lowest = 9, highest = 9;
    u64 length = 9, last = 9;
    EXPECT_EQ(
        text_of(zn_trans_query_blob_client(halves.client(), tag_bytes(), tag.size(), &count,
                                           &length, &flags, &unique, &lowest, &highest, &last)),
        c.error);
    EXPECT_EQ(std::to_string(count) + " " + std::to_string(length) + " " + std::to_string(flags) +
                  " " + std::to_string(unique) + " " + std::to_string(lowest) + " " +
                  std::to_string(highest) + " " + std::to_string(last),
              c.figures);
  }
}

TEST_F(QueryClient, QueryBlobLengthReplies) {
  // The answer word must match as a whole: "YesNo" and a "No" trailed by 300 spaces both fail. The
  // length matters only after "Yes", so "No" without channel 3 is a good answer, while "Yes" with
  // a four-byte length is an error.
  struct Case {
    std::map<u16, std::string> channels;
    std::string error;
    bool exists;
    u64 length;
  } cases[] = {
      {{{2, "Yes"}, {3, be(4097, 8)}}, "", true, 4097},
      {{{2, "No"}, {3, be(0, 8)}}, "", false, 0},
      {{{2, "No"}}, "", false, 0},
      {{{2, "Yes"}, {3, be(1, 4)}}, "10021: Error retrieving BLOB length.", false, 0},
      {{{2, "YesNo"}, {3, be(1, 8)}}, "10021: Error retrieving BLOB length.", false, 0},
      {{{2, ""}}, "10021: Error retrieving BLOB length.", false, 0},
      {{{2, "No" + std::string(300, ' ')}}, "10021: Error retrieving BLOB length.", false, 0},
  };
  for (const Case& c : cases) {
    // The word is cut to eight characters because one case is 302 bytes long and would flood the
    // trace.
    SCOPED_TRACE(c.channels.at(2).substr(0, 8));
    Halves halves([&](transact_t* t) { reply(t, c.channels); });
    // These start as the opposite of the failure result, so the expected false and 0 can only come
    // from the client having written them.
    bool exists = true;
    u64 length = 1;
    EXPECT_EQ(text_of(zn_trans_query_blob_length_client(halves.client(), tag_bytes(), tag.size(),
                                                        &exists, &length)),
              c.error);
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(length, c.length);
  }
}

// The StoreLocalBLOB client against servers answering with each tag and
// counter shape; the tag is zeroed after any failure.
TEST_F(QueryClient, StoreLocalBlobReplies) {
  // Three eight-byte numbers, 24 bytes in all, of which the third is read as unique_after. The
  // short case cuts one byte off the end, leaving 23.
  const std::string counters = be(100, 8) + be(60, 8) + be(30, 8);
  // Counters are a bonus and the tag is not. Missing or short counters only leave the statistics
  // invalid, with no error and the tag kept. A tag that is not 16 bytes fails the call, even when
  // good counters come with it.
  struct Case {
    const char* name;
    bool feature;
    std::map<u16, std::string> channels;
    bool status;
    std::string error;
    bool tag_kept;
    bool valid;
  } cases[] = {
      {"tag and counters", true, {{2, tag}, {3, counters}}, true, "", true, true},
      {"counters without the feature", false, {{2, tag}, {3, counters}}, true, "", true, false},
      {"short counters", true, {{2, tag}, {3, counters.substr(0, 23)}}, true, "", true, false},
      {"short tag",
       true,
       {{2, tag.substr(0, 15)}, {3, counters}},
       true,
       "10021: The server sent a BLOB tag of 15 bytes, 16 expected.",
       false,
       false},
      {"no tag",
       true,
       {},
       true,
       "10021: The server sent a BLOB tag of 0 bytes, 16 expected.",
       false,
       false},
      {"refused",
       true,
       {{0, be(11, 4)}, {1, "No FileWriteRoot."}, {2, tag}},
       true,
       "11: No FileWriteRoot.",
       false,
       false},
      {"EOT only",
       true,
       {},
       false,
       "10021: Malformed error code returned by server. | Network connection lost.",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Halves halves([&](transact_t* t) { reply(t, c.channels, c.status); });
    zn_server_features* features = features_with_statistics(c.feature);
    zn_trans_file_request file;
    file.path = "/files/in";
    zn_trans_filter_request filter;
    zn_trans_store_options options;
    u8 got[32];
    // The 0xEE fill makes a zeroed tag distinguishable from a buffer the client never touched.
    // Only the first 16 bytes are offered to the client and compared.
    std::memset(got, 0xEE, sizeof got);
    zn_operation_statistics statistics;
    EXPECT_EQ(text_of(zn_trans_store_local_blob_client(halves.client(), features, &file, &filter,
                                                       &options, got, 16, 16, &statistics)),
              c.error);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 16),
              c.tag_kept ? tag : std::string(16, '\0'));
    EXPECT_EQ(statistics.valid, c.valid);
    // The counters have meaning only when `valid` is set, so they are read under that condition
    // alone. 30 is the third number of `counters`.
    if (c.valid) {
      EXPECT_EQ(statistics.unique_after, 30u);
    }
    zn_server_features_destroy(features);
  }
}

// The request's channels exactly as the wire carries them.
TEST_F(QueryClient, LocalRequestsCarryTheirFields) {
  std::map<u16, std::string> seen;
  auto record = [&](transact_t* t) {
    tr_wait_eot_x(t);
    // Looks at channels 0 to 12, because 12 is the highest one either request uses. A request that
    // gains a channel needs this bound raised, or the new channel would go unseen.
    for (u16 ch = 0; ch < 13; ch++) {
      u64 n = 0;
      void* data = tr_read_available_x(t, ch, &n);
      // Only channels that carried data get a key. Comparing the whole map therefore also proves
      // that nothing was sent on the other channels looked at.
      if (data) seen[ch] = std::string(static_cast<char*>(data), n);
      // The buffer returned by the read belongs to the caller and is freed on every pass, after
      // its bytes have been copied into the map.
      mb_free(data);
    }
    zn_trans_send_error_x(t, 0, 0, 1);
    // The store client fails without a 16-byte tag on this channel. The retrieve request gets the
    // same bytes and still succeeds, so one script can serve both.
    tr_write_x(t, 2, tag.data(), tag.size());
    tr_send_eot_x(t);
    tr_end_x(t);
  };
  // The numbers are all different so that a value on the wrong channel shows. The retrieve sends
  // the BLOB range 3 and 5 on channels 4 and 5 and the file offset 7 on channel 9. The file length
  // 9 appears only in the store request.
  zn_trans_file_request file;
  file.path = "/files/f";
  file.file_offset = 7;
  file.length = 9;
  file.block_size = 4096;
  file.direct_io = false;
  file.socket_allowed = true;
  file.truncate = true;
  {
    Halves halves(record);
    EXPECT_EQ(text_of(zn_trans_retrieve_local_blob_client(halves.client(), &file, tag_bytes(),
                                                          tag.size(), true, 3, 5, true)),
              "");
  }
  // Offsets and lengths travel as eight-byte binary numbers, but the block size travels as decimal
  // text and the switches as "Yes" or "No". "RandomAccess" on channel 3 comes from the range
  // argument being true.
  EXPECT_EQ(seen, (std::map<u16, std::string>{{0, "RetrieveLocalBLOB"},
                                              {1, tag},
                                              {2, "/files/f"},
                                              {3, "RandomAccess"},
                                              {4, be(3, 8)},
                                              {5, be(5, 8)},
                                              {6, "Yes"},
                                              {7, "No"},
                                              {8, "4096"},
                                              {9, be(7, 8)},
                                              {10, "Yes"},
                                              {11, "Yes"}}));
  // Both requests use the same low channel numbers, so a key left from the retrieve could stand in
  // for a channel the store failed to send.
  seen.clear();
  // Filter type 3 goes out on channel 8 as four binary bytes, and the shift 513 on channel 2 as
  // text. The expected type is built with an explicit length because its literal begins with zero
  // bytes and would otherwise end at once.
  zn_trans_filter_request filter{3, 513};
  zn_trans_store_options options{true, true, false, true};
  u8 got[16];
  zn_operation_statistics statistics;
  {
    Halves halves(record);
    // The features pointer may be null: the request still goes out in full and the tag is still
    // taken from the reply.
    EXPECT_EQ(text_of(zn_trans_store_local_blob_client(halves.client(), nullptr, &file, &filter,
                                                       &options, got, 16, 16, &statistics)),
              "");
  }
  EXPECT_EQ(seen, (std::map<u16, std::string>{{0, "StoreLocalBLOB"},
                                              {1, "/files/f"},
                                              {2, "513"},
                                              {3, "Yes"},
                                              {4, be(7, 8)},
                                              {5, be(9, 8)},
                                              {6, "No"},
                                              {7, "4096"},
                                              {8, std::string("\0\0\0\x03", 4)},
                                              {9, "No"},
                                              {10, "Yes"},
                                              {11, "Yes"},
                                              {12, "Yes"}}));
}

// A refused increment ends its transaction too: the next request on the
// connection is served.
TEST_F(QueryClient, StoreParsedTagEndsItsTransactionWhateverTheAnswer) {
  // All three counters are zero, yet the second call must report them as valid. Validity depends
  // on the 24 bytes being there and not on their values.
  const std::string counters = be(0, 8) + be(0, 8) + be(0, 8);
  // Two transactions on one connection: a refusal, then a success that carries nothing but
  // counters. If the client left the first transaction open after its error, the second request
  // would not get its answer.
  Halves halves([&](transact_t* t) {
    reply(t, {{0, be(5, 4)}, {1, "BLOB 5a is not in the zarnel."}});
    reply(t, {{2, counters}});
  });
  zn_server_features* features = features_with_statistics(true);
  zn_operation_statistics statistics;
  EXPECT_EQ(text_of(zn_trans_store_parsed_tag_client(halves.client(), features, tag_bytes(),
                                                     tag.size(), 3, false, &statistics)),
            "5: BLOB 5a is not in the zarnel.");
  EXPECT_FALSE(statistics.valid);
  EXPECT_EQ(text_of(zn_trans_store_parsed_tag_client(halves.client(), features, tag_bytes(),
                                                     tag.size(), 3, true, &statistics)),
            "");
  EXPECT_TRUE(statistics.valid);
  zn_server_features_destroy(features);
}

TEST_F(QueryClient, FlagWordsAndObservationItems) {
  // The conversion leaves the word unchanged in both directions. The value has bits 31, 10 and 0
  // set and reads differently from either end, so a swapped byte order or a lost high bit would
  // show.
  EXPECT_EQ(zn_trans_blob_flags_to_wire(0x80000401u), 0x80000401u);
  EXPECT_EQ(zn_trans_blob_flags_from_wire(0x80000401u), 0x80000401u);
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  hx_observe_set_value(observe, "Filename", "/f", 0);
  hx_observe_set_value(observe, "Use Direct IO", "True", 0);
  hx_observe_set_value(observe, "Kept", "1", 0);
  // "Filter" was never published: that is the error; the others go.
  EXPECT_NE(text_of(zn_trans_store_observation_clear(observe)).find("\"Filter\""),
            std::string::npos);
  // Three items were set and two of them cleared, so one remains. Clearing went on past the
  // missing "Filter" and left alone an item that is not its own.
  EXPECT_EQ(hx_observe_count(observe), 1u);
  hx_observe_destroy(observe);
}

// ------------------------------------------------------------------ server halves

// The fake store with one opened pool and a session on it, and a
// FileWriteRoot in a fresh directory.
class QueryServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override {
    // The order matters: the pool must be open before a session begins on it, and TearDown undoes
    // the steps in reverse. ASSERT stops the setup at the first failure, before a null pool or
    // session is used.
    ASSERT_EQ(engine.create_pool("/stores/fake", nullptr, &pool), 0u);
    ASSERT_EQ(pool->open(0, 0, nullptr), 0u);
    ASSERT_EQ(pool->begin_session(nullptr, &session), 0u);
    // The fake's tags are the MD5 of the data: with a tag that is the hash
    // of the data, a verified retrieve checks the bytes written against it.
    zn_settings_set_integer(pool->settings(), ZN_SETTING_BLOBTag, 0);
    // 3004 bytes with a recognisable end, so ranges near offset 3000 are easy to check by eye. The
    // size is no multiple of 512 (5 x 512 + 444), which leaves a partial block at the end of a
    // whole retrieve.
    blob = std::string(3000, 'b') + "tail";
    tag = engine.put_blob(blob);
    std::string pattern = test_scratch::path("zn_trans_query_XXXXXX");
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer.
    // The name of the new directory is then in `pattern`.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base = pattern;
    root = base + "/files/";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    // A link beneath the root that points out of it, at a name the fixture never creates. A
    // retrieve that followed the link would make that file, and the refusal test looks for it.
    ASSERT_EQ(symlink((base + "/outside").c_str(), (root + "link").c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(session->end(), 0u);
    EXPECT_EQ(pool->close(false, nullptr), 0u);
    pool->destroy();
    // Taken once the session and the pool are gone, so every test in the suite also proves that
    // each stream it opened was destroyed and that the fake saw no misuse. The engine is a member
    // of the fixture and is still alive here.
    const zn::fake_engine_counts c = engine.counts();
    EXPECT_EQ(c.streams, c.streams_destroyed);
    EXPECT_EQ(c.misuses, 0);
    std::filesystem::remove_all(base);
  }
  const u8* tag_bytes() const { return reinterpret_cast<const u8*>(tag.data()); }

  // Runs one server half on the far end while `client` runs here.
  int serve(const std::function<int(transact_t*)>& half,
            const std::function<void(transact_t*)>& client, const char* host = "127.0.0.1") {
    // -1 is neither of the results expected of a half, 0 or 2, so a half that never ran cannot
    // pass for one that did.
    int result = -1;
    {
      Halves halves([&](transact_t* t) { result = half(t); }, host);
      client(halves.client());
    }
    return result;
  }
  int retrieve_half(transact_t* t) {
    return zn_trans_retrieve_local_blob_server(t, log.get(), session, pool->settings(),
                                               root.c_str());
  }
  int store_half(transact_t* t) {
    return zn_trans_store_local_blob_server(t, log.get(), session, root.c_str());
  }

  // The pool and the session are plain pointers into this engine and are released in TearDown,
  // which runs before the members are destroyed.
  zn::fake_store_engine engine;
  zn::pool_port* pool = nullptr;
  zn::session_port* session = nullptr;
  CapturedLog log;
  std::string blob;  // stored under `tag`
  std::string tag;
  std::string base;  // the fresh directory
  std::string root;  // base/files/
};

TEST_F(QueryServer, QueriesOfStoredUnknownAndMisshapenTags) {
  // The right width but never stored. For a query this is an ordinary answer, count 0 and "absent"
  // with a good status, whereas a retrieve of the same tag is refused with code 5.
  const std::string unknown(tag.size(), '\x01');
  struct Case {
    std::string tag;
    std::string error;
    std::string figures;
  } cases[] = {
      {tag, "", "1 3004 0 1 1 1 18446744073709551615 exists 3004"},
      {unknown, "", "0 0 0 0 0 0 18446744073709551615 absent 0"},
      {tag.substr(1), "10021: Internal reference #CDD74710. | Error retrieving BLOB tag.", ""},
      {tag + "x", "10021: Internal reference #CDD74710. | Error retrieving BLOB tag.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.figures);
    const u8* bytes = reinterpret_cast<const u8*>(c.tag.data());
    std::string figures;
    // Both queries on one connection: a refused query leaves it serving.
    Halves halves([&](transact_t* t) {
      // The halves must run in the order of the client's calls below. Both return 0 for a tag of
      // the wrong width too, and only because of that can the second query be served.
      EXPECT_EQ(zn_trans_query_blob_server(t, log.get(), session), 0);
      EXPECT_EQ(zn_trans_query_blob_length_server(t, log.get(), session), 0);
    });
    u32 count, flags, unique, lowest, highest;
    u64 length, last;
    EXPECT_EQ(
        text_of(zn_trans_query_blob_client(halves.client(), bytes, c.tag.size(), &count, &length,
                                           &flags, &unique, &lowest, &highest, &last)),
        c.error);
    bool exists = false;
    u64 size = 0;
    const std::string length_error = text_of(
        zn_trans_query_blob_length_client(halves.client(), bytes, c.tag.size(), &exists, &size));
    if (c.error.empty()) {
      EXPECT_EQ(length_error, "");
      figures = std::to_string(count) + " " + std::to_string(length) + " " + std::to_string(flags) +
                " " + std::to_string(unique) + " " + std::to_string(lowest) + " " +
                std::to_string(highest) + " " + std::to_string(last) + " " +
                (exists ? "exists " : "absent ") + std::to_string(size);
      EXPECT_EQ(figures, c.figures);
    } else {
      EXPECT_EQ(length_error, "10021: Internal reference #AE3C3442. | Error retrieving BLOB tag.");
    }
  }
  // Two tags of the right width, each queried twice, make 4. The tags that were one byte short or
  // long were refused before the store was asked.
  EXPECT_EQ(engine.counts().queries, 4);
}

// A whole BLOB, a range, a range past the end, and the truncate flag.
TEST_F(QueryServer, RetrievesIntoFilesBeneathTheRoot) {
  // A range is cut at the end of the BLOB: 3000 with length 100 gives the four bytes "tail", and
  // 4000 gives an empty file, not a missing one. Writing 3004 bytes at offset 2 ends at 3006, so
  // an old file of 5000 bytes keeps its last 1994 unless truncation is asked for.
  struct Case {
    const char* name;
    bool range;
    u64 offset, length, file_offset;
    bool truncate;
    std::string before;  // the file's bytes before; "<absent>": none
    std::string after;
  } cases[] = {
      {"whole", false, 0, 0, 0, false, "<absent>", blob},
      {"whole at an offset over a longer file", false, 0, 0, 2, false, std::string(5000, 'x'),
       "xx" + blob + std::string(5000 - 3006, 'x')},
      {"truncated", false, 0, 0, 2, true, std::string(5000, 'x'), "xx" + blob},
      {"range", true, 2998, 4, 0, false, "<absent>", "bbta"},
      {"range cut at the end", true, 3000, 100, 0, false, "<absent>", "tail"},
      {"range past the end", true, 4000, 100, 0, false, "<absent>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root + "out";
    // All cases share one path, so what the last case wrote has to go first. The result is ignored
    // because the first case has nothing to remove.
    unlink(path.c_str());
    if (c.before != "<absent>") put_file(path, c.before);
    zn_trans_file_request file;
    file.path = path.c_str();
    file.file_offset = c.file_offset;
    file.truncate = c.truncate;
    EXPECT_EQ(serve([&](transact_t* t) { return retrieve_half(t); },
                    [&](transact_t* t) {
                      // Verification is asked for only with whole BLOBs. The tag is the hash of
                      // all the data, so the bytes of a range would not match it.
                      EXPECT_EQ(text_of(zn_trans_retrieve_local_blob_client(
                                    t, &file, tag_bytes(), tag.size(), c.range, c.offset, c.length,
                                    !c.range)),
                                "");
                    }),
              0);
    EXPECT_EQ(file_text(path), c.after);
    struct stat st;
    // The mode is checked only when the server made the file. In the other cases put_file had
    // already created it with 0600, and the check would prove nothing about the server.
    if (c.before == "<absent>" && stat(path.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// Retrieves that fail with a status: the file is left as it was (or never
// made), and the connection goes on.
TEST_F(QueryServer, RetrieveRefusals) {
  engine.put_blob("corrupt");
  const std::string corrupt_tag = zn::fake_store_engine::tag_of("corrupt");
  // Damages the stored bytes while the tag stays that of the original text, so the store still
  // finds the BLOB and only the hash check can notice.
  engine.flip(corrupt_tag);
  const std::string unknown(tag.size(), '\x01');
  const std::string prefix = "11: The path \"";
  struct Case {
    const char* name;
    std::string path;
    std::string tag;
    std::string error_start;
  } cases[] = {
      {"unknown tag", root + "out", unknown, "5: BLOB 0101"},
      {"outside the root", base + "/out", tag, prefix + base + "/out\" cannot be used: it is not"},
      {"through a symlink", root + "link", tag, prefix + root + "link\" cannot be used: it is a"},
      {"dot dot", root + "../out", tag, prefix + root + "../out\" cannot be used: it has"},
      {"standard output", "-", tag, prefix + "-\" cannot be used: standard"},
      {"verified damaged data", root + "out", corrupt_tag, "6: Final hash check failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zn_trans_file_request file;
    file.path = c.path.c_str();
    std::string error;
    // Each of these refusals must return 0: the error travels in the status and the connection
    // stays open.
    EXPECT_EQ(serve([&](transact_t* t) { return retrieve_half(t); },
                    [&](transact_t* t) {
                      error = text_of(zn_trans_retrieve_local_blob_client(
                          t, &file, reinterpret_cast<const u8*>(c.tag.data()), c.tag.size(), false,
                          0, 0, true));
                    }),
              0);
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    // The damaged BLOB is left out because its hash is complete only once the data has been
    // written, so a file may exist by then. The other refusals must come before the file is
    // created.
    if (c.tag != corrupt_tag) {
      EXPECT_EQ(file_text(root + "out"), "<absent>");
    }
    EXPECT_EQ(file_text(base + "/outside"), "<absent>");
  }
}

// A write that fails while the stream goes on (the file size limit here):
// the write thread's error is the status, after the pieces before it were
// written whole, and the retrieve ends with its stream.
TEST_F(QueryServer, RetrieveWriteFailureIsTheStatus) {
  // Three MiB and seven bytes, well past the one MiB limit set below, so that data is still coming
  // from the store when the write fails.
  const std::string large(3 * 1048576 + 7, 'q');
  const std::string large_tag = engine.put_blob(large);
  const std::string out = root + "limited";
  zn_trans_file_request file;
  file.path = out.c_str();
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Only the soft limit is lowered. A process may raise that again up to its hard limit without
  // privileges, which the restoring call after the retrieve relies on.
  struct rlimit limited = before;
  limited.rlim_cur = 1048576;
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with "File too large" instead. This has to be in place before the limit is
  // lowered.
  void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string error;
  const int result = serve([&](transact_t* t) { return retrieve_half(t); },
                           [&](transact_t* t) {
                             error = text_of(zn_trans_retrieve_local_blob_client(
                                 t, &file, reinterpret_cast<const u8*>(large_tag.data()),
                                 large_tag.size(), false, 0, 0, true));
                           });
  // The limit covers the whole process, server threads included, so it is put back before anything
  // is judged. Keep ASSERT out of the stretch since it was lowered: an early return there would
  // leave later tests under the limit.
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  signal(SIGXFSZ, handler);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error.rfind("11: ", 0), 0u) << error;
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  EXPECT_NE(error.find("Error retrieving BLOB to file \"" + out + "\"."), std::string::npos)
      << error;
  // Everything up to the limit is there and nothing beyond it: the data before the failure was
  // written in full and the file was not removed.
  EXPECT_EQ(file_text(out), large.substr(0, 1048576));
}

// Malformed requests: each fault logged, EOT only, the connection closed;
// the client reads a malformed status and nothing is written.
TEST_F(QueryServer, MalformedRetrieveRequests) {
  // Channels 4 and 5 are absent because a request of type "File" has no range. The "RandomAccess"
  // case adds channel 4 alone and so fails for want of channel 5.
  const std::string out = root + "out";
  const std::map<u16, std::string> good = {{0, "RetrieveLocalBLOB"},
                                           {1, tag},
                                           {2, out},
                                           {3, "File"},
                                           {6, "Yes"},
                                           {7, "Yes"},
                                           {8, "512"},
                                           {9, be(0, 8)},
                                           {10, "No"},
                                           {11, "No"}};
  // Several cases sit just past a limit: a path of 4097 bytes against 4096, and a word of 3 + 253
  // = 256 bytes against 255. Numbers must parse to their end, so "4096x" is refused, and so is 513
  // as a block size.
  struct Case {
    std::map<u16, std::string> change;
    std::string line;  // the Severe line logged
  } cases[] = {
      {{{9, be(0, 4)}}, "Error retrieving file offset details."},
      {{{1, tag.substr(2)}}, "Error retrieving BLOB tag."},
      {{{3, "Range"}}, "Error retrieving file request type."},
      {{{3, "File" + std::string(300, ' ')}}, "Error retrieving file request type."},
      {{{3, "RandomAccess"}, {4, be(0, 8)}}, "Error retrieving random access details."},
      {{{6, "Maybe"}}, "Error retrieving integrity check setting."},
      {{{7, "Sometimes"}}, "Error retrieving direct I/O flag."},
      {{{8, "0"}}, "Error retrieving optimum block transfer size."},
      {{{8, "513"}}, "Error retrieving optimum block transfer size."},
      {{{8, "4096x"}}, "Error retrieving optimum block transfer size."},
      {{{2, root + std::string(4097 - root.size(), 'a')}},
       "Error retrieving file path: longer than 4096 bytes."},
      {{{11, "Yes" + std::string(253, ' ')}}, "The word on channel 11 is longer than 255 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::map<u16, std::string> channels = good;
    for (const auto& [ch, bytes] : c.change) channels[ch] = bytes;
    std::string error;
    EXPECT_EQ(serve([&](transact_t* t) { return retrieve_half(t); },
                    [&](transact_t* t) {
                      // The channels are written by hand because these shapes have to reach the
                      // server exactly as the case gives them, without the real client half
                      // building the request.
                      for (const auto& [ch, bytes] : channels)
                        tr_write_x(t, ch, bytes.data(), bytes.size());
                      tr_send_eot_x(t);
                      tr_wait_eot_x(t);
                      error = text_of(zn_trans_receive_error(t, 0, 1));
                      tr_end_x(t);
                    }),
              2);
    EXPECT_EQ(error, "10021: Malformed error code returned by server. | Network connection lost.");
    EXPECT_NE(log.text().find("S: " + c.line), std::string::npos) << log.text();
    EXPECT_EQ(file_text(out), "<absent>");
  }
}

TEST_F(QueryServer, LocalFilesOnlyForAClientOnTheServersOwnAddress) {
  const std::string in = root + "in";
  // The file exists beneath the root, so the path gives no cause for refusal. The address alone
  // decides, and a retrieve that got through would overwrite "data".
  put_file(in, "data");
  zn_trans_file_request file;
  file.path = in.c_str();
  zn_trans_filter_request filter;
  zn_trans_store_options options;
  u8 got[16];
  zn_operation_statistics statistics;
  std::string error;
  EXPECT_EQ(serve([&](transact_t* t) { return store_half(t); },
                  [&](transact_t* t) {
                    error = text_of(zn_trans_store_local_blob_client(
                        t, nullptr, &file, &filter, &options, got, 16, 16, &statistics));
                  },
                  "127.0.0.2"),
            2);
  EXPECT_EQ(error, "10024: Transaction Store Local from 127.0.0.1 is not allowed.");
  EXPECT_EQ(serve([&](transact_t* t) { return retrieve_half(t); },
                  [&](transact_t* t) {
                    error = text_of(zn_trans_retrieve_local_blob_client(
                        t, &file, tag_bytes(), tag.size(), false, 0, 0, false));
                  },
                  "127.0.0.2"),
            2);
  EXPECT_EQ(error, "10024: Transaction Retrieve Local from 127.0.0.1 is not allowed.");
  EXPECT_EQ(file_text(in), "data");
  // Neither request got as far as opening a stream on the store.
  EXPECT_EQ(engine.counts().streams, 0);
}

TEST_F(QueryServer, StoresFilesBeneathTheRoot) {
  const std::string in = root + "in";
  const std::string data = "0123456789abcdefghij";
  put_file(in, data);
  // A length of 0 means up to the end of the file, so offset 15 of 20 bytes stores "fghij". Offset
  // 3 with length 5 stores "34567". A length that runs past the end is cut there without an error.
  struct Case {
    const char* name;
    u64 offset, length;
    u16 shift;
    u32 type;
    std::string stored;
  } cases[] = {
      {"whole file", 0, 0, 0, 1, data},
      {"segment", 3, 5, 0, 1, "34567"},
      {"to the end from an offset", 15, 0, 7, 3, "fghij"},
      {"segment past the end", 15, 100, 0, 1, "fghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zn_trans_file_request file;
    file.path = in.c_str();
    file.file_offset = c.offset;
    file.length = c.length;
    zn_trans_filter_request filter{c.type, c.shift};
    zn_trans_store_options options{true, false, true, false};
    u8 got[16];
    zn_operation_statistics statistics;
    zn_server_features* features = features_with_statistics(true);
    EXPECT_EQ(serve([&](transact_t* t) { return store_half(t); },
                    [&](transact_t* t) {
                      EXPECT_EQ(
                          text_of(zn_trans_store_local_blob_client(
                              t, features, &file, &filter, &options, got, 16, 16, &statistics)),
                          "");
                    }),
              0);
    zn_server_features_destroy(features);
    // The fake's tag is the hash of the data, so a matching tag proves exactly which bytes of the
    // file were stored.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 16),
              zn::fake_store_engine::tag_of(c.stored));
    EXPECT_TRUE(statistics.valid);
    // The input counter covers the segment stored, 5 bytes for "34567", and not the whole file.
    EXPECT_EQ(statistics.input, c.stored.size());
    // What the store was really given, after the request went through both halves. The shift and
    // the filter type differ in the third case, so swapping them would be caught.
    const zn::store_stream_options o = engine.last_store_options();
    EXPECT_EQ(o.filter_type, c.type);
    EXPECT_EQ(o.filter_argument, c.shift);
    EXPECT_TRUE(o.check_data);
    EXPECT_TRUE(o.skip_compression);
    EXPECT_FALSE(o.skip_deduplication);
  }
  // The file reads reached the pool's counts.
  EXPECT_GT(engine.counts().statistics, 0);
}

// A shift that does not parse stores unshifted data with a Warning; an
// empty filter-type channel stores with filter type 1.
TEST_F(QueryServer, StoreRequestDefaults) {
  const std::string in = root + "in";
  put_file(in, "data");
  u8 got[16] = {};
  EXPECT_EQ(serve([&](transact_t* t) { return store_half(t); },
                  [&](transact_t* t) {
                    // 70000 does not fit the 16 bits of a shift, whose highest value is 65535.
                    // Channels 3 and 6 to 12 are not sent at all, and the request is still served
                    // with defaults. The offset and length on 4 and 5 are sent because a store
                    // without them is malformed.
                    const std::map<u16, std::string> channels = {
                        {0, "StoreLocalBLOB"}, {1, in}, {2, "70000"}, {4, be(0, 8)}, {5, be(0, 8)}};
                    for (const auto& [ch, bytes] : channels)
                      tr_write_x(t, ch, bytes.data(), bytes.size());
                    tr_send_eot_x(t);
                    tr_wait_eot_x(t);
                    EXPECT_EQ(text_of(zn_trans_receive_error(t, 0, 1)), "");
                    // Checks the size of the tag before reading that many bytes into the fixed
                    // buffer.
                    EXPECT_EQ(tr_bytes_available(t, 2), 16u);
                    tr_read(t, 2, got, 16);
                    tr_end_x(t);
                  }),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 16), zn::fake_store_engine::tag_of("data"));
  EXPECT_NE(log.text().find("W: Shift argument is invalid. The data will not be shifted."),
            std::string::npos)
      << log.text();
  const zn::store_stream_options o = engine.last_store_options();
  EXPECT_EQ(o.filter_type, 1u);
  EXPECT_EQ(o.filter_argument, 0u);
  EXPECT_FALSE(o.check_data);
}

TEST_F(QueryServer, StoreRefusalsAndMalformedRequests) {
  const std::string in = root + "in";
  put_file(in, "data");
  // Nothing opens this FIFO for writing. A plain blocking open for reading would wait for ever, so
  // the test shows that the server refuses it without getting stuck.
  ASSERT_EQ(mkfifo((root + "fifo").c_str(), 0600), 0);
  // Result 0 marks a refusal: the request was well formed but its path is not allowed. Result 2
  // marks a malformed request, which closes the connection. The "dot dot" path leads back to the
  // permitted file and is refused all the same.
  struct Case {
    const char* name;
    std::map<u16, std::string> change;
    int result;
    std::string error_start;  // the client's
  } cases[] = {
      {"outside the root", {{1, base + "/outside"}}, 0, "11: The path \""},
      {"through a symlink", {{1, root + "link"}}, 0, "11: The path \""},
      {"dot dot", {{1, root + "../files/in"}}, 0, "11: The path \""},
      {"standard input", {{1, "-"}}, 0, "11: The path \"-\""},
      {"a FIFO", {{1, root + "fifo"}}, 0, "11: The path \""},
      {"over 4096 bytes", {{1, root + std::string(4097 - root.size(), 'a')}}, 2, "10021"},
      {"short offset", {{4, be(0, 7)}}, 2, "10021"},
      {"no length", {{5, ""}}, 2, "10021"},
      {"block size 0", {{7, "0"}}, 2, "10021"},
      {"block size over 255 bytes", {{7, std::string(256, '5')}}, 2, "10021"},
      {"short filter type", {{8, std::string(3, '\0')}}, 2, "10021"},
      {"direct I/O word", {{6, "Perhaps"}}, 2, "10021"},
      {"shift over 255 bytes", {{2, std::string(256, '1')}}, 2, "10021"},
      {"flag word over 255 bytes", {{12, "No" + std::string(254, ' ')}}, 2, "10021"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid request on its own, so that the one channel a case changes is what causes its
    // failure.
    std::map<u16, std::string> channels = {
        {0, "StoreLocalBLOB"}, {1, in},       {2, "0"},  {3, "No"},
        {4, be(0, 8)},         {5, be(0, 8)}, {6, "No"}, {7, "512"}};
    for (const auto& [ch, bytes] : c.change) channels[ch] = bytes;
    std::string error;
    std::string tag_sent;
    EXPECT_EQ(serve([&](transact_t* t) { return store_half(t); },
                    [&](transact_t* t) {
                      for (const auto& [ch, bytes] : channels)
                        tr_write_x(t, ch, bytes.data(), bytes.size());
                      tr_send_eot_x(t);
                      tr_wait_eot_x(t);
                      error = text_of(zn_trans_receive_error(t, 0, 1));
                      u64 n = 0;
                      if (void* data = tr_read_available_x(t, 2, &n)) {
                        tag_sent.assign(static_cast<char*>(data), n);
                        mb_free(data);
                      }
                      tr_end_x(t);
                    }),
              c.result);
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    // A refusal sent as a status still fills the tag channel, with 16 zero bytes. A malformed
    // request gets nothing there, as it is answered with EOT only.
    EXPECT_EQ(tag_sent, c.result == 0 ? std::string(16, '\0') : "");
  }
  // No case got as far as a store stream that then had to be cancelled.
  EXPECT_EQ(engine.counts().cancels, 0);
}

}  // namespace

namespace {

// Reference increments through both halves on one connection: refusals
// leave it serving; malformed requests close it without a status.
TEST_F(QueryServer, StoreParsedTagAddsReferences) {
  // A local object that the engine points to while the test runs. The engine belongs to the
  // fixture and outlives it, so the pointer is taken back at the end of the test, before TearDown
  // uses the engine again.
  zn::fake_parsed_side side(&engine);
  engine.set_parsed_side(&side);
  engine.put_blob("corrupt");
  const std::string corrupt_tag = zn::fake_store_engine::tag_of("corrupt");
  // Sets the corrupt flag, where the retrieve test damages the data itself. The flag refuses a new
  // reference unless the client allows corrupt BLOBs.
  engine.mark_corrupt(corrupt_tag);
  const std::string unknown(tag.size(), '\x01');
  zn_server_features* features = features_with_statistics(true);
  // The input counter is the length times the references added: 3 x 3004 = 9012 for the first case
  // and 2 x 7 = 14 for "corrupt". The two tag refusals leave the statistics invalid, so their 0 is
  // not compared.
  struct Case {
    std::string tag;
    u32 count;
    bool allow_corrupt;
    std::string error;
    u64 input;  // the counters' input bytes, when valid: length x count
  } cases[] = {
      {tag, 3, false, "", 3 * blob.size()},
      {unknown, 1, false, "5: BLOB 01010101010101010101010101010101 is not in the zarnel.", 0},
      {corrupt_tag, 1, false, "6: Blob corrupt flag set.", 0},
      {corrupt_tag, 2, true, "", 14},
  };
  int served = 0;
  {
    // Serves exactly one transaction per case. If the loop count and the client's calls below
    // disagreed, one side would be left waiting for the other. `served` counts the halves that
    // returned 0, refusals included.
    Halves halves([&](transact_t* t) {
      for (size_t i = 0; i < std::size(cases); i++)
        served += zn_trans_store_parsed_tag_server(t, log.get(), session) == 0;
    });
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      zn_operation_statistics statistics;
      EXPECT_EQ(text_of(zn_trans_store_parsed_tag_client(
                    halves.client(), features, reinterpret_cast<const u8*>(c.tag.data()),
                    c.tag.size(), c.count, c.allow_corrupt, &statistics)),
                c.error);
      EXPECT_EQ(statistics.valid, c.error.empty());
      if (statistics.valid) {
        EXPECT_EQ(statistics.input, c.input);
      }
    }
  }
  // Read after the inner block, when the Halves object is gone and the far end no longer changes
  // the count.
  EXPECT_EQ(served, 4);
  zn::fake_blob held;
  ASSERT_TRUE(engine.get_blob(tag, &held));
  // A stored BLOB starts with one reference. This one gained 3 and holds 4. The corrupt one gained
  // 2 and holds 3, as its refused increment added nothing.
  EXPECT_EQ(held.references, 4u);
  ASSERT_TRUE(engine.get_blob(corrupt_tag, &held));
  EXPECT_EQ(held.references, 3u);

  // The count must be exactly four bytes: three are too few, and eight are refused even though the
  // value 1 would fit. A tag is refused one byte short as well as 300 bytes too long.
  struct Malformed {
    std::map<u16, std::string> channels;
    std::string line;
  } malformed[] = {
      {{{1, tag}, {2, be(1, 3)}}, "Error retrieving increment count."},
      {{{1, tag}, {2, be(1, 8)}}, "Error retrieving increment count."},
      {{{1, tag.substr(1)}, {2, be(1, 4)}}, "The server received a malformed tag."},
      {{{1, tag + std::string(300, 'x')}, {2, be(1, 4)}}, "The server received a malformed tag."},
      {{{1, tag}, {2, be(1, 4)}, {3, "Yes" + std::string(253, 'x')}},
       "The word on channel 3 is longer than 255 bytes."},
  };
  for (const Malformed& m : malformed) {
    SCOPED_TRACE(m.line);
    std::string error;
    EXPECT_EQ(
        serve(
            [&](transact_t* t) { return zn_trans_store_parsed_tag_server(t, log.get(), session); },
            [&](transact_t* t) {
              tr_write_string_eoc_x(t, 0, "StoreParsedTag");
              for (const auto& [ch, bytes] : m.channels)
                tr_write_x(t, ch, bytes.data(), bytes.size());
              tr_send_eot_x(t);
              tr_wait_eot_x(t);
              error = text_of(zn_trans_receive_error(t, 0, 1));
              tr_end_x(t);
            }),
        2);
    EXPECT_EQ(error, "10021: Malformed error code returned by server. | Network connection lost.");
    EXPECT_NE(log.text().find("S: " + m.line), std::string::npos);
  }
  ASSERT_TRUE(engine.get_blob(tag, &held));
  // Still 4: none of the malformed requests, each of them naming this tag in some form, added a
  // reference before it was rejected.
  EXPECT_EQ(held.references, 4u);
  zn_server_features_destroy(features);
  engine.set_parsed_side(nullptr);
}

}  // namespace
