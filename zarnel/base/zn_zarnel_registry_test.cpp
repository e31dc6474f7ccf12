/*
 * Tests the pool registry with made-up pool addresses that are compared but never dereferenced.
 * The reclaim sort is checked first on plain arrays, then a fixture starts a real registry whose
 * two pool calls lead to fakes. Those fakes read their answers from the running test's tables
 * through one global pointer and log the pools asked, so a test scripts counts and releases, calls
 * the registry, then compares the log and the array order. Failed assertions arrive as exceptions,
 * and memory shortage is produced by lowering the allocator's limit, which has to be lifted again
 * afterwards.
 */
#include "zarnel/base/zn_zarnel_registry.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// The number survives the round trip: pool(3) is address 0x3000, and dividing by 0x1000 gives 3
// back. Numbers start at 1 because pool(0) would be the null pointer that add rejects.
zn_zarnel* pool(uintptr_t n) { return reinterpret_cast<zn_zarnel*>(n * 0x1000); }

// ------------------------------------------------------------ reclaim order

struct OrderCase {
  const char* name;
  std::vector<zn_reclaim_entry> entries;
  std::vector<uintptr_t> expected;  // pool numbers, first asked last
};

TEST(ReclaimOrder, SortsAscendingByModeTwoThenModeOne) {
  // Largest u64. Read as signed it would be -1 and sort before 0 and 1, so the case expecting {3,
  // 2, 1} fails if the comparison is ever made signed.
  const u64 top = ~u64{0};
  const std::vector<OrderCase> cases = {
      {"none", {}, {}},
      {"one", {{pool(1), 7, 7}}, {1}},
      {"mode-2 counts 3 and 5: the 5 is asked first", {{pool(1), 5, 0}, {pool(2), 3, 0}}, {2, 1}},
      {"equal mode 2: more mode-1 cycles asked first", {{pool(1), 4, 9}, {pool(2), 4, 2}}, {2, 1}},
      {"mode 2 outweighs mode 1", {{pool(1), 1, 1000}, {pool(2), 2, 0}}, {1, 2}},
      {"unsigned comparison", {{pool(1), top, 0}, {pool(2), 1, 0}, {pool(3), 0, top}}, {3, 2, 1}},
      {"equal pairs keep their order",
       {{pool(1), 2, 2}, {pool(2), 1, 1}, {pool(3), 2, 2}},
       {2, 1, 3}},
  };
  for (const OrderCase& c : cases) {
    std::vector<zn_reclaim_entry> entries = c.entries;
    zn_zarnel_registry_reclaim_order(entries.data(), entries.size());
    std::vector<uintptr_t> got;
    for (const zn_reclaim_entry& e : entries)
      got.push_back(reinterpret_cast<uintptr_t>(e.pool) / 0x1000);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// ------------------------------------------------------------ the registry

// Fake pool calls: counts per pool, which pools release, the order asked.
struct FakePools {
  std::map<zn_zarnel*, std::pair<u64, u64>> cycles;  // mode 2, mode 1
  std::map<zn_zarnel*, bool> releases;
  std::vector<zn_zarnel*> asked;
  std::function<void(zn_zarnel*)> on_release;  // runs inside the release call
};
// The installed calls are plain function pointers with no context argument, so they find the
// current test's tables here. It must be set whenever the fakes are installed.
FakePools* g_fake = nullptr;

// A pool without an entry counts 0 in both modes, so tests list counts only where the order
// matters.
u64 fake_cycles(zn_zarnel* p, u32 mode) {
  const auto it = g_fake->cycles.find(p);
  if (it == g_fake->cycles.end()) return 0;
  return mode == 2 ? it->second.first : it->second.second;
}

// Logs the pool before running the hook, and reads the answer after it, so a hook may still change
// the result. A pool with no entry in the table answers false.
bool fake_release(zn_zarnel* p) {
  g_fake->asked.push_back(p);
  if (g_fake->on_release) g_fake->on_release(p);
  return g_fake->releases[p];
}

class Registry : public ::testing::Test {
 protected:
  // The reset comes before start because start asserts that the registry is not already started.
  void SetUp() override {
    g_fake = &fake_;
    zn_zarnel_registry_set_pool_calls(fake_cycles, fake_release);
    zn_zarnel_registry_reset(&r_);
    ASSERT_EQ(zn_zarnel_registry_start(&r_), 0u);
  }
  // The limit is lifted first, since a test that ended early may have left it lowered. The fakes
  // are uninstalled before the global pointer goes null, because they dereference it unchecked.
  void TearDown() override {
    mb_set_memory_limit(~u64{0});
    zn_zarnel_registry_clear(&r_);
    zn_zarnel_registry_set_pool_calls(nullptr, nullptr);
    g_fake = nullptr;
  }
  // Reads the array without taking the registry mutex, so no other thread may be using the
  // registry meanwhile.
  std::vector<zn_zarnel*> order() {
    std::vector<zn_zarnel*> out;
    for (u64 i = 0; i < array_get_length(r_.pools); i++) {
      out.push_back(*static_cast<zn_zarnel**>(array_get_element(r_.pools, i)));
    }
    return out;
  }

  // Declared first, so it outlives the other members, and TearDown still runs with assertions
  // thrown as hx::AssertionError.
  hx::ScopedAssertionHandler handler_{as_throwing_handler};
  FakePools fake_;
  zn_zarnel_registry r_{};
};

// The steps share one registry, so their order matters: pool 2 removed from {1, 2, 3} and added
// again lands at the end, giving {1, 3, 2}.
TEST_F(Registry, AddRemoveContainsAsSteps) {
  struct Step {
    char op;  // 'a' add, 'r' remove
    uintptr_t pool;
    std::vector<uintptr_t> after;
  };
  const std::vector<Step> steps = {
      {'a', 1, {1}},       {'a', 2, {1, 2}},
      {'a', 3, {1, 2, 3}}, {'r', 2, {1, 3}},  // later entries move down
      {'a', 2, {1, 3, 2}}, {'r', 1, {3, 2}},
      {'r', 2, {3}},       {'r', 3, {}},
  };
  for (const Step& s : steps) {
    if (s.op == 'a') {
      zn_zarnel_registry_add(&r_, pool(s.pool));
    } else {
      zn_zarnel_registry_remove(&r_, pool(s.pool));
    }
    std::vector<zn_zarnel*> expected;
    for (uintptr_t p : s.after) expected.push_back(pool(p));
    EXPECT_EQ(order(), expected) << s.op << s.pool;
    for (uintptr_t p = 1; p <= 3; p++) {
      const bool in = std::find(s.after.begin(), s.after.end(), p) != s.after.end();
      EXPECT_EQ(zn_zarnel_registry_contains(&r_, pool(p)), in) << s.op << s.pool << " " << p;
    }
  }
}

TEST_F(Registry, ReclaimWithNoPoolsReportsFalse) {
  EXPECT_FALSE(zn_zarnel_registry_reclaim(&r_));
  EXPECT_TRUE(fake_.asked.empty());
}

// Ascending by (mode 2, mode 1) the pools are 4 (0,9), 1 (3,0), 2 (5,0), 3 (5,8). Asking from the
// end, pool 3 declines and pool 2 releases, so pools 1 and 4 are not asked.
TEST_F(Registry, ReclaimAsksBiggestFirstStopsAtFirstReleaseAndKeepsOrder) {
  for (uintptr_t p = 1; p <= 4; p++) zn_zarnel_registry_add(&r_, pool(p));
  fake_.cycles = {{pool(1), {3, 0}}, {pool(2), {5, 0}}, {pool(3), {5, 8}}, {pool(4), {0, 9}}};
  fake_.releases = {{pool(2), true}};
  EXPECT_TRUE(zn_zarnel_registry_reclaim(&r_));
  EXPECT_EQ(fake_.asked, (std::vector<zn_zarnel*>{pool(3), pool(2)}));
  EXPECT_EQ(order(), (std::vector<zn_zarnel*>{pool(4), pool(1), pool(2), pool(3)}));

  // With the counts unchanged the order stays the same, but now nobody releases, so all four are
  // asked and the result is false.
  fake_.asked.clear();
  fake_.releases.clear();
  EXPECT_FALSE(zn_zarnel_registry_reclaim(&r_));
  EXPECT_EQ(fake_.asked, (std::vector<zn_zarnel*>{pool(3), pool(2), pool(1), pool(4)}));
}

TEST_F(Registry, CallbackOnAThreadHoldingTheRegistryAnswersFalseAtOnce) {
  zn_zarnel_registry_add(&r_, pool(1));
  std::vector<bool> answers;
  // A shortage met while a pool releases under the reclaim comes back here.
  fake_.on_release = [&](zn_zarnel*) { answers.push_back(zn_zarnel_registry_low_memory()); };
  // This false comes from pool 1 having no release entry, not from the thread guard; the logged
  // nested answer is what shows the guard at work.
  EXPECT_FALSE(zn_zarnel_registry_low_memory());  // the process registry, asked normally
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(fake_.asked.size(), 1u);  // the nested call asked no pool
}

TEST_F(Registry, LowMemoryReachesTheStartedProcessRegistryOnly) {
  zn_zarnel_registry_add(&r_, pool(1));
  fake_.releases = {{pool(1), true}};
  EXPECT_TRUE(zn_zarnel_registry_low_memory());
  // Clearing also withdraws the process registry, so the next call returns before asking a pool
  // and the log stays at one entry.
  zn_zarnel_registry_clear(&r_);
  EXPECT_FALSE(zn_zarnel_registry_low_memory());
  EXPECT_EQ(fake_.asked.size(), 1u);
}

TEST_F(Registry, AddThatRunsShortAsksThePoolOutsideTheMutexAndRetries) {
  zn_zarnel_registry_add(&r_, pool(1));  // the array is now full
  fake_.releases = {{pool(2), true}};
  // Lifting the limit here is what ends the add: the fake keeps answering true, so with the limit
  // still in place the append would fail and be retried forever. Pool 2 is not found because its
  // append has not succeeded yet.
  fake_.on_release = [&](zn_zarnel* p) {
    // The registry mutex is free here: contains takes it.
    EXPECT_FALSE(zn_zarnel_registry_contains(&r_, p));
    mb_set_memory_limit(~u64{0});
  };
  // Capping the limit at what is already allocated leaves no room for the full array to grow.
  mb_set_memory_limit(mb_get_allocated_bytes(nullptr));
  zn_zarnel_registry_add(&r_, pool(2));
  EXPECT_EQ(fake_.asked, std::vector<zn_zarnel*>{pool(2)});
  EXPECT_EQ(order(), (std::vector<zn_zarnel*>{pool(1), pool(2)}));
}

TEST_F(Registry, AddThatRunsShortOfAPoolReleasingNothingIsFatal) {
  zn_zarnel_registry_add(&r_, pool(1));
  mb_set_memory_limit(mb_get_allocated_bytes(nullptr));
  EXPECT_THROW(
      {
        try {
          zn_zarnel_registry_add(&r_, pool(2));
        } catch (const hx::AssertionError& e) {
          mb_set_memory_limit(~u64{0});
          EXPECT_NE(std::string(e.what()).find("Out of memory."), std::string::npos);
          // Rethrown so that EXPECT_THROW still sees the exception after the text has been
          // checked.
          throw;
        }
      },
      hx::AssertionError);
  // Repeated for the path where the add returns without throwing and the handler above never runs.
  mb_set_memory_limit(~u64{0});
  EXPECT_EQ(fake_.asked, std::vector<zn_zarnel*>{pool(2)});
  EXPECT_EQ(order(), std::vector<zn_zarnel*>{pool(1)});
}

// The remove case relies on the registry asserting only after it unlocks; thrown earlier, the
// exception would leave the mutex held and later cases could not lock it.
TEST_F(Registry, MisuseIsAnAssertion) {
  struct Case {
    const char* text;
    std::function<void()> call;
  };
  zn_zarnel_registry idle{};
  zn_zarnel_registry_reset(&idle);
  const std::vector<Case> cases = {
      {"Zarnel not found.", [&] { zn_zarnel_registry_remove(&r_, pool(9)); }},
      {"Zarnel pointer is NULL.", [&] { zn_zarnel_registry_add(&r_, nullptr); }},
      {"Zarnel registry is already started.", [&] { (void)zn_zarnel_registry_start(&r_); }},
      {"Zarnel registry is not started.", [&] { zn_zarnel_registry_add(&idle, pool(1)); }},
      {"Zarnel registry is not started.", [&] { (void)zn_zarnel_registry_reclaim(&idle); }},
      {"Zarnel registry pointer is NULL.", [&] { zn_zarnel_registry_stop(nullptr); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no assertion: " << c.text;
    } catch (const hx::AssertionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // None of the rejected calls may have stopped the fixture's registry or left an entry in it.
  EXPECT_TRUE(zn_zarnel_registry_is_started(&r_));
  EXPECT_TRUE(order().empty());
}

}  // namespace
