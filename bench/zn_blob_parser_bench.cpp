// The BLOB parser beside its peer, the bare blocklets object (the store's
// chunker: default settings' parser and hash function, mode 0, batches of
// 64), on the same 256 MiB ustar stream (a seeded tree of files of 1 KiB to
// 1 MiB made by the Debian tar), in parse calls of 1 and 16 MiB: the parser
// unfiltered (type 1), filtered with auto detection (type 3), and type 3 on
// random data (the scan-window and skip path). Targets: type 3 on tar at
// least 80% of bare, type 1 at least 95%.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_blocklets.h"
#include "zarnel/filter/zn_filter_registrar.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/settings/zn_settings.h"
#include "bench/support/bench_streams.h"
#include "bench/support/bare_blocklets.h"

namespace {

constexpr u64 kStream = u64{256} << 20;

const std::string& tar_stream() {
  static const std::string stream = bench_support::tar_stream(kStream, 20261214);
  return stream;
}

const std::string& random_stream() {
  static const std::string stream = bench_support::random_stream(kStream, 7);
  return stream;
}

void bare(benchmark::State& state) {
  bench_support::bare_blocklets(state, tar_stream(), static_cast<u64>(state.range(0)) << 20);
}

void parse(benchmark::State& state, u8 type, const std::string& s) {
  const u64 call = static_cast<u64>(state.range(0)) << 20;
  zn_filter_scanner_initialise();
  zn_settings* settings = zn_settings_create();
  for (auto _ : state) {
    zn_blob_parser* p = nullptr;
    zn_blob_parser_create(settings, nullptr, 0, nullptr, type, nullptr, &p);
    // The stream is contiguous, so the bytes a parse did not consume sit
    // right before the new ones: no copy, as for the bare peer.
    u64 carried = 0;
    for (u64 at = 0; at < s.size(); at += call) {
      u64 n = std::min(call, s.size() - at);
      zn_blob_parser_parse(p, reinterpret_cast<const u8*>(s.data() + at - carried), carried, n,
                           at + n == s.size());
      zn_parsed_blocklet blocklet;
      while (zn_blob_parser_next_blocklet(p, &blocklet) == 1) benchmark::DoNotOptimize(blocklet);
      carried = carried + n - zn_blob_parser_get_consumed(p);
    }
    zn_blob_parser_destroy(p);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * s.size()));
  zn_settings_destroy(settings);
  zn_filter_scanner_finalise();
}

void BM_BareBlocklets_Tar(benchmark::State& state) { bare(state); }
void BM_Parser_Type1_Tar(benchmark::State& state) { parse(state, 1, tar_stream()); }
void BM_Parser_Type3_Tar(benchmark::State& state) { parse(state, 3, tar_stream()); }
void BM_Parser_Type3_Random(benchmark::State& state) { parse(state, 3, random_stream()); }

BENCHMARK(BM_BareBlocklets_Tar)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parser_Type1_Tar)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parser_Type3_Tar)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parser_Type3_Random)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
