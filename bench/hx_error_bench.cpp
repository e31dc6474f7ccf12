// Error-stack create / add / free while many other stacks stay alive, on one
// thread and on several at once (all share the pool and its mutex).
#include <benchmark/benchmark.h>

#include <vector>

#include "halvex/foundation/hx_error.h"

namespace {

// Keeps `live` stacks alive for the whole run, as a busy process would.
class LiveStacks {
 public:
  explicit LiveStacks(int64_t live) {
    for (int64_t i = 0; i < live; ++i) stacks_.push_back(es_create(ES_GENERAL, "live %ld", i));
  }
  ~LiveStacks() {
    for (u64 es : stacks_) es_free(es);
  }

 private:
  std::vector<u64> stacks_;
};

void BM_ErrorStackCreateAddFree(benchmark::State& state) {
  LiveStacks live(state.thread_index() == 0 ? state.range(0) : 0);
  for (auto _ : state) {
    u64 es = es_create(ES_NOT_FOUND, "File \"%s\" not found.", "/var/tmp/x");
    es_add(es, "Failed to open the store.");
    es_add(es, "Internal reference #%08X.", 0x0CC8BA33u);
    benchmark::DoNotOptimize(es);
    es_free(es);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorStackCreateAddFree)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(20000)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_ErrorStackText(benchmark::State& state) {
  u64 es = es_create(ES_NOT_FOUND, "File not found.");
  for (int i = 0; i < 5; ++i) es_add(es, "Level %d of the call chain.", i);
  for (auto _ : state) benchmark::DoNotOptimize(es_text(es, ES_LAYOUT_USER));
  es_free(es);
}
BENCHMARK(BM_ErrorStackText);

}  // namespace
