// Ropes keep no spare capacity, so building one by small appends costs one
// reallocation per append. These measure that against std::string (which
// grows geometrically), and formatting into a rope against snprintf.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "halvex/foundation/hx_rope.h"

// Each append adds the 15 characters before the terminator, so the largest case ends with 4096 *
// 15 = 61440 characters. Creating and destroying the rope are timed, as the string's construction
// and destruction are in the peer.
static void BM_RopeAppend16(benchmark::State& state) {
  const char chunk[] = "0123456789abcde";  // 15 bytes
  for (auto _ : state) {
    rope* r = rope_create(nullptr);
    for (int64_t i = 0; i < state.range(0); i++) rope_append_cstr(r, chunk);
    benchmark::DoNotOptimize(rope_cstr(r));
    rope_destroy(r);
  }
  // An item is one append, not one finished rope, so the rates at 16, 256 and 4096 show how the
  // cost per append changes with length.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RopeAppend16)->Arg(16)->Arg(256)->Arg(4096);

static void BM_StdStringAppend16(benchmark::State& state) {
  const char chunk[] = "0123456789abcde";
  for (auto _ : state) {
    std::string s;
    for (int64_t i = 0; i < state.range(0); i++) s.append(chunk);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdStringAppend16)->Arg(16)->Arg(256)->Arg(4096);

static void BM_RopeCreatePrintf(benchmark::State& state) {
  for (auto _ : state) {
    rope* r =
        rope_create_printf("Failed to open \"%s\" at offset %lu.", "/some/path/file.dat", 123456ul);
    benchmark::DoNotOptimize(rope_cstr(r));
    rope_destroy(r);
  }
}
BENCHMARK(BM_RopeCreatePrintf);

static void BM_SnprintfStdString(benchmark::State& state) {
  for (auto _ : state) {
    char buf[256];
    // The message has 54 characters, so n equals what buf holds. Any new text must stay under 256,
    // since snprintf returns the untruncated length.
    const int n = std::snprintf(buf, sizeof buf, "Failed to open \"%s\" at offset %lu.",
                                "/some/path/file.dat", 123456ul);
    std::string s(buf, n);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_SnprintfStdString);
