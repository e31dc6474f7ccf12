// The peer the store's parsers are measured beside: the bare blocklets
// object (the store's chunker: default settings' parser and hash function,
// mode 0, batches of 64) over a stream, in calls of a given size, every
// blocklet's length and hash taken. Header-only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_blocklets.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/settings/zn_settings.h"

namespace bench_support {

// Runs `stream` through the blocklets object `call` bytes at a time for
// every iteration; bytes processed are the stream's.
inline void bare_blocklets(benchmark::State& state, const std::string& stream, uint64_t call) {
  zn_settings* settings = zn_settings_create();
  blocklet_parser* parser = zn_settings_create_parser(settings);
  blocklets* b = nullptr;
  const u64 es = blocklets_create(nullptr, parser, zn_settings_get_hash_function(settings),
                                  BLOCKLETS_MODE_CALLER, 64, 0, &b);
  if (es != 0) {
    es_print(es);
    es_free(es);
    state.SkipWithError("no blocklets object");
  } else {
    for (auto _ : state) {
      for (uint64_t at = 0; at < stream.size(); at += call) {
        blocklets_reset(b);
        blocklets_submit(b, stream.data() + at, std::min(call, stream.size() - at), nullptr, 0);
        u64 length;
        u8 hash[32];
        for (u64 i = 0; blocklets_wait_blocklet(b, i); ++i)
          blocklets_get_blocklet(b, i, &length, hash);
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    blocklets_destroy(b);
  }
  blocklet_parser_destroy(parser);
  zn_settings_destroy(settings);
}

}  // namespace bench_support
