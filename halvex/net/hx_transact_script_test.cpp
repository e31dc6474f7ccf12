// A scripted peer plays random valid sequences (channels, EOC and EOT
// orders, rope or raw writes, an early close) against a reader that uses
// tr_read_exact, tr_read_rope_x and tr_wait_eoc_x. The reader never hangs
// (a connection deadline bounds every wait), errors stay sticky, and parcel
// memory is back to 0 after each tr_end.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"

namespace {

struct Write {
  u16 channel;
  std::string bytes;
  bool as_rope;
  bool eoc;
};

struct Script {
  std::vector<std::vector<Write>> transactions;
  i64 close_after = -1;  // the peer closes after this many writes (-1 never)
};

Script make_script(u32 seed) {
  std::mt19937 rng(seed);
  Script s;
  u32 total = 0;
  int count = 1 + int(rng() % 3);
  for (int t = 0; t < count; t++) {
    std::vector<Write> writes;
    std::vector<u16> channels = {1, 2, 3, 5, 8, 13, 15};
    std::shuffle(channels.begin(), channels.end(), rng);
    int used = 1 + int(rng() % 5);
    for (int i = 0; i < used; i++) {
      Write w{channels[i], std::string(rng() % 40000, char('a' + rng() % 26)), rng() % 3 == 0,
              rng() % 2 == 0};
      writes.push_back(w);
      total++;
    }
    s.transactions.push_back(writes);
  }
  if (rng() % 3 == 0) s.close_after = i64(rng() % total);
  return s;
}

// The peer: plays the script, EOC where it says, EOT, waits for ours.
void play(transact_t* t, const Script& s, hx_test::CsPair& pair, bool* closed) {
  i64 done = 0;
  hx_ex_try([&] {
    for (const std::vector<Write>& writes : s.transactions) {
      for (const Write& w : writes) {
        if (done++ == s.close_after) {
          *closed = true;
          return;
        }
        if (w.as_rope) {
          rope* r = rope_create_bytes(w.bytes.data(), w.bytes.size());
          tr_write_rope_x(t, w.channel, r);
          rope_destroy(r);
        } else {
          tr_write_x(t, w.channel, w.bytes.data(), w.bytes.size());
        }
        if (w.eoc) tr_send_eoc_x(t, w.channel);
      }
      tr_send_eot_x(t);
      tr_wait_eot_x(t);
      tr_end_x(t);
    }
  });
  (void)pair;
}

TEST(TransactScriptTest, RandomSequencesAgainstReaders) {
  es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
  for (u32 seed = 1; seed <= 24; seed++) {
    Script s = make_script(seed);
    hx_test::CsPair pair;
    cs_set_timeout(pair.client(), 60);  // no read waits past this
    bool closed = false;
    std::thread peer([&] {
      transact_t* t = tr_create(pair.server());
      play(t, s, pair, &closed);
      tr_destroy(t);
      pair.close_server();
    });
    transact_t* t = tr_create(pair.client());
    const char* id = hx_ex_try([&] {
      for (const std::vector<Write>& writes : s.transactions) {
        for (const Write& w : writes) {
          if (w.as_rope) {
            rope* r = rope_create("");
            tr_read_rope_x(t, w.channel, r);
            bool same = rope_length(r) == w.bytes.size() &&
                        std::string(rope_cstr(r), rope_length(r)) == w.bytes;
            rope_destroy(r);
            ASSERT_TRUE(same) << seed;
          } else {
            std::string got(w.bytes.size(), 0);
            bool complete = false;
            u64 count = 0;
            u64 es = tr_read_exact(t, w.channel, got.data(), got.size(), &complete, &count);
            if (es) {
              es_free(es);
              _exrai(TR_ERROR);
            }
            ASSERT_TRUE(complete) << seed;
            ASSERT_TRUE(got == w.bytes) << seed;
          }
          if (w.eoc) tr_wait_eoc_x(t, w.channel);
        }
        tr_wait_eot_x(t);
        tr_send_eot_x(t);
        tr_end_x(t);
        ASSERT_EQ(tr_get_parcel_memory_in_use(t), 0u) << seed;
      }
    });
    peer.join();
    if (s.close_after >= 0) {
      // The peer left early: we failed, and the failure is sticky.
      EXPECT_EQ(id, TR_ERROR) << seed;
      EXPECT_TRUE(tr_has_error(t)) << seed;
      EXPECT_EQ(hx_ex_try([&] { tr_wait_eot_x(t); }), TR_ERROR) << seed;
      EXPECT_EQ(tr_bytes_available(t, 1), 0u) << seed;
    } else {
      EXPECT_EQ(id, nullptr) << seed;
      EXPECT_FALSE(tr_has_error(t)) << seed;
    }
    tr_destroy(t);
  }
}

}  // namespace
