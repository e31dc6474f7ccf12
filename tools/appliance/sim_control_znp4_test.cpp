// The control port's ZNP4 test hooks: refused without test hooks, their
// arguments checked, and once set they change what the engine's match and
// parsed store answer, in every store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/appliance/sim_control.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_memory_engine.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/settings/zn_settings.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace sim_control_znp4_test {

// Drives the control port as text requests and checks their effect through the engine's own ports.
// One in-memory engine sits behind two control servers, one left without test hooks and one with
// them on, so a hook set by request shows up in what a session of that engine answers. The hooks
// are counted and shared state: each step relies on what earlier ones used up or replaced, so the
// order of the requests matters.
struct Library : vexa_test::Library {
  Library() : vexa_test::Library("sim_control_znp4_test") {}
};

TEST(SimControlZnp4, MatchAndLoseHooks) {
  Library library;
  zn_settings* s = nullptr;
  std::string error;
  ASSERT_TRUE(vexa::build_store_settings({}, &s, &error)) << error;
  vexa::MemoryEngine engine(s);

  vexa::ControlServer off;
  vexa::add_engine_requests(&off, &engine);
  // Only the first 30 characters are compared, so the rest of the message may be reworded freely.
  EXPECT_EQ(off.answer("lose 1").substr(0, 30), "error: lose is a test hook; st");
  EXPECT_EQ(off.answer("match flagged 1").substr(0, 28), "error: match is a test hook;");

  vexa::ControlServer on;
  vexa::add_engine_requests(&on, &engine);
  on.set_test_hooks(true);
  // No store seen yet: nothing to hook.
  EXPECT_EQ(on.answer("lose 1"), "error: no store to hook");

  zn::pool_port* pool = nullptr;
  ASSERT_EQ(engine.create_pool("/sim/stores/hooks/", nullptr, &pool), 0u);
  ASSERT_EQ(pool->open(0, 0, nullptr), 0u);
  zn::session_port* session = nullptr;
  ASSERT_EQ(pool->begin_session(nullptr, &session), 0u);

  // These rows run after the pool is open, as a hook with no store is refused. The two accepted
  // ones, "match present" and "lose 0", leave nothing pending for the checks below.
  const struct {
    const char* request;
    const char* answer;
  } rows[] = {
      {"match", "error: match takes flagged COUNT, unchecked COUNT or present"},
      {"match flagged", "error: match takes flagged COUNT, unchecked COUNT or present"},
      {"match flagged x", "error: match takes flagged COUNT, unchecked COUNT or present"},
      {"match maybe 2", "error: match takes flagged COUNT, unchecked COUNT or present"},
      {"lose", "error: lose takes a count"},
      {"lose -1", "error: lose takes a count"},
      {"lose 1234567890", "error: lose takes a count"},
      {"match present", "ok match present"},
      {"lose 0", "ok lose 0"},
  };
  for (const auto& r : rows) EXPECT_EQ(on.answer(r.request), r.answer) << r.request;

  // One blocklet held; the hooks then change the answers about it.
  const std::string bytes(5000, 'q');
  const u8 hash[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  zn_parsed_blocklet b;
  zn_parsed_blocklet_initialise_checked(&b, reinterpret_cast<const u8*>(bytes.data()), bytes.size(),
                                        0, bytes.size(), bytes.size(), 0, 0, 0, hash, 16);
  zn::parsed_store_port* ps = nullptr;
  ASSERT_EQ(session->create_parsed_store(zn::parsed_store_options{}, &ps), 0u);
  ASSERT_EQ(ps->add_blocklet_matched(b, false), 0u);
  // Every call makes a new match port, so a hook has to outlive a single one. The checks are
  // EXPECT because ASSERT returns without a value, which a lambda returning an answer cannot do.
  auto answer = [&]() {
    zn::match_port* m = nullptr;
    EXPECT_EQ(session->create_match(&m), 0u);
    zn::match_entry e;
    EXPECT_EQ(m->match(&b, 1, &e), 0u);
    m->destroy();
    return e.answer;
  };
  EXPECT_EQ(answer(), zn::match_answer::present);
  EXPECT_EQ(on.answer("match unchecked 2"), "ok match unchecked 2");
  EXPECT_EQ(answer(), zn::match_answer::unchecked);
  // One of the two unchecked answers is still unused here. The new request replaces it: the next
  // answers are flagged, then present, not unchecked.
  EXPECT_EQ(on.answer("match flagged 1"), "ok match flagged 1");
  EXPECT_EQ(answer(), zn::match_answer::flagged);
  EXPECT_EQ(answer(), zn::match_answer::present);
  EXPECT_EQ(on.answer("match unchecked 5"), "ok match unchecked 5");
  // Cancels all five pending unchecked answers at once.
  EXPECT_EQ(on.answer("match present"), "ok match present");
  EXPECT_EQ(answer(), zn::match_answer::present);

  EXPECT_EQ(on.answer("lose 1"), "ok lose 1");
  // Starts at 9 so that the 0 expected below must have been written by the call, which reports
  // success even though the hash was lost.
  u64 added = 9;
  ASSERT_EQ(ps->add_hashes(&b, 1, &added), 0u);
  EXPECT_EQ(added, 0u);
  // The same call again: the count of 1 is spent, so the hash is now added.
  ASSERT_EQ(ps->add_hashes(&b, 1, &added), 0u);
  EXPECT_EQ(added, 1u);
  // Torn down in reverse order of creation: store, session, then pool.
  ps->destroy();
  EXPECT_EQ(session->end(), 0u);
  EXPECT_EQ(pool->close(false, nullptr), 0u);
  pool->destroy();
}

}  // namespace sim_control_znp4_test
}  // namespace
