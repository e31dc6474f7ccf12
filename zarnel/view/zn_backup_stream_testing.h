// A synthetic backup stream for the store path's tests and benchmarks
// (header-only, included by tests and benches only): generated files, some
// of them repeats of earlier ones so that a generation deduplicates within
// itself, cut into blocklets by the store's own parser and hashed by its
// own hash function (both from the settings given, as the BLOB parser
// takes them), each blocklet a parsed blocklet as the parser hands it to
// the store. A next generation is the previous one with runs of bytes
// changed (about 1% of them by default), cut again: only the blocklets
// around each run differ.
//
//   zn_view_testing::BackupStreamOptions o;        // seed, files, sizes
//   auto first = zn_view_testing::make_generation(settings, o);
//   auto second = zn_view_testing::next_generation(settings, first, o);
//   for (const zn_parsed_blocklet& b : second.blocklets) ...   // store each
//   second.added_since(first);                     // the hashes it adds
//
// Lifetimes: a generation owns its bytes; every blocklet's data points into
// them and stays valid while the generation lives (a move keeps them; a
// generation cannot be copied). The settings are read only while a
// generation is cut.
//
// Same settings and options: the same bytes, blocklets and hashes, on any
// machine (the generator is std::mt19937_64, whose sequence is fixed).
#ifndef ZARNEL_VIEW_ZN_BACKUP_STREAM_TESTING_H
#define ZARNEL_VIEW_ZN_BACKUP_STREAM_TESTING_H

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_blocklets.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/settings/zn_settings.h"

namespace zn_view_testing {

struct BackupStreamOptions {
  u64 seed = 1;                 // the bytes, and which runs the next generation changes
  u32 files = 16;               // files a generation holds
  u64 mean_file_bytes = 65536;  // sizes drawn from [mean / 2, 3 * mean / 2)
  u32 repeat_every = 4;         // every n-th file repeats an earlier file (0: none)
  double changed_share = 0.01;  // of the bytes, changed by next_generation
  u64 change_run = 256;         // bytes a changed run spans
};

// A hash as a map key: its width bytes.
inline std::string hash_key(const zn_blocklet_hash& hash) {
  return std::string(reinterpret_cast<const char*>(hash.bytes), hash.width);
}

struct BackupFile {
  u64 offset;   // into the generation's bytes
  u64 length;   // at least 1
  i64 repeats;  // the earlier file whose bytes it repeats, or -1
};

class BackupGeneration {
 public:
  BackupGeneration() = default;
  BackupGeneration(BackupGeneration&&) = default;
  BackupGeneration& operator=(BackupGeneration&&) = default;
  BackupGeneration(const BackupGeneration&) = delete;
  BackupGeneration& operator=(const BackupGeneration&) = delete;

  std::vector<u8> bytes;                      // every file, one after the other
  std::vector<BackupFile> files;              // where each lies in bytes
  std::vector<zn_parsed_blocklet> blocklets;  // in stream order; data points into bytes
  std::vector<u64> file_of;                   // the file each blocklet belongs to

