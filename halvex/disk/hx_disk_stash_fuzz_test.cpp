// Bounded fuzz of the disk stash's open over mutated pairs of data file and
// journal (it runs in the normal suite and under AddressSanitizer). The
// pairs start from a stash with user blocks, an overflow list and a
// journal; edits set header, preamble and index fields to boundary values
// with every digest recomputed (so the checks behind the digests are
// reached), flip bytes and cut files short. Whatever the pair, the open,
// a replay, a few allocations and reads answer with codes: never an
// assertion, a crash, an overread or a hang.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_stash.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "testsupport/test_size.h"

namespace {
namespace hx_disk_stash_fuzz_test {

using Bytes = std::vector<u8>;

// The base stash: B 128, U 8, F 4, so hb 2 and the preamble at H = 256.
constexpr u64 kB = 128;
constexpr u64 kArea = 256;

Bytes load(const std::string& path) {
  std::string text = hx_disk_test::read_text(path);
  return Bytes(text.begin(), text.end());
}

void store(const std::string& path, const Bytes& b) {
  hx_disk_test::write_text(path, std::string(b.begin(), b.end()));
}

void put(Bytes& b, u64 at, u64 v, int width) {
  for (int i = 0; i < width && at + i < b.size(); i++) b[at + i] = static_cast<u8>(v >> (8 * i));
}

u64 get(const Bytes& b, u64 at, int width) {
  u64 v = 0;
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

void digest_into(Bytes& b, u64 from, u64 length, u64 at) {
  if (from + length <= b.size() && at + 16 <= b.size())
    sf_md5_buffer(b.data() + from, length, b.data() + at);
}

// Recomputes the digests of a header area, and of a journal's preamble.
void reseal(Bytes& b, bool journal) {
  digest_into(b, 0, 92, 92);
  digest_into(b, 108, kArea - 124, kArea - 16);
  if (!journal) return;
  u64 length = std::min<u64>(get(b, kArea + 24, 4), b.size());
  if (length > kArea + 92) digest_into(b, kArea + 92, length - kArea - 92, kArea + 76);
  digest_into(b, 0, kArea + 60, kArea + 60);
}

void mutate(std::mt19937& rng, Bytes& b, bool journal) {
  static const u64 interesting[] = {0,   1,   2,          25,         26,           127,
                                    128, 256, 0xFFFFFFFF, 0x20000000, u64{1} << 32, ~u64{0}};
  auto pick = [&] { return rng() % 3 ? interesting[rng() % 12] : u64{rng()}; };
  switch (rng() % 6) {
    case 0: {  // a primary header field
      static const u64 fields[][2] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 8}};
      const u64* f = fields[rng() % 6];
      put(b, f[0], pick(), static_cast<int>(f[1]));
      reseal(b, journal);
      break;
    }
    case 1: {  // the main list's fields and entries
      put(b, 116 + 4 * (rng() % 8), pick(), 4);
      reseal(b, journal);
      break;
    }
    case 2: {  // preamble and index fields (the journal), or an overflow block
      if (journal) {
        static const u64 fields[][2] = {{0, 8},   {8, 8},   {16, 8},  {24, 4},  {92, 8},
                                        {100, 4}, {104, 4}, {108, 8}, {116, 8}, {124, 8}};
        const u64* f = fields[rng() % 10];
        put(b, kArea + f[0], pick(), static_cast<int>(f[1]));
        reseal(b, journal);
      } else if (b.size() > kArea) {
        u64 block = kArea + (rng() % ((b.size() - kArea) / kB + 1)) * kB;
        put(b, block + 8 * (rng() % 4), pick(), 8);
        digest_into(b, block, kB - 16, block + kB - 16);
      }
      break;
    }
    case 3:  // a flipped byte
      if (!b.empty()) b[rng() % b.size()] ^= static_cast<u8>(1 + rng() % 255);
      break;
    case 4:  // cut short
      b.resize(rng() % (b.size() + 1));
      break;
    case 5:  // grown with junk
      for (u32 i = rng() % 300; i > 0; i--) b.push_back(static_cast<u8>(rng()));
      break;
  }
}

class StashFuzz : public hx_disk_test::MemoryScratchTest {};

TEST_F(StashFuzz, OpenOverMutatedPairsAnswersWithCodes) {
  std::string prefix = p("fz");
  std::string data = prefix + ".dat";
  std::string journal = prefix + "_journal.dat";
  hx_disk_test::CapturedLog lg;
  u64 size = 0;
  Bytes user(8, 0);
  hx_block header{user.data(), user.size()};
  ASSERT_EQ(hx_disk_stash_create(nullptr, nullptr, prefix.c_str(), &header, kB, 4, 0, nullptr,
                                 &size, lg.get()),
            0u);

  // The base: 24 blocks written, 13 freed into an overflow list, then a
  // commit of two user blocks that leaves its journal behind.
  {
    hx_disk_stash* st = nullptr;
    hx_block uh{nullptr, 0}, jh{nullptr, 0};
    bool existed = false, used = false;
    ASSERT_EQ(hx_disk_stash_open(nullptr, prefix.c_str(), false, 1000, 12, "fz", nullptr, lg.get(),
                                 &st, &uh, &existed, &used, &jh),
              0u);
    hx_block_free_data(&uh);
    for (u32 round : {24u, 0u, 2u}) {
      std::vector<u64> got(round);
      for (u64& index : got) hx_disk_stash_allocate(st, &index);
      if (round == 0)
        for (u64 index = 2; index < 15; index++) hx_disk_stash_free(st, index);
      hx_disk_stash_prepare(st, round);
      hx_block r;
      hx_disk_stash_get_user_header(st, &r);
      for (u32 i = 0; i < round; i++) {
        hx_disk_stash_set_modified_block(st, i, got[i], &r);
        std::fill_n(static_cast<u8*>(r.address), r.length, static_cast<u8>(i + 1));
      }
      hx_disk_stash_commit_state state;
      ASSERT_EQ(hx_disk_stash_commit(st, nullptr, lg.get(), &state), 0u);
    }
    hx_disk_stash_close(st, nullptr, lg.get());
  }
  const Bytes base_data = load(data);
  const Bytes base_journal = load(journal);

  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  std::mt19937 rng(0x5A17);
  for (int round = 0; round < test_size::Rounds(150); round++) {
    Bytes d = base_data;
    Bytes j = base_journal;
    u32 which = rng() % 3;
    for (u32 edits = 1 + rng() % 2; edits > 0; edits--) {
      if (which != 1) mutate(rng, d, false);
      if (which != 0) mutate(rng, j, true);
    }
    store(data, d);
    store(journal, j);
    try {
      hx_disk_stash* st = nullptr;
      hx_block uh{nullptr, 0}, jh{nullptr, 0};
      bool existed = false, used = false;
      u64 es = hx_disk_stash_open(nullptr, prefix.c_str(), rng() % 2 == 0, 1000, 12, "fz", nullptr,
                                  lg.get(), &st, &uh, &existed, &used, &jh);
      if (es) {
        u32 code = es_code(es);
        EXPECT_TRUE(code >= HX_DISK_STASH_CORRUPT && code <= HX_DISK_STASH_NO_MEMORY)
            << "round " << round << ": " << es_text(es, ES_LAYOUT_LINE);
        es_free(es);
        continue;
      }
      if (uh.address != nullptr) hx_block_free_data(&uh);
      if (jh.address != nullptr) hx_block_free_data(&jh);
      if (existed && rng() % 2 == 0) {
        es = hx_disk_stash_apply_journal(st, nullptr, lg.get());
        if (es) es_free(es);
      }
      Bytes block(kB);
      hx_block buffer{block.data(), kB};
      for (int i = 0; i < 4; i++) {
        u64 index = 0;
        hx_disk_stash_allocate(st, &index);
        es = hx_disk_stash_read(st, nullptr, index, &buffer);
        if (es) es_free(es);
      }
      es = hx_disk_stash_read(st, nullptr, rng(), &buffer);
      if (es) es_free(es);
      hx_disk_stash_close(st, nullptr, lg.get());
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << "round " << round << " asserted: " << e.message();
      return;
    }
  }
}

}  // namespace hx_disk_stash_fuzz_test
}  // namespace
