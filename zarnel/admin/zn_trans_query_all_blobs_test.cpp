// QueryAllBLOBs: the server half over the fake maintenance port's query
// iterator against the client half (a batch, a start tag, a maximum of 0
// answering only the width, an empty store's uncounted end entry), the
// requests the server refuses while it keeps serving, and the client
// against scripted replies whose channels do not back their count; a
// bounded fuzz of both (random requests to the server, random answers to
// the client).
#include "zarnel/admin/zn_trans_query_all_blobs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "halvex/net/hx_transact.h"
#include "testsupport/test_size.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_query_all_blobs_server.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_trans_query_all_blobs_test {

using zn_admin_testing::be;
using zn_admin_testing::FakeMaintenance;
using zn_admin_testing::FakeSession;
using zn_admin_testing::Served;
using zn_admin_testing::write_request;
using zn_session_testing::CapturedLog;
using zn_session_testing::text_of;

// A 20-byte tag that sorts by n.
std::string tag(u64 n) {
  char text[21];
  std::snprintf(text, sizeof text, "q%019lu", static_cast<unsigned long>(n));
  return text;
}

std::string tag_of(const zn::blob_attributes& a) {
  return std::string(reinterpret_cast<const char*>(a.tag), a.tag_length);
}

class QueryAllBlobsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }

  Served serve(zn::session_port* session = nullptr) {
    zn::session_port* s = session ? session : &session_;
    return Served(
        [this, s](transact_t* t) { return zn_trans_query_all_blobs_server(t, log_.get(), s); });
  }
  void add_rows(u64 n) {
    for (u64 i = 0; i < n; i++) port_.query_rows.push_back(FakeMaintenance::attributes(tag(i), i));
  }

  FakeMaintenance port_;
  FakeSession session_{&port_};
  CapturedLog log_;
};

// Both halves: every field of each record, from the first BLOB or from a
// start tag, cut at the maximum; a maximum of 0 never reaches the store.
TEST_F(QueryAllBlobsTest, HalvesListFromAStartTagUpToTheMaximum) {
  add_rows(5);
  struct Case {
    const char* name;
    std::string start;
    u32 maximum;
    std::vector<u64> expected;
    int iterators;
  } cases[] = {
      {"all", "", 1024, {0, 1, 2, 3, 4}, 1}, {"from the third", tag(2), 1024, {2, 3, 4}, 1},
      {"two of five", "", 2, {0, 1}, 1},     {"exactly five", "", 5, {0, 1, 2, 3, 4}, 1},
      {"maximum 0", "", 0, {}, 0},           {"past the last", tag(9), 10, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_.clear();
    Served served = serve();
    std::vector<zn::blob_attributes> out;
    u32 width = 0;
    ASSERT_EQ(text_of(zn_trans_query_all_blobs_client(
                  served.client(), reinterpret_cast<const u8*>(c.start.data()),
                  static_cast<u32>(c.start.size()), c.maximum, &out, &width)),
              "");
    served.finish();
    EXPECT_EQ(width, 20u);
    EXPECT_EQ(port_.count("create_query_iterator"), c.iterators);
    if (c.iterators) EXPECT_EQ(port_.last("create_query_iterator").bytes, c.start);
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); i++) {
      const zn::blob_attributes want =
          FakeMaintenance::attributes(tag(c.expected[i]), c.expected[i]);
      EXPECT_EQ(tag_of(out[i]), tag_of(want));
      EXPECT_EQ(out[i].reference_count, want.reference_count);
      EXPECT_EQ(out[i].length, want.length);
      EXPECT_EQ(out[i].flags, want.flags);
      EXPECT_EQ(out[i].unique_clusters, want.unique_clusters);
      EXPECT_EQ(out[i].lowest_cluster, want.lowest_cluster);
      EXPECT_EQ(out[i].highest_cluster, want.highest_cluster);
      EXPECT_EQ(out[i].value, -1);
    }
  }
}

