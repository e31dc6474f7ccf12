// The ZNP4 target over vexa-sim's in-memory engine, driven by a scripted
// source: a store, a re-store that sends no blocklet data and settles the
// same tag, the retry when the engine loses a blocklet it promised, and the
// BLOB read back byte for byte, for BLOBTag Hash and HashOfHashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "tools/appliance/sim_memory_engine.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/znp4/zn_znp4_scripted_testing.h"
#include "zarnel/znp4/zn_znp4_target.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace sim_znp4_target_test {

namespace w = zn_znp4_scripted;

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("sim_znp4_target_test") {}
};

// A payload with the menu entry describing it. The entry's hash is what store() matches requests
// against, so data and entry must stay in step; make() fills both.
struct blk {
  std::string data;
  w::entry e;
};

// The parameter picks the BLOBTag setting: 0 is Hash, 1 is HashOfHashes. Each case gets its own
// engine, pool and session, and the stores within a case share them, so a later store finds what
// an earlier one left.
class SimZnp4Target : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    zn_settings* s = nullptr;
    std::string error;
    const char* names[] = {"Hash", "HashOfHashes"};
    ASSERT_TRUE(
        vexa::build_store_settings({std::string("BLOBTag=") + names[GetParam()]}, &s, &error))
        << error;
    engine = std::make_unique<vexa::MemoryEngine>(s);
    ASSERT_EQ(engine->create_pool("/sim/stores/znp4/", nullptr, &pool), 0u);
    ASSERT_EQ(pool->open(0, 0, nullptr), 0u);
    ASSERT_EQ(pool->begin_session(nullptr, &session), 0u);
    link.session = session;
    link.settings = pool->settings();
    link.timeout_ms = 30000;
    // Taken from the opened pool, so the digests computed here use the same function as the
    // target's.
    hash_function = zn_settings_get_hash_function(pool->settings());
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << log.text();
    // Tears down in reverse of SetUp: the session ends before its pool closes, and the engine
    // member outlives both.
    EXPECT_EQ(session->end(), 0u);
    EXPECT_EQ(pool->close(false, nullptr), 0u);
    pool->destroy();
  }

  blk make(const std::string& data) const {
    blk b;
    b.data = data;
    signature* sg = sg_create(hash_function);
    u8 answer[SG_MAX_WIDTH];
    sg_whole(sg, data.data(), data.size(), answer);
    // The hash is raw digest bytes, cut to the function's width because the buffer has room for
    // the widest one.
    b.e.hash.assign(reinterpret_cast<const char*>(answer), sg_get_width(sg));
    sg_destroy(sg);
    b.e.length = b.e.second = static_cast<u32>(data.size());
    return b;
  }
  std::string tag_of(const std::string& data) const {
    signature* sg = sg_create(hash_function);
    u8 answer[SG_MAX_WIDTH];
    sg_whole(sg, data.data(), data.size(), answer);
    const std::string tag(reinterpret_cast<const char*>(answer), sg_get_width(sg));
    sg_destroy(sg);
    return tag;
  }

  // One store of `blocklets` in one finish menu; the reply, and the
  // hashes the target asked for.
  w::menu_reply store(const std::vector<blk>& blocklets, std::vector<std::string>* asked) {
    std::vector<w::entry> entries;
    std::string all;
    for (const blk& b : blocklets) {
      entries.push_back(b.e);
      all += b.data;
    }
    // Under Hash the tag is the digest of the joined data, so the client can state it up front.
    // Under HashOfHashes none is computed here, and callers use the tag in the reply.
    const std::string tag = GetParam() == 0 ? tag_of(all) : "";
    w::menu_reply reply;
    hx_test::CsPair pair;
    {
      // The target runs in the peer while this thread plays the client. The lambda captures by
      // reference, so the peer must be joined before this scope ends.
      hx_test::TransactionPeer peer(pair.server(), [&](transact_t* t) {
        hx_ex_try([&] {
          // Takes the opening word, written by the client below, off the channel before the target
          // gets the transaction.
          tr_wait_eoc_x(t, 0);
          char word[ZN_TRANS_WORD_SIZE];
          zn_trans_read_word_x(t, 0, word);
          EXPECT_EQ(zn_znp4_server_store(link, t, log.get()), ZN_TRANS_DONE);
        });
      });
      transact_t* t = tr_create(pair.client());
      tr_set_channel_count(t, 32);
      w::client_version(t, 0, 5);
      tr_write_string_eoc_x(t, 0, "ZNP4Server");
      EXPECT_EQ(w::greeting(t), "ZNP4Server_V5");
      w::server_configuration(t);
      w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, all.size(), tag, entries);
      // Each pass answers one batch of requests. When the target needs nothing the body never runs
      // and `asked` stays empty.
      while (w::await_reply(t) == 5) {
        const w::blocklet_request r = w::read_blocklet_request(t);
        for (const std::string& h : r.hashes) {
          asked->push_back(h);
          for (const blk& b : blocklets) {
            if (b.e.hash == h) {
              w::blocklet_reply(t, 5, 0, b.e, b.data);
              // One reply per requested hash, even if two blocklets held the same data.
              break;
            }
          }
        }
      }
      reply = w::read_menu_reply(t);
      w::finish(t);
      tr_destroy(t);
      peer.join();
    }
    return reply;
  }

  std::string read_back(const std::string& tag) {
    zn::retrieve_stream_port* r = nullptr;
    EXPECT_EQ(
        session->create_retrieve_stream(reinterpret_cast<const u8*>(tag.data()), 0, nullptr, &r),
        0u);
    if (!r) return "";
    std::string out;
    std::string piece(65536, '\0');
    for (;;) {
      // Reset on each pass, so a read that reports no bytes ends the loop.
      u64 n = 0;
      EXPECT_EQ(r->read(piece.data(), piece.size(), &n), 0u);
      if (n == 0) break;
      out.append(piece.data(), n);
    }
    r->destroy();
    return out;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  Library library;
  zn_session_testing::CapturedLog log;
  std::unique_ptr<vexa::MemoryEngine> engine;
  zn::pool_port* pool = nullptr;
  zn::session_port* session = nullptr;
  zn_znp4_server_link link;
  u32 hash_function = 0;
};

