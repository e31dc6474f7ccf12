// Linked into every benchmark program: the figures a run prints mean little
// without the build they came from, so each program's context (the header
// of the console output, the "context" of JSON output) names the build type
// and the data path's optimisation flag it ran under.
#include <benchmark/benchmark.h>

#ifndef KORVANE_BENCH_BUILD_TYPE
#define KORVANE_BENCH_BUILD_TYPE "unknown"
#endif
#ifndef KORVANE_BENCH_DATAPATH_OPT
#define KORVANE_BENCH_DATAPATH_OPT ""
#endif
#ifndef KORVANE_BENCH_SANITIZE
#define KORVANE_BENCH_SANITIZE ""
#endif

namespace {

// Runs before main (benchmark_main's), which prints the context.
const bool kContextAdded = [] {
  benchmark::AddCustomContext("build_type", KORVANE_BENCH_BUILD_TYPE);
  const char* opt = KORVANE_BENCH_DATAPATH_OPT;
  benchmark::AddCustomContext("halvex_datapath_opt", opt[0] != '\0' ? opt : "(build type's)");
  const char* sanitize = KORVANE_BENCH_SANITIZE;
  if (sanitize[0] != '\0') benchmark::AddCustomContext("sanitize", sanitize);
  return true;
}();

}  // namespace
