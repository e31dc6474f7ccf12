// Metrics registry: the recorded values, the dump's columns and order, the
// reset snapshot, recording from many threads while dumping (with and
// without reset), each thread's memory of names, and a known name recorded
// without allocating.
#include "halvex/containers/hx_metrics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { hx_metrics_initialise(); }
  void TearDown() override { hx_metrics_finalise(); }

  static std::string dump(bool reset = false) {
    rope* text = rope_create("");
    o_stream* s = os_create();
    os_attach_rope(s, text);
    hx_metrics_dump(s, reset);
    os_flush(s);
    os_destroy(s);
    std::string out = rope_cstr(text);
    rope_destroy(text);
    return out;
  }
};

hx::metrics::Metric get(const char* name) {
  hx::metrics::Metric m;
  EXPECT_TRUE(hx_metrics_get(name, &m)) << name;
  return m;
}

TEST_F(MetricsTest, RecordedValues) {
  const u64 all = ~u64{0};
  struct Case {
    const char* name;
    std::vector<u64> durations;
    u64 count, sum, min, max;
  } cases[] = {
      {"three", {5, 3, 7}, 3, 15, 3, 7},
      {"one", {0}, 1, 0, 0, 0},
      {"saturates", {all - 1, 5, 9}, 3, all, 5, all - 1},
  };
  for (const Case& c : cases) {
    for (u64 d : c.durations) hx_metrics_record(c.name, d);
    const hx::metrics::Metric m = get(c.name);
    EXPECT_EQ(m.count, c.count) << c.name;
    EXPECT_EQ(m.sum, c.sum) << c.name;
    EXPECT_EQ(m.min, c.min) << c.name;
    EXPECT_EQ(m.max, c.max) << c.name;
  }
  hx_metrics_register("fresh");
  hx_metrics_register("three");  // present: unchanged
  EXPECT_EQ(get("three").count, 3u);
  const hx::metrics::Metric fresh = get("fresh");
  EXPECT_EQ(fresh.count, 0u);
  EXPECT_EQ(fresh.min, all);
  const u64 t0 = hx_metrics_get_time();
  hx_metrics_record_duration("clock", t0);
  EXPECT_EQ(get("clock").count, 1u);
}

TEST_F(MetricsTest, GoldenDumpThenResetSnapshot) {
  for (u64 d : {5, 3, 7}) hx_metrics_record("abc", d);
  hx_metrics_register("abcd");
  hx_metrics_record("Zeta", 10);
  // Byte order: 'Z' before 'a', "abc" before "abcd". The registered
  // metric's min widens the min column to 20 digits.
  const std::string pad18(18, ' '), pad19(19, ' ');
  const std::string first =
      "Times are in nanoseconds.\n"
      "Zeta: mean: 10  min: " +
      pad18 +
      "10  max: 10  sum: 10  count: 1\n"
      "abc : mean:  5  min: " +
      pad19 +
      "3  max:  7  sum: 15  count: 3\n"
      "abcd: mean:  0  min: 18446744073709551615  max:  0  sum:  0  count: 0\n";
  EXPECT_EQ(dump(true), first);  // no line yet for the dump's own metric

  // After the reset every metric reads as registered, but the dump's own
  // metric, which the first dump recorded after its reset.
  const std::string second = dump();
  EXPECT_NE(second.find("\nmetrics dump table locked: "), std::string::npos) << second;
  for (const char* name : {"\nZeta ", "\nabc ", "\nabcd "}) {
    const size_t at = second.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    const std::string line = second.substr(at + 1, second.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find("min: 18446744073709551615"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 8), "count: 0") << line;
  }
  // The first dump recorded its lock time after its reset.
  const hx::metrics::Metric own = get(HX_METRICS_DUMP_METRIC);
  EXPECT_EQ(own.count, 2u);
  EXPECT_EQ(get("abc").count, 0u);
  EXPECT_EQ(get("Zeta").count, 0u);
}

TEST_F(MetricsTest, KnownNameAllocatesNothing) {
  hx_metrics_record("known", 1);
  const u64 blocks = mb_get_block_count(nullptr);
  const u64 bytes = mb_get_allocated_bytes(nullptr);
  for (int i = 0; i < 1000; i++) hx_metrics_record("known", 2);
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);
  EXPECT_EQ(mb_get_allocated_bytes(nullptr), bytes);
  EXPECT_EQ(get("known").count, 1001u);
}