// The wire itself: a maximum of 0 answers the width and count 0 only; an
// empty store answers one end entry (zero tag, reference count 0) that is
// not counted; a listing cut at the maximum writes no end entry.
TEST_F(QueryAllBlobsTest, EndEntryIsWrittenButNotCounted) {
  FakeMaintenance empty;
  FakeSession empty_session(&empty);
  FakeMaintenance two;
  two.query_rows = {FakeMaintenance::attributes(tag(1), 1), FakeMaintenance::attributes(tag(2), 2)};
  FakeSession two_session(&two);
  struct Case {
    const char* name;
    zn::session_port* session;
    u32 maximum;
    u32 count;
    u64 entries;  // on channels 4 to 11
  } cases[] = {
      {"maximum 0", &empty_session, 0, 0, 0},
      {"empty store", &empty_session, 1024, 0, 1},
      {"two and the end", &two_session, 1024, 2, 3},
      {"cut at the maximum", &two_session, 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served = serve(c.session);
    transact_t* t = served.client();
    write_request(t, {{0, "QueryAllBLOBs"}, {2, be(c.maximum, 4)}});
    tr_wait_eot_x(t);
    EXPECT_EQ(text_of(zn_trans_receive_error(t, 0, 1)), "");
    u32 width = 0;
    u32 count = 0;
    EXPECT_EQ(text_of(tr_read_queued_u32(t, 2, &width)), "");
    EXPECT_EQ(text_of(tr_read_queued_u32(t, 3, &count)), "");
    EXPECT_EQ(width, 20u);
    EXPECT_EQ(count, c.count);
    const u64 sizes[] = {20, 4, 8, 4, 4, 4, 4, 8};
    for (u16 ch = 4; ch <= 11; ch++)
      EXPECT_EQ(tr_bytes_available(t, ch), c.entries * sizes[ch - 4]);
    if (c.entries > c.count) {
      std::string bytes(tr_bytes_available(t, 4), '\0');
      tr_read(t, 4, reinterpret_cast<u8*>(bytes.data()), bytes.size());
      EXPECT_EQ(bytes.substr(bytes.size() - 20), std::string(20, '\0'));
      std::string refs(tr_bytes_available(t, 5), '\0');
      tr_read(t, 5, reinterpret_cast<u8*>(refs.data()), refs.size());
      EXPECT_EQ(refs.substr(refs.size() - 4), be(0, 4));
    }
    tr_end_x(t);
    served.finish();
  }
}

// Requests the server refuses, each answered with its code and no count,
// twice on one connection: the server keeps serving.
TEST_F(QueryAllBlobsTest, ServerRefusesAndKeepsServing) {
  add_rows(3);
  FakeMaintenance failing;
  failing.query_rows = {FakeMaintenance::attributes(tag(1), 1),
                        FakeMaintenance::attributes(tag(2), 2)};
  failing.query_fail_at = 2;
  FakeSession failing_session(&failing);
  FakeSession in_memory(nullptr, true);
  struct Case {
    const char* name;
    zn::session_port* session;
    std::map<u16, std::string> request;
    std::string error;
  } cases[] = {
      {"tag of 31 bytes",
       &session_,
       {{1, std::string(31, 't')}, {2, be(10, 4)}},
       "10018: The specified tag was an incorrect length. Expected 20 characters."},
      {"tag of 21 bytes",
       &session_,
       {{1, tag(1) + "x"}, {2, be(10, 4)}},
       "10018: The specified tag was an incorrect length. Expected 20 characters."},
      {"maximum of 3 bytes", &session_, {{2, "abc"}}, "8: Error receiving maximum BLOB count."},
      {"no maximum", &session_, {}, "8: Error receiving maximum BLOB count."},
      {"iterator fails",
       &failing_session,
       {{2, be(10, 4)}},
       "10017: Transaction has been canceled."},
      {"no maintenance", &in_memory, {{2, be(10, 4)}}, "7: Zarnel feature is not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served = serve(c.session);
    for (int round = 0; round < 2; round++) {
      std::map<u16, std::string> request = c.request;
      request[0] = "QueryAllBLOBs";
      write_request(served.client(), request);
      tr_wait_eot_x(served.client());
      EXPECT_EQ(text_of(zn_trans_receive_error(served.client(), 0, 1)), c.error);
      EXPECT_EQ(tr_bytes_available(served.client(), 3), 0u);
      tr_end_x(served.client());
    }
    served.finish();
    EXPECT_EQ(served.results(), (std::vector<int>{ZN_TRANS_DONE, ZN_TRANS_DONE, -1}));
  }
  EXPECT_EQ(port_.count("create_query_iterator"), 0);
}

// A server terminating during a listing answers 10017 and sends no count.
TEST_F(QueryAllBlobsTest, TerminationEndsTheListing) {
  add_rows(3);
  Served served([this](transact_t* t) {
    zn_progress_testing::stop_here();  // this server thread's own flag
    return zn_trans_query_all_blobs_server(t, log_.get(), &session_);
  });
  std::vector<zn::blob_attributes> out;
  const std::string error =
      text_of(zn_trans_query_all_blobs_client(served.client(), nullptr, 0, 10, &out));
  served.finish();
  EXPECT_EQ(error.substr(0, 6), "10017:");
  EXPECT_TRUE(out.empty());
}

// The client takes entries only when their channels back the count: a
// missing width or count, a width beyond any tag, a count above the
// maximum or short tag, reference or length channels are 10021; the
// optional channels of an older server leave their defaults.
TEST_F(QueryAllBlobsTest, ClientChecksChannelsAgainstTheCount) {
  const std::string tags = tag(1) + tag(2);
  const std::map<u16, std::string> full = {{2, be(20, 4)},
                                           {3, be(2, 4)},
                                           {4, tags},
                                           {5, be(3, 4) + be(4, 4)},
                                           {6, be(5, 8) + be(6, 8)},
                                           {7, be(1, 4) + be(2, 4)},
                                           {8, be(7, 4) + be(8, 4)},
                                           {9, be(9, 4) + be(10, 4)},
                                           {10, be(11, 4) + be(12, 4)},
                                           {11, be(13, 8) + be(14, 8)}};
  auto with = [&](std::map<u16, std::string> changes, std::vector<u16> dropped = {}) {
    std::map<u16, std::string> reply = full;
    for (u16 ch : dropped) reply.erase(ch);
    for (auto& [ch, bytes] : changes) reply[ch] = bytes;
    return reply;
  };
  const std::string width_error = "10021: Error querying BLOB tag width.";
  const std::string count_error = "10021: Error querying BLOB counts.";
  const std::string entries_error = "10021: Error querying BLOB attributes.";
  struct Case {
    const char* name;
    std::map<u16, std::string> reply;
    std::string error;
    bool optional_fields;  // channels 7 to 11 taken
  } cases[] = {
      {"full", full, "", true},
      {"older server", with({}, {7, 8, 9, 10, 11}), "", false},
      {"no width", with({}, {2}), width_error, false},
      {"width of 3 bytes", with({{2, "abc"}}), width_error, false},
      {"width beyond any tag", with({{2, be(65, 4)}}), width_error, false},
      {"no count", with({}, {3}), count_error, false},
      {"count above the maximum", with({{3, be(11, 4)}}), count_error, false},
      {"short tags", with({{4, tags.substr(1)}}), entries_error, false},
      {"short references", with({{5, be(3, 4)}}), entries_error, false},
      {"no lengths", with({}, {6}), entries_error, false},
      {"count of 3", with({{3, be(3, 4)}}), entries_error, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served([&c](transact_t* t) {
      tr_wait_eot_x(t);
      zn_trans_send_error_x(t, 0, 0, 1);
      for (const auto& [ch, bytes] : c.reply) tr_write_x(t, ch, bytes.data(), bytes.size());
      tr_send_eot_x(t);
      tr_end_x(t);
      return ZN_TRANS_DONE;
    });
    std::vector<zn::blob_attributes> out(1);  // a record already there stays
    const std::string error =
        text_of(zn_trans_query_all_blobs_client(served.client(), nullptr, 0, 10, &out));
    served.finish();
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(out.size(), 1u);
      continue;
    }
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(tag_of(out[2]), tag(2));
    EXPECT_EQ(out[2].reference_count, 4u);
    EXPECT_EQ(out[2].length, 6u);
    EXPECT_EQ(out[2].flags, c.optional_fields ? 2u : 0u);
    EXPECT_EQ(out[2].unique_clusters, c.optional_fields ? 8u : 0u);
    EXPECT_EQ(out[2].lowest_cluster, c.optional_fields ? 10u : 0u);
    EXPECT_EQ(out[2].highest_cluster, c.optional_fields ? 12u : 0u);
    EXPECT_EQ(out[2].value, c.optional_fields ? 14 : -1);
  }
}

// The server's error reaches the client as its own and no record is taken.
TEST_F(QueryAllBlobsTest, ClientReturnsTheServersError) {
  add_rows(2);
  Served served = serve();
  std::vector<zn::blob_attributes> out;
  const std::string bad(31, 't');
  EXPECT_EQ(text_of(zn_trans_query_all_blobs_client(
                served.client(), reinterpret_cast<const u8*>(bad.data()), 31, 10, &out)),
            "10018: The specified tag was an incorrect length. Expected 20 characters.");
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(text_of(zn_trans_query_all_blobs_client(served.client(), nullptr, 0, 10, &out)), "");
  EXPECT_EQ(out.size(), 2u);
  served.finish();
}

// Random bytes: empty, `fit` bytes (when given), or a random length.
std::string random_bytes(std::mt19937_64& rng, u64 fit) {
  const u64 pick = rng() % 4;
  std::string b(pick == 0 ? 0 : pick == 1 && fit ? fit : rng() % 48, '\0');
  for (char& c : b) c = static_cast<char>(rng() % 3 == 0 ? rng() : rng() % 4);
  return b;
}

// Random requests: every one is answered (never a close), the store sees
// only start tags of its width, and the server keeps serving.
TEST_F(QueryAllBlobsTest, FuzzServerOverRandomRequests) {
  add_rows(40);
  std::mt19937_64 rng(1067);
  Served served = serve();
  transact_t* t = served.client();
  const int rounds = test_size::Rounds(200);
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    std::map<u16, std::string> request{{0, "QueryAllBLOBs"}};
    if (std::string b = random_bytes(rng, 20); !b.empty()) request[1] = b;
    if (rng() % 2) {
      request[2] = be(rng() % 60, 4);
    } else if (std::string b = random_bytes(rng, 4); !b.empty()) {
      request[2] = b;
    }
    if (rng() % 4 == 0) request[static_cast<u16>(3 + rng() % 9)] = random_bytes(rng, 0);
    write_request(t, request);
    tr_wait_eot_x(t);
    const u64 es = zn_trans_receive_error(t, 0, 1);
    ASSERT_FALSE(tr_has_error(t));
    if (es == 0) {
      u32 width = 0;
      u32 count = 0;
      EXPECT_EQ(text_of(tr_read_queued_u32(t, 2, &width)), "");
      EXPECT_EQ(text_of(tr_read_queued_u32(t, 3, &count)), "");
      EXPECT_LE(count, 40u);
    } else {
      es_free(es);
    }
    tr_end_x(t);
  }
  served.finish();
  for (size_t i = 0; i + 1 < served.results().size(); i++)
    EXPECT_EQ(served.results()[i], ZN_TRANS_DONE);
  for (const auto& call : port_.calls())
    if (call.method == "create_query_iterator" && call.numbers[0])
      EXPECT_EQ(call.bytes.size(), 20u);
}

// Random answers: the client never takes more records than asked for or
// than the channels hold, never reads past them, and the connection stays
// sound.
TEST_F(QueryAllBlobsTest, FuzzClientOverRandomAnswers) {
  std::mt19937_64 rng(1068);
  std::mt19937_64 server_rng(1069);
  Served served([&](transact_t* t) {
    tr_wait_eot_x(t);
    std::mt19937_64& r = server_rng;
    u64 es = r() % 5 == 0 ? es_create(static_cast<u32>(r() % 20000 + 1), "Scripted.") : 0;
    zn_trans_send_error_x(t, es, 0, 1);
    if (es) es_free(es);
    const u32 width = r() % 4 ? 20 : static_cast<u32>(r() % 70);
    const u32 count = static_cast<u32>(r() % 4 ? r() % 6 : r());
    const u64 sizes[] = {width, 4, 8, 4, 4, 4, 4, 8};
    const std::string w = r() % 6 ? be(width, 4) : random_bytes(r, 4);
    const std::string c = r() % 6 ? be(count, 4) : random_bytes(r, 4);
    tr_write_x(t, 2, w.data(), w.size());
    tr_write_x(t, 3, c.data(), c.size());
    for (u16 ch = 4; ch <= 11; ch++) {
      std::string b(r() % 3 ? sizes[ch - 4] * (count % 8) : r() % 90, '\0');
      for (char& x : b) x = static_cast<char>(r());
      if (!b.empty()) tr_write_x(t, ch, b.data(), b.size());
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
  const int rounds = test_size::Rounds(200);
  int taken = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    const u32 maximum = static_cast<u32>(rng() % 8);
    std::vector<zn::blob_attributes> out;
    const u64 es = zn_trans_query_all_blobs_client(served.client(), nullptr, 0, maximum, &out);
    ASSERT_FALSE(tr_has_error(served.client()));
    EXPECT_LE(out.size(), maximum);
    if (es) {
      EXPECT_TRUE(out.empty());
      es_free(es);
    } else {
      taken += !out.empty();
      for (const auto& a : out) {
        EXPECT_GE(a.tag_length, 1u);
        EXPECT_LE(a.tag_length, zn::ZN_MAINTENANCE_TAG_MAX);
      }
    }
  }
  served.finish();
  EXPECT_GT(taken, 0);
}

}  // namespace zn_trans_query_all_blobs_test
