// Bounded fuzz of the disk B+ tree over damaged files (it runs in the
// normal suite and under AddressSanitizer). A tree of three levels is
// closed, then fields of its node blocks and of its header are set to
// boundary values or flipped, with every digest recomputed so that the
// checks behind the digests are reached. Whatever the files say, open,
// count, a full iteration, the node list, lookups, inserts and deletes
// answer with codes:
// never an assertion, a crash, an overread or a hang.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_md5.h"
#include "testsupport/test_size.h"

namespace {
namespace hx_bplustree_fuzz_test {

using Bytes = std::vector<u8>;

// B 256, K 8, U 16: leaf order 6, internal order 10; the stash's header
// area is two blocks, the tree's header at byte 108 of it.
constexpr u64 kB = 256;
constexpr u64 kUser = 108;
constexpr u64 kArea = 2 * kB;

Bytes key_of(u64 v) {
  Bytes k(8);
  for (int i = 0; i < 8; i++) k[i] = static_cast<u8>(v >> (56 - 8 * i));
  return k;
}

void put(Bytes& b, u64 at, u64 v, int width) {
  for (int i = 0; i < width && at + i < b.size(); i++) b[at + i] = static_cast<u8>(v >> (8 * i));
}

u32 release(u64 es) {
  u32 c = es ? es_code(es) : 0;
  if (es) es_free(es);
  return c;
}

bool allowed(u32 code) { return code == 0 || (code >= 203 && code <= 241); }

class BplusTreeFuzz : public hx_disk_test::MemoryScratchTest {};

TEST_F(BplusTreeFuzz, DamagedFilesAnswerWithCodes) {
  std::string prefix = p("t");
  hx_disk_test::CapturedLog lg;
  u64 size = 0;
  ASSERT_EQ(release(bplustree_create(nullptr, nullptr, prefix.c_str(), kB, 8, 16, nullptr, lg.get(),
                                     &size)),
            0u);
  ASSERT_EQ(size, kArea);
  bplustree* t = nullptr;
  ASSERT_EQ(release(bplustree_open(&t, nullptr, nullptr, prefix.c_str(), 8, 16, 16, "t", lg.get())),
            0u);
  Bytes ud(16, 1);
  hx_block ub{ud.data(), ud.size()};
  for (u64 k = 0; k < 200; k++) {
    Bytes key = key_of(k * 37 % 211);
    hx_block kb{key.data(), key.size()};
    u32 s = 0;
    ASSERT_EQ(release(bplustree_insert(t, &kb, &ub, k + 1, lg.get(), &s)), 0u);
  }
  ASSERT_EQ(release(bplustree_close(t, lg.get(), nullptr)), 0u);
  std::string d = hx_disk_test::read_text(prefix + ".dat");
  std::string j = hx_disk_test::read_text(prefix + "_journal.dat");
  const Bytes data(d.begin(), d.end()), journal(j.begin(), j.end());
  const u64 blocks = data.size() / kB;
  const u64 edges[] = {0,  1,    2,      3,          5,          6,      7,          10,
                       11, 0xFF, 0xFFFF, 0xFFFFFFFF, blocks - 1, blocks, blocks + 1, ~0ull};
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < test_size::Rounds(200); round++) {
    Bytes b = data;
    for (u32 edits = 1 + rng() % 2; edits > 0; edits--) {
      if (rng() % 4 == 0) {
        // A header field, the header area's digest recomputed.
        static const struct {
          u32 at, width;
        } fields[] = {{0, 4},  {4, 4},  {8, 8},  {16, 8}, {24, 4},
                      {28, 4}, {32, 4}, {36, 2}, {38, 2}, {42, 1}};
        const auto& f = fields[rng() % (sizeof fields / sizeof fields[0])];
        put(b, kUser + f.at, edges[rng() % 16], static_cast<int>(f.width));
        sf_md5_buffer(b.data() + 108, kArea - 108 - 16, b.data() + kArea - 16);
      } else {
        // A node field or byte, the node's digest recomputed.
        u64 node = 2 + rng() % (blocks - 2);
        u8* at = b.data() + node * kB;
        static const u32 offsets[] = {0, 8, 16, 20};
        if (rng() % 3 == 0)
          at[rng() % (kB - 16)] ^= static_cast<u8>(1 + rng() % 255);
        else {
          u32 off = offsets[rng() % 4];
          Bytes block(at, at + kB);
          put(block, off, edges[rng() % 16], off < 16 ? 8 : 4);
          std::copy(block.begin(), block.end(), at);
        }
        sf_md5_buffer(at, kB - 16, at + kB - 16);
      }
    }
    hx_disk_test::write_text(prefix + ".dat", std::string(b.begin(), b.end()));
    hx_disk_test::write_text(prefix + "_journal.dat", std::string(journal.begin(), journal.end()));
    hx_disk_test::CapturedLog log;
    u32 code =
        release(bplustree_open(&t, nullptr, nullptr, prefix.c_str(), 8, 16, 16, "t", log.get()));
    ASSERT_TRUE(allowed(code)) << round << ": open " << code;
    if (code) continue;
    u64 count = 0;
    code = release(bplustree_count_elements(t, nullptr, &count));
    EXPECT_TRUE(allowed(code)) << round;
    bplustree_iterator* it = nullptr;
    if (release(bplustree_iterator_create(t, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS, nullptr,
                                          nullptr, &it)) == 0) {
      for (int i = 0; i < 1000 && !bplustree_iterator_at_end(it); i++) {
        code = release(bplustree_iterator_next(it, nullptr));
        EXPECT_TRUE(allowed(code)) << round;
        if (code) break;
      }
      bplustree_iterator_destroy(it);
    }
    // The node list walks every level along its right indexes.
    {
      rope* text = rope_create("");
      o_stream* out = os_create();
      os_attach_rope(out, text);
      EXPECT_TRUE(allowed(release(bplustree_print_statistics(t, nullptr, out, true)))) << round;
      os_flush(out);
      os_destroy(out);
      rope_destroy(text);
    }
    // The header may name another (consistent) user-data length.
    Bytes user(bplustree_get_user_data_length(t), 2);
    hx_block tb{user.empty() ? nullptr : user.data(), user.size()};
    for (u64 k = 0; k < 30; k++) {
      Bytes key = key_of(rng() % 230);
      hx_block kb{key.data(), key.size()};
      u32 s = 0;
      u64 v = 0;
      bool found = false;
      EXPECT_TRUE(allowed(release(bplustree_lookup(t, &kb, nullptr, &s, &v, nullptr, &found))))
          << round;
      if (!bplustree_is_open(t)) break;
      EXPECT_TRUE(allowed(k % 2 ? release(bplustree_insert(t, &kb, &tb, 5, log.get(), &s))
                                : release(bplustree_delete(t, &kb, 0, log.get(), &v))))
          << round;
    }
    EXPECT_TRUE(allowed(release(bplustree_close(t, log.get(), nullptr)))) << round;
    t = nullptr;
  }
}

}  // namespace hx_bplustree_fuzz_test
}  // namespace
