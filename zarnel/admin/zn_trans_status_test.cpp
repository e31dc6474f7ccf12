// Status over a connected pair: the half's own values and the sets its
// gather hands it, a gather error, a requester that stops reading while the
// server mutex stays free for other connections, and the client's reply
// decoder against hostile replies.
#include "zarnel/admin/zn_trans_status.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_trans_observe.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_status_server.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_open_server.h"

namespace zn_trans_status_test {

using namespace zn_admin_testing;

// The records of `pairs` as the server packs one connection's values.
std::string packed(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [d, v] : pairs) {
    hx_observe_pair p{};
    d.copy(p.description, sizeof p.description - 1);
    v.copy(p.value, sizeof p.value - 1);
    out.append(reinterpret_cast<const char*>(&p), sizeof p);
  }
  return out;
}

// The observe object's values packed as the server loop's gather packs them.
std::string packed_observe(hx_observe_t* o) {
  rope* r = nullptr;
  u32 length = 0;
  EXPECT_EQ(hx_trans_observe_pack(o, &length, &r), 0u);
  std::string out(rope_cstr(r), length);
  rope_destroy(r);
  return out;
}

class Status : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  CapturedLog log;
};

TEST_F(Status, AnswersItsOwnValuesAndEverySetGathered) {
  const zn_status_values other = {{"Virtual Server ID", "vs1"},
                                  {"Server Transaction Type", "Idle"}};
  Served served([&](transact_t* t) {
    return zn_trans_status_server(t, log.get(), true, [&, t](std::vector<std::string>* sets) {
      sets->push_back(packed_observe(tr_get_observe(t)));
      sets->push_back(packed(other));
      return u64{0};
    });
  });
  std::vector<zn_status_values> sets;
  ASSERT_EQ(text_of(zn_trans_status_client(served.client(), &sets)), "");
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_NE(zn_status_find(sets[0], ZN_STATUS_STORE_OPEN), nullptr);
  EXPECT_EQ(*zn_status_find(sets[0], ZN_STATUS_STORE_OPEN), "Yes");
  EXPECT_EQ(*zn_status_find(sets[0], ZN_STATUS_SERVER_STATE), "Running");
  EXPECT_EQ(sets[1], other);
  // The connection goes on.
  EXPECT_EQ(text_of(zn_trans_status_client(served.client(), &sets)), "");
  served.finish();
  EXPECT_EQ(served.results(), (std::vector<int>{ZN_TRANS_DONE, ZN_TRANS_DONE, -1}));
}

TEST_F(Status, AGatherErrorIsAnsweredAndClosesTheConnection) {
  Served served([&](transact_t* t) {
    return zn_trans_status_server(t, log.get(), false, [](std::vector<std::string>* sets) {
      sets->push_back(packed({{"a", "b"}}));
      return es_create(10009, "Out of observers.");
    });
  });
  std::vector<zn_status_values> sets;
  EXPECT_EQ(text_of(zn_trans_status_client(served.client(), &sets)), "10009: Out of observers.");
  EXPECT_TRUE(sets.empty());
  served.join();
  EXPECT_EQ(served.results(), std::vector<int>{ZN_TRANS_CLOSE});
}

// The requester stops reading a reply far beyond what the sockets between
// the two ends buffer, so the half's writes block. The server mutex its
// gather took is free all the while: another connection is served, and
// the stalled reply arrives whole once the requester reads again.
TEST_F(Status, ARequesterThatStopsReadingHoldsNothingOfTheServer) {
  constexpr int kSets = 64;
  constexpr int kRecords = 1200;  // 64 x 1200 x 209 bytes: about 16 MB
  std::mutex server_mutex;
  std::promise<void> gathered;
  Served served([&](transact_t* t) {
    return zn_trans_status_server(t, log.get(), false, [&](std::vector<std::string>* sets) {
      std::lock_guard<std::mutex> lock(server_mutex);
      for (int i = 0; i < kSets; i++) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int r = 0; r < kRecords; r++)
          pairs.emplace_back("Set " + std::to_string(i) + " item " + std::to_string(r),
                             std::to_string(i * kRecords + r));
        sets->push_back(packed(pairs));
      }
      gathered.set_value();
      return u64{0};
    });
  });
  write_request(served.client(), {{0, "Status"}});
  gathered.get_future().wait();
  {
    // What a connect or a disconnect takes while the reply is stalled.
    std::lock_guard<std::mutex> lock(server_mutex);
    Served other([&](transact_t* t) { return zn_trans_ping_server(t, log.get()); });
    EXPECT_EQ(text_of(zn_trans_ping_client(other.client())), "");
    other.finish();
  }
  std::vector<zn_status_values> sets;
  tr_wait_eot_x(served.client());
  ASSERT_EQ(text_of(zn_trans_receive_error(served.client(), 0, 1)), "");
  ASSERT_EQ(text_of(zn_trans_status_read_reply(served.client(), &sets)), "");
  tr_end_x(served.client());
  ASSERT_EQ(sets.size(), static_cast<size_t>(kSets));
  for (int i : {0, kSets - 1}) {
    ASSERT_EQ(sets[i].size(), static_cast<size_t>(kRecords));
    EXPECT_EQ(sets[i][kRecords - 1].first, "Set " + std::to_string(i) + " item 1199");
    EXPECT_EQ(sets[i][kRecords - 1].second, std::to_string(i * kRecords + kRecords - 1));
  }
  served.finish();
}

TEST_F(Status, TheDecoderRefusesHostileReplies) {
  const std::string one = packed({{"Zarnel Open?", "No"}});
  const struct Case {
    const char* name;
    std::map<u16, std::string> reply;  // channels the scripted server writes
    std::string answer;
    size_t sets;
  } cases[] = {
      {"one set", {{2, be(one.size(), 4)}, {3, one}, {4, "\x01"}}, "", 1},
      {"an empty set", {{2, be(0, 4)}, {4, std::string(1, '\1')}}, "", 1},
      {"the oldest format",
       {{2, be(one.size(), 4)}, {3, one}, {4, "\x01"}, {5, "x"}},
       // The error stack keeps the text's line break as a blank.
       "4294967295: Cannot process Zarnel v2.7 or earlier server status. In order to receive "
       "status, please install Zarnel v2.8 or greater.",
       0},
      {"nothing on channel 2",
       {},
       "10021: Network transaction error. | Network connection lost.",
       0},
      {"a length beyond the values",
       {{2, be(one.size() + 209, 4)}, {3, one}, {4, "\x01"}},
       "10021: Network transaction error. | Network connection lost.",
       0},
      {"part of a record",
       {{2, be(100, 4)}, {3, one.substr(0, 100)}, {4, "\x01"}},
       "10021: Network transaction error. | Network connection lost.",
       0},
      {"more sets announced than lengths",
       {{2, be(one.size(), 4)}, {3, one}, {4, "\x01\x01"}},
       "10021: Network transaction error. | Network connection lost.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served([&](transact_t* t) {
      tr_wait_eot_x(t);
      zn_trans_send_error_x(t, 0, 0, 1);
      for (const auto& [ch, bytes] : c.reply) tr_write_eoc_x(t, ch, bytes.data(), bytes.size());
      tr_send_eot_x(t);
      tr_end_x(t);
      return ZN_TRANS_DONE;
    });
    std::vector<zn_status_values> sets;
    EXPECT_EQ(text_of(zn_trans_status_client(served.client(), &sets)), c.answer);
    EXPECT_EQ(sets.size(), c.sets);
    served.finish();
  }
}

}  // namespace zn_trans_status_test