TEST_F(MetricsTest, ManyRecordersAndADumper) {
  constexpr int kThreads = 8, kPerThread = 2000, kNames = 20;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; i++) names.push_back("metric " + std::to_string(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) hx_metrics_record(names[(i + t) % kNames].c_str(), 1);
    });
  }
  std::thread dumper([] {
    for (int i = 0; i < 20; i++) dump();
  });
  for (auto& t : threads) t.join();
  dumper.join();
  u64 total = 0;
  for (const auto& n : names) total += get(n.c_str()).sum;
  EXPECT_EQ(total, u64{kThreads} * kPerThread);
}

// Each dump with reset takes exactly what it clears: over the dumps and
// what is left at the end, every recorded duration counts once.
TEST_F(MetricsTest, ResettingDumpsLoseNothing) {
  constexpr int kThreads = 8, kPerThread = 4000, kNames = 20;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; i++) names.push_back("metric " + std::to_string(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) hx_metrics_record(names[(i + t) % kNames].c_str(), 3);
    });
  }
  u64 count = 0, sum = 0;
  auto take = [&](const std::string& text) {
    size_t at = 0;
    while ((at = text.find("\nmetric ", at)) != std::string::npos) {
      const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
      at++;
      sum += std::stoull(line.substr(line.find("sum: ") + 5));
      count += std::stoull(line.substr(line.find("count: ") + 7));
    }
  };
  for (int i = 0; i < 50; i++) take(dump(true));
  for (auto& t : threads) t.join();
  take(dump(true));
  EXPECT_EQ(count, u64{kThreads} * kPerThread);
  EXPECT_EQ(sum, 3 * u64{kThreads} * kPerThread);
}

// A thread remembers the names it has recorded; what it remembers must
// follow the name's bytes (not the caller's pointer), survive more names
// than it holds, and never outlive the registry.
TEST_F(MetricsTest, ThreadMemoryFollowsTheNameAndTheRegistry) {
  char reused[] = "alpha";
  hx_metrics_record(reused, 1);
  std::strcpy(reused, "gamma");
  hx_metrics_record(reused, 2);
  EXPECT_EQ(get("alpha").sum, 1u);
  EXPECT_EQ(get("gamma").sum, 2u);

  std::vector<std::string> many;
  for (int i = 0; i < 300; i++) many.push_back("many " + std::to_string(i));
  for (int round = 0; round < 3; round++)
    for (const auto& n : many) hx_metrics_record(n.c_str(), 1);
  for (const auto& n : many) EXPECT_EQ(get(n.c_str()).count, 3u) << n;

  hx_metrics_finalise();
  hx_metrics_initialise();
  hx_metrics_record("alpha", 7);
  const hx::metrics::Metric fresh = get("alpha");
  EXPECT_EQ(fresh.count, 1u);
  EXPECT_EQ(fresh.sum, 7u);
  EXPECT_EQ(fresh.min, 7u);
}

// A timed scope counts once with the registry, and without one neither
// records nor asserts: timed code runs in programs that never start it.
TEST(MetricsLifecycle, ATimedScopeRecordsOnlyWithARegistry) {
  { const hx::metrics::Timed timed("timed scope"); }
  hx_metrics_initialise();
  { const hx::metrics::Timed timed("timed scope"); }
  hx::metrics::Metric m;
  ASSERT_TRUE(hx_metrics_get("timed scope", &m));
  EXPECT_EQ(m.count, 1u);
  hx_metrics_finalise();
}

TEST(MetricsLifecycle, UseWithoutRegistryAsserts) {
  EXPECT_EQ(hx::assertion_message([] { hx_metrics_record("x", 1); }),
            "Must have already initialised metrics.");
  hx_metrics_initialise();
  EXPECT_EQ(hx::assertion_message([] { hx_metrics_initialise(); }),
            "Must not already have initialised metrics.");
  hx_metrics_finalise();
  EXPECT_FALSE(hx_metrics_is_initialised());
}

}  // namespace