TEST_P(SimZnp4Target, StoreRestoreAndRetry) {
  std::vector<blk> blocklets;
  for (int i = 0; i < 5; i++) {
    std::string data(3000 + 500 * i, '\0');
    // The multiplier differs per blocklet (3 to 7), which keeps the contents distinct, and k / 97
    // breaks the 256-byte repeat. For i = 0, k = 97 the sum is 291 + 1 = 292, stored as 36.
    // Lengths run from 3000 to 5000, 20000 bytes in all.
    for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<char>(k * (i + 3) + k / 97);
    blocklets.push_back(make(data));
  }
  std::string all;
  for (const blk& b : blocklets) all += b.data;

  std::vector<std::string> first_asked, second_asked, third_asked;
  const w::menu_reply first = store(blocklets, &first_asked);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first_asked.size(), 5u);
  EXPECT_TRUE(read_back(first.tag) == all);

  const w::menu_reply second = store(blocklets, &second_asked);
  EXPECT_EQ(second.error, "");
  EXPECT_TRUE(second_asked.empty());
  EXPECT_EQ(second.present, std::vector<u8>(5, 1));
  EXPECT_EQ(second.tag, first.tag);

  // The engine loses the next blocklet it promised: asked for after all.
  EXPECT_EQ(engine->lose_matched_everywhere(1), 1u);
  const w::menu_reply third = store(blocklets, &third_asked);
  EXPECT_EQ(third.error, "");
  // Checks only that something was asked for, not how many blocklets.
  EXPECT_FALSE(third_asked.empty());
  EXPECT_EQ(third.tag, first.tag);
  EXPECT_TRUE(read_back(third.tag) == all);
}

// The values index `names` in SetUp, which has two entries; a new one needs a name there and a
// look at the tag choice in store().
INSTANTIATE_TEST_SUITE_P(BlobTags, SimZnp4Target, ::testing::Values(0, 1));

}  // namespace sim_znp4_target_test
}  // namespace
