// Bounded fuzz of this folder's halves: the server halves' argument
// parsing over requests whose channels have random lengths and contents
// (now and then the width a half expects, so the deeper checks are met),
// and the client halves' readers over random answers of a scripted
// server. Every request is answered or the connection closed as the half
// says; the fake port only ever sees arguments that passed the checks;
// no half raises on a request it could read whole; nothing hangs.
//
// Rounds from testsupport/test_size.h; ZN_ADMIN_FUZZ_ROUNDS for more.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "testsupport/test_size.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_trans_compact.h"
#include "zarnel/admin/zn_trans_compact_server.h"
#include "zarnel/admin/zn_trans_defrag.h"
#include "zarnel/admin/zn_trans_defrag_server.h"
#include "zarnel/admin/zn_trans_delete_blob.h"
#include "zarnel/admin/zn_trans_delete_blob_server.h"
#include "zarnel/admin/zn_trans_failure.h"
#include "zarnel/admin/zn_trans_failure_server.h"
#include "zarnel/admin/zn_trans_flush.h"
#include "zarnel/admin/zn_trans_flush_server.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_admin_fuzz_test {

using namespace zn_admin_testing;

int rounds(int full) {
  const char* env = getenv("ZN_ADMIN_FUZZ_ROUNDS");
  return env ? atoi(env) : test_size::Rounds(full);
}

// Random bytes: empty, the width `fit` (when given), or a random length;
// yes/no words now and then.
std::string bytes(std::mt19937_64& rng, u64 fit) {
  switch (rng() % 6) {
    case 0:
      return "";
    case 1:
      return rng() % 2 ? "Yes" : "No";
    case 2:
    case 3:
      if (fit) {
        std::string b(fit, '\0');
        for (char& c : b) c = static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 3);
        return b;
      }
      [[fallthrough]];
    default: {
      std::string b(rng() % 40, '\0');
      for (char& c : b) c = static_cast<char>(rng());
      return b;
    }
  }
}

struct Kind {
  const char* name;
  std::map<u16, u64> fits;  // the argument channels and the width each expects
};

const Kind kKinds[] = {
    {"Flush", {{1, 4}, {2, 3}}},
    {"defrag", {{1, 4}}},
    {"DeleteBLOB", {{1, 20}, {2, 4}, {3, 3}, {4, 2}}},
    {"FailureSet", {{1, 0}}},
    {"FailureUnSet", {}},
    {"Compact", {{1, 1}, {2, 1}}},
};

class AdminFuzz : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  // Dispatches on the wire name, as the server loop does.
  int serve(transact_t* t) {
    tr_wait_eoc_x(t, 0);
    const std::string name = zn_admin_read_word_x(t, 0);
    if (name == "Flush") return zn_trans_flush_server(t, log.get(), &session);
    if (name == "defrag") return zn_trans_defrag_server(t, log.get(), &session);
    if (name == "DeleteBLOB") return zn_trans_delete_blob_server(t, log.get(), &session);
    if (name == "FailureSet") return zn_trans_failure_set_server(t, log.get());
    if (name == "FailureUnSet") return zn_trans_failure_unset_server(t, log.get());
    return zn_trans_compact_server(t, log.get(), &session);
  }
  CapturedLog log;
  FakeMaintenance port;
  FakeSession session{&port};
};

