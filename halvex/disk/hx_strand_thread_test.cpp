// Four readers walk the index and read strands while a writer creates and
// deletes others. Each strand's bytes begin with its key and go on with a
// pattern of that key, so every read can be judged whole: a handle whose
// strand the writer deleted after it was opened reads a damage code, or,
// once the blocks went to a new strand, that strand whole; never a mix.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/disk/hx_strand_test_util.h"

namespace {
namespace hx_strand_thread_test {

using hx_strand_test::blk;
using hx_strand_test::Bytes;
using hx_strand_test::code_of;
using hx_strand_test::create_files;
using hx_strand_test::key_of;
using hx_strand_test::open_system;
using hx_strand_test::pattern;
using hx_strand_test::read_all;
using hx_strand_test::user_data_of;

// A strand's bytes: its key, then a pattern of the key.
std::vector<Bytes> segments_of(u64 key) {
  Bytes head = key_of(key);
  return {head, pattern(40 + key % 150, static_cast<u32>(key)), pattern(9, static_cast<u32>(~key))};
}

class StrandThreads : public hx_disk_test::ScratchTest {};

TEST_F(StrandThreads, FourReadersBesideAWriter) {
  ASSERT_EQ(create_files(dir_), 0u);
  hx_strand_system* sys = nullptr;
  ASSERT_EQ(open_system(dir_, &sys), 0u);
  auto create = [&](u64 key) {
    std::vector<Bytes> parts = segments_of(key);
    std::vector<hx_block> blocks;
    for (Bytes& b : parts) blocks.push_back(blk(b));
    Bytes k = key_of(key), u = user_data_of(key);
    hx_block kb = blk(k), ub = blk(u);
    hx_strand* s = nullptr;
    u32 c = code_of(hx_strand_create_no_flush(sys, &kb, &ub, blocks, nullptr, &s));
    if (s) hx_strand_close(s);
    return c;
  };
  for (u64 key = 0; key < 40; key += 2) ASSERT_EQ(create(key), 0u);

  std::atomic<bool> stop{false};
  std::atomic<u64> reads{0}, failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        hx_strand_iterator* it = nullptr;
        if (code_of(hx_strand_iterator_create(&it, sys, 1, 0, nullptr, nullptr)) != 0) {
          failures++;
          return;
        }
        while (!hx_strand_iterator_at_end(it)) {
          hx_strand* s = nullptr;
          if (code_of(hx_strand_open_from_iterator(it, &s)) != 0) {
            failures++;
            break;
          }
          u32 c = 0;
          Bytes got = read_all(s, &c);
          u64 key = 0;  // the key the bytes say they belong to
          for (size_t i = 0; i < 8 && i < got.size(); i++) key = key << 8 | got[i];
          Bytes want;
          for (const Bytes& b : segments_of(key)) want.insert(want.end(), b.begin(), b.end());
          if (c == 0 && got != want) failures++;
          if (c != 0 && c != STRAND_INDEX_CORRUPT && c != STRAND_DATA_LIST_CORRUPT &&
              c != STRAND_DATA_CORRUPT) {
            failures++;
          }
          reads++;
          hx_strand_close(s);
          if (code_of(hx_strand_iterator_next(it, nullptr)) != 0) {
            failures++;
            break;
          }
        }
        hx_strand_iterator_destroy(it);
      }
    });
  }
  // The writer: odd keys come and go; even keys stay.
  for (int round = 0; round < 300; round++) {
    const u64 key = 1 + 2 * static_cast<u64>(round % 20);
    Bytes k = key_of(key);
    hx_block kb = blk(k);
    hx_strand* s = nullptr;
    if (code_of(hx_strand_open(sys, &kb, nullptr, &s)) == 0) {
      bool closed = false;
      EXPECT_EQ(code_of(hx_strand_delete(s, nullptr, &closed)), 0u);
      if (!closed) hx_strand_close(s);
    } else {
      EXPECT_EQ(create(key), 0u);
    }
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  // The even keys were never touched: each still reads back.
  for (u64 key = 0; key < 40; key += 2) {
    Bytes k = key_of(key);
    hx_block kb = blk(k);
    hx_strand* s = nullptr;
    ASSERT_EQ(code_of(hx_strand_open(sys, &kb, nullptr, &s)), 0u);
    u32 c = 0;
    Bytes want;
    for (const Bytes& b : segments_of(key)) want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(read_all(s, &c), want);
    hx_strand_close(s);
  }
  EXPECT_EQ(code_of(hx_strand_system_verify(sys, true, false, nullptr)), 0u);
  EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
}

}  // namespace hx_strand_thread_test
}  // namespace
