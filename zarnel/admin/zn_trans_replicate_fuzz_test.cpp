// Bounded fuzz of the replication halves: the server halves' parsing over
// requests whose channels have random lengths and contents (now and then
// the width or word a half expects), and the client halves' readers over
// random answers of a scripted server. Every request is answered or the
// connection closed; nothing raises on a request read whole; nothing
// hangs.
//
// Rounds from testsupport/test_size.h.
#include <gtest/gtest.h>
#include <filesystem>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "testsupport/scratch_dir.h"
#include "testsupport/test_size.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_trans_replicate.h"
#include "zarnel/admin/zn_trans_replicate_server.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_trans_replicate_fuzz_test {

using namespace zn_admin_testing;

const char* const kWords[] = {
    "Yes", "No", "BLOB", "File", "RequestObservation", "DontCompress", "DontUpdateRefcounts"};

// Random bytes: empty, a word, `fit` bytes (when given), or a random length.
std::string bytes(std::mt19937_64& rng, u64 fit) {
  switch (rng() % 6) {
    case 0:
      return "";
    case 1:
    case 2:
      return kWords[rng() % std::size(kWords)];
    case 3:
      if (fit) {
        std::string b(fit, '\0');
        for (char& c : b) c = static_cast<char>(rng());
        return b;
      }
      [[fallthrough]];
    default: {
      std::string b(rng() % 48, '\0');
      for (char& c : b) c = static_cast<char>(rng());
      return b;
    }
  }
}

// The width each request channel expects (0: a word or a text).
const std::map<u16, u64> kV1 = {{1, 16}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}};
const std::map<u16, u64> kV2 = {{1, 0},  {2, 16}, {3, 8},  {4, 8},  {5, 0},  {6, 4},  {7, 8},
                                {8, 0},  {9, 0},  {10, 8}, {11, 0}, {12, 4}, {13, 0}, {15, 0},
                                {16, 0}, {17, 0}, {18, 4}, {19, 0}, {20, 4}, {21, 0}, {22, 0}};

class ReplicateFuzz : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  // The file root the server halves resolve names under: an empty one of
  // the test's own, so that random names can reach nothing else.
  void SetUp() override {
    root_ = test_scratch::make_dir("replicate-fuzz-");
    ASSERT_FALSE(root_.empty());
    root_ += "/";
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  int serve(transact_t* t) {
    tr_set_channel_count(t, 32);
    tr_wait_eoc_x(t, 0);
    if (zn_admin_read_word_x(t, 0) == "ReplicateBLOB")
      return zn_trans_replicate_blob_server(t, log.get(), nullptr, &session, nullptr);
    return zn_trans_replicate_blob_v2_server(t, log.get(), nullptr, &session, nullptr,
                                             root_.c_str());
  }
  CapturedLog log;
  FakeSession session;
  std::string root_;
};

TEST_F(ReplicateFuzz, ServerHalvesOverRandomRequests) {
  std::mt19937_64 rng(32);
  std::unique_ptr<Served> served;
  int closed = 0, answered = 0;
  const int n = test_size::Rounds(200);
  for (int round = 0; round < n; round++) {
    SCOPED_TRACE(round);
    const bool v1 = rng() % 2;
    if (!served) served = std::make_unique<Served>([&](transact_t* t) { return serve(t); });
    transact_t* t = served->client();
    tr_set_channel_count(t, 32);
    std::map<u16, std::string> request{{0, v1 ? "ReplicateBLOB" : "ReplicateBLOBV2"}};
    for (const auto& [ch, fit] : v1 ? kV1 : kV2) request[ch] = bytes(rng, fit);
    write_request(t, request);
    tr_wait_eot_x(t);
    const bool answer = tr_bytes_available(t, 0) + tr_bytes_available(t, 1) != 0;
    tr_end_x(t);
    if (!answer) {
      served->join();
      ASSERT_EQ(served->results().back(), ZN_TRANS_CLOSE);
      served.reset();
      closed++;
      continue;
    }
    answered++;
  }
  if (served) {
    served->finish();
    for (size_t i = 0; i + 1 < served->results().size(); i++)
      EXPECT_EQ(served->results()[i], ZN_TRANS_DONE);
  }
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(closed > 0 || n < 50);
}

// A scripted server's random answer on channels 0 to 5, sometimes a
// well-formed status first.
void random_answer(std::mt19937_64& rng, transact_t* t) {
  tr_wait_eot_x(t);
  u16 first = 0;
  if (rng() % 2) {
    u64 es = rng() % 2 ? es_create(static_cast<u32>(rng() % 20000), "Scripted.") : 0;
    zn_trans_send_error_x(t, es, 0, 1);
    if (es) es_free(es);
    first = 2;
  }
  for (u16 ch = first; ch <= 5; ch++) {
    const std::string b = rng() % 5 == 0 ? std::string(209 * (rng() % 3), 'o') : bytes(rng, 0);
    if (!b.empty()) tr_write_x(t, ch, b.data(), b.size());
  }
  tr_send_eot_x(t);
  tr_end_x(t);
}

TEST_F(ReplicateFuzz, ClientReadersOverRandomAnswers) {
  std::mt19937_64 rng(33);
  std::mt19937_64 server_rng(34);
  ServedClient served([&](transact_t* t) {
    random_answer(server_rng, t);
    return ZN_TRANS_DONE;
  });
  transact_t* t = served.transaction();
  const std::string tag(16, '\x21');
  zn_replicate_v2_request request;
  request.source.path = "/a";
  request.target.path = "b";
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  for (int round = 0; round < test_size::Rounds(160); round++) {
    SCOPED_TRACE(round);
    std::string out;
    hx_observe_t* o = rng() % 2 ? observe : nullptr;
    const u64 es = rng() % 2 ? zn_trans_replicate_blob_client(
                                   t, static_cast<u32>(rng() % 16),
                                   reinterpret_cast<const u8*>(tag.data()), 16, &out, o)
                             : zn_trans_replicate_blob_v2_client(t, request, &out, o);
    if (es) es_free(es);
    ASSERT_TRUE(zn_client_is_connected(served.client()));
  }
  hx_observe_destroy(observe);
  served.finish();
}

}  // namespace zn_trans_replicate_fuzz_test