TEST_F(AdminFuzz, ServerHalvesOverRandomRequests) {
  std::mt19937_64 rng(66);
  std::unique_ptr<Served> served;
  int closed = 0, answered = 0;
  for (int round = 0; round < rounds(240); round++) {
    SCOPED_TRACE(round);
    const Kind& kind = kKinds[rng() % std::size(kKinds)];
    if (!served) served = std::make_unique<Served>([&](transact_t* t) { return serve(t); });
    transact_t* t = served->client();
    std::map<u16, std::string> request{{0, kind.name}};
    for (const auto& [ch, fit] : kind.fits) request[ch] = bytes(rng, fit);
    if (rng() % 4 == 0) request[static_cast<u16>(5 + rng() % 10)] = bytes(rng, 0);
    write_request(t, request);
    tr_wait_eot_x(t);
    if (tr_bytes_available(t, 0) + tr_bytes_available(t, 1) == 0) {
      // Closed without an answer: the server's loop ends.
      tr_end_x(t);
      served->join();
      ASSERT_EQ(served->results().back(), ZN_TRANS_CLOSE);
      served.reset();
      closed++;
      continue;
    }
    tr_end_x(t);
    answered++;
  }
  if (served) {
    served->finish();
    for (size_t i = 0; i + 1 < served->results().size(); i++)
      EXPECT_EQ(served->results()[i], ZN_TRANS_DONE);
  }
  // What reached the store passed the checks.
  for (const Call& call : port.calls()) {
    if (call.method == "flush") {
      EXPECT_LE(call.numbers[0], ZN_TRANS_FLUSH_MASK_LIMIT);
    } else if (call.method == "delete_blob") {
      EXPECT_EQ(call.bytes.size(), 20u);
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(closed > 0 || rounds(240) < 100);
}

// A scripted server's random answer: channels 0 to 5 of random lengths,
// sometimes a well-formed status or record first; then EOT.
void random_answer(std::mt19937_64& rng, transact_t* t, bool wait_for_client) {
  if (wait_for_client) tr_wait_eot_x(t);
  u16 first = 0;  // the first channel still open for random bytes
  if (rng() % 3 == 0) {
    u64 es = rng() % 2 ? es_create(static_cast<u32>(rng() % 20000), "Scripted.") : 0;
    if (rng() % 2) {
      zn_trans_send_error_x(t, es, 0, 1);
      first = 2;
    } else if (u64 failed = zn_trans_write_error(t, 0, es)) {
      es_free(failed);
    }
    if (es) es_free(es);
  }
  for (u16 ch = first; ch <= 5; ch++) {
    const std::string b = bytes(rng, ch >= 3 ? 8 : 4);
    if (!b.empty()) tr_write_x(t, ch, b.data(), b.size());
  }
  tr_send_eot_x(t);
  if (!wait_for_client) tr_wait_eot_x(t);
  tr_end_x(t);
}

TEST_F(AdminFuzz, ClientReadersOverRandomAnswers) {
  std::mt19937_64 rng(67);
  std::mt19937_64 server_rng(68);
  const char* statistics = zn_server_features_name(ZN_SERVER_FEATURES_DELETE_OPERATION_STATISTICS);
  ServedClient served(
      [&](transact_t* t) {
        // Compact's client sends its EOT only when it closes: that server
        // answers at once.
        tr_wait_eoc_x(t, 0);
        random_answer(server_rng, t, zn_admin_read_word_x(t, 0) != "Compact");
        return ZN_TRANS_DONE;
      },
      statistics);
  transact_t* t = served.transaction();
  const std::string bytes20(20, '\x33');
  zn_blob_tag* tag = zn_blob_tag_create(reinterpret_cast<const u8*>(bytes20.data()), 20);
  for (int round = 0; round < rounds(160); round++) {
    SCOPED_TRACE(round);
    const int kind = static_cast<int>(rng() % 5);
    u64 es = 0;
    switch (kind) {
      case 0:
        es = zn_trans_flush_client(t, static_cast<u32>(rng() % 2048), rng() % 2);
        break;
      case 1:
        es = zn_trans_defrag_client(t, static_cast<u32>(rng()));
        break;
      case 2: {
        zn_operation_statistics out;
        es = zn_trans_delete_blob_client(served.client(), rng() % 2, tag, zn::delete_options{},
                                         &out);
        break;
      }
      case 3:
        es = zn_trans_failure_set_client(t, "a=1");
        break;
      default: {
        // The compact object against a server that answers at once and
        // ends: every reader meets the random bytes, then the end.
        zn_trans_compact* c = nullptr;
        es = zn_trans_compact_create(t, 0, &c);
        bool started = false;
        for (int i = 0; i < 3 && !es && !zn_trans_compact_is_closed(c); i++)
          es = zn_trans_compact_receive_status(c, &started);
        zn_trans_compact_statistics figures;
        if (!es && !zn_trans_compact_is_closed(c))
          es = zn_trans_compact_get_statistics(c, &figures);
        if (!zn_trans_compact_is_closed(c)) es = es_merge(es, zn_trans_compact_close(c));
        zn_trans_compact_destroy(c);
        break;
      }
    }
    const std::string answer = text_of(es);
    ASSERT_FALSE(tr_has_error(t)) << "the connection broke, kind " << kind << ": " << answer << " "
                                  << es_text(tr_get_error(t), ES_LAYOUT_LINE);
  }
  zn_blob_tag_destroy(tag);
}

}  // namespace zn_admin_fuzz_test
