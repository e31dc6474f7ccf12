// The deduplication the filters buy: the bytes of version 2's blocklets
// that version 1 lacks (data, metadata, metadata after LZJB), stored
// unfiltered (type 1) beside filtered (type 3), in 1 MiB writes, default
// settings. Its counters are the figure's table.
//   A: a tree of ZN_DEDUP_FILES files (default 10000) of 100 B to 1 MiB
//      (log-uniform, half text, half random); in version 2, 1% of the files
//      above 4 KiB get 100 random bytes inserted mid-file and a new 4 MiB
//      file joins.
//   B: the same tree re-tarred with another --mtime (every header changes,
//      no content). Target: type 3 at most a fifth of type 1.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "halvex/datapath/hx_lzjb.h"
#include "zarnel/filter/zn_filter_registrar.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/settings/zn_settings.h"
#include "bench/support/run_command.h"

namespace {

using bench_support::run_command;

struct Versions {
  std::string v1, v2a, v2b;
};

const Versions& versions() {
  static Versions v;
  if (!v.v1.empty()) return v;
  const char* env = getenv("ZN_DEDUP_FILES");
  int files = env != nullptr ? atoi(env) : 10000;
  char dir[] = "/tmp/zn_dedup_XXXXXX";
  std::string root = mkdtemp(dir);
  std::mt19937_64 rng(20261214);
  std::vector<std::string> names;
  run_command("mkdir -p " + root + "/d{0..49} 2>/dev/null; cd " + root +
              " && for i in $(seq 0 49); do mkdir -p d$i; done");
  for (int i = 0; i < files; ++i) {
    u64 size = static_cast<u64>(100.0 * std::pow(10485.76, (rng() % 10000) / 10000.0));
    std::string c(size, '\0');
    for (char& ch : c) ch = static_cast<char>(i % 2 ? 'a' + rng() % 26 : rng());
    names.push_back(root + "/d" + std::to_string(i % 50) + "/f" + std::to_string(i));
    std::ofstream(names.back(), std::ios::binary) << c;
  }
  std::string tar = "tar --format=ustar --sort=name --owner=0 --group=0 -cf - -C " + root;
  v.v1 = run_command(tar + " --mtime=@1000000000 .");
  v.v2b = run_command(tar + " --mtime=@1100000000 .");
  for (const std::string& name : names) {
    std::ifstream in(name, std::ios::binary);
    std::string c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.size() <= 4096 || rng() % 100 != 0) continue;
    std::string extra(100, '\0');
    for (char& ch : extra) ch = static_cast<char>(rng());
    c.insert(c.size() / 2, extra);
    std::ofstream(name, std::ios::binary) << c;
  }
  std::string big(4 << 20, '\0');
  for (char& ch : big) ch = static_cast<char>(rng());
  std::ofstream(root + "/new_file", std::ios::binary) << big;
  v.v2a = run_command(tar + " --mtime=@1000000000 .");
  run_command("rm -rf " + root);
  return v;
}

struct Tally {
  double data = 0, meta = 0, meta_lzjb = 0;  // bytes of new blocklets
};

// Stores `stream` in 1 MiB writes; with `known` the hashes already stored,
// counts what is new (and adds it to known).
Tally store(const std::string& stream, u8 type, std::set<std::string>* known) {
  zn_settings* settings = zn_settings_create();
  zn_blob_parser* p = nullptr;
  zn_blob_parser_create(settings, nullptr, 0, nullptr, type, nullptr, &p);
  Tally t;
  std::vector<u8> packed(1 << 20);
  u64 carried = 0;
  const u64 write = 1 << 20;
  for (u64 at = 0; at < stream.size(); at += write) {
    u64 n = std::min(write, stream.size() - at);
    zn_blob_parser_parse(p, reinterpret_cast<const u8*>(stream.data() + at - carried), carried, n,
                         at + n == stream.size());
    zn_parsed_blocklet b;
    while (zn_blob_parser_next_blocklet(p, &b) == 1) {
      if (b.length == 0) continue;
      std::string key(reinterpret_cast<const char*>(b.hash.bytes), b.hash.width);
      if (!known->insert(key).second) continue;
      if (b.flags & ZN_BLOCKLET_META_DATA) {
        t.meta += b.length;
        t.meta_lzjb +=
            static_cast<double>(lzjb_compress(b.data, packed.data(), b.length, b.length));
      } else {
        t.data += b.length;
      }
    }
    carried = carried + n - zn_blob_parser_get_consumed(p);
  }
  zn_blob_parser_destroy(p);
  zn_settings_destroy(settings);
  return t;
}

void figure(benchmark::State& state, u8 type, bool b_case) {
  const Versions& v = versions();
  zn_filter_scanner_initialise();
  Tally t;
  for (auto _ : state) {
    std::set<std::string> known;
    store(v.v1, type, &known);
    t = store(b_case ? v.v2b : v.v2a, type, &known);
  }
  zn_filter_scanner_finalise();
  const double mib = 1 << 20;
  state.counters["v2_new_data_MiB"] = t.data / mib;
  state.counters["v2_new_meta_MiB"] = t.meta / mib;
  state.counters["v2_new_meta_lzjb_MiB"] = t.meta_lzjb / mib;
  state.counters["v2_new_total_MiB"] = (t.data + t.meta) / mib;
  state.counters["stream_MiB"] = static_cast<double>(v.v1.size()) / mib;
}

void BM_DedupA_Type1(benchmark::State& s) { figure(s, 1, false); }
void BM_DedupA_Type3(benchmark::State& s) { figure(s, 3, false); }
void BM_DedupB_Type1(benchmark::State& s) { figure(s, 1, true); }
void BM_DedupB_Type3(benchmark::State& s) { figure(s, 3, true); }

BENCHMARK(BM_DedupA_Type1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DedupA_Type3)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DedupB_Type1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DedupB_Type3)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