  // How often each distinct hash occurs in the stream.
  std::map<std::string, u32> occurrences() const {
    std::map<std::string, u32> out;
    for (const zn_parsed_blocklet& b : blocklets) ++out[hash_key(b.hash)];
    return out;
  }
  u64 distinct() const { return occurrences().size(); }
  // The distinct hashes of this generation that `previous` does not hold.
  std::set<std::string> added_since(const BackupGeneration& previous) const {
    std::set<std::string> before;
    for (const zn_parsed_blocklet& b : previous.blocklets) before.insert(hash_key(b.hash));
    std::set<std::string> out;
    for (const zn_parsed_blocklet& b : blocklets)
      if (before.count(hash_key(b.hash)) == 0) out.insert(hash_key(b.hash));
    return out;
  }
  // The stream's bytes as a store counts them (every occurrence).
  u64 stream_bytes() const { return bytes.size(); }
};

namespace backup_stream_detail {

// File contents: half of the files text of a small alphabet (compresses
// about 2:1, as LZJB sees office data), the others random bytes. Neither
// gives a blocklet of one repeated byte, which the store keeps as a
// pattern rather than in a cluster.
inline void fill(std::mt19937_64& rng, u8* out, u64 length, bool text) {
  static const char kAlphabet[] = "etaoin shrdlu cmfwyp\nETAOIN,.";
  for (u64 i = 0; i < length; i += 8) {
    u64 word = rng();
    for (u64 j = i; j < length && j < i + 8; ++j, word >>= 8)
      out[j] = text ? static_cast<u8>(kAlphabet[(word & 0xFF) % (sizeof kAlphabet - 1)])
                    : static_cast<u8>(word);
  }
}

// Cuts every file of `g` on its own (a file's last blocklet ends at its
// end, as each BLOB's does) with the settings' parser and hash function.
inline void cut(const zn_settings* settings, BackupGeneration* g) {
  blocklet_parser* parser = zn_settings_create_parser(settings);
  const u32 function = zn_settings_get_hash_function(settings);
  const u64 width = zn_settings_get_hash_width(settings);
  blocklets* b = nullptr;
  const u64 es = blocklets_create(nullptr, parser, function, BLOCKLETS_MODE_CALLER, 64, 0, &b);
  HX_ASSERT(es == 0, "Backup stream: the blocklets object was refused.");
  g->blocklets.clear();
  g->file_of.clear();
  for (u64 f = 0; f < g->files.size(); ++f) {
    const BackupFile& file = g->files[f];
    blocklets_reset(b);
    blocklets_submit(b, g->bytes.data() + file.offset, file.length, nullptr, 0);
    u64 at = file.offset;
    for (u64 i = 0; blocklets_wait_blocklet(b, i); ++i) {
      u64 length = 0;
      u8 digest[SG_MAX_WIDTH];
      blocklets_get_blocklet(b, i, &length, digest);
      zn_parsed_blocklet p = {};
      zn_parsed_blocklet_initialise_checked(&p, g->bytes.data() + at, length, 0, length, length,
                                            ZN_BLOCKLET_SKIPPED_FILTER, 0, 0, digest, width);
      g->blocklets.push_back(p);
      g->file_of.push_back(f);
      at += length;
    }
    HX_ASSERT(at == file.offset + file.length, "Backup stream: a file was not cut whole.");
  }
  blocklets_destroy(b);
  blocklet_parser_destroy(parser);
}

}  // namespace backup_stream_detail

// The first generation of a stream.
inline BackupGeneration make_generation(const zn_settings* settings,
                                        const BackupStreamOptions& options) {
  std::mt19937_64 rng(options.seed);
  BackupGeneration g;
  const u64 mean = std::max<u64>(options.mean_file_bytes, 2);
  for (u32 f = 0; f < options.files; ++f) {
    BackupFile file{g.bytes.size(), 0, -1};
    if (options.repeat_every != 0 && f > 0 && (f + 1) % options.repeat_every == 0) {
      file.repeats = static_cast<i64>(rng() % f);
      file.length = g.files[static_cast<u64>(file.repeats)].length;
      g.bytes.resize(file.offset + file.length);
      const BackupFile& source = g.files[static_cast<u64>(file.repeats)];
      std::copy_n(g.bytes.begin() + static_cast<long>(source.offset), source.length,
                  g.bytes.begin() + static_cast<long>(file.offset));
    } else {
      file.length = mean / 2 + rng() % mean;
      g.bytes.resize(file.offset + file.length);
      backup_stream_detail::fill(rng, g.bytes.data() + file.offset, file.length, f % 2 == 0);
    }
    g.files.push_back(file);
  }
  backup_stream_detail::cut(settings, &g);
  return g;
}

// The next generation: `previous`'s files with runs of change_run bytes
// (each byte made different) at seeded places, changed_share of the bytes
// in all (at least one run), then cut again. A repeated file stays a
// repeat only where no run fell on either copy.
inline BackupGeneration next_generation(const zn_settings* settings,
                                        const BackupGeneration& previous,
                                        const BackupStreamOptions& options) {
  std::mt19937_64 rng(options.seed * 0x9E3779B97F4A7C15ull + 1);
  BackupGeneration g;
  g.bytes = previous.bytes;
  g.files = previous.files;
  const u64 run = std::max<u64>(options.change_run, 1);
  const u64 total = static_cast<u64>(static_cast<double>(g.bytes.size()) * options.changed_share);
  const u64 runs = std::max<u64>(total / run, 1);
  for (u64 r = 0; r < runs && !g.bytes.empty(); ++r) {
    const u64 start = rng() % g.bytes.size();
    const u64 end = std::min<u64>(start + run, g.bytes.size());
    for (u64 i = start; i < end; ++i) g.bytes[i] = static_cast<u8>(g.bytes[i] ^ (1 + rng() % 255));
  }
  backup_stream_detail::cut(settings, &g);
  return g;
}

}  // namespace zn_view_testing

#endif
